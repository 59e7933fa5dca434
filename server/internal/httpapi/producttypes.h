// The product-type area: list, create, read, delete and the superseded revisions, the release by
// password, and the three documents of a product type, rendered or printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/products/products.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// The conditions a product-type document renderer reports; recognised by identity, also wrapped.
inline const veltrano::Error kErrProductTypeReleaseUnverifiable =
    errors::New("httpapi: the claimed release does not verify");
inline const veltrano::Error kErrPharmacyUnnamed = errors::New("httpapi: the pharmacy has no letterhead");
inline const veltrano::Error kErrUnknownOneTimeDocument = errors::New("httpapi: unknown one-time document");

// The path word of a document kind: "plausibility", "manufacture", "inspection", matched exactly.
std::optional<products::DocumentKind> ParseProductTypeDocument(std::string_view word);

struct LocalProductDocument {
  std::string Name;  // without ".pdf"
  std::string ContentType;
  std::string Bytes;
};

// Renders one document of a product type: also the network print coordinator's way to a product-type
// document for a paired workstation's own printer.
Result<LocalProductDocument> RenderLocalProduct(const Context& ctx, const ProductTypeDeps& deps,
                                                const tenant::ID& pharmacy, std::string_view key,
                                                products::DocumentKind kind);

// Product-type errors to their API errors; everything else unchanged.
veltrano::Error productTypeFault(const veltrano::Error& err);
// The renderer's three conditions, then productTypeFault.
veltrano::Error productTypeDocumentFault(const veltrano::Error& err);

}  // namespace veltrano::httpapi
