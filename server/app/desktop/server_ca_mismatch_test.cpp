/*
 * Checks the mismatch answer and the confirmation route against a test server whose CA the
 * workstation does not hold. The fixture sets the clock by hand and counts dials, so a test can
 * step over a time window without waiting and can tell a reused reading from a new one. Tests that
 * confirm call Fault first, because only a fingerprint just shown is accepted. They then look at
 * the status or error, the log records and the CAs the follower holds.
 */
#include "server/app/desktop/server_ca_mismatch.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/app/desktop/client_trust_follower.h"
#include "server/app/desktop/client_trust_test_fixture.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;
using namespace trusttest;

// Falls back to the plain text for an error without a code, so a failed comparison shows what came
// instead.
std::string Code(const Error& err) {
  auto a = apperr::From(err);
  return a ? a->Code() : err.Text();
}
std::string Param(const Error& err, std::string_view name) {
  auto a = apperr::From(err);
  const auto* v = a ? a->Params().Find(name) : nullptr;
  // The marker keeps a missing parameter apart from one that is present but empty.
  return v ? v->AsString() : "<none>";
}

std::size_t Count(log::Recorder& r, std::string_view message) {
  std::lock_guard lock(r.mu);
  return std::count_if(r.records.begin(), r.records.end(), [&](const auto& rec) { return rec.message == message; });
}
// Searches from the newest record back. If the newest record with this message lacks the key, an
// older one that has it supplies the value.
std::string Last(log::Recorder& r, std::string_view message, std::string_view key) {
  std::lock_guard lock(r.mu);
  for (auto it = r.records.rbegin(); it != r.records.rend(); ++it) {
    if (it->message != message) continue;
    for (const auto& a : it->attrs)
      if (a.key == key) return a.value.AsString();
  }
  return "<none>";
}

// Has to equal the text logged in fault, since Count and Last compare whole messages; change both
// together.
constexpr std::string_view kHint =
    "server CA: the Server presents a CA this workstation does not hold; compare its fingerprint with the Server's "
    "certificate card";

// A workstation pinned to PKI(0) whose server now presents PKI(1).
struct MismatchTest : ::testing::Test {
  MismatchTest() {
    follower = std::make_shared<clientTrustFollower>(PKI(0).ca_pem, log::Logger(logs), dir.path, kMasterKey);
    // The link starts with the follower's own pool and is then handed back to it as its source.
    // That is why a CA accepted later can take effect on this same link.
    link = server.Link(follower->Pool().value());
    follower->useSource(link);
    mismatch = std::make_shared<serverCAMismatch>(
        server.origin, [this] { return now; },
        [this](const Context& ctx, std::string_view network, std::string_view address) {
          // Counts the dials made by mismatch only; traffic over link does not pass through here.
          ++dials;
          return dialTCP(ctx, network, address);
        },
        log::Logger(logs));
  }
  // Passes the certificate error in directly, so no failed handshake is needed beforehand.
  Error Fault() { return mismatch->fault(Context(), networkclient::kErrUntrustedCertificate); }
  http::ResponseRecorder Post(std::string body, http::Header headers = {},
                              std::shared_ptr<desktopTrustFollower> with = nullptr, std::string method = "POST") {
    // A null follower is replaced by the fixture's own, so a test that needs a route without one
    // has to build its handler itself.
    auto handler = serverCAConfirmHandler(mismatch, with ? with : follower, log::Logger(logs));
    http::Request r = http::NewRequest(method, "http://app.veltrano.localhost/api/v1/server-ca/confirm", body);
    if (!headers.Has("Content-Type")) r.Header.Set("Content-Type", "application/json");
    for (const auto& [name, values] : headers)
      for (const auto& v : values) r.Header.Set(name, v);
    return http::ServeInProcess(*handler, std::move(r)).value();
  }
  // Inserts the text without JSON escaping, so it must hold no quotes or backslashes.
  static std::string Body(std::string_view fingerprint) {
    return R"({"fingerprint":")" + std::string(fingerprint) + R"("})";
  }

  TrustDir dir;
  TrustServer server{1};
  std::shared_ptr<log::Recorder> logs = std::make_shared<log::Recorder>();
  std::shared_ptr<clientTrustFollower> follower;
  std::shared_ptr<networkclient::Handler> link;
  std::shared_ptr<serverCAMismatch> mismatch;
  // The clock of mismatch reads this field through the captured this, so assigning to it moves
  // time for the next call.
  time::Time now = time::Now();
  std::atomic<int> dials{0};
};

TEST_F(MismatchTest, ReadsThePresentedCAOncePer30SecondsAndLogsOncePerMinute) {
  Error err = Fault();
  EXPECT_EQ(Code(err), "network.server_foreign");
  EXPECT_TRUE(errors::Is(err, networkclient::kErrUntrustedCertificate));
  EXPECT_EQ(Param(err, "host"), "127.0.0.1");
  EXPECT_EQ(Param(err, "port"), server.origin.substr(server.origin.rfind(':') + 1));
  EXPECT_EQ(Param(err, "fingerprint"), Fingerprint(1));
  // 29 s after the first reading the 30 s reuse still holds, so the count stays at one dial.
  now = now + 29s;
  EXPECT_EQ(Param(Fault(), "fingerprint"), Fingerprint(1));
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(Count(*logs, kHint), 1u);
  EXPECT_EQ(Last(*logs, kHint, "fingerprint"), Fingerprint(1));

  // Now 31 s after the first reading, so the CA is read again, while the 60 s log span is still
  // running.
  now = now + 2s;
  (void)Fault();
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(Count(*logs, kHint), 1u);
  // Exactly 60 s after the first hint the span is over, because its bound is exclusive, and a
  // second hint is logged.
  now = now + 29s;
  (void)Fault();
  EXPECT_EQ(Count(*logs, kHint), 2u);
}

TEST_F(MismatchTest, AnUnreadableCALeavesTheFingerprintOutAndExpiryReadsNothing) {
  // The null dialer selects dialTCP. Nothing is expected to listen on port 1, so the read fails
  // and the fingerprint is left out.
  serverCAMismatch unreachable(
      "https://127.0.0.1:1", [this] { return now; }, nullptr, log::Logger(logs));
  Error err = unreachable.fault(Context(), networkclient::kErrUntrustedCertificate);
  EXPECT_EQ(Code(err), "network.server_foreign");
  EXPECT_EQ(Param(err, "fingerprint"), "<none>");
  EXPECT_EQ(Param(err, "port"), "1");

  serverCAMismatch portless("https://server.example", nullptr, nullptr, log::Logger(logs));
  EXPECT_EQ(portless.address().host, "server.example");
  // The port stays empty when the origin names none; the default of the scheme is not filled in.
  EXPECT_EQ(portless.address().port, "");
  err = mismatch->expired(networkclient::kErrExpiredCertificate);
  EXPECT_EQ(Code(err), "network.server_certificate_expired");
  EXPECT_EQ(Param(err, "port"), mismatch->address().port);
  EXPECT_TRUE(errors::Is(err, networkclient::kErrExpiredCertificate));
  // The two objects built above do not use the counting dialer, so this shows that expired on the
  // fixture's mismatch dialled nothing.
  EXPECT_EQ(dials, 0);
}

TEST_F(MismatchTest, OnlyTheWindowsOwnPageReachesTheConfirmation) {
  (void)Fault();
  ASSERT_EQ(dials, 1);
  struct Case {
    std::string name;
    http::Header headers;
    int status;
    std::string code;
  };
  auto headers = [](std::initializer_list<std::pair<std::string, std::string>> list) {
    http::Header h;
    for (const auto& [k, v] : list) h.Set(k, v);
    return h;
  };
  const std::vector<Case> cases = {
      {"another origin", headers({{"Origin", "https://evil.example"}}), 403, "authz.untrusted_origin"},
      {"cross-site fetch", headers({{"Sec-Fetch-Site", "cross-site"}}), 403, "authz.untrusted_origin"},
      {"plain text", headers({{"Content-Type", "text/plain"}}), 415, "request.unsupported_media_type"},
      {"form", headers({{"Content-Type", "application/x-www-form-urlencoded"}}), 415, "request.unsupported_media_type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case sends the fingerprint that was just shown, so only the header can be the reason
    // for the refusal.
    auto answer = Post(Body(Fingerprint(1)), c.headers);
    EXPECT_EQ(answer.Code, c.status);
    EXPECT_NE(answer.Body.find(c.code), std::string::npos) << answer.Body;
  }
  // Still the single dial of Fault and no confirmation record: the requests were stopped before
  // the route.
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(Count(*logs, "server CA: confirmation requested"), 0u);
  EXPECT_TRUE(follower->current().CAs.empty());
}

TEST_F(MismatchTest, RefusesWhatWasNotJustShown) {
  (void)Fault();
  std::string upper = Fingerprint(1);
  // Differs from the shown fingerprint in letter case alone and is still a conflict.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(Post(Body(upper)).Code, 409);
  EXPECT_EQ(Post(Body(Fingerprint(2))).Code, 409);
  // A field the request does not know is refused as a bad body, before any fingerprint is
  // compared.
  EXPECT_EQ(Post(R"({"fingerprint":"x","extra":1})").Code, 400);
  auto get = Post("", {}, nullptr, "GET");
  EXPECT_EQ(get.Code, 405);
  EXPECT_EQ(get.HeaderMap.Get("Allow"), "POST");
  // The right fingerprint, but one second past the 30 s window.
  now = now + 31s;
  EXPECT_EQ(Post(Body(Fingerprint(1))).Code, 409);
  // All these refusals come before confirm would dial, so the count stays at the one reading of
  // Fault.
  EXPECT_EQ(dials, 1);
  EXPECT_EQ(Last(*logs, "server CA: confirmation requested", "outcome"), "conflict");
  EXPECT_TRUE(follower->current().CAs.empty());
}

TEST_F(MismatchTest, WithoutAFollowerAConfirmationIsInvalid) {
  (void)Fault();
  auto handler = serverCAConfirmHandler(mismatch, nullptr, log::Logger(logs));
  // The missing follower is checked before the fingerprint, so the shown, a foreign and an empty
  // one all give 400 rather than 409.
  for (const std::string& fp : {Fingerprint(1), Fingerprint(2), std::string()}) {
    http::Request r = http::NewRequest("POST", "/api/v1/server-ca/confirm", Body(fp));
    r.Header.Set("Content-Type", "application/json");
    EXPECT_EQ(http::ServeInProcess(*handler, std::move(r))->Code, 400);
  }
  // With a follower present, an empty fingerprint is invalid as well.
  EXPECT_EQ(Post(Body("")).Code, 400);
  EXPECT_EQ(Last(*logs, "server CA: confirmation requested", "outcome"), "refused");
  EXPECT_EQ(dials, 1);
}

TEST_F(MismatchTest, AConfirmedCAIsStoredTrustedAndReadAgainAtTheNextMismatch) {
  EXPECT_TRUE(errors::Is(Ping(*link), networkclient::kErrUntrustedCertificate));
  (void)Fault();
  auto answer = Post(Body(Fingerprint(1)), [] {
    http::Header h;
    // The origin of the app's own page, which the origin guard lets through.
    h.Set("Origin", "veltrano-app://app.veltrano.localhost");
    return h;
  }());
  EXPECT_EQ(answer.Code, 204) << answer.Body;
  EXPECT_TRUE(answer.Body.empty());
  // One dial for Fault and one for the fresh read in confirm.
  EXPECT_EQ(dials, 2);
  EXPECT_EQ(follower->current().CAs, std::vector<std::string>{PKI(1).ca_pem});
  EXPECT_EQ(Last(*logs, "server CA: confirmation requested", "outcome"), "stored");
  EXPECT_EQ(Last(*logs, "server CA: confirmation requested", "fingerprint"), Fingerprint(1));
  // The link that failed at the start of the test now connects without being rebuilt.
  Error err = Ping(*link);
  EXPECT_FALSE(err) << err.Text();
  (void)Fault();
  // The clock has not moved, so without the reset in confirm the first reading would be reused and
  // this would stay at 2.
  EXPECT_EQ(dials, 3);
}

TEST_F(MismatchTest, AConfirmationRacingATrustCheckStoresOnce) {
  server.Answer(1, 1);
  (void)Fault();
  // The check reaches the server through a link that trusts the new CA already.
  auto checking = std::make_shared<clientTrustFollower>(PKI(0).ca_pem, log::Logger(logs), dir.path, kMasterKey);
  checking->useSource(server.Link(http::CertPool::FromPEM(PKI(1).ca_pem).value()));
  // Runs the trust check at the same time as the confirmation below, both on the same follower and
  // for the same CA.
  std::thread check([&] {
    Error e = checking->once(Context());
    EXPECT_FALSE(e) << e.Text();
  });
  Error err = mismatch->confirm(Context(), checking.get(), Fingerprint(1));
  check.join();
  EXPECT_FALSE(err) << err.Text();
  // Whichever side finishes first, the CA must be held once, not twice.
  EXPECT_EQ(checking->current().CAs, std::vector<std::string>{PKI(1).ca_pem});
  EXPECT_EQ(dir.Names().size(), 2u);
}

}  // namespace
}  // namespace veltrano::app
