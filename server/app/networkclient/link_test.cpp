// The link against real loopback TLS servers: redirects, limits, version header, trust and the
// classification of real failures.
#include <atomic>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "server/app/networkclient/networkclient.h"

namespace veltrano::app::networkclient {
namespace {

using namespace std::chrono_literals;
namespace httptest = http::httptest;
using http::Request;
using http::ResponseWriter;

std::shared_ptr<const http::CertPool> PoolOf(const std::string& pem) { return http::CertPool::FromPEM(pem).value(); }

// A scripted TLS server on loopback.
struct Peer {
  // The handlers capture this, so a Peer has to stay where it was built. Each default construction
  // calls MakePKI afresh, so two peers do not share a CA.
  explicit Peer(httptest::TestPKI p = httptest::MakePKI()) : pki(std::move(p)) {
    auto mux = std::make_shared<http::ServeMux>();
    // The catch-all route: a path with no handler of its own, such as the device call's
    // /api/v1/client-trust/ack, ends up here.
    mux->HandleFunc("/", [this](ResponseWriter& w, Request& r) {
      // No other handler counts, so requests == 0 in a test shows only that nothing reached this
      // route. That is why the tests which check it aim their calls at "/".
      ++requests;
      last_version = r.Header.Get(kClientVersionHeader);
      last_authorization = r.Header.Get("Authorization");
      last_body = r.ReadAll().value_or("");
      (void)w.Write("ok");
    });
    // Counts down by redirects: /hop/3 goes to /hop/2, /hop/1 and /hop/0, which answers "arrived"
    // after three redirects. Each step sets the same cookie with its own n, so the value left in a
    // jar tells which step was stored last.
    mux->HandleFunc("GET /hop/{n}", [](ResponseWriter& w, Request& r) {
      const int n = std::stoi(r.PathValue("n"));
      w.Header().Add("Set-Cookie",
                     http::Cookie{.Name = "veltrano_session", .Value = "hop" + r.PathValue("n"), .Path = "/"}.String());
      if (n == 0) {
        (void)w.Write("arrived");
        return;
      }
      http::Redirect(w, r, "/hop/" + std::to_string(n - 1), http::kStatusFound);
    });
    mux->HandleFunc("/post", [](ResponseWriter& w, Request& r) { http::Redirect(w, r, "/", http::kStatusFound); });
    // The target is read when a request comes in, so a test can set it after the peer is already
    // running.
    mux->HandleFunc("/elsewhere",
                    [this](ResponseWriter& w, Request& r) { http::Redirect(w, r, elsewhere, http::kStatusFound); });
    // A 307 with no Location header, so there is nothing to follow.
    mux->HandleFunc("/307", [](ResponseWriter& w, Request&) { w.WriteHeader(307); });
    mux->HandleFunc("/300", [](ResponseWriter& w, Request&) {
      w.WriteHeader(300);
      (void)w.Write("choices");
    });
    mux->HandleFunc("/426", [](ResponseWriter& w, Request& r) {
      // The query value arrives percent-decoded: v=2.1%200 becomes "2.1 0" in the header. Without
      // v the header is left out altogether.
      if (const std::string v = r.URL.Query().Get("v"); !v.empty()) w.Header().Set(kServerVersionHeader, v);
      w.WriteHeader(426);
    });
    mux->HandleFunc("/bytes/{n}", [](ResponseWriter& w, Request& r) {
      const std::string body(std::stoul(r.PathValue("n")), 'b');
      // The declared length lets a client refuse the answer before it reads any of the body.
      w.Header().Set("Content-Length", std::to_string(body.size()));
      (void)w.Write(body);
    });
    // The n here must be at least 1, because substr(1) on an empty string throws.
    mux->HandleFunc("/chunked/{n}", [](ResponseWriter& w, Request& r) {
      const std::string body(std::stoul(r.PathValue("n")), 'c');
      (void)w.Write(body.substr(0, 1));
      // Flushing after the first byte sends the head before the total size is known, so the answer
      // carries no length and a limit can only be applied while the body is read.
      if (auto* f = dynamic_cast<http::Flusher*>(&w)) f->Flush();
      (void)w.Write(body.substr(1));
    });
    // The hook runs before the wait, so a test can act at a moment when the request is known to
    // have reached the server. The wait is tied to the request's context and lasts at most 10 s,
    // far longer than the 200 ms deadlines used against it.
    mux->HandleFunc("/slow", [this](ResponseWriter& w, Request& r) {
      if (on_slow) on_slow();
      r.Context().WaitFor(10s);
      (void)w.Write("late");
    });
    mux->HandleFunc("/close", [](ResponseWriter& w, Request&) {
      w.Header().Set("Connection", "close");
      (void)w.Write("bye");
    });
    mux->HandleFunc("GET /cookies/{round}", [](ResponseWriter& w, Request& r) {
      // The round is part of each name (c0_0 to c0_499, then c1_0 and so on), so every round
      // brings 500 new cookies instead of replacing the old ones. The session cookie keeps one
      // name and is set last.
      for (int i = 0; i < 500; ++i)
        w.Header().Add("Set-Cookie", Sprintf("c%s_%d=v; Path=/", r.PathValue("round").c_str(), i));
      w.Header().Add("Set-Cookie",
                     http::Cookie{.Name = "veltrano_session", .Value = r.PathValue("round"), .Path = "/"}.String());
      (void)w.Write("ok");
    });
    // The code is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    mux->HandleFunc("/refused/{status}/{code}", [](ResponseWriter& w, Request& r) {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(std::stoi(r.PathValue("status")));
      (void)w.Write(R"({"error":{"code":")" + r.PathValue("code") + R"("}})");
    });
    mux->HandleFunc("/missing", [](ResponseWriter& w, Request&) { w.WriteHeader(404); });
    mux->HandleFunc("/broken", [](ResponseWriter& w, Request&) { w.WriteHeader(500); });
    auto cfg = httptest::BasicConfig(mux);
    cfg.TLS = httptest::ServerTLS(pki);
    // The server starts only after all routes are registered, and the origin can be formed only
    // then because the address comes from the running server.
    srv = std::make_unique<httptest::RunningServer>(cfg);
    origin = "https://" + srv->addr();
  }
  httptest::TestPKI pki;
  std::unique_ptr<httptest::RunningServer> srv;
  std::string origin;
  std::string elsewhere;
  std::function<void()> on_slow;
  // Atomic because the handlers run on the server's side while the test reads the count.
  std::atomic<int> requests{0};
  // What the latest request to "/" carried; the tests read these after its answer has come back.
  std::string last_version, last_authorization, last_body;
};

// Options that work against the peer: its own CA as the only root, a fixed token and a body limit
// of 1000 bytes unless the test gives another. Tests change single fields of the result to provoke
// one failure at a time.
Options For(const Peer& peer, std::int64_t max = 1000) {
  return Options{.ClientVersion = "1.8.0-rc.1+7",
                 .ServerURL = peer.origin + "/",
                 .MaxResponseBytes = max,
                 .RootCAs = PoolOf(peer.pki.ca_pem),
                 .Credentials = [](const Context&) -> Result<std::string> { return std::string("device-token"); }};
}

// Throws when the options are refused, which fails the running test, so callers can use the
// handler without checking it.
std::shared_ptr<Handler> Link(Options o) {
  auto h = New(std::move(o));
  if (!h) throw std::runtime_error(h.error().Text());
  return *h;
}

http::ClientRequest Req(const Handler& h, std::string_view method, std::string_view path, std::string body = "") {
  return http::NewClientRequest(method, h.target().String() + std::string(path), std::move(body)).value();
}

// Takes the forwarding path, which follows allowed redirects and stores cookies in the link's jar.
// Direct below makes a single exchange that does neither.
Result<http::ClientResponse> Forward(const Handler& h, std::string_view method, std::string_view path,
                                     const Context& ctx = Context()) {
  return h.forwarding()->RoundTrip(ctx, Req(h, method, path));
}

Result<http::ClientResponse> Direct(const Handler& h, std::string_view path, const Context& ctx = Context()) {
  return h.exchange(ctx, Req(h, "GET", path), 0s);
}

TEST(LinkRedirects, FollowsThreeSameOriginReadsAndRefusesTheRest) {
  Peer peer, other;
  // The target is the other peer's counting route, so a redirect followed by mistake would show up
  // in other.requests.
  peer.elsewhere = "https://" + other.srv->addr() + "/";
  auto h = Link(For(peer));

  auto three = Forward(*h, "GET", "/hop/3");
  ASSERT_TRUE(three) << three.error().Text();
  EXPECT_EQ(three->Body, "arrived");
  EXPECT_FALSE(three->Header.Has("Set-Cookie")) << "the window never sees the server's cookies";
  auto kept = h->jar()->Cookies(h->target());
  // Four steps set a cookie of the same name and path, each replacing the one before: hop3, hop2,
  // hop1, then hop0.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Value, "hop0") << "cookies of every redirect step went to the jar";

  struct row {
    std::string method, path;
  } refused[] = {{"GET", "/hop/4"}, {"POST", "/post"}, {"GET", "/elsewhere"}, {"GET", "/307"}};
  // One reason for each row: a fourth redirect, a method that is not a read, another origin, and a
  // 307. The error must be recognisable both as it arrives and after classification.
  for (const auto& r : refused) {
    auto got = Forward(*h, r.method, r.path);
    ASSERT_FALSE(got) << r.path;
    EXPECT_TRUE(errors::Is(got.error(), kErrRedirectRefused)) << r.path << ": " << got.error().Text();
    EXPECT_TRUE(errors::Is(classified(got.error()), kErrRedirectRefused)) << r.path;
  }
  EXPECT_EQ(other.requests, 0);

  // A 300 is handed on as an ordinary answer although it is in the 3xx range.
  auto choices = Forward(*h, "GET", "/300");
  ASSERT_TRUE(choices) << choices.error().Text();
  EXPECT_EQ(choices->StatusCode, 300);

  // Direct exchanges hand the redirect back and keep no cookies.
  const std::string before = h->jar()->Cookies(h->target())[0].Value;
  auto direct = Direct(*h, "/hop/2");
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(direct->StatusCode, 302);
  EXPECT_EQ(h->jar()->Cookies(h->target())[0].Value, before);
  // Guards the comparison above: had the jar already held hop2, an unchanged value would not show
  // that the direct exchange stored nothing.
  EXPECT_NE(before, "hop2");
}

TEST(LinkBounds, AnswersUpToTheLimitPassAndOneByteMoreFails) {
  Peer peer;
  auto h = Link(For(peer, 1000));
  // The limit is inclusive, 1000 passes and 1001 fails, and it has to hold both with a declared
  // length and without one.
  for (const std::string kind : {"bytes", "chunked"}) {
    auto exact = Forward(*h, "GET", "/" + kind + "/1000");
    ASSERT_TRUE(exact) << kind << ": " << exact.error().Text();
    EXPECT_EQ(exact->Body.size(), 1000u);
    auto over = Forward(*h, "GET", "/" + kind + "/1001");
    ASSERT_FALSE(over) << kind;
    EXPECT_EQ(over.error(), kErrAnswerTooLarge) << kind << ": " << over.error().Text();
  }
  // A HEAD answer declares 5000 bytes but carries no body, so the limit of 1000 does not apply and
  // the declared length is still reported.
  auto head = Forward(*h, "HEAD", "/bytes/5000");
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->ContentLength, 5000);

  // A declared length past the limit is refused on the head alone.
  auto big = Forward(*h, "GET", "/bytes/100000");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), kErrAnswerTooLarge);
}

TEST(LinkVersion, TheServerSeesOnlyTheLinksVersion) {
  Peer peer;
  for (const std::string version : {"1.8.0.0", "1.8.0-rc.1+7", "1.8 0", ".1"}) {
    Options o = For(peer);
    o.ClientVersion = version;
    auto h = Link(o);
    auto req = Req(*h, "GET", "/");
    // The caller's own value must never get through: it is replaced by the link's version, or
    // dropped when that version is not valid.
    req.Header.Set(kClientVersionHeader, "forged");
    ASSERT_TRUE(h->exchange(Context(), req, 0s));
    // The expectation follows ValidVersion, so this test does not itself settle which of the four
    // strings are valid. Get gives "" for a missing header too, so absent and empty count alike
    // here.
    EXPECT_EQ(peer.last_version, ValidVersion(version) ? version : "") << version;
  }
}

TEST(LinkVersion, A426CallsUpdateRequiredWithACheckedServerVersion) {
  Peer peer;
  std::vector<std::string> told;
  Options o = For(peer);
  // The callback writes to told by reference, so told is declared before the link and outlives it.
  o.UpdateRequired = [&](std::string v) { told.push_back(std::move(v)); };
  auto h = Link(o);
  for (const std::string path : {"/426?v=2.1.0", "/426?v=2.1%200", "/426"}) {
    auto resp = Forward(*h, "GET", path);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(resp->StatusCode, 426);
  }
  // One call per 426, in order. "2.1 0" fails the check and becomes empty, just like a missing
  // header, so the callback still learns that an update is required.
  EXPECT_EQ(told, (std::vector<std::string>{"2.1.0", "", ""}));
}

TEST(LinkUnpaired, OnlyTheGatesRefusalOfTheDeviceCallsUnpaired) {
  Peer peer;
  int told = 0;
  Options o = For(peer);
  o.Unpaired = [&] { ++told; };
  auto h = Link(o);
  const struct {
    std::string path;
    int calls;
  } cases[] = {
      {"/refused/401/auth.required", 0},
      {"/refused/403/network.device_unpaired", 0},
      {"/refused/401/network.device_unpaired", 1},
  };
  for (const auto& c : cases) {
    told = 0;
    auto forwarded = Forward(*h, "GET", c.path);
    ASSERT_TRUE(forwarded) << forwarded.error().Text();
    auto direct = Direct(*h, c.path);
    ASSERT_TRUE(direct) << direct.error().Text();
    // Each path is requested twice, once forwarded and once directly, and both ways must report
    // it: one expected call per request makes two.
    EXPECT_EQ(told, 2 * c.calls) << c.path;
  }
}

TEST(LinkTrust, AnIdleConnectionKeepsServingAndAFreshOneMeetsTheNewPool) {
  Peer peer;
  const auto other = httptest::MakePKI();
  auto h = Link(For(peer));
  ASSERT_TRUE(Direct(*h, "/"));
  h->Trust(nullptr);
  ASSERT_TRUE(Direct(*h, "/")) << "an unset pool changes nothing";

  // The other CA did not sign this peer's certificate, so any new handshake from here on must
  // fail. A success therefore means the open connection was reused.
  h->Trust(PoolOf(other.ca_pem));
  auto idle = Direct(*h, "/");
  ASSERT_TRUE(idle) << "the idle connection keeps its verification: " << idle.error().Text();
  // The server ends that connection; the next one is new and must verify against the new pool, not
  // resume the earlier session.
  ASSERT_TRUE(Direct(*h, "/close"));
  auto fresh = Direct(*h, "/");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(classified(fresh.error()), kErrUntrustedCertificate) << classified(fresh.error()).Text();
}

// A port that was just free: nothing listens there.
std::string ClosedAddr() {
  // Port 0 lets the system pick a free port. The address is copied out before the listener goes
  // away on return.
  auto l = http::Listener::Listen("127.0.0.1:0");
  return (*l)->Addr();
}

TEST(LinkClassification, RealFailuresArriveAsTheNamedErrors) {
  Peer peer;
  // The certificate was valid from 48 hours ago until one hour ago. For(expired) trusts this
  // peer's own CA, so expiry is the only thing wrong with it.
  Peer expired(httptest::MakePKI(httptest::PKIOptions{.leaf_not_before = -48h, .leaf_not_after = -1h}));
  const auto foreign = httptest::MakePKI();

  Options unknown_ca = For(peer);
  unknown_ca.RootCAs = PoolOf(foreign.ca_pem);
  auto err = classified(Direct(*Link(unknown_ca), "/").error());
  EXPECT_EQ(err, kErrUntrustedCertificate) << err.Text();

  err = classified(Direct(*Link(For(expired)), "/").error());
  EXPECT_EQ(err, kErrExpiredCertificate) << err.Text();

  Options refused = For(peer);
  refused.ServerURL = "https://" + ClosedAddr();
  auto raw = Direct(*Link(refused), "/").error();
  // NeverConnected is asked about the raw error, before classification wraps it.
  EXPECT_TRUE(NeverConnected(raw));
  err = classified(raw);
  EXPECT_EQ(err.Text(),
            "networkclient: no usable connection to the server was established: networkclient: the configured "
            "server is unavailable");
  // The classified error matches both the general "no connection" and the specific cause, so
  // callers can test for either.
  EXPECT_TRUE(errors::Is(err, kErrNoConnection));
  EXPECT_TRUE(errors::Is(err, kErrUnavailable));
  EXPECT_FALSE(TimedOut(err));
}

TEST(LinkClassification, ADeadlineCountsAsATimeOutOnlyOnceConnected) {
  Peer peer;
  auto h = Link(For(peer));
  // 200 ms is ample for a loopback handshake, while /slow waits up to 10 s, so the deadline passes
  // with the request already at the server.
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  auto late = Direct(*h, "/slow", ctx);
  cancel();
  ASSERT_FALSE(late);
  EXPECT_FALSE(NeverConnected(late.error()));
  Error err = classified(late.error());
  EXPECT_EQ(err, kDeadlineExceeded) << err.Text();
  EXPECT_TRUE(TimedOut(err));

  // A peer that accepts and never speaks TLS: the deadline passes before any connection.
  httptest::HostileListener silent(httptest::HostileListener::Kind::kSilent);
  // The peer supplies only the remaining options here; its CA is not put to use, since the silent
  // listener never presents a certificate.
  Options o = For(peer);
  o.ServerURL = "https://" + silent.addr();
  auto stuck_link = Link(o);
  auto [ctx2, cancel2] = WithTimeout(Context(), 200ms);
  auto stuck = Direct(*stuck_link, "/", ctx2);
  cancel2();
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(NeverConnected(stuck.error()));
  err = classified(stuck.error());
  EXPECT_EQ(err.Text(), "networkclient: no usable connection to the server was established: context deadline exceeded");
  EXPECT_TRUE(errors::Is(err, kDeadlineExceeded));
  // The error still matches kDeadlineExceeded, yet TimedOut says no because no connection was
  // made. Code that must tell the two cases apart needs TimedOut, not a match on the deadline
  // error.
  EXPECT_FALSE(TimedOut(err));

  // The caller's own cancellation, once the server has the request, comes back bare.
  auto [ctx3, cancel3] = WithCancel(Context());
  // Cancelling from inside the handler guarantees that the server has the request; a timer in the
  // test could fire too early.
  peer.on_slow = cancel3;
  auto dropped = Direct(*h, "/slow", ctx3);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(classified(dropped.error()), kCanceled) << classified(dropped.error()).Text();
}

TEST(LinkDeviceCall, SendsTheTokenAndReadsOnlyASuccess) {
  Peer peer;
  auto h = Link(For(peer));
  std::string read;
  // The reader's empty Error means success; the answer's body is available to it through the
  // response.
  Error err = h->deviceCall(
      Context(), "POST", "/api/v1/client-trust/ack",
      [&](const http::ClientResponse& r) {
        read = r.Body;
        return Error{};
      },
      R"({"generation":1})");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(read, "ok");
  EXPECT_EQ(peer.last_authorization, "Bearer device-token");
  EXPECT_EQ(peer.last_body, R"({"generation":1})");
  EXPECT_EQ(peer.last_version, "1.8.0-rc.1+7");

  // A 404 means the server has no trust information to give, while other failures such as the 500
  // below keep their status in a StatusError. No reader is needed for calls that fail.
  err = h->deviceCall(Context(), "GET", "/missing", nullptr);
  EXPECT_TRUE(errors::Is(err, kErrNoTrustInformation)) << err.Text();
  err = h->deviceCall(Context(), "GET", "/broken", nullptr);
  ASSERT_NE(errors::As<StatusError>(err), nullptr);
  EXPECT_EQ(errors::As<StatusError>(err)->Status, 500);
  EXPECT_FALSE(errors::Is(err, kErrNoTrustInformation));
}

TEST(LinkDeviceCall, AnUnusableTokenSendsNothing) {
  Peer peer;
  // Nothing at all, an inner space, bytes outside ASCII and a trailing tab: each is unusable in
  // the header, and the call ends before a request is sent.
  for (const std::string token : {"", "two words", "t\xc3\xb6ken", "tab\t"}) {
    Options o = For(peer);
    o.Credentials = [token](const Context&) -> Result<std::string> { return token; };
    auto h = Link(o);
    EXPECT_EQ(h->deviceCall(Context(), "GET", "/", nullptr), kErrNoTrustInformation) << token;
  }
  Options failing = For(peer);
  failing.Credentials = [](const Context&) -> Result<std::string> { return Fail(errors::New("vault locked")); };
  // The cause, "vault locked", does not come through: a failing source, a missing one and a
  // malformed token all give the same error.
  EXPECT_EQ(Link(failing)->deviceCall(Context(), "GET", "/", nullptr), kErrNoTrustInformation);
  Options none = For(peer);
  none.Credentials = nullptr;
  EXPECT_EQ(Link(none)->deviceCall(Context(), "GET", "/", nullptr), kErrNoTrustInformation);
  EXPECT_EQ(peer.requests, 0);
}

TEST(LinkJar, AFloodOfCookiesKeepsTheJarBounded) {
  Peer peer;
  auto h = Link(For(peer));
  // Twelve rounds offer 6000 differently named cookies besides the session's, all with Path=/, so
  // all of them would match the target if the jar kept them.
  for (int round = 0; round < 12; ++round) {
    // A new client each round, but the cookies gather in the link's one jar, which is what gets
    // measured.
    http::Client client = h->client();
    auto resp = client.Do(Context(), Req(*h, "GET", Sprintf("/cookies/%d", round)));
    ASSERT_TRUE(resp) << resp.error().Text();
    const auto held = h->jar()->Cookies(h->target());
    ASSERT_LE(held.size(), http::kMaxJarCookies) << round;
    // The cookie set last, the session's, is held.
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.back().Name, "veltrano_session");
    // The session cookie is replaced each round, so it must hold the current round's number and
    // survive whatever the jar drops to stay within its bound.
    EXPECT_EQ(held.back().Value, std::to_string(round));
  }
}

TEST(LinkClose, EndsEveryRequestOfTheLink) {
  Peer peer;
  auto h = Link(For(peer));
  // The context is derived from the caller's but also ends with the link; release is called in
  // either case, even after Close.
  auto [ctx, release] = h->requestContext(Context());
  EXPECT_FALSE(ctx.Done());
  h->Close();
  EXPECT_TRUE(ctx.Done());
  release();
  h->Close();  // again: nothing happens

  // The closed link answers with kCanceled before anything is sent, as the zero count at the end
  // confirms.
  EXPECT_EQ(h->deviceCall(Context(), "GET", "/", nullptr), kCanceled);
  auto [after, release2] = h->requestContext(Context());
  EXPECT_TRUE(after.Done()) << "a request context of a closed link has ended at once";
  release2();
  EXPECT_EQ(peer.requests, 0);
}

}  // namespace
}  // namespace veltrano::app::networkclient
