// The ports a balance hangs on: the abstract Opener and Transport, serial ports (termios) and TCP
// connections to network serial servers, and the list of the machine's serial ports.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace veltrano::devices::scale {

// A read that ended at the transport's read deadline; the driver takes it as "nothing arrived yet".
inline const Error kErrReadTimeout = errors::New("scale: i/o timeout");

// What one read or write did: the bytes moved and, possibly together with them, an error.
struct IOResult {
  std::size_t N = 0;
  Error Err;
};

// An open connection to a balance. One caller at a time reads and writes; Close may come from another.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Error Close() = 0;
  // What has arrived, up to buf.size(); may give 0 bytes and no error when nothing came in time.
  virtual IOResult Read(std::span<char> buf) = 0;
  virtual IOResult Write(std::span<const char> data) = 0;
};

// The optional capability of a transport whose reads can end at a point in time.
class deadlineSetter {
 public:
  virtual ~deadlineSetter() = default;
  virtual Error SetReadDeadline(Clock::time_point deadline) = 0;
};

// Knows where a port is and opens connections to it.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::string Address() const = 0;
  virtual Result<std::shared_ptr<Transport>> Open(const Context& ctx) = 0;
};

enum class Parity : int { kNone = 0, kEven = 1, kOdd = 2 };
// "none", "even", "odd"; "invalid" otherwise.
std::string ToString(Parity p);
bool Valid(Parity p);

enum class StopBits : int { kOne = 0, kTwo = 1 };
// "1", "2"; "invalid" otherwise.
std::string ToString(StopBits s);
bool Valid(StopBits s);

struct SerialConfig {
  // The device path, such as /dev/ttyUSB0.
  std::string Port{};
  // 0 means 9600.
  int BaudRate = 0;
  // 5 to 8; 0 means 8.
  int DataBits = 0;
  scale::Parity Parity = scale::Parity::kNone;
  scale::StopBits StopBits = scale::StopBits::kOne;
  // The longest wait of one read; 0 or less means 100 ms.
  std::chrono::nanoseconds ReadTimeout{0};

  // Applies no defaults: a zero rate or zero data bits fail.
  [[nodiscard]] Error Validate() const;
};

// The only rates a port is set to, and the rates detection and sniffing accept.
const std::vector<int>& serialBaudRates();

// The configuration with its defaults filled.
SerialConfig withSerialDefaults(SerialConfig cfg);

class SerialOpener final : public Opener {
 public:
  std::string Address() const override { return cfg_.Port; }
  SerialConfig Config() const { return cfg_; }
  Result<std::shared_ptr<Transport>> Open(const Context& ctx) override;

 private:
  friend Result<std::shared_ptr<SerialOpener>> NewSerialOpener(SerialConfig cfg);
  explicit SerialOpener(SerialConfig cfg) : cfg_(std::move(cfg)) {}
  SerialConfig cfg_;
};

// Fills the defaults, then validates.
Result<std::shared_ptr<SerialOpener>> NewSerialOpener(SerialConfig cfg);

// Opens a serial port with the defaults filled and no validation; the context is not consulted.
// Only terminals are opened, and exclusively: a path that is not a serial line is refused before a
// byte is written to it, and a port held by another connection fails as ErrDisconnected.
Result<std::shared_ptr<Transport>> dialSerialPort(const Context& ctx, SerialConfig cfg);

// How detection and the sniffer open ports (dialSerialPort unless a test gives another).
using SerialDialer = std::function<Result<std::shared_ptr<Transport>>(const Context&, SerialConfig)>;

struct SerialPort {
  std::string Device{};
  std::string Description{};

  friend bool operator==(const SerialPort&, const SerialPort&) = default;
};

// The machine's serial ports, in name order, from the kernel's tty class.
Result<std::vector<SerialPort>> ListSerialPorts();
// The same from a sysfs tree rooted at sysfs (for tests); device names are "/dev/" + the entry's name.
Result<std::vector<SerialPort>> listSerialPortsAt(const std::string& sysfs);

class TCPOpener;
using TCPOption = std::function<void(TCPOpener&)>;

class TCPOpener final : public Opener {
 public:
  std::string Address() const override { return addr_; }
  Result<std::shared_ptr<Transport>> Open(const Context& ctx) override;

  std::chrono::nanoseconds dialTimeout() const { return dial_timeout_; }
  void setDialTimeout(std::chrono::nanoseconds d) { dial_timeout_ = d; }

 private:
  friend Result<std::shared_ptr<TCPOpener>> NewTCPOpener(std::string_view address,
                                                         const std::vector<TCPOption>& options);
  explicit TCPOpener(std::string addr) : addr_(std::move(addr)) {}
  std::string addr_;
  std::chrono::nanoseconds dial_timeout_ = std::chrono::seconds(2);
};

Result<std::shared_ptr<TCPOpener>> NewTCPOpener(std::string_view address, const std::vector<TCPOption>& options = {});

}  // namespace veltrano::devices::scale
