#include "server/internal/integrations/shop/catalogue.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log/log.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/shoptest/partner.h"

namespace veltrano::shop {
namespace {

using inventory::CatalogProduct;
using inventory::Kind;
using shoptest::Answer;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);

// The fixture swaps the process-wide default logger for one writing into logs_ and puts the old
// one back at the end. The initializer saves the old logger before the constructor body replaces
// it, and the destructor body runs before logs_ is destroyed, so the default logger does not
// outlive its stream.
class Catalogue : public ::testing::Test {
 protected:
  Catalogue() : previous_(log::Default()) {
    log::SetDefault(log::Logger(std::make_shared<log::TextHandler>(logs_)));
    partner_ = *NewPartner(shoptest::StandInSettings(standin_, kPharmacy, T0));
  }
  ~Catalogue() override { log::SetDefault(previous_); }
  // Sets the reply for the requests that follow; a later call in the same test takes over from the
  // earlier one.
  void Data(const std::string& data) { standin_.Always(shoptest::DataAnswer(data)); }
  shoptest::StandIn standin_;
  std::shared_ptr<Partner> partner_;
  std::ostringstream logs_;
  log::Logger previous_;
};

// Covers trimming, fallbacks for blank fields, and which rows are dropped rather than failing the
// whole read.
TEST_F(Catalogue, RowsBecomeProducts) {
  // The key availibility is spelled as the client reads it: p1 gets its code 2 through this
  // spelling.
  Data(R"({"catalog":[
    {"id":" p1 ","name":" Pink Kush ","category":"flower","pharmacy_id":"12","availibility":2,"price":"9.5",
     "manufacturer":" ","grower":"Acme","thc":22,"irradiated":"1"},
    {"id":"p2","name":"Oil","category":"extract","availibility":2.5},
    {"id":"p3","name":"Flower Haze","category":"","availibility":0},
    {"id":"p4","name":"x","category":"flower","availibility":4},
    {"id":"p5","name":"x","category":"flower"},
    {"id":" ","name":"blank id","category":"flower"},
    {"id":"g1","name":"Grinder","category":"accessories"},
    {"id":"g2","name":"Mill","category":" accessories "}]})");
  auto got = partner_->Products(Context::Background(), kPharmacy);
  ASSERT_TRUE(got) << got.error().Text();
  // Eight rows go in; the blank id and the two accessories rows are dropped, which leaves p1 to p5
  // in their order.
  ASSERT_EQ(got->size(), 5u);
  const CatalogProduct& p1 = (*got)[0];
  EXPECT_EQ(p1.ID, "p1");
  // The row carries no slug, so the trimmed id stands in for it.
  EXPECT_EQ(p1.Slug, "p1");
  EXPECT_EQ(p1.Name, "Pink Kush");
  EXPECT_EQ(p1.PartnerPharmacyID, "12");
  EXPECT_EQ(p1.Kind, Kind::kFlower);
  // The manufacturer is blank once trimmed, so the grower is used.
  EXPECT_EQ(p1.Producer, "Acme");
  EXPECT_EQ(p1.THC, "22");
  EXPECT_TRUE(p1.Irradiated);
  EXPECT_TRUE(p1.Online);
  EXPECT_EQ(p1.AvailabilityCode, 2);
  // The price arrives as the text "9.5" and is held in hundredths, hence 950.
  EXPECT_EQ(p1.VKPricePerGram.Int(), 950);
  EXPECT_EQ((*got)[1].Kind, Kind::kExtract);
  // 2.5 is not a whole number, so it is not rounded to 2, which would put the product online; the
  // code becomes 0.
  EXPECT_FALSE((*got)[1].Online);
  EXPECT_EQ((*got)[1].AvailabilityCode, 0);
  EXPECT_EQ((*got)[2].Kind, Kind::kFlower);  // from its name
  EXPECT_FALSE((*got)[2].Online);
  EXPECT_FALSE((*got)[3].Online);
  // A code of 4 is kept as received even though it does not count as online.
  EXPECT_EQ((*got)[3].AvailabilityCode, 4);
  EXPECT_FALSE((*got)[4].Online);
  const auto seen = standin_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].RequestURI, "/api/v1/partner/catalog");
  // Both foreign rows are counted under one trimmed category in one line.
  const std::string logs = logs_.str();
  // Equal first and last positions mean the phrase does not occur twice; the next check proves
  // that the dropped rows were logged at all.
  EXPECT_EQ(logs.find("catalogue category"), logs.rfind("catalogue category")) << logs;
  EXPECT_NE(logs.find("values=[accessories] rows=2"), std::string::npos) << logs;
}

// A missing or null catalog is a malformed answer, rows naming two pharmacies (12 and 13) are
// refused as a whole, and a catalogue left with no usable row is an error rather than an empty
// list.
TEST_F(Catalogue, RefusedAnswers) {
  struct Case {
    std::string data;
    std::string code;
  };
  for (const auto& c : std::vector<Case>{
           {R"({})", "partner.unexpected_response"},
           {R"({"catalog":null})", "partner.unexpected_response"},
           {R"({"catalog":[{"id":"a","pharmacy_id":"12"},{"id":"b","pharmacy_id":" 13"}]})",
            "partner.catalog_multi_pharmacy"},
           {R"({"catalog":[{"id":"","category":"flower"},{"id":"g","category":"vouchers"}]})",
            "inventory.catalog_unavailable"},
       }) {
    Data(c.data);
    auto got = partner_->Products(Context::Background(), kPharmacy);
    ASSERT_FALSE(got) << c.data;
    EXPECT_TRUE(apperr::HasCode(got.error(), c.code)) << c.data << ": " << got.error().Text();
  }
  // The accepted counterpart: "12" and "12 " are equal once trimmed, and a row without a pharmacy
  // does not count as a second one, so all three rows pass.
  Data(R"({"catalog":[{"id":"a","pharmacy_id":"12"},{"id":"b"},{"id":"c","pharmacy_id":"12 "}]})");
  auto mixed = partner_->Products(Context::Background(), kPharmacy);
  ASSERT_TRUE(mixed) << mixed.error().Text();
  EXPECT_EQ(mixed->size(), 3u);
}

// Builds an inventory answer. The pharmacy is inserted without quotes, so it becomes a JSON
// number.
std::string Inv(bool tracked, const std::string& items, const std::string& pharmacy = "12") {
  return Sprintf(R"({"pharmacyId":%s,"stockTracked":%s,"generatedAt":"2026-03-04T09:00:00Z","items":[%s]})", pharmacy,
                 tracked ? "true" : "false", items);
}
// Builds one inventory row; %q adds the quotes that the JSON strings need.
std::string Item(const std::string& category, const std::string& slug, std::int64_t id, std::int64_t qty,
                 const std::string& unit) {
  return Sprintf(R"({"productId":%d,"category":%q,"slug":%q,"availableQuantity":%d,"unit":%q})", id, category, slug,
                 qty, unit);
}

TEST_F(Catalogue, Inventory) {
  // Invalid queries never reach the partner.
  for (const auto& q : std::vector<PartnerInventoryQuery>{{0, ""}, {12, "Flower"}, {12, "vape"}}) {
    // Pharmacy 0 is refused, and the category must match exactly: "Flower" with a capital fails
    // just as "vape" does.
    auto got = partner_->Inventory(Context::Background(), kPharmacy, q);
    EXPECT_TRUE(apperr::HasCode(got.error(), "validation.malformed")) << q.Category;
  }
  EXPECT_EQ(standin_.Count(), 0u);

  struct Case {
    std::string data;
    std::string category;
    bool ok;
    std::size_t items;
  };
  const std::string flower = Item("flower", "p1", 1, 7, "g");
  // Uniqueness holds within a category: id 1 with slug p1 may appear once as flower and once as
  // extract, but two flower rows may share neither slug nor id. An unknown category is dropped
  // from an unfiltered read, leaving one of two items, yet fails a read that asked for flower.
  // Untracked stock must come without items, and a missing stockTracked or a year-1 generatedAt is
  // refused.
  for (const auto& c : std::vector<Case>{
           {Inv(true, flower + "," + Item("extract", "p1", 1, 3, "ml")), "", true, 2},
           {Inv(false, ""), "", true, 0},
           {Inv(false, flower), "", false, 0},
           {Inv(true, flower, "13"), "", false, 0},
           {Inv(true, Item("flower", "p1", 1, 7, "ml")), "", false, 0},
           {Inv(true, flower + "," + Item("flower", "p1", 2, 1, "g")), "", false, 0},
           {Inv(true, flower + "," + Item("flower", "p2", 1, 1, "g")), "", false, 0},
           {Inv(true, Item("flower", " ", 1, 1, "g")), "", false, 0},
           {Inv(true, Item("flower", "p1", 0, 1, "g")), "", false, 0},
           {Inv(true, Item("flower", "p1", 1, -1, "g")), "", false, 0},
           {Inv(true, flower + "," + Item("vape", "v", 9, 1, "g")), "", true, 1},
           {Inv(true, flower + "," + Item("vape", "v", 9, 1, "g")), "flower", false, 0},
           {Inv(true, Item("extract", "e", 1, 1, "ml")), "flower", false, 0},
           {R"({"pharmacyId":12,"stockTracked":true,"generatedAt":"2026-03-04T09:00:00Z","items":null})", "", false, 0},
           {R"({"pharmacyId":12,"generatedAt":"2026-03-04T09:00:00Z","items":[]})", "", false, 0},
           {R"({"pharmacyId":12,"stockTracked":true,"generatedAt":"0001-01-01T00:00:00Z","items":[]})", "", false, 0},
       }) {
    Data(c.data);
    // The query names pharmacy 12 throughout, which is what makes the answer for 13 a mismatch.
    auto got = partner_->Inventory(Context::Background(), kPharmacy, {12, c.category});
    if (!c.ok) {
      ASSERT_FALSE(got) << c.data;
      EXPECT_TRUE(apperr::HasCode(got.error(), "partner.unexpected_response")) << c.data << ": " << got.error().Text();
      // The error carries both the code and the sentinel, so callers can test for either.
      EXPECT_TRUE(errors::Is(got.error(), kErrShopRefused)) << c.data;
      continue;
    }
    ASSERT_TRUE(got) << c.data << ": " << got.error().Text();
    EXPECT_EQ(got->Items.size(), c.items) << c.data;
    // The time comes from the answer, an hour before T0, so a local clock reading would not pass.
    EXPECT_EQ(got->GeneratedAt, time::Date(2026, 3, 4, 9, 0, 0));
  }
  Data(Inv(true, flower));
  ASSERT_TRUE(partner_->Inventory(Context::Background(), kPharmacy, {12, "flower"}));
  EXPECT_EQ(standin_.Requests().back().RequestURI, "/api/v1/partner/inventory?category=flower&pharmacyId=12");
}

// Returns preset stock or a preset error. The query is recorded before the error is returned, so
// an empty asked proves that the reader was never called.
class fakeStock final : public StockReader {
 public:
  Result<PartnerInventory> Inventory(const Context&, const tenant::ID&, const PartnerInventoryQuery& q) const override {
    asked = q;
    if (err) return Fail(err);
    return inv;
  }
  PartnerInventory inv;
  Error err;
  mutable std::optional<PartnerInventoryQuery> asked;
};

// Starts with available stock of 99 marked as known, so a test can tell whether the join cleared
// it; the on-hand 5 is there to show what the join leaves alone.
CatalogProduct Product(std::string id, Kind kind, std::string pharmacy = "12") {
  CatalogProduct p;
  p.ID = std::move(id);
  p.Kind = kind;
  p.PartnerPharmacyID = std::move(pharmacy);
  p.StockOnHand = inventory::Grams(5);
  p.StockOnHandKnown = true;
  p.StockAvailable = inventory::Grams(99);
  p.StockKnown = true;
  return p;
}

// One match among six products. The stock slug " p1 " is trimmed to fit p1; two products named dup
// make both ambiguous; big exceeds the limit by one; e1 has a fitting stock row but a blank
// pharmacy; " e1 " is flower while the stock row is extract.
TEST(WithPartnerStock, Outcomes) {
  fakeStock stock;
  stock.inv = PartnerInventory{12,
                               true,
                               T0,
                               {{1, "flower", " p1 ", 7, "g"},
                                {2, "flower", "dup", 1, "g"},
                                {3, "extract", "big", kMaxJoinedQuantity + 1, "ml"},
                                {4, "extract", "e1", 2, "ml"}}};
  const std::vector<CatalogProduct> products{Product("p1", Kind::kFlower),       Product("dup", Kind::kFlower),
                                             Product("dup", Kind::kFlower),      Product("big", Kind::kExtract),
                                             Product("e1", Kind::kExtract, " "), Product(" e1 ", Kind::kFlower, "")};
  auto got = withPartnerStock(Context::Background(), kPharmacy, stock, products);
  ASSERT_TRUE(got) << got.error().Text();
  // The number comes from the products' own "12"; the blank pharmacies do not stand in its way.
  ASSERT_EQ(stock.asked->PharmacyID, 12);
  // An empty category lets one read serve both kinds.
  EXPECT_EQ(stock.asked->Category, "");
  const auto& [out, source] = *got;
  ASSERT_EQ(out.size(), products.size());
  // Stock arrives in whole grams and is held in thousandths: 7 becomes 7000.
  EXPECT_EQ(out[0].StockAvailable.Int(), 7000);
  EXPECT_EQ(out[0].StockFree.Int(), 7000);
  EXPECT_TRUE(out[0].StockKnown && out[0].StockFreeKnown);
  EXPECT_EQ(out[0].StockOnHand.Int(), 5);
  // The preset 99 must be gone from each unmatched copy, not merely marked unknown.
  for (std::size_t i = 1; i < out.size(); ++i) {
    EXPECT_FALSE(out[i].StockKnown) << i;
    EXPECT_EQ(out[i].StockAvailable.Int(), 0) << i;
  }
  EXPECT_EQ(source.State, "partial");
  // The three counts add up to the six products: 1 + 2 + 3.
  EXPECT_EQ(source.Matched, 1);
  EXPECT_EQ(source.Ambiguous, 2);
  EXPECT_EQ(source.Missing, 3);
  EXPECT_EQ(source.GeneratedAt, T0);
  EXPECT_EQ(products[0].StockAvailable.Int(), 99);  // the catalogue itself is untouched
}

TEST(WithPartnerStock, StockUnknown) {
  const std::vector<CatalogProduct> one{Product("p1", Kind::kFlower)};
  {
    fakeStock stock;
    stock.inv = PartnerInventory{12, true, T0, {{1, "flower", "p1", 1, "g"}}};
    auto got = withPartnerStock(Context::Background(), kPharmacy, stock, one);
    EXPECT_EQ(got->second.State, "ready");
    // Untracked stock is reported as its own state, distinct from a failed read.
    stock.inv.StockTracked = false;
    stock.inv.Items.clear();
    got = withPartnerStock(Context::Background(), kPharmacy, stock, one);
    EXPECT_EQ(got->second.State, "untracked");
    EXPECT_FALSE(got->first[0].StockKnown);
  }
  // Two different pharmacies, text that is not a number, zero and blank all fail to give one
  // usable pharmacy number, so the join gives up before asking the reader.
  for (const auto& pharmacies : std::vector<std::vector<std::string>>{{"12", "13"}, {"x12"}, {"0"}, {""}}) {
    std::vector<CatalogProduct> products;
    for (const auto& p : pharmacies) products.push_back(Product("p", Kind::kFlower, p));
    fakeStock stock;
    auto got = withPartnerStock(Context::Background(), kPharmacy, stock, products);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second.State, "unavailable");
    EXPECT_FALSE(stock.asked);
  }
  // A failed read still yields a result: the products come back, with their preset stock turned to
  // unknown.
  fakeStock failing;
  failing.err = apperr::New("partner.unreachable");
  auto kept = withPartnerStock(Context::Background(), kPharmacy, failing, one);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->second.State, "unavailable");
  EXPECT_FALSE(kept->first[0].StockKnown);

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The reader and its error are the same as above; only the ended context turns the outcome into
  // a failure, and the cancellation is what gets reported.
  auto ended = withPartnerStock(ctx, kPharmacy, failing, one);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), kCanceled));
}

}  // namespace
}  // namespace veltrano::shop
