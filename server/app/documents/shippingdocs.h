// The carrier label of an order as a printable document: the label the order has, or one booked first
// unless the request allows only an existing label.
#pragma once

#include "base/context.h"
#include "base/errors.h"
#include "server/app/printing/renderer.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// No state of its own: that an order gets at most one label is the acquisition's and the coordinator's.
class shippingDocuments final : public requestDocumentSource {
 public:
  httpapi::ShippingDeps deps;

  explicit shippingDocuments(httpapi::ShippingDeps deps) : deps(std::move(deps)) {}
  Result<printing::Document> Document(const Context& ctx, const tenant::ID& pharmacy,
                                      const printing::Request& request) override;
};

// The stored label as the document to print; a document over 10 MiB or not a PDF is never printed.
Result<printing::Document> shippingPrintDocument(const shipping::Label& label);

}  // namespace veltrano::app
