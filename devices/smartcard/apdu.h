// Command and response APDUs after ISO/IEC 7816-4, status words as typed errors, the commands the card
// sends, and the contract of a card transport.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "devices/devices.h"
#include "devices/smartcard/errors.h"
#include "devices/smartcard/pin.h"

namespace veltrano::devices::smartcard {

using Bytes = std::vector<std::uint8_t>;

// The gematik identifier of the QES application.
inline constexpr std::array<std::uint8_t, 6> AIDQes = {0xD2, 0x76, 0x00, 0x00, 0x66, 0x01};

inline constexpr int kMaxData = 65535;
inline constexpr int kMaxLe = 65536;

// One command APDU. Le -1 means no Le field. The data are wiped when the command ends, since a VERIFY
// carries the PIN block.
struct Command {
  std::uint8_t CLA = 0;
  std::uint8_t INS = 0;
  std::uint8_t P1 = 0;
  std::uint8_t P2 = 0;
  smartcard::Bytes Data;
  int Le = -1;
  bool Extended = false;

  Command() = default;
  Command(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, smartcard::Bytes data = {}, int le = -1)
      : CLA(cla), INS(ins), P1(p1), P2(p2), Data(std::move(data)), Le(le) {}
  Command(const Command&) = default;
  Command(Command&&) = default;
  Command& operator=(const Command&) = default;
  Command& operator=(Command&&) = default;
  ~Command() { Wipe(Data.data(), Data.size()); }

  bool HasData() const { return !Data.empty(); }
  bool needsExtended() const { return Extended || Data.size() > 255 || Le > 256; }
  // The encoded APDU; the caller wipes it when it carried VERIFY data.
  Result<smartcard::Bytes> Bytes() const;

  friend bool operator==(const Command&, const Command&) = default;
};

// The command the bytes encode (the card simulator's side).
Result<Command> ParseCommand(std::span<const std::uint8_t> apdu);

// One response APDU.
struct Response {
  smartcard::Bytes Data;
  std::uint8_t SW1 = 0;
  std::uint8_t SW2 = 0;

  std::uint16_t SW() const { return static_cast<std::uint16_t>(SW1 << 8 | SW2); }
  bool OK() const { return SW() == 0x9000; }
  smartcard::Bytes Bytes() const;
};

Response NewResponse(Bytes data, std::uint16_t sw);
Result<Response> ParseResponse(std::span<const std::uint8_t> apdu);

// The error made from a status word other than 9000; unwraps to the sentinel of its code.
class StatusError : public ErrorNode {
 public:
  StatusError(std::string code, std::uint16_t sw, int tries) : Code(std::move(code)), SW(sw), Tries(tries) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*smartcard.StatusError"; }
  std::vector<Error> Causes() const override;

  std::string Code;
  std::uint16_t SW;
  // -1 where the status word says nothing about attempts.
  int Tries;
};

// The attempts a PIN has at most, as users are told.
inline constexpr int kMaxPINTries = 3;

// No error for 9000, a StatusError for every other status word.
Error Interpret(std::uint16_t sw);
// The tries a 63Cx status word reports.
std::optional<int> TriesLeft(std::uint16_t sw);

Command SelectQESCommand();
Command SelectFileCommand(std::uint16_t fid);
Command ReadBinaryCommand(std::uint16_t offset, int length);
Command VerifyStatusCommand();
Command verifyPINCommand(const PINBlock& block);
Command ManageSecurityEnvironmentCommand(std::uint8_t key_ref);
Command ComputeSignatureCommand(std::span<const std::uint8_t> digest);
// A VERIFY that carries a PIN: what may never leave an unarmed card.
bool IsVerifyWithData(const Command& c);

// A connection to one card reader.
class Transport {
 public:
  virtual ~Transport() = default;
  // Makes the connection usable; an existing one stays.
  [[nodiscard]] virtual Error Connect(const Context& ctx) = 0;
  // One encoded command APDU; the whole response APDU (data and status bytes).
  virtual Result<smartcard::Bytes> Exchange(const Context& ctx, std::span<const std::uint8_t> apdu) = 0;
  virtual void Close() = 0;
  virtual devices::Mode Mode() const = 0;
  virtual std::string Name() const = 0;
};

}  // namespace veltrano::devices::smartcard
