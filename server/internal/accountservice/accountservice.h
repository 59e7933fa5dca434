// The server's client of the maker's account service: JSON over HTTPS POST, authenticated by the
// instance MAC, a user's profile credential or nothing; a deadline per attempt, bounded attempts with
// doubling pauses, a cap on answer sizes, redirects only within the service's host, signed answers
// checked against trusted service keys and the server clock. Every failure is a Fault or an
// AccountFault. Immutable after New; one client serves any number of callers at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "base/rand.h"
#include "base/time/time.h"
#include "server/internal/accountservice/accountwire/accountwire.h"
#include "server/internal/profileauth/profileauth.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::accountservice {

inline const Error kErrUnusableConfiguration = errors::New("licensing: unusable configuration");
inline const Error kErrSecretForm =
    errors::New("licensing: the workstation secret is not the form the licence server issues");
inline const Error kErrOtherHost = errors::New("licensing: the answer came from another host");
inline const Error kErrTooManyRedirects = errors::New("licensing: too many redirects");
inline const Error kErrAnswerTooLarge = errors::New("the answer is too large");
inline const Error kErrNoTrustedKey = errors::New("licensing: this build trusts no licence-server key");
inline const Error kErrOtherPharmacy = errors::New("licensing: the answer names another pharmacy");

// Fault codes of this client.
inline constexpr std::string_view kCodeUnreachable = "license.unreachable";
inline constexpr std::string_view kCodeResponseInvalid = "license.response_invalid";
inline constexpr std::string_view kCodeRequired = "license.required";
inline constexpr std::string_view kCodeFieldNotAllowed = "license.field_not_allowed";
inline constexpr std::string_view kCodeInstanceRejected = "license.instance_rejected";
inline constexpr std::string_view kCodeInstanceUnknown = "license.instance_unknown";
inline constexpr std::string_view kCodeRequestStale = "license.request_stale";
inline constexpr std::string_view kCodeNonceReused = "license.nonce_reused";
inline constexpr std::string_view kCodeNonceMismatch = "license.nonce_mismatch";
inline constexpr std::string_view kCodeSignatureInvalid = "license.signature_invalid";
inline constexpr std::string_view kCodeClockSkew = "license.clock_skew";

// The account code of a refusal that named none, and of the roster refused to a user.
inline constexpr std::string_view kCodeRefused = "auth.refused";
inline constexpr std::string_view kCodeForbidden = "authz.forbidden";

// The header that carries the instance MAC.
inline constexpr std::string_view kMACHeader = "X-Veltrano-License-MAC";

// Routes below the base URL.
inline constexpr std::string_view kRouteSignIn = "/api/v1/auth/login";
inline constexpr std::string_view kRoutePINSignIn = "/api/v1/license/pin-sign-in";
inline constexpr std::string_view kRoutePINAccounts = "/api/v1/license/pin-accounts";
inline constexpr std::string_view kRouteDirectory = "/api/v1/license/accounts";
inline constexpr std::string_view kRoutePasswordChange = "/api/v1/auth/password/change";
inline constexpr std::string_view kRouteProfileChange = "/api/v1/auth/profile/change";
inline constexpr std::string_view kRouteReauthenticate = "/api/v1/auth/reauthenticate";
inline constexpr std::string_view kRouteServerLogs = "/api/v1/license/server-logs";
inline constexpr std::string_view kRouteServerReport = "/api/v1/license/server-report";
// This server's own instance route: opens (or renews) a signed-in account's session.
inline constexpr std::string_view kRouteAccountSession = "/api/v1/license/account-session";

// The instance secret. No printed form shows it; the bytes are reached only through Bytes.
class Secret final : public log::LogValuer {
 public:
  Secret() = default;
  explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}
  const std::string& Bytes() const { return bytes_; }
  bool IsZero() const { return bytes_.empty(); }
  std::string String() const { return "[redacted]"; }
  std::string GoString() const { return "[redacted]"; }
  std::string MarshalText() const { return "[redacted]"; }
  log::Value LogValue() const override { return log::Value::String("[redacted]"); }

 private:
  std::string bytes_;
};
void to_json(json::Writer& w, const Secret& s);
Error from_json(const json::Value& j, Secret& s, json::Decoder& d);
void PrintTo(const Secret& s, std::ostream* os);

// Unpadded base64url of at least 32 bytes; a failure wraps kErrUnusableConfiguration and kErrSecretForm.
Result<Secret> ParseSecret(std::string_view text);

// Trusted service keys: key identifier to a 32-byte Ed25519 public key.
using KeySet = std::map<std::string, std::string>;

// A key set from its text form: one key per line, "<key id> <public key as 64 hex digits>"; blank
// lines and lines starting with "#" are skipped.
Result<KeySet> ParseKeySet(std::string_view text);
// The keys this build trusts when the configuration names none (a build input, empty unless given).
Result<KeySet> BuiltinKeys();

// Sends one request and gives its answer.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual Result<http::ClientResponse> Do(const Context& ctx, http::ClientRequest req) = 0;
};

// The built-in sender: an HTTP client with one overall time limit that follows redirects only within
// the first request's host:port, at most 4 of them, and reads at most max_response_bytes + 1 bytes of
// an answer. transport is for another trust store.
std::shared_ptr<Doer> NewSender(std::chrono::nanoseconds timeout, std::int64_t max_response_bytes,
                                http::TransportOptions transport = {});

// The redirect rule of the built-in sender, on its own for senders built elsewhere.
Error CheckRedirect(const http::ClientRequest& next, const std::vector<http::ClientRequest>& via);

using SleepFn = std::function<Error(const Context& ctx, time::Duration d)>;

struct Config {
  // The service's origin: https, a host, optionally a path; no query or fragment.
  std::string BaseURL;
  std::string InstanceID;
  ::veltrano::accountservice::Secret Secret;
  std::string Hostname;
  std::string Version;
  std::string Channel;
  // Empty: the built-in key set.
  KeySet Keys;
  // Null: NewSender with Timeout and MaxResponseBytes.
  std::shared_ptr<Doer> HTTP;
  std::function<time::Time()> Now;
  std::shared_ptr<rand::Source> Rand;
  time::Duration Timeout{0};
  int Attempts = 0;
  time::Duration Backoff{0};
  SleepFn Sleep;
  std::int64_t MaxResponseBytes = 0;
  time::Duration MaxClockSkew{0};
};

inline constexpr time::Duration kDefaultTimeout = std::chrono::seconds(5);
inline constexpr int kDefaultAttempts = 3;
inline constexpr time::Duration kDefaultBackoff = std::chrono::milliseconds(250);
inline constexpr std::int64_t kDefaultMaxResponseBytes = 65536;
inline constexpr time::Duration kDefaultMaxClockSkew = std::chrono::seconds(300);

// A failure of this client: a "license.*" code and an optional cause.
class Fault final : public ErrorNode {
 public:
  Fault(std::string code, Error cause) : Code(std::move(code)), Cause(std::move(cause)) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*licensing.Fault"; }
  std::vector<Error> Causes() const override;

  std::string Code;
  Error Cause;
};

// The service's refusal of an account call.
class AccountFault final : public ErrorNode {
 public:
  AccountFault(std::string code, int status, time::Duration retry_after = time::Duration::zero())
      : Code(std::move(code)), Status(status), RetryAfter(retry_after) {}
  std::string Message() const override { return "licensing: the licence server refused the sign-in: " + Code; }
  std::string TypeName() const override { return "*licensing.AccountFault"; }

  std::string Code;
  int Status;
  time::Duration RetryAfter;
};

Error NewFault(std::string_view code, Error cause = Error());

// The code of the first Fault in the chain; account faults are not looked at.
std::optional<std::string> CodeOf(const Error& err);
bool IsUnreachable(const Error& err);

struct Credentials {
  std::string Email;
  std::string Password;
  std::string Code;
};

// Never printed: every form is redacted.
struct PINCredentials {
  std::string PharmacyID;
  std::string UserID;
  std::string PIN;
  std::string String() const { return "licensing.PINCredentials(redacted)"; }
  std::string GoString() const { return String(); }
};
void to_json(json::Writer& w, const PINCredentials& c);
Error from_json(const json::Value& j, PINCredentials& c, json::Decoder& d);
void PrintTo(const PINCredentials& c, std::ostream* os);

struct PasswordChange {
  std::string PharmacyID;
  std::string UserID;
  std::string Password;
  std::string NewPassword;
};

struct Reauthentication {
  std::string PharmacyID;
  std::string UserID;
  std::string Password;
};

struct Subject {
  std::string PharmacyID;
  std::string UserID;
  friend bool operator==(const Subject&, const Subject&) = default;
};

struct Account {
  std::string Kind;
  std::string UserID;
  std::string PharmacyID;
  std::string Username;
  std::string Role;
  bool MustChangePassword = false;
  bool SecondFactorRequired = false;
  bool SecondFactorEnrolled = false;
  bool IsStaff() const { return Kind == "staff"; }
  Subject ToSubject() const { return {PharmacyID, UserID}; }
  friend bool operator==(const Account&, const Account&) = default;
};

struct Identity {
  std::string UserID;
  std::string PharmacyID;
  std::string Username;
  std::string DisplayName;
  std::string Role;
  bool Active = false;
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct ServerReport {
  std::string PharmacyID;
  std::string ServerVersion;
  accountwire::Time StartedAt;
  std::vector<accountwire::ServerClient> Clients;
  accountwire::ServerUpdateState Update;
};

class Client;

// The settings checked and completed with their defaults; failures wrap kErrUnusableConfiguration.
Result<std::shared_ptr<Client>> New(Config cfg);

class Client {
 public:
  Result<Account> Authenticate(const Context& ctx, const Credentials& c) const;
  // Exactly one attempt.
  Result<Account> AuthenticatePIN(const Context& ctx, const PINCredentials& c) const;
  Result<accountwire::PINAccountsResponse> PINAccounts(const Context& ctx, std::string_view pharmacy) const;
  Result<accountwire::DirectoryResponse> Directory(const Context& ctx, const Subject& s) const;
  [[nodiscard]] Error ChangePassword(const Context& ctx, const PasswordChange& c) const;
  Result<accountwire::User> ChangeProfile(const Context& ctx, const profileauth::Credential& cred,
                                          const accountwire::ProfileChangeRequest& change) const;
  Result<Identity> Reauthenticate(const Context& ctx, const Reauthentication& r) const;
  Result<std::int64_t> ShareLogs(const Context& ctx, std::string_view pharmacy,
                                 const std::vector<accountwire::LogLine>& lines) const;
  Result<accountwire::SignedServerReportResponse> ReportServer(const Context& ctx, const ServerReport& report) const;
  // The account's session at the service (its state, profile and sync credentials), opened anew on every
  // call; a profile credential that expired is renewed this way.
  Result<accountwire::AccountSessionResponse> OpenAccountSession(const Context& ctx, const Subject& s) const;
  // Local: which pharmacy and user the credential names, if a trusted key verifies it for this
  // instance and pharmacy. The only refusal is the AccountFault "authz.forbidden" (403).
  Result<Subject> VerifyProfileCredentialScope(const profileauth::Credential& cred, const tenant::ID& pharmacy) const;

  const std::string& InstanceID() const { return instance_id_; }
  const std::string& Hostname() const { return hostname_; }

  // One instance request of an attempt: its JSON body and its MAC.
  struct SignedBody {
    std::string body;
    std::string mac;
  };
  using Builder = std::function<Result<SignedBody>()>;

  // The instance road: each attempt builds its request afresh; server errors are retried; an instance
  // code the service named becomes a Fault. attempts 0 means the client's own number.
  Result<std::string> PostSigned(const Context& ctx, std::string_view route, const Builder& build,
                                 int attempts = 0) const;
  // Answer verification of a signed answer under the trusted keys: verify(key) for the named key, or
  // for every key until one verifies; the failure mapped to its code.
  Error VerifySigned(std::string_view key_id, const std::function<Error(std::string_view key)>& verify) const;
  // The service clock against ours.
  Error CheckClock(const accountwire::Time& server_time) const;
  time::Time Now() const { return now_(); }
  rand::Source& RandomSource() const { return *rand_; }
  const Secret& InstanceSecret() const { return secret_; }

 private:
  friend Result<std::shared_ptr<Client>> New(Config cfg);
  Client() = default;

  enum class Road { kRoster, kAccount, kInstance };
  struct Attempt;
  Result<std::string> Retry(
      const Context& ctx, int attempts,
      const std::function<Result<std::string>(const Context& attempt_ctx, bool& final)>& run) const;
  Result<std::string> Send(const Context& caller, const Context& attempt_ctx, Road road, std::string_view route,
                           const std::string& body, const std::string& mac, const profileauth::Credential* bearer,
                           bool& final) const;
  Result<std::string> PostRoster(const Context& ctx, std::string_view route, const Builder& build) const;
  Result<std::string> PostAccount(const Context& ctx, std::string_view route, const std::string& body,
                                  const profileauth::Credential* bearer) const;

  std::string base_;       // scheme://host and path, without a final "/"
  std::string base_host_;  // host and port as written, lower case
  std::string instance_id_;
  std::string hostname_;
  std::string version_;
  std::string channel_;
  Secret secret_;
  KeySet keys_;
  std::shared_ptr<Doer> http_;
  std::function<time::Time()> now_;
  std::shared_ptr<rand::Source> rand_;
  SleepFn sleep_;
  time::Duration timeout_{};
  int attempts_ = 0;
  time::Duration backoff_{};
  std::int64_t max_response_bytes_ = 0;
  time::Duration max_clock_skew_{};
};

}  // namespace veltrano::accountservice
