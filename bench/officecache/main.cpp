// The office inbox as every inbox read answers it: the stored snapshot of 5,000 rows decoded, its rows
// checked and turned into office rows, and the inbox filter applied; beside nlohmann's plain parse of
// the same bytes. The ratio is inbox ÷ reference; the goal is below 2.5.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/best_time.h"
#include "bench/office_rows.h"
#include "server/app/orders/office_cache.h"

namespace {

namespace app = veltrano::app;
namespace orders = veltrano::orders;
namespace time = veltrano::time;

const time::Time kNow = time::Date(2026, 3, 20, 12, 0, 0);

// Builds the stored form through the same types that the timed part reads back, then marshals it
// to JSON.
std::string snapshotOf(int n) {
  veltrano::bench::OfficeRowShape shape;
  // Widens the default shape to statuses 1 to 12 and limits prescription statuses to 1, 2 and 3.
  shape.statuses = 12;
  shape.prescriptionFirst = 1;
  shape.prescriptions = 3;
  shape.methods = {"", "DHL", "EXPRESS", "AUTOMAT"};
  app::storedOfficeSnapshot s;
  s.FetchedAt = kNow;
  for (int i = 0; i < n; ++i) {
    orders::OfficeRow r = veltrano::bench::SyntheticOfficeRow(i, kNow, shape);
    // Rows with i % 4 == 1 are those whose method is "DHL", so just these carry a shipment. The
    // row index makes each tracking number distinct.
    if (i % 4 == 1) r.Shipments = {{"00340434" + std::to_string(i), "dhl"}};
    s.Rows.push_back(app::storedOfficeRow::of(r));
  }
  s.DeliveryOptions = std::vector<orders::DeliveryOption>{{"EXPRESS", "EXPRESS"}, {"PICKUP", "PICKUP"}};
  s.DeliverySourceDigest = std::string(64, 'a');
  return veltrano::json::Marshal(s).value();
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const int n = tiny ? 100 : 5000;
  const int rounds = tiny ? 1 : 20;
  // Made once outside the timing; both measurements read these same bytes.
  const std::string bytes = snapshotOf(n);

  std::size_t sink = 0;
  const double inbox = veltrano::bench::best(rounds, [&] {
    // A new snapshot per round, so decoding starts from an empty object and nothing is reused from
    // the round before.
    app::storedOfficeSnapshot s;
    if (veltrano::Error err = veltrano::json::Unmarshal(bytes, s)) {
      std::fprintf(stderr, "officecache bench: %s\n", err.Text().c_str());
      std::exit(1);
    }
    // A separate step after decoding that can fail on its own, so its error is checked separately.
    auto rows = s.officeRows(false);
    if (!rows) {
      std::fprintf(stderr, "officecache bench: %s\n", rows.error().Text().c_str());
      std::exit(1);
    }
    // Filters with default settings at the snapshot's own fetch time, which keeps the outcome
    // equal in each round. The size feeds the sink.
    sink += orders::FilterOfficeInbox(*rows, kNow, orders::OfficeFilter{}).size();
  });
  // parse builds the complete document tree and throws on malformed input. Taking its size adds
  // next to nothing.
  const double reference = veltrano::bench::best(rounds, [&] { sink += nlohmann::json::parse(bytes).size(); });

  std::printf("%-40s %10s %12s %7s\n", "case", "inbox ms", "nlohmann ms", "ratio");
  std::printf("%-40s %10.3f %12.3f %7.2f\n", ("decode and filter; " + std::to_string(n) + " rows").c_str(), inbox,
              reference, inbox / reference);
  std::printf("ratio = inbox ÷ reference (below 1: the inbox is faster); goal: below 2.5 (%zu)\n", sink % 10);
  return 0;
}
