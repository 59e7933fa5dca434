// Sockets, TLS sessions and listeners of the server, over POSIX and OpenSSL.
#include <cerrno>
#include <cstring>
#include <mutex>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/http/tls.h"
#include "base/http/transport.h"
#include "base/net/ip.h"

namespace veltrano::http {

namespace internal {

namespace {

// Deadlines are kept as raw clock ticks in atomics, so one thread can move a deadline while
// another waits on it. The value 0, which the default time point gives, stands for no deadline.
std::int64_t ToRep(Clock::time_point t) { return t == Clock::time_point{} ? 0 : t.time_since_epoch().count(); }

SSL* AsSSL(void* p) { return static_cast<SSL*>(p); }

}  // namespace

// Sees the TLS layer's reads off the socket, to tell when they found it empty.
struct DrainProbe {
  // OpenSSL calls this before and after BIO operations; the BIO_CB_RETURN bit picks the call made
  // after a read, when the result is known. A read that asked for 4096 bytes and got 300 emptied
  // the socket, while one that got the full 4096 may have left more. The return value replaces the
  // result of the BIO operation, so ret must go back unchanged.
  static long OnBio(BIO* b, int oper, const char*, std::size_t len, int, long, int ret, std::size_t* processed) {
    if (oper == (BIO_CB_READ | BIO_CB_RETURN)) {
      auto* t = reinterpret_cast<Transport*>(BIO_get_callback_arg(b));
      t->drained_ = ret <= 0 || processed == nullptr || *processed < len;
    }
    return ret;
  }
};

// Handles IPv4 and IPv6 and gives an empty string for other families. The port lies in network
// byte order in both structures, hence ntohs.
std::string SockaddrText(const void* p) {
  const auto* sa = static_cast<const sockaddr*>(p);
  char host[INET6_ADDRSTRLEN] = {};
  int port = 0;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
    // A v4 peer on a dual-stack socket shows as itself.
    std::string_view h = host;
    // The mapped prefix is seven characters long. The dot is required as well, because an IPv6
    // address may begin with the same characters and go on in hex groups, and that one must keep
    // its own form.
    if (h.starts_with("::ffff:") && h.find('.') != std::string_view::npos)
      return net::JoinHostPort(h.substr(7), std::to_string(port));
  } else {
    return "";
  }
  return net::JoinHostPort(host, std::to_string(port));
}

// MSG_NOSIGNAL covers the plain send in WriteAll, but the writes OpenSSL makes on the socket can
// still raise SIGPIPE, whose default action ends the process. A handler that the program has
// installed itself is left in place, since just the default disposition is replaced.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    if (sigaction(SIGPIPE, nullptr, &sa) == 0 && sa.sa_handler == SIG_DFL) {
      sa.sa_handler = SIG_IGN;
      sigaction(SIGPIPE, &sa, nullptr);
    }
  });
}

// Takes over fd, which the destructor closes. A null ssl_ctx gives a plain connection; otherwise
// ok_ tells whether the TLS session could be created, and ssl_ stays unset when it could not.
Transport::Transport(int fd, void* ssl_ctx) : fd_(fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = SockaddrText(&ss);
  // getpeername wrote the peer's address size into len, so it must be reset to the full buffer
  // before the next call.
  len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = SockaddrText(&ss);
  if (ssl_ctx != nullptr) {
    SSL* ssl = nullptr;
    // A positive counter makes this many sessions fail as if SSL_new had returned null: set to 2,
    // two TLS transports made one after the other get ok_ false and the third works. The load
    // comes first so that ordinary runs do not count below zero.
    if (fail_ssl_new_for_test.load() > 0 && fail_ssl_new_for_test.fetch_sub(1) > 0) {
      ssl = nullptr;
    } else {
      ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx));
    }
    ok_ = ssl != nullptr;
    if (ssl) {
      SSL_set_fd(ssl, fd);
      // The read BIO exists only after SSL_set_fd, so the probe is attached here. It keeps a raw
      // pointer to this object, which therefore must stay at its address as long as the session
      // lives.
      if (BIO* rb = SSL_get_rbio(ssl)) {
        BIO_set_callback_ex(rb, &DrainProbe::OnBio);
        BIO_set_callback_arg(rb, reinterpret_cast<char*>(this));
      }
      SSL_set_accept_state(ssl);
      // A peer that drops the connection without a close_notify is then reported like a regular
      // TLS close, which Read turns into kEOF instead of a protocol error.
      SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
      ssl_ = ssl;
    }
  }
}

Transport::~Transport() {
  // The session goes first because it still refers to the descriptor. SSL_set_fd leaves the
  // descriptor open on SSL_free, so the close below is the one that releases it.
  if (ssl_) SSL_free(AsSSL(ssl_));
  ::close(fd_);
}

void Transport::SetReadDeadline(Clock::time_point t) { read_deadline_.store(ToRep(t)); }
void Transport::SetWriteDeadline(Clock::time_point t) { write_deadline_.store(ToRep(t)); }

// The flag is set before the shutdown, so a thread that the shutdown wakes from poll finds it and
// returns. The descriptor stays open until the destructor, otherwise its number could be reused by
// another socket while a thread is still working with it.
void Transport::Interrupt() {
  interrupted_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

// Blocks until the socket is ready for events, the deadline passes or Interrupt is called. An
// empty error means that the caller should try its operation again, not that the operation will
// succeed.
Error Transport::Wait(short events, const std::atomic<std::int64_t>& deadline) {
  while (true) {
    if (interrupted_.load()) return errors::kEOF;
    int timeout = -1;
    if (std::int64_t d = deadline.load(); d != 0) {
      // Rounding up keeps a remainder under a millisecond from becoming a zero timeout, which
      // would spin: 0.4 ms left polls for 1 ms. With 2300 ms left the poll is cut to 1000, and the
      // loop then reads the deadline again.
      auto left = Clock::time_point(Clock::duration(d)) - Clock::now();
      if (left <= Clock::duration::zero()) return kErrTimeout;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // Wake now and then so that a moved deadline takes effect.
      timeout = static_cast<int>(std::min<std::int64_t>(ms, 1000));
    }
    // Only the events asked for, and the errors that end every wait: a peer's FIN (POLLRDHUP) stays set
    // for good and must not wake a writer that waits for room to write.
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errors::FromErrno(errno);
    }
    // Error and hang-up states count as ready, so that the caller's next read or write picks up
    // the real cause. A poll that timed out falls through to the top, where the flag and the
    // deadline are checked.
    if (r > 0 && (p.revents & (events | POLLERR | POLLHUP | POLLNVAL))) return {};
  }
}

Error Transport::WaitReadable() {
  // Read ahead, the next record may wait in the TLS buffer with nothing left on the socket.
  if (HasPending()) return {};
  return Wait(POLLIN, read_deadline_);
}

// Takes the handshake as far as it goes without blocking. kErrWouldBlock means to call again once
// the socket is ready, for writing if want_write is set and for reading otherwise; an empty error
// means the handshake is complete.
Error Transport::TryHandshake(bool& want_write) {
  if (!ssl_) return errors::New("tls: connection has no TLS context");
  if (interrupted_.load()) return errors::kEOF;
  want_write = false;
  // SSL_get_error also looks at the thread's error queue, so an entry left by an earlier call
  // could make a plain would-block look like a failure. The queue is cleared before the I/O calls
  // below for the same reason.
  ERR_clear_error();
  int r = SSL_do_handshake(AsSSL(ssl_));
  if (r == 1) return {};
  int e = SSL_get_error(AsSSL(ssl_), r);
  if (e == SSL_ERROR_WANT_READ) return kErrWouldBlock;
  if (e == SSL_ERROR_WANT_WRITE) {
    want_write = true;
    return kErrWouldBlock;
  }
  if (e == SSL_ERROR_SYSCALL && errno == 0) return errors::kEOF;
  std::string detail = TakeOpenSSLErrors();
  return errors::Errorf("tls: handshake failed: %s", detail.empty() ? std::string("connection reset") : detail);
}

// Repeats TryHandshake, waiting in between for the direction it asked for. The read deadline
// bounds both directions, so the write deadline has no effect here.
Error Transport::Handshake() {
  while (true) {
    bool want_write = false;
    Error err = TryHandshake(want_write);
    if (err != kErrWouldBlock) return err;
    if (Error w = Wait(want_write ? POLLOUT : POLLIN, read_deadline_)) return w;
  }
}

// SSL_has_pending also counts bytes of a record that is not yet processed, so true does not
// promise that the next read yields application data.
bool Transport::HasPending() const { return ssl_ != nullptr && SSL_has_pending(AsSSL(ssl_)) == 1; }

void Transport::ReleaseBuffers() {
  if (ssl_) (void)SSL_free_buffers(AsSSL(ssl_));  // refused, and harmless, while a record is buffered
}

Result<std::size_t> Transport::TryReadSome(char* buf, std::size_t n) { return Read(buf, n, false); }

Result<std::size_t> Transport::ReadSome(char* buf, std::size_t n) { return Read(buf, n, true); }

// Serves both TryReadSome and ReadSome; wait decides whether an empty socket gives kErrWouldBlock
// or blocks up to the read deadline. The end of the stream is the error kEOF, never a count of 0,
// which comes back only for n == 0.
Result<std::size_t> Transport::Read(char* buf, std::size_t n, bool wait) {
  if (n == 0) return 0;
  while (true) {
    if (interrupted_.load()) return Fail(errors::kEOF);
    if (ssl_) {
      ERR_clear_error();
      std::size_t got = 0;
      int r = SSL_read_ex(AsSSL(ssl_), buf, n, &got);
      if (r == 1) return got;
      int e = SSL_get_error(AsSSL(ssl_), r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!wait) return Fail(kErrWouldBlock);
        // A TLS read may have to send protocol data first and then needs room to write. That wait
        // still runs under the read deadline, since the caller is reading.
        if (Error err = Wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, read_deadline_)) return Fail(err);
      } else if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && errno == 0)) {
        return Fail(errors::kEOF);
      } else {
        std::string detail = TakeOpenSSLErrors();
        if (detail.empty()) return Fail(errors::kEOF);
        return Fail(errors::Errorf("tls: %s", detail));
      }
    } else {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r > 0) {
        // A stream socket gives all it holds up to n: a shorter read emptied it.
        drained_ = static_cast<std::size_t>(r) < n;
        return static_cast<std::size_t>(r);
      }
      if (r == 0) return Fail(errors::kEOF);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        drained_ = true;
        if (!wait) return Fail(kErrWouldBlock);
        if (Error err = Wait(POLLIN, read_deadline_)) return Fail(err);
        continue;
      }
      // A reset ends the stream for the reader just as a regular close does, so callers have one
      // case to handle.
      if (errno == ECONNRESET) return Fail(errors::kEOF);
      return Fail(errors::FromErrno(errno));
    }
  }
}

// Returns success once the last byte is handed over, and loops over partial writes until then.
// After an error the caller cannot tell how much went out, so the stream cannot be resumed at a
// known point.
Error Transport::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (interrupted_.load()) return errors::FromErrno(EPIPE);
    // A passed deadline fails every write, not only one that would block.
    if (std::int64_t d = write_deadline_.load(); d != 0 && Clock::now() >= Clock::time_point(Clock::duration(d)))
      return kErrTimeout;
    if (ssl_) {
      ERR_clear_error();
      std::size_t put = 0;
      int r = SSL_write_ex(AsSSL(ssl_), data.data(), data.size(), &put);
      if (r == 1) {
        data.remove_prefix(put);
        continue;
      }
      int e = SSL_get_error(AsSSL(ssl_), r);
      // While waiting, data is left untouched: OpenSSL expects a write that would block to be
      // repeated with the same arguments.
      if (e == SSL_ERROR_WANT_WRITE) {
        if (Error err = Wait(POLLOUT, write_deadline_)) return err;
      } else if (e == SSL_ERROR_WANT_READ) {
        if (Error err = Wait(POLLIN, write_deadline_)) return err;
      } else {
        std::string detail = TakeOpenSSLErrors();
        return errors::Errorf("tls: write: %s", detail.empty() ? std::string("connection reset") : detail);
      }
    } else {
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r >= 0) {
        data.remove_prefix(static_cast<std::size_t>(r));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (Error err = Wait(POLLOUT, write_deadline_)) return err;
        continue;
      }
      return errors::FromErrno(errno);
    }
  }
  return {};
}

std::optional<TlsState> Transport::TlsInfo() const {
  if (!ssl_) return std::nullopt;
  SSL* ssl = AsSSL(ssl_);
  TlsState st;
  st.Version = static_cast<std::uint16_t>(SSL_version(ssl));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) st.CipherSuite = SSL_CIPHER_get_name(c);
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) st.ServerName = sni;
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  // The ALPN name is not null-terminated, so its length has to be passed along.
  if (alpn) st.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      // A null pointer makes i2d_X509 allocate the DER buffer itself. The bytes are copied into
      // the string and the buffer is then freed here.
      unsigned char* der = nullptr;
      int len = i2d_X509(sk_X509_value(chain, i), &der);
      if (len > 0) {
        st.PeerCertificates.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
        OPENSSL_free(der);
      }
    }
  }
  st.HandshakeComplete = SSL_is_init_finished(ssl) == 1;
  return st;
}

// Ends the sending side first and then reads on for up to 250 ms. Closing a socket with unread
// input makes TCP send a reset, which can destroy the end of a response the peer has not read yet.
// On a TLS connection the drained bytes are raw records, thrown away undecrypted.
void Transport::CloseGracefully() {
  if (interrupted_.load()) return;
  if (ssl_) {
    ERR_clear_error();
    SSL_shutdown(AsSSL(ssl_));  // one close_notify, without waiting for the peer's
  }
  ::shutdown(fd_, SHUT_WR);
  // Drain what the peer still sends until it closes, briefly.
  auto until = Clock::now() + std::chrono::milliseconds(250);
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd_, POLLIN, 0};
    // The remaining time is computed anew in each round, so a peer that trickles data cannot
    // stretch the limit. The clock may pass the limit after the loop test, and a negative timeout
    // would make poll wait forever, hence the max below.
    int left = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count());
    if (::poll(&p, 1, std::max(left, 0)) <= 0) break;
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) break;
  }
}

HijackedConn::~HijackedConn() = default;

// Hands out the bytes already buffered before it touches the socket: with 10 buffered and room for
// 4, it returns 4 and keeps 6. The lock is dropped before ReadSome, so that Close can get it while
// a read blocks and wake that read through Interrupt.
Result<std::size_t> HijackedConn::Read(std::span<char> buf) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(errors::kErrClosed);
    if (!buffered_.empty()) {
      std::size_t n = std::min(buf.size(), buffered_.size());
      std::memcpy(buf.data(), buffered_.data(), n);
      buffered_.erase(0, n);
      return n;
    }
  }
  return t_->ReadSome(buf.data(), buf.size());
}

Result<std::size_t> HijackedConn::Write(std::string_view data) {
  if (closed_.load()) return Fail(errors::kErrClosed);
  if (Error err = t_->WriteAll(data)) return Fail(err);
  return data.size();
}

// The graceful part must come before Interrupt, because CloseGracefully returns at once on an
// interrupted transport. A second call gets kErrClosed and does nothing.
Error HijackedConn::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return errors::kErrClosed;
  closed_ = true;
  t_->CloseGracefully();
  t_->Interrupt();
  return {};
}

Error HijackedConn::SetReadDeadline(Clock::time_point t) {
  t_->SetReadDeadline(t);
  return {};
}

Error HijackedConn::SetWriteDeadline(Clock::time_point t) {
  t_->SetWriteDeadline(t);
  return {};
}

// Tells shortages and failures of a single incoming connection, after which accepting may work
// again, from errors of the listening socket itself.
bool IsTemporaryAcceptError(const Error& err) {
  int e = errors::ErrnoOf(err);
  return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EINTR || e == EPROTO ||
         e == EPERM;
}

}  // namespace internal

// Listen can drop an Impl before one or both descriptors were opened, hence the checks.
Listener::Impl::~Impl() {
  if (fd >= 0) ::close(fd);
  if (wake >= 0) ::close(wake);
}

// Waits on the listening socket and the eventfd together, so Close can end a wait that has no
// timeout. The eventfd is not read here, so it stays readable and wakes other threads waiting in
// Accept too.
Result<int> Listener::Impl::Accept() {
  while (true) {
    if (closed.load()) return Fail(internal::kErrListenerClosed);
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::FromErrno(errno));
    }
    if (closed.load() || (p[1].revents & POLLIN)) return Fail(internal::kErrListenerClosed);
    // The new socket must be non-blocking: the read and write loops of Transport rely on EAGAIN to
    // reach their deadline and interrupt checks.
    int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
      return c;
    }
    // The connection may be gone between poll and accept4, taken by another thread or dropped by
    // the client, so this goes back to waiting.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return Fail(errors::FromErrno(errno));
  }
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::~Listener() = default;

// Binds the first resolved address that works and ignores the rest; if none does, the last failure
// is reported. An empty port becomes 0, which lets the system choose one.
Result<std::shared_ptr<Listener>> Listener::Listen(std::string_view addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return Fail(errors::Errorf("listen tcp %s: %w", addr, hp.error()));
  std::string port = hp->port.empty() ? "0" : hp->port;
  auto fail_errno = [&](std::string_view op) {
    return Fail(errors::Errorf("listen tcp %s: %s: %w", addr, op, errors::FromErrno(errno)));
  };
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  // An empty host means every interface, tried as one IPv6 socket that also takes IPv4. The IPv4
  // lookup below is used when the IPv6 one fails.
  hints.ai_family = hp->host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int gai = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0 && hp->host.empty()) {
    hints.ai_family = AF_INET;
    gai = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (gai != 0) return Fail(errors::Errorf("listen tcp %s: %s", addr, gai_strerror(gai)));
  auto impl = std::make_unique<Impl>();
  Error last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errors::Errorf("listen tcp %s: socket: %w", addr, errors::FromErrno(errno));
      continue;
    }
    int one = 1, zero = 0;
    // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && hp->host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = errors::Errorf("listen tcp %s: bind: %w", addr, errors::FromErrno(errno));
      ::close(fd);
      continue;
    }
    impl->fd = fd;
    break;
  }
  ::freeaddrinfo(res);
  if (impl->fd < 0) {
    if (last) return Fail(last);
    return fail_errno("bind");
  }
  impl->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake < 0) return fail_errno("eventfd");
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(impl->fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The address is read back from the socket, so Addr shows the port really in use when 0 was
  // asked for.
  impl->addr = internal::SockaddrText(&ss);
  return std::shared_ptr<Listener>(new Listener(std::move(impl)));
}

std::string Listener::Addr() const { return impl_->addr; }

Error Listener::Close() {
  // The exchange lets the first caller alone signal the eventfd. The descriptors are left to the
  // destructor of Impl, since a thread in Accept may still be polling them.
  if (impl_->closed.exchange(true)) return internal::kErrListenerClosed;
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake, &one, sizeof one);
  return {};
}

}  // namespace veltrano::http
