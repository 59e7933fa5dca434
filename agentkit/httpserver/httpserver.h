// What every HTTP server of both programs needs around its handlers: serving a listener until a context
// ends and then draining it (ServeAndDrain), recovering a panicking handler, logging it and telling a
// panic observer (RecoverWith, RecoverWithObserver, ReportPanic), and a response wrapper that remembers
// whether the answer has begun without hiding the writer's flush and hijack abilities.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/http/server.h"
#include "base/log/log.h"

namespace veltrano::httpserver {

// The grace period both servers of the server program drain with.
inline constexpr std::chrono::seconds kDefaultGrace{20};

struct PanicDiagnostic {
  std::string Source;    // always "http"
  std::string Category;  // "panic-before-response" or "panic-after-response"
  std::any Value;        // the caught panic value
  std::string Stack;     // the stack of the task that panicked, one frame a line
};

// Receives handler panics; may be called from many threads at once.
using PanicObserver = std::function<void(const PanicDiagnostic&)>;

// Thrown on the serving thread by code that ran the handler on another thread and caught its panic
// there, so that the stack of the thread that panicked survives the hand-over.
class HandlerPanic : public std::exception {
 public:
  HandlerPanic(std::any value, std::string stack) : Value(std::move(value)), Stack(std::move(stack)) {}
  const char* what() const noexcept override { return "httpserver: handler panicked on another thread"; }

  std::any Value;
  std::string Stack;
};

// The text of a panic value: a string itself, an Error's text, otherwise a note of its type.
std::string PanicValueText(const std::any& value);

// Serves listener with server until the server fails or ctx ends. On the end of ctx it shuts the server
// down gracefully within grace (keeping ctx's values, not its cancellation), closing every connection
// when that times out; the result is then that of the close. The server's closed sentinel counts as
// success. No serving thread outlives the call.
[[nodiscard]] Error ServeAndDrain(const Context& ctx, http::Server& server, std::shared_ptr<http::Listener> listener,
                                  std::chrono::nanoseconds grace, const log::Logger& logger);

// Writes the answer for a panic that happened before the response started, on the step's own writer.
using Fallback = std::function<void(http::ResponseWriter& w)>;

// RecoverWithObserver without an explicit observer (the request context's observer is used).
http::Middleware RecoverWith(std::optional<log::Logger> logger, Fallback fallback);

// A middleware that recovers a panicking handler: logs "handler panicked", tells the observer (the given
// one, else the one in the request's context), and answers through fallback when nothing was sent yet;
// after the answer started it ends the connection instead. No logger means the default logger. The
// server's abort sentinel passes through unlogged.
http::Middleware RecoverWithObserver(std::optional<log::Logger> logger, PanicObserver observer, Fallback fallback);

// Logs and observes a panic that another component caught itself. header is the answer's header map (read
// for its request id), started whether the answer had begun.
void ReportPanic(std::optional<log::Logger> logger, const http::Request& r, const http::Header& header, bool started,
                 const std::any& value, const std::string& stack);

// A context carrying observer for ReportPanic and the recovery step.
Context WithPanicObserver(const Context& ctx, PanicObserver observer);

// Wraps a response writer and remembers whether the answer has begun. The writer handed to handlers is
// WithCapabilities(), which offers Flush and Hijack exactly when some writer beneath offers them.
class StartedResponse : public http::ResponseWriter, public http::Unwrapper, public http::FlushErrorer {
 public:
  explicit StartedResponse(http::ResponseWriter& w);
  ~StartedResponse() override;
  StartedResponse(const StartedResponse&) = delete;
  StartedResponse& operator=(const StartedResponse&) = delete;

  http::Header& Header() override { return w_->Header(); }
  // 101 and every code from 200 start the answer; other interim codes do not.
  void WriteHeader(int code) override;
  Result<std::size_t> Write(std::string_view data) override;
  // Flushes through the writers beneath; the answer has started unless flushing is not supported.
  Error FlushError() override;
  http::ResponseWriter* Unwrap() override { return w_; }
  // Takes over the connection through the writers beneath; on success the answer has started.
  Result<std::shared_ptr<http::Conn>> HijackConnection();

  bool Started() const { return started_.load(std::memory_order_acquire); }

  http::ResponseWriter& WithCapabilities();

 private:
  http::ResponseWriter* w_;
  std::atomic<bool> started_{false};
  std::unique_ptr<http::ResponseWriter> face_;
};

}  // namespace veltrano::httpserver
