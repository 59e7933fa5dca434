// The built veltrano-server as an installed personal server: installed by its own word in a fresh HOME,
// activated through the installation API on a database of its own, started before and after its setup,
// each time serving TLS 1.3 on the profile's port and stopping in order on SIGTERM.
#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/format.h"
#include "base/http/client.h"
#include "desktop/cmd/program_test.h"
#include "server/app/installation/native_firstlaunch.h"
#include "server/app/installation/native_install.h"
#include "server/app/installation/native_manifest.h"
#include "server/app/installation/native_pghome_test.h"
#include "server/app/native/native_application.h"
#include "server/app/native/native_config.h"
#include "server/app/native/native_store.h"
#include "server/internal/keyvault/keyvault.h"
#include "server/internal/servermanagement/service.h"
#include "server/internal/setup/partner.h"
#include "server/internal/store/storetest/storetest.h"

namespace veltrano::serverstart {
namespace {

namespace storetest = store::storetest;
using cmd::testing::outcome;
using namespace std::chrono_literals;

// Generous limits: a sanitizer build migrates and composes slowly. Reaching one is a failure, never a
// timing assertion.
constexpr auto kServeLimit = 270s;
constexpr auto kStopLimit = 120s;

constexpr std::string_view kUnrequestedEnd = "native server runtime ended without a shutdown request";

std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int count(std::string_view text, std::string_view part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class Installed : public cmd::testing::ProgramTest {
 protected:
  Installed() : ProgramTest(VT_SERVER_PROGRAM) {}

  void SetUp() override {
    ProgramTest::SetUp();
    if (HasFatalFailure()) return;
    auto pg = storetest::FromEnvironment();
    if (!pg) {
      if (storetest::InCI()) FAIL() << "no PostgreSQL configured";
      GTEST_SKIP() << "no PostgreSQL configured (VT_PG_*)";
    }
    pg_ = *pg;
    // The server's own login owning its database and public schema, as an administrator prepares it.
    login_ = {storetest::UniqueName("veltrano_inst"), "pw-" + storetest::UniqueName("s")};
    db_ = storetest::UniqueName("vt_inst");
    ASSERT_FALSE(storetest::AdminExec(
        pg_, "postgres", "CREATE ROLE " + login_.user + " LOGIN NOINHERIT PASSWORD '" + login_.password + "'"));
    ASSERT_FALSE(storetest::AdminExec(pg_, "postgres", "CREATE DATABASE " + db_ + " OWNER " + login_.user));
    ASSERT_FALSE(storetest::AdminExec(pg_, db_, "ALTER SCHEMA public OWNER TO " + login_.user));
    addr_ = app::testing::freeLoopbackAddr();
    ASSERT_FALSE(addr_.empty());
    auto plan = app::userInstallPlanFor("linux", Env(), home_, "server");
    ASSERT_TRUE(plan) << plan.error().Text();
    plan_ = *plan;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      if (!ended(kStopLimit)) ::kill(pid_, SIGKILL);
    }
    app::wipeConfigSecrets(config_);
    ProgramTest::TearDown();
    if (!db_.empty()) {
      (void)storetest::AdminExec(pg_, "postgres", "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
      (void)storetest::AdminExec(pg_, "postgres", "DROP ROLE IF EXISTS " + login_.user);
    }
  }

  std::map<std::string, std::string> values() const {
    return {{"HOME", home_},
            {"XDG_CONFIG_HOME", home_ + "/.config"},
            {"XDG_DATA_HOME", home_ + "/.local/share"},
            {"XDG_STATE_HOME", home_ + "/.local/state"}};
  }
  config::Lookup Env() const { return app::testing::Fixed(values()); }
  std::vector<std::string> environment() const override {
    std::vector<std::string> env = ProgramTest::environment();
    for (const auto& [k, v] : values()) {
      if (k != "HOME") env.push_back(k + "=" + v);
    }
    return env;
  }
  // The vault as the program opens it for this HOME: the user's protection secret below its data home,
  // this machine's identity.
  app::OpenVault Vault() const {
    keyvault::ProtectionOptions options;
    options.secret_path = home_ + "/.local/share/veltrano/data-protection/user.secret";
    return [options](std::string_view dir, std::string_view role) { return keyvault::Open(dir, role, options); };
  }
  app::InstalledSettingsLoader Loader() const {
    return [this](std::string_view kind) {
      return app::loadUserSettingsFrom(kind, Env(), plan_.manifestPath, plan_.dataDir, plan_.logDir, plan_.vaultDir);
    };
  }
  std::string Port() const { return addr_.substr(addr_.rfind(':') + 1); }
  std::string LogFile() const { return plan_.logDir + "/veltrano.log"; }

  // Activates the installed server through the installation API, as its installation page does.
  void Activate() {
    auto h = app::newNativeInstallationHandlerWithNetwork(
        "server", Loader(), Vault(),
        http::MakeHandler([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(404); }), nullptr,
        app::defaultNativeServerSetup(), app::defaultNativeInstallationSteps());
    ASSERT_TRUE(h) << h.error().Text();
    http::Request r = http::NewRequest(
        "POST", "/api/v1/installation/server",
        Sprintf(R"({"database":{"host":%q,"user":%q,"password":%q,"name":%q},"listenAddr":%q,"origin":%q})",
                pg_.host + ":" + pg_.port, login_.user, login_.password, db_, addr_, "https://127.0.0.1:" + Port()));
    r.Header.Set("Content-Type", "application/json");
    http::ResponseRecorder rec;
    (*h)->ServeHTTP(rec, r);
    ASSERT_EQ(rec.Code, 200) << rec.Body;
    h->reset();
    // The server's authority, from the sealed profile.
    ASSERT_FALSE(app::loadServerConfigWith(Loader(), Vault(), config_));
    ASSERT_TRUE(config_.NativeServer());
    caPEM_ = std::string(config_.NativeServer()->CACertificatePEM.View());
  }

  // Completes the server's setup as a demonstration, as the administrator does in the server window.
  void CompleteAsDemonstration() {
    auto st = app::openStore(config_);
    ASSERT_TRUE(st) << st.error().Text();
    auto management = servermanagement::New(
        *st, rand::SystemSource(), [] { return time::Now(); },
        setup::NewPartnerVerification(nullptr, nullptr, nullptr));
    ASSERT_TRUE(management) << management.error().Text();
    servermanagement::SetupCompletion demo;
    demo.Language = "de";
    demo.Password = "correct horse battery staple";
    demo.Demo = true;
    EXPECT_FALSE((*management)->CompleteSetup(Context(), demo));
    management->reset();
    EXPECT_FALSE((*st)->Close());
  }

  // A request from a client that trusts only the profile's authority, on the profile's port.
  Result<http::ClientResponse> Send(std::string_view method, std::string_view path, std::string body = "") {
    auto req = http::NewClientRequest(method, "https://127.0.0.1:" + Port() + std::string(path), std::move(body));
    if (!req) return Fail(req.error());
    if (!req->Body.empty()) req->Header.Set("Content-Type", "application/json");
    http::TransportOptions t;
    t.RootCAPEM = caPEM_;
    t.MinTLSVersion = http::TlsVersion::kTLS13;
    t.DisableKeepAlives = true;
    http::Client client;
    client.Transport = std::make_shared<http::CurlTransport>(t);
    client.Timeout = 60s;
    return client.Do(Context(), *std::move(req));
  }

  // True once the program has ended (its code in code_); false while it runs.
  bool reaped() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
  bool ended(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (reaped()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // Starts the program and waits until its listener answers a workstation's first question, the
  // server's time; the last failure otherwise.
  Result<http::ClientResponse> Start() {
    spawn({});
    Result<http::ClientResponse> got = Fail(errors::New("not started"));
    const auto until = std::chrono::steady_clock::now() + kServeLimit;
    while (std::chrono::steady_clock::now() < until) {
      got = Send("POST", "/api/v1/network-setup/time", "{}");
      if (got) return got;
      if (reaped()) {
        return Fail(errors::Errorf("the program ended with code %d before it served: %s", code_, got.error().Text()));
      }
      std::this_thread::sleep_for(200ms);
    }
    return got;
  }

  // SIGTERM ends the program in order: exit code 0, nothing on standard error.
  void Stop() {
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    const outcome o = finish();
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_EQ(o.err, "");
  }

  // One file for every run: each start logs into it first and each stop was asked for.
  void CheckLog(int starts) {
    const std::string log = slurp(LogFile());
    EXPECT_TRUE(log.starts_with("time=")) << log;
    EXPECT_NE(log.substr(0, log.find('\n')).find(R"(msg="logging to file")"), std::string::npos) << log;
    EXPECT_EQ(count(log, R"(msg="logging to file")"), starts) << log;
    EXPECT_EQ(count(log, R"(msg="shutting down")"), starts) << log;
    EXPECT_EQ(log.find(kUnrequestedEnd), std::string::npos) << log;
  }

  storetest::Server pg_;
  storetest::Login login_;
  std::string db_, addr_, caPEM_;
  app::Config config_;
  app::userInstallPlan plan_;
  int code_ = -1;
};

TEST_F(Installed, ServesTLS13OnTheProfilePortAndStartsAgainOverTheSameInstallation) {
  // The program's own word writes the personal installation (manifest, directories, vault key).
  const outcome installed = run({"install-config"});
  ASSERT_EQ(installed.code, 0) << installed.err;
  EXPECT_EQ(installed.out, plan_.manifestPath + "\n");
  ASSERT_NO_FATAL_FAILURE(Activate());

  // Before the administrator has set the server up, pairing is refused as incomplete and everything
  // else on the workstation listener is unavailable.
  auto window = Start();
  ASSERT_TRUE(window) << window.error().Text();
  EXPECT_EQ(window->TLSVersion, 0x0304);
  EXPECT_EQ(window->StatusCode, 409) << window->Body;
  EXPECT_NE(window->Body.find(R"("code":"setup.incomplete")"), std::string::npos) << window->Body;
  auto health = Send("GET", "/api/v1/health");
  ASSERT_TRUE(health) << health.error().Text();
  EXPECT_EQ(health->StatusCode, 503) << health->Body;
  EXPECT_NE(health->Body.find(R"("code":"internal.unavailable")"), std::string::npos) << health->Body;
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(CheckLog(1));

  // Set up as a demonstration, the second start over the same installation pairs: it tells a
  // workstation its time.
  ASSERT_NO_FATAL_FAILURE(CompleteAsDemonstration());
  window = Start();
  ASSERT_TRUE(window) << window.error().Text();
  EXPECT_EQ(window->TLSVersion, 0x0304);
  EXPECT_EQ(window->StatusCode, 200) << window->Body;
  EXPECT_NE(window->Body.find(R"("serverTime":)"), std::string::npos) << window->Body;
  EXPECT_NE(window->Body.find(R"("expiresAt":)"), std::string::npos) << window->Body;
  health = Send("GET", "/api/v1/health");
  ASSERT_TRUE(health) << health.error().Text();
  // The rest is the per-device API behind the gate: a request without a paired device's token is asked
  // to authenticate.
  EXPECT_EQ(health->StatusCode, 401) << health->Body;
  EXPECT_NE(health->Body.find(R"("code":"auth.required")"), std::string::npos) << health->Body;
  ASSERT_NO_FATAL_FAILURE(Stop());
  ASSERT_NO_FATAL_FAILURE(CheckLog(2));
}

}  // namespace
}  // namespace veltrano::serverstart
