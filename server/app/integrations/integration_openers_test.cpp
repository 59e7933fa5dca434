/*
 * Tests the openers at two levels. The step tests put a bare record, settings and inputs into a
 * stepFixture, run one opener and check which fields of the record it filled, or the exact error
 * text. Their doubles bind no shop and read no setup from storage, so a result depends only on the
 * settings of the case. The DemonstrationOpening tests run the whole production sequence over a
 * PostgreSQL store and are skipped without one.
 */
#include "server/app/integrations/integration_openers.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/app/common/secrets.h"
#include "server/app/common/session_parts.h"
#include "server/app/common/testlog_test.h"
#include "server/app/integrations/setup_prescriptions.h"
#include "server/app/integrations/telemedicine_opening.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/shop/surfaces.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

const tenant::ID kPharmacy = tenant::MustParse("apotheke-am-markt");

// Gives the 32 bytes 1 to 32, the same at each call, so keys derived from it in different places
// of a test agree.
std::string masterKey() {
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(i + 1));
  return s;
}

// Returns one instant at every call, so no result can depend on when the test runs.
class fixedClock final : public time::Clock {
 public:
  time::Time Now() const override { return time::Time::FromUnix(1767225600); }
};

// A pool that binds nothing; enough for the openers that only ask whether there is one.
class unboundPool final : public shopPool {
 public:
  // Counts the attempts to bind, so a test can prove that the shop was never asked.
  int binds = 0;
  Result<bool> testMode(const Context&, const tenant::ID&) override { return false; }
  Result<std::shared_ptr<shop::Adapters>> boundAdapters(const Context&, const tenant::ID&) override {
    ++binds;
    // The code inside this error is what tests look for to show that a bind failure came through
    // the layers above unchanged.
    return Fail(apperr::New("internal.unavailable").Wrap(errors::New("unboundPool: nothing bound")));
  }
  void Close() override {}
};

// A setup record that binds its pharmacy and marks it a demonstration or not.
class boundSetup final : public setup::Repository {
 public:
  // The same pharmacy and flag answer every read, so the identity and the setup connection cannot
  // disagree in a test. Complete fails, so an opener that tried to write the setup would show up.
  boundSetup(tenant::ID pharmacy, bool demo) : pharmacy_(std::move(pharmacy)), demo_(demo) {}
  Result<bool> Required(const Context&) override { return false; }
  Result<setup::Config> Load(const Context&) override {
    // Only the tenant and the demo flag are filled; shop and telemedicine details keep their
    // defaults.
    setup::Config c;
    c.Identity.Tenant = pharmacy_;
    c.Demo = demo_;
    return c;
  }
  Error Complete(const Context&, const setup::Config&) override { return errors::New("boundSetup: read only"); }
  Result<bool> Demo(const Context&) override { return demo_; }

 private:
  tenant::ID pharmacy_;
  bool demo_;
};

// Holds the least an opener needs: a clock, a zone, the pharmacy and a transport. Shop pool,
// setup, identity and logger stay unset, so a test adds just those its case is about.
struct stepFixture {
  integrationInputs in;
  config::Integrations settings;
  integrations rec;
  // Stands for the decision that the setup record owns telemedicine, which the opener receives
  // ready-made and does not work out itself.
  bool ownsTelemedicine = false;

  stepFixture() {
    in.clock = std::make_shared<fixedClock>();
    in.zone = time::Zone::UTC();
    rec.pharmacy = kPharmacy;
    rec.transport = transport::Transport::New();
  }
  // Call it after the case has arranged settings and inputs, as each test here does right at the
  // opener call.
  integrationOpening opening() const { return integrationOpening{settings, in, false, ownsTelemedicine, nullptr}; }
};

std::vector<prescriptions::Prescription> inboxOf(const integrations& rec) {
  // A missing inbox and a failed listing both give an empty list, but the failure is also recorded
  // as a test failure, so it cannot pass for an empty inbox.
  if (!rec.inbox) return {};
  auto rows = rec.inbox->List(Context::Background(), kPharmacy);
  EXPECT_TRUE(rows) << rows.error().Text();
  return rows ? *rows : std::vector<prescriptions::Prescription>{};
}

// Secret files need a directory closed to others, and mkdtemp creates one that only its owner can
// enter. The destructor removes it with everything written into it.
class ownerOnlyDir {
 public:
  ownerOnlyDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-openers-XXXXXX").string();
    // mkdtemp replaces the X characters in tmpl itself, so it needs a writable buffer and not a
    // literal.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ownerOnlyDir() { std::filesystem::remove_all(path_); }
  std::string write(const std::string& name, const std::string& content) const {
    const std::string p = (path_ / name).string();
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the path is returned. Writing the same name again replaces the old content.
    std::ofstream(p) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

TEST(OpenTelemedicine, WhoOwnsTheConnectionAndWhichProvider) {
  struct Case {
    std::string name;
    std::function<void(stepFixture&)> arrange;
    std::string error;
    std::string provider;
    bool lists = false;  // the inbox lists the demonstration prescriptions
  };
  // A blank provider follows the shop: partner-api gives "off", a simulated shop gives the
  // simulator. The name is trimmed but its case is kept, so " Simulator " is refused as
  // "Simulator".
  const std::vector<Case> cases = {
      {"blank beside a partner-api shop", [](stepFixture& f) { f.rec.shopMode = shop::Mode::kPartnerAPI; }, "", "off",
       false},
      {"blank beside a simulated shop", [](stepFixture& f) { f.rec.shopMode = shop::Mode::kSimulated; }, "",
       "simulator", true},
      {"a capital and blanks", [](stepFixture& f) { f.settings.Telemedicine.Provider = " Simulator "; },
       R"(VELTRANO_TELEMEDICINE_PROVIDER: telemedicine: unknown provider: "Simulator")", "", false},
      {"the dashboard from the environment",
       [](stepFixture& f) {
         f.settings.Telemedicine.Provider = "zerediva-interim";
         f.settings.Telemedicine.Host = "https://dashboard.example";
       },
       "", "zerediva-interim", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stepFixture f;
    c.arrange(f);
    Error err = openTelemedicine(Context::Background(), f.rec, f.opening());
    if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.error);
      // A refused provider must leave no inbox behind in the record.
      EXPECT_FALSE(f.rec.inbox);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(f.rec.provider, c.provider);
    EXPECT_EQ(f.rec.dashboardPrescriptions, c.provider == "zerediva-interim");
    ASSERT_TRUE(f.rec.inbox);
    // The inbox must use the record's own lease; a second one would not exclude work done under
    // the first.
    EXPECT_EQ(f.rec.inbox->Lease, f.rec.rxLease);
    EXPECT_TRUE(f.rec.leases);
    EXPECT_FALSE(f.rec.inbox->Writer) << "no write queue";
    EXPECT_FALSE(f.rec.inbox->Stock) << "no shop pool";
    // The dashboard row is left out because listing it would ask the configured host. For "off"
    // the list must be empty, for the simulator it must not.
    if (c.provider != "zerediva-interim") EXPECT_EQ(!inboxOf(f.rec).empty(), c.lists);
    // The start-up login answers only its owner.
    ASSERT_TRUE(f.rec.rxCredentials);
    EXPECT_TRUE(f.rec.rxCredentials->TelemedicineCredentials(Context::Background(), kPharmacy));
  }
}

TEST(OpenTelemedicine, TheSetupRecordOwnsItOnANativeServerOrWithTheFourSettingsBlank) {
  struct Case {
    std::string name;
    bool native;
    bool owns;  // the four start-up settings are blank
    std::string host;
    std::string provider;
  };
  // A native server uses the setup record even with a host set. Elsewhere the record takes over
  // only when the four settings are blank. In the last row the environment owns the connection,
  // and its blank provider becomes the simulator.
  for (const Case& c : std::vector<Case>{
           {"native with a host set", true, false, "https://dashboard.example", "zerediva-interim"},
           {"a setup record, the four settings blank", false, true, "", "zerediva-interim"},
           {"a setup record and a host in the environment", false, false, "https://dashboard.example", "simulator"}}) {
    SCOPED_TRACE(c.name);
    stepFixture f;
    // One repository serves both the identity and the connection below, so they speak for the same
    // pharmacy.
    f.in.setup = std::make_shared<boundSetup>(kPharmacy, false);
    f.rec.identity = std::make_shared<installationIdentitySource>(c.native, f.in.setup, nullptr, nullptr);
    setupConnectionParts parts;
    parts.repo = f.in.setup;
    parts.identity = f.rec.identity;
    f.rec.setup = std::make_shared<setupConnectionRecord>(std::move(parts));
    f.rec.sourceKey = *sourceKeyOf(masterKey());
    f.settings.Telemedicine.Host = c.host;
    f.ownsTelemedicine = c.owns;
    Error err = openTelemedicine(Context::Background(), f.rec, f.opening());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(f.rec.provider, c.provider);
    // The provider name alone cannot prove the case, since a dashboard opened from the environment
    // has the same name. The type of the source shows that the setup record is behind it.
    EXPECT_EQ(dynamic_cast<const setupPrescriptionSource*>(f.rec.rxSource.get()) != nullptr,
              c.provider == "zerediva-interim");
  }
}

TEST(OpenTelemedicine, SaysOnceWhichSettingWouldNameTheAPOMAPSite) {
  struct Case {
    std::string name, provider, apomap;
    std::size_t said;
  };
  for (const Case& c : std::vector<Case>{{"the dashboard without the site", "zerediva-interim", "", 1},
                                         {"the dashboard with the site", "zerediva-interim", "track.apomap.example", 0},
                                         {"no dashboard renders mails", "simulator", "", 0}}) {
    SCOPED_TRACE(c.name);
    stepFixture f;
    // The recorder is shared with the logger, so its messages can be read once the opener has
    // returned.
    auto recorder = std::make_shared<Recorder>();
    log::Logger logger(recorder);
    f.in.logger = &logger;
    f.settings.Telemedicine.Provider = c.provider;
    f.settings.Telemedicine.APOMAPTrackingHost = c.apomap;
    // The missing site is only worth a message: the opening must still succeed in each row.
    ASSERT_FALSE(openTelemedicine(Context::Background(), f.rec, f.opening()));
    std::size_t said = 0;
    for (const log::Record& r : recorder->records) {
      // Each message that names the setting adds one, so a repeated notice would give 2 and fail
      // the first row.
      said += r.message.find("VELTRANO_TRACKING_APOMAP_HOST") != std::string::npos;
    }
    EXPECT_EQ(said, c.said);
  }
  // An unset host falls back to a built-in one, here for DHL, while a configured host is used as
  // given.
  EXPECT_EQ(mailHostsOf(config::TelemedicineConfig{}).DHLTracking, "www.dhl.de");
  config::TelemedicineConfig set;
  set.GOTrackingHost = "go.mirror.example";
  set.APOMAPTrackingHost = "track.apomap.example";
  EXPECT_EQ(mailHostsOf(set).GOTracking, "go.mirror.example");
  EXPECT_EQ(mailHostsOf(set).APOMAPTracking, "track.apomap.example");
}

TEST(OpenTelemedicine, ThePasswordFile) {
  ownerOnlyDir dir;
  stepFixture f;
  // A file of blanks counts as empty. Accepting it would start the server with a blank password
  // and only fail at the first login.
  f.settings.Telemedicine.PasswordFile = dir.write("password", " \n");
  Error err = openTelemedicine(Context::Background(), f.rec, f.opening());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "VELTRANO_TELEMEDICINE_PASSWORD_FILE: the file is empty");

  // The same file and fixture are used again, so this also shows that a failed opening does not
  // block a later one. The line end is not part of the password: "geheim\n" is read as "geheim".
  f.settings.Telemedicine.PasswordFile = dir.write("password", "geheim\n");
  ASSERT_FALSE(openTelemedicine(Context::Background(), f.rec, f.opening()));
  auto login = f.rec.rxCredentials->TelemedicineCredentials(Context::Background(), kPharmacy);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->Password, "geheim");
}

TEST(OpenTelemedicine, ThePrescriptionHistoryWindow) {
  // Static because the pool inputs carry only a pointer to the surfaces, which therefore must
  // outlive each pool.
  static const shop::AdapterSurfaces surfaces;
  EXPECT_EQ(prescriptionHistoryOf(nullptr)(Context::Background(), kPharmacy).value(), 30) << "no shop pool";
  // Zero days means not configured and gives the default of 30, the same as having no pool; 90 is
  // passed through.
  for (const auto& [days, want] : std::vector<std::pair<std::int64_t, int>>{{0, 30}, {90, 90}}) {
    shopPoolInputs parts;
    parts.clock = std::make_shared<fixedClock>();
    parts.surfaces = &surfaces;
    parts.sourceKey = *sourceKeyOf(masterKey());
    shop::Config cfg;
    // Forcing the simulator lets the pool open without any partner API details.
    cfg.Forced = shop::Mode::kSimulated;
    cfg.OrderHistory.days = days;
    auto opened = newShopPool(kPharmacy, std::move(parts), std::move(cfg));
    ASSERT_FALSE(opened.err) << opened.err.Text();
    auto got = prescriptionHistoryOf(opened.pool)(Context::Background(), kPharmacy);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want) << days;
  }
}

TEST(OpenCarrier, TheKindChosenAndItsErrors) {
  struct Case {
    std::string name;
    std::string carrier;
    shop::Mode mode;
    bool demo;
    std::string kind;
    std::string error;
  };
  // Rows two and three reach "simulated" by different ways: the demo flag overrules a live shop,
  // and a simulated shop is not live. In capitals the word is still understood as the partner
  // client but gets no endpoint, since openCarrier compares it exactly, so the short error appears
  // and not the one about the shop mode.
  const std::vector<Case> cases = {
      {"blank in a live installation", "", shop::Mode::kPartnerAPI, false, "partner-api", ""},
      {"blank in a demonstration", "", shop::Mode::kPartnerAPI, true, "simulated", ""},
      {"blank beside a simulated shop", "", shop::Mode::kSimulated, false, "simulated", ""},
      {"partner-api beside a simulated shop", "partner-api", shop::Mode::kSimulated, false, "",
       "VELTRANO_CARRIER=partner-api needs the live shop, and VELTRANO_SHOP_MODE says simulated, which offers no "
       "shipment endpoint: carrier: the partner shipment client needs the shop's shipment endpoint"},
      {"partner-api in capitals", "PARTNER-API", shop::Mode::kPartnerAPI, false, "",
       "VELTRANO_CARRIER: carrier: the partner shipment client needs the shop's shipment endpoint"},
      {"an unknown word", "pigeon", shop::Mode::kPartnerAPI, false, "",
       R"(VELTRANO_CARRIER: carrier: unknown carrier connection "pigeon"; use "simulated" or "partner-api", or leave it unset)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stepFixture f;
    // A pool is present in every row, so only the mode, the demo flag and the setting decide.
    f.rec.shopPool = std::make_shared<unboundPool>();
    f.rec.shopMode = c.mode;
    f.rec.demo = c.demo;
    f.settings.Carrier = c.carrier;
    Error err = openCarrier(Context::Background(), f.rec, f.opening());
    if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Text(), c.error);
      // A failed opening must not leave a half-chosen carrier in the record.
      EXPECT_FALSE(f.rec.carrier);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(f.rec.carrier);
    EXPECT_EQ(f.rec.carrierKind, c.kind);
  }
}

// A dry run builds the live client, which builds each request and sends none.
TEST(OpenCarrier, ADryRunSendsNothing) {
  stepFixture f;
  auto pool = std::make_shared<unboundPool>();
  f.rec.shopPool = pool;
  f.rec.shopMode = shop::Mode::kPartnerAPI;
  // The carrier setting stays blank, and the live shop makes it "partner-api", so it is the real
  // client that runs dry here.
  f.settings.CarrierDryRun = true;
  ASSERT_FALSE(openCarrier(Context::Background(), f.rec, f.opening()));
  EXPECT_EQ(f.rec.carrierKind, "partner-api");
  shipping::CarrierRequest request;
  request.Order = "1001";
  request.WeightGrams = 500;
  auto label = f.rec.carrier->CreateLabel(Context::Background(), kPharmacy, request);
  ASSERT_FALSE(label);
  // The dry run ends in an error of its own and not in an invented label, so no caller can take it
  // for a shipment.
  EXPECT_TRUE(errors::Is(label.error(), carrier::kErrDryRun)) << label.error().Text();
  EXPECT_EQ(pool->binds, 0) << "the shop is never asked";
}

TEST(ShopShipments, AnUnboundShopIsARequestNeverSent) {
  shopShipments endpoint(std::make_shared<unboundPool>());
  auto got = endpoint.CreateShipment(Context::Background(), kPharmacy, "1001", "{}");
  ASSERT_FALSE(got);
  // The mark is added around the bind's error and must not hide its code.
  EXPECT_TRUE(apperr::HasCode(got.error(), "internal.unavailable")) << got.error().Text();
  // The mark is what tells a caller that trying again cannot create a second shipment.
  const auto* mark = errors::As<shop::ShipmentNotSentMark>(got.error());
  ASSERT_NE(mark, nullptr);
  EXPECT_TRUE(mark->ShipmentNotSent());
}

TEST(WirePartnerCancellation, OnlyALiveShopOutsideADryRun) {
  struct Case {
    std::string name;
    shop::Mode mode;
    std::string dryRun;
    bool wired;
    std::string error;
  };
  // The first row wires everything. The next two stop quietly, one by the switch and one by the
  // mode, and the last stops with an error although its shop is live.
  for (const Case& c : std::vector<Case>{{"live", shop::Mode::kPartnerAPI, "", true, ""},
                                         {"a dry run", shop::Mode::kPartnerAPI, "on", false, ""},
                                         {"simulated", shop::Mode::kSimulated, "", false, ""},
                                         {"an unreadable switch", shop::Mode::kPartnerAPI, "maybe", false,
                                          R"(VELTRANO_INTERIM_DRY_RUN: "maybe" is neither on nor off)"}}) {
    SCOPED_TRACE(c.name);
    stepFixture f;
    f.rec.shopPool = std::make_shared<unboundPool>();
    f.rec.shopMode = c.mode;
    f.settings.Telemedicine.DashboardDryRun = c.dryRun;
    Error err = wirePartnerCancellation(Context::Background(), f.rec, f.opening());
    // An Error that holds nothing has an empty text, so this one check covers both success and
    // failure.
    EXPECT_EQ(err.Text(), c.error);
    // The three fields are set together or not at all; a canceller without its mutations would be
    // half wired.
    EXPECT_EQ(f.rec.partnerCancel != nullptr, c.wired);
    EXPECT_EQ(f.rec.cancel != nullptr, c.wired);
    EXPECT_EQ(f.rec.cancelMutations != nullptr, c.wired);
    if (!c.wired) continue;
    // A mail needs the dashboard, and there is none.
    orders::CancelOptions mail;
    mail.SendMail = true;
    Error mailed = f.rec.cancel->CancelOrder(Context::Background(), kPharmacy, {}, mail);
    const auto* refused = errors::As<orders::OrderError>(mailed);
    ASSERT_NE(refused, nullptr) << mailed.Text();
    EXPECT_EQ(refused->Code, "order.mail_unsupported");
    // Without a mail it goes to the partner API, which passes on the bind's error.
    Error plain = f.rec.cancel->CancelOrder(Context::Background(), kPharmacy, {}, {});
    EXPECT_TRUE(apperr::HasCode(plain, "internal.unavailable")) << plain.Text();
  }
}

TEST(ReleaseRegistry, WhoCanApprove) {
  // 32 characters, long enough to pass the key check that the last case fails on purpose.
  const std::string key(32, 'k');
  // Its answer is never asked for. The test only compares pointers to see whether this registry
  // was chosen.
  class silentRegistry final : public release::Registry {
   public:
    Result<release::Identity> Reauthenticate(const Context&, const release::Request&) override {
      return Fail(errors::New("silent"));
    }
  };
  auto accounts = std::make_shared<silentRegistry>();
  std::vector<release::SimulatedAccount> two = {{"u1", "anna", "Anna", "pharmacist", "apotheke-am-markt", "pw-1", true},
                                                {"u2", "ben", "Ben", "pharmacist", "apotheke-am-markt", "pw-2", true}};

  auto simulated = releaseRegistry(two, key, accounts);
  ASSERT_TRUE(simulated) << simulated.error().Text();
  EXPECT_TRUE(simulated->approves);
  EXPECT_NE(simulated->registry, accounts) << "the accounts file wins over the account service";

  // With no accounts, the service is handed back as the same object and counts as able to approve.
  auto service = releaseRegistry({}, key, accounts);
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->approves);
  EXPECT_EQ(service->registry, accounts);

  auto nobody = releaseRegistry({}, key, nullptr);
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(nobody->approves);
  // The registry is still there when nobody can approve, so release::Open gets one in this case
  // too.
  EXPECT_TRUE(nobody->registry);

  EXPECT_FALSE(releaseRegistry({}, "short", nullptr)) << "the release key is checked";
}

// The whole opening of a demonstration installation through the production openers, over the real
// setup connection, shop surfaces and settings store.
class DemonstrationOpening : public store::postgres::fixture::AppStoreTest {
 protected:
  Result<std::shared_ptr<integrations>> openDemonstration() {
    auto settings = std::make_shared<repository::settings::Repository>(store_);
    // An empty settings document is saved first, so the openers meet a pharmacy that has settings
    // but has configured nothing in them.
    auto doc = repository::settings::NewDocument("{}");
    if (!doc) return Fail(doc.error());
    if (auto saved = settings->Save(Context::Background(), tenant_, *doc); !saved) return Fail(saved.error());

    in_.masterKey = masterKey();
    in_.clock = std::make_shared<fixedClock>();
    in_.zone = time::Zone::UTC();
    in_.setup = std::make_shared<boundSetup>(tenant_, true);
    in_.settings = settings;
    // This config serves only to derive the release key from the same master key that the inputs
    // carry.
    config::Config cfg;
    cfg.MasterKey = masterKey();
    auto releaseKey = newReleaseKey(cfg);
    if (!releaseKey) return Fail(releaseKey.error());
    in_.stationKey = std::make_shared<crypto::DerivedKey>(std::move(*releaseKey));

    // Every other opener stays the production one, so the test covers their real order and the
    // fields they hand to each other.
    integrationOpeners openers = productionIntegrationOpeners();
    // Its owner wires the interface snapshots; nothing here depends on them.
    openers.wireUISnapshots = [](const Context&, integrations&, const integrationOpening&) { return Error(); };
    return openIntegrations(Context::Background(), in_, openers);
  }

  // A member and not a local, because a test can build a further opening from the same inputs
  // after openDemonstration has returned.
  integrationInputs in_;
};

TEST_F(DemonstrationOpening, EveryForeignSystemOpensSimulated) {
  // The fixture leaves store_ null when no database can be reached, and the test must not go on to
  // use it.
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  auto got = openDemonstration();
  ASSERT_TRUE(got) << got.error().Text();
  const integrations& rec = **got;

  EXPECT_TRUE(rec.demo);
  EXPECT_EQ(rec.pharmacy, tenant_);
  // The record's mode says how the pool was opened, the binding's mode what this pharmacy gets.
  // They differ here: kPartnerAPI for the record, kSimulated for the bound demonstration.
  EXPECT_EQ(rec.shopMode, shop::Mode::kPartnerAPI) << "the setup record's shop pool";
  auto pool = std::dynamic_pointer_cast<pharmacyShopPool>(rec.shopPool);
  ASSERT_TRUE(pool);
  auto bound = pool->bind(Context::Background(), tenant_);
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_EQ(bound->mode, shop::Mode::kSimulated) << "the demonstration forces the simulator";
  // Summed over every status, so the check does not depend on which statuses the simulator seeds.
  std::size_t seeded = 0;
  for (orders::Status status : orders::AllStatuses()) {
    auto rows = rec.orders->OrdersByStatus(Context::Background(), tenant_, status, {});
    ASSERT_TRUE(rows) << rows.error().Text();
    seeded += rows->size();
  }
  EXPECT_GT(seeded, 0U) << "the simulator's seeded orders";

  EXPECT_EQ(rec.provider, "zerediva-interim");
  EXPECT_TRUE(rec.inbox);
  EXPECT_TRUE(rec.interim) << "the setup's dashboard session";
  EXPECT_TRUE(rec.orderWriter);
  EXPECT_TRUE(rec.filling);
  // Wired because wirePartnerCancellation looks at the record's mode, which is kPartnerAPI even in
  // a demonstration.
  EXPECT_TRUE(rec.partnerCancel);
  // The setting is blank and rec.demo is true, so the simulated carrier is chosen despite the
  // partner mode.
  EXPECT_EQ(rec.carrierKind, "simulated");
  ASSERT_TRUE(rec.release);
  EXPECT_EQ(rec.release->Mode, release::Mode::kSimulated);
  // There is neither an accounts file nor a re-authenticator, so the simulated registry is empty
  // and nobody can approve.
  EXPECT_FALSE(rec.approves);
  EXPECT_EQ(rec.printerKind, "simulated");
  EXPECT_TRUE(rec.scaleSimulated);
  EXPECT_TRUE(rec.cardStation);

  auto recorder = std::make_shared<Recorder>();
  const log::Logger logger(recorder);
  announce(&rec, &logger);
  // One message names all simulated systems together. Checking the count first keeps the access to
  // records[0] valid.
  ASSERT_EQ(recorder->Count(), 1U);
  EXPECT_EQ(recorder->records[0].message,
            "SIMULATED foreign systems are serving: shop, telemedicine, carrier, release (simulated eHBA). Nothing "
            "they show came from a shop, a telemedicine platform, a carrier or a card reader");
}

// The partner shipment client over the pool's endpoint: the simulated shop offers no postage, so the
// request is refused before anything is sent.
TEST_F(DemonstrationOpening, APartnerCarrierOverTheSimulatedShopSendsNothing) {
  if (!store_) GTEST_SKIP() << "no PostgreSQL";
  auto got = openDemonstration();
  ASSERT_TRUE(got) << got.error().Text();
  integrations& rec = **got;
  config::Integrations settings;
  // Naming the kind overrules the demonstration's default. Since the record's mode is kPartnerAPI,
  // openCarrier does build the endpoint, and the refusal comes only when a label is asked for.
  settings.Carrier = "partner-api";
  ASSERT_FALSE(openCarrier(Context::Background(), rec, integrationOpening{settings, in_, false, false, nullptr}));
  EXPECT_EQ(rec.carrierKind, "partner-api");

  shipping::CarrierRequest request;
  request.Order = "1001";
  request.WeightGrams = 500;
  auto label = rec.carrier->CreateLabel(Context::Background(), tenant_, request);
  ASSERT_FALSE(label);
  // Both the mark and the code must survive the way through the partner client: the mark says
  // nothing was sent, the code says why.
  EXPECT_TRUE(carrier::NotSent(label.error())) << label.error().Text();
  EXPECT_TRUE(apperr::HasCode(label.error(), "partner.shipment_unsupported")) << label.error().Text();
}

}  // namespace
}  // namespace veltrano::app
