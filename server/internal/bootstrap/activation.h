// Runtime activation: the second sealed file beside the profile that confirms exactly that profile file
// (by the digest of its stored bytes). A profile without a matching record never runs; a profile file
// replaced after activation stops the installation from starting.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "server/internal/bootstrap/bootstrap.h"
#include "server/internal/bootstrap/profile.h"

namespace veltrano::bootstrap {

// A database restore or a server recovery that has not finished holds the server back.
inline const Error kErrRecoveryMaintenance =
    errors::New("bootstrap: server recovery requires maintenance before runtime startup");

inline constexpr std::string_view kActivationFileName = "activation.sealed";
inline constexpr std::int64_t kActivationFileCap = 4096;

// The states an inspection answers.
inline constexpr std::string_view kStateAwaitingChoice = "awaiting-choice";
inline constexpr std::string_view kStateAwaitingPairing = "awaiting-pairing";
inline constexpr std::string_view kStateAwaitingActivation = "awaiting-activation";
inline constexpr std::string_view kStateActive = "active";

struct Activation {
  std::string State;
  // Set with "awaiting-activation" and "active" (and "awaiting-pairing" when the pairing gives one).
  std::optional<bootstrap::Profile> Profile;
};

struct activationRecord {
  std::int64_t Version = 0;
  bootstrap::Digest Digest;
  static void JsonFields(json::Fields<activationRecord>& f) {
    f.Field("version", &activationRecord::Version);
    f.Field("digest", &activationRecord::Digest);
  }
};

Result<Activation> InspectActivation(std::string_view dir, std::string_view masterKey, std::string_view role);
// Writes "runtime.sealed" of a new installation; the exists error unless the state is "awaiting-choice".
[[nodiscard]] Error PrepareActivation(std::string_view dir, std::string_view masterKey, const Profile& profile);
// Writes "activation.sealed" of a prepared installation; an active one is left as it is.
[[nodiscard]] Error CommitActivation(std::string_view dir, std::string_view masterKey, std::string_view role);

// The inspection without the recovery rules.
Result<Activation> inspectOriginalActivation(std::string_view dir, std::string_view masterKey, std::string_view role);
Result<SecretBytes> sealActivation(std::string_view masterKey, std::string_view role, std::string_view runtimeBytes);
[[nodiscard]] Error verifyActivation(std::string_view masterKey, std::string_view role, std::string_view runtimeBytes,
                                     std::string_view activationBytes);
std::string activationLocation(std::string_view dir);
std::string_view runtimeActivationLabel(std::string_view role);

// The role, the key and the directory an inspection may start from: a known role, a 32-byte key, an
// absolute directory that is not the root.
bool activationPreconditions(std::string_view dir, std::string_view masterKey, std::string_view role);

// A file read of the inspection: the bytes, or the key vault's error.
struct FileRead {
  SecretBytes Bytes;
  Error Err;
  bool Missing() const;
};

// The workstation's pairing inspection: the reserved candidate name, a discard in progress, the pending
// record, its attempt and the network activation. None: no pairing file, not its case.
namespace hooks {
std::optional<Result<Activation>> inspectPairing(std::string_view dir, std::string_view masterKey,
                                                 std::string_view role, const FileRead& runtime,
                                                 const FileRead& activation);
}  // namespace hooks

}  // namespace veltrano::bootstrap
