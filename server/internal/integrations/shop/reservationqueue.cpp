/*
 * Picks the orders whose stock is reserved, gets their details and keeps the unfinished remainder
 * as a queue between passes. In one load, reservationCandidates feeds detailCandidates, and
 * advanceReservationReads fills the list rows in place from a reuse plan first and from partner
 * requests second. A queue built by reservationQueueOf lives as Pending in the detail snapshot;
 * ContinueReservations works it off in batches until it can replace the cached reservation lists.
 * Both ways share the limit of kReservationReads and use LinesReadAt as the mark of a read detail.
 * Cache generations are taken before the requests of a continuation, so a store after an
 * invalidation is refused.
 */
#include "server/internal/integrations/shop/reservationqueue.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/detailcache.h"
#include "server/internal/integrations/shop/ordercaches.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {

bool reservationCoverageComplete(const std::vector<OrderCoverage>& coverage) {
  std::map<orders::Status, bool> whole;
  // Assignment instead of insert lets a later entry replace an earlier one: loaded whole first and
  // truncated later counts as truncated.
  for (const auto& c : coverage) whole[c.Status] = c.Loaded && !c.Truncated;
  for (orders::Status s : orders::AllStatuses()) {
    if (!orders::ReservesStock(s)) continue;
    auto it = whole.find(s);
    // A reservation status without an entry is as bad as a truncated one, because its orders would
    // be missing unnoticed.
    if (it == whole.end() || !it->second) return false;
  }
  return true;
}

ReservationQueueSnapshot reservationQueueOf(const StatusLists& lists, time::Time fetchedAt,
                                            const std::vector<OrderCoverage>& coverage) {
  ReservationQueueSnapshot q;
  // Engages the optional, so a queue without orders is an empty list and not an absent one.
  q.Orders.emplace();
  q.FetchedAt = fetchedAt;
  q.TotalKnown = reservationCoverageComplete(coverage);
  std::set<std::string> queued;
  for (orders::Status s : orders::AllStatuses()) {
    if (!orders::ReservesStock(s)) continue;
    auto it = lists.find(s);
    if (it == lists.end()) {
      // Coverage may call the status loaded, yet without its list the queue can lack orders, so
      // the total is no longer claimed.
      q.TotalKnown = false;
      continue;
    }
    for (const Order& o : it->second) {
      // An order can show up in two lists when it changes status during a crawl. With A1 under
      // "new" and again under "confirmed", only the "new" row is queued, which keeps the total
      // from counting it twice.
      if (queued.insert(o.Number).second) q.Orders->push_back(o);
    }
  }
  return q;
}

void attachHeldLines(StatusLists& lists, const detailCandidate& candidate, const Order& detail) {
  auto it = lists.find(candidate.status);
  // The index is a position and not a key, so it fits only while the list has not been reordered
  // or shortened since the candidates were chosen.
  if (it == lists.end() || candidate.index >= it->second.size()) return;
  Order& row = it->second[candidate.index];
  row = withHeldDetailFields(row, detail);
}

Result<std::vector<detailCandidate>> reservationCandidates(const StatusLists& lists) {
  std::vector<detailCandidate> out;
  std::set<std::string> taken;
  for (orders::Status s : orders::AllStatuses()) {
    if (!orders::ReservesStock(s)) continue;
    auto it = lists.find(s);
    if (it == lists.end()) continue;
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      const Order& o = it->second[i];
      // One bad number fails the whole call. Skipping the row would yield a set that looks
      // complete but lacks a reserved order.
      if (!cleanNumber(o.Number)) return Fail(apperr::New("inventory.unavailable"));
      if (!taken.insert(o.Number).second) continue;
      out.push_back(detailCandidate{s, i, o});
    }
  }
  return out;
}

std::vector<detailCandidate> detailCandidates(const StatusLists& lists,
                                              const std::vector<detailCandidate>& reservations,
                                              std::int64_t allowance) {
  // Reservations come first and do not count against the allowance; only the further orders below
  // are cut.
  std::vector<detailCandidate> out = reservations;
  std::set<std::string> taken;
  for (const auto& c : reservations) taken.insert(c.order.Number);
  std::vector<detailCandidate> further;
  for (orders::Status s : orders::AllStatuses()) {
    auto it = lists.find(s);
    if (it == lists.end()) continue;
    for (std::size_t i = 0; i < it->second.size(); ++i) {
      const Order& o = it->second[i];
      // Unlike in reservationCandidates a blank number is merely skipped, since these details are
      // optional. Numbers already chosen as reservations are passed over too.
      if (o.Number.empty() || !taken.insert(o.Number).second) continue;
      further.push_back(detailCandidate{s, i, o});
    }
  }
  // Dated orders precede undated ones, and two undated ones compare as equal. The stable sort then
  // leaves ties in crawl order, so the cut below picks the same orders for the same lists.
  std::stable_sort(further.begin(), further.end(), [](const detailCandidate& a, const detailCandidate& b) {
    const bool da = !a.order.CreatedAt.IsZero(), db = !b.order.CreatedAt.IsZero();
    if (da != db) return da;
    return da && a.order.CreatedAt > b.order.CreatedAt;
  });
  // Clamped before the cast, because a negative allowance would turn into a huge unsigned size. An
  // allowance of -3 gives 0 and one of 70 gives 50.
  const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(allowance, 0, kOptionalDetailReads));
  if (further.size() > n) further.resize(n);
  for (auto& c : further) out.push_back(std::move(c));
  return out;
}

Error errReservationSetNotProvable(std::int64_t held, std::int64_t total) {
  auto err = apperr::New("data.reservations_incomplete");
  if (total < 1) return err;
  return err.WithParams(apperr::MustParams({{"reservationsHeld", held}, {"reservationsTotal", total}}));
}

// Returns the held detail only if the plan is usable, the order is not among the changed ones, no
// status change is pending and the held status equals that of the list. The pointer goes into held
// and lives no longer than the plan's entry.
const Order* detailReuse::reusable(orders::Status status, const std::string& number) const {
  if (!usable) return nullptr;
  auto it = held.find(number);
  if (it == held.end() || changed.contains(number) || it->second.StatusPending ||
      it->second.Status != orders::String(status))
    return nullptr;
  return &it->second;
}

// Works in two rounds: reusable details are attached without any request, then the rest is read
// within the batch limit and the budget. Returns how many candidates now have a detail and how
// many there are; equal numbers mean that none is open.
std::pair<std::int64_t, std::int64_t> Partner::advanceReservationReads(const Context& ctx, const tenant::ID& pharmacy,
                                                                       StatusLists& lists,
                                                                       const std::vector<detailCandidate>& candidates,
                                                                       const detailReuse& plan,
                                                                       orderRefreshBudget& budget) const {
  std::int64_t heldCount = 0;
  std::vector<const detailCandidate*> reads;
  for (const auto& c : candidates) {
    if (const shop::Order* held = plan.reusable(c.status, c.order.Number)) {
      // Works on a copy because the plan is const. Only the proof time moves; LinesReadAt stays
      // the time of the real read, from which the age limit for reuse is counted.
      shop::Order proven = *held;
      proven.LinesProvenAt = plan.provenAt;
      attachHeldLines(lists, c, proven);
      ++heldCount;
    } else {
      reads.push_back(&c);
    }
  }
  std::int64_t made = 0;
  for (const detailCandidate* c : reads) {
    if (made >= kReservationReads) break;
    // The order matters: beforeRequest is asked last, only once the counters leave room for
    // another request.
    if (budget.maxRequests - budget.total < 1 || !budget.affords(1) || budget.beforeRequest(ctx)) break;
    // Counted before the call, so failed reads use up the batch as well and a failing partner gets
    // at most 40 requests here.
    ++made;
    auto detail = Order(ctx, pharmacy, c->order.Number);
    // A failed read, or a detail whose status differs from the list the order was found in, leaves
    // the row as it was and is not counted as held.
    if (!detail || detail->Status != orders::String(c->status)) continue;
    detail->LinesReadAt = now();
    attachHeldLines(lists, *c, *detail);
    ++heldCount;
  }
  return {heldCount, static_cast<std::int64_t>(candidates.size())};
}

}  // namespace veltrano::shop

namespace veltrano::shop {
namespace {

bool queuedRead(const Order& o) { return !o.LinesReadAt.IsZero(); }

Error incomplete() { return apperr::New("data.reservations_incomplete"); }

}  // namespace

Error Partner::ContinueReservations(const Context& ctx, const tenant::ID& pharmacy) const {
  if (Error err = RequireTenant(owner, pharmacy)) return err;
  auto joined = refresh->Do(ctx, pharmacy, [&](const Context& c) -> Result<refreshResult> {
    refreshResult run;
    // The pass's own error travels inside the result, which keeps it apart from a failure of Do
    // itself, returned below as joined.error().
    run.err =
        orderMutations->background(c, [&](const Context& pass) { return continueReservationDetails(pass, pharmacy); });
    return run;
  });
  if (!joined) return joined.error();
  return joined->err;
}

// Goes through the queue once, reads up to 40 unread orders and stores after each. Without a queue
// it succeeds at once; with orders left open it returns "data.reservations_incomplete", joined
// with the errors met on the way.
Error Partner::continueReservationDetails(const Context& ctx, const tenant::ID& pharmacy) const {
  auto loaded = details->load(ctx, pharmacy);
  if (!loaded) return apperr::Internal(loaded.error());
  if (!loaded->has_value() || !(*loaded)->Pending) return Error();
  OrderDetailSnapshot snapshot = std::move(**loaded);
  StatusLists cached;
  for (orders::Status s : orders::AllStatuses()) {
    auto got = lists->read(ctx, pharmacy, s);
    if (!got) return apperr::Internal(got.error());
    if (got->present) cached[s] = std::move(got->orders);
  }
  // Taken once, before the first request, and passed to every store of this pass. If a generation
  // moves during a read, the store that follows fails instead of writing over the invalidation.
  const std::uint64_t listGeneration = lists->generationOf(pharmacy);
  const std::uint64_t detailGeneration = details->generationOf(pharmacy);
  auto budget = newOrderRefreshBudget();

  ReservationQueueSnapshot& queue = *snapshot.Pending;
  if (!queue.Orders) queue.Orders.emplace();
  // Refers into the snapshot, so replacing or moving rows here changes what replaceOrderCaches
  // writes.
  std::vector<shop::Order>& queued = *queue.Orders;
  std::vector<Error> errs;
  std::set<std::string> failed;
  std::int64_t reads = 0;
  for (std::size_t i = 0; i < queued.size(); ++i) {
    if (queued[i].StatusPending) {
      errs.push_back(incomplete());
      continue;
    }
    // Checked before the limit, so rows read by earlier passes cost nothing: with 80 of 100 read,
    // the pass walks on to the 81st.
    if (queuedRead(queued[i])) continue;
    if (reads >= kReservationReads) break;
    if (Error refused = budget->beforeRequest(ctx)) {
      errs.push_back(refused);
      break;
    }
    const std::string number = queued[i].Number;
    auto detail = Order(ctx, pharmacy, number);
    ++reads;
    if (!detail) {
      errs.push_back(detail.error());
      failed.insert(number);
      continue;
    }
    const orders::Status status = orders::ClassifyStatus(detail->Status);
    // An order that has left the reservation statuses, such as a delivered one, is not taken over;
    // its row stays unread and keeps the queue from being promoted. A move between two reservation
    // statuses is accepted.
    if (!orders::IsKnown(status) || !orders::ReservesStock(status)) {
      errs.push_back(incomplete());
      failed.insert(number);
      continue;
    }
    detail->LinesReadAt = now();
    queued[i] = std::move(*detail);
    // Stored after every read, so a pass that ends early loses nothing it read.
    if (Error err = replaceOrderCaches(ctx, pharmacy, listGeneration, detailGeneration, cached, snapshot)) {
      errs.push_back(apperr::Internal(err));
      return errors::Join(std::move(errs));
    }
  }
  // Failed orders go behind the others, both groups keeping their order: F1, D1, Q1 becomes Q1,
  // F1, D1 when the first two fail. Otherwise 40 failing orders at the front would use up every
  // batch. Once the context is done, the order is left alone.
  if (!failed.empty() && !ctx.Done()) {
    std::stable_partition(queued.begin(), queued.end(),
                          [&](const shop::Order& o) { return !failed.contains(o.Number); });
    if (Error err = replaceOrderCaches(ctx, pharmacy, listGeneration, detailGeneration, cached, snapshot)) {
      errs.push_back(apperr::Internal(err));
      return errors::Join(std::move(errs));
    }
  }
  // A queue whose total is unknown is never promoted, however many rows are read. A known but
  // empty queue counts as complete, since all_of holds for no elements.
  const bool complete = queue.TotalKnown && std::all_of(queued.begin(), queued.end(), [](const shop::Order& o) {
                          return queuedRead(o) && !o.StatusPending;
                        });
  if (!complete) {
    errs.push_back(incomplete());
    return errors::Join(std::move(errs));
  }
  OrderDetailSnapshot promoted;
  promoted.Orders = queued;
  promoted.ReservationNumbers.emplace();
  for (const shop::Order& o : queued) promoted.ReservationNumbers->push_back(o.Number);
  // Keeps the time of the lists the queue came from, so the promoted set does not look younger
  // than it is. Pending stays unset, which ends the queue.
  promoted.FetchedAt = queue.FetchedAt;
  promoted.ReservationsComplete = true;
  // All reservation lists are emptied before any is refilled, because an order may have changed
  // status since it was queued. One queued as "new" and read as "confirmed" then stands only in
  // the confirmed list.
  for (orders::Status s : orders::AllStatuses())
    if (orders::ReservesStock(s)) cached[s].clear();
  for (const shop::Order& o : queued) cached[orders::ClassifyStatus(o.Status)].push_back(o);
  if (Error err = replaceOrderCaches(ctx, pharmacy, listGeneration, detailGeneration, cached, promoted))
    errs.push_back(apperr::Internal(err));
  return errors::Join(std::move(errs));
}

Result<std::optional<analytics::ReservationProgress>> Partner::ReservationProgress(const Context& ctx,
                                                                                   const tenant::ID& pharmacy) const {
  if (Error err = RequireTenant(owner, pharmacy)) return Fail(err);
  auto loaded = details->load(ctx, pharmacy);
  if (!loaded) return Fail(apperr::Internal(loaded.error()));
  // No queue gives an empty optional and not zero progress, so callers can tell "nothing to do"
  // from "nothing read yet".
  if (!loaded->has_value() || !(*loaded)->Pending) return std::optional<analytics::ReservationProgress>();
  const ReservationQueueSnapshot& queue = *(*loaded)->Pending;
  analytics::ReservationProgress progress;
  const std::vector<shop::Order> none;
  const std::vector<shop::Order>& queued = queue.Orders ? *queue.Orders : none;
  progress.Held = std::count_if(queued.begin(), queued.end(), queuedRead);
  // Total stays unset for a queue not known whole, where its size would only be a lower bound.
  if (queue.TotalKnown) progress.Total = static_cast<std::int64_t>(queued.size());
  return std::optional<analytics::ReservationProgress>(progress);
}

}  // namespace veltrano::shop
