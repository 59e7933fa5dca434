// The records of a pharmacist's release: the signing account, the signature kept in a released batch,
// and the verdict on it. Plain values; the release itself forms, signs and verifies them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/signatures/signatures.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::batchproduction {

enum class AccountRole : std::uint8_t {
  kAdmin = 1,
  kPharmacist = 2,
  kAssistant = 3,
};

// "admin", "pharmacist", "assistant"; "unknown" for any other value.
std::string String(AccountRole r);
// Every known role may hold a release account.
bool Licensed(AccountRole r);

enum class AccountSource : std::uint8_t {
  kPlatform = 1,  // an account of the account service
  kSettings = 2,  // an account of the pharmacy's roster in the settings document
};

// "platform", "settings"; "unknown" for any other value.
std::string String(AccountSource s);

// The account that signs a release of a batch or of a protocol record.
struct Account {
  std::string ID;
  std::string Username;
  AccountRole Role{};
  AccountSource Source{};
  std::string Tenant;  // the pharmacy the account belongs to

  Account Clone() const { return *this; }
  // Non-blank ID and Username, a licensed role, a known source and a Tenant equal to pharmacy byte for
  // byte; otherwise "batch.release_account_invalid".
  [[nodiscard]] veltrano::Error ValidFor(const tenant::ID& pharmacy) const;

  friend bool operator==(const Account&, const Account&) = default;
};

// An absent account stays absent.
std::optional<Account> Clone(const std::optional<Account>& a);

// How a batch was released; numbered alike for protocol records and collective releases.
enum class SignatureKind : std::uint8_t {
  kInternalRelease = 1,
  kQESHBA = 2,  // qualified signature with the eHBA card
  kDrawn = 3,
};

// "internal-release", "qes-hba", "drawn"; "unknown" for any other value.
std::string String(SignatureKind k);

inline constexpr std::string_view kAlgorithmDrawn = "HMAC-SHA256";
// What a qualified release records when the card reports no algorithm.
inline constexpr std::string_view kAlgorithmCardDefault = "RSA-SHA256";
inline constexpr int kPayloadVersionSigned = 2;  // internal and qualified releases
inline constexpr int kPayloadVersionDrawn = 3;

// The release kept in a released batch.
struct Signature {
  SignatureKind Kind{};
  std::string Algorithm;
  std::string Value;
  std::string SignedBy;  // the releasing pharmacist's name
  time::Time SignedAt;
  int PayloadVersion = 0;
  std::optional<batchproduction::Account> Account;                    // when known
  std::optional<signatures::Drawing> Drawing;                         // drawn releases only
  std::optional<signatures::Certificate> Certificate;                 // qualified releases, when reported
  signatures::Container Container = signatures::Container::kUnknown;  // qualified releases

  // A copy that shares nothing with this one.
  Signature Clone() const { return *this; }

  friend bool operator==(const Signature&, const Signature&) = default;
};

std::optional<Signature> Clone(const std::optional<Signature>& s);

enum class IntegrityStatus : std::uint8_t {
  kUnsigned = 0,
  kInvalid = 1,
  kUnverifiable = 2,
  kVerified = 3,
};

// "unsigned", "invalid", "unverifiable", "verified"; any other value prints "unsigned".
std::string String(IntegrityStatus s);

// The verdict on a batch's stored release.
struct Integrity {
  IntegrityStatus Status = IntegrityStatus::kUnsigned;
  SignatureKind Kind{};
  std::string SignedBy;  // trimmed
  time::Time SignedAt;
  std::string Reason;       // error code behind a verdict other than verified or unsigned
  time::Time RestoredFrom;  // set when a restored backup's attestation vouched for the release

  // Only a verified release lets the batch be used.
  bool AllowsUse() const { return Status == IntegrityStatus::kVerified; }

  friend bool operator==(const Integrity&, const Integrity&) = default;
};

}  // namespace veltrano::batchproduction
