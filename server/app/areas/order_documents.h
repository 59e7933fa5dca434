// The order documents of the print parts and the document routes, from the record's dashboard session
// and prescription inbox: each is absent when the record has no such source.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/documents/orderdocs.h"
#include "server/app/integrations/integrations.h"
#include "server/internal/domain/prescriptions/service.h"
#include "server/internal/httpapi/domaindeps.h"

namespace veltrano::app {

// The dashboard's documents of an order as the print sources read them.
class dashboardOrderDocuments final : public prescriptionSource, public invoiceSource, public orderConfirmationSource {
 public:
  explicit dashboardOrderDocuments(std::shared_ptr<httpapi::OrderDocumentSource> documents)
      : documents_(std::move(documents)) {}
  Result<std::string> Prescription(const Context& ctx, const tenant::ID& pharmacy,
                                   const orders::OrderNumber& number) override {
    return documents_->Prescription(ctx, pharmacy, number);
  }
  Result<std::string> Invoice(const Context& ctx, const tenant::ID& pharmacy,
                              const orders::OrderNumber& number) override {
    return documents_->Invoice(ctx, pharmacy, number);
  }
  Result<std::string> OrderConfirmation(const Context& ctx, const tenant::ID& pharmacy,
                                        const orders::OrderNumber& number) override {
    return documents_->OrderConfirmation(ctx, pharmacy, number);
  }

 private:
  std::shared_ptr<httpapi::OrderDocumentSource> documents_;
};

// The prescription inbox as a listing.
class inboxRows final : public prescriptionRows {
 public:
  explicit inboxRows(std::shared_ptr<prescriptions::ManualService> inbox) : inbox_(std::move(inbox)) {}
  Result<std::vector<prescriptions::Prescription>> List(const Context& ctx, const tenant::ID& pharmacy) override {
    return inbox_->List(ctx, pharmacy);
  }

 private:
  std::shared_ptr<prescriptions::ManualService> inbox_;
};

struct recordDocuments {
  std::shared_ptr<prescriptionSource> prescriptions;
  std::shared_ptr<invoiceSource> invoices;
  std::shared_ptr<orderConfirmationSource> confirmations;
  std::shared_ptr<prescriptionRows> rows;
  // The documents of the routes, keyed by inbox entry when the inbox can list.
  std::shared_ptr<httpapi::OrderDocumentSource> routes;
};

recordDocuments orderDocumentsOf(const integrations& rec);

}  // namespace veltrano::app
