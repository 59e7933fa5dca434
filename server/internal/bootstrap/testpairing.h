// A workstation with its pending pairing record and initialised attempt, for the package's tests.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/attempt.h"
#include "server/internal/bootstrap/testdir.h"
#include "server/internal/bootstrap/testprofiles.h"

namespace veltrano::bootstrap::testing {

using networksetup::Candidate;
using networksetup::CandidateWindow;
using std::chrono::seconds;

inline const time::Time kNow = time::Date(2026, 6, 1, 12, 0, 0, 700000000);

class Counter : public rand::Source {
 public:
  Error Read(std::span<std::uint8_t> buf) override {
    for (auto& b : buf) b = n_++;
    return Error();
  }

 private:
  std::uint8_t n_ = 0;
};

inline CandidateWindow Window(time::Time serverTime) {
  return {serverTime, serverTime.Truncate(seconds(1)).Add(seconds(600))};
}

class AttemptTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    PairingInput in;
    in.ServerConnection = *ExportServerConnectionMode(testing::Listener(), kNow, false);
    in.DeviceName = "Rezeptur";
    in.InstanceID = "inst-1";
    in.InstanceSecret = SecretText(std::string(43, 'A'));
    Counter e;
    pending_ = *NewPairingPending(in, kNow, &e);
    ASSERT_EQ(CreatePairingPending(dir_, kMasterKey, *pending_), Error());
    ASSERT_EQ(InitializePairingAttempt(dir_, kMasterKey), Error());
  }
  PairingAttempt Open() {
    auto a = CreatePairingAttempt(dir_, kMasterKey, &entropy_, Window(kNow));
    EXPECT_TRUE(a) << a.error().Text();
    return a ? *a : PairingAttempt(pairingAttemptRecord{});
  }
  Candidate CandidateFor(const PairingAttempt& a) const {
    Candidate c;
    c.ID = a.CandidateID();
    c.PharmacyID = "apotheke-1";
    c.PharmacyName = "Apotheke am Markt";
    c.UserID = "user-1";
    c.DeviceID = pending_->DeviceID();
    c.InstanceID = pending_->InstanceID();
    c.Name = pending_->DeviceName();
    c.ExpiresAt = a.Window().ExpiresAt;
    return c;
  }
  std::string State(std::string_view role = "desktop") {
    auto got = InspectActivation(dir_, kMasterKey, role);
    return got ? got->State : got.error().Text();
  }

  std::optional<PairingPending> pending_;
  Counter entropy_;
};

}  // namespace veltrano::bootstrap::testing
