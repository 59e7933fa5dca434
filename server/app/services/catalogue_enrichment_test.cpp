/*
 * Tests the catalogue join, its status counts, its errors and the class that wraps it. A table
 * runs enrichCatalogue over small catalogues and checks state, counts and merged products for each
 * case. Separate tests cover a failing supplement, cancellation before and during the call, an
 * invalid pharmacy and the wrapped primary source. One fake plays both sources, and the product
 * helpers build local and supplement entries that differ wherever a merge should show.
 */
#include "server/app/services/catalogue_enrichment.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::app {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-am-markt");

inventory::CatalogProduct product(std::string id, inventory::Kind kind, std::string name) {
  inventory::CatalogProduct p;
  p.ID = std::move(id);
  p.Kind = kind;
  p.Name = std::move(name);
  return p;
}

// The ID gets a "d-" prefix, so "p1" is found only through PartnerProductID and never through the
// supplement's own ID. Status, stock and price are all set, so a merge that happens, or wrongly
// happens, is visible in the result.
inventory::CatalogProduct partnerProduct(std::string partnerID, inventory::Kind kind) {
  inventory::CatalogProduct p = product("d-" + partnerID, kind, "Dashboard " + partnerID);
  p.PartnerProductID = std::move(partnerID);
  p.OrderStatus = "orderable";
  p.StockOnHand = inventory::Grams(500);
  p.StockOnHandKnown = true;
  p.EKPricePerGram = inventory::PricePerGram(700);
  return p;
}

std::shared_ptr<const inventory::Catalog> catalogOf(std::vector<inventory::CatalogProduct> products) {
  auto c = inventory::NewCatalog(std::move(products));
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and so do not
  // compile in a function that returns one.
  EXPECT_TRUE(c) << c.error().Text();
  return std::make_shared<inventory::Catalog>(std::move(*c));
}

// A catalogue source under the test's control. The hook runs first, then an error that is set wins
// over the catalogue; with neither set, the answer is a success holding a null catalogue.
class fakeSupplement final : public httpapi::Catalogue {
 public:
  std::shared_ptr<const inventory::Catalog> catalogue;
  Error err;
  std::function<void()> during;  // runs while the snapshot is taken
  Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context&, const tenant::ID&) override {
    if (during) during();
    if (err) return Fail(err);
    return catalogue;
  }
};

TEST(EnrichCatalogue, TheJoinAndItsStatus) {
  using inventory::Kind;
  struct Case {
    std::string name;
    std::vector<inventory::CatalogProduct> local;
    std::vector<inventory::CatalogProduct> supplement;  // empty: no supplement source
    std::string state;
    std::int64_t matched, missing, ambiguous;
    std::function<void(const std::vector<inventory::CatalogProduct>&)> check;
  };
  // Left at its defaults, this product has all three gaps at once: no status, no known stock and
  // no price.
  inventory::CatalogProduct unknownStock = product("p1", Kind::kFlower, "Pink Kush");
  inventory::CatalogProduct zeroStock = product("p1", Kind::kFlower, "Pink Kush");
  zeroStock.StockOnHandKnown = true;
  inventory::CatalogProduct oneCent = product("p1", Kind::kFlower, "Pink Kush");
  oneCent.EKPricePerGram = inventory::PricePerGram(1);
  // The blanks around the status show that trimming serves only the test for emptiness; the stored
  // text must come out unchanged.
  oneCent.OrderStatus = " kept ";
  // Two rows need a trace. Two local products "p1" compete for one supplement "p1", so neither is
  // merged and ambiguous is 2. In the next row the undeclared kind gives no key even though both
  // sides say "p1", which counts as 1 missing, while " p2 " is trimmed, meets "p2" and counts as 1
  // matched; the state is therefore "partial".
  const std::vector<Case> cases = {
      {"duplicate local ids are both ambiguous",
       {product("p1", Kind::kFlower, "A"), product("p1", Kind::kFlower, "B")},
       {partnerProduct("p1", Kind::kFlower)},
       "partial",
       0,
       0,
       2,
       [](const auto& got) { EXPECT_TRUE(got[0].OrderStatus.empty()) << "not merged"; }},
      {"an undeclared kind is missing",
       {product("p1", Kind::kUndeclared, "A"), product(" p2 ", Kind::kExtract, "B")},
       {partnerProduct("p1", Kind::kUndeclared), partnerProduct("p2", Kind::kExtract)},
       "partial",
       1,
       1,
       0,
       [](const auto& got) {
         EXPECT_EQ(got[0].Name, "A") << "every product keeps its place";
         EXPECT_EQ(got[1].OrderStatus, "orderable") << "the trimmed id meets the partner id";
       }},
      {"an unknown stock, price 0 and an empty status are filled",
       {unknownStock},
       {partnerProduct("p1", Kind::kFlower)},
       "ready",
       1,
       0,
       0,
       [](const auto& got) {
         EXPECT_TRUE(got[0].StockOnHandKnown);
         EXPECT_EQ(got[0].StockOnHand, inventory::Grams(500));
         EXPECT_EQ(got[0].EKPricePerGram, inventory::PricePerGram(700));
         EXPECT_EQ(got[0].OrderStatus, "orderable");
         EXPECT_EQ(got[0].Name, "Pink Kush") << "nothing else changes";
       }},
      {"a known stock of 0 is kept",
       {zeroStock},
       {partnerProduct("p1", Kind::kFlower)},
       "ready",
       1,
       0,
       0,
       [](const auto& got) { EXPECT_EQ(got[0].StockOnHand, inventory::Grams(0)); }},
      {"a price of 1 cent and a set status are kept",
       {oneCent},
       {partnerProduct("p1", Kind::kFlower)},
       "ready",
       1,
       0,
       0,
       [](const auto& got) {
         EXPECT_EQ(got[0].EKPricePerGram, inventory::PricePerGram(1));
         EXPECT_EQ(got[0].OrderStatus, " kept ");
       }},
      {"no supplement",
       {unknownStock},
       {},
       "unavailable",
       0,
       0,
       0,
       [](const auto& got) { EXPECT_FALSE(got[0].StockOnHandKnown); }},
  };
  // Shared pointers compare by address, so the check below fails for a copy of the source as well
  // as for a lost one.
  auto stock = std::make_shared<const inventory::CatalogueStockSource>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = inventory::NewCatalog(c.local);
    ASSERT_TRUE(local);
    local->StockSource = stock;
    fakeSupplement supplement;
    if (!c.supplement.empty()) supplement.catalogue = catalogOf(c.supplement);
    auto got = enrichCatalogue(Context(), kPharmacy, *local, c.supplement.empty() ? nullptr : &supplement);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_TRUE((*got)->Supplement);
    EXPECT_EQ((*got)->Supplement->State, c.state);
    EXPECT_EQ((*got)->Supplement->Matched, c.matched);
    EXPECT_EQ((*got)->Supplement->Missing, c.missing);
    EXPECT_EQ((*got)->Supplement->Ambiguous, c.ambiguous);
    EXPECT_EQ((*got)->StockSource, stock) << "the passed catalogue's stock source";
    // Stops the case here if products were lost, since the checks that follow index into the list.
    ASSERT_EQ((*got)->Len(), c.local.size());
    if (c.check) c.check((*got)->Products());
  }
}

TEST(EnrichCatalogue, AFailingSupplementAndACancelledContext) {
  auto local = catalogOf({product("p1", inventory::Kind::kFlower, "A")});
  fakeSupplement failing;
  // Only the error is set. The call must still succeed, with the state it had before the
  // supplement was asked.
  failing.err = errors::New("dashboard down");
  auto quiet = enrichCatalogue(Context(), kPharmacy, *local, &failing);
  ASSERT_TRUE(quiet) << "the supplement's failure is not reported";
  EXPECT_EQ((*quiet)->Supplement->State, "unavailable");

  auto [before, cancelBefore] = WithCancel(Context());
  cancelBefore();
  // Without a supplement the later cancellation check is never reached, so this failure can come
  // only from the check at the start.
  EXPECT_FALSE(enrichCatalogue(before, kPharmacy, *local, nullptr));

  auto [during, cancelDuring] = WithCancel(Context());
  fakeSupplement slow;
  slow.catalogue = catalogOf({partnerProduct("p1", inventory::Kind::kFlower)});
  // Cancels from inside the supplement's call, which then still returns a good catalogue. Only the
  // check made after that call can turn this into an error.
  slow.during = cancelDuring;
  auto cancelled = enrichCatalogue(during, kPharmacy, *local, &slow);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::Is(cancelled.error(), kCanceled)) << cancelled.error().Text();

  // The context is live and the catalogue valid, which leaves the empty tenant ID as the one
  // reason to fail.
  EXPECT_FALSE(enrichCatalogue(Context(), tenant::ID(), *local, nullptr)) << "an invalid pharmacy";
}

TEST(PreferredCatalogue, ThePrimaryEnrichedOrItsError) {
  auto primary = std::make_shared<fakeSupplement>();
  primary->catalogue = catalogOf({product("p1", inventory::Kind::kFlower, "A")});
  auto dashboard = std::make_shared<fakeSupplement>();
  dashboard->catalogue = catalogOf({partnerProduct("p1", inventory::Kind::kFlower)});
  preferredCatalogue preferred(primary, dashboard);
  auto got = preferred.Snapshot(Context(), kPharmacy);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ((*got)->Supplement->State, "ready");
  // The matching supplement product is named "Dashboard p1", so the name tells whose record was
  // the base of the merge.
  EXPECT_EQ((*got)->Products()[0].Name, "A") << "the shop's product first";

  // The dashboard still answers at this point. The expected error shows that the supplement never
  // stands in for a primary that fails, and that the primary's text arrives without anything
  // added.
  primary->err = errors::New("shop down");
  auto failed = preferred.Snapshot(Context(), kPharmacy);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "shop down");
}

}  // namespace
}  // namespace veltrano::app
