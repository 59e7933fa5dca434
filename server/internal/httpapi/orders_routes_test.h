// Test support of the orders area: its routes on a router of their own, requests under a pharmacist's
// or a platform administrator's session, and an in-memory partner write queue.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "base/http/mux.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/station/station.h"

namespace veltrano::httpapi {

// nobody sends the request with no session at all, unlike the other two, which differ in the
// session they carry.
enum class asWho { pharmacist, platform, nobody };

// Any value other than platform gets the pharmacist's session, nobody included, so serve must skip
// this call for nobody.
inline auth::Session sessionOf(asWho who, const tenant::ID& pharmacy) {
  auth::Session s;
  s.Subject = "user-1";
  s.Version = 1;
  if (who == asWho::platform) {
    s.Scope = authz::Scope::Platform;
    // The pharmacy argument is ignored here: a platform session belongs to no single pharmacy.
    s.Tenant = tenant::PlatformScope;
    s.Role = authz::Role::Admin;
  } else {
    s.Scope = authz::Scope::Tenant;
    s.Tenant = pharmacy;
    s.Role = authz::Role::Pharmacist;
  }
  return s;
}

// One area's routes, served in process.
struct areaRoutes {
  // Initialised before the constructor body, which registers into it. Copies of areaRoutes share
  // this one router.
  std::shared_ptr<http::ServeMux> mux = std::make_shared<http::ServeMux>();
  std::vector<std::string> registered;
  // The pharmacy of the pharmacist's session.
  tenant::ID pharmacy = tenant::MustParse("apotheke");

  template <class Register>
  explicit areaRoutes(Register reg) {
    // The recorder lives just for the constructor, so its pattern list is saved in registered, and
    // reg must not keep a reference to it.
    recordingMux rec(*mux);
    reg(rec);
    registered = rec.registered();
  }

  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body = "",
                               asWho who = asWho::pharmacist, std::string device = "",
                               std::string station_id = "") const {
    // Must be read before the next statement moves body away.
    const bool with_body = !body.empty();
    auto r = http::NewRequest(method, target, std::move(body));
    if (with_body) r.Header.Set("Content-Type", "application/json");
    Context ctx = r.Context();
    // Context values are added one on top of the other, and the request gets the finished context
    // at the end. An empty device or station_id adds nothing, so a handler sees it as not set.
    if (who != asWho::nobody) ctx = withCarriedSession(ctx, carriedSession{sessionOf(who, pharmacy), "session-key"});
    if (!device.empty()) ctx = withDeviceID(ctx, std::move(device));
    if (!station_id.empty()) ctx = station::WithID(ctx, std::move(station_id));
    return http::ServeInProcess(*mux, r.WithContext(ctx)).value();
  }
};

// A write queue over a list of jobs; the decisions give what the test sets.
class FakeWriteQueue final : public ZeredivaWriteQueue {
 public:
  zeredivawrites::Allowance Allowance(const Context&, const tenant::ID&) override { return allowance; }
  Result<zeredivawrites::Job> Discard(const Context&, const tenant::ID&, std::string_view id,
                                      const zeredivawrites::Actor& actor) override {
    return decide(id, actor);
  }
  Result<std::vector<zeredivawrites::Job>> Pending(const Context&, const tenant::ID&) override {
    // Counted before the failure check, so failed reads count as well.
    ++pendingCalls;
    if (failure) return Fail(failure);
    return jobs;
  }
  // Returns the whole list whatever limit is passed, and does not look at failure.
  Result<std::vector<zeredivawrites::Job>> Recent(const Context&, const tenant::ID&, int) override { return jobs; }
  Result<zeredivawrites::Job> Retry(const Context&, const tenant::ID&, std::string_view id,
                                    const zeredivawrites::Actor& actor) override {
    return decide(id, actor);
  }
  std::pair<time::Time, bool> ThrottledUntil(const tenant::ID&) override { return throttled; }

  std::vector<zeredivawrites::Job> jobs;
  zeredivawrites::Allowance allowance;
  std::pair<time::Time, bool> throttled;
  // When set, Pending, Discard and Retry return it; the other methods ignore it.
  Error failure;
  int pendingCalls = 0;
  std::string decidedID;
  zeredivawrites::Actor decidedBy;

 private:
  // Shared by Discard and Retry, which therefore answer alike. The id and actor are recorded
  // first, so a test can check them even when the call fails. The matching job is returned as it
  // stands and stays in the list; an unknown id gives kErrJobNotFound.
  Result<zeredivawrites::Job> decide(std::string_view id, const zeredivawrites::Actor& actor) {
    decidedID = id;
    decidedBy = actor;
    if (failure) return Fail(failure);
    for (const auto& j : jobs)
      if (j.ID == id) return j;
    return Fail(zeredivawrites::kErrJobNotFound);
  }
};

// base and expect are raw JSON text, stored without being parsed, so a test must pass valid JSON
// where the code under test reads it.
inline zeredivawrites::Job jobOf(std::string id, const zeredivawrites::Kind& kind, std::string subject,
                                 std::string base = "", std::string expect = "") {
  zeredivawrites::Job j;
  j.ID = std::move(id);
  j.Kind = kind;
  j.Subject = std::move(subject);
  j.Base = json::RawMessage(std::move(base));
  j.Expect = json::RawMessage(std::move(expect));
  // A fixed time keeps results independent of the clock. Jobs built here tie on it, so a test
  // about order by time must set its own.
  j.AcceptedAt = time::Date(2026, 3, 1, 9, 0, 0);
  return j;
}

}  // namespace veltrano::httpapi
