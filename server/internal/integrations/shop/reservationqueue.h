// The orders of reservation statuses whose details a refresh reads or proves: the candidates of a
// detail load, the queue a salvaged refresh leaves for the reservations cycle, and the test whether a
// refresh saw every reservation list whole.
#pragma once

#include <cstdint>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/coverage.h"
#include "server/internal/integrations/shop/deliverymethods.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/snapshots.h"

namespace veltrano::shop {

// The most detail reads one load requires and one continuation or partial advance makes.
inline constexpr std::int64_t kReservationReads = 40;
// The most optional detail reads of one load.
inline constexpr std::int64_t kOptionalDetailReads = 50;

// One order chosen for a detail: the list it was found in and its position there.
struct detailCandidate {
  orders::Status status = orders::Status::kNone;
  std::size_t index = 0;
  Order order;
};

// Whether every reservation status was loaded and not cut short; a later entry of a status counts.
bool reservationCoverageComplete(const std::vector<OrderCoverage>& coverage);
// The reservation orders of lists, one per number (the first row wins), in crawl order of statuses.
ReservationQueueSnapshot reservationQueueOf(const StatusLists& lists, time::Time fetchedAt,
                                            const std::vector<OrderCoverage>& coverage);
// Carries detail's fields into the candidate's list row; nothing when the row is not there.
void attachHeldLines(StatusLists& lists, const detailCandidate& candidate, const Order& detail);

// The orders of reservation statuses, each number once; "inventory.unavailable" for a blank or
// padded number, since the reservation set cannot be trusted then.
Result<std::vector<detailCandidate>> reservationCandidates(const StatusLists& lists);
// The reservation candidates, then up to allowance (at most 50) further orders, newest first and
// undated ones last.
std::vector<detailCandidate> detailCandidates(const StatusLists& lists,
                                              const std::vector<detailCandidate>& reservations, std::int64_t allowance);
// "data.reservations_incomplete", with the held and total counts when there is at least one order.
Error errReservationSetNotProvable(std::int64_t held, std::int64_t total);

}  // namespace veltrano::shop
