/*
 * Checks that a throttle counts open reservations and recorded failures together against one limit
 * per bucket key, and that settling a reservation decides what stays in the bucket. The fixture's
 * tests read time from a fake clock, so windows and blocks end by advancing it, without sleeping.
 * They reserve, settle with Release, Succeed or Fail, and then look at the refusal's whole
 * seconds, RetryAfter or Len. The closing test covers how a wait is read back out of an error.
 */
#include "server/internal/auth/throttle.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::auth {

// Reaches the entry table directly, so a test can remove a bucket while a reservation on it is
// still open. Neither method takes a lock; use them only while no other thread works on the
// throttle.
class ThrottleTestPeer {
 public:
  static void Drop(Throttle& t, const std::string& key) { t.entries_.erase(key); }
  // Returns a copy, so the counters are a snapshot that later calls do not change.
  static detail::ThrottleEntry Get(Throttle& t, const std::string& key) { return *t.entries_.at(key); }
};

namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

class ThrottleTest : public ::testing::Test {
 protected:
  // The clock lambda captures the fixture, so a throttle made here must not be used after the
  // test's fixture is gone.
  std::shared_ptr<Throttle> Make(Kind kind = Kind::Login, std::vector<ThrottleOption> extra = {}) {
    std::vector<ThrottleOption> options{WithThrottleClock([this] { return clock.Now(); })};
    for (auto& o : extra) options.push_back(std::move(o));
    auto t = NewThrottle(kind, options);
    EXPECT_TRUE(t.has_value());
    return *t;
  }

  // The whole seconds a refusal carries; -1 when it is no refusal.
  static std::int64_t RefusedWith(const Result<Reservation>& r) {
    if (r.has_value()) return -1;
    EXPECT_TRUE(apperr::HasCode(r.error(), "auth.rate_limited"));
    EXPECT_TRUE(errors::Is(r.error(), kErrThrottle));
    const auto wait = RetryAfterFromError(r.error());
    // A refusal without a readable wait also gives -1, so comparing with a positive number fails
    // for it too.
    return wait ? std::chrono::duration_cast<seconds>(*wait).count() : -1;
  }

  time::FakeClock clock{time::Date(2026, 3, 2, 10, 0, 0)};
  const std::string key = BucketKey(Kind::Login, "203.0.113.7");
};

TEST(ThrottleKind, TextsLimitsAndKeys) {
  struct Case {
    Kind kind;
    std::string text;
    std::int64_t max;
    std::string key;  // of "203.0.113.7", from sha256sum and base64
  };
  // The same address gives a different key for each kind, which keeps login failures from filling
  // the password bucket.
  for (const Case& c : std::vector<Case>{
           {Kind::Login, "login", 5, "FYSS2FE-dpU4s8-Kq5zPfN1Ryq5AW7VVpi0cnoGS47s"},
           {Kind::Invite, "invite", 10, "9jzQxX2ctp0JDQ9rfeDcJ-rM2CuYTLApJkMotLlTz-U"},
           {Kind::Password, "password", 5, "fpLOHQSbzqc2A3MFUH7M7N-XquwByUHCKhNtMu3zmeE"},
       }) {
    EXPECT_EQ(String(c.kind), c.text);
    EXPECT_FALSE(Validate(c.kind));
    const Limits l = LimitsOf(c.kind);
    EXPECT_EQ(l.MaxFailures, c.max);
    EXPECT_EQ(l.Window, minutes(15));
    EXPECT_EQ(l.Block, minutes(15));
    EXPECT_EQ(l.MaxEntries, 10000);
    EXPECT_EQ(BucketKey(c.kind, "203.0.113.7"), c.key);
  }
  EXPECT_EQ(String(static_cast<Kind>(9)), "kind(invalid:9)");
  // Zero is no declared kind, so a value-initialised one yields an error and not a throttle.
  const auto bad = NewThrottle(static_cast<Kind>(0));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "auth: throttle: kind 0 is not declared");
}

TEST(ThrottleKind, OptionsAreChecked) {
  // Each case below departs from these limits in one field, which ties its message to that field.
  const Limits good{3, seconds(60), seconds(60), 8};
  struct Case {
    Limits limits;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{0, seconds(60), seconds(60), 8}, "auth: throttle: MaxFailures must be at least 1"},
           {{3, seconds(0), seconds(60), 8}, "auth: throttle: Window must be positive"},
           {{3, seconds(60), seconds(-1), 8}, "auth: throttle: Block must be positive"},
           {{3, seconds(60), seconds(60), 0}, "auth: throttle: MaxEntries must be at least 1"},
       }) {
    const auto t = NewThrottle(Kind::Login, {WithLimits(c.limits)});
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Text(), c.message);
    EXPECT_TRUE(errors::Is(t.error(), kErrThrottle));
  }
  // The limits are valid here, so the null clock is the one thing left to refuse.
  const auto t = NewThrottle(Kind::Login, {WithLimits(good), WithThrottleClock(nullptr)});
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "auth: throttle: nil clock");
  const auto ok = NewThrottle(Kind::Password, {WithLimits(good)});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->Limits().MaxEntries, 8);
  EXPECT_EQ((*ok)->Kind(), Kind::Password);
}

TEST_F(ThrottleTest, OpenReservationsTakeUpTheLimit) {
  auto t = Make();
  std::vector<Reservation> open;
  for (int i = 0; i < 5; ++i) {
    auto r = t->Reserve(key);
    ASSERT_TRUE(r.has_value()) << i;
    // The copy is kept and r goes out of scope unsettled. The sixth refusal shows that losing a
    // handle does not give its place back; only settling does.
    open.push_back(*r);
  }
  const auto sixth = t->Reserve(key);
  // Nothing has failed yet, so there is no block to wait out and the refusal carries the short
  // wait of 1 s.
  EXPECT_EQ(RefusedWith(sixth), 1);
  EXPECT_EQ(sixth.error().Text(), "apperr: auth.rate_limited: auth: throttle: login bucket is at its limit");
  EXPECT_EQ(t->RetryAfter(key), seconds(1));
  for (auto& r : open) r.Release();
  // Releasing the fifth reservation leaves neither failures nor open places, and such a bucket is
  // removed from the table.
  EXPECT_EQ(t->Len(), 0u);
  EXPECT_EQ(t->RetryAfter(key), seconds(0));
  const auto empty = t->Reserve("");
  ASSERT_FALSE(empty.has_value());
  // An empty key gives a plain error, not the rate-limit code, so it does not look like a refusal
  // that waiting would cure.
  EXPECT_EQ(empty.error().Text(), "auth: throttle: empty bucket key");
}

TEST_F(ThrottleTest, FiveFailuresBlockForTheBlockTime) {
  auto t = Make();
  for (int i = 0; i < 5; ++i) {
    auto r = t->Reserve(key);
    ASSERT_TRUE(r.has_value()) << i;
    r->Fail();
    // Failures fall at 0, 10, 20, 30 and 40 s and the clock ends at 50 s. The block began at 40 s,
    // so 10 of its 900 s have passed.
    clock.Advance(seconds(10));
  }
  // Blocked from the fifth failure, 40 s ago.
  EXPECT_EQ(RefusedWith(t->Reserve(key)), 900 - 10);
  clock.Advance(seconds(890) - milliseconds(200));
  // At 939.8 s there are 200 ms left. They are rounded up to 1 s, since rounding down would invite
  // a retry while the block still holds.
  EXPECT_EQ(t->RetryAfter(key), seconds(1));
  EXPECT_EQ(RefusedWith(t->Reserve(key)), 1);
  clock.Advance(milliseconds(200));
  // The block is over and so is the window: a fresh start.
  EXPECT_EQ(t->RetryAfter(key), seconds(0));
  // The expired bucket is gone before another reservation is made.
  EXPECT_EQ(t->Len(), 0u);
  EXPECT_TRUE(t->Reserve(key).has_value());
}

TEST_F(ThrottleTest, SettlementOutcomes) {
  auto t = Make();
  // Succeed after four failures clears the bucket; the next failure is the first again.
  for (int i = 0; i < 4; ++i) (*t->Reserve(key)).Fail();
  (*t->Reserve(key)).Succeed();
  EXPECT_EQ(t->Len(), 0u);
  // Had the first four failures survived, the first one here would be the fifth and start a block.
  // With a cleared bucket the count ends at four and one place stays free.
  for (int i = 0; i < 4; ++i) (*t->Reserve(key)).Fail();
  EXPECT_TRUE(t->Reserve(key).has_value());

  // Fail then Release counts once; an absent reservation does nothing.
  const std::string other = BucketKey(Kind::Login, "198.51.100.1");
  // Each round settles one reservation three times but counts once, so four rounds make four
  // failures, not eight.
  for (int i = 0; i < 4; ++i) {
    auto r = *t->Reserve(other);
    r.Fail();
    r.Release();
    r.Fail();
  }
  Reservation().Fail();
  // Four failures and this open reservation fill the limit of five. The next attempt gets the 1 s
  // wait, as no block has begun.
  auto last = t->Reserve(other);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(RefusedWith(t->Reserve(other)), 1);
  // Turning the open place into the fifth failure starts the block, so the wait rises from 1 s to
  // about 900 s.
  last->Fail();
  EXPECT_GT(RefusedWith(t->Reserve(other)), 800);
}

TEST_F(ThrottleTest, ExpiredWindowStartsAfresh) {
  auto t = Make();
  for (int i = 0; i < 3; ++i) (*t->Reserve(key)).Fail();
  // At exactly 900 s the old window no longer counts. Four new failures then leave one place,
  // while three old and two new ones would have reached five.
  clock.Advance(minutes(15));
  // Three more would have blocked inside the old window.
  for (int i = 0; i < 4; ++i) (*t->Reserve(key)).Fail();
  EXPECT_TRUE(t->Reserve(key).has_value());
}

TEST_F(ThrottleTest, FullTableRefusesNewKeysUntilOneIsClean) {
  auto t = Make(Kind::Login, {WithLimits({5, minutes(15), minutes(15), 2})});
  auto a = *t->Reserve("a");
  auto b = *t->Reserve("b");
  // Both entries have open reservations, so neither can be evicted to make room.
  EXPECT_EQ(RefusedWith(t->Reserve("c")), 1);
  a.Release();
  EXPECT_EQ(t->Len(), 1u);
  EXPECT_TRUE(t->Reserve("c").has_value());
  b.Release();
}

TEST_F(ThrottleTest, FullTableEvictsTheOldestSettledBucket) {
  auto t = Make(Kind::Login, {WithLimits({5, minutes(15), minutes(15), 2})});
  (*t->Reserve("old")).Fail();
  // The clock steps give the two buckets different ages, which makes the choice of the oldest
  // definite.
  clock.Advance(seconds(5));
  (*t->Reserve("new")).Fail();
  clock.Advance(seconds(5));
  ASSERT_TRUE(t->Reserve("third").has_value());
  EXPECT_EQ(t->Len(), 2u);
  EXPECT_EQ(t->RetryAfter("old"), seconds(0));
  // "new" kept its failure: four more block it.
  for (int i = 0; i < 4; ++i) (*t->Reserve("new")).Fail();
  // One kept failure and four new ones reach five. Had "new" been evicted, it would hold only four
  // and this attempt would be let through, giving -1.
  EXPECT_GT(RefusedWith(t->Reserve("new")), 800);
}

TEST_F(ThrottleTest, StaleReservationLeavesTheNewBucketAlone) {
  auto t = Make();
  auto stale = *t->Reserve(key);
  // The bucket is dropped behind the reservation's back and made anew under the same key.
  ThrottleTestPeer::Drop(*t, key);
  auto fresh = *t->Reserve(key);
  // The key matches the new bucket but the reservation belongs to the dropped one. Matching by key
  // alone would add a failure and take away the fresh reservation's place.
  stale.Fail();
  ASSERT_EQ(t->Len(), 1u);
  EXPECT_EQ(ThrottleTestPeer::Get(*t, key).failures, 0);
  EXPECT_EQ(ThrottleTestPeer::Get(*t, key).inFlight, 1);
  fresh.Release();
  EXPECT_EQ(t->Len(), 0u);
}

// Eight threads compete for five places, 200 attempts each; a refused attempt is skipped and not
// retried.
TEST_F(ThrottleTest, ParallelReservationsNeverExceedTheLimit) {
  auto t = Make();
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        auto r = t->Reserve(key);
        if (!r) continue;
        const int now = ++running;
        int seen = most.load();
        // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends
        // once the stored maximum is at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Counting down before Release keeps running at or below the number of open reservations.
        // In the other order a new holder could be counted beside an old one and show six.
        --running;
        r->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), 5);
  // Guards against a run in which every attempt was refused, which would meet the upper bound
  // without testing it.
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(t->Len(), 0u);
}

TEST(RetryAfterFromError, OnlyIntegerParameters) {
  EXPECT_FALSE(RetryAfterFromError(errors::New("plain")).has_value());
  EXPECT_FALSE(RetryAfterFromError(apperr::New("auth.rate_limited")).has_value());
  const auto with = [](apperr::ParamValue v) -> Error {
    return apperr::New("auth.rate_limited").WithParams(apperr::MustParams({{"retryAfterSeconds", std::move(v)}}));
  };
  // The text "7" is not converted, and a negative number is no wait either.
  EXPECT_FALSE(RetryAfterFromError(with("7")).has_value());
  EXPECT_FALSE(RetryAfterFromError(with(-1)).has_value());
  // Zero is a real answer, distinct from having no wait at all.
  EXPECT_EQ(RetryAfterFromError(with(0)), seconds(0));
  // The parameter is found through an outer wrapping error.
  EXPECT_EQ(RetryAfterFromError(errors::Wrap("outer", with(42))), seconds(42));
}

}  // namespace
}  // namespace veltrano::auth
