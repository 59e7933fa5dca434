/*
 * Runs the transport against real TLS servers on loopback and checks which targets, answers and
 * redirects it accepts. Two Sites on different ports stand for two origins, and a FakeResolver
 * replaces name lookup so that host names and their addresses are fixed. The fixture builds two
 * transports that differ only in their address test: loopback_ can reach the Sites, guarded_ must
 * refuse them. Counters in the Sites and the resolver show that a refusal happened before any
 * lookup or request. Smaller tests call the internal rules directly, without a server.
 */
#include "server/internal/platform/transport/transport.h"

#include <atomic>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "server/internal/platform/netaddr/netaddr.h"
#include "server/internal/platform/transport/transport_internal.h"

namespace veltrano::transport {
namespace {

using namespace std::chrono_literals;
using http::ResponseWriter;

// Sends raw answer bytes on the hijacked connection, then waits (stall) or closes.
void RawAnswer(ResponseWriter& w, const std::string& bytes, bool stall) {
  // Taking over the connection lets a case send answers the normal writer would not produce, such
  // as a declared length with no body behind it.
  auto conn = http::ResponseController(w).Hijack();
  if (!conn) return;
  (void)(*conn)->Write(bytes);
  if (stall) {
    char buf[256];
    // Blocks until the client gives up and closes, which makes the read fail. The handler thus
    // ends with the client's time-out or refusal and needs no timer of its own.
    while ((*conn)->Read(std::span<char>(buf, sizeof buf)).has_value()) {
    }
  }
  (void)(*conn)->Close();
}

// A TLS server on loopback with the handlers the cases need; it counts the connections it served.
class Site {
 public:
  explicit Site(const http::httptest::TestPKI& pki) {
    // Puts what arrived into one line, so a case can compare method, body size and header fields
    // at once. A field that was not sent shows as an empty value.
    mux_->HandleFunc("/echo", [this](ResponseWriter& w, http::Request& r) {
      Note(r);
      auto body = r.ReadAll();
      // A HEAD answer has no body to compare, so this field is the proof that /echo was reached.
      w.Header().Set("X-Seen", "yes");
      (void)w.Write(r.Method + " body=" + std::to_string(body ? body->size() : 0) +
                    " type=" + r.Header.Get("Content-Type") + " secret=" + r.Header.Get("X-Secret") +
                    " accept=" + r.Header.Get("Accept") + " ua=" + r.Header.Get("User-Agent"));
    });
    mux_->HandleFunc("/bytes/{n}", [this](ResponseWriter& w, http::Request& r) {
      Note(r);
      (void)w.Write(std::string(std::stoul(r.PathValue("n")), 'b'));
    });
    // ?to=<location>&code=<status>; no "to" means no Location at all.
    mux_->HandleFunc("/redirect", [this](ResponseWriter& w, http::Request& r) {
      Note(r);
      (void)r.ReadAll();
      const auto q = r.URL.Query();
      if (q.Has("to")) w.Header().Set("Location", q.Get("to"));
      w.WriteHeader(q.Has("code") ? std::stoi(q.Get("code")) : 302);
      (void)w.Write("moved");
    });
    // /hops/n redirects to /hops/n-1 until /hops/0 answers.
    mux_->HandleFunc("/hops/{n}", [this](ResponseWriter& w, http::Request& r) {
      Note(r);
      const int n = std::stoi(r.PathValue("n"));
      if (n == 0) {
        (void)w.Write("arrived");
        return;
      }
      w.Header().Set("Location", "/hops/" + std::to_string(n - 1));
      w.WriteHeader(302);
    });
    // The returned handler copies bytes and stall, because it runs long after this call's
    // arguments are gone.
    auto raw = [this](const std::string& bytes, bool stall) {
      return [this, bytes, stall](ResponseWriter& w, http::Request& r) {
        Note(r);
        RawAnswer(w, bytes, stall);
      };
    };
    // Declares 101 bytes and then sends none. A client that waited for the body would hang until
    // its deadline, so a quick failure shows that the declared length alone was enough.
    mux_->HandleFunc("/raw/declared101", raw("HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n", true));
    // The chunk size is hexadecimal: 65 is 101 bytes. With no length declared, the excess shows
    // only while the body is being read.
    mux_->HandleFunc("/raw/chunked101", raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" +
                                                std::string(101, 'c') + "\r\n0\r\n\r\n",
                                            false));
    mux_->HandleFunc("/raw/204", raw("HTTP/1.1 204 No Content\r\n\r\n", false));
    mux_->HandleFunc("/raw/600", raw("HTTP/1.1 600 Odd\r\nContent-Length: 3\r\n\r\nodd", false));
    // 33 << 10 is 33,792 bytes, above the 32,768 allowed for answer headers.
    mux_->HandleFunc(
        "/raw/bigheader",
        raw("HTTP/1.1 200 OK\r\nX-Big: " + std::string(33 << 10, 'h') + "\r\nContent-Length: 2\r\n\r\nok", false));
    // Not even a status line is sent, so the client's deadline passes while it waits for the
    // header.
    mux_->HandleFunc("/raw/stall", raw("", true));
    // The header is complete but only 3 of 10 body bytes follow, so the deadline passes during the
    // body instead.
    mux_->HandleFunc("/raw/stallbody", raw("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true));

    auto cfg = http::httptest::BasicConfig(mux_);
    // Twice the transport's own request limit, so the server does not get in the way of the body
    // that is exactly at kMaxRequestBytes.
    cfg.MaxBodyBytes = 4 << 20;
    cfg.TLS = http::TlsConfig::New({.CertificatePEM = pki.cert_pem, .PrivateKeyPEM = pki.key_pem}).value();
    srv_ = std::make_unique<http::httptest::RunningServer>(std::move(cfg));
    base_ = "https://" + srv_->addr();
  }

  const std::string& base() const { return base_; }
  // Counts distinct peer addresses. Several requests over one kept connection would count once,
  // which is what makes reuse visible.
  int connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(peers_.size());
  }
  int requests() const { return requests_.load(); }

 private:
  // Each handler calls this first. Handlers may run on several threads at once, hence the atomic
  // counter and the lock around the set.
  void Note(const http::Request& r) {
    ++requests_;
    std::lock_guard lock(mu_);
    peers_.insert(r.RemoteAddr);
  }

  std::shared_ptr<http::ServeMux> mux_ = std::make_shared<http::ServeMux>();
  std::unique_ptr<http::httptest::RunningServer> srv_;
  std::string base_;
  std::mutex mu_;
  std::set<std::string> peers_;
  std::atomic<int> requests_{0};
};

// A resolver over a fixed table that counts its calls.
struct FakeResolver {
  std::map<std::string, std::vector<std::string>> names;
  // Shared with every copy of the function Fn returns, so the fixture sees calls made through
  // either transport.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  Resolver Fn() const {
    // The table is copied into the function, so later changes to names do not reach a resolver
    // already handed out.
    return [names = names, calls = calls](const Context&, std::string_view host) -> Result<std::vector<net::Addr>> {
      // Counted before the table is searched, so a lookup that fails counts too.
      ++*calls;
      auto it = names.find(std::string(host));
      if (it == names.end()) return Fail(errors::Errorf("lookup %s: no such host", host));
      std::vector<net::Addr> out;
      for (const auto& a : it->second) out.push_back(net::MustParseAddr(a));
      return out;
    };
  }
};

bool LoopbackOrPublic(const net::Addr& a) { return a.Unmap().IsLoopback() || netaddr::IsPublic(a); }

// Each test gets a new fixture, so servers, counters and transports start fresh.
class TransportTest : public ::testing::Test {
 protected:
  TransportTest()
      : pki_(http::httptest::MakePKI()),
        site_(pki_),
        other_(pki_),
        loopback_(Transport::New(resolver_.Fn(), &LoopbackOrPublic, pki_.ca_pem)),
        guarded_(Transport::New(resolver_.Fn(), nullptr, pki_.ca_pem)) {}

  Result<Response> Get(const std::string& url, Request req = {}) {
    req.URL = url;
    return loopback_->Do(Context(), std::move(req));
  }

  http::httptest::TestPKI pki_;
  Site site_;
  Site other_;  // another origin: the same host on another port
  // Must stay declared before the two transports, whose initialisers call resolver_.Fn(). The
  // mixed entry lists its public address first, so a check that stopped at the first address would
  // wrongly let it pass.
  FakeResolver resolver_{.names = {{"mixed.example", {"5.6.7.8", "10.0.0.1"}},
                                   {"mapped.example", {"::ffff:10.0.0.1"}},
                                   {"empty.example", {}}}};
  std::shared_ptr<Transport> loopback_;
  std::shared_ptr<Transport> guarded_;
};

// All cases go through guarded_, and each must fail with the right error without any lookup or
// request.
TEST_F(TransportTest, TargetsThatAreRefusedBeforeAnyConnection) {
  struct Case {
    std::string url;
    Error want;
    std::string text;  // the whole error text when given
  };
  // Keeps the colon, so it can be appended straight to a host.
  const std::string port = site_.base().substr(site_.base().rfind(':'));
  // The first case names a server that really is listening, so only the address test can stop it.
  // Mixed-case names check that the host is lower-cased before the suffix comparison, and %25 is
  // the escaped percent sign before an IPv6 zone. The long URL has a prefix of 16 characters plus
  // 8193 - 16 letters, which is 8,193 bytes and one over the limit.
  const Case cases[] = {
      {"https://127.0.0.1" + port + "/echo", kErrTargetNotPublic,
       "transport: the target is not publicly reachable: 127.0.0.1"},
      {"https://127.0.0.1/", kErrTargetNotPublic, ""},
      {"https://[::1]:8443/", kErrTargetNotPublic, ""},
      {"https://[::1]/", kErrTargetNotPublic, ""},
      {"https://10.1.2.3/", kErrTargetNotPublic, ""},
      {"https://10.1.2.3:8443/x", kErrTargetNotPublic, ""},
      {"https://[fe80::1%25eth0]/", kErrTargetNotPublic, ""},
      {"https://localhost" + port + "/", kErrTargetNotPublic, "transport: the target is not publicly reachable"},
      {"https://LocalHost/", kErrTargetNotPublic, ""},
      {"https://api.LOCALHOST/", kErrTargetNotPublic, ""},
      {"https://printer.local/", kErrTargetNotPublic, ""},
      {"https://db.Internal/", kErrTargetNotPublic, ""},
      {"https://nas.lan/", kErrTargetNotPublic, ""},
      {"https:///path", kErrTargetNotPublic, ""},
      {"http://5.6.7.8/", kErrTargetNotHTTPS, "transport: the target is not HTTPS"},
      {"//5.6.7.8/", kErrTargetNotHTTPS, ""},
      {"https://user@5.6.7.8/", kErrTargetCredentials, "transport: the target URL carries credentials"},
      {"https://user:pw@5.6.7.8/", kErrTargetCredentials, ""},
      {"", kErrTargetUnusable, "transport: the target URL is unusable"},
      {"https://5.6.7.8/" + std::string(8193 - 16, 'a'), kErrTargetUnusable, ""},
      {"https://[::1/", kErrTargetUnusable, ""},
  };
  for (const auto& c : cases) {
    auto r = guarded_->Do(Context(), Request{.URL = c.url});
    // Cut to 40 characters so that the URL of over 8,000 does not flood a failure message.
    const std::string name = c.url.substr(0, 40);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(errors::Is(r.error(), c.want)) << name << ": " << r.error().Text().substr(0, 200);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().Text(), c.text) << c.url;
    }
  }
  // Literal addresses are parsed without the resolver, and local names are refused before it is
  // asked.
  EXPECT_EQ(*resolver_.calls, 0);
  EXPECT_EQ(site_.requests(), 0);
}

TEST_F(TransportTest, EveryResolvedAddressMustPass) {
  // The table holds only lower-case names, so finding an entry here also shows that the host was
  // lower-cased before the lookup.
  auto mixed = guarded_->Do(Context(), Request{.URL = "https://Mixed.example/"});
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().Text(), "transport: the target is not publicly reachable: mixed.example");
  auto mapped = guarded_->Do(Context(), Request{.URL = "https://mapped.example/"});
  ASSERT_FALSE(mapped.has_value());
  EXPECT_TRUE(errors::Is(mapped.error(), kErrTargetNotPublic));
  auto empty = guarded_->Do(Context(), Request{.URL = "https://empty.example/"});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "transport: the target is not publicly reachable: empty.example resolves to nothing");
  auto unknown = guarded_->Do(Context(), Request{.URL = "https://unknown.example/"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "lookup unknown.example: no such host");  // the resolver's own error
  // One lookup per call: each request ended at its first hop, and nothing was retried.
  EXPECT_EQ(*resolver_.calls, 4);
}

TEST_F(TransportTest, BodiesAndAnswersWithinTheirBounds) {
  // A request body of exactly the ceiling is sent; one byte more is refused before any connection.
  auto sent = loopback_->Do(Context(), Request{.Method = " post ",
                                               .URL = "HTTPS://" + site_.base().substr(8) + "/echo",
                                               .Body = std::string(kMaxRequestBytes, 'x')});
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  // The method was sent as " post " and the scheme as HTTPS, so this also covers trimming and
  // letter case. 2 << 20 is 2,097,152, and the compared prefix is 17 characters long.
  EXPECT_EQ(sent->Body.substr(0, 17), "POST body=2097152");
  const int before = site_.requests();
  auto refused = loopback_->Do(
      Context(),
      Request{.Method = "POST", .URL = site_.base() + "/echo", .Body = std::string(kMaxRequestBytes + 1, 'x')});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kErrRequestTooLarge);
  EXPECT_EQ(site_.requests(), before);

  struct Case {
    std::string path;
    Error want;
    int status;
    std::string body;
  };
  // Run with a ceiling of 100: exactly 100 bytes pass and 101 fail, whether the length is
  // declared, chunked or left to the server. Status 600 comes back as 502 but keeps its body.
  const Case cases[] = {
      {"/bytes/100", {}, 200, std::string(100, 'b')},
      {"/bytes/101", kErrAnswerTooLarge, 0, ""},
      {"/raw/chunked101", kErrAnswerTooLarge, 0, ""},
      {"/raw/declared101", kErrAnswerTooLarge, 0, ""},  // refused unread: the server never sends the body
      {"/raw/204", {}, 204, ""},
      {"/raw/600", {}, 502, "odd"},
  };
  for (const auto& c : cases) {
    const auto start = Clock::now();
    auto r = Get(site_.base() + c.path, Request{.MaxResponseBytes = 100, .Timeout = 10s});
    // Far below the 10 s time-out, so a case that merely ran into its deadline would fail here.
    EXPECT_LT(Clock::now() - start, 3s) << c.path;
    // An empty Error in the table means the case is expected to succeed.
    if (c.want) {
      ASSERT_FALSE(r.has_value()) << c.path;
      EXPECT_EQ(r.error(), c.want) << c.path << ": " << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().Text();
    EXPECT_EQ(r->Status, c.status) << c.path;
    EXPECT_EQ(r->Body, c.body) << c.path;
    EXPECT_EQ(r->URL, site_.base() + c.path);
  }

  auto big = Get(site_.base() + "/raw/bigheader");
  ASSERT_FALSE(big.has_value());
  // The connection layer's own error arrives unchanged, as it has nothing to do with the deadline.
  EXPECT_EQ(big.error(), http::kErrResponseHeaderTooLarge);
}

TEST_F(TransportTest, RedirectRules) {
  // Both Sites share a host and differ only in port, which is enough to make them two origins.
  const std::string a = site_.base(), b = other_.base();
  // Escaping keeps a nested query together: in b/redirect?to=/echo the inner "to" must reach the
  // second server and not be read by the first.
  auto esc = [](const std::string& s) { return net::QueryEscape(s); };
  struct Case {
    std::string name;
    Request req;
    Error want;
    std::string body;  // of the final answer
    int status = 200;
  };
  // X-Secret stands for any field outside the cross-origin list, and Content-Type for one that
  // goes away with the body.
  const http::Header headers{
      {"Accept", {"text/plain"}}, {"X-Secret", {"s"}}, {"Content-Type", {"text/x-test"}}, {"User-Agent", {"probe"}}};
  // Each redirect limit is tried at its edge and one beyond. With a limit of 2, /hops/2 takes two
  // redirects and arrives, while /hops/3 is refused when /hops/1 answers with a third. In the
  // six-fields case the last hop stays within the second origin, which shows that X-Secret does
  // not come back. The cross-origin POST fails although 303 would have dropped its body, because
  // the origin is tested before the method changes.
  const Case cases[] = {
      {"two of two", {.URL = a + "/hops/2", .MaxRedirects = 2}, {}, "arrived"},
      {"three of two", {.URL = a + "/hops/3", .MaxRedirects = 2}, kErrRedirectMissingOrDeep, ""},
      {"zero is three", {.URL = a + "/hops/3", .MaxRedirects = 0}, {}, "arrived"},
      {"four of zero", {.URL = a + "/hops/4", .MaxRedirects = 0}, kErrRedirectMissingOrDeep, ""},
      {"nine is five", {.URL = a + "/hops/5", .MaxRedirects = 9}, {}, "arrived"},
      {"six of nine", {.URL = a + "/hops/6", .MaxRedirects = 9}, kErrRedirectMissingOrDeep, ""},
      {"no location", {.URL = a + "/redirect"}, kErrRedirectMissingOrDeep, ""},
      {"to http", {.URL = a + "/redirect?to=" + esc("http://" + a.substr(8) + "/echo")}, kErrTargetNotHTTPS, ""},
      {"relative", {.URL = a + "/redirect?to=echo"}, {}, "GET body=0 type= secret= accept= ua=Veltrano"},
      {"cross-origin refused", {.URL = a + "/redirect?to=" + esc(b + "/echo")}, kErrRedirectLeavesOrigin, ""},
      {"cross-origin keeps six fields for every later hop",
       {.URL = a + "/redirect?to=" + esc(b + "/redirect?to=/echo"),
        .Header = headers,
        .AllowCrossOriginRedirects = true},
       {},
       "GET body=0 type= secret= accept=text/plain ua=probe"},
      {"cross-origin post with body",
       {.Method = "POST",
        .URL = a + "/redirect?code=303&to=" + esc(b + "/echo"),
        .Body = "data",
        .AllowCrossOriginRedirects = true},
       kErrBodyCrossesOrigin,
       ""},
      {"303 turns post into get",
       {.Method = "POST", .URL = a + "/redirect?code=303&to=/echo", .Header = headers, .Body = "data"},
       {},
       "GET body=0 type= secret=s accept=text/plain ua=probe"},
      {"307 keeps post and body",
       {.Method = "POST", .URL = a + "/redirect?code=307&to=/echo", .Header = headers, .Body = "data"},
       {},
       "POST body=4 type=text/x-test secret=s accept=text/plain ua=probe"},
      {"301 turns post into get",
       {.Method = "POST", .URL = a + "/redirect?code=301&to=/echo", .Body = "data"},
       {},
       "GET body=0 type= secret= accept= ua=Veltrano"},
      {"head stays head on 303", {.Method = "HEAD", .URL = a + "/redirect?code=303&to=/echo"}, {}, ""},
      {"return hands back the redirect",
       {.URL = a + "/redirect?code=301&to=/echo", .Redirect = RedirectMode::Return},
       {},
       "moved",
       301},
      {"refuse", {.URL = a + "/redirect?to=/echo", .Redirect = RedirectMode::Refuse}, kErrRedirectNotAllowed, ""},
  };
  for (const auto& c : cases) {
    auto r = loopback_->Do(Context(), c.req);
    if (c.want) {
      ASSERT_FALSE(r.has_value()) << c.name;
      // Matched with Is and not by equality, since some of these errors are wrapped around a
      // cause.
      EXPECT_TRUE(errors::Is(r.error(), c.want)) << c.name << ": " << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Status, c.status) << c.name;
    EXPECT_EQ(r->Body, c.body) << c.name;
    if (c.status == 301) {
      EXPECT_EQ(r->Header.Get("Location"), "/echo");
    }
    // The empty body would look the same if the redirect had not been followed, so the field set
    // by /echo decides.
    if (c.name == "head stays head on 303") {
      EXPECT_EQ(r->Header.Get("X-Seen"), "yes");
    }
  }
}

TEST(TransportOriginTest, PortFourFourThreeWrittenOrNotIsOneOrigin) {
  auto origin = [](std::string_view u) { return internal::OriginOf(net::ParseURL(u).value()); };
  EXPECT_EQ(origin("https://Example.com/a?x"), origin("https://example.com:443/b"));
  EXPECT_NE(origin("https://example.com/"), origin("https://example.com:8443/"));
  EXPECT_NE(origin("https://example.com/"), origin("https://example.org/"));
  EXPECT_EQ(origin("https://[2A01::1]:443/"), origin("https://[2a01::1]/"));
  // The host is kept without brackets, which is why the port needs a field of its own.
  EXPECT_EQ(origin("https://[2a01::1]:443/").host, "2a01::1");
  // Host and port stay apart: these two are different hosts.
  EXPECT_NE(origin("https://[2a01::1]:8443/"), origin("https://[2a01::1:8443]/"));
}

// Zero and negative values take the default, values above the cap take the cap, and those between
// pass unchanged: 2 s stays 2 s, while 1 << 30 bytes becomes 32 MiB.
TEST(TransportLimitsTest, DefaultsAndCaps) {
  EXPECT_EQ(internal::EffectiveTimeout(0s), 15s);
  EXPECT_EQ(internal::EffectiveTimeout(-1s), 15s);
  EXPECT_EQ(internal::EffectiveTimeout(5min), 60s);
  EXPECT_EQ(internal::EffectiveTimeout(2s), 2s);
  EXPECT_EQ(internal::EffectiveCeiling(0), 4 << 20);
  EXPECT_EQ(internal::EffectiveCeiling(std::int64_t{1} << 30), 32 << 20);
  EXPECT_EQ(internal::EffectiveRedirects(0), 3);
  EXPECT_EQ(internal::EffectiveRedirects(9), 5);
  // The first four fields must vanish, x-a must come out as X-A with "1" still before "2", and
  // accept as Accept.
  const http::Header in{{"host", {"h"}},           {"connection", {"close"}}, {"transfer-encoding", {"chunked"}},
                        {"content-length", {"3"}}, {"x-a", {"1", "2"}},       {"accept", {"*/*"}}};
  const http::Header want{{"X-A", {"1", "2"}}, {"Accept", {"*/*"}}};
  http::Header raw;
  for (const auto& [k, v] : in) raw.map()[k] = v;
  EXPECT_EQ(internal::NormalizedHeader(raw), want);
}

TEST_F(TransportTest, TimeLimitsAndFreshConnections) {
  auto hop = Get(site_.base() + "/raw/stall", Request{.Timeout = 300ms});
  ASSERT_FALSE(hop.has_value());
  // The deadline passed before any answer, so the error goes through AsTimeout; the next check
  // shows that the original cause can still be matched.
  EXPECT_TRUE(errors::Is(hop.error(), kErrTimedOut)) << hop.error().Text();
  EXPECT_TRUE(errors::Is(hop.error(), kDeadlineExceeded));
  EXPECT_EQ(hop.error().Text(), "transport: the request ran out of time: context deadline exceeded");

  // The final body's failure is the reader's own error, not turned into a time-out of the transport.
  auto body = Get(site_.base() + "/raw/stallbody", Request{.Timeout = 300ms});
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(errors::Is(body.error(), kDeadlineExceeded)) << body.error().Text();
  EXPECT_FALSE(errors::Is(body.error(), kErrTimedOut));

  const int before = site_.connections();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Get(site_.base() + "/echo").has_value());
  // Three requests to one host must come from three new peers; a reused connection would leave the
  // count lower.
  EXPECT_EQ(site_.connections(), before + 3);
}

// Covers the other entry point, where http::Client brings the time limit and the redirect policy
// and the transport adds only its target rules and pinning.
TEST_F(TransportTest, RoundTripUnderAClientOfItsOwn) {
  http::Client client;
  client.Transport = loopback_;
  client.Timeout = 5s;
  // Tells the client to stop at the redirect and return it, so the test sees exactly what
  // RoundTrip passed on.
  client.CheckRedirect = [](const http::ClientRequest&, const std::vector<http::ClientRequest>&) {
    return http::kErrUseLastResponse;
  };
  auto r = client.Get(Context(), site_.base() + "/redirect?to=/echo");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 302);
  EXPECT_EQ(r->Header.Get("Location"), "/echo");

  // RoundTrip must refuse the same targets as Do: a loopback address under the normal test, and
  // plain http. The request count at the end shows that neither reached the server.
  http::Client strict;
  strict.Transport = guarded_;
  const int before = site_.requests();
  auto refused = strict.Get(Context(), site_.base() + "/echo");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), kErrTargetNotPublic));
  auto plain = strict.Get(Context(), "http://5.6.7.8/");
  ASSERT_FALSE(plain.has_value());
  EXPECT_TRUE(errors::Is(plain.error(), kErrTargetNotHTTPS));
  EXPECT_EQ(site_.requests(), before);
}

}  // namespace
}  // namespace veltrano::transport
