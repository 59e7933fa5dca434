// The telemedicine opening: where the pharmacy's prescriptions come from (the partner's dashboard
// through the setup record or the start-up login, a simulator, or nothing), the leases the server runs
// exclusive work under, and the prescription inbox of the HTTP API.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "server/app/integrations/integrations.h"
#include "server/internal/integrations/telemedicine/zerediva.h"

namespace veltrano::app {

// The name the start-up dashboard password file is read under.
inline constexpr std::string_view kTelemedicinePasswordFileName = "VELTRANO_TELEMEDICINE_PASSWORD_FILE";
// The prescription history kept when the shop names no order window, or there is no shop.
inline constexpr int kDefaultPrescriptionHistoryDays = 30;

// Fills the telemedicine fields of rec: the credentials, the provider, the prescription source, the
// leases and the inbox. Any error ends the opening.
[[nodiscard]] Error openTelemedicine(const Context& ctx, integrations& rec, const integrationOpening& in);

// The tracking hosts of the start-up settings; blank ones keep the carriers' public hosts.
telemedicine::MailHosts mailHostsOf(const config::TelemedicineConfig& settings);

// The days of prescription history of a pharmacy: the shop's order window when above 0, else 30.
std::function<Result<int>(const Context&, const tenant::ID&)> prescriptionHistoryOf(
    std::shared_ptr<app::shopPool> pool);

}  // namespace veltrano::app
