/*
 * Exercises batchDocuments both through Document and through its helper methods, using fakes in
 * place of the pharmacy's settings. The fixture supplies a Berlin clock and a release check that
 * returns whatever integrity the test has set, while counting fakes show which sources were read
 * and which were left alone. The refusal tests depend on that order: name, release, then
 * letterhead. The helper tests compare the values handed to the label, portrait and extract
 * generators, and the last test reads the text back out of finished PDFs.
 */
#include "server/app/documents/batchdocs.h"

#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/app/documents/capturedlog_test.h"
#include "server/app/documents/sourcefakes_test.h"
#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/domain/signatures/signatures.h"
#include "server/internal/domain/signatures/test_png.h"
#include "server/internal/httpapi/batchdocuments.h"
#include "server/internal/httpapi/producttypes.h"

namespace veltrano::app {
namespace {

namespace bp = batchproduction;
using IS = bp::IntegrityStatus;

const auto kPharmacy = tenant::MustParse("apotheke-defektur");

// Counts the reads so that a refusal can show it read nothing.
class countingLetterhead final : public letterheadSource {
 public:
  fakeLetterhead inner;
  // Mutable because Letterhead is const in the interface, yet each call has to be counted.
  mutable int reads = 0;
  Result<repository::settings::Letterhead> Letterhead(const Context& ctx, const tenant::ID& p) const override {
    ++reads;
    return inner.Letterhead(ctx, p);
  }
};

// Returns usable default texts together with an error. A caller that looked only at the texts
// would miss the failure, so the test that uses this fake looks for the log entry as well as the
// document.
class failingTemplates final : public templateSource {
 public:
  std::pair<protocoltemplates::Templates, Error> ProtocolTemplates(const Context&, const tenant::ID&) const override {
    return {protocoltemplates::Defaults(), errors::New("settings: down")};
  }
};

// Returns no image, so tests with this fake can only observe whether the source was asked, not
// what was drawn.
class countingLogo final : public labelLogoSource {
 public:
  int reads = 0;
  std::shared_ptr<const documents::pngdecode::Image> LabelLogo(const Context&, const tenant::ID&) override {
    ++reads;
    return nullptr;
  }
};

// An unsigned batch whose amounts agree: 4 packages of 5000 mg make the total of 20000 mg. The
// correction factor uses a decimal comma, and the two actual weights differ slightly from the
// target so that weighed and planned amounts cannot be confused.
bp::Batch flowerBatch() {
  bp::Batch b;
  b.Nr = *bp::ParseNr("B-250301-D01");
  b.Charge = *bp::ParseCharge("B-250301");
  b.Product.Name = "Bedrocan";
  b.Product.Kind = bp::Kind::kFlower;
  b.Product.THC = "22 %";
  b.Product.CBD = "<1 %";
  b.FillWeight = bp::Milligrams(5000);
  b.PackageCount = 4;
  b.TotalWeight = bp::Milligrams(20000);
  b.CorrectionFactor = "1,05";
  b.ProducedAt = at("2025-03-01T08:00:00Z");
  b.UsableUntil = at("2025-09-01T08:00:00Z");
  b.Operator = "M. Kraus";
  b.StorageLocation = "Schrank 2";
  b.Scale = "Waage 1";
  b.ActualWeights = std::vector<bp::Milligrams>{bp::Milligrams(5001), bp::Milligrams(4999)};
  return b;
}

// Adds a release to flowerBatch. The container is left unknown by default; a test passes
// kSimulated to stand for a release made without a real card.
bp::Batch signedBatch(bp::SignatureKind kind, signatures::Container container = signatures::Container::kUnknown) {
  bp::Batch b = flowerBatch();
  b.Status = bp::Status::kReleased;
  bp::Signature s;
  s.Kind = kind;
  s.SignedBy = "Dr. Weber";
  s.SignedAt = at("2025-03-02T10:00:00Z");
  s.Container = container;
  b.Signature = s;
  // The three document numbers differ, so a test that expects "PR-1" as the inspection instruction
  // fails if the fields are swapped.
  b.ProductTypeRef = bp::ProductTypeRef{.Key = "bedrocan",
                                        .DocNrPlausibility = "P-1",
                                        .DocNrManufacture = "H-1",
                                        .DocNrInspection = "PR-1",
                                        .ReleasedBy = "Dr. Weber",
                                        .ReleasedAt = at("2025-01-10T09:00:00Z")};
  return b;
}

struct fixture {
  std::shared_ptr<countingLetterhead> head = std::make_shared<countingLetterhead>();
  // Read by the verify callback at call time, so a test may change it after the fixture is built
  // and before it asks for a document.
  bp::Integrity integrity;
  batchDocuments docs;
  fixture() {
    docs.letterhead = head;
    docs.loc = berlin();
    docs.now = [] { return at("2025-03-03T12:00:00Z"); };
    // Captures this, so a copied or moved fixture would still answer from the integrity of the
    // original object. Tests therefore build it in place.
    docs.verify = [this](const tenant::ID&, const bp::Batch&) { return integrity; };
  }
};

TEST(BatchDocuments, NamesAreCheckedBeforeAnyRead) {
  fixture f;
  int checks = 0;
  // Replaces the fixture's check with one that counts, to show that an unknown name is refused
  // before the release is judged.
  f.docs.verify = [&](const tenant::ID&, const bp::Batch&) {
    ++checks;
    return bp::Integrity{};
  };
  // Near misses matter here: wrong case, a trailing space, an empty name and a plural must all
  // fail, which rules out trimming, case folding and prefix matching.
  for (const std::string_view name : {"Label", "label ", "", "pdf", "inspections"}) {
    auto got = f.docs.Document(Context(), kPharmacy, name, flowerBatch());
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(errors::Is(got.error(), httpapi::kErrUnknownBatchDocument)) << name;
  }
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(f.head->reads, 0);
}

TEST(BatchDocuments, ReleaseCheckGatesEveryDocument) {
  struct Case {
    IS status;
    Error want;
  };
  // An empty Error means that the document is expected to be produced. Unsigned and verified pass;
  // invalid and unverifiable have separate errors, so a caller can tell a broken release from one
  // that could not be checked.
  for (const auto& c : std::vector<Case>{{IS::kUnsigned, Error()},
                                         {IS::kVerified, Error()},
                                         {IS::kInvalid, httpapi::kErrBatchReleaseInvalid},
                                         {IS::kUnverifiable, httpapi::kErrBatchReleaseUnverifiable}}) {
    for (const std::string_view name : {"label", "bulk-label", "protocol", "inspection"}) {
      // Built anew for each pair of status and name, so the read counter starts at zero and a
      // count of 0 belongs to this refusal alone.
      fixture f;
      f.integrity.Status = c.status;
      auto got = f.docs.Document(Context(), kPharmacy, name, flowerBatch());
      if (c.want) {
        ASSERT_FALSE(got) << name;
        EXPECT_TRUE(errors::Is(got.error(), c.want)) << name;
        EXPECT_EQ(f.head->reads, 0) << name;
      } else {
        ASSERT_TRUE(got) << name << ": " << got.error().Text();
        // Searching backwards from position 0 can match only at the start, so this tests that the
        // bytes begin with the PDF header.
        EXPECT_EQ(got->PDF.rfind("%PDF", 0), 0u) << name;
      }
    }
  }
  // Without a verifier a signed batch cannot be vouched for.
  fixture f;
  f.docs.verify = nullptr;
  auto got = f.docs.Document(Context(), kPharmacy, "label", signedBatch(bp::SignatureKind::kInternalRelease));
  ASSERT_FALSE(got);
  // Rules out the unknown-name error, so the refusal must come from a later step than the name
  // check. It does not pin down which error is returned.
  EXPECT_FALSE(errors::Is(got.error(), httpapi::kErrUnknownBatchDocument));
}

TEST(BatchDocuments, FileNames) {
  fixture f;
  for (const auto& [name, file] :
       std::vector<std::pair<std::string, std::string>>{{"label", "defektur-etikett-B-250301-D01"},
                                                        {"bulk-label", "defektur-vorratsetikett-B-250301-D01"},
                                                        {"protocol", "defektur-abfuellprotokoll-B-250301-D01"},
                                                        {"inspection", "defektur-pruefdokument-B-250301-D01"}}) {
    auto got = f.docs.Document(Context(), kPharmacy, name, flowerBatch());
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->Name, file);
  }
}

TEST(BatchDocuments, UnnamedPharmacyWarnsOnce) {
  CapturedLog logged;
  fixture f;
  f.head->inner.head.Name.clear();
  // No other test here uses this tenant, so a warning already given for another pharmacy cannot
  // affect the count.
  const auto pharmacy = tenant::MustParse("apotheke-defektur-unnamed");
  // Both requests must be refused, but only the first may warn: the error repeats while the log
  // entry does not.
  for (int i = 0; i < 2; ++i) {
    auto got = f.docs.Document(Context(), pharmacy, "label", flowerBatch());
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), httpapi::kErrPharmacyUnnamed));
  }
  int warnings = 0;
  std::string document;
  for (const auto& r : logged.Records()) {
    if (r.message != kUnnamedPharmacyMessage) continue;
    ++warnings;
    for (const auto& a : r.attrs) {
      if (a.key == "document") document = a.value.AsString();
    }
  }
  EXPECT_EQ(warnings, 1);
  // The log names the document with a "batch:" prefix, which tells it apart from documents of
  // other sources.
  EXPECT_EQ(document, "batch:label");
}

TEST(BatchDocuments, UnreadableWordingFallsBackAndIsLogged) {
  CapturedLog logged;
  fixture f;
  f.docs.templates = std::make_shared<failingTemplates>();
  // The label must still come out, since failing to read the wording is not a reason to refuse the
  // document.
  auto got = f.docs.Document(Context(), kPharmacy, "label", flowerBatch());
  ASSERT_TRUE(got);
  bool seen = false;
  for (const auto& r : logged.Records())
    seen = seen || (r.message == kDefekturWordingUnread && r.level == log::Level::Error);
  EXPECT_TRUE(seen);
}

TEST(BatchDocuments, LabelValues) {
  fixture f;
  f.head->inner.head.ZIP = "10115";
  bp::Batch b = flowerBatch();
  // A zero fill weight stays 0.0 on the label, whereas the portrait and the run leave a zero
  // amount empty.
  b.FillWeight = bp::Milligrams(0);
  // The value-initialised kind is the unset case; it must come out as flower, and the route, also
  // unset, as inhaled.
  b.Product.Kind = bp::Kind{};
  auto label = f.docs.batchLabelOf(b, f.head->inner.head);
  EXPECT_EQ(label.Kind, inventory::Kind::kFlower);
  EXPECT_EQ(label.FillGrams, 0.0);
  EXPECT_EQ(label.TotalGrams, 20.0);
  EXPECT_EQ(label.Route, documents::label::RouteOfAdministration::kInhaled);
  // The postcode set above is joined to the fake letterhead's town with one space.
  EXPECT_EQ(label.Pharmacy.City, "10115 Berlin");
  EXPECT_EQ(label.ProducedAt.Equal(b.ProducedAt), true);
  EXPECT_EQ(label.Logo, nullptr);

  b.Product.Kind = bp::Kind::kExtract;
  b.ApplicationRoute = bp::Route::kPeroral;
  label = f.docs.batchLabelOf(b, f.head->inner.head);
  EXPECT_EQ(label.Kind, inventory::Kind::kExtract);
  EXPECT_EQ(label.Route, documents::label::RouteOfAdministration::kTakenByMouth);
}

TEST(BatchDocuments, PortraitAndRun) {
  fixture f;
  bp::Batch b = signedBatch(bp::SignatureKind::kQESHBA);
  b.ApplicationRoute = bp::Route::kInhalation;
  auto p = f.docs.portraitOf(b, f.integrity);
  EXPECT_EQ(p.FillGrams, 5.0);
  EXPECT_EQ(p.PackageCount, 4);
  EXPECT_EQ(p.CorrectionFactor, "1,05");
  // Berlin is one hour ahead of UTC on 1 March, so 08:00 UTC becomes 09:00 with an offset of
  // +01:00. The instant is unchanged; only its written form differs.
  EXPECT_EQ(p.ProducedAt, "2025-03-01T09:00:00+01:00");
  // 5001 mg and 4999 mg become 5.001 g and 4.999 g, in the order in which they were weighed.
  EXPECT_EQ(p.WeighedGrams, (std::vector<double>{5.001, 4.999}));
  ASSERT_TRUE(p.Signature);
  EXPECT_EQ(p.Signature->Kind, documents::batchportrait::SignatureKind::kQualified);
  EXPECT_EQ(p.Signature->SignedAt, "2025-03-02T11:00:00+01:00");
  ASSERT_TRUE(p.ProductTypeReference);
  EXPECT_EQ(p.ProductTypeReference->TestInstructionNumber, "PR-1");

  auto run = f.docs.runOf(b, f.integrity);
  EXPECT_EQ(run.Route, "inhalation");
  // The run holds a number where the portrait above still holds the text "1,05", so the decimal
  // comma has to be understood on this path only.
  EXPECT_EQ(run.CorrectionFactor, 1.05);
  ASSERT_TRUE(run.Release);
  EXPECT_EQ(run.Release->Type, "qes-hba");
  EXPECT_EQ(run.Release->Algorithm, "");
  EXPECT_EQ(run.ProductTypeReference->InspectionInstructionNumber, "PR-1");
  EXPECT_FALSE(run.Compounding);

  // Zero amounts and an unreadable factor leave their parts empty.
  b = flowerBatch();
  b.FillWeight = bp::Milligrams(0);
  b.PackageCount = 0;
  b.TotalWeight = bp::Milligrams(0);
  b.CorrectionFactor = "abc";
  p = f.docs.portraitOf(b, f.integrity);
  run = f.docs.runOf(b, f.integrity);
  // The negated chain passes only if each of these optionals is empty. A zero printed as a real
  // amount would look like a measured value.
  EXPECT_FALSE(p.FillGrams || p.PackageCount || p.TotalGrams || p.Signature || p.ProductTypeReference);
  EXPECT_FALSE(run.FillGrams || run.PackageCount || run.TotalGrams || run.CorrectionFactor || run.Release);
  EXPECT_EQ(run.Route, "none");
}

TEST(BatchDocuments, ReleaseKinds) {
  // A real 40 by 12 image whose odd columns are opaque black and even columns fully transparent,
  // so the drawing holds visible strokes as well as transparent pixels.
  const std::string png =
      signatures::testpng::Make(signatures::testpng::Form::kRGBA8, 40, 12, [](std::uint32_t x, std::uint32_t) {
        return signatures::testpng::Pixel{0, 0, 0, std::uint8_t(x % 2 ? 255 : 0)};
      });
  using K = bp::SignatureKind;
  using C = signatures::Container;
  using PK = documents::batchportrait::SignatureKind;
  // Each case states the expected result for both outputs, because the portrait and the run
  // translate the same signature separately and must agree.
  struct Case {
    std::string name;
    bp::Batch batch;
    PK portraitKind;
    std::string runType;
    bool image;
  };
  bp::Batch drawn = signedBatch(K::kDrawn);
  // The drawing is stored as Base64, while the checks below expect the original PNG bytes, so both
  // outputs must decode it.
  drawn.Signature->Drawing = signatures::Drawing{codec::Base64Encode(png)};
  fixture f;
  for (const auto& c : std::vector<Case>{
           {"qes", signedBatch(K::kQESHBA, C::kUnknown), PK::kQualified, "qes-hba", false},
           // A simulated card must not be shown as an eHBA signature.
           {"simulated qes", signedBatch(K::kQESHBA, C::kSimulated), PK::kPlain, "", false},
           {"drawn", drawn, PK::kPlain, "", true},
           {"internal", signedBatch(K::kInternalRelease), PK::kPlain, "", false},
       }) {
    auto p = f.docs.portraitOf(c.batch, f.integrity);
    auto run = f.docs.runOf(c.batch, f.integrity);
    ASSERT_TRUE(p.Signature && run.Release) << c.name;
    EXPECT_EQ(p.Signature->Kind, c.portraitKind) << c.name;
    EXPECT_EQ(run.Release->Type, c.runType) << c.name;
    EXPECT_EQ(p.Signature->ImagePNG, c.image ? png : "") << c.name;
    EXPECT_EQ(run.Release->ImagePNG, c.image ? png : "") << c.name;
  }
}

TEST(BatchDocuments, OptionsCarryThePharmacyTheFlowerWordingAndTheClock) {
  fixture f;
  auto texts = protocoltemplates::Defaults();
  // The two sampling texts differ so that a mix-up of flower and extract wording shows.
  // portraitOptions must pick Inspection; extractOptions uses the texts it is handed.
  texts.Inspection.Sampling = "flower sampling";
  texts.ExtractInspection.Sampling = "extract sampling";
  const auto flower = f.docs.portraitOptions(f.head->inner.head, texts);
  EXPECT_EQ(flower.Wording, texts.Inspection);
  EXPECT_EQ(flower.PharmacyName, "Linden-Apotheke");
  EXPECT_EQ(flower.Pharmacy.City, "Berlin");
  EXPECT_TRUE(flower.Now.Equal(at("2025-03-03T12:00:00Z")));
  EXPECT_FALSE(flower.Sample);

  const auto run =
      f.docs.extractOptions(f.head->inner.head, documents::extract::TemplatesForInspection(texts.ExtractInspection));
  EXPECT_EQ(run.Texts.Inspection.Sampling, "extract sampling");
  EXPECT_EQ(run.PharmacyName, "Linden-Apotheke");

  // Without a clock the issue time is left out.
  f.docs.now = nullptr;
  EXPECT_TRUE(f.docs.portraitOptions(f.head->inner.head, texts).Now.IsZero());
}

TEST(BatchDocuments, RestoredNote) {
  fixture f;
  EXPECT_EQ(f.docs.restoredNote(bp::Integrity{}), "");
  bp::Integrity restored;
  restored.Status = IS::kVerified;
  // 23:30 UTC on 28 February is 00:30 on 1 March in Berlin. The expected note says 01.03.2025, so
  // a date formatted in UTC would fail.
  restored.RestoredFrom = at("2025-02-28T23:30:00Z");
  const std::string want =
      "Signatur vor der Wiederherstellung geprüft (Sicherung vom 01.03.2025), mit diesem Server nicht nachprüfbar.";
  EXPECT_EQ(f.docs.restoredNote(restored), want);
  auto p = f.docs.portraitOf(signedBatch(bp::SignatureKind::kInternalRelease), restored);
  EXPECT_EQ(p.Signature->RestoredNote, want);
}

TEST(BatchDocuments, LogoOnlyOnLayoutsWithALogoBlock) {
  fixture f;
  auto logo = std::make_shared<countingLogo>();
  f.docs.logo = logo;
  auto built = f.docs.batchLabelOf(flowerBatch(), f.head->inner.head);
  labellayout::Layout plain;
  // The layout has no blocks, so the source must not be asked. The returned label is ignored, as
  // only the read count matters here.
  f.docs.withLogo(Context(), kPharmacy, built, plain);
  EXPECT_EQ(logo->reads, 0);
  labellayout::Layout withLogoBlock;
  labellayout::Block block;
  block.Type = "logo";
  withLogoBlock.Blocks.push_back(block);
  f.docs.withLogo(Context(), kPharmacy, built, withLogoBlock);
  EXPECT_EQ(logo->reads, 1);
  // The standard label never asks.
  ASSERT_TRUE(f.docs.Document(Context(), kPharmacy, "label", flowerBatch()));
  // The count stays at 1 from the call above, since the fixture sets no layouts and Document falls
  // to the standard label.
  EXPECT_EQ(logo->reads, 1);
}

TEST(BatchDocuments, EndToEnd) {
  // Skips where the PDF tools are absent, because the text cannot be read back without them.
  if (!documents::pdftest::HaveTools()) GTEST_SKIP() << "qpdf and poppler-utils are not installed";
  fixture f;
  f.integrity.Status = IS::kVerified;
  bp::Batch extractBatch = signedBatch(bp::SignatureKind::kInternalRelease);
  extractBatch.Product.Kind = bp::Kind::kExtract;
  extractBatch.Product.Name = "Tilray Extrakt";
  extractBatch.ApplicationRoute = bp::Route::kPeroral;
  struct Case {
    std::string name;
    bp::Batch batch;
    // True where the signer's name must appear in the text. False only means that the name is not
    // looked for.
    bool signer;
  };
  // The protocol appears twice, once for flower and once for extract, so that both kinds of batch
  // are rendered and read back.
  for (const auto& c : std::vector<Case>{{"label", signedBatch(bp::SignatureKind::kInternalRelease), false},
                                         {"bulk-label", signedBatch(bp::SignatureKind::kInternalRelease), false},
                                         {"protocol", signedBatch(bp::SignatureKind::kInternalRelease), true},
                                         {"inspection", signedBatch(bp::SignatureKind::kInternalRelease), true},
                                         {"protocol", extractBatch, true}}) {
    auto got = f.docs.Document(Context(), kPharmacy, c.name, c.batch);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    const std::string text = documents::pdftest::Squeezed(documents::pdftest::Read(got->PDF).Text);
    EXPECT_NE(text.find(c.batch.Nr.String()), std::string::npos) << c.name << "\n" << text;
    EXPECT_NE(text.find(c.batch.Product.Name), std::string::npos) << c.name << "\n" << text;
    if (c.signer) {
      EXPECT_NE(text.find("Dr. Weber"), std::string::npos) << c.name << "\n" << text;
    }
  }
}

}  // namespace
}  // namespace veltrano::app
