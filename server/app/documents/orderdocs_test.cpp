/*
 * Runs the order documents (prescriptions, confirmations, invoices and order details labels)
 * against in-memory sources and checks the names, bytes and refusals that come back. Small PDFs
 * are built by hand, passed through a document class whose fields hold the fakes, and read back as
 * uncompressed operators or through text extraction and a barcode scanner. Errors are reduced to
 * one short string, so that kind, code and document type are compared together. The fakes are held
 * by shared pointers, so a test can change an answer between two calls on the same document
 * object. Checks that need external tools are skipped where these are not installed.
 */
#include "server/app/documents/orderdocs.h"

#include <cmath>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/text.h"
#include "devices/printer/pdf_testing.h"
#include "server/app/documents/capturedlog_test.h"
#include "server/app/documents/sourcefakes_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/documents/code128/code128.h"
#include "server/internal/documents/pdftest/pdftest.h"

namespace veltrano::app {
namespace {

namespace pdfx = devices::printer::testing;

// The fakes defined below take a tenant without looking at it, so one fixed id serves all the
// tests.
const tenant::ID kPharmacy = tenant::MustParse("apotheke-orders");

// The defaults describe an upright A4 page in points with its corner at the origin. A test names
// only the field it varies, so {.w = 100} is a narrow page of full height.
struct pageSpec {
  double x0 = 0, y0 = 0, w = 595.28, h = 841.89;
  int rotate = 0;
};

// One page per entry, each with its own media box and a line of text.
std::string fixturePDF(const std::vector<pageSpec>& pages) {
  // Object numbers are fixed by position: 1 is the catalog, 2 the page tree, 3 the shared font,
  // and page i takes 4 + 2i with its content stream right behind it. Two pages therefore use 4 and
  // 5, then 6 and 7.
  std::vector<std::pair<int, std::string>> objects;
  objects.emplace_back(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  // The references must use the same 4 + 2i as the loop below, or the page tree would point at
  // content streams. For two pages the text is "4 0 R 6 0 R ".
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objects.emplace_back(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  objects.emplace_back(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const std::string content = "BT /F0 12 Tf 120 120 Td (Rezept) Tj ET";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& p = pages[i];
    std::ostringstream box;
    // A media box holds two corners, not a corner and a size, so the offset is added to width and
    // height. With x0 = 100 the default page runs from 100 to 695.28.
    box << "[" << p.x0 << " " << p.y0 << " " << p.x0 + p.w << " " << p.y0 + p.h << "]";
    const int n = static_cast<int>(4 + 2 * i);
    objects.emplace_back(n, "<< /Type /Page /Parent 2 0 R /MediaBox " + box.str() + " /Rotate " +
                                std::to_string(p.rotate) + " /Resources << /Font << /F0 3 0 R >> >> /Contents " +
                                std::to_string(n + 1) + " 0 R >>");
    // The length covers the content alone; the line breaks after "stream" and before "endstream"
    // do not belong to it.
    objects.emplace_back(n + 1,
                         "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  return pdfx::ClassicPDF(objects);
}

// The uncompressed form of the PDF, where the added content streams can be read.
std::string expanded(const std::string& pdf) { return pdfx::Qpdf(pdf, "--qdf --object-streams=disable"); }

// The search resumes one character after each hit, so overlapping occurrences are counted too.
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A block takes its value from a binding or from a text with variables; the tests fill one of the
// two and leave the other empty.
labellayout::Block block(std::string id, std::string binding, std::string text = "") {
  labellayout::Block b;
  b.ID = std::move(id);
  b.Type = "text";
  b.Binding = std::move(binding);
  b.Text = std::move(text);
  return b;
}

// Amount and price stay optional because a missing value is a case of its own: an item without a
// price makes the order total unknown, which a price of zero would not show.
httpapi::OrderItemView orderItem(std::string name, std::string pzn, std::optional<double> amount,
                                 std::optional<double> price = std::nullopt) {
  httpapi::OrderItemView i;
  i.name = std::move(name);
  i.pzn = std::move(pzn);
  i.amount = amount;
  i.pricePerGram = price;
  return i;
}

std::string textOf(const printing::Document& doc) { return {doc.Bytes.begin(), doc.Bytes.end()}; }

// The printing error is looked for first, so it wins if an error chain should hold both kinds. A
// refusal for document type 3 reads "printing:validation.required/3", an application error
// "apperr:document.invalid_pdf", and everything else collapses to "other".
std::string codeOf(const Error& err) {
  if (const auto* p = errors::As<printing::Error>(err))
    return "printing:" + p->Code + "/" + std::to_string(p->Doc.Number());
  if (const auto* a = errors::As<apperr::Error>(err)) return "apperr:" + a->Code();
  return "other";
}

// Looks documents up by the printed form of the order number. An absent number fails with a
// wrapped not-found error, which the prescription documents have to recognise through the
// wrapping.
class fakePrescriptions final : public prescriptionSource {
 public:
  std::map<std::string, std::string> pdfs;
  Result<std::string> Prescription(const Context&, const tenant::ID&, const orders::OrderNumber& n) override {
    auto it = pdfs.find(n.String());
    if (it == pdfs.end()) return Fail(errors::Wrap("partner", orders::kErrNotFound));
    return it->second;
  }
};

class fakeMarks final : public prescriptionMarkSource {
 public:
  std::string text;
  Result<std::string> PrescriptionWatermark(const Context&, const tenant::ID&) override { return text; }
};

// Counts the reads, including those that fail, so that a test can prove an order was not asked
// for. While an error is set in fail it takes precedence over the view.
class fakeDetails final : public httpapi::OrderDetailsReader {
 public:
  httpapi::OrderDetailsView view;
  Error fail;
  int reads = 0;
  Result<httpapi::OrderDetailsView> OrderDetails(const Context&, const tenant::ID&,
                                                 const orders::OrderNumber&) override {
    ++reads;
    if (fail) return Fail(fail);
    return view;
  }
};

// Three states are needed: no value gives an empty function, as if no switches were wired at all,
// while true and false give a working source with that setting.
documentSwitches barcodeSwitch(std::optional<bool> on) {
  if (!on) return nullptr;
  return [v = *on](const Context&, const tenant::ID&) -> Result<repository::settings::DocumentSwitches> {
    repository::settings::DocumentSwitches s;
    s.BarcodeOnPrescription = v;
    return s;
  };
}

// Each row runs one prescription through the optional watermark and barcode steps. A row with a
// code expects a refusal; the others expect a PDF that is either byte for byte the stored one or
// carries bars on the given number of pages.
TEST(PrescriptionDocuments, Marks) {
  if (!pdfx::HaveTool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
  const std::string a4 = fixturePDF({{}});
  struct Case {
    std::string name;
    std::string order;
    std::string pdf;  // stored under "1001"
    std::string watermark;
    std::optional<bool> barcode;
    std::string code;           // of the refusal; empty: prints
    std::size_t bars = 0;       // pages that got bars
    bool unchanged = false;     // the partner's bytes as they came
    std::string firstBar = "";  // the first bar's operator
  };
  // The bars are judged page by page: of the widths 100, 595.28 and 200 only the first is too
  // narrow, hence 2. A number outside ASCII gets no bars but still prints. The offset media box
  // expects the same first bar as a page at the origin, so these operators do not contain the
  // page's offset.
  for (const auto& c : std::vector<Case>{
           {"blank order text", "   ", a4, "", true, "printing:validation.required/3"},
           {"unknown order", "2002", a4, "", true, "printing:internal.not_implemented/3"},
           {"not a PDF", "1001", "%PDF", "", true, "apperr:document.invalid_pdf"},
           {"no header", "1001", "hello world, not a pdf", "", true, "apperr:document.invalid_pdf"},
           {"a watermark on a broken PDF", "1001", "%PDF-1.4 broken", "Kopie", std::nullopt,
            "apperr:document.invalid_pdf"},
           {"bars on a broken PDF", "1001", "%PDF-1.4 broken", "", true, "apperr:document.invalid_pdf"},
           {"empty watermark and no switches", "1001", a4, "", std::nullopt, "", 0, true},
           {"barcode switched off", "1001", a4, "", false, "", 0, true},
           {"barcode on", "1001", a4, "", true, "", 1, false, "34.00 12.00 "},
           {"number outside ASCII", "10ä1", a4, "", true, "", 0, true},
           {"narrow and wide pages", "1001", fixturePDF({{.w = 100}, {}, {.w = 200}}), "", true, "", 2},
           {"offset media box", "1001", fixturePDF({{.x0 = 100, .y0 = 100}}), "", true, "", 1, false, "34.00 12.00 "},
       }) {
    SCOPED_TRACE(c.name);
    auto source = std::make_shared<fakePrescriptions>();
    source->pdfs["1001"] = c.pdf;
    // The same PDF is stored under the non-ASCII number as well; otherwise that row would end as
    // an unknown order before the barcode is considered.
    source->pdfs["10ä1"] = c.pdf;
    auto marks = std::make_shared<fakeMarks>();
    marks->text = c.watermark;
    prescriptionDocuments docs{.source = source, .marks = marks, .switches = barcodeSwitch(c.barcode), .imprints = {}};
    auto doc = docs.Document(Context(), kPharmacy, c.order);
    if (!c.code.empty()) {
      ASSERT_FALSE(doc);
      EXPECT_EQ(codeOf(doc.error()), c.code) << doc.error().Text();
      // Both broken rows give the same code, so the cause has to tell which step failed: the
      // watermark when one is set, the barcode otherwise.
      if (c.pdf.starts_with("%PDF-1.4 broken")) {
        const std::string cause = errors::As<apperr::Error>(doc.error())->Cause().Text();
        EXPECT_TRUE(cause.starts_with(c.watermark.empty() ? "app: the prescription barcode could not be laid on: "
                                                          : "app: the prescription could not be marked: "))
            << cause;
      }
      continue;
    }
    ASSERT_TRUE(doc) << doc.error().Text();
    // The name uses the trimmed order text, and the prefix belongs to the prescription type.
    EXPECT_EQ(doc->Name, "rezept-" + std::string(text::TrimSpace(c.order)));
    EXPECT_EQ(doc->Format, "application/pdf");
    // Unchanged rows are compared as raw bytes, since even a harmless rewrite of the file would
    // count as a change here.
    if (c.unchanged) {
      EXPECT_EQ(textOf(*doc), c.pdf);
      continue;
    }
    EXPECT_EQ(pdfx::QpdfCheck(textOf(*doc)), "");
    const std::string qdf = expanded(textOf(*doc));
    // The fixture's own content sets no colour and no row that gets this far has a watermark, so
    // each black fill operator stands for one page with bars.
    EXPECT_EQ(count(qdf, "0 0 0 rg"), c.bars);
    if (!c.firstBar.empty()) {
      // The first bar must follow the colour operator directly, which pins its left and lower edge
      // at 34 and 12 points.
      EXPECT_NE(qdf.find("0 0 0 rg\n" + c.firstBar), std::string::npos) << qdf;
    }
  }
}

// Checks what a reader and a scanner see rather than the operators. The second page is rotated by
// 90 degrees, so the mark has to be found on a turned page as well.
TEST(PrescriptionDocuments, WatermarkAndBarcodeRead) {
  if (!documents::pdftest::HaveTools() || !documents::pdftest::HaveScanner()) {
    GTEST_SKIP() << "qpdf, poppler-utils and zbar-tools are not installed";
  }
  auto source = std::make_shared<fakePrescriptions>();
  source->pdfs["1001"] = fixturePDF({{}, {.rotate = 90}});
  auto marks = std::make_shared<fakeMarks>();
  // The surrounding blanks and the lower case are deliberate input: the page is expected to show
  // KOPIE.
  marks->text = " Kopie ";
  prescriptionDocuments docs{.source = source, .marks = marks, .switches = barcodeSwitch(true), .imprints = {}};
  auto doc = docs.Document(Context(), kPharmacy, "1001");
  ASSERT_TRUE(doc) << doc.error().Text();
  const auto reading = documents::pdftest::Read(textOf(*doc));
  EXPECT_TRUE(reading.Valid) << reading.Check;
  ASSERT_EQ(reading.PageTexts.size(), 2u);
  for (auto page : reading.PageTexts) {
    // The parameter is unsigned because std::isspace is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::erase_if(page, [](unsigned char c) { return std::isspace(c) != 0; });  // the turned letters come apart
    EXPECT_NE(page.find("KOPIE"), std::string::npos) << page;
  }
  EXPECT_EQ(documents::pdftest::Scan(textOf(*doc)), "1001\n");
}

// Hands the context back unchanged for each plug-in, so the layout tests do not depend on
// admission rules.
class admitAll final : public httpapi::PluginGate {
 public:
  Result<Context> Admit(const Context& ctx, const tenant::ID&, std::string_view) override { return ctx; }
};

// One plug-in that designs the given layout of every kind asked for.
std::shared_ptr<labelLayouts> designing(labellayout::Layout layout) {
  plugin::Host host;
  plugin::LabelLayoutSource fn = [layout](
                                     const Context&, const plugin::Host&,
                                     const labellayout::Kind& kind) -> std::tuple<labellayout::Layout, bool, Error> {
    // Only the kind of the captured layout is answered with a design. For another kind the false
    // flag reports that this plug-in has none, and the empty error keeps that from counting as a
    // failure.
    if (kind != layout.Kind) return {labellayout::Layout(), false, Error()};
    return {layout, true, Error()};
  };
  return std::make_shared<labelLayouts>(std::vector<labelLayoutSource>{{"designer", fn, host}},
                                        std::make_shared<admitAll>());
}

// Applies all three additions to one page and checks that none of them hides another: the
// imprint's text, the watermark and the scannable bars must survive together.
TEST(PrescriptionDocuments, ImprintWatermarkAndBarcode) {
  if (!documents::pdftest::HaveTools() || !documents::pdftest::HaveScanner()) {
    GTEST_SKIP() << "qpdf, poppler-utils and zbar-tools are not installed";
  }
  auto source = std::make_shared<fakePrescriptions>();
  source->pdfs["1001"] = fixturePDF({{}});
  auto marks = std::make_shared<fakeMarks>();
  marks->text = "Kopie";
  auto details = std::make_shared<fakeDetails>();
  details->view.customer.firstName = "Eva";
  details->view.customer.lastName = "Muster";
  // 2.5 g at 9.99 per gram make 24.975, which is rounded to 24.98 and printed with a decimal comma
  // as 24,98.
  details->view.items = {orderItem("Bedrocan", "", 2.5, 9.99)};
  auto layout = labellayout::Standard("prescription");
  layout.Blocks.erase(layout.Blocks.end() - 1);  // the bars stand in the lower left corner already
  auto imprints = std::make_shared<prescriptionImprints>();
  imprints->layouts = designing(layout);
  imprints->orders = details;
  imprints->letterhead = std::make_shared<fakeLetterhead>();
  prescriptionDocuments docs{.source = source, .marks = marks, .switches = barcodeSwitch(true), .imprints = imprints};
  auto doc = docs.Document(Context(), kPharmacy, "1001");
  ASSERT_TRUE(doc) << doc.error().Text();
  // The layout uses several values of the order, yet the order may be read only once per document.
  EXPECT_EQ(details->reads, 1);
  const auto reading = documents::pdftest::Read(textOf(*doc));
  EXPECT_TRUE(reading.Valid) << reading.Check;
  for (const std::string want : {"Eva Muster", "1001", "24,98"}) {
    EXPECT_NE(reading.Text.find(want), std::string::npos) << want << " missing in:\n" << reading.Text;
  }
  std::string page = reading.PageTexts.at(0);
  std::erase_if(page, [](unsigned char c) { return std::isspace(c) != 0; });
  EXPECT_NE(page.find("KOPIE"), std::string::npos) << page;
  EXPECT_EQ(documents::pdftest::Scan(textOf(*doc)), "1001\n");
}

// The demonstration flag chooses between the two sources, and the stored words "drawn" and "filed"
// show which one answered.
TEST(PrescriptionDocuments, SourceByInstallation) {
  auto drawn = std::make_shared<fakePrescriptions>();
  drawn->pdfs["1001"] = "drawn";
  auto filed = std::make_shared<fakePrescriptions>();
  filed->pdfs["1001"] = "filed";
  const auto n = *orders::ParseOrderNumber("1001");
  for (bool demo : {true, false}) {
    prescriptionSources s;
    s.demonstration = [demo](const Context&) -> Result<bool> { return demo; };
    s.drawn = drawn;
    s.filed = filed;
    EXPECT_EQ(*s.Prescription(Context(), kPharmacy, n), demo ? "drawn" : "filed");
    (demo ? s.drawn : s.filed) = nullptr;
    // The chosen source has just been cleared while the other one is still set. The refusal proves
    // that there is no fallback, so a filed prescription cannot stand in for a drawn one or the
    // reverse.
    auto missing = s.Prescription(Context(), kPharmacy, n);
    ASSERT_FALSE(missing);
    EXPECT_EQ(codeOf(missing.error()), "printing:internal.not_implemented/3");
  }
}

// Covers when an imprint has to read its order, which values it then takes from it, and how it
// behaves when that read fails.
TEST(PrescriptionImprints, OrderValues) {
  labellayout::Layout plain;
  plain.Blocks.push_back(block("nr", "order.number"));
  // The longer name orderTotalX must not count as orderTotal, so variables have to be compared as
  // whole names and not by their beginning.
  plain.Blocks.push_back(block("note", "", "{{ pharmacyName }} {{orderTotalX}}"));
  EXPECT_FALSE(needsOrder(plain));
  auto byVariable = plain;
  // A variable with a fallback value still needs the order, because the fallback applies only once
  // the total is found to be missing.
  byVariable.Blocks.push_back(block("t", "", "Summe {{ orderTotal ?? 'offen' }}"));
  EXPECT_TRUE(needsOrder(byVariable));
  auto byBinding = plain;
  byBinding.Blocks.push_back(block("p", "patient.name"));
  EXPECT_TRUE(needsOrder(byBinding));

  auto details = std::make_shared<fakeDetails>();
  // The stray blanks sit on the outer sides of both names; the joined name is expected without
  // them.
  details->view.customer.firstName = " Eva";
  details->view.customer.lastName = "Muster ";
  details->view.items = {orderItem("Bedrocan", "", 2.5, 9.99)};
  prescriptionImprints imprints{
      .layouts = nullptr, .orders = details, .letterhead = std::make_shared<fakeLetterhead>()};
  const auto n = *orders::ParseOrderNumber("1001");

  // With the last argument false the order is not read. The number comes from the call and the
  // pharmacy from the letterhead, so both are still filled.
  auto without = imprints.imprintOf(Context(), kPharmacy, n, false);
  EXPECT_EQ(details->reads, 0);
  EXPECT_EQ(without.OrderNumber, "1001");
  EXPECT_EQ(without.Pharmacy.Name, "Linden-Apotheke");
  EXPECT_EQ(without.CustomerName, "");

  auto with = imprints.imprintOf(Context(), kPharmacy, n, true);
  EXPECT_EQ(with.CustomerName, "Eva Muster");
  EXPECT_TRUE(with.TotalKnown);
  // The total is already rounded to cents in the imprint: 2.5 times 9.99 is 24.975 and becomes
  // 24.98.
  EXPECT_DOUBLE_EQ(with.Total, 24.98);

  // One item without a price makes the whole total unknown, rather than giving a sum over the
  // items that do have one.
  details->view.items.push_back(orderItem("ohne Preis", "", 1.0));
  EXPECT_FALSE(imprints.imprintOf(Context(), kPharmacy, n, true).TotalKnown);

  details->fail = errors::New("shop down");
  // The capture has to exist before the call, since it is the only trace of the failure: the
  // imprint itself comes back without an error, merely lacking the order's values.
  CapturedLog logged;
  auto failed = imprints.imprintOf(Context(), kPharmacy, n, true);
  EXPECT_EQ(failed.CustomerName, "");
  EXPECT_EQ(failed.Pharmacy.Name, "Linden-Apotheke");
  ASSERT_EQ(logged.Records().size(), 1u);
  EXPECT_EQ(logged.Records()[0].message, "app: the prescription's imprint could not read its order");

  // Without a designed layout the PDF stays as it is.
  auto same = imprints.imprinted(Context(), kPharmacy, n, "%PDF-1.4 bytes");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "%PDF-1.4 bytes");
}

// Answers each kind of document with a fixed word and records the keys it was asked for, so a test
// can see which requests got through to the partner.
class fakePartner final : public httpapi::OrderDocumentSource {
 public:
  std::vector<std::string> asked;
  Result<std::string> Invoice(const Context&, const tenant::ID&, const orders::OrderNumber&) override {
    return std::string("invoice");
  }
  Result<std::string> OrderConfirmation(const Context&, const tenant::ID&, const orders::OrderNumber&) override {
    return std::string("confirmation");
  }
  Result<std::string> Prescription(const Context&, const tenant::ID&, const orders::OrderNumber&) override {
    return std::string("prescription");
  }
  Result<std::string> PrescriptionDocument(const Context&, const tenant::ID&, std::string_view key) override {
    asked.emplace_back(key);
    return "doc:" + std::string(key);
  }
};

class fakeRows final : public prescriptionRows {
 public:
  std::vector<prescriptions::Prescription> rows;
  Result<std::vector<prescriptions::Prescription>> List(const Context&, const tenant::ID&) override { return rows; }
};

// Inbox prescriptions are requested by row id, but the partner knows them by document id. The
// wrapper translates between the two and refuses what it cannot translate.
TEST(KeyedPrescriptionDocuments, InboxEntries) {
  auto partner = std::make_shared<fakePartner>();
  auto rows = std::make_shared<fakeRows>();
  rows->rows.resize(2);
  rows->rows[0].ID = "rx-1";
  rows->rows[0].DocumentID = "D-9";
  // The second row deliberately gets no document id, so it is found but cannot be fetched.
  rows->rows[1].ID = "rx-2";
  keyedPrescriptionDocuments keyed(partner, rows);

  auto found = keyed.PrescriptionDocument(Context(), kPharmacy, "rx-1");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(*found, "doc:D-9");
  // Ids are compared with their case, so "RX-1" does not match "rx-1". Both refusals share one
  // code for the caller, and only the cause tells a missing row from a row without a document.
  for (const auto& [id, cause] : std::vector<std::pair<std::string, std::string>>{
           {"RX-1", "app: no inbox entry \"RX-1\" in this pharmacy's 2 rows"},
           {"rx-2", "app: inbox entry \"rx-2\" carries no prescriptionDocId"}}) {
    SCOPED_TRACE(id);
    auto refused = keyed.PrescriptionDocument(Context(), kPharmacy, id);
    ASSERT_FALSE(refused);
    const auto* e = errors::As<apperr::Error>(refused.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code(), "document.not_found");
    EXPECT_EQ(e->Cause().Text(), cause);
  }
  // One recorded key after three requests shows that refused ids never reach the partner.
  EXPECT_EQ(partner->asked, std::vector<std::string>{"D-9"});
  EXPECT_EQ(*keyed.Invoice(Context(), kPharmacy, *orders::ParseOrderNumber("1")), "invoice");

  // Without a partner there is nothing to wrap, and without rows the partner is used directly.
  // Only with both is a new object returned.
  EXPECT_EQ(orderDocumentSourceOf(nullptr, rows), nullptr);
  EXPECT_EQ(orderDocumentSourceOf(partner, nullptr), partner);
  auto wired = orderDocumentSourceOf(partner, rows);
  ASSERT_NE(wired, partner);
  // The bare partner answers any key, so this refusal shows that the wrapper is really in between.
  EXPECT_FALSE(wired->PrescriptionDocument(Context(), kPharmacy, "unknown"));
}

// Serves confirmations and invoices from one stored PDF, and knows only the numbers A-1 and 1001.
class fakeConfirmations final : public orderConfirmationSource, public invoiceSource {
 public:
  std::string pdf;
  Result<std::string> OrderConfirmation(const Context&, const tenant::ID&, const orders::OrderNumber& n) override {
    if (n.String() != "A-1" && n.String() != "1001") return Fail(errors::Wrap("partner", orders::kErrNotFound));
    return pdf;
  }
  Result<std::string> Invoice(const Context& ctx, const tenant::ID& p, const orders::OrderNumber& n) override {
    return OrderConfirmation(ctx, p, n);
  }
};

TEST(OrderConfirmationDocuments, Barcode) {
  if (!pdfx::HaveTool("qpdf")) GTEST_SKIP() << "qpdf is not installed";
  auto m = orderConfirmationModuleWidth("A-1");
  ASSERT_TRUE(m);
  // In Code 128 the start, the check and each of the three characters take 11 modules and the stop
  // 13: 5 * 11 + 13 = 68.
  EXPECT_EQ(*documents::code128::WidthModules("A-1"), 68);
  EXPECT_LE(*m, 3.126447429365447);
  // The module width is the smaller of the label's own width and the share of 212.598 points that
  // falls to each of the 68 modules, which is about 3.126. Longer numbers therefore get thinner
  // bars.
  EXPECT_DOUBLE_EQ(*m, std::min(*documents::label::BarcodeModuleWidth("A-1"), 212.5984251968504 / 68));

  auto source = std::make_shared<fakeConfirmations>();
  orderConfirmationDocuments docs{.source = source};
  source->pdf = fixturePDF({{}});
  auto doc = docs.Document(Context(), kPharmacy, "1001");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Name, "bestellbestaetigung-1001");
  EXPECT_EQ(pdfx::QpdfCheck(textOf(*doc)), "");
  const std::string qdf = expanded(textOf(*doc));
  // Bars from y 544.64 to 561.14; the last one ends at x 540.28.
  EXPECT_NE(qdf.find(" 544.64 "), std::string::npos) << qdf;
  EXPECT_NE(qdf.find(" 16.50 re f"), std::string::npos);
  const auto width = *orderConfirmationModuleWidth("1001");
  // Builds the expected operators with the shared barcode code and then looks for them as one
  // piece in the page, so position, height and order of the bars are checked together.
  auto [ops, err, full] = documents::code128::Rects(
      "1001", 595.28 - 55 - (*documents::code128::WidthModules("1001") + 20) * width + 10 * width, 544.64, width, 16.5);
  ASSERT_FALSE(err);
  EXPECT_NE(qdf.find(ops), std::string::npos) << ops;
  // Each rectangle line overwrites the value, so the right edge of the last bar remains. Lines
  // that do not start with four numbers are skipped.
  double lastEnd = 0;
  std::istringstream lines(ops);
  for (std::string line; std::getline(lines, line);) {
    double x = 0, y = 0, w = 0, h = 0;
    if (std::sscanf(line.c_str(), "%lf %lf %lf %lf re f", &x, &y, &w, &h) == 4) lastEnd = x + w;
  }
  // The operators carry two decimals, so x and width can each be off by 0.005; the tolerance
  // allows for both.
  EXPECT_NEAR(lastEnd, 540.28, 0.011);

  // The narrow first page decides for the whole document: no bars are expected even though two
  // full-width pages follow. Prescriptions differ, as they judge each page separately.
  source->pdf = fixturePDF({{.w = 250}, {}, {}});
  auto narrow = docs.Document(Context(), kPharmacy, "1001");
  ASSERT_TRUE(narrow) << narrow.error().Text();
  EXPECT_EQ(count(expanded(textOf(*narrow)), "0 0 0 rg"), 0u);

  // Both documents treat an unknown order alike but must report their own type, 4 for the invoice
  // and 10 for the confirmation.
  auto unknown = invoiceDocuments{.source = source}.Document(Context(), kPharmacy, "2002");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(codeOf(unknown.error()), "printing:internal.not_implemented/4");
  auto unknownConfirmation = docs.Document(Context(), kPharmacy, "2002");
  ASSERT_FALSE(unknownConfirmation);
  EXPECT_EQ(codeOf(unknownConfirmation.error()), "printing:internal.not_implemented/10");
  source->pdf = "%PDF";
  auto invoice = invoiceDocuments{.source = source}.Document(Context(), kPharmacy, "1001");
  ASSERT_FALSE(invoice);
  EXPECT_EQ(codeOf(invoice.error()), "apperr:document.invalid_pdf");
}

// Uses a number with a letter and a hyphen, so the scan covers more than plain digits.
TEST(OrderConfirmationDocuments, BarcodeRead) {
  if (!documents::pdftest::HaveScanner() || !pdfx::HaveTool("qpdf")) GTEST_SKIP() << "zbar-tools are not installed";
  auto source = std::make_shared<fakeConfirmations>();
  source->pdf = fixturePDF({{}});
  auto doc = orderConfirmationDocuments{.source = source}.Document(Context(), kPharmacy, "A-1");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(documents::pdftest::Scan(textOf(*doc)), "A-1\n");
}

TEST(OrderDetailsLabels, ItemLinesAndDelivery) {
  struct Item {
    std::string name, slug, pzn;
    std::optional<double> amount;
    std::string want;
  };
  // The slug replaces an empty name, and a question mark stands in when both are empty. An amount
  // of zero, NaN or none is left out instead of being printed as 0,00 g. The price passed in does
  // not appear in the line.
  for (const auto& c : std::vector<Item>{{" Bedrocan ", "bedrocan", " 123 ", 12.5, "12,50 g Bedrocan (PZN 123)"},
                                         {"", "", "", 5, "5,00 g ?"},
                                         {"", "pedanios-22", "", 0, "pedanios-22"},
                                         {"Aurora", "", "", std::nan(""), "Aurora"},
                                         {"Aurora", "", "", std::nullopt, "Aurora"}}) {
    EXPECT_EQ(itemLine(c.name, c.slug, c.pzn, "flower", c.amount, 9.5, {}), c.want);
  }
  // Types are matched without regard to case, and an unknown type gives an empty word rather than
  // a guess.
  for (const auto& [type, want] : std::vector<std::pair<std::string, std::string>>{{"machine", "Abholung"},
                                                                                   {"PICKUP", "Abholung"},
                                                                                   {"express", "Versand"},
                                                                                   {"ExpressPlus", "Versand"},
                                                                                   {"standard", "Versand"},
                                                                                   {"drone", ""}}) {
    EXPECT_EQ(deliveryWord(type), want) << type;
  }
}

TEST(OrderDetailsLabels, Document) {
  auto details = std::make_shared<fakeDetails>();
  details->view.customer.firstName = "Eva";
  details->view.customer.lastName = "Muster";
  details->view.deliveryType = "express";
  details->view.customerMessage = "Bitte klingeln";
  details->view.items = {orderItem("Bedrocan", "123", 12.5)};
  orderDetailsLabels labels{
      .orders = details, .letterhead = std::make_shared<fakeLetterhead>(), .logo = nullptr, .layouts = nullptr};

  // The view is handed over directly, so this part checks the mapping alone, without a read of the
  // order.
  const auto data = labels.labelOf(Context(), kPharmacy, *orders::ParseOrderNumber("1001"), details->view);
  EXPECT_EQ(data.CustomerName, "Eva Muster");
  EXPECT_EQ(data.Delivery, "Versand");
  EXPECT_EQ(data.Items, std::vector<std::string>{"12,50 g Bedrocan (PZN 123)"});
  EXPECT_EQ(data.Pharmacy.Name, "Linden-Apotheke");

  auto blank = labels.Document(Context(), kPharmacy, " ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(codeOf(blank.error()), "printing:validation.required/11");

  // An application error keeps its own code, whereas the plain error further down is hidden behind
  // a printing refusal of type 11 and only shows up in the log.
  details->fail = apperr::New("order.not_found");
  auto passed = labels.Document(Context(), kPharmacy, "1001");
  ASSERT_FALSE(passed);
  EXPECT_EQ(codeOf(passed.error()), "apperr:order.not_found");
  {
    details->fail = errors::New("shop down");
    CapturedLog logged;
    auto hidden = labels.Document(Context(), kPharmacy, "1001");
    ASSERT_FALSE(hidden);
    EXPECT_EQ(codeOf(hidden.error()), "printing:internal.not_implemented/11");
    ASSERT_EQ(logged.Records().size(), 1u);
    EXPECT_EQ(logged.Records()[0].message, "app: the order details label could not read its order");
  }

  details->fail = {};
  // The tools are checked this late so that the mapping and the refusals above are tested on
  // machines without them too.
  if (!documents::pdftest::HaveTools()) GTEST_SKIP() << "qpdf and poppler-utils are not installed";
  auto doc = labels.Document(Context(), kPharmacy, "1001");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Name, "bestelldetails-etikett-1001");
  const auto reading = documents::pdftest::Read(textOf(*doc));
  EXPECT_TRUE(reading.Valid) << reading.Check;
  EXPECT_NE(reading.Text.find("12,50 g Bedrocan (PZN 123)"), std::string::npos) << reading.Text;
  EXPECT_NE(reading.Text.find("1001"), std::string::npos) << reading.Text;
}

}  // namespace
}  // namespace veltrano::app
