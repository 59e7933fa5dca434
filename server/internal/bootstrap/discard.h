// Discarding a pairing: one in progress that the server refused, or a paired workstation the server no
// longer knows. A marker records the decision, then the pairing files are removed in a fixed order that
// a restart can always complete.
#pragma once

#include <string_view>

#include "base/errors.h"
#include "server/internal/bootstrap/attempt.h"

namespace veltrano::bootstrap {

inline constexpr std::string_view kDiscardFileName = "pairing-discard.sealed";

// The marker: version 1 and the pending digest of the pairing being discarded.
using pairingDiscard = pairingAttemptOwner;

// Records the discard of the pairing in progress; a discard already recorded is success.
[[nodiscard]] Error DecidePairingDiscard(std::string_view dir, std::string_view masterKey);
// Finishes a recorded discard; true when there was one.
Result<bool> ResumePairingDiscard(std::string_view dir, std::string_view masterKey);
// Whether a consistent discard is recorded; the profile error for a marker that does not belong here.
Result<bool> pairingDiscardInProgress(std::string_view dir, std::string_view masterKey);

// The way back from a workstation whose server no longer knows it: a second marker records that the
// server refused the paired device, then every pairing and activation file of that pairing is removed,
// activation first, in an order that a restart completes. The marker stays after the removal, so that
// the installation can say why it is unpaired, until a new pairing begins. The learned CAs ("trust-"
// files) are not touched.
inline constexpr std::string_view kRevocationFileName = "pairing-revoked.sealed";

// That marker: version 1 and the pending digest of the pairing the server refused.
using pairingRevocation = pairingAttemptOwner;

// Records that the server refused the paired workstation and removes its pairing; the profile error
// unless a pairing is recorded (a marker of the same pairing is accepted).
[[nodiscard]] Error RecordPairingRevocation(std::string_view dir, std::string_view masterKey);
// Finishes a recorded removal; true when it removed a file. A marker of an earlier pairing beside a
// newer pending record is left alone.
Result<bool> ResumePairingRevocation(std::string_view dir, std::string_view masterKey);
// True when the last pairing was refused by the server and nothing of it is left.
Result<bool> PairingRevoked(std::string_view dir, std::string_view masterKey);
// Removes the marker once a new pairing begins.
[[nodiscard]] Error ClearPairingRevocation(std::string_view dir);

}  // namespace veltrano::bootstrap
