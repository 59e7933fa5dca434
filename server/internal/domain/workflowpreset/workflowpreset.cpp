/*
 * Builds the two presets in code, compares them with live settings and turns them into what is to
 * be stored. The pickup preset starts as a copy of the shipping one and replaces what differs, so
 * a change to the first reaches the second unless it is replaced there. Matches is the reading
 * side; WorkflowPatch and RoomDraft are the writing side, one for the policy as JSON and one for a
 * single room. Both sides treat a room the preset does not name as an empty one, so they have to
 * change together.
 */
#include "server/internal/domain/workflowpreset/workflowpreset.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "base/json/writer.h"

namespace veltrano::workflowpreset {

namespace {

using D = stations::Document;
using R = stations::Room;
using S = orders::Status;
using Words = std::vector<std::string>;

// std::string_view does not convert to std::string implicitly, so the strings are built through
// the iterator constructor.
Words words(std::initializer_list<std::string_view> list) { return Words(list.begin(), list.end()); }

workflow::Selection selection(Words statuses, Words deliveries) {
  return workflow::Selection{std::move(statuses), std::move(deliveries)};
}

// manufactured stands in both the pickup and the shipping list; the deliveries keep the two apart,
// with pickup and machine in one, shipping and unknown in the other.
Preset shippingPharmacy() {
  Preset p;
  p.Key = "shipping";
  p.OrderInbox = selection(Words(workflow::kOrderInboxStatuses.begin(), workflow::kOrderInboxStatuses.end()),
                           words({"pickup", "machine", "shipping", "unknown"}));
  p.Filling.Statuses = words({"confirmed"});
  p.Filling.Deliveries = words({"pickup", "machine", "shipping", "unknown"});
  p.Filling.Payments =
      workflow::Payments{std::string(workflow::kPaymentAny), std::string(workflow::kPaymentAny),
                         std::string(workflow::kPaymentSettled), std::string(workflow::kPaymentSettled)};
  p.Pickup = selection(words({"manufactured", "pickupready"}), words({"pickup", "machine"}));
  p.Shipping = selection(words({"manufactured"}), words({"shipping", "unknown"}));
  // The braces of a Room hold documents, statuses, completion statuses and mail steps, in that
  // order. A completion of kNone compares and drafts just like a missing entry.
  p.Rooms = {
      {R::kOffice, Room{{D::kLabel, D::kProtocol, D::kPrescription, D::kInvoice}, {S::kInProcess}, {}, {}}},
      {R::kQuickPrint, Room{{D::kLabel, D::kProtocol, D::kDHL},
                            {S::kInProcess, S::kManufactured, S::kPickupReady},
                            {{"status", S::kNone}},
                            {}}},
      {R::kBatchPrint,
       Room{{D::kLabel, D::kProtocol}, {S::kInProcess, S::kManufactured, S::kPickupReady}, {{"status", S::kNone}}, {}}},
      {R::kFilling, Room{{D::kLabel, D::kProtocol}, {S::kManufactured}, {{"finish", S::kManufactured}}, {}}},
      {R::kShipping, Room{{D::kPrescription, D::kInvoice, D::kDHL},
                          {S::kDelivered, S::kComplete},
                          {{"dispatch", S::kDelivered}, {"complete", S::kComplete}},
                          {{"dispatch", true}}}},
      {R::kPickup, Room{{D::kInvoice},
                        {S::kPickupReady, S::kComplete},
                        {{"prepare", S::kPickupReady}, {"handover", S::kComplete}},
                        {}}},
  };
  return p;
}

// Orders of the unknown group move from the shipping list to the pickup list, so each of the four
// groups except shipping still has a work list. Payments are not replaced, so unknown stays
// settled although it is now collected.
Preset pickupPharmacy() {
  Preset p = shippingPharmacy();
  p.Key = "pickup";
  p.Filling.Deliveries = words({"pickup", "machine", "unknown"});
  p.Pickup = selection(words({"manufactured", "pickupready"}), words({"pickup", "machine", "unknown"}));
  p.Shipping = selection(Words{}, Words{});
  p.Rooms[R::kQuickPrint].Documents = {D::kLabel, D::kProtocol};
  // dispatch is named with false rather than left out. Matches and RoomDraft look only at the mail
  // steps a preset names, so without the entry a dispatch mail switched on earlier would stay on
  // and still match.
  p.Rooms[R::kShipping] = Room{{}, {}, {{"dispatch", S::kNone}, {"complete", S::kNone}}, {{"dispatch", false}}};
  return p;
}

std::size_t count(const workflow::List& list) { return list ? list->size() : 0; }

// Same count, and every wanted word in the list; order plays no part.
bool sameWords(const workflow::List& have, const Words& want) {
  // This also guards the dereference below: an absent list counts as 0, so it gets past here only
  // if want is empty, and then the lambda never runs. Equal counts suffice because the presets
  // repeat no word: ["manufactured","manufactured"] has the size of ["manufactured","pickupready"]
  // but lacks the second word.
  if (count(have) != want.size()) return false;
  return std::ranges::all_of(want, [&](const std::string& w) { return std::ranges::find(*have, w) != have->end(); });
}

bool sameSelection(const workflow::Selection& have, const workflow::Selection& want) {
  return sameWords(have.Statuses, want.Statuses.value_or(Words{})) &&
         sameWords(have.Deliveries, want.Deliveries.value_or(Words{}));
}

// Looks up without inserting, as operator[] would, and returns a copy.
template <class V>
V valueOr(const std::map<std::string, V>& m, const std::string& key, V fallback) {
  auto it = m.find(key);
  return it == m.end() ? fallback : it->second;
}

bool lists(const std::vector<D>& documents, D d) { return std::ranges::find(documents, d) != documents.end(); }

bool roomMatches(R room, const Room& want, const stations::RoomConfig& have) {
  // Goes through all documents, not just those the room offers, so one switched on beyond the
  // offer breaks the match. A missing entry counts as off.
  for (D d : stations::Documents()) {
    auto it = have.Documents.find(d);
    const bool on = it != have.Documents.end() && it->second;
    if (on != lists(want.Documents, d)) return false;
  }
  // Count and membership, as in sameWords, so order plays no part.
  if (have.Statuses.size() != want.Statuses.size()) return false;
  for (S s : want.Statuses) {
    if (std::ranges::find(have.Statuses, s) == have.Statuses.end()) return false;
  }
  // Entries for actions the room does not have are ignored.
  for (const std::string& action : stations::CompletionActions(room)) {
    if (valueOr(have.CompletionStatuses, action, S::kNone) != valueOr(want.Completion, action, S::kNone)) return false;
  }
  // Steps the preset does not name may send or not. For the named ones only the switch is
  // compared, not the templates.
  for (const auto& [step, sends] : want.Mail) {
    auto it = have.MailDefaults.find(step);
    const bool haveSends = it != have.MailDefaults.end() && it->second.SendMail;
    if (haveSends != sends) return false;
  }
  return true;
}

// An absent list is written as [] too, so the patch never contains null for a list.
void writeList(json::Writer& w, const workflow::List& list) {
  w.BeginArray();
  if (list) {
    for (const std::string& s : *list) w.String(s);
  }
  w.EndArray();
}

// The explicit conversion picks the overload above; passing list as it is would call this function
// again without end.
void writeList(json::Writer& w, const Words& list) { writeList(w, workflow::List(list)); }

void writeSelection(json::Writer& w, const workflow::Selection& s) {
  w.BeginObject();
  w.Key("statuses");
  writeList(w, s.Statuses);
  w.Key("deliveries");
  writeList(w, s.Deliveries);
  w.EndObject();
}

}  // namespace

std::vector<Preset> All() { return {shippingPharmacy(), pickupPharmacy()}; }

std::optional<Preset> Find(std::string_view key) {
  // The range-for keeps the vector returned by All() alive for the whole loop, and nothing else
  // refers to it, so the match can be moved out.
  for (Preset& p : All()) {
    if (p.Key == key) return std::move(p);
  }
  return std::nullopt;
}

bool Preset::Matches(const workflow::Policy& policy, const std::map<R, stations::RoomConfig>& rooms) const {
  if (!sameSelection(policy.OrderInbox, OrderInbox) || !sameSelection(policy.Pickup, Pickup) ||
      !sameSelection(policy.Shipping, Shipping)) {
    return false;
  }
  // The preset has one status list for filling, and each of the policy's four group lists has to
  // equal it.
  for (const workflow::List& group : policy.Filling.Statuses.Lists()) {
    if (!sameWords(group, Filling.Statuses)) return false;
  }
  if (!sameWords(policy.Filling.Deliveries, Filling.Deliveries)) return false;
  if (policy.Filling.Payments != Filling.Payments) return false;
  // Driven by the known rooms rather than by either map, so a room missing on both sides matches
  // as empty against empty.
  for (R room : stations::Rooms()) {
    auto want = Rooms.find(room);
    auto have = rooms.find(room);
    if (!roomMatches(room, want == Rooms.end() ? Room{} : want->second,
                     have == rooms.end() ? stations::RoomConfig{} : have->second)) {
      return false;
    }
  }
  return true;
}

// Members the preset does not decide, such as overrides, prescription modes and the prescription
// inbox, are left out, so laying the patch over the settings does not touch them. The tests
// compare the bytes, so the order of the calls matters.
std::string Preset::WorkflowPatch() const {
  json::Writer w;
  w.BeginObject();
  w.Key("filling");
  w.BeginObject();
  w.Key("deliveries");
  writeList(w, Filling.Deliveries);
  w.Key("payments");
  w.BeginObject();
  // Pointers into this preset avoid copying the modes; the array does not outlive the call.
  const std::array<std::pair<std::string_view, const std::string*>, 4> payments{{
      {workflow::kGroupPickup, &Filling.Payments.Pickup},
      {workflow::kGroupMachine, &Filling.Payments.Machine},
      {workflow::kGroupShipping, &Filling.Payments.Shipping},
      {workflow::kGroupUnknown, &Filling.Payments.Unknown},
  }};
  for (const auto& [group, mode] : payments) {
    w.Key(group);
    w.String(*mode);
  }
  w.EndObject();
  w.Key("statuses");
  w.BeginObject();
  for (std::string_view group : workflow::kDeliveryGroups) {
    w.Key(group);
    writeList(w, Filling.Statuses);
  }
  w.EndObject();
  w.EndObject();
  w.Key("orderInbox");
  writeSelection(w, OrderInbox);
  w.Key("pickup");
  writeSelection(w, Pickup);
  w.Key("shipping");
  writeSelection(w, Shipping);
  w.EndObject();
  // Checked once at the end instead of after each call; a partly written object is never returned.
  if (w.Failed()) return "";
  return w.Take();
}

stations::SavedRoomConfig Preset::RoomDraft(R room, const stations::RoomConfig& current) const {
  auto named = Rooms.find(room);
  const Room want = named == Rooms.end() ? Room{} : named->second;

  stations::SavedRoomConfig draft;
  std::map<D, bool> documents;
  // Each offered document gets an entry, with false for those the preset does not want, so a
  // document that was on is switched off instead of being left out. One that the preset wants but
  // the room does not offer is dropped.
  for (D d : stations::Documents()) {
    if (stations::OffersDocument(room, d)) documents[d] = lists(want.Documents, d);
  }
  draft.Documents = std::move(documents);
  if (!current.PluginDocuments.empty()) draft.PluginDocuments = current.PluginDocuments;
  // Stays unset for a room the preset does not name. A named room without statuses, such as
  // shipping in the pickup preset, gets an empty list instead, which clears the statuses.
  if (named != Rooms.end()) draft.Statuses = want.Statuses;

  std::map<std::string, S> completion;
  for (const std::string& action : stations::CompletionActions(room)) {
    completion[action] = valueOr(want.Completion, action, S::kNone);
  }
  draft.CompletionStatuses = std::move(completion);

  if (!want.Mail.empty()) {
    // Starts from the current steps and changes only SendMail, so chosen templates and the steps
    // the preset does not name are carried along. A named step that has no entry yet is created by
    // mail[step].
    std::map<std::string, stations::MailDefault> mail = current.MailDefaults;
    for (const auto& [step, sends] : want.Mail) mail[step].SendMail = sends;
    draft.MailDefaults = std::move(mail);
  }
  return draft;
}

}  // namespace veltrano::workflowpreset
