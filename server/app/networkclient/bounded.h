// Package-internal helpers shared by the link's direct exchanges, its forwarding transport and the
// relayed stream: the token check and the bounded hold of a forwarded answer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"

namespace veltrano::app::networkclient {

// Every character of token is printable ASCII other than space (0x21 to 0x7E).
bool safeToken(std::string_view token);

// resp held whole within max: a redirect status is refused, a declared length past max too (HEAD
// aside); read gives the body (at most max + 1 bytes) from what resp holds; then an ended context or a
// passed deadline fails, then a body past max; the answer loses every Set-Cookie.
Result<http::ClientResponse> bounded(const Context& ctx, std::string_view method, http::ClientResponse resp,
                                     std::int64_t max, const std::function<Result<std::string>(std::string&)>& read);

// An answer a local exchange may read: status_ok, media type "application/json" (parameters allowed), a
// declared length unknown or within max, and no Set-Cookie.
bool jsonAnswer(const http::ClientResponse& resp, bool status_ok, std::int64_t max);

}  // namespace veltrano::app::networkclient
