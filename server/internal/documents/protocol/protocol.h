// The flower filling protocol ("Abfüllprotokoll") of one filled prescription: the starting materials
// with their batches and amounts, the patient, the filling, the operator and the pharmacist's release.
// A filed protocol always prints, so generating it cannot fail.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "server/internal/documents/page/page.h"
#include "server/internal/domain/shelflife/shelflife.h"
#include "server/internal/protocoltemplates/protocoltemplates.h"

namespace veltrano::documents::protocol {

struct Package {
  std::optional<double> ExpectedGrams;
  std::optional<double> WeighedGrams;
  std::string PackagingMaterial;
  std::string Boveda;
};

struct Item {
  std::string Name;
  std::optional<double> ExpectedGrams;
  std::optional<double> WeighedGrams;
  std::string BatchNumber;
  std::string PackagingMaterial;
  std::string Boveda;
  std::vector<Package> Packages;
};

struct Signature {
  std::string SignedBy;
  std::string SignedAt;  // RFC 3339
  std::string Algorithm;
  std::string Kind;  // "qes-hba" for a qualified signature with the eHBA, else empty
  std::string ImagePNG;
};

struct Record {
  std::string OrderNumber;
  std::string FirstName;
  std::string LastName;
  std::string ProductName;
  std::optional<double> ExpectedGrams;
  std::optional<double> WeighedGrams;
  std::string BatchNumber;
  std::string RecordedAt;  // RFC 3339
  std::string UseByDate;   // RFC 3339
  std::string PackagingMaterial;
  std::string PackagingInspectionNumber;
  std::optional<int> PackagingUnitCount;
  std::string Boveda;
  std::string CompoundingNumber;  // the order number when empty
  std::string Operator;
  bool NoWeighing = false;
  std::vector<Item> Items;
  std::optional<protocol::Signature> Signature;
};

struct Options {
  page::Pharmacy Pharmacy;
  std::string Pharmacist;  // responsible for the release
  std::string ProductionInstructionNumber;
  std::string Packaging;  // the pharmacy's default packaging material
  bool OmitBoveda = false;
  bool Sample = false;
  bool Demo = false;
  bool Blank = false;  // a working form to fill in by hand
  protocoltemplates::ProductionTemplate Wording;
  time::Time Now;  // printed when not zero
  time::Zone Zone;
  shelflife::Period ShelfLife;
};

// The PDF of the protocol (A4, as many pages as its items need).
std::string Generate(const Record& record, const Options& options);

}  // namespace veltrano::documents::protocol
