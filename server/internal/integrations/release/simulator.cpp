/*
 * Acts as a signing card: SignRelease checks the context and the payload, passes the PIN step in
 * attempt(), and then returns a MAC made with the installation's release key in the shape of a
 * qualified signature. The fault source steers each call, while the refusal counter and the
 * blocked flag persist between calls under mu_. Once blocked, nothing here unblocks the card; a
 * new Simulator is needed.
 */
#include "server/internal/integrations/release/simulator.h"

#include <array>
#include <cstdio>

#include "base/format.h"

namespace veltrano::release {

std::string String(Fault f) {
  switch (f) {
    case Fault::kNoCard: return "no_card";
    case Fault::kPINAborted: return "pin_aborted";
    case Fault::kPINRefused: return "pin_refused";
    case Fault::kNoSignature: return "no_signature";
    default: return "none";
  }
}

Result<std::shared_ptr<Simulator>> NewSimulator(std::function<time::Time()> clock, std::shared_ptr<const Signer> signer,
                                                std::function<Fault()> faults, std::function<std::uint64_t()> serials) {
  if (!clock) return Fail(errors::Errorf("%w: the simulated card needs a clock", kErrUnusableConfiguration));
  if (!signer) {
    return Fail(errors::Errorf(
        "%w: the simulated card needs the installation's release key, or nothing it signs could be verified afterwards",
        kErrUnusableConfiguration));
  }
  auto s = std::shared_ptr<Simulator>(new Simulator());
  s->clock_ = std::move(clock);
  s->signer_ = std::move(signer);
  s->faults_ = std::move(faults);
  // The default counter is shared and atomic, so concurrent signings get distinct serials.
  if (!serials) {
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    serials = [counter] { return counter->fetch_add(1) + 1; };
  }
  s->serials_ = std::move(serials);
  return s;
}

// The fault source runs while mu_ is held, so it must not call Blocked() or
// RemainingPINAttempts(), which take the same lock.
Error Simulator::attempt() {
  std::lock_guard lock(mu_);
  if (blocked_) return kErrCardBlocked;
  switch (fault()) {
    case Fault::kNoCard: return kErrNoCard;
    case Fault::kPINAborted: return kErrPINAborted;
    case Fault::kPINRefused:
      // With three attempts, the first and second refusal return kErrPINRefused and the third
      // blocks the card.
      if (++wrongPINs_ < kPINAttempts) return kErrPINRefused;
      blocked_ = true;
      return kErrCardBlocked;
    default: wrongPINs_ = 0; return Error();
  }
}

Result<batchproduction::QESResult> Simulator::SignRelease(const Context& ctx, std::string_view payload) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (payload.empty()) return Fail(kErrNothingToSign);
  if (Error err = attempt()) return Fail(err);
  // kNoSignature passes attempt() as a success, so the refusal count is already back to zero when
  // the empty result is returned.
  if (fault() == Fault::kNoSignature) return batchproduction::QESResult{};
  batchproduction::QESResult r;
  r.Value = "SIM1:" + signer_->MAC(Label::kSimulatedQES, payload);
  r.Algorithm = std::string(kSimulatedAlgorithm);
  std::array<char, 32> serial{};
  std::snprintf(serial.data(), serial.size(), "sim-%09llu", static_cast<unsigned long long>(serials_()));
  r.Certificate = signatures::Certificate{std::string(kSimulatedSubject), serial.data(), {}};
  r.Container = signatures::Container::kSimulated;
  r.SignerName = CommonNameOf(kSimulatedSubject).value();
  return r;
}

Result<std::string> Simulator::SignerName(const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  {
    std::lock_guard lock(mu_);
    if (blocked_) return Fail(kErrCardBlocked);
  }
  if (fault() == Fault::kNoCard) return Fail(kErrNoCard);
  return CommonNameOf(kSimulatedSubject);
}

bool Simulator::Blocked() const {
  std::lock_guard lock(mu_);
  return blocked_;
}

int Simulator::RemainingPINAttempts() const {
  std::lock_guard lock(mu_);
  return blocked_ ? 0 : kPINAttempts - wrongPINs_;
}

}  // namespace veltrano::release
