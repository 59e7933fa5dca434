/*
 * Drives the continuation through pending, activated, unavailable and closed states. The first
 * fixture scripts the configuration loader and hands out a fake server, so call counts and
 * response bodies reveal which path ran. The second goes through the real installation API against
 * PostgreSQL and connects to the resulting listener over TLS. Both use the real log sink, and
 * checks of the process's open descriptors show whether the log file was released. Tests change
 * the start-up functions before constructing the continuation.
 */
#include "server/app/native/native_continuation.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/http/client.h"
#include "base/json/value.h"
#include "server/app/installation/native_firstlaunch.h"
#include "server/app/installation/native_install.h"
#include "server/app/installation/native_pghome_test.h"
#include "server/app/native/native_application.h"
#include "server/app/native/native_window.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/httpapi/staticbundle.h"
#include "web/bundle/bundle.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;
const std::string kKey(32, 'k');

// The fixed body identifies the handler that answered, so a test can tell the installation from
// the activated server by comparing text.
std::shared_ptr<http::Handler> answering(std::string body) {
  return http::MakeHandler([body](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write(body);
  });
}

// Returns a marker containing the body when there is no error envelope, so a failed comparison
// shows what was answered instead.
std::string codeOf(const http::ResponseRecorder& rec) {
  auto v = json::Parse(rec.Body);
  if (!v || !v->Find("error")) return "<no envelope: " + rec.Body + ">";
  return v->Find("error")->Find("code")->Text();
}

// Calls the handler directly on the calling thread and returns when it is done. The default
// context never ends, so a cancellation seen by the handler must come from elsewhere.
http::ResponseRecorder send(http::Handler& h, std::string_view method, std::string_view path,
                            const Context& ctx = Context()) {
  http::Request r = http::NewRequest(method, path).WithContext(ctx);
  http::ResponseRecorder rec;
  h.ServeHTTP(rec, r);
  return rec;
}

// The stream is closed on return, so reading the log does not disturb a later openHere check. A
// file that cannot be opened reads as empty.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether this process holds a descriptor on path.
bool openHere(const std::string& path) {
  // Linux lists the process's open descriptors here as symbolic links to their targets. A
  // descriptor can vanish during the walk, so a failed link read is swallowed and yields an empty
  // path that does not match.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) return true;
  }
  return false;
}

// An activated server that serves until its context ends.
class fakeServer final : public NativeServerRuntime {
 public:
  // Serve runs on a thread of its own while the test polls these counters, hence the atomics.
  std::atomic<int> closed{0}, served{0};
  Error closeErr;
  std::shared_ptr<http::Handler> handler = answering("server");

  Error Close() override {
    ++closed;
    return closeErr;
  }
  std::shared_ptr<http::Handler> Handler() const override { return handler; }
  Error Serve(const Context& ctx) override {
    // Counted before blocking, so a nonzero value tells the test that the loop has been entered.
    ++served;
    ctx.Wait();
    return Error();
  }
};

// ---- the continuation's own states, with a fake server ----

class ContinuationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vt-cont-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    server_ = std::make_shared<fakeServer>();
    // The defaults describe a finished installation with a working server; a test overrides just
    // the function whose behaviour it varies.
    startup_.LoadConfig = [this](Config& out) {
      ++loads_;
      out = Installed();
      return Error();
    };
    startup_.BuildInstallationHandler = [this]() -> Result<std::shared_ptr<http::Handler>> {
      ++builds_;
      return answering("installation");
    };
    startup_.NewServer = [this](const nativeServerOptions& o) -> Result<std::shared_ptr<NativeServerRuntime>> {
      ++newServers_;
      logDir_ = o.config.LogDir();
      // Read at call time, so a test can let one activation fail and the next succeed by changing
      // the field in between.
      if (newServerErr_) return Fail(newServerErr_);
      // The fixture keeps its own reference, so the counters stay readable after the continuation
      // has let go of the server.
      return std::static_pointer_cast<NativeServerRuntime>(server_);
    };
    startup_.OpenLogSink = OpenLogSink;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Config Installed() {
    bootstrap::Profile p = bootstrap::testing::ServerProfile();
    auto c = configFromRuntimeProfile(testing::Fixed({{"VELTRANO_DEPLOYMENT", "server"},
                                                      {"VELTRANO_DATA_DIR", dir_ + "/data"},
                                                      {"VELTRANO_LOG_DIR", LogDir()},
                                                      {"VELTRANO_BOOTSTRAP_DIR", dir_}}),
                                      kKey, p);
    EXPECT_TRUE(c) << c.error().Text();
    // A failed build is already recorded above; the empty configuration just lets the test run on
    // to its own checks.
    return c.value_or(Config{});
  }
  std::string LogDir() const { return dir_ + "/logs"; }
  std::string LogFile() const { return LogDir() + "/veltrano.log"; }
  // Pending at construction; after pendingLoads further loads the configuration is complete.
  void PendingFor(int pendingLoads) {
    startup_.LoadConfig = [this, pendingLoads](Config& out) {
      // The load at construction counts too. With 2, loads_ is 0 at construction and 1 at the
      // first poll, both still pending; the next load sees 2 and completes.
      if (loads_++ < pendingLoads) return Error(std::make_shared<NativeSetupRequired>());
      out = Installed();
      return Error();
    };
  }

  std::string dir_, logDir_;
  std::shared_ptr<fakeServer> server_;
  NativeServerStartup startup_;
  std::atomic<int> loads_{0}, builds_{0}, newServers_{0};
  Error newServerErr_;
};

TEST_F(ContinuationTest, ACompleteConfigurationActivatesAtOnce) {
  auto c = NewNativeServerContinuation(startup_);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(builds_.load(), 0);
  EXPECT_EQ(newServers_.load(), 1);
  EXPECT_EQ(logDir_, LogDir());
  EXPECT_FALSE((*c)->Unavailable());
  // Without a pending installation the window gets the server's handler itself, not the
  // continuation.
  EXPECT_EQ((*c)->Handler(), server_->handler);
  const std::string log = slurp(LogFile());
  // Looks at the first line alone: the announcement must precede whatever building the server
  // logs.
  EXPECT_NE(log.substr(0, log.find('\n')).find("msg=\"logging to file\""), std::string::npos) << log;
  // The window log follows the run logger into the file.
  (*c)->Logger().Info("window record", log::String("k", "v"));
  EXPECT_NE(slurp(LogFile()).find("msg=\"window record\" k=v"), std::string::npos);

  auto [ctx, cancel] = WithCancel(Context());
  // Starts as an error, so an empty value afterwards proves that Serve returned and overwrote it.
  Error served = errors::New("not returned");
  std::thread serving([&] { served = (*c)->Serve(ctx); });
  while (server_->served.load() == 0) std::this_thread::yield();
  // Cancelled after the fake loop was entered; earlier, Serve could return without reaching the
  // server.
  cancel();
  serving.join();
  EXPECT_FALSE(served) << served.Text();

  // The second Close must repeat this stored error without closing the server again, and the
  // failure must not keep the log file open.
  server_->closeErr = errors::New("runtime: store close failed");
  const Error first = (*c)->Close();
  EXPECT_EQ(first.Text(), "runtime: store close failed");
  EXPECT_EQ((*c)->Close(), first);
  EXPECT_EQ(server_->closed.load(), 1);
  EXPECT_NE(slurp(LogFile()).find("native application resources could not be fully released"), std::string::npos);
  EXPECT_FALSE(openHere(LogFile()));
  // A closed continuation refuses the request itself, although its handler is still set.
  auto after = send(**c, "GET", "/api/v1/info");
  EXPECT_EQ(after.Code, 503);
  EXPECT_EQ(codeOf(after), "internal.unavailable");
}

TEST_F(ContinuationTest, ConstructionFailuresCloseWhatWasBuilt) {
  struct Case {
    std::string name;
    std::function<void(NativeServerStartup&)> mutate;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"configuration error",
       [](NativeServerStartup& s) { s.LoadConfig = [](Config&) { return errors::New("config: broken manifest"); }; },
       "config: broken manifest"},
      {"installation builder error",
       [](NativeServerStartup& s) {
         // Uses the sentinel form of the pending error, where PendingFor uses the typed one.
         s.LoadConfig = [](Config&) { return kErrNativeSetupRequired; };
         s.BuildInstallationHandler = []() -> Result<std::shared_ptr<http::Handler>> {
           return Fail(errors::New("setup: assets missing"));
         };
       },
       "setup: assets missing"},
      {"neither server nor error",
       [](NativeServerStartup& s) {
         // An empty result without an error has to be turned into one, otherwise activation would
         // go on with a null runtime.
         s.NewServer = [](const nativeServerOptions&) -> Result<std::shared_ptr<NativeServerRuntime>> {
           return std::shared_ptr<NativeServerRuntime>();
         };
       },
       "native server runtime is unavailable"},
      {"no database failure",
       [](NativeServerStartup& s) {
         s.NewServer = [](const nativeServerOptions&) -> Result<std::shared_ptr<NativeServerRuntime>> {
           return Fail(errors::New("tls: certificate unreadable"));
         };
         // The real classifier is installed but does not recognise this error as a database
         // failure, so the original error comes through instead of a page.
         s.DatabaseFailure = NativeServerDatabaseUnavailable;
       },
       "tls: certificate unreadable"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A copy per case keeps one mutation from leaking into the next; the copied functions still
    // refer to the fixture.
    NativeServerStartup s = startup_;
    tc.mutate(s);
    auto c = NewNativeServerContinuation(s);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), tc.want);
    // The last two cases get as far as opening the log file, so here the check shows that the
    // failed construction closed it.
    EXPECT_FALSE(openHere(LogFile()));
  }
  EXPECT_EQ(server_->closed.load(), 0);
}

TEST_F(ContinuationTest, ADatabaseFailureServesThePageAndLogsIntoTheFile) {
  // An error with a database code makes the classifier supply a page, so construction succeeds in
  // spite of the failed activation.
  newServerErr_ = apperr::New("database.unreachable");
  startup_.DatabaseFailure = NativeServerDatabaseUnavailable;
  auto c = NewNativeServerContinuation(startup_);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE((*c)->Unavailable());
  auto page = send(*(*c)->Handler(), "GET", "/");
  EXPECT_EQ(page.Code, 200);
  EXPECT_NE(page.Body.find("PostgreSQL"), std::string::npos);
  // Neither the page nor a state poll retries the database.
  auto poll = send(**c, "GET", "/api/v1/setup/state");
  // The poll reaches the page's handler, which answers 503, and the server count stays at 1
  // because the unavailable state skips activation.
  EXPECT_EQ(poll.Code, 503);
  EXPECT_EQ(newServers_.load(), 1);
  EXPECT_EQ((*c)->OnlineClients(Context()).error(), kErrNativeRuntimeInactive);
  (*c)->Logger().Warn("page shown");
  // Both records are in the same file: the failed activation kept its sink, and the window log was
  // switched to it.
  const std::string log = slurp(LogFile());
  EXPECT_NE(log.find("native server activation could not be completed"), std::string::npos) << log;
  EXPECT_NE(log.find("page shown"), std::string::npos) << log;
  EXPECT_FALSE((*c)->Close());
  EXPECT_FALSE(openHere(LogFile()));
}

TEST_F(ContinuationTest, OnlyAGetOfTheStatePathActivates) {
  // Construction uses the first pending load and the first poll the second, so the next poll to
  // load the configuration activates.
  PendingFor(2);
  auto c = NewNativeServerContinuation(startup_);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Handler().get(), c->get());
  EXPECT_EQ((*c)->OnlineClients(Context()).error(), kErrNativeRuntimeInactive);
  EXPECT_TRUE(isNativeSetupRequired((*c)->WithActiveServer([](NativeServerRuntime&, const Config&) {
    ADD_FAILURE() << "no server yet";
    return Error();
  })));
  EXPECT_EQ(send(**c, "GET", "/api/v1/setup/state").Body, "installation");  // still pending
  // Neither method may load the configuration, although the path matches; the load count below
  // stays at 2.
  for (const std::string method : {"HEAD", "POST"}) {
    EXPECT_EQ(send(**c, method, "/api/v1/setup/state").Body, "installation") << method;
  }
  // The path is compared exactly, so a trailing slash makes this an ordinary installation request.
  EXPECT_EQ(send(**c, "GET", "/api/v1/setup/state/").Body, "installation");
  EXPECT_EQ(newServers_.load(), 0);
  EXPECT_EQ(loads_.load(), 2);

  // Serve waits for the activation, then runs the server.
  auto [ctx, cancel] = WithCancel(Context());
  Error served = errors::New("not returned");
  // Whether the thread reaches its wait before or after the activation does not matter, because
  // the signal stays raised.
  std::thread serving([&] { served = (*c)->Serve(ctx); });
  // The poll that activates is answered by the new server's handler, not by the installation.
  EXPECT_EQ(send(**c, "GET", "/api/v1/setup/state").Body, "server");
  EXPECT_EQ(newServers_.load(), 1);
  EXPECT_EQ(send(**c, "POST", "/api/v1/anything").Body, "server");
  // The fake has no client list, so the base class answers; the changed error shows that the call
  // now reaches a runtime.
  EXPECT_EQ((*c)->OnlineClients(Context()).error(), kErrOnlineClientsUnavailable);
  std::string listenAddr;
  EXPECT_FALSE((*c)->WithActiveServer([&](NativeServerRuntime& s, const Config& config) {
    EXPECT_EQ(&s, server_.get());
    listenAddr = config.ListenAddr();
    return Error();
  }));
  EXPECT_EQ(listenAddr, Installed().ListenAddr());
  while (server_->served.load() == 0) std::this_thread::yield();
  cancel();
  serving.join();
  EXPECT_FALSE(served);
  EXPECT_FALSE((*c)->Close());
  EXPECT_EQ(server_->closed.load(), 1);
  // The server object still exists after Close, but it must no longer be handed out.
  EXPECT_TRUE(
      isNativeSetupRequired((*c)->WithActiveServer([](NativeServerRuntime&, const Config&) { return Error(); })));
}

TEST_F(ContinuationTest, AFailedFallbackActivationKeepsTheInstallationGoing) {
  std::atomic<int> calls{0};
  startup_.LoadConfig = [&](Config& out) {
    // Call 0 is the construction, call 1 a poll that fails on loading, and later calls deliver a
    // complete configuration.
    switch (calls++) {
      case 0: return kErrNativeSetupRequired;
      case 1: return errors::New("config: vault unreadable");
      default: out = Installed(); return Error();
    }
  };
  newServerErr_ = errors::New("tls: broken");
  auto c = NewNativeServerContinuation(startup_);
  ASSERT_TRUE(c) << c.error().Text();
  auto refused = send(**c, "GET", "/api/v1/setup/state");
  EXPECT_EQ(codeOf(refused), "internal.unavailable");
  auto failed = send(**c, "GET", "/api/v1/setup/state");
  EXPECT_EQ(codeOf(failed), "internal.unavailable");
  // Two polls failed but just one got as far as building a server; the other stopped at the
  // configuration.
  EXPECT_EQ(newServers_.load(), 1);
  EXPECT_FALSE(openHere(LogFile()));  // the attempt's file is closed again
  EXPECT_NE(slurp(LogFile()).find("native server activation could not be completed"), std::string::npos);

  // With the error cleared, a third poll succeeds on the same continuation, so the failed attempts
  // left no lasting state.
  newServerErr_ = Error();
  EXPECT_EQ(send(**c, "GET", "/api/v1/setup/state").Body, "server");
  EXPECT_TRUE(openHere(LogFile()));
  EXPECT_FALSE((*c)->Close());
}

TEST_F(ContinuationTest, InstallationRequestsRunOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> handled{0};
  startup_.LoadConfig = [](Config&) { return kErrNativeSetupRequired; };
  startup_.BuildInstallationHandler = [&]() -> Result<std::shared_ptr<http::Handler>> {
    return http::MakeHandler([&](http::ResponseWriter& w, http::Request&) {
      // fetch_add returns the count before the increment, so a nonzero value means another request
      // is inside the handler.
      if (inside.fetch_add(1) != 0) overlap = true;
      // Yielding many times widens the window in which a missing lock would let two requests
      // overlap.
      for (int i = 0; i < 500; ++i) std::this_thread::yield();
      inside.fetch_sub(1);
      ++handled;
      w.WriteHeader(204);
    });
  };
  auto c = NewNativeServerContinuation(startup_);
  ASSERT_TRUE(c) << c.error().Text();
  std::vector<std::thread> clients;
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) (void)send(**c, "POST", "/api/v1/installation/server");
    });
  }
  for (auto& t : clients) t.join();
  // Six threads send ten requests each, and 6 times 10 gives 60: requests queue up for the lock
  // and none is refused.
  EXPECT_EQ(handled.load(), 60);
  EXPECT_FALSE(overlap.load());
  EXPECT_FALSE((*c)->Close());
}

TEST_F(ContinuationTest, ServeWithAnEndedContextCancelsRequestsInFlight) {
  std::atomic<bool> entered{false};
  Error seen;
  startup_.LoadConfig = [](Config&) { return kErrNativeSetupRequired; };
  startup_.BuildInstallationHandler = [&]() -> Result<std::shared_ptr<http::Handler>> {
    return http::MakeHandler([&](http::ResponseWriter& w, http::Request& r) {
      entered = true;
      // The request was sent with a context that never ends, so this wait can finish only through
      // the tracker's cancellation.
      r.Context().Wait();
      seen = r.Context().Err();
      w.WriteHeader(204);
    });
  };
  auto c = NewNativeServerContinuation(startup_);
  ASSERT_TRUE(c) << c.error().Text();
  std::thread waiting([&] { (void)send(**c, "POST", "/api/v1/installation/server"); });
  while (!entered.load()) std::this_thread::yield();
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  // Serve returns at once without an error, and its cleanup cancels the request that is still
  // waiting.
  EXPECT_FALSE((*c)->Serve(ended));
  // Joining first also makes it sound to read seen, which the other thread wrote without a lock.
  waiting.join();
  EXPECT_EQ(seen, kCanceled);
  // A request whose context already ended is refused before the installation API.
  entered = false;
  auto [gone, stop] = WithCancel(Context());
  stop();
  EXPECT_EQ(codeOf(send(**c, "POST", "/api/v1/installation/server", gone)), "internal.unavailable");
  EXPECT_FALSE(entered.load());
  EXPECT_FALSE((*c)->Close());
  EXPECT_FALSE((*c)->Close());
  EXPECT_EQ(codeOf(send(**c, "GET", "/api/v1/setup/state")), "internal.unavailable");
  // Serve after Close returns at once.
  EXPECT_FALSE((*c)->Serve(Context()));
}

// ---- a personal installation on the private PostgreSQL, through the real installation API ----

// The application of the activated server: a window answer, a network echo, and the store it was
// handed, closed with the runtime.
class storeRuntime final : public nativeRuntime {
 public:
  explicit storeRuntime(std::shared_ptr<store::Store> s) : store_(std::move(s)) {}
  // The store's life is tied to the runtime, so closing the server releases the database for the
  // next one.
  Error Close() override { return store_->Close(); }
  std::shared_ptr<http::Handler> NetworkHandler() const override { return answering("network"); }

 private:
  std::shared_ptr<store::Store> store_;
};

class InstalledContinuationTest : public testing::PostgresHome {
 protected:
  InstalledContinuationTest() : PostgresHome("cont") {}
  void SetUp() override {
    PostgresHome::SetUp();
    // A skip or fatal failure in the base set-up returns from that function alone, so it has to be
    // checked again before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    addr_ = testing::freeLoopbackAddr();
    // The composition is a process-wide hook; it stays in force until TearDown clears it, so it
    // must not refer to the fixture.
    SetNativeComposition([](const nativeServerOptions&, std::shared_ptr<store::Store> s, time::Time,
                            std::shared_ptr<const webbundle::FS>) -> Result<nativeApplication> {
      // The window and network handlers answer with different bodies, so a test can tell which
      // side of the server it reached.
      return nativeApplication{answering("activated"), std::make_shared<storeRuntime>(std::move(s))};
    });

    startup_.LoadConfig = [this](Config& out) { return loadServerConfigWith(Loader(), Vault(), out); };
    startup_.BuildInstallationHandler = [this]() -> Result<std::shared_ptr<http::Handler>> {
      auto assets = httpapi::DesktopStaticHandler(webdist::Bundle());
      if (!assets) return Fail(assets.error());
      auto h = newNativeInstallationHandlerWithNetwork("server", Loader(), Vault(), *assets, nullptr,
                                                       defaultNativeServerSetup(), defaultNativeInstallationSteps());
      if (!h) return Fail(h.error());
      return std::static_pointer_cast<http::Handler>(*h);
    };
    startup_.NewServer = [this](const nativeServerOptions& o) -> Result<std::shared_ptr<NativeServerRuntime>> {
      ++newServers_;
      auto s = NewNativeServer(o);
      if (!s) return Fail(s.error());
      return nativeServerRuntime(std::move(*s));
    };
    startup_.DatabaseFailure = NativeServerDatabaseUnavailable;
    startup_.OpenLogSink = OpenLogSink;
  }
  void TearDown() override {
    SetNativeComposition(nullptr);
    PostgresHome::TearDown();
  }
  std::string Port() const { return addr_.substr(addr_.rfind(':') + 1); }
  std::string InstallBody() const {
    // The template leaves the values unquoted because %q adds the quotes and escapes the content.
    return Sprintf(R"({"database":{"host":%q,"user":%q,"password":%q,"name":%q},"listenAddr":%q,"origin":%q})",
                   pg_.host + ":" + pg_.port, login_.user, login_.password, db_, addr_, "https://127.0.0.1:" + Port());
  }
  http::ResponseRecorder Post(http::Handler& h, std::string_view path, std::string body) {
    http::Request r = http::NewRequest("POST", path, std::move(body));
    r.Header.Set("Content-Type", "application/json");
    http::ResponseRecorder rec;
    h.ServeHTTP(rec, r);
    return rec;
  }
  // Installs the server through the API of a continuation of its own, closed again.
  void Installed() {
    auto c = NewNativeServerContinuation(startup_);
    ASSERT_TRUE(c) << c.error().Text();
    auto done = Post(**c, "/api/v1/installation/server", InstallBody());
    ASSERT_EQ(done.Code, 200) << done.Body;
    // Closed before returning, so the caller's own continuation finds the store and the log file
    // free.
    ASSERT_FALSE((*c)->Close());
  }
  void DropDatabase() {
    // FORCE ends sessions still connected to the database; PostgreSQL refuses the drop while any
    // remain.
    ASSERT_FALSE(store::storetest::AdminExec(pg_, "postgres", "DROP DATABASE " + db_ + " WITH (FORCE)"));
  }
  std::string LogFile() const { return plan_.logDir + "/veltrano.log"; }
  Result<http::ClientResponse> Workstation(const std::string& caPEM) {
    http::TransportOptions t;
    t.RootCAPEM = caPEM;
    // The connection closes after the response, so no idle one lingers on the server when it shuts
    // down.
    t.DisableKeepAlives = true;
    http::Client client;
    client.Transport = std::make_shared<http::CurlTransport>(t);
    return client.Get(Context(), "https://127.0.0.1:" + Port() + "/api/v1/info");
  }

  std::string addr_;
  NativeServerStartup startup_;
  std::atomic<int> newServers_{0};
};

TEST_F(InstalledContinuationTest, TheFirstPollAfterTheInstallationActivatesInPlace) {
  auto c = NewNativeServerContinuation(startup_);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->Handler().get(), c->get());
  auto state = send(**c, "GET", "/api/v1/setup/state");
  ASSERT_EQ(state.Code, 200) << state.Body;
  EXPECT_NE(state.Body.find("\"installationRequired\":true"), std::string::npos) << state.Body;

  auto [ctx, cancel] = WithCancel(Context());
  Error served = errors::New("not returned");
  // Started while the installation is still pending, so the same Serve call has to live through
  // the activation.
  std::thread serving([&] { served = (*c)->Serve(ctx); });

  auto done = Post(**c, "/api/v1/installation/server", InstallBody());
  ASSERT_EQ(done.Code, 200) << done.Body;
  EXPECT_EQ(done.Body, "{\"restartRequired\":true}\n");
  // The installation request itself builds no server, even though it reports success; that is left
  // to the next state poll.
  EXPECT_EQ(newServers_.load(), 0);
  auto activated = send(**c, "GET", "/api/v1/setup/state");
  EXPECT_EQ(activated.Body, "activated");
  EXPECT_EQ(newServers_.load(), 1);
  // Paths other than the state path now reach the server as well, through the same continuation.
  EXPECT_EQ(send(**c, "GET", "/api/v1/orders").Body, "activated");
  EXPECT_TRUE(openHere(LogFile()));
  EXPECT_NE(slurp(LogFile()).find("msg=\"logging to file\""), std::string::npos);

  // The listener loop runs: a workstation pinned to the profile's authority gets TLS 1.3.
  Config config;
  // Loaded separately from the continuation, to read the certificate authority that the
  // installation stored in the profile.
  ASSERT_FALSE(startup_.LoadConfig(config));
  ASSERT_TRUE(config.NativeServer());
  // Bound at the activation, so the connection waits in the backlog until the loop accepts it.
  auto got = Workstation(std::string(config.NativeServer()->CACertificatePEM.View()));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->TLSVersion, 0x0304);
  EXPECT_EQ(got->Body, "network");
  // With an unrelated authority the connection must fail, which shows that the success above
  // rested on certificate verification.
  EXPECT_FALSE(Workstation(std::string(bootstrap::testing::Listener().CACertificatePEM.View())));

  cancel();
  serving.join();
  EXPECT_FALSE(served) << served.Text();
  EXPECT_FALSE((*c)->Close());
  EXPECT_FALSE(openHere(LogFile()));
  // The store was released: a later server takes it (and the port, once the first object is gone).
  c->reset();
  auto again = NewNativeServerContinuation(startup_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE((*again)->Unavailable());
  EXPECT_FALSE((*again)->Close());
}

TEST_F(InstalledContinuationTest, AFailedPollActivationClosesItsLogFileAndTheNextPollTriesAgain) {
  auto c = NewNativeServerContinuation(startup_);
  ASSERT_TRUE(c) << c.error().Text();
  auto done = Post(**c, "/api/v1/installation/server", InstallBody());
  ASSERT_EQ(done.Code, 200) << done.Body;
  // Dropped between the installation and the first poll, so the configuration is complete but
  // opening the store fails.
  DropDatabase();
  for (int poll = 1; poll <= 2; ++poll) {
    SCOPED_TRACE(poll);
    auto answered = send(**c, "GET", "/api/v1/setup/state");
    EXPECT_EQ(codeOf(answered), "internal.unavailable");
    // The count rises with each poll: a failure is not remembered, and another attempt builds the
    // server anew.
    EXPECT_EQ(newServers_.load(), poll);
    EXPECT_FALSE(openHere(LogFile()));
  }
  EXPECT_NE(slurp(LogFile()).find("native server activation could not be completed"), std::string::npos);
  // The database page is offered at construction only; a failed poll leaves the installation
  // pending.
  EXPECT_FALSE((*c)->Unavailable());
  // The installation API still answers.
  auto state = send(**c, "POST", "/api/v1/setup/databases");
  // Any status but 503 will do, since the point is that the continuation passed the request on
  // instead of refusing it.
  EXPECT_NE(state.Code, 503) << state.Body;
  EXPECT_FALSE((*c)->Close());
}

TEST_F(InstalledContinuationTest, AnUnreachableDatabaseAtStartServesThePage) {
  Installed();
  DropDatabase();
  // The configuration is complete this time, so activation is tried during construction, where a
  // database failure leads to the page.
  auto c = NewNativeServerContinuation(startup_);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_TRUE((*c)->Unavailable());
  auto page = send(*(*c)->Handler(), "GET", "/");
  EXPECT_EQ(page.Code, 200);
  EXPECT_NE(page.Body.find("nicht vorhanden oder nicht erreichbar"), std::string::npos) << page.Body;
  EXPECT_NE(slurp(LogFile()).find("native server activation could not be completed"), std::string::npos);
  // Unlike after a failed poll, the file stays open while the page is served, and Close releases
  // it.
  EXPECT_TRUE(openHere(LogFile()));
  EXPECT_FALSE((*c)->Close());
  EXPECT_FALSE(openHere(LogFile()));
}

}  // namespace
}  // namespace veltrano::app
