/*
 * Composes the server window's HTTP application over one store: it builds the service, the
 * administrator sessions and the pairing, puts the administration views into the caller's API
 * options, and then builds two handlers from them. The views share one read repository and, where
 * they take one, one data gate. The order matters, because the handlers are given the options
 * after the views have been set. Small factories ahead of it supply one-attempt account clients
 * and the partner probe. At the end, attachNetworkRuntime hands the same pairing handler and
 * workstation registry to the listener's runtime.
 */
#include "server/app/administration/server_application.h"

#include "base/text.h"
#include "server/app/accounts/account_client.h"
#include "server/app/administration/server_admin.h"
#include "server/app/administration/server_mail.h"
#include "server/app/administration/server_sync.h"
#include "server/app/common/helpers.h"
#include "server/app/common/identity.h"
#include "server/app/common/session_parts.h"
#include "server/app/cycles/server_changes.h"
#include "server/app/native/native_server.h"
#include "server/app/orders/office_cache.h"
#include "server/app/orders/partner_catalogues.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/connection_file.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/httpapi/handler.h"
#include "server/internal/httpapi/networksetup_routes.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/httpapi/servermanagementpharmacy.h"
#include "server/internal/httpapi/servermanagementsettings.h"
#include "server/internal/serveradmin/sessions.h"
#include "server/internal/servermanagement/datagate.h"
#include "server/internal/servermanagement/service.h"
#include "server/internal/servermanagement/sharedsettings.h"

namespace veltrano::app {
namespace {

// The partner write queue of the bound pharmacy.
class serverZeredivaWrites final : public httpapi::ServerZeredivaWrites {
 public:
  serverZeredivaWrites(std::shared_ptr<servermanagement::ReadRepository> bound, httpapi::ZeredivaWritesDeps deps)
      : bound_(std::move(bound)), deps_(std::move(deps)) {}
  httpapi::ZeredivaWritesDeps Deps() override { return deps_; }
  // The owner is asked for on each call instead of being kept from construction, so the view can
  // be composed before a pharmacy is bound.
  Result<tenant::ID> Pharmacy(const Context& ctx) override { return serverBoundOwner(ctx, bound_.get()); }

 private:
  std::shared_ptr<servermanagement::ReadRepository> bound_;
  httpapi::ZeredivaWritesDeps deps_;
};

// Prefers the gate that the identity source already holds, so that setup state and administration
// go through one object. A null reader, or one of another type, makes the cast yield null; that
// case and a source without a gate both get a fresh one.
std::shared_ptr<servermanagement::DataGate> applicationGate(const httpapi::Options& api) {
  if (auto* source = dynamic_cast<installationIdentitySource*>(api.SetupStateReader.get())) {
    if (source->dataGate()) return source->dataGate();
  }
  return servermanagement::NewDataGate();
}

}  // namespace

std::string pairingAccountAddress(std::string_view configured, config::Environment env) {
  // Trimming comes before the emptiness test, so a value made only of blanks and tabs counts as
  // not configured.
  std::string address(text::TrimSpace(configured));
  if (!address.empty()) return address;
  return std::string(config::IsProduction(env) ? kProductionAccountPortal : kTestAccountPortal);
}

// Works on a copy: a configuration with Attempts = 5 stays at 5 for the caller, while the client
// is built with 1.
static accountservice::Config oneAttempt(const accountservice::Config& config) {
  accountservice::Config once = config;
  once.Attempts = 1;
  return once;
}

// The limit is applied before the factory is chosen, so it holds for a supplied factory as well as
// for accountservice::New. The returned function owns the factory and can outlive the caller's.
accountClientBuilder oneAttemptClients(accountClientBuilder factory) {
  return [factory = std::move(factory)](
             const accountservice::Config& config) -> Result<std::shared_ptr<signin::AccountClient>> {
    accountservice::Config once = oneAttempt(config);
    if (factory) return factory(once);
    auto client = accountservice::New(std::move(once));
    if (!client) return Fail(client.error());
    // The default path produces a concrete account-service client, which ClientOf turns into the
    // sign-in client type of the result.
    return signin::ClientOf(std::move(*client));
  };
}

// Applies the same limit as oneAttemptClients but hands out the account-service client itself, the
// type the pairing authority's builder has to return.
pairingClientBuilder oneAttemptPairingClients(pairingClientBuilder factory) {
  return [factory = std::move(factory)](
             const accountservice::Config& config) -> Result<std::shared_ptr<accountservice::Client>> {
    accountservice::Config once = oneAttempt(config);
    if (factory) return factory(once);
    return accountservice::New(std::move(once));
  };
}

std::shared_ptr<servermanagement::Pharmacy> newServerPharmacy(std::shared_ptr<store::Store> store,
                                                              std::shared_ptr<servermanagement::DataGate> gate,
                                                              servermanagement::PharmacyProbe probe,
                                                              servermanagement::PharmacyLogoFetch logos,
                                                              std::string sourceKey, std::function<time::Time()> now) {
  if (!now) now = [] { return time::Now(); };
  return std::make_shared<servermanagement::Pharmacy>(std::move(store), std::move(gate), std::move(probe),
                                                      std::move(logos), std::move(sourceKey), std::move(now));
}

servermanagement::PharmacyProbe partnerPharmacyProbe(std::shared_ptr<httpapi::PartnerPharmacySync> sync) {
  // Leaving here keeps the lambda below from holding a null sync, which it would dereference
  // without a test.
  if (!sync) return nullptr;
  return
      [sync = std::move(sync)](const Context& ctx, const tenant::ID& pharmacy, const settings::Zerediva& connection) {
        return sync->Discover(ctx, pharmacy, connection);
      };
}

Result<std::shared_ptr<http::Handler>> newApplicationHTTP(std::shared_ptr<store::Store> store,
                                                          std::shared_ptr<setup::PartnerVerification> proof,
                                                          applicationOptions& options) {
  httpapi::Options& api = options.api;
  // 1. Only an installed server has the administration application.
  if (!options.config.NativeServer()) return httpapi::New(api);

  // One clock is settled here and passed on both as a function and, wrapped, as a time::Clock, so
  // that sessions, pairing and views agree on the time.
  std::function<time::Time()> now = options.now ? options.now : [] { return time::Now(); };
  std::shared_ptr<time::Clock> clock = std::make_shared<clockFunc>(now);
  std::shared_ptr<rand::Source> random = options.random ? options.random : rand::SystemSource();
  // The composition's own logger wins over the one in the API options; the default serves only
  // when neither is set.
  log::Logger logger = options.logger ? *options.logger : api.Logger ? *api.Logger : log::Default();

  // 2-6. The service, the administrator sessions and the pairing over the account service.
  auto service = servermanagement::New(store, random, now, std::move(proof));
  if (!service) return Fail(service.error());
  auto sessions = serveradmin::NewSessions(now, random);
  if (!sessions) return Fail(sessions.error());
  servermanagement::PairingAuthority authority{
      pairingAccountAddress(options.accountServiceBase, options.config.Inner().Env),
      oneAttemptPairingClients(options.accounts)};
  auto pairing = servermanagement::NewPairing(store, std::move(authority), *sessions, now, random);
  if (!pairing) return Fail(pairing.error());

  // 7-8. The read side and the recovery key.
  if (!store) return Fail(apperr::New("internal.unavailable"));
  // This one repository backs the recovery key and the views that need the bound pharmacy. The
  // null test on the store has to come before it.
  auto bound = std::make_shared<servermanagement::StoreReadRepository>(store);
  api.ServerRecoveryKey = newServerRecoveryKey(store, options.config, clock, bound);

  // 9. One gate for the service, the pairing and every adapter.
  auto gate = applicationGate(api);
  (*service)->SetDataGate(gate);
  (*pairing)->SetDataGate(gate);

  // 10. The views of the administration surface.
  auto& domains = api.Domains;
  // A pharmacy view the caller has already set is kept. Otherwise the record is built here,
  // without a probe when the settings have no partner sync.
  if (!api.ServerPharmacy) {
    api.ServerPharmacy = httpapi::serverPharmacyOf(
        newServerPharmacy(store, gate, partnerPharmacyProbe(domains.Settings.PartnerPharmacySync), options.logos,
                          options.sourceKey, now));
  }
  auto shared = servermanagement::NewSharedSettings(store, gate);
  // The cast gives null both for a missing office and for one of another kind, and the shared
  // settings then go without a delivery catalogue. On a match the catalogue becomes a co-owner of
  // the cache.
  if (auto office = std::dynamic_pointer_cast<persistentOfficeCache>(domains.Orders.Office)) {
    shared->WithDeliveryCatalogue(std::make_shared<serverDeliveryCatalogue>(std::move(office)));
  }
  api.ServerSettings = httpapi::NewServerSettings(shared);
  api.ServerStaff = std::make_shared<serverStaffAdministration>(bound, gate, domains.Staff);
  // The zone is resolved once, during composition, so a failing lookup ends the build here. Views
  // assigned above stay in options.api in that case.
  auto zone = options.zone ? options.zone() : pharmacyLocation();
  if (!zone) return Fail(zone.error());
  api.ServerSpecimens = std::make_shared<serverSpecimens>(shared, clock, *zone);
  api.ServerSync = newServerSync(bound, domains.Analytics, gate, api.ServerAdditionalSync);
  api.ServerReports = std::make_shared<serverReports>(bound, domains.Analytics);
  api.ServerInventory = std::make_shared<serverInventory>(bound, domains.Inventory);
  api.ServerMailTemplates = std::make_shared<serverMailTemplates>(bound, domains.MailTemplates, gate);
  // Views over optional domain parts are set only when the part exists; otherwise the option keeps
  // the value it came with.
  if (domains.Orders.Locks) {
    api.ServerOrderLocks = std::make_shared<serverOrderLocks>(bound, domains.Orders.Locks, clock, logger);
  }
  if (domains.ZeredivaWrites.Queue) {
    api.ServerZeredivaWrites = std::make_shared<serverZeredivaWrites>(bound, domains.ZeredivaWrites);
  }
  if (options.plugins && api.Plugins.Gate) {
    // The builder may answer null, and this test keeps such an answer from replacing the view
    // already in the options.
    if (auto plugins = options.plugins(bound, api.Plugins.Gate, logger)) api.ServerPlugins = std::move(plugins);
  }

  // 11. The workstations' changes reach the window's feed.
  std::shared_ptr<servermanagement::PairedClients> clients = (*service)->clients();
  if (auto tracker = datachanges::FromStore(store)) {
    if (clients) {
      // The callback holds the tracker by shared pointer, since the registry can call it long
      // after this function has returned.
      clients->ObserveChanges([tracker](const tenant::ID& pharmacy) { tracker->Publish(pharmacy, {"clients"}); });
    }
    std::function<Error(const Context&)> refresh;
    // Without a registry, refresh stays an empty function and the change view is still created.
    if (clients) refresh = [clients](const Context& ctx) { return clients->RefreshPresenceContext(ctx); };
    api.ServerDataChanges = std::make_shared<serverDataChanges>(bound, tracker, std::move(refresh), clock);
  }

  // 12. The connection file for new workstations.
  std::shared_ptr<servermanagement::Service> svc = *service;
  // Copies are taken because the export function outlives this call and must not refer to options,
  // which belongs to the caller.
  std::shared_ptr<serverTLS> tls = options.tls;
  std::shared_ptr<const bootstrap::ServerListener> configured = options.config.NativeServer();
  connectionFileExport exportConnection = [svc, tls, configured, now](const Context& ctx) -> Result<std::string> {
    if (Error err = ctx.Err()) return Fail(err);
    auto cfg = svc->Load(ctx);
    if (!cfg) return Fail(cfg.error());
    // The listener is picked at each export, so one that has changed since composition goes into
    // the next file. Dereferencing configured relies on the early return for configurations
    // without a native server.
    bootstrap::ServerListener listener = tls ? tls->Listener() : *configured;
    return bootstrap::ExportServerConnectionMode(listener, now(), cfg->Demo);
  };

  // 13-15. The administration handler, the network-setup handler and the result.
  auto administration =
      httpapi::NewServerManagementWithPairing(svc, *sessions, std::move(exportConnection), *pairing, bound, api);
  if (!administration) return Fail(administration.error());
  // Wraps the very pairing that the administration handler received, so that approvals in the
  // window and requests from workstations work on the same state.
  auto networkSetup = httpapi::newNetworkPairing(httpapi::NetworkPairingOf(*pairing), now, api);
  if (!networkSetup) return Fail(networkSetup.error());
  // The registry is moved only here, after its last use, and may be null.
  return std::shared_ptr<http::Handler>(
      std::make_shared<serverManagementApplication>(*administration, *networkSetup, std::move(clients)));
}

// Replaces whatever pairing handler and registry parts came with, and passes its other members
// through. The registry goes to the server runtime as well as to the network runtime, so both work
// on the same set of workstations.
std::shared_ptr<networkDomainRuntime> attachNetworkRuntime(serverRuntime& runtime,
                                                           const serverManagementApplication& application,
                                                           networkDomainRuntime::Parts parts) {
  parts.pairing = application.networkSetup();
  parts.clients = application.clients();
  auto network = networkDomainRuntime::New(std::move(parts));
  runtime.network = network;
  runtime.clients = application.clients();
  return network;
}

}  // namespace veltrano::app
