#include "desktop/internal/windowtest/windowtest.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agentkit/webbundle/webbundle.h"
#include "base/format.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/strconv.h"
#include "desktop/internal/nativewindow/shell.h"
#include "server/app/native/native_window.h"

namespace veltrano::windowtest {

// The pages and scripts of pages/, embedded at build time.
std::shared_ptr<const webbundle::FS> Pages();

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTestPrefix = "/test/";
constexpr const char* kChildSwitch = "VT_WINDOWTEST_DISPLAY_CHILD";

std::string contentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  return "application/octet-stream";
}

// "/test/..." from the embedded pages, the window's first "/" to the page, the rest to the surface.
class pageHandler final : public http::Handler {
 public:
  pageHandler(std::shared_ptr<http::Handler> surface, std::string page)
      : surface_(std::move(surface)), page_(std::move(page)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    if (r.Method == "GET" && r.URL.Path == "/" && !started_.exchange(true)) {
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write("<!doctype html><script>location.replace(" + json::Quoted(page_) + ");</script>");
      return;
    }
    if (!r.URL.Path.starts_with(kTestPrefix)) {
      surface_->ServeHTTP(w, r);
      return;
    }
    const std::string name = r.URL.Path.substr(kTestPrefix.size());
    auto file = Pages()->ReadFile(name);
    if (r.Method != "GET" || !file) {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(404);
      (void)w.Write("no test page " + veltrano::Quote(r.URL.Path));
      return;
    }
    w.Header().Set("Content-Type", contentType(name));
    w.Header().Set("Cache-Control", "no-store");
    (void)w.Write(*file);
  }

 private:
  std::shared_ptr<http::Handler> surface_;
  std::string page_;
  std::atomic<bool> started_ = false;
};

Result<Step> parseStep(const json::Value& args) {
  if (args.Items().size() != 1 || !args.Items()[0].IsObject())
    return Fail(errors::New("windowtest: a report is one object"));
  const json::Value& o = args.Items()[0];
  Step s;
  const json::Value* step = o.Find("step");
  if (!step || !step->IsString() || step->Text().empty())
    return Fail(errors::New("windowtest: a report names its step"));
  s.step = step->Text();
  if (const json::Value* status = o.Find("status"); status && status->IsNumber()) {
    auto n = strconv::Atoi(status->Text());
    if (n) s.status = *n;
  }
  if (const json::Value* body = o.Find("body"); body && body->IsString()) s.body = body->Text();
  return s;
}

std::string selfPath() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  return self;
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Step& s) {
  return os << "{" << veltrano::Quote(s.step) << ", " << s.status << ", " << veltrano::Quote(s.body) << "}";
}

std::shared_ptr<http::Handler> WindowHandler(std::shared_ptr<http::Handler> surface, std::string_view page,
                                             std::shared_ptr<http::CookieJar> jar) {
  return std::make_shared<app::desktopCookieHandler>(
      std::make_shared<pageHandler>(std::move(surface), std::string(page)), std::move(jar));
}

Result<std::vector<Step>> RunPage(std::shared_ptr<http::Handler> surface, std::string_view page,
                                  std::shared_ptr<http::CookieJar> jar, StepHook onStep, std::chrono::seconds limit) {
  auto shell = nativewindow::NewGtkShell();
  struct run {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Step> steps;
    bool quitAsked = false;
    bool done = false;
    bool timedOut = false;
    Error reportError;
  };
  auto state = std::make_shared<run>();
  // Quit is posted to the window's loop: it is asked once, and never after the window has gone.
  auto quitOnce = [&shell, state](std::unique_lock<std::mutex>&) {
    if (state->quitAsked) return;
    state->quitAsked = true;
    shell->Quit(Context());
  };

  nativewindow::Options o;
  o.Title = "Veltrano window test";
  o.Handler = WindowHandler(std::move(surface), page, std::move(jar));
  o.Objects = {
      {"test", "Probe", {{"Report", [&, state](const Context&, const json::Value& args) -> Result<std::string> {
                            auto step = parseStep(args);
                            if (!step) {
                              std::unique_lock lock(state->mu);
                              if (!state->reportError) state->reportError = step.error();
                              return Fail(step.error());
                            }
                            if (step->step == "done") {
                              std::unique_lock lock(state->mu);
                              state->done = true;
                              quitOnce(lock);
                              state->cv.notify_all();
                              return std::string("null");
                            }
                            if (onStep) onStep(*step);
                            std::unique_lock lock(state->mu);
                            state->steps.push_back(std::move(*step));
                            return std::string("null");
                          }}}}};

  std::thread timer([&, state] {
    std::unique_lock lock(state->mu);
    if (state->cv.wait_for(lock, limit, [&] { return state->done || state->quitAsked; })) return;
    state->timedOut = true;
    quitOnce(lock);
  });
  Error err = shell->Run(std::move(o));
  {
    std::unique_lock lock(state->mu);
    state->quitAsked = true;
    state->cv.notify_all();
  }
  timer.join();
  if (err) return Fail(errors::Errorf("windowtest: the window for %s: %w", page, err));
  std::lock_guard lock(state->mu);
  if (state->reportError) return Fail(state->reportError);
  if (state->timedOut || !state->done) {
    return Fail(errors::Errorf("windowtest: %s reported no \"done\" within %v (%d steps reported)", page,
                               std::chrono::duration_cast<std::chrono::nanoseconds>(limit),
                               static_cast<int>(state->steps.size())));
  }
  return std::move(state->steps);
}

void RecordingJar::SetCookies(const net::URL& u, const std::vector<http::Cookie>& cookies) {
  {
    std::lock_guard lock(mu_);
    set_.insert(set_.end(), cookies.begin(), cookies.end());
  }
  jar_.SetCookies(u, cookies);
}

std::vector<http::Cookie> RecordingJar::Cookies(const net::URL& u) { return jar_.Cookies(u); }

std::vector<http::Cookie> RecordingJar::Set() {
  std::lock_guard lock(mu_);
  return set_;
}

std::vector<http::Cookie> RecordingJar::For(std::string_view path) {
  auto u = net::ParseURL(std::string(app::kDesktopCookieOrigin) + std::string(path));
  return u ? jar_.Cookies(*u) : std::vector<http::Cookie>{};
}

void RecordingJar::Put(std::string_view path, const http::Cookie& c) {
  auto u = net::ParseURL(std::string(app::kDesktopCookieOrigin) + std::string(path));
  if (u) jar_.SetCookies(*u, {c});
}

bool InDisplayChild() { return std::getenv(kChildSwitch) != nullptr; }

void RunSuiteUnderDisplay(std::string_view suite) {
  if (InDisplayChild()) return;
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run is not installed";
  const std::string self = selfPath();
  ASSERT_FALSE(self.empty());
  // The libraries' own allocations kept until exit are the suppressions' business, not the test's;
  // the virtual display has no accessibility bus to look for.
  const std::string command = std::string(kChildSwitch) +
                              "=1 NO_AT_BRIDGE=1 LSAN_OPTIONS=suppressions=" VT_LSAN_SUPPRESSIONS
                              ":print_suppressions=0 xvfb-run -a '" +
                              self + "' --gtest_filter='" + std::string(suite) + ".*' 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  ASSERT_NE(child, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t got = std::fread(buf, 1, sizeof buf, child)) output.append(buf, got);
  const int status = ::pclose(child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  ASSERT_NE(output.find("[  PASSED  ]"), std::string::npos) << output;
  if (output.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << output;
}

}  // namespace veltrano::windowtest
