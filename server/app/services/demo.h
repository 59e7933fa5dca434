// The demonstration mode: the switch is honoured only on an installation set up as a demonstration,
// the simulated defaults it brings, whether the installation is a demonstration, and its specimen
// prescriptions.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/common/session_parts.h"
#include "server/internal/config/config.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/domain/weighing/weighing.h"
#include "server/internal/setup/repository.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

inline constexpr std::string_view kDemoSwitch = "VELTRANO_DEMO";
inline constexpr std::string_view kDemoIssuer = "Demo-Telemedizin (keine echte Verordnung)";

// No objection unless the switch is on. Then the setup record must be missing (setup still to come)
// or mark a demonstration; a real pharmacy, or a record that cannot be read, is refused.
[[nodiscard]] Error refuseADemonstrationOnAPharmacy(const Context& ctx, const std::shared_ptr<setup::Repository>& setup,
                                                    const config::Config& config);

// The record's demonstration flag read on a background context; false without a repository.
Result<bool> demonstrationMark(const std::shared_ptr<setup::Repository>& setup);

// With the flag on, the simulated shop, carrier, card station, printing, scale and telemedicine in
// every member left empty; members already set, and everything with the flag off, stay.
config::Integrations seamsOf(bool demonstration, config::Integrations settings);

// Whether the installation is a demonstration; the tenant is not consulted.
using demonstrationMode = std::function<Result<bool>(const Context& ctx, const tenant::ID& tenant)>;

// Always the mark when the integrations were opened as a demonstration, and for the print parts also
// when there is no store; otherwise each call reads the setup record over store, so an installation that
// becomes a demonstration at set-up is seen at once. Nothing when it would read the record and has no
// maker for the setup repository.
demonstrationMode domainDemonstrationMode(bool marked, bool printParts, std::shared_ptr<store::Store> store,
                                          const setupRepositoryMaker& makeSetup);

// The specimen prescriptions of a demonstration installation, over its orders.
class demoPrescriptions {
 public:
  demoPrescriptions(std::shared_ptr<weighing::OrderSource> orders, std::function<Result<bool>(const Context&)> demo)
      : orders_(std::move(orders)), demo_(std::move(demo)) {}

  // The PDF of the order's specimen prescription. Outside a demonstration "internal.not_implemented",
  // for a text that is no order number "validation.required", each as a print error for the
  // prescription document. Without an order source "internal.unavailable".
  Result<std::string> Prescription(const Context& ctx, const tenant::ID& tenant, std::string_view number) const;

 private:
  std::shared_ptr<weighing::OrderSource> orders_;
  std::function<Result<bool>(const Context&)> demo_;
};

}  // namespace veltrano::app
