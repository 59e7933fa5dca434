/*
 * Feeds a settings document full of marked secret values through settings::Merge, Of and
 * json::Marshal, and checks the text clients would receive. One test looks for leaked values, the
 * order of the top-level members and exact JSON for selected ones. The others cover the view of
 * the default settings and the substring rule of IsSecretKey. Of takes merged settings, so the
 * expected values also show what merging does to the input.
 */
#include "server/internal/domain/settings/public/public.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/value.h"

namespace veltrano::settings::publicview {
namespace {

// The secret values here start with "SECRET" in capitals, so one case-sensitive search finds a
// leak without matching member names such as "secretQuestion". The entries 7, null and "x" are not
// objects and must vanish from their lists. "shipping" is dropped as well, because its letters
// contain "pin".
const char* kSecretDocument = R"({
  "printAgents": [{"id":"p1","url":"http://a","token":"SECRET-PRINT","apiKey":"SECRET-PAK","label":"Drucker"},
                  {"id":"p2","token":""}, 7, null],
  "scaleAgents": [{"id":"s1","token":"SECRET-SCALE","pinCode":"SECRET-SPIN"}],
  "zerediva": {"apiBase":"https://api","partnerApiKey":"SECRET-PARTNER","source":"partner"},
  "qesAgent": {"url":"http://qes","token":"SECRET-QES"},
  "hub": {"url":"https://hub","key":"SECRET-HUB","autoPushMinutes":3},
  "interim": {"url":"https://dash","email":"a@b","password":"SECRET-PW","siteUser":"u","sitePassword":"SECRET-SPW"},
  "users": [{"id":"u1","name":"Anna","pinHash":"SECRET-UPIN","apiKey":"SECRET-UKEY","shipping":"SECRET-SHIP",
             "PasswordHash":"SECRET-UPW","secretQuestion":"SECRET-Q"}, "x"],
  "staffStations": {"u1":{"pinHash":"SECRET-STAFF","positions":["versand"]},"u2":{"positions":["apotheker"]}},
  "toolPasswordHash": "SECRET-TOOL",
  "auswertungAdminHash": "SECRET-ANALYTICS",
  "testMode": true
})";

TEST(Of, ShowsNoSecret) {
  auto s = settings::Merge(kSecretDocument);
  ASSERT_TRUE(s) << s.error().Text();
  auto text = json::Marshal(Of(*s));
  ASSERT_TRUE(text) << text.error().Text();
  // Searches the whole marshalled text, so a leak through a member that has no golden value below
  // is caught too.
  EXPECT_EQ(text->find("SECRET"), std::string::npos) << *text;

  auto view = json::Parse(*text);
  ASSERT_TRUE(view);
  std::vector<std::string> names;
  for (const json::Member& m : view->Members()) names.push_back(m.name);
  // Compares names and order together; a new member of the view, or one that moves, has to be
  // entered here. "testMode" is in the input but must not appear.
  EXPECT_EQ(names, (std::vector<std::string>{"pharmacy",
                                             "cannabis",
                                             "workflow",
                                             "watermark",
                                             "barcodeOnPrescription",
                                             "print",
                                             "printAgents",
                                             "scaleAgents",
                                             "stationProfiles",
                                             "roomConfig",
                                             "protokollVorlagen",
                                             "zerediva",
                                             "qesAgent",
                                             "privacy",
                                             "hub",
                                             "interim",
                                             "wawi",
                                             "tables",
                                             "orderLocks",
                                             "plugins",
                                             "users",
                                             "staffStations",
                                             "theme",
                                             "hasPassword",
                                             "hasAuswertungAdmin"}));
  // Merging leaves its mark on these values: autoPushMinutes goes in as 3 and comes out as 5,
  // source "partner" becomes "partner-api", and orderWindowDays, absent from the input, shows 30.
  // Agents list their members in byte order of the names, while the fixed records keep their
  // declared order.
  const struct {
    const char* member;
    const char* want;
  } golden[] = {
      {"printAgents",
       R"([{"hasToken":true,"id":"p1","label":"Drucker","url":"http://a"},{"hasToken":false,"id":"p2"}])"},
      {"scaleAgents", R"([{"chargeAuto":false,"hasToken":true,"id":"s1"}])"},
      {"zerediva",
       R"({"syncEnabled":true,"source":"partner-api","apiBase":"https://api","catalogPath":"","orderWindowDays":30,"hasPartnerApiKey":true})"},
      {"qesAgent", R"({"url":"http://qes","hasToken":true})"},
      {"hub", R"({"url":"https://hub","hasKey":true,"autoPush":false,"autoPushMinutes":5})"},
      {"interim", R"({"url":"https://dash","email":"a@b","hasPassword":true,"siteUser":"u","hasSitePassword":true})"},
      {"users", R"([{"id":"u1","name":"Anna"}])"},
      {"staffStations",
       R"({"u1":{"positions":["versand"],"hasPin":true},"u2":{"positions":["apotheker"],"hasPin":false}})"},
      {"hasPassword", "true"},
      {"hasAuswertungAdmin", "true"},
  };
  for (const auto& g : golden) {
    const json::Value* m = view->Find(g.member);
    // Ends the test when a member is missing, since the next line dereferences m.
    ASSERT_NE(m, nullptr) << g.member;
    EXPECT_EQ(m->Marshal(), g.want) << g.member;
  }
}

TEST(Of, DefaultsShowEmptyFlags) {
  Settings v = Of(settings::Defaults());
  EXPECT_TRUE(v.PrintAgents.empty());
  EXPECT_FALSE(v.Hub.HasKey);
  EXPECT_EQ(v.Hub.AutoPushMinutes, 60);
  EXPECT_FALSE(v.HasPassword);
  EXPECT_EQ(v.StationProfiles.text, "{}");
  settings::Settings none = settings::Defaults();
  // A raw member without any text must still reach clients as an empty object.
  none.RoomConfig = json::RawMessage();
  EXPECT_EQ(Of(none).RoomConfig.text, "{}");
}

TEST(IsSecretKey, Substrings) {
  for (const char* name : {"pinHash", "apiKey", "shipping", "TOKEN", "clientSecret", "Passwort-password"}) {
    EXPECT_TRUE(IsSecretKey(name)) << name;
  }
  // Near misses stay visible: "api_key" has an underscore that breaks up "apikey", and
  // "passphrase" does not contain "password".
  for (const char* name : {"id", "label", "url", "api_key", "passphrase"}) EXPECT_FALSE(IsSecretKey(name)) << name;
}

}  // namespace
}  // namespace veltrano::settings::publicview
