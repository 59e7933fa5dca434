// The SQL backup service: names, listing and retention on temp folders, and backups of a seeded pharmacy
// written against the PostgreSQL server of scripts/test.
#include "server/app/backups/sql_backups.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/codec.h"
#include "server/app/backups/backup_cycle.h"
#include "server/app/backups/release_attestor.h"
#include "server/app/common/native_tempdir_test.h"
#include "server/app/common/session_parts.h"
#include "server/app/common/testlog_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/domain/batchproduction/batchproductiontest/shelf.h"
#include "server/internal/domain/batchproduction/releaser.h"
#include "server/internal/domain/products/productstest/contract.h"
#include "server/internal/domain/products/release.h"
#include "server/internal/domain/signatures/test_png.h"
#include "server/internal/integrations/release/signer.h"
#include "server/internal/repository/restoredreleases/restoredreleases.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/sqlbackup/reader.h"

namespace veltrano::app {
namespace {

// The error of a result that must be a refusal; a success fails the test instead of reading an error
// that is not there.
template <class T>
Error refusal(const Result<T>& r) {
  // EXPECT is used and not ASSERT because gtest's fatal macros return without a value, which a
  // function returning Error cannot do. The test therefore runs on after an unexpected success,
  // and the next line must still hand back something valid.
  EXPECT_FALSE(r.has_value()) << "succeeded where a refusal was expected";
  return r ? Error() : r.error();
}

namespace fs = std::filesystem;
using testing::makeTempDir;
using testing::namesIn;
using testing::onTmpfs;
using testing::readText;
using testing::writeFile;

// Thirty-two characters, a length the service accepts: UnusableAnswersUnavailable gets a
// 16-character key ID from it and an empty one from "short". Tests that play a second installation
// use thirty-two times 'b' instead, so that the two keys differ and are both usable.
const std::string kMasterKey(32, 'k');

// Looks for part as a substring of each record's message and of the text of its attributes, so a
// test can match a cause that was logged beside a fixed message. It takes the recorder's mutex
// itself; a test that walks the records under that mutex must let go of it before calling this.
bool logged(log::Recorder& rec, std::string_view part) {
  std::lock_guard lock(rec.mu);
  for (const auto& r : rec.records) {
    if (r.message.find(part) != std::string::npos) return true;
    for (const auto& a : r.attrs)
      if (a.value.Text().find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(BackupNames, FormAndParse) {
  // The fraction is cut, not rounded: 12:00:00.999 gives 120000 and not 120001. The fixture's
  // clock starts at the same fraction, so the names in the tests below rest on this.
  EXPECT_EQ(backupFileName("manual", time::Date(2026, 3, 10, 12, 0, 0, 999000000)),
            "veltrano-manual-20260310-120000.sql");
  EXPECT_EQ(backupFileName("automatic", time::Date(2026, 12, 31, 23, 59, 59)), "veltrano-auto-20261231-235959.sql");
  // The offset changes how the instant is displayed, not the instant, so a creation time written
  // one hour east still yields the UTC name.
  EXPECT_EQ(backupFileName("automatic", time::Date(2026, 3, 10, 12, 0, 0).WithOffset(3600)),
            "veltrano-auto-20260310-120000.sql");
  struct Case {
    std::string name;
    bool valid;
    std::string kind;
  };
  // The dates are checked against the calendar and not just digit by digit: 29 February passes in
  // 2024 and fails in 2025, and hour 24 and minute 60 fail. "2026031-1200000" has the right total
  // length with the dash one place too early. The remaining names differ in case, prefix, kind
  // word or suffix, which shows that the whole name has to match.
  const Case cases[] = {
      {"veltrano-auto-20260310-120000.sql", true, "automatic"}, {"veltrano-manual-20240229-235959.sql", true, "manual"},
      {"veltrano-auto-20261301-000000.sql", false, ""},         {"veltrano-auto-20260310-126000.sql", false, ""},
      {"veltrano-auto-20250229-000000.sql", false, ""},         {"veltrano-auto-20260310-240000.sql", false, ""},
      {"Veltrano-auto-20260310-120000.sql", false, ""},         {"veltrano-AUTO-20260310-120000.sql", false, ""},
      {"veltrano-automatic-20260310-120000.sql", false, ""},    {"veltrano-auto-2026031-1200000.sql", false, ""},
      {"veltrano-auto-20260310-120000.sql.part", false, ""},    {"veltrano-auto-20260310-120000.SQL", false, ""},
      {"xveltrano-auto-20260310-120000.sql", false, ""},        {"veltrano-auto-2026031a-120000.sql", false, ""},
  };
  for (const auto& c : cases) {
    auto b = parseBackupName(c.name);
    ASSERT_EQ(b.has_value(), c.valid) << c.name;
    if (!b) continue;
    EXPECT_EQ(b->Name, c.name);
    EXPECT_EQ(b->Kind, c.kind);
    EXPECT_EQ(b->SizeBytes, 0);
  }
  EXPECT_EQ(parseBackupName("veltrano-auto-20260310-120000.sql")->CreatedAt, time::Date(2026, 3, 10, 12, 0, 0));
}

TEST(BackupListing, OnlyNonEmptyRegularBackupsNewestFirst) {
  const std::string dir = makeTempDir("vt-backups");
  ASSERT_FALSE(dir.empty());
  writeFile(dir + "/veltrano-auto-20260310-120000.sql", "a");
  writeFile(dir + "/veltrano-manual-20260310-120000.sql", "mm");
  writeFile(dir + "/veltrano-auto-20260311-080000.sql", "b");
  writeFile(dir + "/veltrano-manual-20260309-080000.sql", "");       // empty
  writeFile(dir + "/veltrano-auto-20261301-000000.sql", "x");        // month 13
  writeFile(dir + "/veltrano-auto-20260310-126000.sql", "x");        // minute 60
  writeFile(dir + "/safety-dump.sql", "x");                          // foreign
  writeFile(dir + "/veltrano-auto-20260310-130000.sql.part", "x");   // working file
  fs::create_directory(dir + "/veltrano-auto-20260312-000000.sql");  // a folder
  // The link points to a non-empty backup and carries the latest date of the folder, so it would
  // head the list if links were followed. Only a regular file may count as a backup.
  fs::create_symlink(dir + "/veltrano-auto-20260310-120000.sql", dir + "/veltrano-auto-20260313-000000.sql");

  auto list = listBackups(Context(), dir);
  ASSERT_TRUE(list) << list.error().Text();
  std::vector<std::string> names;
  for (const auto& b : *list) names.push_back(b.Name);
  // Two backups share the second 12:00:00; the manual one is expected before the automatic one, as
  // descending order of the names also gives. The order of equal times is thus fixed and does not
  // depend on how the folder is read.
  EXPECT_EQ(names, (std::vector<std::string>{"veltrano-auto-20260311-080000.sql", "veltrano-manual-20260310-120000.sql",
                                             "veltrano-auto-20260310-120000.sql"}));
  EXPECT_EQ((*list)[1].SizeBytes, 2);

  auto missing = listBackups(Context(), dir + "/none");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  // The context has already ended when the listing starts, and the cancellation has to come back
  // as an error. An empty list would look like a folder without backups.
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(errors::Is(refusal(listBackups(ctx, dir)), kCanceled));
  fs::remove_all(dir);
}

// Each case fills a fresh folder, prunes one kind and then counts both kinds, so it shows what
// stays as well as that the other kind is left alone.
TEST(BackupRetention, KeepsTheCountAndOnePerDay) {
  struct Case {
    std::string what;
    std::vector<time::Time> automatic, manual;
    std::string kind;
    std::size_t automaticLeft, manualLeft;
    std::vector<time::Time> gone;
  };
  const time::Time day0 = time::Date(2026, 3, 1, 6, 0, 0);
  const auto days = [&](int n) {
    std::vector<time::Time> out;
    for (int i = 0; i < n; ++i) out.push_back(day0.Add(std::chrono::hours(24 * i)));
    return out;
  };
  const auto seconds = [&](time::Time from, int n) {
    std::vector<time::Time> out;
    for (int i = 0; i < n; ++i) out.push_back(from.Add(std::chrono::seconds(i)));
    return out;
  };
  std::vector<time::Time> today20 = seconds(day0.Add(std::chrono::hours(24 * 13)), 20);
  std::vector<time::Time> mixed = days(13);
  mixed.insert(mixed.end(), today20.begin(), today20.end());
  // In the mixed case the 14 newest files are seconds 6 to 19 of today; the 13 earlier days keep
  // their single file each, which makes 14 + 13 = 27, and seconds 0 to 5 of today go. With 30
  // days, days 0 to 15 go and 14 stay, so being the only backup of its day does not keep a file
  // for good. Manual backups go by count alone: 31 files leave 30.
  const std::vector<Case> cases = {
      {"15 days", days(15), {}, "automatic", 14, 0, {day0}},
      {"15 in one day", seconds(day0, 15), {}, "automatic", 14, 0, {day0}},
      {"20 today and 13 earlier days", mixed, {}, "automatic", 27, 0, seconds(today20[0], 6)},
      {"30 days", days(30), {}, "automatic", 14, 0, days(16)},
      {"31 manual", days(3), seconds(day0, 31), "manual", 3, 30, {day0}},
      {"manual untouched by automatic pruning", seconds(day0, 15), seconds(day0, 31), "automatic", 14, 31, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = makeTempDir("vt-retention");
    ASSERT_FALSE(dir.empty());
    for (const auto& t : c.automatic) writeFile(dir + "/" + backupFileName("automatic", t), "a");
    for (const auto& t : c.manual) writeFile(dir + "/" + backupFileName("manual", t), "m");
    writeFile(dir + "/notes.txt", "x");
    writeFile(dir + "/veltrano-auto-20200101-000000.sql", "");  // empty: never listed, never pruned
    // Pruning works on the folder alone, so the service needs no store here. The last argument, 0,
    // selects the default of 14 automatic backups, which the expected numbers are built on.
    auto s = newSQLBackups(nullptr, dir, false, kMasterKey, nullptr, std::nullopt, 0);
    s->prune(dir, c.kind);
    std::size_t automatic = 0, manual = 0;
    auto listed = listBackups(Context(), dir);
    ASSERT_TRUE(listed);
    // The conditional yields the counter itself and not a copy, so the increment raises whichever
    // of the two matches the kind.
    for (const auto& b : *listed) (b.Kind == "manual" ? manual : automatic)++;
    EXPECT_EQ(automatic, c.automaticLeft);
    EXPECT_EQ(manual, c.manualLeft);
    const auto left = namesIn(dir);
    EXPECT_TRUE(left.contains("notes.txt"));
    EXPECT_TRUE(left.contains("veltrano-auto-20200101-000000.sql"));
    const std::string goneKind = c.kind == "manual" ? "manual" : "automatic";
    for (const auto& t : c.gone) EXPECT_FALSE(left.contains(backupFileName(goneKind, t))) << t.String();
    fs::remove_all(dir);
  }
}

TEST(BackupFolder, SharedWithTheGroupUnderAStrictUmask) {
  const std::string base = makeTempDir("vt-share");
  // Under this umask a folder created with 0770 would end up as 0750, without write access for the
  // group. The expected 0770 is therefore reached only if the mode is set explicitly after
  // creation. The umask belongs to the whole process, which is why it is put back before the test
  // ends.
  const mode_t old = ::umask(022);
  const std::string dir = base + "/a/backups";
  EXPECT_FALSE(ensureSharedDir(dir));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  ::chmod(dir.c_str(), 0700);
  // The folder exists by now and was narrowed to 0700, so this call has nothing to create. It must
  // still widen the mode again, which covers a folder that was set up by hand or by another tool.
  EXPECT_FALSE(ensureSharedDir(dir));
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  writeFile(base + "/file", "x");
  // The parent is a regular file, so no folder can be created beneath it. The message has to name
  // the full path that was asked for, followed by the system's cause.
  Error err = ensureSharedDir(base + "/file/sub");
  EXPECT_TRUE(err.Text().starts_with("app: cannot prepare the folder " + base + "/file/sub: ")) << err.Text();
  ::umask(old);
  fs::remove_all(base);
}

TEST(BackupPublicErrors, PassOrHide) {
  auto rec = std::make_shared<log::Recorder>();
  log::Logger logger(rec);
  // The code sits inside a wrapping error and must be found through the wrapping. Errors that pass
  // unchanged are not logged here either, as the count of 0 below confirms.
  EXPECT_TRUE(apperr::HasCode(backupPublicError(logger, "m", errors::Errorf("x: %w", apperr::New("setup.incomplete"))),
                              "setup.incomplete"));
  EXPECT_TRUE(errors::Is(backupPublicError(logger, "m", errors::Errorf("x: %w", kCanceled)), kCanceled));
  EXPECT_EQ(rec->Count(), 0u);
  EXPECT_TRUE(apperr::HasCode(backupPublicError(logger, "backup: the manual backup failed", errors::New("disk")),
                              "backup.failed"));
  ASSERT_EQ(rec->Count(), 1u);
  EXPECT_EQ(rec->records[0].level, log::Level::Error);
  EXPECT_EQ(rec->records[0].message, "backup: the manual backup failed");
}

TEST(BackupService, UnusableAnswersUnavailable) {
  // Neither a store nor a folder is given, so usable() is false. The public operations must answer
  // with a code in this state instead of touching the null store.
  auto s = newSQLBackups(nullptr, "", false, kMasterKey, nullptr, std::nullopt, 0);
  EXPECT_TRUE(apperr::HasCode(refusal(s->Create(Context())), "internal.unavailable"));
  EXPECT_TRUE(apperr::HasCode(refusal(s->List(Context())), "internal.unavailable"));
  EXPECT_TRUE(
      apperr::HasCode(refusal(s->Open(Context(), "veltrano-auto-20260310-120000.sql")), "internal.unavailable"));
  EXPECT_TRUE(apperr::HasCode(s->beforeUpdate(Context()), "internal.unavailable"));
  EXPECT_EQ(newSQLBackups(nullptr, "/x", false, "short", nullptr, std::nullopt, 0)->keyID(), "");
  // The key ID depends on the master key alone, so it is present even in a service that has no
  // store and no folder.
  EXPECT_EQ(s->keyID().size(), 16u);
}

// Seeds a pharmacy with settings, one batch and two journal entries, and gives each test a service
// whose clock and waiting are under its control. The seeded amounts matter: the backup and restore
// tests expect exactly 2 journal entries and 1 batch, so adding a record here changes their
// numbers.
class SqlBackupsPg : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // A skip or a fatal failure in the base class returns from its SetUp only, not from this one.
    // Without the check the seeding below would run on a store that was never opened.
    if (IsSkipped() || HasFatalFailure()) return;
    base_ = makeTempDir("vt-sqlbackups");
    ASSERT_FALSE(base_.empty());
    // The folder is named but not created. Creating it is the service's task, and several tests
    // take its absence as proof that nothing was written.
    dir_ = base_ + "/backups";
    Put(store::kSettings, "settings", R"({"pharmacy":{"name":"Markt","officialName":"Apotheke am Markt"}})");
    Put(store::kBatches, "b1", R"({"orderNumber":"A-7"})");
    // One payload is JSON and the other plain text, so the backup has to carry journal payloads as
    // they are and cannot count on them being documents.
    for (std::string payload : {R"({"kind":"fill","n":1})", "weighed 10 g"}) {
      auto e = store_->Journal().Append(Context(), tenant_, "fill:7", payload);
      ASSERT_TRUE(e) << e.error().Text();
    }
    service_ = make();
  }
  void TearDown() override {
    // The service holds a share of the store, so it is released before the folder is removed and
    // the base class takes its own parts down.
    service_.reset();
    if (!base_.empty()) fs::remove_all(base_);
    AppStoreTest::TearDown();
  }

  // Builds a fresh service over the same store, folder, clock and recorder. Tests call it again to
  // drop replaced seams and the in-memory run record, while files and log records from before
  // remain.
  std::shared_ptr<sqlBackups> make() {
    auto s = newSQLBackups(store_, dir_, false, kMasterKey, clock_, log::Logger(rec_), 0);
    // The copy lets the function below capture the value and not the fixture, so it stays valid
    // however long the service lives.
    const tenant::ID pharmacy = tenant_;
    s->scopes = [pharmacy](const Context&) -> Result<std::vector<tenant::ID>> {
      return std::vector<tenant::ID>{tenant::PlatformScope, pharmacy};
    };
    // Waiting moves the fake clock instead of the test.
    s->wait = [clock = clock_](const Context& ctx, time::Duration d) -> Error {
      // A delay of zero or less leaves the clock where it is. Returning the context's error is
      // part of the contract: an ended context must end the wait, even though no real time passes
      // here.
      if (d > time::Duration(0)) clock->Advance(d);
      return ctx.Err();
    };
    return s;
  }

  void Put(const store::Collection& c, std::string id, std::string payload) {
    auto r =
        store_->Documents().Put(Context(), tenant_, c, store::PutRequest{std::move(id), std::move(payload), {}, -1});
    ASSERT_TRUE(r) << r.error().Text();
  }

  std::string base_, dir_;
  // One millisecond before the next second. A name that was rounded, or a second clock reading
  // taken later for the header, would show up as a different time.
  std::shared_ptr<time::FakeClock> clock_ =
      std::make_shared<time::FakeClock>(time::Date(2026, 3, 10, 12, 0, 0, 999000000));
  std::shared_ptr<log::Recorder> rec_ = std::make_shared<log::Recorder>();
  std::shared_ptr<sqlBackups> service_;
};

TEST_F(SqlBackupsPg, ManualBackupIsPublishedVerifiedAndShared) {
  // As in the folder test, 022 would take group write access from a new file and leave 0640. The
  // old value is restored directly after the call, before the first assertion that could leave the
  // test early.
  const mode_t old = ::umask(022);
  auto made = service_->Create(Context());
  ::umask(old);
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->Name, "veltrano-manual-20260310-120000.sql");
  EXPECT_EQ(made->Kind, "manual");
  EXPECT_EQ(made->CreatedAt, time::Date(2026, 3, 10, 12, 0, 0));
  const std::string path = dir_ + "/" + made->Name;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(made->SizeBytes, st.st_size);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  // The set holds the published name alone, so the working file with the ending ".part" is gone as
  // well.
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{made->Name});
  EXPECT_TRUE(logged(*rec_, "backup written"));

  // The header carries the uncut instant of the same clock reading, the pharmacy and its official name.
  std::ifstream in(path, std::ios::binary);
  const std::string text = readText(path);
  EXPECT_NE(text.find("Apotheke am Markt"), std::string::npos);
  EXPECT_NE(text.find("2026-03-10T12:00:00.999"), std::string::npos);

  auto list = service_->List(Context());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], *made);

  auto opened = service_->Open(Context(), made->Name);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(opened->Backup, *made);
  // Reads the opened stream back as a backup of this pharmacy, which shows that the download
  // delivers the complete file and not just its beginning.
  auto header = store::sqlbackup::Check(*opened->Stream, tenant_);
  ASSERT_TRUE(header) << header.error().Text();
  EXPECT_EQ(header->JournalEntries, 2);
  EXPECT_FALSE(opened->Stream->Close());
}

TEST_F(SqlBackupsPg, SameSecondWaitsForTheNextNameAndNeverReplaces) {
  auto first = service_->Create(Context());
  ASSERT_TRUE(first) << first.error().Text();
  // The clock goes back to the middle of the second whose name the first backup holds. The service
  // waits, the wait moves the fake clock past 12:00:01, and the name is formed from the new time:
  // 120001.
  clock_->Set(time::Date(2026, 3, 10, 12, 0, 0, 500000000));
  auto second = service_->Create(Context());
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->Name, "veltrano-manual-20260310-120001.sql");

  // The next three seconds are all taken: nothing is replaced.
  for (int s = 2; s <= 4; ++s)
    writeFile(dir_ + "/" + backupFileName("manual", time::Date(2026, 3, 10, 12, 0, s)), "other");
  // The clock stands 100 nanoseconds into second 2, and the names for seconds 2, 3 and 4 are
  // taken. The name for second 5 would be free, but the search gives up before it and answers
  // "backup.busy", so a caller is not held for as long as names happen to be taken.
  clock_->Set(time::Date(2026, 3, 10, 12, 0, 2, 100));
  auto busy = service_->Create(Context());
  EXPECT_TRUE(apperr::HasCode(refusal(busy), "backup.busy")) << (busy ? "" : busy.error().Text());
  EXPECT_TRUE(logged(*rec_, "backup: the manual backup's name is taken by another file; nothing was replaced"));
  for (int s = 2; s <= 4; ++s)
    EXPECT_EQ(readText(dir_ + "/" + backupFileName("manual", time::Date(2026, 3, 10, 12, 0, s))), "other");
}

TEST_F(SqlBackupsPg, AFileThatAppearsWhilePublishingStays) {
  ASSERT_FALSE(ensureSharedDir(dir_));
  const std::string target = dir_ + "/veltrano-manual-20260310-120000.sql";
  // Another writer publishes the same name while this one still writes.
  Error err = service_->publishShared(target, [&](io::Writer& out) -> Error {
    // The competing file appears after the writing has begun, so a check made beforehand cannot
    // see it. The name has to be claimed without replacing at the moment of publishing.
    writeFile(target, "the other writer's backup");
    auto n = out.Write(std::string_view("mine"));
    return n ? Error() : n.error();
  });
  EXPECT_TRUE(errors::Is(err, kErrBackupNameTaken)) << err.Text();
  EXPECT_EQ(readText(target), "the other writer's backup");
  // The loser also removes its own working file; what remains is the other writer's file under the
  // final name.
  EXPECT_EQ(namesIn(dir_), std::set<std::string>{"veltrano-manual-20260310-120000.sql"});

  // A working file of the same name is the other writer too.
  writeFile(target + "2.part", "");
  // The working name is the target plus ".part". The target itself is free here, and the existing
  // working file alone is enough for a refusal: writing into it would mix two backups.
  EXPECT_TRUE(
      errors::Is(service_->publishShared(target + "2", [](io::Writer&) { return Error(); }), kErrBackupNameTaken));

  // A failing producer leaves nothing behind.
  err = service_->publishShared(dir_ + "/x.sql", [](io::Writer&) { return errors::New("export failed"); });
  // The producer's error comes back without added words, so the caller can still recognise it.
  EXPECT_EQ(err.Text(), "export failed");
  EXPECT_FALSE(fs::exists(dir_ + "/x.sql.part"));
  EXPECT_FALSE(fs::exists(dir_ + "/x.sql"));
}

TEST_F(SqlBackupsPg, ABackupThatDoesNotReadBackIsRemoved) {
  service_->beforeVerify = [](const std::string& path) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    // One byte is replaced at offset 10 and the length stays the same. A check of the file size
    // would pass, so only reading the content back can notice it.
    f.seekp(10);
    f.put('#');
  };
  auto made = service_->Create(Context());
  EXPECT_TRUE(apperr::HasCode(refusal(made), "backup.failed")) << (made ? "" : made.error().Text());
  // A backup that failed its verification must not stay under a valid name, where it would be
  // listed and counted by retention in place of a good one.
  EXPECT_TRUE(namesIn(dir_).empty());
  // The caller gets nothing but "backup.failed"; the file name and the reason are found in the
  // log.
  EXPECT_TRUE(logged(*rec_, "veltrano-manual-20260310-120000.sql does not read back: "));
}

TEST_F(SqlBackupsPg, OlderBackupsSurviveAFailedWriteAndPruningFollowsSuccess) {
  ASSERT_FALSE(ensureSharedDir(dir_));
  // Thirty-one backups are one more than the 30 manual ones that are kept, so a pruning run at the
  // wrong moment would be visible at once.
  for (int d = 1; d <= 31; ++d) writeFile(dir_ + "/" + backupFileName("manual", time::Date(2026, 1, d, 8, 0, 0)), "m");
  service_->beforeVerify = [](const std::string& path) { ::truncate(path.c_str(), 5); };
  EXPECT_FALSE(service_->Create(Context()));
  EXPECT_EQ(namesIn(dir_).size(), 31u) << "a failed write prunes nothing";
  service_->beforeVerify = nullptr;
  ASSERT_TRUE(service_->Create(Context()));
  const auto left = namesIn(dir_);
  // The folder held 31 files and the new backup makes 32; with 30 kept, the two oldest, of 1 and 2
  // January, go. Pruning comes after verification, so a run of failed backups cannot push out the
  // good ones.
  EXPECT_EQ(left.size(), 30u);
  EXPECT_FALSE(left.contains(backupFileName("manual", time::Date(2026, 1, 1, 8, 0, 0))));
  EXPECT_FALSE(left.contains(backupFileName("manual", time::Date(2026, 1, 2, 8, 0, 0))));
}

TEST_F(SqlBackupsPg, AFullDiskLeavesNoHalfFileAndLosesNothing) {
  // 200 KiB of text cannot fit into the 64 KiB file system mounted below. The document is stored
  // before the mount because it goes into the database and not into the folder.
  Put(store::kProducts, "big", "{\"text\":\"" + std::string(200 * 1024, 'x') + "\"}");
  ASSERT_FALSE(ensureSharedDir(dir_));
  const std::string earlier = dir_ + "/veltrano-auto-20260101-000000.sql";
  // The mount hides what the folder held before, so the earlier backup has to be written inside
  // the callback. A false result means that the mount was not possible, and the test is then
  // skipped and not passed.
  const bool ran = onTmpfs(dir_, "size=64k,mode=0770", 0, [&] {
    writeFile(earlier, "earlier backup");
    auto made = service_->Create(Context());
    EXPECT_TRUE(apperr::HasCode(refusal(made), "backup.failed")) << (made ? "" : made.error().Text());
    EXPECT_EQ(namesIn(dir_), std::set<std::string>{"veltrano-auto-20260101-000000.sql"});
    EXPECT_EQ(readText(earlier), "earlier backup");
    // The first letter is left out so that the search matches the system's message with either a
    // capital or a small one.
    EXPECT_TRUE(logged(*rec_, "o space left on device"));
  });
  if (!ran) GTEST_SKIP() << "needs root and a mount namespace";
}

TEST_F(SqlBackupsPg, AReadOnlyFolderFailsWithItsCauseLogged) {
  // The folder must exist before the call because a mount needs a place to go, and on a read-only
  // file system the service could not create it.
  ASSERT_FALSE(ensureSharedDir(dir_));
  const bool ran = onTmpfs(dir_, "mode=0770", MS_RDONLY, [&] {
    auto made = service_->Create(Context());
    EXPECT_TRUE(apperr::HasCode(refusal(made), "backup.failed")) << (made ? "" : made.error().Text());
    EXPECT_TRUE(namesIn(dir_).empty());
    EXPECT_TRUE(logged(*rec_, "ead-only file system"));
  });
  if (!ran) GTEST_SKIP() << "needs root and a mount namespace";
}

TEST_F(SqlBackupsPg, OpenRefusesWhatIsNoBackupFile) {
  ASSERT_FALSE(ensureSharedDir(dir_));
  // An empty file with a valid name can be opened although the listing leaves it out: opening goes
  // by name and file type, listing by size as well.
  writeFile(dir_ + "/veltrano-auto-20260310-120000.sql", "");
  writeFile(dir_ + "/notes.txt", "x");
  fs::create_directory(dir_ + "/veltrano-auto-20260311-120000.sql");
  fs::create_symlink("/etc/passwd", dir_ + "/veltrano-auto-20260312-120000.sql");
  auto empty = service_->Open(Context(), "veltrano-auto-20260310-120000.sql");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->Backup.SizeBytes, 0);
  // Each of these gets the same "resource.not_found", whether the name is foreign, stands for a
  // folder or a link, is missing or has an impossible month. The one with "../backups/" would lead
  // to the existing file if it were joined to the folder as a path, so it shows that only a bare
  // backup name is accepted.
  for (std::string name : {"notes.txt", "veltrano-auto-20260311-120000.sql", "veltrano-auto-20260312-120000.sql",
                           "veltrano-auto-20260313-120000.sql", "../backups/veltrano-auto-20260310-120000.sql",
                           "veltrano-auto-20261301-000000.sql"})
    EXPECT_TRUE(apperr::HasCode(refusal(service_->Open(Context(), name)), "resource.not_found")) << name;
}

TEST_F(SqlBackupsPg, BeforeUpdate) {
  // A server that is not set up yet: nothing to back up, and the update goes ahead.
  service_->scopes = [](const Context&) -> Result<std::vector<tenant::ID>> {
    return Fail(errors::Errorf("app: read: %w", apperr::New("setup.incomplete")));
  };
  // "setup.incomplete" counts as success here, and not as a failed backup. Otherwise a server that
  // has not been set up could never be updated.
  EXPECT_FALSE(service_->beforeUpdate(Context()));
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_TRUE(logged(*rec_, "backup: no backup before the update, the Server is not set up yet"));

  service_ = make();
  // While a restore runs the backup waits, and gives up when its context ends.
  service_->operation.lock();
  // The context has ended before the call, so the polling for the mutex gives up at once and the
  // test does not have to wait for a deadline.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(apperr::HasCode(service_->beforeUpdate(ended), "backup.busy"));
  // This context never ends, so the call would hang if Create waited for the mutex as beforeUpdate
  // does. A manual backup asks once and answers "backup.busy".
  EXPECT_TRUE(apperr::HasCode(refusal(service_->Create(Context())), "backup.busy"));
  EXPECT_FALSE(fs::exists(dir_));
  service_->operation.unlock();
  // A restore that ends while the backup waits lets it go ahead.
  std::promise<void> locked;
  std::thread restore([&] {
    std::lock_guard running(service_->operation);
    locked.set_value();
  });
  // The promise is fulfilled while the other thread holds the mutex, so the restore is certain to
  // come first. It lets go soon afterwards; depending on timing the backup finds the mutex free or
  // polls for it, and both must lead to a backup.
  locked.get_future().wait();
  EXPECT_FALSE(service_->beforeUpdate(Context()));
  restore.join();
  auto list = service_->List(Context());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Kind, "manual");
}

TEST_F(SqlBackupsPg, SweepRemovesOnlyStaleWorkingFiles) {
  ASSERT_FALSE(ensureSharedDir(dir_));
  // Month 13 is on purpose: the sweep goes by the shape of the name, and a working file need not
  // stand for a valid instant to be removed.
  const std::vector<std::string> stale = {"veltrano-auto-20261301-000000.sql.part", ".restore-12.part",
                                          "veltrano-manual-20260310-120000.sql.part"};
  // These are aged like the stale ones, so it is their name alone that saves them: a published
  // backup, restore names with no digits or with a letter after them, and foreign files.
  const std::vector<std::string> kept = {"veltrano-auto-20260310-120000.sql", ".restore-.part", ".protected-key-ab1",
                                         "notes.part", ".restore-1x.part"};
  for (const auto& n : stale) writeFile(dir_ + "/" + n, "x");
  for (const auto& n : kept) writeFile(dir_ + "/" + n, "x");
  writeFile(dir_ + "/.restore-99.part", "young");
  // Seven hours is just beyond the limit of 6 hours. The file ".restore-99.part" matches the
  // pattern but keeps its fresh time, so it stands for a restore that is still running.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(7);
  for (const auto& n : stale) fs::last_write_time(dir_ + "/" + n, old);
  for (const auto& n : kept) fs::last_write_time(dir_ + "/" + n, old);
  // File times come from the real file system, so the fake clock has to show the real time for the
  // ages to make sense. Left in its fixed start second, it would give an age that depends on the
  // day the test runs.
  clock_->Set(time::Now());
  service_->sweepLeftovers(Context());
  std::set<std::string> want(kept.begin(), kept.end());
  want.insert(".restore-99.part");
  EXPECT_EQ(namesIn(dir_), want);
}

// Returns the reason parameter of a second-folder refusal. For another error, or none, the result
// starts with "code ", which equals no refusal word, so the comparison fails and shows what really
// came back.
std::string reasonOf(const Error& err) {
  auto app = apperr::From(err);
  if (!app || app->Code() != "backup.secondary_folder_unavailable") return "code " + err.Text();
  const apperr::ParamValue* r = app->Params().Find("reason");
  return r ? r->AsString() : "";
}

TEST(SecondaryFolderSyntax, WindowsAndUnixRules) {
  struct Case {
    std::string path, platform, want;
  };
  // On Windows an absolute path needs a drive followed by a separator, or a server and a share:
  // "D:Sicherung" is relative to the drive's current folder, and "//nas/" has no share. The limit
  // is 1024 characters including the slash, so 1 + 1023 passes and 1 + 1024 is "invalid". Tab and
  // 0x7f stand for control characters.
  const Case cases[] = {
      {"D:/Sicherung", "windows", ""},
      {"D:\\Sicherung", "windows", ""},
      {"//nas/backup", "windows", ""},
      {"\\\\nas\\backup", "windows", ""},
      {"d:\\", "windows", ""},
      {"D:Sicherung", "windows", "not_absolute"},
      {"Sicherung", "windows", "not_absolute"},
      {"//nas", "windows", "not_absolute"},
      {"//nas/", "windows", "not_absolute"},
      {"///share", "windows", "not_absolute"},
      {"/srv/backup", "windows", "not_absolute"},
      {"/srv/backup", "linux", ""},
      {"D:/Sicherung", "linux", "not_absolute"},
      {"srv", "linux", "not_absolute"},
      {"/srv/a\tb", "linux", "invalid"},
      {"/srv/\x7f", "linux", "invalid"},
      {"/" + std::string(1024, 'a'), "linux", "invalid"},
      {"/" + std::string(1023, 'a'), "linux", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(secondaryFolderSyntax(c.path, c.platform), c.want) << c.path << " " << c.platform;
}

class SecondFolderPg : public SqlBackupsPg {
 protected:
  void SetUp() override {
    SqlBackupsPg::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    second_ = base_ + "/second";
    fs::create_directory(second_);
  }
  void TearDown() override {
    // The setting is the whole server's: later tests start without a second folder.
    if (service_) (void)service_->SetSecondaryFolder(Context(), "");
    // The base class releases the service and removes the folders, so the setting has to be
    // cleared before this call.
    SqlBackupsPg::TearDown();
  }
  // Writes the record directly and so gets past the checks of SetSecondaryFolder, which would
  // never store such content. The same request works whether the record exists or not; the loop
  // over damaged payloads replaces it several times.
  void PutSetting(std::string payload) {
    auto r =
        store_->Documents().Put(Context(), tenant::PlatformScope, store::kSettings,
                                store::PutRequest{std::string(kSecondaryFolderRecord), std::move(payload), {}, -1});
    ASSERT_TRUE(r) << r.error().Text();
  }
  std::string second_;
};

TEST_F(SecondFolderPg, RefusalsStoreNothing) {
  ASSERT_FALSE(ensureSharedDir(dir_));
  writeFile(base_ + "/file", "x");
  std::string upper = dir_;
  // The conversion to unsigned char is needed because std::toupper has undefined behaviour for
  // negative values, which a plain char can hold for bytes beyond ASCII.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The upper-case form of the backups folder is refused as the same folder: the comparison
  // ignores case, since on some file systems both spellings lead to one place. Paths are cleaned
  // first, so a trailing slash and "/./backups/../backups" do not hide it either. A path below a
  // regular file is "not_writable" and not "missing", because the system reports a different error
  // than for an absent entry.
  const std::pair<std::string, std::string> cases[] = {
      {"/" + std::string(1024, 'a'), "invalid"}, {second_ + "/a\tb", "invalid"},
      {"relative/folder", "not_absolute"},       {upper, "same_as_primary"},
      {dir_ + "/", "same_as_primary"},           {base_ + "/./backups/../backups", "same_as_primary"},
      {base_ + "/file", "not_directory"},        {base_ + "/none", "missing"},
      {base_ + "/file/sub", "not_writable"},
  };
  for (const auto& [path, reason] : cases)
    EXPECT_EQ(reasonOf(service_->SetSecondaryFolder(Context(), path)), reason) << path;
  EXPECT_EQ(service_->SecondaryFolder(Context()).value(), "");

  // The folder exists and its mode allows writing, but the mount is read-only. Only an actual
  // write attempt can find that out; looking at the permission bits would not.
  const bool ran = onTmpfs(second_, "mode=0777", MS_RDONLY, [&] {
    EXPECT_EQ(reasonOf(service_->SetSecondaryFolder(Context(), second_)), "not_writable");
    EXPECT_TRUE(namesIn(second_).empty());
  });
  if (!ran) GTEST_SKIP() << "needs root and a mount namespace";
}

TEST_F(SecondFolderPg, BackupsAreCopiedAndTheCopyFieldsFollowTheFolder) {
  // Blanks around the path are trimmed and the doubled slash at its end is cleaned away, so the
  // stored value equals the plain path. Later comparisons with the same folder depend on that
  // form.
  ASSERT_FALSE(service_->SetSecondaryFolder(Context(), "  " + second_ + "//  "));
  EXPECT_EQ(service_->SecondaryFolder(Context()).value(), second_);
  EXPECT_TRUE(namesIn(second_).empty()) << "the write probe is removed";
  EXPECT_TRUE(logged(*rec_, "backup: second folder configured"));

  // Thirty older manual copies: the new one pushes the oldest out of the second folder too.
  for (int d = 1; d <= 30; ++d)
    writeFile(second_ + "/" + backupFileName("manual", time::Date(2026, 1, d, 8, 0, 0)), "m");
  auto made = service_->Create(Context());
  ASSERT_TRUE(made) << made.error().Text();
  auto copies = namesIn(second_);
  // Thirty older copies and the new one make 31, so one goes: that of 1 January. The second folder
  // follows the same limit of 30 as the first, but is pruned by its own content; the first folder
  // holds a single backup here.
  EXPECT_EQ(copies.size(), 30u);
  EXPECT_TRUE(copies.contains(made->Name));
  EXPECT_FALSE(copies.contains(backupFileName("manual", time::Date(2026, 1, 1, 8, 0, 0))));
  // The copy is compared byte for byte with the published file, so it is the same backup and not a
  // second export.
  EXPECT_EQ(readText(second_ + "/" + made->Name), readText(dir_ + "/" + made->Name));
  for (const auto& n : copies) EXPECT_FALSE(n.ends_with(".part")) << n;
  auto status = service_->Status(Context());
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_EQ(status->SecondaryFolder, second_);
  EXPECT_EQ(status->LastCopyName, made->Name);
  EXPECT_FALSE(status->LastCopyFailed);
  EXPECT_EQ(status->LastCopyError, "");
  EXPECT_FALSE(status->LastCopyAt.IsZero());

  // The same folder again keeps the copy fields; another one clears them.
  ASSERT_FALSE(service_->SetSecondaryFolder(Context(), second_));
  EXPECT_EQ(service_->Status(Context())->LastCopyName, made->Name);
  const std::string third = base_ + "/third";
  fs::create_directory(third);
  ASSERT_FALSE(service_->SetSecondaryFolder(Context(), third));
  // The copy fields describe the folder they were recorded for. If they were kept, the status
  // would claim a backup in the new folder that is not there.
  EXPECT_EQ(service_->Status(Context())->LastCopyName, "");

  // Cleared: an empty path is stored, and later backups are not copied.
  ASSERT_FALSE(service_->SetSecondaryFolder(Context(), " \t"));
  auto record =
      store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, std::string(kSecondaryFolderRecord));
  ASSERT_TRUE(record);
  EXPECT_EQ(std::string(record->Payload.begin(), record->Payload.end()), R"({"version":1,"path":""})");
  // Moves the clock to another second so that the next backup has a name of its own.
  clock_->Advance(std::chrono::seconds(5));
  ASSERT_TRUE(service_->Create(Context()));
  EXPECT_TRUE(namesIn(third).empty());
}

TEST_F(SecondFolderPg, ADamagedSettingFailsAndSkipsCopies) {
  // The payloads cover an unknown version, a version of the wrong type, a path of the wrong type
  // and a document that is no object. Each must fail rather than read as "no second folder", which
  // would quietly end the copying.
  for (std::string payload :
       {R"({"version":2,"path":"/srv"})", R"({"version":"1","path":"/srv"})", R"({"version":1,"path":7})", "[1]"}) {
    SCOPED_TRACE(payload);
    PutSetting(payload);
    EXPECT_TRUE(apperr::HasCode(refusal(service_->SecondaryFolder(Context())), "backup.failed"));
    EXPECT_TRUE(apperr::HasCode(refusal(service_->Status(Context())), "backup.failed"));
  }
  const std::size_t before = rec_->Count();
  auto made = service_->Create(Context());
  // The backup in the first folder still succeeds: a damaged setting costs the copy, not the
  // backup.
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_GT(rec_->Count(), before);
  EXPECT_TRUE(logged(*rec_, "backup: the second folder setting is damaged"));
  // Storing a new folder replaces the damaged record.
  ASSERT_FALSE(service_->SetSecondaryFolder(Context(), second_));
  EXPECT_EQ(service_->SecondaryFolder(Context()).value(), second_);
}

TEST_F(SecondFolderPg, AFailedCopyNeverFailsTheBackup) {
  ASSERT_FALSE(service_->SetSecondaryFolder(Context(), second_));
  // The copy does not read back: neither working file nor copy stays.
  service_->beforeVerify = [this](const std::string& path) {
    // The hook runs for the published file and again for the copy's working file. The prefix picks
    // out the copy, so the backup itself reads back well.
    if (path.starts_with(second_)) ::truncate(path.c_str(), 20);
  };
  auto made = service_->Create(Context());
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_TRUE(namesIn(second_).empty());
  auto status = service_->Status(Context());
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->LastCopyFailed);
  // The status carries a code for display; the system's cause is left to the log.
  EXPECT_EQ(status->LastCopyError, "backup.secondary_folder_unavailable");
  EXPECT_TRUE(logged(*rec_, "backup: the copy to the second folder failed"));
  service_->beforeVerify = nullptr;

  // A second folder too small for the backup.
  Put(store::kProducts, "big", "{\"text\":\"" + std::string(200 * 1024, 'x') + "\"}");
  const bool ran = onTmpfs(second_, "size=64k,mode=0777", 0, [&] {
    clock_->Advance(std::chrono::seconds(5));
    auto big = service_->Create(Context());
    ASSERT_TRUE(big) << big.error().Text();
    EXPECT_TRUE(fs::exists(dir_ + "/" + big->Name));
    EXPECT_TRUE(namesIn(second_).empty());
    auto after = service_->Status(Context());
    ASSERT_TRUE(after);
    // The name is recorded for a failed copy too, so it tells which backup was last tried and not
    // which one was last copied. It has to be read together with the failure field.
    EXPECT_EQ(after->LastCopyName, big->Name);
    EXPECT_EQ(after->LastCopyError, "backup.secondary_folder_unavailable");
  });
  if (!ran) GTEST_SKIP() << "needs root and a mount namespace";
}

// Reads a string in small pieces.
class textReader final : public io::Reader {
 public:
  // With fail set, the reader delivers its text and then that error where the end would be. This
  // plays an upload that is cut off by a size limit or a broken connection.
  explicit textReader(std::string text, Error fail = {}) : text_(std::move(text)), fail_(std::move(fail)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (at_ == text_.size()) return Fail(fail_ ? fail_ : errors::kEOF);
    // Pieces of at most 4096 bytes force the consumer to put lines together across reads. Text is
    // left at this point, so the result is 0 only for an empty buffer and cannot be mistaken for
    // the end.
    const std::size_t n = std::min({buf.size(), text_.size() - at_, std::size_t(4096)});
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  Error fail_;
  std::size_t at_ = 0;
};

// Takes a backup of the seeded pharmacy as text and opens a second database to restore it into.
// The source service and the target service share clock and recorder but have separate stores and
// folders.
class RestorePg : public SqlBackupsPg {
 protected:
  void SetUp() override {
    SqlBackupsPg::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto made = service_->Create(Context());
    ASSERT_TRUE(made) << made.error().Text();
    backup_ = readText(dir_ + "/" + made->Name);
    target_ = OpenTarget(cipher_);
    ASSERT_TRUE(target_);
    feed_ = std::make_shared<datachanges::Tracker>();
    // The wrapper reports what is written through it to the feed. Restores go through observed_,
    // while checks of the stored content read target_ directly.
    observed_ = datachanges::Observe(target_, feed_);
  }
  void TearDown() override {
    // The service holds the wrapper and the wrapper holds the target, so they are released from
    // the outside in before the target is closed.
    restoring_.reset();
    observed_.reset();
    if (target_) (void)target_->Close();
    SqlBackupsPg::TearDown();
  }
  // The service of an installation on the target database serving pharmacy.
  std::shared_ptr<sqlBackups> into(const tenant::ID& pharmacy, std::string_view masterKey = kMasterKey) {
    auto s = newSQLBackups(observed_, base_ + "/target", false, masterKey, clock_, log::Logger(rec_), 0);
    s->scopes = [pharmacy](const Context&) -> Result<std::vector<tenant::ID>> {
      return std::vector<tenant::ID>{tenant::PlatformScope, pharmacy};
    };
    return s;
  }
  // Names the restore's spool files in the target folder. The folder is missing until something
  // prepares it, and that counts as no files.
  std::set<std::string> spooled() {
    std::set<std::string> out;
    if (!fs::exists(base_ + "/target")) return out;
    for (const auto& n : namesIn(base_ + "/target"))
      if (n.starts_with(".restore-")) out.insert(n);
    return out;
  }

  std::string backup_;
  std::shared_ptr<store::Store> target_, observed_;
  std::shared_ptr<datachanges::Tracker> feed_;
  std::shared_ptr<sqlBackups> restoring_;
};

TEST_F(RestorePg, RefusalsLeaveTheStoreAsItWas) {
  // Into the installation the backup came from: it holds the pharmacy's data.
  textReader same(backup_);
  EXPECT_TRUE(apperr::HasCode(refusal(service_->Restore(Context(), &same)), "backup.installation_not_empty"));
  auto status = service_->Status(Context());
  ASSERT_TRUE(status) << status.error().Text();
  EXPECT_FALSE(status->RestoreAllowed);
  EXPECT_EQ(status->RestoreBlocker, "installation_not_empty");
  EXPECT_TRUE(logged(*rec_, "backup: a restore was refused because the installation holds pharmacy data"));

  // The target is empty, so the first refusal does not apply; what is left is that the backup
  // belongs to another pharmacy than the one served here.
  restoring_ = into(FreshTenant());
  textReader other(backup_);
  EXPECT_TRUE(apperr::HasCode(refusal(restoring_->Restore(Context(), &other)), "backup.pharmacy_mismatch"));

  restoring_ = into(tenant_);
  // Removes exactly the last line. The text ends with a newline, so the search starts one
  // character before it and finds the end of the line before: for "a\nb\n" the size is 4, the
  // search from 2 finds 1, and "a\n" remains. What is left consists of whole lines, so only the
  // missing end can give it away.
  const std::string cut = backup_.substr(0, backup_.rfind('\n', backup_.size() - 2) + 1);
  textReader shortened(cut);
  EXPECT_TRUE(apperr::HasCode(refusal(restoring_->Restore(Context(), &shortened)), "backup.invalid_file"));
  EXPECT_TRUE(logged(*rec_, "backup: a restore was refused because the file is not a complete, unchanged backup"));

  // The caller's size limit passes unchanged.
  textReader tooLarge(backup_.substr(0, 100), apperr::New("request.body_too_large"));
  EXPECT_TRUE(apperr::HasCode(refusal(restoring_->Restore(Context(), &tooLarge)), "request.body_too_large"));

  // The mutex stands for an operation in progress. Like a manual backup, a restore does not wait
  // for it.
  restoring_->operation.lock();
  textReader busy(backup_);
  EXPECT_TRUE(apperr::HasCode(refusal(restoring_->Restore(Context(), &busy)), "backup.busy"));
  restoring_->operation.unlock();

  EXPECT_TRUE(apperr::HasCode(refusal(restoring_->Restore(Context(), nullptr)), "internal.unavailable"));

  restoring_->scopes = [](const Context&) -> Result<std::vector<tenant::ID>> {
    return Fail(errors::Errorf("app: read: %w", apperr::New("setup.incomplete")));
  };
  textReader unbound(backup_);
  EXPECT_TRUE(apperr::HasCode(refusal(restoring_->Restore(Context(), &unbound)), "setup.incomplete"));
  auto unset = restoring_->Status(Context());
  ASSERT_TRUE(unset) << unset.error().Text();
  EXPECT_FALSE(unset->RestoreAllowed);
  EXPECT_EQ(unset->RestoreBlocker, "setup_incomplete");

  // Checked once after the whole series, so none of the refusals above may leave its spooled
  // upload behind.
  EXPECT_TRUE(spooled().empty());
  // A journal without a head and one at sequence 0 both mean that nothing was written for the
  // pharmacy.
  auto left = target_->Journal().Head(Context(), tenant_);
  EXPECT_TRUE(!left || left->Seq == 0) << "nothing was restored";
}

TEST_F(RestorePg, AnUploadRestoresIntoAnEmptyInstallation) {
  // The installation has another master key than the one the backup was made under. The data must
  // still restore; the difference shows only in ReleaseSignaturesVerifiable.
  restoring_ = into(tenant_, std::string(32, 'b'));
  auto before = restoring_->Status(Context());
  ASSERT_TRUE(before) << before.error().Text();
  EXPECT_TRUE(before->RestoreAllowed);
  EXPECT_EQ(before->RestoreBlocker, "");
  EXPECT_FALSE(before->LastAutomatic);
  EXPECT_TRUE(before->LastRunAt.IsZero());
  // The cursor is taken before the restore, so that the read afterwards reports just the topics
  // that changed since then.
  auto cursor = feed_->Read(Context(), tenant_, "");
  ASSERT_TRUE(cursor);

  textReader upload(backup_);
  auto restored = restoring_->Restore(Context(), &upload);
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(restored->Pharmacy, tenant_.String());
  EXPECT_EQ(restored->JournalEntries, 2);
  EXPECT_EQ(restored->Restored.at("batches"), 1);
  EXPECT_FALSE(restored->ReleaseSignaturesVerifiable) << "made under another master key";
  EXPECT_FALSE(restored->RestartRequired);
  EXPECT_TRUE(spooled().empty());
  EXPECT_TRUE(logged(*rec_, "backup restored"));

  auto moved = feed_->Read(Context(), tenant_, cursor->Cursor);
  ASSERT_TRUE(moved);
  const std::set<std::string> changed(moved->Changed.begin(), moved->Changed.end());
  // A restore replaces data beneath open clients, so each topic in this list must be announced or
  // their views would stay empty until reloaded. "backups" is expected to be absent, since
  // restoring adds no backup file.
  for (std::string_view topic :
       {"orders", "prescriptions", "inventory", "protocols", "batch-production", "product-types", "printing",
        "settings", "accounts", "staff", "consumables", "stations", "shipping", "analytics"})
    EXPECT_TRUE(changed.contains(std::string(topic))) << topic;
  EXPECT_FALSE(changed.contains("backups"));

  // The restore closes the door behind itself: the installation now holds data, so a second upload
  // would be refused.
  auto after = restoring_->Status(Context());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->RestoreBlocker, "installation_not_empty");
}

// Records each delay; after the given number of ticks it ends the cycle's context instead of firing.
class recordingTimers {
 public:
  recordingTimers(int ticks, std::function<void()> stop) : ticks_(ticks), stop_(std::move(stop)) {}
  timerFactory factory() {
    return [this](time::Duration d) -> std::unique_ptr<onceTimer> {
      // The delay is noted when the timer is made, before it is known whether it fires. A run with
      // n ticks therefore records n + 1 delays, the last one belonging to the wait that ends the
      // loop.
      delays.push_back(d);
      return std::make_unique<timer>(*this);
    };
  }
  std::vector<time::Duration> delays;
  int stops = 0;

 private:
  class timer final : public onceTimer {
   public:
    explicit timer(recordingTimers& owner) : owner_(owner) {}
    bool Wait(const Context& ctx) override {
      // The first ticks_ waits report a timer that fired; the next one calls stop_. With 1 tick
      // the loop makes two passes, with 0 just one.
      if (owner_.ticks_-- > 0) return true;
      owner_.stop_();
      // False tells the loop to end, and it is taken from the context rather than fixed. A stop_
      // that does nothing is therefore fine as long as the context was ended elsewhere, as
      // CycleCutOffByItsContextLogsNothing does.
      return !ctx.Done();
    }
    void Stop() override { ++owner_.stops; }

   private:
    recordingTimers& owner_;
  };
  int ticks_;
  std::function<void()> stop_;
};

constexpr time::Duration k24h = std::chrono::hours(24);
constexpr time::Duration k5min = std::chrono::minutes(5);

TEST_F(SqlBackupsPg, CycleWritesAtOnceThenEvery24Hours) {
  // A service without a store is not usable, and no cycle is made for it; callers have to expect
  // null.
  EXPECT_EQ(
      newBackupCycle(newSQLBackups(nullptr, dir_, false, kMasterKey, clock_, std::nullopt, 0), nullptr, std::nullopt),
      nullptr);
  auto [ctx, cancel] = WithCancel(Context());
  recordingTimers timers(1, cancel);
  // Each pass's backup lands a day later, so that the names differ.
  auto cycle = newBackupCycle(service_, timers.factory(), log::Logger(rec_));
  ASSERT_TRUE(cycle);
  // The hook runs after the file has its name, so the clock moves a day between the first pass and
  // the second and gives the second backup a date of its own.
  service_->beforeVerify = [this](const std::string&) { clock_->Advance(std::chrono::hours(24)); };
  cycle->loop(ctx);
  EXPECT_EQ(timers.delays, (std::vector<time::Duration>{k24h, k24h}));
  EXPECT_EQ(timers.stops, 1);
  auto list = service_->List(Context());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Kind, "automatic");
  auto status = service_->Status(Context());
  ASSERT_TRUE(status) << status.error().Text();
  ASSERT_TRUE(status->LastAutomatic);
  EXPECT_EQ(status->LastAutomatic->Name, (*list)[0].Name);
  EXPECT_FALSE(status->LastRunAt.IsZero());
  EXPECT_FALSE(status->LastRunFailed);
}

TEST_F(SqlBackupsPg, CycleRetriesEvery5MinutesWhileNothingCanBeMade) {
  // Not set up: nothing written, no failure logged, no run recorded.
  service_->scopes = [](const Context&) -> Result<std::vector<tenant::ID>> {
    return Fail(errors::Errorf("app: read: %w", apperr::New("setup.incomplete")));
  };
  {
    auto [ctx, cancel] = WithCancel(Context());
    // Two ticks give three passes and three delays. Each is 5 minutes, so the first backup follows
    // soon after the setup is finished and not up to a day later.
    recordingTimers timers(2, cancel);
    backupCycle(backupCycleOptions{service_, timers.factory(), log::Logger(rec_)}).loop(ctx);
    EXPECT_EQ(timers.delays, (std::vector<time::Duration>{k5min, k5min, k5min}));
  }
  EXPECT_FALSE(logged(*rec_, "backup: today's backup did not finish"));
  // A pass that found nothing to back up is not a run. Recording it would show an automatic
  // backup, or a failure, that never took place.
  EXPECT_TRUE(service_->state().lastRunAt.IsZero());
  EXPECT_FALSE(fs::exists(dir_) && !namesIn(dir_).empty());

  // A restore in progress: the same.
  service_ = make();
  service_->operation.lock();
  {
    auto [ctx, cancel] = WithCancel(Context());
    recordingTimers timers(0, cancel);
    backupCycle(backupCycleOptions{service_, timers.factory(), log::Logger(rec_)}).loop(ctx);
    EXPECT_EQ(timers.delays, std::vector<time::Duration>{k5min});
  }
  service_->operation.unlock();
  EXPECT_TRUE(service_->state().lastRunAt.IsZero());
}

TEST_F(SqlBackupsPg, TheDemonstrationIsSkippedWithOneLine) {
  service_->scopes = [](const Context&) -> Result<std::vector<tenant::ID>> {
    // The error comes from the real parser, which refuses this reserved name, and is wrapped as a
    // setup record would report it. Should the parser ever accept the name, the plain error
    // returned instead makes the checks below fail.
    auto demo = tenant::Parse("demo");
    if (demo) return Fail(errors::New("demo is expected to be reserved"));
    return Fail(errors::Errorf("app: the setup record names no pharmacy: %w", demo.error()));
  };
  {
    auto [ctx, cancel] = WithCancel(Context());
    recordingTimers timers(2, cancel);
    backupCycle(backupCycleOptions{service_, timers.factory(), log::Logger(rec_)}).loop(ctx);
    EXPECT_EQ(timers.delays, (std::vector<time::Duration>{k5min, k5min, k5min}));
  }
  EXPECT_FALSE(logged(*rec_, "backup: today's backup did not finish"));
  int said = 0;
  for (const auto& r : rec_->records)
    said += r.message == "backup: the demonstration is not backed up automatically: it is a rehearsal";
  // Three passes, one line: the service remembers that it has said so. With a retry every 5
  // minutes the log would otherwise gain 288 such lines a day.
  EXPECT_EQ(said, 1);
  EXPECT_FALSE(fs::exists(dir_) && !namesIn(dir_).empty());
}

TEST_F(SqlBackupsPg, CycleFailuresWaitADayAndNeverEndTheLoop) {
  // A write that fails: logged once, recorded, next attempt a day later.
  service_->beforeVerify = [](const std::string& path) { ::truncate(path.c_str(), 5); };
  {
    auto [ctx, cancel] = WithCancel(Context());
    recordingTimers timers(0, cancel);
    backupCycle(backupCycleOptions{service_, timers.factory(), log::Logger(rec_)}).loop(ctx);
    // A real failure waits the full 24 hours, unlike a pass that could not start. A lasting fault
    // thus costs one warning a day.
    EXPECT_EQ(timers.delays, std::vector<time::Duration>{k24h});
  }
  std::size_t failures = 0;
  {
    std::lock_guard lock(rec_->mu);
    for (const auto& r : rec_->records)
      if (r.message == "backup: today's backup did not finish") {
        ++failures;
        EXPECT_EQ(r.level, log::Level::Warn);
      }
  }
  EXPECT_EQ(failures, 1u);
  EXPECT_TRUE(service_->state().lastRunFailed);
  // The time is recorded for a failed run as well, so the status can tell "failed" from "never
  // ran".
  EXPECT_FALSE(service_->state().lastRunAt.IsZero());

  // A fault inside a pass is logged at error level and the loop goes on.
  service_ = make();
  int passes = 0;
  service_->beforeVerify = [&](const std::string&) {
    clock_->Advance(std::chrono::hours(24));
    // The first pass throws and the second goes through. The clock is moved before the throw, so
    // the second pass has a new name even though the first one was broken off.
    if (passes++ == 0) throw std::runtime_error("verification exploded");
  };
  {
    auto [ctx, cancel] = WithCancel(Context());
    recordingTimers timers(1, cancel);
    backupCycle(backupCycleOptions{service_, timers.factory(), log::Logger(rec_)}).loop(ctx);
    EXPECT_EQ(timers.delays, (std::vector<time::Duration>{k24h, k24h}));
  }
  EXPECT_TRUE(logged(*rec_, "backup: the pass panicked: "));
  EXPECT_TRUE(logged(*rec_, "verification exploded"));
  EXPECT_EQ(passes, 2);

  // A fault outside the pass ends the loop, logged, without ending the process.
  service_->beforeVerify = nullptr;
  auto cycle = newBackupCycle(
      service_, [](time::Duration) -> std::unique_ptr<onceTimer> { throw std::runtime_error("no timer"); },
      log::Logger(rec_));
  auto [ctx, cancel] = WithCancel(Context());
  cycle->start(ctx);
  // The wait returns although the context is ended only afterwards, so the loop must have stopped
  // through the exception itself.
  cycle->wait();
  cancel();
  EXPECT_TRUE(logged(*rec_, "background task panicked and was stopped"));
}

TEST_F(SqlBackupsPg, CycleEndsWhenItsContextEndsDuringTheWait) {
  auto [ctx, cancel] = WithCancel(Context());
  // The real timer would fire after 24 hours, so the test finishes only if the end of the context
  // interrupts the wait.
  auto cycle = newBackupCycle(service_, &realTimer, log::Logger(rec_));
  std::promise<void> written;
  // A promise can be fulfilled once; a second call would throw. One pass verifies one file and the
  // next is a day away, so this runs a single time.
  service_->beforeVerify = [&](const std::string&) { written.set_value(); };
  cycle->start(ctx);
  written.get_future().wait();
  cancel();
  cycle->wait();
  // The context may end while the pass is still verifying, and the backup stays all the same: a
  // published file that reads back is not thrown away.
  EXPECT_EQ(service_->List(Context())->size(), 1u);
  EXPECT_FALSE(logged(*rec_, "background task panicked"));
}

TEST_F(SqlBackupsPg, CycleOnAFullDiskLogsOnceAndWaitsADay) {
  Put(store::kProducts, "big", "{\"text\":\"" + std::string(200 * 1024, 'x') + "\"}");
  ASSERT_FALSE(ensureSharedDir(dir_));
  const bool ran = onTmpfs(dir_, "size=64k,mode=0770", 0, [&] {
    auto [ctx, cancel] = WithCancel(Context());
    recordingTimers timers(0, cancel);
    backupCycle(backupCycleOptions{service_, timers.factory(), log::Logger(rec_)}).loop(ctx);
    EXPECT_EQ(timers.delays, std::vector<time::Duration>{k24h});
    EXPECT_TRUE(namesIn(dir_).empty());
  });
  if (!ran) GTEST_SKIP() << "needs root and a mount namespace";
  std::size_t failures = 0;
  {
    std::lock_guard lock(rec_->mu);
    // The comparison adds 1 for a match and 0 otherwise. The lock guards the records against
    // writers while they are walked.
    for (const auto& r : rec_->records) failures += r.message == "backup: today's backup did not finish";
  }
  EXPECT_EQ(failures, 1u);
  EXPECT_TRUE(logged(*rec_, "o space left on device"));
  EXPECT_TRUE(service_->state().lastRunFailed);
}

// A backup cut off by the ending context counts as a failed attempt and logs nothing.
TEST_F(SqlBackupsPg, CycleCutOffByItsContextLogsNothing) {
  auto [ctx, cancel] = WithCancel(Context());
  service_->beforeVerify = [&](const std::string& path) {
    ::truncate(path.c_str(), 5);
    cancel();
  };
  // The stop function is empty because the hook above has already ended the context; the wait sees
  // that and ends the loop.
  recordingTimers timers(0, [] {});
  backupCycle(backupCycleOptions{service_, timers.factory(), log::Logger(rec_)}).loop(ctx);
  EXPECT_EQ(timers.delays, std::vector<time::Duration>{k24h});
  EXPECT_TRUE(service_->state().lastRunFailed);
  EXPECT_FALSE(logged(*rec_, "backup: today's backup did not finish"));
}

}  // namespace
}  // namespace veltrano::app

namespace veltrano::app {
namespace {

// Builds batches and product types released under the tests' master key, and the attestations
// expected for them, so that the attestor's result can be compared value by value.
class ReleaseAttestorPg : public store::postgres::fixture::AppStoreTest {
 protected:
  static signatures::Drawing drawing() {
    using signatures::testpng::Pixel;
    const std::string png =
        signatures::testpng::Make(signatures::testpng::Form::kRGBA8, 40, 12, [](std::uint32_t x, std::uint32_t y) {
          return x == y ? Pixel{0, 0, 0, 255} : Pixel{255, 255, 255, 255};
        });
    return *signatures::ParseDrawing(codec::Base64Encode(png));
  }
  // Releases an open batch with a signer whose secret is derived from the master key, the path the
  // attestor has to follow as well for the signature to verify. Passing a drawing turns it into a
  // drawn signature.
  batchproduction::Batch released(std::string_view nr, bool drawn = false) {
    auto key = crypto::NewMasterKey(kMasterKey);
    EXPECT_TRUE(key);
    auto secret = sessionSecretOf(*key);
    EXPECT_TRUE(secret);
    auto signer = release::NewSigner(secret->View());
    EXPECT_TRUE(signer);
    const batchproduction::Releaser releaser(clock_, *signer, nullptr);
    batchproduction::Batch b = batchproduction::batchproductiontest::OpenBatch(nr, 5'000, 10, kUsable);
    const batchproduction::ReleaseRequest req{
        "Dr. Anna Berger",
        batchproduction::Account{"acc-1", "anna", batchproduction::AccountRole::kPharmacist,
                                 batchproduction::AccountSource::kSettings, tenant_.String()},
        drawn ? std::optional<signatures::Drawing>(drawing()) : std::nullopt};
    // The releaser writes the signature into the batch it is given; the result is only an error,
    // and false means that there was none.
    EXPECT_FALSE(releaser.Release(tenant_, &b, req));
    return b;
  }
  // The expected attestation is the digest of the signed payload together with the signature's
  // value. The payload is rebuilt from the batch, so a change to a signed field would give another
  // digest.
  store::sqlbackup::Attestation of(const batchproduction::Batch& b) {
    auto payload = batchproduction::ReleasePayload(tenant_, b, *b.Signature);
    EXPECT_TRUE(payload);
    return {repository::restoredreleases::PayloadDigest(payload ? *payload : ""), b.Signature->Value};
  }
  static std::shared_ptr<release::Signer> signer(std::string_view masterKey = kMasterKey) {
    auto key = crypto::NewMasterKey(masterKey);
    EXPECT_TRUE(key);
    auto secret = sessionSecretOf(*key);
    EXPECT_TRUE(secret);
    auto signer = release::NewSigner(secret->View());
    EXPECT_TRUE(signer);
    return *signer;
  }
  products::ProductType releasedType(std::int64_t sequence) {
    auto pt = products::Release(tenant_, "Dr. Anna Berger", signer(), time::Date(2026, 1, 5, 9, sequence),
                                products::productstest::SampleType("blue dream", sequence, false));
    EXPECT_TRUE(pt) << pt.error().Text();
    return *pt;
  }
  store::sqlbackup::Attestation of(const products::ProductType& pt) {
    auto payload = products::ReleasePayloadFor(tenant_, pt, *pt.Signature);
    EXPECT_TRUE(payload);
    return {repository::restoredreleases::PayloadDigest(payload ? *payload : ""), pt.Signature->Value};
  }
  batchesReader reading(std::vector<batchproduction::Batch> batches) {
    // The batches are captured by value because the attestor keeps the reader and may call it
    // after the caller's list is gone.
    return [batches](const Context&, store::Store&, const tenant::ID&) -> Result<std::vector<batchproduction::Batch>> {
      return batches;
    };
  }

  const time::Time kUsable = time::Date(2027, 1, 1);
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 1, 6, 10, 0, 0));
};

TEST_F(ReleaseAttestorPg, AttestsWhatVerifiesNowOrThroughARestore) {
  const auto internal = released("A-D01");
  auto card = released("A-D02");
  // Changing the kind after signing is enough to leave the batch out: a release made with a card
  // is not one this installation's key can vouch for. The signature's value is untouched, so the
  // kind decides.
  card.Signature->Kind = batchproduction::SignatureKind::kQESHBA;
  // Released under another installation's key: verifies only through the restored record.
  const auto foreign = batchproduction::batchproductiontest::Signed(
      tenant_, batchproduction::batchproductiontest::OpenBatch("A-D03", 5'000, 10, kUsable));
  // Made in the same way as the batch before it but not entered in the restored record, so it must
  // be left out. The pair shows that the record makes the difference and not the signature.
  const auto stranger = batchproduction::batchproductiontest::Signed(
      tenant_, batchproduction::batchproductiontest::OpenBatch("A-D04", 5'000, 10, kUsable));
  const auto open = batchproduction::batchproductiontest::OpenBatch("A-D05", 5'000, 10, kUsable);
  store::sqlbackup::Header h;
  h.Pharmacy = tenant_.String();
  h.CreatedAt = time::Date(2026, 1, 5);
  h.Attestations = {of(foreign)};
  ASSERT_EQ(repository::restoredreleases::Record(Context(), *store_, h), Error());

  const auto drawn = released("A-D06", true);
  ASSERT_EQ(drawn.Signature->Kind, batchproduction::SignatureKind::kDrawn);
  // The current version of a product type, its superseded one, and one released with a card.
  const auto current = releasedType(2);
  const auto superseded = releasedType(1);
  auto qualified = releasedType(3);
  qualified.Signature->Kind = products::SignatureKind::kQualified;
  const productTypesReader types = [&](const Context&, store::Store&,
                                       const tenant::ID&) -> Result<std::vector<products::ProductType>> {
    return std::vector<products::ProductType>{current, qualified, superseded};
  };

  const releaseAttestor attest(kMasterKey, store_, tenant_, reading({open, card, internal, stranger, foreign, drawn}),
                               types);
  auto got = attest.Attest(Context(), *store_);
  ASSERT_TRUE(got) << got.error().Text();
  // The order follows the readers, batches before product types: of open, card, internal,
  // stranger, foreign and drawn, the third, fifth and sixth remain, then the current and the
  // superseded type without the qualified one. A superseded version is included because its
  // release still has to verify after a restore.
  EXPECT_EQ(*got, (std::vector<store::sqlbackup::Attestation>{of(internal), of(foreign), of(drawn), of(current),
                                                              of(superseded)}));

  // No batches: nothing to attest, no error; an unusable key: the same.
  EXPECT_EQ(releaseAttestor(kMasterKey, store_, tenant_, reading({}), nullptr).Attest(Context(), *store_)->size(), 0u);
  EXPECT_EQ(releaseAttestor("short", store_, tenant_, reading({internal}), nullptr).Attest(Context(), *store_)->size(),
            0u);

  // A failed batch read fails the backup; a failed product-type read only skips product types.
  const batchesReader failing = [](const Context&, store::Store&,
                                   const tenant::ID&) -> Result<std::vector<batchproduction::Batch>> {
    return Fail(errors::New("batches unreadable"));
  };
  // Batches that cannot be read must stop the backup: with an empty list it would look complete,
  // and after a restore under another key their releases would no longer verify.
  EXPECT_EQ(refusal(releaseAttestor(kMasterKey, store_, tenant_, failing, nullptr).Attest(Context(), *store_)).Text(),
            "batches unreadable");
  const productTypesReader failingTypes = [](const Context&, store::Store&,
                                             const tenant::ID&) -> Result<std::vector<products::ProductType>> {
    return Fail(errors::New("product types unreadable"));
  };
  auto skipped =
      releaseAttestor(kMasterKey, store_, tenant_, reading({internal}), failingTypes).Attest(Context(), *store_);
  ASSERT_TRUE(skipped) << skipped.error().Text();
  EXPECT_EQ(skipped->size(), 1u);
}

// A release made under key A stays usable through its restored attestation in installations under key B,
// also after a backup and restore made under B, and is never taken for one B signed itself.
TEST_F(ReleaseAttestorPg, RestoredReleasesStayRestoredAcrossInstallations) {
  const std::string keyB(32, 'b');
  const auto batch = released("A-E01");
  const auto type = releasedType(1);
  const std::string base = makeTempDir("vt-restored");
  ASSERT_FALSE(base.empty());
  const auto rec = std::make_shared<log::Recorder>();
  const auto service = [&](std::shared_ptr<store::Store> s, const std::string& dir, std::string_view key) {
    auto b = newSQLBackups(std::move(s), base + "/" + dir, false, key, clock_, log::Logger(rec), 0);
    b->scopes = [pharmacy = tenant_](const Context&) -> Result<std::vector<tenant::ID>> {
      return std::vector<tenant::ID>{tenant::PlatformScope, pharmacy};
    };
    // The releases are handed in through the seams and are not stored as documents, so each of the
    // three services attests the same two, whatever its database holds.
    b->batches = reading({batch});
    b->productTypes = [type](const Context&, store::Store&,
                             const tenant::ID&) -> Result<std::vector<products::ProductType>> {
      return std::vector<products::ProductType>{type};
    };
    return b;
  };
  const auto backupOf = [&](sqlBackups& b) {
    auto made = b.Create(Context());
    EXPECT_TRUE(made) << made.error().Text();
    return made ? readText(b.dir() + "/" + made->Name) : "";
  };
  const auto restoreInto = [&](sqlBackups& b, std::string text) {
    textReader upload(std::move(text));
    auto r = b.Restore(Context(), &upload);
    EXPECT_TRUE(r) << r.error().Text();
    // The flag tells whether the backup was made under the key of the installation it is restored
    // into. The value for a failed restore does not matter, as the expectation above has failed
    // the test by then.
    return r ? r->ReleaseSignaturesVerifiable : true;
  };
  // Under key B both releases verify only through the restored record.
  const auto restoredUnderB = [&](const std::shared_ptr<store::Store>& s) {
    auto releases = repository::restoredreleases::For(s);
    auto verifier = release::NewProductTypeVerifier(signer(keyB));
    ASSERT_TRUE(verifier);
    const auto b = batchproduction::VerifyRelease(tenant_, {signer(keyB), nullptr, releases}, batch);
    EXPECT_EQ(b.Status, batchproduction::IntegrityStatus::kVerified);
    // RestoredFrom is what tells the two ways apart: the status is verified in both, but a set
    // time says that the restored record vouches for the release and not the installation's own
    // key.
    EXPECT_FALSE(b.RestoredFrom.IsZero());
    const auto t = products::VerifyRelease(tenant_, {*verifier, nullptr, releases}, type);
    EXPECT_EQ(t.Status, batchproduction::IntegrityStatus::kVerified);
    EXPECT_FALSE(t.RestoredFrom.IsZero());
    // The same check without the restored record must fail. It proves that key B alone does not
    // verify a release made under key A.
    const auto plain = batchproduction::VerifyRelease(tenant_, {signer(keyB), nullptr, nullptr}, batch);
    EXPECT_NE(plain.Status, batchproduction::IntegrityStatus::kVerified);
  };

  const std::string fromA = backupOf(*service(store_, "a", kMasterKey));
  auto second = OpenTarget(cipher_);
  ASSERT_TRUE(second);
  auto inB = service(second, "b", keyB);
  EXPECT_FALSE(restoreInto(*inB, fromA));
  restoredUnderB(second);

  clock_->Advance(std::chrono::hours(1));
  const std::string fromB = backupOf(*inB);
  // The digest is searched in the text of B's backup, because B could not have signed the release
  // and can only pass on what it restored. Without this the release would be lost at the second
  // move.
  EXPECT_NE(fromB.find(repository::restoredreleases::PayloadDigest(
                *batchproduction::ReleasePayload(tenant_, batch, *batch.Signature))),
            std::string::npos)
      << "the restored release is attested again";
  auto thirdDB = store::postgres::fixture::MigratedDatabase(server(), cipher_, "vt_third");
  ASSERT_TRUE(thirdDB) << thirdDB.error().Text();
  auto third = store::postgres::Open(Context(), server().KeyValue(server().app, (*thirdDB)->name()), cipher_);
  ASSERT_TRUE(third) << third.error().Text();
  // Backup and target share key B, so the flag is true this time, while the check that follows
  // still finds both releases restored. The flag speaks of the backup's key and not of who signed
  // a release.
  EXPECT_TRUE(restoreInto(*service(*third, "c", keyB), fromB));
  restoredUnderB(*third);
  (void)(*third)->Close();
  (void)second->Close();
  fs::remove_all(base);
}

}  // namespace
}  // namespace veltrano::app
