/*
 * Drives the simulated card through its fault source and checks the PIN counter, the order of
 * refusals, the shape of the signatures and the construction errors. The Card fixture keeps the
 * fault in a field, so a test sets next before a call to choose what that call meets.
 */
#include "server/internal/integrations/release/simulator.h"

#include <gtest/gtest.h>

namespace veltrano::release {
namespace {

// Member order matters: sim is built last, from signer, and its fault callback reads next. The
// callback captures this, so a Card must stay at its address while sim is in use.
struct Card {
  std::shared_ptr<Signer> signer = NewSigner(std::string(32, 'K')).value();
  Fault next = Fault::kNone;
  std::shared_ptr<Simulator> sim =
      NewSimulator([] { return time::Time::FromUnix(1'800'000'000); }, signer, [this] { return next; }).value();
};

TEST(Simulator, PINCounterBlocksAfterThreeRefusals) {
  Card c;
  c.next = Fault::kPINRefused;
  EXPECT_EQ(c.sim->SignRelease(Context(), "p").error(), kErrPINRefused);
  EXPECT_EQ(c.sim->RemainingPINAttempts(), 2);
  EXPECT_EQ(c.sim->SignRelease(Context(), "p").error(), kErrPINRefused);
  EXPECT_EQ(c.sim->RemainingPINAttempts(), 1);
  EXPECT_EQ(c.sim->SignRelease(Context(), "p").error(), kErrCardBlocked);
  EXPECT_TRUE(c.sim->Blocked());
  EXPECT_EQ(c.sim->RemainingPINAttempts(), 0);
  // Clearing the fault does not help, because attempt() looks at the blocked flag before it asks
  // for a fault.
  c.next = Fault::kNone;
  EXPECT_EQ(c.sim->SignRelease(Context(), "p").error(), kErrCardBlocked);
  EXPECT_EQ(c.sim->SignerName(Context()).error(), kErrCardBlocked);
}

TEST(Simulator, ASuccessRestoresTheAttemptsAndOtherFaultsCountNothing) {
  Card c;
  c.next = Fault::kPINRefused;
  (void)c.sim->SignRelease(Context(), "p");
  (void)c.sim->SignRelease(Context(), "p");
  c.next = Fault::kNoCard;
  EXPECT_EQ(c.sim->SignRelease(Context(), "p").error(), kErrNoCard);
  EXPECT_EQ(c.sim->SignerName(Context()).error(), kErrNoCard);
  c.next = Fault::kPINAborted;
  EXPECT_EQ(c.sim->SignRelease(Context(), "p").error(), kErrPINAborted);
  // Two refusals left one attempt; the missing card and the aborted PIN in between changed
  // nothing.
  EXPECT_EQ(c.sim->RemainingPINAttempts(), 1);
  c.next = Fault::kNoSignature;
  auto empty = c.sim->SignRelease(Context(), "p");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Value.empty());
  // A missing signature still counts as an accepted PIN, so the counter is back at three.
  EXPECT_EQ(c.sim->RemainingPINAttempts(), 3);
  EXPECT_EQ(c.sim->SignRelease(Context(), "").error(), kErrNothingToSign);
  // The ended context is rejected before the PIN step, so the attempts stay at three.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(c.sim->SignRelease(ended, "p").error());
  EXPECT_EQ(c.sim->RemainingPINAttempts(), 3);
}

TEST(Simulator, SignaturesVerifyUnderTheReleaseKey) {
  Card c;
  auto first = c.sim->SignRelease(Context(), "payload").value();
  auto second = c.sim->SignRelease(Context(), "payload").value();
  // The MAC depends only on label, key and payload; the serial, which rises with each signing, is
  // not part of it.
  EXPECT_EQ(first.Value, second.Value);
  EXPECT_TRUE(first.Value.starts_with("SIM1:"));
  ASSERT_TRUE(first.Certificate && second.Certificate);
  EXPECT_EQ(first.Certificate->Serial, "sim-000000001");
  EXPECT_EQ(second.Certificate->Serial, "sim-000000002");
  EXPECT_EQ(first.Certificate->Subject, "CN=Simulated eHBA,OU=Dry run,O=Veltrano");
  EXPECT_TRUE(first.Certificate->Chain.empty());
  EXPECT_EQ(first.Algorithm, "SIMULATED-HMAC-SHA256");
  EXPECT_EQ(first.Container, signatures::Container::kSimulated);
  EXPECT_EQ(first.SignerName, "Simulated eHBA");
  EXPECT_EQ(c.sim->SignerName(Context()).value(), "Simulated eHBA");

  batchproduction::Signature stored;
  // Kind and marked value are enough for QESVerifier here; the simulated certificate is not
  // carried over.
  stored.Kind = batchproduction::SignatureKind::kQESHBA;
  stored.Value = first.Value;
  EXPECT_TRUE(QESVerifier(c.signer).Verify("payload", stored).value());
  EXPECT_FALSE(QESVerifier(NewSigner(std::string(32, 'z')).value()).Verify("payload", stored).value());
}

TEST(Simulator, ConstructionAndNames) {
  auto signer = NewSigner(std::string(32, 'K')).value();
  EXPECT_EQ(NewSimulator(nullptr, signer).error().Text(),
            "release: unusable configuration: the simulated card needs a clock");
  EXPECT_TRUE(errors::Is(NewSimulator([] { return time::Time(); }, nullptr).error(), kErrUnusableConfiguration));
  // The value 9 is no declared fault; it falls to the default branch and prints as none.
  for (auto [f, text] : std::vector<std::pair<Fault, std::string>>{{Fault::kNone, "none"},
                                                                   {Fault::kNoCard, "no_card"},
                                                                   {Fault::kPINAborted, "pin_aborted"},
                                                                   {Fault::kPINRefused, "pin_refused"},
                                                                   {Fault::kNoSignature, "no_signature"},
                                                                   {static_cast<Fault>(9), "none"}}) {
    EXPECT_EQ(String(f), text);
  }
}

}  // namespace
}  // namespace veltrano::release
