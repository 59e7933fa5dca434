// Concurrency building blocks: a close-once Event, WaitAny, one-slot hand-offs, a counting semaphore
// and a runner for background tasks that are joined at shutdown.
//
// Every blocking call takes a Context or a timeout and returns as soon as either ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/panic.h"

namespace veltrano::sync {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;

// now + d without overflow (a very long timeout means "no timeout").
TimePoint DeadlineAfter(Duration d);

// ---------------------------------------------------------------------------------------------------

// A close-once broadcast: once Set, every present and future waiter returns. Copies are handles to the
// same event.
class Event {
 public:
  Event();

  // Sets the event; later calls do nothing.
  void Set() const;
  bool IsSet() const;

  // Blocks until the event is set (empty Error) or the context ends (its Err()).
  Error Wait(const Context& ctx) const;
  // True when the event was set within the timeout.
  bool WaitFor(Duration timeout) const;
  bool WaitUntil(TimePoint deadline) const;

  // Runs f once when the event is set, on the setting thread (at once on this thread when it is set
  // already, returning 0). f must be quick. The id removes it; f may still run concurrently with
  // removal, so it must hold what it touches.
  std::uint64_t OnSet(std::function<void()> f) const;
  void RemoveOnSet(std::uint64_t id) const;

  friend bool operator==(const Event& a, const Event& b) { return a.s_ == b.s_; }

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// What ended a WaitAny.
struct WaitResult {
  enum class Kind { Event, Timeout, Context };
  Kind kind = Kind::Timeout;
  std::size_t index = 0;  // the event's position, for Kind::Event
  Error err;              // the context's Err(), for Kind::Context

  bool fired(std::size_t i) const { return kind == Kind::Event && index == i; }
};

// Blocks until one of the events is set, the context ends or the deadline passes. When several are
// ready, set events win over the context, and the lowest index wins among events.
WaitResult WaitAnyUntil(const Context& ctx, std::optional<TimePoint> deadline, std::span<const Event> events);
WaitResult WaitAny(const Context& ctx, std::span<const Event> events);
WaitResult WaitAny(const Context& ctx, std::initializer_list<Event> events);
WaitResult WaitAny(const Context& ctx, Duration timeout, std::span<const Event> events);
WaitResult WaitAny(const Context& ctx, Duration timeout, std::initializer_list<Event> events);

// ---------------------------------------------------------------------------------------------------

namespace detail {
// Waits on cv with lock until pred holds, the context ends or the deadline passes; true when pred holds.
// Whoever changes what pred reads must notify cv under the mutex.
struct Waitable {
  std::mutex mu;
  std::condition_variable cv;
};
bool WaitPred(const std::shared_ptr<Waitable>& w, std::unique_lock<std::mutex>& lock, const Context& ctx,
              std::optional<TimePoint> deadline, const std::function<bool()>& pred);
}  // namespace detail

// A one-slot hand-off whose senders never block. TrySend behaves as a buffered channel of one (a value
// sent while the slot is full is refused), Put replaces what waits there (the latest value wins).
template <class T>
class Mailbox {
 public:
  Mailbox() : s_(std::make_shared<State>()) {}
  Mailbox(const Mailbox&) = delete;
  Mailbox& operator=(const Mailbox&) = delete;

  // Places v when the slot is empty; false (and v dropped) when it is full.
  bool TrySend(T v) {
    std::lock_guard lock(s_->mu);
    if (s_->value) return false;
    s_->value.emplace(std::move(v));
    s_->cv.notify_all();
    return true;
  }

  // Places v, replacing a value nobody has taken yet; true when one was replaced.
  bool Put(T v) {
    std::lock_guard lock(s_->mu);
    const bool replaced = s_->value.has_value();
    s_->value = std::move(v);
    s_->cv.notify_all();
    return replaced;
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(s_->mu);
    return Take();
  }

  // Waits for a value; the context's Err() when it ends first.
  Result<T> Receive(const Context& ctx) {
    std::unique_lock lock(s_->mu);
    if (!detail::WaitPred(s_, lock, ctx, std::nullopt, [this] { return s_->value.has_value(); })) {
      return Fail(ctx.Err());
    }
    return *Take();
  }

  // Waits up to timeout; nullopt when none came.
  std::optional<T> ReceiveFor(Duration timeout) {
    std::unique_lock lock(s_->mu);
    if (!detail::WaitPred(s_, lock, Context(), DeadlineAfter(timeout), [this] { return s_->value.has_value(); })) {
      return std::nullopt;
    }
    return Take();
  }

  bool Full() const {
    std::lock_guard lock(s_->mu);
    return s_->value.has_value();
  }

 private:
  struct State : detail::Waitable {
    std::optional<T> value;
  };
  std::optional<T> Take() {
    std::optional<T> out = std::move(s_->value);
    s_->value.reset();
    return out;
  }
  std::shared_ptr<State> s_;
};

// A wake-up flag: Notify never blocks and coalesces (many notifications before a wait are one).
class Notifier {
 public:
  Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Notify();
  // Consumes a pending notification; false when none was pending.
  bool TryTake();
  // Waits for and consumes a notification; the context's Err() when it ends first.
  Error Wait(const Context& ctx);
  bool WaitFor(Duration timeout);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------------------------------------------

// A counting semaphore. Waiters are served in arrival order, so a large request is not starved by a
// stream of small ones.
class Semaphore {
 public:
  explicit Semaphore(std::int64_t size);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes n units, waiting as needed; the context's Err() when it ends first (nothing is taken then).
  // Asking for more than the size fails at once with kErrSemaphoreTooLarge unless the context ends.
  Error Acquire(const Context& ctx, std::int64_t n = 1);
  bool TryAcquire(std::int64_t n = 1);
  bool AcquireFor(Duration timeout, std::int64_t n = 1);
  // Returns n units; releasing more than are held panics.
  void Release(std::int64_t n = 1);

  std::int64_t Available() const;
  std::int64_t Size() const { return size_; }

 private:
  struct State;
  bool AcquireUntil(const Context& ctx, std::optional<TimePoint> deadline, std::int64_t n);
  std::int64_t size_;
  std::shared_ptr<State> s_;
};

inline const Error kErrSemaphoreTooLarge = errors::New("sync: semaphore request exceeds its size");

// Holds units of a semaphore for a scope.
class SemaphoreGuard {
 public:
  SemaphoreGuard(Semaphore& s, std::int64_t n) : s_(&s), n_(n) {}
  SemaphoreGuard(const SemaphoreGuard&) = delete;
  SemaphoreGuard& operator=(const SemaphoreGuard&) = delete;
  ~SemaphoreGuard() {
    if (s_) s_->Release(n_);
  }

 private:
  Semaphore* s_;
  std::int64_t n_;
};

// ---------------------------------------------------------------------------------------------------

// Runs tasks on threads of their own that may outlive the code that started them; Close waits for
// every one, so that none is left running when the program ends. A task that throws is caught and
// reported to the panic hook (by default a line on stderr).
class TaskRunner {
 public:
  using PanicHook = std::function<void(const Recovered&)>;

  // Tasks see a context derived from parent, cancelled by Cancel().
  explicit TaskRunner(const Context& parent = Context(), PanicHook on_panic = nullptr);
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Closes (waits for every task).
  ~TaskRunner();

  // Starts fn on a new thread; false when the runner is closed (or no thread could be made), in which
  // case fn does not run.
  bool Go(std::function<void()> fn);
  bool Go(std::function<void(const Context&)> fn);

  // Cancels the context the tasks see; they are still waited for by Close.
  void Cancel();
  // Refuses new tasks and waits for the running ones. Runs once; later calls wait too. Calling it from
  // one of the runner's own tasks panics (it would wait for itself).
  void Close();
  // Cancel, then Close: the usual shutdown.
  void Shutdown() {
    Cancel();
    Close();
  }
  // Waits until no task is running, without closing.
  void Wait();

  std::size_t Running() const;
  const Context& context() const { return ctx_; }

 private:
  struct State;
  Context ctx_;
  CancelFunc cancel_;
  PanicHook on_panic_;
  std::shared_ptr<State> s_;
};

}  // namespace veltrano::sync
