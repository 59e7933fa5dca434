// The workstation-local device routes, refused on the shared server: a paired workstation's scale,
// printer, card-station and device routes are answered by its own local device service.
#pragma once

#include <memory>

#include "base/errors.h"
#include "base/http/http.h"

namespace veltrano::app {

// The gate in front of a paired device's API. With local device support on, a print-document request
// is refused only when it asks to print, and the scan weighing passes; with it off every route is refused.
std::shared_ptr<http::Handler> networkHardwareGate(std::shared_ptr<http::Handler> next, bool localDeviceSupport);

// "internal.unavailable" naming the route pattern the request matched (its Pattern), marked as an
// environment failure so that no crash report is made.
Error localDeviceRoute(const http::Request& r);

}  // namespace veltrano::app
