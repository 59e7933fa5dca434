/*
 * Builds throwaway certificates and runs real sockets on loopback so that HTTP servers and clients
 * can be tested against good and bad peers. MakePKI output feeds ServerTLS, whose settings can go
 * into a ServerConfig for RunningServer; the clients then dial the address that fixture reports.
 * Peers and HostileListener do their misbehaving with plain socket calls, outside the server code
 * under test. Fixtures that own a thread signal it, join it and only then release the descriptors
 * or objects it uses.
 */
#include "base/http/httptest/httptest.h"

#include <algorithm>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/net/ip.h"

namespace veltrano::http::httptest {

namespace {

std::string PemOf(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  // The memory BIO keeps ownership of data, so the bytes are copied into out before BIO_free
  // releases them.
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string PemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

// Builds one extension from OpenSSL's textual syntax, such as "critical,CA:TRUE". No configuration
// database is attached, so value has to be complete in itself.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("extension");
  // X509_add_ext stores a copy at the end of the list (-1), which leaves ext for this function to
  // free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Makes and signs an X.509 certificate that the caller must free. With a null issuer and
// issuer_key it is self-signed: its own subject becomes the issuer and its own key signs. The two
// times are offsets in seconds from now, so a negative not_after gives a certificate that has
// already expired.
X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial, long not_before,
               long not_after, const std::vector<std::string>& dns_names = {}) {
  X509* x = X509_new();
  // Versions are encoded from zero, so 2 means X.509 v3, the version that permits extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), not_before);
  X509_gmtime_adj(X509_getm_notAfter(x), not_after);
  X509_set_pubkey(x, key);
  // This points into x itself, so adding the entry changes the certificate directly. The subject
  // must be filled before it serves as the issuer name of a self-signed certificate.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer ? issuer : x;
  if (ca) {
    AddExt(x, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(x, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(x, iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(x, iss, NID_key_usage, "critical,digitalSignature");
    AddExt(x, iss, NID_ext_key_usage, "serverAuth,clientAuth");
    std::string names = "IP:127.0.0.1,DNS:localhost";
    for (const std::string& n : dns_names) names += ",DNS:" + n;
    AddExt(x, iss, NID_subject_alt_name, names.c_str());
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

}  // namespace

TestPKI MakePKI(const std::string& common_name) { return MakePKI(PKIOptions{.common_name = common_name}); }

TestPKI MakePKI(const PKIOptions& o) {
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* key = EVP_EC_gen("P-256");
  const long before = static_cast<long>(o.leaf_not_before.count());
  const long after = static_cast<long>(o.leaf_not_after.count());
  // The CA's span is wider than the leaf's at both ends and includes the present even when the
  // leaf's does not. For a leaf from -7200 to -3600, the CA runs from -10800 to 90000, so the
  // leaf's own expiry is the only one a client meets.
  const long ca_before = std::min(before, -3600L) - 3600;
  const long ca_after = std::max(after, 86400L) + 3600;
  // The optional root signs the CA and is then dropped. The PKI still returns just the CA, whose
  // issuer a client therefore cannot find in ca_pem. Without this option both pointers stay null,
  // which makes MakeCert self-sign the CA and the free calls do nothing.
  EVP_PKEY* root_key = o.ca_issued_by_other_root ? EVP_EC_gen("P-256") : nullptr;
  X509* root =
      root_key ? MakeCert(root_key, "veltrano test root", nullptr, nullptr, true, 3, ca_before, ca_after) : nullptr;
  X509* ca = MakeCert(ca_key, o.ca_common_name.c_str(), root, root_key, true, 1, ca_before, ca_after);
  X509_free(root);
  EVP_PKEY_free(root_key);
  X509* leaf = MakeCert(key, o.common_name.c_str(), ca, ca_key, false, 2, before, after, o.dns_names);
  TestPKI p{PemOf(ca), PemOf(leaf), PemOf(key)};
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(key);
  return p;
}

std::shared_ptr<TlsConfig> ServerTLS(const TestPKI& pki, TlsVersion min) {
  auto tls = TlsConfig::New(TlsOptions{.MinVersion = min,
                                       .MaxVersion = TlsVersion::kTLS13,
                                       .CertificatePEM = pki.cert_pem,
                                       .PrivateKeyPEM = pki.key_pem});
  // Fixture setup reports failure by throwing, so a test stops here instead of going on with null
  // settings.
  if (!tls) throw std::runtime_error("test TLS settings: " + tls.error().Text());
  return *tls;
}

namespace {

// A socket to addr with options set before the connection is made (a receive window must be set
// before the handshake to take effect), or -1.
int DialWith(const std::string& addr, int rcvbuf) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Zero leaves the system's default buffer in place, which is what Dial asks for.
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hp->port)));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closes fd as well, so the caller must forget the descriptor afterwards. Lingering switched on
// with a time of zero makes close drop unsent data instead of finishing the connection in order.
void Reset(int fd) {
  linger l{1, 0};  // close sends RST
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Repeats send because one call may take only part of the data. An error ends it silently, since
// the other side may hang up first in these tests; MSG_NOSIGNAL keeps that from killing the
// process with SIGPIPE.
void SendAll(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

int Dial(const std::string& addr) { return DialWith(addr, 0); }

int DialFrom(const std::string& from, const std::string& addr) {
  auto hp = net::SplitHostPort(addr);
  if (!hp) return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The source port stays zero, so bind fixes just the address and the kernel picks a free port.
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hp->port)));
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The timeout restarts with each chunk, so a peer that keeps sending can hold this call far longer
// than timeout_ms. Silence, end of stream and a socket error all end it alike; ClosedByServer is
// the call that tells them apart.
std::string ReadAvailable(int fd, int timeout_ms) {
  std::string out;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string RawExchange(const std::string& addr, const std::string& request, int timeout_ms) {
  int fd = Dial(addr);
  if (fd < 0) return "<dial failed>";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out = ReadAvailable(fd, timeout_ms);
  ::close(fd);
  return out;
}

RunningServer::RunningServer(ServerConfig cfg) {
  server_ = std::make_unique<Server>(std::move(cfg));
  auto l = Listener::Listen("127.0.0.1:0");
  if (!l) throw std::runtime_error(l.error().Text());
  // The real port is read before the thread starts, so addr() is valid as soon as the constructor
  // returns.
  addr_ = (*l)->Addr();
  // The thread keeps its own reference to the listener and writes result_, which is read only
  // after the join.
  th_ = std::thread([this, l = *l] { result_ = server_->Serve(l); });
}

Error RunningServer::Join() {
  if (!joined_ && th_.joinable()) th_.join();
  joined_ = true;
  return result_;
}

// Close has to come before Join, which waits for Serve to return. The server is destroyed last
// because the thread uses it until then.
RunningServer::~RunningServer() {
  (void)server_->Close();
  (void)Join();  // a test that cares has joined and checked the result already
  server_.reset();
}

ServerConfig BasicConfig(std::shared_ptr<Handler> h) {
  ServerConfig c;
  c.Handler = std::move(h);
  c.MaxHeaderBytes = 16 << 10;
  c.MaxBodyBytes = 1 << 20;
  c.ReadHeaderTimeout = std::chrono::seconds(5);
  c.IdleTimeout = std::chrono::seconds(5);
  c.ErrorLog = [](std::string_view) {};  // failed handshakes are expected in these tests
  return c;
}

// The constructor is private, so make_unique cannot reach it and the factories call new
// themselves. A failed dial still gives a Peer, with ok() false.
std::unique_ptr<Peer> Peer::Silent(const std::string& addr) { return std::unique_ptr<Peer>(new Peer(Dial(addr))); }

std::unique_ptr<Peer> Peer::HalfClosed(const std::string& addr, const std::string& bytes) {
  std::unique_ptr<Peer> p(new Peer(Dial(addr)));
  if (p->ok()) {
    // Shutting only the sending side leaves the socket open for receiving, so Read can still
    // collect the server's answer.
    SendAll(p->fd_, bytes);
    ::shutdown(p->fd_, SHUT_WR);
  }
  return p;
}

std::unique_ptr<Peer> Peer::NonReading(const std::string& addr, const std::string& bytes) {
  // The small buffer is a request: Linux doubles the value and applies a minimum, so the server
  // can still send somewhat more than 1024 bytes before its writes stall.
  std::unique_ptr<Peer> p(new Peer(DialWith(addr, 1024)));
  if (p->ok()) SendAll(p->fd_, bytes);
  return p;
}

std::unique_ptr<Peer> Peer::Resetting(const std::string& addr, const std::string& bytes) {
  std::unique_ptr<Peer> p(new Peer(Dial(addr)));
  if (p->ok()) {
    SendAll(p->fd_, bytes);
    Reset(p->fd_);
    // The negative value keeps the destructor from closing a descriptor number that may already
    // belong to another socket, and makes Read return an empty string at once.
    p->fd_ = -2;  // gone on purpose; ok() stays false for reads
  }
  return p;
}

std::unique_ptr<Peer> Peer::ByteASecond(const std::string& addr, const std::string& bytes,
                                        std::chrono::milliseconds interval) {
  std::unique_ptr<Peer> p(new Peer(Dial(addr)));
  if (!p->ok()) return p;
  // The thread may hold a plain pointer because the destructor joins it before the Peer goes away.
  // The bytes are copied into the lambda, since the caller's string may be gone by then.
  Peer* raw = p.get();
  p->th_ = std::thread([raw, bytes, interval] {
    for (char c : bytes) {
      if (::send(raw->fd_, &c, 1, MSG_NOSIGNAL) != 1) return;
      ++raw->sent_;
      auto until = std::chrono::steady_clock::now() + interval;
      // The interval is slept in slices of at most 10 ms, so the destructor's stop flag is noticed
      // quickly even when the interval is a second or more.
      while (std::chrono::steady_clock::now() < until) {
        if (raw->stop_.load()) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(10), until - std::chrono::steady_clock::now()));
      }
    }
  });
  return p;
}

std::unique_ptr<Peer> Peer::ResetMidBody(const std::string& addr, const std::string& head, const std::string& body_part,
                                         std::chrono::milliseconds wait) {
  std::unique_ptr<Peer> p(new Peer(Dial(addr)));
  if (p->ok()) {
    SendAll(p->fd_, head + body_part);
    // The pause gives the server time to read the head and start on the body, so that the reset
    // arrives during that read.
    std::this_thread::sleep_for(wait);
    Reset(p->fd_);
    p->fd_ = -2;
  }
  return p;
}

Peer::~Peer() {
  stop_ = true;
  // The join comes before close because the sending thread still uses fd_.
  if (th_.joinable()) th_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string Peer::Read(int timeout_ms) {
  if (fd_ < 0) return "";
  std::string got = ReadAvailable(fd_, timeout_ms);
  received_ += got;
  return got;
}

// Uses one fixed deadline, so arriving data does not extend the wait as it does in ReadAvailable.
bool Peer::ClosedByServer(int timeout_ms) {
  if (fd_ < 0) return false;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  while (true) {
    // Rounding up keeps a last fraction of a millisecond usable: 0.4 ms left becomes 1, where
    // truncation would give 0 and end the wait early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd pf{fd_, POLLIN, 0};
    if (::poll(&pf, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    // A reset shows up as a failed recv (ECONNRESET) and counts as closed; EAGAIN and EINTR say
    // nothing about the connection.
    if (n < 0) return errno != EAGAIN && errno != EINTR;
    received_.append(buf, static_cast<std::size_t>(n));
  }
}

HostileListener::HostileListener(Kind kind) : kind_(kind) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (kind_ == Kind::kNonReading) {
    int small = 1024;  // inherited by accepted sockets
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0)
    throw std::runtime_error("hostile listener: bind");
  // The bind used port 0, so the port the kernel chose has to be read back here.
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  addr_ = "127.0.0.1:" + std::to_string(port_);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because Run uses the listening socket, the wake descriptor and kind_ from its
  // first step.
  th_ = std::thread([this] { Run(); });
}

// Waits without a time limit on both the listener and the eventfd; the latter becoming readable is
// the signal to end.
void HostileListener::Run() {
  while (true) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++accepted_;
    switch (kind_) {
      // Reset has already closed c, so continue keeps it out of held_, which the destructor
      // closes.
      case Kind::kResetting: Reset(c); continue;
      case Kind::kHalfClosed: ::shutdown(c, SHUT_WR); break;
      // Both kinds just hold the connection open; they differ in the receive buffer the
      // constructor set on the listening socket.
      case Kind::kSilent:
      case Kind::kNonReading: break;
    }
    std::lock_guard lock(mu_);
    held_.push_back(c);
  }
}

HostileListener::~HostileListener() {
  std::uint64_t one = 1;
  // An eventfd takes writes of eight bytes. The added count makes it readable, which wakes Run
  // from its poll.
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  if (th_.joinable()) th_.join();
  // The thread has ended by now, so held_ is read without the lock.
  for (int c : held_) ::close(c);
  ::close(fd_);
  ::close(wake_);
}

KeepAliveClient::KeepAliveClient(const std::string& addr, bool tls, const std::string& from)
    : fd_(DialFrom(from, addr)) {
  if (fd_ < 0) return;
  // Bounds each receive at ten seconds, TLS reads included, so a server that never answers fails
  // the test instead of hanging it.
  timeval limit{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (!tls) return;
  ctx_ = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  // ok_ starts out true for plain connections; with TLS it comes to depend on the handshake.
  ok_ = SSL_connect(ssl_) == 1;
}

KeepAliveClient::~KeepAliveClient() {
  // SSL_set_fd does not hand over ownership of the descriptor, so the socket is closed separately
  // below.
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

bool KeepAliveClient::Send(std::string_view bytes) {
  if (!ok()) return false;
  if (ssl_) return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// Takes one answer from buf_ and leaves later bytes there for the next call, so pipelined answers
// come out in order. For "HTTP/1.1 200 OK", "Content-Length: 5" and body "hello", the head ends at
// offset 34, the body starts at 38 and 43 bytes are erased.
std::string KeepAliveClient::Answer() {
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (!Fill()) return "<no head>";
  std::string head = buf_.substr(0, end);
  auto at = head.find("Content-Length: ");
  if (at == std::string::npos) return "<no length>";
  // The 16 skips "Content-Length: " including its space; stoul stops at the first character that
  // is not a digit, such as the CR before a further header. The search is case-sensitive, so the
  // server must spell the header this way.
  std::size_t len = std::stoul(head.substr(at + 16));
  while (buf_.size() < end + 4 + len)
    if (!Fill()) return "<short body>";
  std::string body = buf_.substr(end + 4, len);
  buf_.erase(0, end + 4 + len);
  return body;
}

// Call this after the expected answers have been read: a byte that arrives here is consumed
// without going into buf_, and the result is false. A timeout also gives false.
bool KeepAliveClient::ClosedByServer(int timeout_ms) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  char c;
  if (ssl_) return SSL_read(ssl_, &c, 1) <= 0;
  return ::recv(fd_, &c, 1, 0) == 0;
}

// Appends whatever one read returns, which may be part of an answer or several, so Answer loops
// until it has enough. End of stream, an error and the receive timeout all give false.
bool KeepAliveClient::Fill() {
  if (!ok()) return false;
  char tmp[16384];
  int n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : static_cast<int>(::recv(fd_, tmp, sizeof tmp, 0));
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

}  // namespace veltrano::http::httptest
