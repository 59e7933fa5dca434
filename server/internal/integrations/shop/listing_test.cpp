/*
 * Tests the filtered listing against a scripted partner server that answers each request by its
 * page number. Row and Page build the JSON bodies, and the fixture connects a Partner to that
 * server, a simulated clock and a captured log. Most tests go through List, which calls
 * filteredOrders with a budget that grants every request, so the request counts show the paging
 * logic alone. One case goes through FilteredOrders to cover the partner's own budget and pacing.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log/log.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/shoptest/partner.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;
using shoptest::Answer;
using shoptest::Seen;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);

// The default status is the one the listing tests filter on, so a row passes unless a test gives
// it another.
std::string Row(const std::string& number, const std::string& status = "inprocess",
                const std::string& created = "2026-03-01T10:00:00Z") {
  return Sprintf(R"({"orderNumber":%q,"reservationStatus":%q,"createdAt":%q})", number, status, created);
}

// One page: the rows and the paging data as given.
std::string Page(const std::vector<std::string>& rows, std::int64_t page, std::int64_t count, std::int64_t total,
                 std::int64_t size = 50) {
  // Rows are pasted in as finished JSON. With no rows the body holds an empty array, which the
  // client treats differently from a null orders value.
  std::string joined;
  for (const auto& r : rows) joined += (joined.empty() ? "" : ",") + r;
  return Sprintf(
      R"({"data":{"orders":[%s],"meta":{"pagination":{"page":%d,"pageSize":%d,"pageCount":%d,"total":%d}}}})", joined,
      page, size, count, total);
}

// The page number the client asked for, or 0 when the URI does not parse.
std::int64_t PageOf(const Seen& s) {
  auto u = net::ParseRequestURI(s.RequestURI);
  return u ? std::stoll(u->Query().Get("page")) : 0;
}

// A budget that never refuses or pauses. The base class is given a null pace and an empty ledger,
// which works here because the override uses neither.
class grantAll final : public orderRefreshBudget {
 public:
  grantAll()
      : orderRefreshBudget(
            nullptr, [] { return T0; }, std::shared_ptr<shoprate::Ledger>()) {}
  Error beforeRequest(const Context&) override { return Error(); }
};

class Listing : public ::testing::Test {
 protected:
  // The client paces on a clock of its own that each pause moves on, so the rate ledger's gaps are
  // kept without waiting them out.
  Listing() : previous_(log::Default()) {
    // The handler writes into logs_, so the destructor must put the previous logger back before
    // that stream is destroyed.
    log::SetDefault(log::Logger(std::make_shared<log::TextHandler>(logs_)));
    PartnerSettings s = shoptest::StandInSettings(standin_, kPharmacy, T0);
    s.RefreshClock = [this] { return paceNow_; };
    // Records the pause, moves the clock on by its length and reports success at once, so sixty
    // paced requests take no real waiting time.
    s.Pace = [this](const Context&, time::Duration d) {
      paced_.push_back(d);
      paceNow_ = paceNow_ + d;
      return Error();
    };
    partner_ = *NewPartner(std::move(s));
  }
  ~Listing() override { log::SetDefault(previous_); }

  // Serves page i as pages(i).
  void Pages(std::function<std::string(std::int64_t)> pages) {
    // Replaces the script but not the record of requests. The server's count runs on through a
    // test, which is why later checks subtract an earlier count.
    standin_.Serve([pages](const Seen& s) { return Answer{200, pages(PageOf(s)), {}}; });
  }
  // The default ceiling is the same as kFilteredOrdersPages; a test passes a smaller one to reach
  // the limit with fewer pages.
  Result<std::vector<Order>> List(const PartnerOrderFilter& f, std::int64_t ceiling = 60) {
    grantAll budget;
    return partner_->filteredOrders(Context(), budget, ceiling, f);
  }

  // The order of these members matters. The callbacks held by partner_ point at paceNow_ and
  // paced_, and its requests go to standin_, so partner_ is declared last and released first.
  std::ostringstream logs_;
  log::Logger previous_;
  time::Time paceNow_ = T0;
  std::vector<time::Duration> paced_;
  shoptest::StandIn standin_;
  std::shared_ptr<Partner> partner_;
};

TEST(PartnerOrderFilter, QueryAndMatches) {
  PartnerOrderFilter f;
  f.CreatedFrom = time::Date(2026, 3, 1, 0, 0, 0);
  // The offset changes how the time is written, not the moment it names, so the query below still
  // shows midnight UTC plus half a second.
  f.CreatedTo = time::Date(2026, 3, 2, 0, 0, 0, 500000000).WithOffset(3600);
  f.UpdatedSince = time::Date(2026, 3, 1, 12, 0, 0, 120000000);
  f.ReservationStatus = "inprocess";
  f.PaymentStatus = "paid";
  f.PrescriptionStatus = "received";
  auto q = f.query();
  ASSERT_TRUE(q) << q.error().Text();
  // Encode sorts the parameters by name, so the order of the Set calls does not matter. Fractions
  // lose their trailing zeros: 120000000 ns becomes .12.
  EXPECT_EQ(q->Encode(),
            "createdFrom=2026-03-01T00%3A00%3A00Z&createdTo=2026-03-02T00%3A00%3A00.5Z&pageSize=50&"
            "paymentStatus=paid&prescriptionStatus=received&reservationStatus=inprocess&"
            "updatedSince=2026-03-01T12%3A00%3A00.12Z");
  EXPECT_EQ(f.describe().find("pageSize"), std::string::npos);

  struct Bad {
    std::string name;
    PartnerOrderFilter f;
    std::string code;
  };
  PartnerOrderFilter backwards;
  backwards.CreatedFrom = T0;
  backwards.CreatedTo = T0 - 1s;
  PartnerOrderFilter upper;
  upper.ReservationStatus = "NEW";
  PartnerOrderFilter payment;
  payment.PaymentStatus = "Paid";
  PartnerOrderFilter prescription;
  prescription.PrescriptionStatus = "missing";
  // Each filter has exactly one bad field. "NEW" and "Paid" show that the words are matched with
  // their case.
  for (const auto& c : std::vector<Bad>{{"backwards", backwards, "validation.malformed"},
                                        {"upper", upper, "order.status_unknown"},
                                        {"payment", payment, "validation.malformed"},
                                        {"prescription", prescription, "validation.malformed"}}) {
    auto got = c.f.query();
    ASSERT_FALSE(got) << c.name;
    // An unknown status comes back as an OrderError and the other refusals as plain coded errors,
    // so a case passes if either form carries the code.
    const auto* domain = errors::As<orders::OrderError>(got.error());
    EXPECT_TRUE(apperr::HasCode(got.error(), c.code) || (domain != nullptr && domain->Code == c.code))
        << c.name << ": " << got.error().Text();
  }
  // Kept in a variable because the pointer from errors::As refers into the error and is still read
  // in the checks below.
  const Error unknownErr = upper.query().error();
  const auto* unknown = errors::As<orders::OrderError>(unknownErr);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->Code, "order.status_unknown");
  EXPECT_EQ(unknown->Value, "NEW");

  // The created window, with and without the allowance after CreatedTo.
  PartnerOrderFilter window;
  window.CreatedTo = T0;
  Order o;
  // Half a second past CreatedTo is outside without slack and inside with 1s, while exactly 1s
  // past is outside again because the slack's end is exclusive.
  o.CreatedAt = T0 + 500ms;
  EXPECT_FALSE(window.matches(o));
  window.createdToSlack = 1s;
  EXPECT_TRUE(window.matches(o));
  o.CreatedAt = T0 + 1s;
  EXPECT_FALSE(window.matches(o));
  // A row without a creation time cannot be shown to lie in the window, so it fails even with
  // slack.
  o.CreatedAt = time::Time();
  EXPECT_FALSE(window.matches(o));
  // UpdatedSince alone leaves matches true, here even for a row with no creation time, since rows
  // are not tested against it.
  PartnerOrderFilter updated;
  updated.UpdatedSince = T0;
  EXPECT_TRUE(updated.matches(o));
}

TEST_F(Listing, ReadsEveryPage) {
  Pages([](std::int64_t i) {
    // Both pages report two pages and three rows in total, which is what 2 + 1 rows add up to.
    if (i == 1) return Page({Row("1"), Row("2")}, 1, 2, 3);
    return Page({Row("3")}, 2, 2, 3);
  });
  PartnerOrderFilter f;
  f.ReservationStatus = "inprocess";
  f.UpdatedSince = T0;
  auto got = List(f);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[2].Number, "3");
  auto seen = standin_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The second request repeats the whole filter; only the page number changes.
  EXPECT_EQ(seen[1].RequestURI,
            "/api/v1/orders?page=2&pageSize=50&reservationStatus=inprocess&updatedSince=2026-03-04T10%3A00%3A00Z");

  // An empty listing is a success: page 1 of 0 with no rows passes the paging check, and zero rows
  // equal the total of zero.
  Pages([](std::int64_t) { return Page({}, 1, 0, 0); });
  auto empty = List(PartnerOrderFilter{});
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  // Two requests for the first listing and one for the empty one, so no further page was asked
  // for.
  EXPECT_EQ(standin_.Count(), 3u);
}

TEST_F(Listing, TooLongListings) {
  PartnerOrderFilter f;
  f.ReservationStatus = "inprocess";
  // 61 pages of 50 rows make 3050, one page more than the ceiling of 60. The row fits the filter,
  // so the length is the reported cause.
  Pages([](std::int64_t i) { return Page({Row("1")}, i, 61, 3050); });
  auto tooLong = List(f);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(apperr::HasCode(tooLong.error(), "order.source_mismatch"));
  // The page and row counts must stay reachable through the wrapped errors, because a caller that
  // splits its window reads them from there.
  const auto* cut = errors::As<filterTooLong>(tooLong.error());
  ASSERT_NE(cut, nullptr) << tooLong.error().Text();
  EXPECT_EQ(cut->pages, 61);
  EXPECT_EQ(cut->total, 3050);
  EXPECT_NE(tooLong.error().Text().find("shop: the shop refused the request (shop: the filtered listing has 61 pages"),
            std::string::npos)
      << tooLong.error().Text();
  // The length is known from page 1, so no second page is requested.
  EXPECT_EQ(standin_.Count(), 1u);
  EXPECT_NE(logs_.str().find("Zerediva order listing is longer than one listing may read"), std::string::npos);
  EXPECT_NE(logs_.str().find("maxPages=60"), std::string::npos) << logs_.str();

  // A first page outside the filter: the partner ignored it.
  Pages([](std::int64_t i) { return Page({Row("1"), Row("2", "complete")}, i, 61, 3050); });
  auto ignored = List(f);
  ASSERT_FALSE(ignored);
  EXPECT_TRUE(apperr::HasCode(ignored.error(), "order.source_mismatch"));
  // No filterTooLong here: splitting the window would not help when the partner returns rows
  // outside the filter.
  EXPECT_EQ(errors::As<filterTooLong>(ignored.error()), nullptr);
  EXPECT_TRUE(errors::Is(ignored.error(), kErrShopRefused));
  EXPECT_NE(logs_.str().find("Zerediva order listing ignored its filter"), std::string::npos);
  EXPECT_NE(logs_.str().find("returnedStatus=complete"), std::string::npos) << logs_.str();

  // Through FilteredOrders 60 pages are read whole, each after the gap the rate ledger asks for.
  Pages([](std::int64_t i) { return Page({Row(std::to_string(i))}, i, 60, 60); });
  const std::size_t listed = standin_.Count();
  paced_.clear();
  auto sixty = partner_->FilteredOrders(Context(), kPharmacy, f);
  ASSERT_TRUE(sixty) << sixty.error().Text();
  ASSERT_EQ(sixty->size(), 60u);
  EXPECT_EQ(sixty->back().Number, "60");
  EXPECT_EQ(standin_.Count() - listed, 60u);
  EXPECT_EQ(paced_.size(), 60u) << "the pages above went out at T0 too, so even the first waits";

  // A page count that grows past the ceiling fails before the request beyond it.
  Pages([](std::int64_t i) { return Page({Row(std::to_string(i))}, i, i == 1 ? 2 : 3, 3); });
  const std::size_t before = standin_.Count();
  auto grown = List(f, 2);
  ASSERT_FALSE(grown);
  EXPECT_TRUE(apperr::HasCode(grown.error(), "order.source_mismatch"));
  EXPECT_EQ(standin_.Count() - before, 2u);
}

TEST_F(Listing, PagesThatDisagree) {
  // One scripted listing and its expected outcome. ok comes last and defaults to false, so only a
  // case that should succeed has to name it.
  struct Case {
    std::string name;
    bool stable;
    std::function<std::string(std::int64_t)> pages;
    std::string code;
    Error cause;  // empty: none expected
    bool ok = false;
  };
  // Builds a listing that claims two pages on both of them, so that only the rows and the totals
  // can disagree.
  const auto two = [](std::vector<std::string> first, std::int64_t total1, std::vector<std::string> second,
                      std::int64_t total2) {
    return [=](std::int64_t i) { return i == 1 ? Page(first, 1, 2, total1) : Page(second, 2, 2, total2); };
  };
  // The first three cases share their rows and differ in stableTotal or the second total. With
  // stableTotal the change from 100 to 101 is refused at once; without it only the last total
  // counts, so 2 matches the two rows read and 101 does not. The cases after them break one rule
  // each, about rows first and then about paging data.
  for (const auto& c : std::vector<Case>{
           {"total grows, stable", true, two({Row("1")}, 100, {Row("2")}, 101), "order.source_mismatch",
            kErrListingChanged},
           {"total grows, counted", false, two({Row("1")}, 100, {Row("2")}, 2), "", Error(), true},
           {"total grows, not counted", false, two({Row("1")}, 100, {Row("2")}, 101), "partner.unexpected_response",
            kErrShopRefused},
           {"repeated on one page", false, two({Row("1"), Row("1")}, 2, {}, 2), "order.source_mismatch",
            kErrListingChanged},
           {"repeated across pages", false, two({Row("1")}, 2, {Row("1")}, 2), "order.source_mismatch",
            kErrListingChanged},
           {"row without number", false, two({Row("")}, 2, {Row("2")}, 2), "order.source_mismatch", Error()},
           {"row outside", false, two({Row("1", "new")}, 2, {Row("2")}, 2), "order.source_mismatch", Error()},
           {"empty middle page", false, two({}, 2, {Row("2")}, 2), "partner.unexpected_response", kErrShopRefused},
           {"page size 49", false, [](std::int64_t) { return Page({Row("1")}, 1, 1, 1, 49); },
            "partner.unexpected_response", Error()},
           {"other page", false, [](std::int64_t) { return Page({Row("1")}, 2, 2, 2); }, "partner.unexpected_response",
            Error()},
           {"rows beyond the count", false, [](std::int64_t) { return Page({Row("1")}, 1, 0, 1); },
            "partner.unexpected_response", Error()},
           {"negative total", false, [](std::int64_t) { return Page({}, 1, 0, -1); }, "partner.unexpected_response",
            Error()},
           {"orders null", false,
            [](std::int64_t) {
              // A null list must be refused rather than read as an empty listing.
              return std::string(R"({"data":{"orders":null,"meta":{"pagination":{"page":1,"pageSize":50}}}})");
            },
            "partner.unexpected_response", Error()},
       }) {
    Pages(c.pages);
    PartnerOrderFilter f;
    f.ReservationStatus = "inprocess";
    f.stableTotal = c.stable;
    auto got = List(f);
    if (c.ok) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(apperr::HasCode(got.error(), c.code)) << c.name << ": " << got.error().Text();
    // An empty Error tests as false, so those cases check the code only.
    if (c.cause) {
      EXPECT_TRUE(errors::Is(got.error(), c.cause)) << c.name << ": " << got.error().Text();
    }
  }
}

TEST_F(Listing, RefusalsBeforeAnyRequest) {
  PartnerOrderFilter backwards;
  // The filter is validated before the budget is asked, so a reversed window fails without any
  // request.
  backwards.CreatedFrom = T0;
  backwards.CreatedTo = T0 - 1s;
  EXPECT_TRUE(apperr::HasCode(List(backwards).error(), "validation.malformed"));
  // This tenant is not the one the partner was set up for, and the check comes before the filter
  // is even read.
  EXPECT_TRUE(apperr::HasCode(partner_->FilteredOrders(Context(), tenant::MustParse("apotheke-sued"), {}).error(),
                              "tenant.unknown"));

  // A budget that refuses at once. Its error must reach the caller with its own code, not be
  // turned into a listing error.
  class refuse final : public orderRefreshBudget {
   public:
    refuse()
        : orderRefreshBudget(
              nullptr, [] { return T0; }, std::shared_ptr<shoprate::Ledger>()) {}
    Error beforeRequest(const Context&) override { return apperr::New("data.run_budget_spent"); }
  } spent;
  auto got = partner_->filteredOrders(Context(), spent, 60, PartnerOrderFilter{});
  EXPECT_TRUE(apperr::HasCode(got.error(), "data.run_budget_spent"));
  // Covers all three refusals above: none of them reached the server.
  EXPECT_EQ(standin_.Count(), 0u);
}

}  // namespace
}  // namespace veltrano::shop
