/*
 * Exercises database restores and server recovery against a real directory holding an activated
 * server profile. The fixture activates that profile and keeps its binding; the tests then write
 * sealed records through the recoverytest helpers, as the preparing side would, and drive them
 * with the import and activate calls. Results are checked from two sides: what the inspect
 * functions return, and what InspectActivation reports for the same directory. Besides the
 * straight path from prepared to activated, the tests cover files left by an interrupted
 * activation, malformed file names, broken links between generations, moved directories and
 * replaced runtime files.
 */
#include "server/internal/bootstrap/recovery.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/recoverytest/recoverytest.h"
#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/testdir.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::bootstrap {
namespace {

using recoverytest::Evidence;
using recoverytest::Filled;
using testing::kMasterKey;

// Has to be the DSN inside testing::ServerProfile(): the tests expect startup to report it before
// any restore, and a first record naming another source would not fit the active profile.
const std::string kInitialDSN = "postgres://veltrano:pw@127.0.0.1:5432/veltrano";
const DatabaseTarget kInitial{"postgres", kInitialDSN};
// Distinct databases on the same server, for example Target(1) ends in "veltrano_r1". Only
// inequality and exact equality of the DSN text matter here; no test connects to them.
DatabaseTarget Target(int n) { return {"postgres", kInitialDSN + "_r" + std::to_string(n)}; }
// Plays both parts: the digest the record expects of the filled target, and the one passed in as
// measured. Steps that should succeed pass this value, and Filled(9) stands for a target with
// other contents.
const Digest kExpected = Filled(0xe7);

class RecoveryTest : public testing::TempDirTest {
 protected:
  // The binding is taken last because it hashes the runtime file's bytes, so the profile has to be
  // in place first. A failed ASSERT here also keeps the test body from running on a half-built
  // directory.
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(PrepareActivation(dir_, kMasterKey, testing::ServerProfile()), Error());
    ASSERT_EQ(CommitActivation(dir_, kMasterKey, "server"), Error());
    binding_ = *recoverytest::Binding(dir_);
  }

  // Builds a prepared record, which is why TargetDigest stays zero until an import. InitialSource
  // is kInitial for every generation, while source moves along the chain. The zero default for
  // previous suits generation 1, which has no predecessor; later generations pass the digest of
  // the activated record before them. An op of "one" yields the operation id "op-one" that the
  // update calls must name.
  DatabaseRecovery Intent(std::uint64_t g, const DatabaseTarget& source, const DatabaseTarget& target,
                          std::string_view op, Digest previous = {}) const {
    return DatabaseRecovery{
        1,      "server", binding_.Installation, binding_.Activation, g,       "prepared", kInitial, source,
        target, previous, Evidence(op),          kExpected,           Digest{}};
  }
  // The kind picks the file and the record's own Phase is not consulted, so a test can store a
  // prepared record as the state file or leave out a step altogether.
  void Write(const DatabaseRecovery& r, std::string_view kind) {
    ASSERT_EQ(recoverytest::WriteDatabaseRestore(dir_, kMasterKey, r, kind), Error());
  }
  // Generation 1 carried through to "activated"; returns its final record.
  DatabaseRecovery ActivatedFirst() {
    Write(Intent(1, kInitial, Target(1), "one"), "intent");
    EXPECT_TRUE(RecordDatabaseRecoveryImport(dir_, kMasterKey, "server", "op-one", kExpected));
    auto done = ActivateDatabaseRecovery(dir_, kMasterKey, "server", "op-one", kExpected);
    EXPECT_TRUE(done) << done.error().Text();
    return done ? *done : DatabaseRecovery{};
  }
  Result<DatabaseRecovery> Inspect() { return InspectDatabaseRecovery(dir_, kMasterKey, "server"); }
  // Folds the startup view into one string, either the error text or the state followed by the DSN
  // the server would use, so a single comparison covers both the verdict and the chosen database.
  std::string Startup() {
    auto got = InspectActivation(dir_, kMasterKey, "server");
    if (!got) return got.error().Text();
    return got->State + " " + std::string(got->Profile->Postgres->DSN.View());
  }

  // Computed once for the directory as SetUp left it; records built from it stop matching when the
  // directory is renamed or the runtime file is replaced.
  recoveryBinding binding_;
};

TEST_F(RecoveryTest, RestoreFromPreparationToActivation) {
  // Having no restore is a success with Version 0, not an error. Asking for the restore's source
  // is an error, since there is no record to take it from.
  EXPECT_EQ(Inspect()->Version, 0);
  EXPECT_EQ(InspectDatabaseRecoverySource(dir_, kMasterKey, "server").error(), kErrProfile);
  EXPECT_EQ(Startup(), "active " + kInitialDSN);

  Write(Intent(1, kInitial, Target(1), "one"), "intent");
  // A pending restore holds startup back from the moment its intent exists, so the server cannot
  // write to the old database while it is being copied.
  EXPECT_EQ(Startup(), kErrRecoveryMaintenance.Text());
  EXPECT_EQ(Inspect()->Phase, "prepared");
  auto source = InspectDatabaseRecoverySource(dir_, kMasterKey, "server");
  ASSERT_TRUE(source);
  EXPECT_EQ(source->Profile.Postgres->DSN.View(), kInitialDSN);
  // Activation cannot skip the import, even with the right operation and digest. The refusal must
  // also leave no state file behind, or a later read would find progress that never happened.
  EXPECT_EQ(ActivateDatabaseRecovery(dir_, kMasterKey, "server", "op-one", kExpected).error(),
            keyvault::kErrReadbackFailed);
  EXPECT_FALSE(std::filesystem::exists(In(databaseRecoveryName(1, "state"))));

  auto imported = RecordDatabaseRecoveryImport(dir_, kMasterKey, "server", "op-one", kExpected);
  ASSERT_TRUE(imported) << imported.error().Text();
  EXPECT_EQ(imported->Phase, "imported");
  EXPECT_EQ(imported->TargetDigest, kExpected);
  EXPECT_EQ(Startup(), kErrRecoveryMaintenance.Text());
  // The file's bytes are kept to show that repeating a finished import returns the same record and
  // leaves the file untouched, so a caller unsure of the outcome can simply retry.
  const std::string stateBytes = Slurp(In(databaseRecoveryName(1, "state")));
  EXPECT_EQ(*RecordDatabaseRecoveryImport(dir_, kMasterKey, "server", "op-one", kExpected), *imported);
  EXPECT_EQ(Slurp(In(databaseRecoveryName(1, "state"))), stateBytes);

  auto activated = ActivateDatabaseRecovery(dir_, kMasterKey, "server", "op-one", kExpected);
  ASSERT_TRUE(activated) << activated.error().Text();
  EXPECT_EQ(activated->Phase, "activated");
  EXPECT_EQ(Startup(), "active " + Target(1).DSN);
  const std::string activatedBytes = Slurp(In(databaseRecoveryName(1, "state")));
  EXPECT_EQ(*ActivateDatabaseRecovery(dir_, kMasterKey, "server", "op-one", kExpected), *activated);
  EXPECT_EQ(Slurp(In(databaseRecoveryName(1, "state"))), activatedBytes);
  // A late import retry after activation returns the activated record rather than moving the phase
  // back to imported, which would put a running server into maintenance again.
  EXPECT_EQ(*RecordDatabaseRecoveryImport(dir_, kMasterKey, "server", "op-one", kExpected), *activated);

  // The next restore starts from the restored database.
  Write(Intent(2, Target(1), Target(2), "two", *databaseRecoveryDigest(*activated)), "intent");
  // The newest generation decides: an activated generation 1 no longer lets the server start once
  // the intent of generation 2 exists. Its source is the first target, so the DSN handed out is
  // Target(1), not the one in the runtime file.
  EXPECT_EQ(Startup(), kErrRecoveryMaintenance.Text());
  EXPECT_EQ(InspectDatabaseRecoverySource(dir_, kMasterKey, "server")->Profile.Postgres->DSN.View(), Target(1).DSN);
  ASSERT_TRUE(RecordDatabaseRecoveryImport(dir_, kMasterKey, "server", "op-two", kExpected));
  ASSERT_TRUE(ActivateDatabaseRecovery(dir_, kMasterKey, "server", "op-two", kExpected));
  EXPECT_EQ(Startup(), "active " + Target(2).DSN);
}

TEST_F(RecoveryTest, UpdatePreconditions) {
  EXPECT_EQ(RecordDatabaseRecoveryImport(dir_, kMasterKey, "server", "op-one", kExpected).error(),
            keyvault::kErrReadbackFailed);  // no record
  Write(Intent(1, kInitial, Target(1), "one"), "intent");
  // One wrong argument at a time: a foreign operation id, a zero digest, and a nonzero digest that
  // differs from the expected one.
  for (auto [op, digest] : {std::pair{"op-other", kExpected}, {"op-one", Digest{}}, {"op-one", Filled(9)}}) {
    EXPECT_EQ(RecordDatabaseRecoveryImport(dir_, kMasterKey, "server", op, digest).error(),
              keyvault::kErrReadbackFailed);
    EXPECT_EQ(ActivateDatabaseRecovery(dir_, kMasterKey, "server", op, digest).error(), keyvault::kErrReadbackFailed);
  }
  // A role that does not fit the installation gives the profile error instead of the readback
  // error, although the operation and digest are right.
  EXPECT_EQ(RecordDatabaseRecoveryImport(dir_, kMasterKey, "desktop", "op-one", kExpected).error(), kErrProfile);
  // None of the refused calls above may have created a state file.
  EXPECT_FALSE(std::filesystem::exists(In(databaseRecoveryName(1, "state"))));
}

TEST_F(RecoveryTest, CrashStates) {
  // The three records differ only in Phase and TargetDigest, as they would after real steps, so a
  // refusal below comes from the combination of files and not from a mismatched field.
  const DatabaseRecovery intent = Intent(1, kInitial, Target(1), "one");
  DatabaseRecovery imported = intent;
  imported.Phase = "imported";
  imported.TargetDigest = kExpected;
  DatabaseRecovery activated = imported;
  activated.Phase = "activated";

  // Stopped between the two writes of an activation: read as imported, then completed.
  Write(intent, "intent");
  Write(imported, "state");
  Write(activated, "activation");
  // Activation writes its own file before it advances the state, so an imported state beside an
  // activation file is a legitimate stopping point. The state file determines the phase until the
  // second write is done.
  EXPECT_EQ(Inspect()->Phase, "imported");
  auto done = ActivateDatabaseRecovery(dir_, kMasterKey, "server", "op-one", kExpected);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_EQ(*done, activated);

  // An activated state without its activation file, and an activation file without a state.
  std::filesystem::remove(In(databaseRecoveryName(1, "activation")));
  // With the activation file written first, a crash cannot leave an activated state alone. The
  // reader therefore refuses it instead of repairing it, and startup fails with the profile error
  // rather than the maintenance one.
  EXPECT_EQ(Inspect().error(), kErrProfile);
  EXPECT_EQ(Startup(), kErrProfile.Text());
  std::filesystem::remove(In(databaseRecoveryName(1, "state")));
  Write(activated, "activation");
  EXPECT_EQ(Inspect().error(), kErrProfile);

  // An activation file beside a prepared state.
  std::filesystem::remove(In(databaseRecoveryName(1, "activation")));
  // An activation may only follow an import, so a state still at prepared contradicts the
  // activation file beside it.
  Write(intent, "state");
  Write(activated, "activation");
  EXPECT_EQ(Inspect().error(), kErrProfile);
}

TEST_F(RecoveryTest, MalformedNamesRefuseEveryInspection) {
  Write(Intent(1, kInitial, Target(1), "one"), "intent");
  // In order: 19 digits instead of 20, generation 0, generation 1025 above the limit of 1024, an
  // unknown kind, an extra name part, and a trailing suffix. The valid intent stays in place
  // throughout, so one stray name is enough to block reading it.
  for (const char* name :
       {"database-restore-0000000000000000001.intent.sealed", "database-restore-00000000000000000000.intent.sealed",
        "database-restore-00000000000000001025.intent.sealed", "database-restore-00000000000000000001.draft.sealed",
        "database-restore-00000000000000000001.intent.old.sealed",
        "database-restore-00000000000000000001.intent.sealed.bak"}) {
    SCOPED_TRACE(name);
    Spit(In(name), "x");
    // This call takes no master key, so the name alone causes the refusal; the content "x" is
    // never a valid sealed record anyway. Skipping such a file could hide a newer generation.
    EXPECT_EQ(databaseRecoveryGeneration(dir_).error(), kErrProfile);
    EXPECT_EQ(Inspect().error(), kErrProfile);
    EXPECT_EQ(Startup(), kErrProfile.Text());
    std::filesystem::remove(In(name));
  }
  // Removing the stray file restores normal reading. A directory that does not exist counts as
  // having no restores, not as a failure.
  EXPECT_EQ(*databaseRecoveryGeneration(dir_), 1u);
  EXPECT_EQ(*databaseRecoveryGeneration(dir_ + "/missing"), 0u);
}

TEST_F(RecoveryTest, BrokenChains) {
  const DatabaseRecovery first = ActivatedFirst();
  const Digest previous = *databaseRecoveryDigest(first);
  // Each case breaks one link of an otherwise proper second generation, which would go from
  // Target(1) to Target(2) under a new operation id and carry the digest of the first record. The
  // generation is kept separately so that the cleanup removes the right file.
  struct Case {
    const char* name;
    DatabaseRecovery second;
    std::uint64_t generation = 2;
  } cases[] = {
      {"generation 3 without 2", Intent(3, Target(1), Target(2), "two", previous), 3},
      {"same operation id", Intent(2, Target(1), Target(2), "one", previous)},
      {"source other than the first target", Intent(2, Target(5), Target(2), "two", previous)},
      {"wrong previous digest", Intent(2, Target(1), Target(2), "two", Filled(1))},
      {"target equal to source", Intent(2, Target(1), Target(1), "two", previous)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.second, "intent");
    EXPECT_EQ(Inspect().error(), kErrProfile);
    std::filesystem::remove(In(databaseRecoveryName(c.generation, "intent")));
  }
  // With the broken followers gone, generation 1 reads as before, so the failures came from the
  // second record and inspecting did not alter the first.
  EXPECT_EQ(Inspect()->Phase, "activated");

  // Every link to generation 1 is right here; only InitialSource changes. It must stay the same
  // along the whole chain.
  DatabaseRecovery foreignInitial = Intent(2, Target(1), Target(2), "two", previous);
  foreignInitial.InitialSource = Target(9);
  Write(foreignInitial, "intent");
  EXPECT_EQ(Inspect().error(), kErrProfile);
}

TEST_F(RecoveryTest, BindingToDirectoryAndRuntimeFile) {
  ActivatedFirst();
  // The installation digest covers the directory path, so a renamed directory no longer fits its
  // records even though no file in it changed. dir_ has to follow the rename because the helpers
  // read from it; moving back makes the records valid again.
  const std::string moved = dir_ + "-moved";
  std::filesystem::rename(dir_, moved);
  const std::string original = dir_;
  dir_ = moved;
  EXPECT_EQ(InspectActivation(moved, kMasterKey, "server").error(), kErrProfile);
  EXPECT_EQ(Inspect().error(), kErrProfile);
  std::filesystem::rename(moved, original);
  dir_ = original;
  EXPECT_EQ(Inspect()->Phase, "activated");
  // The same path written with redundant separators binds the same.
  EXPECT_EQ(InspectDatabaseRecovery(dir_ + "//./", kMasterKey, "server")->Phase, "activated");

  // A new runtime file, activated again, no longer matches the records.
  std::filesystem::remove(profileLocation(dir_));
  // The new runtime file holds the same profile as before, so only its sealed bytes can differ.
  // The activation is sealed over those new bytes to keep the pair consistent, leaving the restore
  // record's activation digest as the part that is out of date.
  std::filesystem::remove(activationLocation(dir_));
  ASSERT_EQ(CreateFile(profileLocation(dir_), kMasterKey, testing::ServerProfile()), Error());
  auto sealed = sealActivation(kMasterKey, "server", Slurp(profileLocation(dir_)));
  ASSERT_EQ(keyvault::CreateCiphertext(activationLocation(dir_), sealed->View(), kActivationFileCap), Error());
  EXPECT_EQ(Inspect().error(), kErrProfile);
}

TEST(RecoveryRecordTest, DigestOverTheCompactForm) {
  const DatabaseRecovery r{
      1,
      "server",
      Filled(1),
      Filled(2),
      2,
      "imported",
      {"postgres", "postgres://app:pw@db.example.com:5432/veltrano?sslmode=verify-full&connect_timeout=10"},
      {"postgres", "postgres://app:pw@db.example.com:5432/r1"},
      {"postgres", "postgres://app:pw@db.example.com:5432/r2?sslmode=verify-full&connect_timeout=10"},
      Filled(3),
      {"op-2", "b<2>", "s-2", Filled(4), Filled(5)},
      Filled(6),
      Filled(6)};
  auto json = documentJSON(r);
  ASSERT_TRUE(json);
  EXPECT_NE(json->View().find(R"(verify-full\u0026connect_timeout)"), std::string_view::npos);
  EXPECT_NE(json->View().find(R"("BackupID":"b\u003c2\u003e")"), std::string_view::npos);
  const Digest d = *databaseRecoveryDigest(r);
  EXPECT_EQ(codec::HexEncode(std::string_view(reinterpret_cast<const char*>(d.bytes.data()), 32)),
            "853edd74e1619349646c99a2d5e02da6fdc26be4821ac0dea1446a9bf8f38a40");
  // Formatting goes through String(), which keeps DSNs with their passwords, and the evidence ids,
  // out of logs and error messages.
  EXPECT_EQ(Sprintf("%v", r), "database recovery (redacted)");
  EXPECT_EQ(Sprintf("%v", r.Source), "database target (redacted)");
  EXPECT_EQ(Sprintf("%v", r.Evidence), "server recovery evidence (redacted)");
  EXPECT_EQ(Sprintf("%v", ServerRecovery{}), "server recovery state (redacted)");
}

TEST_F(RecoveryTest, ServerRecovery) {
  EXPECT_EQ(InspectServerRecovery(dir_, kMasterKey)->Version, 0);
  EXPECT_FALSE(*recoveryFootprint(dir_));
  EXPECT_EQ(InspectServerRecoverySource(dir_, kMasterKey).error(), kErrProfile);

  // The source has to be the active profile's DSN and the binding that of this directory. The
  // cases below start from a copy of this record and change it.
  const ServerRecovery good{1,           binding_.Installation, binding_.Activation, 1,       "prepared",
                            kInitialDSN, Target(1).DSN,         Evidence("srv"),     Digest{}};
  const std::string longID(129, 'a');
  // The digest rule works in both directions: a prepared record must have a zero TargetDigest and
  // an imported one a nonzero digest. Unlike a database restore, a server recovery is accepted
  // neither at generation 2 nor in the activated phase.
  struct Case {
    const char* name;
    std::function<void(ServerRecovery&)> change;
    bool ok;
  } cases[] = {
      {"prepared", [](ServerRecovery&) {}, true},
      {"imported", [](ServerRecovery& r) { r.Phase = "imported", r.TargetDigest = Filled(7); }, true},
      {"generation 2", [](ServerRecovery& r) { r.Generation = 2; }, false},
      {"activated", [](ServerRecovery& r) { r.Phase = "activated", r.TargetDigest = Filled(7); }, false},
      {"imported with a zero digest", [](ServerRecovery& r) { r.Phase = "imported"; }, false},
      {"prepared with a digest", [](ServerRecovery& r) { r.TargetDigest = Filled(7); }, false},
      {"target equal to source", [](ServerRecovery& r) { r.TargetDSN = r.SourceDSN; }, false},
      {"foreign source", [](ServerRecovery& r) { r.SourceDSN = Target(4).DSN; }, false},
      {"unparsable target", [](ServerRecovery& r) { r.TargetDSN = "host=db"; }, false},
      {"129-character id", [&](ServerRecovery& r) { r.Evidence.BackupID = longID; }, false},
      {"id with a space", [](ServerRecovery& r) { r.Evidence.OperationID = "op 1"; }, false},
      {"non-ASCII id", [](ServerRecovery& r) { r.Evidence.SafetyBackupID = "sicherung-\xc3\xa4"; }, false},
      {"id \"..\"", [](ServerRecovery& r) { r.Evidence.OperationID = ".."; }, false},
      {"zero backup digest", [](ServerRecovery& r) { r.Evidence.BackupDigest = Digest{}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRecovery r = good;
    c.change(r);
    ASSERT_EQ(recoverytest::WriteServerRecovery(dir_, kMasterKey, &binding_, &r), Error());
    // The footprint reports only that files exist, so it is true for the rejected records as well.
    EXPECT_TRUE(*recoveryFootprint(dir_));
    auto got = InspectServerRecovery(dir_, kMasterKey);
    EXPECT_EQ(static_cast<bool>(got), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, r);
      auto source = InspectServerRecoverySource(dir_, kMasterKey);
      ASSERT_TRUE(source);
      EXPECT_TRUE(source->Profile == testing::ServerProfile());
      // A readable recovery means maintenance, while a damaged or foreign one gives the profile
      // error. Neither lets the server start.
      EXPECT_EQ(Startup(), kErrRecoveryMaintenance.Text());
    } else {
      EXPECT_EQ(got.error(), kErrProfile);
      EXPECT_EQ(Startup(), kErrProfile.Text());
    }
    // Database restores refuse to run beside a server recovery.
    EXPECT_EQ(Inspect().error(), kErrProfile);
    // Both files go, so the next case starts without a recovery.
    std::filesystem::remove(In(kRecoveryFenceFileName));
    std::filesystem::remove(In(kRecoveryStateFileName));
  }

  // Only one of the two files, and a fence of another installation.
  ASSERT_EQ(recoverytest::WriteServerRecovery(dir_, kMasterKey, nullptr, &good), Error());
  // The state file alone already counts as a footprint, but reading needs the fence too. A missing
  // half is therefore an error and is not taken for the absence of a recovery.
  EXPECT_TRUE(*recoveryFootprint(dir_));
  EXPECT_EQ(InspectServerRecovery(dir_, kMasterKey).error(), kErrProfile);
  recoveryBinding foreign = binding_;
  foreign.Installation = Filled(8);
  ASSERT_EQ(recoverytest::WriteServerRecovery(dir_, kMasterKey, &foreign, nullptr), Error());
  EXPECT_EQ(InspectServerRecovery(dir_, kMasterKey).error(), kErrProfile);
  EXPECT_EQ(InspectActivation(dir_, kMasterKey, "desktop").error(), kErrProfile);
}

}  // namespace
}  // namespace veltrano::bootstrap
