/*
 * Runs the system, tutorial and logo routes in process and compares status codes, JSON bodies and
 * error codes. A test fills an Options value, builds a served from it and reads the recorded
 * answer. The tutorial and logo fakes are held by shared pointer, so a test can change what they
 * return between requests and then check what the routes asked of them. The administrator's
 * tutorial handler takes its checks as functions and is run directly, without a served.
 */
#include "server/internal/httpapi/systemroutes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/apperr/registry.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

// Fields left alone here keep their defaults, which the expected info bodies show as false for
// demo, encrypted, setupRequired and inventoryExpiryAvailable.
info::Facts pharmacyFacts() {
  info::Facts f;
  f.Mode = "partner-api";
  f.Source = "store";
  f.Version = "1.2.3";
  f.Tenant = tenant::MustParse("apotheke");
  f.TenantName = "Linden-Apotheke";
  f.Storage = "postgres";
  f.PortalURL = "https://portal.example";
  return f;
}

TEST(SystemRoutes, HealthVersionAndInfo) {
  struct Case {
    std::string name;
    std::string path;
    bool socketless, network_client, degraded, failing, session;
    std::string body;  // the whole answer, or the error code
  };
  // The info rows differ mainly in who may see the pharmacy. A network client without a session
  // gets a null tenant and no portalUrl, while a session or the socketless window brings both.
  // Degraded facts hide them even though that row has a session and the facts still name the
  // tenant.
  const std::vector<Case> cases = {
      {"health", "/api/v1/health", false, false, false, false, false, R"({"status":"ok","version":"1.2.3"})"},
      {"version", "/api/v1/version", false, false, false, false, false,
       R"({"version":"1.2.3","commit":"abc","go":"gcc 12.2.0"})"},
      {"workstation without a session", "/api/v1/info", false, true, false, false, false,
       R"({"networkClient":true,"mode":"partner-api","source":"store","version":"1.2.3","demo":false,"tenant":null,)"
       R"("tenantName":"","storage":"postgres","encrypted":false,"setupRequired":false,)"
       R"("inventoryExpiryAvailable":false})"},
      {"server window without a session", "/api/v1/info", true, false, false, false, false,
       R"({"mode":"partner-api","source":"store","version":"1.2.3","demo":false,"tenant":"apotheke",)"
       R"("tenantName":"Linden-Apotheke","storage":"postgres","encrypted":false,"setupRequired":false,)"
       R"("inventoryExpiryAvailable":false,"portalUrl":"https://portal.example"})"},
      {"with a session", "/api/v1/info", false, true, false, false, true,
       R"({"networkClient":true,"mode":"partner-api","source":"store","version":"1.2.3","demo":false,)"
       R"("tenant":"apotheke","tenantName":"Linden-Apotheke","storage":"postgres","encrypted":false,)"
       R"("setupRequired":false,"inventoryExpiryAvailable":false,"portalUrl":"https://portal.example"})"},
      {"degraded", "/api/v1/info", true, false, true, false, true,
       R"({"degraded":true,"mode":"unavailable","source":"unavailable","version":"1.2.3","demo":false,)"
       R"("tenant":null,"tenantName":"","storage":"postgres","encrypted":false,"setupRequired":false,)"
       R"("inventoryExpiryAvailable":false})"},
      {"failing facts", "/api/v1/info", false, false, false, true, false, "data.snapshot_cold"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.Version = {"1.2.3", "abc", "", "gcc 12.2.0"};
    o.SocketlessNative = c.socketless;
    o.Info.NetworkClient = c.network_client;
    // The failing row returns an error in place of facts, and the route must pass its code on with
    // status 503.
    o.Info.Facts = [c](const Context&) -> Result<info::Facts> {
      if (c.failing) return std::unexpected(apperr::New("data.snapshot_cold"));
      info::Facts f = pharmacyFacts();
      f.Degraded = c.degraded;
      return f;
    };
    served api{o};
    auto rec = api.serve("GET", c.path, c.session);
    if (c.failing) {
      EXPECT_EQ(rec.Code, 503);
      EXPECT_EQ(ErrorCode(rec), c.body);
    } else {
      EXPECT_EQ(rec.Code, 200);
      EXPECT_EQ(rec.Body, c.body + "\n");
    }
  }
  // Without a Facts function the route must answer with an error code instead of calling the empty
  // function.
  auto none = served{Options{}}.serve("GET", "/api/v1/info", false);
  EXPECT_EQ(ErrorCode(none), "internal.unavailable");
}

TEST(SystemRoutes, HelpCodesHaveNumbersInOrder) {
  const auto codes = helpCodes();
  ASSERT_FALSE(codes.empty());
  // Counted from the registry itself, so a numbered code missing from the list makes the sizes
  // differ.
  std::size_t numbered = 0;
  for (const auto& code : apperr::Codes()) numbered += apperr::NumberOf(code).has_value();
  EXPECT_EQ(codes.size(), numbered);
  for (std::size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(codes[i].code);
    ASSERT_TRUE(apperr::NumberOf(codes[i].code));
    EXPECT_EQ(codes[i].number, apperr::NumberOf(codes[i].code)->String());
    // Index 3 is the first digit after "VT-", so a number such as "VT-4012" gives '4' - '0' = 4.
    EXPECT_EQ(codes[i].klass, codes[i].number[3] - '0');
    // The strict comparison also rules out duplicates. It compares text, which matches numeric
    // order only while the numbers have equally many digits.
    if (i > 0) {
      EXPECT_LT(codes[i - 1].number, codes[i].number);
    }
  }
  auto rec = served{Options{}}.serve("GET", "/api/v1/help/error-codes");
  EXPECT_EQ(rec.Code, 200);
  // rfind with position 0 is a prefix test, so only the start of the list is fixed here.
  EXPECT_EQ(rec.Body.rfind(R"({"codes":[{"number":"VT-)", 0), 0u) << rec.Body.substr(0, 80);
}

// Keeps one completed version for whichever account asks and notes the last tenant and account as
// "tenant/account".
class fakeTutorials final : public TutorialProgress {
 public:
  Result<tutorial::State> Read(const Context&, const tenant::ID& t, std::string_view account) override {
    seen = t.String() + "/" + std::string(account);
    return tutorial::State{stored};
  }
  Result<tutorial::State> Complete(const Context&, const tenant::ID& t, std::string_view account,
                                   std::int64_t version) override {
    seen = t.String() + "/" + std::string(account);
    // The range is checked before the store, so a refused version leaves stored as it was.
    if (version < 1 || version > 1000) return std::unexpected(apperr::New("request.invalid_parameter"));
    stored = std::max(stored, version);
    return tutorial::State{stored};
  }
  std::int64_t stored = 0;
  std::string seen;
};

TEST(TutorialRoutes, NeverLowerAndStrict) {
  auto progress = std::make_shared<fakeTutorials>();
  Options o;
  o.Tutorials = progress;
  served api{o};
  EXPECT_EQ(api.serve("PUT", "/api/v1/account/tutorial", true, R"({"completedVersion":5})").Body,
            "{\"completedVersion\":5}\n");
  // Completing 3 after 5 is no error: the answer repeats the higher version, 5.
  EXPECT_EQ(api.serve("PUT", "/api/v1/account/tutorial", true, R"({"completedVersion":3})").Body,
            "{\"completedVersion\":5}\n");
  EXPECT_EQ(progress->seen, "apotheke/user-1");
  struct Case {
    std::string method, target, body, code;
  };
  // The first two refusals come from the fake's range check and show that the route passes its
  // error on. The query and the extra field must be refused by the route itself.
  const std::vector<Case> refused = {
      {"PUT", "/api/v1/account/tutorial", R"({"completedVersion":0})", "request.invalid_parameter"},
      {"PUT", "/api/v1/account/tutorial", R"({"completedVersion":1001})", "request.invalid_parameter"},
      {"GET", "/api/v1/account/tutorial?x=1", "", "request.invalid_parameter"},
      {"PUT", "/api/v1/account/tutorial", R"({"completedVersion":6,"other":1})", "request.invalid_parameter"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.target + " " + c.body);
    EXPECT_EQ(ErrorCode(api.serve(c.method, c.target, true, c.body)), c.code);
  }
  // Still 5, so the body with version 6 and an unknown field never reached Complete, which would
  // have stored 6.
  EXPECT_EQ(progress->stored, 5);

  // The administrator's route: its own check, its note, the platform scope's owner account.
  bool noted = false;
  auto handler = serverTutorial([](http::Request&, bool background) { return background ? Error() : Error(); },
                                [&noted](http::ResponseWriter&) { noted = true; }, progress);
  auto rec = http::ServeInProcess(*http::MakeHandler(handler), http::NewRequest("GET", "/x")).value();
  EXPECT_EQ(rec.Code, 200);
  EXPECT_TRUE(noted);
  EXPECT_EQ(progress->seen, "__platform__/server-administrator");
  // The note function is empty and would throw if called, so the refusal has to be answered before
  // it.
  auto refusing =
      serverTutorial([](http::Request&, bool) { return apperr::Unauthenticated("auth.required"); }, nullptr, progress);
  EXPECT_EQ(http::ServeInProcess(*http::MakeHandler(refusing), http::NewRequest("GET", "/x"))->Code, 401);
}

// Current reports the image together with found, so a filled logo still counts as absent while
// found is false.
class fakeLogo final : public LogoService {
 public:
  Result<std::pair<StoredLogo, bool>> Current(const Context&, const tenant::ID&) override {
    return std::pair{logo, found};
  }
  Result<StoredLogo> Refresh(const Context&, const tenant::ID&) override {
    ++refreshed;
    return logo;
  }
  StoredLogo logo{"image/png", "PNGDATA", "https://shop.example/logo.png", time::Time::FromUnix(1700000000)};
  bool found = false;
  int refreshed = 0;
};

TEST(LogoRoutes, StoredImageAndManagedRefresh) {
  // Every served built below shares this object through the copied pointer, so setting found
  // changes the next answer.
  auto logo = std::make_shared<fakeLogo>();
  Options o;
  o.Domains.Settings.Logo = logo;
  EXPECT_EQ(ErrorCode(served{o}.serve("GET", "/api/v1/logo")), "resource.not_found");
  logo->found = true;
  auto image = served{o}.serve("GET", "/api/v1/logo");
  EXPECT_EQ(image.Code, 200);
  EXPECT_EQ(image.Body, "PNGDATA");
  EXPECT_EQ(image.HeaderMap.Get("Content-Length"), "7");
  EXPECT_EQ(image.HeaderMap.Get("Content-Type"), "image/png");

  // A server installation's workstation: the pharmacy data is managed by the administration.
  o.activityDeviceID = "dev-1";
  auto managed = served{o}.serve("POST", "/api/v1/logo/refresh");
  EXPECT_EQ(managed.Code, 403);
  EXPECT_EQ(ErrorCode(managed), "authz.forbidden");
  // The refusal must come before the service is called; a 403 after a refresh would leave 1 here.
  EXPECT_EQ(logo->refreshed, 0);
}

}  // namespace
}  // namespace veltrano::httpapi
