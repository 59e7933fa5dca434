/*
 * Checks the built-in document wording and how saved settings are laid over it. Defaults() is the
 * yardstick: some tests pin its texts, counts and key order, and the Resolve tests compare against
 * it or against literal default texts. kKeys is the one list of saved keys; the order test reads
 * it, and the round-trip test builds a full settings document from it. Results are checked either
 * as struct fields or, through Doc, as JSON written by ToJSON and parsed again. The tests share
 * nothing but that constant table, so they can run in any order.
 */
#include "server/internal/protocoltemplates/protocoltemplates.h"

#include <map>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace veltrano::protocoltemplates {
namespace {

// The saved keys of each group in declaration order: the contract with settings already stored.
const std::map<std::string, std::vector<std::string>> kKeys = {
    {"pruef",
     {"applikationsart",
      "darreichungsform",
      "risikoklasse",
      "risikoscore",
      "probennahme",
      "organoleptik",
      "sollGrenzwerte",
      "pruefmethode",
      "probenanzahl",
      "pruefbedingungen",
      "farbeSoll",
      "geruchSoll",
      "durchfuehrung",
      "risikomenge",
      "ausgangsstoff",
      "unbedenklichkeit",
      "konservierung",
      "konzentration",
      "stabilitaet",
      "stabilitaetMassnahmen",
      "kompatibilitaet",
      "laufzeitEinleitung",
      "laufzeit",
      "abschlussbeurteilung",
      "arbeitsplatz",
      "arbeitsschutz",
      "herstellungstechnik",
      "geraete",
      "herstellungsschritte",
      "produktionszuschlag",
      "primaerpackmittel",
      "waage",
      "inprozesskontrollen",
      "rechtlicherStatus",
      "anwendungBei",
      "verwendungszweck",
      "artDerAnwendung",
      "dosierung",
      "aufbewahrung",
      "entsorgung",
      "warnhinweise",
      "zulassungsnummer",
      "laufzeitKurz",
      "haltbarkeitNachAnbruch",
      "headingZusammensetzung",
      "headingErgebnisPlausi",
      "headingAbschlussbeurteilung",
      "headingKennzeichnung",
      "headingHerstellungsschritteHA",
      "headingDurchfuehrung",
      "headingWaegeprotokoll",
      "headingHerstellungstechnik",
      "headingHerstellungsschritteHP",
      "headingAbfuellprotokoll",
      "headingOrganoleptikTabelle",
      "headingFreigabe"}},
    {"herstellung",
     {"warnhinweis", "aufbewahrung", "herstellungsanweisung", "arbeitsplatz", "herstellungsschritte",
      "gebrauchsanweisung"}},
    {"herstellungExtrakt",
     {"warnhinweis",
      "aufbewahrung",
      "herstellungsanweisung",
      "arbeitsplatz",
      "herstellungsschritte",
      "gebrauchsanweisung",
      "ausgangsstoff",
      "unbedenklichkeit",
      "konservierung",
      "konzentration",
      "stabilitaet",
      "kompatibilitaet",
      "laufzeitEinleitung",
      "laufzeit",
      "abschlussbeurteilung",
      "arbeitsschutz",
      "herstellungstechnik",
      "geraete",
      "produktionszuschlag",
      "primaerpackmittel",
      "waage",
      "inprozesskontrollen",
      "rechtlicherStatus",
      "anwendungBei",
      "verwendungszweck",
      "artDerAnwendung",
      "dosierung",
      "entsorgung",
      "warnhinweise",
      "zulassungsnummer",
      "laufzeitKurz",
      "haltbarkeitNachAnbruch"}},
    {"herstellungRezepturExtrakt", {"primaerpackmittel", "inprozesskontrolle"}},
};

// "pruefExtrakt" has no entry in kKeys because it uses the same struct as "pruef" and therefore
// the same keys. A group name that is in neither place makes at() throw std::out_of_range, which
// fails the test, so a new group needs an entry here first. The reference points into the constant
// table and stays valid.
const std::vector<std::string>& KeysOf(const std::string& group) {
  return kKeys.at(group == "pruefExtrakt" ? "pruef" : group);
}

json::Value Doc(const Templates& t) {
  // Going through the serialized text means the tests see the key names and order that would
  // really be stored, not just the C++ fields.
  auto doc = json::Parse(ToJSON(t));
  EXPECT_TRUE(doc) << doc.error().Text();
  // EXPECT_TRUE records a failure but does not stop, so a default value is returned in place of
  // dereferencing a failed parse.
  return doc ? *doc : json::Value();
}

TEST(DefaultsTest, GroupsAndKeysInOrder) {
  const json::Value doc = Doc(Defaults());
  std::vector<std::string> groups;
  for (const auto& g : doc.Members()) groups.push_back(g.name);
  // Both sides are vectors, so the order counts as well as the names. kKeys cannot supply the
  // group order, since a std::map sorts its keys alphabetically.
  EXPECT_EQ(groups, (std::vector<std::string>{"pruef", "herstellung", "pruefExtrakt", "herstellungExtrakt",
                                              "herstellungRezepturExtrakt"}));
  for (const auto& g : doc.Members()) {
    std::vector<std::string> keys;
    for (const auto& m : g.value.Members()) keys.push_back(m.name);
    EXPECT_EQ(keys, KeysOf(g.name)) << g.name;
  }
}

TEST(DefaultsTest, ShortTextsVerbatim) {
  const Templates t = Defaults();
  struct Case {
    std::string got;
    std::string want;
  };
  // Expected values are literals except for Safety and ShelfLifeIntro of the extract production,
  // which are compared with the flower inspection: changing one of those default texts means
  // changing its counterpart too.
  const Case cases[] = {
      {t.Inspection.DosageForm, "Blüten"},
      {t.ExtractInspection.DosageForm, "Lösung z. Inhalation Mehrdosen"},
      {t.Inspection.Organoleptic,
       "Hell- bis dunkelgrüne Färbung.\nCharakteristischer Geruch.\nKompakte, zusammenhängende Blütenstände."},
      {t.Inspection.TargetLimits, "THC dominanter Typ entspricht.\nTHC-Gehalt: ± 5,8 %.\nCBD-Gehalt: ± 2,2 %."},
      {t.ExtractInspection.TargetLimits, ""},
      {t.ExtractInspection.SampleCount, ""},
      {t.ExtractInspection.InspectionMethod, "Identität — siehe Ausgangsstoffprüfung."},
      {t.Inspection.RiskQuantity, "> 300.000 g"},
      {t.ExtractInspection.RiskQuantity, "> 3.000 Packungseinheiten"},
      {t.ExtractInspection.StartingMaterial, "1 Cannabisextrakt, Eingestellter (DAB)"},
      {t.Inspection.Warnings, "Dicht verschlossen lagern. Nicht über 25°C lagern. Vor Kindern sichern."},
      {t.Inspection.HeadingWeighingProtocol, "Wägeprotokoll:"},
      {t.ExtractInspection.HeadingRelease, "Freigabe"},
      {t.Production.DirectionsForUse, "Dosierung gemäß ärztlicher Anweisung — verdampfen und inhalieren."},
      {t.ExtractProduction.Warning, "Für Kinder unzugänglich aufbewahren."},
      {t.ExtractProduction.Storage, "Dicht verschlossen und vor Licht geschützt bei unter 25 °C lagern."},
      {t.ExtractProduction.Safety, t.Inspection.Safety},
      {t.ExtractProduction.ShelfLifeIntro, t.Inspection.ShelfLifeIntro},
      {t.ExtractProduction.ShelfLife, "3 Monate im Primärpackmittel Kartusche Vape Pen"},
      {t.ExtractProduction.Scale, "–"},
      {t.ExtractProduction.ShelfLifeAfterOpening, "30 Tage"},
      {t.ExtractProduction.Disposal, "Externe Entsorgung."},
      {t.CompoundingExtractProduction.PrimaryPackaging, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_EQ(t.Inspection.RiskScore, 100);
  EXPECT_EQ(t.ExtractInspection.RiskScore, 100);
  // The procedures are pinned by their number of steps alone, so rewording a step passes while
  // adding or removing one fails.
  EXPECT_EQ(t.Inspection.Procedure.size(), 5u);
  EXPECT_EQ(t.ExtractInspection.Procedure.size(), 3u);
  EXPECT_EQ(t.ExtractInspection.InProcessControls, t.Inspection.InProcessControls);
  EXPECT_EQ(t.ExtractProduction.InProcessControls, std::vector<std::string>{"Gelb-bräunliche, dünnflüssige Lösung."});
}

TEST(DefaultsTest, FreshOnEveryCall) {
  Templates a = Defaults();
  // Alters a list and a text in one returned set; the next call must still give five steps, so no
  // caller can spoil the defaults for another.
  a.Inspection.Procedure.clear();
  a.Production.Warning = "x";
  EXPECT_EQ(Defaults().Inspection.Procedure.size(), 5u);
  EXPECT_EQ(Defaults(), Defaults());
}

TEST(ResolveTest, UnusableDocumentGivesDefaults) {
  // Covers empty input, valid JSON that is no object, and broken JSON. "{} {}" has content after a
  // complete object. The last entry lacks its outer closing brace, and its readable "Rot" must not
  // get through: a document that does not parse is dropped whole, not used in part.
  for (const char* saved : {"", "null", "[]", "{", "\"pruef\"", "{} {}", "{\"pruef\":{\"farbeSoll\":\"Rot\"}"}) {
    EXPECT_EQ(Resolve(saved), Defaults()) << saved;
  }
  EXPECT_EQ(Resolve("{}"), Defaults());
}

// Every key of every group is read into its own field: a value saved under each key shows up under
// that key again.
TEST(ResolveTest, EveryKeyReachesItsField) {
  json::Value saved = json::Value::Object();
  for (const std::string group :
       {"pruef", "herstellung", "pruefExtrakt", "herstellungExtrakt", "herstellungRezepturExtrakt"}) {
    json::Value g = json::Value::Object();
    for (const auto& key : KeysOf(group)) {
      if (key == "risikoscore") {
        // The scores differ by group so that mixing up the two inspection groups shows. Neither is
        // 0, because a saved 0 falls back to the default of 100.
        g.Set(key, json::Value::Int(group == "pruef" ? 7 : 8));
      } else if (key == "durchfuehrung" || key == "inprozesskontrollen") {
        // These two keys hold lists, and a plain string would be ignored in favour of the default
        // list.
        g.Set(key, json::Value::Array({json::Value::String(Sprintf("%s/%s", group, key))}));
      } else {
        // Group and key together make each text unique, for example "pruef/waage", so a value read
        // into the wrong field or group comes out under the wrong key.
        g.Set(key, json::Value::String(Sprintf("%s/%s", group, key)));
      }
    }
    saved.Set(group, std::move(g));
  }
  const json::Value got = Doc(Resolve(saved.Marshal()));
  // Comparing whole documents also catches a key that ToJSON writes but kKeys lacks, or the
  // reverse. A key that Resolve did not read would show its default here.
  EXPECT_EQ(got, saved);
}

TEST(ResolveTest, RiskScore) {
  struct Case {
    std::string saved;
    std::int64_t want;
  };
  // Numbers and numeric texts are both accepted, texts after trimming. Fractions are cut toward
  // zero: 12.9 gives 12, and -7.9 gives -7, where rounding down would give -8. Zero, NaN,
  // infinity, a decimal comma and other types give the default 100, as does 9.3e18, which lies
  // above the 64-bit limit of about 9.22e18. 250000000000 shows that the value is not squeezed
  // into 32 bits.
  const Case cases[] = {
      {"150", 150},     {"\" 150 \"", 150}, {"0", 100},        {"\"0\"", 100},   {"12.9", 12},
      {"-7.9", -7},     {"\"12.9\"", 12},   {"\"1e3\"", 1000}, {"\"NaN\"", 100}, {"\"Inf\"", 100},
      {"\"abc\"", 100}, {"\"\"", 100},      {"true", 100},     {"null", 100},    {"[5]", 100},
      {"1e400", 100},   {"9.3e18", 100},    {"-9.3e18", 100},  {"\"1,5\"", 100}, {"250000000000", 250000000000},
  };
  for (const auto& c : cases) {
    // The table entry is inserted as raw JSON, so its own quotes decide whether a number or a text
    // is tested.
    const Templates t = Resolve("{\"pruef\":{\"risikoscore\":" + c.saved + "}}");
    EXPECT_EQ(t.Inspection.RiskScore, c.want) << c.saved;
    // The extract inspection is a separate group despite the shared struct, so a score saved under
    // "pruef" must not reach it.
    EXPECT_EQ(t.ExtractInspection.RiskScore, 100);
  }
}

TEST(ResolveTest, DosageFormOfOldSettings) {
  const Templates t = Resolve(
      R"({"pruef":{"darreichungsform":" Pflanzliche Droge "},"pruefExtrakt":{"darreichungsform":" Pflanzliche Droge "}})");
  // In the flower group this one saved text is replaced by the default "Blüten", and the
  // surrounding spaces do not prevent the match. The extract group keeps the same text untouched,
  // spaces included, and "Pflanzliche Drogen" shows that the whole text must match, not just its
  // beginning.
  EXPECT_EQ(t.Inspection.DosageForm, "Blüten");
  EXPECT_EQ(t.ExtractInspection.DosageForm, " Pflanzliche Droge ");
  EXPECT_EQ(Resolve(R"({"pruef":{"darreichungsform":"Pflanzliche Drogen"}})").Inspection.DosageForm,
            "Pflanzliche Drogen");
}

TEST(ResolveTest, TextsInMergedGroups) {
  struct Case {
    std::string saved;
    std::string want;
  };
  // Blank texts and values of another type leave the default. Blankness is judged without regard
  // to spaces, but a text that is used keeps them: " Rot " is not trimmed.
  const Case cases[] = {
      {"\"   \"", "Grüne Blüten"},   {"\"\"", "Grüne Blüten"}, {"5", "Grüne Blüten"},      {"null", "Grüne Blüten"},
      {"[\"Rot\"]", "Grüne Blüten"}, {"\" Rot \"", " Rot "},   {"\"Rot\\u00fc\"", "Rotü"}, {"\"a\\nb\"", "a\nb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Resolve("{\"pruef\":{\"farbeSoll\":" + c.saved + "}}").Inspection.ColorTarget, c.want) << c.saved;
  }
  // The later of two members of one name wins, and unknown members are ignored.
  const Templates t = Resolve(R"({"pruef":{"farbeSoll":"A","FarbeSoll":"X","unbekannt":1,"farbeSoll":"B"}})");
  EXPECT_EQ(t.Inspection.ColorTarget, "B");
}

TEST(ResolveTest, Lists) {
  struct Case {
    std::string saved;
    std::vector<std::string> want;
  };
  const auto defaults = Defaults().Inspection.Procedure;
  // Blank and non-text entries are dropped one by one, and the rest keep their order and spaces:
  // the second case leaves " a " and "b". If nothing is left, or the value is no array, the
  // default list stays, so a saved empty list cannot clear the procedure.
  const Case cases[] = {
      {R"(["", "Wort", 5])", {"Wort"}},
      {R"([" a ", "  ", "b", null, ["c"]])", {" a ", "b"}},
      {"[]", defaults},
      {R"(["  ", ""])", defaults},
      {R"("Wort")", defaults},
      {"null", defaults},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Resolve("{\"pruef\":{\"durchfuehrung\":" + c.saved + "}}").Inspection.Procedure, c.want) << c.saved;
  }
}

TEST(ResolveTest, CompoundingExtractOverlayKeepsBlanks) {
  struct Case {
    std::string saved;
    std::string want;
  };
  // Unlike the other groups, this one takes over blank texts. The two-space case is the one that
  // proves it, because the default here is empty and "" would look the same either way.
  const Case cases[] = {
      {"\"\"", ""}, {"\"  \"", "  "}, {"\"Kartusche\"", "Kartusche"}, {"5", ""}, {"null", ""}, {"[\"x\"]", ""},
  };
  for (const auto& c : cases) {
    const Templates t = Resolve("{\"herstellungRezepturExtrakt\":{\"primaerpackmittel\":" + c.saved + "}}");
    EXPECT_EQ(t.CompoundingExtractProduction.PrimaryPackaging, c.want) << c.saved;
  }
}

TEST(ResolveTest, GroupThatIsNoObject) {
  for (const char* group : {"\"text\"", "[]", "null", "5"}) {
    // The unusable group comes first, so the saved "waage" in the group after it shows that one
    // bad group costs only its own changes and reading goes on.
    const Templates t = Resolve(std::string(R"({"herstellung":)") + group + R"(,"pruef":{"waage":"Eigene Waage"}})");
    EXPECT_EQ(t.Production, Defaults().Production) << group;
    EXPECT_EQ(t.Inspection.Scale, "Eigene Waage");
  }
}

}  // namespace
}  // namespace veltrano::protocoltemplates
