/*
 * Plays a scripted scale: a read takes the next step of a queue, with one mutex guarding the
 * script, the event list and the read counter. A test can hold reads back, wait until a number of
 * them have begun, and then let them go, with one condition variable carrying both signals. The
 * pause built here moves a fake clock and returns at once.
 */
#include "server/internal/domain/weighing/weighingtest/balance.h"

namespace veltrano::weighing::weighingtest {

Reading Grams(double g, Stability stability, bool printed) {
  Reading r;
  r.Value = g;
  r.Unit = Unit::kGrams;
  r.Stability = stability;
  r.Printed = printed;
  return r;
}

veltrano::Error Unsettled(double g) {
  Error e(kCodeNotStable);
  e.Measured = MassIn(Unit::kGrams, g).value_or(Mass());
  return errors::Errorf("scripted scale: %w", veltrano::Error(e));
}

ScriptedBalance::ScriptedBalance(std::vector<Result<Reading>> script) : script_(script.begin(), script.end()) {}

void ScriptedBalance::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void ScriptedBalance::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void ScriptedBalance::AwaitReads(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return begun_ >= n; });
}

std::vector<std::string> ScriptedBalance::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

int ScriptedBalance::Reads() const {
  std::lock_guard lock(mu_);
  return begun_;
}

Result<Reading> ScriptedBalance::Read(const Context&) {
  std::unique_lock lock(mu_);
  // Counted before the hold is waited out, so AwaitReads(1) returns while this read is still
  // blocked.
  ++begun_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !held_; });
  events_.emplace_back("read");
  if (script_.empty()) return Fail(errors::New("scripted scale: no script"));
  Result<Reading> step = script_.front();
  // The last step stays queued: steps A and B answer A, B, B.
  if (script_.size() > 1) script_.pop_front();
  return step;
}

veltrano::Error ScriptedBalance::Tare(const Context&) {
  std::lock_guard lock(mu_);
  events_.emplace_back("tare");
  return {};
}

veltrano::Error ScriptedBalance::Zero(const Context&) {
  std::lock_guard lock(mu_);
  events_.emplace_back("zero");
  return {};
}

SleepFunc AdvancingSleep(std::shared_ptr<time::FakeClock> clock) {
  return [clock = std::move(clock)](const Context& ctx, time::Duration d) -> veltrano::Error {
    if (auto err = ctx.Err()) return err;
    clock->Advance(d);
    return {};
  };
}

}  // namespace veltrano::weighing::weighingtest
