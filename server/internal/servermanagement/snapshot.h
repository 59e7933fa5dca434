// Inside the package: the one consistent read that every edit of the pharmacy's settings starts from, and
// the revision text that the window shows and must hand back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/settings/settings.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/servermanagement/configuration.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::servermanagement {

struct partnerSnapshot {
  Configuration configuration;
  std::int64_t version = 0;  // of the "server-management" record
  std::optional<BoundInstallation> bound;
  repository::settings::Document document;  // while unbound derived from the configuration, version 0
  settings::Settings settings;

  // "<tenant or unbound>:<record version>:<document version>".
  std::string revision() const;
  // The bound pharmacy, or the platform scope while unbound.
  tenant::ID scope() const;
};

// Reads on the handle it is given (a transaction's when called inside one).
Result<partnerSnapshot> readPartnerSnapshot(const Context& ctx, store::Store& st);

}  // namespace veltrano::servermanagement
