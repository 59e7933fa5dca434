// The self-update against a real loopback TLS server reached through the real server link: releases
// signed in the test with a key of its own, packages made with libzip, the install recorded.
#include "server/app/desktop/client_updater.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "server/app/backups/release_fixture_test.h"
#include "server/app/common/native_tempdir_test.h"
#include "server/app/networkclient/local_fixture_test.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;
namespace nct = networkclient::testing;
using namespace std::chrono_literals;

const updates::Platform kLinux{"linux", "amd64"};
const updates::Platform kWindows{"windows", "amd64"};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the updater against a scripted peer. For each request the callback in peer.during records
// the target and sets the answer from release_ or packages_. mu_ guards that script and the
// records, which the test, the callback and the updater's thread share.
class ClientUpdaterTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = testing::makeTempDir("vt-client-update");
    ASSERT_FALSE(dir_.empty());
    work_ = dir_ + "/work";
    fs::create_directory(work_);
    {
      // Reset by hand because the table test calls SetUp again on the same object for each of its
      // cases.
      std::lock_guard lock(mu_);
      release_ = nct::Json(404, "{}");
      packages_.clear();
      seen_.clear();
      installed_.clear();
    }
    installErr_ = Error();
    peer.during = [this](http::Request& r) {
      std::shared_future<void> hold;
      {
        std::lock_guard lock(mu_);
        seen_.push_back(r.URL.Path + (r.URL.RawQuery.empty() ? "" : "?" + r.URL.RawQuery));
        if (r.URL.Path == kClientReleasePath) {
          peer.route = release_;
          // Only the future is copied under mu_; the wait comes after the block. Waiting with the
          // lock held would block release(), which needs mu_ to open the gate.
          hold = hold_;
        } else if (r.URL.Path == kClientPackagePath) {
          auto found = packages_.find(r.URL.Query().Get("os"));
          // A platform that was not published gets the 409 answer in place of a package.
          peer.route = found == packages_.end() ? nct::Json(409, R"({"error":{"code":"update.not_available"}})")
                                                : nct::Json(200, found->second, "application/zip");
        } else {
          peer.route = nct::Json(404, "{}");
        }
      }
      if (hold.valid()) hold.wait();
    };
    link = nct::LinkTo(peer);
    updater = newClientUpdater();
    updater->key = signer.Public();
    updater->running = "1.8.0";
    updater->work = work_;
    updater->now = clock;
    // The program is read during the call because attempt removes its directory afterwards. The
    // call is recorded even when installErr_ makes it fail.
    updater->install = [this](const std::string& program) {
      std::lock_guard lock(mu_);
      installed_.push_back(fs::path(program).filename().string() + " " + readFile(program));
      return installErr_;
    };
    updater->useSource(link);
  }
  void TearDown() override {
    // The order matters: a held release route would keep wait from returning, and the directory
    // may go only once the attempt no longer writes into it.
    release();
    updater->wait();
    fs::remove_all(dir_);
  }

  // Serves version's release with packages for the given platforms, each holding both programs.
  void publish(const std::string& version, const std::vector<updates::Platform>& platforms,
               const std::string& described = "", const testing::Signer* by = nullptr) {
    // described replaces only the version in the description, while the packages keep version.
    // Without by, the fixture's own signer signs, whose public key the updater holds.
    const updates::Version v = updates::ParseVersion(version).value();
    std::string sums;
    std::lock_guard lock(mu_);
    packages_.clear();
    for (const auto& p : platforms) {
      const std::string bytes = testing::Package(
          dir_, {{"pkg/veltrano", p.OS + " program " + version}, {"pkg/veltrano.exe", "exe program " + version}});
      packages_[p.OS] = bytes;
      // One line per package: the digest in hex, two spaces, the package name.
      sums += testing::Sha256Hex(bytes) + "  " + p.PackageName(v) + "\n";
    }
    // The signature covers sums and not the version field, so a changed described leaves the
    // signature valid and tests the version check alone.
    clientRelease rel{described.empty() ? version : described, sums, (by ? *by : signer).Sign(sums)};
    release_ = nct::Json(200, *json::Marshal(rel));
  }
  void corrupt(const std::string& os) {
    std::lock_guard lock(mu_);
    // Flips one bit in the middle and keeps the length, while the signed sums still hold the
    // digest of the unchanged bytes. Call it after publish for the same platform, as it needs a
    // package that is not empty.
    packages_[os][packages_[os].size() / 2] ^= 0x20;
  }
  void answerRelease(nct::Answer a) {
    std::lock_guard lock(mu_);
    release_ = std::move(a);
  }
  // Holds the release route until release().
  void hold() {
    std::lock_guard lock(mu_);
    // A promise can be fulfilled only once, so each hold gets a new one.
    gate_ = std::promise<void>();
    hold_ = gate_.get_future().share();
  }
  void release() {
    std::lock_guard lock(mu_);
    // Returning when nothing is held lets TearDown call this after a test has already released its
    // hold.
    if (!hold_.valid()) return;
    gate_.set_value();
    hold_ = {};
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> installed() {
    std::lock_guard lock(mu_);
    return installed_;
  }
  std::vector<std::string> leftInWork() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(work_)) out.push_back(e.path().filename().string());
    return out;
  }
  // One attempt to its end.
  ClientUpdateState attempt(const std::string& serverVersion = "1.9.0") {
    // Waiting right after Required makes the attempt synchronous. If Required starts nothing, wait
    // returns at once and the result is the earlier state.
    updater->Required(serverVersion);
    updater->wait();
    return updater->State();
  }

  std::string dir_, work_;
  nct::Peer peer;
  std::shared_ptr<networkclient::Handler> link;
  testing::Signer signer;
  // Time moves only through Advance, so the back-off is tested without real waiting.
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  std::shared_ptr<clientUpdater> updater;
  Error installErr_;

 private:
  std::mutex mu_;
  nct::Answer release_ = nct::Json(404, "{}");
  std::map<std::string, std::string> packages_;
  std::promise<void> gate_;
  std::shared_future<void> hold_;
  std::vector<std::string> seen_;
  std::vector<std::string> installed_;
};

TEST_F(ClientUpdaterTest, ABurstOfRefusalsStartsOneAttemptThatInstallsThisPlatformsProgram) {
  ASSERT_EQ(updater->platform, kLinux) << "the platform this program was built for";
  publish("1.9.0", {kWindows, kLinux});
  // With the release route held, the attempt cannot leave "downloading" before the burst is over
  // and the state is checked.
  hold();
  std::vector<std::thread> burst;
  // Whichever call takes the lock first starts the attempt; the other seven find "downloading" and
  // return.
  for (int i = 0; i < 8; ++i) burst.emplace_back([this] { updater->Required("1.9.0"); });
  for (auto& t : burst) t.join();
  EXPECT_EQ(updater->State(), (ClientUpdateState{"downloading", "1.8.0", "1.9.0", ""}));
  release();
  updater->wait();

  // Two requests in all prove a single attempt: one for the description, one for the package.
  EXPECT_EQ(seen(), (std::vector<std::string>{"/api/v1/client-update/release",
                                              "/api/v1/client-update/package?arch=amd64&os=linux"}));
  EXPECT_EQ(peer.authorization, "Bearer device-token");
  EXPECT_EQ(installed(), (std::vector<std::string>{"veltrano linux program 1.9.0"}));
  // The recorded install does not restart the process, so the phase stays where a successful
  // attempt leaves it.
  EXPECT_EQ(updater->State().Phase, "installing");
  EXPECT_TRUE(leftInWork().empty());
}

TEST_F(ClientUpdaterTest, AFailureHoldsBackRefusalsForAMinute) {
  answerRelease(nct::Json(409, R"({"error":{"code":"update.not_available"}})"));
  EXPECT_EQ(attempt(), (ClientUpdateState{"failed", "1.8.0", "1.9.0", "unavailable"}));
  http::ResponseRecorder w;
  http::Request get = http::NewRequest("GET", "/api/v1/client-update/state");
  updater->ServeHTTP(w, get);
  EXPECT_EQ(w.Body, R"({"phase":"failed","running":"1.8.0","server":"1.9.0","failure":"unavailable"})"
                    "\n");

  clock->Advance(59s);
  updater->Required("1.9.0");
  updater->wait();
  // Still the one request of the failed attempt: 59 seconds lie within the back-off of 60.
  EXPECT_EQ(seen().size(), 1u);

  // Now 60 seconds have passed, and the back-off refuses only while less than that has.
  clock->Advance(1s);
  publish("1.9.0", {kLinux});
  hold();
  updater->Required("1.9.0");
  // The new attempt has cleared the failure code of the one before.
  EXPECT_EQ(updater->State(), (ClientUpdateState{"downloading", "1.8.0", "1.9.0", ""}));
  release();
  updater->wait();
  EXPECT_EQ(updater->State().Phase, "installing");
  EXPECT_EQ(installed().size(), 1u);
}

// Each case changes one thing, then checks the failure code and the exact requests. The requests
// show how far the attempt came: none without a key, the release alone when a check before the
// package fails, both routes when the fault lies in the package or the install.
TEST_F(ClientUpdaterTest, AnAttemptThatCannotInstallEndsWithItsFailureAndLeavesNothing) {
  struct Case {
    std::string name;
    std::function<void(ClientUpdaterTest&)> arrange;
    std::string serverVersion;
    std::string failure;
    std::vector<std::string> requests;
  };
  const std::string releaseRoute = "/api/v1/client-update/release";
  const std::string linuxPackage = "/api/v1/client-update/package?arch=amd64&os=linux";
  // One case captures this signer by reference, so it is declared before the table and outlives
  // it.
  testing::Signer stranger;
  const std::vector<Case> cases = {
      {"no release key", [](ClientUpdaterTest& t) { t.updater->key.clear(); }, "1.9.0", "manual", {}},
      {"no release at the server",
       [](ClientUpdaterTest& t) { t.answerRelease(nct::Json(409, "{}")); },
       "1.9.0",
       "unavailable",
       {releaseRoute}},
      {"another version than the server runs",
       [](ClientUpdaterTest& t) { t.publish("1.9.1", {kLinux}); },
       "1.9.0",
       "unsigned",
       {releaseRoute}},
      {"a version that is not stable",
       [](ClientUpdaterTest& t) { t.publish("1.9.0", {kLinux}, "1.9.0-rc1"); },
       "",
       "unsigned",
       {releaseRoute}},
      {"signed by another key",
       [&stranger](ClientUpdaterTest& t) { t.publish("1.9.0", {kLinux}, "", &stranger); },
       "1.9.0",
       "unsigned",
       {releaseRoute}},
      {"a package unlike its signed checksum",
       [](ClientUpdaterTest& t) {
         t.publish("1.9.0", {kLinux});
         t.corrupt("linux");
       },
       "1.9.0",
       "corrupt",
       {releaseRoute, linuxPackage}},
      {"a release without this platform's package",
       [](ClientUpdaterTest& t) { t.publish("1.9.0", {kWindows}); },
       "1.9.0",
       "unavailable",
       {releaseRoute}},
      {"an unusable work directory",
       [](ClientUpdaterTest& t) {
         t.publish("1.9.0", {kLinux});
         // mkdtemp fails in a directory that does not exist. That step comes after the release is
         // verified and before the package is requested, so only the release route is seen.
         t.updater->work = t.dir_ + "/missing";
       },
       "1.9.0",
       "install",
       {releaseRoute}},
      {"the install refused",
       [](ClientUpdaterTest& t) {
         t.publish("1.9.0", {kLinux});
         t.installErr_ = errors::New("selfupdate: no native window to restart");
       },
       "1.9.0",
       "install",
       {releaseRoute, linuxPackage}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh fixture, as the back-off left by the failure before it would
    // otherwise stop its attempt. The first pass tears down the framework's own SetUp, and the
    // framework's TearDown ends the last case.
    TearDown();
    SetUp();
    c.arrange(*this);
    const ClientUpdateState state = attempt(c.serverVersion);
    EXPECT_EQ(state.Phase, "failed");
    EXPECT_EQ(state.Failure, c.failure);
    EXPECT_EQ(seen(), c.requests);
    EXPECT_TRUE(leftInWork().empty());
    // A refused install has been recorded before it returned its error, so installed() is not
    // empty there.
    if (c.failure != "install") {
      EXPECT_TRUE(installed().empty());
    }
  }
}

TEST_F(ClientUpdaterTest, AnotherPlatformFetchesAndInstallsItsOwnPackage) {
  publish("1.9.0", {kWindows, kLinux});
  // The platform decides the query, the package name looked up in the sums and the program taken
  // out of the package.
  updater->platform = kWindows;
  // The empty server version leaves out the comparison with the described version.
  EXPECT_EQ(attempt("").Phase, "installing");
  EXPECT_EQ(seen().back(), "/api/v1/client-update/package?arch=amd64&os=windows");
  EXPECT_EQ(installed(), (std::vector<std::string>{"veltrano.exe exe program 1.9.0"}));
}

TEST_F(ClientUpdaterTest, NothingStartsWithoutASource) {
  auto alone = newClientUpdater();
  // Without a source, Required returns before it touches the state or starts a thread, so there is
  // nothing to wait for.
  alone->Required("1.9.0");
  EXPECT_EQ(alone->State().Phase, "idle");
  http::ResponseRecorder w;
  http::Request post = http::NewRequest("POST", "/api/v1/client-update/state");
  alone->ServeHTTP(w, post);
  EXPECT_EQ(w.Code, 405);
  EXPECT_EQ(w.HeaderMap.Get("Allow"), "GET, HEAD");
}

TEST_F(ClientUpdaterTest, TheLinkFetchesOnlyTheServersUpdateRoutes) {
  auto fetch = [this](std::string_view target) {
    return link->FetchUpdate(Context::Background(), target, [](http::StreamedResponse&) { return Error(); });
  };
  const std::vector<std::string> refused = {
      "/api/v1/orders",
      "https://elsewhere.example/api/v1/client-update/release",
      "//elsewhere.example/api/v1/client-update/release",
      "/api/v1/client-update/../orders",
      "https://u:p@" + peer.origin.substr(8) + "/api/v1/client-update/release",
  };
  for (const std::string& target : refused) {
    SCOPED_TRACE(target);
    EXPECT_EQ(fetch(target), networkclient::kErrNoUpdate);
  }
  // The refusals were made in the link itself; no request reached the peer.
  EXPECT_TRUE(seen().empty());
  answerRelease(nct::Json(302, "", "text/plain"));
  // A redirect is not followed but reported as an error of its own, apart from kErrNoUpdate.
  EXPECT_EQ(fetch(kClientReleasePath).Text(), "networkclient: the server answered 302");
  answerRelease(nct::Json(404, "{}"));
  EXPECT_EQ(fetch(kClientReleasePath), networkclient::kErrNoUpdate);

  auto anonymous = networkclient::New(networkclient::Options{
      .ServerURL = peer.origin,
      .MaxResponseBytes = 1000,
      .RootCAs = http::CertPool::FromPEM(peer.pki.ca_pem).value(),
      .Credentials = [](const Context&) -> Result<std::string> { return std::string("bad token"); }});
  ASSERT_TRUE(anonymous);
  // The null handler is never called, because this link sends no request with that credential.
  EXPECT_EQ((*anonymous)->FetchUpdate(Context::Background(), kClientReleasePath, nullptr), networkclient::kErrNoUpdate);
  // The 302 and the 404 above are the two requests; the anonymous link added none.
  EXPECT_EQ(seen().size(), 2u);
}

}  // namespace
}  // namespace veltrano::app
