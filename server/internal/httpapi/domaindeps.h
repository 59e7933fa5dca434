// What the working areas of the API are built from: one dependency record per area, filled by the
// composition root; every member may be left empty, and a route whose collaborator is missing answers
// "internal.unavailable" when called. The area interfaces gain their operations with their areas.
#pragma once

#include <functional>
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
#include "server/internal/domain/analytics/vocabulary.h"
#include "server/internal/domain/approvals/approvals.h"
#include "server/internal/domain/batchproduction/batch.h"
#include "server/internal/domain/batchproduction/releaser.h"
#include "server/internal/domain/customermail/customermail.h"
#include "server/internal/domain/inventory/local_catalogue.h"
#include "server/internal/domain/inventory/stock.h"
#include "server/internal/domain/inventory/stock_writes.h"
#include "server/internal/domain/orders/cancel.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/orders/search_jobs.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/products/products.h"
#include "server/internal/domain/products/release.h"
#include "server/internal/domain/products/service.h"
#include "server/internal/domain/qes/qes.h"
#include "server/internal/domain/shipping/coordinator.h"
#include "server/internal/domain/shipping/recovery.h"
#include "server/internal/domain/shipping/retention.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/domain/signatures/signatures.h"
#include "server/internal/domain/stations/locks.h"
#include "server/internal/domain/stations/print.h"
#include "server/internal/domain/stations/room_config.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/domain/workflow/policy.h"
#include "server/internal/domain/zeredivawrites/job.h"
#include "server/internal/domain/zeredivawrites/service.h"
#include "server/internal/httpapi/accountsessions.h"
#include "server/internal/httpapi/logo.h"
#include "server/internal/httpapi/order_details.h"
#include "server/internal/httpapi/orderdetails.h"
#include "server/internal/httpapi/plugingate.h"
#include "server/internal/httpapi/qesstation.h"
#include "server/internal/httpapi/releaseproof.h"
#include "server/internal/pluginhost/pluginhost.h"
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
class OfficeOrderReader {
 public:
  virtual ~OfficeOrderReader() = default;
  virtual Result<std::vector<orders::OfficeRow>> OfficeOrders(const Context& ctx, const tenant::ID& tenant,
                                                              const orders::OfficeFilter& filter, time::Time now) = 0;
};
// Offered besides OfficeOrderReader by a reader that gives the whole stored list at once.
class OfficeInboxReader {
 public:
  virtual ~OfficeInboxReader() = default;
  virtual Result<std::pair<std::vector<orders::OfficeRow>, std::vector<orders::DeliveryOption>>> OfficeInbox(
      const Context& ctx, const tenant::ID& tenant, time::Time now) = 0;
};
class OrderLookupReader {
 public:
  virtual ~OrderLookupReader() = default;
  virtual Result<OrderLookupResult> LookupOrders(const Context& ctx, const tenant::ID& tenant,
                                                 std::string_view query) = 0;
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
};
class BatchShelfLife {
 public:
  virtual ~BatchShelfLife() = default;
};
class BatchProductionFulfilment {
 public:
  virtual ~BatchProductionFulfilment() = default;
};
class BatchDocumentRenderer {
 public:
  virtual ~BatchDocumentRenderer() = default;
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
class Catalogue {
 public:
  virtual ~Catalogue() = default;
};
class BatchSource {
 public:
  virtual ~BatchSource() = default;
};
class FillingSource {
 public:
  virtual ~FillingSource() = default;
};
class AnalyticsRollups {
 public:
  virtual ~AnalyticsRollups() = default;
};

// Workstations, rooms and prescriptions.
class RoomOrderReader {
 public:
  virtual ~RoomOrderReader() = default;
};
class BatchProductionPlanner {
 public:
  virtual ~BatchProductionPlanner() = default;
};
class PrintProfileService {
 public:
  virtual ~PrintProfileService() = default;
};
class FillingProfileService {
 public:
  virtual ~FillingProfileService() = default;
};
class PrescriptionAssignment {
 public:
  virtual ~PrescriptionAssignment() = default;
};
class PrescriptionInbox {
 public:
  virtual ~PrescriptionInbox() = default;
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
};
class ScaleControl {
 public:
  virtual ~ScaleControl() = default;
};
class ScaleBench {
 public:
  virtual ~ScaleBench() = default;
};
class ScaleCommission {
 public:
  virtual ~ScaleCommission() = default;
};

// Analytics.
class AnalyticsOrderRange {
 public:
  virtual ~AnalyticsOrderRange() = default;
};
class AnalyticsCatalogue {
 public:
  virtual ~AnalyticsCatalogue() = default;
};
class AnalyticsFreshness {
 public:
  virtual ~AnalyticsFreshness() = default;
};
class AnalyticsHealth {
 public:
  virtual ~AnalyticsHealth() = default;
};
class AnalyticsRefresh {
 public:
  virtual ~AnalyticsRefresh() = default;
};
class AnalyticsReservationProgress {
 public:
  virtual ~AnalyticsReservationProgress() = default;
};
class OrderSyncSource {
 public:
  virtual ~OrderSyncSource() = default;
};
class RefreshProgressSource {
 public:
  virtual ~RefreshProgressSource() = default;
};
class OrderCoverageSource {
 public:
  virtual ~OrderCoverageSource() = default;
};
class ChangeDeadlines {
 public:
  virtual ~ChangeDeadlines() = default;
};
class AnalyticsFullRefresh {
 public:
  virtual ~AnalyticsFullRefresh() = default;
};
class AnalyticsStaffAdmin {
 public:
  virtual ~AnalyticsStaffAdmin() = default;
};
class AnalyticsStaffSource {
 public:
  virtual ~AnalyticsStaffSource() = default;
};

// Printing.
class PrinterTestService {
 public:
  virtual ~PrinterTestService() = default;
};
class PrintService {
 public:
  virtual ~PrintService() = default;
};
class PrintHistory {
 public:
  virtual ~PrintHistory() = default;
};
class PrintBench {
 public:
  virtual ~PrintBench() = default;
};

// Settings, staff and consumables.
class SettingsService {
 public:
  virtual ~SettingsService() = default;
};
class PartnerAPIKeyTest {
 public:
  virtual ~PartnerAPIKeyTest() = default;
};
class PartnerLoginTest {
 public:
  virtual ~PartnerLoginTest() = default;
};
class PartnerPharmacySync {
 public:
  virtual ~PartnerPharmacySync() = default;
};
class StationTimeouts {
 public:
  virtual ~StationTimeouts() = default;
};
class ConsumablesService {
 public:
  virtual ~ConsumablesService() = default;
};
// The print seam: how the print routes reach the devices of a paired workstation.
struct PrintSeam {};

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
};

struct ScaleDeps {
  std::shared_ptr<ScaleControl> Remote;
  std::shared_ptr<ScaleBench> Bench;
  std::function<std::shared_ptr<ScaleBench>()> Balance;
  bool Simulated = false;
  std::shared_ptr<time::Clock> Now;
  std::shared_ptr<ScaleCommission> Commission;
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
