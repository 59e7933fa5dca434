/*
 * Checks the opening of balances by mode and dialect, the conversion of readings to grams and the
 * mapping of driver errors to codes. Tables cover the pure conversions, while a loopback TCP
 * listener and a pseudo-terminal pair play the balance where real bytes must travel. Tests that
 * need the adapter itself build a second scaleBench over the opened device, since openScaleDevice
 * hands out a weighing::Bench. The pseudo-terminal tests are skipped where the platform offers no
 * such pair.
 */
#include <cstdint>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/text.h"
#include "devices/devicetest/pty.h"
#include "server/app/scale/scale.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/weighing/weighing.h"

namespace veltrano::app {
namespace {

namespace dscale = devices::scale;
using dscale::Condition;
using dscale::Unit;
using dscale::Weight;

// weighingReadingOf returns both API errors and plain weighing errors, so the API code is tried
// first and the domain's code second.
std::string CodeOf(const Error& err) {
  if (auto a = apperr::From(err)) return a->Code();
  return weighing::CodeOf(err);
}

// A loopback listener that accepts one connection and answers every request with one line.
struct LoopbackBalance {
  int fd = -1;
  // Stays 0 when the listener could not be set up, which the test asserts on before connecting.
  int port = 0;
  std::thread worker;
  // Binds to port 0, so the kernel picks a free port and getsockname reads it back. The listener
  // exists before the constructor returns, so a client may connect at once.
  LoopbackBalance(std::string request, std::string answer) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port = ntohs(a.sin_port);
    // The thread uses this->fd, so the object must stay where it is until the destructor has
    // joined the thread.
    worker = std::thread([this, request = std::move(request), answer = std::move(answer)] {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[64];
      ssize_t n = 0;
      // TCP may deliver a request in pieces, so bytes are collected until the whole request has
      // been seen. The loop ends when the client closes its side.
      while ((n = ::read(c, buf, sizeof buf)) > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        if (got.find(request) != std::string::npos) {
          // Starting afresh keeps one request from being answered twice.
          got.clear();
          if (::write(c, answer.data(), answer.size()) < 0) break;
        }
      }
      ::close(c);
    });
  }
  ~LoopbackBalance() {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    // Shutting down the listener wakes a worker still waiting in accept; one already serving a
    // client ends when that client closes. After a failed setup there is no thread to join.
    if (worker.joinable()) worker.join();
  }
};

// Nothing here sets up a device at the serial or TCP address, so opening must succeed without a
// balance on the line.
TEST(OpenScaleDevice, ByModeAndDialect) {
  // An empty err together with empty capabilities describes a mode that opens nothing.
  struct Case {
    const char* mode;
    const char* dialect;
    std::int64_t baud;
    std::string err;  // empty: opens
    int wantBaud;     // serial only
    std::vector<std::string> capabilities;
    bool simulated;
  };
  // The "off" row carries an unknown dialect to show that the mode is judged first. The two tcp
  // rows differ only in the expected error, which also selects their address below.
  const Case cases[] = {
      {" SERIAL ", "", 0, "", 9600, {"read", "stream", "tare", "zero"}, false},
      {"serial", "pnj", 0, "", 1200, {"read", "stream", "tare"}, false},
      {"serial", " sbi ", 4800, "", 4800, {"read", "stream", "tare"}, false},
      {"serial", "MTSICS", 0, "app: no balance protocol is called \"MTSICS\"", 0, {}, false},
      {"serial", "kcp", 1234, "baud", 0, {}, false},
      {"off", "nonsense", 0, "", 0, {}, false},
      {"", "", 0, "", 0, {}, false},
      {" usb", "", 0, "app: \" usb\" is not a balance this server can open", 0, {}, false},
      {"Simulated", "sbi", 0, "", 0, {"read", "stream", "tare", "zero"}, true},
      {"tcp", "kcp", 0, "", 0, {"read", "stream", "tare", "zero"}, false},
      {"tcp", "kcp", 0, "no usable port", 0, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + "/" + c.dialect);
    const bool bad_tcp = std::string(c.mode) == "tcp" && !c.err.empty();
    // Port 0 provokes the refusal; the outer spaces of the good address must be gone from the
    // descriptor.
    const std::string address = bad_tcp ? "127.0.0.1:0" : " 127.0.0.1:4001 ";
    auto opened = openScaleDevice(c.mode, "/dev/ttyUSB0", c.baud, address, c.dialect, nullptr);
    if (!c.err.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_NE(opened.error().Text().find(c.err), std::string::npos) << opened.error().Text();
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().Text();
    if (c.capabilities.empty()) {
      EXPECT_FALSE(opened->device);
      EXPECT_FALSE(opened->bench);
      EXPECT_FALSE(opened->simulated);
      continue;
    }
    ASSERT_TRUE(opened->device && opened->bench);
    const auto desc = opened->device->Descriptor();
    EXPECT_EQ(desc.Capabilities, c.capabilities);
    EXPECT_EQ(opened->simulated, c.simulated);
    // Read and stream are capabilities but not commands, hence the 2: four capabilities leave tare
    // and zero, three leave tare.
    EXPECT_EQ(opened->bench->ScaleCommands().size(), c.capabilities.size() - 2);
    const std::string mode = text::ToLower(text::TrimSpace(c.mode));
    if (mode == "serial") {
      EXPECT_EQ(desc.ID, "scale-serial");
      EXPECT_EQ(desc.Name, "Waage");
      EXPECT_EQ(desc.Address, "/dev/ttyUSB0");
      auto dialect = scaleDialectOf(c.dialect);
      ASSERT_TRUE(dialect);
      // The descriptor does not show the rate, so the configuration is worked out again from the
      // same input: pnj with baud 0 must give 1200, sbi with 4800 must keep it.
      EXPECT_EQ(scaleSerialConfig("/dev/ttyUSB0", c.baud, *dialect).BaudRate, c.wantBaud);
      // hardwareDescriptor leaves Model unset, so the driver has to take it from the dialect.
      EXPECT_EQ(desc.Model, dialect->Vendor);
    } else if (mode == "tcp") {
      EXPECT_EQ(desc.ID, "scale-network");
      EXPECT_EQ(desc.Address, "127.0.0.1:4001");
    } else {
      EXPECT_EQ(desc.ID, "scale-simulator");
      EXPECT_EQ(desc.Name, "Veltrano Waagensimulator");
      EXPECT_EQ(desc.Address, "sim://sbi");
    }
    // Close returns an Error, which is false on success.
    EXPECT_FALSE(opened->device->Close());
  }
}

// A blank dialect selects the default one, whose request must be the SI line the listener waits
// for. Covers the way from settings over a socket to a weight in grams.
TEST(OpenScaleDevice, NetworkBalanceIsReadOverLoopback) {
  LoopbackBalance balance("SI\r\n", "S S      12.345 g\r\n");
  ASSERT_NE(balance.port, 0);
  auto opened = openScaleDevice("tcp", "", 0, " 127.0.0.1:" + std::to_string(balance.port) + " ", "", nullptr);
  ASSERT_TRUE(opened) << opened.error().Text();
  auto bal = std::make_shared<scaleBench>(opened->device, false);
  auto r = bal->Read(Context());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_DOUBLE_EQ(r->Value, 12.345);
  EXPECT_EQ(r->Stability, weighing::Stability::kStable);
  // Closing the connection also lets the listener's thread leave its read loop before it is
  // joined.
  EXPECT_FALSE(opened->device->Close());
}

// The defaults describe an ordinary reading, so a table row names a condition only where that
// matters.
dscale::Reading R(Weight w, dscale::Stability s, Condition c = Condition::kOK, bool printed = false) {
  dscale::Reading r;
  r.Value = w;
  r.Stability = s;
  r.Condition = c;
  r.Printed = printed;
  return r;
}

TEST(WeighingReadingOf, ConditionFirstThenGrams) {
  using S = dscale::Stability;
  using WS = weighing::Stability;
  // A default Weight carries no value, as when a balance sends a state without a number.
  const Weight none;
  struct Case {
    const char* name;
    dscale::Reading in;
    std::string code;  // empty: a reading
    double grams;
    WS stability;
  };
  // Weights are mantissa, decimals and unit: 5 with 1 decimal in kilograms is 0.5 kg, so 500 g,
  // and -25 with 1 decimal is -2.5 g. The last row overflows, because INT64_MAX kilograms times
  // 1000 does not fit the mantissa.
  const Case cases[] = {
      {"overload with a weight", R(Weight::Of(12345, 3, Unit::kGram), S::kStable, Condition::kOverload),
       "scale.overload", 0, WS::kUnknown},
      {"underload", R(none, S::kUnknown, Condition::kUnderload), "scale.underload", 0, WS::kUnknown},
      {"busy", R(Weight::Of(1, 0, Unit::kGram), S::kUnstable, Condition::kBusy), "scale.busy", 0, WS::kUnknown},
      {"unstable with a weight", R(Weight::Of(12345, 3, Unit::kGram), S::kUnstable), "", 12.345, WS::kUnstable},
      {"milligrams", R(Weight::Of(1234, 0, Unit::kMilligram), S::kStable), "", 1.234, WS::kStable},
      {"kilograms", R(Weight::Of(5, 1, Unit::kKilogram), S::kStable), "", 500, WS::kStable},
      {"negative", R(Weight::Of(-25, 1, Unit::kGram), S::kUnknown), "", -2.5, WS::kUnknown},
      {"unstable without a weight", R(none, S::kUnstable), "weighing.not_stable", 0, WS::kUnknown},
      {"stable without a weight", R(none, S::kStable), "scale.reading_unusable", 0, WS::kUnknown},
      {"kilograms beyond the grams' range", R(Weight::Of(INT64_MAX, 0, Unit::kKilogram), S::kStable),
       "scale.reading_unusable", 0, WS::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Simulated is true for the whole table, so losing the flag would show; the calls after the
    // loop cover false.
    auto r = weighingReadingOf(true, c.in);
    if (!c.code.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(CodeOf(r.error()), c.code) << r.error().Text();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_DOUBLE_EQ(r->Value, c.grams);
    EXPECT_EQ(r->Unit, weighing::Unit::kGrams);
    EXPECT_EQ(r->Stability, c.stability);
    EXPECT_TRUE(r->Simulated);
  }
  // The text is checked too, since it is built from the same word as the code.
  auto cond = weighingReadingOf(false, R(none, S::kStable, Condition::kBusy));
  ASSERT_FALSE(cond);
  EXPECT_NE(cond.error().Text().find("scale: the balance reports busy"), std::string::npos);
  auto printed = weighingReadingOf(false, R(Weight::Of(1, 0, Unit::kGram), S::kStable, Condition::kOK, true));
  ASSERT_TRUE(printed);
  EXPECT_TRUE(printed->Printed);
  EXPECT_FALSE(printed->Simulated);
}

// Lists what reading and commanding make of the same error. The columns differ for unit, data and
// unsupported-command errors and agree for a refused command.
TEST(ScaleFaults, EachSentinelWrappedOnce) {
  struct Case {
    Error err;
    std::string read;
    std::string command;
  };
  const Case cases[] = {
      {dscale::kErrUnsupportedUnit, "scale.unit_unsupported", "scale.agent_unreachable"},
      {dscale::kErrCommandRefused, "scale.command_refused", "scale.command_refused"},
      {dscale::kErrInvalidData, "scale.reading_unusable", "scale.agent_unreachable"},
      {dscale::kErrOutOfRange, "scale.reading_unusable", "scale.agent_unreachable"},
      {dscale::kErrMalformedLine, "scale.data_unreadable", "scale.agent_unreachable"},
      {dscale::kErrLineTooLong, "scale.data_unreadable", "scale.agent_unreachable"},
      {dscale::kErrCommandNotSupported, "scale.agent_unreachable", "scale.command_not_supported"},
      {dscale::kErrClosed, "scale.agent_unreachable", "scale.agent_unreachable"},
      {dscale::kErrDisconnected, "scale.agent_unreachable", "scale.agent_unreachable"},
      {kDeadlineExceeded, "scale.agent_unreachable", "scale.agent_unreachable"},
  };
  for (const auto& c : cases) {
    // The added text makes the sentinel a cause further down, as a driver would report it, so a
    // plain comparison would miss it.
    const Error wrapped = errors::Errorf("read /dev/ttyUSB0: %w", c.err);
    for (const auto& [fault, want] :
         {std::pair{scaleReadFault(wrapped), c.read}, std::pair{scaleCommandFault(wrapped), c.command}}) {
      auto a = apperr::From(fault);
      ASSERT_TRUE(a) << c.err.Text();
      EXPECT_EQ(a->Code(), want) << c.err.Text();
      EXPECT_TRUE(a->Params().empty());
      EXPECT_TRUE(errors::Is(a->Cause(), c.err));
      // The cause must not be an API error itself, or a client would meet one code nested in
      // another.
      EXPECT_FALSE(apperr::From(a->Cause())) << "wrapped twice: " << fault.Text();
    }
  }
  // Success has to stay success: an empty error must not gain a code.
  EXPECT_FALSE(scaleReadFault(Error()));
  EXPECT_FALSE(scaleCommandFault(Error()));
}

// A port setting may point at an ordinary file by mistake, and sending it a balance command would
// damage it.
TEST(SerialBalance, ARegularFileIsNeverWritten) {
  const std::string path = ::testing::TempDir() + "vt-balance-" + std::to_string(::getpid());
  {
    // The inner scope closes the stream, so the content is on disk before the driver opens the
    // path.
    std::ofstream out(path);
    out << "ledger\n";
  }
  // Opening still succeeds; the refusal comes with the first read or command.
  auto opened = openScaleDevice("serial", path, 0, "", "mtsics", nullptr);
  ASSERT_TRUE(opened) << opened.error().Text();
  scaleBench bench(opened->device, false);
  auto r = bench.Read(Context());
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r.error()), "scale.agent_unreachable");
  EXPECT_EQ(CodeOf(bench.Tare(Context())), "scale.agent_unreachable");
  std::ifstream in(path);
  // Compared after both Read and Tare, because either one could have sent bytes.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "ledger\n");
  EXPECT_FALSE(opened->device->Close());
  ::unlink(path.c_str());
}

// Holds a pseudo-terminal pair for each test: the driver opens one end as its serial port, and a
// scripted responder answers on the other.
class PtyBalance : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = devicetest::PtySkipReason(); !why.empty()) GTEST_SKIP() << why;
    auto p = devicetest::PtyPair::Start();
    ASSERT_TRUE(p) << p.error().Text();
    pty = std::move(*p);
  }
  std::unique_ptr<devicetest::PtyPair> pty;
};

TEST_F(PtyBalance, ReadTareZeroAndClose) {
  auto opened = openScaleDevice("serial", pty->ScalePath(), 0, "", "mtsics", nullptr);
  ASSERT_TRUE(opened) << opened.error().Text();
  // The doubled backslashes leave \r\n as text for the responder's script, while the real newlines
  // separate its steps. The responder must run before the first read, or the request would go
  // unanswered.
  ASSERT_TRUE(pty->StartResponder("expect SI\\r\\n\nsend S S      12.345 g\\r\\n\nexpect T\\r\\n\n"
                                  "send T S      0.000 g\\r\\n\nexpect Z\\r\\n\nsend Z A\\r\\n\n")
                  .ok());
  scaleBench bench(opened->device, false);
  auto r = bench.Read(Context());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_DOUBLE_EQ(r->Value, 12.345);
  EXPECT_EQ(r->Stability, weighing::Stability::kStable);
  Error tare = bench.Tare(Context());
  EXPECT_FALSE(tare) << tare.Text();
  Error zero = bench.Zero(Context());
  EXPECT_FALSE(zero) << zero.Text();
  // The responder returns the bytes it received, which proves that each request was sent once and
  // in this order.
  EXPECT_EQ(pty->StopResponder(), "SI\r\nT\r\nZ\r\n");

  EXPECT_FALSE(opened->device->Close());
  // The bench outlives the closed device and must report a coded error for reads and commands
  // alike.
  auto closed = bench.Read(Context());
  ASSERT_FALSE(closed);
  EXPECT_EQ(CodeOf(closed.error()), "scale.agent_unreachable");
  EXPECT_EQ(CodeOf(bench.Tare(Context())), "scale.agent_unreachable");
}

TEST_F(PtyBalance, SBIHasNoZero) {
  auto opened = openScaleDevice("serial", pty->ScalePath(), 0, "", "sbi", nullptr);
  ASSERT_TRUE(opened) << opened.error().Text();
  scaleBench bench(opened->device, false);
  EXPECT_EQ(bench.ScaleCommands(), std::vector<std::string>{"tare"});
  // No responder runs in this test, so the code must come from the dialect's missing command and
  // not from an answer.
  EXPECT_EQ(CodeOf(bench.Zero(Context())), "scale.command_not_supported");
  EXPECT_FALSE(opened->device->Close());
}

}  // namespace
}  // namespace veltrano::app
