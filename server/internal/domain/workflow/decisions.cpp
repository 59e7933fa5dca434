// The questions the rest of the server asks the policy about one order or one prescription.
#include <algorithm>

#include "server/internal/domain/workflow/lists.h"
#include "server/internal/domain/workflow/policy.h"

namespace veltrano::workflow {

namespace {

// Words match exactly, so "OK" counts as no prescription.
bool PrescriptionPresent(const Facts& f) { return f.Prescription == "received" || f.Prescription == "ok"; }

bool Settled(const Facts& f) { return f.Payment == "paid" || f.Payment == "received" || f.Payment == "billed"; }

// A group other than the three named ones reads the Unknown member.
template <class PerGroup>
const std::string& MemberFor(const PerGroup& modes, std::string_view group) {
  if (group == kGroupPickup) return modes.Pickup;
  if (group == kGroupMachine) return modes.Machine;
  if (group == kGroupShipping) return modes.Shipping;
  return modes.Unknown;
}

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

// The inbox, pickup and shipping lists select by status and delivery group alone. An unset list
// shows nothing, and neither does an unknown list name.
bool Policy::Visible(std::string_view list, const Facts& facts) const {
  std::string_view group = DeliveryGroup(facts);
  auto shows = [&](const Selection& s) {
    return detail::Contains(s.Statuses, facts.Status) && detail::Contains(s.Deliveries, group);
  };
  if (list == kListOrderInbox) return shows(OrderInbox);
  if (list == kListPickup) return shows(Pickup);
  if (list == kListShipping) return shows(Shipping);
  // Shares its status and delivery lists with FillingBlocker, so an order can be listed here while
  // its prescription or payment still blocks filling.
  if (list == kListFilling) {
    return detail::Contains(fillingStatuses(facts), facts.Status) && detail::Contains(Filling.Deliveries, group);
  }
  return false;
}

// The first failing check names the reason, so a delivered order with a pending change reports
// kReasonStatusPending. An empty answer means nothing blocks filling.
std::string_view Policy::FillingBlocker(const Facts& facts) const {
  if (facts.Pending) return kReasonStatusPending;
  // Orders past filling never pass, whatever the lists say.
  if (!OneOf(kFillableStatuses, facts.Status)) return kReasonStatusNotAllowed;
  if (!detail::Contains(fillingStatuses(facts), facts.Status)) return kReasonStatusNotAllowed;
  if (!detail::Contains(Filling.Deliveries, DeliveryGroup(facts))) return kReasonDeliveryNotAllowed;
  return fulfilmentBlocker(facts);
}

// The prescription is checked before the payment, so an order that lacks both reports the
// prescription.
std::string_view Policy::fulfilmentBlocker(const Facts& facts) const {
  if (facts.Pending) return kReasonStatusPending;
  if (!PrescriptionPresent(facts) && prescriptionMode(facts) == kPrescriptionRequired) {
    return kReasonPrescriptionMissing;
  }
  return paymentBlocker(facts);
}

std::string_view Policy::paymentBlocker(const Facts& facts) const {
  std::string_view mode = MemberFor(Filling.Payments, DeliveryGroup(facts));
  // An override replaces the group's mode outright, whether it is stricter or looser.
  if (const DeliveryPayment* o = detail::FirstOverride(Filling.PaymentOverrides, DeliveryKey(facts.DeliveryType))) {
    mode = o->Payment;
  }
  if (mode == kPaymentAny) return {};
  if (mode == kPaymentSettled) return Settled(facts) ? std::string_view() : kReasonPaymentRequired;
  if (mode == kPaymentOpenOrSettled) {
    bool admitted = Settled(facts) || facts.Payment == "open" || facts.Payment == "unpaid";
    return admitted ? std::string_view() : kReasonPaymentNotAllowed;
  }
  // A mode word that matches none of the three refuses even a paid order.
  return kReasonPaymentNotAllowed;
}

// The override is applied before the machine rule, so "not-required" from either source ends as
// filling-only for a machine order.
std::string_view Policy::prescriptionMode(const Facts& facts) const {
  std::string_view group = DeliveryGroup(facts);
  std::string_view mode = MemberFor(Filling.Prescriptions, group);
  if (const DeliveryPrescription* o =
          detail::FirstOverride(Filling.PrescriptionOverrides, DeliveryKey(facts.DeliveryType))) {
    mode = o->Prescription;
  }
  // An order for the pickup machine is never dispensed without a prescription.
  if (group == kGroupMachine && mode == kPrescriptionNotRequired) return kPrescriptionFillingOnly;
  if (mode == kPrescriptionNotRequired) return kPrescriptionNotRequired;
  if (mode == kPrescriptionFillingOnly) return kPrescriptionFillingOnly;
  // An empty or unknown mode word takes the strictest reading.
  return kPrescriptionRequired;
}

bool Policy::PrescriptionRequired(const Facts& facts) const { return prescriptionMode(facts) == kPrescriptionRequired; }

std::string_view Policy::DispensingBlocker(const Facts& facts, std::string_view target) const {
  if (PrescriptionPresent(facts)) return {};
  std::string_view mode = prescriptionMode(facts);
  // No reason is added here, because in this mode fulfilmentBlocker already reports the missing
  // prescription.
  if (mode == kPrescriptionRequired) return {};
  // Without a prescription the order may be made ready for pickup, but any other target stays
  // blocked.
  if (mode == kPrescriptionNotRequired && target == "pickupready") return {};
  return kReasonPrescriptionMissing;
}

// Ignores the configured mode: without staff present, only a prescription at hand counts.
std::string_view Policy::UnattendedDispensingBlocker(const Facts& facts) const {
  return PrescriptionPresent(facts) ? std::string_view() : kReasonPrescriptionMissing;
}

bool Policy::PrescriptionVisible(std::string_view status) const {
  // A status outside the known inbox words is looked up as "unknown", so it shows only if the
  // policy lists that word.
  if (!OneOf(kPrescriptionInboxStatuses, status)) status = "unknown";
  return detail::Contains(PrescriptionInbox.Statuses, status);
}

bool Policy::PrescriptionAction(std::string_view action) const {
  return detail::Contains(PrescriptionInbox.Actions, action);
}

}  // namespace veltrano::workflow
