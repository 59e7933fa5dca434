/*
 * Decides who the pharmacy is, then fills one integrations record by running a table of opener
 * functions over it. openIntegrations first settles the source key, the identity, the setup
 * connection and the pharmacy, because the openers receive a record that already holds them. Its
 * steps then share that record, and conditions between them read what earlier steps wrote, so
 * their order matters. The first error ends the opening and the caller gets no record.
 * productionIntegrationOpeners supplies the real table, while announce and shopSource only read a
 * finished record.
 */
#include "server/app/integrations/integrations.h"

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/text.h"
#include "server/app/cardstation/cardstation.h"
#include "server/app/integrations/integration_openers.h"
#include "server/app/integrations/mail_cache.h"
#include "server/app/integrations/setup_connection.h"
#include "server/app/integrations/shop_opening.h"
#include "server/app/integrations/telemedicine_opening.h"
#include "server/app/scale/prover.h"
#include "server/app/services/demo.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/surfaces.h"

namespace veltrano::app {

namespace {

Error notBuilt(std::string_view what) {
  // The code goes out as the error and the wrapped text names the gap: an empty openCarrier gives
  // "app: the carrier opener is not built yet".
  return apperr::New("internal.not_implemented")
      .Wrap(errors::Errorf("app: the %s is not built yet", std::string(what)));
}

// Runs a step of the record; an opener nobody built fails the opening.
Error runStep(const integrationStep& step, std::string_view what, const Context& ctx, integrations& rec,
              const integrationOpening& in) {
  // Calling an empty std::function would throw std::bad_function_call; the test turns that into an
  // ordinary error.
  if (!step) return notBuilt(what);
  return step(ctx, rec, in);
}

// An ID without text stands for "no pharmacy", the state openIntegrations starts from.
bool isEmpty(const tenant::ID& id) { return id.String().empty(); }

constexpr std::string_view kDemonstration = "simulated (demonstration)";
constexpr std::string_view kNoApprover = "none: nobody can approve a release (VELTRANO_RELEASE_ACCOUNTS_FILE)";

}  // namespace

Result<telemedicine::SourceKeyFunc> sourceKeyOf(std::string_view masterKey) {
  // A master key that cannot be used fails here, during the opening, and not at the first lookup
  // of a source key.
  auto key = crypto::NewMasterKey(masterKey);
  if (!key) return Fail(key.error());
  auto ring = crypto::NewKeyring(*key);
  if (!ring) return Fail(ring.error());
  // The key ring moves into the returned function, which therefore owns it and can outlive this
  // call. The context is not needed, as the key comes from the ring and the pharmacy alone.
  return telemedicine::SourceKeyFunc([ring = std::move(*ring)](const Context&, const tenant::ID& pharmacy) {
    return ring.SourceIdentityKey(pharmacy);
  });
}

Result<std::optional<tenant::ID>> configuredPharmacy(std::string_view text) {
  // Blank text is a success holding an empty optional, so a caller checks twice: first for an
  // error, then for a value.
  if (text::TrimSpace(text).empty()) return std::optional<tenant::ID>();
  auto id = tenant::Parse(text);
  if (!id) return Fail(errors::Errorf("VELTRANO_PHARMACY: %w", id.error()));
  return std::optional<tenant::ID>(*id);
}

Result<shop::Mode> forcedShopMode(std::string_view text) {
  // Surrounding blanks are dropped but case counts: " simulated " selects the simulated shop,
  // while "Simulated" reaches the error below, which quotes the text untrimmed.
  const std::string_view mode = text::TrimSpace(text);
  if (mode.empty()) return shop::Mode::kNone;
  if (mode == "simulated") return shop::Mode::kSimulated;
  if (mode == "partner-api") return shop::Mode::kPartnerAPI;
  return Fail(errors::Errorf(
      "VELTRANO_SHOP_MODE: unknown source %q (want %q or %q; switch the shop off with VELTRANO_SHOP_DISABLED)",
      std::string(text), std::string("simulated"), std::string("partner-api")));
}

std::string shopSource(const integrations* rec) {
  // No record and a record without a shop read the same to callers.
  if (rec == nullptr) return "off";
  switch (rec->shopMode) {
    case shop::Mode::kPartnerAPI: return "partner-api";
    case shop::Mode::kSimulated: return "demo";
    default: return "off";
  }
}

void announce(const integrations* rec, const log::Logger* logger) {
  if (logger == nullptr || rec == nullptr) return;
  const release::Mode releaseMode = rec->release ? rec->release->Mode : release::Mode{};
  std::vector<std::string> simulated;
  // A demonstration marks shop and telemedicine as simulated whatever their own mode says; carrier
  // and release go by their own values. With demo set and carrierKind "simulated", the list is
  // "shop, telemedicine, carrier" if the release is not simulated, and the entry is a warning.
  if (rec->shopMode == shop::Mode::kSimulated || rec->demo) simulated.emplace_back("shop");
  if (rec->provider == "simulator" || rec->demo) simulated.emplace_back("telemedicine");
  if (rec->carrierKind == "simulated") simulated.emplace_back("carrier");
  if (releaseMode == release::Mode::kSimulated) simulated.emplace_back("release (simulated eHBA)");

  const log::Level level = simulated.empty() ? log::Level::Info : log::Level::Warn;
  std::string message = "foreign systems";
  if (!simulated.empty()) {
    message = "SIMULATED foreign systems are serving: ";
    for (std::size_t i = 0; i < simulated.size(); ++i) message += (i == 0 ? "" : ", ") + simulated[i];
    message += ". Nothing they show came from a shop, a telemedicine platform, a carrier or a card reader";
  }
  // The fields repeat the state per system, live ones included, whereas the message names only the
  // simulated ones. In a demonstration the fixed text replaces the shop mode and the provider.
  logger->Log(Context(), level, message,
              log::String("shop", rec->demo ? std::string(kDemonstration) : shop::String(rec->shopMode)),
              log::String("shopApiVersion", std::string(config::kShopAPIVersion)),
              log::String("telemedicine", rec->demo ? std::string(kDemonstration) : rec->provider),
              log::String("carrier", rec->carrierKind), log::String("release", release::String(releaseMode)),
              log::String("releaseApproval", rec->approves ? std::string("configured") : std::string(kNoApprover)));
}

// Openers whose signature already fits are assigned directly; the lambdas supply arguments that
// the table's signatures do not carry.
integrationOpeners productionIntegrationOpeners() {
  integrationOpeners o;
  o.setupConnection = [](const setupConnectionInputs& in) -> Result<std::shared_ptr<app::setupConnection>> {
    setupConnectionParts parts;
    parts.repo = in.setup;
    parts.identity = in.identity;
    parts.settings = in.settings;
    parts.traffic = in.traffic;
    parts.pinnedClient = in.partnerClient;
    // Only the store's server-management records hold a staged configuration.
    if (in.identity && in.identity->native()) {
      if (auto records =
              std::dynamic_pointer_cast<servermanagement::StoreReadRepository>(in.identity->boundRepository())) {
        // The captured pointer keeps the repository alive, and each call loads again instead of
        // reusing an earlier answer. With another kind of repository, staged stays empty.
        parts.staged = [records](const Context& ctx) { return records->Load(ctx); };
      }
    }
    auto record = std::make_shared<setupConnectionRecord>(std::move(parts));
    // The traffic outlives the connection; it must not keep it alive.
    if (auto traffic = std::dynamic_pointer_cast<partnerTraffic>(in.traffic)) {
      traffic->setSiteLookup([weak = std::weak_ptr<setupConnectionRecord>(record)](const Context& ctx) {
        // Locking keeps the connection alive for the length of one lookup. Once it is gone, the
        // lookup answers with a default siteFound instead of touching a destroyed object.
        auto connection = weak.lock();
        return connection ? connection->siteCredential(ctx) : siteFound{};
      });
    }
    return std::shared_ptr<app::setupConnection>(std::move(record));
  };
  o.setupOwnsShop = setupOwnsShop;
  o.setupOwnsTelemedicine = setupOwnsTelemedicine;
  o.validateShopOverride = validateSetupShopOverride;
  o.validateTelemedicineOverride = validateSetupTelemedicineOverride;
  o.openShop = [](const Context& ctx, integrations& rec, const integrationOpening& in) -> Error {
    // The mode is read from the settings already adjusted for a demonstration, and an unknown word
    // stops the opening before the shop is touched.
    auto forced = forcedShopMode(in.settings.Shop.Mode);
    if (!forced) return forced.error();
    return openShop(ctx, rec, in, *forced);
  };
  o.openTelemedicine = openTelemedicine;
  o.preferredCatalogue = preferredCatalogueStep;
  o.openInterim = openInterimStep;
  o.attachFillingSource = attachFillingStep;
  o.wireUISnapshots = [](const Context&, integrations& rec, const integrationOpening& in) -> Error {
    // The cast gives null when there is no snapshot store or it is of another type; that null is
    // passed on, and the step still reports success.
    wireUISnapshots(rec, in.inputs.clock,
                    std::dynamic_pointer_cast<const foreignsnapshots::Store>(in.inputs.snapshots));
    return {};
  };
  o.historySource = historySourceStep;
  o.wirePartnerCancellation = wirePartnerCancellation;
  o.openCarrier = openCarrier;
  o.openRelease = openRelease;
  o.openPrinters = openPrinters;
  o.storedDevices = storedDevices;
  o.openScale = [](const Context& ctx, std::shared_ptr<time::Clock> clock, const config::ScaleConfig& cfg,
                   const setup::Devices& devices) {
    return newRunningScale(ctx, std::move(clock), openScaleWithCloser, systemScaleProver(), cfg, devices,
                           log::Default());
  };
  o.openCardStation = openCardStation;
  return o;
}

Result<std::shared_ptr<integrations>> openIntegrations(const Context& ctx, const integrationInputs& in,
                                                       const integrationOpeners& openers) {
  // Clock and zone are checked before anything is built, so a missing one costs no partial work.
  if (!in.clock) return Fail(errors::New("app: the foreign systems need a clock"));
  if (!in.zone) return Fail(errors::New("app: the foreign systems need the pharmacy's time zone"));

  // Shared by every opener that takes them; none derives or builds its own.
  auto sourceKey = sourceKeyOf(in.masterKey);
  if (!sourceKey) return Fail(sourceKey.error());

  // The identity comes before the connection, which receives it. Its native() answer then steers
  // the rest: whether the pharmacy setting is read, whether overrides are checked and whether
  // local devices open.
  auto identity =
      in.identity ? in.identity : std::make_shared<installationIdentitySource>(false, in.setup, nullptr, nullptr);
  if (!openers.setupConnection) return Fail(notBuilt("setup connection"));
  auto connection =
      openers.setupConnection(setupConnectionInputs{in.setup, in.settings, identity, in.traffic, in.partnerClient});
  if (!connection) return Fail(connection.error());
  const bool native = identity->native();

  tenant::ID configured;
  // A native server does not even parse the pharmacy setting, so malformed text there cannot stop
  // it.
  if (!native) {
    auto c = configuredPharmacy(in.integrationSettings.Pharmacy);
    if (!c) return Fail(c.error());
    if (*c) configured = **c;
  }

  if (!openers.setupOwnsShop) return Fail(notBuilt("setup shop ownership check"));
  if (!openers.setupOwnsTelemedicine) return Fail(notBuilt("setup telemedicine ownership check"));
  const bool ownsShop = openers.setupOwnsShop(in.integrationSettings.Shop);
  const bool ownsTelemedicine = openers.setupOwnsTelemedicine(in.integrationSettings.Telemedicine);
  // Owning either the shop or telemedicine is enough for the setup record's pharmacy to count.
  const bool inCharge = native || ownsShop || ownsTelemedicine;

  tenant::ID pharmacy = configured;
  if (inCharge) {
    auto bound = (*connection)->boundPharmacy(ctx);
    if (!bound) return Fail(bound.error());
    if (*bound) {
      // With A configured and B bound, the opening fails instead of picking one. With nothing
      // configured, B is used; with A configured and nothing bound, A stays.
      if (!isEmpty(configured) && !(configured == **bound)) return Fail(pharmacyMismatch(configured, **bound));
      pharmacy = **bound;
    }
  }

  // The override checks need the settled pharmacy, so they follow the binding. They see the
  // settings as given, before the demonstration adjusts them.
  if (in.setup && !native) {
    if (!openers.validateShopOverride) return Fail(notBuilt("shop override check"));
    if (!openers.validateTelemedicineOverride) return Fail(notBuilt("telemedicine override check"));
    if (Error err = openers.validateShopOverride(pharmacy, in.integrationSettings.Shop)) return Fail(err);
    if (Error err = openers.validateTelemedicineOverride(pharmacy, in.integrationSettings.Telemedicine))
      return Fail(err);
  }

  auto pharmacies = std::make_shared<installationPharmacies>();
  pharmacies->configured = pharmacy;
  pharmacies->authoritative = native;
  // The configured field is the answer at opening time, while resolve asks the connection again on
  // each call. If the settings claim ownership but a non-native server has no setup record,
  // resolve stays empty.
  if (inCharge && (native || in.setup)) {
    pharmacies->resolve = [conn = *connection](const Context& c) { return conn->boundPharmacy(c); };
  }

  auto demo = demonstrationMark(native ? nullptr : in.setup);
  if (!demo) return Fail(demo.error());
  const config::Integrations settings = seamsOf(*demo, in.integrationSettings);

  auto rec = std::make_shared<integrations>();
  rec->identity = identity;
  rec->traffic = in.traffic;
  rec->pharmacy = pharmacy;
  rec->pharmacies = pharmacies;
  rec->stationKey = in.stationKey;
  rec->settings = in.settings;
  rec->writes = in.writes;
  rec->changes = in.changes;
  rec->demo = *demo;
  rec->sourceKey = std::move(*sourceKey);
  rec->transport = transport::Transport::New();
  rec->searchRunner = std::make_shared<sync::TaskRunner>();
  rec->setup = *connection;
  // A store of another type leaves this null, though the openers still see it through the inputs.
  rec->partnerSnapshots = std::dynamic_pointer_cast<foreignsnapshots::Store>(in.snapshots);

  // Stateless, so one value serves every pharmacy and outlives every pool.
  static const shop::AdapterSurfaces surfaces;
  // The opening holds references to the local settings and to the caller's inputs, so an opener
  // must copy whatever it keeps beyond its own run.
  const integrationOpening opening{settings, in, ownsShop, ownsTelemedicine, &surfaces};
  const auto step = [&](const integrationStep& fn, std::string_view what) {
    return runStep(fn, what, ctx, *rec, opening);
  };

  if (Error err = step(openers.openShop, "shop opener")) return Fail(err);
  if (Error err = step(openers.openTelemedicine, "telemedicine opener")) return Fail(err);
  // This can only be decided after both openers above have run, as it reads the shop's and
  // telemedicine's results. When the condition fails, an empty preferredCatalogue goes unnoticed.
  if (rec->shopMode == shop::Mode::kPartnerAPI && rec->shopPool && rec->dashboardPrescriptions && rec->catalogue) {
    if (Error err = step(openers.preferredCatalogue, "preferred catalogue")) return Fail(err);
  }
  if (Error err = step(openers.openInterim, "interim dashboard opener")) return Fail(err);
  if (Error err = step(openers.attachFillingSource, "filling source")) return Fail(err);
  if (Error err = step(openers.wireUISnapshots, "interface snapshot wiring")) return Fail(err);
  // History needs a live partner shop with a range source and a snapshot store; a demonstration is
  // excluded even when the mode is kPartnerAPI.
  if (rec->rangeSource && rec->shopPool && in.snapshots && rec->shopMode == shop::Mode::kPartnerAPI && !rec->demo) {
    if (Error err = step(openers.historySource, "analytics history source")) return Fail(err);
  }
  if (Error err = step(openers.wirePartnerCancellation, "partner cancellation")) return Fail(err);
  if (Error err = step(openers.openCarrier, "carrier opener")) return Fail(err);
  if (Error err = step(openers.openRelease, "release opener")) return Fail(err);

  // The server of a paired installation drives no printers, scale or card station itself.
  if (native) return rec;

  if (!openers.openPrinters) return Fail(notBuilt("printer opener"));
  // This opener returns a plain pair, so unlike the scale and card station it has no way to fail
  // the opening.
  std::tie(rec->printers, rec->printerKind) = openers.openPrinters(settings.Printing.Mode, in.clock);

  // Both are checked together because the scale is opened from the stored devices; either one
  // missing is reported as the scale opener.
  if (!openers.storedDevices || !openers.openScale) return Fail(notBuilt("scale opener"));
  // The setup record is optional here, so storedDevices can receive null, and it gets no ownership
  // of the record.
  const setup::Devices devices = openers.storedDevices(ctx, in.setup.get());
  auto scale = openers.openScale(ctx, in.clock, settings.Scale, devices);
  if (!scale) return Fail(scale.error());
  rec->scale = *scale;
  // A successful opening may still hold no scale, which counts as not simulated.
  rec->scaleSimulated = rec->scale && rec->scale->simulated();

  if (!openers.openCardStation) return Fail(notBuilt("card station opener"));
  auto card = openers.openCardStation(settings.Release);
  if (!card) return Fail(card.error());
  rec->cardStation = *card;
  return rec;
}

}  // namespace veltrano::app
