/*
 * Tests the way from an approved pairing to an active workstation, and the refusal of files that
 * do not belong to it. The fixture supplies a recorded candidate; the main test then prepares,
 * commits and repeats both. The other tests plant correctly sealed files with one wrong value, so
 * the refusal must come from comparing records and not from failed decryption.
 */
#include "server/internal/bootstrap/progress.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/testpairing.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::bootstrap {
namespace {

using testing::kGeneration;
using testing::kMasterKey;

// Each test starts with an open attempt whose candidate is approved and consumed, but without
// progress, runtime or activation files.
class ProgressTest : public testing::AttemptTest {
 protected:
  void SetUp() override {
    AttemptTest::SetUp();
    attempt_ = Open();
    networksetup::Candidate c = CandidateFor(attempt_);
    c.Approved = c.Consumed = true;
    ASSERT_EQ(RecordPairingCandidate(dir_, kMasterKey, c), Error());
  }
  // The empty record only gives the member a value until SetUp assigns the opened attempt.
  PairingAttempt attempt_{pairingAttemptRecord{}};
};

TEST_F(ProgressTest, PrepareAndCommit) {
  EXPECT_EQ(*LoadPairingCandidateTenant(dir_, kMasterKey), "apotheke-1");
  EXPECT_EQ(Commit(), keyvault::kErrKeyMissing);  // not prepared

  ASSERT_EQ(Prepare(), Error());
  auto prepared = InspectActivation(dir_, kMasterKey, "desktop");
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->State, "awaiting-pairing");
  ASSERT_TRUE(prepared->Profile);
  EXPECT_EQ(prepared->Profile->Mode, "network");
  EXPECT_EQ(prepared->Profile->Connection->DeviceToken.View(), pending_->BearerToken());
  EXPECT_EQ(prepared->Profile->Connection->Origin, "https://pharmacy.local:17483");

  // The raw file contents are kept to show that a second prepare leaves both files as they are.
  const std::string progress = Slurp(In(kNetworkActivationFileName));
  const std::string runtime = Slurp(In("runtime.sealed"));
  ASSERT_EQ(Prepare(), Error());
  EXPECT_EQ(Slurp(In(kNetworkActivationFileName)), progress);
  EXPECT_EQ(Slurp(In("runtime.sealed")), runtime);
  // This generation is well-formed, so it passes the form check and fails only against the stored
  // record, hence the key-exists error. Line by line the commit below differs: it compares with
  // the stored progress itself and answers kErrProfile.
  EXPECT_EQ(Prepare("fedcba9876543210fedcba9876543210"), keyvault::kErrKeyExists);

  ASSERT_EQ(Commit(), Error());
  auto active = InspectActivation(dir_, kMasterKey, "desktop");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->State, "active");
  const std::string record = Slurp(In("activation.sealed"));
  // Committing twice succeeds and must leave the activation record unchanged.
  EXPECT_EQ(Commit(), Error());
  EXPECT_EQ(Slurp(In("activation.sealed")), record);
  EXPECT_EQ(Commit("fedcba9876543210fedcba9876543210"), kErrProfile);

  auto identity = LoadNetworkActivationIdentity(dir_, kMasterKey);
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity,
            (networksetup::Identity{"apotheke-1", pending_->DeviceID(), pending_->InstanceID(), kGeneration}));
}

TEST_F(ProgressTest, IdentitiesOfOtherPairingsAreRefused) {
  // The three generations have 31 digits, 33 digits, and 32 digits with capitals.
  for (std::string_view g :
       {std::string_view("0123456789abcdef0123456789abcde"), std::string_view("0123456789abcdef0123456789abcdef0"),
        std::string_view("0123456789ABCDEF0123456789abcdef")})
    EXPECT_EQ(Prepare(g), kErrProfile);
  EXPECT_EQ(
      PrepareNetworkActivation(dir_, kMasterKey, "demo", pending_->DeviceID(), pending_->InstanceID(), kGeneration),
      kErrProfile);
  EXPECT_EQ(PrepareNetworkActivation(dir_, kMasterKey, "apotheke-1", "other", pending_->InstanceID(), kGeneration),
            kErrProfile);
  // Every refusal above comes before the first write, so no progress file may exist.
  EXPECT_FALSE(std::filesystem::exists(In(kNetworkActivationFileName)));
}

// The record has the right label, digest and attempt, and only its tenant differs from the
// candidate's. Preparing must refuse it and not replace it.
TEST_F(ProgressTest, ProgressOfAnotherTenant) {
  auto target = pairingCandidateProgress(dir_, kMasterKey);
  ASSERT_TRUE(target);
  target->Generation = kGeneration;
  target->Tenant = "andere-apotheke";
  auto sealed =
      sealDocument(kMasterKey, std::string(label::kProgressFamilyPrefix) + "network-activation.sealed", 4096, *target);
  ASSERT_EQ(keyvault::CreateCiphertext(In(kNetworkActivationFileName), sealed->View(), kProgressFileCap), Error());
  EXPECT_EQ(State(), kErrProfile.Text());
  EXPECT_EQ(Prepare(), kErrProfile);
}

TEST_F(ProgressTest, RuntimeProfileOfAnotherDeviceToken) {
  Profile other = *networkProfile(*pending_);
  // Everything else equals the profile of this pairing, so the token alone has to cause the
  // refusal.
  other.Connection->DeviceToken = SecretText(std::string(43, 'Z'));
  ASSERT_EQ(CreateFile(In("runtime.sealed"), kMasterKey, other), Error());
  EXPECT_EQ(Prepare(), kErrProfile);
}

TEST_F(ProgressTest, ProgressOfAnEarlierAttempt) {
  ASSERT_EQ(Prepare(), Error());
  // The attempt moves on under the progress file: every read of the progress now fails.
  pairingAttemptRecord moved = LoadPairingAttempt(dir_, kMasterKey)->record();
  char& last = moved.Current->ID.back();
  // Swapping between '0' and '1' guarantees a different character whatever the ID ended in.
  last = last == '0' ? '1' : '0';
  // The candidate's ID is moved along with the attempt's, so the two stay equal within the altered
  // record.
  moved.Current->Candidate->ID = moved.Current->ID;
  auto sealed = sealDocument(kMasterKey, attemptLabel(kAttemptFileName), kAttemptJSONLimit, moved);
  // The altered attempt is written by a create call, so the old file is removed first.
  std::filesystem::remove(In(kAttemptFileName));
  ASSERT_EQ(keyvault::CreateCiphertext(In(kAttemptFileName), sealed->View(), kAttemptFileCap), Error());
  EXPECT_EQ(readPairingProgress(dir_, kMasterKey, kNetworkActivationFileName).error(), kErrProfile);
  EXPECT_EQ(State(), kErrProfile.Text());
}

}  // namespace
}  // namespace veltrano::bootstrap
