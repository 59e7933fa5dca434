/*
 * Checks the API handler in process, from option checks to the finished chain. The route helper
 * drives apiRouter alone over a small route set, where the test decides the session and the setup
 * state, while the New tests build the whole handler and also see the outer steps. Refusals are
 * told apart by status, error code and Allow header, and a flag or a distinct status shows whether
 * a route ran. The mount tests compare a group's registrations with its list, and further tests
 * cover the order of middleware and the clipping of paths.
 */
#include "server/internal/httpapi/handler.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/internal/auth/activity.h"
#include "server/internal/auth/auth.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

class fakeSetup final : public SetupState {
 public:
  // Holds a Result rather than a bool, so one class can play setup required, setup done and a
  // state that cannot be read. The answer is the same on each call.
  explicit fakeSetup(Result<bool> answer) : answer_(std::move(answer)) {}
  Result<bool> Required(const Context&) override { return answer_; }

 private:
  Result<bool> answer_;
};

std::shared_ptr<const webbundle::FS> webFS() {
  return std::make_shared<webbundle::MapFS>(std::map<std::string, std::string, std::less<>>{{"index.html", "<p>"}});
}

// New must refuse a configuration that could start but not work. The exact texts are compared
// because they tell the operator which option is missing.
TEST(New, RefusesInconsistentOptions) {
  auto signer = auth::NewSigner(std::string(64, 'k'));
  ASSERT_TRUE(signer.has_value());
  auto activity = auth::NewActivity();
  ASSERT_TRUE(activity.has_value());
  struct Case {
    std::string name;
    bool web;
    std::shared_ptr<SessionOptions> sessions;
    std::string want;
  };
  // Builds a SessionOptions record that is present even when both parts are left out. That differs
  // from a null pointer, which means running without session handling; an empty record is refused
  // as a mistake.
  auto sessions = [&](bool with_signer, bool with_activity) {
    auto s = std::make_shared<SessionOptions>();
    if (with_signer) s->Signer = *signer;
    if (with_activity) s->Activity = *activity;
    return s;
  };
  const std::vector<Case> cases = {
      {"no web bundle", false, nullptr,
       "httpapi: WebFS is required; the server embeds the web bundle and cannot start without it"},
      {"neither", true, sessions(false, false),
       "httpapi: SessionOptions carries neither a Signer nor an Activity; leave Sessions nil to run without session "
       "handling"},
      {"activity only", true, sessions(false, true),
       "httpapi: SessionOptions has an Activity but no Signer; no session could ever be established"},
      {"signer only", true, sessions(true, false),
       "httpapi: SessionOptions has a Signer but no Activity; the idle logout of ADR-0017 would never run"},
      {"both", true, sessions(true, true), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    if (c.web) o.WebFS = webFS();
    o.Sessions = c.sessions;
    auto h = New(o);
    // An empty want marks the one row that must succeed; the other rows must fail with exactly
    // that text.
    if (c.want.empty()) {
      EXPECT_TRUE(h.has_value());
    } else {
      ASSERT_FALSE(h.has_value());
      EXPECT_EQ(h.error().Text(), c.want);
    }
  }
}

// Each step adds its letter before it calls next, so the string reads from the outermost step
// inwards and the innermost handler adds "!". A chain applied the wrong way round would give
// "cba!".
TEST(Chain, FirstStepIsOutermost) {
  std::string order;
  auto step = [&order](char name) -> http::Middleware {
    // The name is captured by value because the middleware runs after step has returned; order is
    // a local of the test and outlives the handler.
    return [&order, name](std::shared_ptr<http::Handler> next) {
      return http::MakeHandler([&order, name, next](http::ResponseWriter& w, http::Request& r) {
        order += name;
        next->ServeHTTP(w, r);
      });
    };
  };
  auto h = chain(http::MakeHandler([&order](http::ResponseWriter&, http::Request&) { order += '!'; }),
                 {step('a'), step('b'), step('c')});
  ASSERT_TRUE(http::ServeInProcess(*h, http::NewRequest("GET", "/")).has_value());
  EXPECT_EQ(order, "abc!");
}

// The API router over a small route set, with the session and setup state under the test's control.
struct routed {
  int status;
  std::string body;
  std::string allow;
  // Whether a mounted route was reached, which separates a refusal by the router from an answer by
  // the route.
  bool ran;
};

// Builds a fresh router for each call, so no state passes between table rows. The session lookup
// gives a fixed answer and ignores the request, which leaves path, method and setup state to
// decide the rest.
routed route(std::string_view method, std::string_view path, std::shared_ptr<SetupState> setup, bool session) {
  bool ran = false;
  auto mux = std::make_shared<http::ServeMux>();
  // Captures ran by reference, which holds because the request is served before this function
  // returns.
  auto mark = [&ran](http::ResponseWriter& w, http::Request&) {
    ran = true;
    w.WriteHeader(200);
  };
  mux->HandleFunc("GET /api/v1/consumables", mark);
  mux->HandleFunc("POST /api/v1/consumables", mark);
  mux->HandleFunc("GET /api/v1/orders", mark);
  mux->HandleFunc("GET /api/v1/health", mark);
  mux->HandleFunc("POST /api/v1/setup/complete", mark);
  mux->HandleFunc("POST /api/v1/installation/server", mark);
  auto h = apiRouter(mux, std::move(setup), [session](const http::Request&) { return session; });
  auto rec = http::ServeInProcess(*h, http::NewRequest(method, path));
  EXPECT_TRUE(rec.has_value());
  return {rec->Code, rec->Body, rec->HeaderMap.Get("Allow"), ran};
}

// The rows show the order of the checks. A wrong method or unknown path gives 405 or 404 even
// without a session, so 401 appears only for a route that exists. For the setup path the session
// does not count: with setup done a session still gets 409, and with setup open the route runs
// without one.
TEST(APIRouter, RefusesBeforeAdmissionAndAdmitsByPath) {
  auto done = std::make_shared<fakeSetup>(false);
  auto open = std::make_shared<fakeSetup>(true);
  // An error from Required must come out as that error, not be read as either "done" or "open".
  auto broken = std::make_shared<fakeSetup>(std::unexpected(apperr::New("internal.error")));
  struct Case {
    std::string name;
    std::string method, path;
    std::shared_ptr<SetupState> setup;
    bool session;
    int status;
    std::string body;  // a part of the answer
    std::string allow;
    bool ran;
  };
  // The first row's Allow value names HEAD although only GET and POST are registered, because a
  // GET pattern also serves HEAD.
  const std::vector<Case> cases = {
      {"wrong method", "PUT", "/api/v1/consumables", nullptr, false, 405, "request.method_not_allowed",
       "GET, HEAD, POST", false},
      {"unknown path", "GET", "/api/v1/nothing/here", nullptr, false, 404, R"("path":"/api/v1/nothing/here")", "",
       false},
      {"no session", "GET", "/api/v1/orders", nullptr, false, 401, "auth.required", "", false},
      {"session", "GET", "/api/v1/orders", nullptr, true, 200, "", "", true},
      {"open path", "GET", "/api/v1/health", nullptr, false, 200, "", "", true},
      {"setup done", "POST", "/api/v1/setup/complete", done, true, 409, "setup.already_completed", "", false},
      {"no setup state", "POST", "/api/v1/setup/complete", nullptr, true, 503, "internal.unavailable", "", false},
      {"setup unreadable", "POST", "/api/v1/setup/complete", broken, true, 500, "internal.error", "", false},
      {"setup open", "POST", "/api/v1/setup/complete", open, false, 200, "", "", true},
      {"installation is POST only", "GET", "/api/v1/installation/server", nullptr, false, 405,
       "request.method_not_allowed", "POST", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    routed got = route(c.method, c.path, c.setup, c.session);
    EXPECT_EQ(got.status, c.status);
    // An empty c.body is found at position 0, so rows that leave it empty do not check the body.
    EXPECT_NE(got.body.find(c.body), std::string::npos) << got.body;
    // Compared exactly, so the methods must keep their order and answers other than 405 must carry
    // no Allow value.
    EXPECT_EQ(got.allow, c.allow);
    EXPECT_EQ(got.ran, c.ran);
  }
}

// The options carry neither sessions nor a setup state, yet the answer is 409 and not the 401 of a
// session-bound route or the 503 that "/api/v1/setup/complete" gives without a setup state.
TEST(New, InstallationRoutesAreRefusedByTheGuard) {
  Options o;
  o.WebFS = webFS();
  auto h = New(o);
  ASSERT_TRUE(h.has_value());
  auto r = http::NewRequest("POST", "/api/v1/installation/server", "{}");
  r.Header.Set("Content-Type", "application/json");
  auto rec = http::ServeInProcess(**h, r);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Code, 409);
  EXPECT_NE(rec->Body.find("setup.already_completed"), std::string::npos);
  EXPECT_FALSE(rec->HeaderMap.Get("X-Request-Id").empty());
}

TEST(New, EveryAnswerPassesTheOuterSteps) {
  Options o;
  o.WebFS = webFS();
  // Registers a pattern with a trailing slash, for which the router alone would redirect the path
  // without the slash.
  o.extraRoutes = [](http::ServeMux& mux) {
    mux.HandleFunc("GET /api/v1/widgets/", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
  };
  auto h = New(o);
  ASSERT_TRUE(h.has_value());
  struct Case {
    std::string method, path;
    int status;
    std::string code;
  };
  // PUT on the clean path gives 405 but on the doubled slash 404, so an unclean path counts as
  // unknown before its method is looked at.
  const std::vector<Case> cases = {
      {"PUT", "/api/v1/consumables", 405, "request.method_not_allowed"},
      {"GET", "/api/v1/nothing", 404, "resource.not_found"},
      {"GET", "/api/v1/consumables", 401, "auth.required"},  // no session handling configured
      // Unclean paths are unknown paths, never the router's redirect to the cleaned one.
      {"GET", "/api/v1//consumables", 404, R"("path":"/api/v1//consumables")"},
      {"GET", "/api/v1/./consumables", 404, R"("path":"/api/v1/./consumables")"},
      {"GET", "/api/v1/health/../consumables", 404, R"("path":"/api/v1/health/../consumables")"},
      {"PUT", "/api/v1//consumables", 404, "resource.not_found"},
      {"GET", "/api/v1/consumables/", 404, "resource.not_found"},
      {"GET", "/api/v1/widgets", 404, "resource.not_found"},  // only "/api/v1/widgets/" is registered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto rec = http::ServeInProcess(**h, http::NewRequest(c.method, c.path));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->Code, c.status);
    EXPECT_NE(rec->Body.find(c.code), std::string::npos) << rec->Body;
    // A redirect would carry Location, so its absence shows that the API router gave the answer.
    // The two headers after it come from the outer steps and must be on refusals too.
    EXPECT_FALSE(rec->HeaderMap.Has("Location"));
    EXPECT_FALSE(rec->HeaderMap.Get("X-Request-Id").empty());
    EXPECT_EQ(rec->HeaderMap.Get("X-Frame-Options"), "DENY");
  }

  // The web bundle's paths keep the router's own cleaning.
  auto page = http::ServeInProcess(**h, http::NewRequest("GET", "/app//x"));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->Code, 301);
  EXPECT_EQ(page->HeaderMap.Get("Location"), "/app/x");
}

// One listed route is not registered and one registered route is not listed, so the message must
// name both, the listed one first.
TEST(Mount, DriftIsNamedByteForByte) {
  apiMux api;
  auto reg = [](recordingMux& mux) {
    mux.HandleFunc("GET /api/v1/extra", [](http::ResponseWriter&, http::Request&) {});
  };
  try {
    mount(api, reg, {"GET /api/v1/listed"});
    FAIL() << "no drift reported";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(),
              "httpapi: a mount list differs from its registration: GET /api/v1/listed is listed but not registered; "
              "GET /api/v1/extra is registered but not listed");
  }
  // A group that fails its check must leave no patterns behind.
  EXPECT_TRUE(api.patterns.empty());
}

// A pattern without a method serves every method, so one registration covers both list entries.
// The recorded patterns are those of the list, not the bare path.
TEST(Mount, BarePathSatisfiesAListedMethod) {
  apiMux api;
  mount(api, [](recordingMux& mux) { mux.HandleFunc("/api/v1/rooms", [](http::ResponseWriter&, http::Request&) {}); },
        {"GET /api/v1/rooms", "POST /api/v1/rooms"});
  EXPECT_EQ(api.patterns, (std::vector<std::string>{"GET /api/v1/rooms", "POST /api/v1/rooms"}));
  // The bare path "/api/v1/a" has no list entry for its own path, so it is still reported as
  // drift.
  EXPECT_EQ(routeListDrift({"/api/v1/a", "GET /api/v1/b"}, {"GET /api/v1/b"}),
            (std::vector<std::string>{"/api/v1/a is registered but not listed"}));
}

TEST(ClipPath, ControlsInvalidBytesAndLength) {
  EXPECT_EQ(clipPath("/a\tb\x7f"), "/a?b?");
  EXPECT_EQ(clipPath("/\xff"), "/\uFFFD");
  // The cut drops the whole split rune: 119 bytes stay and the three-byte mark follows, so a
  // clipped path can be 122 bytes long. Exactly 120 bytes pass unchanged.
  std::string long_path = "/" + std::string(118, 'x') + "\u00e4";  // 121 bytes, the last rune split at 120
  EXPECT_EQ(clipPath(long_path), "/" + std::string(118, 'x') + "\u2026");
  EXPECT_EQ(clipPath(std::string(120, 'y')), std::string(120, 'y'));
}

}  // namespace
}  // namespace veltrano::httpapi

namespace veltrano::httpapi {
namespace {

// The whole handler with session handling: the auth, session-policy, account and fault routes are
// mounted, open paths need no session, and a signed session cookie admits the session-bound ones.
TEST(New, SessionsAdmitTheMountedRoutes) {
  Options o;
  o.WebFS = webFS();
  auto [sessions, cookie] = PharmacistSession();
  o.Sessions = sessions;
  o.extraRoutes = [](http::ServeMux& mux) {
    mux.HandleFunc("GET /api/v1/widgets", [](http::ResponseWriter& w, http::Request& r) {
      // The route answers 204 only when it finds the session in its context, so the row proves
      // that the session is handed on and not merely that admission passed.
      w.WriteHeader(SessionFrom(r.Context()) ? 204 : 500);
    });
  };
  auto h = New(o);
  ASSERT_TRUE(h.has_value()) << h.error().Text();

  struct Case {
    std::string method, path;
    bool withSession;
    int status;
  };
  // The 401 rows also prove that the routes are mounted, since an unknown path would give 404
  // before the session is asked for.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/widgets", false, 401},
      {"GET", "/api/v1/widgets", true, 204},
      {"GET", "/api/v1/session-policy", false, 401},
      {"GET", "/api/v1/account", false, 401},
      {"GET", "/api/v1/diagnostics/faults", false, 401},
      {"DELETE", "/api/v1/auth/session", false, 405},  // mounted: only GET serves it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = http::NewRequest(c.method, c.path);
    if (c.withSession) r.Header.Set("Cookie", cookie);
    auto rec = http::ServeInProcess(**h, std::move(r));
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->Code, c.status) << rec->Body;
  }
  // An open path reaches its route without a session (the login answers, not the admission).
  auto login = http::NewRequest("POST", "/api/v1/auth/login", "{}");
  login.Header.Set("Content-Type", "application/json");
  auto rec = http::ServeInProcess(**h, std::move(login));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->Body.find("auth.required"), std::string::npos) << rec->Code << " " << rec->Body;
}

}  // namespace
}  // namespace veltrano::httpapi
