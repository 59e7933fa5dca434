// The store's schema: the frozen baseline statements, the schema ledger, the grants of the application
// role and the catalogue checks that prove a schema complete. Every object lives in the schema that the
// connection's search path selects; no name is ever qualified.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/store/postgres/pool.h"

namespace veltrano::store::postgres {

// The one supported schema version.
inline constexpr std::int64_t kSchemaVersion = 3;

// The key texts of the database-wide advisory locks (hashed by the server with hashtextextended(text, 0)).
inline constexpr std::string_view kFirstSetupLockKey = "veltrano:first-setup";
// Followed by the tenant.
inline constexpr std::string_view kJournalLockKeyPrefix = "veltrano:journal:";

// Takes a transaction-scoped advisory lock on the key text, waiting until it is granted.
[[nodiscard]] Error advisoryXactLock(const Context& ctx, Querier& q, std::string_view key);

// The statement that creates the ledger when it does not exist yet; not part of the baseline.
std::string_view ledgerStatement();
// The 19 baseline statements in the order they run. Their bytes are bound by the checksum: never edit
// them without a new schema version.
std::span<const std::string_view> baselineStatements();
// SHA-256 over each baseline statement followed by one zero byte, as 64 lowercase hex digits.
std::string schemaChecksum();

// The explanation added to a failed ledger creation whose text says "permission denied"; otherwise "".
std::string roleHint(const Error& err);
// An SQL identifier in double quotes, inner quotes doubled, zero bytes removed.
std::string quoteIdentifier(std::string_view name);

// When a schema was configured, checks that it exists (on the pool, outside any transaction).
[[nodiscard]] Error requireSchema(const Context& ctx, Querier& q, std::string_view schema);
// A setup transaction whose snapshot predates another setup's commit (it waited for the first-setup lock
// behind it): its catalogue reads are stale, so it must run again. Only ever wrapped.
inline const Error errSetupSnapshotStale =
    errors::New("postgres: another setup committed after this transaction's snapshot");

// Whether a relation named schema_migrations exists in the current schema (the query's error unwrapped).
// Fails with errSetupSnapshotStale when the transaction's snapshot and the latest catalogue disagree.
Result<bool> ledgerExists(const Context& ctx, Querier& q);
// Whether the current schema holds no relation, function or type (the query's error unwrapped).
Result<bool> schemaIsEmpty(const Context& ctx, Querier& q);
// Every ledger row: version to checksum.
Result<std::map<std::int64_t, std::string>> appliedMigrations(const Context& ctx, Querier& q);

// Turns an empty current schema into the baseline and records it in the ledger.
[[nodiscard]] Error initializeSchema(const Context& ctx, Querier& q);
// Grants the application role its privileges on the current schema; an empty role grants nothing.
[[nodiscard]] Error grant(const Context& ctx, Querier& q, std::string_view role);
// Checks that every expected object exists: tables, indexes, row-level security, policies, triggers.
[[nodiscard]] Error verifySchema(const Context& ctx, Querier& q);

}  // namespace veltrano::store::postgres
