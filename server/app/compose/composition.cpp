/*
 * Builds the server application out of an opened store and the start options, and starts its
 * background work. composeApplicationWith drives it: composition::open connects the integrations,
 * then the areas, then the local services, and each stage reads fields the one before has set.
 * routerOptions then copies the results into the HTTP options, bindInstallationServices adjusts
 * them for the installation, and the handler is built from them. startBackground comes last and
 * moves the duty of stopping and releasing to the returned serverRuntime. Nearly all construction
 * goes through the function table compositionBuilders, so a caller can swap single parts without
 * changing the order of the steps.
 */
#include "server/app/compose/composition.h"

#include <chrono>
#include <utility>

#include "base/panic.h"
#include "base/text.h"
#include "devices/guard.h"
#include "server/app/accounts/account_registry.h"
#include "server/app/accounts/account_roster.h"
#include "server/app/accounts/shared_logs.h"
#include "server/app/administration/server_application.h"
#include "server/app/administration/server_report.h"
#include "server/app/areas/settings_surface.h"
#include "server/app/backups/backup_cycle.h"
#include "server/app/common/secrets.h"
#include "server/app/cycles/analytics_fill.h"
#include "server/app/cycles/cycle_pharmacies.h"
#include "server/app/cycles/feed_watch.h"
#include "server/app/cycles/freshness_cycle.h"
#include "server/app/cycles/pharmacy_wait.h"
#include "server/app/cycles/reservations_cycle.h"
#include "server/app/cycles/retention_cycle.h"
#include "server/app/cycles/rollup_warm.h"
#include "server/app/desktop/desktop_continuation.h"
#include "server/app/integrations/partner_probes.h"
#include "server/app/labels/labels.h"
#include "server/app/labels/previews.h"
#include "server/app/logos/cycle.h"
#include "server/app/native/native_application.h"
#include "server/app/orders/package_splits.h"
#include "server/app/services/demo.h"
#include "server/app/services/showcase_mode.h"
#include "server/app/services/stock_writes.h"
#include "server/app/updates/native_selfupdate.h"
#include "server/app/updates/update_cycle.h"
#include "server/app/writes/partner_traffic.h"
#include "server/app/writes/zerediva_writes.h"
#include "server/internal/accountservice/accountservice.h"
#include "server/internal/appearance/appearance.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/httpapi/accountroutes.h"
#include "server/internal/httpapi/changeroutes.h"
#include "server/internal/httpapi/servermanagementpharmacy.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/integrations/shop/productionadapters.h"
#include "server/internal/integrations/sources/sources.h"
#include "server/internal/integrations/telemedicine/pacing/pacing.h"
#include "server/internal/pluginhost/service.h"
#include "server/internal/repository/foreigncache/foreigncache.h"
#include "server/internal/repository/foreignsnapshots/foreignsnapshots.h"
#include "server/internal/repository/leases/leases.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/servermanagement/configuration.h"
#include "server/internal/servermanagement/datagate.h"
#include "server/internal/setup/record_repository.h"
#include "server/internal/store/persistlatch/persistlatch.h"
#include "server/internal/tutorial/tutorial.h"
#include "server/internal/version/version.h"
#include "server/internal/workstationidentity/workstationidentity.h"

namespace veltrano::app {
namespace {

// Upper bound handed to devices::AwaitAbandonedCalls when the runtime ends. The result of that
// wait is dropped, so its outcome does not change how the shutdown goes on.
inline constexpr std::chrono::seconds kAbandonedCallsWait{5};
inline constexpr time::Duration kPluginRecheck = std::chrono::seconds(15);

// The stored tutorial progress as the frame's tutorial routes read it.
class storedTutorials final : public httpapi::TutorialProgress {
 public:
  explicit storedTutorials(std::shared_ptr<const tutorial::Progress> progress) : progress_(std::move(progress)) {}
  Result<tutorial::State> Read(const Context& ctx, const tenant::ID& tenant, std::string_view account) override {
    return progress_->Read(ctx, tenant, account);
  }
  Result<tutorial::State> Complete(const Context& ctx, const tenant::ID& tenant, std::string_view account,
                                   std::int64_t version) override {
    return progress_->Complete(ctx, tenant, account, version);
  }

 private:
  std::shared_ptr<const tutorial::Progress> progress_;
};

// The tracker's deadline watch as the analytics area's change deadlines.
class trackerDeadlines final : public httpapi::ChangeDeadlines {
 public:
  explicit trackerDeadlines(std::shared_ptr<datachanges::Tracker> tracker) : tracker_(std::move(tracker)) {}
  void Watch(const tenant::ID& tenant, std::string_view topic, time::Time moment) override {
    tracker_->Watch(tenant, topic, moment);
  }

 private:
  std::shared_ptr<datachanges::Tracker> tracker_;
};

// The executors hold the order and prescription sources, which queue their writes on the same queue:
// closing the queue lets go of them, or each pair would keep the other (and the store) alive.
void dropQueueExecutors(const std::shared_ptr<zeredivawrites::Service>& writes) {
  if (!writes) return;
  // The queue is closed first, then the executor of each kind in the list is replaced by null. A
  // kind that gets an executor elsewhere must be listed here too: one left out would keep its
  // source, and through it the queue and the store, referenced after shutdown.
  writes->Close();
  for (const zeredivawrites::Kind& kind :
       {zeredivawrites::kShipment, zeredivawrites::kOrderCancel, zeredivawrites::kOrderStatus,
        zeredivawrites::kInternalNote, zeredivawrites::kPrescriptionStatus, zeredivawrites::kPrescriptionAssignment})
    writes->Register(kind, nullptr);
}

// The tracker as the pharmacy side of the change feed and as its publisher.
class trackerFeedChanges final : public httpapi::DataChanges {
 public:
  explicit trackerFeedChanges(std::shared_ptr<datachanges::Tracker> tracker) : tracker_(std::move(tracker)) {}
  Result<datachanges::Snapshot> Read(const Context& ctx, const tenant::ID& tenant, std::string_view cursor) override {
    return tracker_->Read(ctx, tenant, cursor);
  }
  Error Wait(const Context& ctx, const tenant::ID& tenant, std::string_view cursor, time::Duration limit) override {
    return tracker_->Wait(ctx, tenant, cursor, limit);
  }

 private:
  std::shared_ptr<datachanges::Tracker> tracker_;
};

class trackerPublisher final : public httpapi::ChangePublisher {
 public:
  explicit trackerPublisher(std::shared_ptr<datachanges::Tracker> tracker) : tracker_(std::move(tracker)) {}
  void Publish(const tenant::ID& pharmacy, std::span<const std::string_view> topics) override {
    datachanges::Publish(tracker_.get(), pharmacy, topics);
  }

 private:
  std::shared_ptr<datachanges::Tracker> tracker_;
};

// The activity recorder as the runtime closes it.
class activityCloser final : public runtimeCloser {
 public:
  explicit activityCloser(std::shared_ptr<runtimeActivity> activity) : activity_(std::move(activity)) {}
  Error Close() override { return activity_->Close(); }

 private:
  std::shared_ptr<runtimeActivity> activity_;
};

// A cycle as a background start; none for none.
template <typename Cycle>
backgroundStart periodicStart(std::shared_ptr<Cycle> cycle) {
  // A null cycle gives an empty start, and startIn turns an empty start into an empty wait, so an
  // absent cycle needs no special case further on. Both closures hold the cycle by shared pointer,
  // which keeps it alive from start until the wait is let go.
  if (!cycle) return {};
  return [cycle](const Context& ctx) -> serverRuntime::Wait {
    cycle->start(ctx);
    return [cycle] { cycle->wait(); };
  };
}

// For builders that answer with options instead of a finished cycle. No options means no cycle;
// otherwise the cycle is made here and handed to the template above, which takes shared ownership
// of it.
backgroundStart periodicStart(std::optional<periodicOptions> options) {
  if (!options) return {};
  return periodicStart(std::shared_ptr<periodicCycle>(newPeriodicCycle(std::move(*options))));
}

// Runs a start under the given context and returns its wait. An empty start is not called and
// yields an empty wait, which is what the runtime's fields hold for a cycle that does not run.
serverRuntime::Wait startIn(const backgroundStart& start, const Context& ctx) {
  return start ? start(ctx) : serverRuntime::Wait();
}

// The functions buildSessionParts uses in production for the setup repository, the paced egress
// and the partner checks. The lambdas mostly adapt types: they turn a concrete result into the
// shared pointer to the interface that the session parts expect.
sessionMakers productionSessionMakers() {
  sessionMakers m;
  m.setupRepository = [](std::shared_ptr<store::Store> st, std::shared_ptr<time::Clock> clock) {
    return std::shared_ptr<setup::Repository>(setup::NewRepository(std::move(st), std::move(clock)));
  };
  m.egress = [](std::shared_ptr<time::Clock> clock) {
    return telemedicine::pacing::NewEgress(telemedicine::pacing::ClockOf(std::move(clock)));
  };
  m.traffic = newZeredivaTraffic;
  m.productionPartnerCheck = productionPartnerCheck;
  m.resolvePartnerHost = resolvePartnerHost;
  m.pinnedPartnerClient = pinnedPartnerClient;
  m.withoutSiteCredential = withoutSiteCredential;
  m.partnerVerification = [](setup::PartnerProbe probe, setup::PartnerHostResolver resolver,
                             std::shared_ptr<time::Clock> clock) {
    return std::shared_ptr<setup::PartnerVerification>(
        setup::NewPartnerVerification(std::move(probe), std::move(resolver), std::move(clock)));
  };
  return m;
}

// The identity source the plug-in jobs ask for their pharmacy.
pluginhost::PharmacyFunc boundPharmacyFunc(const composition& c, const httpapi::Options& options) {
  std::shared_ptr<installationIdentitySource> source;
  // With server setup the plug-in jobs reuse the identity source that bindInstallationServices
  // stored as SetupStateReader, so that method must have run on these options first. Another
  // reader, or one that is not native, leaves the source null. Without server setup a new source
  // over the setup repository is made for the jobs alone.
  if (options.SetupServer) {
    auto reader = std::dynamic_pointer_cast<installationIdentitySource>(options.SetupStateReader);
    if (reader && reader->native()) source = reader;
  } else {
    source = std::make_shared<installationIdentitySource>(false, setup::NewRepository(c.st), nullptr, nullptr);
  }
  // Keeps three outcomes apart for the job runner: a failed load is an error, a missing source or
  // identity is an empty tenant with false, and a found identity is its tenant with true. An
  // installation that is not set up yet is therefore not reported as a failure. The identity is
  // loaded anew on each call, so a setup completed later is noticed.
  return [source](const Context& ctx) -> Result<std::pair<tenant::ID, bool>> {
    if (!source) return std::pair<tenant::ID, bool>{tenant::ID(), false};
    auto identity = source->load(ctx);
    if (!identity) return Fail(identity.error());
    if (!*identity) return std::pair<tenant::ID, bool>{tenant::ID(), false};
    return std::pair<tenant::ID, bool>{(*identity)->Tenant, true};
  };
}

}  // namespace

// The production table. composition checks some entries before use, such as backups, updates,
// reporting, sharedLogs, network and catchUp, and leaves that part out when they are empty. Others
// are called unchecked while opening, among them sessionsOf, zone, foreignOf, domains, seed, qes,
// plugins and the builders openLocalServices calls, so a replacement table must fill those.
compositionBuilders productionCompositionBuilders() {
  compositionBuilders b;
  b.sessionsOf = [](const std::shared_ptr<store::Store>& st, const config::Config& cfg) {
    return buildSessionParts(st, cfg, productionSessionMakers());
  };
  b.zone = [] { return pharmacyLocation(); };
  b.foreignOf = [](const Context& ctx, const integrationInputs& in) {
    return openIntegrations(ctx, in, productionIntegrationOpeners());
  };
  b.domains = buildDomains;
  b.showcase = [](const Context& ctx, std::shared_ptr<store::Store> st, std::shared_ptr<httpapi::SettingsService> area,
                  const log::Logger* logger, const config::Config& cfg) {
    // The showcase needs the concrete settings service, which only a settingsSurface can hand out.
    // With another implementation of the area the service stays null, and applyShowcase is still
    // called with it.
    std::shared_ptr<const settings::Service> service;
    if (auto surface = std::dynamic_pointer_cast<settingsSurface>(area)) service = surface->service();
    applyShowcase(ctx, st, std::move(service), logger, cfg);
  };
  b.seed = seedDemonstration;
  b.qes = openQESStation;
  b.plugins = openPlugins;
  b.freshness = [](composition& c) -> std::shared_ptr<periodicCycle> {
    // The cycle receives a pointer into c.domains, not a copy, so the built areas must outlive it.
    // The composition owns them and is itself held by the runtime's afterBackground list.
    return buildFreshnessCycle(&c.domains->deps.Analytics, c.foreign, c.logger);
  };
  b.reservations = [](const composition& c) -> backgroundStart {
    if (!c.foreign) return {};
    return periodicStart(std::shared_ptr<periodicCycle>(buildReservationCycle(c.foreign, c.logger)));
  };
  b.writeCycle = [](const composition& c) -> backgroundStart {
    if (!c.foreign) return {};
    // The closure below holds the integrations record by shared pointer, so the identity and
    // pharmacies behind the raw pointers it passes exist as long as the write cycle can ask for
    // the pharmacies to serve.
    auto rec = c.foreign;
    auto in = std::make_shared<zeredivaWritesIntegrations>();
    in->dataPharmacies = [rec](const Context& ctx) {
      return dataPharmacies(ctx, rec->identity.get(), rec->pharmacies.get());
    };
    in->settings = rec->settings;
    return periodicStart(buildZeredivaWritesCycle(c.writes, in, c.logger));
  };
  b.analyticsHistory = [](const composition& c) -> backgroundStart {
    if (!c.foreign || !c.domains) return {};
    return periodicStart(std::shared_ptr<periodicCycle>(
        buildAnalyticsHistoryCycle(c.foreign, c.clock, c.location, c.logger, c.domains->deps)));
  };
  b.analyticsJobs = [](const composition& c) -> std::shared_ptr<analytics::FillJobs> {
    if (!c.foreign || !c.domains) return nullptr;
    return buildAnalyticsFillJobs(c.domains->deps.Analytics.Rollups, c.foreign->leases);
  };
  b.workstation = [](std::shared_ptr<store::Store> st, std::function<Result<std::string>()> machine,
                     const config::Config& cfg) {
    return workstationidentity::Open(std::move(st), std::move(machine), cfg);
  };
  b.activity = openRuntimeActivity;
  b.backups = [](std::shared_ptr<store::Store> st, const nativeServerOptions& o) {
    Options options;
    options.Diagnostics = o.diagnostics;
    options.Config = o.config;
    options.Logger = o.logger;
    return installationBackups(std::move(st), options);
  };
  b.updates = [](const Context& cycleCtx, std::shared_ptr<sqlBackups> backups, const log::Logger& logger,
                 const Config& cfg) -> std::shared_ptr<updateService> {
    backupHook before;
    // The hook is set only when there are backups, so the update service gets an empty hook
    // otherwise. It holds the backups by shared pointer and runs their beforeUpdate step.
    if (backups) before = [backups](const Context& ctx) { return backups->beforeUpdate(ctx); };
    return newServerUpdateService(cycleCtx, std::move(before), logger, cfg, config::EnvironmentLookup());
  };
  b.accountRoster = [](composition& c, httpapi::Options& options) -> backgroundStart {
    if (!c.foreign) return {};
    return periodicStart(buildAccountRosterCycle(c.st, options, c.opts.networkAccountClient, c.foreign->staffRoster));
  };
  b.warm = [](const composition& c) -> backgroundStart {
    if (!c.foreign || !c.domains) return {};
    return periodicStart(std::shared_ptr<rollupWarmCycle>(buildRollupWarmCycle(c.foreign, c.logger, c.domains->deps)));
  };
  b.retention = [](const composition& c) -> backgroundStart {
    if (!c.foreign) return {};
    return periodicStart(std::shared_ptr<retentionCycle>(buildRetentionCycle(c.st, c.foreign, c.settings, c.logger)));
  };
  b.backupCycle = [](const composition& c) -> backgroundStart {
    // No backup cycle runs without a backup service or while that service says it is not usable.
    // This is asked once, when the cycle is built; a later change does not start one.
    if (!c.backups || !c.backups->usable()) return {};
    auto cycle = std::make_shared<app::backupCycle>(backupCycleOptions{c.backups, {}, c.logger});
    return [cycle](const Context& ctx) -> serverRuntime::Wait {
      cycle->start(ctx);
      return [cycle] { cycle->wait(); };
    };
  };
  b.updateCycle = [](const composition& c) -> backgroundStart {
    auto cycle = std::make_shared<app::updateCycle>(updateCycleOptions{c.updates, {}, c.logger});
    return [cycle](const Context& ctx) -> serverRuntime::Wait {
      cycle->start(ctx);
      return [cycle] { cycle->wait(); };
    };
  };
  b.feedWatch = [](const composition& c, const httpapi::Options& options) -> backgroundStart {
    if (!c.tracker) return {};
    // One signature function per installation part that exists, so the watch compares only what
    // this server has. Without updates, TLS or a firewall the map stays empty and the watch still
    // runs for the tracker. Each function holds its part by a captured copy of the pointer.
    installationSignatures signatures;
    if (c.updates) signatures["updates"] = [u = c.updates] { return u->signature(); };
    if (c.opts.tls) signatures["trust"] = [t = c.opts.tls] { return t->signature(); };
    if (c.opts.firewall) signatures["firewall"] = [f = c.opts.firewall] { return f->signature(); };
    auto tracker = c.tracker;
    auto analytics = std::make_shared<httpapi::AnalyticsDeps>(options.Domains.Analytics);
    auto logger = c.logger;
    return [tracker, signatures, analytics, logger](const Context& ctx) -> serverRuntime::Wait {
      std::shared_ptr<runningFeedWatch> watch(
          startFeedWatch(ctx, tracker.get(), signatures, analytics.get(), &logger).release());
      if (!watch) return {};
      // The watch reads the tracker: keep it until the watch has ended.
      return [watch, tracker] { watch->wait(); };
    };
  };
  b.logos = [](const composition& c) -> backgroundStart {
    if (!c.foreign || !c.domains) return {};
    auto rec = c.foreign;
    logoCycleIntegrations in;
    in.adminPharmacy = administeredPharmacyOf(rec->pharmacyData);
    in.dataPharmacies = [rec](const Context& ctx) {
      return dataPharmacies(ctx, rec->identity.get(), rec->pharmacies.get());
    };
    in.demo = [rec](const Context&) -> Result<bool> { return rec->demo; };
    // The logo cycle can name a pharmacy either because one is fixed in the integrations or
    // because there is a resolver to ask. If the fixed pharmacy is zero and no resolve function is
    // set, this is false.
    in.canResolve = !rec->pharmacy.IsZero() || (rec->pharmacies && rec->pharmacies->resolve);
    in.currentPharmacies = [rec](const Context& ctx) -> Result<std::vector<tenant::ID>> {
      // No pharmacy lookup at all means an empty list, not an error; errors are kept for a lookup
      // that exists and fails.
      if (!rec->pharmacies) return std::vector<tenant::ID>{};
      return rec->pharmacies->Pharmacies(ctx);
    };
    if (rec->identity) in.gate = rec->identity->dataGate();
    auto surface = std::dynamic_pointer_cast<logoSurface>(c.domains->deps.Settings.Logo);
    return periodicStart(buildPharmacyLogoCycle(&in, c.logger, surface));
  };
  b.reporting = [](const composition& c, const httpapi::Options& options,
                   std::shared_ptr<servermanagement::Clients> clients) -> std::pair<backgroundStart, backgroundStart> {
    auto built = buildNativeServerReporting(c.st, options, c.opts.networkAccountClient, std::move(clients), c.startedAt,
                                            c.updates, c.trusted);
    // The order of the pair matters: startBackground unpacks it as reports first and schedule
    // second, and stores them in different runtime fields. Either half may be empty.
    return {periodicStart(std::move(built.report)), periodicStart(std::move(built.scheduled))};
  };
  b.sharedLogs =
      [](const composition& c,
         const httpapi::Options& options) -> std::pair<backgroundStart, std::shared_ptr<networkserver::ClientLogs>> {
    auto built = buildNativeLogSharing(c.st, options, c.opts.networkAccountClient, c.updates, c.opts.config.Inner());
    return {periodicStart(std::shared_ptr<periodicCycle>(std::move(built.cycle))), built.sharing};
  };
  b.pluginJobs = [](const composition& c, const httpapi::Options& options) -> backgroundStart {
    if (!c.plugins) return {};
    auto runner =
        std::make_shared<pluginhost::JobRunner>(c.plugins, c.pluginJobs, boundPharmacyFunc(c, options), c.logger);
    // Set before the returned start can run, so the runner begins with this interval already in
    // place.
    runner->Recheck = kPluginRecheck;
    return [runner](const Context& ctx) -> serverRuntime::Wait {
      runner->Start(ctx);
      return [runner] { runner->Wait(); };
    };
  };
  b.network = [](const composition& c, const httpapi::Options& options,
                 const std::shared_ptr<http::Handler>& application, std::shared_ptr<networkserver::ClientLogs> logs,
                 serverRuntime& runtime) -> std::shared_ptr<http::Handler> {
    // A copy, because the releaser set below is meant for the network's areas alone; writing it
    // into the caller's options would change what the other background parts read. The copy is
    // moved into the parts once it is complete.
    httpapi::Options base = options;
    auto& batches = base.Domains.BatchProduction;
    // A batch area without a clock is a wiring mistake and not a state a user can bring about, so
    // it stops the start with a panic instead of an error. The releaser built below takes this
    // clock.
    if (!batches.Clock) throw Panic("app: the batch production area has no clock");
    std::shared_ptr<batchproduction::InternalSigner> signer;
    // The signer stays null when the integrations hold no release part. The releaser is then still
    // created, just with no signer.
    if (c.foreign && c.foreign->release) signer = c.foreign->release->Signer;
    batches.Releaser = std::make_shared<batchproduction::Releaser>(batches.Clock, signer, nullptr);
    networkDomainRuntime::Parts parts;
    parts.store = c.st;
    parts.base = std::move(base);
    parts.updates = c.updates;
    parts.trust = c.opts.tls;
    parts.logs = std::move(logs);
    // Without a client factory parts.build stays empty. With one, the closure makes a client for
    // the configuration it is given, passes a failure on as it is, and wraps a success in the
    // interface the sign-in code uses.
    if (auto clients = c.opts.networkAccountClient) {
      parts.build = [clients](const accountservice::Config& config) -> Result<std::shared_ptr<signin::AccountClient>> {
        auto client = clients(config);
        if (!client) return Fail(client.error());
        return signin::ClientOf(std::move(*client));
      };
    }
    // A server management application takes the network part into itself; with another handler the
    // network stands alone and is stored on the runtime here. The return value is the same handler
    // the runtime then knows, and startBackground does not use it.
    if (auto app = std::dynamic_pointer_cast<serverManagementApplication>(application))
      return attachNetworkRuntime(runtime, *app, std::move(parts));
    auto network = networkDomainRuntime::New(std::move(parts));
    runtime.network = network;
    return network;
  };
  // Needs the weighing area and a pharmacy lookup, and does nothing if one is absent. The lookup
  // runs once, marked as background work; if it fails, the catch-up is skipped for this start and
  // the start itself goes on.
  b.catchUp = [](const composition& c) {
    if (!c.domains || !c.domains->weighing || !c.foreign || !c.foreign->pharmacies) return;
    auto served = c.foreign->pharmacies->Pharmacies(store::WithBackgroundWork(Context::Background()));
    if (served) c.domains->weighing->CatchUpInBackground(std::move(*served));
  };
  b.awaitAbandonedCalls = [] { (void)devices::AwaitAbandonedCalls(kAbandonedCallsWait); };
  return b;
}

// The logger is read from opts, since the parameter has already been moved from. Members are
// initialized in the order the class declares them, so opts has to be declared before logger.
composition::composition(nativeServerOptions options, std::shared_ptr<store::Store> store, time::Time started,
                         compositionBuilders b)
    : opts(std::move(options)),
      st(std::move(store)),
      startedAt(started),
      builders(std::move(b)),
      logger(opts.logger),
      clock(time::SystemClock()) {}

// Collects shared pointers to what the facts functions need, so the closures that answer info
// requests can hold this small value instead of the composition. It reads sessions without a check
// and therefore belongs after openIntegrations; values set later are not seen by an earlier copy.
factsSources composition::facts() const {
  factsSources in;
  in.setup = sessions->setup;
  in.holder = sessions->accountSessions;
  in.foreign = foreign;
  in.identity = identity;
  in.storage = storageName(opts.config.Inner());
  return in;
}

bool composition::serverDeployment() const { return !config::IsDesktop(opts.config.Inner().Deployment); }

// The order is fixed: openDomains uses the sessions, time zone and integrations of the first step,
// and openLocalServices writes into the areas of the second. The first error ends the opening and
// leaves the fields set so far, which the caller then releases with releaseForeign.
Error composition::open() {
  if (Error err = openIntegrations()) return err;
  if (Error err = openDomains()) return err;
  return openLocalServices();
}

Error composition::openIntegrations() {
  const config::Config& cfg = opts.config.Inner();
  auto parts = builders.sessionsOf(st, cfg);
  if (!parts) return parts.error();
  sessions = std::make_shared<sessionParts>(std::move(*parts));
  // Comes right after the sessions, because the check needs the setup repository, and before
  // anything foreign is opened, so a refused start has not touched an outside system.
  if (Error err = refuseADemonstrationOnAPharmacy(Context::Background(), sessions->setup, cfg)) return err;
  auto key = newReleaseKey(cfg);
  if (!key) return key.error();
  releaseKey = std::make_shared<const crypto::DerivedKey>(std::move(*key));
  // Before any foreign system opens.
  auto zone = builders.zone();
  if (!zone) return zone.error();
  location = *zone;

  settings = repository::settings::New(st);
  writes = newZeredivaWrites(st, settings, logger);
  // Both branches give the same type over different records. The native listener reads the server
  // management records in the store and gets a partner data gate; the other mode reads the setup
  // repository and has no gate of its own. Later code, such as the logo cycle and
  // boundPharmacyFunc, relies on this one choice.
  if (nativeListener()) {
    identity = std::make_shared<installationIdentitySource>(true, nullptr,
                                                            std::make_shared<servermanagement::StoreReadRepository>(st),
                                                            std::make_shared<servermanagement::PartnerDataGate>());
  } else {
    identity = std::make_shared<installationIdentitySource>(false, sessions->setup, nullptr, nullptr);
  }
  // Cache writes assert the latch but never trip it.
  auto cache = std::make_shared<foreigncache::Repository>(store::persistlatch::HousekeepingStoreOf(st));
  auto snapshots = foreignsnapshots::New(cache);
  tracker = datachanges::FromStore(st);
  auto leases = std::make_shared<leases::StoreRecords>(store::persistlatch::HousekeepingOf(st));

  integrationInputs in;
  in.integrationSettings = cfg.Integrations;
  in.masterKey = cfg.MasterKey;
  in.traffic = sessions->traffic;
  in.clock = clock;
  in.zone = location;
  in.snapshots = snapshots;
  in.setup = sessions->setup;
  in.identity = identity;
  in.settings = settings;
  in.changes = tracker;
  in.stationKey = releaseKey;
  in.leases = leases;
  in.writes = writes;
  // Reauthentication needs the account service. Without accounts the field stays null and the
  // integrations open without it.
  if (sessions->accounts) in.reauth = std::make_shared<accountRegistry>(reauthenticatorOf(sessions->accounts));
  in.logger = &logger;
  in.partnerClient = opts.partnerClient;
  auto opened = builders.foreignOf(Context::Background(), in);
  if (!opened) return opened.error();
  // Stored before the selection is checked, so that if the check refuses, releaseForeign finds the
  // opened integrations and can shut down their search runner and shop pool.
  foreign = *opened;
  announce(foreign.get(), &logger);
  sources::Selection selection{foreign->shopMode, foreign->provider};
  // The refusal names the shop mode and the provider itself.
  if (Error err = selection.Check()) return err;
  announceMasterKeyExposure(&logger, cfg);
  return Error();
}

// Builds the areas, then fills in the seams that need several of them. The changes are made in
// domains->deps itself, because routerOptions later copies that structure for the routes; a seam
// filled after that copy would not reach them.
Error composition::openDomains() {
  auto built = builders.domains(st, clock, location, foreign, &logger);
  if (!built) return built.error();
  domains = std::make_shared<builtDomains>(std::move(*built));
  httpapi::DomainDeps& deps = domains->deps;

  builders.showcase(Context::Background(), st, deps.Settings.Service, &logger, opts.config.Inner());
  // The seeding logs its own outcome; the opening goes on either way.
  (void)builders.seed(store::WithBackgroundWork(Context::Background()), sessions->setup, st, clock, location, &logger,
                      *domains);
  // The same throttle object that routerOptions hands out as PasswordThrottle, so password checks
  // in the analytics area and on the other routes go through one shared instance.
  deps.Analytics.Password = sessions->passwordThrottle;

  std::shared_ptr<release::Signer> signer;
  if (foreign->release) signer = foreign->release->Signer;
  auto station = builders.qes(sessions->accountSessions, signer, clock);
  if (!station) return station.error();
  // Applied only when both halves are present; a station with one of them leaves the areas as they
  // were built. Batch production, weighing and product types share a single handshake for their
  // tickets, while orders take only the identifier.
  if (station->Identifier && station->Handshake) {
    // The station exposes its handshake as const, but the areas' ticket fields take a mutable one.
    // The cast changes the access only: it is still the same object with shared ownership.
    auto handshake = std::const_pointer_cast<qes::Handshake>(station->Handshake);
    deps.Orders.Identify = station->Identifier;
    deps.BatchProduction.Identify = station->Identifier;
    deps.BatchProduction.Tickets = handshake;
    deps.Weighing.Identify = station->Identifier;
    deps.Weighing.Tickets = handshake;
    deps.ProductTypes.Identify = station->Identifier;
    deps.ProductTypes.Tickets = handshake;
  }

  // Missing verification keys do not stop the start. The failure is logged as a warning, and
  // trusted keeps its initial value, which the reporting builder receives later.
  auto keys = accountservice::BuiltinKeys();
  if (keys)
    trusted = std::move(*keys);
  else
    logger.Warn("account service: the built-in verification keys are unusable",
                log::String("error", keys.error().Text()));

  // The same list is used twice, for the label kinds and for opening the plug-ins, so the kinds
  // offered match the plug-ins that are opened.
  std::vector<std::shared_ptr<const plugin::Plugin>> builtin = builtinPlugins();
  plugin::Services services;
  if (deps.Orders.Source)
    services.Orders =
        std::make_shared<pluginOrders>(deps.Orders.Source, deps.Orders.Locks, deps.Orders.ReleaseGuard, clock);
  services.Location = location;
  services.LabelKinds = labelKindsOf(builtin);
  const previewIntegrations previews = labelPreviewSeams(st, *foreign);
  services.LabelPreviews = labelPreviewsOf(st, &previews, deps.Orders.Office, clock, location);
  auto opened = builders.plugins(st, builtin, clock, services, pluginRoutes);
  if (opened) {
    plugins = opened->service;
    pluginJobs = opened->jobs;
  }
  if (!opened) return opened.error();
  return Error();
}

// Builds the remaining cycles without starting them; startBackground does that once the handler
// exists. The builders read this composition, so integrations and areas must be open. Fill jobs,
// deadlines and the workstation are written into the areas here, in time for the copy
// routerOptions makes.
Error composition::openLocalServices() {
  faults = std::make_shared<monitoring::ErrorRing>([c = clock] { return c->Now(); });
  freshness = builders.freshness(*this);
  reservations = builders.reservations(*this);
  writeCycle = builders.writeCycle(*this);
  analyticsDetails = builders.analyticsHistory(*this);
  analyticsJobs = builders.analyticsJobs(*this);
  httpapi::DomainDeps& deps = domains->deps;
  if (analyticsJobs) deps.Analytics.FillJobs = analyticsJobs;
  if (tracker) deps.Analytics.Deadlines = std::make_shared<trackerDeadlines>(tracker);
  // Three outcomes: an error ends the opening, an empty value means there is no workstation and
  // leaves the stations area without one, and a present value is shared between this field and
  // that area.
  auto machine = builders.workstation(st, opts.workstationMachineID, opts.config.Inner());
  if (!machine) return machine.error();
  if (*machine) {
    workstation = std::make_shared<const stations::Workstation>(**machine);
    deps.Stations.Workstation = workstation;
  }
  activity = builders.activity(logger, opts.config.LogDir());
  auto progress = tutorial::New(st);
  if (!progress) return progress.error();
  tutorials = std::make_shared<storedTutorials>(*progress);
  auto appearance = appearance::New(st);
  if (!appearance) return appearance.error();
  preferences = httpapi::storedAppearance(*appearance);
  return Error();
}

previewIntegrations labelPreviewSeams(std::shared_ptr<store::Store> store, const integrations& foreign) {
  previewIntegrations previews;
  // Every local order is admitted, as for a reprint.
  if (foreign.details) previews.localOrders = std::make_shared<shop::LocalWeighingAdapter>(foreign.details);
  previews.packageSplits = packageSplitPreviewOrders(std::move(store));
  return previews;
}

// A fixed label for the setup page and the facts, not a connection detail. Drivers other than
// PostgreSQL share the one label "unsupported".
std::string storageName(const config::Config& cfg) {
  return cfg.Database.Driver == config::Driver::kPostgres ? "postgres" : "unsupported";
}

// Call this after open has succeeded: sessions and domains are read unchecked. Most fields are
// copies or shared pointers taken now, so later changes to the composition's own fields do not
// show in the result. bindInstallationServices then replaces some of them for the native listener.
httpapi::Options composition::routerOptions(std::shared_ptr<const webbundle::FS> web) {
  const config::Config& cfg = opts.config.Inner();
  httpapi::Options o;
  o.Workstation = workstation;
  // A desktop deployment counts as socketless even if the start option is off. The network part in
  // startBackground asks for the option itself together with a server deployment, so a desktop
  // gets true here and still no network.
  o.SocketlessNative = config::IsDesktop(cfg.Deployment) || opts.socketlessNative;
  o.Version = version::Current();
  o.WebFS = std::move(web);
  o.Logger = logger;
  o.Activity = activity;
  // Captured on its own so that the health function holds the recorder and not the composition.
  // With no recorder it reports no error.
  std::shared_ptr<runtimeActivity> recorder = activity;
  o.Faults = std::make_shared<activityFaults>(
      std::make_shared<faultRing>(faults), [recorder]() -> Error { return recorder ? recorder->Health() : Error(); },
      [c = clock] { return c->Now(); });
  o.PublicOrigin = cfg.PublicOrigin;
  o.DeviceToken = cfg.DeviceToken;
  o.Info.Facts = [in = facts()](const Context& ctx) { return setupFacts(in, ctx); };
  o.Sessions = sessions->sessions;
  o.Setup = sessions->setup;
  o.SetupStorage = [driver = storageName(cfg), dsn = cfg.Database.DSN] { return setup::Database{driver, dsn}; };
  o.SetupServer = nativeListener();
  if (foreign && foreign->pharmacyData) o.ServerPharmacy = httpapi::serverPharmacyOf(foreign->pharmacyData);
  if (tracker) {
    o.DataChanges = std::make_shared<trackerFeedChanges>(tracker);
    o.ChangePublisher = std::make_shared<trackerPublisher>(tracker);
  }
  o.Tutorials = tutorials;
  o.Appearance = preferences;
  // Runs when a demonstration setup completes while the server is up. The seeding error is
  // returned here, unlike at the opening, where it is dropped. After a successful seeding the
  // refresh runs once at once, so the caller does not wait for the next turn of the cycle.
  o.DemoSetupCompleted = [seed = builders.seed, setup = sessions->setup, st = st, clock = clock, zone = location,
                          logger = logger, built = domains, refresh = freshness](const Context& ctx) -> Error {
    if (Error err = seed(ctx, setup, st, clock, zone, &logger, *built)) return err;
    if (refresh) return refresh->once(ctx);
    return Error();
  };
  if (foreign) o.DeviceRuntime = foreign->scale;
  o.SignIn = sessions->signIn;
  const httpapi::DomainDeps& deps = domains->deps;
  o.Accounts.Directory = sessions->directory;
  // The settings surface keeps the roster; another settings service leaves the account routes unavailable.
  o.Accounts.Cache = std::dynamic_pointer_cast<httpapi::AccountDirectoryCache>(deps.Settings.Service);
  o.Accounts.Staff = deps.Settings.Staff;
  o.LoginThrottle = sessions->throttle;
  o.PasswordThrottle = sessions->passwordThrottle;
  o.AccountSessions = sessions->accountSessions;
  o.Roster = std::dynamic_pointer_cast<httpapi::AccountRoster>(deps.Settings.Service);
  o.AccountProfiles = sessions->accountProfiles;
  o.Avatars = sessions->avatars;
  // Both functions are set together or not at all, since they must ask the same verification: the
  // check and the later proof belong to one partner object. Without it they stay empty.
  if (auto partner = sessions->partner) {
    o.PartnerCheck = [partner](const Context& ctx, const setup::Partner& entered) {
      return partner->Check(ctx, entered);
    };
    o.PartnerProof = [partner](const setup::Partner& entered) { return partner->Require(entered); };
  }
  o.Domains = deps;
  o.Plugins = pluginRoutes;
  o.TrustProxy = cfg.TrustProxy;
  return o;
}

// Answers from the setup record and is used unless the native listener is on. Without a repository
// it fails as unavailable. The record is read on each call, so the facts follow a setup that
// completes while the server runs.
Result<info::Facts> setupFacts(const factsSources& in, const Context& ctx) {
  const std::shared_ptr<setup::Repository>& repo = in.setup;
  if (!repo) return Fail(apperr::New("internal.unavailable"));
  auto required = repo->Required(ctx);
  if (!required) return Fail(required.error());
  setup::Config record;
  bool loaded = false;
  // A record that cannot be loaded is accepted only while setup is still required, as on a new
  // installation. Then the default record is used: no key gives mode "off", and the portal address
  // stays empty. With setup already completed, the same failure is returned as an error.
  if (auto stored = repo->Load(ctx)) {
    record = std::move(*stored);
    loaded = true;
  } else if (!*required) {
    return Fail(stored.error());
  }
  info::Facts f;
  // The demonstration wins over a stored key, so a record with both reports "demo". A key of
  // blanks only is trimmed to nothing and reports "off".
  if (record.Demo)
    f.Mode = "demo";
  else if (!text::TrimSpace(record.Partner.APIKey).empty())
    f.Mode = "partner-api";
  else
    f.Mode = "off";
  f.Source = shopSource(in.foreign.get());
  f.Version = version::Current().Version;
  f.Demo = record.Demo;
  f.SetupRequired = *required;
  f.Storage = in.storage;
  f.Encrypted = true;
  // The pharmacy's name is extra information: without a session key or holder, or when the check
  // fails, the field stays empty and the other facts are still returned.
  if (auto key = httpapi::SessionKeyFrom(ctx); key && in.holder) {
    if (auto state = in.holder->Check(ctx, *key)) f.TenantName = state->Profile.Pharmacy.Name;
  }
  if (!record.Demo && loaded) f.PortalURL = std::string(text::TrimSpace(record.AccountInstance.BaseURL));
  f.InventoryExpiryAvailable = inventoryExpiryAvailable(in.foreign.get());
  if (auto session = httpapi::SessionFrom(ctx)) f.Tenant = session->Tenant;
  return f;
}

// The native listener's version, which answers from the installation identity instead of the setup
// record. A missing identity is an error here and not a request for setup, so SetupRequired is
// left at its default.
Result<info::Facts> nativeFacts(const factsSources& in, const Context& ctx) {
  auto found = loadIdentity(in.identity.get(), ctx);
  if (!found) return Fail(found.error());
  if (!*found) return Fail(apperr::New("internal.unavailable"));
  const installationIdentity& id = **found;
  info::Facts f;
  f.Mode = "partner-api";
  f.Source = shopSource(in.foreign.get());
  f.Version = version::Current().Version;
  f.Demo = id.Demo;
  f.TenantName = id.Name;
  f.PortalURL = id.AccountOrigin;
  f.Storage = in.storage;
  f.InventoryExpiryAvailable = inventoryExpiryAvailable(in.foreign.get());
  f.Encrypted = true;
  // Overrides the values set above, so a demonstration shows the simulator as its source and no
  // portal address, whatever the integrations or the identity say.
  if (id.Demo) {
    f.Mode = "demo";
    f.Source = "simulator";
    f.PortalURL.clear();
  }
  if (auto session = httpapi::SessionFrom(ctx)) {
    // A native server holds one installation, so a session for another tenant is refused outright
    // instead of receiving this pharmacy's facts. Without a session the facts go out with no
    // tenant set.
    if (session->Tenant != id.Tenant) return Fail(apperr::New("authz.forbidden"));
    f.Tenant = session->Tenant;
  }
  return f;
}

// Changes the options routerOptions made and must run before the handler is built and before
// startBackground, which needs the context created here. For the native listener the setup
// repository is taken out and the identity source put in its place, and Info is replaced whole so
// that nativeFacts answers instead of setupFacts.
void composition::bindInstallationServices(httpapi::Options& options) {
  if (nativeListener()) {
    options.Domains.Analytics.ManagementRefreshOnly = true;
    options.Setup = nullptr;
    options.SetupStateReader = identity;
    options.PharmacyLanguage = [source = identity](const Context& ctx) { return source->language(ctx); };
    options.Info = info::Runtime{};
    options.Info.Facts = [in = facts()](const Context& ctx) { return nativeFacts(in, ctx); };
  }
  // Only built here, with the options as already adjusted; startBackground runs it. An empty
  // builder leaves no roster cycle.
  if (builders.accountRoster) accountRoster = builders.accountRoster(*this, options);
  // The one context for all background cycles. It is made before they start because the update
  // service already takes it, and its cancel function becomes the runtime's stop.
  auto [ctx, cancel] = WithCancel(store::WithBackgroundWork(Context::Background()));
  cycleCtx = ctx;
  stopCycle = cancel;
  if (builders.backups) backups = builders.backups(st, opts);
  options.ServerBackups = backups;
  // Updates need the native listener, a server deployment and a builder; a desktop therefore gets
  // none. The backups are set a few lines earlier because the update service receives them for its
  // step before an update.
  if (nativeListener() && serverDeployment() && builders.updates) {
    updates = builders.updates(cycleCtx, backups, logger, opts.config);
    options.Updates = updates;
  }
  if (opts.tls) options.Certificates = opts.tls;
  if (opts.firewall) options.Firewall = opts.firewall;
}

// For a composition that never got a runtime. It lets go of the search runner, the shop pool and
// the queue's executors in the same order in which startBackground registers them on the runtime,
// so a resource added to one list belongs in the other as well.
void composition::releaseForeign() {
  if (!foreign) return;
  if (foreign->searchRunner) foreign->searchRunner->Shutdown();
  if (foreign->shopPool) foreign->shopPool->Close();
  dropQueueExecutors(writes);
}

// Undoes what was begun before the background start: it cancels the cycle context, closes the
// activity recorder and closes the fill jobs. composeApplicationWith calls it ahead of
// releaseForeign, so users of the integrations are told to stop before those are shut down.
void composition::abandon() {
  if (stopCycle) stopCycle();
  if (activity) (void)activity->Close();
  analytics::CloseFillJobs(analyticsJobs);
}

std::shared_ptr<serverRuntime> composition::startBackground(const httpapi::Options& options,
                                                            std::shared_ptr<http::Handler> application) {
  auto rt = std::make_shared<serverRuntime>();
  const Context& ctx = cycleCtx;
  // Three ways to start a cycle follow. This one builds from the composition and starts at once,
  // withOptions also passes the HTTP options, and held further down registers with forPharmacy. In
  // all three a missing builder leads to an empty start or wait, not a failure.
  const auto own = [&](const cycleBuilder& build) {
    return build ? startIn(build(*this), ctx) : serverRuntime::Wait();
  };
  const auto withOptions = [&](const auto& build) {
    return build ? startIn(build(*this, options), ctx) : serverRuntime::Wait();
  };
  // The cycles that run for the installation's pharmacy wait for the setup that names it.
  pharmacyWaitOptions wait;
  // Without a pharmacy lookup the function stays unset. Otherwise it holds the lookup by shared
  // pointer, independent of the composition.
  if (foreign && foreign->pharmacies)
    wait.current = [pharmacies = foreign->pharmacies](const Context& c) { return pharmacies->current(c); };
  wait.Log = logger;
  pharmacyCycles forPharmacy(ctx, std::move(wait));
  const auto held = [&](std::string name, const cycleBuilder& build) {
    return forPharmacy.start(std::move(name), build ? build(*this) : backgroundStart());
  };
  rt->warm = held("analytics", builders.warm);
  rt->retention = held("retention", builders.retention);
  rt->backups = own(builders.backupCycle);
  rt->updates = own(builders.updateCycle);
  rt->freshness = forPharmacy.start("data refresh", periodicStart(freshness));
  rt->feedWatch = withOptions(builders.feedWatch);
  rt->logos = own(builders.logos);
  rt->reservations = forPharmacy.start("reservations", reservations);
  rt->writes = forPharmacy.start("zerediva writes", writeCycle);
  rt->analyticsDetails = forPharmacy.start("analytics history", analyticsDetails);
  // Stands after the last forPharmacy.start. A new cycle that depends on the installation's
  // pharmacy has to be registered above this line.
  forPharmacy.awaitPharmacy();
  rt->accountRoster = startIn(accountRoster, ctx);
  std::shared_ptr<servermanagement::Clients> clients;
  // Only a server management application has clients. With another handler the pointer is null,
  // and the reporting builder receives that null.
  if (auto app = std::dynamic_pointer_cast<serverManagementApplication>(application)) clients = app->clients();
  if (builders.reporting) {
    auto [reports, schedule] = builders.reporting(*this, options, clients);
    rt->serverReports = startIn(reports, ctx);
    rt->serverSchedule = startIn(schedule, ctx);
  }
  // Filled by the log sharing below and then handed to the network builder, which is why sharing
  // has to be built first. Without that builder the network gets null.
  std::shared_ptr<networkserver::ClientLogs> logs;
  if (builders.sharedLogs) {
    auto [shared, sharing] = builders.sharedLogs(*this, options);
    rt->sharedLogs = startIn(shared, ctx);
    logs = std::move(sharing);
  }
  rt->pluginJobs = withOptions(builders.pluginJobs);
  if (opts.socketlessNative && serverDeployment() && builders.network)
    builders.network(*this, options, application, logs, *rt);
  if (builders.catchUp) builders.catchUp(*this);

  rt->store = st;
  if (activity) rt->activity = std::make_shared<activityCloser>(activity);
  // The network builder receives the runtime and may have set its clients already. Those are kept,
  // and the application's are used only if the field is still empty.
  if (!rt->clients) rt->clients = clients;
  if (auto jobs = analyticsJobs) rt->analyticsJobs = [jobs] { jobs->Close(); };
  rt->stop = stopCycle;
  // These releases go into afterBackground because the cycles use the same runner, pool and queue
  // while they run. Each closure captures just its own resource, so the list does not depend on
  // the composition's fields.
  if (foreign && foreign->searchRunner)
    rt->afterBackground.push_back([runner = foreign->searchRunner] { runner->Shutdown(); });
  if (foreign && foreign->shopPool) rt->afterBackground.push_back([pool = foreign->shopPool] { pool->Close(); });
  rt->afterBackground.push_back([queue = writes] { dropQueueExecutors(queue); });
  rt->abandonedCalls = builders.awaitAbandonedCalls;
  return rt;
}

Result<nativeApplication> composeApplicationWith(const compositionBuilders& builders,
                                                 const nativeServerOptions& options,
                                                 std::shared_ptr<store::Store> store, time::Time started,
                                                 std::shared_ptr<const webbundle::FS> bundle,
                                                 const applicationHandlerBuilder& handler) {
  auto c = std::make_shared<composition>(options, std::move(store), started, builders);
  // Nothing runs in the background yet and the cycle context does not exist, so a failed opening
  // needs only the integrations released before the error is returned.
  if (Error err = c->open()) {
    c->releaseForeign();
    return Fail(err);
  }
  // The bundle holds the interface's dist tree itself.
  httpapi::Options api = c->routerOptions(std::move(bundle));
  c->bindInstallationServices(api);
  // A placeholder value, since a Result has to hold something. Both branches below overwrite it.
  Result<std::shared_ptr<http::Handler>> app = Fail(errors::New("app: no application handler"));
  // A handler passed in gets the finished options and builds the application itself. Without one
  // the server management application is built, which needs more than the API options: trust,
  // accounts, time zone and plug-ins.
  if (handler) {
    app = handler(api);
  } else {
    applicationOptions appOptions;
    appOptions.config = options.config;
    appOptions.tls = options.tls;
    appOptions.accountServiceBase = options.accountServiceBase;
    appOptions.accounts = options.networkAccountClient;
    appOptions.logger = c->logger;
    // The zone is copied into the closure, so the application can ask for it without holding the
    // composition. If no location was found the function stays unset.
    if (c->location) appOptions.zone = [zone = *c->location]() -> Result<time::Zone> { return zone; };
    if (auto service = c->plugins)
      appOptions.plugins = [service](std::shared_ptr<servermanagement::ReadRepository> bound,
                                     std::shared_ptr<httpapi::PluginGate>, const log::Logger& logger) {
        return std::shared_ptr<httpapi::ServerPlugins>(
            std::make_shared<serverPlugins>(std::move(bound), service, logger));
      };
    appOptions.api = api;
    app = newApplicationHTTP(c->st, c->sessions->partner, appOptions);
    // Copied back so that whatever newApplicationHTTP set in these options also reaches
    // startBackground; otherwise the cycles would work with the state from before the application
    // was built.
    if (app) api = appOptions.api;
  }
  // The cycle context and perhaps an update service exist by now, so the failure path first
  // abandons them and then releases the integrations. No runtime was made that could do it.
  if (!app) {
    c->abandon();
    c->releaseForeign();
    return Fail(app.error());
  }
  std::shared_ptr<serverRuntime> runtime = c->startBackground(api, *app);
  // The runtime's closures read the composition: it lives as long as the runtime.
  runtime->afterBackground.push_back([keep = c] {});
  return nativeApplication{*app, runtime};
}

// The same composition with the production table; a caller who needs to replace single parts uses
// composeApplicationWith directly.
Result<nativeApplication> composeApplication(const nativeServerOptions& options, std::shared_ptr<store::Store> store,
                                             time::Time started, std::shared_ptr<const webbundle::FS> bundle,
                                             const applicationHandlerBuilder& handler) {
  return composeApplicationWith(productionCompositionBuilders(), options, std::move(store), started, std::move(bundle),
                                handler);
}

// Must run before the native server asks for its composition. It passes an empty handler, so a
// server started this way gets the server management application and not a custom one.
void registerProductionComposition() {
  SetNativeComposition([](const nativeServerOptions& options, std::shared_ptr<store::Store> store, time::Time started,
                          std::shared_ptr<const webbundle::FS> bundle) {
    return composeApplication(options, std::move(store), started, std::move(bundle), {});
  });
}

}  // namespace veltrano::app
