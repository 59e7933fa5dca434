/*
 * Exercises the workstation gate and its per-device handler cache against in-memory fakes. The
 * gate tests send requests over real TLS connections, apart from the CONNECT and options checks,
 * and the token or device name in a request picks the outcome that the fakes produce. The status,
 * the error code, the log lines and the fakes' counters then show how far the request got before
 * it was answered. Time comes from a fake clock, so throttle windows, log intervals and handler
 * age move only when a test advances it. The cache tests skip the network, call the reuse function
 * directly, and tell reuse from rebuild by comparing handler pointers and counting builds.
 */
#include "server/app/networkserver/networkserver.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/httptest/httptest.h"
#include "base/log/logtest.h"
#include "base/panic.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/networkpairing/clientversion.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/store/store.h"

namespace veltrano::networkserver {
namespace {

using networkpairing::Device;
using namespace std::chrono_literals;

// The pharmacy that the gate and the cache are built for; fakeDevices expects this tenant in every
// lookup.
const tenant::ID kTenant = tenant::MustParse("apo-gate");

// Every field is fixed or derived from the id, so two calls with the same id give devices that are
// equal for the handler cache. An empty id gives the incomplete device that the gate must not
// accept.
Device deviceNamed(const std::string& id) {
  Device d;
  d.ID = id;
  d.InstanceID = "inst-" + id;
  d.Name = "Kasse " + id;
  d.EnrollmentGeneration = "0123456789abcdef0123456789abcdef";
  d.PairedAt = time::Date(2026, 1, 1, 8, 0, 0);
  return d;
}

// Tokens name their outcome; "block" waits until released and then is denied.
class fakeDevices final : public Devices {
 public:
  // Counts the call before it looks at the token, so an unchanged counter proves that the gate
  // answered without a lookup.
  Result<Device> Authenticate(const Context& ctx, const tenant::ID& tenant, std::string_view token) override {
    EXPECT_EQ(tenant, kTenant);
    calls.fetch_add(1);
    if (token == "block") {
      // The lock is held from the count until the wait gives it up, so whoever sees the count in
      // waitBlocked knows that this lookup is already parked. A test that uses "block" has to call
      // release() before it joins its threads.
      std::unique_lock lock(mu);
      ++blocked;
      cv.notify_all();
      cv.wait(lock, [&] { return released || ctx.Done(); });
      return Fail(networkpairing::kErrPairingDenied);
    }
    // An error that is not a pairing denial: the gate answers 503 and does not hold it against the
    // peer.
    if (token == "fails") return Fail(errors::New("registry: storage offline"));
    // The wrapped deadline error is what turns the 503 of a failed lookup into a 504.
    if (token == "slow") return Fail(errors::Errorf("registry: %w", kDeadlineExceeded));
    // A lookup that succeeds but yields a device without an ID; the gate treats it like a failed
    // registry and answers 503.
    if (token == "incomplete") return deviceNamed("");
    if (token == "revoked") {
      // The lookup succeeds here too, so it is the gate itself that has to notice RevokedAt and
      // refuse.
      Device d = deviceNamed("d-revoked");
      d.RevokedAt = time::Date(2026, 1, 2, 0, 0, 0);
      return d;
    }
    // Cuts the four characters of "dev-": the token "dev-a" gives device "a", and "dev-denied"
    // gives device "denied", which fakePresence then refuses.
    if (token.starts_with("dev-")) return deviceNamed(std::string(token.substr(4)));
    // The denial is wrapped, so the gate must recognise it through the error chain and not by
    // comparing the error directly.
    return Fail(errors::Errorf("lookup: %w", networkpairing::kErrPairingDenied));
  }

  // The count only grows, so n means all lookups blocked since the fixture was made, not those
  // waiting right now.
  void waitBlocked(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return blocked >= n; });
  }
  // Stays in force: a "block" token that arrives later is denied without waiting.
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }

  std::atomic<int> calls{0};
  std::mutex mu;
  std::condition_variable cv;
  int blocked = 0;
  bool released = false;
};

// Devices "denied", "failing" and "ended" are refused, failed or given an ended context.
class fakePresence final : public Presence {
 public:
  // Builds the admitted context from the request's context, not from the lookup's, and returns it
  // with a function that counts the end of the admission and cancels the context.
  Result<Admission> AdmitWithin(const Context&, const Context& request, const tenant::ID&,
                                const Device& device) override {
    admitted.fetch_add(1);
    {
      std::lock_guard lock(mu);
      // Reads the client version from the context. The gate must therefore have put it there
      // before admission, since the header itself is removed for the device's handler.
      versions.push_back(networkpairing::ClientVersionFrom(request));
    }
    if (device.ID == "denied") return Fail(errors::Errorf("presence: %w", networkpairing::kErrPairingDenied));
    if (device.ID == "failing") return Fail(errors::New("presence: table full"));
    auto [ctx, cancel] = WithCancel(request);
    // Admission succeeds but its context is already over; the gate has to see that and answer 503
    // instead of handing the request on.
    if (device.ID == "ended") cancel();
    if (device.ID == "linked") {
      std::lock_guard lock(mu);
      // Kept so that the handler factory can end this admission later, in the middle of a build.
      endLinked = cancel;
    }
    return Admission{ctx, [this, cancel] {
                       ended.fetch_add(1);
                       cancel();
                     }};
  }
  // Ends the context of the last admitted "linked" device; does nothing if none was admitted.
  void cancelLinked() {
    std::lock_guard lock(mu);
    if (endLinked) endLinked();
  }
  std::atomic<int> admitted{0};
  std::atomic<int> ended{0};
  std::mutex mu;
  std::vector<std::string> versions;
  CancelFunc endLinked;
};

// Answers 200 with its name and keeps the headers it saw.
class recordingHandler final : public http::Handler {
 public:
  explicit recordingHandler(std::string name) : name_(std::move(name)) {}
  // One instance serves every request of a test, possibly on several server threads, so the list
  // of headers is guarded by the mutex.
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    {
      std::lock_guard lock(mu);
      seen.push_back(r.Header);
    }
    w.WriteHeader(200);
    (void)w.Write(name_);
  }
  // Returns a copy, and an empty header if no request has reached the handler.
  http::Header last() {
    std::lock_guard lock(mu);
    return seen.empty() ? http::Header() : seen.back();
  }
  std::mutex mu;
  std::vector<http::Header> seen;

 private:
  std::string name_;
};

// Implements both services, so one object fills two options. The bodies carry the device ID, which
// shows that the looked-up device was passed on: the token "dev-a" gives "trust:a". The 202 of the
// logs sets them apart from the 200 of the trust route.
class recordingTrust final : public ClientTrust, public ClientLogs {
 public:
  void ServeTrust(http::ResponseWriter& w, http::Request& r, const Device& device) override {
    authorization = r.Header.Get("Authorization");
    w.WriteHeader(200);
    (void)w.Write("trust:" + device.ID);
  }
  void ServeLogs(http::ResponseWriter& w, http::Request&, const Device& device) override {
    w.WriteHeader(202);
    (void)w.Write("logs:" + device.ID);
  }
  std::string authorization;
};

// Status 0 means that no answer arrived at all; call() returns it after recording the failure.
struct response {
  int status = 0;
  std::string body;
  http::Header header;
};

// Holds the fakes, the clock and the log across several serve() calls, so their counters and
// records add up over one test. serve() must run before call(), which needs the address of the
// running server.
class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = http::httptest::MakePKI();
    log_ = std::make_shared<log::Recorder>();
  }

  // A gate behind a TLS listener that also speaks TLS 1.2, so that the gate's own check is what refuses.
  void serve(bool bare = false, std::string serverVersion = "1.4.0") {
    // With bare set, presence and the update, trust and log services stay unset, and their routes
    // must answer 404.
    Options o;
    o.Tenant = kTenant;
    o.Devices = devices_;
    o.HandlerFor = [this](const Context& ctx, const Device& d) -> Result<std::shared_ptr<http::Handler>> {
      // Success with a null pointer, unlike the error on the next line; the gate must answer 503
      // to both.
      if (d.ID == "nohandler") return std::shared_ptr<http::Handler>();
      if (d.ID == "brokenfactory") return Fail(errors::New("factory: roster unavailable"));
      if (d.ID == "linked") {
        // The admitted request ends while its handler is built: the build's context ends with it.
        presence_->cancelLinked();
        // Blocks the build until its context ends, for at most 4 s, so that a cancellation that
        // never arrives fails the test instead of hanging it.
        linkedEnded_ = ctx.WaitFor(std::chrono::seconds(4));
        return Fail(errors::New("factory: gave up"));
      }
      return std::shared_ptr<http::Handler>(api_);
    };
    o.ServerVersion = std::move(serverVersion);
    o.Log = log::Logger(log_);
    if (!bare) {
      o.Presence = presence_;
      o.ClientUpdates = updates_;
      o.ClientTrust = trust_;
      o.ClientLogs = trust_;
    }
    auto g = newWithClock(clock_, std::move(o));
    // A failed assertion leaves only serve(), not the calling test.
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    // Stops the old listener first. The assignment alone would start the new server before it
    // destroyed the old one.
    server_.reset();
    server_ = std::make_unique<http::httptest::RunningServer>([&] {
      auto cfg = http::httptest::BasicConfig(*g);
      cfg.TLS = http::httptest::ServerTLS(pki_, http::TlsVersion::kTLS12);
      return cfg;
    }());
  }

  // Each call makes a new transport and with it a new connection. Capping it at TLS 1.2 still lets
  // the handshake succeed, so the refusal comes as an HTTP answer and not as a connection error.
  std::shared_ptr<http::CurlTransport> client(bool tls12 = false) {
    http::TransportOptions t;
    t.RootCAPEM = pki_.ca_pem;
    if (tls12) t.MaxTLSVersion = http::TlsVersion::kTLS12;
    return std::make_shared<http::CurlTransport>(t);
  }

  // Sends one request and waits for the answer. It uses EXPECT and early returns because ASSERT
  // needs a void function; the error text is read only when the expectation fails.
  response call(http::CurlTransport& t, std::string_view method, std::string_view path,
                std::vector<std::pair<std::string, std::string>> headers, std::string body = "") {
    auto req = http::NewClientRequest(method, "https://" + server_->addr() + std::string(path), std::move(body));
    EXPECT_TRUE(req.has_value());
    if (!req) return {};
    // Add keeps repeated names, which the "two values" row needs to send Authorization twice.
    for (auto& [k, v] : headers) req->Header.Add(k, v);
    auto res = t.RoundTrip(Context(), *req);
    EXPECT_TRUE(res.has_value()) << res.error().Text();
    if (!res) return {};
    return response{res->StatusCode, res->Body, res->Header};
  }
  // Uses a client of its own for each call, so it can be called from several threads at once.
  response call(std::string_view method, std::string_view path,
                std::vector<std::pair<std::string, std::string>> headers, std::string body = "") {
    auto t = client();
    return call(*t, method, path, std::move(headers), std::move(body));
  }

  // The reasons of the refusal lines written so far.
  std::vector<std::string> reasons() {
    std::lock_guard lock(log_->mu);
    std::vector<std::string> out;
    for (const auto& r : log_->records) {
      // Also a check: any other line in the gate's log fails the test that reads the reasons.
      EXPECT_EQ(r.message, "network: the Server turned a workstation away");
      for (const auto& a : r.attrs) {
        if (a.key == "reason") out.push_back(a.value.AsString());
      }
    }
    return out;
  }

  // Writes the scheme with a capital B; the row that tests a lower-case scheme spells out its
  // header itself.
  static std::pair<std::string, std::string> token(std::string t) { return {"Authorization", "Bearer " + t}; }
  static std::pair<std::string, std::string> version(std::string v) { return {"X-Veltrano-Client-Version", v}; }

  http::httptest::TestPKI pki_;
  std::shared_ptr<log::Recorder> log_;
  // Shared by the admission throttle and the refusal log of the gate, so one Advance moves both.
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>();
  std::shared_ptr<fakeDevices> devices_ = std::make_shared<fakeDevices>();
  std::shared_ptr<fakePresence> presence_ = std::make_shared<fakePresence>();
  std::shared_ptr<recordingHandler> api_ = std::make_shared<recordingHandler>("api");
  std::shared_ptr<recordingHandler> updates_ = std::make_shared<recordingHandler>("updates");
  std::shared_ptr<recordingTrust> trust_ = std::make_shared<recordingTrust>();
  // Declared after the fakes, so it is destroyed before them; the factory given to the gate
  // reaches presence_ and api_ through the fixture.
  std::unique_ptr<http::httptest::RunningServer> server_;
  // Written by the factory on a server thread and read by the test.
  std::atomic<bool> linkedEnded_{false};
};

// Sets just the three parts that a gate cannot do without and leaves the optional services, the
// version and the logger unset.
Options optionsOf(tenant::ID t, std::shared_ptr<Devices> devices, HandlerFunc factory) {
  Options o;
  o.Tenant = std::move(t);
  o.Devices = std::move(devices);
  o.HandlerFor = std::move(factory);
  return o;
}

// A plain text search that includes the closing quote, so a code does not match a longer one that
// starts the same way. It relies on JSON written without a space after the colon.
bool hasCode(const response& r, std::string_view code) {
  return r.body.find("\"code\":\"" + std::string(code) + "\"") != std::string::npos;
}

TEST_F(GateTest, FailureTableOverTLS) {
  // One character more than kMaxBearerLength, which is 4096.
  const std::string longToken(4097, 'a');
  struct row {
    std::string name;
    bool bare = false;
    bool tls12 = false;
    std::string method = "GET";
    std::string path = "/api/v1/orders";
    std::vector<std::pair<std::string, std::string>> headers;
    int status = 0;
    std::string code;  // empty for a handed-on answer
    std::string note;  // empty: no line
    std::string body;  // of a handed-on answer

    // The defaults let a row stop after its code, which then states that the refusal writes no log
    // line.
    row(std::string n, bool b, bool t, std::string m, std::string p, std::vector<std::pair<std::string, std::string>> h,
        int s, std::string c, std::string no = "", std::string bo = "")
        : name(std::move(n)),
          bare(b),
          tls12(t),
          method(std::move(m)),
          path(std::move(p)),
          headers(std::move(h)),
          status(s),
          code(std::move(c)),
          note(std::move(no)),
          body(std::move(bo)) {}
  };
  // Most refusals carry an otherwise good token, so that the part under test is what stops them.
  // The setup rows mark a boundary: completing the setup is forbidden to a workstation, while
  // reading its state is handed on to the device's handler.
  const std::vector<row> rows = {
      {"tls12",
       false,
       true,
       "GET",
       "/api/v1/orders",
       {token("dev-a"), version("1.4.0")},
       403,
       "authz.forbidden",
       "transport"},
      {"upgrade",
       false,
       false,
       "GET",
       "/api/v1/orders",
       {token("dev-a"), {"Upgrade", "websocket"}},
       400,
       "request.invalid_parameter"},
      {"doubled slash", false, false, "GET", "/api/v1//orders", {token("dev-a")}, 400, "request.invalid_parameter"},
      {"trailing slash", false, false, "GET", "/api/v1/orders/", {token("dev-a")}, 400, "request.invalid_parameter"},
      {"setup", false, false, "POST", "/api/v1/setup/complete", {token("dev-a")}, 403, "authz.forbidden"},
      {"installation", false, false, "GET", "/api/v1/installation/state", {token("dev-a")}, 403, "authz.forbidden"},
      {"outside api", false, false, "GET", "/metrics", {token("dev-a")}, 404, "resource.not_found"},
      {"no token", false, false, "GET", "/api/v1/orders", {}, 401, "auth.required", "no-credential"},
      {"lower-case scheme",
       false,
       false,
       "GET",
       "/api/v1/orders",
       {{"Authorization", "bearer dev-a"}},
       401,
       "auth.required",
       "no-credential"},
      {"two values",
       false,
       false,
       "GET",
       "/api/v1/orders",
       {token("dev-a"), token("dev-a")},
       401,
       "auth.required",
       "no-credential"},
      {"4097 characters",
       false,
       false,
       "GET",
       "/api/v1/orders",
       {token(longToken)},
       401,
       "auth.required",
       "no-credential"},
      {"comma", false, false, "GET", "/api/v1/orders", {token("dev-a,dev-b")}, 401, "auth.required", "no-credential"},
      {"denied token",
       false,
       false,
       "GET",
       "/api/v1/orders",
       {token("unknown")},
       401,
       "network.device_unpaired",
       "credential"},
      {"registry error",
       false,
       false,
       "GET",
       "/api/v1/orders",
       {token("fails")},
       503,
       "internal.unavailable",
       "registry"},
      {"registry deadline",
       false,
       false,
       "GET",
       "/api/v1/orders",
       {token("slow")},
       504,
       "internal.timeout",
       "registry"},
      {"incomplete device",
       false,
       false,
       "GET",
       "/api/v1/orders",
       {token("incomplete")},
       503,
       "internal.unavailable",
       "registry"},
      {"revoked", false, false, "GET", "/api/v1/orders", {token("revoked")}, 401, "network.device_unpaired", "revoked"},
      {"no trust service", true, false, "GET", "/api/v1/client-trust", {token("dev-a")}, 404, "resource.not_found"},
      {"no update service",
       true,
       false,
       "GET",
       "/api/v1/client-update/manifest",
       {token("dev-a")},
       404,
       "resource.not_found"},
      {"no log service",
       true,
       false,
       "POST",
       "/api/v1/client-logs",
       {token("dev-a"), version("1.4.0")},
       404,
       "resource.not_found"},
      {"version mismatch",
       false,
       false,
       "GET",
       "/api/v1/orders",
       {token("dev-a"), version("1.3.9")},
       426,
       "client.update_required",
       "version"},
      {"no version", false, false, "GET", "/api/v1/orders", {token("dev-a")}, 426, "client.update_required", "version"},
      {"presence denied",
       false,
       false,
       "GET",
       "/api/v1/orders",
       {token("dev-denied"), version("1.4.0")},
       401,
       "auth.required"},
      {"presence failure",
       false,
       false,
       "GET",
       "/api/v1/orders",
       {token("dev-failing"), version("1.4.0")},
       503,
       "internal.unavailable"},
      {"request ended at admission",
       false,
       false,
       "GET",
       "/api/v1/orders",
       {token("dev-ended"), version("1.4.0")},
       503,
       "internal.unavailable"},
      {"request ended while building",
       false,
       false,
       "GET",
       "/api/v1/orders",
       {token("dev-linked"), version("1.4.0")},
       503,
       "internal.unavailable"},
      {"factory error",
       false,
       false,
       "GET",
       "/api/v1/orders",
       {token("dev-brokenfactory"), version("1.4.0")},
       503,
       "internal.unavailable"},
      {"factory without handler",
       false,
       false,
       "GET",
       "/api/v1/orders",
       {token("dev-nohandler"), version("1.4.0")},
       503,
       "internal.unavailable"},
      {"handed on", false, false, "GET", "/api/v1/orders", {token("dev-a"), version("1.4.0")}, 200, "", "", "api"},
      {"setup state",
       false,
       false,
       "GET",
       "/api/v1/setup/state",
       {token("dev-a"), version("1.4.0")},
       200,
       "",
       "",
       "api"},
  };
  bool bare = false;
  serve(bare);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Rebuilds the gate only when the setting changes. The three rows without services stand
    // together, so the whole table needs three gates: full, bare and full again.
    if (row.bare != bare) serve(bare = row.bare);
    // The log is shared by all rows and gates, so each row compares with the count before its own
    // request.
    const std::size_t before = reasons().size();
    auto t = client(row.tls12);
    auto res = call(*t, row.method, row.path, row.headers);
    EXPECT_EQ(res.status, row.status);
    // The header is due on every answer, refusals included, even when the transport check is what
    // refuses.
    EXPECT_EQ(res.header.Values("X-Veltrano-Server-Version"), std::vector<std::string>{"1.4.0"});
    if (!row.code.empty()) {
      EXPECT_TRUE(hasCode(res, row.code)) << res.body;
    }
    if (!row.body.empty()) {
      EXPECT_EQ(res.body, row.body);
    }
    EXPECT_EQ(res.body.find("dev-a"), std::string::npos) << "the refusal echoes the token";
    auto after = reasons();
    if (row.note.empty()) {
      EXPECT_EQ(after.size(), before);
    } else {
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_EQ(after.back(), row.note);
    }
    // Just over the 600 s log interval: without it the second "no-credential" row would write
    // nothing. It also outlasts the 60 s failure window, so a denied token does not carry over to
    // later rows.
    clock_->Advance(601s);  // new subjects aside, every row writes its own line
  }
  EXPECT_TRUE(linkedEnded_.load()) << "the end of the admitted request reaches the handler's build";
}

// Runs the gate in process with a hand-made request. Path and token are good, so the 400 must come
// from the method, and the zero count shows that the token was not looked up.
TEST_F(GateTest, ConnectIsRefusedBeforeTheToken) {
  auto g = newWithClock(clock_, optionsOf(kTenant, devices_, [](const Context&, const Device&) {
                          return Result<std::shared_ptr<http::Handler>>(nullptr);
                        }));
  ASSERT_TRUE(g.has_value());
  auto r = http::NewRequest("CONNECT", "/api/v1/orders");
  http::TlsState tls;
  // 0x0304 is the protocol number of TLS 1.3, which gets the request past the transport check.
  tls.Version = 0x0304;
  r.TLS = tls;
  r.Header.Set("Authorization", "Bearer dev-a");
  auto res = http::ServeInProcess(**g, std::move(r));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Code, 400);
  EXPECT_EQ(devices_->calls.load(), 0);
}

TEST_F(GateTest, RefusalLogOncePerPeerAddress) {
  serve();
  // Every request on a fresh connection, so from a fresh port: the peer is still one subject.
  for (int i = 0; i < 20; ++i) {
    // The two requests fail for different reasons, and each reason is logged on its own: 40
    // refusals leave two lines.
    EXPECT_EQ(call(*client(true), "GET", "/api/v1/orders", {token("dev-a")}).status, 403);
    EXPECT_EQ(call(*client(), "GET", "/api/v1/orders", {}).status, 401);
  }
  EXPECT_EQ(reasons(), (std::vector<std::string>{"transport", "no-credential"}));
  // Exactly the interval is enough for the next line; it need not be exceeded.
  clock_->Advance(kRefusalLogInterval);
  EXPECT_EQ(call(*client(), "GET", "/api/v1/orders", {}).status, 401);
  EXPECT_EQ(reasons().size(), 3u) << "the interval has passed";

  // The subject is never written.
  std::lock_guard lock(log_->mu);
  // The lock taken above is the one that reasons() takes, so reasons() must not be called from
  // here on.
  for (const auto& rec : log_->records) {
    for (const auto& a : rec.attrs) EXPECT_THAT(a.key, ::testing::AnyOf("reason", "path"));
  }
}

TEST_F(GateTest, BadTokensBlockThePeer) {
  serve();
  auto t = client();
  // The limit is kAdmissionFailures, 32. The clock stands still, so all failures fall into one
  // window, and every token differs, so the count belongs to the peer and not to the token. The
  // 32nd bad token still gets 401; the block shows from the next request.
  for (int i = 1; i <= 32; ++i) {
    auto res = call(*t, "GET", "/api/v1/orders", {token("unknown-" + std::to_string(i))});
    ASSERT_EQ(res.status, 401) << "request " << i;
  }
  auto blocked = call(*t, "GET", "/api/v1/orders", {token("unknown")});
  EXPECT_EQ(blocked.status, 429);
  EXPECT_TRUE(hasCode(blocked, "auth.rate_limited"));
  // Whole seconds, at least 1 and at most the 60 s of kAdmissionBlock. A missing header makes stoi
  // throw, which fails the test.
  const int wait = std::stoi(blocked.header.Get("Retry-After"));
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 60);

  const int lookups = devices_->calls.load();
  // A good token does not lift the block, because the peer is checked before the lookup.
  EXPECT_EQ(call(*t, "GET", "/api/v1/orders", {token("dev-a"), version("1.4.0")}).status, 429);
  EXPECT_EQ(devices_->calls.load(), lookups) << "a blocked peer reaches no lookup";

  // One second more than the 60 s block.
  clock_->Advance(61s);
  EXPECT_EQ(call(*t, "GET", "/api/v1/orders", {token("dev-a"), version("1.4.0")}).status, 200);
}

TEST_F(GateTest, OnlyBadTokensCountTowardsTheBlock) {
  serve();
  auto t = client();
  // Neutral outcomes: none of these may count.
  for (int i = 0; i < 40; ++i) {
    // Forty rounds exceed the limit of 32 for each kind alone, so the peer would be blocked inside
    // the loop if either the revoked device or the registry error counted.
    EXPECT_EQ(call(*t, "GET", "/api/v1/orders", {token("revoked")}).status, 401);
    EXPECT_EQ(call(*t, "GET", "/api/v1/orders", {token("fails")}).status, 503);
  }
  // A missing client version is answered with 426 and not 429, so the peer is still admitted to
  // the lookup; the same holds for the bad token after it.
  EXPECT_EQ(call(*t, "GET", "/api/v1/orders", {token("dev-a")}).status, 426);
  EXPECT_EQ(call(*t, "GET", "/api/v1/orders", {token("unknown")}).status, 401);
}

TEST_F(GateTest, SeventeenthLookupFindsNoSlot) {
  serve();
  // Each admitted request frees its slot once: afterwards sixteen waiting lookups still take them all.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(call("GET", "/api/v1/orders", {token("dev-a"), version("1.4.0")}).status, 200) << i;
  }
  // The lookups made so far, three here; the later count is compared with this one.
  const int admitted = devices_->calls.load();
  std::vector<std::thread> held;
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  std::vector<int> statuses(kLookupSlots);
  for (int i = 0; i < kLookupSlots; ++i) {
    held.emplace_back([&, i] { statuses[i] = call("GET", "/api/v1/orders", {token("block")}).status; });
  }
  // Without this wait the next request could arrive while a slot is still free and would get a
  // plain 401.
  devices_->waitBlocked(kLookupSlots);
  auto refused = call("GET", "/api/v1/orders", {token("unknown")});
  EXPECT_EQ(refused.status, 429);
  // A full house asks for a retry after one second, unlike the block, which may ask for up to 60.
  EXPECT_EQ(refused.header.Get("Retry-After"), "1");
  // 3 + 16 = 19 lookups: the seventeenth request was turned away before it reached the registry.
  EXPECT_EQ(devices_->calls.load(), admitted + kLookupSlots);
  devices_->release();
  // The statuses may be read only after the joins.
  for (auto& th : held) th.join();
  EXPECT_THAT(statuses, ::testing::Each(401));

  // 16 failures so far; had the refusal counted, the 16th of these would already be blocked.
  auto t = client();
  // 16 held lookups and these 16 make 32 failures, the limit, so the request after the loop is the
  // first one blocked.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(call(*t, "GET", "/api/v1/orders", {token("unknown")}).status, 401) << i;
  EXPECT_EQ(call(*t, "GET", "/api/v1/orders", {token("unknown")}).status, 429);
}

// An outdated client must still reach the trust document and the updates, or it could not become
// current. Uploading logs needs the matching version.
TEST_F(GateTest, VersionMismatchStillReachesTrustAndUpdates) {
  serve();
  auto old = version("1.3.0");
  auto trust = call("GET", "/api/v1/client-trust", {token("dev-a"), old});
  EXPECT_EQ(trust.status, 200);
  EXPECT_EQ(trust.body, "trust:a");
  EXPECT_EQ(call("POST", "/api/v1/client-trust/ack", {token("dev-a"), old}).status, 200);
  auto update = call("GET", "/api/v1/client-update/manifest", {token("dev-a"), old});
  EXPECT_EQ(update.status, 200);
  EXPECT_EQ(update.body, "updates");
  EXPECT_EQ(call("POST", "/api/v1/client-logs", {token("dev-a"), old}).status, 426);
  EXPECT_EQ(call("POST", "/api/v1/client-logs", {token("dev-a"), version("1.4.0")}).status, 202);
  // Other methods on the log path are API paths.
  EXPECT_EQ(call("GET", "/api/v1/client-logs", {token("dev-a"), version("1.4.0")}).body, "api");
  // The one admission is the GET on the log path, which went to the device's own handler; trust,
  // updates and log uploads pass without presence.
  EXPECT_EQ(presence_->admitted.load(), 1) << "only the per-device API is admitted";
}

TEST_F(GateTest, ServerVersionHeader) {
  struct row {
    std::string serverVersion;
    std::vector<std::string> header;
    int status;
  };
  // An empty server version sends no header and switches the version check off, so the client's
  // 1.3.0 gets 200. A version with a space is sent as one empty header value, and the check stays
  // on. The last row is the normal case.
  for (const auto& row : std::vector<row>{{"", {}, 200}, {"1.4.0 beta", {""}, 426}, {"1.4.0", {"1.4.0"}, 426}}) {
    SCOPED_TRACE(row.serverVersion);
    serve(false, row.serverVersion);
    auto res = call("GET", "/api/v1/orders", {token("dev-a"), version("1.3.0")});
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(res.header.Values("X-Veltrano-Server-Version"), row.header);
    // The comma makes the token malformed, so this shows that the header is the same on a refusal
    // before the lookup.
    EXPECT_EQ(call("GET", "/api/v1/orders", {token("bad,token")}).header.Values("X-Veltrano-Server-Version"),
              row.header);
  }
}

// Headers that carry credentials or claim an address or a station must not reach the device's
// handler, while an unrelated header must.
TEST_F(GateTest, PerDeviceHandlerGetsACleanedCopy) {
  serve();
  auto res = call("GET", "/api/v1/orders",
                  {token("dev-a"),
                   version("1.4.0"),
                   {"X-Forwarded-For", "10.0.0.9"},
                   {"X-Station-Id", "st-1"},
                   {"X-Veltrano-Device-Token", "secret"},
                   {"Forwarded", "for=10.0.0.9"},
                   {"X-Real-IP", "10.0.0.9"},
                   {"Proxy-Authorization", "Basic eA=="},
                   {"X-Request-Note", "kept"}});
  ASSERT_EQ(res.status, 200);
  const http::Header seen = api_->last();
  for (const char* gone : {"Authorization", "X-Forwarded-For", "X-Station-Id", "X-Veltrano-Device-Token",
                           "X-Veltrano-Client-Version", "Forwarded", "X-Real-Ip", "Proxy-Authorization"}) {
    EXPECT_FALSE(seen.Has(gone)) << gone;
  }
  EXPECT_EQ(seen.Get("X-Request-Note"), "kept");
  {
    std::lock_guard lock(presence_->mu);
    // Presence still learns the client version although the header was removed for the handler.
    EXPECT_EQ(presence_->versions, std::vector<std::string>{"1.4.0"});
  }
  // The admission was ended exactly once for the one request that was served.
  EXPECT_EQ(presence_->ended.load(), 1);

  // The trust service, in contrast, gets the request with its Authorization header in place. No
  // version is sent, since that route does not ask for one.
  ASSERT_EQ(call("GET", "/api/v1/client-trust", {token("dev-a"), {"X-Forwarded-For", "10.0.0.9"}}).status, 200);
  EXPECT_EQ(trust_->authorization, "Bearer dev-a");
}

TEST(GateOptions, MissingPartsAreRefused) {
  auto devices = std::make_shared<fakeDevices>();
  HandlerFunc factory = [](const Context&, const Device&) { return Result<std::shared_ptr<http::Handler>>(nullptr); };
  struct row {
    std::string name;
    Options options;
  };
  // Each row breaks one requirement and keeps the others valid. The platform scope is a tenant ID
  // but not a pharmacy, so it is refused like an empty one.
  const std::vector<row> rows = {
      {"no tenant", optionsOf(tenant::ID(), devices, factory)},
      {"platform", optionsOf(tenant::PlatformScope, devices, factory)},
      {"no registry", optionsOf(kTenant, nullptr, factory)},
      {"no factory", optionsOf(kTenant, devices, nullptr)},
  };
  for (const auto& r : rows) {
    auto g = newWithClock(time::SystemClock(), r.options);
    ASSERT_FALSE(g.has_value()) << r.name;
    EXPECT_TRUE(errors::Is(g.error(), kErrOptions)) << r.name;
    EXPECT_EQ(g.error().Text(), "networkserver: a pharmacy, device registry and bound router factory are required");
  }
}

// ---- per-device handler cache ----

// The store under the change observer; the cache only needs the observer's tracker.
class unusedStore final : public store::Store {
 public:
  // Throws, so a cache that read from the store would fail its test at once.
  store::Documents& Documents() override { throw Panic("unusedStore: documents"); }
  store::Journal& Journal() override { throw Panic("unusedStore: journal"); }
  Error InTx(const Context&, const store::TxFunc&) override { return errors::New("unusedStore: no transactions"); }
  Error Migrate(const Context&) override { return {}; }
  Error Close() override { return {}; }
};

class HandlerCacheTest : public ::testing::Test {
 protected:
  // Wraps the store with feed_, which is how the cache finds its tracker; a Publish on feed_ then
  // acts as a change in the store. Every build makes a new handler, so equal pointers mean reuse.
  HandlerFunc cached() {
    return reuseHandlers(datachanges::Observe(std::make_shared<unusedStore>(), feed_), kTenant, clock_,
                         [this](const Context&, const Device&) -> Result<std::shared_ptr<http::Handler>> {
                           builds_.fetch_add(1);
                           return std::shared_ptr<http::Handler>(std::make_shared<recordingHandler>("api"));
                         });
  }
  // Returns null after a failed build, with the failure already recorded.
  std::shared_ptr<http::Handler> get(HandlerFunc& f, const Device& d) {
    auto h = f(Context(), d);
    EXPECT_TRUE(h.has_value());
    return h ? *h : nullptr;
  }

  std::shared_ptr<datachanges::Tracker> feed_ = datachanges::New();
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>();
  std::atomic<int> builds_{0};
};

TEST_F(HandlerCacheTest, ReusedFor30SecondsAndUntilAccountsOrStaffMove) {
  auto f = cached();
  const Device d = deviceNamed("a");
  // The earlier handlers are held on purpose: a freed one could give its address to the next, and
  // the comparison would wrongly report reuse.
  auto first = get(f, d);
  clock_->Advance(29s);
  EXPECT_EQ(get(f, d), first);
  // At 29 s the handler is still reused, at exactly 30 s it is rebuilt.
  clock_->Advance(1s);
  auto second = get(f, d);
  EXPECT_NE(second, first);

  feed_->Publish(tenant::MustParse("apo-other"), {"staff"});
  EXPECT_EQ(get(f, d), second) << "another pharmacy's change";
  feed_->Publish(kTenant, {"staff"});
  auto third = get(f, d);
  EXPECT_NE(third, second);
  feed_->Publish(kTenant, {"accounts"});
  EXPECT_NE(get(f, d), third);
  // The first build, one for age, one for staff and one for accounts; the other pharmacy's change
  // adds none.
  EXPECT_EQ(builds_.load(), 4);
}

TEST_F(HandlerCacheTest, EveryIdentityFieldMakesItsOwnHandler) {
  auto f = cached();
  const Device d = deviceNamed("a");
  auto base = get(f, d);
  // Five copies, each changed in one of the five fields of deviceKey.
  std::vector<Device> variants(5, d);
  variants[0].ID = "b";
  variants[1].InstanceID = "inst-other";
  variants[2].Name = "Kasse neu";
  variants[3].EnrollmentGeneration = "fedcba9876543210fedcba9876543210";
  // One nanosecond is enough, because the key holds the pairing time in nanoseconds.
  variants[4].PairedAt = d.PairedAt.Add(1ns);
  for (const auto& v : variants) EXPECT_NE(get(f, v), base);
  // The five other identities did not displace the first handler.
  EXPECT_EQ(get(f, d), base);
}

TEST_F(HandlerCacheTest, ParallelFirstRequestsBuildOnce) {
  auto f = cached();
  const Device d = deviceNamed("a");
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<http::Handler>> got(1000);
  // Each thread fills its own element of a vector sized beforehand. Requests that arrive during
  // the first build must wait for its result instead of starting their own.
  for (int i = 0; i < 1000; ++i) threads.emplace_back([&, i] { got[i] = get(f, d); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_THAT(got, ::testing::Each(got.front()));
}

TEST_F(HandlerCacheTest, RevokedDevicesAreBuiltEveryTime) {
  auto f = cached();
  Device d = deviceNamed("a");
  d.RevokedAt = time::Date(2026, 1, 2, 0, 0, 0);
  // Both results live until the comparison is done, so different addresses really mean two
  // handlers.
  EXPECT_NE(get(f, d), get(f, d));
  EXPECT_EQ(builds_.load(), 2);
}

TEST_F(HandlerCacheTest, AFactoryWithoutHandlerFails) {
  // Without a store there is no change tracker, and the age alone limits reuse. The factory
  // reports success with a null handler, which the cache must turn into an error so that its
  // callers get either a handler or a failure.
  auto f = reuseHandlers(nullptr, kTenant, clock_, [](const Context&, const Device&) {
    return Result<std::shared_ptr<http::Handler>>(std::shared_ptr<http::Handler>());
  });
  auto h = f(Context(), deviceNamed("a"));
  ASSERT_FALSE(h.has_value());
  EXPECT_EQ(h.error().Text(), "networkserver: the device router factory returned no handler");
}

}  // namespace
}  // namespace veltrano::networkserver
