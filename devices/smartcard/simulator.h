// A simulated eHBA with its QES application in memory: certificate files, a real try counter with
// blocking, key selection and a signature that can never pass for a qualified one. Its options stage
// the failures of real hardware.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/rand.h"
#include "devices/smartcard/apdu.h"

namespace veltrano::devices::smartcard {

inline constexpr std::string_view kSimulatorDefaultPIN = "908172";
inline constexpr std::string_view kSimulatorName = "eHBA-Simulator";
// The text every simulated signature begins with.
inline constexpr std::string_view kSimulatedSignaturePrefix = "SIMULATED-NOT-A-QES";

inline constexpr std::uint16_t kFilePWDD = 0x0015;
inline constexpr std::uint16_t kFileCertECC = 0xC006;
inline constexpr std::uint16_t kFileCertRSA = 0xC000;

struct SimulatorOptions {
  // Empty: kSimulatorDefaultPIN.
  std::string PIN{};
  // DER; empty: a certificate generated at construction.
  Bytes Certificate{};
  smartcard::PINEncoding PINEncoding = smartcard::PINEncoding::kFormat2BCD;
  bool Blocked = false;
  // 1 to 3 sets the starting tries; anything else means 3.
  int TriesLeft = 0;
  bool NoReader = false;
  bool NoCard = false;
  bool WrongCard = false;
  bool NoECCCertificate = false;
  bool EndOfFileWarning = false;
  // When positive, every exchange after that many counts as a pulled card.
  int RemoveCardAfter = 0;
  // When positive, every exchange after that many gets a garbled one-byte answer.
  int MalformedAfter = 0;
  // For the generated key; none: the system's generator.
  std::shared_ptr<rand::Source> Rand{};
  // Empty: kSimulatorName.
  std::string Name{};
};

class Simulator : public Transport {
 public:
  ~Simulator() override;

  [[nodiscard]] Error Connect(const Context& ctx) override;
  Result<Bytes> Exchange(const Context& ctx, std::span<const std::uint8_t> apdu) override;
  void Close() override;
  devices::Mode Mode() const override { return devices::Mode::kSimulator; }
  std::string Name() const override { return name_; }

  int TriesLeft() const;
  bool Blocked() const;

 private:
  Simulator() = default;
  friend Result<std::shared_ptr<Simulator>> NewSimulator(SimulatorOptions options);

  Response Dispatch(const Command& c);
  Response Select(const Command& c);
  Response ReadBinary(const Command& c);
  Response Verify(const Command& c);
  Response ManageSecurityEnvironment(const Command& c);
  Response ComputeSignature(const Command& c);

  mutable std::mutex mu_;
  SimulatorOptions options_;
  std::string name_;
  std::map<std::uint16_t, Bytes> files_;
  Bytes expected_pin_;
  bool connected_ = false;
  bool present_ = true;
  bool qes_selected_ = false;
  bool blocked_ = false;
  bool verified_ = false;
  std::uint16_t selected_file_ = 0;
  std::uint8_t key_ref_ = 0;
  int tries_ = kMaxPINTries;
  std::int64_t exchanges_ = 0;
};

Result<std::shared_ptr<Simulator>> NewSimulator(SimulatorOptions options = {});

// The self-signed certificate of the simulated card, with a fresh P-256 key from rng that is not kept.
Result<Bytes> simulatedCertificate(rand::Source& rng);

}  // namespace veltrano::devices::smartcard
