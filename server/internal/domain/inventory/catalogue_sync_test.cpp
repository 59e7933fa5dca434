/*
 * Drives the local catalogue against an in-memory repository and checks what each source may
 * write. Tests seed the repository's map, run a sync or set a PZN, then compare the returned
 * counts or product with what was stored. The repository can be told to fail a given read or save,
 * which shows where a run stops and what stays saved. Two fixed times tell the first sighting from
 * a later update.
 */
#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/inventory/local_catalogue.h"
#include "server/internal/domain/inventory/memory_products.h"

namespace veltrano::inventory {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apo-1");
const Context kCtx;
const time::Time kFirst = time::Date(2026, 2, 1, 9);
const time::Time kLater = time::Date(2026, 3, 1, 9);

CatalogProduct entry(std::string id, std::string slug, std::string name, std::string pzn = "") {
  CatalogProduct e;
  e.ID = std::move(id);
  e.Slug = std::move(slug);
  e.Name = std::move(name);
  e.PZN = std::move(pzn);
  e.Kind = Kind::kFlower;
  e.Online = true;
  return e;
}

Product stored(std::string key, std::string name, std::string pzn = "") {
  Product p;
  p.Key = std::move(key);
  p.Name = std::move(name);
  p.PZN = std::move(pzn);
  p.Kind = Kind::kFlower;
  p.Active = true;
  p.Source = Source::kShop;
  p.FirstSeenAt = kFirst;
  p.UpdatedAt = kFirst;
  return p;
}

// The fixture and the catalogue share one repository, so tests can seed and inspect repo->stored
// directly. repo must stay declared before catalogue, whose initialiser uses it. at throws on a
// missing key, which gtest reports as a failure of that test.
struct SyncTest : ::testing::Test {
  std::shared_ptr<MemoryProducts> repo = std::make_shared<MemoryProducts>();
  LocalCatalogue catalogue{repo};

  const Product& at(const std::string& key) {
    const auto it = repo->stored.find(key);
    if (it == repo->stored.end()) throw std::runtime_error("no product " + key);
    return it->second;
  }
};

TEST_F(SyncTest, CatalogueEntriesAndOrderLinesAreKeyedDifferently) {
  const SyncOutcome shop = catalogue.SyncCatalog(
      kCtx, kPharmacy, {entry("p-1", "blue-dream", "Blue Dream", "12345678"), entry("p-2", "", "")}, kFirst);
  ASSERT_FALSE(shop.Err);
  // Counts read scanned, created, updated, skipped. p-2 has an ID but neither slug nor name, so no
  // key can be built and it is skipped.
  EXPECT_EQ(shop.Counts, (SyncCounts{2, 1, 0, 1}));

  OrderItemFields line{"Blue Dream", "blue-dream", "", "12345678", "", "", PricePerGram(990)};
  const SyncOutcome orders = catalogue.SyncOrderItems(kCtx, kPharmacy, {line, OrderItemFields{}}, kFirst);
  ASSERT_FALSE(orders.Err);
  EXPECT_EQ(orders.Counts, (SyncCounts{2, 1, 0, 1}));

  ASSERT_EQ(repo->stored.size(), 2u);
  const Product& fromShop = at("blue-dream");
  EXPECT_EQ(fromShop.PZN, "12345678");
  EXPECT_EQ(fromShop.PartnerID, "p-1");
  EXPECT_EQ(fromShop.Availability, Availability::kOnline);
  EXPECT_EQ(fromShop.Source, Source::kShop);
  EXPECT_TRUE(fromShop.Active);
  const Product& fromOrder = at("12345678");
  EXPECT_EQ(fromOrder.VKPricePerGram, PricePerGram(990));
  EXPECT_EQ(fromOrder.Availability, Availability::kNone);
}

TEST_F(SyncTest, AnEntryUpdatesOnlyTheFieldsTheShopOwns) {
  Product p = stored("blue-dream", "Blue Dream", "1111111");
  p.EKPricePerGram = PricePerGram(500);
  p.Manufacturer = "Aurora";
  p.Supplier = "Großhandel";
  p.Notes = "im Tresor";
  p.Active = false;
  p.GoodsManagementID = "W-9";
  p.Genetics = "Sativa";
  p.Availability = Availability::kOnline;
  repo->stored[p.Key] = p;

  // The blank name, missing genetics and zero price must leave the stored values, and 2222222 must
  // not replace the PZN already set. Online has no unknown state, so false does take the product
  // offline.
  CatalogProduct e = entry(" p-1 ", "blue-dream", "   ", "2222222");
  e.Online = false;
  e.Irradiated = true;
  e.Producer = " Bedrocan ";
  e.Kind = Kind::kUndeclared;  // the stored kind stays
  const SyncOutcome out = catalogue.SyncCatalog(kCtx, kPharmacy, {e}, kLater);
  ASSERT_FALSE(out.Err);
  EXPECT_EQ(out.Counts, (SyncCounts{1, 0, 1, 0}));

  Product want = p;
  want.Availability = Availability::kOffline;
  want.Irradiated = true;
  want.Producer = "Bedrocan";
  want.PartnerID = "p-1";
  want.Slug = "blue-dream";
  want.UpdatedAt = kLater;
  // Comparing the whole product also catches a change to a field the shop does not own, such as
  // Notes or Active.
  EXPECT_EQ(at("blue-dream"), want);
}

TEST_F(SyncTest, AnOrderLineTypeDecidesTheKind) {
  repo->stored["lemon"] = stored("lemon", "Lemon Haze");
  // Without a type the kind stays flower. The type given in the next sync overrides the stored
  // kind, unlike a PZN, which is filled once.
  ASSERT_FALSE(catalogue.SyncOrderItems(kCtx, kPharmacy, {{"", "lemon", "", "", "", "", {}}}, kLater).Err);
  EXPECT_EQ(at("lemon").Kind, Kind::kFlower);
  ASSERT_FALSE(catalogue.SyncOrderItems(kCtx, kPharmacy, {{"", "lemon", "Extrakt", "", "", "", {}}}, kLater).Err);
  EXPECT_EQ(at("lemon").Kind, Kind::kExtract);
}

TEST_F(SyncTest, AMergeErrorEndsTheRunWithTheCountsSoFar) {
  const Error boom = errors::New("boom");
  const std::vector<CatalogProduct> entries = {entry("1", "a", "A"), entry("2", "b", "B"), entry("3", "c", "C")};

  repo->SaveFails = boom;
  // The first save succeeds and the second fails: two scanned, one created, and the third entry is
  // not reached.
  repo->FailSaveAt = 2;
  SyncOutcome saved = catalogue.SyncCatalog(kCtx, kPharmacy, entries, kFirst);
  EXPECT_EQ(saved.Err, boom);
  EXPECT_EQ(saved.Counts, (SyncCounts{2, 1, 0, 0}));
  EXPECT_EQ(repo->stored.size(), 1u);

  repo->SaveFails = {};
  repo->GetFails = boom;
  // The read counter carries on from the first run, so gets + 2 is this run's second read. Entry a
  // is stored by now and counts as updated before that.
  repo->FailGetAt = repo->gets + 2;
  SyncOutcome read = catalogue.SyncCatalog(kCtx, kPharmacy, entries, kFirst);
  // A failed read comes back wrapped as an internal error that still leads to boom, while the
  // failed save above came back as boom itself.
  EXPECT_TRUE(apperr::HasCode(read.Err, "internal.error"));
  EXPECT_TRUE(errors::Is(read.Err, boom));
  EXPECT_EQ(read.Counts, (SyncCounts{2, 0, 1, 0}));

  // The pharmacy is checked even when there is no record to sync.
  EXPECT_TRUE(apperr::HasCode(catalogue.SyncOrderItems(kCtx, tenant::ID(), {}, kFirst).Err, "tenant.unknown"));
}

TEST_F(SyncTest, GoodsManagementRowsMatchByDigitsThenByName) {
  repo->stored["a"] = stored("a", "Pink Kush", "13579024");
  repo->stored["b"] = stored("b", "Blue Dream");
  const std::vector<GoodsManagementRow> rows = {
      {" W-1 ", "PZN 1357-9024", "anders benannt", "Extrakte"},  // digits win over the name
      {"W-2", "99999999", "blue  DREAM", ""},                    // no digit match, the name matches
      {"W-3", "", "Blue Dream", ""},                             // a second row on the same product
      {"W-4", "", " ", ""},                                      // nothing to match by
  };
  const SyncOutcome out = catalogue.SyncGoodsManagement(kCtx, kPharmacy, rows, kLater);
  ASSERT_FALSE(out.Err);
  // Three updates fall on two products, since W-2 and W-3 both match b. W-4 has neither digits nor
  // a name and is skipped.
  EXPECT_EQ(out.Counts, (SyncCounts{4, 0, 3, 1}));

  const Product& a = at("a");
  EXPECT_EQ(a.GoodsManagementID, "W-1");
  EXPECT_EQ(a.Kind, Kind::kExtract);
  EXPECT_EQ(a.Name, "Pink Kush");
  EXPECT_EQ(a.UpdatedAt, kLater);
  const Product& b = at("b");
  EXPECT_EQ(b.GoodsManagementID, "W-3");  // the later row was saved last
  EXPECT_EQ(b.PZN, "99999999");           // filled by the first row while empty
  EXPECT_EQ(b.Name, "Blue Dream");
}

TEST_F(SyncTest, GoodsManagementRowsCreateProductsThatLaterRowsMatch) {
  const std::vector<Product> before = {stored("x", "Nordlicht")};
  const auto changes = SyncFromGoodsManagement(
      before, {{" A7 ", "", "Sonnenwind", ""}, {"A8", "", "sonnenwind", "Blüten"}, {"A9", "0123456", "Mond", ""}},
      kLater);
  ASSERT_EQ(changes.Created.size(), 2u);
  // Created keeps the product as the first row left it, with ID A7. The state after A8 stands in
  // Updated under the same key, so a caller has to save Created first.
  const Product& sun = changes.Created[0];
  EXPECT_EQ(sun.Key, "goods-management-A7");
  EXPECT_EQ(sun.Source, Source::kGoodsManagement);
  EXPECT_TRUE(sun.Active);
  EXPECT_EQ(sun.FirstSeenAt, kLater);
  EXPECT_EQ(sun.GoodsManagementID, "A7");
  EXPECT_EQ(changes.Created[1].Key, "0123456");
  EXPECT_EQ(changes.Created[1].PZN, "0123456");
  ASSERT_EQ(changes.Updated.size(), 1u);
  EXPECT_EQ(changes.Updated[0].Key, "goods-management-A7");
  EXPECT_EQ(changes.Updated[0].GoodsManagementID, "A8");
  EXPECT_EQ(changes.Updated[0].Name, "Sonnenwind");
  EXPECT_EQ(before[0].GoodsManagementID, "");  // the caller's list is left alone
}

TEST_F(SyncTest, GoodsManagementSyncReadsNothingWithoutRowsAndFailsWithZeroCounts) {
  SyncOutcome none = catalogue.SyncGoodsManagement(kCtx, kPharmacy, {}, kLater);
  EXPECT_FALSE(none.Err);
  EXPECT_EQ(none.Counts, SyncCounts{});
  EXPECT_EQ(repo->alls, 0);

  repo->stored["a"] = stored("a", "Pink Kush", "1357902");
  const Error boom = errors::New("boom");
  repo->SaveFails = boom;
  // The saves run W-2, W-3, then the update of a. Failing the second leaves W-2 stored and a
  // untouched, and the counts are zero even so.
  repo->FailSaveAt = 2;
  const SyncOutcome out = catalogue.SyncGoodsManagement(
      kCtx, kPharmacy, {{"W-1", "1357902", "", ""}, {"W-2", "", "Neu", ""}, {"W-3", "", "Neuer", ""}}, kLater);
  EXPECT_EQ(out.Err, boom);
  EXPECT_EQ(out.Counts, SyncCounts{});
  // The created products are saved first: the first one stays saved.
  EXPECT_TRUE(repo->stored.contains("goods-management-W-2"));
  EXPECT_EQ(at("a").GoodsManagementID, "");

  repo->AllFails = boom;
  EXPECT_EQ(catalogue.SyncGoodsManagement(kCtx, kPharmacy, {{"W-1", "", "x", ""}}, kLater).Err, boom);
}

TEST(NormalizePZNTest, Table) {
  // An empty want is a valid result, nullopt a refusal. "1234 567" has eight characters and passes
  // the length check, then fails on the blank. Full-width digits take three bytes each in UTF-8,
  // so those already fail on length.
  const struct {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"1234567", "1234567"},
      {" 12345678 ", "12345678"},
      {"-1234567", "1234567"},
      {"-", ""},
      {"", ""},
      {"  ", ""},
      {"123456", std::nullopt},
      {"123456789", std::nullopt},
      {"PZN1234567", std::nullopt},
      {"1234 567", std::nullopt},
      {"--1234567", std::nullopt},
      {"１２３４５６７", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePZN(c.in), c.want) << c.in;
}

TEST_F(SyncTest, SetCataloguePZNCreatesOnceAndThenChangesOnlyThePZN) {
  CatalogProduct e = entry(" 42 ", "", "Sonnenwind");
  e.Kind = Kind::kExtract;
  // The entry has no slug, so its first key comes from the name, and the kind with the trimmed ID
  // then replaces it.
  Result<Product> first = catalogue.SetCataloguePZN(kCtx, kPharmacy, "-1234567", e, kFirst);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Key, "catalogue:extract:42");
  EXPECT_EQ(first->PZN, "1234567");
  EXPECT_EQ(first->PartnerID, "42");
  EXPECT_EQ(at("catalogue:extract:42"), *first);

  // entry() sets flower, so ID 42 misses the extract stored above and a second product is created.
  Result<Product> second = catalogue.SetCataloguePZN(kCtx, kPharmacy, "", entry("42", "other", "Renamed"), kLater);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Key, "catalogue:flower:42") << "another kind is another product";

  e.Name = "Renamed";
  Result<Product> again = catalogue.SetCataloguePZN(kCtx, kPharmacy, "87654321", e, kLater);
  ASSERT_TRUE(again);
  // The new name is ignored for a product already stored: just the PZN and UpdatedAt differ from
  // the first result.
  Product want = *first;
  want.PZN = "87654321";
  want.UpdatedAt = kLater;
  EXPECT_EQ(*again, want);
  EXPECT_EQ(repo->stored.size(), 2u);
}

TEST_F(SyncTest, SetCataloguePZNFindsTheSyncedProductByKindAndPartnerID) {
  ASSERT_FALSE(
      catalogue.SyncCatalog(kCtx, kPharmacy, {entry("p-7", "blue-dream", "Blue Dream", "7654321")}, kFirst).Err);
  // The product was synced under its slug and is found by kind and p-7. Its key stays, the entry's
  // other texts are not applied, and the blank PZN clears 7654321.
  Result<Product> cleared = catalogue.SetCataloguePZN(kCtx, kPharmacy, " ", entry("p-7", "x", "y"), kLater);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Key, "blue-dream");
  EXPECT_EQ(cleared->PZN, "");
  EXPECT_EQ(repo->stored.size(), 1u);
}

TEST_F(SyncTest, SetCataloguePZNRefusals) {
  const Error boom = errors::New("boom");
  CatalogProduct undeclared = entry("1", "s", "n");
  undeclared.Kind = Kind::kUndeclared;
  EXPECT_TRUE(apperr::HasCode(catalogue.SetCataloguePZN(kCtx, tenant::ID(), "", entry("1", "s", "n"), kLater).error(),
                              "tenant.unknown"));
  // The PZN "nonsense" is malformed too, so the resulting code shows that the entry is checked
  // first.
  for (const CatalogProduct& bad : {entry("  ", "s", "n"), undeclared}) {
    const Error err = catalogue.SetCataloguePZN(kCtx, kPharmacy, "nonsense", bad, kLater).error();
    EXPECT_TRUE(apperr::HasCode(err, "validation.required"));
  }
  const Error malformed = catalogue.SetCataloguePZN(kCtx, kPharmacy, "PZN 12", entry("1", "s", "n"), kLater).error();
  const auto app = apperr::From(malformed);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Code(), "validation.failed");
  const apperr::ParamValue* fields = app->Params().Find("fields");
  ASSERT_NE(fields, nullptr);
  ASSERT_EQ(fields->AsFields().size(), 1u);
  EXPECT_EQ(fields->AsFields()[0].Field.String(), "pzn");
  EXPECT_EQ(fields->AsFields()[0].Code, "validation.malformed");

  repo->AllFails = boom;
  const Error read = catalogue.SetCataloguePZN(kCtx, kPharmacy, "", entry("1", "s", "n"), kLater).error();
  EXPECT_TRUE(apperr::HasCode(read, "internal.error"));
  EXPECT_TRUE(errors::Is(read, boom));
  repo->AllFails = {};
  // The ID is given and the read succeeds, but with no slug and a blank name no key can be built
  // for a new product.
  EXPECT_TRUE(apperr::HasCode(catalogue.SetCataloguePZN(kCtx, kPharmacy, "", entry("1", "", " "), kLater).error(),
                              "validation.required"));
  // The save error comes back unchanged, not wrapped like the read error.
  repo->SaveFails = boom;
  EXPECT_EQ(catalogue.SetCataloguePZN(kCtx, kPharmacy, "", entry("1", "s", "n"), kLater).error(), boom);
}

}  // namespace
}  // namespace veltrano::inventory
