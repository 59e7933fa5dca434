/*
 * Plays the window's part against Bind: the options carry recording hooks, the dialog is a lambda
 * that notes what it was asked and returns a fixed path, and the tests call the bound object
 * directly. The first test saves before start-up, while running and after the close, because the
 * answer depends on that order.
 */
#include "desktop/cmd/veltrano-server-native/internal/nativeconnection/nativeconnection.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <stdlib.h>

#include "server/internal/bootstrap/connection_file.h"
#include "server/internal/bootstrap/testprofiles.h"

namespace veltrano::nativeconnection {
namespace {

TEST(Bind, WrapsTheHooksAndSavesThroughTheDialog) {
  std::vector<std::string> calls;
  nativewindow::Options options;
  options.OnStartup = [&](const Context&) { calls.push_back("previous startup"); };
  options.OnShutdown = [&](const Context&) { calls.push_back("previous shutdown"); };

  // mkdtemp replaces the X characters in place, so the template has to be a writable array and is
  // copied into dir only afterwards.
  char tmpl[] = "/tmp/vt-nativeconnection-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, target = dir + "/out.json";
  std::vector<nativewindow::SaveDialogOptions> asked;
  auto stop = Bind(options, [&](const Context&, const nativewindow::SaveDialogOptions& o) -> Result<std::string> {
    asked.push_back(o);
    return target;
  });
  ASSERT_EQ(options.Bind.size(), 1u);
  // The cast is unchecked: it holds only as long as Bind puts its ConnectionFiles first in the
  // list.
  auto files = std::static_pointer_cast<ConnectionFiles>(options.Bind[0]);

  // Current time: the test listener's authority serves now.
  auto text = bootstrap::ExportServerConnectionMode(bootstrap::testing::Listener(), time::Now(), false);
  ASSERT_TRUE(text) << text.error().Text();

  auto early = files->SaveConnectionFile(*text);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Text(), "internal.unavailable") << "before the window has started";

  options.OnStartup(Context::Background());
  EXPECT_EQ(calls, std::vector<std::string>{"previous startup"});
  auto saved = files->SaveConnectionFile(*text);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*json::Marshal(*saved), R"({"canceled":false})");
  // One entry after two calls: the early save was refused without opening the dialog.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].DefaultFilename, "veltrano-server-connection.json");
  EXPECT_EQ(asked[0].Title, "");
  EXPECT_EQ(asked[0].DefaultDirectory, "");
  ASSERT_EQ(asked[0].Filters.size(), 1u);
  EXPECT_EQ(asked[0].Filters[0].DisplayName, "JSON");
  EXPECT_EQ(asked[0].Filters[0].Pattern, "*.json");
  std::stringstream written;
  written << std::ifstream(target).rdbuf();
  EXPECT_EQ(written.str(), *text);

  auto invalid = files->SaveConnectionFile("not json");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "request.invalid_parameter");

  options.OnShutdown(Context::Background());
  EXPECT_EQ(calls, (std::vector<std::string>{"previous startup", "previous shutdown"}));
  stop();
  stop();
  // files still shares ownership of the bound object, so it can be called after the close and
  // answers with the same code as before start-up.
  auto closed = files->SaveConnectionFile(*text);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "internal.unavailable");
  std::filesystem::remove_all(dir);
}

TEST(Bind, WithoutDialogAnswersUnavailable) {
  nativewindow::Options options;
  auto stop = Bind(options, nullptr);
  // Both hooks were empty when Bind wrapped them, so the wrappers have to check for a predecessor
  // before passing the call on.
  options.OnStartup(Context::Background());
  options.OnShutdown(Context::Background());  // no previous hooks
  auto files = std::static_pointer_cast<ConnectionFiles>(options.Bind.at(0));
  auto r = files->SaveConnectionFile("{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "internal.unavailable");
  stop();
}

}  // namespace
}  // namespace veltrano::nativeconnection
