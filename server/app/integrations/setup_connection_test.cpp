/*
 * Runs the setup connection against the Postgres fixture's store and two in-memory setup records,
 * one for native and one for non-native installations. A test saves a settings document, builds
 * the connection's parts, changes the shared records or the parts, and then checks the loaded
 * settings, the shop configuration or the error code that comes back. The connection reads the
 * records through shared pointers, so a field changed after construction counts from the next
 * call. The last test needs no store: it checks which startup options take a connection away from
 * the setup.
 */
#include "server/app/integrations/setup_connection.h"

#include <gtest/gtest.h>

#include "server/app/writes/partner_egress_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/dashboardtest/dashboard.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

const tenant::ID kOther = tenant::MustParse("apotheke-fremd");
const tenant::ID kStaging = *tenant::ParseStored(servermanagement::kStagingTenant);

// The setup record of an installation that is not native.
class legacyRecord final : public setup::Repository {
 public:
  // The exact opposite of what makes Load succeed: while present is false, setup is required and
  // Load fails with "setup.incomplete".
  Result<bool> Required(const Context&) override { return !present; }
  Result<setup::Config> Load(const Context&) override {
    if (!present) return Fail(apperr::New("setup.incomplete"));
    setup::Config c;
    c.Identity.Tenant = tenant;
    c.Demo = demo;
    return c;
  }
  // Completing fails on every call, so tests change the record through its fields alone.
  Error Complete(const Context&, const setup::Config&) override { return errors::New("read only"); }
  Result<bool> Demo(const Context&) override {
    if (unreadable) return Fail(apperr::New("internal.error"));
    return demo;
  }
  bool present = true;
  bool demo = false;
  bool unreadable = false;
  tenant::ID tenant;
};

// The server-management records of a native installation.
class nativeRecords final : public servermanagement::ReadRepository {
 public:
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadBound(const Context&) override {
    servermanagement::BoundInstallation b;
    // An unbound record keeps the default tenant, so a caller has to look at the flag before it
    // uses the tenant.
    if (bound) b.Tenant = tenant;
    b.Demo = demo;
    return std::make_pair(b, bound);
  }
  Result<std::pair<servermanagement::BoundInstallation, bool>> LoadData(const Context& ctx) override {
    auto b = LoadBound(ctx);
    // Before the binding the data belongs to the staging tenant, while the flag in the pair still
    // says false. Once bound, both loads give the same answer.
    if (!bound) b->first.Tenant = kStaging;
    return b;
  }
  bool bound = false;
  bool demo = false;
  tenant::ID tenant;
};

servermanagement::Configuration stagedConfiguration() {
  servermanagement::Configuration c;
  c.Partner.APIKey = "staged-key";
  c.Partner.Interim.Host = "https://apo.example";
  c.Partner.Interim.Email = "apotheke@example.org";
  c.Partner.Interim.Password = "staged-password";
  c.Discovered.Name = "Apotheke Nord";
  c.Discovered.City = "Hamburg";
  return c;
}

class SetupConnection : public store::postgres::fixture::AppStoreTest {
 protected:
  void SetUp() override {
    AppStoreTest::SetUp();
    // The base class has to run first, since store_ and tenant_ are used below. Without a store
    // the rest is left out and settings_ stays null.
    if (!store_) return;
    settings_ = std::make_shared<repository::settings::Repository>(store_);
    legacy_->tenant = tenant_;
    native_->tenant = tenant_;
  }
  // Saves raw as the settings document of tenant_, whichever tenant the records name at the time.
  // A failed ASSERT leaves only this helper; the calling test runs on.
  void store(const std::string& raw) {
    auto doc = repository::settings::NewDocument(raw);
    ASSERT_TRUE(doc) << doc.error().Text();
    auto saved = settings_->Save(Context(), tenant_, *doc);
    ASSERT_TRUE(saved) << saved.error().Text();
  }
  // Parts of a non-native installation. The same record serves as repository and behind the
  // identity source, so one change to legacy_ reaches both. Traffic and staged stay unset; a test
  // that needs them adds them.
  setupConnectionParts legacyParts() {
    setupConnectionParts p;
    p.repo = legacy_;
    p.identity = std::make_shared<installationIdentitySource>(false, legacy_, nullptr, nullptr);
    p.settings = settings_;
    p.pinnedClient = [] { return std::make_shared<http::Client>(); };
    return p;
  }
  setupConnectionParts nativeParts() {
    setupConnectionParts p = legacyParts();
    // Without the setup repository, and with native_ alone behind the identity source, no answer
    // can come from the non-native record that legacyParts put in.
    p.repo = nullptr;
    p.identity = std::make_shared<installationIdentitySource>(true, nullptr, native_, nullptr);
    p.staged = [](const Context&) { return Result<servermanagement::Configuration>(stagedConfiguration()); };
    return p;
  }

  std::shared_ptr<repository::settings::Repository> settings_;
  std::shared_ptr<legacyRecord> legacy_ = std::make_shared<legacyRecord>();
  std::shared_ptr<nativeRecords> native_ = std::make_shared<nativeRecords>();
};

// The text of the cause wrapped in an application error. It is empty both for an error of another
// type and for an application error without a cause, so comparing with "" cannot tell the two
// apart.
std::string causeOf(const Error& err) {
  const auto* app = errors::As<apperr::Error>(err);
  return app != nullptr && app->Cause() ? app->Cause().Text() : "";
}

// Each refusing row breaks one condition of an otherwise loadable setup, and the last row breaks
// none. The code alone cannot separate the rows with "internal.unavailable", so three of them also
// name the cause they expect.
TEST_F(SetupConnection, LoadSettingsRefusesInTheOrderOfItsChecks) {
  store(R"({"zerediva":{"source":"partner-api","partnerApiKey":"k"},"interim":{"url":"https://apo.example"}})");
  struct Case {
    std::string name;
    std::function<void(setupConnectionParts&)> arrange;
    tenant::ID pharmacy;
    std::string code;  // empty: loads
    // Empty means that the cause is not compared, not that there must be none.
    std::string cause;
  };
  const std::vector<Case> cases{
      {"no identity source", [](setupConnectionParts& p) { p.identity = nullptr; }, tenant_, "internal.unavailable",
       ""},
      {"platform scope", nullptr, tenant::PlatformScope, "tenant.unknown", ""},
      {"no tenant", nullptr, tenant::ID(), "tenant.unknown", ""},
      {"staging when not native", nullptr, kStaging, "authz.forbidden", ""},
      {"no identity yet", [this](setupConnectionParts&) { legacy_->present = false; }, tenant_, "setup.incomplete", ""},
      {"identity without pharmacy", [this](setupConnectionParts&) { legacy_->tenant = tenant::ID(); }, tenant_,
       "internal.unavailable", kErrSetupNamesNoPharmacy.Text()},
      {"foreign pharmacy", nullptr, kOther, "internal.unavailable", kErrForeignPharmacy.Text()},
      {"no settings source", [](setupConnectionParts& p) { p.settings = nullptr; }, tenant_, "internal.unavailable",
       kErrNoTenantSettings.Text()},
      {"loads", nullptr, tenant_, "", ""},
  };
  for (const Case& c : cases) {
    // The arrange steps change the shared record and not just their own parts. Without this reset,
    // the row that clears present would make the following rows fail with "setup.incomplete".
    legacy_->present = true;
    legacy_->tenant = tenant_;
    setupConnectionParts parts = legacyParts();
    if (c.arrange) c.arrange(parts);
    const setupConnectionRecord connection(parts);
    auto got = connection.loadSettings(Context(), c.pharmacy);
    if (c.code.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      EXPECT_FALSE(got->demo);
      EXPECT_EQ(got->settings.Zerediva.PartnerAPIKey, "k");
      EXPECT_EQ(got->settings.Zerediva.OrderWindowDays, 30) << "merged over the defaults";
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(apperr::HasCode(got.error(), c.code)) << c.name << ": " << got.error().Text();
    if (!c.cause.empty()) {
      EXPECT_EQ(causeOf(got.error()), c.cause) << c.name;
    }
  }

  // No stored document yet: the repository's answer.
  const setupConnectionRecord connection(legacyParts());
  // The connection already exists, but it shares this record. Naming kOther as the installation's
  // pharmacy gets the request past the foreign-pharmacy check; the document above was saved for
  // tenant_, so the repository finds none for kOther.
  legacy_->tenant = kOther;
  EXPECT_TRUE(apperr::HasCode(connection.loadSettings(Context(), kOther).error(), "resource.not_found"));
}

// One connection is asked for the staging scope before and after the binding. The second answer
// differs although the object is the same, so the binding must be read on each load and not kept
// from construction.
TEST_F(SetupConnection, StagingScopeOnlyBeforeTheBinding) {
  int wipes = 0;
  setupConnectionParts parts = nativeParts();
  parts.stagedWiped = [&wipes](const std::string& buffer) {
    ++wipes;
    // An empty buffer would also pass the search below, because find_first_not_of returns npos
    // when there is nothing to search. This check makes sure that the overwritten document still
    // has its length.
    EXPECT_FALSE(buffer.empty());
    EXPECT_EQ(buffer.find_first_not_of('\0'), std::string::npos) << "the staged document is overwritten";
  };
  const setupConnectionRecord connection(parts);
  auto staged = connection.loadSettings(Context(), kStaging);
  ASSERT_TRUE(staged) << staged.error().Text();
  EXPECT_FALSE(staged->demo);
  EXPECT_EQ(staged->settings.Zerediva.Source, "partner-api");
  EXPECT_EQ(staged->settings.Zerediva.APIBase, "https://apo.example/api/v1");
  EXPECT_EQ(staged->settings.Zerediva.PartnerAPIKey, "staged-key");
  EXPECT_EQ(staged->settings.Interim.Password, "staged-password");
  EXPECT_EQ(staged->settings.Pharmacy.Name, "Apotheke Nord");
  EXPECT_EQ(wipes, 1);

  native_->bound = true;
  EXPECT_TRUE(apperr::HasCode(connection.loadSettings(Context(), kStaging).error(), "authz.forbidden"));
  // Still one: the refused load did not get as far as wiping a staged document.
  EXPECT_EQ(wipes, 1);
}

TEST_F(SetupConnection, ShopConfigurationFromTheSettings) {
  // Holds values that show whether they were carried over: synchronisation is switched off, the
  // catalogue path is "/c", and the window of -5 days lies outside the permitted range, so it must
  // come out as 30.
  const std::string demoSource =
      R"({"zerediva":{"source":"demo","syncEnabled":false,"apiBase":"https://apo.example/api/v1",)"
      R"("partnerApiKey":"k","catalogPath":"/c","orderWindowDays":-5}})";
  struct Case {
    std::string name;
    bool native;
    bool demo;
    std::string code;  // empty: a configuration
    shop::Mode forced;
  };
  const std::vector<Case> cases{
      {"demonstration", false, true, "", shop::Mode::kSimulated},
      {"native with source demo", true, false, "internal.unavailable", shop::Mode::kNone},
      {"not native with source demo", false, false, "", shop::Mode::kSimulated},
  };
  store(demoSource);
  // An unbound native record names either no tenant or the staging one, so the native row could
  // not be answered for tenant_.
  native_->bound = true;
  for (const Case& c : cases) {
    legacy_->demo = c.demo;
    native_->demo = c.demo;
    const setupConnectionRecord connection(c.native ? nativeParts() : legacyParts());
    auto cfg = connection.Shop(Context(), tenant_);
    if (!c.code.empty()) {
      ASSERT_FALSE(cfg) << c.name;
      EXPECT_TRUE(apperr::HasCode(cfg.error(), c.code)) << c.name;
      EXPECT_EQ(causeOf(cfg.error()), "") << c.name;
      continue;
    }
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().Text();
    EXPECT_EQ(cfg->Forced, c.forced) << c.name;
    EXPECT_TRUE(cfg->HTTP.has_value()) << c.name;
    // The stored document has a base URL and disables synchronisation, yet a demonstration shows
    // neither. Its configuration is therefore not filled from the settings, and only the forced
    // mode and the HTTP client are present.
    if (c.demo) {
      EXPECT_EQ(cfg->BaseURL, "") << "a demonstration sets nothing else";
      EXPECT_FALSE(cfg->SyncDisabled);
    } else {
      EXPECT_TRUE(cfg->SyncDisabled);
      EXPECT_EQ(cfg->BaseURL, "https://apo.example/api/v1");
      EXPECT_EQ(cfg->APIKey, "k");
      EXPECT_EQ(cfg->CatalogPath, "/c");
      // The settings merge already replaces a window outside 1..365 by its default.
      EXPECT_EQ(cfg->OrderHistory.Days(), 30);
    }
  }

  // For a demonstration the credentials arrive as a success with empty fields, not as an error, so
  // a caller cannot take success to mean that a host is set.
  legacy_->demo = true;
  auto credentials = setupConnectionRecord(legacyParts()).TelemedicineCredentials(Context(), tenant_);
  ASSERT_TRUE(credentials) << credentials.error().Text();
  EXPECT_EQ(credentials->Host, "");
  EXPECT_EQ(credentials->Password, "");
}

// A load of a stored setup registers the site credential with the partner traffic: requests to the
// dashboard host carry it, until a load with an emptied site user drops it.
TEST_F(SetupConnection, LoadRegistersTheSiteCredential) {
  telemedicine::dashboardtest::Dashboard peer;
  peer.On("/", telemedicine::dashboardtest::Reply{200});
  const std::string host = "https://" + peer.Addr();
  // The connection registers credentials with this object and the client below sends through it.
  // Both must share the one instance, or a load would have no effect on the requests.
  auto traffic = newPartnerTraffic(std::make_shared<freeEgress>(), time::SystemClock(), log::Default());
  setupConnectionParts parts = legacyParts();
  parts.traffic = traffic;
  const setupConnectionRecord connection(parts);
  auto base = std::make_shared<http::Client>();
  http::TransportOptions o;
  // The peer presents a certificate from its own authority; without that root the TLS handshake
  // would fail before any header could be seen.
  o.RootCAPEM = peer.CA();
  base->Transport = std::make_shared<http::CurlTransport>(std::move(o));
  auto client = traffic->client(base);

  // Sends one request and returns the Authorization header the peer received. Earlier requests are
  // forgotten first, so the last one seen belongs to this call. "none sent" keeps a request that
  // did not arrive apart from one that arrived without the header, which gives "".
  const auto sentAuthorization = [&]() -> std::string {
    peer.ForgetRequests();
    auto got = client->Get(Context(), host + "/");
    EXPECT_TRUE(got) << got.error().Text();
    const auto seen = peer.Requests();
    return seen.empty() ? "none sent" : seen.back().Header.Get("Authorization");
  };
  store(R"({"interim":{"url":")" + host + R"(","siteUser":"site","sitePassword":"pass"}})");
  ASSERT_TRUE(connection.load(Context(), tenant_));
  // The client was made before the load, so a registration also takes effect for clients that
  // already exist.
  EXPECT_EQ(sentAuthorization(), "Basic c2l0ZTpwYXNz");

  auto doc = settings_->Load(Context(), tenant_);
  ASSERT_TRUE(doc);
  // The password stays in the document, so the empty user alone is what makes the load drop the
  // credential.
  auto emptied = doc->With(R"({"interim":{"url":")" + host + R"(","siteUser":"","sitePassword":"pass"}})");
  ASSERT_TRUE(emptied);
  ASSERT_TRUE(settings_->Save(Context(), tenant_, *emptied));
  ASSERT_TRUE(connection.load(Context(), tenant_));
  EXPECT_EQ(sentAuthorization(), "");
  EXPECT_EQ(connection.siteCredential(Context()).user, "");

  // A demonstration registers nothing.
  legacy_->demo = true;
  // The document holds a full credential again, while the previous load left none in use. A header
  // seen after this could only come from the load under the demonstration flag.
  ASSERT_TRUE(
      settings_->Save(Context(), tenant_,
                      *settings_->Load(Context(), tenant_)
                           ->With(R"({"interim":{"url":")" + host + R"(","siteUser":"site","sitePassword":"pass"}})")));
  ASSERT_TRUE(connection.load(Context(), tenant_));
  EXPECT_EQ(sentAuthorization(), "");
  EXPECT_FALSE(connection.siteCredential(Context()).found);
}

TEST(StartupOverrides, DecideWhoOwnsTheConnections) {
  const tenant::ID pharmacy = tenant::MustParse("apotheke-nord");
  using shopSet = std::function<void(config::ShopConfig&)>;
  // The two results are separate: owns says whether the setup keeps the connection, valid whether
  // the options can stand as they are. A row with neither is a partial override, such as a base
  // URL without a key file. An API version alone leaves the ownership with the setup, and the
  // blanks around " simulated " do not matter.
  const struct {
    std::string name;
    shopSet set;
    tenant::ID pharmacy;
    bool owns;
    bool valid;
  } shops[] = {
      {"nothing set", [](config::ShopConfig&) {}, {}, true, true},
      {"only an API version", [](config::ShopConfig& o) { o.APIVersion = "1.11"; }, {}, true, true},
      {"only base URL", [](config::ShopConfig& o) { o.BaseURL = "https://apo.example"; }, pharmacy, false, false},
      {"simulated alone", [](config::ShopConfig& o) { o.Mode = " simulated "; }, {}, false, true},
      {"base URL, key file, pharmacy",
       [](config::ShopConfig& o) {
         o.BaseURL = "https://apo.example";
         o.APIKeyFile = "/k";
       },
       pharmacy, false, true},
      {"base URL and key file without pharmacy",
       [](config::ShopConfig& o) {
         o.BaseURL = "https://apo.example";
         o.APIKeyFile = "/k";
       },
       {},
       false,
       false},
      {"disabled", [](config::ShopConfig& o) { o.Disabled = true; }, pharmacy, false, false},
  };
  for (const auto& c : shops) {
    config::ShopConfig options;
    c.set(options);
    EXPECT_EQ(setupOwnsShop(options), c.owns) << c.name;
    const Error err = validateSetupShopOverride(c.pharmacy, options);
    // An Error converts to true when it holds one, so !err means that the options were accepted.
    EXPECT_EQ(!err, c.valid) << c.name;
    if (err) {
      EXPECT_EQ(err.Text(),
                "app: partial shop startup override; use the verified setup connection, explicit simulated mode, or "
                "base URL, key file and pharmacy together");
    }
  }
  using telemedicineSet = std::function<void(config::TelemedicineConfig&)>;
  // The same two results for telemedicine. A dry-run option alone does not count as an override,
  // and "off" is complete without host or login. The pharmacy passed below is the same for all
  // rows, so the missing password file is the only gap in the refused one.
  const struct {
    std::string name;
    telemedicineSet set;
    bool owns;
    bool valid;
  } telemedicine[] = {
      {"nothing set", [](config::TelemedicineConfig& o) { o.DashboardDryRun = "true"; }, true, true},
      {"off alone", [](config::TelemedicineConfig& o) { o.Provider = "off"; }, false, true},
      {"interim without password file",
       [](config::TelemedicineConfig& o) {
         o.Provider = "zerediva-interim";
         o.Host = "https://apo.example";
         o.Email = "a@example.org";
       },
       false, false},
      {"interim complete",
       [](config::TelemedicineConfig& o) {
         o.Provider = "zerediva-interim";
         o.Host = "https://apo.example";
         o.Email = "a@example.org";
         o.PasswordFile = "/p";
       },
       false, true},
  };
  for (const auto& c : telemedicine) {
    config::TelemedicineConfig options;
    c.set(options);
    EXPECT_EQ(setupOwnsTelemedicine(options), c.owns) << c.name;
    const Error err = validateSetupTelemedicineOverride(pharmacy, options);
    EXPECT_EQ(!err, c.valid) << c.name;
    if (err) {
      EXPECT_EQ(err.Text(),
                "app: partial telemedicine startup override; use the verified setup connection, explicit simulator, "
                "or provider, host, email, password file and pharmacy together");
    }
  }
}

}  // namespace
}  // namespace veltrano::app
