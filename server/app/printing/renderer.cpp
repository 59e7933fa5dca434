/*
 * Turns a print request into a PDF document by choosing who makes it. Render settles blank forms
 * first, then the pharmacy's switches, then plug-ins, and leaves the rest to byType, which picks
 * the source by type number. Protocols take one more step, since an unweighed order may get a
 * working form in place of the filed protocol. The order of these checks decides the result, so
 * moving one changes what gets printed.
 */
#include "server/app/printing/renderer.h"

#include <string>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/documents/code128/code128.h"
#include "server/internal/documents/qr/qr.h"

namespace veltrano::app {

namespace {

constexpr std::string_view kPDF = "application/pdf";

Error notImplemented(documents::Type type) { return printing::Error("internal.not_implemented", type); }

printing::Document pdfDocument(std::string name, const std::string& bytes) {
  return printing::Document{.Name = std::move(name),
                            .Format = std::string(kPDF),
                            .Bytes = std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

// Only a protocol refused for a missing weighing gives way to the working form.
bool notWeighed(const Error& err) {
  // Searches the chain of wrapped errors, so context added by the source does not hide the code.
  const auto* e = errors::As<printing::Error>(err);
  return e != nullptr && e->Code == "weighing.not_recorded";
}

}  // namespace

Result<printing::Document> orderBarcodeSheet(std::string_view order) {
  auto pdf = documents::code128::PDF(order, false, 0, 0);
  // The encoder's own error is replaced: an order text it cannot encode is reported as a type
  // unsupported for this order.
  if (!pdf) return Fail(printing::Error(printing::kCodeUnsupportedType, documents::kBarcode));
  return pdfDocument("strichcode-" + std::string(order), *pdf);
}

Result<printing::Document> orderQRSheet(std::string_view order) {
  // Upper case applies to the scanned content alone. For "a-1001" the code holds
  // "VELTRANO:ORDER:A-1001", while the order passed last and the file name keep their case.
  auto pdf = documents::qr::PDF("VELTRANO:ORDER:" + text::ToUpper(order), 0, order);
  if (!pdf) return Fail(printing::Error(printing::kCodeUnsupportedType, documents::kQR));
  return pdfDocument("qr-code-" + std::string(order), *pdf);
}

Error printRenderer::switchedOff(const Context& ctx, const tenant::ID& pharmacy, documents::Type type) const {
  if (!switches) return Error();
  // Returns before the settings are read, so unreadable settings cannot stop a prescription or an
  // invoice.
  if (type != documents::kLabel && type != documents::kProtocol) return Error();
  auto read = switches(ctx, pharmacy);
  // Unreadable settings refuse the print; they count neither as on nor as off.
  if (!read) return apperr::Internal(read.error());
  const bool label = type == documents::kLabel;
  if (label ? read->Label : read->Protocol) return Error();
  // The parameter names the setting that is off, so the caller can tell which of the two to point
  // at.
  return apperr::New("document.switched_off")
      .WithParams(apperr::MustParams({{"setting", std::string(label ? kLabelSwitch : kProtocolSwitch)}}));
}

Result<printing::Document> printRenderer::Render(const Context& ctx, const tenant::ID& pharmacy,
                                                 const printing::Request& request) {
  const documents::Type type = request.Doc;
  // Stands ahead of the switches and plug-ins, so a blank protocol prints even when protocols are
  // switched off. Other types have no blank form and end here.
  if (request.Blank) {
    if (type == documents::kProtocol && blank) return blank->Document(ctx, pharmacy, request.Order);
    return Fail(notImplemented(type));
  }
  // Must come before the plug-ins, or a plug-in that claims the label type would print labels the
  // pharmacy has switched off.
  if (auto err = switchedOff(ctx, pharmacy, type)) return Fail(std::move(err));
  // A plug-in may also claim a built-in type and then replaces its source.
  if (plugins && plugins->Has(type)) return plugins->Document(ctx, pharmacy, request);
  return byType(ctx, pharmacy, request);
}

Result<printing::Document> printRenderer::byType(const Context& ctx, const tenant::ID& pharmacy,
                                                 const printing::Request& request) {
  const documents::Type type = request.Doc;
  const std::string_view order = request.Order;
  // Shared by the types whose source needs nothing but the order; a source that was not set
  // becomes an error here instead of a null call.
  auto fromOrder = [&](const std::shared_ptr<orderDocumentSource>& source) -> Result<printing::Document> {
    if (!source) return Fail(notImplemented(type));
    return source->Document(ctx, pharmacy, order);
  };
  switch (type.Number()) {
    case documents::kLabel.Number():
      if (!labels) return Fail(notImplemented(type));
      return labels->Document(ctx, pharmacy, order, request.ItemIndex, request.LabelProducedAt, request.LabelShelfLife);
    case documents::kProtocol.Number(): return protocol(ctx, pharmacy, request);
    case documents::kPrescription.Number(): return fromOrder(prescriptions);
    case documents::kInvoice.Number(): return fromOrder(invoices);
    case documents::kShippingLabel.Number():
      if (!shipping) return Fail(notImplemented(type));
      return shipping->Document(ctx, pharmacy, request);
    case documents::kBarcode.Number(): return orderBarcodeSheet(order);
    case documents::kQR.Number(): return orderQRSheet(order);
    case documents::kOrderConfirmation.Number(): return fromOrder(confirmations);
    case documents::kOrderDetailsLabel.Number(): return fromOrder(orderDetails);
    default: return Fail(notImplemented(type));
  }
}

Result<printing::Document> printRenderer::protocol(const Context& ctx, const tenant::ID& pharmacy,
                                                   const printing::Request& request) {
  if (!filed) return Fail(notImplemented(request.Doc));
  auto doc = filed->Document(ctx, pharmacy, request.Order, request.LabelProducedAt, request.LabelShelfLife);
  // The working form needs all four conditions. A request that insists on the filed protocol, or a
  // failure with another code, gets the original error back.
  if (!doc && unweighed && !request.FiledOnly && notWeighed(doc.error())) {
    return unweighed->Document(ctx, pharmacy, request.Order);
  }
  return doc;
}

}  // namespace veltrano::app
