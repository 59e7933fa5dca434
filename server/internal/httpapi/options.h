// What the API handler is built from: the settings and collaborators of the session, station and
// account handling. The composition root fills it; empty fields switch their feature off.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/sessionoptions.h"

namespace veltrano::httpapi {

// The account a sign-in produced, as the account session holder keeps it for the session.
struct HeldAccount {
  std::string UserID;
  std::string PharmacyID;
  std::string Username;
  std::string Role;
  std::string DisplayName;
};

// Keeps, per session key, the account-service session of a sign-in.
class AccountSessionService {
 public:
  virtual ~AccountSessionService() = default;
  // The account held for key.
  virtual std::optional<HeldAccount> Account(std::string_view key) = 0;
};

struct Options {
  // The paired workstation this handler serves; set only in per-workstation handlers.
  std::shared_ptr<const stations::Workstation> Workstation;
  std::optional<log::Logger> Logger;
  std::shared_ptr<SessionOptions> Sessions;
  // The device identifier of a per-workstation handler.
  std::string activityDeviceID;
  std::shared_ptr<AccountSessionService> AccountSessions;
  // The pharmacy's station list, for the labels shown on order holds.
  std::shared_ptr<const stations::Manager> Stations;
};

}  // namespace veltrano::httpapi
