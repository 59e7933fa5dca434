/*
 * Holds the behaviour a LockRecords store must show, above all its optimistic concurrency. A
 * reader gets a record with its revision, and a Put succeeds only if it names the revision still
 * stored, with 0 standing for no record yet. The cases check this one call at a time and then with
 * several threads, and RegisterLockRecordsContract turns them into gtest tests. They treat a
 * revision as opaque: it must change with a write, but no particular numbers are expected.
 */
#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/domain/stations/stationstest/lock_records.h"
#include "server/internal/domain/stations/stationstest/suite.h"

namespace veltrano::stations_lock_contract_detail {
namespace {

using namespace veltrano::stations;

tenant::ID freshPharmacy() { return stations::stationstest::detail::FreshPharmacy("locks"); }

// Microsecond instants, so that a store that keeps microseconds reads them back unchanged.
const time::Time kAt = time::Date(2026, 3, 1, 9, 30, 15, 123456000);

// Gives the fields non-default values, so that a store which drops one of them fails the
// comparison in the round trip.
LockRecord full(const std::string& order) {
  LockRecord r;
  r.Order = order;
  r.Holder = Holder{MustStationID("theke"), "Theke", "status", "u-17", "Anna Weber"};
  // Differs from Since by five seconds, so a store that mixes up the two instants is noticed.
  r.ClaimedAt = kAt.Add(std::chrono::seconds(5));
  r.LeaseID = "lease-0f3a";
  r.Since = kAt;
  r.Process = true;
  r.Holds = 3;
  return r;
}

void MissingRecordReadsAsRevisionZero(LockRecords& records) {
  auto got = records.Get(Context(), freshPharmacy(), "A-1001");
  ASSERT_TRUE(got) << got.error().Text();
  // A missing record is not an error: it reads as a default record that carries the order asked
  // for.
  LockRecord only;
  only.Order = "A-1001";
  EXPECT_EQ(got->first, only);
  EXPECT_EQ(got->second, 0);
}

void RoundTripKeepsEveryField(LockRecords& records) {
  const tenant::ID t = freshPharmacy();
  const LockRecord r = full("A-1001 ä");
  ASSERT_FALSE(records.Put(Context(), t, r, 0));
  auto got = records.Get(Context(), t, r.Order);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->first, r);
  // Zero is reserved for a missing record, so a stored one must not have it.
  EXPECT_NE(got->second, 0);
  // Only the order is set, so writing this clears the holder, the lease and the count. The record
  // stays stored, with a new revision, and is not deleted.
  LockRecord released;
  released.Order = r.Order;
  ASSERT_FALSE(records.Put(Context(), t, released, got->second));
  auto again = records.Get(Context(), t, r.Order);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->first, released);
  EXPECT_TRUE(again->first.Released());
  EXPECT_NE(again->second, got->second);
}

void StaleRevisionsLose(LockRecords& records) {
  const tenant::ID t = freshPharmacy();
  const LockRecord r = full("1002");
  ASSERT_FALSE(records.Put(Context(), t, r, 0));
  // A second creation and a write under an old revision both lose.
  EXPECT_TRUE(errors::Is(records.Put(Context(), t, r, 0), kErrLockConflict));
  const Revision first = records.Get(Context(), t, r.Order)->second;
  LockRecord next = r;
  // The changed count tells the two writes apart: 4 at the end shows that the stale Put below,
  // which carries 3, did not get through.
  next.Holds = 4;
  ASSERT_FALSE(records.Put(Context(), t, next, first));
  EXPECT_TRUE(errors::Is(records.Put(Context(), t, r, first), kErrLockConflict));
  EXPECT_EQ(records.Get(Context(), t, r.Order)->first.Holds, 4);
}

void ConcurrentWritersLoseNoUpdate(LockRecords& records) {
  const tenant::ID t = freshPharmacy();
  constexpr int kWriters = 6;
  // gtest's fatal assertions would only leave the lambda, so the threads count unexpected errors
  // here and the main thread checks the sum.
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&] {
        // Read, add one, write back under the revision read. A conflict means another writer came
        // first, so the loop reads again; success or any other error ends the thread.
        for (;;) {
          auto got = records.Get(Context(), t, "1003");
          if (!got) {
            ++failures;
            return;
          }
          // The first writer meets no record and starts from 0 holds at revision 0, so creation
          // goes through the same race as an update.
          LockRecord next = got->first;
          next.Holds += 1;
          Error err = records.Put(Context(), t, next, got->second);
          if (!err) return;
          if (!errors::Is(err, kErrLockConflict)) {
            ++failures;
            return;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  // Six writers each add one, so the count must be 6; a store that let a stale Put through would
  // end lower. The threads have been joined at the end of the block above.
  EXPECT_EQ(records.Get(Context(), t, "1003")->first.Holds, kWriters);
}

void AllListsEveryRecordOfThePharmacy(LockRecords& records) {
  const tenant::ID t = freshPharmacy();
  const tenant::ID other = freshPharmacy();
  LockRecord released;
  // A released record is stored like any other, and All must list it too.
  released.Order = "2";
  ASSERT_FALSE(records.Put(Context(), t, full("1"), 0));
  ASSERT_FALSE(records.Put(Context(), t, released, 0));
  ASSERT_FALSE(records.Put(Context(), other, full("3"), 0));
  auto all = records.All(Context(), t);
  ASSERT_TRUE(all) << all.error().Text();
  std::vector<std::string> orders;
  for (const auto& r : *all) orders.push_back(r.Order);
  // The contract promises no order for All, so the result is sorted before it is compared.
  std::sort(orders.begin(), orders.end());
  EXPECT_EQ(orders, (std::vector<std::string>{"1", "2"}));
  auto none = records.All(Context(), freshPharmacy());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Order "1" exists only in the first pharmacy; the other one must see it as missing.
  EXPECT_EQ(records.Get(Context(), other, "1")->second, 0);
}

using Case = stations::stationstest::detail::Case<LockRecords>;

}  // namespace
}  // namespace veltrano::stations_lock_contract_detail

namespace veltrano::stations::stationstest {

void RegisterLockRecordsContract(const std::string& prefix, const LockRecordsFactory& factory) {
  using namespace stations_lock_contract_detail;
  const std::pair<const char*, Case> cases[] = {
      {"MissingRecordReadsAsRevisionZero", MissingRecordReadsAsRevisionZero},
      {"RoundTripKeepsEveryField", RoundTripKeepsEveryField},
      {"StaleRevisionsLose", StaleRevisionsLose},
      {"ConcurrentWritersLoseNoUpdate", ConcurrentWritersLoseNoUpdate},
      {"AllListsEveryRecordOfThePharmacy", AllListsEveryRecordOfThePharmacy},
  };
  detail::RegisterCases<LockRecords>(prefix + "LockRecordsContract", factory, cases);
}

}  // namespace veltrano::stations::stationstest
