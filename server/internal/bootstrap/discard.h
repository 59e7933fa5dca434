// Discarding a pairing in progress, the one way back to an unpaired workstation: a marker records the
// decision, then the pairing files are removed in a fixed order that a restart can always complete.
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

}  // namespace veltrano::bootstrap
