// Specimens ("Muster"): every filling protocol, Defektur and extract document filled with fixed sample
// data under the pharmacy's own letterhead, wording and shelf lives, marked "MUSTER" on every page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "server/internal/documents/documents.h"
#include "server/internal/documents/page/page.h"
#include "server/internal/domain/shelflife/shelflife.h"
#include "server/internal/protocoltemplates/protocoltemplates.h"

namespace veltrano::documents::specimen {

class Kind {
 public:
  constexpr Kind() = default;
  constexpr explicit Kind(std::uint8_t n) : n_(n) {}

  constexpr std::uint8_t Number() const { return n_; }
  // The wire name; empty outside the table.
  std::string String() const;
  // The document's file name without extension; empty outside the table.
  std::string FileName() const;

  friend constexpr bool operator==(Kind, Kind) = default;

 private:
  std::uint8_t n_ = 0;
};

inline constexpr Kind kCompoundingProtocolFlower{1};
inline constexpr Kind kCompoundingProtocolExtract{2};
inline constexpr Kind kBatchPlausibilityFlower{3};
inline constexpr Kind kBatchProductionInstructionFlower{4};
inline constexpr Kind kBatchInspectionInstructionFlower{5};
inline constexpr Kind kBatchProtocolFlower{6};
inline constexpr Kind kBatchTestDocumentFlower{7};
inline constexpr Kind kBatchPlausibilityExtract{8};
inline constexpr Kind kBatchProductionInstructionExtract{9};
inline constexpr Kind kBatchInspectionInstructionExtract{10};
inline constexpr Kind kBatchProtocolExtract{11};
inline constexpr Kind kBatchTestDocumentExtract{12};

// Every kind in table order, 1 to 12.
std::vector<Kind> Kinds();

// The first kind whose wire name equals text byte for byte.
Result<Kind> Parse(std::string_view text);

class UnknownKindError final : public ErrorNode {
 public:
  int Number;

  explicit UnknownKindError(int number) : Number(number) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*specimen.UnknownKindError"; }

  operator veltrano::Error() const { return MakeError<UnknownKindError>(*this); }  // NOLINT: implicit on purpose
};

inline const Error ErrNoClock =
    errors::New("specimen: a specimen document needs the injected clock and the pharmacy's zone");

struct Options {
  page::Pharmacy Pharmacy;
  std::string Pharmacist;
  protocoltemplates::Templates Templates;
  documents::Clock Clock;
  // Used when valid; else 56 days and 3 months.
  shelflife::Period LabelShelfLife;
  shelflife::Period DefekturShelfLife;
};

// The specimen of kind: UnknownKindError for a kind outside the table, ErrNoClock for a zero clock or
// one without zone. The same options give the same bytes.
Result<std::string> Render(Kind kind, const Options& options);

}  // namespace veltrano::documents::specimen
