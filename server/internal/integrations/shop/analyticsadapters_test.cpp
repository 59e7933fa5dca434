/*
 * Checks how shop orders become analytics orders, through the snapshot adapter, the plain mapping
 * and the range adapter. Two in-memory sources stand behind the adapters: one holds snapshots and
 * counts how often it is read, the other serves a range, local details and a continuation. The
 * adapter tests fill a source's public fields first, then call the adapter over it and compare
 * order numbers, item names or error codes.
 */
#include "server/internal/integrations/shop/analyticsadapters.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/orderstub_test.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time T0 = time::Date(2026, 3, 10, 12, 0, 0);

Order Made(std::string number, time::Time created, std::string id = "") {
  Order o;
  o.Number = std::move(number);
  o.CreatedAt = created;
  o.ID = std::move(id);
  o.Status = "new";
  return o;
}

// PricePerGram stays unset here, so a test that wants a priced line sets it afterwards.
Line Named(std::string name, std::string pzn = "", std::string slug = "") {
  Line l;
  l.Name = std::move(name);
  l.PZN = std::move(pzn);
  l.Slug = std::move(slug);
  l.Amount = analytics::NewNum(5);
  return l;
}

// The single read fails with kErrOrderNotKnown, so results can only come from held. The counter is
// mutable because OrderSnapshots is const, and it lets a test prove that no read took place.
class snapshots final : public test::orderStub, public orderSnapshotSource {
 public:
  Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view) const override {
    return Fail(kErrOrderNotKnown);
  }
  Result<std::vector<shop::Order>> OrderSnapshots(const Context&, const tenant::ID&) const override {
    ++asked;
    return held;
  }
  std::vector<shop::Order> held;
  mutable int asked = 0;
};

std::vector<std::string> NumbersOf(const std::vector<analytics::Order>& orders) {
  std::vector<std::string> out;
  for (const auto& o : orders) out.push_back(o.Number);
  return out;
}

// A1 is held twice, and the first entry (T0 - 2h) counts although the second is newer; otherwise
// A1 would come before B1. The entry without a number is dropped. A1 and C1 share a time and keep
// their held order, and the undated U1 and U2 go last. The limit cuts after sorting, so 2 gives B1
// and A1.
TEST(RecentOrders, FirstOfEachNumberDatedNewestFirst) {
  auto src = std::make_shared<snapshots>();
  src->held = {Made("U1", time::Time()), Made("A1", T0 - 2h),      Made("B1", T0),     Made("A1", T0 + 1h),
               Made("", T0 + 2h),        Made("U2", time::Time()), Made("C1", T0 - 2h)};
  Adapters a = test::adaptersOver(src);
  struct row {
    std::int64_t limit;
    std::vector<std::string> want;
  };
  for (const auto& c : std::vector<row>{{100, {"B1", "A1", "C1", "U1", "U2"}}, {2, {"B1", "A1"}}}) {
    auto got = a.Snapshot()->RecentOrders(Context(), kPharmacy, c.limit);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(NumbersOf(*got), c.want);
  }
  // A limit of zero gives an empty list without reading the source, hence the unchanged counter.
  const int asked = src->asked;
  auto none = a.Snapshot()->RecentOrders(Context(), kPharmacy, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(src->asked, asked);

  // Without a source the adapter reports an error, so callers can tell this from a pharmacy that
  // has no orders.
  auto bare = snapshotAdapter(nullptr).RecentOrders(Context(), kPharmacy, 3);
  ASSERT_FALSE(bare);
  EXPECT_TRUE(apperr::HasCode(bare.error(), "partner.unreachable"));
}

TEST(AnalyticsOrder, ItemsCarryTheProductKeyAndFigures) {
  Order o = Made("N1", T0);
  o.Payment = "paid";
  o.DeliveryType = "PICKUP";
  o.Carrier.Carrier = "dhl";
  // The key falls back in steps. The first line has both a PZN and a slug, and the trimmed PZN
  // wins; the second has only a slug, also trimmed; the third has neither, so its name is trimmed,
  // lowercased and joined with single hyphens, brackets kept.
  o.Lines = {Named("Blüte A [TEST]", " 01234567 ", "bluete-a"), Named("Blüte B [TEST]", "", " bluete-b "),
             Named("  Gold   Haze  [TEST] ")};
  // Only the first line gets a price, so the second can show that an unset price stays unset.
  o.Lines[0].PricePerGram = analytics::NewNum(9.5);
  const analytics::Order got = analyticsOrderOf(o);
  EXPECT_EQ(got.ReservationStatus, "new");
  EXPECT_EQ(got.PaymentStatus, "paid");
  EXPECT_EQ(got.CarrierFields.Carrier, "dhl");
  ASSERT_EQ(got.Items.size(), 3u);
  EXPECT_EQ(got.Items[0].Key, "01234567");
  EXPECT_EQ(got.Items[1].Key, "bluete-b");
  EXPECT_EQ(got.Items[2].Key, "gold-haze-[test]");
  EXPECT_EQ(got.Items[0].PricePerGram, analytics::NewNum(9.5));
  EXPECT_FALSE(got.Items[1].PricePerGram.IsSet());
  EXPECT_TRUE(got.Items[0].THC.empty());
}

// A range source with local details and a continuation.
class ranged final : public RangeSource, public RangeLocalDetails, public rangeContinuation {
 public:
  Result<std::vector<Order>> OrdersInRange(const Context&, const tenant::ID&, time::Time, time::Time) const override {
    return orders;
  }
  // A set localErr wins over the lookup. An unknown number answers data.snapshot_cold, which the
  // range adapter takes as "no details" and keeps the order, while internal.error fails the whole
  // read.
  Result<Order> LocalOrder(const Context&, const tenant::ID&, std::string_view number) const override {
    if (localErr) return Fail(localErr);
    for (const auto& o : local)
      if (o.Number == number) return o;
    return Fail(apperr::New("data.snapshot_cold"));
  }
  std::pair<std::vector<Order>, Error> ContinueRange(const Context&, const tenant::ID&) override {
    return {orders, continueErr};
  }
  std::vector<Order> orders, local;
  Error localErr, continueErr;
};

// Each row pairs one range order with the local orders. Local lines are taken only when both sides
// describe the same order; a contradiction in id or creation time fails the read.
TEST(RangeAdapter, LinesComeFromTheLocalDetailsWhenTheyAgree) {
  Order withLines = Made("A1", T0, "shop-a1");
  withLines.Lines = {Named("Lokal [TEST]")};
  Order noLines = Made("B1", T0);
  Order own = Made("B1", T0);
  own.Lines = {Named("Eigen [TEST]")};
  struct row {
    std::string name;
    std::vector<Order> orders, local;
    Error localErr;
    std::string code;       // expected failure
    std::string firstItem;  // otherwise the first order's first item
  };
  // Both variants keep their own lines and are still refused, so a mismatch is not settled by
  // falling back to them. One nanosecond is enough for the creation times to differ.
  Order otherID = withLines;
  otherID.ID = "shop-x";
  Order otherTime = withLines;
  otherTime.CreatedAt = T0 + 1ns;
  const std::vector<row> rows = {
      {"a range order without id takes the local lines", {Made("A1", T0)}, {withLines}, Error(), "", "Lokal [TEST]"},
      {"a local order without lines leaves the own", {own}, {noLines}, Error(), "", "Eigen [TEST]"},
      {"cold local details leave the order", {own}, {}, Error(), "", "Eigen [TEST]"},
      {"another id", {otherID}, {withLines}, Error(), "order.source_mismatch", ""},
      {"another creation time", {otherTime}, {withLines}, Error(), "order.source_mismatch", ""},
      {"a failing local read", {own}, {}, apperr::New("internal.error"), "internal.error", ""},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    auto src = std::make_shared<ranged>();
    src->orders = c.orders;
    src->local = c.local;
    src->localErr = c.localErr;
    // The source ignores the window, so the outcome depends on the rows alone.
    auto got = RangeAdapter(src).OrdersInRange(Context(), kPharmacy, T0 - 24h, T0 + 24h);
    if (!c.code.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(apperr::HasCode(got.error(), c.code)) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), 1u);
    ASSERT_FALSE((*got)[0].Items.empty());
    EXPECT_EQ((*got)[0].Items[0].Name, c.firstItem);
  }
}

// Rows fetched before a failure must not be lost: the one order and the error arrive in the same
// result.
TEST(RangeAdapter, AContinuationReturnsRowsAndErrorTogether) {
  auto src = std::make_shared<ranged>();
  src->orders = {Made("A1", T0)};
  src->continueErr = apperr::New("partner.unreachable");
  RangeAdapter a(src);
  auto got = a.ContinueRange(Context(), kPharmacy);
  EXPECT_EQ(got.Orders.size(), 1u);
  EXPECT_TRUE(apperr::HasCode(got.Err, "partner.unreachable"));
  EXPECT_FALSE(a.AcknowledgeRange(Context(), kPharmacy));
}

}  // namespace
}  // namespace veltrano::shop
