// The document store and the journal beside the same statements over bare libpq, in the same
// transactions and isolation, on the cluster the run script started (VT_PG_* variables).
//
// Two starts are measured: a store opened on an analysed database, and a store opened on an empty one
// whose statements were prepared before the tables filled (autovacuum off, no ANALYZE). The references
// prepare their statements on the database as it is when they are measured.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <libpq-fe.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/resource.h>

#include "base/time/time.h"
#include "server/internal/store/postgres/internal.h"
#include "server/internal/store/postgres/store.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace vt = veltrano;
namespace store = veltrano::store;
namespace pg = veltrano::store::postgres;
using Clock = std::chrono::steady_clock;

namespace {

// Ends the whole process, also when a client thread calls it, so a failed operation can't slip
// into a rate. Being noreturn, it lets callers such as Env go on without a fallback value.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench store: %s\n", what.c_str());
  std::exit(1);
}

// A variable set to the empty string counts as missing, so a half-filled environment stops the run
// before any database is touched.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') Die(std::string("missing ") + name);
  return v;
}

// Exactly "1" turns the small run on; any other value, also "true", leaves the full sizes.
bool Tiny() {
  const char* v = std::getenv("VT_BENCH_TINY");
  return v != nullptr && std::string_view(v) == "1";
}

// ---- sizes ----

struct Sizes {
  // Must stay above 100, because the list rows ask for a page of 100 and the reference expects a
  // 101st row behind it.
  int docsPerTenant;
  int chain;
  double seconds;  // per measurement; 0 runs opsPerClient
  int opsPerClient;
  int rounds;
};
// The small run works by count: seconds is 0, so Rate lets every client do 12 operations. The full
// run works by time: one second per figure, best of three rounds.
Sizes SizesNow() {
  if (Tiny()) return Sizes{150, 1000, 0, 12, 1};
  return Sizes{3000, 100000, 1.0, 0, 3};
}

// Also the number of document pharmacies and of reference connections: client c works on pharmacy
// c over connection c, so a change here changes all three.
constexpr int kClients = 8;
constexpr int kPayloadBytes = 2048;
const store::Collection& kColl = store::kOrderCache;

// ---- a cipher with a binary envelope: nonce, AES-256-GCM text, tag; keys derived once ----

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Two lower-case digits per byte, high half first: the byte 0x2f becomes "2f".
std::string Hex(std::string_view b) {
  static const char* h = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += h[c >> 4];
    out += h[c & 15];
  }
  return out;
}

constexpr std::size_t kNonceLen = 12, kTagLen = 16;
const std::string kMaster = "bench-master-key";

// The purpose counts up to its first slash, so "journal/protocol" is sealed under the key of the
// kind "journal", and a purpose without a slash counts whole. Fill calls this directly and must
// get the same key as BenchCipher::Key, or the bulk chain would not open.
std::string SealKey(const std::string& tenant, std::string_view purpose) {
  std::string kind(purpose.substr(0, purpose.find('/')));
  return Hmac(kMaster, "seal\0" + tenant + '\0' + kind);
}

// Builds the envelope in one buffer: 12 bytes of nonce, the text at its own length, 16 bytes of
// tag, so 2,048 bytes become 2,076. GcmOpen finds the parts by these lengths alone.
std::string GcmSeal(const std::string& key, std::string_view aad, std::string_view plain) {
  std::string out(kNonceLen + plain.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // GCM must not use a nonce twice under one key, so each sealing draws a new one. It lies at the
  // front of the buffer, from where the init call below reads it.
  RAND_bytes(o, kNonceLen);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), o);
  // An update without an output buffer feeds the additional data: it is covered by the tag but not
  // stored in the envelope, so the opener has to supply the same bytes again.
  EVP_EncryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(c, o + kNonceLen, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, nullptr, &len);
  // The tag exists only after the final call, so this can't move up.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), o + kNonceLen + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

// Direct OpenSSL: false when the envelope does not open.
bool GcmOpen(const std::string& key, std::string_view aad, std::string_view sealed, std::string& plain) {
  // An envelope needs at least 28 bytes. Without this check the subtraction below would wrap round
  // to a huge size.
  if (sealed.size() < kNonceLen + kTagLen) return false;
  const auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  const std::size_t n = sealed.size() - kNonceLen - kTagLen;
  plain.resize(n);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), s);
  EVP_DecryptUpdate(c, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
  EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(plain.data()), &len, s + kNonceLen, static_cast<int>(n));
  // The expected tag has to be in place before the final call, which compares it. The const_cast
  // is there because the control call takes a non-const pointer.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen),
                      const_cast<unsigned char*>(s + kNonceLen + n));
  // Only this call tells whether key, additional data and text belong together. By now plain
  // already holds the decrypted bytes, so a caller must drop them when the result is false, as
  // BenchCipher::Open does.
  const int ok = EVP_DecryptFinal_ex(c, nullptr, &len);
  EVP_CIPHER_CTX_free(c);
  return ok == 1;
}

// The cipher handed to the store and used by the reference as well, so both sides pay the same for
// sealing, opening and index tokens. Client threads share one object; the key cache is its only
// changing state and sits behind a lock.
class BenchCipher : public store::Cipher {
 public:
  vt::Result<store::Bytes> Seal(const vt::tenant::ID& tenant, std::string_view purpose,
                                std::string_view plain) const override {
    return GcmSeal(Key(tenant.String(), purpose), Aad(tenant.String(), purpose), plain);
  }
  vt::Result<store::Bytes> Open(const vt::tenant::ID& tenant, std::string_view purpose,
                                std::string_view sealed) const override {
    std::string plain;
    if (!GcmOpen(Key(tenant.String(), purpose), Aad(tenant.String(), purpose), sealed, plain)) {
      return vt::Fail(vt::errors::New("bench cipher: decryption failed"));
    }
    return plain;
  }
  // A thin wrapper: the reference and Fill call Blind directly and so get the very tokens the
  // store gets here.
  vt::Result<std::string> BlindIndex(const vt::tenant::ID& tenant, std::string_view field,
                                     std::string_view value) const override {
    return Blind(tenant.String(), field, value);
  }

  // Makes the token by which an index entry is found without its clear value. The value is
  // lower-cased byte by byte first, so "ON-1" and "on-1" share a token. The field name goes into
  // the hash, so equal values in two fields give different tokens. Half of the 32-byte HMAC is
  // kept, which makes 32 hex digits.
  std::string Blind(const std::string& tenant, std::string_view field, std::string_view value) const {
    std::string v(value);
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return Hex(Hmac(Key(tenant, "blind"), std::string(field) + '\0' + v).substr(0, 16));
  }
  // Holds the full purpose, while the key depends only on the part before the slash. A text sealed
  // for one purpose therefore doesn't open under another of the same kind, although the key is the
  // same.
  static std::string Aad(const std::string& tenant, std::string_view purpose) {
    return tenant + '\0' + std::string(purpose);
  }
  // Looks up under the shared lock, so clients read side by side once the keys are known. It
  // returns a copy, so the caller holds no reference into the map after the lock is gone.
  std::string Key(const std::string& tenant, std::string_view purpose) const {
    std::string id = tenant + '\0' + std::string(purpose.substr(0, purpose.find('/')));
    {
      std::shared_lock lock(mu_);
      if (auto it = keys_.find(id); it != keys_.end()) return it->second;
    }
    // Derived outside any lock. Two threads may both do it for a new key; the derivation is
    // deterministic and emplace keeps the entry that came first, so both return the same key.
    std::string k = SealKey(tenant, purpose);
    std::unique_lock lock(mu_);
    keys_.emplace(id, k);
    return k;
  }

 private:
  mutable std::shared_mutex mu_;
  mutable std::unordered_map<std::string, std::string> keys_;
};

// ---- bare libpq ----

constexpr Oid kText = 0, kInt8 = 20, kBool = 16, kBytea = 17, kTimestamptz = 1184;
// PostgreSQL counts binary timestamps from the start of 2000, Unix time from 1970; this is the
// distance in microseconds. P's Micros subtracts it and Res::Micros adds it back.
constexpr std::int64_t kPgEpochMicros = 946684800000000LL;

// One statement parameter. Type 0 leaves the type to the server, which takes it from the
// statement; format 0 is text and 1 is binary. A text value must not contain a zero byte, since
// libpq reads it up to its terminator.
struct P {
  std::string v;
  Oid type = kText;
  int format = 0;
};
P Int(std::int64_t v) { return P{std::to_string(v), kInt8, 0}; }
// Sent in binary, so sealed bytes and hashes travel without hex encoding, unlike the arrays in
// Fill.
P Bytea(std::string v) { return P{std::move(v), kBytea, 1}; }
P Bool(bool v) { return P{v ? "t" : "f", kBool, 0}; }
// The binary form of a timestamptz: eight bytes, highest first. One microsecond after the start of
// 2000 becomes seven zero bytes and a 1. Earlier times come out as two's complement, as the server
// expects.
P Micros(std::int64_t us) {
  std::string b(8, '\0');
  auto u = static_cast<std::uint64_t>(us - kPgEpochMicros);
  for (int i = 7; i >= 0; --i, u >>= 8) b[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xff);
  return P{b, kTimestamptz, 1};
}

// Reads exactly eight bytes, so the caller must know they are there: the column has to be an
// eight-byte type in a binary result, and RefVerify checks the length of a frame before calling.
std::int64_t BE(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return static_cast<std::int64_t>(v);
}

// Owns one PGresult. Moving empties the source, so a result is cleared once; PQclear accepts null,
// which covers the moved-from object.
struct Res {
  PGresult* r = nullptr;
  Res() = default;
  explicit Res(PGresult* p) : r(p) {}
  Res(Res&& o) noexcept : r(std::exchange(o.r, nullptr)) {}
  // Swaps, so the result held before lives on in the source and is cleared with it.
  Res& operator=(Res&& o) noexcept {
    std::swap(r, o.r);
    return *this;
  }
  ~Res() { PQclear(r); }
  int rows() const { return PQntuples(r); }
  // The view points into the result and ends with this object, so keep a copy of anything needed
  // later. An SQL null reads as an empty view.
  std::string_view Get(int row, int col) const {
    return {PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col))};
  }
  std::int64_t Int(int row, int col) const { return BE(PQgetvalue(r, row, col)); }
  std::int64_t Micros(int row, int col) const { return BE(PQgetvalue(r, row, col)) + kPgEpochMicros; }
  // libpq gives the count as text, and an empty text for statements that have none, which becomes
  // 0.
  std::int64_t Affected() const { return std::atoll(PQcmdTuples(r)); }
};

// One libpq connection with its prepared statements. It has no lock, and a connection may serve
// one thread at a time, so each client gets its own through RefSet.
class Ref {
 public:
  explicit Ref(const std::string& conninfo) : c_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(c_) != CONNECTION_OK) Die(std::string("connect: ") + PQerrorMessage(c_));
    // Swallows server notices, such as the one for dropping a database that isn't there, which
    // would otherwise land on stderr among the results.
    PQsetNoticeProcessor(
        c_, [](void*, const char*) {}, nullptr);
  }
  ~Ref() { PQfinish(c_); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  // Runs text without parameters, such as BEGIN, COMMIT or DDL. Several statements in one string
  // run as one implicit transaction, which is why CreateDatabase sends its two one by one.
  void Simple(const char* sql) {
    Res r(PQexec(c_, sql));
    if (PQresultStatus(r.r) != PGRES_COMMAND_OK && PQresultStatus(r.r) != PGRES_TUPLES_OK) {
      Die(std::string(sql) + ": " + PQerrorMessage(c_));
    }
  }
  // A prepared statement per text, as the store keeps them per connection.
  Res Exec(const std::string& sql, const std::vector<P>& params) {
    // The arrays hold pointers into params, which outlives the call, so no value is copied.
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const P& p : params) {
      values.push_back(p.v.data());
      lengths.push_back(static_cast<int>(p.v.size()));
      formats.push_back(p.format);
    }
    // The exact text is the key. Its first use prepares it with the parameter types of that call,
    // under the names ref_1, ref_2 and so on; later calls reuse that plan and must pass the same
    // types in the same order.
    auto it = names_.find(sql);
    if (it == names_.end()) {
      std::vector<Oid> types;
      for (const P& p : params) types.push_back(p.type);
      std::string name = "ref_" + std::to_string(names_.size() + 1);
      Res prep(PQprepare(c_, name.c_str(), sql.c_str(), static_cast<int>(types.size()), types.data()));
      if (PQresultStatus(prep.r) != PGRES_COMMAND_OK) Die("prepare: " + std::string(PQerrorMessage(c_)) + sql);
      it = names_.emplace(sql, name).first;
    }
    // The last argument asks for every result column in binary. Res::Int and Res::Micros depend on
    // it, and bytea columns arrive as raw bytes.
    Res r(PQexecPrepared(c_, it->second.c_str(), static_cast<int>(params.size()), values.data(), lengths.data(),
                         formats.data(), 1));
    if (PQresultStatus(r.r) != PGRES_COMMAND_OK && PQresultStatus(r.r) != PGRES_TUPLES_OK) {
      Die("exec: " + std::string(PQerrorMessage(c_)) + sql);
    }
    return r;
  }

 private:
  PGconn* c_;
  std::unordered_map<std::string, std::string> names_;
};

// ---- the statements the store runs, word for word ----

const std::string kSetScope = "SELECT set_config('app.tenant', $1, true)";
// The statements that reach a document by key come from the store itself.
const std::string kPutCurrent(pg::kPutCurrentQuery);
// A new document starts at version 1 with both times equal. Versions counts from the same 1.
const std::string kPutInsert =
    "INSERT INTO documents (tenant, collection, id, payload, version, created_at, updated_at) "
    "VALUES ($1, $2, $3, $4, 1, $5, $5)";
const std::string kPutUpdate(pg::kPutUpdateQuery);
const std::string kPutIndexEntries(pg::kIndexEntriesQuery);
const std::string kPutRemoveIndexEntry(pg::kDeleteIndexEntryQuery);
const std::string kPutIndex(pg::kInsertIndexEntryQuery);
const std::string kGet(pg::kGetQuery);
const std::string kFind(pg::kFindByIndexQuery);
// Pages by position instead of by offset: $3 true takes the first page and makes $4 and $5
// irrelevant, otherwise the page starts behind that time and id. An empty array in $6 leaves out
// nothing.
const std::string kList =
    "SELECT id, payload, version, created_at, updated_at FROM documents "
    "WHERE tenant = $1 AND collection = $2 "
    "AND ($3::boolean OR (created_at, id) > ($4::timestamptz, $5::text)) "
    "AND NOT (id ^@ ANY($6::text[])) "
    "ORDER BY created_at, id LIMIT $7";
// The lock belongs to the transaction and goes with its commit or rollback. The text is hashed to
// a 64-bit number; two pharmacies with the same hash would merely wait for each other.
const std::string kLock = "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))";
const std::string kHead = "SELECT seq, hash, created_at FROM journal WHERE tenant = $1 ORDER BY seq DESC LIMIT 1";
const std::string kAppend =
    "INSERT INTO journal (tenant, seq, ref_token, payload, prev_hash, hash, created_at) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)";
// Starts at a sequence number, so each page continues where the last one stopped without the
// server walking over the earlier rows again.
const std::string kVerifyPage =
    "SELECT seq, ref_token, payload, prev_hash, hash, created_at FROM journal "
    "WHERE tenant = $1 AND seq >= $2 ORDER BY seq LIMIT $3";

// ---- the journal's chain, computed directly ----

std::string BE64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

// Fetched once, as the store does: EVP_sha256() looks the algorithm up on every use.
const EVP_MD* Sha256MD() {
  // Set up on first use, which the language makes thread-safe, and kept until the process ends
  // because every digest uses it.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// A SHA-256 for one use: Add and Field as often as needed, then Sum once. After Sum the context is
// finished and takes no more input.
class Sha {
 public:
  Sha() : md_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(md_, Sha256MD(), nullptr); }
  ~Sha() { EVP_MD_CTX_free(md_); }
  Sha(const Sha&) = delete;
  Sha& operator=(const Sha&) = delete;
  void Add(std::string_view b) { EVP_DigestUpdate(md_, b.data(), b.size()); }
  // Puts the length before the bytes, so that neighbouring fields can't trade characters: "ab","c"
  // and "a","bc" hash differently although their bytes joined are equal.
  void Field(std::string_view b) {
    Add(BE64(b.size()));
    Add(b);
  }
  std::string Sum() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_, out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }

 private:
  EVP_MD_CTX* md_;
};

// Stands in as the previous hash of entry 1. Fill, RefAppend and RefVerify all start from it.
std::string Genesis() {
  Sha s;
  s.Add("veltrano-journal-genesis-v1");
  return s.Sum();
}

// Order, length prefixes and the time format are part of the chain: RefVerify recomputes the same
// hash through ChainHashInto, and the store's Verify must accept what Fill wrote with this
// function. Change one and the other has to follow. The sequence number has a fixed eight bytes
// and so needs no length.
std::string ChainHash(std::string_view prev, const std::string& tenant, std::int64_t seq, std::string_view ref,
                      std::string_view payload, std::int64_t createdMicros) {
  Sha s;
  s.Add("veltrano-journal-v1");
  s.Field(prev);
  s.Field(tenant);
  s.Add(BE64(static_cast<std::uint64_t>(seq)));
  s.Field(ref);
  s.Field(payload);
  s.Field(vt::time::Time::FromUnixMicro(createdMicros).UTC().FormatRFC3339Micro());
  return s.Sum();
}

// The chain hash of one entry into out, on a digest context the caller keeps for the whole chain;
// numbers are framed on the stack.
void ChainHashInto(EVP_MD_CTX* md, std::string_view prev, std::string_view tenant, std::int64_t seq,
                   std::string_view ref, std::string_view payload, std::int64_t createdMicros,
                   unsigned char (&out)[32]) {
  auto number = [&](std::uint64_t v) {
    unsigned char b[8];
    for (int i = 7; i >= 0; --i, v >>= 8) b[i] = static_cast<unsigned char>(v & 0xff);
    EVP_DigestUpdate(md, b, sizeof b);
  };
  auto field = [&](std::string_view b) {
    number(b.size());
    EVP_DigestUpdate(md, b.data(), b.size());
  };
  static constexpr std::string_view kTag = "veltrano-journal-v1";
  // Starts the context afresh, whatever it held before, which is what lets one context serve a
  // whole chain.
  EVP_DigestInit_ex(md, Sha256MD(), nullptr);
  EVP_DigestUpdate(md, kTag.data(), kTag.size());
  field(prev);
  field(tenant);
  number(static_cast<std::uint64_t>(seq));
  field(ref);
  field(payload);
  // The time goes in as UTC text with microseconds, so the entry's stored time must be exact to
  // the microsecond or the hash won't match.
  field(vt::time::Time::FromUnixMicro(createdMicros).UTC().FormatRFC3339Micro());
  unsigned int n = 0;
  EVP_DigestFinal_ex(md, out, &n);
}

// The plain text of a journal entry: eight bytes of length, the reference, then the payload up to
// the end. For "order/7" the length is 7 and the payload starts at byte 15. RefVerify takes it
// apart the same way.
std::string Frame(std::string_view ref, std::string_view payload) {
  return BE64(ref.size()) + std::string(ref) + std::string(payload);
}

std::int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- measuring ----

// Runs op on n threads together until the time is up (or for a fixed count); operations per second.
double Rate(int n, const Sizes& sz, const std::function<void(int client, int i)>& op) {
  std::atomic<long> total{0};
  // One place more than there are clients, for the measuring thread: nobody starts until all
  // threads exist, so creating threads stays out of the time.
  std::barrier start(n + 1);
  std::atomic<bool> stop{false};
  std::vector<std::jthread> threads;
  for (int c = 0; c < n; ++c) {
    threads.emplace_back([&, c] {
      start.arrive_and_wait();
      long k = 0;
      // With a time limit the flag ends the loop between two operations, never inside one; without
      // it every client does opsPerClient. The relaxed read is enough because the flag carries no
      // other data.
      for (int i = 0; sz.seconds > 0 ? !stop.load(std::memory_order_relaxed) : i < sz.opsPerClient; ++i, ++k) op(c, i);
      // Each client counts for itself and adds once at the end, so the shared counter doesn't
      // disturb the measurement.
      total += k;
    });
  }
  start.arrive_and_wait();
  const auto t0 = Clock::now();
  if (sz.seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(sz.seconds));
    stop = true;
  }
  // Destroying the threads joins them. It has to come before the clock is read and the total is
  // used: operations still running when time was up are counted, so their time must count too.
  threads.clear();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(total.load()) / secs;
}

// One line of the result table. For most rows store and ref are operations per second of the two
// sides; for the scaling rows they are two rates of the same side, with eight clients and with
// one.
struct Row {
  std::string op;
  std::string clients;
  std::string start;
  double store = 0;
  double ref = 0;
  std::string refName;
  std::string goal;
  bool scaling = false;  // ratio = store/ref: how much more the store does
};
// Filled by the suites in the order they run and read by Print at the end. The main thread alone
// touches it, after the client threads have been joined.
std::vector<Row> rows;

// VT_BENCH_STORE_ROWS=TEXT measures only the rows whose operation contains TEXT; unset, every row.
bool Wanted(std::string_view op) {
  const char* v = std::getenv("VT_BENCH_STORE_ROWS");
  return v == nullptr || *v == '\0' || op.find(v) != std::string_view::npos;
}

// Alternates store and reference, keeping the best rate of each. Each round the other one goes first:
// with durable settings the disk's flush rate drifts over seconds, and a fixed order would give the
// same one the later, often different, second every time.
void Compare(const Row& base, const Sizes& sz, int n, const std::function<void(int, int, int)>& storeOp,
             const std::function<void(int, int, int)>& refOp) {
  // A row that isn't wanted does no work at all, so its operations leave no documents or journal
  // entries either.
  if (!Wanted(base.op)) return;
  // The rates start at 0 in the copy and only grow, so the best round stays. The operation number
  // i begins at 0 again in every round; operations that write must therefore stand being repeated
  // on the same documents.
  Row r = base;
  for (int round = 0; round < sz.rounds; ++round) {
    auto measureRef = [&] { r.ref = std::max(r.ref, Rate(n, sz, [&](int c, int i) { refOp(round, c, i); })); };
    auto measureStore = [&] { r.store = std::max(r.store, Rate(n, sz, [&](int c, int i) { storeOp(round, c, i); })); };
    // With three rounds the reference goes first in rounds 0 and 2, the store in round 1.
    if (round % 2 == 0) {
      measureRef();
      measureStore();
    } else {
      measureStore();
      measureRef();
    }
  }
  rows.push_back(r);
}

// For setup and measured calls alike: an error ends the run instead of becoming a fast, empty
// operation.
void Must(const vt::Error& e, std::string_view what) {
  if (e) Die(std::string(what) + ": " + e.Text());
}
// Hands out the value of a successful result by moving it, so checking adds no deep copy to the
// store's time.
template <class T>
T Must(vt::Result<T> r, std::string_view what) {
  if (!r) Die(std::string(what) + ": " + r.error().Text());
  return std::move(*r);
}

// ---- the cluster ----

struct Cluster {
  std::string host = Env("VT_PG_HOST"), port = Env("VT_PG_PORT");
  std::string superuser = Env("VT_PG_SUPERUSER"), superpw = Env("VT_PG_SUPERUSER_PASSWORD");
  std::string owner = Env("VT_PG_OWNER"), ownerpw = Env("VT_PG_OWNER_PASSWORD");
  std::string app = Env("VT_PG_APP"), apppw = Env("VT_PG_APP_PASSWORD");

  std::string Conn(const std::string& user, const std::string& pw, const std::string& db) const {
    return "host=" + host + " port=" + port + " user=" + user + " password=" + pw + " dbname=" + db +
           " sslmode=disable";
  }
  std::string Super(const std::string& db) const { return Conn(superuser, superpw, db); }
  std::string App(const std::string& db) const { return Conn(app, apppw, db); }
};

// The kind keeps the data apart: t holds the documents, v the bulk chain, j the store's appends, r
// the reference's appends and w the warm-up. Client 3's documents thus belong to bench_t3.
std::string Tenant(std::string_view kind, int i) { return "bench_" + std::string(kind) + std::to_string(i); }
vt::tenant::ID TID(const std::string& t) { return vt::tenant::MustParse(t); }

// The last resize fixes the length at 2,048 bytes whatever the order number, so every document
// costs the same to seal and send.
std::string DocPayload(const std::string& orderNumber) {
  std::string p = R"({"orderNumber":")" + orderNumber + R"(","patient":"Jürgen Groß","items":[)";
  while (p.size() < kPayloadBytes - 40) p += R"({"sku":"CAN-0042","grams":12.5,"note":"Blüten"},)";
  p += R"({"sku":"END"}]})";
  p.resize(kPayloadBytes, ' ');
  return p;
}
// Padded with zeros, so that ids sort as text in the order of their numbers: doc-000042 before
// doc-000100.
std::string DocID(int n) {
  char b[32];
  std::snprintf(b, sizeof b, "doc-%06d", n);
  return b;
}
std::string OrderNumber(const std::string& tenant, std::string_view id) {
  return "ON-" + tenant + "-" + std::string(id);
}
// A hundred names go round, so with 3,000 documents each customer-name token stands for 30 of
// them, while an order number stands for one.
std::string Customer(int n) { return "Kunde " + std::to_string(n % 100); }

// Writes a PostgreSQL array literal such as {"a","b"}, or {} for none. Nothing is escaped, so the
// values must be free of quotes and backslashes; the document ids and hex tokens passed here are.
std::string TextArray(const std::vector<std::string>& v) {
  std::string out = "{";
  for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ",\"" : "\"") + v[i] + "\"";
  return out + "}";
}

// A fresh database with the schema migrated by the owner for the application role.
void CreateDatabase(const Cluster& cl, const std::string& db, const std::shared_ptr<BenchCipher>& cipher) {
  {
    // A database can't be dropped or created from inside itself, hence the connection to
    // "postgres". FORCE ends sessions an earlier run may have left, which would otherwise block
    // the drop.
    Ref admin(cl.Super("postgres"));
    admin.Simple(("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)").c_str());
    admin.Simple(("CREATE DATABASE " + db + " OWNER \"" + cl.owner + "\"").c_str());
  }
  {
    // A schema belongs to its database, so its owner can be changed only over a connection to the
    // new one.
    Ref admin(cl.Super(db));
    admin.Simple(("ALTER SCHEMA public OWNER TO \"" + cl.owner + "\"").c_str());
  }
  // The store runs its own migration, so the benchmark measures the real tables and indexes. The
  // application role is named here because it is the one that works with them afterwards.
  auto owner = Must(pg::Open(vt::Context(), cl.Conn(cl.owner, cl.ownerpw, db), cipher, {pg::WithAppRole(cl.app)}),
                    "open as owner");
  Must(owner->Migrate(vt::Context()), "migrate");
  Must(owner->Close(), "close");
}

// Documents of every client's pharmacy and the verify chain, in bulk, as the superuser.
void Fill(const Cluster& cl, const std::string& db, const BenchCipher& cipher, const Sizes& sz) {
  // Nothing here sets app.tenant, as the reference operations do in each transaction; a superuser
  // is not subject to row security and can write for every pharmacy.
  Ref admin(cl.Super(db));
  // A day back, so the bulk rows are older than anything written during the run. The first page of
  // a list, which goes by creation time, therefore keeps showing bulk documents however many are
  // added.
  const std::int64_t base = NowMicros() - 86400LL * 1000000;
  for (int t = 0; t < kClients; ++t) {
    const std::string tenant = Tenant("t", t);
    // Batches of 1,000 keep the array parameters moderate; the last one may be shorter, as with
    // the 150 documents of the small run.
    for (int from = 0; from < sz.docsPerTenant; from += 1000) {
      std::vector<std::string> ids, payloads, created, orders, customers;
      const int to = std::min(sz.docsPerTenant, from + 1000);
      for (int n = from; n < to; ++n) {
        ids.push_back(DocID(n));
        orders.push_back(cipher.Blind(tenant, "order-number", OrderNumber(tenant, ids.back())));
        customers.push_back(cipher.Blind(tenant, "customer-name", Customer(n)));
      }
      // One sealed payload per batch: the store opens it like any other.
      std::string sealed = Must(cipher.Seal(TID(tenant), store::DocumentPurpose(kColl), DocPayload("bulk")), "seal");
      // Numbering starts at 1 in each batch and the batch start adds from milliseconds, so times
      // go on without a gap: doc-000999 gets 1,000 ms after base and doc-001000, the first of the
      // next batch, 1,001 ms.
      admin.Exec(
          "INSERT INTO documents (tenant, collection, id, payload, version, created_at, updated_at) "
          "SELECT $1, $2, id, $3, 1, $4::timestamptz + n * interval '1 millisecond', "
          "$4::timestamptz + n * interval '1 millisecond' FROM unnest($5::text[]) WITH ORDINALITY AS u(id, n)",
          {P{tenant}, P{kColl.String()}, Bytea(sealed), Micros(base + from * 1000LL), P{TextArray(ids)}});
      // The lateral VALUES turns each document into two index rows, so a batch of 1,000 writes
      // 2,000. The tokens come from the same Blind the store calls, otherwise a lookup by order
      // number would find nothing.
      admin.Exec(
          "INSERT INTO document_index (tenant, collection, id, field, token) "
          "SELECT $1, $2, u.id, v.f, v.t FROM unnest($3::text[], $4::text[], $5::text[]) AS u(id, tok, tok2), "
          "LATERAL (VALUES ('order-number', u.tok), ('customer-name', u.tok2)) AS v(f, t)",
          {P{tenant}, P{kColl.String()}, P{TextArray(ids)}, P{TextArray(orders)}, P{TextArray(customers)}});
    }
  }
  // The verify chain, built directly and checked by both verifiers.
  const std::string tenant = Tenant("v", 0);
  // Key and additional data are worked out once for the whole chain. They must equal what
  // BenchCipher::Open uses for "journal/protocol", because both verifiers open these entries
  // through it.
  const std::string key = SealKey(tenant, "journal/protocol");
  const std::string aad = BenchCipher::Aad(tenant, "journal/protocol");
  // Lives outside the batch loop, so the first entry of a batch links to the last one of the batch
  // before.
  std::string prev = Genesis();
  std::int64_t created = base;
  const int batch = 2000;
  for (int from = 1; from <= sz.chain; from += batch) {
    std::vector<std::string> seqs, refs, payloads, prevs, hashes, times;
    std::string seqList = "{", refList = "{", payList = "{", prevList = "{", hashList = "{", timeList = "{";
    const int to = std::min(sz.chain, from + batch - 1);
    for (int seq = from; seq <= to; ++seq) {
      // The references repeat after 977 entries, so many entries share a token, as with orders
      // that have several events.
      const std::string ref = "order/" + std::to_string(seq % 977);
      const std::string payload = R"({"event":"weighed","grams":)" + std::to_string(seq % 50) + R"(,"by":"Müller"})";
      // Moves on by one microsecond per entry, so times rise strictly along the chain.
      ++created;
      std::string hash = ChainHash(prev, tenant, seq, ref, payload, created);
      const std::string sep = seq == from ? "" : ",";
      seqList += sep + std::to_string(seq);
      refList += sep + "\"" + cipher.Blind(tenant, "journal-ref", ref) + "\"";
      // Inside a quoted array element a backslash has to be doubled, so the text sent holds two of
      // them; the array reader makes one, and bytea then sees its usual \x hex form.
      payList += sep + "\"\\\\x" + Hex(GcmSeal(key, aad, Frame(ref, payload))) + "\"";
      prevList += sep + "\"\\\\x" + Hex(prev) + "\"";
      hashList += sep + "\"\\\\x" + Hex(hash) + "\"";
      timeList += sep + std::to_string(created);
      prev = hash;
    }
    // The times travel as whole microseconds and are added to the epoch on the server, which gives
    // back exactly the value that was hashed. Rounding here would break every entry.
    admin.Exec(
        "INSERT INTO journal (tenant, seq, ref_token, payload, prev_hash, hash, created_at) "
        "SELECT $1, s, r, p, ph, h, timestamptz 'epoch' + t * interval '1 microsecond' "
        "FROM unnest($2::bigint[], $3::text[], $4::bytea[], $5::bytea[], $6::bytea[], $7::bigint[]) "
        "AS u(s, r, p, ph, h, t) ORDER BY s",
        {P{tenant}, P{seqList + "}"}, P{refList + "}"}, P{payList + "}"}, P{prevList + "}"}, P{hashList + "}"},
         P{timeList + "}"}});
  }
}

// ---- the reference operations ----

struct RefSet {
  // Connection c belongs to client c alone. They log in as the application role, like the store,
  // so the same privileges and policies apply to both sides.
  std::vector<std::unique_ptr<Ref>> conns;
  RefSet(const Cluster& cl, const std::string& db) {
    for (int i = 0; i < kClients; ++i) conns.push_back(std::make_unique<Ref>(cl.App(db)));
  }
};

// One put in one transaction: read the current version, seal, write, then bring the index entries
// in line. An expected version of 0 demands a new document, a positive one must match, and a
// negative one accepts whatever is there.
void RefPut(Ref& r, const BenchCipher& cipher, const std::string& tenant, const std::string& id,
            const std::string& payload, std::int64_t expected, const std::vector<store::IndexEntry>& idx) {
  const vt::tenant::ID tid = TID(tenant);
  r.Simple("BEGIN");
  r.Exec(kSetScope, {P{tenant}});
  const std::vector<P> key = {P{tenant}, P{kColl.String()}, P{id}};
  Res cur = r.Exec(kPutCurrent, key);
  const bool exists = cur.rows() > 0;
  const std::int64_t stored = exists ? cur.Int(0, 0) : 0;
  if ((expected == 0 && exists) || (expected > 0 && stored != expected)) Die("reference put: version conflict");
  std::string sealed = Must(cipher.Seal(tid, store::DocumentPurpose(kColl), payload), "seal");
  const std::int64_t now = NowMicros();
  if (!exists) {
    r.Exec(kPutInsert, {P{tenant}, P{kColl.String()}, P{id}, Bytea(sealed), Micros(now)});
  } else {
    // The version that was read goes along as the last parameter, so a change in between leaves
    // the update with no row. The count check turns that into a stop.
    Res u = r.Exec(kPutUpdate,
                   {P{tenant}, P{kColl.String()}, P{id}, Bytea(sealed), Int(stored + 1), Micros(now), Int(stored)});
    if (u.Affected() != 1) Die("reference put: changed under the write");
  }
  // As the store does: a stored document keeps the entries it still has.
  std::vector<std::pair<std::string, std::string>> wanted;
  // Starts as the full list of entries the document should have; the loop below strikes out those
  // already stored, and what remains is inserted.
  for (const store::IndexEntry& e : idx) wanted.emplace_back(e.Field, cipher.Blind(tenant, e.Field, e.Value));
  if (exists) {
    Res have = r.Exec(kPutIndexEntries, key);
    for (int i = 0; i < have.rows(); ++i) {
      auto at =
          std::find(wanted.begin(), wanted.end(),
                    std::pair<std::string, std::string>(std::string(have.Get(i, 0)), std::string(have.Get(i, 1))));
      // A match needs no write. The update rows rely on this: they put the same order number and
      // customer Fill used, so both tokens match and no index row is touched.
      if (at != wanted.end()) {
        wanted.erase(at);
      } else {
        r.Exec(kPutRemoveIndexEntry, {P{std::string(have.Get(i, 2))}});
      }
    }
  }
  for (const auto& [field, token] : wanted) {
    r.Exec(kPutIndex, {P{tenant}, P{kColl.String()}, P{id}, P{field}, P{token}});
  }
  r.Simple("COMMIT");
}

// Decrypts what was read and drops it, because the store hands out opened records and the
// reference must carry the same work.
void OpenRows(const Res& res, const BenchCipher& cipher, const std::string& tenant, int payloadCol) {
  for (int i = 0; i < res.rows(); ++i) {
    if (!cipher.Open(TID(tenant), store::DocumentPurpose(kColl), res.Get(i, payloadCol))) Die("reference open");
  }
}

// ---- the suite ----

struct Versions {
  // Per client pharmacy and document, the stored version (store and reference take turns).
  std::vector<std::vector<std::int64_t>> v;
  // Every bulk document begins at version 1. A client writes only its own row of the table, so no
  // lock is needed.
  explicit Versions(int docs) : v(kClients, std::vector<std::int64_t>(static_cast<std::size_t>(docs), 1)) {}
};

// Runs each document operation with one client and with eight, store and reference side by side.
// It may run again on the same database as long as it gets the same versions object, since the
// documents keep the versions earlier runs gave them.
void DocumentSuite(const std::string& start, store::Store& st, RefSet& refs, const BenchCipher& cipher, const Sizes& sz,
                   Versions& versions) {
  store::Documents& docs = st.Documents();
  vt::Context ctx;
  const int D = sz.docsPerTenant;
  // The same two entries Fill writes for a bulk document when n is its number.
  auto idx = [](const std::string& tenant, const std::string& id, int n) {
    return std::vector<store::IndexEntry>{{"order-number", OrderNumber(tenant, id)}, {"customer-name", Customer(n)}};
  };
  // Static, so ids go on across clients, rounds and repeated suites. A repeated id would meet its
  // own document, and the expected version 0 would end in a conflict.
  static std::atomic<int> newSeq{0};
  for (int n : {1, kClients}) {
    const std::string clients = std::to_string(n);
    Compare(
        Row{"Put new, 2 KB, 2 index entries", clients, start, 0, 0, "bare libpq", "<= 1.10"}, sz, n,
        [&](int, int c, int) {
          const std::string t = Tenant("t", c);
          const std::string id = "new-s-" + std::to_string(newSeq++);
          store::PutRequest req{id, DocPayload(OrderNumber(t, id)), idx(t, id, c), 0};
          Must(docs.Put(ctx, TID(t), kColl, req), "put new");
        },
        [&](int, int c, int) {
          const std::string t = Tenant("t", c);
          const std::string id = "new-r-" + std::to_string(newSeq++);
          RefPut(*refs.conns[static_cast<std::size_t>(c)], cipher, t, id, DocPayload(OrderNumber(t, id)), 0,
                 idx(t, id, c));
        });
    Compare(
        Row{"Put update, version check", clients, start, 0, 0, "bare libpq", "<= 1.10"}, sz, n,
        [&](int, int c, int i) {
          const std::string t = Tenant("t", c);
          // 7919 shares no factor with 150 or 3,000, so a client visits every document once before
          // one comes round again.
          const int k = (i * 7919) % D;
          const std::string id = DocID(k);
          auto& ver = versions.v[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)];
          store::PutRequest req{id, DocPayload(OrderNumber(t, id)), idx(t, id, k), ver};
          Must(docs.Put(ctx, TID(t), kColl, req), "put update");
          // Counted up after Must, so the table moves on only when the write has gone through.
          ++ver;
        },
        [&](int, int c, int i) {
          const std::string t = Tenant("t", c);
          // Shifted by 13, so the two sides begin on different documents; the version table is
          // common to both because they do meet in the same ones over time.
          const int k = (i * 7919 + 13) % D;
          const std::string id = DocID(k);
          auto& ver = versions.v[static_cast<std::size_t>(c)][static_cast<std::size_t>(k)];
          RefPut(*refs.conns[static_cast<std::size_t>(c)], cipher, t, id, DocPayload(OrderNumber(t, id)), ver,
                 idx(t, id, k));
          ++ver;
        });
    // Both sides read the same sequence of documents, so neither gets the better cached ones.
    Compare(
        Row{"Get", clients, start, 0, 0, "bare libpq", "<= 1.10"}, sz, n,
        [&](int, int c, int i) { Must(docs.Get(ctx, TID(Tenant("t", c)), kColl, DocID((i * 31) % D)), "get"); },
        [&](int, int c, int i) {
          Ref& r = *refs.conns[static_cast<std::size_t>(c)];
          const std::string t = Tenant("t", c);
          r.Simple("BEGIN");
          r.Exec(kSetScope, {P{t}});
          Res res = r.Exec(kGet, {P{t}, P{kColl.String()}, P{DocID((i * 31) % D)}});
          if (res.rows() != 1) Die("reference get: not found");
          OpenRows(res, cipher, t, 0);
          r.Simple("COMMIT");
        });
    Compare(
        Row{"FindByIndex (1 hit)", clients, start, 0, 0, "bare libpq", "<= 1.10"}, sz, n,
        [&](int, int c, int i) {
          const std::string t = Tenant("t", c);
          auto found =
              Must(docs.FindByIndex(ctx, TID(t), kColl, "order-number", OrderNumber(t, DocID((i * 37) % D))), "find");
          // Exactly one hit also proves that updates and new documents left no double entries for
          // an order number.
          if (found.size() != 1) Die("find: " + std::to_string(found.size()) + " hits");
        },
        [&](int, int c, int i) {
          Ref& r = *refs.conns[static_cast<std::size_t>(c)];
          const std::string t = Tenant("t", c);
          const std::string token = cipher.Blind(t, "order-number", OrderNumber(t, DocID((i * 37) % D)));
          r.Simple("BEGIN");
          r.Exec(kSetScope, {P{t}});
          // The limit of 100 is part of the statement's plan, though one row comes back.
          Res res = r.Exec(kFind, {P{t}, P{kColl.String()}, P{"order-number"}, P{token}, Int(100)});
          if (res.rows() != 1) Die("reference find: " + std::to_string(res.rows()) + " hits");
          // This statement returns the payload in column 1, the one behind Get in column 0.
          OpenRows(res, cipher, t, 1);
          r.Simple("COMMIT");
        });
    Compare(
        Row{"List of 100", clients, start, 0, 0, "bare libpq", "<= 1.10"}, sz, n,
        [&](int, int c, int) {
          auto page = Must(docs.List(ctx, TID(Tenant("t", c)), kColl, store::ListQuery{100, "", false, {}}), "list");
          if (page.Records.size() != 100) Die("list: short page");
        },
        [&](int, int c, int) {
          Ref& r = *refs.conns[static_cast<std::size_t>(c)];
          const std::string t = Tenant("t", c);
          r.Simple("BEGIN");
          r.Exec(kSetScope, {P{t}});
          // True asks for the first page, so the time and the empty id are placeholders. It asks
          // for 101 rows to a page of 100.
          Res res = r.Exec(kList, {P{t}, P{kColl.String()}, Bool(true), Micros(0), P{""}, P{"{}"}, Int(101)});
          if (res.rows() != 101) Die("reference list: short page");
          // The extra row is fetched but not opened, so decryption is paid for the 100 records of
          // the page.
          for (int k = 0; k < 100; ++k) {
            if (!cipher.Open(TID(t), store::DocumentPurpose(kColl), res.Get(k, 1))) Die("reference open");
          }
          r.Simple("COMMIT");
        });
  }
}

// One append in one transaction: take the pharmacy's lock, read the last entry, link the new one
// to it, insert. The order matters, because the new number and previous hash are right only while
// no one else can append.
void RefAppend(Ref& r, const BenchCipher& cipher, const std::string& tenant, const std::string& ref,
               const std::string& payload) {
  // Under read committed each statement sees what is committed when it starts, so the head query
  // after the lock sees the entry of the writer just waited for. With one snapshot for the whole
  // transaction it could read an older head and use a number twice.
  r.Simple("BEGIN ISOLATION LEVEL read committed");
  r.Exec(kSetScope, {P{tenant}});
  r.Exec(kLock, {P{"veltrano:journal:" + tenant}});
  Res head = r.Exec(kHead, {P{tenant}});
  std::int64_t seq = 1;
  std::string prev = Genesis();
  std::int64_t created = NowMicros();
  if (head.rows() > 0) {
    seq = head.Int(0, 0) + 1;
    prev = std::string(head.Get(0, 1));
    // Keeps times rising even if the clock stands still or goes back: with a last entry at 1,000
    // and a clock at 998 the new entry gets 1,001.
    created = std::max(created, head.Micros(0, 2) + 1);
  }
  const std::string hash = ChainHash(prev, tenant, seq, ref, payload, created);
  std::string sealed = Must(cipher.Seal(TID(tenant), "journal/protocol", Frame(ref, payload)), "seal");
  r.Exec(kAppend, {P{tenant}, Int(seq), P{cipher.Blind(tenant, "journal-ref", ref)}, Bytea(sealed), Bytea(prev),
                   Bytea(hash), Micros(created)});
  // The commit also releases the lock, so the next writer of this pharmacy waits for the flush to
  // disk as well.
  r.Simple("COMMIT");
}

// The count includes the entry at which a check failed; with ok false it is not a number of good
// entries.
struct VerifyRef {
  std::int64_t entries = 0;
  bool ok = true;
};
// The cipher is opened per entry through the same object the store calls, so the ratio measures the
// store rather than the injected cipher.
VerifyRef RefVerify(Ref& r, const BenchCipher& cipher, const std::string& tenant) {
  const vt::tenant::ID tid = TID(tenant);
  VerifyRef out;
  r.Simple("BEGIN");
  r.Exec(kSetScope, {P{tenant}});
  std::int64_t next = 1;
  std::string prev = Genesis();
  std::string plain;
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char hash[32];
  for (;;) {
    // Reads pages of 500 until one comes back empty: a chain of 1,000 takes two full pages and a
    // third, empty one.
    Res page = r.Exec(kVerifyPage, {P{tenant}, Int(next), Int(500)});
    if (page.rows() == 0) break;
    for (int i = 0; i < page.rows(); ++i) {
      ++out.entries;
      const std::int64_t seq = page.Int(i, 0);
      auto opened = cipher.Open(tid, "journal/protocol", page.Get(i, 2));
      // The eight bytes of the length must be there before BE reads them. The comma sets the flag
      // and then returns the result.
      if (!opened || opened->size() < 8) return out.ok = false, out;
      plain = std::move(*opened);
      const std::uint64_t n = static_cast<std::uint64_t>(BE(plain.data()));
      // Subtracts instead of adding 8 to n, because a huge length would overflow the sum and pass.
      // The size check above keeps the subtraction from going below zero.
      if (n > plain.size() - 8) return out.ok = false, out;
      // Both views point into plain, which stays unchanged until the next entry.
      const std::string_view ref(plain.data() + 8, n), payload(plain.data() + 8 + n, plain.size() - 8 - n);
      ChainHashInto(md.get(), prev, tenant, seq, ref, payload, page.Micros(i, 5), hash);
      // Three separate checks: the number follows without a gap, the entry names the hash of its
      // predecessor, and its own hash fits its contents. The first two catch missing or reordered
      // entries, the third changed ones.
      if (seq != next || page.Get(i, 3) != prev ||
          page.Get(i, 4) != std::string_view(reinterpret_cast<const char*>(hash), sizeof hash)) {
        return out.ok = false, out;
      }
      // Copied, because the page is freed before the first entry of the next one is compared.
      prev.assign(page.Get(i, 4));
      ++next;
    }
  }
  r.Simple("COMMIT");
  return out;
}

// Measures appends to one chain and to eight. The store writes to the j pharmacies and the
// reference to the r ones, so neither waits for the other's locks or lengthens its chain.
void AppendSuite(const std::string& start, store::Journal& j, RefSet& refs, const BenchCipher& cipher,
                 const Sizes& sz) {
  vt::Context ctx;
  const std::string payload = R"({"event":"weighed","grams":12.5,"station":"Waage 2","by":"Müller"})";
  auto storeAppend = [&](const std::string& t, int i) {
    Must(j.Append(ctx, TID(t), "order/" + std::to_string(i % 97), payload), "append");
  };
  auto refAppend = [&](int c, const std::string& t, int i) {
    RefAppend(*refs.conns[static_cast<std::size_t>(c)], cipher, t, "order/" + std::to_string(i % 97), payload);
  };
  Compare(
      Row{"Append, 1 pharmacy", "1", start, 0, 0, "bare libpq", "<= 1.10"}, sz, 1,
      [&](int, int, int i) { storeAppend(Tenant("j", 0), i); },
      [&](int, int c, int i) { refAppend(c, Tenant("r", 0), i); });
  // Eight writers on one chain queue for one lock, so this row shows the cost of waiting, not
  // parallel work.
  Compare(
      Row{"Append, 1 pharmacy", "8", start, 0, 0, "bare libpq", "<= 1.10"}, sz, kClients,
      [&](int, int, int i) { storeAppend(Tenant("j", 0), i); },
      [&](int, int c, int i) { refAppend(c, Tenant("r", 0), i); });
  // Here every client has its own chain and lock, so the appends can overlap up to the commit.
  Compare(
      Row{"Append, 8 pharmacies", "8", start, 0, 0, "bare libpq", "<= 1.10"}, sz, kClients,
      [&](int, int c, int i) { storeAppend(Tenant("j", c), i); },
      [&](int, int c, int i) { refAppend(c, Tenant("r", c), i); });
  // The scaling rows need both kinds of append, so a filter that fits only one of the two names
  // leaves them out.
  if (!Wanted("Append, 1 pharmacy") || !Wanted("Append, 8 pharmacies")) return;
  // Its own samples, one writer and eight taking turns, the reference's beside them: the disk's flush
  // rate drifts over seconds, and the two rows above were measured apart.
  double one = 0, eight = 0, refOne = 0, refEight = 0;
  for (int round = 0; round < sz.rounds; ++round) {
    one = std::max(one, Rate(1, sz, [&](int, int i) { storeAppend(Tenant("j", 0), i); }));
    eight = std::max(eight, Rate(kClients, sz, [&](int c, int i) { storeAppend(Tenant("j", c), i); }));
    refOne = std::max(refOne, Rate(1, sz, [&](int, int i) { refAppend(0, Tenant("r", 0), i); }));
    refEight = std::max(refEight, Rate(kClients, sz, [&](int c, int i) { refAppend(c, Tenant("r", c), i); }));
  }
  // The eight-writer rate stands in the store column and the single one in the ref column; with
  // scaling set, 6,000 against 1,000 prints as 6.00.
  rows.push_back(
      Row{"Append, 8 pharmacies vs 1 (1 writer)", "8/1", start, eight, one, "store, 1 pharmacy", ">= 5", true});
  rows.push_back(
      Row{"Append, 8 pharmacies vs 1, reference", "8/1", start, refEight, refOne, "libpq, 1 pharmacy", "-", true});
}

// Verify of the bulk-built chain.
void VerifySuite(const std::string& start, store::Journal& j, RefSet& refs, const BenchCipher& cipher,
                 const Sizes& sz) {
  // The filter is compared with the bare word, so a longer text such as the full row name leaves
  // this suite out.
  if (!Wanted("Verify")) return;
  vt::Context ctx;
  const std::string chainTenant = Tenant("v", 0);
  Row v{"Verify, " + std::to_string(sz.chain) + "-entry chain (entries/s)",
        "1",
        start,
        0,
        0,
        "libpq + OpenSSL",
        "<= 1.10"};
  // Each round walks the whole chain once per side, whatever the time limit says; the rate is
  // entries per second.
  for (int round = 0; round < sz.rounds; ++round) {
    auto t0 = Clock::now();
    VerifyRef rv = RefVerify(*refs.conns[0], cipher, chainTenant);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // Both sides must reach the last entry with nothing broken. A verifier that stopped early
    // would otherwise show a splendid rate.
    if (!rv.ok || rv.entries != sz.chain) Die("reference verify: chain broken");
    v.ref = std::max(v.ref, static_cast<double>(rv.entries) / secs);
    t0 = Clock::now();
    auto res = Must(j.Verify(ctx, TID(chainTenant)), "verify");
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!res.OK() || res.Entries != sz.chain) {
      Die("verify: broken at " + std::to_string(res.BrokenAt) + " of " + std::to_string(res.Entries));
    }
    v.store = std::max(v.store, static_cast<double>(res.Entries) / secs);
  }
  rows.push_back(v);
}

// VT_BENCH_STORE_ONLY=verify runs the verification alone, =append the appends alone on databases without the
// bulk rows (for a profiler; its "analysed" start then has the statistics of empty tables).
bool Only(std::string_view part) {
  const char* v = std::getenv("VT_BENCH_STORE_ONLY");
  return v != nullptr && std::string_view(v) == part;
}
bool VerifyOnly() { return Only("verify"); }
bool AppendOnly() { return Only("append"); }

// The append-only run skips verification because Fill was skipped too and there is no chain to
// read.
void JournalSuite(const std::string& start, store::Store& st, RefSet& refs, const BenchCipher& cipher,
                  const Sizes& sz) {
  store::Journal& j = st.Journal();
  if (!VerifyOnly()) AppendSuite(start, j, refs, cipher, sz);
  if (!AppendOnly()) VerifySuite(start, j, refs, cipher, sz);
}

// Each operation a few times from every client, so that the store's connections prepare their statements.
void WarmUp(store::Store& st, const std::string& tag) {
  vt::Context ctx;
  // The clients run at the same time, so the store has to serve them over several connections. The
  // threads are joined when the vector goes at the end of the function, before anything is
  // measured.
  std::vector<std::jthread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      const std::string t = Tenant("t", c);
      for (int i = 0; i < 8; ++i) {
        const std::string id = "warm-" + tag + "-" + std::to_string(i);
        // Expected version -1 puts no condition on the stored version, so the same request can be
        // sent twice.
        store::PutRequest req{id, DocPayload(id), {{"order-number", "warm-" + id}, {"customer-name", "x"}}, -1};
        Must(st.Documents().Put(ctx, TID(t), kColl, req), "warm put");
        // The second put meets the document of the first, so the statements for updating get
        // prepared as well as those for inserting.
        Must(st.Documents().Put(ctx, TID(t), kColl, req), "warm put");
        Must(st.Documents().Get(ctx, TID(t), kColl, id), "warm get");
        Must(st.Documents().FindByIndex(ctx, TID(t), kColl, "order-number", "warm-" + id), "warm find");
        Must(st.Documents().List(ctx, TID(t), kColl, store::ListQuery{100, "", false, {}}), "warm list");
        // Goes to a pharmacy of its own, so the measured chains start empty.
        Must(st.Journal().Append(ctx, TID(Tenant("w", c)), "warm", "{}"), "warm append");
      }
    });
  }
}

// From 100 upwards without decimals: 1234.6 prints as 1235, 12.34 as 12.3.
std::string Fmt(double v) {
  char b[32];
  std::snprintf(b, sizeof b, v >= 100 ? "%.0f" : "%.1f", v);
  return b;
}

void Print(const std::string& settings, const Sizes& sz) {
  std::printf("\nstore on PostgreSQL 15, %s; %d pharmacies x %d documents of %d bytes, encrypted collection\n",
              settings.c_str(), kClients, sz.docsPerTenant, kPayloadBytes);
  std::printf(
      "method: operations/s over %s per figure, best of %d alternating rounds; the reference runs the store's own "
      "statements\nprepared over bare libpq, in the same transactions and isolation, with the same cipher work; "
      "ratio = reference/store (time per op)\n",
      sz.seconds > 0 ? (Fmt(sz.seconds) + " s").c_str() : (std::to_string(sz.opsPerClient) + " ops/client").c_str(),
      sz.rounds);
  std::printf("%-44s %-7s %-9s %12s %12s  %-18s %7s  %s\n", "operation", "clients", "start", "store/s", "ref/s",
              "reference", "ratio", "goal");
  for (const Row& r : rows) {
    // The ratio is reference over store, so 1,100 against 1,000 operations per second gives 1.10:
    // the store takes a tenth longer. Scaling rows divide the other way round. A zero divisor
    // prints as 0.00.
    std::printf("%-44s %-7s %-9s %12s %12s  %-18s %7.2f  %s\n", r.op.c_str(), r.clients.c_str(), r.start.c_str(),
                Fmt(r.store).c_str(), Fmt(r.ref).c_str(), r.refName.c_str(),
                r.scaling ? (r.ref > 0 ? r.store / r.ref : 0.0) : (r.store > 0 ? r.ref / r.store : 0.0),
                r.goal.c_str());
  }
}

}  // namespace

// Runs the two starts one after the other, each on a database of its own, and prints the table at
// the end. The first argument is a description for the heading and sets nothing.
int main(int argc, char** argv) {
  const std::string settings = argc > 1 ? argv[1] : "settings of the running cluster";
  const Sizes sz = SizesNow();
  const Cluster cl;
  auto cipher = std::make_shared<BenchCipher>();

  // A store started on an empty database: its statements are prepared before the tables fill. It is
  // measured before any statistics exist (autovacuum is off here, so that window stays open), then again
  // after ANALYZE, as autovacuum would run it, with the same connections and statement caches.
  {
    const std::string db = "bench_store_empty";
    CreateDatabase(cl, db, cipher);
    Ref admin(cl.Super(db));
    // Has to come before the warm-up and the fill, or autovacuum could gather statistics in the
    // middle of the "no-stats" rows.
    admin.Simple(
        "ALTER TABLE documents SET (autovacuum_enabled = false); "
        "ALTER TABLE document_index SET (autovacuum_enabled = false); "
        "ALTER TABLE journal SET (autovacuum_enabled = false)");
    auto st = Must(pg::Open(vt::Context(), cl.App(db), cipher), "open store");
    // Before Fill on purpose: the store's statements are prepared while the tables are nearly
    // empty, which is the start being measured.
    WarmUp(*st, "empty");
    if (!AppendOnly()) Fill(cl, db, *cipher, sz);
    // Opened after the fill, so the reference's statements meet full tables when they are first
    // prepared.
    RefSet refs(cl, db);
    Versions versions(sz.docsPerTenant);
    if (!VerifyOnly() && !AppendOnly()) DocumentSuite("no-stats", *st, refs, *cipher, sz, versions);
    JournalSuite("no-stats", *st, refs, *cipher, sz);
    // The one thing that changes between the two passes. Store, connections and versions stay, so
    // the second pass shows how statements already prepared fare once statistics exist.
    admin.Simple("ANALYZE documents, document_index, journal");
    if (!VerifyOnly() && !AppendOnly()) DocumentSuite("empty+AN", *st, refs, *cipher, sz, versions);
    JournalSuite("empty+AN", *st, refs, *cipher, sz);
    Must(st->Close(), "close");
  }
  // A store started on an analysed database.
  {
    const std::string db = "bench_store_analysed";
    CreateDatabase(cl, db, cipher);
    if (!AppendOnly()) Fill(cl, db, *cipher, sz);
    {
      Ref admin(cl.Super(db));
      admin.Simple("ANALYZE documents, document_index, journal");
    }
    auto st = Must(pg::Open(vt::Context(), cl.App(db), cipher), "open store");
    // Here the warm-up follows fill and ANALYZE, so the statements are prepared with full tables
    // and statistics.
    WarmUp(*st, "analysed");
    RefSet refs(cl, db);
    Versions versions(sz.docsPerTenant);
    if (!VerifyOnly() && !AppendOnly()) DocumentSuite("analysed", *st, refs, *cipher, sz, versions);
    JournalSuite("analysed", *st, refs, *cipher, sz);
    Must(st->Close(), "close");
  }
  // Figures of different starts come from different databases measured minutes apart, so they are
  // not divided by each other: each start stands beside its own reference only.
  Print(settings, sz);
  // The highest memory use of the whole process so far, over both starts; the database server's
  // own processes are not in it.
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS of the benchmark process (store, references, %d clients): %ld KiB\n", kClients, ru.ru_maxrss);
  return 0;
}
