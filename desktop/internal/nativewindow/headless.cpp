/*
 * Runs a window's life without a display. Run holds its calling thread between the startup and
 * shutdown hooks until Quit sets a flag, while other threads pass requests to the handler through
 * Deliver. One mutex guards the shared state and one condition variable announces its changes.
 * SIGINT, SIGTERM and RequestClose share closeAttempt, where the before-close hook can keep the
 * window open.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "desktop/internal/nativewindow/shell.h"

namespace veltrano::nativewindow {

namespace {

const Error kErrNotRunning = errors::New("nativewindow: the window is not running");

// The signal handler only writes a byte; the watcher thread does the rest.
int gSignalWrite = -1;

// The interrupted code may be about to read errno, which write can change, so it is put back.
void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(gSignalWrite, &byte, 1);
  errno = saved;
}

// SIGINT and SIGTERM become bytes in a pipe for as long as it lives.
class signalWatch {
 public:
  explicit signalWatch(std::function<void()> onClose) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    (void)::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    // Set before the handlers are installed, since a signal can arrive right after sigaction.
    gSignalWrite = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    (void)::sigaction(SIGINT, &sa, &oldInt_);
    (void)::sigaction(SIGTERM, &sa, &oldTerm_);
    thread_ = std::thread([this, onClose = std::move(onClose)] {
      char byte = 0;
      for (;;) {
        const ssize_t n = ::read(fds_[0], &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        // The destructor's stop byte is 0 and a signal's is 1, so one pipe carries both.
        if (n <= 0 || byte == 0) return;
        onClose();
      }
    });
  }
  ~signalWatch() {
    // No pipe was made, so no handler or thread exists to undo.
    if (fds_[0] < 0) return;
    (void)::sigaction(SIGINT, &oldInt_, nullptr);
    (void)::sigaction(SIGTERM, &oldTerm_, nullptr);
    const char stop = 0;
    while (::write(fds_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    // Waits for a running onClose, so what it captured must stay alive until here.
    thread_.join();
    gSignalWrite = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  signalWatch(const signalWatch&) = delete;
  signalWatch& operator=(const signalWatch&) = delete;

 private:
  int fds_[2] = {-1, -1};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  std::thread thread_;
};

}  // namespace

HeadlessShell::~HeadlessShell() = default;

Error HeadlessShell::Run(Options options) {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (phase_ != phase::idle) return errors::New("nativewindow: the window has run already");
    phase_ = phase::running;
    std::tie(window_, cancel) = WithCancel(Context::Background());
    handler_ = options.Handler;
    beforeClose_ = options.OnBeforeClose;
  }
  const Context window = window_;
  {
    // Ends with this block, so both signals regain their former handling before the shutdown hook
    // runs.
    signalWatch signals([this] { closeAttempt(); });
    if (options.OnStartup) options.OnStartup(window);
    {
      std::unique_lock lock(mu_);
      started_ = true;
      cv_.notify_all();
      // A Quit during the startup hook, or even before Run, has already set quit_, so this returns
      // at once.
      cv_.wait(lock, [&] { return quit_; });
    }
  }
  if (options.OnShutdown) options.OnShutdown(window);
  // Comes after the shutdown hook, which still gets a live context, and before the wait, so that
  // requests under way see the cancellation. New ones are already refused because quit_ is set.
  cancel();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return delivering_ == 0; });
  phase_ = phase::closed;
  // The hooks and the handler often hold this shell themselves.
  handler_ = nullptr;
  beforeClose_ = nullptr;
  cv_.notify_all();
  return {};
}

void HeadlessShell::Quit(const Context&) {
  std::lock_guard lock(mu_);
  quit_ = true;
  cv_.notify_all();
}

void HeadlessShell::closeAttempt() {
  std::function<bool(const Context&)> before;
  Context window;
  {
    std::lock_guard lock(mu_);
    if (phase_ != phase::running || quit_) return;
    before = beforeClose_;
    window = window_;
  }
  // Called without the lock, so the hook may itself call Quit or other locking methods.
  if (before && before(window)) return;
  Quit(window);
}

void HeadlessShell::RequestClose() { closeAttempt(); }

bool HeadlessShell::WaitStarted(Clock::duration limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return started_ || phase_ == phase::closed; }) && started_;
}

// Without a ConfirmButton, the buttons {"Cancel", "Delete"} with CancelButton "Cancel" answer
// "Delete".
Result<std::string> HeadlessShell::Question(const Context&, const QuestionDialogOptions& options) {
  if (!options.ConfirmButton.empty()) return options.ConfirmButton;
  for (const auto& b : options.Buttons) {
    if (b != options.CancelButton) return b;
  }
  return options.DefaultButton;
}

Error HeadlessShell::MessageBox(std::string_view text) {
  // fputs stops at the first NUL and would cut the notice short.
  if (text.find('\0') != std::string_view::npos) return errors::New("nativewindow: the notice holds a NUL character");
  const std::string line = std::string(text) + "\n";
  if (std::fputs(line.c_str(), stderr) < 0) return errors::New("nativewindow: standard error is not writable");
  return {};
}

Error HeadlessShell::Deliver(http::Request r, http::ResponseWriter& sink) {
  std::shared_ptr<http::Handler> handler;
  {
    std::lock_guard lock(mu_);
    if (phase_ != phase::running || !started_ || quit_ || !handler_) return kErrNotRunning;
    handler = handler_;
    r.SetContext(window_);
    // Counted under the same lock as the check, so Run cannot finish between the two.
    ++delivering_;
  }
  r.RemoteAddr.clear();
  Error err = http::ServeInProcessStream(*handler, std::move(r), sink);
  std::lock_guard lock(mu_);
  --delivering_;
  cv_.notify_all();
  return err;
}

Result<http::ResponseRecorder> HeadlessShell::Deliver(http::Request r) {
  http::ResponseRecorder rec;
  if (Error err = Deliver(std::move(r), rec)) return Fail(err);
  return rec;
}

std::unique_ptr<Shell> NewShell() {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as unset.
  if ((display && *display) || (wayland && *wayland)) return NewGtkShell();
  return std::make_unique<HeadlessShell>();
}

}  // namespace veltrano::nativewindow
