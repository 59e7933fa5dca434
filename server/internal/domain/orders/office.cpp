/*
 * Derives display texts and groups from office rows and filters row lists by them. Keep joins its
 * conditions with "and", leaving at the first one that fails, and compares the derived delivery
 * name and the payment and prescription groups rather than raw values. Both list functions run
 * Keep on each row and copy the rows that pass, so the input stays untouched. The inbox adds its
 * own status rule on top of the filter.
 */
#include "server/internal/domain/orders/office.h"

#include "base/text.h"

namespace veltrano::orders {

std::string OfficeRow::CustomerName() const {
  const std::string_view first = text::TrimSpace(FirstName);
  const std::string_view last = text::TrimSpace(LastName);
  if (first.empty()) return std::string(last);
  if (last.empty()) return std::string(first);
  std::string out(first);
  out += ' ';
  out += last;
  return out;
}

std::string OfficeRow::SearchName() const {
  std::string name = CustomerName();
  const std::string_view city = text::TrimSpace(City);
  if (name.empty()) return std::string(city);
  if (!city.empty()) {
    name += ", ";
    name += city;
  }
  return name;
}

std::string OfficeRow::DeliveryName() const {
  const std::string_view d = text::TrimSpace(Delivery);
  // The comparison is exact after trimming: " machine " is accepted, while "Express" matches
  // nothing here and is named by the channel instead.
  if (d == "pickup" || d == "express" || d == "machine" || d == "standard") return std::string(d);
  if (d == "expressplus") return "express";
  switch (Channel) {
    case orders::Channel::kPickup: return "pickup";
    case orders::Channel::kShipping: return "standard";
    default: return "unknown";
  }
}

std::string_view PaymentBucket(PaymentStatus p) {
  switch (p) {
    case PaymentStatus::kReceived:
    case PaymentStatus::kBilled:
    case PaymentStatus::kPaid: return "paid";
    // An open payment is not yet paid, so the office sees it among the unpaid ones.
    case PaymentStatus::kOpen:
    case PaymentStatus::kUnpaid: return "unpaid";
    case PaymentStatus::kInitiated: return "initiated";
    case PaymentStatus::kCancelled: return "cancelled";
    default: return "unknown";
  }
}

std::string_view PrescriptionBucket(PrescriptionStatus p) {
  switch (p) {
    case PrescriptionStatus::kReceived:
    case PrescriptionStatus::kOk: return "received";
    case PrescriptionStatus::kOpen: return "open";
    default: return "unknown";
  }
}

bool OfficeFilter::Keep(time::Time now, const OfficeRow& row) const {
  const auto status = static_cast<std::uint8_t>(Status);
  // A filter status outside 1 to 12 skips the comparison, so 13 or 200 keeps rows of every status.
  if (status >= 1 && status <= 12 && row.Status != Status) return false;
  // The group text must match exactly; "Paid" equals no group and therefore keeps no row.
  if (!Payment.empty() && PaymentBucket(row.Payment) != Payment) return false;
  if (!Prescription.empty() && PrescriptionBucket(row.Prescription) != Prescription) return false;
  if (!DeliveryValue.empty() && row.SourceDeliveryValue() != DeliveryValue) return false;
  if (!Delivery.empty() && row.DeliveryName() != Delivery) return false;
  if (MinAgeDays > 0) {
    const auto [days, known] = row.AgeDays(now);
    // An order without a creation time cannot prove its age and is dropped. Days are whole: 71
    // hours count as 2 and fail a minimum of 3, 72 hours pass.
    if (!known || days < MinAgeDays) return false;
  }
  // The trimmed view points into the lowered temporary, so it is copied into a string before that
  // temporary dies at the end of the statement.
  const std::string query(text::TrimSpace(text::ToLower(Query)));
  if (query.empty()) return true;
  const auto contains = [&](const std::string& s) { return text::ToLower(s).find(query) != std::string::npos; };
  return contains(row.Number.String()) || contains(row.SearchName()) || contains(row.CustomerName());
}

std::vector<OfficeRow> FilterOffice(std::span<const OfficeRow> rows, time::Time now, const OfficeFilter& filter) {
  std::vector<OfficeRow> out;
  for (const OfficeRow& row : rows) {
    if (filter.Keep(now, row)) out.push_back(row);
  }
  return out;
}

bool IsOfficeInboxCandidate(const OfficeRow& row) {
  const auto s = static_cast<std::uint8_t>(row.Status);
  // Leaves out 7 and 8 as well as 0 and everything above 12.
  return (s >= 1 && s <= 6) || (s >= 9 && s <= 12);
}

std::vector<OfficeRow> FilterOfficeInbox(std::span<const OfficeRow> rows, time::Time now, const OfficeFilter& filter) {
  std::vector<OfficeRow> out;
  for (const OfficeRow& row : rows) {
    // Both tests must hold, so a filter that asks for status 7 or 8 gives an empty inbox.
    if (IsOfficeInboxCandidate(row) && filter.Keep(now, row)) out.push_back(row);
  }
  return out;
}

}  // namespace veltrano::orders
