/*
 * Renders three documents for a product type from one Options value. Each public function builds a
 * Document, whose constructor writes the document data and product profile, then adds its own
 * sections to the shared flow and ends with finish(), which appends the release section and
 * renders the whole. Missing values print as the absence mark, so a gap stays visible on the page
 * instead of dropping its line.
 */
#include "server/internal/documents/producttype/producttype.h"

#include <utility>
#include <vector>

namespace veltrano::documents::producttype {
namespace {

using page::Flow;
using page::OrAbsent;
using protocoltemplates::InspectionTemplate;
using I = InspectionTemplate;
using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

// A kind other than these two, such as a value-initialised one, prints as the absence mark.
std::string kindText(batchproduction::Kind k) {
  if (k == batchproduction::Kind::kFlower) return "Blüten";
  if (k == batchproduction::Kind::kExtract) return "Extrakt";
  return std::string(page::kAbsent);
}

std::string routeText(batchproduction::Route r) {
  if (r == batchproduction::Route::kInhalation) return "inhalativ";
  if (r == batchproduction::Route::kPeroral) return "peroral";
  return std::string(page::kAbsent);
}

// Zero and negative totals count as not given. The division is done in double to keep the
// fraction: 30500 mg becomes 30.5 and prints as "30,50 g".
std::string totalText(std::int64_t milligrams) {
  if (milligrams <= 0) return std::string(page::kAbsent);
  return page::Grams(static_cast<double>(milligrams) / 1000);
}

std::string numbered(const std::vector<std::string>& lines) { return OrAbsent(page::Numbered(lines)); }

// The pairs hold views into the content strings and literals, so a list is meant to be used up in
// the call that builds it.
void fields(Flow& flow, const Fields& list) {
  for (const auto& [label, value] : list) flow.Field(label, OrAbsent(value));
}

// The documents frame: the wording's own group gives the headings, the built-in group of the same family
// stands in for a heading left empty.
class Document {
 public:
  // Writes the part that the three documents share, so a caller's sections always come after the
  // profile. The built-in headings are chosen by the kind in the profile, not by the wording
  // passed in.
  explicit Document(const Options& o)
      : o_(o),
        builtIn_(o.Profile.IsExtract() ? protocoltemplates::Defaults().ExtractInspection
                                       : protocoltemplates::Defaults().Inspection),
        flow_(page::Decoration(o.Sample, false, "", "")) {
    flow_.Heading("Dokument");
    flow_.IdentifierField("Dokumentnummer", OrAbsent(o.DocumentNumber));
    flow_.Field("Datum", OrAbsent(o.Date));
    flow_.Field("Präparat", OrAbsent(o.ProductName));
    const products::Profile& p = o.Profile;
    flow_.Heading("Produktprofil");
    flow_.Field("Art", kindText(p.Kind));
    // This is the route declared in the profile. The plausibility check prints the same label
    // again with its own free text, for example "inhalativ" here and "inhalativ (Verdampfer)"
    // there.
    flow_.Field("Applikationsart", routeText(p.ApplicationRoute));
    flow_.Field("THC", OrAbsent(p.THC));
    flow_.Field("CBD", OrAbsent(p.CBD));
    flow_.Field("Waage", OrAbsent(p.Scale));
    flow_.Field("Korrekturfaktor", OrAbsent(p.CorrectionFactor));
    flow_.Field("Gesamtmenge", totalText(o.TotalMilligrams));
  }

  // The member pointer names the same heading in both groups, so the wording and its fallback
  // cannot get mixed up.
  std::string heading(std::string I::*field) const { return page::Pick(o_.Wording, builtIn_, field); }
  // Hands out the flow that finish() renders, so sections have to be added before that call.
  Flow& flow() { return flow_; }

  // Call it once and last: it appends to the flow, and a second call would add a second release
  // section.
  std::string finish(std::string_view title) {
    flow_.Heading(heading(&I::HeadingRelease));
    flow_.Field("Verantwortliche/r Apotheker/in", OrAbsent(o_.Pharmacist));
    const Approval a = o_.Approval.value_or(Approval{});
    flow_.Field("Freigegeben von", OrAbsent(a.SignedBy));
    flow_.Field("Freigegeben am", OrAbsent(a.SignedAt));
    if (o_.Approval) {
      flow_.Field("Art der Freigabe", a.Qualified ? "qualifiziert signiert" : "interne Freigabe");
      flow_.Field("Umfang",
                  a.CoversProfile ? "Freigabe umfasst das Produktprofil" : "Freigabe umfasst das Produktprofil nicht");
    } else {
      flow_.Field("Art der Freigabe", page::kAbsent);
    }
    return page::Document(o_.Pharmacy, title, o_.DocumentNumber, flow_);
  }

 private:
  // Only a reference, so the Options must outlive the Document. The public functions keep the
  // Document as a local, which ensures this.
  const Options& o_;
  const InspectionTemplate builtIn_;
  Flow flow_;
};

}  // namespace

std::string PlausibilityCheck(const Options& o) {
  Document d(o);
  Flow& flow = d.flow();
  const products::PlausibilityContent& c = o.Content.Plausibility;
  flow.Heading(d.heading(&I::HeadingComposition));
  fields(flow, {{"Ausgangsstoff", c.StartingMaterial},
                {"Darreichungsform", c.DosageForm},
                {"Applikationsart", c.ApplicationRoute}});
  // Repeats the total from the profile section, so both lines come from the same number.
  flow.Field("Gesamtmenge", totalText(o.TotalMilligrams));
  flow.Heading(d.heading(&I::HeadingPlausibilityResult));
  fields(flow, {{"Risikoklasse", c.RiskClass},
                {"Risikoscore", c.RiskScore},
                {"Risikomenge", c.RiskQuantity},
                {"Unbedenklichkeit", c.Harmlessness},
                {"Konservierung", c.Preservation},
                {"Konzentration/Dosis", c.ConcentrationDose},
                {"Stabilität", c.Stability},
                {"Stabilitätsmaßnahmen", c.StabilityMeasures},
                {"Kompatibilität", c.Compatibility},
                {"Laufzeit", c.ShelfLifeLeadIn},
                {"Laufzeit (Zeitraum)", c.ShelfLife}});
  flow.Heading(d.heading(&I::HeadingFinalAssessment));
  // Paragraphs and table cells do not pass through fields(), so they need their own OrAbsent.
  flow.Paragraph(OrAbsent(c.FinalAssessment));
  return d.finish("Plausibilitätsprüfung");
}

std::string ProductionInstruction(const Options& o) {
  Document d(o);
  Flow& flow = d.flow();
  const products::ManufactureContent& c = o.Content.Manufacture;
  flow.Heading(d.heading(&I::HeadingProductionTechnique));
  fields(flow, {{"Arbeitsplatz", c.Workplace},
                {"Arbeitsschutz", c.ProtectiveMeasures},
                {"Herstellungstechnik", c.Technique},
                {"Geräte", c.Equipment}});
  flow.Heading(d.heading(&I::HeadingProductionStepsInstruction));
  flow.Paragraph(OrAbsent(c.Steps));
  // The scale here comes from the manufacture content and may differ from the one in the profile
  // section, which has the same label.
  fields(
      flow,
      {{"Produktionszuschlag", c.ProductionSurcharge}, {"Primärpackmittel", c.PrimaryPackaging}, {"Waage", c.Scale}});
  // The checks become one field with numbered lines, "1. …" and "2. …", under a single label.
  flow.Field("Inprozesskontrollen", numbered(c.InProcessControls));
  flow.Heading(d.heading(&I::HeadingLabeling));
  fields(flow, {{"Rechtlicher Status", c.LegalStatus},
                {"Anwendung bei", c.IndicatedFor},
                {"Verwendungszweck", c.IntendedUse},
                {"Art der Anwendung", c.ModeOfApplication},
                {"Dosierung", c.Dosage},
                {"Aufbewahrung", c.Storage},
                {"Entsorgung", c.Disposal},
                {"Warnhinweise", c.Warnings},
                {"Zulassungsnummer", c.AuthorisationNumber},
                {"Laufzeit", c.ShelfLife},
                {"Haltbarkeit nach Anbruch", c.ShelfLifeAfterOpening}});
  return d.finish("Herstellungsanweisung");
}

std::string InspectionInstruction(const Options& o) {
  Document d(o);
  Flow& flow = d.flow();
  const products::InspectionContent& c = o.Content.Inspection;
  // A fixed heading, unlike the ones below, which come from the wording.
  flow.Heading("Prüfung");
  fields(flow, {{"Probenahme", c.Sampling},
                {"Probenanzahl", c.SampleCount},
                {"Organoleptik", c.Organoleptic},
                {"Soll- und Grenzwerte", c.Limits},
                {"Prüfmethode", c.Method},
                {"Prüfbedingungen", c.Conditions}});
  flow.Heading(d.heading(&I::HeadingOrganolepticTable));
  flow.Table({{"Merkmal", 120}, {"Soll", 361.9}},
             {{"Farbe", OrAbsent(c.TargetColour)}, {"Geruch", OrAbsent(c.TargetOdour)}});
  flow.Heading(d.heading(&I::HeadingProcedure));
  // numbered() already puts in the absence mark, so no further OrAbsent is needed.
  flow.Paragraph(numbered(c.Procedure));
  return d.finish("Prüfanweisung");
}

}  // namespace veltrano::documents::producttype
