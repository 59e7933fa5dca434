/*
 * Binds stored dashboard data to the login it was read with: one function digests the current
 * login under the pharmacy's key, the other recomputes that digest and refuses when it has
 * changed.
 */
#include "server/app/integrations/ui_snapshots.h"

namespace veltrano::app {

Result<sourceid::Digest> uiSnapshotIdentity(const Context& ctx, const uiSnapshotLogin& login,
                                            const tenant::ID& pharmacy) {
  if (Error err = ctx.Err()) return Fail(err);
  if (Error err = pharmacy.Validate()) return Fail(err);
  if (!login.credentials || !login.key) return Fail(apperr::New("internal.unavailable"));
  auto creds = login.credentials->TelemedicineCredentials(ctx, pharmacy);
  if (!creds) return Fail(creds.error());
  auto key = login.key(ctx, pharmacy);
  if (!key) return Fail(key.error());
  return sourceid::Sum(key->View(), "dashboard-ui", {creds->Host, creds->Email, creds->Password});
}

Error uiSnapshotMatches(const Context& ctx, const uiSnapshotLogin& login, const tenant::ID& pharmacy,
                        const sourceid::Digest& identity) {
  // The login is read afresh, so a password changed since identity was taken gives another digest
  // and a mismatch.
  auto now = uiSnapshotIdentity(ctx, login, pharmacy);
  if (!now) return now.error();
  if (*now != identity) return apperr::New("order.source_mismatch");
  return {};
}

}  // namespace veltrano::app
