/*
 * Reports which workflow presets match the shared settings and the room configurations, and
 * applies one preset to both. The view carries a digest over the shared revision and the room
 * revisions, which a caller hands back to apply a preset. Applying takes the hold, compares that
 * digest, writes the shared patch and then the rooms, and reads the view again in the same
 * callback, so the answer shows the state just written.
 */
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>

#include "base/codec.h"
#include "base/defer.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/servermanagement/shared.h"
#include "server/internal/servermanagement/sharedsettings.h"

namespace veltrano::servermanagement {

namespace {

constexpr std::size_t kPresetsRevisionBytes = 16;

// The first 16 bytes of the SHA-256 digest of the lines joined by line feeds, in lower-case hex.
Result<std::string> presetsRevision(const std::vector<std::string>& lines) {
  std::string joined;
  for (const std::string& line : lines) {
    // The separator keeps the line boundaries in the digest: "ab", "c" and "a", "bc" give
    // different input.
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(joined.data(), joined.size(), sum, &size, EVP_sha256(), nullptr) != 1 || size < kPresetsRevisionBytes)
    return Fail(unavailable());
  // SHA-256 yields 32 bytes; the 16 kept here become 32 hex characters.
  return codec::HexEncode(std::string_view(reinterpret_cast<const char*>(sum), kPresetsRevisionBytes));
}

}  // namespace

void WorkflowPresetMatch::JsonFields(json::Fields<WorkflowPresetMatch>& f) {
  f.Field("key", &WorkflowPresetMatch::Key);
  f.Field("matches", &WorkflowPresetMatch::Matches);
}

void WorkflowPresetsView::JsonFields(json::Fields<WorkflowPresetsView>& f) {
  f.Field("revision", &WorkflowPresetsView::Revision);
  f.Field("presets", &WorkflowPresetsView::Presets);
}

Result<WorkflowPresetsView> readWorkflowPresets(const Context& ctx, store::Store& st) {
  auto shared = readSharedSnapshot(ctx, st);
  if (!shared) return Fail(shared.error());
  // The shared revision comes first and the rooms follow in the order of stations::Rooms(). The
  // digest depends on that order, so changing it changes the revision even when no setting did.
  std::vector<std::string> lines{shared->revision()};
  std::map<stations::Room, stations::RoomConfig> rooms;
  for (stations::Room room : stations::Rooms()) {
    auto snap = roomSnapshotOf(ctx, st, *shared, room);
    if (!snap) return Fail(snap.error());
    // Matching looks at the resolved configuration, while the revision below is built from the
    // version of the room's snapshot.
    rooms.emplace(room, stations::ResolveRoomConfig(room, snap->saved));
    lines.push_back(roomRevision(room, snap->version, *shared));
  }
  auto revision = presetsRevision(lines);
  if (!revision) return Fail(revision.error());
  WorkflowPresetsView view;
  view.Revision = std::move(*revision);
  for (const workflowpreset::Preset& preset : workflowpreset::All())
    view.Presets.push_back({preset.Key, preset.Matches(shared->settings.Workflow, rooms)});
  return view;
}

// Wraps the preset's own JSON under the "workflow" key and validates the result, so a preset
// without a workflow part or with an unacceptable one fails before anything is written.
Result<std::string> workflowPresetPatch(const workflowpreset::Preset& preset) {
  const std::string workflow = preset.WorkflowPatch();
  if (workflow.empty()) return Fail(unavailable());
  std::string patch = "{\"workflow\":" + workflow + "}";
  if (Error err = validateSharedPatch(patch)) return Fail(err);
  return patch;
}

// Stops at the first error, when earlier writes may already have been made on st. The caller must
// therefore pass a handle whose changes are dropped on failure.
Error writeWorkflowPreset(const Context& ctx, store::Store& st, const workflowpreset::Preset& preset) {
  auto patch = workflowPresetPatch(preset);
  if (!patch) return patch.error();
  auto shared = readSharedSnapshot(ctx, st);
  if (!shared) return shared.error();
  if (Error err = saveSharedPatch(ctx, st, *patch, *shared)) return err;
  for (stations::Room room : stations::Rooms()) {
    // Each room is read after the shared patch has been saved, so the draft and the version handed
    // to saveSharedRoom start from the state that write left.
    auto snap = roomSnapshot(ctx, st, room);
    if (!snap) return snap.error();
    const stations::SavedRoomConfig draft = preset.RoomDraft(room, stations::ResolveRoomConfig(room, snap->saved));
    auto saved = saveSharedRoom(ctx, st, snap->version, room, *snap, draft);
    if (!saved) return saved.error();
  }
  return Error();
}

Result<WorkflowPresetsView> SharedSettings::WorkflowPresets(const Context& ctx) const {
  auto view = inSnapshot(ctx, store_.get(), readWorkflowPresets);
  if (!view) return Fail(sharedSettingsError(view.error()));
  return view;
}

Result<WorkflowPresetsView> SharedSettings::ApplyWorkflowPreset(const Context& ctx, std::string_view revision,
                                                                std::string_view key) {
  auto preset = workflowpreset::Find(key);
  if (!preset || revision.empty()) return Fail(apperr::New("request.invalid_parameter"));
  // The patch is built once here only to fail early, before the hold is taken; writeWorkflowPreset
  // builds it again.
  if (auto patch = workflowPresetPatch(*preset); !patch) return Fail(patch.error());
  auto release = hold(ctx);
  if (!release) return Fail(release.error());
  // Keeps the hold until the method returns, so it covers the comparison, the writes and the final
  // read.
  Defer held(std::move(*release));
  auto view = inSnapshot(ctx, store_.get(), [&](const Context& c, store::Store& tx) -> Result<WorkflowPresetsView> {
    auto before = readWorkflowPresets(c, tx);
    if (!before) return Fail(before.error());
    // The comparison uses the same handle as the writes below. Checked outside the callback, a
    // change made in between could be overwritten unnoticed.
    if (before->Revision != revision) return Fail(apperr::Conflict("resource.conflict"));
    if (Error err = writeWorkflowPreset(c, tx, *preset)) return Fail(err);
    return readWorkflowPresets(c, tx);
  });
  if (!view) return Fail(sharedSettingsError(view.error()));
  return view;
}

}  // namespace veltrano::servermanagement
