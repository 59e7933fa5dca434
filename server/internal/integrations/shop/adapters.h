// The binding of one pharmacy's shop source to the ports the domain, the HTTP layer and the
// background cycles consume. Every accessor builds its small adapter on demand and asks the source
// for its optional capabilities on every call, so a wrapped or replaced source answers for itself.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/analytics/freshness.h"
#include "server/internal/domain/inventory/catalog_cache.h"
#include "server/internal/domain/inventory/catalog_snapshot.h"
#include "server/internal/domain/orders/cancel.h"
#include "server/internal/httpapi/shopports/shopports.h"
#include "server/internal/integrations/shop/analyticsadapters.h"
#include "server/internal/integrations/shop/budget.h"
#include "server/internal/integrations/shop/catalogue.h"
#include "server/internal/integrations/shop/inventoryadapters.h"
#include "server/internal/integrations/shop/lookup.h"
#include "server/internal/integrations/shop/officecrawl.h"
#include "server/internal/integrations/shop/officeobserve.h"
#include "server/internal/integrations/shop/orderadapter.h"
#include "server/internal/integrations/shop/orderobserve.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/integrations/shop/productionadapters.h"
#include "server/internal/integrations/shop/search.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

inline const Error kErrNeedOrderSource = errors::New("shop: the pharmacy surfaces need an order source");
inline const Error kErrNeedClock = errors::New("shop: the pharmacy surfaces need a clock");

// The catalogue time to live of the adapters when none is given; the order list cache keeps a window
// of its own.
inline constexpr time::Duration kDefaultCatalogTTL = std::chrono::seconds(90);

// The earliest creation time the office crawl reads: 1 January 2018, 00:00 UTC.
const time::Time& OfficeFloor();
// The instant the demonstration data is dated from, taken once from the demo data.
const time::Time& DemoReference();

struct AdaptersInputs {
  std::shared_ptr<httpapi::OfficeOrderReader> Office;                       // may be absent
  std::shared_ptr<OrderSource> Orders;                                      // required
  std::shared_ptr<RangeSource> Range;                                       // may be absent
  std::shared_ptr<CatalogueSource> Catalogue;                               // may be absent
  std::shared_ptr<LotSource> Lots;                                          // may be absent
  std::shared_ptr<StockWriter> Writes;                                      // may be absent
  std::shared_ptr<PostageEndpoint> Postage;                                 // may be absent
  Clock Now;                                                                // required
  time::Duration CatalogueTTL{0};                                           // 90 s when 0 or less
  std::shared_ptr<const inventory::CatalogSnapshotStore> CatalogSnapshots;  // may be absent
};

// The catalogue port over a product list and the shared catalogue cache.
class catalogueAdapter final : public httpapi::Catalogue {
 public:
  catalogueAdapter(std::shared_ptr<CatalogueSource> src, std::shared_ptr<inventory::CatalogCache> cache)
      : src(std::move(src)), cache(std::move(cache)) {}
  // The cached catalogue; never loads from the source.
  Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context& ctx, const tenant::ID& pharmacy) override;
  // Loads the source's products into the cache and drops the catalogue.
  [[nodiscard]] Error refresh(const Context& ctx, const tenant::ID& pharmacy) const;

  std::shared_ptr<CatalogueSource> src;
  std::shared_ptr<inventory::CatalogCache> cache;
};

// Read-only after construction; any number of tasks may use it at once.
class Adapters {
 public:
  virtual ~Adapters() = default;

  // Absent when the source offers no such capability.
  std::shared_ptr<orders::OrderInvalidator> Invalidator() const;
  std::shared_ptr<orders::Canceller> Canceller() const;
  std::shared_ptr<shop::LocalOrderDetails> LocalOrderDetails() const;
  std::shared_ptr<OrderCoverageReader> Coverage() const;
  // The fields as given; absent when not set.
  std::shared_ptr<RangeSource> Range() const { return rangeSrc; }
  std::shared_ptr<PostageEndpoint> Postage() const { return postage; }
  // Never absent: the domain's order source over the bound source, and the office and room inboxes
  // (the office field when set).
  std::shared_ptr<OrderAdapter> Source() const;
  std::shared_ptr<httpapi::OfficeOrderReader> Office() const;
  std::shared_ptr<httpapi::RoomOrderReader> Rooms() const;
  // The stock ports. The reservations are never absent, but their source is when the order source
  // keeps no local details; the catalogue is absent without a catalogue source, the batches also
  // without lots.
  std::shared_ptr<inventory::ReservationSource> Reservations() const;
  std::shared_ptr<httpapi::Catalogue> Catalogue() const;
  std::shared_ptr<httpapi::BatchSource> Batches() const;
  // The single-order reads, never absent: live through the authoritative read, the weighing adapter
  // without a check.
  std::shared_ptr<batchproduction::OrderSource> BatchProduction() const;
  std::shared_ptr<shippinglabels::ShipmentSource> Shipments() const;
  std::shared_ptr<WeighingAdapter> Weighing() const;
  std::shared_ptr<AuthoritativeReader> Authoritative() const;
  // Never absent: the stock writes through the catalogue cache, or refused with
  // "inventory.write_unsupported" without a stock writer.
  std::shared_ptr<inventory::StockWriteService> Writes() const;
  // The recent analytics orders from the source's order snapshots, never absent (its source is
  // absent when the order source keeps none).
  std::shared_ptr<httpapi::AnalyticsOrderSnapshot> Snapshot() const;
  // The background order search over the source's order snapshots; jobs and runner must outlive it.
  std::shared_ptr<shop::Search> Search(orders::SearchJobs* jobs, sync::TaskRunner* runner) const;
  // The order search; its source is absent when the order source keeps no order snapshots.
  std::shared_ptr<httpapi::OrderLookupReader> Lookup() const;
  // The "orders" input, then "inventory" with a catalogue source; the inputs come also with an error,
  // which joins every failure.
  std::pair<std::vector<analytics::NamedFreshnessInput>, Error> Freshness(const Context& ctx,
                                                                          const tenant::ID& pharmacy) const;

  // The catalogue, then the cached order reads, each when the source offers it; the second step runs
  // also when the first failed, and the result matches the errors of both.
  [[nodiscard]] virtual Error Refresh(const Context& ctx, const tenant::ID& pharmacy) const;
  // The cached order reads over the whole history; handled false when the source cannot.
  std::pair<bool, Error> RefreshFull(const Context& ctx, const tenant::ID& pharmacy) const;
  // Absent progress and no error when the source keeps no reservation queue.
  Result<std::optional<analytics::ReservationProgress>> ReservationProgress(const Context& ctx,
                                                                            const tenant::ID& pharmacy) const;
  [[nodiscard]] Error ContinueReservations(const Context& ctx, const tenant::ID& pharmacy) const;
  // Zero progress and no error when the source runs no office crawl.
  Result<shop::OfficeCrawlProgress> OfficeCrawlProgress(const Context& ctx, const tenant::ID& pharmacy) const;
  // The source takes the order read takes into its cached picture; handled false when it cannot, and
  // the caller refreshes on its own.
  std::pair<bool, Error> RefreshOrderFrom(const Context& ctx, const tenant::ID& pharmacy, const std::string& number,
                                          const OrderReadFunc& read) const;
  // The source's complete office refresh, else its office observation refresh.
  OfficeRowsRead RefreshCompleteOfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                             const OfficeReadFunc& read) const;
  // The source publishes what read returns; without that capability read alone runs.
  OfficeRowsRead RefreshOfficeOrders(const Context& ctx, const tenant::ID& pharmacy, const OfficeReadFunc& read) const;
  // The order port over a test-mode wrapper of the bound source, owned by pharmacy.
  std::shared_ptr<OrderAdapter> TestModeSource(const tenant::ID& pharmacy) const;
  // Through the source's own coordinator when it has one; otherwise work runs through MutateOrders.
  Result<orders::StatusResult> MutateOrderStatus(const Context& ctx, const tenant::ID& pharmacy,
                                                 const orders::OrderNumber& number, orders::Status from,
                                                 orders::Status to, const orders::StatusMutationWork& work) const;
  // Under the source's mutation gate when it has one; otherwise work runs at once.
  [[nodiscard]] Error MutateOrders(const Context& ctx, const tenant::ID& pharmacy,
                                   const orders::MutationWork& work) const;

  // The shared catalogue cache.
  virtual inventory::CatalogCache& Catalog() const { return *catCache; }
  // The catalogue source's stock reader; null when the source cannot read stock (the simulator).
  virtual const StockReader* Stock() const;
  // Reloads the catalogue through the shared cache, with the partner stock joined in; nothing to do
  // without a catalogue source.
  [[nodiscard]] virtual Error RefreshCatalogue(const Context& ctx, const tenant::ID& pharmacy) const;

  // Fields, in their order; set by NewAdapters and never changed.
  std::shared_ptr<httpapi::OfficeOrderReader> office;
  std::shared_ptr<OrderSource> orders;
  std::shared_ptr<RangeSource> rangeSrc;
  std::shared_ptr<CatalogueSource> catalogue;
  std::shared_ptr<LotSource> lots;
  std::shared_ptr<StockWriter> writes;
  std::shared_ptr<PostageEndpoint> postage;
  Clock now;
  // Shared by every catalogue, batch and catalogue-write adapter built from this value.
  std::shared_ptr<inventory::CatalogCache> catCache;
};

Result<Adapters> NewAdapters(AdaptersInputs in);

// Whether err is, or wraps, the shop's or the orders domain's not-found.
bool isNotFound(const Error& err);
// The grams of an optional decimal amount; false when unset or refused by GramsFromFloat.
std::pair<inventory::Grams, bool> number64(const analytics::Num& value);

}  // namespace veltrano::shop
