// The order's documents that come from the partner platform (prescription, invoice, order confirmation),
// checked and marked before they are printed, the keyed order documents of the HTTP routes, and the
// order-details label drawn from the order's details.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/documents/sources.h"
#include "server/app/labels/labels.h"
#include "server/internal/documents/documents.h"
#include "server/internal/documents/label/label.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/prescriptions/prescriptions.h"
#include "server/internal/domain/printing/printing.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/orderdetails.h"
#include "server/internal/repository/settings/settings.h"

namespace veltrano::app {

// The prescription PDF of one order; "orders: not found" when the order is unknown.
class prescriptionSource {
 public:
  virtual ~prescriptionSource() = default;
  virtual Result<std::string> Prescription(const Context& ctx, const tenant::ID& pharmacy,
                                           const orders::OrderNumber& number) = 0;
};

// The watermark text; empty means none.
class prescriptionMarkSource {
 public:
  virtual ~prescriptionMarkSource() = default;
  virtual Result<std::string> PrescriptionWatermark(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

class invoiceSource {
 public:
  virtual ~invoiceSource() = default;
  virtual Result<std::string> Invoice(const Context& ctx, const tenant::ID& pharmacy,
                                      const orders::OrderNumber& number) = 0;
};

class orderConfirmationSource {
 public:
  virtual ~orderConfirmationSource() = default;
  virtual Result<std::string> OrderConfirmation(const Context& ctx, const tenant::ID& pharmacy,
                                                const orders::OrderNumber& number) = 0;
};

// The prescription inbox as a listing.
class prescriptionRows {
 public:
  virtual ~prescriptionRows() = default;
  virtual Result<std::vector<prescriptions::Prescription>> List(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

using documentSwitches =
    std::function<Result<repository::settings::DocumentSwitches>(const Context& ctx, const tenant::ID& pharmacy)>;

// The order's drawn imprint on the first page of its prescription.
class prescriptionImprints {
 public:
  std::shared_ptr<labelLayouts> layouts;
  std::shared_ptr<httpapi::OrderDetailsReader> orders;
  std::shared_ptr<letterheadSource> letterhead;

  // The PDF with the imprint, or unchanged without a designed layout.
  Result<std::string> imprinted(const Context& ctx, const tenant::ID& pharmacy, const orders::OrderNumber& number,
                                std::string pdf) const;
  documents::label::ImprintValues imprintOf(const Context& ctx, const tenant::ID& pharmacy,
                                            const orders::OrderNumber& number, bool withOrder) const;
};

// Whether the layout prints the order's total or the patient's name.
bool needsOrder(const labellayout::Layout& layout);

// The bars of the order number in the lower left corner of every wide enough page; the PDF unchanged for
// a number that no symbol can carry.
Result<std::string> prescriptionBarcode(std::string_view pdf, std::string_view number);

class prescriptionDocuments {
 public:
  std::shared_ptr<prescriptionSource> source;
  std::shared_ptr<prescriptionMarkSource> marks;
  documentSwitches switches;
  std::shared_ptr<prescriptionImprints> imprints;

  Result<printing::Document> Document(const Context& ctx, const tenant::ID& pharmacy, std::string_view order) const;

  Result<std::string> marked(const Context& ctx, const tenant::ID& pharmacy, std::string pdf) const;
  Result<std::string> barcoded(const Context& ctx, const tenant::ID& pharmacy, const orders::OrderNumber& number,
                               std::string pdf) const;
};

// The drawn prescription in a demonstration installation, the partner's otherwise.
class prescriptionSources final : public prescriptionSource {
 public:
  installationKind demonstration;
  std::shared_ptr<prescriptionSource> drawn;
  std::shared_ptr<prescriptionSource> filed;

  Result<std::string> Prescription(const Context& ctx, const tenant::ID& pharmacy,
                                   const orders::OrderNumber& number) override;
};

// The partner's order documents, with inbox entries resolved to the partner document they name.
class keyedPrescriptionDocuments final : public httpapi::OrderDocumentSource {
 public:
  keyedPrescriptionDocuments(std::shared_ptr<httpapi::OrderDocumentSource> inner,
                             std::shared_ptr<prescriptionRows> rows)
      : inner_(std::move(inner)), rows_(std::move(rows)) {}

  Result<std::string> Invoice(const Context& ctx, const tenant::ID& tenant,
                              const orders::OrderNumber& number) override {
    return inner_->Invoice(ctx, tenant, number);
  }
  Result<std::string> OrderConfirmation(const Context& ctx, const tenant::ID& tenant,
                                        const orders::OrderNumber& number) override {
    return inner_->OrderConfirmation(ctx, tenant, number);
  }
  Result<std::string> Prescription(const Context& ctx, const tenant::ID& tenant,
                                   const orders::OrderNumber& number) override {
    return inner_->Prescription(ctx, tenant, number);
  }
  Result<std::string> PrescriptionDocument(const Context& ctx, const tenant::ID& tenant, std::string_view key) override;

 private:
  std::shared_ptr<httpapi::OrderDocumentSource> inner_;
  std::shared_ptr<prescriptionRows> rows_;
};

// The partner's documents keyed by inbox entry when the inbox can list its rows; the documents as they
// are otherwise (none without them).
std::shared_ptr<httpapi::OrderDocumentSource> orderDocumentSourceOf(
    std::shared_ptr<httpapi::OrderDocumentSource> documents, std::shared_ptr<prescriptionRows> rows);

using orderDocumentFetch = std::function<Result<std::string>(const Context& ctx, const tenant::ID& pharmacy,
                                                             const orders::OrderNumber& number)>;

// A partner PDF of the order, checked, under "<base>-<number>".
Result<printing::Document> fetchedOrderDocument(const Context& ctx, const tenant::ID& pharmacy, std::string_view order,
                                                documents::Type type, std::string_view base,
                                                const orderDocumentFetch& fetch);

class invoiceDocuments {
 public:
  std::shared_ptr<invoiceSource> source;
  Result<printing::Document> Document(const Context& ctx, const tenant::ID& pharmacy, std::string_view order) const;
};

// The module width of the confirmation's symbol: the label's, but never wider than 75 mm in all.
Result<double> orderConfirmationModuleWidth(std::string_view number);
// The bars of the order number on the first page, 55 pt left of its right edge and 289 pt below its top.
Result<std::string> orderConfirmationBarcode(std::string_view pdf, std::string_view number);

class orderConfirmationDocuments {
 public:
  std::shared_ptr<orderConfirmationSource> source;
  Result<printing::Document> Document(const Context& ctx, const tenant::ID& pharmacy, std::string_view order) const;
};

// One item of the order-details label: "12,50 g name (PZN x)".
std::string itemLine(std::string_view name, std::string_view slug, std::string_view pzn, std::string_view type,
                     std::optional<double> amount, std::optional<double> pricePerGram,
                     const std::vector<double>& packages);

// "Abholung", "Versand" or nothing for the details' delivery type.
std::string deliveryWord(std::string_view deliveryType);

class orderDetailsLabels {
 public:
  std::shared_ptr<httpapi::OrderDetailsReader> orders;
  std::shared_ptr<letterheadSource> letterhead;
  std::shared_ptr<labelLogoSource> logo;
  std::shared_ptr<labelLayouts> layouts;

  Result<printing::Document> Document(const Context& ctx, const tenant::ID& pharmacy, std::string_view order) const;
  documents::label::OrderDetails labelOf(const Context& ctx, const tenant::ID& pharmacy,
                                         const orders::OrderNumber& number,
                                         const httpapi::OrderDetailsView& details) const;
};

}  // namespace veltrano::app
