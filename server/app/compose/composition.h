// The server's composition as its callers drive it: open, router options, installation services, the
// caller's application handler, then the background.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/webbundle/webbundle.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/backups/sql_backups.h"
#include "server/app/cardstation/cardstation.h"
#include "server/app/common/activity.h"
#include "server/app/common/session_parts.h"
#include "server/app/compose/domains.h"
#include "server/app/cycles/periodic_cycle.h"
#include "server/app/integrations/integrations.h"
#include "server/app/labels/previews.h"
#include "server/app/native/native_runtime.h"
#include "server/app/native/native_server.h"
#include "server/app/services/plugins.h"
#include "server/app/updates/update_service.h"
#include "server/internal/config/config.h"
#include "server/internal/domain/analytics/filljobs.h"
#include "server/internal/domain/monitoring/monitoring.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/store/store.h"

namespace veltrano::app {

// The application handler built from the composed HTTP options.
using applicationHandlerBuilder = std::function<Result<std::shared_ptr<http::Handler>>(const httpapi::Options&)>;

// Opens the composition over the open store and runs it up to the started background. On failure it
// has stopped what it started; the store stays the caller's to close.
Result<nativeApplication> composeApplication(const nativeServerOptions& options, std::shared_ptr<store::Store> store,
                                             time::Time started, std::shared_ptr<const webbundle::FS> bundle,
                                             const applicationHandlerBuilder& handler);

class composition;

// What the runtime facts are read from.
struct factsSources {
  std::shared_ptr<setup::Repository> setup;
  std::shared_ptr<httpapi::AccountSessionService> holder;
  std::shared_ptr<const integrations> foreign;
  std::shared_ptr<installationIdentitySource> identity;
  std::string storage;  // "postgres" or "unsupported"
};
// The facts of an installation driven by the setup record.
Result<info::Facts> setupFacts(const factsSources& in, const Context& ctx);
// The facts of the native server, from its installation identity.
Result<info::Facts> nativeFacts(const factsSources& in, const Context& ctx);
// "postgres" for the PostgreSQL driver, else "unsupported".
std::string storageName(const config::Config& cfg);

// A background cycle ready to run: started on the cycle context, it answers the wait for its end.
using backgroundStart = std::function<serverRuntime::Wait(const Context& cycleCtx)>;
// A cycle of the composition's own, or none.
using cycleBuilder = std::function<backgroundStart(const composition& c)>;

// The parts the composition reaches its phases and cycles through; productionCompositionBuilders gives
// the server's own.
struct compositionBuilders {
  // Integrations phase.
  std::function<Result<sessionParts>(const std::shared_ptr<store::Store>&, const config::Config&)> sessionsOf;
  std::function<Result<time::Zone>()> zone;
  std::function<Result<std::shared_ptr<integrations>>(const Context&, const integrationInputs&)> foreignOf;

  // Domains phase.
  std::function<Result<builtDomains>(std::shared_ptr<store::Store>, std::shared_ptr<time::Clock>,
                                     std::optional<time::Zone>, std::shared_ptr<app::integrations>, const log::Logger*)>
      domains;
  std::function<void(const Context&, std::shared_ptr<store::Store>, std::shared_ptr<httpapi::SettingsService>,
                     const log::Logger*, const config::Config&)>
      showcase;
  std::function<Error(const Context&, std::shared_ptr<setup::Repository>, std::shared_ptr<store::Store>,
                      std::shared_ptr<time::Clock>, std::optional<time::Zone>, const log::Logger*, const builtDomains&)>
      seed;
  std::function<Result<qesStation>(std::shared_ptr<httpapi::AccountSessionService>, std::shared_ptr<release::Signer>,
                                   std::shared_ptr<time::Clock>)>
      qes;
  std::function<Result<openedPlugins>(std::shared_ptr<store::Store>, std::vector<std::shared_ptr<const plugin::Plugin>>,
                                      std::shared_ptr<time::Clock>, const plugin::Services&, httpapi::PluginDeps&)>
      plugins;

  // Local services phase: each may return none.
  std::function<std::shared_ptr<periodicCycle>(composition& c)> freshness;
  cycleBuilder reservations;
  cycleBuilder writeCycle;
  cycleBuilder analyticsHistory;
  std::function<std::shared_ptr<analytics::FillJobs>(const composition& c)> analyticsJobs;
  std::function<Result<std::optional<stations::Workstation>>(
      std::shared_ptr<store::Store>, std::function<Result<std::string>()>, const config::Config&)>
      workstation;
  std::function<std::shared_ptr<runtimeActivity>(log::Logger, std::string_view logDir)> activity;

  // Installation binding and background.
  std::function<std::shared_ptr<sqlBackups>(std::shared_ptr<store::Store>, const nativeServerOptions&)> backups;
  std::function<std::shared_ptr<updateService>(const Context& cycleCtx, std::shared_ptr<sqlBackups>, const log::Logger&,
                                               const Config&)>
      updates;
  // The account roster over the options it completes; none without its inputs.
  std::function<backgroundStart(composition& c, httpapi::Options& options)> accountRoster;
  cycleBuilder warm;
  cycleBuilder retention;
  cycleBuilder backupCycle;
  cycleBuilder updateCycle;
  std::function<backgroundStart(const composition& c, const httpapi::Options& options)> feedWatch;
  cycleBuilder logos;
  // The server report and scheduled update cycles.
  std::function<std::pair<backgroundStart, backgroundStart>(const composition& c, const httpapi::Options& options,
                                                            std::shared_ptr<servermanagement::Clients> clients)>
      reporting;
  // The shared logs cycle and the log sharing the network runtime serves.
  std::function<std::pair<backgroundStart, std::shared_ptr<networkserver::ClientLogs>>(const composition& c,
                                                                                       const httpapi::Options& options)>
      sharedLogs;
  std::function<backgroundStart(const composition& c, const httpapi::Options& options)> pluginJobs;
  // The workstation network handler of the in-process window, with the application's clients.
  std::function<std::shared_ptr<http::Handler>(const composition& c, const httpapi::Options& options,
                                               const std::shared_ptr<http::Handler>& application,
                                               std::shared_ptr<networkserver::ClientLogs> logs, serverRuntime& runtime)>
      network;
  // The weighing journal's catch-up over the served pharmacies.
  std::function<void(const composition& c)> catchUp;
  // Waits for device calls given up on; the server calls it once, at close.
  std::function<void()> awaitAbandonedCalls;
};

compositionBuilders productionCompositionBuilders();

// The server's object graph while it is built: opened once, then options, installation services and
// background, in that order.
class composition {
 public:
  composition(nativeServerOptions options, std::shared_ptr<store::Store> store, time::Time startedAt,
              compositionBuilders builders);

  // Integrations, domains, local services; the first error unchanged.
  [[nodiscard]] Error open();
  httpapi::Options routerOptions(std::shared_ptr<const webbundle::FS> web);
  void bindInstallationServices(httpapi::Options& options);
  std::shared_ptr<serverRuntime> startBackground(const httpapi::Options& options,
                                                 std::shared_ptr<http::Handler> application);
  // The clean-up when the application handler cannot be built.
  void abandon();
  // Ends the foreign systems' own tasks after a failed opening.
  void releaseForeign();

  // The record.
  nativeServerOptions opts;
  std::shared_ptr<store::Store> st;
  time::Time startedAt;
  compositionBuilders builders;
  log::Logger logger;
  std::shared_ptr<time::Clock> clock;

  std::shared_ptr<sessionParts> sessions;
  std::optional<time::Zone> location;
  std::shared_ptr<const crypto::DerivedKey> releaseKey;
  std::shared_ptr<zeredivawrites::Service> writes;
  std::shared_ptr<repository::settings::Repository> settings;
  std::shared_ptr<installationIdentitySource> identity;
  std::shared_ptr<datachanges::Tracker> tracker;
  std::shared_ptr<integrations> foreign;
  std::shared_ptr<builtDomains> domains;
  accountservice::KeySet trusted;
  std::shared_ptr<pluginhost::Service> plugins;
  httpapi::PluginDeps pluginRoutes;
  std::vector<pluginhost::PluginJob> pluginJobs;
  std::shared_ptr<monitoring::ErrorRing> faults;
  std::shared_ptr<periodicCycle> freshness;
  backgroundStart reservations;
  backgroundStart writeCycle;
  backgroundStart analyticsDetails;
  std::shared_ptr<analytics::FillJobs> analyticsJobs;
  std::shared_ptr<const stations::Workstation> workstation;
  std::shared_ptr<runtimeActivity> activity;
  std::shared_ptr<httpapi::TutorialProgress> tutorials;
  std::shared_ptr<httpapi::AppearancePreferences> preferences;
  backgroundStart accountRoster;
  Context cycleCtx;
  CancelFunc stopCycle;
  std::shared_ptr<sqlBackups> backups;
  std::shared_ptr<updateService> updates;

  bool serverDeployment() const;
  bool nativeListener() const { return opts.config.NativeServer() != nullptr; }

 private:
  [[nodiscard]] Error openIntegrations();
  [[nodiscard]] Error openDomains();
  [[nodiscard]] Error openLocalServices();
  factsSources facts() const;
};

// The composition over the builders; an empty handler builder means the server window's application.
Result<nativeApplication> composeApplicationWith(const compositionBuilders& builders,
                                                 const nativeServerOptions& options,
                                                 std::shared_ptr<store::Store> store, time::Time started,
                                                 std::shared_ptr<const webbundle::FS> bundle,
                                                 const applicationHandlerBuilder& handler);

// The label designer's preview seams: the integrations' local orders and the store's package splits.
previewIntegrations labelPreviewSeams(std::shared_ptr<store::Store> store, const integrations& foreign);

// Registers the production composition with the native server entry.
void registerProductionComposition();

}  // namespace veltrano::app
