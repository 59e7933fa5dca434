// Coalescing of concurrent calls per key: while a call for a key runs, every further caller of that key
// waits for it and receives its result instead of starting a second one. Nothing is kept once the call
// has ended: a group coalesces, it does not cache.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/sync/sync.h"

namespace veltrano::singleflight {

// What the waiters of a call receive when the call ended in a panic: the call produced no value, and a
// result without an error would be taken for a valid one. The panic itself goes on in the first caller.
inline const Error kErrPanicked = errors::New("singleflight: the call ended in a panic");

// A default-constructed group is ready to use. V is what a call produces (std::monostate for nothing);
// it is copied to every waiter.
template <class K, class V, class Hash = std::hash<K>>
class Group {
 public:
  Group() = default;
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Runs fn(ctx) unless a call for key is running already, in which case it waits for that call's
  // result or for its own context to end (then it gets the context's error while the call runs on).
  // Only the first caller's fn ever runs, and it sees only the first caller's context.
  template <class F>
  Result<V> Do(const Context& ctx, const K& key, F&& fn) {
    static_assert(std::is_invocable_r_v<Result<V>, F&, const Context&>, "fn takes a context and gives Result<V>");
    std::unique_lock lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<call> running = it->second;
      ++running->waiting;
      lock.unlock();
      Error err = running->done.Wait(ctx);
      lock.lock();
      --running->waiting;
      lock.unlock();
      // Both ready at once: the finished call's result serves as well as the context's error.
      if (err && !running->done.IsSet()) return Fail(std::move(err));
      return *running->result;
    }
    auto running = std::make_shared<call>();
    calls_.emplace(key, running);
    lock.unlock();

    try {
      running->result.emplace(fn(ctx));
    } catch (...) {
      running->result.emplace(Fail(kErrPanicked));
      release(key, running);
      throw;
    }
    release(key, running);
    return *running->result;
  }

  // Whether a call for key is running.
  bool InFlight(const K& key) const {
    std::lock_guard lock(mu_);
    return calls_.contains(key);
  }

  // How many callers wait for the running call for key.
  std::size_t Waiting(const K& key) const {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    return it == calls_.end() ? 0 : it->second->waiting;
  }

 private:
  struct call {
    sync::Event done;
    std::size_t waiting = 0;  // guarded by the group's mu_
    // Written only by the running task before done fires; read by waiters only after.
    std::optional<Result<V>> result;
  };

  // The key is forgotten before the waiters are released, so a Do that starts after this runs anew and
  // InFlight is already false when they return.
  void release(const K& key, const std::shared_ptr<call>& c) {
    {
      std::lock_guard lock(mu_);
      if (auto it = calls_.find(key); it != calls_.end() && it->second == c) calls_.erase(it);
    }
    c->done.Set();
  }

  mutable std::mutex mu_;
  std::unordered_map<K, std::shared_ptr<call>, Hash> calls_;
};

}  // namespace veltrano::singleflight
