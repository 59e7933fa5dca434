/*
 * Tests the composition of the window's application at three depths: the address and one-attempt
 * helpers alone, the options and handlers after composing over a real store, and a TLS listener
 * that serves the application to a client. The fixture prepares an installed server's options in
 * SetUp; a test adjusts them, calls compose and then inspects either the options or the answers.
 * Tests that need a bound pharmacy call bind themselves, some of them after composing, which shows
 * that the views pick up a later binding. ServedListener runs the server on its own thread and
 * stops it in its destructor.
 */
#include "server/app/administration/server_application.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agentkit/webbundle/webbundle.h"
#include "base/codec.h"
#include "base/http/client.h"
#include "base/http/httptest/httptest.h"
#include "server/app/accounts/account_client.h"
#include "server/app/administration/server_mail.h"
#include "server/app/administration/server_sync.h"
#include "server/app/common/native_testhome_test.h"
#include "server/app/cycles/freshness_cycle.h"
#include "server/app/installation/native_pghome_test.h"
#include "server/app/native/native_quit.h"
#include "server/app/native/native_server.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/bootstrap/connection_file.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/domain/printing/fakes_test.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"

namespace veltrano::app {
namespace {

TEST(ServerApplication, ThePairingAddressIsTheTrimmedConfigurationOrTheEnvironmentsPortal) {
  struct row {
    std::string_view configured;
    config::Environment env;
    std::string_view want;
  };
  // The rows cover a value that needs trimming and, for each environment, both an empty value and
  // one of white space alone. The two blank forms must lead to the same portal.
  const row rows[] = {
      {"  https://accounts.example/base \n", config::Environment::kProduction, "https://accounts.example/base"},
      {"", config::Environment::kProduction, kProductionAccountPortal},
      {" \t ", config::Environment::kProduction, kProductionAccountPortal},
      {"", config::Environment::kDevelopment, kTestAccountPortal},
      {"   ", config::Environment::kDevelopment, kTestAccountPortal},
  };
  for (const auto& r : rows) EXPECT_EQ(pairingAccountAddress(r.configured, r.env), r.want) << r.configured;
}

TEST(ServerApplication, APairingClientMakesOneAttemptWhateverItsConfiguration) {
  // Starts at -1, a value no attempt count has, so a factory that was never called cannot pass for
  // one that saw 1.
  int seen = -1;
  auto build =
      oneAttemptClients([&](const accountservice::Config& c) -> Result<std::shared_ptr<signin::AccountClient>> {
        seen = c.Attempts;
        // The factory fails on purpose: the configuration it was given is all that matters, and
        // its error must come back as a failed result.
        return Fail(errors::New("no client in this test"));
      });
  accountservice::Config retrying;
  retrying.Attempts = 5;
  EXPECT_FALSE(build(retrying));
  EXPECT_EQ(seen, 1);
  // The caller's object still says 5, which shows that the limit was set on a copy.
  EXPECT_EQ(retrying.Attempts, 5);
}

// A completed installation on the real store with the window's application composed over it.
class ApplicationComposition : public servermanagement::smtest::BoundTest {
 protected:
  // Order matters here: installed() reads dir_, so the directory has to exist before the
  // configuration is built. The fixed clock is the one pair() uses too, so devices and application
  // agree on the time.
  void SetUp() override {
    BoundTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // checked before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-app-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why it gets the string's writable
    // buffer and why dir_ is assigned afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    options_.config = installed();
    options_.now = [] { return servermanagement::smtest::kMark; };
    // A fixed zone keeps the composition from depending on pharmacyLocation; the time zone test
    // replaces this function.
    options_.zone = [] { return time::Zone::UTC(); };
    options_.sourceKey = std::string(32, 's');
    options_.api.SetupServer = true;
    options_.api.SocketlessNative = true;
    options_.api.WebFS =
        std::make_shared<webbundle::MapFS>(std::map<std::string, std::string, std::less<>>{{"index.html", "<p>"}});
    options_.api.LoginThrottle = auth::NewThrottle(auth::Kind::Login, {}).value();
  }
  // Runs even when SetUp gave up early and left dir_ empty. The error_code form reports a failed
  // removal through ec instead of throwing, so the base TearDown is still reached.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    BoundTest::TearDown();
  }
  // An installed server's configuration; its listener on addr when given.
  Config installed(std::string addr = "") {
    // Without an address the test profile's own listener address stays, which is enough for tests
    // that never open a port.
    bootstrap::Profile p = bootstrap::testing::ServerProfile();
    if (!addr.empty()) p.Listener->ListenAddr = std::move(addr);
    auto c = configFromRuntimeProfile(
        testing::Fixed(
            {{"VELTRANO_DEPLOYMENT", "server"}, {"VELTRANO_DATA_DIR", dir_}, {"VELTRANO_BOOTSTRAP_DIR", dir_}}),
        std::string(32, 'k'), p);
    EXPECT_TRUE(c) << c.error().Text();
    // ASSERT macros work only in functions returning void, so a failure is recorded by the EXPECT
    // above and an empty configuration goes back to the caller.
    return c.value_or(Config{});
  }
  // The network runtime over the real store, the identity source of an installed server and a fake printer.
  void attach(serverRuntime& runtime, const serverManagementApplication& app) {
    networkDomainRuntime::Parts parts;
    parts.store = store_;
    parts.base.SetupServer = true;
    // The identity source reads the binding through its own repository over the same store, so a
    // bind() made after attaching is visible to it.
    parts.base.SetupStateReader = std::make_shared<installationIdentitySource>(
        true, nullptr, std::make_shared<servermanagement::StoreReadRepository>(store_), nullptr);
    parts.base.Domains.Print.Printer = std::make_shared<domainPrintService>(printers_.service());
    attachNetworkRuntime(runtime, app, std::move(parts));
  }
  // Repeats the last character of the id 32 times and encodes that: "kasse-1" gives the encoding
  // of 32 characters '1'. Ids used in one test must therefore end in different characters, or they
  // would share a bearer.
  static std::string bearerOf(std::string_view id) { return codec::Base64URLEncode(std::string(32, id.back())); }
  // A workstation paired in the store's device registry, with the bearer of bearerOf.
  networkpairing::Device pair(std::string_view id, std::string_view name) {
    // This registry is separate from the application's and meets it only in store_, as the pairing
    // would if it had been made before the window opened.
    auto registry = networkpairing::Registry::New(
        store_, [] { return servermanagement::smtest::kMark; }, rand::SystemSource());
    EXPECT_TRUE(registry) << registry.error().Text();
    if (!registry) return {};
    // Pairing takes two steps: the challenge issued here supplies the ID and code that Redeem
    // needs to register the device.
    auto challenge = (*registry)->Issue(Context(), tenant_);
    EXPECT_TRUE(challenge) << challenge.error().Text();
    if (!challenge) return {};
    auto device = (*registry)->Redeem(
        Context(), tenant_, challenge->ID, challenge->Code,
        {"", std::string(id), "inst-" + std::string(id), std::string(name), {}, std::nullopt}, bearerOf(id));
    EXPECT_TRUE(device) << device.error().Text();
    // Callers get an empty device after a failure, so they check HasFailure before using the
    // result.
    return device.value_or(networkpairing::Device{});
  }
  // A null argument means the fixture's own store; the tracker test passes an observed one. The
  // result is null both when composing failed and when the plain API handler came back, so callers
  // have to test it.
  std::shared_ptr<serverManagementApplication> compose(std::shared_ptr<store::Store> s = nullptr) {
    auto h = newApplicationHTTP(s ? s : store_, std::make_shared<servermanagement::smtest::noProofs>(), options_);
    EXPECT_TRUE(h) << h.error().Text();
    if (!h) return nullptr;
    return std::dynamic_pointer_cast<serverManagementApplication>(*h);
  }

  std::string dir_;
  applicationOptions options_;
  printing::fakes::Rig printers_;
};

// An empty configuration has no native server, so newApplicationHTTP returns before it sets any
// view. The two null checks show that the options were left alone.
TEST_F(ApplicationComposition, WithoutAServerListenerItIsThePlainAPIHandler) {
  options_.config = Config{};
  auto h = newApplicationHTTP(store_, std::make_shared<servermanagement::smtest::noProofs>(), options_);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(std::dynamic_pointer_cast<serverManagementApplication>(*h), nullptr);
  EXPECT_EQ(options_.api.ServerSettings, nullptr);
  EXPECT_EQ(options_.api.ServerRecoveryKey, nullptr);
}

// The fixture sets no order locks, partner write queue or plug-in gate, and store_ is not
// observed, so the conditional branches are skipped. The views in the loop are set without such a
// condition and must be there.
TEST_F(ApplicationComposition, WithoutATrackerNoChangeFeedAndNoOptionalViews) {
  auto app = compose();
  ASSERT_NE(app, nullptr);
  EXPECT_NE(app->networkSetup(), nullptr);
  EXPECT_NE(app->clients(), nullptr);
  const httpapi::Options& api = options_.api;
  EXPECT_EQ(api.ServerDataChanges, nullptr);
  EXPECT_EQ(api.ServerOrderLocks, nullptr);
  EXPECT_EQ(api.ServerZeredivaWrites, nullptr);
  EXPECT_EQ(api.ServerPlugins, nullptr);
  for (bool set :
       {api.ServerPharmacy != nullptr, api.ServerSettings != nullptr, api.ServerStaff != nullptr,
        api.ServerSpecimens != nullptr, api.ServerSync != nullptr, api.ServerReports != nullptr,
        api.ServerInventory != nullptr, api.ServerMailTemplates != nullptr, api.ServerRecoveryKey != nullptr}) {
    EXPECT_TRUE(set);
  }
  EXPECT_NE(std::dynamic_pointer_cast<serverMailTemplates>(api.ServerMailTemplates), nullptr)
      << "the template list checks the bound pharmacy's demonstration flag";
  // The window's requests reach the administration surface.
  auto r = http::NewRequest("GET", "/api/v1/server-management/state");
  // Clears the peer address, so the request carries no network origin when it is served in
  // process.
  r.RemoteAddr.clear();
  auto rec = http::ServeInProcess(*app, std::move(r));
  ASSERT_TRUE(rec) << rec.error().Text();
  // Only the routing is checked: an answer such as a refusal for want of a session is fine, while
  // 404 would mean the path never reached the administration surface.
  EXPECT_NE(rec->Code, 404);
}

TEST_F(ApplicationComposition, AGivenPharmacyViewIsKept) {
  class nonePharmacy final : public httpapi::ServerPharmacy {
   public:
    Result<std::pair<bool, repository::settings::Logo>> Logo(const Context&) override { return Fail(errors::New("x")); }
    Result<servermanagement::PharmacyView> Read(const Context&) override { return Fail(errors::New("x")); }
    Result<servermanagement::PharmacyView> RemoveLogo(const Context&, std::string_view) override {
      return Fail(errors::New("x"));
    }
    Result<servermanagement::PharmacyView> Update(const Context&, std::string_view,
                                                  const servermanagement::PharmacyEdit&) override {
      return Fail(errors::New("x"));
    }
    Result<servermanagement::PharmacyView> UploadLogo(const Context&, std::string_view, io::Reader&,
                                                      std::int64_t) override {
      return Fail(errors::New("x"));
    }
  };
  auto given = std::make_shared<nonePharmacy>();
  options_.api.ServerPharmacy = given;
  ASSERT_NE(compose(), nullptr);
  // Compares identity, not content: a freshly built view would also be non-null, but it would not
  // be this object.
  EXPECT_EQ(options_.api.ServerPharmacy, given);
}

// The sync view sees the further sources through the refresh cycle's window and runs the cycle's pass.
TEST_F(ApplicationComposition, TheSyncViewFollowsTheRefreshCycle) {
  struct noParts final : httpapi::AnalyticsFreshness {
    Result<std::vector<analytics::NamedFreshnessInput>> Parts(const Context&, const tenant::ID&) override {
      return std::vector<analytics::NamedFreshnessInput>{};
    }
  };
  // The two forms answer differently so that the result tells which one ran: the manual form
  // returns an error, the scheduled one succeeds. The view can find the scheduled form only
  // through the second base.
  struct cycleRefresh final : httpapi::AnalyticsRefresh, scheduledRefresher {
    Error Refresh(const Context&, const tenant::ID&) override { return errors::New("the manual form ran"); }
    Error RefreshScheduled(const Context&, const tenant::ID&) override { return Error(); }
  };
  auto further = std::make_shared<noParts>();
  options_.api.ServerAdditionalSync = further;
  // The schedule reports no earlier run and an interval of six hours. Its type is what counts,
  // since the sync view takes its window from it.
  options_.api.Domains.Analytics.Freshness = std::make_shared<scheduledFreshness>(
      std::make_shared<noParts>(), [](const tenant::ID&) { return std::optional<time::Time>(); },
      [] { return time::Duration(std::chrono::hours(6)); });
  options_.api.Domains.Analytics.Refresh = std::make_shared<cycleRefresh>();
  ASSERT_NE(compose(), nullptr);
  auto sync = std::dynamic_pointer_cast<serverSync>(options_.api.ServerSync);
  ASSERT_NE(sync, nullptr);
  // The further source was handed in as a plain noParts, so finding a staleWindowed here proves
  // that the composition wrapped it.
  EXPECT_NE(std::dynamic_pointer_cast<staleWindowed>(sync->additional), nullptr);
  // Refresh is given a context and no pharmacy, so the binding has to exist before the call.
  bind();
  Error refreshed = sync->Refresh(Context());
  // An error here would carry the text of the manual form if the view had chosen the wrong one.
  EXPECT_FALSE(refreshed) << refreshed.Text();
}

// Calls newApplicationHTTP directly, because compose() would record the expected error as a test
// failure. The text must arrive unchanged, which shows that the zone's own error is passed on.
TEST_F(ApplicationComposition, AFailingTimeZoneFailsTheComposition) {
  options_.zone = []() -> Result<time::Zone> { return Fail(errors::New("no tzdata")); };
  auto h = newApplicationHTTP(store_, std::make_shared<servermanagement::smtest::noProofs>(), options_);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "no tzdata");
}

TEST_F(ApplicationComposition, WithATrackerAnArrivingWorkstationPublishesClients) {
  bind();
  auto feed = datachanges::New();
  // Observing wraps the store and ties it to the feed. The composition must receive this wrapper,
  // since the tracker cannot be found from store_ itself.
  auto observed = datachanges::Observe(store_, feed);
  auto app = compose(observed);
  ASSERT_NE(app, nullptr);
  EXPECT_NE(options_.api.ServerDataChanges, nullptr);

  // Paired through store_, not through the observed store, and before the first read of the feed,
  // so that the pairing is kept apart from the change under test.
  const networkpairing::Device device = pair("kasse-1", "Kasse 1");
  ASSERT_FALSE(HasFailure());
  // An empty cursor asks for the current position. Reading on from before->Cursor then shows only
  // what was published after this point.
  auto before = feed->ReadAdministrative(Context(), tenant_, "");
  ASSERT_TRUE(before) << before.error().Text();

  auto admitted = app->clients()->Admit(Context(), tenant_, device);
  ASSERT_TRUE(admitted) << admitted.error().Text();
  // Admit returns a callable as its second value, and it is called here before the feed is read
  // again.
  admitted->second();
  auto after = feed->ReadAdministrative(Context(), tenant_, before->Cursor);
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_NE(std::find(after->Changed.begin(), after->Changed.end(), "clients"), after->Changed.end());
}

// The workstation listener of an installed server on addr, serving the application and its runtime.
class ServedListener {
 public:
  using Answer = std::pair<int, std::string>;

  ServedListener(Config cfg, std::shared_ptr<serverManagementApplication> app, std::shared_ptr<serverRuntime> runtime,
                 const std::string& addr)
      : origin_("https://pharmacy.local:" + addr.substr(addr.rfind(':') + 1)) {
    nativeServerOptions o;
    o.config = withPersonalInstallation(std::move(cfg));
    nativeServerParts serverParts = defaultNativeServerParts();
    // Only the handler part is replaced and the other defaults stay. The lambda holds both shared
    // pointers, so application and runtime live as long as the server needs them.
    serverParts.handler = [app, runtime](const nativeServerOptions&) -> Result<nativeApplication> {
      return nativeApplication{app, runtime};
    };
    auto built = newNativeServerWith(std::move(o), serverParts);
    EXPECT_TRUE(built) << built.error().Text();
    // Returning here leaves serving_ without a thread, which is the case the destructor tests for.
    if (!built) return;
    server_ = std::move(*built);
    auto [ctx, cancel] = WithCancel(Context());
    cancel_ = cancel;
    // The thread uses this object through its pointer, so the object must not be copied or moved,
    // and the thread has to be joined before the members go.
    serving_ = std::thread([this, ctx] { served_ = server_->Serve(ctx); });

    http::TransportOptions t;
    t.RootCAPEM = std::string(bootstrap::testing::Listener().CACertificatePEM.View());
    // Resolves any name to the loopback address, so pharmacy.local needs no entry in the machine's
    // name service.
    t.Resolve = [](const Context&, std::string_view) -> Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    client_.Transport = std::make_shared<http::CurlTransport>(t);
  }
  ServedListener(const ServedListener&) = delete;
  ServedListener& operator=(const ServedListener&) = delete;
  // Cancelling makes Serve return and join waits for it; served_ is read only after that, when the
  // thread can no longer write to it. A server that was never started has nothing to stop.
  ~ServedListener() {
    if (!serving_.joinable()) return;
    cancel_();
    serving_.join();
    EXPECT_FALSE(served_) << served_.Text();
  }

  // One request over TLS 1.3, with the device's bearer when given.
  Answer send(std::string_view method, std::string_view path, std::string body = "", std::string_view bearer = "") {
    auto req = http::NewClientRequest(method, origin_ + std::string(path), body).value();
    if (!body.empty()) req.Header.Set("Content-Type", "application/json");
    if (!bearer.empty()) req.Header.Set("Authorization", "Bearer " + std::string(bearer));
    auto res = client_.Do(Context(), req);
    EXPECT_TRUE(res) << res.error().Text();
    // A failed request gives status 0, which matches no expected status, so the calling test fails
    // as well.
    if (!res) return {0, ""};
    EXPECT_EQ(res->TLSVersion, 0x0304);
    return {res->StatusCode, res->Body};
  }

 private:
  std::string origin_;
  std::unique_ptr<NativeServer> server_;
  CancelFunc cancel_;
  std::thread serving_;
  Error served_;
  http::Client client_;
};

// The server runtime lists the workstation whose request it admitted lately, as the window's quit asks of
// it: neither one paired but never seen nor one revoked after its request.
TEST_F(ApplicationComposition, TheRuntimeListsTheOnlinePairedWorkstation) {
  bind();
  auto app = compose();
  ASSERT_NE(app, nullptr);
  auto runtime = std::make_shared<serverRuntime>();
  // Before anything is attached, the runtime must say that it cannot tell, which differs from the
  // empty list expected further down once it is attached.
  EXPECT_EQ(runtime->OnlineClients(Context()).error(), kErrOnlineClientsUnavailable);
  attach(*runtime, *app);

  const networkpairing::Device online = pair("kasse-1", "Kasse 1");
  // This device sends nothing later. It separates being paired from having been seen, so its name
  // must be missing from the result.
  pair("kasse-2", "Kasse 2");
  const networkpairing::Device revoked = pair("kasse-3", "Kasse 3");
  ASSERT_FALSE(HasFailure());
  // Asks through the constant base interface instead of the concrete runtime type.
  const nativeRuntime& shell = *runtime;
  auto none = shell.OnlineClients(Context());
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->empty());

  const std::string addr = testing::freeLoopbackAddr();
  {
    // The inner block ends the listener before the revocation, so no request is still being served
    // when the registry is changed and read.
    ServedListener listener(installed(addr), app, runtime, addr);
    ASSERT_FALSE(HasFailure());
    // Admitted before the device's API is built (it is unavailable here, without an account-service
    // client): being seen needs no sign-in.
    for (const auto* device : {&online, &revoked}) listener.send("GET", "/api/v1/orders", "", bearerOf(device->ID));
  }
  // The third device was seen just like the first, so only this revocation can keep it off the
  // online list.
  ASSERT_FALSE(app->clients()->Revoke(Context(), revoked.ID));

  auto names = shell.OnlineClients(Context());
  ASSERT_TRUE(names) << names.error().Text();
  // Of three paired devices one was never seen and one is revoked, which leaves a single name.
  EXPECT_EQ(*names, std::vector<std::string>{"Kasse 1"});
  auto listed = app->clients()->List(Context());
  ASSERT_TRUE(listed) << listed.error().Text();
  // The full list still has three entries: the revoked device and the one never seen remain in it,
  // although neither counts as online.
  EXPECT_EQ(listed->size(), 3U);
}

// The listener of an installed server serves the network runtime: pairing before the approval, the
// identity refusal, and the gate once the binding exists.
TEST_F(ApplicationComposition, TheWorkstationListenerServesTheNetworkRuntime) {
  // There is no bind() yet on purpose. The same application and listener have to serve both phases
  // without being rebuilt.
  auto app = compose();
  ASSERT_NE(app, nullptr);
  auto runtime = std::make_shared<serverRuntime>();
  attach(*runtime, *app);
  ASSERT_NE(runtime->NetworkHandler(), nullptr);

  const std::string addr = testing::freeLoopbackAddr();
  ServedListener listener(installed(addr), app, runtime, addr);
  ASSERT_FALSE(HasFailure());
  // Before the approval: the pairing routes answer, the identity is refused, the rest is unavailable.
  auto window = listener.send("POST", "/api/v1/network-setup/time", "{}");
  EXPECT_EQ(window.first, 200) << window.second;
  auto identity = listener.send("GET", "/api/v1/network-setup/identity");
  // The identity route itself answers here: its refusal is 401 with auth.required, not the 503
  // that the order route gives in this phase.
  EXPECT_EQ(identity.first, 401) << identity.second;
  EXPECT_NE(identity.second.find("auth.required"), std::string::npos) << identity.second;
  EXPECT_EQ(listener.send("GET", "/api/v1/orders").first, 503);

  // After the binding the gate built on the real store answers: no device token, no admission.
  bind();
  // The same request as before the binding now gets 401 in place of 503, so the gate is working
  // and turns the caller away for having no token.
  auto orders = listener.send("GET", "/api/v1/orders");
  EXPECT_EQ(orders.first, 401) << orders.second;
  // Rules out an answer that carries the new status but still reports the runtime as unavailable.
  EXPECT_EQ(orders.second.find("internal.unavailable"), std::string::npos) << orders.second;
}

TEST_F(ApplicationComposition, TheConnectionFileNamesTheConfiguredListenerAtTheCurrentTime) {
  const time::Time at = time::Date(2026, 5, 5, 9);
  // Has to be set before compose(), because the composition copies the clock into the functions it
  // builds.
  options_.now = [at] { return at; };
  auto app = compose();
  ASSERT_NE(app, nullptr);
  // Sends one in-process request. The content type is set only when there is a body, and the
  // session cookie only when one is given, so the login can use the same helper.
  auto serve = [&](std::string_view method, std::string_view target, std::string body, const std::string& cookie) {
    auto r = http::NewRequest(method, target, std::move(body));
    r.RemoteAddr.clear();
    if (r.ContentLength > 0) r.Header.Set("Content-Type", "application/json");
    if (!cookie.empty()) r.Header.Set("Cookie", std::string(httpapi::kServerAdministrationCookie) + "=" + cookie);
    auto rec = http::ServeInProcess(*app, std::move(r));
    EXPECT_TRUE(rec) << rec.error().Text();
    return rec.value_or(http::ResponseRecorder{});
  };
  auto login = serve("POST", "/api/v1/server-management/login",
                     R"({"username":"admin","password":"correct horse battery"})", "");
  std::string cookie;
  // The session arrives only as a cookie. If the login failed, cookie stays empty and the
  // assertion below prints the answer.
  for (const http::Cookie& c : http::ParseSetCookies(login.HeaderMap)) {
    if (c.Name == httpapi::kServerAdministrationCookie) cookie = c.Value;
  }
  ASSERT_FALSE(cookie.empty()) << login.Code << " " << login.Body;
  auto file = serve("GET", "/api/v1/server-management/connection", "", cookie);
  ASSERT_EQ(file.Code, 200) << file.Body;
  // The file is parsed at the same instant at which it was written, so its validity does not
  // depend on when the test runs.
  auto parsed = bootstrap::ParseServerConnection(file.Body, at);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_FALSE(parsed->Demo());
  // No certificate lifecycle is set in the options, so the export uses the configured listener,
  // whose origin is that of the test profile.
  EXPECT_EQ(parsed->Origin(), bootstrap::testing::Listener().Origin);
}

// The pairing variant has its own wrapper and so needs its own check: 4 configured attempts must
// reach the factory as 1, and the factory's failure must come back to the caller.
TEST(ServerApplication, APairingClientOfTheAccountServiceMakesOneAttempt) {
  int seen = -1;
  auto build =
      oneAttemptPairingClients([&](const accountservice::Config& c) -> Result<std::shared_ptr<accountservice::Client>> {
        seen = c.Attempts;
        return Fail(errors::New("no client in this test"));
      });
  accountservice::Config retrying;
  retrying.Attempts = 4;
  EXPECT_FALSE(build(retrying));
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace veltrano::app
