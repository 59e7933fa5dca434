#include "server/internal/personname/personname.h"

#include <gtest/gtest.h>

namespace veltrano::personname {
namespace {

TEST(FoldTest, Table) {
  struct Case {
    std::string name;
    std::string want;
  };
  const Case cases[] = {
      {" Müller ", "muller"},
      {"muller", "muller"},
      {"Straße", "strasse"},
      {"STRASSE", "strasse"},
      {"José  María", "jose maria"},
      {"Ørsted", "orsted"},
      {"Æsir", "aesir"},
      {"Þór", "thor"},
      {"Ðorđe Łukasz", "dorde lukasz"},
      {"Dvořák Šťastný Żółć", "dvorak stastny zolc"},
      {"ÀÁÂÃÄÅĀĂĄ", "aaaaaaaaa"},
      {"ĞÜL ș", "ğul ș"},        // precomposed letters outside the table keep their accent
      {"Jose\xCC\x81", "jose"},  // a combining acute after "e" is dropped
      {"\xCC\x81"
       "Anna",
       "anna"},  // also a mark with no base letter
      {"Anna\xC2\xA0"
       "Lena",
       "anna lena"},  // no-break space
      {"\tAnna\u2003\n Lena\u3000", "anna lena"},
      {"", ""},
      {" \t\u00A0 ", ""},
      {"M\xFFller", "m\uFFFDller"},  // an invalid byte becomes U+FFFD
      {"\xC3", "\uFFFD"},
      {"\xE2\x82", "\uFFFD\uFFFD"},  // a cut-off sequence: one replacement per byte
      {"İsmail", "ismail"},          // simple mapping: capital dotted I gives plain i
      {"ΣΟΦΙΑ", "σοφια"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fold(c.name), c.want) << c.name;
  }
}

TEST(FoldTest, SpellingsCompareEqual) {
  EXPECT_EQ(Fold("  Jürgen   Weiß"), Fold("jurgen weiss"));
  EXPECT_EQ(Fold("Ren\u00E9e"), Fold("Rene\u0301e"));
  EXPECT_NE(Fold("Mueller"), Fold("Müller"));  // umlauts fold to the bare vowel, not to two letters
}

}  // namespace
}  // namespace veltrano::personname
