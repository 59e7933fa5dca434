// The signed envelope of the package's tokens: base64url payload text, ".", base64url HMAC-SHA256 of
// (label, 0x00, payload text).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace veltrano::auth {

// Wrapped by every refusal of a token that is not one of ours.
inline const Error kErrUnreadableToken = errors::New("auth: unreadable session token");

namespace detail {

inline constexpr std::size_t kMACTextSize = 43;

// HMAC-SHA256 under key of the parts, one after another. Fails only when OpenSSL does.
Result<std::array<std::uint8_t, 32>> HMACSHA256(std::string_view key, std::initializer_list<std::string_view> parts);

// Base64url without padding of SHA-256 over the parts, one after another; empty only when OpenSSL fails,
// which every caller refuses as an empty key.
std::string SHA256Key(std::initializer_list<std::string_view> parts);

// "auth.required" whose cause is "auth: unreadable session token: <reason>".
Error BadToken(std::string_view reason);

// The stated times of a token against the clock, in Unix seconds, before they become times, so no
// hostile value reaches time arithmetic: issued at most 60 s ahead, expiring after issue, living at most
// max_lifetime_s (else too_long). A BadToken refusal or none; expiry is the caller's.
Error CheckStatedTimes(std::int64_t issued, std::int64_t expires, std::int64_t now, std::uint64_t max_lifetime_s,
                       std::string_view too_long);

}  // namespace detail

class macEnvelope {
 public:
  macEnvelope() = default;
  macEnvelope(std::string key, std::string_view domain) : key_(std::move(key)), domain_(domain) {}
  ~macEnvelope();
  macEnvelope(const macEnvelope& other) : key_(other.key_), domain_(other.domain_) {}
  macEnvelope& operator=(const macEnvelope& other);

  const std::string& key() const { return key_; }
  std::string_view domain() const { return domain_; }

  // P "." M over payload.
  Result<std::string> seal(std::string_view payload) const;
  // The payload bytes of a sealed text, or the refusal of BadToken.
  Result<std::string> open(std::string_view text) const;

 private:
  Result<std::string> mac(std::string_view payload_text) const;

  std::string key_;
  std::string domain_;
};

}  // namespace veltrano::auth
