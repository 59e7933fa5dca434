// Export and the settings merge against the PostgreSQL server of scripts/test, and a written file run
// through psql.
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/codec.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/sqlbackup/export.h"
#include "server/internal/store/sqlbackup/filetest.h"
#include "server/internal/store/sqlbackup/rules.h"

// Used by runPsql to hand the child a changed copy of this process's environment.
extern char** environ;

namespace veltrano::store::sqlbackup {
namespace {

using filetest::stringWriter;

// The rows of each COPY block of a file, fields unescaped, by table name.
std::map<std::string, std::vector<std::vector<std::string>>> copyRows(const std::string& file) {
  std::map<std::string, std::vector<std::vector<std::string>>> out;
  std::string table;
  std::size_t pos = 0;
  while (pos < file.size()) {
    // Takes a file whose last line ends in a newline, as pos moves on from the newline found.
    // Newlines inside values are escaped, so one line is one row.
    const std::size_t end = file.find('\n', pos);
    const std::string line = file.substr(pos, end - pos);
    pos = end + 1;
    // The prefix is 21 characters long, so the table name runs from there to the next space.
    if (line.starts_with("COPY veltrano_backup.")) {
      table = line.substr(21, line.find(' ', 21) - 21);
      // Makes an entry even for a block without rows, so an empty table can be told from a missing
      // one.
      out[table];
    } else if (line == "\\.") {
      // The end mark is compared before unescaping. A value that is itself "\." stands in the file
      // with its backslash doubled and does not end the block.
      table.clear();
    } else if (!table.empty()) {
      std::vector<std::string> fields;
      std::size_t from = 0;
      for (;;) {
        // Splitting comes before unescaping: a tab inside a value is written as a backslash and a
        // t, so a raw tab can only separate fields.
        const std::size_t tab = line.find('\t', from);
        auto f = unescapeCopy(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        EXPECT_TRUE(f) << line;
        // A field that fails to unescape is kept as an empty one, so the columns after it hold
        // their positions.
        fields.push_back(f ? *f : "");
        if (tab == std::string::npos) break;
        from = tab + 1;
      }
      out[table].push_back(std::move(fields));
    }
  }
  return out;
}

// Every secret starts with SECRET, so one search of the output finds a leak of any of them. The
// ratio 1.0 shows whether a number keeps its spelling when the settings are written anew.
const std::string kSettingsPayload =
    R"({"pharmacy":{"name":"Apotheke am Markt"},"hub":{"url":"https://hub","key":"SECRET-hub"},)"
    R"("printAgents":[{"id":"p1","url":"https://p1","token":"SECRET-p1"}],"ratio":1.0,)"
    R"("users":[{"id":"u1","pinHash":"SECRET-u1"}]})";

// Opens the application's store on a migrated database for each test. Tests take a fresh tenant
// for their data, so the rows of one do not show up in the export of another.
class SqlBackupPg : public store::postgres::fixture::MigratedTest {
 protected:
  void SetUp() override {
    MigratedTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // asked for here before a store is opened.
    if (IsSkipped() || HasFatalFailure()) return;
    store_ = OpenApp();
    ASSERT_TRUE(store_);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a SetUp that stopped early, when store_ is still null.
    if (store_) (void)store_->Close();
  }

  // A failed assertion leaves this helper, not the test that called it; the test is still marked
  // as failed.
  void Put(const tenant::ID& t, const Collection& c, std::string id, std::string payload,
           std::vector<IndexEntry> indexes = {}) {
    auto r =
        store_->Documents().Put(Context(), t, c, PutRequest{std::move(id), std::move(payload), std::move(indexes), -1});
    ASSERT_TRUE(r) << r.error().Text();
  }

  // A pharmacy with carried and uncarried records, secrets and a protocol.
  void Seed(const tenant::ID& t) {
    // Of the nine documents written here six are carried. The connection, the claim with a suffix
    // and the order cache entry must stay out of the file.
    Put(t, kSettings, "settings", kSettingsPayload);
    Put(t, kSettings, "zerediva-connection", R"({"session":"SECRET-session"})");
    Put(t, kStations, "workstation-claim:x", R"({"device":"d1"})");
    // Differs from the record before it by the missing colon and suffix, and is carried. A rule
    // that matched the bare word would drop it too.
    Put(t, kStations, "workstation-claim", R"({"room":"Labor"})");
    Put(t, kStaff, "anna", R"({"username":"anna.m","pinHash":"SECRET-pin","positions":["pta"]})",
        {{"username", "anna.m"}});
    Put(t, kOrderCache, "o1", R"({"patient":"Erika"})");
    Put(t, kBatches, "b1", R"({"orderNumber":"A-7","note":"Zeile 1\nZeile\t2 \\ Ende"})", {{"order-number", "A-7"}});
    // Text that would be SQL, were the COPY block to end early.
    Put(t, kProducts, "p1", "x\n\\.\nCREATE TABLE public.injected (x int);\n");
    // The explicit length of 8 takes in the NUL and the final 0xff, so this payload can only
    // travel as base64.
    Put(t, kProducts, "p2", std::string("bin\0ary\xff", 8));
    // Both entries share one reference, but just the first payload is JSON, which the count on
    // journal_json relies on.
    for (std::string payload : {R"({"kind":"fill","n":1})", "weighed 10 g"}) {
      auto e = store_->Journal().Append(Context(), t, "fill:7", payload);
      ASSERT_TRUE(e) << e.error().Text();
    }
  }

  Source SourceFor(const tenant::ID& t) {
    Source src;
    src.Pharmacy = t;
    // The tab cannot stand in a header line; the export is expected to turn it into a space.
    src.PharmacyName = "Apotheke\tam Markt";
    src.Program = "veltrano-server 1.4.0";
    src.MasterKeyID = "0123456789abcdef";
    src.Now = time::Date(2026, 2, 3, 4, 5, 6, 7890123);
    // The tenant is captured by value because the callback runs during Export, after this function
    // has returned. It gives the same attestation twice, and the file must hold it once.
    src.Attest = [t](const Context& ctx, store::Store& tx) -> Result<std::vector<Attestation>> {
      // Runs inside the export's transaction, on its store.
      auto s = tx.Documents().Get(ctx, t, kSettings, "settings");
      if (!s) return Fail(s.error());
      return std::vector<Attestation>{{std::string(64, 'c'), "sig"}, {std::string(64, 'c'), "sig"}};
    };
    return src;
  }

  std::shared_ptr<store::postgres::Store> store_;
};

TEST_F(SqlBackupPg, ExportCarriesExactlyTheCarriedRows) {
  const tenant::ID t = FreshTenant();
  Seed(t);
  stringWriter out;
  auto h = Export(Context(), store_.get(), &out, SourceFor(t));
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->PharmacyName, "Apotheke am Markt");
  // The index entries of the carried staff and batch records make the 2 in the next check.
  EXPECT_EQ(h->Documents, 6);
  EXPECT_EQ(h->IndexEntries, 2);
  EXPECT_EQ(h->JournalEntries, 2);
  EXPECT_EQ(h->Attestations.size(), 1u);
  const std::map<std::string, std::int64_t> collections = {
      {"batches", 1}, {"products", 2}, {"settings", 1}, {"staff", 1}, {"stations", 1}};
  EXPECT_EQ(h->Collections, collections);
  EXPECT_EQ(out.text.find("SECRET"), std::string::npos);

  auto rows = copyRows(out.text);
  std::vector<std::string> docs;
  // Columns 0 to 2 are collection, ID and version, 5 and 6 the encoding and the payload. The times
  // in 3 and 4 are compared in the psql test, against the store's own values.
  for (const auto& r : rows["documents"]) {
    ASSERT_EQ(r.size(), 7u);
    auto payload = decodePayload(r[5], r[6]);
    ASSERT_TRUE(payload) << r[5] << " " << r[6];
    docs.push_back(r[0] + "/" + r[1] + " " + r[2] + " " + r[5] + " " + *payload);
  }
  // Stripping writes the settings anew: members come out sorted, the hub key, the token and the
  // PIN hash are gone, and 1.0 is still 1.0. The batch keeps its member order, since nothing is
  // taken out of it.
  const std::string settingsRow =
      R"(settings/settings 1 json {"hub":{"url":"https://hub"},"pharmacy":{"name":"Apotheke am Markt"},)"
      R"("printAgents":[{"id":"p1","url":"https://p1"}],"ratio":1.0,"users":[{"id":"u1"}]})";
  // Rows are expected by collection and then by ID, not in the order Seed wrote them.
  const std::vector<std::string> wantDocs = {
      R"(batches/b1 1 json {"orderNumber":"A-7","note":"Zeile 1\nZeile\t2 \\ Ende"})",
      "products/p1 1 text x\n\\.\nCREATE TABLE public.injected (x int);\n",
      "products/p2 1 base64 " + std::string("bin\0ary\xff", 8),
      settingsRow,
      R"(staff/anna 1 json {"positions":["pta"],"username":"anna.m"})",
      R"(stations/workstation-claim 1 json {"room":"Labor"})",
  };
  EXPECT_EQ(docs, wantDocs);
  const std::vector<std::vector<std::string>> wantIndex = {{"batches", "b1", "order-number", "A-7"},
                                                           {"staff", "anna", "username", "anna.m"}};
  EXPECT_EQ(rows["document_index"], wantIndex);

  // The live journal is the reference, so the chain of hashes must reach the file unchanged and
  // not be computed anew.
  auto entries = store_->Journal().Read(Context(), t, 0, 10);
  ASSERT_TRUE(entries) << entries.error().Text();
  ASSERT_EQ(entries->size(), 2u);
  ASSERT_EQ(rows["journal"].size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& r = rows["journal"][i];
    const auto& e = (*entries)[i];
    EXPECT_EQ(r[0], std::to_string(e.Seq));
    EXPECT_EQ(r[1], "fill:7");
    EXPECT_EQ(r[2], formatInstant(e.CreatedAt));
    EXPECT_EQ(r[3], codec::HexEncode(e.PrevHash));
    EXPECT_EQ(r[4], codec::HexEncode(e.Hash));
    EXPECT_EQ(*decodePayload(r[5], r[6]), e.Payload);
  }
  // The head in the header is the hash of the last entry, which ties the header to the end of the
  // journal.
  EXPECT_EQ(h->JournalHead, codec::HexEncode(entries->back().Hash));
  EXPECT_EQ(rows["release_attestations"], (std::vector<std::vector<std::string>>{{std::string(64, 'c'), "sig"}}));
  // Eleven fixed header keys and one row for each of the five collections give 16.
  EXPECT_EQ(rows["backup_info"].size(), 11u + collections.size());
}

TEST_F(SqlBackupPg, ExportFailsOnSettingsThatAreNoObject) {
  const tenant::ID t = FreshTenant();
  Put(t, kSettings, "settings", R"(["not","an","object"])");
  stringWriter out;
  auto h = Export(Context(), store_.get(), &out, SourceFor(t));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "sqlbackup: strip settings/settings: not a JSON object");
  // The failure must come before the first byte is written, so no partial file is left that could
  // pass for a backup.
  EXPECT_TRUE(out.text.empty());
}

// Runs psql on a file as the superuser, the password in its environment only.
int runPsql(const storetest::Server& s, const std::string& dbname, const std::string& path) {
  const std::string conn =
      "host=" + s.host + " port=" + s.port + " user=" + s.superuser.user + " dbname=" + dbname + " sslmode=disable";
  // -X keeps a personal psqlrc from changing the run. Without ON_ERROR_STOP psql would go on after
  // a failed statement and still exit with 0, and the test would miss it.
  std::vector<std::string> args = {"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", conn, "-f", path};
  std::vector<char*> argv;
  // The pointers reach into the strings of args, so args must not change or go away before the
  // spawn. The list ends with a null pointer, as exec expects.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  // An inherited PGPASSWORD is left out, so the one appended below is the sole entry of that name.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("PGPASSWORD=")) env.emplace_back(*e);
  }
  env.push_back("PGPASSWORD=" + s.superuser.password);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns its error number directly and does not report through errno, so any value
  // but 0 means that no child has to be waited for.
  if (posix_spawnp(&pid, "psql", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A psql ended by a signal has no exit status and counts as -1, so it cannot look like success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SqlBackupPg, PsqlLoadsTheFileIntoItsTables) {
  const tenant::ID t = FreshTenant();
  Seed(t);
  stringWriter out;
  auto h = Export(Context(), store_.get(), &out, SourceFor(t));
  ASSERT_TRUE(h) << h.error().Text();

  // mkstemp writes the chosen name over the X characters, so this has to be a writable array.
  char path[] = "/tmp/vt-sqlbackup-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, out.text.data(), out.text.size()), static_cast<ssize_t>(out.text.size()));
  ::close(fd);
  // The file is loaded into a database of its own, apart from the migrated one, so the table count
  // at the end sees what the file created.
  auto scratch = storetest::TempDatabase::Create(server(), "vt_sqlbackup");
  ASSERT_TRUE(scratch) << scratch.error().Text();
  // The result is held until the file has been removed, so a failed load leaves nothing in /tmp.
  const int rc = runPsql(server(), (*scratch)->name(), path);
  (void)std::remove(path);
  ASSERT_EQ(rc, 0);

  const auto query = [&](const std::string& sql) {
    auto v = storetest::AdminQuery(server(), (*scratch)->name(), sql);
    EXPECT_TRUE(v) << v.error().Text();
    // A failed query has already been reported; the empty text lets the remaining checks run.
    return v ? *v : "";
  };
  // The plain values the store holds, after the backup's rules.
  struct plainRows : store::PlainSink {
    Error Document(const PlainDocument& d) override {
      // Prepare can fail, leave a document out by returning an empty optional, or return it
      // stripped. The expected rows thus follow the same rules as the export.
      auto p = Prepare(d);
      if (!p) return p.error();
      if (*p) docs.push_back(std::move(**p));
      return Error();
    }
    Error JournalEntry(const store::JournalEntry& e) override {
      entries.push_back(e);
      return Error();
    }
    std::vector<PlainDocument> docs;
    std::vector<store::JournalEntry> entries;
  } plain;
  // An Error is true when it holds a failure, so ASSERT_FALSE expects success.
  ASSERT_FALSE(store_->ExportPlain(Context(), t, plain));

  std::string wantDocs;
  // Builds the text the query below must return, one line per document, so the store has to
  // deliver documents in the order of its ORDER BY. Payloads are compared as hex because some hold
  // newlines or a NUL, and times as whole microseconds, the precision of the file.
  for (const auto& d : plain.docs) {
    if (!wantDocs.empty()) wantDocs += "\n";
    wantDocs += d.Collection.String() + "|" + d.ID + "|" + std::to_string(d.Version) + "|" +
                std::to_string(d.CreatedAt.UnixMicro()) + "|" + std::to_string(d.UpdatedAt.UnixMicro()) + "|" +
                codec::HexEncode(d.Payload);
  }
  // Payloads come back to their bytes through their encoding.
  EXPECT_EQ(query("SELECT string_agg(collection || '|' || id || '|' || version || '|' || "
                  "(extract(epoch FROM created_at) * 1000000)::bigint || '|' || "
                  "(extract(epoch FROM updated_at) * 1000000)::bigint || '|' || "
                  "encode(CASE payload_encoding WHEN 'base64' THEN decode(payload, 'base64') "
                  "ELSE convert_to(payload, 'UTF8') END, 'hex'), E'\\n' ORDER BY collection, id) "
                  "FROM veltrano_backup.documents"),
            wantDocs);
  // Journal payloads are compared as they are, since both seeded ones are a single line of plain
  // text.
  std::string wantJournal;
  for (const auto& e : plain.entries) {
    if (!wantJournal.empty()) wantJournal += "\n";
    wantJournal += std::to_string(e.Seq) + "|" + e.Ref + "|" + std::to_string(e.CreatedAt.UnixMicro()) + "|" +
                   codec::HexEncode(e.PrevHash) + "|" + codec::HexEncode(e.Hash) + "|" + e.Payload;
  }
  EXPECT_EQ(query("SELECT string_agg(seq || '|' || ref || '|' || (extract(epoch FROM created_at) * 1000000)::bigint "
                  "|| '|' || prev_hash || '|' || hash || '|' || payload, E'\\n' ORDER BY seq) "
                  "FROM veltrano_backup.journal"),
            wantJournal);
  EXPECT_EQ(query("SELECT string_agg(collection || '|' || id || '|' || field || '|' || value, ',' "
                  "ORDER BY collection, id, field) FROM veltrano_backup.document_index"),
            "batches|b1|order-number|A-7,staff|anna|username|anna.m");
  // The tab of SourceFor has become a space in the loaded table too, not just in the returned
  // header.
  EXPECT_EQ(query("SELECT value FROM veltrano_backup.backup_info WHERE key = 'pharmacy-name'"), "Apotheke am Markt");
  EXPECT_EQ(query("SELECT count(*) FROM veltrano_backup.backup_info"), "16");
  EXPECT_EQ(query("SELECT payload_sha256 || '|' || signature FROM veltrano_backup.release_attestations"),
            std::string(64, 'c') + "|sig");
  EXPECT_EQ(query("SELECT payload->>'orderNumber' FROM veltrano_backup.documents_json WHERE id = 'b1'"), "A-7");
  // The journal has two entries, but "weighed 10 g" is not JSON and does not appear here.
  EXPECT_EQ(query("SELECT count(*) FROM veltrano_backup.journal_json"), "1");
  // Nothing outside the COPY blocks ran as a command.
  EXPECT_EQ(query("SELECT coalesce(to_regclass('public.injected')::text, 'none')"), "none");
  // The five are backup_info, documents, document_index, journal and release_attestations.
  // pg_tables lists no views, so documents_json and journal_json do not count.
  EXPECT_EQ(query("SELECT count(*) FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', 'information_schema')"), "5");
}

// A store whose documents view moves the settings on after each read, within the same transaction: the
// write that follows then meets a document that is no longer at the version read.
class movingSettings : public store::Store, public store::Documents {
 public:
  // Keeps a reference, so the wrapped store must outlive this object.
  explicit movingSettings(store::Store& inner) : inner_(inner) {}
  // Returns the object itself, which puts Get below in the path of each read made through this
  // store.
  store::Documents& Documents() override { return *this; }
  store::Journal& Journal() override { return inner_.Journal(); }
  // The callback gets the inner store and not this wrapper, so the test wraps the transaction's
  // store inside the callback.
  Error InTx(const Context& ctx, const TxFunc& fn) override { return inner_.InTx(ctx, fn); }
  Error Migrate(const Context& ctx) override { return inner_.Migrate(ctx); }
  // Does nothing, as the wrapped store belongs to the caller.
  Error Close() override { return Error(); }

  Result<Record> Get(const Context& ctx, const tenant::ID& t, const Collection& c, std::string_view id) override {
    auto r = inner_.Documents().Get(ctx, t, c, id);
    if (r) {
      // Writes the same payload back against the version just read, which raises the version
      // alone. The caller still gets the record from before, so its next write names a version
      // that has passed.
      auto moved = inner_.Documents().Put(ctx, t, c, PutRequest{std::string(id), r->Payload, {}, r->Version});
      if (!moved) return Fail(moved.error());
    }
    return r;
  }
  Result<std::map<std::string, Record>> GetMany(const Context& ctx, const tenant::ID& t, const Collection& c,
                                                const std::vector<std::string>& ids) override {
    return inner_.Documents().GetMany(ctx, t, c, ids);
  }
  Result<Record> Put(const Context& ctx, const tenant::ID& t, const Collection& c, const PutRequest& req) override {
    return inner_.Documents().Put(ctx, t, c, req);
  }
  Error Delete(const Context& ctx, const tenant::ID& t, const Collection& c, std::string_view id) override {
    return inner_.Documents().Delete(ctx, t, c, id);
  }
  Result<Page> List(const Context& ctx, const tenant::ID& t, const Collection& c, const ListQuery& q) override {
    return inner_.Documents().List(ctx, t, c, q);
  }
  Result<std::vector<Record>> FindByIndex(const Context& ctx, const tenant::ID& t, const Collection& c,
                                          std::string_view field, std::string_view value) override {
    return inner_.Documents().FindByIndex(ctx, t, c, field, value);
  }

 private:
  store::Store& inner_;
};

TEST_F(SqlBackupPg, MergeSettings) {
  // The backup side goes through the same stripping as an export, so the merge sees settings
  // without secrets but still with the hub's address.
  auto stripped = stripSettings(kSettingsPayload);
  ASSERT_TRUE(stripped);
  store::PlainDocument backup;
  backup.Collection = kSettings;
  backup.ID = "settings";
  backup.Payload = *stripped;
  backup.Version = 9;

  // Each merge runs in a transaction of its own, so a failed one must leave the target as it was.
  const auto merge = [&](const tenant::ID& t, const std::optional<store::PlainDocument>& b) {
    return store_->InTx(Context(), [&](store::Store& tx) { return mergeSettings(Context(), tx, t, b); });
  };
  const auto settingsOf = [&](const tenant::ID& t) {
    auto r = store_->Documents().Get(Context(), t, kSettings, "settings");
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Payload : "";
  };

  // Without settings in the target, the backup's stand as they are, but for the installation's members.
  const tenant::ID empty = FreshTenant();
  ASSERT_FALSE(merge(empty, backup));
  // The hub and the print agents are missing although the target had none of its own: a restored
  // pharmacy must not take over the connections of another installation.
  EXPECT_EQ(settingsOf(empty), R"({"pharmacy":{"name":"Apotheke am Markt"},"ratio":1.0,"users":[{"id":"u1"}]})");
  // Without a settings document in the backup, nothing is written.
  const tenant::ID none = FreshTenant();
  ASSERT_FALSE(merge(none, std::nullopt));
  EXPECT_TRUE(errors::Is(store_->Documents().Get(Context(), none, kSettings, "settings").error(), kErrNotFound));

  // The target's installation members win; those it lacks go; users are joined.
  const tenant::ID withHub = FreshTenant();
  // Covers each outcome at once. The hub and the tool password hash stay, the theme goes because
  // the backup lacks it, and the backup's print agents are not taken over. The user u0 stays, and
  // for u1, present on both sides, the target's entry wins.
  Put(withHub, kSettings, "settings",
      R"({"hub":{"url":"https://target-hub","key":"target-key"},"toolPasswordHash":"target-hash",)"
      R"("theme":"dark","users":[{"id":"u0"},{"id":"u1","name":"target"}]})");
  ASSERT_FALSE(merge(withHub, backup));
  EXPECT_EQ(settingsOf(withHub),
            R"({"hub":{"url":"https://target-hub","key":"target-key"},"pharmacy":{"name":"Apotheke am Markt"},)"
            R"("ratio":1.0,"toolPasswordHash":"target-hash","users":[{"id":"u0"},{"id":"u1","name":"target"}]})");

  const tenant::ID withoutHub = FreshTenant();
  // A member that does not belong to the installation comes from the backup, so the name "old" is
  // replaced.
  Put(withoutHub, kSettings, "settings", R"({"pharmacy":{"name":"old"}})");
  ASSERT_FALSE(merge(withoutHub, backup));
  EXPECT_EQ(settingsOf(withoutHub), R"({"pharmacy":{"name":"Apotheke am Markt"},"ratio":1.0,"users":[{"id":"u1"}]})");

  // A change between the read and the write fails the merge.
  const tenant::ID moving = FreshTenant();
  Put(moving, kSettings, "settings", R"({"theme":"light"})");
  // The wrapper moves the settings on inside the merge's own transaction, so the conflict arises
  // on every run and needs no second connection or timing.
  Error err = store_->InTx(Context(), [&](store::Store& tx) {
    movingSettings m(tx);
    return mergeSettings(Context(), m, moving, backup);
  });
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, kErrVersionConflict)) << err.Text();
  // The settings are not replaced by the backup's after the conflict.
  EXPECT_EQ(settingsOf(moving), R"({"theme":"light"})");

  // Settings that are no object, in the backup (whether or not the target has settings) or in the target.
  const tenant::ID target = FreshTenant(), bare = FreshTenant();
  Put(target, kSettings, "settings", R"({"theme":"light"})");
  // Valid JSON of another type and JSON that breaks off must give the same error.
  for (const char* payload : {"null", "[1]", "7", "{"}) {
    SCOPED_TRACE(payload);
    store::PlainDocument list = backup;
    list.Payload = payload;
    // The backup is checked even when the target has no settings to merge with; otherwise a bare
    // target would take the bad payload as it stands.
    for (const tenant::ID& t : {target, bare}) {
      err = merge(t, list);
      EXPECT_TRUE(errors::Is(err, kErrNotComplete)) << err.Text();
      EXPECT_EQ(err.Text(), "sqlbackup: not a complete, unchanged Veltrano SQL backup: the settings are not an object");
    }
  }
  EXPECT_EQ(settingsOf(target), R"({"theme":"light"})");
  // The failed merges must not have created a settings document either.
  EXPECT_TRUE(errors::Is(store_->Documents().Get(Context(), bare, kSettings, "settings").error(), kErrNotFound));
  const tenant::ID broken = FreshTenant();
  // Here the backup is sound and the target is not, so the message names the current settings and
  // does not call the backup incomplete.
  Put(broken, kSettings, "settings", "[1]");
  EXPECT_EQ(merge(broken, backup).Text(), "sqlbackup: the current settings are not an object");
}

}  // namespace
}  // namespace veltrano::store::sqlbackup
