// The weighing area of the API: how the weighing domain's errors reach the client.
#pragma once

#include "base/errors.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/weighing/weighing.h"

namespace veltrano::httpapi {

// The API error for an error of the weighing service, or the error itself when it is none of the
// weighing area's (the error writer answers that as "internal.error"). A mapped error stays the cause.
Error weighingFault(const Error& err);

// The parameters a client needs to explain a weighing error: "orderNumber" when it names one, then
// those of its code.
apperr::ParamMap weighingParams(const weighing::Error& e);

}  // namespace veltrano::httpapi
