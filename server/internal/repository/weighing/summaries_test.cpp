// The protocol list rows following the real journal: increments, replaced journals, rebuilds, locks.
#include "server/internal/repository/weighing/summaries.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "server/internal/repository/weighing/internal.h"
#include "server/internal/repository/weighing/testing.h"
#include "server/internal/repository/weighing/weighing.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::repository::weighing {

// Runs the list cache against real journals in a test database and checks both the rows it returns
// and which journal reads it made to get them. Tests file entries straight into the inner store,
// while the repository under test reads through a redirecting store whose source pharmacy can be
// switched between two lists. To the cache such a switch looks like a replaced journal under an
// unchanged tenant. Expected rows come either from literals or from a second repository with an
// empty cache over the same journal. Cache fields and redirect settings are read or set without
// the pharmacy's lock, so that belongs between catch-ups.
class RepositoryTestAccess {
 public:
  // The cache makes the entry on first use and keeps it, so a test can set indexStep or
  // readAheadFrom before the first list and hold the reference afterwards.
  static detail::tenantSummaries& Of(Repository& r, const tenant::ID& t) { return r.summaries_->of(t); }
};

namespace {

namespace fixture = store::postgres::fixture;
using testing::ScaleRecord;

// A store whose journal reads for the asked pharmacy come from another pharmacy's real journal, so a
// replaced journal is simulated without touching any chain. Reads are counted by their first sequence.
class Redirect final : public store::Store {
 public:
  explicit Redirect(std::shared_ptr<store::Store> inner) : inner_(std::move(inner)), journal_(*this) {}
  store::Documents& Documents() override { return inner_->Documents(); }
  store::Journal& Journal() override { return journal_; }
  Error InTx(const Context& ctx, const store::TxFunc& fn) override { return inner_->InTx(ctx, fn); }
  Error Migrate(const Context& ctx) override { return inner_->Migrate(ctx); }
  // The inner store is shared with the fixture, which still uses it, so closing the redirect
  // leaves it open.
  Error Close() override { return Error(); }

  tenant::ID source;  // whose journal answers
  std::vector<std::int64_t> reads;
  // Runs on whichever thread reads. Reads ahead would call it from several threads at once, so a
  // hook with a plain counter needs a journal short enough to be read without them.
  std::function<Error()> failRead;  // asked before each Read
  std::mutex mu;                    // guards reads

 private:
  // Looks up source at each call rather than keeping it, so Head and Read switch to the other
  // journal together as soon as a test assigns source.
  class J final : public store::Journal {
   public:
    explicit J(Redirect& r) : r_(r) {}
    // Entries are filed through the inner store. A repository that has to append therefore needs
    // the inner store itself, not the redirect.
    Result<store::JournalEntry> Append(const Context&, const tenant::ID&, std::string_view, std::string_view) override {
      return Fail(errors::New("read only"));
    }
    Result<store::JournalEntry> Head(const Context& ctx, const tenant::ID&) override {
      return r_.inner_->Journal().Head(ctx, r_.source);
    }
    Result<store::JournalEntry> LatestByRef(const Context& ctx, const tenant::ID&, std::string_view ref) override {
      return r_.inner_->Journal().LatestByRef(ctx, r_.source, ref);
    }
    Result<std::vector<store::JournalEntry>> Read(const Context& ctx, const tenant::ID&, std::int64_t seq,
                                                  int limit) override {
      {
        std::lock_guard lock(r_.mu);  // a long catch-up reads ahead on threads of its own
        r_.reads.push_back(seq);
      }
      // Asked after the sequence is recorded, so a failed read counts in reads too, and outside
      // the mutex, so a hook that blocks does not hold up other readers.
      if (r_.failRead) {
        if (Error err = r_.failRead()) return Fail(err);
      }
      return r_.inner_->Journal().Read(ctx, r_.source, seq, limit);
    }
    Result<std::vector<store::JournalEntry>> ReadByRef(const Context& ctx, const tenant::ID&,
                                                       std::string_view ref) override {
      return r_.inner_->Journal().ReadByRef(ctx, r_.source, ref);
    }
    Result<store::VerifyResult> Verify(const Context& ctx, const tenant::ID&) override {
      return r_.inner_->Journal().Verify(ctx, r_.source);
    }

   private:
    Redirect& r_;
  };

  std::shared_ptr<store::Store> inner_;
  J journal_;
};

// Order and revision of each row in list order, such as "S-3/1", so that one comparison covers
// content and sequence.
std::vector<std::string> Orders(const std::vector<domain::Summary>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.Order + "/" + std::to_string(r.Revision));
  return out;
}

class SummaryRows : public fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // With no store from the base fixture, redirect_ and repo_ stay null.
    if (!store_) return;
    redirect_ = std::make_shared<Redirect>(store_);
    redirect_->source = tenant_;
    repo_ = std::make_unique<Repository>(redirect_, log::Logger(std::make_shared<log::TextHandler>(logs_)));
  }
  // A pharmacy whose journal holds n weighings of orders named prefix-1 .. prefix-n.
  tenant::ID Journal(std::string_view prefix, int n) {
    const tenant::ID t = FreshTenant();
    for (int i = 1; i <= n; ++i) Weigh(t, std::string(prefix) + "-" + std::to_string(i));
    return t;
  }
  void Weigh(const tenant::ID& t, const std::string& order) {
    auto r = ScaleRecord(order);
    // The record goes to the journal without passing through the repository's Append, so the
    // revision is set by hand.
    r.Revision = 1;
    auto e = store_->Journal().Append(Context(), t, order, *detail::encodeRecord(r));
    ASSERT_TRUE(e) << e.error().Text();
  }
  // Lists tenant_ whatever source is. A failure gives one "failed" entry, so it cannot pass for an
  // empty list.
  std::vector<std::string> List() {
    auto rows = repo_->Summaries(Context(), tenant_);
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? Orders(*rows) : std::vector<std::string>{"failed"};
  }
  // What a repository that never saw anything reads from t.
  std::vector<std::string> Fresh(const tenant::ID& t) {
    // Reads the inner store directly, so its reads do not show up in redirect_->reads.
    Repository fresh(store_);
    auto rows = fresh.Summaries(Context(), t);
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? Orders(*rows) : std::vector<std::string>{};
  }
  detail::tenantSummaries& Cache() { return RepositoryTestAccess::Of(*repo_, tenant_); }

  // Declared before repo_ and so destroyed after it: the repository's logger writes into this
  // stream, also from a background catch-up.
  std::ostringstream logs_;
  std::shared_ptr<Redirect> redirect_;
  std::unique_ptr<Repository> repo_;
};

TEST_F(SummaryRows, FollowTheJournal) {
  EXPECT_TRUE(List().empty());
  Weigh(tenant_, "S-1");
  Weigh(tenant_, "S-2");
  Weigh(tenant_, "S-3");
  // An entry that is not a weighing gives no row, but seq must still move past it, or the next
  // list would read it again.
  auto print = store_->Journal().Append(Context(), tenant_, "print:1", R"({"kind":"print-attempt"})");
  ASSERT_TRUE(print);
  EXPECT_EQ(List(), (std::vector<std::string>{"S-3/1", "S-2/1", "S-1/1"}));
  EXPECT_EQ(Cache().seq, print->Seq);

  // The answer is the caller's own copy.
  auto rows = repo_->Summaries(Context(), tenant_);
  ASSERT_TRUE(rows);
  rows->clear();
  EXPECT_EQ(List().size(), 3u);

  // An empty journal resets rows held before.
  redirect_->source = FreshTenant();
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Cache().seq, 0);
  EXPECT_EQ(Cache().rows.Index()->size(), 0u);
}

TEST_F(SummaryRows, ReadInBatchesThenOneHeadRead) {
  redirect_->source = Journal("B", 450);
  EXPECT_EQ(List().size(), 450u);
  // Batches are 200, 200, then 400 cut to what is left: 1 to 200, 201 to 400, 401 to 450.
  EXPECT_EQ(redirect_->reads, (std::vector<std::int64_t>{1, 201, 401}));
  redirect_->reads.clear();
  EXPECT_EQ(List().size(), 450u);
  // Sequence and hash both equal the head's, so the catch-up returns before any Read.
  EXPECT_TRUE(redirect_->reads.empty());
}

TEST_F(SummaryRows, AReplacedJournalIsReadAgainFromTheStart) {
  const tenant::ID five = Journal("A", 5);
  struct Case {
    std::string label;
    tenant::ID replacement;
  };
  // Each case is noticed at another place. With 5 entries held, a head at 3 or an equal sequence
  // with another hash resets before reading. A head at 8 looks like growth until entry 6 does not
  // link to the held hash.
  const Case cases[] = {
      {"restored earlier state", Journal("E", 3)},
      {"same length, another head", Journal("F", 5)},
      {"longer, no longer linked", Journal("G", 8)},
  };
  for (const auto& c : cases) {
    redirect_->source = five;
    ASSERT_EQ(List().size(), 5u) << c.label;
    redirect_->source = c.replacement;
    redirect_->reads.clear();
    EXPECT_EQ(List(), Fresh(c.replacement)) << c.label;
    ASSERT_FALSE(redirect_->reads.empty()) << c.label;
    // Searched for instead of taken as the first read, because the longer journal is first read at
    // 6 and only then from 1.
    EXPECT_NE(std::find(redirect_->reads.begin(), redirect_->reads.end(), 1), redirect_->reads.end()) << c.label;
    // A finished rebuild must clear the mark, or later entries up to it would be taken without the
    // link test.
    EXPECT_EQ(Cache().uncheckedTo, 0) << c.label;
  }
}

TEST_F(SummaryRows, AnInterruptedRebuildContinuesOnlyOverTheSameJournal) {
  const tenant::ID before = Journal("P", 5);
  const tenant::ID after = Journal("Q", 450);
  redirect_->source = before;
  ASSERT_EQ(List().size(), 5u);

  // The rebuild's second batch fails: the first batch stays taken.
  redirect_->source = after;
  int reads = 0;
  // Read 1 starts at 6 and fails the link test, read 2 takes 1 to 200 of the rebuild, and read 3,
  // at 201, fails.
  redirect_->failRead = [&]() -> Error { return ++reads == 3 ? errors::New("connection lost") : Error(); };
  EXPECT_FALSE(repo_->Summaries(Context(), tenant_));
  // The mark is the head's sequence at the moment the rebuild began, not how far the rebuild got.
  EXPECT_EQ(Cache().uncheckedTo, 450);
  EXPECT_EQ(Cache().seq, 200);

  // Same journal: continues at 201.
  redirect_->failRead = nullptr;
  redirect_->reads.clear();
  EXPECT_EQ(List(), Fresh(after));
  // The head still has the marked sequence and hash, so the 200 rows are kept. Batch sizes start
  // small again with each catch-up: 200 from 201, then the remaining 50.
  EXPECT_EQ(redirect_->reads, (std::vector<std::int64_t>{201, 401}));

  // Interrupted again, then the journal changed at the mark: starts over.
  redirect_->source = before;
  ASSERT_EQ(List().size(), 5u);
  redirect_->source = after;
  reads = 0;
  redirect_->failRead = [&]() -> Error { return ++reads == 3 ? errors::New("connection lost") : Error(); };
  EXPECT_FALSE(repo_->Summaries(Context(), tenant_));
  // Same length as the interrupted journal, so only the hash at 450 tells them apart. Without that
  // check 200 rows of the old journal would be joined with the rest of this one.
  const tenant::ID other = Journal("R", 450);
  redirect_->source = other;
  redirect_->failRead = nullptr;
  redirect_->reads.clear();
  EXPECT_EQ(List(), Fresh(other));
  EXPECT_EQ(redirect_->reads.front(), 1);
}

TEST_F(SummaryRows, AWaiterGivesUpWhenItsDeadlinePasses) {
  Weigh(tenant_, "L-1");
  auto& ts = Cache();
  // Stands in for a catch-up in progress, which holds this lock for its whole run.
  ts.lock.Lock();
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(50));
  auto waited = repo_->Summaries(ctx, tenant_);
  cancel();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), kDeadlineExceeded)) << waited.error().Text();
  // Another pharmacy is served meanwhile.
  const tenant::ID other = Journal("O", 1);
  // The other pharmacy has its own cache entry and lock; the redirect must point at its journal,
  // since the asked tenant is ignored.
  redirect_->source = other;
  auto served = repo_->Summaries(Context(), other);
  EXPECT_TRUE(served && served->size() == 1u);
  ts.lock.Unlock();
}

TEST_F(SummaryRows, AListDuringTheBackgroundCatchUpWaitsForIt) {
  redirect_->source = Journal("C", 450);
  std::promise<void> started, go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> reads = 0;
  redirect_->failRead = [&]() -> Error {
    // Only the first read signals and blocks: a promise can be fulfilled once. By then the
    // background thread holds the pharmacy's lock, so the lists below have to wait.
    if (reads++ == 0) {
      started.set_value();
      released.wait();
    }
    return Error();
  };
  repo_->CatchUpInBackground({tenant_});
  started.get_future().wait();

  // Never half the rows: a list waits, and gives up when its deadline passes first.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(50));
  auto early = repo_->Summaries(ctx, tenant_);
  cancel();
  ASSERT_FALSE(early);
  EXPECT_TRUE(errors::Is(early.error(), kDeadlineExceeded)) << early.error().Text();

  auto waiting = std::async(std::launch::async, [&] { return repo_->Summaries(Context(), tenant_); });
  go.set_value();
  // The list gets the lock only after the background catch-up has finished reading, so reads and
  // the locals the hook refers to are no longer in use by that thread.
  auto rows = waiting.get();
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->size(), 450u);
  EXPECT_EQ(rows->front().Order, "C-450");
  EXPECT_EQ(redirect_->reads, (std::vector<std::int64_t>{1, 201, 401})) << "the list read nothing again";
}

TEST_F(SummaryRows, ARevisionBetweenTwoListsLeavesTheFirstIndexAsItWas) {
  // Built on the inner store because this test appends through the repository.
  Repository repo(store_);
  auto record = ScaleRecord("N-1");
  ASSERT_TRUE(repo.Append(Context(), tenant_, record, false));
  ASSERT_TRUE(repo.Append(Context(), tenant_, ScaleRecord("N-2"), false));
  auto before = repo.IndexedSummaries(Context(), tenant_);
  ASSERT_TRUE(before) << before.error().Text();

  // The later time puts revision 2 ahead of the other rows; the first two records share one time.
  record.RecordedAt = record.RecordedAt.Add(std::chrono::minutes(5));
  ASSERT_TRUE(repo.Append(Context(), tenant_, record, true));
  auto after = repo.IndexedSummaries(Context(), tenant_);
  ASSERT_TRUE(after) << after.error().Text();

  // Marks the latest revision of an order with a star, so that a changed flag shows as well as a
  // changed row.
  auto rows = [](const std::vector<domain::Summary>& list) {
    std::vector<std::string> out = Orders(list);
    for (std::size_t i = 0; i < list.size(); ++i) out[i] += list[i].IsLatest ? "*" : "";
    return out;
  };
  // Asked only after the second catch-up: N-1/1 is still the latest here, though the new index has
  // taken the flag from it. A first argument of 0 gives all rows, 1 just the first.
  EXPECT_EQ(rows((*before)->Revisions(0, "")), (std::vector<std::string>{"N-1/1*", "N-2/1*"}));
  EXPECT_EQ(rows((*after)->Revisions(1, "")), (std::vector<std::string>{"N-1/2*"}));
  EXPECT_EQ(rows((*after)->Revisions(0, "")), (std::vector<std::string>{"N-1/2*", "N-1/1", "N-2/1*"}));
  auto orders = (*after)->Orders("");
  ASSERT_EQ(Orders(orders), (std::vector<std::string>{"N-1/2", "N-2/1"}));
  EXPECT_EQ(orders[0].RevisionCount, 2);
}

TEST_F(SummaryRows, AnUnreadableEntryIsLeftOutAndLoggedOnce) {
  Weigh(tenant_, "U-1");
  // Has the kind of a weighing but lacks most of a record, so decoding fails instead of passing it
  // over like a print entry.
  auto bad = store_->Journal().Append(Context(), tenant_, "U-2",
                                      R"({"kind":"weighing","orderNumber":"U-2","source":"Scale"})");
  ASSERT_TRUE(bad);
  Weigh(tenant_, "U-3");
  EXPECT_EQ(List(), (std::vector<std::string>{"U-3/1", "U-1/1"}));
  redirect_->source = FreshTenant();  // a reset forces the rows to be read again
  List();
  redirect_->source = tenant_;
  EXPECT_EQ(List().size(), 2u);
  const std::string line = "weighing: protocol entry " + std::to_string(bad->Seq) + " cannot be read";
  const std::string logged = logs_.str();
  const auto first = logged.find(line);
  ASSERT_NE(first, std::string::npos) << logged;
  // The entry was decoded and failed twice. The set of reported sequences outlives a reset, which
  // keeps the second failure out of the log.
  EXPECT_EQ(logged.find(line, first + 1), std::string::npos) << logged;
  EXPECT_NE(logged.find("level=ERROR"), std::string::npos);
  // The order's own reads still fail.
  EXPECT_FALSE(repo_->Latest(Context(), tenant_, *domain::ParseOrderNumber("U-2")));
}

TEST_F(SummaryRows, ALongCatchUpReadsAheadAndARebuildOverAnotherJournalDropsWhatItReadAhead) {
  // Makes any catch-up long enough for reading ahead, which starts with its third read.
  Cache().readAheadFrom = 0;
  redirect_->source = Journal("A", 1000);
  EXPECT_EQ(List(), Fresh(redirect_->source));
  auto reads = redirect_->reads;
  // The reads at 401 and 801 run on different threads and may be recorded in either order.
  std::ranges::sort(reads);
  EXPECT_EQ(reads, (std::vector<std::int64_t>{1, 201, 401, 801}));

  // Another, longer journal: the link test fails after 1000, the rebuild reads it from the start, and
  // every batch it takes starts where the one before ended.
  redirect_->source = Journal("B", 1200);
  redirect_->reads.clear();
  EXPECT_EQ(List(), Fresh(redirect_->source));
  EXPECT_EQ(Cache().seq, 1200);
  EXPECT_EQ(Cache().uncheckedTo, 0);
  reads = redirect_->reads;
  std::ranges::sort(reads);
  // 1001 is the first read, whose entries do not link to the held hash. The rebuild then reads
  // 200, 200, 400 and 400 entries, the last batch covering 801 to 1200.
  EXPECT_EQ(reads, (std::vector<std::int64_t>{1, 201, 401, 801, 1001}));
}

TEST_F(SummaryRows, ALongCatchUpIndexedInStepsListsAsOneIndexedAtOnce) {
  // Revisions, an order refiled later and an unreadable entry, spread over batches and index steps.
  const tenant::ID t = Journal("K", 300);
  auto refiled = ScaleRecord("K-7");
  refiled.Revision = 2;
  refiled.RecordedAt = refiled.RecordedAt.Add(std::chrono::minutes(1));
  ASSERT_TRUE(store_->Journal().Append(Context(), t, "K-7", *detail::encodeRecord(refiled)));
  // Files an unreadable entry under an order that already has a readable one, whose row must stay.
  ASSERT_TRUE(store_->Journal().Append(Context(), t, "K-9", R"({"kind":"weighing","orderNumber":"K-9"})"));
  for (int i = 301; i <= 450; ++i) Weigh(t, "K-" + std::to_string(i));
  redirect_->source = t;
  // The batches give 200, 199 and 52 rows, each above 37, so each starts an index step of its own.
  // The default step is far above 451 rows, so the fresh repository indexes once.
  Cache().indexStep = 37;
  auto stepped = repo_->IndexedSummaries(Context(), tenant_);
  ASSERT_TRUE(stepped) << stepped.error().Text();
  EXPECT_EQ(redirect_->reads, (std::vector<std::int64_t>{1, 201, 401}));

  Repository fresh(store_);
  auto whole = fresh.IndexedSummaries(Context(), t);
  ASSERT_TRUE(whole) << whole.error().Text();
  for (const std::string query : {"", "k-7", "muster", "k-4"}) {
    EXPECT_EQ(Orders((*stepped)->Revisions(0, query)), Orders((*whole)->Revisions(0, query))) << query;
    EXPECT_EQ(Orders((*stepped)->Orders(query)), Orders((*whole)->Orders(query))) << query;
  }
  // 452 entries were filed: 300, the refiled K-7, the unreadable K-9 and 150 more. All but the
  // unreadable one have a row.
  EXPECT_EQ((*stepped)->size(), 451u);
}

}  // namespace
}  // namespace veltrano::repository::weighing
