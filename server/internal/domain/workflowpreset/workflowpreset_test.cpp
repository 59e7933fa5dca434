/*
 * Checks the presets on their own and then in use. The Applied fixture merges a preset's patch
 * into a policy and saves a draft for each room through the real room settings on a fake store,
 * and the tests ask Matches about the result. That covers the agreement between writing and
 * comparing: what a preset sets must match it afterwards, and must not match the other preset. The
 * draft tests put values into the store first, to show which of them a draft replaces and which it
 * leaves alone.
 */
#include "server/internal/domain/workflowpreset/workflowpreset.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "server/internal/domain/stations/stationstest/config_store.h"
#include "server/internal/domain/workflow/merge.h"

namespace veltrano::workflowpreset {
namespace {

using stations::Document;
using stations::MailDefault;
using stations::MailTemplates;
using stations::RoomConfig;
using stations::SavedRoomConfig;
using R = stations::Room;
using S = orders::Status;
using Rooms = std::map<R, RoomConfig>;

// Searches All() itself, so a fault in Find shows up only in Find's own test. An unknown key
// records a failure and gives an empty preset, since a function that returns a value cannot use
// ASSERT.
Preset preset(std::string_view key) {
  for (Preset& p : All()) {
    if (p.Key == key) return p;
  }
  ADD_FAILURE() << "no preset " << key;
  return {};
}

// A pharmacy whose policy and rooms were set up from a preset the way the administration does it.
class Applied : public ::testing::Test {
 protected:
  const tenant::ID t = tenant::MustParse("apotheke-sued");
  std::shared_ptr<stations::stationstest::FakeConfigStore> store =
      std::make_shared<stations::stationstest::FakeConfigStore>();
  // Must stay below store, because members are initialised in the order of declaration and this
  // one takes the store. Each test gets a new fixture, and with it a fresh store.
  stations::RoomSettings settings = stations::NewRoomSettings(store);

  // The room's configuration as the settings report it, not the stored record. error() is reached
  // only on failure, because the macro evaluates the streamed text only then.
  RoomConfig current(R room) {
    auto got = settings.Config(Context(), t, room);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : RoomConfig{};
  }

  // The draft is built on the room's current configuration, so what an earlier save left in the
  // store has an influence. The result is what Save returns, which the tests use as the room's
  // configuration.
  RoomConfig saveDraft(const Preset& p, R room) {
    auto got = settings.Save(Context(), t, room, p.RoomDraft(room, current(room)));
    EXPECT_TRUE(got) << stations::String(room) << ": " << got.error().Text();
    return got ? *got : RoomConfig{};
  }

  // Fills the map for each known room, so a mismatch cannot come from a missing one. Failures are
  // recorded, and the test goes on with empty values.
  std::pair<workflow::Policy, Rooms> apply(const Preset& p) {
    auto policy = workflow::Merge(p.WorkflowPatch());
    EXPECT_TRUE(policy) << p.Key << ": " << policy.error().Text();
    Rooms rooms;
    for (R room : stations::Rooms()) rooms[room] = saveDraft(p, room);
    return {policy ? *policy : workflow::Policy{}, rooms};
  }
};

TEST(Presets, ShippingFirstAndFreshEachCall) {
  std::vector<Preset> first = All();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].Key, "shipping");
  EXPECT_EQ(first[1].Key, "pickup");
  // Changes the first result before asking for the second, so shared state between calls would
  // show in the counts below.
  first[0].Rooms.clear();
  first[0].Filling.Statuses.push_back("new");
  const std::vector<Preset> second = All();
  EXPECT_EQ(second[0].Rooms.size(), 6u);
  EXPECT_EQ(second[0].Filling.Statuses, std::vector<std::string>{"confirmed"});
}

TEST(Presets, FindComparesKeysExactly) {
  auto pickup = Find("pickup");
  ASSERT_TRUE(pickup);
  EXPECT_EQ(pickup->Key, "pickup");
  // Compares the patches too, so the key has to belong to the right content and not just to the
  // right name.
  EXPECT_EQ(pickup->WorkflowPatch(), All()[1].WorkflowPatch());
  EXPECT_FALSE(Find("Pickup"));
  EXPECT_FALSE(Find(""));
  EXPECT_FALSE(Find("pickup "));
}

// Compares the whole text, including the order of the members. unknown stands under pickup, and
// shipping has two empty lists, which are written out so that they replace earlier ones. Its
// payment mode stays settled.
TEST(Presets, PickupPatchBytes) {
  EXPECT_EQ(
      preset("pickup").WorkflowPatch(),
      R"({"filling":{"deliveries":["pickup","machine","unknown"],)"
      R"("payments":{"pickup":"any","machine":"any","shipping":"settled","unknown":"settled"},)"
      R"("statuses":{"pickup":["confirmed"],"machine":["confirmed"],"shipping":["confirmed"],"unknown":["confirmed"]}},)"
      R"("orderInbox":{"statuses":["new","confirmed","inprocess","manufactured","pickupready","delivered",)"
      R"("onhold_feedback","onhold_doc_feedback","onhold_missing_goods","onhold_other"],)"
      R"("deliveries":["pickup","machine","shipping","unknown"]},)"
      R"("pickup":{"statuses":["manufactured","pickupready"],"deliveries":["pickup","machine","unknown"]},)"
      R"("shipping":{"statuses":[],"deliveries":[]}})");
}

TEST_F(Applied, EachPresetMatchesItselfOnly) {
  const Preset shipping = preset("shipping");
  const Preset pickup = preset("pickup");
  auto [policy, rooms] = apply(shipping);
  EXPECT_TRUE(shipping.Matches(policy, rooms));
  EXPECT_FALSE(pickup.Matches(policy, rooms));
  EXPECT_EQ(policy.Shipping.Statuses, std::vector<std::string>{"manufactured"});

  // Applied over the shipping preset in the same store, so the room drafts start from saved
  // configurations in which dispatch sends mail. The pickup preset has to switch it off.
  auto [pickupPolicy, pickupRooms] = apply(pickup);
  EXPECT_TRUE(pickup.Matches(pickupPolicy, pickupRooms));
  EXPECT_FALSE(shipping.Matches(pickupPolicy, pickupRooms));
  // Expects an empty list, not an absent one: std::nullopt would not equal an empty vector.
  EXPECT_EQ(pickupPolicy.Shipping.Statuses, std::vector<std::string>{});
  EXPECT_FALSE(pickupRooms[R::kShipping].MailDefaults["dispatch"].SendMail);
  EXPECT_TRUE(rooms[R::kShipping].MailDefaults["dispatch"].SendMail);
}

// Each case takes a matching pair and changes one thing, so the outcome can be put down to that
// change.
TEST_F(Applied, WhatBreaksAMatch) {
  const Preset p = preset("shipping");
  const auto [policy, rooms] = apply(p);
  // Has to hold before the table runs; otherwise the cases that expect false would pass whatever
  // they change.
  ASSERT_TRUE(p.Matches(policy, rooms));

  // The false cases cover both halves of the list comparison. One more delivery changes the count.
  // The repeated word turns ["manufactured","pickupready"] into ["manufactured","manufactured"],
  // where the count is still 2 but pickupready is missing. An absent pickup list counts as 0 words
  // against the 2 wanted. An erased room is compared as an empty one, which fails because the
  // preset wants the invoice there. An erased dispatch entry counts as sending no mail, while an
  // erased completion entry equals kNone.
  const struct {
    const char* name;
    std::function<void(workflow::Policy&, Rooms&)> change;
    bool matches;
  } cases[] = {
      {"inbox statuses in another order",
       [](workflow::Policy& pol, Rooms&) { std::ranges::reverse(*pol.OrderInbox.Statuses); }, true},
      {"room statuses in another order",
       [](workflow::Policy&, Rooms& r) { std::ranges::reverse(r[R::kQuickPrint].Statuses); }, true},
      {"prescription modes and inbox are not compared",
       [](workflow::Policy& pol, Rooms&) {
         // A preset has no field for either of these, so Matches has nothing to compare them with.
         pol.Filling.Prescriptions.Pickup = "filling-only";
         pol.PrescriptionInbox.Statuses = std::vector<std::string>{};
       },
       true},
      {"overrides are not compared",
       [](workflow::Policy& pol, Rooms&) {
         pol.Filling.PaymentOverrides = std::vector<workflow::DeliveryPayment>{{"dhl", "any"}};
       },
       true},
      {"a room missing from the map", [](workflow::Policy&, Rooms& r) { r.erase(R::kPickup); }, false},
      {"an absent pickup list", [](workflow::Policy& pol, Rooms&) { pol.Pickup.Deliveries.reset(); }, false},
      {"one more shipping delivery",
       [](workflow::Policy& pol, Rooms&) { pol.Shipping.Deliveries->push_back("machine"); }, false},
      {"a repeated word in place of another",
       [](workflow::Policy& pol, Rooms&) { (*pol.Pickup.Statuses)[1] = "manufactured"; }, false},
      {"one filling group with a second status",
       [](workflow::Policy& pol, Rooms&) { pol.Filling.Statuses.Machine->push_back("new"); }, false},
      {"a payment mode", [](workflow::Policy& pol, Rooms&) { pol.Filling.Payments.Shipping = "any"; }, false},
      {"a completion status",
       [](workflow::Policy&, Rooms& r) { r[R::kFilling].CompletionStatuses["finish"] = S::kPickupReady; }, false},
      {"a completion entry missing counts as no status",
       [](workflow::Policy&, Rooms& r) { r[R::kBatchPrint].CompletionStatuses.erase("status"); }, true},
      {"dispatch mail off", [](workflow::Policy&, Rooms& r) { r[R::kShipping].MailDefaults.erase("dispatch"); }, false},
      {"mail of a step the preset does not name",
       [](workflow::Policy&, Rooms& r) { r[R::kPickup].MailDefaults["handover"].SendMail = true; }, true},
      {"intake approval is not compared",
       [](workflow::Policy&, Rooms& r) { r[R::kQuickPrint].RequireIntakeApproval = true; }, true},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case, so the changes do not add up.
    workflow::Policy pol = policy;
    Rooms r = rooms;
    c.change(pol, r);
    EXPECT_EQ(p.Matches(pol, r), c.matches) << c.name;
  }
  // No room of the shipping preset lists this document. It has to break the match in each room,
  // whether or not the room offers it, because the comparison goes through all documents.
  for (R room : stations::Rooms()) {
    Rooms r = rooms;
    r[room].Documents[Document::kOrderConfirmation] = true;
    EXPECT_FALSE(p.Matches(policy, r)) << "order-confirmation in " << stations::String(room);
  }
}

TEST_F(Applied, PickupShippingDraftKeepsDispatchTemplates) {
  const MailTemplates chosen{"versand-standard", {{"DHL Express", "versand-express"}}};
  SavedRoomConfig stored;
  // The first member of MailDefault is SendMail. Both steps start with it on, and the second
  // member is also true for dispatch, so the checks below can tell a changed switch from a rebuilt
  // entry.
  stored.MailDefaults = std::map<std::string, MailDefault>{{"dispatch", MailDefault{true, true, chosen}},
                                                           {"complete", MailDefault{true, false, std::nullopt}}};
  // Written straight to the store, past the settings, as if saved earlier. The call returns an
  // error, so false means it worked.
  ASSERT_FALSE(store->SaveRoomConfig(Context(), t, R::kShipping, stored));

  const SavedRoomConfig draft = preset("pickup").RoomDraft(R::kShipping, current(R::kShipping));
  ASSERT_TRUE(draft.MailDefaults);
  // Only SendMail has changed; the second member and the templates come from the stored entry.
  EXPECT_EQ(draft.MailDefaults->at("dispatch"), (MailDefault{false, true, chosen}));
  EXPECT_EQ(draft.MailDefaults->at("complete"), (MailDefault{true, false, std::nullopt})) << "not the preset's step";
  // An empty list that is set, since the preset names this room without statuses. An unset member
  // would fail here.
  EXPECT_EQ(draft.Statuses, std::vector<S>{});
  EXPECT_EQ(draft.CompletionStatuses, (std::map<std::string, S>{{"complete", S::kNone}, {"dispatch", S::kNone}}));

  // Goes through Save as well, to show that the templates survive storing and not only drafting.
  const RoomConfig saved = saveDraft(preset("pickup"), R::kShipping);
  EXPECT_FALSE(saved.MailDefaults.at("dispatch").SendMail);
  EXPECT_EQ(saved.MailDefaults.at("dispatch").Templates, chosen);
  EXPECT_TRUE(saved.Statuses.empty());
}

// Members the preset does not decide must be missing from the draft, not copied into it, so that
// saving falls back on what is stored.
TEST_F(Applied, DraftLeavesUndecidedMembersToTheStore) {
  SavedRoomConfig stored;
  stored.RequireIntakeApproval = false;
  ASSERT_FALSE(store->SaveRoomConfig(Context(), t, R::kQuickPrint, stored));
  // Makes sure that the stored value has reached the effective configuration, as the check after
  // saving relies on it.
  ASSERT_FALSE(current(R::kQuickPrint).RequireIntakeApproval);

  RoomConfig base = current(R::kQuickPrint);
  // Set only on the configuration passed in, not in the store, so the draft can have it only from
  // its current argument.
  base.PluginDocuments = {{"plugin:etiketten/versand", true}};
  const SavedRoomConfig draft = preset("shipping").RoomDraft(R::kQuickPrint, base);
  EXPECT_FALSE(draft.RequireIntakeApproval);
  EXPECT_TRUE(draft.LabelPrint.IsZero());
  EXPECT_FALSE(draft.SkipConfirmation);
  EXPECT_FALSE(draft.MailDefaults) << "the preset names no mail step here";
  EXPECT_EQ(draft.PluginDocuments, base.PluginDocuments);
  // An entry for each document the room offers: true for the three that the shipping preset names
  // for quick print, and an explicit false for the other four.
  EXPECT_EQ(draft.Documents, (std::map<Document, bool>{{Document::kLabel, true},
                                                       {Document::kProtocol, true},
                                                       {Document::kPrescription, false},
                                                       {Document::kInvoice, false},
                                                       {Document::kDHL, true},
                                                       {Document::kOrderConfirmation, false},
                                                       {Document::kOrderDetailsLabel, false}}));

  // The draft said nothing about intake approval, yet the saved room still has the stored false.
  EXPECT_FALSE(saveDraft(preset("shipping"), R::kQuickPrint).RequireIntakeApproval);

  // The same for skip confirmation in another room, with two different values so that swapping
  // them would show.
  SavedRoomConfig pickupStored;
  pickupStored.SkipConfirmation = stations::SkipConfirmation{true, false};
  ASSERT_FALSE(store->SaveRoomConfig(Context(), t, R::kPickup, pickupStored));
  EXPECT_EQ(saveDraft(preset("shipping"), R::kPickup).SkipConfirmation, (stations::SkipConfirmation{true, false}));
}

TEST_F(Applied, UnnamedRoomDraftsAndMatchesAsEmpty) {
  const Preset full = preset("shipping");
  auto [policy, rooms] = apply(full);
  // The settings were applied with the full preset; only this copy forgets the pickup room, so the
  // stored room still has its documents, statuses and completion statuses.
  Preset p = full;
  p.Rooms.erase(R::kPickup);

  // For a room it does not name, the preset still drafts documents and completion statuses, with
  // the documents off and the actions at kNone. Mail stays unset, since no step is named.
  const SavedRoomConfig draft = p.RoomDraft(R::kPickup, rooms[R::kPickup]);
  ASSERT_TRUE(draft.Documents);
  EXPECT_TRUE(std::ranges::none_of(*draft.Documents, [](const auto& d) { return d.second; }));
  EXPECT_EQ(draft.CompletionStatuses, (std::map<std::string, S>{{"handover", S::kNone}, {"prepare", S::kNone}}));
  EXPECT_FALSE(draft.MailDefaults);

  // Not naming a room does not mean ignoring it: the configured pickup room breaks the match, and
  // only an empty configuration restores it.
  EXPECT_FALSE(p.Matches(policy, rooms));
  rooms[R::kPickup] = RoomConfig{};
  EXPECT_TRUE(p.Matches(policy, rooms));
}

}  // namespace
}  // namespace veltrano::workflowpreset
