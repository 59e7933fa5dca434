/*
 * Works out which station orders the released batches cover, and opens the fulfilment used for
 * coverage. Plans lists the shelf once, translates the orders into planner input, leaves the
 * matching to PlanOrdersRespectingDeclines and translates each result back, keyed by order number.
 * openCoverage shares no state with it and only assembles the parts that NewFulfilment needs.
 */
#include "server/app/batches/batches.h"

#include "server/app/documents/filed.h"

namespace veltrano::app {
namespace {

// Grams changes unit type here without any scaling: a count of 5000 in the order becomes
// Milligrams(5000). Multiplying by 1000 would inflate the demand.
batchproduction::PlanOrder planOrderOf(const stations::Order& order) {
  batchproduction::PlanOrder out;
  out.Number = order.Number;
  out.Items.reserve(order.Items.size());
  for (const auto& item : order.Items) {
    out.Items.push_back({.Name = item.Name,
                         .PZN = item.PZN,
                         .ProductID = item.ProductID,
                         .ProductKey = item.ProductKey,
                         .Grams = batchproduction::Milligrams(item.Grams.Int())});
  }
  return out;
}

stations::BatchProductionPlan roomPlanOf(const batchproduction::OrderPlan& plan) {
  stations::BatchProductionPlan out;
  out.FullyBatchProduced = plan.Covered;
  out.Matches.reserve(plan.Matches.size());
  for (const auto& m : plan.Matches) {
    out.Matches.push_back({.BatchProductionNumber = m.Nr.String(),
                           .StorageLocation = m.StorageLocation,
                           .Name = m.Name,
                           .Packages = m.Packages,
                           .Remaining = m.Remaining});
  }
  return out;
}

}  // namespace

// A failed shelf listing or planning run fails the whole call, so a caller never gets plans for
// only some of the orders.
Result<std::map<std::string, stations::BatchProductionPlan>> batchProductionPlanner::Plans(
    const Context& ctx, const tenant::ID& pharmacy, const std::vector<stations::Order>& orders) {
  auto shelf = batches->List(ctx, pharmacy);
  if (!shelf) return Fail(shelf.error());
  std::vector<batchproduction::PlanOrder> planOrders;
  planOrders.reserve(orders.size());
  for (const auto& order : orders) planOrders.push_back(planOrderOf(order));
  // The clock is read once, so one instant applies to all orders of the call. An unset now falls
  // back to the system clock.
  const time::Time at = now ? now() : time::Now();
  auto plans =
      batchproduction::PlanOrdersRespectingDeclines(ctx, pharmacy, planOrders, *declines, *shelf, verifiers, at);
  if (!plans) return Fail(plans.error());
  std::map<std::string, stations::BatchProductionPlan> out;
  // Assignment, unlike insert, lets the last plan of a repeated number win.
  for (const auto& plan : *plans) out[plan.Number] = roomPlanOf(plan);
  return out;
}

Result<std::optional<batchproduction::Fulfilment>> openCoverage(
    std::shared_ptr<batchproduction::Ledger> ledger, std::shared_ptr<batchproduction::BatchRepository> batches,
    std::shared_ptr<weighing::ProtocolRepository> protocols, const coverageSources& coverage,
    const batchproduction::Verifiers& verifiers, std::function<time::Time()> now) {
  // Source alone decides: a Preview without it still yields none. The other arguments are not
  // touched before this return, so they may be null in that case.
  if (!coverage.Source) return std::optional<batchproduction::Fulfilment>();
  auto fulfilment = batchproduction::NewFulfilment(
      {.Shelf = std::move(batches),
       .Ledger = std::move(ledger),
       .Preview = coverage.Preview,
       .Source = coverage.Source,
       .Fillings = std::make_shared<filedFillings>(std::make_shared<journalProtocols>(std::move(protocols))),
       .Verifiers = verifiers,
       .Clock = std::make_shared<clockFunc>(std::move(now))});
  if (!fulfilment) return Fail(fulfilment.error());
  return std::optional<batchproduction::Fulfilment>(std::move(*fulfilment));
}

}  // namespace veltrano::app
