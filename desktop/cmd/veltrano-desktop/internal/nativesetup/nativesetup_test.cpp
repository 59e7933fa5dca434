/*
 * Checks the set-up file binding without a window, by running the startup hook and the bound
 * method by hand, once with a dialog and once without.
 */
#include "desktop/cmd/veltrano-desktop/internal/nativesetup/nativesetup.h"

#include <gtest/gtest.h>

#include "base/json/value.h"

namespace veltrano::nativesetup {
namespace {

// Follows one cancelled choice from the bound method to its JSON answer and records the options
// the dialog was given.
TEST(SetupFiles, BindsTheChoiceWithTheJSONFilter) {
  nativewindow::Options options;
  nativewindow::OpenDialogOptions seen;
  auto stop = bind(options, [&](const Context&, const nativewindow::OpenDialogOptions& o) -> Result<std::string> {
    seen = o;
    // An empty path counts as cancelled, so no file is read.
    return std::string();
  });
  ASSERT_EQ(options.Objects.size(), 1u);
  const auto& object = options.Objects.front();
  EXPECT_EQ(object.Namespace, "nativesetup");
  EXPECT_EQ(object.Name, "SetupFiles");
  ASSERT_EQ(object.Methods.size(), 1u);
  EXPECT_EQ(object.Methods.front().first, "ChooseSetupFile");
  options.OnStartup(Context());
  auto answer = object.Methods.front().second(Context(), json::Parse("[]").value());
  ASSERT_TRUE(answer) << answer.error().Text();
  // The name and contents are present but empty on cancel, so the page finds the same fields as
  // after a choice.
  EXPECT_EQ(*answer, R"({"canceled":true,"name":"","contents":""})");
  ASSERT_EQ(seen.Filters.size(), 1u);
  EXPECT_EQ(seen.Filters.front().DisplayName, "JSON");
  EXPECT_EQ(seen.Filters.front().Pattern, "*.json");
  stop();
}

// The object is bound even without a dialog, so the page gets an error it can show instead of a
// missing method.
TEST(SetupFiles, WithoutADialogEveryCallIsUnavailable) {
  nativewindow::Options options;
  auto stop = bind(options, nullptr);
  // Started first, so that the error below comes from the missing dialog and not from a bridge
  // without a context.
  options.OnStartup(Context());
  auto answer = options.Objects.front().Methods.front().second(Context(), json::Parse("[]").value());
  ASSERT_FALSE(answer);
  EXPECT_NE(answer.error().Text().find("internal.unavailable"), std::string::npos) << answer.error().Text();
  stop();
}

}  // namespace
}  // namespace veltrano::nativesetup
