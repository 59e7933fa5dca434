// Test-only writers of the recovery files that a restore tool prepares outside the programs.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"
#include "server/internal/bootstrap/recovery.h"

namespace veltrano::bootstrap::recoverytest {

// The binding of the installation in dir as it stands (its runtime file read now).
Result<recoveryBinding> Binding(std::string_view dir);

// Seals the record under the kind's label and creates its generation file.
[[nodiscard]] Error WriteDatabaseRestore(std::string_view dir, std::string_view masterKey,
                                         const DatabaseRecovery& record, std::string_view kind);
// Creates "restore-fence.sealed" and "restore-state.sealed"; a null pointer leaves that file out.
[[nodiscard]] Error WriteServerRecovery(std::string_view dir, std::string_view masterKey, const recoveryBinding* fence,
                                        const ServerRecovery* state);

// Evidence with valid identifiers derived from tag and non-zero digests.
RecoveryEvidence Evidence(std::string_view tag);
// A digest of 32 bytes of value.
Digest Filled(std::uint8_t value);

}  // namespace veltrano::bootstrap::recoverytest
