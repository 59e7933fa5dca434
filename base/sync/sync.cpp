/*
 * Puts threads to sleep on condition variables until a state changes, a context ends or a deadline
 * passes, and runs background tasks on threads that are joined later. Event, Notifier and
 * Semaphore wait through detail::WaitPred, whose predicate reads their state under the mutex that
 * the signalling side holds while changing it. WaitAnyUntil watches several events at once by
 * registering callbacks that wake one temporary waiter. State lives behind shared pointers, so
 * callbacks and task threads can keep what they use alive.
 */
#include "base/sync/sync.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <system_error>

namespace veltrano::sync {

// Comparing d with the room left avoids the overflow that adding first could cause: if max were
// 100 and now 30, a d of 80 exceeds the 70 left and gives 100. The wait loops below treat
// TimePoint::max() as no deadline.
TimePoint DeadlineAfter(Duration d) {
  const TimePoint now = std::chrono::steady_clock::now();
  if (d <= Duration::zero()) return now;
  if (d >= TimePoint::max() - now) return TimePoint::max();
  return now + std::chrono::duration_cast<TimePoint::duration>(d);
}

namespace detail {

// The caller holds lock on entry and holds it again on return, so it can act on the true predicate
// before another thread does. The predicate is tested first, so a state that is already ready wins
// over an ended context or a passed deadline.
bool WaitPred(const std::shared_ptr<Waitable>& w, std::unique_lock<std::mutex>& lock, const Context& ctx,
              std::optional<TimePoint> deadline, const std::function<bool()>& pred) {
  if (pred()) return true;
  if (ctx.Done()) return false;
  if (deadline && *deadline <= std::chrono::steady_clock::now()) return false;
  std::uint64_t id = 0;
  if (ctx.CanEnd()) {
    // The callback may run at once on this thread, so it must not find the mutex held.
    lock.unlock();
    // Taking the mutex before notifying keeps the wake-up from falling between the loop's check
    // and its wait. The callback shares ownership of w, which therefore outlives a late call.
    id = ctx.OnDone([w] {
      std::lock_guard l(w->mu);
      w->cv.notify_all();
    });
    lock.lock();
  }
  while (!pred() && !ctx.Done()) {
    if (deadline && *deadline != TimePoint::max()) {
      if (w->cv.wait_until(lock, *deadline) == std::cv_status::timeout) break;
    } else {
      w->cv.wait(lock);
    }
  }
  // The context's callbacks run outside its own lock, so removing one while holding ours is safe.
  if (id != 0) ctx.RemoveOnDone(id);
  return pred();
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------------

struct Event::State : detail::Waitable {
  bool set = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
};

Event::Event() : s_(std::make_shared<State>()) {}

// The callbacks are moved out under the mutex and run after it is released, so they may call back
// into this event. They run in registration order, since the map is sorted by rising id, and a
// second Set returns before reaching them.
void Event::Set() const {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(s_->mu);
    if (s_->set) return;
    s_->set = true;
    for (auto& [id, f] : s_->callbacks) run.push_back(std::move(f));
    s_->callbacks.clear();
    s_->cv.notify_all();
  }
  for (auto& f : run) f();
}

bool Event::IsSet() const {
  std::lock_guard lock(s_->mu);
  return s_->set;
}

Error Event::Wait(const Context& ctx) const {
  std::unique_lock lock(s_->mu);
  if (detail::WaitPred(s_, lock, ctx, std::nullopt, [this] { return s_->set; })) return Error();
  return ctx.Err();
}

bool Event::WaitFor(Duration timeout) const { return WaitUntil(DeadlineAfter(timeout)); }

bool Event::WaitUntil(TimePoint deadline) const {
  std::unique_lock lock(s_->mu);
  return detail::WaitPred(s_, lock, Context(), deadline, [this] { return s_->set; });
}

std::uint64_t Event::OnSet(std::function<void()> f) const {
  {
    // Checking the flag and registering under one lock means a concurrent Set either finds f in
    // the map or has already made set true, so f is not missed.
    std::lock_guard lock(s_->mu);
    if (!s_->set) {
      const auto id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

void Event::RemoveOnSet(std::uint64_t id) const {
  if (id == 0) return;
  std::lock_guard lock(s_->mu);
  s_->callbacks.erase(id);
}

// ---------------------------------------------------------------------------------------------------

namespace {
struct AnyWaiter : detail::Waitable {
  bool woken = false;
  void Wake() {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  }
};

// Tells through ready whether the result is final; otherwise the default result, a timeout, is
// returned. The scan order is what gives events priority over the context and low indexes over
// high ones.
WaitResult Outcome(const Context& ctx, std::span<const Event> events, bool* ready) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].IsSet()) {
      *ready = true;
      return {WaitResult::Kind::Event, i, Error()};
    }
  }
  if (ctx.Done()) {
    *ready = true;
    return {WaitResult::Kind::Context, 0, ctx.Err()};
  }
  *ready = false;
  return {};
}
}  // namespace

WaitResult WaitAnyUntil(const Context& ctx, std::optional<TimePoint> deadline, std::span<const Event> events) {
  bool ready = false;
  WaitResult r = Outcome(ctx, events, &ready);
  if (ready) return r;
  if (deadline && *deadline <= std::chrono::steady_clock::now()) return {};

  auto w = std::make_shared<AnyWaiter>();
  std::vector<std::uint64_t> ids;
  ids.reserve(events.size());
  for (const Event& e : events) ids.push_back(e.OnSet([w] { w->Wake(); }));
  const std::uint64_t ctx_id = ctx.CanEnd() ? ctx.OnDone([w] { w->Wake(); }) : 0;
  {
    std::unique_lock lock(w->mu);
    while (!w->woken) {
      if (deadline && *deadline != TimePoint::max()) {
        if (w->cv.wait_until(lock, *deadline) == std::cv_status::timeout) break;
      } else {
        w->cv.wait(lock);
      }
    }
  }
  for (std::size_t i = 0; i < events.size(); ++i) events[i].RemoveOnSet(ids[i]);
  if (ctx_id != 0) ctx.RemoveOnDone(ctx_id);
  // Looks at the events again rather than at what woke the thread, so an event set at the moment
  // of the timeout still counts and the priority order holds.
  return Outcome(ctx, events, &ready);
}

WaitResult WaitAny(const Context& ctx, std::span<const Event> events) {
  return WaitAnyUntil(ctx, std::nullopt, events);
}
WaitResult WaitAny(const Context& ctx, std::initializer_list<Event> events) {
  return WaitAnyUntil(ctx, std::nullopt, std::span<const Event>(events.begin(), events.size()));
}
WaitResult WaitAny(const Context& ctx, Duration timeout, std::span<const Event> events) {
  return WaitAnyUntil(ctx, DeadlineAfter(timeout), events);
}
WaitResult WaitAny(const Context& ctx, Duration timeout, std::initializer_list<Event> events) {
  return WaitAnyUntil(ctx, DeadlineAfter(timeout), std::span<const Event>(events.begin(), events.size()));
}

// ---------------------------------------------------------------------------------------------------

struct Notifier::State : detail::Waitable {
  bool pending = false;
};

Notifier::Notifier() : s_(std::make_shared<State>()) {}

void Notifier::Notify() {
  std::lock_guard lock(s_->mu);
  s_->pending = true;
  s_->cv.notify_all();
}

bool Notifier::TryTake() {
  std::lock_guard lock(s_->mu);
  return std::exchange(s_->pending, false);
}

// Notify wakes all waiters, but WaitPred returns with the mutex held, so the first one clears
// pending and the others find it false and wait on.
Error Notifier::Wait(const Context& ctx) {
  std::unique_lock lock(s_->mu);
  if (!detail::WaitPred(s_, lock, ctx, std::nullopt, [this] { return s_->pending; })) return ctx.Err();
  s_->pending = false;
  return Error();
}

bool Notifier::WaitFor(Duration timeout) {
  std::unique_lock lock(s_->mu);
  if (!detail::WaitPred(s_, lock, Context(), DeadlineAfter(timeout), [this] { return s_->pending; })) return false;
  s_->pending = false;
  return true;
}

// ---------------------------------------------------------------------------------------------------

struct Semaphore::State : detail::Waitable {
  std::int64_t available = 0;
  std::uint64_t next_ticket = 1;
  std::deque<std::uint64_t> queue;  // tickets of waiters, in arrival order
};

Semaphore::Semaphore(std::int64_t size) : size_(size), s_(std::make_shared<State>()) {
  if (size < 0) Panicf("sync: negative semaphore size %d", size);
  s_->available = size;
}

// Requests that cannot be met at once queue by ticket, and only the front of the queue may take
// units. With 3 available and a request for 5 in front, a later request for 2 waits although 3
// would cover it; after a release of 4 the first takes 5 of 7, and the second takes the remaining
// 2.
bool Semaphore::AcquireUntil(const Context& ctx, std::optional<TimePoint> deadline, std::int64_t n) {
  if (n < 0) Panicf("sync: negative semaphore request %d", n);
  std::unique_lock lock(s_->mu);
  if (s_->queue.empty() && s_->available >= n) {
    s_->available -= n;
    return true;
  }
  const std::uint64_t ticket = s_->next_ticket++;
  s_->queue.push_back(ticket);
  const bool ok =
      detail::WaitPred(s_, lock, ctx, deadline, [&] { return s_->queue.front() == ticket && s_->available >= n; });
  if (ok) {
    s_->available -= n;
    s_->queue.pop_front();
  } else {
    s_->queue.erase(std::find(s_->queue.begin(), s_->queue.end(), ticket));
  }
  // The next waiter in line may be able to go now.
  s_->cv.notify_all();
  return ok;
}

Error Semaphore::Acquire(const Context& ctx, std::int64_t n) {
  if (n > size_) {
    // Such a request could never be met; it would only wait for the context.
    if (ctx.Done()) return ctx.Err();
    return kErrSemaphoreTooLarge;
  }
  if (AcquireUntil(ctx, std::nullopt, n)) return Error();
  return ctx.Err();
}

// Refuses while others are queued, even with enough units free, so it cannot overtake them.
bool Semaphore::TryAcquire(std::int64_t n) {
  if (n < 0) Panicf("sync: negative semaphore request %d", n);
  std::lock_guard lock(s_->mu);
  if (s_->queue.empty() && s_->available >= n) {
    s_->available -= n;
    return true;
  }
  return false;
}

bool Semaphore::AcquireFor(Duration timeout, std::int64_t n) {
  if (n > size_) return false;
  return AcquireUntil(Context(), DeadlineAfter(timeout), n);
}

void Semaphore::Release(std::int64_t n) {
  if (n < 0) Panicf("sync: negative semaphore release %d", n);
  std::lock_guard lock(s_->mu);
  if (s_->available + n > size_) throw Panic("sync: semaphore released more than held");
  s_->available += n;
  // notify_all is needed because only the front waiter can proceed, and notify_one might wake
  // another.
  s_->cv.notify_all();
}

std::int64_t Semaphore::Available() const {
  std::lock_guard lock(s_->mu);
  return s_->available;
}

// ---------------------------------------------------------------------------------------------------

struct TaskRunner::State {
  std::mutex mu;
  std::condition_variable cv;
  std::mutex close_mu;  // one Close at a time, so that a second one returns after the joins
  bool closed = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::thread> running;
  std::vector<std::thread> finished;  // threads whose task has ended, to be joined

  std::vector<std::thread> TakeFinished() {
    std::lock_guard lock(mu);
    return std::exchange(finished, {});
  }
};

namespace {
void JoinAll(std::vector<std::thread> threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void DefaultPanicHook(const Recovered& r) {
  // The last resort: a failed write to stderr has nowhere else to go.
  (void)std::fprintf(stderr, "sync: background task panicked: %s\n%s\n", r.text.c_str(), r.stack.c_str());
}
}  // namespace

TaskRunner::TaskRunner(const Context& parent, PanicHook on_panic)
    : on_panic_(on_panic ? std::move(on_panic) : PanicHook(DefaultPanicHook)), s_(std::make_shared<State>()) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// Close does not cancel, so a task that ends only on cancellation must be cancelled before
// destruction, or this keeps waiting for it.
TaskRunner::~TaskRunner() {
  Close();
  cancel_();
}

bool TaskRunner::Go(std::function<void(const Context&)> fn) {
  return Go(std::function<void()>([fn = std::move(fn), ctx = ctx_] { fn(ctx); }));
}

bool TaskRunner::Go(std::function<void()> fn) {
  // Joins earlier threads that have ended, so a long-lived runner does not pile up unjoined ones.
  JoinAll(s_->TakeFinished());
  std::lock_guard lock(s_->mu);
  if (s_->closed) return false;
  const std::uint64_t id = s_->next_id++;
  try {
    // The new thread reports its end under the same mutex, so it cannot finish before it is listed.
    s_->running.emplace(id, std::thread([s = s_, id, fn = std::move(fn), hook = on_panic_] {
                          // The hook runs while the task is still listed, so Close and Wait also
                          // wait for it. It is called outside Guard and must not throw, since an
                          // exception leaving a thread function ends the process.
                          if (auto r = Guard(fn)) hook(*r);
                          std::lock_guard l(s->mu);
                          auto it = s->running.find(id);
                          // A thread cannot join itself, so it leaves its handle for a later Go,
                          // Wait or Close.
                          s->finished.push_back(std::move(it->second));
                          s->running.erase(it);
                          s->cv.notify_all();
                        }));
  } catch (const std::system_error&) {
    s_->running.erase(id);
    return false;
  }
  return true;
}

void TaskRunner::Cancel() { cancel_(); }

void TaskRunner::Close() {
  {
    // A task would wait for its own entry in running to disappear, so it is refused before closed
    // is set, and the runner stays open.
    std::lock_guard lock(s_->mu);
    for (const auto& [id, t] : s_->running) {
      if (t.get_id() == std::this_thread::get_id()) throw Panic("sync: TaskRunner.Close called from one of its tasks");
    }
  }
  std::lock_guard close_lock(s_->close_mu);
  {
    std::unique_lock lock(s_->mu);
    s_->closed = true;
    s_->cv.wait(lock, [this] { return s_->running.empty(); });
  }
  JoinAll(s_->TakeFinished());
}

void TaskRunner::Wait() {
  {
    std::unique_lock lock(s_->mu);
    for (const auto& [id, t] : s_->running) {
      if (t.get_id() == std::this_thread::get_id()) throw Panic("sync: TaskRunner.Wait called from one of its tasks");
    }
    s_->cv.wait(lock, [this] { return s_->running.empty(); });
  }
  JoinAll(s_->TakeFinished());
}

std::size_t TaskRunner::Running() const {
  std::lock_guard lock(s_->mu);
  // Tasks that have ended but are not yet joined are not counted.
  return s_->running.size();
}

}  // namespace veltrano::sync
