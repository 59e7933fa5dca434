/*
 * Checks how openIntegrations assembles the integrations record: the order of its steps, the
 * settings each step sees, and where an error ends the sequence. recordingOpeners supplies fake
 * openers that append to one calls list. The tests compare that list with an expected step order,
 * then look at the returned record. inputsFixture holds the smallest inputs that open
 * successfully, and each case changes one or more of them before the call. Later tests swap in
 * production openers or check the helpers sourceKeyOf, configuredPharmacy, forcedShopMode,
 * shopSource and announce directly.
 */
#include "server/app/integrations/integrations.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "server/app/common/setupfake_test.h"
#include "server/app/common/testlog_test.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

// Both texts are well-formed tenant names, since MustParse has no error to hand back. kPharmacy is
// also the pharmacy whose source key is pinned below.
const tenant::ID kPharmacy = tenant::MustParse("apotheke-am-markt");
const tenant::ID kOther = tenant::MustParse("stern-apotheke");
// The pinned source key of kPharmacy under masterKey().
constexpr std::string_view kPharmacySourceKey = "acf259239dfe8a00246ff54197a26836619a5bf0b027c2024cbb70a0a1f50b1d";

// Builds 32 bytes with the values 0 to 31. The pinned source key depends on these exact bytes, so
// changing the loop means changing kPharmacySourceKey too.
std::string masterKey() {
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Stands still, so a result that depends on the time is the same on each run.
class fixedClock final : public time::Clock {
 public:
  time::Time Now() const override { return time::Time::FromUnix(1767225600); }
};

// Reports the binding it was built with, whatever the context. An empty optional stands for a
// setup that is not yet bound to a pharmacy.
class fakeConnection final : public setupConnection {
 public:
  explicit fakeConnection(std::optional<tenant::ID> bound) : bound_(std::move(bound)) {}
  Result<std::optional<tenant::ID>> boundPharmacy(const Context&) override { return bound_; }

 private:
  std::optional<tenant::ID> bound_;
};

// The conditional steps only need a pool to be present. boundAdapters fails, so a step that really
// asked for adapters would get an error.
class fakePool final : public shopPool {
 public:
  Result<bool> testMode(const Context&, const tenant::ID&) override { return false; }
  Result<std::shared_ptr<shop::Adapters>> boundAdapters(const Context&, const tenant::ID&) override {
    return Fail(errors::New("fakePool: no adapters"));
  }
  void Close() override {}
};

// What each opener saw when it ran.
struct seen {
  // note() fills only this field and leaves the others at their defaults; recorder() fills them
  // all.
  std::string step;
  tenant::ID pharmacy;
  std::string shopMode;  // the shop settings' mode as the opener saw it
  // Copied from the record at the moment of the call, so it shows whether the flag was set before
  // this opener ran, not just by the end.
  bool demo = false;
  std::string sourceKey;  // the source key of kPharmacy, hex
  // Not owned: the record holds the transport. It is only compared for identity, and only while
  // the returned record is alive.
  const transport::Transport* transport = nullptr;
};

// Openers that record their calls, in order, and fill what the test asks of them.
struct recordingOpeners {
  // Grows in call order. Pointers returned by find() point into this vector and become stale when
  // another call is recorded.
  std::vector<seen> calls;
  // Read when the setupConnection opener runs, not when openers() builds it, so a test may set it
  // at any time before the opening.
  std::optional<tenant::ID> bound;
  std::optional<std::string> stopAt;  // the step that fails with "stopped at <step>"
  // Run inside openShop and openTelemedicine, so that a test can put onto the record what a real
  // opener would leave there. An empty function is skipped.
  std::function<void(integrations&)> shopFills, telemedicineFills;

  // Reduces the calls to their names, which lets a test compare the whole sequence with one list.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const seen& s : calls) out.push_back(s.step);
    return out;
  }
  // Returns the first call with this name, or nullptr when the step did not run. Tests use the
  // nullptr to prove that a step was left out.
  const seen* find(std::string_view step) const {
    for (const seen& s : calls)
      if (s.step == step) return &s;
    return nullptr;
  }

  // Makes an opener that records what it sees, then fills, then fails if told to. It captures this
  // object and the address of the fill, so the recordingOpeners must outlive the openers and stay
  // where it is. A fill assigned after openers() is still used.
  integrationStep recorder(std::string name, std::function<void(integrations&)>* fill = nullptr) {
    return [this, name, fill](const Context& ctx, integrations& rec, const integrationOpening& in) -> Error {
      seen s;
      s.step = name;
      s.pharmacy = rec.pharmacy;
      s.shopMode = in.settings.Shop.Mode;
      s.demo = rec.demo;
      // An opener may be reached with no key function on the record; sourceKey then stays empty
      // and the comparison in the test fails instead of the call crashing.
      if (rec.sourceKey) {
        // Asks for the key of kPharmacy even when the record names another pharmacy or none, so
        // the result can be compared with the one pinned constant.
        auto key = rec.sourceKey(ctx, kPharmacy);
        if (key) s.sourceKey = codec::HexEncode(key->View());
      }
      s.transport = rec.transport.get();
      // Recorded before anything below can fail, so a failing step still appears as the last entry
      // of steps().
      calls.push_back(s);
      // Uses the real mode parser, so a bad mode fails here as a step error. With "Simulated" the
      // recorded steps end in openShop.
      if (name == "openShop") {
        auto forced = forcedShopMode(in.settings.Shop.Mode);
        if (!forced) return forced.error();
      }
      // Two checks: the pointer is null for steps that take no fill, and the function behind it is
      // empty when the test set none.
      if (fill && *fill) (*fill)(rec);
      // Comes after the fill, so the record may already be partly filled when the opening is told
      // to stop.
      if (stopAt && *stopAt == name) return errors::New("stopped at " + name);
      return {};
    };
  }

  // For openers that are not handed the record and so have nothing but their name to log.
  void note(std::string name) {
    seen s;
    s.step = std::move(name);
    calls.push_back(s);
  }

  // Builds a full set in which each opener is present. A test that wants one missing or real
  // replaces it in the returned copy.
  integrationOpeners openers() {
    integrationOpeners o;
    // Wraps the current value of bound in a connection. The inputs are ignored, so the test alone
    // decides the binding.
    o.setupConnection = [this](const setupConnectionInputs&) -> Result<std::shared_ptr<setupConnection>> {
      note("setupConnection");
      return std::shared_ptr<setupConnection>(std::make_shared<fakeConnection>(bound));
    };
    // The setup owns the shop only while no shop setting is given. A single one, such as Mode
    // "simulated", is enough to return false. It does not record itself and so is absent from the
    // expected steps.
    o.setupOwnsShop = [](const config::ShopConfig& s) {
      return !s.Disabled && s.Mode.empty() && s.BaseURL.empty() && s.CatalogPath.empty() && s.APIKeyFile.empty();
    };
    // The same rule for telemedicine: a provider, host, mail address or password file each takes
    // the connection away from the setup. This one is not recorded either.
    o.setupOwnsTelemedicine = [](const config::TelemedicineConfig& t) {
      return t.Provider.empty() && t.Host.empty() && t.Email.empty() && t.PasswordFile.empty();
    };
    o.validateShopOverride = [this](const tenant::ID&, const config::ShopConfig& s) -> Error {
      note("validateShopOverride");
      // A base URL without a key file is the one combination refused here. The call is noted
      // first, so the refused step still shows in the list.
      if (!s.BaseURL.empty() && s.APIKeyFile.empty()) {
        return errors::New(
            "app: partial shop startup override; use the verified setup connection, explicit simulated mode, or base "
            "URL, key file and pharmacy together");
      }
      return {};
    };
    o.validateTelemedicineOverride = [this](const tenant::ID&, const config::TelemedicineConfig&) -> Error {
      note("validateTelemedicineOverride");
      return {};
    };
    o.openShop = recorder("openShop", &shopFills);
    o.openTelemedicine = recorder("openTelemedicine", &telemedicineFills);
    // This step and historySource run only under conditions, which is why kOpeners leaves both
    // out.
    o.preferredCatalogue = recorder("preferredCatalogue");
    o.openInterim = recorder("openInterim");
    o.attachFillingSource = recorder("attachFillingSource");
    o.wireUISnapshots = recorder("wireUISnapshots");
    o.historySource = recorder("historySource");
    o.wirePartnerCancellation = recorder("wirePartnerCancellation");
    o.openCarrier = recorder("openCarrier");
    o.openRelease = recorder("openRelease");
    // Returns no client but echoes the mode as the printer kind. The test can thus read from the
    // record which printing mode was passed in: a demonstration yields "simulated".
    o.openPrinters = [this](std::string_view mode, const std::shared_ptr<time::Clock>&) {
      note("openPrinters");
      return std::pair<std::shared_ptr<printclient::Client>, std::string>(nullptr, std::string(mode));
    };
    // Returns an empty device list without looking at the repository, so the scale opener gets no
    // stored devices.
    o.storedDevices = [this](const Context&, setup::Repository*) {
      note("storedDevices");
      return setup::Devices{};
    };
    // A null scale inside a successful result means that no scale is set up, which is not an
    // error. The card station below works the same way.
    o.openScale = [this](const Context&, std::shared_ptr<time::Clock>, const config::ScaleConfig&,
                         const setup::Devices&) -> Result<std::shared_ptr<runningScale>> {
      note("openScale");
      return std::shared_ptr<runningScale>();
    };
    o.openCardStation = [this](const config::ReleaseConfig&) -> Result<std::shared_ptr<httpapi::CardStation>> {
      note("openCardStation");
      return std::shared_ptr<httpapi::CardStation>();
    };
    return o;
  }
};

struct inputsFixture {
  // The same object as in.setup, kept under its own type so that a test can switch its demo flag.
  std::shared_ptr<fakeSetup> setup = std::make_shared<fakeSetup>();
  integrationInputs in;

  // Sets just what an opening with no settings needs. The Preconditions test takes the clock and
  // the zone away again, one at a time.
  inputsFixture() {
    in.masterKey = masterKey();
    in.clock = std::make_shared<fixedClock>();
    in.zone = time::Zone::UTC();
    in.setup = setup;
  }
  // Turns the fixture into a native installation. The decision table then expects an authoritative
  // pharmacy resolver, no override checks and no device steps.
  void native() { in.identity = std::make_shared<installationIdentitySource>(true, nullptr, nullptr, nullptr); }
};

// The steps that run in an opening with nothing set, in their required order. The comparisons are
// exact, so moving a step in openIntegrations means moving it here.
const std::vector<std::string> kOpeners = {
    "openShop",        "openTelemedicine",        "openInterim", "attachFillingSource",
    "wireUISnapshots", "wirePartnerCancellation", "openCarrier", "openRelease"};

// Takes the first list by value, so the shared constants passed in are not changed.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The baseline for the other tests: no settings, no binding, no demonstration.
TEST(OpenIntegrations, NothingSetAndAnEmptySetupRecord) {
  inputsFixture f;
  recordingOpeners r;
  auto got = openIntegrations(Context::Background(), f.in, r.openers());
  ASSERT_TRUE(got) << got.error().Text();
  // The order matters. The setup connection comes first, both override checks precede the first
  // opener, and the local devices come last.
  EXPECT_EQ(r.steps(),
            concat(concat({"setupConnection", "validateShopOverride", "validateTelemedicineOverride"}, kOpeners),
                   {"openPrinters", "storedDevices", "openScale", "openCardStation"}));
  // With neither a binding nor a setting the opening still succeeds, and the pharmacy stays empty.
  EXPECT_TRUE((*got)->pharmacy.String().empty());
  EXPECT_FALSE((*got)->demo);
  // An assertion, because the lines after it dereference the resolver.
  ASSERT_TRUE((*got)->pharmacies);
  EXPECT_FALSE((*got)->pharmacies->authoritative);
  EXPECT_TRUE((*got)->pharmacies->resolve) << "the setup record is in charge";
  // Every opener saw the one source key and the one transport.
  for (const std::string& step : kOpeners) {
    const seen* s = r.find(step);
    // Stops here when a step is missing, since the next lines read through the pointer.
    ASSERT_NE(s, nullptr) << step;
    EXPECT_EQ(s->sourceKey, kPharmacySourceKey) << step;
    EXPECT_EQ(s->transport, (*got)->transport.get()) << step;
    // Needed beside the comparison above, which would also hold if both pointers were null.
    EXPECT_NE(s->transport, nullptr) << step;
  }
}

// Each row changes the inputs, then states the error, the exact steps and the checks on the
// record. The steps are compared for failing rows too, which proves that nothing ran after the
// failure.
TEST(OpenIntegrations, DecisionTable) {
  struct Case {
    std::string name;
    // Runs after the fixture and openers are made and before the opening.
    std::function<void(inputsFixture&, recordingOpeners&)> arrange;
    std::string error;  // a part of the error text, empty when the opening succeeds
    std::vector<std::string> steps;
    // Called only when the opening succeeds, so failing rows pass nullptr.
    std::function<void(const integrations&, const recordingOpeners&)> check;
  };
  // The steps before the first opener on an installation that is not native.
  const std::vector<std::string> head = {"setupConnection", "validateShopOverride", "validateTelemedicineOverride"};
  const std::vector<std::string> devices = {"openPrinters", "storedDevices", "openScale", "openCardStation"};
  const std::vector<Case> cases = {
      {"the bound pharmacy is the pharmacy", [](inputsFixture&, recordingOpeners& r) { r.bound = kPharmacy; }, "",
       concat(concat(head, kOpeners), devices),
       [](const integrations& rec, const recordingOpeners& r) {
         EXPECT_EQ(rec.pharmacy, kPharmacy);
         EXPECT_EQ(r.find("openShop")->pharmacy, kPharmacy);
       }},
      {"VELTRANO_PHARMACY against another bound pharmacy",
       [](inputsFixture& f, recordingOpeners& r) {
         // The binding and the setting disagree. Neither wins: the opening stops right after the
         // setup connection, before an override is checked.
         r.bound = kPharmacy;
         f.in.integrationSettings.Pharmacy = kOther.String();
       },
       R"(app: VELTRANO_PHARMACY names "stern-apotheke", but the setup binds the installation to "apotheke-am-markt")",
       {"setupConnection"},
       nullptr},
      {"VELTRANO_PHARMACY beside an unbound setup",
       [](inputsFixture& f, recordingOpeners&) { f.in.integrationSettings.Pharmacy = kOther.String(); }, "",
       concat(concat(head, kOpeners), devices),
       [](const integrations& rec, const recordingOpeners&) { EXPECT_EQ(rec.pharmacy, kOther); }},
      {"an unparsable VELTRANO_PHARMACY",
       [](inputsFixture& f, recordingOpeners&) { f.in.integrationSettings.Pharmacy = "Not A Tenant!"; },
       "VELTRANO_PHARMACY: ",
       {"setupConnection"},
       nullptr},
      {"Simulated with a capital letter",
       [](inputsFixture& f, recordingOpeners&) { f.in.integrationSettings.Shop.Mode = "Simulated"; },
       R"(VELTRANO_SHOP_MODE: unknown source "Simulated" (want "simulated" or "partner-api"; switch the shop off with VELTRANO_SHOP_DISABLED))",
       concat(head, {"openShop"}), nullptr},
      {"only the shop base address on a legacy installation",
       [](inputsFixture& f, recordingOpeners&) { f.in.integrationSettings.Shop.BaseURL = "https://partner.example"; },
       "app: partial shop startup override",
       {"setupConnection", "validateShopOverride"},
       nullptr},
      {"a native installation with printing, scale and card settings",
       [](inputsFixture& f, recordingOpeners& r) {
         // A native installation takes its pharmacy from the binding alone. The unparsable setting
         // below would end a legacy opening, yet here it causes no error.
         f.native();
         r.bound = kPharmacy;
         f.in.integrationSettings.Pharmacy = "Not A Tenant!";  // not read on a native installation
         // These three settings ask for local devices. The expected steps contain no device step,
         // and the checks find no printers, printer kind or card station.
         f.in.integrationSettings.Printing.Mode = "simulated";
         f.in.integrationSettings.Scale.Mode = "simulated";
         f.in.integrationSettings.Release.CardStation = "simulated";
       },
       "", concat({"setupConnection"}, kOpeners),
       [](const integrations& rec, const recordingOpeners&) {
         EXPECT_EQ(rec.pharmacy, kPharmacy);
         EXPECT_TRUE(rec.pharmacies->authoritative);
         EXPECT_TRUE(rec.pharmacies->resolve);
         EXPECT_FALSE(rec.printers);
         EXPECT_TRUE(rec.printerKind.empty());
         EXPECT_FALSE(rec.cardStation);
       }},
      {"a demonstration: the seams come before the shop opener",
       [](inputsFixture& f, recordingOpeners&) { f.setup->demo = true; }, "", concat(concat(head, kOpeners), devices),
       [](const integrations& rec, const recordingOpeners& r) {
         // The row sets no shop mode itself, so the "simulated" seen by openShop was put into the
         // settings by the opening. That has to happen before the first opener runs, as must
         // setting the demo flag.
         EXPECT_TRUE(rec.demo);
         EXPECT_EQ(r.find("openShop")->shopMode, "simulated");
         EXPECT_TRUE(r.find("openShop")->demo);
         // The fake printer opener echoes its mode, so this shows that a demonstration also
         // switches printing to "simulated".
         EXPECT_EQ(rec.printerKind, "simulated");
       }},
      {"a failing opener ends the opening with its error",
       [](inputsFixture&, recordingOpeners& r) { r.stopAt = "attachFillingSource"; }, "stopped at attachFillingSource",
       concat(head, {"openShop", "openTelemedicine", "openInterim", "attachFillingSource"}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, so settings and recorded calls do not carry over.
    inputsFixture f;
    recordingOpeners r;
    c.arrange(f, r);
    auto got = openIntegrations(Context::Background(), f.in, r.openers());
    // Compared before the error branch so that it covers both outcomes.
    EXPECT_EQ(r.steps(), c.steps);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // Looks for a part of the text, because some rows give only the beginning of a longer
      // message.
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    if (c.check) c.check(**got, r);
  }
}

// The stand-ins a conditional step is checked against; their contents are never read.
class nullSnapshots final : public telemedicine::SnapshotStore {
 public:
  Result<telemedicine::RowSnapshot<prescriptions::Prescription>> LoadPrescriptions(
      const Context&, const tenant::ID&, const sourceid::Digest&) const override {
    return Fail(errors::New("nullSnapshots"));
  }
  Error ReplacePrescriptions(const Context&, const tenant::ID&, const sourceid::Digest&,
                             const std::vector<prescriptions::Prescription>&, time::Time) const override {
    return errors::New("nullSnapshots");
  }
  Error DeletePrescriptions(const Context&, const tenant::ID&, const sourceid::Digest&) const override {
    return errors::New("nullSnapshots");
  }
  Result<telemedicine::RowSnapshot<prescriptions::CatalogProduct>> LoadCatalogue(
      const Context&, const tenant::ID&, const sourceid::Digest&) const override {
    return Fail(errors::New("nullSnapshots"));
  }
  Error ReplaceCatalogue(const Context&, const tenant::ID&, const sourceid::Digest&,
                         const std::vector<prescriptions::CatalogProduct>&, time::Time) const override {
    return errors::New("nullSnapshots");
  }
  Error DeleteCatalogue(const Context&, const tenant::ID&, const sourceid::Digest&) const override {
    return errors::New("nullSnapshots");
  }
};

class nullRanges final : public shop::RangeSource {
 public:
  Result<std::vector<shop::Order>> OrdersInRange(const Context&, const tenant::ID&, time::Time,
                                                 time::Time) const override {
    return Fail(errors::New("nullRanges"));
  }
};

class nullCatalogue final : public httpapi::Catalogue {
 public:
  Result<std::shared_ptr<const inventory::Catalog>> Snapshot(const Context&, const tenant::ID&) override {
    return Fail(errors::New("nullCatalogue"));
  }
};

// The first row fulfils all conditions and each later row changes one input. The preferred
// catalogue needs a partner-api shop, a pool, dashboard prescriptions and a catalogue. The history
// source needs a partner-api shop, a pool, a range source and a snapshot store, and no
// demonstration.
TEST(OpenIntegrations, TheConditionalSteps) {
  struct Case {
    std::string name;
    shop::Mode mode;
    // What the row puts in place; the next two fields are the steps expected to follow from it.
    bool pool, dashboard, catalogue, range, snapshots, demo;
    bool preferred, history;
  };
  const std::vector<Case> cases = {
      {"everything for both", shop::Mode::kPartnerAPI, true, true, true, true, true, false, true, true},
      {"simulated shop", shop::Mode::kSimulated, true, true, true, true, true, false, false, false},
      {"no pool", shop::Mode::kPartnerAPI, false, true, true, true, true, false, false, false},
      {"no dashboard", shop::Mode::kPartnerAPI, true, false, true, true, true, false, false, true},
      {"no catalogue", shop::Mode::kPartnerAPI, true, true, false, true, true, false, false, true},
      {"no range source", shop::Mode::kPartnerAPI, true, true, true, false, true, false, true, false},
      {"no snapshot store", shop::Mode::kPartnerAPI, true, true, true, true, false, false, true, false},
      {"a demonstration", shop::Mode::kPartnerAPI, true, true, true, true, true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inputsFixture f;
    f.setup->demo = c.demo;
    // The store comes with the inputs, while the other parts are put onto the record by the
    // openers.
    if (c.snapshots) f.in.snapshots = std::make_shared<nullSnapshots>();
    recordingOpeners r;
    // Runs within openShop, so the conditions can only be right if they are evaluated after it. It
    // writes the row's mode even in a demonstration, which keeps kPartnerAPI there and leaves the
    // demo flag as the only difference.
    r.shopFills = [&c](integrations& rec) {
      rec.shopMode = c.mode;
      if (c.pool) rec.shopPool = std::make_shared<fakePool>();
      if (c.catalogue) rec.catalogue = std::make_shared<nullCatalogue>();
      if (c.range) rec.rangeSource = std::make_shared<nullRanges>();
    };
    // Set by the telemedicine opener, so the decision on the preferred catalogue has to wait for
    // that one as well.
    r.telemedicineFills = [&c](integrations& rec) { rec.dashboardPrescriptions = c.dashboard; };
    auto got = openIntegrations(Context::Background(), f.in, r.openers());
    ASSERT_TRUE(got) << got.error().Text();
    // Only presence is checked here; the position of the two steps in the sequence is not.
    EXPECT_EQ(r.find("preferredCatalogue") != nullptr, c.preferred);
    EXPECT_EQ(r.find("historySource") != nullptr, c.history);
  }
}

// A missing clock or zone is reported as an error with a fixed text.
TEST(OpenIntegrations, Preconditions) {
  {
    inputsFixture f;
    f.in.clock = nullptr;
    recordingOpeners r;
    auto got = openIntegrations(Context::Background(), f.in, r.openers());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "app: the foreign systems need a clock");
    // The refusal comes before the setup connection is opened, so no step has run.
    EXPECT_TRUE(r.calls.empty());
  }
  {
    inputsFixture f;
    // The clock stays in place here, so the error can only be about the zone.
    f.in.zone.reset();
    recordingOpeners r;
    auto got = openIntegrations(Context::Background(), f.in, r.openers());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "app: the foreign systems need the pharmacy's time zone");
  }
}

TEST(OpenIntegrations, AMissingOpenerIsNotImplemented) {
  {
    // A setup record that names its pharmacy: the real setup connection binds it and the override rules
    // let it own both connections.
    class namedSetup final : public setup::Repository {
     public:
      Result<bool> Required(const Context&) override { return false; }
      // Names a pharmacy but sets no connection details. This is enough for the production openers
      // to get as far as the snapshot wiring.
      Result<setup::Config> Load(const Context&) override {
        setup::Config c;
        c.Identity.Tenant = tenant::MustParse("apotheke-nord");
        return c;
      }
      Error Complete(const Context&, const setup::Config&) override { return errors::New("read only"); }
      Result<bool> Demo(const Context&) override { return false; }
    };
    inputsFixture f;
    f.in.setup = std::make_shared<namedSetup>();
    // Production openers with a single gap. Reaching the error of that gap shows that the steps
    // before it ran without failing.
    integrationOpeners o = productionIntegrationOpeners();
    o.wireUISnapshots = nullptr;
    auto got = openIntegrations(Context::Background(), f.in, o);
    ASSERT_FALSE(got);
    // Matches the error by its code, while the next check looks at the text that names the missing
    // part.
    EXPECT_TRUE(errors::Is(got.error(), apperr::New("internal.not_implemented"))) << got.error().Text();
    EXPECT_NE(got.error().Text().find("app: the interface snapshot wiring is not built yet"), std::string::npos)
        << got.error().Text() << "every opener before it is built";
  }
  {
    inputsFixture f;
    recordingOpeners r;
    integrationOpeners o = r.openers();
    // An empty std::function throws when called, so the opening has to test for it and return an
    // error instead.
    o.openShop = nullptr;
    auto got = openIntegrations(Context::Background(), f.in, o);
    ASSERT_FALSE(got);
    EXPECT_TRUE(errors::Is(got.error(), apperr::New("internal.not_implemented"))) << got.error().Text();
    EXPECT_NE(got.error().Text().find("app: the shop opener is not built yet"), std::string::npos);
    // The missing opener ends the sequence at its own place: the next step is not tried.
    EXPECT_EQ(r.find("openTelemedicine"), nullptr);
  }
}

// Runs the four device openers of production after fake ones, so the device settings are checked
// end to end without a shop or telemedicine connection.
TEST(OpenIntegrations, TheLocalDevicesThroughTheirOwnOpeners) {
  struct Case {
    std::string card;
    std::string error;
  };
  // One row opens everything simulated; the other names an unknown card station, and its error
  // ends the whole opening.
  for (const Case& c :
       std::vector<Case>{{"simulated", ""},
                         {"usb", R"(app: "usb" is not a card station this server can open (off, simulated, pcsc))"}}) {
    SCOPED_TRACE(c.card);
    inputsFixture f;
    f.in.integrationSettings.Printing.Mode = "simulated";
    f.in.integrationSettings.Scale.Mode = "simulated";
    f.in.integrationSettings.Release.CardStation = c.card;
    recordingOpeners r;
    integrationOpeners o = r.openers();
    const integrationOpeners real = productionIntegrationOpeners();
    // Only the device steps are replaced. The remaining ones still come from the recorder.
    o.openPrinters = real.openPrinters;
    o.storedDevices = real.storedDevices;
    o.openScale = real.openScale;
    o.openCardStation = real.openCardStation;
    auto got = openIntegrations(Context::Background(), f.in, o);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ((*got)->printerKind, "simulated");
    EXPECT_TRUE((*got)->printers);
    // Asserted, unlike the printers above, because the following lines call into the scale.
    ASSERT_TRUE((*got)->scale);
    EXPECT_TRUE((*got)->scaleSimulated);
    EXPECT_TRUE((*got)->scale->current());
    ASSERT_TRUE((*got)->cardStation);
    EXPECT_TRUE((*got)->cardStation->Descriptor().Simulated);
    // Comes last because the checks above still read from the running scale.
    EXPECT_FALSE((*got)->scale->release());
  }
}

// Pins the derivation: the same master key and pharmacy must always give this key, and another
// pharmacy a different one. An accidental change to the derivation fails here.
TEST(SourceKey, OneKeyForAPharmacy) {
  auto key = sourceKeyOf(masterKey());
  ASSERT_TRUE(key) << key.error().Text();
  auto first = (*key)(Context::Background(), kPharmacy);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(codec::HexEncode(first->View()), kPharmacySourceKey);
  EXPECT_NE(codec::HexEncode((*key)(Context::Background(), kOther)->View()), kPharmacySourceKey);
  // A master key of the wrong length is refused when the function is made, before a pharmacy is
  // asked for.
  EXPECT_FALSE(sourceKeyOf("short"));
}

// Empty text and text of only blanks both mean that no pharmacy is configured, which is a success
// with no value. Only text that is present but unparsable is an error.
TEST(ConfiguredPharmacy, Table) {
  struct Case {
    std::string text;
    std::optional<tenant::ID> want;
    bool fails;
  };
  for (const Case& c : std::vector<Case>{{"", std::nullopt, false},
                                         {"  \t", std::nullopt, false},
                                         {"apotheke-am-markt", kPharmacy, false},
                                         {"Not A Tenant!", std::nullopt, true}}) {
    SCOPED_TRACE(c.text);
    auto got = configuredPharmacy(c.text);
    if (c.fails) {
      ASSERT_FALSE(got);
      // Searching backwards from position 0 can match only at the start, so this checks that the
      // message begins with the variable's name.
      EXPECT_EQ(got.error().Text().rfind("VELTRANO_PHARMACY: ", 0), 0U) << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    // Compares two optionals, so an absent value has to be matched by an absent value.
    EXPECT_EQ(*got, c.want);
  }
}

// Surrounding blanks are accepted but case matters: " simulated " passes and "Simulated" does not.
// The error quotes the text as given, so " off " keeps its blanks.
TEST(ForcedShopMode, Table) {
  struct Case {
    std::string text;
    shop::Mode want;
    // Empty for a row that must succeed; otherwise the complete message, compared word for word.
    std::string error;
  };
  for (
      const Case& c : std::vector<Case>{
          {"", shop::Mode::kNone, ""},
          {" simulated ", shop::Mode::kSimulated, ""},
          {"partner-api", shop::Mode::kPartnerAPI, ""},
          {"Simulated", shop::Mode::kNone,
           R"(VELTRANO_SHOP_MODE: unknown source "Simulated" (want "simulated" or "partner-api"; switch the shop off with VELTRANO_SHOP_DISABLED))"},
          {" off ", shop::Mode::kNone,
           R"(VELTRANO_SHOP_MODE: unknown source " off " (want "simulated" or "partner-api"; switch the shop off with VELTRANO_SHOP_DISABLED))"},
      }) {
    SCOPED_TRACE(c.text);
    auto got = forcedShopMode(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

// A missing record counts as "off", just like the modes kNone and kOff. A simulated shop is
// reported as "demo".
TEST(ShopSource, Table) {
  EXPECT_EQ(shopSource(nullptr), "off");
  for (const auto& [mode, want] :
       std::vector<std::pair<shop::Mode, std::string>>{{shop::Mode::kNone, "off"},
                                                       {shop::Mode::kOff, "off"},
                                                       {shop::Mode::kPartnerAPI, "partner-api"},
                                                       {shop::Mode::kSimulated, "demo"}}) {
    integrations rec;
    // Only the mode is set, so the answer "demo" comes from the mode and not from the record's
    // demo flag.
    rec.shopMode = mode;
    EXPECT_EQ(shopSource(&rec), want);
  }
}

// Returns the attributes by name and appends their keys to order as logged. The map sorts its keys
// and keeps one value per key; the list preserves the sequence and would reveal a key logged
// twice.
std::map<std::string, std::string> attrsOf(const log::Record& r, std::vector<std::string>* order) {
  std::map<std::string, std::string> out;
  for (const log::Attr& a : r.attrs) {
    order->push_back(a.key);
    out[a.key] = a.value.AsString();
  }
  return out;
}

// The level follows from the parts: one simulated system is enough for a warning that lists it by
// name, and with none the record is an Info with a plain message.
TEST(Announce, AttributeByAttribute) {
  // The common end of both warnings; the rows differ in the list of systems before it.
  const std::string kWarning =
      ". Nothing they show came from a shop, a telemedicine platform, a carrier or a card reader";
  struct Case {
    std::string name;
    std::function<void(integrations&)> arrange;
    log::Level level;
    std::string message;
    std::map<std::string, std::string> attrs;
  };
  const std::vector<Case> cases = {
      {"a demonstration",
       [](integrations& rec) {
         // The flag changes the wording for shop and telemedicine to "simulated (demonstration)",
         // while the carrier keeps its own kind. No release is set, so its attribute is empty and
         // it is missing from the list of simulated systems.
         rec.demo = true;
         rec.shopMode = shop::Mode::kSimulated;
         rec.provider = "simulator";
         rec.carrierKind = "simulated";
       },
       log::Level::Warn,
       "SIMULATED foreign systems are serving: shop, telemedicine, carrier" + kWarning,
       {{"shop", "simulated (demonstration)"},
        {"shopApiVersion", "1.12"},
        {"telemedicine", "simulated (demonstration)"},
        {"carrier", "simulated"},
        {"release", ""},
        {"releaseApproval", "none: nobody can approve a release (VELTRANO_RELEASE_ACCOUNTS_FILE)"}}},
      {"a live shop with the simulated carrier and release",
       [](integrations& rec) {
         rec.shopMode = shop::Mode::kPartnerAPI;
         rec.provider = "zerediva-interim";
         rec.carrierKind = "simulated";
         // The optional must hold a value before its Mode can be set through it.
         rec.release = release::Adapters{};
         rec.release->Mode = release::Mode::kSimulated;
         // Turns the approval attribute from the "none" text with its hint into "configured".
         rec.approves = true;
       },
       log::Level::Warn,
       "SIMULATED foreign systems are serving: carrier, release (simulated eHBA)" + kWarning,
       {{"shop", "partner-api"},
        {"shopApiVersion", "1.12"},
        {"telemedicine", "zerediva-interim"},
        {"carrier", "simulated"},
        {"release", "simulated"},
        {"releaseApproval", "configured"}}},
      {"nothing simulated",
       [](integrations& rec) {
         rec.shopMode = shop::Mode::kPartnerAPI;
         rec.provider = "off";
         rec.carrierKind = "partner-api";
         rec.release = release::Adapters{};
         // A signature agent does not count as simulated. Together with the live shop and carrier
         // it leaves nothing to warn about.
         rec.release->Mode = release::Mode::kSignatureAgent;
         rec.approves = true;
       },
       log::Level::Info,
       "foreign systems",
       {{"shop", "partner-api"},
        {"shopApiVersion", "1.12"},
        {"telemedicine", "off"},
        {"carrier", "partner-api"},
        {"release", "signature-agent"},
        {"releaseApproval", "configured"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    integrations rec;
    c.arrange(rec);
    // Shared with the logger, so the test can still read the records after announce has written
    // them.
    auto recorder = std::make_shared<Recorder>();
    const log::Logger logger(recorder);
    announce(&rec, &logger);
    // All parts go into a single record. The assertion also protects the access to the first
    // element.
    ASSERT_EQ(recorder->records.size(), 1U);
    const log::Record& r = recorder->records[0];
    EXPECT_EQ(r.level, c.level);
    EXPECT_EQ(r.message, c.message);
    std::vector<std::string> order;
    EXPECT_EQ(attrsOf(r, &order), c.attrs);
    // Checked apart from the values, because the map comparison above says nothing about the
    // order.
    EXPECT_EQ(order, (std::vector<std::string>{"shop", "shopApiVersion", "telemedicine", "carrier", "release",
                                               "releaseApproval"}));
  }
  integrations rec;
  announce(&rec, nullptr);  // nothing without a logger
}

}  // namespace
}  // namespace veltrano::app
