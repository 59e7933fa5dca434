/*
 * Exercises the preparation and verification of a database through the public store methods,
 * against a real PostgreSQL server. Each test works in its own temporary database: it opens stores
 * as the setup login, the application login or a role made for the test, changes ownership,
 * membership or privileges as the superuser, and checks which error the next store call reports.
 * Where a preparation must be refused, the number of relations in the public schema shows that
 * nothing was created. Stores stay open while privileges change underneath them, so the tests also
 * show that verification reads the current state.
 */
#include "server/internal/store/postgres/runtime.h"

#include <gtest/gtest.h>

#include "server/internal/store/postgres/ownership.h"
#include "server/internal/store/postgres/runtime_fixture.h"

namespace veltrano::store::postgres {
namespace {

// Compared with the whole message, so a failure that also named the offending table or privilege
// would not match.
const std::string kContractText =
    "postgres: the database schema and role must satisfy the runtime contract before startup";

// Relations and Has ask over the superuser connection, so their answers do not depend on what the
// login under test may see.
class RuntimeContractTest : public fixture::RuntimeTest {
 protected:
  // The setup login owns the public schema; the application role reaches it only by USAGE.
  void SetUp() override {
    RuntimeTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check the next line would run with no database, and dbname() would dereference a null
    // pointer.
    if (IsSkipped() || HasFatalFailure()) return;
    Admin("ALTER SCHEMA public OWNER TO \"" + server().owner.user + "\"");
  }
  // Opened with neither an application role nor the owner-runtime option. The result is null when
  // opening fails, so callers assert it before use.
  std::shared_ptr<Store> SetupStore() { return MustOpen(KeyValue(server().owner)); }
  // pg_class holds indexes as well as tables, so a table with a primary key counts as two.
  // Functions are not counted.
  std::string Relations() {
    return AdminValue("SELECT count(*) FROM pg_class WHERE relnamespace = 'public'::regnamespace");
  }
  // Answers "t" or "f". The names are spliced in as SQL literals without escaping, so pass only
  // plain names.
  std::string Has(std::string_view role, std::string_view table, std::string_view privilege) {
    return AdminValue("SELECT has_table_privilege('" + std::string(role) + "', 'public." + std::string(table) + "', '" +
                      std::string(privilege) + "')");
  }
};

TEST_F(RuntimeContractTest, PreparedRuntimeGrantsExactlyWhatTheContractNeeds) {
  auto setup = SetupStore();
  ASSERT_TRUE(setup);
  const std::string app = server().app.user;

  auto verified = setup->VerifyPreparation(Context(), app);
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(*verified, "public");
  // Verification is a dry run: it names the schema that would be prepared and leaves it empty.
  EXPECT_EQ(Relations(), "0");

  auto prepared = setup->PrepareRuntime(Context(), app);
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(*prepared, "public");
  for (std::string_view table : {"documents", "document_index"}) {
    for (std::string_view p : {"SELECT", "INSERT", "UPDATE", "DELETE"})
      EXPECT_EQ(Has(app, table, p), "t") << table << p;
  }
  EXPECT_EQ(Has(app, "journal", "SELECT") + Has(app, "journal", "INSERT"), "tt");
  // The three answers are joined, so "fff" means that each of the privileges is absent. The
  // journal may be read and appended to, but not changed.
  EXPECT_EQ(Has(app, "journal", "UPDATE") + Has(app, "journal", "DELETE") + Has(app, "journal", "TRUNCATE"), "fff");
  EXPECT_EQ(Has(app, "schema_migrations", "SELECT"), "t");

  // Preparing again changes nothing.
  const std::string applied = AdminValue("SELECT applied_at::text FROM schema_migrations");
  const std::string relations = Relations();
  auto again = setup->PrepareRuntime(Context(), app);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, "public");
  // applied_at defaults to now(), so a ledger row written again would carry another time. The
  // equal relation count covers the other tables and indexes.
  EXPECT_EQ(AdminValue("SELECT applied_at::text FROM schema_migrations"), applied);
  EXPECT_EQ(Relations(), relations);
  EXPECT_TRUE(setup->VerifyPreparation(Context(), app));

  // The application role satisfies the contract in both ways of opening.
  auto runtime = MustOpen(KeyValue(server().app));
  ASSERT_TRUE(runtime);
  // An Error is true when something failed and a Result is true when it succeeded, so success is
  // EXPECT_FALSE here but EXPECT_TRUE for VerifyPreparation.
  EXPECT_FALSE(runtime->VerifyRuntime(Context()));
  auto owned = MustOpen(KeyValue(server().app), {WithOwnerRuntime()});
  ASSERT_TRUE(owned);
  EXPECT_FALSE(owned->VerifyRuntime(Context()));
  // The setup login itself owns the tables and is refused as a runtime.
  EXPECT_TRUE(errors::Is(setup->VerifyRuntime(Context()), kErrRuntimeContract));

  // One privilege too many breaks the contract, without saying which.
  const std::string role = "\"" + app + "\"";
  // Each privilege is granted alone and revoked before the next one, so a refusal can only come
  // from the entry being tried.
  for (std::string_view extra :
       {"TRUNCATE ON documents", "TRUNCATE ON document_index", "TRUNCATE ON journal", "UPDATE ON journal",
        "DELETE ON journal", "REFERENCES ON documents", "TRIGGER ON document_index"}) {
    Admin("GRANT " + std::string(extra) + " TO " + role);
    Error err = runtime->VerifyRuntime(Context());
    EXPECT_TRUE(errors::Is(err, kErrRuntimeContract)) << extra;
    EXPECT_EQ(err.Text(), kContractText) << extra;
    Admin("REVOKE " + std::string(extra) + " FROM " + role);
  }
  // And one too few.
  Admin("REVOKE DELETE ON document_index FROM " + role);
  EXPECT_TRUE(errors::Is(runtime->VerifyRuntime(Context()), kErrRuntimeContract));
  Admin("GRANT DELETE ON document_index TO " + role);
  // The same open store passes again once the grant is back, so an earlier refusal is not
  // remembered.
  EXPECT_FALSE(runtime->VerifyRuntime(Context()));
}

TEST_F(RuntimeContractTest, IneligibleApplicationRolesAreRefused) {
  auto setup = SetupStore();
  ASSERT_TRUE(setup);
  // PostgreSQL grants USAGE on public to everyone by default. Unless that is revoked, the "no
  // usage on the schema" case would still have access.
  Admin("REVOKE ALL ON SCHEMA public FROM PUBLIC");
  const auto superRole = MakeRole("NOLOGIN SUPERUSER");
  const auto bypassRole = MakeRole("NOLOGIN BYPASSRLS");
  // Forms a chain of two memberships, from the tested role to this one and on to the BYPASSRLS
  // role, so a check of direct memberships alone would miss it.
  const auto middle = MakeRole("NOLOGIN NOINHERIT");
  Admin("GRANT " + bypassRole.user + " TO " + middle.user);
  Admin("CREATE SCHEMA spare AUTHORIZATION \"" + server().owner.user + "\"");

  // One reason for refusal per case. The role otherwise gets what an eligible one has, and usage
  // is false only where the missing grant is itself the reason.
  struct Case {
    const char* name;
    const char* attributes;
    std::string setupSQL;  // %r stands for the role
    bool usage = true;
  };
  const Case cases[] = {
      {"inherit", "INHERIT", ""},
      {"no login", "NOLOGIN NOINHERIT", ""},
      {"no usage on the schema", "NOINHERIT", "", false},
      {"member of a superuser role", "NOINHERIT", "GRANT " + superRole.user + " TO %r"},
      {"indirect member of a bypassrls role", "NOINHERIT", "GRANT " + middle.user + " TO %r"},
      {"create on another schema", "NOINHERIT", "GRANT CREATE ON SCHEMA spare TO %r"},
      {"create on the database", "NOINHERIT", "GRANT CREATE ON DATABASE " + dbname() + " TO %r"},
  };
  for (const Case& c : cases) {
    const auto role = MakeRole(c.attributes);
    if (c.usage) Admin("GRANT USAGE ON SCHEMA public TO " + role.user);
    if (!c.setupSQL.empty()) {
      std::string sql = c.setupSQL;
      // Replaces the first %r only, and replace throws if there is none, so a nonempty setupSQL
      // must contain it exactly once.
      sql.replace(sql.find("%r"), 2, role.user);
      Admin(sql);
    }
    auto verified = setup->VerifyPreparation(Context(), role.user);
    // The error is read only after the result is known to be a failure.
    EXPECT_TRUE(!verified && errors::Is(verified.error(), kErrRuntimeContract)) << c.name;
    auto prepared = setup->PrepareRuntime(Context(), role.user);
    EXPECT_TRUE(!prepared && errors::Is(prepared.error(), kErrRuntimeContract)) << c.name;
    EXPECT_EQ(Relations(), "0") << c.name;
    // DROP OWNED also revokes privileges granted to the role in this database and on the database
    // itself. Memberships stay until the role is dropped.
    if (!c.setupSQL.empty()) Admin("DROP OWNED BY " + role.user);
  }

  // The same checks pass for an eligible role, so the cases above fail for their own reason.
  const auto fine = MakeRole("NOINHERIT");
  Admin("GRANT USAGE ON SCHEMA public TO " + fine.user);
  auto verified = setup->VerifyPreparation(Context(), fine.user);
  EXPECT_TRUE(verified) << verified.error().Text();
  EXPECT_FALSE(setup->VerifyPreparation(Context(), "no_such_role_here"));
}

TEST_F(RuntimeContractTest, SelfPreparedRuntime) {
  const auto login = MakeRole("NOINHERIT");
  // Owning the schema brings CREATE on it, which is all this login needs to build the baseline
  // itself.
  Admin("ALTER SCHEMA public OWNER TO " + login.user);
  auto s = MustOpen(KeyValue(login), {WithOwnerRuntime()});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->VerifySelfPreparation(Context()));
  EXPECT_EQ(Relations(), "0");
  ASSERT_FALSE(s->PrepareSelfRuntime(Context()));
  // Verification passes on the finished baseline just as it did on the empty schema, and the
  // second preparation below is accepted too.
  EXPECT_FALSE(s->VerifySelfPreparation(Context()));
  EXPECT_FALSE(s->VerifyRuntime(Context()));
  EXPECT_FALSE(s->PrepareSelfRuntime(Context()));
  auto schema = s->CurrentSchema(Context());
  ASSERT_TRUE(schema);
  EXPECT_EQ(*schema, "public");

  // Without the owner-runtime option the owner of the baseline is not a runtime.
  auto plain = MustOpen(KeyValue(login));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(errors::Is(plain->VerifyRuntime(Context()), kErrRuntimeContract));

  // A trigger function of somebody else's breaks the ownership of exactly the baseline.
  const auto other = MakeRole("NOLOGIN");
  Admin("ALTER FUNCTION journal_seq_is_contiguous() OWNER TO " + other.user);
  Error err = s->VerifyRuntime(Context());
  EXPECT_TRUE(errors::Is(err, kErrRuntimeContract)) << err.Text();
  // The login could still set up a schema. What fails is ownership, so the error must not be the
  // one for missing setup permissions.
  EXPECT_FALSE(errors::Is(err, kErrSetupPermissions));
  Admin("ALTER FUNCTION journal_seq_is_contiguous() OWNER TO " + login.user);
  // Ownership is restored and confirmed first, so the refusal below rests on the table alone.
  EXPECT_FALSE(s->VerifyRuntime(Context()));
  // A baseline table of somebody else's as well.
  Admin("ALTER TABLE journal OWNER TO " + other.user);
  EXPECT_TRUE(errors::Is(s->VerifyRuntime(Context()), kErrRuntimeContract));
}

TEST_F(RuntimeContractTest, SelfPreparationNeedsANonadministrativeLoginWithCreate) {
  // No CREATE on its empty schema.
  const auto login = MakeRole("NOINHERIT");
  // USAGE is granted because current_schema() skips schemas the login cannot use. That leaves the
  // missing CREATE as the reason for refusal.
  Admin("ALTER SCHEMA public OWNER TO \"" + server().owner.user + "\"; GRANT USAGE ON SCHEMA public TO " + login.user);
  auto s = MustOpen(KeyValue(login), {WithOwnerRuntime()});
  ASSERT_TRUE(s);
  EXPECT_TRUE(errors::Is(s->VerifySelfPreparation(Context()), kErrSetupPermissions));
  EXPECT_TRUE(errors::Is(s->PrepareSelfRuntime(Context()), kErrSetupPermissions));
  EXPECT_EQ(Relations(), "0");

  // A member of a superuser role is refused when it opens.
  const auto super = MakeRole("NOLOGIN SUPERUSER");
  const auto member = MakeRole("NOINHERIT");
  // The member owns the schema, so its membership is the only thing against it.
  Admin("GRANT " + super.user + " TO " + member.user + "; ALTER SCHEMA public OWNER TO " + member.user);
  auto refused = OpenWith(KeyValue(member), {WithOwnerRuntime()});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrSetupPermissions)) << refused.error().Text();
  EXPECT_EQ(Relations(), "0");
}

TEST_F(RuntimeContractTest, UnrelatedTableBlocksEveryPreparation) {
  const auto login = MakeRole("NOINHERIT");
  // The login owns the stray table and the setup login may create in the schema, so neither
  // ownership nor a missing privilege explains the refusals.
  Admin("ALTER SCHEMA public OWNER TO " + login.user + "; CREATE TABLE stray (x int); ALTER TABLE stray OWNER TO " +
        login.user + "; GRANT CREATE ON SCHEMA public TO \"" + server().owner.user + "\"");
  auto self = MustOpen(KeyValue(login), {WithOwnerRuntime()});
  auto setup = SetupStore();
  ASSERT_TRUE(self && setup);
  EXPECT_TRUE(errors::Is(self->VerifySelfPreparation(Context()), kErrRuntimeContract));
  EXPECT_TRUE(errors::Is(self->PrepareSelfRuntime(Context()), kErrRuntimeContract));
  EXPECT_TRUE(errors::Is(setup->VerifyPreparation(Context(), server().app.user).error(), kErrRuntimeContract));
  EXPECT_TRUE(errors::Is(setup->PrepareRuntime(Context(), server().app.user).error(), kErrRuntimeContract));
  // The stray table has no index, so it is a single relation, and the refused preparations added
  // none.
  EXPECT_EQ(Relations(), "1");
}

TEST_F(RuntimeContractTest, RefusalsBeforeAnyCheck) {
  auto setup = SetupStore();
  auto withRole = MustOpen(KeyValue(server().owner), {WithAppRole(server().app.user)});
  ASSERT_TRUE(setup && withRole);
  EXPECT_TRUE(errors::Is(withRole->VerifyPreparation(Context(), server().app.user).error(), kErrRuntimeContract));
  EXPECT_TRUE(errors::Is(withRole->PrepareRuntime(Context(), server().app.user).error(), kErrRuntimeContract));
  EXPECT_TRUE(errors::Is(withRole->VerifyRuntime(Context()), kErrRuntimeContract));
  // Self-preparation needs the owner-runtime option.
  EXPECT_TRUE(errors::Is(setup->VerifySelfPreparation(Context()), kErrRuntimeContract));
  EXPECT_TRUE(errors::Is(setup->PrepareSelfRuntime(Context()), kErrRuntimeContract));
  // Nothing of it inside a transaction.
  Error inside = setup->InTx(Context(), [&](store::Store& tx) -> Error {
    // The callback receives the general store interface. The cast to a reference throws if the
    // transaction's store is not the PostgreSQL one.
    auto& bound = dynamic_cast<Store&>(tx);
    EXPECT_TRUE(errors::Is(bound.VerifyRuntime(Context()), kErrRuntimeContract));
    EXPECT_TRUE(errors::Is(bound.VerifyPreparation(Context(), server().app.user).error(), kErrRuntimeContract));
    EXPECT_TRUE(errors::Is(bound.PrepareRuntime(Context(), server().app.user).error(), kErrRuntimeContract));
    return Error();
  });
  // The refusals inside the callback do not make the surrounding transaction fail.
  EXPECT_FALSE(inside) << inside.Text();
  EXPECT_EQ(Relations(), "0");

  // A login whose search path names no schema has no current schema.
  auto nowhere = MustOpen(InSchema(server().app, "no_such_schema"));
  ASSERT_TRUE(nowhere);
  EXPECT_TRUE(errors::Is(nowhere->CurrentSchema(Context()).error(), kErrRuntimeContract));
}

TEST_F(RuntimeContractTest, LostRuntimeLockFailsVerification) {
  auto setup = SetupStore();
  ASSERT_TRUE(setup);
  ASSERT_TRUE(setup->PrepareRuntime(Context(), server().app.user));
  auto s = MustOpen(KeyValue(server().app), {WithMaxConns(2)});
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->AcquireExclusiveRuntime(Context()));
  ASSERT_FALSE(s->VerifyRuntime(Context()));
  // Ends the sessions that hold advisory locks in this database and leaves those of other
  // databases alone. The second argument waits up to 5000 ms for each session to be gone, so the
  // next check cannot run ahead of the loss.
  Admin(
      "SELECT pg_terminate_backend(pid, 5000) FROM pg_locks WHERE locktype = 'advisory' AND database = "
      "(SELECT oid FROM pg_database WHERE datname = current_database())");
  EXPECT_TRUE(errors::Is(s->VerifyRuntime(Context()), kErrExclusiveRuntimeUnavailable));
  // Asked twice because the loss must last: a later call may not quietly pass again.
  EXPECT_TRUE(errors::Is(s->VerifyRuntime(Context()), kErrExclusiveRuntimeUnavailable));
}

}  // namespace
}  // namespace veltrano::store::postgres
