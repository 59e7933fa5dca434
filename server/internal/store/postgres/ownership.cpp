// Exclusive runtime ownership: the session lock on one dedicated connection.
#include "server/internal/store/postgres/store.h"

namespace veltrano::store::postgres {

Error database::assertOwnership(const Context&) {
  std::lock_guard lock(ownershipMu);
  if (ownership.lost) return kErrExclusiveRuntimeUnavailable;
  return Error();
}

void database::releaseOwnership() {
  std::lock_guard lock(ownershipMu);
  ownership.conn.reset();
}

}  // namespace veltrano::store::postgres
