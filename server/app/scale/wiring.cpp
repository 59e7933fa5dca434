/*
 * Assembles the weighing bench from the integrations and its parts into the weighing routes'
 * dependencies. openBench starts from benchDeps, wraps the order sources in layers (package
 * splits, then the printed-code lookup) and hands them to the service's factory. weighingOrders
 * asks the pool for a source on each call, so a failed binding shows at the order lookup and not
 * at opening.
 */
#include "server/app/scale/wiring.h"

#include <algorithm>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {

Result<weighing::Order> weighingOrders::Order(const Context& ctx, const tenant::ID& t,
                                              const weighing::OrderNumber& number) {
  // A missing filling check refuses the order before the pool is asked; it does not count as "no
  // check needed".
  if (!filling_ || !pool_) return Fail(apperr::New("internal.unavailable"));
  auto source = pool_->WeighingOrders(ctx, t, filling_);
  if (!source) return Fail(source.error());
  return (*source)->Order(ctx, t, number);
}

Result<std::vector<weighing::OrderNumber>> codedScanOrders::Named(const Context& ctx, const tenant::ID& t,
                                                                  const weighing::OrderNumber& printed) {
  std::vector<weighing::OrderNumber> out;
  for (orders::Status status : orders::AllStatuses()) {
    auto listed = lists_->OrdersByStatus(ctx, t, status, orders::Query{});
    // The result carries no sign of a skipped list, so an empty answer can also mean that no list
    // was readable.
    if (!listed) continue;
    for (const orders::Order& o : *listed) {
      const std::string& n = o.Number.String();
      // Only the listed number is upper-cased: printed "A-1" finds "a-1", but printed "b-2" finds
      // nothing.
      if (text::ToUpper(n) != printed.String()) continue;
      auto number = weighing::ParseOrderNumber(n);
      if (number && std::find(out.begin(), out.end(), *number) == out.end()) out.push_back(*number);
    }
  }
  return out;
}

weighing::Deps benchDeps(const weighingIntegrations& in) {
  weighing::Deps deps;
  deps.Orders = std::make_shared<weighingOrders>(in.Shop, in.Filling);
  if (in.LocalOrders) deps.ScanOrders = in.LocalOrders(in.Filling);
  deps.Releases = in.Releases;
  deps.Payloads = in.Payloads;
  deps.Pan = in.Scale;
  return deps;
}

Result<openedBench> openBench(const std::shared_ptr<store::Store>& st, const weighingIntegrations& in,
                              std::shared_ptr<time::Clock> clock) {
  if (!st) return Fail(errors::New("weighing: nil store"));
  openedBench out;
  out.repository = std::make_shared<repository::weighing::Repository>(st);
  // Without a shop pool this is a success with a repository and a null service, so callers must
  // test the service.
  if (!in.Shop) return out;
  weighing::Deps deps = benchDeps(in);
  if (in.PackageSplits) {
    deps.Orders = in.PackageSplits(st, deps.Orders);
    if (deps.ScanOrders) deps.ScanOrders = in.PackageSplits(st, deps.ScanOrders);
  }
  // Outermost, so that the service receives the object with Named, while its Order calls still
  // pass through the splits.
  if (deps.ScanOrders && in.Lists) deps.ScanOrders = std::make_shared<codedScanOrders>(deps.ScanOrders, in.Lists);
  deps.Protocols = out.repository;
  deps.Clock = std::move(clock);
  auto service = weighing::Service::New(std::move(deps));
  if (!service) return Fail(service.error());
  out.service = *service;
  return out;
}

httpapi::WeighingDeps weighingDeps(const weighingParts& parts) {
  httpapi::WeighingDeps deps;
  deps.Service = parts.Service;
  deps.Tolerances = parts.Tolerances;
  deps.BlockStatusOnDeviation = parts.BlockStatusOnDeviation;
  if (parts.StaffSigner && parts.Staff)
    deps.Stations = std::make_shared<stationOperators>(parts.StaffSigner, parts.Staff);
  deps.TestMode = parts.TestMode;
  deps.DeclineDefektur = parts.DeclineDefektur;
  if (parts.Protocols) deps.Chain = std::make_shared<protocolChain>(parts.Protocols);
  if (parts.Approver) {
    deps.Reauth = parts.Approver;
    deps.Approvals = parts.Throttle;
  }
  // A new queue per call: two results never share their approvals.
  deps.Queue = std::make_shared<approvals::Queue>();
  return deps;
}

}  // namespace veltrano::app
