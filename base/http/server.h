// The HTTP/1.1 server: plain TCP or TLS, one thread per connection, per-connection time limits,
// caller-set size limits, keep-alive, graceful shutdown and forced close.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/http/tls.h"

namespace veltrano::http {

// A bound TCP listener.
class Listener {
 public:
  // Binds "host:port" ("127.0.0.1:0" for a free port, ":8080" for every address).
  static Result<std::shared_ptr<Listener>> Listen(std::string_view addr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address, "127.0.0.1:43210".
  std::string Addr() const;
  // Stops accepting; a Serve loop on it ends.
  Error Close();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ServerConfig {
  // The address ListenAndServe binds.
  std::string Addr;
  std::shared_ptr<::veltrano::http::Handler> Handler;
  // Serve TLS with these settings when set.
  std::shared_ptr<TlsConfig> TLS;
  // Zero means no limit. The header (and TLS handshake) limit counts from the start of each request,
  // the read limit covers header and body, the write limit counts from the end of the header, and the
  // idle limit is the wait for the next request (ReadTimeout when zero).
  std::chrono::nanoseconds ReadHeaderTimeout{0};
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  std::chrono::nanoseconds IdleTimeout{0};
  // Required: the most bytes of request line and header fields (4096 bytes are allowed on top for
  // the request line, as the usual servers do).
  std::int64_t MaxHeaderBytes = 0;
  // Required: the most body bytes a request may send; reading past it fails with a MaxBytesError and
  // the connection closes after the answer. Negative for no limit.
  std::int64_t MaxBodyBytes = 0;
  // The parent of every request's context (the background context when not set).
  std::function<::veltrano::Context()> BaseContext;
  // Receives the server's own messages (failed handshakes, handler panics); stderr when not set.
  std::function<void(std::string_view)> ErrorLog;
};

class Server {
 public:
  explicit Server(ServerConfig config);
  // Closes the server and waits for its connection threads to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds config.Addr and serves it; returns kErrServerClosed after Shutdown or Close.
  [[nodiscard]] Error ListenAndServe();
  // Serves the listener until Shutdown or Close (kErrServerClosed) or a failure to accept.
  [[nodiscard]] Error Serve(std::shared_ptr<Listener> listener);
  // The address of the listener being served, "" before Serve.
  std::string Addr() const;

  // Stops accepting, closes idle connections and waits for active ones to finish; when ctx ends
  // first, returns its error with the remaining connections left open (Close ends them).
  [[nodiscard]] Error Shutdown(const Context& ctx);
  // Closes the listeners and every connection at once and ends the requests' contexts. Hijacked
  // connections belong to their handlers and are left alone.
  [[nodiscard]] Error Close();

  // With false, every answer closes its connection.
  void SetKeepAlivesEnabled(bool on);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace veltrano::http
