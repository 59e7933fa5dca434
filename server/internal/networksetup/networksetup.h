// The workstation pairing exchange: the workstation asks its server for a time window, announces itself
// as a candidate, waits for the administrator's approval and redeems the candidate for its identity.
// Both programs speak it with these records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/rand.h"
#include "base/time/time.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::networksetup {

// Every refusal of this package, without detail.
inline const Error kErrInvalidMessage = errors::New("networksetup: invalid message");

inline constexpr std::size_t kMaxCandidateID = 49;
inline constexpr std::size_t kMaxIdentifier = 128;
inline constexpr std::size_t kMaxInstanceID = 64;
inline constexpr std::size_t kMaxDeviceName = 160;
// A candidate is live during this span before its expiry.
inline constexpr time::Duration kCandidateWindow = std::chrono::minutes(10);
inline constexpr std::string_view kRedactedLog = "[redacted]";

// The window the server grants for one candidate.
struct CandidateWindow {
  time::Time ServerTime;
  time::Time ExpiresAt;
  static void JsonFields(json::Fields<CandidateWindow>& f) {
    f.Field("serverTime", &CandidateWindow::ServerTime);
    f.Field("expiresAt", &CandidateWindow::ExpiresAt);
  }
};

struct Device {
  std::string ID;
  std::string InstanceID;
  std::string Name;

  // The identifier rules, an instance id of at most 64 bytes and the device name rule.
  [[nodiscard]] Error Validate() const;
  friend bool operator==(const Device&, const Device&) = default;
  static void JsonFields(json::Fields<Device>& f) {
    f.Field("id", &Device::ID);
    f.Field("instanceId", &Device::InstanceID);
    f.Field("name", &Device::Name);
  }
};

struct UserCredentials : log::LogValuer {
  std::string Email;
  std::string Password;
  std::string Code;  // left out when empty

  std::string String() const { return "networksetup.UserCredentials(redacted)"; }
  log::Value LogValue() const override { return log::Value::String(std::string(kRedactedLog)); }
  friend bool operator==(const UserCredentials& a, const UserCredentials& b) {
    return a.Email == b.Email && a.Password == b.Password && a.Code == b.Code;
  }
  static void JsonFields(json::Fields<UserCredentials>& f) {
    f.Field("email", &UserCredentials::Email);
    f.Field("password", &UserCredentials::Password);
    f.Field("code", &UserCredentials::Code, json::kOmitEmpty);
  }
};

// Body of prepare and redeem.
struct EnrollmentRequest : log::LogValuer {
  std::string CandidateID;
  std::string PollSecret;
  std::string Bearer;
  std::string InstanceSecret;
  networksetup::Device Device;
  UserCredentials User;

  std::string String() const { return "networksetup.EnrollmentRequest(redacted)"; }
  log::Value LogValue() const override { return log::Value::String(std::string(kRedactedLog)); }
  static void JsonFields(json::Fields<EnrollmentRequest>& f) {
    f.Field("candidateId", &EnrollmentRequest::CandidateID);
    f.Field("pollSecret", &EnrollmentRequest::PollSecret);
    f.Field("bearer", &EnrollmentRequest::Bearer);
    f.Field("instanceSecret", &EnrollmentRequest::InstanceSecret);
    f.Field("device", &EnrollmentRequest::Device);
    f.Field("user", &EnrollmentRequest::User);
  }
};

struct PollRequest : log::LogValuer {
  std::string CandidateID;
  std::string PollSecret;

  std::string String() const { return "networksetup.PollRequest(redacted)"; }
  log::Value LogValue() const override { return log::Value::String(std::string(kRedactedLog)); }
  static void JsonFields(json::Fields<PollRequest>& f) {
    f.Field("candidateId", &PollRequest::CandidateID);
    f.Field("pollSecret", &PollRequest::PollSecret);
  }
};

// The server's view of one candidate.
struct Candidate {
  std::string ID;
  std::string PharmacyID;
  std::string PharmacyName;
  std::string UserID;
  std::string DeviceID;
  std::string InstanceID;
  std::string Name;
  time::Time ExpiresAt;
  bool Approved = false;
  bool Consumed = false;

  friend bool operator==(const Candidate&, const Candidate&) = default;
  static void JsonFields(json::Fields<Candidate>& f) {
    f.Field("id", &Candidate::ID);
    f.Field("pharmacyId", &Candidate::PharmacyID);
    f.Field("pharmacyName", &Candidate::PharmacyName);
    f.Field("userId", &Candidate::UserID);
    f.Field("deviceId", &Candidate::DeviceID);
    f.Field("instanceId", &Candidate::InstanceID);
    f.Field("name", &Candidate::Name);
    f.Field("expiresAt", &Candidate::ExpiresAt);
    f.Field("approved", &Candidate::Approved);
    f.Field("consumed", &Candidate::Consumed);
  }
};

struct Candidates {
  std::vector<Candidate> List;
  static void JsonFields(json::Fields<Candidates>& f) { f.Field("candidates", &Candidates::List); }
};

struct ApprovalRequest {
  std::string ID;
  static void JsonFields(json::Fields<ApprovalRequest>& f) { f.Field("id", &ApprovalRequest::ID); }
};

// The device identity after pairing.
struct Identity {
  std::string Tenant;
  std::string DeviceID;
  std::string InstanceID;
  std::string EnrollmentGeneration;

  friend bool operator==(const Identity&, const Identity&) = default;
  static void JsonFields(json::Fields<Identity>& f) {
    f.Field("tenant", &Identity::Tenant);
    f.Field("deviceId", &Identity::DeviceID);
    f.Field("instanceId", &Identity::InstanceID);
    f.Field("enrollmentGeneration", &Identity::EnrollmentGeneration);
  }
};

// The server's binding to its pharmacy.
struct Binding {
  std::string Tenant;
  std::string Name;
  std::string Language;
  static void JsonFields(json::Fields<Binding>& f) {
    f.Field("tenant", &Binding::Tenant);
    f.Field("name", &Binding::Name);
    f.Field("language", &Binding::Language);
  }
};

// "v2." + the expiry in seconds since 1970 + "." + 32 lower-case hex digits of 16 random bytes.
Result<std::string> NewCandidateID(time::Time expiresAt, rand::Source* random);
// The expiry an id carries, in UTC.
Result<time::Time> CandidateExpiry(std::string_view id);
// Live during the last 10 minutes before its expiry.
bool CandidateLive(std::string_view id, time::Time now);
// "demo" (exactly) or a tenant identifier.
Result<tenant::ID> ParseServerTenant(std::string_view text);
// 1 to 128 bytes of ASCII letters, digits, ".", "_", ":" and "-".
bool ValidIdentifier(std::string_view text);
// At most limit bytes of valid UTF-8, not blank, without control characters (U+0000-001F, U+007F-009F).
bool ValidText(std::string_view text, std::size_t limit);
// ValidText with the limit of 160 bytes.
bool ValidDeviceName(std::string_view text);

}  // namespace veltrano::networksetup
