/*
 * Builds the application for a server run. A configuration in recovery or network mode is refused
 * before anything is opened, then the store is opened and passed with the web bundle to the
 * composition function held in a process-wide slot. SetNativeComposition has to fill that slot
 * before a handler is built, otherwise the build ends with kErrNoComposition and the store is
 * closed again.
 */
#include "server/app/native/native_application.h"

#include <mutex>

#include "server/app/native/native_store.h"
#include "server/internal/bootstrap/activation.h"
#include "web/bundle/bundle.h"

namespace veltrano::app {
namespace {

std::mutex compositionMu;
NativeComposition& compositionSeam() {
  static NativeComposition compose;
  return compose;
}

}  // namespace

void SetNativeComposition(NativeComposition compose) {
  std::lock_guard lock(compositionMu);
  compositionSeam() = std::move(compose);
}

Result<nativeApplication> newHandler(const nativeServerOptions& options) {
  if (options.config.Recovery()) return Fail(bootstrap::kErrRecoveryMaintenance);
  if (options.config.Network()) return Fail(kErrNetworkRuntime);
  std::shared_ptr<const webbundle::FS> bundle = webdist::Bundle();
  if (!bundle) return Fail(errors::New("app: the web bundle is missing"));
  const time::Time started = time::Now();
  auto opened = openStore(options.config);
  if (!opened) return Fail(opened.error());
  std::shared_ptr<store::Store> s = *opened;
  NativeComposition compose;
  {
    // The function is copied under the lock and called after its release, so a long composition,
    // or one that calls SetNativeComposition itself, blocks nobody.
    std::lock_guard lock(compositionMu);
    compose = compositionSeam();
  }
  auto app = compose ? compose(options, s, started, bundle) : Result<nativeApplication>(Fail(kErrNoComposition));
  if (!app) {
    (void)s->Close();
    return Fail(app.error());
  }
  return app;
}

Result<nativeApplication> NewHandler(const nativeServerOptions& options) { return newHandler(options); }

Result<std::unique_ptr<NativeServer>> NewNativeServer(nativeServerOptions options) {
  nativeServerParts parts = defaultNativeServerParts();
  parts.handler = NewHandler;
  return newNativeServerWith(std::move(options), std::move(parts));
}

}  // namespace veltrano::app
