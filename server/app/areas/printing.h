// The print area: the print parts gathered from the store, the settings and the opened integrations, and
// the print service over them.
#pragma once

#include <memory>
#include <optional>

#include "base/time/time.h"
#include "server/app/documents/pluginlabels.h"
#include "server/app/integrations/integrations.h"
#include "server/app/logos/logos.h"
#include "server/app/orders/package_splits.h"
#include "server/app/printing/wiring.h"
#include "server/app/scale/wiring.h"
#include "server/app/services/demo.h"
#include "server/app/services/order_workflow.h"
#include "server/internal/domain/printing/service.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/repository/patientnames/patientnames.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/repository/stations/stations.h"
#include "server/internal/repository/weighing/weighing.h"
#include "server/internal/store/store.h"

namespace veltrano::app {

// What the print parts are gathered from; every member but the store may be absent, and each part that
// needs an absent one is left out.
struct printInputs {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<const integrations> rec;
  std::shared_ptr<repository::stations::Repository> stations;
  std::shared_ptr<printing::Locks> leases;  // the print-lease registry
  // The workflow whose working form admits an order to its working documents.
  std::shared_ptr<const policyWorkflow> workflow;
  // The shop pool as the weighing bench reads it; the record's pool when it is the shop's own.
  std::shared_ptr<weighingShopPool> weighingOrders;
  std::shared_ptr<repository::weighing::Repository> weighing;
  std::shared_ptr<const repository::patientnames::Repository> patientNames;
  std::shared_ptr<packageSplitSource> packageSplits;
  std::shared_ptr<repository::settings::Repository> settings;
  std::optional<httpapi::ShippingDeps> shipping;  // the finished shipping area
  // The record's live and cached order details, and the product enrichment over them.
  std::optional<orderDetailsIntegrations> orderDetails;
  orderDetailsWrapper products;
  pluginHostOpener openPluginHost;
  logoFetcher fetchLogo = productionLogoFetcher;
  std::shared_ptr<time::Clock> clock;
  demonstrationMode demo;
  std::optional<time::Zone> zone;
};

printParts printPartsOf(const printInputs& in);

// None when the print service cannot be built (logged); the wiring goes on without it.
std::optional<printing::Service> openPrinting(const printInputs& in);

}  // namespace veltrano::app
