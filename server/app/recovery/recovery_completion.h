// The completion of a prepared server recovery at start-up: every piece of the prepared move is proven
// against the dump files and both databases before the import is recorded and the target activated.
// Any failure answers only the maintenance sentinel, so that the window serves the recovery page.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/native/native_config.h"
#include "server/internal/config/lookup.h"
#include "server/internal/store/store.h"

namespace veltrano::app {

inline constexpr std::chrono::seconds kRecoveryDeadline{600};

// The activated runtime's configuration, or bootstrap::kErrRecoveryMaintenance with an empty one.
Result<Config> completeNativeBackupRecovery(const config::Lookup& lookup, std::string_view key,
                                            std::string_view bootstrapDirectory);
// The same with another deadline for the verification, for tests.
Result<Config> completeNativeBackupRecoveryWithin(const config::Lookup& lookup, std::string_view key,
                                                  std::string_view bootstrapDirectory,
                                                  std::chrono::nanoseconds deadline);

// The target database opened for verification under the exclusive runtime ownership.
Result<std::shared_ptr<store::Store>> openNativeBackupTarget(const Context& ctx, std::string_view driver,
                                                             std::string_view dsn, const Config& config);
// Whether this process still owns the store's database exclusively; a store without ownership passes.
[[nodiscard]] Error assertNativeBackupOwnership(const Context& ctx, store::Store* s);

// "selected-" and 32 lower-case hexadecimal digits.
bool chosenBackupID(std::string_view id);
// "manual-", a UTC instant with nine fraction digits and "Z", "-" and 32 lower-case hexadecimal digits.
bool safetyBackupID(std::string_view id);

}  // namespace veltrano::app
