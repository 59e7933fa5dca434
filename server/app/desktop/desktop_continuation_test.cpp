/*
 * Drives the continuation through its handler interface, with fakes in place of the installation
 * pages and the runtime handler. The fixture's LoadConfig asks for set-up, so a test normally
 * begins pending; setting the installation fake's complete flag and sending a GET of the state
 * path activates it, which builds the runtime fake and opens a log file under a temporary
 * directory. The tests then check who answered, how often things were polled, built and closed,
 * and whether the process still holds the log file. That last check reads /proc/self/fd, so it
 * needs a Linux-style proc file system.
 */
#include "server/app/desktop/desktop_continuation.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/json/value.h"
#include "server/app/common/native_testhome_test.h"
#include "server/app/installation/native_install.h"
#include "server/app/native/native_continuation.h"
#include "server/internal/bootstrap/testprofiles.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<http::Handler> answering(std::string body) {
  return http::MakeHandler([body](http::ResponseWriter& w, http::Request&) { (void)w.Write(body); });
}

// The handler runs on the calling thread and the recorder comes back once it has returned, so
// tests that need overlapping requests start their own threads.
http::ResponseRecorder send(http::Handler& h, std::string_view method, std::string_view path) {
  http::Request r = http::NewRequest(method, path);
  http::ResponseRecorder rec;
  h.ServeHTTP(rec, r);
  return rec;
}

// A body that is not JSON, or has no "error" member, comes back inside a marker text, so a failing
// comparison shows what was really answered.
std::string codeOf(const http::ResponseRecorder& rec) {
  auto v = json::Parse(rec.Body);
  if (!v || !v->Find("error")) return "<no envelope: " + rec.Body + ">";
  return v->Find("error")->Find("code")->Text();
}

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Matches do not overlap, because the search resumes behind each hit: "aa" is counted twice in
// "aaaa". The part must not be empty, or the search would stay on the same position forever.
std::size_t count(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Listing the directory opens a descriptor of its own, which is counted too, so only the
// difference between two calls means anything.
std::size_t openDescriptors() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// Compares the link target of each descriptor with the path as text, so the path must be absolute
// and without symbolic links, as the kernel reports the resolved name. The error code keeps a
// descriptor that vanishes during the listing from throwing.
bool openHere(const std::string& path) {
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) return true;
  }
  return false;
}

// The workstation's installation handler: "installation" for every request; a state poll once complete
// activates and lets the activated handler answer.
class fakeInstallation final : public http::Handler, public nativeSetupStateServer {
 public:
  std::function<Config()> installed;
  std::atomic<bool> complete{false};
  std::atomic<int> polls{0}, inside{0};
  std::atomic<bool> overlap{false};

  void ServeHTTP(http::ResponseWriter& w, http::Request&) override { (void)w.Write("installation"); }
  void serveNativeSetupState(http::ResponseWriter& w, http::Request& r, const NativeActivation& activate) override {
    // fetch_add gives the value before the addition, so anything but 0 means another poll is still
    // inside. The yields below hold the poll open long enough for a second one to run into it.
    if (inside.fetch_add(1) != 0) overlap = true;
    ++polls;
    for (int i = 0; i < 200; ++i) std::this_thread::yield();
    // The count drops before the activation, so overlap speaks only for the stretch up to here.
    inside.fetch_sub(1);
    if (!complete) return (void)w.Write("installation");
    // The configuration is made anew for each completed poll. A failed activation is answered with
    // a bare 503, which is how the failed-build test recognises that this handler chose the
    // answer.
    auto h = activate(installed());
    if (!h) return w.WriteHeader(503);
    (*h)->ServeHTTP(w, r);
  }
};

// A runtime handler that can be closed.
class fakeRuntime final : public http::Handler, public runtimeCloser {
 public:
  std::atomic<int> closed{0};
  Error closeErr;
  // Tests replace this function to block or to watch a request. Do so only while no request is
  // running, since the assignment is not synchronised with a call.
  std::function<void(http::ResponseWriter&, http::Request&)> serve = [](http::ResponseWriter& w, http::Request&) {
    (void)w.Write("runtime");
  };
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override { serve(w, r); }
  Error Close() override {
    ++closed;
    return closeErr;
  }
};

// Holds the start functions and both fakes. The start functions capture the fixture itself, so a
// change to buildErr_ or to a fake also reaches a continuation that already exists.
class DesktopContinuationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so it needs this writable string,
    // which holds the final path afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vt-desk-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    installation_ = std::make_shared<fakeInstallation>();
    installation_->installed = [this] { return Installed(); };
    runtime_ = std::make_shared<fakeRuntime>();
    // This particular error selects the installation pages; any other error makes the construction
    // fail, as the "load" row further down shows.
    startup_.LoadConfig = []() -> Result<Config> { return Fail(Error(std::make_shared<NativeSetupRequired>())); };
    startup_.BuildInstallationHandler = [this]() -> Result<std::shared_ptr<http::Handler>> { return installation_; };
    startup_.BuildHandler = [this](const Options& o) -> Result<std::shared_ptr<http::Handler>> {
      // Counted before the failure check, so failed attempts are included: one failed and one
      // successful build give 2.
      ++builds_;
      built_ = o;
      if (buildErr_) return Fail(buildErr_);
      return std::static_pointer_cast<http::Handler>(runtime_);
    };
    // The real opener, so the tests can read the log file and check that its descriptor is
    // released.
    startup_.OpenLogSink = OpenLogSink;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  Config Installed() {
    auto c = configFromRuntimeProfile(testing::Fixed({{"VELTRANO_DEPLOYMENT", "server"},
                                                      {"VELTRANO_DATA_DIR", dir_ + "/data"},
                                                      {"VELTRANO_LOG_DIR", dir_ + "/logs"},
                                                      {"VELTRANO_BOOTSTRAP_DIR", dir_}}),
                                      std::string(32, 'k'), bootstrap::testing::ServerProfile());
    EXPECT_TRUE(c) << c.error().Text();
    // A failed profile is recorded by the expectation above; the empty configuration only lets the
    // test run on without reading a missing value.
    return c.value_or(Config{});
  }
  std::string LogFile() const { return dir_ + "/logs/veltrano.log"; }
  // The continuation receives a copy of startup_, so a test must replace start functions before
  // calling this. Later changes to startup_ do not reach it.
  std::shared_ptr<NativeDesktopContinuation> Pending() {
    auto c = NewNativeDesktopContinuation(startup_);
    EXPECT_TRUE(c) << c.error().Text();
    EXPECT_TRUE((*c)->pendingWindow());
    EXPECT_EQ((*c)->Handler().get(), c->get());
    return *c;
  }

  std::string dir_;
  std::shared_ptr<fakeInstallation> installation_;
  std::shared_ptr<fakeRuntime> runtime_;
  NativeDesktopStartup startup_;
  std::atomic<int> builds_{0};
  Options built_;
  Error buildErr_;
};

TEST_F(DesktopContinuationTest, OnlyAGetOfTheExactStatePathSwitchesAndRacingPollsActivateOnce) {
  auto c = Pending();
  installation_->complete = true;
  // The set-up is already complete here, so if either request counted as a state poll it would
  // activate. The poll count of 0 shows that neither reached the installation's state function.
  EXPECT_EQ(send(*c, "POST", "/api/v1/setup/state").Body, "installation");
  EXPECT_EQ(send(*c, "GET", "/api/v1/setup/state/").Body, "installation");
  EXPECT_EQ(installation_->polls.load(), 0);
  EXPECT_FALSE(c->Runtime());

  std::string first, second;
  // Both threads may arrive while the continuation is pending. One poll activates; the other has
  // to wait and then finds the runtime handler in place, so both bodies are "runtime" while polls
  // and builds stay at 1.
  std::thread a([&] { first = send(*c, "GET", "/api/v1/setup/state").Body; });
  std::thread b([&] { second = send(*c, "GET", "/api/v1/setup/state").Body; });
  a.join();
  b.join();
  EXPECT_EQ(first, "runtime");
  EXPECT_EQ(second, "runtime");
  EXPECT_EQ(builds_.load(), 1);
  EXPECT_EQ(installation_->polls.load(), 1);
  EXPECT_FALSE(installation_->overlap);
  // The runtime handler got the run's logger and the configuration, nothing else.
  EXPECT_EQ(built_.Config.LogDir(), dir_ + "/logs");
  EXPECT_TRUE(built_.Logger.has_value());
  EXPECT_EQ(built_.Diagnostics, nullptr);
  auto runtime = c->Runtime();
  ASSERT_TRUE(runtime) << runtime.error().Text();
  EXPECT_EQ(runtime->first.LogDir(), dir_ + "/logs");
  // The window keeps talking to the continuation, which now hands everything on.
  EXPECT_EQ(c->Handler().get(), c.get());
  // The state path has lost its special meaning by now: the runtime fake answers it and the poll
  // count does not move.
  EXPECT_EQ(send(*c, "GET", "/api/v1/setup/state").Body, "runtime");
  EXPECT_EQ(installation_->polls.load(), 1);

  EXPECT_FALSE(c->Close());
  EXPECT_EQ(runtime_->closed.load(), 1);
  EXPECT_FALSE(openHere(LogFile()));
  // Close also withdraws the configuration, so Runtime answers as it did before the activation.
  EXPECT_TRUE(isNativeSetupRequired(c->Runtime().error()));
}

TEST_F(DesktopContinuationTest, BeforeActivationRequestsRunOneAtATimeAfterItConcurrently) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  // Before the activation: a request that would overlap with another is seen doing so.
  auto serial = [&](http::ResponseWriter& w) {
    if (inside.fetch_add(1) != 0) overlap = true;
    // Lingers for up to 2000 yields so that a second request has time to come in, and stops early
    // once an overlap has been seen.
    for (int i = 0; i < 2000 && !overlap; ++i) std::this_thread::yield();
    inside.fetch_sub(1);
    (void)w.Write("installation");
  };
  // Only the ordinary requests are slowed down. State polls go to the fixture's fake, so its
  // complete flag still decides about the activation.
  struct slowInstallation final : http::Handler, nativeSetupStateServer {
    std::function<void(http::ResponseWriter&)> serve;
    std::shared_ptr<fakeInstallation> real;
    void ServeHTTP(http::ResponseWriter& w, http::Request&) override { serve(w); }
    void serveNativeSetupState(http::ResponseWriter& w, http::Request& r, const NativeActivation& a) override {
      real->serveNativeSetupState(w, r, a);
    }
  };
  auto installation = std::make_shared<slowInstallation>();
  installation->serve = serial;
  installation->real = installation_;
  startup_.BuildInstallationHandler = [installation]() -> Result<std::shared_ptr<http::Handler>> {
    return installation;
  };
  auto c = Pending();
  auto serveTwo = [&] {
    std::thread a([&] { send(*c, "GET", "/api/v1/orders"); });
    std::thread b([&] { send(*c, "GET", "/api/v1/orders"); });
    a.join();
    b.join();
  };
  serveTwo();
  EXPECT_FALSE(overlap);

  // After it: the two requests only return once both are inside the runtime handler at once.
  std::mutex mu;
  std::condition_variable met;
  int arrived = 0;
  // A meeting point: the first request sleeps until the second has arrived. If requests were still
  // served one at a time, the first would wait forever, so a regression shows as a hanging test
  // rather than a failed expectation.
  runtime_->serve = [&](http::ResponseWriter& w, http::Request&) {
    std::unique_lock lock(mu);
    ++arrived;
    met.notify_all();
    met.wait(lock, [&] { return arrived >= 2; });
    (void)w.Write("runtime");
  };
  installation_->complete = true;
  // The capture copies the meeting function before the assignment replaces it; calling
  // runtime_->serve from inside would recurse. The state path must bypass the meeting because the
  // activating poll is itself answered by the runtime fake, and alone it would wait for a partner
  // that never comes.
  runtime_->serve = [&, meet = runtime_->serve](http::ResponseWriter& w, http::Request& r) {
    if (r.URL.Path == kSetupStatePath) return (void)w.Write("runtime");
    meet(w, r);
  };
  EXPECT_EQ(send(*c, "GET", "/api/v1/setup/state").Body, "runtime");
  serveTwo();
  EXPECT_EQ(arrived, 2);
  EXPECT_FALSE(c->Close());
}

TEST_F(DesktopContinuationTest, CloseCancelsTheRequestInFlightAndRefusesNewOnesWhileItDrains) {
  auto c = Pending();
  installation_->complete = true;
  ASSERT_EQ(send(*c, "GET", "/api/v1/setup/state").Body, "runtime");
  std::atomic<bool> entered{false}, returned{false};
  http::ResponseRecorder duringDrain;
  // Installed only after the activation, whose poll would otherwise block in it.
  runtime_->serve = [&](http::ResponseWriter& w, http::Request& r) {
    entered = true;
    // Returns once the request's context is cancelled. Nothing but Close does that here, so
    // without the cancellation the test would hang.
    r.Context().Wait();
    // A request that arrives while Close drains is refused.
    duringDrain = send(*c, "GET", "/api/v1/orders");
    // Keeps the request alive a little longer, so a Close that did not wait would most likely come
    // back before returned is set.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    returned = true;
    (void)w.Write("late");
  };
  std::thread request([&] { send(*c, "GET", "/api/v1/orders/long"); });
  while (!entered) std::this_thread::yield();
  const Error closed = c->Close();
  // Must stand before the join: afterwards the flag would be true even if Close had not waited for
  // the request.
  EXPECT_TRUE(returned);
  request.join();
  EXPECT_FALSE(closed);
  // The request thread wrote this recorder, so it is read only after the join.
  EXPECT_EQ(duringDrain.Code, 503);
  EXPECT_EQ(codeOf(duringDrain), "internal.unavailable");
  auto after = send(*c, "GET", "/api/v1/orders");
  EXPECT_EQ(after.Code, 503);
  EXPECT_EQ(codeOf(after), "internal.unavailable");
}

TEST_F(DesktopContinuationTest, AFailedBuildLeavesNoLogFileOpenAndTheNextPollTriesAgain) {
  auto c = Pending();
  installation_->complete = true;
  buildErr_ = errors::New("networkclient: the server link could not be built");
  // Taken with the continuation already pending, so a difference can only come from the activation
  // attempt.
  const std::size_t before = openDescriptors();
  // The installation handler decides the answer.
  EXPECT_EQ(send(*c, "GET", "/api/v1/setup/state").Code, 503);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_FALSE(openHere(LogFile()));
  // The file is closed but still on disk: the failure was written to the run's log before the sink
  // was released.
  const std::string log = slurp(LogFile());
  EXPECT_NE(log.find("msg=\"Veltrano could not be started\""), std::string::npos) << log;
  EXPECT_NE(log.find("the server link could not be built"), std::string::npos) << log;
  // The failed attempt leaves the continuation pending, so the installation pages go on answering.
  EXPECT_EQ(send(*c, "GET", "/api/v1/orders").Body, "installation");
  EXPECT_FALSE(c->Runtime());

  buildErr_ = Error();
  EXPECT_EQ(send(*c, "GET", "/api/v1/setup/state").Body, "runtime");
  EXPECT_EQ(builds_.load(), 2);
  EXPECT_TRUE(openHere(LogFile()));
  EXPECT_FALSE(c->Close());
  EXPECT_FALSE(openHere(LogFile()));
}

TEST_F(DesktopContinuationTest, ActivationAtStartWarnsOnceAndEarlierLoggersFollowIntoTheRunLog) {
  startup_.LoadConfig = [this]() -> Result<Config> { return Installed(); };
  startup_.UsesPlaceholderUI = [] { return true; };
  startup_.MasterKeyEphemeral = [](const Config&) { return true; };
  startup_.LogLevel = [](const Config&) { return config::LogLevel::kWarn; };
  auto made = NewNativeDesktopContinuation(startup_);
  ASSERT_TRUE(made) << made.error().Text();
  auto c = *made;
  EXPECT_FALSE(c->pendingWindow());
  // With a configuration present from the start there are no installation pages to leave, so the
  // window gets the runtime handler directly and not the continuation.
  EXPECT_EQ(c->Handler(), runtime_);
  const log::Logger early = c->Logger();
  early.Warn("window record");
  // The configured level is kWarn, so this Info record must not reach the file, while the Warn
  // record before it must.
  early.Info("below the configured level");
  const std::string log = slurp(LogFile());
  EXPECT_EQ(count(log, "msg=\"this build carries the placeholder interface; build with `make desktop`\""), 1U) << log;
  EXPECT_EQ(count(log,
                  "msg=\"VELTRANO_MASTER_KEY is not set: everything written now becomes unreadable after a "
                  "restart\""),
            1U)
      << log;
  EXPECT_EQ(count(log, "window record"), 1U) << log;
  EXPECT_EQ(count(log, "below the configured level"), 0U) << log;

  runtime_->closeErr = errors::New("runtime: trust follower did not stop");
  const Error first = c->Close();
  EXPECT_EQ(first.Text(), "runtime: trust follower did not stop");
  // The second call returns the stored result. The close count of 1 below shows that the runtime
  // handler was not asked again.
  EXPECT_EQ(c->Close(), first);
  EXPECT_EQ(runtime_->closed.load(), 1);
  // The record is in the run's own file, so the failure is logged before the sink closes.
  EXPECT_EQ(count(slurp(LogFile()), "native application resources could not be fully released"), 1U);
}

// Each row breaks a different start function and expects its error text unchanged.
TEST_F(DesktopContinuationTest, ConstructionFailuresHandOutNothing) {
  struct row {
    std::string name;
    std::function<void(NativeDesktopStartup&)> change;
    std::string want;
  };
  const std::vector<row> rows = {
      {"load",
       [](NativeDesktopStartup& s) {
         s.LoadConfig = []() -> Result<Config> { return Fail(errors::New("config: broken manifest")); };
       },
       "config: broken manifest"},
      {"installation",
       [](NativeDesktopStartup& s) {
         s.BuildInstallationHandler = []() -> Result<std::shared_ptr<http::Handler>> {
           return Fail(errors::New("setup.already_completed"));
         };
       },
       "setup.already_completed"},
      {"activation",
       [this](NativeDesktopStartup& s) {
         s.LoadConfig = [this]() -> Result<Config> { return Installed(); };
         // This sets fixture state that outlives the row. The earlier rows fail before any build,
         // but a row added below would inherit the error.
         buildErr_ = errors::New("networkclient: no connection");
       },
       "networkclient: no connection"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh copy for each row, so that one row's replaced functions do not carry over to the
    // next.
    NativeDesktopStartup s = startup_;
    r.change(s);
    auto c = NewNativeDesktopContinuation(s);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), r.want);
    EXPECT_FALSE(openHere(LogFile()));
  }
}

TEST(NativeHandlerShutdown, ClosesOnceAndLogsUnlessTheHandlerLogsItself) {
  std::string lines;
  log::Logger logger(std::make_shared<log::TextHandler>([&](std::string_view line) {
    lines += line;
    return Error();
  }));
  auto runtime = std::make_shared<fakeRuntime>();
  runtime->closeErr = errors::New("runtime: close failed");
  auto shutdown = NativeHandlerShutdown(runtime, logger);
  shutdown(Context());
  shutdown(Context());
  EXPECT_EQ(runtime->closed.load(), 1);
  EXPECT_EQ(count(lines, "native application resources could not be fully released"), 1U) << lines;

  // The continuation logs its own release failure into the run's log; the shutdown adds nothing.
  lines.clear();
  // The remaining start functions stay empty, as does Output, so the sink below gets an absent
  // console and the record of the failed release is discarded.
  NativeDesktopStartup s;
  auto closable = std::make_shared<fakeRuntime>();
  closable->closeErr = errors::New("runtime: close failed");
  s.LoadConfig = []() -> Result<Config> { return Config{}; };
  s.OpenLogSink = [](const Config&, std::shared_ptr<io::Writer> console) {
    LogSink sink;
    sink.Writer = std::move(console);
    sink.Notice = "test";
    return sink;
  };
  s.BuildHandler = [closable](const Options&) -> Result<std::shared_ptr<http::Handler>> { return closable; };
  auto c = NewNativeDesktopContinuation(s);
  ASSERT_TRUE(c) << c.error().Text();
  auto continuationShutdown = NativeHandlerShutdown(*c, logger);
  continuationShutdown(Context());
  continuationShutdown(Context());
  EXPECT_EQ(closable->closed.load(), 1);
  EXPECT_EQ(lines, "");
  // Nothing to close: nothing happens.
  NativeHandlerShutdown(answering("x"), logger)(Context());
  EXPECT_EQ(lines, "");
}

}  // namespace
}  // namespace veltrano::app
