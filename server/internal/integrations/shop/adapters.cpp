/*
 * Gives the rest of the server one set of views on a shop's order source and catalogue.
 * NewAdapters takes the parts once; later calls find out by dynamic cast what the order source can
 * do, then forward to it or fall back when it lacks that ability. Catalogue data goes from its
 * source through refresh() into a shared cache, and Snapshot reads it from there. Order changes
 * pass through the source's own coordinator if it has one, and otherwise run directly.
 */
#include "server/internal/integrations/shop/adapters.h"

#include <vector>

#include "server/internal/apperr/apperr.h"
#include "server/internal/demodata/demodata.h"
#include "server/internal/integrations/shop/cataloguewrites.h"
#include "server/internal/integrations/shop/mutationgate.h"
#include "server/internal/integrations/shop/testmode.h"

namespace veltrano::shop {
namespace {

// Null when the source does not implement Capability; otherwise the result shares ownership with
// src. Callers here either test for null or hand the pointer on as it is.
template <class Capability>
std::shared_ptr<Capability> offered(const std::shared_ptr<OrderSource>& src) {
  return std::dynamic_pointer_cast<Capability>(src);
}

}  // namespace

const time::Time& OfficeFloor() {
  static const time::Time floor = time::Date(2018, 1, 1, 0, 0, 0);
  return floor;
}

// Read once on first use, so the reference stays the same for the life of the process.
const time::Time& DemoReference() {
  static const time::Time reference = demodata::ReferenceTime();
  return reference;
}

Result<std::shared_ptr<const inventory::Catalog>> catalogueAdapter::Snapshot(const Context& ctx,
                                                                             const tenant::ID& pharmacy) {
  auto cat = cache->Read(ctx, pharmacy);
  if (!cat) return Fail(cat.error());
  return std::shared_ptr<const inventory::Catalog>(*cat);
}

Error catalogueAdapter::refresh(const Context& ctx, const tenant::ID& pharmacy) const {
  // The loader holds its own reference to the source and does not capture this, as
  // RefreshCatalogue calls refresh() on a temporary adapter.
  auto source = src;
  auto loader = [source](const Context& c, const tenant::ID& p) -> Result<inventory::CatalogPtr> {
    auto products = source->Products(c, p);
    if (!products) return Fail(products.error());
    // Stays null unless the source also reads stock; then the joined product list replaces the
    // original and the stock source travels with the catalogue.
    std::shared_ptr<const inventory::CatalogueStockSource> stock;
    if (const auto* reader = dynamic_cast<const StockReader*>(source.get())) {
      auto joined = withPartnerStock(c, p, *reader, *products);
      if (!joined) return Fail(joined.error());
      *products = std::move(joined->first);
      stock = std::make_shared<const inventory::CatalogueStockSource>(std::move(joined->second));
    }
    auto cat = inventory::NewCatalog(std::move(*products));
    if (!cat) return Fail(cat.error());
    auto built = std::make_shared<inventory::Catalog>(std::move(*cat));
    built->StockSource = std::move(stock);
    return inventory::CatalogPtr(std::move(built));
  };
  return cache->Refresh(ctx, pharmacy, loader).Err;
}

// Only the order source and the clock are required. A zero or negative TTL falls back to the
// default.
Result<Adapters> NewAdapters(AdaptersInputs in) {
  if (in.Orders == nullptr) return Fail(kErrNeedOrderSource);
  if (!in.Now) return Fail(kErrNeedClock);
  const time::Duration ttl = in.CatalogueTTL > time::Duration::zero() ? in.CatalogueTTL : kDefaultCatalogTTL;
  Adapters a;
  a.office = std::move(in.Office);
  a.orders = std::move(in.Orders);
  a.rangeSrc = std::move(in.Range);
  a.catalogue = std::move(in.Catalogue);
  a.lots = std::move(in.Lots);
  a.writes = std::move(in.Writes);
  a.postage = std::move(in.Postage);
  a.now = std::move(in.Now);
  // Uses a.now because in.Now has already been moved from.
  a.catCache = std::make_shared<inventory::CatalogCache>(a.now, ttl, std::move(in.CatalogSnapshots));
  return a;
}

std::shared_ptr<orders::OrderInvalidator> Adapters::Invalidator() const {
  return offered<orders::OrderInvalidator>(orders);
}
std::shared_ptr<orders::Canceller> Adapters::Canceller() const { return offered<orders::Canceller>(orders); }
std::shared_ptr<shop::LocalOrderDetails> Adapters::LocalOrderDetails() const {
  return offered<shop::LocalOrderDetails>(orders);
}
std::shared_ptr<OrderCoverageReader> Adapters::Coverage() const { return offered<OrderCoverageReader>(orders); }
std::shared_ptr<OrderAdapter> Adapters::Source() const { return std::make_shared<OrderAdapter>(orders); }
std::shared_ptr<httpapi::OfficeOrderReader> Adapters::Office() const {
  // A dedicated office reader wins; otherwise the order source serves the office through the same
  // adapter as Rooms().
  if (office != nullptr) return office;
  return std::make_shared<roomAdapter>(offered<OrderReader>(orders));
}
std::shared_ptr<httpapi::RoomOrderReader> Adapters::Rooms() const {
  return std::make_shared<roomAdapter>(offered<OrderReader>(orders));
}

std::shared_ptr<inventory::StockWriteService> Adapters::Writes() const {
  if (writes == nullptr) return std::make_shared<inventory::StockWriteService>(nullptr, "inventory.write_unsupported");
  // The writer gets the same cache that RefreshCatalogue fills.
  return std::make_shared<inventory::StockWriteService>(std::make_shared<catalogueMutationWriter>(writes, catCache),
                                                        "inventory.write_disabled");
}
std::shared_ptr<httpapi::AnalyticsOrderSnapshot> Adapters::Snapshot() const {
  return std::make_shared<snapshotAdapter>(offered<orderSnapshotSource>(orders));
}
std::shared_ptr<shop::Search> Adapters::Search(orders::SearchJobs* jobs, sync::TaskRunner* runner) const {
  return std::make_shared<shop::Search>(offered<orderSnapshotSource>(orders), jobs, now, runner);
}

// A borrowed pointer, valid only while the catalogue is alive. It is null without a catalogue, or
// if the catalogue does not read stock.
const StockReader* Adapters::Stock() const { return dynamic_cast<const StockReader*>(catalogue.get()); }

Error Adapters::RefreshCatalogue(const Context& ctx, const tenant::ID& pharmacy) const {
  if (catalogue == nullptr) return Error();
  return catalogueAdapter(catalogue, catCache).refresh(ctx, pharmacy);
}

// Both refreshes run even if the first fails, and their errors are joined.
Error Adapters::Refresh(const Context& ctx, const tenant::ID& pharmacy) const {
  std::vector<Error> errs;
  if (catalogue != nullptr) errs.push_back(RefreshCatalogue(ctx, pharmacy));
  if (auto refresher = offered<cachedReadRefresher>(orders))
    errs.push_back(refresher->RefreshCachedReads(ctx, pharmacy));
  return errors::Join(std::move(errs));
}

// The flag says whether the source can do a full refresh at all: false with no error means nothing
// was tried, true with an error means it was tried and failed.
std::pair<bool, Error> Adapters::RefreshFull(const Context& ctx, const tenant::ID& pharmacy) const {
  auto refresher = offered<fullArchiveRefresher>(orders);
  if (refresher == nullptr) return {false, Error()};
  auto report = refresher->RefreshOrdersWithin(ctx, pharmacy, OrderHistoryWindow{0});
  return {true, report ? Error() : report.error()};
}

Result<std::optional<analytics::ReservationProgress>> Adapters::ReservationProgress(const Context& ctx,
                                                                                    const tenant::ID& pharmacy) const {
  auto reader = offered<reservationProgressReader>(orders);
  // An empty optional means the source offers no such progress, as distinct from an error while
  // reading it.
  if (reader == nullptr) return std::optional<analytics::ReservationProgress>();
  return reader->ReservationProgress(ctx, pharmacy);
}

Result<OfficeCrawlProgress> Adapters::OfficeCrawlProgress(const Context& ctx, const tenant::ID& pharmacy) const {
  auto reader = offered<officeCrawlProgressReader>(orders);
  // Qualified with shop:: because the method of the same name hides the type here. A source
  // without this ability yields a default value, not an error.
  if (reader == nullptr) return shop::OfficeCrawlProgress{};
  return reader->OfficeCrawlProgress(ctx, pharmacy);
}

Error Adapters::ContinueReservations(const Context& ctx, const tenant::ID& pharmacy) const {
  auto continuation = offered<reservationContinuation>(orders);
  if (continuation == nullptr) return Error();
  return continuation->ContinueReservations(ctx, pharmacy);
}

std::pair<bool, Error> Adapters::RefreshOrderFrom(const Context& ctx, const tenant::ID& pharmacy,
                                                  const std::string& number, const OrderReadFunc& read) const {
  // A test-mode wrapper writes nothing, so the source inside it takes the read.
  auto observing = offered<orderObservationRefresh>(unwrapTestMode(orders));
  if (observing == nullptr) return {false, Error()};
  return {true, observing->RefreshOrderFrom(ctx, pharmacy, number, read)};
}

OfficeRowsRead Adapters::RefreshCompleteOfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                     const OfficeReadFunc& read) const {
  return refreshCompleteOfficeOrdersOf(orders, ctx, pharmacy, read);
}

OfficeRowsRead Adapters::RefreshOfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                             const OfficeReadFunc& read) const {
  return refreshOfficeOrdersOf(orders, ctx, pharmacy, read);
}

// Wraps the order source for this pharmacy in a new object on each call; orders itself is left as
// it is.
std::shared_ptr<OrderAdapter> Adapters::TestModeSource(const tenant::ID& pharmacy) const {
  return std::make_shared<OrderAdapter>(std::make_shared<testModeSource>(pharmacy, orders));
}

Result<orders::StatusResult> Adapters::MutateOrderStatus(const Context& ctx, const tenant::ID& pharmacy,
                                                         const orders::OrderNumber& number, orders::Status from,
                                                         orders::Status to,
                                                         const orders::StatusMutationWork& work) const {
  if (auto coordinator = offered<orders::OrderStatusMutationCoordinator>(orders))
    return coordinator->MutateOrderStatus(ctx, pharmacy, number, from, to, work);
  // Checked here because MutateOrders would see only the lambda below, which is non-empty even
  // when work is empty.
  if (!work) return Fail(kErrMutationCallbackMissing);
  orders::StatusResult result;
  // result is filled by reference, so the callback has to run before MutateOrders returns.
  const Error err = MutateOrders(ctx, pharmacy, [&](const Context& c) -> Error {
    auto got = work(c);
    if (!got) return got.error();
    result = std::move(*got);
    return Error();
  });
  if (err) return Fail(err);
  return result;
}

// A coordinator gets the work unchecked; without one, an empty callback is refused and any other
// runs at once on the caller's thread.
Error Adapters::MutateOrders(const Context& ctx, const tenant::ID& pharmacy, const orders::MutationWork& work) const {
  if (auto coordinator = offered<orders::OrderMutationCoordinator>(orders))
    return coordinator->MutateOrders(ctx, pharmacy, work);
  if (!work) return apperr::Internal(kErrMutationCallbackMissing);
  return work(ctx);
}

}  // namespace veltrano::shop
