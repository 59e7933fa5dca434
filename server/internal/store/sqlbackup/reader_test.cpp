/*
 * Exercises the backup reader on one small golden file that Write() produces from
 * goldenContents(). Most tests change a copy of its text, renew the digest so that only the
 * intended change is wrong, and compare the refusal with its exact line and message. Others
 * replace the input with a reader that floods, stalls or fails through the visitor. The line
 * numbers they expect follow from the sorted order of the golden rows, so a change to
 * goldenContents() can move them.
 */
#include "server/internal/store/sqlbackup/reader.h"

#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/codec.h"
#include "server/internal/store/sqlbackup/export.h"
#include "server/internal/store/sqlbackup/filetest.h"

namespace veltrano::store::sqlbackup {
namespace {

using filetest::renew;
using filetest::replaceOnce;
using filetest::stringReader;
using filetest::stringWriter;

// Splits into lines without their LF. The text must end with an LF, because the next start is
// computed from the one just found.
std::vector<std::string> lines(const std::string& file) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < file.size()) {
    const std::size_t lf = file.find('\n', pos);
    out.push_back(file.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return out;
}

// Counts from 1, as the parser does in its messages. If no line matches, the test is marked failed
// and 0 comes back.
std::size_t lineOf(const std::string& file, std::string_view start) {
  const auto ls = lines(file);
  for (std::size_t i = 0; i < ls.size(); ++i) {
    if (ls[i].starts_with(start)) return i + 1;
  }
  ADD_FAILURE() << "no line " << start;
  return 0;
}

using filetest::entry;

store::PlainDocument document(const Collection& c, std::string id, std::string payload,
                              std::vector<store::IndexEntry> indexes = {}) {
  store::PlainDocument d = filetest::document(c, std::move(id), std::move(payload), 2);
  d.Indexes = std::move(indexes);
  return d;
}

const tenant::ID kPharmacy = tenant::MustParse("apo-golden");

// Documents and index entries are deliberately out of file order here: settings comes first, but
// the file starts with batches. The round trip thereby also shows that the writer sorts.
Contents goldenContents() {
  Contents c;
  c.Documents.push_back(document(kSettings, "settings", R"({"ratio":1.0})"));
  // The length is given because the payload contains a NUL, at which the plain constructor would
  // stop after "a".
  c.Documents.push_back(document(kProducts, "p1", std::string("a\0b", 3)));
  // A backslash before digits, a real tab and a non-ASCII letter must each survive escaping and
  // unescaping.
  c.Documents.push_back(document(kProducts, "p2", "Blüte\\10\tg"));
  c.Documents.push_back(
      document(kBatches, "b1", R"({"customer":"Anna","n":7})", {{"order-number", "7"}, {"customer-name", "Anna"}}));
  c.Documents.push_back(document(kStaff, "anna", R"({"username":"anna"})"));
  // The last two arguments fill the previous hash and the hash. The second entry's '\x22' repeats
  // the first one's hash, which the reader's link test requires.
  c.Journal.push_back(entry(1, "fill:1", R"({"kind":"fill"})", '\x11', '\x22'));
  c.Journal.push_back(entry(2, "fill:2", "weighed 10 g", '\x22', '\x33'));
  c.Attestations = {{std::string(64, 'a'), "sig-1"}};
  return c;
}

std::string write(const Contents& c) {
  stringWriter out;
  auto h = Write(&out, "veltrano-server 1.4.0", time::Date(2026, 5, 6, 7, 8, 9, 123456000), kPharmacy, "Löwen-Apotheke",
                 "0123456789abcdef", c);
  EXPECT_TRUE(h) << h.error().Text();
  return out.text;
}

// Written once and shared by the tests, which change copies and never the text itself.
const std::string& golden() {
  static const std::string file = write(goldenContents());
  return file;
}

// Records what it receives; fails on the document with the given number (from 1), when set.
class recorder : public Visitor {
 public:
  Error Document(const store::PlainDocument& doc) override {
    // Recorded before the refusal is decided, so the refused document is in the list too. With
    // failOn at 0 nothing is refused, as the size is at least 1 by then.
    docs.push_back(doc);
    if (static_cast<int>(docs.size()) == failOn) return failure;
    return Error();
  }
  Error JournalEntry(const store::JournalEntry& e) override {
    journal.push_back(e);
    return Error();
  }
  std::vector<store::PlainDocument> docs;
  std::vector<store::JournalEntry> journal;
  int failOn = 0;
  Error failure = errors::New("visitor refused");
};

TEST(Read, GoldenFileRoundTrips) {
  const Contents c = goldenContents();
  recorder r;
  stringReader in(golden());
  auto h = Read(in, &r);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->Pharmacy, "apo-golden");
  EXPECT_EQ(h->PharmacyName, "Löwen-Apotheke");
  EXPECT_EQ(h->Documents, 5);
  EXPECT_EQ(h->IndexEntries, 2);
  EXPECT_EQ(h->JournalEntries, 2);
  EXPECT_EQ(h->JournalHead, codec::HexEncode(std::string(32, '\x33')));
  EXPECT_EQ(h->Attestations, c.Attestations);
  const std::map<std::string, std::int64_t> collections = {
      {"batches", 1}, {"products", 2}, {"settings", 1}, {"staff", 1}};
  EXPECT_EQ(h->Collections, collections);

  // File order: by collection, then id; index entries by field, then value.
  ASSERT_EQ(r.docs.size(), 5u);
  EXPECT_EQ(r.docs[0].ID, "b1");
  const std::vector<store::IndexEntry> indexes = {{"customer-name", "Anna"}, {"order-number", "7"}};
  EXPECT_EQ(r.docs[0].Indexes, indexes);
  EXPECT_EQ(r.docs[1].Payload, std::string("a\0b", 3));
  EXPECT_EQ(r.docs[2].Payload, "Blüte\\10\tg");
  EXPECT_EQ(r.docs[2].Version, 2);
  // The file keeps times to the microsecond, so the expected value is cut to that. Index 2 happens
  // to be p2 in both lists, although their orders differ.
  EXPECT_EQ(r.docs[2].UpdatedAt, c.Documents[2].UpdatedAt.TruncateMicro());
  ASSERT_EQ(r.journal.size(), 2u);
  EXPECT_EQ(r.journal[1].Seq, 2);
  EXPECT_EQ(r.journal[1].Ref, "fill:2");
  EXPECT_EQ(r.journal[1].Payload, "weighed 10 g");
  EXPECT_EQ(r.journal[1].PrevHash, std::string(32, '\x22'));
  EXPECT_EQ(r.journal[1].Hash, std::string(32, '\x33'));

  // A buffered reader that is large enough is read through directly.
  stringReader raw(golden(), 1 << 20);
  // The default size equals kReadBuffer, which is just enough for ReadWithLimit() to use this
  // reader without wrapping it.
  BufferedReader buffered(raw);
  EXPECT_TRUE(Read(buffered, nullptr));
}

TEST(Read, Mutations) {
  const std::string& g = golden();
  const std::string head = codec::HexEncode(std::string(32, '\x33'));
  const std::string crlf = [&] {
    std::string s;
    for (char ch : g) s += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    return s;
  }();
  const std::size_t nLines = lines(g).size();
  const std::size_t journalCopy = lineOf(g, "COPY veltrano_backup.journal");
  const std::size_t indexCopy = lineOf(g, "COPY veltrano_backup.document_index");
  // The rows below this line are b1, p1, p2, settings and anna, so anna's row is at +5 and the end
  // marker at +6. A mismatch found only after the last row is therefore expected at +6.
  const std::size_t docsCopy = lineOf(g, "COPY veltrano_backup.documents");
  struct mutation {
    std::string name;
    std::string file;
    std::string message;
    std::size_t line;
  };
  const std::vector<mutation> cases = {
      {"CR LF", crlf, "not a Veltrano SQL backup", 1},
      {"empty", "", "the file ends early", 0},
      {"cut after COMMIT", g.substr(0, g.find("COMMIT;\n") + 8), "the file ends early", nLines - 1},
      {"last line without LF", g.substr(0, g.size() - 1), "the file ends early", nLines - 1},
      {"empty line after digest", g + "\n", "content after the digest line", nLines},
      {"upper-case digest",
       g.substr(0, g.rfind("-- sha256: ") + 11) +
           [&] {
             // "-- sha256: " is 11 characters long, so this starts at the first digit. The final
             // LF is included and toupper() leaves it alone.
             std::string d = g.substr(g.rfind("-- sha256: ") + 11);
             for (char& ch : d) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return d;
           }(),
       "the SHA-256 digest does not match the content", nLines},
      {"payload byte changed", replaceOnce(g, "weighed 10 g", "weighed 11 g"),
       "the SHA-256 digest does not match the content", nLines},
      {"journal-entries 0 with a head",
       renew(replaceOnce(replaceOnce(g, "-- journal-entries: 2", "-- journal-entries: 0"), "journal-entries\t2",
                         "journal-entries\t0")),
       "inconsistent header", 18},
      {"15-digit master key",
       renew(replaceOnce(replaceOnce(g, "-- master-key-id: 0123456789abcdef", "-- master-key-id: 0123456789abcde"),
                         "master-key-id\t0123456789abcdef", "master-key-id\t0123456789abcde")),
       "inconsistent header", 18},
      {"collection count 0", renew(replaceOnce(g, "-- collection/staff: 1", "-- collection/staff: 0")),
       "invalid collection count", 22},
      {"collection twice", renew(replaceOnce(g, "-- collection/staff: 1", "-- collection/settings: 1")),
       "collections out of order", 22},
      {"unknown collection", renew(replaceOnce(g, "-- collection/staff: 1", "-- collection/plugin.gone.x: 1")),
       "unknown collection in header", 22},
      {"protocol document", renew(replaceOnce(g, "staff\tanna\t", "protocol\tanna\t")), "invalid document identity",
       docsCopy + 5},
      {"index row without its document",
       renew(replaceOnce(g, "batches\tb1\tcustomer-name", "batches\tb0\tcustomer-name")),
       "document counts do not match the header", docsCopy + 6},
      {"broken link",
       renew(replaceOnce(g, "\t" + codec::HexEncode(std::string(32, '\x22')) + "\t" + head,
                         "\t" + std::string(64, '0') + "\t" + head)),
       "protocol entries do not link", journalCopy + 2},
      {"lone backslash", renew(replaceOnce(g, "anna\t2\t", "anna\\\t2\t")), kErrNotEscaped.Text(), docsCopy + 5},
      {"backslash N", renew(replaceOnce(g, "fill:1", "\\N")), kErrNotEscaped.Text(), journalCopy + 1},
      {"index rows out of order",
       renew(replaceOnce(g, "batches\tb1\tcustomer-name\tAnna\nbatches\tb1\torder-number\t7\n",
                         "batches\tb1\torder-number\t7\nbatches\tb1\tcustomer-name\tAnna\n")),
       "index rows out of order", indexCopy + 2},
      {"backup_info differs", renew(replaceOnce(g, "program\tveltrano-server", "program\tveltrano-serveR")),
       "backup_info does not repeat the header", lineOf(g, "program\t")},
      {"more index rows than declared",
       renew(replaceOnce(g, "batches\tb1\torder-number\t7\n", "batches\tb1\torder-number\t7\nbatches\tb1\tz\t1\n")),
       "document counts do not match the header", indexCopy + 3},
      {"index rows for more documents than declared",
       renew(replaceOnce(
           replaceOnce(replaceOnce(g, "-- documents: 5", "-- documents: 1"), "documents\t5", "documents\t1"),
           "batches\tb1\torder-number", "batches\tb2\torder-number")),
       "document counts do not match the header", indexCopy + 2},
      {"attestation count",
       renew(replaceOnce(replaceOnce(g, "-- release-attestations: 1", "-- release-attestations: 2"),
                         "release-attestations\t1", "release-attestations\t2")),
       "release attestations do not match the header", nLines - 2},
  };
  for (const mutation& m : cases) {
    SCOPED_TRACE(m.name);
    recorder r;
    stringReader in(m.file);
    auto h = Read(in, &r);
    ASSERT_FALSE(h);
    EXPECT_TRUE(errors::Is(h.error(), kErrNotComplete)) << h.error().Text();
    // Rebuilds the whole text that ReadWithLimit() composes, so a change to its wording or line
    // counting shows up here.
    const std::string want =
        std::string(kErrNotComplete.Text()) + ": line " + std::to_string(m.line) + ": " + m.message;
    EXPECT_EQ(h.error().Text(), want);
  }
}

TEST(Read, VersionsAWriteCanStillIncrease) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::size_t staffLine = lineOf(golden(), "COPY veltrano_backup.documents") + 5;
  struct version {
    std::int64_t v;
    std::string refusal;  // empty: read
  };
  // The largest 64-bit value is refused because adding 1 to it would overflow. One below is the
  // last accepted value, since a write can still raise it to the maximum.
  for (const version& c : std::vector<version>{
           {0, "invalid version"},
           {1, ""},
           {max - 1, ""},
           {max,
            "invalid version: 9223372036854775807 is above 9223372036854775806, the largest a write can still "
            "increase"},
       }) {
    SCOPED_TRACE(c.v);
    recorder r;
    stringReader in(renew(replaceOnce(golden(), "anna\t2\t", "anna\t" + std::to_string(c.v) + "\t")));
    auto h = Read(in, &r);
    if (c.refusal.empty()) {
      ASSERT_TRUE(h) << h.error().Text();
      ASSERT_EQ(r.docs.size(), 5u);
      EXPECT_EQ(r.docs[4].Version, c.v);
      continue;
    }
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(),
              std::string(kErrNotComplete.Text()) + ": line " + std::to_string(staffLine) + ": " + c.refusal);
  }
}

// Hands out the golden file up to its index rows, then index rows of one document without end.
class indexFlood : public io::Reader {
 public:
  explicit indexFlood(std::int64_t rows) : rows_(rows) {
    const std::string& g = golden();
    const std::size_t copy = g.find("COPY veltrano_backup.document_index");
    pending_ = g.substr(0, g.find('\n', copy) + 1);
  }
  Result<std::size_t> Read(std::span<char> buf) override {
    // Makes rows only as they are asked for and first erases what was handed out, so the memory
    // measured is not filled by the flood itself.
    while (pending_.size() - pos_ < buf.size() && made_ < rows_) {
      pending_.erase(0, pos_);
      pos_ = 0;
      for (int i = 0; i < 1024 && made_ < rows_; ++i) {
        char row[64];
        // Each row is 25 bytes long, so 4,000,000 of them make 100 MB. The number is padded with
        // zeros to ten digits to keep the rows in ascending text order; otherwise f10 would sort
        // before f9 and the order test would refuse them first.
        const int n = std::snprintf(row, sizeof row, "batches\tb1\tf%010lld\tv\n", static_cast<long long>(made_++));
        pending_.append(row, static_cast<std::size_t>(n));
      }
      peakRSS = std::max(peakRSS, rss());
    }
    if (pos_ == pending_.size()) return Fail(errors::kEOF);
    const std::size_t n = std::min(buf.size(), pending_.size() - pos_);
    pending_.copy(buf.data(), n, pos_);
    pos_ += n;
    handedOut += n;
    return n;
  }
  // Linux reports statm in pages, the resident set as the second number, hence the multiplication
  // by the page size. If the file cannot be read the result is 0.
  static std::int64_t rss() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
  }
  std::int64_t peakRSS = 0;
  std::int64_t handedOut = 0;

 private:
  std::int64_t rows_;
  std::int64_t made_ = 0;
  std::string pending_;
  std::size_t pos_ = 0;
};

TEST(Read, IndexFloodIsRefusedEarly) {
  // A header that declares 2 index rows before 4,000,000 of them (about 100 MB).
  indexFlood in(4000000);
  const std::int64_t before = indexFlood::rss();
  auto h = Read(in, nullptr);
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().Text().find("document counts do not match the header"), std::string::npos) << h.error().Text();
  const std::int64_t growth = std::max<std::int64_t>(0, in.peakRSS - before);
  std::printf("index flood: %lld bytes read, RSS growth %lld KiB\n", static_cast<long long>(in.handedOut),
              static_cast<long long>(growth / 1024));
  // 16 MiB leaves room for the 1 MiB read buffer but not for the 100 MB of rows. The third row
  // already exceeds the declared 2 and lies within the first buffer, so at most two buffers may
  // have been asked for.
  EXPECT_LT(growth, 16 << 20);
  EXPECT_LE(in.handedOut, static_cast<std::int64_t>(2 * kReadBuffer));
}

TEST(Read, ReportingKeepsCauses) {
  // A newer format comes back bare, without a line.
  stringReader v2(replaceOnce(golden(), "(veltrano-sql-backup/1)", "(veltrano-sql-backup/2)"));
  auto h = Read(v2, nullptr);
  ASSERT_FALSE(h);
  EXPECT_TRUE(errors::Is(h.error(), kErrUnsupportedFormat));
  EXPECT_EQ(h.error().Text(), std::string(kErrUnsupportedFormat.Text()) + ": \"veltrano-sql-backup/2\"");

  // A field error stays matchable beside the sentinel.
  stringReader escaped(renew(replaceOnce(golden(), "fill:1", "\\N")));
  h = Read(escaped, nullptr);
  ASSERT_FALSE(h);
  EXPECT_TRUE(errors::Is(h.error(), kErrNotComplete));
  EXPECT_TRUE(errors::Is(h.error(), kErrNotEscaped));

  // The visitor's own error, exactly; two documents were handed on before it.
  recorder r;
  r.failOn = 3;
  stringReader in(golden());
  h = Read(in, &r);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), r.failure);
  // Three and not two, because the recorder keeps the document it refuses. The journal comes after
  // the documents and is never reached.
  EXPECT_EQ(r.docs.size(), 3u);
  EXPECT_TRUE(r.journal.empty());
}

TEST(Read, LineLimitHoldsWhileGathering) {
  stringReader in(golden(), 3);
  auto h = detail::ReadWithLimit(in, nullptr, 40);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), std::string(kErrNotComplete.Text()) + ": line 0: line too long");
  stringReader exact(golden());
  EXPECT_TRUE(detail::ReadWithLimit(exact, nullptr, 4096));
}

TEST(Read, IndexRowsAreBoundedWhateverTheHeaderDeclares) {
  stringReader in(golden());
  // The header declares 2 rows and the file has 2, so only the separate limit of 1 can refuse the
  // second. A limit of 2 below lets the same file pass.
  auto h = detail::ReadWithLimit(in, nullptr, kMaxLineBytes, 1);
  ASSERT_FALSE(h);
  EXPECT_TRUE(errors::Is(h.error(), kErrNotComplete));
  EXPECT_EQ(h.error().Text(), std::string(kErrNotComplete.Text()) + ": line " +
                                  std::to_string(lineOf(golden(), "batches\tb1\torder-number")) +
                                  ": more than 1 index rows");
  stringReader exact(golden());
  EXPECT_TRUE(detail::ReadWithLimit(exact, nullptr, kMaxLineBytes, 2));
}

TEST(Read, AnInputThatMakesNoProgressFails) {
  // Bytes at first, then reads that give neither data nor the end.
  struct stalling : io::Reader {
    // The first read gives all 100 bytes and later ones give 0. The reader uses up those bytes and
    // then makes kMaxEmptyReads further attempts, which gives the 101 reads expected below.
    std::string text = golden().substr(0, 100);
    std::int64_t reads = 0;
    Result<std::size_t> Read(std::span<char> buf) override {
      ++reads;
      const std::size_t n = std::min(buf.size(), text.size());
      text.copy(buf.data(), n);
      text.erase(0, n);
      return n;
    }
  } in;
  auto h = Read(in, nullptr);
  ASSERT_FALSE(h);
  EXPECT_TRUE(errors::Is(h.error(), kErrNoProgress)) << h.error().Text();
  EXPECT_TRUE(errors::Is(h.error(), kErrNotComplete)) << h.error().Text();
  EXPECT_EQ(in.reads, 1 + kMaxEmptyReads);
}

TEST(Read, DroppedCollectionsAreVerifiedAndLeftOut) {
  // A file of an older program that still carried a collection retired since.
  const std::string audit = "prescription-acceptance-audit";
  const std::string times = "\t2\t2025-01-02T03:04:05.000006Z\t2025-01-02T03:04:05.000006Z\tjson\t";
  std::string file = golden();
  // The retired name sorts after batches and before products, so its header line, info row, index
  // row and documents are inserted there. Its index value 9 does not occur in the payload {},
  // which would be refused in a current collection.
  for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"-- documents: 5", "-- documents: 7"},
           {"documents\t5", "documents\t7"},
           {"-- document-index: 2", "-- document-index: 3"},
           {"document-index\t2", "document-index\t3"},
           {"-- collection/products", "-- collection/" + audit + ": 2\n-- collection/products"},
           {"collection/products\t", "collection/" + audit + "\t2\ncollection/products\t"},
           {"batches\tb1\torder-number\t7\n", "batches\tb1\torder-number\t7\n" + audit + "\ta1\trx\t9\n"},
           {"products\tp1\t", audit + "\ta1" + times + "{}\n" + audit + "\ta2" + times + "{}\nproducts\tp1\t"},
       }) {
    file = replaceOnce(file, from, to);
  }
  file = renew(file);
  recorder r;
  stringReader in(file);
  auto h = Read(in, &r);
  ASSERT_TRUE(h) << h.error().Text();
  // The file declares 7 documents and 3 index rows; 2 documents and 1 index row belong to the
  // retired collection and are taken off.
  EXPECT_EQ(h->Documents, 5);
  EXPECT_EQ(h->IndexEntries, 2);
  EXPECT_FALSE(h->Collections.contains(audit));
  EXPECT_EQ(r.docs.size(), 5u);

  // Their rows still count against the header, and their index rows wait for them.
  stringReader fewer(
      renew(replaceOnce(replaceOnce(file, "-- collection/" + audit + ": 2", "-- collection/" + audit + ": 3"),
                        "collection/" + audit + "\t2", "collection/" + audit + "\t3")));
  // The total of 7 documents still holds, so only the comparison by name notices that 3 were
  // declared and 2 are there.
  auto f = Read(fewer, nullptr);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Text().find("collection counts do not match the header"), std::string::npos) << f.error().Text();
  // No document a0 exists, so its index row is still waiting when the documents end.
  stringReader orphan(renew(replaceOnce(file, audit + "\ta1\trx", audit + "\ta0\trx")));
  f = Read(orphan, nullptr);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Text().find("document counts do not match the header"), std::string::npos) << f.error().Text();
}

TEST(Check, ComparesThePharmacy) {
  stringReader in(golden());
  EXPECT_TRUE(Check(in, kPharmacy));
  stringReader other(golden());
  auto h = Check(other, tenant::MustParse("apo-other"));
  ASSERT_FALSE(h);
  // The error comes back bare, without a line number, because the file itself was read without
  // fault.
  EXPECT_EQ(h.error(), kErrOtherPharmacy);
}

}  // namespace
}  // namespace veltrano::store::sqlbackup
