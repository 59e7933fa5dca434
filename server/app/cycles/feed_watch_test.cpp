#include "server/app/cycles/feed_watch.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "server/app/common/testlog_test.h"

namespace veltrano::app {
namespace {

const tenant::ID kWest = tenant::MustParse("apotheke-west");

class fakeFeed final : public watchedFeed {
 public:
  bool AnyListening() const override { return !listening.empty() || window; }
  std::vector<tenant::ID> Listening() const override { return listening; }
  void Publish(const tenant::ID& scope, std::string_view topic) override {
    published.emplace_back(scope.String(), std::string(topic));
  }
  std::vector<tenant::ID> listening;
  bool window = false;  // the server window follows only the platform scope
  std::vector<std::pair<std::string, std::string>> published;
};

TEST(FeedWatch, PublishesOnlyChangesSeenByAListener) {
  auto feed = std::make_shared<fakeFeed>();
  std::string jobs = "idle";
  std::string updates = "current";
  feedWatch watch(feed, [&](const tenant::ID&) { return jobs; }, {{"updates", [&] { return updates; }}});

  feed->listening = {kWest};
  watch.tick();  // recorded only
  EXPECT_TRUE(feed->published.empty());
  jobs = "refreshing";
  updates = "available";
  watch.tick();
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(feed->published, (P{{"apotheke-west", "data-freshness"}, {"__platform__", "updates"}}));

  // The last listener leaves: both are forgotten; when one returns, the first tick only records.
  feed->published.clear();
  feed->listening.clear();
  watch.tick();
  jobs = "idle";
  updates = "current";
  feed->listening = {kWest};
  watch.tick();
  EXPECT_TRUE(feed->published.empty());
  updates = "installing";
  watch.tick();
  EXPECT_EQ(feed->published, (P{{"__platform__", "updates"}}));
}

TEST(FeedWatch, RunTicksUntilTheContextEnds) {
  class firing final : public onceTimer {
   public:
    bool Wait(const Context& ctx) override { return !ctx.Done(); }
    void Stop() override {}
  };
  auto feed = std::make_shared<fakeFeed>();
  feed->listening = {kWest};
  auto [ctx, cancel] = WithCancel(Context());
  int ticks = 0;
  feedWatch watch(feed,
                  [&, cancel = cancel](const tenant::ID&) {
                    if (++ticks == 3) cancel();
                    return std::to_string(ticks);
                  },
                  {});
  std::vector<time::Duration> asked;
  watch.run(ctx, [&](time::Duration d) -> std::unique_ptr<onceTimer> {
    asked.push_back(d);
    return std::make_unique<firing>();
  });
  EXPECT_EQ(ticks, 3);
  EXPECT_EQ(feed->published.size(), 2u);
  EXPECT_EQ(asked.front(), std::chrono::seconds(1));
}

// Started on its own thread, the watch ends with its context and wait returns; a signature that throws
// stops it under the guard with one error record instead of ending the process.
TEST(FeedWatch, StartedWatchIsGuardedAndJoined) {
  class untilCancelled final : public onceTimer {
   public:
    bool Wait(const Context& ctx) override {
      ctx.Wait();
      return false;
    }
    void Stop() override {}
  };
  auto feed = std::make_shared<fakeFeed>();
  feed->listening = {kWest};
  auto [ctx, cancel] = WithCancel(Context());
  auto running =
      startFeedWatch(ctx, feed, nullptr, {{"updates", [] { return std::string("current"); }}},
                     [](time::Duration) -> std::unique_ptr<onceTimer> { return std::make_unique<untilCancelled>(); });
  ASSERT_NE(running, nullptr);
  cancel();
  running->wait();
  running->wait();  // a second wait returns at once

  class firing final : public onceTimer {
   public:
    bool Wait(const Context& ctx) override { return !ctx.Done(); }
    void Stop() override {}
  };
  auto records = std::make_shared<log::Recorder>();
  const log::Logger logger(records);
  // A throwing pass is logged and the next pass runs: the watch ends only with its context.
  auto [watching, stopWatching] = WithCancel(Context());
  int calls = 0;
  auto throwing = startFeedWatch(
      watching, feed, nullptr,
      {{"trust",
        [&calls, stop = stopWatching]() -> std::string {
          if (++calls == 2) throw std::runtime_error("trust state unreadable");
          if (calls == 3) stop();
          return "ok";
        }}},
      [](time::Duration) -> std::unique_ptr<onceTimer> { return std::make_unique<firing>(); }, &logger);
  throwing->wait();
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(records->Count(), 1u);
  EXPECT_EQ(records->records[0].level, log::Level::Error);
  EXPECT_EQ(records->records[0].message, "feed watch pass failed");

  datachanges::Tracker* none = nullptr;
  EXPECT_EQ(startFeedWatch(Context(), none, {}, nullptr), nullptr);
}

}  // namespace
}  // namespace veltrano::app
