/*
 * Checks the sniffer's plan, sweep order, limits and verdicts. Most tests script a fake balance
 * into FakePorts under a port name, sniff it on a fake clock so that long dwells cost no real
 * time, and compare the results, the rates dialled and the verdict. The last test runs the real
 * serial dialer and clock against a pseudo terminal, and is skipped where none is available.
 */
#include "devices/scale/sniffer.h"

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

// Puts the fake ports and the fake clock behind one sniffer. General leaves rates, probes and
// dialects to their defaults, so it runs the full plan.
struct Rig {
  FakeTime time;
  FakePorts ports;
  Sniffer General() { return NewSniffer(ports.Dialer(), {}, {}, {}, {}, 0, time.Clock(), time.Sleeper()).value(); }
};

std::vector<std::string> Keys(const std::vector<SniffResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(std::to_string(r.BaudRate) + " " + r.Probe);
  return out;
}

TEST(Sniffer, DefaultPlan) {
  auto s = NewSerialSniffer();
  ASSERT_TRUE(s);
  // pnj asks for 1200 and 2400, which the default six lack; they are appended, so the default
  // rates still come first.
  EXPECT_EQ(s->BaudRates(), (std::vector<int>{9600, 19200, 38400, 4800, 57600, 115200, 1200, 2400}));
  std::vector<std::string> keys;
  for (const auto& p : s->Probes()) keys.push_back(p.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"listen", "sbi", "pnj", "mtsics", "stable", "print", "exotic"}));
  // listen is pinned to the six default rates although the sniffer now has eight.
  EXPECT_EQ(s->Probes()[0].BaudRates, defaultSniffRates());
  EXPECT_EQ(s->Probes()[2].BaudRates, (std::vector<int>{1200, 2400, 4800, 9600, 19200}));
  EXPECT_EQ(s->Probes()[2].Dwell, milliseconds(700));
  EXPECT_TRUE(s->Probes()[4].LastResort);
  EXPECT_EQ(s->Dwell(), std::chrono::seconds(3));

  auto odd = NewSerialSniffer(nullptr, {9600, 14400});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Text(), "scale: invalid configuration: 14400 baud cannot be set on this platform");
  EXPECT_TRUE(errors::Is(NewSniffer(nullptr).error(), kErrInvalidConfig));
  // The blank port is trimmed to nothing and refused before dialling, so the real dialer in s is
  // never used.
  EXPECT_TRUE(errors::Is(s->Sniff(Context(), " ").error(), kErrInvalidConfig));
  EXPECT_EQ(ToString(static_cast<SniffOutcome>(9)), "silent");
}

TEST(Sniffer, PrintingBalanceIsMatchedByListening) {
  Rig rig;
  rig.ports.balances["COM1"] = [](ScriptedTransport& t, const SerialConfig& cfg) {
    // Speaks unasked and only at 9600, the first rate, so nothing after the listen probe may run.
    if (cfg.BaudRate == 9600) t.Add("S S      12.345 g\r\n");
  };
  auto report = rig.General().Sniff(Context(), "COM1");
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_EQ(Keys(report->Results), (std::vector<std::string>{"9600 listen"}));
  const auto& r = report->Results[0];
  // One line, read by two dialects; the verdict names the first of them.
  ASSERT_EQ(r.Matches.size(), 2u);
  EXPECT_EQ(r.Matches[0].Dialect, "mtsics");
  EXPECT_EQ(r.Matches[1].Dialect, "kcp");
  EXPECT_EQ(r.Lines, (std::vector<std::string>{"S S      12.345 g"}));
  EXPECT_EQ(report->Verdict.Outcome, SniffOutcome::kMatched);
  EXPECT_EQ(report->Verdict.BaudRate, 9600);
  EXPECT_EQ(report->Verdict.Dialect, "mtsics");
  EXPECT_EQ(report->Verdict.Probe, "listen");
}

TEST(Sniffer, AnswerToARequestIsMatchedOnItsProbe) {
  Rig rig;
  rig.ports.balances["COM1"] = Answering("SI\r\n", "S S      1.000 g\r\n");
  auto report = rig.General().Sniff(Context(), "COM1");
  ASSERT_TRUE(report);
  EXPECT_EQ(Keys(report->Results), (std::vector<std::string>{"9600 listen", "9600 sbi", "9600 pnj", "9600 mtsics"}));
  EXPECT_EQ(report->Results[1].CommandHex, "1b 50 0d 0a");
  EXPECT_EQ(report->Verdict.Probe, "mtsics");
  EXPECT_EQ(report->Verdict.Outcome, SniffOutcome::kMatched);
}

TEST(Sniffer, GarbageEverywhereIsNoiseAfterTheLastResorts) {
  Rig rig;
  rig.ports.balances["COM1"] = [](ScriptedTransport& t, const SerialConfig&) {
    // Bytes arrive only in reply to a write, so the listen probes stay silent and the noise comes
    // from the requests.
    t.OnWrite([](ScriptedTransport& tr, const std::string&) { tr.Add("\xf0\x0f\xaa\r\n"); });
  };
  auto report = rig.General().Sniff(Context(), "COM1");
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Verdict.Outcome, SniffOutcome::kNoise);
  int last_resorts = 0;
  for (const auto& r : report->Results)
    last_resorts += r.Probe == "stable" || r.Probe == "print" || r.Probe == "exotic";
  // Three last resorts at the six default rates; 1200 and 2400 are left to dialect probes.
  EXPECT_EQ(last_resorts, 3 * 6);
  // Eight rates in the first pass, then six: the second pass does not open the port where it has
  // no probe to run.
  EXPECT_EQ(rig.ports.Rates(), (std::vector<int>{9600, 19200, 38400, 4800, 57600, 115200, 1200, 2400, 9600, 19200,
                                                 38400, 4800, 57600, 115200}));
}

TEST(Sniffer, WhatWasHeardIsRecorded) {
  struct Case {
    std::string bytes;
    std::int64_t count;
    std::string text;
    std::string hex;
  };
  // The first literal is split because "\x02A" would be read as the single escape 0x2A. The second
  // case exceeds both the 2048 byte and the 600 character limit; its empty hex asks for a length
  // check instead.
  const Case cases[] = {
      {"\x02"
       "A\r\n\xff",
       5, ".A\r\n.", "02 41 0d 0a ff"},
      {std::string(3000, 'x'), 2048, std::string(600, 'x'), ""},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.ports.balances["COM1"] = [bytes = c.bytes](ScriptedTransport& t, const SerialConfig&) { t.Add(bytes); };
    auto s =
        NewSniffer(rig.ports.Dialer(), {9600}, {{.Key = "listen"}}, {}, {}, 0, rig.time.Clock(), rig.time.Sleeper());
    auto report = s->Sniff(Context(), "COM1");
    ASSERT_TRUE(report);
    ASSERT_EQ(report->Results.size(), 1u);
    const auto& r = report->Results[0];
    EXPECT_EQ(r.Bytes, c.count);
    EXPECT_EQ(r.Text, c.text);
    if (!c.hex.empty()) {
      EXPECT_EQ(r.Hex, c.hex);
    } else {
      // 150 bytes at two digits each with 149 spaces between them, 449 characters.
      EXPECT_EQ(r.Hex.size(), 150u * 3 - 1);
    }
  }
}

TEST(Sniffer, KeepsTenLinesButSearchesAll) {
  Rig rig;
  std::string lines;
  // The noise puts the readable line at place 25, beyond the ten kept, while the whole text stays
  // far below 2048 bytes.
  for (int i = 0; i < 24; ++i) lines += "noise " + std::to_string(i) + "\r\n";
  lines += "S S      5.000 g\r\n";
  rig.ports.balances["COM1"] = [lines](ScriptedTransport& t, const SerialConfig&) { t.Add(lines); };
  auto s = NewSniffer(rig.ports.Dialer(), {9600}, {{.Key = "listen"}}, {}, {}, 0, rig.time.Clock(), rig.time.Sleeper());
  auto report = s->Sniff(Context(), "COM1");
  ASSERT_TRUE(report);
  const auto& r = report->Results[0];
  EXPECT_EQ(r.Lines.size(), 10u);
  ASSERT_EQ(r.Matches.size(), 2u);
  EXPECT_EQ(r.Matches[0].Line, "S S      5.000 g");
}

TEST(Sniffer, RestrictedPNJSnifferAndPortProblems) {
  Rig rig;
  rig.ports.balances["COM1"] = nullptr;
  const Dialect& pnj = *FindDialect("pnj");
  // Rates and probes are both given, so the plan is used as it stands: two probes at five rates
  // give the ten results below.
  auto s = NewSniffer(rig.ports.Dialer(), pnj.BaudRates, {{.Key = "listen"}, {.Key = "pnj", .Send = pnj.Request}},
                      {pnj}, {}, 0, rig.time.Clock(), rig.time.Sleeper());
  ASSERT_TRUE(s);
  auto report = s->Sniff(Context(), "COM1");
  ASSERT_TRUE(report);
  EXPECT_EQ(rig.ports.Rates(), (std::vector<int>{1200, 2400, 4800, 9600, 19200}));
  EXPECT_EQ(report->Results.size(), 10u);
  EXPECT_EQ(report->Verdict.Outcome, SniffOutcome::kSilent);

  // A port that cannot be opened gives one result per rate carrying the error, and the sniff goes on.
  rig.ports.broken["COM2"] = errors::New("permission denied");
  report = s->Sniff(Context(), "COM2");
  ASSERT_TRUE(report);
  // Failing to open ends a rate before its probes, hence five results and not ten. Errors carry no
  // bytes, so the verdict stays silent.
  ASSERT_EQ(report->Results.size(), 5u);
  EXPECT_EQ(report->Results[0].Error, "permission denied");
  EXPECT_TRUE(report->Results[0].Probe.empty());
  EXPECT_EQ(report->Verdict.Outcome, SniffOutcome::kSilent);
}

// The general sniff of a silent port costs a little under two minutes (on the injected clock).
TEST(Sniffer, SilentGeneralSniffCost) {
  Rig rig;
  rig.ports.balances["COM1"] = nullptr;
  const time::Time start = rig.time.clock->Now();
  auto report = rig.General().Sniff(Context(), "COM1");
  ASSERT_TRUE(report);
  const auto spent = rig.time.clock->Now().Sub(start);
  // Listening takes 6 x 3 s, the last resorts 18 x 3 s and pnj 5 x 0.7 s, 75.5 s together; sbi and
  // mtsics account for the other 36 s. The upper bound leaves room for dwells that end a pause
  // late.
  EXPECT_GE(spent, milliseconds(111'500));
  EXPECT_LT(spent, std::chrono::seconds(120));
  EXPECT_EQ(report->Verdict.Outcome, SniffOutcome::kSilent);
}

TEST(Sniffer, MatchesAPrintingBalanceOnAPseudoSerialLine) {
  if (auto why = devicetest::PtySkipReason(); !why.empty()) GTEST_SKIP() << why;
  auto pty = devicetest::PtyPair::Start();
  ASSERT_TRUE(pty) << pty.error().Text();
  std::string script;
  for (int i = 0; i < 20; ++i) script += "send S S      12.345 g\\r\\n\nwait 50\n";
  ASSERT_TRUE((*pty)->StartResponder(script).ok());
  auto s = NewSerialSniffer(nullptr, {}, {}, {}, milliseconds(300));
  auto report = s->Sniff(Context(), (*pty)->ScalePath());
  ASSERT_TRUE(report) << report.error().Text();
  EXPECT_EQ(report->Verdict.Outcome, SniffOutcome::kMatched);
  EXPECT_EQ(report->Verdict.BaudRate, 9600);
  EXPECT_EQ(report->Verdict.Probe, "listen");
  EXPECT_EQ(report->Verdict.Dialect, "mtsics");
}

}  // namespace
}  // namespace veltrano::devices::scale
