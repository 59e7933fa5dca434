/*
 * Tests shared room settings against a store, first without a tenant, then with one, and across
 * the move between the two. The fixture works out the expected revision prefix from the stored
 * management record, so the checks follow the real version numbers. Golden tests fix the stored
 * JSON of a room draft and the revision of the workflow presets. The last test applies presets in
 * both states.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/stations/room_config.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/repository/stations/stations.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/servermanagement/servermanagementtest_test.h"
#include "server/internal/servermanagement/sharedsettings.h"

namespace veltrano::servermanagement {
namespace {

using smtest::codeOf;
using stations::Room;
using S = orders::Status;

// A change of the filling room's documents that the room accepts: its default set with the label off.
stations::SavedRoomConfig labelOff(Room room) {
  stations::SavedRoomConfig draft;
  // Starts from the resolved defaults, so the other documents keep their usual values and just the
  // label differs. The remaining fields stay unset.
  draft.Documents = stations::ResolveRoomConfig(room, {}).Documents;
  (*draft.Documents)[stations::Document::kLabel] = false;
  return draft;
}

class SharedRooms : public smtest::BoundTest {
 protected:
  SharedSettings shared() const { return SharedSettings(store_, nullptr); }

  store::Record management() {
    auto r = store_->Documents().Get(Context(), tenant::PlatformScope, store::kSettings, kManagementID);
    EXPECT_TRUE(r) << r.error().Text();
    // The ASSERT macros need a function that returns void, so a failed read is recorded with
    // EXPECT and an empty record lets the caller go on.
    return r ? *r : store::Record{};
  }
  // Expected shared part of a revision: "unbound:4:0" at management version 4, or the tenant
  // followed by ":4:1" once bound. It reads the version at the time of the call, so call it after
  // the change being checked.
  std::string prefix() {
    return (bound_ ? tenant_.String() : std::string("unbound")) + ":" + std::to_string(management().Version) + ":" +
           (bound_ ? "1" : "0");
  }
  // bound_ only steers prefix(); it has to be set whenever a test calls bind() itself.
  void bindFresh() {
    seedConfiguration(smtest::pharmacyConfiguration());
    bind();
    bound_ = true;
  }
  std::int64_t roomVersion(Room room) {
    auto v = repository::stations::Repository(store_).RoomConfigVersion(Context(), tenant_, room);
    EXPECT_TRUE(v) << v.error().Text();
    // -1 cannot be mistaken for a room without a record, which reports 0.
    return v ? *v : -1;
  }

  bool bound_ = false;
};

// Without a tenant all rooms share the management record, so a change to the filling room must
// also outdate the revision held for shipping.
TEST_F(SharedRooms, UnboundRoomChangesMoveEveryRevision) {
  auto service = shared();
  auto filling = service.Room(Context(), Room::kFilling);
  ASSERT_TRUE(filling) << filling.error().Text();
  EXPECT_EQ(filling->Revision, prefix() + ":filling:0");
  EXPECT_EQ(filling->Config, stations::ResolveRoomConfig(Room::kFilling, {}));
  auto shipping = service.Room(Context(), Room::kShipping);
  ASSERT_TRUE(shipping);

  auto changed = service.UpdateRoom(Context(), filling->Revision, Room::kFilling, labelOff(Room::kFilling));
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_FALSE(changed->Config.Documents.at(stations::Document::kLabel));
  // The room part is still ":filling:0". The revision differs from the first one because prefix()
  // now sees a higher management version.
  EXPECT_EQ(changed->Revision, prefix() + ":filling:0");
  EXPECT_NE(changed->Revision, filling->Revision);
  auto again = service.Room(Context(), Room::kShipping);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Revision, prefix() + ":shipping:0");
  EXPECT_NE(again->Revision, shipping->Revision);
  auto read = service.Room(Context(), Room::kFilling);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Config, changed->Config);

  // Taken before two refused updates, one with an outdated revision and one with a bad status, to
  // show that neither writes to the record.
  const store::Record before = management();
  EXPECT_EQ(codeOf(service.UpdateRoom(Context(), filling->Revision, Room::kFilling, {})), "resource.conflict");
  stations::SavedRoomConfig refused;
  refused.Statuses = std::vector<S>{S::kUnrecognized};
  auto fault = service.UpdateRoom(Context(), read->Revision, Room::kFilling, refused);
  ASSERT_FALSE(fault);
  // Which of the two error types reports the bad status is left open; what counts is that the
  // settings service's own error reaches the caller and is not replaced by a general one.
  EXPECT_TRUE(errors::As<stations::ValidationError>(fault.error()) != nullptr ||
              errors::As<stations::RoomError>(fault.error()) != nullptr)
      << fault.error().Text();
  EXPECT_EQ(management().Version, before.Version);
  EXPECT_EQ(management().Payload, before.Payload);
}

// With a tenant each room counts its own changes: the office goes from 0 to 1 to 2 while the
// filling room stays at 0.
TEST_F(SharedRooms, BoundRoomChangesRaiseTheRoomVersion) {
  bindFresh();
  auto service = shared();
  auto office = service.Room(Context(), Room::kOffice);
  ASSERT_TRUE(office) << office.error().Text();
  EXPECT_EQ(office->Revision, prefix() + ":office:0");
  auto changed = service.UpdateRoom(Context(), office->Revision, Room::kOffice, labelOff(Room::kOffice));
  ASSERT_TRUE(changed) << changed.error().Text();
  EXPECT_EQ(changed->Revision, prefix() + ":office:1");
  // An empty draft is a change like any other and raises the version, here from 1 to 2.
  auto next = service.UpdateRoom(Context(), changed->Revision, Room::kOffice, {});
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->Revision, prefix() + ":office:2");
  auto filling = service.Room(Context(), Room::kFilling);
  ASSERT_TRUE(filling);
  EXPECT_EQ(filling->Revision, prefix() + ":filling:0");
  // This revision still ends in ":office:1" while the record is at 2, so the update is refused and
  // the version stays at 2.
  EXPECT_EQ(codeOf(service.UpdateRoom(Context(), changed->Revision, Room::kOffice, {})), "resource.conflict");
  EXPECT_EQ(roomVersion(Room::kOffice), 2);
}

// Fixes the exact stored text. A failure here after a change to an enum value, field name or field
// order means that drafts already stored may be read differently or not at all.
TEST(SharedRoomDraft, StoredFormGolden) {
  stations::SavedRoomConfig c;
  c.Documents =
      std::map<stations::Document, bool>{{stations::Document::kProtocol, false}, {stations::Document::kLabel, true}};
  c.Statuses = std::vector<S>{S::kInProcess, S::kOnHoldOther};
  // kNone is used on purpose: it is allowed as a completion status and has to survive as 0.
  c.CompletionStatuses = std::map<std::string, S>{{"print", S::kManufactured}, {"skip", S::kNone}};
  c.MailDefaults = std::map<std::string, stations::MailDefault>{
      {"done", {true, false, stations::MailTemplates{"t1", {{"DHL", "t2"}}}}}, {"plain", {false, true, std::nullopt}}};
  c.LabelPrint = stations::kLabelPrintAfter;
  auto text = encodeRoomDraft(c);
  ASSERT_TRUE(text) << text.error().Text();
  // The enum numbers show up directly: label is 1 and protocol 2, the two statuses are 3 and 12,
  // and "print" maps to 4. The "plain" step has no Templates key at all, since it has no
  // templates.
  EXPECT_EQ(*text,
            R"({"Documents":{"1":true,"2":false},"PluginDocuments":null,"Statuses":[3,12],)"
            R"("CompletionStatuses":{"print":4,"skip":0},"MailDefaults":{"done":{"SendMail":true,"SendBcc":false,)"
            R"("Templates":{"Default":"t1","ByDelivery":[{"Delivery":"DHL","TemplateID":"t2"}]}},)"
            R"("plain":{"SendMail":false,"SendBcc":true}},"LabelPrint":"after"})");
  auto back = decodeRoomDraft(*text);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, c);

  // The opposite case, with nearly everything unset: unset maps and lists become null and the
  // label print an empty string, while the approval flag is written because false was set
  // explicitly.
  c = {};
  c.RequireIntakeApproval = false;
  c.SkipConfirmation = stations::SkipConfirmation{true, false};
  text = encodeRoomDraft(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(
      *text,
      R"({"RequireIntakeApproval":false,"Documents":null,"PluginDocuments":null,"Statuses":null,)"
      R"("CompletionStatuses":null,"MailDefaults":null,"LabelPrint":"","SkipConfirmation":{"Single":true,"Bulk":false}})");
  back = decodeRoomDraft(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  // One input per kind of damage: a document number without a name, an unknown status, an unknown
  // label print, an unknown key, and an array where an object belongs. Each must fail as a whole.
  for (std::string_view damaged :
       {R"({"Documents":{"6":true}})", R"({"Statuses":[13]})", R"({"LabelPrint":"soon"})", R"({"Unknown":1})", "[]"}) {
    EXPECT_EQ(codeOf(decodeRoomDraft(damaged)), "internal.unavailable") << damaged;
  }
}

// Drafts two rooms without a tenant, binds one, and checks that the drafts become records with the
// same resolved settings.
TEST_F(SharedRooms, BindingAdoptsTheDraftedRooms) {
  auto service = shared();
  auto office = service.Room(Context(), Room::kOffice);
  ASSERT_TRUE(office);
  ASSERT_TRUE(service.UpdateRoom(Context(), office->Revision, Room::kOffice, labelOff(Room::kOffice)));
  auto filling = service.Room(Context(), Room::kFilling);
  ASSERT_TRUE(filling);
  auto drafted = service.UpdateRoom(Context(), filling->Revision, Room::kFilling, labelOff(Room::kFilling));
  ASSERT_TRUE(drafted);
  // The filling room is expected first although the office was drafted before it, so the order of
  // saving does not show in the payload.
  EXPECT_NE(management().Payload.find(R"("rooms":{"filling":{"Documents":{"1":false)"), std::string::npos)
      << management().Payload;

  // Loaded before binding, so this copy keeps the draft even after adoption has removed it from
  // the store. The later attempts rely on that.
  auto config = inSnapshot(Context(), store_.get(), [](const Context& c, store::Store& tx) { return load(c, tx); });
  ASSERT_TRUE(config) << config.error().Text();
  ASSERT_TRUE(config->SharedDraft);
  bind();
  bound_ = true;
  // An Error counts as true when it holds a failure, so ASSERT_FALSE is the check for success.
  ASSERT_FALSE(
      store_->InTx(Context(), [&](store::Store& tx) { return adoptSharedDraft(Context(), tx, tenant_, *config); }));
  EXPECT_EQ(roomVersion(Room::kOffice), 1);
  EXPECT_EQ(roomVersion(Room::kFilling), 1);
  // Shipping had no draft, so adoption skips it and creates no record.
  EXPECT_EQ(roomVersion(Room::kShipping), 0);
  EXPECT_EQ(management().Payload.find("sharedDraft"), std::string::npos);
  auto adopted = service.Room(Context(), Room::kFilling);
  ASSERT_TRUE(adopted) << adopted.error().Text();
  EXPECT_EQ(adopted->Config, drafted->Config);
  // The room part moves from 0 to 1 because the settings now come from the room's own record.
  EXPECT_EQ(adopted->Revision, prefix() + ":filling:1");

  // A second adoption finds the records and aborts; an unknown room name never gets that far.
  EXPECT_TRUE(
      store_->InTx(Context(), [&](store::Store& tx) { return adoptSharedDraft(Context(), tx, tenant_, *config); }));
  Configuration unknown = *config;
  // The added name is refused before the known rooms are visited, so the result is unavailable and
  // not the version failure of the attempt above.
  unknown.SharedDraft->Rooms.emplace("kitchen", json::RawMessage("{}"));
  EXPECT_EQ(codeOf(store_->InTx(Context(),
                                [&](store::Store& tx) { return adoptSharedDraft(Context(), tx, tenant_, unknown); })),
            "internal.unavailable");
}

TEST_F(SharedRooms, PresetsRevisionGolden) {
  while (management().Version < 4) seedConfiguration(smtest::pharmacyConfiguration());
  // The expected revision below belongs to management version 4. If the fixture ever starts above
  // that, the test stops here with a clear reason instead of at an unexplained mismatch.
  ASSERT_EQ(management().Version, 4);
  auto view = shared().WorkflowPresets(Context());
  ASSERT_TRUE(view) << view.error().Text();
  EXPECT_EQ(view->Revision, "84ae7d31b6fd9f1ba4eb0fc788e59532");
  ASSERT_EQ(view->Presets.size(), 2u);
  EXPECT_EQ(view->Presets[0].Key, "shipping");
  EXPECT_EQ(view->Presets[1].Key, "pickup");
  // Reading twice without a change must give the same revision, or clients would run into
  // conflicts for nothing.
  auto again = shared().WorkflowPresets(Context());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Revision, view->Revision);
}

// Applies one preset without a tenant, where it lands in the draft, and another with a tenant,
// where it lands in the room records.
TEST_F(SharedRooms, ApplyingAPresetWritesTheDraftOrTheRecords) {
  auto service = shared();
  auto view = service.WorkflowPresets(Context());
  ASSERT_TRUE(view) << view.error().Text();
  // Preset keys are case-sensitive, so "Pickup" is an invalid parameter. So is an empty revision,
  // which is not reported as a conflict.
  EXPECT_EQ(codeOf(service.ApplyWorkflowPreset(Context(), view->Revision, "Pickup")), "request.invalid_parameter");
  EXPECT_EQ(codeOf(service.ApplyWorkflowPreset(Context(), "", "pickup")), "request.invalid_parameter");

  auto applied = service.ApplyWorkflowPreset(Context(), view->Revision, "pickup");
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_NE(applied->Revision, view->Revision);
  ASSERT_EQ(applied->Presets.size(), 2u);
  // The presets keep their order, shipping at 0 and pickup at 1, so exactly the applied one may
  // report a match.
  EXPECT_TRUE(applied->Presets[1].Matches);
  EXPECT_FALSE(applied->Presets[0].Matches);
  auto config = inSnapshot(Context(), store_.get(), [](const Context& c, store::Store& tx) { return load(c, tx); });
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->SharedDraft);
  EXPECT_NE(config->SharedDraft->Settings.text.find(R"({"workflow":{)"), std::string::npos);
  // A preset covers all six rooms, so each gets a draft, even though none had one before.
  EXPECT_EQ(config->SharedDraft->Rooms.size(), 6u);
  const store::Record before = management();
  // view still carries the revision from before the first preset. The key is valid, so the
  // conflict can come only from the outdated revision.
  EXPECT_EQ(codeOf(service.ApplyWorkflowPreset(Context(), view->Revision, "shipping")), "resource.conflict");
  EXPECT_EQ(management().Version, before.Version);

  bindFresh();
  // Read again after binding, since the earlier view no longer describes the current state and
  // would be refused.
  view = service.WorkflowPresets(Context());
  ASSERT_TRUE(view);
  applied = service.ApplyWorkflowPreset(Context(), view->Revision, "shipping");
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_TRUE(applied->Presets[0].Matches);
  // Each room now has its own record, written exactly once by the preset.
  for (Room room : stations::Rooms()) EXPECT_EQ(roomVersion(room), 1) << stations::String(room);
}

}  // namespace
}  // namespace veltrano::servermanagement
