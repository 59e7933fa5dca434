/*
 * Builds the database schema from fixed SQL statements and checks that a complete one is present.
 * initializeSchema fills an empty schema with the ledger table and the baseline, then records the
 * version with a checksum of the baseline texts; grant gives a separate role its privileges, and
 * verifySchema compares the catalogue with the expected names. Tables are named without a schema
 * and catalogue queries use current_schema(), so the search path of the connection decides where
 * everything happens. Nothing here begins or commits a transaction: atomic setup and the lifetime
 * of the advisory lock depend on the caller.
 */
#include "server/internal/store/postgres/schema.h"

#include <algorithm>
#include <array>
#include <vector>

#include <openssl/evp.h>

#include "base/codec.h"
#include "base/panic.h"

namespace veltrano::store::postgres {
namespace {

// ---- the frozen texts: any change here changes the checksum of every existing database ----

constexpr std::string_view kLedger = R"(CREATE TABLE IF NOT EXISTS schema_migrations (
    version integer NOT NULL PRIMARY KEY,
    checksum text NOT NULL,
    applied_at timestamptz NOT NULL DEFAULT now()
))";

// The order matters: documents comes before the foreign key that refers to it, and each function
// before its trigger. Whitespace is hashed too, so even reformatting changes the checksum. With a
// tenant's highest journal seq at 4 only 5 is accepted, and an empty journal starts at 1. The
// append-only trigger works per statement, which TRUNCATE requires, and so it also refuses an
// UPDATE that matches no row. In the policies an unset or empty app.tenant becomes null, which
// equals no tenant, so no row is visible or writable.
constexpr std::array<std::string_view, 19> kBaseline = {
    R"(CREATE TABLE documents (
    tenant text NOT NULL,
    collection text NOT NULL,
    id text NOT NULL,
    payload bytea NOT NULL,
    version bigint NOT NULL CHECK (version > 0),
    created_at timestamptz NOT NULL,
    updated_at timestamptz NOT NULL,
    CONSTRAINT documents_pkey PRIMARY KEY (tenant, collection, id)
))",
    R"(CREATE INDEX documents_by_age ON documents (tenant, collection, created_at, id))",
    R"(CREATE TABLE document_index (
    tenant text NOT NULL,
    collection text NOT NULL,
    id text NOT NULL,
    field text NOT NULL,
    token text NOT NULL,
    CONSTRAINT document_index_pkey PRIMARY KEY (tenant, collection, id, field, token),
    CONSTRAINT document_index_document_fkey FOREIGN KEY (tenant, collection, id)
        REFERENCES documents (tenant, collection, id) ON DELETE CASCADE
))",
    R"(CREATE INDEX document_index_lookup ON document_index (tenant, collection, field, token))",
    R"(CREATE TABLE journal (
    tenant text NOT NULL,
    seq bigint NOT NULL CHECK (seq > 0),
    ref_token text NOT NULL,
    payload bytea NOT NULL,
    prev_hash bytea NOT NULL CHECK (octet_length(prev_hash) = 32),
    hash bytea NOT NULL CHECK (octet_length(hash) = 32),
    created_at timestamptz NOT NULL,
    CONSTRAINT journal_pkey PRIMARY KEY (tenant, seq)
))",
    R"(CREATE FUNCTION refuse_journal_change() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'journal is append-only: entries are never modified or deleted'
        USING ERRCODE = '23514';
END;
$$)",
    R"(CREATE TRIGGER journal_append_only
    BEFORE UPDATE OR DELETE OR TRUNCATE ON journal
    FOR EACH STATEMENT EXECUTE FUNCTION refuse_journal_change())",
    R"(CREATE FUNCTION journal_seq_is_contiguous() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    expected bigint;
BEGIN
    SELECT coalesce(max(seq), 0) + 1 INTO expected FROM journal WHERE tenant = NEW.tenant;
    IF NEW.seq IS DISTINCT FROM expected THEN
        RAISE EXCEPTION 'journal seq must continue the chain without gaps: got %, expected %', NEW.seq, expected
            USING ERRCODE = '23514';
    END IF;
    RETURN NEW;
END;
$$)",
    R"(CREATE TRIGGER journal_seq_contiguous
    BEFORE INSERT ON journal
    FOR EACH ROW EXECUTE FUNCTION journal_seq_is_contiguous())",
    R"(ALTER TABLE documents ENABLE ROW LEVEL SECURITY)",
    R"(ALTER TABLE documents FORCE ROW LEVEL SECURITY)",
    R"(ALTER TABLE document_index ENABLE ROW LEVEL SECURITY)",
    R"(ALTER TABLE document_index FORCE ROW LEVEL SECURITY)",
    R"(ALTER TABLE journal ENABLE ROW LEVEL SECURITY)",
    R"(ALTER TABLE journal FORCE ROW LEVEL SECURITY)",
    // After a transaction that set it, the setting reads '' in the same session: that is no tenant either.
    R"(CREATE POLICY tenant_isolation ON documents AS PERMISSIVE FOR ALL TO PUBLIC
    USING (tenant = nullif(current_setting('app.tenant', true), ''))
    WITH CHECK (tenant = nullif(current_setting('app.tenant', true), '')))",
    R"(CREATE POLICY tenant_isolation ON document_index AS PERMISSIVE FOR ALL TO PUBLIC
    USING (tenant = nullif(current_setting('app.tenant', true), ''))
    WITH CHECK (tenant = nullif(current_setting('app.tenant', true), '')))",
    R"(CREATE POLICY tenant_isolation ON journal AS PERMISSIVE FOR ALL TO PUBLIC
    USING (tenant = nullif(current_setting('app.tenant', true), ''))
    WITH CHECK (tenant = nullif(current_setting('app.tenant', true), '')))",
    R"(CREATE INDEX journal_by_ref ON journal (tenant, ref_token, seq DESC))",
};

// ---- what a complete schema holds ----

constexpr std::array<std::string_view, 4> kTables = {"documents", "document_index", "journal", "schema_migrations"};
constexpr std::array<std::string_view, 2> kIndexes = {"documents_by_age", "document_index_lookup"};
// The ledger is not among them: it has no tenant column, and the baseline puts no policy on it.
constexpr std::array<std::string_view, 3> kSecuredTables = {"documents", "document_index", "journal"};

// The names that one table must have. Further names found on the table are accepted.
struct Expected {
  std::string_view table;
  std::vector<std::string_view> names;
};
// Built once, on the first call. The views point at string literals, so they stay valid for the
// life of the program.
const std::vector<Expected>& ExpectedPolicies() {
  static const std::vector<Expected> v = {
      {"documents", {"tenant_isolation"}}, {"document_index", {"tenant_isolation"}}, {"journal", {"tenant_isolation"}}};
  return v;
}
const std::vector<Expected>& ExpectedTriggers() {
  static const std::vector<Expected> v = {{"journal", {"journal_append_only", "journal_seq_contiguous"}}};
  return v;
}

// Null when the connection has no current schema, and a comparison with null matches no row.
constexpr std::string_view kCurrentSchemaOID = "(SELECT oid FROM pg_namespace WHERE nspname = current_schema())";

// For example, "a" and "b" give "a, b", and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

bool Contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Lists what was found beside what is missing, for example "index documents_by_age is missing
// (found documents_pkey, journal_pkey)", so a wrong search path is easy to recognise.
Error Incomplete(std::string_view kind, std::string_view name, const std::vector<std::string>& found) {
  return errors::Errorf("postgres: schema is incomplete: %s %s is missing (found %s)", kind, name, Joined(found));
}

// Reads the first column only. Callers cast it to text because catalogue names have a type of
// their own, and %w keeps the server error in the chain.
Result<std::vector<std::string>> Names(const Context& ctx, Querier& q, std::string_view sql) {
  auto rows = q.Query(ctx, sql);
  if (!rows) return Fail(errors::Errorf("postgres: read schema: %w", rows.error()));
  std::vector<std::string> out;
  for (int i = 0; i < rows->size(); ++i) out.push_back(rows->Text(i, 0));
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;
// Like Names, but for queries whose first column is the table and whose second is the object on
// it.
Result<Pairs> NamePairs(const Context& ctx, Querier& q, std::string_view sql) {
  auto rows = q.Query(ctx, sql);
  if (!rows) return Fail(errors::Errorf("postgres: read schema: %w", rows.error()));
  Pairs out;
  for (int i = 0; i < rows->size(); ++i) out.emplace_back(rows->Text(i, 0), rows->Text(i, 1));
  return out;
}

// Each expected name of each table among the pairs read from the catalogue.
Error CheckPairs(const Pairs& found, const std::vector<Expected>& expected, std::string_view kind) {
  // Stops at the first missing name. A table with no pairs at all gets an empty list, so its first
  // expected name is reported.
  for (const Expected& e : expected) {
    std::vector<std::string> names;
    for (const auto& [table, name] : found) {
      if (table == e.table) names.push_back(name);
    }
    for (std::string_view want : e.names) {
      // kind and the table name are joined without a separator, so kind has to end in a space:
      // "policy on " and "journal" become "policy on journal".
      if (!Contains(names, want)) return Incomplete(std::string(kind) + std::string(e.table), want, names);
    }
  }
  return Error();
}

// Hashes the baseline statements in order with SHA-256. The zero byte after each one marks its
// end: without it "ab", "c" and "a", "bc" would give the same sum.
std::string Checksum() {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestInit_ex(md, EVP_sha256(), nullptr) != 1) Panicf("postgres.schemaChecksum: no SHA-256");
  const char zero = '\0';
  for (std::string_view s : kBaseline) {
    EVP_DigestUpdate(md, s.data(), s.size());
    EVP_DigestUpdate(md, &zero, 1);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out, &n);
  EVP_MD_CTX_free(md);
  // The length is passed explicitly because a digest may contain zero bytes. Its 32 bytes become
  // 64 hexadecimal characters.
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

}  // namespace

std::string_view ledgerStatement() { return kLedger; }
std::span<const std::string_view> baselineStatements() { return kBaseline; }

// Computed on the first call and kept, since the statements cannot change while the program runs.
std::string schemaChecksum() {
  static const std::string sum = Checksum();
  return sum;
}

// Looks for the words in the message text and returns an empty string for other errors or none, so
// callers can append the result unconditionally. The hint brings its own blank line.
std::string roleHint(const Error& err) {
  if (!err || err.Text().find("permission denied") == std::string::npos) return "";
  return "\n\nThis command creates tables and must connect as the role that owns them (veltrano_owner in "
         "docker/db-init), not as the application role the server runs with.";
}

// Needed where a name cannot be a query parameter, as in GRANT. A quote inside the name is
// doubled, so a"b becomes "a""b", and quoting also preserves upper case.
std::string quoteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // A PostgreSQL identifier cannot contain a zero byte, so it is dropped.
    if (c == '\0') continue;
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Waits until the lock is free. PostgreSQL releases it when the transaction ends, so call this
// inside one: otherwise the lock is gone as soon as the statement finishes. The key is hashed to
// 64 bits, and two keys with the same hash would merely wait for each other.
Error advisoryXactLock(const Context& ctx, Querier& q, std::string_view key) {
  auto r = q.Query(ctx, "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {Param::Text(key)});
  return r ? Error() : r.error();
}

Error requireSchema(const Context& ctx, Querier& q, std::string_view schema) {
  // An empty name means that no particular schema was asked for, so there is nothing to look up.
  if (schema.empty()) return Error();
  auto r = q.QueryRow(ctx, "SELECT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = $1)", {Param::Text(schema)});
  if (!r) return errors::Errorf("postgres: look for schema %q: %w", schema, r.error());
  // Shows only that the schema exists. The catalogue lists it even to a role that has no
  // privileges on it.
  if (!r->Bool(0, 0)) {
    return errors::Errorf("postgres: schema %q does not exist; create it and grant it to this role", schema);
  }
  return Error();
}

Result<bool> ledgerExists(const Context& ctx, Querier& q) {
  // The first column reads the catalogue through the transaction's snapshot, the second through the
  // latest catalogue state; they differ when a setup committed after this snapshot was taken.
  auto r = q.QueryRow(ctx,
                      "SELECT EXISTS (SELECT 1 FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
                      "WHERE n.nspname = current_schema() AND c.relname = 'schema_migrations'), "
                      "coalesce(to_regclass(format('%I.schema_migrations', current_schema())) IS NOT NULL, false)");
  if (!r) return Fail(r.error());
  // When a setup commits just after the snapshot, the columns read false and true. Neither can be
  // used: false would lead to creating tables that already exist, true to reading a ledger whose
  // rows this snapshot cannot see.
  if (r->Bool(0, 0) != r->Bool(0, 1)) return Fail(errSetupSnapshotStale);
  return r->Bool(0, 0);
}

// Relations alone would not be enough: functions are recorded in pg_proc, and enums or domains
// appear only in pg_type. One entry in any of the three makes the schema count as occupied.
Result<bool> schemaIsEmpty(const Context& ctx, Querier& q) {
  const std::string ns(kCurrentSchemaOID);
  auto r = q.QueryRow(ctx, "SELECT NOT (EXISTS (SELECT 1 FROM pg_class WHERE relnamespace = " + ns +
                               ") OR EXISTS (SELECT 1 FROM pg_proc WHERE pronamespace = " + ns +
                               ") OR EXISTS (SELECT 1 FROM pg_type WHERE typnamespace = " + ns + "))");
  if (!r) return Fail(r.error());
  return r->Bool(0, 0);
}

// The ledger must exist, because selecting from a missing table is an error and also aborts a
// surrounding transaction. ledgerExists answers that first.
Result<std::map<std::int64_t, std::string>> appliedMigrations(const Context& ctx, Querier& q) {
  auto rows = q.Query(ctx, "SELECT version, checksum FROM schema_migrations");
  if (!rows) return Fail(errors::Errorf("postgres: read the migration ledger: %w", rows.error()));
  std::map<std::int64_t, std::string> out;
  // version is the primary key of the ledger, so no entry overwrites another.
  for (int i = 0; i < rows->size(); ++i) out[rows->Int(i, 0)] = rows->Text(i, 1);
  return out;
}

// Run this inside a transaction. If the statements were committed one by one, a failure halfway
// would leave a partly built schema, which the emptiness check would refuse on the next attempt.
Error initializeSchema(const Context& ctx, Querier& q) {
  auto empty = schemaIsEmpty(ctx, q);
  if (!empty) return errors::Errorf("postgres: inspect empty schema: %w", empty.error());
  // Has to come before the ledger is created, since that table would itself make the schema
  // nonempty.
  if (!*empty) return errors::New("postgres: initialization requires an empty schema; preserve the existing data");
  if (auto r = q.Exec(ctx, kLedger); !r) {
    // This is the first statement that needs CREATE on the schema, so a login without it fails
    // here and gets the hint about the right role.
    return errors::Errorf("postgres: create schema ledger: %w%s", r.error(), roleHint(r.error()));
  }
  for (std::string_view stmt : kBaseline) {
    if (auto r = q.Exec(ctx, stmt); !r) return errors::Errorf("postgres: initialize schema: %w\n%s", r.error(), stmt);
  }
  // Written last, so the row stands for a baseline whose statements have all succeeded. applied_at
  // is filled by its default.
  if (auto r = q.Exec(ctx, "INSERT INTO schema_migrations (version, checksum) VALUES ($1, $2)",
                      {Param::Int(kSchemaVersion), Param::Text(schemaChecksum())});
      !r) {
    return errors::Errorf("postgres: record schema baseline: %w", r.error());
  }
  return Error();
}

Error grant(const Context& ctx, Querier& q, std::string_view role) {
  // Without a separate application role there is nobody to grant to, and that is not an error.
  if (role.empty()) return Error();
  auto cur = q.QueryRow(ctx, "SELECT current_schema()::text");
  if (!cur) return errors::Errorf("postgres: read the current schema: %w", cur.error());
  // current_schema() is null when the search path names no usable schema. Stopping here avoids
  // granting on a schema with an empty name.
  if (cur->IsNull(0, 0)) return errors::Errorf("postgres: read the current schema: %w", kErrNoRows);
  const std::string schema = quoteIdentifier(cur->Text(0, 0));
  const std::string r = quoteIdentifier(role);
  // The REVOKE takes back wider journal privileges the role may have from an earlier grant, so
  // running the list again ends in the same state. The ledger is readable only, which lets the
  // role check the version without changing it.
  const std::string statements[] = {
      Sprintf("GRANT USAGE ON SCHEMA %s TO %s", schema, r),
      Sprintf("GRANT SELECT, INSERT, UPDATE, DELETE ON documents TO %s", r),
      Sprintf("GRANT SELECT, INSERT, UPDATE, DELETE ON document_index TO %s", r),
      Sprintf("GRANT SELECT, INSERT ON journal TO %s", r),
      Sprintf("REVOKE UPDATE, DELETE, TRUNCATE ON journal FROM %s", r),
      Sprintf("GRANT SELECT ON schema_migrations TO %s", r),
  };
  // Stops at the first failure. Grants already made remain unless the caller rolls the transaction
  // back.
  for (const std::string& stmt : statements) {
    if (auto res = q.Exec(ctx, stmt); !res) {
      return errors::Errorf("postgres: grant to %s: %w\n%s", role, res.error(), stmt);
    }
  }
  return Error();
}

// Compares names and row-level security flags, not column definitions or policy expressions, and
// accepts additional objects. Tables are checked first, so a missing one is reported as such and
// not through its indexes or policies.
Error verifySchema(const Context& ctx, Querier& q) {
  auto tables = Names(ctx, q, "SELECT tablename::text FROM pg_tables WHERE schemaname = current_schema()");
  if (!tables) return tables.error();
  for (std::string_view t : kTables) {
    if (!Contains(*tables, t)) return Incomplete("table", t, *tables);
  }
  auto indexes = Names(ctx, q, "SELECT indexname::text FROM pg_indexes WHERE schemaname = current_schema()");
  if (!indexes) return indexes.error();
  for (std::string_view i : kIndexes) {
    if (!Contains(*indexes, i)) return Incomplete("index", i, *indexes);
  }

  // relkind 'r' limits this to ordinary tables, leaving out indexes and views in the same
  // catalogue.
  auto rls = q.Query(ctx,
                     "SELECT relname::text, relrowsecurity, relforcerowsecurity FROM pg_class "
                     "WHERE relkind = 'r' AND relnamespace = " +
                         std::string(kCurrentSchemaOID));
  if (!rls) return errors::Errorf("postgres: read row-level security: %w", rls.error());
  for (std::string_view t : kSecuredTables) {
    // Stays -1 when the table is not listed. Relation names are unique within a schema, so at most
    // one row matches.
    int row = -1;
    for (int i = 0; i < rls->size(); ++i) {
      if (rls->Text(i, 0) == t) row = i;
    }
    if (row < 0) return errors::Errorf("postgres: schema is incomplete: table %s is missing", t);
    const bool enabled = rls->Bool(row, 1);
    const bool forced = rls->Bool(row, 2);
    // ENABLE alone is not enough: enabled=true with forced=false fails, because the owner would
    // then see the rows of every tenant.
    if (!enabled || !forced) {
      return errors::Errorf(
          "postgres: row-level security on %s is enabled=%t forced=%t, want both; without FORCE the owner of the "
          "table is exempt from its own policies",
          t, enabled, forced);
    }
  }

  auto policies = NamePairs(
      ctx, q, "SELECT tablename::text, policyname::text FROM pg_policies WHERE schemaname = current_schema()");
  if (!policies) return policies.error();
  if (Error e = CheckPairs(*policies, ExpectedPolicies(), "policy on ")) return e;

  // tgisinternal marks triggers PostgreSQL creates itself, such as those behind the foreign key of
  // document_index. Leaving them out keeps the reported list to triggers that were declared.
  auto triggers = NamePairs(ctx, q,
                            "SELECT c.relname::text, t.tgname::text FROM pg_trigger t "
                            "JOIN pg_class c ON c.oid = t.tgrelid "
                            "WHERE NOT t.tgisinternal AND c.relnamespace = " +
                                std::string(kCurrentSchemaOID));
  if (!triggers) return triggers.error();
  return CheckPairs(*triggers, ExpectedTriggers(), "trigger on ");
}

}  // namespace veltrano::store::postgres
