/*
 * Drives Dial with scripted connect functions and real timing, then ConnectTCP with a loopback
 * listener. ScriptedConnect hands out socket pairs and keeps the far ends, so a test can tell
 * whether Dial or its closer has closed a connection. In the Dial tests the script is declared
 * before the LoserCloser and so destroyed after it; the closer's destructor waits for outstanding
 * attempts, which still use the script.
 */
#include "server/internal/platform/transport/dial.h"

#include <atomic>
#include <map>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server/internal/platform/transport/transport.h"

namespace veltrano::transport::internal {
namespace {

using namespace std::chrono_literals;

// A connect function that behaves per address as a script says and records when each attempt began.
// Successes hand out one end of a socket pair; the test keeps the other end to see it closed.
class ScriptedConnect {
 public:
  // kNeverAnswer returns when its context ends, kFail and kSucceed give up early if it ends during
  // their delay, and kSucceedLate ignores it.
  enum class Act { kNeverAnswer, kFail, kSucceed, kSucceedLate };
  struct Step {
    Act act;
    std::chrono::milliseconds after{0};
  };

  explicit ScriptedConnect(std::map<std::string, Step> script) : script_(std::move(script)) {}
  ~ScriptedConnect() {
    // These are the test's own ends; the ends handed out belong to Dial's caller or to the closer.
    for (auto& [addr, fd] : peers_) ::close(fd);
  }

  ConnectFn Fn() {
    return [this](const Context& ctx, const std::string& network, const std::string& address) -> Result<int> {
      EXPECT_EQ(network, "tcp");
      // Read without the lock because the script does not change after construction. An unscripted
      // address throws here, which Dial turns into a failed attempt.
      const Step step = script_.at(address);
      {
        std::lock_guard lock(mu_);
        // Recorded before the scripted delay, so it marks the start of the attempt and not its
        // outcome.
        started_[address] = Clock::now();
      }
      switch (step.act) {
        case Act::kNeverAnswer: ctx.Wait(); return Fail(ctx.Err());
        case Act::kFail:
          if (ctx.WaitFor(step.after)) return Fail(ctx.Err());
          return Fail(errors::Errorf("connect %s: connection refused", address));
        case Act::kSucceed:
          if (ctx.WaitFor(step.after)) return Fail(ctx.Err());
          return Pair(address);
        case Act::kSucceedLate:
          // Completes although the dial has moved on, as a connect racing the cancel can.
          std::this_thread::sleep_for(step.after);
          return Pair(address);
      }
      return Fail(errors::New("unreachable"));
    };
  }

  std::optional<Clock::time_point> Started(const std::string& address) {
    std::lock_guard lock(mu_);
    auto it = started_.find(address);
    if (it == started_.end()) return std::nullopt;
    return it->second;
  }
  // True when the connection handed out for address has been closed within the wait.
  bool ClosedWithin(const std::string& address, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    int fd = -1;
    // The attempt may not have made its pair yet, so the peer is looked for every 5 ms until the
    // deadline.
    while (fd < 0) {
      {
        std::lock_guard lock(mu_);
        if (auto it = peers_.find(address); it != peers_.end()) fd = it->second;
      }
      if (fd < 0) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    // Clamped at zero because a negative timeout would make poll block without limit. With a wait
    // of 0 ms this is an instant check, and a poll that finds nothing means the connection is
    // still open.
    if (::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) return false;
    char c;
    // Nothing is written to the pairs, so a readable peer that reads 0 bytes has seen the other
    // end close.
    return ::read(fd, &c, 1) == 0;
  }

 private:
  Result<int> Pair(const std::string& address) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return Fail(errors::FromErrno(errno));
    std::lock_guard lock(mu_);
    // Stored under the lock before the other end is returned, so a test that has the connection
    // also finds its peer.
    peers_[address] = sv[1];
    return sv[0];
  }

  std::map<std::string, Step> script_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> started_;
  std::map<std::string, int> peers_;
};

std::vector<net::Addr> Addrs(std::initializer_list<std::string_view> list) {
  std::vector<net::Addr> out;
  for (auto s : list) out.push_back(net::MustParseAddr(s));
  return out;
}

double MsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

using Act = ScriptedConnect::Act;

TEST(DialTest, StaggersAttemptsTakesTheFirstSuccessAndClosesALateOne) {
  // Starts fall at about 0, 250 and 500 ms. The third succeeds at once and wins at 500 ms; the
  // second is ready at 250 + 300 = 550 ms, when just the closer is left to take it.
  ScriptedConnect sc({
      {"5.6.7.1:443", {Act::kNeverAnswer}},
      {"5.6.7.2:443", {Act::kSucceedLate, 300ms}},  // ready at ~550 ms, after the third has won
      {"[2a01::3]:443", {Act::kSucceed}},
  });
  LoserCloser closer;
  // The pinned list has bare addresses; the port comes from the address given to Dial, whose host
  // part is ignored. The IPv6 target gets its brackets when the two are joined.
  const Context ctx = WithPinned(Context(), Addrs({"5.6.7.1", "5.6.7.2", "2a01::3"}));
  const auto begin = Clock::now();
  auto fd = Dial(ctx, "tcp", "ignored.example:443", sc.Fn(), closer);
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();

  auto t1 = sc.Started("5.6.7.1:443"), t2 = sc.Started("5.6.7.2:443"), t3 = sc.Started("[2a01::3]:443");
  ASSERT_TRUE(t1 && t2 && t3);
  EXPECT_LT(MsBetween(begin, *t1), 50);
  // The 60 ms tolerance allows for thread start and scheduling.
  EXPECT_NEAR(MsBetween(*t1, *t2), 250, 60);
  EXPECT_NEAR(MsBetween(*t2, *t3), 250, 60);

  // The winner is the third address's connection: its peer is still open.
  EXPECT_FALSE(sc.ClosedWithin("[2a01::3]:443", 0ms));
  // The second one completed after the race was decided and is closed by the clean-up task.
  EXPECT_TRUE(sc.ClosedWithin("5.6.7.2:443", 2000ms));
  ::close(*fd);
}

TEST(DialTest, AFailureDoesNotBringTheNextAttemptForward) {
  ScriptedConnect sc({
      {"5.6.7.1:8443", {Act::kFail}},
      {"5.6.7.2:8443", {Act::kSucceed}},
  });
  LoserCloser closer;
  const Context ctx = WithPinned(Context(), Addrs({"5.6.7.1", "5.6.7.2"}));
  auto fd = Dial(ctx, "tcp", "[::1]:8443", sc.Fn(), closer);
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  // The first attempt fails at once, yet the second still starts about 250 ms after it, as the
  // stagger counts from start to start.
  EXPECT_NEAR(MsBetween(*sc.Started("5.6.7.1:8443"), *sc.Started("5.6.7.2:8443")), 250, 60);
  ::close(*fd);
}

TEST(DialTest, RefusalsAndFailures) {
  ScriptedConnect sc({
      {"5.6.7.1:443", {Act::kFail}},
      {"5.6.7.2:443", {Act::kFail, 20ms}},
  });
  LoserCloser closer;

  // This call, the next one and the one without a port return before an attempt is started, so the
  // script is not reached.
  auto none = Dial(Context(), "tcp", "a.example:443", sc.Fn(), closer);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), kErrTargetNotPublic);
  auto empty = Dial(WithPinned(Context(), {}), "tcp", "a.example:443", sc.Fn(), closer);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), kErrTargetNotPublic);

  const Context ctx = WithPinned(Context(), Addrs({"5.6.7.1", "5.6.7.2"}));
  // Needs pinned addresses, because their absence is checked first and would hide the address
  // error.
  auto bad = Dial(ctx, "tcp", "no-port", sc.Fn(), closer);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(errors::Is(bad.error(), kErrTargetUnusable));
  EXPECT_TRUE(bad.error().Text().starts_with("transport: the target URL is unusable: address no-port"))
      << bad.error().Text();

  // Every address failing gives the last failure.
  auto failed = Dial(ctx, "tcp", "a.example:443", sc.Fn(), closer);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "connect 5.6.7.2:443: connection refused");
}

TEST(DialTest, TheCallersEndStopsTheDialAndLateConnectionsAreClosed) {
  ScriptedConnect sc({
      {"5.6.7.1:443", {Act::kSucceedLate, 200ms}},
      {"5.6.7.2:443", {Act::kNeverAnswer}},
  });
  {
    // The inner scope ends the closer before the checks. The deadline comes at 100 ms, ahead of
    // the late success at 200 ms and of the second start at 250 ms; leaving the scope then blocks
    // until the straggler has delivered and been closed.
    LoserCloser closer;
    auto [ctx, cancel] = WithTimeout(WithPinned(Context(), Addrs({"5.6.7.1", "5.6.7.2"})), 100ms);
    auto fd = Dial(ctx, "tcp", "a.example:443", sc.Fn(), closer);
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error(), kDeadlineExceeded);
    cancel();
    // The closer's end waits for the straggler, which then is closed.
  }
  // No waiting needed: the closer's destructor has already joined its worker.
  EXPECT_TRUE(sc.ClosedWithin("5.6.7.1:443", 0ms));
  EXPECT_FALSE(sc.Started("5.6.7.2:443").has_value());  // the stagger had not come round yet
}

TEST(DialTest, ConnectTCPReachesAListenerAndGivesUpWithItsContext) {
  const int ln = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ln, 0);
  // The port is left at zero, so the system picks a free one and getsockname reads it back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(ln, 4), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(ln, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  // Connects without an accept, since the kernel completes the handshake for a listening socket by
  // itself.
  auto fd = ConnectTCP(Context(), "tcp", addr);
  ASSERT_TRUE(fd.has_value()) << fd.error().Text();
  ::close(*fd);

  auto [ended, cancel] = WithCancel(Context());
  cancel();
  // The listener is still up, so the refusal can come from the ended context alone.
  auto refused = ConnectTCP(ended, "tcp", addr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(errors::Is(refused.error(), kCanceled));
  ::close(ln);

  auto closed = ConnectTCP(Context(), "tcp", addr);  // nobody listens any more
  ASSERT_FALSE(closed.has_value());
  // Compares the prefix, because the rest is the system's own error text.
  EXPECT_TRUE(closed.error().Text().starts_with("dial tcp " + addr + ": connect: ")) << closed.error().Text();
}

}  // namespace
}  // namespace veltrano::transport::internal
