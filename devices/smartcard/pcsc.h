// The card transport to a real reader through the PC/SC service (pcsclite).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "devices/smartcard/apdu.h"

namespace veltrano::devices::smartcard {

// No error for 0; the service's result code otherwise, wrapping the sentinel of its class.
Error SCardError(std::uint32_t code);

// One open connection to a card.
class pcscConn {
 public:
  virtual ~pcscConn() = default;
  virtual Result<Bytes> transmit(std::span<const std::uint8_t> apdu) = 0;
  virtual void close() = 0;
};

class PCSC final : public Transport {
 public:
  [[nodiscard]] Error Connect(const Context& ctx) override;
  Result<Bytes> Exchange(const Context& ctx, std::span<const std::uint8_t> apdu) override;
  void Close() override;
  devices::Mode Mode() const override { return devices::Mode::kHardware; }
  // The reader name, or "pcsc:first-reader".
  std::string Name() const override { return reader_.empty() ? "pcsc:first-reader" : reader_; }

  using ConnectFunc = std::function<Result<std::shared_ptr<pcscConn>>(const std::string& reader)>;

 private:
  friend std::shared_ptr<PCSC> NewPCSC(std::string reader);
  friend std::shared_ptr<PCSC> newPCSCWith(std::string reader, ConnectFunc connect);
  std::string reader_;
  ConnectFunc connect_;
  std::mutex mu_;
  std::shared_ptr<pcscConn> conn_;
};

// Opens nothing.
std::shared_ptr<PCSC> NewPCSC(std::string reader);
// With another way to open connections (tests).
std::shared_ptr<PCSC> newPCSCWith(std::string reader, PCSC::ConnectFunc connect);

// The reader names of a multi-string (each ended by a zero byte, the list by an empty name).
std::vector<std::string> splitReaders(std::string_view multi);

}  // namespace veltrano::devices::smartcard
