/*
 * Drives the queue on one thread, playing both the shell that pushes and pumps and the page that
 * finishes scripts. One test floods it past its waiting limit, the other fills the running limit.
 */
#include "desktop/internal/nativewindow/pagequeue.h"

#include <gtest/gtest.h>

namespace veltrano::nativewindow {
namespace {

TEST(PageQueue, APageThatFallsBehindHoldsABoundedQueue) {
  pageQueue q;
  EXPECT_TRUE(q.Push("first", "1")) << "the first event schedules the pump";
  EXPECT_FALSE(q.Push("second", "1")) << "one pump is scheduled at a time";
  auto running = q.Take();
  EXPECT_EQ(running, (std::vector<std::string>{"first", "second"}));

  // The page takes nothing more while a flood of two streams arrives, with one stream's end among it.
  for (int i = 0; i < 100000; ++i) {
    (void)q.Push("one " + std::to_string(i), "1");
    (void)q.Push("two " + std::to_string(i), "2");
    if (i == 50000) (void)q.Push("end of three");
  }
  EXPECT_LE(q.Waiting(), kMaxWaitingPageEvents);
  // Frees the slots of "first" and "second", which were held through the whole flood.
  q.Done();
  q.Done();
  std::vector<std::string> delivered;
  for (auto batch = q.Take(); !batch.empty(); batch = q.Take()) {
    EXPECT_LE(batch.size(), static_cast<std::size_t>(kMaxRunningPageEvents));
    for (auto& s : batch) {
      delivered.push_back(s);
      // Without this the ninth script would never be handed out and the loop would end early.
      q.Done();
    }
  }
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), "end of three"), 1) << "an unkeyed event always goes";
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), "one 99999"), 1) << "the newest of each key goes";
  EXPECT_EQ(std::count(delivered.begin(), delivered.end(), "two 99999"), 1);
  // The flood pushed 2 x 100000 + 1 scripts, and each was either dropped or delivered; the first
  // two left before it.
  EXPECT_EQ(q.Dropped() + delivered.size(), 200001u);
}

TEST(PageQueue, AtMostAFewRunInThePageAtOnce) {
  pageQueue q;
  for (int i = 0; i < 20; ++i) (void)q.Push(std::to_string(i));
  EXPECT_EQ(q.Take().size(), static_cast<std::size_t>(kMaxRunningPageEvents));
  EXPECT_TRUE(q.Take().empty()) << "nothing more until the page has run one";
  q.Done();
  // Scripts 0 to 7 went in the first batch, so the one freed slot takes "8".
  EXPECT_EQ(q.Take(), std::vector<std::string>{std::to_string(kMaxRunningPageEvents)});
  EXPECT_FALSE(q.Push("late")) << "the page is full: its next run pumps";
  // 20 - 8 - 1 + 1 leaves 12 waiting, "late" among them.
  EXPECT_EQ(q.Waiting(), 20u - kMaxRunningPageEvents - 1 + 1);
}

}  // namespace
}  // namespace veltrano::nativewindow
