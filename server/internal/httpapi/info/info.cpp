/*
 * Builds the info view from the runtime facts and fixes its JSON form, holding back the pharmacy's
 * identity unless the caller asks for it and most facts when the runtime is degraded.
 */
#include "server/internal/httpapi/info/info.h"

namespace veltrano::info {

// The order of these calls is the order of the JSON members.
void View::JsonFields(json::Fields<View>& f) {
  f.Field("networkClient", &View::NetworkClient, json::kOmitEmpty);
  f.Field("degraded", &View::Degraded, json::kOmitEmpty);
  f.Field("mode", &View::Mode);
  f.Field("source", &View::Source);
  f.Field("version", &View::Version);
  f.Field("demo", &View::Demo);
  f.Field("tenant", &View::Tenant);
  f.Field("tenantName", &View::TenantName);
  f.Field("storage", &View::Storage);
  f.Field("encrypted", &View::Encrypted);
  f.Field("setupRequired", &View::SetupRequired);
  f.Field("inventoryExpiryAvailable", &View::InventoryExpiryAvailable);
  f.Field("portalUrl", &View::PortalURL, json::kOmitEmpty);
}

View NewView(const Facts& facts, bool show_pharmacy, bool network_client) {
  View v;
  v.NetworkClient = network_client;
  v.Version = facts.Version;
  v.Demo = facts.Demo;
  v.Storage = facts.Storage;
  v.Encrypted = facts.Encrypted;
  // Returning here leaves the remaining members at their defaults, so tenant is null and
  // setupRequired false whatever the facts say.
  if (facts.Degraded) {
    v.Degraded = true;
    v.Mode = "unavailable";
    v.Source = "unavailable";
    return v;
  }
  v.Mode = facts.Mode;
  v.Source = facts.Source;
  v.SetupRequired = facts.SetupRequired;
  v.InventoryExpiryAvailable = facts.InventoryExpiryAvailable;
  if (show_pharmacy) {
    // A zero tenant stays unset and is written as null, not as an empty string.
    if (!facts.Tenant.IsZero()) v.Tenant = facts.Tenant.String();
    v.TenantName = facts.TenantName;
    v.PortalURL = facts.PortalURL;
  }
  return v;
}

}  // namespace veltrano::info
