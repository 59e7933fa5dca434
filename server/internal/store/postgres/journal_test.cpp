/*
 * Exercises the tenant journal against a real PostgreSQL database: appending, reading by position
 * and by reference, and verifying the hash chain. Most tests write through a store opened as the
 * application role, and several then look at the same rows as the superuser, so that what is
 * stored can be compared with what the store returns. The fixture gives each test a tenant of its
 * own, because the database is shared and the expected sequence numbers count from 1. The
 * corruption tests change rows directly and expect Verify to report where the chain stops holding.
 * The JournalChain suite calls chainHash alone and needs no database.
 */
#include "server/internal/store/postgres/journal.h"

#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::store::postgres {
namespace {

using namespace std::chrono_literals;

// Helpers that return a value check with EXPECT, since a fatal gtest assertion needs a void
// function. On failure they hand back a default object, and the test runs on into its own checks.
class JournalTest : public fixture::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it is tested
    // again here before a store is opened on a database name that may not be set.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = OpenApp();
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    // gtest runs TearDown even after a skipped or failed SetUp, when store_ is still null.
    if (store_) (void)store_->Close();
  }

  Journal& journal() { return store_->Journal(); }
  JournalEntry MustAppend(std::string_view ref, std::string_view payload, const tenant::ID* t = nullptr) {
    auto e = journal().Append(Context(), t ? *t : t_, ref, payload);
    EXPECT_TRUE(e) << e.error().Text();
    return e ? *e : JournalEntry{};
  }
  // n entries in one transaction, refs "r<seq>" and payloads "p<seq>".
  void AppendMany(int n) {
    // The loop numbers references from 1, so "r<seq>" matches the real sequence only if t_ has no
    // entries yet. An error returned from the body makes InTx fail, which the assertion reports.
    ASSERT_FALSE(store_->InTx(Context(), [&](store::Store& tx) -> Error {
      for (int i = 0; i < n; ++i) {
        auto e = tx.Journal().Append(Context(), t_, Sprintf("r%d", i + 1), Sprintf("p%d", i + 1));
        if (!e) return e.error();
      }
      return Error();
    }));
  }
  VerifyResult MustVerify(const tenant::ID& t) {
    auto r = journal().Verify(Context(), t);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : VerifyResult{};
  }
  std::string HashOf(std::int64_t seq) {
    // Reads the stored hash past the store's own code and for the current t_, so a test that
    // replaces t_ must do so before asking for hashes.
    return Admin(Sprintf("SELECT encode(hash, 'hex') FROM journal WHERE tenant = '%s' AND seq = %d", t_.String(), seq));
  }
  // Changes rows behind the store's back, as the superuser with the journal's triggers off.
  void Tamper(const std::string& sql) { AdminExec("SET session_replication_role = replica; " + sql); }
  std::string Row(std::int64_t seq) { return Sprintf("tenant = '%s' AND seq = %d", t_.String(), seq); }

  std::shared_ptr<Store> store_;
  // Created anew with each test object, which keeps journals apart in the shared database.
  tenant::ID t_ = FreshTenant();
};

TEST_F(JournalTest, AppendsChainFromGenesis) {
  auto clock = std::make_shared<time::FakeClock>(time::Date(2026, 3, 1, 8, 0, 0, 999));
  // Must be in place before the first append. The test keeps its own pointer to the clock so that
  // it can move the store's time later.
  store_->db()->clock = clock;
  JournalEntry first = MustAppend("A-1", "{\"w\":1}");
  EXPECT_EQ(first.Seq, 1);
  EXPECT_EQ(first.PrevHash, genesisHash());
  EXPECT_EQ(first.Hash.size(), 32u);
  EXPECT_EQ(first.Hash, chainHash(first.PrevHash, t_, first));
  // The clock stands at 999 ns past the second; cut to whole microseconds, that is exactly
  // 08:00:00.
  EXPECT_EQ(first.CreatedAt, time::Date(2026, 3, 1, 8, 0, 0));

  // The same microsecond, then a clock that steps back: still strictly increasing.
  JournalEntry second = MustAppend("A-2", "");
  // The clock now reads about 07:00, yet the third entry must follow the second. Times run
  // 08:00:00.000000, .000001 and .000002, each one microsecond after its predecessor.
  clock->Advance(-1h);
  JournalEntry third = MustAppend("A-1", "x");
  EXPECT_EQ(second.Seq, 2);
  EXPECT_EQ(second.PrevHash, first.Hash);
  EXPECT_EQ(third.PrevHash, second.Hash);
  EXPECT_EQ(second.CreatedAt, first.CreatedAt.Add(1us));
  EXPECT_EQ(third.CreatedAt, second.CreatedAt.Add(1us));

  auto head = journal().Head(Context(), t_);
  ASSERT_TRUE(head) << head.error().Text();
  EXPECT_EQ(head->Seq, 3);
  EXPECT_EQ(head->Ref, "A-1");
  EXPECT_EQ(head->Payload, "x");
  EXPECT_EQ(head->Hash, third.Hash);
  EXPECT_EQ(head->CreatedAt, third.CreatedAt);

  // Neither the reference nor the payload is stored in clear.
  const std::string where = " FROM journal WHERE " + Row(1);
  EXPECT_EQ(Admin("SELECT substr(convert_from(payload, 'UTF8'), 1, 5)" + where), "VTE2:");
  EXPECT_EQ(Admin("SELECT ref_token ~ '^[0-9a-f]{32}$'" + where), "t");
  // Rows 1 and 3 both carry the reference "A-1". Their equal tokens are what makes a lookup by
  // reference possible while the reference itself is sealed.
  EXPECT_EQ(Admin("SELECT ref_token = (SELECT ref_token FROM journal WHERE " + Row(3) + ")" + where), "t");

  auto v = MustVerify(t_);
  EXPECT_TRUE(v.OK());
  EXPECT_EQ(v.Entries, 3);
  EXPECT_EQ(v.Head, third.Hash);
}

TEST_F(JournalTest, EmptyJournalAndEmptyReferences) {
  auto head = journal().Head(Context(), t_);
  ASSERT_FALSE(head);
  EXPECT_TRUE(errors::Is(head.error(), kErrNotFound));
  EXPECT_EQ(head.error().Text(), "store: not found: empty journal");
  // Unlike Head, Verify treats an empty journal as a valid result: no entries, BrokenAt 0, and the
  // genesis hash that entry 1 would link to.
  auto v = MustVerify(t_);
  EXPECT_EQ(v.Entries, 0);
  EXPECT_EQ(v.BrokenAt, 0);
  EXPECT_EQ(v.Head, genesisHash());

  for (const char* ref : {"", "   "}) {
    auto e = journal().Append(Context(), t_, ref, "x");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Text().rfind("postgres: blind index journal reference: ", 0), 0u) << e.error().Text();
  }
  // Still not found, so the refused appends left no row behind.
  EXPECT_FALSE(journal().Head(Context(), t_));

  auto none = journal().LatestByRef(Context(), t_, "nothing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "store: not found: no journal entry for this reference");

  // An empty reference needs no statement: the closed store shows that none was sent.
  auto closed = OpenApp();
  ASSERT_TRUE(closed);
  ASSERT_FALSE(closed->Close());
  auto latest = closed->Journal().LatestByRef(Context(), t_, "");
  ASSERT_FALSE(latest);
  EXPECT_TRUE(errors::Is(latest.error(), kErrNotFound));
  EXPECT_EQ(latest.error().Text(), "store: not found: journal reference is empty");
  // For an empty reference the list read succeeds with no entries, whereas LatestByRef above
  // answers with kErrNotFound.
  auto byRef = closed->Journal().ReadByRef(Context(), t_, "");
  ASSERT_TRUE(byRef) << byRef.error().Text();
  EXPECT_TRUE(byRef->empty());
}

TEST_F(JournalTest, ReferencesThatNormaliseAlikeShareOneToken) {
  MustAppend("Bestellung Ä-1", "one");
  MustAppend("other", "two");
  MustAppend("bestellung  ae-1", "three");
  // The query differs from the stored spellings in case, in "Ä" against "AE" and in the doubled
  // space, and still matches both. Entries come back oldest first with the reference as it was
  // written, because that text comes from the sealed payload and not from the token.
  auto all = journal().ReadByRef(Context(), t_, "BESTELLUNG AE-1");
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Ref, "Bestellung Ä-1");
  EXPECT_EQ((*all)[0].Seq, 1);
  EXPECT_EQ((*all)[1].Ref, "bestellung  ae-1");
  auto latest = journal().LatestByRef(Context(), t_, "Bestellung Ä-1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->Seq, 3);
  EXPECT_EQ(latest->Payload, "three");
  // Tokens differ per pharmacy.
  EXPECT_TRUE(journal().ReadByRef(Context(), FreshTenant(), "Bestellung Ä-1")->empty());
}

TEST_F(JournalTest, ReadPagesAndVerifyAcrossThreePages) {
  AppendMany(1200);
  struct Case {
    std::int64_t from;
    int limit;
    std::size_t count;
    std::int64_t first;
  };
  // A limit of 0 means 100 entries, and a start below 1 means entry 1. From 1195 with limit 10
  // just six entries remain, 1195 to 1200. Starting past the end gives an empty list and no error.
  for (const Case& c : std::vector<Case>{{0, 0, 100, 1}, {-5, 3, 3, 1}, {1195, 10, 6, 1195}, {1201, 5, 0, 0}}) {
    SCOPED_TRACE(Sprintf("from %d limit %d", c.from, c.limit));
    auto got = journal().Read(Context(), t_, c.from, c.limit);
    ASSERT_TRUE(got) << got.error().Text();
    ASSERT_EQ(got->size(), c.count);
    // front() and back() are undefined on an empty vector, which the last case returns.
    if (c.count) {
      EXPECT_EQ(got->front().Seq, c.first);
      EXPECT_EQ(got->front().Ref, Sprintf("r%d", c.first));
      EXPECT_EQ(got->back().Seq, c.first + static_cast<std::int64_t>(c.count) - 1);
    }
  }
  auto v = MustVerify(t_);
  EXPECT_TRUE(v.OK());
  EXPECT_EQ(v.Entries, 1200);
  EXPECT_EQ(codec::HexEncode(v.Head), HashOf(1200));
}

// In every case Entries counts the rows walked including the bad one, BrokenAt is the sequence
// number of that bad row, and Head stays at the last entry that held.
TEST_F(JournalTest, VerifyFindsTheFirstBadEntry) {
  struct Case {
    std::string name;
    std::function<void()> tamper;
    std::int64_t entries, brokenAt, headSeq;
  };
  const std::vector<Case> cases = {
      {"payload resealed with other content",
       [this] {
         // Rebuilds the sealed layout by hand: an 8-byte big-endian length of 2, the reference
         // "r7", then the payload. The row therefore opens without error, and the mismatch with
         // the stored hash has to reveal the change.
         std::string frame = std::string(7, '\0') + "\x02" + "r7" + "p7-changed";
         auto sealed = cipher_->Seal(t_, "journal/protocol", frame);
         ASSERT_TRUE(sealed);
         Tamper("UPDATE journal SET payload = '\\x" + codec::HexEncode(*sealed) + "' WHERE " + Row(7));
       },
       7, 7, 6},
      {"one stored byte changed",
       [this] {
         // Offset 20 lies beyond the five-byte "VTE2:" prefix. Adding 1 modulo 256 guarantees a
         // different value that still fits a byte.
         Tamper("UPDATE journal SET payload = set_byte(payload, 20, (get_byte(payload, 20) + 1) % 256) WHERE " +
                Row(7));
       },
       7, 7, 6},
      {"a gap", [this] { Tamper("DELETE FROM journal WHERE " + Row(4)); }, 4, 5, 3},
      {"two rows swapped",
       [this] {
         // Both rows read the values from before the statement, so one UPDATE swaps them. Only
         // payload and hash move; the previous hash and time stay with their row, so row 3 already
         // fails.
         Tamper(
             "UPDATE journal j SET payload = o.payload, hash = o.hash FROM journal o WHERE j.tenant = o.tenant "
             "AND j.tenant = '" +
             t_.String() + "' AND ((j.seq = 3 AND o.seq = 4) OR (j.seq = 4 AND o.seq = 3))");
       },
       3, 3, 2},
      {"a changed time",
       [this] { Tamper("UPDATE journal SET created_at = created_at + interval '1 microsecond' WHERE " + Row(9)); }, 9,
       9, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an untouched chain of its own. The tamper lambdas read t_ through this, so
    // the new tenant must be set before they run.
    t_ = FreshTenant();
    AppendMany(10);
    c.tamper();
    if (HasFatalFailure()) return;
    VerifyResult v = MustVerify(t_);
    EXPECT_EQ(v.Entries, c.entries);
    // With row 4 deleted the walk meets 1, 2, 3 and 5: four rows, broken at 5, head at 3.
    EXPECT_EQ(v.BrokenAt, c.brokenAt);
    EXPECT_FALSE(v.OK());
    EXPECT_EQ(codec::HexEncode(v.Head), HashOf(c.headSeq));
  }
}

TEST_F(JournalTest, ARowMovedToAnotherPharmacyBreaksBothChains) {
  AppendMany(3);
  const tenant::ID other = FreshTenant();
  Tamper("UPDATE journal SET tenant = '" + other.String() + "' WHERE " + Row(1));
  VerifyResult mine = MustVerify(t_);
  // Entry 2 is now the first row found, where entry 1 was expected. Nothing before it held, so the
  // head stays at genesis.
  EXPECT_EQ(mine.BrokenAt, 2);
  EXPECT_EQ(mine.Entries, 1);
  EXPECT_EQ(mine.Head, genesisHash());
  VerifyResult theirs = MustVerify(other);
  // The moved row has the right number and previous hash for a first entry, but it was sealed for
  // the old tenant and does not open under this one.
  EXPECT_EQ(theirs.BrokenAt, 1);
  EXPECT_EQ(theirs.Entries, 1);
  // Reads fail as a whole where Verify reports a result.
  auto read = journal().Read(Context(), other, 1, 10);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Text().rfind("postgres: open journal entry 1: ", 0), 0u) << read.error().Text();
}

TEST(JournalChain, EveryFieldChangesTheHash) {
  const tenant::ID t = tenant::MustParse("apotheke-1");
  // The previous hash goes to chainHash as a separate argument, so the cases change a copy of it
  // and leave the entry's own field alone. The time is exactly one microsecond, given as 1000 ns.
  const JournalEntry base{5, "ref", "payload", std::string(32, 'p'), "", time::Date(2026, 1, 1, 0, 0, 0, 1000)};
  const Bytes h = chainHash(base.PrevHash, t, base);
  EXPECT_EQ(h.size(), 32u);
  struct Case {
    std::string name;
    std::function<void(JournalEntry&, tenant::ID&, std::string&)> change;
  };
  const std::vector<Case> cases = {
      {"seq", [](JournalEntry& e, tenant::ID&, std::string&) { e.Seq = 6; }},
      {"ref", [](JournalEntry& e, tenant::ID&, std::string&) { e.Ref = "reg"; }},
      {"payload", [](JournalEntry& e, tenant::ID&, std::string&) { e.Payload = "payloae"; }},
      {"framing", [](JournalEntry& e, tenant::ID&, std::string&) { e.Ref = "refp", e.Payload = "ayload"; }},
      {"created_at", [](JournalEntry& e, tenant::ID&, std::string&) { e.CreatedAt = e.CreatedAt.Add(1us); }},
      {"tenant", [](JournalEntry&, tenant::ID& id, std::string&) { id = tenant::MustParse("apotheke-2"); }},
      {"previous hash", [](JournalEntry&, tenant::ID&, std::string& prev) { prev[31] = 'q'; }},
  };
  for (const Case& c : cases) {
    JournalEntry e = base;
    tenant::ID id = t;
    std::string prev = base.PrevHash;
    c.change(e, id, prev);
    EXPECT_NE(chainHash(prev, id, e), h) << c.name;
  }
  // Below the microsecond nothing is hashed: the store keeps no more.
  JournalEntry nanos = base;
  // 1000 ns plus 999 ns is 1999 ns, still microsecond 1; one nanosecond more would change the
  // hash.
  nanos.CreatedAt = nanos.CreatedAt.Add(999ns);
  EXPECT_EQ(chainHash(base.PrevHash, t, nanos), h);
}

TEST_F(JournalTest, ConcurrentAppendsNeverShareASequenceOrPredecessor) {
  // Even writers append all 10 entries for t_, odd ones 5 for each tenant: 4 × 10 + 4 × 5 = 60 for
  // t_ and 20 for the other, 80 in total.
  constexpr int kWriters = 8, kEach = 10;
  const tenant::ID other = FreshTenant();
  std::vector<std::shared_ptr<Store>> stores;
  // One store per writer, so that the appends do not meet inside a single store object and
  // ordering has to hold across separate ones.
  for (int i = 0; i < kWriters; ++i) stores.push_back(OpenApp());
  std::barrier start(kWriters);
  std::mutex mu;
  std::vector<JournalEntry> got;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      for (int k = 0; k < kEach; ++k) {
        // Half the writers also append for a second pharmacy, which takes its own lock.
        const tenant::ID& who = (i % 2 == 0 || k % 2 == 0) ? t_ : other;
        auto e = stores[static_cast<std::size_t>(i)]->Journal().Append(Context(), who, Sprintf("w%d", i),
                                                                       Sprintf("%d/%d", i, k));
        ASSERT_TRUE(e) << e.error().Text();
        if (who == t_) {
          // The lock guards the shared vector alone; the append before it runs outside the lock,
          // so writers really compete in the database.
          std::lock_guard lock(mu);
          got.push_back(*e);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& s : stores) (void)s->Close();

  std::set<std::int64_t> seqs;
  std::set<Bytes> prevs;
  for (const JournalEntry& e : got) {
    seqs.insert(e.Seq);
    prevs.insert(e.PrevHash);
  }
  EXPECT_EQ(seqs.size(), got.size());
  EXPECT_EQ(prevs.size(), got.size());
  EXPECT_EQ(*seqs.begin(), 1);
  // Distinct numbers with lowest 1 and highest equal to their count leave no room for a gap.
  EXPECT_EQ(*seqs.rbegin(), static_cast<std::int64_t>(got.size()));
  EXPECT_TRUE(MustVerify(t_).OK());
  VerifyResult theirs = MustVerify(other);
  EXPECT_TRUE(theirs.OK());
  EXPECT_EQ(theirs.Entries + static_cast<std::int64_t>(got.size()), kWriters * kEach);
}

TEST_F(JournalTest, AnAppendOnAStaleSnapshotRetriesOnce) {
  MustAppend("first", "1");
  auto outside = OpenApp();
  ASSERT_TRUE(outside);
  int attempts = 0;
  JournalEntry appended;
  Error err = store_->InTx(Context(), [&](store::Store& tx) -> Error {
    ++attempts;
    // The snapshot is taken here, before another process appends.
    auto head = tx.Journal().Head(Context(), t_);
    if (!head) return head.error();
    // The outside append happens in the first attempt alone. Repeating it would make every new
    // snapshot stale again.
    if (attempts == 1) {
      auto e = outside->Journal().Append(Context(), t_, "outside", "2");
      if (!e) return e.error();
    }
    auto e = tx.Journal().Append(Context(), t_, "inside", "3");
    if (!e) return e.error();
    appended = *e;
    return Error();
  });
  ASSERT_FALSE(err) << err.Text();
  // InTx runs the whole body a second time. The outside entry took number 2, so the retry reads a
  // fresh head and appends number 3.
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(appended.Seq, 3);
  EXPECT_TRUE(MustVerify(t_).OK());
  (void)outside->Close();
}

TEST_F(JournalTest, TheAppRoleCannotChangeOrReachAnotherPharmacysJournal) {
  MustAppend("mine", "secret");
  const tenant::ID other = FreshTenant();
  EXPECT_FALSE(journal().Head(Context(), other));
  EXPECT_TRUE(journal().ReadByRef(Context(), other, "mine")->empty());

  const std::string mine = "'" + t_.String() + "'";
  struct Case {
    std::string name, scope, sql;
    std::string sqlstate;  // "" when the statement runs and touches nothing
  };
  // SQLSTATE 42501 is insufficient_privilege. Changing or removing rows is refused even in the
  // owner's own scope, while reading across tenants raises no error and just finds nothing.
  const std::vector<Case> cases = {
      {"read another pharmacy", other.String(), "SELECT 1 FROM journal WHERE tenant = " + mine, ""},
      {"update own rows", t_.String(), "UPDATE journal SET ref_token = 'x' WHERE tenant = " + mine, "42501"},
      {"delete own rows", t_.String(), "DELETE FROM journal WHERE tenant = " + mine, "42501"},
      {"truncate", t_.String(), "TRUNCATE journal", "42501"},
      {"insert for another pharmacy", other.String(),
       "INSERT INTO journal VALUES (" + mine + ", 1, 'x', '\\x00', '\\x" + std::string(64, '0') + "', '\\x" +
           std::string(64, '0') + "', now())",
       "42501"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at -1 so that a statement that ran and matched no rows, giving 0, differs from one
    // that never returned a result.
    std::int64_t touched = -1;
    // Each statement gets its own transaction, since a failed one leaves PostgreSQL refusing
    // further commands until rollback.
    Error e = fixture::RawTx(*store_, c.scope, [&](Querier& q) -> Error {
      auto r = q.Query(Context(), c.sql);
      if (!r) return r.error();
      touched = r->size();
      return Error();
    });
    if (c.sqlstate.empty()) {
      EXPECT_FALSE(e) << e.Text();
      EXPECT_EQ(touched, 0);
    } else {
      EXPECT_EQ(SQLStateOf(e), c.sqlstate) << e.Text();
    }
  }
  auto v = MustVerify(t_);
  EXPECT_TRUE(v.OK());
  EXPECT_EQ(v.Entries, 1);
}

}  // namespace
}  // namespace veltrano::store::postgres
