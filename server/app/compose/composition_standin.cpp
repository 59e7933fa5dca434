/*
 * Satisfies the declared composeApplication without composing anything: it ignores all its
 * arguments and returns the error kErrNoComposition in every case.
 */
#include "server/app/compose/composition.h"
#include "server/app/native_application.h"

namespace veltrano::app {

Result<nativeApplication> composeApplication(const nativeServerOptions&, std::shared_ptr<store::Store>, time::Time,
                                             std::shared_ptr<const webbundle::FS>, const applicationHandlerBuilder&) {
  return Fail(kErrNoComposition);
}

}  // namespace veltrano::app
