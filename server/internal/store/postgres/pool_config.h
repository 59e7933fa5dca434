// Turning a connection string into the pool's configuration. A sealed string names every connection
// setting itself, so that neither environment variables nor password or service files contribute.
#pragma once

#include <string_view>

#include "base/errors.h"
#include "server/internal/store/postgres/pool.h"

namespace veltrano::store::postgres {

// Not sealed: libpq's own parser (a URL or key=value pairs), with the usual defaults from the
// environment and files when connecting. Sealed: the strict form of pgdsn over the neutral template.
Result<PoolConfig> parsePoolConfig(std::string_view text, bool sealed);

// The template of every sealed configuration: every keyword that libpq would otherwise read from a PG*
// variable or a file is given a value of its own.
Result<PoolConfig> neutralPoolConfig();

// The CA bundle of the system, against which verify-full checks the server.
std::string SystemRootCertificates();

}  // namespace veltrano::store::postgres
