/*
 * Tests the database set-up at two levels. The first group drives the routes with recordingSetup,
 * whose operations only note the connection string they receive, so it can show which requests are
 * stopped before an operation runs and what is handed on. It also covers redaction and error
 * mapping without a server. The NativeDatabaseTest group runs the production operations against a
 * real PostgreSQL, with roles and databases made for each test, and reads the catalogue to see
 * what changed. A last test lets a listener that stays silent run into the connect time-out.
 */
#include "server/app/installation/native_database.h"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "agentkit/faultclass/faultclass.h"
#include "base/format.h"
#include "base/http/httptest/httptest.h"
#include "base/json/value.h"
#include "server/internal/store/postgres/client.h"
#include "server/internal/store/postgres/ownership.h"
#include "server/internal/store/postgres/reset.h"
#include "server/internal/store/postgres/runtime_fixture.h"
#include "server/internal/store/postgres/store.h"

namespace veltrano::app {
namespace {

namespace pg = store::postgres;
namespace storetest = store::storetest;

// The store cipher accepts this key of 32 characters; SelfSchemaIsCheckedThenPrepared uses "short"
// for one that it refuses.
const std::string kKey(32, 'k');

// The code of an answer's error envelope and its field problems as "field=code".
struct Answer {
  int status = 0;
  std::string code;
  std::vector<std::string> fields;
  std::string body;
};

// Tolerates bodies without an error envelope: an empty 204 body does not parse and a database list
// has no "error", so code and fields stay empty in both cases. Tests of a success therefore look
// at status as well.
Answer answerOf(const http::ResponseRecorder& rec) {
  Answer a{rec.Code, "", {}, rec.Body};
  auto v = json::Parse(rec.Body);
  if (!v) return a;
  const json::Value* err = v->Find("error");
  if (!err) return a;
  if (const json::Value* c = err->Find("code")) a.code = c->Text();
  const json::Value* params = err->Find("params");
  const json::Value* fields = params ? params->Find("fields") : nullptr;
  if (fields) {
    // Both lookups are dereferenced untested, so each entry in the list must have "field" and
    // "code".
    for (const auto& f : fields->Items()) a.fields.push_back(f.Find("field")->Text() + "=" + f.Find("code")->Text());
  }
  return a;
}

// The defaults describe the one state in which the routes answer. state comes before kind here,
// the reverse of the route's own parameters; both are string views, so the compiler would not
// notice a swap.
Answer listDatabases(const nativeServerSetup& setup, const nativeDatabaseCredentials& body,
                     std::string_view state = "awaiting-choice", std::string_view kind = "server") {
  http::ResponseRecorder rec;
  serveNativeDatabases(rec, http::NewRequest("POST", "/api/v1/setup/databases"), setup, kind, state, body);
  return answerOf(rec);
}

// Takes state and kind in the same order as listDatabases, and passes kKey, which the probe route
// hands to the operation.
Answer probeDatabase(const nativeServerSetup& setup, const nativeDatabaseProbeRequest& body,
                     std::string_view state = "awaiting-choice", std::string_view kind = "server") {
  http::ResponseRecorder rec;
  serveNativeDatabaseProbe(rec, http::NewRequest("POST", "/api/v1/setup/database"), setup, kind, state, kKey, body);
  return answerOf(rec);
}

// A set-up that records the connection strings it is handed and answers nothing but success.
struct recordingSetup {
  std::vector<std::string> seen;
  nativeServerSetup setup;
  recordingSetup() {
    // Starting from the defaults supplies the clock and random source that available() asks for;
    // without them the routes would refuse each request.
    setup = defaultNativeServerSetup();
    // The lambda holds this, so copies of setup go on writing to this object's seen. The object
    // must outlive those copies, and copying the whole recordingSetup would leave the new one
    // recording into the old.
    auto record = [this](std::string_view dsn) { seen.emplace_back(dsn); };
    setup.probe = [record](const Context&, std::string_view dsn, std::string_view) {
      record(dsn);
      return Error();
    };
    setup.discover = [record](const Context&, std::string_view dsn) -> Result<std::vector<std::string>> {
      record(dsn);
      return std::vector<std::string>{};
    };
    setup.schema = [record](const Context&, std::string_view dsn, std::string_view, const nativeSchemaOwner&, bool) {
      record(dsn);
      return Error();
    };
    setup.selfSchema = [record](const Context&, std::string_view dsn, std::string_view, bool) {
      record(dsn);
      return Error();
    };
    // Shares the self-schema recorder, so seen shows that an operation ran and with which string,
    // but not which of the two it was.
    setup.resetSchema = setup.selfSchema;
  }
};

// Runs the field checks through the listing route, so each case also shows whether the connection
// was tried: a valid form reaches discover once, an invalid one not at all.
TEST(NativeDatabaseFields, ValidationTable) {
  struct Case {
    const char* name;
    nativeDatabaseCredentials body;
    std::vector<std::string> fields;
  };
  // Expected problems stand in the order in which validate adds them, because the whole lists are
  // compared. An empty list marks a form that must be accepted.
  const std::vector<Case> cases = {
      {"blank host and empty password",
       {"   ", "veltrano", ""},
       {"database.host=validation.required", "database.password=validation.required"}},
      {"a password of blanks is given", {"db.example", "veltrano", "  "}, {}},
      {"control character in the host", {"db\x01.example", "veltrano", "pw"}, {"database.host=validation.malformed"}},
      {"connection fragment in the host", {"x dbname=y", "veltrano", "pw"}, {"database.host=validation.malformed"}},
      {"control character in the user", {"db.example", "velt\nrano", "pw"}, {"database.user=validation.malformed"}},
      {"blank user", {"db.example", " \t", "pw"}, {"database.user=validation.required"}},
      {"quotes and fragments in the password are only a password", {"db.example", "veltrano", "' host=evil'"}, {}},
  };
  for (const Case& c : cases) {
    recordingSetup r;
    Answer a = listDatabases(r.setup, c.body);
    EXPECT_EQ(a.fields, c.fields) << c.name << ": " << a.body;
    if (c.fields.empty()) {
      EXPECT_EQ(a.status, 200) << c.name << ": " << a.body;
      EXPECT_EQ(a.body, "{\"databases\":[]}\n") << c.name;
      ASSERT_EQ(r.seen.size(), 1u) << c.name;
      // The form's values reach the connection only as the parts of a URL.
      EXPECT_EQ(r.seen[0].rfind("postgres://", 0), 0u) << r.seen[0];
      // db.example is no loopback host, so the string carries full TLS verification; the path is
      // the fixed database name that the route fills in.
      EXPECT_NE(r.seen[0].find("/postgres?sslmode=verify-full"), std::string::npos) << r.seen[0];
    } else {
      EXPECT_EQ(a.status, 422) << c.name;
      EXPECT_EQ(a.code, "validation.failed") << c.name;
      EXPECT_TRUE(r.seen.empty()) << c.name;
    }
  }

  // The route supplies the name "postgres" itself, so a missing name can be tested only by calling
  // validate directly. With all four values missing, index 3 must be the name, after host, user
  // and password.
  auto v = apperr::NewValidation();
  nativeDatabaseFields{{"", "", ""}, " "}.validate(v);
  ASSERT_EQ(v.Len(), 4u);
  EXPECT_EQ(v.Fields()[3].Field.String(), "database.name");
}

// Each case stops at, or passes, one of the probe route's checks. A rejected request must leave
// seen empty, which shows that no operation was called.
TEST(NativeDatabaseProbe, RequestChecksComeBeforeTheDatabase) {
  const std::string local = "postgres://veltrano:pw@localhost:5432/pharmacy";
  const std::string remote = "postgres://veltrano:pw@db.example:5432/pharmacy";
  nativeSchemaOwner owner{"owner", "secret"};
  struct Case {
    const char* name;
    nativeDatabaseProbeRequest body;
    int status;
    std::string code;
    std::vector<std::string> fields;
    std::string seen;  // the connection string handed on, for a success
  };
  // The first case pairs a wrong driver with an unusable string and expects the driver problem
  // alone, which pins the order of the checks. The last four cases compare the string handed on,
  // with the TLS mode that was added to it.
  const std::vector<Case> cases = {
      {"another driver, even with a bad dsn",
       {"mysql", "::", std::nullopt, false},
       422,
       "validation.failed",
       {"database.driver=validation.malformed"},
       ""},
      {"reset with an owner", {"postgres", local, owner, true}, 400, "request.invalid_parameter", {}, ""},
      {"owner with a blank user",
       {"postgres", local, nativeSchemaOwner{"  ", "secret"}, false},
       422,
       "validation.failed",
       {"schemaOwner.user=validation.required"},
       ""},
      {"owner without password",
       {"postgres", local, nativeSchemaOwner{"owner", ""}, false},
       422,
       "validation.failed",
       {"schemaOwner.password=validation.required"},
       ""},
      {"remote host without TLS",
       {"postgres", remote + "?sslmode=disable", std::nullopt, false},
       422,
       "validation.failed",
       {"database.dsn=validation.malformed"},
       ""},
      {"unknown query key",
       {"postgres", local + "?options=-csearch_path%3Dx", std::nullopt, false},
       422,
       "validation.failed",
       {"database.dsn=validation.malformed"},
       ""},
      {"remote host gets full verification",
       {"postgres", remote, std::nullopt, false},
       204,
       "",
       {},
       remote + "?sslmode=verify-full"},
      {"loopback host gets none", {"postgres", local, std::nullopt, false}, 204, "", {}, local + "?sslmode=disable"},
      {"owner way", {"postgres", local, owner, false}, 204, "", {}, local + "?sslmode=disable"},
      {"reset way", {"postgres", local, std::nullopt, true}, 204, "", {}, local + "?sslmode=disable"},
  };
  for (const Case& c : cases) {
    // A new recorder for each case keeps strings from earlier cases out of the comparison.
    recordingSetup r;
    Answer a = probeDatabase(r.setup, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.fields, c.fields) << c.name;
    if (c.seen.empty()) {
      EXPECT_TRUE(r.seen.empty()) << c.name;
    } else {
      // Comparing the whole vector also proves that exactly one operation ran.
      EXPECT_EQ(r.seen, std::vector<std::string>{c.seen}) << c.name;
    }
  }
}

TEST(NativeDatabaseProbe, RoutesAnswerOnlyAnUninstalledServer) {
  recordingSetup r;
  nativeDatabaseProbeRequest probe{"postgres", "postgres://v:pw@localhost/db", std::nullopt, false};
  nativeDatabaseCredentials creds{"localhost", "v", "pw"};
  nativeServerSetup unavailable = r.setup;
  // Removing discover alone makes available() false, so the probe route has to refuse too,
  // although it does not call discover.
  unavailable.discover = nullptr;
  struct Case {
    const char* name;
    const nativeServerSetup* setup;
    std::string_view kind, state;
  };
  // Each row breaks one of the three conditions: the kind, the state or the availability of the
  // set-up.
  for (const Case& c : std::vector<Case>{{"desktop", &r.setup, "desktop", "awaiting-choice"},
                                         {"prepared", &r.setup, "server", "awaiting-activation"},
                                         {"set-up unavailable", &unavailable, "server", "awaiting-choice"}}) {
    EXPECT_EQ(probeDatabase(*c.setup, probe, c.state, c.kind).code, "request.invalid_parameter") << c.name;
    EXPECT_EQ(listDatabases(*c.setup, creds, c.state, c.kind).code, "request.invalid_parameter") << c.name;
  }
  EXPECT_TRUE(r.seen.empty());

  // Without a reset operation the reset is refused as a missing right; without a schema operation the
  // owner way is unavailable; without a self-schema operation the check probes.
  nativeServerSetup partial = r.setup;
  partial.resetSchema = nullptr;
  partial.schema = nullptr;
  partial.selfSchema = nullptr;
  EXPECT_EQ(probeDatabase(partial, {"postgres", probe.dsn, std::nullopt, true}).code, "database.reset_permissions");
  EXPECT_EQ(probeDatabase(partial, {"postgres", probe.dsn, nativeSchemaOwner{"o", "p"}, false}).code,
            "internal.unavailable");
  EXPECT_EQ(probeDatabase(partial, probe).status, 204);
  // The reset and owner requests were refused without running anything, so the one entry comes
  // from the probe that replaced the self-schema check.
  EXPECT_EQ(r.seen.size(), 1u);
  // Executing without a self-schema operation reports success and does not probe, so the count
  // stays at one.
  EXPECT_FALSE(partial.prepareSelfSchema(Context(), probe.dsn, kKey, true));
  EXPECT_EQ(r.seen.size(), 1u);
}

TEST(NativeDatabaseRecords, FormatRedacted) {
  const nativeDatabaseCredentials creds{"db", "user", "s3cret"};
  const nativeDatabaseProbeRequest probe{"postgres", "postgres://u:s3cret@db/x", nativeSchemaOwner{"o", "s3cret"},
                                         true};
  // Both verbs must go through String(). A plain dump of the members would show the password or
  // the connection string that contains it.
  for (const char* verb : {"%v", "%+v"}) {
    EXPECT_EQ(Sprintf(verb, creds), "native database credentials (redacted)");
    EXPECT_EQ(Sprintf(verb, nativeDatabaseFields{creds, "x"}), "native database credentials (redacted)");
    EXPECT_EQ(Sprintf(verb, probe), "native database probe (redacted)");
    EXPECT_EQ(Sprintf(verb, *probe.schemaOwner), "native schema owner (redacted)");
  }
}

TEST(NativeServerDatabaseError, FirstMatchWins) {
  // Wrapped once, so the mapping has to search the chain and cannot just compare the outermost
  // error.
  const Error authFromServer = errors::Errorf("postgres: open: %w", pg::kErrAuthenticationFailed);
  struct Case {
    const char* name;
    Error err;
    std::string code;
    bool unavailable;
  };
  // Code and cause are listed apart because they vary apart: an active runtime has a code of its
  // own and still counts as unavailable, while an ordinary failure to open is
  // "database.unreachable" without that cause.
  const std::vector<Case> cases = {
      {"authentication", authFromServer, "database.authentication_failed", false},
      {"active runtime", pg::kErrActiveRuntime, "resource.locked", true},
      {"reset authority", pg::kErrResetAuthority, "database.reset_permissions", false},
      {"setup permissions before the contract it wraps", pg::kErrSetupPermissions, "database.setup_permissions", false},
      {"runtime contract", errors::Errorf("postgres: %w", pg::kErrRuntimeContract), "database.not_prepared", false},
      {"anything else", errors::New("postgres: open: bad"), "database.unreachable", false},
      {"environment failure", faultclass::MarkEnvironment(errors::New("dial: refused")), "database.unreachable", true},
      {"connect time-out", MakeError<pg::ConnError>("127.0.0.1: timeout", kDeadlineExceeded), "database.unreachable",
       true},
  };
  for (const Case& c : cases) {
    apperr::Error got = nativeServerDatabaseError(c.err);
    EXPECT_EQ(got.Code(), c.code) << c.name;
    EXPECT_EQ(errors::Is(got.Cause(), kErrNativeDatabaseUnavailable), c.unavailable) << c.name;
    // When the unavailable cause is not used, the original error must still be found in the chain.
    if (!c.unavailable) {
      EXPECT_TRUE(errors::Is(got.Cause(), c.err)) << c.name;
    }
  }
  // The time-out is recognised under a wrapper. The next two lines each lack one half: a ConnError
  // without a deadline, then a deadline without a ConnError.
  EXPECT_TRUE(
      connectTimedOut(errors::Errorf("postgres: open: %w", MakeError<pg::ConnError>("x: timeout", kDeadlineExceeded))));
  EXPECT_FALSE(connectTimedOut(MakeError<pg::ConnError>("x: refused", Error())));
  EXPECT_FALSE(connectTimedOut(kDeadlineExceeded));
}

// ---- against the private PostgreSQL ----

class NativeDatabaseTest : public pg::fixture::RuntimeTest {
 protected:
  // A database whose public schema the login owns, as the self-schema and reset ways need it.
  std::string SelfDatabase(const storetest::Login& login) {
    std::string db = MakeDatabase(login.user);
    // Runs inside the new database, because each PostgreSQL database has its own public schema.
    Admin("ALTER SCHEMA public OWNER TO " + login.user, db);
    return db;
  }
  // A runtime login and a schema owner on the public schema of a database of their own.
  struct OwnerWay {
    storetest::Login runtime, owner;
    std::string db;
  };
  // runtimeAttributes changes only the runtime role, so a case can give it INHERIT and leave the
  // owner as usual. The runtime role gets no more than USAGE on the schema; further rights have to
  // come from the preparation.
  OwnerWay OwnerWayDatabase(std::string_view runtimeAttributes = "NOINHERIT") {
    OwnerWay w{MakeRole(runtimeAttributes), MakeRole("NOINHERIT"), ""};
    w.db = MakeDatabase(w.owner.user);
    Admin("ALTER SCHEMA public OWNER TO " + w.owner.user + "; GRANT USAGE ON SCHEMA public TO " + w.runtime.user, w.db);
    return w;
  }
  std::string URL(const storetest::Login& login, std::string_view db) const { return server().URL(login, db); }
  // Counts the entries of pg_class, which include indexes and sequences as well as tables, outside
  // the system schemas. The count comes back as text, hence comparisons with "0". The backslash
  // makes the underscore in the pattern literal.
  std::string Relations(std::string_view db) {
    return AdminValue(
        "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname NOT LIKE "
        "'pg\\_%' AND n.nspname <> 'information_schema'",
        db);
  }
  // Gives the names in sorted order joined by commas, such as "archive,public", so one string
  // comparison covers the whole set.
  std::string Schemas(std::string_view db) {
    return AdminValue(
        "SELECT string_agg(nspname, ',' ORDER BY nspname) FROM pg_namespace WHERE nspname NOT LIKE 'pg\\_%' AND "
        "nspname <> 'information_schema'",
        db);
  }

  nativeServerSetup setup_ = defaultNativeServerSetup();
};

// Pairs different logins with the self-schema and owner ways, compares the code of each answer and
// then confirms that the checks left the databases as they were.
TEST_F(NativeDatabaseTest, RoleMatrix) {
  const auto plain = MakeRole("NOINHERIT");
  const std::string plainDB = SelfDatabase(plain);
  const auto super = MakeRole("SUPERUSER NOINHERIT");
  const auto foreignOwner = MakeRole("NOINHERIT");
  const std::string foreignDB = SelfDatabase(foreignOwner);
  // The table belongs to the login that owns the schema, so the refusal is due to the table being
  // there and not to missing rights.
  Admin("CREATE TABLE public.inventory (x int); ALTER TABLE public.inventory OWNER TO " + foreignOwner.user, foreignDB);

  const OwnerWay fine = OwnerWayDatabase();
  const OwnerWay inherit = OwnerWayDatabase("INHERIT");
  const OwnerWay apart = OwnerWayDatabase();
  // A schema named after the owner becomes the owner's current schema under the default search
  // path, while the runtime login stays in public. This produces the mismatch that the last case
  // expects.
  Admin("CREATE SCHEMA " + apart.owner.user + " AUTHORIZATION " + apart.owner.user, apart.db);
  const auto superRuntime = super;

  struct Case {
    const char* name;
    std::string dsn;
    std::optional<nativeSchemaOwner> owner;
    std::string code;  // "" for 204
  };
  // The same superuser gets two codes: "database.setup_permissions" when it would prepare its own
  // schema, and "database.not_prepared" when it is the runtime login beside a separate owner.
  const std::vector<Case> cases = {
      {"self: plain login on an empty schema", URL(plain, plainDB), std::nullopt, ""},
      {"self: superuser", URL(super, plainDB), std::nullopt, "database.setup_permissions"},
      {"self: wrong password", URL({plain.user, "wrong"}, plainDB), std::nullopt, "database.authentication_failed"},
      {"self: foreign table in the schema", URL(foreignOwner, foreignDB), std::nullopt, "database.not_prepared"},
      {"owner: runtime login and owner", URL(fine.runtime, fine.db),
       nativeSchemaOwner{fine.owner.user, fine.owner.password}, ""},
      {"owner: owner user given with blanks", URL(fine.runtime, fine.db),
       nativeSchemaOwner{" " + fine.owner.user + " ", fine.owner.password}, ""},
      {"owner: superuser as the runtime login", URL(superRuntime, fine.db),
       nativeSchemaOwner{fine.owner.user, fine.owner.password}, "database.not_prepared"},
      {"owner: INHERIT runtime login", URL(inherit.runtime, inherit.db),
       nativeSchemaOwner{inherit.owner.user, inherit.owner.password}, "database.not_prepared"},
      {"owner: wrong runtime password", URL({fine.runtime.user, "wrong"}, fine.db),
       nativeSchemaOwner{fine.owner.user, fine.owner.password}, "database.authentication_failed"},
      {"owner: wrong owner password", URL(fine.runtime, fine.db), nativeSchemaOwner{fine.owner.user, "wrong"},
       "database.authentication_failed"},
      {"owner: different current schemas", URL(apart.runtime, apart.db),
       nativeSchemaOwner{apart.owner.user, apart.owner.password}, "database.not_prepared"},
  };
  for (const Case& c : cases) {
    Answer a = probeDatabase(setup_, {"postgres", c.dsn, c.owner, false});
    if (c.code.empty()) {
      EXPECT_EQ(a.status, 204) << c.name << ": " << a.body;
    } else {
      EXPECT_EQ(a.code, c.code) << c.name << ": " << a.body;
    }
  }
  // No check changed anything.
  EXPECT_EQ(Relations(plainDB), "0");
  EXPECT_EQ(Relations(fine.db), "0");
  // The one relation is the inventory table created above.
  EXPECT_EQ(Relations(foreignDB), "1");
}

TEST_F(NativeDatabaseTest, SelfSchemaIsCheckedThenPrepared) {
  const auto login = MakeRole("NOINHERIT");
  const std::string db = SelfDatabase(login);
  const std::string dsn = URL(login, db);

  EXPECT_EQ(probeDatabase(setup_, {"postgres", dsn, std::nullopt, false}).status, 204);
  EXPECT_EQ(Relations(db), "0");
  // An empty schema is not a prepared one.
  EXPECT_EQ(nativeServerDatabaseError(probeNativeServerDatabase(Context(), dsn, kKey)).Code(), "database.not_prepared");

  // An Error is true when it holds a failure, so ASSERT_FALSE means that the preparation
  // succeeded.
  ASSERT_FALSE(prepareNativeServerSelfSchema(Context(), dsn, kKey, true));
  Error probed = probeNativeServerDatabase(Context(), dsn, kKey);
  EXPECT_FALSE(probed) << probed.Text();
  // Prepared once, the check still passes.
  EXPECT_EQ(probeDatabase(setup_, {"postgres", dsn, std::nullopt, false}).status, 204);
  // A key the cipher refuses.
  EXPECT_TRUE(apperr::HasCode(probeNativeServerDatabase(Context(), dsn, "short"), "internal.unavailable"));
}

TEST_F(NativeDatabaseTest, OwnerWayPreparesForTheRuntimeLogin) {
  const OwnerWay w = OwnerWayDatabase();
  const nativeSchemaOwner owner{w.owner.user, w.owner.password};
  // Executes directly, because the probe route can only check.
  ASSERT_FALSE(prepareNativeServerSchema(Context(), URL(w.runtime, w.db), kKey, owner, true));
  EXPECT_NE(Relations(w.db), "0");
  EXPECT_EQ(probeDatabase(setup_, {"postgres", URL(w.runtime, w.db), owner, false}).status, 204);
  // The runtime login itself satisfies the plain runtime contract now.
  auto runtime = MustOpen(URL(w.runtime, w.db), {pg::WithSealedDSN(), pg::WithMaxConns(1)});
  ASSERT_TRUE(runtime);
  EXPECT_FALSE(runtime->VerifyRuntime(Context()));
}

TEST_F(NativeDatabaseTest, ResetRefusesARunningServerAndLeavesOnlyTheStoreSchema) {
  const auto login = MakeRole("NOINHERIT");
  const std::string db = SelfDatabase(login);
  const std::string dsn = URL(login, db);
  // The login owns the extra schema, so it has the authority to remove it, and its disappearance
  // shows that the reset really ran.
  Admin("CREATE SCHEMA archive AUTHORIZATION " + login.user +
            "; CREATE TABLE archive.old (x int); "
            "ALTER TABLE archive.old OWNER TO " +
            login.user,
        db);

  // A reset request through the route only verifies, so both schemas must still be there
  // afterwards.
  EXPECT_EQ(probeDatabase(setup_, {"postgres", dsn, std::nullopt, true}).status, 204);
  EXPECT_EQ(Schemas(db), "archive,public");

  {
    // A server running on the schema holds its runtime lock.
    auto running = MustOpen(dsn, {pg::WithSealedDSN(), pg::WithMaxConns(2), pg::WithOwnerRuntime()});
    ASSERT_TRUE(running);
    ASSERT_FALSE(running->AcquireExclusiveRuntime(Context()));
    Answer locked = probeDatabase(setup_, {"postgres", dsn, std::nullopt, true});
    EXPECT_EQ(locked.status, 409) << locked.body;
    EXPECT_EQ(locked.code, "resource.locked");
    // The check and the execution must both refuse, because a server may start between the two.
    EXPECT_TRUE(apperr::HasCode(prepareNativeServerResetSchema(Context(), dsn, kKey, true), "resource.locked"));
    // Closing the store gives up the runtime lock. The reset after this block would otherwise be
    // refused as well.
    ASSERT_FALSE(running->Close());
  }
  EXPECT_EQ(Schemas(db), "archive,public");

  // The reset removes archive and prepares public in one operation, so the probe after it passes
  // without a separate preparation.
  Error reset = prepareNativeServerResetSchema(Context(), dsn, kKey, true);
  ASSERT_FALSE(reset) << reset.Text();
  EXPECT_EQ(Schemas(db), "public");
  EXPECT_FALSE(probeNativeServerDatabase(Context(), dsn, kKey));

  // A login without authority over another role's schema may not reset.
  const auto stranger = MakeRole("NOINHERIT");
  // The new schema belongs to another role, so the same login that has just reset this database is
  // now refused, already at the check.
  Admin("CREATE SCHEMA theirs AUTHORIZATION " + stranger.user, db);
  EXPECT_EQ(probeDatabase(setup_, {"postgres", dsn, std::nullopt, true}).code, "database.reset_permissions");
}

TEST_F(NativeDatabaseTest, DiscoveryListsConnectableDatabasesInOrder) {
  const auto login = MakeRole("NOINHERIT");
  const std::string mine = SelfDatabase(login);
  const std::string closed = MakeDatabase(login.user);
  // The login owns this database, so its absence from the list must come from the connection ban
  // and not from ownership. The statement runs from "postgres", outside the database it changes.
  Admin("ALTER DATABASE " + closed + " ALLOW_CONNECTIONS false", "postgres");

  Answer a = listDatabases(setup_, {server().host + ":" + server().port, login.user, login.password});
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = json::Parse(a.body);
  ASSERT_TRUE(v);
  std::vector<std::string> names;
  for (const auto& n : v->Find("databases")->Items()) names.push_back(n.Text());
  // std::is_sorted compares bytes, so the listing has to follow byte order and not a language's
  // collation.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), mine), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "postgres"), names.end());
  for (const std::string& hidden : {closed, std::string("template0"), std::string("template1")}) {
    EXPECT_EQ(std::find(names.begin(), names.end(), hidden), names.end()) << hidden;
  }

  // Discovery hands back the raw store error, so this also covers the mapping done in the listing
  // route.
  EXPECT_EQ(listDatabases(setup_, {server().host + ":" + server().port, login.user, "wrong"}).code,
            "database.authentication_failed");
}

TEST(NativeDatabaseUnreachable, SilentServerEndsByTheConnectTimeout) {
  http::httptest::HostileListener silent(http::httptest::HostileListener::Kind::kSilent);
  // connect_timeout=1 limits the connection attempt to one second, well below the route's own
  // limit of 15 seconds.
  const std::string dsn = Sprintf("postgres://veltrano:pw@127.0.0.1:%d/pharmacy?connect_timeout=1", silent.port());

  const auto started = std::chrono::steady_clock::now();
  Answer a = probeDatabase(defaultNativeServerSetup(), {"postgres", dsn, std::nullopt, false});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(a.code, "database.unreachable") << a.body;
  // Ten seconds leaves room for a slow machine yet stays under the route's 15, so passing means
  // that the connect time-out ended the attempt.
  EXPECT_LT(took, std::chrono::seconds(10));

  // This context has no deadline, so only the connect time-out can end the call. The cause must
  // then name the database as unavailable.
  Error probed = probeNativeServerDatabase(Context(), dsn, kKey);
  ASSERT_TRUE(apperr::HasCode(probed, "database.unreachable")) << probed.Text();
  EXPECT_TRUE(errors::Is(apperr::From(probed)->Cause(), kErrNativeDatabaseUnavailable)) << probed.Text();
}

}  // namespace
}  // namespace veltrano::app
