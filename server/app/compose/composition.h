// The server's composition as its callers drive it: open, router options, installation services, the
// caller's application handler, then the background.
#pragma once

#include <functional>
#include <memory>

#include "agentkit/webbundle/webbundle.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "base/time/time.h"
#include "server/app/native_server.h"
#include "server/internal/httpapi/options.h"
#include "server/internal/store/store.h"

namespace veltrano::app {

// The application handler built from the composed HTTP options.
using applicationHandlerBuilder = std::function<Result<std::shared_ptr<http::Handler>>(const httpapi::Options&)>;

// Opens the composition over the open store and runs it up to the started background. On failure it
// has stopped what it started; the store stays the caller's to close.
Result<nativeApplication> composeApplication(const nativeServerOptions& options, std::shared_ptr<store::Store> store,
                                             time::Time started, std::shared_ptr<const webbundle::FS> bundle,
                                             const applicationHandlerBuilder& handler);

}  // namespace veltrano::app
