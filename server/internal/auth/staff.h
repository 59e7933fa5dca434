// Staff check-in tokens: which staff member operates a workstation, bound to that member's stored
// PIN hash so that changing the PIN ends every earlier check-in.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/auth/auth.h"
#include "server/internal/auth/envelope.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::auth {

inline const Error kErrStationPINChanged = errors::New("auth: the station PIN changed after the check-in");

inline constexpr std::string_view kStaffPrefix = "vtt2.";
inline constexpr std::string_view kStaffPrefixV1 = "vtt1.";
inline constexpr std::size_t kMaxStaffAccountBytes = 64;
inline constexpr time::Duration kStaffDefaultLifetime = std::chrono::hours(4);
inline constexpr time::Duration kStaffMinLifetime = std::chrono::hours(1);
inline constexpr time::Duration kStaffMaxLifetime = std::chrono::hours(24);

// What a check-in token states.
struct StaffIdentity {
  std::string AccountID;
  tenant::ID Tenant;
  // The staff member's stored PIN hash string at check-in time.
  std::string PINHash;

  // Every failure wraps kErrUnusableSigner.
  [[nodiscard]] Error Validate() const;
};

class StaffSigner;

// A verified check-in.
class StaffSession {
 public:
  std::string AccountID;
  tenant::ID Tenant;
  time::Time IssuedAt;
  time::Time ExpiresAt;

  bool BindsTenant(const tenant::ID& pharmacy) const;

 private:
  friend class StaffSigner;
  std::string pinDigest;
};

using StaffSignerOption = std::function<Error(StaffSigner&)>;

// The key (at least 32 bytes, the main session key) is copied; the options are applied in order.
Result<std::shared_ptr<const StaffSigner>> NewStaffSigner(std::string_view key,
                                                          const std::vector<StaffSignerOption>& options = {});

// Built once, read-only afterwards, safe to share between threads.
class StaffSigner {
 public:
  StaffSigner(const StaffSigner&) = delete;
  StaffSigner& operator=(const StaffSigner&) = delete;

  time::Duration TTL() const { return ttl_; }

  Result<std::string> Issue(const StaffIdentity& identity) const;
  // The lifetime lies within 1 and 24 hours, both included.
  Result<std::string> IssueFor(const StaffIdentity& identity, time::Duration lifetime) const;
  // "auth.required" for any malformed, forged or foreign token, "auth.session_expired" once it ran out.
  Result<StaffSession> Verify(std::string_view token) const;
  // None while the staff member's current PIN hash is the one the check-in was bound to.
  [[nodiscard]] Error CheckPIN(std::string_view current_pin_hash, const StaffSession& session) const;

 private:
  StaffSigner();
  friend Result<std::shared_ptr<const StaffSigner>> NewStaffSigner(std::string_view,
                                                                   const std::vector<StaffSignerOption>&);
  friend class StaffSignerTestPeer;

  Result<std::array<std::uint8_t, 32>> pinDigest(const tenant::ID& pharmacy, std::string_view account,
                                                 std::string_view pin_hash) const;

  macEnvelope envelope_;
  time::Duration ttl_ = kStaffDefaultLifetime;
  Clock now_;
};

}  // namespace veltrano::auth
