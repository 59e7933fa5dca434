/*
 * Runs a whole native server on a loopback port, with a fake application in place of the real one,
 * and checks what it refuses, how it serves and how it shuts down. The fixture's parts are handed
 * over at build time, so a test changes them before it calls Build. The fake handlers echo the
 * peer address they see, and the fake runtime counts its closes, which shows who served a request
 * and whether the built application was released exactly once. Tests that serve run Serve on a
 * thread of its own, cancel its context and join the thread before they read the result.
 */
#include "server/app/native/native_server.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/json/value.h"
#include "base/log/logtest.h"
#include "base/rand.h"
#include "server/app/installation/native_pghome_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/sealed.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/bootstrap/tls_state.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;
const std::string kKey(32, 'k');

// The runtime of the fake application: it offers a network handler and records its close.
class fakeRuntime final : public nativeRuntime {
 public:
  // Atomic because the close may come from the serving thread. A counter rather than a flag, so
  // that a second close shows as 2.
  std::atomic<int> closed{0};
  std::shared_ptr<http::Handler> network;
  Error Close() override {
    ++closed;
    return Error();
  }
  // Set by the fixture before the server is built; a test that wants another network handler
  // replaces the field before Build.
  std::shared_ptr<http::Handler> NetworkHandler() const override { return network; }
};

std::shared_ptr<http::Handler> echoPeer(std::string who) {
  return http::MakeHandler([who](http::ResponseWriter& w, http::Request& r) {
    w.WriteHeader(200);
    (void)w.Write(who + ":" + r.RemoteAddr);
  });
}

// Owns a temporary directory, a free port and the replaceable server parts. What the builder was
// given is kept in tls_ and socketless_, so these hold nothing useful before a successful Build.
class NativeServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable string, and the real path
    // is known only after the call.
    std::string tmpl = (fs::temp_directory_path() / "vt-native-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    addr_ = testing::freeLoopbackAddr();
    runtime_ = std::make_shared<fakeRuntime>();
    runtime_->network = echoPeer("network");
    parts_ = defaultNativeServerParts();
    // Stands in for the application builder. It counts its calls, so a test can prove that a
    // refusal came before the application was built, and it keeps the TLS record so that a
    // certificate can be replaced while the server runs.
    parts_.handler = [this](const nativeServerOptions& o) -> Result<nativeApplication> {
      ++built_;
      tls_ = o.tls;
      socketless_ = o.socketlessNative;
      return nativeApplication{echoPeer("window"), runtime_};
    };
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The bootstrap directory is the data directory unless one is given.
  Config Installed(bool personal = true, std::string boot = "") {
    bootstrap::Profile p = bootstrap::testing::ServerProfile();
    p.Listener->ListenAddr = addr_;
    // The listener address comes from the profile, while the directories come from the
    // environment. Both directories are the same by default, so a test that finds dir_ empty has
    // checked both.
    auto c = configFromRuntimeProfile(testing::Fixed({{"VELTRANO_DEPLOYMENT", "server"},
                                                      {"VELTRANO_DATA_DIR", dir_},
                                                      {"VELTRANO_BOOTSTRAP_DIR", boot.empty() ? dir_ : boot}}),
                                      kKey, p);
    EXPECT_TRUE(c) << c.error().Text();
    return personal ? withPersonalInstallation(c.value_or(Config{})) : c.value_or(Config{});
  }
  // Takes parts_ as it is at this moment; a change made after Build has no effect on the server
  // already built.
  Result<std::unique_ptr<NativeServer>> Build(Config c) {
    nativeServerOptions o;
    o.config = std::move(c);
    return newNativeServerWith(std::move(o), parts_);
  }
  // A GET from a workstation pinned to caPEM, at most TLS maxVersion.
  Result<http::ClientResponse> Get(const std::string& caPEM, http::TlsVersion maxVersion = http::TlsVersion::kTLS13) {
    http::TransportOptions t;
    t.RootCAPEM = caPEM;
    t.MaxTLSVersion = maxVersion;
    // Without a kept connection each Get makes a new handshake, which is what lets a test see a
    // replaced certificate or a refused TLS version.
    t.DisableKeepAlives = true;
    // Sends each host name to loopback, so the URL can carry the name pharmacy.local, against
    // which the certificate is checked, without any DNS entry.
    t.Resolve = [](const Context&, std::string_view) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    http::Client client;
    client.Transport = std::make_shared<http::CurlTransport>(t);
    const std::string port = addr_.substr(addr_.rfind(':') + 1);
    return client.Get(Context(), "https://pharmacy.local:" + port + "/api/v1/info");
  }
  static std::string ca() { return std::string(bootstrap::testing::Listener().CACertificatePEM.View()); }

  std::string dir_, addr_;
  std::shared_ptr<fakeRuntime> runtime_;
  nativeServerParts parts_;
  std::atomic<int> built_{0};
  std::shared_ptr<serverTLS> tls_;
  bool socketless_ = false;
};

TEST_F(NativeServerTest, RefusesAnUnprotectedProfileBeforeAnyPort) {
  auto notPersonal = Build(Installed(false));
  ASSERT_FALSE(notPersonal);
  EXPECT_EQ(notPersonal.error(), kErrNativeServerProfile);
  // The profile is now acceptable, but there is nothing to build the application with; this gives
  // the same kind of refusal as a wrong profile.
  parts_.handler = nullptr;
  auto noBuilder = Build(Installed());
  ASSERT_FALSE(noBuilder);
  EXPECT_EQ(noBuilder.error().Text(), "app: a protected native PostgreSQL server profile is required");
  EXPECT_EQ(built_.load(), 0);
  // Neither refusal may leave a file behind in the data directory.
  EXPECT_TRUE(fs::is_empty(dir_));
  // The port is still free.
  auto l = http::Listener::Listen(addr_);
  ASSERT_TRUE(l) << l.error().Text();
  (void)(*l)->Close();

  // A pending recovery is the third reason to refuse. It is checked with an otherwise acceptable
  // profile, so that the refusal can only come from the recovery.
  Config pending = Installed();
  auto recovery = std::make_shared<ServerRecovery>();
  recovery->bootstrapDirectory = dir_;
  pending.SetRecovery(recovery);
  // The builder was set to null above, so the parts are made anew; otherwise the missing builder
  // could hide the recovery refusal.
  parts_ = defaultNativeServerParts();
  parts_.handler = [this](const nativeServerOptions&) -> Result<nativeApplication> {
    ++built_;
    return nativeApplication{echoPeer("window"), runtime_};
  };
  // The default recovery maintenance refuses a recovery it cannot inspect; without one the server refuses.
  auto recovering = Build(pending);
  ASSERT_FALSE(recovering);
  EXPECT_TRUE(apperr::HasCode(recovering.error(), "internal.unavailable")) << recovering.error().Text();
  parts_.recovery = nullptr;
  auto none = Build(pending);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kErrRecoveryMaintenanceUnavailable);
  // Still zero after both recovery cases: the recovery is dealt with before the application is
  // built.
  EXPECT_EQ(built_.load(), 0);
}

TEST_F(NativeServerTest, ServesTheWindowInProcessAndWorkstationsOverTLS13) {
  auto built = Build(Installed());
  ASSERT_TRUE(built) << built.error().Text();
  NativeServer& s = **built;
  EXPECT_TRUE(socketless_);
  EXPECT_EQ(s.Addr(), addr_);
  EXPECT_EQ(s.Firewall(), nullptr);  // loopback needs no inbound rule
  auto [ctx, cancel] = WithCancel(Context());
  // Written by the serving thread and read only after the join, which is why it needs no lock.
  Error served;
  std::thread serving([&] { served = s.Serve(ctx); });

  // The window: an empty remote address reaches the application.
  http::ResponseRecorder rec;
  http::Request window = http::NewRequest("GET", "/api/v1/info");
  // A real looking address is set on purpose: the body "window:" below then proves that the
  // window's handler cleared it, not that it was empty from the start.
  window.RemoteAddr = "192.0.2.1:4000";
  s.Handler()->ServeHTTP(rec, window);
  EXPECT_EQ(rec.Body, "window:");

  // A workstation keeps its peer address; TLS 1.2 is refused at the handshake.
  auto got = Get(ca());
  ASSERT_TRUE(got) << got.error().Text();
  // 0x0304 is the protocol number of TLS 1.3.
  EXPECT_EQ(got->TLSVersion, 0x0304);
  EXPECT_TRUE(got->Body.starts_with("network:127.0.0.1:")) << got->Body;
  EXPECT_FALSE(Get(ca(), http::TlsVersion::kTLS12));

  // A renewed certificate is served from the next handshake on.
  bootstrap::testing::CountingSource random;
  // Reading three bytes first moves the source on, so the new listener is generated from another
  // position than a fresh source would give.
  std::vector<std::uint8_t> skip(3);
  (void)random.Read(skip);
  auto renewed = bootstrap::GenerateServerListener(addr_, "https://pharmacy.local:17483", time::Now(), &random);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  auto cert = http::Certificate::FromPEM(renewed->CertificatePEM.View(), renewed->PrivateKeyPEM.View());
  ASSERT_TRUE(cert) << cert.error().Text();
  ASSERT_TRUE(tls_);
  tls_->replace(*cert);
  // The new chain comes from another CA, so a client that still pins the old one must fail now,
  // while the client pinned to the new CA below succeeds. The listener is not restarted in
  // between.
  EXPECT_FALSE(Get(ca()));
  auto afterRenewal = Get(std::string(renewed->CACertificatePEM.View()));
  EXPECT_TRUE(afterRenewal) << afterRenewal.error().Text();

  // Cancelling the context is the normal way to end Serve, so it must return without an error.
  cancel();
  serving.join();
  EXPECT_FALSE(served) << served.Text();
  EXPECT_EQ(runtime_->closed.load(), 1);
  // Serve has already closed the runtime; a further Close succeeds and leaves the count at 1.
  EXPECT_FALSE(s.Close());
  EXPECT_EQ(runtime_->closed.load(), 1);

  // Both handlers refuse after the close.
  for (const auto& h : {s.Handler(), s.NetworkHandler()}) {
    http::ResponseRecorder after;
    http::Request late = http::NewRequest("GET", "/api/v1/info");
    // The network handler also answers 503 when the peer address is missing, so an address is
    // given here to make the close the only reason for the refusal.
    late.RemoteAddr = "192.0.2.1:4000";
    h->ServeHTTP(after, late);
    EXPECT_EQ(after.Code, 503);
    auto v = json::Parse(after.Body);
    ASSERT_TRUE(v) << after.Body;
    EXPECT_EQ(v->Find("error")->Find("code")->Text(), "internal.unavailable");
  }
}

TEST_F(NativeServerTest, PortInUseClosesTheBuiltRuntime) {
  // Holds the port so that the server cannot bind it. The application is built before the bind, as
  // the count of 1 shows, so the failed start has to close the runtime it already has.
  auto taken = http::Listener::Listen(addr_);
  ASSERT_TRUE(taken) << taken.error().Text();
  auto built = Build(Installed());
  ASSERT_FALSE(built);
  EXPECT_EQ(built_.load(), 1);
  EXPECT_EQ(runtime_->closed.load(), 1);
  (void)(*taken)->Close();
}

// The handler below returns only when its context is cancelled, so this test would hang if the
// shutdown merely waited for running requests.
TEST_F(NativeServerTest, AWorkstationRequestOutlivingTheDrainIsCancelledByTheTracker) {
  std::promise<void> entered;
  std::atomic<bool> cancelled{false};
  runtime_->network = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    // Tells the test that the request is inside the handler. A promise can be fulfilled once only,
    // so this handler must serve a single request.
    entered.set_value();
    r.Context().Wait();
    cancelled = true;
    w.WriteHeader(204);
  });
  // Kept short because the request is certain to outlast it; the test waits this long before the
  // cancellation.
  parts_.drain = std::chrono::milliseconds(100);
  auto built = Build(Installed());
  ASSERT_TRUE(built) << built.error().Text();
  auto [ctx, cancel] = WithCancel(Context());
  Error served;
  std::thread serving([&] { served = (*built)->Serve(ctx); });
  // Get blocks until the response arrives, and that happens only after the cancel, so it needs its
  // own thread.
  std::thread client([&] { (void)Get(ca()); });
  // Cancelling earlier could stop the server before the request is in flight, and nothing would
  // then be left to drain.
  entered.get_future().wait();
  cancel();
  serving.join();
  client.join();
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(runtime_->closed.load(), 1);
}

TEST(NativeServerHandlers, NetworkRequestsNeedAPeerAndTheWindowHasNone) {
  std::string seen = "unset";
  auto app = http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
    seen = r.RemoteAddr;
    w.WriteHeader(204);
  });
  // Through h from a peer at remote: the status and what the application saw.
  auto through = [&](const std::shared_ptr<http::Handler>& h, std::string remote) {
    // Reset for each call, so that "unset" means the application was not reached, while an empty
    // string means it was reached with no address.
    seen = "unset";
    http::ResponseRecorder rec;
    http::Request r = http::NewRequest("GET", "/api/v1/admin");
    r.RemoteAddr = std::move(remote);
    h->ServeHTTP(rec, r);
    return std::make_pair(rec.Code, seen);
  };
  // Without a peer address the request is answered with 503 and does not reach the application;
  // with one, the address passes through unchanged. The window's transport does the opposite and
  // clears whatever address it is given.
  EXPECT_EQ(through(requirePeerAddress(app), ""), std::make_pair(503, std::string("unset")));
  EXPECT_EQ(through(requirePeerAddress(app), "10.0.0.9:1"), std::make_pair(204, std::string("10.0.0.9:1")));
  EXPECT_EQ(through(windowTransport(app), "10.0.0.9:1"), std::make_pair(204, std::string("")));
}

TEST_F(NativeServerTest, TheCertificateTaskWaitsForTheRenewalInstant) {
  const time::Time renewal =
      bootstrap::testing::Listener().Material().NotAfter().Add(-bootstrap::leafRenewalThreshold());
  // Fixes the clock two hours before the renewal instant, so the task must ask for a wait of
  // exactly two hours.
  parts_.now = [renewal] { return renewal.Add(-std::chrono::hours(2)); };
  std::promise<time::Duration> first;
  std::atomic<int> waits{0};
  parts_.certificateWait = [&](const Context&, time::Duration d) {
    // Only the first wait is recorded, since setting the promise twice would throw.
    if (waits++ == 0) first.set_value(d);
    return true;  // stop at once
  };
  auto built = Build(Installed());
  ASSERT_TRUE(built) << built.error().Text();
  auto delay = first.get_future();
  // The task runs beside the test; the limit turns a task that never waits into a failure instead
  // of a hang.
  ASSERT_EQ(delay.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(delay.get(), std::chrono::hours(2)) << "the renewal instant, not a fixed period";
  EXPECT_NE(tls_->TLSConfig().GetCertificate(""), nullptr);
}

// Stored certificates that cannot be read do not stop the server: it serves the installation's own chain,
// says so in the log and shows the certificate as damaged (or its storage as failing, when it cannot
// even store the chain it serves).
TEST_F(NativeServerTest, UnreadableStoredCertificatesStartOnTheOriginalChain) {
  struct Case {
    const char* name;
    std::function<void(const std::string& boot)> damage;
    std::string warning;
    std::string failure;
  } cases[] = {
      {"the directory cannot be listed", [](const std::string& boot) { std::ofstream(boot) << "no directory"; },
       "server certificate: the stored certificates cannot be listed; serving the installation's original chain",
       "storage"},
      {"the newest generation is garbage",
       [](const std::string& boot) {
         fs::create_directories(boot);
         fs::permissions(boot, fs::perms::owner_all, fs::perm_options::replace);
         std::ofstream(fs::path(boot) / bootstrap::sealedGenerationName(bootstrap::kTLSStatePrefix, 1)) << "not sealed";
       },
       "server certificate: the newest stored certificate cannot be read; started with an older one", "damaged"},
  };
  // Thirty days before the end of the leaf, so the original chain is still valid.
  const time::Time now = bootstrap::testing::Listener().Material().NotAfter().Add(-std::chrono::hours(24 * 30));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own path, since the first one leaves a plain file where the directory
    // should be.
    const std::string boot = dir_ + "/boot-" + std::to_string(++n);
    c.damage(boot);
    auto lines = std::make_shared<log::Recorder>();
    auto tls = openServerTLS(now, rand::SystemSource(), log::Logger(lines), Installed(true, boot));
    ASSERT_TRUE(tls) << tls.error().Text();
    EXPECT_NE((*tls)->TLSConfig().GetCertificate(""), nullptr);
    auto status = (*tls)->Status(Context());
    ASSERT_TRUE(status) << status.error().Text();
    EXPECT_EQ(status->Failure, c.failure);
    // The fingerprint of the original CA shows which chain is served, whatever the damage was.
    EXPECT_EQ(status->Fingerprint, bootstrap::ServerTLSFingerprint(ca()));
    bool warned = false;
    for (const auto& r : lines->records) warned = warned || (r.level == log::Level::Warn && r.message == c.warning);
    EXPECT_TRUE(warned) << c.warning;
  }
}

// This platform has no such firewall: the reachable listener's status says so, nothing is asked for and
// no rule is reported.
TEST_F(NativeServerTest, AReachableListenerOnAPlatformWithoutThatFirewallAsksForNoRule) {
  // The record is shared beyond this test, so it is emptied first; the check at the end then
  // covers only this server.
  clearRecordedFirewallRules();
  const std::string port = addr_.substr(addr_.rfind(':') + 1);
  // Listening on all interfaces makes the server reachable from outside, and so it gets a firewall
  // object, which a loopback listener does not.
  addr_ = "0.0.0.0:" + port;
  auto built = Build(Installed());
  ASSERT_TRUE(built) << built.error().Text();
  const auto& fw = (*built)->Firewall();
  ASSERT_NE(fw, nullptr);
  auto status = fw->Allow(Context());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->Supported);
  EXPECT_EQ(status->Port, std::stoi(port));
  EXPECT_FALSE(status->Allowed);
  EXPECT_FALSE(status->Requesting);
  EXPECT_TRUE(recordedFirewallRequests().empty());
}

}  // namespace
}  // namespace veltrano::app
