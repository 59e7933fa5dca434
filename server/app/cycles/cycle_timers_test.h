// The cycle tests' timers on a fake clock.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/time/time.h"
#include "server/app/cycles/periodic_cycle.h"

namespace veltrano::app {

// Timers on the fake clock: each fires at once after moving the clock by its duration, unless the test
// holds them; a held timer waits until its context ends.
class clockTimers {
 public:
  explicit clockTimers(std::shared_ptr<time::FakeClock> clock) : clock_(std::move(clock)) {}

  timerFactory factory() {
    return [this](time::Duration d) -> std::unique_ptr<onceTimer> { return std::make_unique<timer>(this, d); };
  }
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  // Blocks until a held timer is being waited on.
  void awaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_; });
  }
  std::vector<time::Duration> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::function<void()> onFire;  // runs after the clock moved

 private:
  class timer final : public onceTimer {
   public:
    timer(clockTimers* t, time::Duration d) : t_(t), d_(d) {}
    bool Wait(const Context& ctx) override {
      {
        std::unique_lock lock(t_->mu_);
        t_->asked_.push_back(d_);
        if (t_->held_) {
          t_->waiting_ = true;
          t_->cv_.notify_all();
          lock.unlock();
          ctx.Wait();
          std::lock_guard relock(t_->mu_);
          t_->waiting_ = false;
          return false;
        }
      }
      if (ctx.Done()) return false;
      t_->clock_->Advance(d_);
      if (t_->onFire) t_->onFire();
      return true;
    }
    void Stop() override {}

   private:
    clockTimers* t_;
    time::Duration d_;
  };

  std::shared_ptr<time::FakeClock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<time::Duration> asked_;
  bool held_ = false;
  bool waiting_ = false;
};

}  // namespace veltrano::app
