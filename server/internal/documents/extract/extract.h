// The documents of an extract run: the filling protocol of a compounding ("Rezeptur") or of a Defektur
// batch, the batch's test document and the production instruction of an extract product type. None of
// them can fail: a filed protocol always prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "server/internal/documents/page/page.h"
#include "server/internal/domain/shelflife/shelflife.h"
#include "server/internal/protocoltemplates/protocoltemplates.h"

namespace veltrano::documents::extract {

struct Release {
  std::string SignedBy;
  std::string SignedAt;  // RFC 3339
  std::string Algorithm;
  std::string ImagePNG;  // a drawn signature
  std::string Type;      // "qes-hba" for a qualified signature with the eHBA
  std::string RestoredNote;
};

struct ProductTypeReference {
  std::string InspectionInstructionNumber;
  std::string ReleasedAt;  // RFC 3339
};

struct Position {
  std::string Name;
  std::string Route;  // "peroral" or "inhalativ"
  bool Herbal = false;
  std::string BatchNumber;
  std::string THC;
  std::string CBD;
  std::optional<double> Target;   // grams
  std::optional<double> Weighed;  // grams
  bool Unread = false;            // weighed, but not read for this position alone
};

struct Compounding {
  std::string Patient;
  std::vector<Position> Positions;
  std::string Packaging;
  bool Blank = false;  // a working form to fill in by hand
};

struct Run {
  std::string BatchNumber;
  std::string Charge;
  std::string ProductName;
  // "inhalation", "peroral" or "none" from a batch; "inhalativ" or a content text from a product type.
  std::string Route;
  std::string THC;
  std::string CBD;
  std::string TargetContent;
  std::optional<double> FillGrams;
  std::optional<int> PackageCount;
  std::optional<double> TotalGrams;
  std::optional<double> CorrectionFactor;
  std::string ProducedAt;   // RFC 3339
  std::string UsableUntil;  // RFC 3339
  std::string Operator;
  std::optional<extract::Release> Release;
  // Present on a Defektur batch; a run without it is a compounding.
  std::optional<extract::ProductTypeReference> ProductTypeReference;
  std::optional<extract::Compounding> Compounding;
};

// The wording groups a document may print; an empty text prints the built-in one.
struct Texts {
  protocoltemplates::ExtractProductionTemplate Production;
  protocoltemplates::InspectionTemplate Inspection;
  protocoltemplates::CompoundingExtractProductionTemplate Compounding;
};

// The product type's own manufacture texts.
struct ManufactureTexts {
  std::string Workplace;
  std::string Technique;
  std::string Steps;
  std::string Storage;
  std::string Warnings;
  std::string ModeOfApplication;
};

struct Options {
  page::Pharmacy Pharmacy;
  std::string PharmacyName;
  std::string Pharmacist;
  bool Sample = false;
  bool Demo = false;
  extract::Texts Texts;
  extract::ManufactureTexts ManufactureTexts;
  std::optional<extract::Release> Release;  // of the production instruction
  std::string DocumentNumber;
  time::Time Now;  // printed when not zero
  time::Zone Zone;
  // Applied to the production time when the run carries no usable-until time.
  shelflife::Period ShelfLife;
};

Texts TemplatesForProduction(const protocoltemplates::ExtractProductionTemplate& group);
Texts TemplatesForInspection(const protocoltemplates::InspectionTemplate& group);
Texts TemplatesForCompounding(const protocoltemplates::CompoundingExtractProductionTemplate& group);

// "Herstellungsprotokoll Rezeptur" without product-type reference, "Herstellungsprotokoll Defektur" with one.
std::string ProductionProtocol(const Run& run, const Options& options);
// "Prüfprotokoll".
std::string TestDocument(const Run& run, const Options& options);
// "Herstellungsanweisung".
std::string ProductionInstruction(const Run& run, const Options& options);

}  // namespace veltrano::documents::extract
