/*
 * Tests identifier parsing, label checks, slugs and the naming of stations, both for whole lists
 * and for a single draft. Most tests run a table of cases in which an empty code means that the
 * input must pass. Failures are unpacked to their ValidationError, so that code, field, value and
 * limit are compared and not just the fact of refusal. The limits, 128 bytes for identifiers and
 * 240 for labels, are written out as numbers, so changing a constant in the code makes these tests
 * fail.
 */
#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/internal/domain/stations/stations.h"

namespace veltrano::stations {
namespace {

using Names = std::vector<std::string>;

// The ValidationError of a failure, or a test failure.
ValidationError refusal(const Error& err) {
  // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
  // that returns one. After a miss, the empty error below lets the caller's checks go on without a
  // null access.
  const auto* v = errors::As<ValidationError>(err);
  EXPECT_NE(v, nullptr) << err.Text();
  return v != nullptr ? *v : ValidationError();
}

Names idsOf(const std::vector<Station>& stations) {
  Names out;
  for (const auto& s : stations) out.push_back(s.ID.String());
  return out;
}

TEST(ParseStationID, Grammar) {
  // Exactly at the limit; one more letter must give the too-long error.
  const std::string max(128, 'a');
  struct Case {
    std::string text;
    std::string code;  // empty: passes
  };
  // A hyphen or underscore is accepted at the end or inside but not in front, while a digit may
  // lead. The last case holds the two UTF-8 bytes of "ä", which the grammar refuses.
  const Case cases[] = {
      {"abc-", ""},
      {"a_b", ""},
      {"0station", ""},
      {max, ""},
      {"", "validation.required"},
      {max + "a", "validation.too_long"},
      {"-abc", "validation.malformed"},
      {"_abc", "validation.malformed"},
      {"Abc", "validation.malformed"},
      {"ab c", "validation.malformed"},
      {"kasse\xc3\xa4", "validation.malformed"},
  };
  for (const auto& c : cases) {
    auto id = ParseStationID(c.text);
    if (c.code.empty()) {
      ASSERT_TRUE(id) << c.text;
      EXPECT_EQ(id->String(), c.text);
      continue;
    }
    ASSERT_FALSE(id) << c.text;
    const ValidationError v = refusal(id.error());
    EXPECT_EQ(v.Code, c.code) << c.text;
    EXPECT_EQ(v.Field, "id");
    // A missing identifier has no value to quote; the other refusals return the input unchanged.
    EXPECT_EQ(v.Value, c.code == "validation.required" ? "" : c.text);
    // The limit is set only when length is the problem and otherwise stays 0.
    EXPECT_EQ(v.Limit, c.code == "validation.too_long" ? 128 : 0);
  }
  EXPECT_EQ(ParseStationID(max + "a").error().Text(), "id is longer than 128 characters");
  EXPECT_EQ(ParseStationID("").error().Text(), "id is required");
  EXPECT_EQ(ParseStationID("ab c").error().Text(), "id is malformed: \"ab c\"");
  EXPECT_TRUE(StationID().IsZero());
}

TEST(ParseStationID, MustStopsOnABadIdentifier) {
  EXPECT_EQ(MustStationID("kasse-1").String(), "kasse-1");
  try {
    (void)MustStationID("Kasse 1");
    // Reached only if nothing was thrown. Without it, a call that quietly succeeded would pass the
    // test.
    FAIL() << "no panic";
  } catch (const Panic& p) {
    // The panic text puts the function name before the parse error's own message.
    EXPECT_EQ(p.Text(), "stations.MustStationID: id is malformed: \"Kasse 1\"");
  }
}

TEST(Errors, Messages) {
  ValidationError range("validation.out_of_range", "copies");
  range.Min = 1;
  range.Max = 9;
  EXPECT_EQ(Error(range).Text(), "copies is outside 1..9");
  // A code without its own wording falls back to "is malformed", and the tab in the value is shown
  // escaped.
  ValidationError odd("validation.other", "room");
  odd.Value = "a\tb";
  EXPECT_EQ(Error(odd).Text(), "room is malformed: \"a\\tb\"");

  StationError unknown;
  unknown.Code = std::string(kCodeStationUnknown);
  unknown.Station = MustStationID("kasse-1");
  EXPECT_EQ(Error(unknown).Text(), "workstation \"kasse-1\" is not in the station table");
  StationError enforced;
  enforced.Code = std::string(kCodePrintSettingEnforced);
  enforced.Doc = Document::kOrderDetailsLabel;
  EXPECT_EQ(Error(enforced).Text(), "document \"order-details-label\" fixes paper and scaling for every workstation");
}

TEST(Labels, Checks) {
  struct Case {
    std::string label;
    std::string code;    // empty: accepted
    std::string stored;  // the trimmed label
  };
  const std::string longest(240, 'x');
  // Spaces around the longest label do not count, because trimming comes first. "ä" takes two
  // bytes: after 238 letters it reaches 240 and passes, after 239 it makes 241 and fails. Literals
  // are split after \xff and \x7f because a following "B" or "1" would be read as a further hex
  // digit.
  const Case cases[] = {
      {"  Theke  ", "", "Theke"},
      {"\u3000Theke\u00a0", "", "Theke"},
      {longest, "", longest},
      {" " + longest + " ", "", longest},
      {"A\u0085B", "", "A\u0085B"},  // a C1 control passes
      {"A\xff"
       "B",
       "",
       "A\xff"
       "B"},  // an invalid byte reads as U+FFFD and passes
      {std::string(238, 'x') + "ä", "", std::string(238, 'x') + "ä"},
      {longest + "x", "validation.too_long", longest + "x"},
      {std::string(239, 'x') + "ä", "validation.too_long", std::string(239, 'x') + "ä"},
      {" \t\n ", "validation.required", ""},
      {"", "validation.required", ""},
      {"Kasse\t1", "validation.malformed", "Kasse\t1"},
      {"Kasse\n1", "validation.malformed", "Kasse\n1"},
      {"Kasse\x7f"
       "1",
       "validation.malformed",
       "Kasse\x7f"
       "1"},
      {"Kasse\u20281", "validation.malformed", "Kasse\u20281"},
      {"Kasse\u20291", "validation.malformed", "Kasse\u20291"},
  };
  for (const auto& c : cases) {
    // The fixed identifier "x" keeps slugs and suffixes out of this test, so a failure can only
    // come from the label.
    auto s = ResolveOne({}, Draft{"x", c.label, Room::kNone});
    if (c.code.empty()) {
      ASSERT_TRUE(s) << c.label << ": " << s.error().Text();
      EXPECT_EQ(s->Label, c.stored);
      continue;
    }
    ASSERT_FALSE(s) << c.label;
    const ValidationError v = refusal(s.error());
    EXPECT_EQ(v.Code, c.code) << c.label;
    EXPECT_EQ(v.Field, "label");
    // Errors carry the trimmed label, not the raw input; for a label of pure white space that is
    // empty text.
    EXPECT_EQ(v.Value, c.stored);
    EXPECT_EQ(v.Limit, c.code == "validation.too_long" ? 240 : 0);
  }
}

TEST(Slugify, Vectors) {
  // "Ç" has no replacement and turns into a hyphen, which is then trimmed, leaving "elik". With
  // 127 letters and " b", the cut at 128 bytes ends on a hyphen that is removed again, so the slug
  // is one byte below the limit.
  const std::pair<std::string, std::string> cases[] = {
      {"Kasse 1", "kasse-1"},
      {"Ärzte Büro", "aerzte-buero"},
      {"Straße", "strasse"},
      {"ÖLFASS Übung", "oelfass-uebung"},
      {"Foo__Bar", "foo-bar"},
      {" #1 -- Theke! ", "1-theke"},
      {"Çelik", "elik"},
      {"!!!", ""},
      {"", ""},
      {"Kasse\xff"
       "2",
       "kasse-2"},
      {"٣ Theke", "theke"},  // digits of other scripts are no digits here
      {std::string(127, 'a') + " b", std::string(127, 'a')},
      {std::string(200, 'Z'), std::string(128, 'z')},
  };
  for (const auto& [label, slug] : cases) {
    EXPECT_EQ(SlugifyStationID(label), slug) << label;
    // A slug that is not empty must also be a valid identifier, because resolving parses it again.
    if (!slug.empty()) {
      EXPECT_TRUE(ParseStationID(slug)) << slug;
    }
  }
}

TEST(ResolveStations, NamesAndTellsApart) {
  struct Case {
    std::vector<Draft> drafts;
    Names ids;
  };
  const std::string max(128, 'a');
  // The fallback number is the position in the list, so a third label without usable characters
  // gives "station-3". "***" in second place wants "station-2", finds it taken and becomes
  // "station-2-2". In the case with 124 letters and "--_b", cutting to 126 bytes leaves two
  // hyphens at the end, which are dropped before "-2" is added.
  const Case cases[] = {
      {{{"", "Theke"}, {"", "Theke"}, {"", "!!!"}}, {"theke", "theke-2", "station-3"}},
      {{{"a", "Eins"}, {"a", "Zwei"}}, {"a", "a-2"}},
      {{{"", "Kasse"}, {"kasse", "Kasse"}, {"", "Kasse"}}, {"kasse", "kasse-2", "kasse-3"}},
      {{{"station-2", "x"}, {"", "***"}}, {"station-2", "station-2-2"}},
      {{{max, "x"}, {max, "y"}, {max, "z"}}, {max, std::string(126, 'a') + "-2", std::string(126, 'a') + "-3"}},
      {{{std::string(124, 'a') + "--_b", "x"}, {std::string(124, 'a') + "--_b", "y"}},
       {std::string(124, 'a') + "--_b", std::string(124, 'a') + "-2"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto got = ResolveStations(c.drafts);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(idsOf(*got), c.ids);
  }
  auto kept = ResolveStations({{"", " Theke ", Room::kPickup}});
  ASSERT_TRUE(kept);
  // The stored label is trimmed but keeps its capital letter; only the identifier is in lower
  // case.
  EXPECT_EQ((*kept)[0], (Station{MustStationID("theke"), "Theke", Room::kPickup}));
}

TEST(ResolveStations, FirstProblemEndsTheList) {
  struct Case {
    std::vector<Draft> drafts;
    std::string field, code, value;
  };
  // The order of checks shows here: an empty label together with room 9 reports the label. In the
  // first case a good draft comes before the bad one, and still no partial list is returned.
  const Case cases[] = {
      {{{"", "Theke"}, {"", "  "}}, "label", "validation.required", ""},
      {{{"", "Theke", static_cast<Room>(7)}}, "room", "validation.malformed", "7"},
      {{{"", "", static_cast<Room>(9)}}, "label", "validation.required", ""},
      {{{"Kasse", "Kasse"}}, "id", "validation.malformed", "Kasse"},
      {{{std::string(129, 'a'), "Kasse"}}, "id", "validation.too_long", std::string(129, 'a')},
  };
  for (const auto& c : cases) {
    auto got = ResolveStations(c.drafts);
    ASSERT_FALSE(got) << c.value;
    const ValidationError v = refusal(got.error());
    EXPECT_EQ(v.Field, c.field);
    EXPECT_EQ(v.Code, c.code);
    EXPECT_EQ(v.Value, c.value);
  }
  // Two valid drafts, one of them without a room, must resolve together.
  EXPECT_TRUE(ResolveStations({{"", "Theke", Room::kNone}, {"", "Waage", Room::kPickup}}));
}

TEST(ResolveOne, AgainstTheRegisteredTable) {
  // Two stations share the label "Theke", so a new one with that label has to skip both names and
  // gets "theke-3".
  const std::vector<Station> table = {{MustStationID("theke"), "Theke", Room::kPickup},
                                      {MustStationID("theke-2"), "Theke", Room::kNone}};
  struct Case {
    std::vector<Station> registered;
    Draft draft;
    std::string id;
  };
  // The fallback number is the table size plus one, not the lowest free number: two registered
  // stations give "station-3" even though "station-1" is free. If that name is taken, the usual
  // suffix follows, as in the last case.
  const Case cases[] = {
      {table, {"theke", "Neu", Room::kFilling}, "theke"},  // names the station to replace
      {table, {"", "Theke"}, "theke-3"},
      {table, {"", "***"}, "station-3"},
      {{}, {"", "***"}, "station-1"},
      {{{MustStationID("station-2"), "x", Room::kNone}, {MustStationID("a"), "a", Room::kNone}},
       {"", "!!!"},
       "station-3"},
      {{{MustStationID("station-1"), "x", Room::kNone}}, {"", "!!!"}, "station-2"},
      {{{MustStationID("station-2"), "x", Room::kNone}}, {"", "!!!"}, "station-2-2"},
  };
  for (const auto& c : cases) {
    auto s = ResolveOne(c.registered, c.draft);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->ID.String(), c.id) << c.draft.Label;
  }
  auto replaced = ResolveOne(table, {"theke", " Neu ", Room::kFilling});
  // The replacement keeps the identifier, while label and room come from the draft and not from
  // the registered station.
  EXPECT_EQ(*replaced, (Station{MustStationID("theke"), "Neu", Room::kFilling}));
  auto bad = ResolveOne(table, {"", "Theke", static_cast<Room>(7)});
  ASSERT_FALSE(bad);
  // An unknown room has no name, so the message quotes its number.
  EXPECT_EQ(bad.error().Text(), "room is malformed: \"7\"");
  EXPECT_TRUE(ResolveOne(table, {"", "Theke", Room::kNone}));
}

}  // namespace
}  // namespace veltrano::stations
