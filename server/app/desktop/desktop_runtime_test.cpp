// The workstation runtime over a real loopback TLS server as its paired server: the build order and
// its failures, the routing table, the request slots, the fault mapping, the local authority and
// the close, with fakes for the companions.
#include "server/app/desktop/desktop_runtime.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "base/path.h"
#include "server/app/common/logfile.h"
#include "server/app/common/native_tempdir_test.h"
#include "server/app/desktop/desktop_continuation.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/bootstrap.h"
#include "server/internal/httpapi/staticbundle.h"
#include "server/internal/version/version.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;
namespace httptest = http::httptest;

// The token that desktopConfig puts into each connection. The routing test expects it at the peer
// as a bearer header, although the window's request carries none.
constexpr std::string_view kToken = "device-token-0123456789abcdefghijklmnop";

// What the fakes saw, in order.
struct Journal {
  // Locked because the fakes also log from request threads, such as a trust nudge raised while an
  // answer is being relayed.
  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy, so a test can compare the list after the lock is gone.
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return events;
  }
  // Counts entries equal to the whole text, so "update 2.0.0" does not count an update to another
  // version.
  int count(std::string_view e) {
    std::lock_guard lock(mu);
    return static_cast<int>(std::count(events.begin(), events.end(), e));
  }
  std::mutex mu;
  std::vector<std::string> events;
};

// The paired server: answers with its path, holds answers until released, sends a large answer, a
// refusal of the client's version and a short change stream.
struct Peer {
  // The handlers capture this, so a Peer has to stay where it was built. Routes are registered
  // before the server starts, and the origin is read from the running server because its port is
  // not known earlier.
  explicit Peer(httptest::TestPKI p = httptest::MakePKI()) : pki(std::move(p)) {
    auto mux = std::make_shared<http::ServeMux>();
    // The catch-all is the one handler that records paths. Requests for hold, big, old and
    // data-changes have patterns of their own and do not show up in seen().
    mux->HandleFunc("/", [this](http::ResponseWriter& w, http::Request& r) {
      {
        // The lock covers the bookkeeping alone and ends before the answer is written, so a slow
        // client does not hold up the other handlers.
        std::lock_guard lock(mu);
        paths.push_back(r.URL.Path);
        authorization = r.Header.Get("Authorization");
      }
      (void)w.Write("server " + r.URL.Path);
    });
    mux->HandleFunc("/api/v1/hold", [this](http::ResponseWriter& w, http::Request& r) {
      std::unique_lock lock(mu);
      // Counted on arrival, before the wait, and announced at once so that waitHeld can return
      // while the answer is still being held. The wait then wakes every 20 ms to look at the
      // request's context, because nothing signals cv when a client goes away.
      ++held;
      cv.notify_all();
      while (!released && !r.Context().Done()) cv.wait_for(lock, 20ms);
      // The answer is written without the lock, so several held requests can finish side by side.
      lock.unlock();
      (void)w.Write("held");
    });
    // 4096 bytes pass under the default limit of desktopConfig and exceed the 1000 bytes that the
    // oversized case sets.
    mux->HandleFunc("/api/v1/big",
                    [](http::ResponseWriter& w, http::Request&) { (void)w.Write(std::string(4096, 'b')); });
    // A 426 with the server's version in a header. The runtime takes the version from there and
    // hands it to the updater.
    mux->HandleFunc("/api/v1/old", [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("X-Veltrano-Server-Version", "2.0.0");
      w.WriteHeader(426);
    });
    // One event and then the end of the answer, so a test can serve the stream synchronously and
    // compare its whole body.
    mux->HandleFunc("/api/v1/data-changes", [](http::ResponseWriter& w, http::Request&) {
      w.Header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(200);
      (void)w.Write("data: {\"topic\":\"trust\"}\n\n");
    });
    auto cfg = httptest::BasicConfig(mux);
    cfg.TLS = httptest::ServerTLS(pki);
    srv = std::make_unique<httptest::RunningServer>(cfg);
    origin = "https://" + srv->addr();
  }
  // Lets held handlers finish before the members are destroyed, also when a test ends early
  // without calling release itself.
  ~Peer() { release(); }
  // Waits until n hold requests have arrived in total; held is never lowered, so finished ones
  // still count. Returns false after 30 s instead of hanging.
  bool waitHeld(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return held >= n; });
  }
  int heldCount() {
    std::lock_guard lock(mu);
    return held;
  }
  // One way only: once released, later hold requests are answered at once. The flag is set under
  // the lock so that a waiter between its check and its sleep cannot miss the change.
  void release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu);
    return paths;
  }

  httptest::TestPKI pki;
  std::unique_ptr<httptest::RunningServer> srv;
  std::string origin;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> paths;
  // The header of the latest request that reached the catch-all handler; each one overwrites it.
  std::string authorization;
  int held = 0;
  bool released = false;
};

// A paired configuration for the given server. The limit is the largest answer the link accepts, 1
// << 20 or 1048576 bytes unless a case sets a smaller one.
Config desktopConfig(std::string origin, std::string ca, std::int64_t limit = 1 << 20) {
  bootstrap::ServerConnection c;
  c.Origin = std::move(origin);
  c.CACertificate = bootstrap::SecretBytes(ca);
  c.DeviceToken = bootstrap::SecretText(kToken);
  Config cfg;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a Config.
  EXPECT_EQ(cfg.withNetworkConnection(c, limit), Error());
  return cfg;
}

// The instance lock of the fake hardware: the last thing the hardware closes.
struct FakeLock final : localClosable {
  // The error given here is what Close returns, which lets the close test see how the hardware
  // reports a lock that fails to close.
  explicit FakeLock(std::shared_ptr<Journal> j, Error err = {}) : journal(std::move(j)), fails(std::move(err)) {}
  Error Close() override {
    journal->add("hardware.close");
    return fails;
  }
  std::shared_ptr<Journal> journal;
  Error fails;
};

// Returns a factory that owns its captures, so it can be called after this function has returned.
// Only the lock is filled in; the other hardware parts keep their defaults, and the journal
// therefore shows the opening and the closing and nothing between.
networkHardwareFactory fakeHardware(std::shared_ptr<Journal> j, Error closeErr = {}) {
  return [j, closeErr](const Config&) -> Result<std::unique_ptr<networkLocalHardware>> {
    j->add("hardware.open");
    networkLocalHardwareParts parts;
    parts.lock = std::make_shared<FakeLock>(j, closeErr);
    return std::make_unique<networkLocalHardware>(std::move(parts));
  };
}

struct FakeTrust final : desktopTrustFollower {
  // With poolFails set, the follower itself is built and the failure comes one step later, from
  // Pool.
  FakeTrust(std::shared_ptr<Journal> j, std::string pinned, bool poolFails)
      : journal(std::move(j)), pem(std::move(pinned)), fails(poolFails) {}
  // Parses the pinned certificate anew on each call, so a PEM that does not parse is reported here
  // and not in the constructor.
  Result<std::shared_ptr<const http::CertPool>> Pool() override {
    if (fails) return Fail(errors::New("trust: no pool"));
    return http::CertPool::FromPEM(pem);
  }
  // A null link is logged under a name of its own, so attaching and detaching a source can be told
  // apart in the journal.
  void useSource(std::shared_ptr<networkclient::Handler> link) override {
    journal->add(link ? "trust.source" : "trust.nosource");
  }
  void start() override { journal->add("trust.start"); }
  void announced() override { journal->add("trust.nudge"); }
  Error acceptConfirmed(std::string_view) override {
    journal->add("trust.confirmed");
    return {};
  }
  void close() override { journal->add("trust.close"); }
  std::shared_ptr<Journal> journal;
  std::string pem;
  bool fails;
};

struct FakeLogs final : desktopLogSharing {
  explicit FakeLogs(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  void start() override { journal->add("logs.start"); }
  void close() override { journal->add("logs.close"); }
  std::shared_ptr<Journal> journal;
};

struct FakeUpdater final : desktopUpdater {
  explicit FakeUpdater(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request&) override { (void)w.Write("updater"); }
  // Puts the version into the entry, so a test checks the call and its argument with one string.
  void Required(std::string v) override { journal->add("update " + v); }
  void useSource(std::shared_ptr<networkclient::Handler> link) override {
    journal->add(link ? "updater.source" : "updater.nosource");
  }
  std::shared_ptr<Journal> journal;
};

// Both answers carry the host "fake". The fault table looks for that parameter to tell whether the
// reporter was asked. Wrapping err keeps the original cause reachable through errors::Is.
struct FakeMismatch final : desktopCAMismatch {
  Error fault(const Context&, const Error& err) override {
    return apperr::New("network.server_foreign").WithParams(apperr::MustParams({{"host", "fake"}})).Wrap(err);
  }
  Error expired(const Error& err) override {
    return apperr::New("network.server_certificate_expired")
        .WithParams(apperr::MustParams({{"host", "fake"}}))
        .Wrap(err);
  }
};

// Local routes that claim their cleaned paths and answer with their name.
struct FakeRoutes final : desktopLocalRoutes {
  FakeRoutes(std::string n, std::set<std::string> p) : name(std::move(n)), paths(std::move(p)) {}
  // Compares the cleaned path, so "/api/v1/devices/" with its trailing slash matches the entry
  // "/api/v1/devices". The method is not looked at.
  bool Handles(const http::Request& r) const override { return paths.contains(path::Clean(r.URL.Path)); }
  void ServeHTTP(http::ResponseWriter& w, http::Request&) override { (void)w.Write(name); }
  std::string name;
  std::set<std::string> paths;
};

// Every part a fake, each logging into the journal.
desktopRuntimeParts fakeParts(const std::shared_ptr<Journal>& j) {
  // The bundle, the activity recorder and the actor verifier stay unset here. Tests that care
  // about one of them set it on the returned value before they build.
  desktopRuntimeParts p;
  p.trust = [j](std::string_view pinned, const log::Logger&,
                const Config&) -> Result<std::shared_ptr<desktopTrustFollower>> {
    // Logged when the follower is constructed, apart from "trust.start", so the journal shows the
    // difference between building and starting.
    j->add("trust.made");
    return std::make_shared<FakeTrust>(j, std::string(pinned), false);
  };
  p.updater = [j](const log::Logger&) { return std::make_shared<FakeUpdater>(j); };
  p.mismatch = [](std::string_view) { return std::make_shared<FakeMismatch>(); };
  p.devices = [](const desktopRouteInputs&) {
    return std::make_shared<FakeRoutes>("devices", std::set<std::string>{"/api/v1/devices"});
  };
  p.weighing = [](const desktopRouteInputs&) {
    return std::make_shared<FakeRoutes>("weighing", std::set<std::string>{"/api/v1/scan/weight"});
  };
  p.printing = [](const desktopRouteInputs&) {
    return std::make_shared<FakeRoutes>("printing", std::set<std::string>{"/api/v1/print/documents"});
  };
  p.status = [](networkDesktopHandler&) {
    return std::make_shared<FakeRoutes>("status", std::set<std::string>{"/api/v1/auth/device-status"});
  };
  // The answer tells whether the builder passed a follower. Only that fact is captured, not the
  // pointer, so the handler does not keep the follower alive.
  p.confirmation = [](std::shared_ptr<desktopCAMismatch>, std::shared_ptr<desktopTrustFollower> follower) {
    return http::MakeHandler([follows = follower != nullptr](http::ResponseWriter& w, http::Request&) {
      (void)w.Write(follows ? "confirm" : "confirm without follower");
    });
  };
  p.logs = [j](std::string_view, std::shared_ptr<networkclient::Handler>) { return std::make_shared<FakeLogs>(j); };
  return p;
}

// Builds with hardware that closes without error. Tests that expect a failing build or a failing
// close call the constructor function directly.
std::shared_ptr<http::Handler> build(const desktopRuntimeParts& parts, const std::shared_ptr<Journal>& j,
                                     const Config& cfg) {
  auto h = newNetworkDesktopHandlerWithParts(parts, fakeHardware(j), log::Default(), cfg);
  // An exception fails the calling test with the error's text. Returning null would crash at the
  // first request instead.
  if (!h) throw std::runtime_error(h.error().Text());
  return *h;
}

// A request as the window sends it, with the window's host name. The context is the caller's means
// to give up or set a deadline; the default one never ends, so a request that waits for a slot
// with it waits without limit.
http::Request windowRequest(std::string_view method, std::string_view target, Context ctx = Context::Background()) {
  http::Request r = http::NewRequest(method, target);
  r.Host = "app.veltrano.localhost";
  r.SetContext(std::move(ctx));
  return r;
}

// Serves on the calling thread and returns when the handler does. Use Call for a request that has
// to stay open while the test goes on.
http::ResponseRecorder serve(http::Handler& h, http::Request r) {
  http::ResponseRecorder w;
  h.ServeHTTP(w, r);
  return w;
}

// Looks for the key and the quoted value in compact JSON. The closing quote keeps a code from
// matching a longer one that merely starts with it.
bool hasCode(const http::ResponseRecorder& w, std::string_view code) {
  return w.Body.find("\"code\":\"" + std::string(code) + "\"") != std::string::npos;
}

// One request served on a thread of its own.
struct Call {
  // The handler is held by reference and has to outlive the call. The thread starts in the
  // constructor's body, when req and w already exist, and it uses them in place, so a Call must
  // not be moved.
  Call(http::Handler& h, http::Request r) : req(std::move(r)) {
    th = std::thread([this, &h] { h.ServeHTTP(w, req); });
  }
  ~Call() { join(); }
  // May be called more than once; the destructor calls it again after a test already has. Read w
  // only after joining, because the thread writes to it until then.
  void join() {
    if (th.joinable()) th.join();
  }
  http::Request req;
  http::ResponseRecorder w;
  std::thread th;
};

// Whether cond holds within 30 s.
bool eventually(const std::function<bool()>& cond) {
  // The steady clock keeps the limit at 30 s even if the system time is changed. The condition is
  // checked before the clock, so one that already holds returns at once.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// The header marks the request as background work. Such a request has to take the single
// background slot as well as one of the two request slots.
http::Request background(std::string_view target, Context ctx = Context::Background()) {
  http::Request r = windowRequest("GET", target, std::move(ctx));
  r.Header.Set("X-Veltrano-Background", "1");
  return r;
}

// One handler serves the whole table. Local paths must be answered by their fake, refused ones
// with a 403, pages outside the API by the interface, and the remaining API paths by the peer.
TEST(DesktopRouting, EachPathReachesItsRowAndRefusedOnesNeverReachTheServer) {
  Peer peer;
  auto j = std::make_shared<Journal>();
  auto h = build(fakeParts(j), j, desktopConfig(peer.origin, peer.pki.ca_pem));
  struct Case {
    std::string method, target;
    int status;
    std::string answer;  // a body, an error code, or "interface"
  };
  // The spellings matter. "%70rint" decodes to "print" and is refused like the plain path.
  // "/api/v1/scan/../client-update/./state" cleans to the updater's path and reaches it. "localX"
  // and "client-trusted" are refused although they only begin like a refused name. "/api" goes to
  // the server, while "/apix" is an ordinary page of the interface.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/auth/device-status", 200, "status"},
      {"DELETE", "/api/v1/auth/device-status/", 200, "status"},
      {"POST", "/api/v1/print/local", 403, "authz.forbidden"},
      {"GET", "/api/v1/print/localX", 403, "authz.forbidden"},
      {"GET", "/api/v1/%70rint/local", 403, "authz.forbidden"},
      {"GET", "/api/v1/auth/device-session", 403, "authz.forbidden"},
      {"GET", "/api/v1/auth/device-session/x", 403, "authz.forbidden"},
      {"POST", "/api/v1/scan/captures/1", 403, "authz.forbidden"},
      {"GET", "/api/v1/network/hardware/poll", 403, "authz.forbidden"},
      {"GET", "/api/v1/client-update/state", 200, "updater"},
      {"GET", "/api/v1//client-update/state", 200, "updater"},
      {"GET", "/api/v1/client-update/state/", 200, "updater"},
      {"GET", "/api/v1/scan/../client-update/./state", 200, "updater"},
      {"POST", "/api/v1/server-ca/confirm", 200, "confirm"},
      {"GET", "/api/v1/client-update/package", 403, "authz.forbidden"},
      {"POST", "/api/v1/client-trust/ack", 403, "authz.forbidden"},
      {"GET", "/api/v1/client-trusted", 403, "authz.forbidden"},
      {"PUT", "/api/v1/devices/", 200, "devices"},
      {"POST", "/api/v1/scan/weight", 200, "weighing"},
      {"POST", "/api/v1/print/documents", 200, "printing"},
      {"GET", "/", 200, "interface"},
      {"GET", "/apix", 200, "interface"},
      {"GET", "/orders/7", 200, "interface"},
      {"GET", "/api", 200, "server /api"},
      {"GET", "/api/v1/orders", 200, "server /api/v1/orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto w = serve(*h, windowRequest(c.method, c.target));
    EXPECT_EQ(w.Code, c.status) << w.Body;
    if (c.answer == "interface") {
      // rfind with position 0 tests for a prefix, so a charset after "text/html" does not matter.
      EXPECT_EQ(w.HeaderMap.Get("Content-Type").rfind("text/html", 0), 0u) << w.HeaderMap.Get("Content-Type");
    } else if (c.status >= 400) {
      EXPECT_TRUE(hasCode(w, c.answer)) << w.Body;
    } else {
      EXPECT_EQ(w.Body, c.answer);
    }
  }
  // The exact list proves two things at once: the last two rows were forwarded, and no refused or
  // locally answered row reached the peer's catch-all.
  EXPECT_EQ(peer.seen(), (std::vector<std::string>{"/api", "/api/v1/orders"}));
  EXPECT_EQ(peer.authorization, "Bearer " + std::string(kToken));

  // A refused version reaches the updater with the server's version.
  EXPECT_EQ(serve(*h, windowRequest("GET", "/api/v1/old")).Code, 426);
  EXPECT_EQ(j->count("update 2.0.0"), 1);
}

// Built with default parts, so the real local routes answer. A 401 or a 405 from them shows that
// the path was claimed on the workstation, since the peer's catch-all would have answered 200 with
// the path.
TEST(DesktopRouting, ThisBuildsLocalRoutesAreAnsweredLocallyAndNeverForwarded) {
  Peer peer;
  auto j = std::make_shared<Journal>();
  auto h = build(desktopRuntimeParts{}, j, desktopConfig(peer.origin, peer.pki.ca_pem));
  // The updater's state, before any refusal of this program's version.
  auto state = serve(*h, windowRequest("GET", "/api/v1/client-update/state"));
  EXPECT_EQ(state.Code, 200);
  EXPECT_EQ(state.Body, R"({"phase":"idle","running":")" + version::Current().Version + "\"}\n");
  auto posted = serve(*h, windowRequest("POST", "/api/v1/client-update/state"));
  EXPECT_EQ(posted.Code, 405);
  EXPECT_EQ(posted.HeaderMap.Get("Allow"), "GET, HEAD");
  // The print routes want the session the server confirms for this workstation.
  for (std::string_view target :
       {"/api/v1/print/batch", "/api/v1/print/log/7/reprint", "/api/v1/print/documents?print=1",
        "/api/v1/product-types/k/documents/label?print=0"}) {
    SCOPED_TRACE(target);
    auto w = serve(*h, windowRequest("POST", target));
    EXPECT_EQ(w.Code, 401) << w.Body;
    EXPECT_TRUE(hasCode(w, "auth.required")) << w.Body;
  }
  // A path below the batch route names a single run, which can only be read; posting to it is a
  // wrong method and not a missing session.
  auto progress = serve(*h, windowRequest("POST", "/api/v1/print/batch/run-1"));
  EXPECT_EQ(progress.Code, 405);
  EXPECT_EQ(progress.HeaderMap.Get("Allow"), "GET, HEAD");
  // The device and status routes answer a wrong method themselves; the weighing route wants a session.
  for (std::string_view target : {"/api/v1/auth/device-status", "/api/v1/devices", "/api/v1/scale/weight",
                                  "/api/v1/rooms/pickup/printers", "/api/v1/workstation/print-profile"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(serve(*h, windowRequest("POST", target)).Code, 405);
  }
  auto weighing = serve(*h, windowRequest("POST", "/api/v1/scan/weight"));
  EXPECT_EQ(weighing.Code, 401);
  EXPECT_TRUE(hasCode(weighing, "auth.required")) << weighing.Body;
  // Previews belong to the server.
  EXPECT_EQ(serve(*h, windowRequest("POST", "/api/v1/print/documents")).Body, "server /api/v1/print/documents");
  // The peer echoes the path without its query, so the expected text lacks "?print=".
  EXPECT_EQ(serve(*h, windowRequest("POST", "/api/v1/product-types/k/documents/label?print=")).Body,
            "server /api/v1/product-types/k/documents/label");
  // Two forwarded requests in all, the two previews above; everything before them was answered
  // locally.
  EXPECT_EQ(peer.seen().size(), 2u);
}

// Two held requests use up both request slots. Each further request then has to wait, and the test
// ends those waits in different ways: a cancelled caller gets 503 and a passed deadline gets 504.
TEST(DesktopSlots, AThirdRequestWaitsAndIsAnsweredWhenItsCallerGivesUp) {
  Peer peer;
  auto j = std::make_shared<Journal>();
  auto h = build(fakeParts(j), j, desktopConfig(peer.origin, peer.pki.ca_pem));
  Call a(*h, windowRequest("GET", "/api/v1/hold"));
  Call b(*h, windowRequest("GET", "/api/v1/hold"));
  // Both slots are known to be taken only once both requests have arrived at the peer; going on
  // earlier would let the next request through.
  ASSERT_TRUE(peer.waitHeld(2));

  // The concrete type gives access to the slot counters, which the handler interface does not
  // offer.
  auto& runtime = dynamic_cast<networkDesktopHandler&>(*h);
  auto [cancelled, cancel] = WithCancel(Context::Background());
  // A background waiter takes the background slot first, and holds it while it waits.
  Call c(*h, background("/api/v1/hold", cancelled));
  // Polled because the waiter runs on its own thread and nothing signals when it has taken the
  // slot.
  EXPECT_TRUE(eventually([&] { return runtime.backgroundSlot().Available() == 0; }));
  EXPECT_EQ(runtime.requestSlots().Available(), 0);
  cancel();
  c.join();
  EXPECT_EQ(c.w.Code, 503);
  EXPECT_TRUE(hasCode(c.w, "internal.unavailable")) << c.w.Body;
  // The waiter never got a request slot, yet it held the background one; giving up has to return
  // what it already had.
  EXPECT_EQ(runtime.backgroundSlot().Available(), 1);

  auto [given, giveUp] = WithCancel(Context::Background());
  Call third(*h, windowRequest("GET", "/api/v1/hold", given));
  // The cancel may come before the request starts to wait or during the wait. Both orders have to
  // end in the same answer, so no synchronisation is needed here.
  giveUp();
  third.join();
  EXPECT_EQ(third.w.Code, 503);
  EXPECT_TRUE(hasCode(third.w, "internal.unavailable")) << third.w.Body;

  // The same wait as above, ended by a deadline of 20 ms instead of a cancel, which turns the
  // answer from 503 into 504.
  auto [timed, stop] = WithTimeout(Context::Background(), 20ms);
  auto late = serve(*h, windowRequest("GET", "/api/v1/hold", timed));
  stop();
  EXPECT_EQ(late.Code, 504);
  EXPECT_TRUE(hasCode(late, "internal.timeout")) << late.Body;

  // A relayed change stream takes no slot; its trust event nudges the follower.
  http::Request relayed =
      windowRequest("GET", "/api/v1/data-changes", networkclient::WithChangeStream(Context::Background()));
  // Both request slots are still held at this point and this context never ends, so the call can
  // only return if the stream bypasses the slots.
  relayed.Header.Set("Accept", "text/event-stream");
  auto stream = serve(*h, std::move(relayed));
  EXPECT_EQ(stream.Code, 200);
  EXPECT_EQ(stream.Body, "data: {\"topic\":\"trust\"}\n\n");
  EXPECT_EQ(j->count("trust.nudge"), 1);

  // Still the two requests from the start: the three that gave up while waiting were never sent to
  // the peer.
  EXPECT_EQ(peer.heldCount(), 2);
  peer.release();
  a.join();
  b.join();
  EXPECT_EQ(a.w.Body, "held");
  EXPECT_EQ(b.w.Body, "held");
  // Both kinds of slot were given back (a leak would end in a timeout here).
  auto [bounded, end] = WithTimeout(Context::Background(), 30s);
  // A background request needs one slot of each kind, so this single answer covers both.
  EXPECT_EQ(serve(*h, background("/api/v1/orders", bounded)).Code, 200);
  end();
}

// The first request holds the background slot and one of the two request slots. The second has to
// stop at the background slot, so that background work cannot occupy both request slots and shut
// out the window's own requests.
TEST(DesktopSlots, ASecondBackgroundRequestWaitsWhileARequestSlotIsFree) {
  Peer peer;
  auto j = std::make_shared<Journal>();
  auto h = build(fakeParts(j), j, desktopConfig(peer.origin, peer.pki.ca_pem));
  Call first(*h, background("/api/v1/hold"));
  ASSERT_TRUE(peer.waitHeld(1));
  auto [ctx, cancel] = WithCancel(Context::Background());
  Call second(*h, background("/api/v1/hold", ctx));
  // The free request slot still serves an ordinary request.
  auto [bounded, end] = WithTimeout(Context::Background(), 30s);
  // Bounded to 30 s, so that a wrongly occupied slot shows as a wrong answer and not as a test
  // that hangs. The same context also covers the last request of this test.
  EXPECT_EQ(serve(*h, windowRequest("GET", "/api/v1/orders", bounded)).Body, "server /api/v1/orders");
  cancel();
  second.join();
  EXPECT_EQ(second.w.Code, 503);
  EXPECT_TRUE(hasCode(second.w, "internal.unavailable")) << second.w.Body;
  // The second request was cancelled while it waited, so the peer saw only the first.
  EXPECT_EQ(peer.heldCount(), 1);
  // Needed before the join: the first request's context never ends, so only the release lets it
  // return.
  peer.release();
  first.join();
  EXPECT_EQ(first.w.Body, "held");
  // The background slot was given back.
  EXPECT_EQ(serve(*h, background("/api/v1/orders", bounded)).Code, 200);
  end();
}

// A window whose answer panics.
struct PanickingWriter final : http::ResponseWriter {
  http::Header& Header() override { return header; }
  // Status and body both throw, so the panic comes whichever the handler calls first. Header still
  // works, which lets the answer's headers be set before that point.
  void WriteHeader(int) override { throw Panic("window gone"); }
  Result<std::size_t> Write(std::string_view) override { throw Panic("window gone"); }
  http::Header header;
};

// Slots have to be returned while the exception unwinds, not only on a normal return.
TEST(DesktopSlots, APanicGivesBothSlotsBack) {
  Peer peer;
  auto j = std::make_shared<Journal>();
  auto h = build(fakeParts(j), j, desktopConfig(peer.origin, peer.pki.ca_pem));
  // Three rounds are more than there are slots. A leaked background slot would block the second
  // round, and leaked request slots would block the third.
  for (int i = 0; i < 3; ++i) {
    PanickingWriter w;
    http::Request r = background("/api/v1/orders");
    // The panic must still reach the caller; giving the slots back must not swallow it.
    EXPECT_THROW(h->ServeHTTP(w, r), Panic);
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
  Call a(*h, background("/api/v1/hold", ctx));
  Call b(*h, windowRequest("GET", "/api/v1/hold", ctx));
  // Together the two requests need the background slot and both request slots at the same moment,
  // so both can be held at the peer only if nothing was lost.
  EXPECT_TRUE(peer.waitHeld(2));
  peer.release();
  a.join();
  b.join();
  EXPECT_EQ(a.w.Body, "held");
  EXPECT_EQ(b.w.Body, "held");
}

// The wrapper looks for the quoted word in each chunk of text and does not parse the events. It
// hands the bytes on unchanged whether it finds the word or not.
TEST(TrustAnnouncements, EachChunkNamingTheTopicNudgesAndPassesUnchanged) {
  auto j = std::make_shared<Journal>();
  http::ResponseRecorder inner;
  trustAnnouncements w(inner, std::make_shared<FakeTrust>(j, "", false));
  w.Header().Set("Content-Type", "text/event-stream");
  w.WriteHeader(200);
  // The returned count is that of the whole chunk: 6 bytes for "data: ", 17 for the object and 2
  // line ends make 25.
  EXPECT_EQ(w.Write("data: {\"topic\":\"trust\"}\n\n").value(), 25u);
  EXPECT_EQ(j->count("trust.nudge"), 1);
  (void)w.Write("data: {\"topic\":\"trusted\"} trust\n\n");
  // Neither "trusted" in quotes nor a bare trust contains the word with both of its quotes, so the
  // count stays at 1.
  EXPECT_EQ(j->count("trust.nudge"), 1);
  (void)w.Write("\"trust\"");
  // The quoted word alone is enough, even outside an event.
  EXPECT_EQ(j->count("trust.nudge"), 2);
  EXPECT_EQ(inner.Body, "data: {\"topic\":\"trust\"}\n\ndata: {\"topic\":\"trusted\"} trust\n\n\"trust\"");
  EXPECT_EQ(inner.HeaderMap.Get("Content-Type"), "text/event-stream");
  // Flush has to get through the wrapper to the inner writer; otherwise relayed events could sit
  // in a buffer.
  EXPECT_EQ(http::ResponseController(w).Flush(), Error());
  EXPECT_TRUE(inner.Flushed);

  // Without a follower there is nobody to nudge, and the chunk still has to pass.
  trustAnnouncements none(inner, nullptr);
  EXPECT_TRUE(none.Write("\"trust\"").has_value());
}

TEST(DesktopFault, TheTableKeepsTheCauseAndAsksTheReporterOnlyWhenGiven) {
  FakeMismatch reporter;
  // Some errors are wrapped with text before or after the sentinel, so the mapping has to search
  // the chain and not compare for equality.
  const Error untrusted = errors::Errorf("forward: %w", networkclient::kErrUntrustedCertificate);
  const Error expired = networkclient::kErrExpiredCertificate;
  const Error large = errors::Errorf("%w: read", networkclient::kErrAnswerTooLarge);
  const Error timeout = errors::Errorf("%w: slow", kDeadlineExceeded);
  // Carries two causes at once. The missing connection has to win over the deadline, which gives
  // 503 and not the 504 of a server that was reached but answered too slowly.
  const Error refused = errors::Errorf("%w: %w", networkclient::kErrNoConnection, kDeadlineExceeded);
  struct Case {
    std::string name;
    Error err;
    bool withReporter;
    std::string code;
    int status;
    bool fake;
  };
  const std::vector<Case> cases = {
      {"untrusted", untrusted, true, "network.server_foreign", 502, true},
      {"expired", expired, true, "network.server_certificate_expired", 502, true},
      {"untrusted without reporter", untrusted, false, "internal.unavailable", 503, false},
      {"expired without reporter", expired, false, "internal.unavailable", 503, false},
      {"too large", large, true, "network.response_too_large", 502, false},
      {"deadline", timeout, true, "internal.timeout", 504, false},
      {"no connection in time", refused, true, "internal.unavailable", 503, false},
      {"other", networkclient::kErrUnavailable, true, "internal.unavailable", 503, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a reporter the two certificate errors have no specific answer and fall back to the
    // general 503.
    const Error got = networkDesktopFault(Context::Background(), c.err, c.withReporter ? &reporter : nullptr, 4096);
    auto app = apperr::From(got);
    ASSERT_TRUE(app.has_value()) << got.Text();
    EXPECT_EQ(app->Code(), c.code);
    EXPECT_EQ(app->Status(), c.status);
    // Whatever code is chosen, the original error stays in the chain for callers that test for it.
    EXPECT_TRUE(errors::Is(got, c.err));
    // Only the fake reporter sets a host, so its presence shows exactly which rows went through
    // the reporter.
    EXPECT_EQ(app->Params().Find("host") != nullptr, c.fake);
    if (c.code == "network.response_too_large") {
      const apperr::ParamValue* limit = app->Params().Find("limit");
      ASSERT_NE(limit, nullptr);
      // The limit has to be a number and not its text, and it has to be the value passed to the
      // call above.
      EXPECT_EQ(limit->kind(), apperr::ParamValue::Kind::Int);
      EXPECT_EQ(limit->AsInt(), 4096);
    }
  }
  http::ResponseRecorder w;
  // A cancelled request is answered as unavailable, the same code that a waiter gets when its
  // caller gives up.
  networkDesktopError(w, kCanceled, 0);
  EXPECT_EQ(w.Code, 503);
  EXPECT_TRUE(hasCode(w, "internal.unavailable")) << w.Body;
}

// A loopback port that nothing listens on.
int closedPort() {
  // The socket is bound but never listens. Port 0 from the zeroed address lets the system choose a
  // free port, getsockname reads back which one it was, and closing the socket leaves a port where
  // a connection is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), n), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
  ::close(fd);
  // The port is stored in network byte order and has to be converted before it goes into a URL.
  return ntohs(a.sin_port);
}

// The same mapping as in the table above, but with errors that the real link produces against a
// real server, and with the default parts' own reporter.
TEST(DesktopFault, ForwardingFailuresOfTheRealLinkReachTheWindowAsTheirCodes) {
  Peer peer;
  // The certificate was valid from two hours ago until one hour ago. The matching CA is configured
  // for it, so expiry is the only reason left to reject it.
  Peer expiredPeer(httptest::MakePKI(httptest::PKIOptions{.leaf_not_before = -7200s, .leaf_not_after = -3600s}));
  const std::string port = peer.origin.substr(peer.origin.rfind(':') + 1);
  // A second, independent CA. It did not sign the peer's certificate, so pinning it makes the peer
  // a foreign server.
  const std::string foreignCA = httptest::MakePKI().ca_pem;
  struct Case {
    std::string name;
    Config cfg;
    std::string target;
    std::chrono::milliseconds deadline;  // 0: none
    int status;
    std::vector<std::string> parts;
  };
  // The oversized answer has 4096 bytes against a limit of 1000. The deadline case needs its full
  // second: the connection must be made first, because a deadline without a connection would count
  // as unavailable with 503.
  const std::vector<Case> cases = {
      {"foreign CA",
       desktopConfig(peer.origin, foreignCA),
       "/api/v1/orders",
       0ms,
       502,
       {R"("code":"network.server_foreign")", R"("host":"127.0.0.1")", R"("port":")" + port + "\""}},
      {"expired leaf",
       desktopConfig(expiredPeer.origin, expiredPeer.pki.ca_pem),
       "/api/v1/orders",
       0ms,
       502,
       {R"("code":"network.server_certificate_expired")", R"("host":"127.0.0.1")"}},
      {"oversized answer",
       desktopConfig(peer.origin, peer.pki.ca_pem, 1000),
       "/api/v1/big",
       0ms,
       502,
       {R"("code":"network.response_too_large")", R"("limit":1000)"}},
      {"deadline",
       desktopConfig(peer.origin, peer.pki.ca_pem),
       "/api/v1/hold",
       1000ms,
       504,
       {R"("code":"internal.timeout")"}},
      {"refused port",
       desktopConfig("https://127.0.0.1:" + std::to_string(closedPort()), peer.pki.ca_pem),
       "/api/v1/orders",
       0ms,
       503,
       {R"("code":"internal.unavailable")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = std::make_shared<Journal>();
    auto h = build(desktopRuntimeParts{}, j, c.cfg);
    // Both branches yield the same pair of context and stop function. A case without a deadline
    // gets a context that ends only through stop.
    auto [ctx, stop] =
        c.deadline > 0ms ? WithTimeout(Context::Background(), c.deadline) : WithCancel(Context::Background());
    auto w = serve(*h, windowRequest("GET", c.target, ctx));
    stop();
    EXPECT_EQ(w.Code, c.status) << w.Body;
    for (const auto& part : c.parts) EXPECT_NE(w.Body.find(part), std::string::npos) << part << " in " << w.Body;
    // The certificate's fingerprint must not appear in any answer to the window.
    EXPECT_EQ(w.Body.find("fingerprint"), std::string::npos);
  }
  // The requests for hold and big did reach the peer, but their handlers record no path. The
  // orders requests must have failed before any request was sent.
  EXPECT_EQ(peer.seen(), std::vector<std::string>{});
}

// The activity recorder the runtime opened, kept for the test.
struct KeptActivity {
  std::shared_ptr<runtimeActivity> opened;
  // Finds out by recording an event: a closed recorder answers with kErrFileClosed. On one that is
  // still open this really writes the event, so it is a check for the end of a test.
  bool closed() const {
    httpapi::ActivityEvent e;
    e.Time = time::Time::FromUnix(1'800'000'000);
    e.Method = "GET";
    e.Status = 200;
    return errors::Is(opened->Record(e), kErrFileClosed);
  }
};

// Each case breaks one later step of the build while the hardware and the activity log are already
// open. The build has to return that step's error and leave neither of the two open.
TEST(DesktopBuild, AFailureAfterTheHardwareClosesItAndTheActivityLog) {
  Peer peer;
  const std::string dir = testing::makeTempDir("vt-desktop-runtime");
  ASSERT_FALSE(dir.empty());
  struct Case {
    std::string name;
    // Applied to a complete set of fake parts, so the one thing it replaces is the only cause of
    // failure.
    std::function<void(desktopRuntimeParts&)> breakIt;
    std::string origin;
    Error want;
  };
  const Error refused = errors::New("trust: refused");
  // The errors differ in how they come back. A follower that cannot be built returns its own
  // error, a failing pool becomes kErrProfile, an empty bundle lacks its index page, and an origin
  // without a host is refused by the link.
  const std::vector<Case> cases = {
      {"follower",
       [&](desktopRuntimeParts& p) {
         p.trust = [&](std::string_view, const log::Logger&,
                       const Config&) -> Result<std::shared_ptr<desktopTrustFollower>> { return Fail(refused); };
       },
       peer.origin, refused},
      {"pool",
       [](desktopRuntimeParts& p) {
         p.trust = [](std::string_view, const log::Logger&,
                      const Config&) -> Result<std::shared_ptr<desktopTrustFollower>> {
           return std::make_shared<FakeTrust>(std::make_shared<Journal>(), "", true);
         };
       },
       peer.origin, bootstrap::kErrProfile},
      {"bundle", [](desktopRuntimeParts& p) { p.bundle = [] { return std::make_shared<webbundle::MapFS>(); }; },
       peer.origin, httpapi::kErrNoIndex},
      {"link", [](desktopRuntimeParts&) {}, "https://:443", networkclient::kErrOriginRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = std::make_shared<Journal>();
    desktopRuntimeParts parts = fakeParts(j);
    KeptActivity kept;
    parts.activity = [&](log::Logger logger, std::string_view) {
      // Keeps a second reference to the recorder. After a failed build there is no handler left to
      // ask, and this is how the test can still check that the log was closed.
      return kept.opened = openRuntimeActivity(std::move(logger), dir);
    };
    c.breakIt(parts);
    auto h = newNetworkDesktopHandlerWithParts(parts, fakeHardware(j), log::Default(),
                                               desktopConfig(c.origin, peer.pki.ca_pem));
    ASSERT_FALSE(h);
    EXPECT_TRUE(errors::Is(h.error(), c.want)) << h.error().Text();
    // Exactly one close: none would leave the instance lock held, and two would mean that two
    // owners clean up.
    EXPECT_EQ(j->count("hardware.close"), 1);
    ASSERT_TRUE(kept.opened);
    EXPECT_TRUE(kept.closed());
    // Background tasks may start only after every step that can fail. A failed build would
    // otherwise have to stop them again.
    EXPECT_EQ(j->count("trust.start"), 0);
    EXPECT_EQ(j->count("logs.start"), 0);
  }

  // The hardware comes first: its error unchanged, nothing else built.
  const Error locked = errors::New("hardware: locked");
  bool activityOpened = false;
  desktopRuntimeParts parts;
  parts.activity = [&](log::Logger logger, std::string_view d) {
    activityOpened = true;
    return openRuntimeActivity(std::move(logger), d);
  };
  const Config cfg = desktopConfig(peer.origin, peer.pki.ca_pem);
  // The factory's error must come back equal, without wrapping, so that the caller can recognise
  // why the hardware did not open.
  auto failed = newNetworkDesktopHandlerWithParts(
      parts, [&](const Config&) -> Result<std::unique_ptr<networkLocalHardware>> { return Fail(locked); },
      log::Default(), cfg);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), locked);
  // A factory that reports success but returns no hardware is treated as an error too, before
  // anything is dereferenced.
  auto none = newNetworkDesktopHandlerWithParts(
      parts, [](const Config&) -> Result<std::unique_ptr<networkLocalHardware>> { return nullptr; }, log::Default(),
      cfg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), bootstrap::kErrProfile);
  EXPECT_FALSE(activityOpened);

  Options options;
  // Options without a paired server give a typed error that a caller can pick out with errors::As.
  auto unpaired = DesktopHandler(options);
  ASSERT_FALSE(unpaired);
  EXPECT_NE(errors::As<NetworkRuntimeError>(unpaired.error()), nullptr);
  std::filesystem::remove_all(dir);
}

TEST(DesktopClose, StopsEachTaskOnceInOrderAndJoinsTheLastTwoErrors) {
  Peer peer;
  const std::string dir = testing::makeTempDir("vt-desktop-runtime");
  ASSERT_FALSE(dir.empty());
  auto j = std::make_shared<Journal>();
  desktopRuntimeParts parts = fakeParts(j);
  KeptActivity kept;
  parts.activity = [&](log::Logger logger, std::string_view) {
    return kept.opened = openRuntimeActivity(std::move(logger), dir);
  };
  const Error stuck = errors::New("hardware: the lock stays");
  auto built = newNetworkDesktopHandlerWithParts(parts, fakeHardware(j, stuck), log::Default(),
                                                 desktopConfig(peer.origin, peer.pki.ca_pem));
  ASSERT_TRUE(built) << built.error().Text();
  // The order matters: the link is handed to the updater and the follower before the follower
  // starts, and the log sharing starts last.
  EXPECT_EQ(j->all(), (std::vector<std::string>{"hardware.open", "trust.made", "updater.source", "trust.source",
                                                "trust.start", "logs.start"}));
  // Closing is not part of the handler interface, so the owner has to ask for it with a cast.
  auto* closer = dynamic_cast<runtimeCloser*>(built->get());
  ASSERT_NE(closer, nullptr);
  const Error first = closer->Close();
  EXPECT_TRUE(first);
  // The lock's failure does reach the caller, but as an error of the hardware's own that does not
  // contain the original one.
  EXPECT_FALSE(errors::Is(first, stuck)) << "the hardware reports its own close failure";
  // The second call returns the stored result and does not run the steps again.
  EXPECT_EQ(closer->Close(), first);
  const std::vector<std::string> events = j->all();
  // Skips the six events of the build. The rest covers both calls to Close, so each task stopped
  // once: follower, log sharing, then the hardware with its lock.
  EXPECT_EQ(std::vector<std::string>(events.begin() + 6, events.end()),
            (std::vector<std::string>{"trust.close", "logs.close", "hardware.close"}));
  EXPECT_TRUE(kept.closed());
  // The closed link refuses what still arrives.
  auto late = serve(**built, windowRequest("GET", "/api/v1/orders"));
  EXPECT_EQ(late.Code, 503);
  EXPECT_TRUE(peer.seen().empty());
  std::filesystem::remove_all(dir);
}

// The trust part given here fails when called. The build could not succeed if it were used, and
// the journal confirms that it was not.
TEST(DesktopTrust, WithoutAPinnedCANoFollowerIsBuiltAndTheSystemRootsDecide) {
  Peer peer;
  auto j = std::make_shared<Journal>();
  desktopRuntimeParts parts;
  parts.trust = [j](std::string_view, const log::Logger&,
                    const Config&) -> Result<std::shared_ptr<desktopTrustFollower>> {
    j->add("trust.made");
    return Fail(errors::New("unexpected"));
  };
  auto h = build(parts, j, desktopConfig(peer.origin, ""));
  EXPECT_EQ(j->count("trust.made"), 0);
  // The system's roots do not hold the test CA.
  auto forwarded = serve(*h, windowRequest("GET", "/api/v1/orders"));
  EXPECT_EQ(forwarded.Code, 502);
  EXPECT_TRUE(hasCode(forwarded, "network.server_foreign")) << forwarded.Body;
  http::Request confirm = windowRequest("POST", "/api/v1/server-ca/confirm");
  confirm.Header.Set("Content-Type", "application/json");
  confirm.SetBody(http::StringReader(R"({"fingerprint":"00"})"));
  // With no follower there is no pinned certificate to replace, and this confirmation is refused
  // with a 400 on the workstation without asking the server.
  auto refused = serve(*h, std::move(confirm));
  EXPECT_EQ(refused.Code, 400);
  EXPECT_TRUE(hasCode(refused, "request.invalid_parameter")) << refused.Body;
  EXPECT_TRUE(peer.seen().empty());
}

TEST(DesktopAuthority, TheVerifiersAnswersBecomeSessionsOrFixedCodes) {
  // The link only has to exist. The verifiers in this test ignore it and no request goes to that
  // address.
  auto link = networkclient::New(networkclient::Options{.ServerURL = "https://127.0.0.1:9", .MaxResponseBytes = 1});
  ASSERT_TRUE(link);
  struct Case {
    std::string name;
    Error err;
    std::string code;
    int status;
    bool cause;
  };
  const Error own = apperr::New("resource.conflict");
  // The verifier's errors fall into three groups. An ended session becomes a plain 401 without its
  // cause, an application error keeps its own code and status, and the others get a fixed code
  // with the original error kept as the cause.
  const std::vector<Case> cases = {
      {"ended", errors::Errorf("%w: cookie", networkclient::kErrLocalSessionEnded), "auth.required", 401, false},
      {"version", kErrActorServerVersion, "client.update_required", 426, true},
      {"role", kErrActorUnknownRole, "authz.forbidden", 403, true},
      {"application error", own, "resource.conflict", 409, false},
      {"foreign CA", networkclient::kErrUntrustedCertificate, "network.server_foreign", 502, true},
      {"other", networkclient::kErrUnavailable, "internal.unavailable", 503, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int released = 0;
    auto authority = networkLocalAuthority(
        *link,
        [&](networkclient::Handler&, const Context& ctx) {
          // Returns a release function together with the error, as a verifier does that had
          // already bound something before it failed.
          return verifiedDesktopActor{.Ctx = ctx, .Release = [&] { ++released; }, .Err = c.err};
        },
        std::make_shared<FakeMismatch>());
    localAuthorization got = authority(Context::Background());
    auto app = apperr::From(got.Err);
    ASSERT_TRUE(app.has_value()) << got.Err.Text();
    EXPECT_EQ(app->Code(), c.code);
    EXPECT_EQ(app->Status(), c.status);
    EXPECT_EQ(static_cast<bool>(app->Cause()), c.cause);
    if (c.cause) {
      EXPECT_TRUE(errors::Is(got.Err, c.err));
    }
    // A release function must be there even on failure, so that the caller can call it without
    // checking. It has to run the verifier's own release, which the counter shows happened once.
    ASSERT_TRUE(got.Release);
    got.Release();
    EXPECT_EQ(released, 1);
  }

  desktopLocalActor actor;
  actor.Principal = authz::Principal{.Source = authz::Source::Registry,
                                     .Role = authz::Role::Pharmacist,
                                     .Scope = authz::Scope::Tenant,
                                     .Tenant = tenant::MustParse("apotheke-nord"),
                                     .Active = true};
  actor.UserID = "u-7";
  actor.Workstation = stations::ParseStationID("station-3").value();
  actor.SessionVersion = 9;
  actor.ExpiresAt = time::Time::FromUnix(1'800'000'000);
  // A context separate from the one passed to the authority. It makes visible below whose context
  // the authorization carries.
  auto [bound, end] = WithCancel(Context::Background());
  auto authority = networkLocalAuthority(
      *link,
      [&](networkclient::Handler&, const Context&) {
        return verifiedDesktopActor{.Actor = actor, .Ctx = bound, .Release = end, .Err = {}};
      },
      nullptr);
  localAuthorization got = authority(Context::Background());
  ASSERT_FALSE(got.Err) << got.Err.Text();
  EXPECT_EQ(got.Session.Subject, "u-7");
  EXPECT_EQ(got.Session.Scope, authz::Scope::Tenant);
  EXPECT_EQ(got.Session.Tenant, actor.Principal.Tenant);
  EXPECT_EQ(got.Session.Role, authz::Role::Pharmacist);
  EXPECT_EQ(got.Session.Version, 9u);
  EXPECT_EQ(got.Session.ExpiresAt, actor.ExpiresAt);
  // The issue time stays zero; the expiry and the version do come from the actor.
  EXPECT_TRUE(got.Session.IssuedAt.IsZero());
  EXPECT_EQ(got.Station, actor.Workstation);
  got.Release();
  // Releasing cancelled the verifier's context, and the authorization sees it. So it carries the
  // context bound to the session and not the caller's, which never ends.
  EXPECT_TRUE(got.Ctx.Done());
}

TEST(DesktopAuthority, TheDefaultVerifierAsksTheLink) {
  // The two names must stay the same errors as the link's. Otherwise the authority would not
  // recognise what the default verifier returns, and a wrong version or an unknown role would end
  // in the general answer.
  EXPECT_EQ(kErrActorServerVersion, networkclient::kErrServerVersion);
  EXPECT_EQ(kErrActorUnknownRole, networkclient::kErrUnknownRole);
  auto link = networkclient::New(networkclient::Options{.ServerURL = "https://127.0.0.1:9", .MaxResponseBytes = 1});
  ASSERT_TRUE(link);
  // Without a session cookie the link refuses before it asks the server.
  auto authority =
      networkLocalAuthority(*link, defaultDesktopRuntimeParts().verifyActor, std::make_shared<FakeMismatch>());
  localAuthorization got = authority(Context::Background());
  auto app = apperr::From(got.Err);
  ASSERT_TRUE(app.has_value()) << got.Err.Text();
  EXPECT_EQ(app->Code(), "auth.required");
  ASSERT_TRUE(got.Release);
  // Also callable when the session was refused before anything was bound.
  got.Release();
}
}  // namespace
}  // namespace veltrano::app
