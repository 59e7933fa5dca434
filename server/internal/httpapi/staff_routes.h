// The staff of a shared workstation: the list of accounts that can check in, station PINs and
// positions, and the check-in that gives a short-lived staff token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::httpapi {

// An account's station access as the administration shows it.
struct StaffAccess {
  std::string accountId;
  std::vector<std::string> positions;
  bool hasPin = false;
  static void JsonFields(json::Fields<StaffAccess>& f);
};

struct StaffPINChange {
  tenant::ID Tenant;
  std::string AccountID;
  std::optional<std::string> PIN;  // absent keeps the PIN, "" removes it
  std::vector<std::string> Positions;
};

struct AdministeredPIN {
  StaffAccess Access;
  bool Removed = false;  // the entry was left empty
};

using StaffEntryChange = std::function<StaffEntry(const StaffEntry&)>;

// The change an administrator asks for; the PIN is checked and hashed here, before any record is read.
Result<StaffEntryChange> staffChangeFor(const std::optional<std::string>& pin,
                                        const std::vector<std::string>& positions);
// The throttle bucket of an account at the pharmacy's stations.
std::string staffAccountBucket(const tenant::ID& pharmacy, std::string_view account_id);
// API errors unchanged; anything else "internal.error".
veltrano::Error staffError(const veltrano::Error& err);
Result<time::Duration> checkInLifetime(const Context& ctx, const StaffDeps& deps, const tenant::ID& pharmacy);

// For the server administration of its own pharmacy.
Result<std::vector<StaffAccess>> AdministrationEntries(const StaffDeps& deps, const Context& ctx,
                                                       const tenant::ID& pharmacy);
Result<AdministeredPIN> AdministerPIN(const StaffDeps& deps, const Context& ctx, const StaffPINChange& change);

}  // namespace veltrano::httpapi
