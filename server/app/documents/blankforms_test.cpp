/*
 * Tests the blank working forms and the specimen documents built from sourceParts. The fixtures
 * wire each source with fake letterheads, wording, orders and a fixed clock, and swap its
 * generators or renderer for ones that keep their input, so assertions look at the record and
 * options handed over instead of a PDF. A case changes the fixture between building the source and
 * printing, which works because the source reads its public fields at the time of the call. Two
 * tests print with the real generators and skip themselves when the PDF tools are not installed.
 */
#include "server/app/documents/blankforms.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "server/app/documents/capturedlog_test.h"
#include "server/app/documents/sourcefakes_test.h"
#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/weighing/weighingtest/fakes.h"

namespace veltrano::app {
namespace {

using weighing::Kind;

// The fixture's put files orders under this tenant and print asks for them under it, so the two
// must stay the same.
const tenant::ID kPharmacy = tenant::MustParse("apotheke-blank");

// A wording source whose production warning differs from the defaults, so a test can tell the
// pharmacy's own wording from the fallback.
class fakeTemplates final : public templateSource {
 public:
  Error fail;
  std::pair<protocoltemplates::Templates, Error> ProtocolTemplates(const Context&, const tenant::ID&) const override {
    auto t = protocoltemplates::Defaults();
    t.Production.Warning = "Eigene Herstellung";
    // The failing answer still carries templates, but the plain defaults without the changed
    // warning.
    if (fail) return {protocoltemplates::Defaults(), fail};
    return {t, {}};
  }
};

// An order line with a stated target. Even item("Bedrocan", 0) counts as stated, so a case that
// needs a missing target has to clear TargetStated itself.
weighing::Item item(std::string name, std::int64_t mg, Kind kind = Kind::kFlowers,
                    std::vector<weighing::Mass> packages = {}) {
  weighing::Item i;
  i.Name = std::move(name);
  i.Kind = kind;
  i.Target = weighing::Mass(mg);
  i.TargetStated = true;
  i.Packages = std::move(packages);
  return i;
}

using captured = capturedProtocols;

// Keeps a handle on each fake behind the source, so a case can still change orders, letterhead or
// wording after blankFormsOf has run.
struct blankFixture {
  std::shared_ptr<weighing::weighingtest::FakeOrderSource> orders =
      std::make_shared<weighing::weighingtest::FakeOrderSource>();
  std::shared_ptr<fakeLetterhead> head = std::make_shared<fakeLetterhead>();
  std::shared_ptr<fakeTemplates> wording = std::make_shared<fakeTemplates>();
  // Shared with the generators set in the constructor. print empties what it points to and leaves
  // the pointer alone, so both sides go on using one object.
  std::shared_ptr<captured> seen = std::make_shared<captured>();
  std::shared_ptr<blankProtocols> source;

  blankFixture() {
    sourceParts parts;
    parts.letterhead = head;
    parts.templates = wording;
    parts.demo = [](const Context&) -> Result<bool> { return true; };
    // UTC with a fraction of a second, so the expected time proves both steps: 09:30:15.75Z
    // becomes 10:30:15+01:00, moved to Berlin and cut, not rounded, to whole seconds.
    parts.now = [] { return at("2026-03-01T09:30:15.75Z"); };
    parts.loc = berlin();
    source = blankFormsOf(orders, parts);
    // Set after the build because sourceParts has no place for generators.
    source->generators = captured::into(seen);
  }
  // Files the items as order 1001. A setup that calls it again uses the same number, which is how
  // the nine-item case takes over from the single line put before it.
  void put(std::vector<weighing::Item> items) {
    weighing::Order o;
    o.Number = *weighing::ParseOrderNumber("1001");
    o.Customer = {.FirstName = "Eva", .LastName = "Muster"};
    o.Items = std::move(items);
    orders->Put(kPharmacy, o);
  }
  // Empties the capture first, so what an earlier print left behind cannot satisfy an assertion.
  Result<filedDocument> print(std::string_view order = "1001") {
    *seen = {};
    return source->Document(Context(), kPharmacy, order);
  }
};

// Null both for a document that was made and for a failure of another type. Refusals needs the
// second meaning to show that an error was not turned into a printing error.
const printing::Error* printingError(const Result<filedDocument>& r) {
  return r ? nullptr : errors::As<printing::Error>(r.error());
}

// Each case checks what is special in its record; the loop then checks the file name and the
// options that all cases share.
TEST(BlankProtocols, FlowerForm) {
  struct Case {
    std::string name;
    std::vector<weighing::Item> items;
    std::function<void(blankFixture&)> setup;
    std::function<void(const documents::protocol::Record&)> check;
  };
  for (const auto& c : std::vector<Case>{
           {"three lines sum in milligrams",
            {item("Bedrocan", 10000), item("Pedanios", 5000), item("Aurora", 2500)},
            nullptr,
            [](const auto& r) {
              // 10000 + 5000 + 2500 mg make 17500 mg, or 17.5 g. The next case shows why the sum
              // is made in milligrams: 100 + 200 mg give exactly 0.3 g, while 0.1 + 0.2 added as
              // doubles do not equal 0.3.
              EXPECT_EQ(r.ExpectedGrams, 17.5);
              // With several lines no single name fits the form, so the field stays empty; a sole
              // line lends its name, as a later case shows.
              EXPECT_EQ(r.ProductName, "");
              ASSERT_EQ(r.Items.size(), 3u);
              EXPECT_EQ(r.Items[2].ExpectedGrams, 2.5);
            }},
           {"tenths add exactly",
            {item("Bedrocan", 100), item("Pedanios", 200)},
            nullptr,
            [](const auto& r) { EXPECT_EQ(r.ExpectedGrams, 0.3); }},
           {"one line names the product",
            {item("Bedrocan", 10000, Kind::kFlowers, {weighing::Mass(5000), weighing::Mass(5000)})},
            nullptr,
            [](const auto& r) {
              EXPECT_EQ(r.ProductName, "Bedrocan");
              EXPECT_EQ(r.OrderNumber, "1001");
              EXPECT_EQ(r.FirstName, "Eva");
              EXPECT_EQ(r.LastName, "Muster");
              // Nothing has been weighed yet, so weights, batch number, operator and signature
              // below must all be unset.
              EXPECT_TRUE(r.NoWeighing);
              EXPECT_EQ(r.RecordedAt, "2026-03-01T10:30:15+01:00");
              ASSERT_EQ(r.Items.size(), 1u);
              ASSERT_EQ(r.Items[0].Packages.size(), 2u);
              // Each package keeps its own target: 5000 mg is 5.0 g, half of the item's 10 g.
              EXPECT_EQ(r.Items[0].Packages[1].ExpectedGrams, 5.0);
              EXPECT_FALSE(r.Items[0].WeighedGrams);
              EXPECT_EQ(r.BatchNumber, "");
              EXPECT_EQ(r.Operator, "");
              EXPECT_FALSE(r.Signature);
            }},
           {"eight lines print", std::vector<weighing::Item>(8, item("Bedrocan", 1000)), nullptr,
            [](const auto& r) { EXPECT_EQ(r.Items.size(), 8u); }},
           {"no clock leaves the filling time empty",
            {item("Bedrocan", 1000)},
            [](blankFixture& f) { f.source->now = nullptr; },
            [](const auto& r) { EXPECT_EQ(r.RecordedAt, ""); }},
       }) {
    SCOPED_TRACE(c.name);
    blankFixture f;
    f.put(c.items);
    if (c.setup) c.setup(f);
    auto doc = f.print();
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(doc->Name, "abfuellprotokoll-blanko-1001");
    EXPECT_EQ(doc->PDF, "flower-pdf");
    // Set when the flower generator has run; the lines below dereference it and its options.
    ASSERT_TRUE(f.seen->flower);
    c.check(*f.seen->flower);
    const auto& o = *f.seen->flowerOptions;
    EXPECT_TRUE(o.Blank);
    EXPECT_TRUE(o.Demo);
    EXPECT_EQ(o.Wording.Warning, "Eigene Herstellung");
    EXPECT_EQ(o.Pharmacy.Name, "Linden-Apotheke");
    // sourceParts carries no protocol details, so the fields a filed protocol takes from them are
    // empty here.
    EXPECT_EQ(o.Pharmacist, "");
    EXPECT_EQ(o.ProductionInstructionNumber, "");
    EXPECT_EQ(o.Packaging, "");
    // The options hold neither an instant nor a shelf life. The printing time reaches the form as
    // the text in RecordedAt.
    EXPECT_TRUE(o.Now.IsZero());
    EXPECT_FALSE(o.ShelfLife.Valid());
    EXPECT_EQ(o.Zone.Name(), "Europe/Berlin");
  }
}

// An extract line sends the order to the extract generator under the same document name, and
// spaces around the typed number reach neither the lookup nor that name.
TEST(BlankProtocols, ExtractFormAndTrimmedName) {
  blankFixture f;
  f.put({item("Vollspektrum Extrakt", 2000, Kind::kExtract)});
  auto doc = f.print("  1001 ");
  ASSERT_TRUE(doc) << doc.error().Text();
  EXPECT_EQ(doc->Name, "abfuellprotokoll-blanko-1001");
  EXPECT_EQ(doc->PDF, "extract-pdf");
  ASSERT_TRUE(f.seen->run);
  EXPECT_EQ(f.seen->run->TargetContent, "____________");
  ASSERT_TRUE(f.seen->run->Compounding);
  EXPECT_TRUE(f.seen->run->Compounding->Blank);
  // Empty although the letterhead has a name: extractOrderOptionsOf falls back to that name when
  // it is given protocol details, not without them.
  EXPECT_EQ(f.seen->runOptions->Pharmacist, "");
  EXPECT_TRUE(f.seen->runOptions->Demo);
}

// Every refusal must come before a generator runs, so both captures stay empty. Cases with a code
// expect a printing error; those without one expect the failing source's own error.
TEST(BlankProtocols, Refusals) {
  struct Case {
    std::string name;
    std::string order;
    std::function<void(blankFixture&)> setup;
    std::string code;  // a printing error of the protocol type; empty: the error passes unchanged
    // The limit reported with the error: 8 for too many items, 0 where the error has none.
    std::int64_t max = 0;
  };
  // Made once outside the loop, so errors::Is compares the returned error with the very one handed
  // to the fake.
  const Error shopDown = errors::New("shop down");
  const Error flagBroken = errors::New("flag unreadable");
  for (const auto& c : std::vector<Case>{
           {"blank order text", "   ", nullptr, "validation.required"},
           {"unknown order", "2002", nullptr, "order.not_found"},
           {"nine items", "1001",
            [](blankFixture& f) { f.put(std::vector<weighing::Item>(9, item("Bedrocan", 1000))); },
            "validation.out_of_range", 8},
           {"item without target", "1001",
            [](blankFixture& f) {
              auto i = item("Bedrocan", 0);
              i.TargetStated = false;
              f.put({i});
            },
            "validation.out_of_range"},
           {"no demonstration switch", "1001", [](blankFixture& f) { f.source->demo = nullptr; },
            "internal.not_implemented"},
           {"unnamed letterhead", "1001", [](blankFixture& f) { f.head->head.Name = ""; }, "document.pharmacy_unnamed"},
           {"shop unreachable", "1001", [&](blankFixture& f) { f.orders->FailWith(shopDown); }, ""},
           {"demonstration switch fails", "1001",
            [&](blankFixture& f) { f.source->demo = [&](const Context&) -> Result<bool> { return Fail(flagBroken); }; },
            ""},
       }) {
    SCOPED_TRACE(c.name);
    blankFixture f;
    // A printable order comes first and setup then breaks one thing, so the refusal can be put
    // down to that change.
    f.put({item("Bedrocan", 1000)});
    if (c.setup) c.setup(f);
    auto doc = f.print(c.order);
    ASSERT_FALSE(doc);
    EXPECT_FALSE(f.seen->flower);
    EXPECT_FALSE(f.seen->run);
    const auto* e = printingError(doc);
    if (c.code.empty()) {
      EXPECT_EQ(e, nullptr);
      EXPECT_TRUE(errors::Is(doc.error(), shopDown) || errors::Is(doc.error(), flagBroken)) << doc.error().Text();
      continue;
    }
    ASSERT_NE(e, nullptr) << doc.error().Text();
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Doc, documents::kProtocol);
    EXPECT_EQ(e->Max, c.max);
    // The blank service's own error type must not show through; blankFault has replaced it with a
    // printing error.
    EXPECT_EQ(errors::As<printing::blank::Error>(doc.error()), nullptr);
  }
}

// Orders and letterhead are required and are left out in turn. Missing wording is tolerated, but
// logged once.
TEST(BlankProtocols, Wiring) {
  auto orders = std::make_shared<weighing::weighingtest::FakeOrderSource>();
  sourceParts parts;
  EXPECT_EQ(blankFormsOf(orders, parts), nullptr);
  parts.letterhead = std::make_shared<fakeLetterhead>();
  EXPECT_EQ(blankFormsOf(nullptr, parts), nullptr);
  // Capturing starts here, so the two refused builds above do not count towards the single record.
  CapturedLog logged;
  EXPECT_NE(blankFormsOf(orders, parts), nullptr);
  const auto records = logged.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "app: the blank working form was built without the pharmacy's protocol wording");
  // The build is not made for one pharmacy, so there is no tenant to log.
  EXPECT_TRUE(records[0].attrs.empty());
}

// Prints a flower form and an extract form for real, lets qpdf check the structure of the file and
// reads the text back with pdftotext.
TEST(BlankProtocols, RealGenerators) {
  if (!documents::pdftest::HaveTools()) GTEST_SKIP() << "qpdf and poppler-utils are not installed";
  for (const auto& [name, kind] : std::vector<std::pair<std::string, Kind>>{{"Bedrocan", Kind::kFlowers},
                                                                            {"Vollspektrum Extrakt", Kind::kExtract}}) {
    SCOPED_TRACE(name);
    blankFixture f;
    // A default protocolGenerators holds the real generators; this undoes the capture set by the
    // fixture.
    f.source->generators = {};
    f.put({item(name, 10000, kind)});
    auto doc = f.print();
    ASSERT_TRUE(doc) << doc.error().Text();
    // Kept in a named value so that the file is still there when the second command reads it.
    documents::pdftest::TempPDF file(doc->PDF);
    EXPECT_EQ(documents::pdftest::Command("qpdf --check " + file.path(), true).second, 0);
    const std::string text = documents::pdftest::Command("pdftotext -layout " + file.path() + " -").first;
    EXPECT_NE(text.find("1001"), std::string::npos) << text;
    EXPECT_NE(text.find("Linden-Apotheke"), std::string::npos) << text;
    if (kind == Kind::kExtract) {
      EXPECT_NE(text.find("____________"), std::string::npos) << text;
    }
  }
}

// The renderer set below captures this fixture by pointer, so the fixture must stay where it was
// built and must not be copied or moved. kind and options stay empty until that renderer is
// called.
struct specimenFixture {
  std::shared_ptr<fakeLetterhead> head = std::make_shared<fakeLetterhead>();
  std::shared_ptr<fakeTemplates> wording = std::make_shared<fakeTemplates>();
  std::shared_ptr<specimenDocuments> source;
  std::optional<documents::specimen::Kind> kind;
  std::optional<documents::specimen::Options> options;

  specimenFixture() {
    sourceParts parts;
    parts.letterhead = head;
    parts.templates = wording;
    // Already 00:30 on 2 March in Berlin, so instant and zone have to travel together to give the
    // right day.
    parts.now = [] { return at("2026-03-01T23:30:00Z"); };
    parts.loc = berlin();
    source = specimensOf(parts);
    source->render = [this](documents::specimen::Kind k, const documents::specimen::Options& o) -> Result<std::string> {
      kind = k;
      options = o;
      return std::string("specimen-pdf");
    };
  }
};

// The order of the rows is part of the check, because a row's place gives the expected Kind. A new
// name has to go where its enum value stands.
TEST(SpecimenDocuments, WireNames) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"compounding-protocol-flower", "muster-abfuellprotokoll"},
      {"compounding-protocol-extract", "muster-extrakt-abfuellprotokoll"},
      {"batch-plausibility-flower", "muster-defektur-plausibilitaet"},
      {"batch-production-instruction-flower", "muster-defektur-herstellungsanweisung"},
      {"batch-inspection-instruction-flower", "muster-defektur-pruefanweisung"},
      {"batch-protocol-flower", "muster-defektur-protokoll"},
      {"batch-test-document-flower", "muster-defektur-pruefdokument"},
      {"batch-plausibility-extract", "muster-extrakt-plausibilitaet"},
      {"batch-production-instruction-extract", "muster-extrakt-herstellungsanweisung"},
      {"batch-inspection-instruction-extract", "muster-extrakt-pruefanweisung"},
      {"batch-protocol-extract", "muster-extrakt-protokoll"},
      {"batch-test-document-extract", "muster-extrakt-pruefdokument"},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].first);
    specimenFixture f;
    auto doc = f.source->Specimen(Context(), kPharmacy, table[i].first);
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(doc->Name, table[i].second);
    EXPECT_EQ(doc->Format, "application/pdf");
    EXPECT_EQ(std::string(doc->Bytes.begin(), doc->Bytes.end()), "specimen-pdf");
    // Kind values start at 1: row 0 expects 1 and row 11 expects 12.
    EXPECT_EQ(f.kind, documents::specimen::Kind(static_cast<std::uint8_t>(i + 1)));
  }
  // Names must match exactly. Another case, a trailing space or an empty name is refused, unlike
  // the order number of a blank form, which is trimmed.
  for (const std::string name : {"Batch-protocol-extract", "batch-protocol-extract ", ""}) {
    SCOPED_TRACE(name);
    specimenFixture f;
    auto doc = f.source->Specimen(Context(), kPharmacy, name);
    ASSERT_FALSE(doc);
    const auto* e = errors::As<printing::Error>(doc.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "document.unsupported_type");
    // An unknown name belongs to no document type, so the error carries number 0.
    EXPECT_EQ(e->Doc.Number(), 0);
    EXPECT_FALSE(f.kind);
  }
}

// Shows what a specimen puts up with: a letterhead without a name, which a blank form refuses, and
// a shelf life that cannot be read.
TEST(SpecimenDocuments, PharmacyData) {
  specimenFixture f;
  f.head->head.Name = "";
  f.source->defekturShelfLife = [](const Context&, const tenant::ID&) -> Result<shelflife::Period> {
    return Fail(errors::New("settings down"));
  };
  f.source->labelShelfLife = [](const Context&, const tenant::ID&) -> Result<shelflife::Period> {
    return shelflife::Period{0, "days"};  // read as stored; validity is the generator's concern
  };
  CapturedLog logged;
  auto doc = f.source->Specimen(Context(), kPharmacy, "batch-protocol-flower");
  ASSERT_TRUE(doc) << doc.error().Text();
  ASSERT_TRUE(f.options);
  EXPECT_EQ(f.options->Pharmacy.Name, "");
  EXPECT_EQ(f.options->Pharmacy.Street, "Hauptstr. 1");
  EXPECT_EQ(f.options->Pharmacist, "");
  EXPECT_EQ(f.options->Templates.Production.Warning, "Eigene Herstellung");
  EXPECT_EQ(f.options->LabelShelfLife, (shelflife::Period{0, "days"}));
  // Only the period whose read failed gives way to its default; the label period read beside it is
  // kept, even at zero days.
  EXPECT_EQ(f.options->DefekturShelfLife, shelflife::DefaultDefekturShelfLife);
  EXPECT_EQ(f.options->Clock.Instant, at("2026-03-01T23:30:00Z"));
  ASSERT_TRUE(f.options->Clock.Zone);
  EXPECT_EQ(f.options->Clock.Zone->Name(), "Europe/Berlin");
  const auto records = logged.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, "app: the pharmacy's shelf life could not be read for a specimen");
}

// Unreadable wording is replaced and logged, while an unreadable letterhead fails the specimen
// with its own error.
TEST(SpecimenDocuments, DefaultsAndFailures) {
  {
    specimenFixture f;
    f.wording->fail = errors::New("wording unreadable");
    CapturedLog logged;
    auto doc = f.source->Specimen(Context(), kPharmacy, "compounding-protocol-flower");
    ASSERT_TRUE(doc) << doc.error().Text();
    // This fixture sets no shelf life readers. Both defaults then apply without a log entry, so
    // the one record below is about the wording.
    EXPECT_EQ(f.options->LabelShelfLife, shelflife::DefaultLabelShelfLife);
    EXPECT_EQ(f.options->DefekturShelfLife, shelflife::DefaultDefekturShelfLife);
    EXPECT_EQ(f.options->Templates.Production.Warning, protocoltemplates::Defaults().Production.Warning);
    const auto records = logged.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "app: the pharmacy's protocol wording could not be read for a specimen");
  }
  {
    specimenFixture f;
    const Error down = errors::New("letterhead down");
    f.head->fail = down;
    auto doc = f.source->Specimen(Context(), kPharmacy, "compounding-protocol-flower");
    ASSERT_FALSE(doc);
    EXPECT_TRUE(errors::Is(doc.error(), down));
  }
  {
    specimenFixture f;
    // The capturing renderer would accept any options, so the real one is put back to see how a
    // zero clock is answered.
    f.source->render = documents::specimen::Render;
    f.source->now = [] { return time::Time{}; };
    auto doc = f.source->Specimen(Context(), kPharmacy, "compounding-protocol-flower");
    ASSERT_FALSE(doc);
    const auto* e = errors::As<printing::Error>(doc.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "internal.not_implemented");
  }
}

// Clock and letterhead are left out in turn and either gap prevents the build. A blank form, by
// contrast, can do without a clock.
TEST(SpecimenDocuments, Wiring) {
  sourceParts parts;
  parts.letterhead = std::make_shared<fakeLetterhead>();
  EXPECT_EQ(specimensOf(parts), nullptr);
  parts.now = [] { return at("2026-03-01T09:00:00Z"); };
  parts.letterhead = nullptr;
  EXPECT_EQ(specimensOf(parts), nullptr);
  parts.letterhead = std::make_shared<fakeLetterhead>();
  CapturedLog logged;
  EXPECT_NE(specimensOf(parts), nullptr);
  const auto records = logged.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "app: the specimen documents were built without the pharmacy's protocol wording");
}

TEST(SpecimenDocuments, RealGenerator) {
  if (!documents::pdftest::HaveTools()) GTEST_SKIP() << "qpdf and poppler-utils are not installed";
  specimenFixture f;
  f.source->render = documents::specimen::Render;
  auto doc = f.source->Specimen(Context(), kPharmacy, "compounding-protocol-flower");
  ASSERT_TRUE(doc) << doc.error().Text();
  // The document holds its content as bytes, while the temporary file takes a string.
  documents::pdftest::TempPDF file(std::string(doc->Bytes.begin(), doc->Bytes.end()));
  EXPECT_EQ(documents::pdftest::Command("qpdf --check " + file.path(), true).second, 0);
  const std::string text = documents::pdftest::Command("pdftotext -layout " + file.path() + " -").first;
  EXPECT_NE(text.find("Linden-Apotheke"), std::string::npos) << text;
}

}  // namespace
}  // namespace veltrano::app
