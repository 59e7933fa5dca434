// What the working areas of the API are built from: one dependency record per area, filled by the
// composition root; every member may be left empty, and a route whose collaborator is missing answers
// "internal.unavailable" when called. The area interfaces gain their operations with their areas.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/internal/apperr/registry.h"
#include "server/internal/auth/auth.h"
#include "server/internal/auth/staff.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/domain/analytics/filljobs.h"
#include "server/internal/domain/analytics/freshness.h"
#include "server/internal/domain/analytics/rollup.h"
#include "server/internal/domain/analytics/staff.h"
#include "server/internal/domain/analytics/vocabulary.h"
#include "server/internal/domain/approvals/approvals.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/batchproduction/fulfilment.h"
#include "server/internal/domain/batchproduction/releaser.h"
#include "server/internal/domain/consumables/consumables.h"
#include "server/internal/domain/customermail/customermail.h"
#include "server/internal/domain/inventory/catalog.h"
#include "server/internal/domain/inventory/local_catalogue.h"
#include "server/internal/domain/inventory/stock.h"
#include "server/internal/domain/inventory/stock_writes.h"
#include "server/internal/domain/orders/cancel.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/orders/search_jobs.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/printing/service.h"
#include "server/internal/domain/products/products.h"
#include "server/internal/domain/products/release.h"
#include "server/internal/domain/products/service.h"
#include "server/internal/domain/qes/qes.h"
#include "server/internal/domain/settings/service.h"
#include "server/internal/domain/shipping/coordinator.h"
#include "server/internal/domain/shipping/recovery.h"
#include "server/internal/domain/shipping/retention.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/domain/signatures/signatures.h"
#include "server/internal/domain/stations/inbox.h"
#include "server/internal/domain/stations/locks.h"
#include "server/internal/domain/stations/print.h"
#include "server/internal/domain/stations/room_config.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/domain/weighing/split.h"
#include "server/internal/domain/workflow/policy.h"
#include "server/internal/domain/zeredivawrites/job.h"
#include "server/internal/domain/zeredivawrites/service.h"
#include "server/internal/httpapi/accountsessions.h"
#include "server/internal/httpapi/analytics_sources.h"
#include "server/internal/httpapi/logo.h"
#include "server/internal/httpapi/order_details.h"
#include "server/internal/httpapi/orderdetails.h"
#include "server/internal/httpapi/plugingate.h"
#include "server/internal/httpapi/qesstation.h"
#include "server/internal/httpapi/releaseproof.h"
#include "server/internal/httpapi/shopports/shopports.h"
#include "server/internal/pluginhost/pluginhost.h"
#include "server/internal/scalecommission/scalecommission.h"
#include "server/internal/scalecontrol/scalecontrol.h"
#include "server/internal/shippinglabels/shippinglabels.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// The kinds of mail template the interface asks for.
enum class MailTemplateKind : std::uint8_t { kReservation = 1, kPartnerPrescription = 2 };

class MailTemplateSource {
 public:
  virtual ~MailTemplateSource() = default;
  virtual Result<std::vector<customermail::Template>> MailTemplates(const Context& ctx, const tenant::ID& tenant,
                                                                    MailTemplateKind kind) = 0;
};

// Orders, workflows and the partner write queue.
class ZeredivaWriteQueue {
 public:
  virtual ~ZeredivaWriteQueue() = default;
  virtual zeredivawrites::Allowance Allowance(const Context& ctx, const tenant::ID& tenant) = 0;
  virtual Result<zeredivawrites::Job> Discard(const Context& ctx, const tenant::ID& tenant, std::string_view job_id,
                                              const zeredivawrites::Actor& actor) = 0;
  virtual Result<std::vector<zeredivawrites::Job>> Pending(const Context& ctx, const tenant::ID& tenant) = 0;
  virtual Result<std::vector<zeredivawrites::Job>> Recent(const Context& ctx, const tenant::ID& tenant, int limit) = 0;
  virtual Result<zeredivawrites::Job> Retry(const Context& ctx, const tenant::ID& tenant, std::string_view job_id,
                                            const zeredivawrites::Actor& actor) = 0;
  // The end of the pharmacy's pause after the partner throttled it, and true while it lies ahead.
  virtual std::pair<time::Time, bool> ThrottledUntil(const tenant::ID& tenant) = 0;
};
class WorkflowReader {
 public:
  virtual ~WorkflowReader() = default;
  virtual Result<workflow::Policy> Workflow(const Context& ctx, const tenant::ID& tenant) = 0;
};
class RoomConfigService {
 public:
  virtual ~RoomConfigService() = default;
  virtual Result<stations::RoomConfig> Config(const Context& ctx, const tenant::ID& tenant, stations::Room room) = 0;
  virtual Result<stations::RoomConfig> Save(const Context& ctx, const tenant::ID& tenant, stations::Room room,
                                            const stations::SavedRoomConfig& saved) = 0;
};

class OrderIntakeApprovals {
 public:
  virtual ~OrderIntakeApprovals() = default;
  virtual Result<orders::IntakeApproval> Approval(const Context& ctx, const tenant::ID& tenant,
                                                  const orders::Order& order) = 0;
  virtual Result<std::vector<orders::IntakeApproval>> Approvals(const Context& ctx, const tenant::ID& tenant,
                                                                const std::vector<orders::Order>& list) = 0;
  virtual Result<std::vector<orders::IntakeApproval>> ApprovalsWith(const Context& ctx, const tenant::ID& tenant,
                                                                    bool enabled, const workflow::Policy& policy,
                                                                    const std::vector<orders::Order>& list) = 0;
  virtual Result<orders::IntakeApproval> Approve(const Context& ctx, const tenant::ID& tenant,
                                                 const orders::OrderNumber& number,
                                                 const ReleaseApprover& approver) = 0;
  virtual Result<bool> Enabled(const Context& ctx, const tenant::ID& tenant) = 0;
};
// Offered besides OrderIntakeApprovals by a service that records drawn approvals.
class OrderIntakeDrawnApprovals {
 public:
  virtual ~OrderIntakeDrawnApprovals() = default;
  virtual Result<orders::IntakeApproval> ApproveDrawn(const Context& ctx, const tenant::ID& tenant,
                                                      const orders::OrderNumber& number,
                                                      const ReleaseApprover& approver,
                                                      const signatures::Drawing& drawing) = 0;
};
// Offered besides OfficeOrderReader by a reader that gives the whole stored list at once.
class OfficeInboxReader {
 public:
  virtual ~OfficeInboxReader() = default;
  virtual Result<std::pair<std::vector<orders::OfficeRow>, std::vector<orders::DeliveryOption>>> OfficeInbox(
      const Context& ctx, const tenant::ID& tenant, time::Time now) = 0;
};
class OfficeOrderRefresher {
 public:
  virtual ~OfficeOrderRefresher() = default;
  virtual Error InvalidateOffice(const Context& ctx, const tenant::ID& tenant) = 0;
};
class OrderMailPreparer {
 public:
  virtual ~OrderMailPreparer() = default;
  virtual Error PrepareOrderMail(const Context& ctx, const tenant::ID& tenant, const orders::OrderNumber& number) = 0;
};
class OrderInternalNoteWriter {
 public:
  virtual ~OrderInternalNoteWriter() = default;
  virtual Result<std::string> SetInternalNote(const Context& ctx, const tenant::ID& tenant,
                                              const orders::OrderNumber& number, std::string_view text) = 0;
};
class OrderPackageSplits {
 public:
  virtual ~OrderPackageSplits() = default;
  virtual Result<weighing::PackageSplit> SplitPackages(const Context& ctx, const tenant::ID& tenant,
                                                       const weighing::OrderNumber& number,
                                                       const weighing::RequestedSplit& split,
                                                       const OrderEditor& editor) = 0;
};
class OrderDocumentSource {
 public:
  virtual ~OrderDocumentSource() = default;
  virtual Result<std::string> Invoice(const Context& ctx, const tenant::ID& tenant,
                                      const orders::OrderNumber& number) = 0;
  virtual Result<std::string> OrderConfirmation(const Context& ctx, const tenant::ID& tenant,
                                                const orders::OrderNumber& number) = 0;
  virtual Result<std::string> Prescription(const Context& ctx, const tenant::ID& tenant,
                                           const orders::OrderNumber& number) = 0;
  virtual Result<std::string> PrescriptionDocument(const Context& ctx, const tenant::ID& tenant,
                                                   std::string_view key) = 0;
};
class SearchRunner {
 public:
  virtual ~SearchRunner() = default;
  // Starts the search in the background and returns at once.
  virtual void StartSearch(const tenant::ID& tenant, std::string_view job_id, const orders::SearchFilter& filter) = 0;
};
class FillingCandidateReader {
 public:
  virtual ~FillingCandidateReader() = default;
  virtual Result<std::vector<orders::FillingCandidate>> FillingCandidates(const Context& ctx, const tenant::ID& tenant,
                                                                          const std::vector<std::string>& numbers) = 0;
};

// Batch production and product types.
class BatchProductTypeGate {
 public:
  virtual ~BatchProductTypeGate() = default;
  // The released product type of the product, if any, and whether the pharmacy requires one.
  virtual products::GateAnswer ProductType(const Context& ctx, const tenant::ID& tenant, std::string_view productKey,
                                           std::string_view productName) = 0;
};
class BatchShelfLife {
 public:
  virtual ~BatchShelfLife() = default;
  // The shelf life the pharmacy's settings give to Defektur batches.
  virtual Result<shelflife::Period> DefekturShelfLife(const Context& ctx, const tenant::ID& tenant) = 0;
};
class BatchProductionFulfilment {
 public:
  virtual ~BatchProductionFulfilment() = default;
  // One entry per distinct number, in the order of first appearance; changes nothing.
  virtual Result<std::vector<batchproduction::CoverageOrder>> Classify(
      const Context& ctx, const tenant::ID& tenant, const std::vector<std::string>& orderNumbers) = 0;
  // Books the order once; a repeat answers the stored booking with AlreadyApplied.
  virtual Result<batchproduction::FulfilmentResult> Fulfil(const Context& ctx, const tenant::ID& tenant,
                                                           std::string_view orderNumber) = 0;
};
// A Defektur document of a batch: the file name without extension and the PDF.
struct BatchDocumentFile {
  std::string Name;
  std::string PDF;
};
class BatchDocumentRenderer {
 public:
  virtual ~BatchDocumentRenderer() = default;
  virtual Result<BatchDocumentFile> Document(const Context& ctx, const tenant::ID& tenant, std::string_view name,
                                             const batchproduction::Batch& batch) = 0;
};
// The product types of the pharmacy; failures are products::Error values.
class ProductTypeService {
 public:
  virtual ~ProductTypeService() = default;
  // A new open revision; a released type of the same key is archived only with Force.
  virtual Result<products::ProductType> Create(const Context& ctx, const tenant::ID& pharmacy,
                                               const products::CreateInput& input, time::Time now) = 0;
  virtual Result<products::ProductType> Get(const Context& ctx, const tenant::ID& pharmacy,
                                            const products::Key& key) = 0;
  // The current revisions, the latest change first, ties by key.
  virtual Result<std::vector<products::ProductType>> List(const Context& ctx, const tenant::ID& pharmacy) = 0;
  virtual Result<products::ProductType> Release(const Context& ctx, const tenant::ID& pharmacy,
                                                const products::Key& key, const products::ReleaseRequest& request,
                                                time::Time now) = 0;
  // Removes an open type; a released one is refused.
  [[nodiscard]] virtual veltrano::Error Remove(const Context& ctx, const tenant::ID& pharmacy,
                                               const products::Key& key) = 0;
  // The archived earlier revisions of the key.
  virtual Result<std::vector<products::ProductType>> Superseded(const Context& ctx, const tenant::ID& pharmacy,
                                                                const products::Key& key) = 0;
};
// Confirms the signed-in user's password for a release by password.
class ProductTypeApprover {
 public:
  virtual ~ProductTypeApprover() = default;
  // The display name the release is signed under; failures are API errors the throttle judges.
  virtual Result<std::string> Reauthenticate(const Context& ctx, const auth::Session& session,
                                             std::string_view password) = 0;
};
// One rendered product-type document: the file name without ".pdf", and the PDF.
struct ProductTypeDocument {
  std::string Name;
  std::string Bytes;
};
class ProductTypeDocumentRenderer {
 public:
  virtual ~ProductTypeDocumentRenderer() = default;
  // Reports the conditions of the sentinel errors of producttypes.h by them (also wrapped).
  virtual Result<ProductTypeDocument> Document(const Context& ctx, const tenant::ID& pharmacy,
                                               const products::ProductType& type, products::DocumentKind kind) = 0;
};
class ProductTypeQESService {
 public:
  virtual ~ProductTypeQESService() = default;
  // The release payload of the open type for this signer and moment.
  virtual Result<std::string> SigningPayload(const Context& ctx, const tenant::ID& pharmacy, const products::Key& key,
                                             std::string_view signedBy, time::Time signedAt) = 0;
  virtual Result<products::ProductType> ReleaseQES(const Context& ctx, const tenant::ID& pharmacy,
                                                   const products::Key& key, const products::ReleaseRequest& request,
                                                   time::Time signedAt, std::string_view payload,
                                                   const products::QESResult& result) = 0;
};
class ProductTypeDocumentSender {
 public:
  virtual ~ProductTypeDocumentSender() = default;
  // Plans and runs one print of a ready-made PDF.
  virtual Result<printing::Outcome> Send(const Context& ctx, const tenant::ID& pharmacy,
                                         const printing::Request& request, const printing::Document& document,
                                         const printing::Intent& intent) = 0;
};

// Stock.
class FillingSource : public Catalogue, public BatchSource {
 public:
  // The variant for background requests, served from local or cached data; none by default.
  virtual std::shared_ptr<FillingSource> LocalFilling() { return nullptr; }
};
// A filling source that tells when a pharmacy's lots changed; asked of the source at run time.
class FillingChangeObserver {
 public:
  virtual ~FillingChangeObserver() = default;
  // Registers the one function called with the pharmacy whose lots changed.
  virtual void ObserveFillingChanges(std::function<void(const tenant::ID&)> fn) = 0;
};
// The day rollups of sales, filled from the orders on demand.
class AnalyticsRollups {
 public:
  virtual ~AnalyticsRollups() = default;
  // Computes and stores the days' rollups; without an order source "analytics.source_unsupported".
  virtual analytics::FillResult Fill(const Context& ctx, const tenant::ID& tenant,
                                     const std::vector<analytics::DayKey>& days) = 0;
  virtual Result<analytics::RollupLookup> Lookup(const Context& ctx, const tenant::ID& tenant,
                                                 analytics::DayKey day) = 0;
  // Whether Fill can work.
  virtual bool Supports() const = 0;
};

// Workstations, rooms and prescriptions.
class BatchProductionPlanner {
 public:
  virtual ~BatchProductionPlanner() = default;
  // The plan of each order by order number.
  virtual Result<std::map<std::string, stations::BatchProductionPlan>> Plans(
      const Context& ctx, const tenant::ID& tenant, const std::vector<stations::Order>& orders) = 0;
};
class PrintProfileService {
 public:
  virtual ~PrintProfileService() = default;
  virtual Result<std::map<stations::StationID, stations::PrintProfile>> List(const Context& ctx,
                                                                             const tenant::ID& tenant) = 0;
  // The print settings of one document at one station.
  virtual Result<stations::PrintConfig> Resolve(const Context& ctx, const tenant::ID& tenant,
                                                const stations::StationID& station, stations::Document doc) = 0;
};
class FillingProfileService {
 public:
  virtual ~FillingProfileService() = default;
  // The station's profile; a default when none is stored.
  virtual Result<stations::FillingProfile> Resolve(const Context& ctx, const tenant::ID& tenant,
                                                   const stations::StationID& station) = 0;
  // Stores the profile and gives back what is stored.
  virtual Result<stations::FillingProfile> Save(const Context& ctx, const tenant::ID& tenant,
                                                const stations::StationID& station,
                                                const stations::FillingProfile& profile) = 0;
};
class PrescriptionAssignment {
 public:
  virtual ~PrescriptionAssignment() = default;
  virtual Result<prescriptions::AssignmentPreview> Preview(const Context& ctx, const tenant::ID& tenant,
                                                           const prescriptions::AssignmentSelection& selection) = 0;
  // A queued write answers the partner write queue's Queued error.
  virtual Result<prescriptions::AssignmentState> Assign(const Context& ctx, const tenant::ID& tenant,
                                                        const prescriptions::AssignmentSelection& selection,
                                                        std::string_view version) = 0;
};
class PrescriptionInbox {
 public:
  virtual ~PrescriptionInbox() = default;
  virtual Result<std::vector<prescriptions::PrescriptionCheck>> Check(const Context& ctx, const tenant::ID& tenant,
                                                                      const std::vector<std::string>& ids) = 0;
  virtual Result<std::vector<prescriptions::Outcome>> Confirm(const Context& ctx, const tenant::ID& tenant,
                                                              const std::vector<std::string>& ids,
                                                              const prescriptions::ConfirmOptions& options) = 0;
  virtual Result<std::vector<prescriptions::Prescription>> List(const Context& ctx, const tenant::ID& tenant) = 0;
  virtual Result<std::vector<prescriptions::Outcome>> SetStatus(const Context& ctx, const tenant::ID& tenant,
                                                                const std::vector<std::string>& ids,
                                                                const prescriptions::Status& status,
                                                                const prescriptions::MailOptions& mail) = 0;
};

// Weighing, scales and the card station.
class WeighingToleranceSource {
 public:
  virtual ~WeighingToleranceSource() = default;
  virtual Result<weighing::Tolerance> WeighingTolerance(const Context& ctx, const tenant::ID& tenant) = 0;
};
// Names the person behind a staff token issued at a station sign-in; a token of another pharmacy, an
// unknown person or a bad token is refused with "authz.station_token_invalid".
class WeighingStationOperators {
 public:
  virtual ~WeighingStationOperators() = default;
  virtual Result<std::string> StationOperator(const Context& ctx, const tenant::ID& tenant, std::string_view token) = 0;
};
class WeighingProtocolChain {
 public:
  virtual ~WeighingProtocolChain() = default;
  virtual Result<weighing::ChainState> VerifyProtocolChain(const Context& ctx, const tenant::ID& tenant) = 0;
};
class ScaleControl {
 public:
  virtual ~ScaleControl() = default;
  // The snapshot is answered like a local one; the error as an HTTP error.
  virtual Result<scalecontrol::Snapshot> QueryScale(const Context& ctx, const scalecontrol::Request& request) = 0;
};
class ScaleBench {
 public:
  virtual ~ScaleBench() = default;
  virtual std::optional<time::Time> LastReading() = 0;
  // Waits up to wait for a settled reading.
  virtual weighing::Settlement Settle(const Context& ctx, time::Duration wait) = 0;
  [[nodiscard]] virtual Error Tare(const Context& ctx) = 0;
  [[nodiscard]] virtual Error Zero(const Context& ctx) = 0;
  // The commands the device declares; none by default.
  virtual std::vector<std::string> ScaleCommands() { return {}; }
};
// Port listing and protocol sniffing for setting up a balance; the optional probes are in scalesetup.h.
class ScaleCommission {
 public:
  virtual ~ScaleCommission() = default;
  // The serial ports, most likely first.
  virtual Result<std::vector<scalecommission::Port>> Ports(const Context& ctx) = 0;
  // Probes port with every dialect.
  virtual Result<scalecommission::Report> Sniff(const Context& ctx, std::string_view port) = 0;
};

// Analytics.
class AnalyticsOrderRange {
 public:
  virtual ~AnalyticsOrderRange() = default;
  // The orders created from start up to end, each with its creation time.
  virtual Result<std::vector<analytics::Order>> OrdersInRange(const Context& ctx, const tenant::ID& tenant,
                                                              time::Time start, time::Time end) = 0;
};
class AnalyticsCatalogue {
 public:
  virtual ~AnalyticsCatalogue() = default;
  virtual Result<analytics::Catalog> PurchaseCatalog(const Context& ctx, const tenant::ID& tenant) = 0;
};
class AnalyticsFreshness {
 public:
  virtual ~AnalyticsFreshness() = default;
  virtual Result<std::vector<analytics::NamedFreshnessInput>> Parts(const Context& ctx, const tenant::ID& tenant) = 0;
};
class AnalyticsHealth {
 public:
  virtual ~AnalyticsHealth() = default;
  virtual Result<analytics::HealthSnapshot> Snapshot(const tenant::ID& tenant) = 0;
};
// Runs one refresh of the pharmacy's partner data and returns when it has ended.
class AnalyticsRefresh {
 public:
  virtual ~AnalyticsRefresh() = default;
  virtual Error Refresh(const Context& ctx, const tenant::ID& tenant) = 0;
};
// Optional beside AnalyticsRefresh.
class AnalyticsRefreshStatus {
 public:
  virtual ~AnalyticsRefreshStatus() = default;
  virtual bool RefreshRunning(const tenant::ID& tenant) = 0;
};
class AnalyticsReservationProgress {
 public:
  virtual ~AnalyticsReservationProgress() = default;
  virtual Result<std::optional<analytics::ReservationProgress>> ReservationProgress(const Context& ctx,
                                                                                    const tenant::ID& tenant) = 0;
};
class OrderSyncSource {
 public:
  virtual ~OrderSyncSource() = default;
  virtual Result<std::optional<OrderSyncStatus>> OrderSync(const Context& ctx, const tenant::ID& tenant) = 0;
};
class RefreshProgressSource {
 public:
  virtual ~RefreshProgressSource() = default;
  virtual std::optional<httpapi::RefreshProgress> RefreshProgress(const tenant::ID& tenant) = 0;
};
class OrderCoverageSource {
 public:
  virtual ~OrderCoverageSource() = default;
  virtual std::optional<OrderCoverageReport> LastOrderCoverage(const tenant::ID& tenant) = 0;
};
// The change tracker's deadline watch: announces topic for the pharmacy once moment has passed.
class ChangeDeadlines {
 public:
  virtual ~ChangeDeadlines() = default;
  virtual void Watch(const tenant::ID& tenant, std::string_view topic, time::Time moment) = 0;
};
class AnalyticsFullRefresh {
 public:
  virtual ~AnalyticsFullRefresh() = default;
  virtual Error RefreshFull(const Context& ctx, const tenant::ID& tenant) = 0;
};
// The staff analytics password hash in the pharmacy's settings; "" when none is set.
class AnalyticsStaffAdmin {
 public:
  virtual ~AnalyticsStaffAdmin() = default;
  virtual Result<std::string> AnalyticsAdminHash(const Context& ctx, const tenant::ID& tenant) = 0;
  virtual Error SetAnalyticsAdminHash(const Context& ctx, const tenant::ID& tenant, std::string_view hash) = 0;
  // Stores hash only while the stored hash is still expected; "resource.conflict" otherwise.
  virtual Error SetAnalyticsAdminHashIf(const Context& ctx, const tenant::ID& tenant, std::string_view expected,
                                        std::string_view hash) = 0;
};
class AnalyticsStaffSource {
 public:
  virtual ~AnalyticsStaffSource() = default;
  virtual Result<analytics::StaffReport> StaffReport(const Context& ctx, const tenant::ID& tenant) = 0;
};

// Printing.
class PrinterTestService {
 public:
  virtual ~PrinterTestService() = default;
  // Prints the test page of one type, or with no print asked for hands it back as the outcome's PDF.
  virtual Result<printing::Outcome> Test(const Context& ctx, const tenant::ID& pharmacy,
                                         const stations::StationID& station, documents::Type doc,
                                         const printing::Intent& intent) = 0;
};
class PrintService {
 public:
  virtual ~PrintService() = default;
  // One document of one order: rendered for the caller, or sent to the station's printer.
  virtual Result<printing::Outcome> Do(const Context& ctx, const tenant::ID& pharmacy, const printing::Request& request,
                                       const printing::Intent& intent) = 0;
  virtual Result<printing::Document> Specimen(const Context& ctx, const tenant::ID& pharmacy, const std::string& key,
                                              const printing::Intent& intent) = 0;
  // Runs the whole batch before it returns; its progress is tracked under the request's run id meanwhile.
  virtual Result<printing::BatchRun> Batch(const Context& ctx, const tenant::ID& pharmacy,
                                           const printing::BatchRequest& request, const printing::Intent& intent) = 0;
  virtual std::pair<printing::RunProgress, bool> BatchProgress(const tenant::ID& pharmacy, const std::string& run) = 0;
  virtual Result<printing::Outcome> Reprint(const Context& ctx, const tenant::ID& pharmacy, const std::string& entry,
                                            const printing::Intent& intent) = 0;
};
class PrintHistory {
 public:
  virtual ~PrintHistory() = default;
  virtual Result<printing::LogPage> History(const Context& ctx, const tenant::ID& pharmacy,
                                            const printing::LogQuery& query) = 0;
};
class PrintBench {
 public:
  virtual ~PrintBench() = default;
  // The printers the station can reach and its documents' printers; no station gives no assignments.
  virtual Result<printing::Bench> Bench(const Context& ctx, const tenant::ID& tenant,
                                        const stations::StationID& station) = 0;
};

// Settings, staff and consumables.
class SettingsService {
 public:
  virtual ~SettingsService() = default;
  virtual Result<settings::Settings> Load(const Context& ctx, const tenant::ID& tenant) = 0;
  // The stored document after the JSON merge patch.
  virtual Result<settings::Settings> Patch(const Context& ctx, const tenant::ID& tenant, std::string_view patch) = 0;
};
// Tests the stored partner API key.
class PartnerAPIKeyTest {
 public:
  virtual ~PartnerAPIKeyTest() = default;
  virtual Error Test(const Context& ctx, const tenant::ID& tenant, const settings::Zerediva& connection) = 0;
};
// Tests the stored dashboard login.
class PartnerLoginTest {
 public:
  virtual ~PartnerLoginTest() = default;
  virtual Error Test(const Context& ctx, const tenant::ID& tenant, const settings::Interim& login) = 0;
};
// The pharmacy's master data as the partner platform knows it.
class PartnerPharmacySync {
 public:
  virtual ~PartnerPharmacySync() = default;
  virtual Result<settings::Discovered> Discover(const Context& ctx, const tenant::ID& tenant,
                                                const settings::Zerediva& connection) = 0;
};
class StationTimeouts {
 public:
  virtual ~StationTimeouts() = default;
  // The check-in lifetime of the pharmacy's stations.
  virtual Result<time::Duration> StationPINTimeout(const Context& ctx, const tenant::ID& tenant) = 0;
};
// The pharmacy's packaging consumables; refusals are consumables::Error values or API errors.
class ConsumablesService {
 public:
  virtual ~ConsumablesService() = default;
  virtual Result<std::vector<consumables::Consumable>> All(const Context& ctx, const tenant::ID& pharmacy) = 0;
  virtual Result<consumables::Summary> Summary(const Context& ctx, const tenant::ID& pharmacy) = 0;
  virtual Result<consumables::Consumable> Create(const Context& ctx, const tenant::ID& pharmacy,
                                                 const consumables::Input& input) = 0;
  virtual Result<consumables::Consumable> Update(const Context& ctx, const tenant::ID& pharmacy, std::string_view id,
                                                 const consumables::Patch& patch) = 0;
  [[nodiscard]] virtual veltrano::Error Remove(const Context& ctx, const tenant::ID& pharmacy, std::string_view id) = 0;
};
// What the installation's print configuration says: printers are configured, and they are simulated.
struct PrintSeam {
  bool Configured = false;
  bool Simulated = false;
};

// Who holds an order: the station's label and the user.
struct LockIdentity {
  std::string StationLabel;
  std::string UserID;
  std::string UserName;
};

// Names the station and user of an order hold.
using LockIdentityFunc =
    std::function<LockIdentity(const Context& ctx, const tenant::ID& tenant, std::string_view station_id)>;
using TenantFlag = std::function<Result<bool>(const Context& ctx, const tenant::ID& tenant)>;

struct OrdersDeps {
  std::shared_ptr<ZeredivaWriteQueue> Writes;
  std::shared_ptr<WorkflowReader> Workflow;
  std::shared_ptr<RoomConfigService> RoomConfig;
  std::shared_ptr<orders::Source> Source;
  std::shared_ptr<OrderIntakeApprovals> Intake;
  std::shared_ptr<ReleaseAuthenticator> Reauth;
  std::shared_ptr<ReleaseIdentifier> Identify;
  std::shared_ptr<auth::Throttle> Approvals;
  std::function<Error(const Context& ctx, const tenant::ID& tenant, const orders::OrderNumber& number)> ReleaseGuard;
  std::shared_ptr<OfficeOrderReader> Office;
  std::shared_ptr<OrderLookupReader> Lookup;
  std::shared_ptr<OrderDetailsReader> Details;
  std::shared_ptr<OrderDetailsReader> CachedDetails;
  std::shared_ptr<OfficeOrderRefresher> OfficeRefresh;
  std::shared_ptr<OrderMailPreparer> MailPreparation;
  std::shared_ptr<OrderInternalNoteWriter> InternalNotes;
  std::shared_ptr<OrderPatientNames> PatientNames;
  std::shared_ptr<OrderPackageSplits> PackageSplits;
  std::shared_ptr<OrderDocumentSource> Documents;
  orders::CancelDeps Cancel;
  std::shared_ptr<orders::SearchJobs> Jobs;
  std::shared_ptr<SearchRunner> Search;
  std::shared_ptr<stations::LockRegistry> Locks;
  std::shared_ptr<FillingCandidateReader> FillingCandidates;
  LockIdentityFunc LockIdentity;
  std::shared_ptr<time::Clock> Now;

  // The only clock of the order handlers: Now when set, else the system clock.
  time::Time now() const;
};

struct BatchProductionDeps {
  std::shared_ptr<AccountDirectoryCache> OperatorDirectory;
  std::shared_ptr<batchproduction::BatchRepository> Batches;
  std::shared_ptr<batchproduction::Releaser> Releaser;
  batchproduction::Verifiers Verifiers;
  std::shared_ptr<batchproduction::Clock> Clock;
  std::optional<time::Zone> Location;
  std::shared_ptr<ReleaseAuthenticator> Reauth;
  std::shared_ptr<auth::Throttle> Approvals;
  std::shared_ptr<BatchProductTypeGate> Types;
  std::shared_ptr<BatchShelfLife> ShelfLife;
  std::shared_ptr<BatchProductionFulfilment> Fulfilment;
  std::shared_ptr<approvals::Queue> Queue;
  std::shared_ptr<ReleaseIdentifier> Identify;
  std::shared_ptr<httpapi::Catalogue> Catalogue;
  std::shared_ptr<qes::Handshake> Tickets;
  std::shared_ptr<BatchDocumentRenderer> Documents;
  // Set where releases are only rehearsed (a demonstration): every release is refused before its proof.
  TenantFlag TestMode;
};

struct ProductTypeDeps {
  std::shared_ptr<ProductTypeService> Types;
  std::shared_ptr<ProductTypeApprover> Approvals;
  std::shared_ptr<auth::Throttle> Throttle;
  std::shared_ptr<ProductTypeDocumentRenderer> Documents;
  std::shared_ptr<ProductTypeQESService> QES;
  std::shared_ptr<ReleaseIdentifier> Identify;
  std::shared_ptr<qes::Handshake> Tickets;
  std::shared_ptr<ProductTypeDocumentSender> Printer;
  std::shared_ptr<time::Clock> Now;
};

// What every inventory request works with: the pharmacy, one instant and the pharmacy's zone.
struct inventoryOpening {
  tenant::ID Tenant;
  time::Time Now;
  time::Zone Location;
};

struct InventoryDeps {
  std::shared_ptr<httpapi::Catalogue> Catalogue;
  std::shared_ptr<BatchSource> Batches;
  std::shared_ptr<FillingSource> Filling;
  std::shared_ptr<inventory::ReservationSource> Reservations;
  std::shared_ptr<inventory::StockWriteService> Writes;
  std::shared_ptr<AnalyticsRollups> Rollups;
  std::shared_ptr<inventory::LocalCatalogue> LocalCatalogue;
  apperr::Code Absence;
  std::shared_ptr<time::Clock> Now;
  std::optional<time::Zone> Location;

  // The opening of every inventory route; a refusal is already answered when empty.
  std::optional<inventoryOpening> begin(http::ResponseWriter& w, const http::Request& r) const;
  // Answers Absence, or "internal.unavailable" when it is empty.
  void missingSeam(http::ResponseWriter& w) const;
  // The stock rows of the query at now.
  Result<std::vector<inventory::StockRow>> shelf(const Context& ctx, const tenant::ID& pharmacy,
                                                 const inventoryOpening& at, int soon_days,
                                                 const BatchQuery& query) const;
};

struct ShippingDeps {
  std::shared_ptr<shipping::Coordinator> Labels;
  std::shared_ptr<shipping::Recoverer> Documents;
  std::shared_ptr<shippinglabels::ShippingLabelRecords> Records;
  std::function<Result<std::pair<shipping::Label, bool>>(const Context& ctx, const tenant::ID& tenant,
                                                         const orders::OrderNumber& number, bool flag)>
      ExternalLabel;
  std::shared_ptr<shippinglabels::ShippingLabelQueue> Queue;
  std::shared_ptr<shipping::OperatorLogRepository> Operators;
  std::shared_ptr<shippinglabels::ShipmentSource> Shipments;
  TenantFlag TestMode;
  std::function<Error(const tenant::ID& tenant)> AssertWritable;
  TenantFlag Analytics;
  std::function<time::Duration(const Context& ctx, const tenant::ID& tenant)> MarkerRetention;
  std::shared_ptr<time::Clock> Now;
};

struct StationsDeps {
  std::shared_ptr<ZeredivaWriteQueue> Writes;
  std::shared_ptr<OrderIntakeApprovals> Intake;
  std::shared_ptr<WorkflowReader> Workflow;
  bool SharedManaged = false;
  std::shared_ptr<const stations::Workstation> Workstation;
  std::shared_ptr<stations::Manager> Stations;
  std::shared_ptr<RoomOrderReader> Rooms;
  std::shared_ptr<BatchProductionPlanner> Plans;
  std::shared_ptr<RoomConfigService> Config;
  std::shared_ptr<PrintProfileService> Printers;
  std::shared_ptr<LabelArtworkSource> LabelArtwork;
  std::shared_ptr<stations::HouseProtocolPaper> ProtocolPaper;
  std::shared_ptr<FillingProfileService> Filling;
  std::shared_ptr<time::Clock> Now;
};

struct PrescriptionsDeps {
  std::shared_ptr<ZeredivaWriteQueue> Writes;
  std::shared_ptr<WorkflowReader> Workflow;
  std::shared_ptr<PrescriptionAssignment> Assignment;
  // Empty: the order routes' own record.
  std::shared_ptr<const OrdersDeps> Orders;
  std::shared_ptr<PrescriptionInbox> Inbox;
  std::optional<log::Logger> Log;
};

struct DashboardDeps {
  // Empty: the order routes' own record.
  std::shared_ptr<const OrdersDeps> Orders;
  // Empty: the prescription routes' own record.
  std::shared_ptr<const PrescriptionsDeps> Prescriptions;
  std::shared_ptr<datachanges::Tracker> Changes;
};

struct ZeredivaWritesDeps {
  std::shared_ptr<ZeredivaWriteQueue> Queue;
};

struct weighingScanView;

struct WeighingDeps {
  // Empty: the order routes' own record.
  std::shared_ptr<const OrdersDeps> Orders;
  std::string captureDeviceID;
  std::shared_ptr<const weighing::Service> Service;
  std::shared_ptr<WeighingToleranceSource> Tolerances;
  TenantFlag BlockStatusOnDeviation;
  std::shared_ptr<WeighingStationOperators> Stations;
  TenantFlag TestMode;
  std::function<Result<bool>(const Context& ctx, const tenant::ID& tenant, std::string_view text)> DeclineDefektur;
  std::shared_ptr<WeighingProtocolChain> Chain;
  std::shared_ptr<ReleaseIdentifier> Identify;
  std::shared_ptr<qes::Handshake> Tickets;
  std::shared_ptr<ReleaseAuthenticator> Reauth;
  std::shared_ptr<auth::Throttle> Approvals;
  std::shared_ptr<approvals::Queue> Queue;

  // The steps every handler of the area shares; each answers its own refusal (flag false, or true
  // for rehearsalRefused). Defined with the area's handlers.
  std::pair<tenant::ID, bool> begin(http::ResponseWriter& w, const http::Request& r) const;
  std::pair<tenant::ID, bool> beginWrite(http::ResponseWriter& w, const http::Request& r) const;
  bool rehearsalRefused(http::ResponseWriter& w, const http::Request& r, const tenant::ID& tenant,
                        std::string_view order_number) const;
  // The operator's name, not yet answered when it fails; a station token outranks the operator text.
  Result<weighing::Operator> operatorOf(const Context& ctx, const tenant::ID& tenant, std::string_view op,
                                        std::string_view station_token) const;

  void handleScan(http::ResponseWriter& w, http::Request& r) const;
  // The pharmacy's tolerance, none when unknown; the scan does not fail on it.
  std::optional<weighing::Tolerance> scanTolerance(const Context& ctx, const tenant::ID& tenant) const;
  // Shows the order's corrected patient name; the name service's error is not yet answered.
  Error withPatientName(const Context& ctx, const tenant::ID& tenant, weighingScanView& view) const;
};

struct ScaleDeps {
  std::shared_ptr<ScaleControl> Remote;
  std::shared_ptr<ScaleBench> Bench;
  std::function<std::shared_ptr<ScaleBench>()> Balance;
  bool Simulated = false;
  std::shared_ptr<time::Clock> Now;
  std::shared_ptr<ScaleCommission> Commission;

  // Runs a scale action on the remote control, else on the local balance; device failures become the
  // snapshot's code, never an error. Defined with the scale routes.
  Result<scalecontrol::Snapshot> QueryScale(const Context& ctx, std::string_view action,
                                            std::int64_t wait_millis) const;
};

class AnalyticsHistoryProgress {
 public:
  virtual ~AnalyticsHistoryProgress() = default;
  virtual Result<analytics::HistoryProgress> HistoryProgress(const Context& ctx, const tenant::ID& tenant) = 0;
};

struct AnalyticsDeps {
  bool ManagementReportsOnly = false;
  bool ManagementRefreshOnly = false;
  std::shared_ptr<AnalyticsOrderRange> RangeOrders;
  std::shared_ptr<AnalyticsCatalogue> Catalogue;
  std::shared_ptr<AnalyticsRollups> Rollups;
  std::shared_ptr<analytics::FillJobs> FillJobs;
  std::shared_ptr<AnalyticsHistoryProgress> HistoryProgress;
  std::shared_ptr<AnalyticsFreshness> Freshness;
  std::shared_ptr<AnalyticsHealth> Health;
  std::shared_ptr<AnalyticsRefresh> Refresh;
  std::shared_ptr<AnalyticsReservationProgress> Reservations;
  std::shared_ptr<OrderSyncSource> OrderSync;
  std::shared_ptr<RefreshProgressSource> Progress;
  std::shared_ptr<OrderCoverageSource> Coverage;
  std::shared_ptr<ChangeDeadlines> Deadlines;
  std::shared_ptr<AnalyticsFullRefresh> FullRefresh;
  time::Duration RefreshTimeout{};
  std::function<Result<analytics::Mode>(const Context& ctx, const tenant::ID& tenant)> Mode;
  std::shared_ptr<AnalyticsStaffAdmin> StaffAdmin;
  std::shared_ptr<AnalyticsStaffSource> Staff;
  TenantFlag StaffPrivacy;
  std::shared_ptr<auth::Throttle> Password;
  std::shared_ptr<time::Clock> Now;
  std::optional<time::Zone> Location;

  // The step every handler of the area starts with: clock and zone present, the session's pharmacy,
  // and the one clock reading of the request; already answered when empty. Defined with the area.
  struct started {
    tenant::ID Tenant;
    time::Time Now;
  };
  std::optional<started> begin(http::ResponseWriter& w, const http::Request& r) const;
};

struct PrintDeps {
  std::shared_ptr<PrinterTestService> Tests;
  std::shared_ptr<PrintService> Printer;
  std::shared_ptr<PrintHistory> History;
  std::shared_ptr<PrintBench> Bench;
  PrintSeam Seam;
  std::shared_ptr<LabelArtworkSource> LabelArtwork;
};

struct SettingsDeps {
  bool PartnerConnectionManaged = false;
  bool PharmacyManaged = false;
  bool SharedManaged = false;
  std::shared_ptr<SettingsService> Service;
  std::shared_ptr<httpapi::PartnerAPIKeyTest> PartnerAPIKeyTest;
  std::shared_ptr<httpapi::PartnerLoginTest> PartnerLoginTest;
  std::shared_ptr<httpapi::PartnerPharmacySync> PartnerPharmacySync;
  std::shared_ptr<LogoService> Logo;
  std::shared_ptr<StaffRecords> Staff;
};

struct StaffDeps {
  bool ManagementPINOnly = false;
  std::shared_ptr<StaffRecords> Records;
  std::shared_ptr<auth::StaffSigner> Tokens;
  std::shared_ptr<StationTimeouts> Timeouts;
  std::shared_ptr<auth::Throttle> Throttle;
};

struct ConsumablesDeps {
  std::shared_ptr<ConsumablesService> Service;
};

struct DomainDeps {
  std::shared_ptr<MailTemplateSource> MailTemplates;
  OrdersDeps Orders;
  BatchProductionDeps BatchProduction;
  ProductTypeDeps ProductTypes;
  InventoryDeps Inventory;
  ShippingDeps Shipping;
  StationsDeps Stations;
  PrescriptionsDeps Prescriptions;
  DashboardDeps Dashboard;
  ZeredivaWritesDeps ZeredivaWrites;
  WeighingDeps Weighing;
  ScaleDeps Scale;
  QesStationDeps QesStation;
  AnalyticsDeps Analytics;
  PrintDeps Print;
  SettingsDeps Settings;
  StaffDeps Staff;
  ConsumablesDeps Consumables;
};

class PluginStatus {
 public:
  virtual ~PluginStatus() = default;
  // In the plug-ins' declaration order.
  virtual Result<std::vector<pluginhost::Status>> List(const Context& ctx, const tenant::ID& tenant) = 0;
};

struct PluginRoute {
  std::string Plugin;
  // "METHOD /api/v1/plugins/<plug-in id>...".
  std::string Pattern;
  http::HandlerFn Handler;
};

struct PluginDeps {
  std::shared_ptr<PluginGate> Gate;
  std::shared_ptr<PluginStatus> Status;
  std::vector<PluginRoute> Routes;
  // The administrator surface mounts these itself.
  std::vector<PluginRoute> Administration;
};

}  // namespace veltrano::httpapi
