/*
 * Opens the integrations beside the shop and telemedicine as steps over one shared record. A step
 * reads what earlier steps left there, builds its parts from that and the opening's settings, and
 * stores the result back, so order matters. The interim step fills rec.interim, rec.cancel and
 * rec.cancelMutations, which the filling, history and cancellation steps then read. The small
 * adapters bind the shop on each call, not at opening, so an unbound pharmacy fails the call and
 * not the start. Failures come back as the step's Error.
 */
#include "server/app/integrations/integration_openers.h"

#include <string>

#include "base/text.h"
#include "server/app/administration/server_mail.h"
#include "server/app/common/secrets.h"
#include "server/app/cycles/analytics_history.h"
#include "server/app/integrations/setup_prescriptions.h"
#include "server/app/services/catalogue_enrichment.h"
#include "server/app/services/mutations.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/interim/interim.h"
#include "server/internal/integrations/release/approvers.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/platform/transport/transport.h"

namespace veltrano::app {
namespace {

// Null when there is no pool or when it is another kind of shopPool. Steps that need bind, config
// or rehearsing must use this cast, while the rest take rec.shopPool as it is.
std::shared_ptr<pharmacyShopPool> poolOf(const integrations& rec) {
  return std::dynamic_pointer_cast<pharmacyShopPool>(rec.shopPool);
}

// Null without a setup connection, which tells the receiving opener that no setup record takes
// part. Without an identity the native flag is false, and hasRecords depends only on whether the
// inputs carry a setup repository.
std::shared_ptr<setupConnectionSeams> seamsOfSetup(const integrations& rec, const integrationOpening& in) {
  auto connection = std::dynamic_pointer_cast<setupConnectionRecord>(rec.setup);
  if (!connection) return nullptr;
  return std::make_shared<setupConnectionSeams>(connection, rec.identity && rec.identity->native(),
                                                in.inputs.setup != nullptr);
}

// The lots of the setup-owned interim transport.
class setupInterimLots final : public shop::LotSource, public shop::VariantLotSource {
 public:
  explicit setupInterimLots(std::shared_ptr<setupInterim> interim) : interim_(std::move(interim)) {}
  Result<std::vector<shop::Lot>> Lots(const Context& ctx, const tenant::ID& pharmacy, const std::string& productID,
                                      inventory::Kind kind) const override {
    return interim_->Lots(ctx, pharmacy, productID, kind);
  }
  Result<std::vector<shop::Lot>> VariantLots(const Context& ctx, const tenant::ID& pharmacy,
                                             const std::string& variantID, inventory::Kind kind) const override {
    return interim_->VariantLots(ctx, pharmacy, variantID, kind);
  }

 private:
  // Shared, so the interim lives as long as any filling that still reads lots from it.
  std::shared_ptr<setupInterim> interim_;
};

// The setup's interim is preferred and wrapped. Otherwise the canceller serves if it is also a lot
// source, and the result is null if it is not. Because wirePartnerCancellation replaces
// rec.cancel, the step order decides which object is cast here.
std::shared_ptr<shop::LotSource> interimLotsOf(const integrations& rec) {
  if (auto lazy = std::dynamic_pointer_cast<setupInterim>(rec.interim)) return std::make_shared<setupInterimLots>(lazy);
  return std::dynamic_pointer_cast<shop::LotSource>(rec.cancel);
}

}  // namespace

// Narrows a full binding to its adapters and mode. The mode belongs to this pharmacy's binding and
// can differ from rec.shopMode.
Result<std::pair<std::shared_ptr<shop::Adapters>, shop::Mode>> poolAcceptance::boundAdapters(
    const Context& ctx, const tenant::ID& pharmacy) {
  auto bound = pool_->bind(ctx, pharmacy);
  if (!bound) return Fail(bound.error());
  return std::pair{bound->adapters, bound->mode};
}

Result<setup::Config> setupConnectionSeams::load(const Context& ctx, const tenant::ID& pharmacy) {
  auto loaded = connection_->load(ctx, pharmacy);
  if (!loaded) return Fail(loaded.error());
  setup::Config cfg;
  // Only Demo is carried over. Every other field of the returned config keeps its default, so a
  // caller must not read the tenant or the like from it.
  cfg.Demo = loaded->demo;
  return cfg;
}

Result<shop::Config> setupConnectionSeams::Shop(const Context& ctx, const tenant::ID& pharmacy) {
  return connection_->Shop(ctx, pharmacy);
}

Result<shop::ShipmentAnswer> shopShipments::CreateShipment(const Context& ctx, const tenant::ID& pharmacy,
                                                           std::string_view number, std::string body) const {
  auto adapters = pool_->boundAdapters(ctx, pharmacy);
  // Failures up to the missing postage surface are marked NotSent, so the carrier client can tell
  // that no request left. The answer of postage->CreateShipment goes back unmarked, since by then
  // a request may have gone out.
  if (!adapters) return Fail(shop::NotSent(adapters.error()));
  auto postage = (*adapters)->Postage();
  if (!postage) {
    return Fail(shop::NotSent(apperr::New("partner.shipment_unsupported")));
  }
  return postage->CreateShipment(ctx, pharmacy, number, std::move(body));
}

// Binds anew for each cancellation. A bind failure is passed on unchanged, while a shop without a
// canceller gives the order domain's own unsupported code.
Error partnerCanceller::CancelOrder(const Context& ctx, const tenant::ID& tenant, const orders::CancelTarget& target,
                                    const orders::CancelOptions& options) {
  auto adapters = pool_->boundAdapters(ctx, tenant);
  if (!adapters) return adapters.error();
  auto canceller = (*adapters)->Canceller();
  if (!canceller) return orders::OrderError(orders::kCodeCancelUnsupported).ToError();
  return canceller->CancelOrder(ctx, tenant, target, options);
}

heldMailCatalogueFunc heldMailCatalogueOf(const integrations& rec) {
  // Captures the record's address, so the record must stay in place while the function is in use.
  // The flag separates a missing catalogue from one that is merely empty.
  return [rec = &rec](const Context& ctx, const tenant::ID& pharmacy) -> std::pair<customermail::Catalogue, bool> {
    auto held = heldMailCatalogue(*rec, ctx, pharmacy);
    if (!held) return {customermail::Catalogue{}, false};
    return {std::move(*held), true};
  };
}

Error preferredCatalogueStep(const Context& ctx, integrations& rec, const integrationOpening& in) {
  (void)ctx;
  (void)in;
  auto dashboard = zeredivaBehind(rec.rxSource);
  // Needs both the dashboard behind rxSource and an existing catalogue, so it belongs after the
  // steps that set them; otherwise it changes nothing. A second run would wrap the catalogue
  // again.
  if (!dashboard || !rec.catalogue) return Error();
  rec.catalogue = std::make_shared<preferredCatalogue>(rec.catalogue, std::make_shared<dashboardCatalogue>(dashboard));
  return Error();
}

Error openInterimStep(const Context& ctx, integrations& rec, const integrationOpening& in) {
  (void)ctx;
  auto pool = poolOf(rec);
  interimInputs parts;
  parts.pharmacy = rec.pharmacy;
  // Without a clock in the inputs, now stays an empty function and openInterim has to cope with
  // that.
  if (auto clock = in.inputs.clock) parts.now = [clock] { return clock->Now(); };
  parts.setup = seamsOfSetup(rec, in);
  parts.settings = in.settings.Telemedicine;
  parts.setupOwnsTelemedicine = in.setupOwnsTelemedicine;
  if (auto adapter = zeredivaBehind(rec.rxSource)) parts.dashboard = zeredivaDashboards(std::move(adapter));
  parts.pool = pool != nullptr;
  parts.held = heldMailCatalogueOf(rec);
  // Both functions hold their own reference to the pool, and they stay empty when rec.shopPool is
  // not a pharmacyShopPool.
  if (pool) {
    parts.rehearsing = [pool](const Context& c, const tenant::ID& p) { return pool->rehearsing(c, p); };
    parts.history = [pool](const Context& c, const tenant::ID& p) -> Result<shop::OrderHistoryWindow> {
      // The history window is asked for at each call, so a config failure reaches that caller and
      // does not fail the opening.
      auto cfg = pool->config(c, p);
      if (!cfg) return Fail(cfg.error());
      return cfg->OrderHistory;
    };
  }
  auto opened = openInterim(parts);
  if (!opened) return opened.error();
  // A null result without an error means no interim session applies. The record is then left as it
  // was, and that counts as success.
  if (!*opened) return Error();
  rec.interim = (*opened)->seam;
  rec.cancel = (*opened)->canceller;
  rec.interimDryRun = (*opened)->dryRun;
  // One mutations object serves both cancellations and status writes, with the session's own
  // dry-run flag.
  auto mutations = std::make_shared<dashboardOrderMutations>(rec.shopPool, (*opened)->dryRun);
  rec.cancelMutations = mutations;
  rec.orderWriter = std::make_shared<coordinatedOrderWriter>((*opened)->statusWriter, mutations);
  return Error();
}

Error attachFillingStep(const Context& ctx, integrations& rec, const integrationOpening& in) {
  (void)ctx;
  fillingAttachment parts;
  parts.shopMode = rec.shopMode;
  if (auto pool = poolOf(rec)) parts.pool = std::make_shared<poolAcceptance>(pool);
  // Reads rec.interim, so this step must follow openInterimStep; run earlier, the filling would be
  // told there is no interim.
  parts.interim = rec.interim != nullptr;
  parts.interimLots = interimLotsOf(rec);
  // The filling reads the dashboard connector itself, also behind the setup's prescription source.
  if (auto dashboard = zeredivaBehind(rec.rxSource)) {
    parts.prescriptions = dashboard;
  } else {
    parts.prescriptions = rec.rxSource;
  }
  parts.setup = seamsOfSetup(rec, in);
  parts.clock = in.inputs.clock;
  rec.filling = attachFillingSource(parts);
  return Error();
}

Error historySourceStep(const Context& ctx, integrations& rec, const integrationOpening& in) {
  (void)ctx;
  // Passes on the interim and the telemedicine credentials as they stand now, so both must have
  // been set by then.
  return openAnalyticsHistory(rec, in, rec.interim, rec.rxCredentials);
}

Error wirePartnerCancellation(const Context& ctx, integrations& rec, const integrationOpening& in) {
  (void)ctx;
  // The switch is read before the shop is looked at, so an unreadable word such as "maybe" is an
  // error even where nothing would be wired.
  auto dryRun = interimDryRun(in.settings.Telemedicine.DashboardDryRun);
  if (!dryRun) return dryRun.error();
  if (!rec.shopPool || rec.shopMode != shop::Mode::kPartnerAPI || *dryRun) return Error();
  auto partner = std::make_shared<partnerCanceller>(rec.shopPool);
  rec.partnerCancel = partner;
  // Null when no interim is open or it cannot cancel. The route still takes plain cancellations
  // then, but refuses one that asks for a mail.
  auto dashboard = std::dynamic_pointer_cast<orders::Canceller>(rec.interim);
  rec.cancel = orders::NewCancelRoute(partner, std::move(dashboard));
  // Keeps the mutations openInterimStep made. A new one gets false because a dry run has already
  // returned above.
  if (!rec.cancelMutations) rec.cancelMutations = std::make_shared<dashboardOrderMutations>(rec.shopPool, false);
  return Error();
}

Error openCarrier(const Context& ctx, integrations& rec, const integrationOpening& in) {
  (void)ctx;
  const bool live = rec.shopMode == shop::Mode::kPartnerAPI && rec.shopPool != nullptr;
  std::string kind(text::TrimSpace(in.settings.Carrier));
  // A blank setting picks the partner API only for a live shop outside a demonstration. With
  // rec.demo set, even a live mode gives "simulated".
  if (kind.empty()) kind = !rec.demo && live ? "partner-api" : "simulated";
  std::shared_ptr<carrier::ShipmentEndpoint> endpoint;
  // The endpoint stays null unless the kind matches exactly and the shop is live. ClientFor then
  // refuses a partner client, which is how "partner-api" beside a simulated shop becomes an error.
  if (kind == "partner-api" && live) endpoint = std::make_shared<shopShipments>(rec.shopPool);
  auto fetcher = std::make_shared<carrier::LabelFetcher>(rec.transport ? rec.transport : transport::Transport::New());
  carrier::Clock now;
  if (auto clock = in.inputs.clock) now = [clock] { return clock->Now(); };
  auto client = carrier::ClientFor(kind, endpoint, in.settings.CarrierDryRun, fetcher, now, nullptr);
  if (!client) {
    // This longer message is for a pool in the wrong mode, where the shop setting is the likely
    // cause. Other refusals, such as an unknown word, get the short form.
    if (kind == "partner-api" && rec.shopPool && rec.shopMode != shop::Mode::kPartnerAPI) {
      return errors::Errorf(
          "VELTRANO_CARRIER=%s needs the live shop, and VELTRANO_SHOP_MODE says %s, which offers no shipment "
          "endpoint: %w",
          kind, std::string(rec.shopMode == shop::Mode::kSimulated ? "simulated" : "off"), client.error());
    }
    return errors::Errorf("VELTRANO_CARRIER: %w", client.error());
  }
  rec.carrier = *client;
  // The recorded kind comes from the client actually built, not from the configured word.
  rec.carrierKind = dynamic_cast<const carrier::PartnerShipments*>(client->get()) ? "partner-api" : "simulated";
  return Error();
}

Result<chosenRegistry> releaseRegistry(const std::vector<release::SimulatedAccount>& accounts,
                                       std::string_view releaseKey, std::shared_ptr<release::Registry> reauth) {
  // Accounts from the file win over the re-authenticator. The release key is checked only on the
  // simulated path below, where an empty account list gives a registry that approves nobody.
  if (accounts.empty() && reauth) return chosenRegistry{std::move(reauth), true};
  auto simulated = release::NewSimulatedRegistry(releaseKey, accounts);
  if (!simulated) return Fail(simulated.error());
  return chosenRegistry{*simulated, !accounts.empty()};
}

Error openRelease(const Context& ctx, integrations& rec, const integrationOpening& in) {
  (void)ctx;
  const config::ReleaseConfig& options = in.settings.Release;
  auto accounts = readReleaseAccounts(options.AccountsFile);
  if (!accounts) return accounts.error();
  auto token = readSecretFile(options.AgentTokenFile, kAgentTokenFileName);
  if (!token) return token.error();
  // Without a station key the release key is an empty string, passed on to the registry and to
  // release::Open.
  const std::string releaseKey = rec.stationKey ? std::string(rec.stationKey->View()) : std::string();
  auto registry = releaseRegistry(*accounts, releaseKey, in.inputs.reauth);
  if (!registry) return registry.error();

  release::Config cfg;
  cfg.QESDisabled = options.QESDisabled;
  cfg.AgentURL = options.AgentURL;
  cfg.AgentToken = std::move(*token);
  cfg.CardReaderVerified = options.CardReaderVerified;
  release::Deps deps;
  if (auto clock = in.inputs.clock) deps.Now = [clock] { return clock->Now(); };
  deps.ReleaseKey = releaseKey;
  deps.Registry = registry->registry;
  auto adapters = release::Open(cfg, deps);
  if (!adapters) return adapters.error();
  // The record is written only once everything has opened, so an earlier error leaves release and
  // approves untouched.
  rec.release = std::move(*adapters);
  rec.approves = registry->approves;
  return Error();
}

}  // namespace veltrano::app
