// The typed settings accessors and the analytics hash writer on the real store.
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/settingstest/settingstest.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/repository/settings/testing.h"
#include "server/internal/store/postgres/migrated_fixture.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::repository::settings {
namespace {

namespace fixture = store::postgres::fixture;
namespace storetest = store::storetest;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Retention periods in the expectations are day counts times this 24-hour unit, so 7 * kDay
// compares equal to 168 hours.
constexpr auto kDay = hours(24);

using testing::codeOf;

class SettingsAccessors : public testing::RepositoryTest {};

// The tenant here has no stored document, so each value comes from a fallback and none of the
// reads may fail. A changed default has to be changed here too, since several of them are spelled
// out as literals instead of being taken from the domain code.
TEST_F(SettingsAccessors, NoDocumentGivesEveryDefault) {
  const tenant::ID t = FreshTenant();
  const Context c;
  EXPECT_EQ(repo_->DataRefreshInterval(c, t).value(), minutes(10));
  EXPECT_EQ(repo_->StationPINTimeout(c, t).value(), hours(4));
  EXPECT_EQ(repo_->LabelRetention(c, t).value(), (shipping::RetentionPolicy{7 * kDay, 180 * kDay}));
  EXPECT_EQ(repo_->DocumentSwitches(c, t).value(), (DocumentSwitches{true, true, true, false}));
  EXPECT_EQ(repo_->ShippedOrderCompletion(c, t).first, orders::ShippedCompletion::kManual);
  EXPECT_EQ(repo_->PrescriptionWatermark(c, t).value(), "");
  EXPECT_EQ(repo_->ZeredivaQueue(c, t).value(), zeredivawrites::DefaultSettings());
  EXPECT_EQ(repo_->DefekturShelfLife(c, t).value(), (shelflife::Period{3, "months"}));
  EXPECT_EQ(repo_->LabelShelfLife(c, t).value(), (shelflife::Period{56, "days"}));
  EXPECT_EQ(repo_->LabelPackageMarking(c, t).value(), "Packung {{ package }}/{{ packages }}");
  EXPECT_EQ(repo_->WeighingTolerance(c, t).value(), weighing::DefaultPercentTolerance());
  EXPECT_EQ(repo_->ProtocolDetails(c, t).first, (ProtocolDetails{"", "", "", true}));
  EXPECT_EQ(repo_->ProtocolPaper(c, t).value(), stations::PaperSize::kDefault);
  EXPECT_EQ(repo_->ProtocolTemplates(c, t).first, protocoltemplates::Defaults());
  EXPECT_EQ(repo_->AnalyticsAdminHash(c, t).value(), "");
  // These accessors return a value together with an error, not a Result. Wrapping them in
  // std::function lets one loop check both halves, so a default that arrives with an error still
  // fails the test.
  const std::pair<std::function<std::pair<bool, Error>()>, bool> flags[] = {
      {[&] { return repo_->TestMode(c, t); }, false},
      {[&] { return repo_->LogSharing(c, t); }, true},
      {[&] { return repo_->RequireReleasedProductTypes(c, t); }, true},
      {[&] { return repo_->BlockStatusOnToleranceDeviation(c, t); }, true},
      {[&] { return repo_->StockWritesEnabled(c, t); }, false},
      {[&] { return repo_->StaffOperatorAnalytics(c, t); }, false},
  };
  for (const auto& [get, want] : flags) {
    auto [v, err] = get();
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(v, want);
  }
}

TEST_F(SettingsAccessors, DurationsAndRetention) {
  // Each row pairs a document with its check. Refresh minutes of 61, 7.5 or 1e400 give the default
  // of 10, while 5 and the string "60" are taken. PIN hours drop their fraction, so 1.9 becomes 1
  // and 12.5 becomes 12. Too large a value is capped at 24 (30 and 1e300), but 0.5 and -3 return
  // to the default of 4. The two settings therefore treat an excessive number differently.
  const struct {
    std::string doc;
    std::function<void(Repository&, const tenant::ID&)> check;
  } cases[] = {
      {R"({"dataRefresh":{"intervalMinutes":61}})",
       [](auto& r, auto& t) { EXPECT_EQ(*r.DataRefreshInterval({}, t), minutes(10)); }},
      {R"({"dataRefresh":{"intervalMinutes":"60"}})",
       [](auto& r, auto& t) { EXPECT_EQ(*r.DataRefreshInterval({}, t), minutes(60)); }},
      {R"({"dataRefresh":{"intervalMinutes":7.5}})",
       [](auto& r, auto& t) { EXPECT_EQ(*r.DataRefreshInterval({}, t), minutes(10)); }},
      {R"({"dataRefresh":{"intervalMinutes":5}})",
       [](auto& r, auto& t) { EXPECT_EQ(*r.DataRefreshInterval({}, t), minutes(5)); }},
      {R"({"dataRefresh":{"intervalMinutes":1e400}})",
       [](auto& r, auto& t) { EXPECT_EQ(*r.DataRefreshInterval({}, t), minutes(10)); }},
      {R"({"dataRefresh":7})", [](auto& r, auto& t) { EXPECT_EQ(*r.DataRefreshInterval({}, t), minutes(10)); }},
      {R"({"cannabis":{"staffPinTimeoutHours":0.5}})",
       [](auto& r, auto& t) { EXPECT_EQ(*r.StationPINTimeout({}, t), hours(4)); }},
      {R"({"cannabis":{"staffPinTimeoutHours":1.9}})",
       [](auto& r, auto& t) { EXPECT_EQ(*r.StationPINTimeout({}, t), hours(1)); }},
      {R"({"cannabis":{"staffPinTimeoutHours":30}})",
       [](auto& r, auto& t) { EXPECT_EQ(*r.StationPINTimeout({}, t), hours(24)); }},
      {R"({"cannabis":{"staffPinTimeoutHours":1e300}})",
       [](auto& r, auto& t) { EXPECT_EQ(*r.StationPINTimeout({}, t), hours(24)); }},
      {R"({"cannabis":{"staffPinTimeoutHours":-3}})",
       [](auto& r, auto& t) { EXPECT_EQ(*r.StationPINTimeout({}, t), hours(4)); }},
      {R"({"cannabis":{"staffPinTimeoutHours":"12"}})",
       [](auto& r, auto& t) { EXPECT_EQ(*r.StationPINTimeout({}, t), hours(12)); }},
      {R"({"cannabis":{"staffPinTimeoutHours":12.5}})",
       [](auto& r, auto& t) { EXPECT_EQ(*r.StationPINTimeout({}, t), hours(12)); }},
      {R"({"privacy":{"labelPayloadRetentionDays":30}})",
       [](auto& r, auto& t) { EXPECT_EQ(*r.LabelRetention({}, t), shipping::DefaultRetention()); }},
      {R"({"privacy":{"labelPayloadRetentionDays":30,"labelMarkerRetentionDays":20}})",
       [](auto& r, auto& t) { EXPECT_EQ(*r.LabelRetention({}, t), shipping::DefaultRetention()); }},
      {R"({"privacy":{"labelPayloadRetentionDays":30,"labelMarkerRetentionDays":30}})",
       [](auto& r, auto& t) {
         // Equal periods are accepted: payload 30 with marker 30 stands. A marker of 20, shorter
         // than the payload's 30, or a missing marker replaces both values with the default pair,
         // so a half-valid policy is not mixed with defaults.
         EXPECT_EQ(*r.LabelRetention({}, t), (shipping::RetentionPolicy{30 * kDay, 30 * kDay}));
       }},
      {R"({"privacy":{"labelPayloadRetentionDays":"2.9","labelMarkerRetentionDays":400.7}})",
       [](auto& r, auto& t) {
         // Fractions are cut, not rounded, for strings and numbers alike: "2.9" gives 2 days and
         // 400.7 gives 400.
         EXPECT_EQ(*r.LabelRetention({}, t), (shipping::RetentionPolicy{2 * kDay, 400 * kDay}));
       }},
      {R"({"privacy":{"labelPayloadRetentionDays":0.5,"labelMarkerRetentionDays":30}})",
       [](auto& r, auto& t) { EXPECT_EQ(*r.LabelRetention({}, t), shipping::DefaultRetention()); }},
      {R"({"privacy":{"labelPayloadRetentionDays":1,"labelMarkerRetentionDays":1e300}})",
       [](auto& r, auto& t) { EXPECT_EQ(*r.LabelRetention({}, t), shipping::DefaultRetention()); }},
      {R"({"zeredivaQueue":{"intervalSeconds":30,"batchSize":99,"conflictPolicy":"overwrite"}})",
       [](auto& r, auto& t) {
         auto q = r.ZeredivaQueue({}, t);
         // A failed ASSERT returns from this lambda only, so the loop goes on with the remaining
         // documents.
         ASSERT_TRUE(q) << q.error().Text();
         EXPECT_EQ(q->Interval, seconds(30));
         // The stored 99 comes back as 10, while the interval of 30 seconds and the overwrite
         // policy in the same object are kept. One unusable member does not discard its
         // neighbours.
         EXPECT_EQ(q->BatchSize, 10);
         EXPECT_EQ(q->ConflictPolicy, zeredivawrites::kOverwrite);
       }},
      {R"({"cannabis":{"defekturShelfLife":{"amount":2,"unit":"weeks"},"labelShelfLife":{"amount":0,"unit":"days"},"labelPackageMarking":"{{package}}"}})",
       [](auto& r, auto& t) {
         EXPECT_EQ(*r.DefekturShelfLife({}, t), (shelflife::Period{2, "weeks"}));
         // An amount of 0 is no usable period, so the whole default of 56 days applies. The shelf
         // life of 2 weeks beside it is unaffected.
         EXPECT_EQ(*r.LabelShelfLife({}, t), (shelflife::Period{56, "days"}));
         // A marking text is returned as stored, even with other spacing than the default and
         // without the {{packages}} placeholder.
         EXPECT_EQ(*r.LabelPackageMarking({}, t), "{{package}}");
       }},
  };
  for (const auto& c : cases) {
    // The trace adds the JSON text to a failure message. Without it, a failing expectation would
    // point at a lambda but not show the document that was read.
    SCOPED_TRACE(c.doc);
    c.check(*repo_, with(c.doc));
  }
}

TEST_F(SettingsAccessors, WeighingTolerance) {
  const auto perPosition = [](double g) { return weighing::ParseTolerancePerPosition(g).value(); };
  const auto percent = [](double p) { return weighing::ParseTolerancePercent(p).value(); };
  // Only the exact unit "grams" selects a per-position tolerance; "Grams" and " grams" are read as
  // percent. In grams mode weighToleranceGrams is used just when weighToleranceGramsPerPosition is
  // absent: an unusable 7 gives the default, not the 0.3 beside it. In percent mode
  // weighTolerancePercent comes first, then weighToleranceGrams converted to a percentage. Values
  // such as 12 percent, 6 grams or 0.0005 grams end at the percent default.
  const struct {
    std::string cannabis;
    weighing::Tolerance want;
  } cases[] = {
      {R"({"weighToleranceUnit":"grams","weighToleranceGramsPerPosition":0.5})", perPosition(0.5)},
      {R"({"weighToleranceUnit":"grams","weighToleranceGramsPerPosition":7,"weighToleranceGrams":0.3})",
       weighing::DefaultPerPositionTolerance()},
      {R"({"weighToleranceUnit":"grams","weighToleranceGrams":0.3})", perPosition(0.3)},
      {R"({"weighToleranceUnit":"grams"})", weighing::DefaultPerPositionTolerance()},
      {R"({"weighToleranceUnit":"Grams","weighToleranceGramsPerPosition":0.5})", weighing::DefaultPercentTolerance()},
      {R"({"weighToleranceUnit":" grams","weighTolerancePercent":2})", percent(2)},
      {R"({"weighTolerancePercent":12})", weighing::DefaultPercentTolerance()},
      {R"({"weighTolerancePercent":"2.5","weighToleranceGrams":0.2})", percent(2.5)},
      {R"({"weighToleranceGrams":0.2})", percent(weighing::PercentFromLegacyGrams(0.2))},
      {R"({"weighToleranceGrams":6})", weighing::DefaultPercentTolerance()},
      {R"({"weighToleranceGrams":0.0005})", weighing::DefaultPercentTolerance()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cannabis);
    // Rows hold just the inner object, so it is wrapped here: {"weighToleranceGrams":6} is stored
    // as {"cannabis":{"weighToleranceGrams":6}}.
    auto got = repo_->WeighingTolerance(Context(), with(R"({"cannabis":)" + c.cannabis + "}"));
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(SettingsAccessors, DocumentsAndTheirDetails) {
  const Context c;
  // The first of three documents mixes usable and unusable values, so one read shows that a bad
  // member falls back alone. The variable t is reassigned for the later documents, and the
  // expectations after each assignment belong to that document.
  tenant::ID t = with(
      R"({"cannabis":{"protokollEnabled":false,"qrOnEtikettEnabled":"no","defaultPackmittel":" Bitte wählen ",)"
      R"("haNumber":" HA-2 ","bovedaOnProtocol":false,"protokollPageSize":"A4","shippedOrderCompletion":" immediate ",)"
      R"("produkttypPflicht":false},"barcodeOnPrescription":true,"watermark":{"enabled":true,"text":"  "},)"
      R"("testMode":true,"wawi":{"writeEnabled":true},"privacy":{"logSharingEnabled":false}})");
  // Against the defaults of true, true, true, false, the real booleans false and true move the
  // second and fourth switch. The string "no" is not a boolean and leaves its switch on.
  EXPECT_EQ(repo_->DocumentSwitches(c, t).value(), (DocumentSwitches{true, false, true, true}));
  auto [details, err] = repo_->ProtocolDetails(c, t);
  EXPECT_FALSE(err);
  // " HA-2 " is trimmed, and the text " Bitte wählen " counts as no packaging chosen, so it must
  // not show up as a default packaging.
  EXPECT_EQ(details, (ProtocolDetails{"", "HA-2", "", false}));
  EXPECT_EQ(repo_->ProtocolPaper(c, t).value(), stations::PaperSize::kA4);
  EXPECT_EQ(repo_->ShippedOrderCompletion(c, t).first, orders::ShippedCompletion::kImmediate);
  // An enabled watermark with blank text still prints something: two spaces give the built-in
  // wording, not an empty mark. An empty result therefore means that the watermark is off, as the
  // next document shows.
  EXPECT_EQ(repo_->PrescriptionWatermark(c, t).value(), "Rezept entwertet");
  EXPECT_FALSE(repo_->RequireReleasedProductTypes(c, t).first);
  EXPECT_TRUE(repo_->TestMode(c, t).first);
  EXPECT_TRUE(repo_->StockWritesEnabled(c, t).first);
  EXPECT_FALSE(repo_->LogSharing(c, t).first);

  t = with(R"({"cannabis":{"preselectFirstPackmittel":true,"packmittelOptions":[""," Dose "],)"
           R"("defaultPackmittel":"Glas","protokollPageSize":"a4","shippedOrderCompletion":"Immediate",)"
           R"("produkttypPflicht":"false"},"watermark":{"enabled":"true","text":"X"},)"
           R"("protokollVorlagen":{"herstellung":{"warnhinweis":"Eigener Hinweis"}}})");
  // With preselection on, the first option that is not blank wins and is trimmed: "" is skipped
  // and " Dose " becomes "Dose". It also takes precedence over the configured "Glas".
  EXPECT_EQ(repo_->ProtocolDetails(c, t).first.DefaultPackaging, "Dose");
  // Page size and completion mode are case-sensitive. "a4" and "Immediate" give the defaults,
  // although " immediate " with surrounding spaces was accepted above.
  EXPECT_EQ(repo_->ProtocolPaper(c, t).value(), stations::PaperSize::kDefault);
  EXPECT_EQ(repo_->ShippedOrderCompletion(c, t).first, orders::ShippedCompletion::kManual);
  // The string "true" does not enable the watermark, so its text "X" is ignored.
  EXPECT_EQ(repo_->PrescriptionWatermark(c, t).value(), "");
  // The string "false" does not switch the requirement off. An unreadable value leaves the
  // stricter default of true in place.
  EXPECT_TRUE(repo_->RequireReleasedProductTypes(c, t).first);
  auto templates = repo_->ProtocolTemplates(c, t).first;
  EXPECT_EQ(templates, protocoltemplates::Resolve(R"({"herstellung":{"warnhinweis":"Eigener Hinweis"}})"));
  // The comparison above builds its expectation with Resolve. If Resolve dropped the override,
  // both sides would equal the defaults and still match, so this line proves that the override had
  // an effect.
  EXPECT_NE(templates, protocoltemplates::Defaults());

  // The number 5 spoils the whole option list, including the readable "Dose". Since preselection
  // is on, the result is empty and does not fall back to "Glas".
  t = with(R"({"cannabis":{"preselectFirstPackmittel":true,"packmittelOptions":["Dose",5],"defaultPackmittel":"Glas"},)"
           R"("watermark":{"enabled":true,"text":" Entwertet "}})");
  EXPECT_EQ(repo_->ProtocolDetails(c, t).first.DefaultPackaging, "") << "an unreadable option list offers nothing";
  EXPECT_EQ(repo_->PrescriptionWatermark(c, t).value(), "Entwertet");
}

TEST_F(SettingsAccessors, MergedAccessorsFailWhereTheMergeRefuses) {
  // A string stands where the cannabis object belongs. Accessors that read single members fall
  // back or continue, but those that merge the document fail. ZeredivaQueue fails as well,
  // although the fault lies outside its own section.
  const tenant::ID t = with(R"({"cannabis":"x","dataRefresh":{"intervalMinutes":20}})");
  EXPECT_EQ(repo_->StationPINTimeout(Context(), t).value(), hours(4));
  EXPECT_EQ(repo_->DataRefreshInterval(Context(), t).value(), minutes(20));
  EXPECT_EQ(codeOf(repo_->LabelShelfLife(Context(), t).error()), "internal.error");
  EXPECT_EQ(codeOf(repo_->ZeredivaQueue(Context(), t).error()), "internal.error");
}

TEST_F(SettingsAccessors, NonObjectDocumentFailsEveryAccessor) {
  const tenant::ID t = with("[1,2]");
  const Context c;
  // This covers the same accessors as the test without a document. Those returning a pair give
  // their error through second, the others through error(). An array is not treated like a missing
  // document: defaults alone would hide that the stored settings are unreadable.
  const Error errs[] = {
      repo_->AnalyticsAdminHash(c, t).error(),
      repo_->ZeredivaQueue(c, t).error(),
      repo_->DefekturShelfLife(c, t).error(),
      repo_->LabelShelfLife(c, t).error(),
      repo_->LabelPackageMarking(c, t).error(),
      repo_->DataRefreshInterval(c, t).error(),
      repo_->DocumentSwitches(c, t).error(),
      repo_->ProtocolDetails(c, t).second,
      repo_->ProtocolPaper(c, t).error(),
      repo_->ProtocolTemplates(c, t).second,
      repo_->StationPINTimeout(c, t).error(),
      repo_->WeighingTolerance(c, t).error(),
      repo_->BlockStatusOnToleranceDeviation(c, t).second,
      repo_->TestMode(c, t).second,
      repo_->StockWritesEnabled(c, t).second,
      repo_->StaffOperatorAnalytics(c, t).second,
      repo_->LogSharing(c, t).second,
      repo_->RequireReleasedProductTypes(c, t).second,
      repo_->LabelRetention(c, t).error(),
      repo_->ShippedOrderCompletion(c, t).second,
      repo_->PrescriptionWatermark(c, t).error(),
  };
  // The index identifies the accessor by its place in the list above, counted from 0: accessor 5
  // is DataRefreshInterval.
  for (std::size_t i = 0; i < std::size(errs); ++i) EXPECT_EQ(codeOf(errs[i]), "internal.error") << "accessor " << i;
}

TEST_F(SettingsAccessors, ReadFailuresKeepTheirDefaultsAlongside) {
  // A default-constructed tenant ID makes the reads fail. The accessors that return pairs must
  // still hand out a usable default beside the error, so a caller that only logs the error can
  // continue. A Result carries one or the other, hence the bare failure check for
  // StationPINTimeout.
  const tenant::ID none;
  auto [templates, terr] = repo_->ProtocolTemplates(Context(), none);
  EXPECT_TRUE(terr);
  EXPECT_EQ(templates, protocoltemplates::Defaults());
  auto [details, derr] = repo_->ProtocolDetails(Context(), none);
  EXPECT_TRUE(derr);
  EXPECT_TRUE(details.ShowBoveda);
  auto [completion, cerr] = repo_->ShippedOrderCompletion(Context(), none);
  EXPECT_TRUE(cerr);
  EXPECT_EQ(completion, orders::ShippedCompletion::kManual);
  auto [sharing, serr] = repo_->LogSharing(Context(), none);
  EXPECT_TRUE(serr);
  EXPECT_TRUE(sharing);
  EXPECT_FALSE(repo_->StationPINTimeout(Context(), none));
}

TEST_F(SettingsAccessors, AnalyticsAdminHash) {
  // A null hash reads like a missing one. A string is returned untouched, spaces included, because
  // trimming would change the value that SetAnalyticsAdminHashIf compares. A number is an error
  // and not an empty hash, which would look as if none had been set.
  const struct {
    std::string doc;
    std::string want;  // or the refusal code
    bool fails;
  } cases[] = {
      {"{}", "", false},
      {R"({"auswertungAdminHash":null})", "", false},
      {R"({"auswertungAdminHash":" $argon2id$h "})", " $argon2id$h ", false},
      {R"({"auswertungAdminHash":5})", "internal.error", true},
  };
  for (const auto& c : cases) {
    auto got = repo_->AnalyticsAdminHash(Context(), with(c.doc));
    if (c.fails) {
      ASSERT_FALSE(got) << c.doc;
      EXPECT_EQ(codeOf(got.error()), c.want);
    } else {
      ASSERT_TRUE(got) << c.doc << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(SettingsAccessors, SetAnalyticsAdminHashKeepsTheRestOfTheDocument) {
  const tenant::ID fresh = FreshTenant();
  // An Error converts to true when something failed, so ASSERT_FALSE means that the write
  // succeeded. With no document yet, the call creates one at version 1 that holds nothing but the
  // hash.
  ASSERT_FALSE(repo_->SetAnalyticsAdminHash(Context(), fresh, "h1"));
  auto created = repo_->Load(Context(), fresh);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->JSON(), R"({"auswertungAdminHash":"h1"})");
  EXPECT_EQ(created->Version(), 1);

  // The input is deliberately irregular: b appears twice, the keys are unsorted, there is
  // whitespace inside n, and 1.0 has a spelling that a number round trip could lose.
  const tenant::ID t =
      with("{\"z\":1.0,\"b\":1e2,\"n\":{\n  \"deep\": [1, 2]\n},\"auswertungAdminHash\":\"old\",\"b\":3}");
  ASSERT_FALSE(repo_->SetAnalyticsAdminHash(Context(), t, "<new>"));
  auto rewritten = repo_->Load(Context(), t);
  ASSERT_TRUE(rewritten);
  // Rewriting sorts the keys, keeps the last duplicate (b is 3, not 1e2), removes whitespace and
  // leaves 1.0 as written. The angle brackets are stored as escapes, and the accessor below
  // decodes them back to <new>.
  EXPECT_EQ(rewritten->JSON(), R"({"auswertungAdminHash":"\u003cnew\u003e","b":3,"n":{"deep":[1,2]},"z":1.0})");
  EXPECT_EQ(rewritten->Version(), 2);
  EXPECT_EQ(repo_->AnalyticsAdminHash(Context(), t).value(), "<new>");
}

TEST_F(SettingsAccessors, SetAnalyticsAdminHashLosesToAConcurrentSave) {
  const tenant::ID t = with(R"({"theme":"sky"})");
  // The hook runs just before the Put, after the hash writer has read the document, and saves
  // another theme in that gap. The inner save uses repo_, which was not built on the hooked store,
  // so it does not trigger the hook again.
  auto racing = std::make_shared<storetest::HookStore>(store_, [&](const storetest::Call& call) {
    storetest::Action a;
    if (call.op == "Put") {
      a.before = [&] {
        auto loaded = repo_->Load(Context(), t);
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(repo_->Save(Context(), t, *loaded->With(R"({"theme":"dark"})")));
      };
    }
    return a;
  });
  const Error err = New(racing)->SetAnalyticsAdminHash(Context(), t, "h");
  EXPECT_EQ(codeOf(err), "resource.conflict");
  auto stored = repo_->Load(Context(), t);
  ASSERT_TRUE(stored);
  // The concurrent save stays exactly as written. The losing call neither overwrites it nor merges
  // its hash into it.
  EXPECT_EQ(stored->JSON(), R"({"theme":"dark"})");
}

TEST_F(SettingsAccessors, SetAnalyticsAdminHashIfComparesTheStoredHash) {
  const tenant::ID fresh = FreshTenant();
  // The write happens only if the stored hash equals the expected one. A tenant without a document
  // counts as having the empty hash, so "h0" conflicts and "" succeeds.
  EXPECT_EQ(codeOf(repo_->SetAnalyticsAdminHashIf(Context(), fresh, "h0", "h1")), "resource.conflict");
  EXPECT_EQ(repo_->AnalyticsAdminHash(Context(), fresh).value(), "");
  ASSERT_FALSE(repo_->SetAnalyticsAdminHashIf(Context(), fresh, "", "h1"));
  // A second first setting read the empty hash too: it must not replace the first.
  EXPECT_EQ(codeOf(repo_->SetAnalyticsAdminHashIf(Context(), fresh, "", "h2")), "resource.conflict");
  ASSERT_FALSE(repo_->SetAnalyticsAdminHashIf(Context(), fresh, "h1", "h3"));
  EXPECT_EQ(repo_->AnalyticsAdminHash(Context(), fresh).value(), "h3");

  const tenant::ID t = with(R"({"theme":"sky","auswertungAdminHash":"old"})");
  EXPECT_EQ(codeOf(repo_->SetAnalyticsAdminHashIf(Context(), t, "", "new")), "resource.conflict");
  ASSERT_FALSE(repo_->SetAnalyticsAdminHashIf(Context(), t, "old", "new"));
  EXPECT_EQ(repo_->Load(Context(), t)->JSON(), R"({"auswertungAdminHash":"new","theme":"sky"})");
}

// The settings service's store, over this repository.
class ServiceStore final : public ::veltrano::settings::Store {
 public:
  // The parameter has been moved from by the time repo_ is built, so New must take store_. This
  // relies on store_ being declared before repo_, because members are initialised in declaration
  // order.
  explicit ServiceStore(std::shared_ptr<store::Store> s) : store_(std::move(s)), repo_(New(store_)) {}
  // A destructor has no way to return the error from Close, so it is dropped explicitly.
  ~ServiceStore() override { (void)store_->Close(); }
  Result<::veltrano::settings::Stored> Load(const Context& c, const tenant::ID& t) override {
    auto doc = repo_->Load(c, t);
    if (!doc) {
      // The repository reports a missing document as an error, whereas this interface expresses it
      // as an empty Stored. Other errors are passed on unchanged.
      if (apperr::HasCode(doc.error(), "resource.not_found")) return ::veltrano::settings::Stored{};
      return Fail(doc.error());
    }
    return ::veltrano::settings::Stored{doc->JSON(), doc->Version()};
  }
  Error Save(const Context& c, const tenant::ID& t, std::string_view document, std::int64_t version) override {
    // The repository's Save has no version parameter, so the caller's version travels inside the
    // document. Text that cannot form a document is refused before the store is touched.
    auto doc = NewDocumentAt(document, version);
    if (!doc) return doc.error();
    auto saved = repo_->Save(c, t, *doc);
    return saved ? Error() : saved.error();
  }

 private:
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<Repository> repo_;
};

std::shared_ptr<::veltrano::settings::Store> contractFactory() {
  auto s = fixture::OpenSharedApp();
  return s ? std::make_shared<ServiceStore>(s) : nullptr;
}

// The comma expression exists for its side effect: initialising this constant registers the
// contract tests before main runs, as GoogleTest needs them known before RUN_ALL_TESTS.
const bool kRegistered = (::veltrano::settings::settingstest::RegisterStoreContract("Postgres", contractFactory), true);

}  // namespace
}  // namespace veltrano::repository::settings
