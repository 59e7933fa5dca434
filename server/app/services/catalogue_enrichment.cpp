/*
 * Fills the gaps of one product catalogue from a second one and records how well the two matched.
 * Snapshot reads the primary source, whose error ends the call, and hands the result to
 * enrichCatalogue, which asks the supplement, joins both product lists by key and rebuilds a
 * catalogue from the merged copies. The local list decides which products appear and in what
 * order.
 */
#include "server/app/services/catalogue_enrichment.h"

#include <utility>
#include <vector>

#include "base/text.h"
#include "server/app/orders/order_prices.h"
#include "server/internal/platform/enrichment/enrichment.h"

namespace veltrano::app {

std::optional<std::string> catalogueKey(const inventory::CatalogProduct& product) {
  return catalogueKey(product.Kind, product.ID);
}

std::optional<std::string> catalogueSupplementKey(const inventory::CatalogProduct& product) {
  return catalogueKey(product.Kind, product.PartnerProductID);
}

inventory::CatalogProduct supplementProduct(const inventory::CatalogProduct& local,
                                            const inventory::CatalogProduct& supplement) {
  inventory::CatalogProduct out = local;
  if (text::TrimSpace(out.OrderStatus).empty()) out.OrderStatus = supplement.OrderStatus;
  // The flag decides, not the amount: a known stock of 0 is kept. Amount and flag are copied
  // together so that they cannot contradict each other.
  if (!out.StockOnHandKnown) {
    out.StockOnHand = supplement.StockOnHand;
    out.StockOnHandKnown = supplement.StockOnHandKnown;
  }
  if (out.EKPricePerGram < inventory::PricePerGram(1)) out.EKPricePerGram = supplement.EKPricePerGram;
  return out;
}

Result<std::shared_ptr<const inventory::Catalog>> enrichCatalogue(const Context& ctx, const tenant::ID& pharmacy,
                                                                  const inventory::Catalog& catalogue,
                                                                  httpapi::Catalogue* supplement) {
  if (Error err = pharmacy.Validate()) return Fail(err);
  if (Error err = ctx.Err()) return Fail(err);
  std::vector<inventory::CatalogProduct> products = catalogue.Products();
  inventory::CatalogueSupplement status;
  status.State = "unavailable";

  std::shared_ptr<const inventory::Catalog> snapshot;
  if (supplement != nullptr) {
    auto got = supplement->Snapshot(ctx, pharmacy);
    // Looked at before the supplement's result, because a cancellation during the call must end in
    // an error and not pass for an unavailable supplement.
    if (Error err = ctx.Err()) return Fail(err);
    if (got && *got) snapshot = *got;
  }
  if (snapshot) {
    if (snapshot->Supplement) status.FetchedAt = snapshot->Supplement->FetchedAt;
    const auto localKey = [](const inventory::CatalogProduct& p) { return catalogueKey(p); };
    auto joined = enrichment::Join(products, snapshot->Products(), localKey, catalogueSupplementKey, supplementProduct);
    // Relies on the join giving one result per local product in the same order, since joined[i]
    // overwrites products[i].
    for (std::size_t i = 0; i < joined.size(); ++i) {
      products[i] = std::move(joined[i].Value);
      switch (joined[i].State) {
        case enrichment::State::kMatched: ++status.Matched; break;
        case enrichment::State::kMissing: ++status.Missing; break;
        case enrichment::State::kAmbiguous: ++status.Ambiguous; break;
      }
    }
    // One product without a clear match is enough: 1 matched and 1 missing give "partial".
    status.State = status.Missing == 0 && status.Ambiguous == 0 ? "ready" : "partial";
  }

  auto rebuilt = inventory::NewCatalog(std::move(products));
  if (!rebuilt) return Fail(rebuilt.error());
  auto out = std::make_shared<inventory::Catalog>(std::move(*rebuilt));
  out->Supplement = std::make_shared<const inventory::CatalogueSupplement>(std::move(status));
  // The rebuild sees only the products, so the stock source has to be carried over by hand.
  out->StockSource = catalogue.StockSource;
  return std::shared_ptr<const inventory::Catalog>(std::move(out));
}

Result<std::shared_ptr<const inventory::Catalog>> preferredCatalogue::Snapshot(const Context& ctx,
                                                                               const tenant::ID& pharmacy) {
  auto primary = primary_->Snapshot(ctx, pharmacy);
  if (!primary) return Fail(primary.error());
  return enrichCatalogue(ctx, pharmacy, **primary, supplement_.get());
}

}  // namespace veltrano::app
