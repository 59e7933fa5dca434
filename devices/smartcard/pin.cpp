/*
 * Holds a PIN in fixed arrays that are wiped on destruction, and packs its digits into the block
 * for the card. NewPIN checks length and digits; pinBlock relies on the digits being decimal and
 * checks just their count.
 */
#include "devices/smartcard/pin.h"

#include <openssl/crypto.h>

#include "devices/smartcard/errors.h"

namespace veltrano::devices::smartcard {

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to die.
void Wipe(void* p, std::size_t n) {
  if (n != 0) OPENSSL_cleanse(p, n);
}

std::string ToString(PINEncoding e) { return e == PINEncoding::kASCII ? "ascii" : "format-2-bcd"; }

PIN::PIN(const PIN& other) : digits_(other.digits_), len_(other.len_) {}

// Copying the whole array, not just len_ digits, leaves nothing of a longer PIN behind a shorter
// one.
PIN& PIN::operator=(const PIN& other) {
  if (this != &other) {
    digits_ = other.digits_;
    len_ = other.len_;
  }
  return *this;
}

PIN::~PIN() {
  Wipe(digits_.data(), digits_.size());
  len_ = 0;
}

Result<PIN> NewPIN(std::string_view text) {
  if (text.size() < kMinPINLength || text.size() > kMaxPINLength) {
    // The message gives the length, not the text, so a mistyped PIN stays out of logs.
    return Fail(
        errors::Errorf("%w: %d digits, expected %d to %d", kErrInvalidPIN, text.size(), kMinPINLength, kMaxPINLength));
  }
  for (const char c : text) {
    if (c < '0' || c > '9') return Fail(errors::Errorf("%w: PIN.QES is numeric", kErrInvalidPIN));
  }
  PIN pin;
  for (std::size_t i = 0; i < text.size(); ++i) pin.digits_[i] = text[i];
  pin.len_ = static_cast<int>(text.size());
  return pin;
}

std::ostream& operator<<(std::ostream& out, const PIN& pin) { return out << pin.String(); }
void PrintTo(const PIN& pin, std::ostream* out) { *out << pin.String(); }

PINBlock::~PINBlock() { Wipe(bytes.data(), bytes.size()); }

Result<PINBlock> pinBlock(PINEncoding encoding, std::string_view digits) {
  if (digits.empty()) return Fail(errors::Errorf("%w: empty", kErrInvalidPIN));
  if (encoding == PINEncoding::kASCII) return Fail(kErrASCIIPINUnverified);
  // Fourteen half-bytes follow the count; more digits would run past the block.
  if (digits.size() > 14)
    return Fail(errors::Errorf("%w: %d digits do not fit a PIN block", kErrInvalidPIN, digits.size()));
  PINBlock block;
  // Unused places stay 0xF: 1234567 becomes 27 12 34 56 7F FF FF FF.
  block.bytes.fill(0xFF);
  block.bytes[0] = static_cast<std::uint8_t>(0x20 + digits.size());
  for (std::size_t i = 0; i < digits.size(); ++i) {
    const auto d = static_cast<std::uint8_t>((digits[i] - '0') & 0x0F);
    std::uint8_t& b = block.bytes[1 + i / 2];
    b = i % 2 == 0 ? static_cast<std::uint8_t>((d << 4) | 0x0F) : static_cast<std::uint8_t>((b & 0xF0) | d);
  }
  return block;
}

}  // namespace veltrano::devices::smartcard
