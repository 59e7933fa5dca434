/*
 * Opening steps shared by the administration handlers: each one answers its own refusal, so a
 * handler returns at once without writing again.
 */
#include "server/internal/httpapi/servermanagement_routes.h"

#include <utility>

#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/servermanagement.h"

namespace veltrano::httpapi {

bool administratorForeground(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s) {
  if (Error err = s.require(r, false)) {
    response::Error(w, err);
    return false;
  }
  return true;
}

bool refusedAnyQuery(http::ResponseWriter& w, const http::Request& r) {
  // ForceQuery catches a URL ending in a bare "?", whose RawQuery is empty.
  if (r.URL.RawQuery.empty() && !r.URL.ForceQuery) return false;
  response::Error(w, apperr::New("request.invalid_parameter"));
  return true;
}

bool administrationReady(http::ResponseWriter& w, bool present) {
  if (!present) {
    response::Error(w, apperr::New("internal.unavailable"));
    return false;
  }
  noteServerAdministrator(w);
  return true;
}

http::HandlerFn administrationHandler(std::shared_ptr<const serverManagementHTTP> s, administrationRoute fn) {
  // The lambda owns a share of the record, so it outlives every request the handler serves.
  return [s = std::move(s), fn](http::ResponseWriter& w, http::Request& r) { fn(w, r, *s); };
}

}  // namespace veltrano::httpapi
