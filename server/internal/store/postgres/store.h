// The store on PostgreSQL: opening with the role check, serializable transactions with retries, the
// short transaction of every single operation, the pharmacy scope, and background admission.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentkit/faultclass/faultclass.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/sync/sync.h"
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
// Another transaction appended to the journal after this one's snapshot; only ever wrapped.
inline const Error errProtocolGrew = errors::New("postgres: the protocol grew after this transaction's snapshot");

using faultclass::MarkEnvironment;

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

class Store;

// The query interface the operation bodies receive.
using querier = Querier;
using Body = std::function<Error(querier& q)>;

// Document and journal views: stateless values bound to one store.
class DocumentsView : public store::Documents {
 public:
  explicit DocumentsView(Store* s) : s_(s) {}
  Result<Record> Get(const Context& ctx, const tenant::ID& tenant, const Collection& c, std::string_view id) override;
  Result<std::map<std::string, Record>> GetMany(const Context& ctx, const tenant::ID& tenant, const Collection& c,
                                                const std::vector<std::string>& ids) override;
  Result<Record> Put(const Context& ctx, const tenant::ID& tenant, const Collection& c, const PutRequest& req) override;
  Error Delete(const Context& ctx, const tenant::ID& tenant, const Collection& c, std::string_view id) override;
  Result<Page> List(const Context& ctx, const tenant::ID& tenant, const Collection& c, const ListQuery& q) override;
  Result<std::vector<Record>> FindByIndex(const Context& ctx, const tenant::ID& tenant, const Collection& c,
                                          std::string_view field, std::string_view value) override;

 private:
  Store* s_;
};

class JournalView : public store::Journal {
 public:
  explicit JournalView(Store* s) : s_(s) {}
  Result<JournalEntry> Append(const Context& ctx, const tenant::ID& tenant, std::string_view ref,
                              std::string_view payload) override;
  Result<JournalEntry> Head(const Context& ctx, const tenant::ID& tenant) override;
  Result<JournalEntry> LatestByRef(const Context& ctx, const tenant::ID& tenant, std::string_view ref) override;
  Result<std::vector<JournalEntry>> Read(const Context& ctx, const tenant::ID& tenant, std::int64_t sequence,
                                         int limit) override;
  Result<std::vector<JournalEntry>> ReadByRef(const Context& ctx, const tenant::ID& tenant,
                                              std::string_view ref) override;
  Result<VerifyResult> Verify(const Context& ctx, const tenant::ID& tenant) override;

 private:
  Store* s_;
};

// The state of exclusive runtime ownership (ownership.h).
class runtimeOwnershipState;
std::shared_ptr<runtimeOwnershipState> newRuntimeOwnershipState();

// The state shared by a store and every transaction-bound store made from it.
struct database {
  std::shared_ptr<Pool> pool;
  std::shared_ptr<const Cipher> cipher;
  std::shared_ptr<time::Clock> clock;
  std::string schema;
  // Declared after the pool, so that a dropped store gives the lock up before the pool goes.
  std::shared_ptr<runtimeOwnershipState> ownership = newRuntimeOwnershipState();
  bool ownerRuntime = false;
  std::unique_ptr<sync::Semaphore> background;
  std::chrono::steady_clock::duration backgroundYield = std::chrono::seconds(5);
  std::string appRole;
  int maxConns = 10;

  // Asserts that this runtime still owns the database (nothing to assert unless it took ownership).
  [[nodiscard]] Error assertOwnership(const Context& ctx);
  // Gives up the ownership connection.
  void releaseOwnership();

  Result<Bytes> seal(const tenant::ID& tenant, const Collection& c, std::string_view payload) const;
  Result<Bytes> unseal(const tenant::ID& tenant, const Collection& c, std::string_view stored) const;
  // The clock's time in UTC, truncated to the microsecond.
  time::Time now() const;
};

// A journal sequence collision already turned into a retry within one InTx call.
struct seqCollision {
  tenant::ID tenant;
  std::int64_t seq = 0;
  friend auto operator<=>(const seqCollision&, const seqCollision&) = default;
};
using collisionSet = std::set<seqCollision>;

// A held background slot, returned when this is destroyed; empty when none was taken.
class Admission {
 public:
  Admission() = default;
  explicit Admission(sync::Semaphore* s) : s_(s) {}
  Admission(Admission&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Admission& operator=(Admission&& o) noexcept;
  ~Admission() { Release(); }
  void Release();
  bool HoldsSlot() const { return s_ != nullptr; }

 private:
  sync::Semaphore* s_ = nullptr;
};

class Store : public store::Store, public store::RawRows, public store::PlainRows, public store::DroppedRowsPurger {
 public:
  Store(std::shared_ptr<database> db, Tx* tx, std::shared_ptr<collisionSet> collided);
  ~Store() override;

  store::Documents& Documents() override { return documents_; }
  store::Journal& Journal() override { return journal_; }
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

  bool BoundToTransaction() const { return tx_ != nullptr; }
  int MaxConns() const { return db_->maxConns; }
  std::int64_t BackgroundSlots() const { return db_->background->Size(); }
  const std::shared_ptr<database>& db() const { return db_; }

  // ---- for the operation files of this package ----

  // The open transaction's query interface; nullptr for the top-level store.
  querier* transaction() const { return tx_; }

  // Runs body in this store's transaction, or in a short transaction of its own at the given isolation
  // ("" for the database's default), with "app.tenant" set to the tenant either way.
  [[nodiscard]] Error scopedAt(const Context& ctx, const tenant::ID& tenant, std::string_view isolation,
                               const Body& body);
  [[nodiscard]] Error scoped(const Context& ctx, const tenant::ID& tenant, const Body& body) {
    return scopedAt(ctx, tenant, "", body);
  }
  // The ownership check of every transaction: passes when the lock was never taken, checks it when it
  // was, fails after close.
  [[nodiscard]] Error assertOwnedRuntime(const Context& ctx);
  // Background work takes one of the bounded slots, waiting at most backgroundYield.
  Result<Admission> admitBackground(const Context& ctx);
  // A unique violation of the journal's key inside InTx becomes a retry, once per tenant and sequence.
  Error staleHeadOrFault(const tenant::ID& tenant, std::int64_t seq, Error err);
  // A Record from a stored row: payload opened, times made store times.
  Result<Record> record(const tenant::ID& tenant, const Collection& c, std::string id, std::int64_t version,
                        std::string_view stored, std::int64_t createdMicros, std::int64_t updatedMicros) const;

 private:
  Error attempt(const Context& ctx, const TxFunc& fn, const std::shared_ptr<collisionSet>& collided);

  std::shared_ptr<database> db_;
  Tx* tx_ = nullptr;
  std::shared_ptr<collisionSet> collided_;
  DocumentsView documents_{this};
  JournalView journal_{this};
};

// Opens the store: checks the arguments, builds the pool (which opens nothing) and checks the role on
// its first connection. A refused role closes the pool again.
Result<std::shared_ptr<Store>> Open(const Context& ctx, std::string_view connString,
                                    std::shared_ptr<const Cipher> cipher, const std::vector<Option>& options = {});

// The number of background slots for a pool of n connections.
std::int64_t backgroundSlots(int connections, bool ownerRuntime);

// ---- helpers of the transaction machinery ----

// A store time: UTC, truncated (never rounded) to the microsecond.
time::Time storedTime(time::Time t);
time::Time storedTimeMicros(std::int64_t unixMicros);

// The lost link, never a cancellation or deadline.
bool connectionLost(const Error& err);
// Serialization failures, deadlocks and journal head collisions.
bool isRetryable(const Error& err);
// Marks lost connections as environment failures and retryable errors as transaction conflicts.
Error transactionError(Error err);
// At most 5 attempts, waiting conflictDelay between them; the context's end stops the waits.
Error retryOnConflict(const Context& ctx, const std::function<Error()>& attempt);
// base = 20 ms * 2^(n-1); a delay drawn from [base/2, base).
std::chrono::nanoseconds conflictDelay(int n);

// The list cursor: base64url of the creation time (UTC, six fraction digits), a NUL and the ID.
std::string encodeCursor(time::Time created, std::string_view id);
struct cursorPosition {
  bool start = true;  // the empty cursor: from the beginning
  time::Time created;
  std::string id;
};
Result<cursorPosition> decodeCursor(std::string_view text);

// The owner-runtime role check's verdict.
Error verifyOwnerRuntimeAuthority(bool privileged);

}  // namespace veltrano::store::postgres
