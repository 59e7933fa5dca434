/*
 * Assembles the pharmacy's HTTP-facing services from an open store, a clock, a time zone and the
 * record of foreign systems. buildDomains is one long sequence in which later steps use objects
 * made earlier, so its order matters; it also writes some of those objects back into the shared
 * integrations record. The small adapter classes narrow repositories and services to the
 * interfaces the routes ask for. Many optional systems arrive as null pointers and leave their
 * surface unset, while a surface that reports a failed opening ends the build with its error.
 */
#include "server/app/compose/domains.h"

#include <utility>

#include "server/app/administration/server_application.h"
#include "server/app/areas/analytics.h"
#include "server/app/areas/areas.h"
#include "server/app/areas/order_documents.h"
#include "server/app/areas/printing.h"
#include "server/app/areas/product_types.h"
#include "server/app/areas/settings_surface.h"
#include "server/app/batches/batches.h"
#include "server/app/common/helpers.h"
#include "server/app/common/session_parts.h"
#include "server/app/cycles/reservations_cycle.h"
#include "server/app/cycles/rollup_warm.h"
#include "server/app/documents/batchdocs.h"
#include "server/app/documents/orderdocs.h"
#include "server/app/documents/patientnames.h"
#include "server/app/documents/pluginlabels.h"
#include "server/app/documents/sources.h"
#include "server/app/integrations/shop_pool.h"
#include "server/app/integrations/shop_seams.h"
#include "server/app/logos/logos.h"
#include "server/app/orders/defektur_booking.h"
#include "server/app/orders/filling_sources.h"
#include "server/app/orders/intake_approvals.h"
#include "server/app/orders/interim_session.h"
#include "server/app/orders/office_cache.h"
#include "server/app/orders/office_enrichment.h"
#include "server/app/orders/order_details.h"
#include "server/app/orders/order_prices.h"
#include "server/app/orders/order_source.h"
#include "server/app/orders/order_tracking.h"
#include "server/app/orders/package_splits.h"
#include "server/app/orders/partner_catalogues.h"
#include "server/app/prescriptions/assignment.h"
#include "server/app/printing/wiring.h"
#include "server/app/scale/running.h"
#include "server/app/scale/wiring.h"
#include "server/app/services/demo.h"
#include "server/app/services/order_workflow.h"
#include "server/app/services/plugins.h"
#include "server/app/services/room_values.h"
#include "server/app/services/search_jobs.h"
#include "server/app/services/staff_records.h"
#include "server/app/services/staff_report.h"
#include "server/app/services/workflow_settings.h"
#include "server/app/workstations/network_devices.h"
#include "server/app/writes/writes_notes.h"
#include "server/app/writes/writes_orders.h"
#include "server/app/writes/writes_prescriptions.h"
#include "server/app/writes/writes_shipments.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/documents/testprint/testprint.h"
#include "server/internal/domain/analytics/filler.h"
#include "server/internal/domain/approvals/approvals.h"
#include "server/internal/domain/batchproduction/fulfilment.h"
#include "server/internal/domain/consumables/consumables.h"
#include "server/internal/domain/inventory/local_catalogue.h"
#include "server/internal/domain/printing/bench.h"
#include "server/internal/domain/printing/service.h"
#include "server/internal/domain/printing/testprint.h"
#include "server/internal/domain/stations/room_config.h"
#include "server/internal/domain/weighing/record.h"
#include "server/internal/httpapi/consumables.h"
#include "server/internal/integrations/shop/productionadapters.h"
#include "server/internal/repository/analytics/analytics.h"
#include "server/internal/repository/batches/batches.h"
#include "server/internal/repository/consumables/consumables.h"
#include "server/internal/repository/inventory/products.h"
#include "server/internal/repository/packagesplits/packagesplits.h"
#include "server/internal/repository/patientnames/patientnames.h"
#include "server/internal/repository/restoredreleases/restoredreleases.h"
#include "server/internal/repository/stations/stations.h"
#include "server/internal/servermanagement/pharmacy.h"
#include "server/internal/store/persistlatch/persistlatch.h"

namespace veltrano::app {
namespace {

// ---- Adapters ----

// The product-type gate as batch creation asks it.
class typeGate final : public httpapi::BatchProductTypeGate {
 public:
  explicit typeGate(std::shared_ptr<products::Gate> gate) : gate_(std::move(gate)) {}
  products::GateAnswer ProductType(const Context& ctx, const tenant::ID& tenant, std::string_view productKey,
                                   std::string_view productName) override {
    // gate_ is used without a null test, so the adapter may only be built over a gate that exists;
    // buildDomains checks types->gate before it does so.
    return gate_->ProductType(ctx, tenant, productKey, productName);
  }

 private:
  std::shared_ptr<products::Gate> gate_;
};

// The settings as the batch documents and the Defektur shelf life read them.
class settingsBatchSources final : public httpapi::BatchShelfLife, public letterheadSource, public templateSource {
 public:
  // One object stands behind three interfaces. buildDomains hands the same instance to the batch
  // routes for the shelf life and to the batch documents for letterhead and templates, so they all
  // read one settings repository.
  explicit settingsBatchSources(std::shared_ptr<repository::settings::Repository> settings)
      : settings_(std::move(settings)) {}
  Result<shelflife::Period> DefekturShelfLife(const Context& ctx, const tenant::ID& tenant) override {
    return settings_->DefekturShelfLife(ctx, tenant);
  }
  Result<repository::settings::Letterhead> Letterhead(const Context& ctx, const tenant::ID& pharmacy) const override {
    return settings_->Letterhead(ctx, pharmacy);
  }
  // The result is a pair and not a Result, so the templates and the error both reach the caller,
  // who has to look at the error separately.
  std::pair<protocoltemplates::Templates, Error> ProtocolTemplates(const Context& ctx,
                                                                   const tenant::ID& pharmacy) const override {
    return settings_->ProtocolTemplates(ctx, pharmacy);
  }

 private:
  std::shared_ptr<repository::settings::Repository> settings_;
};

// The partner write queue as its routes take it.
class writeQueue final : public httpapi::ZeredivaWriteQueue {
 public:
  // Expects a queue that is not null. Where rec.writes is unset, buildDomains makes no adapter at
  // all, and the routes get a null pointer instead.
  explicit writeQueue(std::shared_ptr<zeredivawrites::Service> queue) : queue_(std::move(queue)) {}
  zeredivawrites::Allowance Allowance(const Context& ctx, const tenant::ID& tenant) override {
    return queue_->Allowance(ctx, tenant);
  }
  Result<zeredivawrites::Job> Discard(const Context& ctx, const tenant::ID& tenant, std::string_view id,
                                      const zeredivawrites::Actor& actor) override {
    return queue_->Discard(ctx, tenant, id, actor);
  }
  Result<std::vector<zeredivawrites::Job>> Pending(const Context& ctx, const tenant::ID& tenant) override {
    return queue_->Pending(ctx, tenant);
  }
  Result<std::vector<zeredivawrites::Job>> Recent(const Context& ctx, const tenant::ID& tenant, int limit) override {
    return queue_->Recent(ctx, tenant, limit);
  }
  Result<zeredivawrites::Job> Retry(const Context& ctx, const tenant::ID& tenant, std::string_view id,
                                    const zeredivawrites::Actor& actor) override {
    return queue_->Retry(ctx, tenant, id, actor);
  }
  std::pair<time::Time, bool> ThrottledUntil(const tenant::ID& tenant) override {
    return queue_->ThrottledUntil(tenant);
  }

 private:
  std::shared_ptr<zeredivawrites::Service> queue_;
};

// The prescription inbox as its routes take it.
class prescriptionInbox final : public httpapi::PrescriptionInbox {
 public:
  // Built only when rec.inbox is set, because the methods below use inbox_ without a test.
  explicit prescriptionInbox(std::shared_ptr<prescriptions::ManualService> inbox) : inbox_(std::move(inbox)) {}
  Result<std::vector<prescriptions::PrescriptionCheck>> Check(const Context& ctx, const tenant::ID& tenant,
                                                              const std::vector<std::string>& ids) override {
    return inbox_->Check(ctx, tenant, ids);
  }
  Result<std::vector<prescriptions::Outcome>> Confirm(const Context& ctx, const tenant::ID& tenant,
                                                      const std::vector<std::string>& ids,
                                                      const prescriptions::ConfirmOptions& options) override {
    return inbox_->Confirm(ctx, tenant, ids, options);
  }
  Result<std::vector<prescriptions::Prescription>> List(const Context& ctx, const tenant::ID& tenant) override {
    return inbox_->List(ctx, tenant);
  }
  Result<std::vector<prescriptions::Outcome>> SetStatus(const Context& ctx, const tenant::ID& tenant,
                                                        const std::vector<std::string>& ids,
                                                        const prescriptions::Status& status,
                                                        const prescriptions::MailOptions& mail) override {
    return inbox_->SetStatus(ctx, tenant, ids, status, mail);
  }

 private:
  std::shared_ptr<prescriptions::ManualService> inbox_;
};

// The settings as the weighing routes' tolerance source.
class settingsTolerances final : public httpapi::WeighingToleranceSource {
 public:
  explicit settingsTolerances(std::shared_ptr<repository::settings::Repository> settings)
      : settings_(std::move(settings)) {}
  // Asks the repository at each call and keeps no tolerance here, so the adapter itself adds no
  // stale value.
  Result<weighing::Tolerance> WeighingTolerance(const Context& ctx, const tenant::ID& tenant) override {
    return settings_->WeighingTolerance(ctx, tenant);
  }

 private:
  std::shared_ptr<repository::settings::Repository> settings_;
};

// The dashboard session as the order mail's preparer.
class dashboardMailPreparation final : public httpapi::OrderMailPreparer {
 public:
  explicit dashboardMailPreparation(std::shared_ptr<setupInterim> interim) : interim_(std::move(interim)) {}
  Error PrepareOrderMail(const Context& ctx, const tenant::ID& tenant, const orders::OrderNumber& number) override {
    // The dashboard session takes the order number as text, so the typed number is turned back
    // into a string here.
    return interim_->PrepareOrderMail(ctx, tenant, number.String());
  }

 private:
  std::shared_ptr<setupInterim> interim_;
};

// The dashboard session as the assignment's order reader.
class dashboardAssignmentReader final : public assignmentInterim {
 public:
  // Exposes just the dry-run flag and the order read of the dashboard session, so the assignment
  // cannot reach the session's other operations through this object.
  explicit dashboardAssignmentReader(std::shared_ptr<dashboardInterim> interim) : interim_(std::move(interim)) {}
  bool DryRun() const override { return interim_->DryRun(); }
  Result<shop::Order> Order(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) override {
    return interim_->Order(ctx, pharmacy, number);
  }

 private:
  std::shared_ptr<dashboardInterim> interim_;
};

// The print service as the print routes and the product-type documents take it.
class printSurface final : public httpapi::PrintHistory,
                           public httpapi::PrintBench,
                           public httpapi::ProductTypeDocumentSender {
 public:
  // Holds the service as const and must not be given a null one. One instance can serve as
  // history, bench and document sender, because the three interfaces are separate bases of the
  // same object.
  explicit printSurface(std::shared_ptr<const printing::Service> service) : service_(std::move(service)) {}
  Result<printing::LogPage> History(const Context& ctx, const tenant::ID& pharmacy,
                                    const printing::LogQuery& query) override {
    return service_->History(ctx, pharmacy, query);
  }
  Result<printing::Bench> Bench(const Context& ctx, const tenant::ID& tenant,
                                const stations::StationID& station) override {
    return service_->Bench(ctx, tenant, station);
  }
  Result<printing::Outcome> Send(const Context& ctx, const tenant::ID& pharmacy, const printing::Request& request,
                                 const printing::Document& document, const printing::Intent& intent) override {
    return service_->Send(ctx, pharmacy, request, document, intent);
  }

 private:
  std::shared_ptr<const printing::Service> service_;
};

// The one shared test printer as the test-print route takes it.
class testPrints final : public httpapi::PrinterTestService {
 public:
  // Shares the printer with the print service it came from, so a change to that printer, such as
  // the page source set in printRecordOf, also applies here.
  explicit testPrints(std::shared_ptr<printing::TestPrinter> printer) : printer_(std::move(printer)) {}
  Result<printing::Outcome> Test(const Context& ctx, const tenant::ID& pharmacy, const stations::StationID& station,
                                 documents::Type doc, const printing::Intent& intent) override {
    return printer_->Test(ctx, pharmacy, station, doc, intent);
  }

 private:
  std::shared_ptr<printing::TestPrinter> printer_;
};

// Turns one yes-or-no getter of the settings repository into a function the routes can hold. The
// getter is chosen by a member pointer, and the closure shares ownership of the repository, so it
// stays valid after buildDomains returns.
httpapi::TenantFlag settingsFlag(std::shared_ptr<repository::settings::Repository> settings,
                                 std::pair<bool, Error> (repository::settings::Repository::*read)(const Context&,
                                                                                                  const tenant::ID&)
                                     const) {
  return [settings = std::move(settings), read](const Context& ctx, const tenant::ID& tenant) -> Result<bool> {
    auto [on, err] = ((*settings).*read)(ctx, tenant);
    // The flag that accompanies an error is dropped, so a failed read cannot pass for a setting
    // that is off.
    if (err) return Fail(err);
    return on;
  };
}

}  // namespace

// Gives the order locks first and the print leases second. Both have the same type, so swapping
// them would still compile. They draw lease IDs from the same function but keep their entries in
// separate repositories, so holding an order lock does not take a print lease.
std::pair<std::shared_ptr<stations::LockRegistry>, std::shared_ptr<stations::LockRegistry>> lockRegistries(
    std::shared_ptr<store::Store> store) {
  return {std::make_shared<stations::LockRegistry>(
              stations::NewLockRegistry(repository::stations::NewOrderLocks(store), mintLeaseID)),
          std::make_shared<stations::LockRegistry>(
              stations::NewLockRegistry(repository::stations::NewPrintLeases(store), mintLeaseID))};
}

// Builds the check that runs before an order is released. It reads the latest weighing protocol of
// the order and lets the pharmacy's setting decide whether a deviation stops the change. Both
// sources are passed in as functions, so the guard does not depend on a particular repository.
orders::ReleaseGuard releaseGuardOver(latestProtocolFunc latest, httpapi::TenantFlag blockOnDeviation) {
  return [latest = std::move(latest), block = std::move(blockOnDeviation)](const Context& ctx, const tenant::ID& tenant,
                                                                           const orders::OrderNumber& number) -> Error {
    auto weighed = weighing::ParseOrderNumber(number.String());
    // A number the weighing side cannot parse has no protocol to look up, so the guard lets the
    // order pass.
    if (!weighed) return {};
    auto record = latest(ctx, tenant, *weighed);
    if (!record) {
      // An order without a protocol record passes. Other read errors are returned and stop the
      // release, because the state of the weighing is then unknown.
      if (errors::Is(record.error(), weighing::kErrNoProtocolRecord)) return {};
      return record.error();
    }
    auto blocked = block(ctx, tenant);
    if (!blocked) return blocked.error();
    // The setting says "block" while the first argument is its opposite, hence the negation: with
    // blocking on, *blocked is true and CheckStatusChange receives false.
    return weighing::CheckStatusChange(!*blocked, *record);
  };
}

// Collects what the print routes need from one print service. The artwork is handed over only
// together with a service, since the function returns early without one.
httpapi::PrintDeps printRecordOf(std::shared_ptr<const printing::Service> service, const integrations& foreign,
                                 std::shared_ptr<httpapi::LabelArtworkSource> artwork) {
  httpapi::PrintDeps deps;
  // Without a print service the empty record goes back, with no tests, history, bench or artwork
  // set.
  if (!service) return deps;
  auto tester = service->TestPrinter();
  if (tester) {
    // Sets the page source on the tester obtained from the service before the tester is wrapped,
    // so test pages can be drawn by the time the route is able to call it.
    tester->Pages = [](documents::Type type, time::Time now,
                       shelflife::Period shelfLife) -> Result<std::vector<std::uint8_t>> {
      auto page = documents::testprint::ForType(type, now, shelfLife);
      if (!page) return Fail(page.error());
      // The page is copied into a vector of bytes, because that is the type the page function has
      // to return.
      return std::vector<std::uint8_t>(page->begin(), page->end());
    };
    deps.Tests = std::make_shared<testPrints>(std::move(tester));
  }
  deps.Printer = std::make_shared<domainPrintService>(*service);
  auto surface = std::make_shared<printSurface>(service);
  deps.History = surface;
  deps.Bench = surface;
  deps.Seam.Configured = foreign.printers != nullptr;
  // Simulated needs a printer connection as well as the kind "simulated". A kind without printers
  // leaves both flags false.
  deps.Seam.Simulated = foreign.printers != nullptr && foreign.printerKind == "simulated";
  deps.LabelArtwork = std::move(artwork);
  return deps;
}

// The step numbers are not the order of execution: print service and product types, 17 and 18, run
// after 26 because they need the order readers made there. A failed step returns at once, and what
// earlier steps wrote into the integrations record stays there.
Result<builtDomains> buildDomains(std::shared_ptr<store::Store> store, std::shared_ptr<time::Clock> clock,
                                  std::optional<time::Zone> zone, std::shared_ptr<integrations> foreign,
                                  const log::Logger* logger) {
  // The four arguments are tested before anything is read from or written to the integrations
  // record, so these refusals leave it unchanged.
  if (!store) return Fail(errors::New("app: the pharmacy surfaces need an open store"));
  if (!clock) return Fail(errors::New("app: the pharmacy surfaces need a clock"));
  if (!zone) return Fail(errors::New("app: the pharmacy surfaces need the pharmacy's time zone"));
  if (!foreign) {
    return Fail(
        errors::New("app: the pharmacy surfaces need the foreign systems, even when every one of them is a simulator"));
  }
  // A reference to the shared record and not a copy: what the steps assign to rec is seen by
  // whoever else holds the same integrations.
  integrations& rec = *foreign;
  const log::Logger log = logger ? *logger : log::Default();
  // Both casts give null when the record holds another kind of object. The steps below test pool
  // and setupDashboard and leave out the parts that need them.
  auto pool = std::dynamic_pointer_cast<pharmacyShopPool>(rec.shopPool);
  auto setupDashboard = std::dynamic_pointer_cast<setupInterim>(rec.interim);
  // Captures the shared clock by value, so the function can be stored in long-lived services and
  // all of them follow the same clock.
  const std::function<time::Time()> now = [clock] { return clock->Now(); };

  // 1. The persistent office cache in place of the office reader, and the filling change notices.
  {
    officeWiring wiring;
    // Passes the office reader as it stands now. The cache made from this wiring takes its place
    // in rec.office further down, so the original has to be put in first.
    wiring.office = rec.office;
    wiring.invalidate = rec.officeCache;
    wiring.dashboard = officeSupplementOf(rec.interim);
    wiring.rooms = rec.rooms != nullptr;
    wiring.demo = rec.demo;
    wiring.clock = clock;
    if (pool) {
      wiring.boundAdapters = [pool](const Context& ctx, const tenant::ID& pharmacy) {
        return pool->boundAdapters(ctx, pharmacy);
      };
      wiring.shopConfig = [pool](const Context& ctx, const tenant::ID& pharmacy) {
        return pool->config(ctx, pharmacy);
      };
      officeDeliveryInputs delivery;
      // Derives the fingerprint from the pharmacy's key and its shop configuration together, so a
      // change in either one is able to change it.
      delivery.fingerprint = [pool, key = rec.sourceKey](const Context& ctx,
                                                         const tenant::ID& pharmacy) -> Result<std::string> {
        // Without a source of keys no fingerprint can be made, and the caller gets an error
        // instead of an empty string.
        if (!key) return Fail(apperr::New("internal.unavailable"));
        auto cfg = pool->config(ctx, pharmacy);
        if (!cfg) return Fail(cfg.error());
        auto k = key(ctx, pharmacy);
        if (!k) return Fail(k.error());
        return sourceid::Hex(shopConfigFingerprint(k->View(), *cfg));
      };
      delivery.provider = rec.provider;
      delivery.credentials = rec.rxCredentials;
      delivery.key = rec.sourceKey;
      wiring.deliverySource = officeDeliverySource(std::move(delivery));
      wiring.snapshots = rec.partnerSnapshots;
    }
    wiring.logger = log;
    // A null cache leaves the earlier office reader in place, so the later steps work with or
    // without persistence.
    if (auto cache = wirePersistentOfficeCache(store, wiring)) rec.office = std::move(cache);
    wireFillingChanges(store, rec.filling);
  }
  // Null when the reader is not the persistent kind. The steps for room values, handover booking
  // and prescription assignment depend on this pointer.
  auto office = std::dynamic_pointer_cast<persistentOfficeCache>(rec.office);
  // The cache is the office invalidator too, so that every refresh stores the snapshot it serves.
  if (office) {
    rec.officeCache = office;
    rec.rooms = withRoomDisplayValues(rec.rooms, office);
  }

  // 2. Stored releases that a restore brought back count as released.
  if (rec.release) rec.release->Verifiers.Restored = repository::restoredreleases::For(store);
  // Copied after the restored releases were attached, because the ledger, the coverage, the
  // planner and the documents each receive this value. A copy taken earlier would lack that
  // source.
  const batchproduction::Verifiers verifiers = rec.release ? rec.release->Verifiers : batchproduction::Verifiers{};

  // 3. The settings repository.
  if (!rec.settings) rec.settings = std::make_shared<repository::settings::Repository>(store);
  // A repository already present in the record is kept, so settings are read through the same
  // object there and here.
  auto settings = rec.settings;
  auto workflow = std::make_shared<workflowSettings>(settings);

  // 4. Intake approvals.
  rec.intake = nullptr;
  // rec.intake was cleared just above, so a demonstration run, or one without orders, also drops
  // approvals left from an earlier use of the record.
  if (!rec.demo && rec.orders) {
    orderIntakeApprovals::Deps d;
    // Points at the store's documents but shares ownership of the store itself, so the reference
    // stays valid for as long as the approvals live.
    d.store = std::shared_ptr<store::Documents>(store, &store->Documents());
    d.source = rec.orders;
    d.signer = rec.release ? rec.release->Signer : nullptr;
    d.clock = clock;
    d.workflow = workflow;
    // The same object fills two roles here: it supplies the workflow and answers whether intake
    // approval is switched on.
    d.enabled = workflow;
    rec.intake = std::make_shared<orderIntakeApprovals>(std::move(d));
  }

  // 5. The memory of what live order reads saw.
  rec.liveDetails = std::make_shared<liveDetailMemory>();

  // 6. The demonstration mode; the shop pool's test mode.
  demonstrationMode demo = domainDemonstrationMode(
      rec.demo, false, store, [](std::shared_ptr<store::Store> st, std::shared_ptr<time::Clock> c) {
        return setup::NewRepository(std::move(st), std::move(c));
      });
  // The pool learns of the test mode only when there is one; an empty demo leaves the pool's own
  // behaviour alone.
  if (pool && demo) pool->setTestMode(demo);

  // 7. The stock-release switch is the pharmacy's stock-writes setting; the inventory surface reads it
  // through the settings repository.

  // 8. Settings surface.
  auto settingsArea = openSettings(settings, clock, rec.traffic);
  // Stops here on failure, because the steps below use settingsArea without testing it again.
  if (!settingsArea) return Fail(settingsArea.error());

  // 9. The server pharmacy data of a native installation.
  if (rec.identity && rec.identity->native()) {
    // Uses the partner sync of the settings area opened one step before, so this step cannot move
    // ahead of it.
    rec.pharmacyData =
        newServerPharmacy(store, rec.identity->dataGate(), partnerPharmacyProbe(settingsArea->PartnerPharmacySync),
                          pharmacyLogoFetchOf(productionLogoFetcher, clock), std::string(), now);
    // The key of the pharmacy bound at each write and read: a binding while the server runs is followed.
    if (rec.sourceKey) {
      rec.pharmacyData->WithSourceKeys(
          [keys = rec.sourceKey](const Context& ctx, const tenant::ID& scope) -> Result<std::string> {
            auto key = keys(ctx, scope);
            if (!key) return Fail(key.error());
            // Copies the key's text into a string of its own, since key is local and ends with
            // this call.
            return std::string(key->View());
          });
    }
  }

  // 10. Staff surface.
  auto staff = openStaff(settings, rec.stationKey ? rec.stationKey->View() : std::string_view());
  if (!staff) return Fail(staff.error());
  // One set of staff records for the settings area, the staff routes and the station operator check.
  settingsArea->Staff = staff->Records;

  // 11. Shipping surface; its label records, then its label queue.
  auto shipping = openShipping(store, rec, settings, demo, clock);
  if (!shipping) return Fail(shipping.error());
  // Has to be stored before the tracking inputs and the print inputs are filled, because both take
  // the label records from the record.
  rec.labelRecords = shipping->Records;
  httpapi::ShippingDeps shippingDeps = queuedShipments(rec.writes, *shipping);

  // 12. Analytics rollups write through the latch's housekeeping store.
  auto rollupStore = store::persistlatch::HousekeepingStoreOf(store);
  // The rollups are written through the store chosen above, while the figures come from
  // rec.ranges. The zone is passed along so that the filler works in the pharmacy's time and not
  // in the server's.
  auto filler = analytics::NewFiller(repository::analytics::NewRollups(rollupStore), rec.ranges, clock, zone,
                                     time::Duration{}, time::Duration{});
  // One wrapper is shared by the inventory and the analytics surfaces, so both ask the same
  // filler.
  auto rollups = std::make_shared<fillerRollups>(filler);

  // 13. Search jobs.
  auto jobs = openSearchJobs(clock, std::make_shared<const log::Logger>(log));

  // 14. Stations, order locks and print leases.
  auto stationsRepo = repository::stations::New(store);
  // The names follow the order of the returned pair. The first goes to the order routes, the
  // second to the print service.
  auto [orderLocks, printLeases] = lockRegistries(store);

  // 15. The weighing bench.
  auto policy = std::make_shared<policyWorkflow>(workflow, rec.intake);
  // Starts empty and is filled only with what this installation has. The shop, the local orders,
  // the release signer and others may stay unset.
  weighingIntegrations bench;
  if (pool) bench.Shop = std::make_shared<weighingPool>(pool);
  bench.Filling = workingFormCheck(policy, rec.orders);
  if (rec.details) {
    // Builds a fresh adapter over the stored order details at each call and gives it the
    // working-form check, so locally read orders are held to the same policy as the rest. The
    // filling argument is not used.
    bench.LocalOrders = [local = rec.details,
                         policy](const weighingFilling&) -> std::shared_ptr<weighing::OrderSource> {
      return shop::LocalWeighingAdapter(local).WithOrderCheck(
          [policy](const Context& ctx, const tenant::ID& pharmacy, const orders::Order& order) {
            return policy->WorkingForm(ctx, pharmacy, order);
          });
    };
  }
  bench.PackageSplits = packageSplitWeighingOrders;
  // The signer serves for both the releases and their payloads. Without one the bench keeps both
  // empty.
  if (rec.release && rec.release->Signer) {
    bench.Releases = rec.release->Signer;
    bench.Payloads = rec.release->Signer;
  }
  bench.Scale = rec.scale;
  bench.Lists = rec.orders;
  auto opened = openBench(store, bench, clock);
  if (!opened) return Fail(opened.error());
  // Taken out under its own name because the release guard, the staff report, the package splits,
  // the print service and the final result all use this one repository.
  auto protocols = opened->repository;

  // 16. Local catalogue.
  auto local = std::make_shared<inventory::LocalCatalogue>(std::make_shared<repository::inventory::Products>(store));

  // 19. Batches, the ledger and the batch fulfilment.
  auto batchesRepo = std::make_shared<repository::batches::Repository>(store);
  // Given the same verifiers as the planner, the batch documents and the batch routes, so a
  // release restored from a backup is judged alike in each of them.
  auto ledger = std::make_shared<batchproduction::Ledger>(
      std::make_shared<release::clockFunc>(now), std::make_shared<repository::batches::Fulfilments>(store, log),
      verifiers);
  coverageSources coverage;
  coverage.Preview = rec.coveragePreview;
  coverage.Source = rec.coverage;
  auto covered = openCoverage(ledger, batchesRepo, protocols, coverage, verifiers, now);
  // A failure to open ends the build. That is different from an opening that succeeds but holds
  // nothing, which the next lines treat as normal.
  if (!covered) return Fail(covered.error());
  std::shared_ptr<httpapi::BatchProductionFulfilment> fulfilment;
  // The double dereference first opens the result and then the value inside it. When that value is
  // empty, fulfilment stays null, and both Defektur bookings are left out.
  if (*covered) fulfilment = std::make_shared<landedFulfilment>(**covered);

  // 20. Defektur stock of the orders that left the pharmacy.
  if (office && fulfilment) office->setHandoverBooking(defekturOnHandover(fulfilment, log));

  // 21. Staff report, consumables, room settings.
  std::optional<shipping::OperatorLog> operatorLog;
  // The log is created only when the shipping surface has operators; otherwise the staff report
  // receives an empty optional.
  if (shippingDeps.Operators) operatorLog.emplace(shippingDeps.Operators);
  auto staffReport = newStaffReportSource(protocols, std::move(operatorLog), settings);
  auto consumablesService = std::make_shared<const consumables::Service>(repository::consumables::New(store));
  auto rooms = std::make_shared<stations::RoomSettings>(stations::NewRoomSettings(stationsRepo));

  // 22. The release guard.
  auto blockOnDeviation = settingsFlag(settings, &repository::settings::Repository::BlockStatusOnToleranceDeviation);
  // This one guard goes to both the order source and the order routes, so a status change meets
  // the same weighing check on either way.
  orders::ReleaseGuard guard = releaseGuardOver(
      [protocols](const Context& ctx, const tenant::ID& tenant, const weighing::OrderNumber& number) {
        return protocols->Latest(ctx, tenant, number);
      },
      blockOnDeviation);

  // 23. Label layouts; the dashboard catalogue.
  auto dashboardProducts = std::make_shared<dashboardCatalogue>(rec.rxSource);

  // 24. The order source.
  orderSourceInputs sourceIn;
  // The inputs are gathered field by field, and several may be null. The intake has to be settled
  // by now, as the source takes the pointer as it is at this moment.
  sourceIn.orders = rec.orders;
  sourceIn.dashboardWriter = rec.orderWriter;
  sourceIn.queue = rec.writes;
  sourceIn.intake = rec.intake;
  sourceIn.workflow = policy;
  shippedCompletionDeps completion;
  // The closures hold the repositories by shared pointer, so the completion policy can go on
  // reading settings and rooms after this function has returned.
  completion.settings = [settings](const Context& ctx, const tenant::ID& tenant) {
    return settings->ShippedOrderCompletion(ctx, tenant);
  };
  completion.rooms = [rooms](const Context& ctx, const tenant::ID& tenant, stations::Room room) {
    return rooms->Config(ctx, tenant, room);
  };
  completion.templates = rec.mailTemplates;
  completion.orders = rec.orders;
  completion.log = log;
  sourceIn.completion = std::make_shared<shippedCompletionPolicy>(std::move(completion));
  sourceIn.releaseGuard = guard;
  // Left unset without a fulfilment, so an order can still be completed when there is no Defektur
  // stock to book.
  if (fulfilment) sourceIn.fulfilled = defekturOnFulfilment(fulfilment, log);
  sourceIn.logger = log;
  auto source = orderSourceOf(sourceIn);

  // 25. Release re-authentication, only where the integrations approve.
  std::shared_ptr<httpapi::ReleaseAuthenticator> reauth;
  std::shared_ptr<auth::Throttle> throttle;
  // Authenticator and throttle are taken together from the release parts. Where approval is not
  // offered, both stay null, and the orders, weighing and batch routes all receive those nulls.
  if (rec.approves && rec.release) {
    reauth = rec.release->Approver;
    throttle = rec.release->Throttle;
  }

  // 26. The orders area.
  httpapi::DomainDeps deps;
  // A shorthand for the orders part inside deps. It stays usable until deps is moved into the
  // result at the end.
  auto& o = deps.Orders;
  std::shared_ptr<httpapi::ZeredivaWriteQueue> queue;
  // One adapter for the orders, stations, prescriptions and queue routes, so all of them see the
  // same pending writes, or a null pointer when there is no queue.
  if (rec.writes) queue = std::make_shared<writeQueue>(rec.writes);
  o.Writes = queue;
  o.Workflow = workflow;
  o.Source = source;
  o.Intake = rec.intake;
  o.Reauth = reauth;
  o.Approvals = throttle;
  o.ReleaseGuard = guard;
  o.Office = rec.office;
  // The stored order details are preferred for lookups when they offer that interface. The shop is
  // asked only when they do not, and with neither the lookup stays unset.
  if (auto lookup = std::dynamic_pointer_cast<httpapi::OrderLookupReader>(rec.details)) {
    o.Lookup = std::move(lookup);
  } else if (rec.shopPool) {
    o.Lookup = std::make_shared<shopOrderLookup>(rec.shopPool);
  }
  // Filled completely before the readers below are built from it, since they are handed the struct
  // and not the integrations record.
  trackingIntegrations tracking;
  tracking.interim = rec.interim;
  tracking.demo = rec.demo;
  if (pool)
    tracking.config = [pool](const Context& ctx, const tenant::ID& pharmacy) { return pool->config(ctx, pharmacy); };
  tracking.liveDetails = rec.liveDetails;
  tracking.labelRecords = rec.labelRecords;
  // Two sources of product data, the local catalogue and the dashboard's products, shared by the
  // wrappers that add products to order details.
  auto productSources = std::make_shared<orderProductSources>();
  productSources->local = local;
  productSources->snapshot = dashboardProducts;
  auto patientNames = std::make_shared<const repository::patientnames::Repository>(store);
  auto splitsRepo = std::make_shared<repository::packagesplits::Repository>(store);
  auto names = patientNameSourceOf(patientNames);
  auto splits = storedPackageSplits(store);
  // Wraps a reader in three layers: products innermost, then patient names, then package splits. A
  // reader R becomes splits(names(products(R))), so the split layer receives details that already
  // carry products and names.
  auto outerWrappers = [&](std::shared_ptr<httpapi::OrderDetailsReader> reader) {
    reader = std::make_shared<productOrderDetails>(std::move(reader), productSources);
    reader = std::make_shared<patientNameDetails>(std::move(reader), names);
    return std::shared_ptr<httpapi::OrderDetailsReader>(
        std::make_shared<packageSplitDetails>(std::move(reader), splits));
  };
  // Null without a shop pool. The routes then have no live details and only the cached reader
  // below.
  std::shared_ptr<httpapi::OrderDetailsReader> live;
  if (rec.shopPool) live = std::make_shared<shopOrderDetails>(rec.shopPool);
  if (live) o.Details = outerWrappers(std::make_shared<trackingOrderDetails>(live, tracking, false, false));
  std::shared_ptr<httpapi::OrderDetailsReader> cached = std::make_shared<cachedOrderDetails>(rec.details);
  // The same layers as the live reader, but over stored details and with the two tracking switches
  // on. It is built whether or not there is a shop.
  o.CachedDetails = outerWrappers(std::make_shared<trackingOrderDetails>(cached, tracking, true, true));
  // The cast looks at the office reader after step 1 may have replaced it, so a refresh goes to
  // the cache when there is one.
  if (auto refresher = std::dynamic_pointer_cast<httpapi::OfficeOrderRefresher>(rec.office)) {
    o.OfficeRefresh = std::make_shared<pausedOfficeProgress>(std::move(refresher));
  }
  if (setupDashboard) o.MailPreparation = std::make_shared<dashboardMailPreparation>(setupDashboard);
  o.InternalNotes = internalNotesOf(rec, log);
  // Kept for two later uses: the patient-name editing just below and the label printing, which
  // receives a copy.
  orderDetailsIntegrations labelReaders;
  labelReaders.details = live;
  labelReaders.orderDetails = cached;
  labelReaders.tracking = trackingWrapper(tracking);
  // Adds only the product layer to the inner reader, without the name and split layers that
  // outerWrappers puts on top.
  auto labelDetails =
      labelOrderDetails(&labelReaders, [productSources](std::shared_ptr<httpapi::OrderDetailsReader> inner) {
        return std::shared_ptr<httpapi::OrderDetailsReader>(
            std::make_shared<productOrderDetails>(std::move(inner), productSources));
      });
  if (labelDetails) o.PatientNames = newPatientNameEditing(patientNames, labelDetails, now);
  // Needs an order source from the shop or from the stored details. With neither, package splits
  // cannot be edited, and the route is left without a service.
  if (auto splitOrders = splitOrderSource(bench.Shop, rec.details)) {
    o.PackageSplits = std::make_shared<packageSplitEditing>(
        splitsRepo, std::move(splitOrders),
        [protocols](const Context& ctx, const tenant::ID& tenant, const weighing::OrderNumber& number) {
          return protocols->Latest(ctx, tenant, number);
        },
        clock);
  }
  o.Documents = orderDocumentsOf(rec).routes;
  orders::CancelDeps cancel;
  cancel.Canceller = rec.cancel;
  cancel.Mutations = rec.cancelMutations;
  // Passes the cancellations through the write queue and takes the finished order source, so this
  // must come after step 24.
  o.Cancel = queuedCancellations(rec.writes, std::move(cancel), source);
  o.Jobs = jobs;
  // A search needs the shop to ask, the job list to report through and a runner to do the work.
  // Lacking one of them, the search is not offered.
  if (pool && jobs && rec.searchRunner) o.Search = std::make_shared<shopSearch>(pool, jobs, rec.searchRunner);
  o.Locks = orderLocks;
  if (rec.details) o.FillingCandidates = std::make_shared<fillingCandidates>(rec.details);
  o.Now = clock;

  // 17. Print service and the label layouts, over the order readers; the print parts' plug-in host is
  // the built-in plug-ins' own, over the same store.
  std::shared_ptr<const pluginhost::Service> printHost;
  // A plug-in host that does not open leaves printHost null and does not stop the build, unlike
  // the surfaces that return their error.
  if (auto host = pluginhost::New(store, builtinPlugins(), clock)) printHost = *host;
  printInputs printIn;
  printIn.store = store;
  printIn.rec = foreign;
  printIn.stations = stationsRepo;
  printIn.leases = printing::LeaseLocks(*printLeases);
  printIn.workflow = policy;
  printIn.weighingOrders = bench.Shop;
  printIn.weighing = protocols;
  printIn.patientNames = patientNames;
  printIn.packageSplits = splits;
  printIn.settings = settings;
  printIn.shipping = shippingDeps;
  // Takes the same readers as the patient-name editing above, which is one reason the print step
  // has to wait for the orders area.
  printIn.orderDetails = labelReaders;
  printIn.products = [productSources](std::shared_ptr<httpapi::OrderDetailsReader> inner) {
    return std::shared_ptr<httpapi::OrderDetailsReader>(
        std::make_shared<productOrderDetails>(std::move(inner), productSources));
  };
  printIn.openPluginHost = pluginHostOpenerOf(printHost);
  printIn.clock = clock;
  printIn.demo = demo;
  printIn.zone = zone;
  printParts printing = printPartsOf(printIn);
  std::shared_ptr<labelLayouts> layouts = printing.layouts;
  std::shared_ptr<const printing::Service> printService;
  // This opened exists only inside the if and hides the bench's variable of the same name, which
  // the weighing step reads again later. On failure printService stays null, and printRecordOf
  // then returns an empty record.
  if (auto opened = newPrintService(printing))
    printService = std::make_shared<const printing::Service>(std::move(*opened));
  // The product types are opened with this pointer even when it is null, so they have to cope with
  // having no printer.
  std::shared_ptr<printSurface> printer = printService ? std::make_shared<printSurface>(printService) : nullptr;

  // 18. Product types.
  auto types = openProductTypes(store, rec, settings, printer, clock, zone);
  if (!types) return Fail(types.error());

  // 27. The approval queue and the pharmacy logos.
  auto approvalQueue = std::make_shared<approvals::Queue>();
  auto logos = std::make_shared<pharmacyLogos>(settingsLogoStore(settings), settingsLogoAddresses(settings),
                                               productionLogoFetcher, clock);

  // 28. The batch documents.
  auto batchSources = std::make_shared<settingsBatchSources>(settings);
  // Letterhead and templates come from the same settings adapter, and the layouts from the print
  // step, so this cannot be built before printing is wired.
  auto documents = std::make_shared<batchDocuments>();
  documents->letterhead = batchSources;
  documents->templates = batchSources;
  documents->layouts = layouts;
  documents->logo = logos;
  // Checks the batch's release again when the documents ask for it, with a captured copy of the
  // verifiers, instead of relying on a flag stored with the batch.
  documents->verify = [verifiers](const tenant::ID& pharmacy, const batchproduction::Batch& batch) {
    return batchproduction::VerifyRelease(pharmacy, verifiers, batch);
  };
  documents->now = now;
  documents->loc = zone;

  // 29. Inventory.
  deps.Inventory = openInventory(rec, local, rollups, settings, clock, zone);

  // 30. The batch planner, then the stations.
  auto planner = std::make_shared<batchProductionPlanner>();
  // Works on the same batch repository and ledger as the batch routes, so a Defektur declined at
  // the weighing bench is on record in the ledger the planner consults.
  planner->batches = batchesRepo;
  planner->verifiers = verifiers;
  planner->now = now;
  planner->declines = ledger;
  stationParts stationIn;
  stationIn.settings = settings;
  stationIn.rooms = rec.rooms;
  stationIn.workflow = workflow;
  stationIn.intake = rec.intake;
  stationIn.plans = planner;
  stationIn.artwork = layouts;
  stationIn.clock = clock;
  deps.Stations = openStations(stationsRepo, std::move(stationIn));
  // Set after openStations, because the assignment above replaces the whole stations part and
  // would wipe out a queue stored earlier.
  deps.Stations.Writes = queue;
  // The order routes share the room configuration of the stations, so it can be copied only once
  // the stations are open.
  o.RoomConfig = deps.Stations.Config;

  // 31. Prescription assignment.
  std::shared_ptr<httpapi::PrescriptionAssignment> assignment;
  auto assigning = std::dynamic_pointer_cast<prescriptions::AssignmentSource>(rec.rxSource);
  // Assignment needs a real source of prescriptions, the persistent office cache, a dashboard
  // session and the shop pool. If one is missing, or this is a demonstration, assignment stays
  // null and the route is left unset.
  if (!rec.demo && assigning && office && rec.interim && pool) {
    prescriptions::AssignmentService service;
    service.Source = assigning;
    service.Lease = rec.rxLease;
    assignment = newPrescriptionAssignment(
        rec.demo, std::move(service), office, std::make_shared<dashboardAssignmentReader>(rec.interim),
        std::make_shared<assignmentPool>(pool),
        [pool](const Context& ctx, const tenant::ID& pharmacy) -> Result<int> {
          auto days = pool->orderHistory(ctx, pharmacy);
          if (!days) return Fail(days.error());
          // The pool's number of days is converted to the plain int that the assignment expects; a
          // failed read is returned before that.
          return static_cast<int>(*days);
        },
        [pool](const Context& ctx, const tenant::ID& pharmacy) { return pool->rehearsing(ctx, pharmacy); });
  }
  deps.Prescriptions.Writes = queue;
  deps.Prescriptions.Workflow = workflow;
  // The direct assignment is wrapped so that its writes can go through the partner queue, and only
  // an assignment that was built is wrapped.
  if (assignment) deps.Prescriptions.Assignment = queuedAssignments(rec.writes, assignment);
  if (rec.inbox) deps.Prescriptions.Inbox = std::make_shared<prescriptionInbox>(rec.inbox);

  // 32. The change tracker of the change observer.
  deps.Dashboard.Changes = datachanges::FromStore(store);

  // 33. Scale.
  deps.Scale = scaleDeps(rec.scale, rec.scaleSimulated, clock, log);

  // 34. Weighing.
  weighingParts weighed;
  // Reads the bench opened in step 15. The service and the protocol repository belong together, so
  // both are taken from that one opening.
  weighed.Service = opened->service;
  weighed.Tolerances = std::make_shared<settingsTolerances>(settings);
  weighed.BlockStatusOnDeviation = blockOnDeviation;
  weighed.StaffSigner = staff->Tokens;
  weighed.Staff = staff->Records;
  weighed.TestMode = demo;
  // Sends a refusal from the weighing bench to the shared batch ledger, where the planner can find
  // it.
  weighed.DeclineDefektur = [ledger](const Context& ctx, const tenant::ID& tenant, std::string_view text) {
    return ledger->Decline(ctx, tenant, text);
  };
  weighed.Protocols = protocols;
  // The same authenticator and throttle as for orders and batches, so attempts made in the three
  // places count against one limit.
  weighed.Approver = reauth;
  weighed.Throttle = throttle;
  deps.Weighing = weighingDeps(weighed);

  // 35. Analytics.
  analyticsInputs analyticsIn;
  analyticsIn.rollups = rollups;
  analyticsIn.catalogue = std::make_shared<purchaseCatalogue>(local);
  analyticsIn.settings = settings;
  analyticsIn.staff = staffReport;
  analyticsIn.reservations = newPoolReservationProgress(&rec);
  analyticsIn.clock = clock;
  analyticsIn.zone = zone;
  analyticsIn.logger = log;
  deps.Analytics = analyticsDeps(foreign, analyticsIn);

  // 36. Print.
  deps.Print = printRecordOf(printService, rec, layouts);

  // 37. The record.
  deps.MailTemplates = rec.mailTemplates;
  // Another shorthand into deps, with the same limit as o: it must not be used once deps has been
  // moved.
  auto& b = deps.BatchProduction;
  // The settings surface keeps the roster the operators are listed from.
  b.OperatorDirectory = std::dynamic_pointer_cast<httpapi::AccountDirectoryCache>(settingsArea->Service);
  b.Batches = batchesRepo;
  // Without release parts the releaser stays unset, although the batches themselves can still be
  // listed.
  if (rec.release) b.Releaser = rec.release->Releaser;
  b.Verifiers = verifiers;
  b.Clock = std::make_shared<release::clockFunc>(now);
  b.Location = zone;
  b.Reauth = reauth;
  b.Approvals = throttle;
  // Wrapped only when there is a gate, so the batch routes see a null pointer and not an adapter
  // around nothing.
  if (types->gate) b.Types = std::make_shared<typeGate>(types->gate);
  b.ShelfLife = batchSources;
  b.Fulfilment = fulfilment;
  b.Queue = approvalQueue;
  b.Catalogue = rec.catalogue;
  b.Documents = documents;
  b.TestMode = demo;
  deps.ProductTypes = types->deps;
  // Moved only now, because the staff report and the print inputs read or copied these
  // dependencies in earlier steps.
  deps.Shipping = std::move(shippingDeps);
  deps.ZeredivaWrites.Queue = queue;
  deps.QesStation.Station = rec.cardStation;
  deps.Settings = *settingsArea;
  deps.Staff = *staff;
  deps.Consumables.Service = std::make_shared<httpapi::consumablesDomain>(consumablesService);

  builtDomains built;
  // Ends the use of deps and of the references o and b into it; anything still to be set has to be
  // set above this line.
  built.deps = std::move(deps);
  // The protocol repository is returned beside the route dependencies, so the caller can reach the
  // weighing records without going through the routes.
  built.weighing = protocols;
  return built;
}

}  // namespace veltrano::app
