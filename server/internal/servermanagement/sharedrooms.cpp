/*
 * Reads and changes the settings of one room, with or without a bound tenant. With a tenant, a
 * room has its own versioned record in the stations repository; without one, it is JSON text in
 * the SharedDraft of the management configuration and its version stays 0. roomSnapshot picks the
 * source, and the room settings service then fills in defaults or checks a change against an
 * in-memory repository. Updates compare the caller's revision before saveSharedRoom writes. Once a
 * tenant exists, adoptSharedDraft moves the drafted rooms into records and clears the draft.
 */
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/defer.h"
#include "base/format.h"
#include "base/strconv.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/repository/stations/stations.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/servermanagement/sharedsettings.h"

namespace veltrano::servermanagement {

namespace {

struct draftTemplate {
  std::string Delivery;
  std::string TemplateID;
  static void JsonFields(json::Fields<draftTemplate>& f) {
    f.Field("Delivery", &draftTemplate::Delivery);
    f.Field("TemplateID", &draftTemplate::TemplateID);
  }
};

struct draftTemplates {
  std::string Default;
  std::optional<std::vector<draftTemplate>> ByDelivery;  // null when there is none
  static void JsonFields(json::Fields<draftTemplates>& f) {
    f.Field("Default", &draftTemplates::Default);
    f.Field("ByDelivery", &draftTemplates::ByDelivery);
  }
};

// A step without templates leaves the Templates key out instead of writing null, as in
// {"SendMail":false,"SendBcc":true}.
struct draftMail {
  bool SendMail = false;
  bool SendBcc = false;
  std::optional<draftTemplates> Templates;
  static void JsonFields(json::Fields<draftMail>& f) {
    f.Field("SendMail", &draftMail::SendMail);
    f.Field("SendBcc", &draftMail::SendBcc);
    f.Field("Templates", &draftMail::Templates, json::kOmitEmpty);
  }
};

struct draftSkip {
  bool Single = false;
  bool Bulk = false;
  static void JsonFields(json::Fields<draftSkip>& f) {
    f.Field("Single", &draftSkip::Single);
    f.Field("Bulk", &draftSkip::Bulk);
  }
};

// Stored JSON form of a room's saved settings. The field names are the stored keys, and decoding
// is strict, so renaming or removing one makes existing drafts unreadable. The optional members
// keep "not set" (null or left out) apart from "set but empty".
struct draftRoom {
  std::optional<bool> RequireIntakeApproval;
  std::optional<std::map<std::string, bool>> Documents;
  std::optional<std::map<std::string, bool>> PluginDocuments;
  std::optional<std::vector<int>> Statuses;
  std::optional<std::map<std::string, int>> CompletionStatuses;
  std::optional<std::map<std::string, draftMail>> MailDefaults;
  std::string LabelPrint;
  std::optional<draftSkip> SkipConfirmation;
  static void JsonFields(json::Fields<draftRoom>& f) {
    // Left out only when unset: an explicit false is still written, because false and "use the
    // default" are different answers.
    f.Field("RequireIntakeApproval", &draftRoom::RequireIntakeApproval, json::kOmitEmpty);
    f.Field("Documents", &draftRoom::Documents);
    f.Field("PluginDocuments", &draftRoom::PluginDocuments);
    f.Field("Statuses", &draftRoom::Statuses);
    f.Field("CompletionStatuses", &draftRoom::CompletionStatuses);
    f.Field("MailDefaults", &draftRoom::MailDefaults);
    f.Field("LabelPrint", &draftRoom::LabelPrint);
    f.Field("SkipConfirmation", &draftRoom::SkipConfirmation, json::kOmitEmpty);
  }
};

// Turns a stored number into a status. The range check comes before the cast, so an oversized
// number cannot be cut down to a valid one; in a one-byte type, 259 would become 3. noneAllowed
// additionally lets kNone through.
Result<orders::Status> statusOf(int number, bool noneAllowed) {
  if (number < 0 || number > 255) return Fail(unavailable());
  auto s = static_cast<orders::Status>(number);
  if (!orders::IsKnown(s) && !(noneAllowed && s == orders::Status::kNone)) return Fail(unavailable());
  return s;
}

repository::stations::Repository stationsOn(store::Store& st) {
  // The shared_ptr is built from an empty owner, so it points at st without counting references or
  // deleting it. The repository must therefore not be used after st is gone.
  return repository::stations::Repository(std::shared_ptr<store::Store>(std::shared_ptr<store::Store>(), &st));
}

}  // namespace

// Documents and statuses are written as their enum numbers, so those numbers are part of the
// stored format and must not be reassigned. Parts that are unset in c stay null in the text.
Result<std::string> encodeRoomDraft(const stations::SavedRoomConfig& c) {
  draftRoom d;
  d.RequireIntakeApproval = c.RequireIntakeApproval;
  if (c.Documents) {
    auto& docs = d.Documents.emplace();
    // JSON object keys are strings, so the document number becomes one: the label document, number
    // 1, is stored as "1".
    for (const auto& [doc, on] : *c.Documents) docs.emplace(std::to_string(static_cast<int>(doc)), on);
  }
  d.PluginDocuments = c.PluginDocuments;
  if (c.Statuses) {
    auto& list = d.Statuses.emplace();
    for (orders::Status s : *c.Statuses) list.push_back(static_cast<int>(s));
  }
  if (c.CompletionStatuses) {
    auto& actions = d.CompletionStatuses.emplace();
    for (const auto& [action, s] : *c.CompletionStatuses) actions.emplace(action, static_cast<int>(s));
  }
  if (c.MailDefaults) {
    auto& steps = d.MailDefaults.emplace();
    for (const auto& [step, m] : *c.MailDefaults) {
      draftMail mail{m.SendMail, m.SendBcc, std::nullopt};
      if (m.Templates) {
        auto& t = mail.Templates.emplace();
        t.Default = m.Templates->Default;
        // An empty list is written as null. decodeRoomDraft turns null back into an empty list, so
        // the round trip gives an equal value.
        if (!m.Templates->ByDelivery.empty()) {
          auto& list = t.ByDelivery.emplace();
          for (const auto& entry : m.Templates->ByDelivery) list.push_back({entry.Delivery, entry.TemplateID});
        }
      }
      steps.emplace(step, std::move(mail));
    }
  }
  d.LabelPrint = c.LabelPrint.String();
  if (c.SkipConfirmation) d.SkipConfirmation = draftSkip{c.SkipConfirmation->Single, c.SkipConfirmation->Bulk};
  auto text = json::Marshal(d);
  if (!text) return Fail(unavailable(text.error()));
  return text;
}

// Reverses encodeRoomDraft. Text that does not fit exactly, such as an unknown key or a number
// without a meaning here, fails as unavailable as a whole; nothing is skipped, since a later save
// would then lose it for good.
Result<stations::SavedRoomConfig> decodeRoomDraft(std::string_view text) {
  draftRoom d;
  if (json::Unmarshal(text, d, json::DecodeOptions::Strict())) return Fail(unavailable());
  stations::SavedRoomConfig c;
  c.RequireIntakeApproval = d.RequireIntakeApproval;
  if (d.Documents) {
    auto& docs = c.Documents.emplace();
    for (const auto& [key, on] : *d.Documents) {
      auto number = strconv::Atoi(key);
      if (!number || *number < 0 || *number > 255) return Fail(unavailable());
      auto doc = static_cast<stations::Document>(*number);
      // An empty name marks a number that belongs to no document, so a key such as "6" is refused
      // although it is within range.
      if (stations::String(doc).empty()) return Fail(unavailable());
      docs.emplace(doc, on);
    }
  }
  c.PluginDocuments = d.PluginDocuments;
  if (d.Statuses) {
    auto& list = c.Statuses.emplace();
    for (int n : *d.Statuses) {
      // A list of statuses must name real ones, so kNone gets no exception here.
      auto s = statusOf(n, false);
      if (!s) return Fail(s.error());
      list.push_back(*s);
    }
  }
  if (d.CompletionStatuses) {
    auto& actions = c.CompletionStatuses.emplace();
    for (const auto& [action, n] : *d.CompletionStatuses) {
      // kNone is a valid value for an action, so 0 is accepted: {"skip":0} decodes to kNone.
      auto s = statusOf(n, true);
      if (!s) return Fail(s.error());
      actions.emplace(action, *s);
    }
  }
  if (d.MailDefaults) {
    auto& steps = c.MailDefaults.emplace();
    for (const auto& [step, m] : *d.MailDefaults) {
      stations::MailDefault mail{m.SendMail, m.SendBcc, std::nullopt};
      if (m.Templates) {
        auto& t = mail.Templates.emplace();
        t.Default = m.Templates->Default;
        if (m.Templates->ByDelivery) {
          for (const auto& entry : *m.Templates->ByDelivery) t.ByDelivery.push_back({entry.Delivery, entry.TemplateID});
        }
      }
      steps.emplace(step, std::move(mail));
    }
  }
  // Empty text is how an unset label print is stored, so it bypasses the parser and leaves the
  // field at its default.
  if (!d.LabelPrint.empty()) {
    auto label = stations::ParseLabelPrint(d.LabelPrint);
    if (!label) return Fail(unavailable());
    c.LabelPrint = *label;
  }
  if (d.SkipConfirmation)
    c.SkipConfirmation = stations::SkipConfirmation{d.SkipConfirmation->Single, d.SkipConfirmation->Bulk};
  return c;
}

// Adds one room's saved settings and version to a shared snapshot the caller has already read.
// Both reads must see the same state as that snapshot, or the revision built from them would not
// describe the returned settings.
Result<sharedRoomSnapshot> roomSnapshotOf(const Context& ctx, store::Store& st, sharedSnapshot shared,
                                          stations::Room room) {
  sharedRoomSnapshot out;
  if (shared.bound) {
    auto repo = stationsOn(st);
    auto saved = repo.RoomConfig(ctx, shared.bound->Tenant, room);
    if (!saved) return Fail(saved.error());
    auto version = repo.RoomConfigVersion(ctx, shared.bound->Tenant, room);
    if (!version) return Fail(version.error());
    out.saved = std::move(*saved);
    out.version = *version;
  } else if (const auto& draft = shared.configuration.SharedDraft) {
    // A room without a draft is no error: saved stays empty, which later resolves to the room's
    // defaults.
    if (auto it = draft->Rooms.find(stations::String(room)); it != draft->Rooms.end()) {
      auto saved = decodeRoomDraft(it->second.text);
      if (!saved) return Fail(saved.error());
      out.saved = std::move(*saved);
    }
  }
  // Moved last, because the branches above still read the binding and the draft inside shared.
  out.shared = std::move(shared);
  return out;
}

Result<sharedRoomSnapshot> roomSnapshot(const Context& ctx, store::Store& st, stations::Room room) {
  auto shared = readSharedSnapshot(ctx, st);
  if (!shared) return Fail(shared.error());
  return roomSnapshotOf(ctx, st, std::move(*shared), room);
}

// Appends room and version to the shared revision, for example "unbound:5:0:filling:0" at
// management version 5. Without a tenant the last number stays 0, and a room change shows through
// the management version instead, which alters the revisions of the other rooms too.
std::string roomRevision(stations::Room room, std::int64_t version, const sharedSnapshot& snap) {
  return Sprintf("%s:%s:%d", snap.revision(), stations::String(room), version);
}

// Checks the draft, stores it and returns the resolved settings. version is the room version the
// caller read, and it matters only when a tenant is bound.
Result<stations::RoomConfig> saveSharedRoom(const Context& ctx, store::Store& st, std::int64_t version,
                                            stations::Room room, const sharedRoomSnapshot& snap,
                                            const stations::SavedRoomConfig& draft) {
  // The settings service saves into this in-memory repository, which starts from the current
  // settings. A refused draft thus fails before the store is touched, and what held() returns
  // afterwards is the accepted form to persist.
  auto held = std::make_shared<roomDraftRepository>(snap.saved);
  auto resolved = stations::NewRoomSettings(held).Save(ctx, snap.shared.scope(), room, draft);
  if (!resolved) return Fail(resolved.error());
  if (snap.shared.bound) {
    if (Error err = stationsOn(st).SaveRoomConfigVersion(ctx, snap.shared.bound->Tenant, room, version, held->held()))
      return Fail(err);
    return resolved;
  }
  auto text = encodeRoomDraft(held->held());
  if (!text) return Fail(text.error());
  Configuration config = snap.shared.configuration;
  // config is a full copy of the configuration, partner secrets included, so they are wiped on
  // each way out, failed saves included.
  Defer wipe([&] { setup::WipeSecrets(config.Partner); });
  SharedDraft& shared = config.SharedDraft ? *config.SharedDraft : config.SharedDraft.emplace();
  // insert_or_assign is needed because the room may already have a draft; a plain insert would
  // keep the old text.
  shared.Rooms.insert_or_assign(stations::String(room), json::RawMessage(std::move(*text)));
  if (Error err = savePharmacyConfiguration(ctx, st, snap.shared.version, config)) return Fail(err);
  return resolved;
}

// Turns the drafted rooms into records of the newly bound pharmacy, then clears the draft. Run it
// in a transaction that is rolled back on error: a failure at a later room comes after earlier
// ones have been written.
Error adoptSharedDraft(const Context& ctx, store::Store& st, const tenant::ID& pharmacy, const Configuration& config) {
  if (!config.SharedDraft) return Error();
  // Names are checked first because the loop below walks the known rooms. It would pass over an
  // unknown name, and the reset at the end would then discard that draft unnoticed.
  for (const auto& [name, _] : config.SharedDraft->Rooms) {
    if (!stations::ParseRoom(name)) return unavailable();
  }
  auto repo = stationsOn(st);
  for (stations::Room room : stations::Rooms()) {
    auto it = config.SharedDraft->Rooms.find(stations::String(room));
    if (it == config.SharedDraft->Rooms.end()) continue;
    auto saved = decodeRoomDraft(it->second.text);
    if (!saved) return saved.error();
    // Each draft passes through the settings service again, this time for the real pharmacy and
    // from an empty start, so the rules are applied before a record is written.
    auto held = std::make_shared<roomDraftRepository>();
    auto accepted = stations::NewRoomSettings(held).Save(ctx, pharmacy, room, *saved);
    if (!accepted) return accepted.error();
    // Version 0 stands for a room without a record. A room that already has one makes the save
    // fail, so adoption cannot overwrite it; a successful one leaves the room at version 1.
    if (Error err = repo.SaveRoomConfigVersion(ctx, pharmacy, room, 0, held->held())) return err;
  }
  auto record = st.Documents().Get(ctx, tenant::PlatformScope, store::kSettings, kManagementID);
  if (!record) return record.error();
  secret::Wipe(record->Payload);
  // Works on the configuration as stored now, not on the config argument, which may have been read
  // earlier; saving that one could undo changes made in between.
  auto current = load(ctx, st);
  if (!current) return current.error();
  current->SharedDraft.reset();
  Error err = savePharmacyConfiguration(ctx, st, record->Version, *current);
  setup::WipeSecrets(current->Partner);
  return err;
}

// Settings and revision come from the same snapshot, so a caller can hand the revision to
// UpdateRoom as proof of what it saw.
Result<SharedRoomView> SharedSettings::Room(const Context& ctx, stations::Room room) const {
  auto view = inSnapshot(ctx, store_.get(), [&](const Context& c, store::Store& tx) -> Result<SharedRoomView> {
    auto snap = roomSnapshot(c, tx, room);
    if (!snap) return Fail(snap.error());
    auto resolved = stations::NewRoomSettings(std::make_shared<roomDraftRepository>(snap->saved))
                        .Config(c, snap->shared.scope(), room);
    if (!resolved) return Fail(resolved.error());
    return SharedRoomView{roomRevision(room, snap->version, snap->shared), std::move(*resolved)};
  });
  if (!view) return Fail(sharedSettingsError(view.error()));
  return view;
}

// Applies a change only if the room is still at the revision the caller read; otherwise it reports
// resource.conflict and writes nothing.
Result<SharedRoomView> SharedSettings::UpdateRoom(const Context& ctx, std::string_view revision, stations::Room room,
                                                  const stations::SavedRoomConfig& draft) {
  auto release = hold(ctx);
  if (!release) return Fail(release.error());
  // Keeps the hold until the function returns, so it covers the comparison, the save and the
  // second read.
  Defer held(std::move(*release));
  auto view = inSnapshot(ctx, store_.get(), [&](const Context& c, store::Store& tx) -> Result<SharedRoomView> {
    auto before = roomSnapshot(c, tx, room);
    if (!before) return Fail(before.error());
    if (roomRevision(room, before->version, before->shared) != revision)
      return Fail(apperr::Conflict("resource.conflict"));
    auto resolved = saveSharedRoom(c, tx, before->version, room, *before, draft);
    if (!resolved) return Fail(resolved.error());
    // Saving raises either the room version or the management version. The returned revision must
    // include that, or the caller's next update would end in a conflict.
    auto after = roomSnapshot(c, tx, room);
    if (!after) return Fail(after.error());
    return SharedRoomView{roomRevision(room, after->version, after->shared), std::move(*resolved)};
  });
  if (!view) return Fail(sharedSettingsError(view.error()));
  return view;
}

}  // namespace veltrano::servermanagement
