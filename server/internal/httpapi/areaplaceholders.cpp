// The areas whose handlers are not built yet: each registers its group's routes, and every route
// answers "internal.unavailable" until the area's own handlers take its place.
#include "server/internal/httpapi/domainroutes.h"

namespace veltrano::httpapi {

void RegisterBatchProduction(recordingMux& mux, std::shared_ptr<const BatchProductionDeps>) {
  registerPendingArea(mux, "batch-production");
}

void RegisterInventory(recordingMux& mux, std::shared_ptr<const InventoryDeps>) {
  registerPendingArea(mux, "inventory");
}

void RegisterShipping(recordingMux& mux, std::shared_ptr<const ShippingDeps>) { registerPendingArea(mux, "shipping"); }

void RegisterStations(recordingMux& mux, std::shared_ptr<const StationsDeps>) { registerPendingArea(mux, "stations"); }

void RegisterPrescriptions(recordingMux& mux, std::shared_ptr<ZeredivaWriteQueue>, std::shared_ptr<WorkflowReader>,
                           std::shared_ptr<PrescriptionAssignment>, std::shared_ptr<const OrdersDeps>,
                           std::shared_ptr<PrescriptionInbox>, std::optional<log::Logger>) {
  registerPendingArea(mux, "prescriptions");
}

void RegisterDashboard(recordingMux& mux, std::shared_ptr<const OrdersDeps>, std::shared_ptr<const PrescriptionsDeps>,
                       std::shared_ptr<datachanges::Tracker>) {
  registerPendingArea(mux, "dashboard");
}

void RegisterWeighing(recordingMux& mux, std::shared_ptr<const WeighingDeps>) { registerPendingArea(mux, "weighing"); }

void RegisterScale(recordingMux& mux, std::shared_ptr<ScaleControl>, std::shared_ptr<ScaleBench>,
                   std::function<std::shared_ptr<ScaleBench>()>, bool, std::shared_ptr<time::Clock>,
                   std::shared_ptr<ScaleCommission>) {
  registerPendingArea(mux, "scale");
}

void RegisterAnalytics(recordingMux& mux, std::shared_ptr<const AnalyticsDeps>) {
  registerPendingArea(mux, "analytics");
}

void RegisterPrint(recordingMux& mux, std::shared_ptr<PrinterTestService>, std::shared_ptr<PrintService>,
                   std::shared_ptr<PrintHistory>, std::shared_ptr<PrintBench>, PrintSeam,
                   std::shared_ptr<LabelArtworkSource>) {
  registerPendingArea(mux, "print");
}

void RegisterSettings(recordingMux& mux, bool, bool, bool, std::shared_ptr<SettingsService>,
                      std::shared_ptr<PartnerAPIKeyTest>, std::shared_ptr<PartnerLoginTest>,
                      std::shared_ptr<PartnerPharmacySync>, std::shared_ptr<LogoService>,
                      std::shared_ptr<StaffRecords>) {
  registerPendingArea(mux, "settings");
}

void RegisterStaff(recordingMux& mux, bool, std::shared_ptr<StaffRecords>, std::shared_ptr<auth::StaffSigner>,
                   std::shared_ptr<StationTimeouts>, std::shared_ptr<auth::Throttle>) {
  registerPendingArea(mux, "staff");
}

void RegisterConsumables(recordingMux& mux, std::shared_ptr<ConsumablesService>) {
  registerPendingArea(mux, "consumables");
}

}  // namespace veltrano::httpapi
