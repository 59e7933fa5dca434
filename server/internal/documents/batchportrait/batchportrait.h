// The two Defektur documents of a flower batch: the production protocol and the test protocol. Both
// print the whole portrait of the batch; neither can fail, since a filed batch always prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "server/internal/documents/page/page.h"
#include "server/internal/protocoltemplates/protocoltemplates.h"

namespace veltrano::documents::batchportrait {

enum class SignatureKind : std::uint8_t {
  kPlain = 0,      // drawn when an image is present, else an internal release
  kQualified = 1,  // a qualified electronic signature with the eHBA
};

struct Signature {
  std::string SignedBy;
  std::string SignedAt;  // RFC 3339
  SignatureKind Kind = SignatureKind::kPlain;
  std::string ImagePNG;
  std::string RestoredNote;
};

struct ProductTypeReference {
  std::string PlausibilityDocumentNumber;
  std::string ProductionInstructionNumber;
  std::string TestInstructionNumber;
  std::string ReleasedAt;  // RFC 3339
};

// The flower batch as its documents show it.
struct Portrait {
  std::string BatchNumber;
  std::string Charge;
  std::string ProductName;
  std::optional<double> FillGrams;
  std::optional<int> PackageCount;
  std::optional<double> TotalGrams;
  std::string CorrectionFactor;  // as stored
  std::string ProducedAt;        // RFC 3339
  std::string UsableUntil;       // RFC 3339
  std::string Operator;
  std::string StorageLocation;
  std::string Scale;
  std::vector<double> WeighedGrams;
  std::optional<batchportrait::Signature> Signature;
  std::optional<batchportrait::ProductTypeReference> ProductTypeReference;
};

struct Options {
  page::Pharmacy Pharmacy;
  std::string PharmacyName;
  // The flower inspection group: it carries the production texts, the in-process controls and the
  // release heading as well.
  protocoltemplates::InspectionTemplate Wording;
  time::Time Now;  // printed when not zero
  time::Zone Zone;
  bool Sample = false;  // "MUSTER" on every page
};

// "Herstellungsprotokoll Defektur".
std::string FlowerProductionProtocol(const Portrait& portrait, const Options& options);
// "Prüfprotokoll Defektur".
std::string FlowerTestProtocol(const Portrait& portrait, const Options& options);

}  // namespace veltrano::documents::batchportrait
