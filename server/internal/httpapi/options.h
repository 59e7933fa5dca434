// What the API handler is built from: one record of settings and collaborators, filled by the
// composition root and passed by value. Empty fields switch their feature off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentkit/webbundle/webbundle.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/io.h"
#include "base/log/log.h"
#include "base/net/url.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/accountroutes.h"
#include "server/internal/httpapi/accountsessions.h"
#include "server/internal/httpapi/activity.h"
#include "server/internal/httpapi/budget.h"
#include "server/internal/httpapi/changeroutes.h"
#include "server/internal/httpapi/devices.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/info/info.h"
#include "server/internal/httpapi/serverbackup.h"
#include "server/internal/httpapi/servermanagement_reports.h"
#include "server/internal/httpapi/serverrecoverykey.h"
#include "server/internal/httpapi/serversync.h"
#include "server/internal/httpapi/servertrust.h"
#include "server/internal/httpapi/sessionoptions.h"
#include "server/internal/httpapi/systemroutes.h"
#include "server/internal/repository/settings/letterhead.h"
#include "server/internal/servermanagement/pharmacy.h"
#include "server/internal/servermanagement/sharedsettings.h"
#include "server/internal/setup/repository.h"
#include "server/internal/setup/setup.h"
#include "server/internal/version/version.h"

namespace veltrano::httpapi {

// Whether the installation's setup is still required.
class SetupState {
 public:
  virtual ~SetupState() = default;
  virtual Result<bool> Required(const Context& ctx) = 0;
};

// Collaborators that only the administration surface reads; the API handler hands them on untouched.
// The installation's database backups.
class ServerBackups {
 public:
  virtual ~ServerBackups() = default;
  virtual Result<ServerBackup> Create(const Context& ctx) = 0;
  // Newest first.
  virtual Result<std::vector<ServerBackup>> List(const Context& ctx) = 0;
  // One backup opened for reading; "resource.not_found" for a name that is not a backup of the server.
  virtual Result<ServerBackupDownload> Open(const Context& ctx, std::string_view name) = 0;
  // Reads the whole stream before anything changes; an error of the stream keeps its code.
  virtual Result<ServerRestoreResult> Restore(const Context& ctx, io::Reader* stream) = 0;
  virtual Result<std::string> SecondaryFolder(const Context& ctx) = 0;
  // An empty path clears the second folder.
  [[nodiscard]] virtual Error SetSecondaryFolder(const Context& ctx, std::string_view path) = 0;
  virtual Result<ServerBackupStatus> Status(const Context& ctx) = 0;
};
// The partner data's freshness and the background jobs; a sync object that can also refresh implements
// ServerDataRefresh beside it.
class ServerSync {
 public:
  virtual ~ServerSync() = default;
  virtual Result<ServerSyncStatus> Status(const Context& ctx) = 0;
};
class ServerDataRefresh {
 public:
  virtual ~ServerDataRefresh() = default;
  virtual Result<analyticsFreshnessView> Freshness(const Context& ctx) = 0;
  virtual Result<analyticsJobsView> Jobs(const Context& ctx) = 0;
  [[nodiscard]] virtual Error Refresh(const Context& ctx) = 0;
};
// The pharmacy master data and logo of the server's own pharmacy.
class ServerPharmacy {
 public:
  virtual ~ServerPharmacy() = default;
  // The logo when one is current for the shown pharmacy.
  virtual Result<std::pair<bool, repository::settings::Logo>> Logo(const Context& ctx) = 0;
  virtual Result<servermanagement::PharmacyView> Read(const Context& ctx) = 0;
  virtual Result<servermanagement::PharmacyView> RemoveLogo(const Context& ctx, std::string_view revision) = 0;
  virtual Result<servermanagement::PharmacyView> Update(const Context& ctx, std::string_view revision,
                                                        const servermanagement::PharmacyEdit& edit) = 0;
  // declared is the body's declared length, negative when unknown.
  virtual Result<servermanagement::PharmacyView> UploadLogo(const Context& ctx, std::string_view revision,
                                                            io::Reader& body, std::int64_t declared) = 0;
};
// The shared settings, room configurations and workflow presets that the administrator edits.
class ServerSettings {
 public:
  virtual ~ServerSettings() = default;
  virtual Result<servermanagement::WorkflowPresetsView> ApplyWorkflowPreset(const Context& ctx,
                                                                            std::string_view revision,
                                                                            std::string_view preset) = 0;
  virtual Result<servermanagement::SharedSettingsView> Read(const Context& ctx) = 0;
  virtual Result<servermanagement::SharedRoomView> Room(const Context& ctx, stations::Room room) = 0;
  virtual Result<servermanagement::SharedSettingsView> Update(const Context& ctx, std::string_view revision,
                                                              std::string_view patch) = 0;
  virtual Result<servermanagement::SharedRoomView> UpdateRoom(const Context& ctx, std::string_view revision,
                                                              stations::Room room,
                                                              const stations::SavedRoomConfig& draft) = 0;
  virtual Result<servermanagement::WorkflowPresetsView> WorkflowPresets(const Context& ctx) = 0;
};
// The staff entries of the bound pharmacy and the change of one entry's PIN and positions.
class ServerStaff {
 public:
  virtual ~ServerStaff() = default;
  virtual Result<std::vector<StaffAccess>> Staff(const Context& ctx) = 0;
  // Removed in the result: the entry was left with neither PIN nor positions.
  virtual Result<AdministeredPIN> UpdatePIN(const Context& ctx, std::string_view account_id,
                                            const staffPINRequest& request) = 0;
};
// Blank sample documents: "document.unsupported_type" for an unknown name, "internal.not_implemented"
// when one fails to render.
class ServerSpecimens {
 public:
  virtual ~ServerSpecimens() = default;
  virtual Result<printing::Document> Specimen(const Context& ctx, std::string_view name) = 0;
};
// The reports of the bound pharmacy; "setup.incomplete" while the server is not bound.
class ServerReports {
 public:
  virtual ~ServerReports() = default;
  // Empty when the server has no analytics.
  virtual Result<std::optional<ServerAnalyticsReader>> AnalyticsReader(const Context& ctx) = 0;
  virtual Result<analyticsPerformanceView> DailyPerformance(const Context& ctx,
                                                            const analytics::RangeRequest& range) = 0;
  virtual Result<staffReportView> StaffReport(const Context& ctx) = 0;
  virtual Result<staffStatusView> StaffStatus(const Context& ctx) = 0;
};
class ServerInventory {
 public:
  virtual ~ServerInventory() = default;
  // Empty when the server has no catalogue.
  virtual Result<std::optional<ServerInventoryReader>> ProductsReader(const Context& ctx) = 0;
};
class ServerMailTemplates {
 public:
  virtual ~ServerMailTemplates() = default;
  // The templates of that kind of the pharmacy bound to the server.
  virtual Result<std::vector<customermail::Template>> MailTemplates(const Context& ctx, MailTemplateKind kind) = 0;
};
// The order locks of the bound pharmacy and their forced release.
class ServerOrderLocks {
 public:
  virtual ~ServerOrderLocks() = default;
  virtual Result<std::vector<stations::Lock>> List(const Context& ctx) = 0;
  // True when a live lock was removed.
  virtual Result<bool> Release(const Context& ctx, std::string_view order_number) = 0;
};
// The partner write queue and the pharmacy the server is bound to.
class ServerZeredivaWrites {
 public:
  virtual ~ServerZeredivaWrites() = default;
  virtual ZeredivaWritesDeps Deps() = 0;
  virtual Result<tenant::ID> Pharmacy(const Context& ctx) = 0;
};
// The administrator's change feed, administrative topics included.
class ServerDataChanges {
 public:
  virtual ~ServerDataChanges() = default;
  virtual Result<datachanges::Snapshot> Read(const Context& ctx, std::string_view cursor) = 0;
  [[nodiscard]] virtual Error Wait(const Context& ctx, std::string_view cursor, time::Duration limit) = 0;
};
// The server's certificate as the window shows it, and the administrator's switch to a prepared CA.
class Certificates {
 public:
  virtual ~Certificates() = default;
  // The paired workstations changed (one was revoked): a pending switch stops waiting for it.
  virtual void DevicesChanged(const Context& ctx) = 0;
  virtual Result<CertificateStatus> Status(const Context& ctx) = 0;
  virtual Result<CertificateStatus> Switch(const Context& ctx) = 0;
};
// The inbound firewall rule of the workstation listener.
class Firewall {
 public:
  virtual ~Firewall() = default;
  virtual Result<FirewallStatus> Allow(const Context& ctx) = 0;
  virtual Result<FirewallStatus> Status(const Context& ctx) = 0;
};
// The recovery key of the running master key. Each fails with "internal.unavailable" when the
// installation has no usable master key.
class ServerRecoveryKey {
 public:
  virtual ~ServerRecoveryKey() = default;
  // Records the confirmation for the current key; "resource.conflict" when it was never revealed.
  virtual Result<RecoveryKeyStatus> Confirm(const Context& ctx) = 0;
  // Records the reveal, then answers the key.
  virtual Result<RecoveryKeyReveal> Reveal(const Context& ctx) = 0;
  virtual Result<RecoveryKeyStatus> Status(const Context& ctx) = 0;
};
// The plug-ins of the bound pharmacy: their state, its switch and the admission to their routes.
class ServerPlugins {
 public:
  virtual ~ServerPlugins() = default;
  // The context a plug-in's handler runs in; the plug-in's blocking code when it is not effective.
  virtual Result<Context> Admit(const Context& ctx, std::string_view plugin_id) = 0;
  // In the plug-ins' declaration order.
  virtual Result<std::vector<pluginhost::Status>> List(const Context& ctx) = 0;
  // "resource.conflict" when revision is not the stored one.
  virtual Result<pluginhost::Status> Switch(const Context& ctx, std::string_view plugin_id, bool enable,
                                            std::int64_t revision) = 0;
};

// The database settings an installation manages itself.
using SetupStorageFunc = std::function<setup::Database()>;
// Tests partner credentials and remembers a success.
using PartnerCheckFunc =
    std::function<Result<setup::DiscoveredPharmacy>(const Context& ctx, const setup::Partner& partner)>;
// The remembered success of a test of exactly these credentials, with the partner as it was tested.
using PartnerProofFunc =
    std::function<Result<std::pair<setup::DiscoveredPharmacy, setup::Partner>>(const setup::Partner& partner)>;

struct Options {
  // The handler serves a window in process, without a socket.
  bool SocketlessNative = false;
  // The build record the health and version routes answer.
  version::Info Version;
  // The embedded web bundle; required.
  std::shared_ptr<const webbundle::FS> WebFS;
  std::optional<log::Logger> Logger;
  // The canonical public origin for the host redirect and the origin guard.
  std::optional<net::URL> PublicOrigin;
  // The info route's inputs; the session lookup and PortalBeforeSignIn are set by New.
  info::Runtime Info;
  // The token device-driving requests must present; empty switches the check off.
  std::string DeviceToken;
  std::shared_ptr<SessionOptions> Sessions;
  // The device identifier of a per-workstation handler; non-empty marks the handler as managed.
  std::string activityDeviceID;
  std::shared_ptr<setup::Repository> Setup;
  // The workstation's device store and running scale for the device routes.
  std::shared_ptr<httpapi::DeviceAssignment> DeviceAssignment;
  std::shared_ptr<httpapi::DeviceRuntime> DeviceRuntime;
  // Preferred over Setup for admission.
  std::shared_ptr<SetupState> SetupStateReader;
  // Empty when the user chooses the database.
  SetupStorageFunc SetupStorage;
  // Set by the composition root for the server's own handler; marks the handler as managed.
  bool SetupServer = false;
  std::shared_ptr<httpapi::ServerBackups> ServerBackups;
  std::shared_ptr<httpapi::ServerSync> ServerSync;
  std::shared_ptr<AnalyticsFreshness> ServerAdditionalSync;
  std::shared_ptr<httpapi::ServerPharmacy> ServerPharmacy;
  std::shared_ptr<httpapi::ServerSettings> ServerSettings;
  std::shared_ptr<httpapi::ServerStaff> ServerStaff;
  std::shared_ptr<httpapi::ServerSpecimens> ServerSpecimens;
  std::shared_ptr<httpapi::ServerReports> ServerReports;
  std::shared_ptr<httpapi::ServerInventory> ServerInventory;
  std::shared_ptr<httpapi::ServerMailTemplates> ServerMailTemplates;
  std::shared_ptr<httpapi::ServerOrderLocks> ServerOrderLocks;
  std::shared_ptr<httpapi::ServerZeredivaWrites> ServerZeredivaWrites;
  std::shared_ptr<httpapi::ServerDataChanges> ServerDataChanges;
  std::shared_ptr<httpapi::DataChanges> DataChanges;
  std::shared_ptr<httpapi::Updates> Updates;
  std::shared_ptr<httpapi::Certificates> Certificates;
  std::shared_ptr<httpapi::Firewall> Firewall;
  std::shared_ptr<httpapi::ServerRecoveryKey> ServerRecoveryKey;
  std::shared_ptr<httpapi::ServerPlugins> ServerPlugins;
  // The working areas' collaborators; the managed flags and the lock identity are set by New.
  DomainDeps Domains;
  PluginDeps Plugins;
  // Called last with the API router, so that a caller can add routes.
  std::function<void(http::ServeMux& mux)> extraRoutes;
  // Replaces the default budget rule.
  requestBudgetRule requestBudget;
  // The client-address step takes the last X-Forwarded-For hop.
  bool TrustProxy = false;
  // Where each request's activity goes, and the recent-faults ring of each pharmacy.
  std::shared_ptr<ActivityRecorder> Activity;
  std::shared_ptr<FaultRecorder> Faults;
  // The paired workstation this handler serves; set only in per-workstation handlers.
  std::shared_ptr<const stations::Workstation> Workstation;
  std::shared_ptr<SignInService> SignIn;
  std::shared_ptr<PINSignInService> PINSignIn;
  AccountsDeps Accounts;
  std::shared_ptr<auth::Throttle> LoginThrottle;
  std::shared_ptr<auth::Throttle> PasswordThrottle;
  std::shared_ptr<AccountSessionService> AccountSessions;
  // The pharmacy's language for the sign-in answers; "" when not set.
  std::function<std::string(const Context&)> PharmacyLanguage;
  std::shared_ptr<AccountRoster> Roster;
  std::shared_ptr<AccountProfileService> AccountProfiles;
  std::shared_ptr<AvatarService> Avatars;
  std::shared_ptr<httpapi::ChangePublisher> ChangePublisher;
  std::shared_ptr<TutorialProgress> Tutorials;
  std::shared_ptr<AppearancePreferences> Appearance;
  // Runs after a demonstration setup completed.
  std::function<Error(const Context& ctx)> DemoSetupCompleted;
  PartnerCheckFunc PartnerCheck;
  PartnerProofFunc PartnerProof;
  // The pharmacy's station list, for the labels shown on order holds.
  std::shared_ptr<const stations::Manager> Stations;
};

}  // namespace veltrano::httpapi
