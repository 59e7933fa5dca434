/*
 * Checks the capture journal entry by itself, then the local hardware service over a sealed record
 * on disk, and last both against a scripted line on a pseudo-serial port. The entry tests start
 * from one well-formed open capture and change it to probe validity, stored form, sameness and
 * settlement. The service tests write a capture with journal(), open the service over the same
 * file, act through it and read the file again with stored(), so they judge what reached the disk.
 * journal() has to run before start() or startBench(), because the service works on the record
 * opened there. The fakes count or list the calls they receive, which tells a refusal made before
 * the hardware from one made after it.
 */
#include "server/app/hardware/local_scale.h"

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>

#include "devices/devicetest/pty.h"
#include "server/app/common/native_tempdir_test.h"
#include "server/app/scale/scale.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/local_weighing_codec.h"

namespace veltrano::app {
namespace {

// 32 lower-case hex digits. The validity cases refuse the same digits in upper case, and a commit
// with the short id "0123" is an invalid parameter.
constexpr std::string_view kCaptureID = "0123456789abcdef0123456789abcdef";
// openCapture() repeats the order number and the value of this text by hand, 12.5 g as
// Mass(12500). Change them together, since an entry whose order or mass differs from its request
// is not valid.
constexpr std::string_view kRequest =
    R"({"orderNumber":"1001","operator":"anna","confirmedAt":"0001-01-01T00:00:00Z","source":"scale",)"
    R"("value":12.5,"unit":"g","stable":true})";
const tenant::ID kTenant = tenant::MustParse("apotheke-nord");
// Same mass and stability as the capture openCapture() builds, so a commit with it matches; a
// measurement of 12501 does not.
const weighing::Measurement kMeasured =
    weighing::NewMeasurement(weighing::Source::kScale, weighing::Mass(12500), weighing::Stability::kStable);

// An open capture of the request, journaled as the weighing flow does.
localCaptureState openCapture(std::string_view id = kCaptureID) {
  // The checks here are EXPECT and not ASSERT because ASSERT returns without a value, which a
  // function that returns a capture cannot do.
  auto decoded = httpapi::DecodeLocalWeighingRequest(kRequest);
  EXPECT_TRUE(decoded) << decoded.error().Text();
  // Built for this id and returned as a pair, the text first and its digest second. A capture with
  // another id is therefore made by passing that id in, not by changing Value.ID afterwards.
  auto body = decoded->CaptureBody(id);
  EXPECT_TRUE(body) << body.error().Text();
  localCaptureState s;
  s.Value = {std::string(id), weighing::Mass(12500), weighing::Stability::kStable};
  s.Tenant = kTenant.String();
  s.Request = body->first;
  s.RequestDigest = body->second;
  // This digest comes from the decoded request, RequestDigest from the capture body. The two
  // differ, and the validity test uses the one as a wrong value for the other.
  s.IntentDigest = decoded->IntentDigest;
  s.UserID = "user-1";
  s.Station = "waage-1";
  s.OrderNumber = "1001";
  return s;
}

// The form a capture has once the server accepted it: the request text is gone while both digests
// stay. A committed entry that still holds its request is not valid, so the flag and the clearing
// belong together.
localCaptureState committedCapture(std::string_view id) {
  localCaptureState s = openCapture(id);
  s.Committed = true;
  s.Request.clear();
  return s;
}

// Each case alters a fresh open capture and is judged twice, by valid() on the state and by the
// record's rule on its JSON. The two have to agree, or the record could refuse what the service
// holds as valid, or the reverse.
TEST(LocalCaptureState, Validity) {
  struct Case {
    const char* name;
    // Works on the capture in place and may also replace it whole, as the committed cases do.
    std::function<void(localCaptureState&)> change;
    bool valid;
  } cases[] = {
      {"open capture", [](localCaptureState&) {}, true},
      {"committed without request", [](localCaptureState& s) { s = committedCapture(kCaptureID); }, true},
      {"committed with request", [](localCaptureState& s) { s.Committed = true; }, false},
      {"demo tenant", [](localCaptureState& s) { s.Tenant = "demo"; }, true},
      {"platform tenant", [](localCaptureState& s) { s.Tenant = "__platform__"; }, false},
      {"upper-case id", [](localCaptureState& s) { s.Value.ID = "0123456789ABCDEF0123456789ABCDEF"; }, false},
      {"request of another order", [](localCaptureState& s) { s.OrderNumber = "1002"; }, false},
      {"request of another mass", [](localCaptureState& s) { s.Value.Mass = weighing::Mass(12501); }, false},
      {"request digest not the request's", [](localCaptureState& s) { s.RequestDigest = s.IntentDigest; }, false},
      {"upper-case digest",
       [](localCaptureState& s) {
         // toupper is undefined for negative values other than EOF, hence the step through
         // unsigned char.
         for (char& c : s.IntentDigest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       false},
      {"user with trailing space", [](localCaptureState& s) { s.UserID = "user-1 "; }, false},
      {"no station", [](localCaptureState& s) { s.Station.clear(); }, false},
      {"committed predecessor",
       [](localCaptureState& s) {
         // An open entry may carry a predecessor, provided that one is committed; the next case
         // differs just in using an open one and fails.
         s.Previous = std::make_unique<localCaptureState>(committedCapture("ffffffffffffffffffffffffffffffff"));
       },
       true},
      {"open predecessor",
       [](localCaptureState& s) {
         s.Previous = std::make_unique<localCaptureState>(openCapture("ffffffffffffffffffffffffffffffff"));
       },
       false},
      {"predecessor of a committed entry",
       [](localCaptureState& s) {
         // A committed entry may not carry a predecessor, even a committed one. This agrees with
         // CommitCapture, which drops the predecessor when it commits.
         s = committedCapture(kCaptureID);
         s.Previous = std::make_unique<localCaptureState>(committedCapture("ffffffffffffffffffffffffffffffff"));
       },
       false},
      {"predecessor with its own",
       [](localCaptureState& s) {
         // The chain is one entry deep: each link here is well formed, but a predecessor with a
         // predecessor of its own makes the whole entry invalid.
         s.Previous = std::make_unique<localCaptureState>(committedCapture("ffffffffffffffffffffffffffffffff"));
         s.Previous->Previous =
             std::make_unique<localCaptureState>(committedCapture("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"));
       },
       false},
  };
  localHardwareEntries rules;
  for (const Case& c : cases) {
    localCaptureState s = openCapture();
    c.change(s);
    EXPECT_EQ(s.valid(), c.valid) << c.name;
    // The record's rule reads the stored text the same way.
    EXPECT_EQ(rules.validCapture(hardwareEntryOf(s).Text), c.valid) << c.name;
  }
}

TEST(LocalCaptureState, StoredFormRoundTripsAndIsReadStrictly) {
  localCaptureState s = openCapture();
  // With a predecessor in place, the round trip also covers the nested entry, which sameCapture
  // compares by the same rule.
  s.Previous = std::make_unique<localCaptureState>(committedCapture("ffffffffffffffffffffffffffffffff"));
  const hardwareEntry entry = hardwareEntryOf(s);
  auto back = localCaptureStateFrom(entry);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(sameCapture(&s, &*back));
  // Writing the entry that was read gives the same text again, so reading and saving a capture
  // does not alter the record. The prefix below also pins the member order and the plain numbers
  // for mass and stability.
  EXPECT_EQ(hardwareEntryOf(*back), entry);
  EXPECT_TRUE(entry.Text.starts_with(R"({"value":{"id":"0123456789abcdef0123456789abcdef","mass":12500,)"
                                     R"("stability":2},"tenant":"apotheke-nord","committed":false,)"
                                     R"("emptySeen":false,"request":)"))
      << entry.Text;

  // One text adds an undeclared member, one brings the tenant a second time under a different
  // letter case, and one has stability 3 where the round trip stored 2. The reader has to fail on
  // them instead of dropping or merging members.
  for (std::string text : {
           std::string(R"({"value":{"id":"a","mass":1,"stability":2},"tenant":"x","committed":false,)"
                       R"("emptySeen":false,"extra":1})"),
           std::string(R"({"value":{"id":"a","mass":1,"stability":2},"tenant":"x","Tenant":"y",)"
                       R"("committed":false,"emptySeen":false})"),
           std::string(R"({"value":{"id":"a","mass":1,"stability":3},"tenant":"x","committed":false,)"
                       R"("emptySeen":false})"),
       }) {
    EXPECT_FALSE(localCaptureStateFrom(hardwareEntry{text})) << text;
  }
}

TEST(LocalCaptureState, SamenessAndSettlement) {
  const localCaptureState a = openCapture();
  localCaptureState b = a;
  EXPECT_TRUE(sameCapture(nullptr, nullptr));
  EXPECT_FALSE(sameCapture(&a, nullptr));
  EXPECT_TRUE(sameCapture(&a, &b));
  // A predecessor on one side is enough to make two otherwise equal captures differ.
  b.Previous = std::make_unique<localCaptureState>(committedCapture("ffffffffffffffffffffffffffffffff"));
  EXPECT_FALSE(sameCapture(&a, &b));
  localCaptureState c = b;
  EXPECT_TRUE(sameCapture(&b, &c));
  // The copy owns its own predecessor. If copying shared it, this change would reach b as well and
  // the two would still compare equal.
  c.Previous->EmptySeen = true;
  EXPECT_FALSE(sameCapture(&b, &c));

  // An open entry awaits settlement even for another intent and even after the empty pan. A
  // committed one does so for the same intent while its pan has not been seen empty, which is when
  // a repeated weighing could be the one already taken. Without a user the answer is no, although
  // the entry is open.
  struct Case {
    const char* name;
    bool committed, emptySeen, sameIntent, user, awaits;
  } cases[] = {
      {"open", false, false, false, true, true},
      {"open, pan seen empty", false, true, false, true, true},
      {"committed, same intent", true, false, true, true, true},
      {"committed, other intent", true, false, false, true, false},
      {"committed, same intent, pan seen empty", true, true, true, true, false},
      {"no user", false, false, true, false, false},
  };
  for (const Case& k : cases) {
    localCaptureState s = openCapture();
    s.Committed = k.committed;
    s.EmptySeen = k.emptySeen;
    if (!k.user) s.UserID.clear();
    // 64 zeros have the form of a digest but are not the capture's own, so they serve as another
    // intent.
    const std::string intent = k.sameIntent ? s.IntentDigest : std::string(64, '0');
    EXPECT_EQ(s.awaitsSettlement(intent), k.awaits) << k.name;
  }
}

TEST(LocalCaptureDigest, ExactlySixtyFourLowerCaseHexDigits) {
  EXPECT_TRUE(localCaptureDigest(std::string(64, 'a')));
  EXPECT_FALSE(localCaptureDigest(std::string(64, 'A')));
  EXPECT_FALSE(localCaptureDigest(std::string(63, 'a')));
  // 62 letters plus "g0" make 64 characters, so the length is right and the g alone decides.
  EXPECT_FALSE(localCaptureDigest(std::string(62, 'a') + "g0"));
}

// ---- The service over fakes ----

// A balance that answers one scripted reading and counts what reached it.
class scriptedBalance final : public weighing::Balance, public weighing::ScaleCommander {
 public:
  Result<weighing::Reading> Read(const Context&) override {
    ++reads;
    return reading;
  }
  Error Tare(const Context&) override {
    ++tares;
    return Error();
  }
  Error Zero(const Context&) override {
    ++zeros;
    return Error();
  }
  // Asking for the command list counts as touching the balance too. The method is const, which is
  // why its counter is mutable.
  std::vector<std::string> ScaleCommands() const override {
    ++commands;
    return {"tare", "zero"};
  }

  // 12.5 g stable, the mass of openCapture(). Tests that need an empty pan replace it before they
  // open the service.
  weighing::Reading reading{12.5, weighing::Unit::kGrams, weighing::Stability::kStable, false, false};
  std::atomic<int> reads{0}, tares{0}, zeros{0};
  mutable std::atomic<int> commands{0};
};

// Stands in for the running scale around one given bench. A null bench means that no scale runs,
// yet the port is still reported as in use.
class benchScale final : public localScaleRuntime {
 public:
  benchScale(std::shared_ptr<weighing::Bench> bench, bool simulated) : bench_(std::move(bench)), sim_(simulated) {}
  std::shared_ptr<weighing::Bench> current() const override { return bench_; }
  bool simulated() const override { return sim_; }
  // True when the record's scale assignment names this port, which journal() arranges. Clearing
  // usesDevices makes the runtime deny the assignment without touching the record.
  bool UsesDevices(const setup::Devices& d) const override { return usesDevices && d.Scale == port; }
  bool ApplyDevices(const Context&, const setup::Devices&) override { return true; }
  bool runs(const setup::Devices&) const override { return true; }
  Error release() override { return Error(); }
  std::string serialPortInUse() const override { return port; }
  // Notes the measurement before handing it on, so a test can count what the pan memory was given,
  // and works without a bench too.
  void Accept(const weighing::Measurement& m) override {
    accepted.push_back(m);
    if (bench_) bench_->Accept(m);
  }
  std::shared_ptr<time::Clock> clock() const override { return clock_; }

  std::string port = "/dev/ttyUSB0";
  bool usesDevices = true;
  std::vector<weighing::Measurement> accepted;

 private:
  std::shared_ptr<weighing::Bench> bench_;
  bool sim_;
  std::shared_ptr<time::Clock> clock_ = std::make_shared<time::FakeClock>();
};

// Every operation of a commissioning service, each answer set by the test.
class fakeCommission : public httpapi::ScaleCommission {
 public:
  Result<std::vector<scalecommission::Port>> Ports(const Context&) override {
    calls.push_back("ports");
    return ports;
  }
  Result<scalecommission::Report> Sniff(const Context&, std::string_view port) override {
    calls.push_back("sniff " + std::string(port));
    return reportFor(port);
  }
  // Reports for the port asked about unless reportPort is set. A report for another port is how a
  // test provokes the service's check of the answer.
  scalecommission::Report reportFor(std::string_view port) const {
    scalecommission::Report r;
    r.Port = reportPort.empty() ? std::string(port) : reportPort;
    r.Outcome = "silent";
    return r;
  }

  std::vector<std::string> calls;
  std::vector<scalecommission::Port> ports{{"/dev/ttyUSB1", "USB serial", 800, true}};
  std::string reportPort;
};

// Adds the three optional sniff interfaces. With the plain fake, which lacks them, the service
// answers those sniffs with internal.unavailable and calls nothing.
class fullCommission final : public fakeCommission,
                             public httpapi::ScaleSBICommission,
                             public httpapi::ScalePNJCommission,
                             public httpapi::ScaleDialectCommission {
 public:
  Result<scalecommission::Report> SniffSBI(const Context&, std::string_view port) override {
    calls.push_back("sbi " + std::string(port));
    return reportFor(port);
  }
  Result<scalecommission::Report> SniffPNJ(const Context&, std::string_view port) override {
    calls.push_back("pnj " + std::string(port));
    return reportFor(port);
  }
  Result<scalecommission::Report> SniffDialect(const Context&, std::string_view port,
                                               std::string_view dialect) override {
    calls.push_back(std::string(dialect) + " " + std::string(port));
    return reportFor(port);
  }
};

// The key is the same on each call, so journal(), the service and stored() can open one another's
// sealed file.
crypto::Keyring ring() {
  auto key = crypto::NewMasterKey(std::string(32, 'k'));
  return *crypto::NewKeyring(*key);
}

// Falls back to the plain text for an error without a code, so a failed comparison shows what came
// instead.
std::string codeOf(const Error& err) {
  auto coded = apperr::From(err);
  return coded ? std::string(coded->Code()) : err.Text();
}

class LocalScaleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::makeTempDir("vt-local-scale");
    ASSERT_FALSE(dir_.empty());
  }
  // Also runs when SetUp skipped the test, and then there is no service to close. Otherwise the
  // service is closed before the directory holding its record is removed.
  void TearDown() override {
    if (service) (void)service->Close();
    std::filesystem::remove_all(dir_);
  }

  // Opens the service over the record as it is on disk, with the scale and commissioning given.
  void start(std::shared_ptr<localScaleRuntime> runtime, std::shared_ptr<httpapi::ScaleCommission> commission) {
    // A test may start several services in turn over the same file, so the earlier one is closed
    // before the record is opened again.
    if (service) (void)service->Close();
    auto record = networkHardwareRecord::open(path(), ring(), entries);
    ASSERT_TRUE(record.has_value()) << record.error().Text();
    networkLocalHardwareParts parts;
    parts.record = std::move(*record);
    parts.scale = std::move(runtime);
    parts.commission = std::move(commission);
    // The same object gives the record its rules and the service its view of a capture, so both
    // read an entry alike.
    parts.captures = entries;
    service = std::make_unique<networkLocalHardware>(std::move(parts));
  }
  std::shared_ptr<benchScale> startBench(bool simulated) {
    // The bench takes the balance the fixture holds at this moment, so a test that wants a fresh
    // one must assign it first. The fake clock and the callback that returns at once keep the test
    // from waiting in real time.
    auto bench = std::make_shared<weighing::Bench>(balance, std::make_shared<time::FakeClock>(),
                                                   [](const Context&, time::Duration) { return Error(); });
    auto runtime = std::make_shared<benchScale>(bench, simulated);
    start(runtime, nullptr);
    // Shared with the service, so a test can switch usesDevices or look at accepted while the
    // service runs.
    return runtime;
  }

  // Writes the record's capture (and the scale assignment) as the weighing flow does.
  void journal(const std::optional<localCaptureState>& capture) {
    auto record = networkHardwareRecord::open(path(), ring(), entries);
    ASSERT_TRUE(record.has_value());
    setup::Devices devices;
    // Must equal benchScale::port. Otherwise UsesDevices is false and a commit ends in
    // scale.agent_not_configured.
    devices.Scale = "/dev/ttyUSB0";
    std::optional<hardwareEntry> entry;
    if (capture) entry = hardwareEntryOf(*capture);
    // Capture and assignment are saved in one call, and a missing capture is passed as an absent
    // entry.
    Error err = (*record)->saveState(entry, devices);
    ASSERT_FALSE(err) << err.Text();
  }
  // Opens the file anew instead of asking the service, so it shows what was written and not what
  // the service holds in memory. Empty when the record has no capture.
  std::optional<localCaptureState> stored() {
    auto record = networkHardwareRecord::open(path(), ring(), entries);
    EXPECT_TRUE(record.has_value());
    if (!(*record)->capture()) return std::nullopt;
    auto s = localCaptureStateFrom(*(*record)->capture());
    EXPECT_TRUE(s);
    return *s;
  }
  std::string path() const { return dir_ + "/devices.sealed"; }

  std::string dir_;
  std::shared_ptr<localHardwareEntries> entries = std::make_shared<localHardwareEntries>();
  std::shared_ptr<scriptedBalance> balance = std::make_shared<scriptedBalance>();
  std::unique_ptr<networkLocalHardware> service;
};

// Runs each operation against no service, the plain one or the full one. An empty call next to a
// code means the service refused before anything reached the commissioning, as for an unknown
// dialect or an empty port. A call next to a code means that the answer itself was refused.
TEST_F(LocalScaleTest, Commissioning) {
  enum class Service { kNone, kGeneral, kFull };
  enum class Op { kPorts, kSniff, kSBI, kPNJ, kDialect };
  struct Case {
    const char* name;
    Op op;
    std::string port, dialect;
    Service service;
    std::string reportPort;  // the port the fake reports for; empty: the requested one
    std::string call;        // what reached the service
    std::string code;        // empty: success
  } cases[] = {
      {"ports", Op::kPorts, "", "", Service::kGeneral, "", "ports", ""},
      {"sniff", Op::kSniff, "/dev/ttyUSB1", "", Service::kGeneral, "", "sniff /dev/ttyUSB1", ""},
      {"sniff sbi", Op::kSBI, "/dev/ttyUSB1", "", Service::kFull, "", "sbi /dev/ttyUSB1", ""},
      {"sniff sbi without it", Op::kSBI, "/dev/ttyUSB1", "", Service::kGeneral, "", "", "internal.unavailable"},
      {"dialect sbi is the sbi sniff", Op::kDialect, "/dev/ttyUSB1", "sbi", Service::kFull, "", "sbi /dev/ttyUSB1", ""},
      {"sniff pnj", Op::kPNJ, "/dev/ttyUSB1", "", Service::kFull, "", "pnj /dev/ttyUSB1", ""},
      {"dialect pnj", Op::kDialect, "/dev/ttyUSB1", "pnj", Service::kFull, "", "pnj /dev/ttyUSB1", ""},
      {"sniff pnj without it", Op::kPNJ, "/dev/ttyUSB1", "", Service::kGeneral, "", "", "internal.unavailable"},
      {"dialect kcp", Op::kDialect, "/dev/ttyUSB1", "kcp", Service::kFull, "", "kcp /dev/ttyUSB1", ""},
      {"dialect without it", Op::kDialect, "/dev/ttyUSB1", "mtsics", Service::kGeneral, "", "", "internal.unavailable"},
      {"unknown dialect", Op::kDialect, "/dev/ttyUSB1", "xyz", Service::kFull, "", "", "request.invalid_parameter"},
      {"no port", Op::kSniff, "", "", Service::kFull, "", "", "request.invalid_parameter"},
      {"the running scale's port", Op::kSniff, "/dev/TTYUSB0", "", Service::kFull, "", "", "scale.port_in_use"},
      {"report for another port", Op::kSniff, "/dev/ttyUSB1", "", Service::kFull, "/dev/ttyUSB2", "sniff /dev/ttyUSB1",
       "internal.unavailable"},
      {"no service", Op::kPorts, "", "", Service::kNone, "", "", "internal.unavailable"},
  };
  for (const Case& c : cases) {
    std::shared_ptr<fakeCommission> commission;
    if (c.service == Service::kGeneral) commission = std::make_shared<fakeCommission>();
    if (c.service == Service::kFull) commission = std::make_shared<fullCommission>();
    if (commission) commission->reportPort = c.reportPort;
    // The runtime has no bench but still reports /dev/ttyUSB0. Sniffing /dev/TTYUSB0 is therefore
    // refused as in use, which shows that the comparison ignores letter case, while /dev/ttyUSB1
    // passes.
    start(std::make_shared<benchScale>(nullptr, false), commission);
    const Context ctx = Context::Background();
    Error err;
    if (c.op == Op::kPorts) {
      auto ports = service->Ports(ctx);
      if (ports) {
        EXPECT_EQ(*ports, commission->ports) << c.name;
      } else {
        err = ports.error();
      }
    } else {
      Result<scalecommission::Report> report = c.op == Op::kSniff ? service->Sniff(ctx, c.port)
                                               : c.op == Op::kSBI ? service->SniffSBI(ctx, c.port)
                                               : c.op == Op::kPNJ ? service->SniffPNJ(ctx, c.port)
                                                                  : service->SniffDialect(ctx, c.port, c.dialect);
      if (report) {
        // On success the report has to name the port that was asked for, the rule that turns the
        // answer for /dev/ttyUSB2 into an error.
        EXPECT_EQ(report->Port, c.port) << c.name;
      } else {
        err = report.error();
      }
    }
    EXPECT_EQ(err ? codeOf(err) : "", c.code) << c.name;
    // There is no call list to check in the case without a service. An empty call stands for an
    // empty list, not for a list with an empty string.
    if (commission) {
      EXPECT_EQ(commission->calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
          << c.name;
    }
  }
}

TEST_F(LocalScaleTest, TooManyPortsAndAnEndedSniffAreRefused) {
  auto commission = std::make_shared<fakeCommission>();
  // 129 entries are more than the service passes on. It answers with an error and not with a
  // shortened list.
  commission->ports.assign(129, scalecommission::Port{"/dev/ttyUSB1", "USB serial", 800, true});
  start(std::make_shared<benchScale>(nullptr, false), commission);
  EXPECT_EQ(codeOf(service->Ports(Context::Background()).error()), "internal.unavailable");

  // A context that ends while the service sniffs answers its own error, not the report.
  class endingCommission final : public fakeCommission {
   public:
    Result<scalecommission::Report> Sniff(const Context& ctx, std::string_view port) override {
      // Cancels first and then still returns a good report for the right port, so the ended
      // context is the one reason left to refuse it.
      cancel();
      (void)ctx;
      return reportFor(port);
    }
    CancelFunc cancel;
  };
  auto ending = std::make_shared<endingCommission>();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Set after construction because the context and its cancel function come into being after the
  // fake.
  ending->cancel = cancel;
  start(std::make_shared<benchScale>(nullptr, false), ending);
  auto report = service->Sniff(ctx, "/dev/ttyUSB1");
  ASSERT_FALSE(report);
  EXPECT_TRUE(errors::Is(report.error(), kCanceled));
}

// While a capture is open, a loaded pan gives scale.capture_pending and no reading, so the same
// goods cannot be taken for a new weighing. Tare and zero are refused before they reach the
// balance. A reading of 0.0 g from a real scale lifts the refusal and marks the record; the same
// reading from a simulator does neither. A snapshot that already carries a code keeps it.
TEST_F(LocalScaleTest, QueriesWhileACaptureIsOpen) {
  const weighing::Reading heavy{12.5, weighing::Unit::kGrams, weighing::Stability::kStable, false, false};
  const weighing::Reading empty{0.0, weighing::Unit::kGrams, weighing::Stability::kStable, false, false};
  struct Case {
    const char* name;
    std::string action;
    weighing::Reading reading;
    bool simulated;
    bool failing;  // the balance fails, so the snapshot already carries a code
    // Whether any of the balance's four counters moved, the command list included.
    bool touched;
    std::string code;
    bool reading_kept;
    bool emptySeen;
  } cases[] = {
      {"status", "status", heavy, false, false, true, "scale.capture_pending", false, false},
      {"weight", "weight", heavy, false, false, true, "scale.capture_pending", false, false},
      {"tare", "tare", heavy, false, false, false, "scale.capture_pending", false, false},
      {"zero", "zero", heavy, false, false, false, "scale.capture_pending", false, false},
      {"an empty pan", "weight", empty, false, false, true, "", true, true},
      {"an empty pan of a simulator", "weight", empty, true, false, true, "scale.capture_pending", false, false},
      {"a snapshot with its own code", "weight", heavy, false, true, true, "scale.agent_unreachable", false, false},
  };
  for (const Case& c : cases) {
    localCaptureState open = openCapture();
    open.Previous = std::make_unique<localCaptureState>(committedCapture("ffffffffffffffffffffffffffffffff"));
    journal(open);
    // A new balance for each case starts the counters at zero. It has to be in place before
    // startBench() hands it to the bench.
    balance = std::make_shared<scriptedBalance>();
    balance->reading = c.reading;
    startBench(c.simulated);
    struct failingBalance final : weighing::Balance {
      Result<weighing::Reading> Read(const Context&) override { return Fail(errors::New("line down")); }
      Error Tare(const Context&) override { return Error(); }
      Error Zero(const Context&) override { return Error(); }
    };
    if (c.failing) {
      auto bench =
          std::make_shared<weighing::Bench>(std::make_shared<failingBalance>(), std::make_shared<time::FakeClock>(),
                                            [](const Context&, time::Duration) { return Error(); });
      // Closes the service startBench() just opened and puts one over the failing balance in its
      // place. That balance counts nothing, so the check of touched lets the failing case through
      // by its flag.
      start(std::make_shared<benchScale>(bench, false), nullptr);
    }
    auto snap = service->QueryScale(Context::Background(), scalecontrol::Request{c.action, 0});
    ASSERT_TRUE(snap) << c.name << ": " << snap.error().Text();
    EXPECT_EQ(balance->reads + balance->tares + balance->zeros + balance->commands > 0 || c.failing, c.touched)
        << c.name;
    EXPECT_EQ(snap->Code, c.code) << c.name;
    EXPECT_EQ(snap->Reading.has_value(), c.reading_kept) << c.name;
    auto after = stored();
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(after->EmptySeen, c.emptySeen) << c.name;
    ASSERT_TRUE(after->Previous) << c.name;
    // The empty pan settles the predecessor together with the open capture, so the mark has to be
    // on both or on neither.
    EXPECT_EQ(after->Previous->EmptySeen, c.emptySeen) << c.name;
  }
}

TEST_F(LocalScaleTest, TareAndZeroWorkAgainOnceThePanWasSeenEmpty) {
  localCaptureState open = openCapture();
  // The balance still reads its default 12.5 g here, so it is the mark in the record that allows
  // tare and zero, not the present load.
  open.EmptySeen = true;
  journal(open);
  startBench(false);
  for (std::string action : {"tare", "zero"}) {
    auto snap = service->QueryScale(Context::Background(), scalecontrol::Request{action, 0});
    ASSERT_TRUE(snap) << snap.error().Text();
    EXPECT_EQ(snap->Code, "") << action;
  }
  EXPECT_EQ(balance->tares, 1);
  EXPECT_EQ(balance->zeros, 1);
}

TEST_F(LocalScaleTest, CommitCapture) {
  localCaptureState open = openCapture();
  open.Previous = std::make_unique<localCaptureState>(committedCapture("ffffffffffffffffffffffffffffffff"));
  journal(open);
  auto runtime = startBench(false);
  const Context ctx = Context::Background();

  // One step away from the stored 12500. The match is exact, with no tolerance.
  const weighing::Measurement other =
      weighing::NewMeasurement(weighing::Source::kScale, weighing::Mass(12501), weighing::Stability::kStable);
  const weighing::Measurement manual =
      weighing::NewMeasurement(weighing::Source::kManual, weighing::Mass(12500), weighing::Stability::kUnknown);
  // Well-formed commits that do not fit the open capture, by mass, tenant or id, answer
  // scale.capture_pending. The id in the third is that of the stored predecessor, which cannot be
  // committed in place of the open capture.
  EXPECT_EQ(codeOf(service->CommitCapture(ctx, kTenant, kCaptureID, other)), "scale.capture_pending");
  EXPECT_EQ(codeOf(service->CommitCapture(ctx, tenant::MustParse("apotheke-sued"), kCaptureID, kMeasured)),
            "scale.capture_pending");
  EXPECT_EQ(codeOf(service->CommitCapture(ctx, kTenant, "ffffffffffffffffffffffffffffffff", kMeasured)),
            "scale.capture_pending");
  // A manual measurement, the platform scope and a malformed id are refused as parameters, apart
  // from the question of whether a capture matches.
  EXPECT_EQ(codeOf(service->CommitCapture(ctx, kTenant, kCaptureID, manual)), "request.invalid_parameter");
  EXPECT_EQ(codeOf(service->CommitCapture(ctx, tenant::PlatformScope, kCaptureID, kMeasured)),
            "request.invalid_parameter");
  EXPECT_EQ(codeOf(service->CommitCapture(ctx, kTenant, "0123", kMeasured)), "request.invalid_parameter");
  // The capture matches now, but the running scale is no longer the one the record assigns, so the
  // commit is refused.
  runtime->usesDevices = false;
  EXPECT_EQ(codeOf(service->CommitCapture(ctx, kTenant, kCaptureID, kMeasured)), "scale.agent_not_configured");
  runtime->usesDevices = true;
  EXPECT_TRUE(runtime->accepted.empty());

  // The second round repeats a commit that is already recorded. It has to succeed as well, so that
  // a caller who lost the first answer can send it again, and accepted below still holds one
  // measurement.
  for (int i = 0; i < 2; ++i) {
    Error err = service->CommitCapture(ctx, kTenant, kCaptureID, kMeasured);
    EXPECT_FALSE(err) << err.Text();
  }
  auto after = stored();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->Committed);
  EXPECT_TRUE(after->Request.empty());
  // The predecessor goes with the commit, since a committed entry that carries one would not be
  // valid.
  EXPECT_FALSE(after->Previous);
  EXPECT_EQ(after->RequestDigest, open.RequestDigest);
  // The pan memory took the measurement once, and the second commit wrote nothing.
  EXPECT_EQ(runtime->accepted, std::vector<weighing::Measurement>{kMeasured});
}

TEST_F(LocalScaleTest, CommitNeedsARealScaleAndSkipsThePanMemoryAfterAnEmptyPan) {
  journal(openCapture());
  auto simulated = startBench(true);
  EXPECT_EQ(codeOf(service->CommitCapture(Context::Background(), kTenant, kCaptureID, kMeasured)),
            "scale.agent_not_configured");
  // A runtime without a bench is refused with the same code as a simulated one, and the check that
  // follows shows that neither attempt changed the record.
  start(std::make_shared<benchScale>(nullptr, false), nullptr);
  EXPECT_EQ(codeOf(service->CommitCapture(Context::Background(), kTenant, kCaptureID, kMeasured)),
            "scale.agent_not_configured");
  EXPECT_FALSE(stored()->Committed);

  localCaptureState seen = openCapture();
  seen.EmptySeen = true;
  // Written while the earlier service is still open. startBench() closes that one and opens the
  // record again, so the new service sees this capture.
  journal(seen);
  auto real = startBench(false);
  Error err = service->CommitCapture(Context::Background(), kTenant, kCaptureID, kMeasured);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(stored()->Committed);
  // The pan was already seen empty after this capture. Handing the measurement to the pan memory
  // now would make it remember goods that are gone, so the commit is recorded without it.
  EXPECT_TRUE(real->accepted.empty());
  EXPECT_TRUE(simulated->accepted.empty());
}

TEST_F(LocalScaleTest, BenchOperationsNeedARunningScale) {
  start(std::make_shared<benchScale>(nullptr, false), nullptr);
  // Spelled out because these errors are compared by text and not by code.
  const std::string unavailable = "keyvault: OS-protected key storage is unavailable for this user";
  EXPECT_EQ(service->Tare(Context::Background()).Text(), unavailable);
  // Settle carries its error inside the settlement, while LastReading and ScaleCommands have none
  // to give and come back empty.
  EXPECT_EQ(service->Settle(Context::Background(), time::Duration::zero()).Err.Text(), unavailable);
  EXPECT_FALSE(service->LastReading());
  EXPECT_TRUE(service->ScaleCommands().empty());

  startBench(false);
  EXPECT_FALSE(service->Tare(Context::Background()));
  EXPECT_FALSE(service->Zero(Context::Background()));
  EXPECT_EQ(service->ScaleCommands(), (std::vector<std::string>{"tare", "zero"}));
  weighing::Settlement settled = service->Settle(Context::Background(), time::Duration::zero());
  EXPECT_FALSE(settled.Err) << settled.Err.Text();
  EXPECT_EQ(settled.State.Mass, weighing::Mass(12500));
  EXPECT_TRUE(service->LastReading());
  // One each: the Tare tried before a scale was running did not reach this balance.
  EXPECT_EQ(balance->tares, 1);
  EXPECT_EQ(balance->zeros, 1);
}

// ---- A real balance on a pseudo-serial line ----

class LocalScalePty : public LocalScaleTest {
 protected:
  void SetUp() override {
    // Comes before the base SetUp, so a machine without pseudo-terminals skips without creating a
    // directory.
    if (auto why = devicetest::PtySkipReason(); !why.empty()) GTEST_SKIP() << why;
    LocalScaleTest::SetUp();
    auto p = devicetest::PtyPair::Start();
    ASSERT_TRUE(p) << p.error().Text();
    pty = std::move(*p);
  }
  std::unique_ptr<devicetest::PtyPair> pty;
};

TEST_F(LocalScalePty, SniffFindsTheDialectAndAQueryOfAnEmptyPanMarksTheCapture) {
  // Commissioning of another port than the running scale's: the sniff runs on the line.
  auto commission = openScaleCommission(nullptr, {nullptr, {9600}, std::chrono::milliseconds(800)});
  ASSERT_TRUE(commission) << commission.error().Text();
  // This runtime reports /dev/ttyUSB0, not the pseudo-terminal's path, so the service allows the
  // sniff on that line.
  start(std::make_shared<benchScale>(nullptr, false), *commission);
  // Real newlines separate the script's steps, while the doubled backslashes leave \r\n as text
  // for the responder to interpret. It waits for SI and answers 1.000 g.
  ASSERT_TRUE(pty->StartResponder("expect SI\\r\\n\nsend S S      1.000 g\\r\\n\n").ok());
  auto report = service->SniffDialect(Context::Background(), pty->ScalePath(), "kcp");
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_EQ(report->Outcome, "matched");
  EXPECT_EQ(report->Dialect, "kcp");
  // StopResponder gives back what the line received: the sniff sent one SI and nothing more.
  EXPECT_EQ(pty->StopResponder(), "SI\r\n");

  // The running scale on that line: its port is not sniffed, and an empty pan marks the open capture.
  config::ScaleConfig cfg{"serial", pty->ScalePath(), 9600, "", "mtsics"};
  auto running = newRunningScale(Context::Background(), std::make_shared<time::FakeClock>(), openScaleWithCloser,
                                 nullptr, cfg, setup::Devices{}, log::Default());
  ASSERT_TRUE(running) << running.error().Text();
  localCaptureState open = openCapture();
  journal(open);
  // The running scale now holds the line that was sniffed above, so the same path is refused from
  // here on although the commissioning service is unchanged.
  start(localScaleOf(*running), *commission);
  EXPECT_EQ(codeOf(service->Sniff(Context::Background(), pty->ScalePath()).error()), "scale.port_in_use");

  // Two exchanges in order, the first weight query getting 12.500 g and the second 0.000 g. The
  // order matters, because the first query has to find the capture pending and leave it unmarked
  // before the second marks it.
  ASSERT_TRUE(pty->StartResponder("expect SI\\r\\n\nsend S S      12.500 g\\r\\n\n"
                                  "expect SI\\r\\n\nsend S S      0.000 g\\r\\n\n")
                  .ok());
  auto heavy = service->QueryScale(Context::Background(), scalecontrol::Request{"weight", 0});
  ASSERT_TRUE(heavy) << heavy.error().Text();
  EXPECT_EQ(heavy->Code, "scale.capture_pending");
  EXPECT_FALSE(heavy->Reading);
  EXPECT_FALSE(stored()->EmptySeen);
  auto empty = service->QueryScale(Context::Background(), scalecontrol::Request{"weight", 0});
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->Code, "");
  ASSERT_TRUE(empty->Reading);
  EXPECT_EQ(empty->Reading->Advice, weighing::Advice::kPanEmpty);
  EXPECT_TRUE(stored()->EmptySeen);
  // One SI for each weight query, so neither of them asked the balance twice.
  EXPECT_EQ(pty->StopResponder(), "SI\r\nSI\r\n");
}

}  // namespace
}  // namespace veltrano::app
