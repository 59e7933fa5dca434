/*
 * Drives the settings service against an in-memory store, then tests the free functions for
 * pharmacy adoption, the daily pharmacist and station agents. The service tests seed a document
 * with Put, call Load, Patch or EnableShowcase, and read the result back through the store,
 * bypassing the service. Versions and the load and save counters show whether an operation reached
 * the store. A save hook stands in for a competing writer or a failing store.
 */
#include "server/internal/domain/settings/service.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/settingstest/settingstest.h"

namespace veltrano::settings {
namespace {

using settingstest::MemoryStore;

// gtest builds a new fixture for each test, so documents, counters and hooks never carry over. The
// store must be declared before the service, which is initialised from it.
class ServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  Service service{store};
  tenant::ID pharmacy = tenant::MustParse("apotheke-am-markt");

  // Reads the document through Merge, so members missing from the stored text appear with their
  // defaults. A document that Merge refuses marks the test as failed but still returns a value, so
  // the caller runs on.
  Settings stored() {
    auto s = Merge(store->Get(pharmacy).Document);
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : Settings{};
  }
};

TEST_F(ServiceTest, NewPharmacyStartsFromDefaultsAtVersionZero) {
  auto loaded = service.Load(Context(), pharmacy);
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ(*loaded, Defaults());
  auto patched = service.Patch(Context(), pharmacy, R"({"theme":"dark"})");
  ASSERT_TRUE(patched) << patched.error().Text();
  // A pharmacy without a document counts as version 0, and the store writes the version it was
  // given plus one.
  EXPECT_EQ(store->Get(pharmacy).Version, 1) << "saved at version 0";
}

TEST_F(ServiceTest, PatchStoresTheWholeDocumentWithOnlyThePatchChanged) {
  store->Put(pharmacy, R"({"cannabis":{"bovedaOptions":["1 g"],"haNumber":"HA-01"},"theme":"sky"})", 3);
  // Taken before the patch, so the expected value already holds the defaults for every member the
  // short seed leaves out.
  Settings want = stored();
  auto patched = service.Patch(Context(), pharmacy, R"({"theme":"dark"})");
  ASSERT_TRUE(patched) << patched.error().Text();
  want.Theme = "dark";
  EXPECT_EQ(*patched, want);
  // Compares the text itself: the sparse seed has been replaced by the full encoding, defaults
  // included.
  EXPECT_EQ(store->Get(pharmacy).Document, *Encode(want));
  EXPECT_EQ(store->Get(pharmacy).Version, 4);

  ASSERT_TRUE(service.Patch(Context(), pharmacy, R"({"cannabis":{"haNumber":"HA-9"}})"));
  want.Cannabis.HANumber = "HA-9";
  EXPECT_EQ(stored(), want) << "the other cannabis members stay";

  ASSERT_TRUE(service.Patch(Context(), pharmacy, R"({"cannabis":{"staffPinTimeoutHours":99}})"));
  // The out-of-range 99 does not fail the patch; it reads back as 4, the built-in default.
  EXPECT_EQ(stored().Cannabis.StaffPinTimeoutHours, 4);

  ASSERT_TRUE(service.Patch(Context(), pharmacy, "{}"));
  // Four patches since the seed at version 3 give 4, 5, 6 and 7.
  EXPECT_EQ(store->Get(pharmacy).Version, 7) << "a patch that changes nothing still saves";
}

TEST_F(ServiceTest, SecondWriterFromOneVersionConflicts) {
  store->Put(pharmacy, R"({"theme":"sky"})", 3);
  bool inner = false;
  // Starts as a failure, so the assertion on it below also catches a hook that never ran.
  Result<Settings> first = Fail(errors::New("not run"));
  // The hook runs inside the outer Patch's save, after that patch has read version 3. The inner
  // patch also reads 3 and saves version 4, so the outer save, still holding 3, is refused. The
  // inner save calls the hook again, so the flag must be set before the nested call or it would
  // recurse without end.
  store->SetSaveHook([&](const tenant::ID&) {
    if (!inner) {
      inner = true;
      first = service.Patch(Context(), pharmacy, R"({"theme":"first"})");
    }
    return Error();
  });
  auto second = service.Patch(Context(), pharmacy, R"({"theme":"second"})");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_FALSE(second);
  EXPECT_TRUE(apperr::HasCode(second.error(), "resource.conflict"));
  EXPECT_EQ(stored().Theme, "first");
  EXPECT_EQ(store->Get(pharmacy).Version, 4);
}

TEST_F(ServiceTest, StoredSecretsSurvivePatchesThatKeepTheirAddress) {
  store->Put(pharmacy, R"({"hub":{"url":"https://hub","key":"HK"},"qesAgent":{"url":"http://qes","token":"QT"}})", 1);
  ASSERT_TRUE(service.Patch(Context(), pharmacy, R"({"hub":{"autoPush":true},"qesAgent":{}})"));
  EXPECT_EQ(stored().Hub.Key, "HK");
  EXPECT_TRUE(stored().Hub.AutoPush);
  EXPECT_EQ(stored().QesAgent.Token, "QT");
  // The key belongs to its address: a new URL sent without a key clears the stored one.
  ASSERT_TRUE(service.Patch(Context(), pharmacy, R"({"hub":{"url":"https://other"}})"));
  EXPECT_EQ(stored().Hub.Key, "");
  EXPECT_EQ(stored().Hub.URL, "https://other");
}

TEST_F(ServiceTest, RefusalsInOrderStoreNothing) {
  store->Put(pharmacy, "{}", 1);
  // Bare members without outer braces, so that a case can join both faults in one patch.
  const std::string badRules = R"("packmittelRules":[{"packmittel":"Unbekannt"}])";
  const std::string badMarking = R"("labelPackageMarking":"{{ paket }}")";
  // The second case carries both faults and expects only the packaging rules to be named, which
  // fixes the order of the checks. An empty field means that the error's field list is not
  // examined.
  const struct {
    std::string patch;
    std::string code;
    std::string field;
  } cases[] = {
      {"[]", "request.body_not_object", ""},
      {R"({"cannabis":{)" + badRules + "," + badMarking + R"(}})", "validation.failed", "cannabis.packmittelRules"},
      {R"({"cannabis":{)" + badMarking + R"(}})", "validation.failed", "cannabis.labelPackageMarking"},
      {R"({"theme":5})", "validation.malformed", ""},
  };
  for (const auto& c : cases) {
    auto got = service.Patch(Context(), pharmacy, c.patch);
    ASSERT_FALSE(got) << c.patch;
    auto app = apperr::From(got.error());
    ASSERT_TRUE(app) << got.error().Text();
    EXPECT_EQ(app->Code(), c.code) << c.patch;
    if (!c.field.empty()) {
      const apperr::ParamValue* fields = app->Params().Find("fields");
      ASSERT_NE(fields, nullptr);
      ASSERT_EQ(fields->AsFields().size(), 1u);
      EXPECT_EQ(fields->AsFields()[0].Field.String(), c.field) << c.patch;
    }
  }
  const Error down = errors::New("store down");
  store->SetSaveHook([&](const tenant::ID&) { return down; });
  auto got = service.Patch(Context(), pharmacy, R"({"theme":"x"})");
  ASSERT_FALSE(got);
  // The store's own error must stay recognisable in whatever the service returns.
  EXPECT_TRUE(errors::Is(got.error(), down));
  // Put does not count as a save, and a hook error returns before the counter rises, so 0 covers
  // the refused patches above as well as the failed store.
  EXPECT_EQ(store->Saves(), 0);
  EXPECT_EQ(store->Get(pharmacy).Document, "{}");
}

TEST_F(ServiceTest, InvalidTenantNeverReachesTheStore) {
  auto got = service.Load(Context(), tenant::ID());
  ASSERT_FALSE(got);
  EXPECT_TRUE(apperr::HasCode(got.error(), "internal.error"));
  // The error carries both the outward code and the tenant error as its cause.
  EXPECT_TRUE(errors::Is(got.error(), tenant::kErrInvalid));
  EXPECT_EQ(store->Loads(), 0);
}

TEST_F(ServiceTest, RefusedStoredDocumentFailsEveryOperation) {
  store->Put(pharmacy, R"({"theme":5})", 2);
  EXPECT_TRUE(apperr::HasCode(service.Load(Context(), pharmacy).error(), "validation.malformed"));
  // This patch would replace the faulty theme, yet it is refused because the stored document has
  // to be readable first.
  EXPECT_TRUE(apperr::HasCode(service.Patch(Context(), pharmacy, R"({"theme":"x"})").error(), "validation.malformed"));
  EXPECT_TRUE(apperr::HasCode(service.EnableShowcase(Context(), pharmacy).error(), "validation.malformed"));
  EXPECT_EQ(store->Get(pharmacy).Document, R"({"theme":5})");
}

TEST_F(ServiceTest, EnableShowcase) {
  store->Put(pharmacy, R"({"cannabis":{"protokollEnabled":false},"zerediva":{"source":"partner"}})", 1);
  auto got = service.EnableShowcase(Context(), pharmacy);
  ASSERT_TRUE(got) << got.error().Text();
  const Settings s = stored();
  EXPECT_EQ(s.Zerediva.Source, "demo");
  EXPECT_TRUE(s.TestMode);
  EXPECT_TRUE(s.Cannabis.ProtocolEnabled);
  // All three changes arrive in a single save, from version 1 to 2.
  EXPECT_EQ(store->Get(pharmacy).Version, 2);
}

TEST(AdoptPharmacy, FillsBlanksOnly) {
  Pharmacy current;
  current.Name = "Stored";
  current.Street = "  ";
  current.LogoURL = "https://old/logo.png";
  Discovered d;
  d.Name = "Found";
  d.Street = " Hauptstr. 1 ";
  d.Email = "a@b";
  d.LogoURL = " https://new/logo.png ";
  auto got = AdoptPharmacy(current, d);
  ASSERT_TRUE(got);
  // The stored name wins over the found one, while a street of spaces counts as blank and takes
  // the trimmed value. The logo is the exception: a differing found URL replaces the stored one.
  // The patch lists its members alphabetically, unlike the adopted list below.
  EXPECT_EQ(got->Patch, R"({"pharmacy":{"email":"a@b","logoUrl":"https://new/logo.png","street":"Hauptstr. 1"}})");
  EXPECT_EQ(got->Adopted, (std::vector<std::string>{"street", "email", "logoUrl"}));

  // Differs from the found URL only by a trailing space, so the logo does not count as changed.
  current.LogoURL = "https://new/logo.png ";
  Discovered same;
  same.City = "Köln";
  same.LogoURL = "https://new/logo.png";
  got = AdoptPharmacy(current, same);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Adopted, (std::vector<std::string>{"city"}));

  // A found phone number is not adopted even into an empty record, and with nothing adopted the
  // patch is empty text, not "{}".
  Discovered phoneOnly;
  phoneOnly.Phone = "0221 1";
  got = AdoptPharmacy(Pharmacy{}, phoneOnly);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Patch, "");
  EXPECT_TRUE(got->Adopted.empty());
}

TEST(DailyPharmacistPatch, ValidatedJSON) {
  // 2024 is a leap year, so 29 February passes there and is refused for 2023. Month and day need
  // two digits and the year four. Blank input gives a different code from a malformed date.
  const struct {
    const char* name;
    const char* date;
    const char* want;  // JSON, or the refusal code
  } cases[] = {
      {" Dr. Weiß ", " 2024-02-29 ",
       R"({"cannabis":{"dailyPharmacistName":"Dr. Weiß","dailyPharmacistDate":"2024-02-29"}})"},
      {"", "2024-02-29", "validation.required"},
      {"A", "  ", "validation.required"},
      {"A", "2024-02-30", "validation.malformed"},
      {"A", "2023-02-29", "validation.malformed"},
      {"A", "2024-2-5", "validation.malformed"},
      {"A", "2024-13-01", "validation.malformed"},
      {"A", "24-01-01", "validation.malformed"},
  };
  for (const auto& c : cases) {
    auto got = DailyPharmacistPatch{{c.name, c.date}}.ValidatedJSON();
    // An expectation that opens with a brace is the JSON of a success; the others are refusal
    // codes.
    if (std::string(c.want).starts_with("{")) {
      ASSERT_TRUE(got) << c.date;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.date;
      EXPECT_TRUE(apperr::HasCode(got.error(), c.want)) << c.date;
    }
  }
}

TEST(ResponsiblePharmacist, NominationHoldsForItsLocalDay) {
  auto berlin = time::LoadZone("Europe/Berlin");
  ASSERT_TRUE(berlin);
  Settings s = Defaults();
  s.Cannabis.ResponsiblePharmacist = " Standing ";
  s.Cannabis.DailyPharmacistName = " Daily ";
  s.Cannabis.DailyPharmacistDate = "2026-03-10";
  // 23:30 UTC on 9 March is already 00:30 on 10 March in Berlin, so the nomination for the 10th
  // holds there but not in UTC. Without a zone the standing pharmacist is used.
  const time::Time evening = time::FromCivil(time::Zone::UTC(), 2026, 3, 9, 23, 30);
  EXPECT_EQ(ResponsiblePharmacist(s, evening, *berlin), "Daily");
  EXPECT_EQ(ResponsiblePharmacist(s, evening, time::Zone::UTC()), "Standing");
  EXPECT_EQ(ResponsiblePharmacist(s, evening, std::nullopt), "Standing");
  // The same day without zero padding does not match, so the nomination is ignored.
  s.Cannabis.DailyPharmacistDate = "2026-3-10";
  EXPECT_EQ(ResponsiblePharmacist(s, evening, *berlin), "Standing");
}

TEST(ResolveStationAgent, EnabledAgentsOnly) {
  const auto agent = [](std::string id, std::optional<bool> enabled) {
    StationAgent a;
    a.ID = std::move(id);
    a.Enabled = enabled;
    return a;
  };
  const StationAgent disabled = agent("st-1", false);
  const StationAgent other = agent("st-2", std::nullopt);
  const StationAgent third = agent("st-1", true);
  // The requested agent is disabled, so the first enabled one takes its place.
  auto got = ResolveStationAgent({disabled, other}, " st-1 ");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, "st-2");
  // Two agents share the id: the disabled one is passed over, and the enabled match wins although
  // st-2 comes earlier in the list.
  got = ResolveStationAgent({disabled, other, third}, "st-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got, third);
  got = ResolveStationAgent({disabled, other}, "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, "st-2");
  EXPECT_FALSE(ResolveStationAgent({disabled}, "st-1"));

  auto s = Merge(R"({"printAgents":[{"id":"p1","enabled":false},{"id":"p2"}],"scaleAgents":[{"id":"s1"}]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(PrintAgentFor(*s, "p1")->ID, "p2");
  EXPECT_EQ(ScaleAgentFor(*s, "x")->ID, "s1");
  // Merge keeps agents as raw JSON, so a numeric id passes there and only leaves the lookup
  // without an agent.
  auto broken = Merge(R"({"printAgents":[{"id":5}]})");
  ASSERT_TRUE(broken);
  EXPECT_FALSE(PrintAgentFor(*broken, "p1"));
}

}  // namespace
}  // namespace veltrano::settings
