// The HTTP/1.1 server: plain TCP or TLS, per-connection time limits, caller-set size limits, keep-alive,
// graceful shutdown and forced close. Connections that wait for a request (new, idle, or sending a
// request head) hold no thread; a complete head goes to a worker from a pool that grows on demand up to
// MaxWorkers, so handlers may block.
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
  // Required: the limit for the TLS handshake and for each request head, counted from the start of
  // each request (a zero limit is refused at Serve).
  std::chrono::nanoseconds ReadHeaderTimeout{std::chrono::seconds(10)};
  // Zero means no limit. The read limit covers header and body, the write limit counts from the end of
  // the header, and the idle limit is the wait for the next request (ReadTimeout when zero).
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  std::chrono::nanoseconds IdleTimeout{0};
  // Required: the most bytes of request line and header fields (4096 bytes are allowed on top for
  // the request line, as the usual servers do).
  std::int64_t MaxHeaderBytes = 0;
  // Required: the most body bytes a request may send; reading past it fails with a MaxBytesError and
  // the connection closes after the answer. Negative for no limit.
  std::int64_t MaxBodyBytes = 0;
  // The most open connections (hijacked ones not counted). At the limit the oldest connection of any
  // address that has not completed its handshake or first request head is closed for the new one, else
  // the oldest idle between requests; one with a request in progress never is, and the new one is closed
  // at once when nothing else can go. Negative for no limit; zero is refused at Serve.
  int MaxConns = 10000;
  // The most open connections from one address (port aside; hijacked ones not counted). At the limit the
  // address's oldest connection that has no complete request head yet is closed for the new one, which
  // is closed at once only when there is none. Zero or negative: no limit per address.
  int MaxConnsPerAddr = 0;
  // The most handlers running at once; a request that finds them all busy waits in a queue of at most
  // MaxQueue requests, and over that is answered 503 with Retry-After. Both must be positive.
  int MaxWorkers = 512;
  int MaxQueue = 1024;
  // The parent of every request's context (the background context when not set).
  std::function<::veltrano::Context()> BaseContext;
  // Receives the server's own messages (failed handshakes, at most one an address a minute; handler
  // panics); stderr when not set.
  std::function<void(std::string_view)> ErrorLog;
};

// What a server holds and has refused so far.
struct ServerStats {
  int Conns = 0;                   // open connections, hijacked ones not counted
  int Workers = 0;                 // threads of the worker pool
  int BusyWorkers = 0;             // of them, running a handler
  int Queued = 0;                  // requests waiting for a worker
  std::uint64_t RefusedConns = 0;  // closed at once for MaxConns or MaxConnsPerAddr
  std::uint64_t EvictedConns = 0;  // closed to make room under MaxConns or MaxConnsPerAddr
  std::uint64_t Overloaded = 0;    // answered 503 for a full queue
};

class Server {
 public:
  explicit Server(ServerConfig config);
  // Closes the server and waits for its connections and threads to end.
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

  // Registers f to run when Shutdown or Close begins, before anything else happens; each hook runs
  // once, on the calling thread, so it must not block (cancelling a context is the usual hook).
  void RegisterOnShutdown(std::function<void()> f);

  // With false, every answer closes its connection.
  void SetKeepAlivesEnabled(bool on);

  ServerStats Stats() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace veltrano::http
