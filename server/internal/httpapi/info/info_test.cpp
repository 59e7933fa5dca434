/*
 * Pins the info view's JSON byte for byte, covering member order, left-out members and what a
 * hidden pharmacy or degraded facts take away.
 */
#include "server/internal/httpapi/info/info.h"

#include <gtest/gtest.h>

namespace veltrano::info {
namespace {

// Sets nearly every fact to a non-default value, so a member that NewView drops shows up as a
// difference in the text.
Facts full() {
  Facts f;
  f.Mode = "partner-api";
  f.Source = "store";
  f.Version = "1.2.3";
  f.Tenant = tenant::MustParse("apotheke");
  f.TenantName = "Linden-Apotheke";
  f.Storage = "postgres";
  f.Encrypted = true;
  f.SetupRequired = true;
  f.InventoryExpiryAvailable = true;
  f.PortalURL = "https://portal.example";
  return f;
}

TEST(View, MembersInOrderWithThePharmacyOnlyWhenShown) {
  EXPECT_EQ(json::Marshal(NewView(full(), true, false)).value(),
            R"({"mode":"partner-api","source":"store","version":"1.2.3","demo":false,"tenant":"apotheke",)"
            R"("tenantName":"Linden-Apotheke","storage":"postgres","encrypted":true,"setupRequired":true,)"
            R"("inventoryExpiryAvailable":true,"portalUrl":"https://portal.example"})");
  // Hidden, the tenant is null and its name an empty string, while the portal address disappears
  // because it is left out when empty.
  EXPECT_EQ(json::Marshal(NewView(full(), false, true)).value(),
            R"({"networkClient":true,"mode":"partner-api","source":"store","version":"1.2.3","demo":false,)"
            R"("tenant":null,"tenantName":"","storage":"postgres","encrypted":true,"setupRequired":true,)"
            R"("inventoryExpiryAvailable":true})");
  // Asks for the pharmacy to be shown, yet the degraded facts win and the identity stays out.
  Facts degraded = full();
  degraded.Degraded = true;
  EXPECT_EQ(json::Marshal(NewView(degraded, true, false)).value(),
            R"({"degraded":true,"mode":"unavailable","source":"unavailable","version":"1.2.3","demo":false,)"
            R"("tenant":null,"tenantName":"","storage":"postgres","encrypted":true,"setupRequired":false,)"
            R"("inventoryExpiryAvailable":false})");
}

}  // namespace
}  // namespace veltrano::info
