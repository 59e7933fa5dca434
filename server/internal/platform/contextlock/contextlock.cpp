#include "server/internal/platform/contextlock/contextlock.h"

#include <condition_variable>
#include <utility>

#include "base/panic.h"

namespace veltrano::contextlock {

struct Mutex::State {
  std::mutex mu;
  std::condition_variable cv;
  bool token = true;  // the token lies in its slot: the lock is free
};

namespace {

// What one waiter's context callback reports back.
struct Waiter {
  bool ended = false;
};

}  // namespace

Mutex::State& Mutex::Slot() {
  std::call_once(once_, [this] {
    owner_ = std::make_shared<State>();
    state_.store(owner_.get(), std::memory_order_release);
  });
  return *owner_;
}

Error Mutex::LockContext(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  State& s = Slot();

  if (!ctx.CanEnd()) {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.token; });
    s.token = false;
    return {};
  }

  bool took = false;
  {
    std::lock_guard lock(s.mu);
    took = std::exchange(s.token, false);
  }
  if (!took) {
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
      s.cv.wait(lock, [&] { return s.token || waiter->ended; });
      took = std::exchange(s.token, false);
    }
    ctx.RemoveOnDone(id);
    if (!took) return ctx.Err();
  }

  // The context may have ended while the token was on its way: the caller then must not hold the lock.
  if (ctx.Done()) {
    {
      std::lock_guard lock(s.mu);
      s.token = true;
    }
    s.cv.notify_all();
    return ctx.Err();
  }
  return {};
}

void Mutex::Lock() {
  // A background context never ends, so this cannot fail.
  (void)LockContext(Context::Background());
}

bool Mutex::TryLock() {
  State& s = Slot();
  std::lock_guard lock(s.mu);
  return std::exchange(s.token, false);
}

void Mutex::Unlock() {
  // Reads the slot without creating it: unlocking a mutex that was never locked is a fault too.
  State* s = state_.load(std::memory_order_acquire);
  if (s == nullptr) throw Panic("contextlock: unlock of unlocked mutex");
  {
    std::lock_guard lock(s->mu);
    if (s->token) throw Panic("contextlock: unlock of unlocked mutex");
    s->token = true;
  }
  s->cv.notify_all();
}

}  // namespace veltrano::contextlock
