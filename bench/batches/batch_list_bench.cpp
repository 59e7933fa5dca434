// The batch list route of one pharmacy over the real batch store, on the cluster the run script started
// (VT_PG_* variables): a sorted, paged list beside a plain List of the store plus a sort of the same rows.
// The route also summarises the day and builds the views of the page, so its goal is a ratio of 1.5.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/httpapi/batchproduction.h"
#include "server/internal/httpapi/paging/paging.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/repository/batches/batches.h"
#include "server/internal/store/postgres/store.h"
#include "server/internal/store/storetest/cipher.h"
#include "server/internal/store/storetest/storetest.h"
#include "server/internal/tenant/tenant.h"

namespace vt = veltrano;
namespace bp = veltrano::batchproduction;
namespace pg = veltrano::store::postgres;
namespace storetest = veltrano::store::storetest;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench batches: %s\n", what.c_str());
  std::exit(1);
}

// Takes the result by value and moves the content out, so it also serves types that can't be
// copied.
template <typename T>
T Must(vt::Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}
// The test is the reverse of the one above: an Error is true when something failed, a Result when
// it holds a value.
void Must(const vt::Error& err, const char* what) {
  if (err) Die(std::string(what) + ": " + err.Text());
}

// BatchNo picks the name and the PZN by the same remainder, so a name always goes with the same
// PZN.
const std::vector<std::string> kProducts = {"Pedanios 22/1", "Bedrocan",      "Ärztliche Blüte",
                                            "Aurora 20/1",   "Tilray THC 25", "Bakerstreet"};

// Builds batch n from n alone, so each run stores the same rows. For n = 123: number CH1-D24,
// charge CH1, produced 123 hours after the start (6 January, 12:00), the fourth product, 3000 mg
// in each of 24 packages, 72000 mg in total.
bp::Batch BatchNo(int n, const vt::time::Zone& zone) {
  bp::Batch b;
  // The quotient and the remainder together make the number unique: 99 gives CH0-D100 and 100
  // gives CH1-D1.
  b.Nr = Must(bp::ParseNr("CH" + std::to_string(n / 100) + "-D" + std::to_string(n % 100 + 1)), "number");
  b.Charge = Must(bp::ParseCharge("CH" + std::to_string(n / 100)), "charge");
  // The times repeat after 2000 batches, so in a full run batches 0, 2000 and 4000 share one. They
  // reach from 1 January to 25 March, which includes the day the fake clock in main stands on.
  b.ProducedAt = vt::time::Date(2025, 1, 1, 9, 0, 0).Add(std::chrono::hours(n % 2000));
  // The day depends on the zone, so main passes the same zone here and to the route's Location.
  b.Day = vt::production::DayOf(b.ProducedAt, zone);
  b.Product.Name = kProducts[n % kProducts.size()];
  b.Product.PZN = std::to_string(10000000 + n % kProducts.size());
  b.Product.Kind = bp::Kind::kFlower;
  b.FillWeight = bp::Milligrams(1000 + n % 7 * 500);
  b.PackageCount = 1 + n % 50;
  b.TotalWeight = bp::Milligrams(b.FillWeight.Count() * b.PackageCount);
  b.UsableUntil = b.ProducedAt.Add(std::chrono::hours(24 * 90));
  // Every fifth batch has no location, so the list also holds rows with an empty one.
  b.StorageLocation = n % 5 == 0 ? "" : "Fach " + std::to_string(n % 40);
  b.CreatedAt = b.ProducedAt;
  b.UpdatedAt = b.ProducedAt;
  return b;
}

struct Sizes {
  int batches;
  double seconds;  // per round; 0 runs each operation once
  int rounds;
};

// Microseconds per call: the best round's mean.
double Time(const Sizes& sz, const std::function<void()>& op) {
  double best = 0;
  for (int round = 0; round < sz.rounds; ++round) {
    int n = 0;
    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    // The operation runs before the time is checked, so n is at least 1 at the division below, and
    // with seconds at 0 it runs exactly once.
    do {
      op();
      ++n;
    } while (elapsed() < sz.seconds);
    // The time is read again to cover the last call: 250 calls in 1.0 s give 4000 us.
    const double us = elapsed() * 1e6 / n;
    best = round == 0 ? us : std::min(best, us);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = argc > 1 && std::string_view(argv[1]) == "--tiny";
  const Sizes sz = tiny ? Sizes{100, 0, 1} : Sizes{5000, 1.0, 3};
  auto server = storetest::FromEnvironment();
  if (!server) Die("no PostgreSQL (VT_PG_* variables): run through scripts/bench");
  auto cipher = std::make_shared<storetest::TestCipher>();
  auto db = Must(storetest::TempDatabase::Create(*server, "bench_batches"), "create database");
  // Since PostgreSQL 15 ordinary roles may not create objects in public by default, so the owner
  // role gets the schema before it migrates.
  Must(storetest::AdminExec(*server, db->name(), "ALTER SCHEMA public OWNER TO \"" + server->owner.user + "\""),
       "own the schema");
  {
    // The owner's connection serves the migration only and is closed within this block; the
    // filling and the timed reads run as the app role.
    auto owner = Must(pg::Open(vt::Context(), server->KeyValue(server->owner, db->name()), cipher,
                               {pg::WithAppRole(server->app.user)}),
                      "open as owner");
    Must(owner->Migrate(vt::Context()), "migrate");
    Must(owner->Close(), "close");
  }
  std::shared_ptr<vt::store::Store> st =
      Must(pg::Open(vt::Context(), server->KeyValue(server->app, db->name()), cipher), "open store");
  // The route and the reference share this repository, so both read the same rows.
  auto store = std::make_shared<vt::repository::batches::Repository>(st);
  const vt::tenant::ID t = vt::tenant::MustParse("bench-batches");
  const vt::time::Zone zone = Must(vt::time::LoadZone("Europe/Berlin"), "zone");
  for (int n = 0; n < sz.batches; ++n) Must(store->Save(vt::Context(), t, BatchNo(n, zone)), "save");

  vt::httpapi::BatchProductionDeps deps;
  deps.Batches = store;
  // This clock stands still, so the route works with the same day in every round.
  deps.Clock = std::make_shared<vt::time::FakeClock>(vt::time::Date(2025, 3, 10, 12, 0, 0));
  deps.Location = zone;
  vt::http::ServeMux mux;
  // Routes are registered through rec, but the requests below are served by the mux it wraps.
  vt::httpapi::recordingMux rec(mux);
  vt::httpapi::RegisterBatchProduction(rec, std::make_shared<const vt::httpapi::BatchProductionDeps>(deps));
  vt::auth::Session session;
  session.Subject = "bench";
  session.Scope = vt::authz::Scope::Tenant;
  session.Tenant = t;
  session.Role = vt::authz::Role::Pharmacist;
  session.Version = 1;
  // Each request carries this ready session in its context, so no sign-in is part of the timing.
  const vt::Context ctx = vt::httpapi::withCarriedSession(vt::Context(), vt::httpapi::carriedSession{session, "k"});

  auto route = [&](std::string_view query) {
    return Time(sz, [&] {
      // Serving consumes the request, so each call builds a new one, and that work counts in the
      // route's time. The status check keeps an error answer from passing as a fast list.
      auto r = vt::http::NewRequest("GET", "/api/v1/batch-production?" + std::string(query));
      r.SetContext(ctx);
      auto got = Must(vt::http::ServeInProcess(mux, std::move(r)), "serve");
      if (got.Code != 200) Die("route: " + std::to_string(got.Code) + " " + got.Body);
    });
  };
  // The reference: the store's list and a stable sort of its rows by the folded product name.
  const double reference = Time(sz, [&] {
    auto rows = Must(store->List(vt::Context(), t), "list");
    // Six names over 5000 rows leave over 800 equal keys each; the stable sort keeps those in the
    // store's order. Fold runs twice per comparison, and that cost is part of the reference.
    std::stable_sort(rows.begin(), rows.end(), [](const bp::Batch& a, const bp::Batch& b) {
      return vt::paging::Fold(a.Product.Name) < vt::paging::Fold(b.Product.Name);
    });
    if (rows.size() != static_cast<std::size_t>(sz.batches)) Die("list: short");
  });
  struct Row {
    std::string op;
    double us;
  };
  // The measurements happen while this list is built, one after the other in the order written and
  // after the reference; the printing below times nothing.
  const std::vector<Row> rows = {
      {"list, sort=product, page 3 of 50", route("sort=product&page=3")},
      {"list, sort=stock desc, size 200", route("sort=stock&order=desc&size=200")},
      {"list, store order, page 1", route("")},
  };
  std::printf("\nbatch list route of one pharmacy, %d batches on PostgreSQL 15 (fast settings), %s\n", sz.batches,
              tiny ? "tiny: each operation once" : "best of 3 rounds of 1 s per figure");
  std::printf("reference: List of the batch store plus a stable sort of its rows, %.1f us; ratio = time / reference\n",
              reference);
  std::printf("%-40s %12s %12s %7s  %s\n", "operation", "us/op", "ref us/op", "ratio", "goal");
  for (const Row& r : rows) {
    // A route at 9000 us beside a reference of 6000 us gives 1.50, the limit. The goal is printed
    // for the reader and not enforced.
    std::printf("%-40s %12.1f %12.1f %7.2f  %s\n", r.op.c_str(), r.us, reference, r.us / reference, "<= 1.50");
  }
  Must(st->Close(), "close");
  return 0;
}
