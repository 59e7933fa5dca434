// What the recovery-key routes of the administration surface answer: the state of the current master
// key's recovery key, and the revealed key itself, which never prints.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "base/json/record.h"
#include "base/log/log.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::httpapi {

struct RecoveryKeyStatus {
  bool Confirmed = false;
  std::optional<response::Instant> ConfirmedAt;
  std::string Fingerprint;

  friend bool operator==(const RecoveryKeyStatus&, const RecoveryKeyStatus&) = default;
  static void JsonFields(json::Fields<RecoveryKeyStatus>& f) {
    f.Field("confirmed", &RecoveryKeyStatus::Confirmed);
    f.Field("confirmedAt", &RecoveryKeyStatus::ConfirmedAt, json::kOmitEmpty);
    f.Field("fingerprint", &RecoveryKeyStatus::Fingerprint);
  }
};

inline constexpr std::string_view kRecoveryKeyRevealRedacted = "httpapi.RecoveryKeyReveal(redacted)";

struct RecoveryKeyReveal : log::LogValuer {
  std::string RecoveryKey;
  std::string Fingerprint;
  std::string Installation;  // the bound pharmacy installation's name, if any
  std::string Origin;        // the server listener's origin, if one is configured
  response::Instant RevealedAt;

  std::string String() const { return std::string(kRecoveryKeyRevealRedacted); }
  std::string GoString() const { return String(); }
  log::Value LogValue() const override { return log::Value::String(String()); }
  friend std::ostream& operator<<(std::ostream& os, const RecoveryKeyReveal& r) { return os << r.String(); }
  static void JsonFields(json::Fields<RecoveryKeyReveal>& f) {
    f.Field("recoveryKey", &RecoveryKeyReveal::RecoveryKey);
    f.Field("fingerprint", &RecoveryKeyReveal::Fingerprint);
    f.Field("installation", &RecoveryKeyReveal::Installation, json::kOmitEmpty);
    f.Field("origin", &RecoveryKeyReveal::Origin, json::kOmitEmpty);
    f.Field("revealedAt", &RecoveryKeyReveal::RevealedAt);
  }
};

}  // namespace veltrano::httpapi
