/*
 * Builds a function that sweeps the listed serial ports for a balance. Each call creates a
 * detector, lists the ports and resolves the configured port and dialect against them, returning
 * the first error met.
 */
#include "server/app/scale/prover.h"

#include <limits>

#include "devices/scale/detect.h"

namespace veltrano::app {

scaleProver systemScaleProver(serialPortLister list, devices::scale::SerialDialer dial, std::chrono::nanoseconds quiet,
                              std::chrono::nanoseconds answer) {
  if (!list) list = devices::scale::ListSerialPorts;
  return [list = std::move(list), dial = std::move(dial), quiet, answer](
             const Context& ctx, const config::ScaleConfig& cfg) -> Result<scaleProof> {
    // A rate outside int's range, such as 3000000000, becomes -1 instead of being cut to another
    // number.
    const int baud = cfg.Baud < 0 || cfg.Baud > std::numeric_limits<int>::max() ? -1 : static_cast<int>(cfg.Baud);
    auto detector = devices::scale::NewSerialDetector(dial, {}, baud, quiet, answer);
    if (!detector) return Fail(detector.error());
    auto ports = list();
    if (!ports) return Fail(ports.error());
    auto found = detector->Resolve(ctx, cfg.Port, cfg.Dialect, *ports);
    if (!found) return Fail(found.error());
    // Moved fills atOneOther, the flag resolvedScaleConfig needs to adopt the port.
    return scaleProof{found->Port, found->Dialect, found->Confirmed, found->Moved, found->Ambiguous};
  };
}

}  // namespace veltrano::app
