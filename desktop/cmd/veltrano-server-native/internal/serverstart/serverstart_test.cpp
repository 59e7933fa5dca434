/*
 * Runs the start sequence over a headless shell and checks how it ends. running keeps startServer
 * on a second thread, while the test waits for the window, delivers requests to its handler,
 * brings about the close and then takes the result. withFake swaps the configuration and the
 * server for fakes; the test under FreshHome keeps the real ones and so needs a home of its own.
 */
#include "desktop/cmd/veltrano-server-native/internal/serverstart/serverstart.h"

#include <csignal>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/json/value.h"
#include "server/app/native/native_entry.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::serverstart {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An activated server: serves until its context ends, or at once with serveErr.
class fakeServer final : public app::NativeServerRuntime {
 public:
  std::atomic<int> closed{0}, served{0};
  std::atomic<bool> marked{false};
  Error serveErr;
  std::shared_ptr<http::Handler> handler = http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
    // True only for a request handed over inside the process, without a remote address.
    marked = http::InProcess(r.Context()) && r.RemoteAddr.empty();
    (void)w.Write("fake");
  });

  Error Close() override {
    ++closed;
    return {};
  }
  std::shared_ptr<http::Handler> Handler() const override { return handler; }
  // Counts the call before it can fail, so served includes a failed attempt; without serveErr it
  // blocks until ctx ends.
  Error Serve(const Context& ctx) override {
    ++served;
    if (serveErr) return serveErr;
    ctx.Wait();
    return {};
  }
};

// startServer on its own thread with a headless window.
struct running {
  std::shared_ptr<nativewindow::HeadlessShell> shell = std::make_shared<nativewindow::HeadlessShell>();
  // done must stand before result, whose initialiser takes the future from it.
  std::promise<Error> done;
  std::future<Error> result = done.get_future();
  std::thread thread;

  serverRecord record() {
    serverRecord r = serverDependencies(shell);
    r.Startup.Output = nullptr;
    return r;
  }
  void start(serverRecord r) {
    thread = std::thread([this, r = std::move(r)]() mutable { done.set_value(startServer(std::move(r))); });
  }
  Error wait() {
    // The 30 s limit reports a start that hangs, but join then still waits for it. Call wait once:
    // join and get each work a single time.
    EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
    thread.join();
    return result.get();
  }
};

// LoadConfig yields an empty configuration, so these tests do not read an installation of the user
// who runs them.
serverRecord withFake(running& run, const std::shared_ptr<fakeServer>& server) {
  serverRecord r = run.record();
  // The shape of the run command's start: an environment-only configuration and a runtime of its own.
  r.Startup.LoadConfig = [](app::Config& out) {
    out = app::Config{};
    return Error();
  };
  r.Startup.NewServer = [server](const app::nativeServerOptions&) -> Result<std::shared_ptr<app::NativeServerRuntime>> {
    return std::static_pointer_cast<app::NativeServerRuntime>(server);
  };
  return r;
}

TEST(StartServer, SignalStopsTheServedRuntimeThroughTheQuitPrompt) {
  running run;
  auto server = std::make_shared<fakeServer>();
  run.start(withFake(run, server));
  ASSERT_TRUE(run.shell->WaitStarted(10s));
  auto answer = run.shell->Deliver(http::NewRequest("GET", "/api/v1/anything"));
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->Body, "fake");
  EXPECT_TRUE(server->marked);

  // Sent after WaitStarted, since SIGTERM without a handler would end the test process. Nothing
  // answers the prompt on the page, so an end after 1400 ms fails the test and one after 1600 ms
  // passes.
  const auto asked = Clock::now();
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_FALSE(run.wait());
  // The prompt waited for the page's answer, then took the native dialog's confirmation.
  EXPECT_GE(Clock::now() - asked, 1500ms);
  EXPECT_LT(Clock::now() - asked, 3500ms + 2s);
  EXPECT_EQ(server->served, 1);
  EXPECT_EQ(server->closed, 1);
}

TEST(StartServer, ServerEndingByItselfClosesTheWindowWithTheStoppedNotice) {
  running run;
  auto server = std::make_shared<fakeServer>();
  // Set before the start, because the server's thread reads it without a lock.
  server->serveErr = errors::New("listener closed");
  run.start(withFake(run, server));
  Error err = run.wait();
  ASSERT_TRUE(err);
  EXPECT_NE(app::startupFailureMessage(err).find("Veltrano Server wurde unerwartet beendet."), std::string::npos);
  EXPECT_NE(app::startupFailureMessage(err).find("native server stopped unexpectedly: listener closed"),
            std::string::npos)
      << err.Text();
  EXPECT_EQ(server->closed, 1);
}

TEST(StartServer, DatabaseUnavailableServesThePageAndClosesWithoutAPrompt) {
  running run;
  serverRecord r = withFake(run, std::make_shared<fakeServer>());
  // Replaces the fake from withFake. This error code does not fail the start: the window opens on
  // the database page, and closing it gives no error.
  r.Startup.NewServer = [](const app::nativeServerOptions&) -> Result<std::shared_ptr<app::NativeServerRuntime>> {
    return Fail(apperr::New("database.unreachable"));
  };
  run.start(std::move(r));
  ASSERT_TRUE(run.shell->WaitStarted(10s));
  auto page = run.shell->Deliver(http::NewRequest("GET", "/"));
  ASSERT_TRUE(page.has_value()) << page.error().Text();
  EXPECT_NE(page->Body.find("Datenbank nicht verfügbar"), std::string::npos);
  run.shell->RequestClose();
  EXPECT_FALSE(run.wait());
}

TEST(StartServer, ContinuationFailureIsTheResult) {
  running run;
  serverRecord r = run.record();
  r.Startup.LoadConfig = [](app::Config&) { return errors::New("config: broken manifest"); };
  run.start(std::move(r));
  EXPECT_EQ(run.wait().Text(), "config: broken manifest");
  // Asks without waiting, after the start has ended: no window was opened on the way.
  EXPECT_FALSE(run.shell->WaitStarted(0s));
}

TEST(WindowHandler, KeepsTheWindowsCookiesAndPassesTheFrontendReportsToTheIntake) {
  std::vector<std::string> seen;
  auto inner = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    seen.push_back(r.URL.Path + " cookie=" + r.Header.Get("Cookie"));
    if (r.URL.Path == "/api/v1/session") w.Header().Add("Set-Cookie", "veltrano_session=abc; Path=/; HttpOnly");
    (void)w.Write("{}");
  });
  nativewindow::HeadlessShell shell;
  nativewindow::Options o;
  o.Handler = windowHandler(sentry::Runtime::NewRuntime("server"), inner);
  std::thread run([&] { EXPECT_FALSE(shell.Run(o)); });
  ASSERT_TRUE(shell.WaitStarted(10s));
  for (const char* path : {"/api/v1/session", "/api/v1/orders", "/api/v1/diagnostics/frontend"}) {
    // string_view compares the characters; two plain pointers would compare addresses.
    http::Request r = http::NewRequest(path == std::string_view("/api/v1/diagnostics/frontend") ? "POST" : "GET", path,
                                       R"({"message":"x"})");
    ASSERT_TRUE(shell.Deliver(std::move(r)).has_value()) << path;
  }
  shell.RequestClose();
  run.join();
  // Two entries for three requests, as the front-end report ends in the intake. The first request
  // comes before there is a cookie; the second carries veltrano_session=abc without the Path and
  // HttpOnly attributes.
  EXPECT_EQ(seen, (std::vector<std::string>{"/api/v1/session cookie=", "/api/v1/orders cookie=veltrano_session=abc"}));
}

// A fresh HOME for the process: no installation, no VELTRANO_* keys.
class FreshHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the directory's real name over the X characters, so it needs the string's own
    // buffer.
    std::string tmpl = (fs::temp_directory_path() / "vt-start-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    for (const char* key : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) {
      if (const char* v = std::getenv(key)) saved_[key] = v;
    }
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_STATE_HOME");
    // The names are collected first and removed afterwards, since unsetenv changes environ, which
    // this loop walks. "VELTRANO_A=1" gives "VELTRANO_A".
    for (char** e = environ; e && *e; ++e) {
      std::string kv = *e;
      if (kv.starts_with("VELTRANO_")) unset_.push_back(kv.substr(0, kv.find('=')));
    }
    for (const auto& k : unset_) ::unsetenv(k.c_str());
  }
  // HOME is removed first, so that the test's value does not stay behind when there was none
  // before; saved_ holds just the variables that were set.
  void TearDown() override {
    ::unsetenv("HOME");
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Looks through the process's own descriptors in /proc for a path below root_. One that closes
  // meanwhile gives an empty path through ec and does not match.
  bool openUnderHome() const {
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec).string().starts_with(root_)) return true;
    }
    return false;
  }
  std::string root_;
  std::map<std::string, std::string> saved_;
  std::vector<std::string> unset_;
};

TEST_F(FreshHome, PendingStartWritesTheInstallationAndServesTheSetupState) {
  running run;
  run.start(run.record());
  ASSERT_TRUE(run.shell->WaitStarted(30s));
  auto state = run.shell->Deliver(http::NewRequest("GET", "/api/v1/setup/state"));
  ASSERT_TRUE(state.has_value()) << state.error().Text();
  EXPECT_EQ(state->Code, 200) << state->Body;
  auto v = json::Parse(state->Body);
  ASSERT_TRUE(v.has_value()) << state->Body;
  // Follows the names down from the root; the first one missing makes at null, and it stays null
  // for the rest.
  auto member = [&](std::initializer_list<const char*> path) -> const json::Value* {
    const json::Value* at = &*v;
    for (const char* name : path) at = at ? at->Find(name) : nullptr;
    return at;
  };
  ASSERT_NE(member({"setupRequired"}), nullptr) << state->Body;
  EXPECT_TRUE(member({"setupRequired"})->AsBool());
  // A missing member compares as an empty text, so the check fails without dereferencing null.
  EXPECT_EQ(member({"installationRole"}) ? member({"installationRole"})->Text() : "", "server");
  ASSERT_NE(member({"installationCapabilities", "server"}), nullptr) << state->Body;
  EXPECT_TRUE(member({"installationCapabilities", "server"})->AsBool());
  EXPECT_EQ(member({"installationServerDefaults", "listenAddr"})
                ? member({"installationServerDefaults", "listenAddr"})->Text()
                : "",
            "0.0.0.0:17483");
  EXPECT_TRUE(fs::exists(root_ + "/.config/veltrano-server/veltrano.env"));

  // Nothing runs yet, so the close needs no question.
  const auto asked = Clock::now();
  // A prompt left unanswered would take at least the 1500 ms of the web timeout, so a faster end
  // shows that none was asked.
  run.shell->RequestClose();
  EXPECT_FALSE(run.wait());
  EXPECT_LT(Clock::now() - asked, 1500ms);
  // Checked after wait, when the start has returned and must have closed what it opened under
  // root_.
  EXPECT_FALSE(openUnderHome());
}

}  // namespace
}  // namespace veltrano::serverstart
