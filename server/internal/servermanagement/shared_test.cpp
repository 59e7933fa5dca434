/*
 * Checks the projection, merge, draft filter, name comparison and patch validation on small JSON
 * texts, with no fixture or state shared between tests. Merge and projection results are mostly
 * compared as exact strings, which also pins member order and spacing. Validation errors are first
 * flattened into one line by describe, so that tests can compare the leading code or search for
 * field names and bounds. Table-driven loops set a scoped trace, so a failure names its case.
 */
#include "server/internal/servermanagement/shared.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::servermanagement {
namespace {

// Success gives an empty string, so comparing with an expected error code also fails when the call
// unexpectedly succeeds.
std::string codeOf(const Result<std::string>& r) {
  if (r) return "";
  auto app = apperr::From(r.error());
  return app ? app->Code() : "no code";
}

std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> out;
  auto value = json::Parse(text);
  EXPECT_TRUE(value) << text;
  // EXPECT_TRUE does not stop the function, and the ASSERT macros cannot be used where a value is
  // returned, so the dereference needs its own guard.
  if (value) {
    for (const auto& m : value->Members()) out.push_back(m.name);
  }
  return out;
}

TEST(SharedProjection, DefaultsGiveElevenRowsAndTheSharedCannabisMembersInOrder) {
  auto projected = sharedProjection(settings::Defaults());
  ASSERT_TRUE(projected) << projected.error().Text();
  std::vector<std::string> rows = keysOf(*projected);
  // The expected names are in byte order, not table order, because the projection collects its
  // rows in a sorted map.
  EXPECT_EQ(rows, (std::vector<std::string>{"barcodeOnPrescription", "cannabis", "dataRefresh", "orderLocks", "privacy",
                                            "protokollVorlagen", "tables", "watermark", "wawi", "workflow",
                                            "zeredivaQueue"}));
  auto value = json::Parse(*projected);
  ASSERT_TRUE(value);
  // The nested object is turned back into text so that keysOf can list its names too.
  std::vector<std::string> cannabis = keysOf(value->Find("cannabis")->Marshal());
  // One for each name in the cannabis row, whether or not the defaults give it a value; adding a
  // field to the table means raising this number.
  EXPECT_EQ(cannabis.size(), 29u);
  EXPECT_TRUE(std::is_sorted(cannabis.begin(), cannabis.end()));
  // A cannabis member outside the table must not reach the projection.
  EXPECT_EQ(std::count(cannabis.begin(), cannabis.end(), "protokollMode"), 0);
  // Parsing and writing the text again must change nothing, so stray spaces in the projection
  // would show up here.
  EXPECT_EQ(*projected, value->Marshal()) << "compact";
}

TEST(SharedMerge, ObjectsMergeMemberByMemberAndPeriodsReplaceWhole) {
  struct Case {
    const char* name;
    const char* base;
    const char* patch;
    const char* want;
  };
  // The first case shows the exception to member-wise merging: the patched period has only an
  // amount, and the stored unit "months" disappears instead of being kept. The watermark case is
  // the contrast, where enabled survives a patch of text. A stored number or null counts as an
  // empty object once the patch brings an object.
  const Case cases[] = {
      {"partial period replaces the period",
       R"({"cannabis":{"haNumber":"1","labelShelfLife":{"amount":3,"unit":"months"}}})",
       R"({"cannabis":{"labelShelfLife":{"amount":6}}})",
       R"({"cannabis":{"haNumber":"1","labelShelfLife":{"amount":6}}})"},
      {"watermark text keeps enabled", R"({"watermark":{"enabled":true,"text":"X"}})", R"({"watermark":{"text":"A"}})",
       R"({"watermark":{"enabled":true,"text":"A"}})"},
      {"number base becomes an object", R"({"tables":5})", R"({"tables":{"defaultPageSize":20}})",
       R"({"tables":{"defaultPageSize":20}})"},
      {"null base becomes an object", R"({"tables":null})", R"({"tables":{"defaultPageSize":20}})",
       R"({"tables":{"defaultPageSize":20}})"},
      {"arrays replace", R"({"cannabis":{"bovedaOptions":["a","b"]}})", R"({"cannabis":{"bovedaOptions":["c"]}})",
       R"({"cannabis":{"bovedaOptions":["c"]}})"},
      {"members sorted", R"({"z":1,"a":2})", R"({"m":3})", R"({"a":2,"m":3,"z":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto merged = mergeSharedJSON(c.base, c.patch);
    ASSERT_TRUE(merged) << merged.error().Text();
    EXPECT_EQ(*merged, c.want);
  }
  // Either side may be the bad one. The last base, "{", begins like an object and fails only when
  // it is decoded.
  for (const auto& [base, patch] :
       std::vector<std::pair<const char*, const char*>>{{"null", "{}"}, {"{}", "null"}, {"[1]", "{}"}, {"{", "{}"}}) {
    SCOPED_TRACE(std::string(base) + " " + patch);
    EXPECT_EQ(codeOf(mergeSharedJSON(base, patch)), "internal.unavailable");
  }
}

// The stored list is two levels down, so the recursion must have built the path
// "workflow.filling.statuses" for the upgrade to happen.
TEST(SharedMerge, LegacyStatusListIsUpgradedBeforeTheMerge) {
  auto merged = mergeSharedJSON(R"({"workflow":{"filling":{"statuses":["a","b"]}}})",
                                R"({"workflow":{"filling":{"statuses":{"inbox":["x"]}}}})");
  ASSERT_TRUE(merged) << merged.error().Text();
  auto value = json::Parse(*merged);
  ASSERT_TRUE(value);
  const json::Value* statuses = value->Find("workflow")->Find("filling")->Find("statuses");
  ASSERT_NE(statuses, nullptr);
  ASSERT_TRUE(statuses->IsObject()) << *merged;
  EXPECT_EQ(statuses->Find("inbox")->Marshal(), R"(["x"])");
  // The patch supplies inbox alone, so further members can only come from the upgraded list;
  // replacing the list with an empty object would leave just one.
  EXPECT_GT(statuses->Members().size(), 1u) << *merged;
}

// Covers both levels of the filter: theme is no row of the table, and protokollMode is not listed
// under cannabis.
TEST(SharedDraft, UnknownMembersAreDropped) {
  EXPECT_EQ(knownSharedDraft(R"({"cannabis":{"protokollMode":"x","haNumber":"1"},"theme":"dark"})"),
            R"({"cannabis":{"haNumber":"1"}})");
  // Text that is no object comes back as it was, not as an error or an empty object.
  EXPECT_EQ(knownSharedDraft("not json"), "not json");
  EXPECT_EQ(knownSharedDraft("null"), "null");
}

TEST(SharedSubmission, ProjectionKeepsTheSubmittedShape) {
  auto projected = projectSubmitted(R"({"tables":{"defaultPageSize":"x"},"wawi":1})",
                                    R"({"tables":{"defaultPageSize":50,"searchResetsFilters":true},"other":1})");
  ASSERT_TRUE(projected) << projected.error().Text();
  // The submitted "x" and 1 only mark which places to fill. The page size comes from the merged
  // side, wawi is missing there and becomes null, and the members that were not submitted stay
  // out.
  EXPECT_EQ(*projected, R"({"tables":{"defaultPageSize":50},"wawi":null})");
  EXPECT_EQ(codeOf(projectSubmitted("null", "{}")), "internal.unavailable");
}

TEST(SharedKeys, CanonicalNamesAndNulls) {
  const char* canonical = R"({"cannabis":{"haNumber":"","bovedaOptions":[{"a":1}]},"wawi":{"writeEnabled":false}})";
  EXPECT_TRUE(sharedCanonicalKeys(R"({"cannabis":{"haNumber":"1"}})", canonical));
  // Names are compared with case, at the top level here and one level down in the next check.
  EXPECT_FALSE(sharedCanonicalKeys(R"({"Cannabis":{}})", canonical));
  EXPECT_FALSE(sharedCanonicalKeys(R"({"cannabis":{"hanumber":"1"}})", canonical));
  // True although b does not occur in the canonical item, because the comparison stops at arrays.
  EXPECT_TRUE(sharedCanonicalKeys(R"({"cannabis":{"bovedaOptions":[{"b":1}]}})", canonical));
  EXPECT_FALSE(sharedCanonicalKeys("[]", canonical));

  for (const auto& [text, want] : std::vector<std::pair<const char*, bool>>{
           {"null", true}, {R"({"a":[1,null]})", true}, {R"({"a":{"b":null}})", true}, {R"({"a":[1,"x"]})", false}}) {
    SCOPED_TRACE(text);
    auto value = json::Parse(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(sharedContainsNull(*value), want);
  }
  EXPECT_TRUE(sharedWholeValue("cannabis.labelShelfLife"));
  // The bare member name is not enough; only the full dotted path counts.
  EXPECT_FALSE(sharedWholeValue("labelShelfLife"));
}

// The code of an error, then each field entry as " field=code" with its "min" and "max" when given.
std::string describe(const Error& err) {
  // An empty result stands for no error, which lets valid cases expect "".
  if (!err) return "";
  auto app = apperr::From(err);
  if (!app) return "no code";
  std::string out = app->Code();
  const apperr::ParamValue* fields = app->Params().Find("fields");
  // An error without field entries is described by its code alone.
  if (fields == nullptr) return out;
  for (const auto& fe : fields->AsFields()) {
    out += " " + fe.Field.String() + "=" + std::string(fe.Code);
    for (const char* bound : {"min", "max"}) {
      // Bounds are added only when the entry carries them, for example "
      // dataRefresh.intervalMinutes=validation.out_of_range,min:5,max:60".
      if (const auto* v = fe.Params.Find(bound)) out += std::string(",") + bound + ":" + std::to_string(v->AsInt());
    }
  }
  return out;
}

TEST(SharedValidation, StepsAnswerInOrder) {
  const std::string invalid = "request.invalid_parameter";
  struct Case {
    const char* patch;
    std::string want;  // "" valid; a code alone, or with the parameters' JSON
  };
  // Both ends of the refresh interval, 5 and 60, are accepted. A quoted "10" is refused as an
  // invalid parameter and not as a range problem. The zeredivaQueue case has several values out of
  // range, yet the wrongly typed sendImmediately decides the answer; the same patch without it
  // appears in the next test and reports the ranges.
  const std::vector<Case> cases = {
      {"{}", invalid},
      {"null", invalid},
      {"[]", invalid},
      {R"({"cannabis":{"packmittelOptions":["a",null]}})", invalid},
      {R"({"Cannabis":{"haNumber":"1"}})", invalid},
      {R"({"cannabis":{"protokollMode":"x"}})", invalid},
      {R"({"pharmacy":{"name":"x"}})", invalid},
      {R"({"cannabis":{"defekturShelfLife":{"amount":1,"unit":"days","x":1}}})", invalid},
      {R"({"dataRefresh":{"intervalMinutes":10}})", ""},
      {R"({"dataRefresh":{"intervalMinutes":5}})", ""},
      {R"({"dataRefresh":{"intervalMinutes":60}})", ""},
      {R"({"dataRefresh":{"intervalMinutes":"10"}})", invalid},
      {R"({"tables":{"defaultPageSize":25}})", invalid},
      {R"({"tables":{"defaultPageSize":20.0}})", invalid},
      {R"({"tables":{"defaultPageSize":20}})", ""},
      {R"({"orderLocks":{"heldOrders":"Marked"}})", invalid},
      {R"({"orderLocks":{"heldOrders":"hidden"}})", ""},
      {R"({"zeredivaQueue":{"intervalSeconds":5,"batchSize":60,"maxAttempts":0,"conflictPolicy":"ask","sendImmediately":"yes"}})",
       invalid},
      {R"({"watermark":{"text":"A"}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    std::string got = describe(validateSharedPatch(c.patch));
    // Keeps only the code before the first space, since field entries are the subject of the next
    // test. With no space, find gives npos and the whole string is compared.
    EXPECT_EQ(got.substr(0, got.find(' ')), c.want);
  }
}

TEST(SharedValidation, RangeProblemsNameTheirFields) {
  struct Case {
    const char* patch;
    std::vector<std::string> fragments;
  };
  // The queue case with four bad values expects all four fields in one answer, so checking must
  // not stop at the first. For periods the upper bound follows the unit, 12 for months and 365 for
  // days, while an unknown or missing unit is malformed and not out of range.
  const std::vector<Case> cases = {
      {R"({"dataRefresh":{"intervalMinutes":4}})",
       {"dataRefresh.intervalMinutes", "validation.out_of_range", "max:60"}},
      {R"({"dataRefresh":{"intervalMinutes":7.5}})", {"validation.out_of_range", "min:5"}},
      {R"({"dataRefresh":{"intervalMinutes":61}})", {"dataRefresh.intervalMinutes", "max:60"}},
      {R"({"zeredivaQueue":{"batchSize":"5"}})", {"zeredivaQueue.batchSize", "max:50"}},
      {R"({"zeredivaQueue":{"intervalSeconds":10.5}})", {"zeredivaQueue.intervalSeconds", "validation.out_of_range"}},
      {R"({"zeredivaQueue":{"intervalSeconds":5,"batchSize":60,"maxAttempts":0,"conflictPolicy":"ask"}})",
       {"zeredivaQueue.intervalSeconds", "zeredivaQueue.batchSize", "zeredivaQueue.maxAttempts",
        "zeredivaQueue.conflictPolicy"}},
      {R"({"cannabis":{"defekturShelfLife":{"amount":13,"unit":"months"}}})", {"cannabis.defekturShelfLife", "max:12"}},
      {R"({"cannabis":{"labelShelfLife":{"amount":2,"unit":"years"}}})",
       {"cannabis.labelShelfLife", "validation.malformed"}},
      {R"({"cannabis":{"labelShelfLife":{"amount":2}}})", {"validation.malformed"}},
      {R"({"cannabis":{"labelShelfLife":{"amount":0,"unit":"days"}}})", {"max:365"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    std::string got = describe(validateSharedPatch(c.patch));
    // Searching backwards from position 0 can match only at the start, so this tests that the text
    // begins with the code.
    EXPECT_EQ(got.rfind("validation.failed", 0), 0u) << got;
    // Fragments are looked up anywhere in the line, so the order of the field entries does not
    // matter.
    for (const auto& f : c.fragments) EXPECT_NE(got.find(f), std::string::npos) << got << " lacks " << f;
  }
}

TEST(SharedValidation, PackagingRulesSeeTheMergedDocument) {
  // The second rule names Beutel, so it holds only while Beutel remains among the options.
  const char* stored =
      R"({"cannabis":{"packmittelOptions":["Dose","Beutel"],"packmittelRules":[{"maxGrams":5,"packmittel":"Dose"},{"packmittel":"Beutel"}]}})";
  // EXPECT_FALSE on an Error means that no error came back: adding Glas leaves both rules with
  // their options.
  EXPECT_FALSE(validSharedPackagingRules(stored, R"({"cannabis":{"packmittelOptions":["Dose","Beutel","Glas"]}})"));
  // This patch contains no rules at all. Dropping Beutel from the options breaks the stored rule,
  // which is visible only after merging, and the error is reported on the rules and not on the
  // options that were changed.
  std::string got = describe(validSharedPackagingRules(stored, R"({"cannabis":{"packmittelOptions":["Dose"]}})"));
  EXPECT_NE(got.find("cannabis.packmittelRules"), std::string::npos) << got;
  EXPECT_NE(got.find("validation.malformed"), std::string::npos) << got;
  EXPECT_FALSE(validSharedPackagingRules(stored, R"({"cannabis":{"haNumber":"1"}})"));
}

}  // namespace
}  // namespace veltrano::servermanagement
