/*
 * Opens the prescription source, then builds the leases and the inbox over it. openTelemedicine
 * picks one of two ways: openSetupOwned takes login and demo switch from the setup record,
 * openStartupOwned takes them from the start-up settings. Both leave rxSource, credentials and
 * provider in rec, where the remaining steps read them. Fields such as shopPool, shopMode,
 * traffic, changes and writes are read during the call, so they must be filled before it.
 */
#include "server/app/telemedicine_opening.h"

#include "base/text.h"
#include "server/app/helpers.h"
#include "server/app/partner_catalogues.h"
#include "server/app/partner_probes.h"
#include "server/app/secrets.h"
#include "server/app/setup_connection.h"
#include "server/app/setup_prescriptions.h"
#include "server/app/shop_pool.h"
#include "server/app/writes_prescriptions.h"
#include "server/internal/integrations/telemedicine/providers.h"

namespace veltrano::app {

namespace {

constexpr std::string_view kPasswordSetting = "VELTRANO_TELEMEDICINE_PASSWORD_FILE";

// A client with a 15 s limit that hands a redirect answer back unchanged.
std::shared_ptr<http::Client> telemedicineHostClient() {
  auto client = std::make_shared<http::Client>();
  client->Timeout = std::chrono::seconds(15);
  client->CheckRedirect = [](const http::ClientRequest&, const std::vector<http::ClientRequest>&) {
    return http::kErrUseLastResponse;
  };
  return client;
}

// The shop pool as the inbox's partner stock reads it.
class poolAcceptance final : public acceptancePool {
 public:
  explicit poolAcceptance(std::shared_ptr<pharmacyShopPool> pool) : pool_(std::move(pool)) {}
  Result<shop::Config> config(const Context& ctx, const tenant::ID& pharmacy) override {
    return pool_->config(ctx, pharmacy);
  }
  // The pool returns adapters without their mode, so the mode is taken from the configuration. If
  // either call fails, its error is returned and no pair is built.
  Result<std::pair<std::shared_ptr<shop::Adapters>, shop::Mode>> boundAdapters(const Context& ctx,
                                                                               const tenant::ID& pharmacy) override {
    auto cfg = pool_->config(ctx, pharmacy);
    if (!cfg) return Fail(cfg.error());
    auto adapters = pool_->boundAdapters(ctx, pharmacy);
    if (!adapters) return Fail(adapters.error());
    return std::pair{std::move(*adapters), cfg->Mode()};
  }

 private:
  std::shared_ptr<pharmacyShopPool> pool_;
};

// The connector's change announcements on the server's change tracker.
class trackerChanges final : public telemedicine::ChangePublisher {
 public:
  explicit trackerChanges(std::shared_ptr<datachanges::Tracker> tracker) : tracker_(std::move(tracker)) {}
  // tracker_ is used without a check because dashboardOptions builds this object only when
  // rec.changes is set.
  void Publish(const tenant::ID& tenant, const std::vector<std::string>& topics) override {
    tracker_->Publish(tenant, std::span<const std::string>(topics));
  }

 private:
  std::shared_ptr<datachanges::Tracker> tracker_;
};

std::shared_ptr<http::Client> throughTraffic(const integrations& rec, std::shared_ptr<http::Client> client) {
  return rec.traffic ? rec.traffic->client(std::move(client)) : client;
}

telemedicine::ZeredivaOptions dashboardOptions(const integrations& rec, const integrationOpening& in,
                                               std::shared_ptr<telemedicine::CredentialSource> credentials,
                                               std::shared_ptr<http::Client> client) {
  telemedicine::ZeredivaOptions o;
  o.Credentials = std::move(credentials);
  o.HTTPClient = std::move(client);
  // The lambda holds its own copy of the clock pointer, since the source asks for the time after
  // the opening has returned.
  o.Now = [clock = in.inputs.clock] { return clock->Now(); };
  o.Snapshots = in.inputs.snapshots;
  // Stays empty unless the pool is a pharmacyShopPool, and then the window is the default 30 days.
  // With a pool the configuration is asked for at each call, so the window is not fixed at
  // opening.
  shopHistoryFunc shop;
  if (auto pool = std::dynamic_pointer_cast<pharmacyShopPool>(rec.shopPool)) {
    shop = [pool](const Context& ctx, const tenant::ID& pharmacy) -> Result<std::int64_t> {
      auto config = pool->config(ctx, pharmacy);
      if (!config) return Fail(config.error());
      return config->OrderHistory.Days();
    };
  }
  o.PrescriptionHistory = prescriptionHistoryWindow(std::move(shop));
  if (rec.changes) o.Changes = std::make_shared<trackerChanges>(rec.changes);
  o.SourceKey = rec.sourceKey;
  o.DocumentTransport = rec.transport;
  return o;
}

telemedicine::SimulatorOptions simulatorOptions(const integrationOpening& in, const prescriptions::SourceMode& mode) {
  telemedicine::SimulatorOptions o;
  o.Now = [clock = in.inputs.clock] { return clock->Now(); };
  o.Capabilities.Mode = mode;
  return o;
}

Error openSetupOwned(integrations& rec, const integrationOpening& in) {
  // A missing record and one of another type both give null here and end as
  // "internal.unavailable".
  auto connection = std::dynamic_pointer_cast<setupConnectionRecord>(rec.setup);
  if (!connection) return apperr::New("internal.unavailable");
  auto live =
      telemedicine::NewZerediva(dashboardOptions(rec, in, connection, throughTraffic(rec, pinnedPartnerClient())));
  if (!live) return live.error();
  auto simulator = telemedicine::NewSimulator(simulatorOptions(in, prescriptions::kModeDemo));
  // The dashboard and the simulator are both built, because the demo switch is passed as a
  // function to be asked later, not as a value read now.
  rec.rxSource = std::make_shared<setupPrescriptionSource>(
      *live, [connection](const Context& ctx) { return connection->Demo(ctx); }, simulator);
  rec.credentials = connection;
  rec.provider = "zerediva-interim";
  return {};
}

Error openStartupOwned(integrations& rec, const integrationOpening& in) {
  const config::TelemedicineConfig& settings = in.settings.Telemedicine;
  auto provider = startupProvider(settings.Provider, rec.shopMode);
  if (!provider) return provider.error();
  // Read whichever provider was chosen, so an unreadable file stops the opening even for
  // "simulator" or "off".
  auto password = readSecretFile(settings.PasswordFile, kPasswordSetting);
  if (!password) return password.error();
  auto credentials = std::make_shared<telemedicineCredentials>(
      rec.pharmacy, telemedicine::Credentials{settings.Host, settings.Email, std::move(*password)});

  telemedicine::Config config;
  config.Provider = telemedicine::Provider(*provider);
  config.Zerediva = dashboardOptions(rec, in, credentials, throughTraffic(rec, telemedicineHostClient()));
  config.Simulator = simulatorOptions(in, prescriptions::kModeDemo);
  auto source = telemedicine::New(std::move(config));
  if (!source) return source.error();
  // rec is changed only from here on, after each call that can fail has succeeded.
  rec.rxSource = std::move(*source);
  rec.credentials = credentials;
  rec.provider = *provider;
  return {};
}

}  // namespace

// An unknown name is answered with an empty record at revision 0, and nothing is stored; passing
// that 0 to Put creates the record.
Result<lease::Versioned> memoryLeaseRecords::Get(const Context& ctx, const tenant::ID& tenant, std::string_view name) {
  if (Error err = ctx.Err()) return Fail(err);
  std::lock_guard lock(mu_);
  auto it = records_.find({tenant, std::string(name)});
  if (it == records_.end()) return lease::Versioned{lease::Record{std::string(name), {}, {}}, 0};
  return it->second;
}

Error memoryLeaseRecords::Put(const Context& ctx, const tenant::ID& tenant, const lease::Record& record,
                              lease::Revision revision) {
  if (Error err = ctx.Err()) return err;
  std::lock_guard lock(mu_);
  // An unknown name gets a new entry at revision 0 here. Check and write share one lock: of two
  // writers that both read revision 4, the first stores 5 and the second gets kErrAnotherWriter.
  lease::Versioned& stored = records_[{tenant, record.Name}];
  if (stored.Revision != revision) return lease::kErrAnotherWriter;
  stored.Record = record;
  stored.Revision = revision + 1;
  return {};
}

std::function<Result<int>(const Context&, const tenant::ID&)> prescriptionHistoryWindow(shopHistoryFunc shop) {
  // The returned function asks shop anew at each call: 90 gives 90, 0 or less gives 30, and an
  // error is passed on instead of the default.
  return [shop = std::move(shop)](const Context& ctx, const tenant::ID& pharmacy) -> Result<int> {
    if (!shop) return kDefaultPrescriptionHistoryDays;
    auto days = shop(ctx, pharmacy);
    if (!days) return Fail(days.error());
    return *days > 0 ? static_cast<int>(*days) : kDefaultPrescriptionHistoryDays;
  };
}

Result<std::string> startupProvider(std::string_view configured, shop::Mode shopMode) {
  // Only surrounding blanks are forgiven: " Simulator " reaches the parser as "Simulator" and
  // fails on its capital letter.
  const std::string_view word = text::TrimSpace(configured);
  if (word.empty()) return std::string(shopMode == shop::Mode::kPartnerAPI ? "off" : "simulator");
  auto provider = telemedicine::ParseProvider(word);
  if (!provider) return Fail(errors::Errorf("VELTRANO_TELEMEDICINE_PROVIDER: %w", provider.error()));
  return provider->String();
}

Error openTelemedicine(const Context&, integrations& rec, const integrationOpening& in) {
  // Checked before anything is opened, since the Now functions use the clock without a check.
  if (!in.inputs.clock) return errors::New("app: the telemedicine connection needs a clock");
  if (Error err = in.setupOwnsTelemedicine ? openSetupOwned(rec, in) : openStartupOwned(rec, in)) return err;
  rec.dashboardPrescriptions = rec.provider == "zerediva-interim";

  std::shared_ptr<lease::Records> records = in.inputs.leases;
  // Records in memory end with the process and are unknown to others, so these leases exclude only
  // work inside this server.
  if (!records) records = std::make_shared<memoryLeaseRecords>();
  rec.leases = std::make_shared<lease::Leases>(std::move(records), mintLeaseID, time::SystemClock(), kServerLeaseTTL);
  // Wraps the same leases as rec.leases, so a name held through one is also held for the other.
  rec.rxLease = std::make_shared<inboxLease>(rec.leases);

  auto inbox = std::make_shared<prescriptions::ManualService>();
  inbox->Source = rec.rxSource;
  inbox->Lease = rec.rxLease;
  // The inbox only queues status changes; the executor registered here carries them out on the
  // same source. Without a write queue Writer stays null.
  if (rec.writes) {
    rec.writes->Register(zeredivawrites::kPrescriptionStatus,
                         std::make_shared<prescriptionStatusExecutor>(rec.rxSource));
    inbox->Writer = std::make_shared<prescriptionStatusQueue>(rec.writes);
  }
  if (auto pool = std::dynamic_pointer_cast<pharmacyShopPool>(rec.shopPool)) {
    inbox->Stock = std::make_shared<acceptanceStock>(std::make_shared<poolAcceptance>(std::move(pool)));
  }
  rec.inbox = std::move(inbox);
  return {};
}

}  // namespace veltrano::app
