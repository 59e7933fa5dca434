// The master key as a recovery key an administrator writes down and types back in: "VTR1" and 14 groups
// of a hyphen and 4 Crockford base32 symbols, which carry the 32 key bytes and the first 3 bytes of the
// key's identifier as a checksum. Typing is forgiving (case, blanks, line breaks, hyphens, O for 0, I and
// L for 1); a wrong symbol is named by its position and group.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace veltrano::recoverykey {

inline constexpr std::string_view kPrefix = "VTR1";
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kChecksumSize = 3;
inline constexpr std::size_t kSymbols = 56;
inline constexpr std::size_t kGroupSize = 4;

inline const Error kErrKeySize = errors::Errorf("recoverykey: a master key has %d bytes", kKeySize);

// Every failure of Decode matches kErrMalformed.
inline const Error kErrMalformed = errors::New("recoverykey: the recovery key is malformed");
inline const Error kErrWrongPrefix = errors::Errorf("%w: it does not start with %s", kErrMalformed, kPrefix);
inline const Error kErrUnsupportedVersion = errors::Errorf("%w: its format version is not supported", kErrMalformed);
inline const Error kErrWrongLength = errors::Errorf("%w: it does not have %d symbols", kErrMalformed, kSymbols);
inline const Error kErrBadCharacter =
    errors::Errorf("%w: it contains a character that is not part of it", kErrMalformed);
inline const Error kErrChecksumMismatch =
    errors::Errorf("%w: the checksum does not match; at least one symbol is mistyped", kErrMalformed);

// A character that is no symbol. Position counts from 1 over the text without blanks and hyphens, the
// prefix included; the prefix is group 1, the key's groups are 2 to 15.
class CharacterError final : public ErrorNode {
 public:
  explicit CharacterError(int position) : position_(position) {}
  int Position() const { return position_; }
  int Group() const { return (position_ - 1) / static_cast<int>(kGroupSize) + 1; }
  std::string Message() const override;
  std::string TypeName() const override { return "*recoverykey.CharacterError"; }
  std::vector<Error> Causes() const override { return {kErrBadCharacter}; }

 private:
  int position_;
};

// The recovery key of a 32-byte master key (74 characters).
Result<std::string> Encode(std::string_view key);
// The 32 key bytes of a typed recovery key; the caller wipes them.
Result<std::string> Decode(std::string_view text);
// The key's identifier as 16 lower-case hex digits; a key shorter than 32 bytes is refused.
Result<std::string> Fingerprint(std::string_view key);

}  // namespace veltrano::recoverykey
