/*
 * Decides from the configuration how releases are signed and builds the matching parts in one
 * pass. The signer comes first because the verifier, the simulator and the releaser all share it.
 * The first part that cannot be built ends the opening with its error, so a caller gets a complete
 * set or none.
 */
#include "server/internal/integrations/release/seam.h"

#include "base/text.h"

namespace veltrano::release {

std::string String(Mode m) {
  switch (m) {
    case Mode::kOff: return "off";
    case Mode::kSignatureAgent: return "signature-agent";
    case Mode::kSimulated: return "simulated";
  }
  return "";
}

Mode Config::Mode() const {
  // Disabling wins over a complete agent setup. An address of blanks counts as missing and falls
  // through to the simulated card.
  if (QESDisabled) return Mode::kOff;
  if (CardReaderVerified && !text::TrimSpace(AgentURL).empty()) return Mode::kSignatureAgent;
  return Mode::kSimulated;
}

Result<Adapters> Open(const Config& config, const Deps& deps) {
  if (!deps.Now) return Fail(errors::Errorf("%w: the release seam needs a clock", kErrUnusableConfiguration));
  auto signer = NewSigner(deps.ReleaseKey);
  if (!signer.has_value()) return Fail(signer.error());
  auto approver = NewAuthenticator(deps.Registry);
  if (!approver.has_value()) return Fail(approver.error());
  auto verifier = NewQESVerifier(*signer);
  if (!verifier.has_value()) return Fail(verifier.error());
  auto throttle = auth::NewThrottle(auth::Kind::Password);
  if (!throttle.has_value()) return Fail(throttle.error());

  Adapters out;
  out.Mode = config.Mode();
  // Stays null in mode off, so the releaser is then built without a qualified signer.
  std::shared_ptr<batchproduction::QESSigner> qes;
  if (out.Mode == Mode::kSignatureAgent) {
    auto agent = NewAgent(config.AgentURL, config.AgentToken, deps.HTTP);
    if (!agent.has_value()) return Fail(agent.error());
    qes = *agent;
  } else if (out.Mode == Mode::kSimulated) {
    auto simulator = NewSimulator(deps.Now, *signer, deps.Faults);
    if (!simulator.has_value()) return Fail(simulator.error());
    out.Simulator = *simulator;
    qes = *simulator;
  }
  out.Releaser =
      std::make_shared<batchproduction::Releaser>(std::make_shared<clockFunc>(deps.Now), *signer, std::move(qes));
  out.Verifiers.Internal = *signer;
  out.Verifiers.QES = *verifier;
  // Moving empties the local pointer, so this has to stay below the releaser and the verifiers,
  // which copy it.
  out.Signer = std::move(*signer);
  out.Approver = std::move(*approver);
  out.Throttle = std::move(*throttle);
  return out;
}

}  // namespace veltrano::release
