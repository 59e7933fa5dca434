/*
 * Runs the reset and the database discovery against a real server and compares what the database
 * holds before and after. The reset tests build a database that the login fully controls, then add
 * one obstacle at a time or hold one of the locks, and expect a precise error with nothing
 * changed. An administrator's connection prepares and inspects the databases, while the stores
 * under test connect with ordinary logins. An Error is true when it holds a failure, so success is
 * asserted with ASSERT_FALSE or EXPECT_FALSE.
 */
#include "server/internal/store/postgres/reset.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "server/internal/store/postgres/ownership.h"
#include "server/internal/store/postgres/runtime_fixture.h"
#include "server/internal/store/postgres/schema.h"

namespace veltrano::store::postgres {
namespace {

// Gives each reset test a login and a database of its own, so that dropping all schemas cannot
// disturb another test.
class ResetTest : public fixture::RuntimeTest {
 protected:
  // A database that the installation login fully controls: it owns the database and its public schema.
  void SetUp() override {
    RuntimeTest::SetUp();
    // A skip or a fatal failure in the base SetUp only leaves that function, so it has to be asked
    // for here before roles and databases are made.
    if (IsSkipped() || HasFatalFailure()) return;
    login_ = MakeRole("NOINHERIT");
    target_ = MakeDatabase(login_.user);
    // The reset demands the owner's rights on each user schema, and owning the database does not
    // by itself make the login the owner of public.
    Admin("ALTER SCHEMA public OWNER TO " + login_.user, target_);
  }

  // The extra text is appended to key=value pairs as it is, so it has to begin with a blank.
  std::string Conn(std::string_view extra = "") const {
    return server().KeyValue(login_, target_) + std::string(extra);
  }
  // A store the reset accepts: opened for the owner runtime and without an application role. One
  // connection is enough, since the reset does all its work in a single transaction.
  std::shared_ptr<Store> Installer(std::string_view extra = "") {
    return MustOpen(Conn(extra), {WithOwnerRuntime(), WithMaxConns(1)});
  }
  // Schemas of the target apart from the system's, with their owners, and its relations and large objects.
  std::string Contents() {
    // Yields one line that can be compared as a whole. For a login L with the schemas archive and
    // public, a table in each and one large object, it reads "archive:L,public:L / 2 / 1".
    return AdminValue(
        "SELECT coalesce(string_agg(nspname || ':' || pg_get_userbyid(nspowner), ',' ORDER BY nspname), '') || ' / ' "
        "|| "
        "(SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname NOT LIKE "
        "'pg\\_%' AND n.nspname <> 'information_schema') || ' / ' || (SELECT count(*) FROM pg_largeobject_metadata) "
        "FROM pg_namespace WHERE nspname NOT LIKE 'pg\\_%' AND nspname <> 'information_schema'",
        target_);
  }
  void LargeObjectOf(std::string_view owner) {
    // Creates the object as the administrator and then hands it over. ALTER LARGE OBJECT takes no
    // expression for the object's number, so the statement is put together with format and
    // executed inside the block.
    Admin(
        "DO $$ DECLARE o oid; BEGIN o := lo_from_bytea(0, 'x'); EXECUTE format('ALTER LARGE OBJECT %s OWNER TO %I', "
        "o, '" +
            std::string(owner) + "'); END $$",
        target_);
  }

  storetest::Login login_;
  std::string target_;
};

// Starts from two schemas with a table each and a large object, all owned by the login, so that
// both the loop over the schemas and the separate removal of large objects have something to do.
TEST_F(ResetTest, ResetLeavesOneFreshSelfPreparedSchema) {
  Admin("CREATE SCHEMA archive AUTHORIZATION " + login_.user +
            "; CREATE TABLE public.old (x int); "
            "ALTER TABLE public.old OWNER TO " +
            login_.user +
            "; CREATE TABLE archive.older (x int); "
            "ALTER TABLE archive.older OWNER TO " +
            login_.user,
        target_);
  LargeObjectOf(login_.user);
  const std::string before = Contents();
  auto s = Installer();
  ASSERT_TRUE(s);

  Error checked = s->VerifyResetPreparation(Context());
  ASSERT_FALSE(checked) << checked.Text();
  // The check goes through the same locks and inspection as the reset but must leave the contents
  // as they were.
  EXPECT_EQ(Contents(), before);

  Error reset = s->ResetAndPrepareSelfRuntime(Context());
  ASSERT_FALSE(reset) << reset.Text();
  // The baseline: four tables and their indexes, all in the one schema left.
  EXPECT_EQ(Contents().substr(0, Contents().find(" / ")), "public:" + login_.user);
  EXPECT_EQ(AdminValue("SELECT count(*) FROM pg_largeobject_metadata", target_), "0");
  // The row in schema_migrations shows that the preparation was committed together with the drops.
  EXPECT_EQ(AdminValue("SELECT version || ' ' || checksum FROM public.schema_migrations", target_),
            "3 " + schemaChecksum());
  // The committed result must also satisfy the store's own verifications, which run here outside
  // the reset's transaction.
  EXPECT_FALSE(s->VerifySelfPreparation(Context()));
  EXPECT_FALSE(s->VerifyRuntime(Context()));
  // And a second reset starts over from that.
  EXPECT_FALSE(s->ResetAndPrepareSelfRuntime(Context()));
}

// Each case adds a single obstacle to a database that would otherwise qualify, so that the
// expected error can be traced to one condition of the inspection.
TEST_F(ResetTest, IneligibleDatabasesAreRefusedAndLeftAlone) {
  // This role never logs in; it only serves as the owner of things the login has no rights over.
  const auto stranger = MakeRole("NOLOGIN");
  struct Case {
    const char* name;
    std::string sql;  // run as the superuser on the target
    Error want;
    std::string connExtra = "";
  };
  // The second case grants USAGE and CREATE on public, so the query on the current schema passes
  // and the refusal comes from the ownership test over all schemas. The quoting case needs its
  // search path as well, since only the current schema must have a plain name.
  const Case cases[] = {
      {"a schema of another role", "CREATE SCHEMA theirs AUTHORIZATION " + stranger.user, kErrResetAuthority},
      {"a public schema of another role",
       "ALTER SCHEMA public OWNER TO " + stranger.user + "; GRANT USAGE, CREATE ON SCHEMA public TO " + login_.user,
       kErrResetAuthority},
      {"a large object of another role",
       "DO $$ DECLARE o oid; BEGIN o := lo_from_bytea(0, 'x'); EXECUTE format('ALTER LARGE OBJECT %s OWNER TO %I', o, "
       "'" +
           stranger.user + "'); END $$",
       kErrResetAuthority},
      {"a current schema that needs quoting", "CREATE SCHEMA \"Pharmacy\" AUTHORIZATION " + login_.user,
       kErrRuntimeContract, " options='-csearch_path=\"Pharmacy\"'"},
      {"an extension besides plpgsql", "CREATE EXTENSION citext", kErrRuntimeContract},
      {"an event trigger",
       "CREATE FUNCTION public.noop() RETURNS event_trigger LANGUAGE plpgsql AS $$BEGIN END$$; "
       "CREATE EVENT TRIGGER noop ON ddl_command_start EXECUTE FUNCTION public.noop()",
       kErrRuntimeContract},
      {"a publication", "CREATE PUBLICATION everything", kErrRuntimeContract},
      {"no CREATE on the database", "REVOKE CREATE ON DATABASE %db FROM " + login_.user, kErrResetAuthority},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the case without CREATE the database belongs to another role, because the login would
    // otherwise hold that right as the owner. Each case has a fresh database, so obstacles do not
    // add up.
    const std::string db =
        MakeDatabase(c.name == std::string("no CREATE on the database") ? server().owner.user : login_.user);
    // Comes before the case's own statement, which may hand public to another role again.
    Admin("ALTER SCHEMA public OWNER TO " + login_.user, db);
    std::string sql = c.sql;
    // The database name is generated, so the statement carries a marker that is replaced here.
    if (auto at = sql.find("%db"); at != std::string::npos) sql.replace(at, 3, db);
    Admin(sql, db);
    // Counted after the obstacle is in place, so a later difference can only stem from the calls
    // under test. System relations are included, which does no harm because just equality matters.
    const std::string contents =
        AdminValue("SELECT count(*) || '/' || (SELECT count(*) FROM pg_namespace) FROM pg_class", db);
    auto s = MustOpen(server().KeyValue(login_, db) + c.connExtra, {WithOwnerRuntime(), WithMaxConns(1)});
    ASSERT_TRUE(s);
    // A braced list is evaluated from left to right: the check runs first, then the reset, and
    // both must be refused in the same way.
    for (const Error& err : {s->VerifyResetPreparation(Context()), s->ResetAndPrepareSelfRuntime(Context())}) {
      EXPECT_TRUE(errors::Is(err, c.want)) << err.Text();
      // Equal text shows that the bare sentinel came back, with nothing wrapped around it.
      EXPECT_EQ(err.Text(), c.want.Text());
    }
    EXPECT_EQ(AdminValue("SELECT count(*) || '/' || (SELECT count(*) FROM pg_namespace) FROM pg_class", db), contents);
  }

  // The maintenance database is never reset, whatever the login may do there.
  Admin("GRANT CREATE ON DATABASE postgres TO " + login_.user, "postgres");
  // Opening a store there may itself be refused, so the error of either step is accepted as long
  // as it is the expected one.
  auto maintenance = OpenWith(server().KeyValue(login_, "postgres"), {WithOwnerRuntime(), WithMaxConns(1)});
  Error err = maintenance ? (*maintenance)->VerifyResetPreparation(Context()) : maintenance.error();
  // The postgres database outlives the test, so the grant is withdrawn before the result is
  // judged.
  Admin("REVOKE CREATE ON DATABASE postgres FROM " + login_.user, "postgres");
  EXPECT_TRUE(errors::Is(err, kErrResetAuthority)) << err.Text();
}

// Covers the three kinds of holder that must stop a reset: a server on one of the schemas, a
// preparation, and the calling store itself.
TEST_F(ResetTest, RunningRuntimesAndPreparationsBlockTheReset) {
  const auto app = MakeRole("NOINHERIT");
  // The installer's current schema is public. The second schema shows that the reset tries the
  // runtime key of each user schema and not only of its own.
  Admin("CREATE SCHEMA side AUTHORIZATION " + login_.user + "; GRANT USAGE ON SCHEMA side TO " + app.user, target_);
  auto s = Installer();
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->VerifyResetPreparation(Context()));

  // A server on any schema of the database.
  for (std::string_view schema : {"public", "side"}) {
    SCOPED_TRACE(schema);
    auto server_ = MustOpen(server().KeyValue(app, target_) + " options='-csearch_path=" + std::string(schema) + "'",
                            {WithMaxConns(2)});
    ASSERT_TRUE(server_);
    ASSERT_FALSE(server_->AcquireExclusiveRuntime(Context()));
    EXPECT_TRUE(errors::Is(s->VerifyResetPreparation(Context()), kErrActiveRuntime));
    EXPECT_TRUE(errors::Is(s->ResetAndPrepareSelfRuntime(Context()), kErrActiveRuntime));
    // Closing gives up the runtime key. Otherwise the next round and the final reset would be
    // refused for the wrong reason.
    ASSERT_FALSE(server_->Close());
  }

  // A preparation in progress holds the first-setup lock.
  auto preparing = MustOpen(server().KeyValue(app, target_), {WithMaxConns(2)});
  ASSERT_TRUE(preparing);
  // The lock lasts as long as this transaction, so the reset has to be attempted inside the
  // callback.
  Error held = preparing->InTx(Context(), [&](store::Store& tx) -> Error {
    if (Error e = advisoryXactLock(Context(), *dynamic_cast<Store&>(tx).Transaction(), kFirstSetupLockKey)) return e;
    // Works from the same thread only because the reset tries the lock without waiting. A waiting
    // attempt would never return, as the callback could not end.
    EXPECT_TRUE(errors::Is(s->ResetAndPrepareSelfRuntime(Context()), kErrActiveRuntime));
    return Error();
  });
  EXPECT_FALSE(held) << held.Text();

  // The store that calls holds the lock itself.
  auto self = MustOpen(Conn(), {WithOwnerRuntime(), WithMaxConns(2)});
  ASSERT_TRUE(self);
  ASSERT_FALSE(self->AcquireExclusiveRuntime(Context()));
  // Refused by the look at the store's own ownership, before a transaction is begun.
  EXPECT_TRUE(errors::Is(self->ResetAndPrepareSelfRuntime(Context()), kErrActiveRuntime));
  ASSERT_FALSE(self->Close());

  // Nothing was changed by the refusals, and the reset runs now.
  EXPECT_EQ(AdminValue("SELECT count(*) FROM pg_namespace WHERE nspname = 'side'", target_), "1");
  EXPECT_FALSE(s->ResetAndPrepareSelfRuntime(Context()));
  // The extra schema is gone because only the current one is created again.
  EXPECT_EQ(AdminValue("SELECT count(*) FROM pg_namespace WHERE nspname = 'side'", target_), "0");
}

// Covers the conditions on the store itself, which are tested before the reset begins a
// transaction.
TEST_F(ResetTest, OnlyAnOwnerRuntimeStoreMayReset) {
  auto plain = MustOpen(Conn());
  auto withRole = MustOpen(Conn(), {WithOwnerRuntime(), WithAppRole("someone")});
  auto closed = MustOpen(Conn(), {WithOwnerRuntime()});
  ASSERT_TRUE(plain && withRole && closed);
  EXPECT_TRUE(errors::Is(plain->ResetAndPrepareSelfRuntime(Context()), kErrResetAuthority));
  // The role need not exist: a store with any application role is turned away before a statement
  // is sent.
  EXPECT_TRUE(errors::Is(withRole->VerifyResetPreparation(Context()), kErrResetAuthority));
  ASSERT_FALSE(closed->Close());
  // This store was opened for the owner runtime and so passes the test of authority. Being closed
  // gives it a different error.
  EXPECT_TRUE(errors::Is(closed->VerifyResetPreparation(Context()), kErrExclusiveRuntimeUnavailable));
  Error inside = plain->InTx(
      Context(), [](store::Store& tx) { return dynamic_cast<Store&>(tx).ResetAndPrepareSelfRuntime(Context()); });
  EXPECT_TRUE(errors::Is(inside, kErrResetAuthority));
}

// Needs no setup beyond the fixture's, since the tests list the databases of the whole server.
class DiscoveryTest : public fixture::RuntimeTest {};

// Runs both ways of reading the connection string against the same server and expects the same
// databases to be shown and hidden.
TEST_F(DiscoveryTest, ListsConnectableDatabasesInOrder) {
  const auto login = MakeRole("NOINHERIT");
  const std::string closedDB = MakeDatabase(server().owner.user);
  const std::string templateDB = MakeDatabase(server().owner.user);
  Admin("ALTER DATABASE " + closedDB + " ALLOW_CONNECTIONS false; ALTER DATABASE " + templateDB + " IS_TEMPLATE true",
        "postgres");

  // The results are collected first and judged only after the template mark is removed. A failing
  // ASSERT in between would leave the test early, with a database that cannot be dropped.
  std::vector<Result<std::vector<std::string>>> found;
  for (bool strict : {false, true}) {
    // The sealed form is given as a URL that names its sslmode, the other as key=value pairs for
    // libpq's parser.
    const std::string conn =
        strict ? server().URL(login, "postgres") + "?sslmode=disable" : server().KeyValue(login, "postgres");
    found.push_back(discoverDatabases(Context(), conn, strict));
  }
  // A template database cannot be dropped.
  Admin("ALTER DATABASE " + templateDB + " IS_TEMPLATE false", "postgres");

  for (const auto& names : found) {
    ASSERT_TRUE(names) << names.error().Text();
    EXPECT_TRUE(std::is_sorted(names->begin(), names->end()));
    EXPECT_NE(std::find(names->begin(), names->end(), dbname()), names->end());
    EXPECT_NE(std::find(names->begin(), names->end(), "postgres"), names->end());
    for (const std::string& hidden : {closedDB, templateDB, std::string("template0"), std::string("template1")}) {
      EXPECT_EQ(std::find(names->begin(), names->end(), hidden), names->end()) << hidden;
    }
  }
}

// Compares three failures at different stages: a login the server refuses, a connection that is
// never made, and a string that is rejected before connecting.
TEST_F(DiscoveryTest, TellsARejectedLoginFromOtherFailures) {
  const auto login = MakeRole("NOINHERIT");
  // The role exists and only its password is wrong, so the server answers with its message about
  // failed password authentication.
  storetest::Login wrong{login.user, "not-the-password"};
  auto refused = discoverDatabases(Context(), server().KeyValue(wrong, "postgres"), false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), kErrAuthenticationFailed)) << refused.error().Text();
  const std::string prefix = "postgres: authentication failed: ";
  EXPECT_EQ(refused.error().Text().substr(0, prefix.size()), prefix);
  EXPECT_NE(refused.error().Text().find("password authentication failed for user"), std::string::npos);
  // The error text may end up in front of a user, so it must not repeat the password that was
  // given.
  EXPECT_EQ(refused.error().Text().find("not-the-password"), std::string::npos);

  // Nobody listens on this port: the client's own error, unchanged.
  auto unreachable =
      discoverDatabases(Context(), "host=127.0.0.1 port=1 user=x password=y dbname=postgres sslmode=disable", false);
  ASSERT_FALSE(unreachable);
  EXPECT_FALSE(errors::Is(unreachable.error(), kErrAuthenticationFailed));
  EXPECT_EQ(unreachable.error().Text().rfind("failed to connect", 0), 0u) << unreachable.error().Text();

  // The strict form refuses the unknown key while parsing, so no connection is attempted and the
  // error carries the prefix that discoverDatabases adds.
  auto unparsable = discoverDatabases(Context(), "postgres://user@host/db?unknown_key=1", true);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().Text().rfind("postgres: catalogue connection string: ", 0), 0u)
      << unparsable.error().Text();
}

}  // namespace
}  // namespace veltrano::store::postgres
