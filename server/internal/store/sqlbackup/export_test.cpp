/*
 * Checks the bytes that Write produces and the refusals of Write and Export, all in memory.
 * memoryWriter stands in for the destination and can run full at a chosen size, while
 * countingStore stands in for the store and counts transactions. One test compares a whole file
 * with its expected text. The others look at the error text, and at what had reached the
 * destination or the store when the call gave up.
 */
#include "server/internal/store/sqlbackup/export.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/panic.h"
#include "server/internal/store/sqlbackup/filetest.h"
#include "server/internal/store/sqlbackup/rules.h"

namespace veltrano::store::sqlbackup {
namespace {

// Keeps what it is given; refuses writes once limit bytes are taken.
class memoryWriter : public io::Writer {
 public:
  explicit memoryWriter(std::size_t limit = SIZE_MAX) : limit_(limit) {}
  Result<std::size_t> Write(std::span<const char> data) override {
    // A write that does not fit is refused whole, with no prefix taken, so text holds complete
    // writes only and its length tells which of them got through.
    if (text.size() + data.size() > limit_) return Fail(kErrFull);
    text.append(data.data(), data.size());
    return data.size();
  }
  std::string text;
  // One shared instance, so that errors::Is can still recognise it after Write has put its own
  // words in front.
  inline static const Error kErrFull = errors::New("disk full");

 private:
  std::size_t limit_;
};

using filetest::sha256Hex;

using filetest::document;
using filetest::entry;

const tenant::ID kPharmacy = tenant::MustParse("apo-golden");

TEST(Write, GoldenFile) {
  // The name as Export passes it: sanitised first, since Write refuses what a comment cannot carry.
  std::string rawName = "Löwen-Apotheke\tam\nMarkt ";
  // The start is 25 bytes long because ö takes two, so 575 letters are added. Cut to 512 bytes,
  // the sanitised name keeps the 25 and 487 of them, which is the number in wantName below.
  rawName += std::string(600 - rawName.size(), 'y');
  ASSERT_EQ(rawName.size(), 600u);
  const std::string name = SanitizeHeaderValue(rawName);

  auto settings = stripSettings(
      R"({"ratio": 1.0, "big": 12345678901234567890123, "note": "<&>", "hub": {"url": "https://hub", "key": "k"}})");
  ASSERT_TRUE(settings) << settings.error().Text();

  Contents c;
  // The documents go in unsorted on purpose. The file must list them by collection and then by id,
  // which makes batches/b1 first and settings last.
  c.Documents.push_back(document(kSettings, "settings", *settings, 7));
  c.Documents.push_back(document(kProducts, "p2", "Blüte\\10\tg", 2));
  // The explicit length keeps the NUL, at which a plain literal would end. NUL forces base64, and
  // the bytes 61 00 62 become YQBi.
  c.Documents.push_back(document(kProducts, "p1", std::string("a\0b", 3)));
  store::PlainDocument batch = document(kBatches, "b1", "{\n  \"n\": 1\n}", 3);
  // The repeated order-number pair must come out as one row, and customer-name must sort before
  // it, so document-index is 2 and not 3.
  batch.Indexes = {{"order-number", "7"}, {"customer-name", "Anna"}, {"order-number", "7"}};
  c.Documents.push_back(batch);
  // This id looks like the line that ends a table's rows. Its backslash is doubled in the file,
  // and by byte order it sorts before p1.
  c.Documents.push_back(document(kProducts, "\\.", "plain"));
  c.Journal.push_back(entry(1, "fill:1", R"({"kind":"fill"})", '\x11', '\x22'));
  // The previous hash repeats the hash of entry 1, which keeps the chain whole. The hash of this
  // last entry becomes journal-head. The empty ref is allowed and leaves two TABs side by side in
  // the row.
  c.Journal.push_back(entry(2, "", "weighed 10 g", '\x22', '\x33'));
  const std::string a(64, 'a'), b(64, 'b');
  // The second {b, "sig-2"} is an exact repeat and is dropped. The other three are sorted by
  // digest and then by signature, so sig-0 comes before sig-1.
  c.Attestations = {{b, "sig-2"}, {a, "sig-1"}, {b, "sig-2"}, {a, "sig-0"}};

  memoryWriter out;
  // The offset changes how the instant is shown, not the instant itself, so the file still says
  // 07:08:09 with Z. The last three digits, 789, lie below the microsecond and are dropped.
  const time::Time created = time::Date(2026, 5, 6, 7, 8, 9, 123456789).WithOffset(7200);
  auto h = Write(&out, "veltrano-server 1.4.0", created, kPharmacy, name, "0123456789abcdef", c);
  ASSERT_TRUE(h) << h.error().Text();

  const std::string wantName = "Löwen-Apotheke am Markt " + std::string(487, 'y');
  const std::string h22 = codec::HexEncode(std::string(32, '\x22')), h33 = codec::HexEncode(std::string(32, '\x33'));
  // Digits below the microsecond are cut, never rounded: 999999999 ns stays .999999 and does not
  // move into the next year, and 1500 ns gives .000001.
  const std::string c1 = "2025-01-02T03:04:05.000006Z", u1 = "2025-12-31T23:59:59.999999Z",
                    j1 = "2025-06-01T08:00:00.000001Z";
  // The text is spelled out here instead of being built from kIntro and kSchema, so a change to
  // those constants shows up as a failure.
  std::string want =
      "-- Veltrano SQL-Sicherung (veltrano-sql-backup/1)\n"
      "-- Diese Datei enthält Gesundheitsdaten im Klartext. Aufbewahren wie Papierakten.\n"
      "-- This file holds health data in clear text. Store it like paper records.\n"
      "-- Lesen ohne Veltrano / reading without Veltrano:\n"
      "--   psql -v ON_ERROR_STOP=1 -d <Datenbank> -f <Datei>   legt das Schema veltrano_backup an.\n"
      "--   Am Ende steht eine SHA-256-Prüfsumme; Veltrano liest nur unveränderte Dateien.\n"
      "--\n";
  // Used twice below, for the comment lines and for the backup_info rows, because both must carry
  // the same pairs in the same order. None of these values needs COPY escaping, so they can be
  // joined as they are.
  const std::vector<std::pair<std::string, std::string>> header = {
      {"format", "veltrano-sql-backup/1"},
      {"program", "veltrano-server 1.4.0"},
      {"created", "2026-05-06T07:08:09.123456Z"},
      {"pharmacy", "apo-golden"},
      {"pharmacy-name", wantName},
      {"master-key-id", "0123456789abcdef"},
      {"documents", "5"},
      {"document-index", "2"},
      {"journal-entries", "2"},
      {"journal-head", h33},
      {"release-attestations", "3"},
      {"collection/batches", "1"},
      {"collection/products", "3"},
      {"collection/settings", "1"},
  };
  for (const auto& [k, v] : header) want.append("-- ").append(k).append(": ").append(v).append("\n");
  want +=
      "SET client_encoding = 'UTF8';\n"
      "SET standard_conforming_strings = on;\n"
      "BEGIN;\n"
      "CREATE SCHEMA veltrano_backup;\n"
      "CREATE TABLE veltrano_backup.backup_info (key text PRIMARY KEY, value text NOT NULL);\n"
      "CREATE TABLE veltrano_backup.documents (collection text NOT NULL, id text NOT NULL, version bigint NOT NULL, "
      "created_at timestamptz NOT NULL, updated_at timestamptz NOT NULL, payload_encoding text NOT NULL, payload text "
      "NOT NULL, PRIMARY KEY (collection, id));\n"
      "CREATE TABLE veltrano_backup.document_index (collection text NOT NULL, id text NOT NULL, field text NOT NULL, "
      "value text NOT NULL);\n"
      "CREATE TABLE veltrano_backup.journal (seq bigint PRIMARY KEY, ref text NOT NULL, created_at timestamptz NOT "
      "NULL, prev_hash text NOT NULL, hash text NOT NULL, payload_encoding text NOT NULL, payload text NOT NULL);\n"
      "CREATE TABLE veltrano_backup.release_attestations (payload_sha256 text NOT NULL, signature text NOT NULL);\n"
      "CREATE VIEW veltrano_backup.documents_json AS SELECT collection, id, version, created_at, updated_at, "
      "payload::jsonb AS payload FROM veltrano_backup.documents WHERE payload_encoding = 'json';\n"
      "CREATE VIEW veltrano_backup.journal_json AS SELECT seq, ref, created_at, prev_hash, hash, payload::jsonb AS "
      "payload FROM veltrano_backup.journal WHERE payload_encoding = 'json';\n"
      "COPY veltrano_backup.backup_info (key, value) FROM stdin;\n";
  for (const auto& [k, v] : header) want.append(k).append("\t").append(v).append("\n");
  want += "\\.\n";
  want +=
      "COPY veltrano_backup.document_index (collection, id, field, value) FROM stdin;\n"
      "batches\tb1\tcustomer-name\tAnna\n"
      "batches\tb1\torder-number\t7\n"
      "\\.\n"
      "COPY veltrano_backup.documents (collection, id, version, created_at, updated_at, payload_encoding, payload) "
      "FROM stdin;\n";
  want += "batches\tb1\t3\t" + c1 + "\t" + u1 + "\tjson\t{\\n  \"n\": 1\\n}\n";
  want += "products\t\\\\.\t1\t" + c1 + "\t" + u1 + "\ttext\tplain\n";
  want += "products\tp1\t1\t" + c1 + "\t" + u1 + "\tbase64\tYQBi\n";
  want += "products\tp2\t2\t" + c1 + "\t" + u1 + "\ttext\tBlüte\\\\10\\tg\n";
  want += "settings\tsettings\t7\t" + c1 + "\t" + u1 +
          "\tjson\t{\"big\":12345678901234567890123,\"hub\":{\"url\":\"https://hub\"},"
          "\"note\":\"\\\\u003c\\\\u0026\\\\u003e\",\"ratio\":1.0}\n";
  want += "\\.\n";
  want +=
      "COPY veltrano_backup.journal (seq, ref, created_at, prev_hash, hash, payload_encoding, payload) FROM stdin;\n";
  want += "1\tfill:1\t" + j1 + "\t" + codec::HexEncode(std::string(32, '\x11')) + "\t" + h22 +
          "\tjson\t{\"kind\":\"fill\"}\n";
  want += "2\t\t" + j1 + "\t" + h22 + "\t" + h33 + "\ttext\tweighed 10 g\n";
  want += "\\.\n";
  want += "COPY veltrano_backup.release_attestations (payload_sha256, signature) FROM stdin;\n";
  want += a + "\tsig-0\n" + a + "\tsig-1\n" + b + "\tsig-2\n";
  want += "\\.\nCOMMIT;\n";
  // The digest covers all bytes before its own line, including the LF after COMMIT. The right side
  // is computed from want before anything is appended to it.
  want += "-- sha256: " + sha256Hex(want) + "\n";
  EXPECT_EQ(out.text, want);

  // The returned header holds the instant as the file can express it, not the finer one that was
  // passed in.
  EXPECT_EQ(h->CreatedAt, created.TruncateMicro());
  EXPECT_EQ(h->PharmacyName, wantName);
  EXPECT_EQ(h->IndexEntries, 2);
  EXPECT_EQ(h->Attestations.size(), 3u);
  EXPECT_TRUE(h->consistent());
}

// With nothing to store, the header lines and COPY blocks are still written: counts are 0, and an
// empty value leaves the space after the colon.
TEST(Write, EmptyPharmacy) {
  memoryWriter out;
  auto h = Write(&out, "veltrano-server 1.4.0", time::Date(2026, 1, 1), kPharmacy, "", "", Contents{});
  ASSERT_TRUE(h) << h.error().Text();
  // The last two parts span the end of one table and the start of the next, which shows that no
  // row stands between them.
  for (std::string part :
       {"\n-- documents: 0\n", "\n-- document-index: 0\n", "\n-- journal-entries: 0\n", "\n-- journal-head: \n",
        "\n-- master-key-id: \n", "\njournal-head\t\n", "FROM stdin;\n\\.\nCOPY veltrano_backup.documents",
        "payload_encoding, payload) FROM stdin;\n\\.\nCOPY veltrano_backup.release_attestations"}) {
    EXPECT_NE(out.text.find(part), std::string::npos) << part;
  }
  // The slash matters here, since the word collection alone also occurs in the table definitions.
  EXPECT_EQ(out.text.find("collection/"), std::string::npos);
}

// Each case has one defect and must fail with its own message before a single byte reaches the
// destination.
TEST(Write, Refusals) {
  const std::string digest(64, 'a');
  struct Case {
    std::string name, pharmacyName, want;
    Contents contents;
  };
  std::vector<Case> cases;
  {
    Contents c;
    // The two p1 documents are not neighbours, so a check that compared only adjacent input would
    // miss them.
    c.Documents = {document(kProducts, "p1", "{}"), document(kBatches, "b1", "{}"), document(kProducts, "p1", "{}")};
    cases.push_back({"repeated id", "Apotheke", "sqlbackup: products/p1 appears twice", c});
  }
  {
    Contents c;
    // The hashes link up across all three entries, so the jump from 2 to 4 is the only possible
    // reason for the refusal.
    c.Journal = {entry(1, "", "a", 1, 2), entry(2, "", "b", 2, 3), entry(4, "", "c", 3, 4)};
    cases.push_back({"gap in the protocol", "Apotheke", "sqlbackup: protocol entry 4 is out of sequence", c});
  }
  {
    Contents c;
    // The first attestation is well formed. The second differs from it only in the case of its
    // digits, which is enough to refuse it.
    c.Attestations = {{digest, "sig"}, {std::string(64, 'A'), "sig"}};
    cases.push_back({"upper-case digest", "Apotheke", "sqlbackup: malformed release attestation", c});
  }
  {
    Contents c;
    c.Attestations = {{digest, " sig"}};
    cases.push_back({"signature with a leading space", "Apotheke", "sqlbackup: malformed release attestation", c});
  }
  // Write does not sanitise the name itself. It fails on what SanitizeHeaderValue would have
  // turned into a space.
  cases.push_back({"raw name with a TAB", "Apotheke\tam Markt",
                   "sqlbackup: header pharmacy-name holds a character a comment line cannot carry", Contents{}});
  {
    Contents c;
    c.Documents = {document(Collection("plugin.unknown.rows"), "x", "{}")};
    cases.push_back({"undeclared collection", "Apotheke", "store: unknown collection: \"plugin.unknown.rows\"", c});
  }
  for (const auto& c : cases) {
    memoryWriter out;
    auto h = Write(&out, "veltrano-server", time::Date(2026, 1, 1), kPharmacy, c.pharmacyName, "", c.contents);
    ASSERT_FALSE(h) << c.name;
    EXPECT_EQ(h.error().Text(), c.want) << c.name;
    EXPECT_TRUE(out.text.empty()) << c.name;
  }
  auto none = Write(nullptr, "veltrano-server", time::Date(2026, 1, 1), kPharmacy, "", "", Contents{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "sqlbackup: nowhere to write");
}

TEST(Write, RefusingDestinationLeavesNoDigest) {
  Contents c;
  // More than the buffer holds, so that the refusal comes while rows are written.
  c.Documents = {document(kProducts, "big", std::string(700000, 'x'))};
  // None of these limits has room for the 700000-byte payload. They stop the file at its first
  // byte, early on, and in the middle of the row data.
  for (std::size_t limit : {std::size_t{0}, std::size_t{1000}, std::size_t{300000}}) {
    memoryWriter out(limit);
    auto h = Write(&out, "veltrano-server", time::Date(2026, 1, 1), kPharmacy, "", "", c);
    ASSERT_FALSE(h) << limit;
    EXPECT_TRUE(errors::Is(h.error(), memoryWriter::kErrFull)) << limit;
    EXPECT_EQ(h.error().Text(), "sqlbackup: write: disk full") << limit;
    EXPECT_EQ(out.text.find("-- sha256: "), std::string::npos) << limit;
  }
  // Everything but the digest line fits.
  memoryWriter whole;
  ASSERT_TRUE(Write(&whole, "veltrano-server", time::Date(2026, 1, 1), kPharmacy, "", "", c));
  // One byte too few for the whole file. As memoryWriter refuses whole writes, the digest line is
  // lost completely and not merely its last byte.
  memoryWriter noDigest(whole.text.size() - 1);
  auto h = Write(&noDigest, "veltrano-server", time::Date(2026, 1, 1), kPharmacy, "", "", c);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "sqlbackup: write the digest: disk full");
  // What remains runs through COMMIT. Only the missing digest line tells it from a finished
  // backup.
  EXPECT_EQ(noDigest.text, whole.text.substr(0, whole.text.rfind("-- sha256: ")));
}

// A store that only counts its transactions.
class countingStore : public store::Store {
 public:
  // Panics so that an Export that reached for documents or the journal of this store would end the
  // test at once.
  store::Documents& Documents() override { Panicf("countingStore: no documents"); }
  store::Journal& Journal() override { Panicf("countingStore: no journal"); }
  Error InTx(const Context&, const TxFunc& fn) override {
    // Counted before fn runs, so a transaction whose body fails is counted too. The last check of
    // the test below relies on that.
    ++transactions;
    // The store passes itself as the transaction, so the body meets a store that offers no plain
    // rows.
    return fn(*this);
  }
  Error Migrate(const Context&) override { return Error(); }
  Error Close() override { return Error(); }
  int transactions = 0;
};

TEST(Export, RefusedBeforeAnyTransaction) {
  memoryWriter out;
  countingStore s;
  struct Case {
    store::Store* store;
    io::Writer* destination;
    tenant::ID pharmacy;
    std::string want;
  };
  // The empty scope and the platform scope are refused with different messages, so the two checks
  // can be told apart. The other fields of Source keep their defaults, as no case gets far enough
  // to need them.
  const std::vector<Case> cases = {
      {nullptr, &out, kPharmacy, "sqlbackup: nothing to export or nowhere to write"},
      {&s, nullptr, kPharmacy, "sqlbackup: nothing to export or nowhere to write"},
      {&s, &out, tenant::ID(), "store: missing tenant scope"},
      {&s, &out, tenant::PlatformScope, "sqlbackup: the platform scope is not a pharmacy"},
  };
  for (const auto& c : cases) {
    Source src;
    src.Pharmacy = c.pharmacy;
    auto h = Export(Context(), c.store, c.destination, src);
    ASSERT_FALSE(h) << c.want;
    EXPECT_EQ(h.error().Text(), c.want);
  }
  // The counter adds up over all four cases, so zero clears each of them. The call below then
  // brings it to exactly one.
  EXPECT_EQ(s.transactions, 0);
  EXPECT_TRUE(out.text.empty());
  // A store without plain rows is refused inside the transaction.
  Source src;
  src.Pharmacy = kPharmacy;
  auto h = Export(Context(), &s, &out, src);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "sqlbackup: this storage backend cannot hand out its rows");
  EXPECT_EQ(s.transactions, 1);
}

}  // namespace
}  // namespace veltrano::store::sqlbackup
