// What the two order caches share: lookups in their per-pharmacy maps, where an absent key stands for a
// default, and the lazy lookup that loads a stored entry outside the lock and keeps it only when no
// invalidation came in between.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/errors.h"
#include "server/internal/integrations/shop/snapshots.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

template <class Map, class Key>
typename Map::mapped_type mapValueOr(const Map& m, const Key& k, typename Map::mapped_type fallback) {
  auto it = m.find(k);
  return it == m.end() ? fallback : it->second;
}

// The cached entry of key, else the one load gives (null for nothing), cached unless the pharmacy
// was blocked or invalidated meanwhile; an entry that appeared meanwhile wins. Never does store I/O
// under mu.
template <class Entries, class Load>
Result<typename Entries::mapped_type> lazyLookup(std::mutex& mu, Entries& entries,
                                                 const std::unordered_map<tenant::ID, bool>& blocked,
                                                 const std::unordered_map<tenant::ID, std::uint64_t>& generation,
                                                 const std::shared_ptr<OrderSnapshotStore>& store,
                                                 const tenant::ID& tenant, const typename Entries::key_type& key,
                                                 Load&& load) {
  using Entry = typename Entries::mapped_type;
  std::shared_ptr<OrderSnapshotStore> from;
  std::uint64_t start = 0;
  {
    std::lock_guard lock(mu);
    if (Entry found = mapValueOr(entries, key, nullptr)) return found;
    if (mapValueOr(blocked, tenant, false)) return Entry();
    start = mapValueOr(generation, tenant, 0);
    from = store;
  }
  if (from == nullptr) return Entry();
  Result<Entry> loaded = load(*from);
  if (!loaded || *loaded == nullptr) return loaded;

  std::lock_guard lock(mu);
  if (mapValueOr(blocked, tenant, false) || mapValueOr(generation, tenant, 0) != start) return Entry();
  return entries.emplace(key, std::move(*loaded)).first->second;
}

}  // namespace veltrano::shop
