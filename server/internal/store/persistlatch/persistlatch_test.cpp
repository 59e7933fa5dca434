/*
 * Exercises the latch wrappers over an in-memory store whose next write can be made to fail. The
 * fake store, its documents, its journal and the stores it hands to transactions share one Data by
 * reference, so a write is counted and a planted failure consumed whichever path it takes. A test
 * plants an error, writes through a guarded or housekeeping view, then asks the latch whether it
 * tripped. A planted error waits until a write reaches the fake, so a refused write leaves it in
 * place for a later one.
 */
#include "server/internal/store/persistlatch/persistlatch.h"

#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.h"

namespace veltrano::store::persistlatch {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");
// Shares the store and latch with kPharmacy but is never tripped, which shows that a failure stays
// with its own pharmacy.
const tenant::ID kOther = tenant::MustParse("apotheke-sued");
const Collection kPlain = kProducts;

// A small in-memory store: documents with versions, an append-only journal, transactions that run
// inline, and a hook that makes the next write fail.
struct Data {
  std::mutex mu;
  // Keyed by pharmacy and id without the collection, so one id in two collections would be a
  // single document; the tests use just one collection.
  std::map<std::pair<tenant::ID, std::string>, Record> docs;
  std::map<tenant::ID, std::vector<JournalEntry>> journal;
  // Counts attempts that reach the fake, including those that then fail, so an unchanged count
  // proves that a write was refused earlier.
  int writes = 0;
  // Called by the next write only; a non-empty result is that write's error.
  std::function<Error(const Context&)> failWrite;

  Error nextWrite(const Context& ctx) {
    std::function<Error(const Context&)> f;
    {
      std::lock_guard lock(mu);
      ++writes;
      // Taking the hook out under the lock makes it fire once. It is called after the lock is
      // released, so a hook may use this Data without deadlocking.
      f = std::exchange(failWrite, nullptr);
    }
    return f ? f(ctx) : Error();
  }
  bool closed = false;
};

class FakeDocuments : public Documents {
 public:
  explicit FakeDocuments(Data& d) : d_(d) {}
  Result<Record> Get(const Context&, const tenant::ID& t, const Collection&, std::string_view id) override {
    std::lock_guard lock(d_.mu);
    auto it = d_.docs.find({t, std::string(id)});
    if (it == d_.docs.end()) return Fail(kErrNotFound);
    return it->second;
  }
  Result<std::map<std::string, Record>> GetMany(const Context& ctx, const tenant::ID& t, const Collection& c,
                                                const std::vector<std::string>& ids) override {
    std::map<std::string, Record> out;
    for (const auto& id : ids) {
      // An id that is not found is left out of the map instead of failing the whole call.
      if (auto r = Get(ctx, t, c, id)) out[id] = *r;
    }
    return out;
  }
  Result<Record> Put(const Context& ctx, const tenant::ID& t, const Collection& c, const PutRequest& req) override {
    // The planted failure comes before the version check and the store, so a failing Put leaves
    // the documents as they were.
    if (Error e = write(ctx)) return Fail(e);
    std::lock_guard lock(d_.mu);
    auto it = d_.docs.find({t, req.ID});
    const bool exists = it != d_.docs.end();
    if (Error e = CheckVersion(req.ExpectedVersion, exists ? it->second.Version : 0, exists)) return Fail(e);
    // Versions start at 1 and rise by one per successful Put: a new document gets 1, the next Put
    // of that id gets 2.
    Record r{c, req.ID, req.Payload, exists ? it->second.Version + 1 : 1, {}, {}};
    d_.docs[{t, req.ID}] = r;
    return r;
  }
  Error Delete(const Context& ctx, const tenant::ID& t, const Collection&, std::string_view id) override {
    if (Error e = write(ctx)) return e;
    std::lock_guard lock(d_.mu);
    // Deleting a missing id is one of the expected outcomes, so through a guarded view it does not
    // trip.
    if (d_.docs.erase({t, std::string(id)}) == 0) return kErrNotFound;
    return Error();
  }
  Result<Page> List(const Context&, const tenant::ID& t, const Collection&, const ListQuery&) override {
    std::lock_guard lock(d_.mu);
    Page p;
    for (const auto& [key, r] : d_.docs) {
      if (key.first == t) p.Records.push_back(r);
    }
    return p;
  }
  Result<std::vector<Record>> FindByIndex(const Context&, const tenant::ID&, const Collection&, std::string_view,
                                          std::string_view) override {
    // An empty success is enough here, since the tests check only that the call gets through a
    // tripped latch.
    return std::vector<Record>{};
  }

 private:
  Error write(const Context& ctx) { return d_.nextWrite(ctx); }
  Data& d_;
  friend class FakeJournal;
};

class FakeJournal : public Journal {
 public:
  explicit FakeJournal(Data& d) : d_(d) {}
  Result<JournalEntry> Append(const Context& ctx, const tenant::ID& t, std::string_view ref,
                              std::string_view payload) override {
    if (Error e = d_.nextWrite(ctx)) return Fail(e);
    std::lock_guard lock(d_.mu);
    auto& entries = d_.journal[t];
    // The sequence is taken before the entry is added, so it starts at 1; with two entries present
    // the next one gets 3.
    JournalEntry e{static_cast<std::int64_t>(entries.size()) + 1, std::string(ref), std::string(payload), {}, {}, {}};
    entries.push_back(e);
    return e;
  }
  Result<JournalEntry> Head(const Context&, const tenant::ID& t) override {
    std::lock_guard lock(d_.mu);
    // Indexing creates an empty list for an unknown pharmacy, so this one test covers both no
    // pharmacy and no entries.
    if (d_.journal[t].empty()) return Fail(kErrNotFound);
    return d_.journal[t].back();
  }
  Result<JournalEntry> LatestByRef(const Context& ctx, const tenant::ID& t, std::string_view) override {
    return Head(ctx, t);
  }
  Result<std::vector<JournalEntry>> Read(const Context&, const tenant::ID& t, std::int64_t, int) override {
    std::lock_guard lock(d_.mu);
    return d_.journal[t];
  }
  Result<std::vector<JournalEntry>> ReadByRef(const Context& ctx, const tenant::ID& t, std::string_view) override {
    // The ref is ignored, and Read ignores the 1 and 0, so this returns the pharmacy's whole
    // journal.
    return Read(ctx, t, 1, 0);
  }
  Result<VerifyResult> Verify(const Context&, const tenant::ID&) override { return VerifyResult{}; }

 private:
  Data& d_;
};

// Also implements a capability that the wrappers lack, so a test can check that it is found by
// unwrapping them.
class FakeStore : public Store, public DroppedRowsPurger {
 public:
  explicit FakeStore(Data& d, bool inTx = false) : d_(d), docs_(d), journal_(d), inTx_(inTx) {}
  store::Documents& Documents() override { return docs_; }
  store::Journal& Journal() override { return journal_; }
  Error InTx(const Context&, const TxFunc& fn) override {
    // Works on the same Data and undoes nothing: writes made before fn returns an error stay in
    // place. The flag lets a test tell this store from the outer one.
    FakeStore tx(d_, true);
    return fn(tx);
  }
  Error Migrate(const Context&) override { return Error(); }
  Error Close() override {
    d_.closed = true;
    return Error();
  }
  // A fixed answer that shows the call arrived at this fake.
  Result<std::int64_t> PurgeDropped(const Context&, const tenant::ID&) override { return 7; }
  bool inTx() const { return inTx_; }

 private:
  Data& d_;
  FakeDocuments docs_;
  FakeJournal journal_;
  bool inTx_;
};

PutRequest put(std::string id, std::int64_t expected = -1) { return PutRequest{std::move(id), "{}", {}, expected}; }

class LatchTest : public ::testing::Test {
 protected:
  void failNextWrite(Error err) {
    // Replaces any failure planted earlier that has not been consumed yet.
    data.failWrite = [err = std::move(err)](const Context&) { return err; };
  }
  // Trips kPharmacy through a guarded write.
  void trip(Error err) {
    // Needs an error that trips. With an expected outcome such as kErrNotFound the latch would
    // stay open and the second assertion would fail.
    failNextWrite(std::move(err));
    ASSERT_FALSE(guard->Documents().Put(Context(), kPharmacy, kPlain, put("x")));
    ASSERT_TRUE(latch->Tripped(kPharmacy).has_value());
  }

  // Declared first because the members below are initialised in order and FakeStore keeps a
  // reference to it; guard in turn needs inner and latch.
  Data data;
  std::shared_ptr<FakeStore> inner = std::make_shared<FakeStore>(data);
  std::shared_ptr<Latch> latch = NewLatch();
  std::shared_ptr<guarded> guard = Guard(inner, latch);
};

TEST_F(LatchTest, OrdinaryStoreAnswersNeverTripButOtherFailuresDo) {
  const Error linkLost = errors::New("postgres: connection lost");
  struct Case {
    std::string label;
    Error err;
    bool trips;
  };
  // The rows set wrapped, doubly wrapped and joined errors against bare ones. linkLost trips when
  // wrapped alone but not when joined with kErrNotFound, since one expected error in the set
  // decides.
  const std::vector<Case> cases = {
      {"not found", errors::Errorf("%w: expected version 4", kErrNotFound), false},
      {"already exists", errors::Errorf("documents: %w", errors::Errorf("%w: version 3", kErrAlreadyExists)), false},
      {"version conflict", kErrVersionConflict, false},
      {"transaction conflict", errors::Errorf("%w: retries exhausted", kErrTransactionConflict), false},
      {"missing tenant scope", kErrMissingTenantScope, false},
      {"append-only", errors::Errorf("%w: protocol", kErrAppendOnly), false},
      {"chain broken", kErrJournalChainBroken, false},
      {"joined with an expected one", errors::Join({linkLost, kErrNotFound}), false},
      {"link lost", errors::Errorf("postgres: put: %w", linkLost), true},
      {"unknown collection", errors::Errorf("%w: \"x\"", kErrUnknownCollection), true},
      {"cancellation while the caller is still there", kCanceled, true},
      {"deadline while the caller is still there", errors::Errorf("postgres: %w", kDeadlineExceeded), true},
  };
  for (const Case& c : cases) {
    // A fresh latch for each case, because a case that trips would otherwise have the next one
    // refused before its planted error was reached.
    auto l = NewLatch();
    auto g = Guard(inner, l);
    failNextWrite(c.err);
    // This context is not cancelled, so the cancellation and deadline rows count as failures of
    // the store.
    auto out = g->Documents().Put(Context(), kPharmacy, kPlain, put("x"));
    ASSERT_FALSE(out) << c.label;
    EXPECT_EQ(out.error(), c.err) << c.label << ": the store's error passes through unchanged";
    EXPECT_EQ(l->Tripped(kPharmacy).has_value(), c.trips) << c.label;
  }
}

TEST_F(LatchTest, CancellationOfACallerThatLeftDoesNotTrip) {
  for (bool viaDeadline : {false, true}) {
    auto l = NewLatch();
    auto g = Guard(inner, l);
    auto [ctx, cancel] = WithCancel(Context());
    // Cancelling inside the hook puts the departure in the middle of the write: AssertWritable has
    // passed, and by the time Trip runs ctx.Err() is set.
    data.failWrite = [&, viaDeadline](const Context&) {
      cancel();  // the caller leaves before the store answers
      return viaDeadline ? errors::Errorf("postgres: %w", kDeadlineExceeded)
                         : errors::Errorf("postgres: %w", kCanceled);
    };
    EXPECT_TRUE(
        errors::Is(g->Documents().Delete(ctx, kPharmacy, kPlain, "x"), viaDeadline ? kDeadlineExceeded : kCanceled));
    // The latch must still be open here, or the next Delete would be refused and never consume its
    // planted error.
    EXPECT_FALSE(l->Tripped(kPharmacy).has_value()) << viaDeadline;

    // Any other failure trips even though the caller has left.
    failNextWrite(errors::New("disk full"));
    (void)g->Documents().Delete(ctx, kPharmacy, kPlain, "x");
    EXPECT_TRUE(l->Tripped(kPharmacy).has_value()) << viaDeadline;
  }
}

TEST_F(LatchTest, TrippedPharmacyReadsButEveryWritePathIsRefused) {
  // Seeded through the bare store before the trip, so the reads below have something to find.
  ASSERT_TRUE(inner->Documents().Put(Context(), kPharmacy, kPlain, put("kept")));
  ASSERT_TRUE(inner->Journal().Append(Context(), kPharmacy, "order-1", "{}"));
  trip(errors::New("postgres: connection lost"));

  EXPECT_TRUE(guard->Documents().Get(Context(), kPharmacy, kPlain, "kept"));
  EXPECT_TRUE(guard->Documents().GetMany(Context(), kPharmacy, kPlain, {"kept"}));
  EXPECT_EQ(guard->Documents().List(Context(), kPharmacy, kPlain, {})->Records.size(), 1u);
  EXPECT_TRUE(guard->Documents().FindByIndex(Context(), kPharmacy, kPlain, "order-number", "1"));
  EXPECT_EQ(guard->Journal().Read(Context(), kPharmacy, 1, 10)->size(), 1u);
  EXPECT_TRUE(guard->Journal().Head(Context(), kPharmacy));
  EXPECT_TRUE(guard->Journal().Verify(Context(), kPharmacy));

  // Taken after the trip, whose failed write was counted as well: two seeding writes and that one
  // make 3.
  const int writesBefore = data.writes;
  auto hkStore = HousekeepingStoreOf(guard);
  auto hkDocs = HousekeepingOf(guard);
  std::vector<std::pair<std::string, Error>> refusals;
  // Tries the three kinds of write on a store and keeps each result. A write that wrongly succeeds
  // is kept as an empty error, so the check at the end fails on it.
  auto writeAll = [&](const std::string& via, Store& s) {
    auto p = s.Documents().Put(Context(), kPharmacy, kPlain, put("new"));
    refusals.emplace_back(via + " put", p ? Error() : p.error());
    refusals.emplace_back(via + " delete", s.Documents().Delete(Context(), kPharmacy, kPlain, "kept"));
    auto a = s.Journal().Append(Context(), kPharmacy, "order-1", "{}");
    refusals.emplace_back(via + " append", a ? Error() : a.error());
  };
  writeAll("guarded", *guard);
  writeAll("housekeeping store", *hkStore);
  for (Store* s : {static_cast<Store*>(guard.get()), hkStore.get()}) {
    // The callback drops the refusals and returns an empty error, so InTx succeeds: a refusal by
    // itself does not fail the transaction.
    Error txErr = s->InTx(Context(), [&](Store& tx) {
      writeAll("in transaction", tx);
      return Error();
    });
    EXPECT_FALSE(txErr);
  }
  auto p = hkDocs->Put(Context(), kPharmacy, kPlain, put("new"));
  refusals.emplace_back("housekeeping view put", p ? Error() : p.error());
  refusals.emplace_back("housekeeping view delete", hkDocs->Delete(Context(), kPharmacy, kPlain, "kept"));

  // 14 refusals in all: three each from the guarded and housekeeping stores, three from each of
  // two transactions, and two from the documents view.
  for (const auto& [via, err] : refusals) {
    EXPECT_TRUE(errors::Is(err, kErrPersistenceFailed)) << via;
    // The full text shows that the recorded cause is attached and that the refusal is wrapped only
    // once, inside transactions too.
    EXPECT_EQ(err.Text(), "blob: persistence has failed for this pharmacy in this process: postgres: connection lost")
        << via;
  }
  EXPECT_EQ(data.writes, writesBefore) << "a refused write never reaches the store";
}

TEST_F(LatchTest, FirstFailureWinsAndOtherPharmaciesStayWritable) {
  const Error first = errors::New("postgres: connection lost");
  trip(first);
  EXPECT_EQ(*latch->Tripped(kPharmacy), first);
  // Calls the latch directly, since a second guarded write would be refused before it could fail.
  latch->Trip(Context(), kPharmacy, errors::New("later"));
  Error refused = latch->AssertWritable(kPharmacy);
  EXPECT_TRUE(errors::Is(refused, first));
  EXPECT_THAT(refused.Text(), ::testing::EndsWith(": postgres: connection lost"));

  data.failWrite = nullptr;
  EXPECT_FALSE(latch->AssertWritable(kOther));
  // Same guard and same latch as the tripped pharmacy; only the tenant differs.
  EXPECT_TRUE(guard->Documents().Put(Context(), kOther, kPlain, put("o")));
  EXPECT_TRUE(guard->Journal().Append(Context(), kOther, "order-9", "{}"));
}

TEST_F(LatchTest, HousekeepingFailuresNeverTrip) {
  const Error boom = errors::New("postgres: connection lost");
  auto hkStore = HousekeepingStoreOf(guard);
  auto hkDocs = HousekeepingOf(guard);

  failNextWrite(boom);
  EXPECT_FALSE(hkDocs->Put(Context(), kPharmacy, kPlain, put("a")));
  failNextWrite(boom);
  // Getting boom itself back, not a refusal, shows that the failed Put before it left the latch
  // open.
  EXPECT_EQ(hkStore->Documents().Delete(Context(), kPharmacy, kPlain, "a"), boom);
  failNextWrite(boom);
  EXPECT_FALSE(hkStore->Journal().Append(Context(), kPharmacy, "r", "{}"));
  Error txErr = hkStore->InTx(Context(), [&](Store& tx) {
    // Planted inside the callback, so the transaction's own write consumes it.
    failNextWrite(boom);
    return tx.Documents().Put(Context(), kPharmacy, kPlain, put("b")).error();
  });
  EXPECT_EQ(txErr, boom);
  // Four failures have gone through housekeeping by now: two Puts, a Delete and an Append, one of
  // the Puts inside a transaction.
  EXPECT_FALSE(latch->Tripped(kPharmacy).has_value());

  // A guarded write inside a transaction trips; the transaction's own result never does.
  Error plain = guard->InTx(Context(), [&](Store&) { return errors::New("handler: unexpected"); });
  EXPECT_TRUE(plain);
  EXPECT_FALSE(latch->Tripped(kPharmacy).has_value());
  Error inTx = guard->InTx(Context(), [&](Store& tx) {
    failNextWrite(boom);
    auto r = tx.Journal().Append(Context(), kPharmacy, "r", "{}");
    return r ? Error() : r.error();
  });
  // The error passes unchanged through the journal wrapper and InTx. The trip happened at the
  // Append, before the transaction returned.
  EXPECT_EQ(inTx, boom);
  EXPECT_TRUE(latch->Tripped(kPharmacy).has_value());
}

TEST_F(LatchTest, ChainLatchAndOwnership) {
  // Capabilities are found through the wrappers; transactions reach the inner transaction store.
  EXPECT_EQ(Find<DroppedRowsPurger>(guard), inner.get());
  auto hkStore = HousekeepingStoreOf(guard);
  EXPECT_EQ(Find<DroppedRowsPurger>(hkStore), inner.get());
  EXPECT_EQ(*PurgeDropped(Context(), hkStore.get(), kPharmacy), 7);
  Error txErr = guard->InTx(Context(), [&](Store& tx) {
    // Unwrapping once reaches the fake made for this transaction; inTx() tells it from the outer
    // store.
    auto* innerTx = dynamic_cast<FakeStore*>(dynamic_cast<Wrapper&>(tx).Unwrap());
    EXPECT_TRUE(innerTx != nullptr && innerTx->inTx());
    // A pointer without ownership lets LatchOf take the borrowed tx without deleting it
    // afterwards.
    EXPECT_EQ(LatchOf(std::shared_ptr<Store>(std::shared_ptr<Store>(), &tx)), latch);
    return Error();
  });
  EXPECT_FALSE(txErr);

  EXPECT_EQ(LatchOf(guard), latch);
  // LatchOf recognises the guarded type alone, so the housekeeping store yields null even though
  // it holds the same latch.
  EXPECT_EQ(LatchOf(hkStore), nullptr);
  EXPECT_EQ(LatchOf(inner), nullptr);

  // Outside a guarded stack, housekeeping is the store itself, unchecked.
  EXPECT_EQ(HousekeepingOf(inner).get(), &inner->Documents());
  EXPECT_EQ(HousekeepingStoreOf(inner), inner);

  // Has to come before guard->Close(): that one sets data.closed, nothing resets it, and the check
  // that housekeeping leaves the store open would then fail.
  EXPECT_FALSE(hkStore->Close());
  EXPECT_FALSE(data.closed);
  EXPECT_FALSE(guard->Close());
  EXPECT_TRUE(data.closed);
}

TEST(LatchWiring, MissingPartsAreWiringFaults) {
  Data data;
  auto inner = std::make_shared<FakeStore>(data);
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  // Each row leaves out one argument. The last takes real documents from HousekeepingOf(inner), so
  // the latch is all that is missing.
  const std::vector<Case> cases = {
      {[&] { (void)Guard(nullptr, NewLatch()); }, "blob: Guard needs a store and a latch"},
      {[&] { (void)Guard(inner, nullptr); }, "blob: Guard needs a store and a latch"},
      {[&] { (void)Housekeeping(nullptr, NewLatch()); }, "blob: Housekeeping needs documents and a latch"},
      {[&] { (void)Housekeeping(HousekeepingOf(inner), nullptr); }, "blob: Housekeeping needs documents and a latch"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // Reached only when the call returns normally. An exception other than Panic is not caught
      // here and fails the test through the framework.
      ADD_FAILURE() << "no panic: " << c.text;
    } catch (const Panic& p) {
      EXPECT_EQ(p.Text(), c.text);
    }
  }
}

}  // namespace
}  // namespace veltrano::store::persistlatch
