/*
 * Runs real servers on loopback ports and talks to them with real clients. Serving carries each
 * server on a thread and stops it at the end of the test, so the tests only build a server, wrap
 * it and send requests. They cover refused TLS settings, the reported address, the protocol
 * version, draining at shutdown, the write limit and a full handler chain over HTTP and TLS.
 * Several checks depend on time, and their durations are chosen to fit each other.
 */
#include "server/internal/httpapi/server.h"

#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "server/internal/httpapi/activity.h"
#include "server/internal/httpapi/staticbundle.h"

namespace veltrano::httpapi {
namespace {

using namespace std::chrono_literals;

log::Logger quietLogger() { return log::Logger(std::make_shared<log::DiscardHandler>()); }

// Reports a failed request as a test failure and returns an empty response, so the caller's own
// checks still run.
http::ClientResponse mustGet(http::RoundTripper& t, const std::string& url) {
  auto req = http::NewClientRequest("GET", url);
  EXPECT_TRUE(req.has_value());
  auto res = t.RoundTrip(Context::Background(), *req);
  EXPECT_TRUE(res.has_value()) << res.error().Text();
  return res ? *res : http::ClientResponse{};
}

// Serves srv on its listener on a thread until cancel is called.
struct Serving {
  // The thread uses this, so the object must stay where it was built. s is in place before the
  // thread starts.
  Serving(ServerAndListener sl) : s(std::move(sl)) {
    auto [c, cancel_fn] = WithCancel(Context::Background());
    cancel = cancel_fn;
    done = std::async(std::launch::async, [this, c] { return s.server->Serve(c, s.listener); });
  }
  // Cancels first and then waits, because Serve returns only after its context has ended. The
  // members are destroyed after that, when the thread no longer uses them. done must still hold a
  // result here.
  ~Serving() {
    cancel();
    (void)done.get();
  }
  ServerAndListener s;
  CancelFunc cancel;
  std::future<Error> done;
};

auto okHandler() {
  return http::MakeHandler([](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); });
}

TEST(Server, RefusesTLSConfigurationsWithoutATLS13Identity) {
  auto pki = http::httptest::MakePKI();
  // Returns no certificate at all. Building the server succeeds all the same, since only the
  // presence of the callback is checked at that point.
  auto callback = [](std::string_view) { return std::shared_ptr<const http::Certificate>(); };
  struct Case {
    std::string name;
    std::optional<http::TlsOptions> config;
    Error want;
  };
  // Fields not named keep their defaults. The accepted "key pair" row sets no versions, so the
  // defaults already satisfy the TLS 1.3 rule, and each version row spoils just one bound.
  std::vector<Case> cases = {
      {"none", std::nullopt, kErrTLSIdentityRequired},
      {"minimum 1.2",
       http::TlsOptions{
           .MinVersion = http::TlsVersion::kTLS12, .CertificatePEM = pki.cert_pem, .PrivateKeyPEM = pki.key_pem},
       kErrTLSIdentityRequired},
      {"maximum below minimum",
       http::TlsOptions{
           .MaxVersion = http::TlsVersion::kTLS12, .CertificatePEM = pki.cert_pem, .PrivateKeyPEM = pki.key_pem},
       kErrTLSIdentityRequired},
      {"no identity", http::TlsOptions{}, kErrTLSIdentityRequired},
      {"certificate without key", http::TlsOptions{.CertificatePEM = pki.cert_pem}, kErrTLSKeyPairRequired},
      {"key without certificate", http::TlsOptions{.PrivateKeyPEM = pki.key_pem}, kErrTLSKeyPairRequired},
      {"callback alone", http::TlsOptions{.GetCertificate = callback}, Error{}},
      {"key pair", http::TlsOptions{.CertificatePEM = pki.cert_pem, .PrivateKeyPEM = pki.key_pem}, Error{}},
  };
  for (const auto& c : cases) {
    // Port 0 lets the system pick a free port, so the accepted rows do not collide.
    auto got = NewTLSServer("127.0.0.1:0", okHandler(), quietLogger(), c.config ? &*c.config : nullptr);
    if (c.want) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(errors::Is(got.error(), c.want)) << c.name << ": " << got.error().Text();
      // Equal text shows that the error is returned bare, without added context.
      EXPECT_EQ(got.error().Text(), c.want.Text()) << c.name;
    } else {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    }
  }
}

TEST(Server, ReportsTheChosenPortAndFailsOnABusyAddress) {
  auto got = NewServer("127.0.0.1:0", okHandler(), quietLogger());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->server->Addr(), got->listener->Addr());
  EXPECT_NE(got->server->Addr(), "127.0.0.1:0");
  // The first listener is still open in got, so a second one on the same address must fail, even
  // though nothing is being served yet.
  EXPECT_FALSE(NewServer(got->server->Addr(), okHandler(), quietLogger()).has_value());

  Serving serving(std::move(*got));
  http::CurlTransport plain;
  auto res = mustGet(plain, "http://" + serving.s.server->Addr() + "/");
  EXPECT_EQ(res.StatusCode, 200);
  EXPECT_EQ(res.Body, "ok");
}

TEST(Server, SpeaksOnlyTLS13WithItsIdentity) {
  auto pki = http::httptest::MakePKI();
  http::TlsOptions config{.CertificatePEM = pki.cert_pem, .PrivateKeyPEM = pki.key_pem};
  auto got = NewTLSServer("127.0.0.1:0", okHandler(), quietLogger(), &config);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  Serving serving(std::move(*got));
  std::string url = "https://" + serving.s.server->Addr() + "/";

  http::CurlTransport modern(http::TransportOptions{.RootCAPEM = pki.ca_pem});
  auto res = mustGet(modern, url);
  EXPECT_EQ(res.StatusCode, 200);
  // 0x0304 is the protocol number of TLS 1.3.
  EXPECT_EQ(res.TLSVersion, 0x0304);

  // Trusts the right authority but offers at most TLS 1.2, so only the version can make the
  // handshake fail.
  http::CurlTransport old(http::TransportOptions{.RootCAPEM = pki.ca_pem, .MaxTLSVersion = http::TlsVersion::kTLS12});
  auto req = http::NewClientRequest("GET", url);
  ASSERT_TRUE(req.has_value());
  EXPECT_FALSE(old.RoundTrip(Context::Background(), *req).has_value());

  // The reverse case: the version fits, but this client trusts a different, newly made authority.
  http::CurlTransport stranger(http::TransportOptions{.RootCAPEM = http::httptest::MakePKI().ca_pem});
  EXPECT_FALSE(stranger.RoundTrip(Context::Background(), *req).has_value());
}

// One request waits for the draining signal while another is simply slow. After the cancel the
// first must end at once and the second must still deliver its full answer.
TEST(Server, DrainingEndsStreamsAtOnceWhileOrdinaryRequestsFinish) {
  // Declared ahead of the server, because the handler refers to it and must not outlive it.
  std::latch both_running(2);
  auto h = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    both_running.count_down();
    if (r.URL.Path == "/stream") {
      // The 10 s are only an upper bound for a signal that fails to come; the body then says "not
      // drained".
      bool drained = DrainingFrom(r.Context()).WaitFor(10s);
      (void)w.Write(drained ? "drained" : "not drained");
      return;
    }
    // Waits until both handlers have started, so that the 500 ms of work still lie ahead when
    // shutdown begins.
    both_running.wait();
    std::this_thread::sleep_for(500ms);
    (void)w.Write("finished");
  });
  auto got = NewServer("127.0.0.1:0", h, quietLogger());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  auto serving = std::make_unique<Serving>(std::move(*got));
  std::string base = "http://" + serving->s.server->Addr();

  auto timed = [&](std::string path) {
    return std::async(std::launch::async, [base, path] {
      http::CurlTransport t;
      auto start = Clock::now();
      auto res = mustGet(t, base + path);
      return std::make_pair(res.Body, Clock::now() - start);
    });
  };
  auto stream = timed("/stream");
  auto ordinary = timed("/ordinary");
  // Cancelling earlier could stop the server before it has accepted both requests.
  both_running.wait();
  auto cancelled_at = Clock::now();
  serving->cancel();
  auto stream_body = stream.get().first;
  auto stream_ended = Clock::now() - cancelled_at;
  EXPECT_EQ(stream_body, "drained");
  // 400 ms is less than the 500 ms of the ordinary request, so the stream cannot have waited for
  // that one to finish.
  EXPECT_LT(stream_ended, 400ms);
  EXPECT_EQ(ordinary.get().first, "finished");
  // An orderly shutdown returns an empty error.
  EXPECT_FALSE(serving->done.get());
  // A future gives its result only once, and the destructor of Serving asks again, so a finished
  // one is put in its place.
  serving->done = std::async([] { return Error{}; });
}

// The handler sleeps 400 ms against a write limit of 200 ms, so its time has run out before the
// first byte is written.
TEST(Server, AWriteAfterTheWriteLimitFails) {
  std::promise<Error> write_result;
  auto h = http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
    std::this_thread::sleep_for(400ms);
    auto n = w.Write(std::string(4 << 20, 'x'));
    // A successful Write may only mean that the bytes were buffered; the flush brings out an error
    // that shows up when they are sent.
    Error err = n ? http::ResponseController(w).Flush() : n.error();
    write_result.set_value(err);
  });
  serverLimits limits;
  limits.Write = 200ms;
  auto got = newServerWithLimits("127.0.0.1:0", h, quietLogger(), nullptr, limits);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  Serving serving(std::move(*got));
  http::CurlTransport t;
  auto req = http::NewClientRequest("GET", "http://" + serving.s.server->Addr() + "/");
  ASSERT_TRUE(req.has_value());
  auto res = t.RoundTrip(Context::Background(), *req);
  // The client may see a broken connection or a short body. Only a complete answer of 4 MiB would
  // be wrong.
  EXPECT_FALSE(res.has_value() && res->Body.size() == (4u << 20));
  EXPECT_TRUE(write_result.get_future().get());
}

// The frame's pieces over the network: the bundle and the faults route behind the request log, plain
// and TLS 1.3.
TEST(Server, ServesTheBundleAndTheFaultsRouteOverHTTPAndTLS) {
  auto api = std::make_shared<http::ServeMux>();
  // No tenant is found for any request, so the faults route must answer 401.
  registerFaultRoutes(*api, nullptr,
                      faultRouteDeps{.SessionTenant = [](const http::Request&) { return std::optional<tenant::ID>(); },
                                     .RequireManagePharmacy = nullptr});
  auto bundle = NewStaticHandler(std::make_shared<webbundle::MapFS>(std::map<std::string, std::string, std::less<>>{
      {"index.html", "<!doctype html><script src=\"/app.js\"></script>"}, {"app.js", "1;"}}));
  ASSERT_TRUE(bundle.has_value());
  auto outer = std::make_shared<http::ServeMux>();
  outer->Handle("/api/v1/", api);
  outer->Handle("/", *bundle);
  // The request log is outermost and wraps the route note, which is given both muxes. Both servers
  // below share this one chain.
  auto chain = logRequests(quietLogger(), nullptr)(noteRegisteredActivityRoute(outer, api)(outer));

  auto pki = http::httptest::MakePKI();
  http::TlsOptions config{.CertificatePEM = pki.cert_pem, .PrivateKeyPEM = pki.key_pem};
  auto tls = NewTLSServer("127.0.0.1:0", chain, quietLogger(), &config);
  auto plain = NewServer("127.0.0.1:0", chain, quietLogger());
  ASSERT_TRUE(tls.has_value() && plain.has_value());
  Serving tls_serving(std::move(*tls));
  Serving plain_serving(std::move(*plain));
  http::CurlTransport client(http::TransportOptions{.RootCAPEM = pki.ca_pem});
  // The same checks run over both schemes, so the answers must not depend on the transport.
  for (std::string base : {"https://" + tls_serving.s.server->Addr(), "http://" + plain_serving.s.server->Addr()}) {
    auto page = mustGet(client, base + "/orders/5");
    EXPECT_EQ(page.StatusCode, 200) << base;
    EXPECT_NE(page.Body.find("<div id=\"app\"></div>"), std::string::npos) << base;
    EXPECT_EQ(mustGet(client, base + "/app.js").Body, "1;") << base;
    auto faults = mustGet(client, base + "/api/v1/diagnostics/faults");
    EXPECT_EQ(faults.StatusCode, 401) << base;
    EXPECT_NE(faults.Body.find("\"auth.required\""), std::string::npos) << base;
  }
}

}  // namespace
}  // namespace veltrano::httpapi
