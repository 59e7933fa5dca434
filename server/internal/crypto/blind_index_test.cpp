/*
 * Pins the path from a clear value to its blind-index token: the folding of text, the token for
 * each tenant and field, and the order in which bad input is refused. Keyrings are built from
 * fixed secrets, so the same value must give the same hex on every run. A changed folding rule,
 * label or derivation step therefore shows here before it makes existing tokens impossible to look
 * up. The last tests cover the source identity key, which is derived from the blind-index key, and
 * the field names that enter the tokens.
 */
#include <set>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "base/codec.h"
#include "server/internal/crypto/crypto.h"

namespace veltrano::crypto {
namespace {

// The bytes 00 to 1F, exactly the 32-byte minimum that NewMasterKey accepts.
std::string Secret32() {
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Different fills give different secrets and so different key identifiers, which is all the
// rotation tests need.
MasterKey KeyOf(char fill) { return NewMasterKey(std::string(32, fill)).value(); }
Keyring Ring(MasterKey primary, std::vector<std::optional<MasterKey>> retired = {}) {
  return NewKeyring(std::move(primary), std::move(retired)).value();
}

const tenant::ID kPharmacy = tenant::MustParse("apotheke-am-markt");
const tenant::ID kOther = tenant::MustParse("stern-apotheke");

TEST(NormalizeTest, UnicodeVersionIsPinned) {
  // Tokens depend on the character classes: a newer Unicode would change them silently and hide
  // documents from lookups by value.
  UVersionInfo version;
  u_getUnicodeVersion(version);
  // Only major and minor are compared, so an update release within 15.0 still passes.
  EXPECT_EQ(version[0], 15);
  EXPECT_EQ(version[1], 0);
}

// Composed and decomposed spellings must end alike: "ü" and "u" followed by U+0308 both become
// "ue", while the same mark on "e" or "ß" is dropped. Letters without a decomposition need rules
// of their own, as "Ł" to "l" and "Æ" to "ae" show, and "Þ" is merely lower-cased. Input made only
// of blanks and controls folds to nothing, which BlindIndex later refuses.
TEST(NormalizeTest, Folds) {
  const std::pair<std::string, std::string> cases[] = {
      {"Müller", "mueller"},
      {"MÜLLER", "mueller"},
      {"Mu\u0308ller", "mueller"},
      {"  \uFF2D\u00FC\uFF4C\uFF4C\uFF45\uFF52 ", "mueller"},
      {"Straße", "strasse"},
      {"ẞ", "ss"},
      {"a\u0308", "ae"},
      {"ß\u0308", "ss"},
      {"e\u0308", "e"},  // a diaeresis on another letter is stripped as a mark
      {"Łódź", "lodz"},
      {"Ærø", "aero"},
      {"ﬁle", "file"},
      {"Ĳssel", "ijssel"},
      {"Renée", "renee"},
      {"Çağla", "cagla"},
      {"Nguyễn", "nguyen"},
      {"Šťastný", "stastny"},
      {"Þór", "þor"},
      {"Œuvre", "oeuvre"},
      {"a\u00ADb", "ab"},
      {"a\u200Bb", "ab"},
      {"tab\there", "tab here"},
      {"a\u0085b", "a b"},
      {"a\u00A0b", "a b"},
      {"a\u3000 \u2003b", "a b"},
      {"a\u0378b", "ab"},  // unassigned in Unicode 15.0
      {"a\u1C89b", "ab"},  // assigned only from Unicode 16.0
      {"a\xFF"
       "b",
       "a\uFFFDb"},
      {"\xC3", "\uFFFD"},
      {"ＡＢＣ！", "abc!"},
      {"Ơn Ưng Șt Ţ ț ǎǐǒǔ", "on ung st t t aiou"},
      {"  VT-2025-0042\r\n", "vt-2025-0042"},
      {"\t\x01 \x7F", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Normalize(in), want) << in;
}

// The order number has blanks around it and the username has capitals and a run of blanks, so
// these pins depend on Normalize as well as on the key and the framing.
TEST(BlindIndexTest, PinnedTokens) {
  const Keyring ring = Ring(NewMasterKey(Secret32()).value());
  struct Case {
    tenant::ID tenant;
    Field field;
    std::string value;
    std::string token;
  };
  const Case cases[] = {
      {kPharmacy, Field::kCustomerName, "Müller", "7b805292352d7a88cb9d16032068d3d7"},
      {kPharmacy, Field::kOrderNumber, " VT-2025-0042 ", "e9dc8cb73df732383b47d8a48f1a3abb"},
      {tenant::PlatformScope, Field::kUsername, "Anna   SCHMIDT", "5e4d2ee474de18dcd92537cbb55568b6"},
  };
  for (const Case& c : cases) {
    auto token = ring.BlindIndex(c.tenant, c.field, c.value);
    ASSERT_TRUE(token) << token.error().Text();
    EXPECT_EQ(*token, c.token) << c.value;
  }
}

TEST(BlindIndexTest, SpellingsMeetFieldsAndPharmaciesPart) {
  // One ring serves the whole test, so tokens can differ only through spelling, field or pharmacy.
  const Keyring ring = Ring(KeyOf('b'));
  std::set<std::string> tokens;
  for (const char* spelling :
       {"Müller", "MUELLER", "Mu\u0308ller", " mu\u0308ller ", "\uFF2D\u00FC\uFF4C\uFF4C\uFF45\uFF52"}) {
    auto token = ring.BlindIndex(kPharmacy, Field::kCustomerName, spelling);
    ASSERT_TRUE(token) << spelling;
    // 32 digits stand for the first 16 bytes of a 32-byte HMAC-SHA256 digest.
    EXPECT_EQ(token->size(), 32u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    tokens.insert(*token);
  }
  // Five spellings, one set entry: each folds to "mueller" before it is hashed.
  EXPECT_EQ(tokens.size(), 1u);
  // Field 2 repeats the customer-name token already in the set, so this loop adds four entries and
  // brings it to five.
  for (int f = 1; f <= 5; ++f) tokens.insert(ring.BlindIndex(kPharmacy, static_cast<Field>(f), "Müller").value());
  tokens.insert(ring.BlindIndex(kOther, Field::kCustomerName, "Müller").value());
  EXPECT_EQ(tokens.size(), 6u);  // five fields, one more pharmacy; customer name counted once
}

TEST(BlindIndexTest, OnlyThePrimaryKeys) {
  const std::string alone = Ring(KeyOf('p')).BlindIndex(kPharmacy, Field::kUsername, "anna").value();
  // A retired key changes nothing as long as the primary is the same.
  EXPECT_EQ(Ring(KeyOf('p'), {KeyOf('q')}).BlindIndex(kPharmacy, Field::kUsername, "anna").value(), alone);
  // With the two keys swapped the token changes, although the old primary is still in the ring.
  // Tokens written before a rotation are thus not matched by tokens computed after it.
  EXPECT_NE(Ring(KeyOf('q'), {KeyOf('p')}).BlindIndex(kPharmacy, Field::kUsername, "anna").value(), alone);
}

TEST(BlindIndexTest, Failures) {
  const Keyring ring = Ring(KeyOf('f'));
  const tenant::ID invalid;
  struct Case {
    std::string name;
    tenant::ID tenant;
    // An int, so that a row can hold numbers outside the enum, such as 0 and 6.
    int field;
    std::string value;
    Error want;
    std::string text;
  };
  // Rows with several defects fix the order of checks. The first has a bad field, an empty value
  // and an invalid tenant, and the field is reported; the fourth has a blank value and an invalid
  // tenant, and the value is reported.
  const Case cases[] = {
      {"field 0 before the value", invalid, 0, "", kErrInvalidIndexField, "crypto: unknown index field: 0"},
      {"field 6", kPharmacy, 6, "x", kErrInvalidIndexField, "crypto: unknown index field: 6"},
      {"empty", kPharmacy, 1, "", kErrEmptyIndexValue, "crypto: cannot index an empty value: \"\""},
      {"blanks and controls before the tenant", invalid, 2, " \t\x01\u00AD", kErrEmptyIndexValue,
       "crypto: cannot index an empty value: \" \\t\\x01\\u00ad\""},
      {"invalid tenant", invalid, 3, "anna", tenant::kErrInvalid,
       "crypto: derive key: tenant: invalid identifier: empty tenant scope"},
      {"too long", kPharmacy, 4, std::string(65536, 'a'), Error(), "crypto: derivation field longer than 65535 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = ring.BlindIndex(c.tenant, static_cast<Field>(c.field), c.value);
    ASSERT_FALSE(token);
    // The row without a sentinel is compared by its text alone.
    if (c.want) {
      EXPECT_TRUE(errors::Is(token.error(), c.want));
    }
    EXPECT_EQ(token.error().Text(), c.text);
  }
  // The largest length that fits the 16-bit frame prefix. Folding leaves a run of "a" unchanged,
  // so the normalised length is also 65535.
  EXPECT_TRUE(ring.BlindIndex(kPharmacy, Field::kJournalRef, std::string(65535, 'a')));
}

// Vectors from an independent script: HKDF-SHA256 of the blind-index key, then HMAC-SHA256 over the
// fixed text.
TEST(SourceIdentityKeyTest, PinnedKeys) {
  const Keyring ring = Ring(NewMasterKey(Secret32()).value());
  struct Case {
    tenant::ID tenant;
    std::string key;
  };
  const Case cases[] = {
      {kPharmacy, "acf259239dfe8a00246ff54197a26836619a5bf0b027c2024cbb70a0a1f50b1d"},
      {tenant::PlatformScope, "3d6d836e81dd13da2567ae225ed6a430c8d02205981465a07a3c9facfe62b049"},
  };
  for (const Case& c : cases) {
    auto key = ring.SourceIdentityKey(c.tenant);
    ASSERT_TRUE(key) << key.error().Text();
    EXPECT_EQ(codec::HexEncode(key->View()), c.key) << c.tenant.String();
  }
  // Only the primary keys it, and it is not the blind-index key itself.
  const Keyring rotated = Ring(KeyOf('b'), {NewMasterKey(Secret32()).value()});
  // Here the pinned secret is only a retired key, so the result must differ from the pinned one.
  EXPECT_NE(codec::HexEncode(rotated.SourceIdentityKey(kPharmacy)->View()), cases[0].key);
  EXPECT_NE(ring.SourceIdentityKey(kPharmacy)->View(),
            ring.Primary().DeriveKey(kPharmacy, Purpose::kBlindIndex)->View());
  auto invalid = ring.SourceIdentityKey(tenant::ID());
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(errors::Is(invalid.error(), tenant::kErrInvalid)) << invalid.error().Text();
}

TEST(FieldTest, Names) {
  const std::pair<int, std::string> names[] = {
      {1, "order-number-v1"},      {2, "customer-name-v1"}, {3, "username-v1"},      {4, "journal-ref-v1"},
      {5, "open-order-number-v1"}, {0, "field(invalid:0)"}, {6, "field(invalid:6)"},
  };
  // 0 and 6 are the nearest values on either side of the valid range 1 to 5.
  for (const auto& [v, name] : names) EXPECT_EQ(String(static_cast<Field>(v)), name);
}

}  // namespace
}  // namespace veltrano::crypto
