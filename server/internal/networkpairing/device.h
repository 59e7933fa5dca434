// The paired device and the approval challenge as the server's device registry keeps them, and as the
// pairing candidates of the server management carry them.
#pragma once

#include <optional>
#include <string>

#include "base/json/record.h"
#include "base/time/time.h"

namespace veltrano::networkpairing {

// A workstation's device record; a candidate's device has no enrollment generation, the zero pairing
// time and no revocation.
struct Device {
  std::string EnrollmentGeneration;
  std::string ID;
  std::string InstanceID;
  std::string Name;
  time::Time PairedAt;
  std::optional<time::Time> RevokedAt;

  friend bool operator==(const Device&, const Device&) = default;
  static void JsonFields(json::Fields<Device>& f) {
    f.Field("enrollmentGeneration", &Device::EnrollmentGeneration);
    f.Field("id", &Device::ID);
    f.Field("instanceId", &Device::InstanceID);
    f.Field("name", &Device::Name);
    f.Field("pairedAt", &Device::PairedAt);
    f.Field("revokedAt", &Device::RevokedAt, json::kOmitEmpty);
  }
};

// The challenge an approval issues: its id (32 lower-case hex digits), the one-time code (43 characters
// of unpadded base64url) and when it lapses.
struct Challenge {
  std::string ID;
  std::string Code;
  time::Time ExpiresAt;

  friend bool operator==(const Challenge&, const Challenge&) = default;
  static void JsonFields(json::Fields<Challenge>& f) {
    f.Field("id", &Challenge::ID);
    f.Field("code", &Challenge::Code);
    f.Field("expiresAt", &Challenge::ExpiresAt);
  }
};

}  // namespace veltrano::networkpairing
