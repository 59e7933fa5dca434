// The release seam: chosen once at start, how releases are signed and later checked (the internal
// signature always; qualified signatures through the signature agent, a simulated card, or not at all)
// and every part the release routes need.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/domain/batchproduction/releaser.h"
#include "server/internal/integrations/release/agent.h"
#include "server/internal/integrations/release/approvers.h"
#include "server/internal/integrations/release/signer.h"
#include "server/internal/integrations/release/simulator.h"

namespace veltrano::release {

enum class Mode : std::uint8_t { kOff = 1, kSignatureAgent = 2, kSimulated = 3 };
// "off", "signature-agent", "simulated"; empty for any other value.
std::string String(Mode m);

struct Config {
  bool QESDisabled = false;
  std::string AgentURL;
  std::string AgentToken;
  bool CardReaderVerified = false;

  // Off when disabled; the agent with a verified reader and an address; else the simulated card.
  release::Mode Mode() const;
};

struct Deps {
  std::function<time::Time()> Now;
  std::string ReleaseKey;
  std::shared_ptr<release::Registry> Registry;
  std::shared_ptr<Doer> HTTP;
  std::function<Fault()> Faults;
};

struct Adapters {
  std::shared_ptr<batchproduction::Releaser> Releaser;
  batchproduction::Verifiers Verifiers;
  std::shared_ptr<release::Signer> Signer;
  std::shared_ptr<Authenticator> Approver;
  std::shared_ptr<auth::Throttle> Throttle;
  std::shared_ptr<release::Simulator> Simulator;  // mode simulated only
  release::Mode Mode{};
};

// A function of the current time as a clock.
class clockFunc final : public batchproduction::Clock {
 public:
  explicit clockFunc(std::function<time::Time()> now) : now_(std::move(now)) {}
  time::Time Now() const override { return now_(); }

 private:
  std::function<time::Time()> now_;
};

Result<Adapters> Open(const Config& config, const Deps& deps);

}  // namespace veltrano::release
