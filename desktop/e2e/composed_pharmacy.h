// The composed server of the workstation end-to-end tests: the server's own composition over a private
// PostgreSQL cluster with its network runtime and TLS listener, the account-service fake, the partner
// stand-in, a private CUPS scheduler with the fixture's IPP printer as a queue, the workstation's HOME
// and its pairing, and the workstation program as a child under a virtual display. Runs inside
// desktop/e2e/e2e-fixture.sh (network namespace, IPP printer, private cluster).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/codec.h"
#include "base/format.h"
#include "base/http/client.h"
#include "base/json/value.h"
#include "base/net/url.h"
#include "devices/devicetest/cups.h"
#include "devices/printer/raster.h"
#include "server/app/compose/composition.h"
#include "server/app/desktop/desktop_continuation.h"
#include "server/app/desktop/native_file_bridges.h"
#include "server/app/installation/native_database.h"
#include "server/app/installation/native_firstlaunch.h"
#include "server/app/installation/native_install.h"
#include "server/app/installation/native_manifest.h"
#include "server/app/installation/native_pghome_test.h"
#include "server/app/installation/native_schema_fixture_test.h"
#include "server/app/native/native_config.h"
#include "server/app/native/native_server.h"
#include "server/app/native/native_store.h"
#include "server/app/pairing/setup_network_routes.h"
#include "server/internal/accountservice/accountservicetest/fakeservice.h"
#include "server/internal/bootstrap/connection_file.h"
#include "server/internal/bootstrap/listener.h"
#include "server/internal/bootstrap/testprofiles.h"
#include "server/internal/httpapi/handler.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/staticbundle.h"
#include "server/internal/integrations/shop/shoptest/standin.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"
#include "server/internal/store/postgres/runtime_fixture.h"
#include "server/internal/version/version.h"
#include "web/bundle/bundle.h"

namespace veltrano::app::e2e {

namespace fs = std::filesystem;
namespace fake = accountservice::accountservicetest;
inline const std::string kKey(32, 'k');
// The workstation instances the account service issued to the pharmacy, each with its secret.
inline constexpr std::string_view kInstance = "ws-e2e-1";
inline const std::string kInstanceSecret(32, 'w');
inline constexpr std::string_view kInstance2 = "ws-e2e-2";
inline const std::string kInstance2Secret(32, 'v');

// What reached the workstation listener: the path, the bearer, the client version and whether the
// session cookie came along.
struct seenRequest {
  std::string path;
  std::string bearer;
  std::string version;
  bool session = false;
  time::Time at;
};

class recording final : public http::Handler {
 public:
  explicit recording(std::shared_ptr<http::Handler> next) : next_(std::move(next)) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    seenRequest s;
    s.path = r.URL.Path;
    const std::string auth = r.Header.Get("Authorization");
    if (auth.starts_with("Bearer ")) s.bearer = auth.substr(7);
    s.version = r.Header.Get("X-Veltrano-Client-Version");
    s.session = r.Header.Get("Cookie").find(std::string(httpapi::kSessionCookie) + "=") != std::string::npos;
    s.at = time::Now();
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    next_->ServeHTTP(w, r);
  }
  std::vector<seenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::shared_ptr<http::Handler> next_;
  mutable std::mutex mu_;
  std::vector<seenRequest> seen_;
};

// One line of a partner's order: the product, its slug and the grams ordered.
struct orderLine {
  std::string product;
  std::string slug;
  double grams = 0;
};
// A partner's order of one patient.
struct partnerOrder {
  std::string number;
  std::string firstName, lastName;
  std::vector<orderLine> lines;
};

// The partner platform of one pharmacy (17 on the stand-in's host): its orders in the partner's wire
// format, paid and confirmed until a status write changes them, and the catalogue of their products;
// every status write is recorded, and the next ones can be answered 503. Every list of another page or
// of a later span is empty.
class partnerPlatform {
 public:
  explicit partnerPlatform(std::vector<partnerOrder> orders) : orders_(std::move(orders)) {}
  shoptest::Answer answer(const shoptest::Seen& s) {
    auto data = [](const std::string& d) { return shoptest::Answer{200, R"({"data":)" + d + "}", {}}; };
    auto u = net::ParseRequestURI(s.RequestURI);
    if (!u) return shoptest::Answer{400, "{}", {}};
    const std::string path = u->Path;
    const net::Values q = u->Query();
    std::lock_guard lock(mu_);
    if (path == "/api/v1/partner/pharmacies")
      return data(R"({"pharmacies":[{"id":17,"name":"Stern-Apotheke","domain":"127.0.0.1"}]})");
    if (path == "/api/v1/orders" && s.Method == "GET") {
      const std::string page = q.Get("page").empty() ? "1" : q.Get("page");
      const std::string status = q.Get("reservationStatus");
      // Every order was created and last changed on 2026-12-01: no span or change list after it holds one.
      const time::Time created = time::Date(2026, 12, 1, 9, 30, 0);
      auto after = [&](const char* key) {
        auto t = time::ParseRFC3339(q.Get(key));
        return !q.Get(key).empty() && t && t->After(created);
      };
      auto notAfter = [&](const char* key) {
        auto t = time::ParseRFC3339(q.Get(key));
        return !q.Get(key).empty() && t && !t->After(created);
      };
      std::string listed;
      int total = 0;
      if (page == "1" && !after("createdFrom") && !notAfter("createdTo") && !after("updatedSince")) {
        for (const partnerOrder& o : orders_) {
          if (!status.empty() && status != statusOf(o.number)) continue;
          listed += (listed.empty() ? "" : ",") + wire(o);
          ++total;
        }
      }
      return data(Sprintf(R"({"orders":[%s],"meta":{"pagination":{"page":%s,"pageSize":50,"pageCount":1,"total":%d}}})",
                          listed, page, total));
    }
    if (path == "/api/v1/orders/batch" && s.Method == "POST") {
      auto asked = json::Parse(s.Body);
      if (!asked || !asked->Find("orderNumbers")) return shoptest::Answer{400, "{}", {}};
      std::string entries;
      for (const json::Value& n : asked->Find("orderNumbers")->Items()) {
        const partnerOrder* o = find(n.Text());
        entries += (entries.empty() ? "" : ",") +
                   Sprintf(R"({"orderNumber":%q,"order":%s})", n.Text(), o ? wire(*o) : std::string("null"));
      }
      return data(R"({"orders":[)" + entries + "]}");
    }
    for (const partnerOrder& o : orders_) {
      const std::string at = "/api/v1/orders/" + o.number;
      if (path == at && s.Method == "GET") return data(R"({"order":)" + wire(o) + "}");
      if (path == at + "/status" && s.Method == "PATCH") {
        writes_.push_back(s);
        if (refusals_ > 0) {
          --refusals_;
          return shoptest::Answer{503, R"({"error":{"code":"unavailable","message":"maintenance"}})", {}};
        }
        auto body = json::Parse(s.Body);
        if (!body || !body->Find("reservationStatus")) return shoptest::Answer{400, "{}", {}};
        statuses_[o.number] = body->Find("reservationStatus")->Text();
        return data(
            Sprintf(R"({"orderNumber":%q,"reservationStatus":%q,"updated":true})", o.number, statuses_[o.number]));
      }
    }
    if (path == "/api/v1/partner/prescriptions")
      return data(R"({"prescriptions":[],"meta":{"pagination":{"page":1,"pageSize":50,"pageCount":1,"total":0}}})");
    if (path == "/api/v1/partner/catalog") {
      std::set<std::string> slugs;
      std::string rows;
      for (const partnerOrder& o : orders_) {
        for (const orderLine& l : o.lines) {
          if (!slugs.insert(l.slug).second) continue;
          rows += (rows.empty() ? "" : ",") +
                  Sprintf(R"({"id":%q,"name":%q,"category":"flower","manufacturer":"Nordhanf","pharmacy_id":"17",)"
                          R"("availibility":1,"price":9.5})",
                          l.slug, l.product);
        }
      }
      return data(R"({"catalog":[)" + rows + "]}");
    }
    if (path == "/api/v1/partner/inventory")
      return data(R"({"pharmacyId":17,"stockTracked":false,"generatedAt":"2026-12-01T09:00:00Z","items":[]})");
    return shoptest::Answer{404, "{}", {}};
  }

  // The status writes received for the order, refused ones included.
  std::vector<std::string> writesOf(std::string_view number) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const shoptest::Seen& s : writes_) {
      if (s.RequestURI.find("/orders/" + std::string(number) + "/status") != std::string::npos) out.push_back(s.Body);
    }
    return out;
  }
  std::string statusOf(std::string_view number) const {
    auto it = statuses_.find(std::string(number));
    return it == statuses_.end() ? "confirmed" : it->second;
  }
  std::string status(std::string_view number) const {
    std::lock_guard lock(mu_);
    return statusOf(number);
  }
  void refuseNext(int n) {
    std::lock_guard lock(mu_);
    refusals_ = n;
  }
  int refusalsLeft() const {
    std::lock_guard lock(mu_);
    return refusals_;
  }

 private:
  const partnerOrder* find(std::string_view number) const {
    for (const partnerOrder& o : orders_) {
      if (o.number == number) return &o;
    }
    return nullptr;
  }
  std::string wire(const partnerOrder& o) const {
    std::string items;
    for (const orderLine& l : o.lines) {
      items += (items.empty() ? "" : ",") +
               Sprintf(R"({"name":%q,"type":"flower","amount":%q,"pricePerGram":9.5,"slug":%q})", l.product,
                       Sprintf("%g", l.grams), l.slug);
    }
    return Sprintf(
        R"({"pharmacyId":17,"orderNumber":%q,"id":%q,"createdAt":"2026-12-01T09:30:00Z","reservationStatus":%q,)"
        R"("paymentStatus":"paid","prescriptionStatus":"received","deliveryType":"standard","amount":"95.00",)"
        R"("customer":{"firstName":%q,"lastName":%q,"city":"Kiel","phone":"0431 1"},)"
        R"("deliveryAddress":{"firstName":%q,"lastName":%q,"street":"Hafenstr. 1","postalCode":"24103",)"
        R"("city":"Kiel","country":"DE","phoneNumber":"0431 2"},"items":[%s]})",
        o.number, "ord-" + o.number, statusOf(o.number), o.firstName, o.lastName, o.firstName, o.lastName, items);
  }

  const std::vector<partnerOrder> orders_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> statuses_;
  std::vector<shoptest::Seen> writes_;
  int refusals_ = 0;
};

inline std::string errorCode(std::string_view body) {
  auto v = json::Parse(body);
  if (!v || !v->Find("error") || !v->Find("error")->Find("code")) return "<" + std::string(body) + ">";
  return v->Find("error")->Find("code")->Text();
}

// Sets an environment variable for the test and gives the old value back at the end.
class scopedEnv {
 public:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~scopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        ::unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class ComposedPharmacy : public NativeSchemaTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || !std::getenv("VT_IPP_PRINTER")) {
      GTEST_SKIP() << "needs root inside desktop/e2e/e2e-fixture.sh (its own network namespace, the IPP printer "
                      "and a private PostgreSQL cluster)";
    }
    RuntimeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PrepareNativeSchema(kKey, "vt-e2e");
    if (HasFatalFailure()) return;
    fs::create_directories(dir_ + "/server");
    fs::create_directories(dir_ + "/ws/home");
    // The service's clock and the tokens it issues at the real time, which the server's clients read.
    accounts_.SetClockOffset(time::Now().Sub(accounts_.Now()));
    accounts_.SetTokenAge(accounts_.Now().Sub(time::Now()));
    accounts_.AddAccount(fake::Anna());
    accounts_.AddInstance(std::string(kInstance2), kInstance2Secret);
    // The private scheduler before the first CUPS call; CUPS_SERVER names it for this process and its
    // children. The label queue is the fixture's IPP printer.
    auto cups = devicetest::PrivateCups::Start();
    ASSERT_TRUE(cups) << cups.error().Text();
    cups_ = std::move(*cups);
    // The label printer takes raster: the PDF is painted by this build's render program.
    devices::printer::setRasterProgram(VT_PDF_RASTER_PROGRAM);
    ASSERT_FALSE(cups_->AddIPPQueue("e2e-label", "ipp://" + std::string(std::getenv("VT_IPP_PRINTER")) + "/ipp/print"));
  }
  void TearDown() override {
    stopWindow();
    stopServer();
    cups_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
    RuntimeTest::TearDown();
  }

  // The installed server: its sealed profile names the database and a listener on 127.0.0.1.
  Config installedServer() {
    bootstrap::Profile p = bootstrap::testing::ServerProfile();
    p.Postgres = bootstrap::PostgresConnection{bootstrap::SecretText(dsn_)};
    auto listener =
        bootstrap::GenerateServerListener(addr_, "https://" + addr_, time::Now(), rand::SystemSource().get());
    EXPECT_TRUE(listener) << listener.error().Text();
    if (listener) p.Listener = std::move(*listener);
    std::map<std::string, std::string> settings = {
        {"VELTRANO_DEPLOYMENT", "server"},           {"VELTRANO_DATA_DIR", dir_ + "/server/data"},
        {"VELTRANO_LOG_DIR", dir_ + "/server/logs"}, {"VELTRANO_DB_MAX_OPEN_CONNS", "8"},
        {"VELTRANO_SHOP_MODE", "simulated"},         {"VELTRANO_BOOTSTRAP_DIR", dir_ + "/server"}};
    for (const auto& [key, value] : serverSettings_) settings[key] = value;
    auto c = configFromRuntimeProfile(testing::Fixed(settings), kKey, p);
    EXPECT_TRUE(c) << c.error().Text();
    return withPersonalInstallation(c.value_or(Config{}));
  }

  // A completed installation that is not yet bound: the administrator and the pharmacy configuration.
  void seedInstallation(store::Store& st) {
    auto put = [&](const std::string& id, const std::string& payload) {
      store::PutRequest req;
      req.ID = id;
      req.Payload = payload;
      req.ExpectedVersion = -1;
      auto done = st.Documents().Put(Context(), tenant::PlatformScope, store::kSettings, req);
      ASSERT_TRUE(done) << done.error().Text();
    };
    put(std::string(serveradmin::kCredentialID), std::string(servermanagement::smtest::kCredential));
    // The pharmacy's partner is the stand-in: its dashboard host and its API below it.
    servermanagement::Configuration pharmacy = servermanagement::smtest::pharmacyConfiguration();
    pharmacy.Partner.Interim.Host = partner_.Origin();
    auto configuration = servermanagement::encodeConfiguration(pharmacy);
    ASSERT_TRUE(configuration) << configuration.error().Text();
    put(std::string(servermanagement::kManagementID), *configuration);
  }

  // The account-service clients of the server: the fake's trust and keys on the configured settings.
  std::function<Result<std::shared_ptr<accountservice::Client>>(const accountservice::Config&)> accountClients() {
    return [this](const accountservice::Config& given) {
      accountservice::Config c = given;
      accountservice::Config own = accounts_.ClientConfig();
      c.HTTP = own.HTTP;
      c.Keys = own.Keys;
      return accountservice::New(std::move(c));
    };
  }

  // Starts the server; started again after stopServer, it serves the same profile (address, listener
  // certificate) over the same store.
  void startServer() {
    const bool first = !cfg_;
    if (first) {
      addr_ = testing::freeLoopbackAddr();
      cfg_ = installedServer();
    }
    const Config& cfg = *cfg_;
    auto st = openStore(cfg);
    ASSERT_TRUE(st) << st.error().Text();
    store_ = *st;
    if (first) seedInstallation(*store_);
    if (HasFatalFailure()) return;

    nativeServerOptions o;
    o.config = cfg;
    o.networkAccountClient = accountClients();
    o.accountServiceBase = accounts_.BaseURL();
    o.partnerClient = [this] { return std::make_shared<http::Client>(partner_.Client()); };
    nativeServerParts parts = defaultNativeServerParts();
    parts.handler = [this](const nativeServerOptions& given) -> Result<nativeApplication> {
      auto app = composeApplication(given, store_, time::Now(), webdist::Bundle(), {});
      if (!app) return Fail(app.error());
      auto runtime = std::dynamic_pointer_cast<serverRuntime>(app->runtime);
      if (!runtime || !runtime->network) return Fail(errors::New("e2e: the composition serves no workstation network"));
      recorder_ = std::make_shared<recording>(runtime->network);
      runtime->network = recorder_;
      window_ = app->handler;
      return app;
    };
    auto built = newNativeServerWith(std::move(o), std::move(parts));
    ASSERT_TRUE(built) << built.error().Text();
    server_ = std::move(*built);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancelServe_ = cancel;
    served_ = true;
    serving_ = std::thread([this, c = ctx] { serveErr_ = server_->Serve(c); });
  }
  void stopServer() {
    if (served_) {
      cancelServe_();
      if (serving_.joinable()) serving_.join();
      served_ = false;
    }
    server_.reset();
    window_.reset();
    recorder_.reset();
    store_.reset();
  }

  // One request of the server window (in process, as the window's transport sends it).
  http::ResponseRecorder window(std::string_view method, std::string_view target, std::string body = "") {
    auto r = http::NewRequest(method, target, std::move(body));
    r.RemoteAddr.clear();
    if (r.ContentLength > 0) r.Header.Set("Content-Type", "application/json");
    if (!adminCookie_.empty())
      r.Header.Set("Cookie", std::string(httpapi::kServerAdministrationCookie) + "=" + adminCookie_);
    auto rec = http::ServeInProcess(*window_, std::move(r));
    EXPECT_TRUE(rec) << rec.error().Text();
    return rec.value_or(http::ResponseRecorder{});
  }
  void administratorSignsIn() {
    auto login =
        window("POST", "/api/v1/server-management/login", R"({"username":"admin","password":"correct horse battery"})");
    for (const http::Cookie& c : http::ParseSetCookies(login.HeaderMap)) {
      if (c.Name == httpapi::kServerAdministrationCookie) adminCookie_ = c.Value;
    }
    ASSERT_FALSE(adminCookie_.empty()) << login.Code << " " << login.Body;
  }

  // One request of the workstation window to a handler.
  static http::ResponseRecorder local(http::Handler& h, std::string_view method, std::string_view target,
                                      std::string body = "") {
    auto r = http::NewRequest(method, target, std::move(body));
    r.RemoteAddr.clear();
    if (r.ContentLength > 0) r.Header.Set("Content-Type", "application/json");
    auto rec = http::ServeInProcess(h, std::move(r));
    EXPECT_TRUE(rec) << rec.error().Text();
    return rec.value_or(http::ResponseRecorder{});
  }

  // The workstation's surroundings: HOME and the XDG roots in the test's owner-only directory.
  void workstationHome() {
    const std::string home = dir_ + "/ws/home";
    env_.set("HOME", home);
    env_.set("XDG_CONFIG_HOME", home + "/.config");
    env_.set("XDG_DATA_HOME", home + "/.local/share");
    env_.set("XDG_STATE_HOME", home + "/.local/state");
    env_.set("XDG_CACHE_HOME", home + "/.cache");
    ASSERT_FALSE(prepareNativeFirstLaunch("desktop"));
  }

  // The installation pages of the workstation with the shipped pairing controller: the person pairing
  // gives the instance the account service knows the workstation by on the begin step.
  std::shared_ptr<nativeInstallationContinuation> installationPages() {
    InstalledSettingsLoader load = [](std::string_view kind) { return loadInstalledSettings(kind); };
    auto routes = nativeNetworkControllerWith("desktop", load, DefaultOpenVault(), rand::SystemSource());
    EXPECT_TRUE(routes && *routes) << (routes ? "no controller" : routes.error().Text());
    if (!routes || !*routes) return nullptr;
    auto assets = httpapi::DesktopStaticHandler(webdist::Bundle());
    EXPECT_TRUE(assets) << assets.error().Text();
    if (!assets) return nullptr;
    auto pages = newNativeInstallationHandlerWithNetwork("desktop", load, DefaultOpenVault(), std::move(*assets),
                                                         std::move(*routes), defaultNativeServerSetup(),
                                                         defaultNativeInstallationSteps());
    EXPECT_TRUE(pages) << pages.error().Text();
    return pages.value_or(nullptr);
  }

  // The connection file the server window exports, saved owner-only where the workstation's open
  // dialog finds it.
  std::string exportConnectionFile() {
    auto file = window("GET", "/api/v1/server-management/connection");
    EXPECT_EQ(file.Code, 200) << file.Body;
    const std::string path = dir_ + "/ws/veltrano-server-connection";
    {
      std::ofstream out(path, std::ios::binary);
      out << file.Body;
    }
    EXPECT_EQ(::chmod(path.c_str(), 0600), 0);
    return path;
  }

  // The workstation's instance as the account service issued it, given on the begin step.
  static void beginInstance(json::Value& begin, std::string_view instance = kInstance,
                            const std::string& secret = kInstanceSecret) {
    begin.Set("instanceId", json::Value::String(std::string(instance)));
    begin.Set("instanceSecret", json::Value::String(codec::Base64URLEncode(secret)));
  }

  // Pairs the workstation through its installation pages with the administrator's approval and opens
  // its runtime handler on the sealed runtime profile, signed in as Anna: the staff's window.
  std::shared_ptr<http::Handler> pairedWorkstation(std::string_view deviceName) {
    auto connection = readSetupFile(exportConnectionFile());
    EXPECT_TRUE(connection) << connection.error().Text();
    auto pages = installationPages();
    if (!connection || !pages) return nullptr;
    json::Value user = json::Value::Object();
    user.Set("email", json::Value::String(fake::Anna().email));
    user.Set("password", json::Value::String(fake::Anna().password));
    json::Value begin = json::Value::Object();
    begin.Set("serverConnection", json::Value::String(*connection));
    begin.Set("deviceName", json::Value::String(std::string(deviceName)));
    begin.Set("user", user);
    beginInstance(begin);
    auto begun = local(*pages, "POST", "/api/v1/installation/network/begin", begin.Marshal());
    auto begunBody = json::Parse(begun.Body);
    const json::Value* candidate = begunBody ? begunBody->Find("candidate") : nullptr;
    EXPECT_TRUE(begun.Code == 200 && candidate) << begun.Code << " " << begun.Body << accountCalls();
    if (!candidate) return nullptr;
    json::Value approval = json::Value::Object();
    approval.Set("id", json::Value::String(candidate->Find("id")->Text()));
    auto approved = window("POST", "/api/v1/server-management/pairing-approval", approval.Marshal());
    EXPECT_EQ(approved.Code, 204) << approved.Body;
    auto polled = local(*pages, "POST", "/api/v1/installation/network/poll", "{}");
    EXPECT_NE(polled.Body.find("\"approved\":true"), std::string::npos) << polled.Body;
    json::Value redeem = json::Value::Object();
    redeem.Set("user", user);
    auto redeemed = local(*pages, "POST", "/api/v1/installation/network/redeem", redeem.Marshal());
    EXPECT_EQ(redeemed.Code, 200) << redeemed.Body;
    pages.reset();
    auto config = loadInstalledConfig("desktop");
    EXPECT_TRUE(config) << config.error().Text();
    if (!config) return nullptr;
    Options options;
    options.Config = *config;
    auto runtime = DesktopHandler(options);
    EXPECT_TRUE(runtime) << runtime.error().Text();
    if (!runtime) return nullptr;
    auto signedIn = local(**runtime, "POST", "/api/v1/auth/login", user.Marshal());
    EXPECT_EQ(signedIn.Code, 200) << signedIn.Body;
    return std::move(*runtime);
  }

  // The workstation program under a virtual display, in a process group of its own, on the paired
  // installation of this test's HOME.
  void startWindow() {
    const std::string log = dir_ + "/ws/window.log";
    window_pid_ = ::fork();
    ASSERT_GE(window_pid_, 0);
    if (window_pid_ == 0) {
      ::setpgid(0, 0);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::setenv("VELTRANO_SENTRY_ENABLED", "false", 1);
      ::setenv("NO_AT_BRIDGE", "1", 1);
      const char* argv[] = {"xvfb-run", "-a", VT_DESKTOP_PROGRAM, nullptr};
      ::execvp(argv[0], const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::setpgid(window_pid_, window_pid_);
  }
  std::string windowLog() const {
    std::ifstream in(dir_ + "/ws/window.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The workstation program's own process id inside the group, or -1.
  pid_t windowProgram() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      if (::getpgid(pid) != window_pid_) continue;
      std::error_code linkErr;
      if (fs::read_symlink(e.path() / "exe", linkErr) == fs::path(VT_DESKTOP_PROGRAM)) return pid;
    }
    return -1;
  }
  // Ends what startWindow started, by its process group, also after a failed assertion.
  void stopWindow() {
    if (window_pid_ <= 0) return;
    ::kill(-window_pid_, SIGKILL);
    int status = 0;
    (void)::waitpid(window_pid_, &status, 0);
    window_pid_ = -1;
  }

  // The documents the IPP printer received.
  static std::size_t printedDocuments(std::vector<std::string>* types = nullptr) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(std::getenv("VT_IPP_SPOOL"), ec)) {
      if (!e.is_regular_file()) continue;
      ++n;
      if (types) {
        std::ifstream in(e.path(), std::ios::binary);
        std::string head(5, '\0');
        in.read(head.data(), 5);
        types->push_back(head);
      }
    }
    return n;
  }
  std::string accountCalls() const {
    std::string out = "\naccount service:";
    for (const auto& r : accounts_.Requests()) out += " " + r.path;
    return out;
  }
  std::vector<seenRequest> seen() const { return recorder_ ? recorder_->seen() : std::vector<seenRequest>{}; }

  // What the partner platform was asked, for a failure's message.
  std::string partnerCalls() const {
    std::string out = "\npartner:";
    for (const auto& r : partner_.Requests()) out += " " + r.Method + " " + r.RequestURI;
    return out;
  }

  fake::FakeService accounts_{std::string(kInstance), kInstanceSecret};
  std::string addr_;
  // Settings of the installed server over the fixture's own.
  std::map<std::string, std::string> serverSettings_;
  std::optional<Config> cfg_;
  std::shared_ptr<store::Store> store_;
  std::unique_ptr<NativeServer> server_;
  std::shared_ptr<http::Handler> window_;
  std::shared_ptr<recording> recorder_;
  std::string adminCookie_;
  CancelFunc cancelServe_;
  bool served_ = false;
  std::thread serving_;
  Error serveErr_;
  scopedEnv env_;
  shoptest::StandIn partner_;
  std::unique_ptr<devicetest::PrivateCups> cups_;
  pid_t window_pid_ = -1;
};

}  // namespace veltrano::app::e2e
