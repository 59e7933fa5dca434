/*
 * Tests how the single-order adapters map fields, translate errors and choose between reads, using
 * in-memory sources. fakeSource answers with one changeable order or error, while pendingSource
 * refuses the plain local read, and both log their reads in asked, so a test can tell which path
 * ran and how often. Live adapters are built through over(), local ones directly on the source.
 * The adapters share the source with the test, so a change to it shows in the next read, and the
 * steps within a test depend on their order.
 */
#include "server/internal/integrations/shop/productionadapters.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/localorders.h"
#include "server/internal/integrations/shop/orderstub_test.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

using inventory::Kind;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

// The base order for the tests. The number is stored as given, so a test can pass padded text or
// another order's number.
shop::Order shopOrder(std::string number) {
  shop::Order o;
  o.Number = std::move(number);
  // Built from o.Number because the parameter has been moved from by now.
  o.ID = "shop-" + o.Number;
  o.Status = "inprocess";
  o.DeliveryType = "DELIVERY";
  o.Customer.FirstName = "Demo";
  o.Customer.LastName = "Patient A [TEST]";
  Line l;
  l.Name = "Blüte A [TEST]";
  l.Slug = "bluete-a";
  l.PZN = "01234567";
  l.THC = "22%";
  l.CBD = "<1%";
  l.Kind = Kind::kFlower;
  l.Amount = analytics::NewNum(12.5);
  o.Lines = {l};
  return o;
}

// Answers every number with one order (or error); records the numbers asked and which read ran.
class fakeSource final : public test::orderStub, public LocalOrderDetails {
 public:
  Result<shop::Order> Order(const Context&, const tenant::ID&, std::string_view number) const override {
    return answer("live", number);
  }
  Result<shop::Order> LocalOrder(const Context&, const tenant::ID&, std::string_view number) const override {
    return answer("local", number);
  }
  Result<std::vector<shop::Order>> LocalReservationOrders(const Context&, const tenant::ID&) const override {
    return std::vector<shop::Order>{};
  }

  // Logs before looking at err, so failed reads are counted too. The number only goes into the
  // log: the same order comes back whatever was asked, which lets a test play a shop that answers
  // with the wrong order.
  Result<shop::Order> answer(const std::string& how, std::string_view number) const {
    asked.push_back(how + " " + std::string(number));
    if (err) return Fail(err);
    return order;
  }

  shop::Order order = shopOrder("A-100");
  // Empty means success; once set, both the live and the local read fail with it.
  Error err;
  // Mutable because the read methods that log here are const.
  mutable std::vector<std::string> asked;
};

// Local details that also answer orders with a pending status write.
class pendingSource final : public LocalOrderDetails, public PendingLocalOrderDetails {
 public:
  // Fails on purpose: an adapter that took the plain read would surface this conflict instead of
  // an order.
  Result<shop::Order> LocalOrder(const Context&, const tenant::ID&, std::string_view number) const override {
    asked.push_back("local " + std::string(number));
    return Fail(apperr::New("resource.conflict"));
  }
  Result<std::vector<shop::Order>> LocalReservationOrders(const Context&, const tenant::ID&) const override {
    return std::vector<shop::Order>{};
  }
  Result<shop::Order> LocalOrderIncludingPending(const Context&, const tenant::ID&,
                                                 std::string_view number) const override {
    asked.push_back("pending " + std::string(number));
    shop::Order o = shopOrder(std::string(number));
    // Marks the order so that the check in the weighing test can confirm the flag survives the
    // conversion to a domain order.
    o.StatusPending = true;
    return o;
  }
  mutable std::vector<std::string> asked;
};

Adapters over(std::shared_ptr<OrderSource> src) { return test::adaptersOver(std::move(src)); }

// Dereferences the parse result without testing it, so pass only numbers the parser accepts; the
// same holds for orderNumber.
weighing::OrderNumber weighingNumber(std::string_view text) { return *weighing::ParseOrderNumber(text); }
orders::OrderNumber orderNumber(std::string_view text) { return *orders::ParseOrderNumber(text); }

// Both sentinels count, also when wrapped with %w. An application error whose code merely reads
// like not-found does not, and neither does an empty error.
TEST(IsNotFound, ShopAndDomainNotFoundAlsoWrapped) {
  EXPECT_TRUE(isNotFound(kErrOrderNotKnown));
  EXPECT_TRUE(isNotFound(orders::kErrNotFound));
  EXPECT_TRUE(isNotFound(errors::Errorf("simulator: order %q: %w", "A-1", kErrOrderNotKnown)));
  // This status-write error counts as not found as well, so it must go on matching one of the two
  // sentinels.
  EXPECT_TRUE(isNotFound(kErrStatusWriteNotAppliedUnknown));
  EXPECT_FALSE(isNotFound(apperr::New("order.not_found")));
  EXPECT_FALSE(isNotFound(kErrShopUnreachable));
  EXPECT_FALSE(isNotFound(Error()));
}

// Runs one order through the live and the local adapter, which share their mapping, and expects
// the same items from both.
TEST(BatchProduction, LiveAndLocalReads) {
  auto src = std::make_shared<fakeSource>();
  src->order.Number = " A-100 ";  // the shop's own text comes back unchanged
  // A line without an amount. It must stay in the order with 0 mg rather than be dropped or fail
  // the read.
  src->order.Lines.push_back(Line{"Ohne Menge [TEST]", "", "", "ohne-menge", "7654321", Kind::kFlower, {}, {}});
  batchproduction::SourceOrder want;
  want.Number = " A-100 ";
  want.Status = orders::Status::kInProcess;
  want.Customer.FirstName = "Demo";
  want.Customer.LastName = "Patient A [TEST]";
  // Amounts arrive in grams and leave in milligrams: 12.5 g is 12'500.
  want.Items = {{"Blüte A [TEST]", "01234567", "", "bluete-a", batchproduction::Milligrams(12'500)},
                {"Ohne Menge [TEST]", "7654321", "", "ohne-menge", batchproduction::Milligrams(0)}};

  // The padding is removed before the source is asked, as the log at the end of the test shows.
  auto live = over(src).BatchProduction()->Order(Context::Background(), kPharmacy, "  A-100\t");
  ASSERT_TRUE(live) << live.error().Text();
  EXPECT_EQ(live->Number, want.Number);
  EXPECT_EQ(live->Status, want.Status);
  EXPECT_EQ(live->Customer.FullName(), want.Customer.FullName());
  EXPECT_EQ(live->Items, want.Items);

  auto local = localBatchProductionAdapter(src).Order(Context::Background(), kPharmacy, "A-100");
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(local->Items, want.Items);
  // One read per adapter, in call order, both with the parsed number.
  EXPECT_EQ(src->asked, (std::vector<std::string>{"live A-100", "local A-100"}));
}

// A difference in case or a leading space is enough to make a status unrecognized. The read still
// succeeds, so an unfamiliar status is no error at this level.
TEST(BatchProduction, StatusWordsAreExact) {
  auto src = std::make_shared<fakeSource>();
  for (const auto& [word, want] :
       std::vector<std::pair<std::string, orders::Status>>{{"new", orders::Status::kNew},
                                                           {"onhold_other", orders::Status::kOnHoldOther},
                                                           {"Confirmed", orders::Status::kUnrecognized},
                                                           {" new", orders::Status::kUnrecognized},
                                                           {"", orders::Status::kUnrecognized}}) {
    src->order.Status = word;
    auto got = over(src).BatchProduction()->Order(Context::Background(), kPharmacy, "A-100");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Status, want) << word;
  }
}

// Each case runs through both the live and the local adapter, which have to agree.
TEST(BatchProduction, Errors) {
  // Wrapped, so the text comparison below also shows that the outer text is kept.
  const Error unreachable = errors::Errorf("partner: %w", kErrShopUnreachable);
  struct Case {
    std::string name;
    std::string number;
    Error sourceErr;
    Error want;
    bool read;  // whether the source is asked
  };
  // The two refused numbers carry no source error: had the source been asked, it would have
  // answered with an order. The failure can therefore only come from parsing.
  const std::vector<Case> cases = {
      {"blank number", "  ", {}, batchproduction::kErrOrderNotFound, false},
      {"number with a line break", "A-1\nB", {}, batchproduction::kErrOrderNotFound, false},
      {"shop does not know it", "A-100", errors::Errorf("simulator: %w", kErrOrderNotKnown),
       batchproduction::kErrOrderNotFound, true},
      {"domain not found", "A-100", errors::Errorf("%w", orders::kErrNotFound), batchproduction::kErrOrderNotFound,
       true},
      {"other errors pass unchanged", "A-100", unreachable, unreachable, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new source for each case, so the log holds this case's reads alone.
    auto src = std::make_shared<fakeSource>();
    src->err = c.sourceErr;
    auto live = over(src).BatchProduction()->Order(Context::Background(), kPharmacy, c.number);
    ASSERT_FALSE(live);
    EXPECT_TRUE(errors::Is(live.error(), c.want)) << live.error().Text();
    // Not found is the batch production's own error, without the source's text.
    EXPECT_EQ(live.error().Text(), c.want.Text());
    auto local = localBatchProductionAdapter(src).Order(Context::Background(), kPharmacy, c.number);
    ASSERT_FALSE(local);
    EXPECT_TRUE(errors::Is(local.error(), c.want)) << local.error().Text();
    // Two reads are one live and one local; none means the number was refused before either source
    // was asked.
    EXPECT_EQ(src->asked.size(), c.read ? 2u : 0u);
  }
}

// The first part varies only the amount, the second compares the remaining fields, and the last
// changes the shipping method and the kinds.
TEST(Weighing, Mapping) {
  struct Case {
    std::string name;
    std::optional<double> amount;
    std::int64_t targetMg;
    bool stated;
  };
  // The upper bound is inclusive: 10'000 g is 10'000'000 mg, while half a gram more leaves the
  // target unstated instead of being cut to the limit.
  const std::vector<Case> cases = {
      {"12.5 g", 12.5, 12'500, true},         {"10,000 g is the most", 10'000.0, 10'000'000, true},
      {"above 10,000 g", 10'000.5, 0, false}, {"negative", -1.0, 0, false},
      {"no amount", std::nullopt, 0, false},
  };
  auto src = std::make_shared<fakeSource>();
  src->order.CustomerMessage = "  Bitte klingeln [TEST]\n";
  src->order.InternalNotes = "\tRezept liegt vor [TEST] ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    src->order.Lines[0].Amount = c.amount ? analytics::NewNum(*c.amount) : analytics::Num();
    auto got = over(src).Weighing()->Order(Context::Background(), kPharmacy, weighingNumber("A-100"));
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->Items.size(), 1u);
    EXPECT_EQ(got->Items[0].Target, weighing::Mass(c.targetMg));
    EXPECT_EQ(got->Items[0].TargetStated, c.stated);
  }
  // The loop's last case left the amount unset, so the item expected below has no target.
  // Reordering the cases would break this comparison.
  auto got = over(src).Weighing()->Order(Context::Background(), kPharmacy, weighingNumber("A-100"));
  ASSERT_TRUE(got);
  weighing::Item item;
  item.Name = "Blüte A [TEST]";
  item.PZN = "01234567";
  item.Kind = weighing::Kind::kFlowers;
  item.THC = "22%";
  item.CBD = "<1%";
  EXPECT_EQ(got->Items[0], item);
  EXPECT_EQ(got->Customer.FullName(), "Demo Patient A [TEST]");
  EXPECT_EQ(got->CustomerMessage, "Bitte klingeln [TEST]");
  EXPECT_EQ(got->InternalNotes, "Rezept liegt vor [TEST]");
  EXPECT_EQ(got->Delivery, "DELIVERY") << "an empty shipping method takes the delivery type";

  src->order.Carrier.ShippingMethod = " dhl_express ";
  src->order.Lines[0].Kind = Kind::kExtract;
  src->order.Lines.push_back(src->order.Lines[0]);
  // The second line is a copy of the first with its kind changed, so the differing results below
  // come from the kind alone.
  src->order.Lines[1].Kind = Kind::kUndeclared;
  got = over(src).Weighing()->Order(Context::Background(), kPharmacy, weighingNumber("A-100"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Delivery, " dhl_express ") << "the shipping method is taken untrimmed";
  EXPECT_EQ(got->Items[0].Kind, weighing::Kind::kExtract);
  EXPECT_EQ(got->Items[1].Kind, weighing::Kind::kUnknown);
}

// Walks one source through a wrong answer, a matching one, a veto and an unreadable number. The
// order matters, because checks and checked add up over the calls.
TEST(Weighing, AnotherOrderWithAndWithoutCheck) {
  auto src = std::make_shared<fakeSource>();
  src->order = shopOrder("B-200");  // the source answers a different order
  const weighing::OrderNumber asked = weighingNumber("A-100");
  int checks = 0;
  std::vector<std::string> checked;
  // Admits whatever it is given and records pharmacy, number and status, so the test can see
  // exactly which orders reached it.
  const OrderCheck check = [&](const Context&, const tenant::ID& pharmacy, const orders::Order& o) -> Error {
    ++checks;
    checked.push_back(pharmacy.String() + " " + o.Number.String() + " " + orders::String(o.Status));
    return Error();
  };

  auto unchecked = over(src).Weighing();
  auto mapped = unchecked->Order(Context::Background(), kPharmacy, asked);
  ASSERT_TRUE(mapped) << mapped.error().Text();
  EXPECT_EQ(mapped->Number, asked) << "without a check the answer is taken under the asked number";

  auto guarded = unchecked->WithOrderCheck(check);
  EXPECT_EQ(unchecked->check, nullptr) << "WithOrderCheck leaves the receiver as it was";
  auto refused = guarded->Order(Context::Background(), kPharmacy, asked);
  ASSERT_FALSE(refused);
  // The refusal must be a typed OrderError, so callers can act on its code rather than its text.
  const auto* e = errors::As<orders::OrderError>(refused.error());
  ASSERT_NE(e, nullptr) << refused.error().Text();
  EXPECT_EQ(e->Code, "order.source_mismatch");
  EXPECT_EQ(checks, 0) << "the check never sees another order";

  src->order = shopOrder(" A-100 ");  // the validated form of the shop's number is compared
  auto admitted = guarded->Order(Context::Background(), kPharmacy, asked);
  ASSERT_TRUE(admitted) << admitted.error().Text();
  // A single entry: the refused call before it added nothing. The number appears without the
  // padding the shop sent.
  EXPECT_EQ(checked, (std::vector<std::string>{"apotheke-nord A-100 inprocess"}));

  // A plain error with no code. It has to come back with the same text, neither wrapped nor turned
  // into a weighing error.
  const Error notNow = errors::New("workflow: not admitted to filling");
  auto vetoed =
      unchecked->WithOrderCheck([&](const Context&, const tenant::ID&, const orders::Order&) { return notNow; })
          ->Order(Context::Background(), kPharmacy, asked);
  ASSERT_FALSE(vetoed);
  EXPECT_EQ(vetoed.error().Text(), notNow.Text());

  src->order.Number = "";  // a number orderOf refuses fails the checked read with its error
  auto unparsable = guarded->Order(Context::Background(), kPharmacy, asked);
  ASSERT_FALSE(unparsable);
  EXPECT_NE(errors::As<orders::OrderError>(unparsable.error()), nullptr);
}

// Covers a not-found from the live source, which is translated, and a cold local snapshot, which
// is passed on.
TEST(Weighing, Errors) {
  auto src = std::make_shared<fakeSource>();
  // Fails the test if it is called at all, since a read that failed has no order to check.
  const OrderCheck never = [](const Context&, const tenant::ID&, const orders::Order&) -> Error {
    ADD_FAILURE() << "a failed read is not checked";
    return Error();
  };
  src->err = errors::Errorf("simulator: %w", kErrOrderNotKnown);
  auto unknown =
      over(src).Weighing()->WithOrderCheck(never)->Order(Context::Background(), kPharmacy, weighingNumber("A-100"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), weighing::kErrOrderUnknown));
  // Weighing's own text, with nothing left of the source's "simulator:" prefix.
  EXPECT_EQ(unknown.error().Text(), "weighing: order unknown");

  src->err = apperr::New("data.snapshot_cold");
  auto cold = LocalWeighingAdapter(src).Order(Context::Background(), kPharmacy, weighingNumber("A-100"));
  ASSERT_FALSE(cold);
  EXPECT_TRUE(apperr::HasCode(cold.error(), "data.snapshot_cold"));
  // fakeSource does not offer the pending read, so the adapter falls back to LocalOrder.
  EXPECT_EQ(src->asked.back(), "local A-100");
}

TEST(Weighing, LocalPrefersPendingOrders) {
  auto src = std::make_shared<pendingSource>();
  int checks = 0;
  // The adapter built here is a temporary. WithOrderCheck returns a new one that shares the
  // source, so it stays usable after this statement.
  auto adapter =
      LocalWeighingAdapter(src).WithOrderCheck([&](const Context&, const tenant::ID&, const orders::Order& o) -> Error {
        ++checks;
        EXPECT_TRUE(o.StatusPending);
        return Error();
      });
  auto got = adapter->Order(Context::Background(), kPharmacy, weighingNumber("A-100"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Number, weighingNumber("A-100"));
  EXPECT_EQ(checks, 1);
  // Exactly one read: the plain local read is not tried first, nor used as a second attempt.
  EXPECT_EQ(src->asked, (std::vector<std::string>{"pending A-100"}));
}

TEST(Shipments, Mapping) {
  auto src = std::make_shared<fakeSource>();
  // A reference into the source, so the edits below and in the case loop change what the next read
  // answers.
  shop::Order& o = src->order;
  o.Delivery.Source = shipping::AddressSource::kDelivery;
  o.Delivery.Name = "Demo Patient A [TEST]";
  o.Delivery.Street = "Teststraße 1";
  o.Delivery.PostalCode = "10115";
  o.Delivery.City = "Berlin [TEST]";
  // Blank but not empty: the fallback has to trim before deciding, and then trim the customer's
  // phone as well.
  o.Delivery.Phone = "  ";
  o.Customer.Phone = " +49 30 000000 ";
  // The blank shipment type is passed over, and the carrier text decides ahead of the delivery
  // service "go".
  o.Carrier.ShipmentType = "  ";
  o.Carrier.Carrier = " DHL Express ";
  o.Carrier.DeliveryService = "go";

  auto got = over(src).Shipments()->Shipment(Context::Background(), kPharmacy, orderNumber("A-100"));
  ASSERT_TRUE(got) << got.error().Text();
  shippinglabels::Shipment want;
  want.Carrier = shipping::Carrier::kDHLExpress;
  want.Address = o.Delivery;
  // The only address field that differs from the shop's record.
  want.Address.Phone = "+49 30 000000";
  want.WeightGrams = 995;
  want.Pickup = false;
  want.Authoritative = true;
  EXPECT_EQ(*got, want);
  EXPECT_EQ(src->asked, (std::vector<std::string>{"live A-100"}));

  struct Case {
    std::string delivery;
    analytics::CarrierFields carrier;
    std::string deliveryPhone, customerPhone;
    shipping::Carrier wantCarrier;
    std::string wantPhone;
    bool pickup;
  };
  // Delivery types match in any case but are not trimmed: "mAcHiNe" is a pickup, " PICKUP" is not.
  // The second row sets both phones to show that the delivery phone wins. A carrier that is named
  // but not supported gives kOther, none at all kUnknown.
  const std::vector<Case> cases = {
      {"mAcHiNe", {}, "", "", shipping::Carrier::kUnknown, "", true},
      {"PICKUP", {"dhl", "", "", "", ""}, " 0301 ", "0302", shipping::Carrier::kDHL, "0301", true},
      {"express", {"", "", "", "", "Hermes"}, "", "", shipping::Carrier::kOther, "", false},
      {" PICKUP", {}, "", "", shipping::Carrier::kUnknown, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delivery);
    // All four inputs are set for each case, so nothing carries over from the previous one or from
    // the first part of the test.
    o.DeliveryType = c.delivery;
    o.Carrier = c.carrier;
    o.Delivery.Phone = c.deliveryPhone;
    o.Customer.Phone = c.customerPhone;
    auto s = over(src).Shipments()->Shipment(Context::Background(), kPharmacy, orderNumber("A-100"));
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Carrier, c.wantCarrier);
    EXPECT_EQ(s->Address.Phone, c.wantPhone);
    EXPECT_EQ(s->Pickup, c.pickup);
  }
}

// Unlike batch production and weighing, shipments do not translate not-found: the shop's error
// arrives with its own text and still matches its sentinel.
TEST(Shipments, SourceErrorsPassUnchanged) {
  auto src = std::make_shared<fakeSource>();
  src->err = kErrOrderNotKnown;
  auto got = over(src).Shipments()->Shipment(Context::Background(), kPharmacy, orderNumber("A-100"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "shop: the order is not known to the shop");
  EXPECT_TRUE(errors::Is(got.error(), kErrOrderNotKnown));
}

}  // namespace
}  // namespace veltrano::shop
