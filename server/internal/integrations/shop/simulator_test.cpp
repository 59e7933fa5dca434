// The in-memory shop: reads, writes, copies and argument checks over a small state, every order that
// holds stock without a cap, and the whole demonstration seed read through the simulator and the adapters.
#include "server/internal/integrations/shop/simulator.h"

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/demopharmacy.h"
#include "server/internal/integrations/shop/fingerprint.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
// The fixed moment that creation times and ranges are counted from, which lets the tests place
// orders exactly on a range's bounds.
const time::Time kAt = time::Date(2026, 3, 10, 12, 0, 0);
const Clock kClock = [] { return kAt; };

// Every order gets exactly one line, so a test can tell a full order from a row whose lines were
// removed.
shop::Order Placed(std::string number, std::string status, time::Time created) {
  shop::Order o;
  o.Number = std::move(number);
  o.ID = "id-" + o.Number;
  o.Status = std::move(status);
  o.CreatedAt = created;
  o.Customer.FirstName = "Demo";
  o.Customer.LastName = "Patient [TEST]";
  o.Prescription = "received";
  shop::Line l;
  l.Name = "Demo Blüte [TEST]";
  l.Slug = "demo-bluete";
  l.Amount = analytics::NewNum(5);
  l.PricePerGram = analytics::NewNum(9.5);
  o.Lines = {l};
  return o;
}

// Eight orders, each group with a purpose: N1 to N5 are new and one to five hours old, C1 is ten
// hours old and serves as a range bound, U1 has no creation time, and Q1 has a status text that
// does not parse.
DemoPharmacy SmallState() {
  DemoPharmacy d;
  for (int i = 1; i <= 5; ++i) d.Orders.push_back(Placed("N" + std::to_string(i), "new", kAt - std::chrono::hours(i)));
  d.Orders.push_back(Placed("C1", "complete", kAt - std::chrono::hours(10)));
  d.Orders.push_back(Placed("U1", "confirmed", time::Time()));
  d.Orders.push_back(Placed("Q1", "queued", kAt - std::chrono::hours(12)));
  inventory::CatalogProduct p;
  p.ID = "p1";
  p.Name = "Demo Blüte [TEST]";
  p.Kind = inventory::Kind::kFlower;
  d.Products = {p};
  d.Lots["p1"] = {Lot{"CH-1 [TEST]", "2026-07-10", inventory::Grams(40'000), true, inventory::PricePerGram(400)}};
  // The key starts with a space on purpose: it shows that PlatformListings uses the id untrimmed.
  d.Platforms[" p1"] = {
      PlatformListing{"demo-platform-nord", true, inventory::Grams(1000), true, inventory::PricePerGram(950), true}};
  return d;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one.
std::shared_ptr<Simulator> Sim(const DemoPharmacy& d) {
  auto s = NewSimulator(kPharmacy, d, kClock);
  EXPECT_TRUE(s) << s.error().Text();
  return *s;
}

// Keeps the order of the rows, so comparing the result also checks the list order.
std::vector<std::string> Numbers(const std::vector<shop::Order>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Number);
  return out;
}

TEST(Simulator, Construction) {
  EXPECT_TRUE(errors::Is(NewSimulator(kPharmacy, {}, nullptr).error(), kErrSimulatorNeedsClock));
  EXPECT_TRUE(errors::Is(NewSimulator(tenant::ID(), {}, kClock).error(), tenant::kErrInvalid));
  // The seed stays the caller's: later changes do not reach the simulator.
  DemoPharmacy seed = SmallState();
  auto sim = Sim(seed);
  // One change sits directly in the order list and one inside a list held by a map, so both levels
  // of the copy are tested.
  seed.Orders[0].Status = "canceled";
  seed.Lots["p1"][0].Remaining = inventory::Grams(0);
  EXPECT_EQ(sim->Order(Context(), kPharmacy, "N1")->Status, "new");
  EXPECT_EQ((*sim->Lots(Context(), kPharmacy, "p1", inventory::Kind::kFlower))[0].Remaining, inventory::Grams(40'000));
}

TEST(Simulator, EntryChecks) {
  auto sim = Sim(SmallState());
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(errors::Is(sim->Order(ended, kPharmacy, "N1").error(), kCanceled));
  // The change is empty, yet the answer is the context's error, because enter runs before the
  // change is validated.
  EXPECT_TRUE(errors::Is(sim->SetAvailability(ended, kPharmacy, {}), kCanceled));
  auto other = sim->Products(Context(), tenant::MustParse("apotheke-sued"));
  EXPECT_TRUE(apperr::HasCode(other.error(), "tenant.unknown"));
  // The same error carries the code for the caller and the underlying cause, and both must stay
  // recognisable.
  EXPECT_TRUE(errors::Is(other.error(), kErrOtherPharmacy));
  // A zero tenant is refused by the same check as a foreign one.
  EXPECT_TRUE(apperr::HasCode(sim->OrderSnapshots(Context(), tenant::ID()).error(), "tenant.unknown"));
}

TEST(Simulator, Reads) {
  auto sim = Sim(SmallState());
  const Context ctx;
  auto two = sim->OrdersByStatus(ctx, kPharmacy, orders::Status::kNew, ListQuery{time::Time(), 2});
  ASSERT_TRUE(two);
  // The first two in list order, out of five that match.
  EXPECT_EQ(Numbers(*two), (std::vector<std::string>{"N1", "N2"}));
  auto all = sim->OrdersByStatus(ctx, kPharmacy, orders::Status::kNew, ListQuery{});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);
  // A row has no lines but the fingerprint of the full order.
  EXPECT_TRUE((*all)[0].Lines.empty());
  auto full = sim->Order(ctx, kPharmacy, "N1");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Lines.size(), 1u);
  // Without this check the comparison below would also pass if both fingerprints were empty.
  EXPECT_FALSE(intakeFingerprint(*full).empty());
  EXPECT_EQ(intakeFingerprint((*all)[0]), intakeFingerprint(*full));

  // These two statuses lie outside the accepted range and must give an error, not an empty list.
  EXPECT_TRUE(
      apperr::HasCode(sim->OrdersByStatus(ctx, kPharmacy, orders::Status::kNone, {}).error(), "order.status_unknown"));
  EXPECT_TRUE(apperr::HasCode(sim->OrdersByStatus(ctx, kPharmacy, orders::Status::kUnrecognized, {}).error(),
                              "order.status_unknown"));
  EXPECT_TRUE(apperr::HasCode(sim->OrdersByStatus(ctx, kPharmacy, orders::Status::kNew, ListQuery{kAt, 0}).error(),
                              "order.filter_unsupported"));

  EXPECT_EQ(sim->Order(ctx, kPharmacy, "  N2 \t")->Number, "N2");
  EXPECT_TRUE(errors::Is(sim->Order(ctx, kPharmacy, "n2").error(), kErrOrderNotKnown));
  // A blank number is simply not known here, while OrderPage below refuses a zero number as
  // missing input.
  EXPECT_TRUE(errors::Is(sim->LocalOrder(ctx, kPharmacy, " ").error(), kErrOrderNotKnown));

  auto page = sim->OrderPage(ctx, kPharmacy, orders::ParseOrderNumber("C1").value());
  ASSERT_TRUE(page);
  EXPECT_EQ(Numbers(page->Rows), (std::vector<std::string>{"C1"}));
  EXPECT_FALSE(page->HasMore);
  // C2 is a well-formed number that no order has, so the call succeeds with no rows.
  auto none = sim->OrderPage(ctx, kPharmacy, orders::ParseOrderNumber("C2").value());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Rows.empty());
  EXPECT_TRUE(apperr::HasCode(sim->OrderPage(ctx, kPharmacy, orders::OrderNumber()).error(), "validation.required"));

  // Half-open; no creation time never.
  auto range = sim->OrdersInRange(ctx, kPharmacy, kAt - std::chrono::hours(10), kAt - std::chrono::hours(1));
  ASSERT_TRUE(range);
  // C1 lies exactly on the start and is included; N1 lies exactly on the end and is not. C1 is the
  // oldest but comes last, because the answer keeps list order instead of sorting by time.
  EXPECT_EQ(Numbers(*range), (std::vector<std::string>{"N2", "N3", "N4", "N5", "C1"}));
  auto wide = sim->OrdersInRange(ctx, kPharmacy, time::Time(), kAt + std::chrono::hours(1));
  // All eight orders but U1. The range starts at the zero time, so only the explicit check for a
  // missing creation time keeps U1 out.
  EXPECT_EQ(wide->size(), 7u);
  EXPECT_TRUE(apperr::HasCode(sim->OrdersInRange(ctx, kPharmacy, kAt, kAt).error(), "validation.out_of_range"));

  // The padded id is trimmed, and asking for kExtract still returns the flower's lot because the
  // kind plays no part.
  EXPECT_EQ(sim->Lots(ctx, kPharmacy, " p1 ", inventory::Kind::kExtract)->size(), 1u);
  EXPECT_TRUE(sim->Lots(ctx, kPharmacy, "p2", inventory::Kind::kFlower)->empty());
  EXPECT_TRUE(
      apperr::HasCode(sim->Lots(ctx, kPharmacy, "  ", inventory::Kind::kFlower).error(), "validation.required"));
  EXPECT_TRUE(sim->PlatformListings(ctx, kPharmacy, "p1")->empty());
  EXPECT_EQ(sim->PlatformListings(ctx, kPharmacy, " p1")->size(), 1u);

  EXPECT_EQ(sim->Products(ctx, kPharmacy)->size(), 1u);
  // A shop without products reports the catalogue as unavailable.
  EXPECT_TRUE(apperr::HasCode(Sim(DemoPharmacy{})->Products(ctx, kPharmacy).error(), "inventory.catalog_unavailable"));
}

// Changes one answer in three ways, in a nested list, in a field and in the length of the list,
// then reads again to show that the simulator's own state did not move.
TEST(Simulator, AnswersAreCopies) {
  auto sim = Sim(SmallState());
  auto snaps = sim->OrderSnapshots(Context(), kPharmacy);
  ASSERT_TRUE(snaps);
  (*snaps)[0].Lines.clear();
  (*snaps)[0].Status = "canceled";
  snaps->pop_back();
  auto again = sim->OrderSnapshots(Context(), kPharmacy);
  // N1 to N5 plus C1, U1 and Q1.
  ASSERT_EQ(again->size(), 8u);
  EXPECT_EQ((*again)[0].Lines.size(), 1u);
  EXPECT_EQ((*again)[0].Status, "new");
}

TEST(Simulator, StatusWrites) {
  auto sim = Sim(SmallState());
  const Context ctx;
  StatusWrite complete;
  complete.To = orders::Status::kComplete;
  complete.From = orders::Status::kCanceled;  // ignored
  auto done = sim->SetStatus(ctx, kPharmacy, " N1 ", complete);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(done->Updated);
  EXPECT_FALSE(done->Simulated || done->CachePending || done->ViaDashboard);
  // Read back under the plain number, which shows that the padded " N1 " reached the same order.
  EXPECT_EQ(sim->Order(ctx, kPharmacy, "N1")->Status, "complete");

  // kNew, kConfirmed and kCanceled are real statuses, but they cannot be written; the other two
  // are not real statuses at all.
  for (orders::Status to : {orders::Status::kNone, orders::Status::kNew, orders::Status::kConfirmed,
                            orders::Status::kCanceled, orders::Status::kUnrecognized}) {
    StatusWrite w;
    w.To = to;
    // Refused before the lookup: an unknown number gives the same answer.
    for (const char* number : {"N2", "missing"}) {
      auto refused = sim->SetStatus(ctx, kPharmacy, number, w);
      ASSERT_FALSE(refused);
      EXPECT_TRUE(apperr::HasCode(refused.error(), "order.status_not_settable")) << refused.error().Text();
      EXPECT_TRUE(errors::Is(refused.error(), kErrCannotWriteStatus));
    }
  }
  EXPECT_EQ(sim->Order(ctx, kPharmacy, "N2")->Status, "new");
  // With a status that can be set, the call gets as far as the lookup, and only now is the unknown
  // number reported.
  EXPECT_TRUE(errors::Is(sim->SetStatus(ctx, kPharmacy, "missing", complete).error(), kErrOrderNotKnown));
}

TEST(Simulator, StockWrites) {
  auto sim = Sim(SmallState());
  const Context ctx;
  inventory::StockAdjustment a;
  a.ProductID = "p1";
  a.Kind = inventory::Kind::kFlower;
  a.Charge = "CH-1 [TEST]";
  a.Quantity = inventory::Grams(0);
  a.Reason = inventory::AdjustmentReason::kExpiry;
  // An Error is true when something failed, so ASSERT_FALSE means that the write succeeded. Zero
  // is a valid remaining amount.
  ASSERT_FALSE(sim->AdjustStock(ctx, kPharmacy, a));
  auto lots = sim->Lots(ctx, kPharmacy, "p1", inventory::Kind::kFlower);
  EXPECT_EQ((*lots)[0].Remaining, inventory::Grams(0));
  // An amount of zero is still a known amount; the write must not turn it into an unknown one.
  EXPECT_TRUE((*lots)[0].RemainingKnown);

  inventory::StockAdjustment unknown = a;
  unknown.Charge = "CH-2 [TEST]";
  Error err = sim->AdjustStock(ctx, kPharmacy, unknown);
  EXPECT_TRUE(apperr::HasCode(err, "resource.not_found")) << err.Text();
  // The code alone would fit any missing resource; the wrapped error tells that it was the lot.
  EXPECT_TRUE(errors::Is(err, kErrLotUnknown));
  EXPECT_EQ(apperr::From(err)->Status(), 404);
  inventory::StockAdjustment negative = a;
  negative.Quantity = inventory::Grams(-1);
  // The product and lot exist, so only the negative quantity can be the reason.
  EXPECT_TRUE(apperr::HasCode(sim->AdjustStock(ctx, kPharmacy, negative), "validation.out_of_range"));

  inventory::AvailabilityChange off{"p1", inventory::Kind::kFlower, inventory::Availability::kOffline,
                                    inventory::PricePerGram(990)};
  ASSERT_FALSE(sim->SetAvailability(ctx, kPharmacy, off));
  auto products = sim->Products(ctx, kPharmacy);
  EXPECT_FALSE((*products)[0].Online);
  EXPECT_EQ((*products)[0].VKPricePerGram, inventory::PricePerGram(990));
  off.ProductID = "p9";
  EXPECT_TRUE(apperr::HasCode(sim->SetAvailability(ctx, kPharmacy, off), "resource.not_found"));
  off.PricePerGram = inventory::PricePerGram(0);
  // The product is still the unknown p9, so this answer also shows that the change is validated
  // before the product is looked up.
  EXPECT_TRUE(apperr::HasCode(sim->SetAvailability(ctx, kPharmacy, off), "validation.required"));
}

TEST(Simulator, EveryReservingOrderWithoutACap) {
  // Two neighbouring sizes: the answer must grow from 40 to 41 with the state instead of stopping
  // at a fixed length. The delivered order must not be counted in either.
  for (int n : {40, 41}) {
    DemoPharmacy d;
    for (int i = 0; i < n; ++i) d.Orders.push_back(Placed("R" + std::to_string(i), "confirmed", kAt));
    d.Orders.push_back(Placed("D1", "delivered", kAt));
    auto held = Sim(d)->LocalReservationOrders(Context(), kPharmacy);
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_EQ(held->size(), static_cast<std::size_t>(n));
  }
  // Unparseable status texts hold nothing.
  auto small = Sim(SmallState())->LocalReservationOrders(Context(), kPharmacy);
  // U1 is here although it has no creation time, because only the status decides. C1 is complete
  // and Q1 has no readable status.
  EXPECT_EQ(Numbers(*small), (std::vector<std::string>{"N1", "N2", "N3", "N4", "N5", "U1"}));
}

// Loads the demonstration seed into one simulator and puts that simulator behind the adapters. The
// tests can then compare three views of the same data: the seed itself, direct reads, and answers
// through the adapters.
class Seed : public ::testing::Test {
 protected:
  void SetUp() override {
    seed = DemoPharmacyAt(kAt);
    sim = Sim(seed);
    AdaptersInputs in;
    // The same simulator serves all five inputs, so the adapters and the direct reads share one
    // state.
    in.Orders = sim;
    in.Range = sim;
    in.Catalogue = sim;
    in.Lots = sim;
    in.Writes = sim;
    in.Now = kClock;
    auto a = NewAdapters(std::move(in));
    // Must come before the value is moved out below, which is only there when the call succeeded.
    ASSERT_TRUE(a) << a.error().Text();
    adapters = std::make_shared<Adapters>(std::move(*a));
  }
  DemoPharmacy seed;
  std::shared_ptr<Simulator> sim;
  std::shared_ptr<Adapters> adapters;
};

// Works out the expected reservations from the seed's own orders and lines, so that neither the
// simulator's selection nor the adapter's sums are checked against themselves.
TEST_F(Seed, ReservedGramsOverTheWholeSeed) {
  auto held = sim->LocalReservationOrders(Context(), kPharmacy);
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_EQ(held->size(), 84u);
  std::vector<std::string> want;
  inventory::Reservations sums;
  for (const shop::Order& o : seed.Orders) {
    // Taking the value directly requires that every status text in the seed parses.
    if (!orders::ReservesStock(orders::ParseStatus(o.Status).value())) continue;
    want.push_back(o.Number);
    // Lines with the same key add up across orders, so one product reserved by several orders
    // gives a single entry.
    for (const Line& l : o.Lines) sums[inventory::ReservationKey(l.Slug, l.Name)] += number64(l.Amount).first;
  }
  EXPECT_EQ(Numbers(*held), want);
  // The last reserving order must be present, so a list cut short at its end would fail here.
  EXPECT_EQ(held->back().Number, "DEMO-ORDER-108-[TEST]");

  auto grams = adapters->Reservations()->ReservedGrams(Context(), kPharmacy);
  ASSERT_TRUE(grams) << grams.error().Text();
  EXPECT_EQ(*grams, sums);
  std::int64_t total = 0;
  for (const auto& [key, g] : *grams) total += g.Int();
  std::int64_t fromLines = 0;
  for (const shop::Order& o : *held) {
    // A second way to the total, straight from the amounts and without number64. The sums count
    // thousandths of the amount's unit: an amount of 5 adds 5000.
    for (const Line& l : o.Lines) fromLines += static_cast<std::int64_t>(l.Amount.Value() * 1000);
  }
  // Adding up all keys also catches a line that was lost or counted twice, whichever key it went
  // to.
  EXPECT_EQ(total, fromLines);
}

// Calls the reads for every status, order and product of the seed, so a single record the
// simulator cannot answer for fails with its name.
TEST_F(Seed, EveryReadAnswers) {
  const Context ctx;
  std::size_t listed = 0;
  for (orders::Status s : orders::AllStatuses()) {
    auto rows = sim->OrdersByStatus(ctx, kPharmacy, s, {});
    ASSERT_TRUE(rows) << orders::String(s) << ": " << rows.error().Text();
    // The seed holds no "onhold_other" order.
    EXPECT_EQ(rows->empty(), s == orders::Status::kOnHoldOther) << orders::String(s);
    // Added up over all statuses to compare with the whole seed: an order whose status text
    // matched no status would be in no list and leave the sum short.
    listed += rows->size();
  }
  EXPECT_EQ(listed, 108u);
  for (const shop::Order& o : seed.Orders) {
    auto one = sim->Order(ctx, kPharmacy, o.Number);
    ASSERT_TRUE(one) << o.Number << ": " << one.error().Text();
    // Compares the whole order, lines included, with the seed.
    EXPECT_EQ(*one, o);
    ASSERT_TRUE(sim->LocalOrder(ctx, kPharmacy, o.Number)) << o.Number;
  }
  // The end is exclusive, so the extra second keeps an order created exactly at kAt inside the
  // range.
  auto recent = sim->OrdersInRange(ctx, kPharmacy, kAt - std::chrono::hours(60 * 24), kAt + std::chrono::seconds(1));
  ASSERT_TRUE(recent) << recent.error().Text();
  EXPECT_EQ(recent->size(), 108u);
  auto products = sim->Products(ctx, kPharmacy);
  ASSERT_TRUE(products) << products.error().Text();
  for (const inventory::CatalogProduct& p : *products) {
    auto lots = sim->Lots(ctx, kPharmacy, p.ID, p.Kind);
    ASSERT_TRUE(lots) << p.ID << ": " << lots.error().Text();
    // Lots answers an unknown product with an empty list, so success alone would not show that the
    // product has lots.
    EXPECT_FALSE(lots->empty()) << p.ID;
  }
  ASSERT_FALSE(adapters->RefreshCatalogue(ctx, kPharmacy));
  auto batches = adapters->Batches()->Batches(ctx, kPharmacy, httpapi::BatchQuery{});
  ASSERT_TRUE(batches) << batches.error().Text();
  EXPECT_EQ(batches->size(), 26u);
}

}  // namespace
}  // namespace veltrano::shop
