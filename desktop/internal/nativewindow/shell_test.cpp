/*
 * Drives the headless shell, the bound-call dispatcher and the GTK window from outside, the way a
 * server program and its page would. In both shell cases Run blocks one thread while another
 * delivers requests, emits events or asks for a close, and promises carry the outcomes across.
 * Handlers note what they saw in a shared record under its mutex. The GTK case does its work only
 * in a child process under a virtual display, which the WindowDisplay case starts, and skips
 * otherwise.
 */
#include "desktop/internal/nativewindow/shell.h"

#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "desktop/internal/windowtest/windowtest.h"
#include "server/app/native/native_window.h"

namespace veltrano::nativewindow {
namespace {

using namespace std::chrono_literals;

// What a handler saw of a request it recorded. Tests hold it by shared_ptr because the handler's
// closure keeps its own reference.
struct seen {
  std::mutex mu;
  bool inProcess = false;
  // Starts different from the empty address the tests expect, so a handler that never ran cannot
  // pass for one that saw no address.
  std::string remote = "unset";
  std::string cookie;
};

TEST(HeadlessShell, ServesInProcessAndClosesThroughTheBeforeCloseHook) {
  HeadlessShell shell;
  auto s = std::make_shared<seen>();
  // Atomic because the hooks count while Run is on its own thread and the test thread reads asked
  // before that thread has ended.
  std::atomic<int> asked = 0, shutDown = 0;
  Options o;
  o.Handler = http::MakeHandler([s](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lock(s->mu);
    s->inProcess = http::InProcess(r.Context());
    s->remote = r.RemoteAddr;
    (void)w.Write("{}");
  });
  // Needs no lock: the start-up hook writes it, and the test reads it only after WaitStarted has
  // reported that the hook ran.
  Context windowSeen;
  o.OnStartup = [&](const Context& window) { windowSeen = window; };
  o.OnShutdown = [&](const Context&) { ++shutDown; };
  // The first attempt is kept open, as the quit prompt does while it asks.
  o.OnBeforeClose = [&](const Context&) { return ++asked == 1; };

  // Run has not been called yet, so the delivery must come back with an error.
  EXPECT_TRUE(shell.Deliver(http::NewRequest("GET", "/")).error() != Error());
  std::promise<Error> ran;
  // Run blocks until the window has closed, hence the thread; the promise lets the test wait for
  // its result with a limit. Run takes its options by value, so o is still intact for the second
  // call at the end.
  std::thread run([&] { ran.set_value(shell.Run(o)); });
  ASSERT_TRUE(shell.WaitStarted(10s));

  http::Request r = http::NewRequest("GET", "/api/v1/setup/state");
  // Set on purpose: the empty address the handler sees below must then come from the shell and not
  // from an untouched field.
  r.RemoteAddr = "192.0.2.1:1234";
  auto answer = shell.Deliver(std::move(r));
  ASSERT_TRUE(answer.has_value()) << answer.error().Text();
  EXPECT_EQ(answer->Body, "{}");
  {
    std::lock_guard lock(s->mu);
    EXPECT_TRUE(s->inProcess);
    EXPECT_EQ(s->remote, "");
  }

  // The default and the cancel button share the other label, so the expected answer can only have
  // come from the confirm button.
  auto question = shell.Question(windowSeen, {.Title = "t",
                                              .Message = "m",
                                              .Buttons = {"Abbrechen", "Server beenden"},
                                              .DefaultButton = "Abbrechen",
                                              .CancelButton = "Abbrechen",
                                              .ConfirmButton = "Server beenden"});
  EXPECT_EQ(question.value_or(""), "Server beenden");

  // The first attempt raises asked to 1 and the hook returns true, which keeps the window open and
  // its context live. The signal below raises it to 2, the hook returns false, and Run ends.
  shell.RequestClose();
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(windowSeen.Done());
  // A signal takes the same road.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  auto result = ran.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  run.join();
  EXPECT_FALSE(result.get());
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(shutDown, 1);
  EXPECT_TRUE(windowSeen.Done());
  EXPECT_FALSE(shell.Deliver(http::NewRequest("GET", "/")).has_value());
  EXPECT_TRUE(shell.Run(o));  // once per shell
}

TEST(Bridge, CallsReachTheBoundMethodByTheirNames) {
  std::vector<BoundObject> objects = {
      {"handoff", "Flag", {{"Take", [](const Context&, const json::Value&) -> Result<std::string> { return "true"; }}}},
      {"app",
       "NativeServerQuit",
       {{"Confirm",
         [](const Context&, const json::Value& args) -> Result<std::string> {
           // Shows that args arrives as a parsed array: [7] has one item and is answered with 7,
           // while [] takes the method's own error path.
           if (args.Items().size() != 1) return Fail(errors::New("quit.bad_arguments"));
           return args.Items()[0].Marshal();
         }}}},
  };
  struct c {
    std::string message, answer, error;
  };
  // An empty error marks a call that must succeed. The app.Flag.Take row names an object that
  // exists only under handoff, so a lookup that ignored the namespace would wrongly find it.
  for (const auto& [message, answer, error] : std::vector<c>{
           {R"({"ns":"handoff","object":"Flag","method":"Take","args":[]})", "true", ""},
           {R"({"ns":"app","object":"NativeServerQuit","method":"Confirm","args":[7]})", "7", ""},
           {R"({"ns":"app","object":"NativeServerQuit","method":"Confirm","args":[]})", "", "quit.bad_arguments"},
           {R"({"ns":"app","object":"Flag","method":"Take","args":[]})", "",
            "nativewindow: no bound method app.Flag.Take"},
           {R"({"ns":"handoff","object":"Flag"})", "", "nativewindow: bound call without its names"},
           {R"({"ns":"handoff","object":"Flag","method":"Take","args":{}})", "", "nativewindow: bound call arguments"},
           {"not json", "", "nativewindow: bound call: "},
       }) {
    auto got = callBound(objects, Context(), message);
    if (error.empty()) {
      EXPECT_EQ(got.value_or("<error>"), answer) << message;
    } else {
      ASSERT_FALSE(got.has_value()) << message;
      // Compared as a prefix because the row for unparsable input fixes only the start of the
      // message, not the parser's detail after it.
      EXPECT_TRUE(got.error().Text().starts_with(error)) << got.error().Text();
    }
  }
  // The script carries the names as namespace, object and method list, in the order the objects
  // were given.
  const std::string script = bridgeScript(objects);
  EXPECT_NE(script.find(R"({"handoff":{"Flag":["Take"]},"app":{"NativeServerQuit":["Confirm"]}})"), std::string::npos);
}

// The page of the GTK smoke: two fetches through the scheme, a bound call that fails, an event.
constexpr std::string_view kSmokePage = R"(<!doctype html><html><body><script>
const probe = window.go.test.Probe;
(async () => {
  try {
    const state = await (await fetch("/api/v1/setup/state")).json();
    const second = await (await fetch("/api/v1/probe", {method: "POST", body: "payload"})).json();
    let refused = "", foreign = "served";
    try { await probe.Fail(); } catch (e) { refused = e; }
    try { await fetch("veltrano-app://other.example/api/v1/probe"); } catch (e) { foreign = "refused"; }
    window.runtime.EventsOn("test:ping", (p) => probe.Pong(p));
    await probe.Report({state: state, second: second, refused: refused, foreign: foreign});
  } catch (e) {
    await probe.Report({error: String(e)});
  }
})();
</script></body></html>)";

// The calling thread sits in Run while a driver thread waits for the page's report, emits the
// event, sends the signal and quits.
void gtkSmoke() {
  auto s = std::make_shared<seen>();
  auto inner = http::MakeHandler([s](http::ResponseWriter& w, http::Request& r) {
    if (r.URL.Path == "/") {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write(kSmokePage);
      return;
    }
    if (r.URL.Path == "/api/v1/setup/state") {
      w.Header().Set("Content-Type", "application/json");
      // Only the name and value may come back in the Cookie header of the page's second fetch; the
      // attributes must be gone.
      w.Header().Add("Set-Cookie", "veltrano_session=s3cr3t; Path=/; Secure; HttpOnly; SameSite=Strict");
      (void)w.Write(R"({"setupRequired":true,"installationRole":"server"})");
      return;
    }
    std::lock_guard lock(s->mu);
    s->inProcess = http::InProcess(r.Context());
    s->remote = r.RemoteAddr;
    s->cookie = r.Header.Get("Cookie");
    w.Header().Set("Content-Type", "application/json");
    (void)w.Write(R"({"body":")" + r.ReadAll().value_or("?") + R"("})");
  });

  auto shell = NewGtkShell();
  std::promise<std::string> report, pong;
  Options o;
  o.Title = "Veltrano Server";
  o.Width = 1400, o.Height = 900, o.MinWidth = 1024, o.MinHeight = 700;
  o.Background = {40, 55, 77, 255};
  o.Handler = std::make_shared<app::desktopCookieHandler>(inner);
  // A promise accepts one value and a second set_value would throw, so later calls are ignored.
  // The flag sits behind a shared_ptr because once_flag cannot be copied and the closure must be.
  // The promise is captured by reference and has to outlive Run.
  auto once = [](std::promise<std::string>& p) {
    return [&p, done = std::make_shared<std::once_flag>()](const Context&, const json::Value& args) {
      std::call_once(*done, [&] { p.set_value(args.Items().empty() ? "" : args.Items()[0].Marshal()); });
      return Result<std::string>("null");
    };
  };
  o.Objects = {{"test",
                "Probe",
                {{"Report", once(report)},
                 {"Pong", once(pong)},
                 {"Fail", [](const Context&, const json::Value&) -> Result<std::string> {
                    return Fail(errors::New("probe.refused"));
                  }}}}};
  std::promise<void> asked;
  // Returning true refuses each close attempt, so the signal alone cannot end Run; only Quit,
  // which bypasses this hook, does.
  o.OnBeforeClose = [&asked, done = std::make_shared<std::once_flag>()](const Context&) {
    std::call_once(*done, [&] { asked.set_value(); });
    return true;
  };

  std::string reported, ponged;
  bool closeAsked = false;
  std::thread driver([&] {
    auto r = report.get_future();
    if (r.wait_for(60s) == std::future_status::ready) {
      reported = r.get();
      // The page registers its test:ping listener before it calls Report, so an event sent after
      // the report cannot arrive too early.
      shell->Emit(Context(), "test:ping", R"({"n":1})");
      auto p = pong.get_future();
      if (p.wait_for(30s) == std::future_status::ready) ponged = p.get();
      // A signal asks through the before-close hook, which keeps the window open here.
      ::kill(::getpid(), SIGTERM);
      closeAsked = asked.get_future().wait_for(30s) == std::future_status::ready;
    }
    // Outside the condition, so that a page that never reports still lets Run return and the test
    // fail on its expectations.
    shell->Quit(Context());
  });
  Error err = shell->Run(o);
  // The driver writes reported, ponged and closeAsked without a lock; joining it first makes them
  // readable here.
  driver.join();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(reported, R"({"state":{"setupRequired":true,"installationRole":"server"},"second":{"body":"payload"},)"
                      R"("refused":"probe.refused","foreign":"refused"})");
  EXPECT_EQ(ponged, R"({"n":1})");
  EXPECT_TRUE(closeAsked);
  std::lock_guard lock(s->mu);
  EXPECT_TRUE(s->inProcess);
  EXPECT_EQ(s->remote, "");
  EXPECT_EQ(s->cookie, "veltrano_session=s3cr3t");
}

// The GTK window needs a display: its case runs in the binary's child under xvfb-run.
TEST(GtkShell, Smoke) {
  if (!windowtest::InDisplayChild()) GTEST_SKIP() << "runs under the virtual display, from WindowDisplay.GtkShell";
  gtkSmoke();
}

TEST(WindowDisplay, GtkShell) { windowtest::RunSuiteUnderDisplay("GtkShell"); }

}  // namespace
}  // namespace veltrano::nativewindow
