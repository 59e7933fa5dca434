/*
 * Drives the administration surface in process, from HTTP request to stored record, and checks
 * pairing approval, the pairing clock mark, workstation revocation and the connection file. The
 * fixture builds a service, sessions and pairing over one store, wires them into a handler and
 * logs in, so a request made through serve carries an administrator session unless told otherwise.
 * Tests steer the handler through fixture members that its callbacks read at call time, and they
 * look into the store to prove that a refused request changed nothing.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agentkit/webbundle/webbundle.h"
#include "base/codec.h"
#include "base/json/value.h"
#include "base/rand.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"

namespace veltrano::httpapi {
namespace {

namespace smtest = servermanagement::smtest;

constexpr std::string_view kPassword = "correct horse battery";

// Counts device change notices, so a test can tell whether a revocation reached the certificate
// side. Status fails with internal.unavailable and Switch goes through it, so neither yields a
// status here.
class countingCertificates final : public Certificates {
 public:
  void DevicesChanged(const Context&) override { ++calls; }
  Result<CertificateStatus> Status(const Context&) override { return Fail(apperr::New("internal.unavailable")); }
  Result<CertificateStatus> Switch(const Context& ctx) override { return Status(ctx); }
  int calls = 0;
};

// A completed installation on the real store behind the whole administration surface with pairing.
class Workstations : public smtest::BoundTest {
 protected:
  void SetUp() override {
    BoundTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone. Without this
    // check the code below would go on with a fixture that may be half built.
    if (IsSkipped() || HasFatalFailure()) return;
    // The clock callback reads pairingNow_ at each call, so a test can move time after the service
    // is built.
    service_ = servermanagement::New(
                   store_, rand::SystemSource(), [this] { return pairingNow_; }, std::make_shared<smtest::noProofs>())
                   .value();
    // Sessions run on the fixed kMark, not on pairingNow_. Moving the pairing clock back a year
    // therefore leaves the login made in SetUp untouched.
    sessions_ = serveradmin::NewSessions([] { return smtest::kMark; }, rand::SystemSource()).value();
    servermanagement::PairingAuthority authority{
        std::string(smtest::kOrigin),
        [](const accountservice::Config&) -> Result<std::shared_ptr<accountservice::Client>> {
          // No account service client can be made in these tests; whatever asks for one gets this
          // error.
          return Fail(errors::New("no account service here"));
        }};
    pairing_ = servermanagement::NewPairing(
                   store_, authority, sessions_, [this] { return pairingNow_; }, rand::SystemSource())
                   .value();
    options_.SetupServer = true;
    options_.SocketlessNative = true;
    options_.WebFS =
        std::make_shared<webbundle::MapFS>(std::map<std::string, std::string, std::less<>>{{"index.html", "<p>"}});
    options_.LoginThrottle = auth::NewThrottle(auth::Kind::Login, {}).value();
    options_.Certificates = certificates_;
    // Options are handed over here, so they must be filled in before this call. The exporter
    // callback instead captures the fixture and returns exported_ as it stands at the time of the
    // request, which lets a test swap the result later.
    handler_ = NewServerManagementWithPairing(
                   service_, sessions_, [this](const Context&) { return exported_; }, pairing_,
                   std::make_shared<servermanagement::StoreReadRepository>(store_), options_)
                   .value();
    // Needs handler_, since the login is itself a request through serve. cookie_ is still empty at
    // that point, so the login goes out without a session cookie.
    cookie_ = login();
  }

  // Sends one request straight to the handler and returns the recorded answer. The defaults give a
  // JSON request with the administrator's session; passing false for session tests the
  // unauthenticated path.
  http::ResponseRecorder serve(std::string_view method, std::string_view target, std::string body = "",
                               std::string_view contentType = "application/json", bool session = true) {
    auto r = http::NewRequest(method, target, std::move(body));
    r.RemoteAddr.clear();
    // A content type is set for POST and PUT alone, so the argument has no effect on GET or
    // DELETE.
    if (!contentType.empty() && (r.Method == "POST" || r.Method == "PUT"))
      r.Header.Set("Content-Type", std::string(contentType));
    if (session && !cookie_.empty()) r.Header.Set("Cookie", std::string(kServerAdministrationCookie) + "=" + cookie_);
    auto rec = http::ServeInProcess(*handler_, std::move(r));
    // A non-void function cannot use ASSERT, so a failed call is recorded here and an empty
    // recorder is returned, leaving the caller's own checks to run.
    EXPECT_TRUE(rec) << rec.error().Text();
    return rec.value_or(http::ResponseRecorder{});
  }

  // Posts the credentials and picks the administration cookie out of the Set-Cookie headers.
  // Without that cookie it records a failure and returns an empty string, after which serve sends
  // no cookie at all.
  std::string login() {
    auto rec = serve("POST", "/api/v1/server-management/login",
                     R"({"username":"admin","password":")" + std::string(kPassword) + R"("})");
    for (const http::Cookie& c : http::ParseSetCookies(rec.HeaderMap)) {
      if (c.Name == kServerAdministrationCookie) return c.Value;
    }
    ADD_FAILURE() << "no session: " << rec.Code << " " << rec.Body;
    return "";
  }

  // One live candidate of the pharmacy in a stored pool whose mark is kMark.
  servermanagement::storedCandidate seedCandidate() {
    servermanagement::pairingPool pool;
    pool.Origin = std::string(smtest::kOrigin);
    pool.HighWater = smtest::kMark;
    pool.Candidates.emplace().push_back(smtest::candidate("1"));
    // The candidate must belong to the fixture's tenant, so the tenant from the helper is replaced
    // before the pool is stored. The returned copy carries the same ID as the record.
    pool.Candidates->back().Tenant = tenant_.String();
    seedRecord(servermanagement::kPairingPoolID, pool);
    return pool.Candidates->back();
  }

  // Reads the pool's payload past the HTTP surface. A missing record and a failed read both give
  // an empty string, so comparing two results shows whether a request altered the pool.
  std::string storedPool() {
    auto doc =
        store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, servermanagement::kPairingPoolID);
    return doc ? doc->Payload : "";
  }

  // The time seen by the service and the pairing code; it starts level with the mark that
  // seedCandidate stores.
  time::Time pairingNow_ = smtest::kMark;
  std::shared_ptr<servermanagement::Service> service_;
  std::shared_ptr<serveradmin::Sessions> sessions_;
  std::shared_ptr<servermanagement::Pairing> pairing_;
  std::shared_ptr<countingCertificates> certificates_ = std::make_shared<countingCertificates>();
  // What the exporter returns on the next download, either a document or an error.
  Result<std::string> exported_ = std::string(R"({"format":"veltrano-server-connection"})");
  Options options_;
  std::shared_ptr<http::Handler> handler_;
  std::string cookie_;
};

TEST_F(Workstations, TheConstructorNeedsTheExporterThePairingServiceAndTheReadRepository) {
  auto repo = std::make_shared<servermanagement::StoreReadRepository>(store_);
  ServerConnectionExporter exporter = [](const Context&) -> Result<std::string> { return std::string("{}"); };
  struct gap {
    const char* name;
    ServerConnectionExporter exporter;
    std::shared_ptr<servermanagement::Pairing> pairing;
    std::shared_ptr<servermanagement::ReadRepository> repo;
  };
  // Each row leaves out exactly one dependency and supplies the other two, so the error can be put
  // down to that gap.
  for (const gap& g : {gap{"exporter", nullptr, pairing_, repo}, gap{"pairing", exporter, nullptr, repo},
                       gap{"repository", exporter, pairing_, nullptr}}) {
    auto h = NewServerManagementWithPairing(service_, sessions_, g.exporter, g.pairing, g.repo, options_);
    ASSERT_FALSE(h) << g.name;
    EXPECT_EQ(h.error().Text(), "httpapi: server pairing dependencies are required") << g.name;
  }
}

TEST_F(Workstations, PairingRoutes) {
  const std::string candidates = "/api/v1/server-management/pairing-candidates";
  const std::string approval = "/api/v1/server-management/pairing-approval";
  EXPECT_EQ(ErrorCode(serve("GET", candidates, "", "", false)), "auth.required");
  EXPECT_EQ(ErrorCode(serve("POST", approval, R"({"id":"x"})", "application/json", false)), "auth.required");
  // Neither refused request may leave a pool behind, which shows the session is checked before the
  // pairing service writes anything.
  EXPECT_EQ(storedPool(), "") << "nothing was called";

  // With no stored pool the list is an empty array, not null.
  auto empty = serve("GET", candidates);
  EXPECT_EQ(empty.Code, 200);
  EXPECT_EQ(empty.Body, "{\"candidates\":[]}\n");

  const servermanagement::storedCandidate c = seedCandidate();
  auto listed = serve("GET", candidates);
  ASSERT_EQ(listed.Code, 200) << listed.Body;
  EXPECT_NE(listed.Body.find("\"id\":\"" + c.ID + "\""), std::string::npos) << listed.Body;
  EXPECT_NE(listed.Body.find("\"approved\":false"), std::string::npos) << listed.Body;

  struct refusal {
    const char* name;
    std::string body;
    std::string contentType;
    std::string code;
  };
  const std::string id = "\"" + c.ID + "\"";
  // Member names must be unique even when case is ignored, and that holds inside nested objects
  // too: "a" beside "A" is refused under an unknown member. The utf-8 row holds the lone byte
  // 0xFF, which is never valid UTF-8. The large row has 7 bytes before the value, 8184 in it and 2
  // after, 8193 in all, one above the limit of 8192.
  for (const refusal& t : std::vector<refusal>{
           {"twice", "{\"id\":" + id + ",\"id\":" + id + "}", "application/json", "request.malformed_json"},
           {"case", "{\"id\":" + id + ",\"ID\":" + id + "}", "application/json", "request.malformed_json"},
           {"deep", "{\"id\":" + id + ",\"x\":{\"a\":1,\"A\":2}}", "application/json", "request.malformed_json"},
           {"member", "{\"id\":" + id + ",\"force\":true}", "application/json", "request.malformed_json"},
           {"trailing", "{\"id\":" + id + "} {}", "application/json", "request.malformed_json"},
           {"array", "[" + id + "]", "application/json", "request.malformed_json"},
           {"empty", "", "application/json", "request.malformed_json"},
           {"utf-8", "{\"id\":\"\xff\"}", "application/json", "request.malformed_json"},
           {"text", "{\"id\":" + id + "}", "text/plain", "request.unsupported_media_type"},
           {"large", "{\"id\":\"" + std::string(8184, 'a') + "\"}", "application/json", "request.body_too_large"},
       }) {
    auto rec = serve("POST", approval, t.body, t.contentType);
    EXPECT_EQ(ErrorCode(rec), t.code) << t.name << ": " << rec.Body;
    if (t.code == "request.body_too_large") {
      EXPECT_NE(rec.Body.find("\"limit\":8192"), std::string::npos) << rec.Body;
    }
  }
  // Approval would store a Challenge object on the candidate, so its absence proves that none of
  // the bodies above got through.
  EXPECT_EQ(storedPool().find("\"Challenge\":{"), std::string::npos) << "no refusal approved";

  // Approval can be repeated: the second request for the same ID also answers 204, so a client may
  // retry after a lost answer.
  EXPECT_EQ(serve("POST", approval, "{\"id\":" + id + "}").Code, 204);
  EXPECT_EQ(serve("POST", approval, "{\"id\":" + id + "}").Code, 204) << "approving again";
  EXPECT_NE(serve("GET", candidates).Body.find("\"approved\":true"), std::string::npos);
  EXPECT_EQ(serve("PUT", approval, "{}").Code, 405);
}

TEST_F(Workstations, TheClockMarkIsShownAndLoweredOnlyWhenConfirmed) {
  const std::string path = "/api/v1/server-management/pairing-clock";
  EXPECT_EQ(ErrorCode(serve("GET", path, "", "", false)), "auth.required");
  EXPECT_EQ(ErrorCode(serve("POST", path, "{}", "application/json", false)), "auth.required");

  // Before any pool is stored there is no mark, so highWater is null and the clock cannot be
  // behind.
  auto none = serve("GET", path);
  ASSERT_EQ(none.Code, 200) << none.Body;
  EXPECT_EQ(none.Body,
            "{\"serverTime\":\"" + smtest::kMark.FormatRFC3339Nano() + "\",\"highWater\":null,\"behind\":false}\n");

  // Stores a pool whose mark is kMark and then sets the clock 24 * 365 = 8760 hours earlier, which
  // makes the current time fall behind the mark.
  seedCandidate();
  pairingNow_ = smtest::kMark - std::chrono::hours(24 * 365);
  EXPECT_EQ(ErrorCode(serve("GET", path + "?x=1")), "request.invalid_parameter");
  auto shown = serve("GET", path);
  ASSERT_EQ(shown.Code, 200) << shown.Body;
  auto answer = json::Parse(shown.Body);
  ASSERT_TRUE(answer);
  const std::string mark = answer->Find("highWater")->Text();
  // The mark is shown with its full fraction of seven digits. A client has to send back this exact
  // value, so rounding it would break the confirmation below.
  EXPECT_EQ(mark, "2026-03-04T05:06:07.1234567Z");
  EXPECT_TRUE(answer->Find("behind")->AsBool());

  // A missing, unparsable or empty mark is refused with 400, and so is a correct mark next to an
  // unknown member.
  for (const std::string& body : {std::string("{}"), std::string(R"({"highWater":"x"})"),
                                  std::string(R"({"highWater":""})"), "{\"highWater\":\"" + mark + "\",\"extra\":1}"}) {
    auto rec = serve("POST", path, body);
    EXPECT_EQ(rec.Code, 400) << body << ": " << rec.Body;
  }
  const std::string before = storedPool();
  // This mark is well formed but 100 nanoseconds later than the stored one (.1234568 against
  // .1234567). Even that difference is a conflict, and the pool must stay byte for byte the same.
  auto stale = serve("POST", path, R"({"highWater":"2026-03-04T05:06:07.1234568Z"})");
  EXPECT_EQ(stale.Code, 409);
  EXPECT_EQ(ErrorCode(stale), "resource.conflict");
  EXPECT_EQ(storedPool(), before);

  // Confirming the stored mark replaces it, so sending the same value again no longer matches and
  // answers a conflict.
  EXPECT_EQ(serve("POST", path, "{\"highWater\":\"" + mark + "\"}").Code, 204);
  EXPECT_EQ(ErrorCode(serve("POST", path, "{\"highWater\":\"" + mark + "\"}")), "resource.conflict")
      << "the mark handed back is no longer the stored one";
  EXPECT_EQ(serve("DELETE", path).Code, 405);
}

TEST_F(Workstations, RevokingAWorkstation) {
  const std::string path = "/api/v1/server-management/clients/kasse-1/revoke";
  // Before bind the revocation is refused with setup.incomplete, while the list below still
  // answers 200 style output with no clients.
  EXPECT_EQ(ErrorCode(serve("POST", path, "{}")), "setup.incomplete") << "unbound";
  EXPECT_EQ(serve("GET", "/api/v1/server-management/clients").Body, "{\"clients\":[]}\n");

  bind();
  // Registers a workstation directly over the same store: a challenge is issued first, then
  // redeemed with its ID and code. The handler reads the result through its own objects, so the
  // store is the link between them.
  auto registry = networkpairing::Registry::New(
                      store_, [] { return smtest::kMark; }, rand::SystemSource())
                      .value();
  auto challenge = registry->Issue(Context(), tenant_).value();
  ASSERT_TRUE(registry->Redeem(Context(), tenant_, challenge.ID, challenge.Code,
                               {"", "kasse-1", "inst-1", "Kasse 1", {}, std::nullopt},
                               codec::Base64URLEncode(std::string(32, 'b'))));

  auto listed = serve("GET", "/api/v1/server-management/clients");
  ASSERT_EQ(listed.Code, 200) << listed.Body;
  EXPECT_NE(listed.Body.find("\"id\":\"kasse-1\""), std::string::npos) << listed.Body;

  // Both refusals, an unknown member and an unknown client, come before the first successful
  // revocation, so the count of certificate notices must still be zero after them.
  EXPECT_EQ(serve("POST", path, R"({"force":true})").Code, 400);
  EXPECT_EQ(ErrorCode(serve("POST", "/api/v1/server-management/clients/kasse-9/revoke", "{}")), "resource.not_found");
  EXPECT_EQ(certificates_->calls, 0) << "never after a failure";
  EXPECT_EQ(serve("POST", path, "{}").Code, 204);
  // The successful revocation sends exactly one notice.
  EXPECT_EQ(certificates_->calls, 1);
  const auto revoked = registry->Lookup(Context(), tenant_, "kasse-1").value();
  ASSERT_TRUE(revoked.RevokedAt);
  EXPECT_EQ(serve("POST", path, "{}").Code, 204) << "revoking again";
  EXPECT_EQ(registry->Lookup(Context(), tenant_, "kasse-1")->RevokedAt, revoked.RevokedAt);
}

TEST_F(Workstations, TheConnectionFileDownload) {
  const std::string path = "/api/v1/server-management/connection";
  // 65534 letters and two quotes make 65536 bytes, the largest document delivered. The row with
  // 65535 letters comes to 65537 bytes and is refused. Both are valid JSON strings, so size alone
  // decides.
  const std::string largest = "\"" + std::string(65534, 'a') + "\"";
  struct row {
    const char* name;
    Result<std::string> exported;
    bool delivered;
  };
  for (row& t : std::vector<row>{{"error", Fail(errors::New("listener: secret detail")), false},
                                 {"empty", std::string(), false},
                                 {"65,536 bytes", largest, true},
                                 {"65,537 bytes", "\"" + std::string(65535, 'a') + "\"", false},
                                 {"invalid", std::string("{\"a\":"), false}}) {
    // The handler was built in SetUp, yet it sees this value because its exporter reads the member
    // at each request.
    exported_ = t.exported;
    auto rec = serve("GET", path);
    if (!t.delivered) {
      // An export error, an empty document, one that is too large and broken JSON all give the
      // same answer, and the exporter's own error text must not appear in the body.
      EXPECT_EQ(ErrorCode(rec), "internal.unavailable") << t.name;
      EXPECT_EQ(rec.Body.find("secret detail"), std::string::npos) << t.name;
      continue;
    }
    ASSERT_EQ(rec.Code, 200) << t.name;
    EXPECT_EQ(rec.Body, *t.exported) << "the bytes unchanged";
    EXPECT_EQ(rec.HeaderMap.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(rec.HeaderMap.Get("Content-Disposition"), "attachment; filename=\"veltrano-server-connection.json\"");
    EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "no-store");
  }
}

}  // namespace
}  // namespace veltrano::httpapi
