/*
 * Checks the text form of a key against a fixed example, then the tolerance for typing habits, the
 * refusals and the exact error texts. Most cases start from one key and its known text and change
 * a single thing, so a failure points at one rule. Refusals are matched both by their specific
 * error and by the common malformed error.
 */
#include "server/internal/recoverykey/recoverykey.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "server/internal/crypto/crypto.h"

namespace veltrano::recoverykey {
namespace {

// A success becomes an empty Error, so a comparison with an expected error fails instead of
// reading an error that is not there.
template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

// The bytes 0 to 31 all differ, so a lost or swapped byte changes the text.
std::string Sequence() {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  return key;
}

// The bytes 00 01 02 begin with the 5-bit values 0, 0, 0 and 16, hence the first group 000G.
constexpr std::string_view kSequenceText = "VTR1-000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFS-DERE";

TEST(RecoveryKey, EncodesAndDecodesBack) {
  EXPECT_EQ(Encode(Sequence()), kSequenceText);
  // The all-zero key also shows that NUL bytes do not cut the key short.
  for (const std::string& key : {std::string(32, '\0'), std::string(32, '\xff'), Sequence()}) {
    auto text = Encode(key);
    ASSERT_TRUE(text) << ErrOf(text).Text();
    EXPECT_EQ(text->size(), 74u);
    EXPECT_TRUE(text->starts_with("VTR1-"));
    EXPECT_EQ(std::count(text->begin(), text->end(), '-'), 14);
    EXPECT_EQ(Decode(*text), key);
  }
  // One byte less and one byte more than the accepted size.
  EXPECT_EQ(ErrOf(Encode(std::string(31, 'k'))), kErrKeySize);
  EXPECT_EQ(ErrOf(Encode(std::string(33, 'k'))), kErrKeySize);
  EXPECT_EQ(kErrKeySize.Text(), "recoverykey: a master key has 32 bytes");
}

TEST(RecoveryKey, ForgivesHowItIsTyped) {
  const std::string key = Sequence();
  // In turn: lower case, no separators, mixed blanks and line breaks, and look-alike letters in
  // place of 0 and 1.
  for (std::string_view typed : {
           "vtr1-000g-40r4-0m30-e209-185g-r38e-1w81-24gk-2gah-c5rr-34d1-p70x-3rfs-dere",
           "VTR1000G40R40M30E209185GR38E1W8124GK2GAHC5RR34D1P70X3RFSDERE",
           "VTR1\n000G 40R4\r\n0M30\tE209 185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFS-DERE\n",
           "VTR1-OOOG-4OR4-OM3O-E2O9-I85G-R38E-LW8I-24GK-2GAH-C5RR-34DL-P7OX-3RFS-DERE",
       }) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(Decode(typed), key);
  }
}

TEST(RecoveryKey, RefusesWhatIsNoRecoveryKey) {
  const std::string good(kSequenceText);
  // Replaces one byte, by a longer string if need be. Index 6 is in the first group, 10 starts the
  // second and 73 is the last symbol.
  auto replaced = [&](std::size_t at, std::string_view with) {
    std::string text = good;
    text.replace(at, 1, with);
    return text;
  };
  const std::string symbols = good.substr(4);  // "-000G-..."
  struct Case {
    const char* name;
    std::string text;
    Error want;
  };
  // A hyphen or blank in place of a symbol is skipped, leaving 55 symbols, so the length is wrong
  // and not the character. The non-ASCII prefix is split after \x9c because the hex escape would
  // otherwise take in the 1 that follows.
  const Case cases[] = {
      {"one symbol changed", replaced(6, "1"), kErrChecksumMismatch},
      {"a checksum symbol changed", replaced(73, "F"), kErrChecksumMismatch},
      {"U in a group", replaced(10, "U"), kErrBadCharacter},
      {"a symbol replaced by a hyphen", replaced(10, "-"), kErrWrongLength},
      {"a symbol replaced by a blank", replaced(10, " "), kErrWrongLength},
      {"a symbol too many", good + "0", kErrWrongLength},
      {"VTR2", "VTR2" + symbols, kErrUnsupportedVersion},
      {"VTX1", "VTX1" + symbols, kErrWrongPrefix},
      {"no prefix", symbols.substr(1), kErrWrongPrefix},
      {"a short prefix", "VT", kErrWrongPrefix},
      {"a non-ASCII prefix",
       "VT\xc3\x9c"
       "1" +
           symbols,
       kErrWrongPrefix},
      {"a non-ASCII symbol", replaced(10, "\xc3\x9c"), kErrBadCharacter},
      {"empty", "", kErrWrongLength},
      {"only hyphens and blanks", " - -\n", kErrWrongLength},
      {"VTR1 with 55 symbols", good.substr(0, good.size() - 1), kErrWrongLength},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = ErrOf(Decode(c.text));
    EXPECT_TRUE(errors::Is(err, c.want)) << err.Text();
    EXPECT_TRUE(errors::Is(err, kErrMalformed)) << err.Text();
  }
}

TEST(RecoveryKey, NamesTheMistypedSymbol) {
  struct Case {
    std::string text;
    int position, group;
  };
  // For e2*9 the 16 characters before it put the star at 19, and (19 - 1) / 4 + 1 is group 5.
  // VTR1-U is far too short, yet the character is reported because normalising runs before the
  // length check. The three-byte last character counts once, at position 60.
  const Case cases[] = {
      {"VTR1-0U00", 6, 2},
      {"VTR1-U", 5, 2},
      {"vtr1 000g 40r4 0m30 e2*9", 19, 5},
      {"VTR1-000G-40R4-0M30-E209-185G-R38E-1W81-24GK-2GAH-C5RR-34D1-P70X-3RFS-DER\xe2\x82\xac", 60, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Error err = ErrOf(Decode(c.text));
    const auto* found = errors::As<CharacterError>(err);
    ASSERT_NE(found, nullptr) << err.Text();
    EXPECT_EQ(found->Position(), c.position);
    EXPECT_EQ(found->Group(), c.group);
    EXPECT_EQ(err.Text(), Sprintf("recoverykey: the recovery key is malformed: it contains a character that is not "
                                  "part of it (symbol %d, group %d)",
                                  c.position, c.group));
  }
}

TEST(RecoveryKey, ErrorTexts) {
  EXPECT_EQ(kErrWrongPrefix.Text(), "recoverykey: the recovery key is malformed: it does not start with VTR1");
  EXPECT_EQ(kErrUnsupportedVersion.Text(),
            "recoverykey: the recovery key is malformed: its format version is not supported");
  EXPECT_EQ(kErrWrongLength.Text(), "recoverykey: the recovery key is malformed: it does not have 56 symbols");
  EXPECT_EQ(kErrChecksumMismatch.Text(),
            "recoverykey: the recovery key is malformed: the checksum does not match; at least one symbol is "
            "mistyped");
}

// The literal is needed beside the comparison with ID(), which would still hold if the way
// identifiers are derived changed.
TEST(RecoveryKey, FingerprintIsTheKeyIdentifier) {
  const std::string key = Sequence();
  auto master = crypto::NewMasterKey(key);
  ASSERT_TRUE(master);
  EXPECT_EQ(Fingerprint(key), master->ID().String());
  EXPECT_EQ(Fingerprint(key), "96bb0e47a26db8cb");
  EXPECT_TRUE(errors::Is(ErrOf(Fingerprint(key.substr(0, 31))), crypto::kErrShortMasterKey));
}

}  // namespace
}  // namespace veltrano::recoverykey
