// The lease records behind the lease runner: kept as store documents, so that every server process on
// the same database sees the same leases, or in process memory.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/lease/lease.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::leases {

// The document ID of a lease in the "feature-leases" collection.
inline constexpr std::string_view kIDPrefix = "feature-lease:";

// Lease records as documents {"name", "owner", "expiresAt"}; the document version is the revision.
class StoreRecords : public lease::Records {
 public:
  // Built over the housekeeping documents of the store stack. A missing store is a wiring fault.
  explicit StoreRecords(std::shared_ptr<store::Documents> documents);

  Result<lease::Versioned> Get(const Context& ctx, const tenant::ID& tenant, std::string_view name) override;
  Error Put(const Context& ctx, const tenant::ID& tenant, const lease::Record& record,
            lease::Revision revision) override;

 private:
  std::shared_ptr<store::Documents> docs_;
};

// Lease records in process memory; they exclude only the tasks of one process.
class MemoryRecords : public lease::Records {
 public:
  Result<lease::Versioned> Get(const Context& ctx, const tenant::ID& tenant, std::string_view name) override;
  Error Put(const Context& ctx, const tenant::ID& tenant, const lease::Record& record,
            lease::Revision revision) override;

 private:
  std::mutex mu_;
  std::map<std::pair<tenant::ID, std::string>, lease::Versioned> entries_;
};

}  // namespace veltrano::leases
