// The pickup terminal's event log over a year of events on the cluster the run script started (VT_PG_*
// variables): one page of the log view (GET /log with a "from" filter, answered in process) and the due
// scan of a reading pass, each beside a bare libpq listing of the same pages, newest first, in the same
// run. Goals: each within 2 times its listing, and the due scan opens only the events of the last 48
// hours. Arguments: --tiny, --full, or --sized EVENTS.
//
// The listing reads what the log's scan must read: pages of 200 documents and the row after them that
// says another page follows, as many pages as the scan listed, each document opened with the store's
// cipher (the events are sealed). A listing of only the rows the terminal looks at, left sealed, would
// leave out the second page the 201st event needs and the envelopes every store read opens. The table
// is analysed after the seed, as autovacuum keeps it: without statistics the planner takes the log for a
// few rows and sorts all of them for each page, the same for the store and the listing.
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
#include "bench/best_time.h"
#include "bench/migrated_store.h"
#include "bench/must.h"
#include "server/internal/store/store.h"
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
constexpr int kScanPage = 200;  // the documents of one page of the log's scan
// Each figure takes milliseconds: the best of many runs, so that a busy machine's stalls drop out.
constexpr int kRounds = 20;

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

// The first pages of the collection newest first, as the store lists them for the scan: kScanPage
// documents a page and the row after them, the next page after the last document's (created_at, id), each
// document opened. The documents opened. Each page is read as the store must read it: as the application's
// role, under row security, in a transaction of its own that names the pharmacy first (a read in one
// transaction as the superuser, whom row security does not bind, left that work out of the reference).
std::int64_t BarePages(PGconn* c, const vt::tenant::ID& t, const vt::store::Collection& events,
                       const vt::store::Cipher& cipher, int pages, std::size_t& bytes) {
  static constexpr const char* kFirst =
      "SELECT id, payload, version, created_at, updated_at FROM documents "
      "WHERE tenant = $1 AND collection = $2 ORDER BY created_at DESC, id DESC LIMIT $3";
  static constexpr const char* kNext =
      "SELECT id, payload, version, created_at, updated_at FROM documents "
      "WHERE tenant = $1 AND collection = $2 AND (created_at, id) < ($4, $5) "
      "ORDER BY created_at DESC, id DESC LIMIT $3";
  constexpr Oid kTimestamptz = 1184;
  const std::string tenant = t.String(), collection = events.String(), limit = std::to_string(kScanPage + 1);
  const std::string purpose = vt::store::DocumentPurpose(events);
  std::string createdAt, lastID;  // the last opened document's, created_at in binary form
  std::int64_t opened = 0;
  for (int p = 0; p < pages; ++p) {
    Exec(c, "BEGIN");
    const char* scope[] = {tenant.c_str()};
    PGresult* set =
        PQexecParams(c, "SELECT set_config('app.tenant', $1, true)", 1, nullptr, scope, nullptr, nullptr, 1);
    if (PQresultStatus(set) != PGRES_TUPLES_OK) Die(std::string("reference scope: ") + PQerrorMessage(c));
    PQclear(set);
    const char* values[] = {tenant.c_str(), collection.c_str(), limit.c_str(), createdAt.data(), lastID.c_str()};
    const int lengths[] = {0, 0, 0, static_cast<int>(createdAt.size()), 0};
    const int formats[] = {0, 0, 0, 1, 0};
    const Oid types[] = {0, 0, 0, kTimestamptz, 0};
    PGresult* r = PQexecParams(c, p == 0 ? kFirst : kNext, p == 0 ? 3 : 5, types, values, lengths, formats, 1);
    if (PQresultStatus(r) != PGRES_TUPLES_OK) Die(std::string("reference page: ") + PQerrorMessage(c));
    const int rows = PQntuples(r);
    const int open = std::min(rows, kScanPage);
    for (int i = 0; i < open; ++i) {
      const std::string_view sealed(PQgetvalue(r, i, 1), static_cast<std::size_t>(PQgetlength(r, i, 1)));
      bytes += Must(cipher.Open(t, purpose, sealed), "reference open").size();
      for (const int f : {0, 2, 3, 4}) bytes += static_cast<unsigned char>(PQgetvalue(r, i, f)[0]);
    }
    opened += open;
    const bool more = rows > kScanPage;
    if (more) {
      createdAt.assign(PQgetvalue(r, open - 1, 3), static_cast<std::size_t>(PQgetlength(r, open - 1, 3)));
      lastID.assign(PQgetvalue(r, open - 1, 0), static_cast<std::size_t>(PQgetlength(r, open - 1, 0)));
    }
    PQclear(r);
    Exec(c, "COMMIT");
    if (!more) break;
  }
  return opened;
}

}  // namespace

int main(int argc, char** argv) {
  vt::bench::name = "bench pickup-log";
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  Sizes sz = tiny ? Sizes{400, 1} : Sizes{200000, kRounds};
  // "--sized EVENTS": a smaller log, for a machine without room or time for the full one.
  if (argc > 2 && std::string_view(argv[1]) == "--sized") sz = {std::atoi(argv[2]), kRounds};
  if (sz.events < kLinesPerFile) Die("at least 4 events");
  auto server = storetest::FromEnvironment();
  if (!server) Die("no PostgreSQL (VT_PG_* variables): run through scripts/bench");
  const vt::tenant::ID t = vt::tenant::MustParse("bench-pickup-log");
  const auto cipher = std::make_shared<storetest::TestCipher>();
  auto migrated = Must(vt::bench::OpenMigratedStore(*server, cipher, "bench_pickup_log"), "migrated store");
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
  PGconn* admin = PQconnectdb(server->KeyValue(server->superuser, migrated.db->name()).c_str());
  if (PQstatus(admin) != CONNECTION_OK) Die(std::string("connect: ") + PQerrorMessage(admin));
  PGconn* c = PQconnectdb(server->KeyValue(server->app, migrated.db->name()).c_str());
  if (PQstatus(c) != CONNECTION_OK) Die(std::string("connect: ") + PQerrorMessage(c));
  // The statistics autovacuum keeps for a filled log. Without them the planner takes the collection for a
  // few rows and sorts all 200,000 for each page, the reference's custom plans as the first of the
  // store's, and the figures measure that plan rather than the log.
  Exec(admin, "ANALYZE documents");
  PQfinish(admin);

  vt::http::ServeMux mux;
  for (const vt::plugin::Route& route : Must(pt::Declaration()->Routes(host), "routes")) {
    mux.HandleFunc(route.Pattern(), route.Handler);
  }
  const std::string target = "/api/v1/plugins/pickup-terminal/log?from=" + now.Add(-kFrom).FormatRFC3339();
  std::string answer;
  int viewPages = 0;
  const double page = vt::bench::best(sz.rounds, [&] {
    pages = 0;
    vt::http::Request r = vt::http::NewRequest("GET", target, "");
    r.SetContext(ctx);
    vt::http::ResponseRecorder rec = Must(vt::http::ServeInProcess(mux, std::move(r)), "log view");
    if (rec.Code != 200) Die("log view: " + std::to_string(rec.Code) + " " + rec.Body);
    answer = std::move(rec.Body);
    viewPages = pages;
  });
  // Read back once, outside the timing: the client's work, not the view's.
  const vt::json::Value v = Must(vt::json::Parse(answer), "log view answer");
  const std::size_t listed = v.Find("events")->Items().size();
  const bool cursor = !v.Find("nextCursor")->IsNull();

  const pt::Settings settings;
  int duePages = 0;
  const double due = vt::bench::best(sz.rounds, [&] {
    pages = 0;
    Must(terminal.processDue(ctx, t, settings), "due scan");
    duePages = pages;
  });

  std::size_t touched = 0;
  std::int64_t pageRead = 0;
  const double pageRef =
      vt::bench::best(sz.rounds, [&] { pageRead = BarePages(c, t, terminal.events, *cipher, viewPages, touched); });
  // The due scan looks at the events of the window and the first one before it.
  const std::int64_t dueRows = std::min(seeded.window + 1, sz.events);
  std::int64_t dueRead = 0;
  const double dueRef =
      vt::bench::best(sz.rounds, [&] { dueRead = BarePages(c, t, terminal.events, *cipher, duePages, touched); });
  PQfinish(c);

  std::printf(
      "\nPickup terminal log, %d events over a year on PostgreSQL (fast settings), %s\n", sz.events,
      tiny ? "tiny: each operation once" : ("best of " + std::to_string(sz.rounds) + " runs per figure").c_str());
  std::printf(
      "log page: %zu events%s, %d store pages of 200; reference: bare libpq listing of the same pages newest first, "
      "%lld documents opened, %.2f ms\n",
      listed, cursor ? " and a cursor" : "", viewPages, static_cast<long long>(pageRead), pageRef);
  std::printf(
      "due scan: %d events read in the last 48 h, %lld looked at with the first one before, %d store pages of 200; "
      "reference: the same pages, %lld documents opened, %.2f ms\n",
      seeded.window, static_cast<long long>(dueRows), duePages, static_cast<long long>(dueRead), dueRef);
  std::printf("%-48s %10s %10s %7s  %s\n", "operation", "ms", "ref ms", "ratio", "goal");
  std::printf("%-48s %10.2f %10.2f %7.2f  %s\n", "GET /log?from=30 days ago (limit 200)", page, pageRef, page / pageRef,
              "<= 2.00");
  std::printf("%-48s %10.2f %10.2f %7.2f  %s\n", "due scan (processDue, nothing due)", due, dueRef, due / dueRef,
              "<= 2.00");
  Must(migrated.store->Close(), "close");
  return 0;
}
