/*
 * Checks the partner catalogue code with in-memory fakes, so no dashboard, shop or database is
 * needed. The catalogue tests feed pages through a function that each step replaces, and use the
 * request count to show how often a read was retried. The digest test computes the expected sums
 * on its own and then changes one input at a time. The stock test moves one fake pool from a shop
 * without a key to a filled cache, so its steps depend on their order. The last test checks which
 * tenant a delivery lookup is passed on for.
 */
#include "server/app/orders/partner_catalogues.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/platform/sourceid/sourceid.h"

namespace veltrano::app {
namespace {

// Answers the pages a function gives and counts the calls.
class pagedSource final : public prescriptions::Source {
 public:
  std::function<Result<prescriptions::CatalogPage>(int page)> pages;
  int calls = 0;

  prescriptions::Capabilities Capabilities() override { return {}; }
  Error InvalidateOrders(const Context&, const tenant::ID&) override { return {}; }
  Result<prescriptions::CatalogPage> ListInventoryProducts(const Context&, const tenant::ID&,
                                                           const prescriptions::PageRequest& req) override {
    // Raised before the page function runs, so a function that reads calls finds the current
    // request already counted.
    ++calls;
    // Pins the page size that the row numbers and the 4000-row limit in these tests are built on.
    EXPECT_EQ(req.PageSize, 50);
    return pages(req.Page);
  }
  Result<prescriptions::PrescriptionPage> ListPrescriptions(const Context&, const tenant::ID&,
                                                            const prescriptions::PageRequest&) override {
    // A catalogue read has no need of prescriptions, so a call that strays here gets an error
    // instead of an empty page.
    return Fail(errors::New("not here"));
  }
  Result<prescriptions::StatusUpdateResult> UpdatePrescriptionStatus(const Context&, const tenant::ID&,
                                                                     const prescriptions::StatusUpdate&) override {
    return Fail(errors::New("not here"));
  }
};

const time::Time kAt = time::Date(2026, 3, 2, 9, 0, 0);
const tenant::ID kPharmacy = tenant::MustParse("apotheke-a");

// Here count is the page count the page claims, independent of the rows it carries. Passing n * 50
// as first keeps ids apart between pages: page 1 holds p50 to p99, page 2 starts at p100.
prescriptions::CatalogPage page(int count, int rows, time::Time at = kAt, int first = 0) {
  prescriptions::CatalogPage p;
  p.PageCount = count;
  p.FetchedAt = at;
  for (int i = 0; i < rows; ++i) {
    prescriptions::CatalogProduct r;
    r.ID = "p" + std::to_string(first + i);
    r.Name = "Flower " + std::to_string(first + i);
    p.Rows.push_back(r);
  }
  return p;
}

TEST(DashboardCatalogue, PagesFromOneCatalogueState) {
  auto source = std::make_shared<pagedSource>();
  dashboardCatalogue catalogue(source);

  // Page 1 claims 3 pages and page 2 claims 4, so each attempt breaks off at its second request
  // and three attempts make six calls.
  source->pages = [](int n) { return page(n == 1 ? 3 : 4, 50, kAt, n * 50); };
  auto changed = catalogue.Snapshot(Context(), kPharmacy);
  ASSERT_FALSE(changed);
  EXPECT_TRUE(apperr::HasCode(changed.error(), "inventory.unavailable"));
  EXPECT_TRUE(errors::Is(changed.error(), kErrCatalogueChanged));
  EXPECT_EQ(source->calls, 6) << "three attempts of two pages";

  // A state that moves on between attempts settles on the third.
  source->calls = 0;
  // Requests 2 and 4 return page 2 with a time one second later, which spoils the first two
  // attempts. The third attempt makes requests 5 and 6; by then calls is no longer below 5, so
  // both pages carry kAt and the snapshot holds 2 × 50 rows.
  source->pages = [&](int n) {
    return page(2, 50, n == 2 && source->calls < 5 ? kAt + std::chrono::seconds(1) : kAt, n * 50);
  };
  auto settled = catalogue.Snapshot(Context(), kPharmacy);
  ASSERT_TRUE(settled) << settled.error().Text();
  EXPECT_EQ((*settled)->Len(), 100u);
  ASSERT_NE((*settled)->Supplement, nullptr);
  EXPECT_EQ((*settled)->Supplement->State, "ready");
  EXPECT_EQ((*settled)->Supplement->FetchedAt, kAt);

  // The nearest values outside the allowed range of 1 to 80. Unwrapping the error shows that the
  // range check refused them, as the outer code is the same for other failures.
  for (int count : {0, 81}) {
    source->pages = [count](int) { return page(count, 1); };
    auto bad = catalogue.Snapshot(Context(), kPharmacy);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(apperr::HasCode(bad.error(), "inventory.unavailable"));
    EXPECT_EQ(errors::Unwrap(bad.error()).Text(),
              "app: dashboard catalogue page count " + std::to_string(count) + " is outside 1..80");
  }

  // Both limits are reached exactly and still accepted: 80 pages of 50 rows make 4000.
  source->pages = [](int n) { return page(80, 50, kAt, n * 50); };
  auto full = catalogue.Snapshot(Context(), kPharmacy);
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ((*full)->Len(), 4000u);
  // One more row on the last page makes 79 × 50 + 51 = 4001, just over the row limit.
  source->pages = [](int n) { return page(80, n == 80 ? 51 : 50, kAt, n * 50); };
  auto over = catalogue.Snapshot(Context(), kPharmacy);
  ASSERT_FALSE(over);
  EXPECT_EQ(errors::Unwrap(over.error()).Text(), "app: dashboard catalogue exceeded its row bound");
}

TEST(DashboardCatalogue, Errors) {
  // The constructor accepts a null source; the error comes only when a snapshot is asked for.
  auto none = dashboardCatalogue(nullptr).Snapshot(Context(), kPharmacy);
  ASSERT_FALSE(none);
  EXPECT_TRUE(apperr::HasCode(none.error(), "inventory.unavailable"));

  auto source = std::make_shared<pagedSource>();
  dashboardCatalogue catalogue(source);
  struct Case {
    Error err;
    std::string code;
  };
  // The first two codes must come through unchanged, while the other two errors are wrapped as
  // inventory.unavailable. The errors::Is check holds for all four, so wrapping must not lose the
  // cause.
  for (const Case& c : {Case{apperr::New("data.snapshot_cold"), "data.snapshot_cold"},
                        Case{apperr::Internal(errors::New("x")), "internal.error"},
                        Case{apperr::New("partner.unreachable"), "inventory.unavailable"},
                        Case{errors::New("plain"), "inventory.unavailable"}}) {
    // The function holds c by reference, so it may only run within this round; the next round or
    // the step after the loop replaces it before another read.
    source->pages = [&](int) -> Result<prescriptions::CatalogPage> { return Fail(c.err); };
    auto got = catalogue.Snapshot(Context(), kPharmacy);
    ASSERT_FALSE(got);
    EXPECT_TRUE(apperr::HasCode(got.error(), c.code)) << got.error().Text();
    EXPECT_TRUE(errors::Is(got.error(), c.err));
  }
  // One page without rows passes the page checks. The refusal comes from building the catalogue
  // and keeps its own code instead of turning into inventory.unavailable.
  source->pages = [](int) { return page(1, 0); };
  auto empty = catalogue.Snapshot(Context(), kPharmacy);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(apperr::HasCode(empty.error(), "inventory.catalog_unavailable"));
}

TEST(DashboardCatalogue, RowMapping) {
  prescriptions::CatalogProduct row;
  row.PartnerProductID = "pp";
  row.ID = "id";
  row.Name = "Some Extract";
  row.Category = "Extrakte";
  row.Online = true;
  // This text converts to a weight, while the "x" of the total does not, so one row covers both a
  // known and an unknown stock.
  row.StockAvailable = {"12.5", true};
  row.StockTotal = {"x", true};
  struct Case {
    std::string price;
    std::int64_t cents;
  };
  // Results are cents per gram. The padded " 12.5 " shows that spaces are trimmed; zero, negative,
  // empty and unreadable prices all end as 0.
  for (const Case& c : {Case{"0", 0}, Case{"x", 0}, Case{" 12.5 ", 1250}, Case{"-3", 0}, Case{"", 0}}) {
    row.PurchasePrice = c.price;
    const inventory::CatalogProduct p = inventoryProductFromDashboard(row);
    EXPECT_EQ(p.EKPricePerGram.Int(), c.cents) << '"' << c.price << '"';
  }
  const inventory::CatalogProduct p = inventoryProductFromDashboard(row);
  EXPECT_EQ(p.Kind, inventory::Kind::kExtract);
  EXPECT_EQ(p.AvailabilityCode, 1);
  EXPECT_TRUE(p.StockKnown && p.StockFreeKnown);
  // 12.5 g is 12500 mg, and the free stock repeats the available figure because the row has no
  // separate one.
  EXPECT_EQ(p.StockAvailable.Int(), 12500);
  EXPECT_EQ(p.StockFree.Int(), 12500);
  EXPECT_FALSE(p.StockOnHandKnown) << "a stock that does not convert stays unknown";
}

// Answers with the login as it stands at the time of the call, so a test can change it after the
// digest function was built.
class fixedLogin final : public telemedicine::CredentialSource {
 public:
  Result<telemedicine::Credentials> TelemedicineCredentials(const Context&, const tenant::ID&) const override {
    return login;
  }
  telemedicine::Credentials login{"dash.example", "a@example.org", "pw"};
};

TEST(OfficeDeliverySource, DigestOfConnectionAndLogin) {
  // Builds a key source whose key bytes all have the same value, so two different fills give two
  // different keys.
  auto keyOf = [](std::uint8_t fill) {
    return [fill](const Context&, const tenant::ID&) -> Result<crypto::DerivedKey> {
      crypto::DerivedKey k;
      for (auto& b : k.MutableBytes()) b = fill;
      return k;
    };
  };
  const std::string fingerprint(64, 'a');
  auto login = std::make_shared<fixedLogin>();
  officeDeliveryInputs in{[&](const Context&, const tenant::ID&) -> Result<std::string> { return fingerprint; },
                          "zerediva-interim", login, keyOf(7)};
  // The digest function gets its own copy of the inputs, so later changes to in need a new
  // function. The login object is shared through its pointer, so changes to it reach this function
  // too.
  auto digest = officeDeliverySource(in);
  // The same bytes as keyOf(7) produces, which lets the test compute the expected sum without the
  // code under test.
  const std::string key(32, '\x07');
  // The sums are nested: the login is summed first under its own label, and its hex then follows
  // the fingerprint as the second part. Order and labels both count.
  const std::string expected = sourceid::Hex(sourceid::Sum(
      key, "office-deliveries",
      {fingerprint, sourceid::Hex(sourceid::Sum(key, "telemedicine", {"dash.example", "a@example.org", "pw"}))}));
  EXPECT_EQ(digest(Context(), kPharmacy).value(), expected);

  login->login.Password = "changed";
  EXPECT_NE(digest(Context(), kPharmacy).value(), expected) << "the dashboard password binds the digest";

  // With another provider the login drops out although credentials are still set, leaving the
  // fingerprint as the only part.
  in.provider = "simulator";
  EXPECT_EQ(officeDeliverySource(in)(Context(), kPharmacy).value(),
            sourceid::Hex(sourceid::Sum(key, "office-deliveries", {fingerprint})));
  // The comparison still uses the key filled with 7, so equal digests would mean that the key has
  // no effect.
  in.key = keyOf(8);
  EXPECT_NE(officeDeliverySource(in)(Context(), kPharmacy).value(),
            sourceid::Hex(sourceid::Sum(key, "office-deliveries", {fingerprint})))
      << "keyed under the pharmacy's key";
  // An unreadable fingerprint must give an error, not a digest made without it.
  in.fingerprint = [](const Context&, const tenant::ID&) -> Result<std::string> {
    return Fail(errors::New("settings unreadable"));
  };
  EXPECT_FALSE(officeDeliverySource(in)(Context(), kPharmacy));
}

// Settings and adapter mode are separate fields, so a test can make them disagree. The bound
// counter also rises for requests that fail.
class fakePool final : public acceptancePool {
 public:
  Result<shop::Config> config(const Context&, const tenant::ID&) override { return settings; }
  Result<std::pair<std::shared_ptr<shop::Adapters>, shop::Mode>> boundAdapters(const Context&,
                                                                               const tenant::ID&) override {
    ++bound;
    if (boundErr) return Fail(boundErr);
    return std::pair{adapters, mode};
  }
  Result<shop::Config> settings = shop::Config{};
  std::shared_ptr<shop::Adapters> adapters = std::make_shared<shop::Adapters>();
  shop::Mode mode = shop::Mode::kPartnerAPI;
  Error boundErr;
  int bound = 0;
};

TEST(AcceptanceStock, OnlyForAShopOverThePartnerAPI) {
  auto pool = std::make_shared<fakePool>();
  acceptanceStock stock(pool);

  // Without a key the shop is not a partner-API shop: nothing applies, the adapters are not asked.
  auto off = stock.PartnerStock(Context(), kPharmacy);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->Available);
  EXPECT_EQ(pool->bound, 0);
  pool->settings = Fail(errors::New("settings unreadable"));
  EXPECT_FALSE(stock.PartnerStock(Context(), kPharmacy));

  shop::Config partner;
  // The API key is what makes these settings count as a partner-API shop, so from here on the read
  // gets as far as the adapters.
  partner.APIKey = "key";
  pool->settings = partner;
  // The settings now say partner API while the adapters were opened as simulated, and the second
  // mode check must still answer that nothing is available.
  pool->mode = shop::Mode::kSimulated;
  EXPECT_FALSE(stock.PartnerStock(Context(), kPharmacy).value().Available);
  pool->mode = shop::Mode::kPartnerAPI;
  // A failure to get the adapters is an error, unlike a shop in another mode, which gets a valid
  // answer with Available false.
  pool->boundErr = apperr::New("internal.unavailable");
  EXPECT_FALSE(stock.PartnerStock(Context(), kPharmacy));
  pool->boundErr = {};

  // Settings and mode now agree, but the adapters have no catalogue cache yet, so the cached read
  // must fail instead of showing an empty stock.
  auto noSeam = stock.PartnerStock(Context(), kPharmacy);
  ASSERT_FALSE(noSeam);
  EXPECT_TRUE(apperr::HasCode(noSeam.error(), "internal.unavailable"));

  pool->adapters->catCache = std::make_shared<inventory::CatalogCache>(nullptr, std::chrono::minutes(5), nullptr);
  inventory::CatalogProduct flower, extract;
  flower.ID = "f1";
  flower.Name = "Flower";
  flower.Kind = inventory::Kind::kFlower;
  flower.StockAvailable = inventory::Grams(2500);
  flower.StockKnown = true;
  flower.Online = true;
  extract.ID = "e1";
  extract.Name = "Extract";
  extract.Kind = inventory::Kind::kExtract;
  // The amount is set but StockKnown is not, so the answer must report 0 mg and not 900.
  extract.StockAvailable = inventory::Grams(900);
  // Fills the cache through a loader of its own, so the stock read below finds these two products.
  auto loaded = pool->adapters->catCache->Refresh(
      Context(), kPharmacy, [&](const Context&, const tenant::ID&) -> Result<inventory::CatalogPtr> {
        return std::make_shared<const inventory::Catalog>(inventory::NewCatalog({flower, extract}).value());
      });
  ASSERT_FALSE(loaded.Err) << loaded.Err.Text();
  auto answer = stock.PartnerStock(Context(), kPharmacy);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_TRUE(answer->Available);
  ASSERT_EQ(answer->Stock.size(), 2u);
  EXPECT_EQ(answer->Stock[0].Kind, "flower");
  EXPECT_EQ(answer->Stock[0].Available.Milligrams(), 2500);
  EXPECT_TRUE(answer->Stock[0].Known);
  EXPECT_TRUE(answer->Stock[0].Online);
  EXPECT_EQ(answer->Stock[1].Kind, "extract");
  EXPECT_EQ(answer->Stock[1].Available.Milligrams(), 0) << "an unknown stock counts as none";
  EXPECT_FALSE(answer->Stock[1].Known);
}

// Answers the pharmacy it was asked for as the one option, or its error.
class namingDeliveries final : public servermanagement::DeliveryCatalogue {
 public:
  Result<std::vector<orders::DeliveryOption>> DeliveryOptions(const Context&, const tenant::ID& tenant) override {
    if (failure) return Fail(failure);
    return std::vector<orders::DeliveryOption>{{tenant.String(), tenant.String()}};
  }
  Error failure;
};

TEST(ServerDeliveryCatalogue, ThePlatformScopeReadsTheStagingPharmacy) {
  auto source = std::make_shared<namingDeliveries>();
  serverDeliveryCatalogue catalogue(source);
  const struct {
    tenant::ID asked;
    std::string read;
  } cases[] = {{tenant::PlatformScope, "zerediva-staging"},
               {tenant::MustParse("apotheke-west"), "apotheke-west"},
               {tenant::Demo(), "demo"}};
  // Only the platform scope is redirected; an ordinary pharmacy and the demo tenant are passed on
  // as they are.
  for (const auto& c : cases) {
    auto got = catalogue.DeliveryOptions(Context(), c.asked);
    ASSERT_TRUE(got) << c.asked;
    ASSERT_EQ(got->size(), 1U) << c.asked;
    EXPECT_EQ(got->front().Value, c.read) << c.asked;
  }
  source->failure = apperr::New("internal.error");
  auto failed = catalogue.DeliveryOptions(Context(), tenant::PlatformScope);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(apperr::HasCode(failed.error(), "internal.error")) << "the source's error unchanged";
  // A null source is refused before the tenant is looked at, so an ordinary pharmacy gets this
  // error as well.
  EXPECT_TRUE(apperr::HasCode(
      serverDeliveryCatalogue(nullptr).DeliveryOptions(Context(), tenant::MustParse("apotheke-west")).error(),
      "internal.unavailable"));
}

}  // namespace
}  // namespace veltrano::app
