/*
 * Pins the registry tables to fixed counts, ranges and sample entries, and tries the rules that
 * stop a bad table. The table tests compare the public lookups with the raw lists behind them,
 * while the merge and field-definition tests feed small inputs of their own. The shared tables are
 * only read here, so the tests do not depend on each other's order. Adding or removing a code or a
 * field name means changing the expected counts as well.
 */
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/apperr/registry_internal.h"

namespace veltrano::apperr {
namespace {

// Turns a panic into a string that can be compared. The fixed "(no panic)" text makes a missing
// panic show up as an ordinary mismatch; an exception of another type passes through.
std::string PanicText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Panic& p) {
    return p.Text();
  }
  return "(no panic)";
}

// Splits at the first dot: the area takes lower-case letters only, the reason also underscores.
// For "auth.invite_expired" the dot is at 4 and the reason is "invite_expired". Digits and
// capitals fail on either side.
bool IsCodeShape(std::string_view code) {
  const auto dot = code.find('.');
  // Refusing a dot at the very end also guarantees a non-empty reason, which front() and back()
  // below rely on.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == code.size()) return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (i == dot) continue;
    const bool lower = c >= 'a' && c <= 'z';
    // A second dot fails here too, because after the first one only letters and underscores pass.
    if (i < dot ? !lower : !(lower || c == '_')) return false;
  }
  const auto reason = code.substr(dot + 1);
  // Underscores may only join words: "a._b", "a.b_" and "a.b__c" are all refused.
  return reason.front() != '_' && reason.back() != '_' && reason.find("__") == std::string_view::npos;
}

TEST(Registry, EveryCodeHasStatusAndUniqueNumber) {
  const auto& codes = Codes();
  // Stops the test on a wrong count, so front() and back() never run on an empty list.
  ASSERT_EQ(codes.size(), 327u);
  EXPECT_EQ(codes.front(), "account.suspended");
  EXPECT_EQ(codes.back(), "weighing.weight_invalid");

  const std::set<int> statuses = {400, 401, 403, 404, 405, 409, 410, 412, 413,
                                  415, 422, 426, 429, 500, 501, 502, 503, 504};
  // These three collect the help numbers across the loop, for the checks on uniqueness, count per
  // class and range per class.
  std::set<int> numbers;
  std::map<int, int> per_class;
  std::map<int, std::pair<int, int>> range;  // class -> lowest, highest number
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const auto& code = codes[i];
    SCOPED_TRACE(code);
    if (i > 0) {
      EXPECT_LT(codes[i - 1], code) << "sorted and without duplicates";
    }
    EXPECT_TRUE(IsCodeShape(code));
    const auto status = StatusFor(code);
    ASSERT_TRUE(status);
    EXPECT_TRUE(statuses.contains(*status)) << *status;
    const auto number = NumberOf(code);
    ASSERT_TRUE(number);
    EXPECT_GE(number->Int(), 1000);
    EXPECT_LE(number->Int(), 9999);
    EXPECT_TRUE(numbers.insert(number->Int()).second) << "number given twice: " << number->Int();
    EXPECT_EQ(number->Class(), number->Int() / 1000);
    ++per_class[number->Class()];
    // The first number of a class becomes both its lowest and its highest, and later ones widen
    // the pair. Codes arrive in name order, not number order, so both ends need checking: 1067
    // followed by 1011 gives 1011 to 1067.
    auto [it, fresh] = range.try_emplace(number->Class(), number->Int(), number->Int());
    it->second.first = std::min(it->second.first, number->Int());
    it->second.second = std::max(it->second.second, number->Int());
  }
  // The classes of the help page: counts and number ranges; there is no class 8.
  const std::map<int, int> want_counts = {{1, 83}, {2, 28}, {3, 34}, {4, 29}, {5, 68}, {6, 62}, {7, 5}, {9, 18}};
  // The counts add up to the 327 codes asserted at the top, so a new code changes both places.
  EXPECT_EQ(per_class, want_counts);
  // A range may have gaps: class 1 spans 99 numbers for 83 codes, while class 2 uses all 28 of its
  // span.
  const std::map<int, std::pair<int, int>> want_ranges = {{1, {1001, 1099}}, {2, {2001, 2028}}, {3, {3001, 3035}},
                                                          {4, {4001, 4031}}, {5, {5001, 5093}}, {6, {6001, 6069}},
                                                          {7, {7001, 7020}}, {9, {9001, 9018}}};
  EXPECT_EQ(range, want_ranges);
}

// Each numbered code is distinct and has a status, so equal sizes prove that the two sets are the
// same. The raw list is read because the built map keeps one entry per code and could not show a
// repeat.
TEST(Registry, NumbersCoverExactlyTheCodesWithAStatus) {
  std::set<std::string_view> numbered;
  for (const auto& entry : detail::HelpNumbers()) {
    EXPECT_TRUE(numbered.insert(entry.code).second) << entry.code;
    EXPECT_TRUE(StatusFor(entry.code)) << entry.code;
  }
  EXPECT_EQ(numbered.size(), Codes().size());
}

TEST(Registry, Parts) {
  const auto& parts = detail::StatusParts();
  // Guards the indexing of sizes and areas below, which hold five entries each.
  ASSERT_EQ(parts.size(), 5u);
  const std::vector<std::size_t> sizes = {299, 6, 11, 6, 5};
  const std::vector<std::string_view> areas = {"", "database.", "partner.", "setup.", "plugin."};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].size(), sizes[i]) << "part " << i;
    // Part 0 holds codes of several areas, so only its size is checked; the other parts each keep
    // to one prefix.
    if (i == 0) continue;
    for (const auto& entry : parts[i]) {
      EXPECT_TRUE(entry.code.starts_with(areas[i])) << entry.code;
    }
  }
}

TEST(Registry, Lookups) {
  struct Case {
    std::string_view code;
    int status;
    int number;
  };
  // Several of these stand out from their class on purpose and must stay as they are.
  const Case cases[] = {
      {"validation.failed", 422, 1067},
      {"internal.error", 500, 9005},
      {"client.update_required", 426, 5051},
      {"partner.forbidden", 503, 5015},
      {"partner.key_rejected", 400, 5016},
      {"partner.locked_out", 429, 4009},
      {"weighing.release_unusable", 500, 6042},
      {"batch.order_source_mismatch", 502, 1011},
      {"auth.invite_expired", 410, 2002},
      {"resource.precondition_failed", 412, 6030},
      {"request.method_not_allowed", 405, 9011},
      {"internal.timeout", 504, 9007},
      {"setup.database_has_installation", 409, 5065},
      {"plugin.disabled", 403, 5087},
      {"database.unreachable", 422, 1079},
      {"order.status_not_settable", 422, 6019},
      {"license.unreachable", 503, 4031},
      {"license.clock_skew", 502, 4027},
      {"license.instance_rejected", 403, 5092},
      {"license.required", 500, 9018},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // An empty optional compares unequal to a plain int, so an unknown code fails here without
    // being dereferenced. The number is dereferenced below and therefore needs the assertion
    // first.
    EXPECT_EQ(StatusFor(c.code), c.status);
    ASSERT_TRUE(NumberOf(c.code));
    EXPECT_EQ(NumberOf(c.code)->Int(), c.number);
  }
  EXPECT_EQ(NumberOf("validation.failed")->String(), "VT-1067");
  EXPECT_EQ(NumberOf("validation.failed")->Class(), 1);
  EXPECT_EQ(NumberOf("internal.error")->Class(), 9);

  // Lookups match the whole code byte for byte: an area alone, a capital letter or a trailing
  // space finds nothing.
  for (std::string_view unknown : {"", "validation", "validation.unknown", "Validation.failed", "validation.failed "}) {
    EXPECT_FALSE(StatusFor(unknown)) << unknown;
    EXPECT_FALSE(NumberOf(unknown)) << unknown;
  }
}

// "a.two" carries 409 both times, which shows that the repeat itself panics and not a conflict of
// values. Without the third part the merge gives 2 + 1 = 3 codes.
TEST(Registry, CodeInTwoPartsStopsStartUp) {
  const std::vector<detail::StatusPart> parts = {
      {{"a.one", 400}, {"a.two", 409}},
      {{"b.one", 500}},
      {{"a.two", 409}},
  };
  EXPECT_EQ(PanicText([&] { (void)detail::mergeStatuses(parts); }),
            "apperr: \"a.two\" has a status in two parts of the registry");
  const auto merged = detail::mergeStatuses({parts[0], parts[1]});
  EXPECT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged.at("b.one"), 500);
}

TEST(WireFields, RegistryHoldsTheListedNames) {
  const auto& names = detail::WireFieldNames();
  // Has to hold before the fixed positions below are read. Those positions also pin the order of
  // the list, so a name inserted before them shifts them.
  ASSERT_EQ(names.size(), 163u);
  EXPECT_EQ(names.front(), "name");
  EXPECT_EQ(names[113], "proposeBatch");
  EXPECT_EQ(names[115], "instanceSecret");
  EXPECT_EQ(names[116], "in.deviceStatuses");
  EXPECT_EQ(names.back(), "accountService.instanceSecret");
  for (std::string_view name : names) {
    const auto field = LookupField(name);
    ASSERT_TRUE(field) << name;
    EXPECT_EQ(field->String(), name);
    EXPECT_FALSE(field->IsZero());
  }
  // "docType" and "doctype" are two registered names; lookups are exact.
  EXPECT_TRUE(LookupField("docType"));
  EXPECT_TRUE(LookupField("doctype"));
  // Part of a registered name is no name itself: "in" is refused although "in.deviceStatuses" is
  // registered.
  for (std::string_view name : {"", "paymentMethod", "Name", "in", "partner.interim", "devices.scale."}) {
    EXPECT_FALSE(LookupField(name)) << name;
  }
  EXPECT_TRUE(Field().IsZero());
  EXPECT_EQ(PanicText([] { (void)MustField("paymentMethod"); }),
            "apperr.MustField: \"paymentMethod\" is not a registered field");
}

// Uses a registry of its own, so the names defined here never reach the shared one.
TEST(WireFields, DefineFieldRules) {
  detail::FieldRegistry registry;
  EXPECT_EQ(registry.defineField("in.deviceStatuses").String(), "in.deviceStatuses");
  EXPECT_EQ(registry.defineField("pharmacy.postalCode").String(), "pharmacy.postalCode");
  EXPECT_EQ(registry.defineField("a1.b2C3").String(), "a1.b2C3");
  // 64 characters is the longest name accepted; the 65-character case below panics.
  EXPECT_EQ(registry.defineField(std::string(64, 'a')).String(), std::string(64, 'a'));

  const std::string dot_rule = "must be dot-separated lowerCamelCase ASCII";
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"", "apperr.defineField: apperr: invalid parameter value: empty field name"},
      {std::string(65, 'a'), "apperr.defineField: apperr: invalid parameter value: field name \"" +
                                 std::string(65, 'a') + "\" is longer than 64 characters"},
      {"in..status", "apperr.defineField: apperr: invalid parameter value: field name \"in..status\" " + dot_rule},
      {"1st", "apperr.defineField: apperr: invalid parameter value: field name \"1st\" " + dot_rule},
      {"Name", "apperr.defineField: apperr: invalid parameter value: field name \"Name\" " + dot_rule},
      {"in.Status", "apperr.defineField: apperr: invalid parameter value: field name \"in.Status\" " + dot_rule},
      {".in", "apperr.defineField: apperr: invalid parameter value: field name \".in\" " + dot_rule},
      {"order_number", "apperr.defineField: apperr: invalid parameter value: field name \"order_number\" " + dot_rule},
      {"in.", "apperr.defineField: apperr: invalid parameter value: field name \"in.\" ends on a dot"},
      {"in.deviceStatuses",
       "apperr.defineField: \"in.deviceStatuses\" is registered twice; one wire name cannot carry two meanings — "
       "split it, as paymentMethod was split from method"},
  };
  // The last case repeats a name accepted above, so the accepted calls must come before this loop.
  for (const auto& c : cases) {
    EXPECT_EQ(PanicText([&] { (void)registry.defineField(c.name); }), c.message);
  }
  // The check itself returns an error instead of panicking, and the wrapped sentinel stays
  // findable in it.
  EXPECT_TRUE(errors::Is(detail::checkFieldName("in."), kErrInvalidParamValue));
  // Only the four accepted names are held; a call that panics leaves nothing behind.
  EXPECT_EQ(registry.size(), 4u);
}

}  // namespace
}  // namespace veltrano::apperr
