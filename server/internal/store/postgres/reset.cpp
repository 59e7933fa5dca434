// The explicit reset and database discovery. The reset takes the first-setup lock and the runtime lock
// key of every user schema without waiting, inside one serializable transaction, so that it never runs
// beside a preparation, another reset or a running server, and commits everything or nothing.
#include "server/internal/store/postgres/reset.h"

#include "server/internal/store/postgres/internal.h"
#include "server/internal/store/postgres/ownership.h"
#include "server/internal/store/postgres/pool_config.h"
#include "server/internal/store/postgres/runtime.h"
#include "server/internal/store/postgres/schema.h"

namespace veltrano::store::postgres {
namespace {

// What the inspection hands to the reset body. All of userSchemas are locked and dropped, and only
// currentSchema is created again afterwards.
struct resetPreparationPlan {
  std::string currentSchema;
  std::vector<std::string> userSchemas;  // in name order; the current schema among them
};

// A non-waiting advisory-lock attempt; a refusal means somebody else works on the database.
Error resetPreparationLock(const Context& ctx, Querier& q, std::string_view sql, const Params& args) {
  auto r = q.QueryRow(ctx, sql, args);
  if (!r) return r.error();
  // NULL counts as a refusal just like false, so only an explicit true lets the caller go on.
  if (r->IsNull(0, 0) || !r->Bool(0, 0)) return kErrActiveRuntime;
  return Error();
}

// Reads one boolean, with NULL taken as false. Where true means refusal, as in the check for
// foreign objects, the query must therefore never yield NULL. EXISTS terms joined with OR meet
// that.
Result<bool> queryBool(const Context& ctx, Querier& q, std::string_view sql, const Params& args = {}) {
  auto r = q.QueryRow(ctx, sql, args);
  if (!r) return Fail(r.error());
  return !r->IsNull(0, 0) && r->Bool(0, 0);
}

// Decides whether the login may reset this database, using queries that change nothing, and
// returns the first refusal. kErrResetAuthority stands for missing rights or a database that is
// off limits, kErrRuntimeContract for contents or a schema name the reset does not handle. It runs
// after the first-setup lock is taken, so that no holder of that lock alters the schemas between
// the inspection and the drops.
Result<resetPreparationPlan> inspectResetPreparation(const Context& ctx, Querier& q) {
  auto admin = administrativeMembership(ctx, q);
  if (!admin) return Fail(admin.error());
  if (*admin) return Fail(kErrResetAuthority);

  // current_schema() is NULL when no schema of the search path exists. The first coalesce turns
  // that into an empty name, and the second turns the resulting NULL privilege into false, so both
  // columns lead to a refusal.
  auto state = q.QueryRow(
      ctx,
      "SELECT coalesce(current_schema()::text, ''), "
      "NOT d.datistemplate AND d.datname NOT IN ('postgres', 'template0', 'template1') AND d.datallowconn "
      "AND has_database_privilege(d.oid, 'CREATE') "
      "AND coalesce(has_schema_privilege(current_schema(), 'USAGE') AND has_schema_privilege(current_schema(), "
      "'CREATE'), false) "
      "FROM pg_database d WHERE d.datname = current_database()");
  if (!state) return Fail(state.error());
  resetPreparationPlan plan{state->Text(0, 0), {}};
  const bool eligible = !state->IsNull(0, 1) && state->Bool(0, 1);
  // The prefix test also covers temporary schemas such as pg_temp_3, which a search path can name.
  if (!eligible || plan.currentSchema.empty() || plan.currentSchema.starts_with("pg_") ||
      plan.currentSchema == "information_schema") {
    return Fail(kErrResetAuthority);
  }

  // quote_ident leaves a name alone only if it needs no quotes. For public it returns public and
  // the test passes; for Pharmacy it returns the name in double quotes, which differs, and the
  // reset is refused.
  auto plainName = queryBool(ctx, q, "SELECT quote_ident($1) = $1", {Param::Text(plan.currentSchema)});
  if (!plainName) return Fail(plainName.error());
  if (!*plainName) return Fail(kErrRuntimeContract);

  // Objects the reset would not remove cleanly.
  auto foreign = queryBool(ctx, q,
                           "SELECT EXISTS (SELECT 1 FROM pg_extension WHERE extname <> 'plpgsql') "
                           "OR EXISTS (SELECT 1 FROM pg_event_trigger) "
                           "OR EXISTS (SELECT 1 FROM pg_publication) "
                           "OR EXISTS (SELECT 1 FROM pg_subscription s JOIN pg_database d ON d.oid = s.subdbid "
                           "WHERE d.datname = current_database()) "
                           "OR EXISTS (SELECT 1 FROM pg_foreign_server) "
                           "OR EXISTS (SELECT 1 FROM pg_foreign_data_wrapper) "
                           "OR EXISTS (SELECT 1 FROM pg_replication_slots WHERE database = current_database())");
  if (!foreign) return Fail(foreign.error());
  if (*foreign) return Fail(kErrRuntimeContract);

  // Each large object must belong to a role whose privileges the login has. The right to execute
  // lo_unlink matters only if there is a large object at all, so a database without them passes
  // even when that right is missing.
  auto largeObjects = queryBool(
      ctx, q,
      "SELECT NOT EXISTS (SELECT 1 FROM pg_largeobject_metadata m WHERE NOT pg_has_role(m.lomowner, 'USAGE')) "
      "AND (NOT EXISTS (SELECT 1 FROM pg_largeobject_metadata) "
      "OR has_function_privilege('pg_catalog.lo_unlink(oid)', 'EXECUTE'))");
  if (!largeObjects) return Fail(largeObjects.error());
  if (!*largeObjects) return Fail(kErrResetAuthority);

  // The backslash makes the underscore literal in LIKE, so that a schema named pgdata is still
  // listed and only names that begin with pg_ are skipped. The loops over the plan lock and drop
  // in this name order.
  auto schemas = q.Query(ctx,
                         "SELECT n.nspname::text, pg_has_role(n.nspowner, 'USAGE') FROM pg_namespace n "
                         "WHERE n.nspname NOT LIKE 'pg\\_%' AND n.nspname <> 'information_schema' ORDER BY n.nspname");
  if (!schemas) return Fail(schemas.error());
  for (int i = 0; i < schemas->size(); ++i) {
    // One schema the login has no owner's rights on refuses the whole reset, because a partial
    // drop would not leave a fresh database.
    if (!schemas->Bool(i, 1)) return Fail(kErrResetAuthority);
    plan.userSchemas.push_back(schemas->Text(i, 0));
  }
  return plan;
}

// The check and the reset share the locks and the inspection, so the check meets the same refusals
// up to the point where the drops begin.
Error resetBody(Store& s, const Context& ctx, bool reset) {
  auto tx = Tx::Begin(ctx, *s.db()->pool, TxOptions{"serializable", !reset});
  if (!tx) return tx.error();
  Querier& q = **tx;
  // A preparation or another reset is running.
  if (Error e = resetPreparationLock(ctx, q, "SELECT pg_try_advisory_xact_lock(hashtextextended($1, 0))",
                                     {Param::Text(kFirstSetupLockKey)})) {
    return e;
  }
  auto plan = inspectResetPreparation(ctx, q);
  if (!plan) return plan.error();
  // A server runs on one of the schemas; holding the keys also keeps servers off them until the end.
  for (const auto& schema : plan->userSchemas) {
    // The key is the prefix, the database name, a colon and the schema. For schema side in
    // database shop it ends in shop:side. The database name keeps servers on equally named schemas
    // of other databases from colliding. The text must be built exactly as a server builds it, or
    // the two would not exclude each other.
    if (Error e = resetPreparationLock(
            ctx, q, "SELECT pg_try_advisory_xact_lock(hashtextextended($1 || current_database() || ':' || $2, 0))",
            {Param::Text(kRuntimeLockKeyPrefix), Param::Text(schema)})) {
      return e;
    }
  }
  // The advisory locks belong to the transaction, so the rollback also releases them. A passed
  // check reserves nothing for a later reset, which therefore inspects again.
  if (!reset) {
    (*tx)->Rollback();
    return Error();
  }

  for (const auto& schema : plan->userSchemas) {
    // An identifier cannot be a bound parameter, so it is quoted into the statement. Only the
    // current schema was checked for a plain name; the others may need the quotes.
    if (auto r = q.Exec(ctx, "DROP SCHEMA " + quoteIdentifier(schema) + " CASCADE"); !r) return r.error();
  }
  // Large objects belong to no schema, so dropping the schemas leaves them behind.
  if (auto r = q.Exec(ctx, "SELECT lo_unlink(oid) FROM pg_largeobject_metadata"); !r) return r.error();
  const std::string quoted = quoteIdentifier(plan->currentSchema);
  if (auto r = q.Exec(ctx, "CREATE SCHEMA " + quoted); !r) return r.error();
  // The third argument limits the setting to this transaction. Until the commit, unqualified names
  // resolve in the new schema, and the pooled connection does not keep the change.
  if (auto r = q.Query(ctx, "SELECT set_config('search_path', $1, true)", {Param::Text(quoted)}); !r) {
    return r.error();
  }
  // Preparation and verification come before the commit, so a failure in either also discards the
  // drops and the old contents stay.
  if (Error e = initializeSchema(ctx, q)) return e;
  if (Error e = verifyRuntimeState(ctx, q, true)) return e;
  return (*tx)->Commit(ctx);
}

// The common body of the check and the reset.
Error resetPreparation(Store& s, const Context& ctx, bool reset) {
  const auto& db = s.db();
  // Tested before any connection is used. The store must have been opened for the owner runtime,
  // without an application role, and must not be bound to a transaction, since the body begins its
  // own on the pool.
  if (!db || !db->ownerRuntime || !db->appRole.empty() || s.BoundToTransaction()) return kErrResetAuthority;
  auto own = db->ownership->current();
  // Closed is asked before owner, so a closed store reports that it is unavailable. A store that
  // owns the runtime itself is turned away here, without trying the locks.
  if (own.closed) return kErrExclusiveRuntimeUnavailable;
  if (own.owner) return kErrActiveRuntime;
  if (Error e = ctx.Err()) return e;
  Error err = resetBody(s, ctx, reset);
  // A privilege the server refuses on the way is a lack of authority as well.
  if (hasSQLState(err, "42501")) return kErrResetAuthority;
  return err;
}

// What the server says when it rejects a login: libpq keeps no SQLSTATE for failures while connecting,
// only the server's text.
bool rejectedLoginText(std::string_view text) {
  // The message about a missing role has the role's name in its middle, so its beginning and its
  // end are searched for separately and both must occur.
  return text.find(" authentication failed for user ") != std::string_view::npos ||
         text.find("no pg_hba.conf entry for ") != std::string_view::npos ||
         (text.find("FATAL:  role \"") != std::string_view::npos &&
          text.find("\" does not exist") != std::string_view::npos);
}

}  // namespace

Error Store::VerifyResetPreparation(const Context& ctx) { return resetPreparation(*this, ctx, false); }

Error Store::ResetAndPrepareSelfRuntime(const Context& ctx) { return resetPreparation(*this, ctx, true); }

// Looks for the SQLSTATE first and falls back to the text of connection errors. An empty error
// passes through unchanged.
Error classifyCatalogueError(Error err) {
  if (!err) return err;
  bool rejected = hasSQLState(err, "28P01") || hasSQLState(err, "28000");
  if (!rejected) {
    rejected = errors::Walk(err, [](const Error& e) {
      // Only connection errors are judged by their text, so another error that happens to quote
      // such words is not taken for a refused login.
      return dynamic_cast<const ConnError*>(e.node()) != nullptr && rejectedLoginText(e.node()->Message());
    });
  }
  if (!rejected) return err;
  // Only the sentinel is wrapped. The original error goes in as text, so its SQLSTATE can no
  // longer be found in the result.
  return errors::Errorf("%w: %s", kErrAuthenticationFailed, err.Text());
}

// Opens a pool of one connection for a single query and closes it again. A string that cannot be
// parsed fails before any connection is attempted and is not classified as a refused login.
Result<std::vector<std::string>> discoverDatabases(const Context& ctx, std::string_view connString, bool strict) {
  auto cfg = parsePoolConfig(connString, strict);
  if (!cfg) return Fail(errors::Errorf("postgres: catalogue connection string: %w", cfg.error()));
  cfg->conn.Set("application_name", "veltrano-setup");
  cfg->max_conns = 1;
  Pool pool(std::move(*cfg));
  // Declared after the pool and so destroyed before it: the pool is closed on each return below,
  // including the one for a failed query.
  struct closer {
    Pool& p;
    ~closer() { p.Close(); }
  } closeAtEnd{pool};
  auto rows = pool.Query(
      ctx, "SELECT datname::text FROM pg_database WHERE datallowconn AND NOT datistemplate ORDER BY datname");
  if (!rows) return Fail(classifyCatalogueError(rows.error()));
  std::vector<std::string> names;
  for (int i = 0; i < rows->size(); ++i) names.push_back(rows->Text(i, 0));
  return names;
}

}  // namespace veltrano::store::postgres
