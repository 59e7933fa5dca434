#include "server/internal/integrations/shop/shoprate/ledger.h"

#include <thread>

#include <gtest/gtest.h>

namespace veltrano::shoprate {
namespace {

using namespace std::chrono_literals;

const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);

http::Header Rate(const std::string& limit, const std::string& remaining, const std::string& reset) {
  http::Header h;
  if (!limit.empty()) h.Set("X-RateLimit-Limit", limit);
  if (!remaining.empty()) h.Set("X-RateLimit-Remaining", remaining);
  if (!reset.empty()) h.Set("X-RateLimit-Reset", reset);
  return h;
}

// A known reading taken at `at` whose window ends `reset` later.
Reading Known(time::Time at, std::int64_t remaining, time::Duration reset, std::int64_t limit = 100) {
  return Reading{limit, remaining, reset, at, true};
}

TEST(Read, TakesOnlyPlausibleHeaders) {
  const Reading good = Read(Rate(" 100 ", "+40", "30"), T0);
  EXPECT_EQ(good, (Reading{100, 40, 30s, T0, true}));
  EXPECT_EQ(Read(Rate("100", "0", "0"), T0), (Reading{100, 0, 0s, T0, true}));
  EXPECT_EQ(Read(Rate("100", "100", "60"), T0), (Reading{100, 100, 60s, T0, true}));

  struct Case {
    std::string limit, remaining, reset;
  };
  for (const auto& c : std::vector<Case>{
           {"100", "40", "61"},
           {"0", "0", "30"},
           {"100", "101", "30"},
           {"100", "-1", "30"},
           {"100", "40", "-1"},
           {"100", "40", ""},
           {"", "40", "30"},
           {"100", " ", "30"},
           {"100", "4O", "30"},
           {"100", "40.0", "30"},
           {"100", "40", "99999999999999999999"},
       }) {
    const Reading r = Read(Rate(c.limit, c.remaining, c.reset), T0);
    EXPECT_EQ(r, (Reading{0, 0, 0s, T0, false})) << c.limit << "/" << c.remaining << "/" << c.reset;
  }

  // Only the first value of a header counts.
  http::Header twice = Rate("100", "", "30");
  twice.Add("X-RateLimit-Remaining", "x");
  twice.Add("X-RateLimit-Remaining", "5");
  EXPECT_FALSE(Read(twice, T0).Known);
}

TEST(Read, RetryAfterIsWholeSecondsOrAbsent) {
  struct Case {
    std::string value;
    time::Duration span;
    bool present;
  };
  for (const auto& c : std::vector<Case>{
           {"30", 30s, true},
           {" 0 ", 0s, true},
           {"900", 900s, true},
           {"-5", 0s, false},
           {"1.5", 0s, false},
           {"Wed, 21 Oct 2026 07:28:00 GMT", 0s, false},
           {"", 0s, false},
       }) {
    http::Header h;
    if (!c.value.empty()) h.Set("Retry-After", c.value);
    EXPECT_EQ(RetryAfter(h), std::make_pair(c.span, c.present)) << c.value;
  }
}

TEST(Ledger, ColdSpacingFollowsTheLastSend) {
  Ledger l;
  EXPECT_EQ(l.Gap(T0), 0s);
  l.Sent(T0);
  EXPECT_EQ(l.Gap(T0 + 300ms), 800ms);
  EXPECT_EQ(l.Gap(T0 + 2s), 0s);
}

TEST(Ledger, ImplausibleReadingChangesNothing) {
  Ledger l;
  l.Observe(Known(T0, 5, 30s));
  l.Observe(Read(Rate("100", "1", "61"), T0 + 1s));
  l.Observe(Read(Rate("0", "0", "10"), T0 + 1s));
  const auto bundles = l.Bundles(T0 + 1s);
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0].Remaining, 5);
  // An unknown reading long after the window is not even a pruning point: the window is still counted
  // as one answer, so the ledger stays cold.
  l.Sent(T0 + 1s);
  EXPECT_EQ(l.Gap(T0 + 1s), 1100ms);
}

TEST(Ledger, ReadingsWithinTwoSecondsShareAWindow) {
  struct Case {
    time::Duration apart;
    std::size_t bundles;
  };
  for (const auto& c : std::vector<Case>{{1500ms, 1}, {2s, 1}, {-2s, 1}, {2500ms, 2}, {-2500ms, 2}}) {
    Ledger l;
    l.Observe(Known(T0, 40, 30s));
    // Read one second later, so the window start moves by c.apart.
    l.Observe(Known(T0 + 1s, 20, 30s + c.apart - 1s));
    const auto got = l.Bundles(T0 + 1s);
    ASSERT_EQ(got.size(), c.bundles) << c.apart.count();
    if (c.bundles == 1) {
      EXPECT_EQ(got[0].Remaining, 20);
      EXPECT_EQ(got[0].Start, T0 + 30s - 60s);
      EXPECT_EQ(got[0].Expires, T0 + 30s);
    }
  }
  // The lower count is kept whichever reading brings it.
  Ledger l;
  l.Observe(Known(T0, 20, 30s));
  l.Observe(Known(T0 + 1s, 35, 29s));
  EXPECT_EQ(l.Bundles(T0 + 1s)[0].Remaining, 20);
}

TEST(Ledger, NinthWindowDropsTheEarliest) {
  Ledger l;
  // Eight windows 5 s apart, added latest first so that the earliest is not the first added.
  for (int i = 7; i >= 0; --i) l.Observe(Known(T0, 50 + i, std::chrono::seconds(20 + 5 * i)));
  ASSERT_EQ(l.Bundles(T0).size(), 8u);
  l.Observe(Known(T0, 99, 60s));
  const auto got = l.Bundles(T0);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front().Start, T0 + 25s - 60s);
  EXPECT_EQ(got.back().Remaining, 99);
}

TEST(Ledger, OwnAllowanceIsSixtyPerMinute) {
  Ledger l;
  for (int i = 0; i < 60; ++i) l.Sent(T0 + std::chrono::milliseconds(500 * i));
  const time::Time now = T0 + 30s;
  EXPECT_EQ(l.Gap(now), T0 + 60s - now);
  // Once the oldest is older than a minute it no longer counts.
  EXPECT_EQ(l.Gap(T0 + 60s + 1ms), 0s);
}

TEST(Ledger, WarmWaitsOnlyOnLowRemaining) {
  // Two windows make the ledger warm; the lowest remaining decides.
  {
    Ledger l;
    l.Observe(Known(T0, 11, 20s));
    l.Observe(Known(T0, 30, 50s));
    l.Sent(T0);
    EXPECT_EQ(l.Gap(T0), 0s);
  }
  {
    Ledger l;
    l.Observe(Known(T0, 10, 50s));
    l.Observe(Known(T0, 8, 30s));
    l.Observe(Known(T0, 40, 10s));
    l.Sent(T0);
    EXPECT_EQ(l.Gap(T0), 30s);
  }
  // One window and four answers is warm too; three answers are still cold.
  {
    Ledger l;
    for (int i = 0; i < 3; ++i) l.Observe(Known(T0, 40, 30s));
    l.Sent(T0);
    EXPECT_EQ(l.Gap(T0), 1100ms);
    l.Observe(Known(T0, 40, 30s));
    EXPECT_EQ(l.Gap(T0), 0s);
  }
}

TEST(Ledger, ExpiredWindowsMakeItColdAgain) {
  Ledger l;
  for (int i = 0; i < 4; ++i) l.Observe(Known(T0, 40, 10s));
  l.Sent(T0 + 10s);
  EXPECT_EQ(l.Gap(T0 + 10s), 1100ms) << "the window ended at T0+10s, its answers are forgotten";
}

TEST(Ledger, RefusalHolds) {
  struct Case {
    std::string name;
    time::Duration retry;
    bool known;
    time::Duration reset;  // of an earlier reading at T0, 0 for none
    time::Duration hold;
  };
  for (const auto& c : std::vector<Case>{
           {"retry-after 120", 120s, true, 0s, 120s},
           {"retry-after 900 is cut", 900s, true, 0s, 300s},
           {"no retry-after, reset ahead", 0s, false, 45s, 45s},
           {"no retry-after, no reset", 0s, false, 0s, 60s},
       }) {
    Ledger l;
    if (c.reset > 0s) l.Observe(Known(T0, 0, c.reset));
    l.Refused(T0, c.retry, c.known);
    EXPECT_EQ(l.Gap(T0), c.hold) << c.name;
    EXPECT_TRUE(l.Bundles(T0).empty()) << c.name;
  }

  Ledger l;
  l.Refused(T0, 120s, true);
  l.Refused(T0 + 1s, 5s, true);
  EXPECT_EQ(l.Gap(T0 + 1s), 119s) << "a later, shorter hold does not shorten the first";

  // After the refusal the ledger is cold: the spacing after a send applies again.
  Ledger warm;
  for (int i = 0; i < 4; ++i) warm.Observe(Known(T0, 40, 50s));
  warm.Refused(T0, 2s, true);
  warm.Sent(T0 + 2s);
  EXPECT_EQ(warm.Gap(T0 + 2s), 1100ms);
}

TEST(Ledger, Forecasts) {
  Ledger cold;
  EXPECT_EQ(cold.Forecast(T0, 0), 0s);
  EXPECT_EQ(cold.Forecast(T0, -3), 0s);
  EXPECT_EQ(cold.Forecast(T0, 5), 5500ms);

  // The tightest window: remaining 30 expiring in 40 s; a looser one beside it.
  Ledger warm;
  warm.Observe(Known(T0, 30, 40s));
  warm.Observe(Known(T0, 80, 10s));
  for (const auto& [n, want] : std::vector<std::pair<int, time::Duration>>{{20, 0s}, {21, 40s}, {60, 40s}, {71, 100s}})
    EXPECT_EQ(warm.Forecast(T0, n), want) << n;

  // Ties on the count go to the window that expires last.
  Ledger tie;
  tie.Observe(Known(T0, 12, 20s));
  tie.Observe(Known(T0, 12, 50s));
  EXPECT_EQ(tie.Forecast(T0, 3), 50s);

  // A hold adds its length to every forecast.
  Ledger held;
  held.Refused(T0, 10s, true);
  EXPECT_EQ(held.Forecast(T0, 2), 10s + 2200ms);

  // The own allowance: 60 sent just now leave the next request a minute away.
  Ledger busy;
  for (int i = 0; i < 4; ++i) busy.Observe(Known(T0, 99, 59s));
  for (int i = 0; i < 60; ++i) busy.Sent(T0);
  EXPECT_EQ(busy.Forecast(T0, 1), 60s);
  EXPECT_EQ(busy.Gap(T0), 60s);
}

TEST(Ledger, ConcurrentCallsStayConsistent) {
  Ledger l;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&l, t] {
      for (int i = 0; i < 200; ++i) {
        const time::Time at = T0 + std::chrono::milliseconds(i);
        l.Sent(at);
        l.Observe(Known(at, 50 - t, 30s));
        (void)l.Gap(at);
        (void)l.Forecast(at, 3);
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto bundles = l.Bundles(T0 + 199ms);
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0].Remaining, 43);
  // 1600 requests within 200 ms: the own allowance holds the next one until the 60th most recent ages out.
  EXPECT_GT(l.Gap(T0 + 199ms), 59s);
}

}  // namespace
}  // namespace veltrano::shoprate
