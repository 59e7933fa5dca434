/*
 * Checks that a recovery archive is the file it is claimed to be and, for a safety copy, that it
 * holds the same rows as the live database. Rows become canonical lines in a SHA-256 sum:
 * storeFingerprint feeds them from the store, and nativeRecoverySnapshot feeds them from a replay
 * of the archive that writes nothing. Both use verifiedDocumentDigestSink, so equal sums mean
 * equal rows in equal order. serverRestoreArchive bounds and hashes the file while it is read, and
 * verifyNativeRecoveryArchive runs the steps in the order they depend on each other.
 */
#include "server/app/recovery/recovery_archive.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

#include "base/codec.h"
#include "base/defer.h"
#include "base/json/writer.h"
#include "base/secret.h"
#include "server/app/backups/sql_backups.h"
#include "server/app/common/fd_io.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::app {
namespace {

constexpr std::size_t kCopyBuffer = 65536;

// Reads an open descriptor; the descriptor stays the caller's.
class descriptorReader final : public io::Reader {
 public:
  // Does not close the descriptor, which must stay open for as long as the reader is used.
  explicit descriptorReader(int fd) : fd_(fd) {}
  Result<std::size_t> Read(std::span<char> buf) override { return fdRead(fd_, buf); }

 private:
  int fd_;
};

}  // namespace

sha256Sum::sha256Sum() : md_(EVP_MD_CTX_new()) { reset(); }
sha256Sum::~sha256Sum() { EVP_MD_CTX_free(md_); }
void sha256Sum::add(std::string_view data) { EVP_DigestUpdate(md_, data.data(), data.size()); }
void sha256Sum::reset() { EVP_DigestInit_ex(md_, EVP_sha256(), nullptr); }
// Finalises a copy, because finalising ends the context it is applied to. The running sum can
// therefore be read midway and then extended. The result is 32 raw bytes, not hex text.
std::string sha256Sum::sum() const {
  std::string out(32, '\0');
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned int len = 0;
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, md_) != 1 ||
      EVP_DigestFinal_ex(copy, reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32) {
    out.assign(32, '\0');
  }
  EVP_MD_CTX_free(copy);
  return out;
}

// ---- the canonical line stream ----

// Each entry is built in one buffer kept from line to line. Texts are quoted as the JSON writer quotes
// them (HTML-safe); Base64 and RFC 3339 texts hold no byte that needs an escape, so they are only framed.

void canonicalLineWriter::begin(std::string_view entry) {
  // Clearing drops the previous line. For example, begin("index") followed by the texts a, 7, f
  // and t, then end, yields ["index","a","7","f","t"] and a line feed.
  line_.clear();
  line_ += '[';
  json::AppendQuoted(line_, entry, true);
}

void canonicalLineWriter::text(std::string_view s) {
  // Each field brings its own leading comma, so it is only valid after begin has written the entry
  // name.
  line_ += ',';
  json::AppendQuoted(line_, s, true);
}

void canonicalLineWriter::integer(std::int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so 24 are enough and the
  // conversion cannot run out of room.
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), v).ptr;
  line_ += ',';
  line_.append(digits, end);
}

void canonicalLineWriter::bytes(const Bytes& b) {
  // An absent value and an empty one must not give the same line: absent is written as null, empty
  // as "", and the bytes abc as "YWJj".
  if (!b) {
    line_ += ",null";
    return;
  }
  line_ += ",\"";
  line_ += codec::Base64Encode(*b);
  line_ += '"';
}

void canonicalLineWriter::instant(time::Time t) {
  line_ += ",\"";
  // Converted to UTC first, so that the same instant held in two time zones gives the same text
  // and the same digest.
  line_ += t.UTC().FormatRFC3339Nano();
  line_ += '"';
}

void canonicalLineWriter::end() {
  line_ += "]\n";
  // The receiver gets a view of the reused buffer and has to consume it during the call; the next
  // begin overwrites it.
  out_(line_);
}

void canonicalLineWriter::scope(const tenant::ID& scope) {
  begin("scope");
  text(scope.String());
  end();
}

void canonicalLineWriter::document(std::string_view collection, std::string_view id, Bytes payload,
                                   std::int64_t version, time::Time created, time::Time updated) {
  // The order of the fields is part of the digest. Changing it here changes both sides of a
  // comparison, but no longer matches a fingerprint computed before.
  begin("document");
  text(collection);
  text(id);
  bytes(payload);
  integer(version);
  instant(created);
  instant(updated);
  end();
}

void canonicalLineWriter::index(std::string_view collection, std::string_view id, std::string_view field,
                                std::string_view token) {
  begin("index");
  text(collection);
  text(id);
  text(field);
  text(token);
  end();
}

void canonicalLineWriter::journal(std::int64_t seq, std::string_view ref, Bytes payload, Bytes previous, Bytes hash,
                                  time::Time created) {
  begin("journal");
  integer(seq);
  text(ref);
  bytes(payload);
  bytes(previous);
  bytes(hash);
  instant(created);
  end();
}

void canonicalLineWriter::document(const store::RawDocument& d) {
  // Unpacks the row into the overload above, so that both ways of calling give identical lines.
  document(d.Collection.String(), d.ID, d.Payload, d.Version, d.CreatedAt, d.UpdatedAt);
}
void canonicalLineWriter::index(const store::RawIndexEntry& e) { index(e.Collection.String(), e.ID, e.Field, e.Token); }
// The store's journal rows always carry both hashes, so they are written as present.
void canonicalLineWriter::journal(const store::RawJournalRow& r) {
  journal(r.Seq, r.RefToken, r.Payload, r.PrevHash, r.Hash, r.CreatedAt);
}

// ---- readers ----

Result<std::size_t> backupContextReader::Read(std::span<char> buf) {
  // Checked before each read, so a cancelled context stops a long file between two blocks.
  if (Error err = ctx_.Err()) return Fail(err);
  return in_.Read(buf);
}

Result<std::size_t> serverRestoreArchive::Read(std::span<char> buf) {
  if (Error err = ctx_.Err()) return Fail(err);
  if (overBudget_) return Fail(kErrRecoveryTooLarge);
  // Allows one byte beyond the limit, so that an oversized file can be told from one that fits
  // exactly. With a limit of 100 and 90 bytes read, room is 11: receiving all 11 makes 101 and
  // fails, while a file of exactly 100 bytes goes on to its end. Room is at least 1, because a
  // pass over the limit has already returned above.
  const auto room = static_cast<std::size_t>(passLimit_ + 1 - readBytes_);
  if (buf.size() > room) buf = buf.first(room);
  auto got = fdRead(fd_, buf);
  if (!got) return got;
  const auto n = static_cast<std::int64_t>(*got);
  readBytes_ += n;
  if (readBytes_ > passLimit_) {
    // Stays set, so later reads fail as well until a seek back to the start clears it.
    overBudget_ = true;
    return Fail(kErrRecoveryTooLarge);
  }
  const char* p = buf.data();
  const char* end = p + n;
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    // The length carries over from read to read, since a line may span several blocks. With a
    // limit of 10, a block of 6 bytes without a line feed followed by 5 more before one makes 11
    // and fails. The line feed itself is not counted.
    lineBytes_ += (lf ? lf : end) - p;
    if (lineBytes_ > lineLimit_) {
      overBudget_ = true;
      return Fail(kErrRecoveryTooLarge);
    }
    if (lf == nullptr) break;
    lineBytes_ = 0;
    p = lf + 1;
  }
  // Reached only after both limits held, so the sum covers exactly the bytes handed to the caller.
  sum_.add(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  return static_cast<std::size_t>(n);
}

Result<std::int64_t> serverRestoreArchive::Seek(std::int64_t offset, int whence) {
  const off_t at = ::lseek(fd_, offset, whence);
  if (at < 0) return Fail(errors::FromErrno(errno));
  // A new pass begins only at position 0. Any other seek keeps the sum and the counters, so the
  // sum describes the whole file only after one unbroken read from the start.
  if (at == 0) {
    sum_.reset();
    readBytes_ = 0;
    lineBytes_ = 0;
    overBudget_ = false;
  }
  return static_cast<std::int64_t>(at);
}

Error serverRestoreArchive::Rewind() {
  auto at = Seek(0, SEEK_SET);
  return at ? Error() : at.error();
}

Error serverRestoreArchive::verify() {
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    // Reads on from the current position and discards the data: the point is that Read adds
    // whatever the parser left over to the sum, so that the comparison covers the file to its end.
    auto n = Read(buf);
    if (!n) {
      if (n.error() == errors::kEOF) break;
      return n.error();
    }
  }
  if (sum_.sum() != expected_) return store::dump::kErrMismatch;
  return {};
}

Result<std::string> nativeBackupDigest(const Context& ctx, const std::string& path, std::int64_t limit) {
  if (Error err = keyvault::ValidatePrivateFile(path)) return Fail(err);
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Fail(errors::FromErrno(errno));
  Defer closing([fd] { ::close(fd); });
  descriptorReader file(fd);
  backupContextReader in(ctx, file);
  sha256Sum sum;
  std::vector<char> buf(kCopyBuffer);
  std::int64_t copied = 0;
  while (copied <= limit) {
    // Asks for at most one byte more than the limit. With a limit of 100000, a full first block of
    // 65536 leaves 34465 to ask for; if they all arrive, copied is 100001, the loop ends and the
    // file is refused below.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kCopyBuffer, limit + 1 - copied));
    auto n = in.Read(std::span<char>(buf.data(), want));
    if (!n) {
      if (n.error() == errors::kEOF) break;
      return Fail(n.error());
    }
    sum.add(std::string_view(buf.data(), *n));
    copied += static_cast<std::int64_t>(*n);
  }
  if (copied > limit) return Fail(apperr::New("backup.invalid_file"));
  return sum.sum();
}

// ---- key and scopes ----

Error checkMasterKey(const Config& config, const store::dump::Manifest& manifest) {
  return checkMasterKeyOf(config.Inner().MasterKey, manifest);
}

Error checkMasterKeyOf(std::string_view masterKey, const store::dump::Manifest& manifest) {
  // A manifest that names no key passes before the master key is even parsed.
  if (manifest.KeyIDs.empty()) return {};
  auto key = crypto::NewMasterKey(masterKey);
  if (!key) return key.error();
  const std::string id = key->ID().String();
  // Exactly one key may be named. A manifest with two is refused even if one of them is this
  // installation's key.
  if (manifest.KeyIDs.size() == 1 && manifest.KeyIDs.front() == id) return {};
  std::string named = "[";
  for (std::size_t i = 0; i < manifest.KeyIDs.size(); ++i) {
    if (i > 0) named += " ";
    named += manifest.KeyIDs[i];
  }
  named += "]";
  return errors::Errorf("%w: the file names %s, this installation runs under %s", kErrDumpOtherKey, named, id);
}

bool restoreScopesMatch(const std::vector<tenant::ID>& scopes, const std::vector<tenant::ID>& tenants) {
  if (scopes.size() != 2 || tenants.size() != 2) return false;
  // Position matters for the scopes: the platform comes first and a valid pharmacy second. The
  // manifest's tenants may come in either order, as the search below ignores position.
  if (!scopes[0].IsPlatform() || scopes[1].IsPlatform() || scopes[1].Validate()) return false;
  if (tenants[0] == tenants[1]) return false;
  for (const auto& s : scopes)
    if (std::find(tenants.begin(), tenants.end(), s) == tenants.end()) return false;
  return true;
}

Result<std::vector<tenant::ID>> installationScopes(const Context& ctx, store::Store& s) {
  // scopesOf takes a shared store; this one stays the caller's.
  return scopesOf(ctx, std::shared_ptr<store::Store>(&s, [](store::Store*) {}));
}

// ---- the fingerprint ----

Error verifiedDocumentDigestSink::Document(const store::RawDocument& doc) {
  // GetMany takes a single collection, so a change of collection closes the batch. Two documents
  // of one collection followed by one of another are opened as a batch of two, and the third
  // starts the next.
  if (!pending_.empty() && !(pending_.front().Collection == doc.Collection)) {
    if (Error err = finish()) return err;
  }
  pending_.push_back(doc);
  return pending_.size() < kOpenBatch ? Error() : finish();
}

Error verifiedDocumentDigestSink::finish() {
  if (pending_.empty()) return {};
  // Takes the batch out before anything can fail, so a failed batch is not tried again by a later
  // call. The clear is needed because a moved-from vector has no guaranteed content.
  std::vector<store::RawDocument> batch = std::move(pending_);
  pending_.clear();
  std::vector<std::string> ids;
  ids.reserve(batch.size());
  for (const auto& d : batch) ids.push_back(d.ID);
  auto opened = documents_.GetMany(ctx_, scope_, batch.front().Collection, ids);
  if (opened) {
    // Opening only proves that the documents can be read. The opened payloads are wiped at once,
    // and the digest is built from the raw rows.
    for (auto& [id, record] : *opened) secret::Wipe(record.Payload);
  }
  if (!opened) return errors::Errorf("%w: %w", kErrDocumentUnverifiable, opened.error());
  for (const auto& d : batch) {
    // An identifier missing from the answer counts as a failure. In a replay this also catches a
    // document that is in the archive but no longer in the source store.
    if (!opened->contains(d.ID)) return kErrDocumentUnverifiable;
    encoder_.document(d);
  }
  return {};
}

Error verifiedDocumentDigestSink::Index(const store::RawIndexEntry& entry) {
  // Waiting documents are written before the index entry, so that the lines keep the order in
  // which the rows were delivered.
  if (Error err = finish()) return err;
  encoder_.index(entry);
  return {};
}

Error verifiedDocumentDigestSink::JournalRow(const store::RawJournalRow& row) {
  if (Error err = finish()) return err;
  // The count is what the replay's journal later reports as the number of entries in the scope.
  ++journalRows_;
  encoder_.journal(row);
  return {};
}

Result<std::string> storeFingerprint(const Context& ctx, store::Store* s, const recoveryScopes& scopes) {
  if (s == nullptr) return Fail(kErrNoDatabaseToVerify);
  std::string fingerprint;
  Error err = s->InTx(ctx, [&](store::Store& tx) -> Error {
    auto ids = scopes(ctx, tx);
    if (!ids) return ids.error();
    // Raw export is an optional ability of the store; without it no fingerprint can be made, and
    // the call fails.
    auto* rows = store::Find<store::RawRows>(&tx);
    if (rows == nullptr) return kErrRowsUnverifiable;
    sha256Sum sum;
    canonicalLineWriter encoder([&sum](std::string_view line) { sum.add(line); });
    store::Documents& documents = tx.Documents();
    for (const auto& scope : *ids) {
      // The journal chain is checked before its rows enter the sum, so a broken chain gives no
      // fingerprint.
      auto verified = tx.Journal().Verify(ctx, scope);
      if (!verified) return verified.error();
      if (!verified->OK()) return kErrProtocolUnverified;
      encoder.scope(scope);
      verifiedDocumentDigestSink sink(ctx, documents, scope, encoder);
      if (Error e = rows->ExportRaw(ctx, scope, sink)) return e;
      // No row follows the last documents to push them out, so without this call an unfilled batch
      // would be missing from the digest.
      if (Error e = sink.finish()) return e;
    }
    fingerprint = sum.sum();
    return {};
  });
  if (err) return Fail(err);
  return fingerprint;
}

// ---- the replay ----

// The replay's journal: a scope's chain holds the rows it delivered; their links are proven by the
// digest comparison with the verified source.
class nativeRecoverySnapshot::replayJournal final : public store::Journal {
 public:
  explicit replayJournal(nativeRecoverySnapshot& s) : s_(s) {}
  Result<store::JournalEntry> Append(const Context&, const tenant::ID&, std::string_view, std::string_view) override {
    return Fail(kErrRecoveryChanged);
  }
  Result<store::JournalEntry> Head(const Context&, const tenant::ID&) override { return Fail(kErrRecoveryChanged); }
  Result<store::JournalEntry> LatestByRef(const Context&, const tenant::ID&, std::string_view) override {
    return Fail(kErrRecoveryChanged);
  }
  Result<std::vector<store::JournalEntry>> Read(const Context&, const tenant::ID&, std::int64_t, int) override {
    return Fail(kErrRecoveryChanged);
  }
  Result<std::vector<store::JournalEntry>> ReadByRef(const Context&, const tenant::ID&, std::string_view) override {
    return Fail(kErrRecoveryChanged);
  }
  Result<store::VerifyResult> Verify(const Context&, const tenant::ID& scope) override {
    // Answers only for scopes whose import has begun, which next_ counts; any other scope is
    // refused.
    for (std::size_t i = 0; i < s_.next_ && i < s_.scopes_.size(); ++i) {
      if (!(s_.scopes_[i] == scope)) continue;
      store::VerifyResult v;
      v.Entries = s_.journalRows_[i];
      return v;
    }
    return Fail(kErrRecoveryChanged);
  }

 private:
  nativeRecoverySnapshot& s_;
};

// Nothing is written into a replay.
class nativeRecoverySnapshot::refusingDocuments final : public store::Documents {
 public:
  // Reads are refused along with writes. The sink opens its documents through the store given to
  // the constructor, not through this one.
  Result<store::Record> Get(const Context&, const tenant::ID&, const store::Collection&, std::string_view) override {
    return Fail(kErrRecoveryChanged);
  }
  Result<std::map<std::string, store::Record>> GetMany(const Context&, const tenant::ID&, const store::Collection&,
                                                       const std::vector<std::string>&) override {
    return Fail(kErrRecoveryChanged);
  }
  Result<store::Record> Put(const Context&, const tenant::ID&, const store::Collection&,
                            const store::PutRequest&) override {
    return Fail(kErrRecoveryChanged);
  }
  Error Delete(const Context&, const tenant::ID&, const store::Collection&, std::string_view) override {
    return kErrRecoveryChanged;
  }
  Result<store::Page> List(const Context&, const tenant::ID&, const store::Collection&,
                           const store::ListQuery&) override {
    return Fail(kErrRecoveryChanged);
  }
  Result<std::vector<store::Record>> FindByIndex(const Context&, const tenant::ID&, const store::Collection&,
                                                 std::string_view, std::string_view) override {
    return Fail(kErrRecoveryChanged);
  }
};

// The row counters are sized from the scopes_ member, because the parameter has been moved from by
// then. The encoder's callback holds this, so the snapshot has to stay at its address while it is
// in use.
nativeRecoverySnapshot::nativeRecoverySnapshot(std::vector<tenant::ID> scopes, store::Documents& documents,
                                               serverRestoreArchive& archive)
    : scopes_(std::move(scopes)),
      encoder_([this](std::string_view line) { sum_.add(line); }),
      documents_(documents),
      archive_(archive),
      journalRows_(scopes_.size(), 0),
      journal_(std::make_unique<replayJournal>(*this)),
      refusing_(std::make_unique<refusingDocuments>()) {}

nativeRecoverySnapshot::~nativeRecoverySnapshot() = default;

store::Documents& nativeRecoverySnapshot::Documents() { return *refusing_; }
store::Journal& nativeRecoverySnapshot::Journal() { return *journal_; }

Error nativeRecoverySnapshot::InTx(const Context& ctx, const store::TxFunc& fn) {
  if (Error err = ctx.Err()) return err;
  // Runs the function on the snapshot itself, with no transaction behind it. Success then needs
  // two more things: each expected scope was delivered, and the rest of the archive, which verify
  // reads, completes the expected sum.
  if (Error err = fn(*this)) return err;
  if (next_ != scopes_.size()) return kErrRecoveryChanged;
  return archive_.verify();
}

Error nativeRecoverySnapshot::ImportRaw(const Context& ctx, const tenant::ID& scope,
                                        const std::function<Error(store::RawSink&)>& fill) {
  // Scopes have to arrive in the order given to the constructor, each once. The counter moves on
  // before the rows are read, so a scope that failed cannot be delivered again.
  if (next_ >= scopes_.size() || !(scope == scopes_[next_])) return kErrRecoveryChanged;
  const std::size_t at = next_++;
  encoder_.scope(scope);
  verifiedDocumentDigestSink sink(ctx, documents_, scope, encoder_);
  Error err = fill(sink);
  if (!err) err = sink.finish();
  journalRows_[at] = sink.journalRows();
  return err;
}

Error verifyNativeRecoveryArchive(const Context& ctx, const std::string& path, store::Store* source, bool safety,
                                  std::string_view expected, const Config& config, const recoveryScopes& readScopes) {
  // This pass uses a descriptor of its own, so the result says nothing yet about the file opened
  // next; that one is checked by its own sum after Inspect.
  auto digest = nativeBackupDigest(ctx, path);
  if (!digest || *digest != expected) return kErrRecoveryChanged;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errors::FromErrno(errno);
  Defer closing([fd] { ::close(fd); });
  serverRestoreArchive archive(ctx, fd);
  auto manifest = store::dump::Inspect(&archive);
  if (!manifest) return manifest.error();
  // The sum matches only if Inspect has read the file from start to end. A master key that does
  // not fit is reported with the same error as a changed file.
  if (archive.sum() != expected || checkMasterKey(config, *manifest)) return kErrRecoveryChanged;
  if (source == nullptr) return kErrNoDatabaseToVerify;
  auto scopes = readScopes(ctx, *source);
  if (!scopes || !restoreScopesMatch(*scopes, manifest->Tenants)) return kErrRecoveryChanged;
  // A safety copy must also list the scopes in the same order, because the order of the scope
  // lines is part of the fingerprint.
  if (safety && manifest->Tenants != *scopes) return kErrRecoveryChanged;
  // For other archives the check ends here: file, key and scopes fit, and the rows are not
  // compared with the database.
  if (!safety) return ctx.Err();

  auto fingerprint = storeFingerprint(ctx, source, readScopes);
  if (!fingerprint) return fingerprint.error();
  // Has to come before the rewind, which resets the sum. At this point it equals the expected
  // digest, and the replay must arrive at it again.
  archive.expect(archive.sum());
  if (Error err = archive.Rewind()) return err;
  // The archive's rows are opened through the source's own documents, so each archived document
  // must still be readable there.
  nativeRecoverySnapshot snapshot(*scopes, source->Documents(), archive);
  auto replayed = store::dump::Read(ctx, &archive, &snapshot);
  if (!replayed) return replayed.error();
  // The archive's sum proved the bytes of the file; this one proves that its rows are those of the
  // live store.
  if (snapshot.sum() != *fingerprint) return kErrRecoveryChanged;
  // A context cancelled during the last steps is reported as an error and not as a passed check.
  return ctx.Err();
}

}  // namespace veltrano::app
