#include "server/internal/integrations/shop/partner.h"

#include <thread>

#include <gtest/gtest.h>

#include "server/internal/integrations/shop/shoptest/standin.h"

namespace veltrano::shop {
namespace {

using namespace std::chrono_literals;
using shoptest::Answer;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const tenant::ID kOther = tenant::MustParse("apotheke-sued");
const time::Time T0 = time::Date(2026, 3, 4, 10, 0, 0);

PartnerSettings Settings(std::string base) {
  PartnerSettings s;
  s.Pharmacy = kPharmacy;
  s.Base = std::move(base);
  // The blanks around the key matter: the header checks expect plain "secret-key", so they also
  // prove that the key is trimmed.
  s.Key = " secret-key ";
  s.Now = [] { return T0; };
  s.RefreshClock = [] { return T0; };
  return s;
}

bool HasCode(const Error& err, std::string_view code) { return apperr::HasCode(err, code); }

class PartnerTransport : public ::testing::Test {
 protected:
  // The transport's limit defaults to 32 MiB, well above the 4 MiB at which the client itself cuts
  // an answer, so the client's own cap acts first unless a test passes a smaller limit.
  std::shared_ptr<Partner> Make(std::string path = "/api/v1/", std::int64_t max_response_bytes = 32 << 20) {
    PartnerSettings s = Settings(standin_.Origin() + path);
    s.HTTP = standin_.Client(max_response_bytes);
    auto p = NewPartner(std::move(s));
    EXPECT_TRUE(p) << p.error().Text();
    return *p;
  }
  // GoogleTest builds a new fixture for each test, so the recorded requests start empty, while
  // several clients made within one test share this server.
  shoptest::StandIn standin_;
};

struct Thing {
  std::string name;
  std::int64_t count = 0;
  // The order of these calls is the order of the fields on the wire; the round-trip test compares
  // the body as an exact string, so swapping them would fail it.
  static void JsonFields(json::Fields<Thing>& f) {
    f.Field("name", &Thing::name);
    f.Field("count", &Thing::count);
  }
};

TEST(NewPartner, BaseAddresses) {
  struct Case {
    std::string base;
    std::string key;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {"https://partner.example.com/api/v1", "k", true},
           {" https://partner.example.com/api/v1/// ", "k", true},
           {"http://127.0.0.1:8080/api", "k", true},
           {"http://127.9.9.9/api", "k", true},
           {"http://[::1]:8080/api", "k", true},
           {"http://[::ffff:127.0.0.1]/api", "k", true},
           {"http://localhost:8080/api", "k", false},
           {"http://partner.example.com/api", "k", false},
           {"http://10.0.0.5/api", "k", false},
           {"ftp://partner.example.com/api", "k", false},
           {"https:///api/v1", "k", false},
           {"/api/v1", "k", false},
           {"", "k", false},
           {"   ", "k", false},
           {"https://partner.example.com/api/v1", " \t ", false},
           {"https://partner.example.com/api/v1", "", false},
       }) {
    PartnerSettings s = Settings(c.base);
    s.Key = c.key;
    auto p = NewPartner(std::move(s));
    if (c.ok) {
      EXPECT_TRUE(p) << c.base << ": " << p.error().Text();
    } else {
      ASSERT_FALSE(p) << c.base;
      EXPECT_TRUE(HasCode(p.error(), "partner.not_configured")) << c.base << ": " << p.error().Text();
    }
  }

  // A missing clock yields internal.error instead of partner.not_configured, which keeps a wiring
  // mistake apart from bad or absent settings.
  auto noClock = Settings("https://partner.example.com");
  noClock.Now = nullptr;
  auto p = NewPartner(std::move(noClock));
  ASSERT_FALSE(p);
  EXPECT_TRUE(HasCode(p.error(), "internal.error"));

  auto noPharmacy = Settings("https://partner.example.com");
  noPharmacy.Pharmacy = tenant::ID();
  p = NewPartner(std::move(noPharmacy));
  ASSERT_FALSE(p);
  EXPECT_TRUE(errors::Is(p.error(), tenant::kErrInvalid)) << p.error().Text();
}

// Base and path are joined by exactly one slash, whichever side supplies it. Escapes already in
// the path must survive: "2024/17" becomes 2024%2F17 and stays one segment, where decoding it
// would split the order number in two. Query keys come out sorted and form-encoded, so "a b" =
// "x&y" leads as a+b=x%26y.
TEST(Partner, RequestPathsQueriesAndHeaders) {
  struct Case {
    std::string base, path;
    net::Values query;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"https://p.example/api/v1/", "orders/123", {}, "/api/v1/orders/123"},
           {"https://p.example/api/v1", "/orders/123", {}, "/api/v1/orders/123"},
           {"https://p.example", "orders", {}, "/orders"},
           {"https://p.example/api/v1",
            "/orders/" + net::PathEscape("2024/17") + "/status",
            {},
            "/api/v1/orders/2024%2F17/status"},
           {"https://p.example/api/v1",
            "/orders/" + net::PathEscape("A 1%") + "/status",
            {},
            "/api/v1/orders/A%201%25/status"},
           {"https://p.example/api/v1",
            "/orders",
            {{"status", {"new"}}, {"page", {"2"}}, {"a b", {"x&y"}}},
            "/api/v1/orders?a+b=x%26y&page=2&status=new"},
       }) {
    auto p = NewPartner(Settings(c.base));
    ASSERT_TRUE(p) << p.error().Text();
    auto req = (*p)->request(Context(), "GET", c.path, c.query, std::nullopt);
    ASSERT_TRUE(req) << req.error().Text();
    EXPECT_EQ(req->URL.RequestURI(), c.want) << c.path;
    EXPECT_EQ(req->URL.Host, "p.example");
    EXPECT_EQ(req->Header.Get("Api-Key"), "secret-key");
    EXPECT_EQ(req->Header.Get("Accept"), "application/json");
    // Content-Type depends on a body being present: nullopt leaves it out, while the POST below,
    // with a body of "{}", gets application/json.
    EXPECT_FALSE(req->Header.Has("Content-Type"));
  }
  auto p = NewPartner(Settings("https://p.example/api"));
  ASSERT_TRUE(p);
  auto post = (*p)->request(Context(), "POST", "x", {}, std::string("{}"));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->Body, "{}");
  EXPECT_EQ(post->Header.Get("Content-Type"), "application/json");
  // %zz is not a valid escape, so building the request already fails; the error still carries the
  // unreachable code and mark that callers handle for transport failures.
  auto bad = (*p)->request(Context(), "GET", "/orders/%zz", {}, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(HasCode(bad.error(), "partner.unreachable"));
  EXPECT_TRUE(errors::Is(bad.error(), kErrShopUnreachable));
}

TEST_F(PartnerTransport, SendsKeyAndBodyAndDecodesData) {
  auto p = Make();
  // Field names match without regard to case, so DATA and data both fit the envelope; the later,
  // exactly spelled one must win. The unknown field "extra" must be ignored, not rejected.
  standin_.Always(Answer{200,
                         R"({"DATA":{"name":"x"},"data":{"name":"Blüte","count":3,"extra":[1]}})",
                         {{"X-RateLimit-Limit", "100"}, {"X-RateLimit-Remaining", "42"}, {"X-RateLimit-Reset", "30"}}});
  const Thing in{"in", 1};
  Thing out;
  // A false Error means success. The query is passed as z, a and must arrive as a=2&z=1, with the
  // %2F in the path still escaped on the wire.
  ASSERT_FALSE(p->call(Context(), "POST", "orders/2024%2F17/status", {{"z", {"1"}}, {"a", {"2"}}}, &in, &out));
  EXPECT_EQ(out.name, "Blüte");
  EXPECT_EQ(out.count, 3);
  const auto seen = standin_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].RequestURI, "/api/v1/orders/2024%2F17/status?a=2&z=1");
  EXPECT_EQ(seen[0].Header.Get("API-KEY"), "secret-key");
  EXPECT_EQ(seen[0].Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Body, R"({"name":"in","count":1})");
  // The answer's rate headers reached the ledger; the send was recorded before it.
  const auto bundles = p->Rate().Bundles(T0);
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0].Remaining, 42);
  // The clock still stands at T0, the moment of the send, so the next request has to wait 1100ms
  // even though 42 requests remain.
  EXPECT_EQ(p->Rate().Gap(T0), 1100ms);
}

// Every fault status in the table carries kErrShopRefused. On top of that the 4xx rows carry
// kErrShopDeclined and the 302 carries kErrShopRedirected, while 5xx rows carry neither, so a
// caller can tell a definite no from a shop in trouble.
TEST_F(PartnerTransport, StatusesBecomePartnerCodes) {
  auto p = Make();
  struct Case {
    int status;
    std::string code;
    bool declined, redirect;
  };
  for (const auto& c : std::vector<Case>{
           {302, "partner.unexpected_response", false, true},
           {400, "partner.key_rejected", true, false},
           {401, "partner.key_rejected", true, false},
           {403, "partner.forbidden", true, false},
           {404, "partner.unexpected_response", true, false},
           {422, "partner.unexpected_response", true, false},
           {429, "partner.rate_limited", true, false},
           {500, "partner.upstream", false, false},
           {503, "partner.upstream", false, false},
           {204, "", false, false},
       }) {
    // Apart from 204, the body is a valid envelope, so only the status can make the call fail, and
    // a name in out would show that a fault answer had been decoded.
    standin_.Always(Answer{c.status,
                           c.status == 204 ? "" : R"({"data":{"name":"leaked"}})",
                           {{"Location", "https://elsewhere.example/"}, {"Retry-After", "30"}}});
    Thing out;
    // The types are spelled out because a null body pointer gives the compiler nothing to deduce
    // the request type from.
    Error err = p->call<NoJSON, Thing>(Context(), "GET", "orders", {}, nullptr, &out);
    EXPECT_EQ(out.name, "") << c.status << ": nothing of a fault answer is used";
    // An empty code marks the 204 row: the status is a success, but without a body there is no
    // envelope to decode, so the refusal marks checked below do not apply.
    if (c.code.empty()) {
      EXPECT_TRUE(HasCode(err, "partner.unexpected_response")) << c.status << " without a body";
      continue;
    }
    EXPECT_TRUE(HasCode(err, c.code)) << c.status << ": " << err.Text();
    EXPECT_TRUE(errors::Is(err, kErrShopRefused)) << c.status;
    EXPECT_EQ(errors::Is(err, kErrShopDeclined), c.declined) << c.status;
    EXPECT_EQ(errors::Is(err, kErrShopRedirected), c.redirect) << c.status;
    // Retry-After: 30 from the answer must reach the rate ledger, which at T0 then demands the
    // full 30 seconds.
    if (c.status == 429) {
      EXPECT_EQ(p->Rate().Gap(T0), 30s);
    }
  }
  EXPECT_EQ(faultFor(404).Text(),
            "apperr: partner.unexpected_response: shop: the shop refused the request (shop: the shop declined the "
            "request)");
  EXPECT_EQ(faultFor(503).Text(), "apperr: partner.upstream: shop: the shop refused the request");
  // Ten rows give ten requests, so call() does not retry the 429, 500 or 503 by itself either.
  EXPECT_EQ(standin_.Count(), 10u) << "the redirect was not followed";
}

// An answer counts only if it is one JSON object with a data member and nothing after it. A null
// value satisfies that, since the member is present, while {} does not; a wrong type inside data,
// such as a number for name, fails in the same way as text that is not JSON.
TEST_F(PartnerTransport, EnvelopeMustHoldData) {
  auto p = Make();
  struct Case {
    std::string body;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"data":null})", true},
           {R"({"Data":{"name":"n"}})", true},
           {R"({})", false},
           {R"([])", false},
           {R"([{"data":1}])", false},
           {"not json", false},
           {"", false},
           {R"({"data":{"name":7}})", false},
           {R"({"data":{"name":"n"}} trailing)", false},
       }) {
    standin_.Always(Answer{200, c.body, {}});
    Thing out{"kept", 9};
    Error err = p->call<NoJSON, Thing>(Context(), "GET", "orders", {}, nullptr, &out);
    if (c.ok) {
      EXPECT_FALSE(err) << c.body << ": " << err.Text();
    } else {
      EXPECT_TRUE(HasCode(err, "partner.unexpected_response")) << c.body << ": " << err.Text();
      EXPECT_TRUE(errors::Is(err, kErrNotPartnerAnswer)) << c.body;
    }
    // Null data succeeds without writing to out, so a caller keeps whatever the target held before
    // the call.
    if (c.body == R"({"data":null})") {
      EXPECT_EQ(out.name, "kept");
    }
  }
}

TEST_F(PartnerTransport, OverlongAnswerIsUnreadable) {
  // A valid envelope padded past 4 MiB: cut at the cap, it no longer decodes.
  const std::string big = R"({"data":")" + std::string(5 << 20, 'a') + R"("})";
  standin_.Always(Answer{200, big, {}});
  Error err = Make()->call(Context(), "GET", "orders", {});
  EXPECT_TRUE(HasCode(err, "partner.unexpected_response")) << err.Text();
  // A transport that refuses long answers itself is read the same way, not as unreachable.
  err = Make("/api/v1", 1 << 20)->call(Context(), "GET", "orders", {});
  EXPECT_TRUE(HasCode(err, "partner.unexpected_response")) << err.Text();
}

TEST_F(PartnerTransport, CancelledWhileSendingReturnsTheContextError) {
  // Shared with the stand-in's handler, which may still run after the test body ended.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  // The handler holds its answer until released, or for 10 seconds at most, so the call is still
  // waiting when the cancellation arrives.
  standin_.Serve([gate](const shoptest::Seen&) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait_for(lock, 10s, [&] { return gate->release; });
    return Answer{200, R"({"data":null})", {}};
  });
  auto p = Make();
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    standin_.WaitForRequests(1);
    cancel();
  });
  Error err = p->call(ctx, "GET", "orders", {});
  // The thread has to be joined before it leaves scope, since destroying a joinable std::thread
  // terminates the program.
  canceller.join();
  {
    std::lock_guard lock(gate->mu);
    // Set under the mutex so that the handler cannot miss the change between testing its predicate
    // and going to sleep.
    gate->release = true;
  }
  gate->cv.notify_all();
  EXPECT_TRUE(errors::Is(err, kCanceled)) << err.Text();
  EXPECT_FALSE(HasCode(err, "partner.unreachable"));
}

TEST(Partner, UnreachablePeerNamesItsHostAndTheCauseButNoPath) {
  http::httptest::HostileListener peer(http::httptest::HostileListener::Kind::kResetting);
  auto s = Settings("http://" + peer.addr() + "/api");
  auto p = NewPartner(std::move(s));
  ASSERT_TRUE(p) << p.error().Text();
  Error err = (*p)->call(Context(), "GET", "orders", {});
  EXPECT_TRUE(HasCode(err, "partner.unreachable")) << err.Text();
  const std::string prefix = "apperr: partner.unreachable: shop: GET " + peer.addr() + ": ";
  EXPECT_EQ(err.Text().substr(0, prefix.size()), prefix);
  EXPECT_GT(err.Text().size(), prefix.size()) << "the transport's cause follows";
  EXPECT_EQ(err.Text().find("/api"), std::string::npos) << err.Text();
}

// An empty ID and a foreign one share the code tenant.unknown, but only the foreign one carries
// kErrOtherPharmacy. Unsent and NotSent add a mark and leave the code as it was, so handling by
// code keeps working.
TEST(Partner, TenantRuleAndMarks) {
  EXPECT_FALSE(RequireTenant(kPharmacy, kPharmacy));
  Error other = RequireTenant(kPharmacy, kOther);
  EXPECT_TRUE(HasCode(other, "tenant.unknown"));
  EXPECT_TRUE(errors::Is(other, kErrOtherPharmacy));
  Error empty = RequireTenant(kPharmacy, tenant::ID());
  EXPECT_TRUE(HasCode(empty, "tenant.unknown"));
  EXPECT_FALSE(errors::Is(empty, kErrOtherPharmacy));

  Error unsent = Unsent(faultFor(422));
  EXPECT_TRUE(errors::Is(unsent, kErrStatusWriteNotApplied));
  EXPECT_TRUE(errors::Is(unsent, kErrShopDeclined));
  EXPECT_EQ(apperr::From(unsent)->Code(), "partner.unexpected_response");

  Error notSent = NotSent(apperr::New("partner.unreachable"));
  EXPECT_EQ(notSent.Text(), "apperr: partner.unreachable");
  // The mark has to be found through an outer %w wrap, as errors::As walks the chain; the same
  // error without NotSent yields null.
  const auto* mark = errors::As<ShipmentNotSentMark>(errors::Errorf("carrier: %w", notSent));
  ASSERT_NE(mark, nullptr);
  EXPECT_TRUE(mark->ShipmentNotSent());
  EXPECT_EQ(errors::As<ShipmentNotSentMark>(apperr::New("partner.unreachable")), nullptr);
}

TEST(Partner, WaitForHonoursTheContext) {
  EXPECT_FALSE(waitFor(Context(), 0s));
  EXPECT_FALSE(waitFor(Context(), 1ms));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // A cancelled context wins even over a negative duration, which needs no waiting at all, and it
  // must end the one-hour wait at once.
  EXPECT_TRUE(errors::Is(waitFor(ctx, -1s), kCanceled));
  EXPECT_TRUE(errors::Is(waitFor(ctx, 1h), kCanceled));
}

// A known status cannot move to kNone or kUnrecognized in these rows, yet either of them as the
// source is let through, even kUnrecognized to kNone. The canceled rows allow no way out, not even
// to canceled itself.
TEST(Partner, Transitions) {
  using orders::Status;
  struct Case {
    Status from, to;
    bool allowed;
  };
  for (const auto& c : std::vector<Case>{
           {Status::kDelivered, Status::kNew, false},
           {Status::kDelivered, Status::kCanceled, true},
           {Status::kComplete, Status::kPickupReady, true},
           {Status::kPickupReady, Status::kInProcess, false},
           {Status::kCanceled, Status::kComplete, false},
           {Status::kCanceled, Status::kCanceled, false},
           {Status::kInProcess, Status::kOnHoldOther, true},
           {Status::kNew, Status::kComplete, true},
           {Status::kOnHoldFeedback, Status::kNone, false},
           {Status::kNew, Status::kUnrecognized, false},
           {Status::kNone, Status::kNew, true},
           {Status::kUnrecognized, Status::kNone, true},
       }) {
    EXPECT_EQ(PartnerAllowsTransition(c.from, c.to), c.allowed)
        << orders::String(c.from) << " -> " << orders::String(c.to);
    // The refusal must agree with the predicate: no error exactly when the change is allowed.
    Error err = refusePartnerTransition(PartnerVersion(), c.from, c.to);
    EXPECT_EQ(!err, c.allowed);
    if (err) {
      EXPECT_TRUE(HasCode(err, "partner.transition_refused"));
      EXPECT_TRUE(errors::Is(err, kErrTransitionNotPermitted));
    }
  }
  EXPECT_EQ(PartnerVersion(7).String(), "1.12");
  EXPECT_EQ(PartnerVersion().CacheEpoch(), "1.11");
}

}  // namespace
}  // namespace veltrano::shop
