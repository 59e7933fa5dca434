/*
 * Answers questions about a single order from its stored status, payment, prescription, channel
 * and creation time. The readiness and intake checks build on the shared helpers for intake stage
 * and fulfilment evidence, so a change to a helper shifts several answers at once. The age checks
 * take the current time from the caller, and WorkflowFacts hands the same state on as text.
 */
#include "base/json/record.h"
#include "server/internal/domain/orders/orders.h"

namespace veltrano::orders {
namespace {

constexpr std::int64_t kDayNanos = std::int64_t{24} * 3600 * 1'000'000'000;

// The statuses in which a new order is still being admitted.
bool InIntakeStage(Status s) { return s == Status::kNew || s == Status::kConfirmed || IsOnHold(s); }

// A prescription, and either pickup or a settled payment.
bool HasFulfilmentEvidence(const Order& o) {
  return IsPresent(o.Prescription) && (o.Channel == Channel::kPickup || IsSettled(o.Payment));
}

}  // namespace

std::string Order::SourceDeliveryValue() const { return DeliveryMethod.empty() ? DeliveryType : DeliveryMethod; }

bool Order::IsReady() const {
  // A pending status change blocks readiness even when everything else is in place.
  return !StatusPending && Status == orders::Status::kConfirmed && HasFulfilmentEvidence(*this);
}

bool Order::CanBatchPrint() const {
  const bool printable = Status == orders::Status::kConfirmed || Status == orders::Status::kManufactured ||
                         Status == orders::Status::kPickupReady;
  return !StatusPending && printable && HasFulfilmentEvidence(*this);
}

bool Order::IsWaitingForIntakeEvidence() const { return InIntakeStage(Status) && !HasFulfilmentEvidence(*this); }

// The strict default: a prescription is required and the payment must be settled, whereas the
// variant below leaves both decisions to its caller.
bool Order::NeedsIntakeApproval() const { return NeedsIntakeApprovalWith(true, IsSettled(Payment)); }

bool Order::NeedsIntakeApprovalWith(bool requires_prescription, bool payment_admitted) const {
  if (!InIntakeStage(Status)) return false;
  if (!payment_admitted) return false;
  if (IsPresent(Prescription)) return true;
  return !requires_prescription;
}

std::pair<std::int64_t, bool> Order::AgeDays(time::Time now) const {
  if (CreatedAt.IsZero()) return {0, false};
  const std::int64_t span = now.Sub(CreatedAt).count();  // saturating
  std::int64_t days = span / kDayNanos;
  // Division cuts toward zero, so negative spans are rounded down by hand: a creation time one
  // hour ahead gives -1 and not 0.
  if (span % kDayNanos != 0 && span < 0) --days;
  return {days, true};
}

bool Order::IsStale(time::Time now, std::int64_t days) const {
  // The range is checked before days is multiplied into nanoseconds below, which bounds that
  // product.
  if (CreatedAt.IsZero() || days < 1 || days > kMaxStaleDays) return false;
  // Strictly before, so an order exactly that many days old is not stale yet.
  return CreatedAt.Before(now - time::Duration(days * kDayNanos));
}

workflow::Facts Order::WorkflowFacts() const {
  workflow::Facts f;
  f.Status = String(Status);
  f.Payment = String(Payment);
  f.Prescription = String(Prescription);
  f.DeliveryType = SourceDeliveryValue();
  f.Channel = WireString(Channel);
  f.Pending = StatusPending;
  return f;
}

void DeliveryOption::JsonFields(json::Fields<DeliveryOption>& f) {
  f.Field("value", &DeliveryOption::Value);
  f.Field("label", &DeliveryOption::Label);
}

}  // namespace veltrano::orders
