// Label layouts: the label kinds with their captions, the layout a label gets (a plug-in's designed
// layout of its kind, else the standard one) and the rendering that falls back to the standard.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/printing/legibility.h"
#include "server/internal/httpapi/plugingate.h"
#include "server/internal/labellayout/labellayout.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"
#include "server/plugin/plugin.h"

namespace veltrano::app {

// The built-in kinds in order, then one per document each plug-in declares, in the order given.
std::vector<plugin::LabelKindInfo> labelKindsOf(const std::vector<std::shared_ptr<const plugin::Plugin>>& plugins);

// One plug-in's layout function with the host it is called with.
struct labelLayoutSource {
  std::string id;
  plugin::LabelLayoutSource layout;
  plugin::Host host;
};

using labelRendering = std::function<Result<std::string>(const labellayout::Layout& layout)>;
using standardRendering = std::function<Result<std::string>()>;

// Stateless; every operation may run at once with any other. An absent labelLayouts (nullptr) finds no
// layout and renders the standard.
class labelLayouts final : public httpapi::LabelArtworkSource {
 public:
  labelLayouts(std::vector<labelLayoutSource> sources, std::shared_ptr<httpapi::PluginGate> gate);

  // The first admitted plug-in's valid layout of the kind; a layout that cannot be read, is of another
  // kind or breaks its rules ends the search with a warning.
  std::optional<labellayout::Layout> For(const Context& ctx, const tenant::ID& pharmacy,
                                         const labellayout::Kind& kind) const;
  // The label with the designed layout, or the standard one when there is none or the label's values do
  // not fit it.
  Result<std::string> Render(const Context& ctx, const tenant::ID& pharmacy, const labellayout::Kind& kind,
                             const labelRendering& withLayout, const standardRendering& standard) const;
  printing::LabelArtwork LabelArtwork(const Context& ctx, const tenant::ID& pharmacy) override;

 private:
  std::vector<labelLayoutSource> sources;
  std::shared_ptr<httpapi::PluginGate> gate;
};

// The layouts of the plug-ins that declare a layout function; none without such a plug-in or a gate.
std::shared_ptr<labelLayouts> labelLayoutsOf(std::shared_ptr<store::Store> store,
                                             const std::vector<std::shared_ptr<const plugin::Plugin>>& plugins,
                                             std::shared_ptr<httpapi::PluginGate> gate,
                                             std::shared_ptr<time::Clock> clock);

// For, Render and LabelArtwork over a labelLayouts that may be absent.
std::optional<labellayout::Layout> For(const labelLayouts* layouts, const Context& ctx, const tenant::ID& pharmacy,
                                       const labellayout::Kind& kind);
Result<std::string> Render(const labelLayouts* layouts, const Context& ctx, const tenant::ID& pharmacy,
                           const labellayout::Kind& kind, const labelRendering& withLayout,
                           const standardRendering& standard);
printing::LabelArtwork LabelArtwork(const labelLayouts* layouts, const Context& ctx, const tenant::ID& pharmacy);

}  // namespace veltrano::app
