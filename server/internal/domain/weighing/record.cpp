/*
 * Names release kinds, tests a release for emptiness and flattens a record into its list row. A
 * row's RevisionCount and IsLatest keep their defaults, as one record alone cannot tell them.
 */
#include "server/internal/domain/weighing/record.h"

namespace veltrano::weighing {

std::string ToString(ReleaseKind k) {
  switch (k) {
    case ReleaseKind::kInternal: return "internal-release";
    case ReleaseKind::kQESHBA: return "qes-hba";
    case ReleaseKind::kDrawn: return "drawn";
    default: return "unknown";
  }
}

bool Release::IsZero() const {
  return !Account && !Drawing && PayloadVersion == 0 && Kind == ReleaseKind::kUnknown && Algorithm.empty() &&
         Value.empty() && SignedBy.empty() && SignedAt.IsZero() && Container == signatures::Container{} && !Certificate;
}

Summary Record::Summarise() const {
  Summary s;
  s.Revision = Revision;
  s.Order = Order.String();
  s.Customer = Customer.FullName();
  s.Measured = Measured;
  s.Target = Comparison.Target;
  s.Status = Comparison.Status;
  // The first item with a batch decides: "", "B7", "B9" gives "B7", and no batch at all leaves the
  // row's empty.
  for (const auto& item : Items) {
    if (!item.BatchNumber.empty()) {
      s.BatchNumber = item.BatchNumber;
      break;
    }
  }
  s.Boveda = Boveda;
  s.RecordedAt = RecordedAt;
  s.Release = Release.listed();
  return s;
}

}  // namespace veltrano::weighing
