/*
 * Checks how one probe at the partner becomes a proof, and for how long and for which credentials
 * that proof counts. The callbacks built by Fixture read its fields when they run, so the
 * resolution, the probe's error and the hook can be set after the verification exists. They hold a
 * plain pointer to the fixture, which must therefore outlive the calls. Verify and Check go
 * through resolver and probe, while Require answers from the recorded proofs against the same fake
 * clock.
 */
#include "server/internal/setup/partner.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/setup/setuptest_test.h"

namespace veltrano::setup {
namespace {

using namespace std::chrono_literals;

using setuptest::codeOf;

Partner entered(std::string host = "https://dash.partner.de") {
  return {"api-key", {std::move(host), "apo@example.de", "secret-pw", "site", "site-pw"}};
}

// A probe and a resolver that answer what they are told and keep what they were given.
struct Fixture {
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  std::vector<Partner> probed;
  std::vector<std::string> resolvedFor;
  std::string resolution;
  Error probeFails;
  // Runs inside the probe, at a moment when the proof of the running verification is not recorded
  // yet.
  std::function<void()> duringProbe;

  std::shared_ptr<ProofVerification> verification(bool withResolver = true) {
    PartnerProbe probe = [this](const Context&, const Partner& p) -> Result<DiscoveredPharmacy> {
      // Recorded before the hook and the failure, so that failed probes count as well.
      probed.push_back(p);
      if (duringProbe) duringProbe();
      if (probeFails) return Fail(probeFails);
      DiscoveredPharmacy found;
      found.Name = "Stern-Apotheke";
      found.City = "Berlin";
      return found;
    };
    PartnerHostResolver resolver;
    if (withResolver) {
      resolver = [this](const Context&, std::string_view host) {
        resolvedFor.emplace_back(host);
        return resolution;
      };
    }
    return NewPartnerVerification(std::move(probe), std::move(resolver), clock);
  }
};

TEST(PartnerVerification, ProofLastsOneHour) {
  Fixture f;
  auto v = f.verification();
  const time::Time start = f.clock->Now();
  auto verified = v->Verify(Context(), entered());
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(verified->first.Name, "Stern-Apotheke");
  EXPECT_EQ(verified->second, entered());

  f.clock->Set(start.Add(59min));
  auto proof = v->Require(entered());
  ASSERT_TRUE(proof) << proof.error().Text();
  EXPECT_EQ(proof->first.City, "Berlin");
  EXPECT_EQ(proof->second, entered());
  EXPECT_TRUE(v->Require(entered())) << "a proof is not consumed";

  // The end is exclusive: after exactly 60 minutes the current time is no longer before the
  // expiry.
  f.clock->Set(start.Add(60min));
  EXPECT_EQ(codeOf(v->Require(entered())), "setup.incomplete");
  // Back at a time when the proof still counted, so its removal is the one thing that can explain
  // the refusal.
  f.clock->Set(start.Add(59min));
  EXPECT_EQ(codeOf(v->Require(entered())), "setup.incomplete") << "the expired proof was deleted";

  ASSERT_TRUE(v->Check(Context(), entered()));  // a new verification restarts the hour
  // Minute 118 of the test: past the first hour, but within the second, which began at minute 59.
  f.clock->Advance(59min);
  EXPECT_TRUE(v->Require(entered()));
  EXPECT_EQ(f.probed.size(), 2u);
}

TEST(PartnerVerification, ProofIsForTheExactEnteredCredentials) {
  Fixture f;
  f.resolution = " https://portal.partner.de ";
  auto v = f.verification();
  auto verified = v->Verify(Context(), entered());
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(f.resolvedFor, std::vector<std::string>{"https://dash.partner.de"});
  ASSERT_EQ(f.probed.size(), 1u);
  EXPECT_EQ(f.probed[0].Interim.Host, "https://portal.partner.de") << "probed at the resolved host, trimmed";
  EXPECT_EQ(verified->second.Interim.Host, "https://portal.partner.de");

  // The wish to remove the site login is no part of what a proof is bound to, so the proof for the
  // plain credentials still matches.
  Partner removing = entered();
  removing.Interim.RemoveSiteLogin = true;
  auto proof = v->Require(removing);
  ASSERT_TRUE(proof) << proof.error().Text();
  EXPECT_EQ(proof->second.Interim.Host, "https://portal.partner.de") << "the recorded host";
  EXPECT_TRUE(proof->second.Interim.RemoveSiteLogin) << "everything else as passed";
  EXPECT_EQ(proof->second.Interim.Password, "secret-pw");

  Partner password = entered();
  password.Interim.Password = "other";
  Partner spaced = entered();
  spaced.APIKey += " ";
  // The resolved host was probed but never entered, so it finds no proof; nor does a key with one
  // blank more, since the key is not trimmed for the comparison.
  for (const Partner& changed : {entered("https://portal.partner.de"), password, spaced}) {
    EXPECT_EQ(codeOf(v->Require(changed)), "setup.incomplete");
  }
}

TEST(PartnerVerification, RefusalsRecordNothing) {
  Fixture f;
  auto v = f.verification();
  Partner noKey = entered();
  noKey.APIKey.clear();
  // Both calls check the fields first: without that, Require would answer "setup.incomplete" here,
  // as no proof exists.
  for (auto err : {v->Verify(Context(), noKey).error(), v->Require(noKey).error()}) {
    EXPECT_EQ(codeOf(err), "validation.failed");
    const auto& fields = apperr::From(err)->Params().Find("fields")->AsFields();
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].Field.String(), "partner.apiKey");
  }
  Partner halfSite = entered();
  halfSite.Interim.SitePassword.clear();
  EXPECT_EQ(codeOf(v->Check(Context(), halfSite)), "validation.failed");
  EXPECT_TRUE(f.probed.empty()) << "bad fields never reach the partner";

  f.probeFails = apperr::New("partner.key_rejected");
  auto rejected = v->Check(Context(), entered());
  EXPECT_TRUE(errors::Is(rejected.error(), f.probeFails)) << "the probe's own error";
  EXPECT_EQ(codeOf(v->Require(entered())), "setup.incomplete");

  // With neither probe nor resolver no proof can come into being, yet Require still gives its
  // usual answer instead of the error for a missing implementation.
  Fixture none;
  auto recovery = NewPartnerVerification(nullptr, nullptr, none.clock);
  EXPECT_EQ(codeOf(recovery->Verify(Context(), entered())), "internal.not_implemented");
  EXPECT_EQ(codeOf(recovery->Check(Context(), entered())), "internal.not_implemented");
  EXPECT_EQ(codeOf(recovery->Require(entered())), "setup.incomplete");
}

TEST(PartnerVerification, ProbeRunsWithoutTheProofLock) {
  Fixture f;
  auto v = f.verification(false);
  // Gives the call inside the probe a proof to find; the hook is set afterwards, so this probe
  // runs without it.
  ASSERT_TRUE(v->Check(Context(), entered("https://other.partner.de")));
  // A second request while the probe runs: it would wait for ever if the probe held the lock.
  f.duringProbe = [&] { EXPECT_TRUE(v->Require(entered("https://other.partner.de"))); };
  // The hook runs on this very thread inside Check, so no second thread is needed to show the
  // hang.
  ASSERT_TRUE(v->Check(Context(), entered()));
  EXPECT_TRUE(v->Require(entered()));
}

TEST(PartnerVerification, ResolvedHostOnlyWithinTheEnteredDomain) {
  struct Case {
    std::string entered;
    std::string resolution;
    std::string probedAt;  // empty: the entered host
  };
  // The first five answers are taken over as given, with their letter case, port or closing slash;
  // the others leave the entered host in place. A common ending such as co.uk or github.io does
  // not make two hosts one domain, a numeric address has to match apart from its port, and an
  // entered host without a scheme accepts no answer.
  const Case cases[] = {
      {"https://dash.partner.de", "https://portal.partner.de", "https://portal.partner.de"},
      {"https://dash.partner.de", "https://partner.de/", "https://partner.de/"},
      {"https://dash.partner.de", "https://PORTAL.Partner.de:8443", "https://PORTAL.Partner.de:8443"},
      {"https://dash.partner.co.uk", "https://api.partner.co.uk", "https://api.partner.co.uk"},
      {"https://203.0.113.5", "https://203.0.113.5:8443", "https://203.0.113.5:8443"},
      {"https://dash.partner.de", "", ""},
      {"https://dash.partner.de", "https://evil.example", ""},
      {"https://dash.partner.de", "https://partner.de.evil.example", ""},
      {"https://dash.partner.de", "http://portal.partner.de", ""},
      {"https://dash.partner.de", "https://user:pw@portal.partner.de", ""},
      {"https://dash.partner.de", "https://portal.partner.de/login", ""},
      {"https://dash.partner.de", "https://portal.partner.de?next=1", ""},
      {"https://dash.partner.de", "https://portal.partner.de#top", ""},
      {"https://dash.partner.de", "https:portal.partner.de", ""},
      {"https://dash.partner.de", "https://de", ""},
      {"https://dash.partner.co.uk", "https://other.co.uk", ""},
      {"https://apotheke.github.io", "https://evil.github.io", ""},
      {"https://203.0.113.5", "https://203.0.113.6", ""},
      {"dash.partner.de", "https://portal.partner.de", ""},
  };
  // The default logger is shared by the whole process, so the old one is kept and put back after
  // the loop.
  auto recorder = std::make_shared<log::Recorder>();
  const log::Logger before = log::Default();
  log::SetDefault(log::Logger(recorder));
  for (const Case& c : cases) {
    Fixture f;
    f.resolution = c.resolution;
    auto v = f.verification();
    const std::size_t logged = recorder->Count();
    const Partner typed = entered(c.entered);
    auto verified = v->Verify(Context(), typed);
    ASSERT_TRUE(verified) << c.resolution;
    const std::string want = c.probedAt.empty() ? c.entered : c.probedAt;
    ASSERT_EQ(f.probed.size(), 1u);
    EXPECT_EQ(f.probed[0].Interim.Host, want) << c.resolution;
    EXPECT_EQ(v->Require(typed)->second.Interim.Host, want) << c.resolution;
    // An empty answer is not a refusal: the entered host stays, but nothing is logged.
    const bool refused = c.probedAt.empty() && !c.resolution.empty();
    EXPECT_EQ(recorder->Count(), logged + (refused ? 1 : 0)) << c.resolution;
  }
  log::SetDefault(before);
  for (const log::Record& r : recorder->records) {
    EXPECT_EQ(r.level, log::Level::Warn);
    EXPECT_EQ(r.message, "setup: the resolved partner host was refused; the entered host stays");
    for (const log::Attr& a : r.attrs) {
      const std::string text = a.value.Text();
      // Pieces of the hosts and logins used above; the warning's attributes must not carry them.
      for (const char* secret : {"pw", "evil", "partner", "203.0"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << a.key << "=" << text;
      }
    }
  }
}

}  // namespace
}  // namespace veltrano::setup
