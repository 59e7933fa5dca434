// The window shell: shows one window whose content comes from an in-process handler, exposes bound
// objects to its scripts, emits events to them and offers native dialogs. Two implementations: a
// GTK window with WebKitGTK, and a headless one for machines without a display.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "desktop/internal/nativewindow/options.h"

namespace veltrano::nativewindow {

// The script-side names: window.go for the bound objects, window.runtime.EventsOn(name, callback) and
// EventsOff(name) for the events.
inline constexpr std::string_view kPageURL = "veltrano-app://app.veltrano.localhost/";

inline const Error kErrNoDisplay = errors::New("nativewindow: no display for the window");

class Shell {
 public:
  virtual ~Shell() = default;
  // Shows the window and blocks until it has closed; once per shell.
  [[nodiscard]] virtual Error Run(Options options) = 0;
  // Closes the window without the before-close hook; from any thread.
  virtual void Quit(const Context& window) = 0;
  // A named event with one JSON payload to the page's listeners; from any thread.
  virtual void Emit(const Context& window, std::string_view event, const std::string& payload) = 0;
  virtual Result<std::string> Question(const Context& window, const QuestionDialogOptions& options) = 0;
  virtual Result<std::string> SaveFile(const Context& window, const SaveDialogOptions& options) = 0;
  virtual Result<std::string> OpenFile(const Context& window, const OpenDialogOptions& options) = 0;
  virtual Result<std::string> OpenDirectory(const Context& window, const FolderDialogOptions& options) = 0;
  // The start-failure notice.
  [[nodiscard]] virtual Error MessageBox(std::string_view text) = 0;
  virtual bool Headless() const = 0;
};

// Runs the hooks with a window context and serves the handler in process only. It emits nothing,
// answers a question with its confirm label, writes the notice to standard error, and turns SIGINT
// and SIGTERM into a close attempt through the before-close hook.
class HeadlessShell final : public Shell {
 public:
  HeadlessShell() = default;
  ~HeadlessShell() override;

  Error Run(Options options) override;
  void Quit(const Context& window) override;
  void Emit(const Context&, std::string_view, const std::string&) override {}
  Result<std::string> Question(const Context& window, const QuestionDialogOptions& options) override;
  Result<std::string> SaveFile(const Context&, const SaveDialogOptions&) override { return std::string(); }
  Result<std::string> OpenFile(const Context&, const OpenDialogOptions&) override { return std::string(); }
  Result<std::string> OpenDirectory(const Context&, const FolderDialogOptions&) override { return std::string(); }
  Error MessageBox(std::string_view text) override;
  bool Headless() const override { return true; }

  // A window request: in process, with an empty remote address; fails before the window has
  // started and after it has closed.
  [[nodiscard]] Error Deliver(http::Request r, http::ResponseWriter& sink);
  Result<http::ResponseRecorder> Deliver(http::Request r);
  // What a signal does: a close attempt through the before-close hook.
  void RequestClose();
  // Blocks until the window has started (its start-up hook ran) or has closed; false on timeout.
  bool WaitStarted(Clock::duration limit);

 private:
  enum class phase { idle, running, closed };
  void closeAttempt();

  std::mutex mu_;
  std::condition_variable cv_;
  phase phase_ = phase::idle;
  bool started_ = false;
  bool quit_ = false;
  bool closeAsked_ = false;
  Context window_;
  std::shared_ptr<http::Handler> handler_;
  std::function<bool(const Context&)> beforeClose_;
  int delivering_ = 0;
};

// The GTK window. Run fails when no display can be opened.
std::unique_ptr<Shell> NewGtkShell();

// The headless shell when neither DISPLAY nor WAYLAND_DISPLAY is set, else the GTK window.
std::unique_ptr<Shell> NewShell();

// The page's script for the bound objects and events (injected before any page script runs).
std::string bridgeScript(const std::vector<BoundObject>& objects);

// One bound call: {"ns","object","method","args"} in, the method's answer out.
Result<std::string> callBound(const std::vector<BoundObject>& objects, const Context& window, std::string_view message);

}  // namespace veltrano::nativewindow
