/*
 * Checks how a catalogue is built from a product list, how lookups by PZN and by name answer, and
 * how one product is written as JSON and read back. Each test builds its own catalogue, so no
 * state is shared. A lookup returns an outcome with a product, and the product stays default
 * unless the outcome is unique. Name matching tries the normalised full name first and word tokens
 * second.
 */
#include "server/internal/domain/inventory/catalog.h"

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::inventory {
namespace {

CatalogProduct product(std::string id, std::string name, std::string pzn = "", Kind kind = Kind::kFlower) {
  CatalogProduct p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.PZN = std::move(pzn);
  p.Kind = kind;
  return p;
}

Catalog build(std::vector<CatalogProduct> products) {
  auto c = NewCatalog(std::move(products));
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

TEST(NewCatalogTest, RefusesEmptyListsAndBlankIDs) {
  auto empty = NewCatalog({});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(apperr::HasCode(empty.error(), "inventory.catalog_unavailable"));
  // An ID of blanks counts as missing, and one such product refuses the whole list, under another
  // code than an empty list.
  auto blank = NewCatalog({product("a", "Nordlicht"), product("  ", "Sonnenwind")});
  ASSERT_FALSE(blank);
  EXPECT_TRUE(apperr::HasCode(blank.error(), "inventory.unavailable"));
}

TEST(NewCatalogTest, IndexesOnlyNonEmptyKeysAndHandsOutCopies) {
  // The name ® normalises to nothing, so b counts in Len but is left out of Names and cannot be
  // found by name. The repeated name stays listed twice.
  Catalog c = build({product("a", "Nordlicht 22/1", "0001"), product("b", "®", ""), product("c", "Nordlicht 22/1")});
  EXPECT_EQ(c.Len(), 3u);
  EXPECT_EQ(c.Names(), (std::vector<std::string>{"Nordlicht 22/1", "Nordlicht 22/1"}));
  EXPECT_EQ(c.ByPZN("").Outcome, MatchOutcome::kNone);
  EXPECT_EQ(c.ByName("®").Outcome, MatchOutcome::kNone);
  EXPECT_EQ(c.Supplement, nullptr);
  EXPECT_EQ(c.StockSource, nullptr);

  auto products = c.Products();
  products[0].Name = "changed";
  products.clear();
  EXPECT_EQ(c.Products()[0].Name, "Nordlicht 22/1");
}

TEST(CatalogLookupTest, ByPZN) {
  // a and b reduce to the same digits, 0042, so either spelling of the query meets two products. c
  // is stored with a prefix and is still found by its bare digits.
  Catalog c = build({product("a", "Nordlicht", "PZN 0042"), product("b", "Sonnenwind", "0042"),
                     product("c", "Morgentau", "PZN-1234567")});
  for (const char* pzn : {"PZN 0042", "0042"}) {
    const auto m = c.ByPZN(pzn);
    EXPECT_EQ(m.Outcome, MatchOutcome::kAmbiguous) << pzn;
    EXPECT_EQ(m.Product, CatalogProduct{}) << pzn;
  }
  const auto unique = c.ByPZN(" 1234567 ");
  EXPECT_EQ(unique.Outcome, MatchOutcome::kUnique);
  EXPECT_EQ(unique.Product.ID, "c");
  EXPECT_EQ(c.ByPZN("PZN").Outcome, MatchOutcome::kNone);
  EXPECT_EQ(c.ByPZN("9999").Outcome, MatchOutcome::kNone);
}

TEST(CatalogLookupTest, AmbiguousExactNameDoesNotFallBack) {
  // a and b both normalise to "lemon haze". The exact step ends ambiguous, and Match keeps that
  // answer instead of trying tokens.
  Catalog c = build({product("a", "Lemon Haze"), product("b", "lemon-haze"), product("c", "Super Lemon Haze")});
  EXPECT_EQ(c.ByName("LEMON  haze").Outcome, MatchOutcome::kAmbiguous);
  const auto m = c.Match("Lemon Haze");
  EXPECT_EQ(m.Outcome, MatchOutcome::kAmbiguous);
  EXPECT_EQ(m.Product, CatalogProduct{});
}

TEST(CatalogLookupTest, Match) {
  struct Case {
    std::vector<std::string> names;
    std::string query;
    MatchOutcome want;
    std::string wantID;
  };
  // Names become products p0, p1 and so on by position. Containment works in both directions: the
  // first query lies inside the candidate, while in the second case the candidate's tokens lie
  // inside the longer query. One shared token, as in Sonnenwind Kush, is not enough.
  const Case cases[] = {
      {{"Super Lemon Haze 22%"}, "Lemon Haze", MatchOutcome::kUnique, "p0"},
      {{"Super Lemon Haze 22%"}, "Super Lemon Haze 22% THC", MatchOutcome::kUnique, "p0"},
      {{"Super Lemon Haze"}, "Haze", MatchOutcome::kNone, ""},
      {{"Super Lemon Haze", "Lemon Haze Extra"}, "Lemon Haze", MatchOutcome::kAmbiguous, ""},
      // The same raw name twice: the token match is unique, the final exact lookup is not.
      {{"Super Lemon Haze", "Super Lemon Haze"}, "Lemon Haze", MatchOutcome::kAmbiguous, ""},
      // One-token candidates never match by tokens.
      {{"Haze", "Lemon Haze Kush"}, "Haze Lemon", MatchOutcome::kUnique, "p1"},
      // Repeated tokens count once.
      {{"Kush Kush Nordlicht"}, "Nordlicht Kush", MatchOutcome::kUnique, "p0"},
      {{"Nordlicht Kush"}, "Sonnenwind Kush", MatchOutcome::kNone, ""},
      {{"Pink Kush® 22/1"}, "pink kush 22 1", MatchOutcome::kUnique, "p0"},
  };
  for (const auto& c : cases) {
    std::vector<CatalogProduct> products;
    for (std::size_t i = 0; i < c.names.size(); ++i) products.push_back(product("p" + std::to_string(i), c.names[i]));
    const Catalog cat = build(products);
    const auto m = cat.Match(c.query);
    EXPECT_EQ(m.Outcome, c.want) << c.query;
    EXPECT_EQ(m.Product.ID, c.wantID) << c.query;
  }
}

TEST(TokenTest, NameTokensAndContainment) {
  EXPECT_EQ(NameTokens("Pink Kush® 22/1"), (std::vector<std::string>{"pink", "kush", "22", "1"}));
  EXPECT_EQ(NameTokens("  ÄRGER-frei  "), (std::vector<std::string>{"ärger", "frei"}));
  EXPECT_EQ(normalizedName("Lemon--Haze "), "lemon haze");
  EXPECT_EQ(normalizedName("®"), "");

  const std::vector<std::string> same = {"Nordlicht Kush", "Nordlicht Kush", "Morgentau"};
  // Equal texts count as one candidate here, which is why Match needs its exact lookup afterwards
  // to notice two products of that name.
  const auto m = TokenContainmentMatch("Kush Nordlicht", same);
  EXPECT_EQ(m.Outcome, MatchOutcome::kUnique);
  EXPECT_EQ(m.Text, "Nordlicht Kush");
  // Texts that differ only in case are different candidates.
  EXPECT_EQ(TokenContainmentMatch("Kush Nordlicht", {"Nordlicht Kush", "nordlicht kush"}).Outcome,
            MatchOutcome::kAmbiguous);
  EXPECT_EQ(ToString(MatchOutcome::kUnique), "unique");
  EXPECT_EQ(ToString(static_cast<MatchOutcome>(9)), "none");
}

TEST(CatalogProductTest, JsonFormInFieldOrder) {
  CatalogProduct p = product("a", "Nordlicht", "0042");
  p.StockAvailable = Grams(1500);
  p.StockKnown = true;
  p.VKPricePerGram = PricePerGram(950);
  auto text = json::Marshal(p);
  ASSERT_TRUE(text);
  // Amounts appear as bare integers and Kind as its number. Variant is missing because it is false
  // and its field is left out when empty.
  EXPECT_EQ(*text, R"({"PartnerProductID":"","ID":"a","Name":"Nordlicht","Slug":"","PZN":"0042","Kind":1,)"
                   R"("PartnerPharmacyID":"","Genetics":"","THC":"","CBD":"","Producer":"","Strain":"",)"
                   R"("Irradiated":false,"Online":false,"AvailabilityCode":0,"OrderStatus":"","StockAvailable":1500,)"
                   R"("StockKnown":true,"StockOnHand":0,"StockOnHandKnown":false,"StockFree":0,"StockFreeKnown":false,)"
                   R"("VKPricePerGram":950,"EKPricePerGram":0})");
  p.Variant = true;
  text = json::Marshal(p);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("Kind":1,"Variant":true,"PartnerPharmacyID")"), std::string::npos);

  CatalogProduct back;
  // Unmarshal returns an Error, which is false on success.
  ASSERT_FALSE(json::Unmarshal(*text, back));
  EXPECT_EQ(back, p);
}

}  // namespace
}  // namespace veltrano::inventory
