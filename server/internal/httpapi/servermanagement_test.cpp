#include "server/internal/httpapi/servermanagement.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentkit/webbundle/webbundle.h"
#include "base/json/value.h"
#include "base/rand.h"
#include "server/internal/domain/signatures/test_png.h"
#include "server/internal/httpapi/servermanagementpharmacy.h"
#include "server/internal/httpapi/servermanagementtest_test.h"
#include "server/internal/servermanagement/datagate.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"
#include "server/internal/setup/partner.h"
#include "server/internal/version/version.h"

namespace veltrano::httpapi {
namespace {

using smhttptest::errorCode;
using smhttptest::fixedBinding;
using smhttptest::kPassword;
using smhttptest::ServerAdministration;

TEST_F(ServerAdministration, ConstructionNeedsEveryDependency) {
  struct gap {
    const char* name;
    std::function<void(Options&)> change;
    bool noService = false;
    bool noSessions = false;
  };
  const std::vector<gap> gaps = {
      {"setup server", [](Options& o) { o.SetupServer = false; }},
      {"socketless", [](Options& o) { o.SocketlessNative = false; }},
      {"bundle", [](Options& o) { o.WebFS = nullptr; }},
      {"throttle", [](Options& o) { o.LoginThrottle = nullptr; }},
      {"service", [](Options&) {}, true},
      {"sessions", [](Options&) {}, false, true},
  };
  for (const gap& g : gaps) {
    Options o = options_;
    g.change(o);
    auto h = newServerManagement(g.noService ? nullptr : service_, g.noSessions ? nullptr : sessions_, nullptr, nullptr,
                                 nullptr, o);
    ASSERT_FALSE(h) << g.name;
    EXPECT_EQ(h.error().Text(), "httpapi: local server administration dependencies are required") << g.name;
  }
  Options o = options_;
  o.WebFS = std::make_shared<webbundle::MapFS>(std::map<std::string, std::string, std::less<>>{{"app.js", ""}});
  auto h = newServerManagement(service_, sessions_, nullptr, nullptr, nullptr, o);
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().Text(), "httpapi: local server administration dependencies are required");
}

TEST_F(ServerAdministration, AnswersOnlyRequestsDeliveredInProcess) {
  struct chainCase {
    const char* name;
    std::string method;
    std::string target;
    std::string remote;
    std::string origin;
    int code;
    std::string error;
  };
  const std::vector<chainCase> cases = {
      {"loopback state", "GET", "/api/v1/setup/state", "127.0.0.1:5000", "", 403, "authz.forbidden"},
      {"loopback interface file", "GET", "/", "[::1]:5000", "", 403, "authz.forbidden"},
      {"remote sign-in", "POST", "/api/v1/server-management/login", "192.0.2.1:1234", "", 403, "authz.forbidden"},
      {"foreign origin before the address", "POST", "/api/v1/server-management/login", "192.0.2.1:1234",
       "https://evil.example", 403, "authz.untrusted_origin"},
      {"foreign origin in process", "POST", "/api/v1/server-management/logout", "", "null", 403,
       "authz.untrusted_origin"},
      {"unknown path", "GET", "/api/v1/server-management/nothing-here", "", "", 404, "resource.not_found"},
      {"wrong method", "PUT", "/api/v1/server-management/state", "", "", 405, "request.method_not_allowed"},
      {"optional row without its member", "GET", "/api/v1/server-management/certificate", "", "", 404,
       "resource.not_found"},
      {"interface file", "GET", "/", "", "", 200, ""},
  };
  for (const chainCase& c : cases) {
    auto r = request(c.method, c.target, c.method == "POST" ? "{}" : "");
    r.RemoteAddr = c.remote;
    if (!c.origin.empty()) r.Header.Set("Origin", c.origin);
    auto rec = serve(std::move(r));
    EXPECT_EQ(rec.Code, c.code) << c.name << ": " << rec.Body;
    EXPECT_EQ(errorCode(rec), c.error) << c.name;
    EXPECT_FALSE(rec.HeaderMap.Get("X-Request-Id").empty()) << c.name << ": every answer passes the chain";
  }
  auto rec = serve("PUT", "/api/v1/server-management/state");
  EXPECT_EQ(rec.HeaderMap.Get("Allow"), "GET, HEAD");

  // An empty address alone does not make a request local.
  http::ResponseRecorder direct;
  auto r = request("GET", "/api/v1/setup/state");
  handler_->ServeHTTP(direct, r);
  EXPECT_EQ(direct.Code, 403);
  EXPECT_EQ(errorCode(direct), "authz.forbidden");
}

TEST_F(ServerAdministration, StateAnswersByteForByte) {
  EXPECT_EQ(serve("GET", "/api/v1/setup/state").Body, R"({"setupRequired":true,"serverAdministration":true})"
                                                      "\n");
  EXPECT_EQ(serve("GET", "/api/v1/server-management/state", "", "looks-valid").Body,
            R"({"setupRequired":true,"authenticated":false})"
            "\n");

  install(true);
  EXPECT_EQ(serve("GET", "/api/v1/setup/state").Body, R"({"setupRequired":false,"serverAdministration":true})"
                                                      "\n");
  EXPECT_EQ(serve("GET", "/api/v1/server-management/state", "", "looks-valid").Body,
            R"({"setupRequired":false,"authenticated":false})"
            "\n")
      << "a demonstration shows only to a signed-in window";

  const std::string token = login();
  ASSERT_FALSE(token.empty());
  const std::string version = version::Current().Version;
  EXPECT_EQ(
      serve("GET", "/api/v1/server-management/state", "", token).Body,
      R"({"setupRequired":false,"demo":true,"authenticated":true,"username":"admin","pharmacyBinding":"pending","version":")" +
          version + "\"}\n");
  binding_->isBound = true;
  binding_->installation = {tenant::MustParse("apo-berlin"), "Stern-Apotheke", "", "de", false};
  auto head = serve("HEAD", "/api/v1/server-management/state", "", token);
  EXPECT_EQ(head.Code, 200);
  EXPECT_EQ(
      serve("GET", "/api/v1/server-management/state", "", token).Body,
      R"({"setupRequired":false,"demo":true,"authenticated":true,"username":"admin","pharmacyBinding":"bound","binding":{"tenant":"apo-berlin","name":"Stern-Apotheke","language":"de"},"version":")" +
          version + "\"}\n");
  binding_->fail = true;
  EXPECT_EQ(errorCode(serve("GET", "/api/v1/server-management/state", "", token)), "internal.unavailable");
}

TEST_F(ServerAdministration, StatePollsDoNotKeepAnIdleSessionAlive) {
  install();
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  for (int i = 0; i < 15; ++i) {
    now_ = now_ + std::chrono::minutes(1);
    auto r = request("GET", "/api/v1/server-management/state", "", token);
    serve(std::move(r));
    auto marked = request("GET", "/api/v1/server-management/tutorial", "", token);
    marked.Header.Set("X-Veltrano-Background", " 1 ");
    serve(std::move(marked));
  }
  EXPECT_EQ(serve("GET", "/api/v1/server-management/state", "", token).Body,
            R"({"setupRequired":false,"authenticated":false})"
            "\n");
  EXPECT_EQ(errorCode(serve("POST", "/api/v1/server-management/logout", "{}", token)), "auth.session_idle_timeout");
}

TEST_F(ServerAdministration, SignInSetsTheCookieAndSignOutDeletesIt) {
  EXPECT_EQ(errorCode(serve("POST", "/api/v1/server-management/login", R"({"username":"admin","password":"x"})")),
            "setup.incomplete");
  install();
  auto rec = serve("POST", "/api/v1/server-management/login",
                   R"({"username":"admin","password":")" + std::string(kPassword) + R"("})");
  ASSERT_EQ(rec.Code, 204) << rec.Body;
  auto cookies = rec.HeaderMap.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  const std::string token = http::ParseSetCookies(rec.HeaderMap).at(0).Value;
  EXPECT_EQ(cookies[0], "veltrano_server_administration=" + token +
                            "; Path=/api/v1/server-management; Max-Age=28800; HttpOnly; Secure; SameSite=Strict");

  // A second sign-in ends the session of the cookie it came with.
  auto again = request("POST", "/api/v1/server-management/login",
                       R"({"username":"admin","password":")" + std::string(kPassword) + R"("})", token);
  ASSERT_EQ(serve(std::move(again)).Code, 204);
  EXPECT_EQ(errorCode(serve("POST", "/api/v1/server-management/logout", "{}", token)), "auth.session_idle_timeout");

  const std::string live = login();
  // The cookie twice is refused whichever copy holds the live session.
  for (const std::string& cookies :
       {"veltrano_server_administration=" + live + "; veltrano_server_administration=x",
        "veltrano_server_administration=x; veltrano_server_administration=" + live,
        "veltrano_server_administration=" + live + "; veltrano_server_administration=" + live}) {
    auto twice = request("POST", "/api/v1/server-management/logout", "{}");
    twice.Header.Set("Cookie", cookies);
    EXPECT_EQ(errorCode(serve(std::move(twice))), "auth.required") << cookies;
  }
  auto refused = serve("POST", "/api/v1/server-management/logout", R"({"x":1})", live);
  EXPECT_EQ(refused.Code, 400);
  EXPECT_TRUE(refused.HeaderMap.Values("Set-Cookie").empty());
  auto out = serve("POST", "/api/v1/server-management/logout", "", live);
  ASSERT_EQ(out.Code, 204) << out.Body;
  EXPECT_EQ(out.HeaderMap.Get("Set-Cookie"),
            "veltrano_server_administration=; Path=/api/v1/server-management; Max-Age=0; HttpOnly; Secure; "
            "SameSite=Strict");
  EXPECT_EQ(errorCode(serve("POST", "/api/v1/server-management/logout", "", live)), "auth.session_idle_timeout");
  auto none = serve("POST", "/api/v1/server-management/logout", "");
  EXPECT_EQ(errorCode(none), "auth.required");
  EXPECT_TRUE(none.HeaderMap.Values("Set-Cookie").empty());
}

TEST_F(ServerAdministration, WrongPasswordsBlockEveryThrottledRoute) {
  install();
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(errorCode(serve("POST", "/api/v1/server-management/login", R"({"username":"admin","password":"no"})")),
              "auth.invalid_credentials");
  }
  for (auto [target, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/v1/server-management/login", R"({"username":"admin","password":"correct horse battery"})"},
           {"/api/v1/server-management/password",
            R"({"currentPassword":"correct horse battery","newPassword":"another good secret"})"}}) {
    auto rec = serve("POST", target, body, token);
    EXPECT_EQ(rec.Code, 429) << target;
    EXPECT_EQ(errorCode(rec), "auth.rate_limited") << target;
    EXPECT_FALSE(rec.HeaderMap.Get("Retry-After").empty()) << target;
  }
  // The block ends with its window; a success clears the failures.
  now_ = now_ + std::chrono::minutes(16);
  EXPECT_FALSE(login().empty());
}

// A route whose own refusal carries no "Retry-After" still tells the window when to come back.
class refusingTutorials final : public TutorialProgress {
 public:
  Result<tutorial::State> Read(const Context&, const tenant::ID&, std::string_view) override {
    return Fail(apperr::New("auth.rate_limited"));
  }
  Result<tutorial::State> Complete(const Context&, const tenant::ID&, std::string_view, std::int64_t) override {
    return Fail(apperr::New("auth.rate_limited"));
  }
};

TEST_F(ServerAdministration, ARefusalWithoutRetryAfterLeavesWithSixtySeconds) {
  install();
  options_.Tutorials = std::make_shared<refusingTutorials>();
  build();
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  auto rec = serve("GET", "/api/v1/server-management/tutorial", "", token);
  EXPECT_EQ(rec.Code, 429) << rec.Body;
  EXPECT_EQ(rec.HeaderMap.Get("Retry-After"), "60");
}

TEST_F(ServerAdministration, PasswordChange) {
  install();
  const std::string token = login();
  ASSERT_FALSE(token.empty());
  struct passwordCase {
    const char* name;
    std::string body;
    int code;
    std::string error;
  };
  const std::vector<passwordCase> cases = {
      {"without the new password", R"({"currentPassword":"correct horse battery"})", 422, "validation.failed"},
      {"without the current password", R"({"newPassword":"another good secret"})", 401, "auth.invalid_credentials"},
      {"a third member", R"({"currentPassword":"a","newPassword":"b","x":1})", 400, ""},
  };
  for (const passwordCase& c : cases) {
    auto rec = serve("POST", "/api/v1/server-management/password", c.body, token);
    EXPECT_EQ(rec.Code, c.code) << c.name << ": " << rec.Body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorCode(rec), c.error) << c.name;
    }
  }
  EXPECT_EQ(errorCode(serve("POST", "/api/v1/server-management/password",
                            R"({"currentPassword":"correct horse battery","newPassword":"another good secret"})")),
            "auth.required");
  auto rec = serve("POST", "/api/v1/server-management/password",
                   R"({"currentPassword":"correct horse battery","newPassword":"another good secret"})", token);
  ASSERT_EQ(rec.Code, 204) << rec.Body;
  EXPECT_EQ(rec.HeaderMap.Get("Set-Cookie"),
            "veltrano_server_administration=; Path=/api/v1/server-management; Max-Age=0; HttpOnly; Secure; "
            "SameSite=Strict");
  EXPECT_EQ(errorCode(serve("POST", "/api/v1/server-management/logout", "", token)), "auth.required");
  EXPECT_TRUE(login().empty());
  EXPECT_FALSE(login("another good secret").empty());
}

// The certificate and firewall services of the window, counting their calls.
struct trustCalls {
  int calls = 0;
  bool conflict = false;
};

class fakeCertificates final : public Certificates {
 public:
  explicit fakeCertificates(std::shared_ptr<trustCalls> c) : c_(std::move(c)) {}
  void DevicesChanged(const Context&) override {}
  Result<CertificateStatus> Status(const Context&) override {
    ++c_->calls;
    CertificateStatus st;
    st.NotAfter = response::Instant(time::Date(2027, 1, 10, 12, 0, 0));
    st.RenewsAt = response::Instant(time::Date(2026, 12, 11, 12, 0, 0));
    st.CAKept = true;
    st.Migration = CertificateMigration{};
    st.Fingerprint = std::string(64, 'a');
    return st;
  }
  Result<CertificateStatus> Switch(const Context& ctx) override {
    if (c_->conflict) return Fail(apperr::Conflict("resource.conflict"));
    return Status(ctx);
  }

 private:
  std::shared_ptr<trustCalls> c_;
};

class fakeFirewall final : public Firewall {
 public:
  explicit fakeFirewall(std::shared_ptr<trustCalls> c) : c_(std::move(c)) {}
  Result<FirewallStatus> Allow(const Context&) override {
    ++c_->calls;
    return FirewallStatus{true, "Veltrano Server (TCP 17483)", 17483, false, true};
  }
  Result<FirewallStatus> Status(const Context&) override {
    ++c_->calls;
    return FirewallStatus{true, "Veltrano Server (TCP 17483)", 17483, true, false};
  }

 private:
  std::shared_ptr<trustCalls> c_;
};

TEST_F(ServerAdministration, CertificateAndFirewallRoutesNeedTheAdministrator) {
  EXPECT_EQ(serve("GET", "/api/v1/server-management/certificate").Code, 404) << "no routes without the services";
  EXPECT_EQ(serve("GET", "/api/v1/server-management/firewall").Code, 404);

  auto trust = std::make_shared<trustCalls>();
  options_.Certificates = std::make_shared<fakeCertificates>(trust);
  options_.Firewall = std::make_shared<fakeFirewall>(trust);
  build();
  install();
  EXPECT_EQ(errorCode(serve("GET", "/api/v1/server-management/certificate")), "auth.required");
  EXPECT_EQ(errorCode(serve("POST", "/api/v1/server-management/firewall/allow", "{}")), "auth.required");
  EXPECT_EQ(trust->calls, 0);
  const std::string token = login();
  ASSERT_FALSE(token.empty());

  auto status = serve("GET", "/api/v1/server-management/certificate", "", token);
  EXPECT_EQ(status.Code, 200);
  EXPECT_EQ(status.Body,
            R"({"notAfter":"2027-01-10T12:00:00Z","renewsAt":"2026-12-11T12:00:00Z","caKept":true,"warning":false,)"
            R"("migration":{"devices":[]},"fingerprint":")" +
                std::string(64, 'a') + "\"}\n");
  auto firewall = serve("GET", "/api/v1/server-management/firewall", "", token);
  EXPECT_EQ(firewall.Code, 200);
  EXPECT_EQ(
      firewall.Body,
      R"j({"supported":true,"rule":"Veltrano Server (TCP 17483)","port":17483,"allowed":true,"requesting":false})j"
      "\n");

  // The POSTs take exactly an empty object.
  for (const char* path :
       {"/api/v1/server-management/certificate/switch", "/api/v1/server-management/firewall/allow"}) {
    EXPECT_EQ(serve("POST", path, R"({"force":true})", token).Code, 400) << path;
    EXPECT_EQ(serve("POST", path, "[]", token).Code, 400) << path;
  }
  EXPECT_EQ(trust->calls, 2);
  EXPECT_EQ(serve("POST", "/api/v1/server-management/certificate/switch", "{}", token).Code, 200);
  trust->conflict = true;
  EXPECT_EQ(errorCode(serve("POST", "/api/v1/server-management/certificate/switch", "{}", token)), "resource.conflict");
  auto allowed = serve("POST", "/api/v1/server-management/firewall/allow", "{}", token);
  EXPECT_EQ(allowed.Code, 200);
  EXPECT_NE(allowed.Body.find(R"("requesting":true)"), std::string::npos) << allowed.Body;
}

std::string smallPNG() {
  return signatures::testpng::Make(signatures::testpng::Form::kRGB8, 6, 4, [](std::uint32_t x, std::uint32_t y) {
    return signatures::testpng::Pixel{static_cast<std::uint8_t>(x * 30), static_cast<std::uint8_t>(y * 50), 9, 255};
  });
}

class PharmacyRoutes : public ServerAdministration {
 protected:
  void SetUp() override {
    ServerAdministration::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    install();
    auto pharmacy =
        std::make_shared<servermanagement::Pharmacy>(store_, std::make_shared<servermanagement::PartnerDataGate>(),
                                                     nullptr, nullptr, std::string(32, 'k'), [this] { return now_; });
    options_.ServerPharmacy = serverPharmacyOf(pharmacy);
    build();
    token_ = login();
    ASSERT_FALSE(token_.empty());
  }

  std::string revision() {
    auto rec = serve("GET", "/api/v1/server-management/pharmacy", "", token_);
    EXPECT_EQ(rec.Code, 200) << rec.Body;
    auto parsed = json::Parse(rec.Body);
    return parsed && parsed->Find("revision") ? parsed->Find("revision")->Text() : "";
  }

  http::ResponseRecorder upload(std::string target, std::string picture, std::string_view type = "image/png",
                                bool declared = true) {
    auto r = request("PUT", target, std::move(picture), token_);
    r.Header.Set("Content-Type", std::string(type));
    if (!declared) r.ContentLength = -1;
    return serve(std::move(r));
  }

  std::string token_;
};

TEST_F(PharmacyRoutes, QueriesSessionsAndBodiesAreCheckedInOrder) {
  struct Case {
    const char* method;
    std::string target;
    std::string code;
  };
  const std::string logo = "/api/v1/server-management/pharmacy/logo";
  const Case cases[] = {
      {"GET", logo, "resource.not_found"},
      {"GET", logo + "?v=7", "resource.not_found"},
      {"GET", logo + "?v=18446744073709551615", "resource.not_found"},
      {"GET", logo + "?v=", "request.invalid_parameter"},
      {"GET", logo + "?v=-1", "request.invalid_parameter"},
      {"GET", logo + "?v=x", "request.invalid_parameter"},
      {"GET", logo + "?v=1&v=2", "request.invalid_parameter"},
      {"GET", logo + "?w=1", "request.invalid_parameter"},
      {"GET", logo + "?v=1&w=1", "request.invalid_parameter"},
      {"GET", "/api/v1/server-management/pharmacy?x=1", "request.invalid_parameter"},
      {"DELETE", logo, "request.invalid_parameter"},
      {"DELETE", logo + "?revision=", "request.invalid_parameter"},
      {"DELETE", logo + "?revision=a&revision=a", "request.invalid_parameter"},
      {"DELETE", logo + "?revision=a&v=1", "request.invalid_parameter"},
      {"DELETE", logo + "?revision=a", "resource.conflict"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    EXPECT_EQ(errorCode(serve(c.method, c.target, "", token_)), c.code);
    // The session error wins over a bad query.
    EXPECT_EQ(errorCode(serve(c.method, c.target)), "auth.required");
  }

  const std::string data = "/api/v1/server-management/pharmacy";
  const std::string rev = revision();
  struct Body {
    std::string body;
    std::string code;
  };
  const Body bodies[] = {
      {R"({"revision":")" + rev + R"("})", "request.invalid_parameter"},
      {R"({"revision":")" + rev + R"(","pharmacy":null})", "request.invalid_parameter"},
      {R"({"revision":"","pharmacy":{}})", "request.invalid_parameter"},
      {R"({"revision":")" + rev + R"(","pharmacy":{"logoUrl":"https://x.example/a.png"}})",
       "request.invalid_parameter"},
      {R"({"revision":")" + rev + R"(","pharmacy":{},"x":1})", "request.invalid_parameter"},
      {R"({"revision":")" + rev + R"(","pharmacy":{}} {})", "request.malformed_json"},
      {R"({"revision":"stale","pharmacy":{}})", "resource.conflict"},
  };
  for (const Body& b : bodies) {
    SCOPED_TRACE(b.body);
    EXPECT_EQ(errorCode(serve("PUT", data, b.body, token_)), b.code);
  }
  EXPECT_EQ(revision(), rev);
  auto saved = serve("PUT", data, R"({"revision":")" + rev + R"(","pharmacy":{"name":"Neu","zip":"10115"}})", token_);
  ASSERT_EQ(saved.Code, 200) << saved.Body;
  auto parsed = json::Parse(saved.Body);
  ASSERT_TRUE(parsed);
  const json::Value* pharmacy = parsed->Find("pharmacy");
  ASSERT_TRUE(pharmacy);
  EXPECT_EQ(pharmacy->Find("name")->Text(), "Neu");
  EXPECT_EQ(pharmacy->Find("phone")->Text(), "");
  EXPECT_FALSE(parsed->Find("logoUploaded")->AsBool());

  // Without the service the routes answer that it is unavailable.
  options_.ServerPharmacy = nullptr;
  build();
  EXPECT_EQ(errorCode(serve("GET", data, "", token_)), "internal.unavailable");
}

TEST_F(PharmacyRoutes, UploadShowAndRemoveTheLogo) {
  const std::string logo = "/api/v1/server-management/pharmacy/logo";
  const std::string target = logo + "?revision=" + net::QueryEscape(revision());
  EXPECT_EQ(errorCode(upload(logo, smallPNG())), "request.invalid_parameter");
  EXPECT_EQ(errorCode(upload(target + "&revision=x", smallPNG())), "request.invalid_parameter");
  EXPECT_EQ(errorCode(upload(target, smallPNG(), "text/plain")), "request.unsupported_media_type");
  EXPECT_EQ(errorCode(upload(target, "")), "media.unreadable");
  EXPECT_EQ(errorCode(upload(target, "RIFF\x10\0\0\0WEBPVP8X", "image/webp")), "media.unsupported_format");

  auto up = upload(target, smallPNG(), "Image/PNG; q=1");
  ASSERT_EQ(up.Code, 200) << up.Body;
  auto view = json::Parse(up.Body);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->Find("logoUploaded")->AsBool());

  auto shown = serve("GET", logo + "?v=1", "", token_);
  ASSERT_EQ(shown.Code, 200) << shown.Body;
  EXPECT_EQ(shown.HeaderMap.Values("X-Frame-Options"), std::vector<std::string>{"SAMEORIGIN"});
  EXPECT_EQ(
      shown.HeaderMap.Values("Content-Security-Policy"),
      std::vector<std::string>{"default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'self'"});
  EXPECT_EQ(shown.HeaderMap.Get("Cache-Control"), "no-store");
  EXPECT_EQ(shown.HeaderMap.Get("Content-Type"), "image/png");
  EXPECT_EQ(shown.HeaderMap.Get("Content-Length"), std::to_string(shown.Body.size()));
  EXPECT_EQ(shown.Body.substr(0, 8), "\x89PNG\r\n\x1a\n");

  auto removed = serve("DELETE", logo + "?revision=" + net::QueryEscape(view->Find("revision")->Text()), "", token_);
  ASSERT_EQ(removed.Code, 200) << removed.Body;
  EXPECT_EQ(errorCode(serve("GET", logo + "?v=2", "", token_)), "resource.not_found");
}

TEST_F(PharmacyRoutes, UploadIsReadThroughTheLimitEvenWithoutDeclaredLength) {
  const std::string target = "/api/v1/server-management/pharmacy/logo?revision=" + net::QueryEscape(revision());
  struct Case {
    std::int64_t size;
    bool declared;
    std::string code;
  };
  const Case cases[] = {
      {2097152, false, "media.unsupported_format"},
      {2097153, false, "media.too_large"},
      {2097153, true, "media.too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string body(static_cast<std::size_t>(c.size), 'x');
    EXPECT_EQ(errorCode(upload(target, std::move(body), "application/octet-stream", c.declared)), c.code);
  }
}

// Proofs for exactly the credentials that were checked, recording what the check saw.
class recordingProofs final : public setup::PartnerVerification {
 public:
  Result<setup::DiscoveredPharmacy> Check(const Context&, const setup::Partner& p) override {
    seen.push_back(p);
    if (p.APIKey == "wrong") return Fail(apperr::New("partner.unreachable"));
    checked = p;
    return setup::DiscoveredPharmacy{"Stern-Apotheke", "", "Hauptstr. 1", "", "", "", "", "", "data:,"};
  }
  Result<std::pair<setup::DiscoveredPharmacy, setup::Partner>> Require(const setup::Partner& p) override {
    if (!checked || !(*checked == p)) return Fail(apperr::Conflict("setup.incomplete"));
    setup::DiscoveredPharmacy found;
    found.Name = "Stern-Apotheke";
    return std::pair{found, p};
  }
  std::vector<setup::Partner> seen;
  std::optional<setup::Partner> checked;
};

class AdministrationSetup : public ServerAdministration {
 protected:
  void SetUp() override {
    ServerAdministration::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto service = servermanagement::New(
        store_, rand::SystemSource(), [] { return servermanagement::smtest::kMark; }, proofs_);
    ASSERT_TRUE(service) << service.error().Text();
    service_ = *service;
    service_->SetWorkflowPresetWriter([this](const Context&, store::Store&, const workflowpreset::Preset& p) -> Error {
      presets_.push_back(p.Key);
      return Error();
    });
    options_.DemoSetupCompleted = [this](const Context&) -> Error {
      ++demoCompleted_;
      return Error();
    };
    build();
  }

  std::shared_ptr<recordingProofs> proofs_ = std::make_shared<recordingProofs>();
  std::vector<std::string> presets_;
  int demoCompleted_ = 0;
};

constexpr std::string_view kPartnerJSON =
    R"({"apiKey":"api-key","interim":{"host":"https://dash.partner.example","email":"apo@example.de","password":"pw"}})";

TEST_F(AdministrationSetup, DemonstrationCompletesOnceIgnoringThePartner) {
  EXPECT_EQ(serve("GET", "/api/v1/setup/state").Body, R"({"setupRequired":true,"serverAdministration":true})"
                                                      "\n");
  auto check = serve("POST", "/api/v1/server-management/partner", R"({"demo":true,"partner":[1,2]})");
  EXPECT_EQ(check.Code, 200);
  EXPECT_EQ(check.Body, R"({"pharmacy":{"name":"Demo-Apotheke"}})"
                        "\n");
  EXPECT_TRUE(proofs_->seen.empty());

  const std::string body =
      R"({"language":"de","password":")" + std::string(kPassword) + R"(","demo":true,"partner":"garbage"})";
  auto done = serve("POST", "/api/v1/server-management/setup", body);
  EXPECT_EQ(done.Code, 201) << done.Body;
  EXPECT_EQ(done.Body, "{}\n");
  EXPECT_EQ(demoCompleted_, 1);
  EXPECT_EQ(serve("GET", "/api/v1/setup/state").Body, R"({"setupRequired":false,"serverAdministration":true})"
                                                      "\n");
  EXPECT_FALSE(login().empty());

  auto again = serve("POST", "/api/v1/server-management/setup", body);
  EXPECT_EQ(again.Code, 409);
  EXPECT_EQ(errorCode(again), "setup.already_completed");
  EXPECT_EQ(errorCode(serve("POST", "/api/v1/server-management/partner", R"({"demo":true})")),
            "setup.already_completed");
  EXPECT_EQ(demoCompleted_, 1);
}

TEST_F(AdministrationSetup, RealInstallationNeedsTheCheckedPartnerAndNeverCountsAFailure) {
  // Refused credentials and bad input never block the bucket.
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(errorCode(serve("POST", "/api/v1/server-management/partner", R"({"partner":{"apiKey":"wrong"}})")),
              "partner.unreachable");
  }
  EXPECT_EQ(errorCode(serve("POST", "/api/v1/server-management/partner", R"({"partner":{"x":1}})")),
            "request.invalid_parameter");
  const std::string body = R"({"language":"de","password":")" + std::string(kPassword) +
                           R"(","preset":"pickup","partner":)" + std::string(kPartnerJSON) + "}";
  EXPECT_EQ(errorCode(serve("POST", "/api/v1/server-management/setup", body)), "setup.incomplete");

  auto check = serve("POST", "/api/v1/server-management/partner", R"({"partner":)" + std::string(kPartnerJSON) + "}");
  ASSERT_EQ(check.Code, 200) << check.Body;
  EXPECT_NE(check.Body.find(R"("name":"Stern-Apotheke")"), std::string::npos) << check.Body;
  ASSERT_FALSE(proofs_->seen.empty());
  EXPECT_EQ(proofs_->seen.back().Interim.Password, "pw");

  auto done = serve("POST", "/api/v1/server-management/setup", body);
  ASSERT_EQ(done.Code, 201) << done.Body;
  EXPECT_EQ(presets_, std::vector<std::string>{"pickup"});
  EXPECT_EQ(demoCompleted_, 0);
  EXPECT_EQ(serve("POST", "/api/v1/server-management/setup", body).Code, 409);
  const std::string token = login();
  ASSERT_FALSE(token.empty());

  // The connection is shown without a secret; a new host without its secrets is refused.
  EXPECT_EQ(errorCode(serve("GET", "/api/v1/server-management/partner")), "auth.required");
  auto shown = serve("GET", "/api/v1/server-management/partner", "", token);
  ASSERT_EQ(shown.Code, 200) << shown.Body;
  EXPECT_EQ(shown.Body.find("\"pw\""), std::string::npos) << shown.Body;
  EXPECT_EQ(shown.Body.find("api-key"), std::string::npos) << shown.Body;
  EXPECT_NE(shown.Body.find(R"("apiKeyConfigured":true,"passwordConfigured":true)"), std::string::npos) << shown.Body;
  auto view = json::Parse(shown.Body);
  ASSERT_TRUE(view);
  auto refused = serve("PUT", "/api/v1/server-management/partner",
                       R"({"revision":")" + view->Find("revision")->Text() +
                           R"(","partner":{"apiKey":"","interim":{"host":"https://other.partner.example"}}})",
                       token);
  EXPECT_EQ(refused.Code, 422) << refused.Body;
  EXPECT_NE(refused.Body.find("partner.apiKey"), std::string::npos) << refused.Body;
  EXPECT_NE(refused.Body.find("partner.interim.password"), std::string::npos) << refused.Body;
  // An edit takes an attempt of the bucket but never counts a refusal against it.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(serve("PUT", "/api/v1/server-management/partner", R"({"revision":"stale","partner":{}})", token).Code,
              409);
  }
  EXPECT_FALSE(login().empty());
}

}  // namespace
}  // namespace veltrano::httpapi
