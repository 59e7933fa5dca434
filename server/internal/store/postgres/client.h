// The PostgreSQL client layer: one libpq connection, its results and its errors, behind types of our own.
// Results are read in the binary format, so the server's time zone, date style and bytea output
// settings never change what the store reads.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

struct pg_conn;
struct pg_result;

namespace veltrano::store::postgres {

// Binary-safe bytes, as the base library passes them.
using Bytes = std::string;

// The connection is gone: the server closed it, the network failed or it was closed here.
inline const Error kErrConnClosed = errors::New("conn closed");
// QueryRow found no row.
inline const Error kErrNoRows = errors::New("no rows in result set");
// A text-format parameter held a NUL byte. libpq would cut the text off there and the statement would
// act on another value, so such a parameter never leaves the client.
inline const Error kErrNulInText = errors::New("postgres: a text parameter holds a NUL byte");
// The pool was closed while or before a connection was asked for.
inline const Error kErrPoolClosed = errors::New("postgres: the connection pool is closed");

// An error reported by the server, with its SQLSTATE and the fields the store inspects.
class PgError : public ErrorNode, public SQLStater {
 public:
  std::string severity;
  std::string code;
  std::string message;
  std::string detail;
  std::string hint;
  std::string schema;
  std::string table;
  std::string column;
  std::string constraint;
  // The server function that raised the error; never translated, unlike the message.
  std::string routine;

  // "ERROR: duplicate key value violates unique constraint "x" (SQLSTATE 23505)"
  std::string Message() const override;
  std::string TypeName() const override { return "*pgconn.PgError"; }
  std::string SQLState() const override { return code; }
  const std::string& ConstraintName() const { return constraint; }
};

// The link to the server failed while a statement ran (it wraps kErrConnClosed), or a connection could
// not be made at all. Both come from the environment, never from the program.
class ConnError : public ErrorNode, public EnvironmentFailer {
 public:
  ConnError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  std::string TypeName() const override { return "*pgconn.ConnectError"; }
  std::vector<Error> Causes() const override;
  bool EnvironmentFailure() const override { return true; }

 private:
  std::string text_;
  Error cause_;
};

// The SQLSTATE of the first server error in the chain, or "".
std::string SQLStateOf(const Error& err);
// The first server error in the chain, or nullptr.
const PgError* PgErrorOf(const Error& err);

// One bind parameter. Texts and numbers go as text with a declared type; bytes and instants in binary.
class Param {
 public:
  static Param Null() { return Param(); }
  static Param Text(std::string_view v);
  static Param Bytes(std::string_view v);
  static Param Int(std::int64_t v);
  static Param Bool(bool v);
  // A timestamptz given as microseconds since 1970-01-01T00:00:00Z.
  static Param UnixMicros(std::int64_t us);
  // A text[] literal: every element double-quoted, its quotes and backslashes escaped.
  static Param TextArray(const std::vector<std::string>& items);

  Param(std::string_view v) : Param(Text(v)) {}    // NOLINT: a text is the common case
  Param(const std::string& v) : Param(Text(v)) {}  // NOLINT
  Param(const char* v) : Param(Text(v)) {}         // NOLINT

  const std::optional<std::string>& value() const { return value_; }
  unsigned type() const { return type_; }
  bool binary() const { return binary_; }

 private:
  Param() = default;
  std::optional<std::string> value_;
  unsigned type_ = 0;  // 0 lets the server infer the type
  bool binary_ = false;
};

using Params = std::vector<Param>;

// The rows of one statement, read in binary. Reading a column as the wrong type is a programming fault.
class Rows {
 public:
  Rows() = default;
  Rows(Rows&&) noexcept = default;
  Rows& operator=(Rows&&) noexcept = default;
  ~Rows();

  int size() const;
  bool empty() const { return size() == 0; }
  int columns() const;
  std::string ColumnName(int col) const;
  // The command's row count ("UPDATE 3" gives 3); 0 when the command reports none.
  std::int64_t Affected() const;
  // The command tag, "SELECT 1", "COMMIT", "ROLLBACK".
  std::string Command() const;

  bool IsNull(int row, int col) const;
  // text, varchar, name, char and other textual types; for any other type the raw binary bytes.
  std::string Text(int row, int col) const;
  Bytes Bytea(int row, int col) const;
  // The same bytes without a copy; valid as long as the rows are.
  std::string_view ByteaView(int row, int col) const;
  // int2, int4, int8, oid.
  std::int64_t Int(int row, int col) const;
  bool Bool(int row, int col) const;
  // timestamptz or timestamp as microseconds since 1970-01-01T00:00:00Z.
  std::int64_t UnixMicros(int row, int col) const;

 private:
  friend class Conn;
  explicit Rows(pg_result* res) : res_(res) {}
  struct Deleter {
    void operator()(pg_result* r) const;
  };
  void Check(int row, int col) const;
  std::unique_ptr<pg_result, Deleter> res_;
};

// Connection settings as libpq keywords. The sealed form names every keyword that libpq would
// otherwise fill from the environment or from files.
struct ConnParams {
  std::vector<std::pair<std::string, std::string>> keywords;
  // Look the host name up here and pass the addresses as hostaddr, so that no PGHOSTADDR applies.
  bool resolve_host = false;
  // 0: no limit but the context's.
  std::chrono::seconds connect_timeout{0};

  void Set(std::string_view key, std::string value);
  // The value of a keyword, or "" when it is not set.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
};

// Prepared statements a connection keeps for reuse unless told otherwise.
inline constexpr int kDefaultStatementCacheCapacity = 512;

// One open connection. Not safe for concurrent use; the pool hands it to one user at a time.
//
// Queries (SELECT, INSERT, UPDATE, DELETE, MERGE, WITH, VALUES, TABLE) run as named prepared statements,
// kept per connection in a least-recently-used cache keyed by the text and the declared parameter types.
// Other statements (transaction control, SET, DDL, DISCARD) and anything inside a failed transaction run
// unnamed, as before. A statement the server no longer knows or whose result type changed is prepared
// afresh and, outside a transaction, run once more.
class Conn {
 public:
  // Connects without blocking past the context or the connect timeout. A capacity of 0 turns the cache
  // of prepared statements off.
  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const ConnParams& params,
                                               int statement_cache_capacity = kDefaultStatementCacheCapacity);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // One statement with parameters. The context's end cancels the statement on the server, closes the
  // connection and returns the context's error.
  Result<Rows> Query(const Context& ctx, std::string_view sql, const Params& params = {});
  // Query, then the command's row count.
  Result<std::int64_t> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
  // Query that must give at least one row (kErrNoRows otherwise).
  Result<Rows> QueryRow(const Context& ctx, std::string_view sql, const Params& params = {});
  // Several statements without parameters (simple protocol); results are discarded.
  [[nodiscard]] Error ExecScript(const Context& ctx, std::string_view sql);
  // One transaction-control statement of the caller's own text (BEGIN, COMMIT, ROLLBACK) in a single
  // simple-protocol message, as it has neither parameters nor a plan. Past limit, when given, the
  // statement is cancelled and the connection closed as at the context's end, with kDeadlineExceeded.
  using Limit = std::optional<std::chrono::steady_clock::time_point>;
  Result<Rows> Control(const Context& ctx, std::string_view sql, Limit limit = {});

  // True once the link failed; such a connection is never reused.
  bool Broken() const;
  // Closes the link now (idempotent).
  void Close();
  int BackendPID() const;
  // A run-time parameter reported by the server ("server_version", "application_name").
  std::string ParameterStatus(std::string_view name) const;
  // The transaction state: true when a transaction block is open or failed.
  bool InTransaction() const;

  std::chrono::steady_clock::time_point created_at() const { return created_at_; }
  // The statements prepared on this connection now.
  std::size_t CachedStatements() const { return statements_.size(); }

 private:
  struct Statement {
    std::string key;
    std::string name;
  };

  explicit Conn(pg_conn* conn);
  Error Send(const Context& ctx, std::string_view sql, const Params& params, bool simple, Limit limit = {});
  Error SendPrepare(const Context& ctx, const std::string& name, std::string_view sql, const Params& params);
  Error SendPrepared(const Context& ctx, const std::string& name, const Params& params);
  Error Flush(const Context& ctx, Limit limit = {});
  Result<Rows> QueryPrepared(const Context& ctx, std::string_view sql, const Params& params);
  // The name of the prepared statement for key, preparing it when it is not cached.
  Result<std::string> Prepare(const Context& ctx, const std::string& key, std::string_view sql, const Params& params);
  // Drops the entry; when the server may still hold it, it is deallocated later.
  void ForgetStatement(const std::string& key, bool deallocate);
  // Deallocates evicted statements; only outside a transaction, where a failure harms nothing.
  [[nodiscard]] Error DeallocateStale(const Context& ctx);
  void ClearStatements();
  Result<Rows> Collect(const Context& ctx, bool keep_last, Limit limit = {});
  Error WaitSocket(const Context& ctx, bool for_write, Limit limit);
  Error LinkError(std::string_view what);
  // Sends the server a cancel for the running statement and closes the connection at once.
  void CancelAndClose();

  pg_conn* conn_ = nullptr;
  bool broken_ = false;
  std::chrono::steady_clock::time_point created_at_;

  std::size_t statement_capacity_ = 0;
  std::uint64_t statement_seq_ = 0;
  std::list<Statement> statements_;  // most recently used first
  std::unordered_map<std::string, std::list<Statement>::iterator> statement_index_;
  std::vector<std::string> stale_statements_;  // evicted, still to deallocate
};

// libpq reads PG* environment variables (PGHOST, PGPASSWORD, PGSERVICE, PGOPTIONS, PGTZ, ...) for every
// keyword that a connection leaves unset. The server removes them all once at start, before any thread
// runs, so that a sealed connection string stays the only source of its settings.
void RemoveClientEnvironment();

}  // namespace veltrano::store::postgres
