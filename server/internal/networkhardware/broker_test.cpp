/*
 * Checks the broker's handle from poll to acknowledgement, with a fake clock and a poll limit that
 * the tests control. The fixture queues commands through the submitter, and the tests then act as
 * one of two devices through Bound and look at the broker's own fields. Some tests set entry or
 * broker fields by hand to reach a state directly. The two that need a waiting poll run it on
 * another thread and use the entered event to know that it has started.
 */
#include "server/internal/networkhardware/broker.h"

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "server/internal/networkhardware/rig_test.h"

namespace veltrano::networkhardware {
namespace {

using std::chrono::milliseconds;
using testing::fakeNow;
using testing::submitter;

// Same tenant, different device, so a refusal between the two comes from comparing the whole
// binding.
const Binding kA{"pharmacy-1", "device-a", "instance-a", "00000000000000000000000000000001"};
const Binding kB{"pharmacy-1", "device-b", "instance-b", "00000000000000000000000000000002"};

// Writes n right-aligned over zeros and keeps the length: idOf(99) ends in 99. Decimal digits are
// also hex digits, so the id stays well formed.
std::string idOf(int n) {
  std::string id = "00000000000000000000000000000000";
  const std::string digits = std::to_string(n);
  id.replace(id.size() - digits.size(), digits.size(), digits);
  return id;
}

Limits limitsOf(int documentBytes) {
  Limits l;
  l.DocumentBytes = documentBytes;
  return l;
}

// Members are built in declaration order: the broker needs clock, and sub needs the broker, so
// clock must stay first and sub after broker.
class BrokerTest : public ::testing::Test {
 protected:
  BrokerTest() : broker(std::make_shared<Broker>(limitsOf(1024), clock)), sub{*broker} {
    // The poll's time limit as a context the test ends; entered is set once a poll has reached it.
    broker->pollLimit = [this](const Context& ctx, Clock::duration limit) {
      // With expireAtOnce the context is already cancelled when Poll gets it. Poll scans before it
      // waits, so it still finds a waiting command and otherwise returns empty without a 20 second
      // delay.
      pollLimits.push_back(limit);
      auto [limited, cancel] = WithCancel(ctx);
      if (expireAtOnce) cancel();
      // Poll takes its slot in polls before it asks for the limit, so once this is set the device
      // counts as polling.
      entered.Set();
      return std::pair<Context, CancelFunc>{limited, cancel};
    };
  }

  // The owner is looked up at each call, so a change to owners also affects handles made earlier.
  // Kinds not listed belong to station-1, the default owner in queue; an empty text means no owner
  // was found.
  Bound bound(const Binding& b) {
    return Bound(broker, b, [this](const Context&, std::string_view kind) {
      auto it = owners.find(std::string(kind));
      return it == owners.end() ? std::pair<std::string, bool>{"station-1", true}
                                : std::pair<std::string, bool>{it->second, !it->second.empty()};
    });
  }

  // A print command carries a small document and a sniff command the request that Ack later
  // compares with the result. Other kinds have only the notice.
  Command commandOf(std::string_view kind, int n) {
    Command c;
    c.Notice = {clock().Add(std::chrono::minutes(1)), idOf(n), "fedcba9876543210fedcba9876543210", std::string(kind),
                "pharmacy-1"};
    if (kind == kKindPrint) {
      PrintJob job;
      job.Document = {"label.pdf", "application/pdf", {1, 2, 3}};
      c.Job = job;
    }
    if (kind == kKindScaleSniff) c.Commission = scalecommission::Request{"sniff", "/dev/ttyUSB0", false, ""};
    return c;
  }

  // The claim window is 30 seconds and the command lives for a minute. Advancing the clock by 30
  // seconds therefore ends claiming only, and by a minute ends acknowledging as well.
  entry& queue(const Binding& b, std::string_view kind, int n, std::string owner = "station-1") {
    return sub.submit(b, std::move(owner), commandOf(kind, n), clock().Add(std::chrono::minutes(1)),
                      clock().Add(std::chrono::seconds(30)));
  }

  fakeNow clock;
  std::shared_ptr<Broker> broker;
  submitter sub;
  std::map<std::string, std::string> owners;
  std::vector<Clock::duration> pollLimits;
  bool expireAtOnce = true;
  sync::Event entered;
};

// Each of the first three commands fails a different condition of the scan, so the empty answer
// shows that each condition counts by itself.
TEST_F(BrokerTest, PollAnnouncesOnlyWhatThisDeviceMayClaim) {
  queue(kB, kKindPrinters, 1);               // another device
  queue(kA, kKindPrinters, 2, "station-2");  // another owner
  entry& late = queue(kA, kKindPrinters, 3);
  late.claimUntil = clock().Add(-std::chrono::seconds(1));  // past its claim time
  auto nothing = bound(kA).Poll(Context());
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->ID.empty());
  ASSERT_EQ(pollLimits.size(), 1u);
  EXPECT_EQ(pollLimits[0], std::chrono::seconds(20));

  entry& mine = queue(kA, kKindPrint, 4);
  auto found = bound(kA).Poll(Context());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, mine.notice);
  // The slot is given back even when Poll returns from inside its scan.
  EXPECT_TRUE(broker->polls.empty());

  // Poll asks for the owner of the printers kind only. It is refused here although the print
  // command is still waiting.
  owners[std::string(kKindPrinters)] = "";
  auto denied = bound(kA).Poll(Context());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), kErrDenied);
}

// The first poll must still be waiting when the second starts, so expiry is switched off and the
// test ends it through the caller's context.
TEST_F(BrokerTest, OnePollPerDeviceAndAtMost64) {
  expireAtOnce = false;
  auto [caller, stop] = WithCancel(Context());
  auto first = std::async(std::launch::async, [&, ctx = caller] { return bound(kA).Poll(ctx); });
  ASSERT_FALSE(entered.Wait(Context()));
  auto second = bound(kA).Poll(Context());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kErrUnavailable);
  // The caller's context ends the waiting poll: an empty notice, no error.
  stop();
  auto ended = first.get();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->ID.empty());

  // The first poll has returned and freed its slot, and none of these bindings equals kA. The
  // refusal below therefore comes from the count of 64 alone.
  sub.locked([&] {
    for (int i = 0; i < 64; ++i) broker->polls.insert(Binding{"pharmacy-1", "d" + std::to_string(i), "i", "g"});
    return 0;
  });
  auto full = bound(kA).Poll(Context());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), kErrUnavailable);
}

// Two things could wake a poller of device A while device B finishes: the end of a reading and the
// end of a transfer. Only the second may do so.
TEST_F(BrokerTest, ReleaseClaimWakesPollersAndTheEndOfAnAckReadingDoesNot) {
  expireAtOnce = false;
  entry& other = queue(kB, kKindPrinters, 1);
  auto b = bound(kB);
  ASSERT_TRUE(b.Claim(Context(), other.notice.ID));
  auto [limit, end] = *b.BeginAck(Context(), other.notice.ID);

  auto [caller, stop] = WithCancel(Context());
  auto poll = std::async(std::launch::async, [&, ctx = caller] { return bound(kA).Poll(ctx); });
  // Entered is set before the first scan, so the poll may find the new command there or after the
  // wake. The checks on the copied event are what tell the two ends apart.
  ASSERT_FALSE(entered.Wait(Context()));
  // A command for A arrives without a wake of its own.
  Command c = commandOf(kKindPrinters, 2);
  sub.locked([&] {
    auto e = std::make_shared<entry>();
    e->notice = c.Notice;
    e->binding = kA;
    e->owner = "station-1";
    e->until = clock().Add(std::chrono::minutes(1));
    e->claimUntil = e->until;
    e->command = c;
    e->reservation = std::make_shared<reservation>();
    broker->entries[c.Notice.ID] = e;
    return 0;
  });
  // A copy sees the same signal as the original. wake sets this one before replacing it, so IsSet
  // tells whether a wake has happened since.
  const sync::Event before = sub.locked([&] { return broker->changed; });
  end();
  EXPECT_FALSE(before.IsSet());
  b.ReleaseClaim(other.notice.ID);
  EXPECT_TRUE(before.IsSet());
  auto found = poll.get();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, c.Notice.ID);
  stop();
}

// One call names a command that was never claimed, the other an unknown id. Both return before the
// wake.
TEST_F(BrokerTest, ReleaseClaimOfACommandNotInTransferChangesNothing) {
  entry& e = queue(kA, kKindPrinters, 1);
  const sync::Event before = sub.locked([&] { return broker->changed; });
  bound(kA).ReleaseClaim(e.notice.ID);
  bound(kA).ReleaseClaim(idOf(99));
  EXPECT_FALSE(before.IsSet());
  EXPECT_EQ(e.state, kStateQueued);
}

TEST_F(BrokerTest, ClaimHandsOverOnceToItsOwnDevice) {
  entry& e = queue(kA, kKindPrint, 1);
  // That is 1999.9 ms. The conversion in Claim drops the fraction, so 1999 is expected below.
  e.until = clock().Add(std::chrono::microseconds(1999900));
  EXPECT_EQ(bound(kB).Claim(Context(), e.notice.ID).error(), kErrDenied);
  owners[std::string(kKindPrint)] = "station-2";
  EXPECT_EQ(bound(kA).Claim(Context(), e.notice.ID).error(), kErrDenied);
  owners.clear();
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(bound(kA).Claim(ended, e.notice.ID).error(), kErrDenied);
  // Wrong device, wrong owner and an ended context each left the command queued, which is why the
  // next claim can succeed.
  EXPECT_EQ(e.state, kStateQueued);

  auto c = bound(kA).Claim(Context(), e.notice.ID);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->RemainingMillis, 1999);
  EXPECT_EQ(c->Job->Document.Bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  c->Job->Document.Bytes.assign(3, 0);  // the caller's copy only
  EXPECT_EQ(e.command.Job->Document.Bytes, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(e.state, kStateClaimed);
  EXPECT_TRUE(e.transfer);
  EXPECT_EQ(bound(kA).Claim(Context(), e.notice.ID).error(), kErrDenied);

  // The clock stops exactly at claimUntil, which already counts as too late, while until is still
  // 30 seconds away.
  entry& late = queue(kA, kKindPrinters, 2);
  clock.advance(std::chrono::seconds(30));  // claimUntil reached
  EXPECT_EQ(bound(kA).Claim(Context(), late.notice.ID).error(), kErrDenied);
  EXPECT_EQ(bound(kA).Claim(Context(), idOf(99)).error(), kErrDenied);
}

// The first half ends the command during a transfer, the second during an acknowledgement reading.
// Each time the counters must hold until the later of the two ends.
TEST_F(BrokerTest, ReservationIsReleasedByWhicheverEndsLast) {
  entry& e = queue(kA, kKindPrint, 1);
  auto a = bound(kA);
  ASSERT_TRUE(a.Claim(Context(), e.notice.ID));
  sub.end(e);  // ended while the frame is still being written
  EXPECT_FALSE(e.reservation->released);
  EXPECT_EQ(broker->prints, 1);
  a.ReleaseClaim(e.notice.ID);
  EXPECT_TRUE(e.reservation->released);
  EXPECT_EQ(broker->prints, 0);
  EXPECT_EQ(broker->reserved, 0);
  EXPECT_TRUE(broker->devices.empty());

  entry& f = queue(kA, kKindPrinters, 2);
  ASSERT_TRUE(a.Claim(Context(), f.notice.ID));
  a.ReleaseClaim(f.notice.ID);
  auto [limit, end] = *a.BeginAck(Context(), f.notice.ID);
  EXPECT_EQ(limit, 4194304);
  EXPECT_EQ(broker->acks, 1);
  sub.end(f);
  EXPECT_FALSE(f.reservation->released);
  end();
  // Without the shared flag this second call would take acks to -1.
  end();  // runs once
  EXPECT_EQ(broker->acks, 0);
  EXPECT_TRUE(f.reservation->released);
  EXPECT_EQ(broker->inventories, 0);
}

// Each refusal changes one condition and leaves the state otherwise admissible, so fields set by
// hand are put back before the next check.
TEST_F(BrokerTest, BeginAckRefusals) {
  auto a = bound(kA);
  entry& queued = queue(kA, kKindPrint, 1);
  EXPECT_EQ(a.BeginAck(Context(), queued.notice.ID).error(), kErrDenied);

  entry& printers = queue(kA, kKindPrinters, 2);
  ASSERT_TRUE(a.Claim(Context(), printers.notice.ID));
  std::string upper = printers.notice.ID;
  upper.back() = 'A';
  EXPECT_EQ(a.BeginAck(Context(), upper).error(), kErrDenied);
  EXPECT_EQ(bound(kB).BeginAck(Context(), printers.notice.ID).error(), kErrDenied);
  printers.retired = true;
  EXPECT_EQ(a.BeginAck(Context(), printers.notice.ID).error(), kErrDenied);

  entry& print = queue(kA, kKindPrint, 3);
  ASSERT_TRUE(a.Claim(Context(), print.notice.ID));
  // Retiring blocks the printers kind above but not print, which has no large limit and gets the
  // default of 16384 bytes.
  print.retired = true;
  auto admitted = a.BeginAck(Context(), print.notice.ID);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->first, 16384);
  EXPECT_EQ(a.BeginAck(Context(), print.notice.ID).error(), kErrDenied);  // already reading
  admitted->second();

  broker->acks = 16;
  EXPECT_EQ(a.BeginAck(Context(), print.notice.ID).error(), kErrDenied);
  broker->acks = 0;
  // At exactly until the command has expired. Resetting acks first leaves the clock as the only
  // reason for the refusal.
  clock.advance(std::chrono::minutes(1));
  EXPECT_EQ(a.BeginAck(Context(), print.notice.ID).error(), kErrDenied);
}

TEST_F(BrokerTest, AckRecordsOneResult) {
  auto a = bound(kA);
  entry& e = queue(kA, kKindPrint, 1);
  ASSERT_TRUE(a.Claim(Context(), e.notice.ID));
  // Both printed and pending are valid but encode differently, so they stand for a true repeat and
  // a conflicting one. The third sets two flags at once and fails validation.
  Result printed;
  printed.Dispatch = printing::Dispatch{true, false, false};
  Result pending;
  pending.Dispatch = printing::Dispatch{false, true, false};
  Result invalid;
  invalid.Dispatch = printing::Dispatch{true, true, false};

  EXPECT_EQ(a.Ack(Context(), e.notice.ID, invalid), kErrDenied);
  EXPECT_EQ(bound(kB).Ack(Context(), e.notice.ID, printed), kErrDenied);
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  // An ended context reports its own error, not a denial, and is checked before the entry is
  // looked up.
  EXPECT_EQ(a.Ack(ended, e.notice.ID, printed), kCanceled);
  EXPECT_EQ(e.state, kStateClaimed);

  EXPECT_FALSE(a.Ack(Context(), e.notice.ID, printed));
  EXPECT_EQ(e.state, kStateCompleted);
  EXPECT_EQ(e.result, printed);
  EXPECT_TRUE(e.done.IsSet());
  EXPECT_FALSE(a.Ack(Context(), e.notice.ID, printed));
  EXPECT_EQ(a.Ack(Context(), e.notice.ID, pending), kErrDenied);
  EXPECT_EQ(e.result, printed);

  entry& unknown = queue(kA, kKindPrint, 2);
  ASSERT_TRUE(a.Claim(Context(), unknown.notice.ID));
  // In this state the first result only fixes the digest: the entry becomes finished, result stays
  // empty and done is not fired. Later calls are still compared with that digest.
  unknown.state = kStateUnknown;
  EXPECT_FALSE(a.Ack(Context(), unknown.notice.ID, pending));
  EXPECT_EQ(unknown.state, kStateFinished);
  EXPECT_EQ(unknown.result, Result{});
  EXPECT_FALSE(unknown.done.IsSet());
  EXPECT_FALSE(a.Ack(Context(), unknown.notice.ID, pending));
  EXPECT_EQ(a.Ack(Context(), unknown.notice.ID, printed), kErrDenied);

  entry& late = queue(kA, kKindPrint, 3);
  ASSERT_TRUE(a.Claim(Context(), late.notice.ID));
  clock.advance(std::chrono::minutes(1));
  EXPECT_EQ(a.Ack(Context(), late.notice.ID, printed), kErrDenied);
}

// The queued request names ttyUSB0. A result for ttyUSB1 is valid in itself, as the ValidResult
// check shows, so its refusal comes from the comparison with the request.
TEST_F(BrokerTest, CommissioningResultRepeatsItsRequest) {
  auto a = bound(kA);
  entry& e = queue(kA, kKindScaleSniff, 1);
  ASSERT_TRUE(a.Claim(Context(), e.notice.ID));
  scalecommission::Report report;
  report.Port = "/dev/ttyUSB1";
  report.Outcome = "silent";
  Result other;
  other.Commission = scalecommission::Result{};
  // The cast assigns just the request part of the result, the same part that Ack compares.
  static_cast<scalecommission::Request&>(*other.Commission) = {"sniff", "/dev/ttyUSB1", false, ""};
  other.Commission->Report = report;
  ASSERT_TRUE(ValidResult(kKindScaleSniff, other));
  EXPECT_EQ(a.Ack(Context(), e.notice.ID, other), kErrDenied);
  Result same = other;
  same.Commission->Port = "/dev/ttyUSB0";
  same.Commission->Report->Port = "/dev/ttyUSB0";
  EXPECT_FALSE(a.Ack(Context(), e.notice.ID, same));
  EXPECT_EQ(e.state, kStateCompleted);
}

}  // namespace
}  // namespace veltrano::networkhardware
