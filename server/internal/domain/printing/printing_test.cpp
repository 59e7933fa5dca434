/*
 * Checks planning, the delivery choice, the slot mapping, fault codes and texts, and the JSON
 * form, without a device or a service. The planning cases share one profile whose default printer
 * and label printer differ, so the printer in a plan shows which entry was used. Fault codes are
 * written as literals and not through the constants, so changing a constant's text makes a test
 * fail.
 */
#include "server/internal/domain/printing/printing.h"

#include <gtest/gtest.h>

#include "base/json/record.h"

namespace veltrano::printing {
namespace {

using stations::PaperSize;

// The entry's values are positional, medium before printer: labels go to printer A with medium M.
// Other documents find no entry and fall back to D, which has no medium of its own.
stations::PrintProfile profile() {
  stations::PrintProfile p;
  p.Default.Printer = "D";
  p.Documents = std::map<stations::Document, stations::PrintConfig>{
      {stations::Document::kLabel,
       {"M", "A", PaperSize::kLabel36x89, stations::PrintScale::kPrinterDefault, stations::PrintOrientation::kAuto}}};
  return p;
}

// A case with a code expects a refusal that names the request's document; a case without one
// expects a plan and compares its printer, medium, copies, blank flag and paper.
TEST(PlanJob, PlansOrRefusesEachRequest) {
  // Registered before the table is built, because one case uses the type that comes back.
  auto plugin = documents::RegisterPlugin("plan-test", "label", "Planetikett");
  ASSERT_TRUE(plugin);
  auto req = [](documents::Type doc, std::int64_t copies = 0, std::string printer = "", bool blank = false) {
    Request r;
    r.Doc = doc;
    r.Copies = copies;
    r.Printer = std::move(printer);
    r.Blank = blank;
    return r;
  };
  struct Case {
    const char* name;
    Request req;
    std::string code;  // empty: planned
    std::string printer, media;
    std::int64_t copies = 1;
  };
  // The counts sit on both sides of each bound: -1 and 21 are refused, 0 and 20 pass. Naming
  // printer A keeps medium M, while B and the lower-case a drop it. Type 6 has no name and is
  // refused; the barcode has a name but no slot of its own, so it goes to D.
  const std::vector<Case> cases{
      {"copies -1", req(documents::kLabel, -1), "validation.out_of_range", "", "", 0},
      {"copies 0", req(documents::kLabel, 0), "", "A", "M", 1},
      {"copies 20", req(documents::kLabel, 20), "", "A", "M", 20},
      {"copies 21", req(documents::kLabel, 21), "validation.out_of_range", "", "", 0},
      {"blank label", req(documents::kLabel, 0, "", true), "document.unsupported_type", "", "", 0},
      {"blank protocol", req(documents::kProtocol, 0, "", true), "", "D", "", 1},
      {"type 6", req(documents::Type(6)), "document.unsupported_type", "", "", 0},
      {"printer B", req(documents::kLabel, 0, "B"), "", "B", "", 1},
      {"printer A", req(documents::kLabel, 0, "A"), "", "A", "M", 1},
      {"printer a", req(documents::kLabel, 0, "a"), "", "a", "", 1},
      {"no printer", req(documents::kLabel), "", "A", "M", 1},
      {"plug-in label", req(*plugin), "", "A", "M", 1},
      {"barcode", req(documents::kBarcode), "", "D", "", 1},
  };
  for (const Case& c : cases) {
    auto plan = PlanJob(profile(), c.req);
    if (!c.code.empty()) {
      ASSERT_FALSE(plan) << c.name;
      const auto* e = errors::As<Error>(plan.error());
      // An assertion that stops the test, as the lines below read through the pointer.
      ASSERT_NE(e, nullptr) << c.name;
      EXPECT_EQ(e->Code, c.code) << c.name;
      EXPECT_EQ(e->Doc, c.req.Doc) << c.name;
      if (c.code == "validation.out_of_range") {
        EXPECT_EQ(e->Min, 1);
        EXPECT_EQ(e->Max, 20);
      }
      continue;
    }
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().Text();
    EXPECT_EQ(plan->Printer, c.printer) << c.name;
    EXPECT_EQ(plan->DeviceMedia, c.media) << c.name;
    EXPECT_EQ(plan->Copies, c.copies) << c.name;
    EXPECT_EQ(plan->Blank, c.req.Blank) << c.name;
    // Paper follows the document's entry and not the printer: a label sent to B still needs the
    // 36x89 paper. Only the cases that end at D use the default entry, so the printer is enough to
    // tell them apart here.
    EXPECT_EQ(plan->Paper, c.printer == "D" ? PaperSize::kDefault : PaperSize::kLabel36x89) << c.name;
  }
  // The plug-in registry is shared by the whole process, so the type is taken out again for the
  // tests that follow.
  documents::UnregisterPlugin("plan-test");
}

// The values are ReprintPrinter, Safe and PrintRequested, in that order. Safe alone does no harm;
// only safe together with a print request is refused.
TEST(DecideDelivery, FollowsTheIntent) {
  EXPECT_EQ(DecideDelivery({"", true, false}).value(), Delivery::kReturn);
  EXPECT_EQ(DecideDelivery({"", false, true}).value(), Delivery::kPrint);
  auto refused = DecideDelivery({"", true, true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(errors::As<Error>(refused.error())->Code, "request.method_not_allowed");
}

// The position in the list is the slot's number. Slots 0 and 6 serve no document type and must
// give the default type, so inserting a slot shifts the entries after it.
TEST(DocumentTypeOf, MapsSlotsBack) {
  const std::vector<documents::Type> want{documents::Type(),
                                          documents::kLabel,
                                          documents::kProtocol,
                                          documents::kPrescription,
                                          documents::kInvoice,
                                          documents::kShippingLabel,
                                          documents::Type(),
                                          documents::kOrderConfirmation,
                                          documents::kOrderDetailsLabel};
  for (std::size_t slot = 0; slot < want.size(); ++slot) {
    EXPECT_EQ(DocumentTypeOf(stations::Document(slot)), want[slot]) << slot;
  }
}

TEST(DeviceCode, ClassifiesDeviceFailures) {
  Error paper("print.paper_mismatch");
  paper.PaperMismatch = PaperMismatch{"A", "M", 36, 89, 100, 150};
  const veltrano::Error wrappedDeadline = errors::Wrap("send", ErrPrinterDeadline);
  // The paper fault comes first in the join and the deadline is wrapped, yet the deadline decides
  // the code. This pins the order of the checks in deviceCode.
  EXPECT_EQ(deviceCode(errors::Join({veltrano::Error(paper), wrappedDeadline})), "print.agent_unreachable");
  EXPECT_EQ(deviceCode(paper), "print.paper_mismatch");
  // Two layers of wrapping do not hide the code.
  EXPECT_EQ(deviceCode(errors::Wrap("outer", errors::Wrap("inner", paper))), "print.paper_mismatch");
  EXPECT_EQ(deviceCode(errors::New("boom")), "print.failed");
}

// The case without a document and the case with type 6 share a code but differ in text, because
// Message compares the type and not its name. The last case has no sentence of its own and shows
// the bare code.
TEST(ErrorMessage, FollowsTheCode) {
  struct Case {
    std::string code;
    documents::Type doc;
    std::int64_t min, max;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"batch.run_too_large", {}, 1, 20, "printing: a batch run takes at most 20 orders"},
           {"validation.required", documents::kLabel, 0, 0, R"(printing: document "label" needs an order number)"},
           {"print.station_unknown", {}, 0, 0, "printing: a print job has no workstation"},
           {"validation.out_of_range", documents::kLabel, 1, 20, "printing: copies outside 1..20"},
           {"document.unsupported_type",
            {},
            0,
            0,
            "printing: this document may not be printed the way it was asked for"},
           {"document.unsupported_type", documents::kInvoice, 0, 0,
            R"(printing: document "invoice" cannot be printed here)"},
           {"document.unsupported_type", documents::Type(6), 0, 0, R"(printing: document "" cannot be printed here)"},
           {"print.agent_not_configured", {}, 0, 0, "printing: this installation has no device seam"},
           {"request.method_not_allowed", {}, 0, 0, "printing: paper may not be asked for by a safe request"},
           {"print.pending", {}, 0, 0, "printing: print.pending"},
       }) {
    Error e(c.code, c.doc);
    e.Min = c.min;
    e.Max = c.max;
    EXPECT_EQ(e.Message(), c.text) << c.code;
  }
}

// Compares whole strings, so the order of the members, the nulls and the omitted members are all
// pinned, not just the values.
TEST(PrintJson, WritesAndReadsTheWorkstationForm) {
  Request charged;
  charged.Order = "A-1";
  charged.Doc = documents::kLabel;
  charged.Copies = 2;
  // Put in as z before a but written as a before z: std::map sorts its keys, so the text does not
  // depend on the order of insertion.
  charged.Charges = {{{"z", "1"}, {"a", "2"}}};
  EXPECT_EQ(json::Marshal(charged).value(),
            R"({"ExistingLabelOnly":false,"ShippingService":0,"Order":"A-1","Doc":1,"Station":{},"Printer":"",)"
            R"("Copies":2,"ItemIndex":null,"Charges":{"a":"2","z":"1"},"Blank":false})");

  Request dated;
  dated.Order = "A-2";
  dated.Doc = documents::kProtocol;
  // Index 0 is a real value and is written as 0, while the unset index of the request above comes
  // out as null.
  dated.ItemIndex = 0;
  // The 500000000 nanoseconds are written as .5, without trailing zeros.
  dated.LabelProducedAt = time::Time::FromUnix(1700000000, 500000000);
  dated.LabelShelfLife = {56, "days"};
  dated.FiledOnly = true;
  EXPECT_EQ(json::Marshal(dated).value(),
            R"({"ExistingLabelOnly":false,"ShippingService":0,"Order":"A-2","Doc":2,"Station":{},"Printer":"",)"
            R"("Copies":0,"ItemIndex":0,"Charges":null,"LabelProducedAt":"2023-11-14T22:13:20.5Z",)"
            R"("LabelShelfLife":{"amount":56,"unit":"days"},"Blank":false,"FiledOnly":true})");

  // Four bytes make eight Base64 characters: the first three give JVBE, and the one left over
  // gives Rg with two padding signs.
  Document doc{.Name = "a.pdf", .Format = "application/pdf", .Bytes = {'%', 'P', 'D', 'F'}};
  EXPECT_EQ(json::Marshal(doc).value(), R"({"Name":"a.pdf","Format":"application/pdf","Bytes":"JVBERg=="})");
  Document none{.Name = "a.pdf", .Format = "application/pdf", .Bytes = {}};
  EXPECT_EQ(json::Marshal(none).value(), R"({"Name":"a.pdf","Format":"application/pdf","Bytes":null})");
  Document read;
  // Unmarshal returns an error, so false means success. The lower-case "name" still finds Name,
  // and the absent Format is no fault.
  ASSERT_FALSE(json::Unmarshal(R"({"name":"b.pdf","Bytes":"JVBERg=="})", read));
  EXPECT_EQ(read.Name, "b.pdf");
  EXPECT_EQ(read.Bytes, doc.Bytes);
  // The same kind of input with an unknown member must fail once the decoder is strict, which
  // shows that from_json passes the decoder's options on.
  EXPECT_TRUE(json::Unmarshal(R"({"Name":"b.pdf","Pages":2})", read, json::DecodeOptions::Strict()));

  Request back;
  // The station carries a member of its own here; it must neither fail the decoding nor reach the
  // request.
  ASSERT_FALSE(json::Unmarshal(R"({"Order":"B-1","Doc":11,"Station":{"x":1},"Copies":3})", back));
  EXPECT_EQ(back.Order, "B-1");
  EXPECT_EQ(back.Doc, documents::kOrderDetailsLabel);
  EXPECT_EQ(back.Copies, 3);
  EXPECT_EQ(back.Station, stations::StationID());
}

}  // namespace
}  // namespace veltrano::printing
