// The setup routes of the administration surface: the partner check and the completion of a fresh
// installation, and the later edit of the partner connection.
#pragma once

#include <memory>

#include "base/http/http.h"
#include "base/http/mux.h"

namespace veltrano::httpapi {

struct serverManagementHTTP;

// True while the installation still needs its setup; otherwise the request has been answered.
bool openSetup(const serverManagementHTTP& s, http::ResponseWriter& w, http::Request& r);

// Rows of the route table: the partner check, the partner connection edit and the setup completion.
void registerSetupRoutes(http::ServeMux& mux, std::shared_ptr<const serverManagementHTTP> surface);

}  // namespace veltrano::httpapi
