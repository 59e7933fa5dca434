/*
 * Cuts a settings document down to the members a fixed table allows, merges JSON patches into
 * stored text, and compares or reshapes JSON by member names. The text-based helpers go through
 * sharedObject, which splits a single object level into a sorted map of raw values; deeper levels
 * are split again by recursion only where needed. The table steers the projection and the draft
 * filter, whereas the merge, projectSubmitted and sharedCanonicalKeys do not consult it and so
 * handle any name. The only lasting state is two constant tables built on first use.
 */
#include "server/internal/servermanagement/shared.h"

#include <utility>

#include "base/json/record.h"
#include "base/text.h"
#include "server/internal/domain/workflow/policy.h"
#include "server/internal/servermanagement/records.h"

namespace veltrano::servermanagement {

namespace {

using members = std::map<std::string, json::RawMessage>;

// Compared with the dotted path that mergeSharedAt builds from its prefix and the member name, so
// the spelling must match exactly.
constexpr std::string_view kStatusesPath = "workflow.filling.statuses";

// Looks only at the first character after trimming, so "{" alone passes here and is turned away
// later by decoding. The empty test must come before front().
bool isObject(std::string_view text) {
  std::string_view t = text::TrimSpace(text);
  return !t.empty() && t.front() == '{';
}

Result<std::string> encode(const members& m) {
  auto text = json::Marshal(m);
  if (!text) return Fail(unavailable(text.error()));
  return text;
}

// The pointer stays valid for the whole run, because it points into a static table that is never
// changed.
const sharedRow* rowOf(std::string_view member) {
  for (const auto& row : sharedFields()) {
    if (row.member == member) return &row;
  }
  return nullptr;
}

// Dereferences row.fields unchecked, so callers must first make sure the row has a field list.
bool listed(const sharedRow& row, std::string_view name) {
  for (std::string_view f : *row.fields) {
    if (f == name) return true;
  }
  return false;
}

}  // namespace

std::optional<members> sharedObject(std::string_view text) {
  if (!isObject(text)) return std::nullopt;
  members out;
  // Unmarshal gives back an error, so a true result means failure. An object without members
  // yields an empty map, which callers can tell apart from nullopt.
  if (json::Unmarshal(text, out)) return std::nullopt;
  return out;
}

const std::vector<sharedRow>& sharedFields() {
  using list = std::vector<std::string_view>;
  static const std::vector<sharedRow> rows = {
      {"barcodeOnPrescription", std::nullopt},
      {"protokollVorlagen", std::nullopt},
      {"cannabis", list{"cannabisEtikettEnabled",
                        "qrOnEtikettEnabled",
                        "protokollEnabled",
                        "produkttypPflicht",
                        "staffPinTimeoutHours",
                        "haNumber",
                        "defaultPackmittel",
                        "packmittelOptions",
                        "preselectFirstPackmittel",
                        "packmittelRules",
                        "bovedaEnabled",
                        "bovedaOptions",
                        "intakeApprovalEnabled",
                        "inboxScanDetailsEnabled",
                        "bovedaOnProtocol",
                        "abfuellerOptions",
                        "weighToleranceUnit",
                        "weighTolerancePercent",
                        "weighToleranceGramsPerPosition",
                        "blockStatusOnToleranceDeviation",
                        "fillingConfettiEnabled",
                        "fillingAutoTareEnabled",
                        "fillingAutoSaveEnabled",
                        "defekturShelfLife",
                        "labelShelfLife",
                        "labelPackageMarking",
                        "shippedOrderCompletion",
                        "responsiblePharmacist",
                        "protokollPageSize"}},
      {"watermark", list{"enabled", "text"}},
      {"privacy", list{"labelPayloadRetentionDays", "labelMarkerRetentionDays", "staffOperatorAnalyticsEnabled",
                       "logSharingEnabled"}},
      {"wawi", list{"writeEnabled"}},
      {"tables", list{"defaultPageSize", "searchResetsFilters"}},
      {"orderLocks", list{"heldOrders"}},
      {"dataRefresh", list{"intervalMinutes"}},
      {"zeredivaQueue", list{"intervalSeconds", "batchSize", "sendImmediately", "conflictPolicy", "maxAttempts"}},
      {"workflow", list{"orderInbox", "prescriptionInbox", "filling", "pickup", "shipping"}},
  };
  return rows;
}

// Each field must equal the full path formed during a merge, since sharedWholeValue compares the
// two.
const std::vector<sharedShelfLife>& sharedShelfLives() {
  static const std::vector<sharedShelfLife> blocks = {
      {"defekturShelfLife", "cannabis.defekturShelfLife"},
      {"labelShelfLife", "cannabis.labelShelfLife"},
  };
  return blocks;
}

Result<std::string> sharedProjection(const settings::Settings& resolved) {
  auto text = json::Marshal(resolved);
  if (!text) return Fail(unavailable(text.error()));
  auto document = sharedObject(*text);
  if (!document) return Fail(unavailable());
  members out;
  // Walks the table and not the document, so a row missing from the settings still appears in the
  // result.
  for (const auto& row : sharedFields()) {
    std::string key(row.member);
    auto found = document->find(key);
    if (!row.fields) {
      out[key] = found != document->end() ? found->second : json::RawMessage("null");
      continue;
    }
    members inner;
    // A row that is absent or no object leaves stored empty, and each listed field then becomes
    // null: a null watermark gives {"enabled":null,"text":null}.
    std::optional<members> stored = found != document->end() ? sharedObject(found->second.text) : std::nullopt;
    for (std::string_view f : *row.fields) {
      std::string name(f);
      auto value = stored ? stored->find(name) : members::iterator();
      // Tests stored first, because the default iterator from the line above belongs to no map and
      // must not be compared.
      inner[name] = stored && value != stored->end() ? value->second : json::RawMessage("null");
    }
    auto encoded = encode(inner);
    if (!encoded) return Fail(encoded.error());
    out[key] = json::RawMessage(std::move(*encoded));
  }
  return encode(out);
}

std::string knownSharedDraft(std::string_view draft) {
  auto object = sharedObject(draft);
  if (!object) return std::string(draft);
  members out;
  for (auto& [name, value] : *object) {
    const sharedRow* row = rowOf(name);
    if (row == nullptr) continue;
    if (row->fields) {
      // A value that is no object stays as it is, so {"tables":5} keeps its 5. Filtering goes one
      // level down only; names deeper inside a listed field are left alone.
      if (auto inner = sharedObject(value.text)) {
        std::erase_if(*inner, [&](const auto& m) { return !listed(*row, m.first); });
        auto encoded = json::Marshal(*inner);
        if (!encoded) return std::string(draft);
        value = json::RawMessage(std::move(*encoded));
      }
    }
    out.emplace(name, std::move(value));
  }
  auto encoded = json::Marshal(out);
  return encoded ? std::move(*encoded) : std::string(draft);
}

bool sharedWholeValue(std::string_view path) {
  for (const auto& block : sharedShelfLives()) {
    if (path == block.field) return true;
  }
  return false;
}

Result<std::string> mergeSharedAt(std::string_view prefix, std::string_view base, std::string_view patch) {
  auto into = sharedObject(base);
  auto changes = sharedObject(patch);
  if (!into || !changes) return Fail(unavailable());
  for (auto& [name, value] : *changes) {
    // The prefix is empty or ends with a dot: "cannabis." and "labelShelfLife" give
    // "cannabis.labelShelfLife".
    const std::string path = std::string(prefix) + name;
    // Scalars, arrays and null replace the stored value; a null in the patch is stored as null and
    // does not remove the member.
    if (!isObject(value.text) || sharedWholeValue(path)) {
      (*into)[name] = std::move(value);
      continue;
    }
    auto found = into->find(name);
    std::string current = found != into->end() ? found->second.text : std::string();
    // Must run before the object test below, which would otherwise swap a stored status list for
    // "{}" and lose its entries.
    if (path == kStatusesPath) current = workflow::UpgradeStatusesJSON(current);
    if (!isObject(current)) current = "{}";
    auto merged = mergeSharedAt(path + ".", current, value.text);
    if (!merged) return Fail(merged.error());
    (*into)[name] = json::RawMessage(std::move(*merged));
  }
  return encode(*into);
}

Result<std::string> mergeSharedJSON(std::string_view base, std::string_view patch) {
  return mergeSharedAt("", base, patch);
}

Result<std::string> projectSubmitted(std::string_view submitted, std::string_view merged) {
  auto shape = sharedObject(submitted);
  auto source = sharedObject(merged);
  if (!shape || !source) return Fail(unavailable());
  members out;
  for (const auto& [name, value] : *shape) {
    auto found = source->find(name);
    if (isObject(value.text)) {
      // A submitted object needs an object at the same place in merged: a missing one is passed as
      // empty text, which fails the whole call, while a missing plain value below just becomes
      // null.
      auto inner = projectSubmitted(value.text, found != source->end() ? found->second.text : std::string());
      if (!inner) return Fail(inner.error());
      out[name] = json::RawMessage(std::move(*inner));
    } else {
      out[name] = found != source->end() ? found->second : json::RawMessage("null");
    }
  }
  return encode(out);
}

// Searches depth first through both objects and arrays, so {"a":[1,null]} is found by way of
// member a and then its second item.
bool sharedContainsNull(const json::Value& value) {
  if (value.IsNull()) return true;
  for (const auto& m : value.Members()) {
    if (sharedContainsNull(m.value)) return true;
  }
  for (const auto& item : value.Items()) {
    if (sharedContainsNull(item)) return true;
  }
  return false;
}

bool sharedCanonicalKeys(std::string_view submitted, std::string_view canonical) {
  auto given = sharedObject(submitted);
  auto known = sharedObject(canonical);
  if (!given || !known) return false;
  for (const auto& [name, value] : *given) {
    auto found = known->find(name);
    if (found == known->end()) return false;
    // Arrays are not entered, so names inside their items go unchecked. A submitted object facing
    // a canonical value that is no object gives false.
    if (isObject(value.text) && !sharedCanonicalKeys(value.text, found->second.text)) return false;
  }
  return true;
}

}  // namespace veltrano::servermanagement
