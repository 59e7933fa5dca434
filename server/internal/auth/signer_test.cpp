/*
 * Exercises session signers from issue to refusal, along with session binding and cookie options.
 * The fixture holds a plain signer and a device-bound one derived from it, both driven by an
 * adjustable clock and a fixed random source, so whole tokens can be compared byte for byte. To
 * reach decoding rules that an honest signer never triggers, helpers build raw payloads and seal
 * them with the real key and label. The tables then pin the exact error text or reason, so a case
 * cannot pass by being refused at the wrong step.
 */
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/auth.h"
#include "server/internal/auth/labels.h"

namespace veltrano::auth {

// Opens two private parts to the tests: the MAC key, needed to seal forged device tokens, and
// derivation without an enrollment id, which ForEnrollment never asks for.
class SignerTestPeer {
 public:
  static const std::string& Key(const Signer& s) { return s.envelope_.key(); }
  static Result<std::shared_ptr<const Signer>> ForDevice(const Signer& s, const tenant::ID& pharmacy,
                                                         std::string_view device_id) {
    return s.forDeviceBinding(pharmacy, device_id, nullptr);
  }
};

namespace {

using std::chrono::hours;
using std::chrono::seconds;

const tenant::ID kA = tenant::MustParse("apotheke-a");
const tenant::ID kB = tenant::MustParse("apotheke-b");
// Exactly 32 lower-case hex digits, the one form ForEnrollment accepts. The refusal cases are made
// by changing it slightly.
constexpr std::string_view kEnrollment = "0123456789abcdef0123456789abcdef";

// The bytes 0 to 31 in order, which is just the minimum key size. The golden values depend on this
// key.
std::string TestKey() {
  std::string k(32, '\0');
  for (int i = 0; i < 32; ++i) k[i] = static_cast<char>(i);
  return k;
}

Identity Pharmacist() { return {"acct-1", authz::Scope::Tenant, kA, authz::Role::Pharmacist, 3}; }

// Fills every read with one byte value; fails when told to.
class FixedSource : public rand::Source {
 public:
  explicit FixedSource(std::uint8_t b) : b_(b) {}
  Error Read(std::span<std::uint8_t> buf) override {
    if (fail) return errors::New("short read");
    for (auto& x : buf) x = b_;
    return {};
  }
  // Atomic because a test may set it without holding the lock under which the signer calls Read.
  std::atomic<bool> fail{false};

 private:
  std::uint8_t b_;
};

class SignerTest : public ::testing::Test {
 protected:
  // The 900 ms fraction is there to show that issue times are cut to the whole second, not rounded
  // up to 12:00:01.
  SignerTest() : now_(time::Date(2026, 3, 1, 12, 0, 0, 900'000'000)) {
    source_ = std::make_shared<FixedSource>(0xA5);
    signer_ = Must(NewSigner(TestKey(), {WithClock(Clock()), WithRandom(source_)}));
    // Derived from signer_, so it shares source_ as well as the clock; making source_ fail later
    // affects this signer too.
    device_ = Must(signer_->ForEnrollment(kA, "station-7", kEnrollment));
  }

  // Throws instead of asserting because it has to return a value, which the ASSERT macros do not
  // allow in a non-void function.
  template <class T>
  static T Must(Result<T> r) {
    if (!r) throw std::runtime_error(r.error().Text());
    return std::move(*r);
  }

  // The member function hides the type of the same name, hence the qualified return type. The
  // returned function keeps a pointer to the fixture, so signers built with it must not be used
  // after the fixture is gone.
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

  // Guards now_, which the parallel test reads from several threads through the clock.
  std::mutex mu_;
  time::Time now_;
  std::shared_ptr<FixedSource> source_;
  std::shared_ptr<const Signer> signer_;
  std::shared_ptr<const Signer> device_;
};

// The code and, for "auth.required", the reason inside the cause.
void ExpectRefused(const Error& err, std::string_view code, std::string_view reason, const std::string& name) {
  // A failed ASSERT leaves only this helper, not the calling test, so a table loop goes on to its
  // next case. The name identifies the case in the output.
  ASSERT_TRUE(err) << name;
  auto ae = apperr::From(err);
  ASSERT_TRUE(ae.has_value()) << name << ": " << err.Text();
  EXPECT_EQ(ae->Code(), code) << name;
  EXPECT_EQ(ae->Status(), 401) << name;
  // With an empty reason only the code and status are checked, as for expired sessions, whose
  // cause is a different sentinel.
  if (!reason.empty()) {
    EXPECT_TRUE(errors::Is(err, kErrUnreadableToken)) << name;
    EXPECT_EQ(ae->Cause().Text(), "auth: unreadable session token: " + std::string(reason)) << name;
  }
}

// Key, clock and nonce are fixed, so the output is fully determined. A change to payload layout,
// label, prefix or key derivation shows up here, and would equally stop tokens already issued from
// verifying.
TEST_F(SignerTest, GoldenTokens) {
  EXPECT_EQ(codec::HexEncode(SignerTestPeer::Key(*device_)),
            "c65a7da6f408197c4f76f48bd6269c8eeb3933e80855befb52b07a80cf57ed6e");
  EXPECT_EQ(Must(signer_->Issue(Pharmacist())),
            "vt1.AQICAAAAAAAAAAMAAAAAaaQqQAAAAABpy7dABmFjY3QtMQphcG90aGVrZS1h."
            "pgNEuWn5YvF0sF9-G2MjoHTEjgtaxeWfQvT0N3OVEZ0");
  EXPECT_EQ(
      Must(device_->Issue(Pharmacist())),
      "vtd1.paWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaWlpaUBAgIAAAAAAAAAAwAAAABppCpAAAAAAGnLt0AGYWNjdC0xCmFwb3RoZWtlLWE."
      "9Awdu7hgadLV5QW3CjQjythi13qgU8ioL-_Z11cZmPw");
}

TEST_F(SignerTest, IssuedTokenVerifiesUntilExpiry) {
  for (const auto& s : {signer_, device_}) {
    // The previous pass left the clock at the expiry, so it is set back before the second signer
    // issues.
    SetNow(time::Date(2026, 3, 1, 12, 0, 0, 900'000'000));
    const std::string token = Must(s->Issue(Pharmacist()));
    Session got = Must(s->Verify(token));
    EXPECT_EQ(got.Subject, "acct-1");
    EXPECT_EQ(got.Scope, authz::Scope::Tenant);
    EXPECT_EQ(got.Tenant, kA);
    EXPECT_EQ(got.Role, authz::Role::Pharmacist);
    EXPECT_EQ(got.Version, 3u);
    // The fraction of the clock is gone, and the default lifetime of 30 days leads from 1 March to
    // 31 March at the same time of day.
    EXPECT_EQ(got.IssuedAt, time::Date(2026, 3, 1, 12, 0, 0));
    EXPECT_EQ(got.ExpiresAt, time::Date(2026, 3, 31, 12, 0, 0));

    // Verify compares whole seconds, so 11:59:59.999999999 counts as 11:59:59 and the token is
    // still good. One nanosecond later it has expired.
    SetNow(time::Date(2026, 3, 31, 11, 59, 59, 999'999'999));
    EXPECT_TRUE(s->Verify(token).has_value());
    SetNow(time::Date(2026, 3, 31, 12, 0, 0));
    auto expired = s->Verify(token);
    ASSERT_FALSE(expired.has_value());
    ExpectRefused(expired.error(), "auth.session_expired", "", "expired");
    EXPECT_TRUE(errors::Is(expired.error(), kErrSessionExpired));
  }
}

TEST_F(SignerTest, AnyChangedByteIsRefused) {
  for (const auto& s : {signer_, device_}) {
    const std::string token = Must(s->Issue(Pharmacist()));
    for (std::size_t i = 0; i < token.size(); ++i) {
      // Two letters of the base64url alphabet, the separator, the padding sign and a byte outside
      // ASCII. Between them they alter the value, move the split between payload and MAC, or break
      // the text form, at each position including the prefix.
      for (const char c : {'A', 'B', '.', '=', '\xff'}) {
        // Writing the same character back would leave a good token, which rightly verifies.
        if (token[i] == c) continue;
        std::string changed = token;
        changed[i] = c;
        auto got = s->Verify(changed);
        ASSERT_FALSE(got.has_value()) << "position " << i;
        EXPECT_TRUE(apperr::HasCode(got.error(), "auth.required")) << "position " << i << ": " << got.error().Text();
      }
    }
  }
}

// The fixture clock stands still, so both tokens of a pair fall in the same second and only a
// nonce can make them differ.
TEST_F(SignerTest, SameSecondPlainTokensMatchDeviceTokensNever) {
  EXPECT_EQ(Must(signer_->Issue(Pharmacist())), Must(signer_->Issue(Pharmacist())));
  // This signer keeps the system random source. The fixed source would hand out equal nonces and
  // make the device tokens equal as well.
  auto random = Must(NewSigner(TestKey(), {WithClock(Clock())}));
  auto dev = Must(random->ForEnrollment(kA, "station-7", kEnrollment));
  EXPECT_NE(Must(dev->Issue(Pharmacist())), Must(dev->Issue(Pharmacist())));
}

// Free functions such as Forge cannot use the fixture's protected member of the same name. Inside
// the fixture's tests the member hides this one.
template <class T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().Text());
  return std::move(*r);
}

// A token over payload (raw bytes) sealed like the signer would, so every decoding rule can be reached.
std::string Forge(std::string_view prefix, std::string_view key, std::string_view label, std::string_view payload) {
  // With the right key and label the MAC is good, so Verify gets past the envelope and the decoder
  // has to judge the payload itself.
  return std::string(prefix) + Must(macEnvelope(std::string(key), label).seal(payload));
}

// The defaults describe a session that decodes once the times are filled in, so a case changes
// just the field it is about.
struct Fields {
  // These are wire codes, written as numbers so that cases can also use undeclared ones. The cases
  // below treat scope 1 as platform and 2 as tenant.
  std::uint8_t version = 1, scope = 2, role = 2;
  std::uint64_t counter = 3;
  std::int64_t issued = 0, expires = 0;
  std::string subject = "acct-1";
  std::string tenant = "apotheke-a";
  int tenant_len = -1;  // the length byte; -1: the true length
};

// Three single bytes, three 8-byte big-endian numbers, then subject and tenant, each behind a
// length byte. The fixed part is 3 + 24 + 2 = 29 bytes, and the defaults add 6 and 10 for a total
// of 45.
std::string Payload(const Fields& f) {
  std::string p;
  p.push_back(static_cast<char>(f.version));
  p.push_back(static_cast<char>(f.scope));
  p.push_back(static_cast<char>(f.role));
  p += codec::BigEndian(f.counter);
  p += codec::BigEndian(static_cast<std::uint64_t>(f.issued));
  p += codec::BigEndian(static_cast<std::uint64_t>(f.expires));
  p.push_back(static_cast<char>(f.subject.size()));
  p += f.subject;
  p.push_back(static_cast<char>(f.tenant_len < 0 ? f.tenant.size() : static_cast<std::size_t>(f.tenant_len)));
  p += f.tenant;
  return p;
}

TEST_F(SignerTest, VerifyRefusals) {
  const std::string key = TestKey();
  const std::string good = Must(signer_->Issue(Pharmacist()));
  const std::string device_token = Must(device_->Issue(Pharmacist()));
  // The prefix "vt1." is 4 characters long and the last dot separates the MAC, so this is the
  // payload text between them.
  const std::string payload_text = good.substr(4, good.rfind('.') - 4);
  const std::string mac = good.substr(good.rfind('.') + 1);
  const std::int64_t now = time::Date(2026, 3, 1, 12, 0, 0).Unix();
  const std::int64_t day = 86400;
  // A time of 0 stands for the usual one: issued now, expiring 30 days after issue. A case
  // therefore cannot ask for a literal 0.
  auto plain = [&](Fields f) {
    if (f.issued == 0) f.issued = now;
    if (f.expires == 0) f.expires = f.issued + 30 * day;
    return Forge("vt1.", key, detail::kSessionLabel, Payload(f));
  };
  auto raw = [&](std::string_view payload) { return Forge("vt1.", key, detail::kSessionLabel, payload); };
  // The MAC covers the encoded text rather than the bytes behind it, so text that is not base64url
  // can still carry a good MAC. "AAAAA" is such a text, as five characters are one too many for a
  // group of four and one too few for the next.
  auto sealed_text = [&](std::string_view text) {
    // The MAC over an arbitrary payload text, valid or not as base64url.
    auto sum = Must(detail::HMACSHA256(key, {detail::kSessionLabel, std::string_view("\0", 1), text}));
    return "vt1." + std::string(text) + "." +
           codec::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
  };
  std::string changed_mac = good;
  // Not the last character: 43 characters hold 258 bits for a 256-bit MAC, so the last one has two
  // spare bits. Here all six bits belong to the MAC. The choice between 'A' and 'B' makes sure the
  // character really changes.
  changed_mac[changed_mac.size() - 5] = changed_mac[changed_mac.size() - 5] == 'A' ? 'B' : 'A';

  Fields truncated_tenant;
  // The tenant has 10 bytes. A stated length of 11 runs past the end, while 9 below leaves one
  // byte over; both give the same reason.
  truncated_tenant.tenant_len = 11;
  Fields trailing_tenant;
  trailing_tenant.tenant_len = 9;
  Fields version0;
  version0.counter = 0;
  Fields scope3;
  scope3.scope = 3;
  Fields role0;
  role0.role = 0;
  Fields platform_tenant;
  // The default tenant stays in place, and that is what a platform session may not carry.
  platform_tenant.scope = 1;
  Fields bad_grammar;
  bad_grammar.tenant = "Apotheke";
  Fields empty_subject;
  empty_subject.subject = "";
  Fields v2;
  v2.version = 2;
  Fields ahead60;
  // Sixty seconds ahead is the last accepted issue time, which leaves room for clocks that differ
  // a little; 61 is refused.
  ahead60.issued = now + 60;
  Fields ahead61;
  ahead61.issued = now + 61;
  Fields long_life;
  long_life.expires = now + 90 * day + 1;
  Fields max_life;
  // Exactly 90 days long, but moved back so that 10 seconds remain. A lifetime at the limit is
  // thus tested apart from expiry and from a future issue time.
  max_life.issued = now - 90 * day + 10;
  max_life.expires = now + 10;
  Fields backwards;
  // Equal to the issue time, so the lifetime is zero. This gets a refusal of its own instead of
  // counting as expired.
  backwards.expires = now;
  Fields before_expiry;
  // The issue time lies in the past, so the lifetime stays positive and only the distance to
  // expiry decides: one second left here, none in the next case.
  before_expiry.issued = now - 10;
  before_expiry.expires = now + 1;
  Fields at_expiry;
  at_expiry.issued = now - 10;
  at_expiry.expires = now;
  Fields hostile_times;
  // The difference of these two does not fit a signed 64-bit number. The case expects the lifetime
  // refusal, not a wrapped result that looks short. Neither value is 0, so plain leaves both
  // alone.
  hostile_times.issued = INT64_MIN;
  hostile_times.expires = INT64_MAX;

  struct Case {
    std::string name;
    std::string token;
    std::string code;    // empty: verifies
    std::string reason;  // for "auth.required"
    // Null selects the plain signer_.
    const Signer* signer = nullptr;
  };
  // Several reasons depend on the order of the checks. An extra payload character fails at the
  // signature, since the MAC is compared before the text is decoded. A short payload has 28 bytes,
  // one below the fixed part. The truncated subject is cut at 30 bytes, which keeps the length
  // byte 6 but only two bytes of the subject.
  const std::vector<Case> cases = {
      {"changed MAC character", changed_mac, "auth.required", "signature does not verify"},
      {"padded MAC", good + "=", "auth.required", "malformed signature"},
      {"MAC of 42", good.substr(0, good.size() - 1), "auth.required", "malformed signature"},
      {"MAC of 44", good + "A", "auth.required", "malformed signature"},
      {"extra payload character", "vt1." + payload_text + "A." + mac, "auth.required", "signature does not verify"},
      {"padded payload", "vt1." + payload_text + "=." + mac, "auth.required", "malformed payload"},
      {"no dot", "vt1." + payload_text, "auth.required", "missing payload or signature"},
      {"empty payload", "vt1.." + mac, "auth.required", "missing payload or signature"},
      {"empty MAC", "vt1." + payload_text + ".", "auth.required", "missing payload or signature"},
      {"payload not base64url", sealed_text("AAAAA"), "auth.required", "payload is not base64url"},
      {"device token at plain signer", device_token, "auth.required", "wrong format prefix"},
      {"plain token at device signer", good, "auth.required", "wrong format prefix", device_.get()},
      {"empty token", "", "auth.required", "wrong format prefix"},
      {"short payload", raw(std::string(28, '\x01')), "auth.required", "payload too short"},
      {"version 2", plain(v2), "auth.required", "unknown payload version"},
      {"unknown scope", plain(scope3), "auth.required", "unknown scope code"},
      {"unknown role", plain(role0), "auth.required", "unknown role code"},
      {"session version zero", plain(version0), "auth.required", "session version zero"},
      {"truncated subject", raw(Payload(Fields{}).substr(0, 30)), "auth.required", "truncated subject"},
      {"truncated tenant", plain(truncated_tenant), "auth.required", "truncated or trailing tenant"},
      {"trailing tenant", plain(trailing_tenant), "auth.required", "truncated or trailing tenant"},
      {"platform session with tenant", plain(platform_tenant), "auth.required", "platform session carries a tenant"},
      {"bad tenant grammar", plain(bad_grammar), "auth.required", "tenant does not parse"},
      {"empty subject", plain(empty_subject), "auth.required", "empty subject"},
      {"issued 60 s ahead", plain(ahead60), "", ""},
      {"issued 61 s ahead", plain(ahead61), "auth.required", "issued in the future"},
      {"lifetime 90 d + 1 s", plain(long_life), "auth.required", "lifetime exceeds the absolute maximum"},
      {"lifetime 90 d", plain(max_life), "", ""},
      {"expires at issue", plain(backwards), "auth.required", "expires before it was issued"},
      {"hostile times", plain(hostile_times), "auth.required", "lifetime exceeds the absolute maximum"},
      {"one second before expiry", plain(before_expiry), "", ""},
      {"at expiry", plain(at_expiry), "auth.session_expired", ""},
      {"device nonce missing", Forge("vtd1.", SignerTestPeer::Key(*device_), detail::kDeviceSessionLabel, "short"),
       "auth.required", "device nonce is missing", device_.get()},
  };
  for (const auto& c : cases) {
    const Signer& s = c.signer != nullptr ? *c.signer : *signer_;
    auto got = s.Verify(c.token);
    if (c.code.empty()) {
      // The message is built only when the expectation fails, so error() is not read on a good
      // result.
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    ExpectRefused(got.error(), c.code, c.reason, c.name);
  }
}

TEST_F(SignerTest, DeviceSignerRefusesOtherPharmacyAndOtherWorkstation) {
  // A session of another pharmacy under the right key: the bare sentinel, no code.
  Fields other;
  // Sealed below with this device's own key and label. Prefix, MAC and decoding all succeed, which
  // leaves the pharmacy binding as the only thing that can refuse the token.
  other.tenant = "apotheke-b";
  other.issued = time::Date(2026, 3, 1, 12, 0, 0).Unix();
  other.expires = other.issued + 3600;
  const std::string token =
      Forge("vtd1.", SignerTestPeer::Key(*device_), detail::kDeviceSessionLabel, std::string(32, 'n') + Payload(other));
  auto got = device_->Verify(token);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "auth: unreadable session token");
  // No application error is wrapped here, so callers looking for a code find none, unlike the
  // refusals in the table above.
  EXPECT_FALSE(apperr::From(got.error()).has_value());

  // One signer differs only in device id, the other only in enrollment id. Either change gives
  // another key, so a token of device_ already fails at the signature.
  auto other_station = Must(signer_->ForEnrollment(kA, "station-8", kEnrollment));
  auto other_enrollment = Must(signer_->ForEnrollment(kA, "station-7", "ffffffffffffffffffffffffffffffff"));
  const std::string mine = Must(device_->Issue(Pharmacist()));
  for (const auto& s : {other_station, other_enrollment}) {
    auto r = s->Verify(mine);
    ASSERT_FALSE(r.has_value());
    ExpectRefused(r.error(), "auth.required", "signature does not verify", "other workstation");
  }
}

TEST_F(SignerTest, IssueRefusals) {
  // One byte over the limit of 64.
  const std::string too_long(65, 's');
  struct Case {
    std::string name;
    Identity identity;
    std::string want;
    const Signer* signer = nullptr;
  };
  // Validate runs first and explains what is wrong with the identity. The two device cases hold
  // valid identities and fail the binding test after it, which returns the bare sentinel without
  // details.
  const std::vector<Case> cases = {
      {"no subject",
       {"", authz::Scope::Tenant, kA, authz::Role::Admin, 1},
       "auth: unusable session signer: no subject"},
      {"65-byte subject",
       {too_long, authz::Scope::Tenant, kA, authz::Role::Admin, 1},
       "auth: unusable session signer: subject is 65 bytes, at most 64"},
      {"undeclared role",
       {"a", authz::Scope::Tenant, kA, authz::Role{9}, 1},
       "auth: unusable session signer: role role(invalid:9) has no wire code"},
      {"version 0",
       {"a", authz::Scope::Tenant, kA, authz::Role::Admin, 0},
       "auth: unusable session signer: session version must be greater than zero"},
      {"platform with tenant",
       {"a", authz::Scope::Platform, kA, authz::Role::Admin, 1},
       "auth: unusable session signer: a platform session carries no tenant"},
      {"tenant scope empty",
       {"a", authz::Scope::Tenant, {}, authz::Role::Admin, 1},
       "auth: unusable session signer: tenant: invalid identifier: empty tenant scope"},
      {"tenant scope platform",
       {"a", authz::Scope::Tenant, tenant::PlatformScope, authz::Role::Admin, 1},
       "auth: unusable session signer: tenant scope holds the platform identifier"},
      {"scope unset",
       {"a", authz::Scope{0}, kA, authz::Role::Admin, 1},
       "auth: unusable session signer: scope was never set"},
      {"device signer, other pharmacy",
       {"a", authz::Scope::Tenant, kB, authz::Role::Admin, 1},
       "auth: unusable session signer",
       device_.get()},
      {"device signer, platform",
       {"a", authz::Scope::Platform, {}, authz::Role::Admin, 1},
       "auth: unusable session signer",
       device_.get()},
  };
  for (const auto& c : cases) {
    const Signer& s = c.signer != nullptr ? *c.signer : *signer_;
    auto got = s.Issue(c.identity);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
    EXPECT_TRUE(errors::Is(got.error(), kErrUnusableSigner)) << c.name;
  }
  // A platform identity is fine for the plain signer.
  EXPECT_TRUE(signer_->Issue({"root", authz::Scope::Platform, {}, authz::Role::Admin, 1}).has_value());
}

TEST_F(SignerTest, FailedRandomReadFailsTheIssue) {
  // The flag is set on the source given to signer_, yet device_ fails: the derived signer reads
  // through the same record. The source's "short read" text does not appear in the error.
  source_->fail = true;
  auto got = device_->Issue(Pharmacist());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "auth: unusable session signer");
}

TEST_F(SignerTest, ForEnrollmentRefusals) {
  // The arguments are good, so it is the device-bound parent that gets refused.
  auto device_bound_parent = device_->ForEnrollment(kA, "station-9", kEnrollment);
  EXPECT_FALSE(device_bound_parent.has_value());
  struct Case {
    std::string name;
    tenant::ID pharmacy;
    std::string device;
    std::string enrollment;
  };
  // Each case differs from a valid call in one argument. They share one error text, so the caller
  // does not learn which argument was refused.
  const std::vector<Case> cases = {
      {"upper-case hex", kA, "station-7", "0123456789ABCDEF0123456789ABCDEF"},
      {"31 digits", kA, "station-7", std::string(kEnrollment.substr(1))},
      {"33 digits", kA, "station-7", std::string(kEnrollment) + "0"},
      {"not hex", kA, "station-7", "0123456789abcdef0123456789abcdeg"},
      {"platform", tenant::PlatformScope, "station-7", std::string(kEnrollment)},
      {"no pharmacy", {}, "station-7", std::string(kEnrollment)},
      {"space in device id", kA, "station 7", std::string(kEnrollment)},
      {"non-ASCII device id", kA, "station-\xc3\xa4", std::string(kEnrollment)},
      {"empty device id", kA, "", std::string(kEnrollment)},
      {"129-byte device id", kA, std::string(129, 'd'), std::string(kEnrollment)},
  };
  for (const auto& c : cases) {
    auto got = signer_->ForEnrollment(c.pharmacy, c.device, c.enrollment);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), "auth: unusable session signer") << c.name;
  }
  // Both upper limits at once: 128 bytes is the longest device id and '~' the highest accepted
  // character.
  auto longest = signer_->ForEnrollment(kA, std::string(128, '~'), kEnrollment);
  EXPECT_TRUE(longest.has_value());
  EXPECT_TRUE((*longest)->DeviceBound());
}

TEST_F(SignerTest, DeviceIDCannotImitateAnEnrollment) {
  auto plain = SignerTestPeer::ForDevice(*signer_, kA, "station-7");
  ASSERT_TRUE(plain.has_value());
  // With or without an enrollment, the same pharmacy and device id must not lead to the same key.
  EXPECT_NE(SignerTestPeer::Key(**plain), SignerTestPeer::Key(*device_));
  // This device id spells out what device_ feeds to the HMAC after the pharmacy: device id,
  // marker, enrollment id. Accepted without an enrollment, it would derive the key of device_, so
  // the marker alone is enough for a refusal.
  auto imitation = SignerTestPeer::ForDevice(
      *signer_, kA, "station-7" + std::string(detail::kEnrollmentMarker) + std::string(kEnrollment));
  ASSERT_FALSE(imitation.has_value());
  EXPECT_EQ(imitation.error().Text(), "auth: unusable session signer");
}

TEST_F(SignerTest, ParallelDeviceIssuesAreDistinct) {
  // The system source is needed for distinct nonces. The clock stands still, so tokens of one
  // signer differ in nothing else.
  auto random = Must(NewSigner(TestKey(), {WithClock(Clock())}));
  auto a = Must(random->ForEnrollment(kA, "station-7", kEnrollment));
  auto b = Must(random->ForEnrollment(kA, "station-8", kEnrollment));
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  constexpr int kThreads = 8, kEach = 50;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads use one derived signer and odd threads the other, so the lock they share is
      // contended both within a signer and between the two.
      const auto& s = t % 2 == 0 ? a : b;
      for (int i = 0; i < kEach; ++i) {
        auto token = s->Issue(Pharmacist());
        // Taken after Issue returns, so that the issues themselves can overlap and only the set is
        // serialized.
        std::lock_guard lock(mu);
        // A failed issue adds nothing, so the final count of 8 * 50 = 400 catches failures as well
        // as repeated tokens.
        if (token) seen.insert(*token);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(NewSignerTest, KeyAndOptions) {
  auto short_key = NewSigner(std::string(31, 'k'));
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().Text(), "auth: unusable session signer: signing key is 31 bytes, at least 32 required");

  std::string key(32, 'k');
  // The clock stays at one instant, so the token below cannot expire during the test.
  auto s = NewSigner(key, {WithClock([] { return time::Date(2026, 1, 1); })});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->Lifetime(), kDefaultLifetime);
  const std::string token = *(*s)->Issue(Pharmacist());
  key[0] = 'x';  // the signer kept its own copy
  EXPECT_TRUE((*s)->Verify(token).has_value());

  struct Case {
    std::string name;
    SignerOption option;
    std::string want;
  };
  // The maximum of 90 days is 2160 hours, so one second more is the smallest whole-second excess.
  const std::vector<Case> cases = {
      {"zero lifetime", WithLifetime(time::Duration::zero()),
       "auth: unusable session signer: lifetime 0s is not positive"},
      {"negative lifetime", WithLifetime(-hours(1)), "auth: unusable session signer: lifetime -1h0m0s is not positive"},
      {"above maximum", WithLifetime(hours(90 * 24) + seconds(1)),
       "auth: unusable session signer: lifetime 2160h0m1s exceeds the absolute maximum 2160h0m0s"},
      {"nil clock", WithClock(nullptr), "auth: unusable session signer: nil clock"},
      {"nil random", WithRandom(nullptr), "auth: unusable session signer: nil random source"},
  };
  for (const auto& c : cases) {
    // A good lifetime comes first, which shows that a later option can still fail the
    // construction.
    auto got = NewSigner(std::string(32, 'k'), {WithLifetime(hours(8)), c.option});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
  auto eight = NewSigner(std::string(32, 'k'), {WithLifetime(hours(8))});
  ASSERT_TRUE(eight.has_value());
  EXPECT_EQ((*eight)->Lifetime(), hours(8));
  // The maximum itself is accepted.
  EXPECT_TRUE(NewSigner(std::string(32, 'k'), {WithLifetime(kMaxLifetime)}).has_value());
}

TEST(SessionTest, VersionAndTenantBinding) {
  Session s{"a", authz::Scope::Tenant, kA, authz::Role::Admin, 5, {}, {}};
  // RequireVersion returns an empty Error on success, so false means the versions match.
  EXPECT_FALSE(s.RequireVersion(5));
  Error old = s.RequireVersion(6);
  EXPECT_TRUE(apperr::HasCode(old, "auth.session_invalidated"));
  EXPECT_TRUE(errors::Is(old, kErrSessionRevoked));
  EXPECT_TRUE(apperr::HasCode(s.RequireVersion(0), "auth.session_invalidated"));
  Session zero = s;
  // Version zero matches nothing, not even another zero, so an unset version on both sides is no
  // match.
  zero.Version = 0;
  EXPECT_FALSE(zero.MatchesVersion(0));

  EXPECT_TRUE(s.BindsTenant(kA));
  EXPECT_FALSE(s.BindsTenant(kB));
  // An empty or platform identifier must not match a pharmacy session, even though neither names
  // another pharmacy.
  EXPECT_FALSE(s.BindsTenant({}));
  EXPECT_FALSE(s.BindsTenant(tenant::PlatformScope));
  Session p{"root", authz::Scope::Platform, {}, authz::Role::Admin, 1, {}, {}};
  EXPECT_TRUE(p.BindsTenant(tenant::PlatformScope));
  EXPECT_FALSE(p.BindsTenant(kA));
  // With an unset scope the session binds nothing, although the tenant field alone still looks
  // like a platform session.
  p.Scope = authz::Scope{0};
  EXPECT_FALSE(p.BindsTenant(tenant::PlatformScope));
}

TEST(CookieOptionsTest, SecureUnlessPlainHTTP) {
  auto s = *NewSigner(std::string(32, 'k'), {WithLifetime(hours(8))});
  struct Case {
    std::string origin;
    bool secure;
  };
  // Only an http origin turns Secure off. An empty origin, another scheme and text that is no URL
  // keep it on, so a mistake in the setting does not weaken the cookie.
  const std::vector<Case> cases = {{"", true},
                                   {"https://apotheke.example", true},
                                   {"http://192.168.1.5:8443", false},
                                   {"ftp://x", true},
                                   {"::", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(CookieOptionsFor(c.origin, s.get()).Secure, c.secure) << c.origin;
    EXPECT_EQ(CookieOptionsFor(c.origin, s.get()).Lifetime, hours(8));
  }
  // Without a signer there is no configured lifetime to copy, so the default applies.
  EXPECT_EQ(CookieOptionsFor("", nullptr).Lifetime, kDefaultLifetime);
}

}  // namespace
}  // namespace veltrano::auth
