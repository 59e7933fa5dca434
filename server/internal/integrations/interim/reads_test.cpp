/*
 * Exercises the read side of Interim (order documents, external shipping labels and stock lots)
 * against a fake session. Apart from the document-id rules, which are checked as plain functions,
 * a test builds a Fixture, registers canned answers under a route, calls the transport and then
 * checks the result and often the calls the session recorded. An answer has to be registered
 * before the call that needs it, and registering a route again replaces what it served before.
 * Label tests begin with the order lookup on "orders/orders", while lot tests page through
 * "wawi/products/stock".
 */
#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/interim/fakesession_test.h"
#include "server/internal/integrations/interim/interim.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::interim {
namespace {

using testing::FakeSession;

// The fixture's transport is built for this tenant and the tests pass the same one to each call,
// so a tenant mismatch is not covered here.
const tenant::ID kPharmacy = tenant::MustParse("apotheke-nord");

// A session that also fetches express label PDFs.
class ExpressSession : public FakeSession, public expressLabeler {
 public:
  Result<std::string> ExpressLabel(const Context&, std::string_view) override {
    ++fetched;
    return pdf;
  }
  // Tests overwrite this to shape the download. The default starts with the "%PDF-" marker that
  // the label check looks for.
  std::string pdf = "%PDF-1.7";
  // Lets a test prove that a plain label read downloaded nothing.
  int fetched = 0;
};

// The paging numbers are fixed at 1, so an empty row gives an answer that claims one hit but holds
// none. The label test expects order.not_found for it.
std::string lookupAnswer(const std::string& row) {
  return R"({"error":false,"data":{"data":[)" + row + R"(],"meta":{"pagination":{"pageCount":1,"total":1}}}})";
}

struct Fixture {
  std::shared_ptr<ExpressSession> session = std::make_shared<ExpressSession>();
  // The clock stands still at 31 March 2026, so results do not depend on the day of the run. The
  // session is shared with the transport, so a test can still change answers and read calls
  // afterwards.
  std::shared_ptr<Interim> transport = *NewInterim(
      kPharmacy, session, [] { return time::Date(2026, 3, 31); }, false);
  orders::OrderNumber number = *orders::ParseOrderNumber("123");

  // The members are spliced in behind the id, so they must be empty or start with a comma:
  // ,"docId":"9" ends up right after "id":"17" in the same object.
  void order(const std::string& members) {
    session->OnText("orders/orders", lookupAnswer(R"({"orderNumber":"123","id":"17")" + members + "}"));
  }
  // The order lookup is recorded with kind "view", so for label calls this tells how often the
  // order was read.
  std::size_t views() {
    std::size_t n = 0;
    for (const auto& c : session->Calls()) n += c.kind == "view";
    return n;
  }
};

TEST(InterimDocuments, DocumentIdsByBilling) {
  struct Case {
    std::string name;
    shop::OrderBilling billing;
    std::string invoice, confirmation;
  };
  // An invoice id wins and leaves DocID 9 to the confirmation. With only a billing number,
  // document 9 is itself the invoice and there is no confirmation, even after a full cancellation.
  // A cancellation id lacking its number yields no invoice, and 9 counts as the confirmation
  // again.
  const std::vector<Case> cases = {
      {"invoice id", {"INV-1", "R-1", "", ""}, "INV-1", "9"},
      {"number without id, no cancellation", {"", "R-1", "", ""}, "9", ""},
      {"number with full cancellation", {"", "R-1", "S-1", "SN-1"}, "9", ""},
      {"cancellation id without number", {"", "R-1", "S-1", ""}, "", "9"},
      {"no billing", {}, "", "9"},
  };
  for (const Case& c : cases) {
    shop::Order o;
    o.ID = "17";
    o.DocID = "9";
    o.Billing = c.billing;
    EXPECT_EQ(invoiceDocumentIDOf(o), c.invoice) << c.name;
    EXPECT_EQ(confirmationDocumentIDOf(o), c.confirmation) << c.name;
    // Without a DocID the confirmation falls back to the order ID, 17, but only where a
    // confirmation was due. An order whose document is the invoice still gets none.
    o.DocID.clear();
    EXPECT_EQ(confirmationDocumentIDOf(o), c.confirmation.empty() ? "" : "17") << c.name;
  }
}

TEST(InterimDocuments, PathsRoutesAndNotFound) {
  Fixture f;
  f.order(R"(,"docId":"9","billingId":"INV-1")");
  const std::string account = "/api/account/dashboard/orderdoc?docId=INV-1&orderNr=123";
  const std::string view = "/api/v1/views/orders/doc/{pharmacyId}?docId=INV-1";
  // Only the view route gets an answer, which forces the fall-back after the account route finds
  // nothing.
  f.session->OnText(view, "%PDF-invoice");
  auto docs = f.transport->Documents();
  auto invoice = docs->Invoice(Context(), kPharmacy, f.number);
  ASSERT_TRUE(invoice) << invoice.error().Text();
  EXPECT_EQ(*invoice, "%PDF-invoice");
  const auto calls = f.session->Calls();
  ASSERT_EQ(calls.size(), 3u);  // the lookup, the account route (missing), the view route
  EXPECT_EQ(calls[1].route, account);
  EXPECT_EQ(calls[2].route, view);

  // This order has a document but no billing data, so it has no invoice. The error is checked by
  // code, by status and by wrapped sentinel, because a change in wrapping can break one and leave
  // the others intact.
  f.order(R"(,"docId":"9")");
  auto none = docs->Invoice(Context(), kPharmacy, f.number);
  ASSERT_FALSE(none);
  EXPECT_TRUE(apperr::HasCode(none.error(), "document.not_found"));
  EXPECT_EQ(apperr::StatusOf(none.error()), 404);
  EXPECT_TRUE(errors::Is(none.error(), kErrNoSuchDocument));
  EXPECT_NE(none.error().Text().find("shop: the shop holds no such document: 123 carries no invoice"),
            std::string::npos);

  // The id arrives as " R/7 " and must be trimmed and escaped to R%2F7 before it goes into the
  // query.
  f.session->OnText("/api/v1/views/prescriptions/doc/{pharmacyId}?docId=R%2F7", "%PDF-rx");
  f.order(R"(,"prescriptionDocId":" R/7 ")");
  auto rx = docs->Prescription(Context(), kPharmacy, f.number);
  ASSERT_TRUE(rx) << rx.error().Text();
  EXPECT_EQ(f.session->Calls().back().route, "/api/v1/views/prescriptions/doc/{pharmacyId}?docId=R%2F7");
  // The invoice's fall-back serves the prescription too: the view route went first.
  EXPECT_EQ(f.session->Calls()[f.session->Calls().size() - 2].route, "orders/orders");
  // A new transport has not learned a working route yet, so it starts with the account route,
  // which answers here. The document id is passed in directly, so no order lookup is needed and
  // one call is enough.
  Fixture fresh;
  fresh.session->OnText("/api/account/dashboard/prescriptiondoc?docId=R%2F7&filename=rezept", "%PDF-rx");
  auto direct = fresh.transport->Documents()->PrescriptionDocument(Context(), kPharmacy, "R/7");
  ASSERT_TRUE(direct) << direct.error().Text();
  EXPECT_EQ(fresh.session->Calls().size(), 1u);

  // A blank document id has to be turned away before the session is asked, so the call count must
  // not move.
  const auto before = f.session->Calls().size();
  EXPECT_TRUE(apperr::HasCode(docs->PrescriptionDocument(Context(), kPharmacy, "  ").error(), "document.not_found"));
  EXPECT_EQ(f.session->Calls().size(), before);
}

// The extra text lands inside the shipment object, next to DHL, so it needs a leading comma. The
// url is inserted without JSON escaping.
std::string dhl(const std::string& url, const std::string& extra = "") {
  return R"(,"shipment":{"DHL":{"shipmentNo":"00340434161234567890","label":{"url":")" + url + R"("}})" + extra + "}";
}

TEST(InterimLabels, StandardLinksMustBeHttpsToAPublicHost) {
  struct Case {
    std::string url;
    bool accepted;
  };
  // The refused links cover plain http, credentials in the URL, a private IPv4 address, IPv6
  // loopback, localhost, a name below localhost with a trailing dot, and an empty host.
  const std::vector<Case> cases = {
      {"https://labels.dhl.example/l/1.pdf", true},
      {"http://labels.dhl.example/l/1.pdf", false},
      {"https://user:pw@labels.dhl.example/l/1.pdf", false},
      {"https://10.0.0.5/l.pdf", false},
      {"https://[::1]/l.pdf", false},
      {"https://localhost/l.pdf", false},
      {"https://print.localhost./l.pdf", false},
      {"https:///l.pdf", false},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.order(dhl(c.url));
    auto got = f.transport->ExternalLabel(Context(), kPharmacy, f.number, true);
    if (c.accepted) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().Text();
      // The second value says whether the order has a shipment at all. An empty shipment object
      // further down succeeds with false here.
      EXPECT_TRUE(got->second);
      EXPECT_EQ(got->first.URL, c.url);
      EXPECT_EQ(got->first.Order, "123");
      EXPECT_EQ(got->first.Level, shipping::ServiceLevel::kStandard);
      EXPECT_FALSE(got->first.Tracking.empty());
    } else {
      // A refused link fails the whole call; it does not come back as a label with an empty URL.
      ASSERT_FALSE(got) << c.url;
      auto* se = errors::As<shipping::Error>(got.error());
      ASSERT_NE(se, nullptr) << c.url;
      EXPECT_EQ(se->Code, "shipping.label_recovery_failed") << c.url;
    }
  }
}

TEST(InterimLabels, ShipmentMembersAndCounts) {
  struct Case {
    std::string name, members, code;
  };
  // The marker alone means the shipment is unconfirmed, but a second carrier entry turns that into
  // a conflict, so the conflict is judged first. The empty UPS object shows that an entry counts
  // even without a number.
  const std::vector<Case> cases = {
      {"creation marker", dhl("https://a.example/l", R"(,"_partnerApiCreation":true)"),
       "shipping.shipment_unconfirmed"},
      {"both kinds", dhl("https://a.example/l", R"(,"_partnerApiCreation":true,"UPS":{})"),
       "shipping.shipment_conflict"},
      {"two shipments", R"(,"shipment":{"DHL":{"shipmentNo":"1"},"DHL_EXPRESS":{"shipmentTrackingNumber":"2"}})",
       "shipping.shipment_conflict"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.order(c.members);
    auto got = f.transport->ExternalLabel(Context(), kPharmacy, f.number, false);
    ASSERT_FALSE(got) << c.name;
    auto* se = errors::As<shipping::Error>(got.error());
    ASSERT_NE(se, nullptr) << c.name;
    EXPECT_EQ(se->Code, c.code) << c.name;
    EXPECT_EQ(se->Order, "123") << c.name;
  }
  Fixture f;
  f.order(R"(,"shipment":{})");
  auto none = f.transport->ExternalLabel(Context(), kPharmacy, f.number, true);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->second);
  f.order(R"(,"shipment":"pending")");  // shipments unknown
  EXPECT_TRUE(apperr::HasCode(f.transport->ExternalLabel(Context(), kPharmacy, f.number, true).error(),
                              "partner.unexpected_response"));
  f.session->OnText("orders/orders", lookupAnswer(""));
  EXPECT_TRUE(
      apperr::HasCode(f.transport->ExternalLabel(Context(), kPharmacy, f.number, true).error(), "order.not_found"));
}

TEST(InterimLabels, ExpressPDFIsCheckedAndTheLabelReadAgain) {
  const std::string express = R"(,"shipment":{"DHL_EXPRESS":{"shipmentTrackingNumber":"1234567890"}})";
  {
    Fixture f;
    f.order(express);
    // With the last argument false the label carries only its level and tracking data: one order
    // read, no download and no PDF.
    auto plain = f.transport->ExternalLabel(Context(), kPharmacy, f.number, false);
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(plain->first.Level, shipping::ServiceLevel::kExpress);
    EXPECT_TRUE(plain->first.URL.empty());
    EXPECT_TRUE(plain->first.PDF.empty());
    EXPECT_EQ(f.views(), 1u);
    EXPECT_EQ(f.session->fetched, 0);
  }
  struct Case {
    std::size_t size;
    std::string start;
    bool accepted;
  };
  // The size limit is inclusive: exactly kMaxExpressPDF bytes pass and one more fails. The third
  // case is small enough but does not start like a PDF.
  for (const Case& c :
       {Case{kMaxExpressPDF, "%PDF-", true}, Case{kMaxExpressPDF + 1, "%PDF-", false}, Case{100, "<html", false}}) {
    Fixture f;
    f.order(express);
    // The marker counts towards the size, so the filler is shortened by its length and the body
    // has exactly c.size bytes.
    f.session->pdf = c.start + std::string(c.size - c.start.size(), 'x');
    auto got = f.transport->ExternalLabel(Context(), kPharmacy, f.number, true);
    EXPECT_EQ(static_cast<bool>(got), c.accepted) << c.size;
    if (got) {
      EXPECT_EQ(got->first.PDF.size(), c.size);
      // The order is read once before the download and once after it, to confirm that the label
      // still belongs to the same shipment.
      EXPECT_EQ(f.views(), 2u);
    } else {
      EXPECT_EQ(errors::As<shipping::Error>(got.error())->Code, "shipping.label_recovery_failed");
    }
  }
  // The tracking number changed between the two reads.
  Fixture f;
  int reads = 0;
  f.session->On("orders/orders", [&](const std::string&) -> Result<std::string> {
    // The first read reports 1234567890 and the second 9999999999, so the PDF fetched in between
    // may belong to the old shipment and must not be returned.
    const std::string tracking = ++reads == 1 ? "1234567890" : "9999999999";
    return lookupAnswer(R"({"orderNumber":"123","id":"17","shipment":{"DHL_EXPRESS":{"shipmentTrackingNumber":")" +
                        tracking + R"("}}})");
  });
  auto changed = f.transport->ExternalLabel(Context(), kPharmacy, f.number, true);
  ASSERT_FALSE(changed);
  EXPECT_EQ(errors::As<shipping::Error>(changed.error())->Code, "shipping.shipment_conflict");
}

std::string stockPage(const std::string& rows, std::int64_t pageCount) {
  return R"({"data":{"data":[)" + rows + R"(],"meta":{"pagination":{"pageCount":)" + std::to_string(pageCount) + "}}}}";
}
// Stock and eek are inserted as raw JSON, so the caller chooses between a number (12.5) and a
// string ("3" in quotes). An empty eek drops the member. The spaces around the expiry date test
// trimming.
std::string stockRow(const std::string& charge, const std::string& stock, const std::string& eek = "") {
  return R"({"charge":")" + charge + R"(","expiry_date":" 2027-01 ","stock":)" + stock +
         (eek.empty() ? "" : R"(,"eek":)" + eek) + "}";
}

TEST(InterimLots, PagesRowsAndCharges) {
  struct Case {
    std::string name;
    std::vector<std::string> pages;
    bool ok;
    std::size_t lots;
  };
  // Three pages hold four rows but give three lots, because C0 has no stock left. A repeated
  // charge fails even though its first row has stock 0. The page count must stay the same from
  // page to page, and 41 pages is over the limit. Zero pages is a valid empty result, while two
  // announced pages without rows is not.
  const std::vector<Case> cases = {
      {"three pages",
       {stockPage(stockRow(" C1 ", "12.5", "\"6,5\"") + "," + stockRow("C0", "0"), 3),
        stockPage(stockRow("C2", "\"3\"", "7.25"), 3), stockPage(stockRow("C3", "1"), 3)},
       true,
       3},
      {"page 2 reports 4 pages", {stockPage(stockRow("C1", "1"), 3), stockPage(stockRow("C2", "1"), 4)}, false, 0},
      {"one charge twice", {stockPage(stockRow("C1", "0") + "," + stockRow("C1", "5"), 1)}, false, 0},
      {"missing stock", {stockPage(R"({"charge":"C1"})", 1)}, false, 0},
      {"too many pages", {stockPage(stockRow("C1", "1"), 41)}, false, 0},
      {"empty page with pages", {stockPage("", 2)}, false, 0},
      {"no pages", {stockPage("", 0)}, true, 0},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::size_t served = 0;
    f.session->On("wawi/products/stock", [&](const std::string&) -> Result<std::string> {
      // The last page is repeated once the list runs out, so a superfluous request shows up in the
      // served count and does not throw from at().
      return c.pages.at(std::min(served++, c.pages.size() - 1));
    });
    auto got = f.transport->Lots(Context(), kPharmacy, "p-1", inventory::Kind::kFlower);
    ASSERT_EQ(static_cast<bool>(got), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(apperr::HasCode(got.error(), "partner.unexpected_response")) << c.name;
      continue;
    }
    EXPECT_EQ(got->size(), c.lots) << c.name;
    if (c.name == "three pages") {
      EXPECT_EQ(served, 3u);
      EXPECT_EQ((*got)[0].Charge, "C1");
      EXPECT_EQ((*got)[0].Expiry, "2027-01");
      // Remaining is held in thousandths, so 12.5 becomes 12500.
      EXPECT_EQ((*got)[0].Remaining.Int(), 12500);
      EXPECT_TRUE((*got)[0].RemainingKnown);
      EXPECT_EQ((*got)[0].EKPricePerGram.Int(), 0);  // a decimal comma is not a number
      // The price is held in hundredths, so 7.25 becomes 725.
      EXPECT_EQ((*got)[1].EKPricePerGram.Int(), 725);
      EXPECT_EQ(f.session->Calls()[1].body,
                R"({"product_id":"p-1","category":"flower","pagination":{"page":2,"pageSize":15}})");
    }
  }
}

TEST(InterimLots, VariantsAndParameters) {
  Fixture f;
  f.session->OnText("wawi/products/stock", stockPage(stockRow("C1", "1"), 1));
  // The variant id is parsed to the number 42, while product_id keeps the text as given, spaces
  // included.
  ASSERT_TRUE(f.transport->VariantLots(Context(), kPharmacy, " 42 ", inventory::Kind::kExtract));
  EXPECT_EQ(f.session->Calls()[0].body,
            R"({"product_id":" 42 ","category":"extract","variant_id":42,"pagination":{"page":1,"pageSize":15}})");
  for (const std::string& bad : {std::string("0"), std::string("x"), std::string("-3"), std::string("")}) {
    EXPECT_TRUE(apperr::HasCode(f.transport->VariantLots(Context(), kPharmacy, bad, inventory::Kind::kFlower).error(),
                                "request.invalid_parameter"))
        << bad;
  }
  EXPECT_TRUE(apperr::HasCode(f.transport->Lots(Context(), kPharmacy, " ", inventory::Kind::kFlower).error(),
                              "request.invalid_parameter"));
  EXPECT_TRUE(apperr::HasCode(f.transport->Lots(Context(), kPharmacy, "p", inventory::Kind::kUndeclared).error(),
                              "request.invalid_parameter"));
  // Only the first, valid call reached the session; each bad parameter was refused before a
  // request went out.
  EXPECT_EQ(f.session->Calls().size(), 1u);
}

}  // namespace
}  // namespace veltrano::interim
