/*
 * Exercises the discard of a pairing in progress from the recorded decision to the finished
 * removal, and the cases that must leave the files alone. The tests work on real files in dir_ and
 * judge the outcome by the reported state and by which files still exist.
 */
#include "server/internal/bootstrap/discard.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/testpairing.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::bootstrap {
namespace {

using testing::kMasterKey;

class DiscardTest : public testing::AttemptTest {};

TEST_F(DiscardTest, DecideAndFinish) {
  Open();
  ASSERT_EQ(DecidePairingDiscard(dir_, kMasterKey), Error());
  EXPECT_EQ(State(), "awaiting-pairing");
  const std::string marker = Slurp(In(kDiscardFileName));
  // The second decision succeeds, and the unchanged bytes show that it returned early instead of
  // sealing a new marker.
  EXPECT_EQ(DecidePairingDiscard(dir_, kMasterKey), Error());
  EXPECT_EQ(Slurp(In(kDiscardFileName)), marker);
  EXPECT_EQ(State("server"), kErrProfile.Text());

  EXPECT_EQ(*ResumePairingDiscard(dir_, kMasterKey), true);
  EXPECT_EQ(State(), "awaiting-choice");
  for (const char* name :
       {"pairing.sealed", "pairing-attempt.sealed", "pairing-attempt-owner.sealed", "pairing-discard.sealed"})
    EXPECT_FALSE(std::filesystem::exists(In(name))) << name;
  EXPECT_EQ(*ResumePairingDiscard(dir_, kMasterKey), false);
}

TEST_F(DiscardTest, RefusedDiscards) {
  EXPECT_EQ(DecidePairingDiscard(dir_ + "/missing", kMasterKey), kErrProfile);  // nothing to discard
  const PairingAttempt a = Open();
  ASSERT_EQ(RecordPairingCandidate(dir_, kMasterKey, CandidateFor(a)), Error());
  EXPECT_EQ(DecidePairingDiscard(dir_, kMasterKey), kErrProfile);
  EXPECT_FALSE(std::filesystem::exists(In(kDiscardFileName)));
}

class PendingOnlyTest : public testing::PairingTest {};

// With a pending record but no attempt, LoadPairingAttempt has nothing to load, so the decision is
// refused and the state stays as it was.
TEST_F(PendingOnlyTest, NoDiscardBeforeTheAttempt) {
  ASSERT_EQ(Pend(), Error());
  EXPECT_EQ(DecidePairingDiscard(dir_, kMasterKey), kErrProfile);
  EXPECT_FALSE(std::filesystem::exists(In(kDiscardFileName)));
  EXPECT_EQ(State(), "awaiting-pairing");
}

TEST_F(DiscardTest, MarkerOfAnEarlierPairing) {
  Digest earlier = *pendingDigest(dir_);
  // Flipping one bit of the last byte, 0x00 to 0x80 for example, gives a well-formed digest that
  // cannot equal the real one.
  earlier.bytes[31] ^= 0x80;
  auto sealed = sealDocument(kMasterKey, attemptLabel(kDiscardFileName), kAttemptJSONLimit, pairingDiscard{1, earlier});
  ASSERT_EQ(keyvault::CreateCiphertext(In(kDiscardFileName), sealed->View(), kAttemptFileCap), Error());
  EXPECT_EQ(State(), kErrProfile.Text());
  EXPECT_EQ(ResumePairingDiscard(dir_, kMasterKey).error(), kErrProfile);
  EXPECT_TRUE(std::filesystem::exists(In("pairing.sealed")));
}

// The owner and attempt records go first, so that the candidate file is what the initialisation
// runs into. The two different errors show that it reads the file and does not merely look for the
// name.
TEST_F(DiscardTest, InitialisationProbesTheReservedName) {
  ASSERT_EQ(keyvault::RemoveCiphertext(In(kAttemptOwnerFileName)), Error());
  ASSERT_EQ(keyvault::RemoveCiphertext(In(kAttemptFileName)), Error());
  // An empty file is one the key vault refuses to read.
  Spit(In(kPairingCandidateFileName), "");
  EXPECT_EQ(InitializePairingAttempt(dir_, kMasterKey), keyvault::kErrInvalidKey);
  Spit(In(kPairingCandidateFileName), "x");
  EXPECT_EQ(InitializePairingAttempt(dir_, kMasterKey), keyvault::kErrKeyExists);
}

}  // namespace
}  // namespace veltrano::bootstrap
