/*
 * Drives the simulated balance in two ways: through a real Driver, to check parsed readings and
 * errors, and through a bare connection, to check the exact bytes. Time comes from a fake clock
 * that moves only when a test moves it, so settling and sending intervals are exact. Advancing 2 s
 * passes the 1.5 s settling time and gives a stable value. The last test replays the simulator's
 * answers over a pseudo serial line and expects the same readings.
 */
#include "devices/scale/simulator.h"

#include <gtest/gtest.h>

#include "devices/devicetest/pty.h"

namespace veltrano::devices::scale {
namespace {

using std::chrono::milliseconds;

const Dialect& D(std::string_view name) { return *FindDialect(name); }
Weight W(std::string_view text) { return ParseWeightText(text).value(); }

// Simulator and driver get the same dialect, and the clock is shared so that tests can move it
// after construction.
struct Bench {
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  std::shared_ptr<Simulator> sim;
  std::shared_ptr<Driver> drv;
  explicit Bench(std::string_view dialect, milliseconds limit = milliseconds(3000)) {
    sim = NewSimulator(D(dialect), {WithSimulatorClock([c = clock] { return c->Now(); })});
    // The limit bounds how long an operation may take, which matters where the balance stays
    // silent.
    auto d = NewSimulatedScale("sim-1", "Demo", sim, D(dialect), {withOperationLimits(limit, limit)});
    EXPECT_TRUE(d) << d.error().Text();
    drv = *d;
  }
  Reading Read() {
    auto r = drv->Read(Context());
    EXPECT_TRUE(r) << r.error().Text();
    return r.value_or(Reading());
  }
};

// Writes to a fresh connection and gathers everything the balance answers.
std::string Exchange(Simulator& sim, std::string_view bytes) {
  // Opening clears the shared output, so the answer holds nothing from earlier traffic.
  auto tr = sim.Open(Context());
  EXPECT_TRUE(tr);
  EXPECT_EQ((*tr)->Write(std::span<const char>(bytes.data(), bytes.size())).N, bytes.size());
  std::string out;
  char buf[64];
  // An empty read means the answer is complete, as the simulator queues it during the write.
  for (IOResult r = (*tr)->Read(buf); r.N > 0; r = (*tr)->Read(buf)) {
    // The buffer has room for 64 bytes, but the simulator hands out at most 8 at a time.
    EXPECT_LE(r.N, 8u);
    out.append(buf, r.N);
  }
  return out;
}

TEST(Simulator, NewBalanceShowsStableZeroGross) {
  Bench b("mtsics");
  const Reading r = b.Read();
  // An MT-SICS line does not say gross or net; SBI does.
  EXPECT_EQ(r.String(), "0.000 g stable");
  EXPECT_EQ(r.Raw, "S S      0.000 g");
  Bench sbi("sbi");
  EXPECT_EQ(sbi.Read().String(), "0.000 g stable gross");
  const Descriptor d = b.drv->Descriptor();
  EXPECT_EQ(d.Address, "sim://mtsics");
  EXPECT_EQ(d.Model, "Mettler-Toledo (MT-SICS) (Simulator)");
  EXPECT_EQ(d.Mode, Mode::kSimulator);
  EXPECT_EQ(d.Capabilities, (std::vector<std::string>{"read", "stream", "tare", "zero"}));
  EXPECT_TRUE(errors::Is(NewSimulatedScale("x", "x", nullptr, D("sbi")).error(), kErrInvalidConfig));
}

TEST(Simulator, LoadSettlesWithFadingNoiseAndRepeats) {
  const auto run = [] {
    Bench b("mtsics");
    EXPECT_TRUE(b.sim->Place(W("12.5 g")).ok());
    std::vector<Reading> out;
    for (auto at : {milliseconds(0), milliseconds(750), milliseconds(1600)}) {
      // The load is placed before the first Set, so the expected values hold only if the fake
      // clock starts at this same instant.
      b.clock->Set(time::Date(2026, 1, 2, 3, 4, 5) + at);
      out.push_back(b.Read());
    }
    return out;
  };
  const auto r = run();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].Stability, Stability::kUnstable);
  // At the start the display is still around 0, with noise of 8 % of 12.5 g, so up to 1 g.
  EXPECT_LE(std::abs(r[0].Value.Float64()), 1.0);
  EXPECT_EQ(r[1].Stability, Stability::kUnstable);
  // Half of the 1.5 s has passed: the middle is 6.25 g and the noise has halved to 0.5 g.
  EXPECT_LE(std::abs(r[1].Value.Float64() - 6.25), 0.5);
  EXPECT_EQ(r[2].String(), "12.500 g stable");
  // A second simulator starts from the same seed and draws as often, so even the noisy lines must
  // match byte for byte.
  const auto again = run();
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].Raw, again[i].Raw) << i;
}

TEST(Simulator, OverloadAboveCapacity) {
  Bench b("mtsics");
  ASSERT_TRUE(b.sim->Place(W("250 g")).ok());
  // No settling is needed, because overload is judged by the load and not by the moving display.
  Reading r = b.Read();
  EXPECT_EQ(r.Condition, Condition::kOverload);
  EXPECT_EQ(r.Raw, "S +");
  // The limit itself is still weighed; only more than 220 g overloads.
  ASSERT_TRUE(b.sim->Place(W("220 g")).ok());
  b.clock->Advance(std::chrono::seconds(2));
  r = b.Read();
  EXPECT_EQ(r.String(), "220.000 g stable");
}

TEST(Simulator, TareAnswersAndReadingsTurnNet) {
  Bench b("mtsics");
  ASSERT_TRUE(b.sim->Place(W("12.5 g")).ok());
  b.clock->Advance(std::chrono::seconds(2));
  EXPECT_EQ(Exchange(*b.sim, "T\r\n"), "T S     12.500 g\r\n");
  // Taring restarts the settling, so the display is still near 12.5 g, within the 1 g of noise.
  const Reading settling = b.Read();
  EXPECT_EQ(settling.Stability, Stability::kUnstable);
  EXPECT_LE(std::abs(settling.Value.Float64() - 12.5), 1.0);
  b.clock->Advance(std::chrono::seconds(2));
  EXPECT_EQ(b.Read().String(), "0.000 g stable");
  EXPECT_TRUE(b.drv->Tare(Context()).ok());
  EXPECT_TRUE(b.drv->Zero(Context()).ok());
  EXPECT_EQ(Exchange(*b.sim, "Z\r\n"), "Z A\r\n");

  Bench pnj("pnj");
  EXPECT_EQ(Exchange(*pnj.sim, "TT\r\n"), "A00\r\n");
  // Even taring an empty pan unsettles the display; without this wait the line could not be relied
  // on to end in the stable S.
  pnj.clock->Advance(std::chrono::seconds(2));
  EXPECT_EQ(Exchange(*pnj.sim, "O8\r\n"), "A00\r\n+   0.000 g S\r\n");
  // This dialect has no such command, so the bytes are taken without an answer.
  EXPECT_EQ(Exchange(*pnj.sim, "Z\r\n"), "");

  Bench sbi("sbi");
  EXPECT_TRUE(errors::Is(sbi.drv->Zero(Context()), kErrCommandNotSupported));
  ASSERT_TRUE(sbi.sim->Place(W("3 g")).ok());
  // SBI does not acknowledge a tare; only the later net reading shows that it worked. The tare
  // takes the real load, so 3 g tared before it settled still ends at zero.
  EXPECT_EQ(Exchange(*sbi.sim, "T\r\n"), "");
  sbi.clock->Advance(std::chrono::seconds(2));
  EXPECT_EQ(sbi.Read().String(), "0.000 g stable net");
}

TEST(Simulator, PlaceRefusesWhatItCannotHold) {
  Bench b("mtsics");
  // That is a tenth of a microgram, less than the simulator can store.
  Error fine = b.sim->Place(W("0.0001 mg"));
  EXPECT_TRUE(errors::Is(fine, kErrOutOfRange));
  EXPECT_NE(fine.Text().find("is finer than a microgram"), std::string::npos) << fine.Text();
  // A weight without a unit already fails in the conversion to milligrams.
  Error none = b.sim->Place(Weight());
  EXPECT_NE(none.Text().find("no unit to convert from"), std::string::npos) << none.Text();
  // Trailing zeros are no finer than their value.
  EXPECT_TRUE(b.sim->Place(W("1.0000 mg")).ok());
  EXPECT_TRUE(b.sim->Place(W("-2 g")).ok());
  b.clock->Advance(std::chrono::seconds(2));
  EXPECT_EQ(b.Read().Value.String(), "-2.000 g");
}

TEST(Simulator, UnitTokenConditionsAndCable) {
  Bench b("mtsics");
  // The simulator prints "oz" where the gram sign was, and the driver must refuse the line, not
  // report a wrong weight.
  b.sim->SetUnitToken("oz");
  auto r = b.drv->Read(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kErrUnsupportedUnit)) << r.error().Text();
  b.sim->SetUnitToken("");
  // The refused line must not leave the driver unusable.
  EXPECT_TRUE(b.drv->Read(Context()));

  // A busy SBI balance sends nothing, so the read runs until its limit; 300 ms keeps the test
  // short.
  Bench sbi("sbi", milliseconds(300));
  sbi.sim->ForceCondition(Condition::kBusy);
  r = sbi.drv->Read(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kErrNoData)) << r.error().Text();
  sbi.sim->ForceCondition(Condition::kOK);

  b.sim->Unplug();
  r = b.drv->Read(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kErrDisconnected)) << r.error().Text();
  // The driver's error must name the address, so that the user can tell which scale dropped out.
  EXPECT_NE(r.error().Text().find("sim://mtsics"), std::string::npos);
  auto open = b.sim->Open(Context());
  EXPECT_EQ(open.error().Text(), "scale: disconnected: the cable is unplugged");
  b.sim->Plug();
  // The same driver must recover by itself once the cable is back.
  EXPECT_TRUE(b.drv->Read(Context()));
}

TEST(Simulator, BalanceWithoutRequestSendsOnItsOwn) {
  Dialect talker = D("mtsics");
  // An empty request switches the simulator to sending unasked.
  talker.Request.clear();
  auto clock = std::make_shared<time::FakeClock>();
  auto sim = NewSimulator(talker, {WithSimulatorClock([clock] { return clock->Now(); })});
  auto tr = sim->Open(Context());
  ASSERT_TRUE(tr);
  // Ends after one line because the clock stands still while draining, so no further line falls
  // due.
  const auto drain = [&] {
    std::string out;
    char buf[64];
    for (IOResult r = (*tr)->Read(buf); r.N > 0; r = (*tr)->Read(buf)) out.append(buf, r.N);
    return out;
  };
  // The first line comes at once, as nothing has been sent before.
  EXPECT_EQ(drain(), "S S      0.000 g\r\n");
  clock->Advance(milliseconds(100));
  EXPECT_EQ(drain(), "");
  // Together 200 ms have passed, exactly the interval, which is enough.
  clock->Advance(milliseconds(100));
  EXPECT_EQ(drain(), "S S      0.000 g\r\n");
}

// The simulator and a real line carrying the same balance's answer read alike.
TEST(Simulator, ReadsLikeTheSameBalanceOnAPseudoSerialLine) {
  if (auto why = devicetest::PtySkipReason(); !why.empty()) GTEST_SKIP() << why;
  for (const char* dialect : {"mtsics", "sbi", "pnj"}) {
    Bench b(dialect);
    ASSERT_TRUE(b.sim->Place(W("42.125 g")).ok());
    // Past settling there is no noise, so the driver's read and the exchange below give the same
    // line.
    b.clock->Advance(std::chrono::seconds(2));
    const Reading simulated = b.Read();
    const std::string answer = Exchange(*b.sim, D(dialect).Request);

    auto pty = devicetest::PtyPair::Start();
    ASSERT_TRUE(pty) << pty.error().Text();
    // The transcript is split into lines, so CR and LF within the answer have to be written as
    // escapes.
    std::string escaped;
    for (char c : answer)
      escaped += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    std::string req;
    for (char c : D(dialect).Request) {
      // The SBI request begins with an escape byte, which needs the same treatment.
      req += c == '\r'     ? std::string("\\r")
             : c == '\n'   ? std::string("\\n")
             : c == '\x1b' ? std::string("\\x1b")
                           : std::string(1, c);
    }
    std::string transcript = "expect ";
    transcript += req;
    transcript += "\nsend ";
    transcript += escaped;
    transcript += "\n";
    ASSERT_TRUE((*pty)->StartResponder(transcript).ok());
    auto opener = NewSerialOpener({.Port = (*pty)->ScalePath(), .ReadTimeout = milliseconds(20)});
    // Same descriptor and dialect as the simulated driver, so only the transport differs.
    auto drv = New(b.drv->Descriptor(), D(dialect), *opener);
    ASSERT_TRUE(drv);
    auto real = (*drv)->Read(Context());
    ASSERT_TRUE(real) << dialect << ": " << real.error().Text();
    EXPECT_EQ(real->String(), simulated.String()) << dialect;
    // Comparing the raw line as well catches differences that parsing would hide, such as spacing.
    EXPECT_EQ(real->Raw, simulated.Raw) << dialect;
  }
}

}  // namespace
}  // namespace veltrano::devices::scale
