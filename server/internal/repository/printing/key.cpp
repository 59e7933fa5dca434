/*
 * Checks that the parts of a print-attempt key are well formed before anything is done with them.
 * The ID must be fixed-length hexadecimal, and the other parts go through one shared text rule
 * that builds on cleanText. Validation stops at the first broken rule and wraps one common error,
 * so callers can match it by identity.
 */
#include "server/internal/repository/printing/key.h"

#include "base/text.h"

namespace veltrano::repository::printing {
namespace {

constexpr std::size_t kIDLength = 32;
constexpr std::size_t kMaxIdentity = 128;

// 1-128 bytes of clean UTF-8 without leading or trailing white space.
bool identity(std::string_view s) {
  // cleanText also proves the UTF-8 valid, which the rune decoding below relies on.
  if (s.empty() || s.size() > kMaxIdentity || !cleanText(s)) return false;
  if (text::IsSpace(text::DecodeRune(s, 0).rune)) return false;
  // Steps back over continuation bytes to the start of the last rune: in "g" plus U+00A0 (67 C2
  // A0) it moves from index 2 to 1.
  std::size_t last = s.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
  return !text::IsSpace(text::DecodeRune(s, last).rune);
}

}  // namespace

bool isLowerHex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool cleanText(std::string_view s, std::string_view allowed) {
  if (!text::ValidUTF8(s)) return false;
  for (std::size_t i = 0; i < s.size();) {
    const text::DecodedRune r = text::DecodeRune(s, i);
    const bool control = r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F);
    if (control && allowed.find(static_cast<char>(r.rune)) == std::string_view::npos) return false;
    i += static_cast<std::size_t>(r.size);
  }
  return true;
}

Error PrintAttemptKey::Validate() const {
  if (!isLowerHex(ID, kIDLength)) return errors::Errorf("%w: key id", kErrInvalidReceipt);
  if (!identity(DeviceID)) return errors::Errorf("%w: key device", kErrInvalidReceipt);
  if (!Workstation.empty() && !identity(Workstation)) return errors::Errorf("%w: key workstation", kErrInvalidReceipt);
  if (!identity(UserID)) return errors::Errorf("%w: key user", kErrInvalidReceipt);
  if (!identity(Generation)) return errors::Errorf("%w: key generation", kErrInvalidReceipt);
  return Error();
}

}  // namespace veltrano::repository::printing
