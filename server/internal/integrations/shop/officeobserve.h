// Office rows observed outside the partner's listing, merged into the cached order lists and the
// reservation queue; and the complete office refresh that replaces both caches with the office.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/integrations/shop/deliverymethods.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/snapshots.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

// The rows an office read produced, with its error; the rows stand also beside an error.
struct OfficeRowsRead {
  std::vector<orders::OfficeRow> Rows;
  Error Err;
};
// The caller's office read: reads the office rows and stores them as the office inbox.
using OfficeReadFunc = std::function<OfficeRowsRead(const Context&)>;

// A source that publishes the rows of an office read into its cached order picture.
class officeObservationRefresh {
 public:
  virtual ~officeObservationRefresh() = default;
  virtual OfficeRowsRead RefreshOfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                             const OfficeReadFunc& read) const = 0;
};

// A source whose office read can cover the complete office and replace both caches with it.
class completeOfficeRefresh {
 public:
  virtual ~completeOfficeRefresh() = default;
  virtual OfficeRowsRead RefreshCompleteOfficeOrders(const Context& ctx, const tenant::ID& pharmacy,
                                                     const OfficeReadFunc& read) const = 0;
};

// "internal.error" around kErrLocalSnapshotInvalid: every merge conflict of a publication.
Error officeSnapshotInvalid();

// The working set of one observation publication: the merged order of each number, and the numbers in
// the order each first entered.
struct officeMerge {
  std::unordered_map<std::string, Order> byNumber;
  std::vector<std::string> numbers;

  // One cached list; a number listed before is kept once, where it was first listed, with the later
  // listing's fields, when the observations vouch for it.
  [[nodiscard]] Error addListing(const std::vector<Order>& orders, const std::vector<orders::OfficeRow>& observations);
  // The snapshot's orders and then its queue's; held detail fields fill orders read no later.
  [[nodiscard]] Error overlayDetails(const OrderDetailSnapshot& snapshot);
  [[nodiscard]] Error applyObservations(const std::vector<orders::OfficeRow>& observations);
  // The twelve lists and the new queue: the old queue's members still open first, then the other
  // open orders in first-seen order.
  Result<std::pair<StatusLists, ReservationQueueSnapshot>> listingsAndQueue(
      const std::optional<ReservationQueueSnapshot>& pending, time::Time fetchedAt) const;
};

// Whether two cached copies of one number may be taken as one order.
bool canReconcileOfficeDuplicate(const std::vector<orders::OfficeRow>& observations, const Order& held,
                                 const Order& incoming);
// stored with the observed row's list fields; a generic delivery never erases a held shipping method.
Order mergeOfficeObservation(Order stored, const orders::OfficeRow& row);

}  // namespace veltrano::shop
