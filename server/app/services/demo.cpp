/*
 * Decides whether an installation may run as a demonstration, fills in its simulated integrations
 * and produces its specimen prescriptions. The guard compares the switch with the setup record and
 * returns an empty error when opening is allowed. The demonstration flag is then read either once,
 * as a mark, or anew at each call through a function. Prescriptions ask such a function first and
 * touch the order source only after it says yes.
 */
#include "server/app/services/demo.h"

#include <optional>
#include <utility>
#include <vector>

#include "server/internal/apperr/apperr.h"
#include "server/internal/documents/demorx/demorx.h"
#include "server/internal/documents/documents.h"
#include "server/internal/domain/printing/printing.h"

namespace veltrano::app {

namespace {

// Wrapping with %w keeps the cause reachable, so callers can still test for it with errors::Is.
Error cannotTell(const config::Config& config, const Error& err) {
  return errors::Errorf("%s=1: cannot tell what the installation in %s is, so it is not opened: %w", kDemoSwitch,
                        config.DataDir, err);
}

}  // namespace

Error refuseADemonstrationOnAPharmacy(const Context& ctx, const std::shared_ptr<setup::Repository>& setup,
                                      const config::Config& config) {
  if (!config.Demo) return {};
  if (!setup) return errors::Errorf("%s: this process has no setup record to check", kDemoSwitch);
  // Asked before the demonstration flag: while setup is still open there is no pharmacy to
  // protect, so the flag is not read and a failure to read it cannot matter.
  auto required = setup->Required(ctx);
  if (!required) return cannotTell(config, required.error());
  if (*required) return {};
  auto demo = setup->Demo(ctx);
  if (!demo) return cannotTell(config, demo.error());
  if (*demo) return {};
  return errors::Errorf(
      "%s=1 was asked for, but %s holds a pharmacy that was set up for real. A demonstration never opens a "
      "pharmacy's data: it would run this pharmacy on simulated devices while nothing on screen said so. Unset %s, "
      "or point VELTRANO_DATA_DIR at a directory of its own",
      kDemoSwitch, config.DataDir, kDemoSwitch);
}

Result<bool> demonstrationMark(const std::shared_ptr<setup::Repository>& setup) {
  if (!setup) return false;
  return setup->Demo(Context::Background());
}

config::Integrations seamsOf(bool demonstration, config::Integrations settings) {
  if (!demonstration) return settings;
  settings = config::WithDemoDevices(std::move(settings));
  // Tested for emptiness again after the device defaults, so a mode that is already set, such as
  // "partner-api", stays.
  if (settings.Shop.Mode.empty()) settings.Shop.Mode = "simulated";
  if (settings.Telemedicine.Provider.empty()) settings.Telemedicine.Provider = "simulator";
  return settings;
}

demonstrationMode domainDemonstrationMode(bool marked, bool printParts, std::shared_ptr<store::Store> store,
                                          const setupRepositoryMaker& makeSetup) {
  if (marked || (printParts && !store)) {
    // Returns the mark itself, not true: print parts without a store and without the mark answer
    // false.
    return [marked](const Context&, const tenant::ID&) -> Result<bool> { return marked; };
  }
  if (!makeSetup) return nullptr;
  // The repository is made once, here, and kept alive by the returned function; only the flag is
  // read at each call.
  std::shared_ptr<setup::Repository> setup = makeSetup(std::move(store), time::SystemClock());
  return [setup](const Context& ctx, const tenant::ID&) { return setup->Demo(ctx); };
}

Result<std::string> demoPrescriptions::Prescription(const Context& ctx, const tenant::ID& tenant,
                                                    std::string_view number) const {
  // Without a function to ask, the answer is no and the request is refused.
  auto demo = demo_ ? demo_(ctx) : Result<bool>(false);
  if (!demo) return Fail(demo.error());
  if (!*demo) return Fail(printing::Error("internal.not_implemented", documents::kPrescription));
  auto parsed = weighing::ParseOrderNumber(number);
  if (!parsed) return Fail(printing::Error(printing::kCodeRequired, documents::kPrescription));
  if (!orders_) return Fail(apperr::New("internal.unavailable"));
  auto order = orders_->Order(ctx, tenant, *parsed);
  if (!order) return Fail(order.error());

  std::vector<documents::demorx::Position> positions;
  positions.reserve(order->Items.size());
  for (const weighing::Item& item : order->Items) {
    std::optional<double> grams;
    // Milligrams become grams, so 2500 gives 2.5. A target that is not stated stays empty,
    // whatever number it holds.
    if (item.TargetStated) grams = static_cast<double>(item.Target.Milligrams()) / 1000.0;
    positions.push_back({item.Name, grams, weighing::ToString(item.Kind)});
  }
  return documents::demorx::Generate(order->Number.String(), order->Customer.FirstName, order->Customer.LastName,
                                     kDemoIssuer, "", positions);
}

}  // namespace veltrano::app
