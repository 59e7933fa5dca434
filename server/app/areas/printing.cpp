/*
 * Assembles the parts of the print service from whatever the inputs offer. Order sources come from
 * the shop pool and from the local order details, each once for the working documents and once for
 * reprints; document sources, plug-ins and settings readers follow. A missing input leaves the
 * parts that depend on it empty, and newPrintService turns the finished parts into an optional
 * service. The demonstration check, the patient names and the settings sources are built near the
 * start and shared by the parts that need them.
 */
#include "server/app/areas/printing.h"

#include <tuple>
#include <utility>

#include "server/app/areas/order_documents.h"
#include "server/app/areas/settings_sources.h"
#include "server/app/documents/patientlabels.h"
#include "server/app/documents/patientnames.h"
#include "server/app/documents/shippingdocs.h"
#include "server/app/integrations/shop_pool.h"
#include "server/app/printing/printlog.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/productionadapters.h"
#include "server/internal/repository/printing/log.h"
#include "server/internal/repository/products/products.h"
#include "server/internal/setup/record_repository.h"

namespace veltrano::app {
namespace {

// The demonstration's specimen prescriptions as a prescription source.
class drawnPrescriptions final : public prescriptionSource {
 public:
  explicit drawnPrescriptions(demoPrescriptions drawn) : drawn_(std::move(drawn)) {}
  Result<std::string> Prescription(const Context& ctx, const tenant::ID& pharmacy,
                                   const orders::OrderNumber& number) override {
    return drawn_.Prescription(ctx, pharmacy, number.String());
  }

 private:
  demoPrescriptions drawn_;
};

// The order source with the patient's corrected name and then the package split, each where it exists.
std::shared_ptr<weighing::OrderSource> wrapped(std::shared_ptr<weighing::OrderSource> source,
                                               const std::shared_ptr<patientNameSource>& names,
                                               const std::shared_ptr<packageSplitSource>& splits) {
  if (!source) return nullptr;
  // The order of wrapping matters: the split wrapper is outermost and reads orders that already
  // went through the name wrapper. A missing names or splits source just skips its layer.
  if (names) source = std::make_shared<patientNameOrders>(std::move(source), names);
  if (splits) source = std::make_shared<packageSplitOrders>(std::move(source), splits);
  return source;
}

template <class Value>
std::function<Result<Value>(const Context&, const tenant::ID&)> settingsRead(
    std::shared_ptr<repository::settings::Repository> settings,
    Result<Value> (repository::settings::Repository::*read)(const Context&, const tenant::ID&) const) {
  // Missing settings give an empty function, not one that returns an error, so it has to be tested
  // before a call.
  if (!settings) return nullptr;
  return [settings = std::move(settings), read](const Context& ctx, const tenant::ID& pharmacy) {
    return ((*settings).*read)(ctx, pharmacy);
  };
}

std::shared_ptr<weighingShopPool> weighingPoolOf(const printInputs& in) {
  // A pool given in the inputs wins over the record's own. The record's pool serves only if it is
  // a pharmacyShopPool; another kind gives null, and the partner forms and reprints are then left
  // out.
  if (in.weighingOrders) return in.weighingOrders;
  if (!in.rec) return nullptr;
  if (auto own = std::dynamic_pointer_cast<pharmacyShopPool>(in.rec->shopPool)) {
    return std::make_shared<weighingPool>(std::move(own));
  }
  return nullptr;
}

}  // namespace

printParts printPartsOf(const printInputs& in) {
  // The empty record stands in for a null one, so the code below can read rec without checking
  // in.rec each time.
  static const integrations kNoRecord;
  const integrations& rec = in.rec ? *in.rec : kNoRecord;
  std::shared_ptr<settingsDocumentSources> settings;
  if (in.settings) settings = std::make_shared<settingsDocumentSources>(in.settings);
  std::shared_ptr<patientNameSource> names;
  if (in.patientNames) names = patientNameSourceOf(in.patientNames);
  // Without a workflow no order is admitted to its working documents.
  const shop::OrderCheck workingForm = [workflow = in.workflow](const Context& ctx, const tenant::ID& pharmacy,
                                                                const orders::Order& order) -> Error {
    // The refusal comes when an order is checked, so the local source is still built without a
    // workflow.
    if (!workflow) return apperr::New("internal.unavailable");
    return workflow->WorkingForm(ctx, pharmacy, order);
  };
  const shop::OrderCheck anyOrder = [](const Context&, const tenant::ID&, const orders::Order&) { return Error(); };
  installationKind demo;
  // The closure asks the setup repository at each call whether this is a demonstration; without a
  // store, demo stays empty.
  if (in.store) {
    demo = [setup = setup::NewRepository(in.store, in.clock)](const Context& ctx) { return setup->Demo(ctx); };
  }

  printParts p;
  // The service's own collaborators.
  if (in.stations) {
    p.profiles = std::make_shared<stations::PrintProfiles>(stations::NewPrintProfiles(in.stations, in.stations));
  }
  p.device = rec.printers;
  if (in.store) p.log = std::make_shared<printLog>(std::make_shared<repository::printing::Repository>(in.store));
  p.leases = in.leases;
  if (rec.orders) p.batchOrders = std::make_shared<batchOrders>(rec.orders);

  // The order sources of the documents and of their reprints.
  std::shared_ptr<weighingShopPool> pool = rec.shopPool ? weighingPoolOf(in) : nullptr;
  // The record must have a shop pool even when in.weighingOrders is set, as the lookup is skipped
  // otherwise.
  if (pool) {
    p.partnerForms = wrapped(std::make_shared<weighingOrders>(pool, workingFormCheck(in.workflow, rec.orders)), names,
                             in.packageSplits);
  }
  if (rec.details) {
    p.localForms =
        wrapped(std::make_shared<shop::LocalWeighingAdapter>(rec.details, workingForm), names, in.packageSplits);
  }
  if (pool) {
    p.partnerReprints = wrapped(std::make_shared<weighingOrders>(pool, allowLabelReprint), names, in.packageSplits);
  }
  // Local reprints use anyOrder, which admits an order without asking the workflow, so they do not
  // depend on the working form check.
  if (rec.details) {
    p.localReprints =
        wrapped(std::make_shared<shop::LocalWeighingAdapter>(rec.details, anyOrder), names, in.packageSplits);
  }

  // What the document sources read.
  if (in.weighing) p.filedRecords = std::make_shared<journalProtocols>(in.weighing);
  p.patientNames = names;
  const recordDocuments dashboard = orderDocumentsOf(rec);
  // Either source is enough for prescriptions to exist. The drawn specimens need the local forms,
  // and the filed source may be null here.
  if (p.localForms || dashboard.prescriptions) {
    auto sources = std::make_shared<prescriptionSources>();
    sources->demonstration = demo;
    if (p.localForms) sources->drawn = std::make_shared<drawnPrescriptions>(demoPrescriptions(p.localForms, demo));
    sources->filed = dashboard.prescriptions;
    p.prescriptions = std::move(sources);
  }
  // The same settings object also serves as letterhead, templates and protocol details, so without
  // settings all four are null.
  p.marks = settings;
  p.invoices = dashboard.invoices;
  p.confirmations = dashboard.confirmations;
  if (in.shipping) p.shipping = std::make_shared<shippingDocuments>(*in.shipping);

  // The plug-in labels and layouts over the label order details, and the product types.
  std::shared_ptr<httpapi::OrderDetailsReader> details =
      labelOrderDetails(in.orderDetails ? &*in.orderDetails : nullptr, in.products);
  // The names are layered over the details before the plug-ins receive them, and p.orderDetails
  // later takes the same object, so both see the corrected name.
  if (details && names) details = std::make_shared<patientNameDetails>(std::move(details), names);
  std::tie(p.plugins, p.layouts) = buildPrintPlugins(in.store, details, in.clock, in.openPluginHost);
  if (in.store) {
    p.products =
        std::make_shared<productTypeRecords>(std::make_shared<repository::products::ProductTypeRepository>(in.store));
  }
  p.orderDetails = std::move(details);

  // The pharmacy's settings, the clock, the demonstration and the zone.
  p.letterhead = settings;
  // The logo source needs the settings for its store and addresses, a fetcher and a clock; with
  // one of them missing it is left out whole.
  if (in.settings && in.fetchLogo && in.clock) {
    p.logo = std::make_shared<pharmacyLogos>(settingsLogoStore(in.settings), settingsLogoAddresses(in.settings),
                                             in.fetchLogo, in.clock);
  }
  p.templates = settings;
  p.protocolDetails = settings;
  if (in.clock) p.clock = [clock = in.clock] { return clock->Now(); };
  p.testMode = in.demo;
  p.labelShelfLife = settingsRead(in.settings, &repository::settings::Repository::LabelShelfLife);
  p.packageMarking = settingsRead(in.settings, &repository::settings::Repository::LabelPackageMarking);
  p.defekturShelfLife = settingsRead(in.settings, &repository::settings::Repository::DefekturShelfLife);
  p.switches = settingsRead(in.settings, &repository::settings::Repository::DocumentSwitches);
  // Moved only now, since the prescription sources above still had to take copies of it.
  p.demo = std::move(demo);
  p.loc = in.zone;
  return p;
}

std::optional<printing::Service> openPrinting(const printInputs& in) { return newPrintService(printPartsOf(in)); }

}  // namespace veltrano::app
