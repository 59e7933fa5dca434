/*
 * Seals recovery records under the master key and creates them as ciphertext files in an
 * installation's directory. Both writers share one template that seals first and touches the disk
 * afterwards. The binding for a fence is computed from the runtime file as it is during the call,
 * so a fence written before that file changes still carries the earlier binding.
 */
#include "server/internal/bootstrap/recoverytest/recoverytest.h"

#include "server/internal/bootstrap/profile.h"
#include "server/internal/bootstrap/sealed.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::bootstrap::recoverytest {
namespace {

template <class T>
Error Create(std::string_view dir, std::string_view name, std::string_view masterKey, std::string_view label,
             const T& record) {
  // A record that fails to seal, for example one whose JSON exceeds kRecoveryJSONLimit, leaves no
  // file behind.
  auto sealed = sealDocument(masterKey, label, kRecoveryJSONLimit, record);
  if (!sealed) return sealed.error();
  return keyvault::CreateCiphertext(filePath(dir, name), sealed->View(), kRecoveryFileCap);
}

}  // namespace

Result<recoveryBinding> Binding(std::string_view dir) {
  auto runtime = keyvault::ReadCiphertext(profileLocation(dir), kProfileFileCap);
  if (!runtime) return Fail(runtime.error());
  return computeRecoveryBinding(dir, *runtime);
}

Error WriteDatabaseRestore(std::string_view dir, std::string_view masterKey, const DatabaseRecovery& record,
                           std::string_view kind) {
  return Create(dir, databaseRecoveryName(record.Generation, kind), masterKey, databaseRecoveryLabel(kind), record);
}

Error WriteServerRecovery(std::string_view dir, std::string_view masterKey, const recoveryBinding* fence,
                          const ServerRecovery* state) {
  // The fence goes first: if it fails, the state is not attempted, but a failing state leaves the
  // fence on disk.
  if (fence) {
    if (Error err = Create(dir, kRecoveryFenceFileName, masterKey, label::kServerRecoveryFence, *fence)) return err;
  }
  if (state) return Create(dir, kRecoveryStateFileName, masterKey, label::kServerRecoveryState, *state);
  return Error();
}

RecoveryEvidence Evidence(std::string_view tag) {
  const std::string t(tag);
  return RecoveryEvidence{"op-" + t, "backup-" + t, "safety-" + t, Filled(0xb1), Filled(0x5a)};
}

Digest Filled(std::uint8_t value) {
  Digest d;
  d.bytes.fill(value);
  return d;
}

}  // namespace veltrano::bootstrap::recoverytest
