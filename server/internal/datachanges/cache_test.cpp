/*
 * Drives the cache with a fake clock, a tracker and a loader that returns the number of its run,
 * so a value shows whether it was loaded again or served from the entry. Tests of overlapping
 * calls hold a load at a gate, act while it waits, then open the gate and check what each caller
 * got. The gate has to be set up before the first call, since the load looks at it from another
 * thread.
 */
#include "server/internal/datachanges/cache.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/panic.h"

namespace veltrano::datachanges {
namespace {

using namespace std::chrono_literals;

const tenant::ID kPharmacy = tenant::MustParse("pharmacy-a");
const tenant::ID kOther = tenant::MustParse("pharmacy-b");

// A load that counts its runs, answers the run's number, and can be held until released.
struct Loader {
  std::atomic<int> runs{0};
  sync::Event started;
  std::optional<sync::Event> gate;
  Error fail;
  bool panic = false;

  Cache<std::string, int>::LoadFunc Func() {
    return [this](const Context& ctx) -> Result<int> {
      const int n = ++runs;
      started.Set();
      if (gate) {
        if (Error err = gate->Wait(ctx)) return Fail(err);
      }
      if (panic) throw Panic("load fell over");
      if (fail) return Fail(fail);
      return n;
    };
  }
};

// A call on a thread of its own; Join gives its result.
class Async {
 public:
  // The thread starts here and writes result_, so result_ must stay declared before thread_ to be
  // initialised first.
  explicit Async(std::function<Result<int>()> f) : thread_([this, f = std::move(f)] { result_ = f(); }) {}
  // A failed ASSERT leaves the test before Join, and destroying a std::thread that is still
  // joinable ends the program.
  ~Async() {
    if (thread_.joinable()) thread_.join();
  }
  Result<int> Join() {
    thread_.join();
    return result_;
  }

 private:
  Result<int> result_ = 0;
  std::thread thread_;
};

class CacheTest : public ::testing::Test {
 protected:
  Result<int> Get(const std::string& key, const tenant::ID& t = kPharmacy, const Context& ctx = Context()) {
    return cache_.Get(ctx, t, key, loader_.Func());
  }
  int MustGet(const std::string& key, const tenant::ID& t = kPharmacy) {
    auto r = Get(key, t);
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(-1);
  }

  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>();
  std::shared_ptr<Tracker> tracker_ = std::make_shared<Tracker>();
  Loader loader_;
  // Declared after loader_ so that it is destroyed first: its destructor waits for loads that
  // still use the loader.
  Cache<std::string, int> cache_{tracker_, 10s, {"orders", "clients"}};

  void SetUp() override { cache_.WithClock(clock_); }
};

TEST_F(CacheTest, ConcurrentGetsShareOneLoad) {
  loader_.gate.emplace();
  Async first([&] { return Get("k"); });
  ASSERT_TRUE(loader_.started.WaitFor(5s));
  Async second([&] { return Get("k"); });
  // Gives the second call time to join the held load. Arriving later it would be served the stored
  // value, and the test would pass without covering the sharing.
  std::this_thread::sleep_for(100ms);
  loader_.gate->Set();
  EXPECT_EQ(first.Join().value_or(-1), 1);
  EXPECT_EQ(second.Join().value_or(-1), 1);
  EXPECT_EQ(loader_.runs.load(), 1);
  EXPECT_EQ(MustGet("k"), 1);
}

TEST_F(CacheTest, OwnTopicsOfTheOwnTenantInvalidate) {
  EXPECT_EQ(MustGet("k"), 1);
  tracker_->Publish(kPharmacy, {"stations"});
  tracker_->Publish(kOther, {"orders"});
  EXPECT_EQ(MustGet("k"), 1);
  tracker_->Publish(kPharmacy, {"orders"});
  EXPECT_EQ(MustGet("k"), 2);
  EXPECT_EQ(MustGet("k"), 2);
  // Administrative topics count as well, and so do server-wide ones.
  tracker_->Publish(kPharmacy, {"clients"});
  EXPECT_EQ(MustGet("k"), 3);
  tracker_->Publish(tenant::PlatformScope, {"orders"});
  EXPECT_EQ(MustGet("k"), 4);
  // Another tenant asking for the key loads and replaces the entry.
  EXPECT_EQ(MustGet("k", kOther), 5);
  EXPECT_EQ(MustGet("k", kOther), 5);
  // The map has one entry per key, whatever the tenant, so the other tenant's load has displaced
  // this one's value.
  EXPECT_EQ(MustGet("k"), 6);
}

// An entry is valid while its age is below 10 seconds: at 9 it is still served, at 10 it is not.
// Setting the clock back puts now before the entry's load time, which also makes it stale. The
// cache without a feed has to behave the same.
TEST_F(CacheTest, AgeLimitAndClockSetBack) {
  Cache<std::string, int> noFeed(nullptr, 10s, {"orders"});
  noFeed.WithClock(clock_);
  auto get = [&](Cache<std::string, int>& c) { return c.Get(Context(), kPharmacy, "k", loader_.Func()).value_or(-1); };
  for (auto* c : {&cache_, &noFeed}) {
    const int first = get(*c);
    clock_->Advance(9s);
    EXPECT_EQ(get(*c), first);
    clock_->Advance(1s);
    const int second = get(*c);
    EXPECT_EQ(second, first + 1);
    clock_->Advance(-1s);
    EXPECT_EQ(get(*c), second + 1);
  }
}

TEST_F(CacheTest, FailedLoadIsNotCached) {
  loader_.fail = errors::New("partner unreachable");
  auto r = Get("k");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), loader_.fail));
  loader_.fail = Error();
  EXPECT_EQ(MustGet("k"), 2);
}

// Clear raises the generation that the running load noted at its start. The waiting caller still
// gets 1, but the value is not stored, so the next call loads 2 and the one after is served from
// the entry.
TEST_F(CacheTest, ClearDuringALoadKeepsItsValueOut) {
  loader_.gate.emplace();
  Async held([&] { return Get("k"); });
  ASSERT_TRUE(loader_.started.WaitFor(5s));
  cache_.Clear();
  loader_.gate->Set();
  EXPECT_EQ(held.Join().value_or(-1), 1);
  EXPECT_EQ(MustGet("k"), 2);
  EXPECT_EQ(MustGet("k"), 2);
}

// The load took its cursor before the publish, so its value is stored but fails the check of the
// next call.
TEST_F(CacheTest, PublishDuringALoadInvalidatesTheStoredValue) {
  loader_.gate.emplace();
  Async held([&] { return Get("k"); });
  ASSERT_TRUE(loader_.started.WaitFor(5s));
  tracker_->Publish(kPharmacy, {"orders"});
  loader_.gate->Set();
  EXPECT_EQ(held.Join().value_or(-1), 1);
  EXPECT_EQ(MustGet("k"), 2);
}

// The second caller joins run 1, finds no valid entry afterwards and goes through the group again,
// which gives run 2.
TEST_F(CacheTest, CallerJoiningAnOutdatedLoadGoesRoundOnceMore) {
  loader_.gate.emplace();
  Async first([&] { return Get("k"); });
  ASSERT_TRUE(loader_.started.WaitFor(5s));
  // The change comes after the running load took its position; a caller that asks after the change
  // must not be served the older value.
  tracker_->Publish(kPharmacy, {"orders"});
  Async second([&] { return Get("k"); });
  std::this_thread::sleep_for(100ms);
  loader_.gate->Set();
  EXPECT_EQ(first.Join().value_or(-1), 1);
  EXPECT_EQ(second.Join().value_or(-1), 2);
  EXPECT_EQ(MustGet("k"), 2);
}

// Cancelling ends only the caller's wait: the load's context is detached from it and, without a
// deadline, limited to 5 seconds.
TEST_F(CacheTest, CallerThatGivesUpLeavesTheLoadToFinish) {
  loader_.gate.emplace();
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, c = cancel] {
    ASSERT_TRUE(loader_.started.WaitFor(5s));
    std::this_thread::sleep_for(50ms);
    c();
    std::this_thread::sleep_for(100ms);
    loader_.gate->Set();
  });
  auto r = Get("k", kPharmacy, ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kCanceled));
  canceller.join();
  // The load went on under its own limit and stored its value.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(MustGet("k"), 1);
  EXPECT_EQ(loader_.runs.load(), 1);
}

// The load gets the caller's remaining time, about 200 ms, as its limit. Under the default of 5
// seconds, the 3-second wait for its end would fail.
TEST_F(CacheTest, CallerDeadlineBoundsItsLoad) {
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  const time::Stopwatch watch;
  sync::Event ended;
  std::atomic<std::int64_t> tookMs{0};
  // A load that never ends on its own.
  auto r = cache_.Get(ctx, kPharmacy, "k", [&](const Context& lctx) -> Result<int> {
    lctx.Wait();
    tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(watch.Elapsed()).count();
    ended.Set();
    return Fail(lctx.Err());
  });
  cancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kDeadlineExceeded));
  ASSERT_TRUE(ended.WaitFor(3s));
  EXPECT_LT(tookMs.load(), 2000);
  // Lets the failed load leave the group; a call that joined it would get its error instead of run
  // 1.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(MustGet("k"), 1);
}

TEST_F(CacheTest, FullCacheDropsStaleEntriesFirstThenAll) {
  auto fill = [&](int from, int to) {
    for (int i = from; i < to; ++i) MustGet("k" + std::to_string(i));
  };
  fill(0, 1000);
  clock_->Advance(6s);
  fill(1000, kMaxCacheEntries);
  clock_->Advance(5s);  // the first 1000 are stale now, the last 24 fresh
  const int loaded = loader_.runs.load();
  // The map holds 1024 entries and the key is new: the 1000 aged 11 seconds go, the 24 aged 5
  // seconds stay, so k1023 still gives the value of run 1024.
  MustGet("new");
  EXPECT_EQ(MustGet("k1023"), 1024);
  EXPECT_EQ(loader_.runs.load(), loaded + 1);

  // 1024 fresh entries: a new key empties the map before it is stored.
  cache_.Clear();
  fill(0, kMaxCacheEntries);
  const int full = loader_.runs.load();
  MustGet("another");
  EXPECT_EQ(loader_.runs.load(), full + 1);
  MustGet("another");
  MustGet("k5");
  EXPECT_EQ(loader_.runs.load(), full + 2);
}

// The second caller joins the run that throws and must get an error too. It starts no run of its
// own, because only a successful joined result is tried again; hence run 2 at the end.
TEST_F(CacheTest, PanickingLoadStoresNothingAndReleasesEveryCaller) {
  loader_.gate.emplace();
  loader_.panic = true;
  Async first([&] { return Get("k"); });
  ASSERT_TRUE(loader_.started.WaitFor(5s));
  Async second([&] { return Get("k"); });
  std::this_thread::sleep_for(100ms);
  loader_.gate->Set();
  for (const auto& r : {first.Join(), second.Join()}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), singleflight::kErrPanicked));
  }
  loader_.panic = false;
  EXPECT_EQ(MustGet("k"), 2);
}

}  // namespace
}  // namespace veltrano::datachanges
