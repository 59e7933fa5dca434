/*
 * Runs leases against an in-memory store and a clock that moves only when a test advances it, so
 * expiry needs no real waiting. A successful run reads the record, mints a holder, writes the
 * record, runs the operation, then reads and writes again to release. The fake store counts these
 * accesses, can fail them and can pause them, which lets a test break or delay one chosen step.
 * Tests of races use real threads and fix their order with a barrier or promises instead of
 * sleeps.
 */
#include "server/internal/lease/lease.h"

#include <atomic>
#include <barrier>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.h"

namespace veltrano::lease {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
const tenant::ID kOther = tenant::MustParse("apotheke-sued");

// Compare-and-swap records in memory, with counters and injectable faults.
class FakeRecords : public Records {
 public:
  // Counts the call before anything can fail, so a count of 0 proves that the store was not
  // reached at all.
  Result<Versioned> Get(const Context&, const tenant::ID& t, std::string_view name) override {
    ++gets;
    // Hooks run before the lock is taken, so a hook may wait for another thread or use the store
    // itself without a deadlock on mu.
    if (beforeGet) beforeGet();
    std::lock_guard lock(mu);
    if (getErr) return Fail(getErr);
    auto it = rows.find({t, std::string(name)});
    // An unknown name is answered without inserting a row; revision 0 tells the caller to write it
    // as new.
    if (it == rows.end()) return Versioned{Record{std::string(name), "", time::Time()}, 0};
    return it->second;
  }
  Error Put(const Context&, const tenant::ID& t, const Record& r, Revision rev) override {
    ++puts;
    if (beforePut) beforePut();
    std::lock_guard lock(mu);
    if (putErr) return putErr;
    // Indexing creates a missing row with revision 0, which is why a first write has to pass 0.
    auto& row = rows[{t, r.Name}];
    // If two writers both read revision 0, the first stores revision 1 and the second finds 1
    // instead of 0 and loses.
    if (row.Revision != rev) return kErrAnotherWriter;
    row = Versioned{r, rev + 1};
    return Error();
  }

  // Returns a copy taken under the lock, so a test can inspect it while other threads go on
  // writing.
  Versioned Stored(const tenant::ID& t, const std::string& name) {
    std::lock_guard lock(mu);
    return rows[{t, name}];
  }
  // Writes without comparing revisions, to plant a foreign holder. The revision still rises, so a
  // write based on an earlier read loses.
  void Set(const tenant::ID& t, Record r) {
    std::lock_guard lock(mu);
    auto& row = rows[{t, r.Name}];
    row = Versioned{std::move(r), row.Revision + 1};
  }

  // Guards rows only. The counters are atomic because they are raised before the lock is taken.
  std::mutex mu;
  std::map<std::pair<tenant::ID, std::string>, Versioned> rows;
  std::atomic<int> gets{0}, puts{0};
  // A set error is returned by each following call until the test clears it.
  Error getErr, putErr;
  std::function<void()> beforeGet, beforePut;
};

class LeaseTest : public ::testing::Test {
 protected:
  // The order of the members matters: leases is built last, from records and clock, which must
  // exist by then.
  std::shared_ptr<FakeRecords> records = std::make_shared<FakeRecords>();
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(time::Date(2026, 3, 1, 9, 0, 0));
  std::atomic<int> minted{0};
  // Numbers the holders in the order of minting, so tests can expect "holder-1" and "holder-2" by
  // name.
  Mint mint = [this]() -> Result<std::string> { return "holder-" + std::to_string(++minted); };
  // No time to live is passed, so the default of 1800 s applies to each test of this fixture.
  Leases leases{records, [this] { return mint(); }, clock};
};

TEST_F(LeaseTest, FreeLeaseRunsHoldsAndIsReleased) {
  const Error opErr = errors::New("work failed");
  Record during;
  auto [ran, err] = leases.RunExclusive(Context(), kPharmacy, "prescription-acceptance", [&](const Context&) {
    // Reads the store from inside the operation, the only moment at which the taken lease is
    // visible.
    during = records->Stored(kPharmacy, "prescription-acceptance").Record;
    return opErr;
  });
  // A failing operation still counts as run: ran is true and its error comes back unwrapped.
  EXPECT_TRUE(ran);
  EXPECT_EQ(err, opErr);
  EXPECT_EQ(during.Owner, "holder-1");
  EXPECT_EQ(during.ExpiresAt, clock->Now().Add(std::chrono::seconds(1800)));

  Versioned after = records->Stored(kPharmacy, "prescription-acceptance");
  EXPECT_EQ(after.Record, (Record{"prescription-acceptance", "", time::Time()}));
  // Taking the lease moves the revision from 0 to 1 and releasing it moves it to 2. The row stays,
  // without owner or expiry.
  EXPECT_EQ(after.Revision, 2);
}

TEST_F(LeaseTest, HeldLeaseIsNotEnteredEvenByItsOwnOperation) {
  bool innerRan = false;
  std::pair<bool, Error> inner, other;
  auto [ran, err] = leases.RunExclusive(Context(), kPharmacy, "day-rollup-warm", [&](const Context& ctx) {
    // A nested call on the same thread is refused like any other. It returns at once, where
    // waiting would block the operation on itself.
    inner = leases.RunExclusive(ctx, kPharmacy, "day-rollup-warm", [&](const Context&) {
      innerRan = true;
      return Error();
    });
    std::thread t([&] {
      other = leases.RunExclusive(Context(), kPharmacy, "day-rollup-warm", [&](const Context&) {
        innerRan = true;
        return Error();
      });
    });
    // Joined inside the operation, so the other thread's attempt surely falls within the time the
    // lease is held.
    t.join();
    return Error();
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(err);
  EXPECT_FALSE(innerRan);
  EXPECT_FALSE(inner.first);
  // A held lease is a normal outcome: not run, and no error.
  EXPECT_FALSE(inner.second) << inner.second.Text();
  EXPECT_FALSE(other.first);
  EXPECT_FALSE(other.second) << other.second.Text();
}

TEST_F(LeaseTest, OtherTenantsAndNamesDoNotBlock) {
  struct Case {
    tenant::ID tenant;
    std::string name;
  };
  // Each case changes one half of the key, the pharmacy or the name, and either is enough to make
  // a separate lease.
  for (const Case& c : {Case{kOther, "prescription-acceptance"}, Case{kPharmacy, "day-rollup-warm"}}) {
    bool innerRan = false;
    auto [ran, err] = leases.RunExclusive(Context(), kPharmacy, "prescription-acceptance", [&](const Context& ctx) {
      auto inner = leases.RunExclusive(ctx, c.tenant, c.name, [&](const Context&) {
        innerRan = true;
        return Error();
      });
      EXPECT_TRUE(inner.first) << c.tenant << " " << c.name;
      // Handing the inner error to the outer run lets the check on err below cover both.
      return inner.second;
    });
    EXPECT_TRUE(ran);
    EXPECT_FALSE(err);
    EXPECT_TRUE(innerRan) << c.tenant << " " << c.name;
  }
}

TEST_F(LeaseTest, ExpiryDecidesWhetherAStoredOwnerStillHolds) {
  struct Case {
    time::Duration expiresIn;
    bool runs;
  };
  // The expiry must lie strictly after now to block. An expiry equal to now is already free, while
  // a single clock tick later still holds.
  for (const Case& c : {Case{-std::chrono::seconds(1), true}, Case{time::Duration(0), true},
                        Case{time::Duration(1), false}, Case{std::chrono::seconds(900), false}}) {
    records->Set(kPharmacy, Record{"prescription-acceptance", "someone-else", clock->Now().Add(c.expiresIn)});
    bool ran = false;
    auto [started, err] = leases.RunExclusive(Context(), kPharmacy, "prescription-acceptance", [&](const Context&) {
      ran = true;
      return Error();
    });
    EXPECT_EQ(started, c.runs) << c.expiresIn.count();
    EXPECT_EQ(ran, c.runs);
    EXPECT_FALSE(err) << err.Text();
    // The run replaced the foreign owner with its own holder and then cleared it, so no owner is
    // left.
    if (c.runs) {
      EXPECT_EQ(records->Stored(kPharmacy, "prescription-acceptance").Record.Owner, "");
    }
  }
}

TEST_F(LeaseTest, ConcurrentAcquirersOfAFreeLeaseRunExactlyOnce) {
  // Both read the free record before either writes, so the compare-and-swap alone decides.
  std::barrier bothRead(2);
  // The first two writes are the competing attempts to take the lease. The third is the winner's
  // release, which must pass the barrier freely: it would wait there for a partner that does not
  // come.
  std::atomic<int> writes{0};
  records->beforePut = [&] {
    if (writes++ < 2) bothRead.arrive_and_wait();
  };
  std::atomic<int> runs{0};
  std::pair<bool, Error> results[2];
  {
    // The threads join at the end of this block, so the results are complete before they are read
    // below.
    std::jthread threads[2];
    for (int i = 0; i < 2; ++i) {
      threads[i] = std::jthread([&, i] {
        results[i] = leases.RunExclusive(Context(), kPharmacy, "prescription-acceptance", [&](const Context&) {
          ++runs;
          return Error();
        });
      });
    }
  }
  EXPECT_EQ(runs.load(), 1);
  // Exactly one call reports that it ran. The loser gets no error, because losing the race equals
  // finding the lease held.
  EXPECT_NE(results[0].first, results[1].first);
  EXPECT_FALSE(results[0].second);
  EXPECT_FALSE(results[1].second);
}

TEST_F(LeaseTest, NamesOutsideOneTo128BytesAreSkippedWithoutStoreAccess) {
  bool ran = false;
  Operation op = [&](const Context&) {
    ran = true;
    return Error();
  };
  // Both lengths sit just outside the permitted range. The skip is silent: neither a run nor an
  // error.
  for (const std::string& name : {std::string(), std::string(129, 'x')}) {
    auto [started, err] = leases.RunExclusive(Context(), kPharmacy, name, op);
    EXPECT_FALSE(started);
    EXPECT_FALSE(err) << err.Text();
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(records->gets.load(), 0);
  EXPECT_EQ(records->puts.load(), 0);

  // The limit itself is still allowed.
  auto [started, err] = leases.RunExclusive(Context(), kPharmacy, std::string(128, 'x'), op);
  EXPECT_TRUE(started);
  EXPECT_TRUE(ran);
}

TEST_F(LeaseTest, RefusalsBeforeTheStoreIsTouched) {
  auto [cancelled, cancel] = WithCancel(Context());
  cancel();
  Operation op = [](const Context&) { return Error(); };

  auto r1 = leases.RunExclusive(cancelled, kPharmacy, "prescription-acceptance", op);
  EXPECT_FALSE(r1.first);
  // The cancellation comes back as it is, without a "lease: " prefix, so callers can compare it
  // directly.
  EXPECT_EQ(r1.second, kCanceled);

  // A default-made tenant id fails its own validation; the error gains the prefix but can still be
  // matched through the wrapping.
  auto r2 = leases.RunExclusive(Context(), tenant::ID(), "prescription-acceptance", op);
  EXPECT_FALSE(r2.first);
  EXPECT_TRUE(errors::Is(r2.second, tenant::kErrInvalid)) << r2.second.Text();
  EXPECT_THAT(r2.second.Text(), ::testing::StartsWith("lease: "));

  auto r3 = leases.RunExclusive(Context(), kPharmacy, "prescription-acceptance", Operation());
  EXPECT_FALSE(r3.first);
  EXPECT_EQ(r3.second.Text(), "lease: a lease needs an operation");

  // Covers all three refusals at once: none of them got as far as reading a record.
  EXPECT_EQ(records->gets.load(), 0);
}

TEST(LeaseFailures, StoreAndMintFailuresKeepTheOperationFromStarting) {
  const Error boom = errors::New("boom");
  struct Case {
    std::string label;
    Error getErr, putErr, mintErr;
    // The exact text shows which of the three steps failed, as each wraps the cause with its own
    // words.
    std::string text;  // empty: not-ran without error
  };
  const std::vector<Case> cases = {
      {"read", boom, {}, {}, "lease: read the \"prescription-acceptance\" lease: boom"},
      {"write", {}, boom, {}, "lease: take the \"prescription-acceptance\" lease: boom"},
      {"mint", {}, {}, boom, "lease: name the holder of the \"prescription-acceptance\" lease: boom"},
      {"lost race", {}, kErrAnotherWriter, {}, ""},
  };
  for (const Case& c : cases) {
    auto records = std::make_shared<FakeRecords>();
    records->getErr = c.getErr;
    records->putErr = c.putErr;
    // A fresh runner for each case keeps an injected fault from reaching the next one.
    Leases leases(
        records, [&]() -> Result<std::string> { return c.mintErr ? Fail(c.mintErr) : Result<std::string>("h"); },
        std::make_shared<time::FakeClock>());
    bool ran = false;
    auto [started, err] = leases.RunExclusive(Context(), kPharmacy, "prescription-acceptance", [&](const Context&) {
      ran = true;
      return Error();
    });
    EXPECT_FALSE(started) << c.label;
    EXPECT_FALSE(ran) << c.label;
    if (c.text.empty()) {
      EXPECT_FALSE(err) << c.label << ": " << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.text) << c.label;
      EXPECT_TRUE(errors::Is(err, boom)) << c.label;
    }
  }
}

TEST_F(LeaseTest, PanicAndCancellationStillReleaseTheLease) {
  // The panic must reach the caller unchanged, while the guard releases the lease during
  // unwinding.
  EXPECT_THROW((void)leases.RunExclusive(Context(), kPharmacy, "prescription-acceptance",
                                         [](const Context&) -> Error { throw Panic("work: broken invariant"); }),
               Panic);
  EXPECT_EQ(records->Stored(kPharmacy, "prescription-acceptance").Record.Owner, "");

  auto [ctx, cancel] = WithCancel(Context());
  // The context is cancelled while the lease is held. Release works on a context detached from
  // that cancellation, so the record is cleared all the same.
  auto [ran, err] = leases.RunExclusive(ctx, kPharmacy, "prescription-acceptance", [&](const Context& c) {
    cancel();
    return c.Err();
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(err, kCanceled);
  Versioned after = records->Stored(kPharmacy, "prescription-acceptance");
  EXPECT_EQ(after.Record.Owner, "");
  EXPECT_TRUE(after.Record.ExpiresAt.IsZero());
}

TEST_F(LeaseTest, FailedReleaseIsSilentAndTheLeaseEndsByExpiry) {
  auto [ran, err] = leases.RunExclusive(Context(), kPharmacy, "prescription-acceptance", [&](const Context&) {
    // Set only once the operation runs: the lease is already taken by then, so the fault hits the
    // release alone.
    records->putErr = errors::New("connection reset");
    return Error();
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(err);
  records->putErr = Error();
  // The owner is still recorded, which proves that the release really failed, although the caller
  // saw no error.
  EXPECT_EQ(records->Stored(kPharmacy, "prescription-acceptance").Record.Owner, "holder-1");

  // Exactly the time to live is enough, because a lease no longer holds at its expiry instant.
  clock->Advance(std::chrono::seconds(1800));
  auto again =
      leases.RunExclusive(Context(), kPharmacy, "prescription-acceptance", [](const Context&) { return Error(); });
  EXPECT_TRUE(again.first);
}

TEST_F(LeaseTest, OverlongOperationIsTakenOverAndItsReleaseLeavesTheNewHolder) {
  // The two promises force the overlap: the first operation ends only once the second holds the
  // lease, and the second ends only after the first call has returned.
  std::promise<void> secondHolds, firstReturned;
  std::shared_future<void> firstReturnedF = firstReturned.get_future().share();
  std::pair<bool, Error> second;
  // Declared outside the operation on purpose. A jthread joins when destroyed, and inside the
  // operation it would wait for the second run, which itself waits for the first to return.
  std::jthread secondThread;
  auto [ran, err] = leases.RunExclusive(Context(), kPharmacy, "prescription-acceptance", [&](const Context&) {
    // One second past the time to live, so the first lease has expired while its operation is
    // still running.
    clock->Advance(std::chrono::seconds(1801));
    secondThread = std::jthread([&] {
      second = leases.RunExclusive(Context(), kPharmacy, "prescription-acceptance", [&](const Context&) {
        secondHolds.set_value();
        firstReturnedF.wait();
        return Error();
      });
    });
    secondHolds.get_future().wait();
    return Error();
  });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(err);
  // The first holder's release found another owner and wrote nothing.
  EXPECT_EQ(records->Stored(kPharmacy, "prescription-acceptance").Record.Owner, "holder-2");
  // Lets the second run finish only after the stored owner was checked; the join then makes its
  // result readable.
  firstReturned.set_value();
  secondThread.join();
  EXPECT_TRUE(second.first);
  EXPECT_EQ(records->Stored(kPharmacy, "prescription-acceptance").Record.Owner, "");
}

TEST(LeaseRecord, Held) {
  const time::Time t = time::Date(2026, 3, 1, 12, 0, 0);
  // A zero expiry means not held, whatever time it is compared with.
  EXPECT_FALSE((Record{"x", "", time::Time()}).Held(time::Time()));
  EXPECT_FALSE((Record{"x", "", time::Time()}).Held(t));
  const Record r{"x", "h", t};
  // Held up to one tick before the expiry and free from the expiry itself onwards.
  EXPECT_TRUE(r.Held(t - time::Duration(1)));
  EXPECT_FALSE(r.Held(t));
  EXPECT_FALSE(r.Held(t + std::chrono::hours(1)));
}

TEST(LeaseNew, NeedsRecordsAndMint) {
  // Caught by hand because the text matters here: it shows that the missing store, not the mint,
  // caused the panic.
  try {
    (void)New(nullptr, MintLeaseID);
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(), "lease: nil records");
  }
  // An empty function counts as a missing mint and is refused at construction, not at the first
  // run.
  EXPECT_THROW((void)New(std::make_shared<FakeRecords>(), Mint()), Panic);
}

TEST(LeaseMint, GivesDistinctLowercaseHexIds) {
  auto a = MintLeaseID();
  auto b = MintLeaseID();
  ASSERT_TRUE(a && b);
  // The pattern has to match the whole id, so this also checks the length: 16 bytes give 32 hex
  // digits.
  EXPECT_THAT(*a, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace veltrano::lease
