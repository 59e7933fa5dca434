/*
 * Delivers the shipping label of an order as a printable document. Document first looks for a
 * label the order already has and books one only if there is none and the request allows it. A
 * booked label without a PDF goes through the recoverer, and both ways end in
 * shippingPrintDocument, which checks the bytes.
 */
#include "server/app/documents/shippingdocs.h"

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/zeredivawrites/job.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/shipping_routes.h"
#include "server/internal/shippinglabels/shippinglabels.h"

namespace veltrano::app {
namespace {

// The label to print once it has its document; a missing PDF is fetched by the recoverer.
Result<printing::Document> printable(const Context& ctx, const httpapi::ShippingDeps& deps, shipping::Label label) {
  // A label can be booked with only the address of its PDF. The recoverer is needed in that case
  // alone, so its absence does not matter to a label that brings its PDF.
  if (label.PDF.empty()) {
    if (!deps.Documents) return Fail(apperr::New("internal.unavailable"));
    auto [recovered, err] = deps.Documents->RecoverDocument(ctx, label);
    if (err) return Fail(std::move(err));
    label = std::move(recovered);
  }
  return shippingPrintDocument(label);
}

Result<shipping::Label> create(const Context& ctx, const tenant::ID& pharmacy, const orders::OrderNumber& order,
                               const printing::Request& request, const shippinglabels::Deps& labels) {
  // The false is the force flag: a batch print does not force an acquisition.
  auto [outcome, err] = shippinglabels::AcquireShippingLabel(ctx, pharmacy, order, request.ShippingService,
                                                             shipping::Trigger::kBatchPrint, false, labels);
  if (err) {
    // A queued booking arrives as an error, possibly wrapped. It has to be picked out before the
    // general mapping to get its own code.
    if (errors::As<zeredivawrites::Queued>(err) != nullptr) return Fail(apperr::New("shipping.label_queued"));
    return Fail(domainfault::Shipping(err));
  }
  // The acquisition can succeed and still bring nothing to print, for example a tracking number
  // without a PDF or an address.
  if (!outcome.Label.HasLabel()) return Fail(apperr::New("shipping.label_missing"));
  return std::move(outcome.Label);
}

}  // namespace

Result<printing::Document> shippingDocuments::Document(const Context& ctx, const tenant::ID& pharmacy,
                                                       const printing::Request& request) {
  if (!deps.Records) return Fail(apperr::New("internal.unavailable"));
  auto order = orders::ParseOrderNumber(request.Order);
  if (!order) return Fail(order.error());
  const shippinglabels::Deps labels = httpapi::shippingLabelDeps(deps);
  auto [located, err] = labels.ExistingDocument(ctx, pharmacy, *order);
  if (err) return Fail(domainfault::Shipping(err));
  if (located.Available) return shippingPrintDocument(located);
  // Stands between the search and the booking, so such a request reaches neither carrier nor
  // queue.
  if (request.ExistingLabelOnly) return Fail(apperr::New("shipping.label_missing"));
  auto created = create(ctx, pharmacy, *order, request, labels);
  if (!created) return Fail(created.error());
  return printable(ctx, deps, std::move(*created));
}

Result<printing::Document> shippingPrintDocument(const shipping::Label& label) {
  // The limit itself is still allowed. An empty PDF fails the prefix test and is refused too.
  if (label.PDF.size() > shipping::kMaxLabelPDFBytes || !label.PDF.starts_with("%PDF-")) {
    return Fail(printing::Error("internal.not_implemented", documents::kShippingLabel));
  }
  // Missing details are filled in: order "2024/17" without a file name gives "2024_17-dhl.pdf".
  return printing::Document{.Name = label.Filename.empty() ? shipping::LabelFilename(label.Order) : label.Filename,
                            .Format = label.ContentType.empty() ? std::string("application/pdf") : label.ContentType,
                            .Bytes = std::vector<std::uint8_t>(label.PDF.begin(), label.PDF.end())};
}

}  // namespace veltrano::app
