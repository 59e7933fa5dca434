// The server's byte transport: a non-blocking TCP socket, optionally under TLS. The blocking calls
// enforce deadlines by poll so that a thread blocked on one can always be woken; the Try calls never
// wait, for the event loop. Package-internal.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/http/server.h"

namespace veltrano::http::internal {

// A Try call that would have to wait for the socket.
inline const Error kErrWouldBlock = errors::New("operation would block");

// When positive, the next that many TLS sessions fail to be made (a failure OpenSSL only shows when
// memory runs out).
inline std::atomic<int> fail_ssl_new_for_test{0};

class Transport {
 public:
  // Takes ownership of fd; ssl_ctx (an SSL_CTX*) makes it a TLS server connection. ok() is false when
  // the TLS session could not be made: such a connection must be closed, never served in the clear.
  Transport(int fd, void* ssl_ctx);
  bool ok() const { return ok_; }
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The TLS server handshake, under the read deadline.
  [[nodiscard]] Error Handshake();
  // Up to n bytes; errors::kEOF at the end, kErrTimeout past the read deadline.
  Result<std::size_t> ReadSome(char* buf, std::size_t n);
  [[nodiscard]] Error WriteAll(std::string_view data);
  // Waits until bytes can be read (or the peer is gone), under the read deadline.
  [[nodiscard]] Error WaitReadable();

  // One step of the TLS handshake without waiting: kErrWouldBlock with want_write telling which
  // readiness to wait for.
  [[nodiscard]] Error TryHandshake(bool& want_write);
  // Up to n bytes without waiting: kErrWouldBlock when none are there.
  Result<std::size_t> TryReadSome(char* buf, std::size_t n);
  // Bytes already taken off the socket by the TLS layer and not yet read.
  bool HasPending() const;
  // Gives the TLS record buffers back while nothing waits in them (a no-op for plain connections).
  void ReleaseBuffers();
  // Whether the last read off the socket found it empty (it would block, or took less than it asked
  // for): nothing more can be read until the socket reports new bytes. Forget clears it when it does.
  bool Drained() const { return drained_; }
  void ForgetDrained() { drained_ = false; }

  void SetReadDeadline(Clock::time_point t);
  void SetWriteDeadline(Clock::time_point t);

  // Wakes and fails every blocked and later operation; safe from any thread.
  void Interrupt();
  // Ends the connection politely: TLS close_notify, then a half-close and a short wait for the peer so
  // that unread input does not turn into a reset that destroys the answer.
  void CloseGracefully();

  int fd() const { return fd_; }
  bool IsTLS() const { return ssl_ != nullptr; }
  std::optional<TlsState> TlsInfo() const;
  const std::string& RemoteAddr() const { return remote_; }
  const std::string& LocalAddr() const { return local_; }

 private:
  Error Wait(short events, const std::atomic<std::int64_t>& deadline);

  // One read; wait=false gives kErrWouldBlock instead of waiting.
  Result<std::size_t> Read(char* buf, std::size_t n, bool wait);

  friend struct DrainProbe;

  int fd_;
  bool ok_ = true;
  bool drained_ = false;  // of the thread that owns the connection
  void* ssl_ = nullptr;   // SSL*
  std::atomic<std::int64_t> read_deadline_{0};
  std::atomic<std::int64_t> write_deadline_{0};
  std::atomic<bool> interrupted_{false};
  std::string remote_, local_;
};

// A hijacked connection: the bytes read ahead first, then the transport.
class HijackedConn : public Conn {
 public:
  HijackedConn(std::shared_ptr<Transport> t, std::string buffered) : t_(std::move(t)), buffered_(std::move(buffered)) {}
  ~HijackedConn() override;
  Result<std::size_t> Read(std::span<char> buf) override;
  Result<std::size_t> Write(std::string_view data) override;
  Error Close() override;
  Error SetReadDeadline(Clock::time_point t) override;
  Error SetWriteDeadline(Clock::time_point t) override;
  std::string RemoteAddr() const override { return t_->RemoteAddr(); }
  std::string LocalAddr() const override { return t_->LocalAddr(); }

 private:
  std::mutex mu_;
  std::shared_ptr<Transport> t_;
  std::string buffered_;
  std::atomic<bool> closed_{false};
};

// "ip:port" of a socket address (struct sockaddr*).
std::string SockaddrText(const void* sa);

// Ignores SIGPIPE once for the process, so that writes to a closed peer fail instead of killing it.
void IgnoreSigpipe();

}  // namespace veltrano::http::internal

namespace veltrano::http {

struct Listener::Impl {
  int fd = -1;
  int wake = -1;  // an eventfd written by Close
  std::string addr;
  std::atomic<bool> closed{false};
  ~Impl();
  // A connected non-blocking socket; kErrListenerClosed after Close; an errno error otherwise.
  Result<int> Accept();
};

namespace internal {
inline const Error kErrListenerClosed = errors::New("use of closed network connection");
// True for accept failures worth retrying after a pause (out of descriptors or buffers).
bool IsTemporaryAcceptError(const Error& err);
}  // namespace internal

}  // namespace veltrano::http
