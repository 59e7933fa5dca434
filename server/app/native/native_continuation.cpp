/*
 * Carries a server window from an unfinished installation to a running server behind one object.
 * The factory loads the configuration and then keeps an installation handler, activates the
 * server, or falls back to a database page. Window requests pass the tracker and then mu_; a GET
 * of the state path may call activate, which swaps in server, handler and logs and ends
 * activated_. Serve waits for that signal and runs the listener loop outside the lock. Close stops
 * the tracker before it takes mu_, and closes the log sink last.
 */
#include "server/app/native/native_continuation.h"

#include <utility>

#include "server/app/installation/native_install.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::app {
namespace {

const Error kErrNoConfigLoader = errors::New("app: the server start-up has no configuration loader");
const Error kErrNoInstallationHandler = errors::New("app: the server start-up has no installation handler");
const Error kErrNoWindowHandler = errors::New("app: the started server has no window handler");

// Reports the full length, so a log writer on top sees no short write.
class discardOutput final : public io::Writer {
 public:
  Result<std::size_t> Write(std::span<const char> data) override { return data.size(); }
};

class nativeServerAdapter final : public NativeServerRuntime {
 public:
  explicit nativeServerAdapter(std::unique_ptr<NativeServer> server) : server_(std::move(server)) {}
  Error Close() override { return server_->Close(); }
  std::shared_ptr<http::Handler> Handler() const override { return server_->Handler(); }
  Error Serve(const Context& ctx) override { return server_->Serve(ctx); }
  Result<std::vector<std::string>> OnlineClients(const Context& ctx) const override {
    return server_->OnlineClients(ctx);
  }
  std::shared_ptr<NativeBackupTransfers> Backups(const Config& config) const override {
    return server_->Backups(config);
  }

 private:
  std::unique_ptr<NativeServer> server_;
};

void refuse(http::ResponseWriter& w) { response::Error(w, apperr::New("internal.unavailable")); }

}  // namespace

// A null server stays null, which activate turns into kErrNativeRuntimeUnavailable.
std::shared_ptr<NativeServerRuntime> nativeServerRuntime(std::unique_ptr<NativeServer> server) {
  if (!server) return nullptr;
  return std::make_shared<nativeServerAdapter>(std::move(server));
}

// Unfinished installations are reported in two forms, a sentinel value and an error type, and
// either may be wrapped.
bool isNativeSetupRequired(const Error& err) {
  return err && (errors::Is(err, kErrNativeSetupRequired) || errors::As<NativeSetupRequired>(err) != nullptr);
}

NativeServerContinuation::NativeServerContinuation(NativeServerStartup startup)
    : start_(std::move(startup)), log_(std::make_shared<log::DiscardHandler>()) {
  // Output must be filled in before runLogger wraps it below.
  if (!start_.Output) start_.Output = std::make_shared<discardOutput>();
  // The handler captures a plain this, as the continuation owns tracked_; a shared pointer here
  // would keep the object alive forever.
  tracked_ = requests_.wrap(http::MakeHandler([this](http::ResponseWriter& w, http::Request& r) { serveHTTP(w, r); }));
  std::tie(activated_, raiseActivated_) = WithCancel(Context());
  log_ = runLogger(start_.Output, log::Level::Info);
  window_ = newNativeWindowLog(log_);
}

NativeServerContinuation::~NativeServerContinuation() = default;

log::Logger NativeServerContinuation::runLogger(std::shared_ptr<io::Writer> writer, log::Level level) const {
  return sentry::Logger(start_.Diagnostics, nativeTextLogger(std::move(writer), level));
}

Result<std::shared_ptr<NativeServerContinuation>> NewNativeServerContinuation(NativeServerStartup startup) {
  // The object has to be owned by a shared_ptr from the start, since Handler and Serve derive
  // further pointers from it.
  std::shared_ptr<NativeServerContinuation> c(new NativeServerContinuation(std::move(startup)));
  Config config;
  Error err = c->start_.LoadConfig ? c->start_.LoadConfig(config) : kErrNoConfigLoader;
  if (isNativeSetupRequired(err)) {
    err = Error();
    // A missing builder is treated like one that returned no handler and ends in
    // kErrNoInstallationHandler.
    auto built = c->start_.BuildInstallationHandler ? c->start_.BuildInstallationHandler()
                                                    : Result<std::shared_ptr<http::Handler>>(nullptr);
    if (!built) {
      err = built.error();
    } else if (!*built) {
      err = kErrNoInstallationHandler;
    } else {
      c->handler_ = std::move(*built);
      // Nothing clears this flag later, so a window that began with the installation keeps talking
      // to the continuation after activation.
      c->pendingWindow_ = true;
    }
  } else if (!err) {
    err = c->activate(config);
    if (err && c->start_.DatabaseFailure) {
      auto [page, isDatabase] = c->start_.DatabaseFailure(err, config);
      if (isDatabase && page) {
        c->handler_ = std::move(page);
        // Stops state polls from activating again; the failure has become a page, so the error is
        // cleared.
        c->unavailable_ = true;
        err = Error();
      }
    }
  }
  // Close also releases the log sink that a failed activation at construction left in sink_.
  if (err) {
    (void)c->Close();
    return Fail(err);
  }
  return c;
}

// Builds everything in locals and commits to the members once runtime and handler both exist, so a
// failed poll leaves the installation handler in place. The caller holds mu_, except during
// construction, when no one else has the object.
Error NativeServerContinuation::activate(const Config& config) {
  LogSink sink =
      start_.OpenLogSink ? start_.OpenLogSink(config, start_.Output) : app::OpenLogSink(config, start_.Output);
  log::Logger run = runLogger(sink.Writer, nativeLogLevel(config.LogLevel()));
  // Taken before Announce and NewServer run, so the failure path can put back the default that was
  // in place.
  const log::Logger previousDefault = log::Default();
  sink.Announce(run);

  nativeServerOptions options;
  options.diagnostics = start_.Diagnostics;
  options.config = config;
  options.logger = run;
  Result<std::shared_ptr<NativeServerRuntime>> built =
      start_.NewServer ? start_.NewServer(options) : Result<std::shared_ptr<NativeServerRuntime>>(nullptr);
  Error err = built ? Error() : built.error();
  std::shared_ptr<http::Handler> handler;
  if (!err && !*built) err = kErrNativeRuntimeUnavailable;
  if (!err) {
    // A runtime without a handler must be closed right here, because server_ is not set yet and
    // Close would not find it.
    handler = (*built)->Handler();
    if (!handler) {
      (void)(*built)->Close();
      err = kErrNoWindowHandler;
    }
  }
  if (err) {
    run.Error("native server activation could not be completed", log::Err(err));
    if (pendingWindow_) {
      // The installation goes on with the previous logger; nothing may write into the closed file.
      log::SetDefault(previousDefault);
      (void)sink.Close();
    } else {
      // At construction the file stays open, so the database page's records land beside the
      // activation failure.
      log_ = run;
      sink_ = std::move(sink);
      window_->Replace(run);
    }
    return err;
  }
  cfg_ = config;
  log_ = run;
  sink_ = std::move(sink);
  server_ = *built;
  handler_ = std::move(handler);
  window_->Replace(run);
  // Raised last: a woken Serve then finds server_ set, after waiting for mu_ if a poll still holds
  // it.
  raiseActivated_();
  return Error();
}

std::shared_ptr<http::Handler> NativeServerContinuation::Handler() {
  std::lock_guard lock(mu_);
  if (pendingWindow_) return shared_from_this();
  return handler_;
}

bool NativeServerContinuation::Unavailable() {
  std::lock_guard lock(mu_);
  return unavailable_;
}

void NativeServerContinuation::ServeHTTP(http::ResponseWriter& w, http::Request& r) { tracked_->ServeHTTP(w, r); }

void NativeServerContinuation::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  std::unique_lock lock(mu_);
  // Checked after the lock is taken, because the continuation may have closed, or the request
  // ended, while it waited.
  if (closed_ || r.Context().Done()) {
    lock.unlock();
    return refuse(w);
  }
  if (!server_ && !unavailable_ && r.Method == "GET" && r.URL.Path == kSetupStatePath) {
    if (auto installation = std::dynamic_pointer_cast<nativeInstallationContinuation>(handler_)) {
      // The callback runs with mu_ already held, so it calls activate directly; locking again
      // would deadlock.
      installation->serveNativeSetupState(w, r, [this](const Config& config) -> Result<std::shared_ptr<http::Handler>> {
        if (Error err = activate(config)) return Fail(err);
        return handler_;
      });
      return;
    }
    Config config;
    // Other installation handlers leave the configuration check to this branch; if setup is still
    // required, the request falls through to the current handler.
    Error err = start_.LoadConfig ? start_.LoadConfig(config) : kErrNoConfigLoader;
    if (!err) {
      if (activate(config)) {
        lock.unlock();
        return refuse(w);
      }
    } else if (!isNativeSetupRequired(err)) {
      log_.Error("native server activation could not be completed", log::Err(err));
      lock.unlock();
      return refuse(w);
    }
  }
  std::shared_ptr<http::Handler> current = handler_;
  // A running server handles requests in parallel. Before that the lock is held through the
  // handler, so installation requests run one at a time. The local pointer keeps the handler alive
  // once unlocked.
  if (server_) lock.unlock();
  current->ServeHTTP(w, r);
}

Error NativeServerContinuation::Serve(const Context& ctx) {
  const Context& tracker = requests_.context();
  // Ends on the first of three events: ctx ending, the tracker ending, or the activation.
  auto [woken, wake] = WithCancel(ctx);
  std::function<bool()> stopTrackerWatch = tracker.AfterFunc(wake);
  std::function<bool()> stopActivatedWatch = activated_.AfterFunc(wake);
  // The watch runs on a thread of its own that may outlive this call.
  std::function<bool()> stopCancel = ctx.AfterFunc([self = weak_from_this()] {
    if (auto c = self.lock()) c->requests_.cancel();
  });
  // The destructor covers the early returns too: it detaches the watches and cancels requests
  // still in flight.
  struct atReturn {
    NativeServerContinuation& c;
    std::function<bool()>& a;
    std::function<bool()>& b;
    std::function<bool()>& d;
    CancelFunc& wake;
    ~atReturn() {
      a();
      b();
      d();
      wake();
      c.requests_.cancel();
    }
  } cleanup{*this, stopTrackerWatch, stopActivatedWatch, stopCancel, wake};

  woken.Wait();
  if (ctx.Done() || tracker.Done()) return Error();
  std::shared_ptr<NativeServerRuntime> server;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Error();
    // Copied out so the loop runs without mu_; holding it would block requests and Close for the
    // server's lifetime.
    server = server_;
  }
  if (!server || ctx.Done() || tracker.Done()) return Error();
  auto [running, stop] = WithCancel(ctx);
  std::function<bool()> stopRunWatch = tracker.AfterFunc(stop);
  Error err = server->Serve(running);
  stopRunWatch();
  stop();
  return err;
}

Error NativeServerContinuation::Close() {
  // Comes before the lock, because an installation request in flight holds mu_ until its handler
  // returns.
  requests_.close();
  std::lock_guard lock(mu_);
  if (closed_) return closeErr_;
  closed_ = true;
  Error released;
  if (server_) {
    released = server_->Close();
  } else if (auto* closable = dynamic_cast<runtimeCloser*>(handler_.get())) {
    released = closable->Close();
  }
  // Logged while the sink is still open, so the record reaches the file.
  if (released) log_.Error("native application resources could not be fully released", log::Err(released));
  Error fileErr = sink_.Close();
  closeErr_ = errors::Join({released, fileErr});
  return closeErr_;
}

Result<std::vector<std::string>> NativeServerContinuation::OnlineClients(const Context& ctx) {
  std::shared_ptr<NativeServerRuntime> server;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  if (!server) return Fail(kErrNativeRuntimeInactive);
  return server->OnlineClients(ctx);
}

Error NativeServerContinuation::WithActiveServer(const std::function<Error(NativeServerRuntime&, const Config&)>& use) {
  std::lock_guard lock(mu_);
  if (!server_ || closed_) return Error(std::make_shared<NativeSetupRequired>());
  // The lock keeps Close from releasing the server during use; use must not call back into methods
  // that take mu_.
  return use(*server_, cfg_);
}

std::shared_ptr<NativeBackupTransfers> NativeServerContinuation::Backups() {
  // A weak pointer keeps the transfers from prolonging the continuation's life; once it is gone, a
  // transfer gets NativeSetupRequired.
  std::weak_ptr<NativeServerContinuation> self = weak_from_this();
  return std::make_shared<NativeBackupTransfers>(
      [self]() -> Result<std::shared_ptr<http::Handler>> {
        auto c = self.lock();
        if (!c) return Fail(Error(std::make_shared<NativeSetupRequired>()));
        std::lock_guard lock(c->mu_);
        if (!c->server_ || c->closed_) return Fail(Error(std::make_shared<NativeSetupRequired>()));
        auto transfers = c->server_->Backups(c->cfg_);
        if (!transfers) return Fail(kErrNoNativeBackups);
        return transfers->Handler();
      },
      Logger());
}

}  // namespace veltrano::app
