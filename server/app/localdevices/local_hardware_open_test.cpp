/*
 * Runs openNetworkLocalHardware against a temporary directory, with fake printers, a fake clock
 * and a balance whose weight the test sets. SetUp fills settings and deps with values that open
 * successfully; a test then changes the parts it wants refused or failed and calls the opener.
 * seed writes the sealed record at the path the opener reads, so it has to run before the open it
 * is meant to influence. The grams value is shared between the fixture and every steadyBalance it
 * builds, which lets a test change the load while the hardware is open. The last two tests need no
 * fixture and cover demoScaleCommission and networkHardwareWorker directly.
 */
#include "server/app/localdevices/local_hardware_open.h"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "server/app/common/native_tempdir_test.h"
#include "server/app/hardware/local_scale.h"
#include "server/app/native/native_lock.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/local_weighing_codec.h"
#include "server/internal/keyvault/keyvault.h"

namespace veltrano::app {
namespace {

// Refused preconditions and failing factories are both compared with this exact text, so a cause
// such as "no spooler" must not leak into the message.
const std::string kUnavailable = "keyvault: OS-protected key storage is unavailable for this user";

class nullPrinters final : public localPrintersRuntime {
 public:
  Result<printing::Dispatch> Dispatch(const Context&, const printing::DeviceJob&) override {
    // Exactly one flag is set, because localPrintDispatchResult treats two or more as an uncertain
    // outcome.
    return printing::Dispatch{true, false, false};
  }
  Error Send(const Context&, const printing::DeviceJob&) override { return Error(); }
  Result<printing::Inventory> Printers(const Context&, const tenant::ID&) override { return printing::Inventory{}; }
  Error Close() override { return Error(); }
};

// A balance that shows the grams the test sets, settled.
class steadyBalance final : public weighing::Balance {
 public:
  explicit steadyBalance(std::shared_ptr<std::atomic<double>> grams) : grams_(std::move(grams)) {}
  Result<weighing::Reading> Read(const Context&) override {
    return weighing::Reading{grams_->load(), weighing::Unit::kGrams, weighing::Stability::kStable, false, false};
  }
  Error Tare(const Context&) override { return Error(); }
  Error Zero(const Context&) override { return Error(); }

 private:
  // Shared with the fixture, so a store in the test shows in the next Read although the bench owns
  // the balance.
  std::shared_ptr<std::atomic<double>> grams_;
};

class LocalHardwareOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::makeTempDir("vt-hardware-open");
    ASSERT_FALSE(dir_.empty());
    settings.personal = true;
    settings.networked = true;
    settings.deployment = config::Deployment::kDesktop;
    // Exactly 32 bytes; the preconditions test shows that 31 are refused.
    settings.masterKey = std::string(32, 'k');
    settings.configDir = dir_ + "/config";
    deps.clock = std::make_shared<time::FakeClock>();
    // Captures the fixture, so the recorded mode and the current grams pointer are taken when the
    // opener calls it, not here.
    deps.openScale = [this](const config::ScaleConfig& cfg,
                            const std::shared_ptr<time::Clock>& clock) -> Result<scaleOpening> {
      opened.push_back(cfg.Mode);
      // The callback given a duration returns at once, so no real time passes in it.
      auto bench = std::make_shared<weighing::Bench>(std::make_shared<steadyBalance>(grams), clock,
                                                     [](const Context&, time::Duration) { return Error(); });
      return scaleOpening{bench, nullptr, cfg.Mode == "simulated"};
    };
    deps.printers = [] { return Result<std::shared_ptr<localPrintersRuntime>>(std::make_shared<nullPrinters>()); };
  }
  // Hardware opened in a test body is a local there and is destroyed before its directory is
  // removed here.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string hardwareDir() const { return settings.configDir + "/local-hardware"; }
  std::string recordPath() const { return hardwareDir() + "/devices.sealed"; }

  // Writes the record as an earlier run left it.
  void seed(const setup::Devices& devices, const std::optional<localCaptureState>& capture) {
    // The opener has not necessarily run yet, so both directory levels are created here, the
    // parent first. A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_FALSE(keyvault::EnsurePrivateDirectory(settings.configDir));
    ASSERT_FALSE(keyvault::EnsurePrivateDirectory(hardwareDir()));
    // Sealed with the fixture's key; a test that wants an unreadable record opens it later with a
    // different one.
    auto record = openNetworkHardwareRecord(recordPath(), settings.masterKey);
    ASSERT_TRUE(record) << record.error().Text();
    // Stays empty when no capture is given, so the record then holds devices only.
    std::optional<hardwareEntry> entry;
    if (capture) entry = hardwareEntryOf(*capture);
    Error err = (*record)->saveState(entry, devices);
    ASSERT_FALSE(err) << err.Text();
  }

  std::string dir_;
  networkHardwareSettings settings;
  networkHardwareDeps deps;
  // Modes passed to the fixture's openScale, in call order; empty means that it was never called.
  std::vector<std::string> opened;
  // Starts at the 12.5 g that the restore test's weighing request carries.
  std::shared_ptr<std::atomic<double>> grams = std::make_shared<std::atomic<double>>(12.5);
};

// Each case breaks one precondition and leaves the others good, so the refusal can only come from
// that one.
TEST_F(LocalHardwareOpenTest, PreconditionsCreateNothing) {
  const std::pair<const char*, std::function<void(networkHardwareSettings&, networkHardwareDeps&)>> cases[] = {
      {"server installation",
       [](networkHardwareSettings& s, networkHardwareDeps&) { s.deployment = config::Deployment::kServer; }},
      {"not personal", [](networkHardwareSettings& s, networkHardwareDeps&) { s.personal = false; }},
      {"unpaired", [](networkHardwareSettings& s, networkHardwareDeps&) { s.networked = false; }},
      {"31-byte key", [](networkHardwareSettings& s, networkHardwareDeps&) { s.masterKey.resize(31); }},
      {"relative directory", [](networkHardwareSettings& s, networkHardwareDeps&) { s.configDir = "config"; }},
      {"no clock", [](networkHardwareSettings&, networkHardwareDeps& d) { d.clock = nullptr; }},
      {"no printers factory", [](networkHardwareSettings&, networkHardwareDeps& d) { d.printers = nullptr; }},
  };
  for (const auto& [name, change] : cases) {
    // Fresh copies keep one case's damage out of the next.
    networkHardwareSettings s = settings;
    networkHardwareDeps d = deps;
    change(s, d);
    auto hw = openNetworkLocalHardware(d, s);
    ASSERT_FALSE(hw) << name;
    EXPECT_EQ(hw.error().Text(), kUnavailable) << name;
    // Looks at the fixture's absolute path, since a refusal has to come before any directory is
    // made.
    EXPECT_FALSE(std::filesystem::exists(settings.configDir)) << name;
    // The relative case would create its directory under the working directory, where the check
    // above would miss it.
    EXPECT_FALSE(std::filesystem::exists("config")) << name;
  }
  // A server's own configuration is refused the same way.
  auto server = openNetworkLocalHardware(deps, Config());
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().Text(), kUnavailable);
}

TEST_F(LocalHardwareOpenTest, AFreshWorkstationOpensEmptyAndHoldsItsLock) {
  auto hw = openNetworkLocalHardware(deps, settings);
  ASSERT_TRUE(hw) << hw.error().Text();
  auto state = (*hw)->Devices(Context::Background());
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_TRUE(state->Devices.IsZero());
  auto print = (*hw)->localPrintState(Context::Background());
  ASSERT_TRUE(print);
  EXPECT_FALSE(*print);
  // Reading the devices and the print state has written nothing: with no stored print,
  // localPrintState returns before it saves.
  EXPECT_FALSE(std::filesystem::exists(recordPath()));
  EXPECT_TRUE(std::filesystem::exists(hardwareDir() + "/veltrano.lock"));
  // Masked to the permission bits, this demands 0700: full access for the owner and none for group
  // or others.
  EXPECT_EQ(std::filesystem::status(hardwareDir()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A second opener in this process, and one in a child, meet the lock.
  auto second = openNetworkLocalHardware(deps, settings);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kErrAlreadyRunning);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child inherits the parent's open hardware and test state, so it leaves through _exit,
  // which runs no destructors or exit handlers. Status 0 means it was refused with the expected
  // error.
  if (child == 0) {
    auto other = openNetworkLocalHardware(deps, settings);
    ::_exit(!other && errors::Is(other.error(), kErrAlreadyRunning) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WIFEXITED comes first because a child killed by a signal has no meaningful exit status.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // hw stays in scope, so the next open succeeds only if Close itself gives up the lock.
  ASSERT_FALSE((*hw)->Close());
  auto again = openNetworkLocalHardware(deps, settings);
  EXPECT_TRUE(again) << again.error().Text();
}

// Every attempt reuses the same directory. If one failure kept the lock, the next would report
// kErrAlreadyRunning instead of kUnavailable.
TEST_F(LocalHardwareOpenTest, FailuresAfterTheLockReleaseIt) {
  deps.printers = [] { return Result<std::shared_ptr<localPrintersRuntime>>(Fail(errors::New("no spooler"))); };
  auto failed = openNetworkLocalHardware(deps, settings);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), kUnavailable);

  // A factory that succeeds with a null pointer has to count as a failure too.
  deps.printers = [] { return Result<std::shared_ptr<localPrintersRuntime>>(std::shared_ptr<localPrintersRuntime>()); };
  auto none = openNetworkLocalHardware(deps, settings);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), kUnavailable);

  // Working printers are put back so that the scale is the only thing left to fail.
  deps.printers = [] { return Result<std::shared_ptr<localPrintersRuntime>>(std::make_shared<nullPrinters>()); };
  deps.openScale = [](const config::ScaleConfig&, const std::shared_ptr<time::Clock>&) -> Result<scaleOpening> {
    return Fail(errors::New("no balance"));
  };
  auto noScale = openNetworkLocalHardware(deps, settings);
  ASSERT_FALSE(noScale);
  EXPECT_EQ(noScale.error().Text(), kUnavailable);

  // A record sealed under another key keeps its own error.
  seed({}, std::nullopt);
  // The other key also has 32 bytes, so it passes the length check and fails only on the record.
  networkHardwareSettings otherKey = settings;
  otherKey.masterKey = std::string(32, 'x');
  auto unreadable = openNetworkLocalHardware(deps, otherKey);
  EXPECT_FALSE(unreadable);

  // The lock is free again after every failure.
  auto lock = lockPrivateRuntimeFile(hardwareDir() + "/veltrano.lock");
  EXPECT_TRUE(lock) << lock.error().Text();
}

// A stored real printer is refused with its own code, not with kUnavailable, and the refusal ends
// once the record names no device.
TEST_F(LocalHardwareOpenTest, ADemonstrationRunsSimulatorsOnly) {
  settings.demo = true;
  setup::Devices real;
  real.Printer = "Zebra ZD421";
  seed(real, std::nullopt);
  auto refused = openNetworkLocalHardware(deps, settings);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(apperr::HasCode(refused.error(), "authz.forbidden")) << refused.error().Text();

  // Overwrites the record that was just refused; otherwise the second open would meet the same
  // printer.
  seed({}, std::nullopt);
  auto hw = openNetworkLocalHardware(deps, settings);
  ASSERT_TRUE(hw) << hw.error().Text();
  // The dependencies are the demonstration's: the simulated scale, not the given opener.
  EXPECT_TRUE(opened.empty());
  auto snap = (*hw)->QueryScale(Context::Background(), scalecontrol::Request{"status", 0});
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_TRUE(snap->Simulated);
  auto ports = (*hw)->Ports(Context::Background());
  ASSERT_TRUE(ports) << ports.error().Text();
  EXPECT_TRUE(ports->empty());
  EXPECT_TRUE(apperr::HasCode((*hw)->Sniff(Context::Background(), "/dev/ttyUSB1").error(), "authz.forbidden"));
  auto state = (*hw)->Devices(Context::Background());
  ASSERT_TRUE(state);
  // The record was seeded without a printer, so this name comes from the demonstration itself.
  EXPECT_EQ(state->Devices.Printer, "Veltrano Simulator");
}

TEST_F(LocalHardwareOpenTest, ACommittedCaptureIsRestoredIntoThePanMemory) {
  // Decoding a real request gives an IntentDigest that belongs to it, in place of an invented one.
  auto decoded = httpapi::DecodeLocalWeighingRequest(
      R"({"orderNumber":"1001","operator":"anna","confirmedAt":"0001-01-01T00:00:00Z","source":"scale",)"
      R"("value":12.5,"unit":"g","stable":true})");
  ASSERT_TRUE(decoded);
  localCaptureState committed;
  // The mass of 12500 goes with the request's 12.5 g, which is thousandths of a gram.
  committed.Value = {"0123456789abcdef0123456789abcdef", weighing::Mass(12500), weighing::Stability::kStable};
  committed.Tenant = "apotheke-nord";
  committed.Committed = true;
  committed.RequestDigest = std::string(64, 'a');
  committed.IntentDigest = decoded->IntentDigest;
  committed.UserID = "user-1";
  committed.Station = "waage-1";
  committed.OrderNumber = "1001";

  struct Case {
    const char* name;
    bool emptySeen;
    bool remembered;
  } cases[] = {
      {"pan not seen empty", false, true},
      {"pan seen empty", true, false},
  };
  // After an empty pan, the same goods again are the previous weighing only when the pan remembers it.
  const auto afterEmptyPan = [&](networkLocalHardware& hw) {
    // The first settlement shows the pan empty and its result is dropped; only its effect on the
    // pan's memory counts. The second one weighs 12.5 g again.
    grams->store(0);
    (void)hw.Settle(Context::Background(), time::Duration::zero());
    grams->store(12.5);
    return hw.Settle(Context::Background(), time::Duration::zero());
  };
  for (const Case& c : cases) {
    localCaptureState entry = committed;
    entry.EmptySeen = c.emptySeen;
    // Rewrites the record for this case; the two cases differ only in EmptySeen.
    seed({}, entry);
    auto hw = openNetworkLocalHardware(deps, settings);
    ASSERT_TRUE(hw) << c.name << ": " << hw.error().Text();
    weighing::Settlement settled = afterEmptyPan(**hw);
    // With EmptySeen false, the restored 12.5 g is still the previous weighing, so the same load
    // is advised as kSameAsPrevious. With EmptySeen true the pan was already cleared, and the same
    // load counts as new.
    EXPECT_EQ(settled.State.Advice == weighing::Advice::kSameAsPrevious, c.remembered)
        << c.name << ": " << weighing::ToString(settled.State.Advice);
    // Frees the directory's lock for the next case.
    ASSERT_FALSE((*hw)->Close());
  }
}

TEST(DemoScaleCommission, ListsNothingAndSniffsNothing) {
  demoScaleCommission c;
  // An already cancelled context must give kCanceled, while a live one gives an empty list without
  // an error.
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(errors::Is(c.Ports(ended).error(), kCanceled));
  EXPECT_TRUE(c.Ports(Context::Background())->empty());
  EXPECT_TRUE(apperr::HasCode(c.SniffSBI(Context::Background(), "/dev/ttyUSB0").error(), "authz.forbidden"));
  EXPECT_TRUE(apperr::HasCode(c.SniffPNJ(Context::Background(), "/dev/ttyUSB0").error(), "authz.forbidden"));
  EXPECT_TRUE(apperr::HasCode(c.SniffDialect(Context::Background(), "/dev/ttyUSB0", "kcp").error(), "authz.forbidden"));
}

TEST(NetworkHardwareWorker, CloseCancelsAndWaits) {
  // A default worker has no task behind it, and Close must return instead of waiting for one.
  networkHardwareWorker absent;
  absent.Close();
  auto [ctx, cancel] = WithCancel(Context::Background());
  networkHardwareWorker worker{cancel, sync::Event()};
  // This copy shares its state with the worker's event, so the task's Set is visible to Close and
  // to the check below.
  sync::Event done = *worker.done;
  // The task ends only when its context is cancelled. A Close that did not cancel would hang, and
  // one that did not wait could return before done is set.
  std::thread task([ctx = ctx, done] {
    ctx.Wait();
    done.Set();
  });
  worker.Close();
  EXPECT_TRUE(done.IsSet());
  task.join();
}

}  // namespace
}  // namespace veltrano::app
