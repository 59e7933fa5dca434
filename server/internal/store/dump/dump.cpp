/*
 * Reads an installation dump, a text file with one JSON object per line, and either verifies it or
 * restores it into a store. The lines run from a head naming the scopes, through each scope's
 * documents, index entries and journal entries, to a trailer with counts and a SHA-256 digest.
 * lineReader cuts, decodes and hashes the lines; verifier tests their order and content and hands
 * accepted rows to a sink if it has one. A restore passes over the source twice: the first pass
 * writes nothing, the second repeats the tests inside a transaction while importing.
 */
#include "server/internal/store/dump/dump.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <typeinfo>
#include <unordered_set>
#include <utility>

#include <cxxabi.h>
#include <openssl/evp.h>
#include <unistd.h>

#include "base/codec.h"
#include "base/json/record.h"
#include "base/panic.h"
#include "base/text.h"
#include "server/internal/store/sqlbackup/reader.h"

namespace veltrano::store::dump {

// May return fewer bytes than the buffer holds. End of file is the error kEOF and not a count of
// 0, and a read interrupted by a signal is simply tried again.
Result<std::size_t> FileSource::Read(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return std::size_t(n);
    if (n == 0) return Fail(errors::kEOF);
    if (errno != EINTR) return Fail(errors::FromErrno(errno));
  }
}

// Needs a descriptor that can seek; a pipe fails here, so it cannot serve for a restore, which
// reads the source twice.
Error FileSource::Rewind() {
  if (::lseek(fd_, 0, SEEK_SET) < 0) return errors::FromErrno(errno);
  return {};
}

namespace {

constexpr std::string_view kDumpName = "veltrano-installation";
// Stands in the head's list of scopes for the platform scope, which parseScope tells apart from
// tenant identifiers.
constexpr std::string_view kPlatform = "__platform__";

// Every member of every line kind; each kind reads the members it uses.
struct anyLine {
  std::string t;
  std::string dump;
  std::int64_t format = 0;
  std::vector<std::string> tenants;
  std::string createdAt;
  std::string tenant;
  std::string collection;
  std::string id;
  std::string payload;  // base64 in the file, the bytes once decoded
  std::int64_t version = 0;
  std::string updatedAt;
  std::string field;
  std::string token;
  std::int64_t seq = 0;
  std::string refToken;
  std::string prevHash;  // as payload
  std::string hash;      // as payload
  std::int64_t documents = 0;
  std::int64_t indexes = 0;
  std::int64_t journal = 0;
  std::vector<std::string> keyIds;
  std::string digest;

  // Ties each member to its key in the file; a new member needs an entry here as well, or decoding
  // a line would not fill it.
  static void JsonFields(json::Fields<anyLine>& f) {
    f.Field("t", &anyLine::t);
    f.Field("dump", &anyLine::dump);
    f.Field("format", &anyLine::format);
    f.Field("tenants", &anyLine::tenants);
    f.Field("createdAt", &anyLine::createdAt);
    f.Field("tenant", &anyLine::tenant);
    f.Field("collection", &anyLine::collection);
    f.Field("id", &anyLine::id);
    f.Field("payload", &anyLine::payload);
    f.Field("version", &anyLine::version);
    f.Field("updatedAt", &anyLine::updatedAt);
    f.Field("field", &anyLine::field);
    f.Field("token", &anyLine::token);
    f.Field("seq", &anyLine::seq);
    f.Field("refToken", &anyLine::refToken);
    f.Field("prevHash", &anyLine::prevHash);
    f.Field("hash", &anyLine::hash);
    f.Field("documents", &anyLine::documents);
    f.Field("indexes", &anyLine::indexes);
    f.Field("journal", &anyLine::journal);
    f.Field("keyIds", &anyLine::keyIds);
    f.Field("digest", &anyLine::digest);
  }
};

// True for an empty string as well; ParseInstant passes slices of fixed, non-zero length.
bool IsDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Exactly "YYYY-MM-DDTHH:MM:SS.ffffffZ", and a real calendar instant.
Result<time::Time> ParseInstant(std::string_view member, std::string_view text) {
  auto refuse = [&] {
    return Fail(errors::Errorf("%w: %s %q is not an instant this format can carry", kErrMismatch, member, text));
  };
  // The length is tested first because the indexing and the slices below rely on it. 19 characters
  // up to the seconds, the point, 6 digits and the Z make 27, so a time with only milliseconds (24
  // characters) is refused.
  if (text.size() != 27 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != '.' || text[26] != 'Z') {
    return refuse();
  }
  for (auto [pos, len] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}, {20, 6}}) {
    if (!IsDigits(text.substr(std::size_t(pos), std::size_t(len)))) return refuse();
  }
  // The shape alone would let month 13 through; the parser has to reject what is not a date.
  auto t = time::ParseRFC3339(text);
  if (!t) return refuse();
  return t->UTC();
}

struct freeMD {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One line at a time through a buffer of its own, with the running SHA-256 of every line but the
// trailer and room for one pushed-back line.
class lineReader {
 public:
  lineReader(io::Reader& in, std::size_t max_line) : in_(in, kReadBuffer), max_(max_line), md_(EVP_MD_CTX_new()) {
    if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) Panicf("dump: no SHA-256");
  }

  Result<anyLine> next() {
    // A pushed-back line was hashed when it was first read, so it is returned without touching the
    // digest again.
    if (back_) {
      anyLine l = std::move(*back_);
      back_.reset();
      return l;
    }
    line_.clear();
    for (;;) {
      auto avail = in_.Peek();
      if (!avail) {
        if (!errors::Is(avail.error(), errors::kEOF)) return Fail(errors::Errorf("dump: read: %w", avail.error()));
        // Blank characters after the last line feed count as a normal end. Anything else means the
        // last line lacks its line feed, as in a file that was cut off.
        if (text::TrimSpace(line_).empty()) return Fail(errors::kEOF);
        return Fail(errors::Errorf("%w: the file ends in the middle of a line", kErrMismatch));
      }
      const std::size_t lf = avail->find('\n');
      const std::size_t take = lf == std::string_view::npos ? avail->size() : lf + 1;
      // Tested before the append, so line_ never grows beyond max_. The line feed counts: with a
      // limit of 10, a line of 9 characters and its line feed just fits.
      if (line_.size() + take > max_) {
        return Fail(errors::Errorf("%w: a line is longer than %d bytes", kErrMismatch, max_));
      }
      line_.append(avail->substr(0, take));
      in_.Consume(take);
      if (lf != std::string_view::npos) break;
    }
    // The decoder would turn a stray byte into U+FFFD, so that an id could change or two could merge.
    if (!text::ValidUTF8(line_)) return Fail(errors::Errorf("%w: a line that is not UTF-8 text", kErrMismatch));
    anyLine l;
    if (Error e = json::Unmarshal(line_, l)) return Fail(errors::Errorf("%w: %v", kErrMismatch, e));
    // Decoded in place, so later code sees raw bytes: a hash arrives as 64 hex digits nowhere, but
    // as 32 bytes. An empty member stays empty and is left for the row tests to judge.
    for (std::string* b : {&l.payload, &l.prevHash, &l.hash}) {
      if (b->empty()) continue;
      auto raw = codec::Base64Decode(*b);
      if (!raw) return Fail(errors::Errorf("%w: %v", kErrMismatch, raw.error()));
      *b = std::move(*raw);
    }
    // The hash covers the raw bytes with their line feed, not the decoded members, so even a
    // change of spacing alters it. The trailer is left out because it carries the digest itself.
    if (l.t != "end") EVP_DigestUpdate(md_.get(), line_.data(), line_.size());
    return l;
  }

  // There is room for one line only; a second push before the next read would overwrite the first.
  void pushBack(anyLine l) { back_ = std::move(l); }

  // Finishes the hash, so it may be called once and only after the last line has been read.
  std::string digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_.get(), out, &n);
    return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
  }

 private:
  sqlbackup::BufferedReader in_;
  std::size_t max_;
  std::unique_ptr<EVP_MD_CTX, freeMD> md_;
  std::string line_;
  std::optional<anyLine> back_;
};

// A collection whose documents and index entries a dump may carry: declared, and not the journal.
Result<Collection> parseCollection(const anyLine& l) {
  // The inner error is wrapped along with kErrMismatch, so a caller can test for either.
  auto c = store::ParseCollection(l.collection);
  if (!c) return Fail(errors::Errorf("%w: %w", kErrMismatch, c.error()));
  if (c->DataClass() == DataClass::Journal) {
    return Fail(errors::Errorf("%w: a %q line of %s, whose rows are \"jrn\" lines", kErrMismatch, l.t, l.collection));
  }
  return c;
}

// The store keeps these members as text, which cannot hold a NUL.
Error textMembers(std::initializer_list<std::pair<std::string_view, const std::string*>> members) {
  for (const auto& [name, value] : members) {
    if (value->find('\0') != std::string::npos) {
      return errors::Errorf("%w: %s %q holds a NUL character", kErrMismatch, name, *value);
    }
  }
  return {};
}

// Turns a "doc" line into a row. The strings are moved out of the line at the very end, because
// the error messages before that still need them.
Result<RawDocument> docRow(anyLine& l) {
  auto c = parseCollection(l);
  if (!c) return Fail(c.error());
  if (l.id.empty())
    return Fail(errors::Errorf("%w: a document in %s without an identifier", kErrMismatch, l.collection));
  if (Error e = textMembers({{"id", &l.id}})) return Fail(e);
  // A document restored at the largest version could never be written again.
  if (l.version < 1 || l.version > store::kMaxIncreasableVersion) {
    return Fail(errors::Errorf("%w: %s/%s carries version %d", kErrMismatch, l.collection, l.id, l.version));
  }
  auto created = ParseInstant("createdAt", l.createdAt);
  if (!created) return Fail(created.error());
  auto updated = ParseInstant("updatedAt", l.updatedAt);
  if (!updated) return Fail(updated.error());
  return RawDocument{.Collection = *c,
                     .ID = std::move(l.id),
                     .Payload = std::move(l.payload),
                     .Version = l.version,
                     .CreatedAt = *created,
                     .UpdatedAt = *updated};
}

// Tests an index entry on its own; whether the document it points to exists is decided in
// verifier::row, which knows the keys seen so far.
Result<RawIndexEntry> idxRow(anyLine& l) {
  auto c = parseCollection(l);
  if (!c) return Fail(c.error());
  if (l.id.empty())
    return Fail(errors::Errorf("%w: an index entry in %s without a record", kErrMismatch, l.collection));
  if (l.field.empty()) {
    return Fail(errors::Errorf("%w: an index entry for %s/%s without a field", kErrMismatch, l.collection, l.id));
  }
  if (l.token.empty()) {
    return Fail(errors::Errorf("%w: an index entry for %s/%s without a token", kErrMismatch, l.collection, l.id));
  }
  if (Error e = textMembers({{"id", &l.id}, {"field", &l.field}, {"token", &l.token}})) return Fail(e);
  return RawIndexEntry{
      .Collection = *c, .ID = std::move(l.id), .Field = std::move(l.field), .Token = std::move(l.token)};
}

// Tests what a journal entry must have by itself. Its place in the chain and the width of its
// hashes are tested in verifier::row.
Result<RawJournalRow> jrnRow(anyLine& l) {
  if (l.seq < 1) return Fail(errors::Errorf("%w: a protocol entry numbered %d", kErrMismatch, l.seq));
  if (l.refToken.empty()) {
    return Fail(errors::Errorf("%w: protocol entry %d without a reference token", kErrMismatch, l.seq));
  }
  if (Error e = textMembers({{"refToken", &l.refToken}})) return Fail(e);
  if (l.payload.empty()) return Fail(errors::Errorf("%w: protocol entry %d without a payload", kErrMismatch, l.seq));
  auto created = ParseInstant("createdAt", l.createdAt);
  if (!created) return Fail(created.error());
  return RawJournalRow{.Seq = l.seq,
                       .RefToken = std::move(l.refToken),
                       .Payload = std::move(l.payload),
                       .PrevHash = std::move(l.prevHash),
                       .Hash = std::move(l.hash),
                       .CreatedAt = *created};
}

// Rows of a retired collection are passed over so that an older dump stays restorable. A "jrn"
// line is never judged by its collection member.
bool droppedRow(const anyLine& l) { return (l.t == "doc" || l.t == "idx") && store::Dropped(l.collection); }

Result<tenant::ID> parseScope(std::string_view s) {
  if (s == kPlatform) return tenant::PlatformScope;
  return tenant::ParseStored(s);
}

// The head line: the format, the scopes and the time of the dump.
Result<Manifest> readHead(lineReader& lr) {
  auto head = lr.next();
  if (!head) return Fail(head.error());
  // The name is tested before the format number, so a foreign file is reported as no dump at all
  // and not as a dump of the wrong format. Both cases fail as kErrUnreadableFormat, while later
  // faults fail as kErrMismatch.
  if (head->t != "head" || head->dump != kDumpName) {
    return Fail(errors::Errorf("%w: this is not a Veltrano installation dump", kErrUnreadableFormat));
  }
  if (head->format != kFormat) {
    return Fail(errors::Errorf("%w: the file is format %d, this build reads format %d", kErrUnreadableFormat,
                               head->format, kFormat));
  }
  if (head->tenants.empty()) return Fail(errors::Errorf("%w: the header names no scope", kErrMismatch));
  auto created = ParseInstant("createdAt", head->createdAt);
  if (!created) return Fail(created.error());
  Manifest m{.Format = kFormat, .CreatedAt = *created};
  std::unordered_set<std::string> seen;
  for (const auto& s : head->tenants) {
    auto id = parseScope(s);
    if (!id) return Fail(errors::Errorf("%w: %w", kErrMismatch, id.error()));
    // Each scope has one section in the file, so a name listed twice is refused. The order of this
    // list is kept, because openScope expects the sections in the same order.
    if (!seen.insert(s).second) return Fail(errors::Errorf("%w: the header names %s twice", kErrMismatch, s));
    m.Tenants.push_back(*id);
  }
  return m;
}

// Compares the counts and key ids as well as the head, so it is of use only once the trailer has
// been read.
bool sameManifest(const Manifest& a, const Manifest& b) {
  return a.Format == b.Format && a.CreatedAt == b.CreatedAt && a.Tenants == b.Tenants && a.Documents == b.Documents &&
         a.Indexes == b.Indexes && a.JournalRows == b.JournalRows && a.KeyIDs == b.KeyIDs;
}

Error changedBetweenReads() { return errors::Errorf("%w: the file changed between its two reads", kErrMismatch); }

// Hands one scope's rows to a sink: the restore's import of that scope, which calls fill once.
using ScopeImport = std::function<Error(const tenant::ID& scope, const std::function<Error(RawSink&)>& fill)>;

// Verifies a dump line by line. Without an import it only verifies; with one, every row is tested as in
// the verification and then handed to the import of its scope, and the pass ends with the same trailer
// tests, so that what is written is what was verified.
class verifier {
 public:
  // verified: the manifest of an earlier pass, which this one must reproduce.
  explicit verifier(lineReader& lr, const Manifest* verified = nullptr) : lr_(lr), verified_(verified) {}

  Result<Manifest> run(const ScopeImport& import = nullptr) {
    auto m = readHead(lr_);
    if (!m) return m;
    m_ = std::move(*m);
    // Only the head's members can be compared this early; counts and key ids are known at the
    // trailer. Testing them here stops a restore from an exchanged file before the first row is
    // imported.
    if (verified_ != nullptr &&
        (m_.Format != verified_->Format || m_.CreatedAt != verified_->CreatedAt || m_.Tenants != verified_->Tenants)) {
      return Fail(changedBetweenReads());
    }
    if (Error e = rows(nullptr)) return Fail(e);  // rows before the first scope line are refused there
    for (;;) {
      auto l = lr_.next();
      if (!l) return Fail(l.error());
      if (l->t == "end") {
        if (Error e = trailer(*l)) return Fail(e);
        // The second pass can be consistent in itself and still differ from the first, for
        // instance if the file was replaced by another intact dump with the same head. This
        // comparison catches differing counts or key ids.
        if (verified_ != nullptr && !sameManifest(m_, *verified_)) return Fail(changedBetweenReads());
        // Moves the manifest out, so a verifier serves for one run.
        return std::move(m_);
      }
      if (Error e = openScope(*l)) return Fail(e);
      const tenant::ID& scope = m_.Tenants[opened_ - 1];
      // The import decides when to call back for the rows, and rows(&sink) then reads from the
      // same lineReader. It has to be called before the import returns, because the loop expects
      // the next line to be a "scope" or "end" line.
      Error e = import ? import(scope, [&](RawSink& sink) { return rows(&sink); }) : rows(nullptr);
      if (e) return Fail(e);
    }
  }

  // Protocol entries of the open scope (its chain starts at 1 and has no gap).
  std::int64_t scopeJournalRows() const { return lastSeq_; }

 private:
  // The rows up to the next "scope" or "end" line, which is pushed back.
  Error rows(RawSink* sink) {
    for (;;) {
      auto l = lr_.next();
      if (!l) return l.error();
      if (l->t == "scope" || l->t == "end") {
        // The line belongs to the loop in run, which reads it next; without the push-back the
        // scope change or the trailer would be lost.
        lr_.pushBack(std::move(*l));
        return {};
      }
      if (l->t != "doc" && l->t != "idx" && l->t != "jrn") {
        return errors::Errorf("%w: unknown line kind %q", kErrMismatch, l->t);
      }
      if (Error e = row(*l, sink)) return e;
    }
  }

  Error openScope(const anyLine& l) {
    const std::string want = opened_ < m_.Tenants.size() ? m_.Tenants[opened_].String() : "";
    if (l.tenant != want) {
      return errors::Errorf("%w: the rows of %q arrive where %q was announced", kErrMismatch, l.tenant, want);
    }
    ++opened_;
    // Keys and the journal chain are tracked per scope: two scopes may hold the same document key,
    // and each journal begins again at 1. The row counts in m_ and the dropped counts run on,
    // since the trailer gives totals for the whole file.
    keys_.clear();
    indexKeys_.clear();
    lastSeq_ = 0;
    lastHash_.clear();
    return {};
  }

  Error row(anyLine& l, RawSink* sink) {
    if (opened_ == 0) return errors::Errorf("%w: a %q line before any scope was opened", kErrMismatch, l.t);
    // Counted but not tested, stored or handed to the sink. The count is needed because the
    // trailer includes these rows.
    if (droppedRow(l)) {
      ++(l.t == "doc" ? droppedDocs_ : droppedIdx_);
      return {};
    }
    if (l.t == "doc") {
      auto d = docRow(l);
      if (!d) return d.error();
      // The store holds one document per key: a repeat could only fail the restore halfway.
      std::string key = d->Collection.String() + "/" + d->ID;
      if (!keys_.insert(key).second) return errors::Errorf("%w: %s appears twice", kErrMismatch, key);
      ++m_.Documents;
      return sink != nullptr ? sink->Document(*d) : Error();
    }
    if (l.t == "idx") {
      auto x = idxRow(l);
      if (!x) return x.error();
      std::string key = x->Collection.String() + "/" + x->ID;
      // A document must come before its index entries in the file, since only keys already seen in
      // this scope are accepted.
      if (!keys_.contains(key)) {
        return errors::Errorf("%w: an index entry for %s, which is not in the dump", kErrMismatch, key);
      }
      // NUL cannot occur in the parts, so it separates them.
      if (!indexKeys_.insert(key + '\0' + x->Field + '\0' + x->Token).second) {
        return errors::Errorf("%w: the index entry %s of %s appears twice", kErrMismatch, x->Field, key);
      }
      ++m_.Indexes;
      return sink != nullptr ? sink->Index(*x) : Error();
    }
    auto j = jrnRow(l);
    if (!j) return j.error();
    // With lastSeq_ at 0 the first entry must be number 1; after entry 7 only 8 is accepted, so
    // repeats, gaps and a changed order all fail here.
    if (j->Seq != lastSeq_ + 1) {
      return errors::Errorf("%w: protocol entry %d follows %d — the chain has a gap", kErrMismatch, j->Seq, lastSeq_);
    }
    // 32 bytes is the width of a SHA-256 value.
    if (j->PrevHash.size() != 32 || j->Hash.size() != 32) {
      return errors::Errorf("%w: protocol entry %d carries a digest of the wrong width", kErrMismatch, j->Seq);
    }
    // The first entry has no predecessor in the file, so its prevHash is not compared here; on a
    // restore verifyChain covers the start of the chain.
    if (lastSeq_ > 0 && j->PrevHash != lastHash_) {
      return errors::Errorf("%w: protocol entry %d does not name entry %d as its predecessor", kErrMismatch, j->Seq,
                            lastSeq_);
    }
    lastSeq_ = j->Seq;
    lastHash_ = j->Hash;
    ++m_.JournalRows;
    return sink != nullptr ? sink->JournalRow(*j) : Error();
  }

  Error trailer(anyLine& end) {
    // The trailer must be the last line, so the end of the file is the expected outcome here and a
    // further line is the error. This read must also come before digest(), which closes the hash.
    auto after = lr_.next();
    if (after) {
      return errors::Errorf("%w: a %q line after the trailer — two dumps in one file?", kErrMismatch, after->t);
    }
    if (!errors::Is(after.error(), errors::kEOF)) return after.error();
    // A file that stops after two of three announced scopes fails here even if its trailer counts
    // match.
    if (opened_ != m_.Tenants.size()) {
      return errors::Errorf("%w: the header names %d scopes and the file carries %d", kErrMismatch, m_.Tenants.size(),
                            opened_);
    }
    // The trailer counts the rows in the file, the manifest those that can be restored. With 8
    // documents kept and 2 dropped, the trailer has to say 10 and the manifest reports 8.
    const std::int64_t docs = m_.Documents + droppedDocs_, idx = m_.Indexes + droppedIdx_;
    if (end.documents != docs || end.indexes != idx || end.journal != m_.JournalRows) {
      return errors::Errorf("%w: the trailer counts %d/%d/%d rows and the file carries %d/%d/%d", kErrMismatch,
                            end.documents, end.indexes, end.journal, docs, idx, m_.JournalRows);
    }
    const std::string digest = lr_.digest();
    if (digest != end.digest) {
      return errors::Errorf("%w: the file hashes to %s and its trailer says %s", kErrMismatch, digest, end.digest);
    }
    m_.KeyIDs = std::move(end.keyIds);
    return {};
  }

  lineReader& lr_;
  const Manifest* verified_;
  Manifest m_;
  std::size_t opened_ = 0;
  std::unordered_set<std::string> keys_;
  std::unordered_set<std::string> indexKeys_;
  std::int64_t droppedDocs_ = 0, droppedIdx_ = 0;
  std::int64_t lastSeq_ = 0;
  std::string lastHash_;
};

// Gives a readable class name for an error message. The demangler allocates with malloc, hence the
// deleter std::free; if it fails, the mangled name is used.
std::string TypeNameOf(const store::Store& s) {
  const char* mangled = typeid(s).name();
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// The scope's restored chain must verify from the genesis hash on and hold every entry of the dump: the
// dump's own tests neither recompute hashes nor know where a chain starts.
Error verifyChain(const Context& ctx, store::Store& tx, const tenant::ID& scope, std::int64_t entries) {
  auto v = tx.Journal().Verify(ctx, scope);
  if (!v) return v.error();
  // The count is compared too, because a chain can verify and still be shorter than the one in the
  // dump.
  if (!v->OK() || v->Entries != entries) {
    return errors::Errorf("%w: %w: the restored protocol of %s does not verify", kErrMismatch, kErrJournalChainBroken,
                          scope.String());
  }
  return {};
}

}  // namespace

namespace detail {

Result<Manifest> InspectWithLimit(io::Reader* reader, std::size_t max_line) {
  if (reader == nullptr) return Fail(errors::New("dump: nothing to read"));
  // The reader is read from where it stands, so it must be at the start of the dump.
  lineReader lr(*reader, max_line);
  return verifier(lr).run();
}

Result<Manifest> ReadWithLimit(const Context& ctx, Source* source, store::Store* target, std::size_t max_line) {
  if (source == nullptr) return Fail(errors::New("dump: nothing to read"));
  if (target == nullptr) return Fail(errors::New("dump: nowhere to restore to"));
  // The whole file is verified before the target is touched, so a damaged dump fails without
  // opening a transaction.
  auto m = InspectWithLimit(source, max_line);
  if (!m) return m;
  // The first pass has read the source to its end.
  if (Error e = source->Rewind()) return Fail(errors::Errorf("dump: rewind for the restore: %w", e));
  int calls = 0;
  Error err = target->InTx(ctx, [&](store::Store& tx) -> Error {
    // A transaction function may be run again after a conflict, but by then the source has been
    // read part of the way and is not rewound here. A second run is therefore refused and not
    // started in the middle of the file.
    if (++calls > 1) {
      return errors::New(
          "dump: the restore was retried after it had begun reading the file; the backup is intact — run it again "
          "against a quiet installation");
    }
    // Taking stored rows back is an optional ability of a backend, so it is looked up on the
    // transaction's store before any line is read.
    auto* rows = store::Find<RawRows>(&tx);
    if (rows == nullptr) {
      return errors::Errorf("dump: the %s backend cannot take stored rows back, so a dump cannot be restored into it",
                            TypeNameOf(tx));
    }
    // The second pass tests and counts again what it writes: the source may have changed since the first.
    lineReader lr(*source, max_line);
    verifier second(lr, &*m);
    auto restored = second.run([&](const tenant::ID& scope, const std::function<Error(RawSink&)>& fill) -> Error {
      // The chain is verified through tx, so the check sees the rows just imported, and before the
      // next scope resets the row count. Its error ends the second pass and becomes the result of
      // the transaction function.
      if (Error e = rows->ImportRaw(ctx, scope, fill)) return e;
      return verifyChain(ctx, tx, scope, second.scopeJournalRows());
    });
    return restored ? Error() : restored.error();
  });
  if (err) return Fail(err);
  // The manifest of the first pass can be returned because the second pass had to reproduce it
  // exactly.
  return m;
}

}  // namespace detail

Result<Manifest> Inspect(io::Reader* reader) { return detail::InspectWithLimit(reader, kMaxLineBytes); }

Result<Manifest> Read(const Context& ctx, Source* source, store::Store* target) {
  return detail::ReadWithLimit(ctx, source, target, kMaxLineBytes);
}

}  // namespace veltrano::store::dump
