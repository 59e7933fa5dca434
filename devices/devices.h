// Device descriptors, media, the capability list and the errors every driver shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace veltrano::devices {

inline const Error kErrInvalidDescriptor = errors::New("devices: invalid descriptor");
inline const Error kErrTimeout = errors::New("devices: operation timed out");
inline const Error kErrDeviceFailure = errors::New("devices: device failure");

// What a device is. Values outside the named ones are kept as they are and read "unknown".
enum class Kind : std::int64_t { kPrinter = 1, kScale = 2, kSmartcard = 3 };
bool Valid(Kind k);
std::string ToString(Kind k);

// Whether the device is real.
enum class Mode : std::int64_t { kHardware = 1, kSimulator = 2, kFake = 3 };
bool Valid(Mode m);
std::string ToString(Mode m);

// A paper or label medium; sizes in millimetres, 0 when not given.
struct Media {
  std::string Name;
  double WidthMM = 0;
  double HeightMM = 0;

  bool HasSize() const { return WidthMM > 0 && HeightMM > 0; }
  bool IsZero() const { return Name.empty() && WidthMM == 0 && HeightMM == 0; }
  // "58.76 × 101.6 mm" when sized, else the name.
  std::string String() const;

  friend bool operator==(const Media&, const Media&) = default;
};

// One device as discovery or configuration describes it.
struct Descriptor {
  std::string ID;
  devices::Kind Kind{};
  devices::Mode Mode{};
  std::string Name;
  std::string Address;
  std::string Model;
  std::vector<std::string> Capabilities;
  devices::Media Media;

  bool IsHardware() const { return Mode == devices::Mode::kHardware; }
  // A device that is not known to be real is disclosed as such, an invalid mode included.
  bool RequiresDisclosure() const { return Mode != devices::Mode::kHardware; }
  // The first of: empty id, invalid kind, invalid mode.
  [[nodiscard]] Error Validate() const;

  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// Finds devices.
class Discoverer {
 public:
  virtual ~Discoverer() = default;
  virtual Result<std::vector<Descriptor>> Discover(const Context& ctx) = 0;
};

// The shortest plain decimal text that reads back as x: never an exponent, no trailing zeros.
std::string trimFloat(double x);

// The capability entry key=value.
std::string KeyValue(std::string_view key, std::string_view value);

// The value of the first entry "key=value" with a non-empty value.
std::optional<std::string> Capability(const std::vector<std::string>& capabilities, std::string_view key);

}  // namespace veltrano::devices
