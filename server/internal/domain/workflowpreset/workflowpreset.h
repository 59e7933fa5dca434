// The two ready-made setups of a new pharmacy, one that ships most orders and one whose patients collect
// them: the work lists of the workflow policy and the configuration of every room. The administration
// lists them, asks which one the current settings match, and applies one; storing is its business.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/stations/room_config.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/domain/workflow/policy.h"

namespace veltrano::workflowpreset {

struct Filling {
  std::vector<std::string> Statuses;  // the same for every delivery group
  std::vector<std::string> Deliveries;
  workflow::Payments Payments;
};

struct Room {
  std::vector<stations::Document> Documents;
  std::vector<orders::Status> Statuses;
  std::map<std::string, orders::Status> Completion;  // kNone: no status
  std::map<std::string, bool> Mail;                  // mail step: whether it sends mail
};

struct Preset {
  std::string Key;  // "shipping" or "pickup"
  workflow::Selection OrderInbox;
  workflowpreset::Filling Filling;
  workflow::Selection Pickup;
  workflow::Selection Shipping;
  std::map<stations::Room, workflowpreset::Room> Rooms;

  // The policy and the rooms' effective configurations are exactly what the preset sets. Overrides,
  // prescription modes and the prescription inbox play no part; a room missing from rooms counts as
  // empty.
  bool Matches(const workflow::Policy& policy, const std::map<stations::Room, stations::RoomConfig>& rooms) const;

  // The object the preset lays over the settings' "workflow" member; empty should writing fail.
  std::string WorkflowPatch() const;

  // The configuration to store for the room, built on its current one. Intake approval, label printing
  // moment and skip confirmation stay unset, so saving keeps what is stored.
  stations::SavedRoomConfig RoomDraft(stations::Room room, const stations::RoomConfig& current) const;
};

// The shipping pharmacy's preset, then the pickup pharmacy's; fresh values on every call.
std::vector<Preset> All();
// The preset whose key is exactly key.
std::optional<Preset> Find(std::string_view key);

}  // namespace veltrano::workflowpreset
