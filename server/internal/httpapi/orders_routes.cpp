/*
 * Binds the URL patterns of the orders area to their handlers and gives handlers two ways to read
 * a query parameter. RegisterOrders copies the dependencies once, walks the table built by
 * orderRoutes and wraps each handler in a closure over that one shared copy. A matched request
 * then runs its handler with the copied record. orderQueryInt reads through orderQueryValue, so
 * text and integer parameters follow the same rule for repeated and blank values.
 */
#include "server/internal/httpapi/orders_routes.h"

#include <functional>
#include <vector>

#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/authz/authz.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/httpapi/office_inbox.h"
#include "server/internal/httpapi/order_cancel.h"
#include "server/internal/httpapi/order_documents.h"
#include "server/internal/httpapi/order_edits.h"
#include "server/internal/httpapi/order_holds.h"
#include "server/internal/httpapi/order_search.h"
#include "server/internal/httpapi/order_status_writes.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {
namespace {

using orderHandler = std::function<void(http::ResponseWriter&, http::Request&, const OrdersDeps&)>;

// The closure owns the route, so kind and prefix outlive this call and one function can serve both
// the invoice and the order confirmation.
orderHandler documentHandler(orderDocumentRoute route) {
  return [route = std::move(route)](http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
    handleAuthoritativeOrderDocument(w, r, deps, route);
  };
}

struct orderRoute {
  std::string pattern;
  orderHandler handler;
};

// Registration follows the order of this table, and the route test compares the result with
// mountList("orders"), so a route added, moved or renamed here must change there too.
std::vector<orderRoute> orderRoutes() {
  return {
      {"GET /api/v1/orders", handleOfficeOrders},
      {"POST /api/v1/orders/{orderNumber}/approval", handleOrderIntakeApproval},
      {"GET /api/v1/orders/details", handleOrderDetails},
      {"GET /api/v1/orders/lookup", handleOrderLookup},
      {"POST /api/v1/orders/refresh", handleOfficeRefresh},
      {"POST /api/v1/orders/status", handleOrderStatus},
      {"POST /api/v1/orders/{orderNumber}/mail-preparation", handleOrderMailPreparation},
      {"PUT /api/v1/orders/{orderNumber}/internal-note", handleOrderInternalNote},
      {"PUT /api/v1/orders/{orderNumber}/patient-name", handleOrderPatientName},
      {"POST /api/v1/orders/{orderNumber}/patient-name/reset", handleOrderPatientNameReset},
      {"PUT /api/v1/orders/{orderNumber}/package-split", handleOrderPackageSplit},
      {"POST /api/v1/orders/bulk-status", handleOrderBulkStatus},
      {"POST /api/v1/orders/park", handleOrderPark},
      {"POST /api/v1/orders/search", handleOrderSearchStart},
      {"GET /api/v1/orders/search/{jobId}", handleOrderSearchPoll},
      {"DELETE /api/v1/orders/search/{jobId}", handleOrderSearchCancel},
      {"GET /api/v1/orders/locks", handleOrderLocks},
      {"POST /api/v1/orders/locks/claim", handleOrderLockClaim},
      {"POST /api/v1/orders/locks/renew", handleOrderLockRenew},
      {"POST /api/v1/orders/locks/release", handleOrderLockRelease},
      {"POST /api/v1/orders/filling-sequence", handleOrderFillingSequence},
      {"POST /api/v1/orders/cancel", handleOrderCancel},
      {"GET /api/v1/orders/invoice", documentHandler({orderDocumentKind::kInvoice, "rechnung-"})},
      {"GET /api/v1/orders/order-confirmation",
       documentHandler({orderDocumentKind::kOrderConfirmation, "bestellbestaetigung-"})},
      {"GET /api/v1/orders/prescription", handleOrderPrescription},
      {"GET /api/v1/prescriptions/document", handlePrescriptionDocument},
  };
}

}  // namespace

// A record without a clock falls back to the system clock, which also covers the default record
// RegisterOrders builds for null deps.
time::Time OrdersDeps::now() const { return Now ? Now->Now() : time::SystemClock()->Now(); }

void RegisterOrders(recordingMux& mux, std::shared_ptr<const OrdersDeps> deps) {
  // The handlers read a copy: later changes to the caller's record do not reach them.
  auto copy = std::make_shared<const OrdersDeps>(deps ? *deps : OrdersDeps{});
  // The loop keeps the returned table alive while it runs, and the non-const reference lets the
  // handler be moved out of it.
  for (orderRoute& route : orderRoutes()) {
    // Each closure holds a share of the copy, so the record lives as long as a registered handler
    // does, whatever the caller does with its own pointer.
    mux.HandleFunc(route.pattern, [copy, handler = std::move(route.handler)](
                                      http::ResponseWriter& w, http::Request& r) { handler(w, r, *copy); });
  }
}

std::string orderQueryValue(const http::Request& r, std::string_view name) {
  const auto values = r.URL.Query().GetAll(name);
  // The emptiness check must come before front(), which is undefined on an empty list.
  return values.empty() ? std::string() : std::string(text::TrimSpace(values.front()));
}

std::pair<int, bool> orderQueryInt(http::ResponseWriter& w, const http::Request& r, std::string_view name, int def) {
  const std::string text = orderQueryValue(r, name);
  // An absent parameter and a blank one look the same here: with def 7, both "" and "maxAgeDays="
  // give 7.
  if (text.empty()) return {def, true};
  auto value = strconv::Atoi(text);
  if (!value.has_value()) {
    // The error response is already written when false comes back, so the caller must return
    // without writing another.
    response::Error(w, apperr::InvalidParameter(name).Wrap(value.error()));
    return {0, false};
  }
  // No range is checked: "-3" comes back as -3 with true, and a handler that needs bounds has to
  // test them itself.
  return {*value, true};
}

}  // namespace veltrano::httpapi
