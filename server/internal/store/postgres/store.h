// The store on PostgreSQL: opening with the role check, serializable transactions with retries, the
// short transaction of every single operation, the pharmacy scope, and background admission.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/store/postgres/pool.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::store::postgres {

// ---- errors of this package ----

inline const Error kErrRuntimeContract =
    errors::New("postgres: the database schema and role must satisfy the runtime contract before startup");
inline const Error kErrSetupPermissions = errors::Errorf(
    "%w: setup requires a nonadministrative login with schema USAGE and CREATE privileges", kErrRuntimeContract);

// ---- options ----

struct OpenConfig {
  std::shared_ptr<time::Clock> clock;
  std::string schema;
  std::string appRole;
  int maxConns = 10;
  bool sealedDSN = false;
  bool ownerRuntime = false;
};
using Option = std::function<void(OpenConfig&)>;

// The largest number of pooled connections; 0 or less after all options means 10.
Option WithMaxConns(int n);
// The installation's exclusive runtime: the stricter role check, one connection kept out of the
// background slots, and the ownership operations.
Option WithOwnerRuntime();
// The connection string comes from the sealed installation profile and is read by its strict rules.
Option WithSealedDSN();
// The unprivileged runtime role to which migration grants its rights.
Option WithAppRole(std::string role);

// ---- the store ----

// Defined in internal.h, for this package's own files.
struct Database;
struct SeqCollision;
class Admission;
class DocumentsView;
class JournalView;

class Store : public store::Store, public store::RawRows, public store::PlainRows, public store::DroppedRowsPurger {
 public:
  Store(std::shared_ptr<Database> db, Tx* tx, std::shared_ptr<std::set<SeqCollision>> collided);
  ~Store() override;

  store::Documents& Documents() override;
  store::Journal& Journal() override;
  Error InTx(const Context& ctx, const TxFunc& fn) override;
  Error Migrate(const Context& ctx) override;
  Error Close() override;

  // ---- exclusive runtime ownership (ownership.cpp) ----

  // Takes the runtime lock for this store, or confirms it when already taken.
  [[nodiscard]] Error AcquireExclusiveRuntime(const Context& ctx);
  // Succeeds only when this store holds the runtime lock and the database confirms it.
  [[nodiscard]] Error AssertExclusiveRuntime(const Context& ctx);

  // ---- runtime contract (runtime.cpp) ----

  // The login's current schema.
  Result<std::string> CurrentSchema(const Context& ctx);
  // Whether this setup login can prepare, or has prepared, the current schema for the application role.
  Result<std::string> VerifyPreparation(const Context& ctx, std::string_view appRole);
  // Prepares the current schema for the application role when it is empty, and verifies it.
  Result<std::string> PrepareRuntime(const Context& ctx, std::string_view appRole);
  // Whether the store's own login satisfies the runtime contract.
  [[nodiscard]] Error VerifyRuntime(const Context& ctx);
  // Whether this owner-runtime login can prepare, or has prepared, its own schema.
  [[nodiscard]] Error VerifySelfPreparation(const Context& ctx);
  // Prepares the login's own empty schema and verifies it.
  [[nodiscard]] Error PrepareSelfRuntime(const Context& ctx);

  // ---- installation reset (reset.cpp) ----

  // Every check and lock of the reset in a read-only transaction; changes nothing.
  [[nodiscard]] Error VerifyResetPreparation(const Context& ctx);
  // Drops every user schema and large object and prepares a fresh self-prepared runtime, in one transaction.
  [[nodiscard]] Error ResetAndPrepareSelfRuntime(const Context& ctx);

  // ---- row export and import (rows.cpp) ----

  Error ExportRaw(const Context& ctx, const tenant::ID& tenant, RawSink& sink) override;
  Error ImportRaw(const Context& ctx, const tenant::ID& tenant, const std::function<Error(RawSink&)>& fill) override;
  Error ExportPlain(const Context& ctx, const tenant::ID& tenant, PlainSink& sink) override;
  Error ImportPlain(const Context& ctx, const tenant::ID& tenant,
                    const std::function<Error(PlainSink&)>& fill) override;
  Result<std::int64_t> PurgeDropped(const Context& ctx, const tenant::ID& tenant) override;

  // A bound store runs inside InTx's transaction, which is always serializable.
  bool BoundToTransaction() const { return tx_ != nullptr; }
  int MaxConns() const;
  std::int64_t BackgroundSlots() const;
  const std::shared_ptr<Database>& db() const { return db_; }

  // The open transaction's query interface; nullptr for the top-level store.
  Querier* Transaction() const { return tx_; }

  // ---- for the operation files of this package (internal.h) ----

  // Runs body in this store's transaction, or in a short transaction of its own at the given isolation
  // ("" for the database's default), with "app.tenant" set to the tenant either way.
  [[nodiscard]] Error ScopedAt(const Context& ctx, const tenant::ID& tenant, std::string_view isolation,
                               const std::function<Error(Querier& q)>& body);
  [[nodiscard]] Error Scoped(const Context& ctx, const tenant::ID& tenant,
                             const std::function<Error(Querier& q)>& body) {
    return ScopedAt(ctx, tenant, "", body);
  }
  // The ownership check of every transaction: passes when the lock was never taken, checks it when it
  // was, fails after close.
  [[nodiscard]] Error AssertOwnedRuntime(const Context& ctx);
  // Background work takes one of the bounded slots, waiting at most backgroundYield.
  Result<Admission> AdmitBackground(const Context& ctx);
  // A unique violation of the journal's key inside InTx becomes a retry, once per tenant and sequence.
  Error StaleHeadOrFault(const tenant::ID& tenant, std::int64_t seq, Error err);
  // A Record from a stored row: payload opened, times made store times.
  Result<Record> ToRecord(const tenant::ID& tenant, const Collection& c, std::string id, std::int64_t version,
                          std::string_view stored, std::int64_t createdMicros, std::int64_t updatedMicros) const;

 private:
  Error Attempt(const Context& ctx, const TxFunc& fn, const std::shared_ptr<std::set<SeqCollision>>& collided);

  std::shared_ptr<Database> db_;
  Tx* tx_ = nullptr;
  std::shared_ptr<std::set<SeqCollision>> collided_;
  std::unique_ptr<DocumentsView> documents_;
  std::unique_ptr<JournalView> journal_;
};

// Opens the store: checks the arguments, builds the pool (which opens nothing) and checks the role on
// its first connection. A refused role closes the pool again.
Result<std::shared_ptr<Store>> Open(const Context& ctx, std::string_view connString,
                                    std::shared_ptr<const Cipher> cipher, const std::vector<Option>& options = {});

}  // namespace veltrano::store::postgres
