/*
 * Keeps one catalogue per pharmacy in memory and in an optional store, and decides when a loaded
 * one may be installed. One mutex guards all the maps; loaders, changes and waits run outside it.
 * Each invalidation or mutation raises the pharmacy's generation, and a load compares the number
 * it noted at its start with the current one before installing. While blocked_ is set, Read
 * ignores the stored snapshot; a mutation lifts the block when it finishes, and so does a
 * successful refresh.
 */
#include "server/internal/domain/inventory/catalog_cache.h"

#include <utility>

#include "server/internal/apperr/apperr.h"

namespace veltrano::inventory {

namespace {

veltrano::Error cold() { return apperr::New("data.snapshot_cold"); }

// Looks up without inserting, unlike operator[]; a pharmacy without an entry has generation 0 and
// is not blocked.
template <class Map>
auto valueOr(const Map& m, const tenant::ID& key, typename Map::mapped_type fallback) {
  const auto it = m.find(key);
  return it == m.end() ? fallback : it->second;
}

}  // namespace

CatalogCache::CatalogCache(std::function<time::Time()> now, time::Duration ttl,
                           std::shared_ptr<const CatalogSnapshotStore> store)
    : now_(now ? std::move(now) : std::function<time::Time()>([] { return time::Now(); })),
      ttl_(ttl),
      store_(std::move(store)) {}

Result<CatalogPtr> CatalogCache::Read(const Context& ctx, const tenant::ID& pharmacy) {
  if (pharmacy.IsZero()) return Fail(apperr::New("tenant.unknown"));
  bool blocked = false;
  std::uint64_t g0 = 0;
  {
    std::lock_guard lock(mu_);
    if (const auto it = entries_.find(pharmacy); it != entries_.end()) return it->second.catalog;
    blocked = valueOr(blocked_, pharmacy, false);
    // Noted under the same lock as the miss, so any later change to the pharmacy shows as a
    // different number.
    g0 = valueOr(generation_, pharmacy, 0);
  }
  if (blocked || !store_) return Fail(cold());

  auto loaded = store_->LoadCatalogSnapshot(ctx, pharmacy);
  if (!loaded) return Fail(apperr::Internal(loaded.error()));
  if (!loaded->has_value() || (*loaded)->FetchedAt.IsZero()) return Fail(cold());
  CatalogSnapshot& snapshot = **loaded;
  // Takes only the products out of the snapshot; its stock figures and fetch time are still needed
  // below.
  auto built = NewCatalog(std::move(snapshot.Products));
  if (!built) return Fail(apperr::Internal(built.error()));
  auto catalog = std::make_shared<Catalog>(std::move(*built));
  if (snapshot.StockSource) catalog->StockSource = std::make_shared<const CatalogueStockSource>(*snapshot.StockSource);

  std::lock_guard lock(mu_);
  // An invalidation or mutation since the first look makes the snapshot stale.
  if (valueOr(blocked_, pharmacy, false) || valueOr(generation_, pharmacy, 0) != g0) return Fail(cold());
  // Another reader may have installed the snapshot meanwhile; its entry wins, so that callers
  // share one catalogue.
  if (const auto it = entries_.find(pharmacy); it != entries_.end()) return it->second.catalog;
  entries_[pharmacy] = catalogEntry{catalog, snapshot.FetchedAt};
  return CatalogPtr(std::move(catalog));
}

CatalogRefresh CatalogCache::Refresh(const Context& ctx, const tenant::ID& pharmacy, const CatalogLoader& loader) {
  if (pharmacy.IsZero()) return {nullptr, apperr::New("tenant.unknown")};
  if (!loader) return {nullptr, apperr::Internal(kErrCatalogRefreshNeedsLoader)};

  std::unique_lock lock(mu_);
  // A load started during a mutation could pick up data from before the write, so it is refused
  // and not queued.
  if (mutations_.contains(pharmacy)) return {nullptr, cold()};
  if (const auto it = refreshes_.find(pharmacy); it != refreshes_.end()) {
    const std::shared_ptr<catalogRefresh> running = it->second;
    lock.unlock();
    // A waiter whose context ends leaves alone; the load goes on for the others.
    if (veltrano::Error err = running->done.Wait(ctx)) return {nullptr, err};
    return {running->catalog, running->err};
  }
  auto record = std::make_shared<catalogRefresh>();
  refreshes_[pharmacy] = record;
  // Taken before the load, so the recorded time is not later than the data's own.
  const time::Time t0 = now_();
  const std::uint64_t g0 = valueOr(generation_, pharmacy, 0);
  lock.unlock();

  // A loader that unwinds must still release the waiters, or they would wait for ever.
  auto settle = [&](CatalogPtr catalog, veltrano::Error err) {
    record->catalog = std::move(catalog);
    record->err = std::move(err);
    refreshes_.erase(pharmacy);
    record->done.Set();
  };
  Result<CatalogPtr> loaded;
  try {
    loaded = loader(ctx, pharmacy);
  } catch (...) {
    lock.lock();
    settle(nullptr, apperr::Internal(errors::New("inventory: catalogue loader failed")));
    throw;
  }

  CatalogPtr catalog;
  veltrano::Error err;
  if (!loaded) {
    err = loaded.error();
  } else if (!*loaded) {
    err = apperr::New("inventory.catalog_unavailable");
  } else {
    catalog = *loaded;
  }

  lock.lock();
  if (!err) {
    // With g0 = 4, one Invalidate during the load makes the number 5, and the catalogue is
    // returned but not installed.
    if (mutations_.contains(pharmacy) || valueOr(generation_, pharmacy, 0) != g0) {
      err = kErrCatalogRefreshInvalidated;
    } else {
      if (store_) {
        CatalogSnapshot snapshot{catalog->Products(), t0, std::nullopt};
        if (catalog->StockSource) snapshot.StockSource = *catalog->StockSource;
        // Written under the lock: the generation check, the write and the install are one step.
        if (veltrano::Error stored = store_->ReplaceCatalogSnapshot(ctx, pharmacy, snapshot)) {
          // A failed write also keeps the catalogue out of memory, so the cache does not run ahead
          // of the store.
          err = apperr::Internal(stored);
        }
      }
      if (!err) {
        entries_[pharmacy] = catalogEntry{catalog, t0};
        // Lifts a block left behind by a failed delete: the store now holds the new snapshot.
        blocked_.erase(pharmacy);
      }
    }
  }
  settle(catalog, err);
  return {catalog, err};
}

Result<std::vector<time::Time>> CatalogCache::FetchTimes(const Context& ctx, const tenant::ID& pharmacy) {
  // Read is called for its side effect of bringing a stored snapshot into memory; a cold pharmacy
  // is no error here.
  if (auto read = Read(ctx, pharmacy); !read && !apperr::HasCode(read.error(), "data.snapshot_cold")) {
    return Fail(read.error());
  }
  std::lock_guard lock(mu_);
  if (const auto it = entries_.find(pharmacy); it != entries_.end())
    return std::vector<time::Time>{it->second.fetchedAt};
  return std::vector<time::Time>{};
}

Error CatalogCache::Invalidate(const Context& ctx, const tenant::ID& pharmacy) {
  std::lock_guard lock(mu_);
  entries_.erase(pharmacy);
  ++generation_[pharmacy];
  // Set before the delete, so that if the delete fails the old snapshot stays unread.
  blocked_[pharmacy] = true;
  if (store_) {
    if (veltrano::Error err = store_->DeleteCatalogSnapshot(ctx, pharmacy)) return err;
    // During a mutation the block belongs to that mutation, and finishMutation lifts it.
    if (!mutations_.contains(pharmacy)) blocked_.erase(pharmacy);
  } else {
    blocked_.erase(pharmacy);
  }
  return {};
}

Error CatalogCache::Mutate(const Context& ctx, const tenant::ID& pharmacy,
                           const std::function<veltrano::Error(const Context&)>& change) {
  if (pharmacy.IsZero()) return apperr::New("tenant.unknown");
  if (!change) return apperr::Internal(kErrCatalogMutationNeedsCallback);

  std::shared_ptr<catalogMutation> mutation;
  for (;;) {
    if (veltrano::Error err = ctx.Err()) return err;
    std::unique_lock lock(mu_);
    if (const auto it = mutations_.find(pharmacy); it != mutations_.end()) {
      const std::shared_ptr<catalogMutation> running = it->second;
      lock.unlock();
      if (veltrano::Error err = running->done.Wait(ctx)) return err;
      // Several waiters may wake together and only one can register, so each looks again.
      continue;
    }
    mutation = std::make_shared<catalogMutation>();
    mutations_[pharmacy] = mutation;
    entries_.erase(pharmacy);
    ++generation_[pharmacy];
    blocked_[pharmacy] = true;
    break;
  }

  if (store_) {
    if (veltrano::Error err = store_->DeleteCatalogSnapshot(ctx, pharmacy)) {
      // The change is not run. The registration is withdrawn and waiters are woken, but the block
      // stays, since the old snapshot may still be in the store.
      std::lock_guard lock(mu_);
      if (const auto it = mutations_.find(pharmacy); it != mutations_.end() && it->second == mutation) {
        mutations_.erase(it);
      }
      mutation->done.Set();
      return apperr::Internal(err);
    }
  }

  // However change ends, the mutation is finished under a context that cannot be cancelled.
  struct Finisher {
    CatalogCache* cache;
    const Context& ctx;
    const tenant::ID& pharmacy;
    const std::shared_ptr<catalogMutation>& mutation;
    // A destructor runs on a normal return and on an exception alike, so waiting mutations are
    // released either way.
    ~Finisher() { cache->finishMutation(WithoutCancel(ctx), pharmacy, mutation); }
  } finisher{this, ctx, pharmacy, mutation};
  return change(ctx);
}

void CatalogCache::finishMutation(const Context& ctx, const tenant::ID& pharmacy,
                                  const std::shared_ptr<catalogMutation>& mutation) {
  // The start deleted the snapshot and no refresh could write one since; this delete only guards
  // against a writer outside the cache, so its error is ignored.
  if (store_) (void)store_->DeleteCatalogSnapshot(ctx, pharmacy);
  std::lock_guard lock(mu_);
  const auto it = mutations_.find(pharmacy);
  if (it == mutations_.end() || it->second != mutation) return;
  entries_.erase(pharmacy);
  // Raised again in the same locked step that lifts the block, so a load from before the change
  // still finds a different number.
  ++generation_[pharmacy];
  blocked_.erase(pharmacy);
  mutations_.erase(it);
  mutation->done.Set();
}

}  // namespace veltrano::inventory
