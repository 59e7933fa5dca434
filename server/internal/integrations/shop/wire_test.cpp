/*
 * Decodes small JSON documents through the wire records and checks the readers, the timestamp
 * parser and the converted Order. The reader tests use a record of their own, while the order
 * tests go through Convert, which joins decoding and conversion and reports a decoding error as a
 * failed Result. Expectations therefore fall into two groups: documents that must fail as a whole,
 * and odd values that must survive as empty, unset or unknown. The last test takes a converted
 * order through its stored JSON form and back.
 */
#include "server/internal/integrations/shop/wire.h"

#include <gtest/gtest.h>

namespace veltrano::shop {
namespace {

// One member per lenient reader, so a single document can show the same raw value to all four.
struct Readers {
  text t;
  number n;
  flag f;
  lineOrObject l;
  static void JsonFields(json::Fields<Readers>& f) {
    f.Field("t", &Readers::t);
    f.Field("n", &Readers::n);
    f.Field("f", &Readers::f);
    f.Field("l", &Readers::l);
  }
};

TEST(Readers, EachValueForm) {
  struct Case {
    std::string raw;
    std::string text;
    // An empty optional means the number must be unset, which is different from an expected 0.
    std::optional<double> number;
    bool flag;
    std::string line;
  };
  for (const auto& c : std::vector<Case>{
           {R"("")", "", std::nullopt, false, ""},
           {"null", "", std::nullopt, false, ""},
           {"12", "12", 12, false, "12"},
           {R"("12")", "12", 12, false, "12"},
           {R"(" 12,5 ")", " 12,5 ", std::nullopt, false, " 12,5 "},
           {R"(" 12.5 ")", " 12.5 ", 12.5, false, " 12.5 "},
           {R"("NaN")", "NaN", std::nullopt, false, "NaN"},
           {R"("Inf")", "Inf", std::nullopt, false, "Inf"},
           {"1e999", "1e999", std::nullopt, false, "1e999"},
           {R"("0x10")", "0x10", std::nullopt, false, "0x10"},
           {"true", "true", std::nullopt, true, "true"},
           {R"(" TRUE ")", " TRUE ", std::nullopt, true, " TRUE "},
           {R"("1")", "1", 1, true, "1"},
           {"1", "1", 1, true, "1"},
           {"[1]", "[1]", std::nullopt, false, ""},
           {"{}", "{}", std::nullopt, false, ""},
           {R"({ "a" : 1 })", R"({ "a" : 1 })", std::nullopt, false, ""},
       }) {
    // The raw JSON text is spliced in four times, so c.raw has to bring its own quotes when a
    // string is meant.
    const std::string doc = R"({"t":)" + c.raw + R"(,"n":)" + c.raw + R"(,"f":)" + c.raw + R"(,"l":)" + c.raw + "}";
    Readers r;
    ASSERT_FALSE(json::Unmarshal(doc, r)) << doc;
    EXPECT_EQ(r.t.v, c.text) << c.raw;
    EXPECT_EQ(r.n.v.IsSet(), c.number.has_value()) << c.raw;
    if (c.number) {
      EXPECT_EQ(r.n.v.Value(), *c.number) << c.raw;
    }
    EXPECT_EQ(r.f.v, c.flag) << c.raw;
    EXPECT_EQ(r.l.v, c.line) << c.raw;
  }
  Readers r;
  // Leniency covers the type of a value, not the JSON syntax: a malformed escape is rejected
  // although the member itself would accept almost anything.
  EXPECT_TRUE(json::Unmarshal(R"({"t":"\q"})", r)) << "an invalid escape fails the whole answer";
}

TEST(Readers, NumberConversions) {
  number n;
  EXPECT_EQ(n.Grams(), std::make_pair(inventory::Grams(), false));
  EXPECT_EQ(n.PricePerGram(), 0);
  n.v = analytics::NewNum(1.2345);
  // The value is rounded to the nearest unit, not cut: 1.2345 gives 1235. The price below does the
  // same, 12.345 becoming 1235 cents.
  EXPECT_EQ(n.Grams(), std::make_pair(inventory::Grams(1235), true));
  n.v = analytics::NewNum(12.345);
  EXPECT_EQ(n.PricePerGram(), 1235);
  // The number itself is set here, so this covers the range checks and not the unset case at the
  // top.
  n.v = analytics::NewNum(1e11);
  EXPECT_FALSE(n.Grams().second);
  EXPECT_EQ(n.PricePerGram(), 0);
}

TEST(Timestamps, FiveLayouts) {
  auto berlin = time::LoadZone("Europe/Berlin");
  ASSERT_TRUE(berlin);
  struct Case {
    std::string raw;
    time::Time want;
  };
  for (const auto& c : std::vector<Case>{
           {"2026-03-04T10:11:12Z", time::Date(2026, 3, 4, 10, 11, 12)},
           {" 2026-03-04T10:11:12.123456789+02:00 ", time::Date(2026, 3, 4, 8, 11, 12, 123456789)},
           {"2026-03-04T10:11:12.5-0130", time::Date(2026, 3, 4, 11, 41, 12, 500000000)},
           {"2026-03-04T10:11:12+0100", time::Date(2026, 3, 4, 9, 11, 12)},
           {"2026-03-04 10:11:12", time::Date(2026, 3, 4, 10, 11, 12)},
           {"2026-03-04", time::Date(2026, 3, 4)},
           {"2026-03-04T10:11:12.1234567891Z", time::Time()},
           {"2026-02-30", time::Time()},
           {"2026-03-04T10:11Z", time::Time()},
           {"04.03.2026", time::Time()},
           {"", time::Time()},
       }) {
    // The default zone acts as UTC here, which is why the texts without an offset come out with
    // their clock time unchanged. The ones with an offset are compared with the UTC instant.
    EXPECT_EQ(parseTimestamp(c.raw, time::Zone()), c.want) << c.raw;
  }
  // Shows that a bare date uses the given zone: Berlin is two hours ahead of UTC in July, so
  // midnight there falls on the day before.
  EXPECT_EQ(parseTimestamp("2026-07-01", *berlin), time::Date(2026, 6, 30, 22, 0, 0));
}

// Only the decoding can fail; once the record is filled, the conversion always gives an order.
Result<Order> Convert(const std::string& doc) {
  wireOrder w;
  if (Error err = json::Unmarshal(doc, w)) return Fail(err);
  return w.Order(time::Zone());
}

// Plain members have none of the readers' leniency, so a quoted pharmacyId or a numeric street
// rejects the document, even inside a nested record.
TEST(WireOrder, StrictMembersFailTheWholeRecord) {
  for (const std::string doc : {R"({"pharmacyId":"12"})", R"({"createdAt":5})", R"({"customer":"x"})",
                                R"({"items":{}})", R"({"customer":{"street":1}})", R"({"deliveryAddress":[]})"}) {
    EXPECT_FALSE(Convert(doc)) << doc;
  }
  // Null in a strict member and an unknown member do not count as type errors. The bare number
  // 4711 is accepted because orderNumber uses the text reader.
  auto o = Convert(R"({"pharmacyId":null,"orderNumber":4711,"ORDERNR":"x","Customer":null,"unknown":[1]})");
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->Number, "4711");
}

TEST(WireOrder, LinesFromItemsOrPositions) {
  // Both lists are filled, and only the item may appear; a second line would mean the position had
  // been added too.
  auto both = Convert(R"({"items":[{"name":" Blüte A ","amount":"5","price":80,"category":"flower"}],
                          "positions":[{"name":"P","quantity":1}]})");
  ASSERT_TRUE(both);
  ASSERT_EQ(both->Lines.size(), 1u);
  EXPECT_TRUE(both->OtherLines.empty());
  EXPECT_EQ(both->Lines[0].Name, "Blüte A");
  EXPECT_EQ(both->Lines[0].PricePerGram, analytics::NewNum(80));
  EXPECT_EQ(both->Lines[0].Amount, analytics::NewNum(5));
  EXPECT_EQ(both->Lines[0].Kind, inventory::Kind::kFlower);

  // An empty items array behaves like a missing one, so positions are read. Of the five, the first
  // falls out for its capital P and the second for its type, two become lines and the accessory
  // goes to OtherLines.
  auto positions = Convert(R"({"items":[],"positions":[
      {"itemType":"Product","name":"dropped"},
      {"itemType":"shipping","name":"dropped too"},
      {"itemType":" product ","name":"Flower","categorySlug":"flower","quantity":"10","unitPrice":"9.5"},
      {"name":"Grinder","categorySlug":"accessories","quantity":1,"unitPrice":12},
      {"name":"Extract","legacyType":"extract","url":"ext-1"}]})");
  ASSERT_TRUE(positions);
  ASSERT_EQ(positions->Lines.size(), 2u);
  EXPECT_EQ(positions->Lines[0].Name, "Flower");
  EXPECT_EQ(positions->Lines[0].PricePerGram, analytics::NewNum(9.5));
  EXPECT_EQ(positions->Lines[0].Kind, inventory::Kind::kFlower);
  EXPECT_EQ(positions->Lines[1].Kind, inventory::Kind::kExtract);
  EXPECT_EQ(positions->Lines[1].Slug, "ext-1");
  ASSERT_EQ(positions->OtherLines.size(), 1u);
  EXPECT_EQ(positions->OtherLines[0].Name, "Grinder");
  EXPECT_EQ(positions->OtherLines[0].PricePerGram, analytics::NewNum(12));
  // The category is what moved this position to OtherLines, but it is not translated into a kind.
  EXPECT_EQ(positions->OtherLines[0].Kind, inventory::Kind::kUndeclared);
}

TEST(WireOrder, NestedProductCompletesTheItem) {
  // The item's slug and the product's name are sent but blank, so both must be passed over: the
  // name comes from the identity, and the identity's url is preferred to p-url.
  auto one = Convert(R"({"items":[{"slug":"","product":{"price":7,"url":"p-url","name":"",
      "flower":{"name":"Id Name","url":"id-url","pzn":"123","thc":"22"}}}]})");
  ASSERT_TRUE(one);
  const Line& l = one->Lines.at(0);
  EXPECT_EQ(l.Name, "Id Name");
  EXPECT_EQ(l.Slug, "id-url");
  EXPECT_EQ(l.PZN, "123");
  EXPECT_EQ(l.THC, "22");
  EXPECT_EQ(l.PricePerGram, analytics::NewNum(7));
  EXPECT_EQ(l.Kind, inventory::Kind::kFlower);

  // Both identities: none is used, the slug falls back to the product's url, the type stays.
  auto both = Convert(R"({"items":[{"name":"N","pzn":"","type":"extract","product":{"url":"p-url",
      "flower":{"pzn":"1"},"extract":{"pzn":"2"}}}]})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->Lines.at(0).Slug, "p-url");
  EXPECT_EQ(both->Lines.at(0).PZN, "");
  EXPECT_EQ(both->Lines.at(0).Kind, inventory::Kind::kExtract);
}

TEST(WireOrder, Shipments) {
  struct Case {
    std::string shipment;  // empty: no member
    std::vector<OrderShipment> want;
    bool known;
  };
  // The cases separate known and empty (null, {}) from unknown. A blank DHL number also drops the
  // valid GO number next to it, and a numeric one is refused because these numbers must be
  // strings.
  for (const auto& c : std::vector<Case>{
           {"", {}, false},
           {"null", {}, true},
           {"{}", {}, true},
           {R"("x")", {}, false},
           {"[1]", {}, false},
           {R"({"DHL":{"shipmentNo":" "},"GO":{"hwbNumber":"G1"}})", {}, false},
           {R"({"GO":{"hwbNumber":"G1"},"DHL":{"shipmentNo":" D1 "},"DHL_EXPRESS":null})",
            {{"D1", "dhl"}, {"G1", "go"}},
            true},
           {R"({"DHL_EXPRESS":{"shipmentTrackingNumber":"E1"}})", {{"E1", "dhl_express"}}, true},
           {R"({"DHL":{"shipmentNo":5}})", {}, false},
       }) {
    // An empty string in the table leaves the member out altogether, which must give a different
    // result from sending null.
    auto o = Convert(c.shipment.empty() ? "{}" : R"({"shipment":)" + c.shipment + "}");
    ASSERT_TRUE(o) << c.shipment;
    EXPECT_EQ(o->Shipments, c.want) << c.shipment;
    EXPECT_EQ(o->ShipmentsKnown, c.known) << c.shipment;
  }
}

TEST(WireOrder, FieldsAliasesAndAddresses) {
  // The blank orderNr must be skipped in favour of number. The other padded values show which
  // fields are trimmed and that docId is not.
  auto o = Convert(R"({"orderNr":" ","number":" N-1 ","orderId":"77","status":" confirmed ","payment":"paid",
      "prescription":"ok","deliveryType":" express ","amount":" 12.5 ","billingNr":" R1 ","docId":" d ",
      "createdAt":"2026-03-04","customer":{"firstName":" Ada ","lastName":"Lovelace ","city":" Köln ",
      "street":" Weg 1 ","addAdress":"Hinterhaus","phoneNumber":" 0221 ","_source":"Delivery"}})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Number, "N-1");
  EXPECT_EQ(o->ID, "77");
  EXPECT_EQ(o->Status, "confirmed");
  EXPECT_EQ(o->DeliveryType, "DELIVERY");
  EXPECT_EQ(o->Carrier.ShippingMethod, "express");
  EXPECT_EQ(o->Value, analytics::NewNum(12.5));
  EXPECT_EQ(o->Billing.InvoiceNumber, "R1");
  EXPECT_EQ(o->DocID, " d ");
  EXPECT_EQ(o->CreatedAt, time::Date(2026, 3, 4));
  EXPECT_EQ(o->CustomerName, "Ada Lovelace");
  EXPECT_EQ(o->CustomerCity, "Köln");
  EXPECT_EQ(o->Customer.StreetAdd, "Hinterhaus");
  EXPECT_EQ(o->Delivery.Source, shipping::AddressSource::kDelivery);
  EXPECT_EQ(o->Delivery.Name, "Ada Lovelace");
  EXPECT_EQ(o->Delivery.Phone, "0221");

  // Only a name is given, but the recognised source keeps the address. The next case has the same
  // name without a source and must yield an empty address.
  auto billing = Convert(R"({"customer":{"_source":" billing ","firstName":"Max"}})");
  ASSERT_TRUE(billing);
  shipping::Address want;
  want.Source = shipping::AddressSource::kBilling;
  want.Name = "Max";
  EXPECT_EQ(billing->Delivery, want);

  auto nameOnly = Convert(R"({"customer":{"firstName":"Max"}})");
  ASSERT_TRUE(nameOnly);
  EXPECT_EQ(nameOnly->Delivery, shipping::Address()) << "no address, no name";

  // The delivery address has no name of its own, so the customer's is used. The shipping method
  // that was sent keeps its spaces and is not replaced by the word pickup.
  auto delivery = Convert(R"({"customer":{"firstName":"Max","lastName":"M"},"shippingMethod":" dhl ",
      "deliveryType":"pickup","deliveryAddress":{"street":" S 1 ","phoneNumber":" 1 "}})");
  ASSERT_TRUE(delivery);
  EXPECT_EQ(delivery->Delivery.Source, shipping::AddressSource::kDelivery);
  EXPECT_EQ(delivery->Delivery.Name, "Max M");
  EXPECT_EQ(delivery->Delivery.Street, "S 1");
  EXPECT_EQ(delivery->DeliveryType, "PICKUP");
  EXPECT_EQ(delivery->Carrier.ShippingMethod, " dhl ");
}

// Known words match in any case and after trimming, under either member name; an unknown word
// passes through trimmed, and a blank one gives an empty type.
TEST(WireOrder, DeliveryKinds) {
  struct Case {
    std::string member, word, kind;
  };
  for (const auto& c : std::vector<Case>{
           {"deliveryType", " Delivery ", "DELIVERY"},
           {"deliveryType", "standard", "DELIVERY"},
           {"deliveryType", "EXPRESS", "DELIVERY"},
           {"delivery", "Standard", "DELIVERY"},
           {"deliveryType", "PickUp", "PICKUP"},
           {"deliveryType", " Bote ", "Bote"},
           {"deliveryType", " ", ""},
       }) {
    auto o = Convert(R"({")" + c.member + R"(":")" + c.word + R"("})");
    ASSERT_TRUE(o) << c.word;
    EXPECT_EQ(o->DeliveryType, c.kind) << c.member << " " << c.word;
  }
}

TEST(Order, StoredFormKeepsTheReadModelFields) {
  auto o = Convert(R"({"orderNumber":"A1","createdAt":"2026-03-04T10:11:12.123456789+01:00","amount":3,
      "items":[{"name":"x"}],"positions":[],"shipment":null})");
  ASSERT_TRUE(o);
  // These values differ from the defaults, so the test can tell a field that is left out of the
  // stored form from one that is lost by accident.
  o->MethodReadAt = time::Date(2026, 1, 1);
  o->OtherLines.push_back(Line{});
  o->StatusPending = true;
  auto text = json::Marshal(*o);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("MethodReadAt"), std::string::npos);
  EXPECT_EQ(text->find("OtherLines"), std::string::npos);
  // The stored time keeps all nine fraction digits and the offset that was sent, not just the UTC
  // instant.
  EXPECT_NE(text->find(R"("CreatedAt":"2026-03-04T10:11:12.123456789+01:00")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("Amount":null)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("Kind":1)"), std::string::npos) << *text;
  Order back;
  // Strict decoding makes the stored form prove itself: a member that is written but not known to
  // the reader would fail here.
  ASSERT_FALSE(json::Unmarshal(*text, back, json::DecodeOptions::Strict()));
  // The two fields that are not stored are reset to their defaults first; everything else,
  // StatusPending included, must come back equal.
  o->MethodReadAt = time::Time();
  o->OtherLines.clear();
  EXPECT_EQ(back, *o);
}

}  // namespace
}  // namespace veltrano::shop
