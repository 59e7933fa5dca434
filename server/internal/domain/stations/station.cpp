/*
 * Checks station identifiers and labels and turns drafts into stations with unique identifiers. A
 * draft has its label and room checked first; then its identifier is taken as given or derived
 * from the label, and a clash is resolved with a numeric suffix. Resolving a whole list and
 * resolving one draft share these steps but differ in what a given identifier means. Lengths are
 * counted in bytes, and the first problem found is returned as the error.
 */
#include <set>

#include "base/panic.h"
#include "base/text.h"
#include "server/internal/domain/stations/stations.h"

namespace veltrano::stations {
namespace {

// ASCII only. Letters and digits of other scripts fail, which is what makes the narrowing to char
// in SlugifyStationID lossless.
bool lowerOrDigit(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view trimHyphens(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

// Both cases map to lower case, ready for a slug. An empty result means there is no replacement.
std::string_view transliteration(char32_t c) {
  switch (c) {
    case U'ä':
    case U'Ä': return "ae";
    case U'ö':
    case U'Ö': return "oe";
    case U'ü':
    case U'Ü': return "ue";
    case U'ß': return "ss";
    default: return {};
  }
}

// The trimmed label, or the first problem with it.
Result<std::string> checkLabel(std::string_view raw) {
  const std::string label(text::TrimSpace(raw));
  if (label.empty()) return Fail(ValidationError(kCodeRequired, "label"));
  // The limit applies after trimming and counts bytes: 239 letters plus "ä" make 241 and are
  // refused.
  if (label.size() > kMaxLabelBytes) {
    ValidationError e(kCodeTooLong, "label");
    e.Value = label;
    e.Limit = static_cast<std::int64_t>(kMaxLabelBytes);
    return Fail(e);
  }
  for (std::size_t pos = 0; pos < label.size();) {
    const auto [r, size] = text::DecodeRune(label, pos);
    // Refuses ASCII control characters and the Unicode line and paragraph separators. An invalid
    // byte decodes to U+FFFD and passes.
    if (r < 0x20 || r == 0x7F || r == 0x2028 || r == 0x2029) {
      ValidationError e(kCodeMalformed, "label");
      e.Value = label;
      return Fail(e);
    }
    pos += static_cast<std::size_t>(size);
  }
  return label;
}

[[nodiscard]] Error checkRoom(Room room) {
  // kNone also has an empty name, so it needs its own test to be accepted as "no room".
  if (room == Room::kNone || !String(room).empty()) return {};
  ValidationError e(kCodeMalformed, "room");
  e.Value = std::to_string(static_cast<int>(room));
  return e;
}

// Numbering starts at 2 because the holder of the plain name counts as the first. If the suffix
// does not fit, the base is shortened: 128 times "a" becomes 126 times "a" plus "-2". Separators
// left at the cut are dropped, so the suffix does not follow another hyphen or underscore.
std::string disambiguate(const std::string& candidate, const std::set<std::string>& taken) {
  if (!taken.contains(candidate)) return candidate;
  for (int n = 2;; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    std::string attempt;
    if (candidate.size() + suffix.size() <= kMaxStationIDBytes) {
      attempt = candidate + suffix;
    } else {
      std::string cut = candidate.substr(0, kMaxStationIDBytes - suffix.size());
      while (!cut.empty() && (cut.back() == '-' || cut.back() == '_')) cut.pop_back();
      attempt = cut + suffix;
    }
    if (!taken.contains(attempt)) return attempt;
  }
}

// The checked label and room of a draft.
Result<std::string> checkDraft(const Draft& draft) {
  // The label is checked before the room, so a draft with both wrong reports the label.
  auto label = checkLabel(draft.Label);
  if (!label) return label;
  if (Error err = checkRoom(draft.Room)) return Fail(err);
  return label;
}

// Parses the candidate, makes it unique against taken and parses the result.
Result<StationID> uniqueID(const std::string& candidate, const std::set<std::string>& taken) {
  // An overlong candidate is refused here, not shortened; only a valid identifier that is already
  // taken gets cut to make room for a suffix.
  auto parsed = ParseStationID(candidate);
  if (!parsed) return parsed;
  return ParseStationID(disambiguate(parsed->String(), taken));
}

}  // namespace

Result<StationID> ParseStationID(std::string_view text) {
  if (text.empty()) return Fail(ValidationError(kCodeRequired, "id"));
  if (text.size() > kMaxStationIDBytes) {
    ValidationError e(kCodeTooLong, "id");
    e.Value = std::string(text);
    e.Limit = static_cast<std::int64_t>(kMaxStationIDBytes);
    return Fail(e);
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (lowerOrDigit(static_cast<unsigned char>(c))) continue;
    // A separator may stand anywhere except first, so "abc-" is valid.
    if ((c == '-' || c == '_') && i > 0) continue;
    ValidationError e(kCodeMalformed, "id");
    e.Value = std::string(text);
    return Fail(e);
  }
  return StationID(std::string(text));
}

// Throws Panic on bad text, so it suits identifiers known to be valid in advance, not user input.
StationID MustStationID(std::string_view text) {
  auto id = ParseStationID(text);
  if (!id) throw Panic("stations.MustStationID: " + id.error().Text());
  return *id;
}

// " #1 -- Theke! " first becomes "-1-theke-" and then "1-theke". Underscores turn into hyphens
// too. The result is empty if nothing usable remains, and callers must supply a name then.
std::string SlugifyStationID(std::string_view label) {
  const std::string_view trimmed = text::TrimSpace(label);
  std::string out;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const auto [r, size] = text::DecodeRune(trimmed, pos);
    pos += static_cast<std::size_t>(size);
    if (lowerOrDigit(r)) {
      out.push_back(static_cast<char>(r));
    } else if (r >= 'A' && r <= 'Z') {
      out.push_back(static_cast<char>(r - 'A' + 'a'));
    } else if (std::string_view t = transliteration(r); !t.empty()) {
      out += t;
    } else if (out.empty() || out.back() != '-') {
      // Runs of "-" collapse to one as they are written.
      out.push_back('-');
    }
  }
  std::string slug(trimHyphens(out));
  // The second trim removes a hyphen exposed by the cut: 127 letters, "-" and "b" are cut to 128
  // bytes and end as 127 letters. The text is pure ASCII by now, so no character is split.
  if (slug.size() > kMaxStationIDBytes)
    slug = std::string(trimHyphens(std::string_view(slug).substr(0, kMaxStationIDBytes)));
  return slug;
}

Result<std::vector<Station>> ResolveStations(const std::vector<Draft>& drafts) {
  std::vector<Station> out;
  std::set<std::string> taken;
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    const Draft& draft = drafts[i];
    auto label = checkDraft(draft);
    if (!label) return Fail(label.error());
    // A given identifier is not slugified, so "Kasse" is refused as malformed.
    std::string candidate = draft.ID.empty() ? SlugifyStationID(*label) : draft.ID;
    if (candidate.empty()) candidate = "station-" + std::to_string(i + 1);
    // Drafts claim names in list order, and given identifiers have no priority: if an earlier
    // label already produced "kasse", a later given "kasse" becomes "kasse-2".
    auto id = uniqueID(candidate, taken);
    if (!id) return Fail(id.error());
    taken.insert(id->String());
    out.push_back(Station{*id, *label, draft.Room});
  }
  return out;
}

Result<Station> ResolveOne(const std::vector<Station>& registered, const Draft& draft) {
  auto label = checkDraft(draft);
  if (!label) return Fail(label.error());
  // A given identifier names the station to replace, so a match in the registered table is
  // intended and gets no suffix.
  if (!draft.ID.empty()) {
    auto id = ParseStationID(draft.ID);
    if (!id) return Fail(id.error());
    return Station{*id, *label, draft.Room};
  }
  std::string candidate = SlugifyStationID(*label);
  // The number comes from the table size and may be taken: with only "station-2" registered, the
  // result is "station-2-2".
  if (candidate.empty()) candidate = "station-" + std::to_string(registered.size() + 1);
  std::set<std::string> taken;
  for (const auto& s : registered) taken.insert(s.ID.String());
  auto id = uniqueID(candidate, taken);
  if (!id) return Fail(id.error());
  return Station{*id, *label, draft.Room};
}

}  // namespace veltrano::stations
