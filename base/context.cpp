#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <limits>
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

// Never destroyed, like the timers: a callback may run on a detached thread while the process exits.
std::mutex& HookMu() {
  static auto* mu = new std::mutex;
  return *mu;
}

ContextPanicHook& HookSlot() {
  static auto* hook = new ContextPanicHook(DefaultPanicHook);
  return *hook;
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

void RemoveTimer(CancelState* s);

constexpr std::size_t kNoSlot = std::numeric_limits<std::size_t>::max();

}  // namespace

struct Node {
  std::shared_ptr<Node> parent;
  // Values: set on value nodes only.
  const void* key = nullptr;
  std::any value;
  // The nearest state that can end (null: never ends): this node's own, or an ancestor's, which the
  // parent chain keeps alive.
  CancelState* cancel = nullptr;
  // The state is this node's own (the node is a CancelNode).
  bool owns_cancel = false;
};

struct CancelState {
  // Set under mu once err and cause are final; read without the lock.
  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  Error cause;
  // Fixed before the state is shared.
  std::optional<Clock::time_point> deadline;
  Error deadline_cause;
  // The parent's state: its node outlives this one, since this state's node holds the parent chain.
  CancelState* parent = nullptr;
  // The state waits on the timer thread; fixed before the state is shared.
  bool timed = false;
  // For the timer thread, which holds a deadline without keeping the context alive.
  std::weak_ptr<CancelState> self;
  // Under mu.
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // Set after the state is shared (a parent's cancel may already be running it): under mu.
  std::uint64_t parent_reg = 0;
  // Under the timers' lock: where the deadline waits in their queue.
  std::size_t timer_slot = kNoSlot;
  std::uint64_t timer_seq = 0;
  // Set by the cancel that ended the state once its entry has left the timer queue for good; read only
  // by the destructor, which runs after every holder, the canceller among them, has let go.
  bool timer_gone = false;

  CancelState() = default;
  CancelState(const CancelState&) = delete;
  CancelState& operator=(const CancelState&) = delete;
  // A child dropped without cancelling must not stay registered with a long-lived parent.
  // Nobody else holds the state any more: no lock needed.
  ~CancelState() {
    if (parent) parent->Remove(parent_reg);
    if (timed && !timer_gone) RemoveTimer(this);
  }

  void Cancel(const Error& e, const Error& c) {
    std::vector<std::function<void()>> run;
    std::uint64_t reg = 0;
    {
      std::lock_guard lock(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = e;
      cause = c ? c : e;
      done.store(true, std::memory_order_release);
      if (!callbacks.empty()) {
        run.reserve(callbacks.size());
        for (auto& [id, f] : callbacks) run.push_back(std::move(f));
        callbacks.clear();
      }
      reg = parent_reg;
    }
    cv.notify_all();
    // A cancelled deadline leaves the timer queue now, not when it would have fired.
    if (timed) {
      RemoveTimer(this);
      timer_gone = true;
    }
    for (auto& f : run) RunGuarded(f);
    if (parent) parent->Remove(reg);
  }

  // Registers f; runs it at once (and returns 0) when already done.
  std::uint64_t Add(std::function<void()> f) {
    {
      std::lock_guard lock(mu);
      if (!done.load(std::memory_order_relaxed)) {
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

// A context that can end: its node and its state in one allocation.
struct CancelNode : Node {
  CancelState state;
};

// One thread that fires deadlines, over a queue ordered by time, then by arrival; the entries live in
// the states themselves, so arming a deadline allocates nothing.
class Timers {
 public:
  // Never destroyed: a detached thread may end a context while the process exits.
  static Timers& Get() {
    static auto* t = new Timers;
    return *t;
  }

  void Add(CancelState* s) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    s->timer_seq = next_id_++;
    s->timer_slot = heap_.size();
    heap_.push_back(s);
    Up(s->timer_slot);
    // The thread looks at the queue again by wake_at_ anyway: only an earlier deadline needs it sooner.
    // Without this, every deadline made while the queue is quiet (a commit's, a request's) woke it.
    if (*s->deadline < wake_at_) cv_.notify_all();
  }

  void Remove(CancelState* s) {
    std::lock_guard lock(mu_);
    if (s->timer_slot != kNoSlot) RemoveAt(s->timer_slot);
  }

  std::size_t Pending() {
    std::lock_guard lock(mu_);
    return heap_.size();
  }

 private:
  static bool Before(const CancelState* a, const CancelState* b) {
    if (*a->deadline != *b->deadline) return *a->deadline < *b->deadline;
    return a->timer_seq < b->timer_seq;
  }

  void Place(std::size_t i, CancelState* s) {
    heap_[i] = s;
    s->timer_slot = i;
  }

  void Up(std::size_t i) {
    CancelState* s = heap_[i];
    while (i > 0) {
      const std::size_t up = (i - 1) / 2;
      if (!Before(s, heap_[up])) break;
      Place(i, heap_[up]);
      i = up;
    }
    Place(i, s);
  }

  void Down(std::size_t i) {
    CancelState* s = heap_[i];
    const std::size_t n = heap_.size();
    for (;;) {
      std::size_t least = 2 * i + 1;
      if (least >= n) break;
      if (least + 1 < n && Before(heap_[least + 1], heap_[least])) ++least;
      if (!Before(heap_[least], s)) break;
      Place(i, heap_[least]);
      i = least;
    }
    Place(i, s);
  }

  void RemoveAt(std::size_t i) {
    CancelState* gone = heap_[i];
    gone->timer_slot = kNoSlot;
    CancelState* last = heap_.back();
    heap_.pop_back();
    if (last == gone) return;
    Place(i, last);
    if (i > 0 && Before(last, heap_[(i - 1) / 2])) {
      Up(i);
    } else {
      Down(i);
    }
  }

  [[noreturn]] void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (heap_.empty()) {
        wake_at_ = Clock::time_point::max();
        cv_.wait(lock);
        wake_at_ = Clock::time_point::min();
        continue;
      }
      CancelState* first = heap_.front();
      const auto at = *first->deadline;
      if (Clock::now() < at) {
        wake_at_ = at;
        cv_.wait_until(lock, at);
        wake_at_ = Clock::time_point::min();
        continue;
      }
      RemoveAt(0);
      // Null once its last reference has gone: its destructor, waiting for this lock, finds it gone.
      auto st = first->self.lock();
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
  // A binary heap by Before; each state knows its slot.
  std::vector<CancelState*> heap_;
  // When the waiting thread looks at the queue next: min while it is awake (it looks before it waits),
  // max while it waits for a first deadline.
  Clock::time_point wake_at_ = Clock::time_point::max();
  std::uint64_t next_id_ = 1;
  std::thread thread_;
};

void RemoveTimer(CancelState* s) { Timers::Get().Remove(s); }

std::shared_ptr<Node> Root() {
  // Never destroyed: a detached task that makes a context while the process exits must not meet a
  // destroyed root.
  static const auto* root = new std::shared_ptr<Node>(std::make_shared<Node>());
  return *root;
}

// The state of a node that owns one, shared with the node's lifetime.
std::shared_ptr<CancelState> StateOf(const std::shared_ptr<CancelNode>& n) {
  return std::shared_ptr<CancelState>(n, &n->state);
}

// The state that n ends with, kept alive by the node that owns it.
std::shared_ptr<CancelState> OwnedState(std::shared_ptr<Node> n) {
  while (n && !n->owns_cancel) n = n->parent;
  if (!n) return nullptr;
  auto* owner = static_cast<CancelNode*>(n.get());
  return std::shared_ptr<CancelState>(std::move(n), &owner->state);
}

// Ends the child with the parent's end; the parent runs it after its end is final, or at once when it
// has ended already, so its error and cause need no lock.
struct EndWithParent {
  std::weak_ptr<CancelState> child;
  CancelState* parent;
  void operator()() const {
    if (auto s = child.lock()) s->Cancel(parent->err, parent->cause);
  }
};

// How a deadline of the new context's own is kept.
enum class Arm {
  kNone,   // only the owner ends it (a clock of its own)
  kTimer,  // the timer thread fires it
  kCheck,  // as kTimer, after a look at the clock: it may have passed already
};

// A new cancellable child of parent; cancelled at once if the parent has ended. A deadline later than the
// parent's is the parent's.
std::shared_ptr<CancelNode> NewCancel(const Context& parent, std::optional<Clock::time_point> deadline,
                                      const Error& deadline_cause, Arm arm) {
  auto n = std::make_shared<CancelNode>();
  n->parent = parent.node();
  n->cancel = &n->state;
  n->owns_cancel = true;
  CancelState& st = n->state;
  CancelState* pc = parent.node()->cancel;
  const bool own = deadline && !(pc && pc->deadline && *pc->deadline < *deadline);
  if (!own && pc) deadline = pc->deadline;
  st.deadline = deadline;
  bool expired = false;
  if (own) {
    st.deadline_cause = deadline_cause;
    expired = arm == Arm::kCheck && Clock::now() >= *deadline;
    if (arm != Arm::kNone && !expired) {
      // Both before the parent may cancel this state from its own thread.
      st.timed = true;
      st.self = StateOf(n);
    }
  }
  if (pc) {
    st.parent = pc;
    const auto reg = pc->Add(EndWithParent{StateOf(n), pc});
    std::lock_guard lock(st.mu);
    st.parent_reg = reg;
  }
  if (expired) {
    st.Cancel(kDeadlineExceeded, deadline_cause);
  } else if (st.timed) {
    Timers::Get().Add(&st);
    // Ended through the parent before the entry was made: nothing else would take it out.
    if (st.done.load(std::memory_order_acquire)) RemoveTimer(&st);
  }
  return n;
}

}  // namespace
}  // namespace context_detail

using context_detail::CancelNode;
using context_detail::CancelState;
using context_detail::Node;

void SetContextPanicHook(ContextPanicHook hook) {
  std::lock_guard lock(context_detail::HookMu());
  context_detail::HookSlot() = hook ? std::move(hook) : ContextPanicHook(context_detail::DefaultPanicHook);
}

std::size_t context_detail::PendingTimers() { return Timers::Get().Pending(); }

Context::Context() : node_(context_detail::Root()) {}

std::optional<Clock::time_point> Context::Deadline() const {
  const auto* c = node_->cancel;
  if (!c) return std::nullopt;
  return c->deadline;
}

bool Context::Done() const {
  const auto* c = node_->cancel;
  return c && c->done.load(std::memory_order_acquire);
}

Error Context::Err() const {
  const auto* c = node_->cancel;
  if (!c || !c->done.load(std::memory_order_acquire)) return {};
  return c->err;
}

Error Context::Cause() const {
  const auto* c = node_->cancel;
  if (!c || !c->done.load(std::memory_order_acquire)) return {};
  return c->cause;
}

bool Context::CanEnd() const { return node_->cancel != nullptr; }

bool Context::WaitUntil(Clock::time_point t) const {
  auto* c = node_->cancel;
  if (!c) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(c->mu);
  return c->cv.wait_until(lock, t, [&] { return c->done.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

void Context::Wait() const {
  auto* c = node_->cancel;
  if (!c) {
    // A context that cannot end: wait forever.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
    return;
  }
  std::unique_lock lock(c->mu);
  c->cv.wait(lock, [&] { return c->done.load(std::memory_order_relaxed); });
}

std::uint64_t Context::OnDone(std::function<void()> f) const {
  auto* c = node_->cancel;
  if (!c) return 0;
  return c->Add(std::move(f));
}

void Context::RemoveOnDone(std::uint64_t id) const {
  auto* c = node_->cancel;
  if (c) c->Remove(id);
}

std::function<bool()> Context::AfterFunc(std::function<void()> f) const {
  auto* c = node_->cancel;
  if (!c) return [] { return false; };
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto fn = std::make_shared<std::function<void()>>(std::move(f));
  const auto id = c->Add([started, fn] {
    bool expected = false;
    if (started->compare_exchange_strong(expected, true))
      std::thread([fn] { context_detail::RunGuarded(*fn); }).detach();
  });
  std::weak_ptr<CancelState> weak = context_detail::OwnedState(node_);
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
  auto n = context_detail::NewCancel(parent, std::nullopt, Error(), context_detail::Arm::kNone);
  Context ctx(n);
  return {std::move(ctx), [n = std::move(n)](const Error& cause) { n->state.Cancel(kCanceled, cause); }};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto n = context_detail::NewCancel(parent, std::nullopt, Error(), context_detail::Arm::kNone);
  Context ctx(n);
  return {std::move(ctx), [n = std::move(n)] { n->state.Cancel(kCanceled, Error()); }};
}

namespace {

std::pair<Context, CancelFunc> DeadlineContext(const Context& parent, Clock::time_point deadline, const Error& cause,
                                               context_detail::Arm arm) {
  auto n = context_detail::NewCancel(parent, deadline, cause, arm);
  Context ctx(n);
  return {std::move(ctx), [n = std::move(n)] { n->state.Cancel(kCanceled, Error()); }};
}

// A timeout read from the clock just now has not passed yet unless it is not positive.
context_detail::Arm TimeoutArm(Clock::duration timeout) {
  return timeout > Clock::duration::zero() ? context_detail::Arm::kTimer : context_detail::Arm::kCheck;
}

}  // namespace

std::pair<Context, CancelFunc> WithDeadlineCause(const Context& parent, Clock::time_point deadline,
                                                 const Error& cause) {
  return DeadlineContext(parent, deadline, cause, context_detail::Arm::kCheck);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  return DeadlineContext(parent, deadline, Error(), context_detail::Arm::kCheck);
}

ClockDeadline WithClockDeadline(const Context& parent, Clock::time_point deadline) {
  auto n = context_detail::NewCancel(parent, deadline, Error(), context_detail::Arm::kNone);
  auto st = context_detail::StateOf(n);
  Context ctx(std::move(n));
  return {std::move(ctx), [st] { st->Cancel(kCanceled, Error()); }, [st] { st->Cancel(kDeadlineExceeded, Error()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return DeadlineContext(parent, Clock::now() + timeout, Error(), TimeoutArm(timeout));
}

std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, Clock::duration timeout, const Error& cause) {
  return DeadlineContext(parent, Clock::now() + timeout, cause, TimeoutArm(timeout));
}

Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<Node>();
  n->parent = parent.node();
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
