/*
 * Supplies the wording of the protocol templates and lays a pharmacy's saved settings over it.
 * Defaults builds the records from the built-in German texts; Resolve starts from those, parses
 * the saved JSON and merges one group per record; ToJSON writes the records back under the same
 * group names. Reading and writing share the field tables of FieldsOf, which tie a JSON key to a
 * record member, so a field absent from its table is neither read nor written. Saved input that
 * cannot be used never causes an error: the built-in value stays.
 */
#include "server/internal/protocoltemplates/protocoltemplates.h"

#include <cmath>
#include <optional>
#include <variant>

#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/strconv.h"
#include "base/text.h"

namespace veltrano::protocoltemplates {
namespace {

// ---- Built-in wording ----

// Texts that several records share.
constexpr std::string_view kSafety = "Alle Inhaltsstoffe sind unbedenklich.";
// The texts up to kShelfLifeShort are used by both inspection records or by the extract production
// record as well, so an edit here changes several templates at once.
constexpr std::string_view kPreservation =
    "Die Zubereitung ist wasserfrei und bedarf daher keiner speziellen Konservierung.";
constexpr std::string_view kConcentration =
    "Die Applikationsart sowie die Konzentration bzw. Dosis aller Wirkstoffe und Konservierungsmittel sind "
    "plausibel.";
constexpr std::string_view kStability = "Die Zubereitung ist stabil.";
constexpr std::string_view kStabilityMeasures =
    "Die Zubereitung wird in lichtgeschützte Packmittel abgefüllt, zügig verarbeitet und luftdicht verpackt. Es "
    "wird ein dicht schließendes Behältnis gewählt; bei Bedarf wird ein Trockenmittel beigelegt.";
constexpr std::string_view kCompatibility =
    "Es liegt keine inkompatible Kombination von Wirk- und/oder Hilfsstoffen vor.";
// Left open at "von" on purpose: the shelf-life text, such as "3 Monate im Primärpackmittel …",
// completes the sentence.
constexpr std::string_view kShelfLifeIntro =
    "Die Laufzeit wird aufgrund eigener Erkenntnisse der Apotheke für diese Zubereitung festgelegt auf einen "
    "Zeitraum von";
constexpr std::string_view kFinalAssessment = "Die vorliegende Defektur kann angefertigt werden.";
constexpr std::string_view kInspectionWorkplace =
    "Der Arbeitsplatz wird gemäß Hygieneplan (§ 4a ApBetrO) vorbereitet. Die Arbeitsflächen werden täglich "
    "sowie vor jeder Herstellung gereinigt und desinfiziert. Die Hygieneregeln und die Vorgaben zur "
    "Schutzkleidung werden eingehalten: Vor Beginn der Arbeiten werden die Hände gewaschen und desinfiziert, "
    "Schmuck wird abgelegt und saubere Schutzkleidung getragen. Am Arbeitsplatz befinden sich während der "
    "Herstellung nur die benötigten Ausgangsstoffe, Packmittel und Geräte. Die Vorratsgefäße sind eindeutig "
    "gekennzeichnet und werden nach jeder Entnahme sofort wieder verschlossen.";
constexpr std::string_view kProductionSurcharge = "0,0 %";
constexpr std::string_view kLegalStatus = "verschreibungspflichtig";
constexpr std::string_view kUseIn = "Erwachsenen";
constexpr std::string_view kMethodOfUse = "Zum Inhalieren.";
constexpr std::string_view kDosage = "Anwendung nach Vorschrift des Arztes.";
constexpr std::string_view kAuthorizationNumber = "- keine -";
constexpr std::string_view kShelfLifeShort = "3 Monate";

constexpr std::string_view kWarning = "Für Kinder unzugänglich aufbewahren.";
constexpr std::string_view kProductionStorage = "Dicht verschlossen und vor Licht geschützt bei unter 25 °C lagern.";
constexpr std::string_view kDirectionsForUse = "Dosierung gemäß ärztlicher Anweisung — verdampfen und inhalieren.";

constexpr std::string_view kSamplingFlowers =
    "Die Proben werden nach dem Zufallsprinzip gezogen. Jede Probe muss eindeutig dem Behältnis zugeordnet "
    "werden können, aus dem sie entnommen wurde. Für die Probenahme werden frisch gereinigte Geräte verwendet; "
    "die Zubereitung darf dabei nicht verunreinigt werden. Jedes Behältnis wird nach der Probenahme sofort "
    "wieder verschlossen. Bei der Probenahme ist auf ein einheitliches Erscheinungsbild (Geruch, Farbe, "
    "Homogenität) zu achten. Auffälligkeiten werden dokumentiert.";
// The leading space matters: this is appended directly to kSamplingFlowers, which ends in a full
// stop without one.
constexpr std::string_view kSamplingExtractsAddition =
    " Bei Mehrdosenbehältnissen werden die Einzeldosen so entnommen, wie es dem bestimmungsgemäßen Gebrauch "
    "entspricht. Überschüssiges Probenmaterial wird verworfen und nicht in das Behältnis zurückgegeben. "
    "Behältnisse, deren Inhalt nach der Probenahme unter der Nennfüllmenge liegt, werden nicht mehr abgegeben "
    "und aus dem Bestand genommen.";

// Fills the fields that flowers and extracts have in common. Both callers run it first and then
// set the fields that differ, so an assignment in the caller would win over one made here.
void CommonInspection(InspectionTemplate& t) {
  t.RouteOfAdministration = "inhalativ";
  t.RiskClass = "mittel";
  // The one integer among the template fields. A saved 0 counts as no value, so 100 stays until a
  // usable number other than 0 is saved.
  t.RiskScore = 100;
  t.Safety = kSafety;
  t.Preservation = kPreservation;
  t.Concentration = kConcentration;
  t.Stability = kStability;
  t.StabilityMeasures = kStabilityMeasures;
  t.Compatibility = kCompatibility;
  t.ShelfLifeIntro = kShelfLifeIntro;
  // Repeats the packaging named in PrimaryPackaging and the period in kShelfLifeShort as separate
  // text; a change to one of them has to be carried over by hand.
  t.ShelfLife = "3 Monate im Primärpackmittel (Block-)Bodenbeutel";
  t.FinalAssessment = kFinalAssessment;
  t.Workplace = kInspectionWorkplace;
  t.OccupationalSafety = "Schutzhandschuhe. Mundschutz.";
  t.ProductionTechnique = "Abfüllung nach Gewicht";
  t.Equipment = "- keine -";
  t.ProductionSteps =
      "Das Abgabegefäß wird auf der Waage tariert und die Droge direkt in das Abgabegefäß eingewogen. Die "
      "Zubereitung wird in abgabefertige Packungen abgefüllt und gemäß § 14 Abs. 2 ApBetrO in Verbindung mit "
      "§ 10 AMG gekennzeichnet.";
  t.ProductionSurcharge = kProductionSurcharge;
  t.PrimaryPackaging = "(Block-)Bodenbeutel";
  t.Scale = "Sartorius";
  // A saved list replaces this one as a whole; entries are not merged one by one.
  t.InProcessControls = {"Wurden alle Einzeldosen korrekt abgewogen?", "Entspricht die Anzahl der Einzeldosen?"};
  t.LegalStatus = kLegalStatus;
  t.UseIn = kUseIn;
  t.IntendedUse = "- keine Angabe -";
  t.MethodOfUse = kMethodOfUse;
  t.Dosage = kDosage;
  t.Storage =
      "Für Kinder unzugänglich aufbewahren. Dicht verschlossen, vor Licht geschützt und trocken bei unter 25 °C "
      "lagern.";
  t.Disposal = "Restbestände ggf. in die Apotheke zurückbringen.";
  t.Warnings = "Dicht verschlossen lagern. Nicht über 25°C lagern. Vor Kindern sichern.";
  t.AuthorizationNumber = kAuthorizationNumber;
  t.ShelfLifeShort = kShelfLifeShort;
  t.ShelfLifeAfterOpening = "- keine Angabe -";
  t.HeadingComposition = "Zusammensetzung Gesamtansatz:";
  t.HeadingPlausibilityResult = "Ergebnis der Plausibilitätsprüfung:";
  t.HeadingFinalAssessment = "Abschlussbeurteilung:";
  t.HeadingLabeling = "Kennzeichnung (Etikett)";
  t.HeadingProductionStepsInstruction = "Herstellungsparameter/Herstellungsschritte:";
  t.HeadingProcedure = "Durchführung:";
  t.HeadingWeighingProtocol = "Wägeprotokoll:";
  t.HeadingProductionTechnique = "Herstellungstechnik:";
  t.HeadingProductionStepsProtocol = "Herstellungsschritte und -parameter:";
  t.HeadingFillingProtocol = "Abfüllprotokoll:";
  t.HeadingOrganolepticTable = "Organoleptische Eigenschaften";
  t.HeadingRelease = "Freigabe";
}

// The inspection record for flowers: the shared fields, then the wording that applies to flowers
// alone.
InspectionTemplate inspectionDefaults() {
  InspectionTemplate t;
  CommonInspection(t);
  t.DosageForm = "Blüten";
  t.Sampling = kSamplingFlowers;
  t.Organoleptic =
      "Hell- bis dunkelgrüne Färbung.\nCharakteristischer Geruch.\nKompakte, zusammenhängende Blütenstände.";
  t.TargetLimits = "THC dominanter Typ entspricht.\nTHC-Gehalt: ± 5,8 %.\nCBD-Gehalt: ± 2,2 %.";
  t.InspectionMethod = "Nahinfrarot-Spektroskopie, qualitativ (nach Ph. Eur. 2.2.40) Cannabis";
  // One text with line breaks, not a list, so a saved value replaces the whole scale. The steps
  // join without gaps, 14 to 15, 39 to 40 and 76 to 77: 39 packs need 2 samples, 40 need 3.
  t.SampleCount =
      "Die Anzahl der Proben richtet sich nach der Anzahl der Packungen:\n"
      "1 bis 14 Packungen: 1 Probe\n"
      "15 bis 39 Packungen: 2 Proben\n"
      "40 bis 76 Packungen: 3 Proben\n"
      "77 bis 100 Packungen: 4 Proben\n"
      "Die Proben werden jeweils aus verschiedenen, zufällig ausgewählten Packungen entnommen.";
  t.InspectionConditions = "- Spektrum der untersuchten Substanz";
  t.ColorTarget = "Grüne Blüten";
  t.OdorTarget = "Spezifischer Cannabisgeruch";
  // The parentheses mark each literal split over two lines as one item.
  t.Procedure = {
      ("Das Gerät führt regelmäßig eine automatische interne Selbstkalibrierung durch, wie es das Europäische "
       "Arzneibuch fordert."),
      ("Der Zugriff auf die Daten der Referenzsubstanzen (Identität und Rohspektren) sowie auf die Dokumentation "
       "der Datenbankvalidierung ist sichergestellt."),
      "Der Sensor ist sauber.",
      ("Die Probe wird in den Probenhalter bzw. in den Strahlengang gebracht; die Reflexion wird gemessen und mit "
       "dem Referenzspektrum verglichen."),
      ("Die Identitätsprüfung wird im Rahmen der Eingangs- und Ausgangsprüfung durchgeführt und dokumentiert; die "
       "Dokumentation wird im System hinterlegt."),
  };
  t.RiskQuantity = "> 300.000 g";
  t.StartingMaterial = "1 Cannabisblüten";
  return t;
}

// The inspection record for extracts. It does not set TargetLimits or SampleCount, which the
// flowers' record does; saved settings can still fill them, as both records have the same type and
// field table.
InspectionTemplate extractInspectionDefaults() {
  InspectionTemplate t;
  CommonInspection(t);
  t.DosageForm = "Lösung z. Inhalation Mehrdosen";
  // Both parts are copied into strings first because two string views cannot be joined with +.
  t.Sampling = std::string(kSamplingFlowers) + std::string(kSamplingExtractsAddition);
  t.Organoleptic = "Bräunliche Färbung. Charakteristischer Geruch. Dickflüssige Suspension.";
  t.InspectionMethod = "Identität — siehe Ausgangsstoffprüfung.";
  t.InspectionConditions =
      "Geprüfte Substanz: THC\n"
      "Monographie bzw. Prüfvorschrift: DAB/DAC\n"
      "Gerät: THC/CBD-Kombinations-Schnelltest des Lieferanten";
  t.ColorTarget = "Bräunliche Färbung";
  t.OdorTarget = "Charakteristischer Geruch";
  // Adjacent literals run together and only a comma starts a new item, so this is three items. A
  // comma lost between two of them would silently merge them into one.
  t.Procedure = {
      "Die Identitätsprüfung erfolgt nach der zum Zeitpunkt der Prüfung gültigen Monographie bzw. "
      "Prüfvorschrift sowie nach den Angaben des Herstellers des Tests. Der verwendete Test ist für "
      "Cannabisextrakte validiert. Die Prüfung wird im Rahmen der Eingangsprüfung der Ausgangsstoffe "
      "durchgeführt und dokumentiert; Chargenbezeichnung des Ausgangsstoffs, Datum und Ergebnis der Prüfung "
      "werden im Prüfprotokoll festgehalten.",
      "Positives Ergebnis: In der C-Zone (Kontrollzone) erscheint eine Linie, in der T-Zone (Testzone) erscheint "
      "keine Linie.",
      "Negatives Ergebnis: Sowohl in der C-Zone (Kontrollzone) als auch in der T-Zone (Testzone) erscheint je eine "
      "Linie.",
  };
  t.RiskQuantity = "> 3.000 Packungseinheiten";
  t.StartingMaterial = "1 Cannabisextrakt, Eingestellter (DAB)";
  return t;
}

// Ends in a space because both production records append their own last sentence about tools and
// equipment to it.
constexpr std::string_view kProductionWorkplaceLead =
    "Der Arbeitsplatz wird gemäß Hygieneplan (§ 4a ApBetrO) vorbereitet. Es werden keine Gefahrstoffe "
    "verarbeitet; besondere Schutzmaßnahmen sind nicht erforderlich. ";

// The production record for flowers. It holds just the production texts; the plausibility and
// labelling texts for flowers are in the inspection record.
ProductionTemplate productionDefaults() {
  ProductionTemplate t;
  t.Warning = kWarning;
  t.Storage = kProductionStorage;
  t.ProductionInstruction =
      "Das Abgabegefäß wird tariert und der Ausgangsstoff direkt in das Abgabegefäß eingewogen. Das Abgabegefäß "
      "muss für den vorgesehenen Zweck geeignet sein und den Inhalt vor physikalischen, mikrobiologischen und "
      "chemischen Veränderungen schützen.";
  t.Workplace = std::string(kProductionWorkplaceLead) +
                "Für das Abmessen und Dosieren werden geeignete Mess- und Dosierhilfen verwendet.";
  t.ProductionSteps = "Die Blüten wurden gemäß Herstellungsanweisung in das tarierte Primärpackmittel eingewogen.";
  t.DirectionsForUse = kDirectionsForUse;
  return t;
}

// The production record for extracts. Unlike the one for flowers it also carries plausibility,
// packaging and labelling texts, since these differ from those of the extract inspection record in
// places, such as the packaging and the disposal.
ExtractProductionTemplate extractProductionDefaults() {
  ExtractProductionTemplate t;
  t.Warning = kWarning;
  t.Storage = kProductionStorage;
  t.ProductionInstruction =
      "Die Herstellung erfolgt nach eigener Herstellungstechnik. Aus dem deklarierten Gehalt des Ausgangsextrakts "
      "wird der Korrekturfaktor berechnet und daraus die korrigierte Sollmenge bestimmt. Der Ausgangsextrakt wird "
      "wie in den Herstellungsschritten beschrieben temperiert und in die Kartuschen abgefüllt. Die Kartuschen "
      "müssen für den vorgesehenen Zweck geeignet sein und die Zubereitung vor physikalischen, mikrobiologischen "
      "und chemischen Veränderungen schützen.";
  t.Workplace = std::string(kProductionWorkplaceLead) +
                "Verwendet werden eine Rezepturwaage, ein Wasserbad, ein Trockenschrank, Bechergläser zu 200 ml und "
                "50 ml sowie eine Einmalspritze.";
  // The numbering is part of a single text, so a saved value replaces all seven steps together.
  t.ProductionSteps =
      "1. Das Wasserbad auf 75 °C vorheizen.\n"
      "2. In einem Becherglas zu 200 ml 100 ml Gereinigtes Wasser auf 75 °C erwärmen.\n"
      "3. Den Extrakt in seiner verschlossenen Packung zusammen mit einem Becherglas zu 50 ml im Trockenschrank "
      "auf 75 °C erwärmen.\n"
      "4. Den Extrakt in das Becherglas zu 50 ml überführen und dieses in das Wasserbad stellen.\n"
      "5. Die Kartuschen auf der Waage mit einer Einmalspritze mit je 0,5 ml (= 0,5 g) befüllen.\n"
      "6. Die Kartuschen verschließen und abgabefertig verpacken.\n"
      "7. Gemäß § 14 Abs. 2 ApBetrO in Verbindung mit § 10 AMG kennzeichnen.";
  t.DirectionsForUse = kDirectionsForUse;
  t.StartingMaterial = "1 Cannabisextrakt, Eingestellter (DAB)";
  // These come from the same constants as in CommonInspection, but each record holds its own copy:
  // a pharmacy's saved change to one does not reach the other.
  t.Safety = kSafety;
  t.Preservation = kPreservation;
  t.Concentration = kConcentration;
  t.Stability = kStability;
  t.Compatibility = kCompatibility;
  t.ShelfLifeIntro = kShelfLifeIntro;
  // Names the cartridge that PrimaryPackaging below names too; keep the two in step.
  t.ShelfLife = "3 Monate im Primärpackmittel Kartusche Vape Pen";
  t.FinalAssessment = kFinalAssessment;
  t.OccupationalSafety =
      "Schutzhandschuhe. Mundschutz. Die Zubereitung enthält Gefahrstoffe; es gelten die entsprechenden "
      "Schutzmaßnahmen (zum Beispiel nach den berufsständischen Leitlinien für die Herstellung).";
  t.ProductionTechnique = "Eigene Herstellungstechnik";
  t.Equipment = "Kartuschen-Abfüllgerät, Trockenschrank";
  t.ProductionSurcharge = kProductionSurcharge;
  t.PrimaryPackaging = "Kartusche Vape Pen";
  t.Scale = "–";
  t.InProcessControls = {"Gelb-bräunliche, dünnflüssige Lösung."};
  t.LegalStatus = kLegalStatus;
  t.UseIn = kUseIn;
  t.IntendedUse = "Zur symptomatischen Behandlung gemäß ärztlicher Verordnung.";
  t.MethodOfUse = kMethodOfUse;
  t.Dosage = kDosage;
  t.Disposal = "Externe Entsorgung.";
  // Not the same field as Warning above: the two have the keys "warnhinweise" and "warnhinweis",
  // which differ by one letter.
  t.Warnings = "Vor Kindern sichern.";
  t.AuthorizationNumber = kAuthorizationNumber;
  t.ShelfLifeShort = kShelfLifeShort;
  t.ShelfLifeAfterOpening = "30 Tage";
  return t;
}

// ---- Field tables ----

template <class R>
struct Field {
  std::string_view decl;  // the JSON key declaration; the key is the part before the first comma
  // The member's type decides how a value is read and written: text, whole number or list of
  // lines. A further type needs a branch in both applyField and WriteGroup.
  std::variant<std::string R::*, std::int64_t R::*, std::vector<std::string> R::*> member;
};

// Has no general definition, so using a record type without a table of its own fails when the
// program is linked and not silently at run time.
template <class R>
const std::vector<Field<R>>& FieldsOf();

// The table is built on the first call and shared from then on; the language makes that first
// initialisation safe across threads. Its order is the order in which ToJSON writes the members.
template <>
const std::vector<Field<InspectionTemplate>>& FieldsOf<InspectionTemplate>() {
  using R = InspectionTemplate;
  // The keys are what saved settings are stored under. After a key is renamed, a value saved under
  // the old one is no longer found and the default shows again.
  static const std::vector<Field<R>> fields = {
      {"applikationsart", &R::RouteOfAdministration},
      {"darreichungsform", &R::DosageForm},
      {"risikoklasse", &R::RiskClass},
      {"risikoscore", &R::RiskScore},
      {"probennahme", &R::Sampling},
      {"organoleptik", &R::Organoleptic},
      {"sollGrenzwerte", &R::TargetLimits},
      {"pruefmethode", &R::InspectionMethod},
      {"probenanzahl", &R::SampleCount},
      {"pruefbedingungen", &R::InspectionConditions},
      {"farbeSoll", &R::ColorTarget},
      {"geruchSoll", &R::OdorTarget},
      {"durchfuehrung", &R::Procedure},
      {"risikomenge", &R::RiskQuantity},
      {"ausgangsstoff", &R::StartingMaterial},
      {"unbedenklichkeit", &R::Safety},
      {"konservierung", &R::Preservation},
      {"konzentration", &R::Concentration},
      {"stabilitaet", &R::Stability},
      {"stabilitaetMassnahmen", &R::StabilityMeasures},
      {"kompatibilitaet", &R::Compatibility},
      {"laufzeitEinleitung", &R::ShelfLifeIntro},
      {"laufzeit", &R::ShelfLife},
      {"abschlussbeurteilung", &R::FinalAssessment},
      {"arbeitsplatz", &R::Workplace},
      {"arbeitsschutz", &R::OccupationalSafety},
      {"herstellungstechnik", &R::ProductionTechnique},
      {"geraete", &R::Equipment},
      {"herstellungsschritte", &R::ProductionSteps},
      {"produktionszuschlag", &R::ProductionSurcharge},
      {"primaerpackmittel", &R::PrimaryPackaging},
      {"waage", &R::Scale},
      {"inprozesskontrollen", &R::InProcessControls},
      {"rechtlicherStatus", &R::LegalStatus},
      {"anwendungBei", &R::UseIn},
      {"verwendungszweck", &R::IntendedUse},
      {"artDerAnwendung", &R::MethodOfUse},
      {"dosierung", &R::Dosage},
      {"aufbewahrung", &R::Storage},
      {"entsorgung", &R::Disposal},
      {"warnhinweise", &R::Warnings},
      {"zulassungsnummer", &R::AuthorizationNumber},
      {"laufzeitKurz", &R::ShelfLifeShort},
      {"haltbarkeitNachAnbruch", &R::ShelfLifeAfterOpening},
      {"headingZusammensetzung", &R::HeadingComposition},
      {"headingErgebnisPlausi", &R::HeadingPlausibilityResult},
      {"headingAbschlussbeurteilung", &R::HeadingFinalAssessment},
      {"headingKennzeichnung", &R::HeadingLabeling},
      {"headingHerstellungsschritteHA", &R::HeadingProductionStepsInstruction},
      {"headingDurchfuehrung", &R::HeadingProcedure},
      {"headingWaegeprotokoll", &R::HeadingWeighingProtocol},
      {"headingHerstellungstechnik", &R::HeadingProductionTechnique},
      {"headingHerstellungsschritteHP", &R::HeadingProductionStepsProtocol},
      {"headingAbfuellprotokoll", &R::HeadingFillingProtocol},
      {"headingOrganoleptikTabelle", &R::HeadingOrganolepticTable},
      {"headingFreigabe", &R::HeadingRelease},
  };
  return fields;
}

template <>
const std::vector<Field<ProductionTemplate>>& FieldsOf<ProductionTemplate>() {
  using R = ProductionTemplate;
  // "aufbewahrung", "arbeitsplatz" and "herstellungsschritte" are keys of the inspection record
  // too. They do not clash, because each record is saved as a group of its own.
  static const std::vector<Field<R>> fields = {
      {"warnhinweis", &R::Warning},
      {"aufbewahrung", &R::Storage},
      {"herstellungsanweisung", &R::ProductionInstruction},
      {"arbeitsplatz", &R::Workplace},
      {"herstellungsschritte", &R::ProductionSteps},
      {"gebrauchsanweisung", &R::DirectionsForUse},
  };
  return fields;
}

template <>
const std::vector<Field<ExtractProductionTemplate>>& FieldsOf<ExtractProductionTemplate>() {
  using R = ExtractProductionTemplate;
  // The first six entries repeat the flowers' production table; the types are separate, so a key
  // added there does not appear here by itself.
  static const std::vector<Field<R>> fields = {
      {"warnhinweis", &R::Warning},
      {"aufbewahrung", &R::Storage},
      {"herstellungsanweisung", &R::ProductionInstruction},
      {"arbeitsplatz", &R::Workplace},
      {"herstellungsschritte", &R::ProductionSteps},
      {"gebrauchsanweisung", &R::DirectionsForUse},
      {"ausgangsstoff", &R::StartingMaterial},
      {"unbedenklichkeit", &R::Safety},
      {"konservierung", &R::Preservation},
      {"konzentration", &R::Concentration},
      {"stabilitaet", &R::Stability},
      {"kompatibilitaet", &R::Compatibility},
      {"laufzeitEinleitung", &R::ShelfLifeIntro},
      {"laufzeit", &R::ShelfLife},
      {"abschlussbeurteilung", &R::FinalAssessment},
      {"arbeitsschutz", &R::OccupationalSafety},
      {"herstellungstechnik", &R::ProductionTechnique},
      {"geraete", &R::Equipment},
      {"produktionszuschlag", &R::ProductionSurcharge},
      {"primaerpackmittel", &R::PrimaryPackaging},
      {"waage", &R::Scale},
      {"inprozesskontrollen", &R::InProcessControls},
      {"rechtlicherStatus", &R::LegalStatus},
      {"anwendungBei", &R::UseIn},
      {"verwendungszweck", &R::IntendedUse},
      {"artDerAnwendung", &R::MethodOfUse},
      {"dosierung", &R::Dosage},
      {"entsorgung", &R::Disposal},
      {"warnhinweise", &R::Warnings},
      {"zulassungsnummer", &R::AuthorizationNumber},
      {"laufzeitKurz", &R::ShelfLifeShort},
      {"haltbarkeitNachAnbruch", &R::ShelfLifeAfterOpening},
  };
  return fields;
}

// Defaults gives this record no wording, and Resolve fills it with overlayGroup instead of
// mergeGroup. Its key "inprozesskontrolle" is singular, unlike the list key "inprozesskontrollen"
// of the other records.
template <>
const std::vector<Field<CompoundingExtractProductionTemplate>>& FieldsOf<CompoundingExtractProductionTemplate>() {
  using R = CompoundingExtractProductionTemplate;
  static const std::vector<Field<R>> fields = {
      {"primaerpackmittel", &R::PrimaryPackaging},
      {"inprozesskontrolle", &R::InProcessControl},
  };
  return fields;
}

// Without a comma find gives npos, and substr then takes the whole text: "waage" stays "waage",
// while "waage,x" would also give "waage".
std::string_view wireKey(std::string_view decl) { return decl.substr(0, decl.find(',')); }

// Trims for the test alone. Callers store the text as it was written, with its outer white space.
bool HasContent(std::string_view s) { return !text::TrimSpace(s).empty(); }

// A number, or a string holding one (white space around it allowed). NaN, infinities and values beyond
// the 64-bit range are refused; the result is truncated toward zero. nullopt also for exactly 0, which
// keeps the default.
std::optional<std::int64_t> savedNumber(const json::Value& v) {
  double f = 0;
  if (v.IsNumber()) {
    auto n = v.Float64();
    if (!n) return std::nullopt;
    f = *n;
  } else if (v.IsString()) {
    // Settings may hold a number as text: " 150 " is read as 150, and a text that does not parse
    // keeps the default.
    auto n = strconv::ParseFloat(text::TrimSpace(v.Text()));
    if (!n) return std::nullopt;
    f = *n;
  } else {
    // Booleans, null, arrays and objects are not taken as numbers.
    return std::nullopt;
  }
  // Tested before the range check and the cast, since NaN would pass both range comparisons as
  // false and then reach the cast.
  if (!std::isfinite(f) || f == 0) return std::nullopt;
  // 2^63 is exact as a double; anything at or beyond it cannot be stored.
  if (f >= 9223372036854775808.0 || f < -9223372036854775808.0) return std::nullopt;
  // Converting a double outside the 64-bit range is undefined, so the checks above must come
  // first. 100.9 becomes 100 and -3.7 becomes -3.
  return static_cast<std::int64_t>(std::trunc(f));
}

// The string elements with some non-blank content, as written; nullopt when none is left.
std::optional<std::vector<std::string>> savedLines(const json::Value& v) {
  if (!v.IsArray()) return std::nullopt;
  std::vector<std::string> lines;
  // Unusable entries are dropped one at a time without rejecting the list: ["a", " ", 5] gives
  // ["a"].
  for (const auto& item : v.Items()) {
    if (item.IsString() && HasContent(item.Text())) lines.push_back(item.Text());
  }
  // An empty list, or one with nothing usable in it, counts as not saved, so a list cannot be
  // cleared through the settings.
  if (lines.empty()) return std::nullopt;
  return lines;
}

// A blank text counts as not saved; any other is returned unchanged, line breaks and outer spaces
// included.
std::optional<std::string> savedString(const json::Value& v) {
  if (!v.IsString() || !HasContent(v.Text())) return std::nullopt;
  return v.Text();
}

// Picks the reader that fits the member's type and assigns only when it gives a value. The record
// must already hold its defaults, because a refused value leaves the member untouched.
template <class R>
void applyField(R& record, const Field<R>& field, const json::Value& value) {
  std::visit(
      [&](auto member) {
        using M = std::remove_reference_t<decltype(record.*member)>;
        // The choice has to be made at compile time: the lambda is instantiated once per member
        // type, and the assignments of the other branches would not all compile for it.
        if constexpr (std::is_same_v<M, std::int64_t>) {
          if (auto n = savedNumber(value)) record.*member = *n;
        } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
          if (auto lines = savedLines(value)) record.*member = std::move(*lines);
        } else {
          if (auto s = savedString(value)) record.*member = std::move(*s);
        }
      },
      field.member);
}

// The group's members, when it is an object.
const json::Value* savedFields(const json::Value* group) {
  // Treats a missing group and one of the wrong JSON type alike, so the two callers need a single
  // null check.
  return group != nullptr && group->IsObject() ? group : nullptr;
}

// Lays a saved group over a record; a blank or unusable value keeps the field's default.
template <class R>
void mergeGroup(R& record, const json::Value* group) {
  // The loop runs over the table and not over the saved members, so unknown saved keys are ignored
  // and a missing key keeps the default.
  const json::Value* fields = savedFields(group);
  if (fields == nullptr) return;
  for (const auto& field : FieldsOf<R>()) {
    if (const json::Value* v = fields->Find(wireKey(field.decl))) applyField(record, field, *v);
  }
}

// As mergeGroup, but a text field takes any saved string unchanged, an empty one included.
template <class R>
void overlayGroup(R& record, const json::Value* group) {
  const json::Value* fields = savedFields(group);
  if (fields == nullptr) return;
  for (const auto& field : FieldsOf<R>()) {
    const json::Value* v = fields->Find(wireKey(field.decl));
    // A missing key and a value that is not a string, null included, leave the member as it was.
    if (v == nullptr || !v->IsString()) continue;
    // get_if gives null for a number or list member, which is therefore skipped. Otherwise it
    // points at the member pointer, hence the two stars. No blank check is made: a saved ""
    // replaces the text.
    if (auto* member = std::get_if<std::string R::*>(&field.member)) record.** member = v->Text();
  }
}

// Writes each field in the table, empty ones included, so the object has the same keys whatever
// the record holds.
template <class R>
void WriteGroup(json::Writer& w, const R& record) {
  w.BeginObject();
  for (const auto& field : FieldsOf<R>()) {
    w.Key(wireKey(field.decl));
    std::visit(
        [&](auto member) {
          // Bound by const reference to avoid copying long texts; the const and the reference must
          // then be stripped from the type before it is compared below.
          const auto& value = record.*member;
          using M = std::remove_cvref_t<decltype(value)>;
          if constexpr (std::is_same_v<M, std::int64_t>) {
            w.Int(value);
          } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
            w.BeginArray();
            for (const auto& s : value) w.String(s);
            w.EndArray();
          } else {
            w.String(value);
          }
        },
        field.member);
  }
  w.EndObject();
}

}  // namespace

// Builds a fresh set on each call, so a caller may change the result freely.
// CompoundingExtractProduction is left as constructed, as it has no built-in wording.
Templates Defaults() {
  Templates t;
  t.Inspection = inspectionDefaults();
  t.Production = productionDefaults();
  t.ExtractInspection = extractInspectionDefaults();
  t.ExtractProduction = extractProductionDefaults();
  return t;
}

// Starts from the full defaults, so each field has a value whatever is saved. The result depends
// on the given text alone and nothing is stored.
Templates Resolve(std::string_view saved) {
  Templates t = Defaults();
  auto doc = json::Parse(saved);
  // An empty text, broken JSON or a top-level array gives the plain defaults, and the caller is
  // not told. One bad group, by contrast, costs only that group.
  if (!doc || !doc->IsObject()) return t;

  mergeGroup(t.Inspection, doc->Find("pruef"));
  // An old default that some saved settings still carry; the flowers' dosage form reads "Blüten" now.
  if (text::TrimSpace(t.Inspection.DosageForm) == "Pflanzliche Droge") t.Inspection.DosageForm = "Blüten";
  // A group is laid over its own record alone. Changing "aufbewahrung" here, for example, leaves
  // the storage text of the inspection record as it is.
  mergeGroup(t.Production, doc->Find("herstellung"));
  mergeGroup(t.ExtractInspection, doc->Find("pruefExtrakt"));
  mergeGroup(t.ExtractProduction, doc->Find("herstellungExtrakt"));
  // Overlaid, not merged: {"primaerpackmittel": ""} stores the empty text here, whereas in the
  // groups above a blank value would be passed over.
  overlayGroup(t.CompoundingExtractProduction, doc->Find("herstellungRezepturExtrakt"));
  return t;
}

// Resolve reads the same group and field keys, so its input can be this output. Blank values do
// not all survive that: an empty Scale in the inspection record is written as "" but read back as
// "Sartorius".
std::string ToJSON(const Templates& t) {
  json::Writer w;
  w.BeginObject();
  // The group names are repeated as literals in Resolve. Change both together, or a saved group is
  // no longer found.
  w.Key("pruef");
  WriteGroup(w, t.Inspection);
  w.Key("herstellung");
  WriteGroup(w, t.Production);
  w.Key("pruefExtrakt");
  WriteGroup(w, t.ExtractInspection);
  w.Key("herstellungExtrakt");
  WriteGroup(w, t.ExtractProduction);
  w.Key("herstellungRezepturExtrakt");
  // Written even when its texts are empty; overlayGroup reads such texts back as empty, so this
  // group keeps its text values through a round trip.
  WriteGroup(w, t.CompoundingExtractProduction);
  w.EndObject();
  return w.Take();
}

}  // namespace veltrano::protocoltemplates
