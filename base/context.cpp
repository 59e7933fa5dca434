#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context_clock.h"
#include "base/panic.h"

namespace veltrano {
namespace context_detail {

struct CancelState;

namespace {

void DefaultPanicHook(const Recovered& r) {
  // The last resort: a failed write to stderr has nowhere else to go.
  (void)std::fprintf(stderr, "context: callback panicked: %s\n%s\n", r.text.c_str(), r.stack.c_str());
}

std::mutex& HookMu() {
  static std::mutex mu;
  return mu;
}

ContextPanicHook& HookSlot() {
  static ContextPanicHook hook = DefaultPanicHook;
  return hook;
}

// A callback that throws must not take the cancelling thread (often the timer thread) down with it, nor
// keep the callbacks after it from running.
void RunGuarded(const std::function<void()>& f) {
  auto caught = Guard(f);
  if (!caught) return;
  ContextPanicHook hook;
  {
    std::lock_guard lock(HookMu());
    hook = HookSlot();
  }
  if (!Guard([&] { hook(*caught); })) return;
  DefaultPanicHook(*caught);
}

// Where a deadline waits on the timer thread: ordered by time, then by a unique id.
using TimerKey = std::pair<Clock::time_point, std::uint64_t>;

void RemoveTimer(const TimerKey& key);

}  // namespace

struct Node {
  std::shared_ptr<Node> parent;
  // Values: set on value nodes only.
  const void* key = nullptr;
  std::any value;
  // The nearest node that can end (null: never ends).
  std::shared_ptr<CancelState> cancel;
};

struct CancelState : std::enable_shared_from_this<CancelState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  std::optional<Clock::time_point> deadline;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  Error deadline_cause;  // given to WithDeadlineCause; fixed before the state is shared
  std::shared_ptr<CancelState> parent;
  // Both are set after the state is shared (a parent's cancel may already be running it): under mu.
  std::uint64_t parent_reg = 0;
  std::optional<TimerKey> timer;

  CancelState() = default;
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;
  // A child dropped without cancelling must not stay registered with a long-lived parent.
  // Nobody else holds the state any more: no lock needed.
  ~CancelState() {
    if (parent) parent->Remove(parent_reg);
    if (timer) RemoveTimer(*timer);
  }

  void Cancel(const Error& e, const Error& c) {
    std::vector<std::function<void()>> run;
    std::uint64_t reg = 0;
    std::optional<TimerKey> pending;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = e;
      cause = c ? c : e;
      for (auto& [id, f] : callbacks) run.push_back(std::move(f));
      callbacks.clear();
      reg = parent_reg;
      pending.swap(timer);
    }
    cv.notify_all();
    // A cancelled deadline leaves the timer queue now, not when it would have fired.
    if (pending) RemoveTimer(*pending);
    for (auto& f : run) RunGuarded(f);
    if (parent) parent->Remove(reg);
  }

  // Registers f; runs it at once (and returns 0) when already done.
  std::uint64_t Add(std::function<void()> f) {
    {
      std::lock_guard lock(mu);
      if (!done) {
        const auto id = next_id++;
        callbacks.emplace(id, std::move(f));
        return id;
      }
    }
    RunGuarded(f);
    return 0;
  }

  // True when the callback was still registered.
  bool Remove(std::uint64_t id) {
    if (id == 0) return false;
    std::lock_guard lock(mu);
    return callbacks.erase(id) > 0;
  }
};

namespace {

// One thread that fires deadlines.
class Timers {
 public:
  static Timers& Get() {
    static Timers t;
    return t;
  }

  TimerKey Add(Clock::time_point at, std::weak_ptr<CancelState> s) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    const TimerKey key{at, next_id_++};
    q_.emplace(key, std::move(s));
    // The thread looks at the queue again by wake_at_ anyway: only an earlier deadline needs it sooner.
    // Without this, every deadline made while the queue is quiet (a commit's, a request's) woke it.
    if (at < wake_at_) cv_.notify_all();
    return key;
  }

  void Remove(const TimerKey& key) {
    std::lock_guard lock(mu_);
    q_.erase(key);
  }

  std::size_t Pending() {
    std::lock_guard lock(mu_);
    return q_.size();
  }

  ~Timers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (q_.empty()) {
        wake_at_ = Clock::time_point::max();
        cv_.wait(lock);
        wake_at_ = Clock::time_point::min();
        continue;
      }
      const auto at = q_.begin()->first.first;
      if (Clock::now() < at) {
        wake_at_ = at;
        cv_.wait_until(lock, at);
        wake_at_ = Clock::time_point::min();
        continue;
      }
      auto st = q_.begin()->second.lock();
      q_.erase(q_.begin());
      if (!st) continue;
      lock.unlock();
      st->Cancel(kDeadlineExceeded, st->deadline_cause);
      // The last reference may go here; its destructor takes the lock.
      st.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<CancelState>> q_;
  // When the waiting thread looks at the queue next: min while it is awake (it looks before it waits),
  // max while it waits for a first deadline.
  Clock::time_point wake_at_ = Clock::time_point::max();
  std::uint64_t next_id_ = 1;
  std::thread thread_;
  bool stop_ = false;
};

void RemoveTimer(const TimerKey& key) { Timers::Get().Remove(key); }

std::shared_ptr<Node> Root() {
  // Never destroyed: a detached task that makes a context while the process exits must not meet a
  // destroyed root.
  static const auto* root = new std::shared_ptr<Node>(std::make_shared<Node>());
  return *root;
}

// A new cancellable child of parent; cancelled at once if the parent has ended.
std::shared_ptr<CancelState> NewCancel(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto st = std::make_shared<CancelState>();
  const auto& pc = parent.node()->cancel;
  if (pc) {
    {
      std::lock_guard lock(pc->mu);
      if (pc->deadline && (!deadline || *pc->deadline < *deadline)) deadline = pc->deadline;
    }
  }
  st->deadline = deadline;
  if (pc) {
    std::weak_ptr<CancelState> weak = st;
    st->parent = pc;
    const auto reg = pc->Add([weak, pc] {
      if (auto s = weak.lock()) {
        Error e, c;
        {
          std::lock_guard lock(pc->mu);
          e = pc->err;
          c = pc->cause;
        }
        s->Cancel(e, c);
      }
    });
    std::lock_guard lock(st->mu);
    st->parent_reg = reg;
  }
  return st;
}

std::shared_ptr<Node> Child(const Context& parent, std::shared_ptr<CancelState> st) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node();
  n->cancel = std::move(st);
  return n;
}

}  // namespace
}  // namespace context_detail

using context_detail::CancelState;
using context_detail::Node;

void SetContextPanicHook(ContextPanicHook hook) {
  std::lock_guard lock(context_detail::HookMu());
  context_detail::HookSlot() = hook ? std::move(hook) : ContextPanicHook(context_detail::DefaultPanicHook);
}

std::size_t context_detail::PendingTimers() { return Timers::Get().Pending(); }

Context::Context() : node_(context_detail::Root()) {}

std::optional<Clock::time_point> Context::Deadline() const {
  const auto& c = node_->cancel;
  if (!c) return std::nullopt;
  std::lock_guard lock(c->mu);
  return c->deadline;
}

bool Context::Done() const {
  const auto& c = node_->cancel;
  if (!c) return false;
  std::lock_guard lock(c->mu);
  return c->done;
}

Error Context::Err() const {
  const auto& c = node_->cancel;
  if (!c) return {};
  std::lock_guard lock(c->mu);
  return c->err;
}

Error Context::Cause() const {
  const auto& c = node_->cancel;
  if (!c) return {};
  std::lock_guard lock(c->mu);
  return c->cause;
}

bool Context::CanEnd() const { return node_->cancel != nullptr; }

bool Context::WaitUntil(Clock::time_point t) const {
  const auto& c = node_->cancel;
  if (!c) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(c->mu);
  return c->cv.wait_until(lock, t, [&] { return c->done; });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  const auto& c = node_->cancel;
  if (!c) {
    // A context that cannot end: wait forever.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(c->mu);
  c->cv.wait(lock, [&] { return c->done; });
}

std::uint64_t Context::OnDone(std::function<void()> f) const {
  const auto& c = node_->cancel;
  if (!c) return 0;
  return c->Add(std::move(f));
}

void Context::RemoveOnDone(std::uint64_t id) const {
  const auto& c = node_->cancel;
  if (c) c->Remove(id);
}

std::function<bool()> Context::AfterFunc(std::function<void()> f) const {
  const auto& c = node_->cancel;
  if (!c) return [] { return false; };
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto fn = std::make_shared<std::function<void()>>(std::move(f));
  const auto id = c->Add([started, fn] {
    bool expected = false;
    if (started->compare_exchange_strong(expected, true))
      std::thread([fn] { context_detail::RunGuarded(*fn); }).detach();
  });
  std::weak_ptr<CancelState> weak = c;
  return [weak, id, started] {
    bool expected = false;
    if (!started->compare_exchange_strong(expected, true)) return false;
    if (auto s = weak.lock()) s->Remove(id);
    return true;
  };
}

const std::any* Context::Lookup(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto st = context_detail::NewCancel(parent, std::nullopt);
  Context ctx(context_detail::Child(parent, st));
  return {ctx, [st](const Error& cause) { st->Cancel(kCanceled, cause); }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto made = WithCancelCause(parent);
  return {made.first, [cancel = std::move(made.second)] { cancel(Error()); }};
}

std::pair<Context, CancelFunc> WithDeadlineCause(const Context& parent, Clock::time_point deadline,
                                                 const Error& cause) {
  auto st = context_detail::NewCancel(parent, deadline);
  // An earlier deadline of the parent ends this context through the parent.
  const bool own = *st->deadline == deadline;
  if (own) st->deadline_cause = cause;
  Context ctx(context_detail::Child(parent, st));
  if (own) {
    if (Clock::now() >= deadline) {
      st->Cancel(kDeadlineExceeded, cause);
    } else {
      const auto key = context_detail::Timers::Get().Add(deadline, st);
      std::unique_lock lock(st->mu);
      if (st->done) {
        // Ended through the parent meanwhile: nothing will take the entry out but us.
        lock.unlock();
        context_detail::RemoveTimer(key);
      } else {
        st->timer = key;
      }
    }
  }
  return {ctx, [st] { st->Cancel(kCanceled, Error()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return WithDeadlineCause(parent, deadline, Error());
}

ClockDeadline WithClockDeadline(const Context& parent, Clock::time_point deadline) {
  auto st = context_detail::NewCancel(parent, deadline);
  Context ctx(context_detail::Child(parent, st));
  return {ctx, [st] { st->Cancel(kCanceled, Error()); }, [st] { st->Cancel(kDeadlineExceeded, Error()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, Clock::duration timeout, const Error& cause) {
  return WithDeadlineCause(parent, Clock::now() + timeout, cause);
}

Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node();
  n->cancel = nullptr;
  return Context(n);
}

Context WithValueAny(const Context& parent, const void* key, std::any value) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node();
  n->key = key;
  n->value = std::move(value);
  n->cancel = parent.node()->cancel;
  return Context(n);
}

}  // namespace veltrano
