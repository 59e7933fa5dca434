/*
 * Turns one filled record and the caller's options into the finished PDF text of a protocol.
 * Generate fills a single page::Flow section by section, so the order of its calls is the order of
 * the sections, and hands that flow to page::Document at the end. The small helpers above it each
 * settle one value that may be unknown: a real value, a writing line on a working form, or the
 * absent mark. Nothing here reads the clock; the print time comes in through the options.
 */
#include "server/internal/documents/protocol/protocol.h"

#include "base/format.h"
#include "base/text.h"

namespace veltrano::documents::protocol {
namespace {

using page::Flow;
using page::Grams;
using page::OrAbsent;

constexpr std::string_view kTitle = "Abfüllprotokoll";
constexpr std::string_view kDemoBanner = "Demonstration – kein gültiges Protokoll";

// Trimming after joining drops the space left by a missing first or last name; with both missing
// the result is empty and the caller prints it as absent.
std::string patientOf(const Record& r) { return std::string(text::TrimSpace(r.FirstName + " " + r.LastName)); }

// On a working form an unknown value gets a line to write on; elsewhere it prints as absent.
std::string filled(bool blank, std::string_view value, std::string_view line) {
  // A value of spaces only counts as unknown and gets the line too.
  if (blank && text::TrimSpace(value).empty()) return std::string(line);
  return OrAbsent(value);
}

std::string weighed(bool blank, const std::optional<double>& grams, std::string_view line) {
  // Only a missing weight gets the line. A recorded 0 is a value and goes to Grams.
  if (blank && !grams) return std::string(line);
  return Grams(grams);
}

// A stated use-by date wins over the shelf life. Otherwise the period runs from the recording
// time: 1 March 2026 plus six weeks gives 12 April. If that time does not parse, the date prints
// as absent rather than guessed.
std::string useByOf(const Record& r, const Options& o) {
  if (!text::TrimSpace(r.UseByDate).empty()) return page::Day(r.UseByDate, o.Zone);
  auto recorded = time::ParseRFC3339(r.RecordedAt);
  if (!recorded) return std::string(page::kAbsent);
  const shelflife::Period period = o.ShelfLife.OrDefault(shelflife::DefaultLabelShelfLife);
  return page::DayOf(period.UsableUntil(*recorded, o.Zone), o.Zone);
}

std::string unitCountOf(const Record& r) {
  if (r.PackagingUnitCount) return std::to_string(*r.PackagingUnitCount);
  // Without a stated count each planned package is one unit, and a filling without packages one.
  std::size_t packages = 0;
  // Items with two and zero packages give 2, as an item without packages adds nothing once another
  // has some.
  for (const Item& item : r.Items) packages += item.Packages.size();
  return std::to_string(packages > 0 ? packages : 1);
}

void items(Flow& flow, const Record& r, const Options& o) {
  flow.Heading("Ausgangsstoffe und Einwaage");
  if (r.Items.empty()) {
    flow.Paragraph("Keine Einzelpositionen erfasst.");
    return;
  }
  const bool blank = o.Blank;
  const bool boveda = !o.OmitBoveda;
  // Without the Boveda column its 52 go to the name (148 + 52 = 200), so both layouts add up to
  // 482. Change one width and the other layout must follow.
  std::vector<Flow::Column> columns{{"Nr.", 26},          {"Bezeichnung", boveda ? 148.0 : 200.0},
                                    {"Charge", 72, true}, {"Soll", 52},
                                    {"Ist", 52},          {"Packmittel", 80}};
  if (boveda) columns.push_back({"Boveda", 52});
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < r.Items.size(); ++i) {
    const Item& item = r.Items[i];
    std::vector<std::string> row{std::to_string(i + 1),
                                 OrAbsent(item.Name),
                                 filled(blank, item.BatchNumber, page::kCellWritingLine),
                                 Grams(item.ExpectedGrams),
                                 weighed(blank, item.WeighedGrams, page::kCellWritingLine),
                                 OrAbsent(item.PackagingMaterial)};
    // Cells match columns by position, so Boveda is last here, in the package rows and in the
    // columns, under the same condition.
    if (boveda) row.push_back(OrAbsent(item.Boveda));
    rows.push_back(std::move(row));
    for (std::size_t j = 0; j < item.Packages.size(); ++j) {
      const Package& p = item.Packages[j];
      // Number and batch stay empty because the item's row above carries them; the second package
      // of the first item reads "Packung 1.2".
      std::vector<std::string> sub{"",
                                   Sprintf("Packung %d.%d", i + 1, j + 1),
                                   "",
                                   Grams(p.ExpectedGrams),
                                   weighed(blank, p.WeighedGrams, page::kCellWritingLine),
                                   OrAbsent(p.PackagingMaterial)};
      if (boveda) sub.push_back(OrAbsent(p.Boveda));
      rows.push_back(std::move(sub));
    }
  }
  flow.Table(columns, rows);
}

}  // namespace

std::string Generate(const Record& r, const Options& o) {
  const bool blank = o.Blank;
  // A zero time leaves the print note empty.
  const std::string printed = o.Now.IsZero() ? std::string() : "Gedruckt am " + page::MomentOf(o.Now, o.Zone);
  Flow flow(page::Decoration(o.Sample, o.Demo, kDemoBanner, printed));

  flow.Heading("Auftrag");
  flow.IdentifierField("Bestellnummer", OrAbsent(r.OrderNumber));
  flow.IdentifierField("Herstellungsnummer",
                       OrAbsent(r.CompoundingNumber.empty() ? r.OrderNumber : r.CompoundingNumber));
  flow.Field("Patient", OrAbsent(patientOf(r)));
  flow.Field("Präparat", OrAbsent(r.ProductName));
  // With several items the batches belong in the table rows, so a working form offers a line here
  // for at most one item.
  flow.IdentifierField("Charge", filled(blank && r.Items.size() <= 1, r.BatchNumber, page::kWritingLine));
  flow.Field("Sollmenge gesamt", Grams(r.ExpectedGrams));
  flow.Field("Istmenge gesamt", weighed(blank, r.WeighedGrams, page::kWritingLine));
  // Left out on a working form, where the weights are still to be written in.
  if (r.NoWeighing && !blank) flow.Field("Wägung", "Ohne Wägung");

  items(flow, r, o);

  flow.Heading("Verpackung");
  flow.Field("Packmittel", OrAbsent(r.PackagingMaterial.empty() ? o.Packaging : r.PackagingMaterial));
  flow.IdentifierField("Prüfnummer Packmittel", OrAbsent(r.PackagingInspectionNumber));
  flow.Field("Anzahl Einheiten", unitCountOf(r));
  if (!o.OmitBoveda) flow.Field("Boveda", OrAbsent(r.Boveda));

  flow.Heading("Herstellung");
  flow.IdentifierField("Herstellungsanweisung Nr.", OrAbsent(o.ProductionInstructionNumber));
  flow.Field("Herstellungsdatum", page::Moment(r.RecordedAt, o.Zone));
  flow.Field("Verwendbar bis", useByOf(r, o));
  flow.Field("Hergestellt von", filled(blank, r.Operator, page::kWritingLine));

  // Pick takes the pharmacy's own wording field by field and falls back to this built-in text
  // where a field is empty.
  const protocoltemplates::ProductionTemplate builtIn = protocoltemplates::Defaults().Production;
  using T = protocoltemplates::ProductionTemplate;
  flow.Heading("Herstellungsvorschrift");
  flow.Field("Herstellungsanweisung", page::Pick(o.Wording, builtIn, &T::ProductionInstruction));
  flow.Field("Arbeitsplatz", page::Pick(o.Wording, builtIn, &T::Workplace));
  flow.Field("Herstellungsschritte", page::Pick(o.Wording, builtIn, &T::ProductionSteps));
  flow.Field("Aufbewahrung", page::Pick(o.Wording, builtIn, &T::Storage));
  flow.Field("Warnhinweis", page::Pick(o.Wording, builtIn, &T::Warning));
  flow.Field("Gebrauchsanweisung", page::Pick(o.Wording, builtIn, &T::DirectionsForUse));

  // Stays unset without a signature, which differs from a signature whose fields are empty.
  std::optional<page::Release> release;
  if (r.Signature) {
    release = page::Release{r.Signature->SignedBy,          r.Signature->SignedAt, r.Signature->Algorithm,
                            r.Signature->Kind == "qes-hba", r.Signature->ImagePNG, ""};
  }
  page::ReleaseBlock(flow, "Freigabe", o.Pharmacist, release, o.Zone, blank);

  return page::Document(o.Pharmacy, kTitle, r.OrderNumber, flow);
}

}  // namespace veltrano::documents::protocol
