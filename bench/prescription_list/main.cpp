// The prescription list window: status filter, search term, sort by amount and one page over the rows
// of the inbox, beside a bare std::stable_sort of the same rows by the same key (the amount parsed once
// per row, unknown amounts last). The ratio is window ÷ reference; the goal is at most 3.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net/url.h"
#include "bench/best_time.h"
#include "server/internal/httpapi/prescription_list.h"

namespace {

using veltrano::httpapi::prescriptionLineView;
using veltrano::httpapi::prescriptionListRow;
using veltrano::httpapi::prescriptionRowView;
using Clock = std::chrono::steady_clock;

std::vector<prescriptionListRow> rowsOf(int n) {
  static const char* statuses[] = {"new", "confirmed", "complete", "canceled", "new"};
  std::vector<prescriptionListRow> rows;
  rows.reserve(static_cast<std::size_t>(n));
  char buf[64];
  for (int i = 0; i < n; ++i) {
    prescriptionListRow r;
    std::snprintf(buf, sizeof buf, "rx-%06d", i);
    r.id = buf;
    r.prescriptionNumber = buf;
    std::snprintf(buf, sizeof buf, "2026-%02d-%02dT%02d:00:00Z", 1 + i % 12, 1 + i % 28, i % 24);
    r.createdAt = buf;
    std::snprintf(buf, sizeof buf, "Kundin %d Müller", (i * 7919) % 1000);
    r.customerName = buf;
    r.doctorName = i % 2 ? "Dr. Weber" : "Dr. Schmidt";
    r.platform = i % 3 ? "Zerediva" : "";
    r.telemediziner = "Telemed";
    r.status = statuses[i % 5];
    for (int k = 0; k < 1 + i % 3; ++k) {
      std::snprintf(buf, sizeof buf, (i + k) % 11 ? "%d,%d" : "%d g", (i * 13 + k) % 40, k * 5);
      r.items.push_back({"Blüte", std::string(buf)});
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// The reference: the amount read once per row, then a plain stable sort of pointers.
std::size_t referenceSort(const std::vector<prescriptionRowView>& rows) {
  struct keyed {
    std::optional<double> amount;
    const prescriptionRowView* row;
  };
  std::vector<keyed> keys;
  keys.reserve(rows.size());
  for (const auto& r : rows) keys.push_back({veltrano::httpapi::prescriptionAmount(r), &r});
  std::stable_sort(keys.begin(), keys.end(), [](const keyed& a, const keyed& b) {
    if (a.amount.has_value() != b.amount.has_value()) return a.amount.has_value();
    return a.amount && *a.amount < *b.amount;
  });
  return keys.size();
}

using veltrano::bench::best;

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const int n = tiny ? 50 : 5000;
  const int rounds = tiny ? 1 : 30;
  const auto rows = rowsOf(n);
  std::vector<prescriptionRowView> plain;
  for (const auto& r : rows) plain.push_back(r.sortRow());
  auto query = veltrano::net::ParseQuery("status=open&query=m%C3%BCller&sort=amount&order=desc&page=2&size=50");
  auto window = veltrano::httpapi::readPrescriptionWindow(*query);
  if (!window.has_value()) {
    std::fprintf(stderr, "prescription_list bench: %s\n", window.error().Text().c_str());
    return 1;
  }
  std::size_t sink = 0;
  const double listed = best(rounds, [&] { sink += window->apply(rows).rows.size(); });
  const double reference = best(rounds, [&] { sink += referenceSort(plain); });
  std::printf("%-36s %12s %14s %7s\n", "case", "window ms", "stable_sort ms", "ratio");
  std::printf("%-36s %12.3f %14.3f %7.2f\n", ("filter, sort by amount, page; " + std::to_string(n)).c_str(), listed,
              reference, listed / reference);
  std::printf("ratio = window ÷ reference (below 1: the window is faster); goal: at most 3 (%zu)\n", sink % 10);
  return 0;
}
