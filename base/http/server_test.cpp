/*
 * Drives the HTTP server from the client side over loopback sockets. Apart from the test that
 * expects startup to be refused, the tests put a handler into a config, start a RunningServer and
 * act as its client. Plain HTTP tests send hand-written bytes and match the raw reply, so framing,
 * order and connection closing are visible; the TLS tests go through Client with a CurlTransport.
 * Handlers run concurrently with the test body, so the two meet through atomics, latches, promises
 * and a mutex-guarded log. Those objects are declared before the server so that they are destroyed
 * after it; keep that order.
 */
#include "base/http/server.h"

#include <atomic>
#include <future>
#include <latch>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/http/client.h"
#include "base/http/httptest/httptest.h"
#include "base/panic.h"

namespace veltrano::http {
namespace {

using httptest::BasicConfig;
using httptest::RawExchange;
using httptest::RunningServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// One handler picks its behaviour by path, and the table sends a raw request for each framing
// rule. Expectations inside the handler guard what the writer reports, while the table guards the
// bytes on the wire.
TEST(Server, FramesAnswersLikeTheStandardServer) {
  RunningServer srv(BasicConfig(MakeHandler([](ResponseWriter& w, Request& r) {
    if (r.URL.Path == "/small") {
      (void)w.Write("hello");
    } else if (r.URL.Path == "/big") {
      (void)w.Write(std::string(10000, 'x'));
    } else if (r.URL.Path == "/hints") {
      w.Header().Set("Link", "</app.css>; rel=preload");
      // An interim status does not use up the answer: the header map stays editable, and a second
      // WriteHeader sends the final status. Link is deleted in between so that it appears in the
      // 103 block only.
      w.WriteHeader(kStatusEarlyHints);
      w.Header().Del("Link");
      w.WriteHeader(kStatusNoContent);
      // A 204 answer may not carry a body, so even one byte is refused with an error.
      EXPECT_TRUE(errors::Is(w.Write("x").error(), kErrBodyNotAllowed));
    } else if (r.URL.Path == "/declared") {
      w.Header().Set("Content-Length", "3");
      // Seven bytes against a declared length of 3 are refused as a whole, not cut to three. The
      // refusal uses up none of the length, so "abc" still fits exactly.
      EXPECT_TRUE(errors::Is(w.Write("toolong").error(), kErrContentLength));
      (void)w.Write("abc");
    } else if (r.URL.Path == "/echo") {
      // For the chunked row, the chunks "abc" and "de" join to "abcde", and the length shows as -1
      // because none was declared. The absolute target's host, b.example, wins over the "Host: a"
      // field.
      auto body = r.ReadAll();
      (void)w.Write(Sprintf("%s %s %s host=%s len=%d body=%s", r.Method, r.URL.Path, r.URL.RawQuery, r.Host,
                            r.ContentLength, body.value_or("<err>")));
    }
  })));

  struct Case {
    const char* name;
    std::string request;
    // Each string must occur somewhere in the raw reply; order is checked only within a single
    // string. In the chunked row, 2710 is hexadecimal for 10000, so the whole body is expected as
    // one chunk.
    std::vector<std::string> want;
    // None of these may occur in the reply. In the interim row, the string running from Link into
    // Date catches a Link field that leaks into the final header.
    std::vector<std::string> absent;
  } cases[] = {
      {"short answer gets a length and a sniffed type",
       "GET /small HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "Content-Type: text/plain; charset=utf-8\r\n",
        "Date: ", "Connection: close\r\n", "\r\n\r\nhello"},
       {"Transfer-Encoding"}},
      {"long answer is chunked",
       "GET /big HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {"Transfer-Encoding: chunked\r\n", "\r\n2710\r\n", "\r\n0\r\n\r\n"},
       {"Content-Length"}},
      {"HEAD sends the header only",
       "HEAD /small HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n"},
       {"hello"}},
      {"interim answer before the final one",
       "GET /hints HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {"HTTP/1.1 103 Early Hints\r\nLink: </app.css>; rel=preload\r\n\r\nHTTP/1.1 204 No Content\r\n"},
       {"Content-Length", "Link: </app.css>; rel=preload\r\nDate"}},
      {"declared length is enforced",
       "GET /declared HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
       {"Content-Length: 3\r\n", "\r\n\r\nabc"},
       {"toolong"}},
      {"chunked request body and absolute target",
       "POST http://b.example/echo?q=1 HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       {"POST /echo q=1 host=b.example len=-1 body=abcde"},
       {}},
      {"100 Continue before the body is read",
       "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
       {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", "body=hi"},
       {}},
      {"missing Host on HTTP/1.1",
       "GET / HTTP/1.1\r\n\r\n",
       {"HTTP/1.1 400 Bad Request: missing required Host header\r\n", "Connection: close"},
       {}},
      {"garbage request line", "NOT HTTP\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n"}, {}},
      {"HTTP/1.0 closes by default",
       "GET /small HTTP/1.0\r\n\r\n",
       {"HTTP/1.0 200 OK\r\n", "Content-Length: 5"},
       {"keep-alive"}},
  };
  for (const auto& c : cases) {
    // Nearly all rows ask for a close, use HTTP/1.0 or are malformed, so the server ends the
    // connection after one exchange.
    std::string got = RawExchange(srv.addr(), c.request);
    for (const auto& w : c.want) EXPECT_THAT(got, HasSubstr(w)) << c.name;
    for (const auto& a : c.absent) EXPECT_THAT(got, Not(HasSubstr(a))) << c.name;
  }
}

// Three requests go out in one piece, so the server must find each boundary itself. If it took
// more or less than the three body bytes of /one, the next request line would be misread.
TEST(Server, KeepsConnectionsAliveAndServesPipelinedRequests) {
  // Atomic because the handler increments it outside the test's own thread.
  std::atomic<int> served{0};
  RunningServer srv(BasicConfig(MakeHandler([&](ResponseWriter& w, Request& r) {
    ++served;
    auto body = r.ReadAll();
    (void)w.Write(r.URL.Path + ":" + body.value_or("?"));
  })));
  std::string got = RawExchange(srv.addr(),
                                "POST /one HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"
                                "GET /two HTTP/1.1\r\nHost: a\r\n\r\n"
                                "GET /three HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(got, HasSubstr("/one:abc"));
  EXPECT_THAT(got, HasSubstr("/two:"));
  EXPECT_THAT(got, HasSubstr("/three:"));
  // Counting handler calls as well as matching text shows that no request was dropped or served
  // twice.
  EXPECT_EQ(served.load(), 3);
}

TEST(Server, EnforcesTheCallersSizeLimits) {
  auto cfg = BasicConfig(MakeHandler([](ResponseWriter& w, Request& r) {
    auto body = r.ReadAll();
    if (!body) {
      auto* mbe = errors::As<MaxBytesError>(body.error());
      // ASSERT in a handler only returns from the handler; the test body carries on and fails on
      // the missing answer.
      ASSERT_NE(mbe, nullptr) << body.error().Text();
      EXPECT_EQ(mbe->Limit, 1000);
      EXPECT_EQ(body.error().Text(), "http: request body too large");
      // The server leaves the status to the handler: reading fails with MaxBytesError, and the
      // handler turns that into the 413 matched below.
      WriteError(w, "too large", kStatusRequestEntityTooLarge);
      return;
    }
    (void)w.Write(Sprintf("got %d", static_cast<int>(body->size())));
  }));
  cfg.MaxBodyBytes = 1000;
  cfg.MaxHeaderBytes = 1000;
  RunningServer srv(cfg);

  std::string ok =
      RawExchange(srv.addr(), "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" +
                                  std::string(1000, 'b'));
  // The limit is inclusive: a body of exactly 1000 bytes passes.
  EXPECT_THAT(ok, HasSubstr("got 1000"));

  // One byte over: refused by the handler, and the connection is not reused.
  std::string over = RawExchange(srv.addr(), "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n" +
                                                 std::string(1001, 'b') + "GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_THAT(over, StartsWith("HTTP/1.1 413 Request Entity Too Large\r\n"));
  EXPECT_THAT(over, HasSubstr("Connection: close\r\n"));
  // Searching from offset 5 skips the first status line, so a hit would be a second answer. The
  // GET sent behind the oversized body must not be served.
  EXPECT_EQ(over.find("HTTP/1.1", 5), std::string::npos);

  // A chunked body has no declared size to refuse early; the cap still holds.
  std::string chunked = RawExchange(srv.addr(), "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                                    Sprintf("%x\r\n", 1500) + std::string(1500, 'c') + "\r\n0\r\n\r\n");
  // The chunk size goes out as 5dc, hexadecimal for 1500. The read fails once the body passes 1000
  // bytes, and the same handler branch answers.
  EXPECT_THAT(chunked, StartsWith("HTTP/1.1 413 "));

  // Header fields beyond the limit (plus the allowance for the request line).
  std::string big =
      RawExchange(srv.addr(), "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(6000, 'h') + "\r\n\r\n");
  EXPECT_THAT(big, StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
}

// Only the handler is set, so Serve must return at once with an error naming the unset limit. Were
// it to accept the config, the call would block and the test would hang.
TEST(Server, RefusesToStartWithoutSizeLimits) {
  ServerConfig cfg;
  cfg.Handler = MakeHandler([](ResponseWriter&, Request&) {});
  Server s(cfg);
  // Port 0 lets the system choose a free port.
  auto l = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(l.has_value());
  EXPECT_THAT(s.Serve(*l).Text(), HasSubstr("MaxHeaderBytes"));
}

TEST(Server, HandlerPanicDropsTheConnection) {
  std::mutex mu;
  std::vector<std::string> logs;
  auto cfg = BasicConfig(MakeHandler([](ResponseWriter& w, Request& r) {
    // This panic value drops the connection silently, whereas the one below is logged as well.
    if (r.URL.Path == "/abort") throw Panic(kErrAbortHandler);
    (void)w.Write("partial");
    Panicf("boom %d", 7);
  }));
  // Called by the server while the test thread is running, hence the lock around the vector.
  cfg.ErrorLog = [&](std::string_view m) {
    std::lock_guard lock(mu);
    logs.emplace_back(m);
  };
  RunningServer srv(cfg);
  // The handler had already written "partial", yet the client gets nothing: the buffered bytes are
  // discarded with the connection.
  EXPECT_EQ(RawExchange(srv.addr(), "GET /panic HTTP/1.1\r\nHost: a\r\n\r\n"), "");
  EXPECT_EQ(RawExchange(srv.addr(), "GET /abort HTTP/1.1\r\nHost: a\r\n\r\n"), "");
  // Declared after the server, so the lock is released before the server is torn down and a late
  // log call cannot block on it.
  std::lock_guard lock(mu);
  // Two requests panicked but only one line is logged, because the abort leaves no trace.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0], StartsWith("http: panic serving 127.0.0.1:"));
  EXPECT_THAT(logs[0], HasSubstr("boom 7"));
}

// A middleware's writer that hides the server's writer behind Unwrap.
class WrappedWriter : public ResponseWriter, public Unwrapper {
 public:
  explicit WrappedWriter(ResponseWriter& inner) : inner_(inner) {}
  ::veltrano::http::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int code) override { inner_.WriteHeader(code); }
  Result<std::size_t> Write(std::string_view d) override { return inner_.Write(d); }
  // Gives ResponseController a way to the server's writer, since this class offers neither Flush
  // nor Hijack itself.
  ResponseWriter* Unwrap() override { return &inner_; }

 private:
  // Not owned. The server's writer must outlive the wrapper, which holds when the wrapper is a
  // local of the handler.
  ResponseWriter& inner_;
};

// The same without Unwrap: capabilities stay hidden.
class OpaqueWriter : public ResponseWriter {
 public:
  // Ordinary answers pass through unchanged, but ResponseController finds nothing to unwrap and
  // reports the capability as unsupported.
  explicit OpaqueWriter(ResponseWriter& inner) : inner_(inner) {}
  ::veltrano::http::Header& Header() override { return inner_.Header(); }
  void WriteHeader(int code) override { inner_.WriteHeader(code); }
  Result<std::size_t> Write(std::string_view d) override { return inner_.Write(d); }

 private:
  ResponseWriter& inner_;
};

TEST(Server, FlushAndHijackThroughAWrappedWriter) {
  // Holds the handler between its two writes until the client has checked the first part.
  std::latch first_part_seen(1);
  RunningServer srv(BasicConfig(MakeHandler([&](ResponseWriter& w, Request& r) {
    WrappedWriter wrapped(w);
    OpaqueWriter opaque(w);
    EXPECT_EQ(ResponseController(opaque).Flush(), kErrNotSupported);
    EXPECT_FALSE(ResponseController(opaque).Hijack().has_value());
    if (r.URL.Path == "/stream") {
      (void)wrapped.Write("first part");
      EXPECT_TRUE(ResponseController(wrapped).Flush().ok());
      first_part_seen.wait();  // the client has it although the handler has not returned
      (void)wrapped.Write("second part");
      return;
    }
    wrapped.Header().Set("Upgrade", "echo");
    wrapped.Header().Set("Connection", "Upgrade");
    // The 101 status must be written before Hijack, because afterwards the server's writer refuses
    // all output.
    wrapped.WriteHeader(kStatusSwitchingProtocols);
    auto conn = ResponseController(wrapped).Hijack();
    ASSERT_TRUE(conn.has_value());
    // Tried on the original writer, to show that the hijack took effect below the wrapper.
    EXPECT_TRUE(errors::Is(w.Write("late").error(), kErrHijacked));
    char buf[64];
    // The client sends "ping" together with the request, so the server may have read it already.
    // The hijacked connection must hand over such buffered bytes.
    auto n = (*conn)->Read(buf);
    ASSERT_TRUE(n.has_value());
    (void)(*conn)->Write("echo:" + std::string(buf, *n));
    (void)(*conn)->Close();
  })));

  // A plain socket is used here because the reply has to be inspected in the middle of the
  // handler.
  int fd = httptest::Dial(srv.addr());
  ASSERT_GE(fd, 0);
  std::string req = "GET /stream HTTP/1.1\r\nHost: a\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string part = httptest::ReadAvailable(fd, 300);
  EXPECT_THAT(part, HasSubstr("Transfer-Encoding: chunked"));
  // The chunk size "a" is hexadecimal for the 10 bytes of "first part".
  EXPECT_THAT(part, HasSubstr("a\r\nfirst part\r\n"));
  EXPECT_THAT(part, Not(HasSubstr("second")));
  first_part_seen.count_down();
  // The zero-size chunk after the text shows that the answer was finished properly once the
  // handler returned.
  EXPECT_THAT(httptest::ReadAvailable(fd, 300), HasSubstr("second part\r\n0\r\n\r\n"));
  ::close(fd);

  // The upgrade: the bytes sent right after the request reach the handler through the hijacked conn.
  std::string got = RawExchange(srv.addr(), "GET /upgrade HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\n\r\nping");
  EXPECT_THAT(got, StartsWith("HTTP/1.1 101 Switching Protocols\r\n"));
  EXPECT_THAT(got, HasSubstr("Upgrade: echo\r\n"));
  EXPECT_THAT(got, HasSubstr("\r\n\r\necho:ping"));
}

TEST(Server, RequestContextEndsWhenTheClientGoesAway) {
  std::promise<Error> ended;
  RunningServer srv(BasicConfig(MakeHandler([&](ResponseWriter&, Request& r) {
    bool done = r.Context().WaitFor(5s);
    // The promise can be set only once, so this server must get a single request.
    ended.set_value(done ? r.Context().Err() : errors::New("still live"));
  })));
  int fd = httptest::Dial(srv.addr());
  std::string req = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  // Gives the server time to read the request and enter the handler before the client disappears.
  std::this_thread::sleep_for(100ms);
  ::close(fd);
  auto fut = ended.get_future();
  // Shorter than the handler's 5s wait, so a missed disconnect fails here first.
  ASSERT_EQ(fut.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(fut.get(), kCanceled);
}

// The first block covers a graceful stop with one idle and one busy connection; the second covers
// a request that outlasts the shutdown deadline and has to be cut off.
TEST(Server, ShutdownWaitsForActiveRequestsThenCloseForces) {
  {
    std::latch started(1);
    std::atomic<bool> release{false};
    RunningServer srv(BasicConfig(MakeHandler([&](ResponseWriter& w, Request& r) {
      if (r.URL.Path == "/quick") {
        (void)w.Write("quick");
        return;
      }
      // A latch must not be counted below zero, so only one slow request may reach this line.
      started.count_down();
      while (!release.load()) std::this_thread::sleep_for(10ms);
      (void)w.Write("slow done");
    })));
    // An idle keep-alive connection after one answer.
    int idle_fd = httptest::Dial(srv.addr());
    std::string quick = "GET /quick HTTP/1.1\r\nHost: a\r\n\r\n";
    ::send(idle_fd, quick.data(), quick.size(), MSG_NOSIGNAL);
    // Waiting for the answer ensures that the connection is idle before shutdown begins.
    EXPECT_THAT(httptest::ReadAvailable(idle_fd, 300), HasSubstr("quick"));

    auto answer = std::async(std::launch::async,
                             [&] { return RawExchange(srv.addr(), "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n", 3000); });
    // Shutdown must find the slow request already running; otherwise it could finish at once.
    started.wait();
    auto [ctx, cancel] = WithTimeout(Context(), 5s);
    // Runs on its own thread because Shutdown blocks until the slow request ends, and that needs
    // the release below.
    auto shutdown = std::async(std::launch::async, [&, ctx = ctx] { return srv.server().Shutdown(ctx); });
    EXPECT_EQ(shutdown.wait_for(200ms), std::future_status::timeout);  // still waiting for /slow
    EXPECT_EQ(httptest::ReadAvailable(idle_fd, 1000), "");             // the idle one is closed at once
    EXPECT_EQ(httptest::Dial(srv.addr()), -1);                         // no longer accepting
    release = true;
    ASSERT_EQ(shutdown.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(shutdown.get().ok());
    std::string slow = answer.get();
    EXPECT_THAT(slow, HasSubstr("slow done"));
    // The request did not ask for a close; the server adds it because it is shutting down.
    EXPECT_THAT(slow, HasSubstr("Connection: close\r\n"));
    EXPECT_EQ(srv.Join(), kErrServerClosed);
    ::close(idle_fd);
    cancel();
  }

  {
    std::latch stuck_started(1);
    auto cfg2 = BasicConfig(MakeHandler([&](ResponseWriter& w, Request& r) {
      stuck_started.count_down();
      r.Context().WaitFor(10s);
      (void)w.Write(r.Context().Err() ? "ended" : "timeout");
    }));
    RunningServer srv(cfg2);
    auto answer = std::async(std::launch::async,
                             [&] { return RawExchange(srv.addr(), "GET /stuck HTTP/1.1\r\nHost: a\r\n\r\n", 3000); });
    stuck_started.wait();
    auto [ctx, cancel] = WithTimeout(Context(), 100ms);
    auto t0 = Clock::now();
    // Shutdown gives up after 100ms although the handler may wait 10s. It reports the deadline,
    // and cutting the connection is left to Close.
    EXPECT_EQ(srv.server().Shutdown(ctx), kDeadlineExceeded);
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_TRUE(srv.server().Close().ok());
    // The connection is cut: the client sees it closed, with no answer written after Close.
    ASSERT_EQ(answer.wait_for(3s), std::future_status::ready);
    EXPECT_THAT(answer.get(), Not(HasSubstr("timeout")));
    cancel();
  }
}

TEST(Server, ReadHeaderTimeoutDropsSlowClients) {
  auto cfg = BasicConfig(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }));
  cfg.ReadHeaderTimeout = 200ms;
  RunningServer srv(cfg);
  int fd = httptest::Dial(srv.addr());
  // The blank line that ends the header is missing, so the server keeps waiting for more.
  std::string partial = "GET / HTTP/1.1\r\nHost: a\r\n";
  ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
  auto t0 = Clock::now();
  EXPECT_EQ(httptest::ReadAvailable(fd, 3000), "");  // closed without an answer
  // The bound is below the 3000 passed to ReadAvailable, so it tells a close by the server from
  // the client's own wait running out.
  EXPECT_LT(Clock::now() - t0, 2s);
  ::close(fd);
}

// Keeps one generated PKI for both sides: the server presents its certificate, and clients trust
// its CA from memory.
struct TlsFixture {
  httptest::TestPKI pki = httptest::MakePKI();

  std::shared_ptr<TlsConfig> Config(TlsVersion min, TlsVersion max) {
    TlsOptions o;
    o.MinVersion = min;
    o.MaxVersion = max;
    o.CertificatePEM = pki.cert_pem;
    o.PrivateKeyPEM = pki.key_pem;
    auto cfg = TlsConfig::New(o);
    // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
    // yields a value. After a failure the caller receives a null pointer.
    EXPECT_TRUE(cfg.has_value()) << (cfg ? "" : cfg.error().Text());
    return cfg.value_or(nullptr);
  }
};

TEST(ServerTLS, ServesTLS13ToAClientTrustingTheCAInMemory) {
  TlsFixture f;
  auto cfg = BasicConfig(MakeHandler([](ResponseWriter& w, Request& r) {
    ASSERT_TRUE(r.TLS.has_value());
    (void)w.Write(Sprintf("tls=%x sni=%s alpn=%s", static_cast<int>(r.TLS->Version), r.TLS->ServerName,
                          r.TLS->NegotiatedProtocol));
  }));
  cfg.TLS = f.Config(TlsVersion::kTLS13, TlsVersion::kTLS13);
  RunningServer srv(cfg);
  std::string url = "https://" + srv.addr() + "/";

  Client trusting;
  trusting.Transport = std::make_shared<CurlTransport>(TransportOptions{.RootCAPEM = f.pki.ca_pem});
  auto resp = trusting.Get(Context(), url);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode, 200);
  // 0x0304 is the protocol number of TLS 1.3; the handler prints the same value in hexadecimal as
  // "304".
  EXPECT_EQ(resp->TLSVersion, 0x0304);
  // The match stops at "sni=", so the server name itself is not checked.
  EXPECT_THAT(resp->Body, StartsWith("tls=304 sni="));
  EXPECT_THAT(resp->Body, HasSubstr("alpn=http/1.1"));

  // Another CA, or a client that speaks at most TLS 1.2, gets no answer.
  Client stranger;
  // A second MakePKI call creates an unrelated CA, so verification of the server's certificate
  // fails.
  stranger.Transport = std::make_shared<CurlTransport>(TransportOptions{.RootCAPEM = httptest::MakePKI().ca_pem});
  EXPECT_FALSE(stranger.Get(Context(), url).has_value());

  Client old;
  old.Transport = std::make_shared<CurlTransport>(TransportOptions{
      .RootCAPEM = f.pki.ca_pem, .MinTLSVersion = TlsVersion::kTLS12, .MaxTLSVersion = TlsVersion::kTLS12});
  auto refused = old.Get(Context(), url);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Text(), HasSubstr("Get \"https://127.0.0.1:"));
}

TEST(ServerTLS, SwappedCertificateServesNewHandshakes) {
  TlsFixture f;
  auto cfg = BasicConfig(MakeHandler([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }));
  // The test keeps its own pointer to the config so that it can swap the certificate while the
  // server is running.
  auto tls = f.Config(TlsVersion::kTLS12, TlsVersion::kTLS13);
  cfg.TLS = tls;
  RunningServer srv(cfg);
  std::string url = "https://" + srv.addr() + "/";

  auto renewed = httptest::MakePKI("renewed");
  Client old_ca, new_ca;
  old_ca.Transport = std::make_shared<CurlTransport>(TransportOptions{.RootCAPEM = f.pki.ca_pem});
  new_ca.Transport = std::make_shared<CurlTransport>(TransportOptions{.RootCAPEM = renewed.ca_pem});
  EXPECT_TRUE(old_ca.Get(Context(), url).has_value());
  // Shows that the new CA is not accepted before the swap, so the later success must come from the
  // swap.
  EXPECT_FALSE(new_ca.Get(Context(), url).has_value());

  ASSERT_TRUE(tls->SetCertificatePEM(renewed.cert_pem, renewed.key_pem).ok());
  // This client's earlier handshake failed, so it has no connection to reuse and must handshake
  // again.
  auto after = new_ca.Get(Context(), url);
  EXPECT_TRUE(after.has_value()) << after.error().Text();
  // A certificate paired with another certificate's key is refused when the config is built.
  EXPECT_FALSE(
      TlsConfig::New(TlsOptions{.CertificatePEM = f.pki.cert_pem, .PrivateKeyPEM = renewed.key_pem}).has_value());
}

// Four bytes would easily fit into the socket's buffer, so only a check of the deadline itself can
// make the second flush fail.
TEST(Server, AWriteAfterItsDeadlineFailsEvenWithRoomInTheBuffer) {
  std::promise<Error> late;
  RunningServer srv(BasicConfig(MakeHandler([&](ResponseWriter& w, Request&) {
    ResponseController rc(w);
    (void)w.Write("early");
    Error flushed = rc.Flush();
    // An Error converts to true when it holds a failure, so false means success here.
    EXPECT_FALSE(flushed);
    EXPECT_FALSE(rc.SetWriteDeadline(Clock::now() - std::chrono::milliseconds(1)));
    (void)w.Write("late");
    // The result of the late Write is ignored; the failure has to show at Flush, when the bytes
    // would leave the server.
    late.set_value(rc.Flush());
  })));
  (void)RawExchange(srv.addr(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 500);
  Error err = late.get_future().get();
  EXPECT_TRUE(err) << "a small write past the deadline must not reach the socket";
}

TEST(Server, RunsShutdownHooksOnceBeforeShuttingDown) {
  // Both ways of stopping the server must run the hook, so the same checks cover each.
  for (bool close : {false, true}) {
    RunningServer srv(BasicConfig(MakeHandler([](ResponseWriter&, Request&) {})));
    int runs = 0;
    bool accepting_at_hook = false;
    srv.server().RegisterOnShutdown([&] {
      ++runs;
      // A successful dial from inside the hook proves that the listener is still open at that
      // moment.
      int fd = httptest::Dial(srv.addr());
      accepting_at_hook = fd >= 0;
      if (fd >= 0) ::close(fd);
    });
    if (close) {
      EXPECT_FALSE(srv.server().Close());
    } else {
      EXPECT_FALSE(srv.server().Shutdown(Context::Background()));
    }
    (void)srv.server().Close();
    // Close was called once more just above, after the server had stopped, and must not run the
    // hook again. The plain counter also relies on the hook having finished before the stopping
    // call returns.
    EXPECT_EQ(runs, 1) << "close=" << close;
    EXPECT_TRUE(accepting_at_hook) << "close=" << close;
  }
}

}  // namespace
}  // namespace veltrano::http
