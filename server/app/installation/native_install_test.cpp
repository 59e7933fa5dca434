/*
 * Drives the installation handler over recorded HTTP exchanges, against a manifest, key vault and
 * bootstrap directory installed in a test home. The database operations, the proposed listener
 * and, except in the fingerprint test, the activation step are stubs, so no database is needed.
 * Each test first adjusts steps_, then calls Build, which copies them into the handler. Prepare
 * and Commit advance the stored installation directly, and the tests then check that the same
 * handler notices the change on its next request.
 */
#include "server/app/installation/native_install.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/json/value.h"
#include "base/text.h"
#include "server/app/common/native_testhome_test.h"
#include "server/app/native/native_lock.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/httpapi/staticbundle.h"
#include "server/internal/recoverykey/recoverykey.h"
#include "web/bundle/bundle.h"

namespace veltrano::app {
namespace {

// What the tests compare of a response. An empty code means that the body held no JSON error
// object, which is how the success rows of the tables are written.
struct Answer {
  int status = 0;
  std::string code;
  std::string body;
  http::Header header;
};

// Takes the code from error.code of a JSON body. A body that doesn't parse, such as an HTML page,
// is no failure here and just leaves the code empty.
Answer answerOf(const http::ResponseRecorder& rec) {
  Answer a{rec.Code, "", rec.Body, rec.HeaderMap};
  if (auto v = json::Parse(rec.Body)) {
    if (const json::Value* e = v->Find("error")) a.code = e->Find("code")->Text();
  }
  return a;
}

// An empty body gets no Content-Type, and an empty origin sends no Origin header at all, which
// differs from sending a foreign one: the origin guard must let the first pass and refuse the
// second.
http::Request request(std::string_view method, std::string_view target, std::string body = "",
                      std::string_view origin = "") {
  http::Request r = http::NewRequest(method, target, std::move(body));
  if (r.ContentLength > 0) r.Header.Set("Content-Type", "application/json");
  if (!origin.empty()) r.Header.Set("Origin", std::string(origin));
  return r;
}

// A set-up whose database operations succeed without a database.
nativeServerSetup stubSetup() {
  // Starts from the default set-up, so whatever is not replaced below keeps its production
  // behaviour.
  nativeServerSetup s = defaultNativeServerSetup();
  s.probe = [](const Context&, std::string_view, std::string_view) { return Error(); };
  s.discover = [](const Context&, std::string_view) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"pharmacy"};
  };
  s.selfSchema = [](const Context&, std::string_view, std::string_view, bool) { return Error(); };
  return s;
}

// Installs a fresh server installation for each test and keeps its plan, settings and master key,
// so that a test can change the stored state without going through the handler.
class InstallationTest : public testing::TestHome {
 protected:
  // The order matters: the installation must exist before its settings load, and the settings name
  // the vault from which the key is read.
  void SetUp() override {
    TestHome::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be asked for here before going on.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Install()) << "install";
    plan_ = Plan();
    auto settings = Loader()("server");
    ASSERT_TRUE(settings) << settings.error().Text();
    lookup_ = settings->lookup;
    auto key = readConfiguredOSKey(lookup_, Vault());
    ASSERT_TRUE(key) << key.error().Text();
    key_ = *key;
    // Read from the installed settings rather than built from the plan, so that Prepare and Commit
    // write to the directory these settings name.
    bootstrapDir_ = std::string(text::TrimSpace(config::Ask(lookup_, "VELTRANO_BOOTSTRAP_DIR").value_or("")));
    // A fixed listener makes the whole state record predictable, so a test can compare it as
    // literal text.
    steps_.networkDefaults = [](const nativeServerSetup&) {
      return nativeServerDefaults{"0.0.0.0:17483", "https://192.168.1.20:17483"};
    };
    // A null request means that the profile was already prepared, and only the commit remains.
    // With a request the test profile is prepared first. The counter goes up before either, so a
    // failed attempt counts too.
    steps_.activate = [this](const Context&, const nativeServerSetup&, nativeInstallationInspection& in,
                             const nativeServerRequest* req) -> Error {
      ++activations_;
      if (req == nullptr) return bootstrap::CommitActivation(bootstrapDir_, in.key, "server");
      if (Error e = bootstrap::PrepareActivation(bootstrapDir_, in.key, bootstrap::testing::ServerProfile())) return e;
      return bootstrap::CommitActivation(bootstrapDir_, in.key, "server");
    };
  }

  // The paths are taken from plan_ when the loader is called, not when it is made, so the fixture
  // must outlive any handler that holds it.
  InstalledSettingsLoader Loader() const {
    return [this](std::string_view kind) {
      return loadUserSettingsFrom(kind, Env(), plan_.manifestPath, plan_.dataDir, plan_.logDir, plan_.vaultDir);
    };
  }
  // Passes no pairing controller and hands steps_ over by value: a change to steps_ after this
  // call doesn't reach the handler. Returns null on failure, which the tests assert on before use.
  std::shared_ptr<nativeInstallationContinuation> Build() {
    auto assets = httpapi::DesktopStaticHandler(webdist::Bundle());
    EXPECT_TRUE(assets) << assets.error().Text();
    auto h =
        newNativeInstallationHandlerWithNetwork("server", Loader(), Vault(), *assets, nullptr, stubSetup(), steps_);
    EXPECT_TRUE(h) << h.error().Text();
    return h ? *h : nullptr;
  }
  // Goes through the continuation's ServeHTTP and therefore through its origin guard, as a served
  // request would.
  Answer Serve(http::Handler& h, http::Request r) {
    http::ResponseRecorder rec;
    h.ServeHTTP(rec, r);
    return answerOf(rec);
  }
  // Leaves a stored profile without the commit, the state that the resume route completes. An
  // Error converts to true on failure, hence ASSERT_FALSE.
  void Prepare() {
    ASSERT_FALSE(bootstrap::PrepareActivation(bootstrapDir_, key_, bootstrap::testing::ServerProfile()));
  }
  // Needs the profile that Prepare stored; afterwards the installation is active.
  void Commit() { ASSERT_FALSE(bootstrap::CommitActivation(bootstrapDir_, key_, "server")); }

  userInstallPlan plan_;
  config::Lookup lookup_;
  std::string key_;
  std::string bootstrapDir_;
  nativeInstallationSteps steps_;
  // Atomic because the serialisation test runs requests, and with them the activation step, on
  // other threads.
  std::atomic<int> activations_{0};
};

// Checks method, body, origin and path rules on an installation that nobody has started yet, then
// the same handler after completion.
TEST_F(InstallationTest, RouteTable) {
  auto h = Build();
  ASSERT_TRUE(h);
  const std::string foreign = "https://evil.example";
  struct Case {
    const char* method;
    const char* path;
    std::string body;
    std::string origin;
    int status;
    std::string code;
  };
  // "/api" counts as an API path while "/apix" gets the interface, so the prefix ends at a segment
  // border. Resuming with a valid "{}" is still refused, as nothing is prepared. The last row
  // sends over 1,100,000 bytes and must fail on size, not on its meaningless DSN.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/orders", "", "", 409, "setup.incomplete"},
      {"GET", "/api", "", "", 409, "setup.incomplete"},
      {"GET", "/index.html", "", "", 200, ""},
      {"GET", "/apix", "", "", 200, ""},
      {"PUT", "/api/v1/setup/state", "", "", 405, "request.method_not_allowed"},
      {"HEAD", "/api/v1/setup/state", "", "", 200, ""},
      {"GET", "/api/v1/setup/databases", "", "", 405, "request.method_not_allowed"},
      {"POST", "/api/v1/installation/network/begin", "{}", "", 400, "request.invalid_parameter"},
      {"GET", "/api/v1/installation/network/trust", "", "", 405, "request.method_not_allowed"},
      {"POST", "/api/v1/installation/network/other", "{}", "", 400, "request.invalid_parameter"},
      {"POST", "/api/v1/installation/resume", R"({"force":true})", "", 400, "request.invalid_parameter"},
      {"POST", "/api/v1/installation/resume", "", "", 400, "request.invalid_parameter"},
      {"POST", "/api/v1/installation/resume", "{}", "", 400, "request.invalid_parameter"},
      {"POST", "/api/v1/setup/databases", R"({"host":"db","user":"u","password":"p","extra":1})", "", 400,
       "request.invalid_parameter"},
      {"POST", "/api/v1/setup/databases", R"({"host":"db","user":"u","password":"p"})", "", 200, ""},
      {"POST", "/api/v1/setup/databases", R"({"host":"db","user":"u","password":"p"})", foreign, 403,
       "authz.untrusted_origin"},
      {"POST", "/api/v1/installation/server", "{}", foreign, 403, "authz.untrusted_origin"},
      {"POST", "/api/v1/setup/database",
       std::string(R"({"driver":"postgres","dsn":")") + std::string(1100000, 'x') + "\"}", "", 413,
       "request.body_too_large"},
  };
  for (const Case& c : cases) {
    Answer a = Serve(*h, request(c.method, c.path, c.body, c.origin));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body.substr(0, 200);
    EXPECT_EQ(a.code, c.code) << c.method << " " << c.path;
  }
  // None of the rows may reach the activation step, not even the well-formed resume.
  EXPECT_EQ(activations_.load(), 0);

  // Once active, every route but the state answers that the installation is complete.
  Prepare();
  // The handler isn't rebuilt: it must learn of the completion from the stored state.
  Commit();
  for (const char* path : {"/api/v1/setup/database", "/api/v1/setup/databases", "/api/v1/installation/recovery-key",
                           "/api/v1/installation/server", "/api/v1/installation/resume"}) {
    Answer a = Serve(*h, request("POST", path, "{}"));
    EXPECT_EQ(a.code, "setup.already_completed") << path << ": " << a.body;
  }
  EXPECT_EQ(Serve(*h, request("GET", "/api/v1/setup/state")).status, 200);
  EXPECT_EQ(activations_.load(), 0);
}

// Follows one installation through its three records: nothing prepared, prepared, and active.
// Whole bodies are compared, so member order and the omission of empty members are part of the
// expectation.
TEST_F(InstallationTest, StateRecords) {
  auto h = Build();
  ASSERT_TRUE(h);
  EXPECT_EQ(Serve(*h, request("GET", "/api/v1/setup/state")).body,
            R"({"setupRequired":true,"installationRequired":true,"installationRole":"server",)"
            R"("installationPrepared":false,"installationCapabilities":{"server":true},)"
            R"("installationServerDefaults":{"listenAddr":"0.0.0.0:17483","origin":"https://192.168.1.20:17483"}})"
            "\n");

  // A commit that failed after the runtime profile was written.
  Prepare();
  // Once prepared, "resume" replaces "server" among the capabilities, and the proposed listener
  // disappears because the stored profile already has one.
  EXPECT_EQ(Serve(*h, request("GET", "/api/v1/setup/state")).body,
            R"({"setupRequired":true,"installationRequired":true,"installationRole":"server",)"
            R"("installationPrepared":true,"installationCapabilities":{"resume":true}})"
            "\n");
  // Resume hands the step a null request, so the stub commits the existing profile instead of
  // preparing another.
  Answer resumed = Serve(*h, request("POST", "/api/v1/installation/resume", "{}"));
  EXPECT_EQ(resumed.status, 200) << resumed.body;
  EXPECT_EQ(resumed.body, "{\"restartRequired\":true}\n");
  EXPECT_EQ(activations_.load(), 1);

  // Active without an activation callback; HEAD never starts the server either.
  const std::string active = R"({"setupRequired":true,"installationRequired":true,"installationRole":"server",)"
                             R"("installationPrepared":false,"installationCapabilities":{},"restartRequired":true})"
                             "\n";
  EXPECT_EQ(Serve(*h, request("GET", "/api/v1/setup/state")).body, active);
  bool started = false;
  http::ResponseRecorder rec;
  http::Request head = request("HEAD", "/api/v1/setup/state");
  // If the callback ran, its error would show in the status as well as in the flag; the failed
  // start in the continuation test gives 503.
  h->serveNativeSetupState(rec, head, [&](const Config&) -> Result<std::shared_ptr<http::Handler>> {
    started = true;
    return Fail(errors::New("not wanted"));
  });
  EXPECT_FALSE(started);
  EXPECT_EQ(rec.Code, 200);

  // Building the handler of a completed installation is refused.
  auto again = newNativeInstallationHandlerWithNetwork("server", Loader(), Vault(), h->installation()->assets, nullptr,
                                                       stubSetup(), steps_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(apperr::HasCode(again.error(), "setup.already_completed"));
}

// Holds the first installation inside its activation step while a second request comes in. The
// second must look at the state again once it gets its turn, instead of acting on what was true
// when it arrived.
TEST_F(InstallationTest, InstallationsAreSerialisedAndTheSecondFindsItComplete) {
  std::promise<void> entered, release;
  auto releasedFuture = release.get_future().share();
  // A copy taken before the step is replaced; calling steps_.activate from the wrapper would call
  // the wrapper itself.
  auto slowActivate = steps_.activate;
  bool first = true;
  steps_.activate = [&, slowActivate](const Context& ctx, const nativeServerSetup& s, nativeInstallationInspection& in,
                                      const nativeServerRequest* req) -> Error {
    if (first) {
      first = false;
      entered.set_value();
      releasedFuture.wait();
    }
    return slowActivate(ctx, s, in, req);
  };
  auto h = Build();
  ASSERT_TRUE(h);
  Answer one, two;
  std::thread a([&] { one = Serve(*h, request("POST", "/api/v1/installation/server", "{}")); });
  // Returns only when the first request is inside its step, so the second can't overtake it.
  entered.get_future().wait();
  std::thread b([&] { two = Serve(*h, request("POST", "/api/v1/installation/server", "{}")); });
  // The second request may reach the handler before or after this release. The expected answers
  // are the same in both cases, so the test doesn't depend on timing.
  release.set_value();
  a.join();
  b.join();
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(two.code, "setup.already_completed") << two.body;
  EXPECT_EQ(activations_.load(), 1);
}

// A forked child plays the other instance. One pipe tells the parent that the lock is taken, the
// other tells the child when it may end.
TEST_F(InstallationTest, AnotherInstanceHoldingTheBootstrapLock) {
  auto h = Build();
  ASSERT_TRUE(h);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child keeps the lock object alive while it blocks on the second pipe. It leaves through
  // _exit, so the teardown of the test and its home doesn't run a second time in the child.
  if (child == 0) {
    auto lock = takeNativeBootstrapLock(lookup_);
    char c = lock ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // A '0' would mean that the child failed to get the lock, and the refusal below would prove
  // nothing.
  ASSERT_EQ(c, '1');
  Answer locked = Serve(*h, request("POST", "/api/v1/installation/server", "{}"));
  EXPECT_EQ(locked.status, 409) << locked.body;
  EXPECT_EQ(locked.code, "resource.locked");
  // Polling the state must work while another process holds the lock.
  EXPECT_EQ(Serve(*h, request("GET", "/api/v1/setup/state")).status, 200);
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
  EXPECT_EQ(activations_.load(), 0);
  // The same request succeeds once the child has gone, so the refusal left nothing behind that
  // blocks a retry.
  EXPECT_EQ(Serve(*h, request("POST", "/api/v1/installation/server", "{}")).status, 200);

  // An error other than a held lock is reported as a storage problem.
  EXPECT_EQ(nativeBootstrapFault(errors::New("disk gone")).Code(), "setup.storage_unavailable");
}

// Polls a completed installation twice, first with a callback that delivers a running handler,
// then with one that fails, and checks what is wiped in each course.
TEST_F(InstallationTest, ContinuationStartsTheServerOnTheFirstPoll) {
  auto h = Build();
  ASSERT_TRUE(h);
  std::vector<std::string> wipedKeys;
  std::vector<std::string> wipedConfigKeys;
  // A null configuration marks the report on the request's own key copy; otherwise the report is
  // on the configuration built for the callback.
  h->installation()->wipedForTest = [&](std::string_view key, const Config* c) {
    if (!c) wipedKeys.emplace_back(key);
    if (c) {
      wipedConfigKeys.push_back(c->Inner().MasterKey);
      EXPECT_EQ(c->NativeServer(), nullptr);
    }
  };
  Prepare();
  Commit();
  // Requires a non-empty string of zero bytes: a key that was merely cleared would not show that
  // its bytes were overwritten.
  const auto zeros = [](const std::string& s) { return !s.empty() && s == std::string(s.size(), '\0'); };

  bool personal = false;
  auto running = http::MakeHandler([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    (void)w.Write("running");
  });
  http::ResponseRecorder ok;
  http::Request poll = request("GET", "/api/v1/setup/state");
  h->serveNativeSetupState(ok, poll, [&](const Config& c) -> Result<std::shared_ptr<http::Handler>> {
    personal = c.PersonalInstallation();
    // During the callback the key must still be intact, since the server is built from it; wiping
    // comes later.
    EXPECT_EQ(c.Inner().MasterKey, key_);
    return running;
  });
  // The body comes from the activated handler, so the poll itself was passed on to it.
  EXPECT_EQ(ok.Body, "running");
  EXPECT_TRUE(personal);

  http::ResponseRecorder failed;
  http::Request again = request("GET", "/api/v1/setup/state");
  h->serveNativeSetupState(failed, again, [&](const Config&) -> Result<std::shared_ptr<http::Handler>> {
    return Fail(errors::New("listener: address in use"));
  });
  EXPECT_EQ(failed.Code, 503);
  EXPECT_EQ(answerOf(failed).code, "internal.unavailable");
  // The cause of the failed start must not reach the client, only the general code.
  EXPECT_EQ(failed.Body.find("address in use"), std::string::npos);
  // Two polls give two wiped key copies but just one wiped configuration.
  ASSERT_EQ(wipedConfigKeys.size(), 1u);
  EXPECT_TRUE(zeros(wipedConfigKeys[0]));
  ASSERT_EQ(wipedKeys.size(), 2u);
  for (const auto& k : wipedKeys) EXPECT_TRUE(zeros(k));
}

// Uses the real steps, set before Build so that the handler receives them. The expected value is
// computed from the 32 raw bytes, while the request carries their encoded form, so decoding is
// covered too.
TEST_F(InstallationTest, RecoveryKeyFingerprintRoute) {
  steps_ = defaultNativeInstallationSteps();
  auto h = Build();
  ASSERT_TRUE(h);
  const std::string key = recoverykey::Encode(std::string(32, 'r')).value();
  const std::string body = R"({"recoveryKey":")" + key + "\"}";
  Answer first = Serve(*h, request("POST", "/api/v1/installation/recovery-key", body));
  Answer second = Serve(*h, request("POST", "/api/v1/installation/recovery-key", body));
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "{\"fingerprint\":\"" + recoverykey::Fingerprint(std::string(32, 'r')).value() + "\"}\n");
  // Asking again gives the same fingerprint, so the route can be repeated freely.
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(first.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Serve(*h, request("POST", "/api/v1/installation/recovery-key", R"({"recoveryKey":"nonsense"})")).code,
            "setup.recovery_key_invalid");
}

}  // namespace
}  // namespace veltrano::app
