// Package splits: one order position dispensed in several packages, each weighed against its own target.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/weighing/record.h"
#include "server/internal/domain/weighing/weighing.h"

namespace veltrano::weighing {

// Returned by the editing caller once the order's protocol is filed: its split can no longer change.
inline const veltrano::Error kErrSplitFiled =
    errors::New("weighing: the order's filling protocol is filed; its packages are on record");

inline constexpr std::string_view kCodeSplitPosition = "order.package_split_position";
inline constexpr std::string_view kCodeSplitSum = "order.package_split_sum";
inline constexpr std::string_view kCodeOutOfRange = "validation.out_of_range";

inline constexpr std::size_t kMaxSplitPackages = 10;

// What an operator asks for one position (Line counted from 0).
struct RequestedSplit {
  int Line = 0;
  std::vector<Mass> Packages;
};

// An accepted split of one position; the package targets add up to Target.
struct PositionSplit {
  int Line = 0;
  std::string Name;
  Mass Target;
  std::vector<Mass> Packages;

  friend bool operator==(const PositionSplit&, const PositionSplit&) = default;
};

// The stored split of one order.
struct PackageSplit {
  std::vector<PositionSplit> Positions;
  std::string ChangedBy;
  std::string ChangedByName;
  time::Time ChangedAt;

  // A copy of order with every split that still matches its position applied; the rest is skipped.
  weighing::Order Apply(const weighing::Order& order) const;
};

// One reason why a requested split was refused.
struct SplitFault {
  int Line = 0;
  std::string Code;
  int Min = 0;
  int Max = 0;

  friend bool operator==(const SplitFault&, const SplitFault&) = default;
};

// The refusal of a requested split with every fault, in the order the requests were checked.
class SplitRefusal final : public ErrorNode {
 public:
  std::vector<SplitFault> Faults;

  SplitRefusal() = default;
  explicit SplitRefusal(std::vector<SplitFault> faults) : Faults(std::move(faults)) {}

  std::string Message() const override;
  std::string TypeName() const override { return "*weighing.SplitRefusal"; }
  operator veltrano::Error() const { return MakeError<SplitRefusal>(*this); }  // NOLINT: implicit on purpose
};

// The accepted splits, or the faults; one of the two is always empty.
std::pair<std::vector<PositionSplit>, std::vector<SplitFault>> SplitPositions(
    const std::vector<RequestedSplit>& requests, const weighing::Order& order);

namespace detail {
// The record packages of position (counted from 1) from the line's package targets and its capture.
Result<std::vector<RecordPackage>> buildPackages(int position, const Item& item, const ItemCapture& capture);
}  // namespace detail

}  // namespace veltrano::weighing
