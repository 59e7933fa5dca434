// The area records of the domain wiring: shipping labels and their recovery, and the inventory with
// its released stock writes, and the stations.
#pragma once

#include <memory>
#include <optional>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/integrations/integrations.h"
#include "server/app/services/demo.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/repository/stations/stations.h"
#include "server/internal/store/store.h"

namespace veltrano::app {

// The marker retention when the settings cannot tell it.
inline constexpr time::Duration kDefaultMarkerRetention = std::chrono::hours(24 * 180);

// The label coordinator over the integrations' carrier, the recoverer over the one guarded outbound
// transport, the operator records and the label records over the store.
Result<httpapi::ShippingDeps> openShipping(std::shared_ptr<store::Store> store, const integrations& rec,
                                           std::shared_ptr<repository::settings::Repository> settings,
                                           demonstrationMode demo, std::shared_ptr<time::Clock> clock);

// The inventory area over the integrations' catalogue, batches, filling and reservations, with the
// shop's stock writes released by the pharmacy's switch.
httpapi::InventoryDeps openInventory(const integrations& rec, std::shared_ptr<inventory::LocalCatalogue> local,
                                     std::shared_ptr<httpapi::AnalyticsRollups> rollups,
                                     std::shared_ptr<repository::settings::Repository> settings,
                                     std::shared_ptr<time::Clock> clock, std::optional<time::Zone> zone);

// What the stations area takes beside the stations repository.
struct stationParts {
  std::shared_ptr<repository::settings::Repository> settings;
  std::shared_ptr<httpapi::RoomOrderReader> rooms;
  std::shared_ptr<httpapi::WorkflowReader> workflow;
  std::shared_ptr<httpapi::OrderIntakeApprovals> intake;
  std::shared_ptr<httpapi::BatchProductionPlanner> plans;
  std::shared_ptr<httpapi::LabelArtworkSource> artwork;
  std::shared_ptr<time::Clock> clock;
};

// The stations, their rooms and print and filling profiles over the stations repository; the write queue
// and the workstation are the composition's.
httpapi::StationsDeps openStations(std::shared_ptr<repository::stations::Repository> stations, stationParts parts);

}  // namespace veltrano::app
