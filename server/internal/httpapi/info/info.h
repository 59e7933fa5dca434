// The runtime facts that decide which pages the interface shows, and the info view built from them.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::info {

struct Facts {
  std::string Mode;
  std::string Source;
  std::string Version;
  bool Demo = false;
  tenant::ID Tenant;
  std::string TenantName;
  std::string Storage;
  bool Encrypted = false;
  bool SetupRequired = false;
  bool InventoryExpiryAvailable = false;
  std::string PortalURL;
  // The runtime was built only partly.
  bool Degraded = false;
};

// What the info route is built from.
struct Runtime {
  // The API serves a paired workstation through the workstation gate.
  bool NetworkClient = false;
  std::function<Result<info::Facts>(const Context& ctx)> Facts;
  std::function<bool(const Context& ctx)> HasSession;
  // Show the pharmacy's identity before sign-in (the API runs inside the server's own window).
  bool PortalBeforeSignIn = false;
};

struct View {
  bool NetworkClient = false;
  bool Degraded = false;
  std::string Mode;
  std::string Source;
  std::string Version;
  bool Demo = false;
  std::optional<std::string> Tenant;
  std::string TenantName;
  std::string Storage;
  bool Encrypted = false;
  bool SetupRequired = false;
  bool InventoryExpiryAvailable = false;
  std::string PortalURL;

  static void JsonFields(json::Fields<View>& f);
};

// The view of facts; the pharmacy (tenant, name, portal) only when show_pharmacy is set, and nothing
// but the version, demonstration, storage and encryption facts when the facts are degraded.
View NewView(const Facts& facts, bool show_pharmacy, bool network_client);

}  // namespace veltrano::info
