// The primitives under the envelope and the blind index, over OpenSSL: field framing, HKDF-SHA256,
// AES-256-GCM and HMAC-SHA256. For this package and its tests only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/secret.h"
#include "server/internal/crypto/crypto.h"

namespace veltrano::crypto::detail {

// Each field as its length (16-bit big-endian) and bytes, nothing between. A field over 65535 bytes
// fails with "crypto: derivation field longer than 65535 bytes".
Result<std::string> Frame(std::initializer_list<std::string_view> fields);

// The same framing held inline when it fits (a derivation's info, the additional data of an envelope
// with a short context), so that sealing and opening allocate nothing for it; longer ones go to the heap.
class Framed {
 public:
  Framed() = default;
  Framed(const Framed&) = delete;
  Framed& operator=(const Framed&) = delete;
  std::string_view View() const { return heap_.empty() ? std::string_view(inline_, size_) : std::string_view(heap_); }

 private:
  friend Error FrameInto(Framed& out, std::initializer_list<std::string_view> fields);
  static constexpr std::size_t kInline = 256;
  char inline_[kInline];
  std::size_t size_ = 0;
  std::string heap_;
};
[[nodiscard]] Error FrameInto(Framed& out, std::initializer_list<std::string_view> fields);

// HKDF-SHA256 (extract and expand) with the scheme's derivation salt, filling out.
[[nodiscard]] Error HKDF(std::string_view ikm, std::string_view info, std::span<std::uint8_t> out);
// The same with any salt; out holds at most 255 blocks of 32 bytes.
[[nodiscard]] Error HKDFSalted(std::string_view ikm, std::string_view salt, std::string_view info,
                               std::span<std::uint8_t> out);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag. Seal writes plaintext.size() + 16 bytes (ciphertext
// and tag) to out; Open writes sealed.size() - 16 bytes and fails with kErrDecryptionFailed itself when
// the tag does not match (out is wiped then).
[[nodiscard]] Error SealGCM(std::span<const std::uint8_t, kKeySize> key,
                            std::span<const std::uint8_t, kNonceSize> nonce, std::string_view additional,
                            std::string_view plaintext, std::uint8_t* out);
[[nodiscard]] Error OpenGCM(std::span<const std::uint8_t, kKeySize> key,
                            std::span<const std::uint8_t, kNonceSize> nonce, std::string_view additional,
                            std::string_view sealed, std::uint8_t* out);

// HMAC-SHA256 of data under key.
[[nodiscard]] Error HMACSHA256(std::span<const std::uint8_t> key, std::string_view data,
                               std::span<std::uint8_t, 32> out);

// Overwrites n bytes at p with zeros in a way the compiler keeps.
void Wipe(void* p, std::size_t n);
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }

using secret::WipeOnExit;

}  // namespace veltrano::crypto::detail
