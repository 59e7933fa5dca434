// The one-time documents of a Defektur product type: its plausibility check, production instruction
// and inspection instruction, each with the product profile and the pharmacist's approval. None can fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/internal/documents/page/page.h"
#include "server/internal/domain/products/products.h"
#include "server/internal/protocoltemplates/protocoltemplates.h"

namespace veltrano::documents::producttype {

struct Approval {
  std::string SignedBy;
  std::string SignedAt;  // as it prints ("05.03.2025")
  bool Qualified = false;
  bool CoversProfile = false;  // releases before the profile was signed along do not
};

struct Options {
  page::Pharmacy Pharmacy;
  std::string Pharmacist;
  bool Sample = false;  // "MUSTER" on every page
  // The inspection group of the product's family: its headings and the release heading.
  protocoltemplates::InspectionTemplate Wording;
  products::Content Content;
  products::Profile Profile;
  std::int64_t TotalMilligrams = 0;
  std::optional<producttype::Approval> Approval;
  std::string ProductName;
  std::string DocumentNumber;
  std::string Date;  // as it prints
};

// "Plausibilitätsprüfung".
std::string PlausibilityCheck(const Options& options);
// "Herstellungsanweisung".
std::string ProductionInstruction(const Options& options);
// "Prüfanweisung".
std::string InspectionInstruction(const Options& options);

}  // namespace veltrano::documents::producttype
