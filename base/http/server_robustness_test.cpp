// The server against malformed requests, hostile peers and load beyond its bounds.
#include <atomic>
#include <future>
#include <latch>

#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "base/http/httptest/httptest.h"
#include "base/http/server.h"
#include "base/http/transport.h"

namespace veltrano::http {
namespace {

using namespace httptest;
using ::testing::HasSubstr, ::testing::Not, ::testing::StartsWith;
using namespace std::chrono_literals;

// A TLS setting with a fresh certificate.
std::shared_ptr<TlsConfig> TestTLS(std::optional<TlsVersion> min = std::nullopt) {
  auto pki = MakePKI();
  TlsOptions o;
  if (min) o.MinVersion = *min;
  o.CertificatePEM = pki.cert_pem;
  o.PrivateKeyPEM = pki.key_pem;
  return TlsConfig::New(o).value();
}

int CountOf(const std::string& text, std::string_view what) {
  int n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Answers with the path and the body it read, or 400 with the body's error.
std::shared_ptr<Handler> Echo(std::atomic<int>* served = nullptr) {
  return MakeHandler([served](ResponseWriter& w, Request& r) {
    if (served) ++*served;
    auto body = r.ReadAll();
    if (!body) {
      WriteError(w, "body: " + body.error().Text(), kStatusBadRequest);
      return;
    }
    (void)w.Write(r.URL.Path + ":" + *body);
  });
}

TEST(ServerMalformed, RefusesFramingThatCouldSmuggleARequest) {
  std::atomic<int> served{0};
  RunningServer srv(BasicConfig(Echo(&served)));
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string te;
    std::string status;
  };
  for (const Case& c : std::vector<Case>{{"gzip", "501 Not Implemented"},
                                         {"chunked, gzip", "501 Not Implemented"},
                                         {"gzip, chunked", "501 Not Implemented"},
                                         {"chunked,,", "400 Bad Request"},
                                         {"chunked;q=1", "400 Bad Request"}}) {
    SCOPED_TRACE(c.te);
    served = 0;
    std::string got = RawExchange(srv.addr(), "POST /a HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: " + c.te +
                                                  "\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + smuggled);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 " + c.status + "\r\n"));
    EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(CountOf(got, "HTTP/1.1 "), 1) << got;
    EXPECT_EQ(served.load(), 0);
  }

  struct Raw {
    const char* name;
    std::string request;
    std::string status;
  };
  for (const Raw& c : std::vector<Raw>{
           {"chunked on HTTP/1.0", "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
            "400 Bad Request"},
           {"both lengths", "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
            "400 Bad Request"},
           {"lengths that differ", "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 6\r\n\r\nhello",
            "400 Bad Request"},
           {"a space in Host", "GET /a HTTP/1.1\r\nHost: a b\r\n\r\n", "400 Bad Request: malformed Host header"},
           {"a slash in Host", "GET /a HTTP/1.1\r\nHost: a/b\r\n\r\n", "400 Bad Request: malformed Host header"},
       }) {
    SCOPED_TRACE(c.name);
    served = 0;
    std::string got = RawExchange(srv.addr(), c.request + smuggled);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 " + c.status + "\r\n"));
    EXPECT_EQ(CountOf(got, "HTTP/1.1 "), 1) << got;
    EXPECT_EQ(served.load(), 0);
  }

  // Lengths that agree are one length.
  std::string agreed =
      RawExchange(srv.addr(), "POST /a HTTP/1.1\r\nHost: a\r\nContent-Length: 5, 5\r\nConnection: close\r\n\r\nhello");
  EXPECT_THAT(agreed, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(agreed, HasSubstr("/a:hello"));
}

// A chunked body and the answer it gets.
struct ChunkedCase {
  const char* name;
  std::string body;
  std::string status;
  std::string want;  // in the answer
};

// A server with the body limit whose reads must not wait for their timeout, and what it answers to a
// chunked body followed by a request that closes.
struct ChunkedServer {
  explicit ChunkedServer(std::int64_t max_body)
      : srv([&] {
          auto cfg = BasicConfig(Echo());
          cfg.MaxBodyBytes = max_body;
          cfg.ReadTimeout = 30s;  // a refusal must not wait for it
          return cfg;
        }()) {}
  std::string Post(const std::string& body) {
    return RawExchange(srv.addr(),
                       "POST /c HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + body +
                           "GET /next HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
                       5000);
  }
  RunningServer srv;
};

TEST(ServerMalformed, ChunkLinesAreBoundedAndStrict) {
  ChunkedServer srv(64 << 10);
  // Malformed framing is 400 whatever the handler makes of its read error; only a body past the cap is
  // 413. Either way the connection ends: the request after it is never served.
  for (const ChunkedCase& c : std::vector<ChunkedCase>{
           {"a flood of extension bytes", "1;" + std::string(1 << 20, 'a') + "\r\nx\r\n0\r\n\r\n", "400 Bad Request",
            "http: chunk line too long"},
           {"a size line of 4,097 bytes", std::string(4096, '0') + "1\r\nx\r\n0\r\n\r\n", "400 Bad Request",
            "http: chunk line too long"},
           {"5,000 leading zeros", std::string(5000, '0') + "1\r\nx\r\n0\r\n\r\n", "400 Bad Request",
            "http: chunk line too long"},
           {"a flood of leading zeros", std::string(1 << 20, '0') + "1\r\nx\r\n0\r\n\r\n", "400 Bad Request",
            "http: chunk line too long"},
           {"a long trailer field", "1\r\nx\r\n0\r\nX-T: " + std::string(8000, 't') + "\r\n\r\n", "400 Bad Request",
            "http: chunk line too long"},
           {"bare LF line ends", "5\nhello\n0\n\n", "400 Bad Request", "http: malformed chunked encoding"},
           {"a bad size", "zz\r\nhello\r\n0\r\n\r\n", "400 Bad Request", "http: malformed chunked encoding"},
           {"no CRLF after the data", "5\r\nhelloX\r\n0\r\n\r\n", "400 Bad Request",
            "http: malformed chunked encoding"},
           {"one byte over the cap",
            Sprintf("%x\r\n", (64 << 10) + 1) + std::string((64 << 10) + 1, 'b') + "\r\n0\r\n\r\n",
            "413 Request Entity Too Large", "http: request body too large"},
       }) {
    SCOPED_TRACE(c.name);
    auto t0 = Clock::now();
    std::string got = srv.Post(c.body);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 " + c.status + "\r\n"));
    EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(got, HasSubstr(c.want));
    EXPECT_EQ(CountOf(got, "HTTP/1.1 "), 1) << got;
    EXPECT_LT(Clock::now() - t0, 4s);
  }

  // A valid body with an extension and a trailer, and a body of exactly the cap, keep the connection.
  std::string valid = srv.Post("5;name=v\r\nhello\r\n0\r\nX-T: 1\r\n\r\n");
  EXPECT_THAT(valid, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(valid, HasSubstr("/c:hello"));
  EXPECT_THAT(valid, HasSubstr("/next:"));
  std::string full = srv.Post(Sprintf("%x\r\n", 64 << 10) + std::string(64 << 10, 'b') + "\r\n0\r\n\r\n");
  EXPECT_THAT(full, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(full, HasSubstr("/next:"));

  // Extensions count toward the body's cap: many short lines of them cannot pass it.
  std::string many;
  for (int i = 0; i < 200; ++i) many += "1;" + std::string(1000, 'e') + "\r\nx\r\n";
  std::string got = srv.Post(many + "0\r\n\r\n");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 413 Request Entity Too Large\r\n"));
  EXPECT_THAT(got, HasSubstr("http: request body too large"));
}

// Without a body limit the line cap still holds, and extensions and trailer fields past their allowance
// are refused as malformed, while a long stream with short extensions and a large chunk with a long one pass.
TEST(ServerMalformed, ChunkOverheadIsBoundedWithoutABodyLimit) {
  ChunkedServer srv(-1);
  const auto repeat = [](const std::string& part, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += part;
    return out;
  };
  for (const ChunkedCase& c : std::vector<ChunkedCase>{
           {"a flood of extension bytes", "1;" + std::string(1 << 20, 'a') + "\r\nx\r\n0\r\n\r\n", "400 Bad Request",
            "http: chunk line too long"},
           {"many lines of extensions", repeat("1;" + std::string(1000, 'e') + "\r\nx\r\n", 200) + "0\r\n\r\n",
            "400 Bad Request", "http: chunked encoding contains too much non-data"},
           {"many trailer fields", "1\r\nx\r\n0\r\n" + repeat("X-T: " + std::string(1000, 't') + "\r\n", 200) + "\r\n",
            "400 Bad Request", "http: chunked encoding contains too much non-data"},
           {"a long stream with short extensions", repeat("2;k=v\r\nxy\r\n", 20000) + "0\r\nX-T: 1\r\n\r\n", "200 OK",
            "/c:xyxy"},
           {"a large chunk with a long extension",
            "1000;" + std::string(4000, 'e') + "\r\n" + std::string(4096, 'b') + "\r\n0\r\n\r\n", "200 OK", "/c:bbbb"},
       }) {
    SCOPED_TRACE(c.name);
    std::string got = srv.Post(c.body);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 " + c.status + "\r\n"));
    EXPECT_THAT(got, HasSubstr(c.want));
    // A refusal ends the connection; a body that passes leaves it for the next request.
    EXPECT_EQ(CountOf(got, "HTTP/1.1 "), c.status == "200 OK" ? 2 : 1) << got.substr(0, 200);
  }
}

TEST(ServerMalformed, RefusesToStartWithoutAHeaderAndHandshakeLimit) {
  auto cfg = BasicConfig(Echo());
  cfg.ReadHeaderTimeout = 0s;
  Server s(cfg);
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  EXPECT_THAT(s.Serve(*l).Text(), HasSubstr("ReadHeaderTimeout"));
}

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(ServerHostile, AHalfClosedPeerThatStopsReadingDoesNotSpinTheWriter) {
  std::promise<Error> write_result;
  auto cfg = BasicConfig(MakeHandler([&](ResponseWriter& w, Request&) {
    std::string chunk(1 << 20, 'x');
    Error err;
    for (int i = 0; i < 512 && !err; ++i) {
      auto n = w.Write(chunk);
      if (!n) err = n.error();
    }
    write_result.set_value(err);
  }));
  cfg.WriteTimeout = 1500ms;
  RunningServer srv(cfg);
  auto peer = Peer::HalfClosed(srv.addr(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(peer->ok());
  std::this_thread::sleep_for(300ms);  // the windows fill up
  double cpu0 = ProcessCPUSeconds();
  auto res = write_result.get_future();
  ASSERT_EQ(res.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(res.get());  // the write limit ended it
  // Waiting for room to write costs no CPU, however long the peer's FIN has been there.
  EXPECT_LT(ProcessCPUSeconds() - cpu0, 0.4);
}

TEST(ServerHostile, ByteASecondPeersHoldNoWorkerAndAreCutAtTheHeaderLimit) {
  auto cfg = BasicConfig(Echo());
  cfg.ReadHeaderTimeout = 400ms;
  RunningServer srv(cfg);
  std::vector<std::unique_ptr<Peer>> slow;
  for (int i = 0; i < 20; ++i) slow.push_back(Peer::ByteASecond(srv.addr(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 50ms));
  std::this_thread::sleep_for(150ms);
  auto st = srv.server().Stats();
  EXPECT_EQ(st.BusyWorkers, 0);
  // The ones waiting in the epoll sets, one per core.
  EXPECT_LE(st.Workers, static_cast<int>(std::thread::hardware_concurrency()));
  // Others are served meanwhile.
  EXPECT_THAT(RawExchange(srv.addr(), "GET /fast HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"),
              HasSubstr("/fast:"));
  for (auto& p : slow) {
    EXPECT_TRUE(p->ClosedByServer(2000));
    EXPECT_EQ(p->received(), "");  // cut without an answer
    EXPECT_LT(p->sent(), 27u);     // not all of the head went out
  }
}

TEST(ServerHostile, SilentAndResettingPeersLeaveNothingBehind) {
  std::atomic<int> body_errors{0};
  std::latch reading(1);
  auto cfg = BasicConfig(MakeHandler([&](ResponseWriter& w, Request& r) {
    reading.count_down();
    auto body = r.ReadAll();
    if (!body) ++body_errors;
    (void)w.Write("x");
  }));
  cfg.ReadHeaderTimeout = 300ms;
  auto plain_cfg = cfg;
  cfg.TLS = TestTLS();
  RunningServer tls_srv(cfg);
  RunningServer plain(plain_cfg);

  // A TLS peer that never sends its ClientHello is closed at the handshake limit.
  auto silent = Peer::Silent(tls_srv.addr());
  auto t0 = Clock::now();
  EXPECT_TRUE(silent->ClosedByServer(3000));
  EXPECT_LT(Clock::now() - t0, 2s);

  // A peer that resets mid-body ends its handler's read with an error, not a hang.
  auto reset =
      Peer::ResetMidBody(plain.addr(), "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\n\r\n", "only part", 200ms);
  reading.wait();
  auto resetter = Peer::Resetting(plain.addr(), "GET / HTTP/1.1\r\nHo");
  auto deadline = Clock::now() + 3s;
  while ((plain.server().Stats().Conns > 0 || tls_srv.server().Stats().Conns > 0) && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(plain.server().Stats().Conns, 0);
  EXPECT_EQ(tls_srv.server().Stats().Conns, 0);
  EXPECT_EQ(body_errors.load(), 1);
}

// One request from the loopback address from on a connection of its own, and what came back.
std::string ExchangeFrom(const std::string& from, const std::string& addr, const std::string& request) {
  const int fd = DialFrom(from, addr);
  if (fd < 0) return "";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got = ReadAvailable(fd, 2000);
  ::close(fd);
  return got;
}

TEST(ServerHostile, OnePeersIdleSocketsLeaveTheOthersServed) {
  auto cfg = BasicConfig(Echo());
  cfg.MaxConns = 16;
  cfg.MaxConnsPerAddr = 4;
  RunningServer srv(cfg);
  std::vector<int> flood;
  for (int i = 0; i < 40; ++i) {
    flood.push_back(DialFrom("127.0.0.1", srv.addr()));
    ASSERT_GE(flood.back(), 0);
  }
  const auto settled = [&] {
    const ServerStats st = srv.server().Stats();
    return st.Conns == 4 && st.EvictedConns + st.RefusedConns == 36;
  };
  const auto deadline = Clock::now() + 5s;
  while (!settled() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(settled()) << "the peer holds no more than its share";
  EXPECT_GT(srv.server().Stats().EvictedConns, 0u) << "the oldest idle sockets made room for the newer";

  const std::string request = "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  EXPECT_THAT(ExchangeFrom("127.0.0.2", srv.addr(), request), HasSubstr("/ok:")) << "another peer is served";
  EXPECT_THAT(ExchangeFrom("127.0.0.1", srv.addr(), request), HasSubstr("/ok:")) << "and the flooding one too";
  // The first of the flood were closed by the server.
  pollfd p{.fd = flood.front(), .events = POLLIN, .revents = 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  char byte = 0;
  EXPECT_LE(::recv(flood.front(), &byte, 1, MSG_DONTWAIT), 0);
  for (int fd : flood) ::close(fd);
}

TEST(ServerHostile, FailedHandshakesLogOnceAnAddress) {
  std::atomic<int> lines{0};
  auto cfg = BasicConfig(Echo());
  cfg.TLS = TestTLS();
  cfg.ErrorLog = [&](std::string_view m) {
    if (m.find("TLS handshake error") != std::string_view::npos) ++lines;
  };
  RunningServer srv(cfg);
  for (int i = 0; i < 30; ++i) {
    for (const std::string from : {"127.0.0.1", "127.0.0.3"})
      EXPECT_THAT(ExchangeFrom(from, srv.addr(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n"), Not(HasSubstr("HTTP/1.1")));
  }
  EXPECT_EQ(lines.load(), 2);
}

TEST(ServerHostile, AFailedTLSSessionClosesTheConnectionInsteadOfServingPlainText) {
  std::vector<std::string> logs;
  std::mutex mu;
  auto cfg = BasicConfig(Echo());
  cfg.TLS = TestTLS();
  cfg.ErrorLog = [&](std::string_view m) {
    std::lock_guard lock(mu);
    logs.emplace_back(m);
  };
  RunningServer srv(cfg);
  internal::fail_ssl_new_for_test = 1;
  std::string got = RawExchange(srv.addr(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 1000);
  internal::fail_ssl_new_for_test = 0;
  EXPECT_THAT(got, Not(HasSubstr("HTTP/1.1")));
  std::lock_guard lock(mu);
  ASSERT_FALSE(logs.empty());
  EXPECT_THAT(logs[0], HasSubstr("TLS session"));
}

// Run under ThreadSanitizer, this shows a race on the closed flag of a hijacked connection.
TEST(ServerHostile, AHijackedConnectionWritesWhileAnotherThreadClosesIt) {
  std::promise<void> done;
  RunningServer srv(BasicConfig(MakeHandler([&](ResponseWriter& w, Request&) {
    auto conn = ResponseController(w).Hijack();
    ASSERT_TRUE(conn.has_value());
    std::thread writer([c = *conn] {
      for (int i = 0; i < 200; ++i)
        if (!c->Write("x")) break;
    });
    std::this_thread::sleep_for(1ms);
    (void)(*conn)->Close();
    writer.join();
    done.set_value();
  })));
  auto peer = Peer::NonReading(srv.addr(), "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

// A TLS 1.2 client offering only the given suites: whether the handshake succeeds.
bool Handshakes12(const std::string& addr, const char* ciphers, bool tls12_only = true) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  if (tls12_only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, ciphers);
  int fd = Dial(addr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  bool ok = SSL_connect(ssl) == 1;
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return ok;
}

TEST(ServerTLSDefaults, RecordsReadAheadTogetherAreServedInOrder) {
  auto cfg = BasicConfig(Echo());
  cfg.TLS = TestTLS();
  RunningServer srv(cfg);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  int fd = Dial(srv.addr());
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  std::string got;
  auto read_until = [&](std::string_view want) {
    char buf[4096];
    while (got.find(want) == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  };
  auto put = [&](std::string_view bytes) { return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) > 0; };
  // A lone request first: the connection gives its buffers back after it and must still serve the next.
  ASSERT_TRUE(put("GET /first HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_TRUE(read_until("/first:"));
  // Then three records in one segment: a request, a request head and its body, all read ahead at once.
  int on = 1, off = 0;
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
  ASSERT_TRUE(put("GET /a HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(put("POST /b HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n"));
  ASSERT_TRUE(put("hello"));
  ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  EXPECT_TRUE(read_until("/b:hello")) << got;
  EXPECT_LT(got.find("/a:"), got.find("/b:hello"));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
}

TEST(ServerTLSDefaults, TLS13ByDefaultAndOnlyForwardSecretAEADUnder12) {
  auto make = [&](std::optional<TlsVersion> min) {
    auto cfg = BasicConfig(Echo());
    cfg.TLS = TestTLS(min);
    return cfg;
  };
  RunningServer by_default(make(std::nullopt));
  EXPECT_FALSE(Handshakes12(by_default.addr(), "ECDHE-ECDSA-AES128-GCM-SHA256"));
  EXPECT_TRUE(Handshakes12(by_default.addr(), "ECDHE-ECDSA-AES128-GCM-SHA256", false));  // 1.3

  RunningServer with12(make(TlsVersion::kTLS12));
  EXPECT_TRUE(Handshakes12(with12.addr(), "ECDHE-ECDSA-AES128-GCM-SHA256"));
  EXPECT_TRUE(Handshakes12(with12.addr(), "ECDHE-ECDSA-CHACHA20-POLY1305"));
  EXPECT_FALSE(Handshakes12(with12.addr(), "ECDHE-ECDSA-AES128-SHA"));
  EXPECT_FALSE(Handshakes12(with12.addr(), "ECDHE-ECDSA-AES128-SHA256"));
}

int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

TEST(ServerPool, IdleConnectionsHoldNoThread) {
  auto cfg = BasicConfig(Echo());
  cfg.IdleTimeout = 60s;
  RunningServer srv(cfg);
  // One request first, so the pool's threads are there before counting.
  EXPECT_THAT(RawExchange(srv.addr(), "GET /w HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"), HasSubstr("/w:"));
  int before = ThreadCount();
  // Each connection serves one request, one after the other, and then stays open, idle.
  std::vector<int> fds;
  for (int i = 0; i < 200; ++i) {
    int fd = Dial(srv.addr());
    ASSERT_GE(fd, 0);
    std::string req = "GET /k HTTP/1.1\r\nHost: a\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_THAT(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), HasSubstr("/k:"));
    fds.push_back(fd);
  }
  EXPECT_EQ(srv.server().Stats().Conns, 200);
  // At most a spare per epoll set, and a few more that a loaded machine makes the pool start while the
  // requests run; never one per connection.
  EXPECT_LE(ThreadCount() - before, 8);
  for (int fd : fds) ::close(fd);
}

TEST(ServerPool, BlockingHandlersGrowThePoolThenTheQueueThen503) {
  std::latch release(1);
  std::atomic<int> running{0};
  auto cfg = BasicConfig(MakeHandler([&](ResponseWriter& w, Request&) {
    ++running;
    release.wait();
    (void)w.Write("done");
  }));
  cfg.MaxWorkers = 3;
  cfg.MaxQueue = 1;
  RunningServer srv(cfg);
  const std::string req = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  std::vector<int> fds;
  auto send_one = [&] {
    int fd = Dial(srv.addr());
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    fds.push_back(fd);
  };
  for (int i = 0; i < 3; ++i) send_one();
  auto deadline = Clock::now() + 3s;
  while (running.load() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(running.load(), 3);  // all three block at once
  send_one();                    // waits in the queue
  deadline = Clock::now() + 3s;
  while (srv.server().Stats().Queued < 1 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(srv.server().Stats().Queued, 1);
  send_one();  // over the queue
  std::string refused = ReadAvailable(fds.back(), 2000);
  EXPECT_THAT(refused, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(refused, HasSubstr("Retry-After: 1\r\n"));
  EXPECT_EQ(srv.server().Stats().Overloaded, 1u);
  release.count_down();
  for (int i = 0; i < 4; ++i) EXPECT_THAT(ReadAvailable(fds[static_cast<std::size_t>(i)], 2000), HasSubstr("done"));
  EXPECT_EQ(running.load(), 4);
  for (int fd : fds) ::close(fd);
}

TEST(ServerPool, RequestsReadyTogetherWithABlockingOneAreAnsweredWhileItBlocks) {
  std::latch release(1);
  auto cfg = BasicConfig(MakeHandler([&](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/block") release.wait();
    (void)w.Write(r.URL.Path);
  }));
  Server srv(cfg);
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  // Every request is in before the server accepts, so that a worker's one wait takes several of them,
  // the blocking one first; one core gives the server one epoll set.
  std::vector<int> fds;
  for (int i = 0; i < 9; ++i) {
    fds.push_back(Dial((*l)->Addr()));
    std::string req =
        std::string("GET ") + (i == 0 ? "/block" : "/quick") + " HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(fds.back(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  std::thread serving([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    (void)srv.Serve(*l);
  });
  // Read at once, each closed when answered, so that the server's lingering closes do not add up.
  std::vector<std::future<std::string>> quick;
  for (std::size_t i = 1; i < fds.size(); ++i)
    quick.push_back(std::async(std::launch::async, [fd = fds[i]] {
      std::string got = ReadAvailable(fd, 5000);
      ::close(fd);
      return got;
    }));
  for (auto& q : quick) EXPECT_THAT(q.get(), HasSubstr("/quick"));
  release.count_down();
  EXPECT_THAT(ReadAvailable(fds[0], 5000), HasSubstr("/block"));
  ::close(fds[0]);
  (void)srv.Close();
  serving.join();
}

TEST(ServerPool, GrowsPastTheCoresWhenEveryHandlerBlocks) {
  constexpr int kBlocked = 40;  // more than the workers started at once on any machine here
  std::latch all(kBlocked);
  auto cfg = BasicConfig(MakeHandler([&](ResponseWriter& w, Request&) {
    all.arrive_and_wait();  // returns only once every request runs at the same time
    (void)w.Write("together");
  }));
  RunningServer srv(cfg);
  std::vector<int> fds;
  const std::string req = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < kBlocked; ++i) {
    fds.push_back(Dial(srv.addr()));
    (void)::send(fds.back(), req.data(), req.size(), MSG_NOSIGNAL);
  }
  auto t0 = Clock::now();
  for (int fd : fds) {
    EXPECT_THAT(ReadAvailable(fd, 5000), HasSubstr("together"));
    ::close(fd);
  }
  EXPECT_LT(Clock::now() - t0, 4s);
}

// Handlers that compute rather than wait are not blocked, however long they run or wait for a core:
// another worker would only take a core from them.
TEST(ServerPool, HandlersBusyOnTheCoresDoNotGrowThePool) {
  auto cfg = BasicConfig(MakeHandler([](ResponseWriter& w, Request&) {
    const auto end = Clock::now() + 40ms;
    while (Clock::now() < end) {
    }
    (void)w.Write("computed");
  }));
  RunningServer srv(cfg);
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  std::vector<int> fds;
  const std::string req = "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  for (int i = 0; i < 2 * cores; ++i) {
    fds.push_back(Dial(srv.addr()));
    (void)::send(fds.back(), req.data(), req.size(), MSG_NOSIGNAL);
  }
  for (int fd : fds) {
    EXPECT_THAT(ReadAvailable(fd, 10000), HasSubstr("computed"));
    ::close(fd);
  }
  EXPECT_LE(srv.server().Stats().Workers, cores);  // one in each epoll set
}

// Answers with the path; a request for /hold first waits for release, counted in running.
std::shared_ptr<Handler> HoldOnPath(std::latch& release, std::atomic<int>& running) {
  return MakeHandler([&release, &running](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/hold") {
      ++running;
      release.wait();
    }
    (void)w.Write(r.URL.Path + ":");
  });
}

// Frees the handlers waiting on a latch once, at the latest when the test ends, so that a failed check
// does not leave the server waiting for them.
class Release {
 public:
  explicit Release(std::latch& l) : l_(l) {}
  ~Release() { Now(); }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  void Now() {
    if (!done_) l_.count_down();
    done_ = true;
  }

 private:
  std::latch& l_;
  bool done_ = false;
};

// Connections over MaxConns make room by closing the oldest that sent nothing; over requests in progress
// the newcomer is closed at once and counted.
TEST(ServerPool, ConnectionsOverMaxConnsEvictTheSilentAndAreRefusedOverRequestsInProgress) {
  std::latch release(1);
  std::atomic<int> running{0};
  auto cfg = BasicConfig(HoldOnPath(release, running));
  cfg.MaxConns = 2;
  RunningServer srv(cfg);
  Release freed(release);
  auto a = Peer::Silent(srv.addr());
  auto b = Peer::Silent(srv.addr());
  auto deadline = Clock::now() + 2s;
  while (srv.server().Stats().Conns < 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  auto c = Peer::Silent(srv.addr());
  EXPECT_TRUE(a->ClosedByServer(1000)) << "the oldest silent connection made room";
  EXPECT_FALSE(b->ClosedByServer(50));
  EXPECT_FALSE(c->ClosedByServer(50));
  EXPECT_EQ(srv.server().Stats().EvictedConns, 1u);
  b.reset();
  c.reset();

  const std::string hold = "GET /hold HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  std::vector<int> held;
  deadline = Clock::now() + 2s;
  while (srv.server().Stats().Conns > 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 2; ++i) {
    held.push_back(Dial(srv.addr()));
    (void)::send(held.back(), hold.data(), hold.size(), MSG_NOSIGNAL);
  }
  deadline = Clock::now() + 3s;
  while (running.load() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(running.load(), 2);
  auto over = Peer::Silent(srv.addr());
  EXPECT_TRUE(over->ClosedByServer(1000));
  EXPECT_EQ(srv.server().Stats().RefusedConns, 1u);
  freed.Now();
  for (int fd : held) {
    EXPECT_THAT(ReadAvailable(fd, 2000), HasSubstr("/hold:")) << "requests in progress keep their connections";
    ::close(fd);
  }
  deadline = Clock::now() + 2s;
  while (srv.server().Stats().Conns > 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_THAT(RawExchange(srv.addr(), "GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n"), HasSubstr("/ok:"));
}

// A keep-alive GET of path.
std::string Get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: a\r\n\r\n"; }

// Idle sockets from many addresses, each within its own share, fill the total: the newest of them and
// the workstations still get in, by closing the oldest that never completed a handshake.
TEST(ServerHostile, IdleSocketsFromManyAddressesLeaveWorkstationsServed) {
  constexpr int kFlood = 1100, kAddresses = 17;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2 * kFlood + 256) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4 * kFlood);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 2 * kFlood + 256)
    GTEST_SKIP() << "needs " << 2 * kFlood + 256 << " open files, has " << files.rlim_cur;

  std::latch release(1);
  std::atomic<int> running{0};
  auto cfg = BasicConfig(HoldOnPath(release, running));
  cfg.TLS = TestTLS();
  cfg.MaxConns = 1024;
  cfg.MaxConnsPerAddr = 64;
  cfg.ReadHeaderTimeout = 60s;  // no timeout ends the flood while the test runs
  cfg.IdleTimeout = 60s;
  RunningServer srv(cfg);
  Release freed(release);

  KeepAliveClient busy(srv.addr(), true, "127.0.1.1");  // a request in progress
  ASSERT_TRUE(busy.Send(Get("/hold")));
  KeepAliveClient idle(srv.addr(), true, "127.0.1.2");  // a keep-alive connection between requests
  ASSERT_TRUE(idle.Send(Get("/first")));
  ASSERT_THAT(idle.Answer(), HasSubstr("/first:"));
  auto deadline = Clock::now() + 3s;
  while (running.load() < 1 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(running.load(), 1);

  std::vector<int> flood;
  for (int i = 0; i < kFlood; ++i) {
    const int fd = DialFrom("127.0.0." + std::to_string(1 + i % kAddresses), srv.addr());
    ASSERT_GE(fd, 0) << i;
    flood.push_back(fd);
  }
  const auto settled = [&] {
    const ServerStats st = srv.server().Stats();
    return st.Conns <= cfg.MaxConns && st.EvictedConns + st.RefusedConns + static_cast<std::uint64_t>(st.Conns) ==
                                           static_cast<std::uint64_t>(kFlood) + 2;
  };
  deadline = Clock::now() + 10s;
  while (!settled() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(settled());
  EXPECT_EQ(srv.server().Stats().RefusedConns, 0u) << "every newcomer found a silent socket to replace";

  KeepAliveClient workstation(srv.addr(), true, "127.0.0.18");
  ASSERT_TRUE(workstation.ok()) << "a workstation's handshake goes through the flood";
  ASSERT_TRUE(workstation.Send(Get("/ok")));
  EXPECT_THAT(workstation.Answer(), HasSubstr("/ok:"));
  ASSERT_TRUE(idle.Send(Get("/again")));
  EXPECT_THAT(idle.Answer(), HasSubstr("/again:")) << "the keep-alive connection was kept";
  freed.Now();
  EXPECT_THAT(busy.Answer(), HasSubstr("/hold:")) << "the request in progress completes";
  for (int fd : flood) ::close(fd);
}

}  // namespace
}  // namespace veltrano::http
