// What commissioning shares: port ranking, cutting heard bytes into lines and the plan of requests
// that detection and the sniffer send.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "devices/scale/dialect.h"
#include "devices/scale/port.h"

namespace veltrano::devices::scale {

struct RankedPort {
  std::string Device{};
  std::string Description{};
  // Score above 10: a maker's or an adapter's word.
  bool Likely = false;
  int Score = 0;
  // Score above 0.
  bool Usable = false;

  friend bool operator==(const RankedPort&, const RankedPort&) = default;
};

// 0 for pseudo ports, else 10, +100 for a balance maker's word, +40 for a USB serial adapter's word.
int PortScore(std::string_view device, std::string_view description);
bool isPseudoPort(std::string_view leaf);
// Best first; equal scores by device name.
std::vector<RankedPort> RankPorts(const std::vector<SerialPort>& ports);

// The lines ended by CR or LF (an unterminated tail is ignored); a line over 512 bytes ends the cutting.
std::vector<std::string> frameAll(std::string_view bytes);

// Dialects with Measured first, then the others, in order; without request skipped, a request already
// planned (same bytes) not planned again.
std::vector<Dialect> probePlan(const std::vector<Dialect>& dialects);

// Two lower-case hex digits a byte, separated by single spaces.
std::string spacedHex(std::string_view bytes);

}  // namespace veltrano::devices::scale
