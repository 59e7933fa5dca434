// The account roster: the settings member "users", an array of objects kept as raw JSON so that members
// the roster operations do not know survive every write.
#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/settings/raw.h"
#include "server/internal/domain/settings/service.h"

namespace veltrano::settings {

// An identifier of white space alone counts as missing.
bool RosterEntry::Valid() const { return !text::TrimSpace(ID).empty(); }

// The typed reading of a roster element, used by decodeEntries. Writing goes through entryObject
// instead, so the member names in both places have to agree.
void RosterEntry::JsonFields(json::Fields<RosterEntry>& f) {
  f.Field("id", &RosterEntry::ID);
  f.Field("name", &RosterEntry::Name);
  f.Field("username", &RosterEntry::Username);
  f.Field("role", &RosterEntry::Role);
  f.Field("active", &RosterEntry::Active);
}

namespace {

// Counts the first try too: a write is given up after its third lost save.
constexpr int kRosterAttempts = 3;

// A roster element: its members as raw JSON text, the last of each name; nullopt for a JSON null.
using Element = std::optional<std::map<std::string, std::string>>;

// Splits the roster into elements that encodeElements can write back. One element that is neither
// an object nor null fails the whole decoding, so a roster of unexpected shape is reported and not
// overwritten.
Result<std::vector<Element>> decodeElements(std::string_view users) {
  const std::string_view trimmed = text::TrimSpace(users);
  if (trimmed.empty() || trimmed == "null") return std::vector<Element>{};
  // Parses users and not trimmed, because the offsets used below to cut out the raw texts must
  // refer to users.
  auto v = json::Parse(users);
  if (!v) return Fail(apperr::Internal(v.error()));
  if (!v->IsArray()) {
    return Fail(apperr::Internal(errors::Errorf("settings: the roster is a JSON %s, not a list", v->KindName())));
  }
  std::vector<Element> out;
  out.reserve(v->Items().size());
  for (const json::Value& item : v->Items()) {
    if (item.IsNull()) {
      // Keeps the place of a null so that encodeElements writes it back there.
      out.emplace_back(std::nullopt);
      continue;
    }
    if (!item.IsObject()) {
      return Fail(
          apperr::Internal(errors::Errorf("settings: a roster element is a JSON %s, not an object", item.KindName())));
    }
    std::map<std::string, std::string> members;
    for (const json::Member& m : item.Members()) {
      members.insert_or_assign(
          m.name, std::string(users.substr(m.value.SourceBegin(), m.value.SourceEnd() - m.value.SourceBegin())));
    }
    out.emplace_back(std::move(members));
  }
  return out;
}

// Rebuilds the whole array, so elements that were not changed also come out compacted and with
// their members sorted by name.
Result<std::string> encodeElements(const std::vector<Element>& elements) {
  json::Writer w;
  w.BeginArray();
  for (const Element& e : elements) {
    if (!e) {
      w.Null();
      continue;
    }
    w.BeginObject();
    for (const auto& [name, raw] : *e) {
      w.Key(name);
      w.Raw(raw);
    }
    w.EndObject();
  }
  w.EndArray();
  if (w.Failed()) return Fail(apperr::Internal(w.Err()));
  return w.Take();
}

// The element's "id" when it is a JSON string; empty otherwise.
std::string idOf(const Element& e) {
  if (!e) return "";
  auto it = e->find("id");
  return it == e->end() ? "" : detail::stringOf(it->second);
}

// Returns the first element with exactly this id. An empty id would match elements that have no
// string id, so callers must rule it out first. The pointer refers into the vector and does not
// survive an append.
Element* findAccount(std::vector<Element>& elements, std::string_view id) {
  for (Element& e : elements) {
    if (e && idOf(e) == id) return &e;
  }
  return nullptr;
}

// The map holds JSON text and not plain values, hence the quoting: the name Anna is stored with
// its quotation marks.
std::map<std::string, std::string> entryObject(const RosterEntry& entry) {
  return {
      {"id", json::Quoted(entry.ID)},
      {"name", json::Quoted(entry.Name)},
      {"username", json::Quoted(entry.Username)},
      {"role", json::Quoted(entry.Role)},
      {"active", entry.Active ? "true" : "false"},
  };
}

// Records the entry: its five members set where they differ byte for byte, or a new element at the end.
bool record(std::vector<Element>& elements, const RosterEntry& entry) {
  std::map<std::string, std::string> fresh = entryObject(entry);
  Element* found = findAccount(elements, entry.ID);
  if (!found) {
    // Appending may move the elements, which is harmless here because found is null on this path.
    elements.emplace_back(std::move(fresh));
    return true;
  }
  bool changed = false;
  for (auto& [name, raw] : fresh) {
    auto it = (*found)->find(name);
    // Compares spelling and not meaning: a stored name written with an escape sequence is replaced
    // even if it decodes to the same text. rosterRenamed compares the decoded text instead.
    if (it != (*found)->end() && it->second == raw && json::Valid(it->second)) continue;
    (**found)[name] = std::move(raw);
    changed = true;
  }
  return changed;
}

// An empty optional tells writeRoster that there is nothing to save, which it treats as success.
Result<std::optional<std::string>> changedRoster(const std::vector<Element>& elements, bool changed) {
  if (!changed) return std::optional<std::string>();
  auto text = encodeElements(elements);
  if (!text) return Fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::string>> rosterWith(std::string_view users, const RosterEntry& entry) {
  auto elements = decodeElements(users);
  if (!elements) return Fail(elements.error());
  const bool changed = record(*elements, entry);
  return changedRoster(*elements, changed);
}

// Works in two passes: stored accounts missing from the directory are first marked inactive, then
// each directory entry is recorded, which updates, reactivates or appends. Nothing is removed.
// Elements without a string id match no directory entry, as ReconcileAccounts admits no blank ids,
// so they are marked inactive too.
Result<std::optional<std::string>> reconciledRoster(std::string_view users, const std::vector<RosterEntry>& directory) {
  auto elements = decodeElements(users);
  if (!elements) return Fail(elements.error());
  std::set<std::string, std::less<>> listed;
  for (const RosterEntry& e : directory) listed.insert(e.ID);
  bool changed = false;
  for (Element& e : *elements) {
    // A null element has no members to mark, and the lines below dereference e.
    if (!e) return Fail(apperr::Internal(errors::New("settings: directory contains a null stored account")));
    if (listed.contains(idOf(e))) continue;
    auto it = e->find("active");
    // Already inactive, so it must not count as a change; otherwise a roster in agreement would be
    // saved again.
    if (it != e->end() && it->second == "false") continue;
    (*e)["active"] = "false";
    changed = true;
  }
  // record stands left of the || so that it runs for each entry; with changed first, the entries
  // after the first change would be skipped.
  for (const RosterEntry& entry : directory) changed = record(*elements, entry) || changed;
  return changedRoster(*elements, changed);
}

Result<std::optional<std::string>> rosterRenamed(std::string_view users, std::string_view id, std::string_view name) {
  auto elements = decodeElements(users);
  if (!elements) return Fail(elements.error());
  Element* found = findAccount(*elements, id);
  // An unknown id means no write and no error; renaming never adds an account.
  if (!found) return std::optional<std::string>();
  auto it = (*found)->find("name");
  if (it != (*found)->end()) {
    auto v = json::Parse(it->second);
    // Compares the decoded text, so a different spelling of the same name causes no write.
    if (v && v->IsString() && v->Text() == name) return std::optional<std::string>();
  }
  (**found)["name"] = json::Quoted(name);
  return changedRoster(*elements, true);
}

Result<std::vector<RosterEntry>> decodeEntries(std::string_view users) {
  std::vector<RosterEntry> entries;
  if (!text::TrimSpace(users).empty()) {
    if (Error err = json::Unmarshal(users, entries)) return Fail(apperr::Internal(err));
  }
  // Elements without a usable id stay in the stored text but are not listed as accounts.
  std::erase_if(entries, [](const RosterEntry& e) { return !e.Valid(); });
  return entries;
}

}  // namespace

// Reads the settings, lets change compute a new roster and saves under the version just read. If
// another writer got there first, the loop starts again from fresh settings, so change may run up
// to three times and must depend only on the text it is given. The text in exhausted becomes the
// cause of the final conflict.
Error Service::writeRoster(const Context& ctx, const tenant::ID& pharmacy, const RosterChange& change,
                           std::string_view exhausted) const {
  for (int attempt = 0; attempt < kRosterAttempts; ++attempt) {
    auto cur = current(ctx, pharmacy);
    if (!cur) return cur.error();
    auto roster = change(cur->settings.Users.text);
    // An error from change ends the loop at once, even a conflict; only a conflict from save leads
    // to another attempt.
    if (!roster) return roster.error();
    if (!*roster) return Error();
    // Replaces the roster alone; the other settings go back as they were read in this attempt.
    cur->settings.Users = json::RawMessage(std::move(**roster));
    auto saved = save(ctx, pharmacy, cur->version, cur->settings);
    if (saved) return Error();
    if (!apperr::HasCode(saved.error(), "resource.conflict")) return saved.error();
  }
  const apperr::Error conflict = apperr::Conflict("resource.conflict");
  // Without a text the conflict carries no cause, just like the one ReconcileAccounts returns for
  // an outdated expected list.
  if (exhausted.empty()) return conflict;
  return conflict.Wrap(errors::New(std::string(exhausted)));
}

Result<std::vector<RosterEntry>> Service::Roster(const Context& ctx, const tenant::ID& pharmacy) const {
  auto cur = current(ctx, pharmacy);
  if (!cur) return Fail(cur.error());
  return decodeEntries(cur->settings.Users.text);
}

Error Service::RecordAccount(const Context& ctx, const tenant::ID& pharmacy, const RosterEntry& entry) const {
  // Rejected before any read, since findAccount would otherwise take a blank id for that of an
  // element without one.
  if (!entry.Valid()) {
    return apperr::Internal(errors::New("settings: an account without an identifier cannot be recorded"));
  }
  return writeRoster(
      ctx, pharmacy, [&](std::string_view users) { return rosterWith(users, entry); },
      "settings: the roster could not be written beside concurrent changes");
}

// Brings the roster in line with directory, provided the stored accounts still equal expected, the
// list the caller worked from.
Error Service::ReconcileAccounts(const Context& ctx, const tenant::ID& pharmacy,
                                 const std::vector<RosterEntry>& expected,
                                 const std::vector<RosterEntry>& directory) const {
  std::set<std::string_view> ids;
  for (const RosterEntry& e : directory) {
    // insert reports false in second when the id is already there, so a1, b2, a1 fails at the
    // third entry.
    if (!e.Valid() || !ids.insert(e.ID).second) {
      return apperr::Internal(errors::New("settings: directory contains an invalid or duplicate account"));
    }
  }
  return writeRoster(
      ctx, pharmacy,
      [&](std::string_view users) -> Result<std::optional<std::string>> {
        auto stored = decodeEntries(users);
        if (!stored) return Fail(stored.error());
        // Checked again on each attempt, so a roster that changed between two attempts ends in a
        // conflict and is not overwritten. The comparison includes the order of the accounts, but
        // leaves out elements without an id, which decodeEntries drops.
        if (*stored != expected) return Fail(apperr::Conflict("resource.conflict"));
        return reconciledRoster(users, directory);
      },
      "");
}

Error Service::UpdateAccountName(const Context& ctx, const tenant::ID& pharmacy, std::string_view id,
                                 std::string_view name) const {
  // Only the check is trimmed; the name is stored as given, surrounding spaces included.
  if (text::TrimSpace(id).empty() || text::TrimSpace(name).empty()) {
    return apperr::Internal(errors::New("settings: a confirmed account name needs an identifier and name"));
  }
  return writeRoster(
      ctx, pharmacy, [&](std::string_view users) { return rosterRenamed(users, id, name); },
      "settings: the account name could not be written beside concurrent changes");
}

}  // namespace veltrano::settings
