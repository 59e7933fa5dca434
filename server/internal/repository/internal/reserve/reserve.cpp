/*
 * Draws the next number of a counter kept in one store document. Inside a transaction Next reads
 * the counter, asks the optional floor for the highest number already in use, and writes one more
 * than the larger of the two at the version it read.
 */
#include "server/internal/repository/internal/reserve/reserve.h"

#include <algorithm>
#include <limits>

namespace veltrano::repository::reserve {

Result<std::pair<std::int64_t, std::int64_t>> Counter::stored(const Context& ctx, store::Store& tx,
                                                              const tenant::ID& tenant) const {
  auto rec = tx.Documents().Get(ctx, tenant, Collection, ID);
  if (!rec) {
    // A missing document reads as value 0 at version 0, so without a floor the first number drawn
    // is 1.
    if (errors::Is(rec.error(), store::kErrNotFound)) return std::pair<std::int64_t, std::int64_t>{0, 0};
    return Fail(rec.error());
  }
  auto value = Decode(rec->Payload);
  if (!value) return Fail(value.error());
  return std::pair<std::int64_t, std::int64_t>{*value, rec->Version};
}

Result<std::int64_t> Next(const Context& ctx, store::Store& st, const tenant::ID& tenant, const Floor& floor,
                          const Counter& counter) {
  std::int64_t next = 0;
  Error err = st.InTx(ctx, [&](store::Store& tx) -> Error {
    // The store may run this again after a conflict: every run starts afresh.
    next = 0;
    auto current = counter.stored(ctx, tx, tenant);
    if (!current) return current.error();
    std::int64_t highest = 0;
    if (floor) {
      auto f = floor(ctx, tx);
      if (!f) return f.error();
      highest = *f;
    }
    // With 7 stored and a floor of 9 the next number is 10; the maximum is refused first because
    // adding one would overflow.
    const std::int64_t top = std::max(current->first, highest);
    if (top == std::numeric_limits<std::int64_t>::max()) return kErrExhausted;
    const std::int64_t candidate = top + 1;
    auto payload = counter.Encode(candidate);
    if (!payload) return payload.error();
    store::PutRequest req;
    req.ID = counter.ID;
    req.Payload = std::move(*payload);
    // Writing at the version read makes a concurrent draw conflict instead of handing out the same
    // number twice.
    req.ExpectedVersion = current->second;
    auto put = tx.Documents().Put(ctx, tenant, counter.Collection, req);
    if (!put) return put.error();
    next = candidate;
    return Error();
  });
  if (err) return Fail(err);
  return next;
}

}  // namespace veltrano::repository::reserve
