// The runtime contract: preparing a database for it (two logins, or one that owns its schema) and
// verifying it at every start. Verification runs in a serializable read-only transaction that is always
// rolled back; preparation commits everything or nothing.
#include "server/internal/store/postgres/runtime.h"

#include <array>
#include <optional>

#include "base/panic.h"
#include "server/internal/store/postgres/internal.h"
#include "server/internal/store/postgres/ownership.h"
#include "server/internal/store/postgres/schema.h"

namespace veltrano::store::postgres {
namespace {

// Yields NULL when the login has no current schema. Comparisons with it then match no row, so the
// catalog queries below find nothing rather than objects of another schema.
constexpr std::string_view kCurrentSchema = "(SELECT oid FROM pg_namespace WHERE nspname = current_schema())";

// $1 names a role by its identifier; NULL stands for the current login.
constexpr std::string_view kPrincipal = "coalesce($1::oid, (SELECT oid FROM pg_roles WHERE rolname = current_user))";

// mutableRows decides whether UPDATE and DELETE must be held or must be absent.
struct contractTable {
  std::string_view name;
  bool mutableRows;
};
constexpr std::array<contractTable, 3> kContractTables = {
    {{"documents", true}, {"document_index", true}, {"journal", false}}};

// An empty role becomes SQL NULL, which the coalesce in kPrincipal turns into the current login;
// one query text thus serves both the setup login and the running one.
Param principal(std::optional<std::int64_t> role) { return role ? Param::Int(*role) : Param::Null(); }

// Member (whatever INHERIT says) of a role with an administrative attribute, or of one that may create in
// the current database or in any schema, or that owns a relation of the current schema.
Result<bool> exposed(const Context& ctx, Querier& q, std::optional<std::int64_t> role) {
  // The set m contains the role itself as well as the roles it belongs to. Membership without
  // INHERIT counts because such a role can still be taken on with SET ROLE. The text is built
  // once, on the first call.
  static const std::string sql =
      "WITH m AS (SELECT r.oid, r.rolsuper, r.rolbypassrls, r.rolcreatedb, r.rolcreaterole, r.rolreplication "
      "FROM pg_roles r WHERE pg_has_role(" +
      std::string(kPrincipal) +
      ", r.oid, 'MEMBER')) "
      "SELECT EXISTS (SELECT 1 FROM m WHERE m.rolsuper OR m.rolbypassrls OR m.rolcreatedb OR m.rolcreaterole "
      "OR m.rolreplication) "
      "OR EXISTS (SELECT 1 FROM m WHERE has_database_privilege(m.oid, current_database(), 'CREATE')) "
      "OR EXISTS (SELECT 1 FROM m CROSS JOIN pg_namespace n WHERE has_schema_privilege(m.oid, n.oid, 'CREATE')) "
      "OR EXISTS (SELECT 1 FROM m JOIN pg_class c ON c.relowner = m.oid WHERE c.relnamespace = " +
      std::string(kCurrentSchema) + ")";
  auto r = q.QueryRow(ctx, sql, {principal(role)});
  if (!r) return Fail(r.error());
  // A NULL answer counts as exposed, so an unclear result leads to refusal.
  return r->IsNull(0, 0) || r->Bool(0, 0);
}

struct tablePrivileges {
  bool select = false, insert = false, update = false, del = false;
  bool truncate = false, trigger = false, references = false;
};

// Returns one row even if the table is missing: its oid is then NULL, has_table_privilege gives
// NULL and coalesce makes it false. A missing table thus looks like one without privileges and
// fails the callers' SELECT test.
Result<tablePrivileges> privilegesOn(const Context& ctx, Querier& q, std::optional<std::int64_t> role,
                                     std::string_view table) {
  static const std::string sql = [] {
    std::string s = "SELECT ";
    // The order fixes the result columns 0 to 6 and must match the order in which tablePrivileges
    // is filled below.
    const char* kinds[] = {"SELECT", "INSERT", "UPDATE", "DELETE", "TRUNCATE", "TRIGGER", "REFERENCES"};
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
      if (i > 0) s += ", ";
      s += "coalesce(has_table_privilege(" + std::string(kPrincipal) + ", t.oid, '" + kinds[i] + "'), false)";
    }
    s += " FROM (SELECT (SELECT c.oid FROM pg_class c WHERE c.relname = $2 AND c.relnamespace = " +
         std::string(kCurrentSchema) + ") AS oid) t";
    return s;
  }();
  auto r = q.QueryRow(ctx, sql, {principal(role), Param::Text(table)});
  if (!r) return Fail(r.error());
  return tablePrivileges{r->Bool(0, 0), r->Bool(0, 1), r->Bool(0, 2), r->Bool(0, 3),
                         r->Bool(0, 4), r->Bool(0, 5), r->Bool(0, 6)};
}

// SELECT and INSERT; UPDATE and DELETE exactly when the table is mutable; never TRUNCATE, TRIGGER or
// REFERENCES.
Error exactPrivileges(const Context& ctx, Querier& q, std::optional<std::int64_t> role) {
  for (const auto& t : kContractTables) {
    auto p = privilegesOn(ctx, q, role, t.name);
    // A failed query ends in the same error as a wrong privilege; its cause is not passed on.
    if (!p) return kErrRuntimeContract;
    // For the journal mutableRows is false, so holding UPDATE or DELETE is an error; for documents
    // and document_index lacking either one is. Extra rights are refused just like missing ones.
    if (!p->select || !p->insert || p->update != t.mutableRows || p->del != t.mutableRows || p->truncate ||
        p->trigger || p->references) {
      return kErrRuntimeContract;
    }
  }
  return Error();
}

// What the owner of the tables holds at least; nothing else is examined.
Error ownerPrivileges(const Context& ctx, Querier& q) {
  for (const auto& t : kContractTables) {
    auto p = privilegesOn(ctx, q, std::nullopt, t.name);
    if (!p) return kErrRuntimeContract;
    // Extra rights are tolerated here, since an owner holds them by default: for the journal just
    // SELECT and INSERT are asked, and a held UPDATE does not matter.
    if (!p->select || !p->insert || (t.mutableRows && (!p->update || !p->del))) return kErrRuntimeContract;
  }
  return Error();
}

// The four baseline tables and the two trigger functions exist and the login owns each of them.
Result<bool> ownsExactlyBaseline(const Context& ctx, Querier& q) {
  // Existence and ownership are counted apart: a missing table makes the first count 3, a table of
  // another owner makes the second one 3. Fixing the argument count to 0 keeps overloads with the
  // same name out of the count.
  static const std::string sql =
      "WITH me AS (SELECT oid FROM pg_roles WHERE rolname = current_user), "
      "t AS (SELECT c.relowner FROM pg_class c WHERE c.relnamespace = " +
      std::string(kCurrentSchema) +
      " AND c.relkind = 'r' AND c.relname IN ('documents', 'document_index', 'journal', 'schema_migrations')), "
      "f AS (SELECT p.proowner FROM pg_proc p WHERE p.pronamespace = " +
      std::string(kCurrentSchema) +
      " AND p.proname IN ('refuse_journal_change', 'journal_seq_is_contiguous') AND p.pronargs = 0 "
      "AND p.prorettype = 'trigger'::regtype) "
      "SELECT (SELECT count(*) FROM t) = 4 AND (SELECT count(*) FROM t WHERE relowner = (SELECT oid FROM me)) = 4 "
      "AND (SELECT count(*) FROM f) = 2 AND (SELECT count(*) FROM f WHERE proowner = (SELECT oid FROM me)) = 2";
  auto r = q.QueryRow(ctx, sql);
  if (!r) return Fail(r.error());
  return !r->IsNull(0, 0) && r->Bool(0, 0);
}

// Exactly one ledger row: version 3 with the baseline checksum.
bool ledgerMatches(const Context& ctx, Querier& q) {
  // A failed read counts as a mismatch. The size is tested before begin() is used, so an empty
  // ledger is not dereferenced.
  auto applied = appliedMigrations(ctx, q);
  return applied && applied->size() == 1 && applied->begin()->first == kSchemaVersion &&
         applied->begin()->second == schemaChecksum();
}

struct schemaAccess {
  std::string name;  // empty when the login has no current schema
  bool create = false;
};

// current_schema() is NULL when no schema of the search path exists; this is reported as an empty
// name and not as an error, so the callers choose which error fits.
Result<schemaAccess> currentSchemaAccess(const Context& ctx, Querier& q) {
  auto r = q.QueryRow(
      ctx, "SELECT current_schema()::text, coalesce(has_schema_privilege(current_schema(), 'CREATE'), false)");
  if (!r) return Fail(r.error());
  if (r->IsNull(0, 0)) return schemaAccess{};
  return schemaAccess{r->Text(0, 0), r->Bool(0, 1)};
}

// needsInit is true for an empty schema that must still be initialized, and false for one that
// passed the full check.
struct preparation {
  std::string schema;
  bool needsInit = false;
};

Error verifyPreparedRuntimeRole(const Context& ctx, Querier& q, std::int64_t role) {
  // verifySchema returns an Error, so a true value here means failure.
  if (verifySchema(ctx, q)) return kErrRuntimeContract;
  if (!ledgerMatches(ctx, q)) return kErrRuntimeContract;
  // The ledger is not among kContractTables, so its SELECT is asked for separately; the role needs
  // it to read the ledger when it verifies itself at start.
  auto ledger = privilegesOn(ctx, q, role, "schema_migrations");
  if (!ledger || !ledger->select) return kErrRuntimeContract;
  return exactPrivileges(ctx, q, role);
}

// The setup login's view: may it prepare, or has it prepared, the current schema for the role?
Result<preparation> verifyPreparation(const Context& ctx, Querier& q, std::string_view appRole) {
  // CREATE is required of the setup login even when the schema turns out to be prepared already,
  // because this test runs before the ledger is looked at.
  auto access = currentSchemaAccess(ctx, q);
  if (!access || access->name.empty() || !access->create) return Fail(kErrRuntimeContract);

  // The role must be able to log in, must not inherit, and needs CONNECT and USAGE before setup
  // begins.
  static const std::string eligibleSQL =
      "SELECT r.oid, r.rolcanlogin AND NOT r.rolinherit "
      "AND has_database_privilege(r.oid, current_database(), 'CONNECT') "
      "AND coalesce(has_schema_privilege(r.oid, " +
      std::string(kCurrentSchema) + ", 'USAGE'), false) FROM pg_roles r WHERE r.rolname = $1";
  // Query allows for no row at all, so an unknown role name ends in the contract error.
  auto role = q.Query(ctx, eligibleSQL, {Param::Text(appRole)});
  if (!role || role->empty() || !role->Bool(0, 1)) return Fail(kErrRuntimeContract);
  const std::int64_t roleID = role->Int(0, 0);

  // Checked before anything is created, so that no tables are set up for a role with too much
  // power.
  auto isExposed = exposed(ctx, q, roleID);
  if (!isExposed || *isExposed) return Fail(kErrRuntimeContract);

  auto ledger = ledgerExists(ctx, q);
  if (!ledger) return Fail(kErrRuntimeContract);
  if (*ledger) {
    if (Error e = verifyPreparedRuntimeRole(ctx, q, roleID)) return Fail(e);
    return preparation{access->name, false};
  }
  // Without a ledger the schema must hold nothing, so objects of unknown origin are not adopted.
  auto empty = schemaIsEmpty(ctx, q);
  if (!empty || !*empty) return Fail(kErrRuntimeContract);
  return preparation{access->name, true};
}

// The owner-runtime login's view of its own schema.
Result<bool> verifySelfPreparation(const Context& ctx, Querier& q) {
  auto admin = administrativeMembership(ctx, q);
  if (!admin) return Fail(admin.error());
  if (Error e = VerifyOwnerRuntimeAuthority(*admin)) return Fail(e);
  auto access = currentSchemaAccess(ctx, q);
  if (!access) return Fail(access.error());
  if (access->name.empty()) return Fail(kErrSetupPermissions);
  auto ledger = ledgerExists(ctx, q);
  if (!ledger) return Fail(ledger.error());
  if (*ledger) {
    // A prepared schema gets the same check as at start, and CREATE is not asked for, since
    // nothing is left to create.
    if (Error e = verifyRuntimeState(ctx, q, true)) return Fail(e);
    return false;
  }
  auto empty = schemaIsEmpty(ctx, q);
  if (!empty) return Fail(empty.error());
  if (!*empty) return Fail(kErrRuntimeContract);
  if (!access->create) return Fail(kErrSetupPermissions);
  return true;
}

// Gives the callbacks of InTx the querier of the open transaction, so that their statements commit
// or roll back together. A store without a transaction is a programming error and panics.
Querier& boundQuerier(store::Store& bound) {
  auto* s = dynamic_cast<Store*>(&bound);
  if (s == nullptr || s->Transaction() == nullptr) Panicf("postgres: the transaction has no querier");
  return *s->Transaction();
}

}  // namespace

bool hasSQLState(const Error& err, std::string_view code) {
  // Walks the error instead of looking at its top, so a PgError that was wrapped on the way is
  // still found.
  return errors::Walk(err, [&](const Error& e) {
    const auto* pg = dynamic_cast<const PgError*>(e.node());
    return pg != nullptr && pg->code == code;
  });
}

// Looks at role attributes alone, for the login and the roles it belongs to. Rights to create and
// ownership belong to exposed, because an owner runtime legitimately has them.
Result<bool> administrativeMembership(const Context& ctx, Querier& q) {
  auto r = q.QueryRow(ctx,
                      "SELECT EXISTS (SELECT 1 FROM pg_roles r WHERE pg_has_role(current_user, r.oid, 'MEMBER') "
                      "AND (r.rolsuper OR r.rolbypassrls OR r.rolcreatedb OR r.rolcreaterole OR r.rolreplication))");
  if (!r) return Fail(r.error());
  return r->Bool(0, 0);
}

Error verifyRuntimeState(const Context& ctx, Querier& q, bool owner) {
  if (owner) {
    auto admin = administrativeMembership(ctx, q);
    if (!admin) return admin.error();
    if (Error e = VerifyOwnerRuntimeAuthority(*admin)) return e;
  }
  // An owner that holds its tables is exposed by definition, as exposed counts ownership in the
  // current schema. This is forgiven only in owner mode and only if the login owns the whole
  // baseline.
  auto isExposed = exposed(ctx, q, std::nullopt);
  if (!isExposed) return kErrRuntimeContract;
  if (*isExposed) {
    if (!owner) return kErrRuntimeContract;
    auto owns = ownsExactlyBaseline(ctx, q);
    if (!owns || !*owns) return kErrRuntimeContract;
  }
  if (verifySchema(ctx, q)) return kErrRuntimeContract;
  if (!ledgerMatches(ctx, q)) return kErrRuntimeContract;
  // An owner login that is not exposed falls under the exact rules, like an ordinary app login.
  return *isExposed ? ownerPrivileges(ctx, q) : exactPrivileges(ctx, q, std::nullopt);
}

Result<std::string> Store::CurrentSchema(const Context& ctx) {
  auto r = db_->pool->QueryRow(ctx, "SELECT current_schema()::text");
  if (!r) return Fail(r.error());
  if (r->IsNull(0, 0)) return Fail(kErrRuntimeContract);
  return r->Text(0, 0);
}

Result<std::string> Store::VerifyPreparation(const Context& ctx, std::string_view appRole) {
  // Refused inside a transaction, as this opens its own on the pool, and for a store configured
  // with an app role.
  if (tx_ || !db_->appRole.empty()) return Fail(kErrRuntimeContract);
  auto tx = Tx::Begin(ctx, *db_->pool, TxOptions{"serializable", true});
  if (!tx) return Fail(tx.error());
  // The result holds its own copy of the schema name, so it can be read after the rollback.
  auto prep = verifyPreparation(ctx, **tx, appRole);
  (*tx)->Rollback();
  if (!prep) return Fail(prep.error());
  return prep->schema;
}

Result<std::string> Store::PrepareRuntime(const Context& ctx, std::string_view appRole) {
  if (tx_ || !db_->appRole.empty()) return Fail(kErrRuntimeContract);
  std::string schema;
  Error err = InTx(ctx, [&](store::Store& bound) -> Error {
    Querier& q = boundQuerier(bound);
    // Taken before the first look at the schema, so that concurrent setups take turns and do not
    // both try to initialize it.
    if (Error e = advisoryXactLock(ctx, q, kFirstSetupLockKey)) return e;
    auto prep = verifyPreparation(ctx, q, appRole);
    if (!prep) return prep.error();
    schema = prep->schema;
    if (!prep->needsInit) return Error();
    // The cause is dropped: a contract failure carries no detail.
    if (initializeSchema(ctx, q) || grant(ctx, q, appRole)) return kErrRuntimeContract;
    // Checks the result inside the same transaction; if the new state does not satisfy the
    // contract, the error rolls back tables and grants together.
    auto again = verifyPreparation(ctx, q, appRole);
    return again ? Error() : again.error();
  });
  if (err) return Fail(err);
  return schema;
}

Error Store::VerifyRuntime(const Context& ctx) {
  if (tx_ || !db_->appRole.empty()) return kErrRuntimeContract;
  // Comes before the transaction, and its error is returned as it is, while a failed begin below
  // becomes the contract error.
  if (Error e = AssertOwnedRuntime(ctx)) return e;
  auto tx = Tx::Begin(ctx, *db_->pool, TxOptions{"serializable", true});
  if (!tx) return kErrRuntimeContract;
  Error err = verifyRuntimeState(ctx, **tx, db_->ownerRuntime);
  (*tx)->Rollback();
  return err;
}

Error Store::VerifySelfPreparation(const Context& ctx) {
  if (!db_->ownerRuntime || tx_ || !db_->appRole.empty()) return kErrRuntimeContract;
  if (Error e = AssertOwnedRuntime(ctx)) return e;
  auto tx = Tx::Begin(ctx, *db_->pool, TxOptions{"serializable", true});
  if (!tx) return tx.error();
  auto needsInit = verifySelfPreparation(ctx, **tx);
  (*tx)->Rollback();
  // Tests whether there is a result, not its value: an empty schema and a prepared one both count
  // as success.
  return needsInit ? Error() : needsInit.error();
}

Error Store::PrepareSelfRuntime(const Context& ctx) {
  if (!db_->ownerRuntime || tx_ || !db_->appRole.empty()) return kErrRuntimeContract;
  return InTx(ctx, [&](store::Store& bound) -> Error {
    Querier& q = boundQuerier(bound);
    if (Error e = advisoryXactLock(ctx, q, kFirstSetupLockKey)) return e;
    auto needsInit = verifySelfPreparation(ctx, q);
    if (!needsInit) return needsInit.error();
    // Running the preparation again on a prepared schema changes nothing and succeeds.
    if (!*needsInit) return Error();
    if (Error e = initializeSchema(ctx, q)) {
      // SQLSTATE 42501 is PostgreSQL's insufficient_privilege. It can still occur after the CREATE
      // test passed, and is reported as a permission problem; other errors keep their cause.
      return hasSQLState(e, "42501") ? kErrSetupPermissions : e;
    }
    // The fresh schema must pass the same check as at start before the transaction may commit.
    return verifyRuntimeState(ctx, q, true);
  });
}

}  // namespace veltrano::store::postgres
