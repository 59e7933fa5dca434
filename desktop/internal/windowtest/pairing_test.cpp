// The server window approves a pairing candidate, lists and revokes workstations, downloads the
// connection file and lowers the pairing clock's mark it was shown: the pairing, workstation and
// connection routes in the GTK window under a virtual display.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/rand.h"
#include "desktop/internal/nativewindow/shell.h"
#include "desktop/internal/windowtest/steps_test.h"
#include "desktop/internal/windowtest/windowtest.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"
#include "web/bundle/bundle.h"

namespace veltrano::windowtest {
namespace {

namespace smtest = servermanagement::smtest;

// The fake exporter returns this text, and the connection step expects it.
constexpr std::string_view kConnectionFile = R"({"format":"veltrano-server-connection"})";

// Counts the notices about changed devices, so the test can tell whether a revocation sent one.
class countingCertificates final : public httpapi::Certificates {
 public:
  void DevicesChanged(const Context&) override { ++calls; }
  // The window reads no certificate here.
  Result<httpapi::CertificateStatus> Status(const Context&) override {
    return Fail(apperr::New("internal.unavailable"));
  }
  // Goes through Status and therefore fails in the same way.
  Result<httpapi::CertificateStatus> Switch(const Context& ctx) override { return Status(ctx); }
  int calls = 0;
};

// A completed installation with one live candidate in its pairing pool, behind the whole
// administration surface with pairing; the exporter and the certificate service are fakes.
class PairingWindow : public smtest::BoundTest {
 protected:
  void SetUp() override {
    if (!InDisplayChild()) GTEST_SKIP() << "runs under the virtual display, from WindowDisplay.PairingWindow";
    BoundTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The clock reads pairingNow_ on each call instead of copying it, so onStep can move the time
    // after the service has been built.
    auto service = servermanagement::New(
        store_, rand::SystemSource(), [this] { return pairingNow_; }, std::make_shared<smtest::noProofs>());
    ASSERT_TRUE(service) << service.error().Text();
    // The sessions keep a fixed clock of their own: setting the pairing clock back a year must not
    // disturb the page's sign-in.
    auto sessions = serveradmin::NewSessions([] { return smtest::kMark; }, rand::SystemSource());
    ASSERT_TRUE(sessions) << sessions.error().Text();
    // The client factory refuses, so a route that needed the account service would fail instead of
    // reaching out to one.
    servermanagement::PairingAuthority authority{
        std::string(smtest::kOrigin),
        [](const accountservice::Config&) -> Result<std::shared_ptr<accountservice::Client>> {
          return Fail(errors::New("no account service here"));
        }};
    // Shares the movable clock with the management service, so both see the same jump.
    auto pairing = servermanagement::NewPairing(
        store_, authority, *sessions, [this] { return pairingNow_; }, rand::SystemSource());
    ASSERT_TRUE(pairing) << pairing.error().Text();
    auto throttle = auth::NewThrottle(auth::Kind::Login, {});
    ASSERT_TRUE(throttle) << throttle.error().Text();
    httpapi::Options options = WindowOptions(*throttle);
    options.Certificates = certificates_;
    auto surface = httpapi::NewServerManagementWithPairing(
        *service, *sessions, [](const Context&) -> Result<std::string> { return std::string(kConnectionFile); },
        *pairing, std::make_shared<servermanagement::StoreReadRepository>(store_), options);
    ASSERT_TRUE(surface) << surface.error().Text();
    surface_ = *surface;

    // The stored mark equals the clock's starting value, so the clock is not behind until onStep
    // moves it. The candidate gets this installation's tenant, and its ID is kept for the list the
    // page must show.
    servermanagement::pairingPool pool;
    pool.Origin = std::string(smtest::kOrigin);
    pool.HighWater = smtest::kMark;
    pool.Candidates.emplace().push_back(smtest::candidate("1"));
    pool.Candidates->back().Tenant = tenant_.String();
    seedRecord(servermanagement::kPairingPoolID, pool);
    candidate_ = pool.Candidates->back().ID;
  }

  // After the approval the clock runs a year behind the stored mark; once the page has lowered the
  // mark, the installation binds and the workstation redeems its challenge.
  void onStep(const Step& s) {
    // The stored mark stays at kMark, so the next reading must show that value with behind set to
    // true. The move waits for this step so that the approval still runs at the original time.
    if (s.step == "candidates-approved") pairingNow_ = smtest::kMark - std::chrono::hours(24 * 365);
    // By now the first reset has lowered the mark and the second was refused, so binding cannot
    // affect either answer. The workstation must exist before the page lists its clients.
    if (s.step == "pairing-clock-reset-again") {
      bind();
      // This registry runs at the fixed mark, not at the clock that was set back.
      auto registry = networkpairing::Registry::New(
          store_, [] { return smtest::kMark; }, rand::SystemSource());
      ASSERT_TRUE(registry) << registry.error().Text();
      auto challenge = (*registry)->Issue(Context(), tenant_);
      ASSERT_TRUE(challenge) << challenge.error().Text();
      // Redeems the challenge just issued with its own ID and code. The name kasse-1 is the id the
      // clients step then looks for.
      auto redeemed = (*registry)->Redeem(Context(), tenant_, challenge->ID, challenge->Code,
                                          {"", "kasse-1", "inst-1", "Kasse 1", {}, std::nullopt},
                                          codec::Base64URLEncode(std::string(32, 'b')));
      ASSERT_TRUE(redeemed) << redeemed.error().Text();
    }
    // Taken at this step, so the count covers everything up to the revocation and nothing after
    // it.
    if (s.step == "revoke") devicesChangedAtRevoke_ = certificates_->calls;
  }

  time::Time pairingNow_ = smtest::kMark;
  std::shared_ptr<countingCertificates> certificates_ = std::make_shared<countingCertificates>();
  std::shared_ptr<http::Handler> surface_;
  std::shared_ptr<RecordingJar> jar_ = std::make_shared<RecordingJar>();
  std::string candidate_;
  // Stays at -1 if the revoke step is never reported, which differs from a revocation that sent no
  // notice, 0.
  int devicesChangedAtRevoke_ = -1;
};

TEST_F(PairingWindow, ApprovesRevokesDownloadsAndResetsTheClock) {
  // The hook changes the clock and the store between the page's steps, so later answers depend on
  // it.
  auto steps = RunPage(surface_, "/test/pairing.html", jar_, [this](const Step& s) { onStep(s); });
  if (!steps && errors::Is(steps.error(), nativewindow::kErrNoDisplay)) {
    GTEST_SKIP() << "no display for the window: " << steps.error().Text();
  }
  ASSERT_TRUE(steps) << steps.error().Text();
  // The order is part of the scenario: the first reset lowers the mark and answers 204, and the
  // second finds nothing left to lower and answers 409. The last entry has status 0 because it
  // holds a header value.
  const std::vector<Step> expected = {
      {"sign-in", 204, ""},
      {"candidates", 200, R"("id":")" + candidate_ + R"(")"},
      {"approve", 204, ""},
      {"candidates-approved", 200, R"("approved":true)"},
      {"pairing-clock", 200, R"("highWater":")" + smtest::kMark.FormatRFC3339Nano() + R"(","behind":true})"},
      {"pairing-clock-reset", 204, ""},
      {"pairing-clock-reset-again", 409, "resource.conflict"},
      {"clients", 200, R"("id":"kasse-1")"},
      {"revoke", 204, ""},
      {"clients-revoked", 200, R"("revokedAt":")"},
      {"connection", 200, std::string(kConnectionFile)},
      {"content-disposition", 0, R"(attachment; filename="veltrano-server-connection.json")"},
  };
  EXPECT_EQ(Fragments(*steps, expected), expected);
  // Expecting exactly 1 also shows that neither the approval nor the clock resets sent a notice.
  EXPECT_EQ(devicesChangedAtRevoke_, 1) << "the revocation tells the certificate service once";
}

TEST(WindowDisplay, PairingWindow) { RunSuiteUnderDisplay("PairingWindow"); }

}  // namespace
}  // namespace veltrano::windowtest
