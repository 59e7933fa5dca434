// The print routes a paired workstation answers itself: documents, batches, their progress, reprints and
// product-type documents go to the workstation's own printers through its print service; previews are
// left to the server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/domain/products/products.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/budget_clock.h"
#include "server/internal/httpapi/domaindeps.h"

namespace veltrano::httpapi {

// The workstation's print service: the server's print service and the product-type documents.
class LocalPrintService : public PrintService {
 public:
  virtual Result<printing::Outcome> ProductTypeDocument(const Context& ctx, const tenant::ID& pharmacy,
                                                        const products::Key& key, products::DocumentKind document,
                                                        const stations::StationID& station,
                                                        const printing::Intent& intent) = 0;
};

// One recognised print request.
struct localPrintRoute {
  std::string name;  // document, batch, progress, reprint or product
  std::string method;
  std::string path;  // canonical, each segment escaped again
  std::string key;
  std::string document;
  std::string id;  // run id (progress) or print-log entry id (reprint)

  // The routes whose paths the server also serves as previews.
  bool preview() const { return name == "document" || name == "product"; }
};

std::optional<localPrintRoute> localPrintPath(std::string_view path);
std::optional<localPrintRoute> localPrintRouteOf(const http::Request& r);

// The admission of a workstation-local request (the local actor step of the device chain).
using LocalPrintAdmission = http::Middleware;

class LocalPrintHandler final : public http::Handler {
 public:
  explicit LocalPrintHandler(std::shared_ptr<http::Handler> handler) : handler_(std::move(handler)) {}
  // Whether the workstation serves the request here rather than forwarding it.
  static bool Handles(const http::Request& r);
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { handler_->ServeHTTP(w, r); }

 private:
  std::shared_ptr<http::Handler> handler_;
};

// Without a service every route answers internal.unavailable after admission. Every route has the
// budget of routeBudget, on the steady clock unless budgetClock is given.
std::shared_ptr<LocalPrintHandler> NewLocalPrintHandler(LocalPrintAdmission admission,
                                                        std::shared_ptr<LocalPrintService> service,
                                                        requestBudgetStart budgetClock = nullptr);

}  // namespace veltrano::httpapi
