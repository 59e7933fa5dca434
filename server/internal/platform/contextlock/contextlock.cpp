#include "server/internal/platform/contextlock/contextlock.h"

#include <condition_variable>
#include <utility>

#include "base/panic.h"

namespace veltrano::contextlock {

namespace {

constexpr std::uint64_t kHeld = 1;
constexpr std::uint64_t kWaiter = 2;

// What one waiter's context callback reports back.
struct Waiter {
  bool ended = false;
};

}  // namespace

// Where callers wait while the lock is held; made by the first one that has to wait.
struct Mutex::State {
  std::mutex mu;
  std::condition_variable cv;
};

Mutex::State& Mutex::Slot() {
  std::call_once(once_, [this] {
    owner_ = std::make_shared<State>();
    state_.store(owner_.get(), std::memory_order_release);
  });
  return *owner_;
}

bool Mutex::TryTake() { return (word_.fetch_or(kHeld, std::memory_order_acquire) & kHeld) == 0; }

void Mutex::Release() {
  // Both this and a waiter's announcement change the one word, so one of them sees the other: either the
  // waiter finds the token free on its next look, or this sees the waiter and wakes it under the slot's
  // lock, which the waiter holds from its look until it sleeps.
  const std::uint64_t before = word_.fetch_and(~kHeld, std::memory_order_acq_rel);
  if ((before & kHeld) == 0) throw Panic("contextlock: unlock of unlocked mutex");
  if (before < kWaiter) return;
  State* s = state_.load(std::memory_order_acquire);
  { std::lock_guard lock(s->mu); }
  s->cv.notify_all();
}

Error Mutex::LockContext(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();

  if (!TryTake()) {
    State& s = Slot();
    word_.fetch_add(kWaiter, std::memory_order_acq_rel);
    bool took = false;
    if (!ctx.CanEnd()) {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return TryTake(); });
      took = true;
    } else {
      // The callback only flips this waiter's flag: it must not call back into the context, and the
      // waiter must not ask the context anything while it holds the slot's lock.
      auto shared = owner_;
      auto waiter = std::make_shared<Waiter>();
      const auto id = ctx.OnDone([shared, waiter] {
        {
          std::lock_guard lock(shared->mu);
          waiter->ended = true;
        }
        shared->cv.notify_all();
      });
      {
        std::unique_lock lock(s.mu);
        s.cv.wait(lock, [&] {
          took = TryTake();
          return took || waiter->ended;
        });
      }
      ctx.RemoveOnDone(id);
    }
    word_.fetch_sub(kWaiter, std::memory_order_acq_rel);
    if (!took) return ctx.Err();
  }

  // The context may have ended while the token was on its way: the caller then must not hold the lock.
  if (ctx.Done()) {
    Release();
    return ctx.Err();
  }
  return {};
}

void Mutex::Lock() {
  // A background context never ends, so this cannot fail.
  (void)LockContext(Context::Background());
}

bool Mutex::TryLock() { return TryTake(); }

void Mutex::Unlock() {
  // A mutex never locked is free too: unlocking it is the same fault.
  Release();
}

}  // namespace veltrano::contextlock
