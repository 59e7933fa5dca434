// The built-in German wording of the production and inspection documents, and the overlay of a
// pharmacy's saved changes ("protokollVorlagen" of its settings) on that wording.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::protocoltemplates {

// Each field carries its key in the saved JSON group.

struct InspectionTemplate {
  std::string RouteOfAdministration;              // "applikationsart"
  std::string DosageForm;                         // "darreichungsform"
  std::string RiskClass;                          // "risikoklasse"
  std::int64_t RiskScore = 0;                     // "risikoscore"
  std::string Sampling;                           // "probennahme"
  std::string Organoleptic;                       // "organoleptik"
  std::string TargetLimits;                       // "sollGrenzwerte"
  std::string InspectionMethod;                   // "pruefmethode"
  std::string SampleCount;                        // "probenanzahl"
  std::string InspectionConditions;               // "pruefbedingungen"
  std::string ColorTarget;                        // "farbeSoll"
  std::string OdorTarget;                         // "geruchSoll"
  std::vector<std::string> Procedure;             // "durchfuehrung"
  std::string RiskQuantity;                       // "risikomenge"
  std::string StartingMaterial;                   // "ausgangsstoff"
  std::string Safety;                             // "unbedenklichkeit"
  std::string Preservation;                       // "konservierung"
  std::string Concentration;                      // "konzentration"
  std::string Stability;                          // "stabilitaet"
  std::string StabilityMeasures;                  // "stabilitaetMassnahmen"
  std::string Compatibility;                      // "kompatibilitaet"
  std::string ShelfLifeIntro;                     // "laufzeitEinleitung"
  std::string ShelfLife;                          // "laufzeit"
  std::string FinalAssessment;                    // "abschlussbeurteilung"
  std::string Workplace;                          // "arbeitsplatz"
  std::string OccupationalSafety;                 // "arbeitsschutz"
  std::string ProductionTechnique;                // "herstellungstechnik"
  std::string Equipment;                          // "geraete"
  std::string ProductionSteps;                    // "herstellungsschritte"
  std::string ProductionSurcharge;                // "produktionszuschlag"
  std::string PrimaryPackaging;                   // "primaerpackmittel"
  std::string Scale;                              // "waage"
  std::vector<std::string> InProcessControls;     // "inprozesskontrollen"
  std::string LegalStatus;                        // "rechtlicherStatus"
  std::string UseIn;                              // "anwendungBei"
  std::string IntendedUse;                        // "verwendungszweck"
  std::string MethodOfUse;                        // "artDerAnwendung"
  std::string Dosage;                             // "dosierung"
  std::string Storage;                            // "aufbewahrung"
  std::string Disposal;                           // "entsorgung"
  std::string Warnings;                           // "warnhinweise"
  std::string AuthorizationNumber;                // "zulassungsnummer"
  std::string ShelfLifeShort;                     // "laufzeitKurz"
  std::string ShelfLifeAfterOpening;              // "haltbarkeitNachAnbruch"
  std::string HeadingComposition;                 // "headingZusammensetzung"
  std::string HeadingPlausibilityResult;          // "headingErgebnisPlausi"
  std::string HeadingFinalAssessment;             // "headingAbschlussbeurteilung"
  std::string HeadingLabeling;                    // "headingKennzeichnung"
  std::string HeadingProductionStepsInstruction;  // "headingHerstellungsschritteHA"
  std::string HeadingProcedure;                   // "headingDurchfuehrung"
  std::string HeadingWeighingProtocol;            // "headingWaegeprotokoll"
  std::string HeadingProductionTechnique;         // "headingHerstellungstechnik"
  std::string HeadingProductionStepsProtocol;     // "headingHerstellungsschritteHP"
  std::string HeadingFillingProtocol;             // "headingAbfuellprotokoll"
  std::string HeadingOrganolepticTable;           // "headingOrganoleptikTabelle"
  std::string HeadingRelease;                     // "headingFreigabe"

  friend bool operator==(const InspectionTemplate&, const InspectionTemplate&) = default;
};

struct ProductionTemplate {
  std::string Warning;                // "warnhinweis"
  std::string Storage;                // "aufbewahrung"
  std::string ProductionInstruction;  // "herstellungsanweisung"
  std::string Workplace;              // "arbeitsplatz"
  std::string ProductionSteps;        // "herstellungsschritte"
  std::string DirectionsForUse;       // "gebrauchsanweisung"

  friend bool operator==(const ProductionTemplate&, const ProductionTemplate&) = default;
};

struct ExtractProductionTemplate {
  std::string Warning;                         // "warnhinweis"
  std::string Storage;                         // "aufbewahrung"
  std::string ProductionInstruction;           // "herstellungsanweisung"
  std::string Workplace;                       // "arbeitsplatz"
  std::string ProductionSteps;                 // "herstellungsschritte"
  std::string DirectionsForUse;                // "gebrauchsanweisung"
  std::string StartingMaterial;                // "ausgangsstoff"
  std::string Safety;                          // "unbedenklichkeit"
  std::string Preservation;                    // "konservierung"
  std::string Concentration;                   // "konzentration"
  std::string Stability;                       // "stabilitaet"
  std::string Compatibility;                   // "kompatibilitaet"
  std::string ShelfLifeIntro;                  // "laufzeitEinleitung"
  std::string ShelfLife;                       // "laufzeit"
  std::string FinalAssessment;                 // "abschlussbeurteilung"
  std::string OccupationalSafety;              // "arbeitsschutz"
  std::string ProductionTechnique;             // "herstellungstechnik"
  std::string Equipment;                       // "geraete"
  std::string ProductionSurcharge;             // "produktionszuschlag"
  std::string PrimaryPackaging;                // "primaerpackmittel"
  std::string Scale;                           // "waage"
  std::vector<std::string> InProcessControls;  // "inprozesskontrollen"
  std::string LegalStatus;                     // "rechtlicherStatus"
  std::string UseIn;                           // "anwendungBei"
  std::string IntendedUse;                     // "verwendungszweck"
  std::string MethodOfUse;                     // "artDerAnwendung"
  std::string Dosage;                          // "dosierung"
  std::string Disposal;                        // "entsorgung"
  std::string Warnings;                        // "warnhinweise"
  std::string AuthorizationNumber;             // "zulassungsnummer"
  std::string ShelfLifeShort;                  // "laufzeitKurz"
  std::string ShelfLifeAfterOpening;           // "haltbarkeitNachAnbruch"

  friend bool operator==(const ExtractProductionTemplate&, const ExtractProductionTemplate&) = default;
};

struct CompoundingExtractProductionTemplate {
  std::string PrimaryPackaging;  // "primaerpackmittel"
  std::string InProcessControl;  // "inprozesskontrolle"

  friend bool operator==(const CompoundingExtractProductionTemplate&,
                         const CompoundingExtractProductionTemplate&) = default;
};
// The whole set; the comment gives each group's key in the saved JSON.
struct Templates {
  InspectionTemplate Inspection;                                      // "pruef": flowers
  ProductionTemplate Production;                                      // "herstellung": flowers
  InspectionTemplate ExtractInspection;                               // "pruefExtrakt"
  ExtractProductionTemplate ExtractProduction;                        // "herstellungExtrakt"
  CompoundingExtractProductionTemplate CompoundingExtractProduction;  // "herstellungRezepturExtrakt"

  friend bool operator==(const Templates&, const Templates&) = default;
};

// The built-in set, built fresh on every call.
Templates Defaults();

// The defaults with the saved changes laid over them. saved is the raw JSON of "protokollVorlagen"
// (may be empty). Never fails: whatever cannot be used is ignored.
Templates Resolve(std::string_view saved);

// The JSON object of the whole set, groups and fields in declaration order.
std::string ToJSON(const Templates& t);

}  // namespace veltrano::protocoltemplates
