// The administration routes of the shared settings, room configurations and workflow presets, and the
// settings service of the server management seen through the interface they call.
#pragma once

#include <memory>

#include "server/internal/httpapi/options.h"
#include "server/internal/servermanagement/sharedsettings.h"

namespace veltrano::httpapi {

// The routes' interface over the shared settings service; none without a service.
std::shared_ptr<ServerSettings> NewServerSettings(std::shared_ptr<servermanagement::SharedSettings> shared);

}  // namespace veltrano::httpapi
