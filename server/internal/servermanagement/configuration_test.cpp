/*
 * Pins the redacted text forms, the exact stored JSON and the state rule for fresh, completed and
 * damaged installations. The state tests seed a platform store, ask Required and Load and compare
 * their error codes, so that both readings of the same state are checked together. The last two
 * use a failing store, a cancelled context and a null store to fix which errors may show through.
 */
#include "server/internal/servermanagement/configuration.h"

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/log/log.h"
#include "server/internal/platform/contextfault/contextfault.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::servermanagement {
namespace {

using smtest::codeOf;
using smtest::pharmacyConfiguration;

// Covers the stream operator, the format verbs, GoString and the log value, because each is a
// separate way for the partner credentials to reach a text.
TEST(Configuration, EveryTextFormIsRedacted) {
  const Configuration c = pharmacyConfiguration();
  const std::string redacted = "servermanagement.Configuration(redacted)";
  std::ostringstream os;
  os << c;
  EXPECT_EQ(os.str(), redacted);
  EXPECT_EQ(Sprintf("%v|%s", c, c), redacted + "|" + redacted);
  EXPECT_EQ(c.GoString(), redacted);
  EXPECT_EQ(log::Value::Of(c).Resolve().Text(), redacted);
}

TEST(Configuration, StoredFormPutsVersionFirstAndLeavesOutWhatIsEmpty) {
  Configuration c = pharmacyConfiguration();
  // Set here so that its absence from the expected text proves that encoding drops the preview.
  c.Discovered.LogoPreviewDataURL = "data:image/png;base64,AAAA";
  auto text = encodeConfiguration(c);
  ASSERT_TRUE(text);
  // The whole text is compared, which fixes the member order too. Neither the drafts nor "demo"
  // appear, as they are unset or false.
  EXPECT_EQ(
      *text,
      R"({"version":1,"language":"de","partner":{"apiKey":"api-key","interim":{"host":"https://dash.partner.example",)"
      R"("email":"apo@example.de","password":"pw"}},"discovered":{"name":"Stern-Apotheke"},)"
      R"("completedAt":"2026-03-04T05:06:07Z"})");

  Configuration demo;
  demo.Demo = true;
  demo.Language = "en";
  demo.Discovered.Name = "Demo-Apotheke";
  demo.CompletedAt = time::Date(2026, 1, 1);
  demo.SharedDraft = SharedDraft{json::RawMessage(R"({"a":1})"), {{"filling", json::RawMessage("{}")}}};
  // An engaged optional is written even if its content is nearly empty; the check below expects
  // the member to be there.
  demo.PharmacyDraft = settings::Pharmacy{};
  demo.PharmacyDraft->Name = "X";
  text = encodeConfiguration(demo);
  ASSERT_TRUE(text);
  // Stops at the opening brace of the pharmacy draft, whose members are encoded by another type.
  EXPECT_TRUE(text->starts_with(R"({"version":1,"sharedDraft":{"settings":{"a":1},"rooms":{"filling":{}}},)"
                                R"("pharmacyDraft":{)"))
      << *text;
  // An empty partner is still written, as {}, unlike the drafts and the demo flag.
  EXPECT_NE(text->find(R"(,"demo":true,"language":"en","partner":{},"discovered":{"name":"Demo-Apotheke"},)"),
            std::string::npos)
      << *text;
}

// ---- the state table on the real store ----

class ManagementState : public smtest::PlatformTest {
 protected:
  StoreReadRepository repo() const { return StoreReadRepository(store_); }

  // Required and Load as codes ("" for success) with Required's value.
  struct Answer {
    // Both codes are kept next to the value, so one comparison can show whether Required and Load
    // agree.
    std::string required;
    std::string load;
    bool requiredValue = false;
  };
  Answer ask() const {
    auto r = repo().Required(Context());
    auto l = repo().Load(Context());
    // A failed Required gives false here, so requiredValue means something only when the code in
    // required is empty.
    return {codeOf(r), codeOf(l), r.value_or(false)};
  }
};

TEST_F(ManagementState, EmptyDatabaseIsFresh) {
  const Answer a = ask();
  EXPECT_EQ(a.required, "");
  EXPECT_TRUE(a.requiredValue);
  // Being fresh is a normal answer for Required but a failure for Load, which has no configuration
  // to return.
  EXPECT_EQ(a.load, "setup.incomplete");
}

TEST_F(ManagementState, CompletedInstallationLoadsItsConfiguration) {
  // Both halves are needed: either seed without the other is one of the damaged cases below.
  seedCredential();
  seedConfiguration(pharmacyConfiguration());
  auto required = repo().Required(Context());
  ASSERT_TRUE(required) << required.error().Text();
  EXPECT_FALSE(*required);
  auto loaded = repo().Load(Context());
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // Compares every field, so a member lost between encoding and decoding shows up here.
  EXPECT_EQ(*loaded, pharmacyConfiguration());
}

TEST_F(ManagementState, HalfInstallationsAndTracesOfAFreshOneAreDamaged) {
  // The first two cases break the pairing of credential and record. The other six leave both
  // missing and each adds one trace that requireUntouched looks for.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"credential only", [&] { seedCredential(); }},
      {"record only", [&] { seedConfiguration(pharmacyConfiguration()); }},
      {"pharmacy-sync", [&] { seedPlatform(kPharmacySyncID, R"({"syncedAt":"2026-01-01T00:00:00Z"})"); }},
      {"pairing pool", [&] { seedPlatform(kPairingPoolID, "{}"); }},
      {"binding", [&] { seedPlatform(kBindingID, "{}"); }},
      {"logo", [&] { Seed(tenant::PlatformScope, store::kPharmacyLogo, std::string(kLogoID), R"({"png":""})"); }},
      {"staged order", [&] { Seed(smtest::staging(), store::kOrderCache, "order-1", R"({"id":"order-1"})"); }},
      {"staged office", [&] { Seed(smtest::staging(), store::kOfficeCache, "office", R"({"name":"x"})"); }},
  };
  for (const auto& [name, seed] : cases) {
    // Starts each case from an empty store, so that a failure is due to the one seed under test.
    clear();
    seed();
    const Answer a = ask();
    EXPECT_EQ(a.required, "internal.unavailable") << name;
    EXPECT_EQ(a.load, "internal.unavailable") << name;
  }
}

TEST_F(ManagementState, DamagedRecordsAreUnavailableAndUnknownMembersAreIgnored) {
  // The valid middle part shared by most payloads, starting with a comma so that it follows the
  // language member. The partner cases write out their own text, because this one already holds a
  // complete partner.
  const std::string tail = R"(,"partner":{"apiKey":"k","interim":{"host":"h","email":"e","password":"p"}},)"
                           R"("discovered":{"name":"Stern"})";
  struct Case {
    std::string name;
    std::string payload;
    std::string code;
  };
  // An unknown member is accepted, while an unknown version is refused: a record may gain members
  // under version 1, but not change its version. "de-AT" shows that a language must match a
  // supported one exactly.
  const std::vector<Case> cases = {
      {"valid", R"({"version":1,"language":"de")" + tail + R"(,"completedAt":"2026-01-01T00:00:00Z"})", ""},
      {"unknown member",
       R"({"version":1,"future":[1,2],"language":"de")" + tail + R"(,"completedAt":"2026-01-01T00:00:00Z"})", ""},
      {"version 2", R"({"version":2,"language":"de")" + tail + R"(,"completedAt":"2026-01-01T00:00:00Z"})",
       "internal.unavailable"},
      {"no version", R"({"language":"de")" + tail + R"(,"completedAt":"2026-01-01T00:00:00Z"})",
       "internal.unavailable"},
      {"de-AT", R"({"version":1,"language":"de-AT")" + tail + R"(,"completedAt":"2026-01-01T00:00:00Z"})",
       "internal.unavailable"},
      {"no completedAt", R"({"version":1,"language":"de")" + tail + "}", "internal.unavailable"},
      {"partner incomplete",
       R"({"version":1,"language":"de","partner":{"apiKey":"k"},"discovered":{},"completedAt":"2026-01-01T00:00:00Z"})",
       "internal.unavailable"},
      {"demo without partner",
       R"({"version":1,"demo":true,"language":"en","partner":{},"discovered":{"name":"Demo-Apotheke"},)"
       R"("completedAt":"2026-01-01T00:00:00Z"})",
       ""},
      {"demo with an API key",
       R"({"version":1,"demo":true,"language":"en","partner":{"apiKey":"k"},"discovered":{"name":"Demo-Apotheke"},)"
       R"("completedAt":"2026-01-01T00:00:00Z"})",
       "internal.unavailable"},
      {"not JSON", "{", "internal.unavailable"},
  };
  for (const auto& c : cases) {
    clear();
    // With the credential in place the payload alone decides the outcome; without it, even the
    // valid record would count as damaged.
    seedCredential();
    seedPlatform(kManagementID, c.payload);
    const Answer a = ask();
    EXPECT_EQ(a.required, c.code) << c.name;
    EXPECT_EQ(a.load, c.code) << c.name;
    if (c.code.empty()) {
      // A readable record means that setup is finished, hence false.
      EXPECT_FALSE(a.requiredValue) << c.name;
    }
  }
}

TEST_F(ManagementState, RestartGuardLeavesTheRuleUnchangedAndTheRepositoryAsUnavailable) {
  auto failing = std::make_shared<store::storetest::HookStore>(store_, [](const store::storetest::Call& call) {
    store::storetest::Action a;
    // Fails just the read of the management record, so the credential is read normally and the
    // error arises in load.
    if (call.op == "Get" && call.id == kManagementID) a.fail = store::kErrExclusiveRuntimeUnavailable;
    return a;
  });
  seedCredential();
  Error err = failing->InTx(Context(), [](store::Store& tx) -> Error {
    auto state = readManagementState(Context(), tx);
    return state ? Error() : state.error();
  });
  // Compared with the store's error itself, as a caller inside a transaction has to recognise the
  // guard unwrapped.
  EXPECT_EQ(err, store::kErrExclusiveRuntimeUnavailable);

  auto required = StoreReadRepository(failing).Required(Context());
  ASSERT_FALSE(required);
  EXPECT_EQ(codeOf(required), "internal.unavailable");
  // The code alone would not show this: the guard must not be reachable through the cause either.
  EXPECT_FALSE(errors::Is(required.error(), store::kErrExclusiveRuntimeUnavailable));
}

TEST_F(ManagementState, FailuresKeepOnlyTheirContextClasses) {
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelled before the call, so the read fails for a reason known in advance.
  cancel();
  auto loaded = repo().Load(ctx);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(codeOf(loaded), "internal.unavailable");
  // The generic code hides the detail, yet a caller can still tell its own cancellation from a
  // broken store.
  EXPECT_TRUE(errors::Is(loaded.error(), kCanceled)) << loaded.error().Text();

  // A repository without a store has to answer with an error instead of dereferencing the null
  // pointer.
  EXPECT_EQ(codeOf(StoreReadRepository(nullptr).Required(Context())), "internal.unavailable");
  EXPECT_EQ(codeOf(StoreReadRepository(nullptr).Load(Context())), "internal.unavailable");
}

}  // namespace
}  // namespace veltrano::servermanagement
