/*
 * Converts a 32-byte key to text that can be typed and back, with a checksum derived from the key
 * itself, so nothing but the text is needed to verify it. Encode joins key and checksum, encodes
 * them as one run of symbols and splits that into groups. Decode normalises first, then checks
 * prefix, version, length and checksum in that order, so the error names the earliest thing wrong.
 * The joined bytes, the ungrouped symbols and the normalised text are wiped on return, while the
 * returned strings are left to the caller.
 */
#include "server/internal/recoverykey/recoverykey.h"

#include "base/codec.h"
#include "base/secret.h"
#include "server/internal/crypto/crypto.h"

namespace veltrano::recoverykey {
namespace {

using secret::WipeOnExit;

// 32 + 3 = 35 bytes are 280 bits, exactly 56 symbols of 5 bits, so no padding bits are left over.
constexpr std::size_t kPayloadSize = kKeySize + kChecksumSize;
constexpr std::size_t kNormalisedSize = kPrefix.size() + kSymbols;

// The checksum bytes: the start of the key's identifier.
Result<std::string> Checksum(std::string_view key) {
  auto master = crypto::NewMasterKey(key);
  if (!master) return Fail(master.error());
  const crypto::KeyID id = master->ID();
  return std::string(reinterpret_cast<const char*>(id.Bytes().data()), kChecksumSize);
}

// Ten digits and 22 letters give the 32 symbols; lower case is refused, so Normalise must
// upper-case first.
bool IsSymbol(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U');
}

// The typed text without blanks and hyphens, upper-cased, with I and L read as 1 and O as 0.
Error Normalise(std::string_view text, std::string& out) {
  for (unsigned char c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    const std::size_t position = out.size() + 1;
    // The first byte of a non-ASCII character ends the walk, so positions before it count characters.
    if (position <= kPrefix.size()) {
      // A wrong ASCII character passes here, because Decode tells a wrong prefix from an
      // unsupported version.
      if (c >= 0x80) return kErrWrongPrefix;
    } else if (!IsSymbol(c)) {
      return MakeError<CharacterError>(static_cast<int>(position));
    }
    out.push_back(static_cast<char>(c));
  }
  return {};
}

}  // namespace

std::string CharacterError::Message() const {
  return Sprintf("%v (symbol %d, group %d)", kErrBadCharacter, position_, Group());
}

Result<std::string> Encode(std::string_view key) {
  if (key.size() != kKeySize) return Fail(kErrKeySize);
  auto checksum = Checksum(key);
  if (!checksum) return Fail(checksum.error());
  std::string payload;
  // Reserving the full size keeps the appends from reallocating, which would leave key bytes in
  // freed memory that the wipe does not reach.
  payload.reserve(kPayloadSize);
  WipeOnExit payload_wipe(payload);
  payload.append(key);
  payload.append(*checksum);
  std::string symbols = codec::CrockfordEncode(payload);
  WipeOnExit symbols_wipe(symbols);
  std::string text;
  // 4 + 56 / 4 * 5 = 74 characters.
  text.reserve(kPrefix.size() + kSymbols / kGroupSize * (kGroupSize + 1));
  text.append(kPrefix);
  for (std::size_t i = 0; i < symbols.size(); i += kGroupSize) {
    text.push_back('-');
    text.append(symbols, i, kGroupSize);
  }
  return text;
}

Result<std::string> Decode(std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size());
  WipeOnExit normalised_wipe(normalised);
  if (Error err = Normalise(text, normalised)) return Fail(err);
  const std::string_view n = normalised;
  if (n.empty()) return Fail(kErrWrongLength);
  // Only the letters are compared here, so "VTR2" gets as far as the version error; the size test
  // also makes n[3] valid.
  if (n.size() < kPrefix.size() || n.substr(0, 3) != kPrefix.substr(0, 3)) return Fail(kErrWrongPrefix);
  if (n[3] != kPrefix[3]) return Fail(kErrUnsupportedVersion);
  if (n.size() != kNormalisedSize) return Fail(kErrWrongLength);
  auto payload = codec::CrockfordDecode(n.substr(kPrefix.size()));
  // 56 symbols of the alphabet always decode to 35 bytes.
  if (!payload || payload->size() != kPayloadSize) return Fail(kErrWrongLength);
  WipeOnExit payload_wipe(*payload);
  const std::string_view key = std::string_view(*payload).substr(0, kKeySize);
  auto checksum = Checksum(key);
  if (!checksum) return Fail(checksum.error());
  // Differences are gathered over the whole checksum, so the loop does not stop at the first
  // mismatch.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < kChecksumSize; ++i)
    diff |= static_cast<unsigned char>((*checksum)[i] ^ (*payload)[kKeySize + i]);
  if (diff != 0) return Fail(kErrChecksumMismatch);
  return std::string(key);
}

Result<std::string> Fingerprint(std::string_view key) {
  auto master = crypto::NewMasterKey(key);
  if (!master) return Fail(master.error());
  return master->ID().String();
}

}  // namespace veltrano::recoverykey
