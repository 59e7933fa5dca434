// The server as a card station: an eHBA in a PC/SC reader attached to the server, or a simulated eHBA,
// behind the card-station routes, with card failures turned into the routes' codes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/time/time.h"
#include "devices/smartcard/card.h"
#include "server/internal/config/config.h"
#include "server/internal/domain/qes/qes.h"
#include "server/internal/httpapi/accountsessions.h"
#include "server/internal/httpapi/qesstation.h"
#include "server/internal/httpapi/releaseproof.h"
#include "server/internal/integrations/release/signer.h"

namespace veltrano::app {

namespace smartcard = devices::smartcard;

inline constexpr std::string_view kQESStationID = "qes-station";
// The simulated station's PIN: the simulated eHBA's own default, not a credential.
inline constexpr std::string_view kSimulatedStationPIN = "908172";

// Every card operation runs under one mutex, so a status poll waits while a signature is made.
class cardStation final : public httpapi::CardStation {
 public:
  cardStation(std::shared_ptr<smartcard::Card> card, bool simulated, std::string pin, bool dry_run)
      : card_(std::move(card)), simulated_(simulated), pin_(std::move(pin)), dryRun_(dry_run) {}

  httpapi::StationDescriptor Descriptor() const override { return {simulated_, dryRun_}; }
  Result<httpapi::StationCard> Identify(const Context& ctx) override;
  [[nodiscard]] Error Probe(const Context& ctx) override;
  Result<httpapi::StationSignature> Sign(const Context& ctx, std::string_view payload) override;

 private:
  std::mutex mu_;
  std::shared_ptr<smartcard::Card> card_;
  bool simulated_;
  std::string pin_;  // the simulated station's only
  bool dryRun_;
};

// A card error as the station's code, the card error kept as its cause; no error stays none.
Error cardFault(const Error& err);

// None for an empty or "off" station setting.
Result<std::shared_ptr<httpapi::CardStation>> openCardStation(const config::ReleaseConfig& settings);
Result<std::shared_ptr<httpapi::CardStation>> openSimulatedCard();
// Over transport, or over the PC/SC reader of the settings when transport is empty.
Result<std::shared_ptr<httpapi::CardStation>> openPCSCCard(smartcard::Arming arming,
                                                           const config::ReleaseConfig& settings,
                                                           std::shared_ptr<smartcard::Transport> transport = nullptr);

struct qesStation {
  std::shared_ptr<httpapi::ReleaseIdentifier> Identifier;
  std::shared_ptr<const qes::Handshake> Handshake;
};
// Both or neither: without an account holder or a signer qualified release by card is not offered.
Result<qesStation> openQESStation(std::shared_ptr<httpapi::AccountSessionService> holder,
                                  std::shared_ptr<release::Signer> signer, std::shared_ptr<time::Clock> clock);

}  // namespace veltrano::app
