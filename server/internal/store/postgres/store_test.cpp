/*
 * Runs the store against a live PostgreSQL server through the fixture, then checks the pure
 * helpers for times, cursors, error classes and journal collisions without one. Each server test
 * opens its own store under a chosen login, drives it through InTx or Scoped, and reads the
 * outcome back over a separate administrative connection, which sees only committed data. The
 * tests share one counter row, so none may assume the value it starts with. Roles made for a test
 * are dropped when it ends.
 */
#include "server/internal/store/postgres/store.h"

#include <atomic>
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/http/httptest/httptest.h"
#include "server/internal/store/postgres/internal.h"
#include "server/internal/store/storetest/cipher.h"
#include "server/internal/store/storetest/storetest.h"

namespace veltrano::store::postgres {
namespace {

using namespace std::chrono_literals;
using storetest::PgTest;

class StoreTest : public PgTest {
 protected:
  // A skip or a fatal failure in the base only returns from the base's own function, so both must
  // be asked about here before the server is used.
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The table outlives the single test, and CREATE TABLE would fail the second time. A failed
    // assertion merely returns from the lambda, so call_once counts it as done and later tests do
    // not try again.
    std::call_once(tables_, [&] {
      const std::string app = "\"" + server().app.user + "\"";
      ASSERT_FALSE(storetest::AdminExec(server(), database(),
                                        "CREATE TABLE counter (id int PRIMARY KEY, n int NOT NULL);"
                                        "INSERT INTO counter VALUES (1, 0);"
                                        "GRANT ALL ON counter TO " +
                                            app));
    });
  }

  Result<std::shared_ptr<Store>> OpenAs(const storetest::Login& login, const std::vector<Option>& opts = {}) {
    return Open(Context(), server().KeyValue(login, database()), cipher_, opts);
  }
  // ASSERT macros cannot be used in a function that returns a value, so a refused open is recorded
  // here and gives nullptr. Callers assert on the pointer before they use it.
  std::shared_ptr<Store> OpenApp(const std::vector<Option>& opts = {}) {
    auto s = OpenAs(server().app, opts);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  // A login role made for one test, dropped afterwards.
  storetest::Login MakeRole(std::string_view attributes) {
    // The name goes into the SQL unquoted, where PostgreSQL folds it to lower case, so it has to
    // be a plain lower-case identifier to match the login used later.
    storetest::Login l{storetest::UniqueName("vt_role"), "pw-" + storetest::UniqueName("x")};
    // LOGIN is added only when the attributes do not hold NOLOGIN, because PostgreSQL refuses the
    // two together. The CONNECT grant lets the role reach the test database.
    EXPECT_FALSE(storetest::AdminExec(server(), "postgres",
                                      "CREATE ROLE " + l.user +
                                          (attributes.find("NOLOGIN") == std::string_view::npos ? " LOGIN " : " ") +
                                          std::string(attributes) + " PASSWORD '" + l.password +
                                          "'; GRANT CONNECT ON DATABASE \"" + database() + "\" TO " + l.user));
    roles_.push_back(l.user);
    return l;
  }
  void TearDown() override {
    // DROP OWNED comes first because it takes back the role's grants, the CONNECT right on the
    // database included. While such a grant stands, PostgreSQL refuses to drop the role.
    for (const auto& r : roles_) {
      (void)storetest::AdminExec(server(), database(), "DROP OWNED BY " + r);
      (void)storetest::AdminExec(server(), "postgres", "DROP ROLE IF EXISTS " + r);
    }
  }
  // A failed query gives -1, so it cannot pass for the 0 sessions a test hopes to see.
  int Sessions(const std::string& user) {
    auto n = storetest::AdminQuery(server(), "postgres",
                                   "SELECT count(*) FROM pg_stat_activity WHERE usename = '" + user + "'");
    return n ? std::stoi(*n) : -1;
  }

  // The test framework builds a new fixture object for every test, so the cipher's call counts
  // belong to one test alone.
  std::shared_ptr<storetest::TestCipher> cipher_ = std::make_shared<storetest::TestCipher>();
  std::vector<std::string> roles_;
  // Static for the opposite reason: the flag has to survive from one fixture object to the next.
  static inline std::once_flag tables_;
};

const tenant::ID kTenant = tenant::MustParse("apotheke-1");

// None of these opens needs a server. The exact texts show that the cipher, the empty string and
// the sealed rules are each refused before a connection is tried.
TEST_F(StoreTest, OpenChecksItsArgumentsFirst) {
  auto none = Open(Context(), "host=192.0.2.1", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "postgres: a cipher is required \u2014 the seam encrypts, callers do not");
  auto empty = Open(Context(), "", cipher_);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "postgres: no connection string");
  auto sealed = Open(Context(), "postgres://app@db.example.com/x?sslmode=require", cipher_, {WithSealedDSN()});
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().Text(), "postgres: connection string: postgres: unsupported sealed connection settings");
}

TEST_F(StoreTest, BackgroundSlots) {
  // Ten connections leave 7 background slots, and an owner runtime gives up one more. The small
  // pools show the floor: even one connection, or three with an owner runtime, still leaves 1
  // slot.
  EXPECT_EQ(BackgroundSlots(10, false), 7);
  EXPECT_EQ(BackgroundSlots(10, true), 6);
  EXPECT_EQ(BackgroundSlots(2, false), 1);
  EXPECT_EQ(BackgroundSlots(2, true), 1);
  EXPECT_EQ(BackgroundSlots(1, false), 1);
  EXPECT_EQ(BackgroundSlots(3, true), 1);
  // Zero falls back to 10 connections, and the slots are counted from that corrected number, hence
  // 7.
  auto s = OpenApp({WithMaxConns(0)});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->MaxConns(), 10);
  EXPECT_EQ(s->BackgroundSlots(), 7);
  EXPECT_FALSE(s->Close());
}

TEST_F(StoreTest, RoleCheck) {
  auto app = OpenApp();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->db()->pool->config().conn.Get("application_name"), "veltrano-server");
  EXPECT_FALSE(app->Close());

  // A superuser passes over row-level security whatever the policies say, so the tenant scope
  // would not hold for it.
  auto super = OpenAs(server().superuser);
  ASSERT_FALSE(super);
  EXPECT_TRUE(errors::Is(super.error(), kErrRuntimeContract));
  EXPECT_NE(super.error().Text().find("connected as \"" + server().superuser.user + "\""), std::string::npos);
  EXPECT_NE(super.error().Text().find("(superuser=true bypassrls=true)"), std::string::npos) << super.error().Text();

  // NOINHERIT is given so that BYPASSRLS is the only reason left to refuse this role.
  auto bypass = MakeRole("NOINHERIT BYPASSRLS");
  auto b = OpenAs(bypass);
  ASSERT_FALSE(b);
  EXPECT_TRUE(errors::Is(b.error(), kErrRuntimeContract));
  EXPECT_NE(b.error().Text().find("\"" + bypass.user +
                                  "\", which bypasses row-level security (superuser=false bypassrls=true)"),
            std::string::npos)
      << b.error().Text();
  EXPECT_EQ(Sessions(bypass.user), 0);  // the refused store left no connection behind

  // This role has no administrative attribute at all. It is refused because an INHERIT login uses
  // the rights of the roles granted to it without a SET ROLE.
  auto inherit = MakeRole("INHERIT");
  auto i = OpenAs(inherit);
  ASSERT_FALSE(i);
  EXPECT_TRUE(errors::Is(i.error(), kErrRuntimeContract));
  EXPECT_NE(i.error().Text().find("role \"" + inherit.user + "\" is INHERIT"), std::string::npos);
  EXPECT_NE(i.error().Text().find("The role must be declared NOINHERIT"), std::string::npos);

  // The exclusive runtime refuses a login that reaches any administrative attribute, also through a role.
  auto creator = MakeRole("NOLOGIN CREATEDB");
  // The member has no CREATEDB of its own, but its membership lets it switch to the role that has.
  auto member = MakeRole("NOINHERIT");
  ASSERT_FALSE(storetest::AdminExec(server(), "postgres", "GRANT " + creator.user + " TO " + member.user));
  auto owner = OpenAs(member, {WithOwnerRuntime()});
  ASSERT_FALSE(owner);
  // Equality, not errors::Is: the owner check returns this very error with no text added. It wraps
  // kErrRuntimeContract, so a looser test would not tell the two checks apart.
  EXPECT_EQ(owner.error(), kErrSetupPermissions);
  auto plain = OpenAs(member);  // the ordinary check passes: NOINHERIT, no attribute of its own
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_FALSE((*plain)->Close());
  auto runtime = OpenAs(server().app, {WithOwnerRuntime()});
  ASSERT_TRUE(runtime) << runtime.error().Text();
  EXPECT_EQ((*runtime)->BackgroundSlots(), 6);
  EXPECT_FALSE((*runtime)->Close());
}

TEST_F(StoreTest, OpenAgainstASilentServerIsAnEnvironmentFailure) {
  http::httptest::HostileListener silent(http::httptest::HostileListener::Kind::kSilent);
  // The listener gives no answer, so this deadline is what ends the open.
  auto [ctx, cancel] = WithTimeout(Context(), 300ms);
  auto s =
      Open(ctx, "postgres://app:pw@127.0.0.1:" + std::to_string(silent.port()) + "/db", cipher_, {WithSealedDSN()});
  cancel();
  ASSERT_FALSE(s);
  EXPECT_TRUE(errors::Is(s.error(), kDeadlineExceeded)) << s.error().Text();
  // The cast looks at the outermost node only. The environment mark must therefore be the outer
  // wrapper, with the deadline error still found beneath it.
  EXPECT_NE(dynamic_cast<const faultclass::Marked*>(s.error().node()), nullptr) << s.error().TypeName();
}

TEST_F(StoreTest, SealedOpenConnectsAsTheStringSays) {
  // PostgreSQL clients commonly take missing settings from these variables. Each holds a value
  // that would spoil the connection, so a successful open shows that the sealed string alone
  // decides.
  setenv("PGHOST", "192.0.2.1", 1);
  setenv("PGPASSWORD", "wrong", 1);
  setenv("PGSSLMODE", "require", 1);
  auto s = Open(Context(), server().URL(server().app, database()), cipher_, {WithSealedDSN()});
  // The variables belong to the whole process and are removed before the assertion, which returns
  // from the test on failure and would leave them set for later tests.
  unsetenv("PGHOST");
  unsetenv("PGPASSWORD");
  unsetenv("PGSSLMODE");
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_FALSE((*s)->Close());
}

// Both transactions read the same n and both write n+1. The second writer waits for the row, gets
// 40001 once the first commits, and on its retry reads the new value, which makes three attempts
// in all.
TEST_F(StoreTest, ConcurrentUpdatesConflictAndRetry) {
  auto s = OpenApp();
  ASSERT_TRUE(s);
  std::atomic<int> attempts{0};
  std::barrier both_read(2);
  std::atomic<bool> first_round{true};
  auto bump = [&] {
    return s->InTx(Context(), [&](store::Store& tx) -> Error {
      // Scoped is not part of the general interface, so the bound store is cast back to this
      // package's type. A reference cast throws if the type is wrong.
      auto& bound = dynamic_cast<Store&>(tx);
      ++attempts;
      return bound.Scoped(Context(), kTenant, [&](Querier& q) -> Error {
        auto r = q.QueryRow(Context(), "SELECT n FROM counter WHERE id = 1");
        // The barrier needs two arrivals, and a retry runs alone, so it would wait there forever
        // without the first_round test.
        if (!r) return r.error();
        // Both transactions read before either writes, the first time round.
        if (first_round.load()) both_read.arrive_and_wait();
        auto w = q.Exec(Context(), "UPDATE counter SET n = $1 WHERE id = 1", {Param::Int(r->Int(0, 0) + 1)});
        // Set whether or not the update succeeded: the loser comes through here before it returns
        // its error, so its retry is sure to skip the barrier.
        first_round = false;
        return w ? Error() : w.error();
      });
    });
  };
  Error e1, e2;
  std::thread t1([&] { e1 = bump(); });
  std::thread t2([&] { e2 = bump(); });
  t1.join();
  t2.join();
  EXPECT_FALSE(e1) << e1.Text();
  EXPECT_FALSE(e2) << e2.Text();
  EXPECT_GE(attempts.load(), 3);  // one of them met 40001 and ran again
  auto n = storetest::AdminQuery(server(), database(), "SELECT n FROM counter WHERE id = 1");
  ASSERT_TRUE(n);
  auto before = std::stoi(*n);
  // From a fresh row two increments give 2, where a lost update would stop at 1. It is a lower
  // bound because other tests write the same row.
  EXPECT_GE(before, 2);
}

TEST_F(StoreTest, ConflictsThatNeverClearGiveUpAfterFiveAttempts) {
  auto s = OpenApp();
  ASSERT_TRUE(s);
  int attempts = 0;
  auto start = std::chrono::steady_clock::now();
  Error err = s->InTx(Context(), [&](store::Store& tx) -> Error {
    ++attempts;
    return dynamic_cast<Store&>(tx).Scoped(Context(), kTenant, [](Querier& q) -> Error {
      // The server raises the serialization failure itself, so each attempt conflicts without a
      // second transaction.
      auto r = q.Exec(Context(), "DO $$ BEGIN RAISE EXCEPTION 'lost' USING ERRCODE = '40001'; END $$");
      return r ? Error() : r.error();
    });
  });
  EXPECT_EQ(attempts, 5);
  EXPECT_TRUE(errors::Is(err, kErrTransactionConflict));
  EXPECT_NE(err.Text().find("postgres: 5 attempts all conflicted: "), std::string::npos) << err.Text();
  // The SQLSTATE stays readable through the wrapping added after the last attempt.
  EXPECT_EQ(SQLStateOf(err), "40001");
  // Five attempts have four waits between them, and each lasts at least half of its base: 20, 40,
  // 80 and 160 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);  // 10+20+40+80 ms at the least

  // Other failures are not retried.
  attempts = 0;
  // An error without a retryable SQLSTATE comes back unchanged after one attempt.
  const Error mine = errors::New("mine");
  EXPECT_EQ(s->InTx(Context(),
                    [&](store::Store&) {
                      ++attempts;
                      return mine;
                    }),
            mine);
  EXPECT_EQ(attempts, 1);

  // A context that ends while waiting stops the loop with its own error.
  auto [ctx, cancel] = WithTimeout(Context(), 5ms);
  // Only InTx gets the short context; the statement runs on a fresh one. The first wait is at
  // least 10 ms, so the 5 ms deadline falls inside it, and the bare context error must replace the
  // conflict. 40P01, a deadlock, is the other code that is retried.
  Error ended = s->InTx(ctx, [&](store::Store& tx) -> Error {
    return dynamic_cast<Store&>(tx).Scoped(Context(), kTenant, [](Querier& q) -> Error {
      auto r = q.Exec(Context(), "DO $$ BEGIN RAISE EXCEPTION 'dead' USING ERRCODE = '40P01'; END $$");
      return r ? Error() : r.error();
    });
  });
  cancel();
  EXPECT_EQ(ended, kDeadlineExceeded) << ended.Text();
}

TEST_F(StoreTest, NestedTransactionsShareTheOuterOne) {
  auto s = OpenApp();
  ASSERT_TRUE(s);
  // Reads over another connection, so a value written but not committed does not show.
  auto read = [&]() {
    auto n = storetest::AdminQuery(server(), database(), "SELECT n FROM counter WHERE id = 1");
    return n ? std::stoi(*n) : -1;
  };
  auto set = [](store::Store& tx, int v) {
    return dynamic_cast<Store&>(tx).Scoped(Context(), kTenant, [v](Querier& q) -> Error {
      auto r = q.Exec(Context(), "UPDATE counter SET n = $1 WHERE id = 1", {Param::Int(v)});
      return r ? Error() : r.error();
    });
  };
  ASSERT_FALSE(s->InTx(Context(), [&](store::Store& tx) { return set(tx, 100); }));
  const Error inner = errors::New("inner failed");
  Error err = s->InTx(Context(), [&](store::Store& outer) -> Error {
    if (Error e = set(outer, 200)) return e;
    return outer.InTx(Context(), [&](store::Store& in) -> Error {
      // The nested call hands over the same store object: it opens no transaction of its own.
      EXPECT_EQ(&in, &outer);
      if (Error e = set(in, 300)) return e;
      return inner;
    });
  });
  // The inner error travels out through the outer body, so 200 and 300 are both undone and the
  // committed 100 remains.
  EXPECT_EQ(err, inner);
  EXPECT_EQ(read(), 100);  // everything rolled back

  // A nested failure does not doom the outer transaction. What decides is the outer body's own
  // result, so 400 is committed.
  ASSERT_FALSE(s->InTx(Context(), [&](store::Store& outer) -> Error {
    if (Error e = set(outer, 400)) return e;
    (void)outer.InTx(Context(), [&](store::Store&) { return inner; });  // swallowed
    return Error();
  }));
  EXPECT_EQ(read(), 400);
}

TEST_F(StoreTest, EveryOperationSetsThePharmacyScope) {
  auto s = OpenApp();
  ASSERT_TRUE(s);
  // The second argument of current_setting gives null for an unknown setting instead of an error.
  auto scopeOf = [](Store& st, const tenant::ID& t, std::string& out) {
    return st.Scoped(Context(), t, [&](Querier& q) -> Error {
      auto r =
          q.QueryRow(Context(), "SELECT current_setting('app.tenant', true), current_setting('transaction_isolation')");
      if (!r) return r.error();
      out = r->Text(0, 0) + "|" + r->Text(0, 1);
      return Error();
    });
  };
  std::string got;
  ASSERT_FALSE(scopeOf(*s, kTenant, got));
  // Scoped passes no isolation, so the database's default shows here.
  EXPECT_EQ(got, "apotheke-1|read committed");
  ASSERT_FALSE(s->ScopedAt(Context(), kTenant, "repeatable read", [&](Querier& q) -> Error {
    auto r = q.QueryRow(Context(), "SELECT current_setting('transaction_isolation')");
    if (r) got = r->Text(0, 0);
    return r ? Error() : r.error();
  }));
  EXPECT_EQ(got, "repeatable read");

  const tenant::ID other = tenant::MustParse("apotheke-2");
  // Inside one transaction the scope follows each call's tenant, while the isolation stays
  // serializable.
  ASSERT_FALSE(s->InTx(Context(), [&](store::Store& tx) -> Error {
    auto& b = dynamic_cast<Store&>(tx);
    std::string first, second;
    if (Error e = scopeOf(b, kTenant, first)) return e;
    if (Error e = scopeOf(b, other, second)) return e;
    EXPECT_EQ(first, "apotheke-1|serializable");
    EXPECT_EQ(second, "apotheke-2|serializable");
    return Error();
  }));
  // The setting is transaction-local: a bare session has none.
  auto conn = s->db()->pool->Acquire(Context());
  ASSERT_TRUE(conn);
  // The pool may hand out a connection that an earlier scope has used. Coalesce makes a session
  // that never had the setting look the same as one where it was reset.
  auto r = (*conn)->QueryRow(Context(), "SELECT coalesce(current_setting('app.tenant', true), '')");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Text(0, 0), "");
}

TEST_F(StoreTest, BackgroundAdmission) {
  auto s = OpenApp({WithMaxConns(2)});
  ASSERT_TRUE(s);
  ASSERT_EQ(s->BackgroundSlots(), 1);
  // Fixes the wait that the limits below are measured against: under 300 ms means no wait, 350 ms
  // or more means the full one.
  s->db()->backgroundYield = 400ms;
  const Context bg = store::WithBackgroundWork(Context());

  sync::Event holding, release;
  std::thread holder([&] {
    EXPECT_FALSE(s->InTx(bg, [&](store::Store&) {
      holding.Set();
      // Keeps the only slot taken until the checks are done; the limit lets the thread end even if
      // it is never released.
      release.WaitFor(10s);
      return Error();
    }));
  });
  ASSERT_TRUE(holding.WaitFor(5s));

  // Foreground work never waits for a slot.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(s->InTx(Context(), [](store::Store&) { return Error(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);

  // Background work waits for the yield, then goes ahead without a slot.
  start = std::chrono::steady_clock::now();
  // The pool's second connection is free, so the slot is all that this transaction waits for.
  EXPECT_FALSE(s->InTx(bg, [](store::Store&) { return Error(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);

  // A background context that ends while it waits is refused.
  auto [ctx, cancel] = WithCancel(bg);
  // The cancellation comes at 50 ms, well inside the 400 ms wait, so it meets the call while that
  // is still queued for a slot.
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  Error refused = s->Scoped(ctx, kTenant, [](Querier&) { return Error(); });
  canceller.join();
  EXPECT_EQ(refused.Text(), "postgres: begin: context canceled");
  EXPECT_TRUE(errors::Is(refused, kCanceled));

  release.Set();
  holder.join();
  // The holder gave its slot back, and the calls that ran without one returned none. The join has
  // to come first, or the slot could still be taken.
  EXPECT_EQ(s->db()->background->Available(), 1);
}

TEST_F(StoreTest, CloseInsideATransactionFails) {
  auto s = OpenApp();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->InTx(Context(), [](store::Store& tx) -> Error {
    // The bound store shares its pool with the outer one, so closing it here would take the
    // connections from under the running transaction.
    Error e = tx.Close();
    EXPECT_EQ(e.Text(), "postgres: Close inside a transaction");
    return Error();
  }));
  EXPECT_FALSE(s->db()->pool->Closed());
  EXPECT_FALSE(s->Close());
  EXPECT_TRUE(s->db()->pool->Closed());
}

TEST_F(StoreTest, SealingFollowsTheDataClass) {
  auto s = OpenApp();
  ASSERT_TRUE(s);
  auto& db = *s->db();
  auto plain = db.Seal(kTenant, store::kProducts, "{\"p\":1}");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "{\"p\":1}");
  EXPECT_EQ(db.Unseal(kTenant, store::kProducts, *plain).value(), "{\"p\":1}");
  // Products are stored as they are: neither direction called the cipher.
  EXPECT_EQ(cipher_->seals + cipher_->opens, 0);

  auto sealed = db.Seal(kTenant, store::kSettings, "{\"s\":1}");
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(sealed->starts_with("VTE2:"));
  EXPECT_EQ(db.Unseal(kTenant, store::kSettings, *sealed).value(), "{\"s\":1}");
  // The tenant takes part in the sealing, so another tenant cannot open the same stored text.
  auto wrong = db.Unseal(tenant::MustParse("apotheke-2"), store::kSettings, *sealed);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Text().starts_with("postgres: open settings: crypto: decryption failed"));

  // The stored columns count microseconds, and the last digits, 1 and 2, would be lost if the
  // times passed through anything coarser.
  auto rec = s->ToRecord(kTenant, store::kSettings, "doc", 2, *sealed, 1740816900250001LL, 1740816900250002LL);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Payload, "{\"s\":1}");
  EXPECT_EQ(rec->CreatedAt.UnixMicro(), 1740816900250001LL);
  EXPECT_EQ(rec->UpdatedAt.Nanosecond() % 1000, 0);
}

TEST(StoreHelpers, TimesAreTruncatedNeverRounded) {
  // Rounding 999999999 ns to microseconds would carry into the next second. Truncation gives
  // 999999000, and the equal Unix seconds show that dropping the offset did not move the instant.
  time::Time t = time::Date(2025, 3, 1, 8, 15, 0, 999999999).WithOffset(3600);
  time::Time st = StoredTime(t);
  EXPECT_EQ(st.Nanosecond(), 999999000);
  EXPECT_EQ(st.Offset(), 0);
  EXPECT_EQ(st.Unix(), t.Unix());
}

TEST(StoreHelpers, Cursor) {
  time::Time created = time::Date(2025, 3, 1, 8, 15, 0, 250000000);
  std::string c = EncodeCursor(created, "doc-1");
  // The time takes 27 bytes, the zero byte 1 and the id 5, hence 33. The length is given because
  // the string would otherwise end at the zero byte.
  EXPECT_EQ(codec::Base64URLDecode(c).value(), std::string("2025-03-01T08:15:00.250000Z\0doc-1", 33));
  auto pos = DecodeCursor(c);
  ASSERT_TRUE(pos);
  EXPECT_FALSE(pos->start);
  EXPECT_EQ(pos->created, created);
  EXPECT_EQ(pos->id, "doc-1");
  // An empty cursor is valid and means the first page.
  auto begin = DecodeCursor("");
  ASSERT_TRUE(begin);
  EXPECT_TRUE(begin->start);

  // In order: not base64, no separator, no fraction of a second, an offset in place of Z, a day
  // that does not exist, and a padding sign.
  const std::string bad[] = {
      "!!!",
      codec::Base64URLEncode("2025-03-01T08:15:00.250000Z"),
      codec::Base64URLEncode(std::string("2025-03-01T08:15:00Z\0x", 22)),
      codec::Base64URLEncode(std::string("2025-03-01T08:15:00.250000+01:00\0x", 34)),
      codec::Base64URLEncode(std::string("2025-02-30T08:15:00.250000Z\0x", 29)),
      codec::Base64URLEncode("2025-03-01T08:15:00.250000Z") + "=",
  };
  for (const auto& b : bad) {
    auto r = DecodeCursor(b);
    ASSERT_FALSE(r) << b;
    EXPECT_TRUE(errors::Is(r.error(), kErrNotFound));
    EXPECT_EQ(r.error().Text(), "postgres: store: not found: unusable cursor");
  }
}

TEST(StoreHelpers, Classification) {
  auto pg = [](std::string code, std::string constraint = "") {
    auto e = std::make_shared<PgError>();
    e->severity = "ERROR";
    e->code = std::move(code);
    e->message = "x";
    e->constraint = std::move(constraint);
    return Error(std::move(e));
  };
  Error serial = errors::Errorf("postgres: commit: %w", pg("40001"));
  EXPECT_TRUE(IsRetryable(serial));
  EXPECT_TRUE(IsRetryable(pg("40P01")));
  // A unique violation is retried only in company with kErrProtocolGrew; alone, as in the next
  // check, it is final.
  EXPECT_TRUE(IsRetryable(errors::Errorf("%w: %w", kErrProtocolGrew, pg("23505"))));
  EXPECT_FALSE(IsRetryable(pg("23505")));

  Error classified = TransactionError(serial);
  EXPECT_TRUE(errors::Is(classified, kErrTransactionConflict));
  EXPECT_TRUE(IsRetryable(classified));
  EXPECT_EQ(TransactionError(classified), classified);  // never marked twice

  Error lost = errors::Errorf("postgres: begin: %w", MakeError<ConnError>("conn closed", kErrConnClosed));
  // A lost connection gets the environment mark but keeps its text.
  Error marked = TransactionError(lost);
  EXPECT_NE(dynamic_cast<const faultclass::Marked*>(marked.node()), nullptr);
  EXPECT_EQ(marked.Text(), lost.Text());
  EXPECT_TRUE(ConnectionLost(errors::Errorf("x: %w", errors::kErrUnexpectedEOF)));
  // Cancellation wins: a connection that closed because the caller gave up does not count as lost.
  EXPECT_FALSE(ConnectionLost(errors::Join({kCanceled, kErrConnClosed})));
  EXPECT_EQ(TransactionError(Error()), Error());

  // Step n waits from half its base up to, but not including, the whole: for n = 3 the base is 80
  // ms, so 40 to 79. Repeated calls are checked because the delay may differ each time.
  for (int n = 1; n <= 4; ++n) {
    auto base = std::chrono::milliseconds(20 << (n - 1));
    for (int i = 0; i < 50; ++i) {
      auto d = ConflictDelay(n);
      EXPECT_GE(d, base / 2);
      EXPECT_LT(d, base);
    }
  }
}

TEST(StoreHelpers, JournalHeadCollisionsRetryOncePerSequence) {
  auto db = std::make_shared<Database>();
  auto pg = std::make_shared<PgError>();
  pg->code = "23505";
  pg->constraint = "journal_pkey";
  const Error dup(pg);
  // With no collision set the store counts as outside InTx, where nothing would run again, so the
  // error is passed on as it came.
  Store outside(db, nullptr, nullptr);
  EXPECT_EQ(outside.StaleHeadOrFault(kTenant, 7, dup), dup);

  // The transaction pointer is null here too, so it is the set that makes the difference. InTx's
  // attempts share one such set, which is how a number that collides again is recognized.
  Store inside(db, nullptr, std::make_shared<CollisionSet>());
  Error first = inside.StaleHeadOrFault(kTenant, 7, dup);
  EXPECT_TRUE(errors::Is(first, kErrProtocolGrew));
  EXPECT_TRUE(IsRetryable(first));
  EXPECT_EQ(inside.StaleHeadOrFault(kTenant, 7, dup), dup);  // the same number again is a fault
  EXPECT_TRUE(errors::Is(inside.StaleHeadOrFault(kTenant, 8, dup), kErrProtocolGrew));
  // Sequence 9 has not collided before, so only the constraint's name can keep this violation from
  // becoming a retry.
  auto other = std::make_shared<PgError>(*pg);
  other->constraint = "documents_pkey";
  EXPECT_FALSE(errors::Is(inside.StaleHeadOrFault(kTenant, 9, Error(other)), kErrProtocolGrew));
}

}  // namespace
}  // namespace veltrano::store::postgres
