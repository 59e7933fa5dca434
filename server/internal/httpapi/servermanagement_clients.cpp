// The paired workstations of the administration surface, the revocation of one, and the connection
// file that a new workstation needs.
#include <string>
#include <vector>

#include "base/json/value.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/servermanagement.h"

namespace veltrano::httpapi {

namespace {

// Each handler calls require first and answers its error before it touches the service. Listing
// and revocation go through service->clients() and answer internal.unavailable when that is
// absent. The connection file comes from exportConnection and is checked for size and JSON syntax
// before a header is set, so that a bad file can still become an error answer.
struct clientsAnswer {
  std::vector<servermanagement::Client> clients;
  static void JsonFields(json::Fields<clientsAnswer>& f) { f.Field("clients", &clientsAnswer::clients); }
};

// Lets the revocation run its body through DecodeJSON although it takes no values from it.
struct noMembers {
  static void JsonFields(json::Fields<noMembers>&) {}
};

}  // namespace

void serverManagementHTTP::clients(http::ResponseWriter& w, http::Request& r) const {
  if (Error err = require(r, false)) {
    response::Error(w, err);
    return;
  }
  if (!service || !service->clients()) {
    response::Error(w, apperr::New("internal.unavailable"));
    return;
  }
  auto listed = service->clients()->List(r.Context());
  if (!listed) {
    response::Error(w, listed.error());
    return;
  }
  noteServerAdministrator(w);
  response::JSON(w, 200, clientsAnswer{std::move(*listed)});
}

void serverManagementHTTP::revokeClient(http::ResponseWriter& w, http::Request& r) const {
  if (Error err = require(r, false)) {
    response::Error(w, err);
    return;
  }
  noMembers body;
  // On false the answer has already been written, so the handler just returns.
  if (!response::DecodeJSON(w, r, body)) return;
  if (!service || !service->clients()) {
    response::Error(w, apperr::New("internal.unavailable"));
    return;
  }
  if (Error err = service->clients()->Revoke(r.Context(), r.PathValue("id"))) {
    response::Error(w, err);
    return;
  }
  // Runs after a successful revocation, so a failed one announces no change. The certificates
  // object is optional.
  if (certificates) certificates->DevicesChanged(r.Context());
  noteServerAdministrator(w);
  response::NoContent(w);
}

void serverManagementHTTP::connection(http::ResponseWriter& w, http::Request& r) const {
  if (Error err = require(r, false)) {
    response::Error(w, err);
    return;
  }
  noteServerAdministrator(w);
  // The loaded value is not used; the call is a gate that stops the export when loading fails.
  auto loaded = service->Load(r.Context());
  if (!loaded) {
    response::Error(w, loaded.error());
    return;
  }
  auto file = exportConnection(r.Context());
  // The exporter's own failure stays in the server's log, never in the answer.
  if (!file || file->empty() || file->size() > kMaxConnectionFileBytes || !json::Valid(*file)) {
    // An empty, oversized or invalid file has no error to log and gets the same answer.
    if (!file) response::Log(w, file.error());
    response::Error(w, apperr::New("internal.unavailable"));
    return;
  }
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.Header().Set("Content-Disposition", "attachment; filename=\"veltrano-server-connection.json\"");
  // Keeps the connection file out of browser and proxy caches.
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(*file);
}

}  // namespace veltrano::httpapi
