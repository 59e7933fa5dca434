/*
 * Builds one snapshot from the bound state, the management record and a settings document, reading
 * all stored parts through the caller's store handle. While a tenant is bound the document comes
 * from its repository; otherwise it is built from the configured partner. The settings are merged
 * last because they depend on whichever document was chosen.
 */
#include "server/internal/servermanagement/snapshot.h"

#include <string>

#include "server/internal/servermanagement/binding.h"
#include "server/internal/servermanagement/records.h"
#include "server/internal/setup/setup.h"

namespace veltrano::servermanagement {

// Each part changes the text, so an edit based on older state can be told apart. Unbound at record
// version 3, it reads "unbound:3:0".
std::string partnerSnapshot::revision() const {
  return (bound ? bound->Tenant.String() : std::string("unbound")) + ":" + std::to_string(version) + ":" +
         std::to_string(document.Version());
}

tenant::ID partnerSnapshot::scope() const { return bound ? bound->Tenant : tenant::PlatformScope; }

Result<partnerSnapshot> readPartnerSnapshot(const Context& ctx, store::Store& st) {
  auto state = readBoundState(ctx, st);
  if (!state) return Fail(state.error());
  auto record = st.Documents().Get(ctx, tenant::PlatformScope, store::kSettings, kManagementID);
  if (!record) return Fail(record.error());
  partnerSnapshot snap;
  snap.configuration = std::move(state->config);
  snap.version = record->Version;
  snap.bound = std::move(state->bound);
  if (snap.bound) {
    // The aliasing constructor with an empty owner gives a pointer to st that owns nothing, so
    // dropping it does not delete the caller's store. Nothing may keep it longer than st lives.
    const std::shared_ptr<store::Store> handle(std::shared_ptr<store::Store>(), &st);
    auto doc = repository::settings::Repository(handle).Load(ctx, snap.bound->Tenant);
    if (!doc) return Fail(doc.error());
    snap.document = std::move(*doc);
  } else {
    auto payload = setup::InitialSettingsPayload("", setup::Pharmacy{}, setup::DiscoveredPharmacy{},
                                                 snap.configuration.Partner, false);
    if (!payload) return Fail(payload.error());
    auto doc = repository::settings::NewDocument(*payload);
    if (!doc) return Fail(doc.error());
    snap.document = std::move(*doc);
  }
  auto merged = settings::Merge(snap.document.JSON());
  if (!merged) return Fail(merged.error());
  snap.settings = std::move(*merged);
  return snap;
}

}  // namespace veltrano::servermanagement
