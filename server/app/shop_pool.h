// The shop pool's parts: the fingerprint of a shop configuration that the pool's adapters and the
// snapshots bound to them are kept under.
#pragma once

#include <string_view>

#include "server/internal/integrations/shop/mode.h"
#include "server/internal/platform/sourceid/sourceid.h"

namespace veltrano::app {

// Keyed with the pharmacy's source key (at least sourceid::kMinKeySize bytes), so that a stored
// fingerprint does not let a reader test guesses of the partner API key it covers.
sourceid::Digest shopConfigFingerprint(std::string_view key, const shop::Config& config);

}  // namespace veltrano::app
