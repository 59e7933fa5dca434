/*
 * Decides for each collection what a backup holds, strips credentials from carried payloads and
 * merges restored settings into a target installation. The decisions sit in one table behind
 * rules(), which DecidePlugin extends and which ruleFor, Prepare and Carried read. On export, a
 * settings or staff payload is parsed, loses the listed paths and then the members with credential
 * names, and is serialized in canonical form. On restore, mergeSettings works on the raw JSON text
 * of the top-level members instead, so numbers keep their spelling.
 */
#include "server/internal/store/sqlbackup/rules.h"

#include <algorithm>
#include <map>
#include <set>
#include <span>
#include <unordered_map>

#include "base/json/writer.h"
#include "base/text.h"
#include "server/internal/store/sqlbackup/format.h"

namespace veltrano::store::sqlbackup {
namespace {

constexpr std::string_view kSettingsID = "settings";

// Written during start-up only (built-in rows, then one per plug-in collection), read afterwards.
std::map<std::string, rule, std::less<>>& rules() {
  // Built on the first call and handed out by reference, so later calls see a row that
  // DecidePlugin added. There is no lock: an insert during another thread's lookup would be a data
  // race.
  static std::map<std::string, rule, std::less<>> table = [] {
    // Makes a row without filter or strip function; rows that need one are built as a local first,
    // completed, and then moved into the table.
    const auto row = [](bool carry, bool mayPreexist, std::string why) {
      rule r;
      r.carry = carry;
      r.mayPreexist = mayPreexist;
      r.why = std::move(why);
      return r;
    };
    std::map<std::string, rule, std::less<>> t;
    rule settings = row(true, true,
                        "pharmacy settings without credentials; other records here are connection state of the "
                        "installation");
    settings.keep = [](std::string_view id) { return id == kSettingsID; };
    settings.strip = stripSettings;
    t.emplace(kSettings.String(), std::move(settings));
    t.emplace(kOrderCache.String(),
              row(false, true,
                  "upstream copies of orders and prescriptions; re-fetched from the shop, and the most sensitive "
                  "collection"));
    t.emplace(kOfficeCache.String(),
              row(false, true, "upstream snapshot of the order inbox; re-fetched on the next scheduled fetch"));
    t.emplace(kOrderIntakeApprovals.String(), row(true, false, "pharmacist intake approvals (evidence)"));
    t.emplace(kOrderPatientNames.String(),
              row(true, false, "the pharmacy's corrections of patient names, which labels and protocols print"));
    t.emplace(kOrderPackageSplits.String(),
              row(true, false, "the pharmacy's splits of positions into several packages, which labels print"));
    t.emplace(kBatches.String(), row(true, false, "Defektur batch production records"));
    t.emplace(kShippingLabels.String(), row(true, false, "carrier labels"));
    t.emplace(kShippingLabelRecovery.String(),
              row(true, false, "interrupted label creations; the guard against creating a shipment twice"));
    t.emplace(kShippingOperatorLog.String(), row(true, false, "who dispatched what"));
    t.emplace(kPrintLog.String(), row(true, false, "what was printed, by whom"));
    t.emplace(kDayRollups.String(), row(true, true, "per-day aggregates; warmed by a background cycle after binding"));
    rule staff = row(true, true, "employee station records without their PIN hashes");
    staff.strip = stripStaff;
    t.emplace(kStaff.String(), std::move(staff));
    t.emplace(kNetworkPairing.String(),
              row(false, true, "device identities, authentication hashes and revocations of THIS installation"));
    t.emplace(kProducts.String(), row(true, false, "product catalogue"));
    t.emplace(kProductTypes.String(), row(true, false, "Defektur product types and their documents"));
    t.emplace(kConsumables.String(), row(true, false, "consumable stock"));
    rule stations = row(true, true, "workstation profiles; the bindings of paired devices belong to the installation");
    // The colon is part of the prefix: "workstation-claim:x" is dropped, while "workstation-claim"
    // and "room-1" are carried.
    stations.keep = [](std::string_view id) {
      return !id.starts_with("workstation-binding:") && !id.starts_with("workstation-claim:");
    };
    t.emplace(kStations.String(), std::move(stations));
    t.emplace(kOrderLocks.String(), row(false, true, "transient order locks"));
    t.emplace(kFeatureLeases.String(), row(false, true, "transient leases of background work"));
    t.emplace(kPharmacyLogo.String(), row(true, true, "the pharmacy's public logo"));
    t.emplace(
        kProtocol.String(),
        row(true, false, "the hash-chained protocol (fill and production protocols, weighings, signature evidence)"));
    t.emplace(kZeredivaWrites.String(),
              row(false, true, "the queue of writes to Zerediva; never replayed from a backup"));
    t.emplace(kPluginActivation.String(), row(true, false, "which plug-ins the server administration switched on"));
    t.emplace(
        kTutorialProgress.String(),
        row(false, true, "who finished the guided introduction; seeing it once more after a restore is harmless"));
    t.emplace(
        kAppearancePreferences.String(),
        row(false, true, "an account's colour palette; chosen again after a restore, never written to a backup file"));
    t.emplace(kOfficeHandovers.String(),
              row(true, false, "orders that left the pharmacy whose Defektur booking is still due"));
    t.emplace(kServerUpdateSchedule.String(),
              row(false, true, "the remote update scheduled for THIS installation; the next report fetches it again"));
    return t;
  }();
  return table;
}

// Exact, case-sensitive paths. The entry for hub/key is the one that removeCredentialNames could
// not replace, because a bare "key" is no credential word. "*" covers the elements of the agent
// lists as well as the members of staffStations, whose names vary.
const std::vector<std::vector<std::string_view>>& settingsStripPaths() {
  static const std::vector<std::vector<std::string_view>> paths = {
      {"toolPasswordHash"},
      {"auswertungAdminHash"},
      {"zerediva", "partnerApiKey"},
      {"qesAgent", "token"},
      {"hub", "key"},
      {"interim", "password"},
      {"printAgents", "*", "token"},
      {"scaleAgents", "*", "token"},
      {"staffStations", "*", "pinHash"},
  };
  return paths;
}

// Searched for in names already lower-cased and freed of "_" and "-", so an entry has to be in
// that form: "api_key" would never match.
constexpr std::string_view kCredentialWords[] = {"password", "passwort", "passphrase", "secret",
                                                 "token",    "apikey",   "privatekey", "credential"};

// Keeps the last member of each name, as decoding into a map does.
void keepLastOfEachName(std::vector<json::Member>& members) {
  // The keys are views of the names inside members, which therefore must not be resized while the
  // map is in use. Writing the index again leaves the last position: for a, b, a the map holds a=2
  // and b=1, and the members at 1 and 2 survive.
  std::unordered_map<std::string_view, std::size_t> last;
  for (std::size_t i = 0; i < members.size(); ++i) last[members[i].name] = i;
  if (last.size() == members.size()) return;
  std::vector<json::Member> kept;
  kept.reserve(last.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (last.at(members[i].name) == i) kept.push_back(std::move(members[i]));
  }
  members = std::move(kept);
}

// Every object of the tree as a map holds it: one member per name, in ascending byte order. Walks
// without recursion, so deep documents cannot exhaust the stack.
void canonicalize(json::Value& root) {
  // Holds pointers into the tree. An object is reduced and sorted before the addresses of its
  // children are pushed, because both steps move members and would leave those pointers on the
  // wrong values.
  std::vector<json::Value*> work{&root};
  while (!work.empty()) {
    json::Value* v = work.back();
    work.pop_back();
    if (v->IsObject()) {
      auto& members = v->Members();
      keepLastOfEachName(members);
      std::sort(members.begin(), members.end(),
                [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
      for (auto& m : members) work.push_back(&m.value);
    } else if (v->IsArray()) {
      for (auto& item : v->Items()) work.push_back(&item);
    }
  }
}

// Uses up one step of the path per level, so the recursion is never deeper than the path. A path
// has to end in a name: after a trailing "*" the rest is empty and nothing is removed. A step that
// does not fit the value, such as a name meeting a list, ends that branch without an error.
void removePathFrom(json::Value& value, std::span<const std::string_view> path) {
  if (path.empty()) return;
  const std::string_view head = path.front();
  const auto rest = path.subspan(1);
  if (value.IsObject()) {
    auto& members = value.Members();
    if (head == "*") {
      for (auto& m : members) removePathFrom(m.value, rest);
    } else if (rest.empty()) {
      std::erase_if(members, [&](const json::Member& m) { return m.name == head; });
    } else {
      for (auto& m : members) {
        if (m.name == head) removePathFrom(m.value, rest);
      }
    }
  } else if (value.IsArray() && head == "*") {
    for (auto& item : value.Items()) removePathFrom(item, rest);
  }
}

// An object's members as raw JSON texts by name, the last of repeated names kept; nullopt for anything
// that is not an object (null included).
std::optional<std::map<std::string, std::string>> rawMembers(std::string_view payload) {
  auto v = json::Parse(payload);
  if (!v || !v->IsObject()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const json::Member& m : v->Members()) {
    // The offsets refer to the parsed text, so the cut must come from this same payload. Assigning
    // through out[] lets a later member replace an earlier one of the same name.
    out[m.name] = std::string(payload.substr(m.value.SourceBegin(), m.value.SourceEnd() - m.value.SourceBegin()));
  }
  return out;
}

// Compact JSON of an object's raw members, in ascending name order.
Result<std::string> joinMembers(const std::map<std::string, std::string>& members) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [name, raw] : members) {
    w.Key(name);
    w.Raw(raw);
  }
  w.EndObject();
  if (w.Failed()) return Fail(errors::Errorf("sqlbackup: encode the merged settings: %w", w.Err()));
  return w.Take();
}

// A list's elements as raw JSON texts; blank and null are the empty list; nullopt for anything else.
std::optional<std::vector<std::string>> rawList(std::string_view raw) {
  // Has to come before the parse, since blank text is not valid JSON and would otherwise count as
  // unreadable.
  if (text::TrimSpace(raw).empty()) return std::vector<std::string>{};
  auto v = json::Parse(raw);
  if (!v || !(v->IsArray() || v->IsNull())) return std::nullopt;
  std::vector<std::string> out;
  for (const json::Value& item : v->Items()) {
    out.emplace_back(raw.substr(item.SourceBegin(), item.SourceEnd() - item.SourceBegin()));
  }
  return out;
}

// The "id" of a user record as decoding into a record with one text field "id" reads it: the name
// matched without regard to case, the last match winning; empty when the element or an id is no text.
std::string userID(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v || !v->IsObject()) return "";
  static const std::string folded = json::FoldName("id");
  std::string id;
  for (const json::Member& m : v->Members()) {
    // A null id is skipped and does not clear an earlier match: {"id":"a","ID":null} yields "a".
    // Any other id that is no text ends the search with "", even after a text id.
    if (json::FoldName(m.name) != folded || m.value.IsNull()) continue;
    if (!m.value.IsString()) return "";
    id = m.value.Text();
  }
  return id;
}

}  // namespace

// Inserts after all three checks have passed, so a refused call leaves the table as it was. No
// keep or strip is set: a carried plug-in collection enters the backup with all its documents and
// unchanged payloads.
Error DecidePlugin(std::string_view collection, bool carry, std::string_view why) {
  if (!collection.starts_with(kPluginPrefix)) {
    return errors::Errorf("sqlbackup: %s is not a plugin collection", collection);
  }
  if (why.empty()) return errors::Errorf("sqlbackup: the decision for %s states no reason", collection);
  auto& table = rules();
  if (table.contains(collection)) return errors::Errorf("sqlbackup: %s already has a backup decision", collection);
  rule r;
  r.carry = carry;
  r.why = why;
  table.emplace(std::string(collection), std::move(r));
  return Error();
}

// Returns a copy, so callers cannot alter the table. A collection without a row is an error, not a
// silent default, so it cannot drop out of backups unnoticed.
Result<rule> ruleFor(std::string_view collection) {
  const auto& table = rules();
  auto it = table.find(collection);
  if (it == table.end()) return Fail(errors::Errorf("sqlbackup: no backup decision for collection %s", collection));
  return it->second;
}

// Callers must tell an error from an empty optional: the first means no decision or a failed
// strip, the second a document left out by rule. Just the payload is replaced; version, timestamps
// and indexes pass through.
Result<std::optional<store::PlainDocument>> Prepare(store::PlainDocument doc) {
  const auto& table = rules();
  auto it = table.find(doc.Collection.String());
  if (it == table.end()) {
    return Fail(errors::Errorf("sqlbackup: no backup decision for collection %s", doc.Collection.String()));
  }
  const rule& r = it->second;
  // The test of r.keep guards the call, as calling an empty std::function throws. Leaving before
  // the strip also means that the payload of a document that is not carried is not parsed and
  // cannot cause an error.
  if (!r.carry || (r.keep && !r.keep(doc.ID))) return std::optional<store::PlainDocument>();
  if (r.strip) {
    auto stripped = r.strip(doc.Payload);
    if (!stripped) {
      return Fail(errors::Errorf("sqlbackup: strip %s/%s: %w", doc.Collection.String(), doc.ID, stripped.error()));
    }
    doc.Payload = std::move(*stripped);
  }
  return std::optional<store::PlainDocument>(std::move(doc));
}

// Applies the same carry and keep tests as Prepare, and the two must stay in step. They differ for
// a collection without a row: false here, an error there.
bool Carried(std::string_view collection, std::string_view id) {
  const auto& table = rules();
  auto it = table.find(collection);
  if (it == table.end() || !it->second.carry) return false;
  return !it->second.keep || it->second.keep(id);
}

// These members stay with the installation as a whole. The backup's copies have lost their
// credentials, so restoring "hub" from it would replace a complete entry by one without its key.
const std::vector<std::string>& InstallationMembers() {
  static const std::vector<std::string> members = {"zerediva",      "interim",          "hub",
                                                   "qesAgent",      "printAgents",      "scaleAgents",
                                                   "staffStations", "toolPasswordHash", "auswertungAdminHash"};
  return members;
}

Result<json::Value> decodeJSON(std::string_view payload) {
  auto v = json::Parse(payload);
  if (!v) return Fail(v.error());
  if (!v->IsObject()) return Fail(errors::New("not a JSON object"));
  canonicalize(*v);
  return std::move(*v);
}

void removePath(json::Value& value, const std::vector<std::string_view>& path) { removePathFrom(value, path); }

void removeCredentialNames(json::Value& root) {
  std::vector<json::Value*> work{&root};
  while (!work.empty()) {
    json::Value* v = work.back();
    work.pop_back();
    if (v->IsObject()) {
      // Erases before the children's addresses are taken, because erasing shifts the members. A
      // match goes with its whole value, so an object named "credentials" disappears with
      // everything below it.
      std::erase_if(v->Members(), [](const json::Member& m) { return credentialName(m.name); });
      for (auto& m : v->Members()) work.push_back(&m.value);
    } else if (v->IsArray()) {
      for (auto& item : v->Items()) work.push_back(&item);
    }
  }
}

// "API_Key" becomes "apikey" and matches. "hashtag" does not, as "hash" must stand at the end, nor
// does "spinner", as "pin" must be the whole name. The words match anywhere, so "secretary" counts
// as well.
bool credentialName(std::string_view name) {
  std::string bare;
  bare.reserve(name.size());
  for (char c : name) {
    if (c != '_' && c != '-') bare.push_back(c);
  }
  const std::string n = text::ToLower(bare);
  if (n == "pin" || n.ends_with("hash")) return true;
  return std::any_of(std::begin(kCredentialWords), std::end(kCredentialWords),
                     [&](std::string_view w) { return n.find(w) != std::string::npos; });
}

// Works on its own copy. Sorting makes payloads that differ just in member order or spacing give
// the same bytes.
std::string serialize(json::Value value) {
  canonicalize(value);
  return value.Marshal();
}

Result<Bytes> stripStaff(std::string_view payload) {
  auto v = decodeJSON(payload);
  if (!v) return Fail(v.error());
  removePath(*v, {"pinHash"});
  removeCredentialNames(*v);
  return serialize(std::move(*v));
}

// Both passes are needed: the paths remove hub/key, which no name rule catches, and the walk
// removes credentials that no path lists, such as interim/sitePassword.
Result<Bytes> stripSettings(std::string_view payload) {
  auto v = decodeJSON(payload);
  if (!v) return Fail(v.error());
  for (const auto& path : settingsStripPaths()) removePath(*v, path);
  removeCredentialNames(*v);
  return serialize(std::move(*v));
}

// The backup's object is the base; the target's installation members and users are then laid over
// it. Without a backup document it succeeds and writes nothing. Target settings that are not an
// object are an error and are not overwritten.
Error mergeSettings(const Context& ctx, store::Store& tx, const tenant::ID& pharmacy,
                    const std::optional<store::PlainDocument>& backup) {
  if (!backup) return Error();
  auto merged = rawMembers(backup->Payload);
  if (!merged) return errors::Errorf("%w: the settings are not an object", kErrNotComplete);
  store::Documents& docs = tx.Documents();
  auto current = docs.Get(ctx, pharmacy, kSettings, kSettingsID);
  if (!current) {
    // Any other read error is passed on: taking it for absence would skip the merge with settings
    // that may exist.
    if (!errors::Is(current.error(), kErrNotFound)) return current.error();
    // Nothing to merge with: the backup's settings without the installation's members, only if still absent.
    for (const std::string& name : InstallationMembers()) merged->erase(name);
    auto payload = joinMembers(*merged);
    if (!payload) return payload.error();
    auto put = docs.Put(ctx, pharmacy, kSettings, store::PutRequest{std::string(kSettingsID), *payload, {}, 0});
    return put ? Error() : put.error();
  }
  auto target = rawMembers(current->Payload);
  if (!target) return errors::New("sqlbackup: the current settings are not an object");

  // The target decides both ways: its raw text replaces the backup's member, and a member it lacks
  // is removed. A target without "hub" ends up without one even if the backup has it.
  for (const std::string& name : InstallationMembers()) {
    if (auto it = target->find(name); it != target->end()) {
      (*merged)[name] = it->second;
    } else {
      merged->erase(name);
    }
  }
  const auto member = [](const std::map<std::string, std::string>& m, const char* name) -> std::optional<std::string> {
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
  // The target's list goes first, so for an id in both lists the target's record stays, including
  // the credentials that a backup lacks.
  auto users = unionUsers(member(*target, "users"), member(*merged, "users"));
  if (!users) return users.error();
  if (*users) (*merged)["users"] = std::move(**users);

  auto payload = joinMembers(*merged);
  if (!payload) return payload.error();
  // Passes the version read above, where the create branch passes 0 for a document that must still
  // be absent.
  auto put =
      docs.Put(ctx, pharmacy, kSettings, store::PutRequest{std::string(kSettingsID), *payload, {}, current->Version});
  return put ? Error() : put.error();
}

// An absent or blank current value counts as an empty list. If it is not a list, or the backup's
// value is absent, blank or not a list, current is returned untouched.
Result<std::optional<std::string>> unionUsers(const std::optional<std::string>& current,
                                              const std::optional<std::string>& backup) {
  const std::string_view currentText = current ? std::string_view(*current) : std::string_view();
  auto currentList = rawList(currentText);
  if (!currentList || !backup || text::TrimSpace(*backup).empty()) return current;
  auto backupList = rawList(*backup);
  if (!backupList) return current;

  std::vector<std::string> out = std::move(*currentList);
  std::set<std::string> seen;
  for (const std::string& item : out) seen.insert(userID(item));
  for (std::string& item : *backupList) {
    std::string id = userID(item);
    // A user without an id cannot be matched and is skipped. insert also refuses an id met earlier
    // in the backup itself: a, b with b, c, c gives a, b, c, where the first c is kept.
    if (id.empty() || !seen.insert(std::move(id)).second) continue;
    out.push_back(std::move(item));
  }
  json::Writer w;
  w.BeginArray();
  for (const std::string& item : out) w.Raw(item);
  w.EndArray();
  if (w.Failed()) return Fail(errors::Errorf("sqlbackup: encode the merged users: %w", w.Err()));
  return std::optional<std::string>(w.Take());
}

}  // namespace veltrano::store::sqlbackup
