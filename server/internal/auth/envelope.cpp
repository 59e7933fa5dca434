/*
 * Seals payloads into signed text and opens them again. Sealing encodes the payload, takes an HMAC
 * over the encoded text and joins the two with a dot. Opening runs the other way: it checks the
 * shape, recomputes the MAC, compares, and decodes the payload last, so unauthenticated bytes do
 * not reach a decoder. The domain label goes into the MAC, so text sealed under one label fails
 * under another even with the same key. The free functions supply the hashing, the refusal error
 * and the time checks.
 */
#include "server/internal/auth/envelope.h"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "base/codec.h"
#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/auth.h"
#include "server/internal/crypto/crypto.h"

namespace veltrano::auth {

namespace detail {

namespace {

bool IsBase64URL(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool AllBase64URL(std::string_view s) {
  for (const char c : s) {
    if (!IsBase64URL(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

const Error kErrHMAC = errors::New("auth: HMAC-SHA256 failed");

}  // namespace

// The parts run together without separators, so ("ab", "c") and ("a", "bc") give the same MAC. A
// caller that needs them told apart must add its own framing, as macEnvelope::mac does with a zero
// byte.
Result<std::array<std::uint8_t, 32>> HMACSHA256(std::string_view key, std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), &EVP_MAC_free);
  if (!mac) return Fail(kErrHMAC);
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()), &EVP_MAC_CTX_free);
  if (!ctx) return Fail(kErrHMAC);
  // A mutable array because the OSSL_PARAM constructor takes a non-const char pointer; the size 0
  // below makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1) {
    return Fail(kErrHMAC);
  }
  for (const auto part : parts) {
    if (EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(part.data()), part.size()) != 1) {
      return Fail(kErrHMAC);
    }
  }
  std::array<std::uint8_t, 32> out{};
  std::size_t n = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1 || n != out.size()) return Fail(kErrHMAC);
  return out;
}

// The 32 digest bytes become 43 characters. Failure shows only as an empty string, so a caller has
// to test for that before using the result as a key.
std::string SHA256Key(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  for (const auto part : parts) {
    if (EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) return {};
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out, &n) != 1 || n != 32) return {};
  return codec::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

Error BadToken(std::string_view reason) {
  return apperr::Unauthenticated("auth.required").Wrap(errors::Errorf("%w: %s", kErrUnreadableToken, reason));
}

// Compares whole seconds. With now = 1000, an issue time of 1060 passes and 1061 is refused. A
// token that has already run out passes here, since expires is compared with issued and not with
// now.
Error CheckStatedTimes(std::int64_t issued, std::int64_t expires, std::int64_t now, std::uint64_t max_lifetime_s,
                       std::string_view too_long) {
  const auto kSkew =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(kMaxClockSkew).count());
  // The signed comparison comes first, so the unsigned difference is the true distance even where
  // a signed subtraction would overflow.
  if (issued > now && static_cast<std::uint64_t>(issued) - static_cast<std::uint64_t>(now) > kSkew) {
    return BadToken("issued in the future");
  }
  if (expires <= issued) return BadToken("expires before it was issued");
  if (static_cast<std::uint64_t>(expires) - static_cast<std::uint64_t>(issued) > max_lifetime_s) {
    return BadToken(too_long);
  }
  return {};
}

}  // namespace detail

macEnvelope::~macEnvelope() { secret::Wipe(key_); }

macEnvelope& macEnvelope::operator=(const macEnvelope& other) {
  if (this != &other) {
    // Wiped before the copy, because assignment may free or only partly overwrite the old buffer.
    // Without the self-assignment guard this would destroy the key being copied.
    secret::Wipe(key_);
    key_ = other.key_;
    domain_ = other.domain_;
  }
  return *this;
}

Result<std::string> macEnvelope::mac(std::string_view payload_text) const {
  // The zero byte marks where the label ends, which holds as long as no label contains one. The
  // explicit length 1 is needed: a view built from the pointer alone would stop at the zero and be
  // empty.
  static constexpr char kZero[1] = {0};
  auto sum = detail::HMACSHA256(key_, {domain_, std::string_view(kZero, 1), payload_text});
  if (!sum) return Fail(sum.error());
  return codec::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(sum->data()), sum->size()));
}

Result<std::string> macEnvelope::seal(std::string_view payload) const {
  std::string text = codec::Base64URLEncode(payload);
  auto m = mac(text);
  if (!m) return Fail(m.error());
  text.push_back('.');
  text += *m;
  return text;
}

// Splits at the last dot. A dot left in the payload part fails the alphabet check, so a token
// prefix such as "vt1." must be removed before the call.
Result<std::string> macEnvelope::open(std::string_view text) const {
  const auto dot = text.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) {
    return Fail(detail::BadToken("missing payload or signature"));
  }
  const std::string_view payload_text = text.substr(0, dot);
  const std::string_view mac_text = text.substr(dot + 1);
  if (mac_text.size() != detail::kMACTextSize || !detail::AllBase64URL(mac_text)) {
    return Fail(detail::BadToken("malformed signature"));
  }
  if (!detail::AllBase64URL(payload_text)) return Fail(detail::BadToken("malformed payload"));
  auto want = mac(payload_text);
  if (!want) return Fail(want.error());
  // Compares the encoded text, not decoded bytes: 43 characters hold 258 bits for a 256-bit MAC,
  // so a different last character could decode to the same bytes, yet it is refused here.
  if (!crypto::EqualSecretString(*want, mac_text)) return Fail(detail::BadToken("signature does not verify"));
  auto payload = codec::Base64URLDecode(payload_text);
  if (!payload) return Fail(detail::BadToken("payload is not base64url"));
  return std::move(*payload);
}

}  // namespace veltrano::auth
