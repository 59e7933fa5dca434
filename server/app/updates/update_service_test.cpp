/*
 * Runs the update service against an in-memory download server over TLS, with a real store folder
 * below /tmp. Publish signs releases and puts them on that server, Make builds a service whose
 * install and backup hooks are recorded or scripted, and the tests then compare the status, the
 * store's entries and the log. Downloads and manual installs run on the service's own thread, so
 * waitForTask has to come before their results are read. The last parts cover the workstation
 * routes, the daily cycle, the failure classes and the construction from settings.
 */
#include "server/app/updates/update_service.h"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/httptest/httptest.h"
#include "base/http/mux.h"
#include "base/log/logtest.h"
#include "server/app/backups/release_fixture_test.h"
#include "server/app/backups/sql_backups.h"
#include "server/app/updates/update_cycle.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::Package;
using testing::Sha256Hex;
using testing::Signer;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void WriteFile(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

// The update server: release folders in memory, one of them answering slowly on request.
struct Release {
  std::string sums, sig;
  // The key is the path below the version's folder, for example
  // "Linux/Veltrano-v1.9.0-Linux-x64.zip".
  std::map<std::string, std::string> packages;  // "Folder/name" → bytes
};

class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vt-update-service.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    store_ = root_ / "updates";
    Publish("1.8.0",
            {{"Windows", "pkg/veltrano-server.exe", "MZ 1.8.0"}, {"Linux", "pkg/veltrano-server", "ELF 1.8.0"}});
    Publish("1.9.0",
            {{"Windows", "pkg/veltrano-server.exe", "MZ 1.9.0"}, {"Linux", "pkg/veltrano-server", "ELF 1.9.0"}});
    listing_ = R"([{"name":"v1.8.0","is_dir":true},{"name":"v1.9.0","is_dir":true}])";
    mux_->HandleFunc("/", [this](http::ResponseWriter& w, http::Request& r) {
      // Guards the releases and the answer settings against Publish, which runs on the test's
      // thread.
      std::unique_lock lock(mu_);
      const std::string path = r.URL.Path;
      if (path == "/dl/") {
        ++listings_;
        if (listing_status_ != 200) w.WriteHeader(listing_status_);
        (void)w.Write(listing_);
        return;
      }
      for (auto& [version, rel] : releases_) {
        const std::string dir = "/dl/v" + version + "/";
        if (path == dir + "SHA256SUMS") return (void)w.Write(rel.sums);
        if (path == dir + "SHA256SUMS.sig") return (void)w.Write(rel.sig);
        for (auto& [name, bytes] : rel.packages) {
          if (path != dir + name) continue;
          if (stall_) {
            stall_ = false;
            stalled_.set_value();
            // Given up before the wait, so the server can still answer a listing while this
            // package hangs. bytes points into releases_, so that version must not be published
            // again until resume_ is set.
            lock.unlock();
            resume_.get_future().wait();
          }
          (void)w.Write(bytes);
          return;
        }
      }
      w.WriteHeader(404);
    });
    auto cfg = http::httptest::BasicConfig(mux_);
    // The service is given an https address below, so the server needs a certificate from the test
    // PKI; Make trusts the CA that belongs to it.
    cfg.TLS = http::TlsConfig::New({.CertificatePEM = pki_.cert_pem, .PrivateKeyPEM = pki_.key_pem}).value();
    srv_ = std::make_unique<http::httptest::RunningServer>(std::move(cfg));
  }
  // The services are locals of the test bodies, so their threads have been joined before the
  // folder goes.
  void TearDown() override { fs::remove_all(root_); }

  struct Entry {
    std::string folder, program, bytes;
  };
  // Publishes a signed release; extra names a listed file that is never offered.
  void Publish(const std::string& version, const std::vector<Entry>& entries, const std::string& extra = "",
               const Signer* signer = nullptr) {
    Release rel;
    for (const auto& e : entries) {
      const std::string name = "Veltrano-v" + version + "-" + e.folder + "-x64.zip";
      const std::string bytes = Package(root_, {{e.program, e.bytes}});
      rel.packages[e.folder + "/" + name] = bytes;
      // One line of SHA256SUMS: the hex digest, two spaces, and the file name without its folder.
      rel.sums += Sha256Hex(bytes) + "  " + name + "\n";
    }
    // The digest is that of the name itself, as no bytes exist for this file. The line has to be
    // added before the signing below, or the signature would not cover it.
    if (!extra.empty()) rel.sums += Sha256Hex(extra) + "  " + extra + "\n";
    rel.sig = (signer ? *signer : signer_).Sign(rel.sums);
    std::lock_guard lock(mu_);
    releases_[version] = std::move(rel);
  }

  std::unique_ptr<updateService> Make(updates::Key key, std::string running = "1.8.0") {
    auto client = std::make_shared<http::Client>();
    client->Transport = std::make_shared<http::CurlTransport>(http::TransportOptions{.RootCAPEM = pki_.ca_pem});
    updateSettings s;
    s.source = updates::NewSource("https://" + srv_->addr() + "/dl", key, client).value();
    // Moved only here, after NewSource has used it.
    s.key = std::move(key);
    s.running = std::move(running);
    s.dir = store_.string();
    // Fixed, so the tests expect the Linux program whatever machine they run on.
    s.platform = {"linux", "amd64"};
    s.install = [this](const std::string& program) {
      // The bytes are read inside the hook, because installVersion deletes the staging folder as
      // soon as the hook returns.
      installed_.push_back(ReadFile(program));
      return Error{};
    };
    // Looks at the fixture when it is called, so a test can set backup_ or backup_err_ after Make.
    // backup_ wins if both are set.
    s.backup = [this](const Context& ctx) { return backup_ ? backup_(ctx) : backup_err_; };
    s.now = clock_;
    s.log = log::Logger(recorder_);
    return std::make_unique<updateService>(lifecycle_, std::move(s));
  }

  std::vector<std::string> StoreEntries() const {
    std::vector<std::string> out;
    // With the error code a missing store gives an empty list instead of an exception. The order
    // of a directory listing is unspecified, hence the sort.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(store_, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  bool Logged(log::Level level, const std::string& msg) {
    std::lock_guard lock(recorder_->mu);
    for (const auto& r : recorder_->records)
      if (r.level == level && r.message == msg) return true;
    return false;
  }

  fs::path root_, store_;
  http::httptest::TestPKI pki_ = http::httptest::MakePKI();
  Signer signer_;
  std::mutex mu_;
  std::map<std::string, Release> releases_;
  std::string listing_;
  int listing_status_ = 200;
  std::atomic<int> listings_{0};
  bool stall_ = false;
  // A promise can be fulfilled once, so one test can stall a single package.
  std::promise<void> stalled_, resume_;
  std::shared_ptr<http::ServeMux> mux_ = std::make_shared<http::ServeMux>();
  // Declared after the mux, the promises and the releases, so it is destroyed before what its
  // handler uses.
  std::unique_ptr<http::httptest::RunningServer> srv_;
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>();
  std::shared_ptr<log::Recorder> recorder_ = std::make_shared<log::Recorder>();
  Context lifecycle_;
  std::vector<std::string> installed_;
  Error backup_err_;
  backupHook backup_;
};

TEST_F(UpdateServiceTest, ChecksDownloadsAndInstallsTheOwnPlatformsProgram) {
  auto svc = Make(signer_.Public());
  auto st = svc->Check(Context()).value();
  EXPECT_EQ(st.latest, "1.9.0");
  // Found but not stored yet: settleLocked gives "ready" only once the release is in the store.
  EXPECT_EQ(st.phase, "idle");
  ASSERT_TRUE(st.checkedAt.has_value());
  EXPECT_FALSE(st.clientPackages);
  EXPECT_THAT(svc->Install(Context()).error().Text(), HasSubstr("update.not_available"));

  st = svc->Download(Context()).value();
  // The answer is copied before the task starts, so this holds even if the download ends at once.
  EXPECT_EQ(st.phase, "downloading");
  svc->waitForTask();
  st = svc->Status();
  EXPECT_EQ(st.phase, "ready");
  EXPECT_EQ(st.ready, "1.9.0");
  EXPECT_FALSE(st.progress.has_value());
  EXPECT_TRUE(Logged(log::Level::Info, "update download: verified"));
  EXPECT_EQ(StoreEntries(), std::vector<std::string>{"1.9.0"});
  EXPECT_EQ(svc->Download(Context()).value().phase, "ready");  // already ready: nothing starts

  // The running version's release too, so workstations can be served.
  ASSERT_FALSE(svc->ensureFetched(Context(), {1, 8, 0}, "workstation packages"));
  EXPECT_TRUE(svc->Status().clientPackages);
  EXPECT_EQ(StoreEntries(), (std::vector<std::string>{"1.8.0", "1.9.0"}));

  st = svc->Install(Context()).value();
  EXPECT_EQ(st.phase, "installing");
  svc->waitForTask();
  EXPECT_EQ(installed_, std::vector<std::string>{"ELF 1.9.0"});
  // The hook reported success but this process does not quit, so the phase stays and busy_ remains
  // set. The release is still ready, which is why the second Install below is a conflict and not
  // unavailable.
  EXPECT_EQ(svc->Status().phase, "installing");
  EXPECT_TRUE(Logged(log::Level::Info, "update install: restarting into the new version"));
  EXPECT_EQ(StoreEntries(), (std::vector<std::string>{"1.8.0", "1.9.0"}));  // staging removed
  EXPECT_THAT(svc->Install(Context()).error().Text(), HasSubstr("resource.conflict"));

  // Nothing newer offered: latest cleared, whatever was stored.
  auto fresh = Make(signer_.Public(), "1.9.0");
  // 1.8.0 is older than the running 1.9.0, so the check clears latest. Download then checks once
  // more by itself, finds nothing and refuses.
  listing_ = R"([{"name":"v1.8.0","is_dir":true}])";
  st = fresh->Check(Context()).value();
  EXPECT_EQ(st.latest, "");
  EXPECT_EQ(st.phase, "idle");
  EXPECT_THAT(fresh->Download(Context()).error().Text(), HasSubstr("update.not_available"));
}

TEST_F(UpdateServiceTest, AFailedCheckDuringADownloadKeepsThePhase) {
  auto svc = Make(signer_.Public());
  ASSERT_EQ(svc->Check(Context()).value().latest, "1.9.0");
  stall_ = true;
  ASSERT_EQ(svc->Download(Context()).value().phase, "downloading");
  // From here the download is known to be inside the package request, so the check below meets a
  // running task.
  stalled_.get_future().wait();
  listing_status_ = 500;
  // Moves the clock so that checkedAt can show that a failed check is recorded as well.
  clock_->Advance(std::chrono::minutes(5));
  auto st = svc->Check(Context()).value();
  EXPECT_EQ(st.phase, "downloading");
  EXPECT_EQ(st.checkedAt->Time(), clock_->Now());
  EXPECT_EQ(st.failure, "");
  // Not a conflict although a task runs: ready is still empty, and Install looks at that first.
  EXPECT_THAT(svc->Install(Context()).error().Text(), HasSubstr("update.not_available"));
  resume_.set_value();
  svc->waitForTask();
  EXPECT_EQ(svc->Status().phase, "ready");
  st = svc->Check(Context()).value();  // no task now: the failure shows
  EXPECT_EQ(st.phase, "failed");
  EXPECT_EQ(st.failure, "unreachable");
  // The failed check keeps the version found earlier.
  EXPECT_EQ(st.latest, "1.9.0");
  EXPECT_TRUE(Logged(log::Level::Info, "update check: no answer"));
}

TEST_F(UpdateServiceTest, RefusedReleasesLeaveTheStoreAsItWas) {
  struct Case {
    const char* what;
    std::function<void()> publish;
    std::string phase, failure;
  } cases[] = {
      {"another key",
       [&] {
         Signer other;
         // The sums are intact but signed with a key that the service does not know.
         Publish("1.9.0", {{"Linux", "pkg/veltrano-server", "ELF"}}, "", &other);
       },
       "failed", "unsigned"},
      {"flipped byte",
       [&] {
         Publish("1.9.0", {{"Linux", "pkg/veltrano-server", "ELF"}});
         std::lock_guard lock(mu_);
         auto& bytes = releases_["1.9.0"].packages.begin()->second;
         // Changed after the signing, so the signature holds and only the package's digest no
         // longer matches.
         bytes[bytes.size() / 2] ^= 1;
       },
       "failed", "corrupt"},
      {"a listed file that is never offered",
       [&] {
         // The task ends without an error, or the phase would be "failed". But release() does not
         // accept the version, so settleLocked leaves the phase at "idle" with nothing ready.
         Publish("1.9.0", {{"Linux", "pkg/veltrano-server", "ELF"}}, "Veltrano-v1.9.0-notes.txt");
       },
       "idle", ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(store_);
    c.publish();
    auto svc = Make(signer_.Public());
    // No Check comes first: Download makes one itself when no version is known, so the empty store
    // and the new service are enough.
    ASSERT_EQ(svc->Download(Context()).value().phase, "downloading") << c.what;
    svc->waitForTask();
    auto st = svc->Status();
    EXPECT_EQ(st.phase, c.phase) << c.what;
    EXPECT_EQ(st.failure, c.failure) << c.what;
    EXPECT_EQ(st.ready, "") << c.what;
    for (const auto& e : StoreEntries()) EXPECT_EQ(e, "1.9.0") << c.what;  // never a temporary folder
  }
  EXPECT_TRUE(Logged(log::Level::Error, "update download: the release is NOT signed by the release key"));
  EXPECT_TRUE(Logged(log::Level::Warn, "update download: not completed"));
}

TEST_F(UpdateServiceTest, ADamagedStoredPackageIsRemovedAndFetchedAgain) {
  auto svc = Make(signer_.Public());
  ASSERT_EQ(svc->Check(Context()).value().latest, "1.9.0");
  // Stores the release without making it ready in the status, which is why Download further down
  // starts again instead of answering "ready".
  ASSERT_FALSE(svc->ensureFetched(Context(), {1, 9, 0}, "scheduled update download"));
  const fs::path pkg = store_ / "1.9.0" / "Veltrano-v1.9.0-Linux-x64.zip";
  std::string bytes = ReadFile(pkg);
  // Keeps the length and changes one byte, so only the digest can reveal the damage.
  bytes[10] ^= 1;
  WriteFile(pkg, bytes);

  // The damage is met in installVersion: ensureFetched compares digests for the running version
  // alone, and 1.9.0 is not the running one.
  Error err = svc->installScheduled(Context(), {1, 9, 0}, [] { return Error{}; });
  EXPECT_EQ(err, updates::kErrMismatch);
  // runInstall sets this fixed class for whatever stopped the install; the returned error still
  // names the mismatch.
  EXPECT_EQ(svc->Status().failure, "install");
  EXPECT_FALSE(fs::exists(store_ / "1.9.0"));
  EXPECT_TRUE(installed_.empty());

  ASSERT_EQ(svc->Download(Context()).value().phase, "downloading");
  svc->waitForTask();
  EXPECT_EQ(svc->Status().ready, "1.9.0");

  // A failing backup stops the install before anything is extracted.
  backup_err_ = errors::New("disk full");
  err = svc->installScheduled(Context(), {1, 9, 0}, [] { return Error{}; });
  // Join puts its errors on separate lines.
  EXPECT_EQ(err.Text(), "the backup before the update failed\ndisk full");
  EXPECT_TRUE(installed_.empty());
}

TEST_F(UpdateServiceTest, NoInstallWhileARestoreHoldsTheBackups) {
  // The store is never reached: the pharmacy is given and the backup gives up before it exports.
  auto store = std::make_shared<store::storetest::HookStore>(
      nullptr, [](const store::storetest::Call&) { return store::storetest::Action{}; });
  auto backups = newSQLBackups(store, (root_ / "backups").string(), false, std::string(32, 'k'), clock_,
                               log::Logger(recorder_), 0);
  // Replaces the lookup of the pharmacies, which would otherwise need the store.
  backups->scopes = [](const Context&) -> Result<std::vector<tenant::ID>> {
    return std::vector<tenant::ID>{tenant::PlatformScope, tenant::MustParse("apotheke-am-markt")};
  };
  // The install's own context lives as long as the service; the wait ends with this bound.
  backup_ = [backups](const Context& ctx) {
    auto [bounded, cancel] = WithTimeout(ctx, std::chrono::milliseconds(300));
    Error err = backups->beforeUpdate(bounded);
    cancel();
    return err;
  };
  auto svc = Make(signer_.Public());
  ASSERT_EQ(svc->Check(Context()).value().latest, "1.9.0");
  ASSERT_EQ(svc->Download(Context()).value().phase, "downloading");
  svc->waitForTask();
  ASSERT_EQ(svc->Status().ready, "1.9.0");

  // Held to the end of the test, as a restore would hold it. The backup cannot begin and gives up
  // when its 300 milliseconds are over.
  std::lock_guard restore(backups->operation);
  Error err = svc->installScheduled(Context(), {1, 9, 0}, [] { return Error{}; });
  EXPECT_THAT(err.Text(), HasSubstr("the backup before the update failed"));
  // The code is still found behind the joined message, so a caller can tell a busy backup from a
  // broken one.
  EXPECT_TRUE(apperr::HasCode(err, "backup.busy")) << err.Text();
  EXPECT_TRUE(installed_.empty());
  // The backup gave up before it created its folder.
  EXPECT_FALSE(fs::exists(root_ / "backups"));
}

TEST_F(UpdateServiceTest, PruneKeepsOnlyWhatIsStillNeeded) {
  auto svc = Make(signer_.Public());
  ASSERT_EQ(svc->Check(Context()).value().latest, "1.9.0");
  // Makes 2.0.0 the held version, one of four reasons to stay: 1.8.0 is running, 1.9.0 is the
  // latest, 2.0.0 is scheduled and 3.0.0 is passed to prune.
  svc->schedule(httpapi::ScheduledUpdate{"2.0.0", response::Instant(clock_->Now())});
  fs::create_directories(store_);
  for (const char* name :
       {"v1.2.3", "1.2.4", "01.2.3", "1.2", ".v1.9.0.x", ".install-1.9.0", "1.8.0", "1.9.0", "2.0.0", "3.0.0"})
    fs::create_directory(store_ / name);
  // Removes v1.2.3 and 1.2.4, which are versions without such a reason. Names that do not count as
  // a version, such as 01.2.3, 1.2 and the dot folders, are left alone.
  svc->prune({3, 0, 0});
  EXPECT_EQ(StoreEntries(), (std::vector<std::string>{".install-1.9.0", ".v1.9.0.x", "01.2.3", "1.2", "1.8.0", "1.9.0",
                                                      "2.0.0", "3.0.0"}));
  // Without the schedule nothing protects 2.0.0 any longer, so the next prune removes it.
  svc->schedule(std::nullopt);
  svc->prune({3, 0, 0});
  EXPECT_EQ(StoreEntries(),
            (std::vector<std::string>{".install-1.9.0", ".v1.9.0.x", "01.2.3", "1.2", "1.8.0", "1.9.0", "3.0.0"}));
}

TEST_F(UpdateServiceTest, WorkstationRoutesServeTheRunningRelease) {
  auto svc = Make(signer_.Public());
  auto handler = svc->ClientHandler();
  auto serve = [&](std::string method, std::string target, std::vector<std::pair<std::string, std::string>> h = {}) {
    http::Request r = http::NewRequest(method, target);
    for (auto& [k, v] : h) r.Header.Set(k, v);
    return http::ServeInProcess(*handler, std::move(r)).value();
  };
  // The running version's release is not in the store yet, and the route reports that as a
  // conflict, not as an unknown path.
  EXPECT_EQ(serve("GET", "/api/v1/client-update/release").Code, 409);
  ASSERT_FALSE(svc->ensureFetched(Context(), {1, 8, 0}, "workstation packages"));

  auto rel = serve("GET", "/api/v1/client-update/release");
  ASSERT_EQ(rel.Code, 200);
  const Release& published = releases_["1.8.0"];
  // The sums and the signature arrive as the exact published texts. A change in spacing or line
  // ends would break the signature for a workstation that verifies them.
  EXPECT_EQ(rel.Body, R"({"version":"1.8.0","sums":)" + json::Marshal(published.sums).value() + R"(,"signature":)" +
                          json::Marshal(published.sig).value() + "}\n");

  const std::string linux_pkg = published.packages.at("Linux/Veltrano-v1.8.0-Linux-x64.zip");
  auto whole = serve("GET", "/api/v1/client-update/package?os=linux&arch=amd64");
  EXPECT_EQ(whole.Code, 200);
  EXPECT_EQ(whole.Body, linux_pkg);
  EXPECT_EQ(whole.HeaderMap.Get("Content-Type"), "application/zip");
  // An open range from the middle to the end, as a client sends it to resume a broken download.
  auto half = serve("GET", "/api/v1/client-update/package?os=linux&arch=amd64",
                    {{"Range", "bytes=" + std::to_string(linux_pkg.size() / 2) + "-"}});
  EXPECT_EQ(half.Code, 206);
  EXPECT_EQ(half.Body, linux_pkg.substr(linux_pkg.size() / 2));
  // Asks for the Windows package with the date of the Linux one, and it still counts as unchanged.
  auto cached = serve("GET", "/api/v1/client-update/package?os=windows&arch=amd64",
                      {{"If-Modified-Since", whole.HeaderMap.Get("Last-Modified")}});
  EXPECT_EQ(cached.Code, 304);

  struct Case {
    const char* method;
    const char* target;
    int code;
  } refusals[] = {
      {"GET", "/api/v1/client-update/package?os=Windows&arch=amd64", 400},
      {"GET", "/api/v1/client-update/package?os=linux&arch=arm64", 400},
      {"GET", "/api/v1/client-update/package?os=darwin&arch=arm64", 409},  // not in the release
      {"POST", "/api/v1/client-update/release", 404},
      {"GET", "/api/v1/client-update/other", 404},
  };
  for (const auto& c : refusals) EXPECT_EQ(serve(c.method, c.target).Code, c.code) << c.method << " " << c.target;

  // One added newline makes the stored sums differ from what was signed. Both routes then refuse,
  // so what they serve depends on the file as it is now, not on the earlier download.
  WriteFile(store_ / "1.8.0" / "SHA256SUMS", published.sums + "\n");
  EXPECT_EQ(serve("GET", "/api/v1/client-update/release").Code, 409);
  EXPECT_EQ(serve("GET", "/api/v1/client-update/package?os=linux&arch=amd64").Code, 409);
}

// The package route against curl over the network, for ranges, HEAD and time conditions as clients send them.
TEST_F(UpdateServiceTest, PackageRouteAnswersCurl) {
  // Fails rather than skips, so a machine without curl cannot pass by leaving the test out.
  if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_FAIL() << "curl is missing (Debian package curl)";
  auto svc = Make(signer_.Public());
  ASSERT_FALSE(svc->ensureFetched(Context(), {1, 8, 0}, "workstation packages"));
  http::httptest::RunningServer plain(http::httptest::BasicConfig(svc->ClientHandler()));
  const std::string url = "http://" + plain.addr() + "/api/v1/client-update/package?os=linux&arch=amd64";
  const std::string pkg = releases_["1.8.0"].packages.at("Linux/Veltrano-v1.8.0-Linux-x64.zip");
  const fs::path out = root_ / "curl.out";
  auto curl = [&](const std::string& args) {
    // The body goes to the file and the status code to standard output, which popen reads. The
    // address is quoted because the shell would take its ampersand as an operator.
    const std::string cmd = "curl -s -o " + out.string() + " -w '%{http_code}' " + args + " '" + url + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[16] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    return std::string(buf, n);
  };
  EXPECT_EQ(curl("-r 5-"), "206");
  EXPECT_EQ(ReadFile(out), pkg.substr(5));
  // The date lies in the future, so the package cannot have changed since.
  EXPECT_EQ(curl("-z 'Fri, 01 Jan 2100 00:00:00 GMT'"), "304");
  // With -I curl sends HEAD and writes the headers to the output file, where the length is looked
  // for below.
  EXPECT_EQ(curl("-I"), "200");
  EXPECT_THAT(ReadFile(out), HasSubstr("Content-Length: " + std::to_string(pkg.size())));
}

// Timers that fire when the test says so.
class FakeTimers {
 public:
  timerFactory Factory() {
    return [this](time::Duration d) -> std::unique_ptr<onceTimer> {
      std::lock_guard lock(mu_);
      asked_.push_back(d);
      cv_.notify_all();
      // The timer's number is its place in the order of asking, starting at 1. It keeps a pointer
      // to this object, which must outlive the cycle.
      return std::make_unique<Timer>(this, asked_.size());
    };
  }
  // Waits until n timers were asked for.
  std::vector<time::Duration> AwaitAsked(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return asked_.size() >= n; });
    return asked_;
  }
  void Fire() {
    std::lock_guard lock(mu_);
    // Releases the timers up to this count. After one Fire, timer 1 returns and timer 2 goes on
    // waiting.
    ++fired_;
    cv_.notify_all();
  }

 private:
  class Timer final : public onceTimer {
   public:
    Timer(FakeTimers* t, std::size_t n) : t_(t), n_(n) {}
    bool Wait(const Context& ctx) override {
      std::unique_lock lock(t_->mu_);
      while (t_->fired_ < n_) {
        if (ctx.Done()) return false;
        // Wakes every 5 milliseconds to look at ctx, because its end does not notify cv_.
        t_->cv_.wait_for(lock, std::chrono::milliseconds(5));
      }
      return true;
    }
    void Stop() override {}

   private:
    FakeTimers* t_;
    std::size_t n_;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<time::Duration> asked_;
  std::size_t fired_ = 0;
};

TEST_F(UpdateServiceTest, DailyCycleChecksAtStartAndEvery24Hours) {
  std::shared_ptr<updateService> svc = Make(signer_.Public());
  // Declared before the cycle, so it is destroyed after the loop's thread has no more use for it.
  FakeTimers timers;
  updateCycle cycle({svc, timers.Factory(), log::Logger(recorder_)});
  auto [ctx, cancel] = WithCancel(Context());
  cycle.start(ctx);
  // Also the point of synchronisation: the loop asks for its timer once the pass is over, so the
  // counts below are settled.
  EXPECT_EQ(timers.AwaitAsked(1), std::vector<time::Duration>{std::chrono::hours(24)});
  EXPECT_EQ(listings_.load(), 1);
  EXPECT_TRUE(Logged(log::Level::Info, "update check: a newer version is available"));
  EXPECT_TRUE(svc->Status().clientPackages);  // the running version's release was fetched
  timers.Fire();
  // The second request for a timer shows that the pass started by Fire has ended.
  timers.AwaitAsked(2);
  EXPECT_EQ(listings_.load(), 2);
  cancel();
  // The loop must have ended before the last count, or a late pass could still change it.
  cycle.wait();
  EXPECT_EQ(listings_.load(), 2);
}

TEST(UpdateFailure, ClassesInOrder) {
  EXPECT_EQ(updateFailureOf(errors::Errorf("x: %w", updates::kErrNotSigned)), "unsigned");
  EXPECT_EQ(updateFailureOf(updates::kErrMalformed), "unsigned");
  EXPECT_EQ(updateFailureOf(updates::kErrNoKey), "unsigned");
  EXPECT_EQ(updateFailureOf(updates::kErrMismatch), "corrupt");
  // Has no branch of its own in updateFailureOf and lands here with the unreachable errors. Code
  // that treats a version not offered differently has to ask for that error first.
  EXPECT_EQ(updateFailureOf(updates::kErrNotOffered), "unreachable");
  EXPECT_EQ(updateFailureOf(kDeadlineExceeded), "unreachable");
  EXPECT_EQ(updateFailureOf(kCanceled), "unreachable");
  EXPECT_EQ(updateFailureOf(errors::New("disk full")), "storage");
}

TEST(NewServerUpdateService, AnUnusableAddressOffersNoUpdates) {
  auto recorder = std::make_shared<log::Recorder>();
  config::Lookup lookup = [](const std::string& key) -> std::optional<std::string> {
    // The spaces are trimmed before use, so it is the ftp scheme that makes the address unusable.
    if (key == "VELTRANO_UPDATE_BASE_URL") return " ftp://updates.example/ ";
    return std::nullopt;
  };
  // The missing backup hook does no harm here, as a disabled service refuses before it reaches an
  // install.
  auto svc = newServerUpdateService(Context(), nullptr, log::Logger(recorder), Config(), lookup);
  EXPECT_FALSE(svc->enabled());
  EXPECT_FALSE(svc->Status().enabled);
  // A single warning and no error: the service is built all the same and reports itself as
  // disabled.
  ASSERT_EQ(recorder->records.size(), 1u);
  EXPECT_EQ(recorder->records[0].message, "updates: unusable download address; no updates offered");
  EXPECT_THAT(svc->Download(Context()).error().Text(), HasSubstr("update.not_available"));
}

}  // namespace
}  // namespace veltrano::app
