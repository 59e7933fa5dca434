/*
 * Checks the lock registry against a fake record store: a test seeds records or calls the
 * registry, then compares the returned value with the stored record, its revision or the number of
 * store calls. Since the registry takes the time as an argument, tests state it as an offset from
 * one fixed instant and reach an expiry to the nanosecond without waiting. Order locks, print
 * leases and process locks share one record per order, so many cases ask what one kind does when
 * it meets another. Refusals must also leave the store as it was, which unchanged revisions,
 * records or call counts show.
 */
#include "server/internal/domain/stations/locks.h"

#include <gtest/gtest.h>

#include "server/internal/domain/stations/stationstest/lock_records.h"

namespace veltrano::stations {
namespace {

using stationstest::FakeLockRecords;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Op = FakeLockRecords::Op;

// The base instant has to be non-zero: a zero ClaimedAt means released, and a zero current time is
// refused.
const time::Time T = time::Date(2026, 3, 1, 9, 0, 0);

// The label follows from the station, so two holders of one station with different users differ
// only in UserID. That lets a test tell a rule about the station from one about the station and
// the user.
Holder holderOf(const char* station, const char* user = "u-1") {
  return Holder{MustStationID(station), std::string(station) + " label", "status", user, "Anna Weber"};
}

// A and B differ in station but share user u-1, so a refusal between them cannot come from the
// user.
const Holder A = holderOf("theke");
const Holder B = holderOf("waage");

// Since equals ClaimedAt, as after a first claim. A test that expects a refreshed lock has to set
// Since back to the original start itself.
LockRecord orderLock(const Holder& h, time::Time claimed, std::int64_t holds = 1) {
  LockRecord r;
  r.Order = "1001";
  r.Holder = h;
  r.ClaimedAt = claimed;
  r.Since = claimed;
  r.Holds = holds;
  return r;
}

// The LeaseID field holds the token here, and Process is what separates this record from a print
// lease. It also selects the 120 s time to live instead of 300 s.
LockRecord processLock(const Holder& h, time::Time claimed) {
  LockRecord r = orderLock(h, claimed, 0);
  r.Process = true;
  r.LeaseID = "token-1";
  return r;
}

// A lease id with Process left false makes the record a print lease, which lives 300 s like an
// order lock.
LockRecord printLease(const Holder& h, time::Time claimed) {
  LockRecord r = orderLock(h, claimed, 0);
  r.LeaseID = "lease-x";
  return r;
}

// A release keeps nothing but the order number. Comparing whole records with this one therefore
// catches a holder, start, token or hold count left behind.
LockRecord releasedRecord(const std::string& order = "1001") {
  LockRecord r;
  r.Order = order;
  return r;
}

// Null for any other kind of error, which lets a test tell a refusal from a validation or store
// failure.
const LockError* lockError(const Error& err) { return errors::As<LockError>(err); }

// A lease without an id, as a caller could build one.
Lease leaseWithoutID(std::string order, StationID station) {
  // The id is private and only LockRegistry is a friend, so a lease built here keeps an empty id
  // and IsZero() is true for it.
  Lease l;
  l.Order = std::move(order);
  l.Station = std::move(station);
  return l;
}

// GoogleTest builds a new fixture for each test, so the store starts empty and the first minted id
// is "lease-1".
class LocksTest : public ::testing::Test {
 protected:
  const tenant::ID pharmacy = tenant::MustParse("apotheke-nord");
  std::shared_ptr<FakeLockRecords> records = std::make_shared<FakeLockRecords>();
  int minted = 0;
  // Must stay declared after records: members are initialised in declaration order, and the
  // registry takes its copy of the pointer here. A test that replaces records has to build a new
  // registry too, or the old one keeps writing to the old store.
  LockRegistry registry =
      NewLockRegistry(records, [this]() -> Result<std::string> { return "lease-" + std::to_string(++minted); });

  // Looks into the fake directly, past the registry. The call counts in these tests rely on this
  // not being counted as a Get.
  LockRecord stored(const std::string& order = "1001") const { return records->Stored(pharmacy, order).first; }
  // 0 for an order that was never written, so it also proves that a call stored nothing at all.
  Revision revision(const std::string& order = "1001") const { return records->Stored(pharmacy, order).second; }
};

// Walks one claim through the states a record can be in, on both sides of each time limit. An
// order lock is still live at exactly 300 s and gone one nanosecond later; a process lock does the
// same at 120 s.
TEST_F(LocksTest, ClaimTimeline) {
  struct Case {
    const char* name;
    std::optional<LockRecord> seeded;
    Holder claimer;
    time::Time now;
    std::optional<Holder> refusedBy;  // set with refused: the named holder
    bool refused;
    bool refreshed;
    std::optional<LockRecord> after;  // absent: nothing written
  };
  // The older stored form, without a start and with a hold count of 0.
  LockRecord old = orderLock(A, T, 0);
  old.Since = time::Time();
  // What a claim at T+10 makes of the older record: the count of 0 is read as 1 and rises to 2,
  // and the start is filled in from the old ClaimedAt, T.
  LockRecord oldNested = orderLock(A, T + seconds(10), 2);
  oldNested.Since = T;
  // A claim at T on the station's own lock dated T+100 adds a hold but must not move ClaimedAt
  // back, which would shorten the lock from T+400 to T+300.
  LockRecord futureNested = orderLock(A, T + seconds(100), 2);
  // A record dated ahead of now, as from a clock running fast, counts as live when it is 100 s
  // ahead but not when it is 301 s ahead, beyond the time to live. Without that limit a badly
  // wrong clock could block an order for far longer than 300 s.
  const Case cases[] = {
      {"free", std::nullopt, A, T, std::nullopt, false, false, orderLock(A, T)},
      {"released", releasedRecord(), A, T, std::nullopt, false, false, orderLock(A, T)},
      {"own lock at the last moment", orderLock(A, T), holderOf("theke", "u-2"), T + seconds(300), std::nullopt, false,
       true,
       [&] {
         // For an order lock the station alone decides: another user of the same station continues
         // it, becomes the stored holder and raises the count from 1 to 2, while the start stays
         // T.
         LockRecord r = orderLock(holderOf("theke", "u-2"), T + seconds(300), 2);
         r.Since = T;
         return r;
       }()},
      {"other station at the last moment", orderLock(A, T), B, T + seconds(300), A, true, false, std::nullopt},
      {"other station once expired", orderLock(A, T), B, T + seconds(300) + nanoseconds(1), std::nullopt, false, false,
       orderLock(B, T + seconds(300) + nanoseconds(1))},
      {"older record without start", old, A, T + seconds(10), std::nullopt, false, true, oldNested},
      {"other station's process lock", processLock(A, T), B, T + seconds(120), A, true, false, std::nullopt},
      {"expired process lock", processLock(A, T), B, T + seconds(120) + nanoseconds(1), std::nullopt, false, false,
       orderLock(B, T + seconds(120) + nanoseconds(1))},
      {"own process lock", processLock(A, T), holderOf("theke", "u-9"), T + seconds(60), std::nullopt, false, true,
       std::nullopt},
      {"print lease", printLease(A, T), A, T + seconds(10), std::nullopt, true, false, std::nullopt},
      {"other station's claim ahead", orderLock(A, T + seconds(100)), B, T, A, true, false, std::nullopt},
      {"other station's claim too far ahead", orderLock(A, T + seconds(301)), B, T, std::nullopt, false, false,
       orderLock(B, T)},
      {"own claim ahead", orderLock(A, T + seconds(100)), A, T, std::nullopt, false, true, futureNested},
      {"own claim too far ahead", orderLock(A, T + seconds(301)), A, T, std::nullopt, false, false, orderLock(A, T)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    records = std::make_shared<FakeLockRecords>();
    // No mint function is needed, since order claims store an empty lease id.
    registry = NewLockRegistry(records, nullptr);
    if (c.seeded) records->Seed(pharmacy, *c.seeded);
    // Taken after seeding, because the check below compares against the seeded record's revision,
    // not against an empty store.
    const Revision before = revision();
    auto claim = registry.Claim(Context(), pharmacy, "1001", c.claimer, c.now);
    if (c.refused) {
      ASSERT_FALSE(claim);
      const LockError* e = lockError(claim.error());
      ASSERT_NE(e, nullptr) << claim.error().Text();
      EXPECT_EQ(e->Code, "resource.locked");
      EXPECT_EQ(e->HeldBy, c.refusedBy);
      // The start is reported only together with a named holder. A print lease is not named, so
      // its refusal carries the zero time even though the record has a start.
      EXPECT_EQ(e->Since, c.refusedBy ? c.seeded->Since : time::Time());
    } else {
      ASSERT_TRUE(claim) << claim.error().Text();
      EXPECT_EQ(claim->Refreshed, c.refreshed);
    }
    if (c.after) {
      EXPECT_EQ(stored(), *c.after);
      ASSERT_TRUE(claim);
      EXPECT_EQ(claim->Lock.ClaimedAt, c.after->ClaimedAt);
      EXPECT_EQ(claim->Lock.Since, c.after->Since);
      // The expiry counts from the stored ClaimedAt, not from the time of the call: the own claim
      // 100 s ahead gives T+400.
      EXPECT_EQ(claim->Lock.ExpiresAt, c.after->ClaimedAt + seconds(300));
      EXPECT_FALSE(claim->Lock.Process || claim->Lock.Leased);
    } else {
      // Covers refusals and also the claim under the station's own process lock, which succeeds as
      // refreshed without a write.
      EXPECT_EQ(revision(), before) << "nothing is written";
    }
  }
}

// An order claim inside the station's own process lock rides on that lock. If giving the claim
// back released it, the multi-step work around it would lose its protection midway.
TEST_F(LocksTest, OwnProcessLockCoversTheClaimAndIsNotGivenBack) {
  records->Seed(pharmacy, processLock(A, T));
  auto claim = registry.Claim(Context(), pharmacy, "1001", A, T + seconds(60));
  ASSERT_TRUE(claim);
  EXPECT_TRUE(claim->Lock.Process);
  // Still the seeded expiry. A renewal by the claim at T+60 would have shown T+180.
  EXPECT_EQ(claim->Lock.ExpiresAt, T + seconds(120));
  const int gets = records->Calls(Op::kGet);
  auto back = registry.ReleaseClaim(Context(), pharmacy, *claim);
  ASSERT_TRUE(back);
  EXPECT_FALSE(*back);
  // The claim itself says that it came from a process lock, so the give-back is decided without
  // reading the store.
  EXPECT_EQ(records->Calls(Op::kGet), gets);
  EXPECT_EQ(stored(), processLock(A, T));
}

// Each claim of the same station adds a hold and each give-back removes one, so inner work that
// finishes first cannot release the order under the outer work.
TEST_F(LocksTest, NestedClaimsNeedAGiveBackEach) {
  auto first = registry.Claim(Context(), pharmacy, "1001", A, T);
  auto second = registry.Claim(Context(), pharmacy, "1001", A, T + seconds(5));
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(first->Refreshed);
  EXPECT_TRUE(second->Refreshed);
  EXPECT_EQ(second->Lock.Since, T);

  auto refused = registry.Claim(Context(), pharmacy, "1001", B, T + seconds(6));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "order \"1001\" is locked by station \"theke\"");
  // Others see the start of the whole holding, T, not the refresh at T+5.
  EXPECT_EQ(lockError(refused.error())->Since, T);

  // False means that the order is still held, not that the call failed: the count went from 2 to
  // 1.
  EXPECT_FALSE(registry.ReleaseClaim(Context(), pharmacy, *second).value());
  EXPECT_EQ(stored().Holds, 1);
  EXPECT_TRUE(registry.ReleaseClaim(Context(), pharmacy, *first).value());
  EXPECT_EQ(stored(), releasedRecord());
  // A give-back too many finds a released record and changes nothing, so the count cannot drop
  // below zero and B can claim next.
  EXPECT_FALSE(registry.ReleaseClaim(Context(), pharmacy, *first).value());
  EXPECT_TRUE(registry.Claim(Context(), pharmacy, "1001", B, T + seconds(7)));
}

// ReleaseClaim takes no current time and so cannot judge expiry. It has to recognise the holding
// itself, or a late give-back would release somebody else's lock.
TEST_F(LocksTest, ReleaseClaimIgnoresExpiryButNotAnotherHolding) {
  auto claim = registry.Claim(Context(), pharmacy, "1001", A, T);
  ASSERT_TRUE(claim);
  // Long expired, nobody else came: the give-back still releases.
  EXPECT_TRUE(registry.ReleaseClaim(Context(), pharmacy, *claim).value());
  EXPECT_TRUE(stored().Released());

  auto again = registry.Claim(Context(), pharmacy, "1001", A, T + seconds(10));
  ASSERT_TRUE(again);
  // A's claim from T+10 ran out at T+310, so B takes the order over at T+400.
  ASSERT_TRUE(registry.Claim(Context(), pharmacy, "1001", B, T + seconds(400)));
  const LockRecord bs = stored();
  EXPECT_FALSE(registry.ReleaseClaim(Context(), pharmacy, *again).value());
  EXPECT_EQ(stored(), bs);
  // A later holding of the same station is no give-back of the earlier claim either.
  ASSERT_TRUE(registry.Release(Context(), pharmacy, "1001", B.Station, T + seconds(401)).value());
  ASSERT_TRUE(registry.Claim(Context(), pharmacy, "1001", A, T + seconds(402)));
  // Holder and order are equal here; only the times tell the two holdings apart, T+10 for the old
  // claim and T+402 for the stored one.
  EXPECT_FALSE(registry.ReleaseClaim(Context(), pharmacy, *again).value());
}

// Release also counts nested holds, while ForceRelease ignores kind and holder but still needs a
// live record.
TEST_F(LocksTest, ReleaseAndForceRelease) {
  ASSERT_TRUE(registry.Claim(Context(), pharmacy, "1001", A, T));
  ASSERT_TRUE(registry.Claim(Context(), pharmacy, "1001", A, T + seconds(1)));
  EXPECT_FALSE(registry.Release(Context(), pharmacy, "1001", B.Station, T + seconds(2)).value());
  // Two claims were made, so the first release only lowers the count to 1 and reports false.
  EXPECT_FALSE(registry.Release(Context(), pharmacy, "1001", A.Station, T + seconds(2)).value());
  EXPECT_TRUE(registry.Release(Context(), pharmacy, "1001", A.Station, T + seconds(3)).value());
  EXPECT_TRUE(stored().Released());

  records->Seed(pharmacy, printLease(B, T));
  // A print lease is given back through ReleaseLease with its id; naming the right station is not
  // enough.
  EXPECT_FALSE(registry.Release(Context(), pharmacy, "1001", B.Station, T + seconds(1)).value());
  const Revision before = revision();
  // At 301 s the lease has expired, so there is nothing live to release and no write. The call
  // below goes back to 300 s, the last live moment, which works because the registry reads no
  // clock.
  EXPECT_FALSE(registry.ForceRelease(Context(), pharmacy, "1001", T + seconds(301)).value());
  EXPECT_EQ(revision(), before);
  EXPECT_TRUE(registry.ForceRelease(Context(), pharmacy, "1001", T + seconds(300)).value());
  EXPECT_EQ(stored(), releasedRecord());
}

// A print lease belongs to whoever presents its id, not to a station at large. Renewal moves
// ClaimedAt and keeps Since and the id.
TEST_F(LocksTest, PrintLeases) {
  auto lease = registry.ClaimLease(Context(), pharmacy, "1001", A, T);
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_FALSE(lease->IsZero());
  EXPECT_EQ(stored().LeaseID, "lease-1");
  EXPECT_EQ(stored().Holds, 0);

  // A live lease blocks its own station too, and is never named.
  auto twice = registry.ClaimLease(Context(), pharmacy, "1001", A, T + seconds(10));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Text(), "order \"1001\" is locked");
  auto claim = registry.Claim(Context(), pharmacy, "1001", B, T + seconds(10));
  ASSERT_FALSE(claim);
  EXPECT_FALSE(lockError(claim.error())->HeldBy.has_value());

  // An Error converts to true when it is set, so EXPECT_FALSE here means that the renewal
  // succeeded.
  EXPECT_FALSE(registry.RenewLease(Context(), pharmacy, *lease, T + seconds(200)));
  EXPECT_EQ(stored().ClaimedAt, T + seconds(200));
  EXPECT_EQ(stored().Since, T);
  // The right id with the wrong station is refused as well: both have to match the record.
  Lease stolen = *lease;
  stolen.Station = B.Station;
  EXPECT_NE(lockError(registry.RenewLease(Context(), pharmacy, stolen, T + seconds(201))), nullptr);
  EXPECT_NE(lockError(registry.RenewLease(Context(), pharmacy, leaseWithoutID("1001", A.Station), T + seconds(201))),
            nullptr);

  // The renewal at T+200 carried the lease to T+500, so at T+501 a new one may replace it, with a
  // new id.
  auto next = registry.ClaimLease(Context(), pharmacy, "1001", A, T + seconds(501));
  ASSERT_TRUE(next);
  EXPECT_EQ(stored().LeaseID, "lease-2");
  // Station and order still match the stored record; only the id, lease-1 against lease-2, shows
  // that this lease was superseded. The same check keeps the old claimer from releasing its
  // successor's lease.
  const Error old = registry.RenewLease(Context(), pharmacy, *lease, T + seconds(502));
  ASSERT_NE(lockError(old), nullptr);
  EXPECT_FALSE(lockError(old)->HeldBy.has_value());
  EXPECT_NE(lockError(registry.ReleaseLease(Context(), pharmacy, *lease, T + seconds(502))), nullptr);
  EXPECT_FALSE(registry.ReleaseLease(Context(), pharmacy, *next, T + seconds(503)));
  EXPECT_EQ(stored(), releasedRecord());
}

// The id has to be minted before the write, so a failing source leaves no lease behind that nobody
// could renew or release.
TEST_F(LocksTest, MintFailureWritesNothing) {
  registry = NewLockRegistry(records, [] { return Result<std::string>(Fail(errors::New("no entropy"))); });
  auto lease = registry.ClaimLease(Context(), pharmacy, "1001", A, T);
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().Text(), "stations: mint lease: no entropy");
  EXPECT_EQ(records->Calls(Op::kPut), 0);
}

// Each attempt reads again before it writes, so the number of Gets equals the number of attempts.
// Two lost writes leave the third to succeed, hence 3.
TEST_F(LocksTest, LostWritesAreRetriedThreeTimes) {
  records->LoseNextPuts(2);
  auto claim = registry.Claim(Context(), pharmacy, "1001", A, T);
  ASSERT_TRUE(claim) << claim.error().Text();
  EXPECT_EQ(records->Calls(Op::kGet), 3);
  EXPECT_EQ(stored().Holder, A);

  // With three lost writes kLockAttempts is used up. The caller gets an ordinary lock refusal
  // without a holder, since it is not known who won.
  records->LoseNextPuts(3);
  auto lost = registry.Claim(Context(), pharmacy, "1002", A, T);
  ASSERT_FALSE(lost);
  const LockError* e = lockError(lost.error());
  ASSERT_NE(e, nullptr) << lost.error().Text();
  EXPECT_FALSE(e->HeldBy.has_value());
  EXPECT_EQ(lost.error().Text(), "order \"1002\" is locked");
  EXPECT_EQ(records->Calls(Op::kGet), 6);

  const Error boom = errors::New("store gone");
  // Only a lost race is retried. Another store error comes back unchanged after a single read, so
  // the count goes from 6 to 7.
  records->FailWith(Op::kPut, boom);
  EXPECT_EQ(registry.Claim(Context(), pharmacy, "1003", A, T).error(), boom);
  EXPECT_EQ(records->Calls(Op::kGet), 7);
}

// The expected order is by bytes, which puts "B" before "a". The record of the second pharmacy
// must not appear.
TEST_F(LocksTest, ListShowsLiveHoldingsByOrderNumber) {
  const time::Time now = T + seconds(100);
  auto at = [](LockRecord r, const char* order) {
    r.Order = order;
    return r;
  };
  records->Seed(pharmacy, at(orderLock(A, T), "b"));
  records->Seed(pharmacy, at(printLease(B, T), "B"));
  // Claimed at T-200 it lives until T+100, which is exactly now; the next record, one second
  // older, ended at T+99.
  records->Seed(pharmacy, at(orderLock(A, T - seconds(200)), "a"));  // at its last moment
  records->Seed(pharmacy, at(orderLock(A, T - seconds(201)), "c"));  // expired
  records->Seed(pharmacy, releasedRecord("d"));
  // The listing leaves out a claim dated ahead of now, although such a claim still blocks other
  // stations in Claim, Acquire and Check.
  records->Seed(pharmacy, at(orderLock(B, now + seconds(1)), "e"));  // ahead of now
  records->Seed(pharmacy, at(processLock(B, T), "f"));
  records->Seed(tenant::MustParse("apotheke-sued"), at(orderLock(A, T), "g"));
  auto list = registry.List(Context(), pharmacy, now);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> orders;
  for (const Lock& l : *list) orders.push_back(l.Order);
  EXPECT_EQ(orders, (std::vector<std::string>{"B", "a", "b", "f"}));
  EXPECT_TRUE((*list)[0].Leased);
  EXPECT_EQ((*list)[3].ExpiresAt, T + seconds(120));
  EXPECT_TRUE((*list)[3].Process);
  EXPECT_FALSE((*list)[3].Leased);

  auto none = registry.List(Context(), tenant::ID(), now);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The invalid pharmacy is answered with an empty list before the store is asked, so the one read
  // is that of the first listing.
  EXPECT_EQ(records->Calls(Op::kAll), 1);
}

// Fixes which fault is reported when several are present: the station first, then the pharmacy,
// then the order number. The first case is wrong in all three, the second in the last two.
TEST_F(LocksTest, RequestChecksComeBeforeAnyRead) {
  struct Case {
    Holder holder;
    tenant::ID pharmacy;
    std::string order;
    std::string field, code;  // empty code: the tenant refusal
  };
  Holder none = A;
  none.Station = StationID();
  const tenant::ID p = pharmacy;
  // The length limit counts bytes, so 129 is the first refused. The literal with \x7f is split in
  // two because a hex escape would otherwise swallow the digits 01 that follow.
  const Case cases[] = {
      {none, tenant::ID(), "", "stationId", "validation.required"},
      {A, tenant::ID(), "", "", ""},
      {A, p, "", "orderNumber", "validation.required"},
      {A, p, std::string(129, '1'), "orderNumber", "validation.too_long"},
      {A, p, "10\t01", "orderNumber", "validation.malformed"},
      {A, p, "10\u202801", "orderNumber", "validation.malformed"},
      {A, p,
       "10\x7f"
       "01",
       "orderNumber", "validation.malformed"},
      {A, p, "\n", "orderNumber", "validation.malformed"},
  };
  for (const auto& c : cases) {
    auto claim = registry.Claim(Context(), c.pharmacy, c.order, c.holder, T);
    ASSERT_FALSE(claim) << c.order;
    if (c.code.empty()) {
      EXPECT_TRUE(errors::Is(claim.error(), tenant::kErrInvalid));
      EXPECT_EQ(claim.error().Text().rfind("stations: lock: ", 0), 0U) << claim.error().Text();
      continue;
    }
    const auto* v = errors::As<ValidationError>(claim.error());
    ASSERT_NE(v, nullptr) << claim.error().Text();
    EXPECT_EQ(v->Field, c.field);
    EXPECT_EQ(v->Code, c.code);
    // Limit is filled only for the length error, and Value repeats the rejected input except when
    // the input was empty.
    EXPECT_EQ(v->Limit, c.code == "validation.too_long" ? 128 : 0);
    EXPECT_EQ(v->Value, c.code == "validation.required" ? "" : c.order);
  }
  EXPECT_EQ(records->Calls(Op::kGet), 0);
  // 128 bytes, a C1 control and an invalid byte pass.
  for (const std::string& order : {std::string(128, '1'), std::string("10\u008501"),
                                   std::string("10\xff"
                                               "01")}) {
    EXPECT_TRUE(registry.Claim(Context(), pharmacy, order, A, T)) << order;
  }
  // Lease operations read first and check afterwards.
  const Error late = registry.RenewLease(Context(), pharmacy, leaseWithoutID("", A.Station), T);
  EXPECT_NE(errors::As<ValidationError>(late), nullptr);
  // Three accepted claims read once each, and the refused renewal adds the fourth read, which
  // shows that its check came after the read.
  EXPECT_EQ(records->Calls(Op::kGet), 4);
}

TEST_F(LocksTest, ZeroTimeIsRefusedBeforeAnyRead) {
  const time::Time zero;
  // A real lease is needed, so that the zero time is the only thing wrong in the renewal and
  // release below.
  auto lease = registry.ClaimLease(Context(), pharmacy, "1001", A, T);
  ASSERT_TRUE(lease);
  const int gets = records->Calls(Op::kGet);
  const Error errs[] = {
      registry.Claim(Context(), pharmacy, "1002", A, zero).error(),
      registry.Release(Context(), pharmacy, "1002", A.Station, zero).error(),
      registry.ClaimMany(Context(), pharmacy, {"1002"}, A, zero).second,
      registry.ReleaseMany(Context(), pharmacy, {"1002"}, A.Station, zero).second,
      registry.ForceRelease(Context(), pharmacy, "1001", zero).error(),
      registry.ClaimLease(Context(), pharmacy, "1002", A, zero).error(),
      registry.RenewLease(Context(), pharmacy, *lease, zero),
      registry.ReleaseLease(Context(), pharmacy, *lease, zero),
  };
  for (const Error& err : errs) EXPECT_TRUE(errors::Is(err, kErrLockTimeUnset)) << err.Text();
  EXPECT_EQ(records->Calls(Op::kGet), gets);
  // The one write is the ClaimLease above; none of the calls without a time reached the store.
  EXPECT_EQ(records->Calls(Op::kPut), 1);
}

// A held order is an expected result and goes into Rejected, whereas an invalid one ends the run.
// What was done before the stop is kept, so callers must look at the first part of the pair even
// when there is an error.
TEST_F(LocksTest, ManyOrdersAtOnce) {
  ASSERT_TRUE(registry.Claim(Context(), pharmacy, "2", B, T));
  records->Seed(pharmacy, [] {
    LockRecord r = printLease(B, T);
    r.Order = "3";
    return r;
  }());
  auto [bulk, err] = registry.ClaimMany(Context(), pharmacy, {"1", "2", "3", "4"}, A, T + seconds(1));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(bulk.Claimed, (std::vector<std::string>{"1", "4"}));
  // B's order lock names its holder; B's print lease on order 3 does not.
  EXPECT_EQ(bulk.Rejected, (std::vector<Rejection>{{"2", B}, {"3", std::nullopt}}));

  auto [stopped, bad] = registry.ClaimMany(Context(), pharmacy, {"5", "", "6"}, A, T + seconds(2));
  EXPECT_NE(errors::As<ValidationError>(bad), nullptr);
  EXPECT_EQ(stopped.Claimed, (std::vector<std::string>{"5"}));
  EXPECT_EQ(stored("5").Holder, A);
  // Revision 0 shows that the order after the invalid one was never tried.
  EXPECT_EQ(revision("6"), 0);

  auto [count, stop] = registry.ReleaseMany(Context(), pharmacy, {"1", "2", "4", "", "5"}, A.Station, T + seconds(3));
  // Orders 1 and 4 count. Order 2 belongs to B and is passed over without an error, and the empty
  // number stops the run before order 5.
  EXPECT_EQ(count, 2);
  EXPECT_NE(errors::As<ValidationError>(stop), nullptr);
  EXPECT_EQ(stored("5").Holder, A);
  EXPECT_EQ(stored("2").Holder, B);
}

// Words are matched as they stand, without trimming or folding case. The empty word is malformed
// too, not reported as a required field.
TEST(ProcessStep, OnlyTheEightWordsExactly) {
  for (const char* word :
       {"filling", "shipping", "pickup", "status", "bulk-status", "cancel", "fulfillment", "assignment"}) {
    auto step = ParseProcessStep(word);
    ASSERT_TRUE(step) << word;
    EXPECT_EQ(step->String(), word);
  }
  for (const char* word : {"Filling", "", "filling ", "bulk_status", "print"}) {
    auto step = ParseProcessStep(word);
    ASSERT_FALSE(step) << word;
    const auto* v = errors::As<ValidationError>(step.error());
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Code, kCodeMalformed);
    EXPECT_EQ(v->Field, "step");
    EXPECT_EQ(v->Value, word);
  }
}

// A station can move from an order lock to a process lock without letting the order go in between,
// since one write replaces the record.
TEST_F(LocksTest, ProcessLockTakesOverTheStationsOrderLock) {
  ASSERT_TRUE(registry.Claim(Context(), pharmacy, "1001", A, T));
  auto lease = registry.Acquire(Context(), pharmacy, "1001", A, T + seconds(10));
  ASSERT_TRUE(lease) << lease.error().Text();
  EXPECT_EQ(lease->Token, "lease-1");
  EXPECT_TRUE(lease->Lock.Process);
  EXPECT_FALSE(lease->Lock.Leased);
  EXPECT_EQ(lease->Lock.Since, T);
  EXPECT_EQ(lease->Lock.ExpiresAt, T + seconds(130));
  // The expected record has no holds: the order lock's nested count is dropped, and only its start
  // T is carried over.
  LockRecord want = processLock(A, T + seconds(10));
  want.Since = T;
  want.LeaseID = "lease-1";
  EXPECT_EQ(stored(), want) << "the order lock is gone";
  // The order lock it replaced is no claim to give back any more.
  EXPECT_FALSE(registry.Release(Context(), pharmacy, "1001", A.Station, T + seconds(11)).value());
}

// Unlike an order claim, a process lock is continued only when the user matches as well, so two
// people at one station cannot run the same work at once.
TEST_F(LocksTest, SameStationAndUserRefreshTheirProcessLock) {
  auto first = registry.Acquire(Context(), pharmacy, "1001", A, T);
  Holder relabelled = A;
  relabelled.Label = "Theke 2";
  relabelled.Reason = "shipping";
  auto again = registry.Acquire(Context(), pharmacy, "1001", relabelled, T + seconds(30));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(again->Token, first->Token);
  // Refreshed at T+30 plus 120 s gives T+150, while the token from the first call stays valid.
  EXPECT_EQ(again->Lock.ExpiresAt, T + seconds(150));
  EXPECT_EQ(again->Lock.Since, T);
  // A changed label or reason is not stored on refresh, in contrast to an order claim, which does
  // replace the holder.
  EXPECT_EQ(again->Lock.Holder, A) << "the stored holder stays";
  EXPECT_EQ(minted, 1);

  auto otherUser = registry.Acquire(Context(), pharmacy, "1001", holderOf("theke", "u-2"), T + seconds(31));
  ASSERT_FALSE(otherUser);
  ASSERT_NE(lockError(otherUser.error()), nullptr);
  EXPECT_EQ(lockError(otherUser.error())->HeldBy, A);
  EXPECT_EQ(lockError(otherUser.error())->Since, T);
  EXPECT_EQ(stored().ClaimedAt, T + seconds(30));
}

// A refused Acquire must leave the blocker's record alone. The station's own print lease blocks as
// well and is not named.
TEST_F(LocksTest, AcquireRefusesOtherHoldings) {
  LockRecord future = orderLock(B, T + seconds(60));
  struct Case {
    const char* name;
    LockRecord seeded;
    Holder acquirer;
    std::optional<Holder> blocker;
  };
  const std::vector<Case> cases = {
      {"another station's order lock", orderLock(B, T), A, B},
      {"another station's process lock", processLock(B, T), A, B},
      {"the own station's print lease", printLease(A, T), A, std::nullopt},
      {"another station's claim from a clock ahead", future, A, B},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so each seeding replaces the record of the case before, and the
    // revision is read only afterwards.
    records->Seed(pharmacy, c.seeded);
    const Revision before = revision();
    auto lease = registry.Acquire(Context(), pharmacy, "1001", c.acquirer, T + seconds(5));
    ASSERT_FALSE(lease);
    ASSERT_NE(lockError(lease.error()), nullptr) << lease.error().Text();
    EXPECT_EQ(lockError(lease.error())->HeldBy, c.blocker);
    EXPECT_EQ(revision(), before);
  }
  // Expired holdings of anyone are taken over with a fresh start.
  records->Seed(pharmacy, processLock(B, T));
  // B's process lock ended at T+120, so at T+121 it is replaced, and none of B's start time is
  // inherited.
  auto lease = registry.Acquire(Context(), pharmacy, "1001", A, T + seconds(121));
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->Lock.Since, T + seconds(121));
  EXPECT_EQ(lease->Lock.Holder, A);
}

TEST_F(LocksTest, AcquireWritesNothingWhenNoTokenCanBeMinted) {
  // Works on the same store as the fixture's registry, so that one can set up the order lock this
  // one fails to convert.
  LockRegistry broken =
      NewLockRegistry(records, []() -> Result<std::string> { return Fail(errors::New("no entropy")); });
  ASSERT_TRUE(registry.Claim(Context(), pharmacy, "1001", A, T));
  const LockRecord before = stored();
  auto lease = broken.Acquire(Context(), pharmacy, "1001", A, T + seconds(1));
  ASSERT_FALSE(lease);
  EXPECT_EQ(lease.error().Text(), "stations: mint process lease: no entropy");
  // The order lock survives because the token is minted before the record is replaced.
  EXPECT_EQ(stored(), before);
}

// The four orders meet four situations: a process lock already owned, an own order lock, a free
// order and another station's lock. The last one fails the call and starts the undo.
TEST_F(LocksTest, AcquireAllUndoesOnlyWhatItCreated) {
  auto own = registry.Acquire(Context(), pharmacy, "1", A, T);
  ASSERT_TRUE(own);
  ASSERT_TRUE(registry.Claim(Context(), pharmacy, "2", A, T));
  ASSERT_TRUE(registry.Claim(Context(), pharmacy, "4", B, T));

  auto all = registry.AcquireAll(Context(), pharmacy, {"1", "2", "3", "4"}, A, T + seconds(10));
  ASSERT_FALSE(all);
  ASSERT_NE(lockError(all.error()), nullptr) << all.error().Text();
  EXPECT_EQ(lockError(all.error())->Order, "4");
  EXPECT_EQ(lockError(all.error())->HeldBy, B);
  // The process lock that lived before stays (renewed); the one that replaced the order lock does not
  // bring the order lock back.
  EXPECT_TRUE(stored("1").Process);
  EXPECT_EQ(stored("1").LeaseID, own->Token);
  // Released, not back to the order lock it was before: after a failed AcquireAll the station no
  // longer holds this order and must claim it again.
  EXPECT_EQ(stored("2"), releasedRecord("2"));
  EXPECT_EQ(stored("3"), releasedRecord("3"));
  EXPECT_EQ(stored("4").Holder, B);

  auto done = registry.AcquireAll(Context(), pharmacy, {"3", "1"}, A, T + seconds(20));
  ASSERT_TRUE(done) << done.error().Text();
  ASSERT_EQ(done->size(), 2U);
  // Leases come back in the order requested, not by number, so callers can pair them up by
  // position.
  EXPECT_EQ((*done)[0].Lock.Order, "3");
  EXPECT_EQ((*done)[1].Lock.Order, "1");
  EXPECT_EQ((*done)[1].Token, own->Token);
  EXPECT_EQ(stored("3").LeaseID, (*done)[0].Token);
}

TEST_F(LocksTest, AcquireAllUndoesAfterAStoreError) {
  ASSERT_TRUE(registry.AcquireAll(Context(), pharmacy, {"1"}, A, T));
  // With a cancelled context the call fails and nothing is stored, so the revision stays 0.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto all = registry.AcquireAll(ctx, pharmacy, {"2"}, A, T);
  EXPECT_FALSE(all);
  EXPECT_EQ(revision("2"), 0);
  // Invalid order numbers stop the call after the first order was taken: it is given back.
  auto bad = registry.AcquireAll(Context(), pharmacy, {"3", ""}, A, T + seconds(1));
  ASSERT_FALSE(bad);
  EXPECT_NE(errors::As<ValidationError>(bad.error()), nullptr);
  EXPECT_EQ(stored("3"), releasedRecord("3"));
  EXPECT_TRUE(stored("1").Process) << "the earlier call's lock is no part of this one";
}

// Renewing at T+100 moves the expiry to T+220, so T+221 is the first whole second at which the
// token no longer helps.
TEST_F(LocksTest, RenewProcessNeedsTheTokenOfALiveLock) {
  auto lease = registry.Acquire(Context(), pharmacy, "1001", A, T);
  ASSERT_TRUE(lease);
  auto renewed = registry.RenewProcess(Context(), pharmacy, "1001", A.Station, lease->Token, T + seconds(100));
  ASSERT_TRUE(renewed) << renewed.error().Text();
  EXPECT_EQ(renewed->ExpiresAt, T + seconds(220));
  EXPECT_EQ(renewed->Since, T);
  EXPECT_TRUE(renewed->Process);

  struct Case {
    const char* name;
    StationID station;
    std::string token;
    time::Time now;
  };
  const std::vector<Case> cases = {
      {"empty token", A.Station, "", T + seconds(101)},
      {"wrong token", A.Station, "lease-9", T + seconds(101)},
      {"another station", B.Station, lease->Token, T + seconds(101)},
      {"121 s after the renewal", A.Station, lease->Token, T + seconds(221)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LockRecord before = stored();
    auto r = registry.RenewProcess(Context(), pharmacy, "1001", c.station, c.token, c.now);
    ASSERT_FALSE(r);
    const LockError* locked = lockError(r.error());
    ASSERT_NE(locked, nullptr) << r.error().Text();
    // A failed renewal names no holder, even while the lock is live under another token or
    // station. The caller learns only that the lock is not its own.
    EXPECT_FALSE(locked->HeldBy);
    EXPECT_EQ(locked->Code, "resource.locked");
    EXPECT_EQ(stored(), before);
  }
  // An order lock has no token to match, not even an empty one.
  ASSERT_TRUE(registry.Claim(Context(), pharmacy, "2", A, T));
  EXPECT_FALSE(registry.RenewProcess(Context(), pharmacy, "2", A.Station, "", T + seconds(1)));
}

// Releasing with a token that does not match is a plain false, where renewing is an error: after a
// release the caller has no work left that depends on the lock.
TEST_F(LocksTest, ReleaseProcessWithAWrongTokenChangesNothing) {
  auto lease = registry.Acquire(Context(), pharmacy, "1001", A, T);
  ASSERT_TRUE(lease);
  const int puts = records->Calls(Op::kPut);
  for (const auto& [station, token] : std::vector<std::pair<StationID, std::string>>{
           {A.Station, "lease-9"}, {A.Station, ""}, {B.Station, lease->Token}}) {
    auto released = registry.ReleaseProcess(Context(), pharmacy, "1001", station, token, T + seconds(1));
    ASSERT_TRUE(released) << released.error().Text();
    EXPECT_FALSE(*released);
  }
  EXPECT_EQ(records->Calls(Op::kPut), puts);
  EXPECT_TRUE(stored().Process);

  // An empty station is a malformed request and not a mismatch, so it gives a validation error
  // even with the right token.
  auto invalid = registry.ReleaseProcess(Context(), pharmacy, "1001", StationID(), lease->Token, T + seconds(1));
  ASSERT_FALSE(invalid);
  EXPECT_NE(errors::As<ValidationError>(invalid.error()), nullptr);

  auto released = registry.ReleaseProcess(Context(), pharmacy, "1001", A.Station, lease->Token, T + seconds(2));
  ASSERT_TRUE(released);
  EXPECT_TRUE(*released);
  EXPECT_EQ(stored(), releasedRecord());
}

// The expiry follows the kind of lock, 120 s or 300 s after the claim. A free order and an expired
// lock look the same to the caller: an empty Lock and false.
TEST_F(LocksTest, HeldShowsTheLiveHoldingWithItsTimeToLive) {
  ASSERT_TRUE(registry.Acquire(Context(), pharmacy, "1", A, T));
  ASSERT_TRUE(registry.Claim(Context(), pharmacy, "2", B, T));
  auto process = registry.Held(Context(), pharmacy, "1", T + seconds(1));
  auto order = registry.Held(Context(), pharmacy, "2", T + seconds(1));
  auto free = registry.Held(Context(), pharmacy, "3", T + seconds(1));
  auto expired = registry.Held(Context(), pharmacy, "1", T + seconds(121));
  ASSERT_TRUE(process && order && free && expired);
  EXPECT_TRUE(process->second);
  EXPECT_EQ(process->first.ExpiresAt, T + seconds(120));
  EXPECT_TRUE(order->second);
  EXPECT_EQ(order->first.ExpiresAt, T + seconds(300));
  EXPECT_EQ(*free, (std::pair<Lock, bool>{Lock{}, false}));
  EXPECT_EQ(*expired, (std::pair<Lock, bool>{Lock{}, false}));

  records->FailWith(Op::kGet, errors::New("store down"));
  auto failed = registry.Held(Context(), pharmacy, "1", T);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "store down");
}

// Check compares stations and leaves out the user. A print lease refuses even its own station,
// since a station id does not prove who holds the lease.
TEST_F(LocksTest, CheckPassesOnlyTheHoldersOwnStation) {
  struct Case {
    const char* name;
    std::optional<LockRecord> seeded;
    StationID station;
    bool passes;
    std::optional<Holder> blocker;
  };
  const StationID none;
  const std::vector<Case> cases = {
      {"free, no station", std::nullopt, none, true, std::nullopt},
      {"the owner of the process lock", processLock(A, T), A.Station, true, std::nullopt},
      {"another station", processLock(A, T), B.Station, false, A},
      {"no station", processLock(A, T), none, false, A},
      {"the owner of the order lock", orderLock(A, T), A.Station, true, std::nullopt},
      {"the owner of a print lease", printLease(A, T), A.Station, false, std::nullopt},
      {"no station, a claim from a clock ahead", orderLock(A, T + seconds(60)), none, false, A},
      {"expired", processLock(A, T - seconds(200)), B.Station, true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without a record seed a released one, which also clears what the case before left in
    // the shared store.
    records->Seed(pharmacy, c.seeded.value_or(releasedRecord()));
    // At T+1 the expired case, claimed at T-200 with 120 s to live, is 81 s past its end.
    Error err = registry.Check(Context(), pharmacy, "1001", c.station, T + seconds(1));
    if (c.passes) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    ASSERT_NE(lockError(err), nullptr) << err.Text();
    EXPECT_EQ(lockError(err)->HeldBy, c.blocker);
  }
  EXPECT_TRUE(errors::Is(registry.Check(Context(), pharmacy, "1001", A.Station, time::Time()), kErrLockTimeUnset));
  EXPECT_NE(errors::As<ValidationError>(registry.Check(Context(), pharmacy, "", A.Station, T)), nullptr);
}

// Label, reason and user name are only for display here and do not break the continuation, though
// operator== does compare them.
TEST(Holder, ContinuesBySameStationAndUser) {
  Holder other = A;
  other.Label = "x";
  other.Reason = "y";
  other.UserName = "z";
  EXPECT_TRUE(A.Continues(other));
  EXPECT_FALSE(A.Continues(holderOf("theke", "u-2")));
  EXPECT_FALSE(A.Continues(holderOf("waage")));
}

}  // namespace
}  // namespace veltrano::stations
