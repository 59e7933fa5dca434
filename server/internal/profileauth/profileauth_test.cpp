/*
 * Checks the credential against tokens built and signed on the spot with the test key, at a fixed
 * time. Payload makes the fields, TokenOf joins a payload text with a signature over possibly
 * different fields, and Token is the matching case of the two. The tests then cover four things:
 * which tokens verify, that the wire package's detailed reasons exist but do not reach the
 * credential's caller, which texts New accepts, and that no printed, logged or serialised form
 * shows the token.
 */
#include "server/internal/profileauth/profileauth.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/internal/accountservice/accountwire/testdata/test_key.h"

namespace veltrano::profileauth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace aw = accountwire;

// Token times are offsets from this instant, so the results do not depend on the machine's clock.
const time::Time kNow = time::Date(2026, 3, 1, 9, 30, 0, 0);

aw::Time At(int seconds_after) { return aw::NewTime(kNow.Add(std::chrono::seconds(seconds_after))); }

// Both arguments are seconds relative to kNow: Payload(-60, 600) was issued a minute ago and has
// ten minutes left, a lifetime of 660 s.
aw::ProfileToken Payload(int issued, int expires) {
  return aw::ProfileToken{"jti-1", "inst-1", "ph-1", "u-1", "pharmacist", At(issued), At(expires)};
}

// A token text from raw payload bytes, signed over the given record's canonical form.
std::string TokenOf(std::string_view payload_json, const aw::ProfileToken& signed_fields) {
  // The payload and the signed fields are separate arguments so that a case can make them
  // disagree, or change the JSON text while the signed fields stay the same.
  return std::string(aw::kProfileTokenPrefix) + codec::Base64URLEncode(payload_json) + "." +
         aw::testkey::Sign(signed_fields.Canonical()).String();
}

std::string Token(const aw::ProfileToken& t) { return TokenOf(*json::Marshal(t), t); }

// The same text with the stray low bits of its last symbol set (still decodable by a lax decoder).
std::string WithStrayBits(std::string text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  char& last = text.back();
  // A symbol's position in the alphabet is its 6-bit value, so this sets the lowest bit: 'A' (0)
  // becomes 'B' (1). It changes the text only when that bit was 0, as it is when an encoder leaves
  // unused bits at the end.
  last = alphabet[alphabet.find(last) | 1];
  return text;
}

TEST(Credential, VerifiesOnlySoundTokens) {
  const std::string key = aw::testkey::PublicKey();
  const aw::ProfileToken good = Payload(-60, 600);
  const std::string good_text = Token(good);
  const std::string payload_b64 = codec::Base64URLEncode(*json::Marshal(good));
  const std::string sig_b64 = aw::testkey::Sign(good.Canonical()).String();

  auto ok = New(good_text).Verify(key, kNow);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->userId, "u-1");
  EXPECT_EQ(ok->expiresAt, At(600));

  std::string extra_member = *json::Marshal(good);
  // Inserted before the closing brace, so the text stays valid JSON and the member itself is what
  // gets refused.
  extra_member.insert(extra_member.size() - 1, R"(,"admin":true)");
  // 60 + 1741 = 1801 s, one second over the 30-minute limit; the next record has exactly 1800 s.
  const aw::ProfileToken long_lived = Payload(-60, 1741);
  const aw::ProfileToken thirty = Payload(-60, 1740);
  // Payload bits of length 1 mod 3 leave stray bits in the last symbol.
  std::string stray_payload = *json::Marshal(good);
  while (stray_payload.size() % 3 != 1) stray_payload.insert(stray_payload.size() - 1, " ");

  // An empty key stands for the test key, so only the cases about keys have to name one.
  struct Case {
    std::string name;
    std::string token;
    bool valid;
    time::Duration tolerance = time::Duration::zero();
    std::string key = {};
  };
  // Most cases come in pairs around a limit, or change one thing in the good token. The
  // padded-with-spaces payload passes under the same signature, which shows that the stray bits
  // alone cause the refusal in the case before it.
  const std::vector<Case> cases = {
      {"good", good_text, true},
      {"4097 bytes", good_text + std::string(4097 - good_text.size(), 'A'), false},
      {"payload padded", "VTP1." + payload_b64 + "=." + sig_b64, false},
      {"signature padded", "VTP1." + payload_b64 + "." + sig_b64 + "==", false},
      {"stray bits in signature", "VTP1." + payload_b64 + "." + WithStrayBits(sig_b64), false},
      {"stray bits in payload", "VTP1." + WithStrayBits(codec::Base64URLEncode(stray_payload)) + "." + sig_b64, false},
      {"spaces inside payload still sign the fields", TokenOf(stray_payload, good), true},
      {"third segment", good_text + ".x", false},
      {"one segment", "VTP1." + payload_b64, false},
      {"undeclared member", TokenOf(extra_member, good), false},
      {"trailing data", TokenOf(*json::Marshal(good) + "{}", good), false},
      {"signature over the fields, not the text", TokenOf(*json::Marshal(good), Payload(-60, 601)), false},
      {"lifetime 30m passes", Token(thirty), true},
      {"lifetime 30m1s", Token(long_lived), false},
      {"issued 299 s ahead, tolerance 300", Token(Payload(299, 900)), true, std::chrono::seconds(300)},
      {"issued 301 s ahead, tolerance 300", Token(Payload(301, 900)), false, std::chrono::seconds(300)},
      {"issued ahead, no tolerance", Token(Payload(1, 900)), false},
      {"tolerance 301", good_text, false, std::chrono::seconds(301)},
      {"negative tolerance", good_text, false, -std::chrono::seconds(1)},
      {"expires now", Token(Payload(-600, 0)), false},
      {"expired", Token(Payload(-600, -1)), false},
      {"bare prefix", "VTP1.", false},
      {"wrong key", good_text, false, time::Duration::zero(), std::string(32, '\x01')},
      {"short key", good_text, false, time::Duration::zero(), key.substr(1)},
  };
  for (const Case& c : cases) {
    const Credential cred = New(c.token);
    // The prefix is present in each case, so New keeps the text and the refusal below comes from
    // verification, not from an empty credential.
    ASSERT_FALSE(cred.IsZero()) << c.name;
    auto got = cred.VerifyWithFutureSkew(c.key.empty() ? key : c.key, kNow, c.tolerance);
    if (c.valid) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Text();
    } else {
      ASSERT_FALSE(got) << c.name;
      // The same error and the same text for each refusal: a caller cannot tell a bad signature
      // from an expired token.
      EXPECT_EQ(got.error(), kErrInvalid) << c.name;
      EXPECT_EQ(got.error().Text(), "profileauth: credential is not valid");
    }
  }
  // A zero time is refused even for a sound token, so a clock that was never set cannot pass as a
  // date before the expiry.
  EXPECT_EQ(New(good_text).Verify(key, time::Time()).error(), kErrInvalid);
}

TEST(Credential, WireReasonsStayInside) {
  const std::string key = aw::testkey::PublicKey();
  const aw::ProfileToken long_lived = Payload(-60, 1741);
  struct Case {
    std::string token;
    std::string want;
  };
  // The third token is correctly signed, so its lifetime is the one thing wrong with it. These
  // texts are the detail that VerifyWithFutureSkew replaces with kErrInvalid.
  const std::vector<Case> cases = {
      {"VTP2.a.b", "protocol: invalid message: profile token has the wrong prefix"},
      {"VTP1.a.b.c", "protocol: invalid message: profile token has the wrong number of segments"},
      {Token(long_lived), "protocol: invalid message: profile token lifetime is 30m1s, max 30m0s"},
      {TokenOf("[]", long_lived), "protocol: invalid message: profile token payload: JSON array, not an object"},
  };
  for (const Case& c : cases) {
    auto got = aw::VerifyProfileToken(c.token, key);
    ASSERT_FALSE(got) << c.token;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(Credential, NewKeepsOnlyPrefixedTextsTrimmed) {
  http::ClientRequest req;
  // An earlier value is put in first to show that Authorize replaces it and does not add a second
  // one.
  req.Header.Add("Authorization", "Basic old");
  ASSERT_FALSE(New("  VTP1.tok.sig\n").Authorize(&req));
  EXPECT_EQ(req.Header.Values("Authorization"), std::vector<std::string>{"Bearer VTP1.tok.sig"});

  // The prefix must open the trimmed text and match in case: a full header value and a lower-case
  // prefix both give the zero credential.
  for (std::string_view text : {"", "  ", "Bearer VTP1.tok.sig", "vtp1.tok.sig", "VTT1.tok"}) {
    const Credential c = New(text);
    EXPECT_TRUE(c.IsZero()) << text;
    http::ClientRequest untouched;
    EXPECT_EQ(c.Authorize(&untouched), kErrMissing) << text;
    EXPECT_FALSE(untouched.Header.Has("Authorization"));
  }
  EXPECT_EQ(New("VTP1.x").Authorize(nullptr), kErrMissing);
  EXPECT_EQ(kErrMissing.Text(), "profileauth: credential is missing");
}

// Embeds a credential in a record, so that the JSON hooks are reached through the field list as
// they would be in real use.
struct Session {
  std::string user;
  Credential profile;
  static void JsonFields(json::Fields<Session>& f) {
    f.Field("user", &Session::user);
    f.Field("profile", &Session::profile);
  }
};

TEST(Credential, NoPrintableFormShowsTheToken) {
  // The marker stands in both segments, so a form that leaked just one of them would still be
  // caught.
  const Credential c = New("VTP1.s3cr3t-payload.s3cr3t-sig");
  ASSERT_FALSE(c.IsZero());
  std::ostringstream printed;
  PrintTo(c, &printed);
  auto json = json::Marshal(Session{"anna", c});
  ASSERT_TRUE(json);
  std::ostringstream logged;
  log::Logger logger(std::make_shared<log::TextHandler>(logged));
  logger.Info("profile: changed", log::Any("profile", c));
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"String", c.String()},         {"%v", Sprintf("%v", c)},
      {"%s", Sprintf("%s", c)},       {"debug", c.GoString()},
      {"test output", printed.str()}, {"json", *json},
      {"log", logged.str()},          {"log value", c.LogValue().AsString()},
  };
  for (const auto& [name, text] : forms) EXPECT_THAT(text, Not(HasSubstr("s3cr3t"))) << name;
  EXPECT_EQ(c.String(), "<profile credential redacted>");
  EXPECT_EQ(c.GoString(), "profileauth.Credential{<redacted>}");
  EXPECT_EQ(*json, R"({"user":"anna","profile":null})");
  EXPECT_THAT(logged.str(), HasSubstr("profile=\"<profile credential redacted>\""));

  Session back;
  ASSERT_FALSE(json::Unmarshal(*json, back));
  EXPECT_TRUE(back.profile.IsZero());
  // An Error is true when it holds a failure: a token text in JSON is refused, where null is read
  // as the zero credential.
  EXPECT_TRUE(json::Unmarshal(R"({"profile":"VTP1.x"})", back));
}

}  // namespace
}  // namespace veltrano::profileauth
