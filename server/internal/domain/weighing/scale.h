// The scale loop and bench: readings turned into one advice for the operator, the pan memory that spans
// consecutive weighings, and a bench that polls its scale for a bounded time and serialises every
// command to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/fwd.h"
#include "base/time/time.h"
#include "server/internal/domain/weighing/weighing.h"

namespace veltrano::weighing {

// One sample converted and stamped.
struct Sample {
  time::Time At;
  weighing::Measurement Measurement;
  bool Printed = false;
};

// One answer of the scale.
struct Reading {
  double Value = 0;
  weighing::Unit Unit = weighing::Unit::kGrams;
  weighing::Stability Stability = weighing::Stability::kUnknown;
  bool Simulated = false;  // the scale is a simulator
  bool Printed = false;    // the operator pressed the scale's print key for this value

  // The mass in milligrams; a negative value fails with below_tare carrying its deviation.
  Result<weighing::Sample> Sample(time::Time at) const;
};

// What was last accepted and whether the pan was emptied since.
class Pan {
 public:
  bool EmptySeen() const { return empty_seen_; }
  std::optional<Mass> LastAccepted() const;

  // A scale or manual mass below 500 mg marks the pan empty.
  void Observe(const Measurement& m);
  // Clears the mark; remembers scale and manual masses, forgets for any other source.
  void Accept(const Measurement& m);

 private:
  friend class Loop;
  bool empty_seen_ = false;
  Mass last_accepted_;
  bool has_accepted_ = false;
};

// "ready", "pan-empty", "no-empty-pan-seen", "same-as-previous", "below-tare", "device-error",
// "timed-out", "settling".
enum class Advice : std::uint8_t {
  kReady = 0,
  kPanEmpty = 1,
  kNoEmptyPanSeen = 2,
  kSameAsPrevious = 3,
  kBelowTare = 4,
  kDeviceError = 5,
  kTimedOut = 6,
  kSettling = 7,
};
std::string ToString(Advice a);

// A snapshot of one settling.
struct State {
  weighing::Advice Advice = weighing::Advice::kSettling;
  bool Ready = false;  // the mass has settled, whatever the advice
  bool HasReading = false;
  weighing::Mass Mass;
  Deviation BelowTareBy;
  weighing::Stability Stability = weighing::Stability::kUnknown;
  bool Stable = false;
  weighing::Mass Spread;
  time::Duration Held{};
  int Polls = 0;
  bool TimedOut = false;
  bool Printed = false;  // the settled value came from the scale's print key

  // Held over the 3-second hold, from 0 to 1.
  double Progress() const;
  // A scale measurement of the last reading; the zero measurement without one.
  weighing::Measurement Measurement() const;

  friend bool operator==(const State&, const State&) = default;
};
void to_json(json::Writer& w, const State& s);

// One settling: the window of consecutive samples within 200 mg of each other, and the pan it reports to.
class Loop {
 public:
  Loop(weighing::Pan& pan, time::Time now) : pan_(&pan), start_(now) {}

  State Observe(const weighing::Sample& s);
  // A failed read: the window breaks.
  State Fail(time::Time now);
  // A reading below tare by d; a pan less than 500 mg below counts as empty.
  State BelowTare(time::Time now, Deviation d);
  // The scale answered without a settled weight: the wait restarts, no device error.
  State Unsettled(time::Time now);

 private:
  void breakWindow(time::Time now);
  State state(time::Time now) const;

  weighing::Pan* pan_;
  int polls_ = 0;
  time::Time start_;
  Mass lowest_;
  Mass highest_;
  weighing::Sample last_;
  bool has_sample_ = false;
  bool broken_ = false;
  Deviation below_tare_;
  bool has_below_tare_ = false;
};

inline Loop NewLoop(Pan& pan, time::Time now) { return Loop(pan, now); }

// The scale device of a bench.
class Balance {
 public:
  virtual ~Balance() = default;
  // One reading; an error holding not_stable when the scale answered without a settled weight, any
  // other error when it was not read.
  virtual Result<Reading> Read(const Context& ctx) = 0;
  virtual veltrano::Error Tare(const Context& ctx) = 0;
  virtual veltrano::Error Zero(const Context& ctx) = 0;
};

// Offered by balances that know which commands their scale accepts ("tare", "zero").
class ScaleCommander {
 public:
  virtual ~ScaleCommander() = default;
  virtual std::vector<std::string> ScaleCommands() const = 0;
};

// A wait of 0 or less stays 0 (one reading); otherwise within 3.4 and 15 seconds.
time::Duration ClampSettleWait(time::Duration wait);

// A pause that ends early with an error when ctx ends.
using SleepFunc = std::function<veltrano::Error(const Context& ctx, time::Duration d)>;

// The outcome of a settling: the last state, and an error only when no read succeeded.
struct Settlement {
  weighing::State State;
  veltrano::Error Err;
};

// One running scale. Settle, Accept, LastReading, Tare and Zero take the bench's one lock, so no read
// overlaps a tare; ScaleCommands takes none.
class Bench {
 public:
  Bench(std::shared_ptr<weighing::Balance> balance, std::shared_ptr<time::Clock> clock, SleepFunc sleep);
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // Polls every 400 ms until the mass is ready, the loop timed out or the clamped wait ran out.
  Settlement Settle(const Context& ctx, time::Duration wait);
  void Accept(const Measurement& m);
  // The last successful contact with the scale.
  std::optional<time::Time> LastReading();
  veltrano::Error Tare(const Context& ctx);
  veltrano::Error Zero(const Context& ctx);
  std::vector<std::string> ScaleCommands() const;

 private:
  // Feeds one read outcome to the loop; true when it counts as a good read, else err is set.
  bool observe(Loop& loop, const Result<Reading>& read, time::Time t, State& state, veltrano::Error& err);

  std::shared_ptr<weighing::Balance> balance_;
  std::shared_ptr<time::Clock> clock_;
  SleepFunc sleep_;
  std::mutex mu_;
  weighing::Pan pan_;
  std::optional<time::Time> last_contact_;
};

std::unique_ptr<Bench> NewBench(std::shared_ptr<Balance> balance, std::shared_ptr<time::Clock> clock, SleepFunc sleep);

// A contact within the last 10 seconds, and not in the future.
bool ScaleConnected(std::optional<time::Time> last, time::Time now);

}  // namespace veltrano::weighing
