// The QES PIN, which never shows its digits, and the 8-byte block the card's VERIFY receives.
#pragma once

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace veltrano::devices::smartcard {

inline constexpr int kMinPINLength = 6;
inline constexpr int kMaxPINLength = 12;

// How the card expects the PIN in VERIFY.
enum class PINEncoding : std::int64_t { kFormat2BCD = 0, kASCII = 1 };
// "ascii" for 1, "format-2-bcd" for any other value.
std::string ToString(PINEncoding e);

// 6 to 12 decimal digits, held in the object itself (no heap) and wiped when it and every copy end.
// Every text form is "smartcard.PIN(hidden)".
class PIN {
 public:
  PIN(const PIN& other);
  PIN& operator=(const PIN& other);
  ~PIN();

  int Len() const { return len_; }
  // The digits, for building the PIN block only.
  std::string_view digits() const { return std::string_view(digits_.data(), static_cast<std::size_t>(len_)); }
  std::string String() const { return "smartcard.PIN(hidden)"; }

 private:
  PIN() = default;
  friend Result<PIN> NewPIN(std::string_view text);

  std::array<char, kMaxPINLength> digits_{};
  int len_ = 0;
};

// The text is used unchanged: no trimming. The length is checked before the digits.
Result<PIN> NewPIN(std::string_view text);

std::ostream& operator<<(std::ostream& out, const PIN& pin);
void PrintTo(const PIN& pin, std::ostream* out);

// A PIN block, wiped when it ends.
class PINBlock {
 public:
  PINBlock() = default;
  PINBlock(const PINBlock& other) = default;
  PINBlock& operator=(const PINBlock& other) = default;
  ~PINBlock();

  std::array<std::uint8_t, 8> bytes{};
};

// Format 2 of ISO 9564-1: 0x20 plus the count, the digits as packed BCD, 0xF after the last digit.
// The ASCII encoding is refused with kErrASCIIPINUnverified itself.
Result<PINBlock> pinBlock(PINEncoding encoding, std::string_view digits);

// Overwrites bytes that carried PIN data.
void Wipe(void* p, std::size_t n);

}  // namespace veltrano::devices::smartcard
