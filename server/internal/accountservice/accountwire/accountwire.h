// The records exchanged with the account service: their JSON forms, the checks each must pass before it
// is sent or after it is read, the canonical byte forms that request MACs and answer signatures cover,
// and the protocol's timestamp, nonce and signature values. No state, no input or output.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/rand.h"
#include "base/time/time.h"

namespace veltrano::accountwire {

inline const Error kErrInvalidMessage = errors::New("protocol: invalid message");
inline const Error kErrInvalidKey = errors::New("protocol: invalid key");
inline const Error kErrSignature = errors::New("protocol: signature does not verify");
inline const Error kErrNonceMismatch = errors::New("protocol: answer belongs to another request");

inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kMaxPluginIDLength = 40;

inline constexpr std::string_view kPresenceOnline = "online";
inline constexpr std::string_view kPresenceOffline = "offline";
inline constexpr std::string_view kPresenceUnknown = "unknown";

inline constexpr std::string_view kPhasePending = "pending";
inline constexpr std::string_view kPhaseInstalling = "installing";
inline constexpr std::string_view kPhaseInstalled = "installed";
inline constexpr std::string_view kPhaseFailed = "failed";

inline constexpr std::string_view kSourceServer = "veltrano";
inline constexpr std::string_view kSourceActivity = "activity";

// A protocol timestamp: UTC at whole seconds; the zero time means unset and travels as JSON null.
class Time {
 public:
  Time() = default;
  // The plain time.
  time::Time Plain() const { return t_; }
  bool IsZero() const { return t_.IsZero(); }
  std::int64_t Unix() const { return t_.Unix(); }
  Time Add(time::Duration d) const;
  time::Duration Sub(Time o) const { return t_.Sub(o.t_); }
  bool Before(Time o) const { return t_.Before(o.t_); }
  bool After(Time o) const { return t_.After(o.t_); }
  bool Equal(Time o) const { return t_.Equal(o.t_); }
  friend bool operator==(const Time& a, const Time& b) { return a.t_ == b.t_; }
  // RFC 3339 at whole seconds with "Z", or "-" for the zero time.
  std::string String() const;

 private:
  friend Time NewTime(time::Time t);
  time::Time t_;
};

// t in UTC, truncated to the whole second.
Time NewTime(time::Time t);

void to_json(json::Writer& w, const Time& t);
Error from_json(const json::Value& j, Time& t, json::Decoder& d);
bool json_is_empty(const Time& t);

// A request nonce; 32 zero bytes count as missing.
struct Nonce {
  std::array<std::uint8_t, kNonceSize> bytes{};
  bool IsZero() const;
  // The unpadded base64url text (43 characters).
  std::string String() const;
  friend bool operator==(const Nonce&, const Nonce&) = default;
};

Result<Nonce> NewNonce(rand::Source& source);
// The JSON reading rule on a bare text.
Result<Nonce> ParseNonce(std::string_view text);
void to_json(json::Writer& w, const Nonce& n);
Error from_json(const json::Value& j, Nonce& n, json::Decoder& d);

// An Ed25519 answer signature; the empty text reads as 64 zero bytes.
struct Signature {
  std::array<std::uint8_t, kSignatureSize> bytes{};
  std::string String() const;
  friend bool operator==(const Signature&, const Signature&) = default;
};

Result<Signature> ParseSignature(std::string_view text);
void to_json(json::Writer& w, const Signature& s);
Error from_json(const json::Value& j, Signature& s, json::Decoder& d);

// The roster request.
struct Request {
  std::string instanceId;
  std::string pharmacyId;
  std::string userId;
  Nonce nonce;
  Time timestamp;
  std::string hostname;
  std::string version;
  std::string channel;

  [[nodiscard]] Error Validate() const;
  std::string Canonical() const;
  static void JsonFields(json::Fields<Request>& f);
};

struct DirectoryAccount {
  std::string id;
  std::string username;
  std::string displayName;
  std::string role;
  bool active = false;
  static void JsonFields(json::Fields<DirectoryAccount>& f);
};

struct DirectoryResponse {
  Nonce nonce;
  Time serverTime;
  std::vector<DirectoryAccount> accounts;

  [[nodiscard]] Error Validate() const;
  std::string Canonical() const;
  static void JsonFields(json::Fields<DirectoryResponse>& f);
};

struct SignedDirectoryResponse {
  DirectoryResponse directory;
  std::string keyId;
  Signature signature;
  static void JsonFields(json::Fields<SignedDirectoryResponse>& f);
};

struct PINSignInRequest {
  std::string instanceId;
  std::string pharmacyId;
  std::string userId;
  Nonce nonce;
  Time timestamp;
  std::string pin;

  [[nodiscard]] Error Validate() const;
  std::string Canonical() const;
  static void JsonFields(json::Fields<PINSignInRequest>& f);
};

struct PINAccountsRequest {
  std::string instanceId;
  std::string pharmacyId;
  Nonce nonce;
  Time timestamp;

  [[nodiscard]] Error Validate() const;
  std::string Canonical() const;
  static void JsonFields(json::Fields<PINAccountsRequest>& f);
};

struct PINAccount {
  std::string userId;
  std::string displayName;
  static void JsonFields(json::Fields<PINAccount>& f);
};

struct PINAccountsResponse {
  bool enabled = false;
  std::vector<PINAccount> accounts;

  [[nodiscard]] Error Validate() const;
  static void JsonFields(json::Fields<PINAccountsResponse>& f);
};

// The payload of a profile credential.
struct ProfileToken {
  std::string jti;
  std::string instanceId;
  std::string pharmacyId;
  std::string userId;
  std::string role;
  Time issuedAt;
  Time expiresAt;

  [[nodiscard]] Error Validate() const;
  std::string Canonical() const;
  static void JsonFields(json::Fields<ProfileToken>& f);
};

// The answer to a profile change (read strictly).
struct User {
  std::string displayName;
  std::string avatarUrl;
  std::string role;
  static void JsonFields(json::Fields<User>& f);
};

struct ProfileChangeRequest {
  std::string displayName;
  static void JsonFields(json::Fields<ProfileChangeRequest>& f);
};

// One paired workstation in the server report.
struct ServerClient {
  std::string deviceId;
  std::string instanceId;
  std::string name;
  std::string version;
  std::string presence;
  Time lastSeenAt;
  static void JsonFields(json::Fields<ServerClient>& f);
};

struct ServerUpdateState {
  std::string scheduleId;
  std::string phase;
  std::string message;
  static void JsonFields(json::Fields<ServerUpdateState>& f);
};

struct ServerReportRequest {
  std::string instanceId;
  std::string pharmacyId;
  Nonce nonce;
  Time timestamp;
  std::string serverVersion;
  Time startedAt;
  std::vector<ServerClient> clients;
  ServerUpdateState update;

  [[nodiscard]] Error Validate() const;
  std::string Canonical() const;
  static void JsonFields(json::Fields<ServerReportRequest>& f);
};

struct UpdateSchedule {
  std::string id;
  std::string targetVersion;
  Time notBefore;
  Time scheduledAt;

  [[nodiscard]] Error Validate() const;
  static void JsonFields(json::Fields<UpdateSchedule>& f);
};

struct ServerReportResponse {
  Nonce nonce;
  Time serverTime;
  std::string pharmacyId;
  std::optional<UpdateSchedule> schedule;

  [[nodiscard]] Error Validate() const;
  std::string Canonical() const;
  static void JsonFields(json::Fields<ServerReportResponse>& f);
};

struct SignedServerReportResponse {
  ServerReportResponse answer;
  std::string keyId;
  Signature signature;
  static void JsonFields(json::Fields<SignedServerReportResponse>& f);
};

struct LogLine {
  std::string clientId;
  std::string source;
  Time at;
  std::string text;
  static void JsonFields(json::Fields<LogLine>& f);
};

struct ServerLogsRequest {
  std::string instanceId;
  std::string pharmacyId;
  Nonce nonce;
  Time timestamp;
  std::vector<LogLine> lines;

  [[nodiscard]] Error Validate() const;
  std::string Canonical() const;
  static void JsonFields(json::Fields<ServerLogsRequest>& f);
};

struct ServerLogsResponse {
  std::int64_t accepted = 0;
  static void JsonFields(json::Fields<ServerLogsResponse>& f);
};

// Opening (and renewing) a signed-in account's session at the service: this server's own instance
// route, authenticated like the other instance requests.
struct AccountSessionRequest {
  std::string instanceId;
  std::string pharmacyId;
  std::string userId;
  Nonce nonce;
  Time timestamp;

  [[nodiscard]] Error Validate() const;
  std::string Canonical() const;
  static void JsonFields(json::Fields<AccountSessionRequest>& f);
};

struct AccountSessionPharmacy {
  std::string name;
  static void JsonFields(json::Fields<AccountSessionPharmacy>& f);
};

struct AccountSessionProfile {
  User user;
  AccountSessionPharmacy pharmacy;
  static void JsonFields(json::Fields<AccountSessionProfile>& f);
};

// The session's state and its two credentials (the profile credential and the avatar-sync credential,
// as token texts).
struct AccountSessionResponse {
  std::uint64_t sessionVersion = 0;
  AccountSessionProfile profile;
  std::string profileCredential;
  std::string syncCredential;
  static void JsonFields(json::Fields<AccountSessionResponse>& f);
};

// HMAC-SHA256 under the instance secret over the record's canonical form (32 bytes).
std::string RequestMAC(std::string_view secret, const Request& r);
std::string PINSignInMAC(std::string_view secret, const PINSignInRequest& r);
std::string PINAccountsMAC(std::string_view secret, const PINAccountsRequest& r);
std::string ServerReportMAC(std::string_view secret, const ServerReportRequest& r);
std::string ServerLogsMAC(std::string_view secret, const ServerLogsRequest& r);
std::string AccountSessionMAC(std::string_view secret, const AccountSessionRequest& r);

// Plain Ed25519 over message under a 32-byte public key: kErrInvalidKey for another key length,
// kErrSignature when it does not verify.
[[nodiscard]] Error VerifyEd25519(std::string_view public_key, std::string_view message, const Signature& sig);

// Key length, signature, nonce (over all bytes), then Validate.
Result<DirectoryResponse> VerifyDirectoryResponse(std::string_view public_key,
                                                  const SignedDirectoryResponse& signed_answer, const Nonce& expected);
// Key length, signature, then Validate; the nonce is the caller's to compare.
Result<ServerReportResponse> VerifyServerReportResponse(std::string_view public_key,
                                                        const SignedServerReportResponse& signed_answer);
// A "VTP1." profile token: its form, payload, signature and lifetime (not its times against a clock).
Result<ProfileToken> VerifyProfileToken(std::string_view token, std::string_view public_key);

inline constexpr std::string_view kProfileTokenPrefix = "VTP1.";
inline constexpr time::Duration kMaxProfileTokenLifetime = std::chrono::minutes(30);

// The outbound guard of the roster request's encoded body.
[[nodiscard]] Error CheckRequestBody(std::string_view body);

// A stable release number "major.minor.patch".
struct Release {
  int major = 0;
  int minor = 0;
  int patch = 0;
  friend bool operator==(const Release&, const Release&) = default;
};
std::optional<Release> ParseRelease(std::string_view text);

[[nodiscard]] Error ValidatePluginID(std::string_view id);

}  // namespace veltrano::accountwire
