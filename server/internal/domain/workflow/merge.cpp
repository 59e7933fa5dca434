#include "server/internal/domain/workflow/merge.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/json/value.h"
#include "base/text.h"

namespace veltrano::workflow {

namespace {

using Words = std::span<const std::string_view>;

// What the work lists of collection and dispatch may be set to; these are not their defaults ("pickup"
// may take "unknown", never "shipping").
constexpr std::array<std::string_view, 2> kPickupStatuses = {"manufactured", "pickupready"};
constexpr std::array<std::string_view, 3> kPickupDeliveries = {"pickup", "machine", "unknown"};
constexpr std::array<std::string_view, 1> kShippingStatuses = {"manufactured"};
constexpr std::array<std::string_view, 2> kShippingDeliveries = {"shipping", "unknown"};

constexpr std::string_view kTop = "workflow";

Error invalid(std::string path) { return MakeError<ValidationError>(std::move(path)); }

bool allowed(Words words, std::string_view word) { return std::find(words.begin(), words.end(), word) != words.end(); }

std::optional<unsigned> hex4(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  unsigned v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    v = v * 16 + d;
  }
  return v;
}

bool isHigh(unsigned v) { return v >= 0xD800 && v <= 0xDBFF; }
bool isLow(unsigned v) { return v >= 0xDC00 && v <= 0xDFFF; }

// The parser would turn a lone surrogate escape into U+FFFD; a policy that holds one is refused instead,
// so the walk runs over the raw bytes.
bool escapesSound(std::string_view s) {
  bool inString = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      inString = !inString;
      continue;
    }
    if (!inString || c != '\\') continue;
    if (i + 1 >= s.size()) return false;
    if (s[i + 1] != 'u') {
      ++i;  // the escaped byte, which may be a quote or a backslash
      continue;
    }
    std::optional<unsigned> v = hex4(s, i + 2);
    if (!v || isLow(*v)) return false;
    i += 5;  // on the last hex digit
    if (isHigh(*v)) {
      if (i + 2 >= s.size() || s[i + 1] != '\\' || s[i + 2] != 'u') return false;
      std::optional<unsigned> low = hex4(s, i + 3);
      if (!low || !isLow(*low)) return false;
      i += 6;
    }
  }
  return true;
}

// Hands each member of an object to handle in document order; a name given twice refuses with the
// object's path, as does a value that is not an object.
template <class Handler>
Error object(const json::Value& v, const std::string& path, Handler&& handle) {
  if (!v.IsObject()) return invalid(path);
  std::unordered_set<std::string_view> seen;
  for (const json::Member& m : v.Members()) {
    if (!seen.insert(m.name).second) return invalid(path);
    if (Error err = handle(m.name, m.value)) return err;
  }
  return Error();
}

// Replaces target with an array of distinct allowed words.
Error list(const json::Value& v, const std::string& path, List& target, Words words) {
  if (!v.IsArray()) return invalid(path);
  std::vector<std::string> out;
  out.reserve(v.Items().size());
  for (const json::Value& item : v.Items()) {
    if (!item.IsString() || !allowed(words, item.Text())) return invalid(path);
    if (std::find(out.begin(), out.end(), item.Text()) != out.end()) return invalid(path);
    out.push_back(item.Text());
  }
  target = std::move(out);
  return Error();
}

struct ListMember {
  std::string_view name;
  List* target;
  Words words;
};

// An object whose members are all word lists; each list's path is the object's path and its name.
Error lists(const json::Value& v, const std::string& path, std::span<const ListMember> members) {
  return object(v, path, [&](const std::string& name, const json::Value& value) -> Error {
    for (const ListMember& m : members) {
      if (m.name == name) return list(value, path + "." + name, *m.target, m.words);
    }
    return invalid(path);
  });
}

Error selection(const json::Value& v, const std::string& path, Selection& s, Words statuses, Words deliveries) {
  const ListMember members[] = {{"statuses", &s.Statuses, statuses}, {"deliveries", &s.Deliveries, deliveries}};
  return lists(v, path, members);
}

// The older single list reads as the same list for all four groups.
Error groupStatuses(const json::Value& v, GroupStatuses& g) {
  const std::string path = "filling.statuses";
  std::optional<json::Value> upgraded;
  if (v.IsArray()) {
    auto parsed = json::Parse(UpgradeStatusesJSON(v.Marshal()));
    if (!parsed) return invalid(path);
    upgraded = std::move(*parsed);
  }
  const ListMember members[] = {{kGroupPickup, &g.Pickup, kFillableStatuses},
                                {kGroupMachine, &g.Machine, kFillableStatuses},
                                {kGroupShipping, &g.Shipping, kFillableStatuses},
                                {kGroupUnknown, &g.Unknown, kFillableStatuses}};
  return lists(upgraded ? *upgraded : v, path, members);
}

// One mode per delivery group, each merged singly; a null mode is refused like any word outside words.
template <class Modes>
Error modes(const json::Value& v, const std::string& path, Modes& out, Words words) {
  const std::array<std::string*, 4> targets = {&out.Pickup, &out.Machine, &out.Shipping, &out.Unknown};
  return object(v, path, [&](const std::string& name, const json::Value& value) -> Error {
    for (std::size_t i = 0; i < kDeliveryGroups.size(); ++i) {
      if (kDeliveryGroups[i] != name) continue;
      if (!value.IsString() || !allowed(words, value.Text())) return invalid(path + "." + name);
      *targets[i] = value.Text();
      return Error();
    }
    return invalid(path);
  });
}

// Machine orders are collected without staff, so "not-required" can only mean that filling may go on.
std::string prescriptionFor(std::string_view group, std::string mode) {
  if (group == kGroupMachine && mode == kPrescriptionNotRequired) return std::string(kPrescriptionFillingOnly);
  return mode;
}

// The shared procedure of the three override lists: at most kMaxOverrides objects of "delivery" and one
// second member, read by read(value, element); finish(key, element) checks the element once it is whole.
// Every refusal names the list. The delivery is kept as written; its key must be set and unique.
template <class Override, class Read, class Finish>
Error overrides(const json::Value& v, const std::string& path, std::string_view second,
                std::optional<std::vector<Override>>& target, Read&& read, Finish&& finish) {
  if (!v.IsArray() || v.Items().size() > kMaxOverrides) return invalid(path);
  std::vector<Override> out;
  out.reserve(v.Items().size());
  std::unordered_set<std::string> keys;
  for (const json::Value& item : v.Items()) {
    Override o;
    Error err = object(item, path, [&](const std::string& name, const json::Value& value) -> Error {
      if (name == "delivery") {
        if (!value.IsString()) return invalid(path);
        o.Delivery = value.Text();
        return Error();
      }
      if (name == second) return read(value, o);
      return invalid(path);
    });
    if (err) return err;
    std::string key = DeliveryKey(o.Delivery);
    if (key.empty() || !keys.insert(key).second) return invalid(path);
    if (Error err = finish(key, o)) return err;
    out.push_back(std::move(o));
  }
  target = std::move(out);
  return Error();
}

// A mode member of an override; anything but a string is refused, a missing one stays empty.
Error modeText(const json::Value& value, const std::string& path, std::string& out) {
  if (!value.IsString()) return invalid(path);
  out = value.Text();
  return Error();
}

Error filling(const json::Value& v, FillingSelection& f) {
  const std::string path = "filling";
  return object(v, path, [&](const std::string& name, const json::Value& value) -> Error {
    const std::string at = path + "." + name;
    if (name == "statuses") return groupStatuses(value, f.Statuses);
    if (name == "deliveries") return list(value, at, f.Deliveries, kDeliveryGroups);
    if (name == "payments") return modes(value, at, f.Payments, kPaymentModes);
    if (name == "prescriptions") {
      Error err = modes(value, at, f.Prescriptions, kPrescriptionModes);
      f.Prescriptions.Machine = prescriptionFor(kGroupMachine, std::move(f.Prescriptions.Machine));
      return err;
    }
    if (name == "statusOverrides") {
      return overrides(
          value, at, "statuses", f.StatusOverrides,
          [&](const json::Value& s, DeliveryStatuses& o) { return list(s, at, o.Statuses, kFillableStatuses); },
          [&](const std::string&, DeliveryStatuses& o) { return o.Statuses ? Error() : invalid(at); });
    }
    if (name == "paymentOverrides") {
      return overrides(
          value, at, "payment", f.PaymentOverrides,
          [&](const json::Value& s, DeliveryPayment& o) { return modeText(s, at, o.Payment); },
          [&](const std::string&, DeliveryPayment& o) {
            return allowed(kPaymentModes, o.Payment) ? Error() : invalid(at);
          });
    }
    if (name == "prescriptionOverrides") {
      return overrides(
          value, at, "prescription", f.PrescriptionOverrides,
          [&](const json::Value& s, DeliveryPrescription& o) { return modeText(s, at, o.Prescription); },
          [&](const std::string& key, DeliveryPrescription& o) {
            if (!allowed(kPrescriptionModes, o.Prescription)) return invalid(at);
            o.Prescription = prescriptionFor(key, std::move(o.Prescription));
            return Error();
          });
    }
    return invalid(path);
  });
}

}  // namespace

Result<Policy> Merge(std::string_view data) {
  if (!text::ValidUTF8(data) || !escapesSound(data)) return Fail(invalid(std::string(kTop)));
  Policy p = Defaults();
  if (text::TrimSpace(data).empty()) return p;
  auto doc = json::Parse(data);
  if (!doc) return Fail(invalid(std::string(kTop)));
  Error err = object(*doc, std::string(kTop), [&](const std::string& name, const json::Value& value) -> Error {
    if (name == "orderInbox") return selection(value, name, p.OrderInbox, kOrderInboxStatuses, kDeliveryGroups);
    if (name == "prescriptionInbox") {
      const ListMember members[] = {{"statuses", &p.PrescriptionInbox.Statuses, kPrescriptionInboxStatuses},
                                    {"actions", &p.PrescriptionInbox.Actions, kPrescriptionActions}};
      return lists(value, name, members);
    }
    if (name == "filling") return filling(value, p.Filling);
    if (name == "pickup") return selection(value, name, p.Pickup, kPickupStatuses, kPickupDeliveries);
    if (name == "shipping") return selection(value, name, p.Shipping, kShippingStatuses, kShippingDeliveries);
    return invalid(std::string(kTop));
  });
  if (err) return Fail(std::move(err));
  return p;
}

}  // namespace veltrano::workflow
