// The print log's Record and List(100) on a log at its 500-entry cap beside the same on logs of about
// ten entries, in the same run, alternating rounds; the store runs on the cluster the run script
// started (VT_PG_* variables), with the keyring's "VTE2:" envelopes as the store cipher.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "server/internal/crypto/crypto.h"
#include "server/internal/repository/printing/log.h"
#include "server/internal/store/postgres/store.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace vt = veltrano;
namespace store = veltrano::store;
namespace pg = veltrano::store::postgres;
namespace printing = veltrano::repository::printing;
using Clock = std::chrono::steady_clock;

namespace {

// Ends the process with status 1 through std::exit, which does not unwind the stack: stores and
// connections held by locals are not closed by their destructors. As it never returns, callers
// need no path after it.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench printlog: %s\n", what.c_str());
  std::exit(1);
}

// An empty variable counts as missing, so a blank host or password stops the run here rather than
// yielding a broken connection string.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') Die(std::string("missing ") + name);
  return v;
}

// Takes the result by value so that the value can be moved out to the caller, who then owns it.
template <class T>
T Must(vt::Result<T> r, std::string_view what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}
// The test is the reverse of the one above: an Error that converts to true means failure, a Result
// that converts to true means success.
void Must(const vt::Error& e, std::string_view what) {
  if (e) Die(std::string(what) + ": " + e.Text());
}

// The store's purpose words travel as the envelope's context.
class KeyringCipher : public store::Cipher {
 public:
  explicit KeyringCipher(vt::crypto::Keyring ring) : ring_(std::move(ring)) {}
  // Seal and Open pass the same tenant, key purpose and purpose words. Change them in both or in
  // neither, since List has to open what Record sealed.
  vt::Result<store::Bytes> Seal(const vt::tenant::ID& tenant, std::string_view purpose,
                                std::string_view plain) const override {
    return ring_.SealIn(tenant, vt::crypto::Purpose::kDocument, purpose, plain);
  }
  vt::Result<store::Bytes> Open(const vt::tenant::ID& tenant, std::string_view purpose,
                                std::string_view sealed) const override {
    return ring_.OpenIn(tenant, vt::crypto::Purpose::kDocument, purpose, sealed);
  }
  // Every field goes through the same kOrderNumber index, so the field's name is put before the
  // value: "7" in field "a" is indexed as "a:7" and stays apart from "b:7".
  vt::Result<std::string> BlindIndex(const vt::tenant::ID& tenant, std::string_view field,
                                     std::string_view value) const override {
    return ring_.BlindIndex(tenant, vt::crypto::Field::kOrderNumber, std::string(field) + ":" + std::string(value));
  }

 private:
  vt::crypto::Keyring ring_;
};

// Each call opens a connection of its own and sends one statement, because PostgreSQL refuses
// CREATE and DROP DATABASE inside a transaction block. Only a command without rows passes; a
// SELECT would end the run.
void Simple(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) Die(std::string("connect: ") + PQerrorMessage(c));
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK) Die(sql + ": " + PQerrorMessage(c));
  PQclear(r);
  PQfinish(c);
}

// The attempt depends on i alone, so equal indices put equal entries into the small and the full
// log. Order numbers repeat after 50, and each multiple of 7 is a failure: of 0 to 9, entries 0
// and 7 carry the error.
printing::Attempt Label(int i) {
  printing::Attempt a;
  a.OrderNumber = "A-" + std::to_string(i % 50);
  a.DocType = "invoice";
  a.Printer = "Zebra ZD421";
  a.StationID = "station-2";
  a.Copies = 1;
  a.Charges = printing::Charges{{"batch", "D-2026-0042"}};
  a.OK = i % 7 != 0;
  if (!a.OK) a.Error = "paper out";
  return a;
}

// Microseconds per call of op over n calls.
double MicrosPerOp(int n, const std::function<void(int)>& op) {
  // One pair of clock readings spans the whole loop, so reading the clock hardly weighs on a call:
  // 200 calls in 300 ms give 1500. n must be above zero, as it is the divisor.
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) op(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string settings = argc > 1 ? argv[1] : "settings of the running cluster";
  const char* tinyEnv = std::getenv("VT_BENCH_TINY");
  const bool tiny = tinyEnv != nullptr && std::string_view(tinyEnv) == "1";
  const int rounds = tiny ? 1 : 5;
  const int ops = tiny ? 5 : 200;
  // The timed loops use the call's index to pick a small log, so there must be at least as many
  // logs as calls.
  const int smallLogs = ops;  // each round records once into every small log

  const std::string host = Env("VT_PG_HOST"), port = Env("VT_PG_PORT");
  const std::string owner = Env("VT_PG_OWNER"), ownerpw = Env("VT_PG_OWNER_PASSWORD");
  const std::string app = Env("VT_PG_APP"), apppw = Env("VT_PG_APP_PASSWORD");
  // Ends in "dbname=" so that each use appends the database it needs.
  const std::string super = "host=" + host + " port=" + port + " user=" + Env("VT_PG_SUPERUSER") +
                            " password=" + Env("VT_PG_SUPERUSER_PASSWORD") + " sslmode=disable dbname=";
  auto conn = [&](const std::string& user, const std::string& pw) {
    return "host=" + host + " port=" + port + " user=" + user + " password=" + pw +
           " dbname=bench_printlog sslmode=disable";
  };
  // Sent through the "postgres" database, since a session cannot drop the one it is connected to.
  // FORCE ends sessions left over from an earlier run, which would block the drop.
  Simple(super + "postgres", "DROP DATABASE IF EXISTS bench_printlog WITH (FORCE)");
  Simple(super + "postgres", "CREATE DATABASE bench_printlog OWNER \"" + owner + "\"");
  // ALTER SCHEMA acts on the connected database, hence the new one here. Owning the schema lets
  // the migrating role create its tables in it.
  Simple(super + "bench_printlog", "ALTER SCHEMA public OWNER TO \"" + owner + "\"");

  auto ring =
      Must(vt::crypto::NewKeyring(Must(vt::crypto::NewMasterKey(std::string(32, 'm')), "master key")), "keyring");
  auto cipher = std::make_shared<KeyringCipher>(ring);
  {
    // The owner's store only migrates and is closed before the measured store opens under the
    // application's role, so the figures come from that role.
    auto ownerStore = Must(pg::Open(vt::Context(), conn(owner, ownerpw), cipher, {pg::WithAppRole(app)}), "open");
    Must(ownerStore->Migrate(vt::Context()), "migrate");
    Must(ownerStore->Close(), "close");
  }
  std::shared_ptr<store::Store> st = Must(pg::Open(vt::Context(), conn(app, apppw), cipher), "open store");
  const auto repo = printing::New(st);
  const vt::Context ctx;
  const vt::time::Time at = vt::time::Now();

  // One log at the cap (and past it, so every recording trims), and many logs of ten entries.
  const vt::tenant::ID full = vt::tenant::MustParse("bench-full");
  // With the cap at 500 this records 520 entries, so trimming has begun before the first timed
  // call.
  for (int i = 0; i < static_cast<int>(printing::kMaxEntries) + 20; ++i) {
    Must(repo->Record(ctx, full, Label(i), at), "fill");
  }
  std::vector<vt::tenant::ID> small;
  for (int t = 0; t < smallLogs; ++t) {
    small.push_back(vt::tenant::MustParse("bench-small-" + std::to_string(t)));
    for (int i = 0; i < 10; ++i) Must(repo->Record(ctx, small.back(), Label(i), at), "fill");
  }
  // A log of one page and a bit: List(100) returns as much as at the cap.
  const vt::tenant::ID page = vt::tenant::MustParse("bench-page");
  // No round records into this log, so it stays at 110 entries and fills a page of 100 each time.
  for (int i = 0; i < 110; ++i) Must(repo->Record(ctx, page, Label(i), at), "fill");
  // Runs after all the fills, so that the planner's statistics describe the filled tables and the
  // plans do not hang on when autovacuum comes by.
  Simple(super + "bench_printlog", "ANALYZE");

  // Pages are compared at equal sizes: List(100) of a ten-entry log returns ten entries, so beside the
  // full log it would measure the page's size, not the log's. List(10) returns ten entries from either
  // log, and List(100) of the full log stands beside the log of 110 entries.
  double recordFull = 1e300, recordSmall = 1e300, listFull = 1e300, listSmall = 1e300, listPage = 1e300;
  double tenFull = 1e300, tenSmall = 1e300;
  // Every round takes all the figures in turn, so a slow spell of the machine touches both sides
  // of a ratio, and the lowest time of each is kept.
  for (int r = 0; r < rounds; ++r) {
    recordSmall = std::min(recordSmall, MicrosPerOp(ops, [&](int i) {
                             Must(repo->Record(ctx, small[static_cast<std::size_t>(i)], Label(i), at), "record");
                           }));
    recordFull =
        std::min(recordFull, MicrosPerOp(ops, [&](int i) { Must(repo->Record(ctx, full, Label(i), at), "record"); }));
    listSmall =
        std::min(listSmall, MicrosPerOp(ops, [&](int i) {
                   // This page is the listing and hides the tenant of the same name.
                   auto page = Must(
                       repo->List(ctx, small[static_cast<std::size_t>(i)], printing::Query{100, "", false}), "list");
                   // A lower bound, because the logs grow: a full run finds 11 entries in the
                   // first round and 15 in the fifth.
                   if (page.Entries.size() < 10) Die("short small page");
                 }));
    tenSmall = std::min(
        tenSmall, MicrosPerOp(ops, [&](int i) {
          auto got = Must(repo->List(ctx, small[static_cast<std::size_t>(i)], printing::Query{10, "", false}), "list");
          if (got.Entries.size() != 10) Die("short small page of ten");
        }));
    tenFull = std::min(tenFull, MicrosPerOp(ops, [&](int) {
                         auto got = Must(repo->List(ctx, full, printing::Query{10, "", false}), "list");
                         if (got.Entries.size() != 10) Die("short page of ten");
                       }));
    listPage = std::min(listPage, MicrosPerOp(ops, [&](int) {
                          auto got = Must(repo->List(ctx, page, printing::Query{100, "", false}), "list");
                          if (got.Entries.size() != 100) Die("short page");
                        }));
    listFull = std::min(listFull, MicrosPerOp(ops, [&](int) {
                          auto page = Must(repo->List(ctx, full, printing::Query{100, "", false}), "list");
                          if (page.Entries.size() != 100) Die("short page");
                        }));
  }
  // Checked after the timing, so it costs the figures nothing: the total must equal the cap
  // exactly, or the "500 entries" column would describe another log.
  const auto sum = Must(repo->Summary(ctx, full), "summary");
  if (sum.Total != static_cast<std::int64_t>(printing::kMaxEntries)) Die("the full log is not at the cap");

  std::printf("\nprint log on PostgreSQL, %s; encrypted \"print-log\" collection, keyring envelopes\n",
              settings.c_str());
  std::printf(
      "method: us per call over %d calls, best of %d alternating rounds; the small logs hold 10 entries and gain "
      "one per round;\nratio = full/small (time per call)\n",
      ops, rounds);
  std::printf("%-26s %14s %14s %7s  %s\n", "operation", "500 entries", "10 entries", "ratio", "goal");
  // The ratio is taken from the unrounded times, so it can differ slightly from the printed
  // columns. Goals are only printed: a ratio above its goal leaves the exit status at 0.
  std::printf("%-26s %14.0f %14.0f %7.2f  %s\n", "Record", recordFull, recordSmall, recordFull / recordSmall,
              "<= 1.50");
  std::printf("%-26s %14.0f %14.0f %7.2f  %s\n", "List(10)", tenFull, tenSmall, tenFull / tenSmall,
              "<= 1.50 (10 entries each)");
  std::printf("%-26s %14.0f %14.0f %7.2f  %s\n", "List(100), vs 110 entries", listFull, listPage, listFull / listPage,
              "<= 1.50 (100 entries each)");
  std::printf("%-26s %14.0f %14.0f %7.2f  %s\n", "List(100)", listFull, listSmall, listFull / listSmall,
              "none: 100 entries vs 10");
  Must(st->Close(), "close");
  return 0;
}
