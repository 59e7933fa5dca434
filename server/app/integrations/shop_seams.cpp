/*
 * Passes the shop calls of the domain services on to the adapters bound for one pharmacy. Each
 * call binds first and returns a bind error before any adapter is touched, so a changed
 * configuration can take effect between two calls. Parts that a shop may lack, such as the
 * catalogue, batches, ranges and local details, are checked after the bind and answered with an
 * error of their own. The background search differs: it has no return value, so its bind error
 * goes into the job.
 */
#include "server/app/integrations/shop_seams.h"

#include <string>

#include "server/app/common/tables.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/adapters.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::app {
namespace {

// Tells a bound shop without local order details apart from a failed bind, whose error keeps its
// own code.
Error snapshotCold() { return apperr::New("data.snapshot_cold"); }

}  // namespace

Result<orders::Order> shopSeams::Order(const Context& ctx, const tenant::ID& pharmacy,
                                       const orders::OrderNumber& number) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return Fail(a.error());
  return (*a)->Source()->Order(ctx, pharmacy, number);
}

Result<std::vector<orders::Order>> shopSeams::OrdersByStatus(const Context& ctx, const tenant::ID& pharmacy,
                                                             orders::Status status, const orders::Query& query) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return Fail(a.error());
  return (*a)->Source()->OrdersByStatus(ctx, pharmacy, status, query);
}

Result<orders::StatusResult> shopSeams::SetStatus(const Context& ctx, const tenant::ID& pharmacy,
                                                  const orders::OrderNumber& number, orders::Status target,
                                                  const orders::WriteOptions& options) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return Fail(a.error());
  // Asked anew for each write, after the bind. An error here stops the write, because without an
  // answer neither source can be chosen.
  auto rehearsing = pool_->rehearsing(ctx, pharmacy);
  if (!rehearsing) return Fail(rehearsing.error());
  // While the pharmacy rehearses, the write goes to a source made for this pharmacy's test mode,
  // otherwise to the ordinary one. Both take the same SetStatus call, so only the choice of source
  // differs.
  auto adapter = *rehearsing ? (*a)->TestModeSource(pharmacy) : (*a)->Source();
  return adapter->SetStatus(ctx, pharmacy, number, target, options);
}

// Returns a plain Error, so the bind error is passed on directly and not wrapped in Fail as in the
// methods that return a Result.
Error shopSeams::InvalidateOrders(const Context& ctx, const tenant::ID& pharmacy) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return a.error();
  // A null invalidator counts as success: an order source that cannot invalidate leaves the caller
  // nothing to handle.
  if (auto invalidator = (*a)->Invalidator()) return invalidator->InvalidateOrders(ctx, pharmacy);
  return Error();
}

Result<std::vector<orders::OfficeRow>> shopSeams::OfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                               const orders::OfficeFilter& filter, time::Time now) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return Fail(a.error());
  return (*a)->Office()->OfficeOrders(ctx, pharmacy, filter, now);
}

Result<std::vector<orders::OfficeRow>> shopSeams::OfficeSnapshotRows(const Context& ctx, const tenant::ID& pharmacy,
                                                                     time::Time at) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return Fail(a.error());
  // Kept in a local variable so that the bare pointers from the casts below stay valid during the
  // call.
  auto reader = (*a)->Office();
  // The reader's own unfiltered rows when it keeps them, else its office rows without a filter.
  if (auto* snapshots = dynamic_cast<officeSnapshotReader*>(reader.get()))
    return snapshots->OfficeSnapshotRows(ctx, pharmacy, at);
  // Tried second, for a partner client that was not recognised through the officeSnapshotReader
  // interface. It offers the same read under its own type.
  if (auto* partner = dynamic_cast<shop::Partner*>(reader.get())) return partner->OfficeSnapshotRows(ctx, pharmacy, at);
  // The default filter stands for no restriction, and the requested time takes the place of the
  // current one.
  return reader->OfficeOrders(ctx, pharmacy, orders::OfficeFilter{}, at);
}

Error shopSeams::InvalidateOffice(const Context& ctx, const tenant::ID& pharmacy) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  // A bind that succeeds is the whole work. No adapter is called, and the result carries no
  // adapters back.
  return a ? Error() : a.error();
}

Result<std::vector<stations::Order>> shopSeams::RoomOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                           stations::Room room,
                                                           const std::vector<orders::Status>& statuses) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return Fail(a.error());
  return (*a)->Rooms()->RoomOrders(ctx, pharmacy, room, statuses);
}

Result<inventory::Reservations> shopSeams::ReservedGrams(const Context& ctx, const tenant::ID& pharmacy) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return Fail(a.error());
  return (*a)->Reservations()->ReservedGrams(ctx, pharmacy);
}

Result<std::shared_ptr<const inventory::Catalog>> shopSeams::Snapshot(const Context& ctx, const tenant::ID& pharmacy) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return Fail(a.error());
  // Checked before use, so a shop without a catalogue gives an error and not an empty catalogue
  // that could pass for empty stock.
  auto catalogue = (*a)->Catalogue();
  if (!catalogue) return Fail(missingShopSeamError());
  return catalogue->Snapshot(ctx, pharmacy);
}

Result<std::vector<inventory::Batch>> shopSeams::Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                         const httpapi::BatchQuery& query) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return Fail(a.error());
  // As with the catalogue, an absent batch source is an error and stays distinct from a query that
  // matches no batches.
  auto batches = (*a)->Batches();
  if (!batches) return Fail(missingShopSeamError());
  return batches->Batches(ctx, pharmacy, query);
}

Error shopSeams::SetAvailability(const Context& ctx, const tenant::ID& pharmacy,
                                 const inventory::AvailabilityChange& change) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return a.error();
  return (*a)->Writes()->SetAvailability(ctx, pharmacy, change);
}

Error shopSeams::AdjustStock(const Context& ctx, const tenant::ID& pharmacy,
                             const inventory::StockAdjustment& adjustment) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return a.error();
  return (*a)->Writes()->AdjustStock(ctx, pharmacy, adjustment);
}

Result<shippinglabels::Shipment> shopSeams::Shipment(const Context& ctx, const tenant::ID& pharmacy,
                                                     const orders::OrderNumber& number) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return Fail(a.error());
  return (*a)->Shipments()->Shipment(ctx, pharmacy, number);
}

Result<std::vector<analytics::Order>> shopSeams::RecentOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                              std::int64_t limit) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return Fail(a.error());
  // This Snapshot() is the adapters' source of recent orders for the analytics. It is unrelated to
  // the Snapshot method of this class, which returns the inventory catalogue.
  return (*a)->Snapshot()->RecentOrders(ctx, pharmacy, limit);
}

Result<std::vector<analytics::Order>> shopSeams::OrdersInRange(const Context& ctx, const tenant::ID& pharmacy,
                                                               time::Time from, time::Time to) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return Fail(a.error());
  auto range = (*a)->Range();
  if (!range) return Fail(missingShopSeamError());
  // The wrapper offers the shop's range source as a source of analytics orders. It is a temporary
  // that lives until the call has returned, which is long enough because the result is returned by
  // value.
  return shop::RangeAdapter(range).OrdersInRange(ctx, pharmacy, from, to);
}

// Shared first step of the three local reads. It ends in one of three ways: the bind error,
// "data.snapshot_cold" when the adapters offer no local details, or a pointer that is not null.
Result<std::shared_ptr<shop::LocalOrderDetails>> shopSeams::local(const Context& ctx,
                                                                  const tenant::ID& pharmacy) const {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return Fail(a.error());
  auto details = (*a)->LocalOrderDetails();
  if (!details) return Fail(snapshotCold());
  return details;
}

Result<shop::Order> shopSeams::LocalOrder(const Context& ctx, const tenant::ID& pharmacy,
                                          std::string_view number) const {
  auto details = local(ctx, pharmacy);
  if (!details) return Fail(details.error());
  return (*details)->LocalOrder(ctx, pharmacy, number);
}

Result<std::vector<shop::Order>> shopSeams::LocalReservationOrders(const Context& ctx,
                                                                   const tenant::ID& pharmacy) const {
  auto details = local(ctx, pharmacy);
  if (!details) return Fail(details.error());
  // An empty list can only come from the local details themselves. Without them the caller has
  // already received the cold error.
  return (*details)->LocalReservationOrders(ctx, pharmacy);
}

Result<shop::Order> shopSeams::LocalOrderIncludingPending(const Context& ctx, const tenant::ID& pharmacy,
                                                          std::string_view number) const {
  auto details = local(ctx, pharmacy);
  if (!details) return Fail(details.error());
  // Including pending orders is an optional ability of the local details. Where it is absent, the
  // ordinary local read below answers, so callers must not rely on pending orders being found.
  if (auto* pending = dynamic_cast<const shop::PendingLocalOrderDetails*>(details->get()))
    return pending->LocalOrderIncludingPending(ctx, pharmacy, number);
  return (*details)->LocalOrder(ctx, pharmacy, number);
}

Error shopSeams::MutateOrders(const Context& ctx, const tenant::ID& pharmacy, const orders::MutationWork& work) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return a.error();
  // Handed to the adapters as a whole and not to one of their parts, so they coordinate the work
  // themselves.
  return (*a)->MutateOrders(ctx, pharmacy, work);
}

Result<batchproduction::SourceOrder> batchProductionOrders::Order(const Context& ctx, const tenant::ID& pharmacy,
                                                                  std::string_view number) {
  auto a = pool_->boundAdapters(ctx, pharmacy);
  if (!a) return Fail(a.error());
  return (*a)->BatchProduction()->Order(ctx, pharmacy, number);
}

// No context is passed in, so the adapters come from the pool's lookup that needs none. The search
// receives bare pointers to the jobs and the runner, which is why both have to outlive it.
void shopSearch::StartSearch(const tenant::ID& pharmacy, std::string_view jobID, const orders::SearchFilter& filter) {
  auto a = pool_->adapters(pharmacy);
  if (!a) {
    // Without this the job would stay open, since the caller gets no return value and learns of
    // the failure only through the job.
    jobs_->Fail(pharmacy, std::string(jobID), a.error());
    return;
  }
  (*a)->Search(jobs_.get(), runner_.get())->StartSearch(pharmacy, jobID, filter);
}

}  // namespace veltrano::app
