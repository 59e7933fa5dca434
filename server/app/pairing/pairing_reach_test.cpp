// The reach check against injected dial failures and real loopback TLS servers.
#include "server/app/pairing/pairing_reach.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/http.h"
#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/log/logtest.h"
#include "base/net/lookup.h"
#include "server/app/installation/native_firstlaunch.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/connection_file.h"
#include "server/internal/bootstrap/listener.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/bootstrap/tls_state.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;
namespace httptest = http::httptest;

// Records the default logger's lines while it lives.
struct LogCapture {
  // The earlier default logger is held in saved and put back by the destructor, so captures must
  // end in the reverse order of their making. One capture per check keeps lines of an earlier call
  // out of Last.
  LogCapture() : saved(log::Default()) { log::SetDefault(log::Logger(recorder)); }
  ~LogCapture() { log::SetDefault(saved); }
  // The value of key in the last line with message msg, or "".
  std::string Last(std::string_view msg, std::string_view key) {
    std::lock_guard lock(recorder->mu);
    // Searches from the newest line back. The first line with the message decides: if it lacks the
    // key the answer is "", even when an older line with the same message has it.
    for (auto it = recorder->records.rbegin(); it != recorder->records.rend(); ++it) {
      if (it->message != msg) continue;
      for (const auto& a : it->attrs)
        if (a.key == key)
          return a.value.kind() == log::Value::Kind::Int64 ? std::to_string(a.value.AsInt64()) : a.value.AsString();
      return "";
    }
    return "";
  }
  std::shared_ptr<log::Recorder> recorder = std::make_shared<log::Recorder>();
  log::Logger saved;
};

// An error that carries no application error gives a marker text instead of "", so a test that
// expects an empty parameter still fails when the error is of the wrong kind. A missing parameter
// and an empty one both give "".
std::string Param(const Error& err, std::string_view name) {
  auto a = apperr::From(err);
  if (!a) return "<no application error>";
  const auto* v = a->Params().Find(name);
  return v ? v->AsString() : "";
}

// Falls back to the error's own text, so a failed comparison prints what really came back.
std::string Code(const Error& err) {
  auto a = apperr::From(err);
  return a ? a->Code() : err.Text();
}

ClockFunc Today() {
  return [] { return time::Now(); };
}

TEST(ServerReach, ConnectFailuresBecomeReachFaults) {
  // Two rows wrap their cause with %w, so the cause has to be found through the chain and not only
  // at its top. Both kinds of timeout, the deadline error and ETIMEDOUT, count as blocked, and an
  // error with no known cause counts as unreachable.
  struct row {
    std::string name;
    Error dial;
    std::string code;
  } rows[] = {
      {"refused", errors::Errorf("dial tcp: connect: %w", errors::FromErrno(ECONNREFUSED)), "network.server_refused"},
      {"host", errors::FromErrno(EHOSTUNREACH), "network.server_unreachable"},
      {"network", errors::FromErrno(ENETUNREACH), "network.server_unreachable"},
      {"resolution", MakeError<net::DNSError>("no such host", "server.example", true), "network.server_unreachable"},
      {"stalled", errors::Errorf("dial tcp: %w", kDeadlineExceeded), "network.server_blocked"},
      {"timed out", errors::FromErrno(ETIMEDOUT), "network.server_blocked"},
      {"other", errors::New("dial tcp: something else"), "network.server_unreachable"},
  };
  for (const auto& r : rows) {
    // Made anew for each row, so the log checks below cannot be met by the line of the row before.
    LogCapture logs;
    std::string dialled;
    DialFunc dial = [&](const Context&, std::string_view, std::string_view address) -> Result<int> {
      dialled = address;
      return Fail(r.dial);
    };
    // The context passed here has no deadline and is not cancelled, so the deadline error in the
    // "stalled" row can only mean the dial's own limit, not a caller that gave up.
    Error err = checkServerReach(Context(), "https://server.example", "", Today(), dial);
    EXPECT_EQ(Code(err), r.code) << r.name;
    EXPECT_TRUE(serverReachFault(err)) << r.name;
    EXPECT_EQ(Param(err, "host"), "server.example") << r.name;
    EXPECT_EQ(Param(err, "port"), "443") << r.name;
    // The origin names no port, yet both the dialled address and the "port" parameter carry 443.
    EXPECT_EQ(dialled, "server.example:443") << r.name;
    EXPECT_EQ(logs.Last("pairing: the Server cannot be reached", "step"), "tcp") << r.name;
    EXPECT_EQ(logs.Last("pairing: the Server cannot be reached", "code"), r.code) << r.name;
  }
}

TEST(ServerReach, ACallerThatGaveUpIsNeverToldTheServerIsUnreachable) {
  // Returns the context's own error when it has ended, as a real dial would. Were the ended
  // context overlooked, the result would be one of the network.* codes, which the comparisons
  // below reject.
  DialFunc dial = [](const Context& ctx, std::string_view, std::string_view) -> Result<int> {
    return Fail(ctx.Err() ? ctx.Err() : errors::FromErrno(EHOSTUNREACH));
  };
  // The deadline lies one second in the past, so the context is over before the call starts and no
  // waiting is needed. An expired deadline maps to internal.timeout, a cancelled context to
  // internal.unavailable.
  auto [passed, cancel] = WithDeadline(Context(), Clock::now() - 1s);
  EXPECT_EQ(Code(checkServerReach(passed, "https://server.example", "", Today(), dial)), "internal.timeout");
  cancel();
  auto [ended, cancel2] = WithCancel(Context());
  cancel2();
  EXPECT_EQ(Code(checkServerReach(ended, "https://server.example", "", Today(), dial)), "internal.unavailable");
}

TEST(ServerReach, OriginsAndAddresses) {
  std::string dialled;
  DialFunc dial = [&](const Context&, std::string_view, std::string_view address) -> Result<int> {
    dialled = address;
    return Fail(errors::FromErrno(ECONNREFUSED));
  };
  // The first origin has the wrong scheme and the second has no host. Both must be refused before
  // the dial, which is why dialled is checked before the valid origin below sets it.
  EXPECT_EQ(Code(checkServerReach(Context(), "http://server.example", "", Today(), dial)), "request.invalid_parameter");
  EXPECT_EQ(Code(checkServerReach(Context(), "https://", "", Today(), dial)), "request.invalid_parameter");
  EXPECT_TRUE(dialled.empty()) << "nothing is dialled for a refused origin";
  Error err = checkServerReach(Context(), "https://[fd00::5]:8443", "", Today(), dial);
  // The brackets stay in the address to dial, where they part the IPv6 host from the port, but
  // they are dropped from the "host" parameter.
  EXPECT_EQ(dialled, "[fd00::5]:8443");
  EXPECT_EQ(Param(err, "host"), "fd00::5");
  EXPECT_EQ(Param(err, "port"), "8443");
}

TEST(ServerReach, ARefusedLoopbackPortThroughTheRealDial) {
  std::string addr;
  {
    // Port 0 lets the system pick a free port. The listener is destroyed at the end of this block,
    // so the address is known but nobody listens there any more and the system refuses the
    // connection.
    auto l = http::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l);
    addr = (*l)->Addr();
  }
  Error err = checkServerReach(Context(), "https://" + addr, "", Today(), dialTCP);
  EXPECT_EQ(Code(err), "network.server_refused") << err.Text();
}

// A TLS server on loopback presenting its leaf, and its CA unless told otherwise.
struct TLSServer {
  // The default argument is evaluated anew at each construction, so every server made without a
  // PKI calls MakePKI for itself. That is what lets one server's CA be foreign to another in the
  // tests below.
  explicit TLSServer(bool with_ca = true, httptest::TestPKI p = httptest::MakePKI()) : pki(std::move(p)) {
    auto mux = std::make_shared<http::ServeMux>();
    mux->HandleFunc("/api/v1/redirected/info", [](http::ResponseWriter& w, http::Request& r) {
      http::Redirect(w, r, "https://elsewhere.example/", http::kStatusFound);
    });
    auto cfg = httptest::BasicConfig(mux);
    // The leaf comes first and its CA after it, the order TLS expects of a chain. Without the CA
    // the client sees the leaf alone.
    cfg.TLS = http::TlsConfig::New(http::TlsOptions{.CertificatePEM = pki.cert_pem + (with_ca ? pki.ca_pem : ""),
                                                    .PrivateKeyPEM = pki.key_pem})
                  .value();
    srv = std::make_unique<httptest::RunningServer>(cfg);
    // Built last, since the address is taken from the running server.
    origin = "https://" + srv->addr();
  }
  httptest::TestPKI pki;
  std::unique_ptr<httptest::RunningServer> srv;
  std::string origin;
};

TEST(ServerReach, AnyAnswerOfTheInfoRouteCountsAsReached) {
  TLSServer server;
  LogCapture logs;
  Error err = checkServerReach(Context(), server.origin, server.pki.ca_pem, Today(), dialTCP);
  ASSERT_FALSE(err) << err.Text();
  // The server has no handler for the plain info route, so it answers 404. That still counts as
  // reached: the check asks whether a server under the pinned CA answers, not what it says.
  EXPECT_EQ(logs.Last("pairing: the Server answers", "status"), "404");
}

TEST(ServerReach, TheClockDecidesExpiry) {
  TLSServer server;
  ClockFunc next_year = [] { return time::Now() + time::Duration(std::chrono::hours(24 * 365)); };
  // The same server and CA pass with today's clock, so the failure below can come only from the
  // clock that was handed in.
  EXPECT_FALSE(checkServerReach(Context(), server.origin, server.pki.ca_pem, Today(), dialTCP));
  LogCapture logs;
  Error err = checkServerReach(Context(), server.origin, server.pki.ca_pem, next_year, dialTCP);
  EXPECT_EQ(Code(err), "network.server_certificate_expired") << err.Text();
  // The TCP connection succeeds and the certificate is judged in the handshake, so the logged step
  // is "tls" where the dial failures above log "tcp".
  EXPECT_EQ(logs.Last("pairing: the Server cannot be reached", "step"), "tls");
}

TEST(ServerReach, AForeignServerIsNamedByTheCAItPresents) {
  // The server named pinned is never contacted; it only lends its CA as the trusted one. The third
  // server sends its leaf without a CA.
  TLSServer pinned, foreign, leaf_only(false);
  Error err = checkServerReach(Context(), foreign.origin, pinned.pki.ca_pem, Today(), dialTCP);
  EXPECT_EQ(Code(err), "network.server_foreign") << err.Text();
  EXPECT_EQ(Param(err, "fingerprint"), bootstrap::ServerTLSFingerprint(foreign.pki.ca_pem));

  err = checkServerReach(Context(), leaf_only.origin, pinned.pki.ca_pem, Today(), dialTCP);
  EXPECT_EQ(Code(err), "network.server_foreign") << err.Text();
  // The server is still foreign, but with no CA in its chain there is nothing to take a
  // fingerprint of, so the parameter stays empty.
  EXPECT_EQ(Param(err, "fingerprint"), "");
}

TEST(PresentedServerCA, ReadsTheSelfSignedCAAtTheEndOfTheChain) {
  TLSServer server, leaf_only(false);
  auto pem = presentedServerCA(Context(), server.origin, Today(), dialTCP);
  ASSERT_TRUE(pem) << pem.error().Text();
  // Compared as text, so the PEM block must come back exactly as the server was given it, with the
  // leaf left out.
  EXPECT_EQ(*pem, server.pki.ca_pem);

  auto none = presentedServerCA(Context(), leaf_only.origin, Today(), dialTCP);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kErrServerSentNoCA);

  // This chain does end in a CA, but one signed by another root. It must be told apart from a
  // missing CA, hence the separate error.
  TLSServer under_other_root(true, httptest::MakePKI(httptest::PKIOptions{.ca_issued_by_other_root = true}));
  auto not_root = presentedServerCA(Context(), under_other_root.origin, Today(), dialTCP);
  ASSERT_FALSE(not_root);
  EXPECT_EQ(not_root.error(), kErrServerCANotSelfSigned);
  // For the reach check the same chain is simply foreign. The CA that is not self-signed gives no
  // fingerprint, so the user is not offered one to compare.
  Error err = checkServerReach(Context(), under_other_root.origin, server.pki.ca_pem, Today(), dialTCP);
  EXPECT_EQ(Code(err), "network.server_foreign") << err.Text();
  EXPECT_EQ(Param(err, "fingerprint"), "");

  ClockFunc next_year = [] { return time::Now() + time::Duration(std::chrono::hours(24 * 365)); };
  // Reading the CA needs no pinned CA, but the certificate times still count: with the clock a
  // year ahead the read fails with a verification error.
  auto later = presentedServerCA(Context(), server.origin, next_year, dialTCP);
  ASSERT_FALSE(later);
  EXPECT_NE(errors::As<http::CertificateVerifyError>(later.error()), nullptr) << later.error().Text();
}

}  // namespace
}  // namespace veltrano::app

namespace veltrano::app {
namespace {

namespace httptest = http::httptest;

// The setup pages' check and trust routes, bound to the real reach check, against a server running the
// listener material of a generated installation.
TEST(ConnectionCheckRoute, ChecksAndRepinsAgainstARealServer) {
  // One instant serves the generation, the export and the parsing, so no time passes between them
  // that could shift a validity check.
  const time::Time now = time::Now();
  bootstrap::testing::CountingSource random;
  auto listener = bootstrap::GenerateServerListener("127.0.0.1:17483", "https://127.0.0.1:17483", now, &random);
  ASSERT_TRUE(listener) << listener.error().Text();
  auto cfg = httptest::BasicConfig(std::make_shared<http::ServeMux>());
  // The leaf followed by its CA, the chain the workstation reads the presented CA from.
  cfg.TLS = http::TlsConfig::New(http::TlsOptions{.CertificatePEM = std::string(listener->CertificatePEM.View()) +
                                                                    std::string(listener->CACertificatePEM.View()),
                                                  .PrivateKeyPEM = std::string(listener->PrivateKeyPEM.View())})
                .value();
  httptest::RunningServer server(cfg);
  // The material was generated for port 17483, while the test server has an address of its own.
  // The origin has to be replaced before the export, because the exported file tells the check
  // where to connect.
  listener->Origin = "https://" + server.addr();
  auto file = bootstrap::ExportServerConnectionMode(*listener, now, false);
  ASSERT_TRUE(file) << file.error().Text();

  const serverConnectionChecker checker = defaultServerConnectionChecker();
  // Calls the route's handler directly with a recorder, so the only real connections are those the
  // checker opens to the TLS server.
  auto post = [&](std::string_view route, std::string body) {
    http::Request r = http::NewRequest("POST", "/api/v1/installation/network/" + std::string(route), std::move(body));
    r.Header.Set("Content-Type", "application/json");
    http::ResponseRecorder rec;
    serveServerConnectionCheckWith(rec, r, checker);
    return std::make_pair(rec.Code, rec.Body);
  };
  // Marshalling turns the file into a quoted and escaped JSON string, which can then be spliced
  // into the request bodies as a value.
  const std::string quoted = json::Marshal(*file).value();
  auto [status, body] = post("check", R"({"serverConnection":)" + quoted + "}");
  EXPECT_EQ(status, 200) << body;
  EXPECT_EQ(body, "{\"reachable\":true}\n");

  const std::string fp = bootstrap::ServerTLSFingerprint(std::string(listener->CACertificatePEM.View()));
  // The trust route gets the fingerprint the user confirmed next to the connection file. Here it
  // is that of the CA the server really presents, so the request is accepted.
  auto [trust_status, trust_body] =
      post("trust", R"({"serverConnection":)" + quoted + R"(,"fingerprint":")" + fp + "\"}");
  EXPECT_EQ(trust_status, 200) << trust_body;
  auto v = json::Parse(trust_body);
  ASSERT_TRUE(v && v->Find("serverConnection")) << trust_body;
  // The returned file is parsed again, which shows it is usable and not merely present. Its CA
  // must have the fingerprint that was confirmed.
  auto repinned = bootstrap::ParseServerConnection(v->Find("serverConnection")->Text(), now);
  ASSERT_TRUE(repinned) << repinned.error().Text();
  EXPECT_EQ(bootstrap::ServerTLSFingerprint(repinned->CACertificatePEM()), fp);
}

}  // namespace
}  // namespace veltrano::app
