/*
 * Builds the dependency records behind the HTTP API's shipping, inventory and stations areas from
 * the integrations, the store and the settings repository. Each open function fills one record,
 * and a missing source leaves its field unset or changes the behaviour, so the record itself tells
 * which features exist. Small adapters in the anonymous namespace put the station services and the
 * settings repository behind the interfaces the records expect. Pharmacy switches are passed on as
 * closures that read the settings when called. Only the shipping area can fail to open.
 */
#include "server/app/areas/areas.h"

#include <map>
#include <string>
#include <utility>

#include "server/app/orders/interim_session.h"
#include "server/app/services/stock_writes.h"
#include "server/internal/domain/inventory/stock_writes.h"
#include "server/internal/domain/shipping/coordinator.h"
#include "server/internal/domain/shipping/recovery.h"
#include "server/internal/httpapi/printprofiles.h"
#include "server/internal/integrations/carrier/carrier.h"
#include "server/internal/platform/transport/transport.h"
#include "server/internal/repository/shipping/shipping.h"
#include "server/internal/store/persistlatch/persistlatch.h"

namespace veltrano::app {
namespace {

using settingsFlag = std::pair<bool, Error> (repository::settings::Repository::*)(const Context&,
                                                                                  const tenant::ID&) const;

// A switch of the pharmacy's settings as a per-pharmacy flag.
httpapi::TenantFlag flagOf(std::shared_ptr<repository::settings::Repository> settings, settingsFlag read) {
  // The closure owns a share of the repository, so the flag stays usable after the wiring function
  // has returned. The member pointer picks the switch, and each call reads it for the pharmacy
  // asked about.
  return [settings = std::move(settings), read](const Context& ctx, const tenant::ID& pharmacy) -> Result<bool> {
    auto [on, err] = ((*settings).*read)(ctx, pharmacy);
    // A failed read is passed on as a failure rather than as false, so the caller can tell a
    // switch that is off from one that could not be read.
    if (err) return Fail(err);
    return on;
  };
}

// The station services as the API takes them.
class roomConfigs final : public httpapi::RoomConfigService {
 public:
  explicit roomConfigs(stations::RoomSettings settings) : settings_(std::move(settings)) {}
  Result<stations::RoomConfig> Config(const Context& ctx, const tenant::ID& tenant, stations::Room room) override {
    return settings_.Config(ctx, tenant, room);
  }
  Result<stations::RoomConfig> Save(const Context& ctx, const tenant::ID& tenant, stations::Room room,
                                    const stations::SavedRoomConfig& saved) override {
    return settings_.Save(ctx, tenant, room, saved);
  }

 private:
  stations::RoomSettings settings_;
};

// The print profiles, also replaced whole for the workstation's own station.
class stationPrintProfiles final : public httpapi::PrintProfileService, public httpapi::currentPrintService {
 public:
  explicit stationPrintProfiles(stations::PrintProfiles profiles) : profiles_(std::move(profiles)) {}
  Result<std::map<stations::StationID, stations::PrintProfile>> List(const Context& ctx,
                                                                     const tenant::ID& tenant) override {
    return profiles_.List(ctx, tenant);
  }
  Result<stations::PrintConfig> Resolve(const Context& ctx, const tenant::ID& tenant,
                                        const stations::StationID& station, stations::Document doc) override {
    return profiles_.Resolve(ctx, tenant, station, doc);
  }
  Result<stations::PrintProfile> Save(const Context& ctx, const tenant::ID& tenant, const stations::StationID& station,
                                      const stations::PrintProfile& profile) override {
    return profiles_.Save(ctx, tenant, station, profile);
  }

 private:
  stations::PrintProfiles profiles_;
};

class fillingProfiles final : public httpapi::FillingProfileService {
 public:
  explicit fillingProfiles(stations::FillingProfiles profiles) : profiles_(std::move(profiles)) {}
  Result<stations::FillingProfile> Resolve(const Context& ctx, const tenant::ID& tenant,
                                           const stations::StationID& station) override {
    return profiles_.Resolve(ctx, tenant, station);
  }
  Result<stations::FillingProfile> Save(const Context& ctx, const tenant::ID& tenant,
                                        const stations::StationID& station,
                                        const stations::FillingProfile& profile) override {
    return profiles_.Save(ctx, tenant, station, profile);
  }

 private:
  stations::FillingProfiles profiles_;
};

// Gives the stations the pharmacy's protocol paper size without tying them to the settings
// repository. The pointer is used unchecked, so this may only be built when there are settings.
class protocolPaper final : public stations::HouseProtocolPaper {
 public:
  explicit protocolPaper(std::shared_ptr<repository::settings::Repository> settings) : settings_(std::move(settings)) {}
  Result<stations::PaperSize> ProtocolPaper(const Context& ctx, const tenant::ID& pharmacy) override {
    return settings_->ProtocolPaper(ctx, pharmacy);
  }

 private:
  std::shared_ptr<repository::settings::Repository> settings_;
};

}  // namespace

Result<httpapi::ShippingDeps> openShipping(std::shared_ptr<store::Store> store, const integrations& rec,
                                           std::shared_ptr<repository::settings::Repository> settings,
                                           demonstrationMode demo, std::shared_ptr<time::Clock> clock) {
  // The default is set before the coordinator takes the clock, so the coordinator and deps.Now
  // share one time source.
  if (!clock) clock = time::SystemClock();
  auto labels = repository::shipping::NewLabels(store);
  auto claims = std::make_shared<repository::shipping::Recovery>(store);
  // The recoverer below gets the same labels and claims, so both work on one set of records. This
  // is the only step that can make the function fail.
  auto coordinator = shipping::NewCoordinator(rec.carrier, labels, claims, clock);
  if (!coordinator) return Fail(coordinator.error());
  // The label address comes from the partner, so it is fetched only through the guarded transport.
  auto fetcher = std::make_shared<carrier::LabelFetcher>(rec.transport ? rec.transport : transport::Transport::New());

  httpapi::ShippingDeps deps;
  deps.Labels = *coordinator;
  deps.Documents = shipping::NewRecoverer(fetcher, labels, claims, *coordinator);
  deps.Records = labels;
  deps.Operators = std::make_shared<repository::shipping::OperatorRecords>(store);
  deps.Shipments = rec.shipments;
  deps.TestMode = demo;
  deps.Now = clock;
  // The check is set only for a store that has the latch; otherwise the callback stays empty and
  // has to be tested before a call.
  if (auto* latched = store::Find<store::persistlatch::guarded>(store)) {
    deps.AssertWritable = [latch = latched->latch()](const tenant::ID& pharmacy) {
      return latch->AssertWritable(pharmacy);
    };
  }
  // The cast yields null for a missing session as well as for another kind of session, so
  // ExternalLabel exists only for a setupInterim outside a demonstration.
  if (auto lazy = std::dynamic_pointer_cast<setupInterim>(rec.interim); lazy && !rec.demo) {
    deps.ExternalLabel = [lazy](const Context& ctx, const tenant::ID& pharmacy, const orders::OrderNumber& number,
                                bool withDocument) { return lazy->ExternalLabel(ctx, pharmacy, number, withDocument); };
  }
  if (settings) deps.Analytics = flagOf(settings, &repository::settings::Repository::StaffOperatorAnalytics);
  // Unlike the optional callbacks, this one is set in each case and returns a duration rather than
  // an error: without settings, or when the read fails, it gives 24 * 180 = 4320 hours. The policy
  // is asked for at each call, not captured here.
  deps.MarkerRetention = [settings](const Context& ctx, const tenant::ID& pharmacy) {
    if (!settings) return kDefaultMarkerRetention;
    auto policy = settings->LabelRetention(ctx, pharmacy);
    if (!policy) return kDefaultMarkerRetention;
    return policy->Normalized().Marker;
  };
  return deps;
}

httpapi::InventoryDeps openInventory(const integrations& rec, std::shared_ptr<inventory::LocalCatalogue> local,
                                     std::shared_ptr<httpapi::AnalyticsRollups> rollups,
                                     std::shared_ptr<repository::settings::Repository> settings,
                                     std::shared_ptr<time::Clock> clock, std::optional<time::Zone> zone) {
  // Writing is optional for a stock source: the cast finds out whether it also implements
  // StockWriter, and gives null when it does not or when there is no source.
  auto writer = std::dynamic_pointer_cast<inventory::StockWriter>(rec.stock);
  std::shared_ptr<inventory::StockWriteService> writes;
  // A shop pool without a writer gets a code of its own; the settings switch plays no part, as
  // there is nothing to release.
  if (!writer && rec.shopPool) {
    writes = std::make_shared<inventory::StockWriteService>(nullptr, "inventory.write_unsupported");
  } else if (writer && settings) {
    // The writer is wrapped so that the pharmacy's switch is consulted when a write arrives, not
    // when the area is opened. Switching it on thus takes effect on the same service.
    auto released = std::make_shared<releasedStockWriter>(
        writer, flagOf(settings, &repository::settings::Repository::StockWritesEnabled));
    writes = std::make_shared<inventory::StockWriteService>(released, "inventory.write_disabled");
  } else {
    // Covers two cases: neither writer nor pool, where writer is null, and a writer without
    // settings, where there is no switch to ask.
    writes = std::make_shared<inventory::StockWriteService>(writer, "inventory.write_disabled");
  }

  httpapi::InventoryDeps deps;
  deps.Catalogue = rec.catalogue;
  deps.Batches = rec.batches;
  deps.Filling = rec.filling;
  deps.Reservations = rec.reservations;
  deps.Writes = std::move(writes);
  deps.Rollups = std::move(rollups);
  deps.LocalCatalogue = std::move(local);
  if (rec.shopPool) deps.Absence = "inventory.endpoint_missing";
  deps.Now = std::move(clock);
  deps.Location = zone;
  return deps;
}

// The services share the one repository, while parts is taken by value so that its members can be
// moved into the record. Without settings, ProtocolPaper stays null.
httpapi::StationsDeps openStations(std::shared_ptr<repository::stations::Repository> stations, stationParts parts) {
  httpapi::StationsDeps deps;
  deps.Intake = std::move(parts.intake);
  deps.Workflow = std::move(parts.workflow);
  deps.Rooms = std::move(parts.rooms);
  deps.Plans = std::move(parts.plans);
  deps.LabelArtwork = std::move(parts.artwork);
  deps.Stations = std::make_shared<stations::Manager>(stations);
  deps.Config = std::make_shared<roomConfigs>(stations::NewRoomSettings(stations));
  deps.Printers = std::make_shared<stationPrintProfiles>(stations::NewPrintProfiles(stations, stations));
  deps.Filling = std::make_shared<fillingProfiles>(stations::NewFillingProfiles(stations, stations));
  if (parts.settings) deps.ProtocolPaper = std::make_shared<protocolPaper>(std::move(parts.settings));
  deps.Now = std::move(parts.clock);
  return deps;
}

}  // namespace veltrano::app
