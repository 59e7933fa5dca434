// Room configurations and their versions on the real store.
#include <gtest/gtest.h>

#include "server/internal/repository/stations/fixture_test.h"

namespace veltrano::repository::stations {
namespace {

using domain::Document;
using domain::MailDefault;
using domain::Room;
using domain::SavedRoomConfig;
using orders::Status;

class Rooms : public RepositoryTest {
 protected:
  SavedRoomConfig Read(Room room) {
    auto got = repo_->RoomConfig(Context(), tenant_, room);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : SavedRoomConfig{};
  }
  // -1 after a failure cannot be mistaken for 0, the version of a room with nothing stored.
  std::int64_t Version(Room room) {
    auto got = repo_->RoomConfigVersion(Context(), tenant_, room);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : -1;
  }
};

// A missing record is a valid state for both reads and must not give an error.
TEST_F(Rooms, NothingStoredReadsAllAbsentAtVersionZero) {
  EXPECT_EQ(Read(Room::kFilling), SavedRoomConfig{});
  EXPECT_EQ(Version(Room::kFilling), 0);
}

// Follows one record through its versions: created with 0 to become 1, changed with 1 to become 2,
// then saved without a version to become 3. The refused writes in between must leave the number
// where it was.
TEST_F(Rooms, VersionsGuardTheWrites) {
  SavedRoomConfig c;
  c.LabelPrint = domain::kLabelPrintBefore;
  ASSERT_FALSE(repo_->SaveRoomConfigVersion(Context(), tenant_, Room::kFilling, 0, c));
  EXPECT_EQ(Version(Room::kFilling), 1);
  // 0 means create, so it is refused now that the record exists, although the content is the same.
  Error again = repo_->SaveRoomConfigVersion(Context(), tenant_, Room::kFilling, 0, c);
  EXPECT_TRUE(errors::Is(again, store::kErrAlreadyExists)) << again.Text();
  EXPECT_TRUE(again.Text().starts_with("stations: write room-config:filling: ")) << again.Text();
  ASSERT_FALSE(repo_->SaveRoomConfigVersion(Context(), tenant_, Room::kFilling, 1, c));
  EXPECT_EQ(Version(Room::kFilling), 2);
  // The record stands at 2, so a caller still holding 1 is behind.
  Error stale = repo_->SaveRoomConfigVersion(Context(), tenant_, Room::kFilling, 1, c);
  EXPECT_TRUE(errors::Is(stale, store::kErrVersionConflict)) << stale.Text();
  // Expecting version 5 of a room with no record is reported as not found and not as a conflict,
  // and it creates nothing.
  Error missing = repo_->SaveRoomConfigVersion(Context(), tenant_, Room::kOffice, 5, c);
  EXPECT_TRUE(errors::Is(missing, store::kErrNotFound)) << missing.Text();
  EXPECT_EQ(Version(Room::kOffice), 0);

  // The unversioned save always wins and counts as a version too.
  ASSERT_FALSE(repo_->SaveRoomConfig(Context(), tenant_, Room::kFilling, SavedRoomConfig{}));
  EXPECT_EQ(Version(Room::kFilling), 3);
  // The save replaces the whole document: the label print set earlier is gone.
  EXPECT_EQ(Read(Room::kFilling), SavedRoomConfig{});
}

// The stored forms, written by hand: absent maps and lists are null, present empty ones [] and {}.
TEST_F(Rooms, StoredFormKeepsAbsentAndEmptyApart) {
  // Each case is compared as exact JSON after a save and then read back twice, from the saved
  // record and from a seeded copy under another room.
  const struct {
    const char* name;
    SavedRoomConfig saved;
    std::string payload;
    bool readsEmptyDocuments;  // plug-in documents alone read back with an empty document map
  } cases[] = {
      {"nothing set", {}, R"({"documents":null,"statuses":null,"completionStatuses":null,"mailDefaults":null})", false},
      {"empty and absent",
       [] {
         SavedRoomConfig c;
         c.Statuses.emplace();
         // The keys are stored in sorted order, "complete" before "dispatch"; kNone becomes the
         // empty word.
         c.CompletionStatuses =
             std::map<std::string, Status>{{"dispatch", Status::kNone}, {"complete", Status::kComplete}};
         // Templates is nullopt, so neither templateId nor deliveryTemplates shows up in the
         // payload.
         c.MailDefaults = std::map<std::string, MailDefault>{{"shipped", MailDefault{true, false, std::nullopt}}};
         return c;
       }(),
       R"({"documents":null,"statuses":[],"completionStatuses":{"complete":"complete","dispatch":""},)"
       R"("mailDefaults":{"shipped":{"sendMail":true,"sendBcc":false}}})",
       false},
      {"only plug-in documents",
       [] {
         SavedRoomConfig c;
         // A false that was set is written, unlike a switch that was left absent.
         c.RequireIntakeApproval = false;
         // Without station documents the stored object holds the plug-in key alone, which is why
         // this case reads back an empty Documents map.
         c.PluginDocuments = std::map<std::string, bool>{{"plugin:acme/note", true}};
         c.MailDefaults = std::map<std::string, MailDefault>{
             {"status", MailDefault{false, true, domain::MailTemplates{"t1", {{"DHL", "t2"}}}}}};
         c.LabelPrint = domain::kLabelPrintPerItem;
         c.SkipConfirmation = domain::SkipConfirmation{false, true};
         return c;
       }(),
       R"({"requireIntakeApproval":false,"documents":{"plugin:acme/note":true},"statuses":null,)"
       R"("completionStatuses":null,"mailDefaults":{"status":{"sendMail":false,"sendBcc":true,"templateId":"t1",)"
       R"("deliveryTemplates":[{"delivery":"DHL","templateId":"t2"}]}},"labelPrint":"per-item",)"
       R"("skipConfirmation":{"single":false,"bulk":true}})",
       true},
      {"documents and statuses in order",
       [] {
         SavedRoomConfig c;
         c.RequireIntakeApproval = true;
         // The payload lists the keys by word, both kinds in one object: dhl, label, plugin:x/y.
         c.Documents = std::map<Document, bool>{{Document::kLabel, true}, {Document::kDHL, false}};
         c.PluginDocuments = std::map<std::string, bool>{{"plugin:x/y", false}};
         // A list and not a map, so the payload keeps this order.
         c.Statuses = std::vector<Status>{Status::kPickupReady, Status::kNew, Status::kOnHoldOther};
         c.MailDefaults.emplace();
         return c;
       }(),
       R"({"requireIntakeApproval":true,"documents":{"dhl":false,"label":true,"plugin:x/y":false},)"
       R"("statuses":["pickupready","new","onhold_other"],"completionStatuses":null,"mailDefaults":{}})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tenant leaves both rooms without a record, so an earlier case cannot lend its payload.
    tenant_ = FreshTenant();
    ASSERT_FALSE(repo_->SaveRoomConfig(Context(), tenant_, Room::kShipping, c.saved));
    EXPECT_EQ(Payload("room-config:shipping"), c.payload);
    SavedRoomConfig read = c.saved;
    // What was saved and what is read may differ in this one member; the rest has to survive the
    // round trip.
    if (c.readsEmptyDocuments) read.Documents.emplace();
    EXPECT_EQ(Read(Room::kShipping), read);
    // The hand-written form reads the same.
    Seed(tenant_, store::kStations, "room-config:pickup", c.payload);
    EXPECT_EQ(Read(Room::kPickup), read);
  }

  // A present, empty document object reads back as a present, empty document map and no plug-in map.
  Seed(tenant_, store::kStations, "room-config:office", R"({"documents":{}})");
  SavedRoomConfig docs;
  docs.Documents.emplace();
  EXPECT_EQ(Read(Room::kOffice), docs);
}

// Seeds payloads that the encoder would not produce and expects the read to fail, with the text
// naming the step that refused them.
TEST_F(Rooms, DamagedStoredConfigurationsFail) {
  const struct {
    const char* name;
    std::string payload;
    std::string text;
    const char* status;  // the refused status word, when the orders domain refused it
  } cases[] = {
      {"empty inbox status", R"({"statuses":["new",""]})", "stations: room configuration: ", ""},
      {"inbox status in another case", R"({"statuses":["New"]})", "stations: room configuration: ", "New"},
      {"unknown completion status", R"({"completionStatuses":{"dispatch":"sent"}})",
       "stations: room completion: ", "sent"},
      {"unknown document", R"({"documents":{"etikett":true}})", "stations: room configuration: ", nullptr},
      {"unknown label print moment", R"({"labelPrint":"later"})",
       R"(stations: room label print: stations: unknown label print moment "later")", nullptr},
      {"not the record", R"({"statuses":{}})", "stations: decode room configuration: ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the record of the previous one under the same id.
    Seed(tenant_, store::kStations, "room-config:office", c.payload);
    auto got = repo_->RoomConfig(Context(), tenant_, Room::kOffice);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Text().starts_with(c.text)) << got.error().Text();
    const auto* order = errors::As<orders::OrderError>(got.error());
    // Tests the pointer and not the text: nullptr means that the refusal must not come from the
    // orders domain.
    if (c.status) {
      ASSERT_NE(order, nullptr) << got.error().Text();
      EXPECT_EQ(order->Code, "order.status_unknown");
      EXPECT_EQ(order->Value, c.status);
    } else {
      EXPECT_EQ(order, nullptr);
    }
  }
}

// Expects a ValidationError for each value without a stored word, and nothing written. Field and
// value tell the caller which entry was refused.
TEST_F(Rooms, ValuesWithoutAWordAreRefusedBeforeWriting) {
  const auto unknown = [](int v) { return static_cast<std::uint8_t>(v); };
  const struct {
    const char* name;
    SavedRoomConfig config;
    std::string field, value;
  } cases[] = {
      {"document",
       [&] {
         SavedRoomConfig c;
         c.Documents = std::map<Document, bool>{{Document{unknown(6)}, true}};
         return c;
       }(),
       "document", "6"},
      {"inbox status beyond the twelve",
       [&] {
         SavedRoomConfig c;
         // The first entry is valid, so the refusal comes from the second: kUnrecognized has the
         // number 13.
         c.Statuses = std::vector<Status>{Status::kNew, Status::kUnrecognized};
         return c;
       }(),
       "status", "13"},
      {"no inbox status",
       [&] {
         SavedRoomConfig c;
         // kNone is refused in the inbox list, though a completion status may hold it.
         c.Statuses = std::vector<Status>{Status::kNone};
         return c;
       }(),
       "status", "0"},
      {"completion status",
       [&] {
         SavedRoomConfig c;
         // The expected value is the action "ship" and not 40, because the key says which entry
         // was refused.
         c.CompletionStatuses = std::map<std::string, Status>{{"ship", Status{unknown(40)}}};
         return c;
       }(),
       "completionStatuses", "ship"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = repo_->SaveRoomConfig(Context(), tenant_, Room::kOffice, c.config);
    const auto* v = errors::As<domain::ValidationError>(err);
    ASSERT_NE(v, nullptr) << err.Text();
    EXPECT_EQ(v->Code, "validation.malformed");
    EXPECT_EQ(v->Field, c.field);
    EXPECT_EQ(v->Value, c.value);
  }
  // The cases share one tenant and room, so version 0 at the end shows that not one of them was
  // written.
  EXPECT_EQ(Version(Room::kOffice), 0);
}

// Neither 0 nor 7 has a stored word. Both numbers go to the four public room methods, which share
// one id check, so the two reads and the two saves must give the same error.
TEST_F(Rooms, RoomsWithoutAWordAreRefusedEverywhere) {
  for (int room : {0, 7}) {
    SCOPED_TRACE(room);
    const Room r = static_cast<Room>(room);
    std::vector<Error> errs = {repo_->RoomConfig(Context(), tenant_, r).error(),
                               repo_->SaveRoomConfig(Context(), tenant_, r, {}),
                               repo_->SaveRoomConfigVersion(Context(), tenant_, r, 0, {}),
                               repo_->RoomConfigVersion(Context(), tenant_, r).error()};
    for (const Error& err : errs) {
      const auto* v = errors::As<domain::ValidationError>(err);
      ASSERT_NE(v, nullptr) << err.Text();
      EXPECT_EQ(v->Code, "validation.malformed");
      EXPECT_EQ(v->Field, "room");
      EXPECT_EQ(v->Value, std::to_string(room));
    }
  }
}

}  // namespace
}  // namespace veltrano::repository::stations
