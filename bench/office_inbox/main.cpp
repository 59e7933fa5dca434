// The office inbox: GET /api/v1/orders?sort=name&size=50&page=3 answered in process over the rows of a
// fake reader (judgement under the default workflow, intake approvals, pending writes, labels, sort by
// name, page), beside RapidJSON writing all the same rows. The ratio is inbox ÷ reference; the goal
// is at most 4.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "base/http/mux.h"
#include "bench/best_time.h"
#include "bench/office_rows.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/orders_routes.h"
#include "server/internal/httpapi/sessions.h"

namespace {

namespace httpapi = veltrano::httpapi;
namespace orders = veltrano::orders;
namespace time = veltrano::time;
using veltrano::Context;
using veltrano::Result;
using Clock = std::chrono::steady_clock;

// Used for the rows' creation times and for the fake clock, so the ages of the orders do not
// depend on when the benchmark runs.
const time::Time kNow = time::Date(2026, 3, 20, 12, 0, 0);

// The empty braces select the default OfficeRowShape. Row i depends on i alone, so two calls give
// equal lists.
std::vector<orders::OfficeRow> rowsOf(int n) {
  std::vector<orders::OfficeRow> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) rows.push_back(veltrano::bench::SyntheticOfficeRow(i, kNow, {}));
  return rows;
}

// Serves both read interfaces from one list and ignores tenant, filter and time. The rows are
// returned by copy, so copying the whole list is part of the timed request.
class reader final : public httpapi::OfficeOrderReader, public httpapi::OfficeInboxReader {
 public:
  explicit reader(std::vector<orders::OfficeRow> rows) : rows_(std::move(rows)) {}
  Result<std::vector<orders::OfficeRow>> OfficeOrders(const Context&, const veltrano::tenant::ID&,
                                                      const orders::OfficeFilter&, time::Time) override {
    return rows_;
  }
  Result<std::pair<std::vector<orders::OfficeRow>, std::vector<orders::DeliveryOption>>> OfficeInbox(
      const Context&, const veltrano::tenant::ID&, time::Time) override {
    // The two codes match the "DHL" and "DPD" delivery methods that the default row shape hands
    // out.
    return std::pair{rows_, std::vector<orders::DeliveryOption>{{"DHL", "DHL Paket"}, {"DPD", "DPD Classic"}}};
  }

 private:
  std::vector<orders::OfficeRow> rows_;
};

// Intake approval is switched on but needs no storage. The single-order calls and Approvals answer
// with default values, while ApprovalsWith marks some orders as needing release.
class approvals final : public httpapi::OrderIntakeApprovals {
 public:
  Result<orders::IntakeApproval> Approval(const Context&, const veltrano::tenant::ID&, const orders::Order&) override {
    return orders::IntakeApproval{};
  }
  Result<std::vector<orders::IntakeApproval>> Approvals(const Context&, const veltrano::tenant::ID&,
                                                        const std::vector<orders::Order>& list) override {
    // One default approval per order, so the result lines up with list by index and is empty for
    // an empty list.
    return std::vector<orders::IntakeApproval>(list.size());
  }
  Result<std::vector<orders::IntakeApproval>> ApprovalsWith(const Context&, const veltrano::tenant::ID&, bool,
                                                            const veltrano::workflow::Policy&,
                                                            const std::vector<orders::Order>& list) override {
    std::vector<orders::IntakeApproval> out(list.size());
    // Marks entries 0, 3, 6 and so on, which gives the inbox a mix of orders with and without a
    // required approval. A list of 200 orders gets 67 marked.
    for (std::size_t i = 0; i < out.size(); i += 3) out[i].Required = true;
    return out;
  }
  Result<orders::IntakeApproval> Approve(const Context&, const veltrano::tenant::ID&, const orders::OrderNumber&,
                                         const httpapi::ReleaseApprover&) override {
    return orders::IntakeApproval{};
  }
  Result<bool> Enabled(const Context&, const veltrano::tenant::ID&) override { return true; }
};

// The reference: every row written once with RapidJSON, the names joined as the inbox joins them.
std::size_t reference(const std::vector<orders::OfficeRow>& rows) {
  // The buffer starts empty on each call, so its growth is part of the reference time.
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> w(out);
  w.StartArray();
  for (const orders::OfficeRow& r : rows) {
    w.StartObject();
    w.Key("orderNumber");
    // The temporary string lives until the end of the statement, and the writer has copied its
    // characters by then.
    w.String(r.Number.String().c_str());
    w.Key("shopId");
    w.String(r.ShopID.c_str());
    w.Key("createdAt");
    w.String(r.CreatedAt.FormatRFC3339().c_str());
    w.Key("name");
    w.String((r.FirstName + " " + r.LastName).c_str());
    // The key is left out when the value is unknown, which is the case for each 17th row: 589 of
    // 10,000.
    if (r.ValueKnown) {
      w.Key("value");
      w.Double(r.Value);
    }
    w.Key("deliveryValue");
    w.String(r.SourceDeliveryValue().c_str());
    w.Key("paymentAttribute");
    w.String(r.PaymentAttribute.c_str());
    w.Key("reservationStatus");
    w.String(orders::String(r.Status).c_str());
    w.Key("paymentStatus");
    w.String(orders::String(r.Payment).c_str());
    w.Key("prescriptionStatus");
    w.String(orders::String(r.Prescription).c_str());
    w.Key("channel");
    w.String(orders::WireString(r.Channel).c_str());
    w.Key("hasCustomerMessage");
    w.Bool(r.HasCustomerMessage);
    w.Key("hasInternalNote");
    w.Bool(r.HasInternalNote);
    w.EndObject();
  }
  w.EndArray();
  // Returning the size gives the caller something to add to its sink, so the writing has a visible
  // use.
  return out.GetSize();
}

using veltrano::bench::best;

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  // The tiny run still exercises the complete request path, with 200 rows and a single round.
  const int n = tiny ? 200 : 10000;
  const int rounds = tiny ? 1 : 20;
  auto rows = rowsOf(n);

  httpapi::OrdersDeps deps;
  // The reader gets its own copy of the rows; the original stays here for the reference to write.
  deps.Office = std::make_shared<reader>(rows);
  deps.Intake = std::make_shared<approvals>();
  // A fixed clock at kNow, the time from which the rows' creation times were counted back.
  deps.Now = std::make_shared<time::FakeClock>(kNow);
  auto mux = std::make_shared<veltrano::http::ServeMux>();
  {
    // Needed for registration alone. It works on the mux by reference, and the mux goes on to
    // serve the requests after this scope ends.
    httpapi::recordingMux rec(*mux);
    // deps is moved into a shared constant object, so it must be completely filled in before this
    // point.
    httpapi::RegisterOrders(rec, std::make_shared<const httpapi::OrdersDeps>(std::move(deps)));
  }
  // Built once and placed in each request's context below, so the timed request starts with a
  // session already present.
  veltrano::auth::Session session;
  session.Subject = "user-1";
  session.Version = 1;
  session.Scope = veltrano::authz::Scope::Tenant;
  session.Tenant = veltrano::tenant::MustParse("apotheke");
  session.Role = veltrano::authz::Role::Pharmacist;

  // Collects sizes from both measurements and is printed at the end, so the compiler cannot
  // discard their work.
  std::size_t sink = 0;
  bool failed = false;
  // Building the request and attaching the session are inside the timed function, as each round
  // needs a fresh request.
  const double inbox = best(rounds, [&] {
    auto r = veltrano::http::NewRequest("GET", "/api/v1/orders?sort=name&size=50&page=3", "");
    Context ctx = httpapi::withCarriedSession(r.Context(), httpapi::carriedSession{session, "session-key"});
    auto rec = veltrano::http::ServeInProcess(*mux, r.WithContext(ctx));
    // Noted here and checked after the rounds. A single bad answer is enough to end with status 1
    // before any figure is printed.
    if (!rec.has_value() || rec->Code != 200) failed = true;
    if (rec.has_value()) sink += rec->Body.size();
  });
  if (failed) {
    std::fprintf(stderr, "office_inbox bench: the inbox did not answer 200\n");
    return 1;
  }
  // Uses the same number of rounds and the same rows. It runs after the inbox has been checked, so
  // a failing inbox costs no reference time.
  const double ref = best(rounds, [&] { sink += reference(rows); });
  std::printf("%-40s %10s %12s %7s\n", "case", "inbox ms", "rapidjson ms", "ratio");
  std::printf("%-40s %10.3f %12.3f %7.2f\n", ("sort=name&size=50&page=3; " + std::to_string(n) + " rows").c_str(),
              inbox, ref, inbox / ref);
  std::printf("ratio = inbox ÷ reference (below 1: the inbox is faster); goal: at most 4 (%zu)\n", sink % 10);
  return 0;
}
