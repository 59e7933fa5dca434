/*
 * Answers document requests by fetching the PDF from deps.Documents and passing it on to the
 * client. A handler first runs a step that yields its parameters or has already written the
 * refusal, so a false flag means return without writing again. What remains is a fetch closure
 * handed to serveFetchedDocument, which holds the whole body in memory and writes the headers
 * after the fetch and the PDF check have passed.
 */
#include "server/internal/httpapi/order_documents.h"

#include <tuple>
#include <vector>

#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/documents/documents.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/domainfault/domainfault.h"
#include "server/internal/httpapi/order_edits.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessions.h"

namespace veltrano::httpapi {

std::pair<tenant::ID, bool> documentPreflight(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  // The order decides which refusal is seen: method, then session, then document source. A caller
  // without a session gets the session's refusal even when no source is configured.
  if (!response::Allow(w, r, {"GET"})) return {tenant::ID(), false};
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return {tenant::ID(), false};
  if (!deps.Documents) {
    response::Error(w, apperr::New("document.endpoint_missing"));
    return {tenant::ID(), false};
  }
  return {pharmacy, true};
}

std::tuple<tenant::ID, orders::OrderNumber, bool> orderDocumentRequest(http::ResponseWriter& w, http::Request& r,
                                                                       const OrdersDeps& deps) {
  auto [pharmacy, ok] = documentPreflight(w, r, deps);
  if (!ok) return {tenant::ID(), orders::OrderNumber(), false};
  const std::string value = orderQueryValue(r, "orderNumber");
  if (value.empty()) {
    response::Error(w, apperr::MissingParameter("orderNumber"));
    return {tenant::ID(), orders::OrderNumber(), false};
  }
  auto number = orders::ParseOrderNumber(value);
  if (!number.has_value()) {
    response::Error(w, domainfault::Order(number.error()));
    return {tenant::ID(), orders::OrderNumber(), false};
  }
  return {pharmacy, std::move(*number), true};
}

std::pair<std::string, bool> prescriptionDocumentKey(http::ResponseWriter& w, std::string_view value) {
  const std::string id(text::TrimSpace(value));
  if (id.empty()) {
    response::Error(w, apperr::MissingParameter("prescriptionId"));
    return {"", false};
  }
  // The call serves as a check: its result list is dropped, and the trimmed id goes on to the
  // fetch and the file name.
  auto checked = prescriptions::NormalizePrescriptionIDs({id});
  if (!checked.has_value()) {
    response::Error(w, apperr::InvalidParameter("prescriptionId").Wrap(checked.error()));
    return {"", false};
  }
  return {id, true};
}

void serveFetchedDocument(http::ResponseWriter& w, http::Request& r, std::string_view name,
                          const documentFetch& fetch) {
  // Runs before any header is set, so a failed fetch or a body that is no PDF can still be
  // answered with an error status.
  auto bytes = fetch(r.Context());
  if (!bytes.has_value()) {
    response::Error(w, domainfault::Order(bytes.error()));
    return;
  }
  if (Error err = documents::CheckIncomingPDF(*bytes)) {
    response::Error(w, apperr::New("document.invalid_pdf").Wrap(err));
    return;
  }
  response::PDF(w, name);
  w.WriteHeader(200);
  (void)w.Write(*bytes);
}

void handleAuthoritativeOrderDocument(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps,
                                      const orderDocumentRoute& route) {
  auto [pharmacy, number, ok] = orderDocumentRequest(w, r, deps);
  if (!ok) return;
  if (!deps.Source) {
    refuseUnavailable(w);
    return;
  }
  // The order must be one of this pharmacy's before the platform is asked for its document.
  if (auto order = deps.Source->Order(r.Context(), pharmacy, number); !order.has_value()) {
    response::Error(w, isOrderNotFound(order.error()) ? orderNotFound(number.String(), order.error())
                                                      : domainfault::Order(order.error()));
    return;
  }
  // Cannot be null here, since documentPreflight refuses a null deps.Documents.
  OrderDocumentSource& source = *deps.Documents;
  const bool invoice = route.kind == orderDocumentKind::kInvoice;
  // The closure captures by reference, which holds because serveFetchedDocument calls it before
  // returning. A kind other than kInvoice fetches the order confirmation.
  serveFetchedDocument(w, r, route.prefix + number.String(), [&](const Context& ctx) {
    return invoice ? source.Invoice(ctx, pharmacy, number) : source.OrderConfirmation(ctx, pharmacy, number);
  });
}

void handleOrderPrescription(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, number, ok] = orderDocumentRequest(w, r, deps);
  if (!ok) return;
  // Goes to the document source without asking deps.Source, so this route also answers when that
  // one is null.
  serveFetchedDocument(w, r, "rezept-" + number.String(),
                       [&](const Context& ctx) { return deps.Documents->Prescription(ctx, pharmacy, number); });
}

void handlePrescriptionDocument(http::ResponseWriter& w, http::Request& r, const OrdersDeps& deps) {
  auto [pharmacy, ok] = documentPreflight(w, r, deps);
  if (!ok) return;
  auto [id, valid] = prescriptionDocumentKey(w, orderQueryValue(r, "prescriptionId"));
  if (!valid) return;
  serveFetchedDocument(w, r, "rezept-" + id,
                       [&](const Context& ctx) { return deps.Documents->PrescriptionDocument(ctx, pharmacy, id); });
}

}  // namespace veltrano::httpapi
