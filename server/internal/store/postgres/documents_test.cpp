/*
 * Tests the document store against a PostgreSQL database, comparing what its calls return with
 * what an administrator connection finds in the tables. The first fixture opens a store as the
 * application role, puts a fake clock under it and works as a tenant of its own; most behaviour is
 * checked through puts followed by reads, lookups, lists or deletes. A derived fixture adds seeded
 * rows for paging. The last fixture builds separate databases whose tables lack statistics and
 * reads EXPLAIN output, because there the plan matters as well as the result. Several of those
 * tests depend on order: when the tables are filled, when a statement is prepared and when ANALYZE
 * runs.
 */
#include <atomic>
#include <barrier>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/internal/store/postgres/internal.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::store::postgres {
namespace {

using namespace std::chrono_literals;

// Base for the behaviour tests. Each test gets its own store, clock and tenant, so exact counts
// and times can be expected whatever other tests have written.
class DocumentsTest : public fixture::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // looked for here. Going on would open a store on a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = OpenApp();
    ASSERT_TRUE(store_);
    // Timestamps now come from the fake clock, so they change only when a test moves it. This has
    // to happen before the first put.
    store_->db()->clock = clock_;
  }
  void TearDown() override {
    // store_ is still null when SetUp was skipped or failed early.
    if (store_) (void)store_->Close();
  }

  Documents& docs() { return store_->Documents(); }
  // Returns a value, so it can only use EXPECT and not ASSERT: a failed put is reported and yields
  // an empty Record, and the test runs on. Use docs().Put directly where the error itself is under
  // test.
  Record MustPut(const Collection& c, const PutRequest& req) {
    auto r = docs().Put(Context(), t_, c, req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : Record{};
  }
  // Counts over all collections of the tenant and returns the number as text, which is why callers
  // compare with "1" and not 1. The id is pasted into the SQL unescaped, so it must not contain a
  // single quote.
  std::string IndexRows(const std::string& id) {
    return Admin("SELECT count(*) FROM document_index WHERE tenant = '" + t_.String() + "' AND id = '" + id + "'");
  }

  // The start time has 250,000 nanoseconds, a whole 250 microseconds. Stored times keep
  // microseconds, so a value read back can equal clock_->Now() exactly.
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 3, 1, 8, 15, 0, 250000));
  std::shared_ptr<Store> store_;
  tenant::ID t_ = FreshTenant();
};

TEST_F(DocumentsTest, PutAndGetKeepVersionsAndTimes) {
  // A request holds the id, the payload, the index entries and the expected version. An expected
  // version of -1 accepts whatever is stored, 0 demands that the document does not exist yet, and
  // a positive number must equal the stored version.
  Record first = MustPut(kSettings, {"doc", "{\"a\":1}", {}, -1});
  EXPECT_EQ(first.Version, 1);
  EXPECT_EQ(first.CreatedAt, clock_->Now());
  EXPECT_EQ(first.UpdatedAt, first.CreatedAt);

  clock_->Advance(5s);
  Record second = MustPut(kSettings, {"doc", "{\"a\":2}", {}, 1});
  EXPECT_EQ(second.Version, 2);
  EXPECT_EQ(second.CreatedAt, first.CreatedAt);
  EXPECT_EQ(second.UpdatedAt, clock_->Now());

  auto got = docs().Get(Context(), t_, kSettings, "doc");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Payload, "{\"a\":2}");
  EXPECT_EQ(got->Version, 2);
  EXPECT_EQ(got->Collection, kSettings);
  EXPECT_EQ(got->ID, "doc");
  EXPECT_EQ(got->CreatedAt, first.CreatedAt);
  EXPECT_EQ(got->UpdatedAt, second.UpdatedAt);

  // Standing still or stepping back, updated_at still moves forward by one microsecond; created_at stays.
  Record third = MustPut(kSettings, {"doc", "{}", {}, -1});
  clock_->Advance(-1h);
  Record fourth = MustPut(kSettings, {"doc", "{}", {}, -1});
  // The second put was at 08:15:05.000250. The third comes at the same instant and gets .000251;
  // the fourth comes with the clock an hour back and still gets .000252.
  EXPECT_EQ(third.UpdatedAt, second.UpdatedAt.Add(1us));
  EXPECT_EQ(fourth.UpdatedAt, third.UpdatedAt.Add(1us));
  EXPECT_EQ(fourth.CreatedAt, first.CreatedAt);
  EXPECT_EQ(fourth.Version, 4);

  // The clock's nanoseconds never reach the store.
  clock_->Set(time::Date(2026, 5, 1, 0, 0, 0, 123456789));
  Record fresh = MustPut(kSettings, {"nanos", "{}", {}, 0});
  // 123,456,789 ns is cut to 123,456,000 ns, not rounded up to 123,457,000. The record returned by
  // the put already carries the cut value, so it equals the one read back below.
  EXPECT_EQ(fresh.CreatedAt.Nanosecond(), 123456000);
  EXPECT_EQ(docs().Get(Context(), t_, kSettings, "nanos")->CreatedAt, fresh.CreatedAt);

  auto missing = docs().Get(Context(), t_, kSettings, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), kErrNotFound));
  EXPECT_EQ(missing.error().Text(), "store: not found: settings/\"nope\"");
}

TEST_F(DocumentsTest, ExpectedVersionRule) {
  MustPut(kProducts, {"v4", "x", {}, -1});
  // With the put above, these three bring the document to version 4, the number the error texts
  // below contain.
  for (int i = 0; i < 3; ++i) MustPut(kProducts, {"v4", "x", {}, -1});
  struct Case {
    std::string id;
    std::int64_t expected;
    Error sentinel;
    std::string text;
  };
  // The same stored version 4 gives different errors: expecting 0 means the caller wanted to
  // create, so it already exists, while 5, 3 and the impossible -2 are conflicts. A positive
  // expectation on an absent document is not found, and an empty id is refused even with -1.
  const std::vector<Case> cases = {
      {"v4", 0, kErrAlreadyExists, "store: already exists: version 4"},
      {"v4", 5, kErrVersionConflict, "store: version conflict: expected 5, stored 4"},
      {"v4", 3, kErrVersionConflict, "store: version conflict: expected 3, stored 4"},
      {"v4", -2, kErrVersionConflict, "store: version conflict: -2 is not a version"},
      {"absent", 2, kErrNotFound, "store: not found: expected version 2"},
      {"", -1, kErrNotFound, "store: not found: empty id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = docs().Put(Context(), t_, kProducts, {c.id, "changed", {}, c.expected});
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), c.sentinel));
    EXPECT_EQ(r.error().Text(), c.text);
  }
  // None of the refused puts may have left a trace: neither the version nor the payload has moved.
  auto kept = docs().Get(Context(), t_, kProducts, "v4");
  EXPECT_EQ(kept->Version, 4);
  EXPECT_EQ(kept->Payload, "x");
  // The two accepting counterparts of the cases above: the matching version 4 leads to 5, and 0 on
  // an unused id creates version 1.
  EXPECT_EQ(MustPut(kProducts, {"v4", "y", {}, 4}).Version, 5);
  EXPECT_EQ(MustPut(kProducts, {"new", "y", {}, 0}).Version, 1);
}

TEST_F(DocumentsTest, AVersionAtTheTopIsNotIncreased) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // 1 is the ordinary case, max - 1 may still step up to max, and max has no successor, since
  // adding one would overflow the 64-bit integer.
  for (const std::int64_t v : {std::int64_t{1}, max - 1, max}) {
    SCOPED_TRACE(v);
    const std::string id = "top-" + std::to_string(v);
    MustPut(kProducts, {id, "before", {{"order-number", "x"}}, 0});
    // The version is set directly in the table because no test could reach such a number by
    // putting.
    AdminExec("UPDATE documents SET version = " + std::to_string(v) + " WHERE tenant = '" + t_.String() +
              "' AND id = '" + id + "'");
    // The expected version equals the stored one in every round, so a refusal can only come from
    // the limit and not from a version conflict.
    auto r = docs().Put(Context(), t_, kProducts, {id, "after", {}, v});
    if (v < max) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Version, v + 1);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), kErrVersionExhausted));
    EXPECT_EQ(r.error().Text(),
              "store: version cannot be increased: products/\"top-9223372036854775807\" is at "
              "version 9223372036854775807");
    auto kept = docs().Get(Context(), t_, kProducts, id);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->Payload, "before");
    // The refused put carried no index entries, so had it got as far as the index it would have
    // removed this row. Finding it shows that the write stopped as a whole.
    EXPECT_EQ(IndexRows(id), "1");
  }
}

TEST_F(DocumentsTest, EncryptedPayloadsAreSealedAndPlainOnesStoredAsGiven) {
  MustPut(kStaff, {"s1", "{\"name\":\"Erika\"}", {}, 0});
  const std::string where = " FROM documents WHERE tenant = '" + t_.String() + "' AND id = ";
  // Read through the administrator connection to see the column as stored, past the decryption
  // that Get does. The sealed form starts with a text marker.
  EXPECT_EQ(Admin("SELECT substr(convert_from(payload, 'UTF8'), 1, 5)" + where + "'s1'"), "VTE2:");
  // position() returns 0 when the text does not occur, so the name is not readable in the stored
  // bytes.
  EXPECT_EQ(Admin("SELECT position('Erika' IN convert_from(payload, 'UTF8'))" + where + "'s1'"), "0");
  EXPECT_EQ(docs().Get(Context(), t_, kStaff, "s1")->Payload, "{\"name\":\"Erika\"}");

  // The counters are remembered here, after the staff document has used the cipher, so that the
  // comparison at the end covers the products collection alone.
  const int seals = cipher_->seals, opens = cipher_->opens;
  // The length is given explicitly because the payload starts with a NUL, where a string built
  // from the bare literal would end. The five bytes are 00 72 61 77 ff, the hex text expected
  // below, and they are not valid UTF-8 either.
  MustPut(kProducts, {"p1", std::string("\0raw\xff", 5), {}, 0});
  MustPut(kProducts, {"empty", "", {}, 0});
  EXPECT_EQ(docs().Get(Context(), t_, kProducts, "p1")->Payload, std::string("\0raw\xff", 5));
  EXPECT_EQ(docs().Get(Context(), t_, kProducts, "empty")->Payload, "");
  EXPECT_EQ(Admin("SELECT encode(payload, 'hex')" + where + "'p1'"), "00726177ff");
  // An empty payload must be stored as zero bytes and not as NULL, so that it reads back as an
  // empty string.
  EXPECT_EQ(Admin("SELECT payload IS NOT NULL AND length(payload) = 0" + where + "'empty'"), "t");
  EXPECT_EQ(cipher_->seals, seals);
  EXPECT_EQ(cipher_->opens, opens);
}

TEST_F(DocumentsTest, IndexesFollowTheLatestPutAndFindMatchesNormalisedValues) {
  // The two spellings differ in umlaut, case and inner spacing, yet they count as the same value,
  // and the second must not fail as a duplicate.
  MustPut(kStaff, {"a", "{}", {{"customer-name", "Jürgen  Müller"}, {"customer-name", "JUERGEN MUELLER"}}, 0});
  EXPECT_EQ(IndexRows("a"), "1");  // two values that normalise alike give one row
  MustPut(kStaff, {"b", "{}", {{"customer-name", "juergen mueller"}, {"order-number", "B-1"}}, 0});

  auto found = docs().FindByIndex(Context(), t_, kStaff, "customer-name", " Jürgen Müller ");
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 2u);
  // The clock has not moved between the two puts, so both documents have the same creation time
  // and the expected order rests on their ids.
  EXPECT_EQ((*found)[0].ID, "a");
  EXPECT_EQ((*found)[1].ID, "b");

  // A put without entries removes the earlier ones.
  MustPut(kStaff, {"a", "{}", {}, -1});
  EXPECT_EQ(IndexRows("a"), "0");
  found = docs().FindByIndex(Context(), t_, kStaff, "customer-name", "juergen mueller");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].ID, "b");
  // Another field does not match, nor another tenant.
  EXPECT_TRUE(docs().FindByIndex(Context(), t_, kStaff, "order-number", "juergen mueller")->empty());
  // The same field and value under another tenant: an index match never crosses the tenant
  // boundary.
  EXPECT_TRUE(docs().FindByIndex(Context(), FreshTenant(), kStaff, "customer-name", "juergen mueller")->empty());
}

// An update writes only the entries that changed: the others keep their rows.
TEST_F(DocumentsTest, AnUpdateRewritesOnlyTheEntriesThatChanged) {
  // xmin is the id of the transaction that wrote a row version, so it changes even when a row is
  // replaced by an equal one. That makes a needless rewrite visible where comparing contents would
  // not. Ordering by field puts customer-name first.
  const auto rows = [&] {
    return Admin(
        "SELECT string_agg(field || '@' || xmin::text, ',' ORDER BY field) FROM document_index WHERE tenant = '" +
        t_.String() + "' AND id = 'u'");
  };
  // 99 stands for a failed lookup. No test here expects that count, so an error cannot pass for a
  // result.
  const auto found = [&](std::string_view field, std::string_view value) {
    auto f = docs().FindByIndex(Context(), t_, kStaff, std::string(field), std::string(value));
    return f ? f->size() : 99u;
  };
  MustPut(kStaff, {"u", "{}", {{"customer-name", "Erika Muster"}, {"order-number", "A-1"}}, 0});
  const std::string before = rows();
  MustPut(kStaff, {"u", "{}", {{"order-number", "A-1"}, {"customer-name", "ERIKA MUSTER"}}, 1});
  EXPECT_EQ(rows(), before);  // the same entries, in another order and spelling

  // Only the order number changes, and it is given twice, so the update has to remove A-1, add a
  // single A-2 and leave the name alone.
  MustPut(kStaff,
          {"u", "{}", {{"customer-name", "Erika Muster"}, {"order-number", "A-2"}, {"order-number", "A-2"}}, 2});
  const std::string after = rows();
  // The text before the first comma is the customer-name entry with its xmin. If it is equal, that
  // row was not written again.
  EXPECT_EQ(after.substr(0, after.find(',')), before.substr(0, before.find(',')));  // the name's row stayed
  EXPECT_NE(after, before);
  // One row for the name and one for the order number: the repeated A-2 did not add a third.
  EXPECT_EQ(IndexRows("u"), "2");
  EXPECT_EQ(found("order-number", "A-1"), 0u);
  EXPECT_EQ(found("order-number", "A-2"), 1u);
  EXPECT_EQ(found("customer-name", "erika muster"), 1u);
}

TEST_F(DocumentsTest, AFailingIndexTokenAbortsTheWholeWrite) {
  MustPut(kStaff, {"k", "old", {{"username", "erika"}}, 0});
  struct Case {
    std::string name;
    IndexEntry entry;
  };
  // Two ways to fail: a field the index does not know, and a value of blanks only, which counts as
  // empty.
  for (const Case& c : std::vector<Case>{{"unknown field", {"shoe-size", "42"}}, {"empty value", {"username", "  "}}}) {
    SCOPED_TRACE(c.name);
    // The valid entry stands before the failing one. A write that stored entries as it went would
    // leave A-1 behind, which the lookup further down would find.
    auto r = docs().Put(Context(), t_, kStaff, {"k", "new", {{"order-number", "A-1"}, c.entry}, 1});
    ASSERT_FALSE(r);
    // rfind with position 0 matches only at the start of the text, so this is a prefix check. The
    // rest of the message is left open.
    EXPECT_EQ(r.error().Text().rfind("postgres: blind index " + c.entry.Field + ": ", 0), 0u) << r.error().Text();
    // The same entry on an unused id covers the insert path. The document must not exist
    // afterwards, not even without its entries.
    auto fresh = docs().Put(Context(), t_, kStaff, {"fresh", "new", {c.entry}, 0});
    ASSERT_FALSE(fresh);
  }
  auto kept = docs().Get(Context(), t_, kStaff, "k");
  EXPECT_EQ(kept->Version, 1);
  EXPECT_EQ(kept->Payload, "old");
  EXPECT_EQ(docs().FindByIndex(Context(), t_, kStaff, "username", "Erika")->size(), 1u);
  EXPECT_TRUE(docs().FindByIndex(Context(), t_, kStaff, "order-number", "A-1")->empty());
  EXPECT_FALSE(docs().Get(Context(), t_, kStaff, "fresh"));

  // A lookup with an unknown field or a blank value has to be an error too. An empty result would
  // look as if no document matched.
  for (const auto& [field, value] :
       std::vector<std::pair<std::string, std::string>>{{"shoe-size", "42"}, {"username", ""}, {"username", " \t "}}) {
    auto f = docs().FindByIndex(Context(), t_, kStaff, field, value);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text().rfind("postgres: blind index " + field + ": crypto: ", 0), 0u) << f.error().Text();
  }
}

TEST_F(DocumentsTest, FindByIndexReturnsTheOldestHundred) {
  // All 150 puts share one transaction. The callback returns an empty Error to commit, and a set
  // Error converts to true, which is why success is asserted with ASSERT_FALSE.
  ASSERT_FALSE(store_->InTx(Context(), [&](store::Store& tx) -> Error {
    for (int i = 0; i < 150; ++i) {
      clock_->Advance(1ms);
      // Ids fall while creation times rise: the first put is o149 and the last is o000. Sorting by
      // id would therefore give a different hundred than sorting by age.
      auto r = tx.Documents().Put(Context(), t_, kOrderCache,
                                  {Sprintf("o%03d", 149 - i), "{}", {{"order-number", "SAME"}}, 0});
      if (!r) return r.error();
    }
    return Error();
  }));
  auto found = docs().FindByIndex(Context(), t_, kOrderCache, "order-number", "same");
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->size(), 100u);
  // The oldest is i = 0, named o149, and the hundredth is i = 99, named o050. The fifty younger
  // ones, o049 to o000, are cut off without an error.
  EXPECT_EQ(found->front().ID, "o149");
  EXPECT_EQ(found->back().ID, "o050");
}

TEST_F(DocumentsTest, GetManyAndDelete) {
  MustPut(kStaff, {"a", "A", {{"username", "a"}}, 0});
  // A double quote and a backslash both have a meaning inside a PostgreSQL array literal, so these
  // ids would break or change if a list of ids were passed without escaping.
  MustPut(kStaff, {"b\"q", "B", {}, 0});
  MustPut(kStaff, {"c\\", "C", {}, 0});
  auto many = docs().GetMany(Context(), t_, kStaff, {"a", "b\"q", "c\\", "a", "missing"});
  ASSERT_TRUE(many) << many.error().Text();
  // Five ids are asked for: the repeated "a" counts once and the missing one is left out without
  // an error, which leaves three.
  ASSERT_EQ(many->size(), 3u);
  EXPECT_EQ(many->at("b\"q").Payload, "B");
  EXPECT_EQ(many->at("c\\").Payload, "C");
  EXPECT_EQ(many->at("a").Version, 1);

  ASSERT_FALSE(docs().Delete(Context(), t_, kStaff, "a"));
  EXPECT_EQ(IndexRows("a"), "0");
  // Deleting what is gone answers the same way each time, so a caller repeating a delete sees not
  // found and no other failure.
  for (int i = 0; i < 2; ++i) {
    Error again = docs().Delete(Context(), t_, kStaff, "a");
    EXPECT_TRUE(errors::Is(again, kErrNotFound));
    EXPECT_EQ(again.Text(), "store: not found: staff/\"a\"");
  }
  EXPECT_FALSE(docs().Get(Context(), t_, kStaff, "a"));
  // The clock moves on so that the new creation time can be told from that of the deleted
  // document.
  clock_->Advance(1min);
  // Expected version 0 is accepted again because the row is really gone. Nothing of it is carried
  // over: the version starts at 1 and the creation time is new.
  Record reborn = MustPut(kStaff, {"a", "A2", {}, 0});
  EXPECT_EQ(reborn.Version, 1);
  EXPECT_EQ(reborn.CreatedAt, clock_->Now());
}

// A delete that waits for a concurrent update of the same document deletes the updated row once that
// update commits, instead of missing the row that moved.
TEST_F(DocumentsTest, DeleteWaitingForAConcurrentUpdateDeletesTheUpdatedDocument) {
  MustPut(kStaff, {"moving", "{\"v\":1}", {{"username", "moving"}}, 0});
  std::thread deleter;
  Error deleted;
  // Set by the deleting thread after its call has returned, and atomic because two threads use it.
  std::atomic<bool> deleteEnded = false;
  Error tx = store_->InTx(Context(), [&](store::Store& s) -> Error {
    auto r = s.Documents().Put(Context(), t_, kStaff, {"moving", "{\"v\":2}", {{"username", "moving"}}, 1});
    if (!r) return r.error();
    // The callback may run more than once if the transaction is retried. Assigning to a
    // std::thread that is still joinable ends the program, so the thread is started only the first
    // time.
    if (!deleter.joinable()) {
      deleter = std::thread([&] {
        // Goes through docs() and not through s: the delete has to run outside this transaction to
        // be held up by it.
        deleted = docs().Delete(Context(), t_, kStaff, "moving");
        deleteEnded = true;
      });
      std::this_thread::sleep_for(300ms);  // the delete now waits for the row lock of this update
    }
    return Error();
  });
  ASSERT_FALSE(tx) << tx.Text();
  // Joining comes before deleted is read. It is a plain variable written by the other thread, and
  // the join is what makes its value visible here.
  deleter.join();
  EXPECT_TRUE(deleteEnded);
  EXPECT_FALSE(deleted) << deleted.Text();
  auto got = docs().Get(Context(), t_, kStaff, "moving");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), kErrNotFound)) << got.error().Text();
  // The update wrote its index entry again or kept it. Either way the delete has to take it along
  // with the document.
  EXPECT_EQ(IndexRows("moving"), "0");
}

// Inside a transaction the delete is one statement without a lock taken first: a document another
// transaction moved after the snapshot fails the attempt, which is retried and deletes the moved row;
// a missing one is not found, and the transaction's end undoes nothing it should keep.
TEST_F(DocumentsTest, ADeleteInsideATransactionRetriesWhenTheDocumentMovedAfterItsSnapshot) {
  MustPut(kStaff, {"moved", "{\"v\":1}", {{"username", "moved"}}, 0});
  MustPut(kStaff, {"kept", "{\"v\":1}", {{"username", "kept"}}, 0});
  // Counts the runs of the callback, which is how the test sees the retry from outside.
  int attempts = 0;
  Error tx = store_->InTx(Context(), [&](store::Store& s) -> Error {
    ++attempts;
    // This read makes sure that the transaction has its snapshot before the other document is
    // moved below. Had the snapshot been taken afterwards, the delete would see the moved row at
    // once and no retry would be needed.
    if (auto snapshot = s.Documents().Get(Context(), t_, kStaff, "kept"); !snapshot) return snapshot.error();
    // Only the first attempt moves the document. In the second it is already at version 2, and a
    // put expecting version 1 would be a conflict.
    if (attempts == 1) {
      // docs() works outside the running transaction, so this put commits on its own and stays
      // even when the attempt around it is rolled back.
      auto moved = docs().Put(Context(), t_, kStaff, {"moved", "{\"v\":2}", {{"username", "moved"}}, 1});
      if (!moved) return moved.error();
    }
    // Deleting a missing document must leave the transaction usable, because the delete that
    // matters runs next in the same one.
    Error missing = s.Documents().Delete(Context(), t_, kStaff, "never-stored");
    if (!errors::Is(missing, kErrNotFound)) return errors::Errorf("a missing document: %v", missing);
    return s.Documents().Delete(Context(), t_, kStaff, "moved");
  });
  ASSERT_FALSE(tx) << tx.Text();
  // One attempt that failed on the moved row and one that succeeded. A count of 1 would mean the
  // conflict never arose.
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(errors::Is(docs().Get(Context(), t_, kStaff, "moved").error(), kErrNotFound));
  EXPECT_EQ(IndexRows("moved"), "0");
  EXPECT_EQ(IndexRows("kept"), "1");
  EXPECT_TRUE(docs().Get(Context(), t_, kStaff, "kept"));
}

TEST_F(DocumentsTest, NulBytesInIdsAndFieldsAreRefusedAndTouchNothing) {
  Record alice = MustPut(kStaff, {"alice", "{\"who\":\"alice\"}", {{"username", "alice"}}, 0});
  // The lengths count the NUL: 5 + 1 + 7 = 13 here and 8 + 1 + 1 = 10 below. Cut at the NUL, the
  // id would be alice and the field username, both of which exist, so a silent cut would reach a
  // real document.
  const std::string evil("alice\0mallory", 13);
  const std::string evilField("username\0x", 10);

  auto got = docs().Get(Context(), t_, kStaff, evil);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), kErrNulInText)) << got.error().Text();
  auto many = docs().GetMany(Context(), t_, kStaff, {evil});
  ASSERT_FALSE(many);
  EXPECT_TRUE(errors::Is(many.error(), kErrNulInText)) << many.error().Text();
  // With -1 any stored version is accepted, so if the id were cut short this put would overwrite
  // the document of alice. The checks at the end rule that out.
  auto put = docs().Put(Context(), t_, kStaff, {evil, "{\"who\":\"mallory\"}", {}, -1});
  ASSERT_FALSE(put);
  EXPECT_TRUE(errors::Is(put.error(), kErrNulInText)) << put.error().Text();
  // Index fields are names the cipher knows; one with a NUL is none of them.
  EXPECT_FALSE(docs().Put(Context(), t_, kStaff, {"mallory", "{}", {{evilField, "alice"}}, -1}));
  Error del = docs().Delete(Context(), t_, kStaff, evil);
  EXPECT_TRUE(errors::Is(del, kErrNulInText)) << del.Text();
  EXPECT_FALSE(docs().FindByIndex(Context(), t_, kStaff, evilField, "alice"));
  // A value is treated differently from an id or a field: a NUL in it is no error. The lookup
  // succeeds and finds nothing, in particular not the document indexed under alice.
  auto byValue = docs().FindByIndex(Context(), t_, kStaff, "username", std::string("alice\0x", 7));
  ASSERT_TRUE(byValue) << byValue.error().Text();
  EXPECT_TRUE(byValue->empty());

  auto after = docs().Get(Context(), t_, kStaff, "alice");
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(after->Payload, alice.Payload);
  EXPECT_EQ(after->Version, 1);
  EXPECT_EQ(IndexRows("alice"), "1");
  EXPECT_FALSE(docs().Get(Context(), t_, kStaff, "mallory"));
}

TEST_F(DocumentsTest, ErrorTextsQuoteIds) {
  auto missing = docs().Get(Context(), t_, kStaff, "line\nbreak");
  ASSERT_FALSE(missing);
  // The line break shows up as a backslash and an n, so an id cannot split a message over two
  // lines.
  EXPECT_EQ(missing.error().Text(), "store: not found: staff/\"line\\nbreak\"");
  Error gone = docs().Delete(Context(), t_, kStaff, "line\nbreak");
  EXPECT_EQ(gone.Text(), "store: not found: staff/\"line\\nbreak\"");
  // The database refuses invalid UTF-8; its bytes stay out of the text.
  auto invalid = docs().Get(Context(), t_, kStaff, "no\xffsuch");
  ASSERT_FALSE(invalid);
  // Only the quoted id is looked for, with the invalid byte written out as an escape of four
  // characters. The words around it are not fixed by this test.
  EXPECT_NE(invalid.error().Text().find("staff/\"no\\xffsuch\""), std::string::npos) << invalid.error().Text();
}

TEST_F(DocumentsTest, CallsThatNeedNoStatementSendNone) {
  auto closed = OpenApp();
  ASSERT_TRUE(closed);
  // Closed on purpose, so a call that still succeeds or fails with its usual text cannot have
  // needed the database.
  ASSERT_FALSE(closed->Close());
  auto empty = closed->Documents().GetMany(Context(), t_, kStaff, {});
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_TRUE(empty->empty());
  // An empty id is refused before anything is sent, with the same text as on an open store.
  auto noID = closed->Documents().Put(Context(), t_, kStaff, {"", "x", {}, -1});
  ASSERT_FALSE(noID);
  EXPECT_EQ(noID.error().Text(), "store: not found: empty id");
  // The store being closed shows that a statement would have failed.
  EXPECT_FALSE(closed->Documents().Get(Context(), t_, kStaff, "x"));
}

TEST_F(DocumentsTest, ScopeChecksComeFirst) {
  struct Case {
    std::string name;
    tenant::ID tenant;
    Collection c;
    Error sentinel;
  };
  // A journal collection, a tenant id that is not set and an unknown collection name. Every
  // document operation has to refuse each of them with the same error.
  for (const Case& c : std::vector<Case>{{"journal", t_, kProtocol, kErrAppendOnly},
                                         {"no tenant", tenant::ID(), kStaff, kErrMissingTenantScope},
                                         {"unknown collection", t_, Collection("nope"), kErrUnknownCollection}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(errors::Is(docs().Get(Context(), c.tenant, c.c, "x").error(), c.sentinel));
    // The id list is empty, which for a permitted scope returns an empty result at once. The scope
    // check therefore has to come before that shortcut, or a wrong scope would look like success.
    EXPECT_TRUE(errors::Is(docs().GetMany(Context(), c.tenant, c.c, {}).error(), c.sentinel));
    EXPECT_TRUE(errors::Is(docs().Put(Context(), c.tenant, c.c, {"x", "", {}, -1}).error(), c.sentinel));
    EXPECT_TRUE(errors::Is(docs().Delete(Context(), c.tenant, c.c, "x"), c.sentinel));
    EXPECT_TRUE(errors::Is(docs().List(Context(), c.tenant, c.c, {}).error(), c.sentinel));
    EXPECT_TRUE(errors::Is(docs().FindByIndex(Context(), c.tenant, c.c, "username", "x").error(), c.sentinel));
  }
}

// Adds documents to page through. Their shared creation times make the id decide the order, which
// is where a cursor holding only a time would skip or repeat rows.
class ListTest : public DocumentsTest {
 protected:
  // Five documents sharing one creation time, two with a later one.
  void SetUp() override {
    DocumentsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Written out of alphabetical order, so that neither the order of insertion nor that of the
    // rows in the table can pass for the sorted one. Each payload is the document's own id.
    for (const char* id : {"e", "b", "d", "a", "c", "skip-1"}) MustPut(kStaff, {id, id, {}, 0});
    clock_->Advance(1s);
    for (const char* id : {"g", "f"}) MustPut(kStaff, {id, id, {}, 0});
  }
  // Follows the cursors from page to page and collects the ids in the order received, so a skipped
  // or repeated row shows up in the result. If a page fails, the ids so far are returned and pages
  // is left as it was.
  std::vector<std::string> Walk(ListQuery q, int* pages = nullptr) {
    std::vector<std::string> ids;
    int n = 0;
    for (;;) {
      auto page = docs().List(Context(), t_, kStaff, q);
      EXPECT_TRUE(page) << page.error().Text();
      if (!page) return ids;
      ++n;
      for (const Record& r : page->Records) ids.push_back(r.ID);
      if (page->NextCursor.empty()) break;
      // The cursor is only valid together with the same direction and filter, so the rest of the
      // query stays unchanged.
      q.After = page->NextCursor;
    }
    if (pages) *pages = n;
    return ids;
  }
};

TEST_F(ListTest, PagesAcrossEqualTimesInBothDirections) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    ListQuery q;
    V want;
    int pages;
  };
  // A query holds the limit, the cursor, the descending flag and the id prefixes to leave out.
  // Seven ids by two make 2 + 2 + 2 + 1, so four pages; by three they make 3 + 3 + 1. Eight rows
  // with limit 8 must end after one page, without a cursor leading to an empty one, while limit 7
  // needs a second page. Descending turns the order of the ids around too.
  const std::vector<Case> cases = {
      {"ascending by two", {2, "", false, {"skip-"}}, {"a", "b", "c", "d", "e", "f", "g"}, 4},
      {"descending by three", {3, "", true, {"skip-"}}, {"g", "f", "e", "d", "c", "b", "a"}, 3},
      {"exactly the limit", {8, "", false, {}}, {"a", "b", "c", "d", "e", "skip-1", "f", "g"}, 1},
      {"limit 0 means 100", {0, "", false, {"x", "skip"}}, {"a", "b", "c", "d", "e", "f", "g"}, 1},
      {"limit plus one", {7, "", false, {}}, {"a", "b", "c", "d", "e", "skip-1", "f", "g"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int pages = 0;
    EXPECT_EQ(Walk(c.q, &pages), c.want);
    EXPECT_EQ(pages, c.pages);
  }
}

TEST_F(ListTest, TheExtraRowIsNeverOpenedAndBadCursorsFail) {
  // Staff payloads are encrypted, so the number of opens tells how many rows were decrypted for
  // the page.
  const int opens = cipher_->opens;
  auto page = docs().List(Context(), t_, kStaff, {3, "", false, {}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Records.size(), 3u);
  // Eight rows are stored and the page has a next one, yet only the three returned records are
  // decrypted. Finding out that more rows follow must cost no decryption.
  EXPECT_EQ(cipher_->opens - opens, 3);
  // The cursor is built from the last record returned, c, and not from the one after it. The next
  // page starts behind that position.
  EXPECT_EQ(page->NextCursor, EncodeCursor(page->Records.back().CreatedAt, "c"));

  // Text that is not base64, decodable text without a separator, and 20 characters of time
  // followed by a NUL and one id byte, 22 in all. Each must be reported as an unusable cursor and
  // must not quietly start again at the first page.
  for (const std::string& bad : {std::string("%%%"), codec::Base64URLEncode("no separator"),
                                 codec::Base64URLEncode(std::string("2026-03-01T08:15:00Z\0a", 22))}) {
    auto r = docs().List(Context(), t_, kStaff, {3, bad, false, {}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), kErrNotFound));
    EXPECT_EQ(r.error().Text(), "postgres: store: not found: unusable cursor");
  }
}

TEST_F(DocumentsTest, ConcurrentWritersOfOneDocument) {
  constexpr int kWriters = 6;
  // Lets all writers put the same document with the same expected version and returns one Error
  // per writer, empty for a writer that succeeded.
  auto race = [&](std::int64_t expected, const std::string& id) {
    // The barrier holds each thread until all six have arrived, so that the puts overlap and do
    // not run one after the other as the threads start.
    std::barrier start(kWriters);
    std::vector<Error> errs(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      // i is captured by value because the loop goes on changing it. The rest is captured by
      // reference, which holds because the threads are joined before race returns.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = docs().Put(Context(), t_, kBatches, {id, Sprintf("w%d", i), {}, expected});
        // Each thread writes only its own element of a vector that is never resized, so no lock is
        // needed.
        if (!r) errs[static_cast<std::size_t>(i)] = r.error();
      });
    }
    for (auto& t : threads) t.join();
    return errs;
  };
  struct Case {
    std::string name;
    std::int64_t expected;
    Error loser;
  };
  // The order matters: the race of inserts leaves the document at version 1, which is what the
  // race of updates then expects. The losers get a different error in each.
  for (const Case& c : std::vector<Case>{{"inserts", 0, kErrAlreadyExists}, {"updates", 1, kErrVersionConflict}}) {
    SCOPED_TRACE(c.name);
    int ok = 0;
    for (const Error& e : race(c.expected, "shared")) {
      if (!e) {
        ++ok;
      } else {
        EXPECT_TRUE(errors::Is(e, c.loser)) << e.Text();
      }
    }
    EXPECT_EQ(ok, 1);
  }
  // One insert and one update got through, so the version is 2. A lost update that was reported as
  // a success would already have shown up in the count above.
  EXPECT_EQ(docs().Get(Context(), t_, kBatches, "shared")->Version, 2);
}

TEST_F(DocumentsTest, PharmaciesCannotReachEachOthersRowsThroughTheAppRole) {
  const tenant::ID other = FreshTenant();
  MustPut(kStaff, {"mine", "secret", {{"username", "erika"}}, 0});
  // The other tenant gets a document of its own, so that the last case below has a row it may
  // update and can try to hand over.
  ASSERT_TRUE(docs().Put(Context(), other, kStaff, {"theirs", "x", {}, 0}));
  EXPECT_FALSE(docs().Get(Context(), other, kStaff, "mine"));
  EXPECT_TRUE(docs().FindByIndex(Context(), other, kStaff, "username", "erika")->empty());

  const std::string mine = "'" + t_.String() + "'";
  struct Case {
    std::string name, sql;
    bool denied;  // refused outright, rather than touching no row
  };
  // The two outcomes differ by direction. Rows of another tenant are invisible, so reading,
  // updating or deleting them succeeds and touches nothing. Writing a row that would belong to
  // another tenant is an error, whether it is inserted or moved there.
  const std::vector<Case> cases = {
      {"read documents", "SELECT 1 FROM documents WHERE tenant = " + mine, false},
      {"read index", "SELECT 1 FROM document_index WHERE tenant = " + mine, false},
      {"update", "UPDATE documents SET version = 9 WHERE tenant = " + mine, false},
      {"delete", "DELETE FROM documents WHERE tenant = " + mine, false},
      {"delete index", "DELETE FROM document_index WHERE tenant = " + mine, false},
      {"insert document", "INSERT INTO documents VALUES (" + mine + ", 'staff', 'forged', '\\x', 1, now(), now())",
       true},
      {"insert index", "INSERT INTO document_index VALUES (" + mine + ", 'staff', 'mine', 'username', 'x')", true},
      {"move its own row over", "UPDATE documents SET tenant = " + mine + " WHERE id = 'theirs'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at -1 so that the 0 expected below can only come from a statement that really ran.
    std::int64_t touched = -1;
    // The transaction is scoped to the other tenant while the SQL names this one. Raw statements
    // go past the checks in the store's methods, so what is tested is the database's own rule.
    Error e = fixture::RawTx(*store_, other.String(), [&](Querier& q) -> Error {
      auto r = q.Query(Context(), c.sql);
      if (!r) return r.error();
      // Adds the rows returned and the rows changed, so one number serves both the SELECTs and the
      // writing statements.
      touched = r->size() + r->Affected();
      return Error();
    });
    if (c.denied) {
      // 42501 is PostgreSQL's code for insufficient privilege. Checking the code keeps a syntax
      // error or a broken constraint from passing as a refusal.
      EXPECT_EQ(SQLStateOf(e), "42501") << e.Text();
    } else {
      EXPECT_FALSE(e) << e.Text();
      EXPECT_EQ(touched, 0);
    }
  }
  auto kept = docs().Get(Context(), t_, kStaff, "mine");
  ASSERT_TRUE(kept);
  // Still 1 and not the 9 that the update case tried to set.
  EXPECT_EQ(kept->Version, 1);
  EXPECT_EQ(docs().FindByIndex(Context(), t_, kStaff, "username", "erika")->size(), 1u);
}

// A pharmacy that filled its tables after the last ANALYZE: the lookup must still start from the
// index rows, with a custom plan and with the generic one a prepared statement settles on.
class FreshStatisticsTest : public fixture::MigratedTest {
 protected:
  // 4,000 documents of the pharmacy in the order cache, two index entries each.
  std::string FillSQL() const {
    // The ids are d1 to d4000, created one millisecond apart. Index values repeat every 500
    // documents, so order-number7 belongs to d7, d507 and so on up to d3507: eight documents out
    // of 4,000, few enough that the index is clearly the better way in.
    return "INSERT INTO documents SELECT '" + ts_ +
           "', 'order-cache', 'd' || g, '\\x00', 1, now() + g * interval '1 ms', now() "
           "FROM generate_series(1, 4000) g; "
           "INSERT INTO document_index SELECT '" +
           ts_ +
           "', 'order-cache', 'd' || g, f, f || (g % 500) "
           "FROM generate_series(1, 4000) g, (VALUES ('order-number'), ('customer-name')) v(f)";
  }
  // A database of its own holding 4,000 documents of one pharmacy with two index entries each, written
  // with autovacuum off and never analysed, and a store on it as the application role.
  void FillUnanalysed() {
    // Uses ASSERT, which on failure returns only from this function. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so as not to go on with s_ still null.
    auto db = fixture::MigratedDatabase(server(), cipher_, "vt_nostats");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    // Autovacuum is switched off before the rows go in. Otherwise it could analyse the tables in
    // the background, and the plans would then depend on timing.
    ASSERT_FALSE(storetest::AdminExec(server(), db_->name(),
                                      "ALTER TABLE documents SET (autovacuum_enabled = false); "
                                      "ALTER TABLE document_index SET (autovacuum_enabled = false); " +
                                          FillSQL()));
    auto s = Open(Context(), server().KeyValue(server().app, db_->name()), cipher_);
    ASSERT_TRUE(s) << s.error().Text();
    s_ = *s;
  }
  void TearDown() override {
    // s_ is null in the tests that open a database and a store of their own.
    if (s_) (void)s_->Close();
    MigratedTest::TearDown();
  }

  // The lines of an EXPLAIN, one string.
  static Result<std::string> Explain(Querier& q, const std::string& statement, std::string_view options = "") {
    auto rows = q.Query(Context(), "EXPLAIN " + std::string(options) + statement);
    if (!rows) return Fail(rows.error());
    std::string plan;
    for (int i = 0; i < rows->size(); ++i) plan += rows->Text(i, 0) + "\n";
    return plan;
  }

  // The plan of sql prepared with the given plan_cache_mode and run with args (with the EXPLAIN options
  // given, which end in a space).
  std::string Plan(std::string_view mode, std::string_view sql, const std::string& args,
                   std::string_view options = "") {
    std::string plan;
    // Runs as the application role within the tenant's scope, so the plan includes whatever
    // conditions the database adds for that role.
    Error err = fixture::RawTx(*s_, ts_, [&](Querier& q) -> Error {
      // SET LOCAL ends with the transaction and so does not leak into later uses of the
      // connection.
      for (const std::string& stmt :
           {"SET LOCAL plan_cache_mode = " + std::string(mode), "PREPARE plan_probe AS " + std::string(sql)}) {
        if (auto r = q.Query(Context(), stmt); !r) return r.error();
      }
      auto explained = Explain(q, "EXECUTE plan_probe(" + args + ")", options);
      if (!explained) return explained.error();
      plan = std::move(*explained);
      // A prepared statement outlives its transaction. Without this, the next call on the same
      // connection would fail because the name plan_probe is taken.
      auto d = q.Query(Context(), "DEALLOCATE plan_probe");
      return d ? Error() : d.error();
    });
    EXPECT_FALSE(err) << err.Text();
    return plan;
  }

  const tenant::ID t_ = FreshTenant();
  // Has to be declared after t_, because members are initialised in the order of their
  // declaration.
  const std::string ts_ = t_.String();
  std::unique_ptr<storetest::TempDatabase> db_;
  std::shared_ptr<Store> s_;
};

TEST_F(FreshStatisticsTest, FindByIndexIsDrivenFromTheIndexLookupWithoutStatistics) {
  ASSERT_NO_FATAL_FAILURE(FillUnanalysed());
  for (std::string_view mode : {"force_custom_plan", "force_generic_plan"}) {
    SCOPED_TRACE(mode);
    const std::string plan =
        Plan(mode, kFindByIndexQuery, "'" + ts_ + "', 'order-cache', 'order-number', 'order-number7', 100");
    // Walking the documents by age and testing each one for a match is the plan to avoid: it reads
    // far more rows than the eight that match.
    EXPECT_EQ(plan.find("documents_by_age"), std::string::npos) << plan;
    const auto lookup = plan.find("document_index_lookup");
    const auto byKey = plan.find("documents_pkey");
    ASSERT_NE(lookup, std::string::npos) << plan;
    ASSERT_NE(byKey, std::string::npos) << plan;
    // The outer side of the nested loop is printed first.
    EXPECT_LT(lookup, byKey) << plan;
  }
}

// The same pharmacy without statistics: every statement that reaches one document by its key, and the
// clearing of its index entries, goes through the primary key and never walks the collection.
TEST_F(FreshStatisticsTest, KeyLookupsUseThePrimaryKeyWithoutStatistics) {
  ASSERT_NO_FATAL_FAILURE(FillUnanalysed());
  const std::string key = "'" + ts_ + "', 'order-cache', 'd77'";
  struct Case {
    std::string name;
    std::string_view sql;
    std::string args;
    std::string index;  // the one index the plan may use
  };
  // The arguments follow the parameters of each statement. EXPLAIN without ANALYZE only plans, so
  // the update and the delete change nothing here. An index entry is removed by its row address,
  // such as (0,1), so that plan shows a Tid Scan and no index name.
  const std::vector<Case> cases = {
      {"get", kGetQuery, key, "documents_pkey"},
      {"get many", kGetManyQuery, "'" + ts_ + "', 'order-cache', '{d7,d77}'", "documents_pkey"},
      {"put: current row", kPutCurrentQuery, key, "documents_pkey"},
      {"put: update", kPutUpdateQuery, key + ", '\\x01', 2, now(), 1", "documents_pkey"},
      {"delete", kDeleteQuery, key, "documents_pkey"},
      {"index entries", kIndexEntriesQuery, key, "document_index_pkey"},
      {"remove an index entry", kDeleteIndexEntryQuery, "'(0,1)'", "Tid Scan"},
  };
  for (std::string_view mode : {"force_custom_plan", "force_generic_plan"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode) + ": " + c.name);
      const std::string plan = Plan(mode, c.sql, c.args);
      EXPECT_NE(plan.find(c.index), std::string::npos) << plan;
      for (std::string_view walk : {"documents_by_age", "document_index_lookup", "Seq Scan", "Bitmap"}) {
        EXPECT_EQ(plan.find(walk), std::string::npos) << walk << "\n" << plan;
      }
    }
  }

  // The forms still read, write and delete exactly the one document and its own entries.
  for (const char* id : {"d7", "d770"}) {
    // d7 and d770 share their beginning with d77, so a comparison by prefix would hit them too.
    // Writing them again also gives them payloads that can be read back.
    auto put =
        s_->Documents().Put(Context(), t_, kOrderCache, {id, "v", {{"order-number", "1"}, {"customer-name", "2"}}, -1});
    ASSERT_TRUE(put) << put.error().Text();
  }
  ASSERT_TRUE(s_->Documents().Put(Context(), t_, kOrderCache, {"d77", "v2", {{"order-number", "x"}}, -1}));
  auto got = s_->Documents().GetMany(Context(), t_, kOrderCache, {"d77", "d7", "d770", "missing"});
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->size(), 3u);
  // The filled row had version 1 and the one put above made it 2.
  EXPECT_EQ(got->at("d77").Version, 2);
  ASSERT_FALSE(s_->Documents().Delete(Context(), t_, kOrderCache, "d77"));
  EXPECT_TRUE(errors::Is(s_->Documents().Get(Context(), t_, kOrderCache, "d77").error(), kErrNotFound));
  EXPECT_TRUE(errors::Is(s_->Documents().Delete(Context(), t_, kOrderCache, "d7700"), kErrNotFound));
  auto left = storetest::AdminQuery(server(), db_->name(),
                                    "SELECT count(*) FROM document_index WHERE id IN ('d77', 'd7', 'd770', 'd78')");
  ASSERT_TRUE(left) << left.error().Text();
  // d7, d770 and the untouched d78 keep two entries each, and d77 has none left after its delete:
  // 2 + 2 + 2 + 0 = 6.
  EXPECT_EQ(*left, "6");
}

// GetMany walks the key range of its ids along the primary key without statistics, and ids spread wider
// than its walk are still all found: in one walk (d1000..d1009 are neighbours), and past a cut one.
TEST_F(FreshStatisticsTest, GetManyWalksTheKeyRangeOnThePrimaryKey) {
  ASSERT_NO_FATAL_FAILURE(FillUnanalysed());
  for (std::string_view mode : {"force_custom_plan", "force_generic_plan"}) {
    SCOPED_TRACE(mode);
    const std::string plan = Plan(mode, kGetManyRangeQuery, "'" + ts_ + "', 'order-cache', '{d1000,d1009}', 4");
    EXPECT_NE(plan.find("documents_pkey"), std::string::npos) << plan;
    // These names include the table, so a scan of something else in the plan, such as the list of
    // ids, is not counted as a fault.
    for (std::string_view walk : {"documents_by_age", "Seq Scan on documents", "Bitmap Heap Scan on documents"}) {
      EXPECT_EQ(plan.find(walk), std::string::npos) << walk << "\n" << plan;
    }
  }
  // The filled rows hold no sealed payload: the ones read are written again.
  for (const char* id : {"d1000", "d1004", "d1009", "d1", "d2", "d4000"}) {
    auto put = s_->Documents().Put(Context(), t_, kOrderCache, {id, std::string("v-") + id, {}, -1});
    ASSERT_TRUE(put) << put.error().Text();
  }
  struct Case {
    std::string name;
    std::vector<std::string> ids;
    std::vector<std::string> found;
  };
  // The first list has a repeated id and d10041, which sorts right after d1004 but does not exist.
  // In the second, more than 3,000 keys lie between d1 and d4000, so the wanted rows are far apart
  // in key order. Expected ids are given in key order.
  const std::vector<Case> cases = {
      {"neighbours", {"d1009", "d1000", "d1004", "d1004", "d10041"}, {"d1000", "d1004", "d1009"}},
      {"spread", {"d4000", "d1", "missing", "d2", "d1"}, {"d1", "d2", "d4000"}},
      {"none", {"missing", "nothing"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = s_->Documents().GetMany(Context(), t_, kOrderCache, c.ids);
    ASSERT_TRUE(got) << got.error().Text();
    std::vector<std::string> found;
    for (const auto& [id, rec] : *got) {
      EXPECT_EQ(rec.ID, id);
      EXPECT_EQ(rec.Payload, "v-" + id);
      // Version 1 from the fill and one put on top, so all rows found are the rewritten ones.
      EXPECT_EQ(rec.Version, 2);
      found.push_back(id);
    }
    EXPECT_EQ(found, c.found);
  }
}

// A document without index entries ends the walk over its entries at its key: the form once walked
// every entry of the pharmacy that sorts after it, on every update and delete. A key late in the
// pharmacy's order is reached by a descent to it, not by a walk from the pharmacy's first key (the scope's
// equality on the tenant alone once positioned the scan).
TEST_F(FreshStatisticsTest, ADocumentWithoutEntriesReadsOnlyTheIndexPagesOnItsWay) {
  ASSERT_NO_FATAL_FAILURE(FillUnanalysed());
  // "d0" sorts before all 4,000 documents' 8,000 entries, "d9999" after nearly all of them.
  const std::string missing = "'" + ts_ + "', 'order-cache', 'd0'";
  const std::string late = "'" + ts_ + "', 'order-cache', 'd9999'";
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {kIndexEntriesQuery, missing},
      {kIndexEntriesQuery, late},
      {kGetQuery, late},
  };
  for (std::string_view mode : {"force_custom_plan", "force_generic_plan"}) {
    for (const auto& [sql, args] : cases) {
      SCOPED_TRACE(std::string(mode) + ": " + std::string(sql).substr(0, 60));
      // With ANALYZE the statement is really executed, which is harmless because all three cases
      // only read. Costs and times are left out, as only the page counts are used.
      const std::string plan = Plan(mode, sql, args, "(ANALYZE, BUFFERS, COSTS OFF, TIMING OFF) ");
      // The first Buffers line is the top node's, which counts every page the statement read.
      const auto at = plan.find("Buffers:");
      ASSERT_NE(at, std::string::npos) << plan;
      const std::string line = plan.substr(at, plan.find('\n', at) - at);
      int pages = 0;
      // hit counts pages found in shared buffers and read those fetched from outside. Adding both
      // makes the result independent of how warm the cache is: "hit=3 read=1" gives 4. Either part
      // is missing from the line when it is zero.
      for (std::string_view kind : {"hit=", "read="}) {
        if (auto k = line.find(kind); k != std::string::npos) pages += std::stoi(line.substr(k + kind.size()));
      }
      // Room for a descent through the index and the row itself. Walking thousands of entries
      // would take many times as many pages.
      EXPECT_LE(pages, 6) << plan;
    }
  }
}

// A store started on a new database plans its statements while the tables are still empty. The plans it
// keeps once the tables have filled, before any ANALYZE, still reach one document by its key.
TEST_F(FreshStatisticsTest, PlansMadeOnEmptyTablesKeepUsingThePrimaryKey) {
  // Does not use FillUnanalysed, because the statements have to be planned before the rows are
  // there.
  auto db = fixture::MigratedDatabase(server(), cipher_, "vt_emptyplans");
  ASSERT_TRUE(db) << db.error().Text();
  const std::string name = (*db)->name();
  ASSERT_FALSE(storetest::AdminExec(server(), name,
                                    "ALTER TABLE documents SET (autovacuum_enabled = false); "
                                    "ALTER TABLE document_index SET (autovacuum_enabled = false)"));
  // Prepared statements and their cached plans belong to one connection. With a single connection
  // in the pool, the second round of EXPLAIN sees the statements the first one prepared.
  auto s = Open(Context(), server().KeyValue(server().app, name), cipher_, {WithMaxConns(1)});
  ASSERT_TRUE(s) << s.error().Text();
  const std::string key = "'" + ts_ + "', 'order-cache', 'd77'";
  struct Case {
    std::string name;
    std::string_view sql;
    std::string args;
  };
  const std::vector<Case> cases = {
      {"get", kGetQuery, key},
      {"put: current row", kPutCurrentQuery, key},
      {"put: update", kPutUpdateQuery, key + ", '\\x01', 2, now(), 1"},
      {"delete", kDeleteQuery, key},
      {"index entries", kIndexEntriesQuery, key},
      {"remove an index entry", kDeleteIndexEntryQuery, "'(0,1)'"},
  };
  // Each statement's generic plan, as the server caches it, made on the empty tables and shown later.
  const auto explain = [&](bool prepare) {
    std::vector<std::string> plans;
    Error err = fixture::RawTx(**s, ts_, [&](Querier& q) -> Error {
      // Without this the server could plan for the given arguments each time, and the plan kept
      // from the small tables would never be shown.
      if (auto r = q.Query(Context(), "SET LOCAL plan_cache_mode = force_generic_plan"); !r) return r.error();
      for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string stmt = "empty_probe" + std::to_string(i);
        // Only the first call prepares. The second uses the same names again, which both avoids a
        // duplicate and makes sure that the older statements are the ones explained.
        if (prepare) {
          if (auto r = q.Query(Context(), "PREPARE " + stmt + " AS " + std::string(cases[i].sql)); !r) return r.error();
        }
        auto plan = Explain(q, "EXECUTE " + stmt + "(" + cases[i].args + ")");
        if (!plan) return plan.error();
        plans.push_back(std::move(*plan));
      }
      return Error();
    });
    EXPECT_FALSE(err) << err.Text();
    return plans;
  };
  // A few rows already, as a store's first writes leave them.
  ASSERT_FALSE(storetest::AdminExec(
      server(), name,
      "INSERT INTO documents SELECT '" + ts_ +
          "', 'order-cache', 'w' || g, '\\x00', 1, now(), now() FROM generate_series(1, 3) g; "
          "INSERT INTO document_index SELECT '" +
          ts_ + "', 'order-cache', 'w' || g, f, f || g FROM generate_series(1, 3) g, (VALUES ('a'), ('b')) v(f)"));
  // This call is the one that creates the plans, with three documents in the table. Its result is
  // only counted, since the plan that matters is the one still in use after the fill.
  ASSERT_EQ(explain(true).size(), cases.size());
  ASSERT_FALSE(storetest::AdminExec(server(), name, FillSQL()));
  const std::vector<std::string> plans = explain(false);
  ASSERT_EQ(plans.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    for (std::string_view walk : {"documents_by_age", "document_index_lookup", "Seq Scan", "Bitmap"}) {
      EXPECT_EQ(plans[i].find(walk), std::string::npos) << walk << "\n" << plans[i];
    }
  }
  (void)(*s)->Close();
}

// Before document_index has statistics, the read of a document's entries is prepared anew each time the
// table has doubled, so no plan made on the small table is kept; once ANALYZE has run it is the one
// statement, cached like the rest.
TEST_F(FreshStatisticsTest, TheEntryReadIsPreparedAnewAsTheTableGrowsUntilItHasStatistics) {
  auto db = fixture::MigratedDatabase(server(), cipher_, "vt_entryplans");
  ASSERT_TRUE(db) << db.error().Text();
  const std::string name = (*db)->name();
  // Keeps the table without statistics until the test runs ANALYZE itself. The counts below depend
  // on that moment.
  ASSERT_FALSE(storetest::AdminExec(server(), name, "ALTER TABLE document_index SET (autovacuum_enabled = false)"));
  auto s = Open(Context(), server().KeyValue(server().app, name), cipher_, {WithMaxConns(1)});
  ASSERT_TRUE(s) << s.error().Text();
  (*s)->db()->indexTableRecheck = std::chrono::nanoseconds(0);
  // Each n gives a new order number while the customer name stays, so every put has to read the
  // stored entries and change one of them.
  const auto update = [&](int n) {
    auto put =
        (*s)->Documents().Put(Context(), t_, kOrderCache,
                              {"w1", "v", {{"order-number", "n" + std::to_string(n)}, {"customer-name", "c"}}, -1});
    ASSERT_TRUE(put) << put.error().Text();
  };
  // How many forms of the entry read the connection holds, and whether the plain one is among them.
  const auto cachedEntryReads = [&]() {
    std::string out;
    Error err = fixture::RawTx(**s, ts_, [&](Querier& q) -> Error {
      // pg_prepared_statements shows only the current session, which is why the store has a single
      // connection. The pattern matches every form of the entry read, and bool_or tells whether
      // one has exactly the plain text. This query starts with SELECT and so does not count
      // itself.
      auto r = q.QueryRow(Context(),
                          "SELECT count(*)::text || ' ' || bool_or(statement = $1)::text FROM pg_prepared_statements "
                          "WHERE statement LIKE 'WITH RECURSIVE e AS%'",
                          {Param::Text(kIndexEntriesQuery)});
      if (!r) return r.error();
      out = r->Text(0, 0);
      return Error();
    });
    EXPECT_FALSE(err) << err.Text();
    return out;
  };
  for (int n = 0; n < 8; ++n) ASSERT_NO_FATAL_FAILURE(update(n));
  // Eight updates on a tiny table made one form, and it is not the plain one.
  EXPECT_EQ(cachedEntryReads(), "1 false");
  ASSERT_FALSE(storetest::AdminExec(server(), name, FillSQL()));
  ASSERT_NO_FATAL_FAILURE(update(8));
  // The fill has made the table far larger, so the next update prepares a second form. The first
  // is still held by the connection and still counted.
  EXPECT_EQ(cachedEntryReads(), "2 false");
  ASSERT_FALSE(storetest::AdminExec(server(), name, "ANALYZE document_index"));
  ASSERT_NO_FATAL_FAILURE(update(9));
  // With statistics present the plain statement is used for the first time, which makes three
  // forms in all.
  EXPECT_EQ(cachedEntryReads(), "3 true");
  // Whatever the form, the entries are exactly the latest write's.
  auto found = (*s)->Documents().FindByIndex(Context(), t_, kOrderCache, "order-number", "n9");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_EQ(found->size(), 1u);
  EXPECT_TRUE((*s)->Documents().FindByIndex(Context(), t_, kOrderCache, "order-number", "n8")->empty());
  auto entries = storetest::AdminQuery(server(), name, "SELECT count(*) FROM document_index WHERE id = 'w1'");
  ASSERT_TRUE(entries) << entries.error().Text();
  // Ten puts later the document still has two entries: each new order number took the place of the
  // one before.
  EXPECT_EQ(*entries, "2");
  (void)(*s)->Close();
}

// A connection's cached statements, prepared while the tables were empty, follow the statistics once
// ANALYZE (autovacuum) has run: the server plans them afresh, the cache pins no plan.
TEST_F(FreshStatisticsTest, CachedStatementsArePlannedAfreshOnceStatisticsArrive) {
  auto db = fixture::MigratedDatabase(server(), cipher_, "vt_replan");
  ASSERT_TRUE(db) << db.error().Text();
  const std::string name = (*db)->name();
  const tenant::ID t = FreshTenant();
  const std::string ts = t.String();
  // Leaves the explicit ANALYZE further down as the only source of statistics for this table.
  ASSERT_FALSE(storetest::AdminExec(server(), name, "ALTER TABLE documents SET (autovacuum_enabled = false)"));
  auto s = Open(Context(), server().KeyValue(server().app, name), cipher_, {WithMaxConns(1)});
  ASSERT_TRUE(s) << s.error().Text();
  // More runs than the server needs before it settles on a generic plan.
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(errors::Is((*s)->Documents().Get(Context(), t, kSettings, "d1").error(), kErrNotFound));

  auto plan = [&]() {
    std::string out;
    Error err = fixture::RawTx(**s, ts, [&](Querier& q) -> Error {
      // The statement's name is chosen by the store, so it is looked up by the beginning of its
      // text. Explaining that very statement, and not a fresh one, is what shows how the cached
      // one is planned now.
      auto stmt = q.QueryRow(Context(),
                             "SELECT name::text FROM pg_prepared_statements "
                             "WHERE statement LIKE 'SELECT payload, version, created_at, updated_at FROM documents %'");
      if (!stmt) return stmt.error();
      auto plan = Explain(q, "EXECUTE " + stmt->Text(0, 0) + "('" + ts + "', 'settings', 'd1')");
      if (!plan) return plan.error();
      out = std::move(*plan);
      return Error();
    });
    EXPECT_FALSE(err) << err.Text();
    return out;
  };
  // The rows and their statistics arrive together, after the statement was cached on an empty
  // table. The ids are hashes, so d1 is still absent, which does not matter because only the plan
  // is looked at.
  ASSERT_FALSE(storetest::AdminExec(
      server(), name,
      "INSERT INTO documents SELECT '" + ts +
          "', 'settings', md5(g::text), '\\x00', 1, "
          "now() + g * interval '1 ms', now() FROM generate_series(1, 4000) g; ANALYZE documents"));
  const std::string after = plan();
  EXPECT_NE(after.find("documents_pkey"), std::string::npos) << after;
  EXPECT_EQ(after.find("documents_by_age"), std::string::npos) << after;
  (void)(*s)->Close();
}

}  // namespace
}  // namespace veltrano::store::postgres
