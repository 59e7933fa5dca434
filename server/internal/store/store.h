// The store contract: a document store partitioned by pharmacy, with named collections, optimistic
// versions, blind-index lookups, one hash-chained journal per pharmacy, and transactions. Back ends
// implement it; wrappers wrap it; everything that keeps data calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/faultclass/faultclass.h"
#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/store/collection.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::store {

// Binary-safe bytes, as the base library passes them.
using Bytes = std::string;

// ---- sentinel errors: matched by identity through any wrapping ----

inline const Error kErrNotFound = errors::New("store: not found");
inline const Error kErrAlreadyExists = errors::New("store: already exists");
inline const Error kErrVersionConflict = errors::New("store: version conflict");
inline const Error kErrTransactionConflict = errors::New("store: transaction conflict");
inline const Error kErrUnknownCollection = errors::New("store: unknown collection");
// Matches kErrUnknownCollection as well.
inline const Error kErrDroppedCollection = errors::Errorf("%w: dropped", kErrUnknownCollection);
inline const Error kErrAppendOnly = errors::New("store: collection is append-only");
inline const Error kErrMissingTenantScope = errors::New("store: missing tenant scope");
inline const Error kErrIndexValueUnrecoverable =
    errors::New("store: blind-index value cannot be recovered from its document");
inline const Error kErrJournalChainBroken = errors::New("store: journal hash chain broken");
inline const Error kErrTenantHasRows = errors::New("store: the pharmacy already holds rows");
// The document is at the largest version there is; no write can follow it.
inline const Error kErrVersionExhausted = errors::New("store: version cannot be increased");

// The largest stored version a write can still increase.
inline constexpr std::int64_t kMaxIncreasableVersion = std::numeric_limits<std::int64_t>::max() - 1;

// The store lost its exclusive runtime ownership; only a restart helps.
inline const Error kErrExclusiveRuntimeUnavailable =
    faultclass::NewEnvironmentError("store: exclusive native runtime ownership is unavailable; restart is required");

// ---- records ----

struct Record {
  store::Collection Collection;
  std::string ID;
  Bytes Payload;  // clear
  std::int64_t Version = 0;
  time::Time CreatedAt;
  time::Time UpdatedAt;
};

struct IndexEntry {
  std::string Field;
  std::string Value;  // clear

  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

struct PutRequest {
  std::string ID;
  Bytes Payload;
  std::vector<IndexEntry> Indexes;
  // -1 regardless of what is stored; 0 the document must not exist; n > 0 the stored version must be n.
  std::int64_t ExpectedVersion = 0;
};

struct ListQuery {
  int Limit = 0;
  std::string After;  // cursor of the previous page; empty for the first
  bool Descending = false;
  std::vector<std::string> ExcludeIDPrefixes;
};

struct Page {
  std::vector<Record> Records;
  std::string NextCursor;  // empty when there is no further page
};

struct JournalEntry {
  std::int64_t Seq = 0;
  std::string Ref;
  Bytes Payload;  // clear
  Bytes PrevHash;
  Bytes Hash;
  time::Time CreatedAt;
};

struct VerifyResult {
  std::int64_t Entries = 0;
  std::int64_t BrokenAt = 0;  // first sequence whose chain does not hold; 0 when intact
  Bytes Head;

  bool OK() const { return BrokenAt == 0; }
};

// Rows as stored, for export and import.
struct RawDocument {
  store::Collection Collection;
  std::string ID;
  Bytes Payload;  // as stored: sealed for encrypted collections
  std::int64_t Version = 0;
  time::Time CreatedAt;
  time::Time UpdatedAt;
};

struct RawIndexEntry {
  store::Collection Collection;
  std::string ID;
  std::string Field;
  std::string Token;
};

struct RawJournalRow {
  std::int64_t Seq = 0;
  std::string RefToken;
  Bytes Payload;  // sealed
  Bytes PrevHash;
  Bytes Hash;
  time::Time CreatedAt;
};

struct PlainDocument {
  store::Collection Collection;
  std::string ID;
  Bytes Payload;  // clear
  std::int64_t Version = 0;
  time::Time CreatedAt;
  time::Time UpdatedAt;
  std::vector<IndexEntry> Indexes;  // clear values
};

// ---- interfaces ----

// Seals and opens payloads per pharmacy and purpose, and computes blind-index tokens. Implemented
// outside the store and handed to the back end when it is opened.
class Cipher {
 public:
  virtual ~Cipher() = default;
  virtual Result<Bytes> Seal(const tenant::ID& tenant, std::string_view purpose, std::string_view plain) const = 0;
  virtual Result<Bytes> Open(const tenant::ID& tenant, std::string_view purpose, std::string_view sealed) const = 0;
  // The same token for the same pharmacy, field and (normalised) value.
  virtual Result<std::string> BlindIndex(const tenant::ID& tenant, std::string_view field,
                                         std::string_view value) const = 0;
};

class Documents {
 public:
  virtual ~Documents() = default;
  virtual Result<Record> Get(const Context& ctx, const tenant::ID& tenant, const Collection& c,
                             std::string_view id) = 0;
  virtual Result<std::map<std::string, Record>> GetMany(const Context& ctx, const tenant::ID& tenant,
                                                        const Collection& c, const std::vector<std::string>& ids) = 0;
  virtual Result<Record> Put(const Context& ctx, const tenant::ID& tenant, const Collection& c,
                             const PutRequest& req) = 0;
  [[nodiscard]] virtual Error Delete(const Context& ctx, const tenant::ID& tenant, const Collection& c,
                                     std::string_view id) = 0;
  virtual Result<Page> List(const Context& ctx, const tenant::ID& tenant, const Collection& c, const ListQuery& q) = 0;
  virtual Result<std::vector<Record>> FindByIndex(const Context& ctx, const tenant::ID& tenant, const Collection& c,
                                                  std::string_view field, std::string_view value) = 0;
};

class Journal {
 public:
  virtual ~Journal() = default;
  virtual Result<JournalEntry> Append(const Context& ctx, const tenant::ID& tenant, std::string_view ref,
                                      std::string_view payload) = 0;
  virtual Result<JournalEntry> Head(const Context& ctx, const tenant::ID& tenant) = 0;
  virtual Result<JournalEntry> LatestByRef(const Context& ctx, const tenant::ID& tenant, std::string_view ref) = 0;
  virtual Result<std::vector<JournalEntry>> Read(const Context& ctx, const tenant::ID& tenant, std::int64_t sequence,
                                                 int limit) = 0;
  virtual Result<std::vector<JournalEntry>> ReadByRef(const Context& ctx, const tenant::ID& tenant,
                                                      std::string_view ref) = 0;
  virtual Result<VerifyResult> Verify(const Context& ctx, const tenant::ID& tenant) = 0;
};

class Store;
// The body of a transaction; it receives the store bound to that transaction.
using TxFunc = std::function<Error(Store& tx)>;

class Store {
 public:
  virtual ~Store() = default;
  // Views that act in this store (inside the transaction, for a transaction-bound store).
  virtual store::Documents& Documents() = 0;
  virtual store::Journal& Journal() = 0;
  // Commits when fn returns no error, rolls back and returns fn's error otherwise. On a
  // transaction-bound store fn runs inside that same transaction.
  [[nodiscard]] virtual Error InTx(const Context& ctx, const TxFunc& fn) = 0;
  // Brings the schema to the current version.
  [[nodiscard]] virtual Error Migrate(const Context& ctx) = 0;
  [[nodiscard]] virtual Error Close() = 0;
};

// A store that wraps another (the persistence latch, the change observer).
class Wrapper {
 public:
  virtual ~Wrapper() = default;
  // The wrapped store, unchanged.
  virtual Store* Unwrap() const = 0;
};

// ---- optional capabilities, found with Find ----

class PlainSink {
 public:
  virtual ~PlainSink() = default;
  [[nodiscard]] virtual Error Document(const PlainDocument& doc) = 0;
  [[nodiscard]] virtual Error JournalEntry(const store::JournalEntry& entry) = 0;
};

class RawSink {
 public:
  virtual ~RawSink() = default;
  [[nodiscard]] virtual Error Document(const RawDocument& doc) = 0;
  [[nodiscard]] virtual Error Index(const RawIndexEntry& entry) = 0;
  [[nodiscard]] virtual Error JournalRow(const RawJournalRow& row) = 0;
};

class PlainRows {
 public:
  virtual ~PlainRows() = default;
  [[nodiscard]] virtual Error ExportPlain(const Context& ctx, const tenant::ID& tenant, PlainSink& sink) = 0;
  [[nodiscard]] virtual Error ImportPlain(const Context& ctx, const tenant::ID& tenant,
                                          const std::function<Error(PlainSink&)>& fill) = 0;
};

class RawRows {
 public:
  virtual ~RawRows() = default;
  [[nodiscard]] virtual Error ExportRaw(const Context& ctx, const tenant::ID& tenant, RawSink& sink) = 0;
  [[nodiscard]] virtual Error ImportRaw(const Context& ctx, const tenant::ID& tenant,
                                        const std::function<Error(RawSink&)>& fill) = 0;
};

class DroppedRowsPurger {
 public:
  virtual ~DroppedRowsPurger() = default;
  // The number of rows deleted under dropped collection names.
  virtual Result<std::int64_t> PurgeDropped(const Context& ctx, const tenant::ID& tenant) = 0;
};

// The first store in the wrapper chain that is a T (a capability or a concrete wrapper), or nullptr.
template <class T>
T* Find(Store* s) {
  // A bound on the walk keeps a wrapper that wraps itself from hanging the caller.
  for (int depth = 0; s != nullptr && depth < 64; ++depth) {
    if (auto* t = dynamic_cast<T*>(s)) return t;
    auto* w = dynamic_cast<Wrapper*>(s);
    if (w == nullptr) return nullptr;
    s = w->Unwrap();
  }
  return nullptr;
}
template <class T>
T* Find(const std::shared_ptr<Store>& s) {
  return Find<T>(s.get());
}

// The purger's count for the tenant, or 0 when no store in the chain can purge.
Result<std::int64_t> PurgeDropped(const Context& ctx, Store* store, const tenant::ID& tenant);

// ---- checks every back end makes before it touches rows ----

// An empty tenant fails with kErrMissingTenantScope; an invalid one joins that with its own error.
[[nodiscard]] Error RequireTenant(const tenant::ID& tenant);
// The tenant, then the context.
[[nodiscard]] Error CheckScope(const Context& ctx, const tenant::ID& tenant);
// The tenant, the collection, that it is not the journal, then the context.
[[nodiscard]] Error CheckDocumentScope(const Context& ctx, const tenant::ID& tenant, const Collection& c);
// The expected-version rule of PutRequest against what is stored.
[[nodiscard]] Error CheckVersion(std::int64_t expected, std::int64_t stored, bool exists);

// The blind-index function handed to RecoverIndexValues: field and clear value to token.
using BlindFunc = std::function<Result<std::string>(std::string_view field, std::string_view value)>;

// Every string value and number literal of a JSON payload, each distinct text once, depth first; none
// for a payload that is not JSON. The only values an index entry of the document can be recovered as.
std::vector<std::string> IndexCandidates(std::string_view payload);

// The clear values of a document's index entries, taken from its own payload: each entry gets the first
// string or number literal of the payload (of IndexCandidates) whose token matches.
Result<std::vector<IndexEntry>> RecoverIndexValues(std::string_view payload, const std::vector<RawIndexEntry>& entries,
                                                   const BlindFunc& blind);

// ---- background work ----

// A child context marked as background work; the back end admits such transactions to bounded slots.
Context WithBackgroundWork(const Context& ctx);
bool IsBackgroundWork(const Context& ctx);

}  // namespace veltrano::store
