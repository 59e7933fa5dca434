/*
 * Checks the label retention decision, the sweeper's refusal of a null label store and the
 * operator name rules, using plain values and no repository. The retention cases build labels of a
 * chosen age relative to one fixed time and compare the action decided for them. The limits are
 * tested on both sides, so a change from inclusive to exclusive, or from characters to bytes,
 * makes a case fail.
 */
#include "server/internal/domain/shipping/retention.h"

#include <gtest/gtest.h>

namespace veltrano::shipping {
namespace {

using A = RetentionAction;
constexpr auto kDay = std::chrono::hours(24);
const time::Time kNow = time::Date(2026, 6, 1, 12, 0, 0);

// The PDF makes this a label with a payload, and the tracking number is what lets its compacted
// form still count as a marker.
Label document(time::Time created) {
  Label l;
  l.Order = "1001";
  l.Tracking = "00340434161094042557";
  l.PDF = "%PDF-1.4";
  l.CreatedAt = created;
  return l;
}

// Passing created as the fallback time too keeps a zero time zero, which the case of a marker
// without creation time depends on.
Label marker(time::Time created) { return document(created).Marker(created); }

// A period is over at exactly its length: 7 days already compacts and 180 days deletes. With
// payload 30 and marker 10 the marker period rises to 30, so a document goes from kept at 29 days
// straight to deleted at 31.
TEST(Retention, Decide) {
  const struct {
    const char* name;
    RetentionPolicy policy;
    Label label;
    A want;
  } cases[] = {
      {"a document of 6 days", DefaultRetention(), document(kNow - 6 * kDay), A::kKeep},
      {"a document of exactly 7 days", DefaultRetention(), document(kNow - 7 * kDay), A::kCompact},
      {"a document of 8 days", DefaultRetention(), document(kNow - 8 * kDay), A::kCompact},
      {"a document of 181 days", DefaultRetention(), document(kNow - 181 * kDay), A::kDelete},
      {"a marker of 8 days", DefaultRetention(), marker(kNow - 8 * kDay), A::kKeep},
      {"a marker of exactly 180 days", DefaultRetention(), marker(kNow - 180 * kDay), A::kDelete},
      {"payload 30, marker 10: 31 days", RetentionPolicy{30 * kDay, 10 * kDay}, document(kNow - 31 * kDay), A::kDelete},
      {"payload 30, marker 10: 29 days", RetentionPolicy{30 * kDay, 10 * kDay}, document(kNow - 29 * kDay), A::kKeep},
      {"zero periods are the defaults", RetentionPolicy{}, document(kNow - 8 * kDay), A::kCompact},
      {"a document without creation time", DefaultRetention(), document(time::Time()), A::kCompact},
      {"a document from the future", DefaultRetention(), document(kNow + 400 * kDay), A::kCompact},
      {"a marker without creation time", DefaultRetention(), marker(time::Time()), A::kKeep},
  };
  for (const auto& c : cases) EXPECT_EQ(String(c.policy.Decide(kNow, c.label)), String(c.want)) << c.name;

  const Label compacted = document(time::Time()).Marker(kNow);
  EXPECT_EQ(compacted.CreatedAt, kNow) << "the marker of a label of unknown age starts at the sweep";
  EXPECT_EQ(DefaultRetention().Decide(kNow + 179 * kDay, compacted), A::kKeep);
  EXPECT_EQ(DefaultRetention().Decide(kNow + 180 * kDay, compacted), A::kDelete);

  EXPECT_EQ(String(A(7)), "keep");
  // The negative payload period becomes 7 days first, then the 3 day marker period is raised to
  // match it.
  EXPECT_EQ((RetentionPolicy{-kDay, 3 * kDay}.Normalized()), (RetentionPolicy{7 * kDay, 7 * kDay}));
}

TEST(Retention, SweeperNeedsLabelStorage) {
  auto s = NewSweeper(nullptr, nullptr, kDay, kDay);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "shipping: retention sweep needs label storage");
}

TEST(OperatorNames, Normalize) {
  // The space after \xff ends the hex escape; a B directly behind it would be read as another hex
  // digit.
  const struct {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"  Anna Berger ", "Anna Berger"},
      {"Zoë Müller-Lüdenscheidt", "Zoë Müller-Lüdenscheidt"},
      {"", std::nullopt},
      {" \t ", std::nullopt},
      {"Anna\tBerger", std::nullopt},
      {"Anna\u00adBerger", std::nullopt},  // soft hyphen, Cf
      {"Anna\u200bBerger", std::nullopt},  // zero width space, Cf
      {"Anna\u2028Berger", std::nullopt},
      {"Anna\u2029Berger", std::nullopt},
      {"Anna\uFFFDBerger", std::nullopt},
      {"Anna\xff Berger", std::nullopt},
      {"Anna\xed\xa0\x80", std::nullopt},  // an encoded surrogate
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeOperatorName(c.in), c.want) << c.in;
  // Characters count, not bytes.
  std::string umlauts;
  // Each ä takes two bytes in UTF-8, so the accepted name is 160 bytes long.
  for (int i = 0; i < 80; ++i) umlauts += "ä";
  EXPECT_EQ(NormalizeOperatorName(umlauts), umlauts);
  EXPECT_EQ(NormalizeOperatorName(umlauts + "ä"), std::nullopt);

  EXPECT_TRUE(SameOperatorName("Anna Berger", "anna  berger"));
  EXPECT_TRUE(SameOperatorName("Jürgen Groß", "jurgen gross"));
  // The accent alone would fold away; the added "-Lutz" keeps the names apart.
  EXPECT_FALSE(SameOperatorName("Anna Berger", "Anna Bergér-Lutz"));
}

}  // namespace
}  // namespace veltrano::shipping
