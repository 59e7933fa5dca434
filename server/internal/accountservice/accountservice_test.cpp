/*
 * Drives an account service client through a scripted transport and checks both what it sends and
 * how it turns answers into results or errors. Make builds a client whose transport, clock and
 * sleep are test doubles, so a test runs one operation and then reads the recorded requests and
 * pauses. Failures are examined in three ways: the code found by Code, the AccountFault in the
 * error chain, and whether faultclass counts the failure as environmental. The operations differ
 * in which statuses they retry, so the request counts matter as much as the error texts.
 * Credential checks, configuration parsing and redaction are tested without a network answer.
 */
#include "server/internal/accountservice/accountservice.h"

#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentkit/faultclass/faultclass.h"
#include "base/codec.h"
#include "base/format.h"
#include "server/internal/accountservice/accountwire/testdata/test_key.h"

namespace veltrano::accountservice {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// One scripted reply. The constructor lets tests write just a status and a body, as in {503, ""},
// and add headers such as Retry-After only where they matter.
struct Answer {
  Answer(int s, std::string b, std::vector<std::pair<std::string, std::string>> h = {})
      : status(s), body(std::move(b)), header(std::move(h)) {}
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> header;
};

// Plays its answers in order (the last one again when they run out) and keeps every request.
class FakeDoer final : public Doer {
 public:
  explicit FakeDoer(std::vector<Answer> answers) : answers_(std::move(answers)) {}
  Result<http::ClientResponse> Do(const Context&, http::ClientRequest req) override {
    // Recording comes before the lookup, so the size is at least 1 when the index is computed.
    // With two answers, calls one, two and three pick indexes 0, 1 and 1. The list must hold at
    // least one answer before the first call.
    requests.push_back(req);
    const Answer& a = answers_[std::min(requests.size(), answers_.size()) - 1];
    http::ClientResponse resp;
    resp.StatusCode = a.status;
    resp.Body = a.body;
    // Echoes the requested URL because the client compares the host of the answer with the one it
    // asked. A double that leaves the host different is refused, as the Elsewhere class below
    // shows.
    resp.URL = req.URL;
    for (const auto& [k, v] : a.header) resp.Header.Set(k, v);
    return resp;
  }
  // Tests read this after a call: its size is the number of attempts that reached the transport,
  // and an empty list proves that input was refused locally.
  std::vector<http::ClientRequest> requests;

 private:
  std::vector<Answer> answers_;
};

// Fixed time for every client from Make. Tokens are issued relative to it, so the limits on issue
// time can be tested to the second.
const time::Time kClock = time::ParseRFC3339("2026-03-01T09:30:00Z").value();

// Owns the client together with what its doubles record. It is kept behind a unique_ptr so that
// its address stays the same for the sleep callback.
struct Harness {
  std::shared_ptr<FakeDoer> doer;
  std::vector<time::Duration> pauses;
  std::shared_ptr<Client> client;
};

// Builds a working configuration first and applies adjust last, so a test can override a single
// setting. If adjust replaces HTTP, doer still points to the unused FakeDoer and its request list
// stays empty. That is also why an empty answer list is acceptable there.
std::unique_ptr<Harness> Make(std::vector<Answer> answers, const std::function<void(Config&)>& adjust = {}) {
  auto h = std::make_unique<Harness>();
  h->doer = std::make_shared<FakeDoer>(std::move(answers));
  Config c;
  c.BaseURL = "https://accounts.example/base/";
  c.InstanceID = "instance-1";
  // The MAC check in the transport test recomputes its value from these same 32 bytes, so both
  // places must change together.
  c.Secret = Secret(std::string(32, 's'));
  c.Hostname = "apotheke-server";
  c.Keys = {{std::string(accountwire::testkey::kKeyID), accountwire::testkey::PublicKey()}};
  c.HTTP = h->doer;
  c.Now = [] { return kClock; };
  // The callback holds a plain pointer, not ownership, because the harness owns the client that
  // owns the callback. The client must therefore not sleep after its harness is gone.
  Harness* raw = h.get();
  c.Sleep = [raw](const Context&, time::Duration d) {
    // Records the wait without waiting, so retry tests run at once and can compare the exact
    // pauses. The empty Error reports an undisturbed sleep.
    raw->pauses.push_back(d);
    return Error();
  };
  if (adjust) adjust(c);
  auto client = New(std::move(c));
  // This check does not stop the test. When New fails, the client becomes null and the reason has
  // already been printed.
  EXPECT_TRUE(client) << client.error().Text();
  h->client = client.value_or(nullptr);
  return h;
}

// Builds a successful sign-in answer. Kind and pharmacy are parameters because the client judges
// them together: staff may have an empty pharmacy, a pharmacyUser may not.
std::string SignInBody(std::string_view kind, std::string_view pharmacy, std::string_view username = "anna") {
  return Sprintf(R"({"principal":{"kind":%q,"id":"u-1","pharmacyId":%q,"role":"admin"},"username":%q,)"
                 R"("mustChangePassword":false,"secondFactor":{"required":true,"enrolled":false}})",
                 kind, pharmacy, username);
}

std::string Code(const Error& err) { return CodeOf(err).value_or("<none>"); }

// Starts each case from the same settings and changes one, so the case name tells which rule
// refused it. The error must match kErrUnusableConfiguration, whichever setting was at fault.
TEST(Config, NewRefusesUnusableSettings) {
  struct Case {
    std::string name;
    std::function<void(Config&)> adjust;
  };
  const Case cases[] = {
      {"no base URL", [](Config& c) { c.BaseURL = ""; }},
      {"http", [](Config& c) { c.BaseURL = "http://accounts.example"; }},
      {"no host", [](Config& c) { c.BaseURL = "https:///path"; }},
      {"query", [](Config& c) { c.BaseURL = "https://accounts.example/?a=1"; }},
      {"fragment", [](Config& c) { c.BaseURL = "https://accounts.example/#x"; }},
      {"credentials", [](Config& c) { c.BaseURL = "https://user:pw@accounts.example"; }},
      {"no instance", [](Config& c) { c.InstanceID = ""; }},
      {"no secret", [](Config& c) { c.Secret = Secret(); }},
      {"no keys in this build", [](Config& c) { c.Keys.clear(); }},
      {"short key",
       [](Config& c) {
         // The key is 5 bytes long, while the key it replaces has 32.
         c.Keys = {{"k", "short"}};
       }},
  };
  for (const auto& tc : cases) {
    Config c;
    c.BaseURL = "https://accounts.example";
    c.InstanceID = "instance-1";
    c.Secret = Secret(std::string(32, 's'));
    c.Keys = {{"k", std::string(32, 'p')}};
    tc.adjust(c);
    auto client = New(std::move(c));
    ASSERT_FALSE(client) << tc.name;
    EXPECT_TRUE(errors::Is(client.error(), kErrUnusableConfiguration)) << tc.name << ": " << client.error().Text();
  }
}

TEST(Config, ParseSecretAndKeySet) {
  EXPECT_TRUE(ParseSecret(codec::Base64URLEncode(std::string(32, 'a'))));
  // The 32 bytes are a minimum, not a fixed length: 40 bytes are accepted and come back whole,
  // while 31 are refused below.
  EXPECT_EQ(ParseSecret(codec::Base64URLEncode(std::string(40, 'a')))->Bytes(), std::string(40, 'a'));
  for (const std::string& bad : {codec::Base64URLEncode(std::string(31, 'a')), std::string("not base64!"),
                                 codec::Base64URLEncode(std::string(32, 'a')) + "=", std::string()}) {
    auto s = ParseSecret(bad);
    ASSERT_FALSE(s) << bad;
    // One error matches both sentinels, so callers can test for a bad configuration in general or
    // for a malformed secret in particular.
    EXPECT_TRUE(errors::Is(s.error(), kErrUnusableConfiguration));
    EXPECT_TRUE(errors::Is(s.error(), kErrSecretForm));
  }
  // A key set has one "id hex" entry per line; lines starting with # and blank lines are skipped.
  // An entry with a key that is too short, or with no key at all, fails the parse.
  auto keys = ParseKeySet("# service keys\n\nkey-1 " + std::string(accountwire::testkey::kPublicHex) + "\n");
  ASSERT_TRUE(keys) << keys.error().Text();
  EXPECT_EQ(keys->at("key-1"), accountwire::testkey::PublicKey());
  EXPECT_FALSE(ParseKeySet("key-1 abcd"));
  EXPECT_FALSE(ParseKeySet("key-1"));
}

TEST(Transport, RequestCarriesOnlyItsHeadersAndJoinsTheBasePath) {
  auto h = Make({{200, SignInBody("pharmacyUser", "apo-1")}, {200, R"({"accepted":1})"}});
  ASSERT_TRUE(h->client->Authenticate(Context::Background(), {"anna@apo.example", "pw", ""}));
  ASSERT_TRUE(h->client->ShareLogs(Context::Background(), "apo-1",
                                   {{"", "veltrano", accountwire::NewTime(kClock), "started"}}));
  ASSERT_EQ(h->doer->requests.size(), 2u);
  const auto& login = h->doer->requests[0];
  EXPECT_EQ(login.Method, "POST");
  EXPECT_EQ(login.URL.String(), "https://accounts.example/base/api/v1/auth/login");
  // The empty third credential is left out of the body rather than sent as an empty string. A
  // sign-in with a code is checked in SignInAnswers.
  EXPECT_EQ(login.Body, R"({"email":"anna@apo.example","password":"pw"})");
  std::vector<std::string> names;
  for (const auto& [k, v] : login.Header) names.push_back(k);
  // The full list is compared, so an additional header on a sign-in, including the MAC header,
  // would fail here.
  EXPECT_THAT(names, ElementsAre("Accept", "Content-Length", "Content-Type"));
  EXPECT_EQ(login.Header.Get("Content-Type"), "application/json");
  EXPECT_EQ(login.Header.Get("Accept"), "application/json");
  EXPECT_EQ(login.Header.Get("Content-Length"), std::to_string(login.Body.size()));

  const auto& logs = h->doer->requests[1];
  EXPECT_EQ(logs.URL.Path, "/base/api/v1/license/server-logs");
  // A 32-byte MAC is 256 bits, and at 6 bits a character that takes 43 unpadded base64url
  // characters.
  EXPECT_EQ(logs.Header.Get(std::string(kMACHeader)).size(), 43u);
  accountwire::ServerLogsRequest sent;
  // Unmarshal returns an error value, so false means success. The MAC is then recomputed from the
  // decoded body, which ties the header to the content that was really sent, including fields the
  // client filled in itself.
  ASSERT_FALSE(json::Unmarshal(logs.Body, sent));
  EXPECT_EQ(logs.Header.Get(std::string(kMACHeader)),
            codec::Base64URLEncode(accountwire::ServerLogsMAC(std::string(32, 's'), sent)));
}

// For Directory, the code in the answer decides between giving up and retrying. A 400 with a code
// ends after one call, and an unrecognised code there becomes license.instance_rejected. Without a
// readable code the answer counts as unreachable and is tried three times.
TEST(Transport, RosterRoadStatusMapping) {
  struct Case {
    std::string name;
    Answer answer;
    std::string code;
    std::size_t calls;
    // Expected verdict of faultclass::IsEnvironment. It is separate from retrying: a 404 page is
    // retried but not environmental, whereas 429 and 500 are both.
    bool environment;
  };
  const Case cases[] = {
      {"404 not JSON", {404, "<html>nope</html>"}, "license.unreachable", 3, false},
      {"400 adopted", {400, R"({"code":"license.request_stale"})"}, "license.request_stale", 1, false},
      {"400 other", {400, R"({"code":"other"})"}, "license.instance_rejected", 1, false},
      {"429 other", {429, R"({"code":"other"})"}, "license.unreachable", 3, true},
      {"500", {500, ""}, "license.unreachable", 3, true},
      {"inner code wins",
       {400, R"({"code":"other","error":{"code":"license.nonce_reused"}})"},
       "license.nonce_reused",
       1,
       false},
      {"400 without code", {400, R"({"message":"x"})"}, "license.unreachable", 3, false},
  };
  for (const auto& tc : cases) {
    // One answer is enough for the retried cases, because FakeDoer repeats its last one.
    auto h = Make({tc.answer});
    auto d = h->client->Directory(Context::Background(), {"apo-1", "u-1"});
    ASSERT_FALSE(d) << tc.name;
    EXPECT_EQ(Code(d.error()), tc.code) << tc.name;
    EXPECT_EQ(h->doer->requests.size(), tc.calls) << tc.name;
    EXPECT_EQ(faultclass::IsEnvironment(d.error()), tc.environment) << tc.name;
  }
  auto h = Make({{404, "x"}});
  auto d = h->client->Directory(Context::Background(), {"apo-1", "u-1"});
  EXPECT_EQ(d.error().Text(), "licensing: license.unreachable: licence server answered 404 Not Found");
  // Three attempts have two pauses between them, and the second is twice the first. No pause
  // follows the last attempt.
  EXPECT_THAT(h->pauses, ElementsAre(250ms, 500ms));

  auto forbidden = Make({{403, R"({"error":{"code":"authz.forbidden"}})"}});
  auto f = forbidden->client->Directory(Context::Background(), {"apo-1", "u-1"});
  ASSERT_FALSE(f);
  // An account refusal such as authz.forbidden arrives as an AccountFault with its own code and
  // status, not as one of the license codes in the table.
  const auto* af = errors::As<AccountFault>(f.error());
  ASSERT_NE(af, nullptr);
  EXPECT_EQ(af->Code, "authz.forbidden");
  EXPECT_EQ(af->Status, 403);
}

TEST(Transport, AccountRoadRefusalsAndServerErrors) {
  auto h = Make({{503, ""}});
  auto r = h->client->Authenticate(Context::Background(), {"a@b.example", "pw", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "license.unreachable");
  EXPECT_TRUE(faultclass::IsEnvironment(r.error()));
  // Authenticate does not repeat a 503 answer, unlike Directory and PINAccounts, which make three
  // attempts. It does repeat attempts that break off or time out, as later tests show.
  EXPECT_EQ(h->doer->requests.size(), 1u);

  auto bare = Make({{401, ""}});
  r = bare->client->Authenticate(Context::Background(), {"a@b.example", "pw", ""});
  ASSERT_FALSE(r);
  ASSERT_NE(errors::As<AccountFault>(r.error()), nullptr);
  // With no code in the body, the refusal gets the fallback auth.refused and keeps the real
  // status. CodeOf finds nothing here, so callers must look for the AccountFault itself.
  EXPECT_EQ(errors::As<AccountFault>(r.error())->Code, "auth.refused");
  EXPECT_EQ(errors::As<AccountFault>(r.error())->Status, 401);
  EXPECT_FALSE(CodeOf(r.error()));
  EXPECT_EQ(r.error().Text(), "licensing: the licence server refused the sign-in: auth.refused");

  // Only whole seconds count, with surrounding spaces ignored. Negative numbers, HTTP dates and
  // fractions give zero, so a caller reads zero as no usable waiting time.
  const std::pair<std::string, time::Duration> retry_after[] = {
      {"30", 30s}, {" 30 ", 30s}, {"0", 0s}, {"-5", 0s}, {"Wed, 21 Oct 2026 07:28:00 GMT", 0s}, {"1.5", 0s}};
  for (const auto& [header, want] : retry_after) {
    auto limited = Make({{429, R"({"error":{"code":"auth.rate_limited"}})", {{"Retry-After", header}}}});
    r = limited->client->Authenticate(Context::Background(), {"a@b.example", "pw", ""});
    ASSERT_FALSE(r);
    const auto* af = errors::As<AccountFault>(r.error());
    ASSERT_NE(af, nullptr) << header;
    EXPECT_EQ(af->Code, "auth.rate_limited");
    EXPECT_EQ(af->RetryAfter, want) << header;
  }
}

TEST(Transport, InstanceRoadRetriesServerErrorsAndAdoptsInstanceCodes) {
  auto h = Make({{503, ""}});
  auto r = h->client->PINAccounts(Context::Background(), "apo-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "license.unreachable");
  EXPECT_EQ(h->doer->requests.size(), 3u);
  EXPECT_THAT(h->pauses, ElementsAre(250ms, 500ms));
  // Each attempt is built afresh.
  EXPECT_NE(h->doer->requests[0].Body, h->doer->requests[1].Body);

  auto unknown = Make({{403, R"({"error":{"code":"license.instance_unknown"}})"}});
  r = unknown->client->PINAccounts(Context::Background(), "apo-1");
  ASSERT_FALSE(r);
  // Known instance codes are adopted as the error's own code, whether they stand in the nested
  // error object or at the top level as in the next case. Other refusals, such as auth.pin_locked,
  // become an AccountFault.
  EXPECT_EQ(Code(r.error()), "license.instance_unknown");
  EXPECT_EQ(r.error().Text(), "licensing: license.instance_unknown: licence server answered 403");

  auto outer = Make({{400, R"({"code":"license.request_stale"})"}});
  r = outer->client->PINAccounts(Context::Background(), "apo-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "license.request_stale");

  auto refused = Make({{423, R"({"error":{"code":"auth.pin_locked"}})"}});
  r = refused->client->PINAccounts(Context::Background(), "apo-1");
  ASSERT_FALSE(r);
  ASSERT_NE(errors::As<AccountFault>(r.error()), nullptr);
  EXPECT_EQ(errors::As<AccountFault>(r.error())->Code, "auth.pin_locked");
}

TEST(Transport, AnswerCapAndForeignHost) {
  const std::string big(65537, ' ');
  // The JSON text is 14 bytes long, so the padding brings the body to exactly 65536 bytes, the
  // largest size accepted. The value big is one byte longer.
  auto h = Make({{200, R"({"accepted":2})" + std::string(65536 - 14, ' ')}});
  auto n = h->client->ShareLogs(Context::Background(), "apo-1", {{"", "activity", accountwire::NewTime(kClock), "x"}});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);

  auto large = Make({{200, big}});
  auto r = large->client->Authenticate(Context::Background(), {"a@b.example", "pw", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "license.response_invalid");
  EXPECT_TRUE(errors::Is(r.error(), kErrAnswerTooLarge));
  EXPECT_THAT(r.error().Text(), HasSubstr("the answer is too large: it exceeds 65536 bytes"));

  // Under another status the oversized body is ignored and the status decides.
  auto refused = Make({{400, R"({"error":{"code":"auth.invalid_credentials"}})" + big}});
  r = refused->client->Authenticate(Context::Background(), {"a@b.example", "pw", ""});
  ASSERT_FALSE(r);
  // The body starts with auth.invalid_credentials, but it is over the limit and goes unread, so
  // the fallback code appears instead.
  EXPECT_EQ(errors::As<AccountFault>(r.error())->Code, "auth.refused");

  class Elsewhere final : public Doer {
   public:
    Result<http::ClientResponse> Do(const Context&, http::ClientRequest req) override {
      http::ClientResponse resp;
      resp.StatusCode = 200;
      resp.URL = req.URL;
      // Imitates a transport that was led to another server: the status is 200, but the final URL
      // names a different host. The client must refuse it whatever the status says.
      resp.URL.Host = "evil.example";
      return resp;
    }
  };
  auto moved = Make({}, [](Config& c) { c.HTTP = std::make_shared<Elsewhere>(); });
  auto d = moved->client->Directory(Context::Background(), {"apo-1", "u-1"});
  ASSERT_FALSE(d);
  EXPECT_EQ(Code(d.error()), "license.response_invalid");
  EXPECT_EQ(d.error().Text(),
            "licensing: license.response_invalid: licensing: the answer came from another host: evil.example");
}

TEST(Transport, AnswersThatBreakOffAreRetried) {
  class Breaking final : public Doer {
   public:
    Result<http::ClientResponse> Do(const Context&, http::ClientRequest req) override {
      ++calls;
      http::ClientResponse partial;
      partial.StatusCode = 200;
      partial.URL = req.URL;
      // The status line arrived but the body did not. The partial response carries 200, so a
      // client that looked only at the status would take this for success.
      return Fail(MakeError<http::BodyReadError>(partial, errors::New("connection reset by peer")));
    }
    int calls = 0;
  };
  auto breaking = std::make_shared<Breaking>();
  auto h = Make({}, [&](Config& c) { c.HTTP = breaking; });
  auto d = h->client->Directory(Context::Background(), {"apo-1", "u-1"});
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Text(), "licensing: license.unreachable: the answer broke off: connection reset by peer");
  EXPECT_EQ(breaking->calls, 3);
  auto r = h->client->Authenticate(Context::Background(), {"a@b.example", "pw", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "licensing: license.unreachable: the licence server's answer broke off");
  // The counter runs on across both operations: three attempts for Directory and three more for
  // Authenticate. Only the Directory text includes the underlying cause.
  EXPECT_EQ(breaking->calls, 6);
}

TEST(Transport, ContextEndsAndAttemptDeadlines) {
  auto h = Make({{200, ""}});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto r = h->client->Authenticate(ctx, {"a@b.example", "pw", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "license.unreachable");
  // The cancellation stays in the error chain beneath license.unreachable, so callers can tell a
  // cancelled call from a failed one. No request leaves once the context has ended.
  EXPECT_TRUE(errors::Is(r.error(), kCanceled));
  EXPECT_TRUE(h->doer->requests.empty());

  // The service never answers: each attempt's own deadline ends it, and that is the environment.
  class Silent final : public Doer {
   public:
    Result<http::ClientResponse> Do(const Context& ctx, http::ClientRequest) override {
      // Returns as soon as the context ends, so the ten seconds are only an upper bound. The error
      // wraps the context's own, as a real transport's would.
      ctx.WaitFor(std::chrono::seconds(10));
      return Fail(errors::Errorf("Post: %w", ctx.Err()));
    }
  };
  auto silent = Make({}, [](Config& c) {
    c.HTTP = std::make_shared<Silent>();
    // Limits each attempt, not the whole call. Three attempts of 20 ms with two recorded pauses
    // make up the sign-in below.
    c.Timeout = 20ms;
  });
  r = silent->client->Authenticate(Context::Background(), {"a@b.example", "pw", ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "license.unreachable");
  EXPECT_TRUE(faultclass::IsEnvironment(r.error()));
  EXPECT_EQ(silent->pauses.size(), 2u);
  auto s =
      silent->client->ShareLogs(Context::Background(), "apo-1", {{"", "activity", accountwire::NewTime(kClock), "x"}});
  ASSERT_FALSE(s);
  EXPECT_TRUE(faultclass::IsEnvironment(s.error()));

  // The caller's own deadline is not the service's fault.
  auto [short_ctx, stop] = WithTimeout(Context::Background(), 20ms);
  // Keeps the default attempt timeout, so the caller's 20 ms context is meant to end first. The
  // code is the same as for a silent server; only the environment verdict differs.
  auto caller = Make({}, [](Config& c) { c.HTTP = std::make_shared<Silent>(); });
  r = caller->client->Authenticate(short_ctx, {"a@b.example", "pw", ""});
  stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(Code(r.error()), "license.unreachable");
  EXPECT_FALSE(faultclass::IsEnvironment(r.error()));
}

TEST(Operations, SignInAnswers) {
  auto staff = Make({{200, SignInBody("staff", "", "  maker  ")}});
  auto acc = staff->client->Authenticate(Context::Background(), {"m@maker.example", "pw", ""});
  ASSERT_TRUE(acc) << acc.error().Text();
  EXPECT_TRUE(acc->IsStaff());
  EXPECT_EQ(acc->PharmacyID, "");
  // The answer held the name with two spaces on each side; the client trims it.
  EXPECT_EQ(acc->Username, "maker");
  EXPECT_TRUE(acc->SecondFactorRequired);

  auto nopharmacy = Make({{200, SignInBody("pharmacyUser", "")}});
  acc = nopharmacy->client->Authenticate(Context::Background(), {"a@b.example", "pw", ""});
  ASSERT_FALSE(acc);
  EXPECT_EQ(acc.error().Text(), "licensing: license.response_invalid: the sign-in answer names no pharmacy");

  // The principal has a pharmacy but no id. Both are needed before a pharmacy user is accepted.
  auto nobody = Make({{200, R"({"principal":{"kind":"pharmacyUser","pharmacyId":"apo-1"}})"}});
  acc = nobody->client->Authenticate(Context::Background(), {"a@b.example", "pw", ""});
  ASSERT_FALSE(acc);
  EXPECT_THAT(acc.error().Text(), HasSubstr("the sign-in answer names nobody"));

  auto garbage = Make({{200, "nope"}});
  acc = garbage->client->Authenticate(Context::Background(), {"a@b.example", "pw", "123456"});
  ASSERT_FALSE(acc);
  EXPECT_THAT(acc.error().Text(), HasSubstr("the sign-in answer is not readable"));
  EXPECT_EQ(garbage->doer->requests[0].Body, R"({"email":"a@b.example","password":"pw","code":"123456"})");
}

// The nine-digit PIN is refused before anything is sent, whereas the four-digit one goes out. Its
// 503 answer is not retried, so one sign-in makes one request.
TEST(Operations, PINSignInTriesOnceAndChecksLocally) {
  auto h = Make({{503, ""}});
  auto acc = h->client->AuthenticatePIN(Context::Background(), {"apo-1", "u-1", "123456789"});
  ASSERT_FALSE(acc);
  EXPECT_EQ(Code(acc.error()), "license.required");
  EXPECT_EQ(acc.error().Text(), "licensing: license.required: the PIN sign-in request is incomplete");
  EXPECT_TRUE(h->doer->requests.empty());

  acc = h->client->AuthenticatePIN(Context::Background(), {"apo-1", "u-1", "1234"});
  ASSERT_FALSE(acc);
  EXPECT_EQ(Code(acc.error()), "license.unreachable");
  EXPECT_EQ(h->doer->requests.size(), 1u);
}

TEST(Operations, AnswerChecks) {
  // The answer contradicts itself: PIN sign-in is disabled, yet accounts are listed. Disabled with
  // an empty list is a valid answer, so only the combination is refused.
  auto disabled = Make({{200, R"({"enabled":false,"accounts":[{"userId":"u-1","displayName":"Anna"}]})"}});
  auto roster = disabled->client->PINAccounts(Context::Background(), "apo-1");
  ASSERT_FALSE(roster);
  EXPECT_EQ(Code(roster.error()), "license.response_invalid");
  auto empty = Make({{200, R"({"enabled":false,"accounts":[]})"}});
  EXPECT_TRUE(empty->client->PINAccounts(Context::Background(), "apo-1"));

  const profileauth::Credential cred = profileauth::New("VTP1.abc.def");
  // Profile answers are read strictly. An unknown field or a second JSON value fails the reading,
  // while the other rows are well-formed JSON with unusable content: a name of 129 characters, a
  // control character in the name, or an empty role.
  const std::pair<std::string, std::string> profiles[] = {
      {R"({"displayName":"Anna","avatarUrl":"","role":"admin","extra":1})", "the profile answer is not readable"},
      {R"({"displayName":"Anna","avatarUrl":"","role":"admin"} {})", "the profile answer carries trailing data"},
      {Sprintf(R"({"displayName":%q,"avatarUrl":"","role":"admin"})", std::string(129, 'a')),
       "the profile answer names no usable user"},
      {R"({"displayName":"An\u0007na","avatarUrl":"","role":"admin"})", "the profile answer names no usable user"},
      {R"({"displayName":"Anna","avatarUrl":"","role":""})", "the profile answer names no usable user"},
  };
  for (const auto& [body, cause] : profiles) {
    auto p = Make({{200, body}});
    auto u = p->client->ChangeProfile(Context::Background(), cred, {"Anna"});
    ASSERT_FALSE(u) << body;
    EXPECT_EQ(u.error().Text(), "licensing: license.response_invalid: " + cause) << body;
  }
  // At 128 characters the name is still accepted, one below the refused length in the table.
  auto ok = Make({{200, Sprintf(R"({"displayName":%q,"avatarUrl":"/a.png","role":"admin"})", std::string(128, 'a'))}});
  auto u = ok->client->ChangeProfile(Context::Background(), cred, {"Anna"});
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(ok->doer->requests[0].Header.Get("Authorization"), "Bearer VTP1.abc.def");
  u = ok->client->ChangeProfile(Context::Background(), profileauth::Credential(), {"Anna"});
  ASSERT_FALSE(u);
  EXPECT_EQ(Code(u.error()), "license.response_invalid");
  EXPECT_TRUE(errors::Is(u.error(), profileauth::kErrMissing));
  // The count is still 1 from the successful call before, so the missing credential was noticed
  // before a request was sent.
  EXPECT_EQ(ok->doer->requests.size(), 1u);

  // A display name made only of spaces counts as no name, even though the principal has an id.
  auto blank = Make({{200, R"({"principal":{"id":"u-1","pharmacyId":"apo-1"},"displayName":"   "})"}});
  auto id = blank->client->Reauthenticate(Context::Background(), {"apo-1", "u-1", "pw"});
  ASSERT_FALSE(id);
  EXPECT_THAT(id.error().Text(), HasSubstr("the re-authentication answer names nobody"));

  auto logs = Make({{200, R"({"accepted":0})"}});
  auto n = logs->client->ShareLogs(Context::Background(), "apo-1", {});
  ASSERT_FALSE(n);
  EXPECT_EQ(Code(n.error()), "license.required");
  EXPECT_TRUE(logs->doer->requests.empty());
}

// A credential passes only when its signature, instance, pharmacy and issue time all fit. The
// refused cases share one answer, authz.forbidden with 403, so the caller does not learn which
// check failed.
TEST(Operations, VerifyProfileCredentialScope) {
  auto token = [](std::string instance, std::string pharmacy, time::Time issued) {
    accountwire::ProfileToken t{"j-1",
                                std::move(instance),
                                std::move(pharmacy),
                                "u-1",
                                "admin",
                                accountwire::NewTime(issued),
                                accountwire::NewTime(issued + 15min)};
    // The signature covers the canonical form, not the JSON text placed in the token. The verifier
    // has to rebuild that form from the decoded fields, so a change to Canonical affects both
    // sides.
    const auto sig = accountwire::testkey::Sign(t.Canonical());
    return profileauth::New(
        "VTP1." + codec::Base64URLEncode(json::Marshal(t).value()) + "." +
        codec::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(sig.bytes.data()), sig.bytes.size())));
  };
  // Adds a second key beside the real one. The tokens built here set no key id, so an unrelated
  // key in the set must not keep a good signature from being accepted.
  auto h = Make({}, [](Config& c) { c.Keys["other"] = std::string(32, '\x01'); });
  auto forbidden = [](const Result<Subject>& r) {
    if (r) return false;
    const auto* af = errors::As<AccountFault>(r.error());
    return af && af->Code == "authz.forbidden" && af->Status == 403;
  };
  auto s = h->client->VerifyProfileCredentialScope(token("instance-1", "apo-1", kClock), tenant::MustParse("apo-1"));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s, (Subject{"apo-1", "u-1"}));
  // The issue time may lie up to 300 seconds ahead of the clock. At 09:30:00 a token issued at
  // 09:35:00 passes, and one issued at 09:35:01 is refused.
  EXPECT_TRUE(
      h->client->VerifyProfileCredentialScope(token("instance-1", "apo-1", kClock + 300s), tenant::MustParse("apo-1")));
  EXPECT_TRUE(forbidden(h->client->VerifyProfileCredentialScope(token("instance-1", "apo-1", kClock + 301s),
                                                                tenant::MustParse("apo-1"))));
  EXPECT_TRUE(forbidden(
      h->client->VerifyProfileCredentialScope(token("instance-2", "apo-1", kClock), tenant::MustParse("apo-1"))));
  EXPECT_TRUE(forbidden(
      h->client->VerifyProfileCredentialScope(token("instance-1", "apo-1", kClock), tenant::MustParse("apo-2"))));
  // The demo and platform scopes are refused even with a correctly signed, current token for this
  // instance.
  EXPECT_TRUE(forbidden(h->client->VerifyProfileCredentialScope(token("instance-1", "demo", kClock), tenant::Demo())));
  EXPECT_TRUE(forbidden(
      h->client->VerifyProfileCredentialScope(token("instance-1", "__platform__", kClock), tenant::PlatformScope)));
  EXPECT_TRUE(
      forbidden(h->client->VerifyProfileCredentialScope(profileauth::New("VTP1.x.y"), tenant::MustParse("apo-1"))));
}

TEST(Redaction, SecretAndPINCredentialsNeverPrint) {
  // The secret and the PIN contain the same marker text, so one search over the outputs finds a
  // leak of either.
  const Secret secret("s3cr3t-bytes-of-the-instance-000");
  const PINCredentials pin{"apo-1", "u-1", "4711s3cr3t"};
  // Nests both types in another object to show that redaction also holds when they are marshalled
  // as fields and not directly.
  struct Holder {
    Secret secret;
    PINCredentials pin;
    static void JsonFields(json::Fields<Holder>& f) {
      f.Field("secret", &Holder::secret);
      f.Field("pin", &Holder::pin);
    }
  };
  auto json = json::Marshal(Holder{secret, pin});
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"secret":"[redacted]","pin":"[redacted]"})");
  std::ostringstream logged;
  log::Logger logger(std::make_shared<log::TextHandler>(logged));
  logger.Info("licensing: configured", log::Any("secret", secret), log::Any("pin", pin));
  std::ostringstream printed;
  // PrintTo is the hook GoogleTest uses to show values in failed assertions, so a failing test
  // must not reveal the values either.
  PrintTo(secret, &printed);
  PrintTo(pin, &printed);
  for (const std::string& text : {Sprintf("%v %s", secret, secret), Sprintf("%v %s", pin, pin), *json, logged.str(),
                                  printed.str(), secret.GoString(), pin.GoString()}) {
    EXPECT_THAT(text, Not(HasSubstr("s3cr3t"))) << text;
  }
  // The formatted text differs from the JSON form, where both types become "[redacted]". Here the
  // PIN credentials keep their type name, in the log output as well.
  EXPECT_EQ(Sprintf("%v", pin), "licensing.PINCredentials(redacted)");
  EXPECT_EQ(Sprintf("%v", secret), "[redacted]");
  EXPECT_THAT(logged.str(), HasSubstr("secret=[redacted]"));
  EXPECT_THAT(logged.str(), HasSubstr("pin=licensing.PINCredentials(redacted)"));
}

}  // namespace
}  // namespace veltrano::accountservice
