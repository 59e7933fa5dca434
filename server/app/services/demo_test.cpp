/*
 * Tests the guard on the demonstration switch, the demonstration flag in its two forms, the
 * simulated defaults and the specimen prescriptions. Fakes stand in for the setup record, the
 * store and the order source, and they record or forbid calls, so the tests check what is left
 * unread as well as what is returned. The last test also renders a PDF and reads its text back,
 * which needs external tools and is skipped without them.
 */
#include "server/app/services/demo.h"

#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/app/common/setupfake_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/documents/demorx/demorx.h"
#include "server/internal/documents/documents.h"
#include "server/internal/documents/pdftest/pdftest.h"
#include "server/internal/domain/printing/printing.h"

namespace veltrano::app {
namespace {

config::Config demoConfig(bool on) {
  config::Config c;
  c.Demo = on;
  // This path appears word for word in the refusals expected below.
  c.DataDir = "/srv/veltrano/data";
  return c;
}

TEST(DemonstrationGuard, OpensOnlyADemonstrationOrAnInstallationStillToBeSetUp) {
  // Both failing rows share this one error, so the test can look for it inside the wrapped result.
  const Error down = errors::New("store: connection refused");
  const std::string cannotTell =
      "VELTRANO_DEMO=1: cannot tell what the installation in /srv/veltrano/data is, so it is not opened: "
      "store: connection refused";
  struct Case {
    std::string name;
    bool on;
    bool repository;
    Result<bool> required;
    Result<bool> demo;
    std::string want;
  };
  // In "setup still open" the flag is set to fail and yet no objection is expected, which proves
  // that an open setup ends the check before the flag is read. The two rows with the switch off
  // would be refused with it on, so they show that nothing else is considered then.
  const Case cases[] = {
      {"switch off on a real pharmacy", false, true, false, false, ""},
      {"switch off without a repository", false, false, false, false, ""},
      {"no repository", true, false, false, false, "VELTRANO_DEMO: this process has no setup record to check"},
      {"required fails", true, true, Fail(down), false, cannotTell},
      {"setup still open", true, true, true, Fail(down), ""},
      {"demo fails", true, true, false, Fail(down), cannotTell},
      {"demonstration record", true, true, false, true, ""},
      {"real record", true, true, false, false,
       "VELTRANO_DEMO=1 was asked for, but /srv/veltrano/data holds a pharmacy that was set up for real. A "
       "demonstration never opens a pharmacy's data: it would run this pharmacy on simulated devices while nothing "
       "on screen said so. Unset VELTRANO_DEMO, or point VELTRANO_DATA_DIR at a directory of its own"},
  };
  for (const Case& c : cases) {
    // Stays null in the rows without a repository, which is how the guard is told that there is no
    // record.
    std::shared_ptr<fakeSetup> setup;
    if (c.repository) {
      setup = std::make_shared<fakeSetup>();
      setup->required = c.required;
      setup->demo = c.demo;
    }
    Error err = refuseADemonstrationOnAPharmacy(Context::Background(), setup, demoConfig(c.on));
    EXPECT_EQ(err ? err.Text() : "", c.want) << c.name;
    // The text alone would also match an error that was merely formatted in, so the cause itself
    // must be found too.
    if (c.want == cannotTell) {
      EXPECT_TRUE(errors::Is(err, down)) << c.name;
    }
  }
}

TEST(DemonstrationMark, TheRecordsFlagOrFalseWithoutARepository) {
  auto mark = demonstrationMark(nullptr);
  ASSERT_TRUE(mark);
  EXPECT_FALSE(*mark);
  auto setup = std::make_shared<fakeSetup>();
  setup->demo = true;
  mark = demonstrationMark(setup);
  ASSERT_TRUE(mark);
  EXPECT_TRUE(*mark);
  // A failed read has to come back as an error; answering false would make an unreadable record
  // look like a real pharmacy.
  const Error down = errors::New("down");
  setup->demo = Fail(down);
  mark = demonstrationMark(setup);
  ASSERT_FALSE(mark);
  EXPECT_TRUE(errors::Is(mark.error(), down));
}

// Gathers the six members a demonstration fills and two it must leave alone, so that a single
// comparison covers them all.
auto seams(const config::Integrations& i) {
  return std::make_tuple(i.Shop.Mode, i.Carrier, i.Release.CardStation, i.Printing.Mode, i.Scale.Mode,
                         i.Telemedicine.Provider, i.Pharmacy, i.Scale.Port);
}

TEST(Seams, FillOnlyTheEmptyMembersOfADemonstration) {
  config::Integrations given;
  given.Pharmacy = "apo-1";
  // The port is set while the scale's mode stays empty. The mode must still be filled and the port
  // kept, so filling goes member by member and not by whole sections.
  given.Scale.Port = "/dev/ttyUSB0";
  EXPECT_EQ(seams(seamsOf(false, given)), seams(given));

  const auto filled = seamsOf(true, given);
  EXPECT_EQ(seams(filled), std::make_tuple(std::string("simulated"), std::string("simulated"), std::string("simulated"),
                                           std::string("simulated"), std::string("simulated"), std::string("simulator"),
                                           std::string("apo-1"), std::string("/dev/ttyUSB0")));
  // The devices a demonstration configuration filled at load stay as they are.
  EXPECT_EQ(seams(seamsOf(true, config::WithDemoDevices(given))), seams(filled));
  // Filling what is already filled must change nothing, so it does no harm when the defaults are
  // applied more than once.
  EXPECT_EQ(seams(seamsOf(true, filled)), seams(filled));

  // Three members are configured and three left empty, so this one call must keep the first three
  // and simulate the rest.
  config::Integrations live = given;
  live.Shop.Mode = "partner-api";
  live.Telemedicine.Provider = "zerediva-interim";
  live.Printing.Mode = "network";
  const auto kept = seamsOf(true, live);
  EXPECT_EQ(kept.Shop.Mode, "partner-api");
  EXPECT_EQ(kept.Telemedicine.Provider, "zerediva-interim");
  EXPECT_EQ(kept.Printing.Mode, "network");
  EXPECT_EQ(kept.Scale.Mode, "simulated");
  EXPECT_EQ(kept.Carrier, "simulated");
  EXPECT_EQ(kept.Release.CardStation, "simulated");
}

// A store nobody may touch: the fakes only hand it on.
class untouchedStore final : public store::Store {
 public:
  store::Documents& Documents() override { throw Panic("untouchedStore: used"); }
  store::Journal& Journal() override { throw Panic("untouchedStore: used"); }
  Error InTx(const Context&, const store::TxFunc&) override { throw Panic("untouchedStore: used"); }
  Error Migrate(const Context&) override { throw Panic("untouchedStore: used"); }
  Error Close() override { return {}; }
};

TEST(DomainDemonstrationMode, TheMarkWinsElseTheRecordAtEachCall) {
  auto setup = std::make_shared<fakeSetup>();
  // Counts the repositories made, so the test can tell a fixed answer from one read out of the
  // record.
  int made = 0;
  std::shared_ptr<store::Store> handed;
  setupRepositoryMaker maker = [&](std::shared_ptr<store::Store> s, const std::shared_ptr<time::Clock>& clock) {
    ++made;
    handed = std::move(s);
    EXPECT_EQ(clock, time::SystemClock());
    return setup;
  };
  const auto store = std::make_shared<untouchedStore>();
  const tenant::ID pharmacy = tenant::MustParse("apo-1");

  auto marked = domainDemonstrationMode(true, false, store, maker);
  // Each value_or in this test falls back to the opposite of the expected answer, so a failed read
  // cannot pass for a correct one.
  EXPECT_EQ(marked(Context::Background(), pharmacy).value_or(false), true);
  auto printWithoutStore = domainDemonstrationMode(false, true, nullptr, maker);
  EXPECT_EQ(printWithoutStore(Context::Background(), pharmacy).value_or(true), false);
  // Both modes above have a fixed answer, so neither may make a repository or ask the record,
  // although a working maker was at hand.
  EXPECT_EQ(made, 0);
  EXPECT_EQ(setup->demoAsked, 0);
  EXPECT_FALSE(domainDemonstrationMode(false, false, store, nullptr)) << "nothing to read the record with";

  // With a store present the print parts follow the record like all others, so both values must
  // behave alike.
  for (bool print : {false, true}) {
    auto mode = domainDemonstrationMode(false, print, store, maker);
    EXPECT_EQ(handed, store);
    setup->demo = false;
    EXPECT_EQ(mode(Context::Background(), pharmacy).value_or(true), false);
    // The same function is called again after the record changes. An answer kept from the first
    // call would still be false here.
    setup->demo = true;  // set up as a demonstration meanwhile
    // The empty tenant ID shows that the answer does not depend on the tenant.
    EXPECT_EQ(mode(Context::Background(), tenant::ID()).value_or(false), true);
    const Error down = errors::New("down");
    setup->demo = Fail(down);
    auto failed = mode(Context::Background(), pharmacy);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(errors::Is(failed.error(), down));
  }
}

// Notes the requested number before it fails or answers, so an empty note proves that no order was
// read. It also checks that the tenant is passed through unchanged.
class fakeOrders final : public weighing::OrderSource {
 public:
  Result<weighing::Order> Order(const Context&, const tenant::ID& t, const weighing::OrderNumber& number) override {
    asked = number.String();
    EXPECT_EQ(t, tenant::MustParse("demo-x"));
    if (fail) return Fail(fail);
    return order;
  }
  weighing::Order order;
  Error fail;
  std::string asked;
};

// One item for each way a position can print: 2500 mg stated becomes 2.5 g, 7000 mg not stated
// prints no amount, and the last has neither target nor kind.
weighing::Order demoOrder() {
  weighing::Order o;
  o.Number = *weighing::ParseOrderNumber("A-1042");
  o.Customer = {"Jörg", "Weiß"};
  weighing::Item flower;
  flower.Name = "Bedrocan Blüten";
  flower.Kind = weighing::Kind::kFlowers;
  flower.Target = weighing::Mass(2500);
  flower.TargetStated = true;
  weighing::Item extract;
  extract.Name = "Tropfen (10 ml)";
  extract.Kind = weighing::Kind::kExtract;
  extract.Target = weighing::Mass(7000);  // not stated: left out
  weighing::Item other;
  other.Name = "Zubehör";
  o.Items = {flower, extract, other};
  return o;
}

TEST(DemoPrescriptions, RefusalsAsPrintErrorsOfThePrescription) {
  auto orders = std::make_shared<fakeOrders>();
  const tenant::ID pharmacy = tenant::MustParse("demo-x");
  const Error down = errors::New("setup: down");

  // The number is valid, so the failed flag is the only obstacle, and its error must arrive as it
  // is and not as "not implemented".
  auto failing = demoPrescriptions(orders, [&](const Context&) -> Result<bool> { return Fail(down); });
  auto r = failing.Prescription(Context::Background(), pharmacy, "A-1042");
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), down));

  struct Case {
    bool demo;
    std::string number;
    std::string code;
  };
  // The last number holds a control character. Its literal is split in two because a hex escape
  // takes every hex digit that follows, so the 1 would otherwise become part of the escape.
  for (const Case& c : {Case{false, "A-1042", "internal.not_implemented"}, Case{true, "  ", "validation.required"},
                        Case{true,
                             "A\x01"
                             "1",
                             "validation.required"}}) {
    auto prescriptions = demoPrescriptions(orders, [&](const Context&) -> Result<bool> { return c.demo; });
    auto refused = prescriptions.Prescription(Context::Background(), pharmacy, c.number);
    ASSERT_FALSE(refused) << c.number;
    // The code alone is not enough: the error must be a print error that names the prescription as
    // its document.
    const auto* e = errors::As<printing::Error>(refused.error());
    ASSERT_NE(e, nullptr) << refused.error().Text();
    EXPECT_EQ(e->Code, c.code) << c.number;
    EXPECT_EQ(e->Doc, documents::kPrescription);
  }
  // Covers the failed flag and all three rows above, since they share this one order source.
  EXPECT_EQ(orders->asked, "") << "no order is read before the refusals";

  // The flag is on and the number is valid, so the request gets past both earlier checks and only
  // the absent order source is left to refuse it.
  auto unconfigured = demoPrescriptions(nullptr, [](const Context&) -> Result<bool> { return true; });
  auto unavailable = unconfigured.Prescription(Context::Background(), pharmacy, "A-1042");
  ASSERT_FALSE(unavailable);
  EXPECT_TRUE(apperr::HasCode(unavailable.error(), "internal.unavailable"));

  // An order the source does not know is reported with the source's own error, not replaced by a
  // print error.
  orders->fail = weighing::kErrOrderUnknown;
  auto demo = demoPrescriptions(orders, [](const Context&) -> Result<bool> { return true; });
  auto unknown = demo.Prescription(Context::Background(), pharmacy, "A-9");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(errors::Is(unknown.error(), weighing::kErrOrderUnknown));
}

TEST(DemoPrescriptions, PrintsTheOrderWithItsPositions) {
  if (!documents::pdftest::HaveTools())
    GTEST_SKIP() << "qpdf and poppler-utils are missing (scripts/setup installs them)";
  auto orders = std::make_shared<fakeOrders>();
  orders->order = demoOrder();
  auto prescriptions = demoPrescriptions(orders, [](const Context&) -> Result<bool> { return true; });
  auto pdf = prescriptions.Prescription(Context::Background(), tenant::MustParse("demo-x"), "A-1042");
  ASSERT_TRUE(pdf) << pdf.error().Text();
  EXPECT_EQ(orders->asked, "A-1042");

  documents::pdftest::TempPDF file(*pdf);
  const std::string text = documents::pdftest::Command("pdftotext -layout " + file.path() + " -").first;
  // The printed amount uses the decimal comma, so 2.5 appears as "2,5 g". The item without a kind
  // is expected as "unknown".
  for (const char* want : {"A-1042", "Jörg Weiß", "Demo-Telemedizin (keine echte Verordnung)", "Bedrocan Blüten",
                           "2,5 g", "Blüte", "Tropfen (10 ml)", "Extrakt", "Zubehör", "unknown"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " missing in:\n" << text;
  }
  // The extract holds 7000 mg, which would print as 7 g if the missing statement were ignored.
  EXPECT_EQ(text.find("7 g"), std::string::npos) << "an unstated target is no amount:\n" << text;
  // Compares whole files, so it holds only while equal input gives equal bytes; a creation time
  // written into the PDF would break it. It also pins the exact arguments: grams as numbers, no
  // value for unstated targets, and the kinds as text.
  EXPECT_EQ(*pdf, documents::demorx::Generate("A-1042", "Jörg", "Weiß", kDemoIssuer, "",
                                              {{"Bedrocan Blüten", 2.5, "Blüte"},
                                               {"Tropfen (10 ml)", std::nullopt, "Extrakt"},
                                               {"Zubehör", std::nullopt, "unknown"}}));
}

}  // namespace
}  // namespace veltrano::app
