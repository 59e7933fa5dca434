// The first protocol list after a start: a fresh store and repository over a filled journal, timed from
// opening the store to the first page of 50 (the whole journal read, opened, decoded and indexed),
// beside PostgreSQL's own first read of the same rows over a new bare libpq connection. The bare read
// leaves every payload sealed, which no reader of the journal may: the reference the goal is judged by
// also opens each payload with the same cipher, as any read of the journal must (the bare read is shown
// beside it). The goal is at most 1.5, and no pharmacy waits a second.
#include "bench/protocol_list/first_list.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include <libpq-fe.h>

#include "bench/bare_rows.h"
#include "bench/migrated_store.h"
#include "bench/must.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/repository/weighing/internal.h"
#include "server/internal/repository/weighing/testing.h"
#include "server/internal/repository/weighing/weighing.h"
#include "server/internal/store/postgres/journal.h"
#include "server/internal/store/postgres/store.h"
#include "server/internal/store/storetest/cipher.h"
#include "server/internal/store/storetest/storetest.h"

namespace veltrano::bench {
namespace {

namespace domain = veltrano::weighing;
namespace repo = veltrano::repository::weighing;
using Clock = std::chrono::steady_clock;

class noOrders final : public domain::OrderSource {
 public:
  Result<domain::Order> Order(const Context&, const tenant::ID&, const domain::OrderNumber&) override {
    return Fail(domain::kErrOrderUnknown);
  }
};

// Entry n: a new order, or every tenth a second revision of an order filed seven entries before.
domain::Record entry(int n) {
  const bool revision = n % 10 == 0 && n > 7;
  domain::Record r = repo::testing::ScaleRecord("P-" + std::to_string(revision ? n - 7 : n), 10'000 + n % 50);
  r.Revision = revision ? 2 : 1;
  r.Customer = {"Kunde", "Muster" + std::to_string(n % 997)};
  r.Items.front().BatchNumber = "B-" + std::to_string(n % 400);
  r.RecordedAt = time::Date(2026, 3, 2, 8, 0, 0).Add(std::chrono::seconds(n));
  return r;
}

void fill(store::Store& st, const tenant::ID& t, int rows) {
  for (int at = 0; at < rows;) {
    const int end = std::min(rows, at + 500);
    Must(st.InTx(Context(),
                 [&](store::Store& tx) -> Error {
                   for (int n = at + 1; n <= end; ++n) {
                     const domain::Record r = entry(n);
                     auto payload = repo::detail::encodeRecord(r);
                     if (!payload) return payload.error();
                     auto e = tx.Journal().Append(Context(), t, r.Order.String(), *payload);
                     if (!e) return e.error();
                   }
                   return Error();
                 }),
         "fill");
    at = end;
  }
}

// Every journal row of t over a new connection in single-row mode, each payload opened when open is set.
std::int64_t bareRead(const std::string& conninfo, const tenant::ID& t, const store::Cipher* open,
                      std::size_t& touched) {
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (PQstatus(c) != CONNECTION_OK) Die(PQerrorMessage(c));
  auto opened = [&](const PGresult* r) {
    const std::string_view sealed(PQgetvalue(r, 0, 2), static_cast<std::size_t>(PQgetlength(r, 0, 2)));
    touched += Must(open->Open(t, store::postgres::kJournalPurpose, sealed), "open a payload").size();
  };
  const std::int64_t rows = ReadRows(
      c, "SELECT seq, ref_token, payload, prev_hash, hash, created_at FROM journal WHERE tenant = $1 ORDER BY seq",
      {t.String()}, touched, open != nullptr ? std::function<void(const PGresult*)>(opened) : nullptr);
  PQfinish(c);
  return rows;
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

void FirstListAfterStart(bool tiny) {
  name = "protocol_list bench";
  auto server = store::storetest::FromEnvironment();
  if (!server) Die("no PostgreSQL (VT_PG_* variables)");
  const int rows = tiny ? 200 : 100'000;
  const int rounds = tiny ? 1 : 3;
  auto cipher = std::make_shared<store::storetest::TestCipher>();
  MigratedStore migrated = Must(OpenMigratedStore(*server, cipher, "bench_protocol_list"), "migrated store");
  const tenant::ID t = tenant::MustParse("apotheke");
  fill(*migrated.store, t, rows);
  const std::string dbname = migrated.db->name();
  Must(AdminExec(*server, dbname, "VACUUM ANALYZE journal"), "analyze");
  const std::string appConn = server->KeyValue(server->app, dbname);
  const std::string refConn = server->KeyValue(server->superuser, dbname);

  double first = 1e30;
  double bare = 1e30;
  double opened = 1e30;
  std::size_t touched = 0;
  for (int round = 0; round < rounds; ++round) {
    const store::Cipher* const readers[] = {nullptr, cipher.get()};
    for (const store::Cipher* open : readers) {
      const auto start = Clock::now();
      const std::int64_t read = bareRead(refConn, t, open, touched);
      (open != nullptr ? opened : bare) = std::min(open != nullptr ? opened : bare, msSince(start));
      if (read != rows) Die("reference read " + std::to_string(read) + " rows");
    }
    {
      const auto start = Clock::now();
      std::shared_ptr<store::Store> st = Must(store::postgres::Open(Context(), appConn, cipher), "open store");
      auto protocols = std::make_shared<repo::Repository>(st);
      auto orders = std::make_shared<noOrders>();
      auto service =
          Must(domain::Service::New(domain::Deps{orders, orders, nullptr, protocols,
                                                 std::make_shared<time::FakeClock>(), nullptr, nullptr, nullptr}),
               "service");
      const auto page = Must(service->Protocols(Context(), t, 50, ""), "first list");
      first = std::min(first, msSince(start));
      if (page.size() != 50) Die("first list: " + std::to_string(page.size()) + " rows");
      Must(st->Close(), "close");
    }
  }
  // The journal's verification over the same chain: every entry opened and its link checked.
  double verified = 1e30;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    const auto v = Must(migrated.store->Journal().Verify(Context(), t), "verify");
    verified = std::min(verified, msSince(start));
    if (!v.OK() || v.Entries != rows) Die("verify: " + std::to_string(v.Entries) + " entries");
  }
  std::printf("\n%-44s %10s %14s %7s\n", "journal verification", "ms", "read+open ms", "ratio");
  std::printf("%-44s %10.1f %14.1f %7.2f\n", (std::to_string(rows) + " journal entries").c_str(), verified, opened,
              verified / opened);
  std::printf("\n%-44s %10s %14s %7s %14s %7s\n", "first list after a start (limit 50)", "ms", "read+open ms", "ratio",
              "bare read ms", "ratio");
  std::printf("%-44s %10.1f %14.1f %7.2f %14.1f %7.2f\n", (std::to_string(rows) + " journal entries").c_str(), first,
              opened, first / opened, bare, first / bare);
  std::printf(
      "ratio = open the store, a fresh repository, Protocols(limit 50) ÷ a new libpq connection reading every "
      "journal row of the pharmacy and opening each payload (beside it: without opening); goal: at most 1.5 "
      "against read+open, and below 1 s (%zu)\n",
      touched % 10);
  Must(migrated.store->Close(), "close");
}

}  // namespace veltrano::bench
