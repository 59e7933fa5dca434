// The product-type area: the type service over the stored product types with the release's signer and
// verifiers, the gate that batch creation asks, the approver and the type documents.
#pragma once

#include <memory>
#include <optional>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/integrations/integrations.h"
#include "server/internal/domain/products/service.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/store/store.h"

namespace veltrano::app {

// The verifiers of stored releases, with the restored backups' attestations of the store: none at all
// without a signer or when the internal one cannot be made; the qualified one left out alone when it
// cannot be made.
products::Verifiers productTypeVerifiers(const integrations& rec, const std::shared_ptr<store::Store>& store);

struct productTypeArea {
  std::shared_ptr<products::Gate> gate;  // only with the release's signer and the settings
  httpapi::ProductTypeDeps deps;
};

Result<productTypeArea> openProductTypes(std::shared_ptr<store::Store> store, const integrations& rec,
                                         std::shared_ptr<repository::settings::Repository> settings,
                                         std::shared_ptr<httpapi::ProductTypeDocumentSender> printer,
                                         std::shared_ptr<time::Clock> clock, std::optional<time::Zone> zone);

}  // namespace veltrano::app
