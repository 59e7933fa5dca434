/*
 * Turns the data of one extract run into a production protocol, a test document or a production
 * instruction, printed in German. Each builder opens a Flow with flowOf, appends headings and
 * fields to it and hands it to page::Document, whose string it returns. The Flow is the one piece
 * of state passed around, so the order of the calls is the order on paper. runValues writes the
 * part the three documents share. Most wording comes as a saved text and a built-in default, and
 * page::Pick settles which one prints.
 */
#include "server/internal/documents/extract/extract.h"

#include "base/format.h"
#include "base/text.h"

namespace veltrano::documents::extract {
namespace {

using page::Flow;
using page::Grams;
using page::OrAbsent;
using protocoltemplates::CompoundingExtractProductionTemplate;
using protocoltemplates::ExtractProductionTemplate;
using protocoltemplates::InspectionTemplate;

constexpr std::string_view kDemoBanner = "Demonstration – kein gültiges Protokoll";

// A run without a compounding is never blank, so its missing values print the absent mark instead
// of a line to write on.
bool blankOf(const Run& run) { return run.Compounding && run.Compounding->Blank; }

// Two keys need translating, since "inhalation" and "none" would otherwise reach the paper as they
// are. Empty or whitespace-only input is treated like "none"; other text, such as "peroral" or
// "Zum Einnehmen", goes out unchanged.
std::string routeText(std::string_view route) {
  if (route == "inhalation") return "inhalativ";
  if (route == "none" || text::TrimSpace(route).empty()) return std::string(page::kAbsent);
  return std::string(route);
}

// A value that is already known prints even on a blank form; the writing line replaces it only
// when it is empty or whitespace. The caller passes the line because table cells use a different
// one from fields.
std::string filled(bool blank, std::string_view value, std::string_view line) {
  if (blank && text::TrimSpace(value).empty()) return std::string(line);
  return OrAbsent(value);
}

// A stated date wins over a calculated one. Otherwise the shelf life is counted from the
// production time; if that time does not parse or the period is invalid, the absent mark prints
// and the document still comes out.
std::string usableUntilOf(const Run& run, const Options& o) {
  if (!text::TrimSpace(run.UsableUntil).empty()) return page::Day(run.UsableUntil, o.Zone);
  auto produced = time::ParseRFC3339(run.ProducedAt);
  if (!produced || !o.ShelfLife.Valid()) return std::string(page::kAbsent);
  return page::DayOf(o.ShelfLife.UsableUntil(*produced, o.Zone), o.Zone);
}

Flow flowOf(const Options& o) {
  const std::string printed = o.Now.IsZero() ? std::string() : "Gedruckt am " + page::MomentOf(o.Now, o.Zone);
  return Flow(page::Decoration(o.Sample, o.Demo, kDemoBanner, printed));
}

// The run's own number comes first. An instruction for a product type may have no batch number,
// and then the document number, for example HA-2026-3, takes its place.
std::string numberOf(const Run& run, const Options& o) {
  return run.BatchNumber.empty() ? o.DocumentNumber : run.BatchNumber;
}

void positions(Flow& flow, const Compounding& c) {
  flow.Heading("Positionen");
  // Without positions the heading stays and the absent mark stands in for the table, so the gap is
  // visible on paper.
  if (c.Positions.empty()) {
    flow.Paragraph(std::string(page::kAbsent));
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < c.Positions.size(); ++i) {
    const Position& p = c.Positions[i];
    std::string use = routeText(p.Route);
    if (p.Herbal) use += "\npflanzlich";
    // The order of the cases matters. Unread is tested first, so such a position prints the note
    // even on a blank form. Next, a blank form gets a writing line where no weight is known. In
    // the remaining case the weight goes through Grams.
    std::string weighed = p.Unread                  ? "nicht einzeln gewogen"
                          : (c.Blank && !p.Weighed) ? std::string(page::kCellWritingLine)
                                                    : Grams(p.Weighed);
    // Cells belong to the columns below by position, so a new column needs its value at the same
    // place here.
    rows.push_back({std::to_string(i + 1), OrAbsent(p.Name), use,
                    filled(c.Blank, p.BatchNumber, page::kCellWritingLine), OrAbsent(p.THC), OrAbsent(p.CBD),
                    Grams(p.Target), weighed});
  }
  flow.Table({{"Nr.", 22},
              {"Bezeichnung", 112},
              {"Anwendung", 62},
              {"Charge", 62, true},
              {"THC", 40},
              {"CBD", 40},
              {"Soll", 52},
              {"Ist", 92}},
             rows);
}

// The values of the run every document of it shows.
void runValues(Flow& flow, const Run& run, const Options& o) {
  const bool blank = blankOf(run);
  // Keyed on the compounding, not on the product-type reference, so a run that has neither is
  // headed "Ansatz".
  flow.Heading(run.Compounding ? "Rezeptur" : "Ansatz");
  flow.IdentifierField(run.Compounding ? "Bestellnummer" : "Chargennummer", OrAbsent(run.BatchNumber));
  flow.IdentifierField("Charge", OrAbsent(run.Charge));
  flow.Field("Präparat", OrAbsent(run.ProductName));
  flow.Field("Applikationsart", routeText(run.Route));
  flow.Field("THC", OrAbsent(run.THC));
  flow.Field("CBD", OrAbsent(run.CBD));
  flow.Field("Zielgehalt", OrAbsent(run.TargetContent));
  flow.Field("Korrekturfaktor", page::Number(run.CorrectionFactor));
  flow.Field("Füllmenge", Grams(run.FillGrams));
  // A missing count prints the absent mark, while a count of zero prints "0".
  flow.Field("Anzahl Packungen", run.PackageCount ? std::to_string(*run.PackageCount) : std::string(page::kAbsent));
  flow.Field("Gesamtmenge", Grams(run.TotalGrams));
  flow.Field("Herstellungsdatum",
             blank && run.ProducedAt.empty() ? std::string(page::kWritingLine) : page::Moment(run.ProducedAt, o.Zone));
  // On a blank form an empty date becomes a writing line before usableUntilOf is asked, so no
  // shelf life is calculated there.
  flow.Field("Verwendbar bis",
             blank && run.UsableUntil.empty() ? std::string(page::kWritingLine) : usableUntilOf(run, o));
  flow.Field("Hergestellt von", filled(blank, run.Operator, page::kWritingLine));
  if (run.ProductTypeReference) {
    flow.Field("Prüfanweisung Nr.", OrAbsent(run.ProductTypeReference->InspectionInstructionNumber));
    flow.Field("Produkttyp freigegeben am", page::Day(run.ProductTypeReference->ReleasedAt, o.Zone));
  }
  if (run.Compounding) {
    flow.Field("Patient", filled(blank, run.Compounding->Patient, page::kWritingLine));
    flow.Field("Packmittel", filled(blank, run.Compounding->Packaging, page::kWritingLine));
    positions(flow, *run.Compounding);
  }
}

// The signature type shrinks to a flag that is true for "qes-hba" alone. The values are assigned
// by position, so their order must follow the members of page::Release.
std::optional<page::Release> releaseOf(const std::optional<Release>& r) {
  if (!r) return std::nullopt;
  return page::Release{r->SignedBy, r->SignedAt, r->Algorithm, r->Type == "qes-hba", r->ImagePNG, r->RestoredNote};
}

// Pairs a printed label with a pointer to a member, so that one table entry reads the same text
// from both the saved and the built-in group.
struct Labelled {
  std::string_view Label;
  std::string ExtractProductionTemplate::*Field;
};

// Prints the texts in table order. The in-process controls stay out of the tables because they go
// through PickNumbered, not Pick.
void productionTexts(Flow& flow, const ExtractProductionTemplate& saved, const std::vector<Labelled>& fields,
                     bool controls) {
  const ExtractProductionTemplate builtIn = protocoltemplates::Defaults().ExtractProduction;
  for (const Labelled& f : fields) flow.Field(f.Label, page::Pick(saved, builtIn, f.Field));
  if (controls) {
    flow.Field("Inprozesskontrollen",
               page::PickNumbered(saved, builtIn, &ExtractProductionTemplate::InProcessControls));
  }
}

using P = ExtractProductionTemplate;

const std::vector<Labelled> kProtocolTexts{
    {"Arbeitsplatz", &P::Workplace},
    {"Arbeitsschutz", &P::OccupationalSafety},
    {"Herstellungstechnik", &P::ProductionTechnique},
    {"Geräte", &P::Equipment},
    {"Herstellungsschritte", &P::ProductionSteps},
    {"Primärpackmittel", &P::PrimaryPackaging},
    {"Waage", &P::Scale},
    {"Aufbewahrung", &P::Storage},
    {"Warnhinweis", &P::Warning},
};

// Holds the nine texts of kProtocolTexts as well, under the same labels. A text prints only if it
// has an entry here, and "Warnhinweis" and "Warnhinweise" are two separate members.
const std::vector<Labelled> kInstructionTexts{
    {"Herstellungsanweisung", &P::ProductionInstruction},
    {"Ausgangsstoff", &P::StartingMaterial},
    {"Unbedenklichkeit", &P::Safety},
    {"Konservierung", &P::Preservation},
    {"Konzentration", &P::Concentration},
    {"Stabilität", &P::Stability},
    {"Kompatibilität", &P::Compatibility},
    {"Laufzeit", &P::ShelfLifeIntro},
    {"Laufzeit (Zeitraum)", &P::ShelfLife},
    {"Abschlussbeurteilung", &P::FinalAssessment},
    {"Arbeitsplatz", &P::Workplace},
    {"Arbeitsschutz", &P::OccupationalSafety},
    {"Herstellungstechnik", &P::ProductionTechnique},
    {"Geräte", &P::Equipment},
    {"Herstellungsschritte", &P::ProductionSteps},
    {"Produktionszuschlag", &P::ProductionSurcharge},
    {"Primärpackmittel", &P::PrimaryPackaging},
    {"Waage", &P::Scale},
    {"Rechtlicher Status", &P::LegalStatus},
    {"Anwendung bei", &P::UseIn},
    {"Verwendungszweck", &P::IntendedUse},
    {"Art der Anwendung", &P::MethodOfUse},
    {"Dosierung", &P::Dosage},
    {"Gebrauchsanweisung", &P::DirectionsForUse},
    {"Aufbewahrung", &P::Storage},
    {"Entsorgung", &P::Disposal},
    {"Warnhinweis", &P::Warning},
    {"Warnhinweise", &P::Warnings},
    {"Zulassungsnummer", &P::AuthorizationNumber},
    {"Laufzeit kurz", &P::ShelfLifeShort},
    {"Haltbarkeit nach Anbruch", &P::ShelfLifeAfterOpening},
};

}  // namespace

// Fills one group and leaves the other two empty, so documents that draw on those print the
// built-in wording.
Texts TemplatesForProduction(const ExtractProductionTemplate& group) {
  Texts t;
  t.Production = group;
  return t;
}

Texts TemplatesForInspection(const InspectionTemplate& group) {
  Texts t;
  t.Inspection = group;
  return t;
}

Texts TemplatesForCompounding(const CompoundingExtractProductionTemplate& group) {
  Texts t;
  t.Compounding = group;
  return t;
}

std::string ProductionProtocol(const Run& run, const Options& o) {
  const bool defektur = run.ProductTypeReference.has_value();
  Flow flow = flowOf(o);
  runValues(flow, run, o);
  flow.Heading("Herstellung");
  if (defektur) {
    productionTexts(flow, o.Texts.Production, kProtocolTexts, true);
  } else {
    // A compounding prints its own two texts and none of the Defektur wording.
    const CompoundingExtractProductionTemplate builtIn = protocoltemplates::Defaults().CompoundingExtractProduction;
    using C = CompoundingExtractProductionTemplate;
    flow.Field("Primärpackmittel", page::Pick(o.Texts.Compounding, builtIn, &C::PrimaryPackaging));
    flow.Field("Inprozesskontrolle", page::Pick(o.Texts.Compounding, builtIn, &C::InProcessControl));
  }
  // The blank flag gives an unsigned working form lines for the release to be filled in by hand.
  page::ReleaseBlock(flow, "Freigabe", o.Pharmacist, releaseOf(run.Release), o.Zone, blankOf(run));
  return page::Document(o.Pharmacy, defektur ? "Herstellungsprotokoll Defektur" : "Herstellungsprotokoll Rezeptur",
                        numberOf(run, o), flow);
}

std::string TestDocument(const Run& run, const Options& o) {
  Flow flow = flowOf(o);
  runValues(flow, run, o);
  const InspectionTemplate builtIn = protocoltemplates::Defaults().ExtractInspection;
  const InspectionTemplate& saved = o.Texts.Inspection;
  using I = InspectionTemplate;
  flow.Heading("Prüfung");
  for (const auto& [label, field] : std::vector<std::pair<std::string_view, std::string I::*>>{
           {"Probenahme", &I::Sampling},
           {"Probenanzahl", &I::SampleCount},
           {"Organoleptik", &I::Organoleptic},
           {"Farbe (Soll)", &I::ColorTarget},
           {"Geruch (Soll)", &I::OdorTarget},
           {"Soll- und Grenzwerte", &I::TargetLimits},
           {"Prüfmethode", &I::InspectionMethod},
           {"Prüfbedingungen", &I::InspectionConditions},
       }) {
    flow.Field(label, page::Pick(saved, builtIn, field));
  }
  // Here the label is itself a template text, so a saved heading changes the field's name along
  // with its content.
  flow.Field(page::Pick(saved, builtIn, &I::HeadingProcedure), page::PickNumbered(saved, builtIn, &I::Procedure));
  // A run carries no test result, so this is a line to write on or the absent mark.
  flow.Field("Ergebnis", blankOf(run) ? std::string(page::kWritingLine) : std::string(page::kAbsent));
  page::ReleaseBlock(flow, page::Pick(saved, builtIn, &I::HeadingRelease), o.Pharmacist, releaseOf(run.Release), o.Zone,
                     blankOf(run));
  return page::Document(o.Pharmacy, "Prüfprotokoll", numberOf(run, o), flow);
}

std::string ProductionInstruction(const Run& run, const Options& o) {
  Flow flow = flowOf(o);
  flow.Heading("Dokument");
  flow.IdentifierField("Dokumentnummer", OrAbsent(o.DocumentNumber));
  flow.Field("Apotheke", OrAbsent(o.PharmacyName.empty() ? o.Pharmacy.Name : o.PharmacyName));
  runValues(flow, run, o);
  // These texts belong to the product type and have no built-in fallback: an empty one prints the
  // absent mark. Labels such as "Arbeitsplatz" therefore appear again in the next section with the
  // template wording.
  flow.Heading("Angaben des Produkttyps");
  const ManufactureTexts& m = o.ManufactureTexts;
  flow.Field("Arbeitsplatz", OrAbsent(m.Workplace));
  flow.Field("Herstellungstechnik", OrAbsent(m.Technique));
  flow.Field("Herstellungsschritte", OrAbsent(m.Steps));
  flow.Field("Aufbewahrung", OrAbsent(m.Storage));
  flow.Field("Warnhinweise", OrAbsent(m.Warnings));
  flow.Field("Art der Anwendung", OrAbsent(m.ModeOfApplication));
  flow.Heading("Herstellungsvorschrift");
  productionTexts(flow, o.Texts.Production, kInstructionTexts, true);
  // Uses the release from the options, not the one of the run, because it is the instruction that
  // is signed here.
  page::ReleaseBlock(flow, "Freigabe", o.Pharmacist, releaseOf(o.Release), o.Zone, false);
  return page::Document(o.Pharmacy, "Herstellungsanweisung", numberOf(run, o), flow);
}

}  // namespace veltrano::documents::extract
