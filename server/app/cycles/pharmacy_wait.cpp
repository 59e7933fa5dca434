/*
 * Starts each cycle at once or, while the pharmacy is unnamed, stores its start function and hands
 * back a wait bound to its index. Whether to hold is decided in the constructor; awaitPharmacy
 * then launches a task that asks again after each pause, runs the stored starts and keeps their
 * waits. The callers' waits share this state and join the task before they read their slot.
 */
#include "server/app/cycles/pharmacy_wait.h"

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "server/app/common/guards.h"

namespace veltrano::app {

namespace {

constexpr std::string_view kTask = "background cycles";

bool unnamed(const Result<tenant::ID>& found) { return !found && errors::Is(found.error(), kErrNoCyclePharmacy); }

struct pharmacyCycle {
  std::string name;
  cycleStart start;
};

}  // namespace

// The held cycles, the waiting task and the waits of the cycles it started; the waits are read only
// after the join.
struct heldCycles {
  std::vector<pharmacyCycle> cycles;
  std::vector<std::function<void()>> waits;
  std::mutex mu;
  std::thread task;

  // Held cycles whose waits were dropped unanswered still end with their context.
  ~heldCycles() { join(); }

  void startAll(const Context& ctx) {
    for (std::size_t i = 0; i < cycles.size(); ++i) waits[i] = cycles[i].start(ctx);
  }
  // The lock is held through the join, so a second caller blocks until the task has ended and then
  // finds nothing left to join.
  void join() {
    std::lock_guard lock(mu);
    if (task.joinable()) task.join();
  }
  std::string names() const {
    std::string all;
    for (const pharmacyCycle& c : cycles) {
      if (!all.empty()) all += ", ";
      all += c.name;
    }
    return all;
  }
};

pharmacyCycles::pharmacyCycles(const Context& ctx, pharmacyWaitOptions options)
    : ctx_(ctx), options_(std::move(options)), held_(std::make_shared<heldCycles>()) {
  holding_ = options_.current && unnamed(options_.current(ctx_));
}

std::function<void()> pharmacyCycles::start(std::string name, const cycleStart& start) {
  if (!start) return {};
  if (!holding_) return start(ctx_);
  const std::size_t at = held_->cycles.size();
  held_->cycles.push_back(pharmacyCycle{std::move(name), start});
  // An empty slot keeps both lists the same length; it stays empty when the context ends before
  // the start, and the wait below then skips it.
  held_->waits.emplace_back();
  return [held = held_, at] {
    held->join();
    if (held->waits[at]) held->waits[at]();
  };
}

void pharmacyCycles::awaitPharmacy() {
  if (!holding_ || held_->cycles.empty()) return;
  holding_ = false;
  const log::Logger logger = options_.Log ? *options_.Log : log::Default();
  const time::Duration recheck = options_.Recheck > time::Duration{0} ? options_.Recheck : kPharmacyRecheck;
  const timerFactory timer = options_.Timer ? options_.Timer : timerFactory(&realTimer);
  logger.Info("background cycles: waiting for the setup to name the pharmacy they run for",
              log::String("cycles", held_->names()));
  std::lock_guard lock(held_->mu);
  // The task gets a plain pointer because, as an owner, it could be the last one and its
  // destructor would join its own thread. The destructor's join keeps the pointer valid.
  held_->task = std::thread([held = held_.get(), ctx = ctx_, logger, recheck, timer, current = options_.current] {
    loopWithoutPanic(&logger, kTask, [&] {
      while (true) {
        auto pause = timer(recheck);
        const bool fired = pause->Wait(ctx);
        pause->Stop();
        if (!fired) return;
        const Result<tenant::ID> found = current(ctx);
        // A question cut short by the stop may fail with some other error, which would otherwise
        // start the cycles during shutdown.
        if (ctx.Done()) return;
        if (unnamed(found)) continue;
        // Any other answer is the cycles' own to report, as at a start after the setup.
        if (found) {
          logger.Info("background cycles: the setup named the pharmacy; the waiting cycles start",
                      log::String("pharmacy", found->String()));
        } else {
          logger.Info("background cycles: the waiting cycles start; they report why the pharmacy cannot be named",
                      log::Err(found.error()));
        }
        held->startAll(ctx);
        return;
      }
    });
  });
}

}  // namespace veltrano::app
