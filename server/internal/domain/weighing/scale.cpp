/*
 * Turns scale readings into a settled mass and one piece of advice. Bench::Settle polls the
 * balance under the bench lock with a Loop built for that call, and Bench::observe sorts each
 * outcome into one of the Loop's inputs, which all answer through Loop::state. The Pan belongs to
 * the bench and outlives the Loop, so the accepted mass and the empty mark carry over to later
 * settlings. After a scale or manual mass is accepted, the next load is not advised as ready until
 * the pan has been seen empty.
 */
#include "server/internal/domain/weighing/scale.h"

#include <algorithm>

#include "base/json/writer.h"

namespace veltrano::weighing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::int64_t kEmptyBelowMg = 500;
constexpr std::int64_t kWindowMg = 200;
constexpr std::int64_t kSameMassMg = 200;
constexpr time::Duration kHold = seconds(3);
constexpr int kMaxPolls = 50;
constexpr time::Duration kPollEvery = milliseconds(400);
// Leaves room for the hold: with quick reads, polls fall at 2.8 s and 3.2 s, and the one at 3.2 s
// still starts before 3.4 s, so a steady mass can become ready.
constexpr time::Duration kMinWait = milliseconds(3400);
constexpr time::Duration kMaxWait = seconds(15);
constexpr time::Duration kConnectedWithin = seconds(10);

bool weighs(Source s) { return s == Source::kScale || s == Source::kManual; }

}  // namespace

// A conversion error is passed on unchanged because Bench::observe takes the code and deviation
// from it. A simulated reading loses its stability, so its print key cannot make it ready at once;
// it has to pass the hold.
Result<weighing::Sample> Reading::Sample(time::Time at) const {
  auto mass = MassIn(Unit, Value);
  if (!mass) return Fail(mass.error());
  const Source source = Simulated ? Source::kSimulated : Source::kScale;
  return weighing::Sample{at, NewMeasurement(source, *mass, Simulated ? Stability::kUnknown : Stability), Printed};
}

std::optional<Mass> Pan::LastAccepted() const {
  if (!has_accepted_) return std::nullopt;
  return last_accepted_;
}

// The bound is strict: 499 mg marks the pan empty, 500 mg counts as a load.
void Pan::Observe(const Measurement& m) {
  if (weighs(m.Source()) && m.Mass().Milligrams() < kEmptyBelowMg) empty_seen_ = true;
}

// After any other source, the next settled mass is neither compared with an older one nor held
// back for want of an empty pan.
void Pan::Accept(const Measurement& m) {
  empty_seen_ = false;
  has_accepted_ = weighs(m.Source());
  last_accepted_ = has_accepted_ ? m.Mass() : Mass();
}

std::string ToString(Advice a) {
  switch (a) {
    case Advice::kReady: return "ready";
    case Advice::kPanEmpty: return "pan-empty";
    case Advice::kNoEmptyPanSeen: return "no-empty-pan-seen";
    case Advice::kSameAsPrevious: return "same-as-previous";
    case Advice::kBelowTare: return "below-tare";
    case Advice::kDeviceError: return "device-error";
    case Advice::kTimedOut: return "timed-out";
    default: return "settling";
  }
}

double State::Progress() const {
  if (Held <= time::Duration::zero()) return 0;
  if (Held >= kHold) return 1;
  return static_cast<double>(Held.count()) / static_cast<double>(time::Duration(kHold).count());
}

weighing::Measurement State::Measurement() const {
  if (!HasReading) return {};
  return NewMeasurement(Source::kScale, Mass, Stability);
}

void to_json(json::Writer& w, const State& s) {
  w.BeginObject();
  w.Key("Advice");
  w.Uint(static_cast<std::uint8_t>(s.Advice));
  w.Key("Ready");
  w.Bool(s.Ready);
  w.Key("HasReading");
  w.Bool(s.HasReading);
  w.Key("Mass");
  w.Int(s.Mass.Milligrams());
  w.Key("BelowTareBy");
  w.Int(s.BelowTareBy.Milligrams());
  w.Key("Stability");
  w.Uint(static_cast<std::uint8_t>(s.Stability));
  w.Key("Stable");
  w.Bool(s.Stable);
  w.Key("Spread");
  w.Int(s.Spread.Milligrams());
  w.Key("Held");
  w.Int(s.Held.count());
  w.Key("Polls");
  w.Int(s.Polls);
  w.Key("TimedOut");
  w.Bool(s.TimedOut);
  // Written only when true, so a consumer must read a missing key as false.
  if (s.Printed) {
    w.Key("Printed");
    w.Bool(true);
  }
  w.EndObject();
}

State Loop::Observe(const weighing::Sample& s) {
  ++polls_;
  broken_ = false;
  has_below_tare_ = false;
  below_tare_ = Deviation();
  pan_->Observe(s.Measurement);
  const Mass m = s.Measurement.Mass();
  // Measured against the window's extremes, not the last sample, so slow drift cannot stretch it:
  // after 10.000 and 10.180 g, a sample of 10.250 g spans 250 mg and starts a new window.
  const Mass low = std::min(lowest_, m);
  const Mass high = std::max(highest_, m);
  // has_sample_ keeps the zeroed extremes of a new or broken window from counting as a 0 mg
  // sample.
  if (has_sample_ && high.Milligrams() - low.Milligrams() <= kWindowMg) {
    lowest_ = low;
    highest_ = high;
  } else {
    start_ = s.At;
    lowest_ = highest_ = m;
  }
  last_ = s;
  has_sample_ = true;
  return state(s.At);
}

// Counts the poll as well, so reads without a usable mass also move the loop toward kMaxPolls.
void Loop::breakWindow(time::Time now) {
  ++polls_;
  has_sample_ = false;
  lowest_ = highest_ = Mass();
  last_ = weighing::Sample{};
  broken_ = true;
  start_ = now;
}

State Loop::Fail(time::Time now) {
  breakWindow(now);
  return state(now);
}

State Loop::BelowTare(time::Time now, Deviation d) {
  breakWindow(now);
  below_tare_ = d.Abs();
  has_below_tare_ = true;
  const bool empty = d.Milligrams() <= 0 && below_tare_.Milligrams() < kEmptyBelowMg;
  if (empty) pan_->empty_seen_ = true;
  State s = state(now);
  // With no sample, state() has just answered kBelowTare, so the advice is replaced: -300 mg is an
  // empty pan, -600 mg stays below tare.
  if (empty) s.Advice = Advice::kPanEmpty;
  return s;
}

State Loop::Unsettled(time::Time now) {
  breakWindow(now);
  // Takes back the mark breakWindow just set; otherwise state() would report a device error
  // instead of settling or timed out.
  broken_ = false;
  has_below_tare_ = false;
  below_tare_ = Deviation();
  return state(now);
}

State Loop::state(time::Time now) const {
  State s;
  s.Polls = polls_;
  s.HasReading = has_sample_;
  if (has_sample_) {
    s.Mass = last_.Measurement.Mass();
    s.Stability = last_.Measurement.Stability();
    s.Stable = s.Stability == Stability::kStable;
    s.Spread = Mass(highest_.Milligrams() - lowest_.Milligrams());
    const time::Duration held = now - start_;
    s.Held = held > time::Duration::zero() ? held : time::Duration::zero();
    const bool heavy = s.Mass.Milligrams() >= kEmptyBelowMg;
    // Two ways to be ready, both from 500 mg up: 3 s in the window, where unknown stability is
    // enough but unstable is not, or a printed stable value with no hold.
    s.Ready = heavy && ((s.Held >= kHold && s.Stability != Stability::kUnstable) || (last_.Printed && s.Stable));
    s.Printed = last_.Printed && s.Stable && s.Ready;
  }
  s.TimedOut = polls_ >= kMaxPolls && !s.Ready;
  s.BelowTareBy = below_tare_;

  const bool heavy = has_sample_ && s.Mass.Milligrams() >= kEmptyBelowMg;
  const std::optional<Mass> accepted = pan_->LastAccepted();
  if (has_sample_ && !heavy) {
    s.Advice = Advice::kPanEmpty;
  } else if (heavy && !pan_->EmptySeen() && accepted) {
    // Tested before Ready, so even a settled mass is held back while the accepted one may still
    // lie on the pan.
    s.Advice = Advice::kNoEmptyPanSeen;
  } else if (heavy && accepted && s.Mass.Minus(*accepted).Abs().Milligrams() <= kSameMassMg) {
    s.Advice = Advice::kSameAsPrevious;
  } else if (s.Ready) {
    s.Advice = Advice::kReady;
  } else if (heavy && !pan_->EmptySeen()) {
    // Reached only with no accepted mass and before the mass is ready, so a fresh bench still gets
    // kReady for its first settled mass.
    s.Advice = Advice::kNoEmptyPanSeen;
  } else if (has_below_tare_) {
    s.Advice = Advice::kBelowTare;
  } else if (broken_) {
    s.Advice = Advice::kDeviceError;
  } else if (s.TimedOut) {
    s.Advice = Advice::kTimedOut;
  } else {
    s.Advice = Advice::kSettling;
  }
  return s;
}

time::Duration ClampSettleWait(time::Duration wait) {
  if (wait <= time::Duration::zero()) return time::Duration::zero();
  return std::clamp<time::Duration>(wait, kMinWait, kMaxWait);
}

Bench::Bench(std::shared_ptr<weighing::Balance> balance, std::shared_ptr<time::Clock> clock, SleepFunc sleep)
    : balance_(std::move(balance)), clock_(std::move(clock)), sleep_(std::move(sleep)) {}

std::unique_ptr<Bench> NewBench(std::shared_ptr<Balance> balance, std::shared_ptr<time::Clock> clock, SleepFunc sleep) {
  return std::make_unique<Bench>(std::move(balance), std::move(clock), std::move(sleep));
}

// An unsettled answer and a nearly empty pan count as good reads and leave err alone. A reading
// further below tare sets err but still moves last_contact_, since the scale did answer.
bool Bench::observe(Loop& loop, const Result<Reading>& read, time::Time t, State& state, veltrano::Error& err) {
  if (!read) {
    if (CodeOf(read.error()) == kCodeNotStable) {
      last_contact_ = t;
      state = loop.Unsettled(t);
      return true;
    }
    state = loop.Fail(t);
    err = read.error();
    return false;
  }
  auto sample = read->Sample(t);
  if (!sample) {
    const auto* below = errors::As<Error>(sample.error());
    // A simulator's negative value skips this branch and ends as a device error without contact.
    if (below != nullptr && below->Code == kCodeBelowTare && !read->Simulated) {
      last_contact_ = t;
      state = loop.BelowTare(t, below->Deviation);
      if (state.Advice == Advice::kPanEmpty) return true;
      err = sample.error();
      return false;
    }
    state = loop.Fail(t);
    err = sample.error();
    return false;
  }
  last_contact_ = t;
  state = loop.Observe(*sample);
  return true;
}

// Keeps the lock through reads and sleeps, so Accept, LastReading, Tare and Zero block until it
// returns; sleep_ and the balance must not call them on the same bench.
Settlement Bench::Settle(const Context& ctx, time::Duration wait) {
  std::lock_guard lock(mu_);
  wait = ClampSettleWait(wait);
  const time::Time now = clock_->Now();
  Loop loop(pan_, now);
  const time::Time deadline = now + wait;
  Settlement out;
  veltrano::Error last_err;
  bool succeeded = false;
  for (;;) {
    const time::Time t = clock_->Now();
    auto read = balance_->Read(ctx);
    if (observe(loop, read, t, out.State, last_err)) succeeded = true;
    // Stops when the next poll could not start before the deadline, so a wait of 0 ends after one
    // reading. Ready ends the loop whatever the advice; a light pan is polled until the wait runs
    // out.
    if (out.State.Ready || out.State.TimedOut || !(clock_->Now() + kPollEvery < deadline)) break;
    if (auto err = sleep_(ctx, kPollEvery)) {
      last_err = err;
      break;
    }
  }
  if (!succeeded) out.Err = last_err;
  return out;
}

void Bench::Accept(const Measurement& m) {
  std::lock_guard lock(mu_);
  pan_.Accept(m);
}

std::optional<time::Time> Bench::LastReading() {
  std::lock_guard lock(mu_);
  return last_contact_;
}

veltrano::Error Bench::Tare(const Context& ctx) {
  std::lock_guard lock(mu_);
  return balance_->Tare(ctx);
}

veltrano::Error Bench::Zero(const Context& ctx) {
  std::lock_guard lock(mu_);
  return balance_->Zero(ctx);
}

std::vector<std::string> Bench::ScaleCommands() const {
  // A balance opts in by also deriving from ScaleCommander. balance_ is set only at construction,
  // so reading it needs no lock.
  if (const auto* commander = dynamic_cast<const ScaleCommander*>(balance_.get())) return commander->ScaleCommands();
  return {};
}

bool ScaleConnected(std::optional<time::Time> last, time::Time now) {
  if (!last) return false;
  const time::Duration since = now - *last;
  return since >= time::Duration::zero() && since <= kConnectedWithin;
}

}  // namespace veltrano::weighing
