/*
 * Exercises the document binding without a window: the test calls the hooks and the bound method
 * itself, in the order a window would, and a lambda takes the place of the save dialog.
 */
#include "desktop/cmd/veltrano-desktop/internal/nativedocuments/nativedocuments.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/json/value.h"

namespace veltrano::nativedocuments {
namespace {

// Makes the same call before startup, while running and after shutdown; only the middle one may
// reach the dialog.
TEST(Documents, BindsTheSaveWithThePDFFilterAndTheWindowsLife) {
  nativewindow::Options options;
  std::vector<std::string> order;
  // Hooks set before bind must survive it; order shows that each still runs once.
  options.OnStartup = [&](const Context&) { order.push_back("start"); };
  options.OnShutdown = [&](const Context&) { order.push_back("shutdown"); };
  nativewindow::SaveDialogOptions seen;
  auto stop = bind(options, [&](const Context&, const nativewindow::SaveDialogOptions& o) -> Result<std::string> {
    seen = o;
    // An empty path stands for a dialog closed without a choice, so the save answers
    // {"canceled":true} and not an error.
    return std::string();
  });
  ASSERT_EQ(options.Objects.size(), 1u);
  const auto& object = options.Objects.front();
  EXPECT_EQ(object.Namespace, "nativedocuments");
  EXPECT_EQ(object.Name, "Documents");
  ASSERT_EQ(object.Methods.size(), 1u);
  EXPECT_EQ(object.Methods.front().first, "SaveDocument");

  auto args = json::Parse(R"(["rezept.pdf",")" + codec::Base64Encode("%PDF-1.7") + R"("])").value();
  // Before the window started the bridge has no context.
  EXPECT_FALSE(object.Methods.front().second(Context(), args));
  // This is now the wrapped hook: it starts the bridge, then runs the one set above.
  options.OnStartup(Context());
  auto answer = object.Methods.front().second(Context(), args);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(*answer, R"({"canceled":true})");
  EXPECT_EQ(seen.DefaultFilename, "rezept.pdf");
  ASSERT_EQ(seen.Filters.size(), 1u);
  EXPECT_EQ(seen.Filters.front().DisplayName, "PDF");
  EXPECT_EQ(seen.Filters.front().Pattern, "*.pdf");
  EXPECT_EQ(seen.Title, "");
  EXPECT_EQ(seen.DefaultDirectory, "");

  options.OnShutdown(Context());
  auto late = object.Methods.front().second(Context(), args);
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().Text().find("internal.unavailable"), std::string::npos) << late.error().Text();
  // The bridge is already stopped here; a second stop must neither fail nor run the shutdown hook
  // again.
  stop();
  EXPECT_EQ(order, (std::vector<std::string>{"start", "shutdown"}));
}

}  // namespace
}  // namespace veltrano::nativedocuments
