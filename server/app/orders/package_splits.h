// Package splits: one position of an order dispensed in several packages. Edited until the order's
// filling protocol is filed, and applied where orders are read: the weighing orders of the filling and
// labels, and the order details.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/scale/wiring.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/domain/weighing/split.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/orderdetails.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/repository/packagesplits/packagesplits.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The current split of an order; the empty split when it has none.
class packageSplitSource {
 public:
  virtual ~packageSplitSource() = default;
  virtual Result<weighing::PackageSplit> Current(const Context& ctx, const tenant::ID& tenant,
                                                 const weighing::OrderNumber& number) = 0;
};

// The latest filed protocol record of an order; weighing::kErrNoProtocolRecord when none is filed.
using filedProtocolFunc = std::function<Result<weighing::Record>(const Context& ctx, const tenant::ID& tenant,
                                                                 const weighing::OrderNumber& number)>;

class packageSplitEditing final : public httpapi::OrderPackageSplits {
 public:
  packageSplitEditing(std::shared_ptr<repository::packagesplits::Repository> repo,
                      std::shared_ptr<weighing::OrderSource> orders, filedProtocolFunc filed,
                      std::shared_ptr<time::Clock> now)
      : repo_(std::move(repo)), orders_(std::move(orders)), filed_(std::move(filed)), now_(std::move(now)) {}

  // The split now in force, with the positions that still apply to the order.
  Result<weighing::PackageSplit> SplitPackages(const Context& ctx, const tenant::ID& tenant,
                                               const weighing::OrderNumber& number,
                                               const weighing::RequestedSplit& split,
                                               const httpapi::OrderEditor& editor) override;

 private:
  std::shared_ptr<repository::packagesplits::Repository> repo_;
  std::shared_ptr<weighing::OrderSource> orders_;
  filedProtocolFunc filed_;
  std::shared_ptr<time::Clock> now_;
};

// Every position of the order that carries packages once the split is applied, in line order.
std::vector<weighing::PositionSplit> effectivePositions(const weighing::PackageSplit& split,
                                                        const weighing::Order& order);

// The split history of the store as the split source.
std::shared_ptr<packageSplitSource> storedPackageSplits(std::shared_ptr<store::Store> store);

// The wrapped source's orders with their current split applied.
class packageSplitOrders final : public weighing::OrderSource {
 public:
  packageSplitOrders(std::shared_ptr<weighing::OrderSource> source, std::shared_ptr<packageSplitSource> splits)
      : source_(std::move(source)), splits_(std::move(splits)) {}
  Result<weighing::Order> Order(const Context& ctx, const tenant::ID& t, const weighing::OrderNumber& number) override;

 private:
  std::shared_ptr<weighing::OrderSource> source_;
  std::shared_ptr<packageSplitSource> splits_;
};

// The weighing seam: the split orders over a source, on the given store.
std::shared_ptr<weighing::OrderSource> packageSplitWeighingOrders(std::shared_ptr<store::Store> store,
                                                                  std::shared_ptr<weighing::OrderSource> inner);
// The label preview seam: the split orders over a source, on the store bound here.
std::function<std::shared_ptr<weighing::OrderSource>(std::shared_ptr<weighing::OrderSource>)> packageSplitPreviewOrders(
    std::shared_ptr<store::Store> store);

// The details with each split item's package masses in grams.
class packageSplitDetails final : public httpapi::OrderDetailsReader {
 public:
  packageSplitDetails(std::shared_ptr<httpapi::OrderDetailsReader> reader, std::shared_ptr<packageSplitSource> splits)
      : reader_(std::move(reader)), splits_(std::move(splits)) {}
  Result<httpapi::OrderDetailsView> OrderDetails(const Context& ctx, const tenant::ID& pharmacy,
                                                 const orders::OrderNumber& order) override;

 private:
  std::shared_ptr<httpapi::OrderDetailsReader> reader_;
  std::shared_ptr<packageSplitSource> splits_;
};

// The live source, else the local one for a failure other than "order unknown" while the context runs.
class fallbackWeighingOrders final : public weighing::OrderSource {
 public:
  fallbackWeighingOrders(std::shared_ptr<weighing::OrderSource> live, std::shared_ptr<weighing::OrderSource> local)
      : live_(std::move(live)), local_(std::move(local)) {}
  Result<weighing::Order> Order(const Context& ctx, const tenant::ID& t, const weighing::OrderNumber& number) override;

 private:
  std::shared_ptr<weighing::OrderSource> live_;
  std::shared_ptr<weighing::OrderSource> local_;
};

// The order source for editing: the live orders over the shop pool, the stored order details, or both
// with the fallback; none without either. Every order is admitted, as for label reprints.
std::shared_ptr<weighing::OrderSource> splitOrderSource(std::shared_ptr<weighingShopPool> pool,
                                                        std::shared_ptr<shop::LocalOrderDetails> local);

}  // namespace veltrano::app
