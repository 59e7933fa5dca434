/*
 * Runs an operation on a detached thread and waits for it up to a limit. The gate and its threads
 * share State, which therefore outlives whichever ends first, and its mutex guards the count of
 * abandoned operations as well as the fields of each Access.
 */
#include "server/plugins/pickup-terminal/filegate.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace veltrano::plugins::pickupterminal {

struct FileGate::State {
  std::mutex mu;
  int hung = 0;
};

namespace {

// One access; its fields are guarded by the gate's mutex.
struct Access {
  std::condition_variable ended;
  bool done = false;
  bool abandoned = false;
  Error err;
  std::exception_ptr panic;
};

}  // namespace

FileGate::FileGate() : s_(std::make_shared<State>()) {}

int FileGate::Hung() const {
  std::lock_guard lock(s_->mu);
  return s_->hung;
}

Error FileGate::Do(time::Duration limit, std::function<Error()> op) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->hung > 0) return kErrTimedOut;
  }
  auto access = std::make_shared<Access>();
  try {
    std::thread([state = s_, access, op = std::move(op)] {
      Error err;
      std::exception_ptr panic;
      try {
        err = op();
      } catch (...) {
        panic = std::current_exception();
      }
      std::lock_guard lock(state->mu);
      access->done = true;
      access->err = std::move(err);
      access->panic = std::move(panic);
      // Only an access whose caller gave up was counted. Both sides test and set done and
      // abandoned under the mutex, so an access that ends right at its limit is either answered or
      // counted, not both.
      if (access->abandoned) --state->hung;
      access->ended.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return errors::Errorf("pickup-terminal: the file access could not start: %s", e.what());
  }

  std::unique_lock lock(s_->mu);
  if (!access->ended.wait_for(lock, limit, [&] { return access->done; })) {
    access->abandoned = true;
    ++s_->hung;
    return kErrTimedOut;
  }
  if (access->panic) std::rethrow_exception(access->panic);
  return std::move(access->err);
}

FileGate& Files() {
  static FileGate gate;
  return gate;
}

}  // namespace veltrano::plugins::pickupterminal
