// The installation's explicit reset, which turns a database its own login fully controls into a fresh
// self-prepared runtime, and the discovery of the databases a login given on the installation page may
// connect to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"

namespace veltrano::store::postgres {

inline const Error kErrResetAuthority =
    errors::New("postgres: explicit reset requires authority over all database user schemas and large objects");
inline const Error kErrAuthenticationFailed = errors::New("postgres: authentication failed");

// The names of the databases the connection string's login may connect to (no templates, none that
// refuse connections), sorted. strict reads the string by the sealed rules; the installation flow always
// asks for it. A refused login matches kErrAuthenticationFailed.
Result<std::vector<std::string>> discoverDatabases(const Context& ctx, std::string_view connString, bool strict);

// A rejected login (SQLSTATE 28P01 or 28000) becomes kErrAuthenticationFailed followed by the client's
// text; any other error is returned unchanged.
Error classifyCatalogueError(Error err);

}  // namespace veltrano::store::postgres
