/*
 * Supplies the built-in policy, maps the policy types to JSON and works out in which statuses an
 * order may be filled. Decoding a GroupStatuses goes through from_json, which turns the older
 * array form into the object form before the fields are read. For an order, an override found by
 * DeliveryKey comes before the list of its DeliveryGroup. The union of fillable statuses reads the
 * same lists without regard to an order.
 */
#include "server/internal/domain/workflow/policy.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"
#include "server/internal/domain/workflow/lists.h"

namespace veltrano::workflow {

namespace {

// Copies the views into strings the policy owns, in the order of the vocabulary.
template <std::size_t N>
std::vector<std::string> Words(const std::array<std::string_view, N>& words) {
  return {words.begin(), words.end()};
}

}  // namespace

// The names must match those Merge reads, because it refuses unknown members and a written policy
// has to read back.
void Selection::JsonFields(json::Fields<Selection>& f) {
  f.Field("statuses", &Selection::Statuses);
  f.Field("deliveries", &Selection::Deliveries);
}

void PrescriptionSelection::JsonFields(json::Fields<PrescriptionSelection>& f) {
  f.Field("statuses", &PrescriptionSelection::Statuses);
  f.Field("actions", &PrescriptionSelection::Actions);
}

void GroupStatuses::JsonFields(json::Fields<GroupStatuses>& f) {
  f.Field("pickup", &GroupStatuses::Pickup);
  f.Field("machine", &GroupStatuses::Machine);
  f.Field("shipping", &GroupStatuses::Shipping);
  f.Field("unknown", &GroupStatuses::Unknown);
}

// Gives a copy. Policy::fillingStatuses makes the same choice by reference, so a new group has to
// be added in both.
List GroupStatuses::For(std::string_view group) const {
  if (group == kGroupPickup) return Pickup;
  if (group == kGroupMachine) return Machine;
  if (group == kGroupShipping) return Shipping;
  return Unknown;
}

// The order is that of kDeliveryGroups, so an index into one fits the other.
std::array<List, 4> GroupStatuses::Lists() const { return {Pickup, Machine, Shipping, Unknown}; }

namespace {

// The object form under GroupStatuses' own name, decoded by the generic record rules (a missing member
// keeps its value); GroupStatuses itself decodes through the upgrade first.
struct groupObject {
  List pickup, machine, shipping, unknown;

  static void JsonFields(json::Fields<groupObject>& f) {
    f.Name("GroupStatuses");
    f.Field("pickup", &groupObject::pickup);
    f.Field("machine", &groupObject::machine);
    f.Field("shipping", &groupObject::shipping);
    f.Field("unknown", &groupObject::unknown);
  }
};

}  // namespace

// Reads either form into a scratch object and assigns out at the end, so a failed decode leaves
// out as it was. Null counts as success and changes nothing.
Error from_json(const json::Value& j, GroupStatuses& out, json::Decoder& d) {
  if (j.IsNull()) return Error();
  // Starting from the current values is what lets a missing member keep its list.
  groupObject read{out.Pickup, out.Machine, out.Shipping, out.Unknown};
  Error err;
  // For anything but an array both texts stay empty and compare equal, which sends the value to
  // the plain decode. ["new"] comes back as an object, differs from its raw text and is parsed
  // again; [1] comes back unchanged and fails in the decoder.
  std::string raw = j.IsArray() ? d.RawText(j) : std::string();
  std::string upgraded = j.IsArray() ? UpgradeStatusesJSON(raw) : std::string();
  if (upgraded == raw) {
    // An object, or an older list that is not a list of strings: the decoder names the type it expected.
    err = d.Decode(j, read);
  } else {
    auto v = json::Parse(upgraded);
    if (!v) return v.error();
    err = d.Decode(*v, read);
  }
  if (err) return err;
  out = {std::move(read.pickup), std::move(read.machine), std::move(read.shipping), std::move(read.unknown)};
  return Error();
}

void Payments::JsonFields(json::Fields<Payments>& f) {
  f.Field("pickup", &Payments::Pickup);
  f.Field("machine", &Payments::Machine);
  f.Field("shipping", &Payments::Shipping);
  f.Field("unknown", &Payments::Unknown);
}

void Prescriptions::JsonFields(json::Fields<Prescriptions>& f) {
  f.Field("pickup", &Prescriptions::Pickup);
  f.Field("machine", &Prescriptions::Machine);
  f.Field("shipping", &Prescriptions::Shipping);
  f.Field("unknown", &Prescriptions::Unknown);
}

void DeliveryStatuses::JsonFields(json::Fields<DeliveryStatuses>& f) {
  f.Field("delivery", &DeliveryStatuses::Delivery);
  f.Field("statuses", &DeliveryStatuses::Statuses);
}

void DeliveryPayment::JsonFields(json::Fields<DeliveryPayment>& f) {
  f.Field("delivery", &DeliveryPayment::Delivery);
  f.Field("payment", &DeliveryPayment::Payment);
}

void DeliveryPrescription::JsonFields(json::Fields<DeliveryPrescription>& f) {
  f.Field("delivery", &DeliveryPrescription::Delivery);
  f.Field("prescription", &DeliveryPrescription::Prescription);
}

void FillingSelection::JsonFields(json::Fields<FillingSelection>& f) {
  f.Field("statuses", &FillingSelection::Statuses);
  f.Field("statusOverrides", &FillingSelection::StatusOverrides);
  f.Field("deliveries", &FillingSelection::Deliveries);
  f.Field("payments", &FillingSelection::Payments);
  f.Field("paymentOverrides", &FillingSelection::PaymentOverrides);
  f.Field("prescriptions", &FillingSelection::Prescriptions);
  f.Field("prescriptionOverrides", &FillingSelection::PrescriptionOverrides);
}

void Policy::JsonFields(json::Fields<Policy>& f) {
  f.Field("orderInbox", &Policy::OrderInbox);
  f.Field("prescriptionInbox", &Policy::PrescriptionInbox);
  f.Field("filling", &Policy::Filling);
  f.Field("pickup", &Policy::Pickup);
  f.Field("shipping", &Policy::Shipping);
}

// The braces fill members by position, so reordering fields in the structs would silently change
// these values.
Policy Defaults() {
  Policy p;
  p.OrderInbox = {Words(kOrderInboxStatuses), Words(kDeliveryGroups)};
  p.PrescriptionInbox = {Words(kPrescriptionInboxStatuses), Words(kPrescriptionActions)};
  const std::vector<std::string> confirmed = {"confirmed"};
  p.Filling.Statuses = {confirmed, confirmed, confirmed, confirmed};
  // A present, empty list is written as [], which Merge accepts; an absent one would be written as
  // null, which it refuses.
  p.Filling.StatusOverrides.emplace();
  p.Filling.Deliveries = Words(kDeliveryGroups);
  // In group order: pickup and machine take any payment, shipping and unknown need a settled one.
  p.Filling.Payments = {std::string(kPaymentAny), std::string(kPaymentAny), std::string(kPaymentSettled),
                        std::string(kPaymentSettled)};
  p.Filling.PaymentOverrides.emplace();
  const std::string required(kPrescriptionRequired);
  p.Filling.Prescriptions = {required, required, required, required};
  p.Filling.PrescriptionOverrides.emplace();
  // Pickup and shipping divide the four groups between them without overlap, though both show
  // "manufactured".
  p.Pickup = {std::vector<std::string>{"manufactured", "pickupready"},
              std::vector<std::string>{std::string(kGroupPickup), std::string(kGroupMachine)}};
  p.Shipping = {std::vector<std::string>{"manufactured"},
                std::vector<std::string>{std::string(kGroupShipping), std::string(kGroupUnknown)}};
  return p;
}

std::string_view DeliveryGroup(const Facts& facts) {
  // The machine test comes first, so a delivery type of "Machine" wins over a channel of
  // "shipping". The type is compared without regard to case, the channel exactly.
  if (text::EqualFold(facts.DeliveryType, "MACHINE")) return kGroupMachine;
  if (facts.Channel == kGroupPickup) return kGroupPickup;
  if (facts.Channel == kGroupShipping) return kGroupShipping;
  return kGroupUnknown;
}

// Turns " DHL " into "dhl". An empty result means refusal, so callers need no separate error.
std::string DeliveryKey(std::string_view s) {
  if (s.size() > kMaxDeliveryKeyBytes || !text::ValidUTF8(s)) return "";
  // Control characters are looked for before trimming, so "DHL\n" is refused instead of becoming
  // "dhl".
  for (std::size_t i = 0; i < s.size();) {
    text::DecodedRune r = text::DecodeRune(s, i);
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) return "";
    i += static_cast<std::size_t>(r.size);
  }
  // Lower-casing can lengthen a text, so the bound is checked again.
  std::string key = text::ToLower(text::TrimSpace(s));
  if (key.empty() || key.size() > kMaxDeliveryKeyBytes) return "";
  return key;
}

// Each way out that doesn't upgrade returns the input bytes, because from_json detects an upgrade
// by comparing the two texts.
std::string UpgradeStatusesJSON(std::string_view bytes) {
  std::string_view trimmed = text::TrimSpace(bytes);
  if (trimmed.empty() || trimmed.front() != '[') return std::string(bytes);
  std::vector<std::string> list;
  // Unmarshal returns an error, so the branch is taken when the array isn't a list of strings.
  if (json::Unmarshal(bytes, list)) return std::string(bytes);
  GroupStatuses g{list, list, list, list};
  auto out = json::Marshal(g);
  if (!out) return std::string(bytes);
  return std::move(*out);
}

List Policy::FillingStatuses(const Facts& facts) const { return fillingStatuses(facts); }

// The reference points into this policy and is good only while the policy lives unchanged; the
// public FillingStatuses hands out a copy.
const List& Policy::fillingStatuses(const Facts& facts) const {
  // A matching override replaces the group's list outright, even when its own list is empty or
  // absent.
  if (const DeliveryStatuses* o = detail::FirstOverride(Filling.StatusOverrides, DeliveryKey(facts.DeliveryType))) {
    return o->Statuses;
  }
  const GroupStatuses& g = Filling.Statuses;
  std::string_view group = DeliveryGroup(facts);
  if (group == kGroupPickup) return g.Pickup;
  if (group == kGroupMachine) return g.Machine;
  if (group == kGroupShipping) return g.Shipping;
  return g.Unknown;
}

std::vector<std::string> Policy::FillingStatusUnion() const {
  // The views borrow the policy's strings, which is enough because the result below is built from
  // copies.
  std::unordered_set<std::string_view> seen;
  auto collect = [&seen](const List& list) {
    if (list) seen.insert(list->begin(), list->end());
  };
  const GroupStatuses& g = Filling.Statuses;
  for (const List* l : {&g.Pickup, &g.Machine, &g.Shipping, &g.Unknown}) collect(*l);
  if (Filling.StatusOverrides) {
    for (const DeliveryStatuses& o : *Filling.StatusOverrides) collect(o.Statuses);
  }
  std::vector<std::string> out;
  // Walking the vocabulary gives canonical order, drops duplicates and leaves out other words:
  // "confirmed", "new" and "manufactured" collected give "new", "confirmed".
  for (std::string_view s : kFillableStatuses) {
    if (seen.contains(s)) out.emplace_back(s);
  }
  return out;
}

}  // namespace veltrano::workflow
