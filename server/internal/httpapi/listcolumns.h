// The sort columns, page limits and filter sets of the API's list routes, built once at start and
// shared by every request; and the row members those columns read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/net/url.h"
#include "base/panic.h"
#include "server/internal/domain/products/products.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/domain/weighing/record.h"
#include "server/internal/httpapi/order_details.h"
#include "server/internal/httpapi/paging/paging.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::httpapi {

// A route's default page size and the largest size it accepts.
struct pageLimits {
  std::int64_t DefaultSize;
  std::int64_t Ceiling;
};
inline constexpr pageLimits kPrescriptionPaging{10, 100};
inline constexpr pageLimits kOfficeOrderPaging{10, 100};
inline constexpr pageLimits kProtocolPaging{10, 100};
inline constexpr pageLimits kBatchPaging{50, 200};
inline constexpr pageLimits kExpiryPaging{50, 500};
inline constexpr pageLimits kProductPaging{50, 2000};
inline constexpr pageLimits kReorderPaging{50, 200};

// ---- Prescriptions ----

struct prescriptionItemView {
  std::string name;
  std::string quantity;
};

// A row of the prescription list, with the members its sorting reads.
struct prescriptionRowView {
  std::string id;
  std::string prescriptionNumber;
  std::string createdAt;
  std::string customerName;
  std::string doctorName;
  bool prepaid = false;
  std::string status;
  std::string telemediziner;
  std::string platform;
  std::vector<prescriptionItemView> items;
};

// The sum of the item quantities when there is an item and every trimmed quantity is digits with an
// optional "," or "." and more digits; nothing otherwise.
std::optional<double> prescriptionAmount(const prescriptionRowView& row);
// The quantities as written, joined by one blank.
std::string prescriptionStatedAmount(const prescriptionRowView& row);
// "platform", or "telemediziner" when it is empty.
std::string prescriptionSource(const prescriptionRowView& row);
// "new" 0, "confirmed" 1, "complete" 2, "canceled" 3, any other -1.
int prescriptionStatusRank(const prescriptionRowView& row);

const paging::Columns<prescriptionRowView>& prescriptionColumns();

// The "status" filter of the prescription list: "" or one of its words, else refused naming "status".
Result<std::string> prescriptionStatusFilter(const net::Values& query);
// Whether a row with that status stays under the filter.
bool prescriptionStatusKept(std::string_view filter, std::string_view status);

// ---- Office orders ----

struct intakeApprovalView {
  bool required = false;
  bool approved = false;
  std::string method;
  std::string signedBy;
  std::optional<response::Instant> signedAt;
  static void JsonFields(json::Fields<intakeApprovalView>& f);
};

// A row of the office order list; its sorting reads the members up to reservationStatus.
struct officeOrderRow {
  std::string orderNumber;
  std::optional<response::Instant> createdAt;
  std::string name;
  std::optional<double> value;
  std::string delivery;
  std::string deliveryLabel;
  std::string paymentStatus;
  std::string paymentAttribute;
  std::string prescriptionStatus;
  intakeApprovalView intakeApproval;
  std::string reservationStatus;

  std::string fulfillmentRoom;
  bool canProgressWithoutIntakeApproval = false;
  bool canProgress = false;
  std::string shopId;
  std::string deliveryValue;
  std::optional<std::int64_t> ageDays;
  bool statusPending = false;
  std::optional<pendingWriteView> pendingWrite;
  std::string channel;
  bool hasCustomerMessage = false;
  bool hasInternalNote = false;
  std::vector<OrderShipmentView> shipments;
  static void JsonFields(json::Fields<officeOrderRow>& f);
};

// Digit runs by value, other characters one by one with ASCII capitals as small letters, the shorter
// text first.
bool naturalLess(std::string_view a, std::string_view b);
// 0 required and not approved, 1 approved, else 2.
int officeApprovalRank(const officeOrderRow& row);
// "deliveryLabel", or "delivery" when the label is empty.
std::string officeDeliverySortKey(const officeOrderRow& row);
// "received", "billed", "paid" 0; "initiated" 1; "open", "unpaid" 2; "cancelled" 3; any other -1.
int officePaymentRank(const officeOrderRow& row);
// "received", "ok" 0; "open" 1; any other -1.
int officePrescriptionRank(const officeOrderRow& row);
// The position 1 to 12 of "reservationStatus" among the order statuses; -1 for any other text.
int officeStatusRank(const officeOrderRow& row);

const paging::Columns<officeOrderRow>& officeOrderColumns();

// The sorting of the prescription and office lists: "date" descending when a window was asked for and
// no sort was given. Their tie-break is "date" descending.
paging::Sorting windowedDefaultSorting(paging::Sorting requested, bool window);
inline constexpr std::string_view kDateTieBreak = "date";

// ---- Weighing protocols ----

// "exceeded" 0, "target-unknown" 1, "within" 2, "not-applicable" 3, any other 4.
int protocolStatusRank(const weighing::Summary& row);

const paging::Columns<weighing::Summary>& protocolColumns();

// The "release" filter of the protocol list: "", "all", "pending" or "released", else refused naming
// "release".
Result<std::string> protocolReleaseFilter(const net::Values& query);

// ---- Batch and inventory lists ----

// A sort key of a list whose comparisons its area declares, and whether the column places rows last.
struct columnKey {
  std::string_view Key;
  bool PlacedLast;
};

inline constexpr std::array<columnKey, 8> kBatchColumnKeys{{{"number", false},
                                                            {"product", false},
                                                            {"producedAt", false},
                                                            {"dates", false},
                                                            {"filling", false},
                                                            {"storage", true},
                                                            {"stock", true},
                                                            {"signedBy", true}}};
inline constexpr std::array<columnKey, 7> kExpiryColumnKeys{{{"product", false},
                                                             {"charge", false},
                                                             {"expiry", true},
                                                             {"daysLeft", true},
                                                             {"onHand", false},
                                                             {"reserved", false},
                                                             {"value", true}}};
inline constexpr std::array<columnKey, 16> kProductColumnKeys{{{"name", false},
                                                               {"pzn", false},
                                                               {"thcCbd", false},
                                                               {"orderStatus", false},
                                                               {"producer", false},
                                                               {"kind", false},
                                                               {"stock", true},
                                                               {"stockTotal", true},
                                                               {"available", true},
                                                               {"status", true},
                                                               {"price", true},
                                                               {"ekPrice", true},
                                                               {"online", false},
                                                               {"margin", true},
                                                               {"marginPercent", true},
                                                               {"shopStatus", false}}};
inline constexpr std::array<columnKey, 5> kReorderColumnKeys{
    {{"name", false}, {"available", false}, {"sold", false}, {"coverage", true}, {"suggested", false}}};

// A list's column table built from its keys in order: each key gets its comparison from less_of and,
// where the key places rows last, its placement from last_of. A key without a comparison is a
// programming fault.
template <class T, std::size_t N>
paging::Columns<T> columnsFor(const std::array<columnKey, N>& keys,
                              const std::function<std::function<bool(const T&, const T&)>(std::string_view)>& less_of,
                              const std::function<std::function<bool(const T&)>(std::string_view)>& last_of) {
  paging::Columns<T> out;
  out.reserve(N);
  for (const auto& k : keys) {
    auto less = less_of(k.Key);
    if (!less) throw Panic("httpapi: the sort column " + std::string(k.Key) + " has no comparison");
    out.push_back(paging::Column<T>{std::string(k.Key), std::move(less), k.PlacedLast ? last_of(k.Key) : nullptr});
  }
  return out;
}

// ---- Vocabularies ----

// "plausibility", "manufacture", "inspection".
std::optional<products::DocumentKind> documentKindOf(std::string_view word);
// "standard", "express".
std::optional<shipping::ServiceLevel> serviceLevelOf(std::string_view word);

// The wire names of values, in their order; an empty list for none.
template <class E, class F>
std::vector<std::string> wireNames(const std::vector<E>& values, F name_of) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(std::string(name_of(v)));
  return out;
}

}  // namespace veltrano::httpapi
