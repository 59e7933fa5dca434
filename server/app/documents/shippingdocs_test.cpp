/*
 * Tests the shipping label documents against the real coordinator and recoverer, with in-memory
 * stores and fakes for carrier, fetcher, shipments and queue. The fakes count or record their
 * calls, so a test can tell a label that was found from one that was fetched, booked or queued.
 * The last test feeds labels straight to shippingPrintDocument to check names, types and limits.
 */
#include "server/app/documents/shippingdocs.h"

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/shipping/shippingtest/memory.h"
#include "server/internal/domain/zeredivawrites/job.h"
#include "server/internal/shippinglabels/shippinglabels.h"

namespace veltrano::app {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-versand");
const std::string kPDF = "%PDF-1.7 carrier label";

// The call count shows whether a booking took place. Tests set url and pdf to choose between a
// label with its PDF, one with only an address and one with neither.
class countingCarrier final : public shipping::CarrierClient {
 public:
  int calls = 0;
  std::string url;
  std::string pdf = kPDF;
  Result<shipping::Label> CreateLabel(const Context&, const tenant::ID&, const shipping::CarrierRequest&) override {
    ++calls;
    shipping::Label l;
    l.Tracking = "JJD 1";
    l.URL = url;
    l.PDF = pdf;
    return l;
  }
};

class fakeFetcher final : public shipping::LabelFetcher {
 public:
  int calls = 0;
  Result<std::string> FetchLabel(const Context&, const std::string&) override {
    ++calls;
    // The suffix tells a fetched PDF from one that the carrier or the store delivered.
    return kPDF + " fetched";
  }
};

// Gives the same complete DHL shipment for whatever order is asked; pickup turns it into an order
// that must not be shipped.
class fakeShipments final : public shippinglabels::ShipmentSource {
 public:
  bool pickup = false;
  Result<shippinglabels::Shipment> Shipment(const Context&, const tenant::ID&, const orders::OrderNumber&) override {
    shippinglabels::Shipment s;
    s.Carrier = shipping::Carrier::kDHL;
    s.Address = shipping::Address{
        shipping::AddressSource::kDelivery, "Erika", "Hauptstr. 1", "", "10115", "Berlin", "DE", "0301234", ""};
    s.WeightGrams = 200;
    s.Authoritative = true;
    s.Pickup = pickup;
    return s;
  }
};

class queueingQueue final : public shippinglabels::ShippingLabelQueue {
 public:
  std::vector<shippinglabels::LabelAcquisition> queued;
  shipping::Acquisition QueueLabel(const Context&, const tenant::ID&,
                                   const shippinglabels::LabelAcquisition& a) override {
    queued.push_back(a);
    // The marker is wrapped on purpose of the check: it is found only by a search through the
    // error chain, not by a look at the outer error.
    return {{}, errors::Errorf("queue: %w", zeredivawrites::Queued("job-7").ToError())};
  }
};

// Offers the repository's lookup through the records interface, so the search for an existing
// label reads the very store that the coordinator writes to.
class labelRecords final : public shippinglabels::ShippingLabelRecords {
 public:
  explicit labelRecords(std::shared_ptr<shipping::LabelRepository> inner) : inner(std::move(inner)) {}
  Result<std::optional<shipping::Label>> Label(const Context& ctx, const tenant::ID& tenant,
                                               const std::string& order) override {
    return inner->Label(ctx, tenant, order);
  }
  std::shared_ptr<shipping::LabelRepository> inner;
};

// Coordinator, recoverer and records share one label store, so what one print books or a test
// stores is there for the next print.
struct fixture {
  std::shared_ptr<countingCarrier> carrier = std::make_shared<countingCarrier>();
  std::shared_ptr<fakeFetcher> fetcher = std::make_shared<fakeFetcher>();
  std::shared_ptr<shipping::shippingtest::MemoryLabels> labels =
      std::make_shared<shipping::shippingtest::MemoryLabels>();
  std::shared_ptr<shipping::shippingtest::MemoryRecovery> recovery =
      std::make_shared<shipping::shippingtest::MemoryRecovery>();
  std::shared_ptr<fakeShipments> shipments = std::make_shared<fakeShipments>();
  std::shared_ptr<queueingQueue> queue = std::make_shared<queueingQueue>();
  httpapi::ShippingDeps deps;

  explicit fixture(bool queued = false) {
    // Must come before the recoverer, which takes the finished coordinator. The dereference relies
    // on the construction having succeeded.
    deps.Labels = *shipping::NewCoordinator(carrier, labels, recovery);
    deps.Documents = shipping::NewRecoverer(fetcher, labels, recovery, deps.Labels);
    deps.Records = std::make_shared<labelRecords>(labels);
    // Without a queue the label is booked with the carrier during the call; with one the
    // acquisition is only recorded.
    if (queued) deps.Queue = queue;
    deps.Shipments = shipments;
    deps.TestMode = [](const Context&, const tenant::ID&) -> Result<bool> { return false; };
  }

  void store(shipping::Label l) {
    // The same order number that print uses by default.
    if (l.Order.empty()) l.Order = "1001";
    // Store returns an error, so false means success. A failed ASSERT leaves only this helper; the
    // calling test goes on.
    ASSERT_FALSE(labels->Store(Context(), kPharmacy, l));
  }

  Result<printing::Document> print(std::string order = "1001", bool existingOnly = false,
                                   shipping::ServiceLevel level = shipping::ServiceLevel::kFromOrder) {
    printing::Request r;
    r.Doc = documents::kShippingLabel;
    r.Order = std::move(order);
    r.ExistingLabelOnly = existingOnly;
    r.ShippingService = level;
    // A new renderer is built from deps on each call, so a test can change deps up to the moment
    // it prints.
    return shippingDocuments(deps).Document(Context(), kPharmacy, r);
  }
};

// Reduces an error to text for comparison. A printing error gives its code and document number, as
// in "internal.not_implemented/5", an application error its code, and anything else its message.
std::string codeOf(const Error& err) {
  if (const auto* p = errors::As<printing::Error>(err)) return p->Code + "/" + std::to_string(p->Doc.Number());
  if (auto a = apperr::From(err)) return a->Code();
  return err.Text();
}

shipping::Label stored(std::string order, std::string tracking, std::string url, std::string pdf,
                       std::string filename = "", std::string contentType = "") {
  shipping::Label l;
  l.Order = std::move(order);
  l.Tracking = std::move(tracking);
  l.URL = std::move(url);
  l.PDF = std::move(pdf);
  l.Filename = std::move(filename);
  l.ContentType = std::move(contentType);
  return l;
}

std::string textOf(const printing::Document& d) { return std::string(d.Bytes.begin(), d.Bytes.end()); }

// Covers the ways that need no booking: refusals before the search, a label already stored, and a
// request for existing labels only.
TEST(ShippingDocuments, PrintsTheStoredLabelOrRefusesWithoutBooking) {
  {
    fixture f;
    f.deps.Records = nullptr;
    auto doc = f.print();
    EXPECT_EQ(codeOf(doc.error()), "internal.unavailable");
  }
  {
    fixture f;
    auto doc = f.print("");
    EXPECT_EQ(doc.error().Text(), orders::ParseOrderNumber("").error().Text())
        << "the parse error comes back unchanged";
  }
  {
    fixture f;
    // Brings its own file name and type, which must be kept and not replaced by the defaults.
    f.store(stored("1001", "JJD 0", "", kPDF, "versand.pdf", "application/x-pdf"));
    auto doc = f.print();
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(doc->Name, "versand.pdf");
    EXPECT_EQ(doc->Format, "application/x-pdf");
    EXPECT_EQ(textOf(*doc), kPDF);
    EXPECT_EQ(f.carrier->calls, 0);
  }
  {
    // The queue is connected, so the test can show that neither the carrier nor the queue was
    // asked.
    fixture f(true);
    auto doc = f.print("1001", true);
    EXPECT_EQ(codeOf(doc.error()), "shipping.label_missing");
    EXPECT_EQ(f.carrier->calls, 0);
    EXPECT_TRUE(f.queue->queued.empty());
  }
  {
    fixture f;
    // Existing labels only, yet the fetch is allowed: getting the PDF of a label already booked is
    // no new booking.
    f.store(stored("1001", "JJD 2", "https://carrier.example/l/2", ""));
    auto doc = f.print("1001", true);
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(f.fetcher->calls, 1) << "a label stored with only its address prints once its PDF is fetched";
    EXPECT_EQ(textOf(*doc), kPDF + " fetched");
    EXPECT_EQ(doc->Name, "1001-dhl.pdf");
  }
}

// Covers booking with the carrier, fetching afterwards, the refusals and the queue.
TEST(ShippingDocuments, BooksAMissingLabelForTheBatchPrint) {
  {
    fixture f;
    auto doc = f.print("1001", false, shipping::ServiceLevel::kStandard);
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(f.carrier->calls, 1);
    EXPECT_EQ(textOf(*doc), kPDF);
  }
  {
    fixture f;
    // The carrier returns an address and no PDF, so the print depends on the recoverer.
    f.carrier->url = "https://carrier.example/l/1";
    f.carrier->pdf.clear();
    auto doc = f.print();
    ASSERT_TRUE(doc) << doc.error().Text();
    EXPECT_EQ(f.fetcher->calls, 1) << "a label booked with only its address is fetched before it prints";
    EXPECT_EQ(textOf(*doc), kPDF + " fetched");

    fixture without;
    without.carrier->url = "https://carrier.example/l/1";
    without.carrier->pdf.clear();
    // The recoverer is first missed once the booked label turns out to have no PDF, hence the
    // error for an unavailable service.
    without.deps.Documents = nullptr;
    EXPECT_EQ(codeOf(without.print().error()), "internal.unavailable");
  }
  {
    fixture f;
    // Neither PDF nor address is left, only the tracking number, and that does not count as a
    // label.
    f.carrier->pdf.clear();
    EXPECT_EQ(codeOf(f.print().error()), "shipping.label_missing");
  }
  {
    fixture f;
    // A pickup order must be refused before the carrier is called.
    f.shipments->pickup = true;
    EXPECT_EQ(codeOf(f.print().error()), "shipping.pickup_order");
    EXPECT_EQ(f.carrier->calls, 0);
  }
  {
    // With a queue the print ends in an error that says the label is queued, while the requested
    // level and the batch print trigger must reach the queue unchanged.
    fixture f(true);
    auto doc = f.print("1001", false, shipping::ServiceLevel::kExpress);
    EXPECT_EQ(codeOf(doc.error()), "shipping.label_queued");
    ASSERT_EQ(f.queue->queued.size(), 1u);
    EXPECT_EQ(f.queue->queued[0].Level, shipping::ServiceLevel::kExpress);
    EXPECT_EQ(f.queue->queued[0].Trigger, shipping::Trigger::kBatchPrint);
    EXPECT_FALSE(f.queue->queued[0].Force);
    // The queue has booked it since: the next print takes the stored label.
    f.store(stored("1001", "JJD 3", "", kPDF));
    auto later = f.print();
    ASSERT_TRUE(later) << later.error().Text();
    EXPECT_EQ(textOf(*later), kPDF);
    // Still one entry: the second print found the stored label and acquired nothing.
    EXPECT_EQ(f.queue->queued.size(), 1u);
  }
}

// Each row names the expected text, either the file name and type of a printed label or the code
// of the refusal.
TEST(ShippingPrintDocument, NamesTheFileAndRefusesWhatIsNoPrintablePDF) {
  struct tc {
    std::string name;
    shipping::Label label;
    std::string want;
  };
  // The padding fills the label up to a total size: the limit less the length of kPDF gives
  // exactly the limit, which passes, and one more space is refused. The valid prefix stays in
  // front, so size alone decides in these two rows.
  const std::vector<tc> cases = {
      {"no file name", stored("2024/17", "", "", kPDF), "2024_17-dhl.pdf application/pdf"},
      {"own name and type", stored("1", "", "", kPDF, "a.pdf", "x/y"), "a.pdf x/y"},
      {"exactly 10 MiB", stored("1", "", "", kPDF + std::string(shipping::kMaxLabelPDFBytes - kPDF.size(), ' ')),
       "1-dhl.pdf application/pdf"},
      {"one byte over 10 MiB",
       stored("1", "", "", kPDF + std::string(shipping::kMaxLabelPDFBytes + 1 - kPDF.size(), ' ')),
       "internal.not_implemented/5"},
      {"not a PDF", stored("1", "", "", "<html>"), "internal.not_implemented/5"},
      {"empty", stored("1", "", "", ""), "internal.not_implemented/5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = shippingPrintDocument(c.label);
    EXPECT_EQ(doc ? doc->Name + " " + doc->Format : codeOf(doc.error()), c.want);
  }
}

}  // namespace
}  // namespace veltrano::app
