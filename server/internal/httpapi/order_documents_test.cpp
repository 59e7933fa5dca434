/*
 * Drives the registered order routes and checks status, error code and headers of the document
 * answers. The fixture holds a fake document source, which logs what it is asked and returns one
 * settable body, and a fake order source that starts with order A-1. Tests steer an answer by
 * changing the body or the dependencies before the request, and read the log to tell whether a
 * refusal came before the fetch.
 */
#include "server/internal/httpapi/order_documents.h"

#include <gtest/gtest.h>

#include "server/internal/domain/orders/fake_source_test.h"
#include "server/internal/httpapi/orders_routes_test.h"
#include "server/internal/httpapi/routetest_test.h"

namespace veltrano::httpapi {
namespace {

// A document source that hands out one body for every document and records what it was asked.
class fakeDocuments final : public OrderDocumentSource {
 public:
  // A Result, so a test can also store a failure here and have the fake return it for any kind of
  // document.
  Result<std::string> body = std::string("%PDF-1.7\n%%EOF\n");
  std::vector<std::string> asked;

  Result<std::string> Invoice(const Context&, const tenant::ID&, const orders::OrderNumber& n) override {
    return answer("invoice " + n.String());
  }
  Result<std::string> OrderConfirmation(const Context&, const tenant::ID&, const orders::OrderNumber& n) override {
    return answer("confirmation " + n.String());
  }
  Result<std::string> Prescription(const Context&, const tenant::ID&, const orders::OrderNumber& n) override {
    return answer("prescription " + n.String());
  }
  Result<std::string> PrescriptionDocument(const Context&, const tenant::ID&, std::string_view key) override {
    return answer("document " + std::string(key));
  }

 private:
  Result<std::string> answer(std::string what) {
    // Logged before the body is returned, so a fetch that is set to fail is recorded as well.
    asked.push_back(std::move(what));
    return body;
  }
};

class OrderDocuments : public ::testing::Test {
 protected:
  OrderDocuments() {
    deps_.Documents = documents_;
    deps_.Source = source_;
    orders::Order known;
    known.Number = orders::ParseOrderNumber("A-1").value();
    source_->Put(known);
  }
  http::ResponseRecorder get(std::string_view target, std::string_view method = "GET") {
    // Registers the routes anew per request from a copy of deps_, so a collaborator set to null in
    // the middle of a test counts from the next call on.
    const areaRoutes routes([&](recordingMux& mux) { RegisterOrders(mux, std::make_shared<const OrdersDeps>(deps_)); });
    return routes.serve(method, target);
  }

  std::shared_ptr<fakeDocuments> documents_ = std::make_shared<fakeDocuments>();
  std::shared_ptr<orders::testing::FakeSource> source_ = std::make_shared<orders::testing::FakeSource>();
  OrdersDeps deps_;
};

TEST_F(OrderDocuments, OnlyPDFsWithinTheCeilingAreServed) {
  struct Case {
    std::string name, body;
    int status;
  };
  // The ceiling is 26214400 bytes, 25 * 1024 * 1024. The filler leaves out 5 bytes for the "%PDF-"
  // prefix, so the last two bodies are exactly 26214400 and 26214401 bytes long. At the low end
  // all five prefix bytes are needed, and "%PDF" has four.
  const std::vector<Case> cases = {
      {"four bytes", "%PDF", 502},
      {"five bytes", "%PDF-", 200},
      {"not a PDF", "<html>error</html>", 502},
      {"at the ceiling", "%PDF-" + std::string(26214400 - 5, 'x'), 200},
      {"one byte above", "%PDF-" + std::string(26214401 - 5, 'x'), 502},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    documents_->body = tc.body;
    auto rec = get("/api/v1/prescriptions/document?prescriptionId=RX-9");
    EXPECT_EQ(rec.Code, tc.status);
    if (tc.status != 200) {
      EXPECT_EQ(ErrorCode(rec), "document.invalid_pdf");
      continue;
    }
    EXPECT_EQ(rec.Body.size(), tc.body.size());
    // Compared through EXPECT_TRUE, because a failing EXPECT_EQ would print the values, and these
    // bodies reach 25 MiB.
    EXPECT_TRUE(rec.Body == tc.body);
    EXPECT_EQ(rec.Header().Get("Content-Type"), "application/pdf");
    EXPECT_EQ(rec.Header().Get("Content-Disposition"), "inline; filename=\"rezept-RX-9.pdf\"");
    EXPECT_EQ(rec.Header().Get("Cache-Control"), "no-store, private");
  }
}

TEST_F(OrderDocuments, OrderRoutes) {
  struct Case {
    std::string target, asked, file;
  };
  // The confirmation target expects trimming and the first of two orderNumber values to win: " A-1
  // " gives A-1, and B-2 is ignored. Z-9 was not put into the order source, yet its prescription
  // is served, since that route does not consult it.
  for (const auto& tc : std::vector<Case>{
           {"/api/v1/orders/invoice?orderNumber=A-1", "invoice A-1", "rechnung-A-1.pdf"},
           {"/api/v1/orders/order-confirmation?orderNumber=%20A-1%20&orderNumber=B-2", "confirmation A-1",
            "bestellbestaetigung-A-1.pdf"},
           {"/api/v1/orders/prescription?orderNumber=Z-9", "prescription Z-9", "rezept-Z-9.pdf"},
       }) {
    SCOPED_TRACE(tc.target);
    // The fake keeps its log across requests, so it is emptied before the next comparison.
    documents_->asked.clear();
    auto rec = get(tc.target);
    EXPECT_EQ(rec.Code, 200) << rec.Body;
    EXPECT_EQ(documents_->asked, std::vector<std::string>{tc.asked});
    EXPECT_EQ(rec.Header().Get("Content-Disposition"), "inline; filename=\"" + tc.file + "\"");
  }
  EXPECT_EQ(get("/api/v1/orders/invoice?orderNumber=A-1", "HEAD").Code, 200);

  // An order the source does not know: refused before the platform is asked for the invoice.
  documents_->asked.clear();
  auto unknown = get("/api/v1/orders/invoice?orderNumber=Z-9");
  EXPECT_EQ(unknown.Code, 404);
  EXPECT_EQ(ErrorCode(unknown), "order.not_found");
  EXPECT_TRUE(documents_->asked.empty());

  // A file name keeps only safe characters.
  orders::Order odd;
  // The slash and the space each turn into an underscore in the file name: A/1 2 becomes A_1_2.
  odd.Number = orders::ParseOrderNumber("A/1 2").value();
  source_->Put(odd);
  auto sanitised = get("/api/v1/orders/invoice?orderNumber=A%2F1%202");
  EXPECT_EQ(sanitised.Code, 200) << sanitised.Body;
  EXPECT_EQ(sanitised.Header().Get("Content-Disposition"), "inline; filename=\"rechnung-A_1_2.pdf\"");

  struct Refusal {
    std::string target;
    int status;
    std::string code, params;
  };
  // Blank values count as missing, not as invalid. Among the prescription ids, %07 decodes to a
  // control character, and the last one is refused at 129 characters.
  for (const auto& tc : std::vector<Refusal>{
           {"/api/v1/orders/invoice?orderNumber=%20%20", 400, "request.missing_parameter",
            R"({"parameter":"orderNumber"})"},
           {"/api/v1/orders/prescription", 400, "request.missing_parameter", R"({"parameter":"orderNumber"})"},
           {"/api/v1/prescriptions/document?prescriptionId=%20", 400, "request.missing_parameter",
            R"({"parameter":"prescriptionId"})"},
           {"/api/v1/prescriptions/document?prescriptionId=RX%07", 400, "request.invalid_parameter",
            R"({"parameter":"prescriptionId"})"},
           {"/api/v1/prescriptions/document?prescriptionId=" + std::string(129, 'r'), 400, "request.invalid_parameter",
            R"({"parameter":"prescriptionId"})"},
       }) {
    SCOPED_TRACE(tc.target);
    documents_->asked.clear();
    auto rec = get(tc.target);
    EXPECT_EQ(rec.Code, tc.status) << rec.Body;
    EXPECT_EQ(ErrorCode(rec), tc.code);
    EXPECT_EQ(ErrorParams(rec.Body), tc.params);
    EXPECT_TRUE(documents_->asked.empty());
  }

  // The platform's refusal goes through the orders fault mapping.
  documents_->body = Fail(orders::OrderError(orders::kCodeNotFound).ToError());
  EXPECT_EQ(ErrorCode(get("/api/v1/orders/prescription?orderNumber=A-1")), "order.not_found");
}

TEST_F(OrderDocuments, MissingCollaborators) {
  deps_.Source = nullptr;
  EXPECT_EQ(ErrorCode(get("/api/v1/orders/invoice?orderNumber=A-1")), "internal.unavailable");
  EXPECT_EQ(get("/api/v1/orders/prescription?orderNumber=A-1").Code, 200);
  deps_.Documents = nullptr;
  // The second target has no orderNumber and still gets 501, which pins the order of the checks:
  // document source before parameters.
  for (const std::string target : {"/api/v1/orders/invoice?orderNumber=A-1", "/api/v1/orders/prescription",
                                   "/api/v1/prescriptions/document?prescriptionId=RX-1"}) {
    auto rec = get(target);
    EXPECT_EQ(rec.Code, 501) << target;
    EXPECT_EQ(ErrorCode(rec), "document.endpoint_missing");
  }
  // No session: refused before anything else.
  const areaRoutes routes([&](recordingMux& mux) { RegisterOrders(mux, std::make_shared<const OrdersDeps>(deps_)); });
  // Documents is still null here, so 401 in place of 501 shows that the session is checked before
  // the document source.
  EXPECT_EQ(routes.serve("GET", "/api/v1/orders/invoice?orderNumber=A-1", "", asWho::nobody).Code, 401);
}

}  // namespace
}  // namespace veltrano::httpapi
