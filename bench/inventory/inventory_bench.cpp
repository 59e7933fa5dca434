// The inventory area's two hot paths over 20,000 rows: the product list (search, two ranges, a sort and
// the JSON answer) beside a plain filter-and-sort of the same vector, and the expiry file beside a bare
// string builder that writes the same cells without the guard. Goals are ratios of the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/time/time.h"
#include "server/internal/domain/inventory/catalog.h"
#include "server/internal/domain/inventory/stock.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/inventory_expiry.h"
#include "server/internal/httpapi/inventory_products.h"
#include "server/internal/tenant/tenant.h"

namespace vt = veltrano;
namespace inv = veltrano::inventory;
using Clock = std::chrono::steady_clock;

namespace {

// Builds its data from the row index alone, so every run measures the same rows, and times four
// operations through Best: two from the server and a plain counterpart for each. Products feeds
// the catalogue that both the route and PlainFilterSort read, and Rows feeds both CSV writers.
// Catalogue, zone and rows are made before the clock starts, so their cost is in none of the
// figures. Each ratio is the server's best time over its counterpart's, and any setup failure ends
// the program through Die.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench inventory: %s\n", what.c_str());
  std::exit(1);
}

// Hands out the same shared catalogue for any tenant, so the timed route never pays for building
// one.
class FixedCatalogue final : public vt::httpapi::Catalogue {
 public:
  explicit FixedCatalogue(std::shared_ptr<const inv::Catalog> c) : c_(std::move(c)) {}
  vt::Result<std::shared_ptr<const inv::Catalog>> Snapshot(const vt::Context&, const vt::tenant::ID&) override {
    return c_;
  }

 private:
  std::shared_ptr<const inv::Catalog> c_;
};

std::vector<inv::CatalogProduct> Products(int n) {
  static const char* const kProducers[] = {"Aurora", "Tilray", "Bedrocan", "Demecan", "Cansativa"};
  std::vector<inv::CatalogProduct> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    inv::CatalogProduct p;
    p.ID = "p" + std::to_string(i);
    // Every third product is a Kush, the others are Haze. For i = 12 the name is "Kush 95028",
    // since 12 * 7919 = 95028 is below 100000.
    p.Name = (i % 3 == 0 ? "Kush " : "Haze ") + std::to_string(i * 7919 % 100000);
    p.PZN = std::to_string(10000000 + i);
    p.Kind = i % 4 == 0 ? inv::Kind::kExtract : inv::Kind::kFlower;
    p.Producer = kProducers[i % 5];
    p.THC = std::to_string(i % 30) + "%";
    p.Online = i % 2 == 0;
    p.StockOnHand = inv::Grams((i * 37 % 50000) * 10);
    // Every tenth product has unknown stock, which PlainFilterSort drops whatever its amount.
    p.StockOnHandKnown = i % 10 != 0;
    p.StockAvailable = p.StockOnHand;
    p.StockKnown = p.StockOnHandKnown;
    p.VKPricePerGram = inv::PricePerGram(500 + i % 1500);
    p.EKPricePerGram = inv::PricePerGram(300 + i % 700);
    out.push_back(std::move(p));
  }
  return out;
}

// The plain work of the same query: copy, search, both ranges, stable sort by the sale price.
std::size_t PlainFilterSort(const inv::Catalog& catalog) {
  // The copy is needed because the filter and the sort change the vector, and its cost belongs to
  // the measured reference.
  std::vector<inv::CatalogProduct> rows = catalog.Products();
  std::erase_if(rows, [](const inv::CatalogProduct& p) {
    // Returning true removes the row. Two spellings are enough here because Products writes only
    // "Kush " and "Haze " in front of the number.
    if (p.Name.find("kush") == std::string::npos && p.Name.find("Kush") == std::string::npos) return true;
    // Both bounds are inclusive: 10 and 400 themselves stay in.
    if (!p.StockOnHandKnown || p.StockOnHand.Float64() < 10 || p.StockOnHand.Float64() > 400) return true;
    const double vk = p.VKPricePerGram.Float64();
    return vk < 6 || vk > 15;
  });
  // Sale prices repeat every 1500 products, so ties are common; the stable sort keeps tied rows in
  // the order they were copied.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.VKPricePerGram > b.VKPricePerGram; });
  return rows.size();
}

std::vector<inv::StockRow> Rows(int n, const vt::time::Zone& zone, vt::time::Time now) {
  std::vector<inv::StockRow> rows;
  rows.reserve(n);
  for (int i = 0; i < n; ++i) {
    inv::StockRow r;
    // Every fiftieth name starts with "=", which spreadsheets read as the start of a formula, so
    // the data holds cells of the kind the guard is for.
    r.Batch.Name = (i % 50 == 0 ? "=Blüte " : "Blüte ") + std::to_string(i);
    r.Batch.Charge = "CH-" + std::to_string(100000 + i);
    // The month needs a leading zero up to September: i % 12 = 8 gives 2026-09-15, and 9 gives
    // 2026-10-15.
    r.Batch.Expiry = "2026-" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) + "-15";
    r.Expiry = inv::ExpiryOf(r.Batch.Expiry, now, 60, &zone);
    r.OnHand = inv::Grams(i * 13 % 100000);
    r.ValueEK = inv::Cents(i * 31 % 1000000);
    r.ValueKnown = i % 7 != 0;
    rows.push_back(std::move(r));
  }
  return rows;
}

// The same cells with a plain builder: no guard, no quoting.
std::string BareCSV(const std::vector<inv::StockRow>& rows, const vt::time::Zone& zone) {
  // The first three bytes are the UTF-8 byte order mark. The last escape ends before "Name"
  // because N is not a hex digit.
  std::string out = "\xEF\xBB\xBFName;Chargennummer;Verfall;Menge (g);Warenwert (EUR)\r\n";
  out.reserve(out.size() + rows.size() * 64);
  for (const auto& r : rows) {
    out += r.Batch.Name;
    out += ';';
    out += r.Batch.Charge;
    out += ';';
    // An unknown expiry leaves the cell empty but keeps its separator, so the later columns stay
    // in place; an unknown value below does the same.
    if (r.Expiry.Known()) {
      const vt::time::Civil c = vt::time::InZone(r.Expiry.At, zone);
      char day[16];
      std::snprintf(day, sizeof day, "%04d-%02d-%02d", c.year, c.month, c.day);
      out += day;
    }
    out += ';';
    std::string g = r.OnHand.String();
    // Numbers get a decimal comma, so 12.5 becomes 12,5. The cell separator is a semicolon, so
    // this needs no quoting.
    std::ranges::replace(g, '.', ',');
    out += g;
    out += ';';
    if (r.ValueKnown) {
      std::string v = r.ValueEK.String();
      std::ranges::replace(v, '.', ',');
      out += v;
    }
    out += "\r\n";
  }
  return out;
}

// The best of rounds, in microseconds.
double Best(int rounds, const std::function<void()>& op) {
  // Larger than any real timing, so the first round always replaces it.
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    op();
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const int n = tiny ? 200 : 20000;
  const int rounds = tiny ? 1 : 15;
  auto built = inv::NewCatalog(Products(n));
  if (!built) Die("catalogue: " + built.error().Text());
  auto catalog = std::make_shared<const inv::Catalog>(std::move(*built));
  vt::httpapi::InventoryDeps deps;
  deps.Catalogue = std::make_shared<FixedCatalogue>(catalog);
  const auto pharmacy = vt::tenant::MustParse("apotheke");
  // The query repeats the conditions written out in PlainFilterSort: kush, 10 to 400, 6 to 15,
  // price descending. Change one and the other must follow, or the ratio compares different work.
  const auto request = vt::http::NewRequest(
      "GET",
      "/api/v1/inventory/products?query=kush&stockTotalMin=10&stockTotalMax=400&priceMin=6&priceMax=15"
      "&sort=price&order=desc&size=2000",
      "");
  std::size_t answered = 0;
  const double route = Best(rounds, [&] {
    vt::http::ResponseRecorder rec;
    vt::httpapi::serveProducts(rec, request, pharmacy, deps);
    // Checked in every round, so a quick error answer cannot pass for a fast product list.
    if (rec.Code != 200) Die("product list answered " + std::to_string(rec.Code) + ": " + rec.Body);
    answered = rec.Body.size();
  });
  std::size_t kept = 0;
  const double plain = Best(rounds, [&] { kept = PlainFilterSort(*catalog); });

  const auto zone = vt::time::LoadZone("Europe/Berlin");
  if (!zone) Die("zone: " + zone.error().Text());
  const auto rows = Rows(n, *zone, vt::time::Date(2026, 3, 10, 12));
  std::size_t bytes = 0;
  const double file = Best(rounds, [&] { bytes = vt::httpapi::inventoryExpiryCSV(rows, *zone).size(); });
  const double bare = Best(rounds, [&] { bytes = std::max(bytes, BareCSV(rows, *zone).size()); });

  std::printf("\ninventory hot paths over %d rows (best of %d; %zu products kept, %zu answer bytes)\n", n, rounds, kept,
              answered);
  std::printf("%-34s %12s %12s %7s  %s\n", "operation", "us", "reference", "ratio", "goal");
  std::printf("%-34s %12.0f %12.0f %7.2f  %s\n", "product list vs plain filter+sort", route, plain, route / plain,
              "<= 2.00");
  std::printf("%-34s %12.0f %12.0f %7.2f  %s\n", "expiry file vs bare builder", file, bare, file / bare, "<= 2.00");
  // The goals are only printed; a ratio above 2.00 still exits with 0.
  return 0;
}
