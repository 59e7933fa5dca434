/*
 * Runs orderDocumentsOf against the real interim transport fed by a scripted session, and against
 * an empty record. The two adapters mostly pass calls on, so an invoice request goes from the
 * collected documents through the seam to the transport and ends at the scripted replies.
 */
#include "server/app/areas/order_documents.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/app/orders/interim_session.h"
#include "server/internal/integrations/interim/fakesession_test.h"
#include "server/internal/integrations/interim/interim.h"

namespace veltrano::app {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

// The real interim transport's documents as the dashboard seam hands them out.
class transportDocuments final : public httpapi::OrderDocumentSource {
 public:
  explicit transportDocuments(std::shared_ptr<interim::interimDocuments> inner) : inner_(std::move(inner)) {}
  Result<std::string> Invoice(const Context& ctx, const tenant::ID& t, const orders::OrderNumber& n) override {
    return inner_->Invoice(ctx, t, n);
  }
  Result<std::string> OrderConfirmation(const Context& ctx, const tenant::ID& t,
                                        const orders::OrderNumber& n) override {
    return inner_->OrderConfirmation(ctx, t, n);
  }
  Result<std::string> Prescription(const Context& ctx, const tenant::ID& t, const orders::OrderNumber& n) override {
    return inner_->Prescription(ctx, t, n);
  }
  Result<std::string> PrescriptionDocument(const Context& ctx, const tenant::ID& t, std::string_view key) override {
    return inner_->PrescriptionDocument(ctx, t, key);
  }

 private:
  std::shared_ptr<interim::interimDocuments> inner_;
};

class transportSeam final : public dashboardInterim {
 public:
  explicit transportSeam(std::shared_ptr<interim::Interim> transport) : transport_(std::move(transport)) {}
  // Cancelling plays no part here, so it answers with an error instead of pretending success.
  Error CancelOrder(const Context&, const tenant::ID&, const orders::CancelTarget&,
                    const orders::CancelOptions&) override {
    return errors::New("not here");
  }
  std::shared_ptr<httpapi::OrderDocumentSource> Documents() override {
    // Each call builds a fresh wrapper, so a caller cannot expect to get the same object twice.
    return std::make_shared<transportDocuments>(transport_->Documents());
  }
  bool DryRun() const override { return false; }
  Result<shop::Order> Order(const Context& ctx, const tenant::ID& t, std::string_view number) override {
    return transport_->Order(ctx, t, number);
  }

 private:
  std::shared_ptr<interim::Interim> transport_;
};

TEST(OrderDocuments, TheInvoiceOfAnOrderThroughTheDashboardTransport) {
  auto session = std::make_shared<interim::testing::FakeSession>();
  // The transport gets a fixed clock, so the result does not depend on the day the test runs.
  auto transport = interim::NewInterim(
      kPharmacy, session, [] { return time::Date(2026, 3, 31); }, false);
  ASSERT_TRUE(transport) << transport.error().Text();
  // The order list maps number 123 to billing id INV-1, and the invoice reply is registered under
  // docId=INV-1. Getting the PDF text back thus shows that the lookup used billingId, not id 17 or
  // docId 9.
  session->OnText("orders/orders",
                  R"({"error":false,"data":{"data":[{"orderNumber":"123","id":"17","docId":"9","billingId":"INV-1"}],)"
                  R"("meta":{"pagination":{"pageCount":1,"total":1}}}})");
  session->OnText("/api/v1/views/orders/doc/{pharmacyId}?docId=INV-1", "%PDF-invoice");

  integrations rec;
  rec.interim = std::make_shared<transportSeam>(*transport);
  const recordDocuments docs = orderDocumentsOf(rec);
  // The dashboard session alone is enough for the three print sources and the routes, although the
  // record has no inbox.
  ASSERT_TRUE(docs.invoices && docs.prescriptions && docs.confirmations && docs.routes);
  EXPECT_FALSE(docs.rows) << "no inbox";
  const orders::OrderNumber number = *orders::ParseOrderNumber("123");
  auto invoice = docs.invoices->Invoice(Context(), kPharmacy, number);
  ASSERT_TRUE(invoice) << invoice.error().Text();
  EXPECT_EQ(*invoice, "%PDF-invoice");
  // The routes are built separately from the print sources, so they are checked on their own; both
  // must reach the same document.
  auto routed = docs.routes->Invoice(Context(), kPharmacy, number);
  ASSERT_TRUE(routed) << routed.error().Text();
  EXPECT_EQ(*routed, "%PDF-invoice");
}

TEST(OrderDocuments, EachIsAbsentWithoutItsSource) {
  // A default record has neither session nor inbox, and the routes too must then be null rather
  // than an object with nothing behind it.
  const recordDocuments none = orderDocumentsOf(integrations{});
  EXPECT_FALSE(none.prescriptions || none.invoices || none.confirmations || none.rows || none.routes);
}

}  // namespace
}  // namespace veltrano::app
