// Cancellation contexts: a cheap copyable handle with a deadline, cancellation with a cause and values
// under typed keys. Every call that waits or does I/O takes one first and honours it.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/errors.h"
#include "base/panic.h"

namespace veltrano {

inline const Error kCanceled = errors::New("context canceled");
inline const Error kDeadlineExceeded = errors::New("context deadline exceeded");

namespace context_detail {
struct Node;
// The deadlines waiting on the timer thread.
std::size_t PendingTimers();
}  // namespace context_detail

// Receives what a callback run at a context's end threw (OnDone, AfterFunc, and the cancelling of a child
// context); the context still ends and the other callbacks still run. By default a line on stderr; a
// program with a logger sets one at start-up. An empty hook restores the default.
using ContextPanicHook = std::function<void(const Recovered&)>;
void SetContextPanicHook(ContextPanicHook hook);

// A typed key for context values; each key object is its own identity.
template <class T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The empty context: never ends, no values.
  Context();
  static Context Background() { return Context(); }

  // The deadline, when one is set here or by an ancestor.
  std::optional<Clock::time_point> Deadline() const;
  // True once the context has ended.
  bool Done() const;
  // Empty while live; kCanceled or kDeadlineExceeded once ended.
  Error Err() const;
  // The cause given to the cancel function; Err() when none was given; empty while live.
  Error Cause() const;

  // Blocks until the context ends or the time passes; true when it has ended.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;
  // Blocks until the context ends (forever for a context that cannot end).
  void Wait() const;
  // True when this context can ever end.
  bool CanEnd() const;

  // Runs f once on its own thread when the context ends (at once if it has ended already). The returned
  // function stops that and reports whether it did (false when f has been started already).
  std::function<bool()> AfterFunc(std::function<void()> f) const;

  // Registers f to run on the cancelling thread when the context ends; the returned id removes it.
  // f must be quick and must not call back into this context.
  std::uint64_t OnDone(std::function<void()> f) const;
  void RemoveOnDone(std::uint64_t id) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = Lookup(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  const std::shared_ptr<context_detail::Node>& node() const { return node_; }
  explicit Context(std::shared_ptr<context_detail::Node> n) : node_(std::move(n)) {}

 private:
  const std::any* Lookup(const void* key) const;
  std::shared_ptr<context_detail::Node> node_;
};

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithDeadlineCause(const Context& parent, Clock::time_point deadline, const Error& cause);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
std::pair<Context, CancelFunc> WithTimeoutCause(const Context& parent, Clock::duration timeout, const Error& cause);
// Keeps the parent's values but never ends and has no deadline.
Context WithoutCancel(const Context& parent);

Context WithValueAny(const Context& parent, const void* key, std::any value);
template <class T, class V>
Context WithValue(const Context& parent, const ContextKey<T>& key, V&& value) {
  return WithValueAny(parent, &key, std::any(T(std::forward<V>(value))));
}

}  // namespace veltrano
