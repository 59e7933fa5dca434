// Plug-in labels: the documents plug-ins declare, filled by the plug-in from the order and laid out with
// a designed layout of their kind when one is active; and the order-details reader of the label and
// imprint sources, live first with the local cache behind it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/labels/labels.h"
#include "server/app/printing/renderer.h"
#include "server/internal/documents/documents.h"
#include "server/internal/httpapi/orderdetails.h"
#include "server/internal/httpapi/plugingate.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"
#include "server/plugin/plugin.h"

namespace veltrano::app {

struct pluginLabel {
  std::string plugin;
  plugin::Document spec;
};

// The order a label is filled from and the channel its delivery type names ("pickup", "shipping"; empty
// when unknown).
struct pluginLabelOrder {
  plugin::DocumentOrder order;
  std::string channel;
};

// Built once, only read afterwards; orders and layouts may be absent.
class pluginLabels final : public pluginLabelSource {
 public:
  std::map<documents::Type, pluginLabel> byType;
  std::map<std::string, plugin::Host> hosts;
  std::shared_ptr<httpapi::PluginGate> gate;
  std::shared_ptr<httpapi::OrderDetailsReader> orders;
  std::shared_ptr<labelLayouts> layouts;

  bool Has(documents::Type type) const override { return byType.contains(type); }
  Result<printing::Document> Document(const Context& ctx, const tenant::ID& pharmacy,
                                      const printing::Request& request) override;
  // The order of the text; an order whose details cannot be read carries only its number (logged).
  pluginLabelOrder documentOrder(const Context& ctx, const tenant::ID& pharmacy, std::string_view text) const;
};

// None without a gate or when no plug-in declares a document.
std::shared_ptr<pluginLabels> pluginLabelsOf(std::shared_ptr<store::Store> store,
                                             const std::vector<std::shared_ptr<const plugin::Plugin>>& plugins,
                                             std::shared_ptr<httpapi::PluginGate> gate,
                                             std::shared_ptr<httpapi::OrderDetailsReader> orders,
                                             std::shared_ptr<labelLayouts> layouts, std::shared_ptr<time::Clock> clock);

// The plug-in host over the built-in plug-ins (pinboard, pickup-terminal, label-designer, in that order),
// which serves as the gate; the plug-in framework opens it.
struct printPluginHost {
  std::vector<std::shared_ptr<const plugin::Plugin>> plugins;
  std::shared_ptr<httpapi::PluginGate> gate;
};
using pluginHostOpener =
    std::function<Result<printPluginHost>(std::shared_ptr<store::Store> store, std::shared_ptr<time::Clock> clock)>;

// The plug-in labels and the label layouts of the print parts; both none when the host cannot be opened.
std::pair<std::shared_ptr<pluginLabels>, std::shared_ptr<labelLayouts>> buildPrintPlugins(
    std::shared_ptr<store::Store> store, std::shared_ptr<httpapi::OrderDetailsReader> orders,
    std::shared_ptr<time::Clock> clock, const pluginHostOpener& openHost);

// The live reader, else the local cache: a live failure after the caller's context ended is that
// context's error; otherwise the cache's answer, success or error, wins over a remembered live error.
class fallbackOrderDetails final : public httpapi::OrderDetailsReader {
 public:
  std::shared_ptr<httpapi::OrderDetailsReader> live;
  std::shared_ptr<httpapi::OrderDetailsReader> cached;

  Result<httpapi::OrderDetailsView> OrderDetails(const Context& ctx, const tenant::ID& pharmacy,
                                                 const orders::OrderNumber& order) override;
};

using orderDetailsWrapper =
    std::function<std::shared_ptr<httpapi::OrderDetailsReader>(std::shared_ptr<httpapi::OrderDetailsReader> inner)>;

// What the label order-details reader takes of the opened integrations: the shop's live reader, the
// local order details already read through the cache reader, and the fetch tracking of the partner
// orders (told whether it tracks the cache); an unset tracking leaves a reader as it is.
struct orderDetailsIntegrations {
  std::shared_ptr<httpapi::OrderDetailsReader> details;
  std::shared_ptr<httpapi::OrderDetailsReader> orderDetails;
  std::function<std::shared_ptr<httpapi::OrderDetailsReader>(std::shared_ptr<httpapi::OrderDetailsReader> inner,
                                                             bool cacheSource)>
      tracking;
};

// None without the record or without either reader; products (the product enrichment bound to its
// source) wraps the result when set.
std::shared_ptr<httpapi::OrderDetailsReader> labelOrderDetails(const orderDetailsIntegrations* record,
                                                               const orderDetailsWrapper& products);

}  // namespace veltrano::app
