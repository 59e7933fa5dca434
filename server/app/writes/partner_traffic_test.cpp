/*
 * Tests the partner traffic in two settings. Rig puts a recording transport, a counting egress and
 * a fake clock behind a real client, so a test can read which requests would go out, with which
 * login and how many reservations. LoopbackPartner runs a TLS server in the process, for what
 * needs a real connection: time limits, streamed bodies and the proof that a refused write never
 * arrives. The last test builds the session parts with replaced makers and checks that resolving a
 * host sends no site login.
 */
#include "server/app/writes/partner_traffic.h"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "base/log/logtest.h"
#include "server/app/common/session_parts.h"
#include "server/app/common/setupfake_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/zeredivawrites/marks.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;
namespace pacing = telemedicine::pacing;

// Counts the reservations of every host instead of waiting for gaps.
class countingEgress final : public pacing::Egress {
 public:
  class budget final : public pacing::HostBudget {
   public:
    // Keeps a plain reference, so the egress must outlive its budgets; in Rig the traffic and the
    // rig both hold it.
    explicit budget(countingEgress& e) : egress(e) {}
    Error Reserve(const Context& ctx) override {
      // Counts before looking at the context, so a reservation under a cancelled context is
      // counted too.
      ++egress.reserved;
      return ctx.Err();
    }
    countingEgress& egress;
  };
  std::shared_ptr<pacing::HostBudget> Gate(std::string_view host) override {
    // Guards hosts; reserved is atomic because Reserve() takes no lock.
    std::lock_guard lock(mu);
    hosts.emplace_back(host);
    return std::make_shared<budget>(*this);
  }
  std::atomic<int> reserved{0};
  std::mutex mu;
  std::vector<std::string> hosts;
};

// Answers 200 and keeps every request it was handed.
class recordingTransport final : public http::RoundTripper {
 public:
  // Sits below zeredivaTransport, so what it keeps is the request after admission, pacing and
  // login.
  Result<http::ClientResponse> RoundTrip(const Context&, const http::ClientRequest& req) override {
    std::lock_guard lock(mu);
    seen.push_back(req);
    http::ClientResponse r;
    r.StatusCode = 200;
    r.URL = req.URL;
    return r;
  }
  std::string lastAuthorization() {
    std::lock_guard lock(mu);
    // Tells two cases apart: "(none sent)" when no request got this far, and an empty string when
    // one did without the header.
    return seen.empty() ? "(none sent)" : seen.back().Header.Get("Authorization");
  }
  std::mutex mu;
  std::vector<http::ClientRequest> seen;
};

std::string basic(std::string_view user, std::string_view password) {
  return "Basic " + codec::Base64Encode(std::string(user) + ":" + std::string(password));
}

struct Rig {
  // The traffic's initialiser below uses egress, clock and logs, and members are initialised in
  // order of declaration, so these must stay above it.
  std::shared_ptr<countingEgress> egress = std::make_shared<countingEgress>();
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  std::shared_ptr<log::Recorder> logs = std::make_shared<log::Recorder>();
  std::shared_ptr<partnerTraffic> traffic = newPartnerTraffic(egress, clock, log::Logger(logs));
  std::shared_ptr<recordingTransport> wire = std::make_shared<recordingTransport>();
  std::shared_ptr<http::Client> client;

  Rig() {
    auto base = std::make_shared<http::Client>();
    // The recorder becomes the inner transport that client() wraps, so no request of a rig reaches
    // a network.
    base->Transport = wire;
    client = traffic->client(base);
  }
  // The Authorization header that reached the wire for a GET of url under ctx.
  std::string authorizationOf(const Context& ctx, const std::string& url, const std::string& preset = "") {
    auto req = http::NewClientRequest("GET", url);
    EXPECT_TRUE(req) << url;
    // A preset stands for a login the caller has already put on the request, which the traffic
    // must leave alone.
    if (!preset.empty()) req->Header.Set("Authorization", preset);
    auto answer = client->Do(ctx, *req);
    // If the send failed, the line below would return the header of an earlier request, so the
    // failure is reported first.
    EXPECT_TRUE(answer) << answer.error().Text();
    return wire->lastAuthorization();
  }
};

TEST(PartnerTraffic, WhichRequestsAreWrites) {
  struct Case {
    std::string_view method, path;
    bool write;
  };
  // The view paths come in near pairs: "orders/orders/123" loses its id and matches a reading
  // view, while "orders/orders/123/x" keeps all its segments and is a write. The batch path shows
  // that the method counts as well: POST reads, DELETE and PUT write.
  const Case cases[] = {
      {"GET", "/api/v1/orders/1", false},
      {"HEAD", "/anything", false},
      {"OPTIONS", "/anything", false},
      {"POST", "/api/v1/views/orders/orders/123", false},
      {"POST", "/api/v1/views/orders/orders/123/", false},
      {"POST", "/api/v1/views/orders/orders/123/x", true},
      {"POST", "/api/v1/views/orders/orders/", false},
      {"POST", "/api/v1/views/orders/orders", false},
      {"POST", "/api/v1/views/prescriptions/prescriptions/42", false},
      {"POST", "/api/v1/views/wawi/products/7", false},
      {"POST", "/api/v1/views/wawi/products/stock", false},
      {"POST", "/api/v1/views/wawi/products/stock/7", false},
      {"POST", "/api/v1/views/orders", true},
      {"POST", "/api/v1/views/orders/", true},
      {"POST", "/api/v1/views/orders/other/1", true},
      {"POST", "/api/v1/views/", true},
      {"POST", "/api/partner/v1/orders/batch", false},
      {"DELETE", "/api/partner/v1/orders/batch", true},
      {"PUT", "/api/partner/v1/orders/batch", true},
      {"POST", "/api/auth/callback/credentials", false},
      {"POST", "/api/account/dashboard/pharmacy/micropayseal", false},
      {"POST", "/api/auth/callback/credentials/x", true},
      {"PATCH", "/api/partner/v1/orders/1", true},
      {"PUT", "/api/v1/views/orders/orders/1", true},
      {"POST", "/api/v1/orders/1/status", true},
  };
  for (const Case& c : cases) EXPECT_EQ(zeredivaWrite(c.method, c.path), c.write) << c.method << " " << c.path;
}

TEST(PartnerTraffic, HostKeys) {
  struct Case {
    std::string_view text, key;
  };
  // Port 443 is dropped whatever the case of the text around it, while 8443 and even 80 on http
  // stay in the key. Dropping the port also takes the brackets off the IPv6 address. Text that
  // does not parse or has no host gives the empty key.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {"partner.example", "partner.example"},
      {"  HTTPS://Partner.Example:443/api/x?y=1 ", "partner.example"},
      {"Partner.Example:443", "partner.example"},
      {"partner.example:8443", "partner.example:8443"},
      {"http://partner.example:80", "partner.example:80"},
      {"https://[::1]:443/", "::1"},
      {"https://%zz", ""},
      {"https:///path", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(siteHost(c.text), c.key) << '"' << c.text << '"';
}

TEST(PartnerTraffic, ClientCopiesTheBaseAndMovesItsLimitIntoTheTransport) {
  Rig rig;
  auto base = std::make_shared<http::Client>();
  base->Timeout = 15s;
  base->Jar = std::make_shared<http::MemoryCookieJar>();
  base->CheckRedirect = [](const http::ClientRequest&, const std::vector<http::ClientRequest>&) {
    return http::kErrUseLastResponse;
  };
  // base has no transport here, so the copy wraps the default one and base must still have none
  // afterwards.
  auto made = rig.traffic->client(base);
  EXPECT_NE(made, base);
  EXPECT_EQ(made->Timeout.count(), 0);
  // The same jar, not a copy of it: cookies set through either client are seen by both.
  EXPECT_EQ(made->Jar, base->Jar);
  EXPECT_TRUE(made->CheckRedirect);
  EXPECT_NE(made->Transport, nullptr);
  EXPECT_EQ(base->Timeout, 15s) << "the caller's client is left as it was";
  EXPECT_EQ(base->Transport, nullptr);
  EXPECT_NE(rig.traffic->client(nullptr), nullptr);
}

TEST(PartnerTraffic, SiteCredentials) {
  Rig rig;
  // Scheme, capitals, port 443 and path all fall away, so this is stored as "a.example" and
  // matches the requests below.
  rig.traffic->authorizeSite("https://A.example:443/login", "userA", "pwA");
  rig.traffic->authorizeSite("b.example", "userB", "pwB");
  const Context bg = Context::Background();

  EXPECT_EQ(rig.authorizationOf(bg, "https://a.example/x"), basic("userA", "pwA"));
  // Basic authorization is readable by anyone on an unencrypted connection, so a stored login
  // stays off plain http.
  EXPECT_EQ(rig.authorizationOf(bg, "http://a.example/x"), "") << "only https requests";
  EXPECT_EQ(rig.authorizationOf(bg, "https://a.example/x", "Bearer t"), "Bearer t") << "never over another login";
  EXPECT_EQ(rig.authorizationOf(bg, "https://a.example:8443/x"), "") << "another port is another host";

  // The credential goes on a copy: the request handed in stays as it was.
  auto req = http::NewClientRequest("GET", "https://a.example/x");
  ASSERT_TRUE(req);
  // Calls the transport directly, so that the object it receives is this very request and a change
  // to it would show.
  auto transport = rig.client->Transport;
  ASSERT_TRUE(transport->RoundTrip(bg, *req));
  EXPECT_FALSE(req->Header.Has("Authorization"));
  EXPECT_EQ(rig.wire->lastAuthorization(), basic("userA", "pwA"));

  // A probe decides alone for its own host; other hosts keep their stored credential.
  const Context probing = withSiteProbe(bg, "https://a.example", "userA", "");
  // The probe matches this host but lacks a password. It sends nothing and does not fall back to
  // the stored userA login.
  EXPECT_EQ(rig.authorizationOf(probing, "https://a.example/x"), "");
  EXPECT_EQ(rig.authorizationOf(probing, "https://b.example/x"), basic("userB", "pwB"));
  const Context tested = withSiteProbe(bg, "A.EXAMPLE", "new", "secret");
  // The capitals of the probe's host do not matter, and its login goes out in place of the stored
  // one.
  EXPECT_EQ(rig.authorizationOf(tested, "https://a.example/x"), basic("new", "secret"));

  // A probe whose host gives no key, and the explicit mark, send nothing to any host.
  const Context unparsable = withSiteProbe(bg, "https://%zz", "leak", "secret");
  EXPECT_EQ(rig.authorizationOf(unparsable, "https://a.example/x"), "");
  // The empty probe host works for hosts that have no stored login as well: the request leaves
  // without a header.
  EXPECT_EQ(rig.authorizationOf(unparsable, "https://c.example/x"), "");
  EXPECT_EQ(rig.authorizationOf(withoutSiteCredential(bg), "https://b.example/x"), "");

  // An emptied user or password removes the credential.
  rig.traffic->authorizeSite("b.example", "", "pwB");
  // No lookup is set in this rig, so nothing can bring the dropped login back.
  EXPECT_EQ(rig.authorizationOf(bg, "https://b.example/x"), "");
  // Twelve requests have gone out by now, the direct RoundTrip among them, each with one
  // reservation.
  EXPECT_EQ(rig.egress->reserved.load(), static_cast<int>(rig.wire->seen.size())) << "every request was paced";
}

TEST(PartnerTraffic, LookupsAndMissMarks) {
  Rig rig;
  // Both rigs below share this counter, so the expected numbers run on from one to the other.
  std::atomic<int> lookups{0};
  rig.traffic->setSiteLookup([&](const Context&) {
    ++lookups;
    return siteFound{"https://Dash.example", "site", "pw", true};
  });
  const Context bg = Context::Background();

  // Another host: the lookup's host is recorded, the asked one marked as missed.
  EXPECT_EQ(rig.authorizationOf(bg, "https://other.example/x"), "");
  // The request to other.example ran the lookup, which stored a login for dash.example and left a
  // miss mark on other.example.
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_EQ(rig.authorizationOf(bg, "https://dash.example/x"), basic("site", "pw"));
  EXPECT_EQ(lookups.load(), 1) << "recorded under the host the lookup returned";

  // 59 s is still below the 60 s of kSiteMissMemory; the 2 s added later make 61 s, and the host
  // is looked up again.
  rig.clock->Advance(59s);
  EXPECT_EQ(rig.authorizationOf(bg, "https://other.example/x"), "");
  EXPECT_EQ(lookups.load(), 1) << "a miss is remembered for 60 s";
  rig.clock->Advance(2s);
  EXPECT_EQ(rig.authorizationOf(bg, "https://other.example/x"), "");
  EXPECT_EQ(lookups.load(), 2);

  // A lookup that finds nothing (a failure among them) leaves the host without a credential.
  Rig failing;
  failing.traffic->setSiteLookup([&](const Context&) {
    ++lookups;
    return siteFound{};
  });
  EXPECT_EQ(failing.authorizationOf(bg, "https://dash.example/x"), "");
  EXPECT_EQ(failing.authorizationOf(bg, "https://dash.example/x"), "");
  // Two requests but one more lookup, from 2 to 3: this rig's clock has not moved, so the second
  // request falls under the miss mark of the first.
  EXPECT_EQ(lookups.load(), 3);
}

TEST(PartnerTraffic, RefusalTakesNoSlot) {
  Rig rig;
  const Context bg = Context::Background();
  // The trailing "x" makes this a write; without it the path would be a reading view.
  auto post = http::NewClientRequest("POST", "https://dash.example/api/v1/views/orders/orders/7/x", "{}");
  ASSERT_TRUE(post);
  auto refused = rig.client->Do(bg, *post);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(apperr::HasCode(refused.error(), "internal.error")) << refused.error().Text();
  // The refusal must keep its cause through the client, so that callers can tell it from a network
  // error.
  EXPECT_TRUE(errors::Is(refused.error(), kErrWriteNotAdmitted));
  EXPECT_EQ(rig.egress->reserved.load(), 0);
  EXPECT_TRUE(rig.wire->seen.empty());
  // A refusal logs one line, with the method and the path but not the request body.
  ASSERT_EQ(rig.logs->Count(), 1u);
  const log::Record& line = rig.logs->records.front();
  EXPECT_EQ(line.level, log::Level::Error);
  EXPECT_EQ(line.message, "zerediva: a write bypassed the queue and was refused");
  ASSERT_EQ(line.attrs.size(), 2u);
  EXPECT_EQ(line.attrs[0].key, "method");
  EXPECT_EQ(line.attrs[0].value.AsString(), "POST");
  EXPECT_EQ(line.attrs[1].key, "path");
  EXPECT_EQ(line.attrs[1].value.AsString(), "/api/v1/views/orders/orders/7/x");

  auto patch = http::NewClientRequest("PATCH", "https://api.example/api/partner/v1/orders/7", "{}");
  ASSERT_TRUE(patch);
  // An empty mark does not admit: the context must name something, such as "job:1" on the next
  // line.
  EXPECT_FALSE(rig.client->Do(zeredivawrites::withAdmission(bg, ""), *patch));
  EXPECT_TRUE(rig.client->Do(zeredivawrites::withAdmission(bg, "job:1"), *patch));
  // Covers all three sends so far: the two refusals took no slot, the admitted one took one.
  EXPECT_EQ(rig.egress->reserved.load(), 1);
  ASSERT_EQ(rig.wire->seen.size(), 1u);
  EXPECT_EQ(rig.egress->hosts.back(), "api.example");
}

// A loopback HTTPS partner that counts what reaches it.
class LoopbackPartner : public ::testing::Test {
 protected:
  // The handler runs on the server's threads while the test reads the same fields, hence mu_
  // around the counters and an atomic stop_.
  void SetUp() override {
    mux_->HandleFunc("/", [this](http::ResponseWriter& w, http::Request& r) {
      {
        // The block ends the lock before the slow loop. Otherwise requests() and authorizations()
        // would wait until the trickle is over.
        std::lock_guard lock(mu_);
        ++requests_;
        authorizations_.push_back(r.Header.Get("Authorization"));
      }
      if (r.URL.Path != "/slow") return (void)w.Write("{}");
      // Trickles until the client gives up or the test ends.
      for (int i = 0; i < 500 && !stop_.load(); ++i) {
        // A failed write means the client has gone, so the handler stops early. Otherwise it runs
        // 500 steps of 10 ms, about 5 s, far beyond the 300 ms limit under test.
        if (!w.Write("x")) return;
        // Sends each byte at once; without it they could sit in a buffer and the client would see
        // no trickle.
        if (auto* f = dynamic_cast<http::Flusher*>(&w)) f->Flush();
        std::this_thread::sleep_for(10ms);
      }
    });
    auto cfg = http::httptest::BasicConfig(mux_);
    cfg.TLS = http::TlsConfig::New({.CertificatePEM = pki_.cert_pem, .PrivateKeyPEM = pki_.key_pem}).value();
    server_ = std::make_unique<http::httptest::RunningServer>(std::move(cfg));
  }
  void TearDown() override {
    // Set before the server goes, so a handler that is still trickling ends at its next step.
    stop_ = true;
    // The handler uses stop_, mu_ and the counters. They are declared after server_ and so would
    // be destroyed before it, which is why the server is taken down here and not left to the
    // destructor.
    server_.reset();
  }
  std::shared_ptr<http::Client> base(std::chrono::nanoseconds timeout) {
    auto c = std::make_shared<http::Client>();
    // Trusts the certificate authority made for this test, so TLS verification stays on.
    c->Transport = std::make_shared<http::CurlTransport>(http::TransportOptions{.RootCAPEM = pki_.ca_pem});
    c->Timeout = timeout;
    return c;
  }
  // Needs the running server, as the address is known only after SetUp().
  std::string url(std::string_view path) const { return "https://" + server_->addr() + std::string(path); }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> authorizations() {
    std::lock_guard lock(mu_);
    return authorizations_;
  }

  http::httptest::TestPKI pki_ = http::httptest::MakePKI();
  std::shared_ptr<http::ServeMux> mux_ = std::make_shared<http::ServeMux>();
  std::unique_ptr<http::httptest::RunningServer> server_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int requests_ = 0;
  std::vector<std::string> authorizations_;
};

TEST_F(LoopbackPartner, WritesOutsideTheQueueNeverReachThePartner) {
  Rig rig;
  // The key keeps the server's port, since that is not 443, and so matches the requests to url().
  rig.traffic->authorizeSite(url("/"), "site", "pw");
  auto client = rig.traffic->client(base(15s));
  const Context bg = Context::Background();

  // The id 123 is cut off, which leaves a reading view, so no admission is needed.
  auto read = client->Post(bg, url("/api/v1/views/orders/orders/123"), "application/json", "{}");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->StatusCode, 200);
  auto write = client->Post(bg, url("/api/v1/views/orders/orders/123/x"), "application/json", "{}");
  ASSERT_FALSE(write);
  EXPECT_TRUE(apperr::HasCode(write.error(), "internal.error"));
  EXPECT_EQ(requests(), 1) << "the refused write never left the process";
  auto admitted = client->Post(zeredivawrites::withAdmission(bg, "job:7"), url("/api/v1/views/orders/orders/123/x"),
                               "application/json", "{}");
  ASSERT_TRUE(admitted) << admitted.error().Text();
  EXPECT_EQ(requests(), 2);
  // Two entries for three calls: the refused write left no trace at the partner, and both that
  // arrived carried the site login.
  EXPECT_EQ(authorizations(), (std::vector<std::string>{basic("site", "pw"), basic("site", "pw")}));
}

TEST_F(LoopbackPartner, TheLimitCoversTheBodyAndCountsAfterPacing) {
  // The pacing wait lies before the limit: a reservation that takes longer than the limit still sends.
  class slowEgress final : public pacing::Egress {
   public:
    class budget final : public pacing::HostBudget {
     public:
      Error Reserve(const Context&) override {
        // Longer than the 300 ms limit of the client below. If the limit already ran during the
        // reservation, the quick request would fail.
        std::this_thread::sleep_for(400ms);
        return {};
      }
    };
    std::shared_ptr<pacing::HostBudget> Gate(std::string_view) override { return std::make_shared<budget>(); }
  };
  auto traffic = newPartnerTraffic(std::make_shared<slowEgress>(), time::SystemClock(),
                                   log::Logger(std::make_shared<log::DiscardHandler>()));
  auto client = traffic->client(base(300ms));
  const Context bg = Context::Background();

  auto quick = client->Get(bg, url("/quick"));
  ASSERT_TRUE(quick) << quick.error().Text();
  EXPECT_EQ(quick->Body, "{}");

  // The inner transport returns the answer with its whole body, so the limit strikes while the
  // body is still arriving.
  auto slow = client->Get(bg, url("/slow"));
  ASSERT_FALSE(slow) << "a trickling body ends with the limit";
  EXPECT_TRUE(errors::Is(slow.error(), kDeadlineExceeded)) << slow.error().Text();

  // A streamed body is bounded too, while it is read.
  auto req = http::NewClientRequest("GET", url("/slow"));
  ASSERT_TRUE(req);
  // Succeeds although the body is endless for this limit: a streamed answer is handed over before
  // its body has been read.
  auto streamed = client->DoStream(bg, *req);
  ASSERT_TRUE(streamed) << streamed.error().Text();
  std::array<char, 64> buf{};
  Error readErr;
  // The loop ends with the first read error; the bound keeps the test finite should the deadline
  // never strike. The bytes themselves do not matter.
  for (int i = 0; i < 10000 && !readErr; ++i) {
    auto n = streamed->Body->Read(buf);
    if (!n) readErr = n.error();
  }
  EXPECT_TRUE(errors::Is(readErr, kDeadlineExceeded)) << readErr.Text();
  streamed->Body->Close();
  // Lets the server's handler finish now instead of at teardown.
  stop_ = true;
}

// Sleeps by moving its own time, so that the real egress paces without waiting.
class instantClock final : public pacing::Clock {
 public:
  time::Time Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  Error Sleep(const Context& ctx, time::Duration d) const override {
    std::lock_guard lock(mu_);
    // Moves time forward by the requested wait and returns at once. A zero or negative wait leaves
    // the clock where it is.
    if (d > time::Duration(0)) now_ = now_ + d;
    return ctx.Err();
  }

 private:
  mutable std::mutex mu_;
  // Mutable because Now() and Sleep() are const in the interface, yet sleeping here has to change
  // the time.
  mutable time::Time now_ = time::Date(2026, 1, 2, 3, 4, 5);
};

// Keeps the host resolver that the session parts hand over, so that the test can call it directly.
// Both checks fail on purpose, as no test here is meant to reach them.
class keptVerification final : public setup::PartnerVerification {
 public:
  Result<setup::DiscoveredPharmacy> Check(const Context&, const setup::Partner&) override {
    return Fail(errors::New("keptVerification: not probed here"));
  }
  Result<std::pair<setup::DiscoveredPharmacy, setup::Partner>> Require(const setup::Partner&) override {
    return Fail(errors::New("keptVerification: no proofs"));
  }
  setup::PartnerHostResolver resolver;
};

TEST_F(LoopbackPartner, TheSessionPartsResolveHostsWithoutTheSiteCredential) {
  auto verification = std::make_shared<keptVerification>();
  // One client serves both the resolver and the direct call below, so a difference in their
  // headers cannot come from the client.
  auto pinned = base(15s);
  sessionMakers m;
  m.setupRepository = [](std::shared_ptr<store::Store>, std::shared_ptr<time::Clock>) {
    return std::make_shared<fakeSetup>();
  };
  // Ignores the clock it is given and paces on instantClock, so the real egress runs without real
  // waiting.
  m.egress = [](std::shared_ptr<time::Clock>) { return pacing::NewEgress(std::make_shared<instantClock>()); };
  // The real maker, as is withoutSiteCredential below: the test is about how these two are joined.
  m.traffic = newZeredivaTraffic;
  m.withoutSiteCredential = withoutSiteCredential;
  m.productionPartnerCheck = [](std::shared_ptr<zeredivaTraffic>) -> setup::PartnerProbe {
    return [](const Context&, const setup::Partner&) -> Result<setup::DiscoveredPharmacy> {
      return setup::DiscoveredPharmacy{};
    };
  };
  m.resolvePartnerHost = [](const Context& ctx, std::shared_ptr<http::Client> c, std::string_view host) {
    // Sends a real request with the context and client it was given, so that the server records
    // what they add to it.
    auto answer = c->Get(ctx, std::string(host) + "/resolve");
    EXPECT_TRUE(answer) << answer.error().Text();
    return std::string(host);
  };
  m.pinnedPartnerClient = [pinned] { return pinned; };
  m.partnerVerification = [verification](setup::PartnerProbe, setup::PartnerHostResolver resolver,
                                         std::shared_ptr<time::Clock>) {
    // Catches the resolver as buildSessionParts() wraps it, which is not the bare maker above.
    verification->resolver = std::move(resolver);
    return verification;
  };
  config::Config cfg;
  cfg.MasterKey = std::string(32, 'm');
  cfg.SessionIdleTimeout = std::chrono::minutes(20);
  // The store is null; the setupRepository maker above does not look at it.
  auto parts = buildSessionParts(nullptr, cfg, m);
  ASSERT_TRUE(parts) << parts.error().Text();
  // Stored before both calls, so an empty header cannot be explained by a missing login.
  parts->traffic->authorizeSite(url("/"), "site", "pw");

  EXPECT_EQ(verification->resolver(Context::Background(), url("")), url(""));
  auto direct = parts->traffic->client(pinned)->Get(Context::Background(), url("/direct"));
  ASSERT_TRUE(direct) << direct.error().Text();
  // In order of arrival: the resolver's request without a login, then the direct one to the same
  // host with it.
  EXPECT_EQ(authorizations(), (std::vector<std::string>{"", basic("site", "pw")}));
}

}  // namespace
}  // namespace veltrano::app
