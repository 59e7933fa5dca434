// The shared settings of the pharmacy that the server administrator edits: read and changed with one
// revision, kept as a draft in the management configuration until the server is bound to a pharmacy and
// in the pharmacy's settings document afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/domain/stations/room_config.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/domain/workflowpreset/workflowpreset.h"
#include "server/internal/servermanagement/pharmacy.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::servermanagement {

// The delivery methods the partner offers a pharmacy (the platform scope while unbound).
class DeliveryCatalogue {
 public:
  virtual ~DeliveryCatalogue() = default;
  virtual Result<std::vector<orders::DeliveryOption>> DeliveryOptions(const Context& ctx, const tenant::ID& tenant) = 0;
};

struct SharedSettingsView {
  std::string Revision;
  json::RawMessage Settings;                            // the shared part of the resolved settings
  std::vector<orders::DeliveryOption> DeliveryOptions;  // never null in JSON
  static void JsonFields(json::Fields<SharedSettingsView>& f);
};

// The pharmacy snapshot with the settings resolved from the working document: the settings document
// with the draft laid over it while unbound.
struct SharedRoomView {
  std::string Revision;
  stations::RoomConfig Config;
};

struct WorkflowPresetMatch {
  std::string Key;
  bool Matches = false;
  static void JsonFields(json::Fields<WorkflowPresetMatch>& f);
};

struct WorkflowPresetsView {
  std::string Revision;
  std::vector<WorkflowPresetMatch> Presets;  // in the order of the presets, never null in JSON
  static void JsonFields(json::Fields<WorkflowPresetsView>& f);
};

struct sharedSnapshot : pharmacySnapshot {
  std::string raw;

  // Revision and projection, without delivery options.
  Result<SharedSettingsView> view() const;
};

// Reads on the handle it is given; a bound server whose record still holds a draft is
// "internal.unavailable".
Result<sharedSnapshot> readSharedSnapshot(const Context& ctx, store::Store& st);
// Writes a validated patch as the settings model keeps it: into the document when bound, into the draft
// of the configuration otherwise, each at the version snap read.
[[nodiscard]] Error saveSharedPatch(const Context& ctx, store::Store& st, std::string_view patch,
                                    const sharedSnapshot& snap);
// The answer for an error out of a store transaction.
Error sharedSettingsError(const Error& err);

// Holds one saved room configuration for whatever pharmacy and room it is asked; never fails. Lets the
// stations domain complete, check and resolve a configuration that the caller then stores.
class roomDraftRepository final : public stations::RoomConfigRepository {
 public:
  explicit roomDraftRepository(stations::SavedRoomConfig held = {}) : held_(std::move(held)) {}
  Result<stations::SavedRoomConfig> RoomConfig(const Context&, const tenant::ID&, stations::Room) override {
    return held_;
  }
  Error SaveRoomConfig(const Context&, const tenant::ID&, stations::Room,
                       const stations::SavedRoomConfig& config) override {
    held_ = config;
    return Error();
  }
  const stations::SavedRoomConfig& held() const { return held_; }

 private:
  stations::SavedRoomConfig held_;
};

// The draft form of a saved room configuration: the members under their own names, document kinds as
// decimal member names, statuses as numbers, absent switches left out, absent maps and lists as null.
Result<std::string> encodeRoomDraft(const stations::SavedRoomConfig& config);
// "internal.unavailable" for a draft that is not in that form.
Result<stations::SavedRoomConfig> decodeRoomDraft(std::string_view text);

struct sharedRoomSnapshot {
  std::int64_t version = 0;  // of the room's record; always 0 while unbound
  sharedSnapshot shared;
  stations::SavedRoomConfig saved;
};

Result<sharedRoomSnapshot> roomSnapshot(const Context& ctx, store::Store& st, stations::Room room);
// The room's part over a shared snapshot already read on st.
Result<sharedRoomSnapshot> roomSnapshotOf(const Context& ctx, store::Store& st, sharedSnapshot shared,
                                          stations::Room room);
// "<shared revision>:<room wire name>:<room version>".
std::string roomRevision(stations::Room room, std::int64_t version, const sharedSnapshot& snap);
// Completes and checks draft against the stored configuration and writes it: at the room version read
// when bound, into the configuration's draft otherwise. Answers the resolved configuration.
Result<stations::RoomConfig> saveSharedRoom(const Context& ctx, store::Store& st, std::int64_t version,
                                            stations::Room room, const sharedRoomSnapshot& snap,
                                            const stations::SavedRoomConfig& draft);
// At the first binding: every drafted room, checked again, becomes the pharmacy's first record of it;
// then the draft leaves the configuration.
[[nodiscard]] Error adoptSharedDraft(const Context& ctx, store::Store& st, const tenant::ID& pharmacy,
                                     const Configuration& config);

Result<WorkflowPresetsView> readWorkflowPresets(const Context& ctx, store::Store& st);
// {"workflow": the preset's workflow patch}, refused as validation refuses it.
Result<std::string> workflowPresetPatch(const workflowpreset::Preset& preset);
// The preset's workflow and every room's configuration, each room read after the one before was written.
[[nodiscard]] Error writeWorkflowPreset(const Context& ctx, store::Store& st, const workflowpreset::Preset& preset);

class SharedSettings {
 public:
  // The gate may be absent; changes then take no hold.
  SharedSettings(std::shared_ptr<store::Store> store, std::shared_ptr<DataGate> gate);

  // Sets the catalogue (none: no delivery options) and answers this service.
  SharedSettings& WithDeliveryCatalogue(std::shared_ptr<DeliveryCatalogue> catalogue);

  Result<SharedSettingsView> Read(const Context& ctx) const;
  // The stored settings, or while unbound the initial settings with the draft laid over them.
  Result<settings::Settings> Resolved(const Context& ctx) const;
  // Validates the patch, checks the revision before and inside the write and answers the new view.
  Result<SharedSettingsView> Update(const Context& ctx, std::string_view revision, std::string_view patch);

  Result<SharedRoomView> Room(const Context& ctx, stations::Room room) const;
  Result<SharedRoomView> UpdateRoom(const Context& ctx, std::string_view revision, stations::Room room,
                                    const stations::SavedRoomConfig& draft);
  Result<WorkflowPresetsView> WorkflowPresets(const Context& ctx) const;
  Result<WorkflowPresetsView> ApplyWorkflowPreset(const Context& ctx, std::string_view revision, std::string_view key);

  Result<std::vector<orders::DeliveryOption>> readDeliveryOptions(const Context& ctx, const tenant::ID& tenant) const;
  Result<sharedSnapshot> snapshot(const Context& ctx) const;

 private:
  // A reader's hold of the gate, or a release that does nothing without a gate.
  Result<std::function<void()>> hold(const Context& ctx) const;

  std::shared_ptr<store::Store> store_;
  std::shared_ptr<DataGate> gate_;
  std::shared_ptr<DeliveryCatalogue> catalogue_;
};

std::shared_ptr<SharedSettings> NewSharedSettings(std::shared_ptr<store::Store> store, std::shared_ptr<DataGate> gate);

}  // namespace veltrano::servermanagement
