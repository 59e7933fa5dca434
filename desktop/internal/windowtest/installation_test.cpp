// A new server installed through its own window on a fresh home: the window's web view keeps its website
// data out of the installation's data directory, so the fresh-installation guard lets the installation
// pass; the installation API behind the window's scheme handler, on a database of its own.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/format.h"
#include "desktop/internal/nativewindow/shell.h"
#include "desktop/internal/windowtest/windowtest.h"
#include "server/app/installation/native_database.h"
#include "server/app/installation/native_install.h"
#include "server/app/installation/native_pghome_test.h"

namespace veltrano::windowtest {
namespace {

using namespace std::chrono_literals;

// Migrating the new database under the sanitizers takes a while; reaching the limit is a failure.
constexpr auto kInstallLimit = 240s;

class InstallationWindow : public app::testing::PostgresHome {
 protected:
  InstallationWindow() : PostgresHome("winst") {}

  void SetUp() override {
    if (!InDisplayChild()) GTEST_SKIP() << "runs under the virtual display, from WindowDisplay.InstallationWindow";
    PostgresHome::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The web view's own idea of where its data goes: the program's name under this home's data root,
    // which is the installation's data directory.
    for (const auto& [key, value] : env_) ASSERT_EQ(::setenv(key.c_str(), value.c_str(), 1), 0);
    ASSERT_EQ(::setenv("XDG_CACHE_HOME", (home_ + "/.cache").c_str(), 1), 0);
    g_set_prgname("veltrano-server");
    ASSERT_EQ(std::string(g_get_user_data_dir()) + "/" + g_get_prgname(), plan_.dataDir);
    addr_ = app::testing::freeLoopbackAddr();
  }

  // The installation handler the server window shows, with the form the administrator fills in.
  std::shared_ptr<http::Handler> Surface() {
    auto h = app::newNativeInstallationHandlerWithNetwork(
        "server", Loader(), Vault(),
        http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(404); }), nullptr,
        app::defaultNativeServerSetup(), app::defaultNativeInstallationSteps());
    EXPECT_TRUE(h) << h.error().Text();
    if (!h) return nullptr;
    const std::string form =
        Sprintf(R"({"database":{"host":%q,"user":%q,"password":%q,"name":%q},"listenAddr":%q,"origin":%q})",
                pg_.host + ":" + pg_.port, login_.user, login_.password, db_, addr_,
                "https://127.0.0.1:" + addr_.substr(addr_.rfind(':') + 1));
    std::shared_ptr<http::Handler> installation = *h;
    return http::MakeHandler([installation, form](http::ResponseWriter& w, http::Request& r) {
      if (r.URL.Path == "/fixture/installation-server") {
        w.Header().Set("Content-Type", "application/json");
        w.WriteHeader(200);
        (void)w.Write(form);
        return;
      }
      installation->ServeHTTP(w, r);
    });
  }

  std::string addr_;
};

TEST_F(InstallationWindow, InstallsAServerOnAFreshHomeThroughTheWindow) {
  auto surface = Surface();
  ASSERT_NE(surface, nullptr);
  auto steps = RunPage(surface, "/test/installation.html", std::make_shared<RecordingJar>(), {}, kInstallLimit);
  if (!steps && errors::Is(steps.error(), nativewindow::kErrNoDisplay)) {
    GTEST_SKIP() << "no display for the window: " << steps.error().Text();
  }
  ASSERT_TRUE(steps) << steps.error().Text();
  ASSERT_EQ(steps->size(), 3u) << ::testing::PrintToString(*steps);
  EXPECT_EQ((*steps)[0].step, "state");
  EXPECT_EQ((*steps)[0].status, 200) << (*steps)[0].body;
  EXPECT_EQ((*steps)[1].step, "install");
  EXPECT_EQ((*steps)[1].status, 200) << (*steps)[1].body;
  EXPECT_EQ((*steps)[2].step, "state-after");
  EXPECT_EQ((*steps)[2].status, 200) << (*steps)[2].body;
  EXPECT_NE((*steps)[2].body, (*steps)[0].body);

  // The data directory holds the installation's own entries only, none of the web view's.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(plan_.dataDir)) names.push_back(e.path().filename());
  for (const char* web : {"hsts-storage.sqlite", "mediakeys", "storage", "localstorage", "databases"})
    EXPECT_EQ(std::count(names.begin(), names.end(), web), 0) << web << " in " << plan_.dataDir;
}

TEST(WindowDisplay, InstallationWindow) { RunSuiteUnderDisplay("InstallationWindow"); }

}  // namespace
}  // namespace veltrano::windowtest
