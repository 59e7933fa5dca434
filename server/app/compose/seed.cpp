/*
 * Seeds the demonstration tenant's data when the setup record says that the installation is a
 * demonstration. The setup is asked first, then the stores are gathered into one set of inputs,
 * and the seeding runs over them. Stores the wiring has built are reused, and some of the missing
 * ones are built over the same store. Failures are logged as warnings and also returned to the
 * caller.
 */
#include <memory>

#include "server/app/compose/domains.h"
#include "server/internal/demoseed/demoseed.h"
#include "server/internal/domain/consumables/consumables.h"
#include "server/internal/httpapi/consumables.h"
#include "server/internal/repository/batches/batches.h"
#include "server/internal/repository/consumables/consumables.h"

namespace veltrano::app {
namespace {

// The interface over obj, or none without it.
template <template <class> class Of, class T>
std::shared_ptr<Of<T>> over(std::shared_ptr<T> obj) {
  // A null stays null instead of becoming an adapter around nothing, so an absent dependency can
  // still be recognised as absent in the inputs.
  return obj ? std::make_shared<Of<T>>(std::move(obj)) : nullptr;
}

// The seeding's stores: the area records' own, and where the wiring left one out, the landed repository
// over the store. Product types and the gate need the release signer and the settings the wiring holds,
// so they come only from the records.
demoseed::Inputs seedInputs(const std::shared_ptr<store::Store>& store, std::shared_ptr<time::Clock> clock,
                            std::optional<time::Zone> zone, const log::Logger* logger, const builtDomains& domains) {
  const httpapi::DomainDeps& deps = domains.deps;
  demoseed::Inputs in;
  in.Demonstration = true;
  in.Tenant = tenant::Demo();
  in.Clock = std::move(clock);
  in.Location = zone;
  std::shared_ptr<httpapi::ConsumablesService> consumables = deps.Consumables.Service;
  if (!consumables) {
    // The fallback is raised to the same service interface as the wired one, so the adapter below
    // handles both alike.
    consumables = std::make_shared<httpapi::consumablesDomain>(
        std::make_shared<const veltrano::consumables::Service>(repository::consumables::New(store)));
  }
  in.Consumables = over<demoseed::ConsumablesOf>(consumables);
  in.ProductTypes = over<demoseed::ProductTypesOf>(deps.ProductTypes.Types);
  std::shared_ptr<batchproduction::BatchRepository> batches = deps.BatchProduction.Batches;
  if (!batches) batches = std::make_shared<repository::batches::Repository>(store);
  in.Batches = over<demoseed::BatchesOf>(batches);
  std::shared_ptr<repository::weighing::Repository> protocols = domains.weighing;
  if (!protocols) protocols = std::make_shared<repository::weighing::Repository>(store);
  in.Protocols = over<demoseed::ProtocolsOf>(protocols);
  in.Gate = over<demoseed::GateOf>(deps.BatchProduction.Types);
  in.Logger = logger;
  return in;
}

}  // namespace

Error seedDemonstration(const Context& ctx, std::shared_ptr<setup::Repository> setup,
                        std::shared_ptr<store::Store> store, std::shared_ptr<time::Clock> clock,
                        std::optional<time::Zone> zone, const log::Logger* logger, const builtDomains& domains) {
  // Nothing to ask or nothing to write to counts as success, and the setup is not asked in either
  // case.
  if (!setup || !store) return {};
  // The inputs hold a raw pointer to this copy, so it has to live until Apply has returned.
  const log::Logger out = logger ? *logger : log::Default();
  Result<bool> demo = setup->Demo(ctx);
  if (!demo) {
    out.Warn("demonstration seeding: cannot tell what this installation is, so nothing was seeded",
             log::Err(demo.error()));
    return demo.error();
  }
  // A plain no ends silently, unlike an answer that could not be read.
  if (!*demo) return {};

  auto [report, err] = demoseed::Apply(ctx, seedInputs(store, std::move(clock), zone, &out, domains));
  if (!err) return {};
  // A refusal means nothing was written. Other errors can come after some writes, so the report's
  // counts are logged with them.
  if (errors::Is(err, demoseed::kErrNotDemonstration)) {
    out.Warn("demonstration seeding refused itself; nothing was seeded");
  } else {
    out.Warn("demonstration seeding stopped part way; the screens it had reached keep what it wrote", log::Err(err),
             log::Int("consumables", report.Consumables), log::Int("productTypes", report.ProductTypes),
             log::Int("batches", report.Batches), log::Int("protocols", report.Protocols));
  }
  return err;
}

}  // namespace veltrano::app
