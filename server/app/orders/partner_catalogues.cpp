/*
 * Turns partner data into the catalogue, stock and delivery values the domain works with. The
 * dashboard catalogue is read page by page, accepted only when its pages agree on one state, and
 * built into a single shared snapshot. The acceptance stock goes through the shop pool instead and
 * reports itself as not available unless both the settings and the bound adapters say partner API.
 * The remaining parts compute a keyed digest over the shop connection and dashboard login, and
 * send the platform scope's delivery lookup to the staging tenant.
 */
#include "server/app/orders/partner_catalogues.h"

#include <utility>

#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/inventory/vocabulary.h"
#include "server/internal/platform/sourceid/sourceid.h"
#include "server/internal/servermanagement/records.h"

namespace veltrano::app {

inventory::CatalogProduct inventoryProductFromDashboard(const prescriptions::CatalogProduct& row) {
  inventory::CatalogProduct p;
  p.PartnerProductID = row.PartnerProductID;
  p.ID = row.ID;
  p.Name = row.Name;
  p.Slug = row.Slug;
  p.PZN = row.PZN;
  p.Genetics = row.Genetics;
  p.Producer = row.Producer;
  p.OrderStatus = row.OrderStatus;
  p.Kind = inventory::KindOf(row.Category, "", "", row.Name);
  p.Variant = row.Variant;
  p.Online = row.Online;
  p.AvailabilityCode = row.Online ? 1 : 0;
  // The amount is passed on in milligrams, so "12.5" grams becomes 12500. The one available figure
  // fills both the available and the free stock; if it doesn't convert, both stay unknown.
  if (auto available = row.StockAvailable.Weight()) {
    p.StockAvailable = inventory::Grams(available->Milligrams());
    p.StockKnown = true;
    p.StockFree = p.StockAvailable;
    p.StockFreeKnown = true;
  }
  if (auto total = row.StockTotal.Weight()) {
    p.StockOnHand = inventory::Grams(total->Milligrams());
    p.StockOnHandKnown = true;
  }
  // The price ends up in cents per gram: " 12.5 " is trimmed and gives 1250. Zero, a negative
  // number or text that is no number leaves the field at its default.
  if (auto price = strconv::ParseFloat(text::TrimSpace(row.PurchasePrice)); price && *price > 0) {
    if (auto perGram = inventory::PricePerGramFromFloat(*price)) p.EKPricePerGram = *perGram;
  }
  return p;
}

// Page 1 fixes the page count and the fetch time, and later pages must repeat both, because rows
// mixed from two states could miss or double products. A mismatch gives kErrCatalogueChanged, the
// one error Snapshot retries.
Result<dashboardCatalogue::pages> dashboardCatalogue::consistentPages(const Context& ctx, const tenant::ID& pharmacy) {
  pages out;
  out.rows.reserve(kDashboardCataloguePageSize);
  // A bound of 1 lets the loop read page 1 before the real count is known.
  int expected = 1;
  for (int page = 1; page <= expected; ++page) {
    auto got = source_->ListInventoryProducts(ctx, pharmacy, {page, kDashboardCataloguePageSize});
    if (!got) return Fail(got.error());
    if (page == 1) {
      // Checked before the count becomes the loop bound, so a bad one costs a single request; 0
      // and 81 are refused, 80 passes.
      if (got->PageCount < 1 || got->PageCount > kDashboardCatalogueMaxPages) {
        return Fail(errors::Errorf("app: dashboard catalogue page count %d is outside 1..%d", got->PageCount,
                                   kDashboardCatalogueMaxPages));
      }
      expected = got->PageCount;
      out.fetchedAt = got->FetchedAt;
    }
    if (got->PageCount != expected || got->FetchedAt != out.fetchedAt) return Fail(kErrCatalogueChanged);
    // Tested before the rows are added: 80 pages of 50 reach exactly 4000 and pass, while a last
    // page of 51 would make 4001 and fails.
    if (out.rows.size() + got->Rows.size() > kDashboardCatalogueMaxRows) {
      return Fail(errors::New("app: dashboard catalogue exceeded its row bound"));
    }
    for (const prescriptions::CatalogProduct& row : got->Rows) out.rows.push_back(inventoryProductFromDashboard(row));
  }
  return out;
}

Result<std::shared_ptr<const inventory::Catalog>> dashboardCatalogue::Snapshot(const Context& ctx,
                                                                               const tenant::ID& pharmacy) {
  if (!source_) {
    return Fail(
        apperr::New("inventory.unavailable").Wrap(errors::New("app: dashboard catalogue source is unavailable")));
  }
  Result<pages> read = Fail(kErrCatalogueChanged);
  // Each attempt starts again at page 1. Success or any error other than a changed catalogue ends
  // the loop, and after three changes that error is what remains in read.
  for (int attempt = 0; attempt < kDashboardCatalogueAttempts; ++attempt) {
    read = consistentPages(ctx, pharmacy);
    if (read || !errors::Is(read.error(), kErrCatalogueChanged)) break;
  }
  if (!read) {
    const Error& err = read.error();
    // These two codes reach the caller unchanged; other errors become inventory.unavailable with
    // the cause wrapped inside, where errors::Is still finds it.
    if (apperr::HasCode(err, "data.snapshot_cold") || apperr::HasCode(err, "internal.error")) return Fail(err);
    return Fail(apperr::New("inventory.unavailable").Wrap(err));
  }
  // An empty row list is refused here, and that error is passed on without wrapping. Only the rows
  // are moved out, so read->fetchedAt can still be used below.
  auto catalog = inventory::NewCatalog(std::move(read->rows));
  if (!catalog) return Fail(catalog.error());
  auto shared = std::make_shared<inventory::Catalog>(std::move(*catalog));
  auto supplement = std::make_shared<inventory::CatalogueSupplement>();
  supplement->State = "ready";
  supplement->FetchedAt = read->fetchedAt;
  shared->Supplement = std::move(supplement);
  return std::shared_ptr<const inventory::Catalog>(std::move(shared));
}

// An unknown stock leaves Available at zero whatever amount the product carries, so only Known
// tells it from a real zero.
prescriptions::PartnerStock partnerStockOf(const inventory::CatalogProduct& product) {
  prescriptions::PartnerStock s;
  s.Kind = inventory::ToString(product.Kind);
  s.ID = product.ID;
  if (product.StockKnown) s.Available = prescriptions::Weight(product.StockAvailable.Int());
  s.Known = product.StockKnown;
  s.Online = product.Online;
  return s;
}

Result<prescriptions::PartnerStockAnswer> acceptanceStock::PartnerStock(const Context& ctx,
                                                                        const tenant::ID& pharmacy) {
  return read(ctx, pharmacy, false);
}

Result<prescriptions::PartnerStockAnswer> acceptanceStock::LivePartnerStock(const Context& ctx,
                                                                            const tenant::ID& pharmacy) {
  return read(ctx, pharmacy, true);
}

Result<prescriptions::PartnerStockAnswer> acceptanceStock::read(const Context& ctx, const tenant::ID& pharmacy,
                                                                bool live) {
  auto config = pool_->config(ctx, pharmacy);
  if (!config) return Fail(config.error());
  // The settings come first, so a shop in another mode gets an empty answer without its adapters
  // being requested.
  if (config->Mode() != shop::Mode::kPartnerAPI) return prescriptions::PartnerStockAnswer{};
  auto bound = pool_->boundAdapters(ctx, pharmacy);
  if (!bound) return Fail(bound.error());
  const auto& [adapters, mode] = *bound;
  // The adapters carry the mode they were opened in, which can differ from the settings just read,
  // so the mode is checked again.
  if (mode != shop::Mode::kPartnerAPI || !adapters) return prescriptions::PartnerStockAnswer{};
  std::vector<inventory::CatalogProduct> products;
  if (live) {
    auto fetched = shop::LiveCatalogueStock(ctx, *adapters, pharmacy);
    if (!fetched) return Fail(fetched.error());
    products = std::move(*fetched);
  } else {
    // Without a catalogue cache the call fails rather than answering with an empty stock list.
    if (!adapters->catCache) {
      return Fail(
          apperr::New("internal.unavailable").Wrap(errors::New("app: the shop transport has no requested seam")));
    }
    auto cached = adapters->Catalog().Read(ctx, pharmacy);
    if (!cached) return Fail(cached.error());
    products = (*cached)->Products();
  }
  prescriptions::PartnerStockAnswer answer;
  answer.Available = true;
  answer.Stock.reserve(products.size());
  for (const inventory::CatalogProduct& p : products) answer.Stock.push_back(partnerStockOf(p));
  return answer;
}

// The returned function owns the inputs and reads key, fingerprint and login afresh on each call,
// so a changed value shows in the next digest. A failed read gives an error, not a digest over
// part of the data.
std::function<Result<std::string>(const Context&, const tenant::ID&)> officeDeliverySource(officeDeliveryInputs in) {
  return [in = std::move(in)](const Context& ctx, const tenant::ID& pharmacy) -> Result<std::string> {
    auto key = in.key(ctx, pharmacy);
    if (!key) return Fail(key.error());
    auto fingerprint = in.fingerprint(ctx, pharmacy);
    if (!fingerprint) return Fail(fingerprint.error());
    std::vector<std::string> parts{*fingerprint};
    // The login counts only for this provider and only when credentials are set; otherwise the
    // fingerprint is the sole part. It enters as a keyed sum of its own, so the outer sum takes in
    // hex and not the password itself.
    if (in.provider == "zerediva-interim" && in.credentials) {
      auto login = in.credentials->TelemedicineCredentials(ctx, pharmacy);
      if (!login) return Fail(login.error());
      parts.push_back(
          sourceid::Hex(sourceid::Sum(key->View(), "telemedicine", {login->Host, login->Email, login->Password})));
    }
    return sourceid::Hex(sourceid::Sum(key->View(), "office-deliveries", std::span<const std::string>(parts)));
  };
}

Result<std::vector<orders::DeliveryOption>> serverDeliveryCatalogue::DeliveryOptions(const Context& ctx,
                                                                                     const tenant::ID& tenant) {
  if (!source_) return Fail(apperr::New("internal.unavailable"));
  if (!tenant.IsPlatform()) return source_->DeliveryOptions(ctx, tenant);
  // Parsed once, on the first platform call, and reused; value() relies on the constant being a
  // valid stored tenant id.
  static const tenant::ID staging = tenant::ParseStored(servermanagement::kStagingTenant).value();
  return source_->DeliveryOptions(ctx, staging);
}

}  // namespace veltrano::app
