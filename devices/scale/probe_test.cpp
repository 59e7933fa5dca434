/*
 * Checks port scoring and ranking, line cutting, the request plan and the hex output against fixed
 * examples. The port names cover Windows, macOS and Linux forms.
 */
#include "devices/scale/probe.h"

#include <gtest/gtest.h>

namespace veltrano::devices::scale {
namespace {

TEST(PortScore, NamesAndDescriptions) {
  struct Case {
    const char* device;
    const char* description;
    int score;
  };
  // "USB Serial Port (FTDI)" matches two adapter words yet scores 50, not 90. The last row proves
  // that outer spaces and capitals don't matter.
  const Case cases[] = {
      {"COM3", "USB Serial Port (FTDI)", 50},
      {"COM3", "Sartorius Entris USB", 110},
      {"COM4", "Kern balance on a Prolific adapter", 150},
      {"COM1", "Communications Port", 10},
      {"/dev/tty.usbserial-1410", "", 0},
      {"/dev/cu.usbserial-1410", "", 50},
      {"/dev/cu.Bluetooth-Incoming-Port", "", 0},
      {"/dev/ttyUSB0", "serial port ftdi_sio", 50},
      {"/dev/ttyACM0", "serial port cdc_acm", 50},
      {"/dev/ttyS0", "serial port serial8250", 10},
      {" /dev/ttyUSB1 ", " SERIAL PORT CH341-UART ", 50},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PortScore(c.device, c.description), c.score) << c.device << " " << c.description;
}

TEST(RankPorts, BestFirstThenByName) {
  const auto ranked = RankPorts({{"COM5", "Communications Port"},
                                 {"COM3", "Communications Port"},
                                 {"COM7", "Mettler Toledo"},
                                 {"/dev/tty.Bluetooth", ""}});
  // Unusable ports stay in the list with score 0; callers must look at Usable.
  ASSERT_EQ(ranked.size(), 4u);
  EXPECT_EQ(ranked[0], (RankedPort{"COM7", "Mettler Toledo", true, 110, true}));
  EXPECT_EQ(ranked[1].Device, "COM3");
  EXPECT_EQ(ranked[2].Device, "COM5");
  // A plain port scores exactly 10, which is usable but not above the limit for Likely.
  EXPECT_FALSE(ranked[2].Likely);
  EXPECT_TRUE(ranked[2].Usable);
  EXPECT_FALSE(ranked[3].Usable);
}

TEST(Commissioning, FramesPlanAndHex) {
  EXPECT_EQ(frameAll("a\r\nb\nc\rtail"), (std::vector<std::string>{"a", "b", "c"}));
  // The 600 byte line breaks the 512 limit: "ok" was finished before it and is kept, while "later"
  // is lost.
  EXPECT_EQ(frameAll("ok\n" + std::string(600, 'x') + "\nlater\n"), (std::vector<std::string>{"ok"}));
  std::vector<std::string> plan;
  for (const auto& d : probePlan(Dialects())) plan.push_back(d.Name);
  // The order follows the Measured flags in the dialect table, so a change there can change this
  // list.
  EXPECT_EQ(plan, (std::vector<std::string>{"sbi", "pnj", "mtsics"}));
  EXPECT_EQ(spacedHex("\x1bP\r\n"), "1b 50 0d 0a");
  EXPECT_EQ(spacedHex(""), "");
}

}  // namespace
}  // namespace veltrano::devices::scale
