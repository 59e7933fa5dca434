/*
 * Checks the pacing rules in virtual time: sleeping on the fake clock returns at once and moves
 * its time on, so gaps and throttles are compared as exact durations. Where the order of events
 * matters, real threads are held inside a request or a sleep hook, and the test spins on Waiting()
 * until the next caller is queued before it lets them go. Values written by those threads are read
 * after the join or under a lock. The parsers, host keys and warm periods are checked with tables
 * of inputs and results, and the warm set by moving the clock past its due times and read ages.
 */
#include "server/internal/integrations/telemedicine/pacing/pacing.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/sync.h"
#include "server/internal/integrations/telemedicine/pacing/pacing_internal.h"
#include "server/internal/platform/timing/timing.h"

namespace veltrano::telemedicine::pacing {
namespace {

using namespace std::chrono_literals;

const time::Time kStart = time::Date(2026, 3, 2, 9, 0, 0);

// Sleeps pass at once and move the time on; the OnSleep hook, when set, runs first (a test may block it there).
class fakeClock final : public Clock {
 public:
  time::Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Order matters here: the hook runs first, then the context is checked, then the time moves. A
  // hook can therefore cancel the context and make this very sleep fail, in which case the time
  // stands still and nothing is recorded.
  Error Sleep(const Context& ctx, time::Duration d) const override {
    // Leaves before the hook and the record, so Slept() lists real waits and a zero wait does not
    // appear in the expected lists.
    if (d <= time::Duration(0)) return ctx.Err();
    std::function<void(time::Duration)> hook;
    {
      std::lock_guard lock(mu_);
      // Copied so that the hook runs without the lock. A hook that blocks would otherwise stop
      // Now() and OnSleep() in the other threads, and a test could not swap the hook while a
      // sleeper is held in the old one.
      hook = onSleep_;
    }
    if (hook) hook(d);
    if (Error err = ctx.Err()) return err;
    std::lock_guard lock(mu_);
    now_ = now_ + d;
    slept_.push_back(d);
    return {};
  }
  void Advance(time::Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_ + d;
  }
  std::vector<time::Duration> Slept() const {
    std::lock_guard lock(mu_);
    return slept_;
  }

  void OnSleep(std::function<void(time::Duration)> hook) {
    std::lock_guard lock(mu_);
    onSleep_ = std::move(hook);
  }

 private:
  std::function<void(time::Duration)> onSleep_;
  mutable std::mutex mu_;
  // Mutable because Clock::Sleep is const, yet a sleep here moves the time.
  mutable time::Time now_ = kStart;
  mutable std::vector<time::Duration> slept_;
};

// Spins until cond holds; fails after 10 s of real time so that a fault cannot hang the suite.
void waitUntil(const std::function<bool()>& cond) {
  // Real time, not the fake clock: virtual time stands still while the test spins, so a deadline
  // on it would never come.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
    std::this_thread::yield();
  }
}

std::shared_ptr<Coordinator> coordinator(const std::shared_ptr<fakeClock>& clock, GateFunc gate = {}) {
  auto c = NewCoordinator(clock, std::move(gate));
  EXPECT_TRUE(c) << c.error().Text();
  return *c;
}

// The start time of each request, recorded inside its fn.
struct Starts {
  std::mutex mu;
  std::vector<std::pair<std::string, time::Time>> at;
  std::function<Error(const Context&)> fn(const std::shared_ptr<fakeClock>& clock, std::string name) {
    return [this, clock, name](const Context&) {
      std::lock_guard lock(mu);
      at.emplace_back(name, clock->Now());
      return Error();
    };
  }
};

TEST(Coordinator, NeedsAClock) {
  auto c = NewCoordinator(nullptr, {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "pacing: the coordinator needs a clock");
}

// The first request starts at kStart and is held there while the second queues. Virtual time does
// not move meanwhile, so the second has the whole gap still to wait when the first returns.
TEST(Coordinator, StartsOneRequestAtATimeAtLeastTheGapApart) {
  struct Case {
    std::string name;
    bool egress;
    time::Duration gap;
    std::vector<time::Duration> slept;
  };
  const Case cases[] = {
      {"idle coordinator", false, 1050ms, {1050ms}},
      // The host's 1.2 s decides: 1.05 s on the coordinator, the rest on the host budget.
      {"with the egress", true, 1200ms, {1050ms, 150ms}},
  };
  for (const Case& c : cases) {
    auto clock = std::make_shared<fakeClock>();
    auto egress = NewEgress(clock);
    // The nullptr becomes an empty GateFunc, which means no host budget.
    auto coord = coordinator(clock, c.egress ? GateFunc([egress] { return egress->Gate("dash.example"); }) : nullptr);
    sync::Event firstStarted, releaseFirst;
    std::atomic<bool> firstReturned{false};
    time::Time firstAt, secondAt;
    bool secondSawFirstReturned = false;
    std::thread first([&] {
      EXPECT_FALSE(coord->Schedule(Context(), [&](const Context&) {
        firstAt = clock->Now();
        firstStarted.Set();
        (void)releaseFirst.Wait(Context());
        // Set as the last step before returning, so a second request that reads true cannot have
        // overlapped the first.
        firstReturned = true;
        return Error();
      }));
    });
    (void)firstStarted.Wait(Context());
    std::thread second([&] {
      EXPECT_FALSE(coord->Schedule(Context(), [&](const Context&) {
        secondAt = clock->Now();
        secondSawFirstReturned = firstReturned.load();
        return Error();
      }));
    });
    // Makes sure the second request is queued behind a running one. Without this wait it might
    // arrive after the first had returned, and the one-at-a-time rule would go untested.
    waitUntil([&] { return coord->Waiting() == 1; });
    releaseFirst.Set();
    first.join();
    second.join();
    EXPECT_EQ(firstAt, kStart) << c.name;
    EXPECT_EQ(secondAt - firstAt, c.gap) << c.name;
    EXPECT_TRUE(secondSawFirstReturned) << c.name;
    EXPECT_EQ(clock->Slept(), c.slept) << c.name;
  }
}

TEST(Coordinator, InteractiveRequestsGoFirstThenArrivalOrder) {
  auto clock = std::make_shared<fakeClock>();
  auto coord = coordinator(clock);
  Starts starts;
  sync::Event holding, release;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    EXPECT_FALSE(coord->Schedule(Context(), [&](const Context&) {
      holding.Set();
      (void)release.Wait(Context());
      return Error();
    }));
  });
  (void)holding.Wait(Context());
  const std::vector<std::pair<std::string, std::string_view>> arrivals = {
      {"background 1", kLaneBackground}, {"background 2", kLaneBackground}, {"interactive", kLaneInteractive}};
  for (const auto& [name, lane] : arrivals) {
    // Each thread is seen in the queue before the next one starts; otherwise the scheduler would
    // decide the arrival order and the expected order would be random.
    const std::size_t before = coord->Waiting();
    threads.emplace_back([&, name = name, lane = lane] {
      EXPECT_FALSE(coord->Schedule(internal::withLane(Context(), lane), starts.fn(clock, name)));
    });
    waitUntil([&] { return coord->Waiting() == before + 1; });
  }
  release.Set();
  for (auto& t : threads) t.join();
  ASSERT_EQ(starts.at.size(), 3u);
  // The interactive request came last but overtakes both background ones, which keep their own
  // order.
  EXPECT_EQ(starts.at[0].first, "interactive");
  EXPECT_EQ(starts.at[1].first, "background 1");
  EXPECT_EQ(starts.at[2].first, "background 2");
}

TEST(Coordinator, ThrottleDelaysTheNextStartAndNeverShortens) {
  auto clock = std::make_shared<fakeClock>();
  auto coord = coordinator(clock);
  Starts starts;
  ASSERT_FALSE(coord->Schedule(Context(), starts.fn(clock, "first")));
  coord->ThrottleFor(30s);
  coord->ThrottleFor(5s);  // ends earlier: no change
  EXPECT_EQ(coord->ThrottledUntil(), kStart + 30s);
  // The throttle ends 30 s after the first start, well past the 1050 ms gap. The later of the two
  // decides, so the difference is 30 s and not 31.05 s.
  ASSERT_FALSE(coord->Schedule(Context(), starts.fn(clock, "second")));
  ASSERT_EQ(starts.at.size(), 2u);
  EXPECT_EQ(starts.at[1].second - starts.at[0].second, 30s);
}

TEST(Coordinator, ThrottleIsBounded) {
  struct Case {
    time::Duration asked, set;
  };
  // A negative wait means no usable value and gives the 5 s default, while zero is taken literally
  // and ends the throttle now. The bound itself, 60 s, passes unchanged and 61 s is cut to it.
  const Case cases[] = {{-1s, 5s}, {0s, 0s}, {30s, 30s}, {60s, 60s}, {61s, 60s}, {24h, 60s}};
  for (const Case& c : cases) {
    // A fresh coordinator for each case, because a throttle never moves earlier and a long one
    // would hide the shorter ones after it.
    auto clock = std::make_shared<fakeClock>();
    auto coord = coordinator(clock);
    EXPECT_TRUE(coord->ThrottledUntil().IsZero());
    coord->ThrottleFor(c.asked);
    EXPECT_EQ(coord->ThrottledUntil(), kStart + c.set) << c.asked.count();
  }
}

TEST(Coordinator, BackgroundRequestsStandDown) {
  auto clock = std::make_shared<fakeClock>();
  auto coord = coordinator(clock);
  const Context background = internal::withLane(Context(), kLaneBackground);
  int ran = 0;
  const auto count = [&](const Context&) {
    ++ran;
    return Error();
  };
  // The starts fall at 0, 1.05, 2.10 and so on up to 19.95 s, which fills the window with its 20
  // background starts.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(coord->Schedule(background, count)) << i;
  // The 20 starts lie within 20 × 1.05 s: the 21st exceeds the minute's budget.
  Error err = coord->Schedule(background, count);
  EXPECT_TRUE(errors::Is(err, kErrStoodDown));
  EXPECT_EQ(err.Text(), "pacing: the background fetch stood down: the minute's background budget is spent");
  EXPECT_EQ(ran, 20);
  // Interactive requests are not counted against it.
  EXPECT_FALSE(coord->Schedule(Context(), count));
  // Once the first start lies 60 s back, one more fits.
  clock->Advance(60s - 20 * 1050ms);
  // The interactive start brought the clock to 21 s and the advance of 39 s brings it to 60 s. The
  // first background start is then exactly 60 s old and no longer counts, so 19 remain and one
  // more fits.
  EXPECT_FALSE(coord->Schedule(background, count));
  EXPECT_EQ(ran, 22);

  coord->ThrottleFor(10s);
  err = coord->Schedule(background, count);
  EXPECT_EQ(err.Text(), "pacing: the background fetch stood down: the source is throttling");
  EXPECT_EQ(ran, 22);
  // A refused request is turned away instead of being kept for later, so nothing stays queued.
  EXPECT_EQ(coord->Waiting(), 0u);
  // An interactive request waits the throttle out instead.
  EXPECT_FALSE(coord->Schedule(Context(), count));
  EXPECT_EQ(ran, 23);
}

// Covers a caller that leaves after its request was taken from the queue but before it started.
// Its function must not run, yet the admission still uses up a start.
TEST(Coordinator, AGivenUpAdmissionStillCountsForTheNextGap) {
  auto clock = std::make_shared<fakeClock>();
  auto coord = coordinator(clock);
  Starts starts;
  ASSERT_FALSE(coord->Schedule(Context(), starts.fn(clock, "first")));

  sync::Event sleeping, wake;
  // Holds the admitting task inside its gap sleep, so that the cancellation is certain to come
  // after the request was taken.
  clock->OnSleep([&](time::Duration) {
    sleeping.Set();
    (void)wake.Wait(Context());
  });
  auto [ctx, cancel] = WithCancel(Context());
  bool ran = false;
  Error given;
  std::thread quitter([&, ctx = ctx] {
    given = coord->Schedule(ctx, [&](const Context&) {
      ran = true;
      return Error();
    });
  });
  // Taken by the admitting task, which sleeps its gap: the caller leaves meanwhile.
  (void)sleeping.Wait(Context());
  cancel();
  quitter.join();
  EXPECT_EQ(given, kCanceled);
  // The sleeper goes on with its own copy of the old hook; clearing it here keeps the third
  // request's sleep free of it.
  clock->OnSleep(nullptr);
  wake.Set();

  ASSERT_FALSE(coord->Schedule(Context(), starts.fn(clock, "third")));
  EXPECT_FALSE(ran);
  ASSERT_EQ(starts.at.size(), 2u);
  // First start at 0, abandoned admission at 1050 ms, third start at 2100 ms. A gap of 1050 ms
  // would mean that the abandoned admission had not been counted.
  EXPECT_EQ(starts.at[1].second - starts.at[0].second, 2 * 1050ms);
}

// Unlike a request already taken for admission, this one is still in the queue when its context
// ends, so it can be removed.
TEST(Coordinator, ACallerCancelledInTheQueueLeavesIt) {
  auto clock = std::make_shared<fakeClock>();
  auto coord = coordinator(clock);
  sync::Event holding, release;
  std::thread holder([&] {
    EXPECT_FALSE(coord->Schedule(Context(), [&](const Context&) {
      holding.Set();
      (void)release.Wait(Context());
      return Error();
    }));
  });
  (void)holding.Wait(Context());
  auto [ctx, cancel] = WithCancel(Context());
  Error err;
  std::thread waiter([&, ctx = ctx] { err = coord->Schedule(ctx, [](const Context&) { return Error(); }); });
  waitUntil([&] { return coord->Waiting() == 1; });
  cancel();
  waiter.join();
  EXPECT_EQ(err, kCanceled);
  // Checked while the holder still runs: the cancelled caller leaves the queue at once, without
  // waiting for the request ahead of it.
  EXPECT_EQ(coord->Waiting(), 0u);
  release.Set();
  holder.join();
}

TEST(Coordinator, RecordsTheQueueTimeAsWaiting) {
  auto clock = std::make_shared<fakeClock>();
  auto coord = coordinator(clock);
  // Uses up the first start, so that the tracked request has a full gap to wait.
  ASSERT_FALSE(coord->Schedule(Context(), [](const Context&) { return Error(); }));
  auto stages = std::make_shared<timing::Stages>();
  const Context tracked = timing::Track(Context(), stages);
  ASSERT_FALSE(timing::Step(tracked, "dashboard",
                            [&] { return coord->Schedule(tracked, [](const Context&) { return Error(); }); }));
  // Without this flag the loop would pass silently when the attribute is absent.
  bool found = false;
  for (const log::Attr& a : stages->Attrs()) {
    if (a.key != "dashboardWait") continue;
    found = true;
    // The wait is measured on the coordinator's clock: in real time the fake sleep takes next to
    // nothing.
    EXPECT_EQ(a.value.AsDuration(), 1050ms);
  }
  EXPECT_TRUE(found);
}

TEST(Coordinator, PassesTheErrorOfTheRequest) {
  auto clock = std::make_shared<fakeClock>();
  auto coord = coordinator(clock);
  const Error boom = errors::New("boom");
  EXPECT_EQ(coord->Schedule(Context(), [&](const Context&) { return boom; }), boom);
  // A failed request releases the admitting task too.
  EXPECT_FALSE(coord->Schedule(Context(), [](const Context&) { return Error(); }));
}

TEST(RetryAfter, HeaderThenBodyThenFiveSeconds) {
  // The dates in the table are measured from this moment. 03:04:35 is 30 s ahead, 03:04:25 is 20 s
  // and 03:04:15 is 10 s, while 04:00:00 is nearly an hour ahead and is cut to 60 s.
  const time::Time now = time::Date(2026, 1, 2, 3, 4, 5);
  struct Case {
    std::string name;
    std::optional<std::string> header;  // none: no answer
    std::string body;
    time::Duration want;
  };
  // A usable header ends the search even when it gives zero, as a past date does; an unusable one
  // hands over to the body. Inf, NaN and exponents count as unusable. A number too large to hold
  // is cut to 60 s in the header, but in the body it gives the 5 s default.
  const Case cases[] = {
      {"zero", "0", "", 0s},
      {"seconds", "30", "", 30s},
      {"trimmed", "  12 ", "", 12s},
      {"above the bound", "120", "", 60s},
      {"fraction", "1.5", "", 1500ms},
      {"plus sign", "+5", "retry in 9", 5s},
      {"negative falls to the body", "-3", "retry in 7", 7s},
      {"huge number", "99999999999999999999999999", "", 60s},
      {"past date", "Sun, 06 Nov 1994 08:49:37 GMT", "retry in 9", 0s},
      {"IMF-fixdate", "Fri, 02 Jan 2026 03:04:35 GMT", "", 30s},
      {"RFC 850", "Friday, 02-Jan-26 03:04:25 GMT", "", 20s},
      {"asctime", "Fri Jan  2 03:04:15 2026", "", 10s},
      {"far date", "Fri, 02 Jan 2026 04:00:00 GMT", "", 60s},
      {"impossible date", "Fri, 31 Feb 2026 03:04:35 GMT", "retry in 9", 9s},
      {"Inf", "Inf", "retry in 9", 9s},
      {"NaN", "NaN", "", 5s},
      {"exponent", "1e3", "retry in 9", 9s},
      {"garbage without body", "soon", "", 5s},
      {"empty header", "", "Please RETRY   IN 12 seconds", 12s},
      {"no answer", std::nullopt, "retry in 3", 3s},
      {"body above the bound", std::nullopt, "retry in 600", 60s},
      {"body number unusable", std::nullopt, "retry in 99999999999999999999999", 5s},
      {"body zero", std::nullopt, "retry in 0", 0s},
      {"nothing", std::nullopt, "slow down", 5s},
  };
  for (const Case& c : cases) {
    http::Header h;
    if (c.header) h.Set("Retry-After", *c.header);
    // A null header stands for no answer at all, which differs from an answer whose header is
    // empty.
    EXPECT_EQ(internal::retryAfterAt(c.header ? &h : nullptr, c.body, now), c.want) << c.name;
  }
}

TEST(RetryAfter, ARateLimitAnswerDelaysTheNextStart) {
  auto clock = std::make_shared<fakeClock>();
  auto coord = coordinator(clock);
  http::Header h;
  h.Set("Retry-After", "30");
  coord->ThrottleFor(coord->RetryAfter(&h, ""));
  Starts starts;
  ASSERT_FALSE(coord->Schedule(Context(), starts.fn(clock, "after")));
  EXPECT_EQ(starts.at.at(0).second, kStart + 30s);
}

TEST(HostKey, OneKeyPerHost) {
  struct Case {
    std::string host, key;
  };
  // Scheme, path, query, blanks and letter case are dropped, but a port stays as written. So
  // dash.example and dash.example:443 are two keys and get separate budgets.
  const Case cases[] = {
      {"dash.example", "dash.example"},
      {"Dash.EXAMPLE", "dash.example"},
      {"  https://Dash.example/ ", "dash.example"},
      {"dash.example:443", "dash.example:443"},
      {"https://dash.example:8443/login?x=1", "dash.example:8443"},
      {"", "(unknown)"},
      {"   ", "(unknown)"},
      {"127.0.0.1:4443", "127.0.0.1:4443"},
  };
  for (const Case& c : cases) EXPECT_EQ(internal::hostKey(c.host), c.key) << c.host;
}

TEST(Egress, OneBudgetPerHostKey) {
  auto egress = NewEgress(std::make_shared<fakeClock>());
  auto a = egress->Gate("A.example");
  // Compares pointers: the spellings must share one budget object, or each would keep its own gap
  // to the same host.
  EXPECT_EQ(a, egress->Gate("a.example"));
  EXPECT_EQ(a, egress->Gate("https://a.example/"));
  EXPECT_NE(a, egress->Gate("b.example"));
  EXPECT_EQ(egress->Gate(""), egress->Gate(" "));
  EXPECT_NE(dynamic_cast<GapBudget*>(a.get()), nullptr);
}

TEST(GapBudget, StartsAtLeastTheGapApart) {
  auto clock = std::make_shared<fakeClock>();
  GapBudget budget(clock, 1200ms);
  ASSERT_FALSE(budget.Reserve(Context()));
  ASSERT_FALSE(budget.Reserve(Context()));
  clock->Advance(5s);
  ASSERT_FALSE(budget.Reserve(Context()));
  // One sleep for three reservations: the first start has nothing before it, the second waits 1200
  // ms, and the third comes 5 s later, when the gap has long passed.
  EXPECT_EQ(clock->Slept(), std::vector<time::Duration>{1200ms});
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(budget.Reserve(ended), kCanceled);
}

TEST(GapBudget, AWaiterGivingUpPassesTheTurnOn) {
  auto clock = std::make_shared<fakeClock>();
  GapBudget budget(clock, 1200ms);
  ASSERT_FALSE(budget.Reserve(Context()));

  auto [quitterCtx, cancelQuitter] = WithCancel(Context());
  sync::Event holding, release;
  // The holder sleeps its gap; the quitter's context ends just as the holder hands it the turn.
  clock->OnSleep([&](time::Duration) {
    holding.Set();
    (void)release.Wait(Context());
  });
  Error holderErr, quitterErr, nextErr;
  std::thread holder([&] { holderErr = budget.Reserve(Context()); });
  (void)holding.Wait(Context());
  std::thread quitter([&, ctx = quitterCtx] { quitterErr = budget.Reserve(ctx); });
  // Fixes the queue order, with the quitter ahead of the next caller, so that the turn has to pass
  // through the quitter.
  waitUntil([&] { return budget.Waiting() == 1; });
  std::thread next([&] { nextErr = budget.Reserve(Context()); });
  waitUntil([&] { return budget.Waiting() == 2; });
  // The holder is still inside the old hook, so the new one first runs in the quitter's sleep and
  // makes it fail. It runs again in the next caller's sleep, where cancelling the quitter once
  // more changes nothing.
  clock->OnSleep([&](time::Duration) { cancelQuitter(); });
  release.Set();
  holder.join();
  quitter.join();
  // This join would never return if the quitter kept the turn when it gave up.
  next.join();
  EXPECT_FALSE(holderErr);
  EXPECT_EQ(quitterErr, kCanceled);
  EXPECT_FALSE(nextErr);
  EXPECT_EQ(budget.Waiting(), 0u);
  // The budget is free again.
  EXPECT_FALSE(budget.Reserve(Context()));
}

TEST(SystemClock, SleepEndsWithItsContext) {
  auto clock = ClockOf(std::make_shared<time::FakeClock>(kStart));
  EXPECT_EQ(clock->Now(), kStart);
  EXPECT_FALSE(clock->Sleep(Context(), 0s));
  // The time source stands still here, so this sleep can end only because the timer is real.
  EXPECT_FALSE(clock->Sleep(Context(), 1ns));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(clock->Sleep(ctx, 0s), kCanceled);
  // Returns at once although a day was asked for, since the context has already ended.
  EXPECT_EQ(clock->Sleep(ctx, 24h), kCanceled);
}

TEST(Lane, InteractiveUnlessMarkedBackground) {
  EXPECT_EQ(LaneOf(Context()), kLaneInteractive);
  // An unknown lane name counts as interactive, so it is neither refused nor counted against the
  // background budget.
  EXPECT_EQ(LaneOf(internal::withLane(Context(), "other")), kLaneInteractive);
  EXPECT_EQ(LaneOf(internal::withLane(Context(), kLaneBackground)), kLaneBackground);
}

TEST(WarmPeriod, FortyPercentAtLeastThirtySeconds) {
  struct Case {
    time::Duration ttl, period;
  };
  // The result is rounded to the nearest nanosecond: 0.4 × 1 ns is dropped and 0.4 × 2 ns = 0.8 ns
  // becomes 1 ns. For the largest duration, 0.4 × 9223372036854775807 = 3689348814741910322.8
  // gives ...323, so the calculation must neither overflow nor lose digits as a double would.
  const Case cases[] = {
      {0s, 30s},
      {-5s, 30s},
      {60s, 30s},
      {100s, 40s},
      {120s, 48s},
      {1000s, 400s},
      {100s + 1ns, 40s},
      {100s + 2ns, 40s + 1ns},
      {time::Duration::max(), time::Duration(3689348814741910323)},
  };
  for (const Case& c : cases) EXPECT_EQ(WarmPeriod(c.ttl), c.period) << c.ttl.count();
}

struct WarmFixture {
  // Must stay declared before the set, whose initializer uses it.
  std::shared_ptr<fakeClock> clock = std::make_shared<fakeClock>();
  WarmSet set{clock};
  std::map<std::string, std::optional<time::Time>> fetched;

  void add(const std::string& key, time::Duration period) {
    Cell c;
    c.Key = key;
    c.Period = period;
    // Reads just the fixture's map, which keeps the rule that FetchedAt must not call back into
    // the set. A key without an entry gets an empty one, which means a cell without data. The
    // captured pointer ties the cell to this fixture's address.
    c.FetchedAt = [this, key] { return fetched[key]; };
    set.Register(std::move(c));
  }
  std::string due() const {
    auto c = set.Due();
    return c ? c->Key : "";
  }
};

TEST(WarmSet, DueCellsAreReadRecentlyAndCheap) {
  WarmFixture f;
  f.add("a", 30s);
  f.add("b", 30s);
  EXPECT_EQ(f.set.Size(), 2u);
  EXPECT_EQ(f.due(), "") << "nothing read yet";
  // The unknown key is ignored; it does not create a cell.
  f.set.Seed({"a", "b", "unknown"});
  EXPECT_EQ(f.due(), "a") << "first cell without data";
  f.fetched["a"] = kStart;
  EXPECT_EQ(f.due(), "b");
  f.fetched["b"] = kStart - 10s;
  EXPECT_EQ(f.due(), "") << "both fresh";
  // b's data is from 10 s before kStart, so with a period of 30 s it is due at kStart + 20 s,
  // ahead of a at kStart + 30 s.
  EXPECT_EQ(f.set.NextDueAt(), kStart + 20s);
  EXPECT_EQ(f.set.OldestFetchedAt(), kStart - 10s);
  f.clock->Advance(40s);
  // At kStart + 40 s, b is 20 s overdue and a 10 s, so b comes first although a was registered
  // first.
  EXPECT_EQ(f.due(), "b") << "most overdue";
  f.set.NoteCost("b", 9);
  EXPECT_EQ(f.due(), "a") << "a cell of cost 9 is never due";
  // A negative cost is stored as zero, which makes b eligible again.
  f.set.NoteCost("b", -3);
  EXPECT_EQ(f.due(), "b");
  f.clock->Advance(900s);
  f.set.NoteRead("a");
  EXPECT_EQ(f.due(), "a") << "b read 940 s ago";
  // a has been due since kStart + 30 s; a due time that has passed is reported as now.
  EXPECT_EQ(f.set.NextDueAt(), f.clock->Now());
  f.clock->Advance(901s);
  EXPECT_EQ(f.due(), "");
  EXPECT_FALSE(f.set.NextDueAt());
  // Both cells still have data, but neither has been read lately enough to be demanded, so there
  // is no oldest one to report.
  EXPECT_FALSE(f.set.OldestFetchedAt());
}

TEST(WarmSet, RegisteringAgainKeepsTheReadRecord) {
  WarmFixture f;
  f.add("a", 30s);
  f.set.NoteRead("a");
  f.add("a", 60s);
  EXPECT_EQ(f.set.Size(), 1u);
  EXPECT_EQ(f.due(), "a");
  f.fetched["a"] = kStart;
  // The new period of 60 s applies, while the read made before the second registration still keeps
  // the cell demanded.
  EXPECT_EQ(f.set.NextDueAt(), kStart + 60s);
  f.add("b", 30s);
  f.set.NoteRead("b");
  EXPECT_FALSE(f.set.OldestFetchedAt()) << "b has no data";
  f.clock->Advance(30s);
  f.fetched["b"] = kStart;
  // b is due exactly now, at kStart + 30 s, so the due moment itself already counts; a follows at
  // kStart + 60 s.
  EXPECT_EQ(f.due(), "b") << "a is not overdue yet";
}

}  // namespace
}  // namespace veltrano::telemedicine::pacing
