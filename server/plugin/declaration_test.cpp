/*
 * Checks how a plug-in declaration is refused or registered. Most faults go through one table: a
 * declaration is built from defaults, handed to Define through faultOf, and the panic text is
 * compared in full. The other tests let Define succeed and then ask the store, backup, retention
 * and document registries what they now know. Those registries and the set of taken ids last as
 * long as the process, so each declaration that is accepted needs an id of its own.
 */
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/internal/documents/documents.h"
#include "server/internal/store/collection.h"
#include "server/internal/store/retention/retention.h"
#include "server/internal/store/sqlbackup/rules.h"
#include "server/plugin/plugin.h"

namespace veltrano::plugin {
namespace {

using namespace std::chrono_literals;

// A layout that does nothing; the checks look at whether a label function is set, not at what it
// gives.
LabelFunc anyLabel() {
  return [](const Context&, const DocumentOrder&, const Host&) -> Result<Label> { return Label{}; };
}

// A spec that passes the checks, so a fault seen in a test comes from what the test changed in it.
CollectionSpec notes(std::string name = "notes") {
  return CollectionSpec{.Name = std::move(name),
                        .Class = DataClass::Plain,
                        .Backup = CarryInBackups("staff notes belong to the pharmacy"),
                        .Retention = KeepForever("staff delete notes themselves")};
}

// Holds the three parts that are varied, with defaults, so a case names just the ones it needs.
// Designated initialisers must keep the order of the fields: requires_, collections, documents.
// The underscore is needed because requires is a keyword in C++20.
struct Declaration {
  std::optional<std::vector<std::string>> requires_ = std::nullopt;
  std::vector<CollectionSpec> collections = {};
  std::vector<Document> documents = {};
};

// The four null arguments are the route, administration and job builders and the label layout
// source, which Define stores without checking.
std::shared_ptr<const Plugin> define(const std::string& id, Declaration d) {
  return Define(id, std::move(d.requires_), std::move(d.collections), nullptr, nullptr, nullptr, std::move(d.documents),
                nullptr);
}

// The panic text of defining the declaration, or "" when it was accepted.
std::string faultOf(const std::string& id, Declaration d) {
  try {
    // An accepted declaration is registered for good here, so its id cannot serve a second case.
    define(id, std::move(d));
  } catch (const Panic& p) {
    return p.Text();
  }
  return "";
}

CollectionSpec with(std::function<void(CollectionSpec&)> change) {
  CollectionSpec c = notes();
  change(c);
  return c;
}

TEST(Define, RefusesEachFaultWithItsMessage) {
  // The id check words its message this way for the plug-in's own id and for a required one; the
  // second gets the requirement's place in front.
  const std::string invalidID = "protocol: invalid message: plugin ID ";
  struct Case {
    std::string id;
    Declaration declaration;
    std::string want;
  };
  // 41 letters are one more than a name may have. The key and caption rows differ in what repeats:
  // the first has one key under two captions, the second two keys whose captions are equal once
  // the blanks around them are cut. Rows use ids of their own, so a row accepted by mistake cannot
  // turn the next one into a duplicate.
  const std::vector<Case> cases = {
      {"Pinboard", {}, "plugin: " + invalidID + R"("Pinboard" is not kebab-case of at most 40 characters)"},
      {std::string(41, 'a'),
       {},
       "plugin: " + invalidID + "\"" + std::string(41, 'a') + "\" is not kebab-case of at most 40 characters"},
      {"fault-req-id",
       {.requires_ = std::vector<std::string>{"pinboard", "Other"}},
       "plugin: requirement of fault-req-id: " + invalidID + R"("Other" is not kebab-case of at most 40 characters)"},
      {"fault-req-self",
       {.requires_ = std::vector<std::string>{"fault-req-self"}},
       "plugin: fault-req-self requires itself"},
      {"fault-req-twice",
       {.requires_ = std::vector<std::string>{"a", "a"}},
       "plugin: fault-req-twice names a requirement twice"},
      {"fault-doc-key",
       {.documents = {{.Key = "Slip", .Caption = "Zettel fault-doc-key", .Channels = {}, .Label = anyLabel()}}},
       R"(plugin: document of fault-doc-key "Slip" is not kebab-case of at most 40 characters)"},
      {"fault-doc-label",
       {.documents = {{.Key = "slip", .Caption = "Zettel fault-doc-label", .Channels = {}, .Label = nullptr}}},
       "plugin: fault-doc-label: document slip lays out no label"},
      {"fault-doc-channel",
       {.documents = {{.Key = "slip",
                       .Caption = "Zettel fault-doc-channel",
                       .Channels = {"pickup", "post"},
                       .Label = anyLabel()}}},
       R"(plugin: fault-doc-channel: document slip names the unknown channel "post")"},
      {"fault-doc-blank",
       {.documents = {{.Key = "slip", .Caption = "  ", .Channels = {}, .Label = anyLabel()}}},
       "plugin: documents: plugin:fault-doc-blank/slip has no label"},
      {"fault-doc-key-twice",
       {.documents = {{.Key = "slip", .Caption = "Zettel eins", .Channels = {}, .Label = anyLabel()},
                      {.Key = "slip", .Caption = "Zettel zwei", .Channels = {}, .Label = anyLabel()}}},
       "plugin: fault-doc-key-twice declares the document slip twice, or two documents under one caption or number"},
      {"fault-doc-caption-twice",
       {.documents = {{.Key = "a", .Caption = "Zettel doppelt", .Channels = {}, .Label = anyLabel()},
                      {.Key = "b", .Caption = " Zettel doppelt ", .Channels = {}, .Label = anyLabel()}}},
       "plugin: fault-doc-caption-twice declares the document b twice, or two documents under one caption or "
       "number"},
      {"fault-col-name",
       {.collections = {notes("Notes")}},
       R"(plugin: collection of fault-col-name "Notes" is not kebab-case of at most 40 characters)"},
      {"fault-col-long",
       {.collections = {notes(std::string(41, 'n'))}},
       "plugin: collection of fault-col-long \"" + std::string(41, 'n') +
           "\" is not kebab-case of at most 40 characters"},
      {"fault-col-class",
       {.collections = {with([](CollectionSpec& c) { c.Class = DataClass::Undeclared; })}},
       "plugin: plugin.fault-col-class.notes has no data class"},
      {"fault-col-backup",
       {.collections = {with([](CollectionSpec& c) { c.Backup = Backup(); })}},
       "plugin: plugin.fault-col-backup.notes has no backup decision"},
      {"fault-col-omit-why",
       {.collections = {with([](CollectionSpec& c) { c.Backup = OmitFromBackups(""); })}},
       "plugin: the backup decision for plugin.fault-col-omit-why.notes states no reason"},
      {"fault-col-carry-why",
       {.collections = {with([](CollectionSpec& c) { c.Backup = CarryInBackups(""); })}},
       "plugin: the backup decision for plugin.fault-col-carry-why.notes states no reason"},
      {"fault-col-retention",
       {.collections = {with([](CollectionSpec& c) { c.Retention = Retention(); })}},
       "plugin: plugin.fault-col-retention.notes has no retention decision"},
      {"fault-col-forever",
       {.collections = {with([](CollectionSpec& c) { c.Retention = KeepForever(""); })}},
       "plugin: plugin.fault-col-forever.notes is kept forever and nobody wrote down why"},
      {"fault-col-age-zero",
       {.collections = {with([](CollectionSpec& c) { c.Retention = MaxAge(0s); })}},
       "plugin: plugin.fault-col-age-zero.notes has a retention bound of no length"},
      {"fault-col-age-negative",
       {.collections = {with([](CollectionSpec& c) { c.Retention = MaxAge(-1h); })}},
       "plugin: plugin.fault-col-age-negative.notes has a retention bound of no length"},
      {"fault-col-entries-zero",
       {.collections = {with([](CollectionSpec& c) { c.Retention = MaxEntries(0); })}},
       "plugin: plugin.fault-col-entries-zero.notes has a retention bound of no length"},
      {"fault-col-entries-negative",
       {.collections = {with([](CollectionSpec& c) { c.Retention = MaxEntries(-1); })}},
       "plugin: plugin.fault-col-entries-negative.notes has a retention bound of no length"},
      {"fault-col-twice",
       {.collections = {notes(), notes()}},
       R"(plugin: fault-col-twice declares the collection "notes" twice)"},
      // The first fault wins: the requirements before the documents, the documents before the collections.
      {"fault-first-req",
       {.requires_ = std::vector<std::string>{"x", "x"},
        .collections = {notes("Bad")},
        .documents = {{.Key = "Bad", .Caption = "", .Channels = {}, .Label = nullptr}}},
       "plugin: fault-first-req names a requirement twice"},
      {"fault-first-doc",
       {.collections = {notes("Bad")},
        .documents = {{.Key = "slip", .Caption = "Zettel fault-first-doc", .Channels = {}, .Label = nullptr}}},
       "plugin: fault-first-doc: document slip lays out no label"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(faultOf(c.id, c.declaration), c.want);
  }
}

TEST(Define, RefusesAnIdDefinedTwiceWhateverTheRestSays) {
  // Taken with an empty declaration; the second one differs, and still its id alone decides, since
  // that check comes before the requirements, documents and collections.
  define("twice", {});
  EXPECT_EQ(faultOf("twice", {.collections = {notes()}}), "plugin: twice is defined twice");
}

TEST(Define, RefusesACollectionTheStoreKnowsAlready) {
  // This is the name Define builds from the id known and the collection notes, so the store holds
  // it before the plug-in does.
  ASSERT_TRUE(store::DeclarePlugin("plugin.known.notes", store::DataClass::Plain));
  EXPECT_EQ(faultOf("known", {.collections = {notes()}}), "plugin: plugin.known.notes is declared already");
  // Refused before anything was registered: the id stays free.
  EXPECT_EQ(faultOf("known", {}), "");
}

TEST(Define, KeepsTheRequirementsAsDeclared) {
  // b before a shows that the list is not sorted, though a sorted set is used to find repeats.
  EXPECT_EQ(define("req-order", {.requires_ = std::vector<std::string>{"b", "a"}})->Requires,
            (std::vector<std::string>{"b", "a"}));
  // An absent list and an empty one stay apart: the first is nullopt, the second a list without
  // entries.
  EXPECT_EQ(define("req-absent", {})->Requires, std::nullopt);
  EXPECT_EQ(define("req-empty", {.requires_ = std::vector<std::string>{}})->Requires, std::vector<std::string>{});
}

TEST(Define, RegistersTheCollectionsWithTheirDecisions) {
  // Between them the three cover both data classes, both backup decisions and the three retention
  // forms. 1 is the smallest entry count accepted, and 40 letters are the longest name.
  auto p = define("registered", {.collections = {
                                     {.Name = "layouts",
                                      .Class = DataClass::Encrypted,
                                      .Backup = CarryInBackups("designs are the pharmacy's work"),
                                      .Retention = KeepForever("a design is kept until deleted")},
                                     {.Name = "events",
                                      .Class = DataClass::Plain,
                                      .Backup = OmitFromBackups("a log"),
                                      .Retention = MaxEntries(1)},
                                     {.Name = std::string(40, 'x'),
                                      .Class = DataClass::Plain,
                                      .Backup = OmitFromBackups("scratch"),
                                      .Retention = MaxAge(24h)},
                                 }});

  const store::Collection layouts = p->Collection("layouts");
  // The store name is the prefix, the id and the declared name, joined by dots.
  EXPECT_EQ(layouts.String(), "plugin.registered.layouts");
  EXPECT_EQ(layouts.DataClass(), store::DataClass::Encrypted);
  EXPECT_EQ(p->Collection("events").DataClass(), store::DataClass::Plain);

  // The backup rules are looked up under the store name, not the short one.
  auto layoutRule = store::sqlbackup::ruleFor("plugin.registered.layouts");
  ASSERT_TRUE(layoutRule) << layoutRule.error().Text();
  EXPECT_TRUE(layoutRule->carry);
  EXPECT_EQ(layoutRule->why, "designs are the pharmacy's work");
  auto eventRule = store::sqlbackup::ruleFor("plugin.registered.events");
  ASSERT_TRUE(eventRule);
  EXPECT_FALSE(eventRule->carry);

  auto forever = store::retention::BoundOf(layouts);
  ASSERT_TRUE(forever);
  // Kept forever means no limit on age or count: the zero bound was registered and is read back as
  // unbounded.
  EXPECT_TRUE(forever->Unbounded());
  auto one = store::retention::BoundOf(p->Collection("events"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->MaxEntries, 1);
  auto day = store::retention::BoundOf(p->Collection(std::string(40, 'x')));
  ASSERT_TRUE(day);
  EXPECT_EQ(day->MaxAge, time::Duration(24h));

  // notes is declared in other tests, but not by this plug-in; the lookup sees the plug-in's own
  // collections.
  try {
    (void)p->Collection("notes");
    ADD_FAILURE() << "an undeclared collection was answered";
  } catch (const Panic& panic) {
    EXPECT_EQ(panic.Text(), R"(plugin registered declares no collection "notes")");
  }
}

TEST(Define, RegistersEveryDocumentUnderItsOwnNumber) {
  auto p = define("two-slips",
                  {.documents = {
                       {.Key = "pickup-slip", .Caption = "Abholzettel", .Channels = {"pickup"}, .Label = anyLabel()},
                       {.Key = "parcel-slip", .Caption = "Paketzettel", .Channels = {"shipping"}, .Label = anyLabel()},
                   }});
  // Stops here on a wrong count, since the lines below index both documents.
  ASSERT_EQ(p->Documents.size(), 2u);
  // The second document takes the number right after the first, which is what checkDocuments
  // foretells.
  EXPECT_EQ(p->Documents[1].Type.Number(), p->Documents[0].Type.Number() + 1);
  for (const auto& declared : p->Documents) {
    // The written form of a document type is plugin:, the id, a slash and the key, as in
    // plugin:two-slips/pickup-slip. Parsing it must lead back to the type that Define handed out.
    auto parsed = documents::Parse("plugin:two-slips/" + declared.Document.Key);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(*parsed, declared.Type);
    EXPECT_EQ(parsed->Label(), declared.Document.Caption);
  }
}

}  // namespace
}  // namespace veltrano::plugin
