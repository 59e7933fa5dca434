/*
 * Tests the product type documents mostly through recording generators, which keep the options
 * they were handed instead of making a PDF. A fixture wires a counting letterhead, a verifier with
 * one accepted value and the recorders into a renderer, and print sends a type through the whole
 * of Document. The approval and date helpers are called directly. The last test puts the real
 * generators back and reads the text out of the PDF they make.
 */
#include "server/app/documents/producttypedocs.h"

#include <gtest/gtest.h>

#include "server/app/documents/capturedlog_test.h"
#include "server/app/documents/sourcefakes_test.h"
#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/domain/products/productstest/contract.h"
#include "server/internal/domain/products/productstest/signers.h"
#include "server/internal/httpapi/producttypes.h"

namespace veltrano::app {
namespace {

using products::DocumentKind;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-defektur");

// Counts the reads, so that a test can show a refusal came before the letterhead was touched.
// Tests change the name or the failure through inner.
class countingLetterhead final : public letterheadSource {
 public:
  fakeLetterhead inner;
  // Mutable because the interface declares Letterhead const.
  mutable int reads = 0;
  Result<repository::settings::Letterhead> Letterhead(const Context& ctx, const tenant::ID& t) const override {
    ++reads;
    return inner.Letterhead(ctx, t);
  }
};

// Hands back usable templates together with an error, so the print can go on with them while the
// failure is still reported.
class failingWording final : public templateSource {
 public:
  std::pair<protocoltemplates::Templates, Error> ProtocolTemplates(const Context&, const tenant::ID&) const override {
    return {protocoltemplates::Defaults(), errors::New("settings: unreadable")};
  }
};

// What the generators were handed, and which one.
struct captured {
  std::string generator;
  // The three generators that share one options type fill this field; the extract generator fills
  // run and runOptions instead. Which of them are set therefore tells the path taken.
  std::optional<documents::producttype::Options> options;
  std::optional<documents::extract::Run> run;
  std::optional<documents::extract::Options> runOptions;
};

// The lambdas hold the shared pointer by value, so the capture lives as long as any generator that
// writes to it.
productTypeGenerators into(const std::shared_ptr<captured>& seen) {
  // Makes one recorder per name. The name is copied into the inner lambda, which outlives this
  // call's parameter.
  auto named = [seen](std::string name) {
    return [seen, name](const documents::producttype::Options& o) {
      seen->generator = name;
      seen->options = o;
      return name + "-pdf";
    };
  };
  productTypeGenerators g;
  g.Plausibility = named("plausibility");
  g.Production = named("production");
  g.Inspection = named("inspection");
  g.ExtractProduction = [seen](const documents::extract::Run& r, const documents::extract::Options& o) {
    seen->generator = "extract production";
    seen->run = r;
    seen->runOptions = o;
    return std::string("extract-pdf");
  };
  return g;
}

// A released flower type whose qualified release the QES verifier accepts.
products::ProductType releasedFlower() {
  products::ProductType pt = products::productstest::SampleType("bluedream-5g", 1, true);
  pt.Profile.Kind = batchproduction::Kind::kFlower;
  return pt;
}

// The kind is set after the sample is built, so the same amounts and document numbers serve the
// flower path and the extract path.
products::ProductType openType(batchproduction::Kind kind) {
  products::ProductType pt = products::productstest::SampleType("bluedream-5g", 1, false);
  pt.Profile.Kind = kind;
  return pt;
}

// The renderer shares head and qes with the fixture, so a test can change either after
// construction and the next print sees it. Templates and zone are left unset, which gives the
// default wording and UTC.
struct fixture {
  std::shared_ptr<captured> seen = std::make_shared<captured>();
  std::shared_ptr<countingLetterhead> head = std::make_shared<countingLetterhead>();
  std::shared_ptr<products::productstest::FixedVerifier> qes =
      std::make_shared<products::productstest::FixedVerifier>();
  productTypeDocuments docs;

  fixture() {
    // With this value the release of the released sample verifies. A test that sets another one
    // makes that release unverifiable.
    qes->Accept = "c2lnbmF0dXJl";
    docs.letterhead = head;
    docs.verify.QES = qes;
    docs.generators = into(seen);
  }
  Result<httpapi::ProductTypeDocument> print(const products::ProductType& pt, DocumentKind kind) {
    return docs.Document(Context(), kPharmacy, pt, kind);
  }
};

// Goes through the refusals in the order Document makes them, then through the two cases that
// print: a verified release and an open type.
TEST(ProductTypeDocuments, PrintsOnlyKnownKindsOfOpenOrVerifiedTypes) {
  {
    fixture f;
    // The cast gives a value without an enumerator. The type itself would verify, so the kind is
    // the only reason left to refuse it.
    auto got = f.print(releasedFlower(), static_cast<DocumentKind>(4));
    EXPECT_TRUE(errors::Is(got.error(), httpapi::kErrUnknownOneTimeDocument));
    EXPECT_EQ(f.head->reads, 0) << "an unknown kind is refused before anything is read";
    EXPECT_EQ(f.seen->generator, "");
  }
  for (DocumentKind kind : products::DocumentKinds()) {
    SCOPED_TRACE(products::String(kind));
    fixture f;
    // The release no longer verifies, so each kind must be refused, and with zero reads: the
    // letterhead comes after the check.
    f.qes->Accept = "another value";
    auto got = f.print(releasedFlower(), kind);
    EXPECT_TRUE(errors::Is(got.error(), httpapi::kErrProductTypeReleaseUnverifiable));
    EXPECT_EQ(f.head->reads, 0);

    // The same type with the accepted value prints. It is a flower, so options is set for the
    // production instruction too and can be dereferenced.
    fixture verified;
    EXPECT_TRUE(verified.print(releasedFlower(), kind));
    EXPECT_TRUE(verified.seen->options->Approval);

    fixture open;
    auto pt = openType(batchproduction::Kind::kFlower);
    // Cleared by hand, because the approval depends on the signature and not on whether the type
    // is released.
    pt.Signature = std::nullopt;
    auto doc = open.print(pt, kind);
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_FALSE(open.seen->options->Approval) << "an open type without signature prints no approval";
  }
}

// Pairs both profiles with the three kinds. Only the extract's production changes the generator;
// the file name depends on the kind and its number, not on the profile.
TEST(ProductTypeDocuments, NamesTheFileAndPicksTheGeneratorAndWording) {
  struct tc {
    std::string name;
    batchproduction::Kind profile;
    DocumentKind kind;
    std::string generator, file;
  };
  const auto flower = batchproduction::Kind::kFlower, extract = batchproduction::Kind::kExtract;
  const std::vector<tc> cases = {
      {"flower plausibility", flower, DocumentKind::kPlausibility, "plausibility",
       "plausibilitaetspruefung-PF250601-01"},
      {"flower production", flower, DocumentKind::kManufacture, "production", "herstellungsanweisung-FH250601-01"},
      {"flower inspection", flower, DocumentKind::kInspection, "inspection", "pruefanweisung-FA250601-01"},
      {"extract plausibility", extract, DocumentKind::kPlausibility, "plausibility",
       "plausibilitaetspruefung-PF250601-01"},
      {"extract production", extract, DocumentKind::kManufacture, "extract production",
       "herstellungsanweisung-FH250601-01"},
      {"extract inspection", extract, DocumentKind::kInspection, "inspection", "pruefanweisung-FA250601-01"},
  };
  const auto defaults = protocoltemplates::Defaults();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    auto doc = f.print(openType(c.profile), c.kind);
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(f.seen->generator, c.generator);
    EXPECT_EQ(doc->Name, c.file);
    // The extract production row records a run and no options, so these checks do not apply to it.
    if (f.seen->options) {
      EXPECT_EQ(f.seen->options->Wording, c.profile == extract ? defaults.ExtractInspection : defaults.Inspection);
      // The shared options take milligrams; the same sample shows up as 100.0 grams in the extract
      // run.
      EXPECT_EQ(f.seen->options->TotalMilligrams, 100'000);
      EXPECT_EQ(f.seen->options->Pharmacist, "Anna Weber");
      EXPECT_EQ(f.seen->options->ProductName, "Blue Dream");
    }
  }

  // With the document number and the responsible person both cleared, the name loses its suffix
  // and the pharmacist falls back to the letterhead.
  fixture f;
  auto pt = openType(flower);
  pt.DocNrInspection.clear();
  pt.Responsible.clear();
  auto doc = f.print(pt, DocumentKind::kInspection);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Name, "pruefanweisung");
  EXPECT_EQ(f.seen->options->Pharmacist, "Linden-Apotheke") << "the letterhead's name stands in";
}

// Each row sets one combination of fill weight, factor and route on an extract and reads back the
// run that its production instruction was given.
TEST(ProductTypeDocuments, TheExtractRunCarriesTheTypesAmountsAndFactor) {
  struct tc {
    std::string name;
    std::int64_t fillMg;
    std::string factor, route;
    batchproduction::Route profileRoute;
    std::optional<double> fill, want;
    std::string wantRoute;
  };
  // Typed as an optional double, so a row can state an absent value next to plain numbers.
  const auto none = std::optional<double>();
  // A comma and a point both work as the decimal sign, while a zero factor and a text that is no
  // number give none. Route text beats the profile, and a profile with kNone leaves the route
  // empty.
  const std::vector<tc> cases = {
      {"no fill weight", 0, "1,04", "", batchproduction::Route::kPeroral, none, 1.04, "peroral"},
      {"ten grams", 10'000, "0", "", batchproduction::Route::kInhalation, 10.0, none, "inhalativ"},
      {"no number", 5'000, "abc", "sublingual", batchproduction::Route::kPeroral, 5.0, none, "sublingual"},
      {"no route", 5'000, "1.5", "", batchproduction::Route::kNone, 5.0, 1.5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    auto pt = openType(batchproduction::Kind::kExtract);
    pt.FillWeight = inventory::Grams(c.fillMg);
    pt.Profile.CorrectionFactor = c.factor;
    pt.Profile.ApplicationRoute = c.profileRoute;
    pt.Content.Plausibility.ApplicationRoute = c.route;
    ASSERT_TRUE(f.print(pt, DocumentKind::kManufacture));
    const auto& run = *f.seen->run;
    EXPECT_EQ(run.FillGrams, c.fill);
    EXPECT_EQ(run.CorrectionFactor, c.want);
    EXPECT_EQ(run.Route, c.wantRoute);
    EXPECT_EQ(run.TotalGrams, 100.0);
    EXPECT_EQ(run.PackageCount, 20);
    // runOf sets neither of these; the release of the type travels in the extract options instead.
    EXPECT_EQ(run.BatchNumber, "");
    EXPECT_FALSE(run.Release);
    EXPECT_EQ(f.seen->runOptions->DocumentNumber, "FH250601-01");
    // The spaces around the text are part of the check: the steps reach the generator untrimmed.
    EXPECT_EQ(f.seen->runOptions->ManufactureTexts.Steps, "  mahlen, wiegen ");
  }

  // A count and a weight of zero must arrive as absent, so that the document does not state 0
  // packages or 0 grams.
  fixture f;
  auto pt = openType(batchproduction::Kind::kExtract);
  pt.PackageCount = 0;
  pt.TotalGrams = inventory::Grams(0);
  ASSERT_TRUE(f.print(pt, DocumentKind::kManufacture));
  EXPECT_FALSE(f.seen->run->PackageCount);
  EXPECT_FALSE(f.seen->run->TotalGrams);
}

// Calls the helpers on a renderer with nothing set. They need no letterhead or verifier, only the
// type and the zone.
TEST(ProductTypeDocuments, ApprovalsAndDatesFollowTheSignature) {
  struct tc {
    std::string name;
    products::SignatureKind kind;
    std::string container;
    std::int64_t version;
    bool qualified, covers;
  };
  // Qualified needs the qualified kind and a container other than the simulated one. CoversProfile
  // looks at the version alone, so the simulated card still covers the profile and version 1 does
  // not.
  const std::vector<tc> cases = {
      {"qualified", products::SignatureKind::kQualified, "cades", 2, true, true},
      {"qualified with a simulated card", products::SignatureKind::kQualified, "simulated", 2, false, true},
      {"internal", products::SignatureKind::kInternal, "", 2, false, true},
      {"payload version 1", products::SignatureKind::kQualified, "cades", 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    productTypeDocuments docs;
    auto pt = releasedFlower();
    pt.Signature->Kind = c.kind;
    pt.Signature->Container = c.container;
    pt.Signature->PayloadVersion = c.version;
    auto approval = docs.productTypeApprovalOf(pt);
    ASSERT_TRUE(approval);
    EXPECT_EQ(approval->Qualified, c.qualified);
    EXPECT_EQ(approval->CoversProfile, c.covers);
    EXPECT_EQ(approval->SignedBy, "Dr. Anna Weber");
    EXPECT_EQ(approval->SignedAt, "02.06.2025");
  }

  productTypeDocuments utc;
  // Half an hour before midnight in UTC is 00:30 of the next day in Berlin, which is one hour
  // ahead in early March. The two renderers must therefore print different days.
  const time::Time lateEvening = at("2025-03-04T23:30:00Z");
  EXPECT_EQ(utc.productTypeDateOf(lateEvening), "04.03.2025") << "no zone means UTC";
  EXPECT_EQ(utc.productTypeDateOf(time::Time()), "");
  productTypeDocuments inBerlin;
  inBerlin.loc = berlin();
  EXPECT_EQ(inBerlin.productTypeDateOf(lateEvening), "05.03.2025");

  auto pt = releasedFlower();
  auto release = utc.extractReleaseOf(pt);
  ASSERT_TRUE(release);
  EXPECT_EQ(release->SignedAt, "02.06.2025");
  EXPECT_EQ(release->Algorithm, "SHA256withRSA");
  // extractReleaseOf does not fill Type, so it keeps its default.
  EXPECT_EQ(release->Type, "");
  pt.Signature = std::nullopt;
  EXPECT_FALSE(utc.extractReleaseOf(pt));
  EXPECT_FALSE(utc.productTypeApprovalOf(pt));
}

// A letterhead fault stops the print, while a wording fault is logged and the document still comes
// out.
TEST(ProductTypeDocuments, LetterheadAndWordingFaults) {
  // One log serves all three blocks. The unnamed pharmacy has to run first, because it expects its
  // record at index 0; the wording block searches all records instead.
  CapturedLog logs;
  {
    fixture f;
    // The read succeeds but yields no name, which is a different case from the failed read in the
    // next block.
    f.head->inner.head.Name.clear();
    auto got = f.print(openType(batchproduction::Kind::kFlower), DocumentKind::kPlausibility);
    EXPECT_TRUE(errors::Is(got.error(), httpapi::kErrPharmacyUnnamed));
    EXPECT_EQ(f.seen->generator, "");
    const auto records = logs.Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].message, kUnnamedPharmacyMessage);
    bool named = false;
    // The attribute names the refused document, built from the prefix "product-type:" and the file
    // name without a number.
    for (const auto& a : records[0].attrs)
      named |= a.key == "document" && a.value.AsString() == "product-type:plausibilitaetspruefung";
    EXPECT_TRUE(named);
  }
  {
    fixture f;
    // The source's own error must come back, not the one for an unnamed pharmacy.
    f.head->inner.fail = errors::New("settings: offline");
    auto got = f.print(openType(batchproduction::Kind::kFlower), DocumentKind::kPlausibility);
    EXPECT_TRUE(errors::Is(got.error(), f.head->inner.fail));
  }
  {
    fixture f;
    // The print has to succeed with the default inspection wording and leave an error record
    // behind.
    f.docs.templates = std::make_shared<failingWording>();
    ASSERT_TRUE(f.print(openType(batchproduction::Kind::kFlower), DocumentKind::kInspection));
    EXPECT_EQ(f.seen->options->Wording, protocoltemplates::Defaults().Inspection);
    bool logged = false;
    for (const auto& r : logs.Records())
      logged |= r.message == kProductTypeWordingUnread && r.level == log::Level::Error;
    EXPECT_TRUE(logged);
  }
}

// Covers both real paths: the shared options with a flower and the extract run with an extract.
TEST(ProductTypeDocuments, TheRealGeneratorsPrintTheProductAndItsNumber) {
  // Reading the PDF back needs outside tools; without them the test is skipped rather than failed.
  if (!documents::pdftest::HaveTools()) GTEST_SKIP() << documents::pdftest::kMissingTools;
  struct tc {
    batchproduction::Kind profile;
    DocumentKind kind;
    std::string number;
  };
  for (const tc& c : std::vector<tc>{{batchproduction::Kind::kFlower, DocumentKind::kPlausibility, "PF250601-01"},
                                     {batchproduction::Kind::kFlower, DocumentKind::kManufacture, "FH250601-01"},
                                     {batchproduction::Kind::kFlower, DocumentKind::kInspection, "FA250601-01"},
                                     {batchproduction::Kind::kExtract, DocumentKind::kManufacture, "FH250601-01"}}) {
    SCOPED_TRACE(c.number);
    fixture f;
    // A default-constructed set holds the real generators again, in place of the recorders from
    // the fixture.
    f.docs.generators = productTypeGenerators{};
    // A released type, so the signature goes through the real generators as well.
    auto pt = releasedFlower();
    pt.Profile.Kind = c.profile;
    auto doc = f.print(pt, c.kind);
    ASSERT_TRUE(doc) << doc.error().Text();
    const auto reading = documents::pdftest::Read(doc->Bytes);
    EXPECT_TRUE(reading.Valid) << reading.Check;
    // An empty list means that the product name and the document number were both found in the
    // printed text.
    EXPECT_EQ(documents::pdftest::Missing(documents::pdftest::Squeezed(reading.Text), {"Blue Dream", c.number}),
              std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace veltrano::app
