// A mutual-exclusion lock whose waiting can be given up when the caller's context ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/context.h"

namespace veltrano::contextlock {

// A one-token lock: free while the token lies in its slot, held while somebody has taken it. Unlike
// std::mutex any thread may unlock it, and it is not reentrant: a holder that locks again waits for
// itself until its context ends. A default-constructed Mutex is free; it must not be moved or copied.
class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Takes the lock, or gives the context's error when it ends first (the lock is then not held).
  [[nodiscard]] Error LockContext(const Context& ctx);
  // Takes the lock, waiting as long as it takes.
  void Lock();
  // Takes the lock when it is free right now.
  bool TryLock();
  // Gives the lock back; a mutex that is not held panics with "contextlock: unlock of unlocked mutex".
  void Unlock();

  struct State;

 private:
  State& Slot();
  bool TryTake();
  // Frees the lock and wakes the waiters, if any.
  void Release();

  std::once_flag once_;
  // Owned here; shared with the wake-up callbacks a waiter registers on its context, which may still
  // be running on the cancelling thread after the waiter has returned.
  std::shared_ptr<State> owner_;
  std::atomic<State*> state_{nullptr};
  // kHeld while the token is out of its slot, plus kWaiter for every caller waiting on the slot: an
  // uncontended lock and unlock touch only this word.
  std::atomic<std::uint64_t> word_{0};
};

}  // namespace veltrano::contextlock
