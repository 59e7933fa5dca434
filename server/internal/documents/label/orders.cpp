// Order-details labels, plug-in labels and the prescription imprint.
#include <cmath>

#include "base/format.h"
#include "server/internal/documents/label/label.h"
#include "server/internal/documents/label/render.h"

namespace veltrano::documents::label {
namespace {

using labellayout::Kind;
using labellayout::Layout;
using render::SetLine;
using render::SetVariable;

// Values go in twice: as Lines for blocks bound to a field, and as Variables for blocks whose text
// is a template. SetLine and SetVariable drop empty text, so a missing value leaves its block
// blank.
Values orderDetailsValues(const OrderDetails& d) {
  Values v;
  render::AddPharmacy(v, d.Pharmacy);
  v.Logo = d.Logo;
  // The caption would make the line non-empty, so without this check an order with no number would
  // print a bare "Auftrag: ".
  if (!d.OrderNumber.empty()) {
    SetLine(v, "order.number", "Auftrag: " + d.OrderNumber);
    v.Barcodes["order.barcode"] = d.OrderNumber;
  }
  SetLine(v, "patient.name", d.CustomerName);
  SetLine(v, "order.delivery", d.Delivery);
  if (!d.Items.empty()) v.Lines["order.items"] = d.Items;
  SetLine(v, "order.customer-note", d.CustomerNote);
  SetVariable(v, "orderNumber", d.OrderNumber);
  SetVariable(v, "customerName", d.CustomerName);
  SetVariable(v, "delivery", d.Delivery);
  // The count is formatted text and so never empty: an order without items still gives templates
  // "0".
  SetVariable(v, "itemCount", Sprintf("%d", d.Items.size()));
  SetVariable(v, "customerNote", d.CustomerNote);
  return v;
}

Result<std::string> pluginLabel(const Layout& layout, std::string_view title, const std::vector<PluginField>& fields,
                                std::string_view code) {
  // drawCode treats an empty payload as nothing to draw, so the label would come out without its
  // code. This is tested before the field count, which decides the error when both are wrong.
  if (code.empty()) return Fail(errors::New("label: a plugin's label states no code"));
  if (fields.size() > kMaxPluginFields) {
    return Fail(
        errors::Errorf("label: a plugin's label holds at most %d fields, not %d", kMaxPluginFields, fields.size()));
  }
  Values v;
  SetLine(v, "plugin.title", std::string(title));
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const PluginField& f = fields[i];
    // {"Fach", "12"} gives "Fach: 12"; a caption or value on its own prints without the colon.
    std::string line = f.Caption.empty() ? f.Value : f.Value.empty() ? f.Caption : f.Caption + ": " + f.Value;
    // Bindings count from 1. An empty field sets no line but keeps its number, so later fields do
    // not move up.
    SetLine(v, Sprintf("plugin.field%d", i + 1), std::move(line));
  }
  v.Codes["plugin.code"] = std::string(code);
  return render::Document(layout, {std::move(v)});
}

}  // namespace

// The last argument lets a long item list end in a line counting the rest instead of failing.
Result<std::string> OrderDetailsLabel(const OrderDetails& data) {
  return render::Document(labellayout::Standard("order-details"), {orderDetailsValues(data)}, false, true);
}

Result<std::string> OrderDetailsLabelWith(const Layout& layout, const OrderDetails& data) {
  if (Error err = render::Check(layout, Kind("order-details"))) return Fail(err);
  return render::Document(layout, {orderDetailsValues(data)});
}

Result<std::string> Plugin(std::string_view title, const std::vector<PluginField>& fields, std::string_view code) {
  return pluginLabel(labellayout::Standard(labellayout::PluginKind("plugin", "label")), title, fields, code);
}

Result<std::string> pluginWith(const Layout& layout, std::string_view title, const std::vector<PluginField>& fields,
                               std::string_view code) {
  const std::string& kind = layout.Kind.String();
  if (!kind.starts_with("plugin:") || !layout.Kind.Known()) {
    return Fail(errors::Errorf("label: a layout of kind %q cannot print a plugin's label: %w", kind, ErrBreaksRules));
  }
  // The kind is compared with itself here, so only the layout's rules can still fail.
  if (Error err = render::Check(layout, layout.Kind)) return Fail(err);
  return pluginLabel(layout, title, fields, code);
}

Result<Imprint> PrescriptionImprintOps(const Layout& layout, double sheetWidth, double sheetHeight,
                                       const ImprintValues& iv) {
  if (Error err = render::Check(layout, Kind("prescription"))) return Fail(err);
  Values v;
  render::AddPharmacy(v, iv.Pharmacy);
  if (iv.TotalKnown && std::isfinite(iv.Total)) {
    SetLine(v, "order.total", "Gesamtbetrag: " + render::Euros(iv.Total));
    SetVariable(v, "orderTotal", render::Euros(iv.Total));
  }
  if (!iv.OrderNumber.empty()) {
    SetLine(v, "order.number", "Bestellung " + iv.OrderNumber);
    v.Barcodes["order.barcode"] = iv.OrderNumber;
  }
  SetLine(v, "patient.name", iv.CustomerName);
  SetVariable(v, "orderNumber", iv.OrderNumber);
  SetVariable(v, "customerName", iv.CustomerName);
  render::Images images;
  Imprint out;
  // Blocks are held against the real sheet, not the layout's own size; those beyond it are skipped
  // and named in Outside. v.Logo is not set here, so a logo block prints only the wordmark and
  // needs no image resource.
  auto ops = render::Blocks(layout, v, render::Sheet{sheetWidth, sheetHeight, false, false}, images, &out.Outside);
  if (!ops) return Fail(ops.error());
  // Black whatever the stamped page was drawing with; its own state comes back with "Q".
  out.Operators = "q\n0 g\n0 G\n" + *ops + "0 g\n0 G\nQ\n";
  return out;
}

}  // namespace veltrano::documents::label
