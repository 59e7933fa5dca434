/*
 * Checks how delivery methods are recognised, moved between copies of an order, collected from the
 * caches and kept across an invalidation, and in which order single reads are attempted. Two
 * builders supply the input: a generic order as the listings give it, and the same order with a
 * method and the time it was read. Tests change one property at a time, so a failure points at a
 * single rule.
 */
#include "server/internal/integrations/shop/deliverymethods.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);

// A generic order as the listings give it.
Order Generic(std::string number) {
  Order o;
  o.Number = std::move(number);
  o.ID = "id-" + o.Number;
  o.PharmacyID = 7;
  o.CreatedAt = T0;
  o.DeliveryType = "DELIVERY";
  o.Carrier.ShippingMethod = "DELIVERY";
  return o;
}

// The copy matches Generic in number, identifier, pharmacy and creation time, so adoptMethod takes
// the two for the same order unless a test changes one of them.
Order Read(std::string number, std::string method) {
  Order o = Generic(std::move(number));
  o.Carrier.ShippingMethod = std::move(method);
  o.MethodReadAt = T0 + 1h;
  return o;
}

TEST(DeliveryMethods, Rules) {
  Order lower = Generic("A1");
  // The delivery type is compared exactly, so lower case fails, while the shipping method below is
  // accepted with blanks and in lower case.
  lower.DeliveryType = "delivery";
  EXPECT_FALSE(needsHeldMethod(lower));
  Order padded = Generic("A1");
  padded.Carrier.ShippingMethod = " delivery ";
  EXPECT_TRUE(needsHeldMethod(padded));
  // The method is still the generic word here, but it was read on its own. The read time alone
  // settles it, and the order is not asked for again.
  EXPECT_FALSE(needsHeldMethod(Read("A1", "DELIVERY")));
  EXPECT_TRUE(holdsMethod(Read("A1", "DELIVERY")));
  Order parcel = Generic("A1");
  // A parcel service counts as held without any read time, because the listing itself already
  // names the concrete method.
  parcel.Carrier.ShippingMethod = " standard";
  EXPECT_TRUE(holdsMethod(parcel));
  EXPECT_FALSE(holdsMethod(Generic("A1")));
  EXPECT_TRUE(namesShipping(parcel));
  Order pickup = Generic("A1");
  pickup.Carrier.ShippingMethod = "PICKUP";
  EXPECT_FALSE(namesShipping(pickup));
}

TEST(DeliveryMethods, AdoptMethod) {
  // Every row starts from a held EXPRESS that was read on its own and a generic order, then
  // changes the held one. Adopted and parcel differ on purpose: a held PICKUP under the generic
  // type is adopted, yet the order's method stays DELIVERY and only the read time moves.
  struct row {
    std::string name;
    std::function<void(Order& held)> change;
    bool adopted, parcel;
    std::string method;  // the order's method afterwards
    bool readAtCopied;
  };
  const std::vector<row> rows = {
      {"express read on its own", [](Order&) {}, true, true, "EXPRESS", true},
      {"another creation second", [](Order& h) { h.CreatedAt = T0 + 1s; }, false, false, "DELIVERY", false},
      {"the same creation second", [](Order& h) { h.CreatedAt = T0 + 999ms; }, true, true, "EXPRESS", true},
      {"another shop identifier", [](Order& h) { h.ID = "other"; }, false, false, "DELIVERY", false},
      {"no shop identifier", [](Order& h) { h.ID.clear(); }, true, true, "EXPRESS", true},
      {"another pharmacy", [](Order& h) { h.PharmacyID = 8; }, false, false, "DELIVERY", false},
      {"held without a method",
       [](Order& h) {
         // Both changes are needed: with either the read time or EXPRESS left in place the order
         // would still hold a method.
         h.MethodReadAt = time::Time();
         h.Carrier.ShippingMethod = "DELIVERY";
       },
       false, false, "DELIVERY", false},
      {"pickup held for a shipping type",
       [](Order& h) {
         // The delivery type has to change too, since PICKUP under the type DELIVERY is adopted,
         // as the next row shows.
         h.Carrier.ShippingMethod = "PICKUP";
         h.DeliveryType = "PICKUP";
       },
       false, false, "DELIVERY", false},
      {"pickup held for the generic type", [](Order& h) { h.Carrier.ShippingMethod = "PICKUP"; }, true, false,
       "DELIVERY", true},
      {"generic read on its own", [](Order& h) { h.Carrier.ShippingMethod = "DELIVERY"; }, true, false, "DELIVERY",
       true},
  };
  for (const auto& c : rows) {
    Order held = Read("A1", "EXPRESS");
    c.change(held);
    Order o = Generic("A1");
    auto [adopted, parcel] = adoptMethod(o, held);
    EXPECT_EQ(adopted, c.adopted) << c.name;
    EXPECT_EQ(parcel, c.parcel) << c.name;
    EXPECT_EQ(o.Carrier.ShippingMethod, c.method) << c.name;
    EXPECT_EQ(!o.MethodReadAt.IsZero(), c.readAtCopied) << c.name;
  }
}

TEST(DeliveryMethods, HeldMethodsPreferTheLaterRead) {
  HeldMethods held;
  Order early = Read("A1", "STANDARD");
  Order later = Read("A1", "EXPRESS");
  later.MethodReadAt = early.MethodReadAt + 1min;
  Order same = Read("A1", "EXPRESSPLUS");
  same.MethodReadAt = later.MethodReadAt;
  addHeldMethod(held, early);
  addHeldMethod(held, later);
  // Its read time equals that of the held EXPRESS, and only a strictly later read replaces an
  // entry, so EXPRESSPLUS is turned away.
  addHeldMethod(held, same);
  addHeldMethod(held, Generic("B1"));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held.at("A1").Carrier.ShippingMethod, "EXPRESS");

  // Only D1 lacks a method. Q1 sits in the pending queue inside the details and N1 in a status
  // list, so the two entries found below prove that both places are searched.
  OrderDetailSnapshot details{std::vector<Order>{Generic("D1")}, std::vector<std::string>{}, T0, true,
                              ReservationQueueSnapshot{std::vector<Order>{Read("Q1", "STANDARD")}, T0, true}};
  StatusLists lists{{orders::Status::kNew, {Read("N1", "EXPRESS")}}};
  EXPECT_TRUE(heldMethodsNeeded(lists, details));
  const HeldMethods of = heldMethodsOf(lists, details);
  EXPECT_EQ(of.size(), 2u);
  EXPECT_TRUE(of.contains("Q1") && of.contains("N1"));
  // With D1 gone the remaining orders have read times, and nothing needs a held method any more.
  details.Orders = std::vector<Order>{};
  EXPECT_FALSE(heldMethodsNeeded(lists, details));
}

TEST(DeliveryMethods, KeptMethodsUntilStoredAgain) {
  keptMethods kept;
  kept.keep(kPharmacy, {{"A1", Read("A1", "EXPRESS")}, {"B1", Read("B1", "STANDARD")}});
  HeldMethods into;
  kept.addTo(kPharmacy, into);
  EXPECT_EQ(into.size(), 2u);
  // The stored copy of A1 is generic, and its method is forgotten all the same: release goes by
  // the number alone and does not look at what the stored order holds.
  kept.release(kPharmacy, {OrderStatusSnapshot{orders::Status::kNew, std::vector<Order>{Generic("A1")}, T0}},
               OrderDetailSnapshot{});
  into.clear();
  kept.addTo(kPharmacy, into);
  EXPECT_EQ(into.size(), 1u);
  EXPECT_TRUE(into.contains("B1"));
  HeldMethods other;
  kept.addTo(tenant::MustParse("apotheke-sued"), other);
  EXPECT_TRUE(other.empty());

  // A memory at the cap starts over at the next keep.
  HeldMethods many;
  for (std::size_t i = 0; i < kMethodMemoryCap; ++i) {
    const std::string n = "M" + std::to_string(i);
    many.emplace(n, Read(n, "EXPRESS"));
  }
  // One entry, B1, is left from before, which is below the cap, so nothing is cleared yet and the
  // memory grows to 5,001. The next keep finds it full, clears it and leaves Z1 alone.
  kept.keep(kPharmacy, many);
  kept.keep(kPharmacy, {{"Z1", Read("Z1", "EXPRESS")}});
  into.clear();
  kept.addTo(kPharmacy, into);
  EXPECT_EQ(into.size(), 1u);
}

TEST(DeliveryMethods, AttemptsOrderTheLeastRecentlyTriedFirst) {
  methodAttempts attempts;
  std::vector<Order> list = {Generic("A"), Generic("B"), Generic("C"), Generic("D")};
  // C gets attempt 1 and A attempt 2, while B and D count as 0. Sorted stably this gives B and D
  // in their given order, then C, then A: indexes 1, 3, 2, 0.
  attempts.tried("C");
  attempts.tried("A");
  std::vector<std::size_t> indexes = {0, 1, 2, 3};
  attempts.order(list, indexes);
  EXPECT_EQ(indexes, (std::vector<std::size_t>{1, 3, 2, 0}));
}

}  // namespace
}  // namespace veltrano::shop
