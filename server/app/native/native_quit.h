// The server window does not close at the first click: the quit controller lists the online
// workstations and asks, first the interface in the window, then a native dialog.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"

namespace veltrano::app {

inline const Error kErrNativeRuntimeInactive = errors::New("native server runtime is not active");
inline const Error kErrOnlineClientsUnavailable = errors::New("native server online clients are unavailable");

inline constexpr std::string_view kServerQuitRequested = "veltrano:server-quit-requested";

struct NativeServerQuitPrompt {
  std::string Title, Message, Cancel, Confirm, Default;
  std::vector<std::string> Buttons;
};

struct NativeServerQuitShell {
  std::function<Result<std::vector<std::string>>(const Context&)> OnlineClients;
  std::function<void(const Context&, std::string_view event, const std::string& payload)> Emit;
  std::function<Result<std::string>(const Context&, const NativeServerQuitPrompt&)> Confirm;
  std::function<void(const Context&)> Quit;
  time::Duration WebTimeout = std::chrono::milliseconds(1500);
};

struct NativeServerQuitRequest {
  std::int64_t id = 0;
  std::vector<std::string> clients;
  bool clientsKnown = false;
  static void JsonFields(json::Fields<NativeServerQuitRequest>& f);
};

// The native dialog's content for the running platform ("windows" answers with its own default).
NativeServerQuitPrompt nativeServerQuitPrompt(const std::vector<std::string>& clients, bool clientsKnown,
                                              std::string_view platform);

class NativeServerQuit : public std::enable_shared_from_this<NativeServerQuit> {
 public:
  static std::shared_ptr<NativeServerQuit> New(NativeServerQuitShell shell);

  // The window's before-close hook: true keeps the window open.
  bool beforeClose(const Context& window);
  // Closes the window without asking.
  void exit(const Context& ctx);

  // The interface's answers.
  bool Acknowledge(std::int64_t id);
  bool Confirm(std::int64_t id);
  bool Cancel(std::int64_t id);

  // Blocks until no task of the controller runs (window shutdown, tests).
  void wait();

 private:
  struct ackSignal {
    bool closed = false;
  };
  struct request {
    NativeServerQuitRequest payload;
    std::shared_ptr<ackSignal> ack;
    bool offered = false;
    bool web = false;
    bool native = false;
  };
  explicit NativeServerQuit(NativeServerQuitShell shell) : shell_(std::move(shell)) {}
  void spawn(std::function<void()> task);
  void ask(Context window, std::shared_ptr<request> req);
  void offer(Context window, std::shared_ptr<request> req);
  void finish(const Context& window, const std::shared_ptr<request>& req, bool confirmed);
  std::shared_ptr<request> answerable(std::int64_t id);
  bool answer(std::int64_t id, bool confirmed);

  std::mutex mu_;
  std::condition_variable cv_;
  NativeServerQuitShell shell_;
  Context ctx_;
  bool allowed_ = false;
  std::int64_t next_ = 0;
  std::shared_ptr<request> request_;
  int running_ = 0;
};

}  // namespace veltrano::app
