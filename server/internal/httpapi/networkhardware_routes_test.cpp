/*
 * Drives the hardware routes through the handler that withNetworkHardware builds, backed by a
 * broker on a fake clock. Tests queue commands directly at the broker, send requests into a
 * recorder, and then check both the answer and the state of the broker's entry. One test repeats
 * claim and ack over a loopback TLS server with a broker of its own, and the last checks the error
 * mapping without any routing.
 */
#include "server/internal/httpapi/networkhardware_routes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/httptest/httptest.h"
#include "server/internal/domain/stations/stationstest/fakes.h"
#include "server/internal/httpapi/routetest_test.h"
#include "server/internal/networkhardware/rig_test.h"

namespace veltrano::httpapi {
namespace {

namespace nh = networkhardware;

// The tenant and device named here are expected again in the log line of an ack.
const nh::Binding kBinding{"apotheke", "device-a", "instance-a", "00112233445566778899aabbccddeeff"};
// Written without spaces because the routes accept just the canonical form of a JSON body.
constexpr std::string_view kPrinted = R"({"dispatch":{"Printed":true,"Pending":false,"Deduplicated":false}})";

// Gives "" for a missing key as well as for an empty value, so a comparison with "" accepts both.
std::string attr(const log::Record& r, std::string_view key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) return a.value.AsString();
  }
  return "";
}

// The members below are built before the constructor body runs, so the body can already use broker
// and lines. GoogleTest makes a new fixture for each test, so queued commands, log lines and
// counters do not carry over.
class HardwareRoutes : public ::testing::Test {
 protected:
  HardwareRoutes() {
    // Replaces the broker's real wait: it notes the limit asked for and hands back a context that
    // is already cancelled, so a poll on an empty queue answers at once.
    broker->pollLimit = [this](const Context& ctx, Clock::duration limit) {
      pollLimits.push_back(limit);
      auto [limited, cancel] = WithCancel(ctx);
      cancel();  // the 20 seconds have passed
      return std::pair<Context, CancelFunc>{limited, cancel};
    };
    // Resolves to the station under which queue submits its commands; with another name they would
    // not match.
    auto hardware = std::make_shared<nh::Bound>(broker, kBinding, [](const Context&, std::string_view) {
      return std::pair<std::string, bool>{"station-1", true};
    });
    Options options;
    // Fills the session store and the matching cookie together; serve sends that cookie unless
    // told not to.
    std::tie(options.Sessions, cookie) = PharmacistSession();
    options.Logger = log::Logger(lines);
    // The per-device handler always names its workstation, whose station needs no look into the body.
    options.Workstation = std::make_shared<const stations::Workstation>(
        stations::NewWorkstation(std::make_shared<stations::stationstest::FakeRepository>(),
                                 stations::WorkstationIdentity{stations::ParseStationID("st-1").value(), "Kasse 1"}));
    // Stands for the rest of the API. The status 299 and the counter show which requests were
    // passed on to next.
    handler = withNetworkHardware(http::MakeHandler([this](http::ResponseWriter& w, http::Request&) {
                                    ++inner;
                                    w.WriteHeader(299);
                                  }),
                                  hardware, options);
  }

  // An empty type leaves the Content-Type header out, and session = false leaves out the cookie.
  http::ResponseRecorder serve(std::string method, std::string target, std::string body = "",
                               std::string type = "application/json", bool session = true) {
    http::Request r = http::NewRequest(method, target, std::move(body));
    if (!type.empty()) r.Header.Set("Content-Type", type);
    if (session) r.Header.Set("Cookie", cookie);
    return serve(r);
  }

  // Takes a prepared request, for tests that set their own body or declared length.
  http::ResponseRecorder serve(http::Request& r) {
    http::ResponseRecorder rec;
    handler->ServeHTTP(rec, r);
    return rec;
  }

  // Submits a command and returns the broker's own entry, so later state changes show through the
  // reference. Keep n to one digit so that ids have the same length.
  nh::entry& queue(std::string_view kind, int n, time::Duration expiresIn = std::chrono::minutes(1)) {
    nh::Command c;
    std::string id = "0000000000000000000000000000000" + std::to_string(n);
    // The notice expires by time::Now(), which the claim handler also reads, while the two times
    // given to submit below follow the fake clock. Changing expiresIn therefore moves the
    // handler's write deadline and leaves the broker's own times alone.
    c.Notice = {time::Now().Add(expiresIn), id, "fedcba9876543210fedcba9876543210", std::string(kind), "apotheke"};
    // Print commands carry a document here; other kinds are queued without a job.
    if (kind == nh::kKindPrint) {
      nh::PrintJob job;
      job.Document = {"label.pdf", "application/pdf", {'%', 'P', 'D', 'F'}};
      c.Job = job;
    }
    return sub.submit(kBinding, "station-1", c, clock().Add(std::chrono::minutes(1)),
                      clock().Add(std::chrono::seconds(30)));
  }

  std::string claimBody(const nh::entry& e) { return R"({"id":")" + e.notice.ID + R"("})"; }

  nh::testing::fakeNow clock;
  std::shared_ptr<nh::Broker> broker = std::make_shared<nh::Broker>(nh::Limits{1024, 0, 0}, clock);
  // Binds to *broker, so it must stay declared after it.
  nh::testing::submitter sub{*broker};
  std::vector<Clock::duration> pollLimits;
  std::shared_ptr<Levels> lines = std::make_shared<Levels>();
  std::shared_ptr<http::Handler> handler;
  std::string cookie;
  int inner = 0;
};

TEST_F(HardwareRoutes, SplitsOnThePlainPrefix) {
  EXPECT_EQ(serve("POST", "/api/v1/orders").Code, 299);
  EXPECT_EQ(serve("POST", "/api/v1/network/hardwarex", "{}").Code, 404);
  EXPECT_EQ(serve("POST", "/api/v1/network/hardware", "{}").Code, 404);
  EXPECT_EQ(serve("POST", "/api/v1/network/hardware/other", "{}").Code, 404);
  EXPECT_EQ(serve("GET", "/api/v1/network/hardware/poll").Code, 405);
  // Just the orders request reached next; the 404 and 405 answers came from the hardware side.
  EXPECT_EQ(inner, 1);
}

// The requests carry no cookie, so a 403 in place of 401 shows that the URL is checked before the
// session.
TEST_F(HardwareRoutes, RefusesQueriesAndOddEscapesBeforeAnySessionCheck) {
  // The last target decodes to a well-formed ack path, as "%30" is "0"; it is refused for its
  // spelling alone.
  for (const char* target : {"/api/v1/network/hardware/poll?", "/api/v1/network/hardware/poll?a=1",
                             "/api/v1/network/hardware/ack/%30123456789abcdef0123456789abcdef"}) {
    auto rec = serve("POST", target, "{}", "application/json", false);
    EXPECT_EQ(rec.Code, 403) << target;
    EXPECT_EQ(ErrorCode(rec), "authz.forbidden") << target;
  }
}

TEST_F(HardwareRoutes, PollReadsOnlyTheCanonicalEmptyObject) {
  struct row {
    std::string body, type;
    bool session;
    int status;
    std::string code;
  } rows[] = {
      {"{}", "application/json", false, 401, "auth.required"},
      {"", "application/json", true, 400, "request.malformed_json"},
      {"{ }", "application/json", true, 400, "request.malformed_json"},
      {"{}", "text/plain", true, 415, "request.unsupported_media_type"},
      {"{}", "Application/JSON; charset=utf-8", true, 204, ""},
      {"{}", "application/json", true, 204, ""},
  };
  for (const auto& r : rows) {
    auto rec = serve("POST", std::string(kHardwarePollPath), r.body, r.type, r.session);
    EXPECT_EQ(rec.Code, r.status) << r.body << " " << r.type;
    EXPECT_EQ(ErrorCode(rec), r.code) << r.body << " " << r.type;
    if (r.status == 204) {
      EXPECT_TRUE(rec.Body.empty());
    }
  }
  // Checked first because back() on an empty vector is undefined. The two rows that answered 204
  // got as far as the wait.
  ASSERT_FALSE(pollLimits.empty());
  EXPECT_EQ(pollLimits.back(), std::chrono::seconds(20));

  // Queued after the table, since a waiting command would turn its 204 answers into 200.
  nh::entry& e = queue(nh::kKindPrinters, 1);
  auto rec = serve("POST", std::string(kHardwarePollPath), "{}");
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.HeaderMap.Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "no-store");
  EXPECT_EQ(rec.Body, *nh::EncodeJSON(e.notice, 4096));
}

TEST_F(HardwareRoutes, ClaimAnswersOneFrameAndReleasesTheTransfer) {
  nh::entry& e = queue(nh::kKindPrint, 1);
  // A declared length above the limit is refused without reading the body.
  http::Request big = http::NewRequest("POST", std::string(kHardwareClaimPath));
  big.Header.Set("Content-Type", "application/json");
  big.Header.Set("Cookie", cookie);
  // This reader counts its reads. The body itself is short and just the declared length is one
  // over 4096, so zero reads prove that the length alone decided.
  auto body = std::make_shared<nh::testing::stringReader>(claimBody(e));
  big.SetBody(body);
  big.ContentLength = 4097;
  auto refused = serve(big);
  EXPECT_EQ(refused.Code, 400);
  EXPECT_EQ(ErrorCode(refused), "request.malformed_json");
  EXPECT_EQ(body->reads, 0);

  // The claim after this one succeeds, so the refused request did not use up the command.
  EXPECT_EQ(serve("POST", std::string(kHardwareClaimPath), claimBody(e), "application/json", false).Code, 401);
  auto rec = serve("POST", std::string(kHardwareClaimPath), claimBody(e));
  EXPECT_EQ(rec.Code, 200);
  EXPECT_EQ(rec.HeaderMap.Get("Content-Type"), "application/vnd.veltrano.hardware-v1");
  EXPECT_EQ(rec.HeaderMap.Get("Cache-Control"), "no-store");
  nh::testing::stringReader frame(rec.Body);
  auto command = nh::testing::readFrame(Context(), frame, 1024);
  ASSERT_TRUE(command);
  EXPECT_EQ(command->Notice, e.notice);
  // The handler wipes its document after writing the frame. Equal bytes here show that the wipe
  // did not reach the copy held by the entry.
  EXPECT_EQ(command->Job->Document.Bytes, e.command.Job->Document.Bytes);
  // Ending the transfer does not undo the claim: the flag is cleared, the state stays claimed and
  // a second claim is denied.
  EXPECT_FALSE(e.transfer);
  EXPECT_EQ(e.state, nh::kStateClaimed);

  // Claimed already: refused by the broker.
  auto again = serve("POST", std::string(kHardwareClaimPath), claimBody(e));
  EXPECT_EQ(again.Code, 403);
  EXPECT_EQ(ErrorCode(again), "authz.forbidden");
}

// Nine seconds left less the margin of ten puts the deadline one second in the past. The status is
// already out when the frame is refused, so the answer is 200 with no body, and the command stays
// claimed.
TEST_F(HardwareRoutes, ClaimTooCloseToItsExpirySendsAnEmptyFrame) {
  nh::entry& e = queue(nh::kKindPrint, 1, std::chrono::seconds(9));
  auto rec = serve("POST", std::string(kHardwareClaimPath), claimBody(e));
  EXPECT_EQ(rec.Code, 200);
  EXPECT_TRUE(rec.Body.empty());
  EXPECT_FALSE(e.transfer);
  EXPECT_EQ(e.state, nh::kStateClaimed);
}

// The claim needs the cookie, but the acks below are sent without one and are matched by the
// command id in the path.
TEST_F(HardwareRoutes, AckNeedsNoSessionAndIsRecordedOnce) {
  nh::entry& e = queue(nh::kKindPrint, 1);
  ASSERT_EQ(serve("POST", std::string(kHardwareClaimPath), claimBody(e)).Code, 200);
  const std::string target = std::string(kHardwareAckPrefix) + e.notice.ID;

  // One byte over the allowance, declared or not: malformed, and the reading still ends.
  http::Request over = http::NewRequest("POST", target, std::string(16385, ' '));
  over.Header.Set("Content-Type", "application/json");
  auto declared = serve(over);
  EXPECT_EQ(declared.Code, 400);
  EXPECT_EQ(ErrorCode(declared), "request.malformed_json");
  // One brace and 16384 spaces make 16385 bytes. With the length set to -1 the early check passes,
  // so the excess has to be found while reading.
  http::Request chunked = http::NewRequest("POST", target, "{" + std::string(16384, ' '));
  chunked.Header.Set("Content-Type", "application/json");
  chunked.ContentLength = -1;
  EXPECT_EQ(serve(chunked).Code, 400);
  // Back at zero after refused acks, and checked again below after recorded ones: it does not add
  // up finished acks.
  EXPECT_EQ(broker->acks, 0);
  EXPECT_FALSE(e.ackReading);

  // Drops the lines of the earlier requests, so the last record belongs to the ack that follows.
  lines->records.clear();
  auto rec = serve("POST", target, std::string(kPrinted), "application/json", false);
  EXPECT_EQ(rec.Code, 204);
  EXPECT_EQ(e.state, nh::kStateCompleted);
  ASSERT_FALSE(lines->records.empty());
  const log::Record& line = lines->records.back();
  EXPECT_EQ(line.message, "request");
  EXPECT_EQ(attr(line, "deviceId"), "device-a");
  EXPECT_EQ(attr(line, "tenant"), "apotheke");
  // No session means no user; device and tenant come from the binding instead.
  EXPECT_EQ(attr(line, "userId"), "");

  // Repeating the same result is accepted, so a workstation that lost the answer can send it
  // again. A different result for the completed command is denied.
  EXPECT_EQ(serve("POST", target, std::string(kPrinted), "application/json", false).Code, 204);
  auto different = serve("POST", target, R"({"code":"print.failed"})", "application/json", false);
  EXPECT_EQ(different.Code, 403);
  EXPECT_EQ(ErrorCode(different), "authz.forbidden");
  EXPECT_EQ(broker->acks, 0);

  // An unknown command is refused before its body is read.
  auto unknown = serve("POST", std::string(kHardwareAckPrefix) + "ffffffffffffffffffffffffffffffff",
                       std::string(kPrinted), "application/json", false);
  EXPECT_EQ(unknown.Code, 403);
}

// A whole exchange over a real TLS 1.3 connection: the frame arrives intact, the result is recorded.
TEST_F(HardwareRoutes, ClaimAndAckOverLoopbackTLS) {
  const std::string document(200000, 'd');  // several chunks
  nh::Limits limits;
  limits.DocumentBytes = 200000;
  // The fixture's handler and submitter stay tied to the previous broker, so this test builds its
  // own submitter, broker handle, options and handler around the new one.
  broker = std::make_shared<nh::Broker>(limits, clock);
  nh::testing::submitter big{*broker};
  auto hardware = std::make_shared<nh::Bound>(broker, kBinding, [](const Context&, std::string_view) {
    return std::pair<std::string, bool>{"station-1", true};
  });
  Options options;
  // Also replaces the fixture's cookie, which must match the session store used here.
  std::tie(options.Sessions, cookie) = PharmacistSession();
  options.Workstation = std::make_shared<const stations::Workstation>(
      stations::NewWorkstation(std::make_shared<stations::stationstest::FakeRepository>(),
                               stations::WorkstationIdentity{stations::ParseStationID("st-1").value(), "Kasse 1"}));
  nh::Command c;
  c.Notice = {time::Now().Add(std::chrono::minutes(1)), "0123456789abcdef0123456789abcdef",
              "fedcba9876543210fedcba9876543210", "print", "apotheke"};
  c.Job.emplace();
  c.Job->Document = {"label.pdf", "application/pdf", std::vector<std::uint8_t>(document.begin(), document.end())};
  nh::entry& e =
      big.submit(kBinding, "station-1", c, clock().Add(std::chrono::minutes(1)), clock().Add(std::chrono::seconds(30)));

  auto pki = http::httptest::MakePKI();
  auto cfg = http::httptest::BasicConfig(withNetworkHardware(http::NotFoundHandler(), hardware, options));
  cfg.TLS = http::httptest::ServerTLS(pki);
  http::httptest::RunningServer srv(cfg);
  http::TransportOptions opts;
  // The server's certificate comes from this generated PKI, so the client has to be given its
  // root.
  opts.RootCAPEM = pki.ca_pem;
  http::Client client;
  client.Transport = std::make_shared<http::CurlTransport>(opts);
  auto post = [&](std::string_view path, std::string body, bool session) {
    auto req = http::NewClientRequest("POST", "https://" + srv.addr() + std::string(path), std::move(body)).value();
    req.Header.Set("Content-Type", "application/json");
    if (session) req.Header.Set("Cookie", cookie);
    return client.Do(Context(), req).value();
  };
  auto claimed = post(kHardwareClaimPath, claimBody(e), true);
  EXPECT_EQ(claimed.StatusCode, 200);
  nh::testing::stringReader frame(claimed.Body, 65536);
  auto command = nh::testing::readFrame(Context(), frame, 200000);
  ASSERT_TRUE(command);
  // Exactly 60000 because the broker counts the minute on the fake clock, which this test never
  // moves; on a running clock some milliseconds would be gone.
  EXPECT_EQ(command->RemainingMillis, 60000);
  EXPECT_EQ(command->Notice, c.Notice);
  EXPECT_EQ(command->Job, c.Job);

  auto acked = post(std::string(kHardwareAckPrefix) + e.notice.ID, std::string(kPrinted), false);
  EXPECT_EQ(acked.StatusCode, 204);
  // Read through locked because the server runs its handlers on other threads than this test.
  EXPECT_TRUE(big.locked([&] { return e.state == nh::kStateCompleted && !e.transfer; }));
}

// Covers a bare denial, a wrapped one, another broker error and a cancelled context; the last two
// must not look like a refusal of rights.
TEST(HardwareError, DenialIsForbiddenAndTheRestUnavailable) {
  struct row {
    Error err;
    int status;
    std::string code;
  } rows[] = {
      {nh::kErrDenied, 403, "authz.forbidden"},
      {errors::Errorf("broker: %w", nh::kErrDenied), 403, "authz.forbidden"},
      {nh::kErrUnavailable, 503, "internal.unavailable"},
      {kCanceled, 503, "internal.unavailable"},
  };
  for (const auto& r : rows) {
    http::ResponseRecorder rec;
    hardwareError(rec, r.err);
    EXPECT_EQ(rec.Code, r.status) << r.err.Text();
    EXPECT_EQ(ErrorCode(rec), r.code) << r.err.Text();
  }
}

}  // namespace
}  // namespace veltrano::httpapi
