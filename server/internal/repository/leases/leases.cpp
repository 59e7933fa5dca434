/*
 * Keeps lease records under a compare-and-swap rule, either as store documents or in a map. A
 * caller reads a record with its revision and hands that revision back when writing; the write
 * succeeds only if nothing changed in between. Revision 0 stands for a lease that was not written
 * yet, and both implementations answer a lost race with the same error, so the lease runner can
 * use either.
 */
#include "server/internal/repository/leases/leases.h"

#include "base/json/record.h"
#include "base/panic.h"

namespace veltrano::leases {
namespace {

struct body {
  std::string name;
  std::string owner;
  time::Time expiresAt;

  static void JsonFields(json::Fields<body>& f) {
    f.Field("name", &body::name);
    f.Field("owner", &body::owner);
    f.Field("expiresAt", &body::expiresAt);
  }
};

std::string documentID(std::string_view name) { return std::string(kIDPrefix) + std::string(name); }

// A missing lease is not an error: it reads as having no owner at revision 0, the revision with
// which Put creates it.
lease::Versioned unwritten(std::string_view name) { return {lease::Record{std::string(name), "", time::Time()}, 0}; }

}  // namespace

StoreRecords::StoreRecords(std::shared_ptr<store::Documents> documents) : docs_(std::move(documents)) {
  if (docs_ == nullptr) throw Panic("lease: nil store");
}

Result<lease::Versioned> StoreRecords::Get(const Context& ctx, const tenant::ID& tenant, std::string_view name) {
  auto doc = docs_->Get(ctx, tenant, store::kFeatureLeases, documentID(name));
  if (!doc) {
    if (errors::Is(doc.error(), store::kErrNotFound)) return unwritten(name);
    return Fail(errors::Errorf("lease: read the %q lease: %w", name, doc.error()));
  }
  body b;
  // Decoding is lenient here: unknown members are skipped and absent ones stay empty.
  if (Error e = json::Unmarshal(doc->Payload, b)) return Fail(errors::Errorf("lease: read the %q lease: %w", name, e));
  return lease::Versioned{lease::Record{std::move(b.name), std::move(b.owner), b.expiresAt}, doc->Version};
}

Error StoreRecords::Put(const Context& ctx, const tenant::ID& tenant, const lease::Record& record,
                        lease::Revision revision) {
  // No stored record has a negative revision; passed on, -1 would write without the version check.
  if (revision < 0) return lease::kErrAnotherWriter;
  auto payload = json::Marshal(body{record.Name, record.Owner, record.ExpiresAt});
  if (!payload) return errors::Errorf("lease: write the %q lease: %w", record.Name, payload.error());
  auto written = docs_->Put(ctx, tenant, store::kFeatureLeases,
                            store::PutRequest{documentID(record.Name), std::move(*payload), {}, revision});
  if (written) return Error();
  const Error& err = written.error();
  // The record changed, appeared or went away since it was read: another writer came first.
  if (errors::Is(err, store::kErrVersionConflict) || errors::Is(err, store::kErrAlreadyExists) ||
      (revision > 0 && errors::Is(err, store::kErrNotFound))) {
    return lease::kErrAnotherWriter;
  }
  // Not found at revision 0 ends up here too: the caller expected no record, so another writer
  // cannot explain it.
  return errors::Errorf("lease: write the %q lease: %w", record.Name, err);
}

Result<lease::Versioned> MemoryRecords::Get(const Context&, const tenant::ID& tenant, std::string_view name) {
  // Get returns a copy made under the lock, so a later Put cannot change what the caller holds.
  std::lock_guard lock(mu_);
  auto it = entries_.find({tenant, std::string(name)});
  if (it == entries_.end()) return unwritten(name);
  return it->second;
}

Error MemoryRecords::Put(const Context&, const tenant::ID& tenant, const lease::Record& record,
                         lease::Revision revision) {
  std::lock_guard lock(mu_);
  auto it = entries_.find({tenant, record.Name});
  if (it == entries_.end()) {
    // Only revision 0 may create an entry; a caller holding 3 for a missing one is refused.
    if (revision != 0) return lease::kErrAnotherWriter;
    entries_.emplace(std::make_pair(tenant, record.Name), lease::Versioned{record, 1});
    return Error();
  }
  if (it->second.Revision != revision) return lease::kErrAnotherWriter;
  // Entries start at 1 and rise by one, so a write at 1 leaves 2 and makes revision 1 outdated.
  it->second = lease::Versioned{record, revision + 1};
  return Error();
}

}  // namespace veltrano::leases
