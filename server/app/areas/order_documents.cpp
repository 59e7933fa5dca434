/*
 * Collects the order documents a record can supply, leaving a pointer null where the inbox or the
 * dashboard session behind it is missing.
 */
#include "server/app/areas/order_documents.h"

#include "server/app/orders/interim_session.h"

namespace veltrano::app {

recordDocuments orderDocumentsOf(const integrations& rec) {
  recordDocuments out;
  if (rec.inbox) out.rows = std::make_shared<inboxRows>(rec.inbox);
  std::shared_ptr<httpapi::OrderDocumentSource> documents = rec.interim ? rec.interim->Documents() : nullptr;
  if (documents) {
    // One adapter implements all three print interfaces, so they share a single source.
    auto dashboard = std::make_shared<dashboardOrderDocuments>(documents);
    out.prescriptions = dashboard;
    out.invoices = dashboard;
    out.confirmations = dashboard;
  }
  out.routes = orderDocumentSourceOf(documents, out.rows);
  return out;
}

}  // namespace veltrano::app
