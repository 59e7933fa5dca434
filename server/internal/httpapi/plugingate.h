// The plug-in gate and the patient label artwork, as the API areas ask for them.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/printing/legibility.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// Admits a request to a plug-in's routes for a pharmacy; the context it gives names the pharmacy for
// the plug-in.
class PluginGate {
 public:
  virtual ~PluginGate() = default;
  virtual Result<Context> Admit(const Context& ctx, const tenant::ID& pharmacy, std::string_view pluginID) = 0;
};

// The size and smallest type of the patient label in use.
class LabelArtworkSource {
 public:
  virtual ~LabelArtworkSource() = default;
  virtual printing::LabelArtwork LabelArtwork(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

}  // namespace veltrano::httpapi
