// Test support for pages that run in the real window shell: a page under "/test/" drives the
// administration surface with fetch() from inside WebKitGTK and reports each step to the test through
// one bound object; the cookies stay in a jar the test hands in. Linked by tests only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/http/client.h"
#include "base/http/http.h"

namespace veltrano::windowtest {

// One step as the page reported it: its name, the answer's status and the answer's body text.
struct Step {
  std::string step;
  int status = 0;
  std::string body;
  bool operator==(const Step&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Step& s);

// Called for each reported step before the page's report returns, so a test can change the jar
// between two steps of the page.
using StepHook = std::function<void(const Step&)>;

// The window's handler: the cookie handler of the server window over the jar, in front of the test
// pages and scripts under "/test/" and the surface for every other path. The window's first load of
// "/" moves on to page; later requests for "/" reach the surface.
std::shared_ptr<http::Handler> WindowHandler(std::shared_ptr<http::Handler> surface, std::string_view page,
                                             std::shared_ptr<http::CookieJar> jar);

// Shows page (a path under "/test/") in the GTK window shell over WindowHandler and collects the
// steps it reports through window.go.test.Probe.Report until it reports the step "done" (not
// collected). Fails when the window cannot be shown (nativewindow::kErrNoDisplay among the causes) or
// when the page has not reported "done" within limit.
Result<std::vector<Step>> RunPage(std::shared_ptr<http::Handler> surface, std::string_view page,
                                  std::shared_ptr<http::CookieJar> jar, StepHook onStep = {},
                                  std::chrono::seconds limit = std::chrono::seconds(30));

// A cookie jar that keeps the cookies as the memory jar does and remembers every cookie an answer
// set, with its attributes, for the test to read.
class RecordingJar final : public http::CookieJar {
 public:
  void SetCookies(const net::URL& u, const std::vector<http::Cookie>& cookies) override;
  std::vector<http::Cookie> Cookies(const net::URL& u) override;
  // Every cookie set so far, oldest first.
  std::vector<http::Cookie> Set();
  // The cookies the window would send with a request for path.
  std::vector<http::Cookie> For(std::string_view path);
  // Puts a cookie into the jar as if an answer for path had set it.
  void Put(std::string_view path, const http::Cookie& c);

 private:
  std::mutex mu_;
  std::vector<http::Cookie> set_;
  http::MemoryCookieJar jar_;
};

// The display: window cases run in one child of the test binary under xvfb-run. InDisplayChild is
// true in that child; RunSuiteUnderDisplay (called from a case of its own) runs the binary again
// under "xvfb-run -a" with only the cases of suite, and fails with the child's output when one of
// them fails. It skips the calling case when xvfb-run is not installed.
bool InDisplayChild();
void RunSuiteUnderDisplay(std::string_view suite);

}  // namespace veltrano::windowtest
