/*
 * Serves cached order lists by pharmacy and status and fills the cache from the snapshot store on
 * demand. read, view and fetchTimes all go through shared, which checks a stored list before it
 * becomes an entry; read then copies the list, while view lends it out. reload only merges
 * concurrent loads of one key and leaves the entries alone.
 */
#include "server/internal/integrations/shop/listcache.h"

#include "server/internal/integrations/shop/cachemap.h"

namespace veltrano::shop {
listCache::listCache(time::Duration ttl, std::shared_ptr<OrderSnapshotStore> store)
    : ttl(ttl > time::Duration::zero() ? ttl : kDefaultListTTL), store(std::move(store)) {}

Result<std::shared_ptr<const listEntry>> listCache::shared(const Context& ctx, const tenant::ID& tenant,
                                                           orders::Status status) const {
  using Entry = std::shared_ptr<const listEntry>;
  return lazyLookup(mu, entries, blocked, generation, store, tenant, listKey{tenant, status},
                    [&](const OrderSnapshotStore& from) -> Result<Entry> {
                      auto stored = from.LoadOrderStatusSnapshot(ctx, tenant, status);
                      if (!stored) return Fail(stored.error());
                      // Nothing stored means a cold status, not an error; the null entry says so.
                      if (!stored->has_value()) return Entry();
                      // A list under the wrong status or without a fetch time is reported as an
                      // error, so it is not mistaken for a cold status.
                      if ((*stored)->Status != status || (*stored)->FetchedAt.IsZero())
                        return Fail(kErrLocalSnapshotInvalid);
                      auto loaded = std::make_shared<listEntry>();
                      // The stored snapshot may lack its orders; the entry then holds an empty
                      // list and still counts as present.
                      if ((*stored)->Orders) loaded->orders = std::move(*(*stored)->Orders);
                      loaded->fetchedAt = (*stored)->FetchedAt;
                      return Entry(std::move(loaded));
                    });
}

Result<OrderReadModel::ListRead> listCache::read(const Context& ctx, const tenant::ID& tenant,
                                                 orders::Status status) const {
  auto entry = shared(ctx, tenant, status);
  if (!entry) return Fail(entry.error());
  if (*entry == nullptr) return OrderReadModel::ListRead{};
  return OrderReadModel::ListRead{(*entry)->orders, true};
}

Error listCache::view(const Context& ctx, const tenant::ID& tenant, orders::Status status,
                      const ListVisitor& visit) const {
  auto entry = shared(ctx, tenant, status);
  if (!entry) return entry.error();
  // Static, so the reference lent out for a cold status stays valid. For a cached one, entry keeps
  // the list alive during visit even if the cache replaces it meanwhile.
  static const std::vector<Order> none;
  visit(*entry == nullptr ? none : (*entry)->orders);
  return Error();
}

Result<std::vector<Order>> listCache::reload(const Context& ctx, const tenant::ID& tenant, orders::Status status,
                                             const ListLoader& load) const {
  // Every joined caller receives its own copy of the one loaded list.
  return flight.Do(ctx, listKey{tenant, status}, [&](const Context& c) { return load(c); });
}

std::pair<time::Time, bool> listCache::fetchTimeOf(const tenant::ID& tenant, orders::Status status) const {
  std::lock_guard lock(mu);
  auto entry = mapValueOr(entries, listKey{tenant, status}, nullptr);
  if (entry == nullptr) return {time::Time(), false};
  return {entry->fetchedAt, true};
}

std::uint64_t listCache::generationOf(const tenant::ID& tenant) const {
  std::lock_guard lock(mu);
  return mapValueOr(generation, tenant, 0);
}

Result<std::vector<time::Time>> listCache::fetchTimes(const Context& ctx, const tenant::ID& tenant) const {
  std::vector<Error> errs;
  // Goes on after a failure, so the joined error covers each status that failed.
  for (orders::Status s : orders::AllStatuses()) {
    if (auto got = shared(ctx, tenant, s); !got) errs.push_back(got.error());
  }
  if (!errs.empty()) return Fail(errors::Join(std::move(errs)));
  std::vector<time::Time> times;
  // Taken only after the loads, since shared works with the same non-recursive mutex.
  std::lock_guard lock(mu);
  for (const auto& [key, entry] : entries) {
    if (key.tenant == tenant) times.push_back(entry->fetchedAt);
  }
  return times;
}

}  // namespace veltrano::shop
