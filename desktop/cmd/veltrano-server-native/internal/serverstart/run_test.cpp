// scripts/run as a process over the built veltrano-server: the first start sets up the demonstration
// and starts the server again with it, the second start keeps the data; SIGINT stops everything.
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "desktop/cmd/veltrano-server-native/internal/serverstart/run_fixture.h"

namespace veltrano::serverstart {
namespace {

namespace fs = std::filesystem;
using runtest::answer;
using runtest::kSetUpLine;
using runtest::kStopLimit;
using runtest::trimmed;
class Run : public runtest::RunFixture {};

TEST_F(Run, SetsUpTheDemonstrationOnceAndKeepsItsData) {
  // First start: the demonstration is completed from loopback and the server started again with it.
  started s = start();
  ASSERT_EQ(s, started::ready) << report();
  EXPECT_NE(stdout_.find(kSetUpLine), std::string::npos) << stdout_;
  EXPECT_NE(stdout_.find(demoDir()), std::string::npos) << stdout_;
  answer state = request("GET", "/api/v1/setup/state");
  EXPECT_EQ(state.status, 200) << state.failure;
  EXPECT_EQ(trimmed(state.body), R"({"setupRequired":false})");
  ASSERT_NO_FATAL_FAILURE(signIn());
  const std::set<std::string> first = orders();
  session_.clear();
  // The address serves the stand-in bundle.
  const answer page = request("GET", "/");
  EXPECT_EQ(page.status, 200) << page.failure;
  EXPECT_TRUE(page.header.Get("Content-Type").starts_with("text/html")) << page.header.Get("Content-Type");
  ASSERT_NO_FATAL_FAILURE(interrupt());

  // Second start over the same directory: no completion, the same data.
  s = start();
  ASSERT_EQ(s, started::ready) << report();
  EXPECT_EQ(stdout_.find(kSetUpLine), std::string::npos) << stdout_;
  state = request("GET", "/api/v1/setup/state");
  EXPECT_EQ(state.status, 200) << state.failure;
  EXPECT_EQ(trimmed(state.body), R"({"setupRequired":false})");
  ASSERT_NO_FATAL_FAILURE(signIn());
  EXPECT_EQ(orders(), first);
  ASSERT_NO_FATAL_FAILURE(interrupt());
}

TEST_F(Run, RefusesAUserWithAPersonalInstallation) {
  const std::string manifest = home_ + "/.config/veltrano-server/veltrano.env";
  fs::create_directories(fs::path(manifest).parent_path());
  { std::ofstream(manifest) << "VELTRANO_DEPLOYMENT='server'\n"; }
  spawn({});
  ASSERT_TRUE(end(kStopLimit)) << report();
  EXPECT_EQ(code_, 1) << report();
  EXPECT_NE(stderr_.find("personal server installation (" + manifest + ")"), std::string::npos) << report();
  EXPECT_FALSE(fs::exists(demoDir())) << "the run started anyway";
}

}  // namespace
}  // namespace veltrano::serverstart
