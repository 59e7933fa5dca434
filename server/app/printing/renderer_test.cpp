/*
 * Checks which source the renderer asks for each kind of request and which error comes back when
 * none can answer. Fake sources write their names into a shared list, so the table test can
 * compare the exact sequence of calls as well as the document. Further tests cover absent sources,
 * the two code sheets drawn by the renderer itself, and order texts that cannot be encoded. Two
 * tests print codes and read them back with external tools, and skip when those are not installed.
 */
#include "server/app/printing/renderer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/domain/weighing/weighingtest/fakes.h"

namespace veltrano::app {
namespace {

// The switch reader in the table test compares against this value, which shows that the pharmacy
// is handed through unchanged.
const tenant::ID kPharmacy = tenant::MustParse("apotheke-west");

// Every source in one: records which one was called and answers its document, or its error.
class FakeSource final : public orderDocumentSource,
                         public patientLabelSource,
                         public protocolDocumentSource,
                         public pluginLabelSource {
 public:
  // The list belongs to the test and must outlive the source, which keeps a bare pointer to it.
  FakeSource(std::string name, std::vector<std::string>* calls) : name_(std::move(name)), calls_(calls) {}
  // While empty, the source answers with a document; once set, each call to Document returns this
  // error.
  Error fail;
  // Left empty, it equals no type, so Has answers false for all of them.
  std::optional<documents::Type> claims;

  Result<printing::Document> Document(const Context&, const tenant::ID&, std::string_view order) override {
    return answer(order);
  }
  Result<printing::Document> Document(const Context&, const tenant::ID&, std::string_view order,
                                      std::optional<std::int64_t>, time::Time, const shelflife::Period&) override {
    return answer(order);
  }
  Result<printing::Document> Document(const Context&, const tenant::ID&, std::string_view order, time::Time,
                                      const shelflife::Period&) override {
    return answer(order);
  }
  Result<printing::Document> Document(const Context&, const tenant::ID&, const printing::Request& r) override {
    return answer(r.Order);
  }
  bool Has(documents::Type type) const override { return type == claims; }

 private:
  Result<printing::Document> answer(std::string_view order) {
    // Recorded before the failure check, so a source that refuses still shows up in the list. The
    // unweighed case depends on this to see "filed" followed by "unweighed".
    calls_->push_back(name_);
    if (fail) return Fail(fail);
    // The name joins source and order, as in "labels-a-1001", so one comparison proves both who
    // answered and for which order.
    return printing::Document{.Name = name_ + "-" + std::string(order), .Format = "application/pdf", .Bytes = {1}};
  }
  std::string name_;
  std::vector<std::string>* calls_;
};

printing::Request req(std::string order, documents::Type type, bool blank = false, bool filedOnly = false) {
  printing::Request r;
  r.Order = std::move(order);
  r.Doc = type;
  r.Blank = blank;
  r.FiledOnly = filedOnly;
  return r;
}

// Both documents are on by default; fails makes the settings themselves unreadable.
struct Switches {
  bool label = true;
  bool protocol = true;
  bool fails = false;
};

// One expectation for three outcomes: an empty code means a document, a code alone means a
// refusal, and a setting marks a refusal by switch.
struct Want {
  std::string called;    // the source asked; "" for none
  std::string code;      // "" for a document
  std::uint8_t doc = 0;  // Doc of a printing error
  std::string setting;   // of "document.switched_off"
};

// These three helpers each build one of the outcomes, so a table row reads as called, refused or
// off.
Want called(std::string source) { return Want{std::move(source), "", 0, ""}; }
Want refused(std::string code, std::uint8_t doc = 0) { return Want{"", std::move(code), doc, ""}; }
Want off(std::string setting) { return Want{"", "document.switched_off", 0, std::move(setting)}; }

// The rows below fill these fields by position, so a new field in the middle shifts the values of
// each row.
struct Case {
  std::string name;
  bool blank = false;
  documents::Type type;
  Switches switches;
  std::optional<documents::Type> pluginClaims;
  Error filedFails;
  bool filedOnly = false;
  Want want;
};

TEST(PrintRenderer, RoutesEveryRequestByTheOrder) {
  const Error notRecorded = printing::Error("weighing.not_recorded", documents::kProtocol);
  // Wrapped twice to show that the fallback to the working form looks through the whole chain and
  // not just at the outermost error.
  const Error twiceWrapped = errors::Errorf("filed: %w", errors::Errorf("record: %w", notRecorded));
  // Same type and same kind of error, differing in code alone, so it must not lead to the working
  // form.
  const Error otherCode = printing::Error("validation.required", documents::kProtocol);
  const std::vector<Case> cases = {
      {"blank protocol", true, documents::kProtocol, {}, {}, {}, false, called("blank")},
      {"blank protocol switched off", true, documents::kProtocol, {.protocol = false}, {}, {}, false, called("blank")},
      {"blank label", true, documents::kLabel, {}, {}, {}, false, refused("internal.not_implemented", 1)},
      {"label", false, documents::kLabel, {}, {}, {}, false, called("labels")},
      {"label switched off beats a plug-in",
       false,
       documents::kLabel,
       {.label = false},
       documents::kLabel,
       {},
       false,
       off("cannabisEtikettEnabled")},
      {"protocol switched off",
       false,
       documents::kProtocol,
       {.protocol = false},
       {},
       {},
       false,
       off("protokollEnabled")},
      {"protocol with labels off", false, documents::kProtocol, {.label = false}, {}, {}, false, called("filed")},
      {"switches unreadable", false, documents::kLabel, {.fails = true}, {}, {}, false, refused("internal.error")},
      {"prescription does not read switches",
       false,
       documents::kPrescription,
       {.fails = true},
       {},
       {},
       false,
       called("prescriptions")},
      {"plug-in claims the type", false, documents::Type(12), {}, documents::Type(12), {}, false, called("plugins")},
      {"plug-in claims the label", false, documents::kLabel, {}, documents::kLabel, {}, false, called("plugins")},
      {"unweighed protocol", false, documents::kProtocol, {}, {}, twiceWrapped, false, called("unweighed")},
      {"unweighed protocol, filed only",
       false,
       documents::kProtocol,
       {},
       {},
       twiceWrapped,
       true,
       refused("weighing.not_recorded", 2)},
      {"another protocol failure",
       false,
       documents::kProtocol,
       {},
       {},
       otherCode,
       false,
       refused("validation.required", 2)},
      {"invoice", false, documents::kInvoice, {}, {}, {}, false, called("invoices")},
      {"shipping label", false, documents::kShippingLabel, {}, {}, {}, false, called("shipping")},
      {"confirmation", false, documents::kOrderConfirmation, {}, {}, {}, false, called("confirmations")},
      {"order details", false, documents::kOrderDetailsLabel, {}, {}, {}, false, called("orderDetails")},
      {"type 0", false, documents::Type(0), {}, {}, {}, false, refused("internal.not_implemented", 0)},
      {"type 6", false, documents::Type(6), {}, {}, {}, false, refused("internal.not_implemented", 6)},
      {"product-type document",
       false,
       documents::kProductTypeDocument,
       {},
       {},
       {},
       false,
       refused("internal.not_implemented", 9)},
      {"unclaimed type 12", false, documents::Type(12), {}, {}, {}, false, refused("internal.not_implemented", 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so calls from one case cannot leak into the next.
    std::vector<std::string> calls;
    auto source = [&](const std::string& name) { return std::make_shared<FakeSource>(name, &calls); };
    // All the sources are set in each row, so a refusal comes from the routing and not from a
    // source that is absent.
    printRenderer r;
    r.blank = source("blank");
    r.unweighed = source("unweighed");
    r.labels = source("labels");
    r.prescriptions = source("prescriptions");
    r.invoices = source("invoices");
    r.confirmations = source("confirmations");
    r.orderDetails = source("orderDetails");
    auto filed = source("filed");
    // Assigned through the concrete pointer, because the renderer's member is typed as the
    // interface and has no fail field.
    filed->fail = c.filedFails;
    r.filed = filed;
    r.shipping = source("shipping");
    auto plugins = source("plugins");
    plugins->claims = c.pluginClaims;
    r.plugins = plugins;
    r.switches = [&](const Context&, const tenant::ID& pharmacy) -> Result<repository::settings::DocumentSwitches> {
      EXPECT_EQ(pharmacy, kPharmacy);
      // This text is looked for again at the end of the loop, as the cause inside the internal
      // error.
      if (c.switches.fails) return Fail(errors::New("settings unreadable"));
      return repository::settings::DocumentSwitches{.Label = c.switches.label, .Protocol = c.switches.protocol};
    };
    auto got = r.Render(Context(), kPharmacy, req("a-1001", c.type, c.blank, c.filedOnly));
    std::vector<std::string> wantCalls;
    // A protocol that is neither blank nor switched off asks the filed source first, even when it
    // ends in a refusal or the working form.
    if (c.type == documents::kProtocol && !c.blank && c.want.setting.empty()) wantCalls.push_back("filed");
    // "filed" is left out because the line above has already added it. The unweighed case thus
    // expects "filed", "unweighed", and a plain protocol "filed" once.
    if (!c.want.called.empty() && c.want.called != "filed") wantCalls.push_back(c.want.called);
    EXPECT_EQ(calls, wantCalls);
    if (c.want.code.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->Name, c.want.called + "-a-1001");
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // Two error types are in play: refusals by routing or by a source are printing errors with a
    // document type, while a switch or unreadable settings give an application error, which is
    // checked further down.
    if (const auto* pe = errors::As<printing::Error>(got.error());
        pe && c.want.setting.empty() && c.want.code != "internal.error") {
      EXPECT_EQ(pe->Code, c.want.code);
      EXPECT_EQ(pe->Doc.Number(), c.want.doc);
      continue;
    }
    const auto* ae = errors::As<apperr::Error>(got.error());
    ASSERT_NE(ae, nullptr) << got.error().Text();
    EXPECT_EQ(ae->Code(), c.want.code);
    if (!c.want.setting.empty()) {
      const auto* setting = ae->Params().Find("setting");
      ASSERT_NE(setting, nullptr);
      EXPECT_EQ(setting->AsString(), c.want.setting);
    }
    if (c.want.code == "internal.error") {
      // The outer code is generic, so the cause has to keep the text of the settings failure.
      EXPECT_EQ(ae->Cause().Text(), "settings unreadable");
    }
  }
}

// The renderer starts with just two sources, both failing, and the requests go from those two to
// the ones nobody can serve.
TEST(PrintRenderer, SourcesAnswerUnchangedAndAbsentOnesAreNotImplemented) {
  std::vector<std::string> calls;
  // A wrapped error with no printing code; it has to arrive as it was and not be turned into one
  // of the renderer's own.
  const Error refused = errors::Errorf("prescription source: %w", errors::New("gone"));
  auto prescriptions = std::make_shared<FakeSource>("prescriptions", &calls);
  prescriptions->fail = refused;
  auto filed = std::make_shared<FakeSource>("filed", &calls);
  filed->fail = printing::Error("weighing.not_recorded", documents::kProtocol);
  printRenderer r;  // no switches: nothing is switched off
  r.prescriptions = prescriptions;
  r.filed = filed;  // no unweighed form: the refusal stands

  auto got = r.Render(Context(), kPharmacy, req("a-1", documents::kPrescription));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), refused));

  got = r.Render(Context(), kPharmacy, req("a-1", documents::kProtocol));
  ASSERT_FALSE(got.has_value());
  // With no working form to fall back on, the code of the filed source must come through.
  EXPECT_EQ(errors::As<printing::Error>(got.error())->Code, "weighing.not_recorded");

  // Barcode and QR are not in this list because the renderer draws them without a source.
  for (auto type : {documents::kLabel, documents::kInvoice, documents::kShippingLabel, documents::kOrderConfirmation,
                    documents::kOrderDetailsLabel}) {
    got = r.Render(Context(), kPharmacy, req("a-1", type));
    ASSERT_FALSE(got.has_value());
    const auto* e = errors::As<printing::Error>(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "internal.not_implemented");
    EXPECT_EQ(e->Doc, type);
  }
  // The filed source is set, yet a blank request must not fall back to it when the blank source is
  // absent.
  got = r.Render(Context(), kPharmacy, req("a-1", documents::kProtocol, true));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(errors::As<printing::Error>(got.error())->Code, "internal.not_implemented");
}

// The renderer has no sources at all here, which shows that both sheets need none.
TEST(PrintRenderer, CodeSheetsCarryTheOrder) {
  printRenderer r;
  auto qr = r.Render(Context(), kPharmacy, req("a-1001", documents::kQR));
  ASSERT_TRUE(qr.has_value()) << qr.error().Text();
  EXPECT_EQ(qr->Name, "qr-code-a-1001");
  EXPECT_EQ(qr->Format, "application/pdf");
  auto bar = r.Render(Context(), kPharmacy, req("a-1001", documents::kBarcode));
  ASSERT_TRUE(bar.has_value()) << bar.error().Text();
  EXPECT_EQ(bar->Name, "strichcode-a-1001");
  EXPECT_EQ(bar->Format, "application/pdf");

  // Placed after the name and format checks, so those still run on a machine without the tools.
  if (!documents::pdftest::HaveTools() || !documents::pdftest::HaveScanner()) {
    GTEST_SKIP() << "poppler-utils and zbar-tools are missing (scripts/setup installs them)";
  }
  const std::string qrPDF(qr->Bytes.begin(), qr->Bytes.end());
  const std::string barPDF(bar->Bytes.begin(), bar->Bytes.end());
  // The readable text keeps the order's own case on both sheets, unlike the content of the QR
  // code.
  EXPECT_NE(documents::pdftest::Read(qrPDF).Text.find("a-1001"), std::string::npos);
  EXPECT_NE(documents::pdftest::Read(barPDF).Text.find("a-1001"), std::string::npos);
  // The QR code carries the prefix and upper case, the barcode the plain order. The scan output
  // ends each result with a line break.
  EXPECT_EQ(documents::pdftest::Scan(qrPDF), "VELTRANO:ORDER:A-1001\n");
  EXPECT_EQ(documents::pdftest::Scan(barPDF), "a-1001\n");
}

// Every order code printed as document 8 and read back by a scanner finds its own order at the bench,
// whatever the number holds, and never a neighbour whose number differs by one character or by case.
TEST(PrintRenderer, OrderCodesScanBackToTheirOrder) {
  if (!documents::pdftest::HaveTools() || !documents::pdftest::HaveScanner()) {
    GTEST_SKIP() << "poppler-utils and zbar-tools are missing (scripts/setup installs them)";
  }
  // Chosen to be easily confused: one number is the start of another, as with "DEMO-ORDER-003",
  // and "a-1", "a_1", "a/1" and "a.1" differ in a single character. The last, 102 characters long,
  // checks that a long number still fits the code.
  const std::vector<std::string> numbers = {
      "DEMO-ORDER-003-[TEST]", "DEMO-ORDER-003", "demo-order-011-[test]",      "a-1", "A-10", "a_1", "a/1", "a.1",
      "Rx:2026/07.b",          "x{1}#+&%",       "Z-" + std::string(100, 'q'),
  };
  auto scan = std::make_shared<weighing::weighingtest::FakeOrderSource>();
  // All orders are stored before the first scan, so a lookup that mixes up neighbours has the
  // wrong one at hand to return.
  for (const auto& n : numbers) {
    weighing::Order o;
    o.Number = weighing::ParseOrderNumber(n).value();
    scan->Put(kPharmacy, o);
  }
  // The coded-order fake is built on the same source, so both ways of finding an order draw on the
  // same set.
  auto bench =
      weighing::Service::New(weighing::Deps{scan, std::make_shared<weighing::weighingtest::FakeCodedOrderSource>(scan),
                                            nullptr, std::make_shared<weighing::weighingtest::FakeProtocolRepository>(),
                                            std::make_shared<time::FakeClock>(), nullptr, nullptr, nullptr})
          .value();

  printRenderer r;
  for (const auto& n : numbers) {
    auto qr = r.Render(Context(), kPharmacy, req(n, documents::kQR));
    ASSERT_TRUE(qr.has_value()) << n << ": " << qr.error().Text();
    std::string scanned = documents::pdftest::Scan(std::string(qr->Bytes.begin(), qr->Bytes.end()));
    ASSERT_TRUE(scanned.ends_with("\n")) << n << " scanned as " << scanned;
    // Removes the line break the scanner tool adds, which would otherwise become part of the
    // scanned text.
    scanned.pop_back();
    // The code was printed in upper case, so "VELTRANO:ORDER:A-1" has to lead back to the order
    // stored as "a-1".
    auto found = bench->Scan(Context(), kPharmacy, scanned, weighing::Room::kFilling);
    ASSERT_TRUE(found) << n << " scanned as " << scanned << ": " << found.error().Text();
    // Compared with the original spelling, since finding some order would not prove that it is the
    // right one.
    EXPECT_EQ(found->Order.Number.String(), n) << "scanned as " << scanned;
  }
}

TEST(PrintRenderer, UnencodableOrdersAreUnsupported) {
  printRenderer r;
  struct Case {
    documents::Type type;
    std::string order;
  };
  // The barcode fails on a character outside ASCII, the QR code on length: 200 characters plus the
  // 15 of the prefix make 215.
  for (const auto& c : {Case{documents::kBarcode, "a-1001-ä"}, Case{documents::kQR, std::string(200, 'x')}}) {
    auto got = r.Render(Context(), kPharmacy, req(c.order, c.type));
    ASSERT_FALSE(got.has_value());
    const auto* e = errors::As<printing::Error>(got.error());
    ASSERT_NE(e, nullptr);
    // The encoder's failure must arrive as a printing error with the requested type, so the two
    // sheets can be told apart.
    EXPECT_EQ(e->Code, "document.unsupported_type");
    EXPECT_EQ(e->Doc, c.type);
  }
}

}  // namespace
}  // namespace veltrano::app
