/*
 * Drives the watcher against a fake feed that keeps what was published, with signatures the tests
 * change between ticks. The first test calls tick directly to show when a change is published and
 * when it is only recorded. The second goes through run, with a timer that does not really wait,
 * and ends the loop by cancelling the context from inside a signature callback.
 */
#include "server/app/feed_watch.h"

#include <gtest/gtest.h>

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
  // The callbacks capture jobs and updates by reference, so assigning to these variables is what
  // the next tick sees as a change.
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
  // This tick without listeners is needed: it empties both memories, so the changed values below
  // are not compared with "refreshing" and "available".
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
                    // The third signature request cancels the context, after which Wait returns
                    // false.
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
  // The signatures are "1", "2" and "3": the first is recorded, the other two each differ from
  // their predecessor and are published.
  EXPECT_EQ(feed->published.size(), 2u);
  EXPECT_EQ(asked.front(), std::chrono::seconds(1));
}

}  // namespace
}  // namespace veltrano::app
