// Whether a store holds a completed server installation sealed under the store's own master key.
#pragma once

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/store/store.h"

namespace veltrano::servermanagement {

inline const Error kErrNoInstallation =
    errors::New("servermanagement: the store holds no completed server installation");
inline const Error kErrForeignInstallation =
    errors::New("servermanagement: the installation's records are sealed under another master key");

// Reads the server-management record of the platform scope through the store's cipher.
[[nodiscard]] Error VerifyInstallationKey(const Context& ctx, store::Store* s);

}  // namespace veltrano::servermanagement
