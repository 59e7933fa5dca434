/*
 * Reads, writes and lists the numbered parts of a source copy, which are documents beside their
 * head, each in an envelope of its own. A save encodes the head and the parts before it opens the
 * transaction, so bad input costs no store work; inside it, deletions come first and the head
 * last. Listing has no index to lean on: it pages through the tenant's cache documents and picks
 * out the parts by id.
 */
#include <charconv>
#include <utility>

#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/foreigncache/foreigncache.h"
#include "server/internal/repository/foreigncache/internal.h"

namespace veltrano::foreigncache {
namespace {

using namespace detail;  // NOLINT: the package's own helpers

// Records fetched per page, not a limit on how many parts can be found.
constexpr int kListPage = 200;

// The number after a part prefix: decimal digits only, greater than zero.
bool partNumber(std::string_view rest, std::int64_t& n) {
  // Covers an id that ends right after the prefix.
  if (rest.empty()) return false;
  for (char c : rest) {
    if (c < '0' || c > '9') return false;
  }
  // The loop above has already refused signs, since from_chars would take a minus. A number too
  // large for 64 bits, such as 9223372036854775808, sets ec and is refused too.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  return ec == std::errc() && end == rest.data() + rest.size() && n > 0;
}

}  // namespace

Result<Snapshot> Repository::LoadSourcePart(const Context& ctx, const tenant::ID& tenant, Key key,
                                            const sourceid::Digest& source, std::int64_t n) const {
  if (Error err = ValidateSource(tenant, key, source)) return Fail(err);
  if (n < 1) return Fail(errors::Errorf("%w: %d", kErrInvalidPart, n));
  const std::string digest = DigestText(source);
  auto rec = store_->Documents().Get(ctx, tenant, store::kOrderCache, PartID(key, digest, n));
  if (!rec) {
    // An absent part becomes the cold error, so callers can tell it from a store that failed.
    if (errors::Is(rec.error(), store::kErrNotFound)) {
      return Fail(errors::Errorf("%w: %s part %d", kErrCold, String(key), n));
    }
    return Fail(errors::Errorf("foreigncache: load %s part: %w", String(key), rec.error()));
  }
  auto snap = DecodeEnvelope(rec->Payload, key, digest);
  if (!snap) {
    // Both errors are wrapped: kErrUndecodable for callers to test, the decoding error for the
    // reason.
    return Fail(apperr::Internal(
        errors::Errorf("foreigncache: decode %s part: %w: %w", String(key), kErrUndecodable, snap.error())));
  }
  return snap;
}

Error Repository::ReplaceSourceParts(const Context& ctx, const tenant::ID& tenant, Key key,
                                     const sourceid::Digest& source, const Snapshot& head,
                                     const std::map<std::int64_t, Snapshot>& parts,
                                     const std::vector<std::int64_t>& remove) const {
  if (Error err = ValidateSource(tenant, key, source)) return err;
  const std::string digest = DigestText(source);
  auto headBody = EncodeEnvelope(key, digest, head);
  if (!headBody) return headBody.error();
  std::vector<std::pair<int, std::string>> bodies;
  for (const auto& [n, snap] : parts) {
    // The map is in ascending order, so a number below 1 is met first, before other parts are
    // encoded.
    if (n < 1) return errors::Errorf("%w: %d", kErrInvalidPart, n);
    auto body = EncodeEnvelope(key, digest, snap);
    if (!body) return body.error();
    bodies.emplace_back(n, std::move(*body));
  }
  return store_->InTx(ctx, [&](store::Store& tx) -> Error {
    for (std::int64_t n : remove) {
      // Numbers below 1 can't name a part and are passed over, not refused. A part that is also
      // rewritten needs no delete, as the write below replaces it: with remove {2, 3} and parts
      // {2}, just 3 is deleted.
      if (n < 1 || parts.contains(n)) continue;
      if (Error err = DeleteIfStored(ctx, tx.Documents(), tenant, PartID(key, digest, n))) {
        return errors::Errorf("foreigncache: delete %s part: %w", String(key), err);
      }
    }
    for (const auto& [n, body] : bodies) {
      if (Error err = Overwrite(ctx, tx.Documents(), tenant, PartID(key, digest, n), body)) {
        return errors::Errorf("foreigncache: replace %s part: %w", String(key), err);
      }
    }
    // An error returned from this function undoes the deletions and part writes with it, so a
    // reader finds the old head with its old parts or the new head with the new ones.
    if (Error err = Overwrite(ctx, tx.Documents(), tenant, DocumentID(key, digest), *headBody)) {
      return errors::Errorf("foreigncache: replace %s: %w", String(key), err);
    }
    return Error();
  });
}

Result<std::vector<std::int64_t>> Repository::SourcePartNumbers(const Context& ctx, const tenant::ID& tenant, Key key,
                                                                const sourceid::Digest& source) const {
  if (Error err = ValidateSource(tenant, key, source)) return Fail(err);
  const std::string prefix = DocumentID(key, DigestText(source)) + ":part-";
  std::vector<std::int64_t> numbers;
  store::ListQuery q;
  q.Limit = kListPage;
  for (;;) {
    auto page = store_->Documents().List(ctx, tenant, store::kOrderCache, q);
    if (!page) return Fail(errors::Errorf("foreigncache: list %s parts: %w", String(key), page.error()));
    for (const auto& rec : page->Records) {
      std::int64_t n = 0;
      // The prefix holds the kind and the digest, so parts of other sources don't match, nor does
      // the head, whose id has no ":part-".
      if (rec.ID.starts_with(prefix) && partNumber(std::string_view(rec.ID).substr(prefix.size()), n)) {
        numbers.push_back(n);
      }
    }
    // Stopping on an empty page as well keeps a cursor without records from looping forever.
    if (page->NextCursor.empty() || page->Records.empty()) break;
    q.After = page->NextCursor;
  }
  return numbers;
}

}  // namespace veltrano::foreigncache
