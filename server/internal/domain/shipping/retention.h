// Label retention and the shipping operator log: how long labels keep their documents and markers, the
// conditional label writes of the sweep, and the per-pharmacy tally of dispatches by operator.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shipping {

struct RetentionPolicy {
  time::Duration Payload{};  // a label keeps its document this long
  time::Duration Marker{};   // after this a label or marker is deleted

  friend bool operator==(const RetentionPolicy&, const RetentionPolicy&) = default;
};

// 7 days for documents, 180 days for markers.
inline RetentionPolicy DefaultRetention() {
  return RetentionPolicy{std::chrono::hours(24 * 7), std::chrono::hours(24 * 180)};
}

// The label's stored version is no longer the one read: somebody changed or removed it meanwhile.
inline const veltrano::Error kErrLabelChanged = errors::New("shipping: the label record changed since it was read");

struct OperatorRow {
  std::string Name;
  std::int64_t Shipments = 0;
  time::Time LastAt;

  friend bool operator==(const OperatorRow&, const OperatorRow&) = default;
};

class RetentionLabelRepository {
 public:
  virtual ~RetentionLabelRepository() = default;
  // Deletes the label only while its stored version is revision; a label already gone is success.
  [[nodiscard]] virtual veltrano::Error DeleteIfUnchanged(const Context& ctx, const tenant::ID& tenant,
                                                          const std::string& order, std::int64_t revision) = 0;
  // Every stored label with Revision set to the version read.
  virtual Result<std::vector<Label>> List(const Context& ctx, const tenant::ID& tenant) = 0;
  // Replaces the label only while its stored version is revision; kErrLabelChanged otherwise.
  [[nodiscard]] virtual veltrano::Error StoreIfUnchanged(const Context& ctx, const tenant::ID& tenant,
                                                         const Label& label, std::int64_t revision) = 0;
};

// Changes the tally; may run more than once when the store repeats a conflicting transaction.
using OperatorChange = std::function<std::vector<OperatorRow>(std::vector<OperatorRow> rows)>;

class OperatorLogRepository {
 public:
  virtual ~OperatorLogRepository() = default;
  // The stored table; empty when there is none.
  virtual Result<std::vector<OperatorRow>> Operators(const Context& ctx, const tenant::ID& tenant) = 0;
  // Replaces the stored table whatever it holds.
  [[nodiscard]] virtual veltrano::Error Save(const Context& ctx, const tenant::ID& tenant,
                                             const std::vector<OperatorRow>& rows) = 0;
  // Reads, changes and writes the table in one transaction, so concurrent dispatches all count.
  virtual Result<std::vector<OperatorRow>> Update(const Context& ctx, const tenant::ID& tenant,
                                                  const OperatorChange& change) = 0;
};

}  // namespace veltrano::shipping
