// The one way the domain services and the HTTP API reach a pharmacy's partner shop: every call binds
// the pharmacy's shop adapters through the pool and hands the call to the matching adapter.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/integrations/shop_pool.h"
#include "server/app/orders/office_cache.h"
#include "server/internal/domain/analytics/filler.h"
#include "server/internal/domain/batchproduction/fulfilment.h"
#include "server/internal/domain/inventory/stock.h"
#include "server/internal/domain/inventory/stock_writes.h"
#include "server/internal/domain/orders/cancel.h"
#include "server/internal/domain/orders/search_jobs.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/shopports/shopports.h"
#include "server/internal/integrations/shop/analyticsadapters.h"
#include "server/internal/integrations/shop/localorders.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/shippinglabels/shippinglabels.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// Keeps no state of its own; bind errors come back unchanged with empty results.
class shopSeams final : public orders::Source,
                        public orders::OrderInvalidator,
                        public httpapi::OfficeOrderReader,
                        public officeSnapshotReader,
                        public officeInvalidator,
                        public httpapi::RoomOrderReader,
                        public inventory::ReservationSource,
                        public httpapi::Catalogue,
                        public httpapi::BatchSource,
                        public inventory::StockWriter,
                        public shippinglabels::ShipmentSource,
                        public httpapi::AnalyticsOrderSnapshot,
                        public analytics::OrderRangeSource,
                        public shop::LocalOrderDetails,
                        public shop::PendingLocalOrderDetails,
                        public orders::OrderMutationCoordinator {
 public:
  // Shares ownership of the pool, so the pool lives at least as long as the seams. The pointer
  // must not be null, as the methods use it without a check.
  explicit shopSeams(std::shared_ptr<pharmacyShopPool> pool) : pool_(std::move(pool)) {}

  // Reads through the ordinary source even while the pharmacy rehearses; only SetStatus switches
  // to the test-mode source.
  Result<orders::Order> Order(const Context& ctx, const tenant::ID& pharmacy,
                              const orders::OrderNumber& number) override;
  // Status and query are passed on as given, so any limit or order in the result is the bound
  // source's doing.
  Result<std::vector<orders::Order>> OrdersByStatus(const Context& ctx, const tenant::ID& pharmacy,
                                                    orders::Status status, const orders::Query& query) override;
  // Through the test-mode source while the pharmacy's installation rehearses.
  Result<orders::StatusResult> SetStatus(const Context& ctx, const tenant::ID& pharmacy,
                                         const orders::OrderNumber& number, orders::Status target,
                                         const orders::WriteOptions& options) override;
  // Nothing happens when the order source cannot invalidate.
  [[nodiscard]] Error InvalidateOrders(const Context& ctx, const tenant::ID& pharmacy) override;

  // The caller supplies the current time, so the reader's result can be tied to a fixed clock.
  Result<std::vector<orders::OfficeRow>> OfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                      const orders::OfficeFilter& filter, time::Time now) override;
  // Unfiltered rows for the office snapshot. A reader that keeps none of its own is asked for its
  // office rows with a default filter, so callers get an answer either way.
  Result<std::vector<orders::OfficeRow>> OfficeSnapshotRows(const Context& ctx, const tenant::ID& pharmacy,
                                                            time::Time at) override;
  // Only the bind: a changed configuration gets its new adapters at once.
  [[nodiscard]] Error InvalidateOffice(const Context& ctx, const tenant::ID& pharmacy) override;
  // The room and the list of statuses reach the adapter unchanged; an empty list gets no special
  // treatment here.
  Result<std::vector<stations::Order>> RoomOrders(const Context& ctx, const tenant::ID& pharmacy, stations::Room room,
                                                  const std::vector<orders::Status>& statuses) override;

  // A failed bind comes back as an error and not as empty reservations, so a caller must not count
  // it as nothing being reserved.
  Result<inventory::Reservations> ReservedGrams(const Context& ctx, const tenant::ID& pharmacy) override;
  // The catalogue is shared and read-only: the caller keeps it alive through the pointer and
  // cannot change it. A shop that has no catalogue yields an error, not a null pointer.
  Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context& ctx, const tenant::ID& pharmacy) override;
  // Fails when the bound shop has no batch source, so an empty list means that the source was
  // asked and found nothing.
  Result<std::vector<inventory::Batch>> Batches(const Context& ctx, const tenant::ID& pharmacy,
                                                const httpapi::BatchQuery& query) override;
  // Both stock writes return only an Error, and an empty one means success. They are marked
  // nodiscard so that the compiler warns when a caller drops a failure.
  [[nodiscard]] Error SetAvailability(const Context& ctx, const tenant::ID& pharmacy,
                                      const inventory::AvailabilityChange& change) override;
  [[nodiscard]] Error AdjustStock(const Context& ctx, const tenant::ID& pharmacy,
                                  const inventory::StockAdjustment& adjustment) override;

  Result<shippinglabels::Shipment> Shipment(const Context& ctx, const tenant::ID& pharmacy,
                                            const orders::OrderNumber& number) override;
  // The limit is passed on without a check, so zero and negative values mean whatever the bound
  // adapter makes of them.
  Result<std::vector<analytics::Order>> RecentOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                     std::int64_t limit) override;
  // Fails when the shop has no range source. The bounds are handed on as they are, so whether they
  // are inclusive is settled by that source.
  Result<std::vector<analytics::Order>> OrdersInRange(const Context& ctx, const tenant::ID& pharmacy, time::Time from,
                                                      time::Time to) override;

  // "data.snapshot_cold" when the order source keeps no local details.
  Result<shop::Order> LocalOrder(const Context& ctx, const tenant::ID& pharmacy,
                                 std::string_view number) const override;
  // Const like the other local reads, as the interface asks. The bind still works because a const
  // method may call non-const methods through the pool pointer.
  Result<std::vector<shop::Order>> LocalReservationOrders(const Context& ctx,
                                                          const tenant::ID& pharmacy) const override;
  // Falls back to the plain local read when the details cannot include pending orders. A pending
  // order may therefore be reported as LocalOrder would report it.
  Result<shop::Order> LocalOrderIncludingPending(const Context& ctx, const tenant::ID& pharmacy,
                                                 std::string_view number) const override;

  // Binds like the other calls, then leaves the work to the adapters. When the bind fails, the
  // work has not been handed over.
  [[nodiscard]] Error MutateOrders(const Context& ctx, const tenant::ID& pharmacy,
                                   const orders::MutationWork& work) override;

 private:
  // Binds and checks that local details exist, so the three local reads need no null check of
  // their own.
  Result<std::shared_ptr<shop::LocalOrderDetails>> local(const Context& ctx, const tenant::ID& pharmacy) const;

  // The only member. As no adapters are stored next to it, each call works with what the pool
  // currently holds for the pharmacy.
  std::shared_ptr<pharmacyShopPool> pool_;
};

// The single-order read of batch production, through the bound adapters' authoritative read.
class batchProductionOrders final : public batchproduction::OrderSource {
 public:
  // Takes the same kind of shared pool as the seams and must not be given a null one either.
  explicit batchProductionOrders(std::shared_ptr<pharmacyShopPool> pool) : pool_(std::move(pool)) {}
  // The number is plain text here, not a parsed orders::OrderNumber, and it is passed on without
  // being checked.
  Result<batchproduction::SourceOrder> Order(const Context& ctx, const tenant::ID& pharmacy,
                                             std::string_view number) override;

 private:
  std::shared_ptr<pharmacyShopPool> pool_;
};

// The background order search of the HTTP API; jobs and runner outlive every search it starts.
class shopSearch final : public httpapi::SearchRunner {
 public:
  // All three pointers are shared, so this object keeps the jobs and the runner alive. A search
  // works with bare pointers to them, so some owner must remain until the last search has ended.
  shopSearch(std::shared_ptr<pharmacyShopPool> pool, std::shared_ptr<orders::SearchJobs> jobs,
             std::shared_ptr<sync::TaskRunner> runner)
      : pool_(std::move(pool)), jobs_(std::move(jobs)), runner_(std::move(runner)) {}
  // A bind error fails the job and starts nothing; returns at once.
  void StartSearch(const tenant::ID& pharmacy, std::string_view jobID, const orders::SearchFilter& filter) override;

 private:
  std::shared_ptr<pharmacyShopPool> pool_;
  // Also the place where a failed bind is recorded, as StartSearch itself returns nothing.
  std::shared_ptr<orders::SearchJobs> jobs_;
  std::shared_ptr<sync::TaskRunner> runner_;
};

// The pool ranges with the seams' local order details lending their lines.
class localDetailRanges final : public shop::RangeSource, public shop::RangeLocalDetails {
 public:
  // One object carries both interfaces, so whoever receives it as a range source can also reach
  // the local details. Neither pointer may be null, as both are used unchecked.
  localDetailRanges(std::shared_ptr<const shop::RangeSource> ranges, std::shared_ptr<shopSeams> seams)
      : ranges_(std::move(ranges)), seams_(std::move(seams)) {}
  // Only the ranges come from here. Nothing is merged with the local details; the two reads stay
  // independent.
  Result<std::vector<shop::Order>> OrdersInRange(const Context& ctx, const tenant::ID& pharmacy, time::Time from,
                                                 time::Time to) const override {
    return ranges_->OrdersInRange(ctx, pharmacy, from, to);
  }
  Result<shop::Order> LocalOrder(const Context& ctx, const tenant::ID& pharmacy,
                                 std::string_view number) const override {
    // Goes through the seams, so each read binds the pharmacy's shop anew. A bind error or
    // "data.snapshot_cold" comes back unchanged, and the user of the ranges has to cope with
    // orders it cannot look up locally.
    return seams_->LocalOrder(ctx, pharmacy, number);
  }

 private:
  // Held as pointer to const because the range read is const; this class cannot change the source.
  std::shared_ptr<const shop::RangeSource> ranges_;
  std::shared_ptr<shopSeams> seams_;
};

}  // namespace veltrano::app
