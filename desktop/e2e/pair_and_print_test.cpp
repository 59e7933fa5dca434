// A workstation pairs with the server's composition through its installation pages, signs in through
// its device account, reads the orders through the gate, sets its label printer, prints a label on a real
// IPP printer, is refused once the administrator revoked it, and the workstation program starts on the
// paired installation: the server (composition, network runtime, TLS listener), the account service
// (loopback fake) and the workstation (installation handler, sealed records, runtime handler) in this
// process over PostgreSQL and real TLS; the program as a child under a virtual display.
// Runs inside desktop/e2e/e2e-fixture.sh (network namespace, IPP printer, private cluster).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/format.h"
#include "base/http/client.h"
#include "base/json/value.h"
#include "base/net/url.h"
#include "devices/devicetest/cups.h"
#include "devices/printer/raster.h"
#include "server/app/compose/composition.h"
#include "server/app/desktop_continuation.h"
#include "server/app/native_config.h"
#include "server/app/native_database.h"
#include "server/app/native_file_bridges.h"
#include "server/app/native_firstlaunch.h"
#include "server/app/native_install.h"
#include "server/app/native_manifest.h"
#include "server/app/native_pghome_test.h"
#include "server/app/native_schema_fixture_test.h"
#include "server/app/native_server.h"
#include "server/app/native_store.h"
#include "server/app/setup_network_routes.h"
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

namespace veltrano::app {
namespace {

namespace fs = std::filesystem;
namespace fake = accountservice::accountservicetest;
const std::string kKey(32, 'k');
constexpr std::string_view kInstance = "ws-e2e-1";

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

// The partner's order 1001 of one line, confirmed and paid, as its order list and its detail carry it.
constexpr std::string_view kOrderNumber = "1001";
constexpr std::string_view kOrderStatus = "confirmed";
const std::string kOrder = R"({"pharmacyId":17,"orderNumber":"1001","id":"ord-1001","createdAt":"2026-12-01T09:30:00Z",
  "reservationStatus":"confirmed","paymentStatus":"paid","prescriptionStatus":"received","deliveryType":"shipping",
  "amount":"95.00","customer":{"firstName":"Erika","lastName":"Mustermann","city":"Kiel","phone":"0431 1"},
  "deliveryAddress":{"firstName":"Erika","lastName":"Mustermann","street":"Hafenstr. 1","postalCode":"24103",
    "city":"Kiel","country":"DE","phoneNumber":"0431 2"},
  "items":[{"name":"Blüte A","type":"flower","amount":"10","pricePerGram":9.5,"slug":"bluete-a"}]})";

// The partner platform of the pharmacy: its own pharmacy on the stand-in's host and the one order; every
// list of another status, page or kind is empty.
shoptest::Answer partnerAnswer(const shoptest::Seen& s) {
  auto data = [](const std::string& d) { return shoptest::Answer{200, R"({"data":)" + d + "}", {}}; };
  auto u = net::ParseRequestURI(s.RequestURI);
  if (!u) return shoptest::Answer{400, "{}", {}};
  const std::string path = u->Path;
  const net::Values q = u->Query();
  if (path == "/api/v1/partner/pharmacies")
    return data(R"({"pharmacies":[{"id":17,"name":"Stern-Apotheke","domain":"127.0.0.1"}]})");
  if (path == "/api/v1/orders") {
    const std::string page = q.Get("page").empty() ? "1" : q.Get("page");
    const std::string status = q.Get("reservationStatus");
    // The order was created and last changed on 2026-12-01: no span or change list after that holds it.
    const time::Time created = time::Date(2026, 12, 1, 9, 30, 0);
    auto after = [&](const char* key) {
      auto t = time::ParseRFC3339(q.Get(key));
      return !q.Get(key).empty() && t && t->After(created);
    };
    auto notAfter = [&](const char* key) {
      auto t = time::ParseRFC3339(q.Get(key));
      return !q.Get(key).empty() && t && !t->After(created);
    };
    const bool ours = page == "1" && (status.empty() || status == kOrderStatus) && !after("createdFrom") &&
                      !notAfter("createdTo") && !after("updatedSince");
    return data(Sprintf(R"({"orders":[%s],"meta":{"pagination":{"page":%s,"pageSize":50,"pageCount":1,"total":%d}}})",
                        ours ? kOrder : std::string(), page, ours ? 1 : 0));
  }
  if (path == "/api/v1/orders/" + std::string(kOrderNumber)) return data(R"({"order":)" + kOrder + "}");
  if (path == "/api/v1/orders/batch" && s.Method == "POST") {
    auto asked = json::Parse(s.Body);
    if (!asked || !asked->Find("orderNumbers")) return shoptest::Answer{400, "{}", {}};
    std::string entries;
    for (const json::Value& n : asked->Find("orderNumbers")->Items()) {
      entries += (entries.empty() ? "" : ",") + Sprintf(R"({"orderNumber":%q,"order":%s})", n.Text(),
                                                        n.Text() == kOrderNumber ? kOrder : std::string("null"));
    }
    return data(R"({"orders":[)" + entries + "]}");
  }
  if (path == "/api/v1/partner/prescriptions")
    return data(R"({"prescriptions":[],"meta":{"pagination":{"page":1,"pageSize":50,"pageCount":1,"total":0}}})");
  if (path == "/api/v1/partner/inventory")
    return data(R"({"pharmacyId":17,"stockTracked":false,"generatedAt":"2026-12-01T09:00:00Z","items":[]})");
  return shoptest::Answer{404, "{}", {}};
}

std::string errorCode(std::string_view body) {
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

class PairAndPrint : public NativeSchemaTest {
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
    if (served_) {
      cancelServe_();
      if (serving_.joinable()) serving_.join();
    }
    server_.reset();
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
    auto c = configFromRuntimeProfile(testing::Fixed({{"VELTRANO_DEPLOYMENT", "server"},
                                                      {"VELTRANO_DATA_DIR", dir_ + "/server/data"},
                                                      {"VELTRANO_LOG_DIR", dir_ + "/server/logs"},
                                                      {"VELTRANO_DB_MAX_OPEN_CONNS", "8"},
                                                      {"VELTRANO_SHOP_MODE", "simulated"},
                                                      {"VELTRANO_BOOTSTRAP_DIR", dir_ + "/server"}}),
                                      kKey, p);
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

  void startServer() {
    addr_ = testing::freeLoopbackAddr();
    Config cfg = installedServer();
    auto st = openStore(cfg);
    ASSERT_TRUE(st) << st.error().Text();
    store_ = *st;
    seedInstallation(*store_);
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

  // The installation pages of the workstation, with the instance the account service knows it by.
  std::shared_ptr<nativeInstallationContinuation> installationPages() {
    InstalledSettingsLoader load = [](std::string_view kind) { return loadInstalledSettings(kind); };
    nativePairingController controller;
    controller.load = load;
    controller.open = DefaultOpenVault();
    controller.now = [] { return time::Now(); };
    controller.entropy = rand::SystemSource();
    controller.instanceAuthority = [this](const Context&,
                                          std::string_view) -> std::optional<nativeInstanceCredentials> {
      return nativeInstanceCredentials{std::string(kInstance), bootstrap::SecretText(accounts_.SecretText())};
    };
    auto routes =
        std::make_shared<nativePairingRoutes>(std::make_shared<nativePairingControllerSteps>(std::move(controller)));
    auto assets = httpapi::DesktopStaticHandler(webdist::Bundle());
    EXPECT_TRUE(assets) << assets.error().Text();
    if (!assets) return nullptr;
    auto pages = newNativeInstallationHandlerWithNetwork("desktop", load, DefaultOpenVault(), std::move(*assets),
                                                         std::move(routes), defaultNativeServerSetup(),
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
  std::size_t exchanges() const {
    std::size_t n = 0;
    for (const seenRequest& r : seen()) n += r.path == "/api/v1/print/local";
    return n;
  }
  void printLabelOnce(http::Handler& runtime) {
    const std::string body = R"({"doctype":"label","orderNumber":")" + std::string(kOrderNumber) + R"("})";
    auto printed = local(runtime, "POST", "/api/v1/print/documents?print=1", body);
    ASSERT_EQ(printed.Code, 200) << printed.Body << partnerCalls();
    auto view = json::Parse(printed.Body);
    ASSERT_TRUE(view);
    const bool done = view->Find("printed") && view->Find("printed")->AsBool();
    const bool pending = view->Find("pending") && view->Find("pending")->AsBool();
    EXPECT_TRUE(done || pending) << printed.Body;
    // A pending job reaches the printer through the scheduler a little later.
    for (int i = 0; i < 500 && printedDocuments() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::vector<std::string> types;
    EXPECT_EQ(printedDocuments(&types), 1u);
    // The label's PDF as the queue takes it: the document itself or painted into PWG raster.
    for (const std::string& t : types) EXPECT_TRUE(t == "%PDF-" || t.starts_with("RaS2")) << t;
    // The same request within 8 s: the same view from the finished flow, nothing sent, nothing printed.
    const std::size_t before = exchanges();
    auto again = local(runtime, "POST", "/api/v1/print/documents?print=1", body);
    EXPECT_EQ(again.Code, 200) << again.Body;
    EXPECT_EQ(again.Body, printed.Body);
    EXPECT_EQ(exchanges(), before);
    EXPECT_EQ(printedDocuments(), 1u);
    auto log = local(runtime, "GET", "/api/v1/print/log");
    ASSERT_EQ(log.Code, 200) << log.Body;
    auto entries = json::Parse(log.Body);
    ASSERT_TRUE(entries && entries->Find("entries"));
    std::size_t forOrder = 0;
    for (const json::Value& e : entries->Find("entries")->Items())
      forOrder += e.Find("orderNumber") && e.Find("orderNumber")->Text() == kOrderNumber;
    EXPECT_EQ(forOrder, 1u) << log.Body;
  }

  // The account service's requests, for a failure's message.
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

  fake::FakeService accounts_{std::string(kInstance), std::string(32, 'w')};
  std::string addr_;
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

TEST_F(PairAndPrint, FromPairingToThePrintedLabelTheRevocationAndTheProgram) {
  partner_.Serve(partnerAnswer);
  startServer();
  ASSERT_FALSE(HasFatalFailure());
  administratorSignsIn();
  ASSERT_FALSE(HasFatalFailure());
  workstationHome();
  ASSERT_FALSE(HasFatalFailure());

  // A. Pairing through the installation pages; the connection file passes through the setup file bridge.
  const std::string connectionPath = exportConnectionFile();
  auto connection = readSetupFile(connectionPath);
  ASSERT_TRUE(connection) << connection.error().Text();
  auto pages = installationPages();
  ASSERT_NE(pages, nullptr);
  json::Value begin = json::Value::Object();
  begin.Set("serverConnection", json::Value::String(*connection));
  begin.Set("deviceName", json::Value::String("Kasse 1"));
  json::Value user = json::Value::Object();
  user.Set("email", json::Value::String(fake::Anna().email));
  user.Set("password", json::Value::String(fake::Anna().password));
  begin.Set("user", user);
  auto begun = local(*pages, "POST", "/api/v1/installation/network/begin", begin.Marshal());
  ASSERT_EQ(begun.Code, 200) << begun.Body << accountCalls();
  auto begunBody = json::Parse(begun.Body);
  ASSERT_TRUE(begunBody);
  EXPECT_EQ(begunBody->Find("phase")->Text(), "pending") << begun.Body;
  ASSERT_NE(begunBody->Find("candidate"), nullptr) << begun.Body;
  EXPECT_EQ(begunBody->Find("candidate")->Find("instanceId")->Text(), kInstance) << begun.Body;
  const std::string candidate = begunBody->Find("candidate")->Find("id")->Text();

  auto listed = window("GET", "/api/v1/server-management/pairing-candidates");
  ASSERT_EQ(listed.Code, 200) << listed.Body;
  EXPECT_NE(listed.Body.find(candidate), std::string::npos) << listed.Body;
  json::Value approval = json::Value::Object();
  approval.Set("id", json::Value::String(candidate));
  auto approved = window("POST", "/api/v1/server-management/pairing-approval", approval.Marshal());
  ASSERT_EQ(approved.Code, 204) << approved.Body;

  auto polled = local(*pages, "POST", "/api/v1/installation/network/poll", "{}");
  ASSERT_EQ(polled.Code, 200) << polled.Body;
  EXPECT_NE(polled.Body.find("\"approved\":true"), std::string::npos) << polled.Body;
  json::Value redeem = json::Value::Object();
  redeem.Set("user", user);
  auto redeemed = local(*pages, "POST", "/api/v1/installation/network/redeem", redeem.Marshal());
  ASSERT_EQ(redeemed.Code, 200) << redeemed.Body;
  EXPECT_EQ(json::Parse(redeemed.Body)->Find("phase")->Text(), "restart-required") << redeemed.Body;

  auto registry = networkpairing::Registry::New(
      store_, [] { return time::Now(); }, rand::SystemSource());
  ASSERT_TRUE(registry) << registry.error().Text();
  const tenant::ID pharmacy = tenant::Parse("apo-1").value();
  auto devices = (*registry)->List(Context(), pharmacy);
  ASSERT_TRUE(devices) << devices.error().Text();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ(devices->front().InstanceID, kInstance);
  const std::string deviceID = devices->front().ID;
  bool signedInForInstance = false;
  for (const auto& r : accounts_.Requests()) {
    if (r.body.find(std::string(kInstance)) != std::string::npos || r.header.Get("X-Veltrano-Instance") == kInstance)
      signedInForInstance = true;
  }
  EXPECT_TRUE(signedInForInstance);
  pages.reset();

  // B. The runtime handler from the sealed runtime profile; the sign-in goes to the server.
  auto config = loadInstalledConfig("desktop");
  ASSERT_TRUE(config) << config.error().Text();
  Options options;
  options.Config = *config;
  auto runtime = DesktopHandler(options);
  ASSERT_TRUE(runtime) << runtime.error().Text();
  json::Value signIn = json::Value::Object();
  signIn.Set("email", json::Value::String(fake::Anna().email));
  signIn.Set("password", json::Value::String(fake::Anna().password));
  auto signedIn = local(**runtime, "POST", "/api/v1/auth/login", signIn.Marshal());
  ASSERT_EQ(signedIn.Code, 200) << signedIn.Body;
  EXPECT_EQ(signedIn.HeaderMap.Get("Set-Cookie"), "") << "the session stays in the link's jar";
  // The workstation refreshes the inbox from the partner, then reads it; both reach the server's order area
  // through the gate (the answer is checked with the print below, since both read the partner's orders).
  auto refreshed = local(**runtime, "POST", "/api/v1/orders/refresh", "{}");
  EXPECT_EQ(refreshed.Code, 200) << refreshed.Body.substr(0, 2000) << partnerCalls();
  auto orders = local(**runtime, "GET", "/api/v1/orders");
  std::string bearer;
  {
    auto all = seen();
    ASSERT_FALSE(all.empty());
    const seenRequest& last = all.back();
    EXPECT_EQ(last.path, "/api/v1/orders");
    EXPECT_FALSE(last.bearer.empty());
    EXPECT_EQ(last.version, version::Current().Version);
    EXPECT_TRUE(last.session);
    bearer = last.bearer;
  }
  EXPECT_NE(orders.Code, 401) << orders.Body;
  EXPECT_NE(errorCode(orders.Body), "internal.unavailable") << orders.Body;

  // C. The label printer of this workstation and its print profile.
  auto devicesSet = local(**runtime, "PUT", "/api/v1/devices", R"({"printer":"e2e-label"})");
  EXPECT_EQ(devicesSet.Code, 200) << devicesSet.Body;
  auto profileSet = local(**runtime, "PUT", "/api/v1/workstation/print-profile",
                          R"({"default":{"printer":"e2e-label"},"documents":{}})");
  EXPECT_EQ(profileSet.Code, 200) << profileSet.Body;
  auto profile = local(**runtime, "GET", "/api/v1/workstation/print-profile");
  EXPECT_EQ(profile.Code, 200) << profile.Body;
  EXPECT_NE(profile.Body.find("\"e2e-label\""), std::string::npos) << profile.Body;

  // D. The orders of the pharmacy hold the partner's order 1001, and its label goes through the local print
  // exchange on the IPP printer, exactly once.
  EXPECT_EQ(orders.Code, 200) << orders.Body.substr(0, 2000) << partnerCalls();
  EXPECT_NE(orders.Body.find("\"1001\""), std::string::npos) << orders.Body.substr(0, 2000) << partnerCalls();
  printLabelOnce(**runtime);

  // F. The administrator revokes the workstation; its next request is refused as unpaired.
  auto revoked = window("POST", "/api/v1/server-management/clients/" + deviceID + "/revoke", "{}");
  ASSERT_EQ(revoked.Code, 204) << revoked.Body;
  auto refused = local(**runtime, "GET", "/api/v1/orders");
  EXPECT_EQ(refused.Code, 401) << refused.Body;
  EXPECT_EQ(errorCode(refused.Body), "network.device_unpaired") << refused.Body;
  EXPECT_EQ(seen().back().bearer, bearer);

  // E. The runtime handler lets go of the installation; the workstation program starts on it and reaches
  // the server with the device's bearer.
  if (auto* closable = dynamic_cast<runtimeCloser*>(runtime->get())) {
    EXPECT_FALSE(closable->Close());
  }
  runtime->reset();
  const time::Time closed = time::Now();
  startWindow();
  ASSERT_GT(window_pid_, 0);
  bool reached = false;
  for (int i = 0; i < 600 && !reached; ++i) {
    for (const seenRequest& r : seen()) reached = reached || (r.bearer == bearer && r.at > closed);
    if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(reached) << "no request of the workstation program within 60 s; its log:\n" << windowLog();
  const pid_t program = windowProgram();
  ASSERT_GT(program, 0) << "the workstation program is not running";
  ASSERT_EQ(::kill(program, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(window_pid_, &status, 0), window_pid_);
  ::kill(-window_pid_, SIGKILL);  // the virtual display, should it outlive its script
  window_pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "; its log:\n" << windowLog();
}

}  // namespace
}  // namespace veltrano::app
