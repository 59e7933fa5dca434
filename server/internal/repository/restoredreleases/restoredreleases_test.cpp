// Restored release attestations on the real store, recorded by real restores of exported backups.
#include "server/internal/repository/restoredreleases/restoredreleases.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/store/sqlbackup/export.h"
#include "server/internal/store/sqlbackup/filetest.h"
#include "server/internal/store/sqlbackup/restore.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::repository::restoredreleases {
namespace {

using store::sqlbackup::Attestation;

const time::Time kNine = time::Date(2026, 1, 5, 9, 0, 0, 0);
// The half second checks that fractions survive the backup file, the stored document and the
// lookup.
const time::Time kElevenAndAHalf = time::Date(2026, 1, 5, 11, 0, 0, 500000000);

// Drives the whole path: a backup is exported from the test store, restored into a pharmacy with
// Record as the last step, and then read through the raw document or through For.
class RestoredReleases : public repotest::StoreTest {
 protected:
  // A backup of the (empty) pharmacy made at created with these attestations.
  std::string Backup(const tenant::ID& t, time::Time created, std::vector<Attestation> attestations) {
    store::sqlbackup::Source src;
    src.Pharmacy = t;
    src.PharmacyName = "Apotheke";
    src.Program = "veltrano-server 1.4.0";
    src.MasterKeyID = "0123456789abcdef";
    // The creation time comes from the caller, so a test can make the older and the newer backup
    // in any order.
    src.Now = created;
    // Hands back the given list as it is, so the tests can attest invented signatures without
    // storing any release. The list is captured by value because the callback outlives no caller's
    // variable that way.
    src.Attest = [attestations](const Context&, store::Store&) -> Result<std::vector<Attestation>> {
      return attestations;
    };
    store::sqlbackup::filetest::stringWriter out;
    auto h = store::sqlbackup::Export(Context(), store_.get(), &out, src);
    EXPECT_TRUE(h) << h.error().Text();
    return out.text;
  }

  // Restores the file into t with Record as the restore's last step.
  Error Restore(const tenant::ID& t, const std::string& file) {
    auto r = store::sqlbackup::Restore(
        Context(), store_.get(), t,
        [file]() -> Result<std::unique_ptr<store::sqlbackup::ReadCloser>> {
          return std::make_unique<store::sqlbackup::filetest::stringReader>(file);
        },
        Record);
    return r ? Error() : r.error();
  }

  // The raw document, read past Releases and its tables, shows what a restore really wrote.
  Result<store::Record> Stored(const tenant::ID& t) {
    return store_->Documents().Get(Context(), t, store::kSettings, kDocumentID);
  }
};

const std::string kPayload = R"({"batch":"B-1","released":true})";
const std::string kOther = R"({"batch":"B-2"})";

TEST_F(RestoredReleases, TheNewestBackupThatAttestedAPairIsFoundInEitherOrder) {
  // The first pair is listed twice on purpose; the stored document checked below must contain it
  // once.
  const std::vector<Attestation> early = {
      {PayloadDigest(kPayload), "sig-1"}, {PayloadDigest(kOther), "sig-o"}, {PayloadDigest(kPayload), "sig-1"}};
  const std::vector<Attestation> late = {{PayloadDigest(kPayload), "sig-1"}};
  for (const bool earlyFirst : {true, false}) {
    SCOPED_TRACE(earlyFirst ? "09:00 first" : "11:00 first");
    // A new pharmacy for each order, since otherwise the second round would find the entries of
    // the first.
    const tenant::ID t = FreshTenant();
    const std::string a = Backup(t, kNine, early), b = Backup(t, kElevenAndAHalf, late);
    ASSERT_EQ(Restore(t, earlyFirst ? a : b), Error());
    ASSERT_EQ(Restore(t, earlyFirst ? b : a), Error());

    auto releases = For(store_);
    // The pair is in both backups and must give 11:00:00.5 in either order, while the pair found
    // only in the early backup keeps 09:00 below.
    EXPECT_EQ(releases->RestoredRelease(t, kPayload, "sig-1"), kElevenAndAHalf);
    EXPECT_EQ(releases->RestoredRelease(t, kOther, "sig-o"), kNine);
    // Another signature, one added space in the payload or another pharmacy must each find
    // nothing, as digest, signature and tenant all have to match exactly.
    EXPECT_EQ(releases->RestoredRelease(t, kPayload, "sig-2"), std::nullopt);
    EXPECT_EQ(releases->RestoredRelease(t, kPayload + " ", "sig-1"), std::nullopt);
    EXPECT_EQ(releases->RestoredRelease(FreshTenant(), kPayload, "sig-1"), std::nullopt);

    // The document lists restores in the order they happened, so its exact text is compared for
    // one order only.
    if (!earlyFirst) continue;
    auto rec = Stored(t);
    ASSERT_TRUE(rec) << rec.error().Text();
    const std::string digest = PayloadDigest(kPayload), other = PayloadDigest(kOther);
    // In the file's order, which the writer sorts and rids of repeats.
    EXPECT_EQ(rec->Payload, R"({"version":1,"restores":[{"backupCreatedAt":"2026-01-05T09:00:00Z",)"
                            R"("sourceKeyId":"0123456789abcdef","releases":[[")" +
                                other + R"(","sig-o"],[")" + digest +
                                R"(","sig-1"]]},{"backupCreatedAt":"2026-01-05T11:00:00.5Z",)"
                                R"("sourceKeyId":"0123456789abcdef","releases":[[")" +
                                digest + R"(","sig-1"]]}]})");
    // Each of the two restores wrote the document once.
    EXPECT_EQ(rec->Version, 2);
  }
}

// Looks at Record from both sides: through a restore without attestations, which must not create
// the document, and by direct calls with headers that an exported backup wouldn't contain.
TEST_F(RestoredReleases, RecordWritesWhatTheHeaderCarries) {
  ASSERT_EQ(Restore(tenant_, Backup(tenant_, kNine, {})), Error());
  auto rec = Stored(tenant_);
  ASSERT_FALSE(rec);
  EXPECT_TRUE(errors::Is(rec.error(), store::kErrNotFound));

  // Neither the store nor the pharmacy's grammar is consulted then; with attestations the grammar is.
  auto hooked = std::make_shared<store::storetest::HookStore>(
      store_, [](const store::storetest::Call&) { return store::storetest::Action{}; });
  // The pharmacy's name can't be parsed. The first call still succeeds because the header has no
  // attestations yet, and the second fails with the parser's own error.
  store::sqlbackup::Header h;
  h.Pharmacy = "Not A Pharmacy!";
  EXPECT_EQ(Record(Context(), *hooked, h), Error());
  h.Attestations = {{PayloadDigest(kPayload), "sig-1"}};
  const Error bad = Record(Context(), *hooked, h);
  EXPECT_EQ(bad.Text(), tenant::ParseStored(h.Pharmacy).error().Text());
  // Both calls returned before they reached the store, so the counting wrapper saw nothing.
  EXPECT_EQ(hooked->Calls(), 0);

  // Repeats are kept, in the header's order, and the time is taken in UTC.
  h.Pharmacy = tenant_.String();
  auto berlin = time::LoadZone("Europe/Berlin");
  ASSERT_TRUE(berlin) << berlin.error().Text();
  // The same instant on a Berlin clock reads 10:00 in January and must be stored as 09:00Z.
  h.CreatedAt = time::In(kNine, *berlin);
  h.MasterKeyID = "";
  // Calling Record directly goes round the backup writer, which sorts and removes repeats. Record
  // itself does neither, and it doesn't check the form of a digest either.
  h.Attestations = {{"b", "sig"}, {"a", "sig"}, {"b", "sig"}};
  ASSERT_EQ(Record(Context(), *store_, h), Error());
  rec = Stored(tenant_);
  ASSERT_TRUE(rec) << rec.error().Text();
  EXPECT_EQ(rec->Payload, R"({"version":1,"restores":[{"backupCreatedAt":"2026-01-05T09:00:00Z","sourceKeyId":"",)"
                          R"("releases":[["b","sig"],["a","sig"],["b","sig"]]}]})");
}

// Covers the three ways a document counts as unreadable: another version, text that isn't JSON,
// and a release entry without its second part.
TEST_F(RestoredReleases, AnUnreadableRecordFailsTheRestoreAndFindsNothing) {
  const std::string file = Backup(tenant_, kNine, {{PayloadDigest(kPayload), "sig-1"}});
  auto releases = For(store_);
  for (const std::string& stored : {std::string(R"({"version":2,"restores":[]})"), std::string("not json"),
                                    std::string(R"({"version":1,"restores":[{"releases":[["only one"]]}]})")}) {
    SCOPED_TRACE(stored);
    Seed(tenant_, store::kSettings, std::string(kDocumentID), stored);
    // The restore must fail as a whole, because carrying on would mean replacing the unreadable
    // document. The text is compared below to show that it was left alone.
    const Error err = Restore(tenant_, file);
    EXPECT_EQ(err, kErrUnreadable) << err.Text();
    auto rec = Stored(tenant_);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Payload, stored);
    auto settings = store_->Documents().Get(Context(), tenant_, store::kSettings, "settings");
    EXPECT_TRUE(!settings && errors::Is(settings.error(), store::kErrNotFound));
    // A lookup has no way to report an error, so an unreadable document looks the same as no
    // attestation.
    EXPECT_EQ(releases->RestoredRelease(tenant_, kPayload, "sig-1"), std::nullopt);
  }

  // A failed load was not kept: the next lookup reads the record again.
  Seed(tenant_, store::kSettings, std::string(kDocumentID),
       R"({"version":1,"restores":[{"backupCreatedAt":"2026-01-05T09:00:00Z","sourceKeyId":"",)"
       R"("releases":[[")" +
           PayloadDigest(kPayload) + R"(","sig-1"]]}]})");
  EXPECT_EQ(releases->RestoredRelease(tenant_, kPayload, "sig-1"), kNine);
}

// The first lookup loads an empty table, and that answer is kept. The restore writes the document
// without touching the table, so the second lookup still finds nothing, and only Invalidate makes
// the third one read again.
TEST_F(RestoredReleases, ALoadedTableStaysUntilInvalidate) {
  auto releases = For(store_);
  EXPECT_EQ(releases->RestoredRelease(tenant_, kPayload, "sig-1"), std::nullopt);
  ASSERT_EQ(Restore(tenant_, Backup(tenant_, kNine, {{PayloadDigest(kPayload), "sig-1"}})), Error());
  EXPECT_EQ(releases->RestoredRelease(tenant_, kPayload, "sig-1"), std::nullopt);
  releases->Invalidate(tenant_);
  EXPECT_EQ(releases->RestoredRelease(tenant_, kPayload, "sig-1"), kNine);
}

TEST_F(RestoredReleases, OneReleasesPerStoreForAsLongAsTheStoreLives) {
  ASSERT_EQ(Restore(tenant_, Backup(tenant_, kNine, {{PayloadDigest(kPayload), "sig-1"}})), Error());
  EXPECT_EQ(For(store_), For(store_));
  EXPECT_EQ(For(nullptr), nullptr);

  std::shared_ptr<store::Store> second = OpenApp();
  ASSERT_TRUE(second);
  // The second store is another object on the same database. It gets a Releases of its own with
  // its own tables, yet finds the attestation the first store's restore recorded.
  auto other = For(second);
  EXPECT_NE(other, For(store_));
  EXPECT_EQ(other->RestoredRelease(tenant_, kPayload, "sig-1"), kNine);
  other->Invalidate(tenant_);
  ASSERT_EQ(second->Close(), Error());
  // Neither the Releases nor the registry holds a strong reference, so they don't keep the store
  // alive. The lookup through other must then answer nothing, while the first store's lookups go
  // on working.
  second.reset();
  EXPECT_EQ(other->RestoredRelease(tenant_, kPayload, "sig-1"), std::nullopt);
  EXPECT_EQ(For(store_)->RestoredRelease(tenant_, kPayload, "sig-1"), kNine);
}

TEST(PayloadDigest, IsLowerCaseHexSHA256) {
  // An empty payload has a digest too and isn't treated as an error.
  EXPECT_EQ(PayloadDigest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(PayloadDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(RestoredReleases, ConcurrentLookupsOfSeveralPharmaciesWhileOneLoads) {
  std::vector<tenant::ID> pharmacies;
  for (int i = 0; i < 4; ++i) {
    pharmacies.push_back(FreshTenant());
    // Every pharmacy gets a signature of its own for the same payload, so an answer taken from
    // another pharmacy's table would be counted as wrong.
    const std::string sig = "sig-" + std::to_string(i);
    ASSERT_EQ(Restore(pharmacies.back(), Backup(pharmacies.back(), kNine, {{PayloadDigest(kPayload), sig}})), Error());
  }
  // The first load waits until every thread has started its lookups.
  constexpr int kThreads = 8;
  std::atomic<int> started{0};
  auto hooked = std::make_shared<store::storetest::HookStore>(store_, [&](const store::storetest::Call& call) {
    store::storetest::Action a;
    // The first read is held back until all eight threads have started. The thread that loads
    // holds the lock of the Releases meanwhile, so the others pile up behind it.
    if (call.op == "Get" && call.number == 1) {
      a.before = [&] {
        while (started.load() < kThreads) std::this_thread::yield();
      };
    }
    return a;
  });
  // The wrapper is a store of its own to For, so this Releases starts without any loaded table and
  // its reads pass through the hook.
  auto releases = For(hooked);
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> threads;
    for (int n = 0; n < kThreads; ++n) {
      threads.emplace_back([&, n] {
        // Counted before the first lookup. If it came after, the held read would wait for threads
        // that wait for its lock, and the test would never end.
        ++started;
        for (int round = 0; round < 50; ++round) {
          // Spreads the threads over the pharmacies: thread 3 in round 2 gives 5 % 4 = 1 and asks
          // for the second pharmacy with "sig-1".
          const std::size_t i = static_cast<std::size_t>(n + round) % pharmacies.size();
          const std::string sig = "sig-" + std::to_string(i);
          if (releases->RestoredRelease(pharmacies[i], kPayload, sig) != kNine) ++wrong;
          if (releases->RestoredRelease(pharmacies[i], kPayload, sig + "x") != std::nullopt) ++wrong;
          // In rounds 0, 10, 20, 30 and 40 the next pharmacy's table is dropped, so loads keep
          // happening while other threads look things up.
          if (round % 10 == 0) releases->Invalidate(pharmacies[(i + 1) % pharmacies.size()]);
        }
      });
    }
  }
  // Read after the block above has joined the threads. They only count mistakes, and the one check
  // is made here.
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace veltrano::repository::restoredreleases
