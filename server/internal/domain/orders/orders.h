// The vocabulary of pharmacy orders from the partner platform: order numbers, statuses and the rule
// which status may follow which, payment, prescription and channel names, judgements on an order,
// and the error of the orders domain. Pure code: callers pass the current time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/json/fwd.h"
#include "base/time/time.h"
#include "server/internal/domain/workflow/facts.h"

namespace veltrano::orders {

// Failure codes of the orders domain; each is a code of the error registry.
inline constexpr std::string_view kCodeRequired = "validation.required";
inline constexpr std::string_view kCodeMalformed = "validation.malformed";
inline constexpr std::string_view kCodeTooLong = "validation.too_long";
inline constexpr std::string_view kCodeOutOfRange = "validation.out_of_range";
inline constexpr std::string_view kCodeTooMany = "order.too_many";
inline constexpr std::string_view kCodeNotFound = "order.not_found";
inline constexpr std::string_view kCodeStatusUnknown = "order.status_unknown";
inline constexpr std::string_view kCodeStatusNotSettable = "order.status_not_settable";
inline constexpr std::string_view kCodeTransitionInvalid = "order.status_transition_invalid";
inline constexpr std::string_view kCodeSourceMismatch = "order.source_mismatch";
inline constexpr std::string_view kCodeMailUnsupported = "order.mail_unsupported";
inline constexpr std::string_view kCodeCancelUnsupported = "order.cancel_unsupported";
inline constexpr std::string_view kCodeStatusPending = "order.status_pending";
inline constexpr std::string_view kCodeStatusUnconfirmed = "order.status_unconfirmed";
inline constexpr std::string_view kCodeInternal = "internal.error";

// Longest order number, in UTF-16 code units (as the platform counts).
inline constexpr std::int64_t kMaxOrderNumberUnits = 128;
// Largest staleness bound in days: the most whole days a signed 64-bit nanosecond count holds.
inline constexpr std::int64_t kMaxStaleDays = 106751;

// Returned, possibly wrapped, by every order source that does not know an order number.
inline const Error kErrNotFound = errors::New("orders: not found");
// Marks a write that was refused before it could leave, so it cannot have been lost on the way.
inline const Error kErrWriteRefusedNotLost = errors::New("orders: the write was refused, not lost");

// ---- Order numbers ----

class OrderNumber;
Result<OrderNumber> ParseOrderNumber(std::string_view text);

// An order number as the platform shows it, without surrounding white space; the zero value is the
// empty number.
class OrderNumber {
 public:
  OrderNumber() = default;

  const std::string& String() const { return text_; }
  bool IsZero() const { return text_.empty(); }

  friend bool operator==(const OrderNumber&, const OrderNumber&) = default;
  friend auto operator<=>(const OrderNumber&, const OrderNumber&) = default;

 private:
  explicit OrderNumber(std::string text) : text_(std::move(text)) {}
  friend Result<OrderNumber> ParseOrderNumber(std::string_view text);

  std::string text_;
};

// ---- Statuses ----

// The order status; values above kUnrecognized have no name and belong to no class.
enum class Status : std::uint8_t {
  kNone = 0,
  kNew = 1,
  kConfirmed = 2,
  kInProcess = 3,
  kManufactured = 4,
  kPickupReady = 5,
  kDelivered = 6,
  kComplete = 7,
  kCanceled = 8,
  kOnHoldFeedback = 9,
  kOnHoldDocFeedback = 10,
  kOnHoldMissingGoods = 11,
  kOnHoldOther = 12,
  // A status text the platform sent that is none of the twelve; the order keeps its stock reserved.
  kUnrecognized = 13,
};

// The value whose wire name is exactly text (no trimming, no case folding); "order.status_unknown"
// with the text as Value otherwise.
Result<Status> ParseStatus(std::string_view text);
// As ParseStatus, but kUnrecognized for every other text.
Status ClassifyStatus(std::string_view text);
// The twelve known statuses, ascending.
std::vector<Status> AllStatuses();

// The wire name; empty for 0, 13 and above.
std::string String(Status s);
bool IsKnown(Status s);
// A status change may target it.
bool IsSettable(Status s);
bool IsFulfilled(Status s);
bool IsTerminal(Status s);
bool IsOnHold(Status s);
bool ReservesStock(Status s);
// Targets that move an order past intake (3 to 7).
bool IntakeAdvancement(Status s);
// Targets that hand the goods out (5 to 7).
bool Dispenses(Status s);

// Nothing when an order in from may be moved to to; otherwise an OrderError with From, To and the
// wire name of to as Value.
[[nodiscard]] Error CheckTransition(Status from, Status to);

// ---- Payment, prescription, channel ----

enum class PaymentStatus : std::uint8_t {
  kNone = 0,
  kOpen = 1,
  kReceived = 2,
  kBilled = 3,
  kPaid = 4,
  kUnpaid = 5,
  kUnrecognized = 6,  // a payment text the system does not know
  kInitiated = 7,
  kCancelled = 8,
};
PaymentStatus ParsePaymentStatus(std::string_view text);
// The name; empty for 0, 6 and unknown values.
std::string String(PaymentStatus p);
bool IsSettled(PaymentStatus p);

enum class PrescriptionStatus : std::uint8_t {
  kNone = 0,
  kOpen = 1,
  kReceived = 2,
  kOk = 3,
  kUnrecognized = 4,  // a prescription text the system does not know
};
PrescriptionStatus ParsePrescriptionStatus(std::string_view text);
std::string String(PrescriptionStatus p);
bool IsPresent(PrescriptionStatus p);

enum class Channel : std::uint8_t {
  kNone = 0,
  kPickup = 1,
  kShipping = 2,
  kUnknown = 3,
};
// The platform's delivery type, upper-cased without trimming.
Channel ChannelOf(std::string_view delivery_type);
// "pickup", "shipping", "unknown" (also for values outside the three).
std::string WireString(Channel c);
// "abholung", "versand", "unbekannt"; empty for values outside the three.
std::string String(Channel c);

// The method is the platform's generic "DELIVERY" (any case, surrounding white space ignored).
bool IsGenericDelivery(std::string_view method);
// A shipping method of a parcel service: express, standard or express plus in any case.
bool IsParcelService(std::string_view method);

// ---- The order ----

struct Order {
  OrderNumber Number;
  std::string ShopID;  // the platform's own record identifier; may be empty
  // Derived from the intake evidence; an intake approval is filed under number and fingerprint.
  std::string IntakeFingerprint;
  bool StatusPending = false;  // a status change is on its way and not yet confirmed
  orders::Status Status = orders::Status::kNone;
  PaymentStatus Payment = PaymentStatus::kNone;
  PrescriptionStatus Prescription = PrescriptionStatus::kNone;
  orders::Channel Channel = orders::Channel::kNone;
  std::string DeliveryMethod;  // the carrier's method as the platform names it; may be empty
  std::string DeliveryType;    // "PICKUP", "EXPRESS", ... as the platform writes them
  time::Time CreatedAt;        // zero when unknown

  // DeliveryMethod when set, else DeliveryType.
  std::string SourceDeliveryValue() const;
  // Confirmed, no change pending, and fulfilment evidence.
  bool IsReady() const;
  // Confirmed, manufactured or ready for pickup, no change pending, and fulfilment evidence.
  bool CanBatchPrint() const;
  bool IsWaitingForIntakeEvidence() const;
  bool NeedsIntakeApproval() const;
  // The same judgement under a pharmacy's policy: whether it requires a prescription, and whether it
  // admits the order's payment.
  bool NeedsIntakeApprovalWith(bool requires_prescription, bool payment_admitted) const;
  // Whole days since CreatedAt, rounded toward minus infinity, and whether CreatedAt is known.
  std::pair<std::int64_t, bool> AgeDays(time::Time now) const;
  // Placed strictly before now minus days; false for every bound outside 1..kMaxStaleDays.
  bool IsStale(time::Time now, std::int64_t days) const;
  workflow::Facts WorkflowFacts() const;

  friend bool operator==(const Order&, const Order&) = default;
};

struct Shipment {
  std::string Tracking;
  std::string Carrier;

  friend bool operator==(const Shipment&, const Shipment&) = default;
};

// One choice of the delivery filter of the office list.
struct DeliveryOption {
  std::string Value;
  std::string Label;

  static void JsonFields(json::Fields<DeliveryOption>& f);
  friend bool operator==(const DeliveryOption&, const DeliveryOption&) = default;
};

// The intake-approval state of one order.
struct IntakeApproval {
  bool Required = false;
  bool Approved = false;
  std::string SignedBy;
  time::Time SignedAt;
  std::string Method;

  friend bool operator==(const IntakeApproval&, const IntakeApproval&) = default;
};

// Narrows a list read by status.
struct Query {
  time::Time UpdatedSince;
  int Limit = 0;

  friend bool operator==(const Query&, const Query&) = default;
};

// ---- The error of the orders domain ----

class OrderError final : public ErrorNode {
 public:
  std::string Code;
  Status From = Status::kNone;
  Status To = Status::kNone;
  std::string Value;
  std::int64_t Limit = 0;
  std::int64_t Count = 0;
  veltrano::Error Cause;

  OrderError() = default;
  explicit OrderError(std::string_view code) : Code(code) {}

  // An error holding a copy of this record.
  veltrano::Error ToError() const;

  std::string Message() const override;
  std::string TypeName() const override { return "*orders.OrderError"; }
  std::vector<veltrano::Error> Causes() const override;
};

}  // namespace veltrano::orders
