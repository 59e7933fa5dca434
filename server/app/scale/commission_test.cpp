/*
 * Checks port comparison, the choice of sniffer, the reports and the refusals of balance
 * commissioning. Most tests use Fixture, whose fake ports record what was dialled, so a test can
 * prove that a line was left alone. The PtySniff tests run real serial sniffs against scripted
 * responders, on two threads, to show how sniffs of one port and of two ports behave together.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "devices/devicetest/pty.h"
#include "devices/scale/commissiontest.h"
#include "server/app/common/testlog_test.h"
#include "server/app/scale/scale.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

namespace dscale = devices::scale;
using dscale::scaletest::Answering;
using dscale::scaletest::FakePorts;
using std::chrono::milliseconds;

// Gives "" for an error without an API code, so such an error fails a comparison instead of
// crashing the test.
std::string CodeOf(const Error& err) {
  auto a = apperr::From(err);
  return a ? a->Code() : "";
}

TEST(SerialPortNames, SameAfterNormalising) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // The last row differs because the prefix ends in a dot, which ttyS0 lacks. Blank names never
  // match, not even each other.
  const Case cases[] = {
      {"/dev/ttyUSB0", " /DEV/TTYUSB0 ", true},
      {"/dev/tty.usbserial-1", "/dev/cu.usbserial-1", true},
      {"COM3", "com3", true},
      {"/dev/ttyUSB0", "/dev/ttyUSB1", false},
      {"", "", false},
      {"  ", "", false},
      {"/dev/ttyS0", "/dev/cu.S0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameSerialPort(c.a, c.b), c.same) << c.a << " / " << c.b;
}

// The callbacks capture this, so a Fixture must not be copied or moved. inUse is read at each
// sniff, which lets a test change it after construction.
struct Fixture {
  FakePorts ports;
  std::string inUse;
  std::shared_ptr<scaleCommission> commission;
  // Counts calls of the lister, to show when it was not reached.
  int listed = 0;

  // Empty rates leave the choice to the sniffers; the short dwell keeps silent ports from slowing
  // the tests.
  explicit Fixture(std::vector<int> rates = {}) {
    auto c = openScaleCommission(
        [this] { return inUse; }, {ports.Dialer(), std::move(rates), milliseconds(5)},
        [this]() -> Result<std::vector<dscale::SerialPort>> {
          ++listed;
          return std::vector<dscale::SerialPort>{{"/dev/ttyS0", "ttyS0"}, {"/dev/ttyUSB0", "FTDI USB Serial"}};
        });
    EXPECT_TRUE(c) << c.error().Text();
    commission = *c;
  }
};

// Covers the general, the restricted and the separate sniffers, since each reaches the check by
// its own method.
TEST(ScaleCommission, PortInUseIsRefusedBeforeTheLineIsTouched) {
  Fixture f;
  f.inUse = "/dev/ttyUSB0";
  for (const char* port : {"/dev/ttyUSB0", " /DEV/ttyusb0 "}) {
    auto r = f.commission->Sniff(Context(), port);
    ASSERT_FALSE(r);
    EXPECT_EQ(CodeOf(r.error()), "scale.port_in_use");
    EXPECT_EQ(CodeOf(f.commission->SniffDialect(Context(), port, "kcp").error()), "scale.port_in_use");
    EXPECT_EQ(CodeOf(f.commission->SniffPNJ(Context(), port).error()), "scale.port_in_use");
  }
  // The macOS alias of the port in use must be refused as well.
  f.inUse = "/dev/tty.usbserial";
  EXPECT_EQ(CodeOf(f.commission->SniffSBI(Context(), "/dev/cu.usbserial").error()), "scale.port_in_use");
  // Proves that none of the refused sniffs opened a line.
  EXPECT_TRUE(f.ports.dialed.empty());

  // A network or simulated balance holds no serial port: everything can be sniffed.
  f.inUse = "";
  // A null balance is a port that opens but does not answer.
  f.ports.balances["/dev/ttyUSB0"] = nullptr;
  auto r = f.commission->SniffDialect(Context(), "/dev/ttyUSB0", "kcp");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Outcome, "silent");
}

TEST(ScaleCommission, RestrictedSniffersTryTheirDialectOnly) {
  Fixture f;
  f.ports.balances["/dev/ttyUSB0"] = Answering("SI\r\n", "S S      1.000 g\r\n");
  // Upper case is not folded for dialect names, and the refusal comes before any dialling.
  auto bad = f.commission->SniffDialect(Context(), "/dev/ttyUSB0", "MTSICS");
  ASSERT_FALSE(bad);
  EXPECT_EQ(CodeOf(bad.error()), "request.invalid_parameter");
  EXPECT_TRUE(f.ports.dialed.empty());

  auto kcp = f.commission->SniffDialect(Context(), " /dev/ttyUSB0 ", "kcp");
  ASSERT_TRUE(kcp) << kcp.error().Text();
  // The sniffer trims the port name, and the report shows the trimmed form.
  EXPECT_EQ(kcp->Port, "/dev/ttyUSB0");
  EXPECT_EQ(kcp->Outcome, "matched");
  EXPECT_EQ(kcp->Dialect, "kcp");
  EXPECT_EQ(kcp->BaudRate, 9600);
  ASSERT_EQ(kcp->Results.size(), 2u);  // matched at the first rate
  EXPECT_EQ(kcp->Results[0].Probe, "listen");
  EXPECT_EQ(kcp->Results[1].Probe, "kcp");
  // The hex form of the four request bytes "SI\r\n".
  EXPECT_EQ(kcp->Results[1].CommandHex, "53 49 0d 0a");
  EXPECT_EQ(kcp->Results[1].Lines, std::vector<std::string>{"S S      1.000 g"});

  // A silent port: every default rate, not extended, with both probes.
  f.ports.balances["/dev/ttyS0"] = nullptr;
  auto silent = f.commission->SniffDialect(Context(), "/dev/ttyS0", "mtsics");
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->Outcome, "silent");
  std::vector<int> rates;
  for (const auto& r : silent->Results) {
    // Each rate is tried with two probes, so counting the listening ones lists it once.
    if (r.Probe == "listen") rates.push_back(r.BaudRate);
  }
  EXPECT_EQ(rates, dscale::defaultSniffRates());

  f.ports.balances["/dev/ttyS1"] = nullptr;
  // Forgets the earlier sniffs, so Rates() below shows those of pnj alone.
  f.ports.dialed.clear();
  auto pnj = f.commission->SniffPNJ(Context(), "/dev/ttyS1");
  ASSERT_TRUE(pnj);
  EXPECT_EQ(f.ports.Rates(), (std::vector<int>{1200, 2400, 4800, 9600, 19200}));
  EXPECT_EQ(pnj->Results[1].Probe, "pnj");
  // SniffDialect hands "pnj" to SniffPNJ, so both ways must give equally many results.
  EXPECT_EQ(f.commission->SniffDialect(Context(), "/dev/ttyS1", "pnj")->Results.size(), pnj->Results.size());
}

TEST(ScaleCommission, NoiseAndSniffErrors) {
  Fixture f({9600});
  // The answer arrives but holds no weight in the dialect, which makes it noise and not silence.
  f.ports.balances["/dev/ttyUSB0"] = Answering("SI\r\n", "\x01\x02garbage\r\n");
  auto noise = f.commission->SniffDialect(Context(), "/dev/ttyUSB0", "kcp");
  ASSERT_TRUE(noise);
  EXPECT_EQ(noise->Outcome, "noise");
  EXPECT_EQ(noise->BaudRate, 0);
  EXPECT_EQ(noise->Dialect, "");

  // No port is in use, and two blank names do not match, so the blank port reaches the sniffer and
  // is refused there.
  auto empty = f.commission->Sniff(Context(), "  ");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errors::Is(empty.error(), dscale::kErrInvalidConfig));

  // A port that cannot be opened is a finding in the report, not a failed call. There is one
  // result although two probes exist, so the request probe is not tried after the error.
  f.ports.broken["/dev/ttyS0"] = errors::New("permission denied");
  auto broken = f.commission->SniffSBI(Context(), "/dev/ttyS0");
  ASSERT_TRUE(broken);
  ASSERT_EQ(broken->Results.size(), 1u);
  EXPECT_EQ(broken->Results[0].Error, "permission denied");
  EXPECT_EQ(broken->Outcome, "silent");
}

TEST(ScaleCommission, PortsAreRankedAndAnEndedContextListsNothing) {
  Fixture f;
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto ended = f.commission->Ports(ctx);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(errors::Is(ended.error(), kCanceled));
  // The ended context must be noticed before the lister runs.
  EXPECT_EQ(f.listed, 0);

  auto ports = f.commission->Ports(Context());
  ASSERT_TRUE(ports) << ports.error().Text();
  ASSERT_EQ(ports->size(), 2u);
  // The lister names ttyS0 first, so the USB adapter on top shows that ranking took place.
  EXPECT_EQ((*ports)[0].Device, "/dev/ttyUSB0");
  EXPECT_GT((*ports)[0].Score, (*ports)[1].Score);
  EXPECT_TRUE((*ports)[0].Usable);
}

TEST(ScaleCommission, ConstructionErrorIsLoggedOnce) {
  auto recorder = std::make_shared<Recorder>();
  // 1234 is not a usable rate, so building the sniffers fails, the error is logged and the result
  // is null.
  auto c = scaleCommissionOf(nullptr, log::Logger(recorder), {nullptr, {1234}, {}});
  EXPECT_FALSE(c);
  ASSERT_EQ(recorder->Count(), 1u);
  EXPECT_EQ(recorder->records[0].message, "app: the balance commissioning seam could not be built");
  // Default options build without trouble, and the unchanged count shows that success logs
  // nothing.
  EXPECT_TRUE(scaleCommissionOf(nullptr, log::Logger(recorder)));
  EXPECT_EQ(recorder->Count(), 1u);
}

// Two pseudo-terminal pairs and one commission over real serial ports. A null callback for the
// port in use turns that check off.
class PtySniff : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = devicetest::PtySkipReason(); !why.empty()) GTEST_SKIP() << why;
    for (auto* p : {&a, &b}) {
      auto started = devicetest::PtyPair::Start();
      ASSERT_TRUE(started) << started.error().Text();
      *p = std::move(*started);
    }
    // The single rate limits each sniff to one round, and the longer dwell leaves the responder
    // time to answer.
    auto c = openScaleCommission(nullptr, {nullptr, {9600}, milliseconds(800)});
    ASSERT_TRUE(c) << c.error().Text();
    commission = *c;
  }
  std::unique_ptr<devicetest::PtyPair> a, b;
  std::shared_ptr<scaleCommission> commission;
};

// One request and one answer; the responder decodes the escaped \r\n itself.
constexpr std::string_view kAnswer = "expect SI\\r\\n\nsend S S      1.000 g\\r\\n\n";

TEST_F(PtySniff, TwoSniffsOfOnePortDoNotInterleave) {
  ASSERT_TRUE(a->StartResponder(kAnswer).ok());
  Result<scalecommission::Report> first = Fail(Error());
  std::thread t([&] { first = commission->SniffDialect(Context(), a->ScalePath(), "kcp"); });
  // Four bytes are the whole "SI\r\n" request, so the first sniff surely has the port open when
  // the second begins.
  a->WaitRead(4);  // the first sniff holds the line in its request probe
  auto second = commission->SniffDialect(Context(), a->ScalePath(), "kcp");
  // Joined before the assertions: a failing ASSERT would return with the thread still running, and
  // first must not be read while the thread may write it.
  t.join();

  ASSERT_TRUE(second) << second.error().Text();
  // The second sniff stops at its first probe because the port is taken, and reports that as an
  // error in its result.
  ASSERT_EQ(second->Results.size(), 1u);
  EXPECT_FALSE(second->Results[0].Error.empty());
  EXPECT_EQ(second->Outcome, "silent");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->Outcome, "matched");
  EXPECT_EQ(first->Dialect, "kcp");
  for (const auto& r : first->Results) EXPECT_EQ(r.Error, "") << r.Probe;
  // A single request arrived, so the second sniff wrote nothing into the first one's exchange.
  EXPECT_EQ(a->StopResponder(), "SI\r\n");
}

// Both threads use the same mtsics sniffer, so one sniff must not disturb or block another on a
// different port.
TEST_F(PtySniff, TwoPortsAtOnce) {
  ASSERT_TRUE(a->StartResponder(kAnswer).ok());
  ASSERT_TRUE(b->StartResponder(kAnswer).ok());
  Result<scalecommission::Report> first = Fail(Error());
  std::thread t([&] { first = commission->SniffDialect(Context(), a->ScalePath(), "mtsics"); });
  auto second = commission->SniffDialect(Context(), b->ScalePath(), "mtsics");
  t.join();
  for (const auto* r : {&first, &second}) {
    ASSERT_TRUE(*r) << r->error().Text();
    EXPECT_EQ((*r)->Outcome, "matched");
    EXPECT_EQ((*r)->Dialect, "mtsics");
  }
}

TEST(SniffRegularFile, IsNeverWritten) {
  // The process id keeps test runs at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() / ("vt-sniff-" + std::to_string(::getpid()));
  {
    // The inner scope closes the file before the sniff.
    std::ofstream out(path);
    out << "payroll\n";
  }
  auto c = openScaleCommission(nullptr, {nullptr, {9600}, milliseconds(5)});
  ASSERT_TRUE(c);
  auto r = (*c)->SniffDialect(Context(), path.string(), "kcp");
  ASSERT_TRUE(r) << r.error().Text();
  // The path is refused at the listening probe, so the request that would have written to it is
  // not sent.
  ASSERT_EQ(r->Results.size(), 1u);
  EXPECT_FALSE(r->Results[0].Error.empty());
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The content decides: an error alone would not prove that nothing had been written.
  EXPECT_EQ(content, "payroll\n");
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace veltrano::app
