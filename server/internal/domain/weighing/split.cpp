/*
 * Checks requested package splits of an order, lays stored splits over a copy of the order, and
 * turns captured weights into record packages. SplitPositions gathers the faults of all requests
 * and hands out splits only when there are none. Apply writes matching splits to Item::Packages,
 * and buildPackages takes its targets from that same field, so a split must be applied before a
 * capture is built against it. Sums are compared in whole milligrams, without tolerance.
 */
#include "server/internal/domain/weighing/split.h"

#include <set>

#include "base/format.h"
#include "base/text.h"

namespace veltrano::weighing {

namespace {

SplitFault fault(int line, std::string_view code, int min = 0, int max = 0) {
  return SplitFault{line, std::string(code), min, max};
}

// The fault of one position split into two or more packages, or none.
std::optional<SplitFault> checkPosition(const RequestedSplit& r, const Item& item) {
  if (!item.TargetStated || item.Target.Milligrams() <= 0) return fault(r.Line, kCodeSplitPosition);
  // The count is checked before the weights, so eleven packages of 0 mg report the allowed range 2
  // to 10, not a bad weight.
  if (r.Packages.size() > kMaxSplitPackages)
    return fault(r.Line, kCodeOutOfRange, 2, static_cast<int>(kMaxSplitPackages));
  std::int64_t sum = 0;
  for (const Mass& p : r.Packages) {
    if (p.Milligrams() < 1 || p.Milligrams() > kMaxMilligrams) return fault(r.Line, kCodeOutOfRange);
    sum += p.Milligrams();  // at most ten packages of at most 10 kg each
  }
  if (sum != item.Target.Milligrams()) return fault(r.Line, kCodeSplitSum);
  return std::nullopt;
}

Error atPosition(std::string_view code, int position, Mass measured = Mass()) {
  Error e(code);
  e.Line = position;
  e.Measured = measured;
  return e;
}

}  // namespace

std::string SplitRefusal::Message() const {
  if (Faults.empty()) return "weighing: package split refused";
  return Sprintf("weighing: package split refused at position %d: %s", Faults.front().Line + 1, Faults.front().Code);
}

std::pair<std::vector<PositionSplit>, std::vector<SplitFault>> SplitPositions(
    const std::vector<RequestedSplit>& requests, const weighing::Order& order) {
  std::vector<PositionSplit> accepted;
  std::vector<SplitFault> faults;
  std::set<int> seen;
  for (const auto& r : requests) {
    // A repeated line is a fault even when its first request was fine or asked for one package,
    // since it would be unclear which request counts.
    if (!seen.insert(r.Line).second) {
      faults.push_back(fault(r.Line, kCodeMalformed));
      continue;
    }
    // Comes before the single-package shortcut, so line -1 is a fault even with no packages.
    if (r.Line < 0 || static_cast<std::size_t>(r.Line) >= order.Items.size()) {
      faults.push_back(fault(r.Line, kCodeSplitPosition));
      continue;
    }
    if (r.Packages.size() <= 1) continue;  // one package leaves the position whole
    const Item& item = order.Items[static_cast<std::size_t>(r.Line)];
    if (auto f = checkPosition(r, item)) {
      faults.push_back(*f);
      continue;
    }
    accepted.push_back(PositionSplit{r.Line, item.Name, item.Target, r.Packages});
  }
  // All or nothing: one fault drops the good splits as well.
  if (!faults.empty()) accepted.clear();
  return {std::move(accepted), std::move(faults)};
}

weighing::Order PackageSplit::Apply(const weighing::Order& order) const {
  weighing::Order out = order;
  for (const auto& split : Positions) {
    if (split.Line < 0 || static_cast<std::size_t>(split.Line) >= out.Items.size()) continue;
    Item& item = out.Items[static_cast<std::size_t>(split.Line)];
    // Once the name or target has changed, the stored packages no longer add up to what the
    // position asks for, so it stays as it was.
    if (!item.TargetStated || item.Name != split.Name || item.Target != split.Target) continue;
    item.Packages = split.Packages;
  }
  return out;
}

namespace detail {

Result<std::vector<RecordPackage>> buildPackages(int position, const Item& item, const ItemCapture& capture) {
  const auto& captured = capture.Packages;
  bool changed = false;
  if (!captured.empty()) {
    changed = captured.size() != item.Packages.size();
    // Runs only when the counts agree, which keeps item.Packages[i] in range. A package captured
    // without a target is not compared.
    for (std::size_t i = 0; !changed && i < captured.size(); ++i) {
      changed = captured[i].TargetSet && captured[i].Target != item.Packages[i];
    }
  } else {
    // A single mass for a split line means the capture was made for the whole line. With nothing
    // measured, the packages are still built, without masses.
    changed = !item.Packages.empty() && capture.MeasuredSet;
  }
  if (changed) return Fail(atPosition(kCodePackageSplitChanged, position));
  if (item.Packages.empty()) return std::vector<RecordPackage>{};

  const std::string packmittel(text::TrimSpace(capture.Packmittel));
  const std::string boveda(text::TrimSpace(capture.Boveda));
  std::vector<RecordPackage> out;
  out.reserve(item.Packages.size());
  for (const Mass& target : item.Packages) out.push_back(RecordPackage{target, Mass(), false, packmittel, boveda});

  std::int64_t sum = 0;
  bool every_measured = !captured.empty();
  for (std::size_t i = 0; i < captured.size(); ++i) {
    const PackageCapture& c = captured[i];
    // Checked even when MeasuredSet is false, because the value is copied either way.
    if (c.Measured.Milligrams() < 0 || c.Measured.Milligrams() > kMaxMilligrams) {
      return Fail(atPosition(kCodeWeightInvalid, position, c.Measured));
    }
    out[i].Measured = c.Measured;
    out[i].MeasuredSet = c.MeasuredSet;
    // A blank package value keeps the line's value set above.
    if (const auto p = text::TrimSpace(c.Packmittel); !p.empty()) out[i].Packmittel = std::string(p);
    if (const auto b = text::TrimSpace(c.Boveda); !b.empty()) out[i].Boveda = std::string(b);
    if (c.MeasuredSet) {
      sum += c.Measured.Milligrams();  // each at most 10 kg: no overflow
    } else {
      every_measured = false;
    }
  }
  // A total is compared only when each package was weighed: 10 g, unset and 10 g pass with a total
  // of 29 g. The error carries the sum of the packages, not the stated total.
  if (every_measured && capture.MeasuredSet && sum != capture.Measured.Milligrams()) {
    return Fail(atPosition(kCodeWeightInvalid, position, Mass(sum)));
  }
  return out;
}

}  // namespace detail

}  // namespace veltrano::weighing
