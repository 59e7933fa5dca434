/*
 * Checks the decision table, the stripping of payloads and the union of user lists through the
 * functions the header declares. Most cases are tables of input and expected text, compared byte
 * for byte, so they also fix member order, number spelling and escaping. The tests share one
 * process-wide decision table to which rows can be added but not removed, so a plug-in name
 * decided in one test is taken for the others. No test opens a store, and mergeSettings is not
 * called here.
 */
#include "server/internal/store/sqlbackup/rules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veltrano::store::sqlbackup {
namespace {

// The default payload "{}" is the smallest that the settings and staff strip functions accept, so
// cases about ids need not supply one.
store::PlainDocument doc(const Collection& c, std::string id, std::string payload = "{}") {
  store::PlainDocument d;
  d.Collection = c;
  d.ID = std::move(id);
  d.Payload = std::move(payload);
  d.Version = 1;
  return d;
}

// Fails when a collection is declared without a row in the table. Plug-in collections need a
// decision too but stay out of the count, because other tests may declare some in the same
// process.
TEST(Rules, EveryDeclaredCollectionHasADecision) {
  int builtIn = 0;
  for (const Collection& c : store::AllCollections()) {
    auto r = ruleFor(c.String());
    ASSERT_TRUE(r) << c.String();
    EXPECT_FALSE(r->why.empty()) << c.String();
    if (!c.IsPlugin()) ++builtIn;
  }
  // Adding or removing a built-in collection means changing this number together with the table.
  EXPECT_EQ(builtIn, 28);
  auto missing = ruleFor("plugin.none.rows");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "sqlbackup: no backup decision for collection plugin.none.rows");
}

TEST(Rules, WhichDocumentsAreCarried) {
  struct Case {
    Collection c;
    std::string id;
    bool carried;
  };
  // The pairs around a filter's edge matter most: "workstation-claim:x" is dropped, but
  // "workstation-claim" lacks the colon and is carried. The last row has no decision at all, for
  // which Carried answers false.
  const std::vector<Case> cases = {
      {kSettings, "settings", true},
      {kSettings, "zerediva-connection", false},
      {kStations, "workstation-claim:x", false},
      {kStations, "workstation-binding:x", false},
      {kStations, "workstation-claim", true},
      {kStations, "room-1", true},
      {kOrderCache, "o1", false},
      {kOfficeCache, "zerediva-office-v1", false},
      {kOfficeHandovers, "zerediva-office-handovers-v1", true},
      {kNetworkPairing, "device-1", false},
      {kZeredivaWrites, "job:1", false},
      {kBatches, "b1", true},
      {kPluginActivation, "p", true},
      {Collection("plugin.none.rows"), "x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Carried(c.c.String(), c.id), c.carried) << c.c.String() << "/" << c.id;
    // Prepare reports an error for a collection without a decision, not an empty result, so this
    // row cannot go through the checks below.
    if (c.c.String() == "plugin.none.rows") continue;
    auto prepared = Prepare(doc(c.c, c.id));
    ASSERT_TRUE(prepared) << prepared.error().Text();
    EXPECT_EQ(prepared->has_value(), c.carried) << c.c.String() << "/" << c.id;
  }
  // A declared collection without a decision stops the export. The registry lives as long as the
  // process, so the collection gets its decision afterwards: the restores of this binary need one for
  // every declared collection.
  auto undecided = store::DeclarePlugin("plugin.undecided.rows", DataClass::Plain);
  ASSERT_TRUE(undecided) << undecided.error().Text();
  auto refused = Prepare(doc(*undecided, "x"));
  // Runs before the assertion on refused, since a failing ASSERT leaves the test at once and the
  // collection would stay undecided for the rest of the process. A false Error means success.
  EXPECT_FALSE(DecidePlugin(undecided->String(), false, "decided after the test"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "sqlbackup: no backup decision for collection plugin.undecided.rows");
}

TEST(Rules, PrepareStripsAndKeepsTheRest) {
  // Version, dates and indexes differ from what doc() sets, so a Prepare that rebuilt the document
  // instead of changing its payload would be noticed.
  store::PlainDocument d = doc(kStaff, "anna", R"({"pinHash":"$argon2id$x","name":"Anna"})");
  d.Version = 4;
  d.CreatedAt = time::Date(2025, 1, 1);
  d.UpdatedAt = time::Date(2025, 2, 1);
  d.Indexes = {{"username", "anna"}};
  auto prepared = Prepare(d);
  ASSERT_TRUE(prepared && *prepared);
  EXPECT_EQ((*prepared)->Payload, R"({"name":"Anna"})");
  EXPECT_EQ((*prepared)->Version, 4);
  EXPECT_EQ((*prepared)->CreatedAt, d.CreatedAt);
  EXPECT_EQ((*prepared)->UpdatedAt, d.UpdatedAt);
  EXPECT_EQ((*prepared)->Indexes, d.Indexes);

  // A list is refused even though the walk could strip it: decodeJSON accepts objects alone. The
  // error names collection and id, here both "settings".
  auto list = Prepare(doc(kSettings, "settings", R"([{"token":"x"}])"));
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "sqlbackup: strip settings/settings: not a JSON object");
  EXPECT_FALSE(Prepare(doc(kStaff, "bad", R"({"a":)")));
}

TEST(Rules, PluginDecisions) {
  struct Case {
    std::string collection;
    bool carry;
    std::string why, err;
  };
  // The rows build on each other and must keep their order: the first one records
  // plugin.pinboard.notes, which the last one needs to find. An empty err stands for success.
  const std::vector<Case> cases = {
      {"plugin.pinboard.notes", true, "pinboard notes", ""},
      {"plugin.pickup.state", false, "terminal state of this installation", ""},
      {"plugins.pinboard.notes", true, "x", "sqlbackup: plugins.pinboard.notes is not a plugin collection"},
      {"settings", true, "x", "sqlbackup: settings is not a plugin collection"},
      // The reason is checked before the duplicate.
      {"plugin.pinboard.notes", true, "", "sqlbackup: the decision for plugin.pinboard.notes states no reason"},
      {"plugin.pinboard.notes", false, "again", "sqlbackup: plugin.pinboard.notes already has a backup decision"},
  };
  for (const auto& c : cases) {
    Error err = DecidePlugin(c.collection, c.carry, c.why);
    EXPECT_EQ(err.Text(), c.err) << c.collection;
  }
  EXPECT_TRUE(Carried("plugin.pinboard.notes", "n1"));
  EXPECT_FALSE(Carried("plugin.pickup.state", "s1"));
  // A plug-in decision sets carry and the reason; the remaining fields keep their defaults, so a
  // restore does not tolerate existing records of that collection.
  auto r = ruleFor("plugin.pinboard.notes");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->mayPreexist);
  EXPECT_FALSE(r->keep);
  EXPECT_FALSE(r->strip);
}

TEST(Strip, CredentialNames) {
  struct Case {
    std::string name;
    bool credential;
  };
  // "PASSWÖRTER" passes because its "ö" breaks the match with "passwort", while "ÄHASH" is caught
  // by its ending whatever precedes it. "secretary" shows the price of matching inside names: a
  // harmless member is lost too.
  const std::vector<Case> cases = {
      {"pinHash", true},        {"pin", true},         {"PIN", true},
      {"apiToken", true},       {"API_Key", true},     {"api-key", true},
      {"passwordPolicy", true}, {"Passwort", true},    {"passphrase", true},
      {"clientSecret", true},   {"privateKey", true},  {"credentials", true},
      {"sitePassword", true},   {"PASSWÖRTER", false}, {"hashtag", false},
      {"url", false},           {"pins", false},       {"spinner", false},
      {"key", false},           {"name", false},       {"ÄHASH", true},
      {"tokenExpiry", true},    {"P_I_N", true},       {"secretary", true},
  };
  for (const auto& c : cases) EXPECT_EQ(credentialName(c.name), c.credential) << c.name;
}

TEST(Strip, StaffLosesEveryCredentialAtEveryDepth) {
  // Covers a credential at the top, in a nested object and in an object inside a list. 1.50 has to
  // keep its trailing zero, and "deep" moves ahead of "hashtag" through the sorting.
  auto out = stripStaff(
      R"({"pinHash":"h","name":"Anna","nested":{"pin":"1234","hashtag":"#x","deep":[{"API_Key":"k","n":1.50}]},)"
      R"("apiToken":"t","passwordPolicy":"p","positions":["pta"]})");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, R"({"name":"Anna","nested":{"deep":[{"n":1.50}],"hashtag":"#x"},"positions":["pta"]})");
}

TEST(Strip, AgentsKeepEverythingButTheirTokens) {
  auto out = stripSettings(
      R"({"printAgents":[{"id":"p1","url":"https://p1","token":"t1"},{"id":"p2","url":"https://p2","token":"t2"}],)"
      R"("scaleAgents":{"s1":{"token":"t3","url":"https://s1"}},"pharmacy":{"name":"Apotheke"}})");
  ASSERT_TRUE(out) << out.error().Text();
  // The scale agents are an object here, not a list: the path skips it and the credential walk takes it.
  EXPECT_EQ(*out, R"({"pharmacy":{"name":"Apotheke"},"printAgents":[{"id":"p1","url":"https://p1"},)"
                  R"({"id":"p2","url":"https://p2"}],"scaleAgents":{"s1":{"url":"https://s1"}}})");
}

TEST(Strip, SettingsKeepNoSecretOfTheDocument) {
  // Each credential value carries the marker SECRET, so one search covers them all. The hub key
  // depends on its path; the site password and the pinHash under users are on no path and depend
  // on their names.
  const std::string settings = R"({
    "pharmacy": {"name": "Apotheke am Markt"},
    "printAgents": [{"id": "a1", "url": "https://print.local", "token": "SECRET-print-token"}],
    "scaleAgents": [{"id": "s1", "url": "https://scale.local", "token": "SECRET-scale-token"}],
    "hub": {"url": "https://hub.example", "key": "SECRET-hub-key", "autoPush": true, "autoPushMinutes": 60},
    "interim": {"url": "https://dash.example", "email": "a@b.de", "password": "SECRET-interim-pw",
                "siteUser": "site", "sitePassword": "SECRET-site-pw"},
    "zerediva": {"apiBase": "https://api.example", "partnerApiKey": "SECRET-partner-key"},
    "qesAgent": {"url": "https://qes.local", "token": "SECRET-qes-token"},
    "staffStations": {"acc-1": {"pinHash": "SECRET-pin-1", "positions": ["pta"]},
                      "acc-2": {"pinHash": "SECRET-pin-2", "positions": []}},
    "toolPasswordHash": "SECRET-tool-hash",
    "auswertungAdminHash": "SECRET-analytics-hash",
    "users": [{"id": "u1", "name": "Anna", "pinHash": "SECRET-user-pin"}]
  })";
  auto out = stripSettings(settings);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(out->find("SECRET"), std::string::npos) << *out;
  // Guards against stripping too much, such as dropping a whole agent to lose its token. The
  // fragments are written without spaces because the output is compact, unlike the input.
  for (std::string kept : {"https://print.local", "https://scale.local", "https://hub.example", "a@b.de",
                           R"("siteUser":"site")", "https://api.example", "https://qes.local", R"("positions":["pta"])",
                           R"("name":"Anna")", R"("autoPushMinutes":60)"}) {
    EXPECT_NE(out->find(kept), std::string::npos) << kept << " in " << *out;
  }
}

TEST(Strip, SerialisesCanonically) {
  // "a" occurs twice and the last value, 2, wins. Names sort by byte, so "B" (0x42) precedes "a"
  // (0x61) and "ä" (0xC3 0xA4) comes last; the members inside it are sorted too.
  auto out = stripStaff(
      "{\"b\":1.0,\"a\":12345678901234567890123,\"z\":\"<&>\\u2028\",\"a\":2,"
      "\"\xc3\xa4\":{\"y\":null,\"x\":[true,false]},\"B\":-0.5e10}");
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out,
            "{\"B\":-0.5e10,\"a\":2,\"b\":1.0,\"z\":\"\\u003c\\u0026\\u003e\\u2028\","
            "\"\xc3\xa4\":{\"x\":[true,false],\"y\":null}}");
  // The long number above is dropped with the repeated "a", so this checks separately that its
  // digits survive without rounding to a floating-point value.
  auto big = stripStaff(R"({"n":12345678901234567890123})");
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, R"({"n":12345678901234567890123})");
}

TEST(Strip, RemovePathShapes) {
  struct Case {
    std::string in;
    std::vector<std::string_view> path;
    std::string out;
  };
  // In the second row the 5 is no object and is passed over. In the fourth, a name without "*"
  // does not reach into a list. In the last, decodeJSON has already reduced both "a" members to
  // one before the removal.
  const std::vector<Case> cases = {
      {R"({"a":{"b":1,"c":2}})", {"a", "b"}, R"({"a":{"c":2}})"},
      {R"({"a":[{"b":1},{"b":2,"c":3},5]})", {"a", "*", "b"}, R"({"a":[{},{"c":3},5]})"},
      {R"({"a":{"x":{"b":1},"y":{"b":2}}})", {"a", "*", "b"}, R"({"a":{"x":{},"y":{}}})"},
      {R"({"a":[{"b":1}]})", {"a", "b"}, R"({"a":[{"b":1}]})"},
      {R"({"a":"b"})", {"a", "b"}, R"({"a":"b"})"},
      {R"({"a":1})", {}, R"({"a":1})"},
      {R"({"a":1,"a":2})", {"a"}, R"({})"},
  };
  for (const auto& c : cases) {
    auto v = decodeJSON(c.in);
    ASSERT_TRUE(v) << c.in;
    removePath(*v, c.path);
    EXPECT_EQ(serialize(*v), c.out) << c.in;
  }
}

TEST(Users, UnionByID) {
  struct Case {
    std::optional<std::string> current, backup, want;
  };
  // std::nullopt means that the settings have no users member, which differs from "[]": it stays
  // std::nullopt when the backup adds nothing readable. In the last row the current element is
  // compacted and its "<" escaped, because a merged list passes through the writer.
  const std::vector<Case> cases = {
      {R"([{"id":"a"},{"id":"b"}])", R"([{"id":"b","n":2},{"id":"c"},{"name":"no id"},{"id":"c","n":3}])",
       R"([{"id":"a"},{"id":"b"},{"id":"c"}])"},
      // The name without regard to case, the last match winning; a non-text id counts as empty.
      {R"([{"ID":"a"}])", R"([{"Id":"a"},{"id":5},{"id":"x","iD":"d"},"e",null])",
       R"([{"ID":"a"},{"id":"x","iD":"d"}])"},
      {std::nullopt, R"([{"id":"a"}])", R"([{"id":"a"}])"},
      {"null", R"([{"id":"a"}])", R"([{"id":"a"}])"},
      {"[]", "[]", "[]"},
      {"[]", "null", "[]"},
      {std::nullopt, std::nullopt, std::nullopt},
      {R"([{"id":"a"}])", std::nullopt, R"([{"id":"a"}])"},
      {R"([{"id":"a"}])", "  ", R"([{"id":"a"}])"},
      {R"({"id":"a"})", R"([{"id":"b"}])", R"({"id":"a"})"},
      {R"([{"id":"a"}])", R"({"id":"b"})", R"([{"id":"a"}])"},
      {std::nullopt, R"({"id":"b"})", std::nullopt},
      {"[ {\"id\" : \"a\", \"x\": \"<\"} ]", R"([{"id":"b"}])", R"([{"id":"a","x":"\u003c"},{"id":"b"}])"},
  };
  for (const auto& c : cases) {
    auto got = unionUsers(c.current, c.backup);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.current.value_or("(none)") << " + " << c.backup.value_or("(none)");
  }
}

}  // namespace
}  // namespace veltrano::store::sqlbackup
