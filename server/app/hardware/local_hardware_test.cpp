/*
 * Tests the local hardware service against a real sealed record in a temporary directory, with
 * fakes for the scale, the printers and the lock. The fakes write calls such as dispatch and close
 * into one shared journal, which lets a test compare their order. The fixture builds a service
 * with start and closes the one before; a test that must alter the stored record closes and drops
 * its service, writes the file and starts again. Covered are admission and close, the device
 * assignment with a pending capture, the print profiles with their media check, and the
 * demonstration mode.
 */
#include "server/app/hardware/local_hardware.h"

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/app/common/native_tempdir_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::app {
namespace {

// The events of a test, in the order the fakes saw them.
struct journal {
  // Needed because a dispatch may add from its own thread while Close adds from the test's.
  std::mutex mu;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> g(mu);
    return events;
  }
};

// Accepts a non-empty scale name without opening a port and remembers the last applied assignment,
// against which runs compares. It offers no bench and no clock.
class fakeScale final : public localScaleRuntime {
 public:
  explicit fakeScale(std::shared_ptr<journal> j) : j_(std::move(j)) {}
  std::shared_ptr<weighing::Bench> current() const override { return nullptr; }
  bool simulated() const override { return false; }
  bool UsesDevices(const setup::Devices& d) const override { return !d.Scale.empty(); }
  bool ApplyDevices(const Context&, const setup::Devices& d) override {
    j_->add("apply " + d.Scale);
    applied = d;
    return !d.Scale.empty();
  }
  // The whole assignment must match, printer and card reader included. A fresh fake has applied
  // nothing, so this is false until ApplyDevices was called.
  bool runs(const setup::Devices& d) const override { return !d.Scale.empty() && d == applied; }
  Error release() override {
    j_->add("scale released");
    return failRelease ? errors::New("scale stuck") : Error();
  }
  std::string serialPortInUse() const override { return applied.Scale; }
  void Accept(const weighing::Measurement&) override {}
  std::shared_ptr<time::Clock> clock() const override { return nullptr; }

  setup::Devices applied;
  bool failRelease = false;

 private:
  std::shared_ptr<journal> j_;
};

// Answers a dispatch at once with a fixed result, or with block set holds it until its context
// ends. The inventory is whatever the test put in; reads and closes are counted.
class fakePrinters final : public localPrintersRuntime {
 public:
  explicit fakePrinters(std::shared_ptr<journal> j) : j_(std::move(j)) {}
  Result<printing::Dispatch> Dispatch(const Context& ctx, const printing::DeviceJob& job) override {
    j_->add("dispatch " + job.Printer);
    if (block) {
      // Tells the test that the dispatch is inside the printer. A promise takes one value, so a
      // blocking fake serves a single dispatch.
      entered.set_value();
      // Only the end of the context ends this wait; in the close test that comes from the service,
      // since the caller passes the background context.
      ctx.Wait();
      j_->add("dispatch ended");
      return Fail(ctx.Err());
    }
    return printing::Dispatch{true, false, false};
  }
  Error Send(const Context& ctx, const printing::DeviceJob& job) override {
    auto d = Dispatch(ctx, job);
    return d ? Error() : d.error();
  }
  Result<printing::Inventory> Printers(const Context&, const tenant::ID&) override {
    ++inventoryReads;
    if (onPrinters) onPrinters();
    return inventory;
  }
  Error Close() override {
    ++closes;
    j_->add("printers closed");
    return failClose ? errors::New("printer stuck") : Error();
  }

  bool block = false;
  std::promise<void> entered;
  printing::Inventory inventory;
  std::atomic<int> inventoryReads{0};
  std::function<void()> onPrinters;
  int closes = 0;
  bool failClose = false;

 private:
  std::shared_ptr<journal> j_;
};

class fakeLock final : public localClosable {
 public:
  explicit fakeLock(std::shared_ptr<journal> j) : j_(std::move(j)) {}
  Error Close() override {
    j_->add("lock closed");
    return Error();
  }

 private:
  std::shared_ptr<journal> j_;
};

// A capture entry is committed when it says so; any object is a valid capture.
class testEntries final : public hardwareEntryRules, public localCaptureEntries {
 public:
  bool validCapture(std::string_view) const override { return true; }
  bool validProfile(std::string_view json) const override { return validStoredProfile(json); }
  bool committed(const hardwareEntry& e) const override {
    // Matches the exact text, without a space after the colon, so captures in these tests must be
    // written that way.
    return e.Text.find("\"committed\":true") != std::string::npos;
  }
};

// The same fixed key on each call, so a record sealed through one ring opens again through the
// next.
crypto::Keyring ring() {
  auto key = crypto::NewMasterKey(std::string(32, 'k'));
  return *crypto::NewKeyring(*key);
}

setup::Devices scaleDevices(std::string port, std::int64_t baud, bool confirmed) {
  setup::Devices d;
  d.Scale = std::move(port);
  d.ScaleDialect = "sbi";
  d.ScaleBaud = baud;
  d.ScaleConfirmed = confirmed;
  return d;
}

stations::StationID station(std::string_view s) { return *stations::ParseStationID(s); }
const tenant::ID kTenant = tenant::MustParse("apotheke-nord");

class LocalHardwareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::makeTempDir("vt-local-hardware");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // Closes before the directory goes, so no operation still works on the record when its file is
    // removed.
    if (service) (void)service->Close();
    std::filesystem::remove_all(dir_);
  }

  // Closes the running service first, then opens the same file again, so what an earlier start
  // stored is still there. The scale and printers are new each time and have applied nothing,
  // while the journal goes on collecting across starts.
  void start(bool demo = false) {
    if (service) (void)service->Close();
    auto record = networkHardwareRecord::open(dir_ + "/devices.sealed", ring(), entries);
    ASSERT_TRUE(record.has_value());
    scale = std::make_shared<fakeScale>(events);
    printers = std::make_shared<fakePrinters>(events);
    networkLocalHardwareParts parts;
    parts.demo = demo;
    parts.record = std::move(*record);
    parts.scale = scale;
    parts.printers = printers;
    parts.lock = std::make_shared<fakeLock>(events);
    parts.captures = entries;
    service = std::make_unique<networkLocalHardware>(std::move(parts));
  }

  // Writes a capture entry beside the held devices, as the weighing flow does.
  void journalCapture(std::string text) {
    // Opens the file apart from the service, so tests close and drop theirs first and start again
    // to load the entry.
    auto record = networkHardwareRecord::open(dir_ + "/devices.sealed", ring(), entries);
    ASSERT_TRUE(record.has_value());
    // An Error converts to true when set, hence ASSERT_FALSE means the save succeeded.
    ASSERT_FALSE((*record)->saveState(hardwareEntry{std::move(text)}, (*record)->devices()));
  }

  std::string dir_;
  std::shared_ptr<journal> events = std::make_shared<journal>();
  std::shared_ptr<testEntries> entries = std::make_shared<testEntries>();
  std::shared_ptr<fakeScale> scale;
  std::shared_ptr<fakePrinters> printers;
  std::unique_ptr<networkLocalHardware> service;
};

// The operation is still inside the printer when Close is called. Close cancels it, waits until it
// is released and only then closes scale, printers and lock, which the journal order proves.
TEST_F(LocalHardwareTest, CloseCancelsAndWaitsForRunningOperationsThenClosesInOrderOnce) {
  start();
  printers->block = true;
  auto entered = printers->entered.get_future();
  auto dispatched = std::async(std::launch::async, [&] { return service->Dispatch(Context::Background(), {}); });
  // Without this wait Close could come before the dispatch was admitted, which would then be
  // refused and not cancelled.
  entered.wait();
  ASSERT_FALSE(service->Close());
  auto result = dispatched.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(errors::Is(result.error(), kCanceled));
  EXPECT_EQ(events->all(), (std::vector<std::string>{"dispatch ", "dispatch ended", "scale released", "printers closed",
                                                     "lock closed"}));
  EXPECT_FALSE(service->Close());
  EXPECT_EQ(printers->closes, 1);

  const std::string unavailable = "keyvault: OS-protected key storage is unavailable for this user";
  // Each method is refused by begin. The empty assignment passes validation first, which is why
  // SaveDevices gets that far.
  EXPECT_EQ(service->Devices(Context::Background()).error().Text(), unavailable);
  EXPECT_EQ(service->Printers(Context::Background(), kTenant).error().Text(), unavailable);
  EXPECT_EQ(service->SaveDevices(Context::Background(), {}).error().Text(), unavailable);
}

// Both scale and printers fail here, yet the lock is closed after them. Neither cause, scale stuck
// nor printer stuck, reaches the caller.
TEST_F(LocalHardwareTest, AFailedCloseStillClosesEverythingAndAnswersOneGenericError) {
  start();
  scale->failRelease = true;
  printers->failClose = true;
  const Error first = service->Close();
  EXPECT_EQ(first.Text(), "keyvault: OS-protected key storage is unavailable for this user");
  EXPECT_EQ(events->all(), (std::vector<std::string>{"scale released", "printers closed", "lock closed"}));
  EXPECT_EQ(service->Close().Text(), first.Text());
  EXPECT_EQ(printers->closes, 1);
}

TEST_F(LocalHardwareTest, AnEndedCallerContextIsRefusedWithItsOwnError) {
  start();
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(errors::Is(service->Devices(ctx).error(), kCanceled));
  EXPECT_TRUE(errors::Is(service->begin(ctx).error(), kCanceled));
}

TEST_F(LocalHardwareTest, DeviceAssignment) {
  start();
  // Untrimmed texts are stored trimmed; a confirmation without a held scale is withdrawn.
  setup::Devices first = scaleDevices(" /dev/ttyUSB0 ", 9600, true);
  first.Printer = " Zebra ";
  auto saved = service->SaveDevices(Context::Background(), first);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(saved->Devices.Scale, "/dev/ttyUSB0");
  EXPECT_EQ(saved->Devices.Printer, "Zebra");
  EXPECT_FALSE(saved->Devices.ScaleConfirmed);
  EXPECT_TRUE(saved->ScaleRunning);

  // The cases build on each other: each is compared with what the previous one stored. The scale
  // has been held at 9600 since the first save, so the first two keep the confirmation; 19200
  // differs from the held 9600 and loses it.
  struct Case {
    const char* name;
    setup::Devices devices;
    bool confirmed;
  } cases[] = {
      {"same scale keeps the flag", scaleDevices("/dev/ttyUSB0", 9600, true), true},
      {"and again", scaleDevices("/dev/ttyUSB0", 9600, true), true},
      {"changed baud clears it", scaleDevices("/dev/ttyUSB0", 19200, true), false},
  };
  for (const Case& c : cases) {
    auto r = service->SaveDevices(Context::Background(), c.devices);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(r->Devices.ScaleConfirmed, c.confirmed) << c.name;
  }

  // Fails in Validate, before admission and before the record is touched, so the read below still
  // finds 19200.
  auto invalid = service->SaveDevices(Context::Background(), scaleDevices("/dev/ttyUSB0", -5, false));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(apperr::HasCode(invalid.error(), "validation.failed"));

  auto read = service->Devices(Context::Background());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->Devices.ScaleBaud, 19200);
}

TEST_F(LocalHardwareTest, AScaleChangeWithAnOpenCaptureIsRefusedAndACommittedOneDropped) {
  start();
  ASSERT_TRUE(service->SaveDevices(Context::Background(), scaleDevices("/dev/ttyUSB0", 9600, false)).has_value());
  ASSERT_FALSE(service->Close());
  service.reset();
  journalCapture(R"({"id":"c1","committed":false})");
  start();

  // The same scale with another printer keeps the open capture.
  setup::Devices samescale = scaleDevices("/dev/ttyUSB0", 9600, false);
  // The printer does not enter the scale configuration, so SaveDevices passes the open capture on
  // unchanged.
  samescale.Printer = "Zebra";
  ASSERT_TRUE(service->SaveDevices(Context::Background(), samescale).has_value());
  // Only the port differs, and the entry says committed false, so the save is refused before
  // anything is stored.
  auto refused = service->SaveDevices(Context::Background(), scaleDevices("/dev/ttyUSB1", 9600, false));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(apperr::HasCode(refused.error(), "scale.capture_pending"));
  EXPECT_EQ(service->Devices(Context::Background())->Devices.Scale, "/dev/ttyUSB0");

  ASSERT_FALSE(service->Close());
  service.reset();
  journalCapture(R"({"id":"c1","committed":true})");
  start();
  ASSERT_TRUE(service->SaveDevices(Context::Background(), scaleDevices("/dev/ttyUSB1", 9600, false)).has_value());
  ASSERT_FALSE(service->Close());
  service.reset();
  // Read from the file and not through the service: the new port and the missing capture must both
  // have been stored.
  auto record = networkHardwareRecord::open(dir_ + "/devices.sealed", ring(), entries);
  EXPECT_FALSE((*record)->capture().has_value());
  EXPECT_EQ((*record)->devices().Scale, "/dev/ttyUSB1");
}

TEST_F(LocalHardwareTest, DemonstrationDevices) {
  start(true);
  auto shown = service->Devices(Context::Background());
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->Devices.Printer, "Veltrano Simulator");
  EXPECT_EQ(shown->Devices.Scale, "Veltrano Waagensimulator");
  EXPECT_EQ(shown->Devices.CardReader, "Veltrano Kartensimulator");
  // The names are filled in for display. The record holds no scale, so runs is asked about an
  // empty name.
  EXPECT_FALSE(shown->ScaleRunning);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/devices.sealed"));

  setup::Devices real;
  real.Printer = "Zebra";
  auto refused = service->SaveDevices(Context::Background(), real);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(apperr::HasCode(refused.error(), "authz.forbidden"));

  setup::Devices simulators;
  simulators.Printer = "Veltrano Simulator";
  simulators.Scale = "Veltrano Waagensimulator";
  // The card reader stays empty, which is allowed. The stored assignment is no longer zero, so no
  // name is filled in any more, and ScaleRunning compares it with what the fake applied.
  auto saved = service->SaveDevices(Context::Background(), simulators);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Devices.Scale, "Veltrano Waagensimulator");
  EXPECT_TRUE(saved->ScaleRunning);
}

stations::PrintProfile mediaProfile(std::string printer, std::string media) {
  stations::PrintProfile p;
  p.Default.Printer = std::move(printer);
  p.Default.DeviceMedia = std::move(media);
  return p;
}

printing::PrinterInfo printer(std::string name, std::vector<printing::PrinterMedia> media) {
  printing::PrinterInfo p;
  p.Name = std::move(name);
  p.Capabilities = printing::PrinterCapabilities{std::move(media), "", {}, {}};
  return p;
}

// Each case saves one profile and counts inventory reads. The medium must be offered by a printer
// of the profile's name with a height that is not zero, from an inventory that is neither
// simulated nor unreachable: 62 by 100 passes, 62 by 0 does not. A second printer of the same name
// may supply it. Without a device medium the inventory is not read, so the last case is saved even
// with an empty, unreachable one.
TEST_F(LocalHardwareTest, TheMediaCheck) {
  start();
  const printing::PrinterMedia label{"62mm", 62, 100};
  const printing::PrinterMedia flat{"62mm", 62, 0};
  struct Case {
    const char* name;
    printing::Inventory inventory;
    stations::PrintProfile profile;
    bool saved;
    int reads;
  } cases[] = {
      {"offered", {true, true, false, false, "", {printer("Zebra", {label})}}, mediaProfile("Zebra", "62mm"), true, 1},
      {"height 0", {true, true, false, false, "", {printer("Zebra", {flat})}}, mediaProfile("Zebra", "62mm"), false, 1},
      {"simulated",
       {true, true, true, false, "", {printer("Zebra", {label})}},
       mediaProfile("Zebra", "62mm"),
       false,
       1},
      {"unreachable",
       {true, false, false, false, "", {printer("Zebra", {label})}},
       mediaProfile("Zebra", "62mm"),
       false,
       1},
      {"another printer",
       {true, true, false, false, "", {printer("Brother", {label})}},
       mediaProfile("Zebra", "62mm"),
       false,
       1},
      {"second printer of that name",
       {true, true, false, false, "", {printer("Zebra", {flat}), printer("Zebra", {label})}},
       mediaProfile("Zebra", "62mm"),
       true,
       1},
      {"no device media", {true, false, false, false, "", {}}, mediaProfile("Zebra", ""), true, 0},
  };
  for (Case& c : cases) {
    printers->inventory = c.inventory;
    printers->inventoryReads = 0;
    auto saved = service->SavePrintProfile(Context::Background(), kTenant, station("ws-1"), c.profile);
    EXPECT_EQ(saved.has_value(), c.saved) << c.name;
    if (!saved) {
      const auto* err = errors::As<printing::Error>(saved.error());
      ASSERT_NE(err, nullptr) << c.name << ": " << saved.error().Text();
      EXPECT_EQ(err->Code, "print.paper_unavailable") << c.name;
      EXPECT_EQ(err->MediaSelection, (printing::MediaSelection{"Zebra", "62mm"})) << c.name;
    }
    EXPECT_EQ(printers->inventoryReads, c.reads) << c.name;
  }
}

TEST_F(LocalHardwareTest, TheMediaCheckReadsTheRuntimeOnceAndNeverThroughTheService) {
  start();
  printers->inventory = {true, true, false, false, "", {printer("Zebra", {{"62mm", 62, 100}, {"A4", 210, 297}})}};
  // Were the service's own Printers used, taking access again under the exclusive lock would hang.
  std::atomic<int> reentries{0};
  printers->onPrinters = [&] { ++reentries; };
  stations::PrintProfile p = mediaProfile("Zebra", "62mm");
  // A second selection, A4 at 210 by 297, on the same printer: both are checked against the one
  // inventory read.
  p.Documents.emplace();
  (*p.Documents)[stations::Document::kProtocol] =
      stations::PrintConfig{"A4", "Zebra", stations::PaperSize::kA4, stations::PrintScale::kPrinterDefault,
                            stations::PrintOrientation::kAuto};
  auto saved = service->SavePrintProfile(Context::Background(), kTenant, station("ws-1"), p);
  ASSERT_TRUE(saved.has_value()) << saved.error().Text();
  EXPECT_EQ(reentries, 1);
  EXPECT_EQ(*saved, *service->PrintProfile(Context::Background(), kTenant, station("ws-1")));
}

TEST_F(LocalHardwareTest, StoredProfiles) {
  start();
  stations::PrintProfile a;
  a.Default.Printer = "Zebra";
  a.Default.Paper = stations::PaperSize::kA4;
  ASSERT_TRUE(service->SavePrintProfile(Context::Background(), kTenant, station("ws-a"), a).has_value());
  EXPECT_EQ(*service->PrintProfile(Context::Background(), kTenant, station("ws-a")), a);
  // Station B replaces A.
  ASSERT_TRUE(service->SavePrintProfile(Context::Background(), kTenant, station("ws-b"), a).has_value());
  // The record has a single profile slot. For a station that no longer owns it the answer is an
  // empty profile, not an error, and the list is empty.
  EXPECT_EQ(*service->PrintProfile(Context::Background(), kTenant, station("ws-a")), stations::PrintProfile{});
  EXPECT_TRUE(service->ListPrintProfiles(Context::Background(), kTenant, station("ws-a"))->empty());

  // A profile needs a real tenant and a station; the platform scope and the empty id are refused
  // as invalid parameters.
  struct Scope {
    const char* name;
    tenant::ID tenant;
    stations::StationID station;
  } scopes[] = {{"platform", tenant::PlatformScope, station("ws-a")}, {"no station", kTenant, {}}};
  for (const Scope& s : scopes) {
    auto r = service->SavePrintProfile(Context::Background(), s.tenant, s.station, a);
    ASSERT_FALSE(r.has_value()) << s.name;
    EXPECT_TRUE(apperr::HasCode(r.error(), "request.invalid_parameter")) << s.name;
  }
}

TEST_F(LocalHardwareTest, LegacyCopiesLoadAndAreNotWrittenBack) {
  const std::string legacy =
      R"({"tenant":"apotheke-nord","station":"ws-1","default":{"printer":"Zebra","copies":2,"paper":"A4",)"
      R"("scale":"printerDefault","orientation":"auto"}})";
  ASSERT_TRUE(validStoredProfile(legacy));
  auto record = localPrintProfileRecordFrom(hardwareEntry{legacy});
  ASSERT_TRUE(record.has_value());
  // The old copies field is read and kept in memory, but the text written back is the same record
  // without it.
  EXPECT_EQ(record->Default.LegacyCopies, 2);
  EXPECT_EQ(hardwareEntryOf(*record).Text,
            R"({"tenant":"apotheke-nord","station":"ws-1","default":{"printer":"Zebra","paper":"A4",)"
            R"("scale":"printerDefault","orientation":"auto"}})");
  // Each of these is refused: a paper named B9, the tenant __platform__, and a member the record
  // does not know.
  EXPECT_FALSE(validStoredProfile(R"({"tenant":"apotheke-nord","station":"ws-1","default":{"paper":"B9"}})"));
  EXPECT_FALSE(validStoredProfile(R"({"tenant":"__platform__","station":"ws-1","default":{}})"));
  EXPECT_FALSE(validStoredProfile(R"({"tenant":"apotheke-nord","station":"ws-1","default":{},"extra":1})"));
}

TEST_F(LocalHardwareTest, DemonstrationProfilesAndTheBench) {
  start(true);
  auto shown = service->PrintProfile(Context::Background(), kTenant, station("ws-1"));
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->Default.Printer, "Veltrano Simulator");
  auto bench = service->Bench(Context::Background(), kTenant, station("ws-1"));
  ASSERT_TRUE(bench.has_value()) << bench.error().Text();
  // Although the profile names the simulator, the bench lists it for no document.
  for (const printing::Assignment& a : bench->Assignments) EXPECT_EQ(a.Printer, "") << a.Doc.String();

  // The medium is empty, so the refusal comes from the printer name alone; the simulator's name
  // with the same empty medium is saved.
  auto refused = service->SavePrintProfile(Context::Background(), kTenant, station("ws-1"), mediaProfile("Zebra", ""));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(apperr::HasCode(refused.error(), "authz.forbidden"));
  EXPECT_TRUE(
      service->SavePrintProfile(Context::Background(), kTenant, station("ws-1"), mediaProfile("Veltrano Simulator", ""))
          .has_value());
}

}  // namespace
}  // namespace veltrano::app
