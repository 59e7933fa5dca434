/*
 * Turns an order number into PDFs ready to print: the prescription, invoice and order confirmation
 * are fetched, while the order-details label is drawn here from the order's details. Fetched
 * documents pass through fetchedOrderDocument, which parses the number and checks the PDF before
 * anything is laid on it. The prescription then gets its watermark, imprint and barcode in that
 * order, each step working on the PDF the previous one returned; the confirmation gets a barcode
 * and the invoice stays as fetched. Decoration mostly gives way to printing: a missing letterhead,
 * switch or encodable number leaves that part out, whereas a failed watermark or an unusable PDF
 * stops the document.
 */
#include "server/app/documents/orderdocs.h"

#include <cmath>

#include "base/format.h"
#include "base/log/log.h"
#include "base/text.h"
#include "devices/printer/stamp.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/documents/code128/code128.h"
#include "server/internal/documents/pdfwriter/pdfwriter.h"
#include "server/internal/labellayout/labellayout.h"

namespace veltrano::app {
namespace {

// In points from the origin of the page's user space. The margin is twice the bar's x, so a page
// must leave 24 pt free on both sides of the symbol.
constexpr double kPrescriptionBarX = 24;
constexpr double kPrescriptionBarY = 12;
constexpr double kPrescriptionBarHeight = 22;
constexpr double kPrescriptionMargin = 48;

// 75 mm in points.
constexpr double kConfirmationMaxWidth = 212.5984251968504;
// Distances in points from the edges of the page box, not from the origin. 297.25 is 289 plus half
// the bar height (16.5 / 2 = 8.25), so the 289 pt named in the header run to the middle of the
// bars.
constexpr double kConfirmationRight = 55;
constexpr double kConfirmationMinLeft = 150;
constexpr double kConfirmationBelowTop = 297.25;
constexpr double kConfirmationBarHeight = 16.5;

Error invalidPDF(Error cause) { return apperr::New("document.invalid_pdf").Wrap(std::move(cause)); }

std::vector<std::uint8_t> bytesOf(const std::string& pdf) { return {pdf.begin(), pdf.end()}; }

// An empty text passes, which is why the callers test for it separately.
bool printableASCII(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 32 || c > 126) return false;
  }
  return true;
}

std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

// The q and Q operators save and restore the graphics state, so nothing the bars set reaches other
// page content. Q follows ops directly, so ops has to end in white space.
std::string barStream(const std::string& ops) { return "q\n" + ops + "Q\n"; }

// Trimming the joined text removes the blank left over when either name is empty; with both empty
// the result is empty.
std::string customerNameOf(const httpapi::OrderCustomerView& customer) {
  return std::string(text::TrimSpace(customer.firstName + " " + customer.lastName));
}

// The text is parsed as a template first, so a name counts only as a variable; the same word in
// literal text does not match.
bool holdsVariable(std::string_view text, std::initializer_list<std::string_view> names) {
  for (const auto& part : labellayout::ParseTemplate(text)) {
    if (!part.Variable) continue;
    for (auto name : names) {
      if (part.Text == name) return true;
    }
  }
  return false;
}

}  // namespace

// Lets the imprint skip reading the order when no block shows anything from it. A new binding or
// variable fed from the order details has to be added here as well, or imprintOf leaves its value
// at the default.
bool needsOrder(const labellayout::Layout& layout) {
  for (const auto& block : layout.Blocks) {
    if (block.Binding == "order.total" || block.Binding == "patient.name") return true;
    if (holdsVariable(block.Text, {"orderTotal", "customerName"})) return true;
  }
  return false;
}

// Never fails: whatever cannot be read stays at its default, and only the order number is certain
// to be filled in.
documents::label::ImprintValues prescriptionImprints::imprintOf(const Context& ctx, const tenant::ID& pharmacy,
                                                                const orders::OrderNumber& number,
                                                                bool withOrder) const {
  documents::label::ImprintValues values;
  values.OrderNumber = number.String();
  if (letterhead) {
    if (auto head = letterhead->Letterhead(ctx, pharmacy)) values.Pharmacy = labelPharmacy(*head);
  }
  if (!withOrder || !orders) return values;
  auto details = orders->OrderDetails(ctx, pharmacy, number);
  if (!details) {
    log::Default().Log(ctx, log::Level::Warn, "app: the prescription's imprint could not read its order",
                       log::Err(details.error()));
    return values;
  }
  values.CustomerName = customerNameOf(details->customer);
  const auto total = orderValue(details->items);
  values.Total = total.Euros;
  values.TotalKnown = total.Known;
  return values;
}

// The values are gathered once, before the page is opened; the callback then draws them to the
// page size it is handed. Without a layout, or with one that has no blocks, neither the letterhead
// nor the order is read.
Result<std::string> prescriptionImprints::imprinted(const Context& ctx, const tenant::ID& pharmacy,
                                                    const orders::OrderNumber& number, std::string pdf) const {
  auto layout = For(layouts.get(), ctx, pharmacy, "prescription");
  if (!layout || layout->Blocks.empty()) return pdf;
  const auto values = imprintOf(ctx, pharmacy, number, needsOrder(*layout));
  auto out = devices::printer::OverlayFirstPageForm(
      pdf, [&](double, double, double width, double height) -> Result<std::string> {
        auto imprint = documents::label::PrescriptionImprintOps(*layout, width, height, values);
        if (!imprint) return Fail(imprint.error());
        // Blocks that do not fit are only logged; the operators for the rest are still laid on the
        // page.
        if (!imprint->Outside.empty()) {
          log::Default().Log(ctx, log::Level::Warn,
                             "app: the prescription's sheet cannot hold every block of the imprint",
                             log::String("blocks", joined(imprint->Outside)));
        }
        return imprint->Operators;
      });
  if (out) return out;
  // This error concerns the order's values and not the PDF, so the prescription prints without its
  // imprint. Any other error is reported as an invalid PDF.
  if (errors::Is(out.error(), documents::label::ErrBreaksRules)) {
    log::Default().Log(ctx, log::Level::Warn,
                       "app: the prescription's imprint cannot carry this order; it prints without",
                       log::Err(out.error()));
    return pdf;
  }
  return Fail(invalidPDF(out.error()));
}

// Drawn one point per module. An empty number, one with characters outside printable ASCII, or one
// the encoder refuses returns the PDF as it came; only a failed overlay is an error.
Result<std::string> prescriptionBarcode(std::string_view pdf, std::string_view number) {
  const std::string_view trimmed = text::TrimSpace(number);
  if (trimmed.empty() || !printableASCII(trimmed)) return std::string(pdf);
  auto [ops, err, width] =
      documents::code128::Rects(trimmed, kPrescriptionBarX, kPrescriptionBarY, 1, kPrescriptionBarHeight);
  if (err) return std::string(pdf);
  auto out = devices::printer::overlayPDF(pdf, false, [&](double, double, double w, double) -> std::string {
    // Checked page by page: a symbol 90 pt wide needs a page of at least 138 pt, and a narrower
    // page goes without bars while the others keep theirs.
    if (w < kPrescriptionMargin + width) return "";
    // Absolute in the page's user space, whatever the media box's corner.
    return barStream(ops);
  });
  if (!out)
    return Fail(invalidPDF(errors::Errorf("app: the prescription barcode could not be laid on: %w", out.error())));
  return out;
}

// Unlike the imprint and the barcode switch, a watermark that cannot be read is an error, so a
// prescription is not printed unmarked by accident.
Result<std::string> prescriptionDocuments::marked(const Context& ctx, const tenant::ID& pharmacy,
                                                  std::string pdf) const {
  auto text = marks->PrescriptionWatermark(ctx, pharmacy);
  if (!text) return Fail(text.error());
  if (text->empty()) return pdf;
  auto out = devices::printer::stampPDF(pdf, *text);
  if (!out) return Fail(invalidPDF(errors::Errorf("app: the prescription could not be marked: %w", out.error())));
  return out;
}

// The barcode needs a clear yes: no switches, a failed read or a switch that is off all return the
// PDF unchanged.
Result<std::string> prescriptionDocuments::barcoded(const Context& ctx, const tenant::ID& pharmacy,
                                                    const orders::OrderNumber& number, std::string pdf) const {
  if (!switches) return pdf;
  auto read = switches(ctx, pharmacy);
  if (!read || !read->BarcodeOnPrescription) return pdf;
  return prescriptionBarcode(pdf, number.String());
}

Result<printing::Document> prescriptionDocuments::Document(const Context& ctx, const tenant::ID& pharmacy,
                                                           std::string_view order) const {
  auto doc = fetchedOrderDocument(ctx, pharmacy, order, documents::kPrescription, "rezept",
                                  [this](const Context& c, const tenant::ID& p, const orders::OrderNumber& n) {
                                    return source->Prescription(c, p, n);
                                  });
  if (!doc) return doc;
  // fetchedOrderDocument has already failed for an order that does not parse, so the result holds
  // a value here.
  const auto number = *orders::ParseOrderNumber(order);
  auto pdf = marked(ctx, pharmacy, std::string(doc->Bytes.begin(), doc->Bytes.end()));
  // Each step runs only if the one before succeeded, so the first error is the one returned below.
  if (pdf && imprints) pdf = imprints->imprinted(ctx, pharmacy, number, std::move(*pdf));
  if (pdf) pdf = barcoded(ctx, pharmacy, number, std::move(*pdf));
  if (!pdf) return Fail(pdf.error());
  doc->Bytes = bytesOf(*pdf);
  return doc;
}

// The kind of installation is asked on every call. If that fails, the call fails too, so a drawn
// prescription and a filed one are not confused.
Result<std::string> prescriptionSources::Prescription(const Context& ctx, const tenant::ID& pharmacy,
                                                      const orders::OrderNumber& number) {
  bool demo = false;
  if (demonstration) {
    auto flag = demonstration(ctx);
    if (!flag) return Fail(flag.error());
    demo = *flag;
  }
  // Only the chosen source counts; if it is not set, the other is not tried in its place.
  const auto& chosen = demo ? drawn : filed;
  if (!chosen) return Fail(printing::Error("internal.not_implemented", documents::kPrescription));
  return chosen->Prescription(ctx, pharmacy, number);
}

// Finds the inbox entry by going through the tenant's own rows, so a key from another pharmacy
// ends as not found. The inner source receives the row's DocumentID, not the key.
Result<std::string> keyedPrescriptionDocuments::PrescriptionDocument(const Context& ctx, const tenant::ID& tenant,
                                                                     std::string_view key) {
  auto rows = rows_->List(ctx, tenant);
  if (!rows) return Fail(rows.error());
  for (const auto& row : *rows) {
    if (row.ID != key) continue;
    // A matching entry without a document ends the search with its own message, which tells it
    // apart from an unknown key.
    if (row.DocumentID.empty()) {
      return Fail(apperr::New("document.not_found")
                      .Wrap(errors::Errorf("app: inbox entry %q carries no prescriptionDocId", key)));
    }
    return inner_->PrescriptionDocument(ctx, tenant, row.DocumentID);
  }
  return Fail(apperr::New("document.not_found")
                  .Wrap(errors::Errorf("app: no inbox entry %q in this pharmacy's %d rows", key, rows->size())));
}

std::shared_ptr<httpapi::OrderDocumentSource> orderDocumentSourceOf(
    std::shared_ptr<httpapi::OrderDocumentSource> documents, std::shared_ptr<prescriptionRows> rows) {
  // Without rows the documents are returned unwrapped, and null documents stay null, so a wrapper
  // always has both of its parts.
  if (!documents || !rows) return documents;
  return std::make_shared<keyedPrescriptionDocuments>(std::move(documents), std::move(rows));
}

// Shared path of the three fetched documents. The number is parsed before fetch is called, and the
// PDF is checked before a document is built, so callers may overlay the bytes they get.
Result<printing::Document> fetchedOrderDocument(const Context& ctx, const tenant::ID& pharmacy, std::string_view order,
                                                documents::Type type, std::string_view base,
                                                const orderDocumentFetch& fetch) {
  auto number = orders::ParseOrderNumber(order);
  if (!number) return Fail(printing::Error("validation.required", type));
  auto pdf = fetch(ctx, pharmacy, *number);
  if (!pdf) {
    // An unknown order is reported as a document that is not available for this type; other fetch
    // errors keep their own code.
    if (errors::Is(pdf.error(), orders::kErrNotFound)) return Fail(printing::Error("internal.not_implemented", type));
    return Fail(pdf.error());
  }
  if (auto err = documents::CheckIncomingPDF(*pdf)) return Fail(invalidPDF(err));
  return printing::Document{
      .Name = std::string(base) + "-" + number->String(), .Format = "application/pdf", .Bytes = bytesOf(*pdf)};
}

Result<printing::Document> invoiceDocuments::Document(const Context& ctx, const tenant::ID& pharmacy,
                                                      std::string_view order) const {
  return fetchedOrderDocument(
      ctx, pharmacy, order, documents::kInvoice, "rechnung",
      [this](const Context& c, const tenant::ID& p, const orders::OrderNumber& n) { return source->Invoice(c, p, n); });
}

// Takes the narrower of two widths. For a symbol of 200 modules the 75 mm limit allows 212.6 / 200
// = 1.063 pt, so a label width of 1.5 is cut to 1.063 while 0.9 stays.
Result<double> orderConfirmationModuleWidth(std::string_view number) {
  auto label = documents::label::BarcodeModuleWidth(number);
  if (!label) return Fail(label.error());
  auto modules = documents::code128::WidthModules(number);
  if (!modules) return Fail(modules.error());
  return std::min(*label, kConfirmationMaxWidth / *modules);
}

Result<std::string> orderConfirmationBarcode(std::string_view pdf, std::string_view number) {
  const std::string_view trimmed = text::TrimSpace(number);
  if (trimmed.empty() || !printableASCII(trimmed)) return std::string(pdf);
  auto m = orderConfirmationModuleWidth(trimmed);
  if (!m) return std::string(pdf);
  bool first = true;
  return devices::printer::overlayPDF(pdf, false, [&](double x0, double y0, double w, double h) -> std::string {
    // The callback runs for each page, and the flag is spent before the size checks. A first page
    // that is too small therefore leaves the document without bars instead of moving them to a
    // later page.
    if (!first) return "";
    first = false;
    // This pass only measures: x depends on the symbol's full width, so the bars are generated
    // again below at their real position.
    auto [probe, err, full] = documents::code128::Rects(trimmed, 0, 0, *m, kConfirmationBarHeight);
    if (err) return "";
    // Measured from the right edge, then moved right by ten modules, the width of a Code 128 quiet
    // zone. With x0 = 0, w = 595, full = 200 and a module of 1 pt, x is 595 - 55 - 200 + 10 = 350,
    // well past the 150 pt minimum.
    const double x = x0 + w - kConfirmationRight - full + 10 * *m;
    if (x < x0 + kConfirmationMinLeft) return "";
    // PDF coordinates grow upwards, so the distance is taken off the top edge: a page 842 pt high
    // starting at 0 gives 544.75. A page lower than 297.25 pt would put the bars under its bottom
    // edge and gets none.
    const double y = y0 + h - kConfirmationBelowTop;
    if (y < y0) return "";
    auto [ops, err2, width] = documents::code128::Rects(trimmed, x, y, *m, kConfirmationBarHeight);
    if (err2) return "";
    return barStream(ops);
  });
}

Result<printing::Document> orderConfirmationDocuments::Document(const Context& ctx, const tenant::ID& pharmacy,
                                                                std::string_view order) const {
  auto doc = fetchedOrderDocument(ctx, pharmacy, order, documents::kOrderConfirmation, "bestellbestaetigung",
                                  [this](const Context& c, const tenant::ID& p, const orders::OrderNumber& n) {
                                    return source->OrderConfirmation(c, p, n);
                                  });
  if (!doc) return doc;
  auto number = orders::ParseOrderNumber(order);
  auto pdf = orderConfirmationBarcode(std::string(doc->Bytes.begin(), doc->Bytes.end()), number->String());
  if (!pdf) {
    return Fail(
        invalidPDF(errors::Errorf("app: the order confirmation barcode could not be laid on: %w", pdf.error())));
  }
  doc->Bytes = bytesOf(*pdf);
  return doc;
}

// The name falls back to the slug and then to "?", so a line is never empty. Type, price and
// package sizes do not affect it. An amount of 12.5 with the name "Tee" and PZN "123" gives "12,50
// g Tee (PZN 123)".
std::string itemLine(std::string_view name, std::string_view slug, std::string_view pzn, std::string_view,
                     std::optional<double> amount, std::optional<double>, const std::vector<double>&) {
  std::string label(text::TrimSpace(name));
  if (label.empty()) label = std::string(text::TrimSpace(slug));
  if (label.empty()) label = "?";
  std::string out = label;
  // A missing, zero, negative or non-finite amount drops the grams and leaves only the label.
  if (amount && std::isfinite(*amount) && *amount > 0) {
    std::string grams = documents::pdfwriter::Fixed(2, *amount);
    if (auto dot = grams.find('.'); dot != std::string::npos) grams[dot] = ',';
    out = grams + " g " + label;
  }
  const std::string_view code = text::TrimSpace(pzn);
  if (!code.empty()) out += " (PZN " + std::string(code) + ")";
  return out;
}

// Upper and lower case are treated alike, but surrounding blanks are not removed. An unknown type
// gives an empty word instead of a guess.
std::string deliveryWord(std::string_view deliveryType) {
  const std::string upper = text::ToUpper(deliveryType);
  if (upper == "PICKUP" || upper == "MACHINE") return "Abholung";
  if (upper == "DELIVERY" || upper == "STANDARD" || upper == "EXPRESS" || upper == "EXPRESSPLUS") return "Versand";
  return "";
}

// Letterhead and logo are optional; if the letterhead is not set or cannot be read, the pharmacy
// keeps its default and the label is still drawn.
documents::label::OrderDetails orderDetailsLabels::labelOf(const Context& ctx, const tenant::ID& pharmacy,
                                                           const orders::OrderNumber& number,
                                                           const httpapi::OrderDetailsView& details) const {
  documents::label::OrderDetails data;
  data.OrderNumber = number.String();
  data.CustomerName = customerNameOf(details.customer);
  data.Delivery = deliveryWord(details.deliveryType);
  for (const auto& item : details.items) {
    data.Items.push_back(
        itemLine(item.name, item.slug, item.pzn, item.type, item.amount, item.pricePerGram, item.packagesGrams));
  }
  data.CustomerNote = details.customerMessage;
  if (letterhead) {
    if (auto head = letterhead->Letterhead(ctx, pharmacy)) data.Pharmacy = labelPharmacy(*head);
  }
  if (logo) data.Logo = logo->LabelLogo(ctx, pharmacy);
  return data;
}

Result<printing::Document> orderDetailsLabels::Document(const Context& ctx, const tenant::ID& pharmacy,
                                                        std::string_view order) const {
  auto number = orders::ParseOrderNumber(order);
  if (!number) return Fail(printing::Error("validation.required", documents::kOrderDetailsLabel));
  auto details = orders->OrderDetails(ctx, pharmacy, *number);
  if (!details) {
    // An error that already carries an application code goes to the caller as it is. Others are
    // logged with their cause, because the error returned in their place does not contain it.
    if (errors::As<apperr::Error>(details.error()) != nullptr) return Fail(details.error());
    log::Default().Log(ctx, log::Level::Warn, "app: the order details label could not read its order",
                       log::Err(details.error()));
    return Fail(printing::Error("internal.not_implemented", documents::kOrderDetailsLabel));
  }
  const auto data = labelOf(ctx, pharmacy, *number, *details);
  // Both drawing functions use the same data, one following a layout and the other needing none,
  // so a new field has to be handled in both.
  auto pdf = Render(
      layouts.get(), ctx, pharmacy, "order-details",
      [&](const labellayout::Layout& layout) { return documents::label::OrderDetailsLabelWith(layout, data); },
      [&] { return documents::label::OrderDetailsLabel(data); });
  if (!pdf) {
    if (errors::Is(pdf.error(), documents::label::ErrBreaksRules)) {
      return Fail(printing::Error("document.generation_failed", documents::kOrderDetailsLabel));
    }
    return Fail(printing::Error("document.unsupported_type", documents::kOrderDetailsLabel));
  }
  return printing::Document{
      .Name = "bestelldetails-etikett-" + number->String(), .Format = "application/pdf", .Bytes = bytesOf(*pdf)};
}

}  // namespace veltrano::app
