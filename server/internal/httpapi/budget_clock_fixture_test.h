// A clock for request budgets that moves only when told: every budget it starts ends with
// kDeadlineExceeded once the clock has been moved past it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "base/context_clock.h"
#include "server/internal/httpapi/budget_clock.h"

namespace veltrano::httpapi::testing {

class fakeBudgetClock {
 public:
  requestBudgetStart start() const {
    return [s = state_](const Context& parent, std::chrono::nanoseconds budget) -> std::pair<Context, CancelFunc> {
      ClockDeadline d = WithClockDeadline(parent, Clock::now() + budget);
      std::lock_guard lock(s->mu);
      s->budgets.push_back(budget);
      s->waiting.push_back({s->now + budget, d.expire});
      return {d.ctx, d.cancel};
    };
  }
  // Ends every budget whose time has come.
  void advance(std::chrono::nanoseconds by) const {
    std::vector<CancelFunc> due;
    {
      std::lock_guard lock(state_->mu);
      state_->now += by;
      std::erase_if(state_->waiting, [&](const pending& p) {
        if (p.at > state_->now) return false;
        due.push_back(p.expire);
        return true;
      });
    }
    for (const CancelFunc& expire : due) expire();
  }
  // The budgets started, in order.
  std::vector<std::chrono::nanoseconds> budgets() const {
    std::lock_guard lock(state_->mu);
    return state_->budgets;
  }

 private:
  struct pending {
    std::chrono::nanoseconds at;
    CancelFunc expire;
  };
  struct state {
    std::mutex mu;
    std::chrono::nanoseconds now{0};
    std::vector<pending> waiting;
    std::vector<std::chrono::nanoseconds> budgets;
  };
  std::shared_ptr<state> state_ = std::make_shared<state>();
};

}  // namespace veltrano::httpapi::testing
