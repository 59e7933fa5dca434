/*
 * Answers questions about a station's room from one constant table that is built once at start-up.
 * The public queries and the detail functions reach a row through one shared lookup, then return a
 * field, derive a list from it or test it. Some yes/no queries compare the room directly instead
 * of reading the table, so adding a room means going through those functions as well as adding a
 * row. Nothing writes to the table after it is built, and lists leave as copies.
 */
#include <algorithm>
#include <array>

#include "server/internal/domain/stations/room_profile.h"
#include "server/internal/domain/stations/stations.h"

namespace veltrano::stations {
namespace {

using orders::Status;
using S = Status;

struct Profile {
  // An empty inbox also marks a room that handles no orders; HandlesOrders tests nothing else.
  std::vector<Status> inbox;
  // TargetStatus turns kNone into nullopt, as happens for the office and the two print rooms.
  Status target = Status::kNone;
  std::vector<Document> defaultDocs;
  std::vector<Status> offeredStatuses;
  std::vector<Status> defaultStatuses;
  std::vector<detail::CompletionDefault> completion;
  std::vector<detail::MailStep> mailSteps;
  std::vector<std::string> retiredKeys;
};

// Both flags stay false, so MailStepChoosesTemplate and MailStepByDelivery answer true for a step
// built here.
detail::MailStep mailOff(std::string step) { return {std::move(step), MailDefault{}, false, false}; }

// Both offer lists must stay above kProfiles. Globals of one source file are initialised from top
// to bottom, and the table copies these lists while it is being built; placed below it, they would
// not be constructed yet.
const std::vector<Status> kFullOffer = {S::kInProcess, S::kManufactured, S::kPickupReady, S::kDelivered, S::kComplete};
const std::vector<Status> kHandOutOffer = {S::kPickupReady, S::kDelivered, S::kComplete};

// Index = room value; entry 0 is the empty profile of "no room".
const std::array<Profile, 7> kProfiles = [] {
  // Seven rows cover the values 0 to 6. Row 0 is never filled, so its lists stay empty and its
  // target stays kNone. A room with value 7 would need a larger array, and the upper bound in
  // isRoom would have to move too.
  std::array<Profile, 7> p;
  Profile& office = p[static_cast<int>(Room::kOffice)];
  office.inbox = {S::kNew,        S::kConfirmed, S::kInProcess,      S::kManufactured,      S::kPickupReady,
                  S::kDelivered,  S::kCanceled,  S::kOnHoldFeedback, S::kOnHoldDocFeedback, S::kOnHoldMissingGoods,
                  S::kOnHoldOther};
  office.defaultDocs = {Document::kLabel, Document::kProtocol, Document::kPrescription, Document::kInvoice};
  office.offeredStatuses = kFullOffer;
  office.defaultStatuses = {S::kInProcess};
  // The two trailing flags are prescription, then anyStatus. MailSteps reports the steps in the
  // order written here.
  office.mailSteps = {{"status", MailDefault{}, false, true},
                      mailOff("cancel"),
                      {"prescription-accept", MailDefault{true, true, std::nullopt}, true, false},
                      {"prescription-reject", MailDefault{}, true, false}};

  for (Room r : {Room::kQuickPrint, Room::kBatchPrint}) {
    Profile& print = p[static_cast<int>(r)];
    print.offeredStatuses = kFullOffer;
    print.defaultStatuses = {S::kInProcess, S::kManufactured, S::kPickupReady};
    // With kNone, completing the action changes no status by default, and the empty target list
    // admits each of the five offered ones.
    print.completion = {{"status", S::kNone, {}}};
    print.mailSteps = {mailOff("status")};
  }
  p[static_cast<int>(Room::kQuickPrint)].defaultDocs = {Document::kLabel, Document::kProtocol, Document::kDHL};
  p[static_cast<int>(Room::kBatchPrint)].defaultDocs = {Document::kLabel, Document::kProtocol};

  Profile& filling = p[static_cast<int>(Room::kFilling)];
  filling.inbox = {S::kConfirmed};
  filling.target = S::kManufactured;
  filling.defaultDocs = {Document::kLabel, Document::kProtocol};
  filling.offeredStatuses = kFullOffer;
  filling.defaultStatuses = {S::kManufactured};
  filling.completion = {{"finish", S::kManufactured, {}}};
  filling.mailSteps = {mailOff("finish")};

  Profile& shipping = p[static_cast<int>(Room::kShipping)];
  shipping.inbox = {S::kManufactured};
  shipping.target = S::kPickupReady;
  shipping.defaultDocs = {Document::kPrescription, Document::kInvoice, Document::kDHL};
  shipping.offeredStatuses = kHandOutOffer;
  shipping.defaultStatuses = {S::kDelivered, S::kComplete};
  // Each action is bound to one target: dispatch yields just kDelivered, although the room offers
  // three statuses.
  shipping.completion = {{"dispatch", S::kDelivered, {S::kDelivered}}, {"complete", S::kComplete, {S::kComplete}}};
  shipping.mailSteps = {mailOff("dispatch"), mailOff("complete")};
  // The completion list has no "finish", so CompletionTargets answers nullopt for it in this room.
  shipping.retiredKeys = {"finish"};

  Profile& pickup = p[static_cast<int>(Room::kPickup)];
  pickup.inbox = {S::kManufactured, S::kPickupReady};
  pickup.target = S::kPickupReady;
  pickup.defaultDocs = {Document::kInvoice};
  pickup.offeredStatuses = kHandOutOffer;
  pickup.defaultStatuses = {S::kPickupReady, S::kComplete};
  pickup.completion = {{"prepare", S::kPickupReady, {}}, {"handover", S::kComplete, {}}};
  pickup.mailSteps = {mailOff("prepare"), mailOff("handover")};
  return p;
}();

// The reference points into the constant table, which is why findStep can hand out a pointer to a
// step. A value outside 0 to 6, such as 7, gets row 0 and therefore empty answers.
const Profile& profile(Room r) {
  const auto v = static_cast<std::size_t>(r);
  return v < kProfiles.size() ? kProfiles[v] : kProfiles[0];
}

bool contains(const std::vector<Status>& list, Status s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

const detail::MailStep* findStep(Room r, std::string_view step) {
  for (const auto& m : profile(r).mailSteps) {
    if (m.step == step) return &m;
  }
  return nullptr;
}

bool isRoom(Room r) { return r >= Room::kOffice && r <= Room::kPickup; }

// String returns an empty name for numbers that are no document, such as 0 and 6, so gaps in the
// numbering are refused without a second list.
bool isDocument(Document d) { return !String(d).empty(); }

}  // namespace

std::vector<Status> InboxStatuses(Room r) { return profile(r).inbox; }

bool HandlesOrders(Room r) { return !profile(r).inbox.empty(); }

std::optional<Status> TargetStatus(Room r) {
  const Status t = profile(r).target;
  if (t == Status::kNone) return std::nullopt;
  return t;
}

// The answer does not depend on which room it is: a document missing from defaultDocs is still
// offered.
bool OffersDocument(Room r, Document d) { return isRoom(r) && isDocument(d); }

bool OffersStatus(Room r, Status s) { return contains(profile(r).offeredStatuses, s); }

bool OffersIntakeApproval(Room r) { return r == Room::kQuickPrint || r == Room::kBatchPrint; }

std::vector<std::string> CompletionActions(Room r) {
  std::vector<std::string> out;
  for (const auto& c : profile(r).completion) out.push_back(c.action);
  return out;
}

// Walks AllStatuses, so the result follows that order and not the order in the table. A status
// must be offered by the room and, if the action lists targets, be among them. An unknown action
// gives nullopt, which differs from an empty list. The action name is compared exactly, including
// case.
std::optional<std::vector<Status>> CompletionTargets(Room r, std::string_view action) {
  const Profile& p = profile(r);
  for (const auto& c : p.completion) {
    if (c.action != action) continue;
    std::vector<Status> out;
    for (Status s : orders::AllStatuses()) {
      if (contains(p.offeredStatuses, s) && (c.targets.empty() || contains(c.targets, s))) out.push_back(s);
    }
    return out;
  }
  return std::nullopt;
}

std::vector<std::string> MailSteps(Room r) {
  std::vector<std::string> out;
  for (const auto& m : profile(r).mailSteps) out.push_back(m.step);
  return out;
}

// False for a step the room lacks, and for the office's "status", which covers many changes at
// once. The print rooms' "status" has no such flag and gives true.
bool MailStepChoosesTemplate(Room r, std::string_view step) {
  const detail::MailStep* m = findStep(r, step);
  return m != nullptr && !m->anyStatus;
}

// Narrower than MailStepChoosesTemplate: prescription steps choose a template too, but not by
// delivery.
bool MailStepByDelivery(Room r, std::string_view step) {
  const detail::MailStep* m = findStep(r, step);
  return m != nullptr && !m->anyStatus && !m->prescription;
}

bool OffersLabelPrint(Room r) { return r == Room::kFilling; }

bool OffersPluginDocuments(Room r) { return isRoom(r); }

bool OffersSkipConfirmation(Room r) { return r == Room::kOffice || r == Room::kShipping || r == Room::kPickup; }

bool OffersBulkSkipConfirmation(Room r) { return r == Room::kOffice; }

namespace detail {

std::vector<Document> DefaultDocuments(Room r) { return profile(r).defaultDocs; }
std::vector<Status> OfferedStatuses(Room r) { return profile(r).offeredStatuses; }
std::vector<Status> DefaultStatuses(Room r) { return profile(r).defaultStatuses; }
std::vector<CompletionDefault> Completion(Room r) { return profile(r).completion; }
std::vector<MailStep> RoomMailSteps(Room r) { return profile(r).mailSteps; }
std::vector<std::string> RetiredKeys(Room r) { return profile(r).retiredKeys; }

}  // namespace detail

}  // namespace veltrano::stations
