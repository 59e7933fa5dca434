// The weighing domain wired to the application: the bench's order sources over the shop pool with
// the workflow's filling check, the protocol repository and the weighing service.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/scale/running.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/repository/weighing/weighing.h"
#include "server/internal/store/store.h"

namespace veltrano::app {

// The workflow's filling check: refuses an order that the workflow does not admit to filling.
using weighingFilling = std::function<Error(const Context& ctx, const tenant::ID& tenant, const weighing::Order& o)>;

// The shop pool as the weighing bench reads it: the tenant's shop adapters bound, and the weighing
// adapter over them with the filling check.
class weighingShopPool {
 public:
  virtual ~weighingShopPool() = default;
  virtual Result<std::shared_ptr<weighing::OrderSource>> WeighingOrders(const Context& ctx, const tenant::ID& tenant,
                                                                        const weighingFilling& filling) = 0;
};

// What the weighing bench and service take of the integrations.
struct weighingIntegrations {
  std::shared_ptr<weighingShopPool> Shop;
  weighingFilling Filling;
  // The local scan source over the local order details with the filling check; absent without them.
  std::function<std::shared_ptr<weighing::OrderSource>(const weighingFilling&)> LocalOrders;
  // The package-split order source over a source, on the given store.
  std::function<std::shared_ptr<weighing::OrderSource>(std::shared_ptr<store::Store>,
                                                       std::shared_ptr<weighing::OrderSource>)>
      PackageSplits;
  std::shared_ptr<weighing::ReleaseSigner> Releases;
  std::shared_ptr<weighing::ReleasePayloads> Payloads;
  std::shared_ptr<runningScale> Scale;
  // The order lists the scan names the orders of a printed order code from; may be absent.
  std::shared_ptr<orders::Reader> Lists;
};

// The scan source with the names of the orders an order code of the system's own stands for, taken
// from the order lists of every status; a list that cannot be read is passed over.
class codedScanOrders final : public weighing::OrderSource, public weighing::OrderCodes {
 public:
  codedScanOrders(std::shared_ptr<weighing::OrderSource> scan, std::shared_ptr<orders::Reader> lists)
      : scan_(std::move(scan)), lists_(std::move(lists)) {}
  Result<weighing::Order> Order(const Context& ctx, const tenant::ID& t, const weighing::OrderNumber& number) override {
    return scan_->Order(ctx, t, number);
  }
  Result<std::vector<weighing::OrderNumber>> Named(const Context& ctx, const tenant::ID& t,
                                                   const weighing::OrderNumber& printed) override;

 private:
  std::shared_ptr<weighing::OrderSource> scan_;
  std::shared_ptr<orders::Reader> lists_;
};

// The authoritative orders: the shop's weighing adapter, admitted by the filling check.
class weighingOrders final : public weighing::OrderSource {
 public:
  weighingOrders(std::shared_ptr<weighingShopPool> pool, weighingFilling filling)
      : pool_(std::move(pool)), filling_(std::move(filling)) {}
  Result<weighing::Order> Order(const Context& ctx, const tenant::ID& t, const weighing::OrderNumber& number) override;

 private:
  std::shared_ptr<weighingShopPool> pool_;
  weighingFilling filling_;
};

weighing::Deps benchDeps(const weighingIntegrations& in);

struct openedBench {
  std::shared_ptr<repository::weighing::Repository> repository;
  std::shared_ptr<const weighing::Service> service;  // none without a shop pool
};
// "weighing: nil store" without a store; the service's refusals as they are.
Result<openedBench> openBench(const std::shared_ptr<store::Store>& st, const weighingIntegrations& in,
                              std::shared_ptr<time::Clock> clock);

// The protocol repository as the weighing routes' chain verifier.
class protocolChain final : public httpapi::WeighingProtocolChain {
 public:
  explicit protocolChain(std::shared_ptr<repository::weighing::Repository> repo) : repo_(std::move(repo)) {}
  const std::shared_ptr<repository::weighing::Repository>& Repository() const { return repo_; }
  Result<weighing::ChainState> VerifyProtocolChain(const Context& ctx, const tenant::ID& tenant) override {
    return repo_->VerifyProtocolChain(ctx, tenant);
  }

 private:
  std::shared_ptr<repository::weighing::Repository> repo_;
};

// What the composition root hands in for the weighing routes.
struct weighingParts {
  std::shared_ptr<const weighing::Service> Service;
  std::shared_ptr<httpapi::WeighingToleranceSource> Tolerances;
  httpapi::TenantFlag BlockStatusOnDeviation;
  std::shared_ptr<const auth::StaffSigner> StaffSigner;
  // The pharmacy's staff records, whose entries the station operator check reads.
  std::shared_ptr<httpapi::StaffRecords> Staff;
  httpapi::TenantFlag TestMode;
  // The Defektur ledger's decline operation, when a ledger is given.
  std::function<Result<bool>(const Context& ctx, const tenant::ID& tenant, std::string_view text)> DeclineDefektur;
  std::shared_ptr<repository::weighing::Repository> Protocols;
  // Set only when the integrations have a registry of accounts that may approve releases.
  std::shared_ptr<httpapi::ReleaseAuthenticator> Approver;
  std::shared_ptr<auth::Throttle> Throttle;
};

// The weighing routes' dependencies; Orders, captureDeviceID, Identify and Tickets stay for the root.
httpapi::WeighingDeps weighingDeps(const weighingParts& parts);

}  // namespace veltrano::app
