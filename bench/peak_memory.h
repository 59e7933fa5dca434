// The resident memory of the benchmark process, as /proc/self reports it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace veltrano::bench {

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
inline long StatusKiB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(std::string(field) + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  return -1;
}

// Resets the peak of the resident set to its current size.
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace veltrano::bench
