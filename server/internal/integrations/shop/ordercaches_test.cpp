/*
 * Checks how a pharmacy's list cache and detail cache are replaced and emptied together, and how
 * withHeldDetailFields merges a held order into a listing row. The fixture builds a partner over
 * an in-memory snapshot store that the tests keep a handle on, so they can make a deletion or
 * replacement fail and count loads. Data goes in through the partner's storeOrderCaches or
 * directly through orderCaches::replace, and comes back through the two caches' own reads. The
 * merge rules need no partner and run from a table.
 */
#include "server/internal/integrations/shop/ordercaches.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/integrations/shop/memorysnapshots_test.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/shoptest/partner.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;
using orders::Status;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time T0 = kCacheT0;

Order Ordered(std::string number, std::string status = "new") {
  return cachedOrder(std::move(number), std::move(status));
}

// The carrier's method repeats the plain delivery type and so says nothing specific.
// HeldMethodsSurviveAnInvalidation uses such a row to show that a kept "EXPRESS" replaces it.
Order Generic(std::string number, std::string status = "new") {
  Order o = Ordered(std::move(number), std::move(status));
  o.DeliveryType = "DELIVERY";
  o.Carrier.ShippingMethod = "DELIVERY";
  return o;
}

// Every status with an empty list but those given.
StatusLists Lists(std::map<Status, std::vector<Order>> given) {
  // Creating a key for each status first matters because storing tells an empty list from a
  // missing one. Tests that need a missing list erase its key afterwards.
  StatusLists lists;
  for (Status s : orders::AllStatuses()) lists[s] = {};
  for (auto& [s, l] : given) lists[s] = std::move(l);
  return lists;
}

// The members are filled by position, so a change to the member order of OrderDetailSnapshot has
// to be followed here.
OrderDetailSnapshot Complete(std::vector<Order> orders, std::vector<std::string> numbers, time::Time at = T0) {
  return OrderDetailSnapshot{std::move(orders), std::move(numbers), at, true, std::nullopt};
}

class OrderCaches : public ::testing::Test {
 protected:
  OrderCaches() {
    PartnerSettings s = shoptest::StandInSettings(standin_, kPharmacy, T0);
    // The store goes into the settings before the partner is built, so that the errors a test sets
    // on store_ and the loads it counts there belong to the store the partner works with.
    s.Snapshots = store_;
    partner_ = *NewPartner(std::move(s));
  }
  orderCaches caches() { return orderCaches{*partner_->lists, *partner_->details}; }
  // Both generations are read at the moment of the call, so the generation check does not get in
  // the way of ordinary test data. A test that wants an outdated refresh passes older numbers to
  // caches().replace itself.
  Error store(const StatusLists& lists, const OrderDetailSnapshot& details, const HeldMethods* held = nullptr) {
    return partner_->storeOrderCaches(Context(), kPharmacy, partner_->lists->generationOf(kPharmacy),
                                      partner_->details->generationOf(kPharmacy), lists, held, details);
  }
  // A failed read is reported as a test failure as well as returning false, so an expected false
  // cannot hide an error.
  bool listed(Status s) {
    auto got = partner_->lists->read(Context(), kPharmacy, s);
    EXPECT_TRUE(got);
    return got && got->present;
  }
  // The outer result carries a load error and the inner optional says whether there is a snapshot;
  // an error fails the test here too.
  bool detailed() {
    auto got = partner_->details->load(Context(), kPharmacy);
    EXPECT_TRUE(got);
    return got && got->has_value();
  }

  shoptest::StandIn standin_;
  std::shared_ptr<memorySnapshots> store_ = std::make_shared<memorySnapshots>();
  std::shared_ptr<Partner> partner_;
};

TEST_F(OrderCaches, AReplacementAfterAnInvalidationIsRefused) {
  ASSERT_FALSE(store(Lists({{Status::kNew, {Ordered("A1")}}}), Complete({Ordered("A1")}, {"A1"})));
  // These numbers play the part of a refresh that started before the invalidation. Each cache then
  // moves on by one, so replace arrives with lg and dg while the caches stand at lg + 1 and dg +
  // 1.
  const auto lg = partner_->lists->generationOf(kPharmacy);
  const auto dg = partner_->details->generationOf(kPharmacy);
  ASSERT_FALSE(caches().invalidate(Context(), kPharmacy));
  EXPECT_EQ(partner_->lists->generationOf(kPharmacy), lg + 1);
  EXPECT_EQ(partner_->details->generationOf(kPharmacy), dg + 1);
  bool ran = false;
  Error err = caches().replace(
      Context(), kPharmacy, lg, dg, [&] { ran = true; },
      {OrderStatusSnapshot{Status::kNew, std::vector<Order>{Ordered("A2")}, T0}}, Complete({Ordered("A2")}, {"A2"}));
  EXPECT_EQ(err, kErrRefreshInvalidated);
  // A refused replacement must not run the callback either, since its effects would belong to data
  // that was not stored.
  EXPECT_FALSE(ran);
  EXPECT_FALSE(listed(Status::kNew));
  EXPECT_FALSE(detailed());
}

TEST_F(OrderCaches, AFailedDeletionKeepsBothCachesColdUntilAReplacement) {
  ASSERT_FALSE(store(Lists({{Status::kNew, {Ordered("A1")}}}), Complete({Ordered("A1")}, {"A1"})));
  const Error down = errors::New("delete refused");
  store_->deleteErr = down;
  EXPECT_EQ(caches().invalidate(Context(), kPharmacy), down);
  // Counted after the failed deletion, so the unchanged number below shows that both reads stopped
  // at the block. Had they gone to the store, the orders the invalidation was meant to drop would
  // have come back.
  const int loads = store_->loads;
  // The store still holds both snapshots; neither cache loads them.
  EXPECT_FALSE(listed(Status::kNew));
  EXPECT_FALSE(detailed());
  EXPECT_EQ(store_->loads, loads);

  // A failing replacement changes nothing in memory.
  store_->replaceErr = errors::New("replace refused");
  EXPECT_EQ(store(Lists({{Status::kNew, {Ordered("A2")}}}), Complete({Ordered("A2")}, {"A2"})), store_->replaceErr);
  EXPECT_FALSE(listed(Status::kNew));

  // Only the replacement error is cleared; deleteErr is still set. A successful replacement is
  // thus enough to make both caches readable again, without a deletion succeeding first.
  store_->replaceErr = Error();
  ASSERT_FALSE(store(Lists({{Status::kNew, {Ordered("A2")}}}), Complete({Ordered("A2")}, {"A2"})));
  EXPECT_TRUE(listed(Status::kNew));
  EXPECT_TRUE(detailed());
  {
    std::lock_guard lock(partner_->lists->mu);
    EXPECT_FALSE(partner_->lists->blocked[kPharmacy]);
    EXPECT_FALSE(partner_->details->blocked[kPharmacy]);
  }
}

TEST_F(OrderCaches, StoringNeedsEveryReservationListOfACompleteSnapshot) {
  StatusLists lists = Lists({{Status::kDelivered, {Ordered("D1", "delivered")}}});
  ASSERT_FALSE(store(lists, Complete({}, {})));

  StatusLists noConfirmed = Lists({});
  // The confirmed list counts towards reservations, so a complete snapshot without it is refused.
  // The delivered list does not, and the next case leaves it out without an error.
  noConfirmed.erase(Status::kConfirmed);
  EXPECT_EQ(store(noConfirmed, Complete({}, {})), kErrLocalSnapshotInvalid);

  // Without the delivered list the eleven others are stored and the cached one stays.
  StatusLists noDelivered = Lists({{Status::kNew, {Ordered("A1")}}});
  noDelivered.erase(Status::kDelivered);
  ASSERT_FALSE(store(noDelivered, Complete({Ordered("A1")}, {"A1"}, T0 + 1min)));
  auto delivered = partner_->lists->read(Context(), kPharmacy, Status::kDelivered);
  ASSERT_TRUE(delivered && delivered->present);
  EXPECT_EQ(delivered->orders, std::vector<Order>{Ordered("D1", "delivered")});
  // The times are kept per status: the delivered list stays at T0 from the first store, while the
  // new list carries T0 + 1min from the second.
  EXPECT_EQ(partner_->lists->fetchTimeOf(kPharmacy, Status::kDelivered).first, T0);
  EXPECT_EQ(partner_->lists->fetchTimeOf(kPharmacy, Status::kNew).first, T0 + 1min);

  // A1 stands twice among the reservation numbers. The lists are valid here, so the error has to
  // be the one for the detail snapshot.
  OrderDetailSnapshot invalid = Complete({Ordered("A1")}, {"A1", "A1"});
  EXPECT_EQ(store(Lists({}), invalid), kErrLocalDetailSnapshotInvalid);
}

TEST_F(OrderCaches, HeldMethodsSurviveAnInvalidation) {
  Order read = Generic("A1");
  read.Carrier.ShippingMethod = "EXPRESS";
  read.MethodReadAt = T0;
  ASSERT_FALSE(store(Lists({{Status::kNew, {read}}}), Complete({read}, {"A1"})));
  // This goes through the partner and not through caches().invalidate, because the partner's call
  // is the one that has to put the read method aside in keptMethods. The store below passes no
  // held methods, so "EXPRESS" can come back only from there.
  ASSERT_FALSE(partner_->invalidateOrderCaches(Context(), kPharmacy));
  EXPECT_FALSE(listed(Status::kNew));

  // The next listing knows only the generic delivery; the kept method is put back and then released.
  ASSERT_FALSE(store(Lists({{Status::kNew, {Generic("A1")}}}), Complete({Generic("A1")}, {"A1"})));
  auto got = partner_->lists->read(Context(), kPharmacy, Status::kNew);
  ASSERT_TRUE(got && got->present);
  EXPECT_EQ(got->orders[0].Carrier.ShippingMethod, "EXPRESS");
  EXPECT_EQ(got->orders[0].MethodReadAt, T0);
  auto snap = partner_->details->load(Context(), kPharmacy);
  ASSERT_TRUE(snap && snap->has_value());
  EXPECT_EQ((*snap)->Orders->at(0).Carrier.ShippingMethod, "EXPRESS");
  HeldMethods left;
  // addTo fills an empty collection with what is still kept for the pharmacy; nothing may be left
  // once the method is back in the caches.
  partner_->keptMethods->addTo(kPharmacy, left);
  EXPECT_TRUE(left.empty());
}

TEST(WithHeldDetailFields, Rules) {
  Order held = Ordered("A1");
  held.DocID = "doc-1";
  held.InternalNotes = "held note";
  // The padding and the two different times further down are deliberate: they make trimming
  // visible and show if MethodReadAt and LinesProvenAt were swapped.
  held.Customer.Email = "  held@example.org ";
  held.Customer.City = "Köln";
  held.Shipments = {OrderShipment{"T-1", "dhl"}};
  held.ShipmentsKnown = true;
  held.Carrier.ShippingMethod = "EXPRESS";
  held.MethodReadAt = T0;
  held.LinesProvenAt = T0 + 1min;
  held.Billing.InvoiceNumber = "R-1";
  held.Delivery.Street = "Hauptstr. 1";
  held.Delivery.Source = shipping::AddressSource::kDelivery;

  // One case: change adjusts its own copies of the listing row and the held order, then check
  // looks at the merged result.
  struct row {
    std::string name;
    std::function<void(Order& row, Order& held)> change;
    std::function<void(const Order& got)> check;
  };
  const std::vector<row> rows = {
      {"blank row e-mail takes the held one trimmed", [](Order& r, Order&) { r.Customer.Email = "  "; },
       [](const Order& g) { EXPECT_EQ(g.Customer.Email, "held@example.org"); }},
      {"padded row e-mail stays, trimmed", [](Order& r, Order&) { r.Customer.Email = " row@example.org "; },
       [](const Order& g) { EXPECT_EQ(g.Customer.Email, "row@example.org"); }},
      {"empty contact fields stay empty", [](Order&, Order&) {},
       [](const Order& g) {
         EXPECT_EQ(g.Customer.Phone, "");
         EXPECT_EQ(g.Customer.City, "Köln");
       }},
      {"known empty shipments stay empty",
       [](Order& r, Order&) {
         r.Shipments.clear();
         r.ShipmentsKnown = true;
       },
       [](const Order& g) {
         EXPECT_TRUE(g.Shipments.empty());
         EXPECT_TRUE(g.ShipmentsKnown);
       }},
      {"unknown shipments come from the held order", [](Order&, Order&) {},
       [](const Order& g) {
         EXPECT_EQ(g.Shipments.size(), 1u);
         EXPECT_TRUE(g.ShipmentsKnown);
       }},
      {"a held order without lines empties the row's", [](Order&, Order& h) { h.Lines.clear(); },
       [](const Order& g) { EXPECT_TRUE(g.Lines.empty()); }},
      {"method, read and proven times always held", [](Order& r, Order&) { r.Carrier.ShippingMethod = "DELIVERY"; },
       [](const Order& g) {
         // Unlike the text fields, a filled method in the row does not win: "DELIVERY" gives way
         // to the held "EXPRESS".
         EXPECT_EQ(g.Carrier.ShippingMethod, "EXPRESS");
         EXPECT_EQ(g.MethodReadAt, T0);
         EXPECT_EQ(g.LinesProvenAt, T0 + 1min);
       }},
      {"a blank text is not empty", [](Order& r, Order&) { r.InternalNotes = " "; },
       [](const Order& g) {
         // A single space counts as a value for the notes, so the held note is not taken, whereas
         // a blank e-mail above counts as missing.
         EXPECT_EQ(g.InternalNotes, " ");
         EXPECT_EQ(g.DocID, "doc-1");
       }},
      {"billing only when all four are empty", [](Order& r, Order&) { r.Billing.CancellationID = "C-1"; },
       [](const Order& g) { EXPECT_EQ(g.Billing.InvoiceNumber, ""); }},
      {"delivery of a row without a source", [](Order&, Order&) {},
       [](const Order& g) { EXPECT_EQ(g.Delivery.Street, "Hauptstr. 1"); }},
      {"delivery of a row with a source stays",
       [](Order& r, Order&) {
         r.Delivery.Source = shipping::AddressSource::kDelivery;
         r.Delivery.Street = "Nebenweg 2";
       },
       [](const Order& g) { EXPECT_EQ(g.Delivery.Street, "Nebenweg 2"); }},
      {"row identity and status stay", [](Order& r, Order&) { r.Status = "confirmed"; },
       [](const Order& g) {
         EXPECT_EQ(g.Status, "confirmed");
         EXPECT_EQ(g.Number, "A1");
       }},
  };
  for (const auto& c : rows) {
    Order r = Ordered("A1");
    r.Lines = {};
    r.LinesReadAt = time::Time();
    // A fresh copy for each case, so that a change such as clearing the held lines does not reach
    // the next one.
    Order h = held;
    c.change(r, h);
    SCOPED_TRACE(c.name);
    c.check(withHeldDetailFields(r, h));
  }
}

}  // namespace
}  // namespace veltrano::shop
