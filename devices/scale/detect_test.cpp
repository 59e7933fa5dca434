/*
 * Runs the detector with a fake clock against scripted ports that answer a given request, print
 * unasked, stay silent or fail. FakePorts records each opening and its rate, which shows what was
 * tried and what was left alone. The last test uses a pseudo serial line and the detector's
 * default clock instead.
 */
#include "devices/scale/detect.h"

#include <gtest/gtest.h>

#include "devices/devicetest/pty.h"
#include "devices/scale/commissiontest.h"

namespace veltrano::devices::scale {
namespace {

using scaletest::Answering;
using scaletest::FakePorts;
using scaletest::FakeTime;
using scaletest::ScriptedTransport;
using std::chrono::milliseconds;

// det comes last because its initialiser uses both members above. The dial function keeps a
// pointer to ports, so a Rig has to stay where it was made.
struct Rig {
  FakeTime time;
  FakePorts ports;
  Detector det = NewDetector(ports.Dialer(), {}, 0, {}, {}, time.Clock(), time.Sleeper()).value();
};

TEST(Detector, Construction) {
  EXPECT_TRUE(errors::Is(NewDetector(nullptr).error(), kErrInvalidConfig));
  auto odd = NewSerialDetector(nullptr, {}, 14400);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Text(), "scale: invalid configuration: 14400 baud cannot be set on this platform");
  auto plain = NewSerialDetector();
  ASSERT_TRUE(plain);
  const auto attempts = plain->serialAttempts();
  // Three dialects share 9600 baud and pnj stands alone at 1200, so two openings are needed; a
  // fixed rate needs just one.
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].baud, 9600);
  EXPECT_EQ(attempts[0].dialects.size(), 3u);
  EXPECT_EQ(attempts[1].baud, 1200);
  EXPECT_EQ(attempts[1].dialects[0].Name, "pnj");
  EXPECT_EQ(NewSerialDetector(nullptr, {}, 4800)->serialAttempts().size(), 1u);
}

TEST(Detector, SilentPortIsNoError) {
  Rig r;
  // An empty Balance makes a port that opens but never answers, unlike a name missing from the
  // map, which fails to open.
  r.ports.balances["/dev/ttyUSB0"] = nullptr;
  auto got = r.det.Detect(Context(), " /dev/ttyUSB0 ");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Port, "/dev/ttyUSB0");
  EXPECT_EQ(got->Evidence, 0);
  EXPECT_FALSE(got->Found);
  EXPECT_EQ(r.ports.Rates(), (std::vector<int>{9600, 1200}));
  ASSERT_EQ(r.ports.opened.size(), 2u);
  EXPECT_EQ(r.ports.opened[0]->Written(), "\x1bP\r\nSI\r\n");  // "kcp" asks as "mtsics" does
  EXPECT_EQ(r.ports.opened[1]->Written(), "O8\r\n");
  EXPECT_TRUE(r.ports.opened[0]->IsClosed());
  EXPECT_TRUE(errors::Is(r.det.Detect(Context(), "  ").error(), kErrInvalidConfig));
}

TEST(Detector, EvidenceLevels) {
  struct Case {
    const char* name;
    FakePorts::Balance balance;
    int evidence;
    std::string dialect;
    bool found;
  };
  // Each answer is tied to one request. The mtsics balance ignores sbi's request and reacts to the
  // next one; pnj is found only at the second opening, at 1200 baud. The sbi line has the frame's
  // shape but no weight, hence level 2.
  const Case cases[] = {
      {"sbi frame", Answering("\x1bP\r\n", "Xabcdefghijklmnopqrs\r\n"), 2, "sbi", true},
      {"garbage", Answering("\x1bP\r\n", "\x7f#~~\n"), 1, "", false},
      {"mtsics answer", Answering("SI\r\n", "S S      1.000 g\r\n"), 3, "mtsics", true},
      {"pnj answer", Answering("O8\r\n", "A00\r\n+   2.000 g S\r\n"), 3, "pnj", true},
  };
  for (const auto& c : cases) {
    Rig r;
    r.ports.balances["COM1"] = c.balance;
    auto got = r.det.Detect(Context(), "COM1");
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(got->Evidence, c.evidence) << c.name;
    EXPECT_EQ(got->Dialect, c.dialect) << c.name;
    EXPECT_EQ(got->Found, c.found) << c.name;
    EXPECT_GT(got->Bytes, 0) << c.name;
    // These balances speak only when asked, so nothing counts as unsolicited.
    EXPECT_EQ(got->Unsolicited, 0) << c.name;
  }
}

TEST(Detector, PNJAcknowledgementAloneKeepsListening) {
  Rig r;
  r.ports.balances["COM1"] = [](ScriptedTransport& t, const SerialConfig&) {
    t.OnWrite([](ScriptedTransport& tr, const std::string& bytes) {
      if (bytes != "O8\r\n") return;
      // A00 is a complete line of its own. Were it taken as the end of the answer, the wait could
      // stop before the weight is read.
      tr.Add("A00\r\n");
      tr.Add("+  12.345 g S\r\n");
    });
  };
  auto got = r.det.Detect(Context(), "COM1");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Evidence, 3);
  EXPECT_EQ(got->Reading.Value.String(), "12.345 g");
}

TEST(Detector, BalanceThatPrintsOnItsOwnIsFoundByListening) {
  Rig r;
  // The line is queued as soon as the port opens, so the quiet listening catches it before any
  // request is due.
  r.ports.balances["COM2"] = [](ScriptedTransport& t, const SerialConfig&) { t.Add("S S      12.345 g\r\n"); };
  auto got = r.det.Detect(Context(), "COM2");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Evidence, 3);
  EXPECT_EQ(got->Dialect, "mtsics");
  EXPECT_EQ(got->Line, "S S      12.345 g");
  EXPECT_EQ(got->Unsolicited, got->Bytes);
  EXPECT_EQ(r.ports.opened[0]->Written(), "");
}

TEST(Detector, OpenAndReadErrorsComeBack) {
  Rig r;
  r.ports.broken["COM9"] = errors::Errorf("%w: cannot open COM9: busy", kErrDisconnected);
  EXPECT_TRUE(errors::Is(r.det.Detect(Context(), "COM9").error(), kErrDisconnected));
  // Here the port opens and the read fails, so the error has to travel up through listen and
  // detectAt.
  r.ports.balances["COM8"] = [](ScriptedTransport& t, const SerialConfig&) { t.AddError(errors::FromErrno(EIO)); };
  EXPECT_EQ(errors::ErrnoOf(r.det.Detect(Context(), "COM8").error()), EIO);
}

TEST(Resolve, ConfiguredMovedAmbiguous) {
  const auto sics = Answering("SI\r\n", "S S      1.000 g\r\n");
  {
    Rig r;
    auto got = r.det.Resolve(Context(), "192.0.2.10:4001", "mtsics", {{"COM1", ""}});
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Port.empty());
    EXPECT_FALSE(got->Confirmed || got->Moved || got->Ambiguous);
    EXPECT_TRUE(r.ports.dialed.empty());
  }
  {
    Rig r;
    r.ports.balances["COM3"] = sics;
    auto got = r.det.Resolve(Context(), "COM3", "mtsics", {});
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Confirmed);
    EXPECT_EQ(got->Dialect, "mtsics");
    // Limited to the named dialect: one attempt at its rate.
    EXPECT_EQ(r.ports.Rates(), (std::vector<int>{9600}));
  }
  {
    Rig r;
    r.ports.balances["COM3"] = nullptr;
    r.ports.balances["COM4"] = sics;
    r.ports.balances["/dev/tty.Bluetooth"] = sics;
    // com3 is missing from the case-sensitive map, so it fails to open and the sweep begins. There
    // COM3 is skipped as the same port, COM5 fails without ending the sweep and the Bluetooth
    // device is not even dialled, which leaves COM4 as the single find.
    auto got = r.det.Resolve(Context(), "com3", "mtsics",
                             {{"COM3", ""}, {"COM4", "USB Serial"}, {"COM5", ""}, {"/dev/tty.Bluetooth", ""}});
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->Moved);
    EXPECT_EQ(got->Port, "COM4");
    EXPECT_EQ(got->Dialect, "mtsics");
    for (const auto& cfg : r.ports.dialed) EXPECT_NE(cfg.Port, "/dev/tty.Bluetooth");
  }
  {
    Rig r;
    r.ports.balances["COM4"] = sics;
    r.ports.balances["COM5"] = sics;
    // COM3 cannot be opened and both other ports answer, so the result names neither.
    auto got = r.det.Resolve(Context(), "COM3", "", {{"COM4", ""}, {"COM5", ""}});
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->Ambiguous);
    EXPECT_TRUE(got->Port.empty());
  }
}

TEST(Detector, FindsAPrintingBalanceOnAPseudoSerialLine) {
  if (auto why = devicetest::PtySkipReason(); !why.empty()) GTEST_SKIP() << why;
  auto pty = devicetest::PtyPair::Start();
  ASSERT_TRUE(pty) << pty.error().Text();
  std::string script;
  // The doubled backslashes reach the responder as escapes, while the plain newlines separate its
  // commands. Repeating the line gives a late listener another one to hear.
  for (int i = 0; i < 20; ++i) script += "send S S      12.345 g\\r\\n\nwait 50\n";
  ASSERT_TRUE((*pty)->StartResponder(script).ok());
  auto det = NewSerialDetector();
  auto got = det->Detect(Context(), (*pty)->ScalePath());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->Found);
  EXPECT_EQ(got->Evidence, 3);
  EXPECT_EQ(got->Dialect, "mtsics");
  EXPECT_EQ((*pty)->StopResponder(), "");  // found by listening alone: nothing was sent
}

}  // namespace
}  // namespace veltrano::devices::scale
