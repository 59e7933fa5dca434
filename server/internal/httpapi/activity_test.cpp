/*
 * Sends test requests through the complete activity-recording handler chain and checks which
 * event, log entry and pharmacy fault each one leaves behind, then tests the route that lists
 * faults. Chain wires the steps around two muxes and hands them in-memory doubles, which append
 * what they receive to public vectors that the tests read afterwards. Because those vectors only
 * grow, the chain tests build a fresh Chain per request, while the FaultsRoute fixture keeps one
 * fault double and clears it between requests.
 */
#include "server/internal/httpapi/activity.h"

#include <mutex>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/steps.h"

namespace veltrano::httpapi {
namespace {

struct Logged {
  log::Level level;
  std::string message;
};

class Records final : public log::Handler {
 public:
  bool Enabled(const Context&, log::Level) const override { return true; }
  veltrano::Error Handle(const Context&, const log::Record& r) override {
    std::lock_guard lock(mu);
    // Entries with the message "request" are dropped, so the failure test can demand exactly one
    // collected entry.
    if (r.message != "request") seen.push_back({r.level, r.message});
    return {};
  }
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr>) const override { return nullptr; }
  std::shared_ptr<log::Handler> WithGroup(std::string) const override { return nullptr; }
  std::mutex mu;
  std::vector<Logged> seen;
};

class FakeActivity final : public ActivityRecorder {
 public:
  // The event is stored before the preset error is returned, so a test sees the event even when
  // recording is made to fail. A default-constructed fail means success.
  veltrano::Error Record(const ActivityEvent& e) override {
    events.push_back(e);
    return fail;
  }
  std::vector<ActivityEvent> events;
  veltrano::Error fail;
};

struct Fault {
  std::string tenant, method, path, code;
  // The defaulted comparison lets the tests compare whole vectors of faults, so order and count
  // are checked along with the fields.
  bool operator==(const Fault&) const = default;
};

class FakeFaults final : public FaultRecorder {
 public:
  std::vector<FaultEntry> Recent(const tenant::ID& t, int limit) override {
    // Notes the limit as the route passed it on. An empty list therefore proves that a request was
    // refused before the faults were read.
    asked.emplace_back(t.String(), limit);
    return entries;
  }
  void Record(const tenant::ID& t, std::string_view method, std::string_view path, std::string_view code) override {
    recorded.push_back({t.String(), std::string(method), std::string(path), std::string(code)});
  }
  std::vector<FaultEntry> entries;
  std::vector<std::pair<std::string, int>> asked;
  std::vector<Fault> recorded;
};

// The device id travels under this key from the noteActivity callback in Chain to the handler of
// /api/v1/things.
const ContextKey<std::string> kTestDeviceKey;

// The carried session of a test request: "X-Test-User" names the subject of pharmacy "apo-1".
std::optional<carriedActivity> testSession(const http::Request& r) {
  std::string user = r.Header.Get("X-Test-User");
  // An empty user is treated as no session, which is how the anonymous cases are made.
  if (user.empty()) return std::nullopt;
  return carriedActivity{user, "pharmacist", tenant::MustParse("apo-1")};
}

struct Chain {
  explicit Chain(std::string device_id) {
    // Echoes the device id as a JSON string, so a test can see in the body that it reached the
    // handler's context: "dev-7" comes back quoted, and a missing value as an empty string.
    api->HandleFunc("GET /api/v1/things", [](http::ResponseWriter& w, http::Request& r) {
      const std::string* device = r.Context().Value(kTestDeviceKey);
      response::JSON(w, 200, device ? *device : std::string());
    });
    api->HandleFunc("GET /api/v1/broken", [](http::ResponseWriter& w, http::Request&) {
      response::Error(w, apperr::New("internal.unavailable"));
    });
    // Writes nothing at all. The cancelled case needs this, because its status must come from the
    // chain and not from the handler.
    api->HandleFunc("GET /api/v1/gone", [](http::ResponseWriter&, http::Request&) {});
    outer->Handle("/api/v1/", api);
    outer->HandleFunc("/", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("page"); });
    // Each following step wraps the one before, so a request meets them in reverse: requestID,
    // logRequests, the route note, the tenant note, noteActivity and finally the outer mux. The
    // notes must stay inside logRequests, since it is the recorder around them that they write on.
    std::shared_ptr<http::Handler> h = outer;
    h = noteActivity(device_id, testSession, [](const Context& ctx, std::string id) {
      return WithValue(ctx, kTestDeviceKey, std::move(id));
    })(h);
    h = noteTenant(testSession)(h);
    h = noteRegisteredActivityRoute(outer, api)(h);
    h = logRequests(log::Logger(logs), recordActivity(activity, faults, log::Logger(logs)))(h);
    handler = requestID(h);
  }

  http::ResponseRecorder serve(std::string method, std::string target, std::string user = "",
                               std::optional<Context> ctx = std::nullopt) {
    auto r = http::NewRequest(method, target);
    if (!user.empty()) r.Header.Set("X-Test-User", user);
    if (ctx) r.SetContext(*ctx);
    // A failed in-process call is reported as a test failure and answered with an empty recorder,
    // so the caller does not dereference a missing result.
    auto got = http::ServeInProcess(*handler, std::move(r));
    EXPECT_TRUE(got.has_value());
    return got ? *got : http::ResponseRecorder{};
  }

  // These initialisers run before the constructor body, which is why it can already register
  // routes and hand out the doubles declared here.
  std::shared_ptr<http::ServeMux> api = std::make_shared<http::ServeMux>();
  std::shared_ptr<http::ServeMux> outer = std::make_shared<http::ServeMux>();
  std::shared_ptr<Records> logs = std::make_shared<Records>();
  std::shared_ptr<FakeActivity> activity = std::make_shared<FakeActivity>();
  std::shared_ptr<FakeFaults> faults = std::make_shared<FakeFaults>();
  std::shared_ptr<http::Handler> handler;
};

// Expects one event per request whatever its outcome, but a fault just where a server failure
// meets a known pharmacy: the 503 of user u1 gives one, the same 503 without a session gives none.
TEST(Activity, RecordsOneEventAndFaultsOnlyForPharmacyServerFailures) {
  // The fields up to cancel describe the request, the rest what is expected. That is why user and
  // user_id both appear, as do method and want_method: PROPFIND is sent, but OTHER is recorded.
  struct Case {
    std::string name, device, method, target, user;
    bool cancel;
    std::string route, want_method, user_id, tenant;
    int status;
    std::string code;
    std::vector<Fault> faults;
  };
  const Case cases[] = {
      {"web page", "", "GET", "/orders/1", "", false, "/", "GET", "", "", 200, "", {}},
      {"unknown API path", "", "GET", "/api/v1/nothing", "", false, "", "GET", "", "", 404, "", {}},
      {"other method", "", "PROPFIND", "/", "", false, "/", "OTHER", "", "", 200, "", {}},
      {"workstation without session",
       "dev-7",
       "GET",
       "/api/v1/things",
       "",
       false,
       "GET /api/v1/things",
       "GET",
       "",
       "",
       200,
       "",
       {}},
      {"workstation with session",
       "dev-7",
       "GET",
       "/api/v1/things",
       "u1",
       false,
       "GET /api/v1/things",
       "GET",
       "u1",
       "apo-1",
       200,
       "",
       {}},
      {"503 with session",
       "",
       "GET",
       "/api/v1/broken",
       "u1",
       false,
       "GET /api/v1/broken",
       "GET",
       "u1",
       "apo-1",
       503,
       "internal.unavailable",
       {{"apo-1", "GET", "/api/v1/broken", "internal.unavailable"}}},
      {"503 without session",
       "",
       "GET",
       "/api/v1/broken",
       "",
       false,
       "GET /api/v1/broken",
       "GET",
       "",
       "",
       503,
       "internal.unavailable",
       {}},
      {"cancelled", "", "GET", "/api/v1/gone", "u1", true, "GET /api/v1/gone", "GET", "u1", "apo-1", 499, "", {}},
  };
  for (const auto& c : cases) {
    Chain chain(c.device);
    std::optional<Context> ctx;
    if (c.cancel) {
      auto [cancelled, cancel] = WithCancel(Context::Background());
      // Cancelled before the request is sent, so the context is already over when the silent
      // handler returns. The expected status is then 499.
      cancel();
      ctx = cancelled;
    }
    auto got = chain.serve(c.method, c.target, c.user, ctx);
    // An assertion rather than an expectation, because the next line reads the first element.
    ASSERT_EQ(chain.activity->events.size(), 1u) << c.name;
    const ActivityEvent& e = chain.activity->events[0];
    EXPECT_EQ(e.Route, c.route) << c.name;
    EXPECT_EQ(e.Method, c.want_method) << c.name;
    EXPECT_EQ(e.Status, c.status) << c.name;
    EXPECT_EQ(e.Code, c.code) << c.name;
    EXPECT_EQ(e.UserID, c.user_id) << c.name;
    EXPECT_EQ(e.Role, c.user.empty() ? "" : "pharmacist") << c.name;
    EXPECT_EQ(e.TenantID, c.tenant) << c.name;
    EXPECT_EQ(e.DeviceID, c.device) << c.name;
    EXPECT_EQ(e.RequestID, got.HeaderMap.Get("X-Request-Id")) << c.name;
    EXPECT_FALSE(e.RequestID.empty()) << c.name;
    // A zero offset means that the event time is kept in UTC.
    EXPECT_EQ(e.Time.Offset(), 0) << c.name;
    EXPECT_EQ(chain.faults->recorded, c.faults) << c.name;
    if (c.target == "/api/v1/things") {
      EXPECT_EQ(got.Body, "\"" + c.device + "\"\n") << c.name;
    }
  }
}

// A recorder failure must leave the answer at 200, write one log entry and file one fault. The
// entry is at Debug level when the error wraps kErrActivityUnavailable, and at Error level for any
// other cause such as "disk full".
TEST(Activity, AFailedRecordingIsLoggedAndBecomesAFault) {
  for (bool known : {true, false}) {
    Chain chain("");
    chain.activity->fail =
        known ? errors::Errorf("activity log: %w", kErrActivityUnavailable) : errors::New("disk full");
    auto got = chain.serve("GET", "/api/v1/things", "u1");
    EXPECT_EQ(got.Code, 200) << "recording never changes the answer";
    ASSERT_EQ(chain.logs->seen.size(), 1u);
    EXPECT_EQ(chain.logs->seen[0].message, "activity recording failed");
    EXPECT_EQ(chain.logs->seen[0].level, known ? log::Level::Debug : log::Level::Error);
    // The fault's path field here holds the matched route pattern, method included, unlike the 503
    // case above, where it holds the plain request path.
    EXPECT_EQ(chain.faults->recorded,
              (std::vector<Fault>{{"apo-1", "GET", "GET /api/v1/things", "internal.unavailable"}}));

    Chain anonymous("");
    anonymous.activity->fail = kErrActivityUnavailable;
    (void)anonymous.serve("GET", "/api/v1/things");
    EXPECT_TRUE(anonymous.faults->recorded.empty()) << "no pharmacy, no fault";
  }
}

// Calls registeredActivityRoute directly for the matching rules, then runs the wrapping step
// without a recorder.
TEST(Activity, RouteIsNotedOnlyOnTheRecorderItself) {
  auto outer = std::make_shared<http::ServeMux>();
  auto api = std::make_shared<http::ServeMux>();
  outer->HandleFunc("/", [](http::ResponseWriter&, http::Request&) {});
  auto r = http::NewRequest("CONNECT", "/");
  // CONNECT gets no route although the "/" pattern accepts it by path and names no method.
  EXPECT_EQ(registeredActivityRoute(*outer, *api, r), "");
  // An API path is noted only when a route serves it as it came.
  api->HandleFunc("GET /api/v1/x", [](http::ResponseWriter&, http::Request&) {});
  outer->Handle("/api/v1/", api);
  EXPECT_EQ(registeredActivityRoute(*outer, *api, http::NewRequest("GET", "/api/v1/x")), "GET /api/v1/x");
  // This path and the next would both clean up to /api/v1/x, which is registered, yet neither is
  // noted because the path as sent differs from it.
  EXPECT_EQ(registeredActivityRoute(*outer, *api, http::NewRequest("GET", "/api/v1//x")), "");
  EXPECT_EQ(registeredActivityRoute(*outer, *api, http::NewRequest("GET", "/api/v1/y/../x")), "");
  http::ResponseRecorder plain;
  auto h = noteRegisteredActivityRoute(outer, api)(outer);
  auto get = http::NewRequest("GET", "/x");
  h->ServeHTTP(plain, get);  // no recorder to note on: must simply pass
  EXPECT_EQ(plain.Code, 200);
}

// Builds a new mux for each request, with switches for the session, the permission and the fault
// source. All switches default to the successful case.
class FaultsRoute : public ::testing::Test {
 protected:
  http::ResponseRecorder get(std::string target, bool session = true, bool allowed = true, bool with_faults = true) {
    http::ServeMux mux;
    faultRouteDeps deps{.SessionTenant = [session](const http::Request&) -> std::optional<tenant::ID> {
                          if (!session) return std::nullopt;
                          return tenant::MustParse("apo-1");
                        },
                        .RequireManagePharmacy =
                            [allowed](http::ResponseWriter& w, const http::Request&, const tenant::ID&) {
                              // The permission check writes its own refusal and then returns
                              // false, so the route has nothing more to answer.
                              if (!allowed) response::Error(w, apperr::Forbidden("authz.forbidden"));
                              return allowed;
                            }};
    registerFaultRoutes(mux, with_faults ? faults : nullptr, deps);
    auto got = http::ServeInProcess(mux, http::NewRequest("GET", target));
    EXPECT_TRUE(got.has_value());
    return got ? *got : http::ResponseRecorder{};
  }
  std::shared_ptr<FakeFaults> faults = std::make_shared<FakeFaults>();
};

// A wanted value of 0 marks a refused query. Accepted limits run from 1 to 100 with 50 as the
// default, surrounding blanks are trimmed (%20100%20 gives 100), and the first of repeated values
// counts, so limit=7&limit=abc reads as 7.
TEST_F(FaultsRoute, ReadsTheLimit) {
  const std::pair<std::string, int> cases[] = {
      {"", 50},        {"?limit=", 50},   {"?limit=%20100%20", 100}, {"?limit=1", 1},   {"?limit=7&limit=abc", 7},
      {"?limit=0", 0}, {"?limit=101", 0}, {"?limit=abc", 0},         {"?limit=1.5", 0}, {"?limit=-3", 0},
  };
  for (const auto& [query, want] : cases) {
    // The fixture's double outlives each request in the loop, so earlier entries have to go before
    // the exact comparison below.
    faults->asked.clear();
    auto got = get("/api/v1/diagnostics/faults" + query);
    if (want == 0) {
      EXPECT_EQ(got.Code, 400) << query;
      EXPECT_NE(got.Body.find("\"request.invalid_parameter\""), std::string::npos) << query;
      EXPECT_NE(got.Body.find("\"parameter\":\"limit\""), std::string::npos) << query;
      EXPECT_TRUE(faults->asked.empty()) << query;
    } else {
      EXPECT_EQ(got.Code, 200) << query;
      EXPECT_EQ(faults->asked, (std::vector<std::pair<std::string, int>>{{"apo-1", want}})) << query;
    }
  }
}

// Each of the first three requests carries a bad limit, so the status shows which check comes
// first: session (401), permission (403), limit (400). With a good limit, the absent fault source
// gives 503.
TEST_F(FaultsRoute, RefusesInOrderAndNeverAnswersNull) {
  EXPECT_EQ(get("/api/v1/diagnostics/faults?limit=abc", false).Code, 401);
  EXPECT_EQ(get("/api/v1/diagnostics/faults?limit=abc", true, false).Code, 403);
  EXPECT_EQ(get("/api/v1/diagnostics/faults?limit=abc", true, true, false).Code, 400);
  EXPECT_EQ(get("/api/v1/diagnostics/faults", true, true, false).Code, 503);

  auto empty = get("/api/v1/diagnostics/faults");
  // With no faults the list must be an empty array, so that a client can iterate it without
  // testing for null.
  EXPECT_EQ(empty.Body, "{\"entries\":[]}\n");
  faults->entries = {{"2026-01-02T03:04:05Z", "POST", "/api/v1/orders", "internal.error"}};
  EXPECT_EQ(get("/api/v1/diagnostics/faults").Body,
            "{\"entries\":[{\"at\":\"2026-01-02T03:04:05Z\",\"method\":\"POST\",\"path\":\"/api/v1/orders\","
            "\"error\":\"internal.error\"}]}\n");
}

}  // namespace
}  // namespace veltrano::httpapi
