/*
 * Keeps lock records in a map keyed by pharmacy and order, each with a revision that grows by one
 * on every write. Put compares the caller's revision with the stored one and writes under the same
 * lock, so of two writers that read the same revision only one succeeds. Planted failures come
 * first, then the context, then planted lost races, then the real comparison.
 */
#include "server/internal/domain/stations/stationstest/lock_records.h"

namespace veltrano::stations::stationstest {

void FakeLockRecords::LoseNextPuts(int n) {
  std::lock_guard lock(mu_);
  // Sets the number still to lose and does not add to it, so 0 cancels what is left.
  lose_ = n;
}

void FakeLockRecords::FailWith(Op op, veltrano::Error err) {
  std::lock_guard lock(mu_);
  fail_[op] = std::move(err);
}

int FakeLockRecords::Calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::pair<LockRecord, Revision> FakeLockRecords::Stored(const tenant::ID& pharmacy, const std::string& order) const {
  std::lock_guard lock(mu_);
  auto it = records_.find({pharmacy.String(), order});
  if (it == records_.end()) {
    LockRecord none;
    none.Order = order;
    return {none, 0};
  }
  return it->second;
}

void FakeLockRecords::Seed(const tenant::ID& pharmacy, const LockRecord& record) {
  std::lock_guard lock(mu_);
  // Indexing creates a missing slot with revision 0, so a first Seed ends at 1. Seed checks no
  // revision and goes round the counts and planted failures.
  auto& slot = records_[{pharmacy.String(), record.Order}];
  slot = {record, slot.second + 1};
}

// Called with mu_ held.
veltrano::Error FakeLockRecords::enter(Op op) {
  ++calls_[op];
  auto it = fail_.find(op);
  return it == fail_.end() ? veltrano::Error() : it->second;
}

Result<std::vector<LockRecord>> FakeLockRecords::All(const Context& ctx, const tenant::ID& pharmacy) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kAll)) return Fail(err);
  if (veltrano::Error err = ctx.Err()) return Fail(err);
  std::vector<LockRecord> out;
  for (const auto& [key, stored] : records_) {
    // The map holds the records of all pharmacies, so the first half of the key picks out the
    // right ones.
    if (key.first == pharmacy.String()) out.push_back(stored.first);
  }
  return out;
}

Result<std::pair<LockRecord, Revision>> FakeLockRecords::Get(const Context& ctx, const tenant::ID& pharmacy,
                                                             const std::string& order) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kGet)) return Fail(err);
  if (veltrano::Error err = ctx.Err()) return Fail(err);
  auto it = records_.find({pharmacy.String(), order});
  if (it == records_.end()) {
    LockRecord none;
    none.Order = order;
    return std::pair<LockRecord, Revision>{none, 0};
  }
  return it->second;
}

veltrano::Error FakeLockRecords::Put(const Context& ctx, const tenant::ID& pharmacy, const LockRecord& record,
                                     Revision revision) {
  std::lock_guard lock(mu_);
  if (veltrano::Error err = enter(Op::kPut)) return err;
  if (veltrano::Error err = ctx.Err()) return err;
  const Key key{pharmacy.String(), record.Order};
  auto it = records_.find(key);
  // A missing record counts as revision 0, which is why a Put with 0 creates it and fails once it
  // exists.
  const Revision current = it == records_.end() ? 0 : it->second.second;
  // Tested before the revisions are compared, so even a Put with the right revision loses.
  if (lose_ > 0) {
    --lose_;
    auto& slot = records_[key];
    // If the record did not exist, the pretended other writer leaves an empty one behind; it needs
    // its order so that later reads return it properly labelled. An existing record keeps its
    // content and only its revision moves.
    if (slot.second == 0) slot.first.Order = record.Order;
    ++slot.second;
    // Wrapped, so callers must use errors::Is to recognise the conflict; a plain comparison does
    // not match.
    return errors::Errorf("fake lock records: put %q: %w", record.Order, kErrLockConflict);
  }
  if (current != revision) return kErrLockConflict;
  records_[key] = {record, current + 1};
  return {};
}

}  // namespace veltrano::stations::stationstest
