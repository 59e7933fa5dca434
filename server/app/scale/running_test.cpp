/*
 * Checks the choice of configuration, the life of a running scale and the station operator check.
 * The configuration tests compare results as joined strings. The running scale tests go through
 * newRunningScale, ApplyDevices and release, mostly with the simulator standing in for serial
 * ports, and one of them swaps benches while threads read. The operator test issues tokens with a
 * signer and looks accounts up in an in-memory staff list.
 */
#include "server/app/scale/running.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "server/app/common/testlog_test.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

config::ScaleConfig Cfg(std::string mode, std::string port, std::int64_t baud, std::string address,
                        std::string dialect) {
  return {std::move(mode), std::move(port), baud, std::move(address), std::move(dialect)};
}

setup::Devices Stored(std::string scale, std::string dialect = "", std::int64_t baud = 0) {
  setup::Devices d;
  d.Scale = std::move(scale);
  d.ScaleDialect = std::move(dialect);
  d.ScaleBaud = baud;
  return d;
}

// Bars keep empty fields visible, as in "serial|COM3|9600||sbi", where the address is missing.
std::string Show(const config::ScaleConfig& c) {
  return c.Mode + "|" + c.Port + "|" + std::to_string(c.Baud) + "|" + c.Address + "|" + c.Dialect;
}

TEST(ScaleConfigOf, EnvironmentOrStoredSet) {
  struct Case {
    const char* name;
    config::ScaleConfig env;
    setup::Devices stored;
    std::string want;
  };
  // The " OFF " case shows that the environment mode is trimmed and lowercased before it is
  // judged, and that the stored dialect is trimmed. The tcp case stores 9600 but expects 0, since
  // a network address takes no rate.
  const Case cases[] = {
      {"environment simulated wins", Cfg("simulated", "", 0, "", "kcp"), Stored("COM3"), "simulated||0||kcp"},
      {"off takes COM3", Cfg(" OFF ", "", 0, "", ""), Stored("COM3", " sbi ", 9600), "serial|COM3|9600||sbi"},
      {"host:port is tcp", Cfg("", "", 0, "", ""), Stored(" 192.168.1.20:4001 ", "kcp", 9600),
       "tcp||0|192.168.1.20:4001|kcp"},
      {"backslash path with a colon stays serial", Cfg("", "", 0, "", ""), Stored(R"(\\.\COM12:)"),
       R"(serial|\\.\COM12:|0||)"},
      {"unix path with a colon stays serial", Cfg("", "", 0, "", ""), Stored("/dev/serial/by-id/usb:1"),
       "serial|/dev/serial/by-id/usb:1|0||"},
      {"blank stored scale", Cfg("serial", "/dev/ttyUSB0", 0, "", ""), Stored("  ", "pnj"), "serial|/dev/ttyUSB0|0||"},
      {"nothing anywhere", Cfg("off", "", 0, "", ""), Stored(""), "off||0||"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(scaleConfigOf(c.env, c.stored)), c.want) << c.name;
  EXPECT_FALSE(isNetworkAddress(""));
  EXPECT_FALSE(isNetworkAddress("COM3"));
  EXPECT_TRUE(isNetworkAddress("scale.local:4001"));
}

TEST(ResolvedScaleConfig, TakesOnlyASingleOtherPort) {
  const auto env = Cfg("", "", 0, "", "");
  struct Case {
    const char* name;
    setup::Devices stored;
    Result<scaleProof> proof;
    std::string want;
    bool asked;
  };
  // Each proof has at most one flag set, in the order configured, one other, several. Only the
  // middle flag may change the port: COM3 at 9600 becomes COM7 at 9600, with " kcp " trimmed. In
  // the last case the proof would match, but the tcp mode must keep the prover from being asked at
  // all.
  const Case cases[] = {
      {"found at COM7 only", Stored("COM3", "", 9600), scaleProof{"COM7", " kcp ", false, true, false},
       "serial|COM7|9600||kcp", true},
      {"found elsewhere without dialect", Stored("COM3", "sbi"), scaleProof{"COM7", "  ", false, true, false},
       "serial|COM7|0||sbi", true},
      {"found at COM7 and COM8", Stored("COM3"), scaleProof{"", "", false, false, true}, "serial|COM3|0||", true},
      {"found at the configured port", Stored("COM3"), scaleProof{"COM3", "mtsics", true, false, false},
       "serial|COM3|0||", true},
      {"found nowhere", Stored("COM3"), scaleProof{}, "serial|COM3|0||", true},
      {"prover error", Stored("COM3"), Fail(errors::New("no ports")), "serial|COM3|0||", true},
      {"network scale is not swept", Stored("10.0.0.5:4001"), scaleProof{"COM7", "kcp", false, true, false},
       "tcp||0|10.0.0.5:4001|", false},
  };
  for (const auto& c : cases) {
    bool asked = false;
    scaleProver prover = [&](const Context&, const config::ScaleConfig&) {
      asked = true;
      return c.proof;
    };
    EXPECT_EQ(Show(resolvedScaleConfig(Context(), env, c.stored, prover)), c.want) << c.name;
    // Tells a sweep that was skipped from one whose result was not used.
    EXPECT_EQ(asked, c.asked) << c.name;
  }
  // An environment scale is never swept.
  bool asked = false;
  scaleProver prover = [&](const Context&, const config::ScaleConfig&) -> Result<scaleProof> {
    asked = true;
    return scaleProof{"COM7", "", false, true, false};
  };
  // The stored set is blank here and the mode is serial, so only the origin of the configuration
  // prevents the sweep.
  EXPECT_EQ(Show(resolvedScaleConfig(Context(), Cfg("serial", "COM3", 0, "", ""), Stored(""), prover)),
            "serial|COM3|0||");
  EXPECT_FALSE(asked);
  // Without a prover the stored port is used as it stands.
  EXPECT_EQ(Show(resolvedScaleConfig(Context(), env, Stored("COM3"), nullptr)), "serial|COM3|0||");
}

// Opens serial configurations as the simulator in their dialect, so the real opening path runs.
struct SimulatedOpen {
  // Counts the attempts, failed ones included, because it rises before the opening.
  std::atomic<int> opens{0};
  scaleOpenFunc Func() {
    // The lambda points back to this object, so it must outlive the running scale that keeps the
    // function.
    return [this](const config::ScaleConfig& cfg, const std::shared_ptr<time::Clock>& clock) {
      ++opens;
      // Only this copy changes its mode; the running scale still records "serial", which
      // serialPortInUse relies on.
      auto c = cfg;
      if (c.Mode == "serial") c.Mode = "simulated";
      return openScaleWithCloser(c, clock);
    };
  }
};

// Its Load fails, to show that storedDevices then returns an empty set.
struct BrokenRepo final : setup::Repository {
  Result<bool> Required(const Context&) override { return false; }
  Result<setup::Config> Load(const Context&) override { return Fail(apperr::New("internal.error")); }
  Error Complete(const Context&, const setup::Config&) override { return Error(); }
  Result<bool> Demo(const Context&) override { return false; }
};

TEST(RunningScale, StartsFromStoredDevicesAndReplacesInPlace) {
  EXPECT_TRUE(storedDevices(Context(), nullptr).IsZero());
  BrokenRepo broken;
  EXPECT_TRUE(storedDevices(Context(), &broken).IsZero());

  auto recorder = std::make_shared<Recorder>();
  SimulatedOpen open;
  auto s = newRunningScale(Context(), nullptr, open.Func(), nullptr, Cfg("off", "", 0, "", ""), Stored("COM3", "sbi"),
                           log::Logger(recorder));
  ASSERT_TRUE(s) << s.error().Text();
  auto& scale = *s;
  EXPECT_EQ(open.opens, 1);
  EXPECT_TRUE(scale->UsesDevices(Stored("COM3", "sbi")));
  EXPECT_FALSE(scale->UsesDevices(Stored("COM4", "sbi")));
  // A set without a scale agrees with any running balance.
  EXPECT_TRUE(scale->UsesDevices(Stored("")));
  EXPECT_EQ(scale->serialPortInUse(), "COM3");
  auto old = scale->current();
  ASSERT_TRUE(old);
  EXPECT_EQ(old->ScaleCommands(), (std::vector<std::string>{"tare", "zero"}));

  // An equal set succeeds without opening again: the count stays at 1 and the bench is the same
  // object.
  EXPECT_TRUE(scale->ApplyDevices(Context(), Stored("COM3", "sbi")));
  EXPECT_EQ(open.opens, 1);
  EXPECT_EQ(scale->current(), old);

  // An unknown dialect: false, logged, the old balance stays and keeps reading.
  EXPECT_FALSE(scale->ApplyDevices(Context(), Stored("COM4", "nonsense")));
  ASSERT_EQ(recorder->Count(), 1u);
  EXPECT_EQ(recorder->records[0].message, "app: the stored balance could not be taken into use");
  EXPECT_EQ(recorder->records[0].level, log::Level::Error);
  EXPECT_EQ(scale->current(), old);
  // A reading without error proves that the failed replacement did not close the old device.
  EXPECT_FALSE(old->Settle(Context(), time::Duration::zero()).Err);

  // A replacement: the new bench, the old one closed under any holder.
  EXPECT_TRUE(scale->ApplyDevices(Context(), Stored("COM5", "pnj")));
  auto fresh = scale->current();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(scale->serialPortInUse(), "COM5");
  // The test still holds the old bench, so the object lives on, but its device was closed during
  // the swap and reading reports it unreachable.
  auto stale = old->Settle(Context(), time::Duration::zero());
  EXPECT_TRUE(apperr::HasCode(stale.Err, "scale.agent_unreachable")) << stale.Err.Text();
  EXPECT_FALSE(fresh->Settle(Context(), time::Duration::zero()).Err);

  // False means no error here, as an Error converts to true when one is set.
  EXPECT_FALSE(scale->release());
  EXPECT_FALSE(scale->current());
  // Release drops the bench and the closer but not the configuration, so COM5 is still reported.
  EXPECT_EQ(scale->serialPortInUse(), "COM5");
  EXPECT_TRUE(scale->runs(Stored("COM5", "pnj")));
  // With no bench left, the measurement must be dropped without a crash.
  scale->Accept(weighing::NewMeasurement(weighing::Source::kScale, weighing::Mass(1), weighing::Stability::kStable));
}

TEST(RunningScale, ACloseErrorIsLoggedAndTheReplacementStands) {
  auto recorder = std::make_shared<Recorder>();
  scaleOpenFunc open = [](const config::ScaleConfig&, const std::shared_ptr<time::Clock>&) {
    // No bench, only a closer that fails each time, so the swap and the release both meet the
    // error.
    return Result<scaleOpening>(scaleOpening{nullptr, [] { return errors::New("port hung up"); }, false});
  };
  auto s = newRunningScale(Context(), nullptr, open, nullptr, {}, Stored("COM3"), log::Logger(recorder));
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->ApplyDevices(Context(), Stored("COM4")));
  EXPECT_EQ((*s)->serialPortInUse(), "COM4");
  // One record for the swap. The release below returns its error to the caller instead of logging
  // it.
  ASSERT_EQ(recorder->Count(), 1u);
  EXPECT_EQ(recorder->records[0].message, "app: the replaced balance did not close cleanly");
  EXPECT_EQ(recorder->records[0].level, log::Level::Warn);
  EXPECT_EQ((*s)->release().Text(), "port hung up");
}

TEST(RunningScale, EnvironmentScaleMakesTheStoredOneUnused) {
  // The stored mode keeps its spaces and capital, so this also covers an opener that gets the mode
  // unnormalized.
  auto s = newRunningScale(Context(), nullptr, nullptr, nullptr, Cfg(" Simulated ", "", 0, "", ""),
                           Stored("COM3", "kcp"), log::Default());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_TRUE((*s)->simulated());
  // The same set gives two answers: it is not what runs, yet what runs is right for it, because
  // the environment decides.
  EXPECT_FALSE((*s)->UsesDevices(Stored("COM3", "kcp")));
  EXPECT_TRUE((*s)->runs(Stored("COM3", "kcp")));
  EXPECT_EQ((*s)->serialPortInUse(), "");
  // False without any failure: the effective configuration is unchanged, nothing is opened, and
  // the stored balance is still not in use.
  EXPECT_FALSE((*s)->ApplyDevices(Context(), Stored("COM3", "kcp")));
  EXPECT_TRUE((*s)->current());

  auto deps = scaleDeps(*s, true, time::SystemClock(), log::Default());
  ASSERT_TRUE(deps.Balance);
  EXPECT_TRUE(deps.Balance());
  EXPECT_TRUE(deps.Simulated);
  EXPECT_TRUE(deps.Commission);
  // Without a running scale the dependencies stay empty, even though simulated is passed as true.
  EXPECT_FALSE(scaleDeps(nullptr, true, nullptr, log::Default()).Balance);

  // An unknown mode fails at opening, so the caller gets the error and no running scale.
  auto failed =
      newRunningScale(Context(), nullptr, nullptr, nullptr, Cfg("usb", "", 0, "", ""), Stored(""), log::Default());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "app: \"usb\" is not a balance this server can open");
}

TEST(RunningScale, ReplacementRacingReads) {
  SimulatedOpen open;
  auto s =
      newRunningScale(Context(), nullptr, open.Func(), nullptr, Cfg("", "", 0, "", ""), Stored("COM3"), log::Default());
  ASSERT_TRUE(s);
  auto scale = *s;
  std::atomic<bool> stop{false};
  std::atomic<int> good{0}, gone{0}, other{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 6; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto bench = scale->current();
        if (!bench) continue;
        auto got = bench->Settle(Context(), time::Duration::zero());
        // A reader may take a bench just before a swap closes it, so an unreachable balance is an
        // expected outcome and counted apart. Anything else lands in other, which must end at 0.
        if (!got.Err) {
          ++good;
        } else if (apperr::HasCode(got.Err, "scale.agent_unreachable")) {
          ++gone;
        } else {
          ++other;
        }
        // Accept takes the current bench itself, so it races with the swaps as well.
        scale->Accept(weighing::NewMeasurement(weighing::Source::kManual, weighing::Mass(5), {}));
      }
    });
  }
  // Each swap waits for one finished read, so reads and swaps interleave; then the last bench serves.
  auto done = [&] { return good + gone + other; };
  const int swaps = 40;
  for (int i = 0; i < swaps; ++i) {
    // Starts with COM4 at i = 0, as COM3 is already open. Each round therefore names a different
    // port and really replaces the bench.
    ASSERT_TRUE(scale->ApplyDevices(Context(), Stored(i % 2 ? "COM3" : "COM4")));
    // Remembers the count and yields until some reader has added to it.
    for (const int before = done(); done() == before;) std::this_thread::yield();
  }
  // Waits for one more successful reading after the last swap, before the readers are told to
  // stop.
  for (const int before = good; good == before;) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(other, 0);
  EXPECT_GT(good, 0);
  // One opening at the start and one for each of the 40 swaps make 41.
  EXPECT_EQ(open.opens, swaps + 1);
}

// Staff records with one entry per account.
struct Staff final : httpapi::StaffRecords {
  std::map<std::string, httpapi::StaffEntry> entries;
  // When set, each lookup returns this error, which stands for a failing store rather than an
  // unknown account.
  Error fail;
  Result<std::vector<httpapi::StaffEntry>> Entries(const Context&, const tenant::ID&) override {
    // Fails so that a check reading the whole list would be noticed.
    return Fail(errors::New("Staff: the operator check reads single entries"));
  }
  Result<httpapi::StaffEntry> Entry(const Context&, const tenant::ID&, std::string_view account) override {
    if (fail) return Fail(fail);
    auto it = entries.find(std::string(account));
    if (it == entries.end()) return Fail(apperr::New("resource.not_found"));
    return it->second;
  }
};

TEST(StationOperators, TokenTenantEntryAndPIN) {
  auto signer = auth::NewStaffSigner(std::string(32, 'k'));
  ASSERT_TRUE(signer);
  const tenant::ID a = tenant::MustParse("apotheke-a");
  const tenant::ID b = tenant::MustParse("apotheke-b");
  auto staff = std::make_shared<Staff>();
  staff->entries["anna"] = {"anna", "pin-hash-1", {1}};
  // Ben has an entry but no PIN hash, so even a validly signed token must be refused.
  staff->entries["ben"] = {"ben", "", {1}};
  stationOperators ops(*signer, staff);
  // Issues for tenant a whatever the case, so the tenant cases vary only what is passed to
  // StationOperator.
  auto token = [&](std::string account, std::string pin) {
    auto t = (*signer)->Issue({std::move(account), a, std::move(pin)});
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : std::string();
  };

  auto ok = ops.StationOperator(Context(), a, token("anna", "pin-hash-1"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "anna");

  struct Case {
    const char* name;
    tenant::ID tenant;
    std::string token;
    // Whether the refusal wraps an underlying error: true where the signer, the staff lookup or
    // the PIN check failed, false where StationOperator refused by its own comparison.
    bool caused;
  };
  // The cases follow the stages of the check. An appended "x" breaks the token itself, the next
  // three fail on the tenant, "carl" has no entry, "ben" has no hash, and pin-hash-0 no longer
  // matches the stored pin-hash-1.
  const Case cases[] = {
      {"forged", a, token("anna", "pin-hash-1") + "x", true},
      {"other tenant", b, token("anna", "pin-hash-1"), false},
      {"platform scope", tenant::PlatformScope, token("anna", "pin-hash-1"), false},
      {"no tenant", tenant::ID(), token("anna", "pin-hash-1"), false},
      {"unknown staff", a, token("carl", "pin-hash-1"), true},
      {"no PIN hash", a, token("ben", "pin-hash-1"), false},
      {"PIN changed", a, token("anna", "pin-hash-0"), true},
  };
  for (const auto& c : cases) {
    auto r = ops.StationOperator(Context(), c.tenant, c.token);
    ASSERT_FALSE(r) << c.name;
    auto e = apperr::From(r.error());
    ASSERT_TRUE(e) << c.name;
    // Code and status are the same for each refusal, so only the cause tells the cases apart.
    EXPECT_EQ(e->Code(), "authz.station_token_invalid") << c.name;
    EXPECT_EQ(e->Status(), 403);
    EXPECT_EQ(static_cast<bool>(e->Cause()), c.caused) << c.name << ": " << r.error().Text();
  }

  staff->fail = errors::New("store: connection lost");
  auto down = ops.StationOperator(Context(), a, token("anna", "pin-hash-1"));
  ASSERT_FALSE(down);
  // The store's own text arrives, not the invalid token code, so an outage is not mistaken for a
  // bad check-in.
  EXPECT_EQ(down.error().Text(), "store: connection lost");
}

}  // namespace
}  // namespace veltrano::app
