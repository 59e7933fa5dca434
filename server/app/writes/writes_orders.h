// Order status changes and cancellations as jobs of the partner write queue: the submitting side that
// the order domain sees as its source and its cancel queue, and the executors that re-read the order at
// the partner, settle uncertain earlier attempts, write and report.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/log/log.h"
#include "server/internal/domain/orders/cancel.h"
#include "server/internal/domain/orders/completion.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/orders/writes.h"
#include "server/internal/domain/zeredivawrites/service.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// Books the Defektur stock of an order that has left the pharmacy.
using fulfilledHook =
    std::function<void(const Context& ctx, const tenant::ID& tenant, const orders::OrderNumber& number)>;

struct orderStatusRequest {
  std::string Number;
  std::string To;
  std::string ShopID;
  bool SendMail = false;
  bool SendBcc = false;
  std::string MailTemplateID;
  std::optional<std::string> MailSubject;
  std::optional<std::string> MailText;
  std::map<std::string, std::string> MailValues;
  bool RequireRelease = false;
  bool SkipIntakeApproval = false;
  bool Unattended = false;
  bool Resend = false;

  static void JsonFields(json::Fields<orderStatusRequest>& f);
};

struct orderStatusResult {
  bool Updated = false;
  std::string Status;
  bool Changed = false;
  bool ViaDashboard = false;
  bool CachePending = false;
  std::string FollowedBy;
  std::string FollowUpError;
  std::string Refused;
  json::RawMessage RefusedParams;

  static void JsonFields(json::Fields<orderStatusResult>& f);
};

struct orderCancelRequest {
  std::string Number;
  std::string ShopID;
  bool SendMail = false;
  bool SendBcc = false;
  std::string MailTemplateID;
  std::optional<std::string> MailSubject;
  std::optional<std::string> MailText;

  static void JsonFields(json::Fields<orderCancelRequest>& f);
};

// The answer a status write's caller receives for the job that carried it.
Result<orders::StatusResult> statusResultOf(orders::Status target, const zeredivawrites::Job& job);

// Status writes become "order-status" jobs; reads go to the source.
class queuedOrderSource final : public orders::Source, public orders::FromOrderWriter {
 public:
  queuedOrderSource(std::shared_ptr<orders::Source> source, std::shared_ptr<zeredivawrites::Service> queue)
      : source_(std::move(source)), queue_(std::move(queue)) {}

  Result<orders::Order> Order(const Context& ctx, const tenant::ID& tenant, const orders::OrderNumber& number) override;
  Result<std::vector<orders::Order>> OrdersByStatus(const Context& ctx, const tenant::ID& tenant, orders::Status status,
                                                    const orders::Query& query) override;
  Result<orders::StatusResult> SetStatus(const Context& ctx, const tenant::ID& tenant,
                                         const orders::OrderNumber& number, orders::Status target,
                                         const orders::WriteOptions& options) override;
  Result<orders::StatusResult> SetStatusFromOrder(const Context& ctx, const tenant::ID& tenant, orders::Status target,
                                                  const orders::Order& order,
                                                  const orders::WriteOptions& options) override;
  [[nodiscard]] Error admitUnattended(const Context& ctx, const tenant::ID& tenant, orders::Status target,
                                      const orders::Order& order);

 private:
  std::shared_ptr<orders::Source> source_;
  std::shared_ptr<zeredivawrites::Service> queue_;
};

// The reads of an executor, with the conflict of a changed status reported beside the order.
class conflictCheckedOrders final : public orders::Source, public orders::FromOrderWriter {
 public:
  conflictCheckedOrders(std::shared_ptr<orders::Source> source, std::string base, orders::Status target,
                        zeredivawrites::ConflictPolicy policy)
      : source_(std::move(source)), base_(std::move(base)), target_(target), policy_(std::move(policy)) {}

  Result<orders::Order> Order(const Context& ctx, const tenant::ID& tenant, const orders::OrderNumber& number) override;
  Result<std::vector<orders::Order>> OrdersByStatus(const Context& ctx, const tenant::ID& tenant, orders::Status status,
                                                    const orders::Query& query) override;
  Result<orders::StatusResult> SetStatus(const Context& ctx, const tenant::ID& tenant,
                                         const orders::OrderNumber& number, orders::Status target,
                                         const orders::WriteOptions& options) override;
  Result<orders::StatusResult> SetStatusFromOrder(const Context& ctx, const tenant::ID& tenant, orders::Status target,
                                                  const orders::Order& order,
                                                  const orders::WriteOptions& options) override;
  // The order as the last read found it.
  const std::optional<orders::Order>& lastRead() const { return last_; }

 private:
  std::shared_ptr<orders::Source> source_;
  std::optional<orders::Order> last_;
  std::string base_;
  orders::Status target_;
  zeredivawrites::ConflictPolicy policy_;
};

// The conflict error of conflictCheckedOrders.
inline const Error kErrStatusConflict = errors::New("app: the order's status changed since the write was accepted");

class orderStatusExecutor final : public zeredivawrites::Executor {
 public:
  struct Deps {
    std::shared_ptr<orders::Source> source;  // the guarded source below the queue
    orders::ReleaseGuard releaseGuard;
    orders::LandedCompletion completeLanded;  // may be empty
    fulfilledHook fulfilled;                  // may be empty
    log::Logger logger = log::Default();
  };
  explicit orderStatusExecutor(Deps deps) : deps_(std::move(deps)) {}
  zeredivawrites::Result Run(const Context& ctx, const tenant::ID& tenant, const zeredivawrites::Job& job,
                             const zeredivawrites::ConflictPolicy& policy) override;

 private:
  Deps deps_;
};

// Cancellations become "order-cancel" jobs.
class cancelQueue final : public orders::CancelQueue {
 public:
  cancelQueue(std::shared_ptr<zeredivawrites::Service> queue, std::shared_ptr<orders::Reader> reader)
      : queue_(std::move(queue)), reader_(std::move(reader)) {}
  [[nodiscard]] Error QueueCancel(const Context& ctx, const tenant::ID& tenant, const orders::CancelTarget& target,
                                  const orders::CancelOptions& options) override;

 private:
  std::shared_ptr<zeredivawrites::Service> queue_;
  std::shared_ptr<orders::Reader> reader_;  // may be absent: no base
};

class orderCancelExecutor final : public zeredivawrites::Executor {
 public:
  orderCancelExecutor(orders::CancelDeps deps, std::shared_ptr<orders::Reader> reader);
  zeredivawrites::Result Run(const Context& ctx, const tenant::ID& tenant, const zeredivawrites::Job& job,
                             const zeredivawrites::ConflictPolicy& policy) override;

 private:
  orders::CancelDeps deps_;  // without queue and hold step
  std::shared_ptr<orders::Reader> reader_;
};

// With a queue and a canceller: registers the cancel executor and gives the dependencies with the
// cancel queue; otherwise the dependencies unchanged.
orders::CancelDeps queuedCancellations(const std::shared_ptr<zeredivawrites::Service>& queue, orders::CancelDeps deps,
                                       std::shared_ptr<orders::Reader> reader);

// With a queue: registers the status executor over source and gives the queued source; without one the
// source itself.
std::shared_ptr<orders::Source> queuedOrders(const std::shared_ptr<zeredivawrites::Service>& queue,
                                             std::shared_ptr<orders::Source> source, orderStatusExecutor::Deps deps);

}  // namespace veltrano::app
