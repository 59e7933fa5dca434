/*
 * Tests pairing attempts against real sealed files in a temporary directory, apart from the window
 * rule, which needs none. The fixture starts with an initialised attempt that has no current one;
 * Open gives it the first, and CandidateFor builds a candidate that fits it. Within a test the
 * steps build on the files left by the earlier ones, so their order matters. Several refusals are
 * checked twice, by the error returned and by the file's bytes staying the same.
 */
#include "server/internal/bootstrap/attempt.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/testpairing.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::bootstrap {
namespace {

using networksetup::Candidate;
using std::chrono::seconds;
using testing::kMasterKey;

using testing::AttemptTest;
using testing::kNow;
using testing::Window;

TEST(CandidateWindowTest, Rules) {
  const time::Time expiry = time::Date(2026, 6, 1, 12, 10, 0);
  EXPECT_TRUE(validCandidateWindow(kNow, expiry));
  // The fraction belongs to the server time alone; the expiry must fall on the whole second.
  EXPECT_FALSE(validCandidateWindow(kNow, expiry.Add(std::chrono::milliseconds(700))));
  EXPECT_FALSE(validCandidateWindow(kNow, expiry - seconds(1)));
  EXPECT_FALSE(validCandidateWindow(kNow, expiry + seconds(1)));
  EXPECT_FALSE(validCandidateWindow(time::Time(), expiry));
  EXPECT_FALSE(validCandidateWindow(kNow.WithOffset(3600), expiry));
  EXPECT_FALSE(validCandidateWindow(kNow, expiry.WithOffset(3600)));
  // This is 12:00:00.7 in UTC, which would fit the 12:10:00 expiry, so the offset alone causes the
  // refusal.
  auto parsed = time::ParseRFC3339("2026-06-01T14:00:00.7+02:00");
  EXPECT_FALSE(validCandidateWindow(*parsed, expiry));
}

TEST_F(AttemptTest, FirstAttemptAndItsFile) {
  EXPECT_EQ(State(), "awaiting-pairing");
  auto initial = LoadPairingAttempt(dir_, kMasterKey);
  ASSERT_TRUE(initial);
  // An initialised attempt loads without error but has no id until its first window is given.
  EXPECT_EQ(initial->CandidateID(), "");
  EXPECT_EQ(InitializePairingAttempt(dir_, kMasterKey), keyvault::kErrKeyExists);

  const PairingAttempt a = Open();
  EXPECT_EQ(*networksetup::CandidateExpiry(a.CandidateID()), time::Date(2026, 6, 1, 12, 10, 0));
  EXPECT_TRUE(pendingSecret(a.PollSecret()));
  EXPECT_EQ(State(), "awaiting-pairing");
  const std::string stored = Slurp(In(kAttemptFileName));
  // The window itself is acceptable here, so the refusal comes from the current attempt already in
  // the file.
  EXPECT_EQ(CreatePairingAttempt(dir_, kMasterKey, &entropy_, Window(kNow)).error(), keyvault::kErrKeyExists);
  EXPECT_EQ(Slurp(In(kAttemptFileName)), stored);
}

TEST_F(AttemptTest, Renewal) {
  const PairingAttempt a = Open();
  const time::Time expiry = a.Window().ExpiresAt;
  // One second before the expiry is too early; the same call with the expiry itself as server time
  // succeeds further down.
  EXPECT_EQ(RenewPairingAttempt(dir_, kMasterKey, &entropy_, a, Window(expiry - seconds(1))).error(), kErrProfile);

  ASSERT_EQ(RecordPairingCandidate(dir_, kMasterKey, CandidateFor(a)), Error());
  // The caller's attempt was read before the candidate was recorded.
  EXPECT_EQ(RenewPairingAttempt(dir_, kMasterKey, &entropy_, a, Window(expiry)).error(), keyvault::kErrReadbackFailed);
  auto withCandidate = *LoadPairingAttempt(dir_, kMasterKey);
  auto renewed = RenewPairingAttempt(dir_, kMasterKey, &entropy_, withCandidate, Window(expiry));
  ASSERT_TRUE(renewed) << renewed.error().Text();
  // Renewal starts over: the recorded candidate is dropped, and id and secret are both new.
  EXPECT_FALSE(renewed->Candidate());
  EXPECT_NE(renewed->CandidateID(), a.CandidateID());
  EXPECT_NE(renewed->PollSecret(), a.PollSecret());

  Candidate consumed = CandidateFor(*renewed);
  consumed.Consumed = true;
  ASSERT_EQ(RecordPairingCandidate(dir_, kMasterKey, consumed), Error());
  auto current = *LoadPairingAttempt(dir_, kMasterKey);
  const time::Time later = current.Window().ExpiresAt;
  // The window is due, so only the consumed candidate stands in the way of this renewal.
  EXPECT_EQ(RenewPairingAttempt(dir_, kMasterKey, &entropy_, current, Window(later)).error(), kErrProfile);

  // Clearing the flag removes that obstacle, so the next refusal can come only from the network
  // activation file.
  consumed.Consumed = false;
  ASSERT_EQ(RecordPairingCandidate(dir_, kMasterKey, consumed), Error());
  current = *LoadPairingAttempt(dir_, kMasterKey);
  Spit(In(kNetworkActivationFileName), "x");
  EXPECT_EQ(RenewPairingAttempt(dir_, kMasterKey, &entropy_, current, Window(later)).error(), kErrProfile);
}

TEST_F(AttemptTest, CandidateUpdates) {
  const PairingAttempt a = Open();
  Candidate c = CandidateFor(a);
  ASSERT_EQ(RecordPairingCandidate(dir_, kMasterKey, c), Error());
  c.Approved = true;
  ASSERT_EQ(RecordPairingCandidate(dir_, kMasterKey, c), Error());
  c.Consumed = true;
  ASSERT_EQ(RecordPairingCandidate(dir_, kMasterKey, c), Error());
  // Both flags were switched on in separate steps, each accepted because nothing else in the
  // candidate differed.
  EXPECT_TRUE(LoadPairingAttempt(dir_, kMasterKey)->Candidate()->Consumed);

  const std::string stored = Slurp(In(kAttemptFileName));
  struct Case {
    const char* name;
    // This name would be valid by itself and is refused only because it differs from the stored
    // candidate. The expiry, device name and id cases already fail against the attempt or the
    // pending record.
    std::function<void(Candidate&)> change;
  } refused[] = {
      {"pharmacy name changed", [](Candidate& x) { x.PharmacyName = "Andere Apotheke"; }},
      {"user changed", [](Candidate& x) { x.UserID = "user-2"; }},
      {"expiry changed", [](Candidate& x) { x.ExpiresAt = x.ExpiresAt + seconds(1); }},
      {"other device name", [](Candidate& x) { x.Name = "Kasse"; }},
      {"demo tenant for a tenant server", [](Candidate& x) { x.PharmacyID = "demo"; }},
      {"other id", [](Candidate& x) { x.ID = "v2.1.00000000000000000000000000000000"; }},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    // Each case starts from the stored candidate c, so exactly one field differs and the refusals
    // do not affect one another.
    Candidate changed = c;
    r.change(changed);
    EXPECT_EQ(RecordPairingCandidate(dir_, kMasterKey, changed), kErrProfile);
  }
  EXPECT_EQ(Slurp(In(kAttemptFileName)), stored);

  // The name rules are tested on the function directly, because recording would refuse any changed
  // name before its length mattered.
  auto current = *LoadPairingAttempt(dir_, kMasterKey)->record().Current;
  Candidate named = c;
  named.PharmacyName = std::string(512, 'n');
  EXPECT_TRUE(validAttemptCandidate(current, *pending_, named));
  // 512 bytes are still allowed; this makes 513.
  named.PharmacyName += "n";
  EXPECT_FALSE(validAttemptCandidate(current, *pending_, named));
  named.PharmacyName = "   ";
  EXPECT_FALSE(validAttemptCandidate(current, *pending_, named));
}

TEST_F(AttemptTest, AnOwnerWithoutItsAttempt) {
  // An owner without its attempt file is no pairing the inspection accepts.
  std::filesystem::remove(In(kAttemptFileName));
  // The error is not kErrKeyMissing, which is kept for the case where both files are absent.
  EXPECT_EQ(LoadPairingAttempt(dir_, kMasterKey).error(), kErrProfile);
  EXPECT_EQ(State(), kErrProfile.Text());
}

TEST_F(AttemptTest, FilesOfAnotherPairing) {
  std::filesystem::remove(In(kAttemptFileName));
  Digest other = *pendingDigest(dir_);
  // Flipping one bit gives a digest of the right form that belongs to no file here. The record is
  // otherwise valid and sealed under the right label, so only the digest comparison can refuse it.
  other.bytes[0] ^= 1;
  auto sealed = sealDocument(kMasterKey, attemptLabel(kAttemptFileName), kAttemptJSONLimit,
                             pairingAttemptRecord{1, other, std::nullopt});
  ASSERT_EQ(keyvault::CreateCiphertext(In(kAttemptFileName), sealed->View(), kAttemptFileCap), Error());
  EXPECT_EQ(LoadPairingAttempt(dir_, kMasterKey).error(), kErrProfile);
  EXPECT_EQ(State(), kErrProfile.Text());

  // Initialisation refuses to run beside a runtime profile and writes nothing.
  std::filesystem::remove(In(kAttemptFileName));
  // Both attempt files have to go, since either one alone would already cause kErrKeyExists and
  // hide the effect of the runtime profile.
  std::filesystem::remove(In(kAttemptOwnerFileName));
  Spit(In("runtime.sealed"), "x");
  EXPECT_EQ(InitializePairingAttempt(dir_, kMasterKey), keyvault::kErrKeyExists);
  // The probes run before the first write, so the refused call leaves no attempt file behind.
  EXPECT_FALSE(std::filesystem::exists(In(kAttemptFileName)));
}

}  // namespace
}  // namespace veltrano::bootstrap
