// Rule sets of the pharmacy's working pages: the office list and its filter, the order in which open
// orders are offered for filling, and the patient names that operators correct. Pure functions over
// values; callers pass the current time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/time/time.h"
#include "server/internal/domain/orders/orders.h"

namespace veltrano::orders {

// ---- Office list ----

// One row of the pharmacy's full order list; every judgement of the order applies to the row.
struct OfficeRow : Order {
  // The customer's name and city as the platform shows them, untrimmed.
  std::string FirstName;
  std::string LastName;
  std::string City;
  double Value = 0;
  bool ValueKnown = false;  // false when the value could not be read
  std::string Delivery;     // the dashboard's delivery label: "pickup", "express", "expressplus", ...
  std::string PaymentAttribute;
  std::vector<Shipment> Shipments;
  bool HasCustomerMessage = false;
  bool HasInternalNote = false;
  bool DetailRead = false;  // the details have been read at least once

  // The trimmed first and last name, joined by one space when both remain.
  std::string CustomerName() const;
  std::string DisplayName() const { return CustomerName(); }
  // The full name with ", " and the trimmed city when both exist, else whichever exists.
  std::string SearchName() const;
  // "pickup", "express", "machine", "standard" or "unknown".
  std::string DeliveryName() const;

  friend bool operator==(const OfficeRow&, const OfficeRow&) = default;
};

// Conditions of the office list; an empty or unset condition keeps every row.
struct OfficeFilter {
  std::string DeliveryValue;  // equals the row's SourceDeliveryValue
  // A status from 1 to 12; 0 and any value above 12 set no condition.
  orders::Status Status = orders::Status::kNone;
  std::string Payment;          // "paid", "unpaid", "initiated", "cancelled", "unknown"
  std::string Prescription;     // "received", "open", "unknown"
  std::string Delivery;         // a delivery name
  std::int64_t MinAgeDays = 0;  // whole days; 0 or less sets no condition
  std::string Query;            // searched in the number and the names, without regard to case

  bool Keep(time::Time now, const OfficeRow& row) const;

  friend bool operator==(const OfficeFilter&, const OfficeFilter&) = default;
};

// The payment and prescription groups the filter compares against.
std::string_view PaymentBucket(PaymentStatus p);
std::string_view PrescriptionBucket(PrescriptionStatus p);

// The rows that pass, in the order given.
std::vector<OfficeRow> FilterOffice(std::span<const OfficeRow> rows, time::Time now, const OfficeFilter& filter);
// Rows the office inbox shows: a known status that is neither complete nor canceled.
bool IsOfficeInboxCandidate(const OfficeRow& row);
// The inbox candidates among the rows that pass the filter, in the order given.
std::vector<OfficeRow> FilterOfficeInbox(std::span<const OfficeRow> rows, time::Time now, const OfficeFilter& filter);

// ---- Filling sequence ----

inline constexpr std::string_view kFillingOldest = "oldest";
inline constexpr std::string_view kFillingProduct = "product";

struct FillingCandidate {
  std::string Number;
  time::Time CreatedAt;               // zero when unknown
  std::vector<std::string> Products;  // equal texts name the same product

  friend bool operator==(const FillingCandidate&, const FillingCandidate&) = default;
};

// (mode, true) for exactly "product" or "oldest"; ("", false) otherwise.
std::pair<std::string, bool> ParseFillingMode(std::string_view text);
// The order numbers in filling order: oldest first (unknown times last), and in "product" mode each
// next order the one sharing the most products with the one before. Any other mode is "oldest".
std::vector<std::string> FillingSequence(std::string_view mode, std::span<const FillingCandidate> candidates);

// ---- Patient names ----

inline constexpr std::int64_t kMaxPatientNameRunes = 100;

struct PatientName {
  std::string FirstName;
  std::string LastName;

  // First and last name with one space between, without outer white space.
  std::string Full() const;
  bool IsZero() const { return FirstName.empty() && LastName.empty(); }

  friend bool operator==(const PatientName&, const PatientName&) = default;
};

struct PatientNameFault {
  std::string Field;  // "firstName" or "lastName"
  std::string Code;   // a validation code
  std::int64_t Max = 0;

  friend bool operator==(const PatientNameFault&, const PatientNameFault&) = default;
};

// The collapsed first and last name, and why they cannot be used; the names are empty when there is
// a fault.
std::tuple<std::string, std::string, std::vector<PatientNameFault>> NormalizePatientName(std::string_view first,
                                                                                         std::string_view last);

// An operator's correction of the name the platform delivered.
struct PatientNameCorrection {
  PatientName Name;
  PatientName Original;  // the platform's name when it was corrected
  std::string CorrectedBy;
  std::string CorrectedByName;
  time::Time CorrectedAt;

  bool Active() const { return !Name.IsZero(); }
  // The corrected name when active, else name.
  PatientName Apply(const PatientName& name) const { return Active() ? Name : name; }

  friend bool operator==(const PatientNameCorrection&, const PatientNameCorrection&) = default;
};

struct PatientNameState {
  PatientName Zerediva;  // as the platform delivers it now
  PatientNameCorrection Correction;

  PatientName Printed() const { return Correction.Apply(Zerediva); }

  friend bool operator==(const PatientNameState&, const PatientNameState&) = default;
};

}  // namespace veltrano::orders
