/*
 * Drives libpq through its non-blocking calls, polling the socket in short slices so that a
 * context or time limit can end a wait. Conn::Query sends a statement either unnamed or through a
 * least-recently-used cache of prepared statements, and Collect then reads until libpq has no
 * result left, which must happen before the next statement. An ordinary server error leaves the
 * connection usable, while a lost link or an abandoned wait closes it for good. Param encodes
 * values on the way out and Rows decodes the binary results. Nothing here locks a Conn, so its
 * callers must use it from one thread at a time.
 */
#include "server/internal/store/postgres/client.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include "base/codec.h"
#include "base/panic.h"

// POSIX leaves it to the program to declare this variable; RemoveClientEnvironment walks it.
extern char** environ;

namespace veltrano::store::postgres {
namespace {

using SteadyClock = std::chrono::steady_clock;

// PostgreSQL's fixed numbers for its built-in types. Parameters declare them, and Rows checks a
// column against them before decoding its bytes.
constexpr unsigned kOidBool = 16;
constexpr unsigned kOidBytea = 17;
constexpr unsigned kOidInt8 = 20;
constexpr unsigned kOidInt2 = 21;
constexpr unsigned kOidInt4 = 23;
constexpr unsigned kOidOid = 26;
constexpr unsigned kOidTimestamp = 1114;
constexpr unsigned kOidTimestamptz = 1184;
constexpr unsigned kOidJsonb = 3802;

// Microseconds between 1970-01-01 and 2000-01-01, the epoch of PostgreSQL's binary timestamps.
constexpr std::int64_t kPgEpochUnixMicros = 946684800LL * 1000000LL;

// The longest a single poll sleeps, so that a cancelled context is seen soon after.
constexpr auto kPollSlice = std::chrono::milliseconds(25);
// A host name lookup gives up after this long when the connection sets no connect timeout.
constexpr auto kLookupLimit = std::chrono::seconds(10);
// Cancel requests on their way at once; beyond this a cancel is skipped and the closed connection alone
// ends the statement once the server next writes to it.
constexpr int kMaxCancelsInFlight = 8;
// Shared by all connections of the process, so the cap holds across them together.
std::atomic<int> cancels_in_flight{0};

// Without a processor of its own libpq prints server notices to stderr; this one drops them.
void NoticeSink(void*, const char*) {}

// libpq ends its messages with a newline, which would break up the longer error texts built around
// them. Null gives an empty text.
std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// An absent field reads as an empty text. Collect relies on this to tell a server error, which has
// a SQLSTATE, from one made by libpq itself.
std::string Field(const PGresult* res, int code) {
  const char* v = PQresultErrorField(res, code);
  return v ? v : "";
}

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// One lookup on a thread of its own; whoever finishes last (the lookup or the abandoning caller) frees it.
struct Lookup {
  // Guards every field below. The list belongs to this struct only between done being set and the
  // waiting caller taking it out.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  int rc = 0;
  addrinfo* list = nullptr;
};

// The addresses of a host name from the system resolver, as numeric texts. getaddrinfo cannot be
// interrupted, so it runs apart and the caller stops waiting when the context ends or limit passes.
Result<std::vector<std::string>> Resolve(const Context& ctx, const std::string& host, SteadyClock::duration limit) {
  auto lookup = std::make_shared<Lookup>();
  try {
    // The thread holds its own share of the lookup and its own copy of the host, since both must
    // outlive a caller that has stopped waiting.
    std::thread([lookup, host] {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      // Without a socket type getaddrinfo lists the same address once for each type it knows.
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
      // Both sides decide under this lock: either the thread sees abandoned and frees the list, or
      // the caller sees done and takes it.
      std::lock_guard lock(lookup->mu);
      if (lookup->abandoned) {
        if (rc == 0) freeaddrinfo(list);
        return;
      }
      lookup->rc = rc;
      lookup->list = rc == 0 ? list : nullptr;
      lookup->done = true;
      lookup->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return Fail(MakeError<ConnError>(Sprintf("failed to connect: lookup %s: %s", host, e.what()), Error()));
  }
  const auto until = SteadyClock::now() + limit;
  std::unique_lock lock(lookup->mu);
  while (!lookup->done) {
    Error ended = ctx.Err();
    if (!ended && SteadyClock::now() >= until) ended = kDeadlineExceeded;
    if (ended) {
      lookup->abandoned = true;
      // A cancellation stays a plain wrapped error, while a timeout, from the context or from
      // limit, becomes a ConnError. Callers can tell the two apart.
      if (errors::Is(ended, kCanceled)) return Fail(errors::Errorf("failed to connect: lookup %s: %w", host, ended));
      return Fail(MakeError<ConnError>(Sprintf("failed to connect: lookup %s: timeout", host), ended));
    }
    // The notification ends the wait early; otherwise the loop wakes after each slice to look at
    // the context and the clock again.
    lookup->cv.wait_for(lock, kPollSlice);
  }
  // From here the list is the caller's to free, so the lock is no longer needed.
  addrinfo* list = std::exchange(lookup->list, nullptr);
  const int rc = lookup->rc;
  lock.unlock();
  if (rc != 0) {
    return Fail(MakeError<ConnError>(Sprintf("failed to connect: lookup %s: %s", host, gai_strerror(rc)), Error()));
  }
  std::vector<std::string> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    // Duplicates are dropped but the resolver's order is kept, because libpq tries the addresses
    // in the order given.
    if (inet_ntop(a->ai_family, src, text, sizeof text) && std::find(out.begin(), out.end(), text) == out.end()) {
      out.emplace_back(text);
    }
  }
  freeaddrinfo(list);
  if (out.empty())
    return Fail(MakeError<ConnError>(Sprintf("failed to connect: lookup %s: no address", host), Error()));
  return out;
}

// Sends the cancel request on a thread of its own: PQcancel connects, writes and waits for the server
// to hang up without any limit of its own, which must never hold up the caller.
void SendCancel(PGcancel* cancel) {
  // fetch_add returns the count before the increase: with 8 on their way the ninth caller reads 8,
  // gives its place back and frees the request. Taking the place first keeps two callers from both
  // claiming the last one.
  if (cancels_in_flight.fetch_add(1) >= kMaxCancelsInFlight) {
    cancels_in_flight.fetch_sub(1);
    PQfreeCancel(cancel);
    return;
  }
  try {
    // The thread now owns the cancel object and the place in the count. The outcome is ignored,
    // since the caller has already moved on.
    std::thread([cancel] {
      char buf[256];
      PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
      cancels_in_flight.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // The thread never started, so the object and the place are still owned here and must be given
    // back.
    PQfreeCancel(cancel);
    cancels_in_flight.fetch_sub(1);
  }
}

// Joins n copies with commas: "db" and 3 give "db,db,db", and n = 0 gives an empty text.
std::string Repeat(const std::string& v, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += v;
  }
  return out;
}

// Waits until fd is ready, the context ends or limit passes. Returns the context's error, kDeadlineExceeded
// for the limit, or nothing when the socket is ready.
Error Await(const Context& ctx, int fd, short events, std::optional<SteadyClock::time_point> limit) {
  for (;;) {
    if (Error e = ctx.Err()) return e;
    auto now = SteadyClock::now();
    auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kPollSlice);
    if (limit) {
      if (now >= *limit) return kDeadlineExceeded;
      // The cast cuts off fractions, so 0.4 ms left would become 0 and poll would spin without
      // sleeping. The extra millisecond makes it sleep just past the limit.
      slice = std::min(
          slice, std::chrono::duration_cast<std::chrono::milliseconds>(*limit - now) + std::chrono::milliseconds(1));
    }
    if (auto d = ctx.Deadline()) {
      // Taking the smaller of deadline and now keeps the difference at zero or above once the
      // deadline has passed. A negative timeout would make poll wait forever.
      slice = std::min(slice, std::chrono::duration_cast<std::chrono::milliseconds>(*d - std::min(*d, now)) +
                                  std::chrono::milliseconds(1));
    }
    pollfd p{fd, events, 0};
    // With neither a limit nor a context that can end there is nothing to check in between, so
    // poll may sleep until the socket wakes it.
    int rc = ::poll(&p, 1, ctx.CanEnd() || limit ? static_cast<int>(slice.count()) : -1);
    // Hang-ups and socket errors count as ready too; the libpq call that follows then reports what
    // happened.
    if (rc > 0) return Error();
    // A slice that ran out (0) or a signal (EINTR) just starts another round.
    if (rc < 0 && errno != EINTR) return errors::FromErrno(errno);
  }
}

// Statements worth a cached plan. Everything else (transaction control, SET, DDL, DISCARD, DEALLOCATE)
// runs unnamed: it has no plan to keep, and a few of them drop prepared statements themselves.
bool Preparable(std::string_view sql) {
  // Skips leading white space and comments to reach the first word, in any order and number.
  std::size_t i = 0;
  for (;;) {
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (sql.substr(i).starts_with("--")) {
      i = sql.find('\n', i);
      // A line comment without a newline swallows the rest of the text, so there is no statement.
      if (i == std::string_view::npos) return false;
      continue;
    }
    if (sql.substr(i).starts_with("/*")) {
      int depth = 0;
      while (i < sql.size()) {
        if (sql.substr(i).starts_with("/*")) {
          ++depth;
          i += 2;
        } else if (sql.substr(i).starts_with("*/")) {
          i += 2;
          if (--depth == 0) break;
        } else {
          ++i;
        }
      }
      // The comment was never closed; the server is left to report that on the unnamed path.
      if (depth != 0) return false;
      continue;
    }
    break;
  }
  // A parenthesis opens a query such as "(select 1) union (select 2)".
  if (i < sql.size() && sql[i] == '(') return true;
  std::string word;
  // Stops at the first character that is not a letter, so "SELECT*" still yields "select".
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i]))) {
    word += static_cast<char>(std::tolower(static_cast<unsigned char>(sql[i])));
    ++i;
  }
  static constexpr std::array<std::string_view, 8> kPlannable = {"select", "insert", "update", "delete",
                                                                 "merge",  "with",   "values", "table"};
  return std::find(kPlannable.begin(), kPlannable.end(), word) != kPlannable.end();
}

// The same text with other declared parameter types is another statement.
std::string StatementKey(std::string_view sql, const Params& params) {
  // The NUL keeps the list of types apart from the SQL text. "select $1" is followed by "20," for
  // an Int and by "17," for Bytes, giving two entries in the cache.
  std::string key(sql);
  key += '\0';
  for (const Param& p : params) {
    key += std::to_string(p.type());
    key += ',';
  }
  return key;
}

// The server dropped the prepared statement (DEALLOCATE, DISCARD ALL) or a schema change altered its
// result type. Both are raised when binding, before the statement runs.
bool StaleStatement(const Error& err) {
  const PgError* pg = PgErrorOf(err);
  if (!pg) return false;
  // 26000 says that no prepared statement has this name.
  if (pg->code == "26000") return true;
  // 0A000 covers many unsupported features, so the source routine or the message has to match as
  // well. The routine name still matches when the server translates its messages.
  return pg->code == "0A000" &&
         (pg->routine == "RevalidateCachedQuery" || pg->message == "cached plan must not change result type");
}

// Lays parameters out as the parallel arrays libpq expects. The value pointers lead into the
// parameters' own strings, so params must outlive this object.
struct ParamArrays {
  explicit ParamArrays(const Params& params) {
    for (const Param& p : params) {
      types.push_back(p.type());
      // A null pointer means SQL NULL. An empty value keeps a real pointer with length 0 and so
      // stays an empty text.
      values.push_back(p.value() ? p.value()->data() : nullptr);
      lengths.push_back(p.value() ? static_cast<int>(p.value()->size()) : 0);
      formats.push_back(p.binary() ? 1 : 0);
    }
  }
  int size() const { return static_cast<int>(types.size()); }
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

}  // namespace

// ---- errors ----

std::string PgError::Message() const { return Sprintf("%s: %s (SQLSTATE %s)", severity, message, code); }

// An unset cause gives an empty list, not a list holding an empty error.
std::vector<Error> ConnError::Causes() const {
  if (!cause_) return {};
  return {cause_};
}

const PgError* PgErrorOf(const Error& err) { return errors::As<PgError>(err); }

// Empty when err holds no server error, so the result can be compared with a code directly.
std::string SQLStateOf(const Error& err) {
  const PgError* pg = PgErrorOf(err);
  return pg ? pg->code : "";
}

// ---- parameters ----

Param Param::TextArray(const std::vector<std::string>& items) {
  // Builds an array literal with every item in quotes, so commas, braces, empty items and the word
  // NULL stay plain data. The items a"b and NULL become {"a\"b","NULL"}; no items give {}.
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return Text(out);
}

// Declares no type, unlike the factories below. Text must hold no NUL, which Query checks before
// sending.
Param Param::Text(std::string_view v) {
  Param p;
  p.value_ = std::string(v);
  return p;
}

// Sent in binary form, so the bytes need no escaping and may include NUL.
Param Param::Bytes(std::string_view v) {
  Param p;
  p.value_ = std::string(v);
  p.type_ = kOidBytea;
  p.binary_ = true;
  return p;
}

// Travels as decimal digits although declared as int8; the format of a parameter is independent of
// the binary format asked for results.
Param Param::Int(std::int64_t v) {
  Param p;
  p.value_ = std::to_string(v);
  p.type_ = kOidInt8;
  return p;
}

Param Param::Bool(bool v) {
  Param p;
  p.value_ = v ? "t" : "f";
  p.type_ = kOidBool;
  return p;
}

// Shifts to the server's epoch and sends eight big-endian bytes: 946684801000000 becomes 1000000,
// one second after the start of 2000. Earlier times become negative and keep their two's
// complement bits through the cast.
Param Param::UnixMicros(std::int64_t us) {
  Param p;
  p.value_ = codec::BigEndian(static_cast<std::uint64_t>(us - kPgEpochUnixMicros));
  p.type_ = kOidTimestamptz;
  p.binary_ = true;
  return p;
}

// ---- rows ----

void Rows::Deleter::operator()(pg_result* r) const { PQclear(r); }

Rows::~Rows() = default;

// A Rows without a result counts as empty, with no rows and no columns, so Check rejects every
// cell of it.
int Rows::size() const { return res_ ? PQntuples(res_.get()) : 0; }
int Rows::columns() const { return res_ ? PQnfields(res_.get()) : 0; }
std::string Rows::ColumnName(int col) const {
  const char* n = res_ ? PQfname(res_.get(), col) : nullptr;
  return n ? n : "";
}

// The count comes from the command tag: "INSERT 0 3" gives 3. Commands without a count, such as
// CREATE TABLE, give an empty text and so 0.
std::int64_t Rows::Affected() const {
  if (!res_) return 0;
  const char* t = PQcmdTuples(res_.get());
  return t && *t ? std::strtoll(t, nullptr, 10) : 0;
}

std::string Rows::Command() const { return res_ ? PQcmdStatus(res_.get()) : ""; }

// A wrong index is a programming error and panics. libpq would merely raise a notice, and
// NoticeSink drops those.
void Rows::Check(int row, int col) const {
  if (!res_ || row < 0 || row >= size() || col < 0 || col >= columns()) {
    Panicf("postgres: row %d column %d is out of range", row, col);
  }
}

bool Rows::IsNull(int row, int col) const {
  Check(row, col);
  return PQgetisnull(res_.get(), row, col) == 1;
}

// NULL reads as an empty text here, so callers who care must ask IsNull first. The bytes are not
// converted: a binary integer column would come out as raw bytes.
std::string Rows::Text(int row, int col) const {
  Check(row, col);
  const char* v = PQgetvalue(res_.get(), row, col);
  int n = PQgetlength(res_.get(), row, col);
  // Binary jsonb carries a format version byte in front of the text.
  if (PQftype(res_.get(), col) == kOidJsonb && n > 0) return std::string(v + 1, static_cast<std::size_t>(n - 1));
  // The length is passed explicitly because a binary value may contain NUL.
  return std::string(v, static_cast<std::size_t>(n));
}

Bytes Rows::Bytea(int row, int col) const { return Bytes(ByteaView(row, col)); }

// The view points into the result and is valid only while it is held; Bytea makes a copy. NULL
// gives an empty view.
std::string_view Rows::ByteaView(int row, int col) const {
  Check(row, col);
  if (PQftype(res_.get(), col) != kOidBytea) Panicf("postgres: column %q is not bytea", ColumnName(col));
  return std::string_view(PQgetvalue(res_.get(), row, col),
                          static_cast<std::size_t>(PQgetlength(res_.get(), row, col)));
}

// Expects the binary format that Send requests for non-simple statements. Rows from Control arrive
// as text and must not be read this way.
std::int64_t Rows::Int(int row, int col) const {
  Check(row, col);
  if (IsNull(row, col)) Panicf("postgres: column %q is null", ColumnName(col));
  const char* v = PQgetvalue(res_.get(), row, col);
  switch (PQftype(res_.get(), col)) {
    // Narrowing first restores the sign: the bytes FF FF read as 65535 and become -1 as a 16-bit
    // value.
    case kOidInt2: return static_cast<std::int16_t>(codec::ReadBigEndian(std::string_view(v, 2)));
    case kOidInt4: return static_cast<std::int32_t>(codec::ReadBigEndian(std::string_view(v, 4)));
    // An oid is unsigned, so it is widened directly; 4294967295 stays positive.
    case kOidOid: return static_cast<std::int64_t>(codec::ReadBigEndian(std::string_view(v, 4)));
    case kOidInt8: return static_cast<std::int64_t>(codec::ReadBigEndian(std::string_view(v, 8)));
    default: Panicf("postgres: column %q is not an integer", ColumnName(col));
  }
}

// A binary boolean is a single byte. In text form even "f" would be non-zero and read as true.
bool Rows::Bool(int row, int col) const {
  Check(row, col);
  if (PQftype(res_.get(), col) != kOidBool || IsNull(row, col))
    Panicf("postgres: column %q is not a boolean", ColumnName(col));
  return PQgetvalue(res_.get(), row, col)[0] != 0;
}

std::int64_t Rows::UnixMicros(int row, int col) const {
  Check(row, col);
  // A timestamp without time zone has the same layout and is read as if it were UTC.
  unsigned t = PQftype(res_.get(), col);
  if ((t != kOidTimestamptz && t != kOidTimestamp) || IsNull(row, col)) {
    Panicf("postgres: column %q is not a timestamp", ColumnName(col));
  }
  auto pg = static_cast<std::int64_t>(codec::ReadBigEndian(std::string_view(PQgetvalue(res_.get(), row, col), 8)));
  // The infinities stay at the ends of the range.
  if (pg == INT64_MAX || pg == INT64_MIN) return pg;
  return pg + kPgEpochUnixMicros;
}

// ---- parameters of a connection ----

void ConnParams::Set(std::string_view key, std::string value) {
  // Replaces an existing value in place, so a keyword set twice still appears once.
  for (auto& [k, v] : keywords) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  keywords.emplace_back(std::string(key), std::move(value));
}

// A missing keyword and one set to an empty text look the same here; Has tells them apart.
std::string ConnParams::Get(std::string_view key) const {
  for (const auto& [k, v] : keywords) {
    if (k == key) return v;
  }
  return "";
}

bool ConnParams::Has(std::string_view key) const {
  return std::any_of(keywords.begin(), keywords.end(), [&](const auto& kv) { return kv.first == key; });
}

// ---- connection ----

Conn::Conn(pg_conn* conn) : conn_(conn), created_at_(SteadyClock::now()) {}

Conn::~Conn() { Close(); }

// May be called again, as the destructor does after an earlier close. Prepared statements live in
// the server session, so the records of them go with the link.
void Conn::Close() {
  if (conn_) PQfinish(conn_);
  conn_ = nullptr;
  broken_ = true;
  ClearStatements();
}

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const ConnParams& params,
                                            int statement_cache_capacity) {
  if (Error e = ctx.Err()) return Fail(errors::Errorf("failed to connect: %w", e));
  // Works on a copy, since host and hostaddr are rewritten below and the caller's parameters must
  // stay as they were.
  ConnParams p = params;
  // Begins the connection error texts below and names only host, user and database; the password
  // is left out.
  const std::string target =
      Sprintf("failed to connect to `host=%s user=%s database=%s`", p.Get("host"), p.Get("user"), p.Get("dbname"));
  if (p.resolve_host && !p.Get("host").empty()) {
    std::string host = p.Get("host");
    if (IsIPLiteral(host)) {
      p.Set("hostaddr", host);
    } else {
      // The lookup has its own allowance. With a connect timeout of 5 s, lookup and connection may
      // take up to 5 s each, because the limit below starts afterwards.
      auto addrs = Resolve(ctx, host, p.connect_timeout.count() > 0 ? p.connect_timeout : kLookupLimit);
      if (!addrs) return Fail(addrs.error());
      std::string list;
      for (const auto& a : *addrs) list += (list.empty() ? "" : ",") + a;
      p.Set("hostaddr", list);
      // libpq wants as many host entries as addresses: two addresses for "db" need "db,db". The
      // name is kept beside the address because certificate checks compare against it.
      p.Set("host", Repeat(host, addrs->size()));
    }
  }
  // The arrays borrow pointers from p.keywords, so p must not change between here and the connect
  // call. A null entry ends each array.
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : p.keywords) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  // The Conn takes ownership at once, so every early return below also frees the libpq connection.
  // The last argument, 0, makes libpq take dbname as a plain name and not as a connection string.
  std::unique_ptr<Conn> conn(new Conn(PQconnectStartParams(keys.data(), values.data(), 0)));
  if (!conn->conn_) return Fail(MakeError<ConnError>(target + ": out of memory", Error()));
  if (PQstatus(conn->conn_) == CONNECTION_BAD) {
    return Fail(MakeError<ConnError>(target + ": " + Trimmed(PQerrorMessage(conn->conn_)), Error()));
  }
  PQsetNoticeProcessor(conn->conn_, NoticeSink, nullptr);

  std::optional<SteadyClock::time_point> limit;
  if (p.connect_timeout.count() > 0) limit = SteadyClock::now() + p.connect_timeout;
  // libpq asks callers to start as if the last poll had returned WRITING.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) {
      return Fail(MakeError<ConnError>(target + ": " + Trimmed(PQerrorMessage(conn->conn_)), Error()));
    }
    // The socket is asked for on each round, because libpq may open a new one when it moves on to
    // the next address.
    Error waited = Await(ctx, PQsocket(conn->conn_), st == PGRES_POLLING_WRITING ? POLLOUT : POLLIN, limit);
    if (waited) {
      if (errors::Is(waited, kCanceled)) return Fail(errors::Errorf("%s: %w", target, waited));
      return Fail(MakeError<ConnError>(target + ": timeout: " + waited.Text(), waited));
    }
    st = PQconnectPoll(conn->conn_);
  }
  // From here sends may leave data in libpq's buffer, which is why each Send function ends in
  // Flush.
  if (PQsetnonblocking(conn->conn_, 1) != 0) {
    return Fail(MakeError<ConnError>(target + ": " + Trimmed(PQerrorMessage(conn->conn_)), Error()));
  }
  conn->broken_ = false;
  // A negative capacity counts as 0, and 0 turns the statement cache off in Query.
  conn->statement_capacity_ = static_cast<std::size_t>(std::max(statement_cache_capacity, 0));
  return conn;
}

// broken_ remembers a closed or given-up link; the libpq status adds failures that libpq noticed
// by itself.
bool Conn::Broken() const { return broken_ || !conn_ || PQstatus(conn_) == CONNECTION_BAD; }

int Conn::BackendPID() const { return conn_ ? PQbackendPID(conn_) : 0; }

std::string Conn::ParameterStatus(std::string_view name) const {
  if (!conn_) return "";
  const char* v = PQparameterStatus(conn_, std::string(name).c_str());
  return v ? v : "";
}

// A failed block still counts until it is ended, and so does a command that is still running.
bool Conn::InTransaction() const {
  if (!conn_) return false;
  auto s = PQtransactionStatus(conn_);
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR || s == PQTRANS_ACTIVE;
}

Error Conn::LinkError(std::string_view what) {
  // Copied before PQfinish, which frees the memory holding the message.
  std::string msg = conn_ ? Trimmed(PQerrorMessage(conn_)) : "";
  broken_ = true;
  if (conn_) {
    PQfinish(conn_);
    conn_ = nullptr;
  }
  ClearStatements();
  std::string text = "conn closed";
  if (!what.empty()) text = std::string(what) + ": " + text;
  if (!msg.empty()) text += ": " + msg;
  // The cause lets callers test for kErrConnClosed whatever the text says.
  return MakeError<ConnError>(text, kErrConnClosed);
}

Error Conn::WaitSocket(const Context& ctx, bool for_write, Limit limit) {
  // Watches for input while writing as well: a server blocked on sending to us stops reading, and
  // both sides would wait on full buffers.
  return Await(ctx, PQsocket(conn_), static_cast<short>(for_write ? (POLLOUT | POLLIN) : POLLIN), limit);
}

// Simple mode takes several statements in one text but ignores params and returns text. The other
// mode takes one statement with parameters and asks for binary results, the final 1.
Error Conn::Send(const Context& ctx, std::string_view sql, const Params& params, bool simple, Limit limit) {
  if (Broken()) return MakeError<ConnError>("conn closed", kErrConnClosed);
  if (Error e = ctx.Err()) return e;
  std::string text(sql);
  int ok;
  if (simple) {
    ok = PQsendQuery(conn_, text.c_str());
  } else {
    ParamArrays a(params);
    ok = PQsendQueryParams(conn_, text.c_str(), a.size(), a.types.data(), a.values.data(), a.lengths.data(),
                           a.formats.data(), 1);
  }
  if (!ok) return LinkError("send");
  return Flush(ctx, limit);
}

// Only the parameter types go along; the values follow with SendPrepared.
Error Conn::SendPrepare(const Context& ctx, const std::string& name, std::string_view sql, const Params& params) {
  if (Broken()) return MakeError<ConnError>("conn closed", kErrConnClosed);
  if (Error e = ctx.Err()) return e;
  std::string text(sql);
  ParamArrays a(params);
  if (!PQsendPrepare(conn_, name.c_str(), text.c_str(), a.size(), a.types.data())) return LinkError("send");
  return Flush(ctx);
}

Error Conn::SendPrepared(const Context& ctx, const std::string& name, const Params& params) {
  if (Broken()) return MakeError<ConnError>("conn closed", kErrConnClosed);
  if (Error e = ctx.Err()) return e;
  ParamArrays a(params);
  if (!PQsendQueryPrepared(conn_, name.c_str(), a.size(), a.values.data(), a.lengths.data(), a.formats.data(), 1)) {
    return LinkError("send");
  }
  return Flush(ctx);
}

Error Conn::Flush(const Context& ctx, Limit limit) {
  for (;;) {
    // 0 means that everything has left the buffer, 1 that some is left, and a negative value that
    // the link failed.
    int f = PQflush(conn_);
    if (f == 0) return Error();
    if (f < 0) return LinkError("send");
    if (Error e = WaitSocket(ctx, true, limit)) {
      // Nothing reached the server in full: the link is in an unknown state.
      Close();
      return e;
    }
    // Takes in what the server has sent, so that it can go on reading our data.
    if (!PQconsumeInput(conn_)) return LinkError("send");
  }
}

void Conn::CancelAndClose() {
  if (!conn_) return;
  // The cancel object is a copy of what the request needs, so it must be made before Close and can
  // outlive the connection.
  if (PGcancel* c = PQgetCancel(conn_)) SendCancel(c);
  Close();
}

// Reads every result of the statement just sent and returns one, or the first failure. For "SELECT
// 1; SELECT 2" keep_last returns the second result, otherwise the first. Both results and failure
// must be cleared on each way out.
Result<Rows> Conn::Collect(const Context& ctx, bool keep_last, Limit limit) {
  Rows last;
  PGresult* failure = nullptr;
  for (;;) {
    while (PQisBusy(conn_)) {
      if (Error e = WaitSocket(ctx, false, limit)) {
        if (failure) PQclear(failure);
        // The context is checked first, so its own error is returned even when the limit passed as
        // well. Either way the statement may still be running, hence the cancel.
        if (ctx.Err()) {
          CancelAndClose();
          return Fail(ctx.Err());
        }
        if (errors::Is(e, kDeadlineExceeded)) {
          CancelAndClose();
          return Fail(e);
        }
        // poll itself failed, so nothing more can be learned from this link.
        Close();
        return Fail(MakeError<ConnError>("conn closed: " + e.Text(), kErrConnClosed));
      }
      if (!PQconsumeInput(conn_)) {
        if (failure) PQclear(failure);
        return Fail(LinkError(""));
      }
    }
    PGresult* r = PQgetResult(conn_);
    // Null marks the end of the command; only after it does libpq accept the next one.
    if (!r) break;
    switch (PQresultStatus(r)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        if (std::string_view tag = PQcmdStatus(r); tag == "DISCARD ALL" || tag == "DEALLOCATE ALL") {
          // The server holds none of the session's prepared statements any more.
          ClearStatements();
        }
        // Rows takes over the result, and assigning a later one releases the earlier. Results that
        // are not kept are cleared by hand.
        if (!failure && (keep_last || !last.res_)) {
          last = Rows(r);
        } else {
          PQclear(r);
        }
        break;
      case PGRES_COPY_IN:
      case PGRES_COPY_OUT:
      case PGRES_COPY_BOTH:
        // The session now waits in copy mode and cannot take another statement, so the connection
        // is given up.
        PQclear(r);
        if (failure) PQclear(failure);
        Close();
        return Fail(errors::New("postgres: COPY is not supported by this client"));
      default:
        // The first failure is the one reported; the loop still reads on to the end of the
        // command.
        if (!failure) {
          failure = r;
        } else {
          PQclear(r);
        }
        break;
    }
  }
  if (failure) {
    std::string code = Field(failure, PG_DIAG_SQLSTATE);
    // Without a SQLSTATE the failure came from libpq, often because the link dropped.
    if (code.empty()) {
      std::string msg = Trimmed(PQresultErrorMessage(failure));
      PQclear(failure);
      if (Broken()) return Fail(LinkError(""));
      return Fail(errors::New("postgres: " + msg));
    }
    auto pg = std::make_shared<PgError>();
    // The untranslated severity is preferred; servers that do not send it still give the localized
    // one.
    pg->severity = Field(failure, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (pg->severity.empty()) pg->severity = Field(failure, PG_DIAG_SEVERITY);
    pg->code = code;
    pg->message = Field(failure, PG_DIAG_MESSAGE_PRIMARY);
    pg->detail = Field(failure, PG_DIAG_MESSAGE_DETAIL);
    pg->hint = Field(failure, PG_DIAG_MESSAGE_HINT);
    pg->schema = Field(failure, PG_DIAG_SCHEMA_NAME);
    pg->table = Field(failure, PG_DIAG_TABLE_NAME);
    pg->column = Field(failure, PG_DIAG_COLUMN_NAME);
    pg->constraint = Field(failure, PG_DIAG_CONSTRAINT_NAME);
    pg->routine = Field(failure, PG_DIAG_SOURCE_FUNCTION);
    PQclear(failure);
    // A server that ends the session, as after pg_terminate_backend, can send a proper error
    // first. The caller gets that error, and the connection is marked unusable.
    if (PQstatus(conn_) == CONNECTION_BAD) broken_ = true;
    return Fail(Error(std::move(pg)));
  }
  return last;
}

Result<Rows> Conn::Query(const Context& ctx, std::string_view sql, const Params& params) {
  // libpq reads text values as C strings, so a NUL would silently cut the value short. The error
  // counts from 1 like the SQL does: index 0 is reported as $1.
  for (std::size_t i = 0; i < params.size(); ++i) {
    const auto& v = params[i].value();
    if (!params[i].binary() && v && v->find('\0') != std::string::npos) {
      return Fail(errors::Errorf("%w (parameter $%d)", kErrNulInText, i + 1));
    }
  }
  // A failed transaction refuses every Parse but its own end: run such statements unnamed, as before.
  if (statement_capacity_ > 0 && conn_ && PQtransactionStatus(conn_) != PQTRANS_INERROR && Preparable(sql)) {
    return QueryPrepared(ctx, sql, params);
  }
  // The unnamed path for statements that are not worth a plan, for a cache of size 0 and for a
  // failed transaction.
  if (Error e = Send(ctx, sql, params, false)) return Fail(e);
  return Collect(ctx, false);
}

// Runs the statement from the cache and, if the server no longer accepts it, prepares it anew and
// tries once more. The second try happens only on an idle session.
Result<Rows> Conn::QueryPrepared(const Context& ctx, std::string_view sql, const Params& params) {
  const std::string key = StatementKey(sql, params);
  for (int attempt = 0;; ++attempt) {
    auto name = Prepare(ctx, key, sql, params);
    if (!name) return Fail(name.error());
    if (Error e = SendPrepared(ctx, *name, params)) return Fail(e);
    auto rows = Collect(ctx, false);
    if (rows || !StaleStatement(rows.error())) return rows;
    // Without the statement on the server there is nothing to deallocate; with a changed result type the
    // old one is still there.
    ForgetStatement(key, SQLStateOf(rows.error()) != "26000");
    // Nothing ran, but inside a transaction block the error has already failed the transaction.
    if (attempt > 0 || Broken() || PQtransactionStatus(conn_) != PQTRANS_IDLE) return rows;
  }
}

Result<std::string> Conn::Prepare(const Context& ctx, const std::string& key, std::string_view sql,
                                  const Params& params) {
  if (auto it = statement_index_.find(key); it != statement_index_.end()) {
    // A hit moves the entry to the front, so the back is always the least recently used. Splicing
    // keeps list iterators valid, and the index needs no update.
    statements_.splice(statements_.begin(), statements_, it->second);
    return it->second->name;
  }
  if (statements_.size() >= statement_capacity_) {
    // Copied, because ForgetStatement erases the entry that owns this key.
    std::string victim = statements_.back().key;
    ForgetStatement(victim, true);
  }
  // Evicted statements are dropped before a new one is added, as far as the session is idle.
  if (Error e = DeallocateStale(ctx)) return Fail(e);
  // Names are never reused, so a statement left behind by a cancelled prepare cannot collide.
  std::string name = "vt_stmt_" + std::to_string(++statement_seq_);
  if (Error e = SendPrepare(ctx, name, sql, params)) return Fail(e);
  auto r = Collect(ctx, false);
  if (!r) {
    // A statement the server refused is not cached. One cut short may exist on the server all the same.
    if (!PgErrorOf(r.error()) && !Broken()) stale_statements_.push_back(name);
    return Fail(r.error());
  }
  // Recorded only once the server has accepted the statement. The index points at the list node,
  // so the two must change together.
  statements_.push_front(Statement{key, name});
  statement_index_[key] = statements_.begin();
  return name;
}

// Does not talk to the server: it removes the entry and, if asked, queues the name for
// DeallocateStale. An unknown key changes nothing.
void Conn::ForgetStatement(const std::string& key, bool deallocate) {
  auto it = statement_index_.find(key);
  if (it == statement_index_.end()) return;
  if (deallocate) stale_statements_.push_back(it->second->name);
  statements_.erase(it->second);
  statement_index_.erase(it);
}

Error Conn::DeallocateStale(const Context& ctx) {
  // Waits for an idle session: a failed transaction would refuse DEALLOCATE, and an error inside
  // an open one would spoil the caller's work. Until then the names stay queued.
  while (!stale_statements_.empty() && !Broken() && PQtransactionStatus(conn_) == PQTRANS_IDLE) {
    if (Error e = Send(ctx, "DEALLOCATE " + stale_statements_.back(), {}, true)) return e;
    auto r = Collect(ctx, true);
    // A server error means the statement is gone already; a link or context failure ends the query too.
    if (!r && !PgErrorOf(r.error())) return r.error();
    // Checked again because Collect can empty the list on its way.
    if (!stale_statements_.empty()) stale_statements_.pop_back();
  }
  return Error();
}

void Conn::ClearStatements() {
  statements_.clear();
  statement_index_.clear();
  stale_statements_.clear();
}

Result<std::int64_t> Conn::Exec(const Context& ctx, std::string_view sql, const Params& params) {
  auto rows = Query(ctx, sql, params);
  if (!rows) return Fail(rows.error());
  return rows->Affected();
}

// No row is the error kErrNoRows; further rows are neither refused nor cut off.
Result<Rows> Conn::QueryRow(const Context& ctx, std::string_view sql, const Params& params) {
  auto rows = Query(ctx, sql, params);
  if (!rows) return rows;
  if (rows->empty()) return Fail(kErrNoRows);
  return rows;
}

// The simple protocol lets one text hold many statements. Unless the script controls transactions
// itself, the server runs it as one, so a failure undoes the earlier statements too.
Error Conn::ExecScript(const Context& ctx, std::string_view sql) {
  if (Error e = Send(ctx, sql, {}, true)) return e;
  auto r = Collect(ctx, true);
  return r ? Error() : r.error();
}

// Takes a limit of its own beside the context, for both sending and reading. Hitting it closes the
// connection, and any rows come back as text.
Result<Rows> Conn::Control(const Context& ctx, std::string_view sql, Limit limit) {
  if (Error e = Send(ctx, sql, {}, true, limit)) return Fail(e);
  return Collect(ctx, false, limit);
}

// libpq fills unset connection parameters from variables such as PGHOST. Call this before other
// threads use the environment, since unsetenv changes it for the whole process.
void RemoveClientEnvironment() {
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // "PGHOST=db" gives "PGHOST". Names are collected first because unsetenv would shift the
    // entries under the loop.
    if (entry.starts_with("PG")) names.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& n : names) unsetenv(n.c_str());
}

}  // namespace veltrano::store::postgres
