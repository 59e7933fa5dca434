/*
 * Opens the prescription side of the server and leaves it in rec. openTelemedicine picks one of
 * two routes, the setup record's login or the start-up settings; each builds a source and fills
 * the same four fields: credentials, source, provider and the dashboard flag. Only then are the
 * leases and the inbox built, because the inbox takes the source and the lease from rec. The shop
 * pool, shop mode, traffic, changes, source key, transport and writes are read from rec, so these
 * have to be in place before the call.
 */
#include "server/app/integrations/telemedicine_opening.h"

#include <string>
#include <utility>

#include "base/text.h"
#include "server/app/common/helpers.h"
#include "server/app/common/secrets.h"
#include "server/app/integrations/integration_openers.h"
#include "server/app/integrations/partner_probes.h"
#include "server/app/integrations/setup_connection.h"
#include "server/app/integrations/setup_prescriptions.h"
#include "server/app/integrations/shop_pool.h"
#include "server/app/writes/writes_prescriptions.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/providers.h"
#include "server/internal/repository/leases/leases.h"

namespace veltrano::app {
namespace {

// The dashboard's HTTP client: the pinned partner client, through the partner traffic when there is one.
std::shared_ptr<http::Client> dashboardClient(const integrations& rec) {
  auto client = pinnedPartnerClient();
  if (rec.traffic) return rec.traffic->client(std::move(client));
  return client;
}

telemedicine::ZeredivaOptions dashboardOptions(const integrations& rec, const integrationOpening& in,
                                               std::shared_ptr<telemedicine::CredentialSource> credentials) {
  telemedicine::ZeredivaOptions o;
  o.Credentials = std::move(credentials);
  o.HTTPClient = dashboardClient(rec);
  // The callback keeps its own clock handle instead of a reference to in, so it works after the
  // opening's input is gone. Without a clock, Now keeps its default.
  if (auto clock = in.inputs.clock) o.Now = [clock] { return clock->Now(); };
  o.Snapshots = in.inputs.snapshots;
  o.PrescriptionHistory = prescriptionHistoryOf(rec.shopPool);
  if (rec.changes) o.Changes = std::make_shared<trackerChanges>(rec.changes);
  o.SourceKey = rec.sourceKey;
  o.DocumentTransport = rec.transport;
  o.MailHosts = mailHostsOf(in.settings.Telemedicine);
  return o;
}

// Said once at start where the dashboard renders customer mails.
void announceMailHosts(const integrationOpening& in) {
  if (in.inputs.logger == nullptr || !in.settings.Telemedicine.APOMAPTrackingHost.empty()) return;
  in.inputs.logger->Log(
      Context(), log::Level::Info,
      "telemedicine: customer mails leave the APOMAP tracking sentence out: VELTRANO_TRACKING_APOMAP_HOST "
      "names no tracking site",
      log::String("setting", "VELTRANO_TRACKING_APOMAP_HOST"));
}

telemedicine::SimulatorOptions demoSimulator(const integrationOpening& in) {
  telemedicine::SimulatorOptions o;
  if (auto clock = in.inputs.clock) o.Now = [clock] { return clock->Now(); };
  o.Capabilities.Mode = prescriptions::SourceMode("demo");
  return o;
}

// The setup record must exist in either case. A native identity then settles it; otherwise the
// setup input and setupOwnsTelemedicine are both needed. A record with neither leads to the
// start-up login.
bool setupOwned(const integrations& rec, const integrationOpening& in) {
  if (!rec.setup) return false;
  if (rec.identity && rec.identity->native()) return true;
  return in.inputs.setup != nullptr && in.setupOwnsTelemedicine;
}

Error openSetupOwned(integrations& rec, const integrationOpening& in) {
  auto connection = std::dynamic_pointer_cast<setupConnectionRecord>(rec.setup);
  if (!connection) {
    return apperr::New("internal.unavailable").Wrap(errors::New("app: the setup connection has no dashboard login"));
  }
  auto live = telemedicine::NewZerediva(dashboardOptions(rec, in, connection));
  if (!live) return live.error();
  auto simulator = telemedicine::NewSimulator(demoSimulator(in));
  rec.rxCredentials = connection;
  // Both the dashboard and the simulator are handed over, with a callback that asks the setup
  // record for its demo state, so the choice is not fixed at opening.
  rec.rxSource = std::make_shared<setupPrescriptionSource>(
      *live, [connection](const Context& ctx) { return connection->Demo(ctx); }, std::move(simulator));
  rec.provider = telemedicine::kProviderZeredivaInterim.String();
  rec.dashboardPrescriptions = true;
  announceMailHosts(in);
  return Error();
}

Error openStartupOwned(integrations& rec, const integrationOpening& in) {
  const config::TelemedicineConfig& options = in.settings.Telemedicine;
  std::string word(text::TrimSpace(options.Provider));
  // Text of blanks only counts as empty after trimming. The default then follows the shop: off
  // beside the partner API, the simulator beside any other mode.
  if (word.empty()) {
    word = rec.shopMode == shop::Mode::kPartnerAPI ? telemedicine::kProviderOff.String()
                                                   : telemedicine::kProviderSimulator.String();
  }
  auto provider = telemedicine::ParseProvider(word);
  if (!provider) return errors::Errorf("VELTRANO_TELEMEDICINE_PROVIDER: %w", provider.error());
  // Read whichever provider was chosen, so an error here ends the opening for the simulator and
  // for off as well.
  auto password = readSecretFile(options.PasswordFile, kTelemedicinePasswordFileName);
  if (!password) return password.error();
  auto credentials = std::make_shared<telemedicineCredentials>(
      rec.pharmacy, telemedicine::Credentials{options.Host, options.Email, std::move(*password)});

  telemedicine::Config cfg;
  cfg.Provider = *provider;
  cfg.Zerediva = dashboardOptions(rec, in, credentials);
  cfg.Simulator = demoSimulator(in);
  auto source = telemedicine::New(std::move(cfg));
  if (!source) return source.error();
  // rec is written only after the source was made, so a failed opening by this route leaves these
  // fields as they were.
  rec.rxCredentials = std::move(credentials);
  rec.rxSource = std::move(*source);
  rec.provider = provider->String();
  rec.dashboardPrescriptions = *provider == telemedicine::kProviderZeredivaInterim;
  if (rec.dashboardPrescriptions) announceMailHosts(in);
  return Error();
}

}  // namespace

telemedicine::MailHosts mailHostsOf(const config::TelemedicineConfig& settings) {
  telemedicine::MailHosts hosts;
  if (!settings.DHLTrackingHost.empty()) hosts.DHLTracking = settings.DHLTrackingHost;
  if (!settings.GOTrackingHost.empty()) hosts.GOTracking = settings.GOTrackingHost;
  // Copied even when blank, unlike the two above, because a blank host here means that the mails
  // leave the tracking sentence out.
  hosts.APOMAPTracking = settings.APOMAPTrackingHost;
  return hosts;
}

std::function<Result<int>(const Context&, const tenant::ID&)> prescriptionHistoryOf(
    std::shared_ptr<app::shopPool> pool) {
  auto shops = std::dynamic_pointer_cast<pharmacyShopPool>(std::move(pool));
  return [shops](const Context& ctx, const tenant::ID& pharmacy) -> Result<int> {
    if (!shops) return kDefaultPrescriptionHistoryDays;
    auto days = shops->orderHistory(ctx, pharmacy);
    if (!days) return Fail(days.error());
    // A window of 90 gives 90 days; 0 or a negative one gives 30. A failed lookup was returned
    // above and never turns into the default.
    return *days > 0 ? static_cast<int>(*days) : kDefaultPrescriptionHistoryDays;
  };
}

Error openTelemedicine(const Context& ctx, integrations& rec, const integrationOpening& in) {
  (void)ctx;
  if (Error err = setupOwned(rec, in) ? openSetupOwned(rec, in) : openStartupOwned(rec, in)) return err;

  std::shared_ptr<lease::Records> records = in.inputs.leases;
  if (!records) records = std::make_shared<leases::MemoryRecords>();
  // Leases run on the system clock, not on the clock of the input, so a substituted clock does not
  // move their expiry.
  rec.leases = std::make_shared<lease::Leases>(records, mintLeaseID, time::SystemClock(), lease::kTTL);
  rec.rxLease = prescriptions::LeaseOf(rec.leases);

  auto inbox = std::make_shared<prescriptions::ManualService>();
  inbox->Source = rec.rxSource;
  inbox->Lease = rec.rxLease;
  // Every prescription decision reaches the partner as a queued job.
  if (auto queued = queuedPrescriptionStatuses(rec.writes, rec.rxSource)) inbox->Writer = std::move(queued);
  // Another kind of pool, or none, leaves Stock unset and the opening still succeeds.
  if (auto pool = std::dynamic_pointer_cast<pharmacyShopPool>(rec.shopPool)) {
    inbox->Stock = std::make_shared<acceptanceStock>(std::make_shared<poolAcceptance>(pool));
  }
  rec.inbox = std::move(inbox);
  return Error();
}

}  // namespace veltrano::app
