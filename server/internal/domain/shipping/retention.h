// Label retention and the shipping operator log: how long labels keep their documents and markers, the
// conditional label writes of the sweep, and the per-pharmacy tally of dispatches by operator.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/shipping/coordinator.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shipping {

// What a sweep does with one label.
enum class RetentionAction : std::uint8_t { kKeep = 0, kCompact = 1, kDelete = 2 };

// "keep", "compact", "delete"; "keep" for any other value.
std::string String(RetentionAction a);

struct RetentionPolicy {
  time::Duration Payload{};  // a label keeps its document this long
  time::Duration Marker{};   // after this a label or marker is deleted

  // Zero or less gives the default period; a marker period shorter than the payload's becomes equal.
  RetentionPolicy Normalized() const;
  // The action for the label at now under the normalised policy; a label of unknown age (no creation
  // time, or one after now) loses its document and is kept as a marker.
  RetentionAction Decide(time::Time now, const Label& label) const;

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

// The counts of one sweep: stored labels, then recovery entries.
struct SweepReport {
  std::int64_t Kept = 0;
  std::int64_t Compacted = 0;
  std::int64_t Deleted = 0;
  std::int64_t Failed = 0;
  std::int64_t RecoveryKept = 0;
  std::int64_t RecoveryCompacted = 0;
  std::int64_t RecoveryDeleted = 0;
  std::int64_t RecoveryFailed = 0;

  friend bool operator==(const SweepReport&, const SweepReport&) = default;
};

// Applies the retention rule to one pharmacy's labels and recovery entries.
class Sweeper {
 public:
  // Every write is conditional on the version listed, so a label changed meanwhile is never overwritten;
  // single failures are counted, never returned. A claim is never touched.
  Result<SweepReport> Sweep(const Context& ctx, const tenant::ID& tenant, time::Time now) const;

  const RetentionPolicy& Policy() const { return policy_; }

 private:
  friend Result<Sweeper> NewSweeper(std::shared_ptr<RetentionLabelRepository> labels,
                                    std::shared_ptr<RecoveryRepository> recovery, time::Duration payload,
                                    time::Duration marker);
  Sweeper() = default;

  std::shared_ptr<RetentionLabelRepository> labels_;
  std::shared_ptr<RecoveryRepository> recovery_;  // may be absent
  RetentionPolicy policy_;
};

// Refuses a missing label repository; the recovery repository may be absent.
Result<Sweeper> NewSweeper(std::shared_ptr<RetentionLabelRepository> labels,
                           std::shared_ptr<RecoveryRepository> recovery, time::Duration payload, time::Duration marker);

// Most rows of an operator table.
inline constexpr std::size_t kMaxOperators = 50;
// Longest operator name, in characters.
inline constexpr std::size_t kMaxOperatorNameRunes = 80;

// The trimmed name; nullopt when it is empty, longer than 80 characters, or holds an undecodable byte,
// U+FFFD, a control or format character, a surrogate or a line or paragraph separator.
std::optional<std::string> NormalizeOperatorName(std::string_view text);
// The person-name folds of both are equal.
bool SameOperatorName(std::string_view a, std::string_view b);

// The per-pharmacy tally of who shipped how many orders.
class OperatorLog {
 public:
  explicit OperatorLog(std::shared_ptr<OperatorLogRepository> repo) : repo_(std::move(repo)) {}

  // Counts one shipment of the operator. Not recorded, without error, for an unusable name or a full
  // table without the operator; then nothing is written. Rows older than maxAge (0 or less: 180 days)
  // drop out.
  Result<bool> Record(const Context& ctx, const tenant::ID& tenant, std::string_view name, time::Duration maxAge,
                      time::Time now) const;
  // The table, most shipments first; "authz.forbidden" when not allowed.
  Result<std::vector<OperatorRow>> All(const Context& ctx, const tenant::ID& tenant, bool allowed) const;

 private:
  std::shared_ptr<OperatorLogRepository> repo_;
};

OperatorLog NewOperatorLog(std::shared_ptr<OperatorLogRepository> repo);

}  // namespace veltrano::shipping
