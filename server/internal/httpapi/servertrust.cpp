/*
 * Registers the server window's routes for the certificate and the firewall, a GET for the status
 * and a POST for the action in each pair. The handlers come from one template, so the
 * administrator check, the log mark, the body check and the answer run in the same order for all
 * four. A handler owns what it uses through shared pointers, and a service that is not set gets no
 * routes at all.
 */
#include "server/internal/httpapi/servertrust.h"

#include <functional>
#include <memory>

#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/servermanagement.h"

namespace veltrano::httpapi {
namespace {

// Decoding into a record without fields lets a POST body carry nothing: a member in it is unknown
// and is refused.
struct noMembers {
  static void JsonFields(json::Fields<noMembers>&) {}
};

template <class Record>
using administrationCall = std::function<Result<Record>(const Context& ctx)>;

// The administrator check (the GET in the background, the POST as activity), the administrator's mark in
// the request log, for the POST a body without members, then the call's record.
template <class Record>
http::HandlerFn administrationRoute(std::shared_ptr<const serverManagementHTTP> surface, bool post,
                                    administrationCall<Record> call) {
  return [surface = std::move(surface), post, call = std::move(call)](http::ResponseWriter& w, http::Request& r) {
    // A GET passes true here and counts as background, so polling the status does not keep the
    // administrator's session alive.
    if (Error err = surface->require(r, !post)) {
      response::Error(w, err);
      return;
    }
    // Comes after the check, so a refused request does not get the administrator's mark.
    noteServerAdministrator(w);
    if (post) {
      noMembers none;
      // DecodeJSON has already written the refusal when it returns false.
      if (!response::DecodeJSON(w, r, none)) return;
    }
    auto record = call(r.Context());
    if (!record) {
      response::Error(w, record.error());
      return;
    }
    response::JSON(w, 200, *record);
  };
}

}  // namespace

void serverManagementHTTP::registerCertificate(http::ServeMux& mux) const {
  if (!certificates) return;
  // The handlers hold a copy of the surface, so they do not depend on the lifetime of this object.
  auto self = std::make_shared<const serverManagementHTTP>(*this);
  auto certs = certificates;
  mux.HandleFunc(
      "GET /api/v1/server-management/certificate",
      administrationRoute<CertificateStatus>(self, false, [certs](const Context& ctx) { return certs->Status(ctx); }));
  mux.HandleFunc(
      "POST /api/v1/server-management/certificate/switch",
      administrationRoute<CertificateStatus>(self, true, [certs](const Context& ctx) { return certs->Switch(ctx); }));
}

void serverManagementHTTP::registerFirewall(http::ServeMux& mux) const {
  if (!firewall) return;
  auto self = std::make_shared<const serverManagementHTTP>(*this);
  auto fw = firewall;
  mux.HandleFunc(
      "GET /api/v1/server-management/firewall",
      administrationRoute<FirewallStatus>(self, false, [fw](const Context& ctx) { return fw->Status(ctx); }));
  mux.HandleFunc("POST /api/v1/server-management/firewall/allow",
                 administrationRoute<FirewallStatus>(self, true, [fw](const Context& ctx) { return fw->Allow(ctx); }));
}

}  // namespace veltrano::httpapi
