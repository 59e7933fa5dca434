/*
 * Tests the test printer and the specimen download against fakes for the profiles, the device and
 * the clock. The fixture wires a TestPrinter to a fakes::Rig and records what the page generator
 * was given, so a test can check both the outcome and the inputs behind it. Tables of cases cover
 * refusals and device results, and a threaded test holds one call inside the page generator to
 * show that a second is turned away. The last tests go through a Service and check the specimen
 * rules and the collaborators it passes on.
 */
#include "server/internal/domain/printing/testprint.h"

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/log/logtest.h"
#include "server/internal/domain/printing/fakes_test.h"

namespace veltrano::printing {
namespace {

using fakes::CodeOf;
using fakes::kDownload;
using fakes::kPharmacy;
using fakes::kPrint;

// Differs from the 56-day default, so a page given 90 days shows that the pharmacy's own setting
// was read.
const shelflife::Period kNinetyDays{90, std::string(shelflife::kDays)};

// Keeps the records logged while it is the default logger.
using Captured = log::Recorder;

// The arguments of one call to the page generator, kept so a test can check which type, time and
// shelf life reached it.
struct Page {
  documents::Type type;
  time::Time now;
  shelflife::Period shelfLife;
};

// Carried by the fault that the fake device raises in the Printing test, which expects the same
// code back rather than a mapped one.
constexpr std::string_view kCodePaperMismatch = "print.paper_mismatch";

class TestPrintTest : public ::testing::Test {
 public:
  fakes::Rig rig;
  TestPrinter printer;
  std::vector<Page> pages;
  int shelfLifeReads = 0;
  const stations::StationID station = fakes::Station("theke-1");

  // Tests also call this by hand to undo a case's changes. It rewires the printer and restores the
  // profile, but leaves pages, shelfLifeReads and the rest of the rig, such as a failure set on a
  // fake, as they were.
  void SetUp() override {
    stations::PrintProfile profile;
    profile.Default.Printer = "Laser";
    // Only labels have an entry of their own; an invoice falls back to the default printer, Laser.
    profile.Documents = std::map<stations::Document, stations::PrintConfig>{
        {stations::Document::kLabel,
         stations::PrintConfig{"62mm", "Zebra", stations::PaperSize::kA7, stations::PrintScale::kPrinterDefault,
                               stations::PrintOrientation::kAuto}}};
    rig.profiles->Profile = profile;
    printer.Profiles = rig.profiles;
    printer.Device = rig.device;
    // Copies the clock pointer now, whereas the rehearsal flag and the read counter are reached
    // through the fixture on each call.
    printer.Clock = [c = rig.clock] { return c->Now(); };
    printer.Simulated = [this](const Context&, const tenant::ID&) -> Result<bool> { return rig.rehearsal; };
    printer.LabelShelfLife = [this](const Context&, const tenant::ID&) -> Result<shelflife::Period> {
      ++shelfLifeReads;
      return kNinetyDays;
    };
    printer.Pages = [this](documents::Type t, time::Time now,
                           shelflife::Period p) -> Result<std::vector<std::uint8_t>> {
      pages.push_back({t, now, p});
      return std::vector<std::uint8_t>{'%', 'P', 'D', 'F'};
    };
  }

  Result<Outcome> test(documents::Type t = documents::kLabel, const Intent& intent = kDownload) {
    return printer.Test(Context(), kPharmacy, station, t, intent);
  }
};

// Some cases break several rules at once, and the expected code shows which check wins. The first
// has the platform scope, no station and a barcode type, yet gets the method code, so the intent
// is checked before all of them.
TEST_F(TestPrintTest, RefusalsComeInOrderBeforeAnyProfileIsRead) {
  const struct {
    const char* name;
    std::function<void(TestPrintTest&)> arrange;
    tenant::ID pharmacy;
    stations::StationID station;
    documents::Type type;
    Intent intent;
    std::string_view code;
  } cases[] = {
      {"paper by a safe request, before the scope",
       {},
       tenant::PlatformScope,
       {},
       documents::kBarcode,
       Intent{"", true, true},
       kCodeMethodNotAllowed},
      {"platform scope",
       {},
       tenant::PlatformScope,
       fakes::Station("s1"),
       documents::kBarcode,
       kDownload,
       kCodeStationUnknown},
      {"invalid pharmacy", {}, tenant::ID(), fakes::Station("s1"), documents::kLabel, kPrint, kCodeStationUnknown},
      {"no station", {}, kPharmacy, {}, documents::kBarcode, kDownload, kCodeStationUnknown},
      {"barcode type", {}, kPharmacy, fakes::Station("s1"), documents::kBarcode, kPrint, kCodeUnsupportedType},
      {"no clock", [](TestPrintTest& t) { t.printer.Clock = nullptr; }, kPharmacy, fakes::Station("s1"),
       documents::kLabel, kDownload, kCodeNotImplemented},
      {"no rehearsal switch", [](TestPrintTest& t) { t.printer.Simulated = nullptr; }, kPharmacy, fakes::Station("s1"),
       documents::kLabel, kDownload, kCodeNotImplemented},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the clock that one case removes. Without this, the next case, which lacks the
    // rehearsal switch, would pass for the wrong reason, since both give the same code.
    SetUp();
    if (c.arrange) c.arrange(*this);
    auto got = printer.Test(Context(), c.pharmacy, c.station, c.type, c.intent);
    ASSERT_FALSE(got);
    EXPECT_EQ(CodeOf(got.error()), c.code);
  }
  // SetUp does not reset the counter, so zero here covers every case in the table.
  EXPECT_EQ(rig.profiles->Calls, 0);
  EXPECT_TRUE(pages.empty());

  SetUp();
  rig.profiles->Fail = errors::New("profiles down");
  auto got = test();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "profiles down") << "returned unchanged";

  // The failure sits in the rig, which SetUp would not clear. Left in place it would end the call
  // at the profile, which is read before Pages is looked at.
  rig.profiles->Fail = {};
  printer.Pages = nullptr;
  got = test();
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), kCodeNotImplemented) << "no test page generator";
  printer.Pages = [](documents::Type, time::Time, shelflife::Period) -> Result<std::vector<std::uint8_t>> {
    return veltrano::Fail(errors::New("no test page for this type"));
  };
  // The generator's plain error is replaced by the not-implemented code, the same answer as having
  // no generator.
  got = test(documents::kInvoice);
  ASSERT_FALSE(got);
  EXPECT_EQ(CodeOf(got.error()), kCodeNotImplemented);
}

TEST_F(TestPrintTest, DownloadCarriesTheStationAssignmentAndTheShelfLife) {
  auto got = test();
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Delivery, Delivery::kReturn);
  EXPECT_EQ(got->Document.Name, "[TEST]-label.pdf");
  EXPECT_EQ(got->Document.Format, "application/pdf");
  EXPECT_EQ(got->Document.Bytes, (std::vector<std::uint8_t>{'%', 'P', 'D', 'F'}));
  // Scale and Orientation stay at the defaults of Plan, which must equal the printer-default scale
  // and automatic orientation of the label entry for the comparison to hold.
  Plan want;
  want.DeviceMedia = "62mm";
  want.Printer = "Zebra";
  want.Paper = stations::PaperSize::kA7;
  want.Doc = documents::kLabel;
  want.Copies = 1;
  EXPECT_EQ(got->Plan, want);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].now, rig.clock->Now());
  EXPECT_EQ(pages[0].shelfLife, kNinetyDays);
  EXPECT_TRUE(rig.device->Jobs.empty());

  got = test(documents::kInvoice);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Document.Name, "[TEST]-invoice.pdf");
  EXPECT_EQ(got->Plan.Printer, "Laser") << "the profile's default";
  EXPECT_EQ(pages.back().shelfLife, shelflife::DefaultLabelShelfLife);
  // The label above accounts for the one read; the invoice adds none.
  EXPECT_EQ(shelfLifeReads, 1) << "only labels and protocols show the pharmacy's shelf life";
}

TEST_F(TestPrintTest, UnreadableShelfLifeWarnsAndShowsTheDefault) {
  printer.LabelShelfLife = [](const Context&, const tenant::ID&) -> Result<shelflife::Period> {
    return veltrano::Fail(errors::New("settings unreadable"));
  };
  auto captured = std::make_shared<Captured>();
  const log::Logger previous = log::Default();
  // The default logger is shared, so it is put back right after the call, before a failed ASSERT
  // could leave the test early with the recorder still installed.
  log::SetDefault(log::Logger(captured));
  auto got = test(documents::kProtocol);
  log::SetDefault(previous);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(pages.back().shelfLife, shelflife::DefaultLabelShelfLife);
  ASSERT_EQ(captured->records.size(), 1u);
  EXPECT_EQ(captured->records[0].level, log::Level::Warn);
  EXPECT_EQ(captured->records[0].message,
            "printing: the label shelf life could not be read; the test print shows the default");
  ASSERT_EQ(captured->records[0].attrs.size(), 1u);
  EXPECT_EQ(captured->records[0].attrs[0].key, "error");
  EXPECT_EQ(captured->records[0].attrs[0].value.Text(), "settings unreadable");
}

TEST_F(TestPrintTest, Printing) {
  // Plays a device that reports back what became of the job, while the rig's own device only
  // sends.
  auto dispatcher = std::make_shared<fakes::Dispatcher>();
  Error mismatch(kCodePaperMismatch);
  // The fifth value is ActualWidthMM, the 100 that is checked again after the table.
  mismatch.PaperMismatch = PaperMismatch{"Zebra", "62mm", 62, 29, 100, 150};
  // Fields a case leaves out are false or zero, so the cases without a device and with a blank
  // printer also expect that no job was sent.
  const struct {
    const char* name;
    std::function<void(TestPrintTest&)> arrange;
    std::string_view code;  // empty: success
    bool printed = false, pending = false, simulated = false;
    int jobs = 0;
  } cases[] = {
      {"a device that only sends leaves the print pending", {}, "", false, true, false, 1},
      {"a dispatch report",
       [&](TestPrintTest& t) {
         dispatcher->Report = Dispatch{true, false, false};
         t.printer.Device = dispatcher;
       },
       "", true, false, false, 1},
      {"rehearsal sends nothing", [](TestPrintTest& t) { t.rig.rehearsal = true; }, "", false, false, true, 0},
      {"no device", [](TestPrintTest& t) { t.printer.Device = nullptr; }, kCodeAgentNotConfigured},
      {"a blank printer",
       [](TestPrintTest& t) { t.rig.profiles->Profile.Documents->at(stations::Document::kLabel).Printer = " "; },
       kCodeAgentNotConfigured},
      {"a paper mismatch", [&](TestPrintTest& t) { t.rig.device->Fail = mismatch; }, kCodePaperMismatch, false, false,
       false, 1},
      {"a printer that does not answer",
       [](TestPrintTest& t) { t.rig.device->Fail = errors::Wrap("zebra 10.0.0.7", ErrPrinterDeadline); },
       kCodeAgentUnreachable, false, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The new rig must come before SetUp, which copies its profiles, device and clock into the
    // printer. The other way round, the printer would go on using the old fakes.
    rig = fakes::Rig{};
    SetUp();
    // The dispatcher outlives the rig that each case replaces, so jobs left in it would be added
    // to the next count.
    dispatcher->Jobs.clear();
    if (c.arrange) c.arrange(*this);
    auto got = test(documents::kLabel, kPrint);
    // Only one of the two devices is wired in a case, so the sum is its job count. A job that
    // fails at the device still counts, as in the paper mismatch case with 1.
    const std::size_t jobs = rig.device->Jobs.size() + dispatcher->Jobs.size();
    EXPECT_EQ(jobs, static_cast<std::size_t>(c.jobs));
    if (!c.code.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(CodeOf(got.error()), c.code);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Delivery, Delivery::kPrint);
    EXPECT_EQ(got->Printed, c.printed);
    EXPECT_EQ(got->Pending, c.pending);
    EXPECT_EQ(got->Simulated, c.simulated);
  }

  rig = fakes::Rig{};
  SetUp();
  rig.device->Fail = mismatch;
  auto got = test(documents::kLabel, kPrint);
  ASSERT_FALSE(got);
  const Error* e = errors::As<Error>(got.error());
  ASSERT_NE(e, nullptr);
  ASSERT_TRUE(e->PaperMismatch) << "the device's own fault comes back with its details";
  EXPECT_EQ(e->PaperMismatch->ActualWidthMM, 100);
  ASSERT_EQ(rig.device->Jobs.size(), 1u);
  EXPECT_EQ(rig.device->Jobs[0].Copies, 1);
  EXPECT_EQ(rig.device->Jobs[0].Printer, "Zebra");
  EXPECT_EQ(rig.device->Jobs[0].Document.Name, "[TEST]-label.pdf");

  // Takes effect without another SetUp because the printer and the rig share the device. This
  // error has no code of its own, so one is joined to it and the cause must remain findable.
  rig.device->Fail = errors::Wrap("zebra", ErrPrinterDeadline);
  got = test(documents::kLabel, kPrint);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrPrinterDeadline)) << "the device's error stays inspectable";
}

TEST_F(TestPrintTest, OneAtATime) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Runs while Test holds its mutex, so once entered is set the lock is known to be taken, and the
  // wait keeps it taken until release.
  printer.Pages = [&](documents::Type, time::Time, shelflife::Period) -> Result<std::vector<std::uint8_t>> {
    entered.set_value();
    released.wait();
    return std::vector<std::uint8_t>{'%'};
  };
  // The first call needs its own thread: trying to lock a std::mutex on the thread that already
  // owns it is undefined behaviour.
  std::thread first([&] {
    auto got = test();
    EXPECT_TRUE(got) << got.error().Text();
  });
  entered.get_future().wait();
  // Refused before the generator is reached, so entered is not set a second time. Both calls are
  // downloads, which shows that the limit is not just for paper.
  auto second = test();
  ASSERT_FALSE(second);
  EXPECT_EQ(CodeOf(second.error()), kCodePending);
  release.set_value();
  first.join();

  // The earlier generator would set its promise again, and a second set_value throws. It is
  // replaced only after the join, when no thread is using it.
  printer.Pages = [](documents::Type, time::Time, shelflife::Period) -> Result<std::vector<std::uint8_t>> {
    return std::vector<std::uint8_t>{'%'};
  };
  EXPECT_TRUE(test()) << "free again once the first returned";
}

// Names the file after the key, so muster gives muster.pdf, and fails for the key missing, which
// lets the test follow the source's own error to the caller.
class Specimens final : public printing::Specimens {
 public:
  Result<Document> Specimen(const Context&, const tenant::ID&, const std::string& key) override {
    if (key == "missing") return veltrano::Fail(errors::New("documents: no specimen \"missing\""));
    return Document{key + ".pdf", "application/pdf", {'%'}};
  }
};

TEST(Specimen, DownloadOnly) {
  fakes::Rig rig;
  Dependencies deps = rig.deps();
  // Made before deps gets a source, so this service has none and reaches the not-implemented
  // refusal.
  const Service without = *Service::New(deps);
  deps.Specimens = std::make_shared<Specimens>();
  const Service service = *Service::New(deps);

  const struct {
    const char* name;
    const Service* service;
    std::string key;
    Intent intent;
    std::string_view code;  // empty: the source's answer
  } cases[] = {
      {"paper by POST", &service, "muster", kPrint, kCodeUnsupportedType},
      {"paper by GET", &service, "muster", Intent{"", true, true}, kCodeMethodNotAllowed},
      {"no source", &without, "muster", kDownload, kCodeNotImplemented},
  };
  for (const auto& c : cases) {
    auto got = c.service->Specimen(Context(), kPharmacy, c.key, c.intent);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(CodeOf(got.error()), c.code) << c.name;
  }
  auto got = service.Specimen(Context(), kPharmacy, "muster", kDownload);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, (Document{"muster.pdf", "application/pdf", {'%'}}));
  // Unlike a page generator's error, the source's error is passed on with its text unchanged.
  got = service.Specimen(Context(), kPharmacy, "missing", kDownload);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "documents: no specimen \"missing\"");
}

TEST(TestPrinterOfService, SharesTheServiceCollaborators) {
  fakes::Rig rig;
  // Ninety days and a switch that is on give the functions recognisable answers, so calling them
  // through the printer shows that they are the service's own.
  rig.shelfLife = kNinetyDays;
  rig.rehearsal = true;
  const std::shared_ptr<TestPrinter> p = rig.service().TestPrinter();
  EXPECT_EQ(p->Profiles, rig.profiles);
  EXPECT_EQ(p->Device, rig.device);
  EXPECT_EQ(p->Clock(), rig.clock->Now());
  EXPECT_TRUE(*p->Simulated(Context(), kPharmacy));
  EXPECT_EQ(*p->LabelShelfLife(Context(), kPharmacy), kNinetyDays);
  EXPECT_FALSE(p->Pages) << "the caller wires the test pages";
}

}  // namespace
}  // namespace veltrano::printing
