// A scripted scale for bench tests, and a pause that advances a fake clock instead of sleeping.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "server/internal/domain/weighing/scale.h"

namespace veltrano::weighing::weighingtest {

// A reading of g grams from a real scale.
Reading Grams(double g, Stability stability = Stability::kStable, bool printed = false);
// The error a scale gives when it answered without a settled weight.
veltrano::Error Unsettled(double g);

// Answers its script one step a read; the last step repeats once the script runs out. Records every
// call in Events: "read", "tare", "zero".
class ScriptedBalance : public Balance {
 public:
  explicit ScriptedBalance(std::vector<Result<Reading>> script);

  // Later reads wait until Release.
  void Hold();
  void Release();
  // Blocks until at least n reads have begun.
  void AwaitReads(int n);
  std::vector<std::string> Events() const;
  int Reads() const;

  Result<Reading> Read(const Context& ctx) override;
  veltrano::Error Tare(const Context& ctx) override;
  veltrano::Error Zero(const Context& ctx) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<Reading>> script_;
  std::vector<std::string> events_;
  int begun_ = 0;
  bool held_ = false;
};

// A pause that moves clock on by the asked duration; a context that has ended answers its error and
// the clock stays.
SleepFunc AdvancingSleep(std::shared_ptr<time::FakeClock> clock);

}  // namespace veltrano::weighing::weighingtest
