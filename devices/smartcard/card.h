// The pharmacist's health-professional card (eHBA) and its QES application over any card transport:
// the certificate, the PIN attempts left, PIN verification under the arming rules and the signature
// of a SHA-256 digest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/time/time.h"
#include "devices/devices.h"
#include "devices/smartcard/apdu.h"

namespace veltrano::devices::smartcard {

// Whether PINs may be sent at all.
enum class Arming : int { kDryRun = 0, kLivePINEntry = 1 };
// "dry-run", "live-pin-entry".
std::string ToString(Arming a);
inline bool Live(Arming a) { return a == Arming::kLivePINEntry; }

inline constexpr std::string_view kHardwareVerified = "verified-against-gematik-simulator";

struct Config {
  // Empty: "smartcard".
  std::string ID{};
  // Empty: a name by the transport's mode.
  std::string Name{};
  // Probe, PIN status and certificate; 0 or less: 5 s.
  std::chrono::nanoseconds Timeout{0};
  // PIN verification and signing; 0 or less: 120 s.
  std::chrono::nanoseconds SignTimeout{0};
  smartcard::Arming Arming = smartcard::Arming::kDryRun;
  // Must be kHardwareVerified before a hardware reader may be armed.
  std::string HardwareVerification{};
  bool AllowFinalAttempt = false;

  std::chrono::nanoseconds timeout() const;
  std::chrono::nanoseconds signTimeout() const;
};

// The default card name for a transport mode.
std::string defaultName(devices::Mode mode);
// "RSA-SHA256" for key 0x84, else "ECDSA-SHA256".
std::string algorithmFor(std::uint8_t key_ref);

struct Certificate {
  Bytes DER{};
  std::string Subject{};
  std::string CommonName{};
  std::string Serial{};
  std::string Fingerprint{};
  std::uint8_t KeyReference = 0;
  time::Time NotBefore{};
  time::Time NotAfter{};
  devices::Mode Mode{};

  // Before NotBefore or after NotAfter; false at both bounds.
  bool Expired(time::Time now) const { return now < NotBefore || now > NotAfter; }
  bool RequiresDisclosure() const { return Mode != devices::Mode::kHardware; }
};

// The certificate in the bytes of a card file: only the first DER element counts.
Result<Certificate> parseCertificate(std::span<const std::uint8_t> file, std::uint8_t key_ref);
// The encoding that the card's file 0015 announces.
PINEncoding parsePINEncoding(std::span<const std::uint8_t> data);

struct Signature {
  // As the card returned it.
  Bytes Value{};
  std::string Algorithm{};
  devices::Mode Mode{};
  smartcard::Certificate Certificate{};

  bool RequiresDisclosure() const { return Mode != devices::Mode::kHardware; }
};

class LiveSession;

// Callers run one operation at a time per card; the mutex guards only the two flags.
class Card : public std::enable_shared_from_this<Card> {
 public:
  devices::Descriptor Descriptor() const;
  [[nodiscard]] Error Probe(const Context& ctx);
  Result<int> RemainingPINTries(const Context& ctx);
  Result<smartcard::Certificate> ReadCertificate(const Context& ctx);
  // A permission to send PINs; sends nothing.
  Result<LiveSession> Arm();
  [[nodiscard]] Error Close();
  const smartcard::Config& Config() const { return cfg_; }

 private:
  friend class LiveSession;
  friend Result<std::shared_ptr<Card>> New(std::shared_ptr<Transport> transport, smartcard::Config config);
  Card() = default;

  Result<Response> exchange(const Context& ctx, const Command& c);
  Error ensure(const Context& ctx);
  Error selectQES(const Context& ctx);
  Result<int> pinStatus(const Context& ctx);
  Result<PINEncoding> probeEncoding(const Context& ctx);
  Result<Bytes> readFile(const Context& ctx);
  Result<smartcard::Certificate> readCertificate(const Context& ctx);
  Error verify(const Context& ctx, const PIN& pin);
  Result<smartcard::Signature> sign(const Context& ctx, const Bytes& digest);

  smartcard::Config cfg_;
  std::shared_ptr<Transport> transport_;
  std::mutex mu_;
  bool connected_ = false;
  bool selected_ = false;
};

class LiveSession {
 public:
  LiveSession() = default;
  [[nodiscard]] Error VerifyPIN(const Context& ctx, const PIN& pin) const;
  Result<smartcard::Signature> Sign(const Context& ctx, std::span<const std::uint8_t> digest) const;

 private:
  friend class Card;
  explicit LiveSession(std::shared_ptr<Card> card) : card_(std::move(card)) {}
  std::shared_ptr<Card> card_;
};

// Nothing is sent to the card.
Result<std::shared_ptr<Card>> New(std::shared_ptr<Transport> transport, Config config = {});

// Live PIN entry only when SIGNATURE_AGENT_DRY_RUN is found and trims to exactly "0".
using EnvLookup = std::function<std::pair<std::string, bool>(std::string_view)>;
Arming ArmingFromEnv(const EnvLookup& lookup);

}  // namespace veltrano::devices::smartcard
