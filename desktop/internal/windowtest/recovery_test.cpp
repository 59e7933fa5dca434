// The server window reveals and confirms the recovery key over the real record; once the server
// recovers, the window's session of the full surface is refused and it signs in again to follow the
// recovery: in the GTK window under a virtual display.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/internal/nativewindow/shell.h"
#include "desktop/internal/windowtest/steps_test.h"
#include "desktop/internal/windowtest/windowtest.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/httpapi/servermanagement_recovery.h"
#include "server/internal/httpapi/servermanagementtest_test.h"
#include "server/internal/recoverykey/recoverykey.h"
#include "web/bundle/bundle.h"

namespace veltrano::windowtest {
namespace {

namespace smhttptest = httpapi::smhttptest;

// The full surface until the test switches the window over to the recovery surface.
class switchedSurface final : public http::Handler {
 public:
  switchedSurface(std::shared_ptr<http::Handler> full, std::shared_ptr<http::Handler> recovery)
      : full_(std::move(full)), recovery_(std::move(recovery)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    (recovering ? *recovery_ : *full_).ServeHTTP(w, r);
  }
  std::atomic<bool> recovering = false;

 private:
  std::shared_ptr<http::Handler> full_, recovery_;
};

class RecoveryWindow : public smhttptest::ServerAdministration {
 protected:
  void SetUp() override {
    if (!InDisplayChild()) GTEST_SKIP() << "runs under the virtual display, from WindowDisplay.RecoveryWindow";
    ServerAdministration::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    options_.WebFS = webdist::Bundle();
    key_ = std::make_shared<smhttptest::recordedKey>(store_, [this] { return now_; });
    options_.ServerRecoveryKey = key_;
    build();
    install();
    auto sessions = serveradmin::NewSessions([this] { return now_; }, rand::SystemSource());
    ASSERT_TRUE(sessions) << sessions.error().Text();
    auto recovery = httpapi::NewServerRecoveryManagement(
        service_, *sessions, binding_,
        [](const Context&) -> Result<httpapi::ServerRecoveryStatus> {
          return httpapi::ServerRecoveryStatus{"imported", "op-1", "", "safety-1"};
        },
        options_);
    ASSERT_TRUE(recovery) << recovery.error().Text();
    surface_ = std::make_shared<switchedSurface>(handler_, *recovery);
  }

  // The confirmation happens a minute after the reveal; then the server recovers.
  void onStep(const Step& s) {
    if (s.step == "reveal") now_ = now_ + std::chrono::minutes(1);
    if (s.step == "status-confirmed") surface_->recovering = true;
  }

  std::string statusBody(bool confirmed) const {
    std::string body = std::string(R"({"confirmed":)") + (confirmed ? "true" : "false");
    if (confirmed) body += R"(,"confirmedAt":"2026-03-04T05:07:07.1234567Z")";
    return body + R"(,"fingerprint":")" + key_->fingerprint() + "\"}\n";
  }

  std::shared_ptr<smhttptest::recordedKey> key_;
  std::shared_ptr<switchedSurface> surface_;
  std::shared_ptr<RecordingJar> jar_ = std::make_shared<RecordingJar>();
};

TEST_F(RecoveryWindow, RevealsConfirmsAndFollowsTheRecoveryAfterSigningInAgain) {
  auto steps = RunPage(surface_, "/test/recovery.html", jar_, [this](const Step& s) { onStep(s); });
  if (!steps && errors::Is(steps.error(), nativewindow::kErrNoDisplay)) {
    GTEST_SKIP() << "no display for the window: " << steps.error().Text();
  }
  ASSERT_TRUE(steps) << steps.error().Text();
  const std::string polled = R"({"phase":"imported","operationId":"op-1","backupId":"","safetyBackupId":"safety-1"})"
                             "\n";
  const std::vector<Step> expected = {
      {"sign-in", 204, ""},
      {"status", 200, statusBody(false)},
      {"reveal-wrong", 401, "auth.invalid_credentials"},
      {"reveal", 200,
       R"({"recoveryKey":")" + *recoverykey::Encode(key_->master) + R"(","fingerprint":")" + key_->fingerprint() +
           R"(","revealedAt":"2026-03-04T05:06:07.1234567Z"})" + "\n"},
      {"reveal-cache-control", 0, "no-store"},
      {"confirm", 200, statusBody(true)},
      {"status-confirmed", 200, statusBody(true)},
      {"recovering-state", 200,
       R"({"setupRequired":false,"authenticated":false,"recoveryRequired":true})"
       "\n"},
      {"recovery-old-cookie", 401, "auth.required"},
      {"recovery-sign-in", 204, ""},
      {"recovery", 200, polled},
      {"recovery-again", 200, polled},
  };
  EXPECT_EQ(Fragments(*steps, expected), expected);
}

TEST(WindowDisplay, RecoveryWindow) { RunSuiteUnderDisplay("RecoveryWindow"); }

}  // namespace
}  // namespace veltrano::windowtest
