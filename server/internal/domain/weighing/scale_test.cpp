/*
 * Checks the settling rules at two levels. The ScaleLoop tests feed hand-stamped samples straight
 * into a Loop and Pan, so hold times are exact and no clock is involved. The Bench tests run
 * Settle against a scripted balance and a fake clock that the sleep function moves forward, which
 * makes poll counts and waits exact without real waiting. Only the locking test uses real threads
 * and a short real pause. Several tests depend on the order of their steps, because the pan or the
 * script keeps its state from one step to the next.
 */
#include "server/internal/domain/weighing/scale.h"

#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/domain/weighing/weighingtest/balance.h"

namespace veltrano::weighing {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using weighingtest::AdvancingSleep;
using weighingtest::Grams;
using weighingtest::ScriptedBalance;

const time::Time kT0 = time::Date(2026, 5, 4, 10, 0, 0);

// Goes through Reading::Sample as the bench does. value() needs a mass that converts, so negative
// grams do not belong here; those cases call BelowTare directly.
Sample sampleAt(time::Duration after, double g, Stability s = Stability::kStable, bool printed = false) {
  return Grams(g, s, printed).Sample(kT0 + after).value();
}

Measurement scaleMass(std::int64_t mg) { return NewMeasurement(Source::kScale, Mass(mg), Stability::kStable); }

TEST(ScaleLoop, WindowKeepsSamplesWithin200Milligrams) {
  Pan pan;
  Loop loop(pan, kT0);
  loop.Observe(sampleAt(seconds(0), 10.000));
  loop.Observe(sampleAt(seconds(1), 10.150));
  State s = loop.Observe(sampleAt(seconds(2), 10.180));
  EXPECT_EQ(s.Spread, Mass(180));
  EXPECT_EQ(s.Held, seconds(2));
  EXPECT_FALSE(s.Ready);
  EXPECT_EQ(s.Advice, Advice::kNoEmptyPanSeen) << "a fresh pan never seen empty, not yet settled";

  // Only 70 mg from the previous sample, but 250 mg from the window's lowest, 10.000 g. The new
  // window starts at 2.5 s, so the sample at 5.5 s meets the 3 s hold exactly.
  s = loop.Observe(sampleAt(milliseconds(2500), 10.250));
  EXPECT_EQ(s.Spread, Mass(0)) << "250 mg would be too wide: a new window";
  EXPECT_EQ(s.Held, nanoseconds(0));
  s = loop.Observe(sampleAt(milliseconds(5500), 10.250));
  EXPECT_EQ(s.Held, seconds(3));
  EXPECT_TRUE(s.Ready);
  EXPECT_EQ(s.Advice, Advice::kReady) << "a fresh bench is ready on its first settled mass";
  EXPECT_DOUBLE_EQ(s.Progress(), 1.0);
  EXPECT_EQ(s.Polls, 5);
}

TEST(ScaleLoop, AdviceFollowsThePan) {
  Pan pan;
  {
    Loop loop(pan, kT0);
    loop.Observe(sampleAt(seconds(0), 0.400));
    // Held for 4 s, past the hold, yet 400 mg is under the 500 mg needed to be ready.
    State s = loop.Observe(sampleAt(seconds(4), 0.400));
    EXPECT_FALSE(s.Ready);
    EXPECT_EQ(s.Advice, Advice::kPanEmpty);
    EXPECT_TRUE(pan.EmptySeen());
    // 500 mg is the lightest load that counts. It lies within 200 mg of the 400 mg samples, so the
    // window and its hold continue from 0 s.
    loop.Observe(sampleAt(seconds(5), 0.500));
    EXPECT_EQ(loop.Observe(sampleAt(seconds(8), 0.500)).Advice, Advice::kReady);
  }
  pan.Accept(scaleMass(12'000));
  EXPECT_FALSE(pan.EmptySeen());
  EXPECT_EQ(pan.LastAccepted(), Mass(12'000));

  // The rows share one pan and must run in this order. The 0 g row sets the empty mark, which
  // stays set because nothing is accepted afterwards. Against the accepted 12.000 g, 12.150 g
  // differs by 150 mg and counts as the same, while 12.300 g differs by 300 mg and is ready.
  const struct {
    const char* name;
    double grams;
    Advice advice;
  } steps[] = {
      {"not emptied since", 12.150, Advice::kNoEmptyPanSeen},
      {"emptied", 0.0, Advice::kPanEmpty},
      {"same mass again", 12.150, Advice::kSameAsPrevious},
      {"another mass", 12.300, Advice::kReady},
  };
  for (const auto& step : steps) {
    // A new loop for each row keeps the windows apart, while the pan carries over. Samples at 0
    // and 3 s just complete the hold.
    Loop loop(pan, kT0);
    loop.Observe(sampleAt(seconds(0), step.grams));
    const State s = loop.Observe(sampleAt(seconds(3), step.grams));
    EXPECT_EQ(s.Advice, step.advice) << step.name << ": " << ToString(s.Advice);
    EXPECT_EQ(s.Ready, step.grams >= 0.5) << step.name << ": Ready tells the mass settled, whatever the advice";
  }

  // Accepting a source that was not weighed clears both the remembered mass and the empty mark, so
  // the checks below start from an unmarked pan.
  pan.Accept(NewMeasurement(Source::kNotWeighed, Mass(), Stability::kUnknown));
  EXPECT_FALSE(pan.LastAccepted());
  pan.Observe(NewMeasurement(Source::kSimulated, Mass(0), Stability::kUnknown));
  EXPECT_FALSE(pan.EmptySeen()) << "a simulated mass tells nothing about the pan";
  pan.Observe(NewMeasurement(Source::kManual, Mass(-5), Stability::kUnknown));
  EXPECT_TRUE(pan.EmptySeen());
}

TEST(ScaleLoop, PrintedStableValueIsReadyAtOnce) {
  Pan pan;
  Loop loop(pan, kT0);
  // A single sample has held for 0 s, so only the print key together with a stable value can make
  // it ready.
  State s = loop.Observe(sampleAt(seconds(0), 5.0, Stability::kStable, true));
  EXPECT_TRUE(s.Ready);
  EXPECT_TRUE(s.Printed);
  EXPECT_EQ(s.Advice, Advice::kReady);

  // The same printed value, but unstable: neither the print key nor 4 s in the window makes it
  // ready.
  Loop unstable(pan, kT0);
  s = unstable.Observe(sampleAt(seconds(0), 5.0, Stability::kUnstable, true));
  EXPECT_FALSE(s.Ready);
  EXPECT_FALSE(s.Printed);
  s = unstable.Observe(sampleAt(seconds(4), 5.0, Stability::kUnstable, true));
  EXPECT_FALSE(s.Ready) << "an unstable value never settles";
}

TEST(ScaleLoop, FailuresBreakTheWindow) {
  Pan pan;
  Loop loop(pan, kT0);
  State s;
  // Each unsettled answer counts as a poll, and the one at index 49 is the fiftieth, which reaches
  // the poll limit.
  for (int i = 0; i < 50; ++i) s = loop.Unsettled(kT0 + milliseconds(400 * i));
  EXPECT_TRUE(s.TimedOut);
  EXPECT_EQ(s.Advice, Advice::kTimedOut) << "unsettled answers are no device error";
  EXPECT_EQ(s.Polls, 50);

  Loop failing(pan, kT0);
  failing.Observe(sampleAt(seconds(0), 10.0));
  // The failure drops the good 10 g sample, so the state must not show an old mass beside a device
  // error.
  s = failing.Fail(kT0 + seconds(1));
  EXPECT_EQ(s.Advice, Advice::kDeviceError);
  EXPECT_FALSE(s.HasReading);
  EXPECT_EQ(s.Mass, Mass());

  Loop below(pan, kT0);
  // 600 mg below tare is too far to count as an empty pan. BelowTareBy holds the size without the
  // sign.
  s = below.BelowTare(kT0, Deviation(-600));
  EXPECT_EQ(s.Advice, Advice::kBelowTare);
  EXPECT_EQ(s.BelowTareBy, Deviation(600));
  // A pan of its own shows that the below-tare reading itself sets the empty mark.
  Pan fresh;
  Loop nearly(fresh, kT0);
  s = nearly.BelowTare(kT0, Deviation(-300));
  EXPECT_EQ(s.Advice, Advice::kPanEmpty);
  EXPECT_EQ(s.BelowTareBy, Deviation(300));
  EXPECT_TRUE(fresh.EmptySeen());
  s = nearly.Observe(sampleAt(seconds(1), 10.0));
  EXPECT_EQ(s.BelowTareBy, Deviation()) << "a good sample clears the below-tare mark";
}

TEST(ScaleLoop, ClampSettleWait) {
  // Zero and negative waits stay 0, while the smallest positive wait, 1 ns, is already raised to
  // 3.4 s. Exactly 15 s passes unchanged.
  const std::pair<time::Duration, time::Duration> cases[] = {
      {-seconds(1), nanoseconds(0)},    {nanoseconds(0), nanoseconds(0)}, {nanoseconds(1), milliseconds(3400)},
      {seconds(2), milliseconds(3400)}, {seconds(5), seconds(5)},         {seconds(15), seconds(15)},
      {seconds(60), seconds(15)},
  };
  for (const auto& [wait, want] : cases) EXPECT_EQ(ClampSettleWait(wait), want) << wait.count();
}

TEST(ScaleLoop, ScaleConnected) {
  const time::Time now = kT0 + seconds(100);
  // Both ends of the range are inclusive: 10 s ago and now are connected, and one nanosecond
  // beyond either end is not.
  EXPECT_TRUE(ScaleConnected(now - seconds(10), now));
  EXPECT_TRUE(ScaleConnected(now, now));
  EXPECT_FALSE(ScaleConnected(now - seconds(10) - nanoseconds(1), now));
  EXPECT_FALSE(ScaleConnected(now + nanoseconds(1), now));
  EXPECT_FALSE(ScaleConnected(std::nullopt, now));
}

TEST(ScaleLoop, StateJSON) {
  State s;
  s.Advice = Advice::kSameAsPrevious;
  s.Ready = true;
  s.HasReading = true;
  s.Mass = Mass(12'150);
  s.Stability = Stability::kStable;
  s.Stable = true;
  s.Spread = Mass(30);
  s.Held = milliseconds(3200);
  s.Polls = 9;
  // The whole string is compared, so key order counts too. Advice and Stability are written as
  // numbers, masses in milligrams and Held in nanoseconds, so 3.2 s becomes 3200000000. Printed is
  // absent while false.
  EXPECT_EQ(json::Marshal(s).value(),
            R"({"Advice":3,"Ready":true,"HasReading":true,"Mass":12150,"BelowTareBy":0,"Stability":2,)"
            R"("Stable":true,"Spread":30,"Held":3200000000,"Polls":9,"TimedOut":false})");
  s.Printed = true;
  s.BelowTareBy = Deviation(600);
  const std::string printed = json::Marshal(s).value();
  EXPECT_NE(printed.find(R"("BelowTareBy":600,)"), std::string::npos) << printed;
  EXPECT_NE(printed.find(R"("TimedOut":false,"Printed":true})"), std::string::npos) << printed;
}

// The clock is declared first because members are initialised in declaration order and the bench
// is built from both the clock and the balance. Tests keep both pointers to read the time and the
// recorded calls.
struct BenchFixture {
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(kT0);
  std::shared_ptr<ScriptedBalance> balance;
  std::unique_ptr<Bench> bench;

  explicit BenchFixture(std::vector<Result<Reading>> script)
      : balance(std::make_shared<ScriptedBalance>(std::move(script))),
        bench(NewBench(balance, clock, AdvancingSleep(clock))) {}
};

TEST(Bench, SettlesWithinItsBoundedWait) {
  // With quick reads, a poll follows each 400 ms sleep as long as it starts before the deadline. A
  // wait of 2 s becomes 3.4 s, with polls from 0 to 3.2 s, nine in all; 60 s becomes 15 s, with
  // polls up to 14.8 s, 38 in all.
  const struct {
    time::Duration wait;
    int polls;
    time::Duration slept;
  } cases[] = {
      {nanoseconds(0), 1, nanoseconds(0)},
      {seconds(2), 9, milliseconds(3200)},
      {seconds(60), 38, milliseconds(14'800)},
  };
  for (const auto& c : cases) {
    // An unstable value never becomes ready, so only the wait can end the settling. The single
    // scripted reading serves every poll.
    BenchFixture f({Grams(10.0, Stability::kUnstable)});
    const Settlement got = f.bench->Settle(Context(), c.wait);
    EXPECT_FALSE(got.Err) << got.Err.Text();
    EXPECT_EQ(got.State.Polls, c.polls) << c.wait.count();
    EXPECT_EQ(f.balance->Reads(), c.polls);
    EXPECT_EQ(f.clock->Now() - kT0, c.slept) << c.wait.count();
    EXPECT_EQ(got.State.Advice, Advice::kNoEmptyPanSeen);
    EXPECT_EQ(f.bench->LastReading(), kT0 + c.slept);
  }

  BenchFixture settled({Grams(10.0)});
  const Settlement got = settled.bench->Settle(Context(), seconds(10));
  EXPECT_TRUE(got.State.Ready);
  EXPECT_EQ(got.State.Advice, Advice::kReady);
  // The ninth poll, at 3.2 s, is the first at or past the 3 s hold, so the rest of the 10 s wait
  // is not used.
  EXPECT_EQ(got.State.Polls, 9) << "ready at the first poll held 3 s";
  EXPECT_EQ(got.State.Measurement(), scaleMass(10'000));
}

TEST(Bench, OutcomesOfReads) {
  const veltrano::Error boom = errors::New("serial port closed");
  {
    // 300 mg below tare counts as an empty pan, so the read is good and leaves no error.
    BenchFixture f({Grams(-0.3)});
    const Settlement got = f.bench->Settle(Context(), seconds(0));
    EXPECT_FALSE(got.Err) << got.Err.Text();
    EXPECT_EQ(got.State.Advice, Advice::kPanEmpty);
    EXPECT_TRUE(f.bench->LastReading());
  }
  {
    BenchFixture f({Grams(-0.6)});
    const Settlement got = f.bench->Settle(Context(), seconds(2));
    EXPECT_EQ(CodeOf(got.Err), kCodeBelowTare) << got.Err.Text();
    EXPECT_EQ(got.State.Advice, Advice::kBelowTare);
    EXPECT_EQ(got.State.BelowTareBy, Deviation(600));
    EXPECT_TRUE(f.bench->LastReading()) << "a below-tare answer is still a contact";
  }
  {
    // The same -0.3 g from a simulator keeps its below-tare error code, but says nothing about the
    // pan and is no contact.
    Reading simulated = Grams(-0.3);
    simulated.Simulated = true;
    BenchFixture f({simulated});
    const Settlement got = f.bench->Settle(Context(), seconds(0));
    EXPECT_EQ(CodeOf(got.Err), kCodeBelowTare);
    EXPECT_EQ(got.State.Advice, Advice::kDeviceError);
    EXPECT_FALSE(f.bench->LastReading());
  }
  {
    BenchFixture f({Fail(weighingtest::Unsettled(10.0))});
    const Settlement got = f.bench->Settle(Context(), seconds(0));
    EXPECT_FALSE(got.Err) << "an unsettled answer is a contact";
    EXPECT_EQ(got.State.Advice, Advice::kSettling);
  }
  {
    // The good reads fall at 0 and 400 ms, and later polls fail. The state comes from the last
    // poll, while the last contact stays at the second read.
    BenchFixture f({Grams(10.0), Grams(10.0), Fail(boom)});
    const Settlement got = f.bench->Settle(Context(), seconds(2));
    EXPECT_FALSE(got.Err) << "one good read hides later device errors";
    EXPECT_EQ(got.State.Advice, Advice::kDeviceError);
    EXPECT_FALSE(got.State.HasReading);
    EXPECT_EQ(got.State.Measurement(), Measurement());
    EXPECT_EQ(f.bench->LastReading(), kT0 + milliseconds(400));
  }
  {
    BenchFixture f({Fail(boom)});
    EXPECT_EQ(f.bench->Settle(Context(), seconds(2)).Err, boom);
  }
  {
    // Settle reads before it sleeps, so even a cancelled context gets one poll. The sleep then
    // fails and its error replaces the one from the read.
    BenchFixture f({Fail(boom)});
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    const Settlement got = f.bench->Settle(ctx, seconds(2));
    EXPECT_EQ(got.Err, ctx.Err()) << "the sleep's error came after the read's";
    EXPECT_EQ(got.State.Polls, 1);
  }
}

TEST(Bench, AcceptedMassSpansSettlings) {
  // The first settling uses up exactly nine readings of 12.0 g, from 0 to 3.2 s. The single
  // reading with wait 0 then takes the 0.0 g entry, and the last settling sees 12.1 g, only 100 mg
  // from the accepted mass. Another poll interval or hold would need another script.
  BenchFixture f({Grams(12.0), Grams(12.0), Grams(12.0), Grams(12.0), Grams(12.0), Grams(12.0), Grams(12.0),
                  Grams(12.0), Grams(12.0), Grams(0.0), Grams(12.1)});
  EXPECT_EQ(f.bench->Settle(Context(), seconds(5)).State.Advice, Advice::kReady);
  f.bench->Accept(scaleMass(12'000));
  EXPECT_EQ(f.bench->Settle(Context(), seconds(0)).State.Advice, Advice::kPanEmpty);
  EXPECT_EQ(f.bench->Settle(Context(), seconds(5)).State.Advice, Advice::kSameAsPrevious);
}

// Derives from both interfaces so that the bench's dynamic_cast from Balance finds the command
// list.
class CommandingBalance final : public ScriptedBalance, public ScaleCommander {
 public:
  CommandingBalance() : ScriptedBalance({Grams(1.0)}) {}
  std::vector<std::string> ScaleCommands() const override { return {"tare", "zero"}; }
};

TEST(Bench, CommandsWaitForARunningSettling) {
  BenchFixture f({Grams(10.0)});
  // The held read keeps Settle inside the lock, and AwaitReads makes sure it got there before the
  // taring thread starts.
  f.balance->Hold();
  std::thread settling([&] { f.bench->Settle(Context(), seconds(0)); });
  f.balance->AwaitReads(1);
  std::latch started(1);
  std::thread taring([&] {
    started.count_down();
    EXPECT_FALSE(f.bench->Tare(Context()));
    EXPECT_FALSE(f.bench->Zero(Context()));
  });
  started.wait();
  // Give a tare that ignored the lock time to overtake the read.
  std::this_thread::sleep_for(milliseconds(20));
  // Called while the settling still holds the lock. If ScaleCommands took it, the test would hang,
  // since the read is released only afterwards.
  EXPECT_TRUE(f.bench->ScaleCommands().empty()) << "no lock, and no command list offered";
  f.balance->Release();
  settling.join();
  taring.join();
  // The read comes first although Tare was called while it was in progress; tare precedes zero
  // because one thread issues both.
  EXPECT_EQ(f.balance->Events(), (std::vector<std::string>{"read", "tare", "zero"}));

  auto commanding = std::make_shared<CommandingBalance>();
  auto bench = NewBench(commanding, f.clock, AdvancingSleep(f.clock));
  EXPECT_EQ(bench->ScaleCommands(), (std::vector<std::string>{"tare", "zero"}));
}

}  // namespace
}  // namespace veltrano::weighing
