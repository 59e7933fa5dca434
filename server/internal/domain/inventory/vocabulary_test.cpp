/*
 * Pins the vocabulary's text rules with tables of inputs and expected results, mainly at the
 * borders where a substring match and a whole-word match differ. The same words recur across the
 * tables on purpose of contrast: "Cannabisöl" is a flower to KindOf, no oil to looksLikeOil and
 * yet taken by mouth. The key and margin tests cover which source wins, what blank input does and
 * how the percentage is rounded.
 */
#include "server/internal/domain/inventory/vocabulary.h"

#include <gtest/gtest.h>

namespace veltrano::inventory {
namespace {

TEST(KindTest, TextsAndParsing) {
  EXPECT_EQ(ToString(Kind::kFlower), "flower");
  EXPECT_EQ(ToString(Kind::kExtract), "extract");
  // 7 is no enumerator but fits the fixed underlying type, so the cast is valid and reaches the
  // default branch.
  EXPECT_EQ(ToString(static_cast<Kind>(7)), "undeclared");
  EXPECT_EQ(ParseKind("  Blüte "), Kind::kFlower);
  EXPECT_EQ(ParseKind("BLUETE"), Kind::kFlower);
  EXPECT_EQ(ParseKind("flower"), Kind::kFlower);
  EXPECT_EQ(ParseKind("Extrakt"), Kind::kExtract);
  EXPECT_EQ(ParseKind("extract"), Kind::kExtract);
  // One letter more than an accepted word is enough to be refused.
  EXPECT_EQ(ParseKind("blüten"), std::nullopt);
  EXPECT_EQ(ParseKind(""), std::nullopt);
  EXPECT_EQ(WireValue(Availability::kOnline), 1);
  EXPECT_EQ(WireValue(Availability::kOffline), 4);
  EXPECT_EQ(WireValue(Availability::kNone), 0);
}

TEST(KindTest, KindOf) {
  struct Case {
    const char *first, *second, *third, *name;
    Kind want;
  };
  // The two "Sonstiges" rows show that a second category is ignored once the first is filled, so
  // the name decides: "Nordlicht" gives flower, "X Öl" extract. With an empty first text the same
  // "Extrakte" does count.
  const Case cases[] = {
      {"", "", "", "", Kind::kFlower},
      {"Blüten", "", "", "Sonnenöl Tropfen", Kind::kFlower},
      {"Sonstiges", "Extrakte", "", "Nordlicht", Kind::kFlower},
      {"Sonstiges", "Extrakte", "", "X Öl", Kind::kExtract},
      {"", "Extrakte", "", "Nordlicht", Kind::kExtract},
      {"", "", "Flowers", "Vape", Kind::kFlower},
      // A blank first text is still the one consulted.
      {"  ", "Extrakte", "", "Nordlicht", Kind::kFlower},
      // Extract wins over flower inside one category.
      {"Blüten-Extrakt", "", "", "", Kind::kExtract},
      {"BLUE", "", "", "", Kind::kFlower},
      {"", "", "", "Nordlicht Kartusche", Kind::kExtract},
      {"", "", "", "Vollextraktion", Kind::kExtract},
      {"", "", "", "Sprayflasche", Kind::kExtract},
      {"", "", "", "Ölbaum", Kind::kFlower},
      {"", "", "", "Cannabisöl", Kind::kFlower},
      {"", "", "", "Cannabis-Öl", Kind::kExtract},
      {"", "", "", "Kapseln 10 mg", Kind::kExtract},
  };
  for (const auto& c : cases) {
    // The message leaves out the third text, so a failing row that differs only there has to be
    // found by its name.
    EXPECT_EQ(KindOf(c.first, c.second, c.third, c.name), c.want) << c.first << "|" << c.second << "|" << c.name;
  }
}

TEST(CategoryTest, ForeignCategory) {
  struct Case {
    const char* in;
    bool want;
  };
  // Blank texts are not foreign, as they name no category at all; " Blüten " shows that
  // surrounding blanks do not matter.
  const Case cases[] = {{"", false},         {"   ", false},      {"Zubehör", true},
                        {"Extrakte", false}, {" Blüten ", false}, {"Gutschein", true}};
  for (const auto& c : cases) EXPECT_EQ(ForeignCategory(c.in), c.want) << c.in;
}

TEST(RouteTest, TakenByMouth) {
  struct Case {
    const char* in;
    bool want;
  };
  // "Öl Pod", "Oil Pen" and "Liquid Tropfen" each hold a sign of oral use as well as one of
  // inhaling, and the inhaling one has to win. "Toiletten" and "Ölbaum" guard against finding oil
  // inside other words.
  const Case cases[] = {
      {"Cannabisöl 10%", true},    {"CBD Öl Kartusche", false}, {"Dosierkapsel", false},   {"Vape Pen", false},
      {"Nordlicht Tropfen", true}, {"Weichkapseln", true},      {"Hanf Oil", true},        {"Hanf Oel", true},
      {"Öl Pod", false},           {"Oil Pen", false},          {"Nordlicht 22/1", false}, {"Toiletten", false},
      {"Liquid Tropfen", false},   {"Ölbaum", false},
  };
  for (const auto& c : cases) EXPECT_EQ(TakenByMouth(c.in), c.want) << c.in;
}

TEST(RouteTest, LooksLikeOil) {
  struct Case {
    const char* in;
    bool want;
  };
  // Inputs are already lower case, as looksLikeOil expects. In "ölöl" each hit touches a letter of
  // the other, and in "2öl" the digit counts as part of the word, so neither passes.
  const Case cases[] = {
      {"vollspektrum öl", true},
      {"ölbaum", false},
      {"cannabisöl", false},
      {"öl", true},
      {"öl-tropfen", true},
      {"(öl)", true},
      {"cannabisöl öl", true},
      {"ölöl", false},
      {"", false},
      {"ö", false},
      {"2öl", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeOil(c.in), c.want) << c.in;
}

TEST(KeyTest, NormPZN) {
  EXPECT_EQ(NormPZN("PZN 7-0-5"), "705");
  EXPECT_EQ(NormPZN(""), "");
  EXPECT_EQ(NormPZN("PZN"), "");
  // Arabic-Indic digits are not ASCII digits.
  EXPECT_EQ(NormPZN("1\u0662"
                    "3"),
            "13");
}

TEST(KeyTest, ProductKey) {
  struct Case {
    const char *pzn, *alternative, *slug, *name;
    std::optional<std::string> want;
  };
  // Rows go down the order of precedence: PZN, alternative, slug, name. "0042" keeps its leading
  // zeros because the identifier is trimmed but not normalised.
  const Case cases[] = {
      {" 0042 ", "alt", "abc", "Name", "0042"},
      {"", " alt ", "abc", "Name", "alt"},
      // A PZN of blanks hides the alternative identifier.
      {"   ", "alt", "abc", "Name", "abc"},
      {"", "", " abc ", "Name", "abc"},
      {"", "", "", "  Super  Lemon\tHaze ", "super-lemon-haze"},
      {"", "", " ", "Blüte Ä", "blüte-ä"},
      {"", "", "", "   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ProductKey(c.pzn, c.alternative, c.slug, c.name), c.want) << c.name;
}

TEST(MarginTest, MarginOf) {
  EXPECT_EQ(MarginOf(PricePerGram(1000), PricePerGram(750)), (Margin{PricePerGram(250), 25}));
  // Selling below the purchase price is a valid result: -250 of 500 is -50 percent.
  EXPECT_EQ(MarginOf(PricePerGram(500), PricePerGram(750)), (Margin{PricePerGram(-250), -50}));
  EXPECT_EQ(MarginOf(PricePerGram(0), PricePerGram(500)), std::nullopt);
  EXPECT_EQ(MarginOf(PricePerGram(500), PricePerGram(-1)), std::nullopt);
  // 100 of 300 is 33.333... percent, which tests the rounding to two decimals.
  const auto third = MarginOf(PricePerGram(300), PricePerGram(200));
  ASSERT_TRUE(third);
  EXPECT_DOUBLE_EQ(third->Percent, 33.33);
}

}  // namespace
}  // namespace veltrano::inventory
