/*
 * Opens the PostgreSQL store and runs its work in transactions. Open builds one shared Database
 * and checks the connected role before handing out a Store. InTx repeats a serializable
 * transaction on conflicts and passes the callback a Store bound to it; ScopedAt on such a Store
 * joins that transaction, while on an unbound one it runs a single transaction of its own.
 * ScopedAt sets the tenant before any body runs, since row-level security depends on it. Errors
 * leave through TransactionError, which marks lost connections and conflicts.
 */
#include "server/internal/store/postgres/store.h"

#include <random>

#include "base/codec.h"
#include "server/internal/store/postgres/internal.h"
#include "server/internal/store/postgres/pool_config.h"

namespace veltrano::store::postgres {
namespace {

constexpr int kMaxAttempts = 5;
constexpr int kDefaultConns = 10;
// The final true limits the setting to the current transaction, so a pooled connection does not
// carry one tenant into the next transaction.
constexpr const char* kSetScope = "SELECT set_config('app.tenant', $1, true)";

// Looks through the whole chain of wrapped errors, so added context does not hide the server's
// code. An empty b is ignored; otherwise it would match a server error that has no code.
bool HasPgCode(const Error& err, std::string_view a, std::string_view b = {}) {
  return errors::Walk(err, [&](const Error& e) {
    const auto* pg = dynamic_cast<const PgError*>(e.node());
    return pg != nullptr && (pg->code == a || (!b.empty() && pg->code == b));
  });
}

// libpq's options take backslash-escaped blanks inside a value.
std::string OptionValue(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == ' ' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Decides whether the connected role may run the server. With ownerRuntime it asks whether the
// role, or one it belongs to directly or indirectly, has an elevated attribute; otherwise it reads
// the role's own attributes and refuses superuser, BYPASSRLS and INHERIT.
Error verifyRole(const Context& ctx, Pool& pool, bool ownerRuntime) {
  if (ownerRuntime) {
    auto r =
        pool.QueryRow(ctx,
                      "SELECT EXISTS (SELECT 1 FROM pg_roles r WHERE pg_has_role(current_user, r.oid, 'MEMBER') "
                      "AND (r.rolsuper OR r.rolbypassrls OR r.rolcreatedb OR r.rolcreaterole OR r.rolreplication))");
    if (!r) return r.error();
    return VerifyOwnerRuntimeAuthority(r->Bool(0, 0));
  }
  auto r = pool.QueryRow(
      ctx, "SELECT rolname::text, rolsuper, rolbypassrls, rolinherit FROM pg_roles WHERE rolname = current_user");
  if (!r) return errors::Errorf("postgres: cannot read the current role: %w", r.error());
  const std::string name = r->Text(0, 0);
  const bool super = r->Bool(0, 1);
  const bool bypass = r->Bool(0, 2);
  if (super || bypass) {
    return errors::Errorf(
        "%w: connected as %q, which bypasses row-level security (superuser=%t bypassrls=%t); the pharmacy boundary is "
        "a database rule, so the server must connect as an unprivileged role",
        kErrRuntimeContract, name, super, bypass);
  }
  if (r->Bool(0, 3)) {
    return errors::Errorf(
        "%w: role %q is INHERIT; it can pick up the privileges of any role it is a member of, including one that "
        "bypasses row-level security. The role must be declared NOINHERIT",
        kErrRuntimeContract, name);
  }
  return Error();
}

}  // namespace

// Zero or a negative number is accepted here and replaced by the default of 10 in Open.
Option WithMaxConns(int n) {
  return [n](OpenConfig& c) { c.maxConns = n; };
}
Option WithOwnerRuntime() {
  return [](OpenConfig& c) { c.ownerRuntime = true; };
}
Option WithSealedDSN() {
  return [](OpenConfig& c) { c.sealedDSN = true; };
}
Option WithAppRole(std::string role) {
  return [role = std::move(role)](OpenConfig& c) { c.appRole = role; };
}

Error VerifyOwnerRuntimeAuthority(bool privileged) { return privileged ? kErrSetupPermissions : Error(); }

// Keeps a third of the connections, at least one, out of reach of background slots, and one more
// under owner runtime. Ten connections give 10 - 3 = 7 slots, or 6 for an owner runtime; one
// connection gives 1 - 1 = 0, raised to 1 so that background work can still get a slot.
std::int64_t BackgroundSlots(int connections, bool ownerRuntime) {
  std::int64_t n = connections;
  return std::max<std::int64_t>(n - std::max<std::int64_t>(n / 3, 1) - (ownerRuntime ? 1 : 0), 1);
}

// ---- times and payloads ----

time::Time StoredTime(time::Time t) { return t.UTC().TruncateMicro(); }
time::Time StoredTimeMicros(std::int64_t unixMicros) { return StoredTime(time::Time::FromUnixMicro(unixMicros)); }

// Cut to microseconds, the resolution of PostgreSQL timestamps, so a time compares equal after it
// has been stored and read back.
time::Time Database::Now() const { return StoredTime(clock->Now()); }

Result<Bytes> Database::Seal(const tenant::ID& tenant, const Collection& c, std::string_view payload) const {
  // The collection's current class decides this, here and in Unseal, and nothing in the stored
  // bytes records it. Changing the class of a collection that has rows would make Unseal misread
  // them.
  if (c.DataClass() != DataClass::Encrypted) return Bytes(payload);
  auto sealed = cipher->Seal(tenant, DocumentPurpose(c), payload);
  if (!sealed) return Fail(errors::Errorf("postgres: seal %s: %w", c.String(), sealed.error()));
  return sealed;
}

Result<Bytes> Database::Unseal(const tenant::ID& tenant, const Collection& c, std::string_view stored) const {
  if (c.DataClass() != DataClass::Encrypted) return Bytes(stored);
  auto plain = cipher->Open(tenant, DocumentPurpose(c), stored);
  if (!plain) return Fail(errors::Errorf("postgres: open %s: %w", c.String(), plain.error()));
  return plain;
}

Result<Record> Store::ToRecord(const tenant::ID& tenant, const Collection& c, std::string id, std::int64_t version,
                               std::string_view stored, std::int64_t createdMicros, std::int64_t updatedMicros) const {
  auto payload = db_->Unseal(tenant, c, stored);
  if (!payload) return Fail(payload.error());
  return Record{
      c, std::move(id), std::move(*payload), version, StoredTimeMicros(createdMicros), StoredTimeMicros(updatedMicros)};
}

// ---- cursor ----

std::string EncodeCursor(time::Time created, std::string_view id) {
  // A formatted time contains no zero byte, so the first one marks where the id begins, whatever
  // the id holds.
  std::string raw = StoredTime(created).FormatRFC3339Micro();
  raw += '\0';
  raw += id;
  return codec::Base64URLEncode(raw);
}

Result<CursorPosition> DecodeCursor(std::string_view text) {
  if (text.empty()) return CursorPosition{};
  // Bad base64, a missing separator and a malformed time give the same error, which callers can
  // recognise as kErrNotFound.
  const Error unusable = errors::Errorf("postgres: %w: unusable cursor", kErrNotFound);
  auto raw = codec::Base64URLDecode(text);
  if (!raw) return Fail(unusable);
  std::size_t nul = raw->find('\0');
  if (nul == std::string::npos) return Fail(unusable);
  std::string when = raw->substr(0, nul);
  auto t = time::ParseRFC3339(when);
  // Exactly the written form: UTC, six fraction digits, "Z".
  if (!t || t->Offset() != 0 || t->FormatRFC3339Micro() != when) return Fail(unusable);
  return CursorPosition{false, *t, raw->substr(nul + 1)};
}

// ---- classification and retries ----

bool ConnectionLost(const Error& err) {
  // Cancellation and deadline are tested first: ending a context can also break the connection,
  // and that must not be reported as an environment failure.
  if (!err || errors::Is(err, kCanceled) || errors::Is(err, kDeadlineExceeded)) return false;
  return errors::Is(err, kErrConnClosed) || errors::Is(err, errors::kEOF) || errors::Is(err, errors::kErrUnexpectedEOF);
}

bool IsRetryable(const Error& err) {
  if (!err) return false;
  // 40001 is a serialization failure and 40P01 a deadlock; in both the server has undone the
  // transaction, so running it again is sound. kErrProtocolGrew comes from StaleHeadOrFault.
  return errors::Is(err, kErrProtocolGrew) || HasPgCode(err, "40001", "40P01");
}

Error TransactionError(Error err) {
  if (!err) return err;
  if (ConnectionLost(err)) return MarkEnvironment(std::move(err));
  // Nested calls pass the same error through here more than once, so one already marked is not
  // wrapped again. Both errors stay in the chain, which lets RetryOnConflict still find the
  // server's code after an inner ScopedAt has marked it.
  if (IsRetryable(err) && !errors::Is(err, kErrTransactionConflict)) {
    return errors::Errorf("%w: %w", kErrTransactionConflict, err);
  }
  return err;
}

// The wait before retry n, which starts at 1: 20 ms doubled each time, of which the upper half is
// random. Retry 1 waits 10 to 20 ms and retry 4 waits 80 to 160 ms. The spread keeps transactions
// that collided from waking together and colliding again.
std::chrono::nanoseconds ConflictDelay(int n) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  const std::int64_t base = std::chrono::nanoseconds(std::chrono::milliseconds(20)).count() << (n - 1);
  const std::int64_t half = base / 2;
  // The generator is shared by all threads and is not synchronised itself.
  std::lock_guard lock(mu);
  return std::chrono::nanoseconds(half + std::uniform_int_distribution<std::int64_t>(0, half - 1)(rng));
}

Error RetryOnConflict(const Context& ctx, const std::function<Error()>& attempt) {
  Error last;
  for (int k = 1; k <= kMaxAttempts; ++k) {
    // The first attempt starts at once. If the context ends during a wait, its error is returned
    // in place of the last conflict.
    if (k > 1 && ctx.WaitFor(ConflictDelay(k - 1))) return ctx.Err();
    Error err = attempt();
    if (!err) return Error();
    if (!IsRetryable(err)) return err;
    last = err;
  }
  return errors::Errorf("postgres: %d attempts all conflicted: %w", kMaxAttempts, last);
}

// ---- admission ----

Admission& Admission::operator=(Admission&& o) noexcept {
  // Without this test a self-move would release the slot and lose it. Otherwise the old slot is
  // given back before the new one is taken over, and the source is emptied so that the slot is not
  // released twice.
  if (this != &o) {
    Release();
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}

void Admission::Release() {
  if (s_) s_->Release();
  s_ = nullptr;
}

// Slows background work down but does not block it for good. Foreground work passes with an empty
// Admission; background work takes a slot, or waits up to backgroundYield and then proceeds
// without one. The slot count is therefore a preference and not a hard limit.
Result<Admission> Store::AdmitBackground(const Context& ctx) {
  if (!IsBackgroundWork(ctx)) return Admission();
  sync::Semaphore& slots = *db_->background;
  if (slots.TryAcquire()) return Admission(&slots);
  auto [wait, cancel] = WithTimeout(ctx, db_->backgroundYield);
  Error err = slots.Acquire(wait);
  cancel();
  if (!err) return Admission(&slots);
  // The caller's own end refuses; the yield alone lets the work go ahead without a slot.
  if (Error own = ctx.Err()) return Fail(own);
  return Admission();
}

// ---- the store ----

Store::Store(std::shared_ptr<Database> db, Tx* tx, std::shared_ptr<CollisionSet> collided)
    : db_(std::move(db)),
      tx_(tx),
      collided_(std::move(collided)),
      documents_(std::make_unique<DocumentsView>(this)),
      journal_(std::make_unique<JournalView>(this)) {}

Store::~Store() = default;

store::Documents& Store::Documents() { return *documents_; }
store::Journal& Store::Journal() { return *journal_; }
int Store::MaxConns() const { return db_->maxConns; }
std::int64_t Store::BackgroundSlots() const { return db_->background->Size(); }

// Runs fn once in a fresh transaction. Ownership is asserted before the start and again before the
// commit, so work done while ownership was lost is rolled back. The bound Store lives on this
// stack frame, so fn must not keep a reference to it.
Error Store::Attempt(const Context& ctx, const TxFunc& fn, const std::shared_ptr<CollisionSet>& collided) {
  if (Error e = db_->AssertOwnership(ctx)) return e;
  auto tx = Tx::Begin(ctx, *db_->pool, TxOptions{"serializable", false});
  if (!tx) return errors::Errorf("postgres: begin: %w", tx.error());
  Store bound(db_, tx->get(), collided);
  if (Error e = fn(bound)) {
    (*tx)->Rollback();
    return e;
  }
  if (Error e = db_->AssertOwnership(ctx)) {
    (*tx)->Rollback();
    return e;
  }
  // A serialization failure may surface only at commit; wrapping it with %w keeps it recognisable
  // for a retry.
  if (Error e = (*tx)->Commit(ctx)) return errors::Errorf("postgres: commit: %w", e);
  return Error();
}

Error Store::InTx(const Context& ctx, const TxFunc& fn) {
  // A nested call joins the running transaction and does not retry, because a conflict undoes the
  // outer transaction too and has to be repeated from there.
  if (tx_) return TransactionError(fn(*this));
  auto admission = AdmitBackground(ctx);
  if (!admission) return TransactionError(errors::Errorf("postgres: begin: %w", admission.error()));
  // Created outside the attempts so that it remembers collisions from one to the next. fn can run
  // up to five times, so its effects outside the database may be repeated.
  auto collided = std::make_shared<CollisionSet>();
  Error result = RetryOnConflict(ctx, [&] { return Attempt(ctx, fn, collided); });
  admission->Release();
  return TransactionError(std::move(result));
}

Error Store::ScopedAt(const Context& ctx, const tenant::ID& tenant, std::string_view isolation, const Body& body) {
  if (tx_) {
    // Inside a transaction the isolation argument has no effect, and the tenant set here stays
    // until the next call replaces it or the transaction ends.
    auto set = tx_->Query(ctx, kSetScope, {Param::Text(tenant.String())});
    if (!set) return TransactionError(errors::Errorf("postgres: set the pharmacy scope: %w", set.error()));
    return TransactionError(body(*tx_));
  }
  auto run = [&]() -> Error {
    auto admission = AdmitBackground(ctx);
    if (!admission) return errors::Errorf("postgres: begin: %w", admission.error());
    if (Error e = db_->AssertOwnership(ctx)) return e;
    auto tx = Tx::Begin(ctx, *db_->pool, TxOptions{std::string(isolation), false});
    if (!tx) return errors::Errorf("postgres: begin: %w", tx.error());
    auto set = (*tx)->Query(ctx, kSetScope, {Param::Text(tenant.String())});
    if (!set) return errors::Errorf("postgres: set the pharmacy scope: %w", set.error());
    if (Error e = body(**tx)) return e;
    if (Error e = db_->AssertOwnership(ctx)) return e;
    if (Error e = (*tx)->Commit(ctx)) return errors::Errorf("postgres: commit: %w", e);
    return Error();
  };
  return TransactionError(run());
}

// Tells a stale journal head from a real fault. A duplicate key (23505) on journal_pkey is first
// taken to mean that another writer extended the chain, and becomes retryable. If seq 7 collides
// and the next attempt collides at 8, that is retried too; a second collision at 7 for the same
// tenant is returned unchanged and ends the retries. Outside InTx there is no set, so the error
// passes through.
Error Store::StaleHeadOrFault(const tenant::ID& tenant, std::int64_t seq, Error err) {
  if (!collided_ || !err) return err;
  bool headCollision = errors::Walk(err, [](const Error& e) {
    const auto* pg = dynamic_cast<const PgError*>(e.node());
    return pg != nullptr && pg->code == "23505" && pg->constraint == "journal_pkey";
  });
  if (!headCollision) return err;
  if (!collided_->insert(SeqCollision{tenant, seq}).second) return err;
  return errors::Errorf("%w: %w", kErrProtocolGrew, err);
}

Error Store::Close() {
  if (tx_) return errors::New("postgres: Close inside a transaction");
  // Ownership is given up while the pool is still open. The pool belongs to the shared Database,
  // so closing one Store ends it for others on the same Database.
  db_->ReleaseOwnership();
  db_->pool->Close();
  return Error();
}

Result<std::shared_ptr<Store>> Open(const Context& ctx, std::string_view connString,
                                    std::shared_ptr<const Cipher> cipher, const std::vector<Option>& options) {
  if (!cipher) return Fail(errors::New("postgres: a cipher is required \u2014 the seam encrypts, callers do not"));
  if (connString.empty()) return Fail(errors::New("postgres: no connection string"));
  OpenConfig cfg;
  cfg.clock = time::SystemClock();
  for (const Option& o : options) {
    if (o) o(cfg);
  }
  if (cfg.maxConns <= 0) cfg.maxConns = kDefaultConns;
  // An option may have set the clock to null, so the default is applied again.
  if (!cfg.clock) cfg.clock = time::SystemClock();

  auto pc = parsePoolConfig(connString, cfg.sealedDSN);
  if (!pc) return Fail(errors::Errorf("postgres: connection string: %w", pc.error()));
  pc->max_conns = cfg.maxConns;
  pc->conn.Set("application_name", "veltrano-server");
  // Sent as a startup option, so each pooled connection resolves unqualified names in this schema
  // without a further statement.
  if (!cfg.schema.empty()) pc->conn.Set("options", "-csearch_path=" + OptionValue(cfg.schema));

  auto db = std::make_shared<Database>();
  db->pool = std::make_shared<Pool>(std::move(*pc));
  db->cipher = std::move(cipher);
  db->clock = cfg.clock;
  db->schema = cfg.schema;
  db->ownerRuntime = cfg.ownerRuntime;
  db->appRole = cfg.appRole;
  db->maxConns = cfg.maxConns;
  db->background = std::make_unique<sync::Semaphore>(BackgroundSlots(cfg.maxConns, cfg.ownerRuntime));

  // Recorded before the role check, which itself takes time, to tell a context that had already
  // ended from one that ran out while connecting.
  const bool endedBefore = ctx.Done();
  Error err = verifyRole(ctx, *db->pool, cfg.ownerRuntime);
  if (!err) return std::make_shared<Store>(db, nullptr, nullptr);
  // Zero means that no connection was ever handed out, so the deadline passed while reaching the
  // server and not during the query.
  const std::int64_t handedOut = db->pool->AcquireCount();
  db->pool->Close();
  // The database was not reached in time: the environment's failure, not the program's.
  if (!endedBefore && handedOut == 0 && errors::Is(err, kDeadlineExceeded)) err = MarkEnvironment(err);
  return Fail(err);
}

}  // namespace veltrano::store::postgres
