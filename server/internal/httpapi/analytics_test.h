// Fakes and a route rig for the analytics area's tests.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http/mux.h"
#include "server/internal/httpapi/analytics.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

// The fakes below ignore the tenant they are given, so this id matters only to the session and to
// the code under test.
inline const tenant::ID kAnalyticsPharmacy = tenant::MustParse("apotheke");

// Returns a fresh value on each call, so a test can change the role or tenant of its copy and pass
// that to serve.
inline auth::Session analyticsPharmacist() {
  auth::Session s;
  s.Subject = "user-1";
  s.Scope = authz::Scope::Tenant;
  s.Tenant = kAnalyticsPharmacy;
  s.Role = authz::Role::Pharmacist;
  s.Version = 1;
  return s;
}

// Records every census; answers its orders, or waits for the context to end as told.
class analyticsRange final : public AnalyticsOrderRange {
 public:
  // kAtOnce never looks at the context, while the other three wait for it to end and differ only
  // in the error they then return.
  enum Behaviour { kAtOnce, kBlock, kBlockThenJoinPlain, kBlockThenJoinCoded };
  struct call {
    time::Time start, end;
    std::optional<Clock::time_point> deadline;
  };
  // The call is recorded before any waiting, and the lock is dropped first, so other calls can
  // still be recorded while this one blocks.
  Result<std::vector<analytics::Order>> OrdersInRange(const Context& ctx, const tenant::ID&, time::Time start,
                                                      time::Time end) override {
    {
      std::lock_guard lock(mu);
      calls.push_back({start, end, ctx.Deadline()});
    }
    if (behaviour == kAtOnce) return orders;
    ctx.Wait();
    // The joined cases carry the context's error together with a second one, plain or coded.
    // kBlock falls to the default and wraps the context's error alone.
    switch (behaviour) {
      case kBlockThenJoinPlain: return Fail(errors::Join({ctx.Err(), errors::New("partner answered 500")}));
      case kBlockThenJoinCoded:
        return Fail(errors::Join({ctx.Err(), analytics::Error("analytics.day_fill_failed").ToError()}));
      default: return Fail(errors::Wrap("census", ctx.Err()));
    }
  }
  std::mutex mu;
  std::vector<call> calls;
  std::vector<analytics::Order> orders;
  Behaviour behaviour = kAtOnce;
};

class analyticsCatalogue final : public AnalyticsCatalogue {
 public:
  // The catalogue is built anew from the entries on each call, so entries added between two
  // requests show up in the second.
  Result<analytics::Catalog> PurchaseCatalog(const Context&, const tenant::ID&) override {
    return analytics::NewCatalog(entries);
  }
  std::vector<analytics::CatalogEntry> entries;
};

// Stored rollups in a map; a fill gives `give` rollups per call (one per day when 1, -1 fails).
class analyticsRollups final : public AnalyticsRollups {
 public:
  // The result is not written to `stored`, so a later Lookup misses a filled day unless the test
  // put it there. With give = 2 and days A and B the rollups come out as A, A, B, B; with give = 0
  // the result is empty but carries no error.
  analytics::FillResult Fill(const Context&, const tenant::ID&, const std::vector<analytics::DayKey>& days) override {
    std::lock_guard lock(mu);
    fills.push_back(days);
    analytics::FillResult out;
    // Any negative value fails, after the requested days have been recorded.
    if (give < 0) {
      out.Err = analytics::Error(std::string(analytics::kCodeSourceUnsupported)).ToError();
      return out;
    }
    for (const auto& d : days) {
      for (int i = 0; i < give; ++i) {
        analytics::DayRollup r;
        r.Day = d;
        r.Orders = 1;
        out.Rollups.push_back(r);
      }
    }
    return out;
  }
  // The day is recorded first, so failed lookups and misses are counted too. A miss is a default
  // RollupLookup and not an error.
  Result<analytics::RollupLookup> Lookup(const Context&, const tenant::ID&, analytics::DayKey day) override {
    std::lock_guard lock(mu);
    lookups.push_back(day);
    if (lookupErr) return Fail(lookupErr);
    auto it = stored.find(day);
    if (it == stored.end()) return analytics::RollupLookup{};
    return analytics::RollupLookup{it->second, true};
  }
  bool Supports() const override { return supports; }

  std::mutex mu;
  std::unordered_map<analytics::DayKey, analytics::DayRollup> stored;
  std::vector<analytics::DayKey> lookups;
  std::vector<std::vector<analytics::DayKey>> fills;
  veltrano::Error lookupErr;
  int give = 1;
  bool supports = true;
};

// The area on a router of its own, with a fake clock at 2025-03-10 12:00 in Berlin.
struct analyticsRig {
  // 11:00 here is 12:00 in Berlin, which is one hour ahead of UTC on that date because summer time
  // has not begun.
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(time::Date(2025, 3, 10, 11));
  std::shared_ptr<analyticsRange> range = std::make_shared<analyticsRange>();
  std::shared_ptr<analyticsCatalogue> catalogue = std::make_shared<analyticsCatalogue>();
  std::shared_ptr<analyticsRollups> rollups = std::make_shared<analyticsRollups>();
  AnalyticsDeps deps;
  std::shared_ptr<http::ServeMux> mux;
  std::vector<std::string> registered;

  analyticsRig() {
    deps.RangeOrders = range;
    deps.Catalogue = catalogue;
    deps.Rollups = rollups;
    deps.Now = clock;
    deps.Location = time::LoadZone("Europe/Berlin").value();
  }
  // Takes a copy of `deps`, so replace a dependency before the first serve or call build again.
  // Changes made inside the shared fakes still reach the routes.
  void build() {
    mux = std::make_shared<http::ServeMux>();
    recordingMux rec(*mux);
    RegisterAnalytics(rec, std::make_shared<const AnalyticsDeps>(deps));
    registered = rec.registered();
  }
  // Builds the routes on first use. Passing nullopt as the session sends the request without one,
  // and `base` replaces the request's own context, for example with one that has a deadline.
  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body = "",
                               std::optional<auth::Session> session = analyticsPharmacist(),
                               std::optional<Context> base = std::nullopt, std::string remote = "192.0.2.7:40000") {
    if (!mux) build();
    auto r = http::NewRequest(method, target, std::move(body));
    r.RemoteAddr = std::move(remote);
    if (method == "POST") r.Header.Set("Content-Type", "application/json");
    Context ctx = base ? *base : r.Context();
    // The session is laid over whichever context was chosen above, so a test's own base context
    // still carries it.
    if (session) ctx = withCarriedSession(ctx, carriedSession{*session, "key-1"});
    return http::ServeInProcess(*mux, r.WithContext(ctx)).value();
  }
};

}  // namespace veltrano::httpapi
