// What the server window shows of the server's own certificate and of its inbound firewall rule, and the
// services that answer it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::httpapi {

// A paired workstation during a CA migration.
struct CertificateDevice {
  std::string Name;
  // False until the device has acknowledged; the window can list the devices that are still to
  // follow.
  bool Acknowledged = false;

  friend bool operator==(const CertificateDevice&, const CertificateDevice&) = default;
  static void JsonFields(json::Fields<CertificateDevice>& f) {
    f.Field("name", &CertificateDevice::Name);
    f.Field("acknowledged", &CertificateDevice::Acknowledged);
  }
};

struct CertificateMigration {
  std::vector<CertificateDevice> Devices;

  friend bool operator==(const CertificateMigration&, const CertificateMigration&) = default;
  // Without kOmitEmpty the list is written even when it has no devices.
  static void JsonFields(json::Fields<CertificateMigration>& f) { f.Field("devices", &CertificateMigration::Devices); }
};

// The two instants are the end of validity and the planned renewal. Equality compares member by
// member, the optional migration included, so a changed acknowledgement of one device makes two
// statuses differ.
struct CertificateStatus {
  response::Instant NotAfter;
  response::Instant RenewsAt;
  bool CAKept = false;
  bool Warning = false;
  std::string Failure;  // "renewal", "storage", "clock", "damaged" or empty
  // Set only during a migration; without one the JSON has no "migration" member, which differs
  // from a migration with an empty device list.
  std::optional<CertificateMigration> Migration;
  std::string Fingerprint;

  friend bool operator==(const CertificateStatus&, const CertificateStatus&) = default;
  static void JsonFields(json::Fields<CertificateStatus>& f) {
    f.Field("notAfter", &CertificateStatus::NotAfter);
    f.Field("renewsAt", &CertificateStatus::RenewsAt);
    f.Field("caKept", &CertificateStatus::CAKept);
    f.Field("warning", &CertificateStatus::Warning);
    // A status without a failure leaves the member out, so a reader must take its absence as no
    // failure.
    f.Field("failure", &CertificateStatus::Failure, json::kOmitEmpty);
    f.Field("migration", &CertificateStatus::Migration, json::kOmitEmpty);
    f.Field("fingerprint", &CertificateStatus::Fingerprint);
  }
};

// Rule and Port are left out of the JSON when empty or 0, while the three flags are always
// written, so a false is told apart from a missing value.
struct FirewallStatus {
  bool Supported = false;
  std::string Rule;
  std::int64_t Port = 0;
  bool Allowed = false;
  // Separate from Allowed: a request under way is not yet a permission.
  bool Requesting = false;

  friend bool operator==(const FirewallStatus&, const FirewallStatus&) = default;
  static void JsonFields(json::Fields<FirewallStatus>& f) {
    f.Field("supported", &FirewallStatus::Supported);
    f.Field("rule", &FirewallStatus::Rule, json::kOmitEmpty);
    f.Field("port", &FirewallStatus::Port, json::kOmitEmpty);
    f.Field("allowed", &FirewallStatus::Allowed);
    f.Field("requesting", &FirewallStatus::Requesting);
  }
};

}  // namespace veltrano::httpapi
