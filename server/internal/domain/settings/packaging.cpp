/*
 * Reads and checks the rules that assign a packaging by weight, and validates and fills the
 * marking text printed for one package out of several. The two validators reread the submitted
 * document, because a merge replaces unusable rules and so hides the fault from the user. Rules
 * pass through decoding and then a search for the first fault, measured against the merged
 * options. The marking validator and the expansion share one placeholder scanner, so both agree on
 * what counts as a placeholder.
 */
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/merge_internal.h"
#include "server/internal/domain/settings/settings.h"

namespace veltrano::settings {

namespace detail {

namespace {

// The optional limit keeps a rule without one apart from a rule with limit 0: the former is
// open-ended, the latter is out of range.
struct storedRule {
  std::optional<double> maxGrams;
  std::string packmittel;
  static void JsonFields(json::Fields<storedRule>& f) {
    f.Name("storedRule");
    f.Field("maxGrams", &storedRule::maxGrams);
    f.Field("packmittel", &storedRule::packmittel);
  }
};

}  // namespace

// One entry that does not fit, such as a limit written as the string "5", makes the whole list
// unreadable. A result without a value means unreadable, while an empty list means no rules, and
// callers must keep the two apart.
std::optional<std::vector<PackagingRule>> decodePackagingRules(std::string_view raw) {
  std::vector<PackagingRule> out;
  if (raw.empty()) return out;
  auto tree = json::Parse(raw);
  if (!tree || !tree->IsArray()) return std::nullopt;
  std::vector<storedRule> rules;
  if (json::DecodeValue(*tree, rules)) return std::nullopt;
  for (storedRule& r : rules) out.push_back(PackagingRule{r.maxGrams, std::string(text::TrimSpace(r.packmittel))});
  return out;
}

// Checks stop at the first fault, so their order decides which code is reported. Rules for 5 grams
// of A and then an open-ended B are sound if both are offered; with the two swapped, the
// open-ended rule is not last and the list is malformed.
std::string packagingRulesFault(const std::vector<PackagingRule>& rules, const std::vector<std::string>& options) {
  if (rules.size() > kMaxPackagingRules) return "validation.too_long";
  std::vector<std::string_view> offered;
  for (const std::string& o : options) offered.push_back(text::TrimSpace(o));
  // Starting at zero makes the first limit subject to the same test as the others: it must be
  // above 0.
  double previous = 0;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const PackagingRule& r = rules[i];
    const std::string_view packaging = text::TrimSpace(r.Packaging);
    if (packaging.empty()) return "validation.required";
    if (std::find(offered.begin(), offered.end(), packaging) == offered.end()) return "validation.malformed";
    if (r.MaxGrams) {
      // Written as a negated condition, so a value that is not a number fails as well, since every
      // ordered comparison with it is false.
      if (!(*r.MaxGrams > previous && *r.MaxGrams <= kMaxPackagingGrams)) return "validation.out_of_range";
      previous = *r.MaxGrams;
    } else if (i + 1 != rules.size()) {
      // A rule without a limit would leave nothing for those after it, so it is accepted in last
      // place only.
      return "validation.malformed";
    }
  }
  return "";
}

}  // namespace detail

namespace {

constexpr std::size_t kMaxMarkingRunes = 60;

// The rules are held as raw text so that badly typed ones do not fail the reading of the document.
// They are decoded later and reported on their own field.
struct rulesDocument {
  struct cannabisPart {
    json::RawMessage packmittelRules;
    static void JsonFields(json::Fields<cannabisPart>& f) {
      f.Field("packmittelRules", &cannabisPart::packmittelRules);
    }
  };
  std::optional<cannabisPart> cannabis;
  static void JsonFields(json::Fields<rulesDocument>& f) { f.Field("cannabis", &rulesDocument::cannabis); }
};

struct markingDocument {
  struct cannabisPart {
    std::optional<std::string> labelPackageMarking;
    static void JsonFields(json::Fields<cannabisPart>& f) {
      f.Field("labelPackageMarking", &cannabisPart::labelPackageMarking);
    }
  };
  std::optional<cannabisPart> cannabis;
  static void JsonFields(json::Fields<markingDocument>& f) { f.Field("cannabis", &markingDocument::cannabis); }
};

Error fieldError(std::string_view field, std::string code, apperr::Params params = {}) {
  apperr::ValidationError v = apperr::NewValidation();
  v.AddWithParams(apperr::MustField(field), std::move(code), std::move(params));
  return v.Err();
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A placeholder starting at pos: its length and whether it names the package count.
struct placeholder {
  std::size_t length = 0;
  bool packages = false;
};

// Gives the length from the opening to the closing braces: "{{ packages }}" has 14 characters and
// names the count. The longer word is tried first because "package" is its prefix; the other way
// round, the trailing "s" would stand where the closing braces are expected.
std::optional<placeholder> placeholderAt(std::string_view s, std::size_t pos) {
  if (s.substr(pos, 2) != "{{") return std::nullopt;
  std::size_t i = pos + 2;
  while (i < s.size() && isBlank(s[i])) ++i;
  bool packages = false;
  if (s.substr(i, 8) == "packages") {
    packages = true;
  } else if (s.substr(i, 7) != "package") {
    return std::nullopt;
  }
  const std::size_t afterWord = i + (packages ? 8 : 7);
  auto closeFrom = [&](std::size_t j) -> std::optional<std::size_t> {
    while (j < s.size() && isBlank(s[j])) ++j;
    if (s.substr(j, 2) != "}}") return std::nullopt;
    return j + 2;
  };
  if (auto end = closeFrom(afterWord)) return placeholder{*end - pos, packages};
  // "packages" that does not close may still be "package" followed by something else: it is not.
  return std::nullopt;
}

// The template with every placeholder replaced by what fill gives.
template <class Fill>
std::string replacePlaceholders(std::string_view s, Fill fill) {
  // A single pass from left to right. Text that fill returns is not scanned again, and anything
  // that is no placeholder is copied byte by byte, which leaves multi-byte characters whole.
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (auto p = placeholderAt(s, i)) {
      out += fill(p->packages);
      i += p->length;
    } else {
      out.push_back(s[i]);
      ++i;
    }
  }
  return out;
}

}  // namespace

// The rules are checked against the merged options, so a document that names no packagings is
// measured against the defaults. Merging first also means that a document refused there returns
// that error unchanged.
Error ValidatePackagingRules(std::string_view document) {
  rulesDocument doc;
  if (Error err = json::Unmarshal(document, doc)) return apperr::Invalid("validation.malformed").Wrap(err);
  auto merged = Merge(document);
  if (!merged) return merged.error();
  std::string code;
  const std::string raw = doc.cannabis ? doc.cannabis->packmittelRules.text : "";
  if (auto rules = detail::decodePackagingRules(raw)) {
    code = detail::packagingRulesFault(*rules, merged->Cannabis.PackagingOptions);
  } else {
    code = "validation.malformed";
  }
  if (code.empty()) return Error();
  return fieldError("cannabis.packmittelRules", code);
}

// A document that does not read, or has no marking, gives no error here.
Error ValidatePackageMarking(std::string_view document) {
  markingDocument doc;
  if (json::Unmarshal(document, doc) || !doc.cannabis || !doc.cannabis->labelPackageMarking) return Error();
  const std::string& tmpl = *doc.cannabis->labelPackageMarking;
  if (text::RuneCount(tmpl) > kMaxMarkingRunes) {
    return fieldError("cannabis.labelPackageMarking", "validation.too_long",
                      apperr::MustParams({{"max", static_cast<std::int64_t>(kMaxMarkingRunes)}}));
  }
  bool control = false;
  // The scan goes by character because the range 0x80 to 0x9F also occurs among UTF-8 continuation
  // bytes: "Ä" is C3 84 and would be taken for a control character if read by the byte.
  for (std::size_t i = 0; i < tmpl.size();) {
    const text::DecodedRune d = text::DecodeRune(tmpl, i);
    if (d.rune < 0x20 || (d.rune >= 0x80 && d.rune <= 0x9F)) control = true;
    i += static_cast<std::size_t>(d.size);
  }
  // Known placeholders are replaced by nothing, so a double brace still found afterwards belongs
  // to an unknown or unbalanced one, as in "{{ paket }}".
  const std::string rest = replacePlaceholders(tmpl, [](bool) { return std::string(); });
  if (control || rest.find("{{") != std::string::npos || rest.find("}}") != std::string::npos) {
    return fieldError("cannabis.labelPackageMarking", "validation.malformed");
  }
  return Error();
}

std::string ExpandPackageMarking(std::string_view tmpl, std::int64_t package, std::int64_t packages) {
  const std::string_view t = text::TrimSpace(tmpl);
  if (t.empty()) return "";
  return replacePlaceholders(t, [&](bool many) { return std::to_string(many ? packages : package); });
}

// The returned flag may differ from the one passed in: it is on only if a usable option was found.
// With preselection on, the given default is ignored.
Preselection PreselectedPackaging(bool preselect, const std::vector<std::string>& options,
                                  std::string_view defaultPackaging) {
  if (!preselect) return Preselection{false, std::string(defaultPackaging)};
  for (const std::string& o : options) {
    const std::string_view t = text::TrimSpace(o);
    if (!t.empty()) return Preselection{true, std::string(t)};
  }
  return Preselection{false, ""};
}

}  // namespace veltrano::settings
