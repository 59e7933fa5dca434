/*
 * Lays out a flower batch as two printable protocols that share most of their content. Each public
 * function starts a Flow, fills in the common batch values, adds its own section and ends in
 * documentOf, which appends the release block and builds the finished document. The Flow is the
 * only state passed along, and content prints in the order of the calls. Configurable texts are
 * picked from the caller's wording or the built-in template, while missing values print as a dash
 * so that the form keeps its shape.
 */
#include "server/internal/documents/batchportrait/batchportrait.h"

#include "base/format.h"

namespace veltrano::documents::batchportrait {
namespace {

using page::Flow;
using page::Grams;
using page::OrAbsent;
using protocoltemplates::InspectionTemplate;
using I = InspectionTemplate;

// A zero Now leaves the print note empty instead of printing a meaningless date.
Flow flowOf(const Options& o) {
  const std::string printed = o.Now.IsZero() ? std::string() : "Gedruckt am " + page::MomentOf(o.Now, o.Zone);
  return Flow(page::Decoration(o.Sample, false, "", printed));
}

// The values of the batch both documents show.
void batchValues(Flow& flow, const Portrait& p, const Options& o, const InspectionTemplate& builtIn) {
  flow.Heading("Ansatz");
  // The separate PharmacyName wins over the name in the address block; the dash appears only when
  // both are empty. The document built in documentOf still receives the address block itself.
  flow.Field("Apotheke", OrAbsent(o.PharmacyName.empty() ? o.Pharmacy.Name : o.PharmacyName));
  // Batch number and charge use IdentifierField because a long identifier has to read back from
  // the document as one unbroken string, even at 128 characters.
  flow.IdentifierField("Chargennummer", OrAbsent(p.BatchNumber));
  flow.IdentifierField("Charge", OrAbsent(p.Charge));
  flow.Field("Präparat", OrAbsent(p.ProductName));
  flow.Field("Füllmenge", Grams(p.FillGrams));
  // Tests for presence, not for zero: a count of 0 prints as "0", and only a missing count prints
  // as a dash.
  flow.Field("Anzahl Packungen", p.PackageCount ? std::to_string(*p.PackageCount) : std::string(page::kAbsent));
  flow.Field("Gesamtmenge", Grams(p.TotalGrams));
  flow.Field("Korrekturfaktor", OrAbsent(p.CorrectionFactor));
  // The production time prints with its clock time, the use-by value as a day only. Text that is
  // not a valid time prints as it was given.
  flow.Field("Herstellungsdatum", page::Moment(p.ProducedAt, o.Zone));
  flow.Field("Verwendbar bis", page::Day(p.UsableUntil, o.Zone));
  flow.Field("Hergestellt von", OrAbsent(p.Operator));
  flow.Field("Lagerort", OrAbsent(p.StorageLocation));
  flow.Field("Waage", OrAbsent(p.Scale));

  flow.Heading("Produkttyp");
  // An absent reference becomes an empty one, so all four fields below still print, each with a
  // dash.
  const ProductTypeReference ref = p.ProductTypeReference.value_or(ProductTypeReference{});
  flow.Field("Plausibilitätsprüfung Nr.", OrAbsent(ref.PlausibilityDocumentNumber));
  flow.Field("Herstellungsanweisung Nr.", OrAbsent(ref.ProductionInstructionNumber));
  flow.Field("Prüfanweisung Nr.", OrAbsent(ref.TestInstructionNumber));
  flow.Field("Produkttyp freigegeben am", page::Day(ref.ReleasedAt, o.Zone));

  flow.Heading(page::Pick(o.Wording, builtIn, &I::HeadingWeighingProtocol));
  // Returns before the table and the sum, so a batch without weighings never shows a total of 0 g.
  // Anything that must print in both cases has to stand above this check.
  if (p.WeighedGrams.empty()) {
    flow.Paragraph("Keine Wägungen erfasst.");
    return;
  }
  std::vector<std::vector<std::string>> rows;
  double sum = 0;
  for (std::size_t i = 0; i < p.WeighedGrams.size(); ++i) {
    // The target column repeats the batch's fill weight in each row, since there is no target per
    // weighing.
    rows.push_back({std::to_string(i + 1), Grams(p.FillGrams), Grams(p.WeighedGrams[i])});
    // Adds the unrounded values, so rounding happens once, when the total is printed: 10.02 + 9.98
    // + 10.01 gives 30,01 g.
    sum += p.WeighedGrams[i];
  }
  flow.Table({{"Nr.", 40}, {"Soll", 90}, {"Ist", 90}}, rows);
  flow.Field("Summe der Wägungen", Grams(sum));
}

// Passes the picture on even for a qualified signature; the release block decides which form is
// shown. No signature stays nullopt, and the block then prints dashes for name and time.
std::optional<page::Release> releaseOf(const std::optional<Signature>& s) {
  if (!s) return std::nullopt;
  return page::Release{s->SignedBy, s->SignedAt,    "", s->Kind == SignatureKind::kQualified,
                       s->ImagePNG, s->RestoredNote};
}

std::string documentOf(Flow& flow, const Portrait& p, const Options& o, const InspectionTemplate& builtIn,
                       std::string_view title) {
  // The release block has to be added before the document is built from the flow, and it prints
  // even for an unreleased batch.
  page::ReleaseBlock(flow, page::Pick(o.Wording, builtIn, &I::HeadingRelease), "", releaseOf(p.Signature), o.Zone,
                     false);
  return page::Document(o.Pharmacy, title, p.BatchNumber, flow);
}

}  // namespace

std::string FlowerProductionProtocol(const Portrait& p, const Options& o) {
  const InspectionTemplate builtIn = protocoltemplates::Defaults().Inspection;
  const InspectionTemplate& w = o.Wording;
  Flow flow = flowOf(o);
  batchValues(flow, p, o, builtIn);

  flow.Heading(page::Pick(w, builtIn, &I::HeadingProductionTechnique));
  flow.Field("Herstellungstechnik", page::Pick(w, builtIn, &I::ProductionTechnique));
  flow.Field("Arbeitsplatz", page::Pick(w, builtIn, &I::Workplace));
  flow.Field("Arbeitsschutz", page::Pick(w, builtIn, &I::OccupationalSafety));
  flow.Field("Geräte", page::Pick(w, builtIn, &I::Equipment));
  flow.Field("Primärpackmittel", page::Pick(w, builtIn, &I::PrimaryPackaging));
  flow.Heading(page::Pick(w, builtIn, &I::HeadingProductionStepsProtocol));
  flow.Paragraph(page::Pick(w, builtIn, &I::ProductionSteps));
  // PickNumbered prints the entries as a numbered list, such as "1. Wurden alle Einzeldosen ...".
  flow.Field("Inprozesskontrollen", page::PickNumbered(w, builtIn, &I::InProcessControls));
  flow.Field("Aufbewahrung", page::Pick(w, builtIn, &I::Storage));
  flow.Field("Warnhinweise", page::Pick(w, builtIn, &I::Warnings));
  return documentOf(flow, p, o, builtIn, "Herstellungsprotokoll Defektur");
}

std::string FlowerTestProtocol(const Portrait& p, const Options& o) {
  const InspectionTemplate builtIn = protocoltemplates::Defaults().Inspection;
  const InspectionTemplate& w = o.Wording;
  Flow flow = flowOf(o);
  batchValues(flow, p, o, builtIn);

  flow.Heading("Prüfung");
  flow.Field("Probenahme", page::Pick(w, builtIn, &I::Sampling));
  flow.Field("Probenanzahl", page::Pick(w, builtIn, &I::SampleCount));
  flow.Field("Organoleptik", page::Pick(w, builtIn, &I::Organoleptic));
  flow.Heading(page::Pick(w, builtIn, &I::HeadingOrganolepticTable));
  // The finding column holds a writing line instead of a value, as the portrait carries no
  // findings.
  flow.Table({{"Merkmal", 90}, {"Soll", 200}, {"Befund", 191.9}},
             {{"Farbe", page::Pick(w, builtIn, &I::ColorTarget), std::string(page::kCellWritingLine)},
              {"Geruch", page::Pick(w, builtIn, &I::OdorTarget), std::string(page::kCellWritingLine)}});
  flow.Field("Soll- und Grenzwerte", page::Pick(w, builtIn, &I::TargetLimits));
  flow.Field("Prüfmethode", page::Pick(w, builtIn, &I::InspectionMethod));
  flow.Field("Prüfbedingungen", page::Pick(w, builtIn, &I::InspectionConditions));
  // The label is itself a configurable text, unlike the fixed labels above it.
  flow.Field(page::Pick(w, builtIn, &I::HeadingProcedure), page::PickNumbered(w, builtIn, &I::Procedure));
  return documentOf(flow, p, o, builtIn, "Prüfprotokoll Defektur");
}

}  // namespace veltrano::documents::batchportrait
