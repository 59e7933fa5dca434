/*
 * Decides what a stored document means for change topics, using only its collection, id and
 * payload text. topicsFor walks a fixed chain of tests and hands order-cache and settings ids to
 * helpers of their own. sameContent goes from the cheapest check to the dearest: bytes, blanked
 * text, then parsed values. deadlinesFor decodes lock claims and pairing candidates into times.
 * Nothing is kept between calls except a pattern table built once, and a payload that fails to
 * decode leads to "different" or to no deadline, not to an error.
 */
#include "server/internal/datachanges/rules.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/json/record.h"
#include "server/internal/datachanges/topics.h"

namespace veltrano::datachanges {
namespace {

using Topics = std::vector<std::string_view>;

constexpr std::string_view kForeignSnapshotPrefix = "foreign-snapshot:";
constexpr std::string_view kPrintLeasePrefix = "print-lease:";
constexpr std::string_view kDevicePrefix = "device:";
constexpr std::string_view kPairingCandidates = "server-pairing-candidates";

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

Topics orderCacheTopics(std::string_view id) {
  // The prefix comes off once, then the text up to the next colon decides:
  // "foreign-snapshot:orders:open:2" becomes "orders:open:2" and gives the kind "orders". Without
  // a colon, find returns npos and the whole id is the kind.
  if (id.starts_with(kForeignSnapshotPrefix)) id.remove_prefix(kForeignSnapshotPrefix.size());
  const std::string_view kind = id.substr(0, id.find(':'));
  if (kind == "orders" || kind == "order-details") return {kTopicOrders};
  if (kind == "prescriptions") return {kTopicPrescriptions};
  if (kind == "filling-lots" || kind == "shop-catalogue" || kind == "telemedicine-catalogue") return {kTopicInventory};
  if (kind == "mail-templates") return {kTopicSettings};
  if (kind == "analytics-history") return {kTopicAnalytics};
  return {};
}

Topics settingsTopics(std::string_view id) {
  if (oneOf(id, {"setup", "session-policy", "server-management", "server-pharmacy-binding"})) return {kTopicSettings};
  if (id == "settings") return {kTopicSettings, kTopicAccounts, kTopicStaff};
  if (id == "pharmacy-sync") return {kTopicDataFreshness};
  if (id == kPairingCandidates) return {kTopicClients};
  return {};
}

// The fetch-time patterns: quote, name, quote, colon.
const std::array<std::string, std::size(kFetchTimeMembers)>& fetchTimePatterns() {
  // Built on the first call and shared afterwards; initialisation of a function-local static is
  // thread-safe.
  static const auto patterns = [] {
    std::array<std::string, std::size(kFetchTimeMembers)> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = "\"" + std::string(kFetchTimeMembers[i]) + "\":";
    return out;
  }();
  return patterns;
}

// The end of a blankable value starting at pos: null, or a text without any backslash; npos otherwise.
std::size_t blankedValueEnd(std::string_view payload, std::size_t pos) {
  // pos is at most payload.size(), because the caller has just matched a pattern that ends there;
  // substr would throw beyond that.
  if (payload.substr(pos).starts_with("null")) return pos + 4;
  if (pos >= payload.size() || payload[pos] != '"') return std::string_view::npos;
  // Whichever comes first, quote or backslash, settles it. After a backslash the next quote may be
  // an escaped one, so such a text is left alone, as is one that never closes.
  const std::size_t close = payload.find_first_of("\"\\", pos + 1);
  if (close == std::string_view::npos || payload[close] != '"') return std::string_view::npos;
  return close + 1;
}

bool isFetchTimeMember(std::string_view name) {
  return std::ranges::find(kFetchTimeMembers, name) != std::end(kFetchTimeMembers);
}

// Works on the top level only and drops each member of that name, duplicates included; a value
// that isn't an object stays as it is.
void removeMembers(json::Value& v, std::string_view name) {
  if (!v.IsObject()) return;
  std::erase_if(v.Members(), [&](const json::Member& m) { return m.name == name; });
}

struct lockClaim {
  time::Time claimedAt;
  std::string station;
  // Stays false when the payload has no such member, so the claim then gets the longer order-lock
  // lease.
  bool process = false;
  static void JsonFields(json::Fields<lockClaim>& f) {
    f.Field("claimedAt", &lockClaim::claimedAt);
    f.Field("station", &lockClaim::station);
    f.Field("process", &lockClaim::process);
  }
};

struct pairingCandidate {
  time::Time ExpiresAt;
  // Stays false when the member is absent, so such a candidate counts as open.
  bool Consumed = false;
  static void JsonFields(json::Fields<pairingCandidate>& f) {
    f.Field("ExpiresAt", &pairingCandidate::ExpiresAt);
    f.Field("Consumed", &pairingCandidate::Consumed);
  }
};

struct pairingPool {
  std::vector<pairingCandidate> Candidates;
  static void JsonFields(json::Fields<pairingPool>& f) { f.Field("Candidates", &pairingPool::Candidates); }
};

}  // namespace

bool isUpstreamCache(std::string_view collection) {
  return collection == "order-cache" || collection == "office-cache";
}

std::vector<std::string_view> topicsFor(std::string_view collection, std::string_view id) {
  const std::string_view c = collection;
  // The dot matters: "plugin-activation" doesn't start with "plugin." and goes on to its own rule
  // below.
  if (c.starts_with("plugin.")) return {kTopicPluginData};
  if (oneOf(c, {"office-cache", "order-intake-approvals", "order-patient-names", "order-package-splits"})) {
    return {kTopicOrders};
  }
  if (c == "order-cache") return orderCacheTopics(id);
  if (c == "batches") return {kTopicBatchProduction, kTopicInventory};
  if (c == "shipping-labels" || c == "shipping-label-recovery") return {kTopicShipping};
  if (c == "shipping-operator-log") return {kTopicShipping, kTopicAnalytics};
  if (c == "zerediva-writes") return {kTopicZeredivaWrites};
  if (c == "print-log") return {kTopicPrinting};
  if (c == "day-rollups") return {kTopicAnalytics};
  if (c == "staff") return {kTopicStaff, kTopicAccounts};
  if (c == "products") return {kTopicInventory, kTopicProductTypes};
  if (c == "product-types") return {kTopicProductTypes};
  if (c == "consumables") return {kTopicConsumables};
  if (c == "stations") return {kTopicStations, kTopicSettings};
  // Only a leading "print-lease:" silences the write; "process:print-lease" still moves locks.
  if (c == "order-locks") return id.starts_with(kPrintLeasePrefix) ? Topics{} : Topics{kTopicLocks};
  if (c == "pharmacy-logo") return {kTopicSettings};
  if (c == "plugin-activation") return {kTopicPlugins};
  // Clients is an administrative topic and access is not, so a device record also moves something
  // that ordinary reads can see.
  if (c == "network-pairing") return id.starts_with(kDevicePrefix) ? Topics{kTopicClients, kTopicAccess} : Topics{};
  if (c == "settings") return settingsTopics(id);
  return {};
}

std::string blankFetchTimes(std::string_view payload) {
  const auto& patterns = fetchTimePatterns();
  std::string out;
  out.reserve(payload.size());
  std::size_t i = 0;
  while (i < payload.size()) {
    // A quote after a backslash belongs to an escaped text and is not taken as the start of a
    // member name.
    if (payload[i] == '"' && (i == 0 || payload[i - 1] != '\\')) {
      bool blanked = false;
      for (const std::string& p : patterns) {
        if (!payload.substr(i).starts_with(p)) continue;
        const std::size_t end = blankedValueEnd(payload, i + p.size());
        if (end != std::string_view::npos) {
          // Null and text both become "", so {"fetchedAt":null} and {"fetchedAt":"t"} end up
          // identical. In the first, the quote is at 1, the pattern takes 12 bytes, the value runs
          // from 13 up to 17, and copying resumes at the closing brace.
          out += p;
          out += "\"\"";
          i = end;
          blanked = true;
        }
        // The names differ and each pattern includes both quotes, so no second pattern can match
        // at this position.
        break;
      }
      if (blanked) continue;
    }
    out.push_back(payload[i]);
    ++i;
  }
  return out;
}

void stripFetchTimes(json::Value& v) {
  // An explicit stack: deep documents must not exhaust the call stack.
  std::vector<json::Value*> todo{&v};
  while (!todo.empty()) {
    json::Value* cur = todo.back();
    todo.pop_back();
    if (cur->IsObject()) {
      // Erasing comes first because it shifts the remaining members, and pointers taken earlier
      // would then refer to the wrong values. Later rounds change only the children's own lists,
      // so the pointers on the stack stay valid.
      std::erase_if(cur->Members(), [](const json::Member& m) { return isFetchTimeMember(m.name); });
      for (auto& m : cur->Members()) todo.push_back(&m.value);
    } else if (cur->IsArray()) {
      for (auto& item : cur->Items()) todo.push_back(&item);
    }
  }
}

bool sameContent(std::string_view collection, std::string_view id, std::string_view oldPayload,
                 std::string_view newPayload) {
  if (oldPayload == newPayload) return true;
  const bool upstream = isUpstreamCache(collection);
  if (upstream) {
    // Runs before the size limit, so a large cache copy that differs only in plain fetch times
    // still counts as unchanged. A mismatch here proves nothing yet: member order or a numeric
    // fetch time may be the cause.
    if (blankFetchTimes(oldPayload) == blankFetchTimes(newPayload)) return true;
    // A payload of exactly kMaxComparedCacheBytes is still parsed; one byte more on either side
    // counts as changed.
    if (oldPayload.size() > kMaxComparedCacheBytes || newPayload.size() > kMaxComparedCacheBytes) return false;
  }
  // The first value counts; what follows it is not looked at.
  auto before = json::Parse(oldPayload, json::ParseOptions::Lenient());
  auto after = json::Parse(newPayload, json::ParseOptions::Lenient());
  if (!before || !after) return false;
  // Both sides go through the same removal, so a housekeeping member present on only one side
  // makes no difference either.
  auto normalise = [&](json::Value& v) {
    if (collection == "order-locks") removeMembers(v, "claimedAt");
    if (upstream) stripFetchTimes(v);
    if (collection == "settings" && id == kPairingCandidates) removeMembers(v, "HighWater");
  };
  normalise(*before);
  normalise(*after);
  return json::Equal(*before, *after);
}

std::optional<deadline> deadlineOf(std::string_view collection, std::string_view id, std::string_view payload) {
  if (collection != "order-locks" || id.starts_with(kPrintLeasePrefix)) return std::nullopt;
  lockClaim claim;
  if (Error err = json::Unmarshal(payload, claim)) return std::nullopt;
  if (claim.station.empty() || claim.claimedAt.IsZero()) return std::nullopt;
  // For a claim at 10:00:00, a process lock ends at 10:02:00 and any other lock at 10:05:00.
  return deadline{kTopicLocks, claim.claimedAt + (claim.process ? kProcessLockLease : kOrderLockLease)};
}

std::vector<deadline> pairingCandidateDeadlines(std::string_view payload) {
  pairingPool pool;
  if (Error err = json::Unmarshal(payload, pool)) return {};
  std::vector<deadline> out;
  for (const auto& c : pool.Candidates) {
    // No clock is read here, so times already past are returned too, and two candidates with the
    // same expiry give two entries.
    if (!c.Consumed && !c.ExpiresAt.IsZero()) out.push_back({kTopicClients, c.ExpiresAt});
  }
  return out;
}

std::vector<deadline> deadlinesFor(std::string_view collection, std::string_view id, std::string_view payload) {
  // The pool is picked out here because pairingCandidateDeadlines checks neither collection nor
  // id, whereas deadlineOf turns away the collections it doesn't handle.
  if (collection == "settings" && id == kPairingCandidates) return pairingCandidateDeadlines(payload);
  if (auto d = deadlineOf(collection, id, payload)) return {*d};
  return {};
}

}  // namespace veltrano::datachanges
