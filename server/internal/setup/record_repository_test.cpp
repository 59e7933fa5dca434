/*
 * Drives the setup record through its repository and checks the result in the document store
 * itself, so that the stored text and version can be compared and records can be seeded which the
 * repository would not write. The record and the demonstration settings have fixed ids, so both
 * are deleted before each test of the fixture, while a pharmacy's settings sit under its own
 * tenant. The clock stands at a time with an offset and a fraction, both of which completion has
 * to drop. Races are played once with two threads and once with a store that lets another write in
 * just before the repository's own.
 */
#include "server/internal/setup/record_repository.h"

#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/repository/internal/repotest/repotest.h"
#include "server/internal/setup/setuptest_test.h"
#include "server/internal/store/storetest/hooks.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::setup {
namespace {

using setuptest::codeOf;
using setuptest::pharmacySetup;

// The setup record and the demonstration pharmacy's settings are shared by every test of this binary:
// each test starts without them.
class SetupRecord : public repository::repotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or a fatal failure in the base ends that function alone, so this one would go on
    // without a usable store.
    if (IsSkipped() || HasFatalFailure()) return;
    clear();
    clock_->Set(time::Date(2026, 3, 4, 5, 6, 7, 891000000).WithOffset(3600));
  }

  void clear() {
    const std::pair<tenant::ID, std::string_view> records[] = {{tenant::PlatformScope, kRecordID},
                                                               {tenant::Demo(), "settings"}};
    for (const auto& [scope, id] : records) {
      Error err = store_->Documents().Delete(Context(), scope, store::kSettings, id);
      // Finding nothing to delete is no failure.
      ASSERT_TRUE(!err || errors::Is(err, store::kErrNotFound)) << err.Text();
    }
  }

  // The stored record's payload and version; empty when there is none.
  std::pair<std::string, std::int64_t> stored() {
    auto doc = store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, kRecordID);
    // Absence is a normal answer here; another error fails the test instead of passing for an
    // empty record.
    if (!doc) {
      EXPECT_TRUE(errors::Is(doc.error(), store::kErrNotFound)) << doc.error().Text();
      return {"", 0};
    }
    return {doc->Payload, doc->Version};
  }

  // The pharmacy's settings document, or nothing.
  std::optional<settings::Settings> settingsOf(const tenant::ID& pharmacy) {
    auto doc = store_->Documents().Get(Context(), pharmacy, store::kSettings, "settings");
    if (!doc) return std::nullopt;
    auto s = settings::Merge(doc->Payload);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? std::optional(*s) : std::nullopt;
  }

  // Built anew on each call, as all lasting state is in the store.
  std::shared_ptr<RecordRepository> repo() { return NewRepository(store_, clock_); }

  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>();
};

TEST_F(SetupRecord, DemonstrationCompletionStoresTheTemplate) {
  auto r = repo();
  // The fallback is the opposite of the expected value, so a failed call cannot pass as the right
  // answer.
  EXPECT_EQ(r->Required(Context()).value_or(false), true);
  EXPECT_EQ(r->Demo(Context()).value_or(true), false) << "open setup is no demonstration";
  EXPECT_EQ(codeOf(r->Load(Context())), "setup.incomplete");

  Config demo = pharmacySetup(tenant_);  // everything but the language is dropped
  demo.Demo = true;
  demo.Language = "de";
  ASSERT_FALSE(r->Complete(Context(), demo));

  // Compared as exact text, which also fixes the order of the members and shows that the request's
  // partner credentials leave no trace.
  EXPECT_EQ(
      stored().first,
      R"({"demo":true,"language":"de",)"
      R"("accountService":{"baseUrl":"https://accounts.demo.veltrano.example","instanceId":"demo","instanceSecret":""},)"
      R"("database":{"driver":"postgres"},)"
      R"("pharmacy":{"street":"Demostraße 1","postalCode":"00000","city":"Demostadt","licenseNumber":"DEMO-0000",)"
      R"("responsiblePharmacist":"Demo Apothekerin"},)"
      R"("devices":{"printer":"Veltrano Simulator","scale":"Veltrano Waagensimulator",)"
      R"("cardReader":"Veltrano Kartensimulator"},)"
      R"("completedAt":"2026-03-04T05:06:07Z","boundPharmacy":{"id":"demo","name":"Demo-Apotheke"}})");
  auto demoSettings = settingsOf(tenant::Demo());
  ASSERT_TRUE(demoSettings);
  EXPECT_EQ(demoSettings->Zerediva.Source, "demo");
  EXPECT_EQ(demoSettings->Pharmacy.Name, "Demo-Apotheke");
  EXPECT_FALSE(settingsOf(tenant_)) << "the request's pharmacy gets nothing";

  EXPECT_EQ(r->Required(Context()).value_or(true), false);
  EXPECT_EQ(r->Demo(Context()).value_or(false), true);
  auto loaded = r->Load(Context());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->Identity, (PharmacyIdentity{tenant::Demo(), "Demo-Apotheke"}));
  // The record now exists, so even the same request is refused.
  EXPECT_EQ(codeOf(r->Complete(Context(), demo)), "setup.already_completed");
}

TEST_F(SetupRecord, PharmacyRecordRoundTrip) {
  auto r = repo();
  const Config input = pharmacySetup(tenant_);
  ASSERT_FALSE(r->Complete(Context(), input));

  const std::string payload = stored().first;
  // The binding follows the configuration's own members; its id is the test's tenant, so the
  // expected text is put together here.
  EXPECT_TRUE(payload.ends_with(R"("completedAt":"2026-03-04T05:06:07Z",)"
                                R"("boundPharmacy":{"id":")" +
                                tenant_.String() + R"(","name":"Stern-Apotheke"}})"))
      << payload;
  EXPECT_NE(payload.find(R"("devices":{"printer":"Zebra","scale":"/dev/ttyUSB0","scaleDialect":"sbi",)"
                         R"("scaleBaud":9600,"scaleConfirmed":true,"cardReader":"Reader"})"),
            std::string::npos)
      << "the device block is stored normalised: " << payload;

  auto loaded = r->Load(Context());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // The input as it should come back: devices normalised, completion time set, the rest unchanged.
  Config want = input;
  want.Devices = input.Devices.Normalised();
  want.CompletedAt = time::Date(2026, 3, 4, 5, 6, 7);  // UTC, whole seconds
  // The JSON form leaves out Identity and Discovered, so these two are compared on their own.
  EXPECT_EQ(json::Marshal(*loaded).value(), json::Marshal(want).value());
  EXPECT_EQ(loaded->Identity, input.Identity);
  EXPECT_EQ(loaded->CompletedAt.Offset(), 0);
  EXPECT_EQ(loaded->Discovered, DiscoveredPharmacy{}) << "never part of a loaded record";
  EXPECT_FALSE(loaded->ManagedStorage);

  // The settings written beside the record: Discovered is absent from the record but has left its
  // official name here.
  auto first = settingsOf(tenant_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Zerediva.Source, "partner-api");
  EXPECT_EQ(first->Zerediva.APIBase, "https://dash.partner.example/api/v1");
  EXPECT_EQ(first->Pharmacy.OfficialName, "Stern-Apotheke e.K.");
  EXPECT_EQ(r->Demo(Context()).value_or(true), false);
}

TEST_F(SetupRecord, ManagedStorageReplacesTheEnteredOne) {
  // The installation's storage and the entered one differ, so the loaded driver tells which was
  // kept.
  Config input = pharmacySetup(tenant_).WithManagedStorage({"postgres", ""});
  input.Database = {"sqlite", "file.db"};  // entered by the user after the installation fixed its own
  ASSERT_FALSE(repo()->Complete(Context(), input));
  auto loaded = repo()->Load(Context());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(loaded->Database, (Database{"postgres", ""}));
}

TEST_F(SetupRecord, StoredBindingsOnLoad) {
  struct Case {
    std::string name;
    std::string bound;  // the "boundPharmacy" member, or none
    std::string code;
    PharmacyIdentity want;
  };
  // No binding and an empty binding both load without an identity. A name without an id or a
  // reserved id makes the whole load fail, and blanks around a name are removed.
  const Case cases[] = {
      {"demo whatever its name",
       R"(,"boundPharmacy":{"id":"demo","name":"Irgendwas"})",
       "",
       {tenant::Demo(), "Demo-Apotheke"}},
      {"no binding", "", "", {}},
      {"empty binding", R"(,"boundPharmacy":{"id":"","name":""})", "", {}},
      {"pharmacy", R"(,"boundPharmacy":{"id":"apo-1","name":" Stern "})", "", {tenant::MustParse("apo-1"), "Stern"}},
      {"name without id", R"(,"boundPharmacy":{"id":"","name":"Stern"})", "internal.error", {}},
      {"reserved id", R"(,"boundPharmacy":{"id":"zerediva-staging","name":"Stern"})", "internal.error", {}},
  };
  for (const Case& c : cases) {
    // Seeded past the repository, which writes a binding only after checking it; the unknown
    // member must not disturb the reading.
    Seed(tenant::PlatformScope, store::kSettings, std::string(kRecordID),
         R"({"language":"de","unknown":{"x":1},"completedAt":"2026-01-02T03:04:05Z")" + c.bound + "}");
    auto loaded = repo()->Load(Context());
    // An empty code stands for success.
    EXPECT_EQ(codeOf(loaded), c.code) << c.name;
    if (loaded) {
      EXPECT_EQ(loaded->Identity, c.want) << c.name;
    }
  }
}

TEST_F(SetupRecord, UnreadableRecordIsAnInternalErrorAndStaysAsItIs) {
  // Cut short, the wrong kind of value, a member of the wrong type, and a second value after the
  // first.
  for (const std::string bad : {"{", "[]", R"({"demo":"yes"})", R"({"language":"de"} {})"}) {
    Seed(tenant::PlatformScope, store::kSettings, std::string(kRecordID), bad);
    const auto before = stored();
    auto r = repo();
    // An error and not true: an unreadable record must not pass for an open setup.
    EXPECT_EQ(codeOf(r->Required(Context())), "internal.error") << bad;
    EXPECT_EQ(codeOf(r->Load(Context())), "internal.error") << bad;
    EXPECT_EQ(codeOf(r->Demo(Context())), "internal.error") << bad;
    EXPECT_EQ(codeOf(r->Devices(Context())), "internal.error") << bad;
    // An empty block is valid input, so the error comes from reading the record, before anything
    // is written.
    EXPECT_EQ(codeOf(r->SaveDevices(Context(), {})), "internal.error") << bad;
    EXPECT_EQ(stored(), before) << bad;
  }
}

TEST_F(SetupRecord, RefusedCompletionsWriteNothing) {
  auto r = repo();
  // Two fields are empty, and one error has to name both.
  Config invalid = pharmacySetup(tenant_);
  invalid.Language = "";
  invalid.Partner.APIKey = "";
  auto err = r->Complete(Context(), invalid);
  EXPECT_EQ(codeOf(err), "validation.failed");
  EXPECT_EQ(apperr::From(err)->Params().Find("fields")->AsFields().size(), 2u);

  // Validation lets the missing identity through; the later check refuses it, with the tenant's
  // error as the cause.
  Config unbound = pharmacySetup(tenant_);
  unbound.Identity = {};
  err = r->Complete(Context(), unbound);
  EXPECT_EQ(codeOf(err), "setup.incomplete");
  EXPECT_TRUE(errors::Is(err, tenant::kErrInvalid)) << err.Text();

  Config nameless = pharmacySetup(tenant_);
  nameless.Identity.Name = " ";
  EXPECT_EQ(codeOf(r->Complete(Context(), nameless)), "setup.incomplete");

  // Read after all three refusals, so it covers each of them.
  EXPECT_EQ(stored().first, "");
  EXPECT_FALSE(settingsOf(tenant_));
  EXPECT_EQ(codeOf(NewRepository(nullptr)->Complete(Context(), pharmacySetup(tenant_))), "internal.unavailable");
}

TEST_F(SetupRecord, ExistingPharmacySettingsRefuseTheCompletion) {
  // Settings without a setup record, so the first write of the transaction is the one that
  // collides.
  Seed(tenant_, store::kSettings, "settings", R"({"theme":"night"})");
  auto err = repo()->Complete(Context(), pharmacySetup(tenant_));
  EXPECT_EQ(codeOf(err), "setup.already_completed");
  EXPECT_TRUE(errors::Is(err, store::kErrAlreadyExists)) << err.Text();
  EXPECT_EQ(stored().first, "") << "no setup record";
  EXPECT_EQ(repo()->Required(Context()).value_or(false), true);
  EXPECT_EQ(settingsOf(tenant_)->Theme, "night");
}

TEST_F(SetupRecord, ConcurrentCompletionsOneWins) {
  // A second way into the same data, so the competitors do not share one store object.
  auto other = OpenApp();
  ASSERT_TRUE(other);
  // Which thread comes first is left to chance, so several rounds are played, each from an open
  // setup.
  for (int round = 0; round < 4; ++round) {
    clear();
    // Different pharmacies, so the settings documents do not collide and the shared record alone
    // decides.
    const tenant::ID pharmacies[2] = {FreshTenant(), FreshTenant()};
    const std::shared_ptr<RecordRepository> repos[2] = {NewRepository(store_, clock_), NewRepository(other, clock_)};
    Error errs[2];
    std::thread a([&] { errs[0] = repos[0]->Complete(Context(), pharmacySetup(pharmacies[0])); });
    std::thread b([&] { errs[1] = repos[1]->Complete(Context(), pharmacySetup(pharmacies[1])); });
    a.join();
    b.join();
    ASSERT_NE(!errs[0], !errs[1]) << "exactly one wins: " << errs[0].Text() << " / " << errs[1].Text();
    // An empty error marks the winner.
    const int winner = errs[0] ? 1 : 0;
    EXPECT_EQ(codeOf(errs[1 - winner]), "setup.already_completed") << errs[1 - winner].Text();
    EXPECT_TRUE(settingsOf(pharmacies[winner]));
    EXPECT_FALSE(settingsOf(pharmacies[1 - winner])) << "the loser's settings document was rolled back";
    EXPECT_EQ(repo()->Load(Context())->Identity.Tenant, pharmacies[winner]);
  }
  (void)other->Close();
}

TEST_F(SetupRecord, DeviceBlock) {
  auto r = repo();
  EXPECT_EQ(codeOf(r->SaveDevices(Context(), {})), "setup.incomplete");
  EXPECT_EQ(codeOf(r->Devices(Context())), "setup.incomplete");

  Config input = pharmacySetup(tenant_);
  // Completed without devices, so the stored text has no device block to begin with and can serve
  // as the comparison at the end.
  input.Devices = {};
  ASSERT_FALSE(r->Complete(Context(), input));
  const auto [completed, completedVersion] = stored();

  // The confirmation flag is set although no scale is stored yet, and the blanks around the port
  // are to be trimmed.
  const Devices scale{"Zebra", "  COM3 ", "sbi", 9600, true, ""};
  auto saved = r->SaveDevices(Context(), scale);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, (Devices{"Zebra", "COM3", "sbi", 9600, false, ""})) << "no stored scale to confirm";
  saved = r->SaveDevices(Context(), scale);
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_TRUE(saved->ScaleConfirmed) << "the same setting again is confirmed";
  EXPECT_EQ(r->Devices(Context()).value_or(Devices{}), *saved);

  auto cleared = r->SaveDevices(Context(), {});
  ASSERT_TRUE(cleared) << cleared.error().Text();
  const auto [after, version] = stored();
  EXPECT_EQ(after, completed) << "every other member written back as read, no \"devices\" key";
  // Three saves since completion, each raising the version by one: the scale twice, then the
  // clearing.
  EXPECT_EQ(version, completedVersion + 3);

  // Refused by validation, before the record is read.
  auto refused = r->SaveDevices(Context(), {"", "COM3", "", 14400, false, ""});
  EXPECT_EQ(codeOf(refused), "validation.failed");
  EXPECT_EQ(stored().second, version) << "nothing written";
  EXPECT_EQ(codeOf(NewRepository(nullptr)->SaveDevices(Context(), {})), "internal.unavailable");
}

TEST_F(SetupRecord, StoredDevicesAreReadAsTheyStand) {
  // SaveDevices would trim the padded port; reading neither normalises nor checks what is stored.
  Seed(tenant::PlatformScope, store::kSettings, std::string(kRecordID),
       R"({"language":"de","devices":{"scale":" COM3 ","scaleBaud":14400}})");
  EXPECT_EQ(repo()->Devices(Context()).value_or(Devices{}), (Devices{"", " COM3 ", "", 14400, false, ""}));
}

TEST_F(SetupRecord, DeviceSaveLosingToAConcurrentWriteIsAConflict) {
  ASSERT_FALSE(repo()->Complete(Context(), pharmacySetup(tenant_)));
  auto raced = std::make_shared<store::storetest::HookStore>(store_, [this](const store::storetest::Call& call) {
    store::storetest::Action a;
    if (call.op == "Put") {
      // Runs between the repository's read and its write. It goes through the plain store, so the
      // hook is not triggered again, and stores the same payload, which raises the version and
      // changes nothing else.
      a.before = [this] {
        auto doc = store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, kRecordID);
        ASSERT_TRUE(doc);
        store::PutRequest req;
        req.ID = std::string(kRecordID);
        req.Payload = doc->Payload;
        req.ExpectedVersion = doc->Version;
        ASSERT_TRUE(store_->Documents().Put(Context(), tenant::PlatformScope, store::kSettings, req));
      };
    }
    return a;
  });
  const auto before = stored();
  // Reads version n, then writes expecting n when the record already stands at n + 1.
  auto saved = NewRepository(raced, clock_)->SaveDevices(Context(), {"Other", "", "", 0, false, ""});
  EXPECT_EQ(codeOf(saved), "resource.conflict");
  EXPECT_TRUE(errors::Is(saved.error(), store::kErrVersionConflict)) << saved.error().Text();
  EXPECT_EQ(stored().first, before.first);
  EXPECT_EQ(stored().second, before.second + 1) << "only the concurrent write";
}

// Uses no fixture, as no call here gets as far as a store; WithClock carries the missing store
// along.
TEST(SetupRepository, WithoutAStoreIsUnavailable) {
  auto r = NewRepository(nullptr)->WithClock(std::make_shared<time::FakeClock>());
  EXPECT_EQ(codeOf(r->Required(Context())), "internal.unavailable");
  EXPECT_EQ(codeOf(r->Load(Context())), "internal.unavailable");
  EXPECT_EQ(codeOf(r->Demo(Context())), "internal.unavailable");
  EXPECT_EQ(codeOf(r->Devices(Context())), "internal.unavailable");
}

}  // namespace
}  // namespace veltrano::setup
