/*
 * Answers order questions from the partner's detail and list caches. A single order is looked up
 * in the detail snapshot, then in that snapshot's pending orders and last in the cached list of
 * each status, until a usable row or a refusal ends the search. The reservation list comes from
 * the detail snapshot alone, with the status lists consulted only for unsettled writes. When the
 * caches cannot give an answer the result is data.snapshot_cold, which does not mean that the
 * order does not exist.
 */
#include "server/internal/integrations/shop/localorders.h"

#include <string>
#include <unordered_map>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

Error cold() { return apperr::New("data.snapshot_cold"); }
Error conflict() { return apperr::New("resource.conflict"); }

}  // namespace

// An empty optional is a success that means "not here", so the caller may go on searching; an
// error ends the search.
Result<std::optional<Order>> localOrderAmong(const std::vector<Order>& list, std::string_view number,
                                             const LocalRefusal& refused) {
  for (const Order& o : list) {
    if (o.Number != number) continue;
    // Tested before the read lines, so a refused row gives a conflict even if it could not have
    // answered anyway.
    if (refused(o)) return Fail(conflict());
    // A list row without read lines cannot answer a detail; a later row of the same number may.
    if (!o.LinesReadAt.IsZero()) return std::optional<Order>(o);
  }
  return std::optional<Order>();
}

Result<std::optional<Order>> localOrderInDetails(std::string_view number, const LocalRefusal& refused,
                                                 const OrderDetailSnapshot& snapshot) {
  if (snapshot.Orders) {
    for (const Order& o : *snapshot.Orders) {
      if (o.Number != number) continue;
      if (refused(o)) return Fail(conflict());
      // Being in the snapshot means the detail was read or proven.
      return std::optional<Order>(o);
    }
  }
  // Reached only when the settled orders lack the number. Pending orders get the stricter search,
  // which also demands read lines.
  if (snapshot.Pending && snapshot.Pending->Orders) return localOrderAmong(*snapshot.Pending->Orders, number, refused);
  return std::optional<Order>();
}

Result<shop::Order> Partner::LocalOrder(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) const {
  return localOrder(ctx, pharmacy, number, false);
}

Result<shop::Order> Partner::LocalOrderIncludingPending(const Context& ctx, const tenant::ID& pharmacy,
                                                        std::string_view number) const {
  return localOrder(ctx, pharmacy, number, true);
}

Result<shop::Order> Partner::localOrder(const Context& ctx, const tenant::ID& pharmacy, std::string_view number,
                                        bool acceptPending) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  const std::string_view wanted = text::TrimSpace(number);
  if (wanted.empty()) return Fail(apperr::New("validation.required"));
  // Refuses a row only while its status write is pending and the caller did not ask for such rows.
  const LocalRefusal refused = [acceptPending](const shop::Order& o) { return o.StatusPending && !acceptPending; };

  // Starts as "not found", and the callbacks overwrite it with a copy of the order, so the result
  // stays valid after the view ends.
  Result<std::optional<shop::Order>> found = std::optional<shop::Order>();
  auto viewed = details->view(ctx, pharmacy,
                              [&](const OrderDetailSnapshot& s) { found = localOrderInDetails(wanted, refused, s); });
  if (!viewed) return Fail(apperr::Internal(viewed.error()));
  // With no detail snapshot to view, the answer is cold at once and the status lists are not
  // searched.
  if (!*viewed) return Fail(cold());
  if (!found) return Fail(found.error());
  if (found->has_value()) return std::move(**found);

  for (orders::Status s : orders::AllStatuses()) {
    Error err = lists->view(ctx, pharmacy, s, [&](const std::vector<shop::Order>& list) {
      found = localOrderAmong(list, wanted, refused);
    });
    if (err) return Fail(apperr::Internal(err));
    if (!found) return Fail(found.error());
    if (found->has_value()) return std::move(**found);
  }
  // The caches cannot prove that an order does not exist: it may not have been fetched yet.
  return Fail(cold());
}

Result<std::vector<shop::Order>> Partner::LocalReservationOrders(const Context& ctx, const tenant::ID& pharmacy) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  auto snapshot = details->shared(ctx, pharmacy);
  if (!snapshot) return Fail(apperr::Internal(snapshot.error()));
  // A snapshot that exists but has not marked its reservations complete is treated like a missing
  // one, so a partial list is not returned.
  if (*snapshot == nullptr || !(*snapshot)->ReservationsComplete) return Fail(cold());

  // Reservations are not answered while a status write is unsettled.
  for (orders::Status s : orders::AllStatuses()) {
    bool pending = false;
    Error err = lists->view(ctx, pharmacy, s, [&](const std::vector<shop::Order>& list) {
      // One pending row in the list of any status is enough to hold back the whole answer.
      for (const shop::Order& o : list) pending = pending || o.StatusPending;
    });
    if (err) return Fail(apperr::Internal(err));
    if (pending) return Fail(cold());
  }

  const OrderDetailSnapshot& s = **snapshot;
  // The keys and pointers refer into the snapshot's orders, so the map is valid only while
  // snapshot is held. If a number occurs twice, emplace keeps the first order.
  std::unordered_map<std::string_view, const shop::Order*> byNumber;
  if (s.Orders) {
    byNumber.reserve(s.Orders->size());
    for (const shop::Order& o : *s.Orders) byNumber.emplace(o.Number, &o);
  }
  std::vector<shop::Order> out;
  // The snapshot is complete at this point, so missing numbers mean no reservations: an empty
  // list, not a cold cache.
  if (!s.ReservationNumbers) return out;
  out.reserve(s.ReservationNumbers->size());
  for (const std::string& n : *s.ReservationNumbers) {
    auto it = byNumber.find(n);
    // A reservation number without its order makes the snapshot inconsistent. That is reported as
    // an internal error, since skipping it would shorten the list unnoticed.
    if (it == byNumber.end()) return Fail(apperr::Internal(kErrLocalDetailSnapshotInvalid));
    out.push_back(*it->second);
  }
  return out;
}

}  // namespace veltrano::shop
