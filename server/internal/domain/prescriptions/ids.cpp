/*
 * Checks and compares prescription ids at two levels of strictness. Ids in a request go through
 * the strict path, which fails on the first bad entry with its position and treats ids differing
 * only in case as duplicates. Comparing two ids uses a looser, case-sensitive form, where an
 * unusable id becomes empty and matches nothing.
 */
#include "base/text.h"
#include "server/internal/domain/prescriptions/prescriptions.h"

namespace veltrano::prescriptions {
namespace {

// Valid UTF-8 without control, format or replacement characters (valid UTF-8 carries no surrogates).
bool WellFormedID(std::string_view id) {
  if (id.empty() || !text::ValidUTF8(id)) return false;
  for (std::size_t i = 0; i < id.size();) {
    const text::DecodedRune d = text::DecodeRune(id, i);
    // U+FFFD is refused even when correctly encoded in the input.
    if (text::IsControl(d.rune) || text::IsFormat(d.rune) || d.rune == text::kRuneError) return false;
    i += static_cast<std::size_t>(d.size);
  }
  return true;
}

Error Refused(std::string_view code, std::int64_t index, std::int64_t limit = 0) {
  return RequestError(std::string(code), std::string(kFieldPrescriptionIDs), index, limit).ToError();
}

}  // namespace

Result<std::vector<std::string>> NormalizePrescriptionIDs(const std::vector<std::string>& ids) {
  if (ids.empty()) return Fail(Refused("validation.required", -1));
  // Checking the count first also keeps the pairwise duplicate scan below short.
  if (ids.size() > kMaxPrescriptionIDs) {
    return Fail(Refused("validation.out_of_range", -1, static_cast<std::int64_t>(kMaxPrescriptionIDs)));
  }
  std::vector<std::string> out;
  std::vector<std::string> lowered;
  out.reserve(ids.size());
  lowered.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto index = static_cast<std::int64_t>(i);
    const std::string_view id = text::TrimSpace(ids[i]);
    // A blank id is empty after trimming and is refused here as malformed.
    if (!WellFormedID(id)) return Fail(Refused("validation.malformed", index));
    if (text::UTF16Len(id) > kMaxPrescriptionIDUnits) {
      return Fail(Refused("validation.too_long", index, static_cast<std::int64_t>(kMaxPrescriptionIDUnits)));
    }
    // The lowered copy serves only the duplicate check; the result keeps the caller's case.
    std::string folded = text::ToLower(id);
    for (const std::string& earlier : lowered) {
      if (earlier == folded) return Fail(Refused("validation.not_unique", index));
    }
    lowered.push_back(std::move(folded));
    out.emplace_back(id);
  }
  return out;
}

std::string boundedIdentity(std::string_view value) {
  const std::string_view id = text::TrimSpace(value);
  if (id.empty() || text::UTF16Len(id) > kMaxPrescriptionIDUnits) return {};
  // Looks at bytes, not characters: a C1 control such as U+0085 is encoded as C2 85 and passes.
  for (const char c : id) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return {};
  }
  return std::string(id);
}

bool SamePrescriptionID(std::string_view a, std::string_view b) {
  const std::string ia = boundedIdentity(a);
  // Without the empty check, two unusable ids would count as the same prescription.
  return !ia.empty() && ia == boundedIdentity(b);
}

}  // namespace veltrano::prescriptions
