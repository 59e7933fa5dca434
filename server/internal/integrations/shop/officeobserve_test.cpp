/*
 * Checks the publication of observed office rows at two levels. Some tests call the merge
 * functions directly; the others seed a world with cached lists and a snapshot, publish through
 * the partner and read back the lists, the queue and the snapshot's date. Conflicts must give one
 * particular error, and for a failed publication the stored snapshot must still look as it did
 * before.
 */
#include "server/internal/integrations/shop/officeobserve.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/listcache.h"
#include "server/internal/integrations/shop/orderadapter.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/refreshworld_test.h"

namespace veltrano::shop {
namespace {

using namespace runtest;

// The office row of a cached order, observed under status.
orders::OfficeRow Observed(const Order& o, orders::Status status) {
  auto row = OfficeRowOf(o);
  // Reports a failed conversion with its text before the result is used below.
  EXPECT_TRUE(row) << row.error().Text();
  row->Status = status;
  return *row;
}

// Both copies of a number built here share creation time and pharmacy, so a test that wants a
// conflict has to set the differing field itself.
Order Dated(std::string number, std::string status) {
  Order o = Row(std::move(number), std::move(status));
  o.CreatedAt = T0 - 48h;
  o.PharmacyID = 12;
  return o;
}

// Checks the cause as well as the code, because other internal failures, such as a missing read
// callback, are also wrapped by apperr::Internal.
void ExpectSnapshotInvalid(const Error& err) {
  EXPECT_TRUE(apperr::HasCode(err, "internal.error")) << err.Text();
  EXPECT_TRUE(errors::Is(err, kErrLocalSnapshotInvalid)) << err.Text();
}

// The marker tells a missing queue apart from one that exists but is empty.
std::vector<std::string> QueueOf(const world& w) {
  auto stored = w.stored();
  if (!stored || !stored->Pending || !stored->Pending->Orders) return {"<none>"};
  return NumbersOf(*stored->Pending->Orders);
}

// With no rows at all the publication still rewrites the snapshot: the orders move into the queue,
// the date of three hours ago stays, and the snapshot is no longer marked complete. K1 stays in
// its list but is not queued, as a complete order reserves no stock.
TEST(OfficeObservations, EmptyObservationsRepublishAQueueOnlySnapshot) {
  world w;
  w.prior({{Status::kNew, {Dated("N1", "new")}},
           {Status::kConfirmed, {Dated("C1", "confirmed")}},
           {Status::kComplete, {Dated("K1", "complete")}}},
          T0 - 3h);
  ASSERT_FALSE(w.partner->publishOfficeObservations(Context(), kPharmacy, {}));
  EXPECT_EQ(w.cached(Status::kNew), std::vector<std::string>{"N1"});
  EXPECT_EQ(w.cached(Status::kComplete), std::vector<std::string>{"K1"});
  auto stored = w.stored();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->ReservationsComplete);
  // value_or accepts an absent list as well as an empty one.
  EXPECT_TRUE(stored->Orders.value_or(std::vector<Order>{}).empty());
  EXPECT_TRUE(stored->ReservationNumbers.value_or(std::vector<std::string>{}).empty());
  EXPECT_EQ(stored->FetchedAt, T0 - 3h);
  ASSERT_TRUE(stored->Pending);
  EXPECT_FALSE(stored->Pending->TotalKnown);
  EXPECT_EQ(QueueOf(w), (std::vector<std::string>{"N1", "C1"}));
}

// Nothing is cached beforehand, so N1 enters through the observation alone and lands in the queue
// because new is an open status.
TEST(OfficeObservations, WithoutAStoredSnapshotTheQueueIsDatedNow) {
  world w;
  ASSERT_FALSE(
      w.partner->publishOfficeObservations(Context(), kPharmacy, {Observed(Dated("N1", "new"), Status::kNew)}));
  auto stored = w.stored();
  ASSERT_TRUE(stored && stored->Pending);
  EXPECT_EQ(stored->FetchedAt, T0);
  EXPECT_EQ(stored->Pending->FetchedAt, T0);
  EXPECT_EQ(QueueOf(w), std::vector<std::string>{"N1"});
}

TEST(OfficeObservations, ADuplicateListingIsKeptOnlyWhenAnObservationVouchesForIt) {
  Order first = Dated("A1", "new");
  first.ID = "shop-a1";
  Order later = Dated("A1", "delivered");
  // The later copy has no id, so it cannot contradict the first one; the merged order must take
  // the id from the held copy.
  later.ID = "";
  later.CustomerCity = "Kiel [TEST]";
  struct row {
    std::string name;
    std::vector<orders::OfficeRow> observations;
    bool kept;
  };
  // The unrecognized status makes this row be passed over, so the vouching row behind it decides.
  orders::OfficeRow unknownFirst = Observed(first, Status::kUnrecognized);
  orders::OfficeRow vouching = Observed(first, Status::kDelivered);
  orders::OfficeRow otherShopID = vouching;
  otherShopID.ShopID = "shop-other";
  const std::vector<row> rows = {
      {"a row with a known status and the same id vouches", {unknownFirst, vouching}, true},
      {"no observation of the number", {}, false},
      {"the first known row names another id", {otherShopID, vouching}, false},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    officeMerge merge;
    // B1 follows A1 so that the check of numbers below shows A1 keeping its first place after the
    // second listing.
    ASSERT_FALSE(merge.addListing({first, Dated("B1", "new")}, c.observations));
    const Error err = merge.addListing({later}, c.observations);
    if (!c.kept) {
      ExpectSnapshotInvalid(err);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(merge.numbers, (std::vector<std::string>{"A1", "B1"}));
    const Order& held = merge.byNumber.at("A1");
    EXPECT_EQ(held.Status, "delivered");
    EXPECT_EQ(held.CustomerCity, "Kiel [TEST]");
    EXPECT_EQ(held.ID, "shop-a1");
  }
}

// Each case breaks a different check of applyObservations: a repeated number, a shop id that
// differs from the cached one, and a status outside the known range.
TEST(OfficeObservations, ConflictingObservationsFailAndStoreNothing) {
  Order c1 = Dated("C1", "confirmed");
  c1.ID = "shop-c1";
  orders::OfficeRow same = Observed(c1, Status::kConfirmed);
  orders::OfficeRow otherID = same;
  otherID.ShopID = "shop-x";
  orders::OfficeRow noStatus = same;
  noStatus.Status = Status::kUnrecognized;
  const std::vector<std::pair<std::string, std::vector<orders::OfficeRow>>> rows = {
      {"two identical rows of one number", {same, same}},
      {"a shop id against the stored one", {otherID}},
      {"an unknown status", {noStatus}},
  };
  for (const auto& [name, observations] : rows) {
    SCOPED_TRACE(name);
    world w;
    w.prior({{Status::kConfirmed, {c1}}}, T0 - 3h);
    ExpectSnapshotInvalid(w.partner->publishOfficeObservations(Context(), kPharmacy, observations));
    // A publication that went through would have stored false here, so true shows that the seeded
    // snapshot was not replaced.
    EXPECT_TRUE(w.stored()->ReservationsComplete);
  }
}

// The observed status moves C1 from the confirmed list to the canceled one. Since canceled orders
// reserve no stock, C1 is also skipped when the old queue's members are carried over.
TEST(OfficeObservations, ACanceledObservationLeavesTheQueue) {
  world w;
  w.prior({{Status::kNew, {Dated("N1", "new")}}, {Status::kConfirmed, {Dated("C1", "confirmed")}}}, T0 - 3h);
  ASSERT_FALSE(w.partner->publishOfficeObservations(Context(), kPharmacy,
                                                    {Observed(Dated("C1", "confirmed"), Status::kCanceled)}));
  EXPECT_EQ(w.cached(Status::kConfirmed), std::vector<std::string>{});
  EXPECT_EQ(w.cached(Status::kCanceled), std::vector<std::string>{"C1"});
  EXPECT_EQ(QueueOf(w), std::vector<std::string>{"N1"});
}

// The cached order starts with EXPRESS, paid and a value of 40, so a field the merge failed to
// take from the row would show its old content.
TEST(OfficeObservations, MergeTakesTheRowsListFields) {
  Order express = Dated("E1", "confirmed");
  express.DeliveryType = "EXPRESS";
  express.Carrier.ShippingMethod = "EXPRESS";
  express.Payment = "paid";
  express.Value = analytics::NewNum(40);
  struct row {
    std::string name;
    std::string delivery;
    orders::PaymentStatus payment;
    double value;
    bool valueKnown;
    std::string wantDelivery, wantPayment;
    analytics::Num wantValue;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The first case also covers case and surrounding spaces: " delivery " still counts as generic.
  // An unrecognized payment and none both become empty text, and an unknown value clears the held
  // 40 rather than keeping it.
  const std::vector<row> rows = {
      {"a generic delivery keeps the parcel method", " delivery ", orders::PaymentStatus::kPaid, 12.5, true, "EXPRESS",
       "paid", analytics::NewNum(12.5)},
      {"pickup replaces it", "pickup", orders::PaymentStatus::kUnrecognized, 12.5, false, "pickup", "",
       analytics::Num()},
      {"an infinite value is unknown", "DELIVERY", orders::PaymentStatus::kNone, inf, true, "EXPRESS", "",
       analytics::Num()},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.name);
    orders::OfficeRow r = Observed(express, Status::kInProcess);
    r.Delivery = c.delivery;
    r.Payment = c.payment;
    // The infinite value comes with ValueKnown set, so it is analytics::NewNum and not the flag
    // that has to turn it into an unknown number.
    r.Value = c.value;
    r.ValueKnown = c.valueKnown;
    r.FirstName = "Erika [TEST]";
    r.LastName = "Muster [TEST]";
    r.City = "Kiel [TEST]";
    const Order got = mergeOfficeObservation(express, r);
    EXPECT_EQ(got.Status, "inprocess");
    EXPECT_EQ(got.DeliveryType, c.wantDelivery);
    EXPECT_EQ(got.Carrier.ShippingMethod, c.wantDelivery);
    EXPECT_EQ(got.Payment, c.wantPayment);
    EXPECT_EQ(got.Value, c.wantValue);
    EXPECT_EQ(got.CustomerName, "Erika [TEST] Muster [TEST]");
    EXPECT_EQ(got.CustomerCity, "Kiel [TEST]");
    EXPECT_EQ(got.Customer.City, "Kiel [TEST]");
  }
}

// The same row twice makes the publication fail after a successful read, and both rows must still
// reach the caller.
TEST(OfficeObservations, RefreshReturnsTheRowsBesideAFailedPublication) {
  world w;
  Order c1 = Dated("C1", "confirmed");
  orders::OfficeRow row = Observed(c1, Status::kConfirmed);
  auto got = w.partner->RefreshOfficeOrders(Context(), kPharmacy, [&](const Context&) {
    return OfficeRowsRead{{row, row}, Error()};
  });
  ExpectSnapshotInvalid(got.Err);
  EXPECT_EQ(got.Rows.size(), 2u);
  // The callback would return one row. An empty result therefore shows that the tenant check ended
  // the call before the read was used.
  auto other = w.partner->RefreshOfficeOrders(Context(), tenant::MustParse("apotheke-sued"), [&](const Context&) {
    return OfficeRowsRead{{row}, Error()};
  });
  EXPECT_TRUE(apperr::HasCode(other.Err, "tenant.unknown"));
  EXPECT_TRUE(other.Rows.empty());
}

}  // namespace
}  // namespace veltrano::shop
