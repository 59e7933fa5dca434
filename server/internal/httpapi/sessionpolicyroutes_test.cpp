/*
 * Tests the session-policy answers from the inside out: first the shared function, then the
 * route's rights, then its registration in the mux, and last the server window's handler. All of
 * them run requests in process against a policy kept in memory, which can be told to fail on load
 * or save. Besides status and body, the tests look at what reached the policy, because a refused
 * change must leave it untouched.
 */
#include "server/internal/httpapi/sessionpolicyroutes.h"

#include <optional>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::httpapi {
namespace {

// Keeps the seconds in memory; Load answers what Save stored.
class MemoryPolicy final : public sessionpolicy::SessionPolicy {
 public:
  // A set load_error wins over the stored seconds, which is how a damaged policy is played.
  Result<std::int64_t> Load(const Context&) override {
    if (load_error) return Fail(load_error);
    return seconds;
  }
  Error Save(const Context&, std::int64_t s) override {
    if (save_error) return save_error;
    // Counted after the failure check, so a failed save leaves both the count and the seconds as
    // they were.
    ++saves;
    seconds = s;
    // A successful save also ends the load failure, as a new document replaces a damaged one.
    load_error = Error();
    return {};
  }
  std::int64_t seconds = 900;
  int saves = 0;
  Error load_error;
  Error save_error;
};

// Runs one request through the handler and returns the recorded answer; if the run itself fails,
// the expectation reports it and an empty recorder comes back.
http::ResponseRecorder Serve(const std::function<void(http::ResponseWriter&, http::Request&)>& fn, std::string method,
                             std::string body = "") {
  auto h = http::MakeHandler(fn);
  auto r = http::NewRequest(method, "/api/v1/session-policy", std::move(body));
  // Only a PUT carries a body that is decoded, so only it gets the JSON content type.
  if (method == "PUT") r.Header.Set("Content-Type", "application/json");
  auto rec = http::ServeInProcess(*h, std::move(r));
  EXPECT_TRUE(rec.has_value());
  return rec.value_or(http::ResponseRecorder{});
}

// The rows play each outcome of a read or a change, among them 90 seconds, which is no whole
// minute, and a missing member, which decodes to 0. The default of 900 seconds in the first row is
// MemoryPolicy's own start value.
TEST(SessionPolicyAnswer, ReadsChangesAndRefuses) {
  struct Case {
    std::string name, method, body;
    std::function<void(MemoryPolicy&)> prepare;
    int status;
    std::string want;  // the body, or the error code
    int saves;
  } cases[] = {
      {"never saved", "GET", "", nullptr, 200,
       R"({"idleTimeoutSeconds":900,"source":"local","editable":true})"
       "\n",
       0},
      {"a change answers the stored value", "PUT", R"({"idleTimeoutSeconds":600})", nullptr, 200,
       R"({"idleTimeoutSeconds":600,"source":"local","editable":true})"
       "\n",
       1},
      {"not a whole minute", "PUT", R"({"idleTimeoutSeconds":90})", nullptr, 422, "validation.out_of_range", 0},
      {"missing value", "PUT", R"({})", nullptr, 422, "validation.out_of_range", 0},
      {"unknown member", "PUT", R"({"idleTimeoutSeconds":600,"x":1})", nullptr, 400, "request.invalid_parameter", 0},
      {"failed save", "PUT", R"({"idleTimeoutSeconds":600})",
       [](MemoryPolicy& p) { p.save_error = apperr::Internal(errors::New("store: version conflict")); }, 500,
       "internal.error", 0},
      {"damaged stays unavailable for reading", "GET", "",
       [](MemoryPolicy& p) { p.load_error = apperr::New("internal.unavailable").Wrap(sessionpolicy::kErrDamaged); },
       503, "internal.unavailable", 0},
      {"damaged is repaired by a change", "PUT", R"({"idleTimeoutSeconds":1200})",
       [](MemoryPolicy& p) { p.load_error = apperr::New("internal.unavailable").Wrap(sessionpolicy::kErrDamaged); },
       200,
       R"({"idleTimeoutSeconds":1200,"source":"local","editable":true})"
       "\n",
       1},
  };
  for (const auto& c : cases) {
    // A new policy for each row, so a save or a failure set by one row cannot reach the next.
    MemoryPolicy policy;
    if (c.prepare) c.prepare(policy);
    auto rec =
        Serve([&](http::ResponseWriter& w, http::Request& r) { serveSessionPolicy(w, r, &policy, "local", true); },
              c.method, c.body);
    EXPECT_EQ(rec.Code, c.status) << c.name << ": " << rec.Body;
    // A 200 is compared as a whole, with the line break at its end; a refusal only has to contain
    // its code in quotes, since the rest of the error body is not the subject here.
    if (c.status == 200) {
      EXPECT_EQ(rec.Body, c.want) << c.name;
    } else {
      EXPECT_NE(rec.Body.find("\"" + c.want + "\""), std::string::npos) << c.name << ": " << rec.Body;
    }
    // Shows that a refused value never reached Save, which the status alone would not prove.
    EXPECT_EQ(policy.saves, c.saves) << c.name;
  }
  // Without a policy the answer is 503 before the method is looked at.
  auto rec = Serve(
      [](http::ResponseWriter& w, http::Request& r) { serveSessionPolicy(w, r, nullptr, "server", false); }, "GET");
  EXPECT_EQ(rec.Code, 503);
}

// Keeps the session's own scope, so that the platform session in the table is judged by its
// platform scope although its tenant is a pharmacy.
authz::Principal PrincipalOf(const auth::Session& s) {
  return authz::Principal{authz::Source::Registry, s.Role, s.Role == authz::Role::Admin, s.Scope, s.Tenant, true};
}

// Walks through the order of the route's checks: session, then the right to change, then the
// options. The source is "local" only with neither the set-up flag nor a device ID. The last two
// rows fix the order: a GET without options reaches the options check and gets 503, while a
// forbidden PUT without options stops earlier with 403.
TEST(SessionPolicyRoute, LocalAndManagedInstances) {
  auth::Session admin;
  admin.Subject = "u1";
  admin.Scope = authz::Scope::Tenant;
  admin.Tenant = tenant::MustParse("apo-1");
  admin.Role = authz::Role::Admin;
  // A platform-scope session holds no rights in a pharmacy.
  auth::Session platform = admin;
  // Only the scope differs from the administrator above; the role stays Admin, so a refusal in the
  // platform rows comes from the scope.
  platform.Scope = authz::Scope::Platform;
  struct Case {
    std::string name;
    const auth::Session* session;
    bool setup_server;
    std::string device;
    bool with_options;
    std::string method;
    int status;
    std::string want;  // the body, or the error code
  } cases[] = {
      {"no session", nullptr, false, "", true, "GET", 401, "auth.required"},
      {"local administrator", &admin, false, "", true, "GET", 200,
       R"({"idleTimeoutSeconds":900,"source":"local","editable":true})"},
      {"local administrator changes it", &admin, false, "", true, "PUT", 200,
       R"({"idleTimeoutSeconds":1800,"source":"local","editable":true})"},
      {"local platform session reads", &platform, false, "", true, "GET", 200,
       R"({"idleTimeoutSeconds":900,"source":"local","editable":false})"},
      {"local platform session may not change", &platform, false, "", true, "PUT", 403, "authz.forbidden"},
      {"paired workstation", &admin, false, "dev-1", true, "GET", 200,
       R"({"idleTimeoutSeconds":900,"source":"server","editable":false})"},
      {"paired workstation refuses changes whatever the rights", &admin, false, "dev-1", true, "PUT", 403,
       "authz.forbidden"},
      {"set-up server", &admin, true, "", true, "GET", 200,
       R"({"idleTimeoutSeconds":900,"source":"server","editable":false})"},
      {"no session options", &admin, false, "", false, "GET", 503, "internal.unavailable"},
      {"forbidden before the options check", &admin, true, "", false, "PUT", 403, "authz.forbidden"},
  };
  for (const auto& c : cases) {
    auto policy = std::make_shared<MemoryPolicy>();
    SessionOptions options;
    options.Policy = policy;
    // The input holds a view of the row's device string and a pointer to the local options; both
    // stay alive through the call below.
    sessionPolicyRouteInput in{c.session, c.with_options ? &options : nullptr, c.setup_server, c.device, PrincipalOf};
    // The body is sent with a GET as well, which ignores it; that is why the GET rows still answer
    // 900 while the allowed PUT answers 1800.
    auto rec = Serve([&](http::ResponseWriter& w, http::Request& r) { serveSessionPolicyRoute(w, r, in); }, c.method,
                     R"({"idleTimeoutSeconds":1800})");
    EXPECT_EQ(rec.Code, c.status) << c.name << ": " << rec.Body;
    if (c.status == 200) {
      EXPECT_EQ(rec.Body, c.want + "\n") << c.name;
    } else {
      EXPECT_NE(rec.Body.find("\"" + c.want + "\""), std::string::npos) << c.name << ": " << rec.Body;
      // Checked for each refused row, so a 403 that came after a save would be noticed.
      EXPECT_EQ(policy->saves, 0) << c.name;
    }
  }
}

// Goes through the mux, so it also covers the patterns and the way the session is fetched from
// each request.
TEST(SessionPolicyRoute, RegisteredForGetAndPut) {
  auto policy = std::make_shared<MemoryPolicy>();
  auto options = std::make_shared<SessionOptions>();
  options->Policy = policy;
  auth::Session admin;
  admin.Scope = authz::Scope::Tenant;
  admin.Tenant = tenant::MustParse("apo-1");
  admin.Role = authz::Role::Admin;
  http::ServeMux mux;
  registerSessionPolicyRoutes(mux, {[&](const http::Request& r) -> std::optional<auth::Session> {
                                      // The header stands for a session cookie: without it the
                                      // route sees no session.
                                      if (r.Header.Get("X-Test-Session").empty()) return std::nullopt;
                                      return admin;
                                    },
                                    PrincipalOf, options, false, ""});
  auto serve = [&](std::string method, bool with_session) {
    // 120 seconds are two whole minutes, so the change passes validation.
    auto r = http::NewRequest(method, "/api/v1/session-policy", R"({"idleTimeoutSeconds":120})");
    r.Header.Set("Content-Type", "application/json");
    if (with_session) r.Header.Set("X-Test-Session", "1");
    auto rec = http::ServeInProcess(mux, std::move(r));
    EXPECT_TRUE(rec.has_value());
    return rec.value_or(http::ResponseRecorder{}).Code;
  };
  // A missing session is answered by the route itself, so the request did reach the registered
  // handler.
  EXPECT_EQ(serve("GET", false), 401);
  EXPECT_EQ(serve("PUT", true), 200);
  // The value is read from the policy, not the answer, and proves that the routes use the shared
  // options given at registration.
  EXPECT_EQ(policy->seconds, 120);
  // The path is known but has no pattern for DELETE, so the mux refuses the method.
  EXPECT_EQ(serve("DELETE", true), 405);
}

// The callbacks read local variables by reference, so each step below changes what the
// administrator check or the configuration answers by assigning to them. The steps build on each
// other: the counter and the stored seconds carry over from one request to the next.
TEST(ServerWindowSessionPolicy, AdministratorOnlyAndAlwaysEditable) {
  auto policy = std::make_shared<MemoryPolicy>();
  // Optional, so that a check that was never called is not mistaken for one called with false.
  std::optional<bool> background;
  // An empty Error means success, so both checks pass until a step sets them.
  Error refuse;
  Error config;
  int noted = 0;
  serverSessionPolicyDeps deps{[&](http::Request&, bool bg) {
                                 background = bg;
                                 return refuse;
                               },
                               [&](const Context&) { return config; }, [&](http::ResponseWriter&) { ++noted; }, policy};
  auto serve = [&](std::string method, std::string body, std::string background_header) {
    auto h =
        http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) { serveServerSessionPolicy(w, r, deps); });
    auto r = http::NewRequest(method, "/api/v1/server-management/session-policy", std::move(body));
    r.Header.Set("Content-Type", "application/json");
    // Left out when empty, so a request without the header and one with a blank header are
    // separate cases.
    if (!background_header.empty()) r.Header.Set(std::string(kBackgroundHeader), background_header);
    auto rec = http::ServeInProcess(*h, std::move(r));
    EXPECT_TRUE(rec.has_value());
    return rec.value_or(http::ResponseRecorder{});
  };

  auto rec = serve("PUT", R"({"idleTimeoutSeconds":3600})", "");
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.Body, R"({"idleTimeoutSeconds":3600,"source":"server","editable":true})"
                      "\n");
  EXPECT_EQ(background, false);
  EXPECT_EQ(noted, 1);

  serve("GET", "", "   ");
  EXPECT_EQ(background, false) << "a blank header is foreground";
  serve("GET", "", "1");
  EXPECT_EQ(background, true);

  // From here the administrator check refuses; the PUT must end there, before the body is used.
  refuse = apperr::New("auth.required");
  rec = serve("PUT", R"({"idleTimeoutSeconds":60})", "");
  EXPECT_EQ(rec.Code, 401);
  // Still the hour saved by the first PUT, so the 60 seconds were not stored.
  EXPECT_EQ(policy->seconds, 3600);

  // The session holds again, and now the configuration fails to load, which alone must stop the
  // request.
  refuse = Error();
  config = apperr::New("internal.unavailable");
  rec = serve("GET", "", "");
  EXPECT_EQ(rec.Code, 503);
  // Three requests passed both checks: the first PUT and the two GETs. The two refused ones added
  // nothing.
  EXPECT_EQ(noted, 3) << "refused requests are not noted as administrator activity";

  // The handler refers to these dependencies, so removing the function takes effect with the next
  // request; it must answer 503 and not call an empty function.
  deps.loadConfiguration = nullptr;
  EXPECT_EQ(serve("GET", "", "").Code, 503);
}

}  // namespace
}  // namespace veltrano::httpapi
