/*
 * Checks schema setup end to end on a live PostgreSQL server. The SchemaTexts tests need no
 * database; the others use a throwaway one, opening a store as the owner or the application role,
 * calling Migrate and then reading the outcome through a separate administrator connection, so
 * that the checks do not depend on the rights of the role under test. Tests that loop over
 * pre-filled or damaged schemas create one database per case, so no case inherits another's
 * leftovers. Error texts are compared in whole or in part, so rewording a message in the schema
 * code means changing it here too.
 */
#include "server/internal/store/postgres/schema.h"

#include <thread>

#include <gtest/gtest.h>

#include "server/internal/store/postgres/internal.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::store::postgres {
namespace {

using fixture::OwnedDatabase;

// Pinned: the checksum of every installed database. A change here means the baseline texts were edited.
constexpr std::string_view kBaselineChecksum = "ede0d3cc27513a3a83b873dc6aff3afad089bbd0dd28b6f0d10d87a16a58024e";

// Gives each test its own database and one cipher shared by the stores it opens. OpenAs and Admin
// record a failure without ending the test, so callers must check the returned pointer themselves.
class SchemaTest : public storetest::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone. Without this
    // check the code would go on to create a database on a server that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    auto db = OwnedDatabase(server(), "vt_schema");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }

  std::shared_ptr<Store> OpenAs(const storetest::Login& login, const std::vector<Option>& opts = {}) {
    auto s = Open(Context(), server().KeyValue(login, db_->name()), cipher_, opts);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }
  // Names the application role, so that Migrate on this store also issues the grants. Stores
  // opened through OpenAs with no options have no role to grant to.
  std::shared_ptr<Store> Owner() { return OpenAs(server().owner, {WithAppRole(server().app.user)}); }
  std::string Admin(std::string_view sql) {
    auto v = storetest::AdminQuery(server(), db_->name(), sql);
    EXPECT_TRUE(v) << v.error().Text();
    return v ? *v : "";
  }
  // The assertion returns from this helper and not from the calling test, which carries on with
  // the failure recorded.
  void AdminExec(std::string_view sql) {
    Error e = storetest::AdminExec(server(), db_->name(), sql);
    ASSERT_FALSE(e) << e.Text();
  }
  // pg_class holds indexes and sequences as well as tables, so "0" shows that a rolled-back setup
  // left none of them behind.
  std::string Relations() { return Admin("SELECT count(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace"); }

  std::shared_ptr<storetest::TestCipher> cipher_ = std::make_shared<storetest::TestCipher>();
  std::unique_ptr<storetest::TempDatabase> db_;
};

// The count is asserted first, so an added or dropped statement is reported as such and not just
// as a different hash.
TEST(SchemaTexts, ChecksumIsPinnedToTheFrozenStatements) {
  ASSERT_EQ(baselineStatements().size(), 19u);
  EXPECT_EQ(schemaChecksum(), kBaselineChecksum);
}

TEST(SchemaTexts, QuoteIdentifierAndRoleHint) {
  EXPECT_EQ(quoteIdentifier("veltrano_app"), "\"veltrano_app\"");
  EXPECT_EQ(quoteIdentifier("we\"ird"), "\"we\"\"ird\"");
  // The explicit length 3 keeps the zero byte in the view; a plain literal would end at "a" and
  // never exercise the removal.
  EXPECT_EQ(quoteIdentifier(std::string_view("a\0b", 3)), "\"ab\"");
  EXPECT_EQ(roleHint(errors::New("ERROR: relation exists")), "");
  EXPECT_EQ(roleHint(errors::New("ERROR: permission denied for schema public")),
            "\n\nThis command creates tables and must connect as the role that owns them (veltrano_owner in "
            "docker/db-init), not as the application role the server runs with.");
}

TEST_F(SchemaTest, MigrateCreatesTheBaselineOnceAndGrantsTheAppRole) {
  auto owner = Owner();
  ASSERT_TRUE(owner);
  ASSERT_FALSE(owner->Migrate(Context()));
  EXPECT_EQ(Admin("SELECT version || ' ' || checksum FROM schema_migrations"), "3 " + schemaChecksum());
  // The timestamp is kept to prove that the second run leaves the ledger row untouched: a deleted
  // and rewritten row would still count as one but carry a new time.
  const std::string before = Admin("SELECT applied_at::text FROM schema_migrations");

  // A second run creates nothing and repeats the grants.
  AdminExec("REVOKE SELECT ON schema_migrations FROM " + server().app.user);
  ASSERT_FALSE(owner->Migrate(Context()));
  EXPECT_EQ(Admin("SELECT count(*) FROM schema_migrations"), "1");
  EXPECT_EQ(Admin("SELECT applied_at::text FROM schema_migrations"), before);

  const std::string app = server().app.user;
  struct Case {
    std::string table, privilege;
    bool held;
  };
  // PostgreSQL answers true for a comma-separated list as soon as one of its privileges is held,
  // so each refusal has a row of its own. The SELECT row for schema_migrations also proves the
  // repeated grants, because that privilege was revoked just before the second Migrate.
  for (const Case& c : std::vector<Case>{{"documents", "SELECT,INSERT,UPDATE,DELETE", true},
                                         {"document_index", "SELECT,INSERT,UPDATE,DELETE", true},
                                         {"journal", "SELECT,INSERT", true},
                                         {"journal", "UPDATE", false},
                                         {"journal", "DELETE", false},
                                         {"journal", "TRUNCATE", false},
                                         {"documents", "TRUNCATE", false},
                                         {"schema_migrations", "SELECT", true},
                                         {"schema_migrations", "INSERT", false}}) {
    EXPECT_EQ(Admin("SELECT has_table_privilege('" + app + "', '" + c.table + "', '" + c.privilege + "')"),
              c.held ? "t" : "f")
        << c.table << " " << c.privilege;
  }
  EXPECT_EQ(Admin("SELECT has_schema_privilege('" + app + "', 'public', 'USAGE')"), "t");
  ASSERT_FALSE(owner->Close());
}

// Two stores with separate pools set up the same empty database at once. Either may win; the other
// has to wait, notice the finished baseline and succeed too, leaving a single ledger row.
TEST_F(SchemaTest, ConcurrentMigrationsWaitForEachOther) {
  auto a = Owner();
  auto b = Owner();
  ASSERT_TRUE(a && b);
  Error ea, eb;
  std::thread t([&] { ea = a->Migrate(Context()); });
  eb = b->Migrate(Context());
  // The join must come before ea is read, since the thread writes it.
  t.join();
  EXPECT_FALSE(ea) << ea.Text();
  EXPECT_FALSE(eb) << eb.Text();
  EXPECT_EQ(Admin("SELECT count(*) FROM schema_migrations"), "1");
}

// One stray object of each kind that schemaIsEmpty looks for: a relation, a function and a type. A
// check that looked at tables alone would let the last two through.
TEST_F(SchemaTest, ASchemaThatIsNotEmptyIsRefusedAndLeftAlone) {
  for (const char* stray :
       {"CREATE TABLE stray (x int)", "CREATE FUNCTION stray() RETURNS int LANGUAGE sql AS 'SELECT 1'",
        "CREATE TYPE stray AS ENUM ('a')"}) {
    SCOPED_TRACE(stray);
    auto db = OwnedDatabase(server(), "vt_schema");
    ASSERT_TRUE(db);
    ASSERT_FALSE(
        storetest::AdminExec(server(), (*db)->name(), std::string("SET ROLE ") + server().owner.user + "; " + stray));
    auto s = Open(Context(), server().KeyValue(server().owner, (*db)->name()), cipher_);
    ASSERT_TRUE(s);
    Error err = (*s)->Migrate(Context());
    EXPECT_EQ(err.Text(), "postgres: initialization requires an empty schema; preserve the existing data");
    // to_regclass yields NULL for an unknown name where a cast to regclass would raise an error,
    // so "t" means that the refused run left no ledger either.
    auto ledger = storetest::AdminQuery(server(), (*db)->name(), "SELECT to_regclass('schema_migrations') IS NULL");
    EXPECT_EQ(ledger.value_or(""), "t");
    (void)(*s)->Close();
  }
}

// The ledger has to hold exactly one row, with version 3 and the baseline checksum. In the first
// case the right row is present but version 2 stands beside it, and that is refused as well; only
// a single version 3 row with a different, non-empty checksum gets the mismatch message.
TEST_F(SchemaTest, ALedgerOtherThanTheBaselineIsRefused) {
  const std::string unsupported =
      "postgres: unsupported schema; use a fresh installation and preserve the existing database";
  struct Case {
    std::string name, rows, want;
  };
  const std::vector<Case> cases = {
      {"two rows", "(2, 'x'), (3, '" + schemaChecksum() + "')", unsupported},
      {"another version", "(4, '" + schemaChecksum() + "')", unsupported},
      {"empty checksum", "(3, '')", unsupported},
      {"no rows", "", unsupported},
      {"other checksum", "(3, 'abc')",
       "postgres: schema checksum mismatch; the current baseline must never be edited without a new schema version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = OwnedDatabase(server(), "vt_schema");
    ASSERT_TRUE(db);
    // SET ROLE makes the owner role own the ledger, as it would after a real setup, so Migrate can
    // read it and is judged on the rows alone.
    std::string sql = "SET ROLE " + server().owner.user + "; " + std::string(ledgerStatement()) + ";";
    if (!c.rows.empty()) sql += "INSERT INTO schema_migrations (version, checksum) VALUES " + c.rows;
    ASSERT_FALSE(storetest::AdminExec(server(), (*db)->name(), sql));
    auto s = Open(Context(), server().KeyValue(server().owner, (*db)->name()), cipher_);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->Migrate(Context()).Text(), c.want);
    auto tables =
        storetest::AdminQuery(server(), (*db)->name(), "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'");
    // The one table is the ledger created above: a refused Migrate must not add baseline tables
    // next to it.
    EXPECT_EQ(tables.value_or(""), "1");
    (void)(*s)->Close();
  }
}

// Language privileges belong to a single database, so the revocation stays inside this test's own.
// It makes the sixth baseline statement, index 5, the first to fail, and the error must quote that
// statement in full. SQLSTATE 42501 is insufficient privilege; finding it shows that wrapping kept
// the server's error reachable.
TEST_F(SchemaTest, AFailingBaselineStatementNamesItselfAndLeavesTheSchemaEmpty) {
  AdminExec("REVOKE USAGE ON LANGUAGE plpgsql FROM PUBLIC");
  auto owner = Owner();
  ASSERT_TRUE(owner);
  Error err = owner->Migrate(Context());
  ASSERT_TRUE(err);
  const std::string text = err.Text();
  EXPECT_EQ(text.rfind("postgres: initialize schema: ", 0), 0u) << text;
  EXPECT_NE(text.find("permission denied for language plpgsql"), std::string::npos) << text;
  EXPECT_NE(text.find("\n" + std::string(baselineStatements()[5])), std::string::npos) << text;
  EXPECT_EQ(SQLStateOf(err), "42501");
  // The ledger and the first five statements had already run, so zero relations proves that setup
  // is one transaction.
  EXPECT_EQ(Relations(), "0");
}

TEST_F(SchemaTest, TheAppRoleCannotCreateTheLedgerAndIsToldWhichRoleCan) {
  auto app = OpenAs(server().app);
  ASSERT_TRUE(app);
  Error err = app->Migrate(Context());
  const std::string text = err.Text();
  EXPECT_EQ(text.rfind("postgres: create schema ledger: ", 0), 0u) << text;
  EXPECT_NE(text.find("permission denied"), std::string::npos);
  // The hint can be recomputed from the finished error because its text still contains "permission
  // denied". The second condition is needed since any text ends with an empty string.
  EXPECT_TRUE(text.ends_with(roleHint(err)) && !roleHint(err).empty()) << text;
  EXPECT_EQ(Relations(), "0");
}

TEST_F(SchemaTest, AConfiguredSchemaMustExist) {
  auto owner = Owner();
  ASSERT_TRUE(owner);
  // The name is changed after Open, so the connections keep their search path and only the
  // existence check sees it. Setting it to public afterwards shows that the refusal left the store
  // usable.
  owner->db()->schema = "no_such_schema";
  EXPECT_EQ(owner->Migrate(Context()).Text(),
            "postgres: schema \"no_such_schema\" does not exist; create it and grant it to this role");
  owner->db()->schema = "public";
  EXPECT_FALSE(owner->Migrate(Context()));
}

TEST_F(SchemaTest, GrantQuotesNamesAndReportsTheFailingStatement) {
  auto owner = Owner();
  ASSERT_TRUE(owner);
  ASSERT_FALSE(owner->Migrate(Context()));
  // Roles belong to the whole server and outlive the temporary database, so a leftover from an
  // aborted run is dropped first. At the end DROP OWNED has to precede DROP ROLE, which refuses a
  // role that still holds privileges.
  AdminExec("DROP ROLE IF EXISTS \"we\"\"ird role\"; CREATE ROLE \"we\"\"ird role\" NOLOGIN");
  Error ok = fixture::RawTx(*owner, "", [&](Querier& q) { return grant(Context(), q, "we\"ird role"); });
  EXPECT_FALSE(ok) << ok.Text();
  EXPECT_EQ(Admin("SELECT has_table_privilege('we\"ird role', 'journal', 'INSERT')"), "t");
  AdminExec("DROP OWNED BY \"we\"\"ird role\"; DROP ROLE \"we\"\"ird role\"");

  Error missing = fixture::RawTx(*owner, "", [&](Querier& q) { return grant(Context(), q, "no_such_role"); });
  const std::string text = missing.Text();
  EXPECT_EQ(text.rfind("postgres: grant to no_such_role: ", 0), 0u) << text;
  // The grant on the schema runs first, so it is the statement quoted. The message prefix shows
  // the bare role name, the statement the quoted one.
  EXPECT_TRUE(text.ends_with("\nGRANT USAGE ON SCHEMA \"public\" TO \"no_such_role\"")) << text;
  EXPECT_FALSE(fixture::RawTx(*owner, "", [&](Querier& q) { return grant(Context(), q, ""); }));
}

// Each case migrates, removes one object as administrator and migrates again; the second run finds
// a valid ledger, creates nothing and goes on to verification. An empty want means that this run
// must succeed.
TEST_F(SchemaTest, VerifySchemaNamesTheFirstMissingObject) {
  struct Case {
    std::string name, damage, want;
  };
  const std::vector<Case> cases = {
      {"index", "DROP INDEX documents_by_age",
       "postgres: schema is incomplete: index documents_by_age is missing (found "},
      {"not forced", "ALTER TABLE document_index NO FORCE ROW LEVEL SECURITY",
       "postgres: row-level security on document_index is enabled=true forced=false, want both; without FORCE the "
       "owner of the table is exempt from its own policies"},
      {"policy", "DROP POLICY tenant_isolation ON journal",
       "postgres: schema is incomplete: policy on journal tenant_isolation is missing (found )"},
      {"trigger", "DROP TRIGGER journal_seq_contiguous ON journal",
       "postgres: schema is incomplete: trigger on journal journal_seq_contiguous is missing (found "
       "journal_append_only)"},
      {"journal_by_ref goes unnoticed", "DROP INDEX journal_by_ref", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = OwnedDatabase(server(), "vt_schema");
    ASSERT_TRUE(db);
    auto s = Open(Context(), server().KeyValue(server().owner, (*db)->name()), cipher_);
    ASSERT_TRUE(s);
    ASSERT_FALSE((*s)->Migrate(Context()));
    ASSERT_FALSE(storetest::AdminExec(server(), (*db)->name(), c.damage));
    const std::string got = (*s)->Migrate(Context()).Text();
    if (c.name == "index") {
      // The found list names every index of the schema, primary keys included.
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << got;
      for (const char* idx : {"documents_pkey", "document_index_pkey", "journal_pkey", "schema_migrations_pkey",
                              "document_index_lookup", "journal_by_ref"}) {
        EXPECT_NE(got.find(idx), std::string::npos) << got;
      }
    } else {
      EXPECT_EQ(got, c.want);
    }
    (void)(*s)->Close();
  }
}

TEST_F(SchemaTest, TheJournalRefusesChangesAndGapsEvenForItsOwner) {
  auto owner = Owner();
  ASSERT_TRUE(owner);
  ASSERT_FALSE(owner->Migrate(Context()));
  // The doubled backslashes reach the server as bytea hex input, where 64 digits make 32 bytes.
  // The sequence number stays a %d for insert to fill in.
  const std::string row =
      "'t1', %d, 'tok', '\\x00', '\\x" + std::string(64, '0') + "', '\\x" + std::string(64, '0') + "', now()";
  auto insert = [&](int seq) {
    return fixture::RawTx(*owner, "t1", [&](Querier& q) {
      auto r = q.Exec(Context(), Sprintf("INSERT INTO journal VALUES (" + row + ")", seq));
      return r ? Error() : r.error();
    });
  };
  // On an empty journal the chain has to start at 1, so 2 is refused. Once 1 is stored, 3 is
  // refused because 2 is next. SQLSTATE 23514 is a check violation, raised here by a trigger.
  Error first = insert(2);
  EXPECT_EQ(SQLStateOf(first), "23514");
  EXPECT_NE(first.Text().find("journal seq must continue the chain without gaps: got 2, expected 1"), std::string::npos)
      << first.Text();
  ASSERT_FALSE(insert(1));
  Error gap = insert(3);
  EXPECT_NE(gap.Text().find("got 3, expected 2"), std::string::npos) << gap.Text();

  for (const char* change : {"UPDATE journal SET ref_token = 'x'", "DELETE FROM journal", "TRUNCATE journal"}) {
    SCOPED_TRACE(change);
    // The scope t1 keeps the stored row visible to the owner; under another scope UPDATE and
    // DELETE would match no row and could succeed without changing anything.
    Error e = fixture::RawTx(*owner, "t1", [&](Querier& q) {
      auto r = q.Exec(Context(), change);
      return r ? Error() : r.error();
    });
    EXPECT_EQ(SQLStateOf(e), "23514");
    EXPECT_NE(e.Text().find("journal is append-only: entries are never modified or deleted"), std::string::npos);
  }
  EXPECT_EQ(Admin("SELECT count(*) FROM journal"), "1");
}

// The row for t1 is inserted by the administrator. The owner must neither count it under an empty
// or foreign scope nor add a row for t1, because forced row-level security binds the table's owner
// too; the refused insert reports 42501.
TEST_F(SchemaTest, WithoutATenantScopeTheOwnerSeesAndWritesNothing) {
  auto owner = Owner();
  ASSERT_TRUE(owner);
  ASSERT_FALSE(owner->Migrate(Context()));
  AdminExec("INSERT INTO documents VALUES ('t1', 'products', 'a', '\\x', 1, now(), now())");
  for (const char* scope : {"", "t2"}) {
    SCOPED_TRACE(scope);
    Error e = fixture::RawTx(*owner, scope, [&](Querier& q) -> Error {
      auto n = q.QueryRow(Context(), "SELECT count(*) FROM documents");
      if (!n) return n.error();
      EXPECT_EQ(n->Int(0, 0), 0);
      auto w = q.Exec(Context(), "INSERT INTO documents VALUES ('t1', 'products', 'b', '\\x', 1, now(), now())");
      return w ? Error() : w.error();
    });
    EXPECT_EQ(SQLStateOf(e), "42501") << e.Text();
  }
  // Unset altogether: a fresh session never saw the setting.
  auto fresh = owner->db()->pool->QueryRow(Context(), "SELECT count(*) FROM documents");
  // A missing setting has to hide the rows quietly: the query must succeed with a count of zero
  // and not fail on an unknown parameter.
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(fresh->Int(0, 0), 0);
}

}  // namespace
}  // namespace veltrano::store::postgres
