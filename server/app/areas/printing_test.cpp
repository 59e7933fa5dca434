/*
 * Tests which print parts are gathered from which inputs, and that a service built from them
 * renders real PDF pages. The fixture offers two sets of inputs over the migrated store: bare()
 * with little more than the store and a clock, and full() with the repositories, a workflow and
 * one local order. The tests pass such a set to printPartsOf or openPrinting, sometimes after
 * changing a single field, so a difference in the result comes from that field. Each test skips
 * itself without PostgreSQL, and the rendering test also without the PDF tools.
 */
#include "server/app/areas/printing.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/app/orders/local_order_stub_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/documents/testprint/testprint.h"
#include "server/internal/domain/printing/testprint.h"
#include "server/internal/domain/workflow/policy.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

// Gives every pharmacy the default policy, so full() can have a policyWorkflow without any
// workflow settings in the store.
class defaultWorkflow final : public httpapi::WorkflowReader {
 public:
  Result<workflow::Policy> Workflow(const Context&, const tenant::ID&) override { return workflow::Defaults(); }
};

// A pool the print parts cannot bind themselves.
class foreignPool final : public shopPool {
 public:
  Result<bool> testMode(const Context&, const tenant::ID&) override { return false; }
  Result<std::shared_ptr<shop::Adapters>> boundAdapters(const Context&, const tenant::ID&) override {
    // An error is enough here, because the test looks only at which parts are present and reads no
    // order through the pool.
    return Fail(errors::New("foreignPool: not bound"));
  }
  void Close() override {}
};

// The bench's view of the shop pool. It fails when asked for orders, yet its mere presence makes
// the partner forms and reprints appear.
class benchPool final : public weighingShopPool {
 public:
  Result<std::shared_ptr<weighing::OrderSource>> WeighingOrders(const Context&, const tenant::ID&,
                                                                const weighingFilling&) override {
    return Fail(errors::New("benchPool: not bound"));
  }
};

// Builds the inputs over the base fixture's store_ and tenant_. Without PostgreSQL store_ is null,
// so a test must check it before it calls bare() or full().
class Printing : public store::postgres::fixture::AppStoreTest {
 protected:
  // The pharmacy's settings with its name, stored once.
  std::shared_ptr<repository::settings::Repository> settings() {
    // GoogleTest makes a new fixture object for each test, so the document is saved at most once
    // per test, however often full() is called.
    if (settings_) return settings_;
    settings_ = std::make_shared<repository::settings::Repository>(store_);
    auto doc = repository::settings::NewDocument(R"({"pharmacy":{"name":"Apotheke am Probedruck"}})");
    EXPECT_TRUE(doc);
    // Saved under tenant_, the same pharmacy the prints are asked for; under another one the name
    // would not turn up on the form.
    EXPECT_TRUE(settings_->Save(Context(), tenant_, *doc));
    return settings_;
  }
  // Null until settings() is first called; a test that uses only bare() never stores a settings
  // document.
  std::shared_ptr<repository::settings::Repository> settings_;

  // The smallest set the tests use. Whatever is not set here stays null or empty, which is how an
  // absent input is expressed.
  printInputs bare() {
    printInputs in;
    in.store = store_;
    in.rec = std::make_shared<integrations>();
    // A fixed time in place of the system clock, so that what is printed does not depend on the
    // day the test runs.
    in.clock = std::make_shared<time::FakeClock>(time::Date(2026, 5, 6, 7, 8, 9));
    // Answers that the pharmacy is not in demonstration mode. The prescriptions part is still
    // present for full(), so its presence does not hang on this answer.
    in.demo = [](const Context&, const tenant::ID&) -> Result<bool> { return false; };
    in.zone = time::Zone::UTC();
    // Replaces the default productionLogoFetcher, so a logo lookup fails at once and does not
    // leave the test.
    in.fetchLogo = [](const Context&, std::string_view) -> Result<imagefetch::Image> {
      return Fail(errors::New("no logo here"));
    };
    return in;
  }

  // Every input the parts take from the store, the settings and the local order details.
  printInputs full() {
    printInputs in = bare();
    // A new record is made because in.rec points to a const one, whose details could not be set
    // through it.
    auto rec = std::make_shared<integrations>();
    rec->details = std::make_shared<oneLocalOrder>();
    in.rec = rec;
    in.settings = settings();
    in.stations = std::make_shared<repository::stations::Repository>(store_);
    in.workflow = std::make_shared<const policyWorkflow>(std::make_shared<defaultWorkflow>(), nullptr);
    in.weighing = std::make_shared<repository::weighing::Repository>(store_);
    in.patientNames = std::make_shared<const repository::patientnames::Repository>(store_);
    // An engaged optional with empty dependencies already counts as a finished shipping area; the
    // parts then include shipping.
    in.shipping = httpapi::ShippingDeps{};
    // The opener is present but fails, which is a different case from having none: the plug-ins
    // and layouts are left out and the rest of the parts stay.
    in.openPluginHost = [](const std::shared_ptr<store::Store>&,
                           const std::shared_ptr<time::Clock>&) -> Result<printPluginHost> {
      return Fail(errors::New("the plug-in host is down"));
    };
    return in;
  }
};

// Goes from the fewest inputs to the most: bare(), then full(), then full() with a shop pool,
// first without and then with the bench's view of it.
TEST_F(Printing, ThePartsPresentForTheInputsGiven) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  const printParts none = printPartsOf(bare());
  EXPECT_TRUE(none.log && none.products && none.demo && none.clock && none.testMode) << "the store's and the clock's";
  EXPECT_FALSE(none.profiles || none.device || none.batchOrders || none.leases);
  EXPECT_FALSE(none.partnerForms || none.localForms || none.partnerReprints || none.localReprints);
  EXPECT_FALSE(none.filedRecords || none.patientNames || none.prescriptions || none.marks || none.invoices ||
               none.confirmations || none.shipping || none.plugins || none.layouts || none.orderDetails);
  EXPECT_FALSE(none.letterhead || none.logo || none.templates || none.protocolDetails || none.packageMarking ||
               none.switches || none.labelShelfLife || none.defekturShelfLife)
      << "nothing of the settings without them";

  const printParts all = printPartsOf(full());
  EXPECT_TRUE(all.profiles && all.log && all.products && all.filedRecords && all.patientNames && all.shipping);
  EXPECT_TRUE(all.localForms && all.localReprints) << "the local order details";
  EXPECT_FALSE(all.partnerForms || all.partnerReprints) << "no shop pool";
  EXPECT_TRUE(all.prescriptions) << "the demonstration's drawn prescriptions over the local orders";
  EXPECT_FALSE(all.invoices || all.confirmations) << "no dashboard documents";
  EXPECT_TRUE(all.letterhead && all.logo && all.templates && all.protocolDetails && all.marks && all.packageMarking &&
              all.switches && all.labelShelfLife && all.defekturShelfLife);
  EXPECT_FALSE(all.plugins || all.layouts) << "the plug-in host could not be opened";
  EXPECT_TRUE(all.loc.has_value());

  printInputs pooled = full();
  // Copies the record to add the pool, since the one in pooled.rec is const. The copy keeps the
  // local order details of full().
  auto rec = std::make_shared<integrations>(*pooled.rec);
  rec->shopPool = std::make_shared<foreignPool>();
  pooled.rec = rec;
  // The record has a pool now, but weighingOrders is still null, and the pool alone yields no
  // partner parts.
  const printParts foreign = printPartsOf(pooled);
  EXPECT_FALSE(foreign.partnerForms || foreign.partnerReprints) << "a pool the bench cannot read";
  // The record keeps its foreignPool; only the bench's view is added, so that view is what brings
  // in the partner forms and reprints.
  pooled.weighingOrders = std::make_shared<benchPool>();
  const printParts bench = printPartsOf(pooled);
  EXPECT_TRUE(bench.partnerForms && bench.partnerReprints) << "the bench's view of the pool";
}

// Prints through the assembled service twice, a label test page and a blank protocol for an order,
// then repeats the second print without a workflow.
TEST_F(Printing, TheGatheredServiceRendersItsTestPageAndABlankWorkingForm) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  if (!documents::pdftest::HaveTools()) GTEST_SKIP() << "no qpdf/pdftotext";
  const printInputs in = full();
  // Registered before the service is opened; both prints name the station by the ID that comes
  // back.
  auto station = in.stations->Register(Context(), tenant_, {"", "Abfüllung", stations::Room::kFilling});
  ASSERT_TRUE(station) << station.error().Text();

  std::optional<printing::Service> service = openPrinting(in);
  ASSERT_TRUE(service) << "the plug-in host's failure leaves the service with the standard layouts";

  auto tester = service->TestPrinter();
  // Gives the tester the standard test pages as its source. The rendered document is copied byte
  // by byte, because Pages has to return a vector of bytes, and a rendering error is passed on as
  // it is.
  tester->Pages = [](documents::Type type, time::Time now,
                     const shelflife::Period& shelfLife) -> Result<std::vector<std::uint8_t>> {
    auto pdf = documents::testprint::ForType(type, now, shelfLife);
    if (!pdf) return Fail(pdf.error());
    return std::vector<std::uint8_t>(pdf->begin(), pdf->end());
  };
  auto page = tester->Test(Context(), tenant_, station->ID, documents::kLabel, printing::Intent{});
  ASSERT_TRUE(page) << page.error().Text();
  const auto pageText = documents::pdftest::Read(std::string(page->Document.Bytes.begin(), page->Document.Bytes.end()));
  EXPECT_TRUE(pageText.Valid) << pageText.Check;
  EXPECT_EQ(pageText.Pages, 1);

  printing::Intent download;
  download.Safe = true;
  // Asks for the protocol of order A-100 as a blank form at the registered station. The same
  // request is used again below for the refusal.
  printing::Request blank;
  blank.Order = "A-100";
  blank.Doc = documents::kProtocol;
  blank.Blank = true;
  blank.Station = station->ID;
  auto form = service->Do(Context(), tenant_, blank, download);
  ASSERT_TRUE(form) << form.error().Text();
  const auto formText = documents::pdftest::Read(std::string(form->Document.Bytes.begin(), form->Document.Bytes.end()));
  EXPECT_TRUE(formText.Valid) << formText.Check;
  const std::string text = documents::pdftest::Squeezed(formText.Text);
  // The name was stored by settings() and is not part of the request, so finding it shows that the
  // stored settings reach the printed page. A-100 is the order number from the request.
  EXPECT_NE(text.find("Apotheke am Probedruck"), std::string::npos) << text;
  EXPECT_NE(text.find("A-100"), std::string::npos) << text;
  EXPECT_NE(text.find("Nordlicht"), std::string::npos) << text;

  // A copy that differs only in the missing workflow. The service can still be built; the refusal
  // comes when the form is asked for, with the very request that succeeded above.
  printInputs ungoverned = in;
  ungoverned.workflow = nullptr;
  std::optional<printing::Service> refusing = openPrinting(ungoverned);
  ASSERT_TRUE(refusing);
  auto refused = refusing->Do(Context(), tenant_, blank, download);
  ASSERT_FALSE(refused) << "without a workflow no order gets its working form";
  EXPECT_TRUE(apperr::HasCode(refused.error(), "internal.unavailable")) << refused.error().Text();
}

// bare() has no stations, so its parts have no profiles, and openPrinting answers with an empty
// optional. A caller has to test for that before using the service.
TEST_F(Printing, AServiceWithoutItsProfilesIsLeftOut) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  EXPECT_FALSE(openPrinting(bare())) << "no stations repository, no print profiles";
}

}  // namespace
}  // namespace veltrano::app
