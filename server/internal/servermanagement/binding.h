// Inside the package: the pharmacy binding of the server (platform record "server-pharmacy-binding") and
// the bound state, read as a consistency check of the management configuration, the pairing pool, the
// binding record and the pharmacy's settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/servermanagement/configuration.h"
#include "server/internal/servermanagement/pool.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/store/store.h"

namespace veltrano::servermanagement {

inline constexpr std::int64_t kBindingSchema = 1;

struct storedBinding {
  std::int64_t Schema = kBindingSchema;
  std::string Tenant;
  std::string Name;
  std::string AccountOrigin;
  std::string Language;

  friend bool operator==(const storedBinding&, const storedBinding&) = default;
  static void JsonFields(json::Fields<storedBinding>& f);
};

// Schema 1, a stored tenant ("demo" included), a pharmacy name, an https origin and a supported language.
bool wellFormed(const storedBinding& binding);

struct boundState {
  Configuration config;
  pairingPool pool;
  std::optional<BoundInstallation> bound;  // none while unbound
};

// The bound state inside the caller's transaction; every disagreement between the records is
// "internal.unavailable", an installation still to be set up "setup.incomplete".
Result<boundState> readBoundState(const Context& ctx, store::Store& tx);

}  // namespace veltrano::servermanagement
