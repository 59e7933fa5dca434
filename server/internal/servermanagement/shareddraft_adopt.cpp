/*
 * Removes the shared draft from the stored management configuration, and refuses while that draft
 * still holds rooms.
 */
#include "base/secret.h"
#include "server/internal/servermanagement/pairingops.h"
#include "server/internal/servermanagement/pharmacy.h"
#include "server/internal/servermanagement/records.h"

namespace veltrano::servermanagement {

Error adoptSharedDraft(const Context& ctx, store::Store& tx, const tenant::ID&, const Configuration& config) {
  if (!config.SharedDraft) return Error();
  // Room drafts cannot be carried over here yet; refusing keeps them rather than dropping them.
  if (!config.SharedDraft->Rooms.empty()) return unavailable();
  auto record = tx.Documents().Get(ctx, tenant::PlatformScope, store::kSettings, kManagementID);
  if (!record) return record.error();
  // Only the record's version is needed, for the versioned save below. The configuration comes
  // from load, so this raw copy of the payload is wiped at once.
  secret::Wipe(record->Payload);
  auto current = load(ctx, tx);
  if (!current) return current.error();
  current->SharedDraft.reset();
  Error err = savePharmacyConfiguration(ctx, tx, record->Version, *current);
  setup::WipeSecrets(current->Partner);
  return err;
}

}  // namespace veltrano::servermanagement
