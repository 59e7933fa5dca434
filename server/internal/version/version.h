// Which build of the program is running.
#pragma once

#include <string>

namespace veltrano::version {

struct Info {
  std::string Version;    // "version": the release number fixed at build time
  std::string Commit;     // "commit", left out when empty: the source revision
  std::string BuildDate;  // "buildDate", left out when empty: the build time in UTC (RFC 3339)
  std::string Toolchain;  // "gcc": the compiler's version text, always present

  // "1.8.0+4f2a9c7e1b0d (2026-12-09T05:58:22Z) on gcc 12.2.0".
  std::string String() const;

  friend bool operator==(const Info&, const Info&) = default;
};

// The Info of the running program.
Info Current();

// The JSON object of info: {"version", "commit", "buildDate", "gcc"}.
std::string ToJSON(const Info& info);

}  // namespace veltrano::version
