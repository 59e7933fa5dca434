// The administration surface of the server window: the record of every service its routes call, the
// route table, the handler chain that answers only requests the window delivers in process, and the
// session check, cookie and throttle bucket its routes share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/httpapi/accountroutes.h"
#include "server/internal/httpapi/changeroutes.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/httpapi/systemroutes.h"
#include "server/internal/serveradmin/sessions.h"
#include "server/internal/servermanagement/pairing.h"
#include "server/internal/servermanagement/service.h"
#include "server/internal/sessionpolicy/sessionpolicy.h"

namespace veltrano::httpapi {

inline constexpr std::string_view kServerAdministrationCookie = "veltrano_server_administration";
inline constexpr std::string_view kServerAdministrationCookiePath = "/api/v1/server-management";
inline constexpr std::string_view kServerAdministrationBucket = "native-server-administration";

// The connection file of the server window.
using ServerConnectionExporter = std::function<Result<std::string>(const Context& ctx)>;

struct serverManagementHTTP {
  std::function<Error(const Context& ctx)> demoCompleted;
  bool recovering = false;
  std::shared_ptr<ServerReports> reports;
  std::shared_ptr<ServerInventory> inventory;
  std::shared_ptr<ServerMailTemplates> mailTemplates;
  std::shared_ptr<ServerOrderLocks> orderLocks;
  std::shared_ptr<ServerZeredivaWrites> zeredivaWrites;
  std::shared_ptr<ServerDataChanges> changes;
  std::shared_ptr<ChangePublisher> changePublisher;
  std::shared_ptr<Updates> updates;
  std::shared_ptr<Certificates> certificates;
  std::shared_ptr<Firewall> firewall;
  std::shared_ptr<ServerRecoveryKey> recoveryKey;
  std::shared_ptr<ServerPlugins> plugins;
  std::shared_ptr<TutorialProgress> tutorials;
  std::shared_ptr<AppearancePreferences> appearance;
  std::shared_ptr<ServerSync> sync;
  std::shared_ptr<ServerPharmacy> pharmacy;
  std::shared_ptr<ServerSettings> settings;
  std::shared_ptr<ServerStaff> staffAdmin;
  std::shared_ptr<ServerSpecimens> specimens;
  std::shared_ptr<ServerBackups> backups;
  std::shared_ptr<sessionpolicy::SessionPolicy> policy;
  std::shared_ptr<servermanagement::Service> service;
  std::shared_ptr<serveradmin::Sessions> sessions;
  std::shared_ptr<auth::Throttle> throttle;
  ServerConnectionExporter exportConnection;
  std::shared_ptr<servermanagement::Pairing> pairing;
  std::shared_ptr<servermanagement::ReadRepository> bound;

  // No error when the request carries a live administrator session; the background marker or the
  // caller's flag makes the check one that does not count as activity.
  [[nodiscard]] Error require(http::Request& r, bool background) const;
  // The session cookie's token; "" without it or when the name occurs more than once.
  static std::string token(const http::Request& r);
  // One attempt in the surface's bucket; a refusal has already been answered.
  std::optional<auth::Reservation> reserve(http::ResponseWriter& w) const;

  // The route table in registration order.
  std::shared_ptr<http::ServeMux> routes() const;

  void shellState(http::ResponseWriter& w, http::Request& r) const;
  void state(http::ResponseWriter& w, http::Request& r) const;
  void login(http::ResponseWriter& w, http::Request& r) const;
  void logout(http::ResponseWriter& w, http::Request& r) const;
  void password(http::ResponseWriter& w, http::Request& r) const;

  // The settings, room and workflow-preset routes; settingsAccess answers a refusal and gives false.
  bool settingsAccess(http::ResponseWriter& w, http::Request& r) const;
  void sharedSettings(http::ResponseWriter& w, http::Request& r) const;
  void sharedRoomList(http::ResponseWriter& w, http::Request& r) const;
  void sharedRoom(http::ResponseWriter& w, http::Request& r) const;
  void workflowPresets(http::ResponseWriter& w, http::Request& r) const;
};

serverManagementHTTP newServerManagementHTTP(std::shared_ptr<servermanagement::Service> service,
                                             std::shared_ptr<serveradmin::Sessions> sessions,
                                             ServerConnectionExporter exportConnection,
                                             std::shared_ptr<servermanagement::Pairing> pairing,
                                             std::shared_ptr<servermanagement::ReadRepository> bound,
                                             const Options& options);

// The chain around the route table and the interface files.
Result<std::shared_ptr<http::Handler>> serverManagementHandler(std::shared_ptr<http::ServeMux> apiMux, Options options,
                                                               std::shared_ptr<const serverManagementHTTP> surface);

Result<std::shared_ptr<http::Handler>> newServerManagement(std::shared_ptr<servermanagement::Service> service,
                                                           std::shared_ptr<serveradmin::Sessions> sessions,
                                                           ServerConnectionExporter exportConnection,
                                                           std::shared_ptr<servermanagement::Pairing> pairing,
                                                           std::shared_ptr<servermanagement::ReadRepository> bound,
                                                           const Options& options);

// Refuses every request that the window did not deliver in process.
std::shared_ptr<http::Handler> serverAdministrationLocalOnly(std::shared_ptr<http::Handler> next);

// The session cookie as sign-in sets it, and as sign-out and the password change delete it.
http::Cookie serverAdministrationCookie(std::string value, time::Duration max_age);

}  // namespace veltrano::httpapi
