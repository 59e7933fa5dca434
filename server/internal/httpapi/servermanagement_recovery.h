// The reduced administration surface of a server whose installation is being recovered: the two
// state routes, sign-in and sign-out, the change feed and the recovery's progress, each behind the
// recovery status.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"

namespace veltrano::servermanagement {
class Service;
class ReadRepository;
}  // namespace veltrano::servermanagement
namespace veltrano::serveradmin {
class Sessions;
}  // namespace veltrano::serveradmin

namespace veltrano::httpapi {

struct Options;

// The recovery in progress, as the application's recovery state holds it; every member is always
// answered, empty when unknown.
struct ServerRecoveryStatus {
  std::string Phase;  // "prepared", "imported" or "activated"
  std::string OperationID;
  std::string BackupID;
  std::string SafetyBackupID;

  friend bool operator==(const ServerRecoveryStatus&, const ServerRecoveryStatus&) = default;
  static void JsonFields(json::Fields<ServerRecoveryStatus>& f) {
    f.Field("phase", &ServerRecoveryStatus::Phase);
    f.Field("operationId", &ServerRecoveryStatus::OperationID);
    f.Field("backupId", &ServerRecoveryStatus::BackupID);
    f.Field("safetyBackupId", &ServerRecoveryStatus::SafetyBackupID);
  }
};

using ServerRecoveryStatusReader = std::function<Result<ServerRecoveryStatus>(const Context& ctx)>;

// The recovery surface in the administration chain; bound and status are required.
Result<std::shared_ptr<http::Handler>> NewServerRecoveryManagement(
    std::shared_ptr<servermanagement::Service> service, std::shared_ptr<serveradmin::Sessions> sessions,
    std::shared_ptr<servermanagement::ReadRepository> bound, ServerRecoveryStatusReader status, const Options& options);

// False, with the request answered, unless the installation is completed.
bool recoveryManagementReady(http::ResponseWriter& w, http::Request& r, const servermanagement::Service* service);

}  // namespace veltrano::httpapi
