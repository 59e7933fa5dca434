/*
 * Both operations end in an error, since handler() yields either the source's own failure or
 * kErrNoNativeBackups.
 */
#include "server/app/native_backuptransfers.h"

namespace veltrano::app {

Error NativeBackupTransfers::handler() const {
  // Calling an empty std::function would throw, so this check comes first.
  if (!source_) return kErrNoNativeBackups;
  auto h = source_();
  if (!h) return h.error();
  return kErrNoNativeBackups;
}

Result<NativeBackupRestore> NativeBackupTransfers::RestoreBackup(const Context&, const std::string&) {
  return Fail(handler());
}

Result<NativeBackupSaved> NativeBackupTransfers::SaveBackup(const Context&, const std::string&, const std::string&) {
  return Fail(handler());
}

}  // namespace veltrano::app
