// Lock records in memory for tests: a revision per record, conditional writes, and hooks that make the
// next writes lose their race or fail.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "server/internal/domain/stations/locks.h"

namespace veltrano::stations::stationstest {

class FakeLockRecords final : public LockRecords {
 public:
  enum class Op { kAll, kGet, kPut };

  // The next n Puts lose against another writer: each answers a wrapped kErrLockConflict, and the
  // stored revision moves on as if someone else had written.
  void LoseNextPuts(int n);
  // Every later call of op fails with err (none restores the operation).
  void FailWith(Op op, veltrano::Error err);
  int Calls(Op op) const;
  // The stored record and its revision, read without going through Get (revision 0: none).
  std::pair<LockRecord, Revision> Stored(const tenant::ID& pharmacy, const std::string& order) const;
  // Stores a record as it is, as another registry or an older program would have.
  void Seed(const tenant::ID& pharmacy, const LockRecord& record);

  Result<std::vector<LockRecord>> All(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<std::pair<LockRecord, Revision>> Get(const Context& ctx, const tenant::ID& pharmacy,
                                              const std::string& order) override;
  [[nodiscard]] veltrano::Error Put(const Context& ctx, const tenant::ID& pharmacy, const LockRecord& record,
                                    Revision revision) override;

 private:
  using Key = std::pair<std::string, std::string>;
  veltrano::Error enter(Op op);

  mutable std::mutex mu_;
  std::map<Key, std::pair<LockRecord, Revision>> records_;
  std::map<Op, veltrano::Error> fail_;
  std::map<Op, int> calls_;
  int lose_ = 0;
};

// Makes a LockRecords for one test; nullptr skips the test.
using LockRecordsFactory = std::function<std::shared_ptr<LockRecords>()>;

// Registers the contract every LockRecords keeps as "<prefix>LockRecordsContract.<case>". Call before
// the tests run. Every test uses pharmacies of its own.
void RegisterLockRecordsContract(const std::string& prefix, const LockRecordsFactory& factory);

}  // namespace veltrano::stations::stationstest
