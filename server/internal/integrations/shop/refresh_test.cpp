#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/shoptest/partner.h"

namespace veltrano::shop {
namespace {

using orders::Status;
using shoptest::Answer;
using shoptest::Seen;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);

// Gives 0 for a URI that does not parse. A URI that parses but has no page number makes std::stoll
// throw, so handlers using this must only see list requests.
std::int64_t PageOf(const Seen& s) {
  auto u = net::ParseRequestURI(s.RequestURI);
  return u ? std::stoll(u->Query().Get("page")) : 0;
}

// A page of n rows numbered from the page, with the given page count.
std::string Page(std::int64_t page, int n, std::int64_t pageCount, const std::string& status = "new") {
  std::string rows;
  for (int i = 0; i < n; ++i) {
    rows += (rows.empty() ? "" : ",") +
            Sprintf(R"({"orderNumber":"P%d-%d","reservationStatus":%q,"createdAt":"2026-03-01T10:00:00Z"})", page, i,
                    status);
  }
  // The page size is fixed at 50, so n = 50 scripts a full page and a smaller n a short one. A
  // pageCount of 0 plays a shop that does not tell its count.
  return Sprintf(R"({"data":{"orders":[%s],"meta":{"pagination":{"page":%d,"pageSize":50,"pageCount":%d,"total":0}}}})",
                 rows, page, pageCount);
}

class Refresh : public ::testing::Test {
 protected:
  Refresh() {
    PartnerSettings s = shoptest::StandInSettings(standin_, kPharmacy, T0);
    // Returning at once lets the client's pauses cost no time.
    s.Pace = [](const Context&, time::Duration) { return Error(); };
    partner_ = *NewPartner(std::move(s));
    budget_ = partner_->newOrderRefreshBudget();
  }
  Result<Partner::crawledList> Crawl(Status status, std::int64_t window = 0) {
    return partner_->crawlStatus(Context(), status, window, *budget_, false);
  }

  shoptest::StandIn standin_;
  std::shared_ptr<Partner> partner_;
  std::unique_ptr<orderRefreshBudget> budget_;
};

TEST_F(Refresh, PageRules) {
  struct row {
    std::string name;
    std::function<std::string(std::int64_t page)> pages;
    std::size_t requests, rows;
    bool truncated;
  };
  const std::vector<row> rows = {
      {"a full page with one page in all ends", [](std::int64_t p) { return Page(p, 50, 1); }, 1, 50, false},
      {"a full page without a page count asks again", [](std::int64_t p) { return Page(p, p == 1 ? 50 : 10, 0); }, 2,
       60, false},
      {"a short page ends whatever the count says", [](std::int64_t p) { return Page(p, 3, 5); }, 1, 3, false},
      {"the page count ends the list", [](std::int64_t p) { return Page(p, 50, 3); }, 3, 150, false},
      {"after page 20 the list is cut short", [](std::int64_t p) { return Page(p, 50, 0); }, 20, 1000, true},
  };
  for (const auto& c : rows) {
    standin_.Serve([&](const Seen& s) { return Answer{200, c.pages(PageOf(s)), {}}; });
    const std::size_t before = standin_.Count();
    budget_ = partner_->newOrderRefreshBudget();
    // Room for more than 20 requests, so that the last case ends at the page limit and not at the
    // budget.
    budget_->maxRequests = 100;
    auto got = Crawl(Status::kNew);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(standin_.Count() - before, c.requests) << c.name;
    EXPECT_EQ(got->rows.size(), c.rows) << c.name;
    EXPECT_EQ(got->truncated, c.truncated) << c.name;
  }
}

TEST_F(Refresh, OnlyTheWindowedStatusesCarryUpdatedSince) {
  standin_.Serve([](const Seen& s) { return Answer{200, Page(PageOf(s), 0, 1), {}}; });
  ASSERT_TRUE(Crawl(Status::kComplete, 30));
  ASSERT_TRUE(Crawl(Status::kCanceled, 0));
  const auto seen = standin_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // T0 is 4 March 10:00, and 30 days earlier is 2 February 10:00. The window of 0 below leaves the
  // parameter out.
  EXPECT_EQ(seen[0].RequestURI,
            "/api/v1/orders?page=1&pageSize=50&reservationStatus=complete&updatedSince=2026-02-02T10%3A00%3A00Z");
  EXPECT_EQ(seen[1].RequestURI, "/api/v1/orders?page=1&pageSize=50&reservationStatus=canceled");
}

TEST_F(Refresh, BudgetRefusals) {
  standin_.Serve([](const Seen& s) { return Answer{200, Page(PageOf(s), 50, 0), {}}; });
  // The reserve keeps the rows read so far and marks the list cut short.
  budget_->owed = 19;
  // The scripted pages are full and carry no page count, so they never end the list themselves.
  // Stopping at 50 rows shows that the 19 owed requests held back page two.
  auto reserved = Crawl(Status::kNew);
  ASSERT_TRUE(reserved) << reserved.error().Text();
  EXPECT_EQ(reserved->rows.size(), 50u);
  EXPECT_TRUE(reserved->truncated);

  // A spent budget gives no rows and the error.
  budget_->total = budget_->maxRequests;
  auto spent = Crawl(Status::kNew);
  ASSERT_FALSE(spent);
  EXPECT_TRUE(apperr::HasCode(spent.error(), "data.run_budget_spent"));

  // A failed page is the error too.
  standin_.Always(Answer{500, "{}", {}});
  // The old budget is spent and would refuse before the failing page was asked for.
  budget_ = partner_->newOrderRefreshBudget();
  EXPECT_TRUE(apperr::HasCode(Crawl(Status::kNew).error(), "partner.upstream"));
}

TEST_F(Refresh, OrderSnapshotsAndInvalidation) {
  EXPECT_TRUE(apperr::HasCode(partner_->OrderSnapshots(Context(), kPharmacy).error(), "data.snapshot_cold"));
  EXPECT_TRUE(apperr::HasCode(partner_->OrderSnapshots(Context(), tenant::MustParse("apotheke-sued")).error(),
                              "tenant.unknown"));
  Order a;
  a.Number = "A1";
  a.Status = "new";
  StatusLists lists;
  // Each status needs an entry, even an empty one, because a status that was never cached leaves
  // the snapshots cold.
  for (Status s : orders::AllStatuses()) lists[s] = {};
  lists[Status::kNew] = {a};
  lists[Status::kConfirmed] = {a};  // the same order twice stays twice
  ASSERT_FALSE(partner_->storeOrderCaches(
      Context(), kPharmacy, 0, 0, lists, nullptr,
      OrderDetailSnapshot{std::vector<Order>{}, std::vector<std::string>{}, T0, false, std::nullopt}));
  auto all = partner_->OrderSnapshots(Context(), kPharmacy);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->size(), 2u);

  ASSERT_FALSE(partner_->InvalidateOrders(Context(), kPharmacy));
  EXPECT_TRUE(apperr::HasCode(partner_->OrderSnapshots(Context(), kPharmacy).error(), "data.snapshot_cold"));
}

}  // namespace
}  // namespace veltrano::shop
