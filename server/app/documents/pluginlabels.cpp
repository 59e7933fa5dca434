/*
 * Prints the documents that plug-ins declare as PDF labels and builds the reader their order
 * details come from. pluginLabelsOf indexes the declared documents by type; Document then takes a
 * request through the gate, the order lookup, the channel check, the plug-in's label function and
 * the rendering, and stops at the first refusal or fault. A failed order lookup is no such stop,
 * since the label goes on with the order text alone. buildPrintPlugins hands the same layouts to
 * the labels and to its caller.
 */
#include "server/app/documents/pluginlabels.h"

#include <algorithm>

#include "base/log/log.h"
#include "base/text.h"
#include "server/app/documents/sources.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/documents/label/label.h"
#include "server/internal/documents/qr/qr.h"
#include "server/internal/labellayout/labellayout.h"

namespace veltrano::app {
namespace {

constexpr std::string_view kPDF = "application/pdf";

// The comparison ignores case, so "expressplus" gives "shipping" and "machine" gives "pickup". Any
// other text, such as "DROHNE", gives an empty channel, which Document lets pass instead of
// treating it as a mismatch.
std::string channelOf(std::string_view deliveryType) {
  const std::string upper = text::ToUpper(deliveryType);
  if (upper == "PICKUP" || upper == "MACHINE") return "pickup";
  if (upper == "DELIVERY" || upper == "STANDARD" || upper == "EXPRESS" || upper == "EXPRESSPLUS") return "shipping";
  return "";
}

// A label whose code no QR version up to 6 holds says so; every other rendering fault is a type the
// label cannot be printed as.
Error renderFault(const Error& err, documents::Type type) {
  if (errors::Is(err, documents::qr::ErrPayloadTooLong)) return printing::Error("document.label_code_too_long", type);
  return printing::Error(printing::kCodeUnsupportedType, type);
}

// A coded error keeps its code and gains the document type; an error without a code becomes
// internal.not_implemented and its text is not passed on.
Error labelFault(const Error& err, documents::Type type) {
  if (auto coded = apperr::From(err)) return printing::Error(coded->Code(), type);
  return printing::Error("internal.not_implemented", type);
}

}  // namespace

pluginLabelOrder pluginLabels::documentOrder(const Context& ctx, const tenant::ID& pharmacy,
                                             std::string_view text) const {
  pluginLabelOrder out;
  // Set before anything can return early, so the label function gets the text as requested, spaces
  // included, even when no details are read.
  out.order.Number = std::string(text);
  auto number = orders::ParseOrderNumber(text);
  if (!number || !orders) return out;
  auto details = orders->OrderDetails(ctx, pharmacy, *number);
  if (!details) {
    log::Default().Warn("app: a plugin label could not read its order", log::Err(details.error()));
    return out;
  }
  // One entry per item in the order's own sequence, blank ones included: " 01234567 " and ""
  // become "01234567" and "".
  for (const auto& item : details->items) out.order.PZNs.push_back(std::string(text::TrimSpace(item.pzn)));
  const orderTotal total = orderValue(details->items);
  out.order.Value = total.Euros;
  out.order.ValueKnown = total.Known;
  out.channel = channelOf(details->deliveryType);
  return out;
}

Result<printing::Document> pluginLabels::Document(const Context& ctx, const tenant::ID& pharmacy,
                                                  const printing::Request& request) {
  const documents::Type type = request.Doc;
  const auto found = byType.find(type);
  if (found == byType.end()) return Fail(printing::Error(printing::kCodeUnsupportedType, type));
  const pluginLabel& doc = found->second;

  // The gate is asked before the order is read or plug-in code runs. Its error goes back
  // unchanged, without the document type, and the context it returns is the one the label function
  // gets.
  auto admitted = gate->Admit(ctx, pharmacy, doc.plugin);
  if (!admitted) return Fail(admitted.error());

  const pluginLabelOrder order = documentOrder(ctx, pharmacy, request.Order);
  const auto& channels = doc.spec.Channels;
  // An empty side passes: a document without channels takes every order, and an order of unknown
  // channel fits every document. With {"shipping"} declared, a "PICKUP" order maps to "pickup", is
  // not found and is refused.
  if (!channels.empty() && !order.channel.empty() &&
      std::find(channels.begin(), channels.end(), order.channel) == channels.end()) {
    return Fail(printing::Error("document.label_wrong_channel", type));
  }

  if (!doc.spec.Label) return Fail(printing::Error("internal.not_implemented", type));
  const auto host = hosts.find(doc.plugin);
  // Used only for a plug-in without a host entry; pluginLabelsOf enters one for each plug-in whose
  // documents it indexes.
  const plugin::Host none;
  auto label = doc.spec.Label(*admitted, order.order, host == hosts.end() ? none : host->second);
  if (!label) return Fail(labelFault(label.error(), type));

  std::vector<documents::label::PluginField> fields;
  fields.reserve(label->Fields.size());
  for (const auto& f : label->Fields) fields.push_back({f.Caption, f.Value});
  // The first closure draws with a designed layout, the second draws the standard label. Both
  // refer to the local label and fields, which must stay alive while Render can call them.
  auto pdf = Render(
      layouts.get(), ctx, pharmacy, labellayout::PluginKind(doc.plugin, doc.spec.Key),
      [&](const labellayout::Layout& layout) {
        return documents::label::pluginWith(layout, label->Title, fields, label->Code);
      },
      [&] { return documents::label::Plugin(label->Title, fields, label->Code); });
  if (!pdf) return Fail(renderFault(pdf.error(), type));
  return printing::Document{.Name = doc.spec.Key + "-" + request.Order,
                            .Format = std::string(kPDF),
                            .Bytes = std::vector<std::uint8_t>(pdf->begin(), pdf->end())};
}

std::shared_ptr<pluginLabels> pluginLabelsOf(std::shared_ptr<store::Store> store,
                                             const std::vector<std::shared_ptr<const plugin::Plugin>>& plugins,
                                             std::shared_ptr<httpapi::PluginGate> gate,
                                             std::shared_ptr<httpapi::OrderDetailsReader> orders,
                                             std::shared_ptr<labelLayouts> layouts,
                                             std::shared_ptr<time::Clock> clock) {
  // Document uses the gate without a null check, so no object is built without one.
  if (!gate) return nullptr;
  auto out = std::make_shared<pluginLabels>();
  for (const auto& p : plugins) {
    if (!p) continue;
    for (const auto& declared : p->Documents) {
      // emplace keeps an existing entry, so a type declared twice stays with the plug-in that
      // comes first in the list.
      out->byType.emplace(declared.Type, pluginLabel{p->ID, declared.Document});
    }
    // The label functions get the store, the plug-in and the clock, and no other services.
    out->hosts.emplace(p->ID, plugin::NewHost(store, p, clock, plugin::Services{}));
  }
  if (out->byType.empty()) return nullptr;
  out->gate = std::move(gate);
  out->orders = std::move(orders);
  out->layouts = std::move(layouts);
  return out;
}

std::pair<std::shared_ptr<pluginLabels>, std::shared_ptr<labelLayouts>> buildPrintPlugins(
    std::shared_ptr<store::Store> store, std::shared_ptr<httpapi::OrderDetailsReader> orders,
    std::shared_ptr<time::Clock> clock, const pluginHostOpener& openHost) {
  if (!openHost) return {};
  auto host = openHost(store, clock);
  if (!host) {
    log::Default().Warn("app: the plugin host could not be opened; plugin labels and layouts are off",
                        log::Err(host.error()));
    return {};
  }
  // Built before the labels because these keep a pointer to them.
  auto layouts = labelLayoutsOf(store, host->plugins, host->gate, clock);
  auto labels = pluginLabelsOf(store, host->plugins, host->gate, std::move(orders), layouts, clock);
  return {std::move(labels), std::move(layouts)};
}

Result<httpapi::OrderDetailsView> fallbackOrderDetails::OrderDetails(const Context& ctx, const tenant::ID& pharmacy,
                                                                     const orders::OrderNumber& order) {
  Error liveErr;
  if (live) {
    auto got = live->OrderDetails(ctx, pharmacy, order);
    if (got) return got;
    // The caller gave up: the cache must not answer for a request nobody waits for.
    if (Error ended = ctx.Err()) return Fail(std::move(ended));
    liveErr = got.error();
  }
  if (cached) return cached->OrderDetails(ctx, pharmacy, order);
  // The live error is still empty here only when there was no live reader, so with no cache either
  // there is no cause to report but this one.
  if (!liveErr) return Fail(apperr::New("internal.unavailable"));
  return Fail(std::move(liveErr));
}

std::shared_ptr<httpapi::OrderDetailsReader> labelOrderDetails(const orderDetailsIntegrations* record,
                                                               const orderDetailsWrapper& products) {
  if (!record) return nullptr;
  // A missing reader is returned as it is, never wrapped, so the check for two missing readers
  // below still works.
  auto track = [&](std::shared_ptr<httpapi::OrderDetailsReader> inner, bool cacheSource) {
    if (!inner || !record->tracking) return inner;
    return record->tracking(std::move(inner), cacheSource);
  };
  auto live = track(record->details, false);
  auto cached = track(record->orderDetails, true);
  if (!live && !cached) return nullptr;
  auto fallback = std::make_shared<fallbackOrderDetails>();
  fallback->live = std::move(live);
  fallback->cached = std::move(cached);
  // The wrapper goes around the finished fallback, so it covers live and cached answers alike.
  if (products) return products(std::move(fallback));
  return fallback;
}

}  // namespace veltrano::app
