// The pickup terminal's event log over a year of events on the cluster the run script started (VT_PG_*
// variables): one page of the log view (GET /log with a "from" filter, answered in process) and the due
// scan of a reading pass, each beside a bare libpq listing of the same rows, newest first, in the same
// run. Goals: each within 2 times its listing, and the due scan opens only the events of the last 48
// hours. Arguments: --tiny, --full, or --sized EVENTS.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "base/context.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/json/value.h"
#include "base/time/time.h"
#include "bench/bare_rows.h"
#include "bench/best_time.h"
#include "bench/migrated_store.h"
#include "bench/must.h"
#include "server/internal/store/storetest/cipher.h"
#include "server/internal/store/storetest/hooks.h"
#include "server/internal/store/storetest/storetest.h"
#include "server/internal/tenant/tenant.h"
#include "server/plugins/pickup-terminal/terminal.h"

namespace vt = veltrano;
namespace pt = veltrano::plugins::pickupterminal;
namespace storetest = veltrano::store::storetest;
using veltrano::bench::Die;
using veltrano::bench::Must;
using namespace std::chrono_literals;

namespace {

constexpr vt::time::Duration kYear = 24h * 365;
constexpr vt::time::Duration kDueWindow = 48h;
constexpr vt::time::Duration kFrom = 24h * 30;
constexpr int kLinesPerFile = 4;
constexpr int kPerTransaction = 1000;

struct Sizes {
  int events;
  int rounds;
};

// The log's events with what the terminal writes after processing: most carried out, some skipped, a
// few failed for good (none due). Files of four lines, claimed evenly over the year before now and read
// a second after their claim, oldest first, so that read time follows creation order.
struct Seeded {
  int window = 0;  // events read within the due window
};

std::string Two(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

pt::Event EventAt(int n, vt::time::Time readAt) {
  const bool in = n % kLinesPerFile < 2;
  const std::string order = "B-" + std::to_string(100000 + n / 2);
  const std::string code = std::to_string(100000 + (n * 7919) % 900000);
  const vt::time::Time occurred = readAt.Add(-5min);
  const vt::time::Civil c = vt::time::Fields(occurred);
  pt::Event e;
  e.Direction = in ? "in" : "out";
  e.OrderNumber = order;
  e.DeviceStatus = in ? "30" : "40";
  e.PickupCode = code;
  e.Customer = "K" + std::to_string(n % 300);
  e.Compartment = "A" + std::to_string(n % 48);
  e.OccurredAt = occurred;
  e.ReadAt = readAt;
  e.Raw = std::string(in ? "Ein," : "Aus,") + order + "," + e.DeviceStatus + "," + code + "," + e.Customer + "," +
          e.Compartment + "," + Two(c.day) + "." + Two(c.month) + "." + std::to_string(c.year) + " " + Two(c.hour) +
          ":" + Two(c.minute) + ":" + Two(c.second);
  e.File = "terminal.csv";
  e.Attempts = 1;
  e.ProcessedAt = readAt.Add(2s);
  e.Reference = order;
  if (n % 25 == 0) {
    e.Outcome = std::string(pt::kFailed);
    e.Attempts = 6;
    e.Code = "plugin.order_not_found";
  } else if (n % 10 == 0) {
    e.Outcome = std::string(pt::kSkipped);
    e.Code = "plugin.pickup-terminal.device_status_ignored";
  } else {
    e.Outcome = std::string(pt::kDone);
    e.Status = in ? "pickupready" : "complete";
    e.Mailed = in;
  }
  return e;
}

// The claim of the event numbered n: its file's, the files spread evenly over the year before now.
vt::time::Time ClaimOfEvent(int n, int events, vt::time::Time now) {
  const vt::time::Duration step = kYear / events;
  return now.Add(-kYear).Add(step * (n / kLinesPerFile * kLinesPerFile));
}

// Through the terminal's own create, a thousand events a transaction.
Seeded Seed(const vt::plugin::Host& host, const vt::tenant::ID& t, int events, vt::time::Time now) {
  const vt::Context ctx = vt::plugin::WithPharmacy(vt::Context(), t);
  Seeded out;
  for (int from = 0; from < events; from += kPerTransaction) {
    const int to = std::min(from + kPerTransaction, events);
    Must(host.InTx(ctx,
                   [&](const vt::plugin::Host& tx) -> vt::Error {
                     const pt::Terminal terminal = pt::NewTerminal(tx);
                     for (int n = from; n < to; ++n) {
                       const vt::time::Time claim = ClaimOfEvent(n, events, now);
                       const std::string id = pt::EventID(claim.UnixNano(), n % kLinesPerFile + 1);
                       if (vt::Error err = terminal.record(ctx, t, id, EventAt(n, claim.Add(1s)))) return err;
                     }
                     return {};
                   }),
         "seed events");
  }
  for (int n = 0; n < events; ++n) {
    if (!ClaimOfEvent(n, events, now).Add(1s).Before(now.Add(-kDueWindow))) ++out.window;
  }
  return out;
}

void Exec(PGconn* c, const char* sql) {
  PGresult* r = PQexec(c, sql);
  if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(std::string(sql) + ": " + PQerrorMessage(c));
  PQclear(r);
}

// The newest rows of the collection, as the store lists them, in one read-only transaction as the
// superuser (row security binds the others).
std::int64_t BareNewest(PGconn* c, const vt::tenant::ID& t, const vt::store::Collection& events, std::int64_t rows,
                        std::size_t& bytes) {
  Exec(c, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  const std::int64_t read = vt::bench::ReadRows(c,
                                                "SELECT id, payload, version, created_at, updated_at FROM documents "
                                                "WHERE tenant = $1 AND collection = $2 "
                                                "ORDER BY created_at DESC, id DESC LIMIT $3",
                                                {t.String(), events.String(), std::to_string(rows)}, bytes);
  Exec(c, "COMMIT");
  return read;
}

}  // namespace

int main(int argc, char** argv) {
  vt::bench::name = "bench pickup-log";
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  Sizes sz = tiny ? Sizes{400, 1} : Sizes{200000, 5};
  // "--sized EVENTS": a smaller log, for a machine without room or time for the full one.
  if (argc > 2 && std::string_view(argv[1]) == "--sized") sz = {std::atoi(argv[2]), 5};
  if (sz.events < kLinesPerFile) Die("at least 4 events");
  auto server = storetest::FromEnvironment();
  if (!server) Die("no PostgreSQL (VT_PG_* variables): run through scripts/bench");
  const vt::tenant::ID t = vt::tenant::MustParse("bench-pickup-log");
  auto migrated =
      Must(vt::bench::OpenMigratedStore(*server, std::make_shared<storetest::TestCipher>(), "bench_pickup_log"),
           "migrated store");
  // Counts the pages the terminal lists, to show how far the due scan reaches back.
  int pages = 0;
  auto counted = std::make_shared<storetest::HookStore>(migrated.store, [&pages](const storetest::Call& call) {
    if (call.op == "List") ++pages;
    return storetest::Action{};
  });
  const vt::time::Time now = vt::time::Now();
  const vt::plugin::Host host =
      vt::plugin::NewHost(counted, pt::Declaration(), std::make_shared<vt::time::FakeClock>(now), {});
  const pt::Terminal terminal = pt::NewTerminal(host);
  const vt::Context ctx = vt::plugin::WithPharmacy(vt::Context(), t);
  const Seeded seeded = Seed(host, t, sz.events, now);

  vt::http::ServeMux mux;
  for (const vt::plugin::Route& route : Must(pt::Declaration()->Routes(host), "routes")) {
    mux.HandleFunc(route.Pattern(), route.Handler);
  }
  const std::string target = "/api/v1/plugins/pickup-terminal/log?from=" + now.Add(-kFrom).FormatRFC3339();
  std::size_t listed = 0;
  bool cursor = false;
  const double page = vt::bench::best(sz.rounds, [&] {
    vt::http::Request r = vt::http::NewRequest("GET", target, "");
    r.SetContext(ctx);
    const vt::http::ResponseRecorder rec = Must(vt::http::ServeInProcess(mux, std::move(r)), "log view");
    if (rec.Code != 200) Die("log view: " + std::to_string(rec.Code) + " " + rec.Body);
    const vt::json::Value v = Must(vt::json::Parse(rec.Body), "log view answer");
    listed = v.Find("events")->Items().size();
    cursor = !v.Find("nextCursor")->IsNull();
  });

  const pt::Settings settings;
  int duePages = 0;
  const double due = vt::bench::best(sz.rounds, [&] {
    pages = 0;
    Must(terminal.processDue(ctx, t, settings), "due scan");
    duePages = pages;
  });

  PGconn* c = PQconnectdb(server->KeyValue(server->superuser, migrated.db->name()).c_str());
  if (PQstatus(c) != CONNECTION_OK) Die(std::string("connect: ") + PQerrorMessage(c));
  std::size_t touched = 0;
  // The view opens the page's events and the one after them that sets the cursor.
  const auto pageRows = static_cast<std::int64_t>(listed) + (cursor ? 1 : 0);
  std::int64_t pageRead = 0;
  const double pageRef =
      vt::bench::best(sz.rounds, [&] { pageRead = BareNewest(c, t, terminal.events, pageRows, touched); });
  // The due scan opens the events of the window and the first one before it.
  const std::int64_t dueRows = std::min(seeded.window + 1, sz.events);
  std::int64_t dueRead = 0;
  const double dueRef =
      vt::bench::best(sz.rounds, [&] { dueRead = BareNewest(c, t, terminal.events, dueRows, touched); });
  PQfinish(c);

  std::printf("\nPickup terminal log, %d events over a year on PostgreSQL (fast settings), %s\n", sz.events,
              tiny ? "tiny: each operation once" : "best of 5 runs per figure");
  std::printf("log page: %zu events%s; reference: bare libpq listing of the same %lld rows newest first, %.2f ms\n",
              listed, cursor ? " and a cursor" : "", static_cast<long long>(pageRead), pageRef);
  std::printf(
      "due scan: %d events read in the last 48 h, %lld opened with the first one before, %d store pages of 200; "
      "reference: the same %lld rows, %.2f ms\n",
      seeded.window, static_cast<long long>(dueRows), duePages, static_cast<long long>(dueRead), dueRef);
  std::printf("%-48s %10s %10s %7s  %s\n", "operation", "ms", "ref ms", "ratio", "goal");
  std::printf("%-48s %10.2f %10.2f %7.2f  %s\n", "GET /log?from=30 days ago (limit 200)", page, pageRef, page / pageRef,
              "<= 2.00");
  std::printf("%-48s %10.2f %10.2f %7.2f  %s\n", "due scan (processDue, nothing due)", due, dueRef, due / dueRef,
              "<= 2.00");
  Must(migrated.store->Close(), "close");
  return 0;
}
