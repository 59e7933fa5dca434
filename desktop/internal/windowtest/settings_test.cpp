// The server window reads the workflow presets, applies one, changes a room and is refused a second
// apply with the revision it read first: the shared settings routes in the GTK window under a
// virtual display.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/internal/nativewindow/shell.h"
#include "desktop/internal/windowtest/steps_test.h"
#include "desktop/internal/windowtest/windowtest.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/httpapi/servermanagementsettings.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"
#include "web/bundle/bundle.h"

namespace veltrano::windowtest {
namespace {

namespace smtest = servermanagement::smtest;

// The surface over the real shared settings service of a completed, unbound installation.
class SettingsWindow : public smtest::PlatformTest {
 protected:
  void SetUp() override {
    if (!InDisplayChild()) GTEST_SKIP() << "runs under the virtual display, from WindowDisplay.SettingsWindow";
    PlatformTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    seedCredential();
    seedConfiguration(smtest::pharmacyConfiguration());
    auto surface = WindowSurface(store_, [this](httpapi::Options& options) {
      options.ServerSettings = httpapi::NewServerSettings(servermanagement::NewSharedSettings(store_, nullptr));
    });
    ASSERT_TRUE(surface) << surface.error().Text();
    surface_ = *surface;
  }

  std::shared_ptr<http::Handler> surface_;
  std::shared_ptr<RecordingJar> jar_ = std::make_shared<RecordingJar>();
};

TEST_F(SettingsWindow, AppliesAPresetChangesARoomAndIsRefusedTheOldRevision) {
  auto steps = RunPage(surface_, "/test/settings.html", jar_);
  if (!steps && errors::Is(steps.error(), nativewindow::kErrNoDisplay)) {
    GTEST_SKIP() << "no display for the window: " << steps.error().Text();
  }
  ASSERT_TRUE(steps) << steps.error().Text();
  const std::vector<Step> expected = {
      {"sign-in", 204, ""},
      {"presets", 200, R"("presets":[{"key":"shipping","matches":)"},
      {"apply", 200, R"({"key":"pickup","matches":true})"},
      {"room", 200, R"("room":"pickup")"},
      {"room-change", 200, R"("label":false)"},
      {"apply-stale", 409, "resource.conflict"},
  };
  EXPECT_EQ(Fragments(*steps, expected), expected);
}

TEST(WindowDisplay, SettingsWindow) { RunSuiteUnderDisplay("SettingsWindow"); }

}  // namespace
}  // namespace veltrano::windowtest
