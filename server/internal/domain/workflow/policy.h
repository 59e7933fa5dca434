// The workflow policy of a pharmacy: which orders each work list shows and what must be settled before
// an order may be filled, handed over or shipped. Plain values only; the policy reads words and never
// the order types themselves.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/domain/workflow/facts.h"

namespace veltrano::workflow {

// A list of words. Absent (written as null) and empty (written as []) are kept apart, because stored
// documents carry both.
using List = std::optional<std::vector<std::string>>;

// Vocabularies, each in its canonical order.
inline constexpr std::array<std::string_view, 12> kOrderStatuses = {
    "new",      "confirmed", "inprocess",       "manufactured",        "pickupready",          "delivered",
    "complete", "canceled",  "onhold_feedback", "onhold_doc_feedback", "onhold_missing_goods", "onhold_other"};
inline constexpr std::array<std::string_view, 10> kOrderInboxStatuses = {
    "new",       "confirmed",       "inprocess",           "manufactured",         "pickupready",
    "delivered", "onhold_feedback", "onhold_doc_feedback", "onhold_missing_goods", "onhold_other"};
inline constexpr std::array<std::string_view, 7> kFillableStatuses = {
    "new", "confirmed", "inprocess", "onhold_feedback", "onhold_doc_feedback", "onhold_missing_goods", "onhold_other"};
inline constexpr std::array<std::string_view, 4> kDeliveryGroups = {"pickup", "machine", "shipping", "unknown"};
inline constexpr std::array<std::string_view, 3> kPaymentModes = {"settled", "open-or-settled", "any"};
inline constexpr std::array<std::string_view, 3> kPrescriptionModes = {"required", "not-required", "filling-only"};
inline constexpr std::array<std::string_view, 5> kPrescriptionInboxStatuses = {"new", "confirmed", "canceled",
                                                                               "complete", "unknown"};
inline constexpr std::array<std::string_view, 3> kPrescriptionActions = {"accept", "reject", "assign"};

inline constexpr std::string_view kGroupPickup = "pickup";
inline constexpr std::string_view kGroupMachine = "machine";
inline constexpr std::string_view kGroupShipping = "shipping";
inline constexpr std::string_view kGroupUnknown = "unknown";

inline constexpr std::string_view kPaymentSettled = "settled";
inline constexpr std::string_view kPaymentOpenOrSettled = "open-or-settled";
inline constexpr std::string_view kPaymentAny = "any";

inline constexpr std::string_view kPrescriptionRequired = "required";
inline constexpr std::string_view kPrescriptionNotRequired = "not-required";
inline constexpr std::string_view kPrescriptionFillingOnly = "filling-only";

// Why an order is blocked; callers carry these words to the interface.
inline constexpr std::string_view kReasonStatusPending = "status_pending";
inline constexpr std::string_view kReasonStatusNotAllowed = "status_not_allowed";
inline constexpr std::string_view kReasonDeliveryNotAllowed = "delivery_not_allowed";
inline constexpr std::string_view kReasonPrescriptionMissing = "prescription_missing";
inline constexpr std::string_view kReasonPaymentRequired = "payment_required";
inline constexpr std::string_view kReasonPaymentNotAllowed = "payment_not_allowed";

// The work lists that Visible answers for.
inline constexpr std::string_view kListOrderInbox = "orderInbox";
inline constexpr std::string_view kListFilling = "filling";
inline constexpr std::string_view kListPickup = "pickup";
inline constexpr std::string_view kListShipping = "shipping";

// Longest delivery key, in bytes.
inline constexpr std::size_t kMaxDeliveryKeyBytes = 128;

struct Selection {
  List Statuses;    // order status words
  List Deliveries;  // delivery groups

  static void JsonFields(json::Fields<Selection>& f);
  friend bool operator==(const Selection&, const Selection&) = default;
};

struct PrescriptionSelection {
  List Statuses;  // prescription inbox statuses
  List Actions;   // prescription actions

  static void JsonFields(json::Fields<PrescriptionSelection>& f);
  friend bool operator==(const PrescriptionSelection&, const PrescriptionSelection&) = default;
};

// One status list per delivery group. Decoding also reads the older form, one list for all groups.
struct GroupStatuses {
  List Pickup;
  List Machine;
  List Shipping;
  List Unknown;

  // The list of the named group; any other word gives the list of "unknown".
  List For(std::string_view group) const;
  // Pickup, Machine, Shipping, Unknown.
  std::array<List, 4> Lists() const;

  static void JsonFields(json::Fields<GroupStatuses>& f);
  friend bool operator==(const GroupStatuses&, const GroupStatuses&) = default;
};

Error from_json(const json::Value& j, GroupStatuses& out, json::Decoder& d);

// One payment mode per delivery group.
struct Payments {
  std::string Pickup;
  std::string Machine;
  std::string Shipping;
  std::string Unknown;

  static void JsonFields(json::Fields<Payments>& f);
  friend bool operator==(const Payments&, const Payments&) = default;
};

// One prescription mode per delivery group.
struct Prescriptions {
  std::string Pickup;
  std::string Machine;
  std::string Shipping;
  std::string Unknown;

  static void JsonFields(json::Fields<Prescriptions>& f);
  friend bool operator==(const Prescriptions&, const Prescriptions&) = default;
};

struct DeliveryStatuses {
  std::string Delivery;
  List Statuses;

  static void JsonFields(json::Fields<DeliveryStatuses>& f);
  friend bool operator==(const DeliveryStatuses&, const DeliveryStatuses&) = default;
};

struct DeliveryPayment {
  std::string Delivery;
  std::string Payment;

  static void JsonFields(json::Fields<DeliveryPayment>& f);
  friend bool operator==(const DeliveryPayment&, const DeliveryPayment&) = default;
};

struct DeliveryPrescription {
  std::string Delivery;
  std::string Prescription;

  static void JsonFields(json::Fields<DeliveryPrescription>& f);
  friend bool operator==(const DeliveryPrescription&, const DeliveryPrescription&) = default;
};

struct FillingSelection {
  GroupStatuses Statuses;
  std::optional<std::vector<DeliveryStatuses>> StatusOverrides;
  List Deliveries;
  workflow::Payments Payments;
  std::optional<std::vector<DeliveryPayment>> PaymentOverrides;
  workflow::Prescriptions Prescriptions;
  std::optional<std::vector<DeliveryPrescription>> PrescriptionOverrides;

  static void JsonFields(json::Fields<FillingSelection>& f);
  friend bool operator==(const FillingSelection&, const FillingSelection&) = default;
};

struct Policy {
  Selection OrderInbox;
  PrescriptionSelection PrescriptionInbox;
  FillingSelection Filling;
  Selection Pickup;
  Selection Shipping;

  // The statuses in which this order may be filled.
  List FillingStatuses(const Facts& facts) const;
  // Every fillable status that the policy allows for any group or override, in canonical order.
  std::vector<std::string> FillingStatusUnion() const;

  // Whether the list ("orderInbox", "filling", "pickup" or "shipping") shows the order.
  bool Visible(std::string_view list, const Facts& facts) const;
  // Why the order may not be filled; empty when nothing blocks.
  std::string_view FillingBlocker(const Facts& facts) const;
  bool FillingReady(const Facts& facts) const { return FillingBlocker(facts).empty(); }
  // Pending, a required and missing prescription and the payment rule all pass.
  bool FulfilmentEvidence(const Facts& facts) const { return fulfilmentBlocker(facts).empty(); }
  // No payment blocker; a pending status change plays no part.
  bool PaymentAdmitted(const Facts& facts) const { return paymentBlocker(facts).empty(); }
  // The prescription mode that applies to the order is "required".
  bool PrescriptionRequired(const Facts& facts) const;
  // Why the order may not take the target status word without its prescription; empty when nothing
  // blocks. An order whose mode is "required" passes here: callers check the fulfilment before they
  // advance a status.
  std::string_view DispensingBlocker(const Facts& facts, std::string_view target) const;
  // Handed over without staff: only a present prescription passes.
  std::string_view UnattendedDispensingBlocker(const Facts& facts) const;
  // Whether the prescription inbox shows a prescription in this status; a status outside the
  // vocabulary reads as "unknown".
  bool PrescriptionVisible(std::string_view status) const;
  bool PrescriptionAction(std::string_view action) const;

  static void JsonFields(json::Fields<Policy>& f);
  friend bool operator==(const Policy&, const Policy&) = default;

 private:
  std::string_view fulfilmentBlocker(const Facts& facts) const;
  std::string_view paymentBlocker(const Facts& facts) const;
  std::string_view prescriptionMode(const Facts& facts) const;
  const List& fillingStatuses(const Facts& facts) const;
};

// The built-in policy; a fresh value on every call.
Policy Defaults();

// The delivery group of an order: "machine", "pickup", "shipping" or "unknown".
std::string_view DeliveryGroup(const Facts& facts);

// The normalised key of a delivery text; empty when the text cannot be a key. An empty key never matches.
std::string DeliveryKey(std::string_view text);

// The object form of the older single status list; any other bytes are returned unchanged.
std::string UpgradeStatusesJSON(std::string_view bytes);

}  // namespace veltrano::workflow
