/*
 * Writes one pharmacy's documents, journal and attestations as an SQL text file that ends in a
 * SHA-256 digest line. Export collects the rows in one store transaction and hands them to Write,
 * which can also be called with contents gathered elsewhere. Write sorts and checks all of it
 * before the first byte goes out, because the header with its counts stands at the top of the
 * file. The text then passes from lineWriter through bufferedWriter to hashingTee, which feeds
 * both the destination and the digest.
 */
#include "server/internal/store/sqlbackup/export.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <tuple>

#include <openssl/evp.h>

#include "base/codec.h"
#include "base/panic.h"
#include "server/internal/store/sqlbackup/rules.h"

namespace veltrano::store::sqlbackup {
namespace {

// 256 KiB. A row is made of many small pieces, and the buffer gathers them into writes of about
// this size.
constexpr std::size_t kBufferSize = 262144;

// Every byte to the destination and to a SHA-256 hasher.
class hashingTee : public io::Writer {
 public:
  // Keeps a reference, so the destination has to outlive the tee. A constructor cannot return an
  // Error, hence the panic when OpenSSL gives no context or no SHA-256.
  explicit hashingTee(io::Writer& destination) : destination_(destination), md_(EVP_MD_CTX_new()) {
    if (md_ == nullptr || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1) {
      Panicf("sqlbackup: no SHA-256");
    }
  }
  Result<std::size_t> Write(std::span<const char> data) override {
    // The destination comes first, so a write it refuses does not enter the digest.
    auto n = destination_.Write(data);
    if (!n) return n;
    EVP_DigestUpdate(md_.get(), data.data(), data.size());
    return data.size();
  }
  // Finalises the hash context, so it may be called once, after the last Write. The 32 bytes of
  // SHA-256 become 64 hex characters.
  std::string HexSum() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_.get(), out, &n);
    return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
  }

 private:
  struct freeMD {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  io::Writer& destination_;
  std::unique_ptr<EVP_MD_CTX, freeMD> md_;
};

// A fixed buffer in front of a writer; large writes bypass it once it is empty. After a failure every
// further write fails the same way.
class bufferedWriter {
 public:
  explicit bufferedWriter(io::Writer& out) : out_(out) { buf_.reserve(kBufferSize); }

  // Data that fits is only appended. With 262000 bytes buffered, a piece of 1000 first fills the
  // 144 bytes left, the full buffer is flushed, and the remaining 856 start the next one. Success
  // therefore does not mean that the bytes have reached the writer: that takes a final Flush.
  [[nodiscard]] Error Write(std::string_view data) {
    while (!err_ && data.size() > kBufferSize - buf_.size()) {
      if (buf_.empty()) {
        // Nothing buffered: hand the large piece on as it is, without copying it first.
        if (auto n = out_.Write(data); !n) err_ = n.error();
        return err_;
      }
      const std::size_t take = kBufferSize - buf_.size();
      buf_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (Error e = Flush()) return e;
    }
    if (err_) return err_;
    buf_.append(data);
    return Error();
  }

  [[nodiscard]] Error Flush() {
    if (err_ || buf_.empty()) return err_;
    if (auto n = out_.Write(buf_); !n) err_ = n.error();
    // Cleared after a failure too; the held error keeps later calls from writing anything behind
    // the gap.
    buf_.clear();
    return err_;
  }

 private:
  io::Writer& out_;
  std::string buf_;
  Error err_;
};

// Lines and COPY rows; the first failed write is held and all later writes are skipped.
class lineWriter {
 public:
  explicit lineWriter(bufferedWriter& out) : out_(out) {}

  void line(std::string_view text) {
    put(text);
    put("\n");
  }
  // One row of COPY's text format: fields parted by tabs, ended by a line feed. These separators
  // go out raw, while the same characters inside a field have to be escaped or they would split
  // it. Fields that need no escaping are passed on without a copy.
  void row(std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (std::string_view f : fields) {
      if (!first) put("\t");
      first = false;
      if (needsEscape(f)) {
        put(escapeCopy(f));
      } else {
        put(f);
      }
    }
    put("\n");
  }
  // line and row return nothing, so the caller has to look here once it has finished writing.
  const Error& err() const { return err_; }

 private:
  void put(std::string_view s) {
    if (!err_) err_ = out_.Write(s);
  }
  bufferedWriter& out_;
  Error err_;
};

// Index entries sorted by field, then value, exact duplicates removed.
std::vector<store::IndexEntry> sortedIndexes(const std::vector<store::IndexEntry>& entries) {
  std::vector<store::IndexEntry> out = entries;
  const auto key = [](const store::IndexEntry& e) { return std::tie(e.Field, e.Value); };
  std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  // unique drops equal neighbours only, so it depends on the sort before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The documents by collection, then id, equal keys in the given order; pointers, so that no payload is copied.
std::vector<const store::PlainDocument*> sortedDocuments(const std::vector<store::PlainDocument>& docs) {
  std::vector<const store::PlainDocument*> out;
  out.reserve(docs.size());
  // The pointers refer into docs, which must stay alive and unchanged for as long as the result is
  // used.
  for (const auto& d : docs) out.push_back(&d);
  std::stable_sort(out.begin(), out.end(), [](const store::PlainDocument* a, const store::PlainDocument* b) {
    return std::tie(a->Collection, a->ID) < std::tie(b->Collection, b->ID);
  });
  return out;
}

// One malformed entry rejects the whole list, before anything is sorted. The result is in a fixed
// order without duplicates, so the order in which attestations were gathered does not show in the
// file.
Result<std::vector<Attestation>> sortedAttestations(const std::vector<Attestation>& in) {
  for (const Attestation& a : in) {
    if (!hexDigest(a.PayloadSHA256) || a.Signature.empty() || !headerValue(a.Signature)) {
      return Fail(errors::New("sqlbackup: malformed release attestation"));
    }
  }
  std::vector<Attestation> out = in;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Both vectors run in parallel: indexes[i] belongs to documents[i], so neither may be reordered
// alone. The documents are borrowed from the Contents they were sorted from.
struct sortedContents {
  std::vector<const store::PlainDocument*> documents;
  std::vector<std::vector<store::IndexEntry>> indexes;  // per document, in document order
};

// Counts and checks the contents in the form in which they will be written. An invalid collection,
// a duplicate document, a gap in the journal or a malformed attestation fails here, while the
// destination is still untouched.
Result<Header> headerFor(std::string_view program, time::Time created, const tenant::ID& pharmacy,
                         std::string_view pharmacyName, std::string_view masterKeyID, const sortedContents& sorted,
                         const Contents& contents) {
  Header h;
  h.CreatedAt = created.UTC().TruncateMicro();
  h.Format = kFormat;
  h.Program = program;
  h.Pharmacy = pharmacy.String();
  h.PharmacyName = pharmacyName;
  h.MasterKeyID = masterKeyID;
  h.Documents = static_cast<std::int64_t>(sorted.documents.size());
  h.JournalEntries = static_cast<std::int64_t>(contents.Journal.size());
  const store::PlainDocument* previous = nullptr;
  for (std::size_t i = 0; i < sorted.documents.size(); ++i) {
    const store::PlainDocument& d = *sorted.documents[i];
    if (Error e = d.Collection.Validate()) return Fail(e);
    // Sorting has put equal keys next to each other, so comparing with the previous document finds
    // every duplicate.
    if (previous != nullptr && previous->Collection == d.Collection && previous->ID == d.ID) {
      return Fail(errors::Errorf("sqlbackup: %s/%s appears twice", d.Collection.String(), d.ID));
    }
    previous = &d;
    ++h.Collections[d.Collection.String()];
    // Counted after duplicates were removed, so the number matches the index rows that
    // writeDocuments puts out.
    h.IndexEntries += static_cast<std::int64_t>(sorted.indexes[i].size());
  }
  for (std::size_t k = 0; k < contents.Journal.size(); ++k) {
    // Sequence numbers must run 1, 2, 3 and so on without a gap, in the order given: for 1, 2, 4
    // the third entry fails, as 3 was expected. The journal is checked, not sorted.
    if (contents.Journal[k].Seq != static_cast<std::int64_t>(k + 1)) {
      return Fail(errors::Errorf("sqlbackup: protocol entry %d is out of sequence", contents.Journal[k].Seq));
    }
  }
  // The hash of the last entry; with an empty journal the field keeps its default.
  if (!contents.Journal.empty()) h.JournalHead = codec::HexEncode(contents.Journal.back().Hash);
  auto attestations = sortedAttestations(contents.Attestations);
  if (!attestations) return Fail(attestations.error());
  h.Attestations = std::move(*attestations);
  return h;
}

// The header pairs appear twice: as SQL comments at the top for a reader, and after the schema as
// rows of a COPY block.
void writeHead(lineWriter& w, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (std::string_view l : kIntro) w.line(l);
  for (const auto& [key, value] : pairs) {
    // The value goes into the comment unescaped, so it has to be a single line: text after a line
    // break would no longer be part of the comment.
    std::string comment = "-- ";
    comment.append(key).append(": ").append(value);
    w.line(comment);
  }
  for (std::string_view l : kSchema) w.line(l);
  w.line(kCopyInfo);
  for (const auto& [key, value] : pairs) w.row({key, value});
  w.line(kEndOfData);
}

// Index rows come before the documents they belong to, both in the sorted document order.
void writeDocuments(lineWriter& w, const sortedContents& sorted) {
  w.line(kCopyIndex);
  for (std::size_t i = 0; i < sorted.documents.size(); ++i) {
    const store::PlainDocument& d = *sorted.documents[i];
    for (const store::IndexEntry& e : sorted.indexes[i]) w.row({d.Collection.String(), d.ID, e.Field, e.Value});
  }
  w.line(kEndOfData);
  w.line(kCopyDocuments);
  for (const store::PlainDocument* d : sorted.documents) {
    const std::string_view encoding = payloadEncoding(d->Payload);
    // This string has to outlive the row call, which sees it through a view. It stays empty for
    // other encodings, whose payload is passed on without a copy.
    const std::string base64 = encoding == "base64" ? codec::Base64Encode(d->Payload) : std::string();
    w.row({d->Collection.String(), d->ID, std::to_string(d->Version), formatInstant(d->CreatedAt),
           formatInstant(d->UpdatedAt), encoding, encoding == "base64" ? std::string_view(base64) : d->Payload});
  }
  w.line(kEndOfData);
}

void writeJournal(lineWriter& w, const std::vector<store::JournalEntry>& journal) {
  w.line(kCopyJournal);
  for (const store::JournalEntry& e : journal) {
    const std::string_view encoding = payloadEncoding(e.Payload);
    const std::string base64 = encoding == "base64" ? codec::Base64Encode(e.Payload) : std::string();
    w.row({std::to_string(e.Seq), e.Ref, formatInstant(e.CreatedAt), codec::HexEncode(e.PrevHash),
           codec::HexEncode(e.Hash), encoding, encoding == "base64" ? std::string_view(base64) : e.Payload});
  }
  w.line(kEndOfData);
}

// Expects the list from the header, which is already checked, sorted and free of duplicates, not
// the raw one from Contents.
void writeAttestations(lineWriter& w, const std::vector<Attestation>& attestations) {
  w.line(kCopyAttestations);
  for (const Attestation& a : attestations) w.row({a.PayloadSHA256, a.Signature});
  w.line(kEndOfData);
}

}  // namespace

// Prepare may fail, which ends the export, or return an empty optional, which leaves the document
// out without an error.
Error collector::Document(const store::PlainDocument& doc) {
  auto prepared = Prepare(doc);
  if (!prepared) return prepared.error();
  if (*prepared) into_.Documents.push_back(std::move(**prepared));
  return Error();
}

Error collector::JournalEntry(const store::JournalEntry& entry) {
  into_.Journal.push_back(entry);
  return Error();
}

Result<store::PlainRows*> PlainRowsOf(store::Store* s) {
  auto* rows = store::Find<store::PlainRows>(s);
  if (rows == nullptr) return Fail(errors::New("sqlbackup: this storage backend cannot hand out its rows"));
  return rows;
}

// Reads everything into memory inside the transaction and writes after it has ended. Output
// already sent could not be taken back if the body ran again, so nothing reaches the destination
// until the transaction has succeeded.
Result<Header> Export(const Context& ctx, store::Store* s, io::Writer* destination, const Source& source) {
  if (s == nullptr || destination == nullptr) {
    return Fail(errors::New("sqlbackup: nothing to export or nowhere to write"));
  }
  if (Error e = store::RequireTenant(source.Pharmacy)) return Fail(e);
  if (source.Pharmacy.IsPlatform()) return Fail(errors::New("sqlbackup: the platform scope is not a pharmacy"));

  Contents contents;
  Error err = s->InTx(ctx, [&](store::Store& tx) -> Error {
    // The store may run the body again after a conflict: start afresh each time.
    contents = Contents{};
    auto rows = PlainRowsOf(&tx);
    if (!rows) return rows.error();
    collector sink(contents);
    if (Error e = (*rows)->ExportPlain(ctx, source.Pharmacy, sink)) return e;
    // Attest is optional. It gets the transaction's store, so it reads within the same transaction
    // as the rows.
    if (source.Attest) {
      auto attestations = source.Attest(ctx, tx);
      if (!attestations) return attestations.error();
      contents.Attestations = std::move(*attestations);
    }
    return Error();
  });
  if (err) return Fail(err);
  return Write(destination, source.Program, source.Now, source.Pharmacy, SanitizeHeaderValue(source.PharmacyName),
               source.MasterKeyID, contents);
}

// The same documents in another order give the same document rows, as they are sorted here. On
// success the returned header is the one written into the file. A failure during writing can leave
// a partial file at the destination.
Result<Header> Write(io::Writer* destination, std::string_view program, time::Time created, const tenant::ID& pharmacy,
                     std::string_view pharmacyName, std::string_view masterKeyID, const Contents& contents) {
  if (destination == nullptr) return Fail(errors::New("sqlbackup: nowhere to write"));
  sortedContents sorted;
  sorted.documents = sortedDocuments(contents.Documents);
  sorted.indexes.reserve(sorted.documents.size());
  for (const store::PlainDocument* d : sorted.documents) sorted.indexes.push_back(sortedIndexes(d->Indexes));

  auto header = headerFor(program, created, pharmacy, pharmacyName, masterKeyID, sorted, contents);
  if (!header) return header;
  auto pairs = header->pairs();
  if (!pairs) return Fail(pairs.error());

  hashingTee tee(*destination);
  bufferedWriter buffered(tee);
  lineWriter w(buffered);
  writeHead(w, *pairs);
  writeDocuments(w, sorted);
  writeJournal(w, contents.Journal);
  writeAttestations(w, header->Attestations);
  w.line(kCommit);
  // Two checks are needed: the first covers writes made so far, the Flush the bytes still
  // buffered. The Flush also has to precede HexSum, or the tail of the file would be missing from
  // the digest.
  if (w.err()) return Fail(errors::Errorf("sqlbackup: write: %w", w.err()));
  if (Error e = buffered.Flush()) return Fail(errors::Errorf("sqlbackup: write: %w", e));

  const std::string digest = std::string(kDigestPrefix) + tee.HexSum() + "\n";
  // Written straight to the destination, past the tee: the digest covers everything up to and
  // including the commit line, but not its own line.
  if (auto n = destination->Write(digest); !n) {
    return Fail(errors::Errorf("sqlbackup: write the digest: %w", n.error()));
  }
  return header;
}

}  // namespace veltrano::store::sqlbackup
