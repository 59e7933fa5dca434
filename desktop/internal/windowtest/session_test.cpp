// The server window signs in, reads its state, changes the password and signs out through the
// administration surface's real chain: in the GTK window under a virtual display, and without a
// display through the headless shell with the same cookie handler.
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/value.h"
#include "base/rand.h"
#include "desktop/internal/nativewindow/shell.h"
#include "desktop/internal/windowtest/steps_test.h"
#include "desktop/internal/windowtest/windowtest.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"
#include "server/internal/version/version.h"
#include "web/bundle/bundle.h"

namespace veltrano::windowtest {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAdministration = "/api/v1/server-management";

constexpr std::string_view kIndexPage = "the interface's index page";

// Error answers compare by their code, the interface file by what it is, the rest by their body.
std::vector<Step> comparable(std::vector<Step> steps) {
  for (Step& s : steps) {
    if (s.status >= 400) s.body = ErrorCode(s.body);
    if (s.step == "bundle" && s.body.find(R"(<div id="app"></div>)") != std::string::npos) s.body = kIndexPage;
  }
  return steps;
}

// Every request that reached the surface, with the cookies it carried.
class seenRequests final : public http::Handler {
 public:
  explicit seenRequests(std::shared_ptr<http::Handler> next) : next_(std::move(next)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    {
      std::lock_guard lock(mu_);
      seen_.emplace_back(r.URL.Path, r.Header.Get("Cookie"));
    }
    next_->ServeHTTP(w, r);
  }
  std::vector<std::pair<std::string, std::string>> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::shared_ptr<http::Handler> next_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

class SessionFlow : public servermanagement::smtest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto service = servermanagement::New(
        store_, rand::SystemSource(), [] { return servermanagement::smtest::kMark; },
        std::make_shared<servermanagement::smtest::noProofs>());
    ASSERT_TRUE(service) << service.error().Text();
    auto sessions = serveradmin::NewSessions([this] { return now_; }, rand::SystemSource());
    ASSERT_TRUE(sessions) << sessions.error().Text();
    auto throttle = auth::NewThrottle(auth::Kind::Login, {auth::WithThrottleClock([this] { return now_; })});
    ASSERT_TRUE(throttle) << throttle.error().Text();
    httpapi::Options options = WindowOptions(*throttle);
    auto surface = httpapi::newServerManagement(*service, *sessions, nullptr, nullptr, nullptr, options);
    ASSERT_TRUE(surface) << surface.error().Text();
    surface_ = std::make_shared<seenRequests>(*surface);
    seedCredential();
    seedConfiguration(servermanagement::smtest::pharmacyConfiguration());
  }

  // Reads the jar between the steps; after the password change it puts the old cookie back.
  void onStep(const Step& s) {
    if (s.step == "sign-in") {
      const auto set = jar_->Set();
      ASSERT_FALSE(set.empty());
      signedIn_ = set.back();
      inside_ = jar_->For(std::string(kAdministration) + "/state");
      outside_ = jar_->For("/api/v1/setup/state");
    }
    if (s.step == "password") {
      afterChange_ = jar_->For(std::string(kAdministration) + "/state");
      jar_->Put(kAdministration, signedIn_);
    }
  }

  std::vector<Step> expected() const {
    const std::string version = version::Current().Version;
    return {
        {"state", 200,
         R"({"setupRequired":false,"authenticated":false})"
         "\n"},
        {"sign-in-wrong-1", 401, "auth.invalid_credentials"},
        {"sign-in-wrong-2", 401, "auth.invalid_credentials"},
        {"sign-in", 204, ""},
        {"setup-state", 200,
         R"({"setupRequired":false,"serverAdministration":true})"
         "\n"},
        {"bundle", 200, std::string(kIndexPage)},
        {"state-signed-in", 200,
         R"({"setupRequired":false,"authenticated":true,"username":"admin","pharmacyBinding":"pending","version":")" +
             version + "\"}\n"},
        {"password", 204, ""},
        {"old-cookie", 401, "auth.required"},
        {"sign-in-again", 204, ""},
        {"sign-out", 204, ""},
        {"state-signed-out", 200,
         R"({"setupRequired":false,"authenticated":false})"
         "\n"},
    };
  }

  void checkCookies() {
    EXPECT_EQ(signedIn_.Name, httpapi::kServerAdministrationCookie);
    EXPECT_FALSE(signedIn_.Value.empty());
    EXPECT_EQ(signedIn_.Path, kAdministration);
    EXPECT_TRUE(signedIn_.HttpOnly);
    EXPECT_TRUE(signedIn_.Secure);
    EXPECT_EQ(signedIn_.SameSiteMode, http::Cookie::SameSite::kStrict);
    EXPECT_EQ(signedIn_.MaxAge, 28800);
    ASSERT_EQ(inside_.size(), 1u);
    EXPECT_EQ(inside_[0].Value, signedIn_.Value);
    EXPECT_TRUE(outside_.empty()) << "the cookie goes only to the administration routes";
    EXPECT_TRUE(afterChange_.empty()) << "the password change deletes the cookie";
    EXPECT_TRUE(jar_->For(std::string(kAdministration) + "/state").empty()) << "sign-out deletes the cookie";
    for (const auto& [path, cookie] : surface_->seen()) {
      if (path.starts_with(kAdministration)) continue;
      EXPECT_EQ(cookie.find(httpapi::kServerAdministrationCookie), std::string::npos) << path << ": " << cookie;
    }
  }

  time::Time now_ = servermanagement::smtest::kMark;
  std::shared_ptr<seenRequests> surface_;
  std::shared_ptr<RecordingJar> jar_ = std::make_shared<RecordingJar>();
  http::Cookie signedIn_;
  std::vector<http::Cookie> inside_, outside_, afterChange_;
};

// The window cases run in the display child only.
class SessionWindow : public SessionFlow {
 protected:
  void SetUp() override {
    if (!InDisplayChild()) GTEST_SKIP() << "runs under the virtual display, from WindowDisplay.SessionWindow";
    SessionFlow::SetUp();
  }
};

TEST_F(SessionWindow, SignsInChangesThePasswordAndSignsOut) {
  auto steps = RunPage(surface_, "/test/session.html", jar_, [this](const Step& s) { onStep(s); });
  if (!steps && errors::Is(steps.error(), nativewindow::kErrNoDisplay)) {
    GTEST_SKIP() << "no display for the window: " << steps.error().Text();
  }
  ASSERT_TRUE(steps) << steps.error().Text();
  EXPECT_EQ(comparable(*steps), expected());
  checkCookies();
}

TEST(WindowDisplay, SessionWindow) { RunSuiteUnderDisplay("SessionWindow"); }

// The same requests delivered by the headless shell, as a window without a display sends them.
TEST_F(SessionFlow, HeadlessShellDeliversTheSameFlow) {
  nativewindow::HeadlessShell shell;
  nativewindow::Options o;
  o.Handler = WindowHandler(surface_, "/test/session.html", jar_);
  std::thread run([&] { EXPECT_FALSE(shell.Run(o)); });
  ASSERT_TRUE(shell.WaitStarted(10s));
  // The window's first load moves on to the page.
  auto first = shell.Deliver(http::NewRequest("GET", "/"));
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_NE(first->Body.find("/test/session.html"), std::string::npos);

  struct request {
    std::string step, method, path, body;
  };
  const std::string login = std::string(kAdministration) + "/login";
  const std::string logout = std::string(kAdministration) + "/logout";
  const std::string state = std::string(kAdministration) + "/state";
  const std::vector<request> flow = {
      {"state", "GET", state, ""},
      {"sign-in-wrong-1", "POST", login, R"({"username":"admin","password":"not the password"})"},
      {"sign-in-wrong-2", "POST", login, R"({"username":"admin","password":"not it either"})"},
      {"sign-in", "POST", login, R"({"username":"admin","password":"correct horse battery"})"},
      {"setup-state", "GET", "/api/v1/setup/state", ""},
      {"bundle", "GET", "/", ""},
      {"state-signed-in", "GET", state, ""},
      {"password", "POST", std::string(kAdministration) + "/password",
       R"({"currentPassword":"correct horse battery","newPassword":"another good secret"})"},
      {"old-cookie", "POST", logout, "{}"},
      {"sign-in-again", "POST", login, R"({"username":"admin","password":"another good secret"})"},
      {"sign-out", "POST", logout, "{}"},
      {"state-signed-out", "GET", state, ""},
  };
  std::vector<Step> steps;
  for (const request& q : flow) {
    auto r = http::NewRequest(q.method, q.path, q.body);
    if (!q.body.empty()) r.Header.Set("Content-Type", "application/json");
    auto answer = shell.Deliver(std::move(r));
    ASSERT_TRUE(answer) << q.step << ": " << answer.error().Text();
    steps.push_back({q.step, answer->Code, answer->Body});
    onStep(steps.back());
    if (HasFatalFailure()) break;
  }
  shell.Quit(Context());
  run.join();
  EXPECT_EQ(comparable(steps), expected());
  checkCookies();
}

}  // namespace
}  // namespace veltrano::windowtest
