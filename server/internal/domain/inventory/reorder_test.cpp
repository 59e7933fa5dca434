/*
 * Tests the reorder arithmetic, the rows added for sold-out products, the stock lookup by key and
 * the choice of production products. Small builders supply rows and products that each test then
 * varies. The sold-out test also feeds its rows on into ReorderSuggestions, which covers the two
 * steps working together.
 */
#include "server/internal/domain/inventory/reorder.h"

#include <gtest/gtest.h>

#include "base/panic.h"

namespace veltrano::inventory {
namespace {

// On-hand and available are set alike, so nothing is reserved; a negative amount stands for an
// oversold batch.
StockRow row(std::string slug, std::string name, std::int64_t availableMg) {
  StockRow r;
  r.Batch.Slug = std::move(slug);
  r.Batch.Name = std::move(name);
  r.Available = Grams(availableMg);
  r.OnHand = Grams(availableMg);
  return r;
}

TEST(ReorderSuggestionsTest, WorkedFigures) {
  const std::vector<StockRow> rows = {
      row("a", "A", 10'000), row("b", "B", 0),     row("c", "C", -2'000), row("d", "D", 20'950),
      row("e", "E", 20'951), row("f", "F", 5'000), row("g", "G", 8'000),  // g: stock, no sales
      row("h", "H", -500),  // a negative coverage that is not whole rounds down
  };
  const GramsByKey sold = {{"a", Grams(30'000)}, {"b", Grams(1'000)}, {"c", Grams(30'000)}, {"d", Grams(30'000)},
                           {"e", Grams(30'000)}, {"f", Grams(1'000)}, {"h", Grams(30'000)}};
  // With 30'000 mg sold in 30 days, 21 days need 21'000 mg. So c lacks 23'000, h 21'500 and a
  // 11'000; d lacks 50, which rounds up to 100, while e lacks 49, which rounds down to 0 but is
  // still listed. F is absent because 5'000 mg at 1'000 per 30 days last 150 days, and g because
  // it has no sales.
  const std::vector<ReorderSuggestion> want = {
      {"c", "C", Grams(-2'000), Grams(30'000), -2, true, Grams(23'000)},
      {"h", "H", Grams(-500), Grams(30'000), -1, true, Grams(21'500)},
      {"b", "B", Grams(0), Grams(1'000), 0, true, Grams(700)},
      {"a", "A", Grams(10'000), Grams(30'000), 10, true, Grams(11'000)},
      {"d", "D", Grams(20'950), Grams(30'000), 20, true, Grams(100)},
      {"e", "E", Grams(20'951), Grams(30'000), 20, true, Grams(0)},  // equal coverage: first appearance
  };
  EXPECT_EQ(ReorderSuggestions(rows, sold, 30, 21), want);
}

TEST(ReorderSuggestionsTest, BatchesOfOneProductAreSummedUnderTheFirstName) {
  // The first and third slug differ in case and a trailing space yet must share a key. Their sum,
  // 3'000 - 1'000 = 2'000 mg, lasts 2 days and leaves 19'000 of the 21'000 mg needed. X has no
  // sales and yields nothing.
  const std::vector<StockRow> rows = {row("Blue-Dream ", "Blue Dream 22/1", 3'000), row("x", "X", 1'000),
                                      row("blue-dream", "Blue Dream", -1'000)};
  const auto got = ReorderSuggestions(rows, {{"blue-dream", Grams(30'000)}}, 30, 21);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Key, "blue-dream");
  EXPECT_EQ(got[0].Name, "Blue Dream 22/1");
  EXPECT_EQ(got[0].AvailableGrams, Grams(2'000));
  EXPECT_EQ(got[0].CoverageDays, 2);
  EXPECT_EQ(got[0].SuggestedGrams, Grams(19'000));
}

TEST(ReorderSuggestionsTest, AWindowBelowOneDayIsAProgrammingError) {
  try {
    (void)ReorderSuggestions({row("a", "A", 1)}, {{"a", Grams(1)}}, 0, 21);
    // FAIL returns from the test, so it is reached only when the call above did not throw.
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(),
              "inventory: ReorderSuggestions needs a positive WindowDays; a zero window is a division by zero, not a "
              "default");
  }
}

TEST(WithSoldOutProductsTest, AddsSoldKeysWithoutRowsThatTheCatalogueHolds) {
  const std::vector<StockRow> rows = {row("x", "X", 2'000), row("empty", "Empty", 0)};
  // Three keys must not add a row: nocat is not in the catalogue, unsold has sales of 0, and empty
  // already has a row even though its stock is 0.
  const GramsByKey sold = {{"x", Grams(5'000)},     {"zeta", Grams(1'000)}, {"alpha", Grams(2'000)},
                           {"nocat", Grams(3'000)}, {"unsold", Grams(0)},   {"empty", Grams(4'000)},
                           {"Zulu", Grams(1'000)}};
  // An empty name counts like a missing one: zeta and Zulu both fall back to their key.
  const std::unordered_map<std::string, std::string> names = {{"alpha", "Alpha Kush"}, {"zeta", ""}};
  const GramsByKey catalogue = {{"zeta", Grams(0)},
                                {"alpha", Grams(4'000)},
                                {"unsold", Grams(1'000)},
                                {"empty", Grams(9'000)},
                                {"Zulu", Grams(500)}};

  const auto got = WithSoldOutProducts(rows, sold, names, catalogue);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Batch.Slug, "x");
  EXPECT_EQ(got[1].Batch.Slug, "empty");
  EXPECT_EQ(got[1].Available, Grams(0));  // its own row, never the catalogue's figure
  const std::vector<std::pair<std::string, std::string>> added = {{got[2].Batch.Slug, got[2].Batch.Name},
                                                                  {got[3].Batch.Slug, got[3].Batch.Name},
                                                                  {got[4].Batch.Slug, got[4].Batch.Name}};
  // Byte order puts capitals before small letters, so Zulu precedes alpha.
  EXPECT_EQ(added, (std::vector<std::pair<std::string, std::string>>{
                       {"Zulu", "Zulu"}, {"alpha", "Alpha Kush"}, {"zeta", "zeta"}}));
  EXPECT_EQ(got[3].OnHand, Grams(4'000));
  EXPECT_EQ(got[3].Available, Grams(4'000));
  EXPECT_EQ(got[3].Reserved, Grams(0));
  EXPECT_FALSE(got[3].Expiry.Known());

  // The sold-out key with catalogue stock 0 is suggested with coverage 0.
  const auto suggestions = ReorderSuggestions(got, sold, 30, 21);
  // Without its added row zeta could not appear here, since suggestions are built from rows alone.
  const auto zeta = std::find_if(suggestions.begin(), suggestions.end(), [](const auto& s) { return s.Key == "zeta"; });
  ASSERT_NE(zeta, suggestions.end());
  EXPECT_EQ(zeta->CoverageDays, 0);

  // With no sales the rows come back as they were, whatever the catalogue holds.
  EXPECT_EQ(WithSoldOutProducts(rows, {}, names, catalogue).size(), rows.size());
}

TEST(StockByKeyTest, KnownStockOnlyAndTheLaterProductWins) {
  auto product = [](std::string id, std::string slug, std::int64_t mg, bool known) {
    CatalogProduct p;
    p.ID = std::move(id);
    p.Slug = std::move(slug);
    p.Name = "N " + p.ID;
    p.StockAvailable = Grams(mg);
    p.StockKnown = known;
    return p;
  };
  // Products 1 and 2 share the key "blue", so 2'000 replaces 1'000. Product 4 has no slug and is
  // keyed by its name, and its known stock of 0 is kept; product 3 is left out because its stock
  // is unknown.
  auto c = NewCatalog({product("1", "Blue", 1'000, true), product("2", "blue", 2'000, true),
                       product("3", "other", 3'000, false), product("4", "", 0, true)});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->StockByKey(), (GramsByKey{{"blue", Grams(2'000)}, {"n 4", Grams(0)}}));
}

// Passes the selection as built, so a test changes just the field that should matter.
CatalogProduct offered(std::string id, std::string name, Kind kind = Kind::kFlower) {
  CatalogProduct p;
  p.ID = std::move(id);
  p.Name = std::move(name);
  p.Kind = kind;
  p.StockFree = Grams(1'000);
  p.StockFreeKnown = true;
  return p;
}

TEST(PickProductionProductsTest, OnlyDeclaredKindsWithFreeStock) {
  // Takes the product by value and returns the changed copy, which lets each case be written
  // inline in the list.
  auto with = [](CatalogProduct p, auto set) {
    set(p);
    return p;
  };
  // The cases walk through the order of the stock figures: free first, then available, then
  // on-hand. 1 mg is enough to be offered, while a product with no known figure is dropped.
  const std::vector<CatalogProduct> products = {
      offered("undeclared", "U", Kind::kUndeclared),
      with(offered("free-zero", "F"),
           [](CatalogProduct& p) {
             p.StockFree = Grams(0);
             p.StockOnHand = Grams(5'000);
             p.StockOnHandKnown = true;
           }),
      with(offered("onhand-zero", "O"),
           [](CatalogProduct& p) {
             p.StockFreeKnown = false;
             p.StockOnHand = Grams(0);
             p.StockOnHandKnown = true;
           }),
      with(offered("unknown", "K"), [](CatalogProduct& p) { p.StockFreeKnown = false; }),
      with(offered("available", "Avail", Kind::kExtract),
           [](CatalogProduct& p) {
             p.StockFreeKnown = false;
             p.StockAvailable = Grams(1);
             p.StockKnown = true;
           }),
      with(offered("available-zero", "AZ"),
           [](CatalogProduct& p) {
             p.StockFreeKnown = false;
             p.StockKnown = true;  // known 0 wins over a positive on-hand figure
             p.StockOnHand = Grams(5'000);
             p.StockOnHandKnown = true;
           }),
      with(offered("onhand", "On"),
           [](CatalogProduct& p) {
             p.StockFreeKnown = false;
             p.StockOnHand = Grams(1);
             p.StockOnHandKnown = true;
           }),
      offered("free", "Free"),
  };
  const ProductionChoice got = PickProductionProducts(products);
  std::vector<std::string> ids;
  for (const auto& p : got.Products) ids.push_back(p.ID);
  // Sorted by name, not by ID: Avail, Free, On.
  EXPECT_EQ(ids, (std::vector<std::string>{"available", "free", "onhand"}));
  EXPECT_EQ(got.Total, 3u);
  EXPECT_FALSE(got.Truncated);
}

TEST(PickProductionProductsTest, GermanOrder) {
  const ProductionChoice got = PickProductionProducts(
      {offered("1", "Ärger"), offered("2", "Zitrone"), offered("3", "Arger"), offered("5", "Öl Tropfen"),
       offered("4", "Ol Tropfen"), offered("7", "Ol Tropfen"), offered("6", "Ol Tropfen"), offered("8", "oha")});
  std::vector<std::string> ids;
  for (const auto& p : got.Products) ids.push_back(p.ID);
  // Umlauts sort beside their base letter, with the plain spelling first: Arger before Ärger, Ol
  // before Öl. Case does not separate oha from the capitals. The three products named Ol Tropfen
  // went in as 4, 7, 6 and come out by ID.
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "1", "8", "4", "6", "7", "5", "2"}));
}

TEST(PickProductionProductsTest, CutsAtOneThousand) {
  std::vector<CatalogProduct> products;
  // Starting at 10000 keeps each number five digits long, so text order equals numeric order. The
  // names run to Sorte 11000, and that last one is what the cut removes.
  for (int i = 0; i < 1001; ++i) products.push_back(offered(std::to_string(i), "Sorte " + std::to_string(10000 + i)));
  const ProductionChoice got = PickProductionProducts(products);
  EXPECT_EQ(got.Products.size(), 1000u);
  EXPECT_EQ(got.Total, 1001u);
  EXPECT_TRUE(got.Truncated);
  EXPECT_EQ(got.Products.back().Name, "Sorte 10999");
}

}  // namespace
}  // namespace veltrano::inventory
