// The composition over the real store stack of an installed server: the open order with recording fakes
// for the later phases, the production session makers, the registered composition and one run end to end.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/http/client.h"
#include "base/json/value.h"
#include "devices/devicetest/pty.h"
#include "server/app/common/native_testhome_test.h"
#include "server/app/compose/composition.h"
#include "server/app/installation/native_database.h"
#include "server/app/installation/native_schema_fixture_test.h"
#include "server/app/native/native_application.h"
#include "server/app/native/native_runtime.h"
#include "server/app/native/native_store.h"
#include "server/app/scale/running.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/httpapi/accountroutes.h"
#include "server/internal/httpapi/handler.h"
#include "server/internal/httpapi/server.h"
#include "server/internal/store/postgres/runtime_fixture.h"
#include "web/bundle/bundle.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;
// Both the schema that SetUp prepares and the configuration that Installed() builds take this one
// key, so the two must change together.
const std::string kKey(32, 'k');

// The journal the recording fakes write to. Tests share it with the builder lambdas through a
// shared_ptr, so it lives as long as a builder can still be called. It is locked because a note
// can also come from a thread serving a request, as when completing the demonstration setup seeds
// again.
class steps {
 public:
  void note(std::string s) {
    std::lock_guard lock(mu_);
    all_.push_back(std::move(s));
  }
  // Gives a copy, so a caller walks the entries without holding the lock. has() relies on this and
  // takes no lock itself; the mutex is not recursive, so locking there as well would block.
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return all_;
  }
  bool has(std::string_view s) const {
    for (const auto& e : all())
      if (e == s) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> all_;
};

// The fixture of the composition tests. The fakes from recorded() capture it and read shopMode_,
// provider_ and seedError_ when they are called, not when they are made, so a test sets these
// fields before open().
class CompositionStore : public NativeSchemaTest {
 protected:
  void SetUp() override {
    // Goes to RuntimeTest directly, since the schema is prepared below with this fixture's own key
    // and name. A skip or fatal failure in the base only returns from the base's SetUp, so it has
    // to be asked for here before the database is used.
    RuntimeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PrepareNativeSchema(kKey, "vt-compose");
  }
  void TearDown() override {
    // The registered composition is held outside the fixture, so it is cleared here; otherwise the
    // test that registers the production one would leave it to the tests after it.
    SetNativeComposition(nullptr);
    // With the error code the removal does not throw, so a leftover file cannot keep the base's
    // TearDown from running.
    std::error_code ec;
    fs::remove_all(dir_, ec);
    RuntimeTest::TearDown();
  }

  // An installed server whose sealed profile names the database.
  Config Installed() {
    bootstrap::Profile p = bootstrap::testing::ServerProfile();
    // The database is named in the profile only; the environment below carries no DSN. Plain()
    // does the reverse and has no profile.
    p.Postgres = bootstrap::PostgresConnection{bootstrap::SecretText(dsn_)};
    auto c = configFromRuntimeProfile(testing::Fixed({{"VELTRANO_DEPLOYMENT", "server"},
                                                      {"VELTRANO_DATA_DIR", dir_ + "/data"},
                                                      {"VELTRANO_LOG_DIR", dir_ + "/logs"},
                                                      {"VELTRANO_DB_MAX_OPEN_CONNS", "4"},
                                                      {"VELTRANO_BOOTSTRAP_DIR", dir_}}),
                                      kKey, p);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
    // return one. On an error the test is marked failed and goes on with an empty configuration.
    EXPECT_TRUE(c) << c.error().Text();
    return withPersonalInstallation(c.value_or(Config{}));
  }

  // A plain run from the environment: no server listener; a desktop deployment has a workstation of its own.
  Config Plain(bool desktop = false) {
    // The inner block closes the stream, so the key is written out in full before the mode is set
    // and the configuration reads the file.
    const std::string key = dir_ + "/master.key";
    { std::ofstream(key) << std::string(64, 'a'); }
    ::chmod(key.c_str(), 0600);
    std::map<std::string, std::string> env = {{"VELTRANO_DB_DSN", server().URL(login_, db_) + "?sslmode=disable"},
                                              {"VELTRANO_DATA_DIR", dir_ + "/plain"},
                                              {"VELTRANO_MASTER_KEY_FILE", key},
                                              {"VELTRANO_DB_MAX_OPEN_CONNS", "2"}};
    if (desktop) env["VELTRANO_DEPLOYMENT"] = "desktop";
    auto c = loadConfiguredKeyWithRuntime(testing::Fixed(env), nullptr, nullptr);
    EXPECT_TRUE(c) << c.error().Text();
    return c.value_or(Config{});
  }

  std::shared_ptr<store::Store> open(const Config& c) {
    auto s = openStore(c);
    EXPECT_TRUE(s) << s.error().Text();
    return s.value_or(nullptr);
  }

  // The production builders with the later phases recorded and faked.
  compositionBuilders recorded(std::shared_ptr<steps> j) {
    // Whatever is not replaced below stays the production part, among them the session makers, the
    // cycles, the workstation and the activity. The zone and plug-in fakes only note the call and
    // then run the real function; the others give a fixed answer.
    compositionBuilders b = productionCompositionBuilders();
    b.zone = [j] {
      j->note("zone");
      return pharmacyLocation();
    };
    // Notes which kind of identity reached the integrations phase; a missing identity counts as
    // legacy. The record it returns carries the fixture's shop mode and provider, which is how a
    // test steers the check for simulated data beside a live source.
    b.foreignOf = [j, this](const Context&, const integrationInputs& in) -> Result<std::shared_ptr<integrations>> {
      j->note(in.identity && in.identity->native() ? "integrations native" : "integrations legacy");
      // Kept for the test to read after open(): true once the phase was handed a change tracker.
      tracked_ = in.changes != nullptr;
      auto rec = std::make_shared<integrations>();
      rec->identity = in.identity;
      rec->shopMode = shopMode_;
      rec->provider = provider_;
      return rec;
    };
    b.domains = [j](std::shared_ptr<store::Store>, std::shared_ptr<time::Clock> clock, std::optional<time::Zone>,
                    std::shared_ptr<integrations>, const log::Logger*) -> Result<builtDomains> {
      j->note("domains");
      builtDomains d;
      // Only the clock is set here. The opening test still finds Analytics.Deadlines present, so
      // open() has to add it to the record after this builder returns.
      d.deps.BatchProduction.Clock = clock;
      return d;
    };
    b.seed = [j, this](const Context&, std::shared_ptr<setup::Repository>, std::shared_ptr<store::Store>,
                       std::shared_ptr<time::Clock>, std::optional<time::Zone>, const log::Logger*,
                       const builtDomains&) -> Error {
      j->note("seed");
      return seedError_;
    };
    b.plugins = [j](std::shared_ptr<store::Store> st, std::vector<std::shared_ptr<const plugin::Plugin>> plugins,
                    std::shared_ptr<time::Clock> clock, const plugin::Services& services, httpapi::PluginDeps& deps) {
      // The note is taken before the services are passed on, and it shows whether the composition
      // found an order source. The deps go through by reference, so the real openPlugins fills the
      // composition's own record.
      j->note(services.Orders ? "plugins with orders" : "plugins without orders");
      return openPlugins(std::move(st), std::move(plugins), std::move(clock), services, deps);
    };
    b.updates = [j](const Context&, std::shared_ptr<sqlBackups>, const log::Logger&,
                    const Config&) -> std::shared_ptr<updateService> {
      // Answers none, so no update service exists in these runs. The note appears only once the
      // background is being started: the exact journal of a bare open() does not hold it.
      j->note("updates");
      return nullptr;
    };
    b.awaitAbandonedCalls = [j] { j->note("abandoned calls"); };
    return b;
  }

  // The defaults are a combination that opens: both sources off. The blocks of one test share the
  // fixture, so a block that changes these has to set them back.
  shop::Mode shopMode_ = shop::Mode::kOff;
  std::string provider_ = "off";
  // An Error is true when something failed, while a Result is true when it succeeded.
  // EXPECT_FALSE(st->Close()) therefore expects a clean close, and this empty default lets the
  // seed succeed.
  Error seedError_;
  bool tracked_ = false;
};

// Each block opens a store of its own over the same database and closes it before the next block
// opens one, because an open store holds the ownership of the installation.
TEST_F(CompositionStore, OpensInOrderAndStopsAtTheFirstError) {
  const Config cfg = Installed();
  nativeServerOptions o;
  o.config = cfg;

  {
    // An unusable time zone ends the opening before any foreign system opens.
    auto j = std::make_shared<steps>();
    auto b = recorded(j);
    // Replaces the recording fake, so not even "zone" is noted. The empty journal below then shows
    // that the opening stopped before the integrations phase, and the expected text shows how the
    // loader's "no tzdata" is wrapped.
    b.zone = [] {
      return pharmacyLocation([](std::string_view) -> Result<time::Zone> { return Fail(errors::New("no tzdata")); });
    };
    auto st = open(cfg);
    composition c(o, st, time::Now(), b);
    Error err = c.open();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "app: the pharmacy time zone \"Europe/Berlin\" is unusable: no tzdata");
    EXPECT_TRUE(j->all().empty());
    // After a failed open() the store still belongs to the caller, who closes it here.
    EXPECT_FALSE(st->Close());
  }
  {
    // A simulated shop beside the live prescriptions.
    shopMode_ = shop::Mode::kSimulated;
    provider_ = "zerediva-interim";
    auto j = std::make_shared<steps>();
    auto st = open(cfg);
    composition c(o, st, time::Now(), recorded(j));
    Error err = c.open();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(),
              "sources: fabricated data beside a live source: shop \"simulated\", prescriptions \"zerediva-interim\"");
    EXPECT_FALSE(j->has("domains"));
    EXPECT_FALSE(st->Close());
    shopMode_ = shop::Mode::kOff;
    provider_ = "off";
  }
  {
    // A failing seed still opens; the native listener reads the binding; without an order source the
    // plug-ins get no order service; the stack's observer gives a tracker.
    seedError_ = errors::New("seed: refused");
    auto j = std::make_shared<steps>();
    auto st = open(cfg);
    composition c(o, st, time::Now(), recorded(j));
    ASSERT_FALSE(c.open());
    // Compares the whole list, so a missing, repeated, additional or reordered step fails. "seed"
    // is in it although it answered an error, and "plugins without orders" after it shows that the
    // opening went on.
    EXPECT_EQ(j->all(),
              (std::vector<std::string>{"zone", "integrations native", "domains", "seed", "plugins without orders"}));
    EXPECT_TRUE(c.identity->native());
    EXPECT_TRUE(tracked_);
    EXPECT_NE(c.tracker, nullptr);
    EXPECT_NE(c.domains->deps.Analytics.Deadlines, nullptr);
    EXPECT_NE(c.tutorials, nullptr);
    EXPECT_NE(c.preferences, nullptr);
    // Installed() is a server deployment, which has no workstation of its own; Plain(true) gives
    // the desktop case.
    EXPECT_EQ(c.workstation, nullptr);
    EXPECT_NE(c.activity, nullptr);
    // This composition was opened but never reached a background, so there is no runtime to close.
    // What it opened is given up first and the store closed after it, since those parts were built
    // over the store.
    c.abandon();
    EXPECT_FALSE(st->Close());
  }
}

TEST_F(CompositionStore, WithoutAServerListenerTheIdentityComesFromTheSetupRecord) {
  nativeServerOptions o;
  o.config = Plain();
  auto j = std::make_shared<steps>();
  auto st = open(o.config);
  ASSERT_NE(st, nullptr);
  composition c(o, st, time::Now(), recorded(j));
  ASSERT_FALSE(c.open());
  // Looks for the one step that tells the two identities apart; the order of the steps is pinned
  // by the opening test.
  EXPECT_TRUE(j->has("integrations legacy"));
  EXPECT_FALSE(c.identity->native());
  c.abandon();
  EXPECT_FALSE(st->Close());
}

TEST_F(CompositionStore, ProductionSessionMakersLeaveNoneOut) {
  const Config cfg = Installed();
  auto st = open(cfg);
  // Calls the one builder directly, without a composition, so a missing part is seen here and not
  // as a later failure of a route.
  auto parts = productionCompositionBuilders().sessionsOf(st, cfg.Inner());
  ASSERT_TRUE(parts) << parts.error().Text();
  EXPECT_NE(parts->setup, nullptr);
  EXPECT_NE(parts->partner, nullptr);
  EXPECT_NE(parts->traffic, nullptr);
  EXPECT_FALSE(st->Close());
}

TEST_F(CompositionStore, TheRegisteredCompositionRunsAndClosesTheStoreOnFailure) {
  registerProductionComposition();
  nativeServerOptions o;
  o.config = Installed();
  // Unlike the other tests this one opens no store itself: NewHandler does, and goes through the
  // registered composition. Both outcomes are accepted, but each must leave nothing held. On
  // failure a second openStore has to succeed; on success the runtime is closed.
  auto app = NewHandler(o);
  // The domain wiring is still a stand-in here; whatever it answers, it is not the missing composition.
  if (!app) {
    EXPECT_NE(app.error(), kErrNoComposition) << app.error().Text();
    // The store was closed: the installation's ownership is free again.
    auto next = openStore(o.config);
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_FALSE((*next)->Close());
  } else {
    EXPECT_FALSE(app->runtime->Close());
  }
}

TEST_F(CompositionStore, ServesTheFrameEndToEndAndStopsCleanly) {
  const Config cfg = Installed();
  nativeServerOptions o;
  o.config = cfg;
  auto j = std::make_shared<steps>();
  auto st = open(cfg);
  ASSERT_NE(st, nullptr);
  auto app = composeApplicationWith(recorded(j), o, st, time::Now(), webdist::Bundle(),
                                    [](const httpapi::Options& api) { return httpapi::New(api); });
  ASSERT_TRUE(app) << app.error().Text();
  EXPECT_TRUE(j->has("updates"));

  // Port 0 lets the system pick a free port, so the address for the requests is read back from the
  // listener.
  auto served = httpapi::NewServer("127.0.0.1:0", app->handler, std::nullopt);
  ASSERT_TRUE(served) << served.error().Text();
  const std::string base = "http://" + served->listener->Addr();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Serve blocks, so it runs on a thread of its own with its own copy of the context. The server
  // is held by reference, so it must live until done.get() has returned.
  auto done = std::async(std::launch::async, [&, c = ctx] { return served->server->Serve(c, served->listener); });

  http::Client client;
  // When a request cannot be built or sent this answers status 0 with an empty body. The
  // comparison at the caller then fails as well, and no empty result is read.
  auto status = [&](std::string_view method, std::string_view path, std::string body = "") {
    auto req = http::NewClientRequest(method, base + std::string(path), std::move(body));
    EXPECT_TRUE(req);
    if (!req) return std::pair<int, std::string>{0, ""};
    if (method == "POST") req->Header.Set("Content-Type", "application/json");
    auto res = client.Do(Context::Background(), *req);
    EXPECT_TRUE(res) << path << ": " << res.error().Text();
    if (!res) return std::pair<int, std::string>{0, ""};
    return std::pair<int, std::string>{res->StatusCode, res->Body};
  };
  EXPECT_EQ(status("GET", "/api/v1/health").first, 200);
  auto info = status("GET", "/api/v1/info");
  // Both answers are accepted: the test pins that the route is served, not that the facts can
  // already be read on this installation.
  EXPECT_TRUE(info.first == 200 || info.first == 503) << info.second;
  auto state = status("GET", "/api/v1/setup/state");
  EXPECT_EQ(state.first, 200) << state.second;
  // Three refusals that must stay apart: an unknown path gives 404, a known path with the wrong
  // method 405, and a known path without a session 401 with the code "auth.required".
  auto missing = status("GET", "/api/v1/no-such-route");
  EXPECT_EQ(missing.first, 404) << missing.second;
  auto wrongMethod = status("DELETE", "/api/v1/health");
  EXPECT_EQ(wrongMethod.first, 405) << wrongMethod.second;
  auto anonymous = status("GET", "/api/v1/orders");
  EXPECT_EQ(anonymous.first, 401) << anonymous.second;
  EXPECT_NE(anonymous.second.find("auth.required"), std::string::npos) << anonymous.second;

  // The order matters: cancelling ends Serve, done.get() waits until it has returned, and only
  // then is the runtime closed, so the server no longer hands requests to closed parts.
  cancel();
  EXPECT_FALSE(done.get());
  EXPECT_FALSE(app->runtime->Close());
  EXPECT_TRUE(j->has("abandoned calls"));
  // Closed once: a second close answers the same and runs nothing again.
  EXPECT_FALSE(app->runtime->Close());
}

TEST_F(CompositionStore, ADemonstrationCompletedFromLoopbackSeedsAndItsUserSignsIn) {
  nativeServerOptions o;
  o.config = Plain();
  auto j = std::make_shared<steps>();
  auto st = open(o.config);
  ASSERT_NE(st, nullptr);
  // The server's own foreign systems, domains and seed, so that the seeded orders can be read.
  compositionBuilders b = recorded(j);
  // Three of the recording fakes are swapped back for production parts; the plug-ins, the updates
  // and the wait for abandoned calls stay recorded.
  const compositionBuilders production = productionCompositionBuilders();
  b.foreignOf = production.foreignOf;
  b.domains = production.domains;
  // Notes the call and then runs the production seed, captured by value. The seedings can be
  // counted this way while the orders are really written.
  b.seed = [j, seed = production.seed](const Context& ctx, std::shared_ptr<setup::Repository> setup,
                                       std::shared_ptr<store::Store> s, std::shared_ptr<time::Clock> clock,
                                       std::optional<time::Zone> zone, const log::Logger* logger,
                                       const builtDomains& domains) -> Error {
    j->note("seed");
    return seed(ctx, std::move(setup), std::move(s), std::move(clock), zone, logger, domains);
  };
  auto app = composeApplicationWith(b, o, st, time::Now(), webdist::Bundle(),
                                    [](const httpapi::Options& api) { return httpapi::New(api); });
  ASSERT_TRUE(app) << app.error().Text();
  auto served = httpapi::NewServer("127.0.0.1:0", app->handler, std::nullopt);
  ASSERT_TRUE(served) << served.error().Text();
  const std::string base = "http://" + served->listener->Addr();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = std::async(std::launch::async, [&, c = ctx] { return served->server->Serve(c, served->listener); });

  http::Client client;
  auto req = http::NewClientRequest("POST", base + "/api/v1/setup/complete", R"({"demo":true,"language":"de"})");
  ASSERT_TRUE(req);
  req->Header.Set("Content-Type", "application/json");
  auto res = client.Do(Context::Background(), *req);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_LT(res->StatusCode, 300) << res->Body;
  // Seeded at the opening and again for the completion, with the request's context.
  int seeds = 0;
  for (const auto& e : j->all()) seeds += e == "seed";
  EXPECT_EQ(seeds, 2);
  auto state = client.Get(Context::Background(), base + "/api/v1/setup/state");
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(state->StatusCode, 200) << state->Body;
  // The demonstration user signs in with any password; the session cookie opens the routes behind it.
  auto login = http::NewClientRequest("POST", base + "/api/v1/auth/login",
                                      R"({"email":"demo@veltrano.example","password":"any password"})");
  ASSERT_TRUE(login);
  login->Header.Set("Content-Type", "application/json");
  auto signedIn = client.Do(Context::Background(), *login);
  ASSERT_TRUE(signedIn) << signedIn.error().Text();
  ASSERT_EQ(signedIn->StatusCode, 200) << signedIn->Body;
  std::string cookie;
  for (const std::string& c : signedIn->Header.Values("Set-Cookie")) {
    // Only the name and value go back to the server. From "veltrano_session=abc; Path=/" the part
    // before the first semicolon is kept, "veltrano_session=abc"; without a semicolon the whole
    // text stays.
    if (c.starts_with("veltrano_session=")) cookie = c.substr(0, c.find(';'));
  }
  ASSERT_FALSE(cookie.empty()) << "no session cookie";
  auto read = [&](std::string_view path) -> std::string {
    auto r = http::NewClientRequest("GET", base + std::string(path));
    EXPECT_TRUE(r);
    if (!r) return "";
    r->Header.Set("Cookie", cookie);
    auto got = client.Do(Context::Background(), *r);
    EXPECT_TRUE(got) << path << ": " << got.error().Text();
    if (!got) return "";
    EXPECT_EQ(got->StatusCode, 200) << path << ": " << got->Body;
    return got->Body;
  };
  const std::string session = read("/api/v1/auth/session");
  EXPECT_NE(session.find("demo-user"), std::string::npos) << session;
  // The completion's refresh stored the office snapshot: the seeded orders are listed at once.
  auto listed = json::Parse(read("/api/v1/orders"));
  ASSERT_TRUE(listed);
  // The pointer leads into the parsed document, so listed has to stay alive while orders is used.
  const json::Value* orders = listed->Find("orders");
  ASSERT_NE(orders, nullptr);
  EXPECT_FALSE(orders->Items().empty());

  cancel();
  EXPECT_FALSE(done.get());
  EXPECT_FALSE(app->runtime->Close());
}

// The log lines of a run, awaited with a bound.
class loggedLines {
 public:
  // The handler keeps a pointer to this object, so the object must outlive the loggers made here
  // and their copies. Cycles log from their own threads, hence the lock and the wake-up for
  // await().
  log::Logger logger() {
    return log::Logger(std::make_shared<log::TextHandler>([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
      return Error();
    }));
  }
  // True once a line holds every part; false after the limit.
  bool await(const std::vector<std::string>& parts) {
    std::unique_lock lock(mu_);
    // The predicate scans the stored lines from the first one, so a line written before the call
    // counts too. The parts must all stand in the same line; found in two different lines they do
    // not match.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      for (const auto& l : lines_) {
        bool all = true;
        for (const auto& p : parts) all = all && l.find(p) != std::string::npos;
        if (all) return true;
      }
      return false;
    });
  }
  std::vector<std::string> with(std::string_view part) {
    std::lock_guard lock(mu_);
    std::vector<std::string> found;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) found.push_back(l);
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A first start before the setup: the cycles that run for the pharmacy say once that they wait for it,
// none warns that it has none, and the setup starts them in the same process.
TEST_F(CompositionStore, BeforeTheSetupThePharmacyCyclesWaitWithOneLineAndTheSetupStartsThem) {
  loggedLines logged;
  const log::Logger before = log::Default();
  log::SetDefault(logged.logger());
  // Locals are destroyed in reverse order, and the test depends on it: the runtime declared
  // further down closes first, while its lines still have a place to go, then the default logger
  // is put back, and logged goes last.
  struct restore {
    log::Logger before;
    ~restore() { log::SetDefault(before); }
  } restored{before};

  nativeServerOptions o;
  o.logger = logged.logger();
  o.config = Plain();
  auto st = open(o.config);
  ASSERT_NE(st, nullptr);
  // The server's own foreign systems, domains and seed; the cycles are the server's own anyway.
  compositionBuilders b = recorded(std::make_shared<steps>());
  const compositionBuilders own = productionCompositionBuilders();
  b.foreignOf = own.foreignOf;
  b.domains = own.domains;
  b.seed = own.seed;
  httpapi::Options api;
  auto app = composeApplicationWith(b, o, st, time::Now(), webdist::Bundle(), [&](const httpapi::Options& composed) {
    // Keeps a copy of the composed options, so the test can call the same setup service and
    // completion hook as the routes without starting a server.
    api = composed;
    return httpapi::New(composed);
  });
  ASSERT_TRUE(app) << app.error().Text();
  // Closes the runtime on every way out, including a failed ASSERT. It can only stand after the
  // check of app, because it needs the runtime.
  struct closed {
    std::shared_ptr<nativeRuntime> runtime;
    ~closed() { EXPECT_FALSE(runtime->Close()); }
  } close{app->runtime};

  const auto waiting = logged.with("waiting for the setup");
  ASSERT_EQ(waiting.size(), 1u) << ::testing::PrintToString(waiting);
  EXPECT_NE(waiting[0].find("level=INFO"), std::string::npos) << waiting[0];
  // The two literals join into one text, so the six cycles must appear in a single line and in
  // exactly this order.
  EXPECT_NE(waiting[0].find(R"(cycles="analytics, retention, data refresh, reservations, zerediva writes, )"
                            R"(analytics history")"),
            std::string::npos)
      << waiting[0];

  // The demonstration's setup as its route completes it.
  setup::Config demo;
  demo.Demo = true;
  demo.Language = "de";
  // The managed storage is filled in before Validate, which has to judge the configuration as it
  // will be stored.
  if (api.SetupStorage) demo = demo.WithManagedStorage(api.SetupStorage());
  ASSERT_FALSE(demo.Validate()) << demo.Validate().Text();
  ASSERT_NE(api.Setup, nullptr);
  const Error completed = api.Setup->Complete(Context::Background(), demo);
  ASSERT_FALSE(completed) << completed.Text();
  ASSERT_TRUE(api.DemoSetupCompleted);
  // Runs after Complete, because the seed works from the setup repository and the setup has to be
  // recorded there first.
  const Error seeded = api.DemoSetupCompleted(Context::Background());
  ASSERT_FALSE(seeded) << seeded.Text();

  // Started as at a start after the setup: the retention sweeps the pharmacy at once.
  EXPECT_TRUE(logged.await({"the waiting cycles start", "pharmacy=demo"})) << "the cycles did not start";
  EXPECT_TRUE(logged.await({"retention: swept", "pharmacy=demo"})) << "the retention did not run";
  // Asked only after both waits, so the lines of the started cycles are included: the start must
  // not announce the waiting a second time.
  EXPECT_EQ(logged.with("waiting for the setup").size(), 1u);
  const auto unnamed = logged.with("VELTRANO_PHARMACY");
  EXPECT_TRUE(unnamed.empty()) << ::testing::PrintToString(unnamed);
}

// The composition the server program registers, for a demonstration set up on a workstation: every route
// and cycle below finds its capability, none answers "internal.unavailable".
TEST_F(CompositionStore, TheComposedServerHandsEveryRouteItsCapability) {
  if (const std::string reason = devicetest::PtySkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  auto line = devicetest::PtyPair::Start();
  ASSERT_TRUE(line) << line.error().Text();
  nativeServerOptions o;
  o.config = Plain(true);
  // A fixed machine identity, so the workstation does not depend on the machine the test runs on.
  o.workstationMachineID = []() -> Result<std::string> { return std::string("machine-of-the-bench"); };
  auto st = open(o.config);
  ASSERT_NE(st, nullptr);
  httpapi::Options composed;
  auto app = composeApplication(o, st, time::Now(), webdist::Bundle(), [&](const httpapi::Options& api) {
    composed = api;
    return httpapi::New(api);
  });
  ASSERT_TRUE(app) << app.error().Text();
  auto runtime = std::dynamic_pointer_cast<serverRuntime>(app->runtime);
  ASSERT_NE(runtime, nullptr);
  EXPECT_TRUE(runtime->accountRoster) << "the account roster cycle runs with the background";
  EXPECT_NE(composed.ServerAdditionalSync, nullptr) << "the roster's sync view";
  ASSERT_NE(composed.Roster, nullptr);
  EXPECT_NE(dynamic_cast<httpapi::accountNameRoster*>(composed.Roster.get()), nullptr)
      << "a confirmed account name reaches the roster";
  ASSERT_NE(composed.DeviceRuntime, nullptr);
  ASSERT_NE(composed.Workstation, nullptr);

  auto served = httpapi::NewServer("127.0.0.1:0", app->handler, std::nullopt);
  ASSERT_TRUE(served) << served.error().Text();
  const std::string base = "http://" + served->listener->Addr();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto done = std::async(std::launch::async, [&, c = ctx] { return served->server->Serve(c, served->listener); });
  // Every way out of the test ends the server and the background first.
  struct stopped {
    CancelFunc cancel;
    std::future<Error>& done;
    std::shared_ptr<nativeRuntime> runtime;
    ~stopped() {
      cancel();
      EXPECT_FALSE(done.get());
      EXPECT_FALSE(runtime->Close());
    }
  } stop{cancel, done, app->runtime};

  http::Client client;
  std::string cookie;
  // Carries the session from call to call: a session cookie in an answer is kept and sent with the
  // next request. Calls before the sign-in therefore go out anonymous and those after it signed
  // in.
  auto call = [&](std::string_view method, std::string_view path, std::string body = "") {
    auto req = http::NewClientRequest(method, base + std::string(path), std::move(body));
    EXPECT_TRUE(req);
    if (!req) return std::pair<int, std::string>{0, ""};
    if (!req->Body.empty()) req->Header.Set("Content-Type", "application/json");
    if (!cookie.empty()) req->Header.Set("Cookie", cookie);
    auto res = client.Do(Context::Background(), *req);
    EXPECT_TRUE(res) << path << ": " << res.error().Text();
    if (!res) return std::pair<int, std::string>{0, ""};
    for (const std::string& c : res->Header.Values("Set-Cookie")) {
      if (c.starts_with("veltrano_session=")) cookie = c.substr(0, c.find(';'));
    }
    return std::pair<int, std::string>{res->StatusCode, res->Body};
  };
  auto completed = call("POST", "/api/v1/setup/complete", R"({"demo":true,"language":"de"})");
  ASSERT_LT(completed.first, 300) << completed.second;
  auto signedIn = call("POST", "/api/v1/auth/login", R"({"email":"demo@veltrano.example","password":"any password"})");
  ASSERT_EQ(signedIn.first, 200) << signedIn.second;
  ASSERT_FALSE(cookie.empty()) << "no session cookie";

  // The accounts and operator screens read the roster that the sign-in and the roster cycle keep.
  const tenant::ID demo = tenant::Demo();
  // The account is written straight into the roster and is not the user who signed in. Finding it
  // in both answers shows that the two routes read this very roster.
  const Error recorded =
      composed.Roster->RecordAccount(Context::Background(), demo, {"u-bench", "Berta Bench", "berta", "admin", true});
  ASSERT_FALSE(recorded) << recorded.Text();
  auto accounts = call("GET", "/api/v1/accounts");
  EXPECT_EQ(accounts.first, 200) << accounts.second;
  EXPECT_NE(accounts.second.find(R"("u-bench")"), std::string::npos) << accounts.second;
  auto operators = call("GET", "/api/v1/batch-production/operators");
  EXPECT_EQ(operators.first, 200) << operators.second;
  EXPECT_NE(operators.second.find("Berta Bench"), std::string::npos) << operators.second;

  // A device change is taken into use at once: the scale runs on the new port.
  auto before = call("GET", "/api/v1/devices");
  EXPECT_EQ(before.first, 200) << before.second;
  const std::string port = (*line)->ScalePath();
  auto changed = call("PUT", "/api/v1/devices", R"({"scale":")" + port + R"(","scaleDialect":"mtsics"})");
  EXPECT_EQ(changed.first, 200) << changed.second;
  EXPECT_NE(changed.second.find(R"("scaleRunning":true)"), std::string::npos) << changed.second;
  auto after = call("GET", "/api/v1/devices");
  EXPECT_NE(after.second.find(R"("scaleRunning":true)"), std::string::npos) << after.second;
  // The options were copied before the port changed, so this object itself must have moved to the
  // new port; a replacement made elsewhere would not be seen here.
  auto scale = std::dynamic_pointer_cast<runningScale>(composed.DeviceRuntime);
  ASSERT_NE(scale, nullptr);
  EXPECT_EQ(scale->serialPortInUse(), port);

  // The workstation's print profile reads and saves.
  auto profile = call("GET", "/api/v1/workstation/print-profile");
  EXPECT_EQ(profile.first, 200) << profile.second;
  auto saved = call("PUT", "/api/v1/workstation/print-profile", R"({"default":{"printer":"Etiketten links"}})");
  EXPECT_EQ(saved.first, 200) << saved.second;
  // Read back with a separate request, because the answer to the PUT could merely repeat what was
  // sent.
  auto reread = call("GET", "/api/v1/workstation/print-profile");
  EXPECT_NE(reread.second.find("Etiketten links"), std::string::npos) << reread.second;
}

}  // namespace
}  // namespace veltrano::app
