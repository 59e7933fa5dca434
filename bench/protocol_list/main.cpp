// The protocol list route of one pharmacy: GET "/api/v1/protocols" with a search text, a sort by
// customer (descending) and one page, served in process over a protocol whose list rows are kept as the
// repository keeps them, beside a plain copy and std::stable_sort of the same summaries by the same key
// (folded customer, blank customers last). The ratio is route ÷ reference; the goal is at most 2.
// Then a search that matches one order (Protocols with its number) over 1k, 10k and 100k revisions: the
// reference is the same search at 1k, the goal a flat search (100k ÷ 1k at most 2). Last the first list
// after a start over the real journal (first_list.cpp).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/http/mux.h"
#include "bench/best_time.h"
#include "bench/protocol_list/first_list.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/domain/weighing/summaryindex.h"
#include "server/internal/domain/weighing/weighingtest/fakes.h"
#include "server/internal/httpapi/paging/paging.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/weighing_protocols.h"

namespace {

namespace vt = veltrano;
namespace domain = veltrano::weighing;
using Clock = std::chrono::steady_clock;

// The protocol with its list rows indexed once, as the repository's kept rows are.
class keptRows final : public vt::weighing::weighingtest::FakeProtocolRepository {
 public:
  explicit keptRows(std::vector<domain::Summary> rows) : index_(domain::IndexSummaries(std::move(rows))) {}
  vt::Result<std::shared_ptr<const domain::SummaryIndex>> IndexedSummaries(const vt::Context&,
                                                                           const vt::tenant::ID&) override {
    return index_;
  }

 private:
  std::shared_ptr<const domain::SummaryIndex> index_;
};

// n revisions in filing order: 20 % of orders weighed twice, every fourth customer without "Muster".
std::vector<domain::Summary> summariesOf(int n) {
  static const char* first[] = {"Anna", "Ömer", "Jürgen", "Eva", "Lukas", "Zoë", "Ben", "Marie"};
  std::vector<domain::Summary> rows;
  rows.reserve(static_cast<std::size_t>(n));
  char buf[64];
  const vt::time::Time start = vt::time::Date(2026, 1, 5, 8, 0, 0);
  for (int i = 0; i < n; ++i) {
    domain::Summary s;
    const int order = i % 5 == 4 ? i - 1 : i;
    std::snprintf(buf, sizeof buf, "2026-VT-%06d", order);
    s.Order = buf;
    s.Revision = order == i ? 1 : 2;
    std::snprintf(buf, sizeof buf, "%s %s%d", first[(i * 7) % 8], i % 4 ? "Muster" : "Weber", (i * 7919) % 997);
    s.Customer = buf;
    s.Measured = domain::Mass(10'000 + i % 300);
    s.Target = domain::Mass(10'000);
    s.Status = i % 9 ? domain::ToleranceStatus::kWithin : domain::ToleranceStatus::kExceeded;
    std::snprintf(buf, sizeof buf, "B-%04d", i % 400);
    s.BatchNumber = buf;
    s.Boveda = i % 3 ? "62 %" : "";
    s.RecordedAt = start + std::chrono::seconds(30LL * i);
    rows.push_back(std::move(s));
  }
  return rows;
}

// The reference: the same listed summaries copied and stably sorted by the same key.
std::size_t referenceSort(const std::vector<domain::Summary>& listed) {
  std::vector<domain::Summary> rows = listed;
  std::stable_sort(rows.begin(), rows.end(), [](const domain::Summary& a, const domain::Summary& b) {
    const std::string fa = vt::paging::Fold(a.Customer);
    const std::string fb = vt::paging::Fold(b.Customer);
    if (fa.empty() || fb.empty()) return !fa.empty() && fb.empty();
    return fb < fa;
  });
  return rows.size();
}

using veltrano::bench::best;

// Protocols with a search text that matches the revisions of one order, at each size; best of rounds.
struct orderSearch {
  int rows = 0;
  double ms = 0;
  std::size_t listed = 0;
};
std::vector<orderSearch> searchByOrder(const std::vector<int>& sizes, int rounds) {
  std::vector<orderSearch> out;
  for (const int n : sizes) {
    domain::Deps d;
    d.Orders = d.ScanOrders = d.Partner = std::make_shared<domain::weighingtest::FakeOrderSource>();
    d.Protocols = std::make_shared<keptRows>(summariesOf(n));
    d.Clock = vt::time::SystemClock();
    auto service = domain::Service::New(d).value();
    const vt::tenant::ID pharmacy = vt::tenant::MustParse("apotheke");
    // Order n/2 rounded to one weighed twice (i % 5 == 3, refiled at i + 1), in its stored case.
    char query[32];
    std::snprintf(query, sizeof query, "2026-vt-%06d", n / 2 - (n / 2) % 5 + 3);
    orderSearch s{n, 0, 0};
    s.ms = best(rounds, [&] { s.listed = service->Protocols(vt::Context(), pharmacy, 0, query).value().size(); });
    out.push_back(s);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  bool tiny = false;
  bool firstListOnly = false;  // for quicker rounds over the first list alone
  for (int i = 1; i < argc; ++i) {
    tiny = tiny || std::string_view(argv[i]) == "--tiny";
    firstListOnly = firstListOnly || std::string_view(argv[i]) == "--first-list-only";
  }
  if (firstListOnly) {
    vt::bench::FirstListAfterStart(tiny);
    return 0;
  }
  const int n = tiny ? 50 : 20'000;
  const int rounds = tiny ? 1 : 20;
  const vt::tenant::ID pharmacy = vt::tenant::MustParse("apotheke");
  auto summaries = summariesOf(n);

  domain::Deps d;
  d.Orders = d.ScanOrders = d.Partner = std::make_shared<domain::weighingtest::FakeOrderSource>();
  d.Protocols = std::make_shared<keptRows>(summaries);
  d.Clock = vt::time::SystemClock();
  auto service = domain::Service::New(d);
  if (!service.has_value()) {
    std::fprintf(stderr, "protocol_list bench: %s\n", service.error().Text().c_str());
    return 1;
  }
  auto deps = std::make_shared<vt::httpapi::WeighingDeps>();
  deps->Service = *service;
  constexpr std::string_view kPattern = "GET /api/v1/protocols";
  vt::http::ServeMux mux;
  mux.HandleFunc(kPattern, vt::httpapi::weighingProtocolRoute(kPattern, deps));

  vt::auth::Session session;
  session.Subject = "user-1";
  session.Scope = vt::authz::Scope::Tenant;
  session.Tenant = pharmacy;
  session.Role = vt::authz::Role::Pharmacist;
  session.Version = 1;
  const std::string target = "/api/v1/protocols?query=muster&sort=customer&order=desc&page=3&size=50";
  auto serve = [&] {
    auto r = vt::http::NewRequest("GET", target);
    r = r.WithContext(vt::httpapi::withCarriedSession(r.Context(), vt::httpapi::carriedSession{session, "key"}));
    return vt::http::ServeInProcess(mux, std::move(r)).value();
  };
  const auto first = serve();
  if (first.Code != 200) {
    std::fprintf(stderr, "protocol_list bench: the route answered %d: %s\n", first.Code, first.Body.c_str());
    return 1;
  }
  // What the service lists for the search text, newest first, as the route sorts it.
  auto listed = (*service)->Protocols(vt::Context(), pharmacy, 0, "muster");
  if (!listed.has_value()) {
    std::fprintf(stderr, "protocol_list bench: %s\n", listed.error().Text().c_str());
    return 1;
  }
  std::size_t sink = 0;
  const double route = best(rounds, [&] { sink += serve().Body.size(); });
  const double reference = best(rounds, [&] { sink += referenceSort(*listed); });
  std::printf("%-44s %10s %14s %7s\n", "case", "route ms", "stable_sort ms", "ratio");
  std::printf("%-44s %10.3f %14.3f %7.2f\n",
              ("search, sort by customer, page; " + std::to_string(n) + " revisions").c_str(), route, reference,
              route / reference);
  std::printf("ratio = route ÷ reference (%zu rows listed); goal: at most 2 (%zu)\n", listed->size(), sink % 10);

  const auto searches =
      searchByOrder(tiny ? std::vector<int>{100, 1'000} : std::vector<int>{1'000, 10'000, 100'000}, tiny ? 1 : 200);
  std::printf("\n%-44s %10s %14s %7s\n", "search matching one order (Protocols)", "µs", "µs at smallest", "ratio");
  for (const auto& s : searches) {
    if (s.listed != 2) {
      std::fprintf(stderr, "protocol_list bench: the search over %d rows listed %zu rows, not 2\n", s.rows, s.listed);
      return 1;
    }
    std::printf("%-44s %10.2f %14.2f %7.2f\n", (std::to_string(s.rows) + " revisions").c_str(), s.ms * 1e3,
                searches.front().ms * 1e3, s.ms / searches.front().ms);
  }
  std::printf("ratio = search ÷ the same search over %d revisions; goal: at most 2 at %d\n", searches.front().rows,
              searches.back().rows);
  std::fflush(stdout);

  vt::bench::FirstListAfterStart(tiny);
  return 0;
}
