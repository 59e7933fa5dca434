/*
 * Tests the pairing routes at two levels. Most tests drive nativePairingRoutes over fakeSteps,
 * which records what reaches the steps and answers a fixed result or a chosen error, so that
 * decoding, limits and error headers are checked without a real pairing. The others build
 * controllers through the factories, and the last one sends requests through the whole
 * installation handler of an installed desktop.
 */
#include "server/app/pairing/setup_network_routes.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log/log.h"
#include "server/app/common/native_testhome_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/staticbundle.h"
#include "web/bundle/bundle.h"

namespace veltrano::app {
namespace {

// Steps that record their calls and answer as told.
class fakeSteps final : public nativePairingSteps {
 public:
  // Keeps the input's parts as plain text, so that a test can compare what the route handed on
  // with what the body held.
  Result<nativePairingResult> Begin(const Context&, bootstrap::PairingInput input,
                                    const networksetup::UserCredentials& user) override {
    calls.push_back("begin");
    connection = input.ServerConnection;
    instance = input.InstanceID;
    secret = std::string(input.InstanceSecret.View());
    email = user.Email;
    return answer();
  }
  Result<nativePairingResult> Prepare(const Context&, const networksetup::UserCredentials& user) override {
    calls.push_back("prepare");
    email = user.Email;
    return answer();
  }
  Result<nativePairingResult> Poll(const Context&) override {
    calls.push_back("poll");
    return answer();
  }
  Result<nativePairingResult> Redeem(const Context&, const networksetup::UserCredentials&) override {
    calls.push_back("redeem");
    return answer();
  }
  Result<nativePairingResult> Renew(const Context&, const networksetup::UserCredentials&) override {
    calls.push_back("renew");
    return answer();
  }

  // Each step records its call before coming here, so a failing step still shows up in calls. That
  // tells a step's own error apart from a refusal by the route, which leaves calls empty.
  Result<nativePairingResult> answer() {
    if (fail) return Fail(fail);
    return nativePairingResult{"waiting", "", std::nullopt};
  }

  std::vector<std::string> calls;
  std::string connection, instance, secret, email;
  Error fail;
};

// Carries the wait as the error's "retryAfterSeconds" parameter, from which the route's
// Retry-After header is derived.
Error rateLimited(std::int64_t seconds) {
  return apperr::New("auth.rate_limited").WithParams(apperr::MustParams({{"retryAfterSeconds", seconds}}));
}

// Takes only the last part of the path and adds the prefix. The content type is set only with a
// body, so the empty poll is sent without one.
http::ResponseRecorder serve(nativeNetworkController& routes, std::string_view method, std::string_view name,
                             std::string body) {
  auto r = http::NewRequest(method, std::string(kInstallNetworkPrefix) + std::string(name), std::move(body));
  if (r.ContentLength > 0) r.Header.Set("Content-Type", "application/json");
  http::ResponseRecorder rec;
  routes.ServeHTTP(rec, r);
  return rec;
}

// The offset 8 is the length of the searched text "code":" with its quotes, so the result starts
// at the code's first character. An answer without a code gives an empty string, which the table's
// successful rows expect.
std::string codeOf(const http::ResponseRecorder& rec) {
  const auto at = rec.Body.find("\"code\":\"");
  if (at == std::string::npos) return "";
  const auto from = at + 8;
  return rec.Body.substr(from, rec.Body.find('"', from) - from);
}

// The extra text lands behind the user object and inside the outer one, so it must begin with a
// comma. The connection is a run of the given number of letters, which lets a row hit the size
// limit exactly.
std::string beginBody(std::size_t connectionBytes, std::string_view extra = "") {
  return Sprintf(R"({"serverConnection":"%s","deviceName":"Kasse 1","user":{"email":"a@b.de","password":"pw"}%s})",
                 std::string(connectionBytes, 'c'), extra);
}

// Each row gives a request, the error the fake step shall return, and the expected status, code,
// header and calls.
TEST(SetupNetworkRoutes, RouteTable) {
  struct row {
    std::string name;
    std::string body;
    Error fail;
    int status;
    std::string code;
    std::string retryAfter;
    std::vector<std::string> calls;
  };
  const std::string user = R"({"user":{"email":"a@b.de","password":"pw","code":"123456"}})";
  // The pairs sit on the edges: a connection of 65,536 bytes passes and one more byte gives 413; a
  // wait of 120 seconds yields the header, while 90,000 and 0 fall outside the range and yield
  // none, though the status stays 429. Rows with an unknown member expect 400 and no call.
  const std::vector<row> rows = {
      {"begin", beginBody(10), {}, 200, "", "", {"begin"}},
      {"begin", beginBody(kNetworkConnectionLimit), {}, 200, "", "", {"begin"}},
      {"begin", beginBody(kNetworkConnectionLimit + 1), {}, 413, "request.body_too_large", "", {}},
      {"begin", beginBody(10, R"(,"instanceId":"inst-1","instanceSecret":"s")"), {}, 200, "", "", {"begin"}},
      {"begin", beginBody(10, R"(,"instanceSecret":"s","other":1)"), {}, 400, "request.invalid_parameter", "", {}},
      {"prepare", user, {}, 200, "", "", {"prepare"}},
      {"redeem", user, {}, 200, "", "", {"redeem"}},
      {"renew", user, {}, 200, "", "", {"renew"}},
      {"renew", R"({"user":{},"other":1})", {}, 400, "request.invalid_parameter", "", {}},
      {"poll", "", {}, 200, "", "", {"poll"}},
      {"poll", "{}", {}, 200, "", "", {"poll"}},
      {"poll", R"({"user":{}})", {}, 400, "request.invalid_parameter", "", {}},
      {"prepare", user, rateLimited(120), 429, "auth.rate_limited", "120", {"prepare"}},
      {"prepare", user, rateLimited(90000), 429, "auth.rate_limited", "", {"prepare"}},
      {"prepare", user, rateLimited(0), 429, "auth.rate_limited", "", {"prepare"}},
      {"x", "{}", {}, 400, "request.invalid_parameter", "", {}},
  };
  for (const auto& r : rows) {
    // The body is cut to 80 characters because the rows at the limit are over 64 KiB long.
    SCOPED_TRACE(r.name + " " + r.body.substr(0, 80));
    // A fresh fake for each row keeps the calls of one row out of the next.
    auto steps = std::make_shared<fakeSteps>();
    steps->fail = r.fail;
    nativePairingRoutes routes(steps);
    auto rec = serve(routes, "POST", r.name, r.body);
    EXPECT_EQ(rec.Code, r.status) << rec.Body;
    EXPECT_EQ(codeOf(rec), r.code);
    EXPECT_EQ(rec.Header().Get("Retry-After"), r.retryAfter);
    EXPECT_EQ(steps->calls, r.calls);
    if (rec.Code == 200) {
      EXPECT_NE(rec.Body.find(R"("phase":"waiting")"), std::string::npos);
    }
  }
}

// The same fake serves both requests, and the second overwrites the recorded values. Leaving out
// the instance is allowed and arrives as empty text; a given secret arrives character for
// character as it was sent.
TEST(SetupNetworkRoutes, BeginHandsOnTheConnectionAndTheGivenInstance) {
  auto steps = std::make_shared<fakeSteps>();
  nativePairingRoutes routes(steps);
  auto rec = serve(routes, "POST", "begin", beginBody(3));
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(steps->connection, "ccc");
  EXPECT_EQ(steps->instance, "");
  EXPECT_EQ(steps->secret, "");
  EXPECT_EQ(steps->email, "a@b.de");

  rec = serve(routes, "POST", "begin", beginBody(3, R"(,"instanceId":"ws-1","instanceSecret":"c2VjcmV0")"));
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_EQ(steps->instance, "ws-1");
  EXPECT_EQ(steps->secret, "c2VjcmV0");
}

// Covers the text methods, the stream operator and the logger, since each takes its own way to the
// redacted form.
TEST(SetupNetworkRoutes, RequestsAreRedactedInEveryForm) {
  nativeNetworkBeginRequest begin;
  begin.ServerConnection = "connection-text";
  begin.User.Email = "a@b.de";
  begin.User.Password = "geheim";
  nativeNetworkUserRequest user;
  user.User.Password = "geheim";
  EXPECT_EQ(begin.String(), "nativeNetworkBeginRequest(redacted)");
  EXPECT_EQ(begin.GoString(), "nativeNetworkBeginRequest(redacted)");
  EXPECT_EQ(user.String(), "nativeNetworkUserRequest(redacted)");
  EXPECT_EQ(user.GoString(), "nativeNetworkUserRequest(redacted)");
  std::ostringstream os;
  os << begin << user;
  EXPECT_EQ(os.str(), "nativeNetworkBeginRequest(redacted)nativeNetworkUserRequest(redacted)");

  std::string line;
  // Collects the log output in a string; the empty Error reports the write as successful.
  log::Logger logger(std::make_shared<log::TextHandler>([&](std::string_view text) {
    line += text;
    return Error();
  }));
  logger.Info("pairing", log::Any("request", begin), log::Any("user", user));
  EXPECT_NE(line.find("[redacted]"), std::string::npos) << line;
  EXPECT_EQ(line.find("geheim"), std::string::npos) << line;
  EXPECT_EQ(line.find("a@b.de"), std::string::npos) << line;
  EXPECT_EQ(line.find("connection-text"), std::string::npos) << line;
}

// Checks the three outcomes of the factory: a working controller, an error for a missing or
// failing dependency, and a null controller for another kind.
TEST(SetupNetworkRoutes, TheWorkstationGetsAControllerWhenEverythingIsThere) {
  // Both functions fail when called, yet the desktop controller below must still be built: the
  // factory asks only whether they are set.
  InstalledSettingsLoader load = [](std::string_view) -> Result<InstalledSettings> { return Fail(errors::New("x")); };
  OpenVault open = [](std::string_view, std::string_view) -> Result<std::shared_ptr<keyvault::Store>> {
    return Fail(errors::New("x"));
  };
  // A source that is present but cannot deliver, so only the factory's trial read can find it out.
  class brokenSource final : public rand::Source {
   public:
    Error Read(std::span<std::uint8_t>) override { return errors::New("no entropy"); }
  };
  auto desktop = nativeNetworkControllerWith("desktop", load, open, rand::SystemSource());
  ASSERT_TRUE(desktop) << desktop.error().Text();
  // The casts go down through the routes and their steps to the controller, to show that the
  // factory filled its members.
  auto routes = std::dynamic_pointer_cast<nativePairingRoutes>(*desktop);
  ASSERT_NE(routes, nullptr);
  auto controller = std::dynamic_pointer_cast<nativePairingControllerSteps>(routes->steps());
  ASSERT_NE(controller, nullptr);
  EXPECT_TRUE(controller->controller().load);
  EXPECT_TRUE(controller->controller().now);
  EXPECT_NE(controller->controller().entropy, nullptr);

  for (auto missing : {nativeNetworkControllerWith("desktop", nullptr, open, rand::SystemSource()),
                       nativeNetworkControllerWith("desktop", load, nullptr, rand::SystemSource()),
                       nativeNetworkControllerWith("desktop", load, open, nullptr),
                       nativeNetworkControllerWith("desktop", load, open, std::make_shared<brokenSource>())}) {
    ASSERT_FALSE(missing);
    EXPECT_TRUE(apperr::HasCode(missing.error(), "internal.unavailable")) << missing.error().Text();
  }
  // Here the success and the null pointer are checked separately, since a kind without pairing is
  // not an error.
  auto server = defaultNativeNetworkController("server", load, open);
  ASSERT_TRUE(server) << server.error().Text();
  EXPECT_EQ(*server, nullptr);
}

class WorkstationInstallation : public testing::TestHome {};

// Runs against a real test installation, so it also covers how the installation handler hands
// paths on to the pairing routes.
TEST_F(WorkstationInstallation, TheStateListsNetworkAndEveryPathUnderThePrefixIsRouted) {
  ASSERT_TRUE(Install("desktop")) << "install";
  userInstallPlan plan = Plan("desktop");
  // Holds the plan by value but the fixture by pointer, so the loader must not outlive the test.
  InstalledSettingsLoader load = [this, plan](std::string_view kind) {
    return loadUserSettingsFrom(kind, Env(), plan.manifestPath, plan.dataDir, plan.logDir, plan.vaultDir);
  };
  auto controller = defaultNativeNetworkController("desktop", load, Vault());
  ASSERT_TRUE(controller) << controller.error().Text();
  auto assets = httpapi::DesktopStaticHandler(webdist::Bundle());
  ASSERT_TRUE(assets) << assets.error().Text();
  auto h = newNativeInstallationHandlerWithNetwork("desktop", load, Vault(), *assets, *controller,
                                                   defaultNativeServerSetup(), {});
  ASSERT_TRUE(h) << h.error().Text();
  // Like serve above, but with the full path and through the whole handler.
  auto get = [&](std::string_view method, std::string_view path, std::string body = "") {
    auto r = http::NewRequest(method, path, std::move(body));
    if (r.ContentLength > 0) r.Header.Set("Content-Type", "application/json");
    http::ResponseRecorder rec;
    (*h)->ServeHTTP(rec, r);
    return rec;
  };
  auto state = get("GET", "/api/v1/setup/state");
  EXPECT_EQ(state.Code, 200) << state.Body;
  EXPECT_NE(state.Body.find(R"("network":true)"), std::string::npos) << state.Body;
  // A name without a step still reaches a handler under the prefix and gets its 400 with the usual
  // code.
  auto unknown = get("POST", "/api/v1/installation/network/x", "{}");
  EXPECT_EQ(unknown.Code, 400) << unknown.Body;
  EXPECT_EQ(codeOf(unknown), "request.invalid_parameter");
  // The list includes check and trust, which are not pairing steps: the rule that only POST is
  // allowed holds for them as well.
  for (std::string_view name : {"begin", "check", "trust", "prepare", "poll", "redeem", "renew"}) {
    auto wrong = get("GET", std::string(kInstallNetworkPrefix) + std::string(name));
    EXPECT_EQ(wrong.Code, 405) << name;
    EXPECT_EQ(wrong.Header().Get("Allow"), "POST") << name;
  }
}

}  // namespace
}  // namespace veltrano::app
