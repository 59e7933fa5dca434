// What the API handler is built from: the settings and collaborators of the session, station and
// account handling. The composition root fills it; empty fields switch their feature off.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/httpapi/accountroutes.h"
#include "server/internal/httpapi/accountsessions.h"
#include "server/internal/httpapi/sessionoptions.h"

namespace veltrano::httpapi {

struct Options {
  // The paired workstation this handler serves; set only in per-workstation handlers.
  std::shared_ptr<const stations::Workstation> Workstation;
  std::optional<log::Logger> Logger;
  std::shared_ptr<SessionOptions> Sessions;
  // The device identifier of a per-workstation handler.
  std::string activityDeviceID;
  std::shared_ptr<SignInService> SignIn;
  std::shared_ptr<PINSignInService> PINSignIn;
  AccountsDeps Accounts;
  std::shared_ptr<auth::Throttle> LoginThrottle;
  std::shared_ptr<auth::Throttle> PasswordThrottle;
  std::shared_ptr<AccountSessionService> AccountSessions;
  // The pharmacy's language for the sign-in answers; "" when not set.
  std::function<std::string(const Context&)> PharmacyLanguage;
  std::shared_ptr<AccountRoster> Roster;
  std::shared_ptr<AccountProfileService> AccountProfiles;
  std::shared_ptr<AvatarService> Avatars;
  std::shared_ptr<httpapi::ChangePublisher> ChangePublisher;
  std::shared_ptr<AppearancePreferences> Appearance;
  // The pharmacy's station list, for the labels shown on order holds.
  std::shared_ptr<const stations::Manager> Stations;
};

}  // namespace veltrano::httpapi
