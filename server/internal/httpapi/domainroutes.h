// The route groups of the working areas and of the plug-ins, mounted into the API router. Every group
// names the exact routes its registration must register; a difference stops the build of the handler.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/handler.h"

namespace veltrano::httpapi {

// The private copy of DomainDeps that the groups share: its references filled with the defaults.
struct domainRecords {
  // The copy's orders record, the one every defaulted reference points to.
  std::shared_ptr<const OrdersDeps> Orders;
  std::shared_ptr<const DomainDeps> Deps;
};

// Copies deps and fills its empty references: the prescriptions, dashboard and weighing groups see
// the order group's record, the dashboard the prescription group's.
domainRecords withDomainDefaults(const DomainDeps& deps);

// One area group: its registration over the shared records, and its mount list.
struct domainGroup {
  std::string Name;
  std::function<void(recordingMux&, const domainRecords&)> Register;
  std::vector<std::string> List;
};

// The nineteen groups in mount order.
const std::vector<domainGroup>& domainGroups();
// The mount list of the named group; empty for an unknown name.
const std::vector<std::string>& mountList(std::string_view group);

void registerDomainRoutes(apiMux& api, const DomainDeps& deps);
void registerDomainRoutes(apiMux& api, const DomainDeps& deps, const std::vector<domainGroup>& groups);
void registerPluginRoutes(apiMux& api, const PluginDeps& deps);

// Reads the query of the mail-template route: exactly one "type" with "reservation" or
// "partnerprescription"; a refusal is already answered when the flag is false.
std::pair<MailTemplateKind, bool> mailTemplateKind(http::ResponseWriter& w, const http::Request& r);
void writeMailTemplates(http::ResponseWriter& w, const Result<std::vector<customermail::Template>>& templates);

// The area registrations. Each registers exactly its group's mount list.
void RegisterOrders(recordingMux& mux, std::shared_ptr<const OrdersDeps> deps);
void RegisterZeredivaWrites(recordingMux& mux, std::shared_ptr<ZeredivaWriteQueue> queue);
void RegisterBatchProduction(recordingMux& mux, std::shared_ptr<const BatchProductionDeps> deps);
void RegisterProductTypes(recordingMux& mux, std::shared_ptr<const ProductTypeDeps> deps);
void RegisterInventory(recordingMux& mux, std::shared_ptr<const InventoryDeps> deps);
void RegisterShipping(recordingMux& mux, std::shared_ptr<const ShippingDeps> deps);
void RegisterStations(recordingMux& mux, std::shared_ptr<const StationsDeps> deps);
void RegisterPrescriptions(recordingMux& mux, std::shared_ptr<ZeredivaWriteQueue> writes,
                           std::shared_ptr<WorkflowReader> workflow, std::shared_ptr<PrescriptionAssignment> assignment,
                           std::shared_ptr<const OrdersDeps> orders, std::shared_ptr<PrescriptionInbox> inbox,
                           std::optional<log::Logger> log);
void RegisterDashboard(recordingMux& mux, std::shared_ptr<const OrdersDeps> orders,
                       std::shared_ptr<const PrescriptionsDeps> prescriptions,
                       std::shared_ptr<datachanges::Tracker> changes);
void RegisterWeighing(recordingMux& mux, std::shared_ptr<const WeighingDeps> deps);
void RegisterScale(recordingMux& mux, std::shared_ptr<ScaleControl> remote, std::shared_ptr<ScaleBench> bench,
                   std::function<std::shared_ptr<ScaleBench>()> balance, bool simulated,
                   std::shared_ptr<time::Clock> now, std::shared_ptr<ScaleCommission> commission);
void RegisterQESStation(recordingMux& mux, std::shared_ptr<CardStation> station);
void RegisterAnalytics(recordingMux& mux, std::shared_ptr<const AnalyticsDeps> deps);
void RegisterPrint(recordingMux& mux, std::shared_ptr<PrinterTestService> tests, std::shared_ptr<PrintService> printer,
                   std::shared_ptr<PrintHistory> history, std::shared_ptr<PrintBench> bench, PrintSeam seam,
                   std::shared_ptr<LabelArtworkSource> label_artwork);
void RegisterSettings(recordingMux& mux, bool partner_connection_managed, bool pharmacy_managed, bool shared_managed,
                      std::shared_ptr<SettingsService> service, std::shared_ptr<PartnerAPIKeyTest> api_key_test,
                      std::shared_ptr<PartnerLoginTest> login_test, std::shared_ptr<PartnerPharmacySync> pharmacy_sync,
                      std::shared_ptr<LogoService> logo, std::shared_ptr<StaffRecords> staff);
void RegisterLogo(recordingMux& mux, bool pharmacy_managed, std::shared_ptr<LogoService> logo);
void RegisterStaff(recordingMux& mux, bool management_pin_only, std::shared_ptr<StaffRecords> records,
                   std::shared_ptr<auth::StaffSigner> tokens, std::shared_ptr<StationTimeouts> timeouts,
                   std::shared_ptr<auth::Throttle> throttle);
void RegisterConsumables(recordingMux& mux, std::shared_ptr<ConsumablesService> service);

// Registers the named group's list with handlers that answer "internal.unavailable": the place of an
// area whose handlers are not built yet.
void registerPendingArea(recordingMux& mux, std::string_view group);

}  // namespace veltrano::httpapi
