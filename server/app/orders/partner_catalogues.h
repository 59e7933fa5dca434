// Partner data turned into what the domain reads: the dashboard's product catalogue read page by page
// from one catalogue state, and the digest that binds stored office data to the shop connection and
// dashboard login it was read with.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/domain/inventory/catalog.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/httpapi/shopports/shopports.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/mode.h"
#include "server/internal/integrations/telemedicine/credentials.h"
#include "server/internal/servermanagement/sharedsettings.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

inline constexpr int kDashboardCataloguePageSize = 50;
inline constexpr int kDashboardCatalogueMaxPages = 80;
inline constexpr std::size_t kDashboardCatalogueMaxRows = 4000;
inline constexpr int kDashboardCatalogueAttempts = 3;

inline const Error kErrCatalogueChanged = errors::New("app: catalogue changed during pagination");

// The inventory product of a dashboard row.
inventory::CatalogProduct inventoryProductFromDashboard(const prescriptions::CatalogProduct& row);

// The dashboard's catalogue through the prescription source; source may be absent.
class dashboardCatalogue final : public httpapi::Catalogue {
 public:
  explicit dashboardCatalogue(std::shared_ptr<prescriptions::Source> source) : source_(std::move(source)) {}
  Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context& ctx, const tenant::ID& pharmacy) override;

 private:
  struct pages {
    std::vector<inventory::CatalogProduct> rows;
    time::Time fetchedAt;
  };
  // One attempt at reading every page from one catalogue state.
  Result<pages> consistentPages(const Context& ctx, const tenant::ID& pharmacy);

  std::shared_ptr<prescriptions::Source> source_;
};

// What the acceptance stock reads of the shop pool.
class acceptancePool {
 public:
  virtual ~acceptancePool() = default;
  // The pharmacy's shop settings.
  virtual Result<shop::Config> config(const Context& ctx, const tenant::ID& pharmacy) = 0;
  // The pharmacy's bound shop adapters and the mode they were opened in.
  virtual Result<std::pair<std::shared_ptr<shop::Adapters>, shop::Mode>> boundAdapters(const Context& ctx,
                                                                                       const tenant::ID& pharmacy) = 0;
};

// The partner's stock per catalogue product for the manual prescription acceptance; it applies only to a
// shop over the partner API.
class acceptanceStock final : public prescriptions::StockSource {
 public:
  explicit acceptanceStock(std::shared_ptr<acceptancePool> pool) : pool_(std::move(pool)) {}
  Result<prescriptions::PartnerStockAnswer> PartnerStock(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<prescriptions::PartnerStockAnswer> LivePartnerStock(const Context& ctx, const tenant::ID& pharmacy) override;

 private:
  Result<prescriptions::PartnerStockAnswer> read(const Context& ctx, const tenant::ID& pharmacy, bool live);
  std::shared_ptr<acceptancePool> pool_;
};

// The partner stock entry of a catalogue product.
prescriptions::PartnerStock partnerStockOf(const inventory::CatalogProduct& product);

// The pharmacy's shop settings fingerprint as 64 lower-case hex digits, keyed as the source digests are.
using shopFingerprintFunc = std::function<Result<std::string>(const Context& ctx, const tenant::ID& pharmacy)>;
// The key of the pharmacy's stored source digests.
using sourceKeyFunc = std::function<Result<crypto::DerivedKey>(const Context& ctx, const tenant::ID& pharmacy)>;

struct officeDeliveryInputs {
  shopFingerprintFunc fingerprint;
  std::string provider;                                               // the telemedicine provider
  std::shared_ptr<const telemedicine::CredentialSource> credentials;  // may be absent
  sourceKeyFunc key;
};

// The delivery catalogue of the server's shared settings, in practice the office cache; the platform
// scope's settings offer the options of the partner's staging pharmacy.
class serverDeliveryCatalogue final : public servermanagement::DeliveryCatalogue {
 public:
  explicit serverDeliveryCatalogue(std::shared_ptr<servermanagement::DeliveryCatalogue> source)
      : source_(std::move(source)) {}
  Result<std::vector<orders::DeliveryOption>> DeliveryOptions(const Context& ctx, const tenant::ID& tenant) override;

 private:
  std::shared_ptr<servermanagement::DeliveryCatalogue> source_;
};

// The connection digest of a pharmacy's office data (hex of the keyed "office-deliveries" sum).
std::function<Result<std::string>(const Context&, const tenant::ID&)> officeDeliverySource(officeDeliveryInputs in);

}  // namespace veltrano::app
