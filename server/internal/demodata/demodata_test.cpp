/*
 * Pins the demonstration catalogue and its reference instant to literal values. The main test
 * rebuilds a full product from each table row and compares it with the generated one at the same
 * position, so order counts as well as content. The other tests cover properties that the table
 * shows less directly: unique keys, the split between kinds, independence of successive calls and
 * the exact instant. A deliberate change to the generator needs the matching rows changed too.
 */
#include "server/internal/demodata/demodata.h"

#include <set>

#include <gtest/gtest.h>

namespace veltrano::demodata {
namespace {

using inventory::CatalogProduct;

// One row per product: id (= slug for generated ones), name, slug, PZN, kind, genetics, THC, producer,
// strain, irradiated, online, stock in mg, price in cents per gram.
struct Row {
  // Plain literals keep the table free of the types under test; the conversion to domain types
  // happens in the comparing test.
  const char* id;
  const char* name;
  const char* slug;
  const char* pzn;
  // The numeric value of inventory::Kind, cast back in the test: 1 stands for kFlower and 2 for
  // kExtract, so renumbering the enum breaks the table.
  int kind;
  const char* genetics;
  const char* thc;
  const char* producer;
  // Empty for extracts, as is genetics.
  const char* strain;
  bool irradiated;
  bool online;
  // Zero means sold out, not unknown, because the test sets StockKnown for each row. Product 23 is
  // the one such row.
  std::int64_t stock;
  std::int64_t price;
};

// Written out by hand rather than computed, so a slip in the generator shows as a difference here.
const Row kWant[] = {
    {"demo-product-flower", "Demo Blüte 22/1 [TEST]", "demo-bluete-22-1", "00000001", 1, "Sativa", "22",
     "Demo Cultivation", "Demo Afina", true, true, 240000, 950},
    {"demo-product-flower-2", "Demo Blüte 18/1 [TEST]", "demo-bluete-18-1", "00000002", 1, "Indica", "18",
     "Demo Cultivation", "Demo Nordica", false, true, 95000, 890},
    {"demo-product-extract", "Demo Extrakt 10 % [TEST]", "demo-extrakt-10", "00000003", 2, "", "10", "Demo Labs", "",
     false, false, 40000, 1800},
    {"demo-product-004", "Demo Blüte Auswahl 04 [TEST]", "demo-product-004", "00000004", 1, "Indica", "20",
     "Demo Cultivation", "Demo Sorte 04", false, true, 53000, 742},
    {"demo-product-005", "Demo Blüte Auswahl 05 [TEST]", "demo-product-005", "00000005", 1, "Hybrid", "21",
     "Demo Cultivation", "Demo Sorte 05", false, true, 60000, 765},
    {"demo-product-006", "Demo Extrakt Auswahl 06 [TEST]", "demo-product-006", "00000006", 2, "", "22", "Demo Labs", "",
     true, true, 67000, 1586},
    {"demo-product-007", "Demo Blüte Auswahl 07 [TEST]", "demo-product-007", "00000007", 1, "Indica", "23",
     "Demo Cultivation", "Demo Sorte 07", false, false, 74000, 811},
    {"demo-product-008", "Demo Blüte Auswahl 08 [TEST]", "demo-product-008", "00000008", 1, "Hybrid", "24",
     "Demo Cultivation", "Demo Sorte 08", false, true, 81000, 834},
    {"demo-product-009", "Demo Blüte Auswahl 09 [TEST]", "demo-product-009", "00000009", 1, "Sativa", "25",
     "Demo Cultivation", "Demo Sorte 09", true, true, 88000, 857},
    {"demo-product-010", "Demo Blüte Auswahl 10 [TEST]", "demo-product-010", "00000010", 1, "Indica", "26",
     "Demo Cultivation", "Demo Sorte 10", false, true, 95000, 880},
    {"demo-product-011", "Demo Blüte Auswahl 11 [TEST]", "demo-product-011", "00000011", 1, "Hybrid", "27",
     "Demo Cultivation", "Demo Sorte 11", false, true, 102000, 903},
    {"demo-product-012", "Demo Extrakt Auswahl 12 [TEST]", "demo-product-012", "00000012", 2, "", "28", "Demo Labs", "",
     true, true, 109000, 1772},
    {"demo-product-013", "Demo Blüte Auswahl 13 [TEST]", "demo-product-013", "00000013", 1, "Indica", "29",
     "Demo Cultivation", "Demo Sorte 13", false, true, 116000, 949},
    {"demo-product-014", "Demo Blüte Auswahl 14 [TEST]", "demo-product-014", "00000014", 1, "Hybrid", "16",
     "Demo Cultivation", "Demo Sorte 14", false, false, 123000, 972},
    {"demo-product-015", "Demo Blüte Auswahl 15 [TEST]", "demo-product-015", "00000015", 1, "Sativa", "17",
     "Demo Cultivation", "Demo Sorte 15", true, true, 130000, 995},
    {"demo-product-016", "Demo Blüte Auswahl 16 [TEST]", "demo-product-016", "00000016", 1, "Indica", "18",
     "Demo Cultivation", "Demo Sorte 16", false, true, 137000, 1018},
    {"demo-product-017", "Demo Blüte Auswahl 17 [TEST]", "demo-product-017", "00000017", 1, "Hybrid", "19",
     "Demo Cultivation", "Demo Sorte 17", false, true, 144000, 1041},
    {"demo-product-018", "Demo Extrakt Auswahl 18 [TEST]", "demo-product-018", "00000018", 2, "", "20", "Demo Labs", "",
     true, true, 151000, 1958},
    {"demo-product-019", "Demo Blüte Auswahl 19 [TEST]", "demo-product-019", "00000019", 1, "Indica", "21",
     "Demo Cultivation", "Demo Sorte 19", false, true, 158000, 1087},
    {"demo-product-020", "Demo Blüte Auswahl 20 [TEST]", "demo-product-020", "00000020", 1, "Hybrid", "22",
     "Demo Cultivation", "Demo Sorte 20", false, true, 165000, 1110},
    {"demo-product-021", "Demo Blüte Auswahl 21 [TEST]", "demo-product-021", "00000021", 1, "Sativa", "23",
     "Demo Cultivation", "Demo Sorte 21", true, false, 172000, 1133},
    {"demo-product-022", "Demo Blüte Auswahl 22 [TEST]", "demo-product-022", "00000022", 1, "Indica", "24",
     "Demo Cultivation", "Demo Sorte 22", false, true, 179000, 1156},
    {"demo-product-023", "Demo Blüte Auswahl 23 [TEST]", "demo-product-023", "00000023", 1, "Hybrid", "25",
     "Demo Cultivation", "Demo Sorte 23", false, true, 0, 1179},
    {"demo-product-024", "Demo Extrakt Auswahl 24 [TEST]", "demo-product-024", "00000024", 2, "", "26", "Demo Labs", "",
     true, true, 193000, 2144},
};

// Walks list and table in step, so a product inserted in the middle shows up as a mismatch in the
// size check and not as a shifted comparison.
TEST(CatalogTest, WholeListMatchesTable) {
  const auto got = Catalog();
  // Has to be fatal: the loop indexes kWant by the size of the list, and a longer list would read
  // past the table's end.
  ASSERT_EQ(got.size(), std::size(kWant));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Row& w = kWant[i];
    CatalogProduct want;
    want.ID = w.id;
    want.Name = w.name;
    want.Slug = w.slug;
    want.PZN = w.pzn;
    want.Kind = static_cast<inventory::Kind>(w.kind);
    want.Genetics = w.genetics;
    want.THC = w.thc;
    // CBD and StockKnown have no column because they are the same for the whole catalogue.
    want.CBD = "<1";
    want.Producer = w.producer;
    want.Strain = w.strain;
    want.Irradiated = w.irradiated;
    want.Online = w.online;
    want.StockAvailable = inventory::Grams(w.stock);
    want.StockKnown = true;
    want.VKPricePerGram = inventory::PricePerGram(w.price);
    // Comparing whole records also checks that no other field is set.
    EXPECT_EQ(got[i], want) << "product " << i << " (" << w.id << ")";
  }
}

// Checks ids and PZNs across the list, which a row-by-row comparison does not do: two identical
// keys in both table and generator would pass there.
TEST(CatalogTest, UniqueKeysAndKinds) {
  const auto got = Catalog();
  // Sets drop duplicates, so a repeated id or PZN leaves fewer than 24 entries.
  std::set<std::string> ids, pzns;
  // Whatever is not a flower counts as an extract, so the two totals add up to the list size.
  int flowers = 0, extracts = 0;
  for (const auto& p : got) {
    ids.insert(p.ID);
    pzns.insert(p.PZN);
    (p.Kind == inventory::Kind::kFlower ? flowers : extracts)++;
    EXPECT_NE(p.Name.find("[TEST]"), std::string::npos) << p.Name;
  }
  EXPECT_EQ(ids.size(), 24u);
  EXPECT_EQ(pzns.size(), 24u);
  // Two fixed flowers plus 17 of the 21 generated products; the other four are the multiples of
  // six.
  EXPECT_EQ(flowers, 19);
  // One fixed extract plus products 6, 12, 18 and 24.
  EXPECT_EQ(extracts, 5);
}

// Guards against handing out a shared or cached list: changes a caller makes to its own copy must
// not reach the next caller.
TEST(CatalogTest, EachCallGivesAFreshList) {
  auto first = Catalog();
  first[0].Name = "changed";
  // Changes the length as well as a field, so both the size and the content of the second list are
  // telling.
  first.pop_back();
  const auto second = Catalog();
  // Fatal, since the next line reads element 0.
  ASSERT_EQ(second.size(), 24u);
  EXPECT_EQ(second[0].Name, "Demo Blüte 22/1 [TEST]");
}

// Checks seconds, nanoseconds and offset apart, so a stray fraction or a local zone would show
// even with the right second.
TEST(ReferenceTimeTest, FixedInstant) {
  EXPECT_EQ(ReferenceTime().Unix(), 1786784400);  // 2026-08-15T09:00:00Z
  EXPECT_EQ(ReferenceTime().Nanosecond(), 0);
  EXPECT_EQ(ReferenceTime().Offset(), 0);
}

}  // namespace
}  // namespace veltrano::demodata
