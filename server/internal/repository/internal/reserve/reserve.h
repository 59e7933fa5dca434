// Per-pharmacy counters kept in a document of the caller's own collection: the next number is handed
// out inside a store transaction, so two callers never both get the same one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::reserve {

// The counter or the floor already stands at the largest number there is.
inline const Error kErrExhausted = errors::New("reserve: the counter has no number left");

// One counter document. The payload format is the caller's; this package never looks inside it.
struct Counter {
  store::Collection Collection;
  std::string ID;
  std::function<Result<std::int64_t>(std::string_view payload)> Decode;
  std::function<Result<store::Bytes>(std::int64_t value)> Encode;

  // The current value and the version it was read at; (0, 0) when the document does not exist.
  Result<std::pair<std::int64_t, std::int64_t>> stored(const Context& ctx, store::Store& tx,
                                                       const tenant::ID& tenant) const;
};

// The highest number the caller's own documents already use (0 when none), read on the transaction's
// store.
using Floor = std::function<Result<std::int64_t>(const Context& ctx, store::Store& tx)>;

// The greater of the stored counter and the floor, plus one, written back at the version read. Runs in
// one transaction of st (joining the caller's when st is bound to one). Failures of the store, the codec
// or the floor come back unchanged, kErrExhausted when no greater number exists; a concurrent writer shows as the
// store's version conflict or already-exists error.
Result<std::int64_t> Next(const Context& ctx, store::Store& st, const tenant::ID& tenant, const Floor& floor,
                          const Counter& counter);

}  // namespace veltrano::repository::reserve
