/*
 * Drives the network-setup routes, the pairing budget and the small validators with GoogleTest.
 * Route tests build a request by hand, mark it as TLS 1.3 and pass it straight to the handler,
 * which calls a recording fake service; one class puts the real pairing service on a real store
 * instead, and one test goes through a loopback TLS listener. Budgets are measured on a clock
 * variable that the handler reads through a lambda, so a test ages old requests by moving that
 * variable rather than by sleeping. Since limits apply per address, per installation and per route
 * class, many tests vary the address or the installation to reach one limit without touching
 * another.
 */
#include "server/internal/httpapi/networksetup_routes.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/http/client.h"
#include "base/http/httptest/httptest.h"
#include "base/log/logtest.h"
#include "base/rand.h"
#include "server/internal/accountservice/accountservicetest/fakeservice.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/budget.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/networksetup/networksetup.h"
#include "server/internal/serveradmin/sessions.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"

namespace veltrano::httpapi {
namespace {

// The middle part is the expiry in Unix seconds and equals the ExpiresAt that fakePairing's window
// reports. The fixture clock starts at 1893455500, 500 seconds before it.
const std::string kCandidate = "v2.1893456000.0123456789abcdef0123456789abcdef";
const std::string kDeviceID = "0123456789abcdef0123456789abcdef";

// 0x0304 is the protocol number of TLS 1.3, the lowest version the routes accept.
// EntryChecksChargeNothing lowers it to 0x0303, which is TLS 1.2.
http::TlsState tls13() {
  http::TlsState s;
  s.Version = 0x0304;
  s.HandshakeComplete = true;
  return s;
}

// 32 equal bytes encode to 43 unpadded characters, the form validPairingSecret demands. Different
// fill letters keep the poll secret, bearer and instance secret apart, so a mix-up of members
// would show.
std::string secretOf(char fill) { return codec::Base64URLEncode(std::string(32, fill)); }

// A pairing service that records its calls, answers what it is told and can hold a call until freed.
class fakePairing final : public NetworkPairingService {
 public:
  // Guards calls, hold and held, which handler threads and the test thread share. The answer
  // members below are read by Poll, Prepare and Redeem without it, so a test may change them only
  // while no request is running.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  // While true, a call that has entered the service stays blocked in enter until release clears
  // it.
  bool hold = false;
  // Counts the calls that ever entered and is not lowered when they leave, so waitHeld(n) means "n
  // calls have arrived", not "n are waiting now".
  int held = 0;
  Error failure;  // returned by every operation when set
  // Hits Poll alone, so a redemption can succeed at the service while the look-up of its candidate
  // fails.
  Error pollFailure;
  networksetup::Candidate polled;
  networkpairing::Device redeemed;

  // The defaults agree with the default enrollment: same candidate, device and instance, approved
  // and consumed. An unchanged fake therefore lets a redeem reach 200, and a test breaks exactly
  // the member it is about.
  fakePairing() {
    redeemed.ID = kDeviceID;
    redeemed.InstanceID = "inst-1";
    redeemed.EnrollmentGeneration = "00112233445566778899aabbccddeeff";
    polled.ID = kCandidate;
    polled.PharmacyID = "demo";
    polled.DeviceID = kDeviceID;
    polled.InstanceID = "inst-1";
    polled.Approved = true;
    polled.Consumed = true;
  }

  // Changes hold under the mutex, so a call between testing the condition and going to sleep
  // cannot miss the wake-up.
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  // Gives up after ten seconds and returns false, so a call that never arrives fails the test
  // instead of hanging it.
  bool waitHeld(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return held >= n; });
  }
  std::size_t callCount() {
    std::lock_guard lock(mu);
    return calls.size();
  }

  // Records the call before blocking, so callCount and waitHeld also see calls that are still
  // held. The failure is read after the wait, so the value set at release time counts.
  Error enter(const std::string& name) {
    std::unique_lock lock(mu);
    calls.push_back(name);
    ++held;
    // The test in waitHeld and the held calls sleep on the same condition variable; waking just
    // one sleeper could pick a held call and leave the test waiting.
    cv.notify_all();
    // The wait gives up the mutex, which is what lets several calls be held side by side.
    cv.wait(lock, [&] { return !hold; });
    return failure;
  }

  Result<networksetup::CandidateWindow> CandidateWindow(const Context&) override {
    if (Error err = enter("window")) return Fail(err);
    // A window of 600 seconds that contains the fixture's starting time and ends at the expiry
    // written in kCandidate.
    return networksetup::CandidateWindow{time::Time::FromUnix(1893455400), time::Time::FromUnix(1893456000)};
  }
  Result<servermanagement::CandidateStatus> Poll(const Context&, std::string_view, std::string_view) override {
    if (Error err = enter("poll")) return Fail(err);
    if (pollFailure) return Fail(pollFailure);
    servermanagement::CandidateStatus s;
    s.Candidate = polled;
    // The challenge carries a recognisable text so that BodyTable can search the public answer for
    // it.
    s.Challenge = networkpairing::Challenge{"c0ffee", "challenge-code-never-shown", time::Time::FromUnix(1)};
    return s;
  }
  Result<servermanagement::CandidateView> Prepare(const Context&,
                                                  const servermanagement::CandidateRequest& req) override {
    if (Error err = enter("prepare")) return Fail(err);
    // The body carries this secret as base64url text; the service must receive the 32 decoded
    // bytes.
    EXPECT_EQ(req.Secret, std::string(32, 'i'));
    return polled;
  }
  Result<networkpairing::Device> Redeem(const Context&, const servermanagement::CandidateRequest&) override {
    if (Error err = enter("redeem")) return Fail(err);
    // The fake's device names no pharmacy, so the tenant in a redeem answer can come only from the
    // polled candidate.
    return redeemed;
  }
};

// The members of a prepare or redeem body.
struct enrollment {
  std::string candidate = kCandidate;
  std::string device = kDeviceID;
  std::string name = "Waage links";
  std::string instance = "inst-1";
  std::string email = "a@example.org";
  std::string password = "pw";
};

// Joins the values without JSON escaping, so a member must not contain a quote or backslash. The
// secrets are constant: equal members give byte-identical bodies, which the replay test relies on.
std::string enrollmentJSON(const enrollment& e) {
  return R"({"candidateId":")" + e.candidate + R"(","pollSecret":")" + secretOf('p') + R"(","bearer":")" +
         secretOf('b') + R"(","instanceSecret":")" + secretOf('i') + R"(","device":{"id":")" + e.device +
         R"(","instanceId":")" + e.instance + R"(","name":")" + e.name + R"("},"user":{"email":")" + e.email +
         R"(","password":")" + e.password + R"("}})";
}

// The defaults match fakePairing's candidate and device. A test that changes the instance also
// moves the request to another installation's budget.
std::string enrollmentBody(std::string_view deviceID = kDeviceID, std::string_view name = "Waage links",
                           std::string_view instance = "inst-1") {
  enrollment e;
  e.device = deviceID;
  e.name = name;
  e.instance = instance;
  return enrollmentJSON(e);
}

// Takes the secret as text, not as bytes, so malformed encodings can be sent as they are.
std::string pollBody(std::string_view secret = secretOf('p')) {
  return R"({"candidateId":")" + kCandidate + R"(","pollSecret":")" + std::string(secret) + R"("})";
}

// One request over TLS 1.3, as a workstation's.
http::ResponseRecorder sendTo(http::Handler& handler, std::string_view path, std::string body,
                              std::string remote = "192.0.2.1:4000", std::string type = "application/json",
                              std::string method = "POST") {
  auto r = http::NewRequest(method, path, std::move(body));
  // An empty type leaves the header out altogether, which differs from sending one with an empty
  // value.
  if (!type.empty()) r.Header.Set("Content-Type", type);
  // The budget derives its per-address key from this text; the port plays no part in it.
  r.RemoteAddr = std::move(remote);
  r.TLS = tls13();
  http::ResponseRecorder rec;
  handler.ServeHTTP(rec, r);
  return rec;
}

// Each test gets its own fixture, and so a new handler with an unused budget. The handler's clock
// lambda captures the fixture, so assigning now takes effect on the next request.
struct pairingFixture : ::testing::Test {
  std::shared_ptr<fakePairing> service = std::make_shared<fakePairing>();
  time::Time now = time::Time::FromUnix(1893455500);
  std::shared_ptr<http::Handler> handler;

  void SetUp() override { build(kNetworkPairingBudget); }
  // Replaces the handler, and with it all recorded requests. It goes through the detail function
  // because the public one offers no way to shorten the execution budget.
  void build(std::chrono::nanoseconds budget) {
    auto h = detail::newNetworkPairingBudgeted(
        service, [this] { return now; }, Options{}, budget);
    ASSERT_TRUE(h) << h.error().Text();
    handler = *h;
  }

  http::ResponseRecorder send(std::string_view path, std::string body, std::string remote = "192.0.2.1:4000",
                              std::string type = "application/json", std::string method = "POST") {
    return sendTo(*handler, path, std::move(body), std::move(remote), std::move(type), std::move(method));
  }
};

// Passes one missing dependency at a time, so each of the two checks must refuse by itself.
TEST_F(pairingFixture, ConstructionNeedsServiceAndClock) {
  EXPECT_EQ(newNetworkPairing(
                nullptr, [] { return time::Time(); }, Options{})
                .error()
                .Text(),
            "httpapi: network pairing dependencies are required");
  EXPECT_EQ(newNetworkPairing(service, nullptr, Options{}).error().Text(),
            "httpapi: network pairing dependencies are required");
}

// Changes one property of an otherwise acceptable request per row, then uses up the whole class
// allowance to show that none of the refusals counted.
TEST_F(pairingFixture, EntryChecksChargeNothing) {
  struct row {
    const char* name;
    std::function<void(http::Request&)> change;
    int status;
    const char* code;
  };
  // Some rows are narrow on purpose. The origin row sets an empty value, so mere presence of the
  // header must refuse. The bare "?" row has no query text at all. The escaped row leaves URL.Path
  // on the valid route, so a check of the decoded path alone would accept it.
  const std::vector<row> rows = {
      {"origin", [](http::Request& r) { r.Header.Set("Origin", ""); }, 403, "authz.forbidden"},
      {"upgrade", [](http::Request& r) { r.Header.Set("Upgrade", "websocket"); }, 403, "authz.forbidden"},
      {"tls 1.2", [](http::Request& r) { r.TLS->Version = 0x0303; }, 403, "authz.forbidden"},
      {"plain", [](http::Request& r) { r.TLS.reset(); }, 403, "authz.forbidden"},
      {"bare ?", [](http::Request& r) { r.URL.ForceQuery = true; }, 403, "authz.forbidden"},
      {"query", [](http::Request& r) { r.URL.RawQuery = "a=1"; }, 403, "authz.forbidden"},
      {"escaped", [](http::Request& r) { r.URL.RawPath = "/api/v1/network-setup/%74ime"; }, 403, "authz.forbidden"},
      {"other path", [](http::Request& r) { r.URL.Path = "/api/v1/network-setup/times"; }, 404, "resource.not_found"},
      {"get", [](http::Request& r) { r.Method = "GET"; }, 405, "request.method_not_allowed"},
  };
  for (const auto& c : rows) {
    auto r = http::NewRequest("POST", kNetworkSetupTime, "{}");
    r.Header.Set("Content-Type", "application/json");
    r.RemoteAddr = "192.0.2.1:1";
    r.TLS = tls13();
    c.change(r);
    http::ResponseRecorder rec;
    handler->ServeHTTP(rec, r);
    EXPECT_EQ(rec.Code, c.status) << c.name;
    EXPECT_EQ(ErrorCode(rec), c.code) << c.name;
    // HTTP requires a 405 answer to name the permitted methods in Allow.
    if (c.status == 405) {
      EXPECT_EQ(rec.HeaderMap.Get("Allow"), "POST");
    }
  }
  // The refusals must happen before the service is reached. The loop below spreads 120 requests
  // over five addresses, 25 at most on each, to stay under the 30 per address. Had the nine rows
  // been charged to the class, the request with i = 111 would already get 429.
  EXPECT_EQ(service->callCount(), 0u);
  // All 120 time requests of the class are still available.
  for (int i = 0; i < 120; ++i)
    ASSERT_EQ(send(kNetworkSetupTime, "{}", "198.51.100." + std::to_string(i / 25) + ":1").Code, 200) << i;
}

TEST_F(pairingFixture, TimeAnswersTheWindowWithoutStoring) {
  // Whitespace around and inside the object is legal JSON and must still count as an empty body
  // object.
  auto rec = send(kNetworkSetupTime, " { \n} ");
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  EXPECT_NE(rec.Body.find("\"serverTime\""), std::string::npos);
  EXPECT_NE(rec.Body.find("\"expiresAt\""), std::string::npos);
  EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "no-store");
}

TEST(PairingBudget, ClassesPeersActiveAndInstallations) {
  time::Time now = time::Time::FromUnix(1000);
  auto budget = std::make_shared<pairingBudget>([&] { return now; });
  auto peer = [](int i) { return "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200) + ":1"; };
  // 120 time/poll within the window, spread over peers; the 121st waits until the oldest leaves.
  for (int i = 0; i < 120; ++i) {
    // Each slot is released at once, because without that the ninth reservation would fail on the
    // limit of eight active requests.
    auto rel = budget->reserve(true, peer(i));
    ASSERT_TRUE(rel) << i;
    (*rel)();
    // The first instant is 1000 and the other 119 are 1010. At 1010 the oldest still has 50
    // seconds left in the 60-second window, which is the wait the refusal must report.
    if (i == 0) now = now.Add(std::chrono::seconds(10));
  }
  auto refused = budget->reserve(true, peer(500));
  ASSERT_FALSE(refused);
  EXPECT_EQ(ErrorParams(response::MarshalProblem(response::Describe(refused.error())).value()),
            R"({"retryAfterSeconds":50})");
  // Prepare and redeem form their own class.
  for (int i = 0; i < 24; ++i) {
    auto rel = budget->reserve(false, peer(600 + i));
    ASSERT_TRUE(rel) << i;
    (*rel)();
  }
  // If a refused attempt were recorded, a client that keeps retrying would push back the end of
  // its own wait.
  const std::size_t before = budget->recorded();
  EXPECT_FALSE(budget->reserve(false, peer(700)));
  EXPECT_EQ(budget->recorded(), before) << "a refusal records nothing";
  // Moves the clock to 1071, more than 60 seconds past the latest instant, so the lists count as
  // empty again.
  now = now.Add(std::chrono::seconds(61));

  // One address: 30 a minute across both classes, the IPv4-mapped form counting as the same peer.
  for (int i = 0; i < 30; ++i) {
    // Alternates the class, giving 15 requests in each and staying below both class limits, and
    // mixes two spellings and two ports of one address. Only the shared per-address count can then
    // refuse the 31st.
    auto rel = budget->reserve(i % 2 == 0, i % 3 == 0 ? "[::ffff:192.0.2.7]:9" : "192.0.2.7:10");
    ASSERT_TRUE(rel) << i;
    (*rel)();
  }
  EXPECT_FALSE(budget->reserve(true, "192.0.2.7:11"));
  // The release operation is thrown away uncalled, and dropping it frees nothing, so this slot
  // stays occupied. Together with the seven opened further down it makes up the eight active ones.
  EXPECT_TRUE(budget->reserve(true, "192.0.2.8:11"));

  // Eight executing; the ninth gets 1 s; a release makes room, a second release changes nothing.
  now = now.Add(std::chrono::seconds(61));
  budget->reserve(true, "192.0.2.8:11").value()();  // drop the earlier one
  std::vector<std::function<void()>> open;
  // Keeps the seven release operations, each from a new address, so the next refusal can come only
  // from the active limit.
  for (int i = 0; i < 7; ++i) open.push_back(budget->reserve(true, peer(900 + i)).value());
  auto ninth = budget->reserve(true, peer(950));
  ASSERT_FALSE(ninth);
  // No recorded instant tells when a running request will end, so the answer is the minimum wait
  // of one second.
  EXPECT_EQ(auth::RetryAfterFromError(ninth.error()), std::chrono::seconds(1));
  open[0]();
  // The count goes from 8 to 7 with the first call and must stay there; a second decrement would
  // give 6 and admit one request too many.
  open[0]();
  EXPECT_EQ(budget->active(), 7);
  EXPECT_TRUE(budget->reserve(true, peer(951)));

  // Five per installation a minute; the sixth is refused.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(budget->credential("inst-x")) << i;
  // All five uses carry the same instant, so the full 60 seconds remain.
  EXPECT_EQ(auth::RetryAfterFromError(budget->credential("inst-x")), std::chrono::seconds(60));
  EXPECT_FALSE(budget->credential("inst-y"));
}

// Different spellings of one address must give one key: the IPv4-mapped form turns into plain
// IPv4, the zone is dropped and the port is optional. Text without an IP address falls under the
// common key "unknown" and shares its allowance.
TEST(PairingBudget, PeerText) {
  EXPECT_EQ(pairingPeer("[::ffff:192.0.2.1]:443"), "192.0.2.1");
  EXPECT_EQ(pairingPeer("[fe80::1%eth0]:443"), "fe80::1");
  EXPECT_EQ(pairingPeer("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(pairingPeer("not-an-ip:1"), "unknown");
  EXPECT_EQ(pairingPeer(""), "unknown");
}

// The clock stands still, so all uses fall into one window. The sixth comes from a new address,
// which shows that changing addresses does not get around the installation's limit of five.
TEST_F(pairingFixture, SixthPrepareForOneInstallationFromTwoAddresses) {
  for (int i = 0; i < 5; ++i) {
    auto rec = send(kNetworkSetupPrepare, enrollmentBody(), i % 2 ? "192.0.2.1:1" : "192.0.2.2:1");
    ASSERT_EQ(rec.Code, 200) << rec.Body;
  }
  auto rec = send(kNetworkSetupPrepare, enrollmentBody(), "192.0.2.3:1");
  EXPECT_EQ(rec.Code, 429);
  EXPECT_EQ(ErrorCode(rec), "auth.rate_limited");
  EXPECT_EQ(rec.HeaderMap.Get("Retry-After"), "60");
  EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "no-store");
  // A malformed body is answered as such first, and charges no installation.
  EXPECT_EQ(ErrorCode(send(kNetworkSetupPrepare, "{\"x\":1}", "192.0.2.4:1")), "request.malformed_json");
  // Neither the request over the limit nor the malformed one may reach the service.
  EXPECT_EQ(service->callCount(), 5u);
}

TEST_F(pairingFixture, BodyTable) {
  // Two braces and 8190 spaces make 8192 bytes, the largest body accepted; the next line adds one
  // byte. Both are valid empty objects, so size alone decides.
  const std::string exact = "{" + std::string(8190, ' ') + "}";
  const std::string over = "{" + std::string(8191, ' ') + "}";
  // The two spellings become the same name in lower case. The secret is valid, so the repeated
  // member is the sole reason for refusal.
  const std::string twice = R"({"candidateId":")" + kCandidate + R"(","CandidateID":")" + kCandidate +
                            R"(","pollSecret":")" + secretOf('p') + R"("})";
  // In a raw string the escape reaches the JSON parser, which decodes it to the Kelvin sign. Its
  // lower-case form is a plain k, so both members are called "ky".
  const std::string kelvin = R"({"\u212Ay":1,"ky":2})";
  const std::string onceOtherCase =
      R"({"CANDIDATEID":")" + kCandidate + R"(","pollSecret":")" + secretOf('p') + R"("})";
  // 43 characters hold 258 bits for 256 bits of data, so the last two bits must be zero. For 32
  // bytes of 'p' the last character is "A"; "B" alters just a spare bit, and a lenient decoder
  // would return the same bytes. Without the check one secret would have several spellings.
  const std::string nonCanonical = secretOf('p').substr(0, 42) + "B";  // spare bits set
  struct row {
    const char* name;
    std::string_view path;
    std::string body;
    std::string type;
    int status;
    const char* code;
  };
  // The expected codes also fix the order of checks: an empty body without a type is 415, while
  // with the JSON type it is 400. A secret of the wrong form is 403, not 400, because the body
  // itself parsed.
  const std::vector<row> rows = {
      {"8192 bytes", kNetworkSetupTime, exact, "application/json", 200, ""},
      {"8193 bytes", kNetworkSetupTime, over, "application/json", 413, "request.body_too_large"},
      {"charset", kNetworkSetupTime, "{}", "Application/JSON; charset=utf-8", 200, ""},
      {"text/plain", kNetworkSetupTime, "{}", "text/plain", 415, "request.unsupported_media_type"},
      {"bodiless without type", kNetworkSetupTime, "", "", 415, "request.unsupported_media_type"},
      {"no body", kNetworkSetupTime, "", "application/json", 400, "request.malformed_json"},
      {"member in time", kNetworkSetupTime, R"({"x":1})", "application/json", 400, "request.malformed_json"},
      {"string", kNetworkSetupTime, R"("")", "application/json", 400, "request.malformed_json"},
      {"blank", kNetworkSetupTime, "  ", "application/json", 400, "request.malformed_json"},
      {"trailing", kNetworkSetupTime, "{} {}", "application/json", 400, "request.malformed_json"},
      {"not utf-8", kNetworkSetupTime, "{\"\xff\":1}", "application/json", 400, "request.malformed_json"},
      {"twice in two cases", kNetworkSetupPoll, twice, "application/json", 400, "request.malformed_json"},
      {"kelvin beside k", kNetworkSetupTime, kelvin, "application/json", 400, "request.malformed_json"},
      {"once in another case", kNetworkSetupPoll, onceOtherCase, "application/json", 200, ""},
      {"44-character secret", kNetworkSetupPoll, pollBody(secretOf('p') + "A"), "application/json", 403,
       "authz.forbidden"},
      {"non-canonical secret", kNetworkSetupPoll, pollBody(nonCanonical), "application/json", 403, "authz.forbidden"},
  };
  int n = 0;
  for (const auto& c : rows) {
    auto rec = send(c.path, c.body, "192.0.2." + std::to_string(n++) + ":1", c.type);
    EXPECT_EQ(rec.Code, c.status) << c.name << ": " << rec.Body;
    EXPECT_EQ(ErrorCode(rec), c.code) << c.name;
    EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "no-store") << c.name;
    if (c.status == 413) {
      EXPECT_EQ(ErrorParams(rec.Body), R"({"limit":8192})");
    }
  }
  auto rec = send(kNetworkSetupPoll, onceOtherCase, "192.0.2.200:1");
  EXPECT_EQ(rec.Body.find("challenge-code-never-shown"), std::string::npos);
  // Shows that the candidate really was written out, so the missing challenge text above is not
  // due to an empty answer.
  EXPECT_NE(rec.Body.find("\"consumed\":true"), std::string::npos);
}

// The comparison is limited to one object: "b" may occur again in a sibling object or another
// array element, but not twice in the same one. Objects nested in arrays are searched too.
TEST(PairingMembers, DuplicatesPerObjectAfterFullLowerCasing) {
  auto check = [](std::string_view text) { return pairingJSONMembers(json::Parse(text).value()); };
  EXPECT_TRUE(check(R"({"a":{"b":1},"c":{"b":2},"d":[{"b":1},{"b":2}]})"));
  EXPECT_FALSE(check(R"({"bearer":1,"Bearer":2})"));
  EXPECT_FALSE(check(R"({"x":[{"y":1,"Y":2}]})"));
  EXPECT_FALSE(check(R"({"\u212A":1,"k":2})"));
  EXPECT_TRUE(check("[1,2,\"a\"]"));
}

TEST(PairingSecrets, SecretAndHexForms) {
  EXPECT_TRUE(validPairingSecret(secretOf('z')));
  EXPECT_FALSE(validPairingSecret(secretOf('z') + "="));
  // 31 bytes encode to 42 characters, one short of the required 43.
  EXPECT_FALSE(validPairingSecret(codec::Base64URLEncode(std::string(31, 'z'))));
  EXPECT_TRUE(validPairingHex("00112233445566778899aabbccddeeff"));
  EXPECT_FALSE(validPairingHex("00112233445566778899AABBCCDDEEFF"));
  EXPECT_FALSE(validPairingHex("00112233445566778899aabbccddeef"));
}

TEST_F(pairingFixture, DevicesThePerDeviceHandlerWouldRefuseNeverPair) {
  struct row {
    std::string id;
    std::string name;
    int status;
  };
  // The last name contains U+2028, a line separator, as raw UTF-8. It is valid JSON, so the
  // refusal must come from the device check and not from the parser.
  const std::vector<row> rows = {
      {kDeviceID, "Waage links", 200},
      {"WS.1", "Waage links", 403},
      {"ws:1", "Waage links", 403},
      {kDeviceID, "Waage\xE2\x80\xA8links", 403},
  };
  int n = 0;
  for (const auto& c : rows) {
    // Taken before the request, so that a refused row can prove the count did not move.
    const std::size_t calls = service->callCount();
    auto rec = send(kNetworkSetupPrepare, enrollmentBody(c.id, c.name, "inst-" + std::to_string(n)),
                    "192.0.2." + std::to_string(n) + ":1");
    ++n;
    EXPECT_EQ(rec.Code, c.status) << c.id << " " << rec.Body;
    if (c.status == 403) {
      EXPECT_EQ(ErrorCode(rec), "authz.forbidden");
      EXPECT_EQ(ErrorParams(rec.Body), "{}");
      EXPECT_EQ(service->callCount(), calls) << "the service is not called";
    }
  }
}

// After the service has redeemed, the route still polls the candidate and compares it with the
// request. Any mismatch, or a failing poll, must withhold the identity.
TEST_F(pairingFixture, RedeemAnswersTheIdentityOnlyForTheConsumedCandidateOfTheDevice) {
  auto rec = send(kNetworkSetupRedeem, enrollmentBody());
  ASSERT_EQ(rec.Code, 200) << rec.Body;
  // Compares the whole body, so an extra member would fail as well. "demo" is the polled
  // candidate's PharmacyID, and the encoder ends the text with a newline.
  EXPECT_EQ(rec.Body, R"({"tenant":"demo","deviceId":"0123456789abcdef0123456789abcdef","instanceId":"inst-1",)"
                      R"("enrollmentGeneration":"00112233445566778899aabbccddeeff"})"
                      "\n");
  EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "no-store");

  struct row {
    const char* name;
    std::function<void(fakePairing&)> change;
  };
  const std::vector<row> rows = {
      {"poll fails", [](fakePairing& f) { f.pollFailure = errors::New("store said: secret 12345"); }},
      {"another device", [](fakePairing& f) { f.polled.DeviceID = "fedcba9876543210fedcba9876543210"; }},
      {"another instance", [](fakePairing& f) { f.polled.InstanceID = "inst-2"; }},
      {"not consumed", [](fakePairing& f) { f.polled.Consumed = false; }},
      {"another candidate", [](fakePairing& f) { f.polled.ID = "v2.1893456000.ffffffffffffffffffffffffffffffff"; }},
      {"platform pharmacy", [](fakePairing& f) { f.polled.PharmacyID = "not a tenant!"; }},
  };
  int n = 10;
  for (const auto& c : rows) {
    // Restores the polled candidate from a new fake, so each row differs from the good state by
    // its own change alone.
    auto fresh = fakePairing();
    service->polled = fresh.polled;
    service->pollFailure = Error();
    c.change(*service);
    auto res = send(kNetworkSetupRedeem, enrollmentBody(kDeviceID, "Waage links", "inst-1"),
                    "192.0.2." + std::to_string(n++) + ":1");
    // Without this step the redeem before the loop and the first four rows would use up the five
    // per installation, and the fifth row would get 429 instead of 503.
    now = now.Add(std::chrono::seconds(61));  // the installation's budget
    EXPECT_EQ(res.Code, 503) << c.name;
    EXPECT_EQ(ErrorCode(res), "internal.unavailable") << c.name;
    EXPECT_EQ(res.Body.find("enrollmentGeneration"), std::string::npos) << c.name;
    // The digits come from the cause of the poll failure, which must not reach the client.
    EXPECT_EQ(res.Body.find("12345"), std::string::npos) << c.name;
  }
}

// The replay of a revoked workstation's redeem: the pairing service reports the registry's denial as it
// made it safe. It is a refusal, answered without an error line.
TEST_F(pairingFixture, AReplayedRedeemOfARevokedDeviceIsForbidden) {
  service->failure =
      servermanagement::safePairingError(errors::Errorf("redeem: %w", networkpairing::kErrPairingDenied));
  // The default logger is global, so it is swapped just around the request and restored before the
  // assertions. A failing check then cannot leave the recorder installed for later tests.
  auto recorder = std::make_shared<log::Recorder>();
  auto previous = log::Default();
  log::SetDefault(log::Logger(recorder));
  auto rec = send(kNetworkSetupRedeem, enrollmentBody());
  log::SetDefault(previous);
  EXPECT_EQ(rec.Code, 403) << rec.Body;
  EXPECT_EQ(ErrorCode(rec), "authz.forbidden");
  for (const log::Record& r : recorder->records) EXPECT_LT(r.level, log::Level::Error) << r.message;

  // Any other failure of the redemption stays unavailable.
  now = now.Add(std::chrono::seconds(61));
  // Carries a code of its own, so the 503 shows that the denial above was recognised as a denial
  // and not simply every redeem failure turned into 403.
  service->failure = apperr::New("internal.unavailable").Wrap(errors::New("store: connection lost"));
  rec = send(kNetworkSetupRedeem, enrollmentBody(), "192.0.2.77:1");
  EXPECT_EQ(rec.Code, 503) << rec.Body;
}

// The routes over the real pairing service, its enrolment and registry on the real store, with a fake
// account service.
class realPairing : public servermanagement::smtest::PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // GoogleTest returns from the base SetUp normally after a skip or a fatal failure, so this
    // must stop here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    seedPairingInstallation(accounts_);
    sessions_ = serveradmin::NewSessions([this] { return now_; }, rand::SystemSource()).value();
    token_ = sessions_->Issue().value();
    // The factory ignores the configuration it is handed and returns a client for the fake account
    // service.
    servermanagement::PairingAuthority authority{
        accounts_.BaseURL(), [this](const accountservice::Config&) -> Result<std::shared_ptr<accountservice::Client>> {
          return accountservice::New(accounts_.ClientConfig());
        }};
    // Receives the same sessions object that issued token_; otherwise Approve would not recognise
    // the token.
    auto pairing = servermanagement::NewPairing(
        store_, authority, sessions_, [this] { return now_; }, rand::SystemSource());
    ASSERT_TRUE(pairing) << pairing.error().Text();
    pairing_ = *pairing;
    auto h = newNetworkPairing(
        NetworkPairingOf(pairing_), [this] { return now_; }, Options{});
    ASSERT_TRUE(h) << h.error().Text();
    handler_ = *h;
  }

  // Members are destroyed in reverse order, so the handler and the pairing go before the sessions
  // and the fake account service declared ahead of them.
  accountservice::accountservicetest::FakeService accounts_;
  time::Time now_ = servermanagement::smtest::kMark;
  std::shared_ptr<serveradmin::Sessions> sessions_;
  std::string token_;
  std::shared_ptr<servermanagement::Pairing> pairing_;
  std::shared_ptr<http::Handler> handler_;
};

// Walks through the real sequence: window, prepare, approve, redeem, revoke, and the same redeem
// again. Each step needs the stored result of the one before.
TEST_F(realPairing, AReplayedRedeemOfARevokedDeviceIsForbiddenWithoutAnErrorLine) {
  auto window = pairing_->CandidateWindow(Context());
  ASSERT_TRUE(window) << window.error().Text();
  enrollment e;
  // The ID is built from the expiry the service just reported, so it belongs to the current
  // window.
  e.candidate = networksetup::NewCandidateID(window->ExpiresAt, rand::SystemSource().get()).value();
  e.device = "kasse-1";
  e.instance = "instance-1";
  e.email = "anna@apo.example";
  e.password = "pw-anna";
  // Kept in one string, so the replay is byte for byte the redeem that succeeded.
  const std::string body = enrollmentJSON(e);
  auto prepared = sendTo(*handler_, kNetworkSetupPrepare, body);
  ASSERT_EQ(prepared.Code, 200) << prepared.Body;
  // Approve returns an Error; false means the approval went through.
  ASSERT_FALSE(pairing_->Approve(Context(), token_, e.candidate));
  auto redeemed = sendTo(*handler_, kNetworkSetupRedeem, body);
  ASSERT_EQ(redeemed.Code, 200) << redeemed.Body;

  // A second registry on the same store, so its revocation is visible to the pairing service
  // behind the handler.
  auto registry = networkpairing::Registry::New(
      store_, [this] { return now_; }, rand::SystemSource());
  ASSERT_TRUE(registry) << registry.error().Text();
  // Read before the revocation to have the enrolment generation for comparison at the end.
  auto paired = (*registry)->Lookup(Context(), tenant_, "kasse-1");
  ASSERT_TRUE(paired) << paired.error().Text();
  ASSERT_FALSE((*registry)->Revoke(Context(), tenant_, "kasse-1"));

  now_ = now_.Add(std::chrono::seconds(1));
  auto recorder = std::make_shared<log::Recorder>();
  auto previous = log::Default();
  log::SetDefault(log::Logger(recorder));
  auto replayed = sendTo(*handler_, kNetworkSetupRedeem, body, "192.0.2.9:4000");
  log::SetDefault(previous);
  EXPECT_EQ(replayed.Code, 403) << replayed.Body;
  EXPECT_EQ(ErrorCode(replayed), "authz.forbidden");
  for (const log::Record& r : recorder->records) EXPECT_LT(r.level, log::Level::Error) << r.message;

  auto after = (*registry)->Lookup(Context(), tenant_, "kasse-1");
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_TRUE(after->RevokedAt) << "the device stays revoked";
  // An unchanged generation shows that the replay did not enrol the device anew.
  EXPECT_EQ(after->EnrollmentGeneration, paired->EnrollmentGeneration);
}

TEST_F(pairingFixture, ServiceFailuresLoseTheirCause) {
  service->failure = apperr::New("auth.invalid_credentials").Wrap(errors::New("password was hunter2"));
  auto rec = send(kNetworkSetupPrepare, enrollmentBody());
  EXPECT_EQ(rec.Code, 401);
  EXPECT_EQ(ErrorCode(rec), "auth.invalid_credentials");
  EXPECT_EQ(rec.Body.find("hunter2"), std::string::npos);
  EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "no-store");

  service->failure = errors::New("dial tcp 10.0.0.1: refused");
  rec = send(kNetworkSetupTime, "{}");
  EXPECT_EQ(ErrorCode(rec), "internal.unavailable");
  EXPECT_EQ(rec.Body.find("10.0.0.1"), std::string::npos);

  // Wrapping a cancellation still yields the general code, yet errors::Is must find it, so callers
  // can tell a cancelled request from a failed service.
  Error cancelled = safeNetworkPairingError(errors::Wrap("reading", kCanceled));
  EXPECT_TRUE(apperr::HasCode(cancelled, "internal.unavailable"));
  EXPECT_TRUE(errors::Is(cancelled, kCanceled));
  Error coded = safeNetworkPairingError(apperr::New("resource.conflict").Wrap(errors::New("x")));
  EXPECT_TRUE(apperr::HasCode(coded, "resource.conflict"));
  // A known code survives, but the text of its cause does not.
  EXPECT_EQ(coded.Text().find(": x"), std::string::npos);
}

// A request that times out is answered while its service call goes on running. The slot belongs to
// the call, so clients that give up cannot pile up more than eight executions.
TEST_F(pairingFixture, AnExecutionPastItsBudgetKeepsItsSlot) {
  build(std::chrono::milliseconds(50));
  service->hold = true;
  std::vector<std::thread> clients;
  // Sized in advance, so each thread writes its own element and no reallocation or lock is needed.
  std::vector<http::ResponseRecorder> answers(8);
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back(
        [this, i, &answers] { answers[i] = send(kNetworkSetupTime, "{}", "192.0.2." + std::to_string(i) + ":1"); });
  }
  // The joins return although the service is still blocked, because each client gets its 504 once
  // the 50 milliseconds are over.
  for (auto& t : clients) t.join();
  // Makes sure all eight calls really are inside the service before the ninth request is tried.
  ASSERT_TRUE(service->waitHeld(8));
  for (const auto& a : answers) {
    EXPECT_EQ(a.Code, 504);
    EXPECT_EQ(ErrorCode(a), "internal.timeout");
  }
  auto refused = send(kNetworkSetupTime, "{}", "192.0.2.100:1");
  EXPECT_EQ(refused.Code, 429);
  EXPECT_EQ(refused.HeaderMap.Get("Retry-After"), "1");
  service->release();
  // Freeing the calls does not end them at once. Waiting for the handler threads lets the slots be
  // returned before the next request, which could otherwise still get 429.
  ASSERT_TRUE(awaitHandlerThreads(std::chrono::seconds(10)));
  EXPECT_EQ(send(kNetworkSetupTime, "{}", "192.0.2.101:1").Code, 200);
}

// The transport check over a real TLS connection: 1.3 passes, 1.2 against a listener that allows it is
// refused before any budget is charged.
TEST_F(pairingFixture, TransportOverLoopbackTLS) {
  auto pki = http::httptest::MakePKI();
  auto cfg = http::httptest::BasicConfig(handler);
  // The listener has to admit TLS 1.2, so that the refusal comes from the route as an HTTP answer
  // and not from a failed handshake.
  cfg.TLS = http::httptest::ServerTLS(pki, http::TlsVersion::kTLS12);
  http::httptest::RunningServer srv(cfg);
  auto post = [&](http::TlsVersion max) {
    http::TransportOptions opts;
    opts.RootCAPEM = pki.ca_pem;
    opts.MaxTLSVersion = max;
    // A new client and transport for each call, so no connection negotiated with another version
    // is reused.
    http::Client client;
    client.Transport = std::make_shared<http::CurlTransport>(opts);
    return client.Post(Context(), "https://" + srv.addr() + std::string(kNetworkSetupTime), "application/json", "{}");
  };
  // One more than the 30 allowed per address, all from loopback. If the refusals were charged, the
  // last one would be 429, and so would the TLS 1.3 request after the loop.
  for (int i = 0; i < 31; ++i) {
    auto old = post(http::TlsVersion::kTLS12);
    ASSERT_TRUE(old) << old.error().Text();
    ASSERT_EQ(old->TLSVersion, 0x0303);
    ASSERT_EQ(old->StatusCode, 403) << i;
  }
  auto ok = post(http::TlsVersion::kTLS13);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->StatusCode, 200) << ok->Body;
  EXPECT_EQ(ok->Header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(service->callCount(), 1u);
}

}  // namespace
}  // namespace veltrano::httpapi
