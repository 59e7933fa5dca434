// The runtime contract: the schema is exactly the baseline, the login cannot bypass row-level security or
// administer the database, and its table privileges are exactly those the baseline needs. The checks
// that prepare a database for it and verify it; contract failures carry no detail.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/store/postgres/pool.h"

namespace veltrano::store::postgres {

// Whether the current login is a member (at any depth, whatever INHERIT says) of a role that is
// superuser, bypasses row-level security, may create databases or roles, or may replicate.
Result<bool> administrativeMembership(const Context& ctx, Querier& q);

// Whether a server error with this SQLSTATE is anywhere in the chain.
bool hasSQLState(const Error& err, std::string_view code);

// The contract state of the transaction's own login. With the owner flag a login that owns exactly the
// baseline is accepted beside an unexposed login with exact privileges.
[[nodiscard]] Error verifyRuntimeState(const Context& ctx, Querier& q, bool owner);

}  // namespace veltrano::store::postgres
