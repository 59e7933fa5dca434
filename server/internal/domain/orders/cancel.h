// Cancelling orders on the partner platform: up to 20 orders of one request one after the other with a
// pause between them, one order for the write queue's cancel executor, and the route that sends a
// cancellation with a customer mail to the platform's web dashboard.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/writes.h"

namespace veltrano::orders {

// Between two cancellations of one request.
inline constexpr std::chrono::milliseconds kCancelPause{400};

struct CancelTarget {
  OrderNumber Number{};
  std::string ShopID{};  // may be empty

  friend bool operator==(const CancelTarget&, const CancelTarget&) = default;
};

// The mail fields as in WriteOptions.
struct CancelOptions {
  bool SendMail = false;
  bool SendBcc = false;
  std::string MailTemplateID{};
  std::optional<std::string> MailSubject{};
  std::optional<std::string> MailText{};

  bool Mails() const { return SendMail || SendBcc; }
  friend bool operator==(const CancelOptions&, const CancelOptions&) = default;
};

class Canceller {
 public:
  virtual ~Canceller() = default;
  [[nodiscard]] virtual Error CancelOrder(const Context& ctx, const tenant::ID& tenant, const CancelTarget& target,
                                          const CancelOptions& options) = 0;
};

// Places a cancellation in the partner write queue; a job accepted but not finished answers with the
// queue's Queued error.
class CancelQueue {
 public:
  virtual ~CancelQueue() = default;
  [[nodiscard]] virtual Error QueueCancel(const Context& ctx, const tenant::ID& tenant, const CancelTarget& target,
                                          const CancelOptions& options) = 0;
};

// Drops the pharmacy's locally cached order data.
class OrderInvalidator {
 public:
  virtual ~OrderInvalidator() = default;
  [[nodiscard]] virtual Error InvalidateOrders(const Context& ctx, const tenant::ID& tenant) = 0;
};

using MutationWork = std::function<Error(const Context& ctx)>;
using StatusMutationWork = std::function<Result<StatusResult>(const Context& ctx)>;

// Runs work under the mutation gate of the shop integration.
class OrderMutationCoordinator {
 public:
  virtual ~OrderMutationCoordinator() = default;
  [[nodiscard]] virtual Error MutateOrders(const Context& ctx, const tenant::ID& tenant, const MutationWork& work) = 0;
};

// A coordinator that offers this coordinates each order on its own.
class OrderStatusMutationCoordinator {
 public:
  virtual ~OrderStatusMutationCoordinator() = default;
  virtual Result<StatusResult> MutateOrderStatus(const Context& ctx, const tenant::ID& tenant,
                                                 const OrderNumber& number, Status from, Status to,
                                                 const StatusMutationWork& work) = 0;
};

// All optional but the canceller.
struct CancelDeps {
  std::shared_ptr<orders::Canceller> Canceller{};
  // Waits for the span or until the context ends.
  std::function<Error(const Context& ctx, time::Duration span)> Sleep{};
  std::shared_ptr<OrderInvalidator> Invalidator{};
  std::shared_ptr<CancelQueue> Queue{};
  // May also offer OrderStatusMutationCoordinator.
  std::shared_ptr<OrderMutationCoordinator> Mutations{};
  // Runs work while the requesting station holds the order's lock; refuses when another one holds it.
  std::function<Error(const Context& ctx, const OrderNumber& number, const MutationWork& work)> Hold{};
};

struct BulkCancelRequest {
  std::vector<CancelTarget> Targets{};
  bool SendMail = false;
  bool SendBcc = false;
  std::string MailTemplateID{};
  std::optional<std::string> MailSubject{};
  std::optional<std::string> MailText{};
};

struct CancelOutcome {
  OrderNumber Number{};
  bool Cancelled = false;
  Error Err{};
  bool Queued = false;  // accepted by the write queue, not finished: not a failure
  std::string JobID{};
};

struct BulkCancelResult {
  std::vector<CancelOutcome> Outcomes{};  // in the order the targets were worked
  int Cancelled = 0;
};

// Cancels the distinct orders of the request one after the other. A failing order does not stop the
// others; the outcomes recorded so far come back also when an error ends the run.
std::pair<BulkCancelResult, Error> CancelOrders(const Context& ctx, const tenant::ID& tenant, const CancelDeps& deps,
                                                const BulkCancelRequest& request);

// One immediate cancellation for the write queue's cancel executor; Queue and Hold are not used.
[[nodiscard]] Error CancelOne(const Context& ctx, const tenant::ID& tenant, const OrderNumber& number,
                              const std::string& shop_id, const CancelDeps& deps, const CancelOptions& options);

// Cancels through the partner API, or through the web dashboard when the customer is to be mailed.
class CancelRoute final : public Canceller {
 public:
  [[nodiscard]] Error CancelOrder(const Context& ctx, const tenant::ID& tenant, const CancelTarget& target,
                                  const CancelOptions& options) override;

 private:
  CancelRoute(std::shared_ptr<Canceller> authorised, std::shared_ptr<Canceller> dashboard)
      : authorised_(std::move(authorised)), dashboard_(std::move(dashboard)) {}
  friend std::shared_ptr<CancelRoute> NewCancelRoute(std::shared_ptr<Canceller>, std::shared_ptr<Canceller>);

  const std::shared_ptr<Canceller> authorised_;
  const std::shared_ptr<Canceller> dashboard_;  // may be absent
};

std::shared_ptr<CancelRoute> NewCancelRoute(std::shared_ptr<Canceller> authorised,
                                            std::shared_ptr<Canceller> dashboard);

}  // namespace veltrano::orders
