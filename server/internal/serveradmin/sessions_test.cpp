/*
 * Tests the administrator sessions with a clock moved by hand and a predictable random source. The
 * first Sessions built from a fresh source takes known bytes as its key, so a second signer with
 * that key can read issued tokens and sign others with claims of the test's choosing. Tests that
 * use the forger therefore have to build the Sessions under test first. The last test runs issuing
 * threads against an invalidating one and judges the tokens after all have joined.
 */
#include "server/internal/serveradmin/sessions.h"

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/serveradmin/fakes_test.h"

namespace veltrano::serveradmin {

// Reaches the private state through the friend declaration in Sessions.
class SessionsTestPeer {
 public:
  static std::size_t Tracked(Sessions& s) {
    // InvalidateAll may exchange activity_, so even reading its length takes the lock.
    std::shared_lock lock(s.activityMu_);
    return s.activity_->Len();
  }
  static std::uint64_t Generation(Sessions& s) { return s.generation_.load(); }
};

namespace {

using fakes::CodeOf;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Each test gets its own clock and random source, so both the time and the byte sequence start
// afresh.
class SessionsTest : public ::testing::Test {
 protected:
  // The first Sessions of a test draws its key as the first 32 bytes of the sequence.
  std::shared_ptr<Sessions> Make() {
    auto s = NewSessions(now_, entropy_);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }

  // A signer with the key of the first Sessions: it forges tokens that pass the signature check.
  std::shared_ptr<const auth::Signer> Forger() {
    std::string key(32, '\0');
    // A new source with the default seed repeats the sequence of entropy_ from its start, whatever
    // entropy_ has handed out since.
    EXPECT_FALSE(fakes::SequenceSource().Read(std::span(reinterpret_cast<std::uint8_t*>(key.data()), key.size())));
    auto s = auth::NewSigner(key, {auth::WithClock(now_), auth::WithLifetime(hours(8))});
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }

  std::string Issue(Sessions& s) {
    auto token = s.Issue();
    EXPECT_TRUE(token) << token.error().Text();
    return token ? *token : "";
  }

  // Starts a fraction past a full second, so that the truncation of IssuedAt shows. Declared
  // before now_, whose initializer copies it.
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 3, 1, 12, 0, 0, 250));
  // Reads the clock at every call, so one Advance is seen by the signer and the tracker alike.
  auth::Clock now_ = [c = clock_] { return c->Now(); };
  // Shared by all Make calls of a test: a second Sessions draws later bytes and so gets a
  // different key.
  std::shared_ptr<fakes::SequenceSource> entropy_ = std::make_shared<fakes::SequenceSource>();
};

TEST_F(SessionsTest, ConstructionNeedsClockAndRandomness) {
  EXPECT_EQ(CodeOf(NewSessions(nullptr, entropy_).error()), "internal.unavailable");
  EXPECT_EQ(CodeOf(NewSessions(now_, nullptr).error()), "internal.unavailable");
  entropy_->fail = true;
  Error err = NewSessions(now_, entropy_).error();
  EXPECT_EQ(CodeOf(err), "internal.unavailable");
  // The cause stays reachable beneath the "internal.unavailable" answer.
  EXPECT_TRUE(errors::Is(err, fakes::kErrEntropy));
}

TEST_F(SessionsTest, IssuedTokenIsAnAdministratorSessionOfEightHours) {
  auto s = Make();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Lifetime(), hours(8));
  const std::string token = Issue(*s);
  EXPECT_TRUE(token.starts_with("vt1."));
  EXPECT_FALSE(s->Require(token, false));

  auto session = Forger()->Verify(token);
  ASSERT_TRUE(session) << session.error().Text();
  // 13 characters of prefix and 43 of base64url make 56.
  EXPECT_EQ(session->Subject.size(), 56u);
  EXPECT_TRUE(session->Subject.starts_with("server-admin/"));
  EXPECT_EQ(session->Scope, authz::Scope::Platform);
  EXPECT_TRUE(session->Tenant.IsZero());
  EXPECT_EQ(session->Role, authz::Role::Admin);
  EXPECT_EQ(session->Version, 1u);
  EXPECT_EQ(session->IssuedAt, clock_->Now().Truncate(seconds(1)));
  EXPECT_EQ(session->ExpiresAt, session->IssuedAt + hours(8));
  // The clock has not moved, so the difference comes from the random subject.
  EXPECT_NE(Issue(*s), token);

  // Active all along, but never renewed.
  for (int i = 0; i < 39; ++i) {
    // Steps of 12 minutes stay inside the 15-minute idle window; 39 of them reach 7 hours 48
    // minutes.
    clock_->Advance(minutes(12));
    EXPECT_FALSE(s->Require(token, false)) << i;
  }
  // The 40th step makes 8 hours. The idle window is still open, so the refusal comes from the
  // lifetime alone.
  clock_->Advance(minutes(12));
  EXPECT_EQ(CodeOf(s->Require(token, false)), "auth.session_expired");
}

TEST_F(SessionsTest, ForeignAndMalformedTokensAreRequired) {
  auto s = Make();
  // Built before any token is issued, so its key is bytes 33 to 64 of the sequence, not those of
  // s.
  auto other = Make();
  ASSERT_TRUE(s && other);
  std::string token = Issue(*s);
  std::string tampered = token;
  // Picks a letter that is sure to differ from the one it replaces.
  tampered[10] = tampered[10] == 'A' ? 'B' : 'A';
  // The padded token is 1025 characters long, one over the limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"garbage", "garbage"},
      {"over 1024 bytes", token + std::string(1025 - token.size(), 'A')},
      {"tampered", tampered},
      {"of another Sessions", Issue(*other)},
  };
  for (const auto& [name, t] : cases) {
    EXPECT_EQ(CodeOf(s->Require(t, false)), "auth.required") << name;
  }
  EXPECT_EQ(CodeOf(other->Require(token, false)), "auth.required");
}

// The forged tokens all carry a valid signature, so a refusal here comes from the claims check in
// verify, not from the signer.
TEST_F(SessionsTest, OnlyTheAdministratorIdentityIsAccepted) {
  auto s = Make();
  auto forger = Forger();
  ASSERT_TRUE(s && forger);
  // 43 times 'A' decodes to 32 zero bytes, a subject of the right size.
  const std::string good(43, 'A');
  const tenant::ID pharmacy = tenant::MustParse("apotheke");
  struct Case {
    std::string name;
    auth::Identity identity;
    bool accepted;
  };
  auto admin = [](std::string subject) {
    return auth::Identity{std::move(subject), authz::Scope::Platform, {}, authz::Role::Admin, 1};
  };
  // Each refused case departs from the accepted one in a single respect. 42 characters decode to
  // 31 bytes and 44 to 33; '+' is not in the URL alphabet, and a final 'B' sets one of the spare
  // bits that must be zero.
  std::vector<Case> cases = {
      {"the administrator", admin("server-admin/" + good), true},
      {"42 characters", admin("server-admin/" + std::string(42, 'A')), false},
      {"44 characters", admin("server-admin/" + std::string(44, 'A')), false},
      {"standard alphabet", admin("server-admin/+" + std::string(42, 'A')), false},
      {"non-canonical last symbol", admin("server-admin/" + std::string(42, 'A') + "B"), false},
      {"other prefix", admin("server-admim/" + good), false},
      {"no prefix", admin(good), false},
      {"pharmacy scope", {"server-admin/" + good, authz::Scope::Tenant, pharmacy, authz::Role::Admin, 1}, false},
      {"pharmacist", {"server-admin/" + good, authz::Scope::Platform, {}, authz::Role::Pharmacist, 1}, false},
      {"later generation", {"server-admin/" + good, authz::Scope::Platform, {}, authz::Role::Admin, 2}, false},
  };
  for (const Case& c : cases) {
    auto token = forger->Issue(c.identity);
    ASSERT_TRUE(token) << c.name << ": " << token.error().Text();
    // The accepted token never went through Issue: its first check is what enters it in the
    // tracker.
    Error err = s->Require(*token, false);
    if (c.accepted) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else {
      EXPECT_EQ(CodeOf(err), "auth.required") << c.name;
    }
  }
}

TEST_F(SessionsTest, InvalidateAllEndsEarlierTokensOnly) {
  auto s = Make();
  ASSERT_TRUE(s);
  const std::string before = Issue(*s);
  s->InvalidateAll();
  EXPECT_EQ(CodeOf(s->Require(before, false)), "auth.required");
  // Carries generation 2, which the check now expects; the earlier token still says 1.
  const std::string after = Issue(*s);
  EXPECT_FALSE(s->Require(after, false));
  EXPECT_EQ(CodeOf(s->Require(before, true)), "auth.required");
}

TEST_F(SessionsTest, EndSignsOneTokenOut) {
  auto s = Make();
  ASSERT_TRUE(s);
  const std::string ended = Issue(*s);
  const std::string kept = Issue(*s);
  s->End("garbage");
  s->End("");
  s->End(ended);
  // The signature and claims still hold; it is the tracker that refuses, hence the idle timeout
  // and not "auth.required".
  EXPECT_EQ(CodeOf(s->Require(ended, false)), "auth.session_idle_timeout");
  EXPECT_EQ(CodeOf(s->Require(ended, true)), "auth.session_idle_timeout");
  EXPECT_FALSE(s->Require(kept, false));
  // The ended token keeps its entry, so both issued tokens are counted.
  EXPECT_EQ(SessionsTestPeer::Tracked(*s), 2u) << "garbage is not tracked";
}

TEST_F(SessionsTest, OnlyForegroundChecksMoveTheIdleWindow) {
  auto s = Make();
  ASSERT_TRUE(s);
  const std::string polled = Issue(*s);
  const std::string used = Issue(*s);
  clock_->Advance(minutes(10));
  EXPECT_FALSE(s->Require(polled, true));
  EXPECT_FALSE(s->Require(used, false));
  // Minute 15: the background check at minute 10 did not move the window of polled, and reaching
  // exactly 15 minutes ends it.
  clock_->Advance(minutes(5));
  EXPECT_EQ(CodeOf(s->Require(polled, true)), "auth.session_idle_timeout") << "15 minutes after the issue";
  EXPECT_EQ(CodeOf(s->Require(polled, false)), "auth.session_idle_timeout") << "stays ended";
  // Minute 20, inside the window that used opened at minute 10.
  clock_->Advance(minutes(5));
  EXPECT_FALSE(s->Require(used, true)) << "10 minutes after its last foreground check";
  // Minute 25: 15 minutes after the last foreground check, since the background one at minute 20
  // did not count.
  clock_->Advance(minutes(5));
  EXPECT_EQ(CodeOf(s->Require(used, true)), "auth.session_idle_timeout");
}

TEST_F(SessionsTest, TheCallerChoosesTheIdleWindow) {
  auto s = Make();
  ASSERT_TRUE(s);
  const std::string token = Issue(*s);
  clock_->Advance(seconds(59));
  EXPECT_FALSE(s->RequireWithTimeout(token, false, minutes(1)));
  // 118 seconds after the issue, but 59 after the last check, so the one-minute window is still
  // open.
  clock_->Advance(seconds(59));
  EXPECT_FALSE(s->RequireWithTimeout(token, false, minutes(1)));
  clock_->Advance(seconds(60));
  EXPECT_EQ(CodeOf(s->RequireWithTimeout(token, false, minutes(1))), "auth.session_idle_timeout");
  // A window of zero is refused by the tracker as a setting, so the answer is
  // "internal.unavailable" and not a timeout.
  EXPECT_EQ(CodeOf(s->RequireWithTimeout(Issue(*s), false, seconds(0))), "internal.unavailable");
}

TEST_F(SessionsTest, AFullTrackerRefusesNewTokensUntilInvalidated) {
  auto s = Make();
  ASSERT_TRUE(s);
  for (int i = 0; i < 128; ++i) ASSERT_TRUE(s->Issue()) << i;
  auto refused = s->Issue();
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "internal.unavailable");
  EXPECT_TRUE(errors::Is(refused.error(), auth::kErrActivity)) << "the sign-in tells a full tracker apart";
  s->InvalidateAll();
  EXPECT_EQ(SessionsTestPeer::Tracked(*s), 0u);
  EXPECT_FALSE(s->Require(Issue(*s), false));

  // Entries of expired tokens make room.
  for (int i = 1; i < 128; ++i) ASSERT_TRUE(s->Issue()) << i;
  ASSERT_FALSE(s->Issue());
  clock_->Advance(hours(8));
  EXPECT_TRUE(s->Issue());
}

TEST_F(SessionsTest, FailingRandomnessIssuesNothing) {
  auto s = Make();
  ASSERT_TRUE(s);
  entropy_->fail = true;
  auto token = s->Issue();
  ASSERT_FALSE(token);
  EXPECT_EQ(CodeOf(token.error()), "internal.unavailable");
  EXPECT_TRUE(errors::Is(token.error(), fakes::kErrEntropy));
  // The read fails before anything is signed, so no entry is left behind.
  EXPECT_EQ(SessionsTestPeer::Tracked(*s), 0u);
}

TEST_F(SessionsTest, IssueRacingInvalidateAllNeverLeavesAStaleLiveToken) {
  auto s = Make();
  auto forger = Forger();
  ASSERT_TRUE(s && forger);
  constexpr int kIssuers = 4;
  // 4 times 25 tokens stay below the capacity of 128, so a full tracker cannot refuse one even if
  // no invalidation comes between.
  constexpr int kPerIssuer = 25;
  std::vector<std::string> tokens[kIssuers];
  std::vector<std::thread> threads;
  for (int i = 0; i < kIssuers; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kPerIssuer; ++n) {
        auto token = s->Issue();
        // Each thread writes to its own list, which needs no lock.
        if (token) tokens[i].push_back(*token);
      }
    });
  }
  threads.emplace_back([&] {
    for (int n = 0; n < 10; ++n) s->InvalidateAll();
  });
  for (auto& t : threads) t.join();

  const std::uint64_t generation = SessionsTestPeer::Generation(*s);
  // The count starts at 1 and rises by one for each of the 10 calls.
  EXPECT_EQ(generation, 11u);
  for (const auto& list : tokens) {
    EXPECT_EQ(list.size(), static_cast<std::size_t>(kPerIssuer));
    for (const std::string& token : list) {
      auto session = forger->Verify(token);
      ASSERT_TRUE(session) << session.error().Text();
      Error err = s->Require(token, false);
      // How many tokens belong to the last generation depends on the scheduling, so each is judged
      // by the version it carries.
      if (session->Version == generation) {
        EXPECT_FALSE(err) << err.Text();
      } else {
        EXPECT_EQ(CodeOf(err), "auth.required");
      }
    }
  }
}

}  // namespace
}  // namespace veltrano::serveradmin
