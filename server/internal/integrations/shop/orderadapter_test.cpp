/*
 * Checks how shop orders become domain orders, office rows and station rows, and how the order and
 * room adapters serve them over a source. An in-memory source stands in for the shop: it plays
 * back the orders, lists, outcome and errors a test sets, and records the numbers, statuses,
 * queries and writes it is asked for. The conversion tests call the functions directly on one
 * prepared order with single fields changed. The adapter tests set the source, call through an
 * adapter and then read the recordings, so both the answer and what reached the source are
 * checked. The last test gets the adapters from NewAdapters instead.
 */
#include "server/internal/integrations/shop/orderadapter.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/fingerprint.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;
using orders::Status;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
// A fixed instant the other times hang on: prepared orders are created 48 hours before it, and the
// list query asks for changes since one hour before it.
const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);

// A test changes the public fields between calls to steer the next answer. The overrides are
// const, so the four recordings have to be mutable. There is no lock, so one instance belongs to
// one thread.
class fakeSource final : public OrderSource {
 public:
  // The prepared order comes back whatever number was asked for, so a test can ask for A1 and be
  // answered with an order that has no number. The number is recorded even when the call fails.
  Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view number) const override {
    asked.emplace_back(number);
    if (orderErr) return Fail(orderErr);
    return order;
  }
  Result<std::vector<shop::Order>> OrdersByStatus(const Context&, const tenant::ID&, Status status,
                                                  const ListQuery& query) const override {
    // Recorded before the error check, so a status whose read fails still shows in the recording.
    listed.push_back(status);
    queries.push_back(query);
    // An error set for a status wins over a list set for the same status. A status with neither
    // gives an empty list and no error, which lets a test fill just the statuses it cares about.
    if (auto it = listErr.find(status); it != listErr.end()) return Fail(it->second);
    auto it = lists.find(status);
    return it == lists.end() ? std::vector<shop::Order>{} : it->second;
  }
  Result<StatusOutcome> SetStatus(const Context&, const tenant::ID&, std::string_view number,
                                  const StatusWrite& write) const override {
    // Goes into the same recording as the numbers of Order, so back() is the last number of either
    // call.
    asked.emplace_back(number);
    writes.push_back(write);
    if (writeErr) return Fail(writeErr);
    return outcome;
  }

  shop::Order order;
  Error orderErr;
  std::map<Status, std::vector<shop::Order>> lists;
  std::map<Status, Error> listErr;
  StatusOutcome outcome;
  Error writeErr;
  mutable std::vector<std::string> asked;
  mutable std::vector<Status> listed;
  mutable std::vector<ListQuery> queries;
  mutable std::vector<StatusWrite> writes;
};

// Builds an order that every conversion accepts as long as the number parses. The ID follows from
// the number, so A1 gives shop-A1. The single line has a known amount, which the fingerprint
// needs; tests that want a gap change or add a field afterwards.
shop::Order shopOrder(std::string number, std::string status = "new") {
  shop::Order o;
  o.PharmacyID = 7;
  o.Number = std::move(number);
  o.ID = "shop-" + o.Number;
  o.Status = std::move(status);
  o.Payment = "paid";
  o.Prescription = "received";
  o.DeliveryType = "PICKUP";
  o.CreatedAt = T0 - 48h;
  // The outer spaces are deliberate: the office row keeps them, while the station row's display
  // name must come out without them.
  o.Customer.FirstName = " Demo ";
  o.Customer.LastName = "Patient A [TEST]";
  o.CustomerCity = "Berlin [TEST]";
  Line l;
  l.Name = "Blüte A [TEST]";
  l.Slug = "bluete-a";
  l.PZN = "01234567";
  l.Amount = analytics::NewNum(1.5);
  o.Lines = {l};
  return o;
}

// Each word goes through both orderOf and stationOrderOf, because the two records do not always
// give an unknown word the same value.
TEST(OrderConversion, WordTables) {
  struct StatusCase {
    std::string word;
    Status want;
  };
  // Status words match exactly, in case and in spacing: "Confirmed" and " new" are as unknown as
  // the empty word, and the station row's Reservation agrees with the order in each case.
  for (const StatusCase& c : std::vector<StatusCase>{{"new", Status::kNew},
                                                     {"confirmed", Status::kConfirmed},
                                                     {"pickupready", Status::kPickupReady},
                                                     {"canceled", Status::kCanceled},
                                                     {"onhold_missing_goods", Status::kOnHoldMissingGoods},
                                                     {"onhold_other", Status::kOnHoldOther},
                                                     {"Confirmed", Status::kUnrecognized},
                                                     {" new", Status::kUnrecognized},
                                                     {"", Status::kUnrecognized}}) {
    shop::Order o = shopOrder("A1", c.word);
    // The result can be read without a check because A1 parses; an unknown word changes a value
    // but does not make the conversion fail.
    EXPECT_EQ(orderOf(o)->Status, c.want) << c.word;
    EXPECT_EQ(stationOrderOf(o).Reservation, c.want) << c.word;
  }

  struct PaymentCase {
    std::string word;
    orders::PaymentStatus want;
    // Differs from want for unknown words only: the order says kUnrecognized where the station row
    // says kNone.
    orders::PaymentStatus wantStation;
  };
  using P = orders::PaymentStatus;
  // The payment vocabulary spells "cancelled" with two l. The one-l "canceled", which is a valid
  // status word, is unknown here, so the two tables cannot be swapped.
  for (const PaymentCase& c : std::vector<PaymentCase>{{"open", P::kOpen, P::kOpen},
                                                       {"received", P::kReceived, P::kReceived},
                                                       {"billed", P::kBilled, P::kBilled},
                                                       {"paid", P::kPaid, P::kPaid},
                                                       {"unpaid", P::kUnpaid, P::kUnpaid},
                                                       {"initiated", P::kInitiated, P::kInitiated},
                                                       {"cancelled", P::kCancelled, P::kCancelled},
                                                       {"canceled", P::kUnrecognized, P::kNone},
                                                       {"Paid", P::kUnrecognized, P::kNone},
                                                       {"", P::kUnrecognized, P::kNone}}) {
    shop::Order o = shopOrder("A1");
    o.Payment = c.word;
    EXPECT_EQ(orderOf(o)->Payment, c.want) << c.word;
    EXPECT_EQ(stationOrderOf(o).Payment, c.wantStation) << c.word;
  }

  struct PrescriptionCase {
    std::string word;
    orders::PrescriptionStatus want;
    orders::PrescriptionStatus wantStation;
  };
  using R = orders::PrescriptionStatus;
  // As with payments, an unknown word splits into kUnrecognized and kNone. "ok " with a trailing
  // space counts as unknown, so prescription words are not trimmed.
  for (const PrescriptionCase& c : std::vector<PrescriptionCase>{{"open", R::kOpen, R::kOpen},
                                                                 {"received", R::kReceived, R::kReceived},
                                                                 {"ok", R::kOk, R::kOk},
                                                                 {"OK", R::kUnrecognized, R::kNone},
                                                                 {"ok ", R::kUnrecognized, R::kNone}}) {
    shop::Order o = shopOrder("A1");
    o.Prescription = c.word;
    EXPECT_EQ(orderOf(o)->Prescription, c.want) << c.word;
    EXPECT_EQ(stationOrderOf(o).Prescription, c.wantStation) << c.word;
  }

  struct ChannelCase {
    std::string deliveryType;
    orders::Channel want;
    stations::Channel wantStation;
  };
  using C = orders::Channel;
  using SC = stations::Channel;
  // Delivery types ignore case but not spaces: "PICKUP" and "pickup" match, " pickup" does not. A
  // machine counts as pickup, and the four delivery kinds all fall together into shipping. Here
  // both records use their own unknown value for the rest.
  for (const ChannelCase& c : std::vector<ChannelCase>{{"PICKUP", C::kPickup, SC::kPickup},
                                                       {"pickup", C::kPickup, SC::kPickup},
                                                       {" pickup", C::kUnknown, SC::kUnknown},
                                                       {"Machine", C::kPickup, SC::kPickup},
                                                       {"express", C::kShipping, SC::kShipping},
                                                       {"DELIVERY", C::kShipping, SC::kShipping},
                                                       {"standard", C::kShipping, SC::kShipping},
                                                       {"EXPRESSPLUS", C::kShipping, SC::kShipping},
                                                       {"courier", C::kUnknown, SC::kUnknown},
                                                       {"", C::kUnknown, SC::kUnknown}}) {
    shop::Order o = shopOrder("A1");
    o.DeliveryType = c.deliveryType;
    EXPECT_EQ(orderOf(o)->Channel, c.want) << c.deliveryType;
    EXPECT_EQ(stationOrderOf(o).Channel, c.wantStation) << c.deliveryType;
  }
}

// Pins which field decides the delivery word. A shipping method that is itself one of the words
// beats the delivery type, so type EXPRESS with method "delivery" gives "delivery". Without such a
// method, a machine type gives "machine" although its channel is pickup, and otherwise the channel
// decides.
TEST(OrderConversion, OfficeDeliveryWords) {
  struct Case {
    std::string name;
    std::string deliveryType;
    analytics::CarrierFields carrier;
    std::string want;
    // True in the cases that end in "express" or "expressplus"; the default lets the others leave
    // it out.
    bool wantExpress = false;  // of the station row
  };
  // For a shipping order without a known method word, the first carrier field that is not blank
  // decides alone. A ShipmentType of one space is passed over, so Carrier "DHL Express" gives
  // "express". Carrier "dhl" ends the search, so the "express" in DeliveryService is not seen and
  // the word is "standard". An unknown channel stays "unknown" whatever the carrier says.
  const std::vector<Case> cases = {
      {"method in lower case", "DELIVERY", {.ShippingMethod = "express"}, "express", true},
      {"method trimmed", "DELIVERY", {.ShippingMethod = " expressplus\t"}, "expressplus", true},
      {"method machine", "PICKUP", {.ShippingMethod = "Machine"}, "machine"},
      {"method delivery", "EXPRESS", {.ShippingMethod = "delivery"}, "delivery"},
      {"method standard", "DELIVERY", {.ShippingMethod = "STANDARD"}, "standard"},
      {"method pickup", "DELIVERY", {.ShippingMethod = "pickup"}, "pickup"},
      {"type machine in mixed case", "MaChInE", {}, "machine"},
      {"type machine padded is not trimmed", " MACHINE", {}, "unknown"},
      {"pickup channel", "pickup", {}, "pickup"},
      {"shipping, first carrier field names express",
       "DELIVERY",
       {.ShipmentType = " ", .Carrier = "DHL Express"},
       "express",
       true},
      {"shipping, method outside the words names express",
       "DELIVERY",
       {.ShippingMethod = "DHL Express"},
       "express",
       true},
      {"shipping, first carrier field names dhl only",
       "DELIVERY",
       {.Carrier = "dhl", .DeliveryService = "express"},
       "standard"},
      {"shipping, no carrier field", "DELIVERY", {}, "standard"},
      {"unknown channel", "courier", {.Carrier = "DHL Express"}, "unknown"},
  };
  for (const Case& c : cases) {
    shop::Order o = shopOrder("A1");
    o.DeliveryType = c.deliveryType;
    o.Carrier = c.carrier;
    EXPECT_EQ(officeDeliveryOf(o), c.want) << c.name;
    const stations::Order row = stationOrderOf(o);
    // Compared with the same expected word as the office function, so the office and the rooms
    // cannot name one delivery differently.
    EXPECT_EQ(row.Delivery, c.want) << c.name;
    EXPECT_EQ(row.Express, c.wantExpress) << c.name;
  }
}

// Takes one order into all three records. The order changes between the checks, so the steps
// cannot be rearranged: the domain order is converted while the shipping method is empty, the
// office and station rows after it is set.
TEST(OrderConversion, Records) {
  shop::Order o = shopOrder("A1");
  o.StatusPending = true;
  // With no shipping method, DeliveryMethod falls back to the delivery type, hence PICKUP in both
  // fields below.
  o.Carrier.ShippingMethod = "";
  o.PaymentAttribute = "  invoice ";
  o.Value = analytics::NewNum(42.5);
  // A message of blanks counts as no message, while the internal note below has text and sets its
  // flag.
  o.CustomerMessage = " ";
  o.InternalNotes = "call back";
  o.Shipments = {OrderShipment{"T-1", "dhl"}, OrderShipment{"T-2", "go"}};
  // This time is what makes the office row report the detail as read; the second order further
  // down leaves it unset and expects false.
  o.LinesReadAt = T0;
  // A line with a name but no amount. It must empty the order's fingerprint, yet still appear as a
  // station item.
  Line unknownAmount;
  unknownAmount.Name = "Extrakt B [TEST]";
  o.Lines.push_back(unknownAmount);

  auto order = orderOf(o);
  ASSERT_TRUE(order) << order.error().Text();
  EXPECT_EQ(order->Number.String(), "A1");
  EXPECT_EQ(order->ShopID, "shop-A1");
  EXPECT_TRUE(order->StatusPending);
  EXPECT_EQ(order->CreatedAt, o.CreatedAt);
  EXPECT_EQ(order->DeliveryMethod, "PICKUP");
  EXPECT_EQ(order->DeliveryType, "PICKUP");
  EXPECT_EQ(order->IntakeFingerprint, "") << "a line without amount leaves the content unknown";
  // Free text outside the delivery words is passed on as it stands in DeliveryMethod, while the
  // office row's delivery word still comes from the PICKUP type and is "pickup".
  o.Carrier.ShippingMethod = "Abholung vor Ort";
  EXPECT_EQ(orderOf(o)->DeliveryMethod, "Abholung vor Ort");
  EXPECT_EQ(o.SourceDeliveryValue(), "Abholung vor Ort");

  auto row = OfficeRowOf(o);
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->FirstName, " Demo ");
  EXPECT_EQ(row->City, "Berlin [TEST]");
  EXPECT_EQ(row->Value, 42.5);
  EXPECT_TRUE(row->ValueKnown);
  EXPECT_EQ(row->PaymentAttribute, "invoice");
  EXPECT_EQ(row->Shipments, (std::vector<orders::Shipment>{{"T-1", "dhl"}, {"T-2", "go"}}));
  EXPECT_FALSE(row->HasCustomerMessage);
  EXPECT_TRUE(row->HasInternalNote);
  EXPECT_TRUE(row->DetailRead);
  EXPECT_EQ(row->Delivery, "pickup");

  const stations::Order station = stationOrderOf(o);
  // First and last name are joined after trimming: " Demo " and "Patient A [TEST]" give one space
  // between them and none in front.
  EXPECT_EQ(station.DisplayName, "Demo Patient A [TEST]");
  EXPECT_EQ(station.ID, "shop-A1");
  EXPECT_TRUE(station.StatusPending);
  EXPECT_EQ(station.Value, 42.5);
  EXPECT_EQ(station.DeliveryMethod, "Abholung vor Ort");
  EXPECT_EQ(station.PaymentAttribute, "invoice");
  ASSERT_EQ(station.Items.size(), 2u);
  EXPECT_EQ(station.Items[0].Name, "Blüte A [TEST]");
  EXPECT_EQ(station.Items[0].PZN, "01234567");
  // The line's slug becomes the product key, and the product ID stays empty.
  EXPECT_EQ(station.Items[0].ProductKey, "bluete-a");
  EXPECT_EQ(station.Items[0].ProductID, "");
  EXPECT_EQ(station.Items[0].Grams, *inventory::GramsFromFloat(1.5));
  EXPECT_EQ(station.Items[1].Grams, inventory::Grams()) << "an unknown amount gives 0 grams";

  // The padded number separates the records: parsing trims it to A2 for the domain order, while
  // the station row does not parse it. The only line has an amount, so this order does get a
  // fingerprint.
  shop::Order complete = shopOrder(" A2 ");
  complete.Value = analytics::Num();
  EXPECT_EQ(orderOf(complete)->Number.String(), "A2");
  EXPECT_EQ(orderOf(complete)->IntakeFingerprint, intakeFingerprint(complete));
  EXPECT_EQ(orderOf(complete)->IntakeFingerprint.size(), 64u);
  EXPECT_EQ(stationOrderOf(complete).Number, " A2 ") << "the station row keeps the number as it is";
  EXPECT_EQ(stationOrderOf(complete).IntakeFingerprint, intakeFingerprint(complete));
  // An unknown value is written as 0, so a reader has to look at ValueKnown to tell it from an
  // order that really costs 0.
  EXPECT_FALSE(OfficeRowOf(complete)->ValueKnown);
  EXPECT_EQ(OfficeRowOf(complete)->Value, 0);
  EXPECT_FALSE(OfficeRowOf(complete)->DetailRead);

  // Empty, blank, with a line break, and 200 characters long: each is refused by both conversions
  // that return a Result. stationOrderOf is left out because it returns a plain row and cannot
  // fail.
  for (const std::string& bad : {std::string(""), std::string("  "), std::string("A\n1"), std::string(200, 'x')}) {
    EXPECT_FALSE(orderOf(shopOrder(bad))) << bad;
    EXPECT_FALSE(OfficeRowOf(shopOrder(bad))) << bad;
  }
}

TEST(OrderAdapter, NotFoundAsDomain) {
  const Error other = errors::Errorf("read: %w", kErrShopUnreachable);
  EXPECT_EQ(NotFoundAsDomain(other), other);
  // A refused write alone does not say that the order is unknown, so it passes through unchanged,
  // just as no error stays no error.
  EXPECT_EQ(NotFoundAsDomain(kErrStatusWriteNotApplied), kErrStatusWriteNotApplied);
  EXPECT_FALSE(NotFoundAsDomain(Error()));

  // The mapped error replaces the whole chain, text included, so domain code sees
  // orders::kErrNotFound and cannot come to depend on the shop's errors.
  const Error unknown = NotFoundAsDomain(errors::Errorf("partner: %w (%w)", kErrOrderNotKnown, kErrShopRefused));
  EXPECT_EQ(unknown.Text(), "orders: not found");
  EXPECT_TRUE(errors::Is(unknown, orders::kErrNotFound));
  EXPECT_FALSE(errors::Is(unknown, kErrOrderNotKnown));
  EXPECT_FALSE(errors::Is(unknown, kErrShopRefused)) << "the other causes are dropped";

  // This shop error means both that the order is not known and that the write did not apply. Both
  // must survive, so a caller can test for the domain's not-found and also learn that nothing was
  // written.
  const Error refused = NotFoundAsDomain(errors::Errorf("write: %w", kErrStatusWriteNotAppliedUnknown));
  EXPECT_EQ(refused.Text(), "orders: not found (shop: the status write was refused and did not apply)");
  EXPECT_TRUE(errors::Is(refused, orders::kErrNotFound));
  EXPECT_TRUE(errors::Is(refused, kErrStatusWriteNotApplied));
}

// One source serves the whole test, and what is set on it stays set. Each step therefore uses a
// field that the later steps do not need again, or sets it anew.
TEST(OrderAdapter, ReadsAndWrites) {
  auto src = std::make_shared<fakeSource>();
  OrderAdapter a(src);
  const orders::OrderNumber number = *orders::ParseOrderNumber("A1");

  src->order = shopOrder("A1", "confirmed");
  auto got = a.Order(Context(), kPharmacy, number);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Status, Status::kConfirmed);
  EXPECT_EQ(src->asked.back(), "A1");

  // The source answers without an error here; the failure comes from converting its empty number.
  src->order = shopOrder("");
  EXPECT_FALSE(a.Order(Context(), kPharmacy, number)) << "a number that does not parse fails";
  src->orderErr = kErrOrderNotKnown;
  got = a.Order(Context(), kPharmacy, number);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "orders: not found");

  // The middle order has no number. It is dropped and the rest of the list survives, so three
  // orders become two in their old sequence.
  src->lists[Status::kNew] = {shopOrder("B1"), shopOrder(""), shopOrder("B2")};
  orders::Query query{T0 - 1h, 25};
  auto listed = a.OrdersByStatus(Context(), kPharmacy, Status::kNew, query);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].Number.String(), "B1");
  EXPECT_EQ((*listed)[1].Number.String(), "B2");
  EXPECT_EQ(src->queries.back().UpdatedSince, T0 - 1h);
  EXPECT_EQ(src->queries.back().Limit, 25);
  // The list set above is still there, but the error wins in the source. The shop's own error
  // comes back, unlike in Order, where the same error turns into the domain's not-found.
  src->listErr[Status::kNew] = kErrOrderNotKnown;
  listed = a.OrdersByStatus(Context(), kPharmacy, Status::kNew, query);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), kErrOrderNotKnown) << "list errors are not mapped";

  // The flags are all true so that one lost on the way would show up as false.
  src->outcome = StatusOutcome{.CachePending = true, .Updated = true, .ViaDashboard = true, .Simulated = true};
  orders::WriteOptions options;
  options.ShopID = "shop-A1";
  options.From = Status::kConfirmed;
  options.SendMail = true;
  options.MailTemplateID = "t-7";
  options.MailSubject = "Ihre Bestellung [TEST]";
  options.MailValues = {{"name", "Demo"}};
  options.RequireRelease = true;
  options.Unattended = true;
  auto written = a.SetStatus(Context(), kPharmacy, number, Status::kInProcess, options);
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_TRUE(written->CachePending);
  EXPECT_TRUE(written->Updated);
  // Changed follows the source's Updated: true here, false in the second write, where Updated is
  // false.
  EXPECT_TRUE(written->Changed);
  EXPECT_TRUE(written->ViaDashboard);
  EXPECT_TRUE(written->Simulated);
  // The status reported is the target asked for; the outcome set above names none. The two checks
  // after it hold that no follow-up status is reported and nothing counts as queued.
  EXPECT_EQ(written->Status, Status::kInProcess);
  EXPECT_EQ(written->FollowedBy, Status::kNone);
  EXPECT_FALSE(written->Queued);
  // A reference into the source's vector, which the next SetStatus may reallocate, so these checks
  // have to stand before the second write.
  const StatusWrite& w = src->writes.back();
  EXPECT_EQ(w.To, Status::kInProcess);
  EXPECT_EQ(w.From, Status::kConfirmed);
  EXPECT_EQ(w.ID, "shop-A1");
  EXPECT_TRUE(w.SendMail);
  // The options never asked for a blind copy, so SendMail alone must not switch it on.
  EXPECT_FALSE(w.SendBcc);
  EXPECT_EQ(w.MailTemplateID, "t-7");
  EXPECT_EQ(w.MailSubject, std::optional<std::string>("Ihre Bestellung [TEST]"));
  EXPECT_EQ(w.MailValues, (std::map<std::string, std::string>{{"name", "Demo"}}));

  src->outcome = StatusOutcome{.Updated = false};
  written = a.SetStatus(Context(), kPharmacy, number, Status::kInProcess, options);
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->Changed);
  src->writeErr = kErrStatusWriteNotAppliedUnknown;
  written = a.SetStatus(Context(), kPharmacy, number, Status::kInProcess, options);
  ASSERT_FALSE(written);
  EXPECT_TRUE(errors::Is(written.error(), orders::kErrNotFound));
  EXPECT_TRUE(errors::Is(written.error(), kErrStatusWriteNotApplied));

  // With no source, the call must return an error and not reach through the null pointer.
  OrderAdapter none(nullptr);
  EXPECT_FALSE(none.Order(Context(), kPharmacy, number));
}

TEST(RoomAdapter, InboxesReadEachNumberOnce) {
  auto src = std::make_shared<fakeSource>();
  src->lists[Status::kNew] = {shopOrder("A1"), shopOrder(""), shopOrder("A2")};
  src->lists[Status::kConfirmed] = {shopOrder("A1", "confirmed"), shopOrder("A3", "confirmed")};
  roomAdapter rooms(src);

  // Asks for confirmed before new. The confirmed list gives A1 and A3; the new list then adds only
  // A2, because its A1 is already taken and one order has no number. Swapping the statuses would
  // give A1 the status new.
  auto got = rooms.RoomOrders(Context(), kPharmacy, stations::Room::kFilling, {Status::kConfirmed, Status::kNew});
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> numbers;
  for (const auto& o : *got) numbers.push_back(o.Number);
  EXPECT_EQ(numbers, (std::vector<std::string>{"A1", "A3", "A2"}));
  EXPECT_EQ((*got)[0].Reservation, Status::kConfirmed) << "a number keeps its first status";
  // No lower time bound and a limit of 0, in contrast to the query that OrderAdapter passes on.
  EXPECT_TRUE(src->queries.back().UpdatedSince.IsZero());
  EXPECT_EQ(src->queries.back().Limit, 0);

  const Error broken = errors::New("source: broken");
  src->listErr[Status::kConfirmed] = broken;
  // Cleared so that the recording holds the failing load alone; the new status must not appear in
  // it, and no partial result comes back.
  src->listed.clear();
  got = rooms.RoomOrders(Context(), kPharmacy, stations::Room::kFilling, {Status::kConfirmed, Status::kNew});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), broken);
  EXPECT_EQ(src->listed, std::vector<Status>{Status::kConfirmed}) << "the first error ends the load";
}

// Of the seven orders with a usable number, three remain. A2 falls out because "New" is not a
// known status word, A5 and A6 because they are canceled and complete, and the blank number does
// not parse.
TEST(RoomAdapter, OfficeRows) {
  auto src = std::make_shared<fakeSource>();
  src->lists[Status::kNew] = {shopOrder("A1"), shopOrder("  "), shopOrder("A2", "New")};
  // A4 sits in the delivered list but its own word is "complete". It must be left out, so the
  // status of the order decides and not the list it was read from.
  src->lists[Status::kDelivered] = {shopOrder("A3", "delivered"), shopOrder("A4", "complete")};
  src->lists[Status::kCanceled] = {shopOrder("A5", "canceled")};
  src->lists[Status::kComplete] = {shopOrder("A6", "complete")};
  src->lists[Status::kOnHoldOther] = {shopOrder("A7", "onhold_other")};
  roomAdapter rooms(src);

  orders::OfficeFilter all;
  all.Status = Status::kComplete;  // not used for reading
  auto got = rooms.OfficeOrders(Context(), kPharmacy, orders::OfficeFilter{}, T0);
  ASSERT_TRUE(got) << got.error().Text();
  std::vector<std::string> numbers;
  for (const auto& r : *got) numbers.push_back(r.Number.String());
  EXPECT_EQ(numbers, (std::vector<std::string>{"A1", "A3", "A7"}));
  // Comparing the whole vector holds that each inbox status is read once and in the inbox's own
  // order.
  EXPECT_EQ(src->listed, stations::InboxStatuses(stations::Room::kOffice));

  src->listed.clear();
  ASSERT_TRUE(rooms.OfficeOrders(Context(), kPharmacy, all, T0));
  EXPECT_EQ(src->listed, stations::InboxStatuses(stations::Room::kOffice)) << "the filter's status reads nothing";

  // The status filter works on the rows already loaded, so of A1, A3 and A7 only the held A7
  // remains.
  orders::OfficeFilter held;
  held.Status = Status::kOnHoldOther;
  got = rooms.OfficeOrders(Context(), kPharmacy, held, T0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Number.String(), "A7");
}

// One source given as Orders is enough to serve the office, the rooms and the domain's order
// source; each is called through its own accessor.
TEST(RoomAdapter, AdaptersBuildThemOverTheSource) {
  auto src = std::make_shared<fakeSource>();
  src->lists[Status::kNew] = {shopOrder("A1")};
  AdaptersInputs in;
  in.Orders = src;
  in.Now = [] { return T0; };
  const Adapters a = *NewAdapters(std::move(in));
  auto office = a.Office()->OfficeOrders(Context(), kPharmacy, orders::OfficeFilter{}, T0);
  ASSERT_TRUE(office) << office.error().Text();
  EXPECT_EQ(office->size(), 1u);
  auto rooms = a.Rooms()->RoomOrders(Context(), kPharmacy, stations::Room::kFilling, {Status::kNew});
  ASSERT_TRUE(rooms) << rooms.error().Text();
  EXPECT_EQ(rooms->size(), 1u);
  // Set after the adapters were built and still seen by them, because they share the source
  // instead of copying it.
  src->order = shopOrder("A1");
  EXPECT_TRUE(a.Source()->Order(Context(), kPharmacy, *orders::ParseOrderNumber("A1")));

  roomAdapter none(nullptr);
  EXPECT_FALSE(none.OfficeOrders(Context(), kPharmacy, orders::OfficeFilter{}, T0));

  // An office reader of its own is handed out as it is.
  auto own = std::make_shared<roomAdapter>(src);
  AdaptersInputs withOffice;
  withOffice.Orders = src;
  // A roomAdapter can stand here because it implements the office reader as well as the room
  // reader.
  withOffice.Office = own;
  withOffice.Now = [] { return T0; };
  EXPECT_EQ(NewAdapters(std::move(withOffice))->Office(), own);
}

}  // namespace
}  // namespace veltrano::shop
