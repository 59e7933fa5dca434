/*
 * Checks how a settings document is merged over the defaults, and how packaging rules and the
 * package marking are validated and expanded. Most tests walk a table of JSON documents, each
 * paired with a check on the merged result or with an expected error code. The merge cases show
 * two outcomes for bad input: a section or plain member of the wrong kind can refuse the document,
 * while an unusable value inside a section often falls back to its default. The validator cases
 * then show that packaging rules which the merge quietly drops are reported there as a field
 * error.
 */
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/domain/weighing/weighing.h"

namespace veltrano::settings {
namespace {

// A refused document is recorded as a failure but does not stop the test: default-constructed
// settings come back so that the caller can still compare. One refused document may therefore show
// up as several failures.
Settings mustMerge(const std::string& doc) {
  auto s = Merge(doc);
  EXPECT_TRUE(s.has_value()) << doc << ": " << (s ? "" : s.error().Text());
  return s ? *s : Settings{};
}

// Empty text, blanks, an empty object and null sections all count as nothing stored, and an
// unknown member is ignored. The first comparison also proves that encoding loses nothing of the
// defaults.
TEST(Merge, DefaultsReadBack) {
  auto text = Encode(Defaults());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(mustMerge(*text), Defaults());
  EXPECT_EQ(mustMerge(""), Defaults());
  EXPECT_EQ(mustMerge(" \n\t"), Defaults());
  EXPECT_EQ(mustMerge("{}"), Defaults());
  EXPECT_EQ(mustMerge(R"({"cannabis":null,"hub":null,"unknown":[1,2]})"), Defaults());
}

// Null is not treated alike everywhere: a null cannabis or hub section reads as the defaults
// above, but a null workflow is refused here. A second value after the first, as in the last
// entry, is refused too.
TEST(Merge, RefusesOnlyWhatContradictsTheDocument) {
  const char* docs[] = {
      "null",
      "[]",
      "not json",
      R"({"theme":5})",
      R"({"barcodeOnPrescription":"yes"})",
      R"({"pharmacy":[]})",
      R"({"cannabis":{"packmittelOptions":"Dose"}})",
      R"({"cannabis":"x"})",
      R"({"staffStations":{"u1":"x"}})",
      R"({"workflow":null})",
      R"({"workflow":{"orderInbox":{"statuses":["bogus"]}}})",
      R"({} {})",
  };
  // The assertion ends the test at the first document that merges, because the next line reads the
  // error, which a successful result does not hold.
  for (const char* doc : docs) {
    auto s = Merge(doc);
    ASSERT_FALSE(s.has_value()) << doc;
    EXPECT_TRUE(apperr::HasCode(s.error(), "validation.malformed")) << doc << ": " << s.error().Text();
  }
}

// Builds a JSON array of numbered names, so a count of 2 gives "Name 0" and "Name 1". The numbers
// keep the entries distinct; otherwise the removal of duplicates would shrink the list before the
// cap on its length is reached.
std::string names(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) out += (i ? ",\"Name " : "\"Name ") + std::to_string(i) + "\"";
  return out + "]";
}

// Each row merges one small document and looks at the members it touches. Rows often come in pairs
// on both sides of a rule: 24 hours is kept while 25 falls back to 4, so moving a limit should
// break one row of such a pair.
TEST(Merge, MemberRules) {
  // One byte over the accepted length of a station id; the 128 byte id below is the longest that
  // these cases show being kept.
  const std::string id129(129, 'a');
  const std::string id128(128, 'b');
  const struct {
    std::string doc;
    // The checks are lambdas of different types, one of them with a capture, so std::function is
    // what lets them share one array.
    std::function<void(const Settings&)> check;
  } cases[] = {
      // Cannabis numbers and literals.
      {R"({"cannabis":{"staffPinTimeoutHours":"12"}})",
       [](auto& s) { EXPECT_EQ(s.Cannabis.StaffPinTimeoutHours, 12); }},
      {R"({"cannabis":{"staffPinTimeoutHours":" 0x1p4 "}})",
       [](auto& s) { EXPECT_EQ(s.Cannabis.StaffPinTimeoutHours, 16); }},
      {R"({"cannabis":{"staffPinTimeoutHours":12.5}})", [](auto& s) { EXPECT_EQ(s.Cannabis.StaffPinTimeoutHours, 4); }},
      {R"({"cannabis":{"staffPinTimeoutHours":0}})", [](auto& s) { EXPECT_EQ(s.Cannabis.StaffPinTimeoutHours, 4); }},
      {R"({"cannabis":{"staffPinTimeoutHours":25}})", [](auto& s) { EXPECT_EQ(s.Cannabis.StaffPinTimeoutHours, 4); }},
      {R"({"cannabis":{"staffPinTimeoutHours":24}})", [](auto& s) { EXPECT_EQ(s.Cannabis.StaffPinTimeoutHours, 24); }},
      {R"({"cannabis":{"staffPinTimeoutHours":"Infinity"}})",
       [](auto& s) { EXPECT_EQ(s.Cannabis.StaffPinTimeoutHours, 4); }},
      {R"({"cannabis":{"produkttypPflicht":"true"}})", [](auto& s) { EXPECT_FALSE(s.Cannabis.RequireProductType); }},
      {R"({"cannabis":{"produkttypPflicht":1}})", [](auto& s) { EXPECT_FALSE(s.Cannabis.RequireProductType); }},
      {R"({"cannabis":{"produkttypPflicht": true }})", [](auto& s) { EXPECT_TRUE(s.Cannabis.RequireProductType); }},
      {R"({"cannabis":{"haNumber":" HA-02 ","protokollMode":"split"}})",
       [](auto& s) {
         // Surrounding blanks stay in this member, while shippedOrderCompletion below accepts "
         // immediate " and stores it trimmed. Trimming is decided member by member.
         EXPECT_EQ(s.Cannabis.HANumber, " HA-02 ");
         EXPECT_EQ(s.Cannabis.ProtocolMode, "split");
       }},
      {R"({"cannabis":{"weighToleranceUnit":"Grams"}})",
       [](auto& s) { EXPECT_EQ(s.Cannabis.WeighToleranceUnit, "percent"); }},
      {R"({"cannabis":{"weighToleranceUnit":"grams"}})",
       [](auto& s) { EXPECT_EQ(s.Cannabis.WeighToleranceUnit, "grams"); }},
      {R"({"cannabis":{"shippedOrderCompletion":" immediate "}})",
       [](auto& s) { EXPECT_EQ(s.Cannabis.ShippedOrderCompletion, "immediate"); }},
      {R"({"cannabis":{"shippedOrderCompletion":"Immediate"}})",
       [](auto& s) { EXPECT_EQ(s.Cannabis.ShippedOrderCompletion, "manual"); }},
      // Tolerances and the legacy grams.
      {R"({"cannabis":{"weighTolerancePercent":null,"weighToleranceGrams":0.2}})",
       [](auto& s) { EXPECT_EQ(s.Cannabis.WeighTolerancePercent, weighing::PercentFromLegacyGrams(0.2)); }},
      {R"({"cannabis":{"weighTolerancePercent":20,"weighToleranceGrams":0.2}})",
       [](auto& s) { EXPECT_EQ(s.Cannabis.WeighTolerancePercent, 1.0); }},
      {R"({"cannabis":{"weighTolerancePercent":"2.5"}})",
       [](auto& s) { EXPECT_EQ(s.Cannabis.WeighTolerancePercent, 2.5); }},
      {R"({"cannabis":{"weighToleranceGrams":6}})", [](auto& s) { EXPECT_EQ(s.Cannabis.WeighTolerancePercent, 1.0); }},
      {R"({"cannabis":{"weighToleranceGramsPerPosition":null,"weighToleranceGrams":0.2}})",
       [](auto& s) { EXPECT_EQ(s.Cannabis.WeighToleranceGramsPerPosition, 0.2); }},
      {R"({"cannabis":{"weighToleranceGramsPerPosition":7,"weighToleranceGrams":0.2}})",
       [](auto& s) { EXPECT_EQ(s.Cannabis.WeighToleranceGramsPerPosition, 0.1); }},
      // Lists.
      {R"({"cannabis":{"packmittelOptions":[" Dose ","",3,"Dose",null],"bovedaOptions":[]}})",
       [](auto& s) {
         // Empty, numeric and null entries drop out, but " Dose " and "Dose" both stay: this list
         // is neither trimmed nor freed of duplicates. Code that compares packagings has to trim
         // both sides itself.
         EXPECT_EQ(s.Cannabis.PackagingOptions, (std::vector<std::string>{" Dose ", "Dose"}));
         // An empty array is a real choice and stays empty. Null, in the next case, means nothing
         // was chosen and brings the defaults back.
         EXPECT_TRUE(s.Cannabis.BovedaOptions.empty());
       }},
      {R"({"cannabis":{"packmittelOptions":null}})",
       [](auto& s) { EXPECT_EQ(s.Cannabis.PackagingOptions, Defaults().Cannabis.PackagingOptions); }},
      {R"({"cannabis":{"abfuellerOptions":[" Anna Muster ","anna  MUSTER","",5,"Bad\u0007Name","Zoë"]}})",
       [](auto& s) {
         // Operator names are trimmed and compared without regard to case or repeated inner
         // blanks, so "anna  MUSTER" duplicates "Anna Muster" and the first spelling wins. The
         // name with a control character is dropped. The next case shows that accents do not tell
         // names apart either: "Zoë" after "Zoe" goes.
         EXPECT_EQ(s.Cannabis.OperatorOptions, (std::vector<std::string>{"Anna Muster", "Zoë"}));
       }},
      {R"({"cannabis":{"abfuellerOptions":["Zoe","Zoë","a\u200bb"]}})",
       [](auto& s) { EXPECT_EQ(s.Cannabis.OperatorOptions, (std::vector<std::string>{"Zoe"})); }},
      {R"({"cannabis":{"abfuellerOptions":)" + names(60) + "}}",
       [](auto& s) {
         // Sixty names are cut to the first fifty, not refused, so the last one kept is number 49.
         // The assertion must come first, since back() on an empty vector is undefined.
         ASSERT_EQ(s.Cannabis.OperatorOptions.size(), 50u);
         EXPECT_EQ(s.Cannabis.OperatorOptions.back(), "Name 49");
       }},
      {R"({"cannabis":{"abfuellerOptions":[")" + std::string(81, 'x') + R"(",")" + std::string(80, 'y') + R"("]}})",
       [](auto& s) { EXPECT_EQ(s.Cannabis.OperatorOptions, (std::vector<std::string>{std::string(80, 'y')})); }},
      // Preselection and packaging rules against the merged options.
      {R"({"cannabis":{"preselectFirstPackmittel":true,"packmittelOptions":["  "," Dose "]}})",
       [](auto& s) {
         // The blank option is passed over and the first usable one is stored trimmed, which gives
         // "Dose" and leaves the flag on.
         EXPECT_TRUE(s.Cannabis.PreselectFirstPackaging);
         EXPECT_EQ(s.Cannabis.DefaultPackaging, "Dose");
       }},
      {R"({"cannabis":{"preselectFirstPackmittel":true,"packmittelOptions":["  "],"defaultPackmittel":"Glas"}})",
       [](auto& s) {
         // With nothing but blank options there is no packaging to preselect, so the flag is
         // switched off and the stored "Glas" is cleared as well.
         EXPECT_FALSE(s.Cannabis.PreselectFirstPackaging);
         EXPECT_EQ(s.Cannabis.DefaultPackaging, "");
       }},
      {R"({"cannabis":{"packmittelOptions":["A"," B "],"packmittelRules":[{"maxGrams":5,"packmittel":" A "},{"packmittel":"B"}]}})",
       [](auto& s) {
         // Both rule and option are trimmed before they are compared, so the rule "B" finds the
         // option " B ". The last rule has no limit and takes whatever is above 5 grams. In the
         // following cases one bad rule empties the whole list, not just its own entry.
         EXPECT_EQ(s.Cannabis.PackagingRules, (std::vector<PackagingRule>{{5.0, "A"}, {std::nullopt, "B"}}));
       }},
      {R"({"cannabis":{"packmittelOptions":["A","B"],"packmittelRules":[{"packmittel":"B"},{"maxGrams":5,"packmittel":"A"}]}})",
       [](auto& s) { EXPECT_TRUE(s.Cannabis.PackagingRules.empty()); }},
      {R"({"cannabis":{"packmittelRules":[{"maxGrams":5,"packmittel":"Unbekannt"}]}})",
       [](auto& s) { EXPECT_TRUE(s.Cannabis.PackagingRules.empty()); }},
      {R"({"cannabis":{"packmittelRules":"x"}})", [](auto& s) { EXPECT_TRUE(s.Cannabis.PackagingRules.empty()); }},
      {R"({"cannabis":{"labelPackageMarking":"{{package}} von {{packages}}"}})",
       [](auto& s) { EXPECT_EQ(s.Cannabis.LabelPackageMarking, "{{package}} von {{packages}}"); }},
      {R"({"cannabis":{"defekturShelfLife":{"amount":2,"unit":"weeks"},"labelShelfLife":{"amount":13,"unit":"months"}}})",
       [](auto& s) {
         // The two periods are judged separately: 2 weeks is kept although the 13 months beside it
         // fall back to the default.
         EXPECT_EQ(s.Cannabis.DefekturShelfLife, (shelflife::Period{2, "weeks"}));
         EXPECT_EQ(s.Cannabis.LabelShelfLife, shelflife::DefaultLabelShelfLife);
       }},
      {R"({"cannabis":{"labelShelfLife":"56 days","protokollPrinter":{"printer":"P1","agentId":"a"}}})",
       [](auto& s) {
         // A string where an object is expected gives the default period here and does not refuse
         // the document.
         EXPECT_EQ(s.Cannabis.LabelShelfLife, shelflife::DefaultLabelShelfLife);
         EXPECT_EQ(s.Cannabis.ProtocolPrinter.Printer, "P1");
         EXPECT_EQ(s.Cannabis.ProtocolPrinter.AgentID, "a");
         // The document names no scale, so a printer that is given in part has its missing member
         // filled in.
         EXPECT_EQ(s.Cannabis.ProtocolPrinter.Scale, "printerDefault");
       }},
      // Pharmacy.
      {R"({"pharmacy":{"name":" Linden ","brandColor":"#A1B2C3"}})",
       [](auto& s) {
         EXPECT_EQ(s.Pharmacy.Name, " Linden ");
         // The colour is stored in lower case. It takes a hash sign and six hexadecimal digits:
         // "#abc" is too short and "#12345g" holds a wrong digit, and both give an empty colour in
         // the next two cases.
         EXPECT_EQ(s.Pharmacy.BrandColor, "#a1b2c3");
       }},
      {R"({"pharmacy":{"brandColor":"#abc"}})", [](auto& s) { EXPECT_EQ(s.Pharmacy.BrandColor, ""); }},
      {R"({"pharmacy":{"brandColor":"#12345g"}})", [](auto& s) { EXPECT_EQ(s.Pharmacy.BrandColor, ""); }},
      // Collections.
      {R"({"printAgents":{"id":"a"},"roomConfig":[],"stationProfiles":null,"users":"x"})",
       [](auto& s) {
         // A collection of the wrong kind is replaced and does not refuse the document, unlike an
         // array given for the pharmacy section. What replaces it must keep the right kind, an
         // array here and an object for the profiles.
         EXPECT_EQ(s.PrintAgents.text, "[]");
         EXPECT_EQ(s.RoomConfig, Defaults().RoomConfig);
         EXPECT_EQ(s.StationProfiles.text, "{}");
         EXPECT_EQ(s.Users.text, "[]");
       }},
      {R"({"printAgents":[ {"id":"p1"} ],"roomConfig":{"office":{}}})",
       [](auto& s) {
         // The stored text is kept as written, including the blanks inside the brackets. Scale
         // agents, in the next case, are written anew.
         EXPECT_EQ(s.PrintAgents.text, R"([ {"id":"p1"} ])");
         EXPECT_EQ(s.RoomConfig.text, R"({"office":{}})");
       }},
      {R"({"scaleAgents":[{"z":1,"id":"  s1 ","chargeAuto":"true","a":[1, 2]},{"id":"s2","chargeAuto":true},{"label":"x"},{"id":" "},5,null]})",
       [](auto& s) {
         // Of six entries two remain: the one without an id, the one with a blank id, the number
         // and the null are dropped. The assertion guards the indexing below.
         ASSERT_EQ(s.ScaleAgents.size(), 2u);
         // Members come back sorted and without blanks, with the id trimmed. The string "true" is
         // not the literal true, so chargeAuto becomes false.
         EXPECT_EQ(s.ScaleAgents[0].text, R"({"a":[1,2],"chargeAuto":false,"id":"s1","z":1})");
         EXPECT_EQ(s.ScaleAgents[1].text, R"({"chargeAuto":true,"id":"s2"})");
       }},
      {R"({"scaleAgents":{"id":"s1"}})", [](auto& s) { EXPECT_TRUE(s.ScaleAgents.empty()); }},
      {R"({"staffStations":{")" + id129 + R"(":{"pinHash":"h"},")" + id128 +
           R"(":{"pinHash":"h"},"u1":{"positions":["versand","chef",3]},"u2":null,"u3":{},"":{"pinHash":"h"}}})",
       [id128](auto& s) {
         // Five entries go in and two stay. The id of 129 bytes, the null station, the station
         // without content and the empty id are all dropped, and at() below would throw if a wrong
         // pair had survived.
         ASSERT_EQ(s.StaffStations.size(), 2u);
         EXPECT_EQ(s.StaffStations.at(id128).PinHash, "h");
         // Unknown positions and values that are not strings are removed one by one. The station
         // itself stays although it has no PIN hash.
         EXPECT_EQ(s.StaffStations.at("u1").Positions, (std::vector<std::string>{"versand"}));
       }},
      // Integrations.
      {R"({"zerediva":{"source":" PARTNER ","syncEnabled":"false","apiBase":"  https://x.test/ ","partnerApiKey":" k ","orderWindowDays":400}})",
       [](auto& s) {
         // The source is trimmed and matched without regard to case, then stored under its
         // canonical name. An unknown source such as "shop" becomes empty in the next case.
         EXPECT_EQ(s.Zerediva.Source, "partner-api");
         // The string "false" does not switch the sync off; the literal false in the next case
         // does.
         EXPECT_TRUE(s.Zerediva.SyncEnabled);
         EXPECT_EQ(s.Zerediva.APIBase, "https://x.test/");
         EXPECT_EQ(s.Zerediva.PartnerAPIKey, "k");
         // A window of 400 days is replaced by the default of 30, not pulled down to the nearest
         // permitted value.
         EXPECT_EQ(s.Zerediva.OrderWindowDays, 30);
       }},
      {R"({"zerediva":{"source":"shop","syncEnabled":false,"apiBase":"  "}})",
       [](auto& s) {
         EXPECT_EQ(s.Zerediva.Source, "");
         EXPECT_FALSE(s.Zerediva.SyncEnabled);
         EXPECT_EQ(s.Zerediva.APIBase, "");
       }},
      {R"({"qesAgent":{"url":" https://agent ","token":" t "}})",
       [](auto& s) {
         // Address and token are trimmed here, whereas the hub address further down keeps its
         // blanks.
         EXPECT_EQ(s.QesAgent.URL, "https://agent");
         EXPECT_EQ(s.QesAgent.Token, "t");
       }},
      {R"({"privacy":{"labelPayloadRetentionDays":30,"labelMarkerRetentionDays":30}})",
       [](auto& s) {
         // Equal periods are accepted, so the marker need not outlive the payload.
         EXPECT_EQ(s.Privacy.LabelPayloadRetentionDays, 30);
         EXPECT_EQ(s.Privacy.LabelMarkerRetentionDays, 30);
       }},
      {R"({"privacy":{"labelPayloadRetentionDays":31,"labelMarkerRetentionDays":20}})",
       [](auto& s) {
         // One day more than the 30 accepted above brings the default of 7, not 30. The marker
         // period is replaced by its own default in the same way.
         EXPECT_EQ(s.Privacy.LabelPayloadRetentionDays, 7);
         EXPECT_EQ(s.Privacy.LabelMarkerRetentionDays, 180);
       }},
      {R"({"hub":{"url":" h ","autoPushMinutes":7.9}})",
       [](auto& s) {
         EXPECT_EQ(s.Hub.URL, " h ");
         // Minutes are cut towards zero, so 7.9 gives 7 and not 8. The PIN timeout above treats a
         // fraction differently: 12.5 hours falls back to 4.
         EXPECT_EQ(s.Hub.AutoPushMinutes, 7);
       }},
      {R"({"hub":{"autoPushMinutes":1e300}})",
       [](auto& s) { EXPECT_EQ(s.Hub.AutoPushMinutes, std::numeric_limits<std::int64_t>::max()); }},
      {R"({"hub":{"autoPushMinutes":-1e300}})",
       [](auto& s) {
         // A number beyond the 64-bit range is pinned to the nearest end. Casting such a double
         // straight to an integer would be undefined behaviour in C++.
         EXPECT_EQ(s.Hub.AutoPushMinutes, std::numeric_limits<std::int64_t>::min());
         // The stored value may be unusable as an interval; the effective one is lifted to 5
         // minutes. Code that needs a working interval should ask for the effective value.
         EXPECT_EQ(s.Hub.EffectiveAutoPushMinutes(), 5);
       }},
      {R"({"hub":{"autoPushMinutes":"abc"}})", [](auto& s) { EXPECT_EQ(s.Hub.AutoPushMinutes, 60); }},
      {R"({"interim":{"password":" p ","sitePassword":"sp"},"wawi":{"writeEnabled":true}})",
       [](auto& s) {
         // Passwords keep their blanks, unlike the partner key and the agent token above.
         EXPECT_EQ(s.Interim.Password, " p ");
         EXPECT_EQ(s.Interim.SitePassword, "sp");
         EXPECT_TRUE(s.Wawi.WriteEnabled);
       }},
      // Tables, order locks, refresh, queue, switches.
      {R"({"tables":{"defaultPageSize":25}})", [](auto& s) { EXPECT_EQ(s.Tables.DefaultPageSize, 10); }},
      {R"({"tables":{"defaultPageSize":50}})", [](auto& s) { EXPECT_EQ(s.Tables.DefaultPageSize, 50); }},
      {R"({"tables":{"defaultPageSize":"20","searchResetsFilters":"false"}})",
       [](auto& s) {
         // Page sizes are a set of choices and not a range: 20 and 50 are accepted, yet 25 between
         // them falls back to 10. A number may come as a string, but a switch may not, so "false"
         // leaves the search reset on.
         EXPECT_EQ(s.Tables.DefaultPageSize, 20);
         EXPECT_TRUE(s.Tables.SearchResetsFilters);
       }},
      {R"({"tables":{"searchResetsFilters":false}})", [](auto& s) { EXPECT_FALSE(s.Tables.SearchResetsFilters); }},
      {R"({"orderLocks":{"heldOrders":"Hidden"}})", [](auto& s) { EXPECT_EQ(s.OrderLocks.HeldOrders, "marked"); }},
      {R"({"orderLocks":{"heldOrders":"hidden"}})", [](auto& s) { EXPECT_EQ(s.OrderLocks.HeldOrders, "hidden"); }},
      {R"({"dataRefresh":{"intervalMinutes":61}})", [](auto& s) { EXPECT_EQ(s.DataRefresh.IntervalMinutes, 10); }},
      {R"({"dataRefresh":{"intervalMinutes":"60"}})", [](auto& s) { EXPECT_EQ(s.DataRefresh.IntervalMinutes, 60); }},
      {R"({"zeredivaQueue":{"sendImmediately":null,"conflictPolicy":"overwrite","intervalSeconds":5,"batchSize":50}})",
       [](auto& s) {
         // Null switches immediate sending off, while the string "no" in the next case leaves it
         // on. Null and a wrong kind are therefore not interchangeable for this member.
         EXPECT_FALSE(s.ZeredivaQueue.SendImmediately);
         EXPECT_EQ(s.ZeredivaQueue.ConflictPolicy, zeredivawrites::kOverwrite);
         EXPECT_EQ(s.ZeredivaQueue.IntervalSeconds, 60);
         EXPECT_EQ(s.ZeredivaQueue.BatchSize, 50);
       }},
      {R"({"zeredivaQueue":{"sendImmediately":"no","conflictPolicy":"Overwrite","maxAttempts":21}})",
       [](auto& s) {
         EXPECT_TRUE(s.ZeredivaQueue.SendImmediately);
         // The policy is matched with regard to case, so "Overwrite" is unknown and falls back to
         // refreshing first.
         EXPECT_EQ(s.ZeredivaQueue.ConflictPolicy, zeredivawrites::kRefreshFirst);
         EXPECT_EQ(s.ZeredivaQueue.MaxAttempts, 5);
       }},
      {R"({"plugins":{"wawi":false,"defektur":"no","auswertung":null}})",
       [](auto& s) {
         EXPECT_FALSE(s.Plugins.Wawi);
         // A plugin stays on unless the literal false is given. Null leaves it on too, in contrast
         // to null for immediate sending above.
         EXPECT_TRUE(s.Plugins.BatchProduction);
         EXPECT_TRUE(s.Plugins.Analytics);
       }},
      {R"({"plugins":"off"})", [](auto& s) { EXPECT_EQ(s.Plugins, Plugins{}); }},
      {R"({"theme":"dark","testMode":true,"toolPasswordHash":" h ","auswertungAdminHash":"a"})",
       [](auto& s) {
         EXPECT_EQ(s.Theme, "dark");
         EXPECT_TRUE(s.TestMode);
         // The hash is kept exactly as stored, blanks included.
         EXPECT_EQ(s.ToolPasswordHash, " h ");
         EXPECT_EQ(s.AuswertungAdminHash, "a");
       }},
  };
  // An ASSERT inside a check returns from that lambda alone, so the remaining cases still run. The
  // trace names the document, without which a failure would point only at the shared lambda line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    c.check(mustMerge(c.doc));
  }
}

// The single field entry of a validation error.
apperr::FieldError onlyField(const Error& err) {
  // The ASSERT macros cannot be used in a function that returns a value, so each EXPECT here is
  // followed by its own early return to keep the next access from reading something that is not
  // there.
  auto app = apperr::From(err);
  EXPECT_TRUE(app.has_value()) << err.Text();
  if (!app) return {};
  EXPECT_EQ(app->Code(), "validation.failed");
  const apperr::ParamValue* fields = app->Params().Find("fields");
  EXPECT_NE(fields, nullptr);
  if (fields == nullptr) return {};
  EXPECT_EQ(fields->AsFields().size(), 1u);
  return fields->AsFields().empty() ? apperr::FieldError{} : fields->AsFields().front();
}

// The rules go in as raw JSON, which lets a case pass null or an object in their place. The option
// " B " is padded on purpose, to show that rules are matched by trimmed text.
std::string rulesDoc(const std::string& rules) {
  return R"({"cannabis":{"packmittelOptions":["A"," B ","C"],"packmittelRules":)" + rules + "}}";
}

// Limits have to rise strictly from zero up to 10000: a first limit of 0 fails, as does 5 after 5,
// while 10000 passes and 10001 does not. A null entry reads as a rule without a packaging and is
// therefore reported as required.
TEST(ValidatePackagingRules, Faults) {
  std::string many = "[";
  // The limits rise from 1 to 21 and the packaging is offered, so the number of rules, one above
  // the maximum of 20, is the sole fault.
  for (int i = 1; i <= 21; ++i)
    many += (i > 1 ? "," : "") + std::string(R"({"maxGrams":)") + std::to_string(i) + R"(,"packmittel":"A"})";
  many += "]";
  const struct {
    std::string doc;
    std::string code;  // empty: valid
  } cases[] = {
      {rulesDoc(R"([{"maxGrams":5,"packmittel":"A"},{"packmittel":" B "}])"), ""},
      {rulesDoc("[]"), ""},
      {R"({"cannabis":{}})", ""},
      {R"({})", ""},
      {rulesDoc(R"([{"packmittel":"B"},{"maxGrams":5,"packmittel":"A"}])"), "validation.malformed"},
      {rulesDoc(R"([{"maxGrams":5,"packmittel":"A"},{"maxGrams":5,"packmittel":"B"}])"), "validation.out_of_range"},
      {rulesDoc(R"([{"maxGrams":0,"packmittel":"A"}])"), "validation.out_of_range"},
      {rulesDoc(R"([{"maxGrams":10001,"packmittel":"A"}])"), "validation.out_of_range"},
      {rulesDoc(R"([{"maxGrams":10000,"packmittel":"A"}])"), ""},
      {rulesDoc(R"([{"maxGrams":5,"packmittel":"  "}])"), "validation.required"},
      {rulesDoc(R"([{"maxGrams":5,"packmittel":"D"}])"), "validation.malformed"},
      {rulesDoc(R"([null])"), "validation.required"},
      {rulesDoc(R"({"packmittel":"A"})"), "validation.malformed"},
      {rulesDoc(R"([{"maxGrams":"5","packmittel":"A"}])"), "validation.malformed"},
      {rulesDoc(many), "validation.too_long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const Error err = ValidatePackagingRules(c.doc);
    if (c.code.empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    const apperr::FieldError f = onlyField(err);
    // The fault is reported on the list as a whole; neither the path nor the parameters tell which
    // rule caused it.
    EXPECT_EQ(f.Field.String(), "cannabis.packmittelRules");
    EXPECT_EQ(f.Code, c.code);
    EXPECT_TRUE(f.Params.empty());
  }
}

// These documents fail as a whole, so the code sits on the error itself and not on a field entry,
// and onlyField would not fit. The theme case passes the first reading, which looks at the
// cannabis section alone, and is then refused by the merge.
TEST(ValidatePackagingRules, UnreadableDocuments) {
  for (const char* doc : {R"({"cannabis":"x"})", "[]", "nope"}) {
    const Error err = ValidatePackagingRules(doc);
    EXPECT_TRUE(apperr::HasCode(err, "validation.malformed")) << doc << ": " << err.Text();
  }
  // A document the merge refuses is refused as the merge refuses it.
  EXPECT_TRUE(apperr::HasCode(ValidatePackagingRules(R"({"theme":1})"), "validation.malformed"));
}

// Quoting escapes the template, so a tab or another control character arrives inside a valid JSON
// string and reaches the validator.
std::string markingDoc(const std::string& tmpl) {
  return R"({"cannabis":{"labelPackageMarking":)" + json::Quoted(tmpl) + "}}";
}

TEST(ValidatePackageMarking, Templates) {
  // Sixty characters but 64 bytes, since each of the last four letters takes two bytes in UTF-8. A
  // limit counted in bytes would wrongly refuse it.
  const std::string sixty = std::string(56, 'x') + "äöüß";
  // Whatever remains after the known placeholders are taken out must hold no double brace: "{{
  // package }} }}" leaves a closing pair, while "{ {package} }" never has two braces side by side.
  // Documents without a readable marking pass, as the last four rows show.
  const struct {
    std::string doc;
    std::string code;
  } cases[] = {
      {markingDoc("Packung {{ package }}/{{ packages }}"), ""},
      {markingDoc("{{package}}/{{packages}}"), ""},
      {markingDoc("Ohne Platzhalter"), ""},
      {markingDoc(sixty), ""},
      {markingDoc(sixty + "x"), "validation.too_long"},
      {markingDoc("{{ paket }}"), "validation.malformed"},
      {markingDoc("{{ package }} }}"), "validation.malformed"},
      {markingDoc("{ {package} }"), ""},
      {markingDoc("Packung\t{{ package }}"), "validation.malformed"},
      {markingDoc("Packung \u0085"), "validation.malformed"},
      {markingDoc("Packung \u007f {{package}}"), ""},
      {R"({"cannabis":{"labelPackageMarking":null}})", ""},
      {R"({"cannabis":{"labelPackageMarking":5}})", ""},
      {R"({"cannabis":"x"})", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    const Error err = ValidatePackageMarking(c.doc);
    if (c.code.empty()) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    const apperr::FieldError f = onlyField(err);
    EXPECT_EQ(f.Field.String(), "cannabis.labelPackageMarking");
    EXPECT_EQ(f.Code, c.code);
    if (c.code == "validation.too_long") {
      const apperr::ParamValue* max = f.Params.Find("max");
      // The pointer is dereferenced on the next line, so a missing parameter has to end the test
      // here.
      ASSERT_NE(max, nullptr);
      EXPECT_EQ(max->AsInt(), 60);
    } else {
      EXPECT_TRUE(f.Params.empty());
    }
  }
}

// Placeholders are filled by name and not by position, so "{{packages}}x{{package}}" with package
// 1 of 4 gives "4x1". An unknown placeholder stays in the text as it is, and outer blanks go.
TEST(ExpandPackageMarking, Placeholders) {
  EXPECT_EQ(ExpandPackageMarking(Defaults().Cannabis.LabelPackageMarking, 2, 3), "Packung 2/3");
  EXPECT_EQ(ExpandPackageMarking("  {{packages}}x{{package}}  ", 1, 4), "4x1");
  EXPECT_EQ(ExpandPackageMarking("{{ paket }} {{ package }}", 1, 4), "{{ paket }} 1");
  EXPECT_EQ(ExpandPackageMarking("   ", 1, 4), "");
}

TEST(PreselectedPackaging, Choice) {
  // With preselection off the given default passes through untouched, even though "Glas" is not
  // among the options.
  const auto off = PreselectedPackaging(false, {"A"}, "Glas");
  EXPECT_FALSE(off.Preselect);
  EXPECT_EQ(off.DefaultPackaging, "Glas");
  const auto on = PreselectedPackaging(true, {" ", " Dose "}, "Glas");
  EXPECT_TRUE(on.Preselect);
  EXPECT_EQ(on.DefaultPackaging, "Dose");
  const auto none = PreselectedPackaging(true, {" "}, "Glas");
  EXPECT_FALSE(none.Preselect);
  EXPECT_EQ(none.DefaultPackaging, "");
}

}  // namespace
}  // namespace veltrano::settings
