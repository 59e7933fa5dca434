/*
 * Runs short scripts of Step, Wait, Add, AddWait and Mark against a record and compares the
 * attributes it gives. Waiting is claimed through AddWait in whole seconds instead of being slept,
 * so stage times come out exact while the scripts take moments. The table covers order and
 * arithmetic; the later tests cover returned errors, contexts without a record, concurrent use and
 * waiting reported from another thread.
 */
#include "server/internal/platform/timing/timing.h"

#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace veltrano::timing {
namespace {

using std::chrono::seconds;

// An expected attribute: a stage with its exact time, a stage whose time is only the few moments a
// function took to return, or a mark.
struct Want {
  std::string name;
  // Empty for a brief stage, which is then checked to lie from zero to under one second, and for a
  // mark, where it is not looked at.
  std::optional<Duration> exact;
  bool mark = false;
};

Want stage(std::string name, Duration d) { return {std::move(name), d}; }
Want brief(std::string name) { return {std::move(name), std::nullopt}; }
Want mark(std::string name) { return {std::move(name), std::nullopt, true}; }

void expectAttrs(const Stages& s, const std::vector<Want>& want) {
  const std::vector<log::Attr> got = s.Attrs();
  // A failed ASSERT leaves this helper, which protects the indexing below, but the calling test
  // carries on.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].key, want[i].name);
    if (want[i].mark) {
      ASSERT_EQ(got[i].value.kind(), log::Value::Kind::Bool);
      EXPECT_TRUE(got[i].value.AsBool());
      continue;
    }
    ASSERT_EQ(got[i].value.kind(), log::Value::Kind::Duration);
    const Duration d = got[i].value.AsDuration();
    if (want[i].exact) {
      EXPECT_EQ(d, *want[i].exact);
    } else {
      EXPECT_GE(d, Duration::zero());
      EXPECT_LT(d, seconds(1));
    }
  }
}

// An empty Error means success and tests as false, hence EXPECT_FALSE around the calls that use
// it.
Error none() { return Error(); }

TEST(Timing, Notes) {
  const struct {
    const char* name;
    std::function<void(const Context&)> run;
    std::vector<Want> want;
  } cases[] = {
      {"a step without waiting",
       [](const Context& ctx) { EXPECT_FALSE(Step(ctx, "x", none)); },
       {stage("xWait", Duration::zero()), brief("x")}},
      {"a step with nested waiting: its own time is clamped at zero",
       [](const Context& ctx) {
         // Elapsed time is a few microseconds and waiting is 2 s, so elapsed less waiting is
         // negative and is raised to zero.
         EXPECT_FALSE(Step(ctx, "x", [&] {
           AddWait(ctx, seconds(2));
           return Error();
         }));
       },
       {stage("xWait", seconds(2)), stage("x", Duration::zero())}},
      {"a step around a wait counts the nested waiting once",
       [](const Context& ctx) {
         // Wait finds 3 s already counted inside it and adds max(about 0 - 3 s, 0) = 0. The total
         // stays at 3 s, which is what Step then sees.
         EXPECT_FALSE(Step(ctx, "x", [&] {
           return Wait(ctx, [&] {
             AddWait(ctx, seconds(3));
             return Error();
           });
         }));
       },
       {stage("xWait", seconds(3)), stage("x", Duration::zero())}},
      {"a repeated step accumulates and keeps its places",
       [](const Context& ctx) {
         // The two runs claim 1 s and 2 s, giving xWait 3 s. Stage x keeps its place before y
         // although it is added to again after y.
         EXPECT_FALSE(Step(ctx, "x", [&] {
           AddWait(ctx, seconds(1));
           return Error();
         }));
         Add(ctx, "y", seconds(5));
         EXPECT_FALSE(Step(ctx, "x", [&] {
           AddWait(ctx, seconds(2));
           return Error();
         }));
       },
       {stage("xWait", seconds(3)), stage("x", Duration::zero()), stage("y", seconds(5))}},
      {"a mark is kept once, in first-marked order",
       [](const Context& ctx) {
         Mark(ctx, "m");
         Mark(ctx, "n");
         Mark(ctx, "m");
       },
       {mark("m"), mark("n")}},
      {"stages come before marks, in first-added order",
       [](const Context& ctx) {
         Add(ctx, "b", seconds(1));
         Mark(ctx, "dashboardLogin");
         Add(ctx, "a", seconds(2));
         Add(ctx, "b", seconds(1));
       },
       {stage("b", seconds(2)), stage("a", seconds(2)), mark("dashboardLogin")}},
      {"waiting alone is no attribute",
       [](const Context& ctx) {
         AddWait(ctx, seconds(4));
         // The waiting total has no attribute of its own; it reaches the log line through the
         // stage of a surrounding Step.
         EXPECT_FALSE(Wait(ctx, none));
       },
       {}},
      {"derived contexts report into the same record",
       [](const Context& ctx) {
         auto [derived, cancel] = WithCancel(ctx);
         // Cancelled before reporting, to show that finding the record does not depend on the
         // context still being live.
         cancel();
         Add(WithoutCancel(derived), "shopGate", seconds(1));
       },
       {stage("shopGate", seconds(1))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record per case, so that names and waiting do not carry over.
    auto stages = std::make_shared<Stages>();
    c.run(Track(Context(), stages));
    expectAttrs(*stages, c.want);
  }
}

TEST(Timing, StepAndWaitGiveBackTheFunctionsError) {
  const Error boom = errors::New("dashboard: sign-in refused");
  auto stages = std::make_shared<Stages>();
  // The three contexts have no record, a null record and a real one. The first two must take the
  // path that merely runs the function, with the same error coming back.
  for (const Context& ctx : {Context(), Track(Context(), nullptr), Track(Context(), stages)}) {
    int runs = 0;
    auto fails = [&] {
      ++runs;
      return boom;
    };
    EXPECT_EQ(Step(ctx, "write", fails), boom);
    EXPECT_EQ(Wait(ctx, fails), boom);
    // One run from Step and one from Wait, with or without a record.
    EXPECT_EQ(runs, 2);
    // Without a record these change nothing anywhere.
    Add(ctx, "lookup", seconds(1));
    AddWait(ctx, seconds(1));
    Mark(ctx, "preparedLookup");
  }
  // Only the context with the record reached it; the failed step is still timed.
  expectAttrs(*stages, {stage("writeWait", Duration::zero()), brief("write"), stage("lookup", seconds(1)),
                        mark("preparedLookup")});
}

TEST(Timing, ConcurrentReporting) {
  auto stages = std::make_shared<Stages>();
  const Context ctx = Track(Context(), stages);
  constexpr int kThreads = 4, kRounds = 500;
  std::atomic<bool> done = false;
  // Reads while the writers insert, so that Attrs has to see the order list and the map in step
  // with each other. The flag is set after the writers are joined and before the reader is,
  // otherwise the reader's loop would not end.
  std::thread reader([&] {
    while (!done) {
      for (const log::Attr& a : stages->Attrs()) EXPECT_FALSE(a.key.empty());
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Add(ctx, i % 2 == 0 ? "even" : "odd", std::chrono::milliseconds(1));
        Mark(ctx, t % 2 == 0 ? "m" : "n");
        AddWait(ctx, std::chrono::milliseconds(1));
      }
    });
  }
  for (std::thread& w : writers) w.join();
  done = true;
  reader.join();

  const std::vector<log::Attr> got = stages->Attrs();
  // Two stages and two marks; the waiting adds no attribute.
  ASSERT_EQ(got.size(), 4U);
  Duration total{};
  for (std::size_t i = 0; i < 2; ++i) total += got[i].value.AsDuration();
  // 4 threads times 500 rounds of 1 ms make 2000 ms over both stages, so a lost update would show
  // as a smaller sum.
  EXPECT_EQ(total, std::chrono::milliseconds(kThreads * kRounds));
  EXPECT_EQ(got[2].value.kind(), log::Value::Kind::Bool);
  EXPECT_EQ(got[3].value.kind(), log::Value::Kind::Bool);
  // Which mark comes first depends on thread scheduling, so the test asks merely that they differ.
  EXPECT_NE(got[2].key, got[3].key);
}

TEST(Timing, WaitingOfOtherTasksDuringAStepIsTheStepsWaiting) {
  auto stages = std::make_shared<Stages>();
  const Context ctx = Track(Context(), stages);
  EXPECT_FALSE(Step(ctx, "render", [&] {
    // Joined inside the step, so the 7 s fall between Step's two readings of the total. Waiting
    // belongs to the record, not to the thread that reported it.
    std::thread other([&] { AddWait(ctx, seconds(7)); });
    other.join();
    return Error();
  }));
  expectAttrs(*stages, {stage("renderWait", seconds(7)), stage("render", Duration::zero())});
}

}  // namespace
}  // namespace veltrano::timing
