/*
 * Reads one record through the store's cipher and sorts the outcome into a usable installation,
 * none at all, one sealed under another key, or a plain store error.
 */
#include "server/internal/servermanagement/installation.h"

#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/crypto/crypto.h"
#include "server/internal/store/collection.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::servermanagement {

Error VerifyInstallationKey(const Context& ctx, store::Store* s) {
  if (s == nullptr) return apperr::New("internal.unavailable");
  auto record = s->Documents().Get(ctx, tenant::PlatformScope, store::kSettings, "server-management");
  if (record) {
    // Only whether it opens matters; the configuration carries the partner's secrets.
    secret::Wipe(record->Payload);
    return Error();
  }
  if (errors::Is(record.error(), store::kErrNotFound)) return kErrNoInstallation;
  if (errors::Is(record.error(), crypto::kErrKeyNotFound)) return kErrForeignInstallation;
  // Other failures stay as they are, so a store fault is not mistaken for a missing installation.
  return record.error();
}

}  // namespace veltrano::servermanagement
