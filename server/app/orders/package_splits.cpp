/*
 * Edits package splits and applies them to orders as they are read. An edit loads the order, then
 * decides inside the repository's Update whether the requested packages change what is in force.
 * On the reading side, wrappers fetch the current split and apply it to weighing orders or order
 * details. Positions are tied to items by their zero-based index, so item order must be kept
 * throughout. A split that cannot be read fails the answer, since an order shown unsplit would be
 * wrong without notice.
 */
#include "server/app/orders/package_splits.h"

#include <algorithm>
#include <utility>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/weighing/weighing.h"
#include "server/internal/integrations/shop/productionadapters.h"

namespace veltrano::app {

using weighing::PackageSplit;
using weighing::PositionSplit;

// Applies the split and reads the packages back from the result, so a position that Apply does not
// carry over is absent here. With packages on the first and third of three items, the lines are 0
// and 2.
std::vector<PositionSplit> effectivePositions(const PackageSplit& split, const weighing::Order& order) {
  weighing::Order applied = split.Apply(order);
  std::vector<PositionSplit> out;
  for (std::size_t i = 0; i < applied.Items.size(); ++i) {
    const weighing::Item& item = applied.Items[i];
    if (item.Packages.empty()) continue;
    out.push_back({static_cast<int>(i), item.Name, item.Target, item.Packages});
  }
  return out;
}

namespace {

// Only the explicit "no record" error permits an edit. Any other lookup error is passed on, so a
// failed lookup is not mistaken for an order whose protocol is still open.
Error checkNotFiled(const filedProtocolFunc& filed, const Context& ctx, const tenant::ID& tenant,
                    const weighing::OrderNumber& number) {
  if (!filed) return apperr::New("internal.unavailable");
  auto record = filed(ctx, tenant, number);
  if (record) return weighing::kErrSplitFiled;
  if (errors::Is(record.error(), weighing::kErrNoProtocolRecord)) return {};
  return record.error();
}

class repositorySplits final : public packageSplitSource {
 public:
  explicit repositorySplits(std::shared_ptr<store::Store> store) : repo_(std::move(store)) {}
  Result<PackageSplit> Current(const Context& ctx, const tenant::ID& tenant,
                               const weighing::OrderNumber& number) override {
    return repo_.Current(ctx, tenant, number);
  }

 private:
  repository::packagesplits::Repository repo_;
};

}  // namespace

Result<PackageSplit> packageSplitEditing::SplitPackages(const Context& ctx, const tenant::ID& tenant,
                                                        const weighing::OrderNumber& number,
                                                        const weighing::RequestedSplit& split,
                                                        const httpapi::OrderEditor& editor) {
  // The filed lookup is not tested here; checkNotFiled reports the same error when it is unset.
  if (repo_ == nullptr || orders_ == nullptr || now_ == nullptr) return Fail(apperr::New("internal.unavailable"));
  auto order = orders_->Order(ctx, tenant, number);
  if (!order) return Fail(order.error());
  // Runs as the callback of Update on the split the repository hands in; a filed protocol or a
  // faulty position makes it fail instead of returning a decision.
  auto decide = [&](const PackageSplit& current) -> Result<repository::packagesplits::Decision> {
    if (Error err = checkNotFiled(filed_, ctx, tenant, number)) return Fail(err);
    std::vector<PositionSplit> effective = effectivePositions(current, *order);
    std::vector<weighing::RequestedSplit> requested{split};
    for (const PositionSplit& p : effective) {
      if (p.Line != split.Line) requested.push_back({p.Line, p.Packages});
    }
    auto [positions, faults] = weighing::SplitPositions(requested, *order);
    if (!faults.empty()) return Fail(weighing::SplitRefusal(std::move(faults)));
    // Back to line order, which effective already has; without it the comparison below could take
    // a mere difference in order for a change.
    std::stable_sort(positions.begin(), positions.end(),
                     [](const PositionSplit& a, const PositionSplit& b) { return a.Line < b.Line; });
    // An edit that changes nothing hands back the current split, with its earlier editor and time,
    // and false in place of true.
    if (positions == effective) return repository::packagesplits::Decision{current, false};
    PackageSplit next{std::move(positions), editor.Account, editor.Name, now_->Now().UTC()};
    return repository::packagesplits::Decision{std::move(next), true};
  };
  auto current = repo_->Update(ctx, tenant, number, decide);
  if (!current) return Fail(current.error());
  // The split that comes back can be the stored one unchanged, whose positions need not all fit
  // the order as it is now.
  current->Positions = effectivePositions(*current, *order);
  return current;
}

std::shared_ptr<packageSplitSource> storedPackageSplits(std::shared_ptr<store::Store> store) {
  return std::make_shared<repositorySplits>(std::move(store));
}

Result<weighing::Order> packageSplitOrders::Order(const Context& ctx, const tenant::ID& t,
                                                  const weighing::OrderNumber& number) {
  auto order = source_->Order(ctx, t, number);
  if (!order) return order;
  auto split = splits_->Current(ctx, t, number);
  if (!split) return Fail(split.error());
  return split->Apply(*order);
}

std::shared_ptr<weighing::OrderSource> packageSplitWeighingOrders(std::shared_ptr<store::Store> store,
                                                                  std::shared_ptr<weighing::OrderSource> inner) {
  return std::make_shared<packageSplitOrders>(std::move(inner), storedPackageSplits(std::move(store)));
}

std::function<std::shared_ptr<weighing::OrderSource>(std::shared_ptr<weighing::OrderSource>)> packageSplitPreviewOrders(
    std::shared_ptr<store::Store> store) {
  // The split source is made once, when the store is bound, and shared by the orders wrapped
  // later.
  return [splits = storedPackageSplits(std::move(store))](std::shared_ptr<weighing::OrderSource> inner) {
    return std::shared_ptr<weighing::OrderSource>(std::make_shared<packageSplitOrders>(std::move(inner), splits));
  };
}

Result<httpapi::OrderDetailsView> packageSplitDetails::OrderDetails(const Context& ctx, const tenant::ID& pharmacy,
                                                                    const orders::OrderNumber& order) {
  auto view = reader_->OrderDetails(ctx, pharmacy, order);
  if (!view) return view;
  auto number = weighing::ParseOrderNumber(order.String());
  // An order number that the weighing side cannot parse has no split to look up, so the details go
  // out as read.
  if (!number) return view;
  auto split = splits_->Current(ctx, pharmacy, *number);
  if (!split) return Fail(split.error());
  if (split->Positions.empty()) return view;
  weighing::Order detailsOrder;
  detailsOrder.Number = *number;
  for (const httpapi::OrderItemView& item : view->items) {
    weighing::Item position;
    position.Name = item.name;
    if (item.amount) {
      if (auto target = weighing::MassIn(weighing::Unit::kGrams, *item.amount)) {
        position.Target = *target;
        position.TargetStated = true;
      }
    }
    // Pushed even without a usable amount, then with no stated target. Leaving the item out would
    // shift the later ones and put packages on the wrong lines.
    detailsOrder.Items.push_back(std::move(position));
  }
  weighing::Order applied = split->Apply(detailsOrder);
  for (std::size_t i = 0; i < applied.Items.size() && i < view->items.size(); ++i) {
    // Items without packages after the split keep whatever the reader had set.
    if (!applied.Items[i].Packages.empty()) view->items[i].packagesGrams = weighing::GramsOf(applied.Items[i].Packages);
  }
  return view;
}

Result<weighing::Order> fallbackWeighingOrders::Order(const Context& ctx, const tenant::ID& t,
                                                      const weighing::OrderNumber& number) {
  auto live = live_->Order(ctx, t, number);
  // An unknown order is a valid answer from the live source, not an outage, so the local source is
  // not asked. Once the context is done, the live error is returned without a further read.
  if (live || errors::Is(live.error(), weighing::kErrOrderUnknown) || ctx.Done()) return live;
  return local_->Order(ctx, t, number);
}

std::shared_ptr<weighing::OrderSource> splitOrderSource(std::shared_ptr<weighingShopPool> pool,
                                                        std::shared_ptr<shop::LocalOrderDetails> local) {
  std::shared_ptr<weighing::OrderSource> live, stored;
  if (pool != nullptr) {
    weighingFilling admitAll = [](const Context&, const tenant::ID&, const weighing::Order&) { return Error{}; };
    live = std::make_shared<weighingOrders>(std::move(pool), std::move(admitAll));
  }
  if (local != nullptr) stored = std::make_shared<shop::LocalWeighingAdapter>(std::move(local));
  // The fallback is needed only with both sources; a single one is returned bare, and with neither
  // the result is null.
  if (live && stored) return std::make_shared<fallbackWeighingOrders>(std::move(live), std::move(stored));
  return live ? live : stored;
}

}  // namespace veltrano::app
