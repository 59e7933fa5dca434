// Values computed per key and handed out again while none of the cache's topics has moved for the
// value's pharmacy and the value is younger than the age limit. Concurrent loads of one key run once;
// a load goes on for the other callers (and stores its value) when the caller that started it gives up.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/sync/sync.h"
#include "base/time/time.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/platform/singleflight/singleflight.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::datachanges {

// A cache keeps at most this many entries; storing a new key beyond it first drops stale entries, then
// all of them.
inline constexpr std::size_t kMaxCacheEntries = 1024;
// How long a load may run for a caller without a deadline.
inline constexpr time::Duration kDefaultLoadLimit = std::chrono::seconds(5);

template <class K, class V, class Hash = std::hash<K>>
class Cache {
 public:
  using LoadFunc = std::function<Result<V>(const Context&)>;

  // feed may be null: then only the age limit invalidates.
  Cache(std::shared_ptr<Tracker> feed, time::Duration maxAge, std::vector<std::string> topics)
      : feed_(std::move(feed)), topics_(std::move(topics)), maxAge_(maxAge), now_(time::SystemClock()) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  // Waits for the load tasks still running, so that none outlives the cache.
  ~Cache() { runner_.Close(); }

  // Replaces the clock (set before first use).
  Cache& WithClock(std::shared_ptr<time::Clock> now) {
    now_ = std::move(now);
    return *this;
  }

  // The value for key while it is valid for tenant; otherwise the result of load (run once for all
  // callers of the key at the same time). A caller whose context ends gets its error; the load it
  // started runs on, bounded by the caller's remaining time or five seconds.
  Result<V> Get(const Context& ctx, const tenant::ID& tenant, const K& key, LoadFunc load) {
    if (Error err = ctx.Err()) return Fail(err);
    if (auto e = validEntry(ctx, key, tenant)) return e->value;

    time::Duration limit = kDefaultLoadLimit;
    if (auto deadline = ctx.Deadline()) {
      limit = std::chrono::duration_cast<time::Duration>(*deadline - veltrano::Clock::now());
    }
    // One result at most; the task never blocks on a caller that has gone.
    auto result = std::make_shared<sync::Mailbox<Result<V>>>();
    const bool started =
        runner_.Go([this, tenant, key, load = std::move(load), result, limit, detached = WithoutCancel(ctx)]() mutable {
          auto [lctx, cancel] = WithTimeout(detached, limit);
          try {
            result->TrySend(loadShared(lctx, tenant, key, load));
          } catch (...) {
            result->TrySend(Fail(singleflight::kErrPanicked));
            cancel();
            throw;  // reported by the runner
          }
          cancel();
        });
    if (!started) return Fail(errors::New("datachanges: the cache is closing"));
    auto got = result->Receive(ctx);
    if (!got) return Fail(got.error());
    return std::move(*got);
  }

  // Drops every entry; loads already running can no longer store their result.
  void Clear() {
    std::lock_guard lock(mu_);
    entries_.clear();
    ++generation_;
  }

 private:
  struct cacheEntry {
    V value;
    tenant::ID scope;
    std::string cursor;  // of an administrative read taken before the load began
    time::Time at;       // the clock just before the load began
  };
  using entryPtr = std::shared_ptr<const cacheEntry>;

  bool freshLocked(const cacheEntry& e, time::Time now) const { return !now.Before(e.at) && now - e.at < maxAge_; }

  // The entry when it is valid. The check never advances the entry's cursor: every check compares
  // against the position taken when the value was loaded.
  entryPtr validEntry(const Context& ctx, const K& key, const tenant::ID& tenant) const {
    entryPtr e;
    {
      std::lock_guard lock(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return nullptr;
      e = it->second;
    }
    if (e->scope != tenant || !freshLocked(*e, now_->Now())) return nullptr;
    if (!feed_) return e;
    auto snap = feed_->ReadAdministrative(ctx, tenant, e->cursor);
    if (!snap || snap->Reset) return nullptr;
    for (const auto& moved : snap->Changed) {
      if (std::ranges::find(topics_, moved) != topics_.end()) return nullptr;
    }
    return e;
  }

  Result<V> reload(const Context& ctx, const tenant::ID& tenant, const K& key, const LoadFunc& load) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(mu_);
      generation = generation_;
    }
    // The position before the load: a change while it runs makes the stored value invalid at once.
    std::string cursor;
    if (feed_) {
      auto snap = feed_->ReadAdministrative(ctx, tenant, "");
      if (!snap) return Fail(snap.error());
      cursor = std::move(snap->Cursor);
    }
    const time::Time at = now_->Now();
    auto value = load(ctx);
    if (!value) return value;

    std::lock_guard lock(mu_);
    if (generation != generation_) return value;
    if (!entries_.contains(key) && entries_.size() >= kMaxCacheEntries) {
      const time::Time now = now_->Now();
      std::erase_if(entries_, [&](const auto& kv) { return !freshLocked(*kv.second, now); });
      if (entries_.size() >= kMaxCacheEntries) entries_.clear();
    }
    entries_[key] = std::make_shared<const cacheEntry>(cacheEntry{*value, tenant, std::move(cursor), at});
    return value;
  }

  Result<V> loadShared(const Context& ctx, const tenant::ID& tenant, const K& key, const LoadFunc& load) {
    bool ran = false;
    auto fn = [&](const Context& c) -> Result<V> {
      ran = true;
      if (auto e = validEntry(c, key, tenant)) return e->value;
      return reload(c, tenant, key, load);
    };
    auto r = loads_.Do(ctx, key, fn);
    // A joined load may have begun before the change this caller must see, or met a Clear: once more.
    if (r && !ran && !validEntry(ctx, key, tenant)) r = loads_.Do(ctx, key, fn);
    return r;
  }

  const std::shared_ptr<Tracker> feed_;
  const std::vector<std::string> topics_;
  const time::Duration maxAge_;
  std::shared_ptr<time::Clock> now_;
  mutable std::mutex mu_;
  std::unordered_map<K, entryPtr, Hash> entries_;
  std::uint64_t generation_ = 0;
  singleflight::Group<K, V, Hash> loads_;
  // Last: destroyed first, so its tasks are joined while everything they touch still exists.
  sync::TaskRunner runner_;
};

// A cache on the system clock.
template <class K, class V, class Hash = std::hash<K>>
std::unique_ptr<Cache<K, V, Hash>> NewCache(std::shared_ptr<Tracker> feed, time::Duration maxAge,
                                            std::vector<std::string> topics) {
  return std::make_unique<Cache<K, V, Hash>>(std::move(feed), maxAge, std::move(topics));
}

}  // namespace veltrano::datachanges
