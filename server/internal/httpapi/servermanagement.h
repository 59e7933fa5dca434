// The administration surface of the server window: the record of every service its routes call, the
// route table, the handler chain that answers only requests the window delivers in process, and the
// session check, cookie and throttle bucket its routes share.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/httpapi/accountroutes.h"
#include "server/internal/httpapi/changeroutes.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/httpapi/servermanagement_recovery.h"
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
  std::vector<PluginRoute> pluginRoutes;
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
  // The certificate and firewall routes, registered only with their service bound.
  void registerCertificate(http::ServeMux& mux) const;
  void registerFirewall(http::ServeMux& mux) const;

  void shellState(http::ResponseWriter& w, http::Request& r) const;
  void state(http::ResponseWriter& w, http::Request& r) const;
  void login(http::ResponseWriter& w, http::Request& r) const;
  void logout(http::ResponseWriter& w, http::Request& r) const;
  void password(http::ResponseWriter& w, http::Request& r) const;

  // Pairing: the waiting candidates, the approval and the clock mark.
  void candidates(http::ResponseWriter& w, http::Request& r) const;
  void approve(http::ResponseWriter& w, http::Request& r) const;
  void pairingClock(http::ResponseWriter& w, http::Request& r) const;
  void pairingClockReset(http::ResponseWriter& w, http::Request& r) const;
  // The paired workstations, the revocation of one, and the connection file download.
  void clients(http::ResponseWriter& w, http::Request& r) const;
  void revokeClient(http::ResponseWriter& w, http::Request& r) const;
  void connection(http::ResponseWriter& w, http::Request& r) const;
  // Registers the routes above whose dependency is given.
  void registerWorkstations(http::ServeMux& mux, const std::shared_ptr<const serverManagementHTTP>& self) const;
  // The recovery-key rows; nothing without a recovery key.
  void registerRecoveryKey(http::ServeMux& mux) const;
  void recoveryKeyStatus(http::ResponseWriter& w, http::Request& r) const;
  void recoveryKeyReveal(http::ResponseWriter& w, http::Request& r) const;
  void recoveryKeyConfirm(http::ResponseWriter& w, http::Request& r) const;

  // The recovery surface's six routes, each behind the status reader.
  std::shared_ptr<http::ServeMux> recoveryRoutes(ServerRecoveryStatusReader status) const;
  // The settings, room and workflow-preset routes; settingsAccess answers a refusal and gives false.
  bool settingsAccess(http::ResponseWriter& w, http::Request& r) const;
  void sharedSettings(http::ResponseWriter& w, http::Request& r) const;
  void sharedRoomList(http::ResponseWriter& w, http::Request& r) const;
  void sharedRoom(http::ResponseWriter& w, http::Request& r) const;
  void workflowPresets(http::ResponseWriter& w, http::Request& r) const;
  // The sync status, the data freshness or jobs view, and the refresh.
  void syncStatus(http::ResponseWriter& w, http::Request& r) const;
  void dataFreshness(http::ResponseWriter& w, http::Request& r) const;
  void refreshData(http::ResponseWriter& w, http::Request& r) const;
  // The seven backup rows; backupsReady is their shared access and readiness check, which answers a
  // refusal itself and gives false.
  void registerBackups(http::ServeMux& mux, const std::shared_ptr<const serverManagementHTTP>& self) const;
  bool backupsReady(http::ResponseWriter& w, http::Request& r, bool background) const;
  void backupList(http::ResponseWriter& w, http::Request& r) const;
  void backupCreate(http::ResponseWriter& w, http::Request& r) const;
  void backupStatus(http::ResponseWriter& w, http::Request& r) const;
  void backupSecondaryFolder(http::ResponseWriter& w, http::Request& r) const;
  void backupDownload(http::ResponseWriter& w, http::Request& r) const;
  void backupRestore(http::ResponseWriter& w, http::Request& r) const;
};

// A handler of the surface over its own copy of the record.
using serverManagementMethod = void (serverManagementHTTP::*)(http::ResponseWriter&, http::Request&) const;
http::HandlerFn bindServerManagement(std::shared_ptr<const serverManagementHTTP> self, serverManagementMethod fn);

// Only a wrong credential counts towards the surface's block; every other failure releases the
// reservation, since it says nothing about a guess.
void settleCredentialFailure(const auth::Reservation& reservation, const Error& err);

// A body that must be the empty object.
struct emptyRequest {
  static void JsonFields(json::Fields<emptyRequest>&) {}
};

inline constexpr std::int64_t kPairingBodyLimit = 8192;
inline constexpr std::size_t kMaxConnectionFileBytes = 65536;

// True when no object of the document holds two member names that are equal after full Unicode
// lower-casing, each object with its own set of names.
bool pairingJSONMembers(const json::Value& document);

namespace detail {
// The strict body steps before decoding, into raw: at most limit bytes of "application/json" (the type
// checked only for a body of non-zero length when typeOnlyWithBody), valid UTF-8, an object first, no
// repeated member names.
[[nodiscard]] Error decodeStrictJSON(http::Request& r, std::string& raw, std::int64_t limit, bool typeOnlyWithBody);
[[nodiscard]] Error decodePairingJSON(http::Request& r, std::string& raw);
}  // namespace detail

// Strict decoding of a pairing body: at most 8,192 bytes of "application/json", one object with no
// repeated member names at any depth (neither after full lower-casing nor after the decoder's own
// folding, so no body reaches one field twice), no unknown member and nothing after it.
// The read bytes are zeroed afterwards. A refusal is returned, not answered.
template <class T>
[[nodiscard]] Error decodePairingBody(http::ResponseWriter& /*w*/, http::Request& r, T& target) {
  std::string raw;
  struct wipeRaw {
    std::string& s;
    ~wipeRaw() { secret::Wipe(s); }
  } wipe{raw};
  if (Error err = detail::decodePairingJSON(r, raw)) return err;
  if (json::Unmarshal(raw, target, json::DecodeOptions::Strict(kPairingBodyLimit, true)))
    return apperr::New("request.malformed_json");
  return Error();
}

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

// The surface of the server window with pairing: "httpapi: server pairing dependencies are required"
// without the exporter, the pairing service or the read repository.
Result<std::shared_ptr<http::Handler>> NewServerManagementWithPairing(
    std::shared_ptr<servermanagement::Service> service, std::shared_ptr<serveradmin::Sessions> sessions,
    ServerConnectionExporter exportConnection, std::shared_ptr<servermanagement::Pairing> pairing,
    std::shared_ptr<servermanagement::ReadRepository> bound, const Options& options);

// Refuses every request that the window did not deliver in process.
std::shared_ptr<http::Handler> serverAdministrationLocalOnly(std::shared_ptr<http::Handler> next);

// The session cookie as sign-in sets it, and as sign-out and the password change delete it.
http::Cookie serverAdministrationCookie(std::string value, time::Duration max_age);

}  // namespace veltrano::httpapi
