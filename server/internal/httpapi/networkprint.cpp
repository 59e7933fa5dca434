#include "server/internal/httpapi/networkprint.h"

#include <string>

#include "base/json/record.h"
#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/printing.h"
#include "server/internal/httpapi/servermanagement.h"

namespace veltrano::httpapi {

Result<networkprinting::Call> decodeNetworkPrintCall(http::ResponseWriter& /*w*/, http::Request& r) {
  std::string raw;
  secret::WipeOnExit wipe(raw);
  if (Error err = detail::decodeStrictJSON(r, raw, kNetworkPrintCallLimit, true)) return Fail(err);
  networkprinting::Call call;
  if (json::Unmarshal(raw, call, json::DecodeOptions::Strict(kNetworkPrintCallLimit, true)))
    return Fail(apperr::New("request.malformed_json"));
  return call;
}

Error networkPrintFault(const Error& err) {
  if (errors::Is(err, networkprinting::errInvalidBoundedRequest)) return apperr::New("request.invalid_parameter");
  if (errors::Is(err, networkprinting::errOutcomeConflict)) return apperr::New("resource.conflict");
  if (errors::Is(err, networkprinting::errPreparationNotFound)) return apperr::New("resource.not_found");
  if (errors::Is(err, networkprinting::errCoordinatorUnavailable) ||
      errors::Is(err, networkprinting::errCapacityExhausted))
    return apperr::New("internal.unavailable");
  return printFault(err);
}

}  // namespace veltrano::httpapi
