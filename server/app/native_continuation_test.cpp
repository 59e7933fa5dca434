/*
 * Drives NativeServerContinuation through its states over a fake server: active at once,
 * installation pending, database page, failed activation and closed. The fixture supplies the
 * startup hooks, which count their calls, so the tests can tell a retry from a cached state.
 * Requests go straight to the handler through send(), without a socket, and log output is checked
 * in a real file below a temporary directory. Most tests end with Close(), and several then look
 * at this process's open descriptors to see that the log file was released.
 */
#include "server/app/native_continuation.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/json/value.h"
#include "server/app/native_application.h"
#include "server/app/native_firstlaunch.h"
#include "server/app/native_install.h"
#include "server/app/native_testhome_test.h"
#include "server/app/native_window.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/httpapi/staticbundle.h"
#include "server/internal/store/storetest/storetest.h"
#include "web/bundle/bundle.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;
namespace storetest = store::storetest;
// Thirty-two bytes, used as the key for each configuration that Installed() builds.
const std::string kKey(32, 'k');

// The body is captured by value because the handler outlives this call.
std::shared_ptr<http::Handler> answering(std::string body) {
  return http::MakeHandler([body](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write(body);
  });
}

// A body without an error envelope comes back inside the result, so a failed comparison prints
// what was really answered.
std::string codeOf(const http::ResponseRecorder& rec) {
  auto v = json::Parse(rec.Body);
  if (!v || !v->Find("error")) return "<no envelope: " + rec.Body + ">";
  return v->Find("error")->Find("code")->Text();
}

// Calls the handler on the calling thread and returns when it does. A handler that blocks
// therefore needs send() on a thread of its own, and the default context never ends by itself.
http::ResponseRecorder send(http::Handler& h, std::string_view method, std::string_view path,
                            const Context& ctx = Context()) {
  http::Request r = http::NewRequest(method, path).WithContext(ctx);
  http::ResponseRecorder rec;
  h.ServeHTTP(rec, r);
  return rec;
}

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether this process holds a descriptor on path.
bool openHere(const std::string& path) {
  // Linux lists each open descriptor here as a symbolic link to its file. The error_code form
  // matters because a descriptor can vanish between listing and reading; it then gives an empty
  // path, which matches nothing, instead of throwing.
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) return true;
  }
  return false;
}

// An activated server that serves until its context ends.
class fakeServer final : public NativeServerRuntime {
 public:
  // Atomic because Serve runs on a test's second thread while the main thread polls served.
  std::atomic<int> closed{0}, served{0};
  Error closeErr;
  // One fixed object, so a test can compare pointers to see that the server's own handler is
  // exposed.
  std::shared_ptr<http::Handler> handler = answering("server");

  Error Close() override {
    ++closed;
    return closeErr;
  }
  std::shared_ptr<http::Handler> Handler() const override { return handler; }
  Error Serve(const Context& ctx) override {
    ++served;
    // Blocks until the context ends, so a test must cancel before it joins the serving thread.
    ctx.Wait();
    return Error();
  }
};

// ---- the continuation's own states, with a fake server ----

class ContinuationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vt-cont-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so tmpl holds the real path afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    server_ = std::make_shared<fakeServer>();
    // The default hooks describe a finished installation; tests replace single hooks before they
    // construct the continuation.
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
      // Read on each call, so a test can let one activation fail and the next succeed by changing
      // newServerErr_ in between.
      if (newServerErr_) return Fail(newServerErr_);
      return std::static_pointer_cast<NativeServerRuntime>(server_);
    };
    startup_.OpenLogSink = OpenLogSink;
  }
  void TearDown() override {
    // The error_code form keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Builds the configuration from a server profile with its data, log and bootstrap directories
  // all below dir_, so tests share no files.
  Config Installed() {
    bootstrap::Profile p = bootstrap::testing::ServerProfile();
    auto c = configFromRuntimeProfile(testing::Fixed({{"VELTRANO_DEPLOYMENT", "server"},
                                                      {"VELTRANO_DATA_DIR", dir_ + "/data"},
                                                      {"VELTRANO_LOG_DIR", LogDir()},
                                                      {"VELTRANO_BOOTSTRAP_DIR", dir_}}),
                                      kKey, p);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this method must
    // return a Config. A failure is recorded and an empty Config handed back.
    EXPECT_TRUE(c) << c.error().Text();
    return c.value_or(Config{});
  }
  std::string LogDir() const { return dir_ + "/logs"; }
  std::string LogFile() const { return LogDir() + "/veltrano.log"; }
  // Pending at construction; after pendingLoads further loads the configuration is complete.
  void PendingFor(int pendingLoads) {
    startup_.LoadConfig = [this, pendingLoads](Config& out) {
      // The post-increment compares the number of earlier loads. With pendingLoads 2, loads 0 and
      // 1 report that setup is required and load 2 returns the installed configuration.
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
  // A complete configuration never needs the installation API, so its builder must stay uncalled.
  EXPECT_EQ(builds_.load(), 0);
  EXPECT_EQ(newServers_.load(), 1);
  EXPECT_EQ(logDir_, LogDir());
  EXPECT_FALSE((*c)->Unavailable());
  EXPECT_EQ((*c)->Handler(), server_->handler);
  // The file must begin with the record that announces it, so only the text before the first line
  // break is searched.
  const std::string log = slurp(LogFile());
  EXPECT_NE(log.substr(0, log.find('\n')).find("msg=\"logging to file\""), std::string::npos) << log;
  // The window log follows the run logger into the file.
  (*c)->Logger().Info("window record", log::String("k", "v"));
  EXPECT_NE(slurp(LogFile()).find("msg=\"window record\" k=v"), std::string::npos);

  auto [ctx, cancel] = WithCancel(Context());
  // Starts as an error so that the later EXPECT_FALSE passes only if Serve returned and overwrote
  // it.
  Error served = errors::New("not returned");
  std::thread serving([&] { served = (*c)->Serve(ctx); });
  while (server_->served.load() == 0) std::this_thread::yield();
  // Cancelled only after the fake reports that it is serving; otherwise Serve could end before it
  // ever reached the server.
  cancel();
  serving.join();
  EXPECT_FALSE(served) << served.Text();

  // The close failure must come back unchanged from both calls, while closed stays at 1: the
  // second Close repeats the stored result and does not close the server again.
  server_->closeErr = errors::New("runtime: store close failed");
  const Error first = (*c)->Close();
  EXPECT_EQ(first.Text(), "runtime: store close failed");
  EXPECT_EQ((*c)->Close(), first);
  EXPECT_EQ(server_->closed.load(), 1);
  // The failure has to be logged before the log file is released, or this record would be lost.
  EXPECT_NE(slurp(LogFile()).find("native application resources could not be fully released"), std::string::npos);
  EXPECT_FALSE(openHere(LogFile()));
  // The continuation still answers after Close, with an error envelope instead of the server's
  // body.
  auto after = send(**c, "GET", "/api/v1/info");
  EXPECT_EQ(after.Code, 503);
  EXPECT_EQ(codeOf(after), "internal.unavailable");
}

// Each case breaks one hook and expects construction to return that error text with no log
// descriptor left open.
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
         s.LoadConfig = [](Config&) { return kErrNativeSetupRequired; };
         s.BuildInstallationHandler = []() -> Result<std::shared_ptr<http::Handler>> {
           return Fail(errors::New("setup: assets missing"));
         };
       },
       "setup: assets missing"},
      {"neither server nor error",
       [](NativeServerStartup& s) {
         // A successful result holding a null pointer must count as a failure, not as an active
         // server.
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
         // The classifier is installed but does not recognise this error, so construction fails
         // instead of falling back to the database page.
         s.DatabaseFailure = NativeServerDatabaseUnavailable;
       },
       "tls: certificate unreadable"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh copy per case keeps one case's broken hook out of the next.
    NativeServerStartup s = startup_;
    tc.mutate(s);
    auto c = NewNativeServerContinuation(s);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), tc.want);
    EXPECT_FALSE(openHere(LogFile()));
  }
  // The fake is never handed out here: each case either fails before NewServer or replaces it.
  EXPECT_EQ(server_->closed.load(), 0);
}

TEST_F(ContinuationTest, ADatabaseFailureServesThePageAndLogsIntoTheFile) {
  // This error is one the classifier accepts, so construction succeeds with a page in place of the
  // server.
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
  EXPECT_EQ(poll.Code, 503);
  // Still the single attempt from construction, after both a page view and a poll.
  EXPECT_EQ(newServers_.load(), 1);
  EXPECT_EQ((*c)->OnlineClients(Context()).error(), kErrNativeRuntimeInactive);
  (*c)->Logger().Warn("page shown");
  const std::string log = slurp(LogFile());
  EXPECT_NE(log.find("native server activation could not be completed"), std::string::npos) << log;
  EXPECT_NE(log.find("page shown"), std::string::npos) << log;
  EXPECT_FALSE((*c)->Close());
  // The page state owns the log file too, so Close must release it even though no server ever ran.
  EXPECT_FALSE(openHere(LogFile()));
}

TEST_F(ContinuationTest, OnlyAGetOfTheStatePathActivates) {
  // Load 0 happens at construction and load 1 at the first GET, both pending; load 2 is the one
  // that can activate.
  PendingFor(2);
  auto c = NewNativeServerContinuation(startup_);
  ASSERT_TRUE(c) << c.error().Text();
  // While setup is pending the continuation is its own handler, so it can switch from the
  // installation to the server behind the same pointer.
  EXPECT_EQ((*c)->Handler().get(), c->get());
  EXPECT_EQ((*c)->OnlineClients(Context()).error(), kErrNativeRuntimeInactive);
  EXPECT_EQ(send(**c, "GET", "/api/v1/setup/state").Body, "installation");  // still pending
  for (const std::string method : {"HEAD", "POST"}) {
    EXPECT_EQ(send(**c, method, "/api/v1/setup/state").Body, "installation") << method;
  }
  EXPECT_EQ(send(**c, "GET", "/api/v1/setup/state/").Body, "installation");
  EXPECT_EQ(newServers_.load(), 0);
  // Two loads are construction and the first GET. The HEAD, the POST and the path with a trailing
  // slash went to the installation without reading the configuration.
  EXPECT_EQ(loads_.load(), 2);

  // Serve waits for the activation, then runs the server.
  auto [ctx, cancel] = WithCancel(Context());
  Error served = errors::New("not returned");
  // The thread may reach Serve before or after the activation below; both orders must work.
  std::thread serving([&] { served = (*c)->Serve(ctx); });
  // The request that triggers the activation is itself answered by the new server.
  EXPECT_EQ(send(**c, "GET", "/api/v1/setup/state").Body, "server");
  EXPECT_EQ(newServers_.load(), 1);
  // After activation every method and path tried here goes to the server, no longer just the state
  // path.
  EXPECT_EQ(send(**c, "POST", "/api/v1/anything").Body, "server");
  EXPECT_EQ((*c)->OnlineClients(Context()).error(), kErrOnlineClientsUnavailable);
  while (server_->served.load() == 0) std::this_thread::yield();
  cancel();
  serving.join();
  EXPECT_FALSE(served);
  EXPECT_FALSE((*c)->Close());
  EXPECT_EQ(server_->closed.load(), 1);
}

TEST_F(ContinuationTest, AFailedFallbackActivationKeepsTheInstallationGoing) {
  std::atomic<int> calls{0};
  // Call 0 lets construction proceed as pending, call 1 fails to load, and later calls give a
  // complete configuration.
  startup_.LoadConfig = [&](Config& out) {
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
  // The count is 1, not 2, because the first GET failed while loading and never reached NewServer.
  EXPECT_EQ(newServers_.load(), 1);
  EXPECT_FALSE(openHere(LogFile()));  // the attempt's file is closed again
  EXPECT_NE(slurp(LogFile()).find("native server activation could not be completed"), std::string::npos);

  // A failed attempt must leave nothing behind that blocks the next: the same GET now activates
  // and reopens the log file.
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
      // fetch_add returns the previous count, so anything but 0 means another request was already
      // inside.
      if (inside.fetch_add(1) != 0) overlap = true;
      // Yielding while inside gives the other threads a chance to enter, so missing serialization
      // is likely to show.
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
  // Six threads send ten requests each, so 60 shows that waiting requests were run and not
  // dropped.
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
      // Holds the request until its context ends. The sender's own context never does, so only the
      // continuation can release it.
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
  // Serve returns without an error although no server was ever activated, and its ended context
  // must also cancel the waiting request.
  EXPECT_FALSE((*c)->Serve(ended));
  // The join comes before seen is read, since the other thread writes it without a lock.
  waiting.join();
  EXPECT_EQ(seen, kCanceled);
  // A request whose context already ended is refused before the installation API.
  entered = false;
  // Reusing entered shows that the refusal comes before the handler is called, not from within it.
  auto [gone, stop] = WithCancel(Context());
  stop();
  EXPECT_EQ(codeOf(send(**c, "POST", "/api/v1/installation/server", gone)), "internal.unavailable");
  EXPECT_FALSE(entered.load());
  EXPECT_FALSE((*c)->Close());
  EXPECT_FALSE((*c)->Close());
  // Once closed, even the state path is refused and starts no activation.
  EXPECT_EQ(codeOf(send(**c, "GET", "/api/v1/setup/state")), "internal.unavailable");
  // Serve after Close returns at once.
  EXPECT_FALSE((*c)->Serve(Context()));
}

}  // namespace
}  // namespace veltrano::app
