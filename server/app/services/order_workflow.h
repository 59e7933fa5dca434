// The pharmacy's workflow policy and intake approval applied to one partner order at a time, and what
// happens when the partner reports an order delivered: completed at once, with which mail, retried how.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "server/app/orders/intake_approvals.h"
#include "server/app/scale/wiring.h"
#include "server/internal/domain/customermail/customermail.h"
#include "server/internal/domain/orders/completion.h"
#include "server/internal/domain/stations/room_config.h"
#include "server/internal/domain/workflow/policy.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// "resource.precondition_failed" carrying reason (and status when given).
Error workflowRefusal(std::string_view reason, std::string_view status = {});

// The policy and approvals every admission reads afresh.
class policyWorkflow final : public orderWorkflow {
 public:
  policyWorkflow(std::shared_ptr<httpapi::WorkflowReader> reader, std::shared_ptr<orderIntakeApprovals> intake)
      : reader_(std::move(reader)), intake_(std::move(intake)) {}

  // "internal.unavailable" without a reader.
  Result<workflow::Policy> policy(const Context& ctx, const tenant::ID& tenant) const;
  // May the order be weighed and packed now; a pending status write does not block it.
  [[nodiscard]] Error Filling(const Context& ctx, const tenant::ID& tenant, const orders::Order& order) const;
  // May the order's working documents be printed now.
  Result<bool> Printable(const Context& ctx, const tenant::ID& tenant, const orders::Order& order) const;
  // Printable as an admission: a refusal carries no reason.
  [[nodiscard]] Error WorkingForm(const Context& ctx, const tenant::ID& tenant, const orders::Order& order) const;
  [[nodiscard]] Error advancement(const Context& ctx, const tenant::ID& tenant, bool skip,
                                  const orders::Order& order) override;
  [[nodiscard]] Error Advancement(const Context& ctx, const tenant::ID& tenant, const orders::Order& order) {
    return advancement(ctx, tenant, false, order);
  }
  [[nodiscard]] Error dispensing(const Context& ctx, const tenant::ID& tenant, orders::Status target, bool unattended,
                                 const orders::Order& order) override;

 private:
  [[nodiscard]] Error signature(const Context& ctx, const tenant::ID& tenant, const orders::Order& order) const;

  std::shared_ptr<httpapi::WorkflowReader> reader_;
  std::shared_ptr<orderIntakeApprovals> intake_;  // may be absent: no order needs a signature
};

// WorkingForm as the weighing bench's filling check, over the orders the reader finds by number.
weighingFilling workingFormCheck(std::shared_ptr<const policyWorkflow> workflow,
                                 std::shared_ptr<orders::Reader> orders);

// The key of the completion mail template when no template is chosen by identifier.
inline constexpr std::string_view kCompletionTemplateKey = "ORDER_STATUS_COMPLETE";
inline const Error kErrNoCompletionTemplate = errors::New("app: no sendable template for the completion mail");

// A template a customer may receive: within the size limits, a subject of at least 10 characters, and a
// text that still says something once markup is removed.
bool sendableTemplate(const customermail::Template& t);

struct shippedCompletionDeps {
  std::function<std::pair<orders::ShippedCompletion, Error>(const Context&, const tenant::ID&)> settings;
  std::function<Result<stations::RoomConfig>(const Context&, const tenant::ID&, stations::Room)> rooms;
  std::shared_ptr<httpapi::MailTemplateSource> templates;  // may be absent
  std::shared_ptr<orders::Reader> orders;                  // may be absent
  std::optional<log::Logger> log;
};

class shippedCompletionPolicy final : public orders::ShippedCompletionPolicy {
 public:
  explicit shippedCompletionPolicy(shippedCompletionDeps deps) : deps_(std::move(deps)) {}

  Result<std::optional<orders::WriteOptions>> FollowDelivery(const Context& ctx, const tenant::ID& tenant,
                                                             const orders::Order& order) override;
  // Only "order.status_pending", after 1 s, 2 s and 4 s.
  std::optional<time::Duration> RetryAfter(const Error& err, int attempt) override;
  void CompletionMissed(const Context& ctx, const tenant::ID& tenant, const orders::OrderNumber& number,
                        const Error& err) override;

 private:
  Result<std::string> completionTemplate(const Context& ctx, const tenant::ID& tenant, const orders::Order& order,
                                         const std::optional<stations::MailTemplates>& chosen);

  shippedCompletionDeps deps_;
};

}  // namespace veltrano::app
