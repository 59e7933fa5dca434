/*
 * Drives the HTTP client and its curl transport against servers started by the tests and checks
 * what comes back: answers, error kinds and side effects. The first fixture serves redirects,
 * echoes, cookies, large and slow bodies on one mux, and its tests send requests through Client,
 * mostly changing one policy or transport option at a time. Later groups call CurlTransport
 * directly to see its raw failures, or do bare TLS handshakes on a socket to inspect certificates.
 * Errors are told apart by identity with errors::Is and by type with errors::As, so wrapping along
 * the way must keep both working. Several tests depend on order: a kept connection, a swapped root
 * pool or a closed port has to exist before the request under test.
 */
#include "base/http/client.h"

#include <atomic>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"

namespace veltrano::http {
namespace {

using httptest::BasicConfig;
using httptest::RunningServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Redirects and echoes on loopback.
class ClientTest : public ::testing::Test {
 protected:
  // Routes are registered before the server is built from mux_, and base_ comes last because the
  // address is known once the server exists.
  ClientTest() {
    // The target carries a query, so a test can tell a followed /start from the other redirects to
    // /final.
    mux_->HandleFunc("/start",
                     [](ResponseWriter& w, Request& r) { Redirect(w, r, "/final?from=start", kStatusFound); });
    mux_->HandleFunc("/keep",
                     [](ResponseWriter& w, Request& r) { Redirect(w, r, "/final", kStatusTemporaryRedirect); });
    mux_->HandleFunc("/other", [](ResponseWriter& w, Request& r) { Redirect(w, r, "/final", kStatusSeeOther); });
    mux_->HandleFunc("/loop", [](ResponseWriter& w, Request& r) { Redirect(w, r, "/loop", kStatusFound); });
    // Echoes method, URI, body and Authorization in one string, so a single comparison shows what
    // survived a redirect. A body that could not be read shows as "?", which keeps it distinct
    // from an empty one.
    mux_->HandleFunc("/final", [this](ResponseWriter& w, Request& r) {
      ++finals_;
      auto body = r.ReadAll();
      (void)w.Write(Sprintf("%s %s body=%s auth=%s", r.Method, r.URL.RequestURI(), body.value_or("?"),
                            r.Header.Get("Authorization")));
    });
    mux_->HandleFunc("/login", [](ResponseWriter& w, Request&) {
      w.Header().Add("Set-Cookie",
                     Cookie{.Name = "session", .Value = "s3cr3t", .Path = "/", .HttpOnly = true}.String());
      (void)w.Write("in");
    });
    mux_->HandleFunc("/me", [](ResponseWriter& w, Request& r) {
      auto c = r.GetCookie("session");
      (void)w.Write(c ? c->Value : "anonymous");
    });
    // The size is chosen against the limits in the tests: 5000 bytes exceed caps of 10 and 4096
    // and exactly meet a cap of 5000.
    mux_->HandleFunc("/big", [](ResponseWriter& w, Request&) { (void)w.Write(std::string(5000, 'z')); });
    mux_->HandleFunc("/stream", [](ResponseWriter& w, Request& r) {
      // 48 MiB in chunks, past the transport's whole-body cap, ending early when the client goes away.
      std::string chunk(1 << 16, 'a');
      // 768 chunks of 65536 bytes make 50331648 bytes.
      for (int i = 0; i < 768 && !r.Context().Done(); ++i) {
        // Changes the first byte of the chunk from one round to the next, starting at 'a', so the
        // stream opens with a run of 'a'.
        chunk[0] = static_cast<char>('a' + i % 26);
        if (!w.Write(chunk)) return;
      }
    });
    mux_->HandleFunc("/to-stream", [](ResponseWriter& w, Request& r) { Redirect(w, r, "/stream", kStatusFound); });
    mux_->HandleFunc("/stall", [](ResponseWriter& w, Request& r) {
      (void)w.Write(std::string(1000, 's'));
      // Pushes the first 1000 bytes out before the wait. Without it they could sit in a buffer,
      // and a client would hit its time limit while opening the stream rather than while reading
      // it.
      if (auto* f = dynamic_cast<Flusher*>(&w)) f->Flush();
      r.Context().WaitFor(3s);
    });
    // The 3 s wait is far longer than the 200 ms limit and the 150 ms cancellation used against
    // it, so "late" should not arrive first.
    mux_->HandleFunc("/slow", [](ResponseWriter& w, Request& r) {
      r.Context().WaitFor(3s);
      (void)w.Write("late");
    });
    srv_ = std::make_unique<RunningServer>(BasicConfig(mux_));
    base_ = "http://" + srv_->addr();
  }

  // Atomic because the handler increments it while serving and the test body reads it. It and mux_
  // are declared before srv_, so the server is destroyed before the counter its handler writes to.
  std::atomic<int> finals_{0};
  std::shared_ptr<ServeMux> mux_ = std::make_shared<ServeMux>();
  std::unique_ptr<RunningServer> srv_;
  std::string base_;
};

TEST_F(ClientTest, RedirectPolicyFollowsStopsOrHandsBackTheAnswer) {
  // With no CheckRedirect set, the default policy follows the 302, and the final URL is reported
  // instead of the one asked for.
  Client follow;
  auto resp = follow.Get(Context(), base_ + "/start");
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Body, "GET /final?from=start body= auth=");
  EXPECT_EQ(resp->URL.String(), base_ + "/final?from=start");

  Client last;
  std::vector<std::string> seen;
  // The hook runs before the next request is sent. next is the request about to go out and
  // via.back() is the one that was just redirected, hence "/final via /start".
  last.CheckRedirect = [&](const ClientRequest& next, const std::vector<ClientRequest>& via) {
    seen.push_back(next.URL.Path + " via " + via.back().URL.Path);
    // This particular error is not reported as a failure: it makes the client return the 302
    // itself, with its Location header and the original URL.
    return kErrUseLastResponse;
  };
  resp = last.Get(Context(), base_ + "/start");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ(resp->StatusCode, 302);
  EXPECT_EQ(resp->Header.Get("Location"), "/final?from=start");
  EXPECT_EQ(resp->URL.Path, "/start");
  EXPECT_EQ(seen, std::vector<std::string>{"/final via /start"});

  const Error kNoRedirects = errors::New("redirects are not allowed here");
  Client stop;
  stop.CheckRedirect = [&](const ClientRequest&, const std::vector<ClientRequest>&) { return kNoRedirects; };
  resp = stop.Get(Context(), base_ + "/start");
  ASSERT_FALSE(resp.has_value());
  // The hook's error keeps its identity inside the client's wrapper, while the text gains the
  // method and the target that was refused, written as it stood in Location.
  EXPECT_TRUE(errors::Is(resp.error(), kNoRedirects));
  EXPECT_EQ(resp.error().Text(), "Get \"/final?from=start\": redirects are not allowed here");
  EXPECT_EQ(finals_.load(), 1);  // only the first client reached the target

  // /loop redirects to itself, so nothing but the default policy's limit ends the chain.
  auto looped = follow.Get(Context(), base_ + "/loop");
  ASSERT_FALSE(looped.has_value());
  EXPECT_THAT(looped.error().Text(), HasSubstr("stopped after 10 redirects"));
}

// Sends the same POST through a 307, a 303 and a 302. The 302 is treated like the 303 and becomes
// a GET without a body.
TEST_F(ClientTest, RedirectKeepsOrDropsMethodAndBodyByStatus) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/keep", "POST /final body=payload auth=Bearer t"},  // 307 resends method and body
      {"/other", "GET /final body= auth=Bearer t"},         // 303 turns into GET without a body
      {"/start", "GET /final?from=start body= auth=Bearer t"},
  };
  Client c;
  for (const auto& tc : cases) {
    auto req = NewClientRequest("POST", base_ + tc.path, "payload");
    ASSERT_TRUE(req.has_value());
    // Every expected string contains this header, because the redirects stay on the same host and
    // must not drop it.
    req->Header.Set("Authorization", "Bearer t");
    auto resp = c.Do(Context(), *req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->Body, tc.want) << tc.path;
  }
}

// The login answer sets the cookie either way. The jar decides whether the next request sends it
// back, so without one two calls on the same client share no session.
TEST_F(ClientTest, CookiesOnlyWithAJar) {
  Client with_jar;
  with_jar.Jar = std::make_shared<MemoryCookieJar>();
  ASSERT_TRUE(with_jar.Get(Context(), base_ + "/login").has_value());
  EXPECT_EQ(with_jar.Get(Context(), base_ + "/me").value().Body, "s3cr3t");

  Client without;
  ASSERT_TRUE(without.Get(Context(), base_ + "/login").has_value());
  EXPECT_EQ(without.Get(Context(), base_ + "/me").value().Body, "anonymous");
}

TEST(MemoryCookieJar, ScopesCookiesByDomainPathSecureAndExpiry) {
  MemoryCookieJar jar;
  // Cookies are set as if answered from this URL. Its path gives the default cookie path:
  // /api/login without its last segment is /api.
  auto u = net::ParseURL("https://app.example.com/api/login").value();
  auto set = [&](std::string_view line) { jar.SetCookies(u, {ParseSetCookie(line).value()}); };
  set("host=1");                             // host only, default path /api
  set("dom=2; Domain=example.com; Path=/");  // the domain and its subdomains
  set("sec=3; Path=/; Secure");
  set("gone=4; Path=/; Max-Age=0");
  set("evil=5; Domain=other.org; Path=/");  // not a domain of the host: ignored
  set("old=6; Path=/; Expires=Wed, 21 Oct 2015 07:28:00 GMT");

  // Joins the cookies in the order the jar returns them, so the comparisons below check order as
  // well as content. gone and old expired on arrival and must be missing from each result.
  auto names = [&](std::string_view url) {
    std::string out;
    for (const auto& c : jar.Cookies(net::ParseURL(url).value())) out += c.Name + "=" + c.Value + ";";
    return out;
  };
  EXPECT_EQ(names("https://app.example.com/api/orders"), "host=1;dom=2;sec=3;");
  // host=1 drops out because "/" lies outside its default path /api.
  EXPECT_EQ(names("https://app.example.com/"), "dom=2;sec=3;");
  // Plain http leaves out the Secure cookie, and /api itself counts as inside the path /api.
  EXPECT_EQ(names("http://app.example.com/api"), "host=1;dom=2;");
  // A sibling host sees just the cookie that named the parent domain. sec=3 has path "/" but no
  // Domain, so it stays with app.example.com.
  EXPECT_EQ(names("https://www.example.com/api"), "dom=2;");
  // Asking the foreign domain itself shows that evil=5 was not stored under the name it claimed.
  EXPECT_EQ(names("https://other.org/"), "");
}

TEST(MemoryCookieJar, AFloodKeepsAFewPathsPerNameAndABoundedTotal) {
  MemoryCookieJar jar;
  auto u = net::ParseURL("https://app.example.com/").value();
  // One name under a hundred different paths makes a hundred distinct cookies, so the limit per
  // name has to remove the older ones.
  for (int i = 0; i < 100; ++i)
    jar.SetCookies(u, {Cookie{.Name = "p", .Value = std::to_string(i), .Path = "/a/" + std::to_string(i)}});
  for (int i = 0; i < 100; ++i) {
    const auto held = jar.Cookies(net::ParseURL("https://app.example.com/a/" + std::to_string(i)).value());
    // The survivors are the last kMaxCookiesPerName paths. Paths match on whole segments, so /a/1
    // does not match a request for /a/10 and no path finds more than its own cookie. The cast
    // keeps the comparison signed.
    EXPECT_EQ(held.size(), i < 100 - static_cast<int>(kMaxCookiesPerName) ? 0u : 1u) << i;
  }
  std::vector<Cookie> flood;
  for (int i = 0; i < 2000; ++i) flood.push_back(Cookie{.Name = "n" + std::to_string(i), .Value = "v", .Path = "/"});
  jar.SetCookies(u, flood);
  const auto held = jar.Cookies(u);
  // The cookies left from the first loop live under /a/ and do not match "/". A count here equal
  // to the jar's bound therefore means the flood pushed them out.
  ASSERT_EQ(held.size(), kMaxJarCookies);
  EXPECT_EQ(held.back().Name, "n1999") << "the newest stay";
  // Replacing by name still holds at the bound.
  jar.SetCookies(u, {Cookie{.Name = "n1999", .Value = "w", .Path = "/"}});
  // The same name, path and host replace the stored cookie, so the count must not change and
  // nothing else is evicted for it.
  EXPECT_EQ(jar.Cookies(u).size(), kMaxJarCookies);
  EXPECT_EQ(jar.Cookies(u).back().Value, "w");
}

TEST_F(ClientTest, BodiesAreCapped) {
  Client c;
  // A cap of 4096 against 5000 bytes makes the whole request fail; the caller does not get a
  // shortened body that looks complete.
  c.Transport = std::make_shared<CurlTransport>(TransportOptions{.MaxResponseBytes = 4096});
  auto resp = c.Get(Context(), base_ + "/big");
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(errors::Is(resp.error(), kErrResponseTooLarge));
}

TEST_F(ClientTest, DialHookApprovesEachAddressAndResolveHookPins) {
  const Error kBlocked = errors::New("address not on the allow list");
  // Declared before the client because the hook writes to it by reference and must not outlive it.
  std::vector<std::string> asked;
  std::atomic<int> before = finals_.load();
  Client blocked;
  // A returned error refuses the address. The hook sees address and port as they would be dialled,
  // and the refusal must come through the client as the same error.
  blocked.Transport = std::make_shared<CurlTransport>(TransportOptions{.ApproveDial = [&](std::string_view addr) {
    asked.emplace_back(addr);
    return kBlocked;
  }});
  auto resp = blocked.Get(Context(), base_ + "/final");
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(errors::Is(resp.error(), kBlocked)) << resp.error().Text();
  EXPECT_EQ(asked, std::vector<std::string>{srv_->addr()});
  // The unchanged counter shows that the refused request did not reach the handler.
  EXPECT_EQ(finals_.load(), before.load());

  // A name that does not exist anywhere is answered by the caller's resolver.
  Client pinned;
  // Both hooks take part: Resolve supplies the address for the name, and ApproveDial, where an
  // empty Error means yes, then has to accept that address with its port.
  pinned.Transport = std::make_shared<CurlTransport>(TransportOptions{
      .ApproveDial = [](std::string_view addr) { return addr.starts_with("127.0.0.1:") ? Error{} : errors::New("no"); },
      .Resolve = [](const Context&, std::string_view host) -> Result<std::vector<std::string>> {
        if (host != "partner.invalid") return Fail(errors::New("unknown"));
        return std::vector<std::string>{"127.0.0.1"};
      }});
  std::string port = srv_->addr().substr(srv_->addr().rfind(':') + 1);
  auto ok = pinned.Get(Context(), "http://partner.invalid:" + port + "/final");
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->StatusCode, 200);
}

// A loopback connect made as context-aware dialers make it: non-blocking, then waited for.
Result<int> ConnectNonBlocking(const std::string& addr) {
  // On success the descriptor is handed to the caller still in non-blocking mode; it is closed
  // here just when connect fails at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect normally reports EINPROGRESS, which means the handshake is under way
  // and is not a failure.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return Fail(errors::FromErrno(errno));
  }
  // Writability is how the kernel signals that a pending connect has finished. The wait is bounded
  // at 2 seconds.
  pollfd p{fd, POLLOUT, 0};
  ::poll(&p, 1, 2000);
  return fd;
}

TEST_F(ClientTest, DialHookConnectsForCurlAndEveryExchangeGetsItsOwn) {
  std::vector<std::string> dialled;
  Client c;
  // The hook receives the network and the unresolved name, and connects to the test server
  // whatever the name says. The requests therefore succeed although partner.invalid has no
  // address.
  c.Transport = std::make_shared<CurlTransport>(
      TransportOptions{.Dial = [&](const Context&, std::string_view network, std::string_view address) -> Result<int> {
                         dialled.push_back(std::string(network) + " " + std::string(address));
                         return ConnectNonBlocking(srv_->addr());
                       },
                       .DisableKeepAlives = true});
  const std::string port = srv_->addr().substr(srv_->addr().rfind(':') + 1);
  for (int i = 0; i < 2; ++i) {
    auto resp = c.Get(Context(), "http://partner.invalid:" + port + "/final");
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->StatusCode, 200);
  }
  // Two entries are expected because keep-alives are off. With a kept connection the second
  // request could reuse the first one and the hook would be called once.
  const std::string want = "tcp partner.invalid:" + port;
  EXPECT_EQ(dialled, (std::vector<std::string>{want, want}));

  const Error kNoRoute = errors::New("no route for this hop");
  Client refused;
  // An error from the dial hook must reach the caller with its identity intact and not be replaced
  // by a general connection failure.
  refused.Transport = std::make_shared<CurlTransport>(TransportOptions{
      .Dial = [&](const Context&, std::string_view, std::string_view) -> Result<int> { return Fail(kNoRoute); }});
  auto resp = refused.Get(Context(), base_ + "/final");
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(errors::Is(resp.error(), kNoRoute)) << resp.error().Text();
}

TEST_F(ClientTest, BodyLimitChosenPerAnswer) {
  // Builds a client whose limit is picked once the status is known. limit is captured by value
  // because the hook outlives this call; statuses other than 200 get a default BodyLimit.
  auto with = [](BodyLimit limit) {
    Client c;
    c.Transport = std::make_shared<CurlTransport>(
        TransportOptions{.ResponseBodyLimit = [limit](const Context&, int status, const Header&) {
          return status == 200 ? limit : BodyLimit{};
        }});
    return c;
  };
  // With Truncate the first 10 of the 5000 bytes are returned as a success. The same Max without
  // it is an error.
  auto cut = with({.Max = 10, .Truncate = true}).Get(Context(), base_ + "/big");
  ASSERT_TRUE(cut.has_value()) << cut.error().Text();
  EXPECT_EQ(cut->Body, std::string(10, 'z'));
  auto refused = with({.Max = 10}).Get(Context(), base_ + "/big");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), kErrResponseTooLarge));
  // The limit is inclusive: a body of exactly Max bytes passes.
  auto whole = with({.Max = 5000}).Get(Context(), base_ + "/big");
  ASSERT_TRUE(whole.has_value()) << whole.error().Text();
  EXPECT_EQ(whole->Body.size(), 5000u);
}

TEST_F(ClientTest, TimeLimitAndCancellationEndTheExchange) {
  Client limited;
  limited.Timeout = 200ms;
  auto t0 = Clock::now();
  auto resp = limited.Get(Context(), base_ + "/slow");
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(errors::Is(resp.error(), kDeadlineExceeded)) << resp.error().Text();
  // The bound lies below the handler's 3 s wait, so passing it shows the client gave up by itself
  // and did not sit out the answer.
  EXPECT_LT(Clock::now() - t0, 2s);

  auto [ctx, cancel] = WithCancel(Context());
  // Cancels from another thread while Get blocks in this one. The thread holds its own copy of
  // cancel.
  auto canceller = std::thread([cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  t0 = Clock::now();
  Client plain;
  resp = plain.Get(ctx, base_ + "/slow");
  // Joined before the assertions, because a failing ASSERT returns from the test and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(resp.has_value());
  // An explicit cancel is reported as kCanceled, distinct from the deadline error above.
  EXPECT_TRUE(errors::Is(resp.error(), kCanceled)) << resp.error().Text();
  EXPECT_LT(Clock::now() - t0, 1s);
}

// Reads a streamed body to its end in reads of n bytes: the bytes, or the error that ended it.
Result<std::string> ReadStreamed(ResponseBody& body, std::size_t n, std::size_t keep = 0) {
  // The result is the first keep bytes, a slash and the total count. With keep 3 the 48 MiB stream
  // gives "aaa/50331648", so a long body is checked without being held in memory.
  std::string kept;
  std::vector<char> buf(n);
  std::size_t total = 0;
  while (true) {
    auto got = body.Read(buf);
    if (!got) {
      // The normal end of a body arrives as an error value, so it must be separated from real
      // failures before anything is returned.
      if (errors::Is(got.error(), errors::kEOF)) break;
      return Fail(got.error());
    }
    // Trims the piece to what is still wanted: with keep 3 and a first read of 7000 bytes, 3 are
    // appended and later reads are just counted.
    if (kept.size() < keep) kept.append(buf.data(), std::min(*got, keep - kept.size()));
    total += *got;
  }
  return kept + "/" + std::to_string(total);
}

TEST_F(ClientTest, SecretBodiesAreSentOnceAndWipedOnEveryWayOut) {
  const std::string secret = R"({"password":"correct horse battery"})";
  // Wiping overwrites the bytes in place and keeps the length, so the comparison is with a string
  // of equally many zeros.
  const std::string zeros(secret.size(), '\0');
  // Makes a new shared string for each request, since sending one wipes it and the next case needs
  // the secret intact.
  auto handed = [&](std::string target) {
    auto req = NewClientRequest("POST", target).value();
    req.SecretBody = std::make_shared<std::string>(secret);
    return req;
  };
  Client c;

  // Followed through a 307, which sends the body again.
  ClientRequest kept = handed(base_ + "/keep");
  auto resp = c.Do(Context(), kept);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Body, "POST /final body=" + secret + " auth=");
  EXPECT_EQ(*kept.SecretBody, zeros) << "the copy the caller kept shares the wiped bytes";

  std::string closed;
  {
    // Borrows a free port and gives it up again when the listener leaves the scope, so that
    // connecting to it should be refused.
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    closed = (*l)->Addr();
  }
  ClientRequest refused = handed("http://" + closed + "/");
  ASSERT_FALSE(c.Do(Context(), refused).has_value());
  // The secret is wiped even though the connection failed and no server read it.
  EXPECT_EQ(*refused.SecretBody, zeros);

  ClientRequest streamed = handed(base_ + "/final");
  auto open = c.DoStream(Context(), streamed);
  ASSERT_TRUE(open.has_value()) << open.error().Text();
  // The limit of 1000 is larger than the whole echo, so the kept text contains the secret if the
  // server received it; reads of 100 bytes force several pieces.
  auto read = ReadStreamed(*open->Body, 100, 1000);
  ASSERT_TRUE(read.has_value()) << read.error().Text();
  EXPECT_NE(read->find(secret), std::string::npos) << *read;
  open->Body->Close();
  // Checked after Close, when the exchange is over. The last case covers a stream that could not
  // be opened at all.
  EXPECT_EQ(*streamed.SecretBody, zeros);
  ClientRequest unstreamed = handed("http://" + closed + "/");
  ASSERT_FALSE(c.DoStream(Context(), unstreamed).has_value());
  EXPECT_EQ(*unstreamed.SecretBody, zeros);
}

TEST_F(ClientTest, StreamedBodiesArriveWholeInPiecesPastTheBodyCap) {
  Client c;
  auto resp = c.DoStream(Context(), NewClientRequest("GET", base_ + "/to-stream").value());
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Head.StatusCode, 200);
  // Head describes the answer after the redirect was followed, not the 302.
  EXPECT_EQ(resp->Head.URL.Path, "/stream");
  // A streamed answer leaves Head.Body empty; its bytes come through the separate Body reader.
  EXPECT_TRUE(resp->Head.Body.empty());
  // 7000 does not divide the server's 65536-byte chunks, so reads do not line up with the writes
  // and the total would expose lost or repeated bytes.
  auto got = ReadStreamed(*resp->Body, 7000, 3);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, "aaa/" + std::to_string(768u << 16));

  // Closing early ends the exchange; the client stays usable.
  auto early = c.DoStream(Context(), NewClientRequest("GET", base_ + "/stream").value());
  ASSERT_TRUE(early.has_value());
  std::vector<char> buf(100);
  ASSERT_TRUE(early->Body->Read(buf).has_value());
  early->Body->Close();
  // Reading after Close must give an error, not leftover buffered data.
  EXPECT_FALSE(early->Body->Read(buf).has_value());
  EXPECT_EQ(c.Get(Context(), base_ + "/big").value().Body.size(), 5000u);
}

TEST_F(ClientTest, StreamedBodyReadsEndWithTheTimeLimit) {
  Client c;
  // The limit covers reading the body as well as opening the stream. The head and 1000 bytes
  // arrive in time, then the server stalls and a later read has to fail with the deadline error,
  // not a plain end of body.
  c.Timeout = 300ms;
  auto resp = c.DoStream(Context(), NewClientRequest("GET", base_ + "/stall").value());
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  auto got = ReadStreamed(*resp->Body, 512);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), kDeadlineExceeded)) << got.error().Text();
}

TEST(Client, TransportFailuresAreMarkedAsNetworkOrLookupFailures) {
  // A port that was just free: nothing listens there.
  std::string addr;
  {
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l.has_value());
    addr = (*l)->Addr();
  }
  Client c;
  auto refused = c.Get(Context(), "http://" + addr + "/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(errors::As<NetworkOpError>(refused.error()), nullptr) << refused.error().Text();

  Client pinned;
  // The resolver succeeds but returns no address, which must count as a failed lookup and not as a
  // failed connection.
  pinned.Transport = std::make_shared<CurlTransport>(
      TransportOptions{.Resolve = [](const Context&, std::string_view) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{};
      }});
  auto unknown = pinned.Get(Context(), "http://nowhere.invalid/");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_NE(errors::As<NameResolutionError>(unknown.error()), nullptr) << unknown.error().Text();
  EXPECT_EQ(errors::As<NetworkOpError>(unknown.error()), nullptr);

  // The transport's own connection limit, not the caller's deadline, ends a handshake that never comes.
  httptest::HostileListener silent(httptest::HostileListener::Kind::kSilent);
  Client limited;
  // The URL is https because the time limit has to run out during the TLS handshake; the TCP
  // connection itself is accepted.
  limited.Transport = std::make_shared<CurlTransport>(TransportOptions{.ConnectTimeout = 100ms});
  auto late = limited.Get(Context(), "https://" + silent.addr() + "/");
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(errors::As<TimeoutError>(late.error()), nullptr) << late.error().Text();
  EXPECT_NE(errors::As<NetworkOpError>(late.error()), nullptr);
  // A connect timeout is marked both as a timeout and as a network failure, yet must not look like
  // the caller's deadline, since the caller set none.
  EXPECT_FALSE(errors::Is(late.error(), kDeadlineExceeded));
  EXPECT_EQ(errors::As<TimeoutError>(refused.error()), nullptr) << "a refused connection is no timeout";
}

}  // namespace
}  // namespace veltrano::http

namespace veltrano::http {
namespace {

// RequestWritten tells a caller whether the peer may have received everything before the failure.
// Ten bytes are gone before the hang-up, whereas 64 << 20, or 64 MiB, cannot be fully written
// before the reset.
TEST(CurlTransportFailure, SaysWhetherTheWholeRequestWasWritten) {
  struct row {
    httptest::HostileListener::Kind kind;
    std::size_t body;
    bool written;
  } rows[] = {
      // The request fits the socket's buffers before the peer hangs up without an answer.
      {httptest::HostileListener::Kind::kHalfClosed, 10, true},
      // The reset cuts the upload short.
      {httptest::HostileListener::Kind::kResetting, 64 << 20, false},
  };
  for (const auto& r : rows) {
    httptest::HostileListener peer(r.kind);
    CurlTransport transport;
    auto req = NewClientRequest("POST", "http://" + peer.addr() + "/ipp/print", std::string(r.body, 'x'));
    ASSERT_TRUE(req);
    // Calls the transport directly, without Client, so the error is examined as the transport
    // produced it.
    auto res = transport.RoundTrip(Context::Background(), *req);
    ASSERT_FALSE(res);
    const auto* failure = errors::As<TransportError>(res.error());
    ASSERT_NE(failure, nullptr) << res.error().Text();
    EXPECT_EQ(failure->RequestWritten, r.written) << res.error().Text();
  }
}

TEST(CurlTransportFailure, ARequestThatMayChangeSomethingIsNotSentTwice) {
  // The peer reads each request to /drop and closes the connection without an answer.
  std::atomic<int> seen{0};
  auto mux = std::make_shared<ServeMux>();
  mux->HandleFunc("/", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
  // Reads the body before closing so that the request has arrived in full, counts it, then takes
  // the connection from the server and closes it with no response.
  mux->HandleFunc("/drop", [&seen](ResponseWriter& w, Request& r) {
    (void)r.ReadAll();
    ++seen;
    if (auto conn = ResponseController(w).Hijack()) (void)(*conn)->Close();
  });
  httptest::RunningServer srv(httptest::BasicConfig(mux));
  const std::string base = "http://" + srv.addr();
  struct row {
    std::string method;
    bool idempotencyKey;
    // How often the handler should see the request: once for PUT, POST and DELETE without a key,
    // twice for GET and for a PUT whose Idempotency-Key marks a repeat as harmless.
    int sends;
  } rows[] = {{"PUT", false, 1}, {"POST", false, 1}, {"DELETE", false, 1}, {"PUT", true, 2}, {"GET", false, 2}};
  for (const auto& r : rows) {
    // A new transport per row, so no row inherits connections from the one before.
    CurlTransport transport;
    // A kept connection, so that curl would resend on a fresh one.
    ASSERT_TRUE(transport.RoundTrip(Context(), NewClientRequest("GET", base + "/").value()));
    auto req = NewClientRequest(r.method, base + "/drop", r.method == "GET" ? "" : "{}").value();
    if (r.idempotencyKey) req.Header.Set("Idempotency-Key", "k-1");
    seen = 0;
    auto res = transport.RoundTrip(Context(), req);
    ASSERT_FALSE(res) << r.method;
    // Where two are expected, the first attempt dies on the kept connection and the second on a
    // new one. Both are dropped, so the call still fails.
    EXPECT_EQ(seen.load(), r.sends) << r.method << (r.idempotencyKey ? " with a key" : "");
    const auto* failure = errors::As<TransportError>(res.error());
    ASSERT_NE(failure, nullptr) << res.error().Text();
    EXPECT_TRUE(failure->RequestWritten) << r.method;
    if (r.sends == 1) {
      EXPECT_NE(errors::As<NetworkOpError>(res.error()), nullptr) << res.error().Text();
    }
  }
}

}  // namespace
}  // namespace veltrano::http

namespace veltrano::http {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const CertPool> PoolOf(const std::string& pem) {
  auto pool = CertPool::FromPEM(pem);
  // Throws because a helper that returns a value cannot use ASSERT; the exception fails the test
  // with the parser's message.
  if (!pool) throw std::runtime_error(pool.error().Text());
  return *pool;
}

// A TLS server on loopback presenting the leaf of its own PKI.
struct TLSPeer {
  // p has been moved from by the time the body runs, so everything below uses the member pki.
  explicit TLSPeer(httptest::TestPKI p) : pki(std::move(p)) {
    auto mux = std::make_shared<ServeMux>();
    mux->HandleFunc("/", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    mux->HandleFunc("/slow", [](ResponseWriter& w, Request& r) {
      r.Context().WaitFor(5s);
      (void)w.Write("late");
    });
    auto cfg = httptest::BasicConfig(mux);
    cfg.TLS = httptest::ServerTLS(pki);
    srv = std::make_unique<httptest::RunningServer>(cfg);
    // Ends in a slash so that a test can append a path, as in url + "slow".
    url = "https://" + srv->addr() + "/";
  }
  httptest::TestPKI pki;
  std::unique_ptr<httptest::RunningServer> srv;
  std::string url;
};

// Takes the transport by reference because its kept connections and root pool carry over between
// calls, and the tests depend on that.
Result<ClientResponse> Get(CurlTransport& t, const std::string& url, const Context& ctx = Context()) {
  return t.RoundTrip(ctx, NewClientRequest("GET", url).value());
}

TEST(CertPool, NeedsAtLeastOneCertificate) {
  // Text without a certificate, or with one that cannot be decoded, is an error and does not give
  // an empty pool.
  EXPECT_FALSE(CertPool::FromPEM(""));
  EXPECT_FALSE(CertPool::FromPEM("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"));
  const auto a = httptest::MakePKI(), b = httptest::MakePKI();
  EXPECT_EQ(PoolOf(a.ca_pem + b.ca_pem)->Size(), 2u);
}

TEST(CurlTransportTrust, NewConnectionsVerifyAgainstThePoolOfTheirMoment) {
  TLSPeer a(httptest::MakePKI()), b(httptest::MakePKI());
  // The session cache is off because a resumed TLS session skips sending the certificate, which
  // would let a new connection pass without being checked against the current pool.
  CurlTransport t(TransportOptions{.RootPool = PoolOf(a.pki.ca_pem), .DisableTLSSessionCache = true});

  auto first = Get(t, a.url);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->ConnectionObtained);

  auto foreign = Get(t, b.url);
  ASSERT_FALSE(foreign);
  const auto* verify = errors::As<CertificateVerifyError>(foreign.error());
  ASSERT_NE(verify, nullptr) << foreign.error().Text();
  EXPECT_NE(verify->VerifyResult, 0);
  // An unknown authority is a verification failure of its own kind, so Expired() must stay false.
  EXPECT_FALSE(verify->Expired());
  const auto* failure = errors::As<TransportError>(foreign.error());
  ASSERT_NE(failure, nullptr);
  // TCP connected, but a connection whose handshake failed does not count as obtained.
  EXPECT_FALSE(failure->ConnectionObtained);

  t.SetRootCAs(PoolOf(b.pki.ca_pem));
  // The idle connection to a keeps the verification it had; b is trusted now.
  auto reused = Get(t, a.url);
  ASSERT_TRUE(reused) << reused.error().Text();
  auto trusted = Get(t, b.url);
  ASSERT_TRUE(trusted) << trusted.error().Text();

  // Drops the kept connection to a, so the next request needs a new handshake. That one is checked
  // against b's pool and fails, although the same URL worked a moment ago.
  t.CloseIdleConnections();
  auto fresh = Get(t, a.url);
  ASSERT_FALSE(fresh);
  EXPECT_NE(errors::As<CertificateVerifyError>(fresh.error()), nullptr) << fresh.error().Text();
}

TEST(CurlTransportTrust, AnExpiredLeafIsToldFromAnUnknownAuthority) {
  // The leaf was valid from 48 hours to 1 hour ago and its CA is in the pool, so the date is the
  // one thing left to object to.
  TLSPeer expired(httptest::MakePKI(httptest::PKIOptions{.leaf_not_before = -48h, .leaf_not_after = -1h}));
  CurlTransport t(TransportOptions{.RootPool = PoolOf(expired.pki.ca_pem)});
  auto res = Get(t, expired.url);
  ASSERT_FALSE(res);
  const auto* verify = errors::As<CertificateVerifyError>(res.error());
  ASSERT_NE(verify, nullptr) << res.error().Text();
  EXPECT_TRUE(verify->Expired()) << verify->VerifyResult;
}

TEST(CurlTransportTrust, FailuresSayWhetherAConnectionWasObtained) {
  TLSPeer peer(httptest::MakePKI());
  CurlTransport t(TransportOptions{
      .RootPool = PoolOf(peer.pki.ca_pem), .AttemptHTTP2 = true, .IdleConnTimeout = 90s, .KeepAliveInterval = 30s});
  // 200 ms is enough to connect on loopback but far less than the 5 s the /slow handler waits, so
  // the deadline falls after the connection was made.
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  auto late = Get(t, peer.url + "slow", ctx);
  cancel();
  ASSERT_FALSE(late);
  EXPECT_TRUE(errors::Is(late.error(), kDeadlineExceeded)) << late.error().Text();
  const auto* after = errors::As<TransportError>(late.error());
  ASSERT_NE(after, nullptr);
  EXPECT_TRUE(after->ConnectionObtained);

  // A peer that accepts and never answers the handshake: no connection is obtained.
  httptest::HostileListener silent(httptest::HostileListener::Kind::kSilent);
  auto [ctx2, cancel2] = WithTimeout(Context(), 200ms);
  auto stuck = Get(t, "https://" + silent.addr() + "/", ctx2);
  cancel2();
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(errors::Is(stuck.error(), kDeadlineExceeded)) << stuck.error().Text();
  const auto* before = errors::As<TransportError>(stuck.error());
  ASSERT_NE(before, nullptr);
  // Both calls end with the same deadline error; this flag is what separates a slow answer from a
  // connection that did not come about.
  EXPECT_FALSE(before->ConnectionObtained);
}

}  // namespace
}  // namespace veltrano::http

namespace veltrano::http {
namespace {

using namespace std::chrono_literals;

// A TLS server presenting its leaf and then its CA.
struct ChainPeer {
  ChainPeer() {
    auto mux = std::make_shared<ServeMux>();
    mux->HandleFunc("/", [](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    auto cfg = httptest::BasicConfig(mux);
    // The leaf must come first in the PEM text, since the private key belongs to it and the chain
    // test expects the CA second.
    cfg.TLS =
        TlsConfig::New(TlsOptions{.CertificatePEM = pki.cert_pem + pki.ca_pem, .PrivateKeyPEM = pki.key_pem}).value();
    srv = std::make_unique<httptest::RunningServer>(cfg);
  }
  // Dials a new socket for each handshake and closes it afterwards. The outcome is stored first,
  // so closing cannot affect it.
  Result<std::vector<std::string>> Handshake(const HandshakeOptions& o) {
    const int fd = httptest::Dial(srv->addr());
    auto got = ClientHandshake(Context(), fd, o);
    ::close(fd);
    return got;
  }
  // Declared before srv with its own initializer, so the certificates exist when the constructor
  // body builds the TLS settings from them.
  httptest::TestPKI pki = httptest::MakePKI();
  std::unique_ptr<httptest::RunningServer> srv;
};

TEST(PeerChain, IsReadWithoutVerifyingInTheOrderSent) {
  ChainPeer peer;
  const int fd = httptest::Dial(peer.srv->addr());
  // No roots are passed, so the chain is returned although nothing vouches for it; checking is
  // left to VerifyLeaf below.
  auto chain = ReadPeerChain(Context(), fd, "localhost", TlsVersion::kTLS13);
  ::close(fd);
  ASSERT_TRUE(chain) << chain.error().Text();
  ASSERT_EQ(chain->size(), 2u);
  const auto leaf = Certificate::FromPEM(peer.pki.cert_pem, peer.pki.key_pem).value()->LeafDER();
  EXPECT_EQ((*chain)[0], leaf);

  const auto& root = (*chain)[1];
  const auto now = std::chrono::system_clock::now();
  // VerifyLeaf returns an Error that tests false when empty, so EXPECT_FALSE here means the leaf
  // was accepted. It is valid for both the name and the loopback address.
  EXPECT_FALSE(VerifyLeaf(leaf, root, "localhost", now));
  EXPECT_FALSE(VerifyLeaf(leaf, root, "127.0.0.1", now));
  Error wrong_name = VerifyLeaf(leaf, root, "server.example", now);
  ASSERT_NE(errors::As<CertificateVerifyError>(wrong_name), nullptr) << wrong_name.Text();
  EXPECT_FALSE(errors::As<CertificateVerifyError>(wrong_name)->Expired());
  // Moves the clock, not the certificate: the same leaf that passed at now is past its end 48
  // hours later.
  Error later = VerifyLeaf(leaf, root, "localhost", now + 48h);
  ASSERT_NE(errors::As<CertificateVerifyError>(later), nullptr) << later.Text();
  EXPECT_TRUE(errors::As<CertificateVerifyError>(later)->Expired());
  // Offers the leaf as its own root. It is not the issuer, so verification fails for a reason
  // other than time.
  Error foreign = VerifyLeaf(leaf, (*chain)[0], "localhost", now);
  ASSERT_NE(errors::As<CertificateVerifyError>(foreign), nullptr);
  EXPECT_FALSE(errors::As<CertificateVerifyError>(foreign)->Expired());
}

TEST(PeerChain, AVerifiedHandshakeJudgesTimesByTheGivenClock) {
  ChainPeer peer;
  const auto pool = CertPool::FromPEM(peer.pki.ca_pem).value();
  auto ok = peer.Handshake(HandshakeOptions{.ServerName = "localhost", .Roots = pool});
  ASSERT_TRUE(ok) << ok.error().Text();

  // 8760 hours are 365 days. The leaf passed with the real clock just before, so a failure
  // reported as expired shows that VerifyTime is the clock being consulted.
  auto ahead = peer.Handshake(HandshakeOptions{
      .ServerName = "localhost", .Roots = pool, .VerifyTime = [] { return std::chrono::system_clock::now() + 8760h; }});
  ASSERT_FALSE(ahead);
  ASSERT_NE(errors::As<CertificateVerifyError>(ahead.error()), nullptr) << ahead.error().Text();
  EXPECT_TRUE(errors::As<CertificateVerifyError>(ahead.error())->Expired());

  // A newly made PKI shares no CA with the peer, so the handshake fails on trust while the dates
  // are still fine.
  const auto other = CertPool::FromPEM(httptest::MakePKI().ca_pem).value();
  auto foreign = peer.Handshake(HandshakeOptions{.ServerName = "localhost", .Roots = other});
  ASSERT_FALSE(foreign);
  ASSERT_NE(errors::As<CertificateVerifyError>(foreign.error()), nullptr) << foreign.error().Text();
  EXPECT_FALSE(errors::As<CertificateVerifyError>(foreign.error())->Expired());

  // The transport takes the same clock option, so a request through curl must reach the same
  // verdict as the bare handshake.
  CurlTransport t(
      TransportOptions{.RootPool = pool, .VerifyTime = [] { return std::chrono::system_clock::now() + 8760h; }});
  auto res = t.RoundTrip(Context(), NewClientRequest("GET", "https://" + peer.srv->addr() + "/").value());
  ASSERT_FALSE(res);
  ASSERT_NE(errors::As<CertificateVerifyError>(res.error()), nullptr) << res.error().Text();
  EXPECT_TRUE(errors::As<CertificateVerifyError>(res.error())->Expired());
}

}  // namespace
}  // namespace veltrano::http
