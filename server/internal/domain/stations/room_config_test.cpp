/*
 * Tests reading, saving and resolving room configurations against a fake store. Most cases save a
 * draft through RoomSettings, then compare the returned effective configuration with the record
 * left in the store, since the two differ where values are dropped or defaulted. Refusals are
 * checked for their error and for an untouched store. A few cases call ResolveRoomConfig directly,
 * to feed it values that saving would refuse or normalize first.
 */
#include "server/internal/domain/stations/room_config.h"

#include <gtest/gtest.h>

#include "server/internal/documents/documents.h"
#include "server/internal/domain/stations/stationstest/config_store.h"

namespace veltrano::stations {
namespace {

using orders::Status;
using stationstest::FakeConfigStore;
using Statuses = std::vector<Status>;
using Completion = std::map<std::string, Status>;
using Mail = std::map<std::string, MailDefault>;

// Each test gets its own store and service. The service is built from the store, so the store must
// stay declared before it.
class RoomSettingsTest : public ::testing::Test {
 protected:
  const tenant::ID t = tenant::MustParse("apotheke-nord");
  std::shared_ptr<FakeConfigStore> store = std::make_shared<FakeConfigStore>();
  RoomSettings settings = NewRoomSettings(store);

  // Writes straight to the store, bypassing merge and acceptance, to set up a record independently
  // of the service.
  void seed(Room room, const SavedRoomConfig& c) { ASSERT_FALSE(store->SaveRoomConfig(Context(), t, room, c)); }

  // Reports an unexpected refusal but lets the test go on with an empty configuration, so later
  // expectations may fail as a consequence.
  RoomConfig save(Room room, const SavedRoomConfig& draft) {
    auto got = settings.Save(Context(), t, room, draft);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : RoomConfig{};
  }

  // The refusal of a save, which must leave the store as it was.
  Error refusal(Room room, const SavedRoomConfig& draft) {
    const SavedRoomConfig before = store->StoredRoom(t, room);
    auto got = settings.Save(Context(), t, room, draft);
    EXPECT_FALSE(got);
    EXPECT_EQ(store->StoredRoom(t, room), before);
    return got ? Error() : got.error();
  }
};

// The assertion leaves only this helper when the error has another type; the calling test
// continues.
void expectMalformed(const Error& err, std::string_view field, std::string_view value) {
  const auto* v = errors::As<ValidationError>(err);
  ASSERT_NE(v, nullptr) << err.Text();
  EXPECT_EQ(v->Code, kCodeMalformed);
  EXPECT_EQ(v->Field, field);
  EXPECT_EQ(v->Value, value);
}

void expectRoomError(const Error& err, std::string_view code) {
  const auto* r = errors::As<RoomError>(err);
  ASSERT_NE(r, nullptr) << err.Text();
  EXPECT_EQ(r->Code, code);
}

// All other fields stay absent, so saving the result also exercises the merge with the store.
SavedRoomConfig withStatuses(Statuses s) {
  SavedRoomConfig c;
  c.Statuses = std::move(s);
  return c;
}

TEST_F(RoomSettingsTest, UnsavedFillingRoomReadsItsDefaults) {
  auto got = settings.Config(Context(), t, Room::kFilling);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_TRUE(got->RequireIntakeApproval);
  std::map<Document, bool> docs;
  // Label and protocol are the filling room's defaults; every other document must be listed as
  // false, not missing.
  for (Document d : Documents()) docs[d] = d == Document::kLabel || d == Document::kProtocol;
  EXPECT_EQ(got->Documents, docs);
  EXPECT_EQ(got->Statuses, Statuses{Status::kManufactured});
  EXPECT_EQ(got->CompletionStatuses, (Completion{{"finish", Status::kManufactured}}));
  EXPECT_EQ(got->MailDefaults, (Mail{{"finish", MailDefault{}}}));
  EXPECT_EQ(got->LabelPrint, kLabelPrintPerItem);
  EXPECT_EQ(got->SkipConfirmation, SkipConfirmation{});
  EXPECT_TRUE(got->PluginDocuments.empty());
  // Only the filling room gets a label moment; elsewhere it stays empty, even after resolution.
  EXPECT_EQ(ResolveRoomConfig(Room::kShipping, {}).LabelPrint, LabelPrint{});
}

TEST_F(RoomSettingsTest, ScopeIsCheckedBeforeTheStore) {
  auto bad = settings.Config(Context(), tenant::ID{}, Room::kOffice);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("stations: room configuration: ")) << bad.error().Text();
  // The values just outside the room range on either side.
  for (int room : {0, 7}) {
    auto got = settings.Save(Context(), t, static_cast<Room>(room), {});
    ASSERT_FALSE(got);
    expectMalformed(got.error(), "room", std::to_string(room));
  }
  // The counters show that the refusals came before any read or write.
  EXPECT_EQ(store->Calls(FakeConfigStore::Op::kRoomConfig), 0);
  EXPECT_EQ(store->Calls(FakeConfigStore::Op::kSaveRoomConfig), 0);
}

TEST_F(RoomSettingsTest, StoreFailuresComeBackUnchanged) {
  const Error boom = errors::New("disk gone");
  store->FailWith(FakeConfigStore::Op::kRoomConfig, boom);
  EXPECT_EQ(settings.Config(Context(), t, Room::kOffice).error(), boom);
  // The empty draft leaves fields to fill in, so the save has to read and hits the failing read
  // first.
  EXPECT_EQ(settings.Save(Context(), t, Room::kOffice, {}).error(), boom);
  // Clears the read failure, so that the next save gets as far as the write.
  store->FailWith(FakeConfigStore::Op::kRoomConfig, Error());
  store->FailWith(FakeConfigStore::Op::kSaveRoomConfig, boom);
  EXPECT_EQ(settings.Save(Context(), t, Room::kOffice, {}).error(), boom);
}

TEST_F(RoomSettingsTest, ShippingCompletionFollowsTheResolvedStatuses) {
  // Leaves out the status that "dispatch" would set by default, so that action can no longer
  // change the status.
  SavedRoomConfig saved = withStatuses({Status::kPickupReady, Status::kComplete});
  RoomConfig got = ResolveRoomConfig(Room::kShipping, saved);
  EXPECT_EQ(got.CompletionStatuses, (Completion{{"dispatch", Status::kNone}, {"complete", Status::kComplete}}));

  // Delivered is a target of "dispatch" but is missing from the draft's own list, hence the
  // refusal.
  saved.CompletionStatuses = Completion{{"dispatch", Status::kDelivered}};
  expectMalformed(refusal(Room::kShipping, saved), "completionStatuses", "dispatch");

  // A stored entry that no longer fits the new statuses is refused with the draft.
  SavedRoomConfig stored;
  stored.CompletionStatuses = Completion{{"dispatch", Status::kDelivered}};
  seed(Room::kShipping, stored);
  // The draft omits completion statuses, so the stored delivered is merged in; it fits the action
  // but not the two new statuses.
  expectMalformed(refusal(Room::kShipping, withStatuses({Status::kPickupReady, Status::kComplete})),
                  "completionStatuses", "dispatch");
  SavedRoomConfig own = withStatuses({Status::kPickupReady, Status::kComplete});
  // An empty map counts as submitted and keeps the stored entry out, which lets the same statuses
  // pass.
  own.CompletionStatuses = Completion{};
  got = save(Room::kShipping, own);
  EXPECT_EQ(got.CompletionStatuses.at("dispatch"), Status::kNone);
  // The store holds the empty map rather than kNone for "dispatch"; that value arises only on
  // resolution.
  EXPECT_EQ(store->StoredRoom(t, Room::kShipping).CompletionStatuses, Completion{});
}

TEST_F(RoomSettingsTest, StatusListsAreChecked) {
  expectMalformed(refusal(Room::kShipping, withStatuses({Status::kDelivered, Status::kDelivered})), "statuses",
                  "delivered");
  expectRoomError(refusal(Room::kShipping, withStatuses({Status::kInProcess})), kCodeRoomOffersNoSuchStatus);
  // An empty list is a valid choice and does not fall back to the room's defaults.
  RoomConfig got = save(Room::kShipping, withStatuses({}));
  EXPECT_TRUE(got.Statuses.empty());
  EXPECT_EQ(store->StoredRoom(t, Room::kShipping).Statuses, Statuses{});
  // Resolution keeps repeats and the configured order but drops statuses the room does not offer.
  EXPECT_EQ(
      ResolveRoomConfig(Room::kPickup, withStatuses({Status::kComplete, Status::kNew, Status::kComplete})).Statuses,
      (Statuses{Status::kComplete, Status::kComplete}));
}

TEST_F(RoomSettingsTest, IntakeApprovalOnlyInPrintRooms) {
  SavedRoomConfig c;
  c.RequireIntakeApproval = false;
  expectMalformed(refusal(Room::kOffice, c), "requireIntakeApproval", "office");
  // True matches what the office resolves to anyway, so it is accepted, yet nothing is stored for
  // it.
  c.RequireIntakeApproval = true;
  EXPECT_TRUE(save(Room::kOffice, c).RequireIntakeApproval);
  EXPECT_FALSE(store->StoredRoom(t, Room::kOffice).RequireIntakeApproval.has_value());

  c.RequireIntakeApproval = false;
  EXPECT_FALSE(save(Room::kBatchPrint, c).RequireIntakeApproval);
  // A later save without the switch keeps the stored one.
  EXPECT_FALSE(save(Room::kBatchPrint, {}).RequireIntakeApproval);
  // The empty draft wrote the merged value back, so the switch is still present in the store and
  // not merely in the result.
  EXPECT_EQ(store->StoredRoom(t, Room::kBatchPrint).RequireIntakeApproval, false);
}

TEST_F(RoomSettingsTest, RetiredKeysAreDroppedWhereRetired) {
  SavedRoomConfig c;
  // "finish" is retired in the shipping room: it vanishes without an error while "complete" is
  // kept.
  c.CompletionStatuses = Completion{{"finish", Status::kComplete}, {"complete", Status::kComplete}};
  c.MailDefaults = Mail{{"finish", MailDefault{true, false, {}}}};
  save(Room::kShipping, c);
  const SavedRoomConfig stored = store->StoredRoom(t, Room::kShipping);
  EXPECT_EQ(stored.CompletionStatuses, (Completion{{"complete", Status::kComplete}}));
  // The only entry was dropped, but the map itself stays present and empty.
  EXPECT_EQ(stored.MailDefaults, Mail{});

  SavedRoomConfig filling;
  // In the filling room the same key is in use, so here it must be kept.
  filling.CompletionStatuses = Completion{{"finish", Status::kNone}};
  filling.MailDefaults = Mail{{"finish", MailDefault{true, true, {}}}};
  RoomConfig got = save(Room::kFilling, filling);
  EXPECT_EQ(got.CompletionStatuses.at("finish"), Status::kNone);
  EXPECT_EQ(got.MailDefaults.at("finish"), (MailDefault{true, true, {}}));

  SavedRoomConfig unknown;
  // An action that is neither known nor retired is refused, even though kNone would change
  // nothing.
  unknown.CompletionStatuses = Completion{{"dispatch", Status::kNone}};
  expectMalformed(refusal(Room::kFilling, unknown), "completionStatuses", "dispatch");
  unknown = {};
  unknown.MailDefaults = Mail{{"dispatch", MailDefault{}}};
  expectMalformed(refusal(Room::kFilling, unknown), "mailDefaults", "dispatch");
}

TEST_F(RoomSettingsTest, MailDefaultsMergeWithTheStoredTemplates) {
  // Stored with mail switched off, so that the later drafts show switches and templates coming
  // from different sources.
  const MailTemplates stored{"t-dispatch", {{"DHL", "t-dhl"}}};
  SavedRoomConfig first;
  first.MailDefaults = Mail{{"dispatch", MailDefault{false, false, stored}}};
  save(Room::kShipping, first);

  // Switches from the draft, templates from the store.
  SavedRoomConfig draft;
  draft.MailDefaults = Mail{{"dispatch", MailDefault{true, true, std::nullopt}}};
  EXPECT_EQ(save(Room::kShipping, draft).MailDefaults.at("dispatch"), (MailDefault{true, true, stored}));

  // Omitted altogether: the stored map stays.
  EXPECT_EQ(save(Room::kShipping, {}).MailDefaults.at("dispatch"), (MailDefault{true, true, stored}));

  // Sending but no blind copy without mail.
  draft.MailDefaults = Mail{{"complete", MailDefault{false, true, std::nullopt}}};
  RoomConfig got = save(Room::kShipping, draft);
  EXPECT_EQ(got.MailDefaults.at("complete"), (MailDefault{}));
  EXPECT_FALSE(store->StoredRoom(t, Room::kShipping).MailDefaults->at("complete").SendBcc);
  // Goes past acceptance to show that resolution clears the blind copy on its own account.
  SavedRoomConfig raw;
  raw.MailDefaults = Mail{{"complete", MailDefault{false, true, std::nullopt}}};
  EXPECT_FALSE(ResolveRoomConfig(Room::kShipping, raw).MailDefaults.at("complete").SendBcc);
}

TEST_F(RoomSettingsTest, OmittedDocumentsReturnToTheDefaults) {
  SavedRoomConfig c;
  // Both values are the opposite of the shipping defaults, so the return to the defaults shows in
  // each of them.
  c.Documents = std::map<Document, bool>{{Document::kInvoice, false}, {Document::kLabel, true}};
  RoomConfig got = save(Room::kShipping, c);
  EXPECT_FALSE(got.Documents.at(Document::kInvoice));
  EXPECT_TRUE(got.Documents.at(Document::kLabel));
  // Unlike mail or completion settings, stored documents are not merged into a draft that omits
  // them.
  got = save(Room::kShipping, {});
  EXPECT_TRUE(got.Documents.at(Document::kInvoice));
  EXPECT_FALSE(got.Documents.at(Document::kLabel));

  // The number 6 names no document: switched off it is dropped and leaves an empty map, switched
  // on it is refused below.
  c.Documents = std::map<Document, bool>{{static_cast<Document>(6), false}};
  save(Room::kShipping, c);
  EXPECT_EQ(store->StoredRoom(t, Room::kShipping).Documents, (std::map<Document, bool>{}));
  c.Documents = std::map<Document, bool>{{static_cast<Document>(6), true}};
  expectRoomError(refusal(Room::kShipping, c), kCodeRoomOffersNoSuchDocument);
}

TEST_F(RoomSettingsTest, FullFillingDraftIsSavedWithoutReading) {
  // Fills every field needsStored looks at. Skip confirmation may stay absent because the filling
  // room does not offer it.
  SavedRoomConfig c;
  c.RequireIntakeApproval = true;
  c.CompletionStatuses = Completion{};
  // The templates have to be present: without them the step would count as incomplete and cause a
  // read.
  c.MailDefaults = Mail{{"finish", MailDefault{false, false, MailTemplates{"t", {}}}}};
  c.LabelPrint = kLabelPrintBefore;
  EXPECT_EQ(save(Room::kFilling, c).LabelPrint, kLabelPrintBefore);
  EXPECT_EQ(store->Calls(FakeConfigStore::Op::kRoomConfig), 0);

  c.LabelPrint = LabelPrint{"sometimes"};
  expectMalformed(refusal(Room::kFilling, c), "labelPrint", "sometimes");
  SavedRoomConfig office;
  // A valid moment, refused only because the office offers no label printing.
  office.LabelPrint = kLabelPrintAfter;
  expectMalformed(refusal(Room::kOffice, office), "labelPrint", "after");
}

// Numbered names give every entry its own delivery key, so only the count can cause a refusal, not
// a duplicate.
MailTemplates perDelivery(std::size_t n) {
  MailTemplates m;
  for (std::size_t i = 0; i < n; ++i) m.ByDelivery.push_back({"delivery " + std::to_string(i), "t"});
  return m;
}

TEST_F(RoomSettingsTest, TemplatesAreCheckedPerStep) {
  struct Case {
    const char* name;
    std::string step;
    MailTemplates templates;
    bool ok;
  };
  // Each refused case breaks a single rule. The 256-byte default is padded to 258 bytes and passes
  // only because it is trimmed before being measured.
  const Case cases[] = {
      {"per-delivery for a prescription step", "prescription-accept", {"", {{"DHL", "t"}}}, false},
      {"default for a prescription step", "prescription-accept", {"t-accept", {}}, true},
      {"default for the any-status step", "status", {"t", {}}, false},
      {"per-delivery for the any-status step", "status", {"", {{"DHL", "t"}}}, false},
      {"blank templates for the any-status step", "status", {"  ", {}}, true},
      {"deliveries equal but for case and spaces", "cancel", {"", {{"DHL", "a"}, {" dhl ", "b"}}}, false},
      {"64 entries", "cancel", perDelivery(64), true},
      {"65 entries", "cancel", perDelivery(65), false},
      {"default of 256 bytes", "cancel", {" " + std::string(256, 'x') + " ", {}}, true},
      {"default of 257 bytes", "cancel", {std::string(257, 'x'), {}}, false},
      {"blank identifier", "cancel", {"", {{"DHL", "  "}}}, false},
      {"identifier of 257 bytes", "cancel", {"", {{"DHL", std::string(257, 'x')}}}, false},
      {"delivery without a key", "cancel", {"", {{"   ", "t"}}}, false},
  };
  for (const Case& c : cases) {
    SavedRoomConfig draft;
    // Templates are always submitted here, even if blank, so what an earlier case left in the
    // shared store cannot leak into a later one.
    draft.MailDefaults = Mail{{c.step, MailDefault{true, false, c.templates}}};
    auto got = settings.Save(Context(), t, Room::kOffice, draft);
    EXPECT_EQ(bool(got), c.ok) << c.name;
    if (!got) expectMalformed(got.error(), "mailDefaults", c.step);
  }

  SavedRoomConfig draft;
  // Identifiers are stored trimmed, while the delivery name keeps its blanks.
  draft.MailDefaults = Mail{{"cancel", MailDefault{true, false, MailTemplates{" t-all ", {{" DHL ", " t-dhl "}}}}}};
  save(Room::kOffice, draft);
  EXPECT_EQ(store->StoredRoom(t, Room::kOffice).MailDefaults->at("cancel").Templates,
            (MailTemplates{"t-all", {{" DHL ", "t-dhl"}}}));
  // The blank choice replaces the templates saved just before and is stored as absent, which is
  // how a choice is cleared.
  draft.MailDefaults = Mail{{"cancel", MailDefault{true, false, MailTemplates{" ", {}}}}};
  save(Room::kOffice, draft);
  EXPECT_FALSE(store->StoredRoom(t, Room::kOffice).MailDefaults->at("cancel").Templates.has_value());
}

TEST(MailTemplates, ForMatchesTheDeliveryKey) {
  // The first two deliveries share a key; acceptance would refuse such a pair, but a lookup must
  // still settle on the first.
  const MailTemplates m{"t-all", {{"DHL Express", "t-express"}, {" dhl express", "t-second"}, {"Bote", "t-bote"}}};
  EXPECT_EQ(m.For("dhl express "), "t-express");
  EXPECT_EQ(m.For("BOTE"), "t-bote");
  EXPECT_EQ(m.For("Post"), "t-all");
  // Blanks give no key, so the default applies.
  EXPECT_EQ(m.For("  "), "t-all");
  EXPECT_EQ(TemplateFor(std::nullopt, "DHL Express"), "");
  EXPECT_EQ(TemplateFor(m, "Bote"), "t-bote");
}

TEST_F(RoomSettingsTest, SkipConfirmationWhereTheRoomOffersIt) {
  SavedRoomConfig c;
  // The pickup room offers the single switch, the filling room does not.
  c.SkipConfirmation = SkipConfirmation{true, false};
  EXPECT_EQ(save(Room::kPickup, c).SkipConfirmation, (SkipConfirmation{true, false}));
  expectMalformed(refusal(Room::kFilling, c), "skipConfirmation", "filling");
  // Shipping offers the single switch but not the bulk one; the office accepts bulk.
  c.SkipConfirmation = SkipConfirmation{false, true};
  expectMalformed(refusal(Room::kShipping, c), "skipConfirmation", "shipping");
  EXPECT_EQ(save(Room::kOffice, c).SkipConfirmation, (SkipConfirmation{false, true}));
  // With both switches off there is nothing to refuse, but the filling room does not store the
  // choice either.
  c.SkipConfirmation = SkipConfirmation{};
  save(Room::kFilling, c);
  EXPECT_FALSE(store->StoredRoom(t, Room::kFilling).SkipConfirmation.has_value());

  // Omitted: the stored choice stays.
  EXPECT_EQ(save(Room::kPickup, {}).SkipConfirmation, (SkipConfirmation{true, false}));
  // Resolution reads only what the room offers.
  SavedRoomConfig both;
  both.SkipConfirmation = SkipConfirmation{true, true};
  EXPECT_EQ(ResolveRoomConfig(Room::kShipping, both).SkipConfirmation, (SkipConfirmation{true, false}));
  EXPECT_EQ(ResolveRoomConfig(Room::kBatchPrint, both).SkipConfirmation, SkipConfirmation{});
}

TEST_F(RoomSettingsTest, PluginDocumentsNeedARegisteredPlugin) {
  // The key below counts as a document only while this registration lasts.
  ASSERT_TRUE(documents::RegisterPlugin("roomcfg-test", "note", "Raumnotiz"));
  SavedRoomConfig c;
  c.PluginDocuments = std::map<std::string, bool>{{"plugin:roomcfg-test/note", true}};
  EXPECT_EQ(save(Room::kPickup, c).PluginDocuments, (std::map<std::string, bool>{{"plugin:roomcfg-test/note", true}}));

  // The stored entry remains, but reading now leaves it out, whereas submitting the same key again
  // is refused.
  documents::UnregisterPlugin("roomcfg-test");
  auto got = settings.Config(Context(), t, Room::kPickup);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->PluginDocuments.empty());
  expectMalformed(refusal(Room::kPickup, c), "documents", "plugin:roomcfg-test/note");
}

}  // namespace
}  // namespace veltrano::stations
