/*
 * Tests the two-step installation of a sealed profile in a temporary directory. PrepareActivation
 * writes the profile file, CommitActivation adds a record bound to that file's exact bytes, and
 * InspectActivation works out the state from what is on disk. The tests walk from
 * "awaiting-choice" through "awaiting-activation" to "active", then swap, remove or re-seal files
 * and expect the profile error instead. The last test checks the record's binding on its own,
 * without files.
 */
#include "server/internal/bootstrap/activation.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/testdir.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::bootstrap {
namespace {

using testing::DesktopProfile;
using testing::kMasterKey;
using testing::ServerProfile;

class ActivationTest : public testing::TempDirTest {
 protected:
  // Folds state and error into one string, so a single comparison covers both and a failing test
  // prints the error's text.
  std::string State(std::string_view role = "server") {
    auto got = InspectActivation(dir_, kMasterKey, role);
    return got ? got->State : "error: " + got.error().Text();
  }
  // A failed ASSERT_EQ leaves only this helper, not the calling test, which then goes on with an
  // incomplete installation.
  void Install(const Profile& p) {
    ASSERT_EQ(PrepareActivation(dir_, kMasterKey, p), Error());
    ASSERT_EQ(CommitActivation(dir_, kMasterKey, p.Role), Error());
  }
  const std::string profileError = "error: " + kErrProfile.Text();
};

TEST_F(ActivationTest, InstallationSteps) {
  EXPECT_EQ(State(), "awaiting-choice");
  // With no prepared profile there is nothing to bind a record to, so the commit is refused.
  EXPECT_EQ(CommitActivation(dir_, kMasterKey, "server"), kErrProfile);

  const Profile p = ServerProfile();
  ASSERT_EQ(PrepareActivation(dir_, kMasterKey, p), Error());
  auto prepared = InspectActivation(dir_, kMasterKey, "server");
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->State, "awaiting-activation");
  EXPECT_TRUE(prepared->Profile == p);

  ASSERT_EQ(CommitActivation(dir_, kMasterKey, "server"), Error());
  auto active = InspectActivation(dir_, kMasterKey, "server");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->State, "active");
  EXPECT_TRUE(active->Profile == p);

  // A second commit writes nothing; a second preparation is refused and changes nothing.
  const std::string record = Slurp(activationLocation(dir_));
  EXPECT_EQ(CommitActivation(dir_, kMasterKey, "server"), Error());
  EXPECT_EQ(Slurp(activationLocation(dir_)), record);
  const std::string runtime = Slurp(profileLocation(dir_));
  EXPECT_EQ(PrepareActivation(dir_, kMasterKey, p), keyvault::kErrKeyExists);
  EXPECT_EQ(Slurp(profileLocation(dir_)), runtime);

  EXPECT_EQ(State("desktop"), profileError);  // the server's files do not open for a workstation
}

TEST_F(ActivationTest, InterruptedCommitCompletes) {
  const Profile p = DesktopProfile();
  ASSERT_EQ(PrepareActivation(dir_, kMasterKey, p), Error());
  // Builds by hand the record a commit would write, from the stored profile bytes, to reproduce a
  // commit that stopped right after creating it.
  auto sealed = sealActivation(kMasterKey, "desktop", Slurp(profileLocation(dir_)));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(keyvault::CreateCiphertext(activationLocation(dir_), sealed->View(), kActivationFileCap), Error());
  EXPECT_EQ(State("desktop"), "active");
  // Repeating the commit over a matching record must succeed, so a caller that never saw the first
  // result can simply retry.
  EXPECT_EQ(CommitActivation(dir_, kMasterKey, "desktop"), Error());
}

TEST_F(ActivationTest, RefusedInstallations) {
  const Profile p = ServerProfile();
  Install(p);

  // A profile file replaced by another valid profile under the same key.
  std::filesystem::remove(profileLocation(dir_));
  // The profile is the same p, so this shows that the record covers the sealed file's bytes and
  // not the decoded content.
  ASSERT_EQ(CreateFile(profileLocation(dir_), kMasterKey, p), Error());  // fresh nonce, other bytes
  EXPECT_EQ(State(), profileError);

  // The activation record without a profile.
  std::filesystem::remove(profileLocation(dir_));
  // A record left alone must not read as "awaiting-choice", which would look like a fresh
  // directory.
  EXPECT_EQ(State(), profileError);

  // A record sealed for the other role's label.
  ASSERT_EQ(CreateFile(profileLocation(dir_), kMasterKey, p), Error());
  std::filesystem::remove(activationLocation(dir_));
  // The digest is taken from the profile file now present, so the label is the only thing that
  // does not match.
  auto foreign = sealActivation(kMasterKey, "desktop", Slurp(profileLocation(dir_)));
  ASSERT_EQ(keyvault::CreateCiphertext(activationLocation(dir_), foreign->View(), kActivationFileCap), Error());
  EXPECT_EQ(State(), profileError);
  EXPECT_EQ(CommitActivation(dir_, kMasterKey, "server"), kErrProfile);
}

TEST_F(ActivationTest, PreconditionsBeforeAnyFileIsRead) {
  // A directory that does not exist counts as an installation not yet begun, not as an error.
  EXPECT_EQ(InspectActivation(dir_ + "/missing", kMasterKey, "server")->State, "awaiting-choice");
  struct Case {
    std::string dir, key, role;
  } cases[] = {
      {"relative/dir", kMasterKey, "server"},
      {"/", kMasterKey, "server"},
      {"//", kMasterKey, "server"},
      {"/..", kMasterKey, "server"},
      {dir_, kMasterKey.substr(1), "server"},
      {dir_, kMasterKey, "client"},
      {"", kMasterKey, "desktop"},
  };
  // Each case breaks one precondition: a directory that is relative, empty or the root in some
  // spelling, a key one byte short, or an unknown role. Inspection and commit must refuse them
  // alike.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.role);
    EXPECT_EQ(InspectActivation(c.dir, c.key, c.role).error(), kErrProfile);
    EXPECT_EQ(CommitActivation(c.dir, c.key, c.role), kErrProfile);
  }
}

TEST_F(ActivationTest, ReadErrorsPassThrough) {
  Install(ServerProfile());
  // Group read makes the mode 0640, which the storage layer refuses. Inspection must hand that
  // error on and not turn it into the profile error.
  std::filesystem::permissions(profileLocation(dir_), std::filesystem::perms::owner_read |
                                                          std::filesystem::perms::owner_write |
                                                          std::filesystem::perms::group_read);
  auto got = InspectActivation(dir_, kMasterKey, "server");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), keyvault::kErrStorageUnavailable)) << got.error().Text();
}

TEST_F(ActivationTest, PairingAndRecoveryFilesHoldTheInstallationBack) {
  Install(ServerProfile());
  for (const char* name : {"pairing.sealed", "pairing-candidate.sealed", "restore-state.sealed",
                           "database-restore-00000000000000000001.intent.sealed"}) {
    SCOPED_TRACE(name);
    // One byte is no sealed document, so the file cannot be opened, yet its presence must already
    // stop the installation from reading as active.
    Spit(In(name), "x");
    EXPECT_EQ(State(), profileError);
    std::filesystem::remove(In(name));
  }
  // With the extra files gone the state returns, so the failed inspections left the installation
  // as it was.
  EXPECT_EQ(State(), "active");
}

TEST(ActivationRecordTest, BoundToTheExactProfileBytes) {
  auto sealed = sealActivation(kMasterKey, "server", "profile bytes");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(verifyActivation(kMasterKey, "server", "profile bytes", sealed->View()), Error());
  // One appended byte is enough to change the digest.
  EXPECT_EQ(verifyActivation(kMasterKey, "server", "profile bytes!", sealed->View()), kErrProfile);
  EXPECT_EQ(verifyActivation(kMasterKey, "desktop", "profile bytes", sealed->View()), kErrProfile);

  auto plain = openDocument(kMasterKey, label::kActivationServer, sealed->View());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->View().starts_with(R"({"version":1,"digest":[)"));
  // Index 1 is just behind the opening brace, so the insert adds an unknown field. Index 11 is the
  // digit after "version": and becomes 2.
  for (const std::string& json :
       {std::string(plain->View()).insert(1, R"("x":1,)"), std::string(plain->View()).replace(11, 1, "2")}) {
    SCOPED_TRACE(json);
    // Sealed again under the right key and label, the altered JSON still opens, so the refusal
    // must come from the checks on its content.
    auto other = sealJSON(kMasterKey, label::kActivationServer, 4096, json);
    EXPECT_EQ(verifyActivation(kMasterKey, "server", "profile bytes", other->View()), kErrProfile);
  }
}

}  // namespace
}  // namespace veltrano::bootstrap
