/*
 * Wraps HTTP handlers so that a panic becomes one log record, one observer call and either a
 * fallback answer or a dropped connection, and runs a server until its context ends. Recoverer
 * puts a StartedResponse around the writer for each request; every write, flush or hijack through
 * it sets an atomic flag, and that flag decides between answering and aborting. DoReportPanic is
 * the shared reporting path of Recoverer and ReportPanic, and both filter out the abort sentinel
 * before calling it.
 */
#include "agentkit/httpserver/httpserver.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/panic.h"

namespace veltrano::httpserver {
namespace {

// WithPanicObserver stores under this key and DoReportPanic looks it up, so both must keep using
// the same one.
const ContextKey<PanicObserver> kObserverKey;

bool IsAbort(const std::any& value) {
  // The pointer form of any_cast yields null on another type or an empty value instead of
  // throwing, so a string panic simply gives false.
  const auto* e = std::any_cast<Error>(&value);
  return e != nullptr && *e == http::kErrAbortHandler;
}

log::Attr PanicAttr(const std::any& value) {
  if (const auto* e = std::any_cast<Error>(&value)) return log::Attr("panic", log::Value::Error(*e));
  return log::String("panic", PanicValueText(value));
}

void DoReportPanic(const log::Logger& logger, const http::Request& r, const http::Header& header, bool started,
                   const std::any& value, const std::string& stack, const PanicObserver& given) {
  logger.Error("handler panicked", PanicAttr(value), log::String("stack", stack), log::String("method", r.Method),
               log::String("path", r.URL.Path), log::Bool("responseStarted", started),
               log::String("requestId", header.Get("X-Request-Id")));
  PanicObserver observer = given;
  // An empty function counts as no observer, which is how RecoverWith and ReportPanic fall through
  // to the context's observer by passing nullptr.
  if (!observer) {
    if (const PanicObserver* found = r.Context().Value(kObserverKey)) observer = *found;
  }
  if (!observer) return;
  PanicDiagnostic d{"http", started ? "panic-after-response" : "panic-before-response", value, stack};
  try {
    observer(d);
  } catch (...) {
    // A failing observer must not turn one panic into two.
  }
}

// The faces handed to handlers: the same record, with Flush and Hijack only where a writer beneath can.
class Face : public http::ResponseWriter, public http::Unwrapper, public http::FlushErrorer {
 public:
  // The StartedResponse owns its face through face_, so this plain back pointer stays valid for
  // the face's whole life.
  explicit Face(StartedResponse& s) : s_(&s) {}
  http::Header& Header() override { return s_->Header(); }
  void WriteHeader(int code) override { s_->WriteHeader(code); }
  Result<std::size_t> Write(std::string_view data) override { return s_->Write(data); }
  Error FlushError() override { return s_->FlushError(); }
  http::ResponseWriter* Unwrap() override { return s_->Unwrap(); }

 protected:
  StartedResponse* s_;
};

class FlushingResponse final : public Face, public http::Flusher {
 public:
  using Face::Face;
  // Flush has no result, so the error is dropped; going through FlushError still records that the
  // answer started.
  void Flush() override { (void)s_->FlushError(); }
};

class HijackingResponse final : public Face, public http::Hijacker {
 public:
  using Face::Face;
  Result<std::shared_ptr<http::Conn>> Hijack() override { return s_->HijackConnection(); }
};

class FlushingHijackingResponse final : public Face, public http::Flusher, public http::Hijacker {
 public:
  using Face::Face;
  void Flush() override { (void)s_->FlushError(); }
  Result<std::shared_ptr<http::Conn>> Hijack() override { return s_->HijackConnection(); }
};

// Holds configuration only. What belongs to one request lives on the stack of ServeHTTP.
class Recoverer final : public http::Handler {
 public:
  Recoverer(std::shared_ptr<http::Handler> next, std::optional<log::Logger> logger, PanicObserver observer,
            Fallback fallback)
      : next_(std::move(next)),
        logger_(std::move(logger)),
        observer_(std::move(observer)),
        fallback_(std::move(fallback)) {}

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    StartedResponse sr(w);
    std::any value;
    std::string stack;
    try {
      next_->ServeHTTP(sr.WithCapabilities(), r);
      return;
    } catch (const HandlerPanic& hp) {
      // This clause must stand before the catch-all, which would lose the stack carried over from
      // the other thread.
      value = hp.Value;
      stack = hp.Stack;
    } catch (...) {
      Recovered rec = RecoverCurrent();
      // Rethrowing inside the catch block passes on the original exception object.
      if (IsAbort(rec.value)) throw;
      value = std::move(rec.value);
      stack = std::move(rec.stack);
    }
    // Only a HandlerPanic can still carry the sentinel here. Its catch block has ended, so a fresh
    // Panic is thrown in place of a rethrow.
    if (IsAbort(value)) throw Panic(http::kErrAbortHandler);
    // A HandlerPanic may arrive with an empty stack; the one captured here shows this recovery
    // point.
    if (stack.empty()) stack = CaptureStack();
    const bool started = sr.Started();
    DoReportPanic(logger_ ? *logger_ : log::Default(), r, w.Header(), started, value, stack, observer_);
    // A half-written answer cannot be replaced: the server drops the connection.
    if (started) throw Panic(http::kErrAbortHandler);
    // The fallback writes to the original writer, and headers the handler had already set are
    // still in its map.
    fallback_(w);
  }

 private:
  std::shared_ptr<http::Handler> next_;
  std::optional<log::Logger> logger_;
  PanicObserver observer_;
  Fallback fallback_;
};

}  // namespace

std::string PanicValueText(const std::any& value) {
  // The type must match exactly. A null const char* gives an empty text, an empty any gives
  // "<nil>", and an int gives "panic value of type i" with GCC or Clang.
  if (const auto* s = std::any_cast<std::string>(&value)) return *s;
  if (const auto* c = std::any_cast<const char*>(&value)) return *c ? *c : "";
  if (const auto* e = std::any_cast<Error>(&value)) return e->Text();
  if (!value.has_value()) return "<nil>";
  return std::string("panic value of type ") + value.type().name();
}

StartedResponse::StartedResponse(http::ResponseWriter& w) : w_(&w) {}
StartedResponse::~StartedResponse() = default;

void StartedResponse::WriteHeader(int code) {
  // Set before forwarding, so the answer counts as started even if the writer beneath throws. 100
  // and 103 leave the flag alone.
  if (code == http::kStatusSwitchingProtocols || code >= 200) started_.store(true, std::memory_order_release);
  w_->WriteHeader(code);
}

Result<std::size_t> StartedResponse::Write(std::string_view data) {
  started_.store(true, std::memory_order_release);
  return w_->Write(data);
}

Error StartedResponse::FlushError() {
  Error err = http::ResponseController(*w_).Flush();
  // The flag has to wait for the result here: success and ordinary flush failures both set it,
  // while "not supported" means nothing was sent.
  if (!errors::Is(err, http::kErrNotSupported)) started_.store(true, std::memory_order_release);
  return err;
}

Result<std::shared_ptr<http::Conn>> StartedResponse::HijackConnection() {
  auto conn = http::ResponseController(*w_).Hijack();
  if (conn) started_.store(true, std::memory_order_release);
  return conn;
}

http::ResponseWriter& StartedResponse::WithCapabilities() {
  // The face is built once and reused, so repeated calls return the same object, valid as long as
  // this StartedResponse.
  if (face_) return *face_;
  bool flush = false;
  bool hijack = false;
  http::ResponseWriter* cur = w_;
  // Walks down the Unwrap chain and collects abilities from each layer. The limit of 64 ends the
  // walk even if a chain leads back to itself.
  for (int i = 0; cur != nullptr && i < 64; ++i) {
    if (dynamic_cast<http::Flusher*>(cur) != nullptr || dynamic_cast<http::FlushErrorer*>(cur) != nullptr) flush = true;
    if (dynamic_cast<http::Hijacker*>(cur) != nullptr) hijack = true;
    auto* u = dynamic_cast<http::Unwrapper*>(cur);
    cur = u ? u->Unwrap() : nullptr;
  }
  if (flush && hijack) {
    face_ = std::make_unique<FlushingHijackingResponse>(*this);
  } else if (flush) {
    face_ = std::make_unique<FlushingResponse>(*this);
  } else if (hijack) {
    face_ = std::make_unique<HijackingResponse>(*this);
  } else {
    // StartedResponse is itself neither a Flusher nor a Hijacker, so it can serve as the face with
    // no abilities.
    return *this;
  }
  return *face_;
}

http::Middleware RecoverWith(std::optional<log::Logger> logger, Fallback fallback) {
  return RecoverWithObserver(std::move(logger), nullptr, std::move(fallback));
}

http::Middleware RecoverWithObserver(std::optional<log::Logger> logger, PanicObserver observer, Fallback fallback) {
  // Checked while the middleware is being built, so a missing fallback shows at set-up and not at
  // the first panic.
  if (!fallback) throw Panic("httpserver.RecoverWithObserver: fallback is required");
  return [logger = std::move(logger), observer = std::move(observer),
          fallback = std::move(fallback)](std::shared_ptr<http::Handler> next) -> std::shared_ptr<http::Handler> {
    if (!next) throw Panic("httpserver.RecoverWithObserver: next handler is required");
    // Logger, observer and fallback are copied, not moved, because one middleware may wrap several
    // handlers.
    return std::make_shared<Recoverer>(std::move(next), logger, observer, fallback);
  };
}

void ReportPanic(std::optional<log::Logger> logger, const http::Request& r, const http::Header& header, bool started,
                 const std::any& value, const std::string& stack) {
  if (IsAbort(value)) return;
  DoReportPanic(logger ? *logger : log::Default(), r, header, started, value, stack, nullptr);
}

Context WithPanicObserver(const Context& ctx, PanicObserver observer) {
  return WithValue(ctx, kObserverKey, std::move(observer));
}

Error ServeAndDrain(const Context& ctx, http::Server& server, std::shared_ptr<http::Listener> listener,
                    std::chrono::nanoseconds grace, const log::Logger& logger) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    bool served = false;
    bool ended = false;
    Error result;
  };
  // Shared by this call, the serving thread and the context callback, so it lives until the last
  // of them lets go.
  auto outcome = std::make_shared<Outcome>();
  std::jthread serving([&server, listener = std::move(listener), outcome] {
    Error err = server.Serve(listener);
    std::lock_guard lock(outcome->mu);
    outcome->served = true;
    outcome->result = std::move(err);
    outcome->cv.notify_all();
  });
  const std::uint64_t watch = ctx.OnDone([outcome] {
    std::lock_guard lock(outcome->mu);
    outcome->ended = true;
    outcome->cv.notify_all();
  });
  bool served = false;
  Error result;
  {
    std::unique_lock lock(outcome->mu);
    // The flags are tested under the lock, so an event that came before the wait is not missed.
    outcome->cv.wait(lock, [&] { return outcome->served || outcome->ended; });
    served = outcome->served;
    result = outcome->result;
  }
  ctx.RemoveOnDone(watch);
  // When both events have happened, the server's own result wins and no shutdown is attempted.
  if (served) {
    if (errors::Is(result, http::kErrServerClosed)) return {};
    return result;
  }

  logger.Info("shutting down", log::Duration("grace", grace));
  // ctx has already ended, so a timeout derived from it directly would be over at once;
  // WithoutCancel lets the grace period run.
  auto [shutdown_ctx, cancel] = WithTimeout(WithoutCancel(ctx), grace);
  Error err = server.Shutdown(shutdown_ctx);
  cancel();
  if (err) {
    logger.Warn("graceful shutdown timed out, closing connections", log::Err(err));
    return server.Close();
  }
  // Serve has returned or returns at once after a shutdown; the thread joins here so that it never
  // outlives the server it refers to.
  return {};
}

}  // namespace veltrano::httpserver
