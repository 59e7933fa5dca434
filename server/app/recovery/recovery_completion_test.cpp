// The completion of a prepared server recovery against a test bootstrap folder with a test key: the
// refusals that come before any database is opened, the start after a completed recovery, and the
// identifier forms; on two prepared databases, the exclusive ownership of the target, a prepared move
// that starts on its target, and the refusals that must leave the record and both databases as they were.
#include "server/app/recovery/recovery_completion.h"

#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log/logtest.h"
#include "server/app/common/native_tempdir_test.h"
#include "server/app/common/native_testhome_test.h"
#include "server/app/installation/native_database.h"
#include "server/app/native/native_lock.h"
#include "server/app/native/native_store.h"
#include "server/app/recovery/recovery_archive.h"
#include "server/app/recovery/recovery_dump_test.h"
#include "server/app/recovery/recovery_pg_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/recoverytest/recoverytest.h"
#include "server/internal/bootstrap/testdir.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/setup/record_repository.h"
#include "server/internal/setup/setuptest_test.h"
#include "server/internal/store/dump/dump.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

using bootstrap::testing::kMasterKey;
using testing::Fixed;

// 9 characters of prefix and 32 digits make 41, the only length chosenBackupID accepts.
const std::string kChosen = "selected-" + std::string(32, 'a');
// 7 characters of prefix, 26 of time, a dash and 32 digits make the 66 that safetyBackupID
// requires.
const std::string kSafety = "manual-20260310T120000.123456789Z-" + std::string(32, 'b');
// Tests that keep this target compare its DSN only as text; those with real databases replace it
// in the record.
const bootstrap::DatabaseTarget kTarget{"postgres", "postgres://veltrano:pw@127.0.0.1:5432/veltrano_restored"};

// Gives each test a bootstrap folder with an activated server profile and a recorder in place of
// the default logger. Subclasses that need another profile or a data folder must set profile_ and
// data_ before calling this SetUp.
class CompletionTest : public bootstrap::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    // The activation stores profile_ as it is now; a later change to the member would not reach
    // the folder.
    ASSERT_EQ(bootstrap::PrepareActivation(dir_, kMasterKey, profile_), Error());
    ASSERT_EQ(bootstrap::CommitActivation(dir_, kMasterKey, "server"), Error());
    // Read after the commit, since Prepared() copies these ids into the record to tie it to this
    // very activation.
    binding_ = *bootstrap::recoverytest::Binding(dir_);
    previous_ = log::Default();
    log::SetDefault(log::Logger(logged_));
  }
  void TearDown() override {
    log::SetDefault(previous_);
    TempDirTest::TearDown();
  }
  // A prepared recovery from the active database to kTarget.
  bootstrap::DatabaseRecovery Prepared() const {
    // Taken from the activated profile, because the completion refuses a record whose source DSN
    // differs from the one in the configuration.
    const bootstrap::DatabaseTarget source{"postgres", std::string(profile_.Postgres->DSN.View())};
    bootstrap::DatabaseRecovery r;
    r.Version = 1;
    r.Role = "server";
    r.Installation = binding_.Installation;
    r.Activation = binding_.Activation;
    r.Generation = 1;
    r.Phase = "prepared";
    r.InitialSource = source;
    r.Source = source;
    r.Target = kTarget;
    // The operation id and the backup id are the same text, as the completion demands. The filled
    // digests belong to no dump; CompletionMove puts measured ones in their place.
    r.Evidence = {kChosen, kChosen, kSafety, bootstrap::recoverytest::Filled(0xb1),
                  bootstrap::recoverytest::Filled(0x5a)};
    // Tests that record the import by hand have to pass this same filled digest.
    r.ExpectedTargetDigest = bootstrap::recoverytest::Filled(0xe7);
    return r;
  }
  void Write(const bootstrap::DatabaseRecovery& r) {
    ASSERT_EQ(bootstrap::recoverytest::WriteDatabaseRestore(dir_, kMasterKey, r, "intent"), Error());
  }
  config::Lookup Env(std::string provider = "os") const {
    std::map<std::string, std::string> env = {{"VELTRANO_DEPLOYMENT", "server"}, {"VELTRANO_BOOTSTRAP_DIR", dir_}};
    // The marker leaves the variable out altogether, which keeps "not set" apart from "set to
    // empty text" in the refusal cases.
    if (provider != "<missing>") env["VELTRANO_KEY_PROVIDER"] = provider;
    if (!data_.empty()) env["VELTRANO_DATA_DIR"] = data_;
    return Fixed(env);
  }
  // A record that cannot be inspected yields its error text, so comparing the value before and
  // after a call works for malformed records too.
  std::string Phase() {
    auto r = bootstrap::InspectDatabaseRecovery(dir_, kMasterKey, "server");
    return r ? r->Phase : r.error().Text();
  }
  // The answer is the sentinel alone, with nothing logged.
  void ExpectRefused(const Result<Config>& got, const std::string& name) {
    // Fatal, because the error is read on the next line and exists only when there is no value.
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().Text(), bootstrap::kErrRecoveryMaintenance.Text()) << name;
    // Counts everything since the recorder was last cleared; a test whose own preparation may log
    // clears the records first.
    EXPECT_EQ(logged_->Count(), 0u) << name;
  }

  bootstrap::Profile profile_ = bootstrap::testing::ServerProfile();
  std::string data_;
  bootstrap::recoveryBinding binding_;
  std::shared_ptr<log::Recorder> logged_ = std::make_shared<log::Recorder>();
  // Initialised here as well as in SetUp, so that TearDown puts back a valid logger even when
  // SetUp stopped early or the test was skipped.
  log::Logger previous_ = log::Default();
};

TEST_F(CompletionTest, RefusalsBeforeAnyDatabaseLeaveTheRecordPrepared) {
  struct Case {
    std::string name;
    std::function<void(bootstrap::DatabaseRecovery&)> change;
    std::string provider = "os";
  };
  // A null change leaves the record as prepared, so only the provider differs. The operation id
  // ending in b keeps a valid form but no longer equals the backup id; the upper-case case changes
  // both ids together, so equality holds and the form is at fault. Eight fraction digits shorten
  // the safety id from 66 to 65 characters.
  const std::vector<Case> cases = {
      {"key provider missing", nullptr, "<missing>"},
      {"key provider empty", nullptr, ""},
      {"key provider osx", nullptr, "osx"},
      {"zero expected digest", [](auto& r) { r.ExpectedTargetDigest = {}; }},
      {"phase activated without an active start", [](auto& r) { r.Phase = "activated"; }},
      {"operation id off by one character", [](auto& r) { r.Evidence.OperationID.back() = 'b'; }},
      {"upper-case hexadecimal digits",
       [](auto& r) { r.Evidence.OperationID = r.Evidence.BackupID = "selected-" + std::string(32, 'A'); }},
      {"eight fraction digits",
       [](auto& r) { r.Evidence.SafetyBackupID = "manual-20260310T120000.12345678Z-" + std::string(32, 'b'); }},
      {"a differing source connection", [](auto& r) { r.Source.DSN += "_other"; }},
  };
  for (const auto& c : cases) {
    bootstrap::DatabaseRecovery r = Prepared();
    if (c.change) c.change(r);
    Write(r);
    logged_->records.clear();
    // Taken after the change, since some cases start from a phase other than prepared or from a
    // record that may not be readable.
    const std::string before = Phase();
    ExpectRefused(completeNativeBackupRecovery(Env(c.provider), kMasterKey, dir_), c.name);
    EXPECT_EQ(Phase(), before) << c.name << ": nothing was written";
    // The provider is examined before the lock, so these cases must not leave a lock file behind.
    if (c.provider != "os") {
      EXPECT_FALSE(std::filesystem::exists(In("bootstrap.lock"))) << c.name;
    }
    // Each case starts from a new folder; otherwise the lock file and record of the previous one
    // would remain and the check for a missing lock file would mean nothing.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    ASSERT_EQ(bootstrap::PrepareActivation(dir_, kMasterKey, profile_), Error());
    ASSERT_EQ(bootstrap::CommitActivation(dir_, kMasterKey, "server"), Error());
    // The new activation may carry other ids, and the next Prepared() has to use them.
    binding_ = *bootstrap::recoverytest::Binding(dir_);
  }
}

TEST_F(CompletionTest, TheStartHandsAPreparedRecoveryToTheCompletion) {
  Write(Prepared());
  // The ordinary inspection already answers the sentinel here, so the sentinel alone would not
  // show that the completion ran; the lock file does.
  ASSERT_EQ(bootstrap::InspectActivation(dir_, kMasterKey, "server").error(), bootstrap::kErrRecoveryMaintenance);
  // The completion takes the bootstrap lock; its dumps are missing here, so the start answers the sentinel.
  ASSERT_FALSE(std::filesystem::exists(In("bootstrap.lock")));
  // The folder is passed with blanks around it and must still lead to the same answer.
  ExpectRefused(loadActivatedRuntime(Env(), kMasterKey, " " + dir_ + " "), "start");
  EXPECT_TRUE(std::filesystem::exists(In("bootstrap.lock")));
  EXPECT_EQ(Phase(), "prepared");
}

TEST_F(CompletionTest, AnAlreadyActiveRecoveryStartsOnItsTarget) {
  Write(Prepared());
  // Import and activation are recorded directly, without any database, to reach the state that a
  // finished recovery leaves.
  ASSERT_TRUE(bootstrap::RecordDatabaseRecoveryImport(dir_, kMasterKey, "server", kChosen,
                                                      bootstrap::recoverytest::Filled(0xe7)));
  ASSERT_TRUE(
      bootstrap::ActivateDatabaseRecovery(dir_, kMasterKey, "server", kChosen, bootstrap::recoverytest::Filled(0xe7)));
  for (std::string provider : {"os", " os "}) {
    auto got = completeNativeBackupRecovery(Env(provider), kMasterKey, dir_);
    ASSERT_TRUE(got) << provider << ": " << got.error().Text();
    // The activated folder began with the source's profile, so the target's DSN shows that the
    // recovery decides the configuration.
    EXPECT_EQ(got->Inner().Database.DSN, kTarget.DSN);
  }
  // Another process holding the bootstrap lock stops even that.
  auto held = takeNativeBootstrapLock(Env());
  ASSERT_TRUE(held) << held.error().Text();
  // The successful starts above may have logged; only the refused call is to be counted.
  logged_->records.clear();
  ExpectRefused(completeNativeBackupRecovery(Env(), kMasterKey, dir_), "lock held");
  // Close returns an Error, which converts to false when there is none; the same reading applies
  // to the other EXPECT_FALSE checks on calls that return one.
  EXPECT_FALSE((*held)->Close());
}

TEST(RecoveryIdentifiers, Forms) {
  EXPECT_TRUE(chosenBackupID(kChosen));
  EXPECT_FALSE(chosenBackupID(kChosen + "a"));
  // The length is right at 41 characters, so only the digit check can catch the g.
  EXPECT_FALSE(chosenBackupID("selected-" + std::string(31, 'a') + "g"));
  // A blank replaces the first letter and keeps the length, so the prefix itself has to be
  // compared.
  EXPECT_FALSE(chosenBackupID(" " + kChosen.substr(1)));
  EXPECT_TRUE(safetyBackupID(kSafety));
  // One fraction digit fewer and one hexadecimal digit more keep the total at 66. The size check
  // passes, and the Z lands at index 24, where a ninth fraction digit is required.
  EXPECT_FALSE(safetyBackupID("manual-20260310T120000.12345678Z-" + std::string(33, 'b')));
  EXPECT_FALSE(safetyBackupID("manual-20260310t120000.123456789Z-" + std::string(32, 'b')));
  EXPECT_FALSE(safetyBackupID("manual-20260310T120000.123456789Z-" + std::string(32, 'B')));
}

TEST(RecoveryTarget, DriverAndOwnership) {
  // A usable master key is needed even for the refused driver, because the cipher is made before
  // the driver is compared.
  auto config = configFromRuntimeProfile(Fixed({{"VELTRANO_DEPLOYMENT", "server"}}), kMasterKey,
                                         bootstrap::testing::ServerProfile());
  ASSERT_TRUE(config) << config.error().Text();
  auto other = openNativeBackupTarget(Context(), "mysql", "mysql://x", *config);
  EXPECT_TRUE(apperr::HasCode(other.error(), "backup.target_unavailable")) << other.error().Text();
  EXPECT_TRUE(apperr::HasCode(assertNativeBackupOwnership(Context(), nullptr), "backup.target_unavailable"));
}

// A prepared recovery between two prepared databases of the PostgreSQL server of scripts/test: the
// active one as the source and another as the target, each opened under the exclusive runtime ownership.
class CompletionPg : public CompletionTest {
 protected:
  // The databases, the profile and the data folder come before the base SetUp, which writes the
  // profile into the activation. On a skip the base SetUp never runs.
  void SetUp() override {
    const auto server = store::storetest::FromEnvironment();
    if (!server) {
      // Under CI a missing server is a failure, so that these tests cannot drop out unnoticed.
      if (store::storetest::InCI()) FAIL() << "no PostgreSQL server configured under CI";
      GTEST_SKIP() << "no PostgreSQL server configured (VT_PG_* variables)";
    }
    dbs_ = std::make_unique<testing::preparedDatabases>(*server);
    // The order counts: the source is database 0 and the target database 1, the index by which a
    // later test names it.
    sourceDSN_ = dbs_->Create(kMasterKey);
    targetDSN_ = dbs_->Create(kMasterKey);
    // A fatal failure inside a helper only leaves that helper, so it has to be asked for here.
    if (HasFatalFailure()) return;
    profile_.Postgres = bootstrap::PostgresConnection{bootstrap::SecretText(sourceDSN_)};
    data_ = testing::makeTempDir("vt-recovery-data");
    ASSERT_FALSE(data_.empty());
    CompletionTest::SetUp();
    if (HasFatalFailure()) return;
    // Env() already carries the data folder, so this configuration leads to the same dumps and
    // databases as the completion's own.
    auto c = configFromRuntimeProfile(Env(), kMasterKey, profile_);
    ASSERT_TRUE(c) << c.error().Text();
    config_ = *c;
  }
  // Also runs after a skip, when data_ is empty and dbs_ is null; both steps then do nothing.
  void TearDown() override {
    CompletionTest::TearDown();
    if (!data_.empty()) std::filesystem::remove_all(data_);
    dbs_.reset();
  }
  // The database is free: a new owner takes it and lets it go.
  void ExpectFree(const std::string& dsn, const std::string& name) {
    // Opening takes the exclusive ownership, so success proves that nobody else holds the
    // database. It serves for the source as well as the target, and must close again or the next
    // owner would be refused.
    auto s = openNativeBackupTarget(Context(), "postgres", dsn, config_);
    ASSERT_TRUE(s) << name << ": " << s.error().Text();
    EXPECT_FALSE((*s)->Close()) << name;
  }

  std::unique_ptr<testing::preparedDatabases> dbs_;
  std::string sourceDSN_, targetDSN_;
  Config config_;
};

TEST_F(CompletionPg, TheTargetIsOwnedExclusively) {
  auto source = openBackend(config_, kInstalledStoreTimeout);
  ASSERT_TRUE(source) << source.error().Text();
  // The installed backend is an owner too, which is why a source in use cannot be opened a second
  // time.
  EXPECT_FALSE(assertNativeBackupOwnership(Context(), source->get()));
  // The running source holds its database: it cannot be the target as well.
  EXPECT_FALSE(openNativeBackupTarget(Context(), "postgres", sourceDSN_, config_));

  auto target = openNativeBackupTarget(Context(), "postgres", targetDSN_, config_);
  ASSERT_TRUE(target) << target.error().Text();
  EXPECT_FALSE(assertNativeBackupOwnership(Context(), target->get()));
  EXPECT_FALSE(openNativeBackupTarget(Context(), "postgres", targetDSN_, config_)) << "a second owner";
  // Closing gives the ownership back; without it the check below would meet this test's own store.
  ASSERT_FALSE((*target)->Close());
  ExpectFree(targetDSN_, "the closed target");

  // After the deadline no target opens, and the database stays free.
  auto [ended, cancel] = WithTimeout(Context(), std::chrono::nanoseconds(1));
  // Cancelled explicitly, so the context has ended whether or not the nanosecond has passed.
  cancel();
  EXPECT_FALSE(openNativeBackupTarget(ended, "postgres", targetDSN_, config_));
  ExpectFree(targetDSN_, "after the deadline");
  EXPECT_FALSE((*source)->Close());
}

// A refused completion changes no record and leaves both databases free. The source's database under
// another spelling of its connection passes the record's checks; its ownership refuses it.
TEST_F(CompletionPg, TheSourceDatabaseAsTheTargetIsRefused) {
  bootstrap::DatabaseRecovery r = Prepared();
  r.Target = {"postgres", "postgresql" + sourceDSN_.substr(std::string_view("postgres").size())};
  Write(r);
  logged_->records.clear();
  ExpectRefused(completeNativeBackupRecovery(Env(), kMasterKey, dir_), "the source as the target");
  EXPECT_EQ(Phase(), "prepared");
  ExpectFree(sourceDSN_, "the source");
}

TEST_F(CompletionPg, ALoweredDeadlineIsRefused) {
  bootstrap::DatabaseRecovery r = Prepared();
  r.Target = {"postgres", targetDSN_};
  Write(r);
  logged_->records.clear();
  // The record passes the textual checks, which have no deadline; the context made afterwards has
  // run out by the time the target is to be opened.
  ExpectRefused(completeNativeBackupRecoveryWithin(Env(), kMasterKey, dir_, std::chrono::nanoseconds(1)), "deadline");
  EXPECT_EQ(Phase(), "prepared");
  ExpectFree(sourceDSN_, "the source");
  // The target is checked as well, since a refusal must not leave a half-opened owner behind.
  ExpectFree(targetDSN_, "the target");
}

// A recovery prepared as a restore tool leaves one: the source set up for one pharmacy with a batch and a
// protocol entry, its chosen and its safety dump in the data folder, the target filled from the chosen
// dump, and the record with both file digests and the target's fingerprint.
class CompletionMove : public CompletionPg {
 protected:
  void SetUp() override {
    CompletionPg::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be noticed here
    // before any database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // These are the two folder names under which the completion looks for the chosen and the
    // safety dump.
    for (const char* folder : {"recovery", "backups"}) {
      std::filesystem::create_directory(data_ + "/" + folder);
      std::filesystem::permissions(data_ + "/" + folder, std::filesystem::perms::owner_all);
    }
    {
      auto source = openBackend(config_, kInstalledStoreTimeout);
      ASSERT_TRUE(source) << source.error().Text();
      // Seeded before either dump is written, so that both contain the same rows as the source.
      Error seeded = Seed(**source);
      EXPECT_FALSE(seeded) << seeded.Text();
      const std::vector<tenant::ID> scopes{tenant::PlatformScope, pharmacy_};
      move_ = Prepared();
      move_.Target = {"postgres", targetDSN_};
      move_.Evidence.BackupDigest = WriteDump(data_ + "/recovery/" + kChosen + ".dump", **source, scopes);
      move_.Evidence.SafetyDigest = WriteDump(data_ + "/backups/" + kSafety + ".dump", **source, scopes);
      // The source must be released here; the completion opens it itself and needs the ownership.
      ASSERT_FALSE((*source)->Close());
      // Asks for non-fatal failures too, because Seed and WriteDump report theirs through EXPECT.
      if (HasFailure()) return;
    }
    auto target = openNativeBackupTarget(Context(), "postgres", targetDSN_, config_);
    ASSERT_TRUE(target) << target.error().Text();
    const int fd = ::open((data_ + "/recovery/" + kChosen + ".dump").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    store::dump::FileSource chosen(fd);
    // The target receives its rows from the dump file itself, the way a restored database would,
    // not by a second seeding.
    auto filled = store::dump::Read(Context(), &chosen, target->get());
    ::close(fd);
    ASSERT_TRUE(filled) << filled.error().Text();
    // Measured with the same function the completion uses, after filling; any later change to the
    // target makes the two differ.
    auto fingerprint = storeFingerprint(Context(), target->get());
    ASSERT_TRUE(fingerprint) << fingerprint.error().Text();
    // Guards the copy below, which writes as many bytes as the fingerprint has into the fixed
    // digest.
    ASSERT_EQ(fingerprint->size(), move_.ExpectedTargetDigest.bytes.size());
    std::memcpy(move_.ExpectedTargetDigest.bytes.data(), fingerprint->data(), fingerprint->size());
    ASSERT_FALSE((*target)->Close());
  }
  Error Seed(store::Store& s) {
    // The repository wants a shared pointer, but the store is only borrowed; the empty deleter
    // keeps it from being destroyed with the repository.
    if (Error err = setup::NewRepository(std::shared_ptr<store::Store>(&s, [](store::Store*) {
                    }))->Complete(Context(), setup::setuptest::pharmacySetup(pharmacy_))) {
      return err;
    }
    // The id b1 is the row that the changed-target test updates later.
    auto put = s.Documents().Put(Context(), pharmacy_, store::kBatches,
                                 store::PutRequest{"b1", R"({"orderNumber":"A-7"})", {{"order-number", "A-7"}}, -1});
    if (!put) return put.error();
    auto entry = s.Journal().Append(Context(), pharmacy_, "fill:7", "weighed 10 g");
    return entry ? Error() : entry.error();
  }
  // The dump of the scopes written owner-only to path; its SHA-256.
  bootstrap::Digest WriteDump(const std::string& path, store::Store& s, const std::vector<tenant::ID>& scopes) {
    auto text = testing::dumpWriter::of(s, scopes, crypto::NewMasterKey(kMasterKey)->ID().String());
    EXPECT_TRUE(text) << text.error().Text();
    testing::writeFile(path, text.value_or(""));
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    // Covers the whole file including its trailer, unlike the digest inside the trailer, which
    // covers only the lines before it.
    return bootstrap::SHA256(text.value_or(""));
  }
  // The refusal left the record in phase and both databases free.
  void ExpectRefusedMove(const std::string& name) {
    // Preparing the case opened stores and may have logged; only the refused start counts.
    logged_->records.clear();
    ExpectRefused(loadActivatedRuntime(Env(), kMasterKey, dir_), name);
    EXPECT_EQ(Phase(), "prepared") << name;
    ExpectFree(sourceDSN_, name + ": the source");
    ExpectFree(targetDSN_, name + ": the target");
  }

  const tenant::ID pharmacy_ = tenant::MustParse("apo-berlin");
  bootstrap::DatabaseRecovery move_;
};

TEST_F(CompletionMove, APreparedRecoveryStartsOnItsTarget) {
  Write(move_);
  logged_->records.clear();
  auto got = loadActivatedRuntime(Env(), kMasterKey, dir_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Inner().Database.DSN, targetDSN_);
  EXPECT_EQ(Phase(), "activated");
  auto record = bootstrap::InspectDatabaseRecovery(dir_, kMasterKey, "server");
  ASSERT_TRUE(record) << record.error().Text();
  // The record keeps the fingerprint measured during completion, which must equal the one expected
  // since preparation.
  EXPECT_EQ(record->TargetDigest, move_.ExpectedTargetDigest);
  // The returned configuration keeps no store open, so the runtime can take the target afterwards.
  ExpectFree(sourceDSN_, "the source");
  ExpectFree(targetDSN_, "the target");
  // The next start runs on the target without another completion.
  auto next = loadActivatedRuntime(Env(), kMasterKey, dir_);
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->Inner().Database.DSN, targetDSN_);
}

// A start that ended between import and activation: the import is accepted as it stands and activated.
TEST_F(CompletionMove, AnImportedRecordIsActivated) {
  Write(move_);
  // Leaves the record in the imported phase with the target untouched, so the repeated
  // verification finds the expected fingerprint.
  ASSERT_TRUE(bootstrap::RecordDatabaseRecoveryImport(dir_, kMasterKey, "server", kChosen, move_.ExpectedTargetDigest));
  auto got = loadActivatedRuntime(Env(), kMasterKey, dir_);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Inner().Database.DSN, targetDSN_);
  EXPECT_EQ(Phase(), "activated");
}

TEST_F(CompletionMove, ARowAddedToTheSourceAfterTheSafetyDumpIsRefused) {
  Write(move_);
  {
    auto source = openBackend(config_, kInstalledStoreTimeout);
    ASSERT_TRUE(source) << source.error().Text();
    EXPECT_TRUE((*source)->Documents().Put(Context(), pharmacy_, store::kBatches,
                                           store::PutRequest{"b2", R"({"orderNumber":"A-8"})", {}, -1}));
    // Closed again, so that the refusal comes from the added row and not from a source still in
    // use.
    ASSERT_FALSE((*source)->Close());
  }
  ExpectRefusedMove("a row added to the source");
}

TEST_F(CompletionMove, AChangedTargetRowIsRefused) {
  Write(move_);
  // Runs directly on database 1, the target, and moves one timestamp by a second. The dumps and
  // the source stay as they were, so the target's fingerprint is what no longer fits.
  ASSERT_FALSE(store::storetest::AdminExec(
      dbs_->Server(), dbs_->Name(1),
      "UPDATE documents SET updated_at = updated_at + interval '1 second' WHERE collection = 'batches' AND id = 'b1'"));
  ExpectRefusedMove("a changed target row");
}

}  // namespace
}  // namespace veltrano::app
