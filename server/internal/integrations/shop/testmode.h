// The test-mode wrapper: a pharmacy works with its real shop data while no order status at the shop
// changes. Reads and optional capabilities pass to the wrapped source; status writes are answered
// here as simulated and never sent.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/cancel.h"
#include "server/internal/integrations/shop/freshness.h"
#include "server/internal/integrations/shop/localorders.h"
#include "server/internal/integrations/shop/officecrawl.h"
#include "server/internal/integrations/shop/officeobserve.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

// Immutable; every capability is looked up on the wrapped source at each call.
class testModeSource final : public OrderSource,
                             public orders::OrderInvalidator,
                             public LocalOrderDetails,
                             public PendingLocalOrderDetails,
                             public orderSnapshotSource,
                             public cachedReadRefresher,
                             public CachedReads,
                             public completeOfficeRefresh,
                             public officeObservationRefresh,
                             public officeCrawlProgressReader,
                             public reservationContinuation,
                             public reservationProgressReader {
 public:
  testModeSource(tenant::ID owner, std::shared_ptr<OrderSource> src) : owner(std::move(owner)), src(std::move(src)) {}

  Result<shop::Order> Order(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) const override;
  Result<std::vector<shop::Order>> OrdersByStatus(const Context& ctx, const tenant::ID& pharmacy, orders::Status status,
                                                  const ListQuery& query) const override;
  // Settable targets answer Updated and Simulated without asking the wrapped source.
  Result<StatusOutcome> SetStatus(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                  const StatusWrite& write) const override;

  [[nodiscard]] Error InvalidateOrders(const Context& ctx, const tenant::ID& pharmacy) override;
  Result<shop::Order> LocalOrder(const Context& ctx, const tenant::ID& pharmacy,
                                 std::string_view number) const override;
  Result<shop::Order> LocalOrderIncludingPending(const Context& ctx, const tenant::ID& pharmacy,
                                                 std::string_view number) const override;
  Result<std::vector<shop::Order>> LocalReservationOrders(const Context& ctx,
                                                          const tenant::ID& pharmacy) const override;
  Result<std::vector<shop::Order>> OrderSnapshots(const Context& ctx, const tenant::ID& pharmacy) const override;
  [[nodiscard]] Error RefreshCachedReads(const Context& ctx, const tenant::ID& pharmacy) const override;
  // 0 and no times when the wrapped source keeps no cached reads.
  time::Duration CacheWindow() const override;
  Result<std::vector<time::Time>> FetchTimes(const Context& ctx, const tenant::ID& pharmacy) const override;
  OfficeRowsRead RefreshCompleteOfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                             const OfficeReadFunc& read) const override;
  OfficeRowsRead RefreshOfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                     const OfficeReadFunc& read) const override;
  Result<shop::OfficeCrawlProgress> OfficeCrawlProgress(const Context& ctx, const tenant::ID& pharmacy) const override;
  [[nodiscard]] Error ContinueReservations(const Context& ctx, const tenant::ID& pharmacy) const override;
  Result<std::optional<analytics::ReservationProgress>> ReservationProgress(const Context& ctx,
                                                                            const tenant::ID& pharmacy) const override;

  // Fields; set at construction and never replaced.
  tenant::ID owner;
  std::shared_ptr<OrderSource> src;
};

// The source inside a test-mode wrapper; src itself when it is none.
std::shared_ptr<OrderSource> unwrapTestMode(const std::shared_ptr<OrderSource>& src);

// The office observation refresh of src, or read alone when src publishes nothing.
OfficeRowsRead refreshOfficeOrdersOf(const std::shared_ptr<OrderSource>& src, const Context& ctx,
                                     const tenant::ID& pharmacy, const OfficeReadFunc& read);
// The complete office refresh of src, or its office observation refresh when it has none.
OfficeRowsRead refreshCompleteOfficeOrdersOf(const std::shared_ptr<OrderSource>& src, const Context& ctx,
                                             const tenant::ID& pharmacy, const OfficeReadFunc& read);

}  // namespace veltrano::shop
