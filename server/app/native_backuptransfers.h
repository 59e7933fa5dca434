// The server window's backup save and restore, over the in-process handler of the server
// administration that the source gives.
#pragma once

#include <functional>
#include <memory>

#include "base/errors.h"
#include "base/http/http.h"
#include "server/app/native_backupbridge.h"

namespace veltrano::app {

inline const Error kErrNoNativeBackups = errors::New("backup: the native server offers no backups");

using NativeBackupHandlerSource = std::function<Result<std::shared_ptr<http::Handler>>()>;

// Each operation first asks the source; the transfers over the administration surface come with the
// server's backups, until then an available handler still answers kErrNoNativeBackups.
class NativeBackupTransfers final : public NativeBackupController {
 public:
  explicit NativeBackupTransfers(NativeBackupHandlerSource source) : source_(std::move(source)) {}
  Result<NativeBackupRestore> RestoreBackup(const Context& ctx, const std::string& path) override;
  Result<NativeBackupSaved> SaveBackup(const Context& ctx, const std::string& name, const std::string& path) override;

 private:
  Error handler() const;
  NativeBackupHandlerSource source_;
};

}  // namespace veltrano::app
