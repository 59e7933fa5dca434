// The device status route of the runtime over a real loopback TLS server as the paired server's
// device-session route, and its gate on a fake clock.
#include "server/app/desktop/device_status.h"

#include <atomic>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/app/desktop/desktop_runtime.h"
#include "server/app/networkclient/local_fixture_test.h"
#include "server/internal/bootstrap/bootstrap.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;
namespace httptest = http::httptest;
namespace nt = networkclient::testing;

time::Time t0() { return time::Time::FromUnixNano(1'798'606'800'000'000'000); }

// Keeps every log record while it lives.
struct Logged {
  std::shared_ptr<log::Recorder> rec = std::make_shared<log::Recorder>();
  // Initialized before the constructor body runs, so it holds the logger that was in place before
  // this one replaced it.
  log::Logger previous = log::Default();
  Logged() { log::SetDefault(log::Logger(rec)); }
  ~Logged() { log::SetDefault(previous); }
  std::vector<std::string> messages() {
    std::lock_guard lock(rec->mu);
    std::vector<std::string> out;
    // Other records of the runtime are left out, so the tests can count these messages exactly.
    for (const auto& r : rec->records)
      if (r.message.starts_with("network: device status")) out.push_back(r.message);
    return out;
  }
  // The pointer is used after the lock is gone, so the tests read a record before they cause the
  // next one.
  const log::Record* last(std::string_view message) {
    std::lock_guard lock(rec->mu);
    for (auto it = rec->records.rbegin(); it != rec->records.rend(); ++it)
      if (it->message == message) return &*it;
    return nullptr;
  }
};

std::optional<log::Value> attr(const log::Record* r, std::string_view key) {
  if (!r) return std::nullopt;
  for (const auto& a : r->attrs)
    if (a.key == key) return a.value;
  return std::nullopt;
}

TEST(DeviceStatusGate, ReusesAConfirmationForFiveSecondsOrUntilTheSessionExpires) {
  time::Time now = t0();
  deviceStatusGate gate;
  gate.now = [&] { return now; };
  gate.confirmed("mark-a", now.Add(1h));
  EXPECT_TRUE(gate.fresh("mark-a"));
  EXPECT_FALSE(gate.fresh("mark-b")) << "a new sign-in is checked at once";
  EXPECT_FALSE(gate.fresh(""));
  now = now.Add(4999ms);
  EXPECT_TRUE(gate.fresh("mark-a"));
  now = now.Add(1ms);
  EXPECT_FALSE(gate.fresh("mark-a"));

  // The expiry lies 2 s ahead, earlier than the five seconds, so it becomes the end: 1999 ms later
  // the mark is still fresh, at 2000 ms it is not.
  gate.confirmed("mark-a", now.Add(2s));
  now = now.Add(1999ms);
  EXPECT_TRUE(gate.fresh("mark-a"));
  now = now.Add(1ms);
  EXPECT_FALSE(gate.fresh("mark-a")) << "a session ending in 2 s is confirmed for 2 s";
  // Confirmed anew first, so that the refusal below comes from ended and not from the time that
  // has passed.
  gate.confirmed("mark-a", now.Add(1h));
  gate.ended();
  EXPECT_FALSE(gate.fresh("mark-a"));
}

TEST(DeviceStatusGate, FailuresPauseOneTwoFourSecondsAndAreLoggedOnceAMinute) {
  Logged logged;
  time::Time now = t0();
  deviceStatusGate gate;
  gate.now = [&] { return now; };
  const Error down = errors::New("connection refused");
  const std::vector<std::chrono::seconds> pauses = {1s, 2s, 4s, 4s, 4s};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    gate.failed(down);
    // One millisecond before the end of the pause and then exactly at it: a pause is over at its
    // last instant, and the next failure follows there.
    now = now.Add(pauses[i] - 1ms);
    EXPECT_TRUE(gate.pausing()) << i;
    now = now.Add(1ms);
    EXPECT_FALSE(gate.pausing()) << i;
  }
  // The five rounds take 1 + 2 + 4 + 4 + 4 = 15 s, less than the minute between reports, so only
  // the first failure was logged.
  EXPECT_EQ(logged.messages(), std::vector<std::string>{"network: device status unavailable"});
  EXPECT_EQ(attr(logged.last("network: device status unavailable"), "reason")->AsString(), "unavailable");
  // Exactly 60 s after the first report, which already suffices for a reminder. The count is
  // raised before the line is written, so it says 6 for five failures in the loop and this one.
  now = t0().Add(60s);
  gate.failed(down);
  EXPECT_EQ(logged.messages().size(), 2u);
  const log::Record* still = logged.last("network: device status still unavailable");
  ASSERT_NE(still, nullptr);
  EXPECT_EQ(attr(still, "failures")->AsInt64(), 6);
  EXPECT_EQ(attr(still, "duration")->AsDuration(), 60s);
  // The reminder moved the last report to 60 s, so this failure at 61 s comes only one second
  // after it.
  now = now.Add(1s);
  gate.failed(down);
  EXPECT_EQ(logged.messages().size(), 2u) << "the next reminder only a minute later";

  now = now.Add(4s);
  // The clock stands at 60 + 1 + 4 = 65 s and the count at 7, which the recovery line must both
  // show. The zero expiry sets no earlier end.
  gate.confirmed("mark", {});
  EXPECT_FALSE(gate.pausing());
  const log::Record* back = logged.last("network: device status recovered");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(attr(back, "failures")->AsInt64(), 7);
  EXPECT_EQ(attr(back, "duration")->AsDuration(), 65s);
  // The first confirmation set the count back to zero, so this one has no outage to report.
  gate.confirmed("mark", {});
  EXPECT_EQ(logged.messages().size(), 3u) << "a recovery is logged once";
}

// The reason "timeout" needs a check that really ran out and is covered by the three-second route
// test below.
TEST(DeviceStatusGate, Reasons) {
  EXPECT_EQ(deviceStatusReason(networkclient::kErrUnknownRole), "unknown-role");
  EXPECT_EQ(deviceStatusReason(errors::New("x")), "unavailable");
}

// The paired server's device-session route answers as scripted, optionally holding its answer until
// released.
struct Server {
  explicit Server(int s = 200) {
    setStatus(s);
    peer.during = [this](http::Request& r) {
      if (r.URL.Path != "/api/v1/auth/device-session") return;
      std::unique_lock lock(mu);
      // Counted before the wait, so waitChecks can return while the answer is still held back.
      ++checks;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
    };
  }
  // A handler waiting on a held answer would never end by itself, so it is let go before the
  // members, peer among them, are destroyed.
  ~Server() { release(); }
  void setStatus(int s) {
    // An hour ahead of the real clock, from which the runtime's clock starts too, so the expiry
    // does not shorten the gate's five seconds in these tests.
    const std::string expires = time::Now().Add(1h).Truncate(1s).UTC().FormatRFC3339();
    peer.session = s == 200 ? nt::Json(200, nt::SessionBody("pharmacist", expires)) : nt::Json(s, "{}");
  }
  int count() {
    std::lock_guard lock(mu);
    return checks;
  }
  bool waitChecks(int n) {
    std::unique_lock lock(mu);
    // Bounded, so that a check that never comes fails the test instead of hanging it.
    return cv.wait_for(lock, 30s, [&] { return checks >= n; });
  }
  void holdAnswers() {
    std::lock_guard lock(mu);
    hold = true;
  }
  void release() {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
  }

  std::mutex mu;
  std::condition_variable cv;
  int checks = 0;
  bool hold = false;
  // Declared last and so destroyed first: its hook uses the mutex, the condition variable and the
  // counters above, which must still exist then.
  nt::Peer peer;
};

struct NoLock final : localClosable {
  Error Close() override { return {}; }
};

struct Runtime {
  // The CA is passed apart from the server, so that a test can pair the runtime with one that did
  // not sign the server's certificate.
  explicit Runtime(Server& server, const std::string& ca) {
    bootstrap::ServerConnection c;
    c.Origin = server.peer.origin;
    c.CACertificate = bootstrap::SecretBytes(ca);
    c.DeviceToken = bootstrap::SecretText("device-token-0123456789abcdefghijklmnop");
    Config cfg;
    EXPECT_EQ(cfg.withNetworkConnection(c, 1 << 20), Error());
    networkHardwareFactory hw = [](const Config&) -> Result<std::unique_ptr<networkLocalHardware>> {
      networkLocalHardwareParts parts;
      parts.lock = std::make_shared<NoLock>();
      // The lock is the only part filled in; the device status route is tested without further
      // hardware.
      return std::make_unique<networkLocalHardware>(std::move(parts));
    };
    desktopRuntimeParts parts;
    parts.activity = [](log::Logger, std::string_view) { return std::shared_ptr<runtimeActivity>(); };
    auto built = newNetworkDesktopHandlerWithParts(parts, hw, log::Default(), cfg);
    // A constructor has no result to return, so a failed build is thrown and ends the test at
    // once.
    if (!built) throw std::runtime_error(built.error().Text());
    h = std::dynamic_pointer_cast<networkDesktopHandler>(*built);
    // The member is read at each call, so a test moves the gate's clock by changing now. The time
    // limit of a check stays on the real clock. The captured pointer means a Runtime must stay
    // where it was built.
    h->statusGate().now = [this] { return now; };
  }
  http::ResponseRecorder probe(std::string_view method = "GET", std::string_view target = "/api/v1/auth/device-status",
                               Context ctx = Context::Background()) {
    http::Request r = http::NewRequest(method, target);
    r.SetContext(std::move(ctx));
    http::ResponseRecorder w;
    h->ServeHTTP(w, r);
    return w;
  }
  void signIn(std::string_view value) { nt::SignIn(*h->link(), value); }

  time::Time now = time::Now();
  std::shared_ptr<networkDesktopHandler> h;
};

bool hasCode(const http::ResponseRecorder& w, std::string_view code) {
  // Matches the serialized text, so it depends on the JSON having no space after the colon.
  return w.Body.find("\"code\":\"" + std::string(code) + "\"") != std::string::npos;
}

TEST(DeviceStatusRoute, MethodQueryAndMissingCookie) {
  Server server;
  Runtime rt(server, server.peer.pki.ca_pem);
  auto post = rt.probe("POST");
  EXPECT_EQ(post.Code, 405);
  EXPECT_EQ(post.HeaderMap.Get("Allow"), "GET");
  EXPECT_EQ(rt.probe("HEAD").HeaderMap.Get("Allow"), "GET");
  auto query = rt.probe("GET", "/api/v1/auth/device-status?x=1");
  EXPECT_EQ(query.Code, 400);
  EXPECT_EQ(query.HeaderMap.Get("Cache-Control"), "no-store");
  // Without a sign-in the mark is empty, so neither a confirmation nor a pause applies, and the
  // verification itself reports the ended session.
  auto none = rt.probe();
  EXPECT_EQ(none.Code, 401);
  EXPECT_TRUE(hasCode(none, "auth.required")) << none.Body;
  EXPECT_EQ(none.HeaderMap.Get("Cache-Control"), "no-store");
  EXPECT_EQ(server.count(), 0) << "no cookie: the server is not asked";
}

TEST(DeviceStatusRoute, AConfirmationIsReusedForFiveSeconds) {
  Server server;
  Runtime rt(server, server.peer.pki.ca_pem);
  rt.signIn("s1");
  EXPECT_EQ(rt.probe().Code, 204);
  auto again = rt.probe();
  EXPECT_EQ(again.Code, 204);
  EXPECT_EQ(again.HeaderMap.Get("Cache-Control"), "no-store");
  EXPECT_EQ(server.count(), 1);
  // Exactly the end of the confirmation, which is no longer fresh there.
  rt.now = rt.now.Add(5s);
  EXPECT_EQ(rt.probe().Code, 204);
  EXPECT_EQ(server.count(), 2);
  // The clock has not moved since the last confirmation, so only the new mark can be the cause of
  // the next check.
  rt.signIn("s2");
  EXPECT_EQ(rt.probe().Code, 204);
  EXPECT_EQ(server.count(), 3) << "another sign-in is checked at once";

  server.setStatus(401);
  rt.signIn("s3");
  EXPECT_EQ(rt.probe().Code, 401);
  // Answered 401 again without a request: the first refusal asked the server as the fourth check,
  // and no cookie is left for a fifth.
  EXPECT_EQ(rt.probe().Code, 401);
  EXPECT_EQ(server.count(), 4) << "the ended session's cookie is forgotten";
}

TEST(DeviceStatusRoute, FailuresPauseAndAreAnsweredQuietly) {
  Logged logged;
  Server server;
  Runtime rt(server, server.peer.pki.ca_pem);
  rt.signIn("s1");
  server.setStatus(503);
  auto failed = rt.probe();
  EXPECT_EQ(failed.Code, 503);
  EXPECT_TRUE(hasCode(failed, "internal.unavailable")) << failed.Body;
  EXPECT_EQ(rt.probe().Code, 503);
  EXPECT_EQ(server.count(), 1) << "the pause keeps the server from being asked";
  // The first pause of 1 s ends here. The second failure then doubles it, which is why the clock
  // moves by 2 s before the successful probe below.
  rt.now = rt.now.Add(1s);
  EXPECT_EQ(rt.probe().Code, 503);
  EXPECT_EQ(server.count(), 2);
  // The second failure came one second after the first report, so it added no line.
  EXPECT_EQ(logged.messages(), std::vector<std::string>{"network: device status unavailable"});
  server.setStatus(200);
  rt.now = rt.now.Add(2s);
  EXPECT_EQ(rt.probe().Code, 204);
  EXPECT_NE(logged.last("network: device status recovered"), nullptr);
}

TEST(DeviceStatusRoute, OneCheckAtATimeAndACallerThatGaveUpIsNotCounted) {
  Server server;
  Runtime rt(server, server.peer.pki.ca_pem);
  rt.signIn("s1");
  server.holdAnswers();
  auto [ctx, cancel] = WithCancel(Context::Background());
  http::ResponseRecorder first;
  std::thread th([&, c = ctx] { first = rt.probe("GET", "/api/v1/auth/device-status", c); });
  // From here the first probe holds the check slot, with its answer kept back.
  ASSERT_TRUE(server.waitChecks(1));
  // Nothing is confirmed and no failure has paused the gate, so this 503 can only come from the
  // occupied slot.
  auto second = rt.probe();
  EXPECT_EQ(second.Code, 503) << "a probe during a running check is answered at once";
  // Cancelled before the answers are released, so the first probe ends through its own context and
  // not through a reply.
  cancel();
  th.join();
  server.release();
  // The runtime's clock stands still, so a counted failure would still show as a pause here.
  EXPECT_FALSE(rt.h->statusGate().pausing()) << "the caller gave up: no failure";
  EXPECT_EQ(rt.probe().Code, 204);
  EXPECT_EQ(server.count(), 2);
}

TEST(DeviceStatusRoute, ACheckOverThreeSecondsIsATimeout) {
  Logged logged;
  Server server;
  Runtime rt(server, server.peer.pki.ca_pem);
  rt.signIn("s1");
  server.holdAnswers();
  // Lasts the real three seconds of the check's limit, since the answer is held until after the
  // probe has returned.
  auto w = rt.probe();
  server.release();
  EXPECT_EQ(w.Code, 503);
  // The limit belongs to the check and not to the caller's context, so unlike a caller that gave
  // up it counts as a failure.
  EXPECT_TRUE(rt.h->statusGate().pausing());
  EXPECT_EQ(attr(logged.last("network: device status unavailable"), "reason")->AsString(), "timeout");
}

TEST(DeviceStatusRoute, AForeignCAIsAnsweredThroughTheMismatchReporterWithoutAPause) {
  Server server;
  const httptest::TestPKI other = httptest::MakePKI();
  Runtime rt(server, other.ca_pem);
  // The foreign CA refuses the sign-in too: the cookie comes as a runtime of the real CA got it.
  Runtime trusted(server, server.peer.pki.ca_pem);
  trusted.signIn("s1");
  rt.h->link()->jar()->SetCookies(rt.h->link()->target(),
                                  trusted.h->link()->jar()->Cookies(trusted.h->link()->target()));
  // The certificate error goes to the mismatch reporter before the gate is told, hence 502 and no
  // pause.
  auto w = rt.probe();
  EXPECT_EQ(w.Code, 502);
  EXPECT_TRUE(hasCode(w, "network.server_foreign")) << w.Body;
  EXPECT_NE(w.Body.find("\"port\""), std::string::npos) << w.Body;
  EXPECT_FALSE(rt.h->statusGate().pausing());
  // The connection fails while the certificate is verified, so the request never reaches the route
  // that counts.
  EXPECT_EQ(server.count(), 0);
}

}  // namespace
}  // namespace veltrano::app
