#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/shoptest/partner.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;
using orders::Status;
using shoptest::Answer;
using shoptest::Seen;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);

// A row as left by a detail read at the given time; a zero time makes it an unread one. No proof
// time is set.
Order Read(std::string number, time::Time at, std::string status = "new") {
  Order o;
  o.Number = std::move(number);
  o.Status = std::move(status);
  o.LinesReadAt = at;
  return o;
}

class Reuse : public ::testing::Test {
 protected:
  Reuse() {
    PartnerSettings s = shoptest::StandInSettings(standin_, kPharmacy, T0);
    // Lets requests go out without waiting.
    s.Pace = [](const Context&, time::Duration) { return Error(); };
    partner_ = *NewPartner(std::move(s));
    // One budget serves the whole test, so several plans in a test draw on the same one.
    budget_ = partner_->newOrderRefreshBudget();
  }
  void Cache(std::vector<Order> news, std::vector<Order> confirmed, std::optional<std::vector<Order>> queue = {}) {
    StatusLists lists;
    // Every status gets a list, so the ones a test does not fill are cached as empty and not
    // missing.
    for (Status s : orders::AllStatuses()) lists[s] = {};
    lists[Status::kNew] = std::move(news);
    lists[Status::kConfirmed] = std::move(confirmed);
    std::optional<ReservationQueueSnapshot> pending;
    if (queue) pending = ReservationQueueSnapshot{std::move(*queue), T0, true};
    ASSERT_FALSE(partner_->storeOrderCaches(
        Context(), kPharmacy, partner_->lists->generationOf(kPharmacy), partner_->details->generationOf(kPharmacy),
        lists, nullptr, OrderDetailSnapshot{std::vector<Order>{}, std::vector<std::string>{}, T0, false, pending}));
  }

  shoptest::StandIn standin_;
  std::shared_ptr<Partner> partner_;
  std::unique_ptr<orderRefreshBudget> budget_;
};

// A1 is exactly 24 hours old and stays, while A2 is one nanosecond older and drops out. A3 was
// read in the future and is only counted, " A4" is padded and A5 was never read. That leaves A1,
// B1 and Q1.
TEST_F(Reuse, HeldRowsAreAtMostADayOld) {
  Order queued = Read("Q1", T0 - 1h, "confirmed");
  queued.Lines = {Line{}};
  Cache({Read("A1", T0 - 24h), Read("A2", T0 - 24h - 1ns), Read("A3", T0 + 1s), Read(" A4", T0),
         Read("A5", time::Time()), Read("Q1", T0 - 2h)},
        {Read("B1", T0 - 1min, "confirmed")}, std::vector<Order>{queued});
  auto [held, future] = partner_->reusableReservationRows(Context(), kPharmacy, T0);
  EXPECT_EQ(future, 1);
  EXPECT_EQ(held.size(), 3u);
  EXPECT_TRUE(held.contains("A1"));
  EXPECT_TRUE(held.contains("B1"));
  ASSERT_TRUE(held.contains("Q1"));
  EXPECT_EQ(held.at("Q1").LinesReadAt, T0 - 1h);  // the queue row overwrites the list row
}

TEST_F(Reuse, AChangeListingProvesTheHeldDetails) {
  Order proven = Read("A1", T0 - 3h);
  // The proof makes A1 count from half an hour ago instead of three hours, so it does not set the
  // start of the listing.
  proven.LinesProvenAt = T0 - 30min;
  Cache({proven, Read("A2", T0 - 1h)}, {});
  standin_.Serve([](const Seen&) {
    return Answer{200,
                  R"({"data":{"orders":[{"orderNumber":" A2 ","reservationStatus":"new"}],)"
                  R"("meta":{"pagination":{"page":1,"pageSize":50,"pageCount":1,"total":1}}}})",
                  {}};
  });
  auto plan = partner_->planDetailReuse(Context(), kPharmacy, T0, *budget_);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_TRUE(plan->usable);
  EXPECT_FALSE(plan->unproven);
  EXPECT_EQ(plan->provenAt, T0);
  // The padded number from the answer is trimmed, otherwise it would not match the held A2.
  EXPECT_EQ(plan->changed, std::set<std::string>{"A2"});
  // The oldest proof is A2's read at T0 - 1 h, the listing starts 120 s before it.
  ASSERT_EQ(standin_.Count(), 1u);
  EXPECT_EQ(standin_.Requests()[0].RequestURI,
            "/api/v1/orders?page=1&pageSize=50&updatedSince=2026-03-04T08%3A58%3A00Z");
  // Only A1 is reusable: A2 is in the change listing and N1 is not held, which makes two fresh
  // rows.
  EXPECT_EQ(plan->freshRows(Status::kNew, {Read("A1", T0), Read("A2", T0), Read("N1", T0)}), 2);
  EXPECT_EQ(plan->freshRows(Status::kConfirmed, {Read("A1", T0)}), 1);  // held under another status
}

// The listing is complete, but its one row is blank and cannot be matched, so A1 must be read
// again although it is only an hour old.
TEST_F(Reuse, ARowWithoutANumberLeavesThePlanUnusable) {
  Cache({Read("A1", T0 - 1h)}, {});
  standin_.Serve([](const Seen&) {
    return Answer{200,
                  R"({"data":{"orders":[{"orderNumber":"  ","reservationStatus":"new"}],)"
                  R"("meta":{"pagination":{"page":1,"pageSize":50,"pageCount":1,"total":1}}}})",
                  {}};
  });
  auto plan = partner_->planDetailReuse(Context(), kPharmacy, T0, *budget_);
  ASSERT_TRUE(plan) << plan.error().Text();
  EXPECT_FALSE(plan->usable);
  EXPECT_TRUE(plan->unproven);
  EXPECT_EQ(plan->freshRows(Status::kNew, {Read("A1", T0)}), 1);

  // Nothing held: no listing, nothing unproven.
  Cache({}, {});
  // The first plan has already made a request, so the count is compared with this value and not
  // with zero.
  const std::size_t before = standin_.Count();
  auto none = partner_->planDetailReuse(Context(), kPharmacy, T0, *budget_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->usable || none->unproven);
  EXPECT_EQ(standin_.Count(), before);
}

}  // namespace
}  // namespace veltrano::shop
