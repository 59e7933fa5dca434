// A workstation's pairing for the package's tests: the steps from the pending record to the activation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/attempt.h"
#include "server/internal/bootstrap/progress.h"
#include "server/internal/bootstrap/testdir.h"
#include "server/internal/bootstrap/testprofiles.h"

namespace veltrano::bootstrap::testing {

using networksetup::Candidate;
using networksetup::CandidateWindow;
using std::chrono::seconds;

// The 0.7 s fraction makes any cut to whole seconds visible: a value truncated from this time
// differs from the time itself.
inline const time::Time kNow = time::Date(2026, 6, 1, 12, 0, 0, 700000000);

// Repeatable bytes: one object yields 0, 1, 2 and so on across reads, wrapping from 255 to 0, and
// a fresh object starts at 0 again.
class Counter : public rand::Source {
 public:
  Error Read(std::span<std::uint8_t> buf) override {
    for (auto& b : buf) b = n_++;
    return Error();
  }

 private:
  std::uint8_t n_ = 0;
};

// The expiry counts from the truncated second while the server time keeps its fraction: for
// 12:00:00.7 the window ends at 12:10:00, which is 599.3 s later.
inline CandidateWindow Window(time::Time serverTime) {
  return {serverTime, serverTime.Truncate(seconds(1)).Add(seconds(600))};
}

inline const std::string kGeneration = "0123456789abcdef0123456789abcdef";
inline constexpr std::string_view kTenant = "apotheke-1";

// A workstation's pairing, step by step through the real operations.
class PairingTest : public testing::TempDirTest {
 protected:
  // The pending record: unpaired to pending recorded.
  Error Pend() {
    // Built once per test, so a repeated call offers the identical record again, also after Wipe.
    if (!pending_) {
      PairingInput in;
      in.ServerConnection = *ExportServerConnectionMode(testing::Listener(), kNow, false);
      in.DeviceName = "Rezeptur";
      in.InstanceID = "inst-1";
      in.InstanceSecret = SecretText(std::string(43, 'A'));
      // A separate source leaves entropy_ untouched, so the bytes an attempt draws do not depend
      // on this step.
      Counter e;
      pending_ = *NewPairingPending(in, kNow, &e);
    }
    return CreatePairingPending(dir_, kMasterKey, *pending_);
  }
  Error Initialize() { return InitializePairingAttempt(dir_, kMasterKey); }
  PairingAttempt Open() {
    // entropy_ runs on between calls, so a second attempt in the same test draws from where the
    // first one stopped.
    auto a = CreatePairingAttempt(dir_, kMasterKey, &entropy_, Window(kNow));
    EXPECT_TRUE(a) << a.error().Text();
    // ASSERT needs a void function, so a failure is only recorded here and the test goes on with
    // an empty attempt.
    return a ? *a : PairingAttempt(pairingAttemptRecord{});
  }
  Candidate CandidateFor(const PairingAttempt& a) const {
    Candidate c;
    c.ID = a.CandidateID();
    c.PharmacyID = std::string(kTenant);
    c.PharmacyName = "Apotheke am Markt";
    c.UserID = "user-1";
    // Needs an earlier Pend, because pending_ is dereferenced unchecked here and in Prepare and
    // Commit.
    c.DeviceID = pending_->DeviceID();
    c.InstanceID = pending_->InstanceID();
    c.Name = pending_->DeviceName();
    c.ExpiresAt = a.Window().ExpiresAt;
    return c;
  }
  // The server's approved and redeemed candidate for the current attempt.
  Error RecordCandidate() {
    // Reads the attempt back from the directory, so one must have been created there first;
    // otherwise the load error is returned.
    auto a = LoadPairingAttempt(dir_, kMasterKey);
    if (!a) return a.error();
    Candidate c = CandidateFor(*a);
    c.Approved = c.Consumed = true;
    return RecordPairingCandidate(dir_, kMasterKey, c);
  }
  Error Prepare(std::string_view generation = kGeneration) {
    return PrepareNetworkActivation(dir_, kMasterKey, kTenant, pending_->DeviceID(), pending_->InstanceID(),
                                    generation);
  }
  Error Commit(std::string_view generation = kGeneration) {
    return CommitNetworkActivation(dir_, kMasterKey, kTenant, pending_->DeviceID(), pending_->InstanceID(), generation);
  }
  std::string State(std::string_view role = "desktop") {
    auto got = InspectActivation(dir_, kMasterKey, role);
    // State or error text in one string lets a test compare either outcome with a single
    // expectation.
    return got ? got->State : got.error().Text();
  }
  // Empties the directory for a run from the start.
  void Wipe() {
    // The directory itself, pending_ and entropy_ stay, so a new run reuses the same pending
    // record.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(entry.path());
  }

  std::optional<PairingPending> pending_;
  Counter entropy_;
};

// A workstation with its pending record and initialised attempt.
class AttemptTest : public PairingTest {
 protected:
  void SetUp() override {
    PairingTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running on a half-prepared directory.
    ASSERT_EQ(Pend(), Error());
    ASSERT_EQ(Initialize(), Error());
  }
};

}  // namespace veltrano::bootstrap::testing
