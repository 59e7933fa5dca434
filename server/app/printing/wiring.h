// The print service wiring: the printing renderer and the blank-preview renderer with the document
// sources of every type, the run board, the specimens and the labels-printed reader, over the print
// client and the print log, profiles and batch orders that the composition root gathered.
#pragma once

#include <memory>
#include <optional>

#include "server/app/documents/blankforms.h"
#include "server/app/documents/filed.h"
#include "server/app/documents/orderdocs.h"
#include "server/app/documents/patientlabels.h"
#include "server/app/documents/sources.h"
#include "server/app/labels/labels.h"
#include "server/app/printing/renderer.h"
#include "server/internal/domain/printing/service.h"
#include "server/internal/domain/stations/print.h"
#include "server/internal/domain/weighing/service.h"

namespace veltrano::app {

// The gathered print parts; every entry may be absent.
struct printParts {
  // The service's own collaborators.
  std::shared_ptr<stations::PrintProfiles> profiles;
  std::shared_ptr<printing::Device> device;
  std::shared_ptr<printing::Log> log;
  std::shared_ptr<printing::Locks> leases;
  std::shared_ptr<printing::Orders> batchOrders;
  nowFunc clock;
  printing::SwitchFunc testMode;
  shelfLifeReader labelShelfLife;
  shelfLifeReader defekturShelfLife;

  // The order sources: partner or local, held to the working-form rule or allowing label reprints.
  std::shared_ptr<weighing::OrderSource> partnerForms;
  std::shared_ptr<weighing::OrderSource> localForms;
  std::shared_ptr<weighing::OrderSource> partnerReprints;
  std::shared_ptr<weighing::OrderSource> localReprints;

  // What the document sources read.
  std::shared_ptr<filedProtocolSource> filedRecords;
  std::shared_ptr<patientNameSource> patientNames;
  std::shared_ptr<prescriptionSource> prescriptions;
  std::shared_ptr<prescriptionMarkSource> marks;
  std::shared_ptr<invoiceSource> invoices;
  std::shared_ptr<orderConfirmationSource> confirmations;
  std::shared_ptr<requestDocumentSource> shipping;
  std::shared_ptr<pluginLabelSource> plugins;
  std::shared_ptr<labelLayouts> layouts;
  std::shared_ptr<productTypeSource> products;
  std::shared_ptr<httpapi::OrderDetailsReader> orderDetails;
  std::shared_ptr<letterheadSource> letterhead;
  std::shared_ptr<labelLogoSource> logo;
  std::shared_ptr<templateSource> templates;
  std::shared_ptr<protocolDetailsSource> protocolDetails;
  packageMarkingReader packageMarking;
  documentSwitches switches;
  installationKind demo;
  std::optional<time::Zone> loc;
};

// An order document source over one of the document sources that answer from the order alone.
template <class Source>
class orderDocuments final : public orderDocumentSource {
 public:
  explicit orderDocuments(std::shared_ptr<const Source> source) : source(std::move(source)) {}
  std::shared_ptr<const Source> source;
  Result<printing::Document> Document(const Context& ctx, const tenant::ID& pharmacy, std::string_view order) override;
};

// The filed protocols as the renderer's protocol source.
class filedProtocolDocuments final : public protocolDocumentSource {
 public:
  explicit filedProtocolDocuments(std::shared_ptr<const filedProtocols> source) : source(std::move(source)) {}
  std::shared_ptr<const filedProtocols> source;
  Result<printing::Document> Document(const Context& ctx, const tenant::ID& pharmacy, std::string_view order,
                                      time::Time producedAt, const shelflife::Period& shelfLife) override;
};

// The service's collaborators; the renderers are printRenderers.
printing::Dependencies printDeps(const printParts& parts);

// None when the printing domain refuses the collaborators (logged at error level).
std::optional<printing::Service> newPrintService(const printParts& parts);

}  // namespace veltrano::app
