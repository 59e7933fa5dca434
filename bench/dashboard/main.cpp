// The dashboard summary: GET /api/v1/dashboard/summary answered in process, again and again, over warm
// caches of one pharmacy whose office list holds 10,000 rows, beside the same number of Cache::Get calls
// on a trivial value (the same tracker and clock). The ratio is dashboard ÷ reference; the goal is at
// most 2, and the office rows are judged once however many requests come.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/mux.h"
#include "bench/best_time.h"
#include "server/internal/datachanges/cache.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/sessions.h"

namespace {

namespace httpapi = veltrano::httpapi;
namespace orders = veltrano::orders;
namespace time = veltrano::time;
using veltrano::Context;
using veltrano::Result;
using Clock = std::chrono::steady_clock;

// Shared by the row dates and the fake clock, so the age of each row is the same in every run.
const time::Time kNow = time::Date(2026, 3, 20, 12, 0, 0);

// Stands in for the office order source: the rows are built once in the constructor, and each load
// is counted. main reads the count afterwards to prove that the cache, and not this reader,
// answered the timed requests.
class reader final : public httpapi::OfficeOrderReader {
 public:
  explicit reader(int n) {
    for (int i = 0; i < n; ++i) {
      orders::OfficeRow r;
      r.Number = orders::ParseOrderNumber("ZR-" + std::to_string(i)).value();
      // The remainders spread the rows over status values 1 to 6, payment values 1 to 5 and
      // prescription values 0 to 3, with every third row a pickup. The combination repeats after
      // 60 rows, the least common multiple of 6, 5, 4 and 3.
      r.Status = static_cast<orders::Status>(1 + i % 6);
      r.Payment = static_cast<orders::PaymentStatus>(1 + i % 5);
      r.Prescription = static_cast<orders::PrescriptionStatus>(i % 4);
      r.Channel = i % 3 == 0 ? orders::Channel::kPickup : orders::Channel::kShipping;
      r.DeliveryType = r.Channel == orders::Channel::kPickup ? "PICKUP" : "STANDARD";
      // Each row is 37 minutes older than the one before, so the list runs newest first. 10,000
      // rows reach back 9,999 × 37 minutes, about 257 days.
      r.CreatedAt = kNow.Add(-std::chrono::minutes(37) * i);
      rows_.push_back(std::move(r));
    }
  }
  // Ignores the tenant, the filter and the time and returns a copy of all rows, so a load costs in
  // proportion to the row count.
  Result<std::vector<orders::OfficeRow>> OfficeOrders(const Context&, const veltrano::tenant::ID&,
                                                      const orders::OfficeFilter&, time::Time) override {
    ++calls;
    return rows_;
  }
  int calls = 0;

 private:
  std::vector<orders::OfficeRow> rows_;
};

// Only List returns data. The other methods succeed with empty results, which is enough to satisfy
// the interface.
class inbox final : public httpapi::PrescriptionInbox {
 public:
  Result<std::vector<veltrano::prescriptions::PrescriptionCheck>> Check(const Context&, const veltrano::tenant::ID&,
                                                                        const std::vector<std::string>&) override {
    return std::vector<veltrano::prescriptions::PrescriptionCheck>{};
  }
  Result<std::vector<veltrano::prescriptions::Outcome>> Confirm(
      const Context&, const veltrano::tenant::ID&, const std::vector<std::string>&,
      const veltrano::prescriptions::ConfirmOptions&) override {
    return std::vector<veltrano::prescriptions::Outcome>{};
  }
  Result<std::vector<veltrano::prescriptions::Prescription>> List(const Context&,
                                                                  const veltrano::tenant::ID&) override {
    // Even indexes are confirmed and odd ones new, which makes 20 of each.
    std::vector<veltrano::prescriptions::Prescription> out(40);
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i].Status = veltrano::prescriptions::Status(i % 2 ? "new" : "confirmed");
    return out;
  }
  Result<std::vector<veltrano::prescriptions::Outcome>> SetStatus(
      const Context&, const veltrano::tenant::ID&, const std::vector<std::string>&,
      const veltrano::prescriptions::Status&, const veltrano::prescriptions::MailOptions&) override {
    return std::vector<veltrano::prescriptions::Outcome>{};
  }
};

using veltrano::bench::best;

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const int rows = tiny ? 100 : 10000;
  const int requests = tiny ? 10 : 1000;
  const int rounds = tiny ? 1 : 10;
  const auto pharmacy = veltrano::tenant::MustParse("apotheke");
  // The clock stands still: the caches stay warm for the whole run.
  auto clock = std::make_shared<time::FakeClock>(kNow);
  // The reference cache further down uses this same tracker, so both sides of the ratio check for
  // changes against the same object.
  auto tracker = std::make_shared<veltrano::datachanges::Tracker>(clock);
  // Kept under its concrete type so that the call count can still be read after the routes have
  // taken it as an interface.
  auto office = std::make_shared<reader>(rows);

  auto orders_deps = std::make_shared<httpapi::OrdersDeps>();
  orders_deps->Office = office;
  orders_deps->Now = clock;
  auto rx = std::make_shared<httpapi::PrescriptionsDeps>();
  rx->Inbox = std::make_shared<inbox>();
  auto mux = std::make_shared<veltrano::http::ServeMux>();
  {
    // The wrapper is needed only while registering. The routes are served from mux afterwards, so
    // it may go out of scope here.
    httpapi::recordingMux rec(*mux);
    httpapi::RegisterDashboard(rec, orders_deps, rx, tracker);
  }
  // The session is put straight into the request context, so no login or session lookup is part of
  // the timing. Its tenant is the pharmacy under test.
  veltrano::auth::Session session;
  session.Subject = "user-1";
  session.Version = 1;
  session.Scope = veltrano::authz::Scope::Tenant;
  session.Tenant = pharmacy;
  session.Role = veltrano::authz::Role::Pharmacist;

  // The frame's request-id step runs before every handler; here it hands over a fixed id.
  const auto with_request_id = [](veltrano::http::Handler& next) {
    // Holds the next handler by reference, so that handler must outlive the returned one. Both
    // muxes passed in live until the end of main.
    return veltrano::http::HandlerFunc([&next](veltrano::http::ResponseWriter& w, veltrano::http::Request& r) {
      // Set before the call is passed on, so the wrapped handler already finds the id in the
      // response headers.
      w.Header().Set("X-Request-Id", "0123456789abcdef0123456789abcdef");
      next.ServeHTTP(w, r);
    });
  };
  auto front = with_request_id(*mux);

  std::size_t sink = 0;
  bool failed = false;
  const auto serve = [&] {
    // Request and context are built anew each time, and their cost counts. The floor measurement
    // below repeats the same steps so that it can be subtracted.
    auto r = veltrano::http::NewRequest("GET", "/api/v1/dashboard/summary", "");
    Context ctx = httpapi::withCarriedSession(r.Context(), httpapi::carriedSession{session, "session-key"});
    auto rec = veltrano::http::ServeInProcess(front, r.WithContext(ctx));
    // Only noted here and checked after the timing, so one bad answer spoils the whole run without
    // any output inside the measured loop.
    if (!rec.has_value() || rec->Code != 200) failed = true;
    if (rec.has_value()) sink += rec->Body.size();
  };
  // This untimed request causes the single office load that the check below expects.
  serve();  // warms both caches
  const double dashboard = best(rounds, [&] {
    for (int i = 0; i < requests; ++i) serve();
  });
  // A full run sends 1 + 10 × 1000 requests, yet the reader must have been asked exactly once. A
  // second load would mean the timing included judging the rows and was not a warm result.
  if (failed || office->calls != 1) {
    std::fprintf(stderr, "dashboard bench: %s\n",
                 failed ? "a request did not answer 200" : "the office was judged again");
    return 1;
  }

  // The ten seconds never run out, because the cache is given the standing clock before its first
  // use.
  veltrano::datachanges::Cache<veltrano::tenant::ID, int> cache(tracker, std::chrono::seconds(10), {"orders"});
  cache.WithClock(clock);
  // A constant loader leaves only the cost of Get itself. The untimed Get that follows fills the
  // entry before the rounds begin.
  const auto load = [](const Context&) -> Result<int> { return 7; };
  (void)cache.Get(Context::Background(), pharmacy, pharmacy, load);
  // Makes as many calls per round as the dashboard loop makes requests, so the two totals can be
  // divided directly.
  const double reference = best(rounds, [&] {
    for (int i = 0; i < requests; ++i)
      sink += static_cast<std::size_t>(cache.Get(Context::Background(), pharmacy, pharmacy, load).value_or(0));
  });
  // The in-process request alone: the same session, a handler that answers a constant.
  veltrano::http::ServeMux floor_mux;
  floor_mux.HandleFunc("GET /api/v1/dashboard/summary",
                       [](veltrano::http::ResponseWriter& w, veltrano::http::Request&) {
                         w.WriteHeader(200);
                         (void)w.Write("{}\n");
                       });
  // Goes through the same request-id wrapper as the dashboard, so the floor includes that step
  // too.
  auto floor_front = with_request_id(floor_mux);
  const double floor = best(rounds, [&] {
    for (int i = 0; i < requests; ++i) {
      auto r = veltrano::http::NewRequest("GET", "/api/v1/dashboard/summary", "");
      Context ctx = httpapi::withCarriedSession(r.Context(), httpapi::carriedSession{session, "session-key"});
      auto rec = veltrano::http::ServeInProcess(floor_front, r.WithContext(ctx));
      if (rec.has_value()) sink += rec->Body.size();
    }
  });
  // The times are for a whole round, not for one request. With 1000 requests a round, the number
  // in milliseconds is also the microseconds per request.
  std::printf("in-process request floor: %.3f ms\n", floor);
  std::printf("%-40s %12s %12s %7s\n", "case", "dashboard ms", "Cache::Get ms", "ratio");
  std::printf("%-40s %12.3f %12.3f %7.2f\n",
              (std::to_string(requests) + " requests, warm, " + std::to_string(rows) + " rows").c_str(), dashboard,
              reference, dashboard / reference);
  // The reference makes no HTTP request, so the floor is taken from the dashboard side only. With
  // a dashboard of 5 ms, a floor of 3 ms and a reference of 1 ms, the ratio falls from 5 to 2.
  std::printf("%-40s %12.3f %12.3f %7.2f\n", "the same, less the request floor", dashboard - floor, reference,
              (dashboard - floor) / reference);
  // Printing a digit of sink makes the results of the loops observable, so the compiler can't drop
  // the work.
  std::printf("ratio = dashboard ÷ reference (below 1: the dashboard is faster); goal: at most 2 (%zu)\n", sink % 10);
  return 0;
}
