/*
 * Pins the keyed fingerprint to fixed digests, then checks that field boundaries change it and
 * that short keys are refused. The table goes through the string-span overload and Hex; two of its
 * rows are repeated through the initializer-list overload, which has to give the same digits.
 */
#include "server/internal/platform/sourceid/sourceid.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.h"

namespace veltrano::sourceid {
namespace {

// The bytes 0x00 to 0x1f.
std::string CountingKey() {
  std::string key;
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i));
  return key;
}

// Pinned values computed apart from this code: Python's hmac over the length-prefixed fields built by hand.
TEST(Sum, MatchesIndependentlyComputedVectors) {
  const std::string key = CountingKey();
  struct Case {
    std::string key;
    std::string kind;
    std::vector<std::string> fields;
    const char* hex;
  };
  // The last two rows differ in key length alone, 40 and 32 bytes of 'k', so cutting a key down to
  // kMinKeySize would show up as equal digests. The telemedicine row has an empty field and a
  // field of two UTF-8 bytes, whose length prefix must be 2 because lengths count bytes.
  const std::vector<Case> cases = {
      {key, "shop", {}, "821b70026810831724b0826acee61209da194ebb98824bd5c087cbbafaaea4e3"},
      {key,
       "partner-pharmacy",
       {"https://api.example.test", "apotheke@example.test", "s3cret"},
       "0e16278298997ec8503dc8c2f04a8486fdc8de174abbd8afd03dabb747ef62fb"},
      {key, "telemedicine", {"", "\xc3\xbc"}, "5e122dcabc60b0368221da9108f6201e513bca3ba0484b9145eeb21fc95daac9"},
      {std::string(40, 'k'), "dashboard-ui", {"a"}, "e75f9845a2c06485559bd22c03f525cf55eef7dd2fed752aa014920cc6f7f36a"},
      {std::string(32, 'k'), "dashboard-ui", {"a"}, "f085b96b967a28bdd9c7ccb0076ed377944c477fa335d4a1785005705c800ee9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(Hex(Sum(c.key, c.kind, std::span<const std::string>(c.fields))), c.hex);
  }
  EXPECT_EQ(Hex(Sum(key, "shop")), cases[0].hex);
  EXPECT_EQ(Hex(Sum(key, "partner-pharmacy", {"https://api.example.test", "apotheke@example.test", "s3cret"})),
            cases[1].hex);
}

TEST(Sum, LengthPrefixesKeepFieldBoundaries) {
  const std::string key = CountingKey();
  // Joined without lengths, both sides would be the bytes of "shop".
  EXPECT_NE(Sum(key, "shop"), Sum(key, "sho", {"p"}));
  EXPECT_NE(Sum(key, "kind", {"ab", "c"}), Sum(key, "kind", {"a", "bc"}));
  // An empty trailing field still contributes its eight zero length bytes.
  EXPECT_NE(Sum(key, "kind", {"a"}), Sum(key, "kind", {"a", ""}));
  EXPECT_EQ(Sum(key, "kind", {"a", "b"}), Sum(key, "kind", {"a", "b"}));
}

TEST(Sum, RefusesAShortKey) {
  // 31 bytes is one short of kMinKeySize.
  EXPECT_THROW((void)Sum(std::string(31, 'k'), "shop"), Panic);
  EXPECT_THROW((void)Sum("", "shop"), Panic);
}

}  // namespace
}  // namespace veltrano::sourceid
