// What the plug-in host tells about one plug-in for one pharmacy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/time/time.h"
#include "server/internal/apperr/registry.h"

namespace veltrano::pluginhost {

struct Status {
  std::string ID;
  std::vector<std::string> Requires;
  bool Enabled = false;
  // The stored version of the switch record; 0 when none was ever stored.
  std::int64_t Revision = 0;
  time::Time ChangedAt;
  std::string ChangedBy;
  // The plug-in works for this pharmacy now.
  bool Effective = false;
  // Why it does not work ("plugin.disabled", "plugin.requirement_inactive"); empty when effective.
  apperr::Code Blocked;
};

}  // namespace veltrano::pluginhost
