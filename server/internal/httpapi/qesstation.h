// The card station: the server-side reader of the pharmacist's health-professional card that makes
// qualified signatures, as the three card-station routes see it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace veltrano::httpapi {

struct StationDescriptor {
  bool Simulated = false;  // signs with a simulated card
  bool DryRun = false;     // PIN entry and signing are switched off
};

struct StationCard {
  std::string Subject;
  std::string Serial;
  std::vector<std::string> Chain;
};

struct StationSignature {
  std::string Value;
  std::string Algorithm;
};

// Reports its problems as application errors: "signature.card_absent", "signature.card_locked",
// "signature.pin_rejected", "signature.dry_run_active", "signature.station_unsupported",
// "signature.agent_unreachable". Serialising access to reader and card is the station's business.
class CardStation {
 public:
  virtual ~CardStation() = default;
  // Cheap and without card I/O.
  virtual StationDescriptor Descriptor() const = 0;
  virtual Result<StationCard> Identify(const Context& ctx) = 0;
  [[nodiscard]] virtual Error Probe(const Context& ctx) = 0;
  // PIN entry at the reader is the station's own.
  virtual Result<StationSignature> Sign(const Context& ctx, std::string_view payload) = 0;
};

struct QesStationDeps {
  std::shared_ptr<CardStation> Station;
};

}  // namespace veltrano::httpapi
