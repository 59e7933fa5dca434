// The workstation window in the real web view (under a virtual display): an unpaired workstation shows
// the installation pages, the set-up-state poll switches to the runtime handler, and the registered quit
// closes the window and releases everything in its order.
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/cmd/veltrano-desktop/internal/desktopstart/desktopstart.h"
#include "server/app/installation/native_install.h"
#include "server/app/updates/native_selfupdate.h"

namespace veltrano::desktopstart {
namespace {

using namespace std::chrono_literals;

// The page chains two requests: the answer to the state poll becomes the query of the probe. The
// runtime answers "paired", so a probe with ?state=paired proves that its body reached the page.
constexpr std::string_view kIndex = R"(<!doctype html><html><body><script>
fetch("/api/v1/setup/state").then((r) => r.text()).then((t) => fetch("/api/v1/probe?state=" + t));
</script></body></html>)";

// Shared by the handlers, the bridges and the driver thread; note takes the mutex because requests
// and shutdown steps may arrive on different threads.
struct journal {
  std::mutex mu;
  std::vector<std::string> lines;
  std::promise<void> probed;
  void note(std::string s) {
    std::lock_guard lock(mu);
    // A promise can be set once and a second set_value throws, so a journal allows for a single
    // probe. The prefix match leaves room for the query that follows the path.
    if (s.starts_with("runtime serves /api/v1/probe")) probed.set_value();
    lines.push_back(std::move(s));
  }
};

class pairedRuntime final : public http::Handler, public app::runtimeCloser {
 public:
  explicit pairedRuntime(journal& j) : j_(j) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    j_.note("runtime serves " + r.URL.Path + (r.URL.RawQuery.empty() ? "" : "?" + r.URL.RawQuery));
    (void)w.Write("paired");
  }
  Error Close() override {
    j_.note("runtime close");
    return Error();
  }

 private:
  journal& j_;
};

// The installation pages of an unpaired workstation whose pairing completes before the first poll.
class installation final : public http::Handler, public app::nativeSetupStateServer {
 public:
  explicit installation(journal& j) : j_(j) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    j_.note("installation serves " + r.URL.Path);
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(kIndex);
  }
  // The poll is answered by the handler it has just activated, so one request leaves two lines:
  // "installation polled", then "runtime serves /api/v1/setup/state".
  void serveNativeSetupState(http::ResponseWriter& w, http::Request& r,
                             const app::NativeActivation& activate) override {
    j_.note("installation polled");
    auto h = activate(app::Config{});
    if (!h) return w.WriteHeader(503);
    (*h)->ServeHTTP(w, r);
  }

 private:
  journal& j_;
};

// Puts its stop in front of the shutdown hook it finds, so the bridge bound last stops first:
// bound as setup, then documents, the hook notes "documents stop" before "setup stop".
bridgeBinder bridge(journal& j, std::string name) {
  return [&j, name](nativewindow::Options& o, const nativewindow::windowOperations&) {
    // The stop is reachable from the hook and through the returned function. Their copies share
    // this flag, so the line is noted once however many of them run.
    auto done = std::make_shared<std::once_flag>();
    auto stop = [&j, name, done] { std::call_once(*done, [&] { j.note(name + " stop"); }); };
    // The old hook is moved into the capture before the assignment replaces it; without that the
    // earlier bridge's stop would be lost.
    o.OnShutdown = [stop, previous = std::move(o.OnShutdown)](const Context& ctx) {
      stop();
      if (previous) previous(ctx);
    };
    return stop;
  };
}

TEST(DesktopWindow, ThePollSwitchesToTheRuntimeAndTheRegisteredQuitReleasesInOrder) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
  journal j;
  std::shared_ptr<nativewindow::Shell> shell = nativewindow::NewGtkShell();
  startupDependencies d = desktopDependencies(shell);
  // Closed before the pointer is cleared, since afterwards the dependencies no longer refer to it.
  sentry::Close(d.diagnostics);
  d.diagnostics = nullptr;
  // This error, rather than a configuration, is what leads the start to the installation pages.
  d.loadConfig = []() -> Result<app::Config> { return Fail(Error(std::make_shared<app::NativeSetupRequired>())); };
  d.buildInstallationHandler = [&j]() -> Result<std::shared_ptr<http::Handler>> {
    return std::make_shared<installation>(j);
  };
  d.buildHandler = [&j](const app::Options&) -> Result<std::shared_ptr<http::Handler>> {
    return std::make_shared<pairedRuntime>(j);
  };
  d.openLogSink = [](const app::Config&, std::shared_ptr<io::Writer> console) {
    app::LogSink sink;
    sink.Writer = std::move(console);
    sink.Notice = "console only";
    return sink;
  };
  d.output = nullptr;
  d.bindSetup = bridge(j, "setup");
  d.bindDocuments = bridge(j, "documents");

  // startDesktop holds this thread until the window closes, so the quit has to come from a second
  // one, once the probe has arrived.
  std::thread driver([&] {
    const bool probed = j.probed.get_future().wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(probed) << "the page's requests did not arrive";
    EXPECT_TRUE(app::requestNativeQuit());
    // If the page never probed, the shell is told to quit directly as well, so that the test can
    // fail instead of hanging.
    if (!probed) shell->Quit(Context());
  });
  const Error err = startDesktop(std::move(d));
  // Joined before the assertion below, which may return early: destroying a thread that is still
  // joinable ends the process.
  driver.join();
  ASSERT_FALSE(err) << err.Text();
  // The whole sequence is compared, so a second poll or a repeated stop fails as well. The runtime
  // closes after both bridges have stopped.
  EXPECT_EQ(j.lines,
            (std::vector<std::string>{"installation serves /", "installation polled",
                                      "runtime serves /api/v1/setup/state", "runtime serves /api/v1/probe?state=paired",
                                      "documents stop", "setup stop", "runtime close"}));
  EXPECT_FALSE(app::requestNativeQuitAvailable());
}

}  // namespace
}  // namespace veltrano::desktopstart
