// Self-contained session tokens: who, in which scope and pharmacy, with which role and revocation
// counter, issued when and valid until when, sealed with HMAC-SHA256 under a server key. The server
// keeps no session table; a token carries all that is needed to verify it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/rand.h"
#include "base/time/time.h"
#include "server/internal/auth/envelope.h"
#include "server/internal/authz/authz.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::auth {

// Construction and issuing faults: a programming or configuration error, never a user's.
inline const Error kErrUnusableSigner = errors::New("auth: unusable session signer");
inline const Error kErrSessionExpired = errors::New("auth: session expired");
inline const Error kErrSessionRevoked = errors::New("auth: session revoked");

inline constexpr std::size_t kMinKeySize = 32;
inline constexpr std::size_t kMaxSubjectBytes = 64;
inline constexpr std::size_t kMaxTenantBytes = 64;
inline constexpr std::size_t kNonceSize = 32;
inline constexpr time::Duration kDefaultLifetime = std::chrono::hours(30 * 24);
inline constexpr time::Duration kMaxLifetime = std::chrono::hours(90 * 24);
// How far a token's issue time may lie ahead of the verifier's clock.
inline constexpr time::Duration kMaxClockSkew = std::chrono::seconds(60);
inline constexpr std::string_view kSessionPrefix = "vt1.";
inline constexpr std::string_view kDeviceSessionPrefix = "vtd1.";

// What a token states before it is signed.
struct Identity {
  std::string Subject;
  authz::Scope Scope{};
  tenant::ID Tenant;
  authz::Role Role{};
  std::uint64_t Version = 0;

  // Every failure wraps kErrUnusableSigner.
  [[nodiscard]] Error Validate() const;
};

// A verified token.
struct Session {
  std::string Subject;
  authz::Scope Scope{};
  tenant::ID Tenant;
  authz::Role Role{};
  std::uint64_t Version = 0;
  time::Time IssuedAt;
  time::Time ExpiresAt;

  // True when current is not 0 and equals Version.
  bool MatchesVersion(std::uint64_t current) const;
  // None when MatchesVersion holds, else "auth.session_invalidated" over kErrSessionRevoked.
  [[nodiscard]] Error RequireVersion(std::uint64_t current) const;
  bool BindsTenant(const tenant::ID& pharmacy) const;
};

using Clock = std::function<time::Time()>;

class Signer;
using SignerOption = std::function<Error(Signer&)>;

// Positive and at most kMaxLifetime.
SignerOption WithLifetime(time::Duration d);
SignerOption WithClock(Clock now);
// The random source of device-token nonces; the operating system's generator by default.
SignerOption WithRandom(std::shared_ptr<rand::Source> source);

// Copies key (at least 32 bytes), so the caller may wipe its own buffer; then applies the options in
// order and returns the first failure.
Result<std::shared_ptr<const Signer>> NewSigner(std::string_view key, const std::vector<SignerOption>& options = {});

// Issues and verifies session tokens. Built once, read-only afterwards, safe to share between threads.
class Signer {
 public:
  Signer(const Signer&) = delete;
  Signer& operator=(const Signer&) = delete;

  time::Duration Lifetime() const { return lifetime_; }
  bool DeviceBound() const { return !device_tenant_.IsZero(); }

  Result<std::string> Issue(const Identity& identity) const;
  // "auth.required" for any malformed, forged or foreign token, "auth.session_expired" once it ran out;
  // a device-bound signer answers kErrUnreadableToken itself for a session of another pharmacy.
  Result<Session> Verify(std::string_view token) const;

  // A signer bound to one paired workstation of pharmacy. The enrollment id is 32 lower-case hex digits.
  Result<std::shared_ptr<const Signer>> ForEnrollment(const tenant::ID& pharmacy, std::string_view device_id,
                                                      std::string_view enrollment_id) const;

 private:
  struct Entropy;
  struct Token;
  Signer();
  friend Result<std::shared_ptr<const Signer>> NewSigner(std::string_view, const std::vector<SignerOption>&);
  friend SignerOption WithLifetime(time::Duration);
  friend SignerOption WithClock(Clock);
  friend SignerOption WithRandom(std::shared_ptr<rand::Source>);
  friend class SignerTestPeer;

  // Without an enrollment id when enrollment_id is null.
  Result<std::shared_ptr<const Signer>> forDeviceBinding(const tenant::ID& pharmacy, std::string_view device_id,
                                                         const std::string_view* enrollment_id) const;
  Result<std::string> nonce() const;

  macEnvelope envelope_;
  time::Duration lifetime_ = kDefaultLifetime;
  Clock now_;
  tenant::ID device_tenant_;
  std::shared_ptr<Entropy> entropy_;
};

// The attributes of the session cookie.
struct CookieOptions {
  bool Secure = true;
  time::Duration Lifetime = kDefaultLifetime;
};

// Secure unless public_origin is given with the scheme "http"; the signer's lifetime, or 30 days
// without a signer.
CookieOptions CookieOptionsFor(std::string_view public_origin, const Signer* signer);

}  // namespace veltrano::auth
