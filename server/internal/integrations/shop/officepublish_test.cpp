/*
 * Checks what RefreshCompleteOfficeOrders leaves in the status lists and the detail snapshot after
 * a complete, a refused, an incomplete and a failed read. Most cases start from Earlier, which
 * stores one closed and one open order that the office does not hold. Refresh then stands in for
 * the crawl: it puts details into the reading carried by the context, marks it complete and
 * answers rows. Details and rows are separate arguments, so a test can make them disagree.
 */
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/officeobserve.h"
#include "server/internal/integrations/shop/orderadapter.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/refreshworld_test.h"

namespace veltrano::shop {
namespace {

using namespace runtest;

// The value of 30 is what a test sees again when a row does not replace it.
Order Detail(std::string number, std::string status) {
  Order o = Row(std::move(number), std::move(status));
  o.CreatedAt = T0 - 48h;
  o.PharmacyID = 12;
  o.Payment = "paid";
  o.Prescription = "open";
  o.DeliveryType = "PICKUP";
  o.LinesReadAt = T0 - 1h;
  o.Value = analytics::NewNum(30);
  return o;
}

std::vector<orders::OfficeRow> RowsOf(const std::vector<Order>& details) {
  // Built with the same OfficeRowOf the publication uses, so unaltered rows pass its identity
  // check.
  std::vector<orders::OfficeRow> out;
  for (const auto& d : details) {
    auto row = OfficeRowOf(d);
    EXPECT_TRUE(row) << row.error().Text();
    out.push_back(*row);
  }
  return out;
}

// Caches as a refresh left them: "complete" K1 and "confirmed" C9 held, neither in the office.
void Earlier(world& w) {
  StatusLists lists;
  // Each status gets an entry, so the lists are stored as known and empty rather than left out.
  for (Status s : orders::AllStatuses()) lists[s] = {};
  lists[Status::kComplete] = {Detail("K1", "complete")};
  lists[Status::kConfirmed] = {Detail("C9", "confirmed")};
  // The date three hours before T0 lets a test tell a kept FetchedAt from a new one.
  const OrderDetailSnapshot held{std::vector<Order>{Detail("K1", "complete"), Detail("C9", "confirmed")},
                                 std::vector<std::string>{"C9"}, T0 - 3h, true, std::nullopt};
  ASSERT_FALSE(w.partner->storeOrderCaches(Context(), kPharmacy, w.partner->lists->generationOf(kPharmacy),
                                           w.partner->details->generationOf(kPharmacy), lists, nullptr, held));
}

// The complete office refresh over a read that crawled details and answers rows.
OfficeRowsRead Refresh(world& w, const std::vector<Order>& details, const std::vector<orders::OfficeRow>& rows) {
  return w.partner->RefreshCompleteOfficeOrders(Context(), kPharmacy, [&](const Context& ctx) {
    // The context holds a shared pointer and Value answers a pointer to it, hence two null checks.
    const auto* reading = ctx.Value(completeOfficeReadKey);
    EXPECT_TRUE(reading != nullptr && *reading != nullptr);
    if (reading != nullptr && *reading != nullptr) {
      (*reading)->details = details;
      (*reading)->complete = true;
    }
    return OfficeRowsRead{rows, Error()};
  });
}

TEST(CompleteOfficePublication, TheOfficeReplacesBothCaches) {
  world w;
  Earlier(w);
  const std::vector<Order> office = {Detail("N1", "new"), Detail("D1", "delivered"), Detail("P1", "pickupready")};
  auto rows = RowsOf(office);
  // Three ways a row can treat the detail's value of 30: infinity unsets it, an unknown value
  // keeps it, and 12.5 replaces it.
  rows[0].Value = std::numeric_limits<double>::infinity();
  rows[0].ValueKnown = true;
  rows[1].ValueKnown = false;
  rows[2].Value = 12.5;
  rows[2].PaymentAttribute = "Rechnung [TEST]";
  auto got = Refresh(w, office, rows);
  ASSERT_FALSE(got.Err) << got.Err.Text();
  EXPECT_EQ(got.Rows.size(), 3u);

  // K1 is closed and stays although the office lacks it; C9 is open and goes.
  EXPECT_EQ(w.cached(Status::kComplete), std::vector<std::string>{"K1"});
  EXPECT_EQ(w.cached(Status::kConfirmed), std::vector<std::string>{});
  EXPECT_EQ(w.cached(Status::kNew), std::vector<std::string>{"N1"});
  EXPECT_EQ(w.cached(Status::kDelivered), std::vector<std::string>{"D1"});
  auto stored = w.stored();
  ASSERT_TRUE(stored && stored->Orders);
  EXPECT_TRUE(stored->ReservationsComplete);
  EXPECT_FALSE(stored->Pending);
  // The date of the earlier snapshot, not T0, because K1 was carried over from it.
  EXPECT_EQ(stored->FetchedAt, T0 - 3h);
  // The closed order carried over comes first, then the office in its own order. D1 is delivered
  // and therefore missing from the reservations below.
  EXPECT_EQ(NumbersOf(*stored->Orders), (std::vector<std::string>{"K1", "N1", "D1", "P1"}));
  EXPECT_EQ(*stored->ReservationNumbers, (std::vector<std::string>{"N1", "P1"}));
  const auto& orders = *stored->Orders;
  // Index 0 is K1, so the office orders start at 1.
  EXPECT_FALSE(orders[1].Value.IsSet());
  EXPECT_EQ(orders[2].Value, analytics::NewNum(30));
  EXPECT_EQ(orders[3].Value, analytics::NewNum(12.5));
  EXPECT_EQ(orders[3].PaymentAttribute, "Rechnung [TEST]");
}

TEST(CompleteOfficePublication, AFirstPublicationIsDatedWhenTheReadBegan) {
  world w;
  const std::vector<Order> office = {Detail("N1", "new")};
  ASSERT_FALSE(Refresh(w, office, RowsOf(office)).Err);
  auto stored = w.stored();
  ASSERT_TRUE(stored);
  // With no earlier snapshot to take a date from, the time noted before the read is used.
  EXPECT_EQ(stored->FetchedAt, T0);
}

TEST(CompleteOfficePublication, RefusalsKeepTheCachesAndReturnTheRows) {
  // Neither number is in the earlier caches, so the first two cases can fail only on the rows
  // themselves.
  const std::vector<Order> office = {Detail("N1", "new"), Detail("D1", "delivered")};
  Order otherC9 = Detail("C9", "confirmed");
  otherC9.ID = "shop-other";
  Order heldC9 = Detail("C9", "confirmed");
  heldC9.ID = "shop-c9";
  auto rows = RowsOf(office);
  auto paymentMoved = rows;
  // The detail still says "paid", so the row derived from it no longer matches at index 1.
  paymentMoved[1].Payment = orders::PaymentStatus::kUnpaid;
  struct row {
    std::string name;
    std::vector<Order> details;
    std::vector<orders::OfficeRow> rows;
    std::string code;
  };
  // RowsOf expects OfficeRowOf to accept this status, so the refusal comes from a later step and
  // carries the internal code, not the mismatch one.
  Order unknown = Detail("U1", "weird");
  const std::vector<row> cases = {
      {"rows for a subset of the details", office, {rows[0]}, "order.source_mismatch"},
      {"a row whose payment differs", office, paymentMoved, "order.source_mismatch"},
      {"an office order under another shop id than the cached one",
       {otherC9},
       RowsOf({otherC9}),
       "order.source_mismatch"},
      {"an order of an unknown status", {unknown}, RowsOf({unknown}), "internal.error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world w;
    Earlier(w);
    // Here the held C9 needs an id of its own, since ids are compared only when both sides have
    // one. Both orders have pharmacy 12, so "shop-c9" against "shop-other" is the only difference.
    if (c.details.front().Number == "C9") {
      StatusLists lists;
      for (Status s : orders::AllStatuses()) lists[s] = {};
      lists[Status::kConfirmed] = {heldC9};
      ASSERT_FALSE(
          w.partner->storeOrderCaches(Context(), kPharmacy, w.partner->lists->generationOf(kPharmacy),
                                      w.partner->details->generationOf(kPharmacy), lists, nullptr,
                                      OrderDetailSnapshot{std::vector<Order>{heldC9}, std::vector<std::string>{"C9"},
                                                          T0 - 3h, true, std::nullopt}));
    }
    auto before = w.stored();
    auto got = Refresh(w, c.details, c.rows);
    EXPECT_TRUE(apperr::HasCode(got.Err, c.code)) << got.Err.Text();
    // A refused publication still hands the caller the rows that were read.
    EXPECT_EQ(got.Rows.size(), c.rows.size());
    auto after = w.stored();
    ASSERT_TRUE(before && after);
    EXPECT_EQ(NumbersOf(*after->Orders), NumbersOf(*before->Orders));
  }
}

TEST(CompleteOfficePublication, AReadThatIsNotCompleteIsObserved) {
  world w;
  Earlier(w);
  auto rows = RowsOf({Detail("N1", "new")});
  // The callback never touches the reading, so complete stays false and the rows are observed
  // instead of published.
  auto got = w.partner->RefreshCompleteOfficeOrders(Context(), kPharmacy, [&](const Context&) {
    return OfficeRowsRead{rows, Error()};
  });
  ASSERT_FALSE(got.Err) << got.Err.Text();
  EXPECT_EQ(w.cached(Status::kNew), std::vector<std::string>{"N1"});
  auto stored = w.stored();
  ASSERT_TRUE(stored);
  // An incomplete read cannot show that C9 has left, so C9 stays beside N1 in the pending set and
  // the reservations no longer count as complete.
  EXPECT_FALSE(stored->ReservationsComplete);
  ASSERT_TRUE(stored->Pending && stored->Pending->Orders);
  EXPECT_EQ(NumbersOf(*stored->Pending->Orders), (std::vector<std::string>{"C9", "N1"}));
}

TEST(CompleteOfficePublication, AFailedReadPublishesNothing) {
  world w;
  Earlier(w);
  // Wrapped with %w, so errors::Is must still find the cause after it has passed through the gate.
  const Error failed = errors::Errorf("%w: the budget ended", kErrOfficeCrawlPaused);
  auto rows = RowsOf({Detail("N1", "new")});
  auto got = w.partner->RefreshCompleteOfficeOrders(Context(), kPharmacy, [&](const Context&) {
    return OfficeRowsRead{rows, failed};
  });
  EXPECT_TRUE(errors::Is(got.Err, kErrOfficeCrawlPaused));
  EXPECT_EQ(got.Rows.size(), 1u);
  // The rows came back, but the failed read returned before either publishing path.
  EXPECT_EQ(w.cached(Status::kNew), std::vector<std::string>{});
}

}  // namespace
}  // namespace veltrano::shop
