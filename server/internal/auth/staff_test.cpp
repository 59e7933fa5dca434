/*
 * These tests run the staff check-in signer from issuing a token, through verifying it, to
 * checking the PIN hash it was bound to. The fixture gives the signer a fixed key and a clock that
 * the tests move by hand, so tokens and expiry times are exact. Refusals are tested with payloads
 * that are built byte by byte and then sealed with the real key and label, which gets them past
 * the signature check to the rule under test. Other cases take a good token and damage it, or use
 * a neighbouring token type or label.
 */
#include "server/internal/auth/staff.h"

#include <mutex>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/labels.h"
#include "server/internal/auth/pin.h"

namespace veltrano::auth {

// The factory hands out a const signer and its clock is private, so the clock can only be replaced
// from inside an option, while the signer is still mutable. The Error return type lets SetClock
// serve directly as the result of such an option.
class StaffSignerTestPeer {
 public:
  static Error SetClock(StaffSigner& s, Clock now) {
    s.now_ = std::move(now);
    return {};
  }
};

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const tenant::ID kA = tenant::MustParse("apotheke-a");
constexpr std::string_view kHash =
    "$argon2id$v=19$m=19456,t=2,p=1$dmVsdHJhbm9zYWx0MTIzNA$UfGPxWdEym9FJvIMA8IZfTHrMfa7X+AWsMDEPe1BRTE";

// Bytes 0 to 31, exactly the 32-byte minimum. The string is created with its length first because
// the key contains a zero byte.
std::string TestKey() {
  std::string k(32, '\0');
  for (int i = 0; i < 32; ++i) k[i] = static_cast<char>(i);
  return k;
}

// Unwraps a result or throws with the error text, so a failed setup step ends the test with its
// reason instead of reading an absent value.
template <class T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().Text());
  return std::move(*r);
}

StaffIdentity Filler() { return {"staff-7", kA, std::string(kHash)}; }

// The fields of a payload, each replaceable to forge a malformed one.
struct Fields {
  // The first three members are also set by position, as in Fields{2, now, now + 3600}, so their
  // order matters. Both times are Unix seconds.
  int version = 2;
  std::int64_t issued = 0;
  std::int64_t expires = 0;
  std::string account = "staff-7";
  // A negative length means the true size of the string. Any other value is written as it stands,
  // which makes the length byte disagree with the data.
  int account_len = -1;
  std::string pharmacy = "apotheke-a";
  int pharmacy_len = -1;
};

// Layout: version byte, two 8-byte big-endian times, 32-byte PIN digest, then account and
// pharmacy, each behind a one-byte length. The defaults give 1 + 8 + 8 + 32 + 1 + 7 + 1 + 10 = 68
// bytes.
std::string Payload(const Fields& f) {
  std::string p;
  p.push_back(static_cast<char>(f.version));
  p += codec::BigEndian(static_cast<std::uint64_t>(f.issued));
  p += codec::BigEndian(static_cast<std::uint64_t>(f.expires));
  // A filler digest is enough here: Verify has no PIN hash to compare it with, and only CheckPIN
  // does that.
  p += std::string(32, 'd');
  p.push_back(static_cast<char>(f.account_len < 0 ? f.account.size() : f.account_len));
  p += f.account;
  p.push_back(static_cast<char>(f.pharmacy_len < 0 ? f.pharmacy.size() : f.pharmacy_len));
  p += f.pharmacy;
  return p;
}

class StaffTest : public ::testing::Test {
 protected:
  // The clock starts at 0.9 s past the full second, so the tests also show that issue times are
  // cut to whole seconds.
  StaffTest() : now_(time::Date(2026, 3, 1, 12, 0, 0, 900'000'000)) {
    signer_ =
        Must(NewStaffSigner(TestKey(), {[this](StaffSigner& s) { return StaffSignerTestPeer::SetClock(s, Clock()); }}));
  }

  // The closure reads now_ through the fixture on each call, so SetNow also affects a signer that
  // is already built. The return type needs its namespace because this method hides the type of
  // the same name.
  auth::Clock Clock() {
    return [this] {
      std::lock_guard lock(mu_);
      return now_;
    };
  }
  void SetNow(time::Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }

  // Uses the signer's own key and label, so the signature is valid and a refusal must come from
  // the payload checks.
  std::string Forge(std::string_view payload) {
    return std::string(kStaffPrefix) + Must(macEnvelope(TestKey(), detail::kStaffLabel).seal(payload));
  }

  std::mutex mu_;
  time::Time now_;
  std::shared_ptr<const StaffSigner> signer_;
};

// An empty reason skips the comparison of the cause. The ASSERT lines leave only this helper, not
// the calling test.
void ExpectRefused(const Error& err, std::string_view code, std::string_view reason, const std::string& name) {
  ASSERT_TRUE(err) << name;
  auto ae = apperr::From(err);
  ASSERT_TRUE(ae.has_value()) << name << ": " << err.Text();
  EXPECT_EQ(ae->Code(), code) << name;
  EXPECT_EQ(ae->Status(), 401) << name;
  if (!reason.empty()) {
    EXPECT_EQ(ae->Cause().Text(), "auth: unreadable session token: " + std::string(reason)) << name;
  }
}

// Pins both labels, the payload layout and the PIN digest framing.
TEST_F(StaffTest, GoldenToken) {
  // Comparing the whole string works because key, clock and identity are fixed and issuing adds
  // nothing random.
  EXPECT_EQ(Must(signer_->Issue(Filler())),
            "vtt2.AgAAAABppCpAAAAAAGmkYoBfCFxkAF5Vgn8_CEGB10QafkCwVNqHMvQwwHyoeDHUEwdzdGFmZi03CmFwb3RoZWtlLWE."
            "Z8zvUJkC6PfYwS7jbOlqqvrvP56rqbor8er40FuInKM");
}

TEST_F(StaffTest, VerifiesUntilExpiry) {
  const std::string token = Must(signer_->Issue(Filler()));
  const StaffSession s = Must(signer_->Verify(token));
  EXPECT_EQ(s.AccountID, "staff-7");
  EXPECT_EQ(s.Tenant, kA);
  EXPECT_EQ(s.IssuedAt, time::Date(2026, 3, 1, 12, 0, 0));
  EXPECT_EQ(s.ExpiresAt, time::Date(2026, 3, 1, 16, 0, 0));
  EXPECT_EQ(signer_->TTL(), hours(4));
  // CheckPIN returns an Error, which is false when there is none, so EXPECT_FALSE means the PIN
  // hash still matches.
  EXPECT_FALSE(signer_->CheckPIN(kHash, s));
  EXPECT_TRUE(s.BindsTenant(kA));
  EXPECT_FALSE(s.BindsTenant(tenant::MustParse("apotheke-b")));
  EXPECT_FALSE(s.BindsTenant(tenant::PlatformScope));
  EXPECT_FALSE(s.BindsTenant(tenant::ID()));
  // The end is exclusive: a token issued at 12:00:00 for four hours verifies at 15:59:59 and is
  // refused at 16:00:00.
  SetNow(time::Date(2026, 3, 1, 15, 59, 59));
  EXPECT_TRUE(signer_->Verify(token));
  SetNow(time::Date(2026, 3, 1, 16, 0, 0));
  auto expired = signer_->Verify(token);
  ASSERT_FALSE(expired);
  ExpectRefused(expired.error(), "auth.session_expired", "", "expired");
  EXPECT_TRUE(errors::Is(expired.error(), kErrSessionExpired));
}

// Verify parses the pharmacy back from its text, so an ID that can be issued must also get through
// that parser.
TEST_F(StaffTest, ReservedPharmacyVerifiesRightAfterIssue) {
  StaffIdentity demo = Filler();
  demo.Tenant = tenant::Demo();
  const StaffSession s = Must(signer_->Verify(Must(signer_->Issue(demo))));
  EXPECT_EQ(s.Tenant, tenant::Demo());
}

TEST_F(StaffTest, NewPINHashEndsTheCheckIn) {
  const std::string first = Must(HashPIN("2468"));
  StaffIdentity id = Filler();
  id.PINHash = first;
  const StaffSession s = Must(signer_->Verify(Must(signer_->Issue(id))));
  EXPECT_FALSE(signer_->CheckPIN(first, s));
  // Hashing the same PIN again is expected to give a different string, and the binding is to the
  // string, not to the digits. Even setting an unchanged PIN anew therefore ends the check-in.
  const std::string again = Must(HashPIN("2468"));
  EXPECT_EQ(signer_->CheckPIN(again, s).Text(), "auth: the station PIN changed after the check-in");
  EXPECT_TRUE(signer_->CheckPIN("", s));
  // A session that never came from Verify has an empty digest and must not match.
  EXPECT_TRUE(signer_->CheckPIN(first, StaffSession{}));
  // The same hash under another account or pharmacy is another digest.
  StaffSession other = s;
  // The copy keeps the digest made for staff-7, while CheckPIN computes one for staff-8, so the
  // two differ.
  other.AccountID = "staff-8";
  EXPECT_TRUE(signer_->CheckPIN(first, other));
}

TEST_F(StaffTest, IssueForLifetimeBounds) {
  EXPECT_TRUE(signer_->IssueFor(Filler(), hours(1)));
  EXPECT_TRUE(signer_->IssueFor(Filler(), hours(24)));
  auto short_life = signer_->IssueFor(Filler(), minutes(59));
  ASSERT_FALSE(short_life);
  EXPECT_EQ(short_life.error().Text(),
            "auth: unusable session signer: station lifetime 59m0s is outside [1h0m0s, 24h0m0s]");
  auto long_life = signer_->IssueFor(Filler(), hours(24) + seconds(1));
  ASSERT_FALSE(long_life);
  EXPECT_EQ(long_life.error().Text(),
            "auth: unusable session signer: station lifetime 24h0m1s is outside [1h0m0s, 24h0m0s]");
}

TEST_F(StaffTest, IdentityRefusals) {
  auto with = [](auto change) {
    StaffIdentity id = Filler();
    change(id);
    return id;
  };
  // An empty text means that only the error class is compared. The zero tenant is such a case, and
  // its underlying error is checked after the loop.
  const struct {
    StaffIdentity id;
    std::string want;
  } cases[] = {
      {with([](StaffIdentity& i) { i.AccountID = ""; }), "auth: unusable session signer: no account"},
      {with([](StaffIdentity& i) { i.AccountID = std::string(65, 'a'); }),
       "auth: unusable session signer: account id is 65 bytes, at most 64"},
      {with([](StaffIdentity& i) { i.Tenant = tenant::ID(); }), ""},
      {with([](StaffIdentity& i) { i.Tenant = tenant::PlatformScope; }),
       "auth: unusable session signer: a station belongs to a pharmacy, not to the platform"},
      {with([](StaffIdentity& i) { i.PINHash = ""; }), "auth: unusable session signer: no PIN to bind the check-in to"},
  };
  for (const auto& c : cases) {
    auto token = signer_->Issue(c.id);
    ASSERT_FALSE(token) << c.want;
    EXPECT_TRUE(errors::Is(token.error(), kErrUnusableSigner));
    if (!c.want.empty()) {
      EXPECT_EQ(token.error().Text(), c.want);
    }
  }
  auto no_tenant = signer_->Issue(with([](StaffIdentity& i) { i.Tenant = tenant::ID(); }));
  EXPECT_TRUE(errors::Is(no_tenant.error(), tenant::kErrInvalid)) << no_tenant.error().Text();
  auto short_key = NewStaffSigner(std::string(31, 'k'));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().Text(), "auth: unusable session signer: signing key is 31 bytes, at least 32 required");
}

TEST_F(StaffTest, VerifyRefusals) {
  const std::int64_t now = time::Date(2026, 3, 1, 12, 0, 0).Unix();
  // Starts from a valid one-hour token, so each case breaks only what its change touches.
  auto forged = [&](auto change) {
    Fields f;
    f.issued = now;
    f.expires = now + 3600;
    change(f);
    return Forge(Payload(f));
  };
  const std::string good = Must(signer_->Issue(Filler()));
  const std::string session_token =
      Must(Must(NewSigner(TestKey()))->Issue(Identity{"acct-1", authz::Scope::Tenant, kA, authz::Role::Pharmacist, 3}));
  const struct {
    const char* name;
    std::string token;
    std::string reason;
  } cases[] = {
      {"short payload", Forge(Payload(Fields{}).substr(0, 50)), "payload too short"},
      {"version byte", forged([](Fields& f) { f.version = 1; }), "unknown payload version"},
      {"truncated account", forged([](Fields& f) { f.account_len = 40; }), "truncated account id"},
      {"trailing pharmacy byte", forged([](Fields& f) { f.pharmacy_len = 9; }), "truncated or trailing pharmacy"},
      {"missing pharmacy byte", forged([](Fields& f) { f.pharmacy_len = 11; }), "truncated or trailing pharmacy"},
      {"pharmacy grammar", forged([](Fields& f) { f.pharmacy = "Apotheke"; }), "pharmacy does not parse"},
      {"empty pharmacy", forged([](Fields& f) { f.pharmacy = ""; }), "pharmacy does not parse"},
      {"platform", forged([](Fields& f) { f.pharmacy = "__platform__"; }), "station token carries the platform scope"},
      {"empty account", forged([](Fields& f) { f.account = ""; }), "empty account id"},
      {"61 s ahead", forged([&](Fields& f) {
         // The expiry moves along so that it stays after the issue time and within 24 hours,
         // leaving the clock skew as the only broken rule.
         f.issued = now + 61;
         f.expires = now + 7200;
       }),
       "issued in the future"},
      {"expires at issue", forged([&](Fields& f) { f.expires = f.issued; }), "expires before it was issued"},
      {"25-hour lifetime", forged([&](Fields& f) { f.expires = now + 25 * 3600; }),
       "station lifetime exceeds the absolute maximum"},
      {"vtt1", "vtt1." + good.substr(5), "a vtt1 station token from before the PIN binding"},
      {"session token", session_token, "wrong station token prefix"},
      {"changed signature", good.substr(0, good.size() - 1) + (good.back() == 'A' ? "B" : "A"),
       "signature does not verify"},
      {"session label",
       std::string(kStaffPrefix) +
           Must(macEnvelope(TestKey(), detail::kSessionLabel).seal(Payload(Fields{2, now, now + 3600}))),
       "signature does not verify"},
  };
  for (const auto& c : cases) {
    auto s = signer_->Verify(c.token);
    ASSERT_FALSE(s) << c.name;
    ExpectRefused(s.error(), "auth.required", c.reason, c.name);
  }
  // The clock skew allows 60 s; the 1-hour minimum binds only the issuer.
  EXPECT_TRUE(signer_->Verify(forged([&](Fields& f) {
    f.issued = now + 60;
    f.expires = now + 3600;
  })));
  // Half an hour is below what IssueFor grants, yet Verify accepts it.
  EXPECT_TRUE(signer_->Verify(forged([&](Fields& f) { f.expires = now + 1800; })));
}

}  // namespace
}  // namespace veltrano::auth
