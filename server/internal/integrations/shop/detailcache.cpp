/*
 * Checks order detail snapshots against their rules and serves them per tenant from memory,
 * filling that memory from the store when a lookup finds nothing there. shared does the lookup and
 * hands out the cached object; load copies it, read narrows load to complete snapshots, fetchTime
 * builds on read, and view lends the object to a callback. A stored snapshot is validated before
 * it can be kept, and errors of the store or the validation are passed up as they are. The
 * generation counter lets a load notice that its tenant was invalidated meanwhile.
 */
#include "server/internal/integrations/shop/detailcache.h"

#include <set>
#include <string>
#include <string_view>

#include "base/text.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/integrations/shop/cachemap.h"

namespace veltrano::shop {
// Trimming can only shorten, so equal lengths mean there was nothing to strip: "A1 " shrinks from
// 3 to 2 and fails, and " " becomes empty.
bool cleanNumber(const std::string& n) {
  const std::string_view t = ::veltrano::text::TrimSpace(n);
  return !t.empty() && t.size() == n.size();
}

bool isReservationStatusWord(const std::string& word) {
  // A word such as "lost" is refused whether parsing fails or yields kUnrecognized.
  auto s = orders::ParseStatus(word);
  return s && *s != orders::Status::kUnrecognized && orders::ReservesStock(*s);
}

Error validateReservationQueue(const std::optional<ReservationQueueSnapshot>& q) {
  if (!q) return Error();
  if (q->FetchedAt.IsZero() || !q->Orders) return kErrLocalDetailSnapshotInvalid;
  std::set<std::string> seen;
  for (const Order& o : *q->Orders) {
    // insert reports false for a number already seen, which catches duplicates.
    if (!cleanNumber(o.Number) || !seen.insert(o.Number).second) return kErrLocalDetailSnapshotInvalid;
    if (!isReservationStatusWord(o.Status)) return kErrLocalDetailSnapshotInvalid;
    // Lines can be proven still valid only after they were once read.
    if (!o.LinesProvenAt.IsZero() && o.LinesReadAt.IsZero()) return kErrLocalDetailSnapshotInvalid;
  }
  return Error();
}

Error validateOrderDetailSnapshot(const OrderDetailSnapshot& s) {
  // Comes first because the incomplete case below returns early, and its queue must be checked
  // too.
  if (Error err = validateReservationQueue(s.Pending)) return err;
  // An absent list is invalid while an empty one is not; the dereferences below depend on this
  // check.
  if (s.FetchedAt.IsZero() || !s.Orders || !s.ReservationNumbers) return kErrLocalDetailSnapshotInvalid;
  if (!s.ReservationsComplete) {
    // An incomplete snapshot carries nothing but its queue.
    if (!s.Orders->empty() || !s.ReservationNumbers->empty()) return kErrLocalDetailSnapshotInvalid;
    return Error();
  }
  // The pointers refer to elements of s.Orders, which stays unchanged while they are in use.
  std::unordered_map<std::string, const Order*> byNumber;
  for (const Order& o : *s.Orders) {
    if (!cleanNumber(o.Number) || !byNumber.emplace(o.Number, &o).second) return kErrLocalDetailSnapshotInvalid;
  }
  std::set<std::string> seen;
  for (const std::string& n : *s.ReservationNumbers) {
    if (!cleanNumber(n) || !seen.insert(n).second) return kErrLocalDetailSnapshotInvalid;
    auto it = byNumber.find(n);
    // Each listed number needs an order that holds stock. Orders outside the list may have another
    // status: A1 new and B1 delivered, with only A1 listed, is valid.
    if (it == byNumber.end() || !isReservationStatusWord(it->second->Status)) return kErrLocalDetailSnapshotInvalid;
  }
  return Error();
}

OrderDetailSnapshot cloneOrderDetailSnapshot(const OrderDetailSnapshot& s) {
  OrderDetailSnapshot c;
  c.Orders = s.Orders.value_or(std::vector<Order>{});
  c.ReservationNumbers = s.ReservationNumbers.value_or(std::vector<std::string>{});
  c.FetchedAt = s.FetchedAt;
  c.ReservationsComplete = s.ReservationsComplete;
  c.Pending = s.Pending;
  return c;
}

Result<std::shared_ptr<const OrderDetailSnapshot>> detailCache::shared(const Context& ctx,
                                                                       const tenant::ID& tenant) const {
  using Entry = std::shared_ptr<const OrderDetailSnapshot>;
  return lazyLookup(mu, entries, blocked, generation, store, tenant, tenant,
                    [&](const OrderSnapshotStore& from) -> Result<Entry> {
                      auto stored = from.LoadOrderDetailSnapshot(ctx, tenant);
                      if (!stored) return Fail(stored.error());
                      // A null entry means nothing was found, which is not an error.
                      if (!stored->has_value()) return Entry();
                      const OrderDetailSnapshot& s = **stored;
                      // Neither complete nor queued: nothing worth keeping, checked or not.
                      if (!s.ReservationsComplete && !s.Pending) return Entry();
                      if (Error err = validateOrderDetailSnapshot(s)) return Fail(err);
                      return std::make_shared<const OrderDetailSnapshot>(cloneOrderDetailSnapshot(s));
                    });
}

Result<std::optional<OrderDetailSnapshot>> detailCache::load(const Context& ctx, const tenant::ID& tenant) const {
  auto got = shared(ctx, tenant);
  if (!got) return Fail(got.error());
  if (*got == nullptr) return std::optional<OrderDetailSnapshot>();
  return std::optional<OrderDetailSnapshot>(cloneOrderDetailSnapshot(**got));
}

Result<std::optional<OrderDetailSnapshot>> detailCache::read(const Context& ctx, const tenant::ID& tenant) const {
  auto got = load(ctx, tenant);
  if (!got) return Fail(got.error());
  // A snapshot that carries only a queue is reported as absent here, though load returns it.
  if (got->has_value() && !(*got)->ReservationsComplete) return std::optional<OrderDetailSnapshot>();
  return got;
}

Result<bool> detailCache::view(const Context& ctx, const tenant::ID& tenant, const DetailVisitor& visit) const {
  auto got = shared(ctx, tenant);
  if (!got) return Fail(got.error());
  if (*got == nullptr) return false;
  // got shares ownership, so the snapshot outlives the call even if its entry is erased meanwhile.
  visit(**got);
  return true;
}

std::uint64_t detailCache::generationOf(const tenant::ID& tenant) const {
  std::lock_guard lock(mu);
  // A tenant that was never invalidated counts as generation 0.
  return mapValueOr(generation, tenant, 0);
}

Result<std::optional<time::Time>> detailCache::fetchTime(const Context& ctx, const tenant::ID& tenant) const {
  auto got = read(ctx, tenant);
  if (!got) return Fail(got.error());
  if (!got->has_value()) return std::optional<time::Time>();
  return std::optional<time::Time>((*got)->FetchedAt);
}

}  // namespace veltrano::shop
