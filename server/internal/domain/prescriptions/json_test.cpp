/*
 * Pins the stored JSON of the prescription records byte by byte, so that a renamed, reordered or
 * newly omitted member fails here. RoundTrip does the shared work: it encodes a value, decodes it
 * strictly, compares and encodes again, then hands back the text for each test to compare with a
 * literal. The cases concentrate on what is easily lost: null against empty lists, members left
 * out at their default, raw embedded JSON and the refusal of unknown members.
 */
#include <gtest/gtest.h>

#include "server/internal/domain/prescriptions/prescriptions.h"

namespace veltrano::prescriptions {
namespace {

// Encodes v, decodes the text strictly into a fresh value, and checks both the value and the bytes.
template <class T>
std::string RoundTrip(const T& v) {
  auto text = json::Marshal(v);
  EXPECT_TRUE(text.has_value()) << text.error().Text();
  // EXPECT_TRUE does not stop the function, so this return keeps the failed result from being
  // dereferenced below.
  if (!text) return "";
  T back;
  // Strict decoding proves that the encoder writes no member the decoder does not know.
  const Error err = json::Unmarshal(*text, back, json::DecodeOptions::Strict());
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(back, v);
  // A second encoding must give the same bytes, so reading a stored record and writing it back
  // does not alter it.
  auto again = json::Marshal(back);
  EXPECT_TRUE(again.has_value());
  if (again) {
    EXPECT_EQ(*again, *text);
  }
  return *text;
}

// Sets every member to a non-default value, so a member missing from JsonFields would break the
// comparison. The second entry of each list is left nearly or wholly empty to show which members
// are still written then.
Prescription FullPrescription() {
  Prescription p;
  p.ID = "rx-1";
  p.Name = "Rezept <1>";
  p.Status = kStatusNew;
  p.StatusPending = true;
  p.PrescriptionNumber = "P-7";
  p.OrderNumber = "O-9";
  p.CreatedAt = "2026-01-02T03:04:05Z";
  p.CustomerName = "Jörg Ä";
  p.DoctorName = "Dr. X";
  p.Prepaid = true;
  p.Telemediziner = "tm";
  p.TelemedicineProvider = "prov";
  p.Platform = "plat";
  p.DocumentID = "doc-1";
  p.Products = std::vector<Item>{{"i1", "Blüte", "p1", "z1", "k1", "123", {"1,5", true}}, {}};
  p.ZeredivaProducts = std::vector<ZeredivaProduct>{
      {"zp1", "https://x/p", "z1", "Name", "flower", {"2", true}},
      {"zp2", "", "", "", "", {}},
  };
  // Lower-case member names and a number show that this text is passed through as it stands and
  // not mapped to a record.
  p.DashboardOrderProducts = json::RawMessage(R"([{"id":"zp1","qty":2}])");
  return p;
}

TEST(PrescriptionJSON, FullRecordRoundTrips) {
  const std::string text = RoundTrip(FullPrescription());
  EXPECT_EQ(
      text,
      R"({"ID":"rx-1","Name":"Rezept \u003c1\u003e","Status":"new","StatusPending":true,"PrescriptionNumber":"P-7",)"
      R"("OrderNumber":"O-9","CreatedAt":"2026-01-02T03:04:05Z","CustomerName":"Jörg Ä","DoctorName":"Dr. X",)"
      R"("Prepaid":true,"Telemediziner":"tm","TelemedicineProvider":"prov","Platform":"plat","DocumentID":"doc-1",)"
      R"("Products":[{"ID":"i1","Name":"Blüte","ProductID":"p1","ZeredivaID":"z1","ProductKey":"k1","PZN":"123",)"
      R"("Quantity":{"Raw":"1,5","Present":true}},{"ID":"","Name":"","ProductID":"","ZeredivaID":"",)"
      R"("ProductKey":"","PZN":"","Quantity":{"Raw":"","Present":false}}],)"
      R"("ZeredivaProducts":[{"ID":"zp1","URL":"https://x/p","ZeredivaID":"z1","Name":"Name",)"
      R"("Category":"flower","Quantity":{"Raw":"2","Present":true}},{"ID":"zp2","URL":"","ZeredivaID":""}],)"
      R"("DashboardOrderProducts":[{"id":"zp1","qty":2}]})");
}

TEST(PrescriptionJSON, AbsentAndEmptyListsStayApart) {
  Prescription absent;
  absent.ID = "rx-2";
  const std::string absent_text = RoundTrip(absent);
  EXPECT_EQ(absent_text,
            R"({"ID":"rx-2","Name":"","Status":"","StatusPending":false,"PrescriptionNumber":"","OrderNumber":"",)"
            R"("CreatedAt":"","CustomerName":"","DoctorName":"","Prepaid":false,"Telemediziner":"",)"
            R"("TelemedicineProvider":"","Platform":"","DocumentID":"","Products":null,"ZeredivaProducts":null})");

  // Only the two lists change from absent to empty, and the text must change from null to [] with
  // them. RoundTrip also checks that the decoded optional holds an empty list.
  Prescription empty = absent;
  empty.Products = std::vector<Item>{};
  empty.ZeredivaProducts = std::vector<ZeredivaProduct>{};
  const std::string empty_text = RoundTrip(empty);
  EXPECT_NE(empty_text.find(R"("Products":[],"ZeredivaProducts":[]})"), std::string::npos) << empty_text;
}

TEST(PrescriptionJSON, UnknownMembersAreRefused) {
  Prescription p;
  // Unmarshal returns an Error, which is true on failure, so EXPECT_TRUE here means that the input
  // was refused.
  EXPECT_TRUE(json::Unmarshal(R"({"ID":"a","Extra":1})", p, json::DecodeOptions::Strict()));
  // The unknown member sits inside a quantity inside a list element, which shows that strictness
  // reaches nested records.
  EXPECT_TRUE(json::Unmarshal(R"({"Products":[{"Quantity":{"Raw":"1","Present":true,"Unit":"g"}}]})", p,
                              json::DecodeOptions::Strict()));
}

TEST(CatalogProductJSON, RoundTripsWithVariantLeftOutWhenFalse) {
  // The values follow the declaration order of CatalogProduct. The last three are Variant false,
  // StockUnknown true and the refusal reason, so adding or moving a member there shifts them.
  CatalogProduct c{"pp1", "Prod", "Indica",           "c1", "p1",           "z1",        "k1",   "slug",
                   "123", "Name", "extract",          true, {"10,5", true}, {"", false}, "9.90", "open",
                   false, true,   kReasonStockUnknown};
  const std::string text = RoundTrip(c);
  EXPECT_EQ(text,
            R"({"PartnerProductID":"pp1","Producer":"Prod","Genetics":"Indica","ID":"c1","ProductID":"p1",)"
            R"("ZeredivaID":"z1","ProductKey":"k1","Slug":"slug","PZN":"123","Name":"Name","Category":"extract",)"
            R"("Online":true,"StockAvailable":{"Raw":"10,5","Present":true},"StockTotal":{"Raw":"","Present":false},)"
            R"("PurchasePrice":"9.90","OrderStatus":"open","StockUnknown":true,"PartnerRefusal":"stock_unknown"})");
  // Once true, Variant must appear at its fixed place between OrderStatus and StockUnknown.
  c.Variant = true;
  EXPECT_NE(RoundTrip(c).find(R"("OrderStatus":"open","Variant":true,"StockUnknown":true)"), std::string::npos);
}

TEST(StatusUpdateJSON, SevenMembersThenTheQueueFlags) {
  StatusUpdate u;
  u.PrescriptionID = "rx-1";
  u.Status = kStatusCanceled;
  // Mail, MailSubject, MailText and OrderProducts are unset and written as null, while
  // MailTemplateID is a plain text and written as "".
  EXPECT_EQ(RoundTrip(u),
            R"({"PrescriptionID":"rx-1","Status":"canceled","Mail":null,"MailTemplateID":"","MailSubject":null,)"
            R"("MailText":null,"OrderProducts":null})");

  u.Status = kStatusConfirmed;
  u.Mail = MailPolicy{true, false};
  u.MailTemplateID = "t1";
  // An empty subject is a set value: the expected text below has "" where the unset one had null.
  u.MailSubject = "";
  u.MailText = "Hallo";
  u.OrderProducts = std::vector<OrderProduct>{{"https://x/p"}};
  u.RequireCurrent = kStatusNew;
  u.TakeOverPending = true;
  EXPECT_EQ(
      RoundTrip(u),
      R"({"PrescriptionID":"rx-1","Status":"confirmed","Mail":{"ToCustomer":true,"BccPharmacy":false},)"
      R"("MailTemplateID":"t1","MailSubject":"","MailText":"Hallo","OrderProducts":[{"Reference":"https://x/p"}],)"
      R"("RequireCurrent":"new","TakeOverPending":true})");

  // An empty reference list must stay [] and not fall back to null.
  u.OrderProducts = std::vector<OrderProduct>{};
  EXPECT_NE(RoundTrip(u).find(R"("OrderProducts":[],)"), std::string::npos);
}

TEST(AssignmentJSON, LowerCamelMembers) {
  // The inner braces fill the nine members of the state; the empty reason and the 64-character
  // version follow.
  AssignmentPreview p{{"rx-1", "P-7", "O-9", "", "rx-0", "A", "B", kStatusNew, true}, "", std::string(64, 'a')};
  EXPECT_EQ(RoundTrip(p),
            R"({"state":{"prescriptionId":"rx-1","prescriptionNumber":"P-7","orderNumber":"O-9",)"
            R"("linkedOrderNumber":"","orderPrescriptionId":"rx-0","prescriptionCustomer":"A","orderCustomer":"B",)"
            R"("status":"new","prepaid":true},"reason":"","version":")" +
                std::string(64, 'a') + R"("})");
  // No literal is compared for these two; RoundTrip's own checks are the test.
  RoundTrip(AssignmentSelection{"rx-1", "P-7", "O-9"});
  RoundTrip(StatusUpdateResult{true, false, kStatusComplete});
}

}  // namespace
}  // namespace veltrano::prescriptions
