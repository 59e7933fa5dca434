/*
 * Hashes short secrets with Argon2id and checks them against the stored string. HashPIN draws a
 * salt, derives the hash and writes both into the string along with the cost parameters. VerifyPIN
 * parses that string and derives again with the parameters found there, not with the constants
 * below, so strings made with other costs or output lengths can still verify. Parse failures,
 * refused parameters and a wrong PIN end in the same error.
 */
#include "server/internal/auth/pin.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <vector>

#include <argon2.h>

#include "base/codec.h"
#include "base/format.h"
#include "base/rand.h"
#include "base/secret.h"
#include "server/internal/crypto/crypto.h"

namespace veltrano::auth {

namespace {

// argon2id_hash_raw has no version argument and computes the library's current version, so
// parsePINHash refuses a string that states another.
constexpr std::uint32_t kVersion = ARGON2_VERSION_13;  // 19
// In KiB, so 19 MiB. Changing the costs affects new hashes only.
constexpr std::uint32_t kMemoryKiB = 19456;
constexpr std::uint32_t kPasses = 2;
constexpr std::uint32_t kLanes = 1;
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;
constexpr std::uint32_t kMaxLanes = 255;

// Keeps empty pieces: "$a$" gives "", "a" and "", and an empty input gives one empty piece. The
// pieces are views into s and must not outlive its buffer.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Digits only (no sign, no space), fitting 32 bits, not 0.
std::optional<std::uint32_t> PositiveU32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t v = 0;
  // On overflow from_chars reports an error: 4294967295 passes and 4294967296 is refused.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

// Accepts the three items in any order. Expects h to arrive zeroed, because the last check reads a
// zero as a missing key.
Error parsePINParams(std::string_view piece, detail::PINHash& h) {
  const auto items = Split(piece, ',');
  if (items.size() != 3) return kErrPINMismatch;
  for (const auto item : items) {
    // At least a one-letter key, "=" and one digit, so "m=" is too short and "mm=1" has no "=" in
    // second place.
    if (item.size() < 3 || item[1] != '=') return kErrPINMismatch;
    const auto v = PositiveU32(item.substr(2));
    if (!v) return kErrPINMismatch;
    switch (item[0]) {
      case 'm': h.memory = *v; break;
      case 't': h.passes = *v; break;
      case 'p':
        if (*v > kMaxLanes) return kErrPINMismatch;
        h.lanes = *v;
        break;
      default: return kErrPINMismatch;
    }
  }
  // Catches a repeated key: "m=19456,t=2,t=2" has three valid items but leaves lanes at 0.
  if (h.memory == 0 || h.passes == 0 || h.lanes == 0) return kErrPINMismatch;
  return {};
}

// Argon2id of pin into out.size() bytes; false where the library refuses the parameters.
bool Derive(std::string_view pin, std::string_view salt, std::uint32_t passes, std::uint32_t memory,
            std::uint32_t lanes, std::span<std::uint8_t> out) {
  return argon2id_hash_raw(passes, memory, lanes, pin.data(), pin.size(), salt.data(), salt.size(), out.data(),
                           out.size()) == ARGON2_OK;
}

}  // namespace

namespace detail {

// The leading "$" makes the first piece empty, so a well-formed string splits into six; a trailing
// "$" would make seven.
Result<PINHash> parsePINHash(std::string_view stored) {
  const auto pieces = Split(stored, '$');
  if (pieces.size() != 6 || !pieces[0].empty() || pieces[1] != "argon2id") return Fail(kErrPINMismatch);
  if (!pieces[2].starts_with("v=")) return Fail(kErrPINMismatch);
  const auto version = PositiveU32(pieces[2].substr(2));
  if (!version || *version != kVersion) return Fail(kErrPINMismatch);
  PINHash h;
  if (Error err = parsePINParams(pieces[3], h)) return Fail(err);
  auto salt = codec::Base64RawDecode(pieces[4]);
  if (!salt || salt->empty()) return Fail(kErrPINMismatch);
  auto hash = codec::Base64RawDecode(pieces[5]);
  if (!hash || hash->empty()) return Fail(kErrPINMismatch);
  h.salt = std::move(*salt);
  h.hash = std::move(*hash);
  return h;
}

}  // namespace detail

// An empty PIN is hashed like any other, but VerifyPIN refuses it.
Result<std::string> HashPIN(std::string_view pin) {
  std::array<std::uint8_t, kSaltSize> salt{};
  if (Error err = rand::Read(salt)) {
    return Fail(errors::Errorf("auth: reading randomness for a PIN salt: %w", err));
  }
  std::array<std::uint8_t, kHashSize> out{};
  const std::string_view salt_bytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  if (!Derive(pin, salt_bytes, kPasses, kMemoryKiB, kLanes, out)) {
    return Fail(errors::New("auth: deriving the PIN hash failed"));
  }
  const std::string_view hash_bytes(reinterpret_cast<const char*>(out.data()), out.size());
  std::string stored = Sprintf("$argon2id$v=%d$m=%d,t=%d,p=%d$%s$%s", kVersion, kMemoryKiB, kPasses, kLanes,
                               codec::Base64RawEncode(salt_bytes), codec::Base64RawEncode(hash_bytes));
  // Must follow the Sprintf, since hash_bytes is a view into this buffer.
  secret::Wipe(out.data(), out.size());
  return stored;
}

// An empty Error means the PIN matches; one that tests true means it was refused.
Error VerifyPIN(std::string_view pin, std::string_view stored) {
  if (pin.empty()) return kErrPINMismatch;
  auto h = detail::parsePINHash(stored);
  if (!h) return h.error();
  // Sized from the stored hash because Argon2 mixes the output length into its result: a 16-byte
  // hash is not the first half of a 32-byte one.
  std::string got(h->hash.size(), '\0');
  secret::WipeOnExit wipe(got);
  // Below the library's own floors (short salt or output, too little memory) nothing verifies.
  if (!Derive(pin, h->salt, h->passes, h->memory, h->lanes,
              std::span(reinterpret_cast<std::uint8_t*>(got.data()), got.size()))) {
    return kErrPINMismatch;
  }
  if (!crypto::EqualSecretString(got, h->hash)) return kErrPINMismatch;
  return {};
}

}  // namespace veltrano::auth
