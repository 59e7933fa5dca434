// The session policy on the real store: a damaged document keeps staff signed in under the default
// idle timeout and is repaired through the route.
#include <mutex>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "server/internal/httpapi/sessionoptions.h"
#include "server/internal/httpapi/sessionpolicyroutes.h"
#include "server/internal/repository/internal/repotest/repotest.h"

namespace veltrano::httpapi {
namespace {

using namespace std::chrono_literals;

// Counts the entries at error level and ignores the rest.
class ErrorCount final : public log::Handler {
 public:
  bool Enabled(const Context&, log::Level) const override { return true; }
  veltrano::Error Handle(const Context&, const log::Record& r) override {
    // A log handler may be called from several threads, so the count changes only under the lock.
    std::lock_guard lock(mu);
    if (r.level == log::Level::Error) ++errors;
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override { return nullptr; }
  std::shared_ptr<log::Handler> WithGroup(std::string) const override { return nullptr; }
  std::mutex mu;
  int errors = 0;
};

class StoredSessionPolicy : public repository::repotest::StoreTest {};

// Follows one damaged document through its life: the timeout falls back, reading through the route
// fails, a change repairs it, and then both give the new value.
TEST_F(StoredSessionPolicy, DamagedPolicyFallsBackAndIsRepairedByAChange) {
  SessionOptions options;
  options.Policy = std::make_shared<sessionpolicy::Repository>(store_);
  auth::Session admin;
  admin.Subject = "u1";
  admin.Scope = authz::Scope::Tenant;
  admin.Tenant = tenant_;
  admin.Role = authz::Role::Admin;
  // An administrator without a device ID on no set-up server, so the route counts as local and
  // allows the PUT.
  sessionPolicyRouteInput in{&admin, &options, false, "", [](const auth::Session& s) {
                               return authz::Principal{authz::Source::Registry, s.Role, true, s.Scope, s.Tenant, true};
                             }};
  auto serve = [&](std::string method, std::string body) {
    auto h = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) { serveSessionPolicyRoute(w, r, in); });
    auto r = http::NewRequest(method, "/api/v1/session-policy", std::move(body));
    r.Header.Set("Content-Type", "application/json");
    auto rec = http::ServeInProcess(*h, std::move(r));
    EXPECT_TRUE(rec.has_value());
    return rec.value_or(http::ResponseRecorder{});
  };

  // Written past the policy's own Save. The 600 seconds are not what makes the document damaged,
  // since the PUT below is accepted with the same number.
  Seed(tenant::PlatformScope, store::kSettings, std::string(sessionpolicy::kDocumentID),
       R"({"version":2,"idleTimeoutSeconds":600})");

  auto errors = std::make_shared<ErrorCount>();
  log::Logger previous = log::Default();
  log::SetDefault(log::Logger(errors));
  auto window = idleTimeout(&options, Context());
  // Restored right after the one call, so the count covers idleTimeout alone and not the requests
  // that follow.
  log::SetDefault(previous);
  EXPECT_EQ(window.value_or(0s), 15min);
  EXPECT_EQ(errors->errors, 1);

  // The route does not use the default: it reports the damage, while idleTimeout above hides it
  // behind 15 minutes.
  EXPECT_EQ(serve("GET", "").Code, 503);
  // Works because the route saves before it loads.
  auto put = serve("PUT", R"({"idleTimeoutSeconds":600})");
  EXPECT_EQ(put.Code, 200) << put.Body;
  auto get = serve("GET", "");
  EXPECT_EQ(get.Body, R"({"idleTimeoutSeconds":600,"source":"local","editable":true})"
                      "\n");
  // 600 seconds, now read as a valid policy, where the same call gave 15 minutes before.
  EXPECT_EQ(idleTimeout(&options, Context()).value_or(0s), 10min);
}

}  // namespace
}  // namespace veltrano::httpapi
