// The product-type area: list, create, read, delete and the superseded revisions, the release by
// password, and the three documents of a product type, rendered or printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/products/products.h"
#include "server/internal/domain/products/service.h"
#include "server/internal/domain/qes/qes.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/qes_route.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// The conditions a product-type document renderer reports; recognised by identity, also wrapped.
inline const veltrano::Error kErrProductTypeReleaseUnverifiable =
    errors::New("httpapi: the claimed release does not verify");
inline const veltrano::Error kErrPharmacyUnnamed = errors::New("httpapi: the pharmacy has no letterhead");
inline const veltrano::Error kErrUnknownOneTimeDocument = errors::New("httpapi: unknown one-time document");

// The path word of a document kind: "plausibility", "manufacture", "inspection", matched exactly.
std::optional<products::DocumentKind> ParseProductTypeDocument(std::string_view word);
// The product-type key of the path value key; a refusal is answered and gives none.
std::optional<products::Key> productTypeKeyOf(http::ResponseWriter& w, const http::Request& r);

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

// The domain's product-type service as the area's Types and QES.
class productTypeDomain final : public ProductTypeService, public ProductTypeQESService {
 public:
  explicit productTypeDomain(std::shared_ptr<const products::TypeService> types) : types_(std::move(types)) {}

  Result<products::ProductType> Create(const Context& ctx, const tenant::ID& pharmacy,
                                       const products::CreateInput& input, time::Time now) override;
  Result<products::ProductType> Get(const Context& ctx, const tenant::ID& pharmacy, const products::Key& key) override;
  Result<std::vector<products::ProductType>> List(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<products::ProductType> Release(const Context& ctx, const tenant::ID& pharmacy, const products::Key& key,
                                        const products::ReleaseRequest& request, time::Time now) override;
  veltrano::Error Remove(const Context& ctx, const tenant::ID& pharmacy, const products::Key& key) override;
  Result<std::vector<products::ProductType>> Superseded(const Context& ctx, const tenant::ID& pharmacy,
                                                        const products::Key& key) override;
  Result<std::string> SigningPayload(const Context& ctx, const tenant::ID& pharmacy, const products::Key& key,
                                     std::string_view signedBy, time::Time signedAt) override;
  Result<products::ProductType> ReleaseQES(const Context& ctx, const tenant::ID& pharmacy, const products::Key& key,
                                           const products::ReleaseRequest& request, time::Time signedAt,
                                           std::string_view payload, const products::QESResult& result) override;

 private:
  std::shared_ptr<const products::TypeService> types_;
};

inline constexpr std::string_view kProductTypeReleaseKind = "product-type-release";

// The product types as the records of a qualified-signature flow, for one request of one pharmacy;
// keeps the product type its commit released and answers it.
class productTypeQESRecords final : public qesReleased {
 public:
  productTypeQESRecords(std::shared_ptr<const ProductTypeDeps> deps, tenant::ID pharmacy)
      : deps_(std::move(deps)), pharmacy_(std::move(pharmacy)) {}

  Result<std::string> Payload(const Context& ctx, std::string_view subject, const qes::Signature& sig) override;
  veltrano::Error Commit(const Context& ctx, std::string_view subject, const qes::Signature& sig) override;
  const std::optional<products::ProductType>& Released() const { return released_; }
  // 200 with the released product type's view.
  void answerReleased(http::ResponseWriter& w) override;

 private:
  std::shared_ptr<const ProductTypeDeps> deps_;
  tenant::ID pharmacy_;
  std::optional<products::ProductType> released_;
};

// The flow of the product-type release for the records, on the area's clock.
Result<std::shared_ptr<const qes::Flow>> productTypeQESFlow(const ProductTypeDeps& deps,
                                                            std::shared_ptr<productTypeQESRecords> records);

// Product-type errors to their API errors; everything else unchanged.
veltrano::Error productTypeFault(const veltrano::Error& err);
// The renderer's three conditions, then productTypeFault.
veltrano::Error productTypeDocumentFault(const veltrano::Error& err);

}  // namespace veltrano::httpapi
