// The per-pharmacy cache of the shop catalogue, mirrored into a stored snapshot. Concurrent refreshes of
// one pharmacy share one load, and writes that change the partner's catalogue (mutations) are bracketed so
// that no reader sees, and no slow load re-installs, a catalogue from before the write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/sync/sync.h"
#include "base/time/time.h"
#include "server/internal/domain/inventory/catalog.h"
#include "server/internal/domain/inventory/catalog_snapshot.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::inventory {

// Overtaken by an invalidation or a mutation: the loaded catalogue is handed back but not installed.
inline const Error kErrCatalogRefreshInvalidated = errors::New("inventory: catalogue refresh invalidated");
inline const Error kErrCatalogRefreshNeedsLoader = errors::New("inventory: catalogue refresh needs a loader");
inline const Error kErrCatalogMutationNeedsCallback = errors::New("inventory: catalogue mutation needs a callback");

using CatalogPtr = std::shared_ptr<const Catalog>;

// Builds a fresh catalogue from the source. A null catalogue without an error means the source had none.
using CatalogLoader = std::function<Result<CatalogPtr>(const Context&, const tenant::ID&)>;

// What a refresh gives: the catalogue it loaded (also beside the invalidation error) and its error.
struct CatalogRefresh {
  CatalogPtr Catalog;
  veltrano::Error Err;
};

class CatalogCache {
 public:
  // A missing clock reads the system clock; store may be null. The window is only reported.
  CatalogCache(std::function<time::Time()> now, time::Duration ttl, std::shared_ptr<const CatalogSnapshotStore> store);
  CatalogCache(const CatalogCache&) = delete;
  CatalogCache& operator=(const CatalogCache&) = delete;

  // The cached catalogue whatever its age, else the stored snapshot, else "data.snapshot_cold".
  Result<CatalogPtr> Read(const Context& ctx, const tenant::ID& pharmacy);
  // Loads a new catalogue, one load per pharmacy at a time, and stores and caches it.
  CatalogRefresh Refresh(const Context& ctx, const tenant::ID& pharmacy, const CatalogLoader& loader);
  time::Duration Window() const { return ttl_; }
  // The fetch time of the cached catalogue: at most one.
  Result<std::vector<time::Time>> FetchTimes(const Context& ctx, const tenant::ID& pharmacy);
  // Drops the cached catalogue and the stored snapshot.
  [[nodiscard]] Error Invalidate(const Context& ctx, const tenant::ID& pharmacy);
  // Runs change as a mutation of the pharmacy's catalogue; its error comes back unchanged.
  [[nodiscard]] Error Mutate(const Context& ctx, const tenant::ID& pharmacy,
                             const std::function<Error(const Context&)>& change);

 private:
  struct catalogEntry {
    CatalogPtr catalog;
    time::Time fetchedAt;
  };
  struct catalogRefresh {
    sync::Event done;
    CatalogPtr catalog;
    veltrano::Error err;
  };
  struct catalogMutation {
    sync::Event done;
  };

  void finishMutation(const Context& ctx, const tenant::ID& pharmacy, const std::shared_ptr<catalogMutation>& m);

  std::function<time::Time()> now_;
  time::Duration ttl_;
  std::mutex mu_;
  std::unordered_map<tenant::ID, catalogEntry> entries_;
  std::unordered_map<tenant::ID, std::shared_ptr<catalogRefresh>> refreshes_;
  std::unordered_map<tenant::ID, std::uint64_t> generation_;
  std::unordered_map<tenant::ID, bool> blocked_;
  std::unordered_map<tenant::ID, std::shared_ptr<catalogMutation>> mutations_;
  std::shared_ptr<const CatalogSnapshotStore> store_;
};

}  // namespace veltrano::inventory
