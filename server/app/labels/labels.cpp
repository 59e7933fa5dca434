/*
 * Decides whether a label prints with a plugin's layout or the standard one. labelLayoutsOf
 * collects the plugins that offer layouts, For asks them in order for a pharmacy and kind, and
 * Render draws with what it finds or falls back. The free functions take a pointer that may be
 * null, since labelLayoutsOf returns null when there is no gate or no such plugin; callers then
 * get the standard result without checking.
 */
#include "server/app/labels/labels.h"

#include "base/log/log.h"
#include "server/internal/documents/label/label.h"

namespace veltrano::app {

// Lists the built-in kinds first, then one per document of each plugin, in plugin order. A
// plugin's kind is built from its ID and the document key; null plugins are skipped.
std::vector<plugin::LabelKindInfo> labelKindsOf(const std::vector<std::shared_ptr<const plugin::Plugin>>& plugins) {
  std::vector<plugin::LabelKindInfo> kinds = {
      {"patient", "Patientenetikett"},
      {"stock", "Defektur-Etikett"},
      {"stock-bulk", "Defektur-Vorratsetikett"},
      {"prescription", "Rezept-Aufdruck"},
      {"order-details", "Bestelldetails-Etikett"},
  };
  for (const auto& p : plugins) {
    if (!p) continue;
    for (const auto& declared : p->Documents) {
      kinds.push_back({labellayout::PluginKind(p->ID, declared.Document.Key).String(), declared.Document.Caption});
    }
  }
  return kinds;
}

labelLayouts::labelLayouts(std::vector<labelLayoutSource> sources, std::shared_ptr<httpapi::PluginGate> gate)
    : sources(std::move(sources)), gate(std::move(gate)) {}

std::shared_ptr<labelLayouts> labelLayoutsOf(std::shared_ptr<store::Store> store,
                                             const std::vector<std::shared_ptr<const plugin::Plugin>>& plugins,
                                             std::shared_ptr<httpapi::PluginGate> gate,
                                             std::shared_ptr<time::Clock> clock) {
  if (!gate) return nullptr;
  // Built from all plugins before the loop, so each host knows every kind, including those of
  // plugins that offer no layout themselves.
  const auto kinds = labelKindsOf(plugins);
  std::vector<labelLayoutSource> sources;
  for (const auto& p : plugins) {
    if (!p || !p->LabelLayout) continue;
    sources.push_back(labelLayoutSource{
        .id = p->ID,
        .layout = p->LabelLayout,
        .host = plugin::NewHost(store, p, clock, plugin::Services{.LabelKinds = kinds}),
    });
  }
  if (sources.empty()) return nullptr;
  return std::make_shared<labelLayouts>(std::move(sources), std::move(gate));
}

std::optional<labellayout::Layout> labelLayouts::For(const Context& ctx, const tenant::ID& pharmacy,
                                                     const labellayout::Kind& kind) const {
  // The first layout found wins. A plugin that is not admitted or finds nothing passes the turn
  // on, but an error, a wrong kind or a broken rule ends the search: if the second of three fails,
  // the third is not asked.
  for (const auto& source : sources) {
    auto admitted = gate->Admit(ctx, pharmacy, source.id);
    if (!admitted) continue;
    // The plugin gets the context that the gate returned, not the caller's.
    auto [layout, found, err] = source.layout(*admitted, source.host, kind);
    if (err) {
      log::Default().Warn("app: a plugin's label layout could not be read; the standard layout prints",
                          log::String("plugin", source.id), log::String("kind", kind.String()), log::Err(err));
      return std::nullopt;
    }
    if (!found) continue;
    if (!(layout.Kind == kind)) {
      log::Default().Warn("app: a plugin offered a layout of another label; the standard layout prints",
                          log::String("plugin", source.id), log::String("kind", kind.String()));
      return std::nullopt;
    }
    if (auto problems = labellayout::ValidateStored(layout); !problems.empty()) {
      log::Default().Warn("app: a plugin's label layout breaks its rules; the standard layout prints",
                          log::String("plugin", source.id), log::String("kind", kind.String()),
                          log::String("problem", problems.front().Code));
      return std::nullopt;
    }
    return layout;
  }
  return std::nullopt;
}

Result<std::string> labelLayouts::Render(const Context& ctx, const tenant::ID& pharmacy, const labellayout::Kind& kind,
                                         const labelRendering& withLayout, const standardRendering& standard) const {
  if (auto layout = For(ctx, pharmacy, kind)) {
    auto pdf = withLayout(*layout);
    // Only a label that breaks the layout's rules falls back to the standard drawing. Any other
    // error goes to the caller, and so does a finished PDF.
    if (pdf || !errors::Is(pdf.error(), documents::label::ErrBreaksRules)) return pdf;
    log::Default().Warn("app: a label does not fit the plugin's layout; the standard layout prints",
                        log::String("kind", kind.String()), log::Err(pdf.error()));
  }
  return standard();
}

printing::LabelArtwork labelLayouts::LabelArtwork(const Context& ctx, const tenant::ID& pharmacy) {
  // The qualifier is needed: inside the class the bare name finds this member, which takes two
  // arguments, and hides the free function.
  return app::LabelArtwork(this, ctx, pharmacy);
}

std::optional<labellayout::Layout> For(const labelLayouts* layouts, const Context& ctx, const tenant::ID& pharmacy,
                                       const labellayout::Kind& kind) {
  if (layouts == nullptr) return std::nullopt;
  return layouts->For(ctx, pharmacy, kind);
}

Result<std::string> Render(const labelLayouts* layouts, const Context& ctx, const tenant::ID& pharmacy,
                           const labellayout::Kind& kind, const labelRendering& withLayout,
                           const standardRendering& standard) {
  if (layouts == nullptr) return standard();
  return layouts->Render(ctx, pharmacy, kind, withLayout, standard);
}

printing::LabelArtwork LabelArtwork(const labelLayouts* layouts, const Context& ctx, const tenant::ID& pharmacy) {
  if (auto layout = For(layouts, ctx, pharmacy, "patient")) return printing::ArtworkOf(*layout);
  return printing::StandardLabelArtwork();
}

}  // namespace veltrano::app
