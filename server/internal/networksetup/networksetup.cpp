/*
 * Creates pairing candidate ids that carry their own expiry, and checks the identifiers, names and
 * tenants exchanged during pairing. CandidateExpiry accepts just the spelling that NewCandidateID
 * writes, and CandidateLive uses the expiry it returns to test a moment against the window. The
 * functions share no mutable state, and refusals carry no detail.
 */
#include "server/internal/networksetup/networksetup.h"

#include <array>

#include "base/codec.h"
#include "base/strconv.h"
#include "base/text.h"

namespace veltrano::networksetup {
namespace {

constexpr std::string_view kVersionWord = "v2";
constexpr std::size_t kRandomHex = 32;
// 9999-12-31T23:59:59Z, the last second of year 9999.
constexpr std::int64_t kLastUnixSecond = 253402300799;

}  // namespace

Result<std::string> NewCandidateID(time::Time expiresAt, rand::Source* random) {
  // The id stores whole seconds, so an expiry with a fraction would not survive being read back
  // and is refused.
  if (random == nullptr || expiresAt.Nanosecond() != 0 || expiresAt.Unix() < 1 || expiresAt.Unix() > kLastUnixSecond)
    return Fail(kErrInvalidMessage);
  std::array<std::uint8_t, 16> raw{};
  if (random->Read(raw)) return Fail(kErrInvalidMessage);
  return std::string(kVersionWord) + "." + std::to_string(expiresAt.Unix()) + "." +
         codec::HexEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

Result<time::Time> CandidateExpiry(std::string_view id) {
  if (id.size() > kMaxCandidateID) return Fail(kErrInvalidMessage);
  const std::size_t dot1 = id.find('.');
  const std::size_t dot2 = dot1 == id.npos ? id.npos : id.find('.', dot1 + 1);
  // Exactly two dots are required; a third would otherwise end up in the hex part.
  if (dot2 == id.npos || id.find('.', dot2 + 1) != id.npos) return Fail(kErrInvalidMessage);
  const std::string_view seconds = id.substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view hex = id.substr(dot2 + 1);
  if (id.substr(0, dot1) != kVersionWord || hex.size() != kRandomHex) return Fail(kErrInvalidMessage);
  auto n = strconv::ParseUint(seconds, 10, 64);
  // The range is checked before the cast to a signed number. Printing the number again and
  // comparing refuses other spellings, such as a leading zero in "01772367000".
  if (!n || *n == 0 || *n > static_cast<std::uint64_t>(kLastUnixSecond) || std::to_string(*n) != seconds)
    return Fail(kErrInvalidMessage);
  const time::Time expiry = time::Time::FromUnix(static_cast<std::int64_t>(*n));
  auto decoded = codec::HexDecode(hex);
  // Encoding the bytes again refuses upper-case digits, so one id has one spelling.
  if (!decoded || codec::HexEncode(*decoded) != hex) return Fail(kErrInvalidMessage);
  return expiry;
}

bool CandidateLive(std::string_view id, time::Time now) {
  auto expiry = CandidateExpiry(id);
  if (!expiry || now.IsZero()) return false;
  // The start is included and the expiry is not: an id expiring at 12:10:00 is live from 12:00:00
  // until just before 12:10:00.
  return now.Before(*expiry) && !now.Before(expiry->Add(-kCandidateWindow));
}

Result<tenant::ID> ParseServerTenant(std::string_view text) {
  if (text == "demo") return tenant::Demo();
  auto id = tenant::Parse(text);
  if (!id) return Fail(kErrInvalidMessage);
  return id;
}

bool ValidIdentifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifier) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool ValidDeviceName(std::string_view text) { return ValidText(text, kMaxDeviceName); }

bool ValidText(std::string_view text, std::size_t limit) {
  if (text.size() > limit || text::TrimSpace(text).empty() || !text::ValidUTF8(text)) return false;
  // The text is checked by code point because U+0085 takes two bytes in UTF-8. Validity was
  // established above, so decoding meets no malformed sequence.
  for (std::size_t i = 0; i < text.size();) {
    const auto r = text::DecodeRune(text, i);
    if (r.rune <= 0x1f || (r.rune >= 0x7f && r.rune <= 0x9f)) return false;
    i += r.size;
  }
  return true;
}

Error Device::Validate() const {
  if (!ValidIdentifier(ID) || !ValidIdentifier(InstanceID) || InstanceID.size() > kMaxInstanceID ||
      !ValidDeviceName(Name))
    return kErrInvalidMessage;
  return Error();
}

}  // namespace veltrano::networksetup
