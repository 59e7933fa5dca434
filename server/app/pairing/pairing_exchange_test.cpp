// The pairing exchange against a real loopback TLS server that answers as each case tells it.
#include "server/app/pairing/pairing_exchange.h"

#include <mutex>

#include <gtest/gtest.h>

#include "base/http/http.h"
#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "base/http/server.h"
#include "base/http/tls.h"
#include "server/internal/bootstrap/connection_file.h"
#include "server/internal/bootstrap/listener.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/networksetup/networksetup.h"
#include "server/internal/version/version.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;
namespace httptest = http::httptest;

std::string Code(const Error& err) {
  // No error becomes the empty string, which the tables use for success. An error without an app
  // code shows its text, so the failed comparison tells what it was.
  if (!err) return "";
  auto a = apperr::From(err);
  return a ? a->Code() : err.Text();
}

// The "retryAfterSeconds" parameter of err, or -1.
std::int64_t RetryAfter(const Error& err) {
  auto a = apperr::From(err);
  if (!a) return -1;
  const auto* v = a->Params().Find("retryAfterSeconds");
  // The value -1 stands both for an error that is no app error and for one without the parameter;
  // the check of the code beside it tells the two apart.
  return v ? v->AsInt() : -1;
}

// One answer of the server.
struct Answer {
  // The defaults make a plain JSON answer with 200, so a table row names just what it changes. An
  // empty content_type, retry_after or location leaves that header out.
  int status = 200;
  std::string content_type = "application/json";
  std::string body{};
  std::string retry_after{};
  std::string location{};
};

// What the server saw of one request.
struct Seen {
  // A header that the request did not carry is recorded as an empty string, which is how the tests
  // check for its absence.
  std::string method, path, authorization, client_version, content_type, body;
};

// These are the four names the strict reader expects for an Identity. The rows below add, drop or
// respell one of them to get a refusal.
constexpr std::string_view kIdentityJSON =
    R"({"tenant":"demo","deviceId":"d-1","instanceId":"i-1","enrollmentGeneration":"g-1"})";

// A loopback server with the listener material of a generated installation, and a pending record for
// it; every request gets the answer set last and is recorded.
struct PairingServer {
  PairingServer() {
    // One instant dates the listener material, the exported connection file and the pending
    // record.
    const time::Time now = time::Now();
    bootstrap::testing::CountingSource random;
    // The address given here only serves to generate the material; the origin is replaced below,
    // once the running server has its real address.
    auto listener = bootstrap::GenerateServerListener("127.0.0.1:17483", "https://127.0.0.1:17483", now, &random);
    if (!listener) {
      // A constructor cannot use the ASSERT macros, which return from the function with a value of
      // type void. It records the failure and leaves pending empty, so each test that uses the
      // server asserts pending first.
      ADD_FAILURE() << listener.error().Text();
      return;
    }
    auto mux = std::make_shared<http::ServeMux>();
    mux->HandleFunc("/", [this](http::ResponseWriter& w, http::Request& r) {
      Answer a;
      {
        // The lock covers recording the request and copying the answer. The response is written
        // from the copy, so Set can change the answer meanwhile without affecting this request.
        std::lock_guard lock(mu);
        // The read limit of 65536 is well above the 8192 bytes a pairing request may have, so an
        // accepted request is recorded whole.
        seen.push_back(Seen{r.Method, r.URL.Path, r.Header.Get("Authorization"),
                            r.Header.Get("X-Veltrano-Client-Version"), r.Header.Get("Content-Type"),
                            r.ReadAll(65536).value_or("")});
        a = answer;
      }
      if (!a.content_type.empty()) w.Header().Set("Content-Type", a.content_type);
      if (!a.retry_after.empty()) w.Header().Set("Retry-After", a.retry_after);
      if (!a.location.empty()) w.Header().Set("Location", a.location);
      w.WriteHeader(a.status);
      (void)w.Write(a.body);
    });
    auto cfg = httptest::BasicConfig(mux);
    cfg.TLS = http::TlsConfig::New(http::TlsOptions{.CertificatePEM = std::string(listener->CertificatePEM.View()),
                                                    .PrivateKeyPEM = std::string(listener->PrivateKeyPEM.View())})
                  .value();
    srv = std::make_unique<httptest::RunningServer>(cfg);
    // This has to happen after the server has started and before the export, because the pending
    // record takes the origin to call from the exported file.
    listener->Origin = "https://" + srv->addr();
    auto file = bootstrap::ExportServerConnectionMode(*listener, now, true);
    if (!file) {
      ADD_FAILURE() << file.error().Text();
      return;
    }
    auto p = bootstrap::NewPairingPending(
        bootstrap::PairingInput{
            .ServerConnection = *file, .DeviceName = "Kasse 1", .InstanceID = "", .InstanceSecret = {}},
        now, &random);
    if (!p) {
      ADD_FAILURE() << p.error().Text();
      return;
    }
    pending.emplace(std::move(*p));
  }
  void Set(Answer a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu);
    return seen;
  }
  template <class Req, class Ans>
  Error Send(
      std::string_view method, std::string_view path, const Req* request, Ans& out,
      const ClockFunc& now = [] { return time::Now(); }) {
    // Dereferences pending without a check, which is why the tests assert it before the first
    // call.
    return sendNativePairing(Context(), now, method, path, request, *pending, out);
  }
  Error Identity(networksetup::Identity& out) {
    // The request type is written out because a null pointer gives the compiler nothing to deduce
    // it from; with no request it has no other effect.
    return Send<networksetup::PollRequest>("GET", kPairingIdentityPath, nullptr, out);
  }

  // Guards answer and seen, which the handler and the test both use. The handler reaches them
  // through this, so srv is declared after them and is destroyed before them.
  std::mutex mu;
  Answer answer;
  std::vector<Seen> seen;
  std::unique_ptr<httptest::RunningServer> srv;
  std::optional<bootstrap::PairingPending> pending;
};

TEST(PairingExchange, ASuccessCarriesExactlyTheRecordsMembers) {
  PairingServer server;
  ASSERT_TRUE(server.pending);
  // An empty code means success. "One more" has all four names but five members, so the count
  // refuses it; "case shifted" has four members, but DeviceId is not the deviceId that is looked
  // up. Text after the object and invalid UTF-8 already fail in nativePairingObject, and "wrong
  // type" passes the name check and fails in Unmarshal.
  struct row {
    std::string name, body, code;
  } rows[] = {
      {"exact", std::string(kIdentityJSON), ""},
      {"white space after", std::string(kIdentityJSON) + " \n", ""},
      {"one more", R"({"tenant":"demo","deviceId":"d-1","instanceId":"i-1","enrollmentGeneration":"g-1","x":1})",
       "internal.unavailable"},
      {"one missing", R"({"tenant":"demo","deviceId":"d-1","instanceId":"i-1"})", "internal.unavailable"},
      {"case shifted", R"({"tenant":"demo","DeviceId":"d-1","instanceId":"i-1","enrollmentGeneration":"g-1"})",
       "internal.unavailable"},
      {"case-shifted duplicate",
       R"({"tenant":"demo","deviceId":"d-1","instanceId":"i-1","enrollmentGeneration":"g-1","TENANT":"x"})",
       "internal.unavailable"},
      {"text after", std::string(kIdentityJSON) + "{}", "internal.unavailable"},
      {"not an object", "[]", "internal.unavailable"},
      {"invalid UTF-8",
       R"({"tenant":"de)"
       "\xff"
       R"(mo","deviceId":"d-1","instanceId":"i-1","enrollmentGeneration":"g-1"})",
       "internal.unavailable"},
      {"wrong type", R"({"tenant":1,"deviceId":"d-1","instanceId":"i-1","enrollmentGeneration":"g-1"})",
       "internal.unavailable"},
  };
  for (const auto& r : rows) {
    server.Set(Answer{.body = r.body});
    // A fresh record for each row, so that a value decoded for an earlier row cannot satisfy the
    // check below.
    networksetup::Identity id;
    Error err = server.Identity(id);
    EXPECT_EQ(Code(err), r.code) << r.name << ": " << err.Text();
    if (r.code.empty()) {
      // Shows that the record was filled and the body not merely accepted.
      EXPECT_EQ(id.EnrollmentGeneration, "g-1") << r.name;
    }
  }
}

TEST(PairingExchange, MembersLeftOutWhenEmptyMustStillBePresent) {
  // kOmitEmpty concerns writing a record. The strict reader still counts b among the expected
  // names, so a body without it is refused while one with an empty b passes.
  struct withOptional {
    std::string A;
    std::string B;
    static void JsonFields(json::Fields<withOptional>& f) {
      f.Field("a", &withOptional::A);
      f.Field("b", &withOptional::B, json::kOmitEmpty);
    }
  };
  withOptional out;
  EXPECT_EQ(Code(decodeNativePairingResponse(R"({"a":"x"})", out)), "internal.unavailable");
  EXPECT_FALSE(decodeNativePairingResponse(R"({"a":"x","b":""})", out));
}

TEST(PairingExchange, AnswerSizeAndMediaType) {
  PairingServer server;
  ASSERT_TRUE(server.pending);
  auto padded = [](std::size_t size) {
    std::string body(kIdentityJSON);
    // The identity text is far shorter than the sizes used, so this only appends blanks. They are
    // white space to the JSON reader, which leaves the size as the one difference between the
    // first two rows.
    body.resize(size, ' ');
    return body;
  };
  // The limit is 8192 bytes and the client reads up to 8193. The second body therefore arrives
  // whole and is still one byte too large. The 302 row has no media type and is refused for that
  // before its status is looked at.
  struct row {
    std::string name;
    Answer answer;
    std::string code;
  } rows[] = {
      {"8192 bytes", {.body = padded(8192)}, ""},
      {"8193 bytes", {.body = padded(8193)}, "network.response_too_large"},
      {"charset in capitals",
       {.content_type = "application/json; charset=UTF-8", .body = std::string(kIdentityJSON)},
       ""},
      {"other charset",
       {.content_type = "application/json; charset=latin1", .body = std::string(kIdentityJSON)},
       "internal.unavailable"},
      {"text/plain", {.content_type = "text/plain", .body = std::string(kIdentityJSON)}, "internal.unavailable"},
      {"no media type", {.content_type = "", .body = std::string(kIdentityJSON)}, "internal.unavailable"},
      {"a redirect is not followed",
       {.status = 302, .content_type = "", .location = "https://elsewhere.example/"},
       "internal.unavailable"},
  };
  for (const auto& r : rows) {
    server.Set(r.answer);
    networksetup::Identity id;
    EXPECT_EQ(Code(server.Identity(id)), r.code) << r.name;
  }
  // Each recorded request must have the path that the test itself asked for.
  for (const Seen& s : server.Requests()) EXPECT_EQ(s.path, kPairingIdentityPath) << "followed a redirect";
}

TEST(PairingExchange, RefusalsNeedAKnownCodeWithItsOwnStatus) {
  PairingServer server;
  ASSERT_TRUE(server.pending);
  // Builds the refusal envelope: the code "authz.forbidden" alone gives
  // {"error":{"code":"authz.forbidden"}}. The params text is inserted as raw JSON, so it must be a
  // valid value itself.
  auto refusal = [](std::string code, std::string params = "") {
    return R"({"error":{"code":")" + code + "\"" + (params.empty() ? "" : R"(,"params":)" + params) + "}}";
  };
  // The first rows vary code and status against the table of accepted pairs; the
  // "auth.rate_limited" rows vary where the waiting time comes from. A header of "30s" is no whole
  // number, so the 60 of the body counts. A header of "0" is one, so it hides the 60 and then
  // falls out of range, which leaves no parameter.
  struct row {
    std::string name;
    Answer answer;
    std::string code;
    // The default matches what RetryAfter returns when the parameter is absent.
    std::int64_t retry = -1;
  } rows[] = {
      {"forbidden", {.status = 403, .body = refusal("authz.forbidden")}, "authz.forbidden"},
      {"forbidden with 409", {.status = 409, .body = refusal("authz.forbidden")}, "internal.unavailable"},
      {"unpaired 401", {.status = 401, .body = refusal("network.device_unpaired")}, "auth.required"},
      {"unpaired 403", {.status = 403, .body = refusal("network.device_unpaired")}, "internal.unavailable"},
      {"unknown code", {.status = 400, .body = refusal("request.unknown")}, "internal.unavailable"},
      {"not a refusal", {.status = 400, .body = R"({"code":"request.invalid_parameter"})"}, "internal.unavailable"},
      {"params dropped",
       {.status = 409, .body = refusal("network.instance_claimed", R"({"retryAfterSeconds":5})")},
       "network.instance_claimed"},
      {"header before body",
       {.status = 429, .body = refusal("auth.rate_limited", R"({"retryAfterSeconds":60})"), .retry_after = "30"},
       "auth.rate_limited",
       30},
      {"header not a number",
       {.status = 429, .body = refusal("auth.rate_limited", R"({"retryAfterSeconds":60})"), .retry_after = "30s"},
       "auth.rate_limited",
       60},
      {"header out of range",
       {.status = 429, .body = refusal("auth.rate_limited", R"({"retryAfterSeconds":60})"), .retry_after = "0"},
       "auth.rate_limited",
       -1},
      {"body out of range",
       {.status = 429, .body = refusal("auth.rate_limited", R"({"retryAfterSeconds":86401})")},
       "auth.rate_limited",
       -1},
      {"body at the limit",
       {.status = 429, .body = refusal("auth.rate_limited", R"({"retryAfterSeconds":86400})")},
       "auth.rate_limited",
       86400},
  };
  for (const auto& r : rows) {
    server.Set(r.answer);
    networksetup::Identity id;
    Error err = server.Identity(id);
    EXPECT_EQ(Code(err), r.code) << r.name << ": " << err.Text();
    // Checked for every row, so a waiting time attached to another code, as in "params dropped",
    // would be noticed.
    EXPECT_EQ(RetryAfter(err), r.retry) << r.name;
  }
}

TEST(PairingExchange, OnlyTheIdentityCallCarriesTheBearer) {
  PairingServer server;
  ASSERT_TRUE(server.pending);
  // This answer fits the time call. The poll call below gets it too, and its result is ignored
  // because only the request it sends matters here.
  server.Set(Answer{.body = R"({"serverTime":"2026-05-04T10:00:00Z","expiresAt":"2026-05-04T10:10:00Z"})"});
  networksetup::CandidateWindow window;
  // An empty object is still a request: it sends the body "{}" with a content type, whereas a null
  // request sends neither.
  const json::Value empty_object = json::Parse("{}").value();
  ASSERT_FALSE(server.Send("POST", "/api/v1/network-setup/time", &empty_object, window));
  EXPECT_EQ(window.ExpiresAt, time::Date(2026, 5, 4, 10, 10));
  networksetup::PollRequest poll;
  poll.CandidateID = "c-1";
  poll.PollSecret = "s-1";
  networksetup::Candidate candidate;
  (void)server.Send("POST", "/api/v1/network-setup/poll", &poll, candidate);
  // The identity call is asserted to succeed, so the server needs a body with the identity names
  // from here on.
  server.Set(Answer{.body = std::string(kIdentityJSON)});
  networksetup::Identity id;
  ASSERT_FALSE(server.Identity(id));

  auto seen = server.Requests();
  // Each call waits for its answer before the next one starts, so the order is fixed: time, poll,
  // identity.
  ASSERT_EQ(seen.size(), 3u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.client_version, version::Current().Version) << s.path;
    if (s.path == kPairingIdentityPath) {
      EXPECT_EQ(s.method, "GET");
      // The expected token comes from the same pending record that the exchange reads.
      EXPECT_EQ(s.authorization, "Bearer " + std::string(server.pending->BearerToken()));
      EXPECT_EQ(s.content_type, "");
      EXPECT_EQ(s.body, "");
    } else {
      EXPECT_EQ(s.authorization, "") << s.path;
      EXPECT_EQ(s.content_type, "application/json") << s.path;
    }
  }
  EXPECT_EQ(seen[0].body, "{}");
  // Compared as text, so the names and their order in the encoded request are pinned as well.
  EXPECT_EQ(seen[1].body, R"({"candidateId":"c-1","pollSecret":"s-1"})");
}

TEST(PairingExchange, RequestsThatCannotBeSentAreInvalid) {
  PairingServer server;
  ASSERT_TRUE(server.pending);
  networksetup::PollRequest big;
  // With 8200 characters the id alone exceeds the 8192 bytes allowed for the whole body, whatever
  // the JSON around it adds.
  big.CandidateID = std::string(8200, 'c');
  networksetup::Candidate candidate;
  EXPECT_EQ(Code(server.Send("POST", "/api/v1/network-setup/poll", &big, candidate)), "request.invalid_parameter");
  // Thirty years ahead the pending record no longer yields a current server. The poll request sent
  // with this clock is small, so the clock alone causes the refusal.
  ClockFunc far_future = [] { return time::Now() + time::Duration(std::chrono::hours(24 * 365 * 30)); };
  networksetup::PollRequest poll;
  poll.CandidateID = "c";
  EXPECT_EQ(Code(server.Send("POST", "/api/v1/network-setup/poll", &poll, candidate, far_future)),
            "request.invalid_parameter");
  // A missing clock is noticed before the pending record is read, hence a different code from the
  // two cases above.
  EXPECT_EQ(Code(sendNativePairing(Context(), ClockFunc(), "POST", "/api/v1/network-setup/poll", &poll, *server.pending,
                                   candidate)),
            "internal.unavailable");
  // None of the three calls got as far as the server; the checks come before a connection is
  // opened.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(PairingExchange, AFailedCallIsExplainedByTheReachCheck) {
  PairingServer server;
  ASSERT_TRUE(server.pending);
  networksetup::Identity id;
  // The real server is running and would answer. The same dial function serves the call and the
  // reach check after it, so both see ECONNREFUSED, and the check turns that into the refused
  // fault.
  DialFunc refusing = [](const Context&, std::string_view, std::string_view) -> Result<int> {
    return Fail(errors::FromErrno(ECONNREFUSED));
  };
  Error err = sendNativePairing<networksetup::PollRequest>(
      Context(), [] { return time::Now(); }, "GET", kPairingIdentityPath, nullptr, *server.pending, id, refusing);
  EXPECT_EQ(Code(err), "network.server_refused") << err.Text();

  // The deadline lies one second in the past, so the caller has already given up. The reach check
  // is skipped and the ended context decides the code.
  auto [passed, cancel] = WithDeadline(Context(), Clock::now() - 1s);
  err = sendNativePairing<networksetup::PollRequest>(
      passed, [] { return time::Now(); }, "GET", kPairingIdentityPath, nullptr, *server.pending, id);
  EXPECT_EQ(Code(err), "internal.timeout") << err.Text();
  cancel();
}

TEST(PairingExchange, StrictObjects) {
  // White space around the object is allowed, and the inner "a" is no duplicate of the outer one
  // because names must be unique only within one object.
  auto ok = nativePairingObject(R"( {"a":1,"b":{"a":2}} )");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  // In order: names that differ only in case, text after the object, an array, a bare string, a
  // UTF-8 sequence cut short by the closing quote, and empty input.
  for (std::string_view bad : {R"({"a":1,"A":2})", R"({"a":1} x)", R"([1])", "\"a\"", "{\"a\":\"\xc3\"}", ""}) {
    EXPECT_FALSE(nativePairingObject(bad)) << bad;
  }
}

TEST(PairingExchange, RetryParamsAndTransportErrors) {
  // Tests both edges of the inclusive range from 1 to 86400, and a missing value.
  EXPECT_FALSE(nativePairingRetryParams(std::nullopt));
  EXPECT_FALSE(nativePairingRetryParams(0));
  EXPECT_TRUE(nativePairingRetryParams(1));
  EXPECT_TRUE(nativePairingRetryParams(86400));
  EXPECT_FALSE(nativePairingRetryParams(86401));

  // The context has no deadline here, so the timeout must be found inside the wrapped failure.
  EXPECT_EQ(Code(nativePairingTransportError(Context(), errors::Errorf("read: %w", kDeadlineExceeded))),
            "internal.timeout");
  EXPECT_EQ(Code(nativePairingTransportError(Context(), errors::New("connection reset"))), "internal.unavailable");
  auto [passed, cancel] = WithDeadline(Context(), Clock::now() - 1s);
  // The reverse case: the failure says nothing of a timeout, but the context's passed deadline
  // takes precedence.
  EXPECT_EQ(Code(nativePairingTransportError(passed, errors::New("connection reset"))), "internal.timeout");
  cancel();
}

}  // namespace
}  // namespace veltrano::app
