/*
 * Turns kinds, modes and media into display text, checks a descriptor's required fields, and
 * writes and reads the key=value entries of a capability list. A kind or mode may hold a number
 * outside its named values, so the texts fall back to "unknown" while Validate rejects such a
 * value through Valid.
 */
#include <charconv>

#include "devices/devices.h"

namespace veltrano::devices {

bool Valid(Kind k) { return k == Kind::kPrinter || k == Kind::kScale || k == Kind::kSmartcard; }

std::string ToString(Kind k) {
  switch (k) {
    case Kind::kPrinter: return "printer";
    case Kind::kScale: return "scale";
    case Kind::kSmartcard: return "smartcard";
  }
  return "unknown";
}

bool Valid(Mode m) { return m == Mode::kHardware || m == Mode::kSimulator || m == Mode::kFake; }

std::string ToString(Mode m) {
  switch (m) {
    case Mode::kHardware: return "hardware";
    case Mode::kSimulator: return "simulator";
    case Mode::kFake: return "fake";
  }
  return "unknown";
}

std::string Media::String() const {
  if (!HasSize()) return Name;
  return trimFloat(WidthMM) + " \u00d7 " + trimFloat(HeightMM) + " mm";
}

Error Descriptor::Validate() const {
  if (ID.empty()) return errors::Errorf("%w: empty id", kErrInvalidDescriptor);
  if (!Valid(Kind)) return errors::Errorf("%w: no device kind", kErrInvalidDescriptor);
  if (!Valid(Mode)) return errors::Errorf("%w: no mode", kErrInvalidDescriptor);
  return {};
}

std::string trimFloat(double x) {
  // Fixed notation without a precision is the shortest text that reads back exactly; the largest
  // double needs 309 digits.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string KeyValue(std::string_view key, std::string_view value) {
  std::string out(key);
  out += '=';
  out += value;
  return out;
}

std::optional<std::string> Capability(const std::vector<std::string>& capabilities, std::string_view key) {
  for (const auto& entry : capabilities) {
    const std::string_view e(entry);
    // The size test comes first, so the index stays inside the entry and an empty value is passed
    // over. With key "rp" the entry "rp=" has size 3, which is not more than 3, and is skipped;
    // "rpx=a" fails at index 2, where an x stands instead of '='.
    if (e.size() > key.size() + 1 && e.starts_with(key) && e[key.size()] == '=') {
      return std::string(e.substr(key.size() + 1));
    }
  }
  return std::nullopt;
}

}  // namespace veltrano::devices
