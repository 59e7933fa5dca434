/*
 * Normalizes a patient's first and last name and reports what is wrong with each. Both parts are
 * collapsed first and then checked, so limits apply to the text that would be kept. One part may
 * be empty, but not both, and with any fault both returned names are empty.
 */
#include <optional>

#include "base/text.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/orders/runes.h"

namespace veltrano::orders {
namespace {

// Joins the words with single spaces, so "  Anna   Maria " becomes "Anna Maria" and blank text
// becomes empty.
std::string Collapse(std::string_view s) {
  std::string out;
  for (std::string_view piece : text::Fields(s)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

// The fault of one collapsed part, if any. Bytes that are not UTF-8 would be replaced when the name
// is stored or printed, so they count as malformed too.
std::optional<PatientNameFault> CheckPart(std::string_view field, std::string_view part) {
  bool malformed = !text::ValidUTF8(part);
  // Skipped for invalid UTF-8, and stops at the first control character.
  for (std::size_t i = 0; !malformed && i < part.size();) {
    const auto d = text::DecodeRune(part, i);
    malformed = detail::IsControl(d.rune);
    i += static_cast<std::size_t>(d.size);
  }
  if (malformed) return PatientNameFault{std::string(field), std::string(kCodeMalformed), 0};
  if (static_cast<std::int64_t>(text::RuneCount(part)) > kMaxPatientNameRunes) {
    return PatientNameFault{std::string(field), std::string(kCodeTooLong), kMaxPatientNameRunes};
  }
  return std::nullopt;
}

}  // namespace

std::string PatientName::Full() const {
  // The trim drops the joining space when one part is empty.
  std::string whole = FirstName + " " + LastName;
  return std::string(text::TrimSpace(whole));
}

std::tuple<std::string, std::string, std::vector<PatientNameFault>> NormalizePatientName(std::string_view first,
                                                                                         std::string_view last) {
  std::string f = Collapse(first);
  std::string l = Collapse(last);
  std::vector<PatientNameFault> faults;
  if (f.empty() && l.empty()) {
    faults.push_back({"firstName", std::string(kCodeRequired), 0});
    faults.push_back({"lastName", std::string(kCodeRequired), 0});
    return {"", "", std::move(faults)};
  }
  if (auto fault = CheckPart("firstName", f)) faults.push_back(std::move(*fault));
  // Checked even if the first name failed, so the caller learns of both faults at once.
  if (auto fault = CheckPart("lastName", l)) faults.push_back(std::move(*fault));
  if (!faults.empty()) return {"", "", std::move(faults)};
  return {std::move(f), std::move(l), std::vector<PatientNameFault>()};
}

}  // namespace veltrano::orders
