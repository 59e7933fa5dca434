// The application behind an activated server: the store stack opened for the run and handed to the
// composition root, which builds the handler and starts the background cycles.
#pragma once

#include <functional>
#include <memory>

#include "agentkit/webbundle/webbundle.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/native/native_server.h"
#include "server/internal/store/store.h"

namespace veltrano::app {

inline const Error kErrNoComposition = errors::New("app: the application composition is not built into this program");

// The composition root's part: from the options, the store, the start time and the web bundle, the
// handler and the runtime, with the background started only once the handler exists. On failure it
// has stopped what it started; the store stays the caller's to close.
using NativeComposition =
    std::function<Result<nativeApplication>(const nativeServerOptions& options, std::shared_ptr<store::Store> store,
                                            time::Time started, std::shared_ptr<const webbundle::FS> bundle)>;
void SetNativeComposition(NativeComposition compose);

// Opens the store stack and composes the application; the store is closed on every failure after it
// opened.
Result<nativeApplication> newHandler(const nativeServerOptions& options);
Result<nativeApplication> NewHandler(const nativeServerOptions& options);

// NewNativeServer with the production parts and NewHandler.
Result<std::unique_ptr<NativeServer>> NewNativeServer(nativeServerOptions options);

}  // namespace veltrano::app
