/*
 * Runs a device call on a detached thread and waits for its result or for the end of a derived
 * context, whichever comes first. Guard counts the call and hands a Task to Run, which posts the
 * error to a mailbox both sides share and then takes the call off the count. That count is what
 * RunningCalls and AwaitAbandonedCalls read.
 */
#include "devices/guard.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/panic.h"
#include "base/sync/sync.h"
#include "devices/devices.h"

namespace veltrano::devices {

namespace {

struct CallCount {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
};

// Never destroyed: an abandoned device thread may end after static destruction began.
CallCount& Calls() {
  static CallCount* calls = new CallCount;
  return *calls;
}

void CallStarted() {
  std::lock_guard lock(Calls().mu);
  ++Calls().running;
}

void CallEnded() {
  std::lock_guard lock(Calls().mu);
  if (--Calls().running == 0) Calls().cv.notify_all();
}

struct Task {
  Call call;
  Context ctx;
  std::shared_ptr<sync::Mailbox<Error>> result;
};

void Run(std::unique_ptr<Task> task) {
  Error err;
  try {
    err = task->call(task->ctx);
  } catch (...) {
    err = errors::Errorf("%w: driver panicked: %v", kErrDeviceFailure, RecoverCurrent().text);
  }
  // The slot holds one result, so this never waits, even when the guard is long gone.
  (void)task->result->TrySend(std::move(err));
  // Everything the call owned ends before the call stops counting as running.
  try {
    task.reset();
  } catch (...) {
  }
  CallEnded();
}

}  // namespace

Error Guard(const Context& ctx, Clock::duration limit, Call call) {
  if (ctx.Done()) return ctx.Err();
  const auto deadline = limit <= Clock::duration::zero() ? Clock::now() : sync::DeadlineAfter(limit);
  auto [child, cancel] = WithDeadline(ctx, deadline);
  // Cancels the child on every return, so an abandoned call can see that its context has ended.
  struct CancelOnExit {
    CancelFunc& cancel;
    ~CancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};

  auto result = std::make_shared<sync::Mailbox<Error>>();
  auto task = std::make_unique<Task>(Task{std::move(call), child, result});
  // Counted before the thread exists, so the call is never running uncounted; if the thread cannot
  // start, the catch below takes it back.
  CallStarted();
  try {
    std::thread([task = std::move(task)]() mutable { Run(std::move(task)); }).detach();
  } catch (const std::system_error& e) {
    CallEnded();
    return errors::Errorf("%w: cannot start the device call: %s", kErrDeviceFailure, e.what());
  }

  auto got = result->Receive(child);
  if (got) return std::move(*got);
  // Either deadline ends up here, and the text names the limit rather than the time waited.
  if (errors::Is(child.Err(), kDeadlineExceeded)) return errors::Errorf("%w after %s", kErrTimeout, limit);
  return child.Err();
}

std::size_t RunningCalls() {
  std::lock_guard lock(Calls().mu);
  return Calls().running;
}

bool AwaitAbandonedCalls(Clock::duration timeout) {
  std::unique_lock lock(Calls().mu);
  return Calls().cv.wait_for(lock, timeout, [] { return Calls().running == 0; });
}

}  // namespace veltrano::devices
