// The client against the stand-in service over TLS on loopback: MACs checked by the service, answers
// signed with the test key, faults played on demand.
#include "server/internal/accountservice/accountservicetest/fakeservice.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "server/internal/accountservice/accountservice.h"

namespace veltrano::accountservice {
namespace {

using accountservicetest::FakeService;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

class AgainstService : public ::testing::Test {
 protected:
  AgainstService() { service_.AddAccount(accountservicetest::Anna()); }
  std::shared_ptr<Client> NewClient() {
    auto c = New(service_.ClientConfig());
    EXPECT_TRUE(c) << c.error().Text();
    return c.value_or(nullptr);
  }
  std::string Code(const Error& err) { return CodeOf(err).value_or("<none>"); }
  ServerReport Report(std::string pharmacy = "apo-1") {
    return {std::move(pharmacy), "1.4.0", accountwire::NewTime(service_.Now() - 1h), {}, {}};
  }

  FakeService service_;
};

TEST_F(AgainstService, SignInsAndRoster) {
  auto client = NewClient();
  auto acc = client->Authenticate(Context::Background(), {"anna@apo.example", "pw-anna", ""});
  ASSERT_TRUE(acc) << acc.error().Text();
  EXPECT_EQ(acc->UserID, "u-anna");
  EXPECT_EQ(acc->PharmacyID, "apo-1");

  auto wrong = client->Authenticate(Context::Background(), {"anna@apo.example", "nope", ""});
  ASSERT_FALSE(wrong);
  ASSERT_NE(errors::As<AccountFault>(wrong.error()), nullptr);
  EXPECT_EQ(errors::As<AccountFault>(wrong.error())->Code, "auth.invalid_credentials");

  auto pin = client->AuthenticatePIN(Context::Background(), {"apo-1", "u-anna", "1234"});
  ASSERT_TRUE(pin) << pin.error().Text();
  EXPECT_EQ(pin->UserID, "u-anna");

  auto roster = client->PINAccounts(Context::Background(), "apo-1");
  ASSERT_TRUE(roster) << roster.error().Text();
  ASSERT_EQ(roster->accounts.size(), 1u);

  auto dir = client->Directory(Context::Background(), {"apo-1", "u-anna"});
  ASSERT_TRUE(dir) << dir.error().Text();
  ASSERT_EQ(dir->accounts.size(), 1u);
  EXPECT_EQ(dir->accounts[0].username, "anna@apo.example");

  // Only the headers the client sets reach the service (the host travels apart).
  for (const auto& seen : service_.Requests()) {
    std::vector<std::string> names;
    for (const auto& [k, v] : seen.header) names.push_back(k);
    if (seen.path.starts_with("/api/v1/license/")) {
      EXPECT_THAT(names, UnorderedElementsAre("Accept", "Content-Length", "Content-Type", "X-Veltrano-License-Mac"))
          << seen.path;
    } else {
      EXPECT_THAT(names, UnorderedElementsAre("Accept", "Content-Length", "Content-Type")) << seen.path;
    }
  }
}

TEST_F(AgainstService, AccountSessionCarriesAVerifiableProfileCredential) {
  auto client = NewClient();
  auto session = client->OpenAccountSession(Context::Background(), {"apo-1", "u-anna"});
  ASSERT_TRUE(session) << session.error().Text();
  EXPECT_EQ(session->sessionVersion, 7u);
  EXPECT_EQ(session->profile.user.displayName, "Anna");
  EXPECT_EQ(session->profile.pharmacy.name, "Apotheke am Markt");
  auto subject =
      client->VerifyProfileCredentialScope(profileauth::New(session->profileCredential), tenant::MustParse("apo-1"));
  ASSERT_TRUE(subject) << subject.error().Text();
  EXPECT_EQ(*subject, (Subject{"apo-1", "u-anna"}));

  auto nobody = client->OpenAccountSession(Context::Background(), {"apo-1", "u-nobody"});
  ASSERT_FALSE(nobody);
  ASSERT_NE(errors::As<AccountFault>(nobody.error()), nullptr);
  EXPECT_EQ(errors::As<AccountFault>(nobody.error())->Status, 404);
}

TEST_F(AgainstService, PINSignInMakesOneAttempt) {
  service_.Script(std::string(kRoutePINSignIn), {{503, ""}});
  auto pin = NewClient()->AuthenticatePIN(Context::Background(), {"apo-1", "u-anna", "1234"});
  ASSERT_FALSE(pin);
  EXPECT_EQ(Code(pin.error()), "license.unreachable");
  EXPECT_EQ(service_.Hits(std::string(kRoutePINSignIn)), 1);
  EXPECT_TRUE(service_.Pauses().empty());
}

TEST_F(AgainstService, SignedAnswers) {
  service_.SetKeyID("rotated-key");
  auto client = NewClient();
  auto dir = client->Directory(Context::Background(), {"apo-1", "u-anna"});
  EXPECT_TRUE(dir) << dir.error().Text();

  auto report = client->ReportServer(Context::Background(), Report());
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_EQ(report->answer.pharmacyId, "apo-1");
  EXPECT_FALSE(report->answer.schedule.has_value());
  EXPECT_EQ(report->keyId, "rotated-key");

  service_.SetReportPharmacy("apo-2");
  report = client->ReportServer(Context::Background(), Report());
  ASSERT_FALSE(report);
  EXPECT_EQ(Code(report.error()), "license.response_invalid");
  EXPECT_TRUE(errors::Is(report.error(), kErrOtherPharmacy));
  EXPECT_EQ(report.error().Text(),
            "licensing: license.response_invalid: licensing: the answer names another pharmacy: \"apo-2\", asked for "
            "\"apo-1\"");
}

TEST_F(AgainstService, RosterAnswerOfAnEarlierAttempt) {
  service_.AnswerFirstNonce(true);
  service_.Script(std::string(kRouteDirectory), {{503, ""}});
  auto dir = NewClient()->Directory(Context::Background(), {"apo-1", "u-anna"});
  ASSERT_FALSE(dir);
  EXPECT_EQ(Code(dir.error()), "license.nonce_mismatch");
  EXPECT_EQ(service_.Hits(std::string(kRouteDirectory)), 2);
  EXPECT_THAT(service_.Pauses(), ElementsAre(250ms));
}

TEST_F(AgainstService, ClockSkewTolerance) {
  auto client = NewClient();
  service_.SetClockOffset(300s);
  EXPECT_TRUE(client->Directory(Context::Background(), {"apo-1", "u-anna"}));
  service_.SetClockOffset(-301s);
  auto dir = client->Directory(Context::Background(), {"apo-1", "u-anna"});
  ASSERT_FALSE(dir);
  EXPECT_EQ(Code(dir.error()), "license.clock_skew");
  EXPECT_EQ(dir.error().Text(),
            "licensing: license.clock_skew: licence server clock differs by 5m1s, tolerated is 5m0s");
  service_.SetClockOffset(301s);
  auto report = client->ReportServer(Context::Background(), Report());
  ASSERT_FALSE(report);
  EXPECT_EQ(Code(report.error()), "license.clock_skew");
}

TEST_F(AgainstService, AnswerSizes) {
  const std::string route(kRouteServerLogs);
  const std::string accepted = R"({"accepted":1})";
  service_.Script(route, {{200, accepted + std::string(65536 - accepted.size(), ' ')},
                          {200, accepted + std::string(65537 - accepted.size(), ' ')}});
  auto client = NewClient();
  const std::vector<accountwire::LogLine> lines = {{"", "veltrano", accountwire::NewTime(service_.Now()), "hello"}};
  auto n = client->ShareLogs(Context::Background(), "apo-1", lines);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  n = client->ShareLogs(Context::Background(), "apo-1", lines);
  ASSERT_FALSE(n);
  EXPECT_EQ(Code(n.error()), "license.response_invalid");
}

TEST_F(AgainstService, RedirectsStayOnTheHost) {
  const std::string route(kRouteSignIn);
  auto client = NewClient();
  service_.Redirect(route, 4);
  auto acc = client->Authenticate(Context::Background(), {"anna@apo.example", "pw-anna", ""});
  ASSERT_TRUE(acc) << acc.error().Text();

  service_.Redirect(route, 5);
  acc = client->Authenticate(Context::Background(), {"anna@apo.example", "pw-anna", ""});
  ASSERT_FALSE(acc);
  EXPECT_EQ(Code(acc.error()), "license.unreachable");
  // A transport failure: attempted again.
  EXPECT_EQ(service_.Pauses().size(), 2u);

  service_.Redirect(route, 1, true);
  const int before = static_cast<int>(service_.Requests().size());
  acc = client->Authenticate(Context::Background(), {"anna@apo.example", "pw-anna", ""});
  ASSERT_FALSE(acc);
  EXPECT_EQ(Code(acc.error()), "license.unreachable");
  // Each attempt stops at the first hop; the other host is never asked.
  EXPECT_EQ(static_cast<int>(service_.Requests().size()) - before, 3);

  // The roster road names the other host in its cause.
  service_.Redirect(std::string(kRouteDirectory), 1, true);
  auto dir = client->Directory(Context::Background(), {"apo-1", "u-anna"});
  ASSERT_FALSE(dir);
  EXPECT_TRUE(errors::Is(dir.error(), kErrOtherHost));
  EXPECT_THAT(dir.error().Text(), ::testing::HasSubstr("licensing: the answer came from another host: localhost:"));
}

}  // namespace
}  // namespace veltrano::accountservice
