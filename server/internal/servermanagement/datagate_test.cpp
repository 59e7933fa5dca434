/*
 * Tests the gate's ordering rules with real threads, then the transfer of staged documents on a
 * real store. The gate tests hold readers, writers and retrievals in place with events, and use
 * the peer to wait until the gate's own counters show the expected queue, so each order is fixed
 * without sleeping. A release is a plain callable, which the tests may copy or call twice. The
 * store tests stage documents first and then run the transfer in a transaction, two of them
 * through a store that records its calls.
 */
#include "server/internal/servermanagement/datagate.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "base/sync/sync.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::servermanagement {

// Reads the gate's counters and waits, on the gate's own signal, until they show a state.
class PartnerDataGateTestPeer {
 public:
  explicit PartnerDataGateTestPeer(PartnerDataGate& g) : g_(g) {}
  // Takes the gate's mutex, because readersLocked may only run under it.
  std::int64_t readers() {
    std::lock_guard lock(g_.w_->mu);
    return g_.readersLocked();
  }
  std::size_t retrievals() {
    std::lock_guard lock(g_.w_->mu);
    return g_.retrievals_.size();
  }
  // Until this many others wait and this many writers are announced.
  void awaitWaiting(int waiting, std::int64_t writers) {
    // The peer waits as one more waiter and takes itself off again in the predicate:
    // awaitWaiting(3, 1) is met when waiting_ reads 4 and waitingWriters_ reads 1. A state that is
    // never reached leaves the test hanging here, not failing.
    std::unique_lock lock(g_.w_->mu);
    ++g_.waiting_;
    sync::detail::WaitPred(g_.w_, lock, Context(), std::nullopt,
                           [&] { return g_.waiting_ - 1 == waiting && g_.waitingWriters_ == writers; });
    --g_.waiting_;
  }

 private:
  PartnerDataGate& g_;
};

namespace {

using Release = std::function<void()>;

// Records a refused hold as a failure and hands back a release that does nothing, so a test thread
// can still call it and be joined.
Release hold(const Result<Release>& r) {
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : Release([] {});
}

// A retrieval that stays inside its callback until its context is stopped, reports that, and finishes
// the second run at once; it records what each run saw.
struct Retrieval {
  sync::Event running;
  sync::Event stopped;
  // Decides how long a stopped first run keeps its shared hold; set beforehand, the run leaves as
  // soon as it is stopped.
  sync::Event mayReturn;
  std::atomic<int> runs{0};
  std::atomic<bool> secondRunFresh{false};
  Error result;
  std::thread thread;

  // The thread uses both this object and the gate by reference, so it must be joined before either
  // goes out of scope.
  void start(PartnerDataGate& gate) {
    thread = std::thread([this, &gate] {
      result = gate.Retrieve(Context(), [this](const Context& ctx) -> Error {
        if (++runs > 1) {
          // The second run must not inherit the cancelled context of the first, neither its end
          // nor the writer's cause.
          secondRunFresh = !ctx.Done() && !StoppedForConnectionChange(ctx);
          return Error();
        }
        running.Set();
        ctx.Wait();
        // Set only when a writer was the cause; a stop for another reason leaves the event unset.
        if (StoppedForConnectionChange(ctx)) stopped.Set();
        (void)mayReturn.Wait(Context());
        // Returns the cancellation as a real callback would. Retrieve has to recognise the
        // writer's stop behind it and run the callback again instead of passing this error on.
        return ctx.Err();
      });
    });
  }
};

TEST(DataGate, WriterStopsRetrievalsButNotReadersAndTheyRunAgainAfterIt) {
  PartnerDataGate gate;
  PartnerDataGateTestPeer peer(gate);
  Retrieval a, b;
  a.mayReturn.Set();
  b.mayReturn.Set();
  a.start(gate);
  b.start(gate);
  // Wait returns an Error, which is true only for a failure, so ASSERT_FALSE means that the event
  // was set.
  ASSERT_FALSE(a.running.Wait(Context()));
  ASSERT_FALSE(b.running.Wait(Context()));
  auto [readerCtx, cancelReader] = WithCancel(Context());
  Release reader = hold(gate.Read(readerCtx));
  // Two retrievals and the plain reader make three shared holds, but only the retrievals can be
  // stopped.
  EXPECT_EQ(peer.readers(), 3);
  EXPECT_EQ(peer.retrievals(), 2u);

  sync::Event writerGranted, writerMayRelease;
  std::thread writer([&] {
    Release r = hold(gate.Acquire(Context()));
    writerGranted.Set();
    (void)writerMayRelease.Wait(Context());
    // Checked before the release, since from then on both reruns may start at any moment.
    EXPECT_EQ(a.runs.load(), 1) << "no rerun while the writer holds";
    EXPECT_EQ(b.runs.load(), 1);
    r();
  });
  ASSERT_FALSE(a.stopped.Wait(Context()));
  ASSERT_FALSE(b.stopped.Wait(Context()));
  // Both retrievals released and wait behind the writer; the writer waits for the plain reader.
  peer.awaitWaiting(3, 1);
  EXPECT_FALSE(writerGranted.IsSet());
  EXPECT_FALSE(readerCtx.Done()) << "a plain reader is never stopped";

  // The plain reader was the last hold in the writer's way.
  reader();
  ASSERT_FALSE(writerGranted.Wait(Context()));
  writerMayRelease.Set();
  writer.join();
  a.thread.join();
  b.thread.join();
  EXPECT_FALSE(a.result) << a.result.Text();
  EXPECT_FALSE(b.result) << b.result.Text();
  EXPECT_EQ(a.runs.load(), 2);
  EXPECT_EQ(b.runs.load(), 2);
  EXPECT_TRUE(a.secondRunFresh && b.secondRunFresh) << "each rerun has a fresh context";
  EXPECT_EQ(peer.readers(), 0);
  EXPECT_EQ(peer.retrievals(), 0u);
}

TEST(DataGate, ReaderBehindAWaitingWriterComesAfterIt) {
  PartnerDataGate gate;
  PartnerDataGateTestPeer peer(gate);
  Release first = hold(gate.Read(Context()));

  std::atomic<bool> writing{false}, laterReaderGranted{false};
  sync::Event writerGranted, writerMayRelease;
  std::thread writer([&] {
    Release r = hold(gate.Acquire(Context()));
    writing = true;
    writerGranted.Set();
    (void)writerMayRelease.Wait(Context());
    // Cleared before the release; after it, the later reader could be granted and still see the
    // old value.
    writing = false;
    r();
  });
  // The writer must be announced before the later reader starts, or that reader would simply be
  // granted beside the first one.
  peer.awaitWaiting(1, 1);
  std::thread later([&] {
    Release r = hold(gate.Read(Context()));
    EXPECT_FALSE(writing.load()) << "granted while the writer held";
    EXPECT_TRUE(writerGranted.IsSet()) << "granted before the waiting writer";
    laterReaderGranted = true;
    r();
  });
  // Both are queued now, so the release below really makes the gate choose between them.
  peer.awaitWaiting(2, 1);
  EXPECT_FALSE(laterReaderGranted.load());

  first();
  ASSERT_FALSE(writerGranted.Wait(Context()));
  EXPECT_FALSE(laterReaderGranted.load());
  writerMayRelease.Set();
  writer.join();
  later.join();
  EXPECT_TRUE(laterReaderGranted.load());
}

TEST(DataGate, WithdrawingWriterLetsWaitingReadersAndStoppedRetrievalsOn) {
  PartnerDataGate gate;
  PartnerDataGateTestPeer peer(gate);
  Release first = hold(gate.Read(Context()));
  Retrieval probe;
  probe.start(gate);
  ASSERT_FALSE(probe.running.Wait(Context()));

  auto [writerCtx, cancelWriter] = WithCancel(Context());
  Error writerErr;
  std::thread writer([&, ctx = writerCtx] {
    auto r = gate.Acquire(ctx);
    writerErr = r ? Error() : r.error();
  });
  // The probe has seen the stop but stays in its callback, as mayReturn is unset. It still holds
  // the gate, so the two waiters counted below are the writer and the later reader.
  ASSERT_FALSE(probe.stopped.Wait(Context()));
  sync::Event laterGranted;
  std::thread later([&] {
    Release r = hold(gate.Read(Context()));
    laterGranted.Set();
    r();
  });
  peer.awaitWaiting(2, 1);

  cancelWriter();
  writer.join();
  EXPECT_EQ(writerErr, kCanceled);
  // The first reader and the probe both still hold at this point; only the writer's withdrawal can
  // have let this reader in.
  ASSERT_FALSE(laterGranted.Wait(Context())) << "granted at once beside the first reader";
  later.join();
  // Only now does the probe give up its first hold, with no writer left to wait for before its
  // rerun.
  probe.mayReturn.Set();
  probe.thread.join();
  EXPECT_FALSE(probe.result) << probe.result.Text();
  EXPECT_EQ(probe.runs.load(), 2) << "the stopped retrieval ran again";
  first();
  EXPECT_EQ(peer.readers(), 0);
}

TEST(DataGate, RetrieveEndsWithTheOuterContextAndRepeatsNothingElse) {
  PartnerDataGate gate;
  auto [outer, cancel] = WithCancel(Context());
  Error err = gate.Retrieve(outer, [&, c = cancel](const Context&) -> Error {
    // The callback ends the outer context itself and then reports success.
    c();
    return Error();
  });
  EXPECT_EQ(err, kCanceled) << "the ended outer context wins over the success";

  int runs = 0;
  const Error failure = errors::New("partner: unreachable");
  // An error that does not come from a writer's stop goes back unchanged after a single run.
  EXPECT_EQ(gate.Retrieve(Context(),
                          [&](const Context&) {
                            ++runs;
                            return failure;
                          }),
            failure);
  EXPECT_EQ(runs, 1);

  auto [ended, end] = WithCancel(Context());
  end();
  // The gate is free here, yet a context that has already ended is refused by all three ways in.
  EXPECT_EQ(gate.Retrieve(ended, [&](const Context&) { return Error(); }), kCanceled);
  EXPECT_EQ(gate.Read(ended).error(), kCanceled);
  EXPECT_EQ(gate.Acquire(ended).error(), kCanceled);
}

TEST(DataGate, ReleasesCountOnce) {
  PartnerDataGate gate;
  PartnerDataGateTestPeer peer(gate);
  Release a = hold(gate.Read(Context()));
  Release b;
  // Taken on another thread because this one still holds a, and debug builds refuse a second hold
  // per thread. It is released from the main thread later: what counts is the ticket, not the
  // thread.
  std::thread([&] { b = hold(gate.Read(Context())); }).join();
  a();
  a();
  EXPECT_EQ(peer.readers(), 1) << "the second call released nothing";
  // A copy carries the same ticket, so of b and copy only the first call releases: the readers go
  // from 1 to 0 and stay there.
  Release copy = b;
  b();
  copy();
  EXPECT_EQ(peer.readers(), 0);

  Release w = hold(gate.Acquire(Context()));
  w();
  w();
  Release again = hold(gate.Acquire(Context()));
  Release stale = w;
  // The first writer's ticket is spent, so this must leave the second writer's hold alone.
  stale();
  std::atomic<bool> granted{false};
  std::thread reader([&] {
    Release r = hold(gate.Read(Context()));
    granted = true;
    r();
  });
  // The writer in possession no longer counts as waiting: one waiter, the reader, and no announced
  // writer.
  peer.awaitWaiting(1, 0);
  EXPECT_FALSE(granted.load()) << "an old release does not end the current writer";
  again();
  reader.join();
  EXPECT_TRUE(granted.load());
}

// Readers that come and go on many threads while a writer keeps coming back: no reader is inside while it
// holds, and every hold is given back.
TEST(DataGate, AWriterNeverOverlapsReadersUnderLoad) {
  PartnerDataGate gate;
  PartnerDataGateTestPeer peer(gate);
  std::atomic<int> inside{0};
  std::atomic<int> finished{0};
  std::atomic<bool> writing{false}, overlap{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 6; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        Release r = hold(gate.Read(Context()));
        // Each side sets its own mark before it looks for the other's. If both looked first, they
        // could overlap without either noticing.
        inside.fetch_add(1);
        if (writing.load()) overlap = true;
        inside.fetch_sub(1);
        r();
      }
      // Counts whole threads, so the writer loop ends only when all six are through and at least
      // 200 rounds have run.
      finished.fetch_add(1);
    });
  }
  // The writer comes back until every reader is through.
  for (int i = 0; i < 200 || finished.load() < 6; ++i) {
    Release w = hold(gate.Acquire(Context()));
    writing = true;
    if (inside.load() != 0) overlap = true;
    writing = false;
    w();
  }
  for (auto& t : readers) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(peer.readers(), 0);
}

TEST(DataGate, MissingGateGrantsAtOnce) {
  auto r = readGate(nullptr, Context());
  ASSERT_TRUE(r);
  (*r)();
  ASSERT_TRUE(acquireGate(nullptr, Context()));
  int runs = 0;
  EXPECT_FALSE(retrieveGate(nullptr, Context(), [&](const Context&) {
    ++runs;
    return Error();
  }));
  EXPECT_EQ(runs, 1);
}

#ifndef NDEBUG
TEST(DataGate, AHolderAskingAgainIsAProgrammingError) {
  PartnerDataGate gate;
  Release r = hold(gate.Read(Context()));
  EXPECT_THROW((void)gate.Read(Context()), Panic);
  r();
  // Shows that neither the refused attempt nor the released hold leaves this thread listed as a
  // holder.
  Release again = hold(gate.Read(Context()));
  again();
}
#endif

// ---- staged caches on the real store ----

class StagedCaches : public smtest::PlatformTest {
 protected:
  // Ids count up from 1000 and so keep the same width, which makes text order match number order:
  // three orders become order-1000 to order-1002, with n from 0 to 2.
  void stage(const store::Collection& c, int n, const std::string& prefix) {
    for (int i = 0; i < n; ++i) {
      Seed(smtest::staging(), c, prefix + std::to_string(1000 + i), R"({"n":)" + std::to_string(i) + "}");
    }
  }
  std::size_t count(const tenant::ID& t, const store::Collection& c) {
    std::size_t total = 0;
    store::ListQuery q;
    // One page only, so the count cannot exceed 1000; the largest test stages 250. A failed list
    // is recorded and counts as 0.
    q.Limit = 1000;
    auto page = store_->Documents().List(Context(), t, c, q);
    EXPECT_TRUE(page) << page.error().Text();
    return page ? page->Records.size() : total;
  }
  std::vector<store::storetest::Call> calls;
  // The hook only notes each call in order. It writes into this fixture, which must outlive the
  // store returned.
  std::shared_ptr<store::Store> recording() {
    return std::make_shared<store::storetest::HookStore>(store_, [this](const store::storetest::Call& call) {
      calls.push_back(call);
      return store::storetest::Action{};
    });
  }
};

TEST_F(StagedCaches, DiscardingDeletesPageByPageAndWritesNothing) {
  stage(store::kOrderCache, 250, "order-");
  auto s = recording();
  ASSERT_FALSE(s->InTx(Context(), [](store::Store& tx) { return transferStagedCaches(Context(), tx, tenant::ID()); }));
  int lists = 0, puts = 0, deletes = 0;
  for (const auto& c : calls) {
    lists += c.op == "List" && c.collection == "order-cache";
    puts += c.op == "Put";
    deletes += c.op == "Delete";
  }
  // 250 documents in pages of 100 come as 100, 100 and 50. The short page does not end the loop;
  // only the empty fourth one does.
  EXPECT_EQ(lists, 4) << "three pages and the empty one";
  EXPECT_EQ(puts, 0);
  EXPECT_EQ(deletes, 250);
  EXPECT_EQ(count(smtest::staging(), store::kOrderCache), 0u);
}

TEST_F(StagedCaches, MovingIntoAPharmacyTakesOrdersFirst) {
  stage(store::kOrderCache, 3, "order-");
  stage(store::kOfficeCache, 2, "office-");
  auto s = recording();
  ASSERT_FALSE(s->InTx(Context(), [&](store::Store& tx) { return transferStagedCaches(Context(), tx, tenant_); }));
  std::vector<std::string> written;
  for (const auto& c : calls) {
    if (c.op == "Put") written.push_back(c.collection + "/" + c.id);
  }
  EXPECT_EQ(written,
            (std::vector<std::string>{"order-cache/order-1000", "order-cache/order-1001", "order-cache/order-1002",
                                      "office-cache/office-1000", "office-cache/office-1001"}));
  EXPECT_EQ(count(smtest::staging(), store::kOrderCache) + count(smtest::staging(), store::kOfficeCache), 0u);
  auto moved = store_->Documents().Get(Context(), tenant_, store::kOfficeCache, "office-1001");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Payload, R"({"n":1})");
}

TEST_F(StagedCaches, ADocumentAlreadyInThePharmacyFailsTheWholeTransaction) {
  stage(store::kOrderCache, 2, "order-");
  // The pharmacy already owns the second of the two staged ids, so the conflict comes after
  // order-1000 could have moved.
  Seed(tenant_, store::kOrderCache, "order-1001", R"({"own":true})");
  Error err = store_->InTx(Context(), [&](store::Store& tx) { return transferStagedCaches(Context(), tx, tenant_); });
  EXPECT_TRUE(errors::Is(err, store::kErrAlreadyExists)) << err.Text();
  EXPECT_EQ(count(smtest::staging(), store::kOrderCache), 2u);
  // Only the pharmacy's own document is there: order-1000 was rolled back with the rest.
  EXPECT_EQ(count(tenant_, store::kOrderCache), 1u);
}

}  // namespace
}  // namespace veltrano::servermanagement
