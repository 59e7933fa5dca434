// Filling lots as a filling station asks for them on a dashboard installation: the cached filling source
// answers Batches for each of 2,000 products from its stored lot list (login digest, held catalogue, one
// store read, decode), beside a bare store get of the same documents. The ratio is cached ÷ reference;
// the goal is below 1.5.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/best_time.h"
#include "bench/migrated_store.h"
#include "server/app/integrations/integrations.h"
#include "server/app/orders/filling_cache.h"
#include "server/internal/repository/foreigncache/foreigncache.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/store/postgres/store.h"
#include "server/internal/store/storetest/cipher.h"
#include "server/internal/store/storetest/storetest.h"

namespace vt = veltrano;
namespace app = veltrano::app;
namespace storetest = veltrano::store::storetest;

namespace {

// Being noreturn lets Must use the value after its check without a second branch.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench fillinglots: %s\n", what.c_str());
  std::exit(1);
}

// Takes the result by value and moves the content out, so callers own what they get. The name in
// what leads the error text.
template <typename T>
T Must(vt::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}
// The test is the other way round from the template: an Error is true when something failed, a
// Result when it succeeded.
void Must(const vt::Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Text());
}

// The adapter's held catalogue of n products, paged as the dashboard pages it.
class heldCatalogue final : public app::fillingCatalogueSource {
 public:
  // Fixed rules instead of random data, so each run sees the same products. Of 2,000, every fifth
  // is an extract (400) and every third is not online (667); the IDs run from 1000 to 2999.
  explicit heldCatalogue(int n) {
    for (int i = 0; i < n; ++i) {
      vt::prescriptions::CatalogProduct p;
      p.ID = std::to_string(1000 + i);
      p.Name = "Sorte " + std::to_string(i);
      p.Slug = "sorte-" + std::to_string(i);
      p.PZN = std::to_string(10000000 + i);
      p.Category = i % 5 == 0 ? "Extrakte" : "Blüten";
      p.Online = i % 3 != 0;
      rows.push_back(std::move(p));
    }
  }
  vt::prescriptions::Capabilities Capabilities() override { return {}; }
  vt::Error InvalidateOrders(const vt::Context&, const vt::tenant::ID&) override { return {}; }
  vt::Result<vt::prescriptions::CatalogPage> ListInventoryProducts(
      const vt::Context&, const vt::tenant::ID&, const vt::prescriptions::PageRequest& page) override {
    vt::prescriptions::CatalogPage out;
    out.FetchedAt = vt::time::Date(2026, 3, 1, 6, 0, 0);
    // PageSize must be above zero, because the page count divides by it.
    const std::size_t size = static_cast<std::size_t>(page.PageSize);
    // Rounds up: 2,000 rows at 300 a page give 2,299 / 300 = 7 pages.
    out.PageCount = static_cast<int>((rows.size() + size - 1) / size);
    // Pages count from 1. At 300 a page, page 7 starts at row 1,800 and returns the last 200; a
    // page past the end comes back empty, not as an error.
    for (std::size_t i = static_cast<std::size_t>(page.Page - 1) * size; i < rows.size() && out.Rows.size() < size;
         ++i) {
      out.Rows.push_back(rows[i]);
    }
    return out;
  }
  vt::Result<vt::prescriptions::PrescriptionPage> ListPrescriptions(const vt::Context&, const vt::tenant::ID&,
                                                                    const vt::prescriptions::PageRequest&) override {
    return vt::prescriptions::PrescriptionPage{};
  }
  vt::Result<vt::prescriptions::StatusUpdateResult> UpdatePrescriptionStatus(
      const vt::Context&, const vt::tenant::ID&, const vt::prescriptions::StatusUpdate&) override {
    // An error instead of an empty success, so a write that slips into the benchmark does not go
    // unnoticed.
    return vt::Fail(vt::errors::New("bench: no writes"));
  }
  vt::Error RefreshCatalogue(const vt::Context&, const vt::tenant::ID&) override { return {}; }

  // Public because main walks the same rows to build its queries and document ids.
  std::vector<vt::prescriptions::CatalogProduct> rows;
};

// Three lots of every product.
class dashboardLots final : public vt::shop::LotSource {
 public:
  vt::Result<std::vector<vt::shop::Lot>> Lots(const vt::Context&, const vt::tenant::ID&, const std::string& id,
                                              vt::inventory::Kind) const override {
    std::vector<vt::shop::Lot> out;
    for (int i = 0; i < 3; ++i) {
      // Product 1000 gets CH-1000-0 to CH-1000-2, dated 2027-01-01 to 2027-03-01, with amounts
      // that grow by the same step. The month is a single digit after a fixed 0, so this form
      // holds for at most nine lots.
      out.push_back(vt::shop::Lot{"CH-" + id + "-" + std::to_string(i), "2027-0" + std::to_string(i + 1) + "-01",
                                  vt::inventory::Grams(10'000 * (i + 1)), true, vt::inventory::PricePerGram(650)});
    }
    return out;
  }
};

// Gives the same login on each call, so the identity main derives from it does not change between
// the warm pass and the timed reads.
class login final : public vt::telemedicine::CredentialSource {
 public:
  vt::Result<vt::telemedicine::Credentials> TelemedicineCredentials(const vt::Context&,
                                                                    const vt::tenant::ID&) const override {
    return vt::telemedicine::Credentials{"dashboard.example", "apotheke@example.de", "secret"};
  }
};

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const int products = tiny ? 50 : 2000;
  const int rounds = tiny ? 1 : 5;
  // The benchmark needs a real PostgreSQL server, since the store read is the very thing it
  // compares against.
  auto server = storetest::FromEnvironment();
  if (!server) Die("no PostgreSQL (VT_PG_* variables): run through scripts/bench");
  auto opened =
      Must(vt::bench::OpenMigratedStore(*server, std::make_shared<storetest::TestCipher>(), "bench_fillinglots"),
           "migrated store");
  std::shared_ptr<vt::store::Store> st = opened.store;
  auto snapshots = vt::foreignsnapshots::New(std::make_shared<vt::foreigncache::Repository>(st));
  const vt::tenant::ID t = vt::tenant::MustParse("bench-fillinglots");
  // Nothing here moves this clock forward, so the stored lots do not age between rounds, however
  // long the run takes.
  auto clock = std::make_shared<vt::time::FakeClock>(vt::time::Date(2026, 3, 2, 9, 0, 0));
  auto catalogue = std::make_shared<heldCatalogue>(products);
  // The live source that the cache sits in front of; it joins the held catalogue with the
  // generated lots.
  auto live = std::make_shared<app::dashboardFilling>(catalogue, std::make_shared<dashboardLots>(), clock);

  app::fillingCacheOptions o;
  o.source = live;
  // The same login and key serve the cache and, further down, the computation of the ids for the
  // bare reads. If the two differed, the reference would ask for other documents than the cache
  // does.
  o.login = app::uiSnapshotLogin{std::make_shared<login>(), Must(app::sourceKeyOf(std::string(40, 'm')), "key")};
  o.snapshots = snapshots;
  o.clock = clock;
  // o is passed on without being moved from, because its login is needed again below.
  auto cache = std::make_shared<app::cachedFilling>(o);
  // Fills the stored lot lists before any timing starts, so the first timed round already has
  // documents to read.
  Must(cache->Refresh(vt::Context(), t), "warm pass");

  // The queries and the ids of the stored documents they read.
  std::vector<vt::httpapi::BatchQuery> queries;
  std::vector<vt::sourceid::Digest> identities;
  // Scope and key are worked out once, ahead of the timing, so the bare side pays for neither the
  // login digest nor the derivation of ids.
  const vt::sourceid::Digest scope = Must(app::uiSnapshotIdentity(vt::Context(), o.login, t), "scope");
  auto key = Must(o.login.key(vt::Context(), t), "key");
  for (const auto& row : catalogue->rows) {
    // The identity is built from the converted product and not from the dashboard row, so both the
    // query and the id have to go through this conversion.
    const vt::inventory::CatalogProduct p = app::inventoryProductFromDashboard(row);
    // Each query asks for one product and just its own kind. Queries and identities grow together,
    // so entry i of both belongs to the same row.
    queries.push_back({p.ID, {p.Kind}});
    identities.push_back(app::fillingLotIdentity(key.View(), scope, p));
  }

  std::size_t sink = 0;
  // One round asks for all products in turn, so the time is that of the whole pass, 2,000 calls,
  // and not of a single one. Must stays inside on both sides, so its check costs both alike.
  const double cached = vt::bench::best(rounds, [&] {
    for (const auto& q : queries) sink += Must(cache->Batches(vt::Context(), t, q), "batches").size();
  });
  const double bare = vt::bench::best(rounds, [&] {
    // The same documents in the same order, fetched straight from the store. Turning the identity
    // into a document id is part of the timed work; decoding the payload into lots is not.
    for (const auto& id : identities) {
      auto doc = Must(st->Documents().Get(vt::Context(), t, vt::store::kOrderCache,
                                          vt::foreigncache::detail::DocumentID(vt::foreigncache::Key::kFillingLots,
                                                                               vt::sourceid::Hex(id))),
                      "get");
      // Looks at the payload so that the read has a use, without parsing it.
      sink += doc.Payload.size() > 0 ? 1 : 0;
    }
  });
  std::printf("%-44s %12s %12s %7s\n", "case", "cached ms", "store get ms", "ratio");
  // Cached time over bare time, so lower is better: 150 ms against 100 ms prints 1.50, which just
  // misses the goal.
  std::printf("%-44s %12.3f %12.3f %7.2f\n", ("Batches of " + std::to_string(products) + " products").c_str(), cached,
              bare, cached / bare);
  // The last digit of sink is printed so that the results of both loops count as used.
  std::printf("ratio = cached ÷ bare store get (below 1: the cache is faster); goal: below 1.5 (%zu)\n", sink % 10);
  return 0;
}
