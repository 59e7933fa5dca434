// The partner platform's documents of an order (invoice, order confirmation, prescription) and of a
// prescription, fetched anew on every request, checked to be a PDF and shown inline.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/orders_routes.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

using documentFetch = std::function<Result<std::string>(const Context& ctx)>;

// The invoice or the order confirmation, after the order source proved the order is the pharmacy's.
void handleAuthoritativeOrderDocument(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps,
                                      const orderDocumentRoute& route);
void handleOrderPrescription(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);
void handlePrescriptionDocument(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);

// Method, pharmacy session and document source; a refusal is answered when false.
std::pair<tenant::ID, bool> documentPreflight(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps);
// The preflight and the "orderNumber" parameter.
std::tuple<tenant::ID, orders::OrderNumber, bool> orderDocumentRequest(http::ResponseWriter& w, http::Request& r,
                                                                       const OrdersDeps& deps);
// The trimmed prescription id of the query value; a refusal is answered when false.
std::pair<std::string, bool> prescriptionDocumentKey(http::ResponseWriter& w, std::string_view value);
// Fetches, checks and writes the PDF under name (sanitised, ".pdf" appended by the answer).
void serveFetchedDocument(http::ResponseWriter& w, http::Request& r, std::string_view name, const documentFetch& fetch);

}  // namespace veltrano::httpapi
