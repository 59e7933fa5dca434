/*
 * Turns the text of an SQL backup into a Header and a series of calls to a Visitor, in one forward
 * pass. Read() and Check() go through ReadWithLimit(), which makes sure of a large enough
 * BufferedReader and runs one parser over it. The parser takes the sections in a fixed order,
 * because the header's counts bound the index rows and those rows must be in memory before the
 * documents they belong to. Lines come through next(), which also counts them and feeds the
 * SHA-256 that trailer() compares last.
 */
#include "server/internal/store/sqlbackup/reader.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "base/codec.h"
#include "base/format.h"
#include "base/panic.h"
#include "base/text.h"

namespace veltrano::store::sqlbackup {

// Hands over what is buffered and no more, so it can return less than asked for: with 10 bytes
// left and room for 50 it returns 10, and the next call refills.
Result<std::size_t> BufferedReader::Read(std::span<char> out) {
  auto avail = Peek();
  if (!avail) return Fail(avail.error());
  const std::size_t n = std::min(out.size(), avail->size());
  std::memcpy(out.data(), avail->data(), n);
  Consume(n);
  return n;
}

Result<std::string_view> BufferedReader::Peek() {
  // Runs only while nothing is buffered. Empty reads are counted within one call, and the
  // hundredth in a row fails; a single byte ends the loop. Resetting both positions lets the read
  // use the whole buffer, which overwrites what earlier views point to.
  for (int empty = 0; start_ == end_;) {
    start_ = end_ = 0;
    auto n = in_.Read(std::span<char>(buf_.data(), buf_.size()));
    if (!n) return Fail(n.error());
    end_ = *n;
    if (end_ == 0 && ++empty == kMaxEmptyReads) return Fail(kErrNoProgress);
  }
  return std::string_view(buf_.data() + start_, end_ - start_);
}

documentCollectionResult documentCollection(std::string_view name) {
  auto c = store::ParseCollection(name);
  if (!c) {
    if (store::Dropped(name)) return {store::Collection(std::string(name)), true, true};
    return {};
  }
  // Journal entries have a table of their own, read by journal(), so a header count or document
  // row under that name is refused.
  if (c->DataClass() == store::DataClass::Journal) return {};
  return {*c, false, true};
}

namespace {

Error fail(std::string_view text) { return errors::New(std::string(text)); }

// What the store keeps in text columns, where the writer's ids come from: UTF-8 without NUL.
bool storedText(std::string_view s) { return text::ValidUTF8(s) && s.find('\0') == std::string_view::npos; }

// Export takes every index value from its document's payload; a value that is not there was added.
bool valuesInPayload(const store::PlainDocument& doc) {
  if (doc.Indexes.empty()) return true;
  // Only values are compared, not field names. For the payload {"customer":"Anna","n":7} the
  // entries order-number=7 and customer-name=Anna both pass.
  const std::vector<std::string> candidates = store::IndexCandidates(doc.Payload);
  return std::all_of(doc.Indexes.begin(), doc.Indexes.end(), [&](const store::IndexEntry& e) {
    return std::find(candidates.begin(), candidates.end(), e.Value) != candidates.end();
  });
}

struct freeMD {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

using docKey = std::pair<std::string, std::string>;

class parser {
 public:
  parser(BufferedReader& in, Visitor* visitor, std::size_t maxLine, std::int64_t maxIndexRows)
      : in_(in), visitor_(visitor), maxLine_(maxLine), maxIndexRows_(maxIndexRows), md_(EVP_MD_CTX_new()) {
    if (md_ == nullptr || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) {
      Panicf("sqlbackup: no SHA-256");
    }
  }

  Error parse() {
    if (Error e = intro()) return e;
    if (Error e = fixedHeaderLines()) return e;
    if (Error e = headerFrom()) return e;
    if (!header_.consistent()) return fail("inconsistent header");
    if (Error e = collectionCounts()) return e;
    if (Error e = schema()) return e;
    if (Error e = info()) return e;
    if (Error e = indexes()) return e;
    if (Error e = documents()) return e;
    // Until here the declared numbers include dropped collections, because documents() compares
    // them with the rows in the file. Now they shrink to what a visitor is given: 7 declared
    // documents, 2 of them dropped, become 5.
    for (const auto& [name, n] : droppedRows_) {
      header_.Documents -= n;
      header_.Collections.erase(name);
    }
    header_.IndexEntries -= droppedIndexes_;
    if (Error e = journal()) return e;
    if (Error e = attestations()) return e;
    if (Error e = expect(kCommit)) return e;
    return trailer();
  }

  std::int64_t line() const { return line_; }
  bool visitorFailed() const { return visitorFailed_; }
  Header& header() { return header_; }

 private:
  // One line without its LF.
  Result<std::string> next() {
    // A line put back was counted and hashed when it was first read, so neither is done again.
    if (back_) {
      std::string l = std::move(*back_);
      back_.reset();
      return l;
    }
    std::string gathered;
    for (;;) {
      auto avail = in_.Peek();
      if (!avail) {
        // The end of the input inside a line or in place of one is damage here. Other errors pass
        // unchanged, so errors::Is still finds their cause.
        if (errors::Is(avail.error(), errors::kEOF)) return Fail(fail("the file ends early"));
        return Fail(avail.error());
      }
      const std::size_t lf = avail->find('\n');
      const std::size_t take = lf == std::string_view::npos ? avail->size() : lf + 1;
      // Tested before the append, so the gathered text stays within maxLine_, LF included, even
      // when a line without end arrives in many pieces.
      if (gathered.size() + take > maxLine_) return Fail(fail("line too long"));
      gathered.append(avail->substr(0, take));
      in_.Consume(take);
      if (lf != std::string_view::npos) break;
    }
    ++line_;
    // The LF belongs to the digested content, so this must come before it is cut off.
    if (hashing_) EVP_DigestUpdate(md_.get(), gathered.data(), gathered.size());
    gathered.pop_back();
    return gathered;
  }

  Error expect(std::string_view want) {
    auto l = next();
    if (!l) return l.error();
    if (*l != want) return fail("unexpected line");
    return Error();
  }

  // The fields of a row, or nullopt at the end of the table.
  Result<std::optional<std::vector<std::string>>> rowOrEnd(std::size_t n) {
    auto l = next();
    if (!l) return Fail(l.error());
    if (*l == kEndOfData) return std::optional<std::vector<std::string>>();
    std::vector<std::string> fields;
    std::string_view rest = *l;
    // Splits at raw tabs first and unescapes each piece afterwards, so an escaped tab inside a
    // value does not divide it. With n = 2, a line of three fields fails when the third is
    // reached, and a line of one field fails after the loop.
    for (;;) {
      const std::size_t tab = rest.find('\t');
      if (fields.size() == n) return Fail(fail("wrong number of fields"));
      auto f = unescapeCopy(rest.substr(0, tab));
      if (!f) return Fail(f.error());
      fields.push_back(std::move(*f));
      if (tab == std::string_view::npos) break;
      rest.remove_prefix(tab + 1);
    }
    if (fields.size() != n) return Fail(fail("wrong number of fields"));
    return std::optional<std::vector<std::string>>(std::move(fields));
  }

  Result<std::vector<std::string>> row(std::size_t n) {
    auto r = rowOrEnd(n);
    if (!r) return Fail(r.error());
    if (!*r) return Fail(fail("table ends early"));
    return std::move(**r);
  }

  Error intro() {
    auto l = next();
    if (!l) return l.error();
    constexpr std::string_view begin = "-- Veltrano SQL-Sicherung (";
    if (!l->starts_with(begin) || !l->ends_with(")") || l->size() < begin.size() + 1) {
      return fail("not a Veltrano SQL backup");
    }
    const std::string_view format = std::string_view(*l).substr(begin.size(), l->size() - begin.size() - 1);
    // Decided before the other intro lines are compared, so a file in another format is reported
    // as such and not as damaged.
    if (format != kFormat) return errors::Errorf("%w: %q", kErrUnsupportedFormat, format);
    for (std::size_t i = 1; i < std::size(kIntro); ++i) {
      if (Error e = expect(kIntro[i])) return e;
    }
    return Error();
  }

  Error fixedHeaderLines() {
    for (const HeaderField& f : HeaderFields()) {
      auto l = next();
      if (!l) return l.error();
      const std::string prefix = "-- " + std::string(f.key) + ": ";
      // The line may be shorter than the prefix, and substr() throws for a start beyond the end.
      // With min() the value is empty instead, and the prefix test refuses the line.
      const std::string_view value = std::string_view(*l).substr(std::min(prefix.size(), l->size()));
      if (!l->starts_with(prefix) || !headerValue(value)) return errors::Errorf("header %s missing", f.key);
      if (f.key == "format" && value != kFormat) return errors::Errorf("%w: %q", kErrUnsupportedFormat, value);
      // The order matters: headerFrom() finds a value by its position in HeaderFields(), and
      // info() expects its rows in the same order.
      pairs_.emplace_back(std::string(f.key), std::string(value));
    }
    return Error();
  }

  Error headerFrom() {
    header_ = Header{};
    const auto& fields = HeaderFields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // A field without a setter is kept outside the header as the number of attestations, which
      // attestations() compares with its rows.
      if (fields[i].set) {
        if (Error e = fields[i].set(header_, pairs_[i].second)) return e;
        continue;
      }
      auto n = parseCount(pairs_[i].second);
      if (!n) return n.error();
      wantAttestations_ = *n;
    }
    return Error();
  }

  Error collectionCounts() {
    const std::string prefix = "-- " + std::string(kCollectionKeyPrefix);
    for (;;) {
      auto l = next();
      if (!l) return l.error();
      // The number of collection lines is not declared, so the first other line ends them. It
      // already belongs to the schema and is put back for schema().
      if (!l->starts_with(prefix)) {
        back_ = std::move(*l);
        return Error();
      }
      const std::string_view rest = std::string_view(*l).substr(prefix.size());
      const std::size_t sep = rest.find(": ");
      if (sep == std::string_view::npos) return fail("unknown collection in header");
      const std::string_view name = rest.substr(0, sep), count = rest.substr(sep + 2);
      const documentCollectionResult c = documentCollection(name);
      if (!c.acceptable) return fail("unknown collection in header");
      auto n = parseCount(count);
      // A count of 0 could never be met, because documents() counts only collections that have a
      // row.
      if (!n || *n == 0) return fail("invalid collection count");
      std::string key = std::string(kCollectionKeyPrefix) + std::string(name);
      // Keys must rise strictly, which also refuses a repeated name. The first collection follows
      // a fixed header key and has nothing to be compared with.
      if (pairs_.back().first.starts_with(kCollectionKeyPrefix) && !(pairs_.back().first < key)) {
        return fail("collections out of order");
      }
      header_.Collections[std::string(name)] = *n;
      pairs_.emplace_back(std::move(key), std::string(count));
    }
  }

  Error schema() {
    for (std::string_view want : kSchema) {
      auto l = next();
      if (!l) return l.error();
      if (*l != want) return fail("unexpected schema line");
    }
    return Error();
  }

  Error info() {
    if (Error e = expect(kCopyInfo)) return e;
    // Reads exactly one row per header line: a missing row fails in row(), an extra one where the
    // end marker is expected.
    for (const auto& [key, value] : pairs_) {
      auto r = row(2);
      if (!r) return r.error();
      if ((*r)[0] != key || (*r)[1] != value) return fail("backup_info does not repeat the header");
    }
    return expect(kEndOfData);
  }

  Error indexes() {
    if (Error e = expect(kCopyIndex)) return e;
    std::optional<std::vector<std::string>> previous;
    std::int64_t rows = 0;
    for (;;) {
      auto r = rowOrEnd(4);
      if (!r) return r.error();
      if (!*r) return Error();
      std::vector<std::string>& f = **r;
      // Compares all four fields in turn, so equal rows are refused and the entries of one
      // document arrive sorted by field, then value.
      if (previous && !(*previous < f)) return fail("index rows out of order");
      if (f[2].empty() || f[3].empty()) return fail("empty index field");
      // The collection name is not looked up here. A row with an unknown one finds no document and
      // stays in waiting_, which documents() refuses.
      if (!storedText(f[0]) || !storedText(f[1])) return fail("invalid document identity");
      if (!storedText(f[2])) return fail("invalid index field");
      // Each row waits for its document; refusing rows and documents beyond the declared counts as they
      // come keeps memory within what the header promises.
      if (++rows > header_.IndexEntries) return fail("document counts do not match the header");
      if (rows > maxIndexRows_) return errors::Errorf("more than %d index rows", maxIndexRows_);
      auto& entries = waiting_[{f[0], f[1]}];
      if (std::cmp_greater(waiting_.size(), header_.Documents)) return fail("document counts do not match the header");
      entries.push_back(store::IndexEntry{f[2], f[3]});
      previous = std::move(f);
    }
  }

  Error documents() {
    if (Error e = expect(kCopyDocuments)) return e;
    std::optional<docKey> previous;
    std::int64_t rows = 0, taken = 0;
    std::map<std::string, std::int64_t> counted;
    for (;;) {
      auto r = rowOrEnd(7);
      if (!r) return r.error();
      if (!*r) break;
      std::vector<std::string>& f = **r;
      const documentCollectionResult c = documentCollection(f[0]);
      if (!c.acceptable || f[1].empty() || !storedText(f[1])) return fail("invalid document identity");
      // The key is copied before parseDocumentRow() moves the id out of the row. The collection
      // name in f[0] stays in place and is used below.
      docKey key{f[0], f[1]};
      if (previous && !(*previous < key)) return fail("documents out of order");
      auto doc = parseDocumentRow(c.collection, f);
      if (!doc) return doc.error();
      // Entries are taken out as their document comes, so whatever is left after the last row has
      // no document.
      if (auto it = waiting_.find(key); it != waiting_.end()) {
        doc->Indexes = std::move(it->second);
        waiting_.erase(it);
      }
      // Rows of dropped collections are parsed, ordered and counted like the others, but their
      // index values are not looked for in the payload.
      if (!c.dropped && !valuesInPayload(*doc)) return fail("index value not in its document");
      ++rows;
      taken += static_cast<std::int64_t>(doc->Indexes.size());
      ++counted[f[0]];
      if (c.dropped) {
        ++droppedRows_[f[0]];
        droppedIndexes_ += static_cast<std::int64_t>(doc->Indexes.size());
      } else if (visitor_ != nullptr) {
        if (Error e = visitor_->Document(*doc)) {
          // Tells ReadWithLimit() that the error is the visitor's own, so that it goes back
          // without a line number.
          visitorFailed_ = true;
          return e;
        }
      }
      previous = std::move(key);
    }
    // Totals come first. A declared collection without any row changes the number of names and
    // fails here; one declared with 3 rows but holding 2, with all totals right, fails at the next
    // comparison.
    if (!waiting_.empty() || rows != header_.Documents || taken != header_.IndexEntries ||
        counted.size() != header_.Collections.size()) {
      return fail("document counts do not match the header");
    }
    if (counted != header_.Collections) return fail("collection counts do not match the header");
    return Error();
  }

  // Expects the caller to have checked collection and id, and leaves Indexes for the caller to
  // fill.
  static Result<store::PlainDocument> parseDocumentRow(const store::Collection& c, std::vector<std::string>& f) {
    store::PlainDocument d;
    d.Collection = c;
    d.ID = std::move(f[1]);
    auto version = parseCount(f[2]);
    if (!version || *version < 1) return Fail(errors::New("invalid version"));
    // A document restored at the largest version could never be written again.
    if (*version > store::kMaxIncreasableVersion) {
      return Fail(errors::Errorf("invalid version: %d is above %d, the largest a write can still increase", *version,
                                 store::kMaxIncreasableVersion));
    }
    d.Version = *version;
    auto created = parseInstant(f[3]);
    if (!created) return Fail(created.error());
    auto updated = parseInstant(f[4]);
    if (!updated) return Fail(updated.error());
    d.CreatedAt = *created;
    d.UpdatedAt = *updated;
    auto payload = decodePayload(f[5], f[6]);
    if (!payload) return Fail(payload.error());
    d.Payload = std::move(*payload);
    return d;
  }

  Error journal() {
    if (Error e = expect(kCopyJournal)) return e;
    std::int64_t k = 0;
    std::string lastHash;
    for (;;) {
      auto r = rowOrEnd(7);
      if (!r) return r.error();
      if (!*r) break;
      ++k;
      auto entry = parseJournalRow(k, **r, lastHash);
      if (!entry) return entry.error();
      if (visitor_ != nullptr) {
        if (Error e = visitor_->JournalEntry(*entry)) {
          visitorFailed_ = true;
          return e;
        }
      }
    }
    // An empty table leaves lastHash empty, so it fits only a header with 0 entries and an empty
    // head. Otherwise the head must be the hash of the last row.
    if (k != header_.JournalEntries || lastHash != header_.JournalHead) {
      return fail("protocol does not match the header");
    }
    return Error();
  }

  // lastHash is the hexadecimal hash of the row before (empty for the first) and becomes this row's.
  static Result<store::JournalEntry> parseJournalRow(std::int64_t k, std::vector<std::string>& f,
                                                     std::string& lastHash) {
    // Compared as text with the expected number, so gaps, repeats and forms such as "01" for 1 are
    // refused.
    if (f[0] != std::to_string(k)) return Fail(errors::New("protocol out of sequence"));
    store::JournalEntry e;
    e.Seq = k;
    e.Ref = std::move(f[1]);
    auto created = parseInstant(f[2]);
    if (!created) return Fail(created.error());
    e.CreatedAt = *created;
    if (!hexDigest(f[3]) || !hexDigest(f[4])) return Fail(errors::New("invalid protocol digest"));
    if (k > 1 && f[3] != lastHash) return Fail(errors::New("protocol entries do not link"));
    auto prev = codec::HexDecode(f[3]);
    auto hash = codec::HexDecode(f[4]);
    if (!prev || !hash) return Fail(errors::New("invalid protocol digest"));
    e.PrevHash = std::move(*prev);
    e.Hash = std::move(*hash);
    auto payload = decodePayload(f[5], f[6]);
    if (!payload) return Fail(payload.error());
    e.Payload = std::move(*payload);
    lastHash = std::move(f[4]);
    return e;
  }

  Error attestations() {
    if (Error e = expect(kCopyAttestations)) return e;
    std::vector<Attestation> list;
    for (;;) {
      auto r = rowOrEnd(2);
      if (!r) return r.error();
      if (!*r) break;
      Attestation a{std::move((**r)[0]), std::move((**r)[1])};
      if (!hexDigest(a.PayloadSHA256) || a.Signature.empty() || !headerValue(a.Signature)) {
        return fail("malformed release attestation");
      }
      if (!list.empty() && !(list.back() < a)) return fail("release attestations out of order");
      list.push_back(std::move(a));
    }
    if (static_cast<std::int64_t>(list.size()) != wantAttestations_) {
      return fail("release attestations do not match the header");
    }
    header_.Attestations = std::move(list);
    return Error();
  }

  Error trailer() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // Finalized before the digest line is read, so the digest covers everything up to and
    // including the LF of the line before it. Hashing then stops, because a finalized context must
    // not be updated.
    EVP_DigestFinal_ex(md_.get(), out, &n);
    hashing_ = false;
    const std::string digest = codec::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
    auto l = next();
    if (!l) return l.error();
    if (!l->starts_with(kDigestPrefix) || std::string_view(*l).substr(kDigestPrefix.size()) != digest) {
      return fail("the SHA-256 digest does not match the content");
    }
    // Uses Peek() and not next(), because here the end of the input is the good outcome. Even a
    // lone LF left over is refused.
    auto rest = in_.Peek();
    if (rest) return fail("content after the digest line");
    if (!errors::Is(rest.error(), errors::kEOF)) return rest.error();
    return Error();
  }

  BufferedReader& in_;
  Visitor* visitor_;
  std::size_t maxLine_;
  std::int64_t maxIndexRows_;
  std::unique_ptr<EVP_MD_CTX, freeMD> md_;
  bool hashing_ = true;
  std::int64_t line_ = 0;
  std::optional<std::string> back_;
  bool visitorFailed_ = false;
  std::int64_t wantAttestations_ = 0;
  std::vector<std::pair<std::string, std::string>> pairs_;
  Header header_;
  std::map<docKey, std::vector<store::IndexEntry>> waiting_;
  std::map<std::string, std::int64_t> droppedRows_;
  std::int64_t droppedIndexes_ = 0;
};

}  // namespace

namespace detail {

Result<Header> ReadWithLimit(io::Reader& input, Visitor* visitor, std::size_t maxLine, std::int64_t maxIndexRows) {
  // Declared before the parser, which holds a reference to the reader, so that the wrapper
  // outlives it.
  std::optional<BufferedReader> own;
  auto* in = dynamic_cast<BufferedReader*>(&input);
  // A BufferedReader with a smaller buffer is wrapped like any other input. Bytes it already holds
  // are not lost, since the wrapper reads through it.
  if (in == nullptr || in->Size() < kReadBuffer) in = &own.emplace(input);
  parser p(*in, visitor, maxLine, maxIndexRows);
  Error err = p.parse();
  if (!err) return std::move(p.header());
  // These two kinds of error do not mean a damaged file and go back as they are. The rest gain the
  // line number and kErrNotComplete, with the cause still matchable.
  if (p.visitorFailed() || errors::Is(err, kErrUnsupportedFormat)) return Fail(err);
  return Fail(errors::Errorf("%w: line %d: %w", kErrNotComplete, p.line(), err));
}

}  // namespace detail

Result<Header> Read(io::Reader& input, Visitor* visitor) {
  return detail::ReadWithLimit(input, visitor, kMaxLineBytes);
}

Result<Header> Check(io::Reader& input, const tenant::ID& pharmacy) {
  auto h = Read(input, nullptr);
  if (!h) return h;
  // Reached only after the whole file has passed, so a damaged backup of another pharmacy is
  // reported as damaged.
  if (h->Pharmacy != pharmacy.String()) return Fail(kErrOtherPharmacy);
  return h;
}

}  // namespace veltrano::store::sqlbackup
