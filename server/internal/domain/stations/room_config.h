// The configuration of each room: what a pharmacy stored (partial), what the room works with
// (complete), the resolution of one against the room's profile, the checks before storing, and the
// service that reads and saves configurations.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/internal/domain/stations/stations.h"

namespace veltrano::stations {

struct SkipConfirmation {
  bool Single = false;  // a step on one order
  bool Bulk = false;    // a step on many orders at once

  friend bool operator==(const SkipConfirmation&, const SkipConfirmation&) = default;
};

// The effective configuration of one room; every field has a value.
struct RoomConfig {
  bool RequireIntakeApproval = false;
  std::map<Document, bool> Documents;
  std::map<std::string, bool> PluginDocuments;               // wire keys of plug-in document types
  std::vector<orders::Status> Statuses;                      // settable by hand, in configured order
  std::map<std::string, orders::Status> CompletionStatuses;  // kNone: no status change
  std::map<std::string, MailDefault> MailDefaults;
  stations::LabelPrint LabelPrint;  // filling room only
  stations::SkipConfirmation SkipConfirmation;

  friend bool operator==(const RoomConfig&, const RoomConfig&) = default;
};

// What a pharmacy stored or submits: absent fields follow the room's profile, and an absent map or list
// differs from an empty one.
struct SavedRoomConfig {
  std::optional<bool> RequireIntakeApproval;
  std::optional<std::map<Document, bool>> Documents;
  std::optional<std::map<std::string, bool>> PluginDocuments;
  std::optional<std::vector<orders::Status>> Statuses;
  std::optional<std::map<std::string, orders::Status>> CompletionStatuses;
  std::optional<std::map<std::string, MailDefault>> MailDefaults;
  stations::LabelPrint LabelPrint;  // empty: absent
  std::optional<stations::SkipConfirmation> SkipConfirmation;

  friend bool operator==(const SavedRoomConfig&, const SavedRoomConfig&) = default;
};

// The stored room configurations; the station repository and the administration's draft store keep them.
class RoomConfigRepository {
 public:
  virtual ~RoomConfigRepository() = default;
  // The stored configuration with its absences; every field absent when nothing is stored.
  virtual Result<SavedRoomConfig> RoomConfig(const Context& ctx, const tenant::ID& pharmacy, Room room) = 0;
  // Replaces the stored configuration without a version check; absent fields stay absent.
  [[nodiscard]] virtual Error SaveRoomConfig(const Context& ctx, const tenant::ID& pharmacy, Room room,
                                             const SavedRoomConfig& config) = 0;
};

// The effective configuration of a room; never fails.
RoomConfig ResolveRoomConfig(Room room, const SavedRoomConfig& saved);

// Reads and saves room configurations; keeps no state of its own.
class RoomSettings {
 public:
  Result<RoomConfig> Config(const Context& ctx, const tenant::ID& pharmacy, Room room) const;
  // Fills the draft's omissions from the stored configuration where needed, checks and stores it, and
  // returns the configuration the room now works with. Nothing is stored on a refusal.
  Result<RoomConfig> Save(const Context& ctx, const tenant::ID& pharmacy, Room room,
                          const SavedRoomConfig& draft) const;

 private:
  explicit RoomSettings(std::shared_ptr<RoomConfigRepository> repo) : repo_(std::move(repo)) {}
  friend RoomSettings NewRoomSettings(std::shared_ptr<RoomConfigRepository> repo);

  std::shared_ptr<RoomConfigRepository> repo_;
};

// Stops the program without a repository.
RoomSettings NewRoomSettings(std::shared_ptr<RoomConfigRepository> repo);

}  // namespace veltrano::stations
