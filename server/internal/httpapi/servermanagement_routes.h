// Rows of the administration route table whose handlers serve the bound pharmacy's reports, analytics,
// inventory and staff, its order locks and partner write queue, the plug-ins, the specimens and the
// update of the server, and the opening steps those handlers share.
#pragma once

#include <memory>

#include "base/http/http.h"
#include "base/http/mux.h"

namespace veltrano::httpapi {

struct serverManagementHTTP;

// The foreground session check; false once its refusal is answered.
bool administratorForeground(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s);
// True once "request.invalid_parameter" is answered for a request that carries any query string.
bool refusedAnyQuery(http::ResponseWriter& w, const http::Request& r);
// Without the route's dependency "internal.unavailable" is answered and gives false; else the
// administrator is noted.
bool administrationReady(http::ResponseWriter& w, bool present);

using administrationRoute = void (*)(http::ResponseWriter& w, http::Request& r, const serverManagementHTTP& s);
// The route's handler over the surface's record.
http::HandlerFn administrationHandler(std::shared_ptr<const serverManagementHTTP> s, administrationRoute fn);

// The specimen documents.
void registerSpecimens(http::ServeMux& mux, const std::shared_ptr<const serverManagementHTTP>& s);
// The product catalogue, daily performance, analytics report and fills, staff entries and PINs, staff
// status and report.
void registerReports(http::ServeMux& mux, const std::shared_ptr<const serverManagementHTTP>& s);
// The order locks and the partner write queue.
void registerOrderLocks(http::ServeMux& mux, const std::shared_ptr<const serverManagementHTTP>& s);
// The update status, check, download and installation.
void registerUpdates(http::ServeMux& mux, const std::shared_ptr<const serverManagementHTTP>& s);
// The plug-in list, the two switches, then each plug-in administration route in list order.
void registerPlugins(http::ServeMux& mux, const std::shared_ptr<const serverManagementHTTP>& s);

}  // namespace veltrano::httpapi
