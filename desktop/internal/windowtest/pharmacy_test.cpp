// The server window uploads a PNG drawn by its page as the logo, shows it in an image and removes it:
// the pharmacy logo routes in the GTK window under a virtual display.
#include "server/internal/servermanagement/pharmacy.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/internal/nativewindow/shell.h"
#include "desktop/internal/windowtest/steps_test.h"
#include "desktop/internal/windowtest/windowtest.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/httpapi/servermanagementpharmacy.h"
#include "server/internal/servermanagement/datagate.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"
#include "web/bundle/bundle.h"

namespace veltrano::windowtest {
namespace {

namespace smtest = servermanagement::smtest;

// A completed, unbound installation behind the surface with the real pharmacy service on the store.
class PharmacyWindow : public smtest::PlatformTest {
 protected:
  void SetUp() override {
    if (!InDisplayChild()) GTEST_SKIP() << "runs under the virtual display, from WindowDisplay.PharmacyWindow";
    PlatformTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    seedCredential();
    seedConfiguration(smtest::pharmacyConfiguration());
    pharmacy_ = std::make_shared<servermanagement::Pharmacy>(
        store_, std::make_shared<servermanagement::PartnerDataGate>(), nullptr, nullptr, std::string(32, 'k'),
        [] { return smtest::kMark; });
    auto surface = WindowSurface(store_, std::make_shared<smtest::noProofs>(), [this](httpapi::Options& o) {
      o.ServerPharmacy = httpapi::serverPharmacyOf(pharmacy_);
    });
    ASSERT_TRUE(surface) << surface.error().Text();
    surface_ = *surface;
  }

  // What the store holds once the upload has answered.
  void onStep(const Step& s) {
    if (s.step != "upload") return;
    auto logo = pharmacy_->Logo(Context());
    ASSERT_TRUE(logo) << logo.error().Text();
    ASSERT_TRUE(logo->first);
    uploaded_ = logo->second;
  }

  std::shared_ptr<servermanagement::Pharmacy> pharmacy_;
  std::shared_ptr<http::Handler> surface_;
  std::shared_ptr<RecordingJar> jar_ = std::make_shared<RecordingJar>();
  repository::settings::Logo uploaded_;
};

TEST_F(PharmacyWindow, UploadsShowsAndRemovesTheLogo) {
  auto steps = RunPage(surface_, "/test/pharmacy.html", jar_, [this](const Step& s) { onStep(s); });
  if (!steps && errors::Is(steps.error(), nativewindow::kErrNoDisplay)) {
    GTEST_SKIP() << "no display for the window: " << steps.error().Text();
  }
  ASSERT_TRUE(steps) << steps.error().Text();
  const std::vector<Step> expected = {
      {"sign-in", 204, ""},  {"pharmacy", 200, R"("logoUploaded":false)"}, {"upload", 200, R"("logoUploaded":true)"},
      {"shown", 0, "40x30"}, {"remove", 200, R"("logoUploaded":false)"},   {"removed", 404, "resource.not_found"},
  };
  EXPECT_EQ(Fragments(*steps, expected), expected);
  // The page's bytes arrived whole: the sanitiser kept the picture and stored it as the upload.
  EXPECT_EQ(uploaded_.ContentType, "image/png");
  EXPECT_EQ(uploaded_.Source, "upload");
  EXPECT_EQ(uploaded_.Body.substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto after = pharmacy_->Logo(Context());
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_FALSE(after->first);
}

TEST(WindowDisplay, PharmacyWindow) { RunSuiteUnderDisplay("PharmacyWindow"); }

}  // namespace
}  // namespace veltrano::windowtest
