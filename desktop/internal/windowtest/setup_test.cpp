// The server window completes a fresh installation, a real one and a demonstration, then signs in:
// the setup, partner check and partner connection routes in the GTK window under a virtual display.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/internal/nativewindow/shell.h"
#include "desktop/internal/windowtest/steps_test.h"
#include "desktop/internal/windowtest/windowtest.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"
#include "server/internal/servermanagement/sharedsettings.h"
#include "server/internal/setup/partner.h"
#include "web/bundle/bundle.h"

namespace veltrano::windowtest {
namespace {

namespace smtest = servermanagement::smtest;

// A fresh store behind the surface; the partner probe records the credentials it saw and finds the
// pharmacy, and the demonstration's follow-up is counted.
class SetupWindow : public smtest::PlatformTest {
 protected:
  void SetUp() override {
    if (!InDisplayChild()) GTEST_SKIP() << "runs under the virtual display, from WindowDisplay.SetupWindow";
    PlatformTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto proofs = setup::NewPartnerVerification(
        [this](const Context&, const setup::Partner& p) -> Result<setup::DiscoveredPharmacy> {
          probed_.push_back(p);
          setup::DiscoveredPharmacy found;
          found.Name = "Stern-Apotheke";
          return found;
        },
        nullptr, nullptr);
    auto surface = WindowSurface(store_, proofs, [this](httpapi::Options& o) {
      o.DemoSetupCompleted = [this](const Context&) -> Error {
        ++demoCompleted_;
        return Error();
      };
    });
    ASSERT_TRUE(surface) << surface.error().Text();
    surface_ = *surface;
  }

  Result<std::vector<Step>> run(std::string_view page) {
    return RunPage(surface_, page, jar_, [this](const Step& s) { raw_.push_back(s); });
  }
  std::string rawBody(std::string_view step) const {
    for (const Step& s : raw_)
      if (s.step == step) return s.body;
    return "";
  }

  std::shared_ptr<http::Handler> surface_;
  std::shared_ptr<RecordingJar> jar_ = std::make_shared<RecordingJar>();
  std::vector<setup::Partner> probed_;
  std::vector<Step> raw_;
  int demoCompleted_ = 0;
};

constexpr std::string_view kRequired = R"({"setupRequired":true,"serverAdministration":true})"
                                       "\n";

TEST_F(SetupWindow, CompletesARealInstallationOnceAndShowsThePartnerWithoutSecrets) {
  auto steps = run("/test/setup.html");
  if (!steps && errors::Is(steps.error(), nativewindow::kErrNoDisplay)) {
    GTEST_SKIP() << "no display for the window: " << steps.error().Text();
  }
  ASSERT_TRUE(steps) << steps.error().Text();
  const std::vector<Step> expected = {
      {"setup-state", 200, std::string(kRequired)},
      {"partner-check", 200, R"({"pharmacy":{"name":"Stern-Apotheke")"},
      {"complete", 201, "{}\n"},
      {"complete-again", 409, "setup.already_completed"},
      {"sign-in", 204, ""},
      {"partner", 200,
       R"("host":"https://dash.partner.example","email":"apo@example.de","apiKeyConfigured":true,)"
       R"("passwordConfigured":true,"siteUser":"","sitePasswordConfigured":false})"},
      {"partner-change", 422, "validation.failed"},
  };
  EXPECT_EQ(Fragments(*steps, expected), expected);
  EXPECT_EQ(probed_, std::vector<setup::Partner>{smtest::pharmacyConfiguration().Partner})
      << "the check probes the entered credentials once; the completion relies on its proof";
  for (std::string_view secret : {"api-key", "\"pw\""}) EXPECT_EQ(rawBody("partner").find(secret), std::string::npos);
  for (std::string_view field : {"partner.apiKey", "partner.interim.password"}) {
    EXPECT_NE(rawBody("partner-change").find(field), std::string::npos) << field;
  }
  auto presets = servermanagement::readWorkflowPresets(Context(), *store_);
  ASSERT_TRUE(presets) << presets.error().Text();
  std::vector<std::string> matched;
  for (const auto& p : presets->Presets)
    if (p.Matches) matched.push_back(p.Key);
  EXPECT_EQ(matched, std::vector<std::string>{"pickup"});
  EXPECT_EQ(demoCompleted_, 0);
}

TEST_F(SetupWindow, CompletesADemonstrationWithoutContactingThePartner) {
  auto steps = run("/test/setup-demo.html");
  if (!steps && errors::Is(steps.error(), nativewindow::kErrNoDisplay)) {
    GTEST_SKIP() << "no display for the window: " << steps.error().Text();
  }
  ASSERT_TRUE(steps) << steps.error().Text();
  const std::vector<Step> expected = {
      {"setup-state", 200, std::string(kRequired)},
      {"partner-check", 200,
       R"({"pharmacy":{"name":"Demo-Apotheke"}})"
       "\n"},
      {"complete", 201, "{}\n"},
      {"setup-state-completed", 200,
       R"({"setupRequired":false,"serverAdministration":true})"
       "\n"},
      {"sign-in", 204, ""},
  };
  EXPECT_EQ(Fragments(*steps, expected), expected);
  EXPECT_TRUE(probed_.empty());
  EXPECT_EQ(demoCompleted_, 1);
}

TEST(WindowDisplay, SetupWindow) { RunSuiteUnderDisplay("SetupWindow"); }

}  // namespace
}  // namespace veltrano::windowtest
