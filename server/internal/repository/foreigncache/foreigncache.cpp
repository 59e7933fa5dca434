/*
 * Caches one snapshot per tenant and key, or one per tenant, key and source. The public methods
 * validate their arguments and then go through load, replace or remove, where an empty digest
 * stands for "no source". The digest is part of the document id and is also written into the
 * envelope, which is checked against it on loading. The batch methods check all members first and
 * then work in one transaction, so that the members change together or not at all.
 */
#include "server/internal/repository/foreigncache/foreigncache.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/panic.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/foreigncache/internal.h"

namespace veltrano::foreigncache {

// These names are stored, both in the document id and as the envelope's kind. Changing one makes
// the snapshots already saved under it unreachable.
std::string_view String(Key key) {
  switch (key) {
    case Key::kOrders: return "orders";
    case Key::kOrderDetails: return "order-details";
    case Key::kShopCatalogue: return "shop-catalogue";
    case Key::kTelemedicineCatalogue: return "telemedicine-catalogue";
    case Key::kPrescriptions: return "prescriptions";
    case Key::kAnalyticsHistory: return "analytics-history";
    case Key::kFillingLots: return "filling-lots";
    case Key::kMailTemplates: return "mail-templates";
    case Key::kOfficeCrawl: return "office-crawl";
  }
  return "unknown";
}

namespace detail {

Error ValidateScopeAndKey(const tenant::ID& tenant, Key key) {
  if (Error err = store::RequireTenant(tenant)) return err;
  const auto v = static_cast<unsigned>(key);
  // Has to match the keys named in String: a tenth key is refused until the upper bound is raised.
  // A negative value becomes a large unsigned one and fails the same test.
  if (v < 1 || v > 9) return errors::Errorf("%w: %d", kErrInvalidKey, v);
  return Error();
}

Error ValidateSource(const tenant::ID& tenant, Key key, const sourceid::Digest& source) {
  if (Error err = ValidateScopeAndKey(tenant, key)) return err;
  // A digest made only of zero bytes counts as not set and is refused.
  if (std::all_of(source.begin(), source.end(), [](std::uint8_t b) { return b == 0; })) return kErrInvalidSource;
  return Error();
}

std::string DigestText(const sourceid::Digest& source) { return sourceid::Hex(source); }

// Gives "foreign-snapshot:orders" without a source and "foreign-snapshot:orders:<digest>" with
// one, so the two kinds of snapshot never share a document.
std::string DocumentID(Key key, std::string_view digest) {
  std::string id = "foreign-snapshot:";
  id += String(key);
  if (!digest.empty()) {
    id += ':';
    id += digest;
  }
  return id;
}

// Appends to the snapshot's own id: part 2 of the orders without a source is
// "foreign-snapshot:orders:part-2".
std::string PartID(Key key, std::string_view digest, std::int64_t n) {
  return DocumentID(key, digest) + ":part-" + std::to_string(n);
}

// A document that is already gone counts as deleted, so a delete can be repeated.
Error DeleteIfStored(const Context& ctx, store::Documents& docs, const tenant::ID& tenant, const std::string& id) {
  Error err = docs.Delete(ctx, tenant, store::kOrderCache, id);
  if (err && !errors::Is(err, store::kErrNotFound)) return err;
  return Error();
}

Error Overwrite(const Context& ctx, store::Documents& docs, const tenant::ID& tenant, const std::string& id,
                std::string payload) {
  store::PutRequest req;
  req.ID = id;
  req.Payload = std::move(payload);
  // Replaces whatever version is stored, so no earlier read is needed.
  req.ExpectedVersion = -1;
  auto put = docs.Put(ctx, tenant, store::kOrderCache, req);
  return put ? Error() : put.error();
}

}  // namespace detail

namespace {

using namespace detail;  // NOLINT: the package's own helpers

// Load of one document: cold when absent, the decoded envelope otherwise. undecodable marks the
// cause of a decoding failure with kErrUndecodable.
Result<Snapshot> load(const Context& ctx, store::Store& s, const tenant::ID& tenant, Key key, std::string_view digest,
                      bool undecodable) {
  auto rec = s.Documents().Get(ctx, tenant, store::kOrderCache, DocumentID(key, digest));
  if (!rec) {
    // An absent snapshot is reported as kErrCold, which lets callers tell an empty cache from a
    // failing store by errors::Is.
    if (errors::Is(rec.error(), store::kErrNotFound)) return Fail(errors::Errorf("%w: %s", kErrCold, String(key)));
    return Fail(errors::Errorf("foreigncache: load %s: %w", String(key), rec.error()));
  }
  auto snap = DecodeEnvelope(rec->Payload, key, digest);
  if (!snap) {
    // Wraps both kErrUndecodable and the decoding error, so errors::Is finds either one. Only
    // LoadSource asks for the mark.
    Error cause = undecodable
                      ? errors::Errorf("foreigncache: decode %s: %w: %w", String(key), kErrUndecodable, snap.error())
                      : errors::Errorf("foreigncache: decode %s: %w", String(key), snap.error());
    return Fail(apperr::Internal(cause));
  }
  return snap;
}

Error replace(const Context& ctx, store::Store& s, const tenant::ID& tenant, Key key, std::string_view digest,
              const Snapshot& snapshot) {
  // Encodes before the store is touched, so an invalid snapshot leaves the previous one in place.
  auto body = EncodeEnvelope(key, digest, snapshot);
  if (!body) return body.error();
  if (Error err = Overwrite(ctx, s.Documents(), tenant, DocumentID(key, digest), std::move(*body))) {
    return errors::Errorf("foreigncache: replace %s: %w", String(key), err);
  }
  return Error();
}

Error remove(const Context& ctx, store::Store& s, const tenant::ID& tenant, Key key, std::string_view digest) {
  if (Error err = DeleteIfStored(ctx, s.Documents(), tenant, DocumentID(key, digest))) {
    return errors::Errorf("foreigncache: delete %s: %w", String(key), err);
  }
  return Error();
}

}  // namespace

Repository::Repository(std::shared_ptr<store::Store> store) : store_(std::move(store)) {
  // Looks at the member because the argument was moved into it.
  if (!store_) throw Panic("foreigncache: nil store");
}

Result<Snapshot> Repository::Load(const Context& ctx, const tenant::ID& tenant, Key key) const {
  if (Error err = ValidateScopeAndKey(tenant, key)) return Fail(err);
  return load(ctx, *store_, tenant, key, "", false);
}

Result<Snapshot> Repository::LoadSource(const Context& ctx, const tenant::ID& tenant, Key key,
                                        const sourceid::Digest& source) const {
  if (Error err = ValidateSource(tenant, key, source)) return Fail(err);
  return load(ctx, *store_, tenant, key, DigestText(source), true);
}

Error Repository::Replace(const Context& ctx, const tenant::ID& tenant, Key key, const Snapshot& snapshot) const {
  if (Error err = ValidateScopeAndKey(tenant, key)) return err;
  return replace(ctx, *store_, tenant, key, "", snapshot);
}

Error Repository::ReplaceSource(const Context& ctx, const tenant::ID& tenant, Key key, const sourceid::Digest& source,
                                const Snapshot& snapshot) const {
  if (Error err = ValidateSource(tenant, key, source)) return err;
  return replace(ctx, *store_, tenant, key, DigestText(source), snapshot);
}

Error Repository::ReplaceSourceBatch(const Context& ctx, const tenant::ID& tenant, const sourceid::Digest& source,
                                     const std::vector<SourceSnapshot>& members) const {
  // An empty batch is an error here, unlike in DeleteSourceBatch, where it succeeds.
  if (members.empty()) return errors::Errorf("%w: empty source batch", kErrInvalidSnapshot);
  const std::string digest = DigestText(source);
  std::set<Key> seen;
  std::vector<std::pair<Key, std::string>> bodies;
  for (const auto& m : members) {
    if (Error err = ValidateSource(tenant, m.Key, source)) return err;
    // A repeated key would give two bodies for one document id, and the later would silently
    // replace the earlier.
    if (!seen.insert(m.Key).second) return errors::Errorf("%w: duplicate key %s", kErrInvalidSnapshot, String(m.Key));
    // All members are encoded before the transaction opens, so a bad last member means that
    // nothing is written.
    auto body = EncodeEnvelope(m.Key, digest, m.Snapshot);
    if (!body) return body.error();
    bodies.emplace_back(m.Key, std::move(*body));
  }
  // Writes must go through tx.Documents(); through store_ they would not belong to this
  // transaction. Each body is copied and not moved, so bodies stays whole if the function runs
  // again.
  return store_->InTx(ctx, [&](store::Store& tx) -> Error {
    for (const auto& [key, body] : bodies) {
      if (Error err = Overwrite(ctx, tx.Documents(), tenant, DocumentID(key, digest), body)) {
        return errors::Errorf("foreigncache: replace %s batch member: %w", String(key), err);
      }
    }
    return Error();
  });
}

Error Repository::Delete(const Context& ctx, const tenant::ID& tenant, Key key) const {
  if (Error err = ValidateScopeAndKey(tenant, key)) return err;
  return remove(ctx, *store_, tenant, key, "");
}

Error Repository::DeleteSource(const Context& ctx, const tenant::ID& tenant, Key key,
                               const sourceid::Digest& source) const {
  if (Error err = ValidateSource(tenant, key, source)) return err;
  return remove(ctx, *store_, tenant, key, DigestText(source));
}

Error Repository::DeleteSourceBatch(const Context& ctx, const tenant::ID& tenant, const sourceid::Digest& source,
                                    const std::vector<Key>& keys) const {
  // Nothing to delete is a success, returned before tenant and source are looked at.
  if (keys.empty()) return Error();
  std::set<Key> seen;
  // Checks every key before the first delete, so an invalid or repeated one leaves all the
  // documents in place.
  for (Key key : keys) {
    if (Error err = ValidateSource(tenant, key, source)) return err;
    if (!seen.insert(key).second) return errors::Errorf("%w: duplicate key %s", kErrInvalidKey, String(key));
  }
  const std::string digest = DigestText(source);
  return store_->InTx(ctx, [&](store::Store& tx) -> Error {
    for (Key key : keys) {
      // A member that is not stored does not stop the batch; any other failure is returned from
      // the transaction.
      if (Error err = DeleteIfStored(ctx, tx.Documents(), tenant, DocumentID(key, digest))) {
        return errors::Errorf("foreigncache: delete %s batch member: %w", String(key), err);
      }
    }
    return Error();
  });
}

}  // namespace veltrano::foreigncache
