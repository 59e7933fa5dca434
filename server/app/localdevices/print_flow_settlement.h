// The rules for a stored print flow that a new print request finds in the journal.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/errors.h"
#include "server/app/hardware/local_print_journal.h"
#include "server/internal/networkprinting/networkprinting.h"

namespace veltrano::app {

// Whether the flow's begin text reads as a call sealed with the digests of an earlier version.
bool legacySealedPrintFlow(const localPrintFlow& flow);
// The stored begin call of an unfinished flow of the same workstation and fingerprint, or "print.pending".
Result<networkprinting::Call> resumedBegin(const localPrintFlow& flow, std::string_view fingerprint,
                                           const networkprinting::Actor& actor, const networkprinting::Call& call);
// Whether the request may overlap the flow's unprinted documents (or cannot tell).
bool touchesUnfinished(const localPrintFlow& flow, const networkprinting::Call& call);

}  // namespace veltrano::app
