/*
 * Turns one printParts value into the collaborators of the printing service. sharedSourcesOf first
 * builds the sources that do not depend on partner or local orders, then rendererOf runs twice
 * over them: with the partner order sources for the printing renderer and with the local ones for
 * the preview. Both renderers therefore hold the same shared pointers and differ in their forms,
 * labels and shipping source. A missing part leaves the source that requires it null instead of
 * failing here; the refusal, if there is one, comes from printing::Service::New and is logged by
 * newPrintService.
 */
#include "server/app/printing/wiring.h"

#include "base/log/log.h"
#include "server/app/documents/patientnames.h"
#include "server/app/printing/printlog.h"
#include "server/internal/domain/printing/batch.h"

namespace veltrano::app {
namespace {

// Name and Format are moved out of the by-value argument, while the PDF is copied element by
// element into a new vector, so both copies exist until the argument is destroyed.
printing::Document printDocumentOf(filedDocument doc) {
  return printing::Document{.Name = std::move(doc.Name),
                            .Format = std::move(doc.Format),
                            .Bytes = std::vector<std::uint8_t>(doc.PDF.begin(), doc.PDF.end())};
}

// Together with the pass-through overload below, this lets the Document wrappers call printResult
// whichever of the two result types their source returns; an error is handed on unconverted.
Result<printing::Document> printResult(Result<filedDocument> doc) {
  if (!doc) return Fail(doc.error());
  return printDocumentOf(std::move(*doc));
}
Result<printing::Document> printResult(Result<printing::Document> doc) { return doc; }

// Null stays null. Wrapping a null source would give a non-null orderDocuments whose Document
// dereferences nothing, and a caller testing the pointer could not notice.
template <class Source>
std::shared_ptr<orderDocumentSource> orderDocumentsOf(std::shared_ptr<Source> source) {
  if (!source) return nullptr;
  return std::make_shared<orderDocuments<Source>>(std::move(source));
}

sourceParts sourcePartsOf(const printParts& parts) {
  sourceParts out;
  out.letterhead = parts.letterhead;
  out.templates = parts.templates;
  out.products = parts.products;
  out.demo = parts.demo;
  out.now = parts.clock;
  out.loc = parts.loc;
  out.labelShelfLife = parts.labelShelfLife;
  out.defekturShelfLife = parts.defekturShelfLife;
  return out;
}

// The documents both renderers share, one instance each.
struct sharedSources {
  std::shared_ptr<orderDocumentSource> prescriptions, invoices, confirmations, orderDetails;
  std::shared_ptr<protocolDocumentSource> filed;
};

sharedSources sharedSourcesOf(const printParts& parts) {
  sharedSources out;
  // Prescriptions need the mark source as well as the prescription source; with just one of them
  // the entry stays null.
  if (parts.prescriptions && parts.marks) {
    auto docs = std::make_shared<prescriptionDocuments>();
    docs->source = parts.prescriptions;
    docs->marks = parts.marks;
    docs->switches = parts.switches;
    // Imprints depend on the layouts alone. The order reader and letterhead are handed over even
    // when they are null.
    if (parts.layouts) {
      docs->imprints = std::make_shared<prescriptionImprints>();
      docs->imprints->layouts = parts.layouts;
      docs->imprints->orders = parts.orderDetails;
      docs->imprints->letterhead = parts.letterhead;
    }
    out.prescriptions = orderDocumentsOf(std::move(docs));
  }
  if (parts.invoices) {
    auto docs = std::make_shared<invoiceDocuments>();
    docs->source = parts.invoices;
    out.invoices = orderDocumentsOf(std::move(docs));
  }
  if (parts.confirmations) {
    auto docs = std::make_shared<orderConfirmationDocuments>();
    docs->source = parts.confirmations;
    out.confirmations = orderDocumentsOf(std::move(docs));
  }
  // The order reader is the one requirement here; letterhead, logo and layouts may be passed on as
  // null.
  if (parts.orderDetails) {
    auto docs = std::make_shared<orderDetailsLabels>();
    docs->orders = parts.orderDetails;
    docs->letterhead = parts.letterhead;
    docs->logo = parts.logo;
    docs->layouts = parts.layouts;
    out.orderDetails = orderDocumentsOf(std::move(docs));
  }
  // Filed protocols need both the records and the letterhead. The remaining parts are passed on as
  // they are, null or not.
  if (parts.filedRecords && parts.letterhead) {
    auto filed = std::make_shared<filedProtocols>();
    filed->records = parts.filedRecords;
    filed->letterhead = parts.letterhead;
    filed->details = parts.protocolDetails;
    filed->templates = parts.templates;
    filed->products = parts.products;
    // The local reprint source serves both renderers here, because the filed protocols are a
    // single shared instance; the partner renderer also reads it for these documents.
    filed->orders = parts.localReprints;
    filed->demo = parts.demo;
    filed->names = parts.patientNames;
    // Captures nothing: the name source arrives with each call. The lambda only turns the two name
    // views into the owned strings it passes to correctedCustomer.
    filed->correct = [](const Context& ctx, const patientNameSource* names, const tenant::ID& pharmacy,
                        std::string_view order, std::string_view first, std::string_view last) {
      return correctedCustomer(ctx, names, pharmacy, order, std::string(first), std::string(last));
    };
    filed->loc = parts.loc;
    out.filed = std::make_shared<filedProtocolDocuments>(std::move(filed));
  }
  return out;
}

// A renderer whose working forms come from forms and whose unweighed forms and labels from reprints.
std::shared_ptr<printRenderer> rendererOf(const printParts& parts, const sharedSources& shared,
                                          const std::shared_ptr<weighing::OrderSource>& forms,
                                          const std::shared_ptr<weighing::OrderSource>& reprints) {
  const sourceParts sources = sourcePartsOf(parts);
  auto r = std::make_shared<printRenderer>();
  // Blank and unweighed forms are built the same way and differ only in the order source, so
  // swapping forms and reprints would still compile.
  r->blank = orderDocumentsOf(blankFormsOf(forms, sources));
  r->unweighed = orderDocumentsOf(blankFormsOf(reprints, sources));
  r->labels = newPatientLabels(reprints, parts.letterhead, parts.logo, parts.clock, parts.loc, parts.switches,
                               parts.layouts, parts.products, parts.packageMarking);
  r->filed = shared.filed;
  r->prescriptions = shared.prescriptions;
  r->invoices = shared.invoices;
  r->confirmations = shared.confirmations;
  r->orderDetails = shared.orderDetails;
  r->plugins = parts.plugins;
  r->switches = parts.switches;
  return r;
}

}  // namespace

template <class Source>
Result<printing::Document> orderDocuments<Source>::Document(const Context& ctx, const tenant::ID& pharmacy,
                                                            std::string_view order) {
  // Overload resolution on the return type of the source picks the conversion or the pass-through.
  return printResult(source->Document(ctx, pharmacy, order));
}

Result<printing::Document> filedProtocolDocuments::Document(const Context& ctx, const tenant::ID& pharmacy,
                                                            std::string_view order, time::Time producedAt,
                                                            const shelflife::Period& shelfLife) {
  return printResult(source->Document(ctx, pharmacy, order, producedAt, shelfLife));
}

printing::Dependencies printDeps(const printParts& parts) {
  const sharedSources shared = sharedSourcesOf(parts);
  auto printer = rendererOf(parts, shared, parts.partnerForms, parts.partnerReprints);
  // Set on the printing renderer only; the preview's shipping source stays null.
  printer->shipping = parts.shipping;
  auto preview = rendererOf(parts, shared, parts.localForms, parts.localReprints);

  printing::Dependencies deps;
  // The wrapper is made only around real profiles, so that missing profiles reach the domain as
  // null.
  if (parts.profiles) deps.Profiles = std::make_shared<printProfiles>(parts.profiles);
  deps.Renderer = std::move(printer);
  deps.PreviewRenderer = std::move(preview);
  deps.Device = parts.device;
  deps.Log = parts.log;
  deps.Locks = parts.leases;
  deps.Orders = parts.batchOrders;
  // A fresh board for each call, so two services built from the same parts do not share their
  // runs.
  deps.Runs = std::make_shared<printing::RunBoard>();
  deps.Specimens = specimensOf(sourcePartsOf(parts));
  deps.Clock = parts.clock;
  deps.TestMode = parts.testMode;
  deps.LabelShelfLife = parts.labelShelfLife;
  // Without switches the function stays empty, which callers must test before calling. The lambda
  // keeps its own copy of the reader, so it does not depend on the lifetime of parts, and it asks
  // again on each call, so a changed switch takes effect without rebuilding the service.
  if (parts.switches) {
    deps.LabelsPrinted = [switches = parts.switches](const Context& ctx, const tenant::ID& pharmacy) -> Result<bool> {
      auto read = switches(ctx, pharmacy);
      if (!read) return Fail(read.error());
      return read->Label;
    };
  }
  return deps;
}

std::optional<printing::Service> newPrintService(const printParts& parts) {
  auto service = printing::Service::New(printDeps(parts));
  if (!service) {
    log::Default().Error("app: the print surface could not be built", log::Err(service.error()));
    return std::nullopt;
  }
  return std::move(*service);
}

// Document is defined in this source file, so other translation units link only against the
// instantiations listed here. A new source type wrapped in orderDocuments needs its own line.
template class orderDocuments<blankProtocols>;
template class orderDocuments<prescriptionDocuments>;
template class orderDocuments<invoiceDocuments>;
template class orderDocuments<orderConfirmationDocuments>;
template class orderDocuments<orderDetailsLabels>;

}  // namespace veltrano::app
