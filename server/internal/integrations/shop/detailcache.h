// The order detail snapshot cache: per pharmacy the record of the detail reads of the last refresh,
// loaded lazily from the stored snapshot, with the validity rules every stored or loaded snapshot
// must pass.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/integrations/shop/snapshots.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

inline const Error kErrLocalDetailSnapshotInvalid = errors::New("shop: the local order detail snapshot is invalid");

using DetailVisitor = std::function<void(const OrderDetailSnapshot&)>;

class detailCache {
 public:
  // store may be absent (memory only).
  explicit detailCache(std::shared_ptr<OrderSnapshotStore> store) : store(std::move(store)) {}
  detailCache(const detailCache&) = delete;
  detailCache& operator=(const detailCache&) = delete;

  // The cached snapshot itself, loading a stored complete one or one with a queue; null when none.
  Result<std::shared_ptr<const OrderDetailSnapshot>> shared(const Context& ctx, const tenant::ID& tenant) const;
  // A copy of whatever snapshot shared finds.
  Result<std::optional<OrderDetailSnapshot>> load(const Context& ctx, const tenant::ID& tenant) const;
  // As load, but only a complete snapshot counts.
  Result<std::optional<OrderDetailSnapshot>> read(const Context& ctx, const tenant::ID& tenant) const;
  // Calls visit with the cached snapshot when one is found; visit must neither keep nor change it.
  Result<bool> view(const Context& ctx, const tenant::ID& tenant, const DetailVisitor& visit) const;
  std::uint64_t generationOf(const tenant::ID& tenant) const;
  // The fetch time of the complete snapshot; absent when there is none.
  Result<std::optional<time::Time>> fetchTime(const Context& ctx, const tenant::ID& tenant) const;

  // Fields; mu guards entries, blocked and generation. Cached snapshots are never changed in place.
  std::shared_ptr<OrderSnapshotStore> store;
  mutable std::mutex mu;
  mutable std::unordered_map<tenant::ID, std::shared_ptr<const OrderDetailSnapshot>> entries;
  mutable std::unordered_map<tenant::ID, bool> blocked;
  mutable std::unordered_map<tenant::ID, std::uint64_t> generation;
};

// Nothing, or kErrLocalDetailSnapshotInvalid.
[[nodiscard]] Error validateOrderDetailSnapshot(const OrderDetailSnapshot& s);
[[nodiscard]] Error validateReservationQueue(const std::optional<ReservationQueueSnapshot>& q);
// Both lists present in the copy, empty where the source's is absent.
OrderDetailSnapshot cloneOrderDetailSnapshot(const OrderDetailSnapshot& s);

// An order number that is not blank and has no white space around it.
bool cleanNumber(const std::string& n);
// Whether the status word names a status whose orders hold stock (the unrecognised one not included).
bool isReservationStatusWord(const std::string& word);

}  // namespace veltrano::shop
