// The simulated eHBA card: a PIN counter that blocks after three refused PINs and signatures shaped like
// qualified ones, marked as simulated and made with the installation's release key.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/batchproduction/releaser.h"
#include "server/internal/integrations/release/agent.h"
#include "server/internal/integrations/release/signer.h"

namespace veltrano::release {

inline const Error kErrPINRefused = errors::New("release: the card refused the PIN");

// The condition the card acts out.
enum class Fault : std::uint8_t { kNone = 0, kNoCard = 1, kPINAborted = 2, kPINRefused = 3, kNoSignature = 4 };
std::string String(Fault f);

inline constexpr int kPINAttempts = 3;
inline constexpr std::string_view kSimulatedSubject = "CN=Simulated eHBA,OU=Dry run,O=Veltrano";
inline constexpr std::string_view kSimulatedAlgorithm = "SIMULATED-HMAC-SHA256";

class Simulator final : public batchproduction::QESSigner, public batchproduction::QESIdentifier {
 public:
  Result<batchproduction::QESResult> SignRelease(const Context& ctx, std::string_view payload) override;
  Result<std::string> SignerName(const Context& ctx) override;
  bool Blocked() const;
  int RemainingPINAttempts() const;

 private:
  friend Result<std::shared_ptr<Simulator>> NewSimulator(std::function<time::Time()> clock,
                                                         std::shared_ptr<const Signer> signer,
                                                         std::function<Fault()> faults,
                                                         std::function<std::uint64_t()> serials);
  Simulator() = default;
  Fault fault() const { return faults_ ? faults_() : Fault::kNone; }
  Error attempt();

  std::function<time::Time()> clock_;
  std::shared_ptr<const Signer> signer_;
  std::function<Fault()> faults_;
  std::function<std::uint64_t()> serials_;
  mutable std::mutex mu_;
  int wrongPINs_ = 0;
  bool blocked_ = false;
};

// Without a fault source the card never fails; without a serial source serials count from 1.
Result<std::shared_ptr<Simulator>> NewSimulator(std::function<time::Time()> clock, std::shared_ptr<const Signer> signer,
                                                std::function<Fault()> faults = {},
                                                std::function<std::uint64_t()> serials = {});

}  // namespace veltrano::release
