// Migrate: the baseline in an empty schema, or an existing baseline whose ledger matches; then the
// grants of the application role and the catalogue checks, all in one transaction.
#include "base/panic.h"
#include "server/internal/store/postgres/internal.h"
#include "server/internal/store/postgres/schema.h"

namespace veltrano::store::postgres {
namespace {
constexpr int kStaleSnapshotAttempts = 5;
}

Error Store::Migrate(const Context& ctx) {
  if (Error e = requireSchema(ctx, *db_->pool, db_->schema)) return e;
  const std::string appRole = db_->appRole;
  auto migrate = [&](store::Store& bound) -> Error {
    auto* pg = dynamic_cast<Store*>(&bound);
    if (pg == nullptr || pg->Transaction() == nullptr) Panicf("postgres.Migrate: the transaction has no querier");
    Querier& q = *pg->Transaction();

    if (Error e = advisoryXactLock(ctx, q, kFirstSetupLockKey)) {
      return errors::Errorf("postgres: take the migration lock: %w", e);
    }
    auto exists = ledgerExists(ctx, q);
    if (!exists) return errors::Errorf("postgres: inspect schema ledger: %w", exists.error());
    if (*exists) {
      auto applied = appliedMigrations(ctx, q);
      if (!applied) return applied.error();
      if (applied->size() != 1 || applied->begin()->first != kSchemaVersion || applied->begin()->second.empty()) {
        return errors::New("postgres: unsupported schema; use a fresh installation and preserve the existing database");
      }
      if (applied->begin()->second != schemaChecksum()) {
        return errors::New(
            "postgres: schema checksum mismatch; the current baseline must never be edited without a new schema "
            "version");
      }
    } else if (Error e = initializeSchema(ctx, q)) {
      return e;
    }
    if (Error e = grant(ctx, q, appRole)) return e;
    return verifySchema(ctx, q);
  };
  // A migration that waited behind another one sees the schema as it was before that one committed:
  // run it again on a fresh snapshot.
  Error err;
  for (int attempt = 0; attempt < kStaleSnapshotAttempts; ++attempt) {
    err = InTx(ctx, migrate);
    if (!errors::Is(err, errSetupSnapshotStale)) break;
  }
  return err;
}

}  // namespace veltrano::store::postgres
