// The store stack of one server run: the PostgreSQL store with the store cipher, the change observer
// and the persistence latch; an installed server also proves that it alone owns its database schema.
#pragma once

#include <chrono>
#include <memory>

#include "base/errors.h"
#include "server/app/native/native_config.h"
#include "server/internal/store/store.h"

namespace veltrano::app {

// What a workstation configuration answers where only the server can act.
inline const Error kErrNetworkRuntime = errors::New(
    "This operation requires Veltrano Server. Use the Server application or connect the Desktop client to an "
    "approved Server.");

// How long an installed server may take to open, verify and own its database.
inline constexpr std::chrono::seconds kInstalledStoreTimeout{15};

// The outermost store of the stack: latch over observer over PostgreSQL.
Result<std::shared_ptr<store::Store>> openStore(const Config& config);
Result<std::shared_ptr<store::Store>> openStoreWithin(const Config& config, std::chrono::nanoseconds installedTimeout);
// The PostgreSQL store alone.
Result<std::shared_ptr<store::Store>> openBackend(const Config& config, std::chrono::nanoseconds installedTimeout);

}  // namespace veltrano::app
