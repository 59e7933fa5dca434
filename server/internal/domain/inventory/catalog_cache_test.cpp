/*
 * Exercises the catalogue cache against an in-memory store that can be told to fail, with a fake
 * clock for fetch times. Each test catalogue holds one product, and its ID tells which load or
 * snapshot an answer came from. Tests of overlapping calls hold a loader or a change open with
 * events, act while it is running, and then release it. The last test drops this control and lets
 * eight threads mix the operations, checking one ordering rule by logical time.
 */
#include "server/internal/domain/inventory/catalog_cache.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"

namespace veltrano::inventory {
namespace {

using namespace std::chrono_literals;

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

// Snapshots in memory; each operation can be made to fail.
class MemoryStore : public CatalogSnapshotStore {
 public:
  Result<std::optional<CatalogSnapshot>> LoadCatalogSnapshot(const Context&, const tenant::ID& t) const override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so refused loads count too; tests use the number to show
    // that the store was not asked.
    ++loads_;
    if (failLoad_) return Fail(failLoad_);
    const auto it = snapshots_.find(t);
    if (it == snapshots_.end()) return std::optional<CatalogSnapshot>();
    return std::optional<CatalogSnapshot>(it->second);
  }
  Error ReplaceCatalogSnapshot(const Context&, const tenant::ID& t, const CatalogSnapshot& s) const override {
    std::lock_guard lock(mu_);
    // A refused write leaves the earlier snapshot in place, which is what the failed-refresh test
    // reads afterwards.
    if (failReplace_) return failReplace_;
    snapshots_[t] = s;
    return {};
  }
  Error DeleteCatalogSnapshot(const Context&, const tenant::ID& t) const override {
    std::lock_guard lock(mu_);
    ++deletes_;
    // A refused delete is counted but keeps the snapshot, so tests can check that a surviving
    // snapshot is not read.
    if (failDelete_) return failDelete_;
    snapshots_.erase(t);
    return {};
  }

  // Writes past the cache, as a writer outside it would, and so raises no generation and sets no
  // block.
  void Put(const tenant::ID& t, CatalogSnapshot s) {
    std::lock_guard lock(mu_);
    snapshots_[t] = std::move(s);
  }
  std::optional<CatalogSnapshot> Get(const tenant::ID& t) const {
    std::lock_guard lock(mu_);
    const auto it = snapshots_.find(t);
    if (it == snapshots_.end()) return std::nullopt;
    return it->second;
  }
  // An empty error switches the failure off again.
  void FailLoad(Error e) { set(failLoad_, std::move(e)); }
  void FailReplace(Error e) { set(failReplace_, std::move(e)); }
  void FailDelete(Error e) { set(failDelete_, std::move(e)); }
  int Loads() const {
    std::lock_guard lock(mu_);
    return loads_;
  }
  int Deletes() const {
    std::lock_guard lock(mu_);
    return deletes_;
  }

 private:
  void set(Error& slot, Error e) {
    // The slots are read under the same lock by the store operations, which may run in other
    // threads.
    std::lock_guard lock(mu_);
    slot = std::move(e);
  }
  // The store interface is const, so the lock, the snapshots and the counters must be mutable.
  mutable std::mutex mu_;
  mutable std::unordered_map<tenant::ID, CatalogSnapshot> snapshots_;
  mutable int loads_ = 0;
  mutable int deletes_ = 0;
  Error failLoad_, failReplace_, failDelete_;
};

// The name is derived from the ID and the PZN is not set: "a" gives "Sorte a".
CatalogProduct product(std::string id) {
  CatalogProduct p;
  p.ID = id;
  p.Name = "Sorte " + id;
  p.Kind = Kind::kFlower;
  return p;
}

CatalogPtr catalogOf(const std::string& id) {
  auto c = NewCatalog({product(id)});
  EXPECT_TRUE(c.has_value());
  return std::make_shared<const Catalog>(std::move(*c));
}

// Gives a readable marker for a null catalogue, so a failed comparison prints it and does not
// crash.
std::string idOf(const CatalogPtr& c) { return c ? c->Products().at(0).ID : "<none>"; }

// A loader that reports its start and then waits for its release.
struct LatchedLoader {
  sync::Event started;
  sync::Event release;
  std::atomic<int> calls{0};
  std::string id = "latched";

  // The loader captures this, so the latch must outlive the thread that runs it; the tests join
  // that thread before the latch goes away.
  CatalogLoader Loader() {
    return [this](const Context&, const tenant::ID&) -> Result<CatalogPtr> {
      ++calls;
      started.Set();
      // The limit lets a test that forgot its release fail after ten seconds and not hang.
      release.WaitFor(10s);
      return catalogOf(id);
    };
  }
};

// Holds its own copy of the ID, since the loader may run after the argument is gone.
CatalogLoader fixed(std::string id) {
  return [id](const Context&, const tenant::ID&) -> Result<CatalogPtr> { return catalogOf(id); };
}

class CatalogCacheTest : public ::testing::Test {
 protected:
  time::FakeClock clock_;
  std::shared_ptr<MemoryStore> store_ = std::make_shared<MemoryStore>();
  // Declared after clock_ and store_: members are initialised in this order, and the cache takes
  // store_ when it is built.
  CatalogCache cache_{[this] { return clock_.Now(); }, 90s, store_};

  CatalogSnapshot snapshot(const std::string& id, time::Time fetchedAt) {
    return CatalogSnapshot{{product(id)}, fetchedAt, std::nullopt};
  }
  // The assertion ends only this helper, not the calling test, which goes on after a failure.
  void expectCold(const tenant::ID& t = kPharmacy) {
    auto r = cache_.Read(Context(), t);
    ASSERT_FALSE(r) << idOf(*r);
    EXPECT_TRUE(apperr::HasCode(r.error(), "data.snapshot_cold")) << r.error().Text();
  }
};

// The zero tenant ID must be turned away before the store is touched or a callback runs, which the
// flag and the two counters check.
TEST_F(CatalogCacheTest, EmptyPharmacyIsRefusedBeforeAnythingElse) {
  const tenant::ID none;
  EXPECT_TRUE(apperr::HasCode(cache_.Read(Context(), none).error(), "tenant.unknown"));
  EXPECT_TRUE(apperr::HasCode(cache_.Refresh(Context(), none, fixed("a")).Err, "tenant.unknown"));
  EXPECT_TRUE(apperr::HasCode(cache_.FetchTimes(Context(), none).error(), "tenant.unknown"));
  bool ran = false;
  EXPECT_TRUE(apperr::HasCode(cache_.Mutate(Context(), none,
                                            [&](const Context&) {
                                              ran = true;
                                              return Error();
                                            }),
                              "tenant.unknown"));
  EXPECT_FALSE(ran);
  EXPECT_EQ(store_->Loads(), 0);
  EXPECT_EQ(store_->Deletes(), 0);
}

TEST_F(CatalogCacheTest, ReadTakesAValidSnapshotOnceAndThenAnswersFromMemory) {
  expectCold();  // nothing stored

  // A snapshot with a zero fetch time counts as none, even though it holds a product.
  store_->Put(kPharmacy, snapshot("zero", time::Time()));
  expectCold();

  // An hour old against a window of 90 seconds: Read takes the snapshot all the same, as age plays
  // no part.
  const time::Time fetched = clock_.Now() - 1h;
  CatalogSnapshot stored = snapshot("stored", fetched);
  stored.StockSource = CatalogueStockSource{"partial", fetched, 3, 1, 0};
  store_->Put(kPharmacy, stored);
  auto first = cache_.Read(Context(), kPharmacy);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(idOf(*first), "stored");
  ASSERT_NE((*first)->StockSource, nullptr);
  EXPECT_EQ((*first)->StockSource->State, "partial");
  EXPECT_EQ((*first)->StockSource->Matched, 3);

  // Far beyond the window and with the snapshot gone, the entry still answers.
  store_->Put(kPharmacy, snapshot("newer", clock_.Now()));
  clock_.Advance(24h);
  const int loads = store_->Loads();
  auto again = cache_.Read(Context(), kPharmacy);
  ASSERT_TRUE(again);
  // Compares the pointers, not the contents: the second read must hand out the very same
  // catalogue.
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(store_->Loads(), loads);
  // The time is the one stored with the snapshot, not the moment it was read into memory.
  EXPECT_EQ(cache_.FetchTimes(Context(), kPharmacy).value(), std::vector<time::Time>{fetched});
  EXPECT_EQ(cache_.Window(), time::Duration(90s));
}

TEST_F(CatalogCacheTest, UnreadableSnapshotsAreInternalErrors) {
  const Error broken = errors::New("disk on fire");
  store_->FailLoad(broken);
  auto r = cache_.Read(Context(), kPharmacy);
  ASSERT_FALSE(r);
  EXPECT_TRUE(apperr::HasCode(r.error(), "internal.error"));
  EXPECT_TRUE(errors::Is(r.error(), broken));
  // FetchTimes swallows only the cold answer; a load failure comes through.
  EXPECT_TRUE(apperr::HasCode(cache_.FetchTimes(Context(), kPharmacy).error(), "internal.error"));

  store_->FailLoad({});
  // A snapshot with a valid time but no products cannot be built into a catalogue, and that is
  // reported as an internal error and not as cold.
  store_->Put(kPharmacy, CatalogSnapshot{{}, clock_.Now(), std::nullopt});
  EXPECT_TRUE(apperr::HasCode(cache_.Read(Context(), kPharmacy).error(), "internal.error"));
}

TEST_F(CatalogCacheTest, FetchTimesOfAColdPharmacyIsEmpty) {
  auto times = cache_.FetchTimes(Context(), kPharmacy);
  ASSERT_TRUE(times) << times.error().Text();
  EXPECT_TRUE(times->empty());
}

// The loader moves the clock by five seconds, so a time taken after the load would be t0 + 5s and
// fail the comparisons.
TEST_F(CatalogCacheTest, RefreshStoresAndInstallsWithTheTimeBeforeTheLoad) {
  const time::Time t0 = clock_.Now();
  auto loaded = cache_.Refresh(Context(), kPharmacy, [&](const Context&, const tenant::ID&) -> Result<CatalogPtr> {
    clock_.Advance(5s);
    auto c = NewCatalog({product("fresh")});
    // Built as a non-const Catalog, because the stock figures are set after construction.
    auto ptr = std::make_shared<Catalog>(std::move(*c));
    ptr->StockSource = std::make_shared<const CatalogueStockSource>(CatalogueStockSource{"ready", t0, 1, 0, 0});
    return CatalogPtr(ptr);
  });
  ASSERT_FALSE(loaded.Err) << loaded.Err.Text();
  EXPECT_EQ(idOf(loaded.Catalog), "fresh");
  EXPECT_EQ(cache_.Read(Context(), kPharmacy).value(), loaded.Catalog);
  EXPECT_EQ(cache_.FetchTimes(Context(), kPharmacy).value(), std::vector<time::Time>{t0});
  const auto stored = store_->Get(kPharmacy);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->FetchedAt, t0);
  // Products are compared by value, since the store keeps its own copy of them.
  EXPECT_EQ(stored->Products, loaded.Catalog->Products());
  ASSERT_TRUE(stored->StockSource);
  EXPECT_EQ(stored->StockSource->State, "ready");
}

// Four ways to fail: no loader, a loader with nothing to give, a loader error, and a store that
// refuses the write. The snapshot "old" is there from the start to show that none of them replaced
// it.
TEST_F(CatalogCacheTest, FailedRefreshesChangeNothing) {
  store_->Put(kPharmacy, snapshot("old", clock_.Now()));

  auto noLoader = cache_.Refresh(Context(), kPharmacy, nullptr);
  EXPECT_TRUE(apperr::HasCode(noLoader.Err, "internal.error"));
  EXPECT_TRUE(errors::Is(noLoader.Err, kErrCatalogRefreshNeedsLoader));

  // A null catalogue without an error means the source had none, which gets its own code.
  auto nothing = cache_.Refresh(Context(), kPharmacy,
                                [](const Context&, const tenant::ID&) -> Result<CatalogPtr> { return CatalogPtr(); });
  EXPECT_TRUE(apperr::HasCode(nothing.Err, "inventory.catalog_unavailable"));

  const Error partnerDown = errors::New("partner down");
  auto failed = cache_.Refresh(
      Context(), kPharmacy, [&](const Context&, const tenant::ID&) -> Result<CatalogPtr> { return Fail(partnerDown); });
  EXPECT_TRUE(errors::Is(failed.Err, partnerDown));
  EXPECT_EQ(failed.Catalog, nullptr);

  store_->FailReplace(errors::New("store full"));
  auto unstored = cache_.Refresh(Context(), kPharmacy, fixed("unstored"));
  EXPECT_TRUE(apperr::HasCode(unstored.Err, "internal.error"));
  // The load itself worked, so the catalogue is handed back beside the store's error.
  EXPECT_EQ(idOf(unstored.Catalog), "unstored");

  // None of these installed anything: the stored snapshot still answers.
  EXPECT_EQ(idOf(cache_.Read(Context(), kPharmacy).value()), "old");
}

// The first loader is held open while a second caller arrives with a different one. Equal pointers
// and the ID "latched" show that the second loader was not used.
TEST_F(CatalogCacheTest, ConcurrentRefreshesShareOneLoad) {
  LatchedLoader latch;
  CatalogRefresh first, second;
  std::thread a([&] { first = cache_.Refresh(Context(), kPharmacy, latch.Loader()); });
  // Waits until the first load is running, so that its record is registered before the second
  // thread starts.
  ASSERT_TRUE(latch.started.WaitFor(10s));
  std::thread b([&] { second = cache_.Refresh(Context(), kPharmacy, fixed("second loader")); });
  std::this_thread::sleep_for(100ms);  // lets b join the running refresh
  latch.release.Set();
  a.join();
  b.join();
  EXPECT_EQ(latch.calls.load(), 1);
  ASSERT_FALSE(first.Err);
  ASSERT_FALSE(second.Err) << second.Err.Text();
  EXPECT_EQ(first.Catalog, second.Catalog);
  EXPECT_EQ(idOf(first.Catalog), "latched");
}

// Cancelling a waiter must end its own call with the cancel error and leave the load it was
// waiting for untouched.
TEST_F(CatalogCacheTest, AWaiterLeavesWhenItsContextEndsAndTheLoadGoesOn) {
  LatchedLoader latch;
  CatalogRefresh owner, waiter;
  std::thread a([&] { owner = cache_.Refresh(Context(), kPharmacy, latch.Loader()); });
  ASSERT_TRUE(latch.started.WaitFor(10s));
  auto [ctx, cancel] = WithCancel(Context());
  // The thread gets its own copy of the context; everything else is captured by reference.
  std::thread b([&, ctx = ctx] { waiter = cache_.Refresh(ctx, kPharmacy, fixed("never")); });
  std::this_thread::sleep_for(50ms);
  cancel();
  b.join();
  EXPECT_TRUE(errors::Is(waiter.Err, kCanceled)) << waiter.Err.Text();
  EXPECT_EQ(waiter.Catalog, nullptr);

  // Released only after the waiter has left, so its return cannot have come from the end of the
  // load.
  latch.release.Set();
  a.join();
  ASSERT_FALSE(owner.Err);
  EXPECT_EQ(cache_.Read(Context(), kPharmacy).value(), owner.Catalog);
}

// The load starts at generation 0 of a new cache. Invalidate raises it to 1, and Mutate raises it
// to 2, once at its start and once at its end. Either way the number no longer equals 0 when the
// load comes back.
TEST_F(CatalogCacheTest, ASlowLoadOvertakenIsHandedBackButNeverInstalled) {
  struct Case {
    const char* name;
    std::function<void(CatalogCache&)> overtake;
  };
  const Case cases[] = {
      {"invalidate", [](CatalogCache& c) { ASSERT_FALSE(c.Invalidate(Context(), kPharmacy)); }},
      {"mutate",
       [](CatalogCache& c) { ASSERT_FALSE(c.Mutate(Context(), kPharmacy, [](const Context&) { return Error(); })); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new cache for each case starts without entries or generations; only the store is shared.
    CatalogCache cache([this] { return clock_.Now(); }, 90s, store_);
    store_->Put(kPharmacy, snapshot("old", clock_.Now()));
    LatchedLoader latch;
    CatalogRefresh slow;
    std::thread a([&] { slow = cache.Refresh(Context(), kPharmacy, latch.Loader()); });
    ASSERT_TRUE(latch.started.WaitFor(10s));
    tc.overtake(cache);
    latch.release.Set();
    a.join();
    EXPECT_TRUE(errors::Is(slow.Err, kErrCatalogRefreshInvalidated)) << slow.Err.Text();
    EXPECT_EQ(idOf(slow.Catalog), "latched");
    // The overtaking call deleted "old", and the late load must not write its own snapshot in its
    // place.
    EXPECT_FALSE(store_->Get(kPharmacy));
    auto r = cache.Read(Context(), kPharmacy);
    ASSERT_FALSE(r);
    EXPECT_TRUE(apperr::HasCode(r.error(), "data.snapshot_cold"));
  }
}

// If the delete fails, memory is already empty but the old snapshot survives. Reading it would
// undo the invalidation, so the pharmacy answers cold until a refresh replaces the snapshot.
TEST_F(CatalogCacheTest, AFailedInvalidateKeepsThePharmacyBlocked) {
  ASSERT_FALSE(cache_.Refresh(Context(), kPharmacy, fixed("warm")).Err);
  const Error broken = errors::New("delete refused");
  store_->FailDelete(broken);
  const Error err = cache_.Invalidate(Context(), kPharmacy);
  EXPECT_TRUE(errors::Is(err, broken));
  EXPECT_FALSE(apperr::From(err).has_value());  // unchanged, not wrapped
  ASSERT_TRUE(store_->Get(kPharmacy));          // the snapshot is still there ...
  expectCold();                                 // ... and is not read

  store_->FailDelete({});
  // A successful refresh overwrites the surviving snapshot and lifts the block.
  ASSERT_FALSE(cache_.Refresh(Context(), kPharmacy, fixed("after")).Err);
  EXPECT_EQ(idOf(cache_.Read(Context(), kPharmacy).value()), "after");
}

// Runs the same change three times, ending in success, an error and an exception. Each round first
// installs "before", so there is something in memory and in the store to remove.
TEST_F(CatalogCacheTest, MutateDeletesTheSnapshotHoweverTheChangeEnds) {
  enum class End { kOk, kError, kThrow };
  const Error refused = errors::New("partner refused");
  for (End end : {End::kOk, End::kError, End::kThrow}) {
    SCOPED_TRACE(static_cast<int>(end));
    ASSERT_FALSE(cache_.Refresh(Context(), kPharmacy, fixed("before")).Err);
    ASSERT_TRUE(store_->Get(kPharmacy));

    auto change = [&](const Context&) -> Error {
      // While the change runs, nothing is read and no refresh is let in, not even a snapshot that
      // appears in the store meanwhile.
      store_->Put(kPharmacy, snapshot("sneaked in", clock_.Now()));
      expectCold();
      EXPECT_TRUE(apperr::HasCode(cache_.Refresh(Context(), kPharmacy, fixed("during")).Err, "data.snapshot_cold"));
      if (end == End::kThrow) throw std::runtime_error("change blew up");
      return end == End::kError ? refused : Error();
    };
    if (end == End::kThrow) {
      // The cast is needed because Mutate is marked nodiscard.
      EXPECT_THROW((void)cache_.Mutate(Context(), kPharmacy, change), std::runtime_error);
    } else {
      const Error err = cache_.Mutate(Context(), kPharmacy, change);
      EXPECT_EQ(err, end == End::kError ? refused : Error());
    }
    // The snapshot put in during the change is gone as well: it appeared after the first delete,
    // so the delete at the end of the mutation removed it.
    EXPECT_FALSE(store_->Get(kPharmacy));
    expectCold();
    // The mutation has ended: the next one does not wait and refreshes are let in again.
    ASSERT_FALSE(cache_.Refresh(Context(), kPharmacy, fixed("after")).Err);
  }
}

// Mutations of one pharmacy run one after another. The second is cancelled while it waits, so its
// change must not run and the first must stay registered.
TEST_F(CatalogCacheTest, ASecondMutationWaitsAndItsCancelChangesNothing) {
  sync::Event inFirst, releaseFirst;
  std::thread first([&] {
    EXPECT_FALSE(cache_.Mutate(Context(), kPharmacy, [&](const Context&) {
      inFirst.Set();
      releaseFirst.WaitFor(10s);
      return Error();
    }));
  });
  // Makes sure the first change is running before the second mutation is started, so the order is
  // fixed.
  ASSERT_TRUE(inFirst.WaitFor(10s));

  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> secondRan{false};
  Error secondErr;
  std::thread second([&, ctx = ctx] {
    secondErr = cache_.Mutate(ctx, kPharmacy, [&](const Context&) {
      secondRan = true;
      return Error();
    });
  });
  // Gives the second thread time to reach its wait; the flag must still be unset then.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(secondRan.load());
  cancel();
  second.join();
  EXPECT_TRUE(errors::Is(secondErr, kCanceled)) << secondErr.Text();
  EXPECT_FALSE(secondRan.load());
  // The first mutation is still the one in progress.
  EXPECT_TRUE(apperr::HasCode(cache_.Refresh(Context(), kPharmacy, fixed("x")).Err, "data.snapshot_cold"));

  releaseFirst.Set();
  first.join();
  // With the first mutation finished, refreshes are let in again, so the cancelled one left no
  // registration behind.
  EXPECT_FALSE(cache_.Refresh(Context(), kPharmacy, fixed("x")).Err);
}

// The change must not run when the old snapshot cannot be removed first, or readers could be given
// data from before the write.
TEST_F(CatalogCacheTest, AFailedDeleteSkipsTheChangeAndLeavesThePharmacyBlocked) {
  ASSERT_FALSE(cache_.Refresh(Context(), kPharmacy, fixed("before")).Err);
  const Error broken = errors::New("delete refused");
  store_->FailDelete(broken);
  bool ran = false;
  const Error err = cache_.Mutate(Context(), kPharmacy, [&](const Context&) {
    ran = true;
    return Error();
  });
  EXPECT_FALSE(ran);
  // Unlike Invalidate, Mutate wraps the store's error as an internal one; the cause can still be
  // found in the chain.
  EXPECT_TRUE(apperr::HasCode(err, "internal.error"));
  EXPECT_TRUE(errors::Is(err, broken));
  store_->FailDelete({});
  ASSERT_TRUE(store_->Get(kPharmacy));
  expectCold();  // the stored snapshot from before the attempt is not read

  // The abandoned mutation is no longer registered: a refresh is let in and unblocks the pharmacy.
  auto after = cache_.Refresh(Context(), kPharmacy, fixed("after"));
  ASSERT_FALSE(after.Err) << after.Err.Text();
  EXPECT_EQ(cache_.Read(Context(), kPharmacy).value(), after.Catalog);
}

// Many threads mix every operation on one pharmacy. Each load is tagged with a logical time taken when
// it starts, each mutation with the time its change starts: no read that begins after a mutation has
// finished may see a catalogue whose load began before that mutation.
TEST_F(CatalogCacheTest, StressNoReadSeesACatalogueFromBeforeAFinishedMutation) {
  // The null clock selects the system clock; ordering is judged by ticks and not by time.
  CatalogCache cache(nullptr, 90s, store_);
  std::atomic<std::uint64_t> ticks{0};
  // Holds the highest start tick among the finished mutations, and so the oldest load a new read
  // may still show.
  std::atomic<std::uint64_t> finishedMutationStart{0};
  std::atomic<int> violations{0}, reads{0}, mutations{0};
  auto loader = [&](const Context&, const tenant::ID&) -> Result<CatalogPtr> {
    // The tick becomes the product ID, so a reader can tell from the catalogue when its load
    // began.
    const std::uint64_t start = ++ticks;
    // Slows every load whose tick divides by three, which gives mutations and invalidations a
    // chance to overtake it.
    if (start % 3 == 0) std::this_thread::sleep_for(200us);
    return catalogOf(std::to_string(start));
  };
  auto worker = [&](unsigned seed) {
    for (int i = 0; i < 400; ++i) {
      // A simple generator with its own state per thread; unsigned overflow wraps, so each seed
      // gives a repeatable sequence of picks.
      seed = seed * 1103515245u + 12345u;
      const unsigned pick = (seed >> 16) % 20;
      // Of 20 picks, 0 to 5 refresh, 6 and 7 mutate, 8 invalidates, and 9 to 19 read.
      switch (pick < 6 ? 0 : pick < 8 ? 1 : pick < 9 ? 2 : 3) {
        case 0: (void)cache.Refresh(Context(), kPharmacy, loader); break;
        case 1: {
          std::uint64_t started = 0;
          const Error err = cache.Mutate(Context(), kPharmacy, [&](const Context&) {
            // Taken inside the change, when the pharmacy is already blocked and registered. A load
            // with a lower tick began before this change.
            started = ++ticks;
            std::this_thread::sleep_for(100us);
            return Error();
          });
          if (!err && started != 0) {
            ++mutations;
            // Raises the shared value to the maximum without a lock. With 7 stored and 12 started,
            // 12 is written; if another thread stores 15 first, the failed exchange reloads seen
            // as 15 and the loop ends.
            std::uint64_t seen = finishedMutationStart.load();
            while (seen < started && !finishedMutationStart.compare_exchange_weak(seen, started)) {
            }
          }
          break;
        }
        case 2: (void)cache.Invalidate(Context(), kPharmacy); break;
        default: {
          // Must be read before the catalogue. Read afterwards, it could include a mutation that
          // finished after the read, and a correct answer would count as a violation.
          const std::uint64_t floor = finishedMutationStart.load();
          auto r = cache.Read(Context(), kPharmacy);
          if (r) {
            ++reads;
            // With a floor of 15, a catalogue tagged 12 comes from before a finished mutation and
            // is counted; one tagged 16 is fine.
            if (std::stoull(idOf(*r)) < floor) ++violations;
          }
          (void)cache.FetchTimes(Context(), kPharmacy);
        }
      }
    }
  };
  std::vector<std::thread> threads;
  // Eight threads with seeds 1 to 8 and 400 steps each make 3200 operations on one pharmacy.
  for (unsigned t = 0; t < 8; ++t) threads.emplace_back(worker, t + 1);
  for (auto& t : threads) t.join();
  EXPECT_EQ(violations.load(), 0);
  // Without a successful read and a finished mutation, the zero violations above would prove
  // nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(mutations.load(), 0);
}

}  // namespace
}  // namespace veltrano::inventory
