/*
 * Runs startDesktop against a fake window and fake start functions that note their steps in one
 * journal, so a test can compare the whole order of start and release as a list. The fake bridges
 * wrap the hooks they find, and the fake runWindow calls those hooks around a single request. The
 * cases cover a paired and an unpaired start, crash reporting, and a continuation that fails to
 * build. The install commands are tested separately, with a buffer for their output.
 */
#include "desktop/cmd/veltrano-desktop/internal/desktopstart/desktopstart.h"

#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "server/app/updates/native_selfupdate.h"

namespace veltrano::desktopstart {
namespace {

using namespace std::chrono_literals;

class bufferWriter final : public io::Writer {
 public:
  std::string text;
  Result<std::size_t> Write(std::span<const char> data) override {
    text.append(data.data(), data.size());
    return data.size();
  }
};

// A runtime handler that can be closed; every step lands in the shared journal.
class fakeRuntime final : public http::Handler, public app::runtimeCloser {
 public:
  explicit fakeRuntime(std::function<void(std::string)> note) : note_(std::move(note)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    note_("runtime serves " + r.URL.Path);
    (void)w.Write("runtime");
  }
  Error Close() override {
    note_("runtime close");
    return Error();
  }

 private:
  std::function<void(std::string)> note_;
};

// The fake shell and start functions of one start: options, bound objects and the order of the hooks.
struct fakeStart {
  // Guards appends to the journal; the tests read it without the lock once startDesktop has
  // returned.
  std::mutex mu;
  std::vector<std::string> journal;
  // The options as the window had them at its end, kept so that a test can inspect them after the
  // run.
  nativewindow::Options seen;
  // False makes loadConfig fail with NativeSetupRequired, which leads to the installation handler
  // instead of ending the start.
  bool paired = true;
  // False imitates a window that returns without calling OnShutdown and leaves the whole release
  // to startDesktop.
  bool shutdownHookRuns = true;
  Error windowErr;
  // The callback captures this, so the fake must stay where it was created; the mutex member
  // already rules out copying and moving it.
  std::shared_ptr<fakeRuntime> runtime = std::make_shared<fakeRuntime>([this](std::string s) { note(std::move(s)); });
  // A promise can be fulfilled only once, so a second quit on the same fake would throw.
  std::promise<void> quitAsked;

  void note(std::string s) {
    std::lock_guard lock(mu);
    journal.push_back(std::move(s));
  }

  // A bridge that marks its start and stop (each once) and says whether the quit was registered yet.
  bridgeBinder bridge(std::string ns, std::string name) {
    return [this, ns, name](nativewindow::Options& o, const nativewindow::windowOperations&) {
      o.Objects.push_back({ns, name, {}});
      // The stop function is copied into the shutdown hook and also returned to startDesktop. The
      // shared flag makes both copies note a single stop.
      auto stopped = std::make_shared<std::once_flag>();
      auto stop = [this, name, stopped] { std::call_once(*stopped, [&] { note(name + " stop"); }); };
      // The earlier hook is moved into the capture before the new one is assigned, and it runs
      // after this bridge's own step. The bridge bound last therefore starts first.
      o.OnStartup = [this, name, previous = std::move(o.OnStartup)](const Context& ctx) {
        note(name + " start" + (app::requestNativeQuitAvailable() ? " after the quit" : ""));
        if (previous) previous(ctx);
      };
      // Wrapped the same way, so the bridge bound last also stops first and the hook that
      // startDesktop set runs at the end.
      o.OnShutdown = [stop, previous = std::move(o.OnShutdown)](const Context& ctx) {
        stop();
        if (previous) previous(ctx);
      };
      return stop;
    };
  }

  startupDependencies dependencies() {
    startupDependencies d;
    d.loadConfig = [this]() -> Result<app::Config> {
      if (!paired) return Fail(Error(std::make_shared<app::NativeSetupRequired>()));
      return app::Config{};
    };
    d.buildInstallationHandler = [this]() -> Result<std::shared_ptr<http::Handler>> {
      return http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) {
        note("installation serves " + r.URL.Path);
        (void)w.Write("installation");
      });
    };
    d.buildHandler = [this](const app::Options& o) -> Result<std::shared_ptr<http::Handler>> {
      note(std::string("runtime built with a logger: ") + (o.Logger ? "yes" : "no"));
      return std::static_pointer_cast<http::Handler>(runtime);
    };
    // Hands the console writer straight back as the log sink, so nothing is opened on disk.
    d.openLogSink = [](const app::Config&, std::shared_ptr<io::Writer> console) {
      app::LogSink sink;
      sink.Writer = std::move(console);
      sink.Notice = "console only";
      return sink;
    };
    d.output = std::make_shared<bufferWriter>();
    d.window.Quit = [this](const Context&) {
      // Noted before the promise is fulfilled, so whoever waits on it finds "quit" already in the
      // journal.
      note("quit");
      quitAsked.set_value();
    };
    // Only these two bridges are faked; startDesktop binds the one for data changes itself, so the
    // real one takes part in these tests.
    d.bindSetup = bridge("nativesetup", "SetupFiles");
    d.bindDocuments = bridge("nativedocuments", "Documents");
    d.runWindow = [this](nativewindow::Options o) {
      auto [window, close] = WithCancel(Context());
      o.OnStartup(window);
      note("window open");
      {
        // One request through the window's handler shows in the journal which handler answers
        // while the window is open.
        http::Request r = http::NewRequest("GET", "/api/v1/orders");
        http::ResponseRecorder rec;
        o.Handler->ServeHTTP(rec, r);
      }
      if (shutdownHookRuns) o.OnShutdown(window);
      close();
      // Moved out last, because the hooks and the handler are used from o up to this point.
      seen = std::move(o);
      return windowErr;
    };
    return d;
  }
};

std::vector<std::string> objectNames(const nativewindow::Options& o) {
  std::vector<std::string> names;
  for (const auto& b : o.Objects) names.push_back(b.Namespace + "." + b.Name);
  return names;
}

TEST(StartDesktop, WindowOptionsAndTheOrderOfTheHooks) {
  // Both rounds expect the same journal. With the hook, the calls after the window must add
  // nothing; without it, they must do all the work.
  for (const bool hookRuns : {true, false}) {
    SCOPED_TRACE(hookRuns ? "shutdown hook ran" : "window returned without its shutdown hook");
    fakeStart f;
    f.shutdownHookRuns = hookRuns;
    f.windowErr = hookRuns ? Error() : errors::New("nativewindow: the web view crashed");
    const Error err = startDesktop(f.dependencies());
    EXPECT_EQ(err.Text(), f.windowErr.Text());
    EXPECT_EQ(f.seen.Title, "Veltrano");
    EXPECT_EQ(f.seen.Width, 1400);
    EXPECT_EQ(f.seen.Height, 900);
    EXPECT_EQ(f.seen.MinWidth, 1024);
    EXPECT_EQ(f.seen.MinHeight, 700);
    EXPECT_EQ(f.seen.Background.R, 40);
    EXPECT_EQ(f.seen.Background.G, 55);
    EXPECT_EQ(f.seen.Background.B, 77);
    EXPECT_EQ(f.seen.Background.A, 255);
    EXPECT_TRUE(f.seen.Log.has_value());
    // Objects appear in binding order; handoff.Flag comes first because it is in the options
    // before any bridge is bound.
    EXPECT_EQ(objectNames(f.seen), (std::vector<std::string>{"handoff.Flag", "nativesetup.SetupFiles",
                                                             "nativedocuments.Documents", "app.NativeDataChanges"}));
    // Paired at start: the window talks to the runtime handler itself.
    EXPECT_EQ(f.seen.Handler, f.runtime);
    // Documents is bound after SetupFiles and so starts and stops before it. Neither start says
    // "after the quit", because the quit is registered by the innermost hook, which runs last.
    EXPECT_EQ(f.journal, (std::vector<std::string>{"runtime built with a logger: yes", "Documents start",
                                                   "SetupFiles start", "window open", "runtime serves /api/v1/orders",
                                                   "Documents stop", "SetupFiles stop", "runtime close"}));
    // The registration is process-wide, so one left behind would still be there for the next test.
    EXPECT_FALSE(app::requestNativeQuitAvailable());
  }
}

TEST(StartDesktop, TheRegisteredQuitClosesThisWindowAndAnUnpairedOneShowsTheContinuation) {
  fakeStart f;
  f.paired = false;
  startupDependencies d = f.dependencies();
  auto run = d.runWindow;
  d.runWindow = [&f, run](nativewindow::Options o) {
    auto wrapped = o.OnStartup;
    // The original hook has to run first, since it is what registers the quit requested on the
    // next line.
    o.OnStartup = [&f, wrapped](const Context& ctx) {
      wrapped(ctx);
      EXPECT_TRUE(app::requestNativeQuit());
      // Waits in case the quit arrives on another thread, which also fixes "quit" ahead of "window
      // open" in the journal.
      EXPECT_EQ(f.quitAsked.get_future().wait_for(30s), std::future_status::ready);
    };
    return run(std::move(o));
  };
  EXPECT_FALSE(startDesktop(std::move(d)));
  EXPECT_NE(f.seen.Handler, nullptr);
  EXPECT_NE(f.seen.Handler, f.runtime);
  // The runtime handler is never built in an unpaired start, so the journal has neither its
  // building nor its close.
  EXPECT_EQ(f.journal,
            (std::vector<std::string>{"Documents start", "SetupFiles start", "quit", "window open",
                                      "installation serves /api/v1/orders", "Documents stop", "SetupFiles stop"}));
}

TEST(StartDesktop, WithCrashReportingTheFrontendReportsNeverReachTheHandlers) {
  fakeStart f;
  startupDependencies d = f.dependencies();
  d.diagnostics = sentry::Runtime::NewRuntime("desktop");
  d.runWindow = [&f](nativewindow::Options o) {
    // Only the exact diagnostics path is kept from the runtime handler; the same path with a
    // trailing slash gets through, as does an ordinary one.
    for (const char* path : {"/api/v1/diagnostics/frontend", "/api/v1/diagnostics/frontend/", "/api/v1/orders"}) {
      http::Request r = http::NewRequest("POST", path, R"({"message":"x"})");
      http::ResponseRecorder rec;
      o.Handler->ServeHTTP(rec, r);
    }
    f.seen = std::move(o);
    return Error();
  };
  EXPECT_FALSE(startDesktop(std::move(d)));
  // This window calls no hooks, so there are no start entries, and the stops and the close come
  // from startDesktop after the window returned.
  EXPECT_EQ(f.journal, (std::vector<std::string>{
                           "runtime built with a logger: yes", "runtime serves /api/v1/diagnostics/frontend/",
                           "runtime serves /api/v1/orders", "Documents stop", "SetupFiles stop", "runtime close"}));
}

TEST(StartDesktop, AContinuationThatCannotBeBuiltOpensNoWindow) {
  fakeStart f;
  startupDependencies d = f.dependencies();
  // The configuration loads here, so the failure comes from building the runtime handler, and its
  // text must reach the caller unchanged.
  d.buildHandler = [](const app::Options&) -> Result<std::shared_ptr<http::Handler>> {
    return Fail(errors::New("networkclient: no server link"));
  };
  bool ran = false;
  d.runWindow = [&ran](nativewindow::Options) {
    ran = true;
    return Error();
  };
  EXPECT_EQ(startDesktop(std::move(d)).Text(), "networkclient: no server link");
  EXPECT_FALSE(ran);
}

TEST(InstallCommands, PrintTheirAnswerOnlyOnSuccess) {
  bufferWriter out;
  std::string kind;
  // Makes an install step that records the kind it was given; an empty path selects the failing
  // answer.
  auto answer = [&kind](std::string path) {
    return [&kind, path](std::string_view k) -> Result<std::string> {
      kind = k;
      if (path.empty()) return Fail(errors::New("app: the data directory is not private"));
      return path;
    };
  };
  EXPECT_FALSE(installDataDirectory(answer("/home/x/.local/share/veltrano"), out));
  EXPECT_EQ(kind, "desktop");
  EXPECT_FALSE(installDesktopConfiguration(answer("/home/x/.config/veltrano/veltrano.env"), out));
  EXPECT_EQ(out.text,
            "/home/x/.local/share/veltrano is ready for the protected client configuration\n"
            "/home/x/.config/veltrano/veltrano.env written; existing encryption keys are preserved\n");
  // Cleared so that the last check proves the two failing steps print nothing.
  out.text.clear();
  EXPECT_EQ(installDataDirectory(answer(""), out).Text(), "app: the data directory is not private");
  EXPECT_EQ(installDesktopConfiguration(answer(""), out).Text(), "app: the data directory is not private");
  EXPECT_EQ(out.text, "");
}

}  // namespace
}  // namespace veltrano::desktopstart
