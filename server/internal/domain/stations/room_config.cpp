/*
 * Turns a pharmacy's partial room configuration into the complete one a room works with, and
 * checks drafts before they are stored. Reading fetches the stored record and resolves it against
 * the room's profile; saved values that no longer fit are dropped or replaced by a fallback
 * instead of failing. Saving goes through scope check, merge with the stored record where the
 * draft leaves gaps, acceptance, write and finally resolution of what was written. Acceptance and
 * resolution share resolveStatuses, so completion statuses are judged against the same list on
 * both paths.
 */
#include "server/internal/domain/stations/room_config.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/panic.h"
#include "base/text.h"
#include "server/internal/documents/documents.h"
#include "server/internal/domain/stations/room_profile.h"
#include "server/internal/domain/workflow/policy.h"

namespace veltrano::stations {
namespace {

using orders::Status;

constexpr std::size_t kMaxDeliveryTemplates = 64;
constexpr std::size_t kMaxTemplateIDBytes = 256;

// Relies on the rooms being numbered without gaps from kOffice to kPickup; a value cast from an
// integer outside that range is no room.
bool isRoom(Room r) { return r >= Room::kOffice && r <= Room::kPickup; }

// A value without a name is no document, which catches integers cast to the enum.
bool isDocument(Document d) { return !String(d).empty(); }

bool contains(const std::vector<Status>& list, Status s) { return std::ranges::find(list, s) != list.end(); }

bool isRetired(Room r, const std::string& name) {
  const auto retired = detail::RetiredKeys(r);
  return std::ranges::find(retired, name) != retired.end();
}

// Depends on the plug-ins registered at the moment of the call, so a key accepted when saved can
// fail here later.
bool isPluginDocument(const std::string& key) {
  auto t = documents::Parse(key);
  return t && std::get<2>(t->Plugin());
}

ValidationError malformed(std::string_view field, std::string value) {
  ValidationError e(kCodeMalformed, field);
  e.Value = std::move(value);
  return e;
}

// An absent list takes the room's defaults, an empty one stays empty. Order and repeats survive;
// only statuses the room does not offer are dropped.
std::vector<Status> resolveStatuses(Room r, const std::optional<std::vector<Status>>& saved) {
  const std::vector<Status> offered = detail::OfferedStatuses(r);
  std::vector<Status> out;
  for (Status s : saved ? *saved : detail::DefaultStatuses(r)) {
    if (contains(offered, s)) out.push_back(s);
  }
  return out;
}

// Masks each switch by what the room offers, so a stored choice can be reused without being
// refused by acceptRoomConfig.
SkipConfirmation skipFor(Room r, const SkipConfirmation& s) {
  return {OffersSkipConfirmation(r) && s.Single, OffersBulkSkipConfirmation(r) && s.Bulk};
}

// The result points into the given vector, which must outlive it; null when the room has no such
// step.
const detail::MailStep* findStep(const std::vector<detail::MailStep>& steps, const std::string& name) {
  auto it = std::ranges::find_if(steps, [&](const detail::MailStep& m) { return m.step == name; });
  return it == steps.end() ? nullptr : &*it;
}

// The checked templates of a step (absent when nothing is chosen); an error on a refusal.
Result<std::optional<MailTemplates>> acceptTemplates(const detail::MailStep& step,
                                                     const std::optional<MailTemplates>& submitted) {
  // This text stays internal: acceptRoomConfig answers any refusal with a malformed error naming
  // the step.
  const Error refused = errors::New("refused");
  if (!submitted) return std::optional<MailTemplates>{};
  const bool perDeliveryAllowed = !step.anyStatus && !step.prescription;
  if (!perDeliveryAllowed && !submitted->ByDelivery.empty()) return Fail(refused);
  if (submitted->ByDelivery.size() > kMaxDeliveryTemplates) return Fail(refused);
  MailTemplates out;
  // Trimmed before measuring, so surrounding blanks do not count towards the 256 bytes.
  out.Default = std::string(text::TrimSpace(submitted->Default));
  if (out.Default.size() > kMaxTemplateIDBytes) return Fail(refused);
  std::set<std::string> keys;
  for (const DeliveryTemplate& entry : submitted->ByDelivery) {
    std::string key = workflow::DeliveryKey(entry.Delivery);
    std::string id(text::TrimSpace(entry.TemplateID));
    // Duplicates are found by normalized key: "DHL" and " dhl " share one, so the second insert
    // fails and the whole set is refused.
    if (key.empty() || !keys.insert(key).second || id.empty() || id.size() > kMaxTemplateIDBytes) {
      return Fail(refused);
    }
    // The delivery keeps its submitted spelling, since MailTemplates::For normalizes it again on
    // lookup; only the identifier is trimmed.
    out.ByDelivery.push_back({entry.Delivery, std::move(id)});
  }
  // Must come before the any-status check: a blank choice counts as no choice and passes even for
  // a step that takes no template.
  if (out.Default.empty() && out.ByDelivery.empty()) return std::optional<MailTemplates>{};
  if (step.anyStatus) return Fail(refused);
  return std::optional<MailTemplates>{std::move(out)};
}

// Builds a new record from the checked parts instead of editing the draft, so whatever is not
// copied here is not stored. The first refusal ends the check.
Result<SavedRoomConfig> acceptRoomConfig(Room room, const SavedRoomConfig& draft) {
  SavedRoomConfig out;

  if (draft.RequireIntakeApproval) {
    // Rooms that do not offer the switch resolve to true, so a submitted true is harmless and
    // merely left out, while false is refused.
    if (OffersIntakeApproval(room)) {
      out.RequireIntakeApproval = draft.RequireIntakeApproval;
    } else if (!*draft.RequireIntakeApproval) {
      return Fail(malformed("requireIntakeApproval", String(room)));
    }
  }

  if (draft.Documents) {
    // Creates the map even if no entry follows, so that a present but empty map is not stored as
    // an absent one.
    out.Documents.emplace();
    for (const auto& [doc, on] : *draft.Documents) {
      // An unknown document that is switched off changes nothing and is dropped; switched on, it
      // is refused.
      if (isDocument(doc)) {
        (*out.Documents)[doc] = on;
      } else if (on) {
        RoomError e;
        e.Code = kCodeRoomOffersNoSuchDocument;
        e.Room = room;
        return Fail(e);
      }
    }
  }

  if (draft.PluginDocuments) {
    out.PluginDocuments.emplace();
    for (const auto& [key, on] : *draft.PluginDocuments) {
      if (!isPluginDocument(key)) return Fail(malformed("documents", key));
      (*out.PluginDocuments)[key] = on;
    }
  }

  if (draft.Statuses) {
    std::set<Status> seen;
    for (Status s : *draft.Statuses) {
      if (!OffersStatus(room, s)) {
        RoomError e;
        e.Code = kCodeRoomOffersNoSuchStatus;
        e.Room = room;
        return Fail(e);
      }
      if (!seen.insert(s).second) return Fail(malformed("statuses", orders::String(s)));
    }
    out.Statuses = draft.Statuses;
  }

  if (draft.CompletionStatuses) {
    // Uses the draft's own list, or the room's defaults if it has none. Stored statuses play no
    // part, as they are not merged.
    const std::vector<Status> resolved = resolveStatuses(room, draft.Statuses);
    out.CompletionStatuses.emplace();
    for (const auto& [action, status] : *draft.CompletionStatuses) {
      // Retired keys are skipped before the lookup, so a record that still carries them can be
      // saved again and loses them on the way.
      if (isRetired(room, action)) continue;
      auto targets = CompletionTargets(room, action);
      if (!targets) return Fail(malformed("completionStatuses", action));
      // kNone is valid for every known action; any other status must be both a target of the
      // action and settable in this room.
      if (status != Status::kNone && (!contains(*targets, status) || !contains(resolved, status))) {
        return Fail(malformed("completionStatuses", action));
      }
      (*out.CompletionStatuses)[action] = status;
    }
  }

  if (draft.MailDefaults) {
    // Kept in a local because findStep returns a pointer into it.
    const auto steps = detail::RoomMailSteps(room);
    out.MailDefaults.emplace();
    for (const auto& [name, value] : *draft.MailDefaults) {
      if (isRetired(room, name)) continue;
      const detail::MailStep* step = findStep(steps, name);
      if (step == nullptr) return Fail(malformed("mailDefaults", name));
      auto templates = acceptTemplates(*step, value.Templates);
      if (!templates) return Fail(malformed("mailDefaults", name));
      (*out.MailDefaults)[name] = MailDefault{value.SendMail, value.SendMail && value.SendBcc, std::move(*templates)};
    }
  }

  if (!draft.LabelPrint.IsZero()) {
    auto moment = ParseLabelPrint(draft.LabelPrint.String());
    if (!OffersLabelPrint(room) || !moment) return Fail(malformed("labelPrint", draft.LabelPrint.String()));
    out.LabelPrint = *moment;
  }

  if (draft.SkipConfirmation) {
    const SkipConfirmation& s = *draft.SkipConfirmation;
    if ((s.Single && !OffersSkipConfirmation(room)) || (s.Bulk && !OffersBulkSkipConfirmation(room))) {
      return Fail(malformed("skipConfirmation", String(room)));
    }
    // A choice with both switches off passes in every room, but is stored only where the single
    // switch is offered.
    if (OffersSkipConfirmation(room)) out.SkipConfirmation = s;
  }
  return out;
}

// Whether the merge could fill anything the draft omits.
bool needsStored(Room room, const SavedRoomConfig& draft) {
  // An omitted approval switch causes a read even in rooms that do not offer it; the same goes for
  // the label moment below.
  if (!draft.CompletionStatuses || !draft.RequireIntakeApproval || !draft.MailDefaults) return true;
  for (const auto& [name, value] : *draft.MailDefaults) {
    if (MailStepChoosesTemplate(room, name) && !value.Templates) return true;
  }
  if (draft.LabelPrint.IsZero()) return true;
  return !draft.SkipConfirmation && OffersSkipConfirmation(room);
}

// Documents, plug-in documents and statuses are never taken over: omitting them restores the defaults.
SavedRoomConfig keepStoredWhereOmitted(Room room, SavedRoomConfig draft, const SavedRoomConfig& stored) {
  if (!draft.CompletionStatuses && stored.CompletionStatuses) {
    draft.CompletionStatuses.emplace();
    for (const auto& [action, status] : *stored.CompletionStatuses) {
      auto targets = CompletionTargets(room, action);
      // Drops stored entries whose action or target the profile no longer knows. Whether the
      // status fits the draft's new list is left to acceptRoomConfig, which may still refuse it.
      if (targets && (status == Status::kNone || contains(*targets, status))) {
        (*draft.CompletionStatuses)[action] = status;
      }
    }
  }
  // Without the room check, an old stored false could make acceptRoomConfig refuse a draft that
  // never mentioned the switch.
  if (!draft.RequireIntakeApproval && OffersIntakeApproval(room)) {
    draft.RequireIntakeApproval = stored.RequireIntakeApproval;
  }
  // A submitted map replaces the stored one: steps it omits are lost, and only missing templates
  // of named steps are filled in. Submitting blank templates instead of none therefore clears the
  // stored choice.
  if (draft.MailDefaults) {
    for (auto& [name, value] : *draft.MailDefaults) {
      if (value.Templates || !stored.MailDefaults) continue;
      auto it = stored.MailDefaults->find(name);
      if (it != stored.MailDefaults->end()) value.Templates = it->second.Templates;
    }
  } else {
    draft.MailDefaults = stored.MailDefaults;
  }
  if (draft.LabelPrint.IsZero()) draft.LabelPrint = stored.LabelPrint;
  if (!draft.SkipConfirmation && stored.SkipConfirmation) {
    draft.SkipConfirmation = skipFor(room, *stored.SkipConfirmation);
  }
  return draft;
}

// Runs before the repository is touched, so an invalid pharmacy or room never reaches it.
Error checkRoomScope(const tenant::ID& pharmacy, Room room) {
  if (Error err = pharmacy.Validate()) return errors::Errorf("stations: room configuration: %w", err);
  if (!isRoom(room)) return malformed("room", Sprintf("%d", static_cast<int>(room)));
  return {};
}

}  // namespace

// The first entry with a matching key wins; a delivery without a key or without an entry gets the
// default, which may be empty.
std::string MailTemplates::For(std::string_view delivery) const {
  const std::string key = workflow::DeliveryKey(delivery);
  if (key.empty()) return Default;
  for (const DeliveryTemplate& entry : ByDelivery) {
    if (workflow::DeliveryKey(entry.Delivery) == key) return entry.TemplateID;
  }
  return Default;
}

std::string TemplateFor(const std::optional<MailTemplates>& templates, std::string_view delivery) {
  return templates ? templates->For(delivery) : std::string();
}

RoomConfig ResolveRoomConfig(Room room, const SavedRoomConfig& saved) {
  RoomConfig out;
  // Every known document gets an entry, so callers find an explicit false rather than a gap.
  for (Document d : stations::Documents()) out.Documents[d] = false;
  for (Document d : detail::DefaultDocuments(room)) out.Documents[d] = true;
  if (saved.Documents && isRoom(room)) {
    for (const auto& [doc, on] : *saved.Documents) {
      if (isDocument(doc)) out.Documents[doc] = on;
    }
  }

  // Has to precede the completion loop, which checks against this list.
  out.Statuses = resolveStatuses(room, saved.Statuses);

  // The condition covers both the offer and the saved value; if either is missing, approval is
  // required.
  out.RequireIntakeApproval =
      OffersIntakeApproval(room) && saved.RequireIntakeApproval ? *saved.RequireIntakeApproval : true;

  if (isRoom(room) && saved.PluginDocuments) {
    for (const auto& [key, on] : *saved.PluginDocuments) {
      if (isPluginDocument(key)) out.PluginDocuments[key] = on;
    }
  }

  for (const detail::CompletionDefault& c : detail::Completion(room)) {
    Status s = c.status;
    if (saved.CompletionStatuses) {
      auto it = saved.CompletionStatuses->find(c.action);
      if (it != saved.CompletionStatuses->end()) s = it->second;
    }
    // An empty target list allows any status of the room. With shipping statuses reduced to
    // pickup-ready and complete, "dispatch" finds its status missing and becomes kNone, while
    // "complete" keeps its own.
    if (!contains(out.Statuses, s) || (!c.targets.empty() && !contains(c.targets, s))) s = Status::kNone;
    out.CompletionStatuses[c.action] = s;
  }

  for (const detail::MailStep& step : detail::RoomMailSteps(room)) {
    MailDefault value = step.value;
    if (saved.MailDefaults) {
      auto it = saved.MailDefaults->find(step.step);
      // A saved entry replaces the step's default as a whole, including its templates.
      if (it != saved.MailDefaults->end()) value = it->second;
    }
    value.SendBcc = value.SendMail && value.SendBcc;
    out.MailDefaults[step.step] = std::move(value);
  }

  if (room == Room::kFilling) {
    auto moment = ParseLabelPrint(saved.LabelPrint.String());
    // A moment that cannot be parsed becomes per item, so the filling room always has one.
    out.LabelPrint = moment ? *moment : kLabelPrintPerItem;
  }

  if (saved.SkipConfirmation) out.SkipConfirmation = skipFor(room, *saved.SkipConfirmation);
  return out;
}

RoomSettings NewRoomSettings(std::shared_ptr<RoomConfigRepository> repo) {
  if (!repo) throw Panic("stations: room settings require a repository");
  return RoomSettings(std::move(repo));
}

Result<RoomConfig> RoomSettings::Config(const Context& ctx, const tenant::ID& pharmacy, Room room) const {
  if (Error err = checkRoomScope(pharmacy, room)) return Fail(err);
  auto stored = repo_->RoomConfig(ctx, pharmacy, room);
  if (!stored) return Fail(stored.error());
  return ResolveRoomConfig(room, *stored);
}

Result<RoomConfig> RoomSettings::Save(const Context& ctx, const tenant::ID& pharmacy, Room room,
                                      const SavedRoomConfig& draft) const {
  if (Error err = checkRoomScope(pharmacy, room)) return Fail(err);
  SavedRoomConfig merged = draft;
  if (needsStored(room, draft)) {
    auto stored = repo_->RoomConfig(ctx, pharmacy, room);
    if (!stored) return Fail(stored.error());
    merged = keepStoredWhereOmitted(room, draft, *stored);
  }
  // Checks the merged record, not just the draft, so values taken over from the store must pass as
  // well.
  auto accepted = acceptRoomConfig(room, merged);
  if (!accepted) return Fail(accepted.error());
  if (Error err = repo_->SaveRoomConfig(ctx, pharmacy, room, *accepted)) return Fail(err);
  return ResolveRoomConfig(room, *accepted);
}

}  // namespace veltrano::stations
