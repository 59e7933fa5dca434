/*
 * Lets the server sign with a smart card, through either a PC/SC reader or a simulator.
 * openCardStation picks the kind from the settings and builds a cardStation, whose Probe, Identify
 * and Sign each hold one mutex for the whole call, so exchanges with the card never interleave.
 * Their failures pass through cardFault, which turns card errors into the application's signature
 * codes. openQESStation stands apart from the card and pairs an identifier with a signing
 * handshake.
 */
#include "server/app/cardstation/cardstation.h"

#include <array>

#include <openssl/evp.h>

#include "base/codec.h"
#include "base/text.h"
#include "devices/smartcard/errors.h"
#include "devices/smartcard/pcsc.h"
#include "devices/smartcard/pin.h"
#include "devices/smartcard/simulator.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/release/approvers.h"

namespace veltrano::app {
namespace {

// Stores the sentinel's address instead of a copy, so its value is read only at lookup and the
// table does not depend on the initialisation order of other source files.
struct faultEntry {
  const Error* sentinel;
  std::string_view code;
};

// Rows are tried from the top and the first match wins, which matters if an error wraps more than
// one sentinel. Keep the array size equal to the number of rows: a surplus entry would hold a null
// sentinel, which cardFault would dereference.
const std::array<faultEntry, 12> kCardFaults = {{
    {&smartcard::kErrDryRun, "signature.dry_run_active"},
    {&smartcard::kErrReaderNotVerified, "signature.dry_run_active"},
    {&smartcard::kErrFinalAttempt, "signature.dry_run_active"},
    {&smartcard::kErrTransportUnavailable, "signature.station_unsupported"},
    {&smartcard::kErrNoReader, "signature.card_absent"},
    {&smartcard::kErrNoCard, "signature.card_absent"},
    {&smartcard::kErrCardRemoved, "signature.card_absent"},
    {&smartcard::kErrNoQESApplication, "signature.card_absent"},
    {&smartcard::kErrNotConnected, "signature.card_absent"},
    {&smartcard::kErrCardBlocked, "signature.card_locked"},
    {&smartcard::kErrWrongPIN, "signature.pin_rejected"},
    {&smartcard::kErrPINRequired, "signature.pin_rejected"},
}};

smartcard::Config cardConfig(smartcard::Arming arming, std::string verification) {
  smartcard::Config c;
  c.ID = std::string(kQESStationID);
  c.Arming = arming;
  c.HardwareVerification = std::move(verification);
  return c;
}

// Returns the 32 raw digest bytes, not hex text. The length OpenSSL reports is checked as well as
// its return code, so a short result cannot pass as a digest.
Result<std::string> sha256(std::string_view data) {
  std::string out(32, '\0');
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, EVP_sha256(), nullptr) !=
          1 ||
      n != 32) {
    return Fail(errors::New("app: the payload digest could not be computed"));
  }
  return out;
}

std::string base64Of(const smartcard::Bytes& bytes) {
  return codec::Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

// No error in gives no error out, which lets Probe pass its result straight through. An error that
// matches no row becomes signature.agent_unreachable. The original is wrapped in both cases, so
// the cause is kept.
Error cardFault(const Error& err) {
  if (!err) return {};
  for (const auto& f : kCardFaults) {
    if (errors::Is(err, *f.sentinel)) return apperr::New(std::string(f.code)).Wrap(err);
  }
  return apperr::New("signature.agent_unreachable").Wrap(err);
}

Error cardStation::Probe(const Context& ctx) {
  std::lock_guard lock(mu_);
  return cardFault(card_->Probe(ctx));
}

Result<httpapi::StationCard> cardStation::Identify(const Context& ctx) {
  std::lock_guard lock(mu_);
  auto cert = card_->ReadCertificate(ctx);
  if (!cert.has_value()) return Fail(cardFault(cert.error()));
  // The certificate travels as base64 of its DER bytes, in a list with a single entry.
  return httpapi::StationCard{cert->Subject, cert->Serial, {base64Of(cert->DER)}};
}

// The order of steps matters: the session is armed first, so a refused arming ends the call before
// a PIN is presented to the card. The lock covers arming, PIN check and signature, so no other
// call on this station can come in between.
Result<httpapi::StationSignature> cardStation::Sign(const Context& ctx, std::string_view payload) {
  std::lock_guard lock(mu_);
  auto session = card_->Arm();
  if (!session.has_value()) return Fail(cardFault(session.error()));
  // Without a stored PIN, VerifyPIN is skipped and the session goes directly to signing.
  if (!pin_.empty()) {
    auto pin = smartcard::NewPIN(pin_);
    if (!pin.has_value()) return Fail(cardFault(pin.error()));
    if (Error err = session->VerifyPIN(ctx, *pin)) return Fail(cardFault(err));
  }
  auto digest = sha256(payload);
  // A digest failure matches no card sentinel, so it is reported as signature.agent_unreachable.
  if (!digest.has_value()) return Fail(cardFault(digest.error()));
  const smartcard::Bytes bytes(digest->begin(), digest->end());
  // The card is given the SHA-256 digest, never the payload itself.
  auto signature = session->Sign(ctx, bytes);
  if (!signature.has_value()) return Fail(cardFault(signature.error()));
  return httpapi::StationSignature{base64Of(signature->Value), signature->Algorithm};
}

Result<std::shared_ptr<httpapi::CardStation>> openCardStation(const config::ReleaseConfig& settings) {
  // Case and surrounding blanks do not count: " PCSC " selects pcsc.
  const std::string station = text::ToLower(text::TrimSpace(settings.CardStation));
  // A station that is switched off is a success holding a null pointer, so callers must test the
  // pointer as well as the result.
  if (station.empty() || station == "off") return std::shared_ptr<httpapi::CardStation>();
  // The lookup ignores the variable name it is asked for and always answers with the dry-run
  // setting, so the arming follows the configuration and not the process environment.
  const smartcard::Arming arming = smartcard::ArmingFromEnv([&](std::string_view) {
    return std::pair{settings.CardStationDryRun, true};
  });
  if (station == "pcsc") return openPCSCCard(arming, settings);
  if (station == "simulated") return openSimulatedCard();
  return Fail(errors::Errorf("app: %q is not a card station this server can open (off, %s, %s)", settings.CardStation,
                             "simulated", "pcsc"));
}

// Takes no settings: the card is always armed for live PIN entry, whatever the dry-run setting
// says. The simulator and the station get the same PIN constant, so the check in Sign matches;
// changing only one of them would make it fail.
Result<std::shared_ptr<httpapi::CardStation>> openSimulatedCard() {
  smartcard::SimulatorOptions options;
  options.PIN = std::string(kSimulatedStationPIN);
  options.TriesLeft = 3;
  auto transport = smartcard::NewSimulator(options);
  if (!transport.has_value()) return Fail(transport.error());
  auto card = smartcard::New(*transport, cardConfig(smartcard::Arming::kLivePINEntry, ""));
  if (!card.has_value()) return Fail(card.error());
  return std::shared_ptr<httpapi::CardStation>(
      std::make_shared<cardStation>(*card, true, std::string(kSimulatedStationPIN), true));
}

Result<std::shared_ptr<httpapi::CardStation>> openPCSCCard(smartcard::Arming arming,
                                                           const config::ReleaseConfig& settings,
                                                           std::shared_ptr<smartcard::Transport> transport) {
  // A transport passed in is used as it is; the configured reader name matters only when none is
  // given.
  if (!transport) transport = smartcard::NewPCSC(std::string(text::TrimSpace(settings.CardStationReader)));
  const bool verified = settings.CardReaderVerified;
  auto card = smartcard::New(transport, cardConfig(arming, verified ? std::string(smartcard::kHardwareVerified) : ""));
  if (!card.has_value()) return Fail(card.error());
  // A hardware reader arms only with the verification marker.
  const bool hardware = transport->Mode() == devices::Mode::kHardware;
  // Two things force a dry run: an arming that is not live, or a hardware reader that is not
  // verified. With live arming and no verification, a hardware transport gives true and any other
  // mode gives false.
  const bool dry_run = !smartcard::Live(arming) || (hardware && !verified);
  return std::shared_ptr<httpapi::CardStation>(std::make_shared<cardStation>(*card, false, "", dry_run));
}

Result<qesStation> openQESStation(std::shared_ptr<httpapi::AccountSessionService> holder,
                                  std::shared_ptr<release::Signer> signer, std::shared_ptr<time::Clock> clock) {
  // Checked before the other dependencies, so a missing clock is an error even where the station
  // would otherwise stay empty.
  if (!clock) return Fail(errors::New("app: the qualified station needs a clock; a ticket dates a § 8 record"));
  // Lacking a holder or a signer is not an error: the caller gets an empty qesStation.
  if (!holder || !signer) return qesStation{};
  auto identifier = release::NewIdentifier(std::move(holder));
  if (!identifier.has_value()) return Fail(identifier.error());
  auto handshake = qes::NewHandshake(std::move(signer), {qes::WithClock(std::move(clock))});
  if (!handshake.has_value()) return Fail(handshake.error());
  return qesStation{std::move(*identifier), std::move(*handshake)};
}

}  // namespace veltrano::app
