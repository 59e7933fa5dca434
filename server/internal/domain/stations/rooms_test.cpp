/*
 * Pins down the closed vocabularies and the complete profile of each room. Most tests are tables
 * of cases: each row holds the input and the expected answers, and one loop runs the queries
 * against it. Expected status lists are often written as number ranges, so these tests also fix
 * the numeric values of the statuses, not only their names. Values that are no room go through the
 * same queries and must give empty or false answers.
 */
#include <gtest/gtest.h>

#include "server/internal/domain/stations/room_profile.h"
#include "server/internal/domain/stations/stations.h"

namespace veltrano::stations {
namespace {

using orders::Status;
using Statuses = std::vector<Status>;
using Names = std::vector<std::string>;

// Both ends are included: range(5, 7) gives kPickupReady, kDelivered and kComplete. The cast
// checks nothing, so numbers without a status can be produced on purpose.
std::vector<Status> range(int from, int to) {
  Statuses out;
  for (int v = from; v <= to; ++v) out.push_back(static_cast<Status>(v));
  return out;
}

TEST(Vocabulary, NamesAndParsersRoundTrip) {
  const Names rooms = {"office", "quick-print", "batch-print", "filling", "shipping", "pickup"};
  // The size must match before the loop indexes Rooms(), hence an assertion that stops the test.
  ASSERT_EQ(Rooms().size(), rooms.size());
  for (std::size_t i = 0; i < rooms.size(); ++i) {
    // Room numbers start at 1 and have no gaps, because 0 is kNone. The profile table uses the
    // number as its index.
    EXPECT_EQ(static_cast<int>(Rooms()[i]), static_cast<int>(i) + 1);
    EXPECT_EQ(String(Rooms()[i]), rooms[i]);
    EXPECT_EQ(ParseRoom(rooms[i]).value(), Rooms()[i]);
  }
  Names docs;
  for (Document d : Documents()) {
    docs.push_back(String(d));
    EXPECT_EQ(ParseDocument(String(d)).value(), d);
  }
  // This is the order of Documents(), which is not numeric order: "order-details-label" comes
  // second but has the value 8.
  EXPECT_EQ(docs, (Names{"label", "order-details-label", "protocol", "prescription", "invoice", "order-confirmation",
                         "dhl"}));
  // These numbers are fixed separately from the names, so that reordering the enum shows up here.
  EXPECT_EQ(static_cast<int>(ParseDocument("dhl").value()), 5);
  EXPECT_EQ(static_cast<int>(ParseDocument("order-details-label").value()), 8);
  // Channels parse from German words. The English "pickup" is refused, as the next test shows.
  EXPECT_EQ(ParseChannel("unbekannt").value(), Channel::kUnknown);
  EXPECT_EQ(ParseChannel("abholung").value(), Channel::kPickup);
  EXPECT_EQ(ParseChannel("versand").value(), Channel::kShipping);
  // Numbers outside a vocabulary give an empty name instead of failing. OffersDocument relies on
  // this to refuse document 6.
  EXPECT_EQ(String(Room::kNone), "");
  EXPECT_EQ(String(static_cast<Room>(7)), "");
  EXPECT_EQ(String(static_cast<Document>(6)), "");
  EXPECT_EQ(String(static_cast<Channel>(3)), "");
}

TEST(Vocabulary, ParseFailuresWrapTheSentinel) {
  struct Case {
    Error err;
    std::string text;
  };
  // Matching is exact: "Office" and "DHL" fail on case alone, and empty text is refused too. The
  // message names the kind of value and quotes the input.
  const Case cases[] = {
      {ParseRoom("Office").error(), "stations: value outside the closed vocabulary: room \"Office\""},
      {ParseRoom("").error(), "stations: value outside the closed vocabulary: room \"\""},
      {ParseDocument("").error(), "stations: value outside the closed vocabulary: document \"\""},
      {ParseDocument("DHL").error(), "stations: value outside the closed vocabulary: document \"DHL\""},
      {ParseChannel("pickup").error(), "stations: value outside the closed vocabulary: channel \"pickup\""},
  };
  for (const auto& c : cases) {
    // The sentinel has to be found inside the wrapped error, so callers can test for it without
    // comparing texts.
    EXPECT_TRUE(errors::Is(c.err, kErrOutsideVocabulary)) << c.text;
    EXPECT_EQ(c.err.Text(), c.text);
  }
}

TEST(Vocabulary, LabelPrintMoments) {
  for (const char* m : {"off", "after", "before", "per-item"}) EXPECT_EQ(ParseLabelPrint(m).value().String(), m);
  // An empty moment is refused as well; it does not stand for "off".
  for (const char* bad : {"", "Per-Item", "per item"}) {
    auto lp = ParseLabelPrint(bad);
    ASSERT_FALSE(lp) << bad;
    // A bad print moment is a separate kind of error and must not match the vocabulary sentinel.
    EXPECT_FALSE(errors::Is(lp.error(), kErrOutsideVocabulary));
  }
  EXPECT_EQ(ParseLabelPrint("Per-Item").error().Text(), "stations: unknown label print moment \"Per-Item\"");
}

// Every query of every room, and of two values that are no room.
TEST(RoomProfile, EveryQueryOfEveryRoom) {
  // One row holds the expected answer to each query for one room. HandlesOrders has no column
  // because it follows from the inbox.
  struct Case {
    Room room;
    Statuses inbox;
    std::optional<Status> target;
    Statuses offered;
    Names actions;
    Names mailSteps;
    bool intakeApproval, labelPrint, pluginDocs, skip, bulkSkip;
  };
  // Gives 1 to 6 and 8 to 12. The number left out is 7, kComplete: finished orders do not show in
  // the office inbox. The order counts too, since the lists are compared element by element.
  Statuses officeInbox = range(1, 6);
  for (Status s : range(8, 12)) officeInbox.push_back(s);
  const Case cases[] = {
      {Room::kOffice,
       officeInbox,
       std::nullopt,
       range(3, 7),
       {},
       {"status", "cancel", "prescription-accept", "prescription-reject"},
       false,
       false,
       true,
       true,
       true},
      {Room::kQuickPrint, {}, std::nullopt, range(3, 7), {"status"}, {"status"}, true, false, true, false, false},
      {Room::kBatchPrint, {}, std::nullopt, range(3, 7), {"status"}, {"status"}, true, false, true, false, false},
      {Room::kFilling,
       {Status::kConfirmed},
       Status::kManufactured,
       range(3, 7),
       {"finish"},
       {"finish"},
       false,
       true,
       true,
       false,
       false},
      {Room::kShipping,
       {Status::kManufactured},
       Status::kPickupReady,
       range(5, 7),
       {"dispatch", "complete"},
       {"dispatch", "complete"},
       false,
       false,
       true,
       true,
       false},
      {Room::kPickup,
       {Status::kManufactured, Status::kPickupReady},
       Status::kPickupReady,
       range(5, 7),
       {"prepare", "handover"},
       {"prepare", "handover"},
       false,
       false,
       true,
       true,
       false},
      {Room::kNone, {}, std::nullopt, {}, {}, {}, false, false, false, false, false},
      {static_cast<Room>(7), {}, std::nullopt, {}, {}, {}, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // Traces the number and not the name, because kNone and 7 both have an empty name and could
    // not be told apart in a failure.
    SCOPED_TRACE(static_cast<int>(c.room));
    EXPECT_EQ(InboxStatuses(c.room), c.inbox);
    EXPECT_EQ(HandlesOrders(c.room), !c.inbox.empty());
    EXPECT_EQ(TargetStatus(c.room), c.target);
    Statuses offered;
    // Probes 0 to 13, one number beyond each end of the statuses 1 to 12, so an offer that reaches
    // too far is caught. The collected list comes out in numeric order whatever the order in the
    // table.
    for (Status s : range(0, 13)) {
      if (OffersStatus(c.room, s)) offered.push_back(s);
    }
    EXPECT_EQ(offered, c.offered);
    EXPECT_EQ(CompletionActions(c.room), c.actions);
    EXPECT_EQ(MailSteps(c.room), c.mailSteps);
    EXPECT_EQ(OffersIntakeApproval(c.room), c.intakeApproval);
    EXPECT_EQ(OffersLabelPrint(c.room), c.labelPrint);
    EXPECT_EQ(OffersPluginDocuments(c.room), c.pluginDocs);
    EXPECT_EQ(OffersSkipConfirmation(c.room), c.skip);
    EXPECT_EQ(OffersBulkSkipConfirmation(c.room), c.bulkSkip);
    // The pluginDocs column serves here as well, because both answers depend only on whether the
    // value is a real room.
    for (Document d : Documents()) EXPECT_EQ(OffersDocument(c.room, d), c.pluginDocs) << String(d);
    // 6 is a gap between existing document numbers and 0 lies below them; neither may be offered,
    // even by a real room.
    EXPECT_FALSE(OffersDocument(c.room, static_cast<Document>(6)));
    EXPECT_FALSE(OffersDocument(c.room, static_cast<Document>(0)));
  }
}

// Separates an action with its own target list from one that takes whatever the room offers, and
// both from an action the room does not have, where the result is nullopt.
TEST(RoomProfile, CompletionTargetsOfEachAction) {
  struct Case {
    Room room;
    std::string action;
    std::optional<Statuses> targets;
  };
  // Filling's "finish" defaults to kManufactured yet allows 3 to 7, since a default status does
  // not limit the targets. Shipping's "dispatch" is limited to one status.
  const Case cases[] = {
      {Room::kQuickPrint, "status", range(3, 7)},
      {Room::kBatchPrint, "status", range(3, 7)},
      {Room::kFilling, "finish", range(3, 7)},
      {Room::kShipping, "dispatch", Statuses{Status::kDelivered}},
      {Room::kShipping, "complete", Statuses{Status::kComplete}},
      {Room::kPickup, "prepare", range(5, 7)},
      {Room::kPickup, "handover", range(5, 7)},
      {Room::kShipping, "finish", std::nullopt},  // only a retired key there
      {Room::kOffice, "status", std::nullopt},
      {Room::kFilling, "Finish", std::nullopt},
      {static_cast<Room>(7), "status", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompletionTargets(c.room, c.action), c.targets) << String(c.room) << " " << c.action;
  }
}

TEST(RoomProfile, MailStepTemplates) {
  struct Case {
    Room room;
    std::string step;
    bool chooses, byDelivery;
  };
  // The same step name can answer differently by room: "status" chooses no template in the office
  // but does in the print rooms. Steps a room lacks, such as "cancel" in filling, give false
  // twice.
  const Case cases[] = {
      {Room::kOffice, "status", false, false},
      {Room::kOffice, "cancel", true, true},
      {Room::kOffice, "prescription-accept", true, false},
      {Room::kOffice, "prescription-reject", true, false},
      {Room::kQuickPrint, "status", true, true},
      {Room::kBatchPrint, "status", true, true},
      {Room::kShipping, "dispatch", true, true},
      {Room::kShipping, "finish", false, false},
      {Room::kFilling, "cancel", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MailStepChoosesTemplate(c.room, c.step), c.chooses) << String(c.room) << " " << c.step;
    EXPECT_EQ(MailStepByDelivery(c.room, c.step), c.byDelivery) << String(c.room) << " " << c.step;
  }
}

TEST(RoomProfile, DefaultsOfTheRoomConfiguration) {
  using D = Document;
  EXPECT_EQ(detail::DefaultDocuments(Room::kOffice),
            (std::vector<D>{D::kLabel, D::kProtocol, D::kPrescription, D::kInvoice}));
  EXPECT_EQ(detail::DefaultDocuments(Room::kQuickPrint), (std::vector<D>{D::kLabel, D::kProtocol, D::kDHL}));
  EXPECT_EQ(detail::DefaultDocuments(Room::kShipping), (std::vector<D>{D::kPrescription, D::kInvoice, D::kDHL}));
  EXPECT_EQ(detail::DefaultDocuments(Room::kPickup), (std::vector<D>{D::kInvoice}));
  EXPECT_EQ(detail::DefaultStatuses(Room::kOffice), (Statuses{Status::kInProcess}));
  // The range 3 to 5 stands for kInProcess, kManufactured and kPickupReady.
  EXPECT_EQ(detail::DefaultStatuses(Room::kBatchPrint), range(3, 5));
  EXPECT_EQ(detail::DefaultStatuses(Room::kFilling), (Statuses{Status::kManufactured}));
  EXPECT_EQ(detail::DefaultStatuses(Room::kShipping), (Statuses{Status::kDelivered, Status::kComplete}));
  EXPECT_EQ(detail::DefaultStatuses(Room::kPickup), (Statuses{Status::kPickupReady, Status::kComplete}));
  // A retired key is reported only for the room that once used it; "finish" is still a live action
  // in filling.
  EXPECT_EQ(detail::RetiredKeys(Room::kShipping), (Names{"finish"}));
  EXPECT_TRUE(detail::RetiredKeys(Room::kFilling).empty());

  const auto office = detail::RoomMailSteps(Room::kOffice);
  // Stops here if the size differs, because the checks below index up to element 3.
  ASSERT_EQ(office.size(), 4U);
  EXPECT_TRUE(office[0].anyStatus);
  // Accepting a prescription is the one office step whose default is not empty; rejecting one
  // keeps the empty default.
  EXPECT_EQ(office[2].value, (MailDefault{true, true, std::nullopt}));
  EXPECT_TRUE(office[2].prescription);
  EXPECT_EQ(office[3].value, MailDefault{});
  for (Room r : Rooms()) {
    for (const auto& step : detail::RoomMailSteps(r)) {
      // No step in any room presets templates. Outside the office, both flags and mail sending
      // must be off as well.
      EXPECT_FALSE(step.value.Templates.has_value());
      if (r != Room::kOffice) {
        EXPECT_FALSE(step.anyStatus || step.prescription || step.value.SendMail);
      }
    }
  }
  const auto shipping = detail::Completion(Room::kShipping);
  ASSERT_EQ(shipping.size(), 2U);
  EXPECT_EQ(shipping[0].status, Status::kDelivered);
  EXPECT_EQ(detail::Completion(Room::kFilling)[0].status, Status::kManufactured);
  // kNone is the default for the print rooms' action: completing it changes no status by itself.
  EXPECT_EQ(detail::Completion(Room::kQuickPrint)[0].status, Status::kNone);
}

// Empties or shortens the returned lists and then asks again. If a query handed out the shared
// list itself, the second call would show the damage.
TEST(RoomProfile, QueriesHandOutCopies) {
  auto inbox = InboxStatuses(Room::kPickup);
  inbox.clear();
  auto docs = Documents();
  docs.pop_back();
  EXPECT_EQ(InboxStatuses(Room::kPickup).size(), 2U);
  EXPECT_EQ(Documents().size(), 7U);
}

TEST(RoomError, Messages) {
  RoomError e;
  e.Code = std::string(kCodeRoomHasNoInbox);
  e.Room = Room::kQuickPrint;
  EXPECT_EQ(veltrano::Error(e).Text(), "room \"quick-print\" has no order inbox");
  // The concrete type must still be reachable after conversion to the general Error, so that
  // callers can read the code and the room.
  EXPECT_NE(errors::As<RoomError>(veltrano::Error(e)), nullptr);
}

}  // namespace
}  // namespace veltrano::stations
