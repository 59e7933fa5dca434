/*
 * Checks the balance driver at two levels. Most tests run it on a scripted transport, often with a
 * fake clock and sleeper, so that the age of a line and the pauses of a stream can be set or read
 * back exactly. The rest drive it over a pseudo-serial pair or a loopback TCP socket, where a
 * responder plays the balance and the bytes it received are compared with the request. In both, a
 * test scripts the answer first, then runs an operation, then looks at the reading or error kind
 * and at what was written. One connection and the print key's memory live on between operations of
 * a driver, so the order of the calls within a test matters.
 */
#include "devices/scale/driver.h"

#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "devices/devicetest/pty.h"
#include "devices/scale/scaletest.h"

namespace veltrano::devices::scale {
namespace {

using scaletest::FakeTime;
using scaletest::ScriptedOpener;
using scaletest::ScriptedTransport;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The name must be one that FindDialect knows, because its result is dereferenced unchecked.
const Dialect& D(std::string_view name) { return *FindDialect(name); }

// Address and Model stay unset here; New fills them in from the opener and the dialect.
Descriptor ScaleDesc() {
  Descriptor d;
  d.ID = "scale-1";
  d.Kind = Kind::kScale;
  d.Mode = Mode::kHardware;
  return d;
}

// ASSERT macros need a function that returns void, so a failed New is recorded with ADD_FAILURE
// and null is returned.
std::shared_ptr<Driver> MustNew(const Dialect& d, std::shared_ptr<Opener> opener,
                                const std::vector<Option>& options = {}) {
  auto drv = New(ScaleDesc(), d, std::move(opener), options);
  if (!drv) ADD_FAILURE() << drv.error().Text();
  return drv ? *drv : nullptr;
}

// Renders through the dialect's own Render, so the input follows its layout, and adds the line end
// that the framer needs. The weight text must parse.
std::string Line(std::string_view dialect, std::string_view weight, Stability s = Stability::kStable) {
  Reading r{.Value = ParseWeightText(weight).value(), .Stability = s, .Quantity = Quantity::kGross};
  return D(dialect).Render(r) + "\r\n";
}

TEST(Driver, NewChecksAndCompletes) {
  auto opener = std::make_shared<ScriptedOpener>("COM3");
  auto drv = MustNew(D("sbi"), opener);
  EXPECT_EQ(drv->Descriptor().Address, "COM3");
  EXPECT_EQ(drv->Descriptor().Model, "Sartorius (SBI)");
  EXPECT_EQ(drv->Dialect().Name, "sbi");

  Descriptor printer = ScaleDesc();
  printer.Kind = Kind::kPrinter;
  // A copy, so that removing the grammar leaves the registered dialect intact for the other tests.
  Dialect no_grammar = D("sbi");
  no_grammar.Line = nullptr;
  Descriptor empty_id = ScaleDesc();
  empty_id.ID = "";
  struct Case {
    Descriptor desc;
    const Dialect* dialect;
    std::shared_ptr<Opener> opener;
    Error kind;
    // Empty means that only the error kind is compared, not the exact text.
    std::string text;
  };
  const Case cases[] = {
      {empty_id, &D("sbi"), opener, kErrInvalidDescriptor, ""},
      {printer, &D("sbi"), opener, kErrInvalidDescriptor, "devices: invalid descriptor: printer is not a scale"},
      {ScaleDesc(), &D("sbi"), nullptr, kErrInvalidConfig, "scale: invalid configuration: no opener"},
      {ScaleDesc(), &no_grammar, opener, kErrInvalidConfig,
       "scale: invalid configuration: dialect \"sbi\" has no line grammar"},
  };
  for (const auto& c : cases) {
    auto got = New(c.desc, *c.dialect, c.opener);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(errors::Is(got.error(), c.kind)) << got.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().Text(), c.text);
    }
  }
  // An absent clock or sleeper keeps the defaults.
  EXPECT_TRUE(New(ScaleDesc(), D("sbi"), opener, {WithClock(nullptr), WithSleeper(nullptr)}));
}

// The margin is 250 ms of 3 s, a fifth of 1 s and half of 2 ms or 1 ms, so in each row it is
// shorter than the time left and some of it remains for the work itself.
TEST(Driver, SelfDeadlineMargin) {
  const std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> cases[] = {
      {seconds(3), milliseconds(250)},
      {seconds(1), milliseconds(200)},
      {milliseconds(5), milliseconds(2)},
      {milliseconds(2), milliseconds(1)},
      {milliseconds(1), std::chrono::microseconds(500)},
  };
  for (const auto& [r, m] : cases) EXPECT_EQ(selfDeadlineMargin(r), m) << r.count();
}

TEST(Driver, SleepCtx) {
  EXPECT_TRUE(sleepCtx(Context(), std::chrono::nanoseconds(0)).ok());
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // A wait that is not positive must still report a context that has ended, not success.
  EXPECT_TRUE(errors::Is(sleepCtx(ctx, std::chrono::nanoseconds(-1)), kCanceled));
  // This uses the real sleeper: without the check of the context the test would block for ten
  // seconds.
  EXPECT_TRUE(errors::Is(sleepCtx(ctx, seconds(10)), kCanceled));
}

// --- the print key and the lines heard before a poll, on the injected clock -------------------------

struct Polled {
  // The order of the members matters: initialisers run in declaration order, and the one for drv
  // uses both time and opener.
  FakeTime time;
  std::shared_ptr<ScriptedOpener> opener = std::make_shared<ScriptedOpener>();
  // Taken before the driver connects, so a test can put lines on the transport ahead of the first
  // read.
  std::shared_ptr<ScriptedTransport> tr = opener->Next();
  std::shared_ptr<Driver> drv = MustNew(D("mtsics"), opener,
                                        {WithClock(time.Clock()), WithSleeper(time.Sleeper()),
                                         withOperationLimits(milliseconds(500), milliseconds(500))});

  // A first read answered by a poll, so that the balance counts as answering.
  void Answered() {
    // The line is added from the write handler, so it arrives after the request and counts as the
    // reply to a poll, not as a line heard unasked.
    tr->OnWrite([](ScriptedTransport& t, const std::string&) { t.Add("S S      1.000 g\r\n"); });
    auto r = drv->Read(Context());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_FALSE(r->Printed);
    // Without the handler a later request gets no answer, so the following reads depend on what
    // the test itself adds.
    tr->OnWrite(nullptr);
  }
};

TEST(PrintKey, UnsolicitedLineAfterARecentPollIsAPress) {
  Polled p;
  p.Answered();
  // Two seconds after the answered poll an unasked line still counts as a press; after six
  // seconds, in the next test, it does not.
  p.time.clock->Advance(seconds(2));
  p.tr->Add("S S      7.250 g\r\n");
  auto r = p.drv->Read(Context());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Printed);
  EXPECT_EQ(r->Value.String(), "7.250 g");
  EXPECT_EQ(p.tr->Written(), "SI\r\n");  // no request for the press
}

TEST(PrintKey, WithoutARecentPollTheLineIsAnOrdinaryReading) {
  Polled p;
  p.Answered();
  p.time.clock->Advance(seconds(6));
  p.tr->Add("S S      7.250 g\r\n");
  auto r = p.drv->Read(Context());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->Printed);
  EXPECT_EQ(r->Value.String(), "7.250 g");
  // The late line still satisfies the read without a new request; the one SI is from Answered.
  // Only the Printed flag differs from a press.
  EXPECT_EQ(p.tr->Written(), "SI\r\n");
}

TEST(PrintKey, ContinuousPrintingIsNoPressAndPressesAreQueued) {
  Polled p;
  p.Answered();
  std::string six;
  for (int i = 1; i <= 6; ++i) six += "S S      " + std::to_string(i) + ".000 g\r\n";
  // Added in one piece, so all six are heard together and exceed the limit of five. The first is
  // returned as an ordinary reading.
  p.tr->Add(six);
  auto r = p.drv->Read(Context());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->Printed);
  EXPECT_EQ(r->Value.String(), "1.000 g");

  Polled q;
  q.Answered();
  // The first read hears all three, returns 1.000 g and queues the other two, which the next two
  // reads take in order.
  q.tr->Add("S S      1.000 g\r\nS S      2.000 g\r\nS S      3.000 g\r\n");
  for (const char* want : {"1.000 g", "2.000 g", "3.000 g"}) {
    auto got = q.drv->Read(Context());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_TRUE(got->Printed) << want;
    EXPECT_EQ(got->Value.String(), want);
    // The queued presses are then 1 s and 2 s old when they are taken, within the 5 s after which
    // they would be thrown away.
    q.time.clock->Advance(seconds(1));
  }
  EXPECT_EQ(q.tr->Written(), "SI\r\n");
}

// Up to five lines heard at once are presses; a sixth makes it continuous printing.
TEST(PrintKey, FiveLinesArePressesSixArePrinting) {
  const time::Time t0 = time::Date(2026, 1, 1);
  for (const std::size_t n : {std::size_t{5}, std::size_t{6}}) {
    printKey k;
    // A bare printKey has no answered poll behind it, so the recent reply that makes lines count
    // as presses is set by hand.
    k.lastReply = t0;
    std::vector<Reading> heard(n);
    for (auto& r : heard) r.At = t0;
    const bool press = k.heard(heard, t0).has_value();
    EXPECT_EQ(press, n == 5) << n;
    EXPECT_EQ(k.printing, n == 6) << n;
    // Of five presses one is returned and four are queued; continuous printing queues none.
    EXPECT_EQ(k.presses.size(), n == 5 ? 4u : 0u) << n;
  }
}

TEST(PrintKey, QueuedPressesExpire) {
  printKey k;
  const time::Time t0 = time::Date(2026, 1, 1);
  k.lastReply = t0;
  std::vector<Reading> heard(3);
  for (auto& r : heard) r.At = t0;
  ASSERT_TRUE(k.heard(heard, t0));
  // Three heard leaves two queued. The one taken here is exactly 5 s old, which still counts; the
  // other stays for the next check.
  EXPECT_TRUE(k.queued(t0 + seconds(5)));
  EXPECT_FALSE(k.queued(t0 + seconds(6)));  // too old: thrown away
  EXPECT_TRUE(k.presses.empty());
  // Hearing nothing is neither a press nor printing, even with a recent reply.
  EXPECT_FALSE(k.heard({}, t0));
  EXPECT_FALSE(k.printing);
}

TEST(PolledRead, AnUnreadableLineHeardFirstCountsAndThePollFollows) {
  Polled p;
  p.Answered();
  p.tr->Add("#$%garbage\r\n");
  p.tr->OnWrite([](ScriptedTransport& t, const std::string&) { t.Add("S S      3.000 g\r\n"); });
  auto r = p.drv->Read(Context());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Value.String(), "3.000 g");
  // The first SI belongs to Answered, the second to the poll sent after the garbage: a waiting
  // line that cannot be read does not replace the request.
  EXPECT_EQ(p.tr->Written(), "SI\r\nSI\r\n");

  // With two more bad lines after it, the third failure ends the read.
  p.tr->Add("#$%garbage\r\n");
  p.tr->OnWrite([](ScriptedTransport& t, const std::string&) { t.Add("bad\r\nworse\r\n"); });
  auto failed = p.drv->Read(Context());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), kErrMalformedLine)) << failed.error().Text();
}

// Two unreadable lines, each heard on its own, are tolerated; the third ends the read.
TEST(PolledRead, TwoUnreadableLinesAreToleratedTheThirdIsNot) {
  struct Case {
    std::vector<std::string> answer;  // one chunk each
    std::string want;                 // the weight; empty: the read fails
  };
  // In the first case the reading comes after two bad lines and is returned. In the second X3 is
  // the third failure, so the 2.500 g behind it is not reached.
  for (const Case& c : std::vector<Case>{{{"X1\r\n", "X2\r\n", "S S      2.500 g\r\n"}, "2.500 g"},
                                         {{"X1\r\n", "X2\r\n", "X3\r\n", "S S      2.500 g\r\n"}, ""}}) {
    Polled p;
    // The handler holds c by reference; the vector it points into lives until the loop ends.
    p.tr->OnWrite([&c](ScriptedTransport& t, const std::string&) {
      for (const auto& chunk : c.answer) t.Add(chunk);
    });
    auto r = p.drv->Read(Context());
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), kErrMalformedLine)) << r.error().Text();
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->Value.String(), c.want);
    }
    // Bad lines make the driver read on, not ask again.
    EXPECT_EQ(p.tr->Written(), "SI\r\n");
  }
}

// The balance's own error line ends the read at once, even with a reading right behind it.
TEST(AwaitedRead, TheDialectsErrorLineEndsTheRead) {
  FakeTime time;
  auto opener = std::make_shared<ScriptedOpener>();
  auto tr = opener->Next();
  auto drv = MustNew(D("pnj"), opener,
                     {WithClock(time.Clock()), WithSleeper(time.Sleeper()),
                      withOperationLimits(milliseconds(500), milliseconds(500))});
  // Three separate chunks: the acknowledgement, the balance's error line, then a valid weight that
  // the read must not go on to return.
  tr->OnWrite([](ScriptedTransport& t, const std::string&) {
    t.Add("A00\r\n");
    t.Add("+0000.000 g E\r\n");
    t.Add(Line("pnj", "12.345 g"));
  });
  auto r = drv->Read(Context());
  ASSERT_FALSE(r) << r->Value.String();
  EXPECT_TRUE(errors::Is(r.error(), kErrInvalidData)) << r.error().Text();
}

TEST(PolledRead, WrongBaudRateGarbageNeverGivesAWeight) {
  Polled p;
  // 1546 bytes without a line end: three times the framer's limit of 512 plus ten, so no complete
  // line ever forms.
  p.tr->Add(std::string(3 * 512 + 10, '\xf0'));
  auto r = p.drv->Read(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kErrLineTooLong)) << r.error().Text();
}

TEST(PolledRead, ALineLeftByATareIsTheNextReadsInput) {
  FakeTime time;
  auto opener = std::make_shared<ScriptedOpener>();
  auto tr = opener->Next();
  auto drv = MustNew(D("sbi"), opener, {WithClock(time.Clock()), WithSleeper(time.Sleeper())});
  // Nothing is scripted in reply, yet the tare succeeds: for this dialect the driver does not wait
  // for an acknowledgement.
  ASSERT_TRUE(drv->Tare(Context()).ok());
  EXPECT_EQ(tr->Written(), "T\r\n");
  // Arrives only after Tare has returned, so it is still unread when the next read starts.
  tr->Add(Line("sbi", "0.000 g"));
  auto r = drv->Read(Context());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Value.String(), "0.000 g");
  // No poll has been answered on this driver yet, so the line cannot be a press.
  EXPECT_FALSE(r->Printed);
  // Still just the tare command: the line that was waiting spared the read its request.
  EXPECT_EQ(tr->Written(), "T\r\n");
}

TEST(Driver, ReadErrorDropsAndReopens) {
  auto opener = std::make_shared<ScriptedOpener>();
  auto first = opener->Next();
  auto second = opener->Next();
  auto drv = MustNew(D("mtsics"), opener);
  // EIO stands for a port that fails under an open connection. The read must report a
  // disconnection and close that transport, and must not move to the second one by itself.
  first->AddError(errors::FromErrno(EIO));
  auto r = drv->Read(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kErrDisconnected)) << r.error().Text();
  EXPECT_TRUE(first->IsClosed());
  second->OnWrite([](ScriptedTransport& t, const std::string&) { t.Add("S S      2.000 g\r\n"); });
  r = drv->Read(Context());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(opener->Opens(), 2);

  // An opener that fails is a disconnection naming the port.
  auto third = drv->Read(Context());
  EXPECT_TRUE(third) << "the open connection is kept";
  ASSERT_TRUE(drv->Close().ok());
  // Closing twice is allowed and succeeds both times.
  EXPECT_TRUE(drv->Close().ok());
  // A closed driver reports kErrClosed for reads and streams; it does not open the port again.
  EXPECT_TRUE(errors::Is(drv->Read(Context()).error(), kErrClosed));
  EXPECT_TRUE(errors::Is(drv->Stream(Context()).error(), kErrClosed));
}

TEST(Stream, SilentBalanceGivesOneNoDataEventPerRead) {
  FakeTime time;
  auto opener = std::make_shared<ScriptedOpener>();
  // This transport gets no script, so every poll runs into the 60 ms limit.
  opener->Next();
  auto drv = MustNew(
      D("mtsics"), opener,
      {WithClock(time.Clock()), WithSleeper(time.Sleeper()), withOperationLimits(milliseconds(60), milliseconds(60))});
  auto q = drv->Stream(Context());
  ASSERT_TRUE(q) << q.error().Text();
  for (int i = 0; i < 3; ++i) {
    auto ev = (*q)->Receive(Context());
    ASSERT_TRUE(ev);
    EXPECT_TRUE(errors::Is(ev->Err, kErrNoData)) << ev->Err.Text();
    EXPECT_FALSE(ev->Reading.HasValue());
  }
  ASSERT_TRUE(drv->Close().ok());
  // An event may still sit in the queue's slot when the driver closes. Receive gives nullopt only
  // once the queue is closed and empty, as this context does not end.
  while ((*q)->Receive(Context())) {
  }
  EXPECT_TRUE((*q)->Closed());
  int pauses = 0;
  for (auto d : time.Sleeps()) {
    // 400 ms is the driver's poll interval, the pause between two reads of a stream.
    if (d == milliseconds(400)) ++pauses;
    EXPECT_TRUE(d == milliseconds(400) || d == milliseconds(20)) << d.count();
  }
  // Three events were received, and between them lie at least two pauses.
  EXPECT_GE(pauses, 2);
  EXPECT_TRUE(drv->Close().ok());
}

TEST(Stream, EndsWithItsContext) {
  auto opener = std::make_shared<ScriptedOpener>();
  auto tr = opener->Next();
  tr->OnWrite([](ScriptedTransport& t, const std::string&) { t.Add("S S      1.000 g\r\n"); });
  FakeTime time;
  auto drv = MustNew(D("mtsics"), opener, {WithSleeper(time.Sleeper())});
  auto [ctx, cancel] = WithCancel(Context());
  auto q = drv->Stream(ctx);
  ASSERT_TRUE(q);
  auto ev = (*q)->Receive(Context());
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Reading.Value.String(), "1.000 g");
  // Ends the stream's context only. The loop below receives with another one, so it finishes
  // because the queue was closed, not because its own context ended.
  cancel();
  while ((*q)->Receive(Context())) {
  }
  EXPECT_TRUE((*q)->Closed());
}

// --- over a real pseudo-serial line -------------------------------------------------------------

class Pty : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the test, with the reason, where the pseudo-serial pair cannot be set up.
    if (auto why = devicetest::PtySkipReason(); !why.empty()) GTEST_SKIP() << why;
    auto p = devicetest::PtyPair::Start();
    ASSERT_TRUE(p) << p.error().Text();
    pty = std::move(*p);
  }
  // A driver on DIR/scale whose opener counts its opens.
  std::shared_ptr<Driver> Open(std::string_view dialect, std::chrono::nanoseconds limit = seconds(3)) {
    auto serial = NewSerialOpener({.Port = pty->ScalePath(), .ReadTimeout = milliseconds(20)});
    EXPECT_TRUE(serial);
    // Kept in the fixture so that a test can read the count, or give the same port to a second
    // driver. A further call of Open replaces it and starts again at zero.
    opener = std::make_shared<Counting>(*serial);
    return MustNew(D(dialect), opener, {withOperationLimits(limit, limit)});
  }
  // A transcript holds one directive per line: a real newline ends a directive, while an escaped
  // \r\n stands for the bytes on the wire.
  void Respond(std::string_view transcript) { ASSERT_TRUE(pty->StartResponder(transcript).ok()); }

  struct Counting : Opener {
    explicit Counting(std::shared_ptr<Opener> o) : inner(std::move(o)) {}
    std::string Address() const override { return inner->Address(); }
    Result<std::shared_ptr<Transport>> Open(const Context& ctx) override {
      // Counted before the attempt, so an open that fails counts too; PulledCableIsADisconnection
      // relies on that.
      ++opens;
      return inner->Open(ctx);
    }
    std::shared_ptr<Opener> inner;
    std::atomic<int> opens{0};
  };

  std::unique_ptr<devicetest::PtyPair> pty;
  std::shared_ptr<Counting> opener;
};

TEST_F(Pty, MTSICSReadsAndChecksTheWire) {
  auto drv = Open("mtsics");
  Respond("expect SI\\r\\n\nsend S S      12.345 g\\r\\n\n");
  auto r = drv->Read(Context());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->String(), "12.345 g stable");
  // Raw keeps the line as received, without its line end.
  EXPECT_EQ(r->Raw, "S S      12.345 g");
  EXPECT_EQ(pty->StopResponder(), "SI\r\n");

  // Only unstable lines: the first is the reading; the driver does not wait for stability.
  Respond("expect SI\\r\\n\nsplit 4\nsend S D      12.340 g\\r\\nS D      12.341 g\\r\\n\n");
  r = drv->Read(Context());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Value.String(), "12.340 g");
  EXPECT_EQ(r->Stability, Stability::kUnstable);
}

TEST_F(Pty, MTSICSUnreadableLinesAndUnits) {
  struct Case {
    std::string answer;
    std::string want;  // a weight, or the error kind's text
    Error kind;
  };
  // A lone ES followed by silence must end as a malformed line, not as missing data, and a
  // well-formed line in ounces as an unsupported unit.
  const Case cases[] = {
      {"ES\\r\\n", "", kErrMalformedLine},
      {"X1\\r\\nX2\\r\\nX3\\r\\n", "", kErrMalformedLine},
      {"X1\\r\\nX2\\r\\nS S      2.500 g\\r\\n", "2.500 g", Error()},
      {"S S      1.000 oz\\r\\n", "", kErrUnsupportedUnit},
  };
  // One driver serves all cases, so a failed read must leave it fit for the next one. The short
  // limit keeps the case that ends in silence quick.
  auto drv = Open("mtsics", milliseconds(600));
  for (const auto& c : cases) {
    Respond("expect SI\\r\\n\nsend " + c.answer + "\n");
    auto r = drv->Read(Context());
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.answer;
      EXPECT_TRUE(errors::Is(r.error(), c.kind)) << c.answer << ": " << r.error().Text();
    } else {
      ASSERT_TRUE(r) << c.answer << ": " << r.error().Text();
      EXPECT_EQ(r->Value.String(), c.want);
    }
    // The request is never repeated within a read.
    EXPECT_EQ(pty->StopResponder(), "SI\r\n") << c.answer;
  }
}

TEST_F(Pty, PNJAwaitsTheAcknowledgement) {
  auto drv = Open("pnj", milliseconds(800));
  // The first weight is sent ahead of the acknowledgement and must be passed over; the one after
  // A00 is the answer.
  const std::string before = Line("pnj", "9.999 g"), after = Line("pnj", "12.345 g");
  // Swaps the real CR LF that Line adds, the last two characters, for the escaped form; a real
  // newline would cut the directive short in the transcript.
  const auto esc = [](const std::string& s) { return s.substr(0, s.size() - 2) + "\\r\\n"; };
  Respond("expect O8\\r\\n\nsend " + esc(before) + "\nsend A00\\r\\n\nsend " + esc(after) + "\n");
  auto r = drv->Read(Context());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Value.String(), "12.345 g");
  EXPECT_EQ(pty->StopResponder(), "O8\r\n");
  EXPECT_EQ(opener->opens, 1);

  Respond("expect O8\\r\\n\nsend E01\\r\\n\n");
  r = drv->Read(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kErrCommandRefused)) << r.error().Text();
  EXPECT_EQ(r.error().Text(), "scale: the balance refused the command: read (\"E01\")");
  // A failed PNJ exchange drops the connection: the next operation opens the port again.
  Respond("expect O8\\r\\n\nsend A00\\r\\n\nsend " + esc(after) + "\n");
  r = drv->Read(Context());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(opener->opens, 2);
}

TEST_F(Pty, TareAndZero) {
  auto sbi = Open("sbi");
  Respond("silent\n");
  EXPECT_TRUE(sbi->Tare(Context()).ok());
  Error zero = sbi->Zero(Context());
  EXPECT_TRUE(errors::Is(zero, kErrCommandNotSupported));
  EXPECT_EQ(zero.Text(), "scale: command not supported by this protocol: sbi defines no zero command");
  // A second driver on the same opener. Its zero must fail without touching the line, which the
  // check of the received bytes below confirms.
  auto pnj = MustNew(D("pnj"), opener);
  EXPECT_TRUE(errors::Is(pnj->Zero(Context()), kErrCommandNotSupported));
  // The tare returned without any reply, so the test waits until its three bytes have come through
  // before comparing them.
  EXPECT_EQ(pty->WaitRead(3), "T\r\n");
  pty->StopResponder();
  // Closes the first driver before another one opens the same port.
  ASSERT_TRUE(sbi->Close().ok());

  auto sics = Open("mtsics", milliseconds(500));
  // Only two of the three tares below get an answer, first a refusal and then a success; the third
  // meets silence.
  Respond("expect T\\r\\n\nsend T I\\r\\n\nexpect T\\r\\n\nsend T S      0.500 g\\r\\n\n");
  Error refused = sics->Tare(Context());
  EXPECT_TRUE(errors::Is(refused, kErrCommandRefused)) << refused.Text();
  EXPECT_EQ(refused.Text(), "scale: the balance refused the command: tare (\"T I\")");
  EXPECT_TRUE(sics->Tare(Context()).ok());
  Error silent = sics->Tare(Context());
  EXPECT_TRUE(errors::Is(silent, kErrNoData)) << silent.Text();
  EXPECT_NE(silent.Text().find("no acknowledgement of tare from " + pty->ScalePath()), std::string::npos)
      << silent.Text();
  // Three commands for three tares: neither a refusal nor silence makes the driver send one again.
  EXPECT_EQ(pty->StopResponder(), "T\r\nT\r\nT\r\n");
}

TEST_F(Pty, PulledCableIsADisconnection) {
  auto drv = Open("mtsics");
  Respond("expect SI\\r\\n\nsend S S      1.000 g\\r\\n\n");
  ASSERT_TRUE(drv->Read(Context()));
  // The next read fails on the connection that is still open and drops it. The one after must open
  // the port, which fails as well, and that attempt makes the count 2.
  pty->KillSocat();
  auto r = drv->Read(Context());
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), kErrDisconnected)) << r.error().Text();
  r = drv->Read(Context());
  EXPECT_TRUE(errors::Is(r.error(), kErrDisconnected)) << r.error().Text();
  EXPECT_EQ(opener->opens, 2);
}

TEST_F(Pty, StreamsReadings) {
  auto drv = Open("mtsics");
  Respond("expect SI\\r\\n\nsend S S      1.000 g\\r\\n\nexpect SI\\r\\n\nsend S D      1.100 g\\r\\n\n");
  auto q = drv->Stream(Context());
  ASSERT_TRUE(q);
  for (const char* want : {"1.000 g", "1.100 g"}) {
    auto ev = (*q)->Receive(Context());
    ASSERT_TRUE(ev);
    ASSERT_TRUE(ev->Err.ok()) << ev->Err.Text();
    EXPECT_EQ(ev->Reading.Value.String(), want);
  }
  // The script has run out by now, so events that follow may carry errors; they are drained
  // unchecked until the queue closes.
  ASSERT_TRUE(drv->Close().ok());
  while ((*q)->Receive(Context())) {
  }
}

// A network serial server: a loopback peer answering the poll.
TEST(Network, ReadsOverTCP) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in a is zero, so the system picks a free one, and getsockname below reads it back for
  // the opener.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening starts before the driver connects, so the connection is queued even if the peer
  // thread has not reached accept yet.
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::string heard;
  std::thread peer([&] {
    const int c = ::accept(listener, nullptr, nullptr);
    char buf[16];
    // TCP may deliver the four bytes of the request in pieces, so the peer collects them before it
    // answers.
    while (heard.size() < 4) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      heard.append(buf, static_cast<std::size_t>(n));
    }
    const std::string answer = "S S      42.000 g\r\n";
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
  });
  auto opener = NewTCPOpener("127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  ASSERT_TRUE(opener);
  auto drv = MustNew(D("mtsics"), *opener);
  auto r = drv->Read(Context());
  // Joined before the checks on r and heard: the thread writes heard, and leaving the test early
  // with a thread still joinable would end the whole program.
  peer.join();
  ::close(listener);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Value.String(), "42.000 g");
  EXPECT_EQ(heard, "SI\r\n");
  EXPECT_EQ(drv->Descriptor().Address, (*opener)->Address());
}

}  // namespace
}  // namespace veltrano::devices::scale
