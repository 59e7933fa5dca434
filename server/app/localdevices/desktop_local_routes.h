// The workstation's local device, print, weighing and status routes over its local hardware and the server
// link, as the runtime builds them.
#pragma once

#include <memory>

#include "server/app/desktop/desktop_runtime.h"
#include "server/internal/httpapi/budget_clock.h"

namespace veltrano::app {

// Local routes of the runtime over one of the local handlers (Handles and ServeHTTP passed on).
template <class H>
class desktopRoutesOver final : public desktopLocalRoutes {
 public:
  explicit desktopRoutesOver(std::shared_ptr<H> h) : h_(std::move(h)) {}
  bool Handles(const http::Request& r) const override { return h_->Handles(r); }
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { h_->ServeHTTP(w, r); }

 private:
  std::shared_ptr<H> h_;
};

// The device, scale, printer, print-profile and room-printer routes over the hardware and the link.
std::shared_ptr<desktopLocalRoutes> desktopDeviceRoutes(const desktopRouteInputs& in);
// The print routes over the workstation's print flows with the server's local-print coordinator; their
// budgets run on the steady clock unless budgetClock is given.
std::shared_ptr<desktopLocalRoutes> desktopPrintRoutes(const desktopRouteInputs& in,
                                                       httpapi::requestBudgetStart budgetClock = nullptr);
// The device status route over the runtime's deviceStatus.
std::shared_ptr<desktopLocalRoutes> desktopStatusRoute(networkDesktopHandler& runtime);

}  // namespace veltrano::app
