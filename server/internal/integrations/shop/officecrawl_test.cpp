/*
 * Checks which stored parts count as strays, and that the checkpoint's JSON form leaves empty
 * members out yet reads back equal.
 */
#include "server/internal/integrations/shop/officecrawl.h"

#include <gtest/gtest.h>

namespace veltrano::shop {
namespace {

TEST(OfficeCrawl, StrayAmongKeepsTheUnreferencedInTheirOrder) {
  OfficeCrawl crawl;
  // With neither base nor run nothing is referenced, so every stored part is a stray.
  EXPECT_EQ(crawl.StrayAmong({3, 1}), (std::vector<std::int64_t>{3, 1}));
  crawl.Base = OfficeCrawlBase{};
  crawl.Base->Parts = {1, 2};
  crawl.Base->Overlay = 7;
  crawl.Next = OfficeCrawlRun{};
  crawl.Next->Parts = {9};
  crawl.NextPart = 11;  // not a reference
  // 9, 7, 2 and 1 are referenced by the run, the overlay and the base. 11, 5 and 0 remain in the
  // order given.
  EXPECT_EQ(crawl.StrayAmong({11, 9, 5, 7, 2, 0, 1}), (std::vector<std::int64_t>{11, 5, 0}));
}

TEST(OfficeCrawl, StoredFormLeavesEmptyMembersOut) {
  OfficeCrawl crawl;
  crawl.NextPart = 2;
  auto bare = json::Marshal(crawl);
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, R"({"nextPart":2})");
  crawl.StrayParts = true;
  crawl.Next = OfficeCrawlRun{};
  crawl.Next->StartedAt = time::Date(2026, 1, 2, 3, 4, 5);
  // The zero From is missing from the JSON below, while To is written.
  crawl.Next->Windows = {{"confirmed", time::Time(), time::Date(2026, 1, 2)}};
  auto full = json::Marshal(crawl);
  ASSERT_TRUE(full);
  EXPECT_EQ(
      *full,
      R"({"next":{"startedAt":"2026-01-02T03:04:05Z","windows":[{"status":"confirmed","to":"2026-01-02T00:00:00Z"}],)"
      R"("read":0,"expected":0},"nextPart":2,"strayParts":true})");
  OfficeCrawl back;
  ASSERT_FALSE(json::Unmarshal(*full, back));
  EXPECT_EQ(back, crawl);
}

}  // namespace
}  // namespace veltrano::shop
