/*
 * Checks how printDeps connects the gathered parts and what newPrintService does when the domain
 * refuses them. everyPart supplies a working set of fakes, and each case removes parts from a
 * fresh copy before building. The order sources fail with their own names, so asking a renderer's
 * document source for a document reveals which order source it was given. Other connections are
 * checked by comparing pointers, after casting the interfaces back to their concrete types.
 */
#include "server/app/printing/wiring.h"

#include <gtest/gtest.h>

#include "server/app/documents/capturedlog_test.h"
#include "server/app/documents/sourcefakes_test.h"
#include "server/internal/domain/stations/stationstest/config_store.h"
#include "server/internal/domain/stations/stationstest/fakes.h"

namespace veltrano::app {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-druck");

// An order source that answers its own name as the error, so a document shows which source it read.
class namedOrders final : public weighing::OrderSource {
 public:
  // The name becomes the text of the error, which readFrom and labelsReadFrom later get back from
  // the document source.
  explicit namedOrders(std::string name) : fault(errors::New(name)) {}
  Error fault;
  Result<weighing::Order> Order(const Context&, const tenant::ID&, const weighing::OrderNumber&) override {
    return Fail(fault);
  }
};

// Stands in for a present log. The last test removes it to make the domain refuse the parts.
class noLog final : public printing::Log {
 public:
  Result<printing::Record> Get(const Context&, const tenant::ID&, const std::string&) override {
    return Fail(errors::New("log: none"));
  }
  Result<printing::LogPage> List(const Context&, const tenant::ID&, const printing::LogQuery&) override {
    return printing::LogPage{};
  }
  Error Record(const Context&, const tenant::ID&, const printing::LogEntry&, time::Time) override { return Error(); }
};

// Its presence lets the filed protocols be built; the tests do not ask it for a record.
class noRecords final : public filedProtocolSource {
 public:
  Result<weighing::Record> Latest(const Context&, const tenant::ID&, const weighing::OrderNumber&) override {
    return Fail(errors::New("journal: none"));
  }
};

// One object fills four slots of printParts. The answers are empty successes, since the tests look
// only at whether the sources were connected.
struct anySource final : prescriptionSource, prescriptionMarkSource, invoiceSource, orderConfirmationSource {
  Result<std::string> Prescription(const Context&, const tenant::ID&, const orders::OrderNumber&) override {
    return std::string();
  }
  Result<std::string> PrescriptionWatermark(const Context&, const tenant::ID&) override { return std::string(); }
  Result<std::string> Invoice(const Context&, const tenant::ID&, const orders::OrderNumber&) override {
    return std::string();
  }
  Result<std::string> OrderConfirmation(const Context&, const tenant::ID&, const orders::OrderNumber&) override {
    return std::string();
  }
};

class anyDetails final : public httpapi::OrderDetailsReader {
 public:
  Result<httpapi::OrderDetailsView> OrderDetails(const Context&, const tenant::ID&,
                                                 const orders::OrderNumber&) override {
    return httpapi::OrderDetailsView{};
  }
};

// Used for both the shipping and the plug-in slot, as two separate instances, so the pointer
// comparisons can tell the two apart.
class anyRequestSource final : public pluginLabelSource {
 public:
  bool Has(documents::Type) const override { return false; }
  Result<printing::Document> Document(const Context&, const tenant::ID&, const printing::Request&) override {
    return printing::Document{};
  }
};

class defaultWording final : public templateSource {
 public:
  std::pair<protocoltemplates::Templates, Error> ProtocolTemplates(const Context&, const tenant::ID&) const override {
    return {protocoltemplates::Defaults(), Error()};
  }
};

// Not quite complete: the device, leases, batch orders, patient names, logo, products, protocol
// details, package marking and both shelf-life readers stay unset. Since the last test builds a
// service from this set, it also shows that the domain accepts their absence.
printParts everyPart() {
  printParts p;
  p.profiles = std::make_shared<stations::PrintProfiles>(
      stations::NewPrintProfiles(std::make_shared<stations::stationstest::FakeConfigStore>(),
                                 std::make_shared<stations::stationstest::FakeRepository>()));
  p.log = std::make_shared<noLog>();
  p.clock = [] { return at("2025-03-05T10:00:00Z"); };
  p.testMode = [](const Context&, const tenant::ID&) -> Result<bool> { return false; };
  // The four names must differ, because the first test tells the sources apart by this text alone.
  p.partnerForms = std::make_shared<namedOrders>("partner forms");
  p.localForms = std::make_shared<namedOrders>("local forms");
  p.partnerReprints = std::make_shared<namedOrders>("partner reprints");
  p.localReprints = std::make_shared<namedOrders>("local reprints");
  p.filedRecords = std::make_shared<noRecords>();
  auto any = std::make_shared<anySource>();
  p.prescriptions = any;
  p.marks = any;
  p.invoices = any;
  p.confirmations = any;
  p.shipping = std::make_shared<anyRequestSource>();
  p.plugins = std::make_shared<anyRequestSource>();
  // No layout sources are needed: a non-null pointer is enough for the prescriptions to get their
  // imprints.
  p.layouts = std::make_shared<labelLayouts>(std::vector<labelLayoutSource>{}, nullptr);
  p.orderDetails = std::make_shared<anyDetails>();
  p.letterhead = std::make_shared<fakeLetterhead>();
  p.templates = std::make_shared<defaultWording>();
  p.switches = [](const Context&, const tenant::ID&) -> Result<repository::settings::DocumentSwitches> {
    repository::settings::DocumentSwitches s;
    // The value the first test expects back from LabelsPrinted.
    s.Label = false;
    return s;
  };
  p.demo = [](const Context&) -> Result<bool> { return false; };
  p.loc = berlin();
  return p;
}

// Casts back to the concrete renderer so that its members can be compared. A failed cast is
// recorded but does not stop the test, so the first test asserts both pointers before using them.
std::shared_ptr<printRenderer> rendererOf(const std::shared_ptr<printing::Renderer>& r) {
  auto out = std::dynamic_pointer_cast<printRenderer>(r);
  EXPECT_NE(out, nullptr);
  return out;
}

// The name of the order source a document source read.
std::string readFrom(orderDocumentSource* source) {
  // Gives "none" for a missing source, "a document" for an unexpected success, and otherwise the
  // error text. It relies on the document source handing on the text of the order error unchanged.
  if (source == nullptr) return "none";
  auto doc = source->Document(Context(), kPharmacy, "1001");
  return doc ? "a document" : doc.error().Text();
}

// The same probe for patient labels, whose Document takes further arguments; they are left empty
// because the order read fails first.
std::string labelsReadFrom(patientLabelSource* source) {
  if (source == nullptr) return "none";
  auto doc = source->Document(Context(), kPharmacy, "1001", std::nullopt, time::Time(), {});
  return doc ? "a document" : doc.error().Text();
}

// Pairs each renderer with its order sources: partner for printing and local for preview, with
// blank forms reading the forms source and unweighed forms and labels the reprint source.
TEST(PrintWiring, EachRendererReadsTheOrderSourceItsRoleNames) {
  const printParts parts = everyPart();
  const printing::Dependencies deps = printDeps(parts);
  auto printer = rendererOf(deps.Renderer);
  auto preview = rendererOf(deps.PreviewRenderer);
  ASSERT_TRUE(printer && preview);

  EXPECT_EQ(readFrom(printer->blank.get()), "partner forms");
  EXPECT_EQ(readFrom(printer->unweighed.get()), "partner reprints");
  EXPECT_EQ(labelsReadFrom(printer->labels.get()), "partner reprints");
  EXPECT_EQ(readFrom(preview->blank.get()), "local forms");
  EXPECT_EQ(readFrom(preview->unweighed.get()), "local reprints");
  EXPECT_EQ(labelsReadFrom(preview->labels.get()), "local reprints");

  // Filed protocols, the order documents and the plug-in labels are one instance for both.
  for (auto pick : {&printRenderer::prescriptions, &printRenderer::invoices, &printRenderer::confirmations,
                    &printRenderer::orderDetails}) {
    // Checked before the equality, because two null pointers would also compare equal.
    EXPECT_NE((*printer).*pick, nullptr);
    EXPECT_EQ((*printer).*pick, (*preview).*pick);
  }
  ASSERT_NE(printer->filed, nullptr);
  EXPECT_EQ(printer->filed, preview->filed);
  auto filed = std::dynamic_pointer_cast<filedProtocolDocuments>(printer->filed);
  ASSERT_NE(filed, nullptr);
  // Reached through the printing renderer, yet the orders are the local reprints: the filed
  // protocols are shared and do not follow the partner source.
  EXPECT_EQ(filed->source->orders, parts.localReprints);
  EXPECT_EQ(filed->source->names, parts.patientNames);
  EXPECT_EQ(printer->plugins, parts.plugins);
  EXPECT_EQ(preview->plugins, parts.plugins);

  EXPECT_EQ(printer->shipping, parts.shipping);
  EXPECT_EQ(preview->shipping, nullptr) << "the preview renderer prints no carrier labels";

  // The cast also proves which source type sits behind the interface, and opens the way to the
  // imprints inside it.
  auto prescriptions = std::dynamic_pointer_cast<orderDocuments<prescriptionDocuments>>(printer->prescriptions);
  ASSERT_NE(prescriptions, nullptr);
  ASSERT_NE(prescriptions->source->imprints, nullptr);
  EXPECT_EQ(prescriptions->source->imprints->layouts, parts.layouts);
  EXPECT_EQ(prescriptions->source->imprints->orders, parts.orderDetails);

  EXPECT_NE(deps.Runs, nullptr);
  EXPECT_NE(deps.Specimens, nullptr);
  ASSERT_TRUE(deps.LabelsPrinted);
  // Calls the reader instead of only testing for it, which shows that it passes on the Label field
  // of the switches.
  auto labelSwitch = deps.LabelsPrinted(Context(), kPharmacy);
  ASSERT_TRUE(labelSwitch);
  EXPECT_FALSE(*labelSwitch) << "the labels-printed reader gives the label switch";
  EXPECT_TRUE(printer->switches && preview->switches);
}

TEST(PrintWiring, SourcesWithoutTheirCollaboratorsAreLeftOut) {
  {
    // Each block starts from a new set, so the parts removed in one do not affect the next.
    printParts parts = everyPart();
    parts.switches = nullptr;
    const auto deps = printDeps(parts);
    EXPECT_FALSE(deps.LabelsPrinted);
    EXPECT_FALSE(rendererOf(deps.Renderer)->switches);
    EXPECT_FALSE(rendererOf(deps.PreviewRenderer)->switches);
  }
  {
    printParts parts = everyPart();
    parts.layouts = nullptr;
    auto docs = std::dynamic_pointer_cast<orderDocuments<prescriptionDocuments>>(
        rendererOf(printDeps(parts).Renderer)->prescriptions);
    ASSERT_NE(docs, nullptr);
    // Missing layouts cost only the imprints; the prescriptions themselves are still there.
    EXPECT_EQ(docs->source->imprints, nullptr);
  }
  {
    printParts parts = everyPart();
    // The prescription source stays in place, so a null result below shows that the marks alone
    // are enough to drop it.
    parts.marks = nullptr;
    parts.invoices = nullptr;
    parts.orderDetails = nullptr;
    parts.filedRecords = nullptr;
    const auto deps = printDeps(parts);
    auto printer = rendererOf(deps.Renderer);
    EXPECT_EQ(printer->prescriptions, nullptr);
    EXPECT_EQ(printer->invoices, nullptr);
    // The counter-check: confirmations kept their source and must survive the removal of the
    // others.
    EXPECT_NE(printer->confirmations, nullptr);
    EXPECT_EQ(printer->orderDetails, nullptr);
    EXPECT_EQ(printer->filed, nullptr);
  }
  {
    printParts parts = everyPart();
    // Three results hang on the letterhead: the specimens, the filed protocols and the patient
    // labels.
    parts.letterhead = nullptr;
    const auto deps = printDeps(parts);
    EXPECT_EQ(deps.Specimens, nullptr);
    EXPECT_EQ(rendererOf(deps.Renderer)->filed, nullptr);
    EXPECT_EQ(rendererOf(deps.Renderer)->labels, nullptr);
  }
}

TEST(PrintWiring, AServiceTheDomainRefusesIsLoggedAndNotBuilt) {
  // Shows first that the full set is accepted, so the refusal below can only come from the one
  // part removed.
  EXPECT_TRUE(newPrintService(everyPart()));

  // Installed after the successful build, so the single record counted below belongs to the
  // refused one.
  CapturedLog logs;
  printParts parts = everyPart();
  parts.log = nullptr;
  EXPECT_FALSE(newPrintService(parts));
  const auto records = logs.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "app: the print surface could not be built");
  EXPECT_EQ(records[0].level, log::Level::Error);
  ASSERT_EQ(records[0].attrs.size(), 1u);
  EXPECT_EQ(records[0].attrs[0].key, "error");
}

}  // namespace
}  // namespace veltrano::app
