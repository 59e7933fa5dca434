/*
 * Checks the catalogue at two levels: the sorting, lookup, enrichment, summary and creation rules
 * on plain values, then the service over an in-memory repository. The fixture shares that
 * repository with the service, so a test can count saves, read stored products and inject errors.
 * Error cases compare codes and, where it matters, the parameters read through paramText.
 */
#include "server/internal/domain/inventory/local_catalogue.h"

#include <map>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/inventory/memory_products.h"

namespace veltrano::inventory {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apo-1");
const Context kCtx;
const time::Time kNow = time::Date(2026, 2, 1, 9);

// Leaves the other fields at their defaults, so both prices are unknown and the product has no
// margin until a test sets them.
Product named(std::string key, std::string name) {
  Product p;
  p.Key = std::move(key);
  p.Name = std::move(name);
  return p;
}

// Gives a marker text instead of failing when the error or the parameter is missing, so the
// calling expectation shows which of the two it was. Integers are turned into text.
std::string paramText(const Error& err, std::string_view name) {
  std::optional<apperr::Error> e = apperr::From(err);
  if (!e) return "<no apperr>";
  const apperr::ParamValue* v = e->Params().Find(name);
  if (!v) return "<absent>";
  if (v->kind() == apperr::ParamValue::Kind::Int) return std::to_string(v->AsInt());
  return v->AsString();
}

TEST(GermanOrderTest, SortKeysAndProducts) {
  // "Café" shows that an accent outside the German letters is kept.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"Äpfel", "apfel"}, {"Straße", "strasse"}, {"ÖL", "ol"}, {"Café", "café"}, {"ÜBER", "uber"}}) {
    EXPECT_EQ(germanSortKey(in), want) << in;
  }
  // The keys are "apfel", "arger" twice, "same" twice and "zebra". The "arger" pair is settled by
  // the bytes of the names, the "same" pair by Key, which puts k4 before k9 although it comes
  // later in the input.
  std::vector<Product> list = {named("k3", "Ärger"), named("k9", "same"), named("k1", "Zebra"),
                               named("k2", "Arger"), named("k4", "same"), named("k5", "Apfel")};
  SortProducts(list);
  std::vector<std::string> keys;
  for (const Product& p : list) keys.push_back(p.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"k5", "k2", "k3", "k4", "k9", "k1"}));
}

TEST(ManufacturerOptionsTest, TrimmedOnceInGermanOrder) {
  Product a = named("a", "A");
  a.Producer = " Überholz ";
  a.Manufacturer = "Ubbo";
  a.Supplier = "auralis";
  Product b = named("b", "B");
  b.Producer = "Auralis";
  b.Manufacturer = "  ";
  b.Supplier = "Ubbo";
  // "Ubbo" occurs twice and the blank manufacturer not at all. "Überholz" sorts as "uberholz",
  // after "ubbo", because b comes before e in the third place.
  EXPECT_EQ(ManufacturerOptions({a, b}), (std::vector<std::string>{"Auralis", "auralis", "Ubbo", "Überholz"}));
  EXPECT_TRUE(ManufacturerOptions({}).empty());
}

TEST(FindByPZNTest, DigitsOnly) {
  Product one = named("one", "One");
  one.PZN = "13579024";
  Product other = named("other", "Other");
  other.PZN = "1111";
  EXPECT_EQ(FindByPZN({one, other}, "PZN 1357-9024").value().Key, "one");
  // The text "PZN" holds no digits, so it finds nothing.
  EXPECT_TRUE(apperr::HasCode(FindByPZN({one, other}, "PZN").error(), "resource.not_found"));
  EXPECT_TRUE(apperr::HasCode(FindByPZN({one, other}, "2222").error(), "resource.not_found"));
  Product twin = named("twin", "Twin");
  // Stored with a space, yet equal to the first product's PZN once only the digits are compared.
  twin.PZN = "1357 9024";
  Result<Product> both = FindByPZN({one, twin, other}, "13579024");
  EXPECT_TRUE(apperr::HasCode(both.error(), "inventory.product_ambiguous"));
  EXPECT_EQ(paramText(both.error(), "pzn"), "13579024");
}

TEST(EnrichmentTest, PriceBoundsAndClearing) {
  Product p = named("k", "K");
  p.EKPricePerGram = PricePerGram(500);
  p.PZN = "123";
  p.UpdatedAt = time::Date(2025, 1, 1);
  // One cent beyond each end of the permitted range.
  for (std::int64_t cents : {std::int64_t(10'000'001), std::int64_t(-1)}) {
    LocalEnrichment e;
    e.EKPricePerGram = PricePerGram(cents);
    // A valid field beside the bad price: the call still fails as a whole.
    e.Notes = "changed";
    Result<Product> got = p.ApplyLocalEnrichment(e, kNow);
    ASSERT_FALSE(got) << cents;
    EXPECT_TRUE(apperr::HasCode(got.error(), "validation.out_of_range"));
    EXPECT_EQ(paramText(got.error(), "field"), "ekPricePerGram");
    EXPECT_EQ(paramText(got.error(), "min"), "0");
    // 10,000,000 cents are 100,000 whole units, the form in which the limit is reported.
    EXPECT_EQ(paramText(got.error(), "max"), "100000");
  }
  LocalEnrichment e;
  // Exactly the upper limit, which is still accepted.
  e.EKPricePerGram = PricePerGram(10'000'000);
  // Stated but empty, so it must clear the stored "123".
  e.PZN = "";
  e.Manufacturer = " Hersteller ";
  e.Active = false;
  Product got = p.ApplyLocalEnrichment(e, kNow).value();
  EXPECT_EQ(got.EKPricePerGram.Int(), 10'000'000);
  EXPECT_EQ(got.PZN, "");
  EXPECT_EQ(got.Manufacturer, "Hersteller");
  EXPECT_FALSE(got.Active);
  EXPECT_EQ(got.UpdatedAt, kNow);
  // Equality covers UpdatedAt too, so this also shows that the time is not moved.
  EXPECT_EQ(p.ApplyLocalEnrichment(LocalEnrichment{}, kNow).value(), p);
}

TEST(SummaryTest, AverageMargin) {
  Product a = named("a", "A");
  a.VKPricePerGram = PricePerGram(1000);
  a.EKPricePerGram = PricePerGram(600);
  a.Active = true;
  Product b = named("b", "B");
  b.VKPricePerGram = PricePerGram(2000);
  b.EKPricePerGram = PricePerGram(1000);
  Product c = named("c", "C");
  c.VKPricePerGram = PricePerGram(2000);
  // Margins are 400 of 1000, or 40 percent, and 1000 of 2000, or 50 percent, so the mean is 45.
  // The third product has no purchase price and counts only in the total of 3.
  EXPECT_EQ(SummarizeProducts({a, b, c}), (CatalogueSummary{3, 1, 2, 45, true}));
  EXPECT_EQ(SummarizeProducts({}), (CatalogueSummary{0, 0, 0, 0, false}));
}

TEST(ManualProductTest, KeysKindsAndTexts) {
  ManualProductInput blank;
  // Spaces alone form no key, just like an empty name.
  blank.Name = "  ";
  Result<Product> none = NewManualProduct(kNow, blank);
  EXPECT_TRUE(apperr::HasCode(none.error(), "validation.required"));
  EXPECT_EQ(paramText(none.error(), "field"), "name");

  ManualProductInput oil;
  oil.Name = " Blue  Dream Öl ";
  oil.Notes = " kühl lagern ";
  Product p = NewManualProduct(kNow, oil).value();
  // The key is lower-cased and trimmed, and the double space becomes a single hyphen. The ö stays,
  // unlike in a sort key.
  EXPECT_EQ(p.Key, "blue-dream-öl");
  EXPECT_EQ(p.Kind, Kind::kExtract);
  // Only the ends are trimmed; the inner double space survives in the name.
  EXPECT_EQ(p.Name, "Blue  Dream Öl");
  EXPECT_EQ(p.Notes, "kühl lagern");
  EXPECT_EQ(p.Source, Source::kManual);
  EXPECT_TRUE(p.Active);
  EXPECT_EQ(p.FirstSeenAt, kNow);

  ManualProductInput flower;
  flower.Name = "Gelato";
  flower.PZN = " PZN 0042 ";
  flower.Active = false;
  flower.EKPricePerGram = PricePerGram(-5);  // taken over unchecked
  p = NewManualProduct(kNow, flower).value();
  // The PZN wins over the name "Gelato" and is used as trimmed text, not reduced to its digits.
  EXPECT_EQ(p.Key, "PZN 0042");
  EXPECT_EQ(p.PZN, "PZN 0042");
  EXPECT_EQ(p.Kind, Kind::kFlower);
  EXPECT_FALSE(p.Active);
  EXPECT_EQ(p.EKPricePerGram.Int(), -5);

  // No category is given, so the known kind stays although the name "Öl" would suggest another.
  EXPECT_EQ(classified("", "", "", "Öl", Kind::kFlower), Kind::kFlower);
  EXPECT_EQ(classified("Extrakte", "", "", "x", Kind::kFlower), Kind::kExtract);
  EXPECT_EQ(String(Source(0)), "undeclared");
  EXPECT_EQ(String(Source(7)), "undeclared");
  EXPECT_EQ(String(Source::kGoodsManagement), "goods_management");
}

// The repository is declared before the catalogue because members are initialised in that order
// and the catalogue is built from it. GoogleTest creates a new fixture for each test, so no
// products carry over.
struct CatalogueTest : ::testing::Test {
  std::shared_ptr<MemoryProducts> repo = std::make_shared<MemoryProducts>();
  LocalCatalogue cat{repo};
};

TEST_F(CatalogueTest, ServiceOperations) {
  ManualProductInput in;
  in.Name = "Blue Dream";
  in.Producer = "Auralis";
  in.PZN = "13579024";
  const Product p = cat.CreateManual(kCtx, kPharmacy, kNow, in).value();
  EXPECT_EQ(cat.Get(kCtx, kPharmacy, p.Key).value(), p);
  EXPECT_EQ(cat.ByPZN(kCtx, kPharmacy, "PZN 1357-9024").value(), p);
  EXPECT_EQ(cat.ManufacturerOptions(kCtx, kPharmacy).value(), std::vector<std::string>{"Auralis"});
  EXPECT_EQ(cat.Summary(kCtx, kPharmacy).value().Products, 1);

  // The same input forms the same key, its PZN, and must not replace the stored product.
  Result<Product> again = cat.CreateManual(kCtx, kPharmacy, kNow, in);
  EXPECT_TRUE(apperr::HasCode(again.error(), "resource.conflict"));
  EXPECT_EQ(paramText(again.error(), "product"), "13579024");

  const int saves = repo->saves;
  // Passes a later time and still expects the old product, so neither UpdatedAt nor the store may
  // change.
  EXPECT_EQ(cat.UpdateLocal(kCtx, kPharmacy, p.Key, LocalEnrichment{}, kNow + std::chrono::hours(1)).value(), p);
  EXPECT_EQ(repo->saves, saves);
  LocalEnrichment e;
  e.Notes = "neu";
  EXPECT_EQ(cat.UpdateLocal(kCtx, kPharmacy, p.Key, e, kNow).value().Notes, "neu");
  // Looks into the repository itself, since the returned product alone would not prove the save.
  EXPECT_EQ(repo->stored[p.Key].Notes, "neu");
  EXPECT_TRUE(apperr::HasCode(cat.UpdateLocal(kCtx, kPharmacy, "none", e, kNow).error(), "resource.not_found"));

  EXPECT_TRUE(cat.Remove(kCtx, kPharmacy, p.Key).ok());
  // A second removal reports the missing product instead of succeeding silently.
  EXPECT_TRUE(apperr::HasCode(cat.Remove(kCtx, kPharmacy, p.Key), "resource.not_found"));
  EXPECT_TRUE(apperr::HasCode(cat.Get(kCtx, kPharmacy, p.Key).error(), "resource.not_found"));
}

TEST_F(CatalogueTest, Failures) {
  // The pharmacy comes first, for every operation.
  const tenant::ID bad;
  EXPECT_TRUE(apperr::HasCode(cat.All(kCtx, bad).error(), "tenant.unknown"));
  // The wrapped cause must stay reachable behind the "tenant.unknown" code.
  EXPECT_TRUE(errors::Is(cat.Summary(kCtx, bad).error(), tenant::kErrInvalid));
  EXPECT_TRUE(apperr::HasCode(cat.ByPZN(kCtx, bad, "1").error(), "tenant.unknown"));
  // The input is blank as well, so the code proves that the pharmacy is checked before the
  // product.
  EXPECT_TRUE(apperr::HasCode(cat.CreateManual(kCtx, bad, kNow, ManualProductInput{}).error(), "tenant.unknown"));
  EXPECT_TRUE(apperr::HasCode(cat.Remove(kCtx, bad, "k"), "tenant.unknown"));

  // A plain read failure is an internal error; the listing's, the save's are passed on unchanged.
  const Error boom = errors::New("connection lost");
  repo->GetFails = boom;
  Result<Product> got = cat.Get(kCtx, kPharmacy, "k");
  EXPECT_TRUE(apperr::HasCode(got.error(), "internal.error"));
  EXPECT_TRUE(errors::Is(got.error(), boom));
  ManualProductInput in;
  in.Name = "Gelato";
  EXPECT_TRUE(apperr::HasCode(cat.CreateManual(kCtx, kPharmacy, kNow, in).error(), "internal.error"));
  // The failed read must end the creation before anything is written.
  EXPECT_EQ(repo->saves, 0);
  // With reads working again, the lookup answers not-found and the creation gets as far as the
  // failing save.
  repo->GetFails = {};
  repo->SaveFails = boom;
  EXPECT_EQ(cat.CreateManual(kCtx, kPharmacy, kNow, in).error(), boom);
  repo->AllFails = boom;
  EXPECT_EQ(cat.All(kCtx, kPharmacy).error(), boom);
  EXPECT_EQ(cat.ManufacturerOptions(kCtx, kPharmacy).error(), boom);
}

}  // namespace
}  // namespace veltrano::inventory
