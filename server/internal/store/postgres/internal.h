// What only this package's own files use: the state shared by a store and its transaction-bound
// stores, the document and journal views, admission, and the helpers of the transaction machinery.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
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
#include "server/internal/store/postgres/store.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::store::postgres {

// Another transaction appended to the journal after this one's snapshot; only ever wrapped.
inline const Error kErrProtocolGrew = errors::New("postgres: the protocol grew after this transaction's snapshot");

using faultclass::MarkEnvironment;

// The query interface the operation bodies receive.
using Body = std::function<Error(Querier& q)>;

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
class RuntimeOwnershipState;
std::shared_ptr<RuntimeOwnershipState> NewRuntimeOwnershipState();

// The state shared by a store and every transaction-bound store made from it.
struct Database {
  std::shared_ptr<Pool> pool;
  std::shared_ptr<const Cipher> cipher;
  std::shared_ptr<time::Clock> clock;
  std::string schema;
  // Declared after the pool, so that a dropped store gives the lock up before the pool goes.
  std::shared_ptr<RuntimeOwnershipState> ownership = NewRuntimeOwnershipState();
  bool ownerRuntime = false;
  std::unique_ptr<sync::Semaphore> background;
  std::chrono::steady_clock::duration backgroundYield = std::chrono::seconds(5);
  std::string appRole;
  int maxConns = 10;
  // Set once document_index has been analysed or vacuumed; until then the check is made again at most
  // once per indexTableRecheck (indexTableCheckedAt: steady clock, nanoseconds since its epoch), and
  // indexTableSize holds the table's size class then (the bit width of its page count).
  std::atomic<bool> indexTableCounted{false};
  std::atomic<std::int64_t> indexTableCheckedAt{std::numeric_limits<std::int64_t>::min()};
  std::atomic<int> indexTableSize{0};
  std::chrono::nanoseconds indexTableRecheck = std::chrono::seconds(1);

  // Asserts that this runtime still owns the database (nothing to assert unless it took ownership).
  [[nodiscard]] Error AssertOwnership(const Context& ctx);
  // Gives up the ownership connection.
  void ReleaseOwnership();

  Result<Bytes> Seal(const tenant::ID& tenant, const Collection& c, std::string_view payload) const;
  Result<Bytes> Unseal(const tenant::ID& tenant, const Collection& c, std::string_view stored) const;
  // The clock's time in UTC, truncated to the microsecond.
  time::Time Now() const;
};

// A journal sequence collision already turned into a retry within one InTx call.
struct SeqCollision {
  tenant::ID tenant;
  std::int64_t seq = 0;
  friend auto operator<=>(const SeqCollision&, const SeqCollision&) = default;
};
using CollisionSet = std::set<SeqCollision>;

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

// The number of background slots for a pool of n connections.
std::int64_t BackgroundSlots(int connections, bool ownerRuntime);

// ---- helpers of the transaction machinery ----

// A store time: UTC, truncated (never rounded) to the microsecond.
time::Time StoredTime(time::Time t);
time::Time StoredTimeMicros(std::int64_t unixMicros);

// The lost link, never a cancellation or deadline.
bool ConnectionLost(const Error& err);
// Serialization failures, deadlocks and journal head collisions.
bool IsRetryable(const Error& err);
// Marks lost connections as environment failures and retryable errors as transaction conflicts.
Error TransactionError(Error err);
// At most 5 attempts, waiting ConflictDelay between them; the context's end stops the waits.
Error RetryOnConflict(const Context& ctx, const std::function<Error()>& attempt);
// base = 20 ms * 2^(n-1); a delay drawn from [base/2, base).
std::chrono::nanoseconds ConflictDelay(int n);

// The list cursor: base64url of the creation time (UTC, six fraction digits), a NUL and the ID.
std::string EncodeCursor(time::Time created, std::string_view id);
struct CursorPosition {
  bool start = true;  // the empty cursor: from the beginning
  time::Time created;
  std::string id;
};
Result<CursorPosition> DecodeCursor(std::string_view text);

// The owner-runtime role check's verdict.
Error VerifyOwnerRuntimeAuthority(bool privileged);

// The statement of FindByIndex: tenant, collection, field, token, limit.
extern const std::string_view kFindByIndexQuery;
// The statements that reach one document by tenant, collection and id ($1, $2, $3) through its primary
// key whatever the statistics say: Get, GetMany (ids $3), Put's read of the current row, Put's update (payload $4,
// version $5, updated_at $6, expected version $7), Delete, and the read of a document's index entries
// (field, token, address). An entry is removed by its address ($1) and added with field $4 and token $5.
extern const std::string_view kGetQuery;
extern const std::string_view kGetManyQuery;
// GetMany's walk over the key range of its ids ($3), cut at $4 rows: id, payload (wanted rows only),
// version, created_at, updated_at, wanted.
extern const std::string_view kGetManyRangeQuery;
extern const std::string_view kPutCurrentQuery;
extern const std::string_view kPutUpdateQuery;
extern const std::string_view kDeleteQuery;
extern const std::string_view kIndexEntriesQuery;
extern const std::string_view kDeleteIndexEntryQuery;
extern const std::string_view kInsertIndexEntryQuery;

// A field and its blind-index token.
using IndexKey = std::pair<std::string, std::string>;
// The blind-index keys of a document's entries.
Result<std::vector<IndexKey>> indexKeys(const Database& db, const tenant::ID& tenant,
                                        const std::vector<IndexEntry>& entries);
// Brings the index entries of the document at key (tenant, collection, id) to exactly wanted. The entries
// it keeps are not written again, so an update that leaves them alone writes no index row; a document
// not stored before has none (they go with their document). The caller holds the document's row lock.
// entriesQuery is the statement that reads the stored entries (kIndexEntriesQuery, or the form
// indexEntriesStatement gives).
[[nodiscard]] Error setIndexEntries(const Context& ctx, Querier& q, const Params& key, bool stored,
                                    std::vector<IndexKey> wanted, std::string_view entriesQuery = kIndexEntriesQuery);
// The statement that reads a document's index entries: kIndexEntriesQuery once document_index has been
// analysed or vacuumed (ANALYZE and VACUUM replace the plans cached for it as the table changes); before
// that, its text names the table's size class, so that a connection prepares it anew, for the table as
// it is, each time the table has doubled.
Result<std::string> indexEntriesStatement(const Context& ctx, Querier& q, Database& db);

}  // namespace veltrano::store::postgres
