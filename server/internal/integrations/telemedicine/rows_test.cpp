#include "server/internal/integrations/telemedicine/rows.h"

#include <string>

#include <gtest/gtest.h>

#include "server/internal/integrations/telemedicine/upstream.h"

namespace veltrano::telemedicine {
namespace {

template <class T>
T decoded(const std::string& text) {
  T out;
  const Error err = json::Unmarshal(text, out);
  EXPECT_FALSE(err) << text << ": " << err.Text();
  return out;
}

TEST(FlexString, ReadsAnyJSONValueAsText) {
  struct Case {
    std::string json, text;
  };
  const Case cases[] = {
      {"null", ""},     {R"("  a b ")", "  a b "},
      {"true", "true"}, {"false", "false"},
      {"1.50", "1.50"}, {"1e3", "1e3"},
      {"-0", "-0"},     {"{}", ""},
      {"[1,2]", ""},    {R"("\u00e4")", "\xC3\xA4"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded<rawPrescription>(R"({"id":)" + c.json + "}").id.value, c.text) << c.json;
  }
  rawPrescription row;
  EXPECT_TRUE(json::Unmarshal(R"({"id":"\x"})", row));
  // A text member takes only strings: the whole answer fails as an unexpected shape.
  const Error err = json::Unmarshal(R"({"status":5})", row);
  EXPECT_EQ(unexpectedJSONShape(err).Text(),
            "telemedicine: the upstream did not answer: JSON field rawPrescription.status does not fit string");
}

TEST(MapPrescription, TakesEveryFieldFromItsMember) {
  const auto row = decoded<rawPrescription>(R"({
    "id": 42, "partnerId": " P-1 ", "orderNr": " 1001 ", "createdAt": " 2026-03-01T10:00:00Z ",
    "userName": " Erika Muster ", "prepaid": " 1 ", "prescriptionDocId": " doc-9 ",
    "reservation": "  ", "reservationStatus": "", "status": " new ",
    "telemediziner": " Dr. T ", "telemedicineProvider": " Tele ", "tele_med_partner": " shop ",
    "requestData": {"doctor": {"name": " Dr. Who "}, "products": [
      {"id": 7, "name": " Flos ", "productId": "p1", "zerediva_id": " z1 ", "slug": " flos-a ", "pzn": "0123", "quantity": 0}
    ]},
    "orderData": {"products": [
      {"id": "o1", "url": " https://shop/x ", "zerediva_id": "z1", "name": " Flos A ", "category": " FLOWER ", "quantity": "5"}
    ]}})");
  auto p = mapPrescription(row);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ID, "42");
  EXPECT_EQ(p->Name, "1001");
  EXPECT_EQ(p->OrderNumber, "1001");
  EXPECT_EQ(p->Status.String(), "new");
  EXPECT_FALSE(p->StatusPending);
  EXPECT_EQ(p->PrescriptionNumber, "P-1");
  EXPECT_EQ(p->CreatedAt, "2026-03-01T10:00:00Z");
  EXPECT_EQ(p->CustomerName, "Erika Muster");
  EXPECT_EQ(p->DoctorName, "Dr. Who");
  EXPECT_TRUE(p->Prepaid);
  EXPECT_EQ(p->Telemediziner, "Dr. T");
  EXPECT_EQ(p->TelemedicineProvider, "Tele");
  EXPECT_EQ(p->Platform, "shop");
  EXPECT_EQ(p->DocumentID, "doc-9");
  ASSERT_TRUE(p->Products);
  ASSERT_EQ(p->Products->size(), 1u);
  const prescriptions::Item& item = p->Products->at(0);
  EXPECT_EQ(item.ID, "7");
  EXPECT_EQ(item.Name, " Flos ");
  EXPECT_EQ(item.ZeredivaID, "z1");
  EXPECT_EQ(item.ProductKey, "flos-a");
  EXPECT_EQ(item.PZN, "0123");
  EXPECT_EQ(item.Quantity, (prescriptions::Quantity{"0", true}));
  ASSERT_TRUE(p->ZeredivaProducts);
  const prescriptions::ZeredivaProduct& zp = p->ZeredivaProducts->at(0);
  EXPECT_EQ(zp.URL, "https://shop/x");
  EXPECT_EQ(zp.Name, "Flos A");
  EXPECT_EQ(zp.Category, "flower");
  EXPECT_EQ(zp.Quantity, (prescriptions::Quantity{"5", true}));
}

TEST(MapPrescription, EdgeCasesOfTheRow) {
  EXPECT_FALSE(mapPrescription(decoded<rawPrescription>(R"({"id":"  "})")));
  EXPECT_FALSE(mapPrescription(decoded<rawPrescription>(R"({"id":{}})")));
  EXPECT_FALSE(mapPrescription(decoded<rawPrescription>(R"({})")));

  struct Case {
    std::string members, status;
  };
  const Case statuses[] = {
      {R"("reservation":" reserved ","status":"new")", "reserved"},
      {R"("reservation":" ","reservationStatus":"","status":" new ")", "new"},
      {R"("reservationStatus":"held","status":"new")", "held"},
      {R"("status":"  ")", ""},
  };
  for (const Case& c : statuses) {
    EXPECT_EQ(mapPrescription(decoded<rawPrescription>(R"({"id":1,)" + c.members + "}"))->Status.String(), c.status)
        << c.members;
  }

  struct Prepaid {
    std::string value;
    bool prepaid;
  };
  const Prepaid prepaid[] = {{"true", true}, {R"("TRUE")", true}, {R"(" 1 ")", true}, {"1", true},
                             {"2", false},   {R"("yes")", false}, {"null", false},    {"false", false}};
  for (const Prepaid& c : prepaid) {
    EXPECT_EQ(mapPrescription(decoded<rawPrescription>(R"({"id":1,"prepaid":)" + c.value + "}"))->Prepaid, c.prepaid)
        << c.value;
  }

  struct Qty {
    std::string value;
    prescriptions::Quantity want;
  };
  const Qty quantities[] = {
      {"0", {"0", true}}, {R"("")", {"", false}}, {"null", {"", false}}, {R"(" 2.5 ")", {"2.5", true}}};
  for (const Qty& c : quantities) {
    auto p = mapPrescription(
        decoded<rawPrescription>(R"({"id":1,"requestData":{"products":[{"quantity":)" + c.value + "}]}}"));
    EXPECT_EQ(p->Products->at(0).Quantity, c.want) << c.value;
  }
  auto bare = mapPrescription(decoded<rawPrescription>(R"({"id":1})"));
  EXPECT_FALSE(bare->Products);
  EXPECT_FALSE(bare->ZeredivaProducts);
  EXPECT_TRUE(bare->DashboardOrderProducts.empty());
}

TEST(DashboardOrderProducts, PairsByPosition) {
  // Two prescribed products, three order products: the third is added; raw members compact and
  // HTML-safe, as the dashboard accepts either form.
  const auto row = decoded<rawPrescription>(R"({"id":1,
    "requestData":{"products":[{"id": 1, "name": "A<&>"}, {"id":2}]},
    "orderData":{"products":[{"id": "o1"}, {"id":"o2", "extra": [1, 2]}, {"id":"o3"}]}})");
  auto p = mapPrescription(row);
  EXPECT_EQ(p->DashboardOrderProducts.text,
            R"([{"zeredivaProduct":{"id":"o1"},"prescriptionProduct":{"id":1,"name":"A\u003c\u0026\u003e"}},)"
            R"({"zeredivaProduct":{"id":"o2","extra":[1,2]},"prescriptionProduct":{"id":2}},)"
            R"({"zeredivaProduct":{"id":"o3"},"prescriptionProduct":null,"added":true}])");

  const auto noOrder = decoded<rawPrescription>(R"({"id":1,"requestData":{"products":[{"id":1},null]}})");
  EXPECT_EQ(
      mapPrescription(noOrder)->DashboardOrderProducts.text,
      R"([{"zeredivaProduct":{},"prescriptionProduct":{"id":1}},{"zeredivaProduct":{},"prescriptionProduct":null}])");

  rawPrescriptionItem broken;
  broken.raw = "{not json";
  EXPECT_FALSE(dashboardOrderProducts({broken}, {}));
  EXPECT_FALSE(dashboardOrderProducts({}, {}));
}

TEST(MapCatalogProduct, TakesEveryFieldFromItsMember) {
  const auto row = decoded<rawCatalogProduct>(R"({
    "producer_name": " Aurora ", "genetic": " Indica ", "url": " https://shop/p/1 ", "id": 11,
    "product_id": "p-11", "zerediva_id": "z-11", "productKey": "  ", "slug": "slug-11", "key": " key-11 ",
    "pzn": "0815", "name": " Flos ", "availibility": 1, "stock_avail": "12.5", "stock": null,
    "eek": " 4.20 ", "order_status": "", "order_exists": " TRUE ", "category_slug": " flower "})");
  auto c = mapCatalogProduct(row);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->PartnerProductID, "https://shop/p/1");
  EXPECT_EQ(c->Producer, "Aurora");
  EXPECT_EQ(c->Genetics, "Indica");
  EXPECT_EQ(c->ID, "11");
  EXPECT_EQ(c->ProductID, "p-11");
  EXPECT_EQ(c->ZeredivaID, "z-11");
  EXPECT_EQ(c->ProductKey, "key-11") << "never the slug";
  EXPECT_EQ(c->Slug, "slug-11");
  EXPECT_EQ(c->PZN, "0815");
  EXPECT_EQ(c->Name, " Flos ");
  EXPECT_TRUE(c->Category.empty());
  EXPECT_TRUE(c->Online);
  EXPECT_EQ(c->StockAvailable, (prescriptions::Quantity{"12.5", true}));
  EXPECT_EQ(c->StockTotal, (prescriptions::Quantity{"", false}));
  EXPECT_EQ(c->PurchasePrice, "4.20");
  EXPECT_EQ(c->OrderStatus, "order-present");
  EXPECT_TRUE(c->Variant);
  EXPECT_FALSE(mapCatalogProduct(decoded<rawCatalogProduct>(R"({"id":" "})")));
}

TEST(MapCatalogProduct, AvailabilityAndOrderStatus) {
  struct Case {
    std::string members;
    bool online;
    std::string orderStatus;
  };
  const Case cases[] = {
      {R"("availibility":"1","order_status":" reserved ","order_exists":true)", true, "reserved"},
      {R"("availibility":" 1 ","order_exists":false)", true, "order-absent"},
      {R"("availibility":"true","order_exists":"0")", false, "order-absent"},
      {R"("availibility":2,"order_exists":1)", false, "order-present"},
      {R"("order_exists":"maybe")", false, ""},
  };
  for (const Case& c : cases) {
    auto p = mapCatalogProduct(decoded<rawCatalogProduct>(R"({"id":1,)" + c.members + "}"));
    EXPECT_EQ(p->Online, c.online) << c.members;
    EXPECT_EQ(p->OrderStatus, c.orderStatus) << c.members;
  }
}

TEST(PrescriptionWriteAnswer, UpdatedUnlessRefused) {
  const prescriptions::Status requested("confirmed");
  struct Case {
    std::string answer;
    bool updated;
    std::string status;
  };
  const Case cases[] = {
      {R"({})", true, "confirmed"},
      {R"({"status":" "})", true, "confirmed"},
      {R"({"ok":true,"status":" complete "})", true, "complete"},
      {R"({"ok":false,"status":"complete"})", false, ""},
      {R"({"error":true})", false, ""},
      {R"({"error":false,"ok":null})", true, "confirmed"},
  };
  for (const Case& c : cases) {
    const auto r = decoded<prescriptionWriteAnswer>(c.answer).result(requested);
    EXPECT_EQ(r.Updated, c.updated) << c.answer;
    EXPECT_EQ(r.Status.String(), c.status) << c.answer;
    EXPECT_FALSE(r.CachePending);
  }
}

}  // namespace
}  // namespace veltrano::telemedicine
