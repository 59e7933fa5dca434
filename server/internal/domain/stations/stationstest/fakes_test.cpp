/*
 * Runs the repository and lock record contracts against the in-memory fakes, then tests what only
 * the fakes have: planted failures, call counts and lost writes. Both registrations happen during
 * static initialisation, ahead of the tests.
 */
#include "server/internal/domain/stations/stationstest/fakes.h"

#include <gtest/gtest.h>

#include "server/internal/domain/stations/stationstest/contract.h"
#include "server/internal/domain/stations/stationstest/lock_records.h"

namespace veltrano::stations::stationstest {
namespace {

const bool kRegistered =
    (RegisterRepositoryContract("Memory", [] { return std::make_shared<FakeRepository>(); }), true);
const bool kLocksRegistered =
    (RegisterLockRecordsContract("Memory", [] { return std::make_shared<FakeLockRecords>(); }), true);

TEST(FakeRepository, FailureHookFailsOnlyItsOperation) {
  const tenant::ID t = tenant::MustParse("apotheke-nord");
  FakeRepository repo;
  const veltrano::Error boom = errors::New("table gone");
  repo.FailWith(FakeRepository::Op::kRegister, boom);
  auto s = repo.Register(Context(), t, {"", "Theke"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), boom));
  // Table reads past List, so this check neither trips a planted failure nor adds to the call
  // counts below.
  EXPECT_TRUE(repo.Table(t).empty());
  EXPECT_TRUE(repo.List(Context(), t));
  EXPECT_EQ(repo.Calls(FakeRepository::Op::kRegister), 1);
  EXPECT_EQ(repo.Calls(FakeRepository::Op::kList), 1);
}

TEST(FakeLockRecords, LostPutsMoveTheRevisionOn) {
  const tenant::ID t = tenant::MustParse("apotheke-nord");
  FakeLockRecords records;
  LockRecord r;
  r.Order = "1001";
  r.Holds = 1;
  records.LoseNextPuts(1);
  // This Put would succeed at revision 0, but the hook makes it lose and moves the stored revision
  // from 0 to 1.
  const veltrano::Error lost = records.Put(Context(), t, r, 0);
  EXPECT_TRUE(errors::Is(lost, kErrLockConflict));
  EXPECT_NE(lost, kErrLockConflict);  // wrapped
  EXPECT_EQ(records.Stored(t, "1001").first.Holds, 0);
  // The hook is used up, so this is an ordinary conflict: the caller still says 0 while the store
  // is at 1. The next Put says 1, wins and leaves revision 2.
  EXPECT_TRUE(errors::Is(records.Put(Context(), t, r, 0), kErrLockConflict));
  ASSERT_FALSE(records.Put(Context(), t, r, 1));
  EXPECT_EQ(records.Stored(t, "1001"), (std::pair<LockRecord, Revision>{r, 2}));
  const veltrano::Error boom = errors::New("store gone");
  records.FailWith(FakeLockRecords::Op::kAll, boom);
  EXPECT_EQ(records.All(Context(), t).error(), boom);
  EXPECT_TRUE(records.Get(Context(), t, "1001"));
  // The lost, the conflicting and the successful Put all count.
  EXPECT_EQ(records.Calls(FakeLockRecords::Op::kPut), 3);
}

}  // namespace
}  // namespace veltrano::stations::stationstest
