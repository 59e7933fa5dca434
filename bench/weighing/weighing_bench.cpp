// The protocol lists of one pharmacy over the real journal at growing sizes, on the cluster the run
// script started (VT_PG_* variables). Lists read the repository's kept rows, so a list's cost should not
// grow with the journal; each figure stands beside the same operation at the smallest size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/domain/weighing/service.h"
#include "server/internal/repository/weighing/internal.h"
#include "server/internal/repository/weighing/testing.h"
#include "server/internal/repository/weighing/weighing.h"
#include "server/internal/store/postgres/store.h"
#include "server/internal/store/storetest/cipher.h"
#include "server/internal/store/storetest/storetest.h"
#include "server/internal/tenant/tenant.h"

namespace vt = veltrano;
namespace domain = veltrano::weighing;
namespace repo = veltrano::repository::weighing;
namespace pg = veltrano::store::postgres;
namespace storetest = veltrano::store::storetest;
using Clock = std::chrono::steady_clock;

namespace {

// Being noreturn lets Must go on to use the result after the check without another branch.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench weighing: %s\n", what.c_str());
  std::exit(1);
}

// Unwraps a Result or ends the run, with what naming the step in the message. The overload below
// does the same for calls that return a bare Error.
template <typename T>
T Must(vt::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}
void Must(const vt::Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Text());
}

struct Sizes {
  // In ascending order: the journal only grows during a run, and the first size becomes the
  // reference for the others.
  std::vector<int> rows;
  double seconds;  // per round; 0 runs each operation once
  int rounds;
};

// Stands in for the order source the service needs; the list operations timed here are expected to
// work without finding an order.
class NoOrders final : public domain::OrderSource {
 public:
  vt::Result<domain::Order> Order(const vt::Context&, const vt::tenant::ID&, const domain::OrderNumber&) override {
    return vt::Fail(domain::kErrOrderUnknown);
  }
};

// Entry n: a new order, or every tenth a second revision of an order filed seven entries before.
domain::Record Entry(int n) {
  // Entry 10 is revision 2 of W-3 and entry 20 of W-13. The target number ends in 3, so it is
  // itself a first revision, and no order is revised twice by Fill.
  const bool revision = n % 10 == 0 && n > 7;
  domain::Record r = repo::testing::ScaleRecord("W-" + std::to_string(revision ? n - 7 : n), 10'000 + n % 50);
  r.Revision = revision ? 2 : 1;
  // One second per entry makes filing time follow n. Even entry 100000 falls on 3 March, well
  // before the times given to refiled records.
  r.RecordedAt = vt::time::Date(2026, 3, 2, 8, 0, 0).Add(std::chrono::seconds(n));
  return r;
}

// Entries from+1 .. to, in transactions of 500.
void Fill(vt::store::Store& st, const vt::tenant::ID& t, int from, int to) {
  // From 0 to 1200 this makes transactions ending at 500, 1000 and 1200; an empty range does
  // nothing.
  for (int at = from; at < to;) {
    const int end = std::min(to, at + 500);
    Must(st.InTx(vt::Context(),
                 [&](vt::store::Store& tx) -> vt::Error {
                   for (int n = at + 1; n <= end; ++n) {
                     const domain::Record r = Entry(n);
                     // Encodes and appends straight to the journal, past the repository, so the
                     // repositories meet these entries only when they next read the journal.
                     auto payload = repo::detail::encodeRecord(r);
                     if (!payload) return payload.error();
                     auto e = tx.Journal().Append(vt::Context(), t, r.Order.String(), *payload);
                     if (!e) return e.error();
                   }
                   return vt::Error();
                 }),
         "fill");
    at = end;
  }
}

// Microseconds per call: the best round's mean.
double Time(const Sizes& sz, const std::function<void()>& op) {
  double best = 0;
  for (int round = 0; round < sz.rounds; ++round) {
    int n = 0;
    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    // The test comes after the call, so seconds = 0 still runs op once and n is never 0 in the
    // division.
    do {
      op();
      ++n;
    } while (elapsed() < sz.seconds);
    // Reads the clock again after the loop: 400 calls in one second give 2500 us per call.
    const double us = elapsed() * 1e6 / n;
    // The first round sets best, since its starting 0 would win every comparison.
    best = round == 0 ? us : std::min(best, us);
  }
  return best;
}

struct Row {
  std::string op;
  int rows;
  double us;
  double ref;  // the same at the smallest size
  std::string goal;
};

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const Sizes sz = tiny ? Sizes{{100, 1000}, 0, 1} : Sizes{{1000, 10000, 100000}, 1.0, 3};
  auto server = storetest::FromEnvironment();
  if (!server) Die("no PostgreSQL (VT_PG_* variables): run through scripts/bench");
  auto cipher = std::make_shared<storetest::TestCipher>();
  auto db = Must(storetest::TempDatabase::Create(*server, "bench_weighing"), "create database");
  // PostgreSQL 15 no longer lets ordinary roles create objects in public by default, so the owner
  // role gets the schema before it migrates.
  Must(storetest::AdminExec(*server, db->name(), "ALTER SCHEMA public OWNER TO \"" + server->owner.user + "\""),
       "own the schema");
  {
    // Migration runs under the owner role and that store is closed again; the measurements below
    // use the app role, which is named here through WithAppRole.
    auto owner = Must(pg::Open(vt::Context(), server->KeyValue(server->owner, db->name()), cipher,
                               {pg::WithAppRole(server->app.user)}),
                      "open as owner");
    Must(owner->Migrate(vt::Context()), "migrate");
    Must(owner->Close(), "close");
  }
  std::shared_ptr<vt::store::Store> st =
      Must(pg::Open(vt::Context(), server->KeyValue(server->app, db->name()), cipher), "open store");
  // This repository lives through all sizes and backs the service, so its kept rows carry over
  // from one size to the next.
  auto protocols = std::make_shared<repo::Repository>(st);
  auto orders = std::make_shared<NoOrders>();
  auto service =
      Must(domain::Service::New(domain::Deps{orders, orders, nullptr, protocols,
                                             std::make_shared<vt::time::FakeClock>(), nullptr, nullptr, nullptr}),
           "service");
  const vt::tenant::ID t = vt::tenant::MustParse("bench-weighing");

  std::vector<Row> rows;
  // Finds the reference by the operation's name, so the name must be the same at every size. The
  // first size finds no earlier row and refers to itself, giving a ratio of 1.00.
  auto add = [&](const std::string& op, int n, double us, const std::string& goal) {
    double ref = us;
    for (const Row& r : rows) {
      if (r.op == op) {
        ref = r.us;
        break;
      }
    }
    rows.push_back(Row{op, n, us, ref, goal});
  };
  int entries = 0;   // in the journal
  int numbered = 0;  // entries made by Fill
  int refiled = 0;
  for (const int n : sz.rows) {
    // Refiled records also lengthen the journal, so two counters are needed. If one refile after
    // 100 rows leaves 101, the next fill to 1000 makes entries 101 to 999, which are 899 more.
    Fill(*st, t, numbered, numbered + (n - entries));
    numbered += n - entries;
    entries = n;

    // The first list of a repository that has read nothing yet: the whole journal.
    const auto start = Clock::now();
    repo::Repository fresh(st);
    auto first = Must(fresh.Summaries(vt::Context(), t), "first list");
    const double firstUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // Every journal entry, revisions included, must show as one row; otherwise the figures would
    // belong to another size than the one printed.
    if (first.size() != static_cast<std::size_t>(n)) Die("first list: " + std::to_string(first.size()) + " rows");
    // Lets the shared repository read the new entries before timing, so that the first timed list
    // does not pay for them.
    Must(protocols->Summaries(vt::Context(), t), "catch up");

    add("Protocols, limit 50", n,
        Time(sz,
             [&] {
               auto page = Must(service->Protocols(vt::Context(), t, 50, ""), "list");
               if (page.size() != 50) Die("list: short page");
             }),
        "<= 2.00");
    add("Protocols, limit 50, query (1 hit)", n,
        Time(sz,
             [&] {
               // Order numbers are written with a capital W, so this also needs the search to
               // ignore case.
               auto page = Must(service->Protocols(vt::Context(), t, 50, "w-17"), "query");
               if (page.empty()) Die("query: no hit");
             }),
        "");
    // A revision filed, then the list: the catch-up reads one entry and makes the next index.
    add("Revision filed, then Protocols, limit 50", n,
        Time(sz,
             [&] {
               // Cycles through entries 1 to 50. The counter is raised here, before the next line
               // reads it, so the first refile is entry 1 at 08:00:01 and the 51st is entry 1
               // again at 08:00:51.
               domain::Record r = Entry(1 + refiled++ % 50);
               r.RecordedAt = vt::time::Date(2026, 4, 1, 8, 0, 0).Add(std::chrono::seconds(refiled));
               Must(protocols->Append(vt::Context(), t, r, true), "refile");
               auto page = Must(service->Protocols(vt::Context(), t, 50, ""), "list after refile");
               // The refiled record has the latest time of all, because refiled is not reset
               // between sizes; it must therefore lead the page, which proves the list saw the
               // append.
               if (page.front().Order != r.Order.String()) Die("list after refile: the new revision is not first");
             }),
        "");
    // Measured once per size and not through Time, since a repository can read the journal for the
    // first time only once.
    add("First list after a start (whole journal)", n, firstUs, "");
    // Counts the rows anew, because the number of refiles depends on how many calls fitted into
    // the timed rounds.
    entries = static_cast<int>(Must(protocols->Summaries(vt::Context(), t), "rows").size());
  }

  std::printf("\nprotocol lists of one pharmacy over the journal on PostgreSQL 15 (fast settings), %s\n",
              tiny ? "tiny: each operation once" : "best of 3 rounds of 1 s per figure");
  std::printf("reference: the same operation at %d rows in the same run; ratio = time / reference\n", sz.rows.front());
  std::printf("%-44s %8s %12s %12s %7s  %s\n", "operation", "rows", "us/op", "ref us/op", "ratio", "goal");
  for (const Row& r : rows) {
    std::printf("%-44s %8d %12.1f %12.1f %7.2f  %s\n", r.op.c_str(), r.rows, r.us, r.ref, r.us / r.ref, r.goal.c_str());
  }
  Must(st->Close(), "close");
  return 0;
}
