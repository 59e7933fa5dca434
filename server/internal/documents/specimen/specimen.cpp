/*
 * Turns a kind number and a pharmacy's settings into a finished sample document. Render refuses
 * kinds outside the table and options without a usable clock, then derives one set of moments from
 * the clock and the shelf life that fits the kind. Small builders combine those moments with the
 * fixed sample constants and the pharmacy's wording, and the result goes to the generator that
 * belongs to the kind. The table ties numbers to names by position, so its row order, the kind
 * constants in the header and the switch in Render have to agree.
 */
#include "server/internal/documents/specimen/specimen.h"

#include <array>

#include "base/format.h"
#include "server/internal/documents/batchportrait/batchportrait.h"
#include "server/internal/documents/extract/extract.h"
#include "server/internal/documents/producttype/producttype.h"
#include "server/internal/documents/protocol/protocol.h"

namespace veltrano::documents::specimen {
namespace {

// One row of the table: Wire is the text that Parse matches and Kind::String returns, File is what
// Kind::FileName returns.
struct Entry {
  std::string_view Wire;
  std::string_view File;
};

// Row i holds the kind with number i + 1, so batch-protocol-extract at index 10 is kind 11. Moving
// a row renames two kinds without a build error, because the numbers are not stored here.
constexpr std::array<Entry, 12> kTable{{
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
}};

// Looks up the row of a kind, or null when the number has none. Zero, which a default Kind
// carries, must be refused before the subtraction; 12 is the last number accepted and reads index
// 11. The pointer refers to the static table and stays valid.
const Entry* entryOf(Kind k) {
  if (k.Number() < 1 || k.Number() > kTable.size()) return nullptr;
  return &kTable[k.Number() - 1];
}

// ---- The sample data ----

constexpr std::string_view kBatch = "D-2025-0001";
// The flower filling protocol prints this as its order number; the extract compounding document
// puts it where batch documents carry kBatch.
constexpr std::string_view kOrder = "A-2025-0001";
constexpr std::string_view kCharge = "CH-2025-01";
constexpr std::string_view kOperator = "Erika Musterfrau";
constexpr std::string_view kFlower = "Cannabisblüten Muster 22/1";
constexpr std::string_view kExtract = "Cannabisextrakt Muster 25 mg/ml";

// The sample's moments: issued now, usable until the end of the kind's shelf life.
struct Moments {
  time::Time Now;
  time::Zone Zone;
  std::string Issued;       // RFC 3339 in the zone
  std::string UsableUntil;  // RFC 3339 in the zone
  std::string Day;          // 05.03.2025
};

// Computes the times once, so that the printed production and use-by dates of one document come
// from the same instant. Clock.Zone is dereferenced unchecked, which is why Render tests it first.
// With a clock of 23:30 UTC on 5 March 2025 and the zone Berlin, Day is 06.03.2025, and a fallback
// of 56 days ends on 1 May.
Moments momentsOf(const Options& o, const shelflife::Period& period, const shelflife::Period& fallback) {
  Moments m;
  m.Zone = *o.Clock.Zone;
  m.Now = o.Clock.Instant;
  m.Issued = time::In(m.Now, m.Zone).FormatRFC3339();
  // An invalid period gives way to the fallback here, so callers can pass the pharmacy's setting
  // as it is.
  const time::Time until = period.OrDefault(fallback).UsableUntil(m.Now, m.Zone);
  m.UsableUntil = time::In(until, m.Zone).FormatRFC3339();
  m.Day = page::DayOf(m.Now, m.Zone);
  return m;
}

// Flower documents end in 0001 and extract documents in 0002: "FA" with extract set gives
// FA-2025-0002. References between the specimens match because both sides build their numbers
// through this function.
std::string documentNumber(std::string_view prefix, bool extract) {
  return Sprintf("%s-2025-%s", prefix, extract ? "0002" : "0001");
}

std::string fillingProtocol(const Options& o, const Moments& m) {
  protocol::Record r;
  r.OrderNumber = kOrder;
  r.FirstName = "Max";
  r.LastName = "Mustermann";
  r.ProductName = kFlower;
  r.ExpectedGrams = 10;
  r.WeighedGrams = 10.02;
  r.BatchNumber = kBatch;
  r.RecordedAt = m.Issued;
  r.UseByDate = m.UsableUntil;
  r.PackagingMaterial = "Braunglas-Dose";
  r.PackagingInspectionNumber = "PM-2025-01";
  r.Boveda = "62 %";
  r.Operator = kOperator;
  // The single item repeats the record's own figures, and its two portions have to add up to them:
  // 5 + 5 = 10 expected and 5.01 + 5.01 = 10.02 weighed. Change the numbers together.
  r.Items = {{std::string(kFlower),
              10,
              10.02,
              std::string(kBatch),
              "Braunglas-Dose",
              "62 %",
              {{5, 5.01, "Braunglas-Dose", "62 %"}, {5, 5.01, "Braunglas-Dose", "62 %"}}}};
  protocol::Options po;
  po.Pharmacy = o.Pharmacy;
  po.Pharmacist = o.Pharmacist;
  po.ProductionInstructionNumber = documentNumber("FH", false);
  po.Packaging = "Braunglas-Dose";
  po.Sample = true;
  po.Wording = o.Templates.Production;
  po.Now = m.Now;
  po.Zone = m.Zone;
  // The same setting and fallback as in the moments that Render passes for this kind, so the
  // period given here agrees with UseByDate.
  po.ShelfLife = o.LabelShelfLife.OrDefault(shelflife::DefaultLabelShelfLife);
  return protocol::Generate(r, po);
}

// Shared by all extract documents; only the texts differ between them. The texts come by value and
// are moved in, so a caller can pass a temporary.
extract::Options extractOptions(const Options& o, const Moments& m, extract::Texts texts) {
  extract::Options eo;
  eo.Pharmacy = o.Pharmacy;
  eo.PharmacyName = o.Pharmacy.Name;
  eo.Pharmacist = o.Pharmacist;
  eo.Sample = true;
  eo.Texts = std::move(texts);
  eo.Now = m.Now;
  eo.Zone = m.Zone;
  return eo;
}

// The extract product as its product type describes it: no batch, times or operator.
extract::Run extractProduct() {
  extract::Run r;
  r.ProductName = kExtract;
  r.Route = "peroral";
  r.THC = "25 mg/ml";
  r.CBD = "< 1 mg/ml";
  // The three amounts belong together: 30 packages of 10 g make 300 g, which productTypeOptions
  // states again as 300000 mg.
  r.FillGrams = 10;
  r.PackageCount = 30;
  r.TotalGrams = 300;
  r.CorrectionFactor = 1;
  return r;
}

// Adds to the bare product what belongs to one produced batch. The reference carries FA-2025-0002,
// the number that the extract inspection instruction prints as its own.
extract::Run extractRun(const Moments& m) {
  extract::Run r = extractProduct();
  r.BatchNumber = kBatch;
  r.Charge = kCharge;
  r.TargetContent = "25 mg/ml";
  r.ProducedAt = m.Issued;
  r.UsableUntil = m.UsableUntil;
  r.Operator = kOperator;
  r.ProductTypeReference = extract::ProductTypeReference{documentNumber("FA", true), m.Issued};
  return r;
}

// Starts from the batch run and turns it into a single patient's order: the order number takes the
// place of the batch number, the batch moves into the compounding item, and fields that belong to
// batch production are emptied. A field newly added to extractRun also shows up here unless it is
// reset.
std::string extractCompounding(const Options& o, const Moments& m) {
  extract::Run r = extractRun(m);
  r.BatchNumber = kOrder;
  r.Charge.clear();
  r.Route.clear();
  r.FillGrams.reset();
  r.PackageCount = 1;
  // Matches the 10 in the compounding item below, with one package instead of thirty.
  r.TotalGrams = 10;
  r.CorrectionFactor.reset();
  r.ProductTypeReference.reset();
  r.Compounding = extract::Compounding{
      "Max Mustermann",
      {{std::string(kExtract), "peroral", false, std::string(kBatch), "25 mg/ml", "< 1 mg/ml", 10, 10.01, false}},
      "Braunglas 30 ml",
      false};
  return extract::ProductionProtocol(
      r, extractOptions(o, m, extract::TemplatesForCompounding(o.Templates.CompoundingExtractProduction)));
}

// Builds on extractProduct rather than extractRun, because an instruction describes the product
// and not a batch already made.
std::string extractInstruction(const Options& o, const Moments& m) {
  const protocoltemplates::ExtractProductionTemplate& w = o.Templates.ExtractProduction;
  extract::Options eo = extractOptions(o, m, extract::TemplatesForProduction(w));
  // Filled by position, so the order of these texts has to follow the fields of ManufactureTexts.
  eo.ManufactureTexts = {w.Workplace, w.ProductionTechnique, w.ProductionSteps, w.Storage, w.Warnings, w.MethodOfUse};
  eo.DocumentNumber = documentNumber("FH", true);
  return extract::ProductionInstruction(extractProduct(), eo);
}

// The product type's texts as the pharmacy's wording suggests them.
products::Content contentOf(const protocoltemplates::InspectionTemplate& w, std::string_view product) {
  // An empty starting material is replaced by the product's name; the other texts are passed on
  // even when empty.
  products::Content c;
  c.Plausibility = {w.StartingMaterial.empty() ? std::string(product) : w.StartingMaterial,
                    w.RouteOfAdministration,
                    w.DosageForm,
                    w.RiskClass,
                    std::to_string(w.RiskScore),
                    w.RiskQuantity,
                    w.Safety,
                    w.Preservation,
                    w.Concentration,
                    w.Stability,
                    w.StabilityMeasures,
                    w.Compatibility,
                    w.ShelfLifeIntro,
                    w.ShelfLife,
                    w.FinalAssessment};
  c.Manufacture = {w.Workplace,
                   w.OccupationalSafety,
                   w.ProductionTechnique,
                   w.Equipment,
                   w.ProductionSteps,
                   w.ProductionSurcharge,
                   w.PrimaryPackaging,
                   w.Scale,
                   w.InProcessControls,
                   w.LegalStatus,
                   w.UseIn,
                   w.IntendedUse,
                   w.MethodOfUse,
                   w.Dosage,
                   w.Storage,
                   w.Disposal,
                   w.Warnings,
                   w.AuthorizationNumber,
                   w.ShelfLifeShort,
                   w.ShelfLifeAfterOpening};
  c.Inspection = {w.InspectionMethod, w.TargetLimits, w.Sampling,   w.SampleCount, w.InspectionConditions,
                  w.Organoleptic,     w.ColorTarget,  w.OdorTarget, w.Procedure};
  return c;
}

// Serves the product type documents of both flower and extract. The prefix only selects the
// document number, while the flag selects wording, product, profile and total.
producttype::Options productTypeOptions(const Options& o, const Moments& m, bool extract, std::string_view prefix) {
  producttype::Options po;
  po.Pharmacy = o.Pharmacy;
  po.Pharmacist = o.Pharmacist;
  po.Sample = true;
  po.Wording = extract ? o.Templates.ExtractInspection : o.Templates.Inspection;
  const std::string_view product = extract ? kExtract : kFlower;
  // Wording must be set before this line, since both the content and the profile's scale are read
  // from it.
  po.Content = contentOf(po.Wording, product);
  if (extract) {
    po.Profile = {batchproduction::Kind::kExtract,
                  batchproduction::Route::kPeroral,
                  "25 mg/ml",
                  "< 1 mg/ml",
                  po.Wording.Scale,
                  "1,00"};
    po.TotalMilligrams = 300000;
  } else {
    po.Profile = {
        batchproduction::Kind::kFlower, batchproduction::Route::kInhalation, "22 %", "< 1 %", po.Wording.Scale, "1,00"};
    // 50 g, the same total as the five packages of 10 g in portraitOf.
    po.TotalMilligrams = 50000;
  }
  po.ProductName = product;
  po.DocumentNumber = documentNumber(prefix, extract);
  po.Date = m.Day;
  return po;
}

batchportrait::Portrait portraitOf(const Options& o, const Moments& m) {
  batchportrait::Portrait p;
  p.BatchNumber = kBatch;
  p.Charge = kCharge;
  p.ProductName = kFlower;
  p.FillGrams = 10;
  p.PackageCount = 5;
  p.TotalGrams = 50;
  p.CorrectionFactor = "1,00";
  p.ProducedAt = m.Issued;
  p.UsableUntil = m.UsableUntil;
  p.Operator = kOperator;
  p.StorageLocation = "Betäubungsmittelschrank";
  p.Scale = o.Templates.Inspection.Scale.empty() ? "Präzisionswaage" : o.Templates.Inspection.Scale;
  // One weight per package, so the list needs as many entries as PackageCount. These five add up
  // to exactly 50.00 g, the value of TotalGrams.
  p.WeighedGrams = {10.02, 9.99, 10.01, 10.00, 9.98};
  // These are the numbers under which the flower plausibility check, production instruction and
  // inspection instruction are rendered.
  p.ProductTypeReference = batchportrait::ProductTypeReference{documentNumber("PF", false), documentNumber("FH", false),
                                                               documentNumber("FA", false), m.Issued};
  return p;
}

batchportrait::Options portraitOptions(const Options& o, const Moments& m) {
  batchportrait::Options po;
  po.Pharmacy = o.Pharmacy;
  po.PharmacyName = o.Pharmacy.Name;
  po.Wording = o.Templates.Inspection;
  po.Now = m.Now;
  po.Zone = m.Zone;
  po.Sample = true;
  return po;
}

}  // namespace

std::string Kind::String() const {
  const Entry* e = entryOf(*this);
  return e ? std::string(e->Wire) : std::string();
}

std::string Kind::FileName() const {
  const Entry* e = entryOf(*this);
  return e ? std::string(e->File) : std::string();
}

// Counts from 1 because 0 means no kind. The list follows the table's size, so a new row appears
// here and in Parse by itself.
std::vector<Kind> Kinds() {
  std::vector<Kind> out;
  for (std::size_t i = 1; i <= kTable.size(); ++i) out.emplace_back(static_cast<std::uint8_t>(i));
  return out;
}

Result<Kind> Parse(std::string_view text) {
  for (Kind k : Kinds()) {
    // entryOf cannot return null here, because Kinds yields only numbers that have a row.
    if (entryOf(k)->Wire == text) return k;
  }
  return Fail(errors::Errorf("specimen: unknown specimen %q", text));
}

std::string UnknownKindError::Message() const { return Sprintf("specimen: unknown specimen kind %d", Number); }

Result<std::string> Render(Kind kind, const Options& o) {
  // The kind is checked before the clock, so an unknown kind with an unset clock reports the
  // unknown kind.
  if (!entryOf(kind)) return Fail(UnknownKindError(kind.Number()));
  // Has to come before momentsOf, which dereferences the zone.
  if (o.Clock.Instant.IsZero() || !o.Clock.Zone) return Fail(ErrNoClock);
  // Only the two compounding protocols use the label shelf life; the ten batch kinds use the
  // Defektur one.
  const bool label = kind == kCompoundingProtocolFlower || kind == kCompoundingProtocolExtract;
  const Moments m = label ? momentsOf(o, o.LabelShelfLife, shelflife::DefaultLabelShelfLife)
                          : momentsOf(o, o.DefekturShelfLife, shelflife::DefaultDefekturShelfLife);
  const protocoltemplates::Templates& t = o.Templates;
  switch (kind.Number()) {
    case 1: return fillingProtocol(o, m);
    case 2: return extractCompounding(o, m);
    case 3: return producttype::PlausibilityCheck(productTypeOptions(o, m, false, "PF"));
    case 4: return producttype::ProductionInstruction(productTypeOptions(o, m, false, "FH"));
    case 5: return producttype::InspectionInstruction(productTypeOptions(o, m, false, "FA"));
    case 6: return batchportrait::FlowerProductionProtocol(portraitOf(o, m), portraitOptions(o, m));
    case 7: return batchportrait::FlowerTestProtocol(portraitOf(o, m), portraitOptions(o, m));
    case 8: return producttype::PlausibilityCheck(productTypeOptions(o, m, true, "PF"));
    case 9: return extractInstruction(o, m);
    case 10: return producttype::InspectionInstruction(productTypeOptions(o, m, true, "FA"));
    case 11:
      return extract::ProductionProtocol(extractRun(m),
                                         extractOptions(o, m, extract::TemplatesForProduction(t.ExtractProduction)));
    // Reached by kind 12 alone, since entryOf has refused everything outside the table. A
    // thirteenth row needs its own case, or it would render as the extract test document.
    default:
      return extract::TestDocument(extractRun(m),
                                   extractOptions(o, m, extract::TemplatesForInspection(t.ExtractInspection)));
  }
}

}  // namespace veltrano::documents::specimen
