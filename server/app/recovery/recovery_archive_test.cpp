// The recovery proofs: the canonical stream against its golden digest, the archive's per-pass limits
// through lowered limits, the digest of a private file up to 1 GiB, the master-key and scope checks, and
// the store fingerprint over the PostgreSQL server of scripts/test.
#include "server/app/recovery/recovery_archive.h"

#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/codec.h"
#include "server/app/common/native_tempdir_test.h"
#include "server/app/common/native_testhome_test.h"
#include "server/app/recovery/recovery_dump_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/testdir.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

using testing::makeTempDir;
using testing::writeFile;

// Digests travel as raw 32-byte strings; hex makes them comparable with the literals below and
// readable in failure messages.
std::string hex(const std::string& digest) { return codec::HexEncode(digest); }

// Hashes through sha256Sum itself, so an expectation built with it shares the hash code under
// test. Only the literal digests in GoldenStream tie that code to a fixed outside value.
std::string sha(std::string_view text) {
  sha256Sum s;
  s.add(text);
  return hex(s.sum());
}

// Pins the stream twice, as text and as a digest. Any change to field order, escaping, number form
// or time form alters every fingerprint, and the text comparison shows which line moved.
TEST(CanonicalLines, GoldenStream) {
  std::string stream;
  canonicalLineWriter w([&](std::string_view line) { stream += line; });
  // The expected line shows 12:00:00Z for the created time, so the shift by 3600 seconds changes
  // only how the instant is shown, not the instant.
  const time::Time at = time::Date(2026, 3, 10, 12, 0, 0);
  w.scope(tenant::PlatformScope);
  // The time of the second comes with an offset: the stream is in UTC.
  w.document("settings", "backup-secondary-folder", std::string_view(R"({"version":1,"path":""})"), 1,
             at.WithOffset(3600), time::Date(2026, 3, 10, 12, 0, 0, 500000000));
  // Keeps the stream as it stands after one scope and one document, for the last comparison of
  // this test.
  const std::string scopes = stream;
  w.scope(tenant::MustParse("pharmacy-1"));
  w.index("batches", "b-1", "number", "tok");
  // 32 bytes make 44 Base64 characters with one padding sign. Three bytes of 0x01 encode as AQEB,
  // which is why that group repeats in the expected line.
  const std::string zero(32, '\0'), one(32, '\x01');
  // 1000 nanoseconds print as .000001: nine digits would be .000001000, and the trailing zeros are
  // dropped.
  w.journal(1, "ref-token", std::string_view("sealed"), std::string_view(zero), std::string_view(one),
            time::Date(2026, 3, 10, 12, 0, 0, 1000));
  EXPECT_EQ(stream,
            "[\"scope\",\"__platform__\"]\n"
            "[\"document\",\"settings\",\"backup-secondary-folder\",\"eyJ2ZXJzaW9uIjoxLCJwYXRoIjoiIn0=\",1,"
            "\"2026-03-10T12:00:00Z\",\"2026-03-10T12:00:00.5Z\"]\n"
            "[\"scope\",\"pharmacy-1\"]\n"
            "[\"index\",\"batches\",\"b-1\",\"number\",\"tok\"]\n"
            "[\"journal\",1,\"ref-token\",\"c2VhbGVk\",\"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\","
            "\"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\",\"2026-03-10T12:00:00.000001Z\"]\n");
  EXPECT_EQ(sha(stream), "1fa67fb568cad1c05154979dc52e7c50cd7c08a7eb1a83b25a676cfc7b73dd2c");
  std::string two;
  canonicalLineWriter s([&](std::string_view line) { two += line; });
  s.scope(tenant::PlatformScope);
  s.scope(tenant::MustParse("pharmacy-1"));
  EXPECT_EQ(sha(two), "3c6ed4d05baff9b76c8f169bbbee2c06d9b997eb0d2290bdc370a19804e3e08b");
  EXPECT_NE(scopes, two);
}

TEST(CanonicalLines, AbsentAndEmptyBytesAndHTMLSafeTexts) {
  // The callback assigns instead of appending, so the test also requires that an entry arrives in
  // a single call, complete with its line feed.
  std::string line;
  canonicalLineWriter w([&](std::string_view l) { line = l; });
  // An absent byte string becomes null and an empty one becomes "", so the two give different
  // digests. The 120000000 nanoseconds shorten to .12.
  w.journal(7, "<a&b>", std::nullopt, std::string_view(""), std::nullopt, time::Date(2026, 1, 1, 0, 0, 0, 120000000));
  EXPECT_EQ(line, "[\"journal\",7,\"\\u003ca\\u0026b\\u003e\",null,\"\",null,\"2026-01-01T00:00:00.12Z\"]\n");
}

class ArchiveFile : public ::testing::Test {
 protected:
  // An ASSERT in SetUp keeps the test body from running, so no test writes into an empty directory
  // path.
  void SetUp() override {
    dir_ = makeTempDir("vt-archive");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Hides the system call of the same name, hence the leading colons below. The counter gives each
  // call a new file, so an archive still in use never has its content replaced. The descriptor
  // stays with the fixture, since the archive holds it as a plain int and has no destructor that
  // would close it.
  int open(std::string_view content) {
    const std::string path = dir_ + "/dump-" + std::to_string(++files_);
    writeFile(path, content);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    fds_.push_back(fd);
    return fd;
  }
  // Reads the archive in chunks of size to its end; the first error other than the end.
  static Error drain(serverRestoreArchive& a, std::size_t size) {
    std::vector<char> buf(size);
    for (;;) {
      auto n = a.Read(buf);
      // The loop ends only on an error, so Read has to report the end as kEOF; zero bytes returned
      // without an error would keep it running. An empty Error tests as false, which is how
      // callers recognise a clean end.
      if (!n) return n.error() == errors::kEOF ? Error() : n.error();
    }
  }
  std::string dir_;
  int files_ = 0;
  std::vector<int> fds_;

 public:
  ~ArchiveFile() override {
    for (int fd : fds_) ::close(fd);
  }
};

// The limits are lowered to 10 bytes a pass and 4 bytes a line, so both boundaries can be hit
// exactly and passed by one byte.
TEST_F(ArchiveFile, PassAndLineLimits) {
  struct Case {
    std::string name, content;
    std::size_t chunk;
    bool fails;
  };
  // With chunks of 2, "abcde" arrives as ab, cd, e, so the line count must carry over from read to
  // read. "ab\nabcde" has 5 bytes after its line feed and must fail although no further line feed
  // comes. The last two contents are 10 and 11 bytes with no line above 3, so only the pass limit
  // can decide them.
  const std::vector<Case> cases = {
      {"a line of exactly the limit", "abcd\nxy\n", 64, false},
      {"one byte more", "abcde\n", 64, true},
      {"one byte more, split across reads", "abcde\n", 2, true},
      {"a last line without its line feed", "ab\nabcde", 3, true},
      {"a pass of exactly the limit", "abc\nabc\nab", 4, false},
      {"one byte more in the pass", "abc\nabc\nabc", 4, true},
  };
  for (const auto& c : cases) {
    // The archive stores its own copy of the context, so passing a temporary is fine here.
    serverRestoreArchive a(Context(), open(c.content), 10, 4);
    Error err = drain(a, c.chunk);
    EXPECT_EQ(err == kErrRecoveryTooLarge, c.fails) << c.name << ": " << err.Text();
    if (c.fails) {
      std::vector<char> buf(4);
      // Going over a limit is sticky: the archive gives the same error again until it is rewound,
      // so a caller that ignores one failure can't read on.
      EXPECT_EQ(a.Read(buf).error(), kErrRecoveryTooLarge) << c.name << ": every further read fails";
    }
  }
}

TEST_F(ArchiveFile, RewindRestartsAndVerifyComparesThePass) {
  const std::string content = "first line\nsecond\n";
  serverRestoreArchive a(Context(), open(content), 20, 10);
  ASSERT_FALSE(drain(a, 5));
  EXPECT_EQ(hex(a.sum()), sha(content));
  // The digest has to be taken before the rewind, which restarts the hash.
  a.expect(a.sum());
  ASSERT_FALSE(a.Rewind());
  // Consumes at most 6 of the 18 bytes, leaving the remainder for verify to read and hash.
  std::vector<char> buf(6);
  ASSERT_TRUE(a.Read(buf));
  EXPECT_FALSE(a.verify()) << "verify reads the rest of the pass";

  // A different expectation is the dump's own mismatch.
  ASSERT_FALSE(a.Rewind());
  // Nothing was read since the rewind, so verify takes in the whole file by itself before it
  // compares.
  a.expect(std::string(32, '\0'));
  EXPECT_EQ(a.verify(), store::dump::kErrMismatch);

  // After a failed pass, the rewind admits a new one.
  serverRestoreArchive small(Context(), open(content), 20, 5);
  // "first line" has 10 bytes, twice the line limit of 5.
  EXPECT_EQ(drain(small, 64), kErrRecoveryTooLarge);
  ASSERT_FALSE(small.Rewind());
  // Five bytes stop at "first", exactly on the line limit. A larger buffer would run over it again
  // and hide whether the rewind had cleared the failure.
  std::vector<char> head(5);
  EXPECT_TRUE(small.Read(head));

  // The archive copies the context before cancel is called, so this also shows that a copy sees
  // the cancellation.
  auto [ctx, cancel] = WithCancel(Context());
  serverRestoreArchive ended(ctx, open(content));
  cancel();
  EXPECT_TRUE(errors::Is(ended.Read(buf).error(), kCanceled));
}

TEST_F(ArchiveFile, FileDigestOfAPrivateFile) {
  const std::string path = dir_ + "/dump";
  writeFile(path, "0123456789");
  // Sets the mode explicitly, because the digest accepts only an owner-only file and the mode
  // writeFile leaves is not relied on.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto exact = nativeBackupDigest(Context(), path, 10);
  ASSERT_TRUE(exact) << exact.error().Text();
  EXPECT_EQ(hex(*exact), sha("0123456789"));
  // The same 10 bytes against a limit of 9: the limit itself is still allowed, one byte more is
  // not.
  EXPECT_TRUE(apperr::HasCode(nativeBackupDigest(Context(), path, 9).error(), "backup.invalid_file"));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  EXPECT_FALSE(nativeBackupDigest(Context(), path, 10)) << "a file others may read is refused";
}

TEST_F(ArchiveFile, ADumpAboveOneGibibyteIsAnInvalidFile) {
  const std::string path = dir_ + "/large";
  // Created owner-only, so the refusal can't come from the permissions and must come from the
  // size.
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Extends the file to one byte past the limit without writing any data, so the test need not
  // produce a gibibyte of content.
  ASSERT_EQ(::ftruncate(fd, kRecoveryPassLimit + 1), 0);
  ::close(fd);
  auto digest = nativeBackupDigest(Context(), path);
  EXPECT_TRUE(apperr::HasCode(digest.error(), "backup.invalid_file"));
}

// Walks the allowed forms, no ids or just this installation's id, and then the refused ones.
TEST(RecoveryChecks, MasterKeyOfTheDump) {
  const std::string key(32, 'm');
  auto master = crypto::NewMasterKey(key);
  ASSERT_TRUE(master);
  const std::string id = master->ID().String();
  store::dump::Manifest m;
  EXPECT_FALSE(checkMasterKeyOf(key, m)) << "no key ids pass";
  m.KeyIDs = {id};
  EXPECT_FALSE(checkMasterKeyOf(key, m));
  // The installation's own id is in the list, yet the dump is refused: finding it among others is
  // not enough.
  m.KeyIDs = {id, "0011223344556677"};
  Error two = checkMasterKeyOf(key, m);
  EXPECT_TRUE(errors::Is(two, kErrDumpOtherKey));
  // The message lists the ids in brackets, separated by a space, in manifest order.
  EXPECT_EQ(two.Text(), "app: the dump was sealed under a different master key: the file names [" + id +
                            " 0011223344556677], this installation runs under " + id);
  m.KeyIDs = {"0011223344556677"};
  EXPECT_TRUE(errors::Is(checkMasterKeyOf(key, m), kErrDumpOtherKey));
}

// The two arguments are not interchangeable: the installation's scopes must have the platform
// first, while the dump's tenants may come in either order.
TEST(RecoveryChecks, ScopesOfTheDump) {
  const tenant::ID p = tenant::PlatformScope, a = tenant::MustParse("pharmacy-1"), b = tenant::MustParse("pharmacy-2");
  struct Case {
    std::string name;
    std::vector<tenant::ID> scopes, tenants;
    bool match;
  };
  // In "the pharmacy twice" each tenant is one of the scopes, so a plain membership check would
  // pass it although the platform is missing. "Two platform scopes" compares equal lists and still
  // fails, because the second scope must be a pharmacy.
  const std::vector<Case> cases = {
      {"same order", {p, a}, {p, a}, true},           {"any order", {p, a}, {a, p}, true},
      {"another pharmacy", {p, a}, {p, b}, false},    {"the pharmacy twice", {p, a}, {a, a}, false},
      {"three tenants", {p, a}, {p, a, b}, false},    {"platform not first", {a, p}, {p, a}, false},
      {"two platform scopes", {p, p}, {p, p}, false}, {"one scope", {p}, {p}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(restoreScopesMatch(c.scopes, c.tenants), c.match) << c.name;
}

class FingerprintPg : public store::postgres::fixture::AppStoreTest {
 protected:
  // Supplies a fixed scope list in place of installationScopes, so the fingerprint covers exactly
  // these two scopes, platform first.
  Result<std::string> fingerprint(store::Store* s) {
    return storeFingerprint(Context(), s, [this](const Context&, store::Store&) -> Result<std::vector<tenant::ID>> {
      return std::vector<tenant::ID>{tenant::PlatformScope, tenant_};
    });
  }
  // Returns void because ASSERT needs that. A failure leaves only this helper, and the calling
  // test goes on.
  void Put(const store::Collection& c, std::string id, std::string payload) {
    auto r =
        store_->Documents().Put(Context(), tenant_, c, store::PutRequest{std::move(id), std::move(payload), {}, -1});
    ASSERT_TRUE(r) << r.error().Text();
  }
};

// Collects the raw rows of a scope as the stream writes them.
class streamOf final : public store::RawSink {
 public:
  // Appends to the caller's string by reference, so the string must outlive the sink and several
  // sinks can fill one stream. It writes no scope lines; the caller adds those.
  explicit streamOf(std::string& out) : w_([&out](std::string_view l) { out += l; }) {}
  Error Document(const store::RawDocument& d) override {
    w_.document(d);
    return {};
  }
  Error Index(const store::RawIndexEntry& e) override {
    w_.index(e);
    return {};
  }
  Error JournalRow(const store::RawJournalRow& r) override {
    w_.journal(r);
    return {};
  }

 private:
  canonicalLineWriter w_;
};

TEST_F(FingerprintPg, TheFingerprintFollowsTheStoredRows) {
  Put(store::kBatches, "b1", R"({"orderNumber":"A-7"})");
  auto e = store_->Journal().Append(Context(), tenant_, "fill:7", "weighed 10 g");
  ASSERT_TRUE(e) << e.error().Text();
  auto first = fingerprint(store_.get());
  ASSERT_TRUE(first) << first.error().Text();
  // The fingerprint is the raw digest, not its hex form.
  ASSERT_EQ(first->size(), 32u);
  // value_or turns a failed second run into a plain mismatch.
  EXPECT_EQ(fingerprint(store_.get()).value_or(""), *first) << "reading changes nothing";

  // The stream holds the payloads as stored: sealed ones sealed, never the opened text.
  std::string rows;
  streamOf sink(rows);
  auto* raw = store::Find<store::RawRows>(store_);
  ASSERT_NE(raw, nullptr);
  ASSERT_FALSE(raw->ExportRaw(Context(), tenant_, sink));
  // Payloads appear in the stream as Base64, so the search is for the encoded clear text; looking
  // for the JSON itself would find nothing even if it had leaked.
  EXPECT_EQ(rows.find(codec::Base64Encode(R"({"orderNumber":"A-7"})")), std::string::npos);

  // One more document: another fingerprint.
  Put(store::kBatches, "b2", R"({"orderNumber":"A-8"})");
  auto added = fingerprint(store_.get());
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_NE(*added, *first);

  EXPECT_EQ(storeFingerprint(Context(), nullptr).error(), kErrNoDatabaseToVerify);
}

// Documents are opened in batches of one collection: the digest is still the stream of the raw rows in
// their export order, across batch and collection boundaries; a document that does not open is refused.
TEST_F(FingerprintPg, EveryDocumentOpensAndTheStreamKeepsTheExportOrder) {
  ASSERT_FALSE(store_->InTx(Context(), [&](store::Store& tx) -> Error {
    for (int n = 0; n < 1003; ++n) {
      // Numbers 0 to 1000 give 1001 batches and the last two become products. At 500 documents per
      // opening batch, the first collection splits into 500, 500 and 1, which covers full batches,
      // a leftover one and the change of collection.
      const store::Collection& c = n < 1001 ? store::kBatches : store::kProducts;
      auto r = tx.Documents().Put(Context(), tenant_, c, store::PutRequest{"d" + std::to_string(n), "{}", {}, -1});
      if (!r) return r.error();
    }
    return {};
  }));
  // Rebuilds the expected stream by hand, each scope line followed by that scope's exported rows.
  // It takes the order from ExportRaw because the documents need not be exported in the order they
  // were inserted.
  std::string stream;
  canonicalLineWriter w([&](std::string_view l) { stream += l; });
  w.scope(tenant::PlatformScope);
  // Both sinks and the writer above append to the same string, so the order of the calls below is
  // the order of the stream.
  streamOf platform(stream), pharmacy(stream);
  auto* raw = store::Find<store::RawRows>(store_);
  ASSERT_FALSE(raw->ExportRaw(Context(), tenant::PlatformScope, platform));
  w.scope(tenant_);
  ASSERT_FALSE(raw->ExportRaw(Context(), tenant_, pharmacy));
  auto got = fingerprint(store_.get());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(hex(*got), sha(stream));

  // Replaces one sealed payload directly in the database with two bytes that can't be opened. The
  // raw export could still carry them, so it is the opening step that must refuse.
  AdminExec("UPDATE documents SET payload = '\\x00ff'::bytea WHERE tenant = '" + tenant_.String() +
            "' AND collection = 'batches' AND id = 'd700'");
  EXPECT_TRUE(errors::Is(fingerprint(store_.get()).error(), kErrDocumentUnverifiable));
}

// The fingerprint covers the sealed bytes: the same text sealed again under a fresh nonce, with version
// and times kept, is another fingerprint although every reader sees the same document.
TEST_F(FingerprintPg, ADocumentResealedWithAnotherNonceGivesAnotherFingerprint) {
  const std::string text = R"({"orderNumber":"A-7"})";
  Put(store::kBatches, "b1", text);
  const std::string where = " WHERE tenant = '" + tenant_.String() + "' AND collection = 'batches' AND id = 'b1'";
  // Taken before the update, to prove below that the new sealing really differs from the stored
  // bytes.
  const std::string stored = Admin("SELECT encode(payload, 'hex') FROM documents" + where);
  auto first = fingerprint(store_.get());
  ASSERT_TRUE(first) << first.error().Text();

  // Seals for the same tenant and purpose as the stored row, so that the ordinary read below still
  // opens it.
  auto sealed = cipher_->Seal(tenant_, store::DocumentPurpose(store::kBatches), text);
  ASSERT_TRUE(sealed) << sealed.error().Text();
  ASSERT_NE(hex(*sealed), stored) << "a fresh nonce seals the same text apart";
  // Only the payload column changes, so a new fingerprint can come only from the sealed bytes.
  AdminExec("UPDATE documents SET payload = '\\x" + hex(*sealed) + "'::bytea" + where);
  auto read = store_->Documents().Get(Context(), tenant_, store::kBatches, "b1");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Payload, text);
  EXPECT_EQ(read->Version, 1);

  auto resealed = fingerprint(store_.get());
  ASSERT_TRUE(resealed) << resealed.error().Text();
  EXPECT_NE(*resealed, *first);
  // A repeated run agrees, so the difference above comes from the stored row and not from the
  // computation.
  EXPECT_EQ(fingerprint(store_.get()).value_or(""), *resealed);
}

TEST_F(FingerprintPg, AProtocolChainThatDoesNotVerifyIsRefused) {
  ASSERT_TRUE(store_->Journal().Append(Context(), tenant_, "fill:7", "weighed 10 g"));
  // Shows that the chain is accepted as written, so the later refusal is due to the altered time.
  ASSERT_TRUE(fingerprint(store_.get()));
  // In the replica role PostgreSQL does not fire ordinary triggers, so none can stop the change to
  // the journal. One microsecond is the smallest step its timestamps hold, which shows that even
  // the least shift of a row's time breaks the chain.
  AdminExec(
      "SET session_replication_role = replica; UPDATE journal SET created_at = created_at + interval "
      "'1 microsecond' WHERE tenant = '" +
      tenant_.String() + "'");
  auto refused = fingerprint(store_.get());
  ASSERT_FALSE(refused) << "fingerprinted a broken chain";
  EXPECT_EQ(refused.error(), kErrProtocolUnverified) << refused.error().Text();
}

class VerifyPg : public FingerprintPg {
 protected:
  void SetUp() override {
    FingerprintPg::SetUp();
    // A skip or fatal failure in the base SetUp does not stop this function, which would otherwise
    // go on to use a store that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    dir_ = makeTempDir("vt-verify");
    auto c = configFromRuntimeProfile(testing::Fixed({{"VELTRANO_DEPLOYMENT", "server"}}),
                                      bootstrap::testing::kMasterKey, bootstrap::testing::ServerProfile());
    ASSERT_TRUE(c) << c.error().Text();
    config_ = *c;
    // The config and the key id written into the dumps come from the same master key, so the key
    // check passes and the tests reach the digest, scope and content checks.
    keyID_ = crypto::NewMasterKey(bootstrap::testing::kMasterKey)->ID().String();
    Put(store::kBatches, "b1", R"({"orderNumber":"A-7"})");
    ASSERT_TRUE(store_->Journal().Append(Context(), tenant_, "fill:7", "weighed 10 g"));
  }
  void TearDown() override {
    // The directory name is still empty when SetUp returned early.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    FingerprintPg::TearDown();
  }
  std::vector<tenant::ID> Scopes() const { return {tenant::PlatformScope, tenant_}; }
  // The dump written owner-only; its digest.
  std::string Dump(const std::string& path, const std::vector<tenant::ID>& scopes) {
    auto text = testing::dumpWriter::of(*store_, scopes, keyID_);
    // The failure is recorded here, and value_or below keeps the helper from reading a missing
    // text.
    EXPECT_TRUE(text) << text.error().Text();
    writeFile(path, text.value_or(""));
    // Recovery refuses to digest a file that others may read, so a looser mode would make the
    // tests fail for the wrong reason.
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    return testing::dumpWriter::sha(text.value_or(""));
  }
  Error Verify(const std::string& path, bool safety, const std::string& digest) {
    return verifyNativeRecoveryArchive(
        Context(), path, store_.get(), safety, digest, config_,
        [this](const Context&, store::Store&) -> Result<std::vector<tenant::ID>> { return Scopes(); });
  }
  std::string dir_, keyID_;
  Config config_;
};

TEST_F(VerifyPg, ASafetyDumpProvesTheSourceUnchanged) {
  const std::string path = dir_ + "/safety.dump";
  const std::string digest = Dump(path, Scopes());
  // The message calls Verify a second time, but only when the expectation fails, because the
  // streamed part is not evaluated otherwise.
  EXPECT_FALSE(Verify(path, true, digest)) << Verify(path, true, digest).Text();
  EXPECT_FALSE(Verify(path, false, digest));
  // A wrong digest is reported as a recovery change here, not as the kErrMismatch that the
  // archive's own verify gives.
  EXPECT_EQ(Verify(path, true, std::string(32, '\0')), kErrRecoveryChanged);

  // The same rows with the tenants in the other order: the chosen dump passes, the safety dump not.
  const std::string swapped = dir_ + "/swapped.dump";
  const std::string other = Dump(swapped, {tenant_, tenant::PlatformScope});
  EXPECT_FALSE(Verify(swapped, false, other));
  EXPECT_EQ(Verify(swapped, true, other), kErrRecoveryChanged);

  // One more row in the source after the dump was made.
  Put(store::kBatches, "b2", R"({"orderNumber":"A-8"})");
  // The file and its digest are unchanged, so this refusal can come only from comparing the dump
  // with what the store holds now.
  EXPECT_EQ(Verify(path, true, digest), kErrRecoveryChanged);
}

// A chosen dump replaced after it was chosen is refused by its digest, before the dump is read.
TEST_F(VerifyPg, ADumpCutShortAfterItWasChosenIsTheRecoveryChange) {
  const std::string path = dir_ + "/chosen.dump";
  const std::string digest = Dump(path, Scopes());
  std::string text;
  {
    // The inner block closes the input stream before the same file is written again.
    std::ifstream in(path, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Ensures that half of the text is neither empty nor the whole.
  ASSERT_GT(text.size(), 2u);
  writeFile(path, text.substr(0, text.size() / 2));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // Both modes must give the same error, so a truncated dump shows up as a change and not as some
  // parsing failure.
  for (bool safety : {false, true}) {
    const Error err = Verify(path, safety, digest);
    EXPECT_EQ(err, kErrRecoveryChanged) << "safety " << safety << ": " << err.Text();
  }
}

}  // namespace
}  // namespace veltrano::app
