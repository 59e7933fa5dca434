// The hash-chained journal: one append-only, gap-free protocol per pharmacy. References and payloads are
// stored only sealed; references are found through their blind-index token.
#include "server/internal/store/postgres/journal.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "base/codec.h"
#include "base/panic.h"
#include "server/internal/store/postgres/schema.h"

namespace veltrano::store::postgres {
namespace {

// Fixed for as long as any database holds entries: every program that shares one must use these.
constexpr std::string_view kChainTag = "veltrano-journal-v1";
constexpr std::string_view kGenesisLabel = "veltrano-journal-genesis-v1";
static_assert(kChainTag.size() == 19);
static_assert(kGenesisLabel.size() == 27);

constexpr int kDefaultReadLimit = 100;
// Entries per query of Verify: few round trips over a long chain, the opened page's memory bounded.
constexpr int kVerifyPage = 5000;
constexpr std::string_view kColumns = "seq, ref_token, payload, prev_hash, hash, created_at";

class Sha256 {
 public:
  Sha256() : md_(EVP_MD_CTX_new()) {
    if (md_ == nullptr || EVP_DigestInit_ex(md_, Algorithm(), nullptr) != 1) Panicf("postgres: no SHA-256");
  }
  ~Sha256() { EVP_MD_CTX_free(md_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Add(std::string_view b) { EVP_DigestUpdate(md_, b.data(), b.size()); }
  // An 8-byte big-endian number, framed on the stack: Verify hashes every entry.
  void Number(std::uint64_t v) {
    unsigned char b[8];
    codec::PutBigEndian64(v, b);
    EVP_DigestUpdate(md_, b, sizeof b);
  }
  void Field(std::string_view b) {
    Number(b.size());
    Add(b);
  }
  // Fetched once: EVP_sha256() looks the algorithm up under OpenSSL's global lock on every use, and
  // Verify hashes every entry of the chain.
  static const EVP_MD* Algorithm() {
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
  }
  Bytes Sum() { return Bytes(SumView()); }
  // The digest in this context's own buffer, valid until the next sum; the context starts afresh, so
  // that Verify hashes its whole chain on one context.
  std::string_view SumView() {
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_, sum_, &n);
    EVP_DigestInit_ex(md_, Algorithm(), nullptr);
    return {reinterpret_cast<const char*>(sum_), n};
  }

 private:
  EVP_MD_CTX* md_;
  unsigned char sum_[EVP_MAX_MD_SIZE];
};

// The reference's length, the reference and the payload up to the end.
Bytes Frame(std::string_view ref, std::string_view payload) {
  Bytes out = codec::BigEndian(ref.size());
  out += ref;
  out += payload;
  return out;
}

// The reference and the payload inside plain.
struct unframed {
  std::string_view ref;
  std::string_view payload;
};
Result<unframed> Unframe(std::string_view plain) {
  if (plain.size() < 8) return Fail(errors::Errorf("postgres: %w: journal entry too short", kErrJournalChainBroken));
  const std::uint64_t n = codec::ReadBigEndian(plain.substr(0, 8));
  if (n > plain.size() - 8)
    return Fail(errors::Errorf("postgres: %w: journal entry truncated", kErrJournalChainBroken));
  return unframed{plain.substr(8, n), plain.substr(8 + n)};
}

// The chain hash on a context of the caller's, in its buffer.
std::string_view ChainHashOn(Sha256& s, std::string_view prevHash, const tenant::ID& tenant, std::int64_t seq,
                             std::string_view ref, std::string_view payload, time::Time created) {
  s.Add(kChainTag);
  s.Field(prevHash);
  s.Field(tenant.String());
  s.Number(static_cast<std::uint64_t>(seq));
  s.Field(ref);
  s.Field(payload);
  s.Field(StoredTime(created).FormatRFC3339Micro());
  return s.SumView();
}

Bytes ChainHash(std::string_view prevHash, const tenant::ID& tenant, std::int64_t seq, std::string_view ref,
                std::string_view payload, time::Time created) {
  Sha256 s;
  return Bytes(ChainHashOn(s, prevHash, tenant, seq, ref, payload, created));
}

// Row i of a statement over kColumns, opened from the result in place.
Result<JournalEntry> OpenRow(const Database& db, const tenant::ID& tenant, const Rows& rows, int i) {
  return journalEntry(db, tenant, rows.Int(i, 0), rows.ByteaView(i, 2), rows.ByteaView(i, 3), rows.ByteaView(i, 4),
                      rows.UnixMicros(i, 5));
}

// Rows [from, to) opened into out; the error of the first row that does not open.
Error OpenRange(const Database& db, const tenant::ID& tenant, const Rows& rows, int from, int to,
                std::vector<JournalEntry>& out) {
  for (int i = from; i < to; ++i) {
    auto e = OpenRow(db, tenant, rows, i);
    if (!e) return e.error();
    out[static_cast<std::size_t>(i)] = std::move(*e);
  }
  return Error();
}

// Long reads are opened and checked on a few threads, since that costs as much as reading: each takes
// one contiguous share of the rows, and the first failing row in sequence order decides, as it would on
// one thread.
constexpr int kRowsPerThread = 1024;
constexpr int kMostThreads = 4;

// fn(from, to, share) over the rows [0, n) in contiguous shares, each on a thread of its own (on the
// caller's when none can be started); Wait, or the end of the object, joins them.
class sharedRows {
 public:
  sharedRows(int n, std::function<void(int, int, int)> fn) : fn_(std::move(fn)) {
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    shares_ = std::clamp(n / kRowsPerThread, 1, std::min(kMostThreads, cores));
    const int step = (n + shares_ - 1) / shares_;
    for (int k = 0; k < shares_; ++k) {
      const int from = std::min(n, k * step), to = std::min(n, from + step);
      try {
        threads_.emplace_back([this, k, from, to] { fn_(from, to, k); });
      } catch (const std::system_error&) {
        fn_(from, to, k);
      }
    }
  }
  int shares() const { return shares_; }
  void Wait() { threads_.clear(); }

 private:
  std::function<void(int, int, int)> fn_;
  int shares_ = 1;
  std::vector<std::jthread> threads_;  // last: joined before fn_ goes
};

Result<std::vector<JournalEntry>> OpenAll(const Database& db, const tenant::ID& tenant, const Rows& rows) {
  std::vector<JournalEntry> out(static_cast<std::size_t>(rows.size()));
  std::vector<Error> failed(kMostThreads);
  sharedRows(rows.size(), [&](int from, int to, int share) {
    failed[static_cast<std::size_t>(share)] = OpenRange(db, tenant, rows, from, to, out);
  }).Wait();
  for (Error& err : failed) {
    if (err) return Fail(std::move(err));
  }
  return out;
}

// Whether row i holds in itself: its payload opens and its hash is the chain hash over its own previous
// hash. That the previous hash is the entry before's is checked in order.
bool RowIntact(const Database& db, const tenant::ID& tenant, const Rows& rows, int i, Sha256& digest) {
  auto plain = db.cipher->Open(tenant, kJournalPurpose, rows.ByteaView(i, 2));
  if (!plain) return false;
  auto parts = Unframe(*plain);
  return parts && rows.ByteaView(i, 4) == ChainHashOn(digest, rows.ByteaView(i, 3), tenant, rows.Int(i, 0), parts->ref,
                                                      parts->payload, StoredTimeMicros(rows.UnixMicros(i, 5)));
}

Result<std::string> RefToken(const Database& db, const tenant::ID& tenant, std::string_view ref) {
  auto token = db.cipher->BlindIndex(tenant, kJournalRefField, ref);
  if (!token) return Fail(errors::Errorf("postgres: blind index journal reference: %w", token.error()));
  return token;
}

}  // namespace

const Bytes& genesisHash() {
  static const Bytes h = [] {
    Sha256 s;
    s.Add(kGenesisLabel);
    return s.Sum();
  }();
  return h;
}

Bytes chainHash(std::string_view prevHash, const tenant::ID& tenant, const JournalEntry& entry) {
  return ChainHash(prevHash, tenant, entry.Seq, entry.Ref, entry.Payload, entry.CreatedAt);
}

Result<sealedJournalEntry> sealJournalEntry(const Database& db, const tenant::ID& tenant, std::string_view ref,
                                            std::string_view payload) {
  auto sealed = db.cipher->Seal(tenant, kJournalPurpose, Frame(ref, payload));
  if (!sealed) return Fail(errors::Errorf("postgres: seal journal entry: %w", sealed.error()));
  auto token = RefToken(db, tenant, ref);
  if (!token) return Fail(token.error());
  return sealedJournalEntry{std::move(*sealed), std::move(*token)};
}

Result<JournalEntry> journalEntry(const Database& db, const tenant::ID& tenant, std::int64_t seq,
                                  std::string_view sealed, std::string_view prevHash, std::string_view hash,
                                  std::int64_t createdMicros) {
  auto plain = db.cipher->Open(tenant, kJournalPurpose, sealed);
  if (!plain) return Fail(errors::Errorf("postgres: open journal entry %d: %w", seq, plain.error()));
  auto parts = Unframe(*plain);
  if (!parts) return Fail(parts.error());
  std::string ref(parts->ref);
  // The payload is the opened text's tail: kept in its buffer rather than copied out.
  plain->erase(0, static_cast<std::size_t>(parts->payload.data() - plain->data()));
  return JournalEntry{
      seq, std::move(ref), std::move(*plain), Bytes(prevHash), Bytes(hash), StoredTimeMicros(createdMicros)};
}

Result<JournalEntry> readHead(const Context& ctx, Querier& q, const Database& db, const tenant::ID& tenant) {
  auto rows = q.Query(ctx, Sprintf("SELECT %s FROM journal WHERE tenant = $1 ORDER BY seq DESC LIMIT 1", kColumns),
                      {tenant.String()});
  if (!rows) return Fail(errors::Errorf("postgres: read journal head: %w", rows.error()));
  if (rows->empty()) return Fail(errors::Errorf("%w: empty journal", kErrNotFound));
  return OpenRow(db, tenant, *rows, 0);
}

Result<JournalEntry> JournalView::Append(const Context& ctx, const tenant::ID& tenant, std::string_view ref,
                                         std::string_view payload) {
  if (Error e = CheckScope(ctx, tenant)) return Fail(e);
  const Database& db = *s_->db();
  // The sealed entry does not depend on the head: sealed before the transaction, it keeps the cipher's
  // work out of the time the pharmacy's protocol lock is held.
  auto sealed = sealJournalEntry(db, tenant, ref, payload);
  if (!sealed) return Fail(sealed.error());
  const std::string lockKey = std::string(kJournalLockKeyPrefix) + tenant.String();
  JournalEntry out;
  Error err = s_->ScopedAt(ctx, tenant, "read committed", [&](Querier& q) -> Error {
    // Taken before the head is read, so that the head is the newest committed entry.
    if (Error e = advisoryXactLock(ctx, q, lockKey)) {
      return errors::Errorf("postgres: take the protocol lock: %w", e);
    }
    // The chain needs the head's sequence, hash and time only; its sealed payload stays unopened.
    std::int64_t headSeq = 0;
    Bytes headHash = genesisHash();
    std::optional<time::Time> headTime;
    auto head = q.Query(ctx, "SELECT seq, hash, created_at FROM journal WHERE tenant = $1 ORDER BY seq DESC LIMIT 1",
                        {tenant.String()});
    if (!head) return errors::Errorf("postgres: read journal head: %w", head.error());
    if (!head->empty()) {
      headSeq = head->Int(0, 0);
      headHash = head->Bytea(0, 1);
      headTime = StoredTimeMicros(head->UnixMicros(0, 2));
    }

    JournalEntry e{headSeq + 1, std::string(ref), Bytes(payload), headHash, {}, db.Now()};
    // Times strictly increase along the chain, whatever the clock does.
    if (headTime && !e.CreatedAt.After(*headTime)) e.CreatedAt = headTime->Add(std::chrono::microseconds(1));
    e.Hash = chainHash(e.PrevHash, tenant, e);

    auto ins = q.Exec(ctx,
                      "INSERT INTO journal (tenant, seq, ref_token, payload, prev_hash, hash, created_at) "
                      "VALUES ($1, $2, $3, $4, $5, $6, $7)",
                      {tenant.String(), Param::Int(e.Seq), sealed->refToken, Param::Bytes(sealed->sealed),
                       Param::Bytes(e.PrevHash), Param::Bytes(e.Hash), Param::UnixMicros(e.CreatedAt.UnixMicro())});
    if (!ins) {
      return s_->StaleHeadOrFault(tenant, e.Seq,
                                  errors::Errorf("postgres: append journal entry %d: %w", e.Seq, ins.error()));
    }
    out = std::move(e);
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

Result<JournalEntry> JournalView::Head(const Context& ctx, const tenant::ID& tenant) {
  if (Error e = CheckScope(ctx, tenant)) return Fail(e);
  JournalEntry out;
  Error err = s_->Scoped(ctx, tenant, [&](Querier& q) -> Error {
    auto head = readHead(ctx, q, *s_->db(), tenant);
    if (!head) return head.error();
    out = std::move(*head);
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

Result<JournalEntry> JournalView::LatestByRef(const Context& ctx, const tenant::ID& tenant, std::string_view ref) {
  if (Error e = CheckScope(ctx, tenant)) return Fail(e);
  if (ref.empty()) return Fail(errors::Errorf("%w: journal reference is empty", kErrNotFound));
  const Database& db = *s_->db();
  auto token = RefToken(db, tenant, ref);
  if (!token) return Fail(token.error());
  JournalEntry out;
  Error err = s_->Scoped(ctx, tenant, [&](Querier& q) -> Error {
    auto rows = q.Query(
        ctx, Sprintf("SELECT %s FROM journal WHERE tenant = $1 AND ref_token = $2 ORDER BY seq DESC LIMIT 1", kColumns),
        {tenant.String(), *token});
    if (!rows) return errors::Errorf("postgres: read journal by reference: %w", rows.error());
    if (rows->empty()) return errors::Errorf("%w: no journal entry for this reference", kErrNotFound);
    auto e = OpenRow(db, tenant, *rows, 0);
    if (!e) return e.error();
    out = std::move(*e);
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

Result<std::vector<JournalEntry>> JournalView::Read(const Context& ctx, const tenant::ID& tenant, std::int64_t sequence,
                                                    int limit) {
  if (Error e = CheckScope(ctx, tenant)) return Fail(e);
  const int n = limit > 0 ? limit : kDefaultReadLimit;
  std::vector<JournalEntry> out;
  Error err = s_->Scoped(ctx, tenant, [&](Querier& q) -> Error {
    auto rows =
        q.Query(ctx, Sprintf("SELECT %s FROM journal WHERE tenant = $1 AND seq >= $2 ORDER BY seq LIMIT $3", kColumns),
                {tenant.String(), Param::Int(std::max<std::int64_t>(sequence, 1)), Param::Int(n)});
    if (!rows) return errors::Errorf("postgres: read journal: %w", rows.error());
    auto entries = OpenAll(*s_->db(), tenant, *rows);
    if (!entries) return entries.error();
    out = std::move(*entries);
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

Result<std::vector<JournalEntry>> JournalView::ReadByRef(const Context& ctx, const tenant::ID& tenant,
                                                         std::string_view ref) {
  if (Error e = CheckScope(ctx, tenant)) return Fail(e);
  if (ref.empty()) return std::vector<JournalEntry>{};
  const Database& db = *s_->db();
  auto token = RefToken(db, tenant, ref);
  if (!token) return Fail(token.error());
  std::vector<JournalEntry> out;
  Error err = s_->Scoped(ctx, tenant, [&](Querier& q) -> Error {
    auto rows =
        q.Query(ctx, Sprintf("SELECT %s FROM journal WHERE tenant = $1 AND ref_token = $2 ORDER BY seq", kColumns),
                {tenant.String(), *token});
    if (!rows) return errors::Errorf("postgres: read journal: %w", rows.error());
    auto entries = OpenAll(db, tenant, *rows);
    if (!entries) return entries.error();
    out = std::move(*entries);
    return Error();
  });
  if (err) return Fail(err);
  return out;
}

Result<VerifyResult> JournalView::Verify(const Context& ctx, const tenant::ID& tenant) {
  if (Error e = CheckScope(ctx, tenant)) return Fail(e);
  const Database& db = *s_->db();
  VerifyResult result{0, 0, genesisHash()};
  Error err = s_->Scoped(ctx, tenant, [&](Querier& q) -> Error {
    std::int64_t expectedSeq = 1;
    Bytes expectedPrev = genesisHash();
    const auto read = [&](std::int64_t from) -> Result<Rows> {
      auto rows = q.Query(
          ctx, Sprintf("SELECT %s FROM journal WHERE tenant = $1 AND seq >= $2 ORDER BY seq LIMIT $3", kColumns),
          {tenant.String(), Param::Int(from), Param::Int(kVerifyPage)});
      if (!rows) return Fail(errors::Errorf("postgres: read journal: %w", rows.error()));
      return rows;
    };
    auto page = read(expectedSeq);
    for (;;) {
      if (!page) return page.error();
      if (page->empty()) return Error();
      // Each entry's own hash is checked on threads while the next page is read; the links between
      // entries are then followed in order. Rows are read in place, never copied.
      const Rows& rows = *page;
      std::vector<char> intact(static_cast<std::size_t>(rows.size()));
      sharedRows checking(rows.size(), [&](int from, int to, int) {
        Sha256 digest;
        for (int i = from; i < to; ++i) intact[static_cast<std::size_t>(i)] = RowIntact(db, tenant, rows, i, digest);
      });
      auto following = read(expectedSeq + rows.size());
      checking.Wait();
      for (int i = 0; i < rows.size(); ++i) {
        ++result.Entries;
        const std::int64_t seq = rows.Int(i, 0);
        if (seq != expectedSeq || rows.ByteaView(i, 3) != expectedPrev || !intact[static_cast<std::size_t>(i)]) {
          result.BrokenAt = seq;
          result.Head = expectedPrev;
          return Error();
        }
        expectedPrev.assign(rows.ByteaView(i, 4));
        ++expectedSeq;
      }
      result.Head = expectedPrev;
      page = std::move(following);
    }
  });
  if (err) return Fail(err);
  return result;
}

}  // namespace veltrano::store::postgres
