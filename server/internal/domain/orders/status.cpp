/*
 * Translates the texts for order, payment and prescription status into enum values and back, sorts
 * delivery types into channels, and decides which status changes are allowed. The name tables are
 * indexed by enum value and the status classes are ranges over the same numbers, so enum, tables
 * and ranges must change together. Status texts must match exactly, while delivery types ignore
 * case. CheckTransition builds on the class functions and reports a refusal as an OrderError.
 */
#include <array>

#include "base/text.h"
#include "server/internal/domain/orders/orders.h"

namespace veltrano::orders {
namespace {

// The index is the status value, so "onhold_other" is 12. Slot 0 is empty, and the lookup skips
// it.
constexpr std::array<std::string_view, 13> kStatusNames = {
    "",
    "new",
    "confirmed",
    "inprocess",
    "manufactured",
    "pickupready",
    "delivered",
    "complete",
    "canceled",
    "onhold_feedback",
    "onhold_doc_feedback",
    "onhold_missing_goods",
    "onhold_other",
};

// Index = value; 6 is the unknown payment text and has no name.
constexpr std::array<std::string_view, 9> kPaymentNames = {
    "", "open", "received", "billed", "paid", "unpaid", "", "initiated", "cancelled",
};

constexpr std::array<std::string_view, 4> kPrescriptionNames = {"", "open", "received", "ok"};

int Value(Status s) { return static_cast<int>(s); }

// Both ends are included, and the answer depends on the numeric order of the enum.
bool Between(Status s, Status lo, Status hi) { return Value(s) >= Value(lo) && Value(s) <= Value(hi); }

// Value gets the name of the wanted status, which is empty when that status has none.
Error Refuse(std::string_view code, Status from, Status to) {
  OrderError e(code);
  e.From = from;
  e.To = to;
  e.Value = String(to);
  return e.ToError();
}

}  // namespace

// The refused text goes into the error exactly as it came, spaces and case included.
Result<Status> ParseStatus(std::string_view text) {
  const Status s = ClassifyStatus(text);
  if (s != Status::kUnrecognized) return s;
  OrderError e(kCodeStatusUnknown);
  e.Value = std::string(text);
  return Fail(e.ToError());
}

// Starts at 1 so that an empty text does not match the empty slot 0.
Status ClassifyStatus(std::string_view text) {
  for (std::size_t v = 1; v < kStatusNames.size(); ++v) {
    if (kStatusNames[v] == text) return static_cast<Status>(v);
  }
  return Status::kUnrecognized;
}

// Walks the numbers from kNew to kOnHoldOther, so the values between them must stay without gaps.
std::vector<Status> AllStatuses() {
  std::vector<Status> out;
  for (int v = Value(Status::kNew); v <= Value(Status::kOnHoldOther); ++v) out.push_back(static_cast<Status>(v));
  return out;
}

// The bounds check gives values past the table, such as 13, an empty name.
std::string String(Status s) {
  const auto v = static_cast<std::size_t>(s);
  return v < kStatusNames.size() ? std::string(kStatusNames[v]) : std::string();
}

bool IsKnown(Status s) { return Between(s, Status::kNew, Status::kOnHoldOther); }
bool IsSettable(Status s) {
  return IsKnown(s) && s != Status::kNew && s != Status::kConfirmed && s != Status::kCanceled;
}
bool IsFulfilled(Status s) { return s == Status::kDelivered || s == Status::kComplete; }
bool IsTerminal(Status s) { return s == Status::kComplete || s == Status::kCanceled; }
bool IsOnHold(Status s) { return Between(s, Status::kOnHoldFeedback, Status::kOnHoldOther); }
// An unrecognized status still reserves stock, so a status this code cannot read does not release
// goods. Delivered, complete and cancelled orders reserve none.
bool ReservesStock(Status s) {
  return Between(s, Status::kNew, Status::kPickupReady) || IsOnHold(s) || s == Status::kUnrecognized;
}
bool IntakeAdvancement(Status s) { return Between(s, Status::kInProcess, Status::kComplete); }
bool Dispenses(Status s) { return Between(s, Status::kPickupReady, Status::kComplete); }

// An empty Error means allowed. The order of the checks decides the code: 7 to 1 is refused as not
// settable, although 7 is also terminal.
Error CheckTransition(Status from, Status to) {
  if (!IsKnown(from) || !IsKnown(to)) return Refuse(kCodeStatusUnknown, from, to);
  if (!IsSettable(to)) return Refuse(kCodeStatusNotSettable, from, to);
  // A finished or cancelled order stays as it is, even when asked for its own status.
  if (IsTerminal(from)) return Refuse(kCodeTransitionInvalid, from, to);
  // Holds stand outside the forward order. Their values 9 to 12 lie above all working steps, so
  // without this rule an order on hold could not return to 3.
  if (to == from || IsOnHold(to) || IsOnHold(from)) return {};
  // Steps may be skipped but not undone: 1 to 7 passes, 4 to 3 does not.
  if (Value(to) > Value(from)) return {};
  return Refuse(kCodeTransitionInvalid, from, to);
}

PaymentStatus ParsePaymentStatus(std::string_view text) {
  for (std::size_t v = 1; v < kPaymentNames.size(); ++v) {
    // Slot 6 has no name, so an empty text must not count as a match for it.
    if (!kPaymentNames[v].empty() && kPaymentNames[v] == text) return static_cast<PaymentStatus>(v);
  }
  return PaymentStatus::kUnrecognized;
}

std::string String(PaymentStatus p) {
  const auto v = static_cast<std::size_t>(p);
  return v < kPaymentNames.size() ? std::string(kPaymentNames[v]) : std::string();
}

bool IsSettled(PaymentStatus p) {
  return p == PaymentStatus::kReceived || p == PaymentStatus::kBilled || p == PaymentStatus::kPaid;
}

PrescriptionStatus ParsePrescriptionStatus(std::string_view text) {
  for (std::size_t v = 1; v < kPrescriptionNames.size(); ++v) {
    if (kPrescriptionNames[v] == text) return static_cast<PrescriptionStatus>(v);
  }
  return PrescriptionStatus::kUnrecognized;
}

std::string String(PrescriptionStatus p) {
  const auto v = static_cast<std::size_t>(p);
  return v < kPrescriptionNames.size() ? std::string(kPrescriptionNames[v]) : std::string();
}

bool IsPresent(PrescriptionStatus p) { return p == PrescriptionStatus::kReceived || p == PrescriptionStatus::kOk; }

// Ignores case but does not trim, so " pickup" is kUnknown.
Channel ChannelOf(std::string_view delivery_type) {
  const std::string t = text::ToUpper(delivery_type);
  if (t == "PICKUP" || t == "MACHINE") return Channel::kPickup;
  if (t == "EXPRESS" || t == "DELIVERY" || t == "STANDARD" || t == "EXPRESSPLUS") return Channel::kShipping;
  return Channel::kUnknown;
}

// Every value without a case of its own gives "unknown" here, whereas String gives an empty text
// for values outside its three.
std::string WireString(Channel c) {
  switch (c) {
    case Channel::kPickup: return "pickup";
    case Channel::kShipping: return "shipping";
    default: return "unknown";
  }
}

std::string String(Channel c) {
  switch (c) {
    case Channel::kPickup: return "abholung";
    case Channel::kShipping: return "versand";
    case Channel::kUnknown: return "unbekannt";
    default: return "";
  }
}

bool IsGenericDelivery(std::string_view method) { return text::EqualFold(text::TrimSpace(method), "DELIVERY"); }

// Trims before asking for the channel, so " express " counts although ChannelOf alone would not
// know it. The generic "DELIVERY" is shipping but names no service.
bool IsParcelService(std::string_view method) {
  const std::string_view m = text::TrimSpace(method);
  return ChannelOf(m) == Channel::kShipping && !IsGenericDelivery(m);
}

}  // namespace veltrano::orders
