/*
 * Runs a repository through a fixed series of calls and checks what can be read back after each
 * stage, using only the interface. The factory must deliver an empty repository, because later
 * steps build on entries left by earlier ones and one check counts the whole list. Bought makes
 * complete labels and Find picks one out of a listing. A failed ASSERT leaves only the current
 * check function, so the caller continues after it.
 */
#include "server/internal/domain/shipping/shippingtest/contract.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::shipping::shippingtest {

namespace {

Label Bought(std::string order, std::string tracking) {
  Label l;
  l.Order = std::move(order);
  l.Tracking = std::move(tracking);
  l.Carrier = Carrier::kDHL;
  l.Level = ServiceLevel::kStandard;
  // The explicit length of 11 keeps the zero byte and the \xff after it; without it the string
  // would end at the zero byte. A store that treats the document as text fails the comparison.
  l.PDF = std::string("%PDF-1.4\n\0\xff", 11);
  l.Filename = LabelFilename(l.Order);
  l.ContentType = "application/pdf";
  // The fraction of 123456 microseconds shows whether a repository cuts times to seconds or
  // milliseconds.
  l.CreatedAt = time::Time::FromUnixMicro(1767323045123456);
  return l;
}

// Points into the given list, so the result is valid only until that list is changed or replaced.
// Null when the order is absent.
const Label* Find(const std::vector<Label>& list, const std::string& order) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Label& l) { return l.Order == order; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

void CheckLabelRepository(const LabelRepositoryFactory& make, const tenant::ID& tenant) {
  const Context ctx;
  auto repo = make();
  ASSERT_TRUE(repo);

  auto absent = repo->Label(ctx, tenant, "C-1");
  ASSERT_TRUE(absent) << absent.error().Text();
  EXPECT_FALSE(absent->has_value()) << "an order without label is not found, without error";

  const Label first = Bought("C-1", "JJD0001");
  ASSERT_FALSE(repo->Store(ctx, tenant, first));
  auto read = repo->Label(ctx, tenant, "C-1");
  ASSERT_TRUE(read && read->has_value());
  Label got = **read;
  // A repository may assign its own revision, so it is cleared before the label is compared as a
  // whole.
  got.Revision = 0;
  EXPECT_EQ(got, first);

  Label second = Bought("C-1", "JJD0002");
  second.Level = ServiceLevel::kExpress;
  ASSERT_FALSE(repo->Store(ctx, tenant, second)) << "storing again replaces";
  read = repo->Label(ctx, tenant, "C-1");
  ASSERT_TRUE(read && read->has_value());
  EXPECT_EQ((*read)->Tracking, "JJD0002");
  EXPECT_EQ((*read)->Level, ServiceLevel::kExpress);

  ASSERT_FALSE(repo->Store(ctx, tenant, Bought("C-2", "JJD0003")));
  auto list = repo->List(ctx, tenant);
  ASSERT_TRUE(list) << list.error().Text();
  // Two, not three: the second label for C-1 replaced the first.
  EXPECT_EQ(list->size(), 2u);
  ASSERT_NE(Find(*list, "C-2"), nullptr);
  EXPECT_EQ(Find(*list, "C-2")->Tracking, "JJD0003");

  ASSERT_FALSE(repo->Delete(ctx, tenant, "C-1"));
  read = repo->Label(ctx, tenant, "C-1");
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->has_value());
}

void CheckRecoveryRepository(const RecoveryRepositoryFactory& make, const tenant::ID& tenant) {
  const Context ctx;
  auto repo = make();
  ASSERT_TRUE(repo);
  const time::Time at = time::Time::FromUnixMicro(1767323045000001);

  EXPECT_FALSE(repo->Release(ctx, tenant, "R-0")) << "releasing an absent entry succeeds";

  // Of many racing claimants exactly one wins.
  constexpr int kRacers = 8;
  std::atomic<int> wins = 0;
  std::atomic<int> failures = 0;
  {
    // The threads join when this vector goes out of scope, so the counters below are read only
    // after every racer has finished.
    std::vector<std::jthread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&] {
        auto claimed = repo->Claim(ctx, tenant, "R-1", at);
        // Losing the race is a successful call with the value false; only a real error counts as a
        // failure.
        if (!claimed) {
          ++failures;
        } else if (*claimed) {
          ++wins;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wins.load(), 1);

  auto pending = repo->Pending(ctx, tenant);
  ASSERT_TRUE(pending) << pending.error().Text();
  const Label* claim = Find(*pending, "R-1");
  ASSERT_NE(claim, nullptr);
  EXPECT_TRUE(claim->Tracking.empty() && claim->URL.empty() && claim->PDF.empty()) << "a claim carries no receipt";
  EXPECT_EQ(claim->CreatedAt, at);

  // The receipt replaces the claim.
  const Label receipt = Bought("R-1", "JJD0100");
  ASSERT_FALSE(repo->Retain(ctx, tenant, receipt));
  pending = repo->Pending(ctx, tenant);
  ASSERT_TRUE(pending);
  ASSERT_NE(Find(*pending, "R-1"), nullptr);
  EXPECT_EQ(Find(*pending, "R-1")->Tracking, "JJD0100");
  // Compares the complete document, including its zero byte.
  EXPECT_EQ(Find(*pending, "R-1")->PDF, receipt.PDF);
  auto again = repo->Claim(ctx, tenant, "R-1", at);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "a receipt blocks a claim";

  ASSERT_FALSE(repo->Retain(ctx, tenant, Bought("R-2", "JJD0200"))) << "a receipt needs no claim before it";
  // Releasing one order must leave the receipt of the other in place.
  ASSERT_FALSE(repo->Release(ctx, tenant, "R-1"));
  pending = repo->Pending(ctx, tenant);
  ASSERT_TRUE(pending);
  EXPECT_EQ(Find(*pending, "R-1"), nullptr);
  EXPECT_NE(Find(*pending, "R-2"), nullptr);
  auto after = repo->Claim(ctx, tenant, "R-1", at);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after) << "a released order can be claimed again";
}

}  // namespace veltrano::shipping::shippingtest
