/*
 * Starts a running scale with a prover from systemScaleProver and checks which configuration
 * reaches the open function. One test uses fake ports, the other pseudo-terminals with a scripted
 * responder. In both, the open function is a lambda that records its configuration and returns an
 * empty opening, so no bench is needed.
 */
#include "server/app/scale/prover.h"

#include <gtest/gtest.h>

#include "devices/devicetest/pty.h"
#include "devices/scale/commissiontest.h"

namespace veltrano::app {
namespace {

namespace dscale = devices::scale;
using dscale::scaletest::Answering;
using dscale::scaletest::FakePorts;
using std::chrono::milliseconds;

TEST(SystemScaleProver, FindsAMovedBalanceAtStart) {
  const std::string kcp = "S S      1.000 g\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> answering;
    std::string dialect;  // stored
    std::string want;     // port|dialect opened
  };
  // Only a single hit at another port changes what is opened: with COM7 alone, COM3 without a
  // dialect becomes COM7|mtsics. Two hits, a hit at COM3 itself, or none leave port and dialect as
  // stored.
  const Case cases[] = {
      {"only COM7", {"COM7"}, "", "COM7|mtsics"},
      {"COM7 and COM8", {"COM7", "COM8"}, "kcp", "COM3|kcp"},
      {"the configured port", {"COM3"}, "", "COM3|"},
      {"nowhere", {}, "sbi", "COM3|sbi"},
  };
  for (const auto& c : cases) {
    FakePorts ports;
    for (const char* p : {"COM3", "COM7", "COM8"}) ports.balances[p] = nullptr;
    for (const auto& p : c.answering) ports.balances[p] = Answering("SI\r\n", kcp);
    auto prover = systemScaleProver(
        [] {
          return Result<std::vector<dscale::SerialPort>>(
              std::vector<dscale::SerialPort>{{"COM3", "USB Serial"}, {"COM7", "USB Serial"}, {"COM8", "USB Serial"}});
        },
        ports.Dialer(), milliseconds(5), milliseconds(40));
    config::ScaleConfig opened;
    scaleOpenFunc open = [&](const config::ScaleConfig& cfg, const std::shared_ptr<time::Clock>&) {
      opened = cfg;
      return Result<scaleOpening>(scaleOpening{});
    };
    setup::Devices stored;
    stored.Scale = "COM3";
    stored.ScaleDialect = c.dialect;
    // The empty environment mode makes the stored set effective; otherwise the prover would not be
    // asked.
    auto s = newRunningScale(Context(), nullptr, open, prover, {}, stored, log::Default());
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(opened.Port + "|" + opened.Dialect, c.want) << c.name;
    EXPECT_EQ(opened.Mode, "serial");
  }
}

TEST(SystemScaleProver, FollowsABalanceToAnotherPseudoTerminal) {
  if (auto why = devicetest::PtySkipReason(); !why.empty()) GTEST_SKIP() << why;
  auto stored_pty = devicetest::PtyPair::Start();
  auto moved_pty = devicetest::PtyPair::Start();
  ASSERT_TRUE(stored_pty && moved_pty);
  auto& was = *stored_pty;
  auto& now = *moved_pty;
  // The script sends a weight only after it has received the ESC P line and then SI.
  ASSERT_TRUE(now->StartResponder("expect \\x1bP\\r\\n\nexpect SI\\r\\n\nsend S S      2.000 g\\r\\n\n").ok());
  const std::vector<dscale::SerialPort> ports = {{was->ScalePath(), "USB Serial"}, {now->ScalePath(), "USB Serial"}};
  auto prover = systemScaleProver([ports] { return Result<std::vector<dscale::SerialPort>>(ports); }, nullptr,
                                  milliseconds(20), milliseconds(300));
  config::ScaleConfig opened;
  scaleOpenFunc open = [&](const config::ScaleConfig& cfg, const std::shared_ptr<time::Clock>&) {
    opened = cfg;
    return Result<scaleOpening>(scaleOpening{});
  };
  setup::Devices stored;
  stored.Scale = was->ScalePath();
  ASSERT_TRUE(newRunningScale(Context(), nullptr, open, prover, {}, stored, log::Default()));
  EXPECT_EQ(opened.Port, now->ScalePath());
  EXPECT_EQ(opened.Dialect, "mtsics");
  // The responder's port received these two requests and nothing more.
  EXPECT_EQ(now->StopResponder(), "\x1bP\r\nSI\r\n");
}

}  // namespace
}  // namespace veltrano::app
