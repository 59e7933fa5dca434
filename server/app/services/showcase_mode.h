// Showcase mode: a presentation installation's pharmacy receives the demonstration settings, and only
// while it holds no real data, so that a live pharmacy is never labelled a demonstration.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "server/internal/config/config.h"
#include "server/internal/domain/settings/service.h"
#include "server/internal/repository/settings/settings.h"
#include "server/internal/showcase/showcase.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

inline constexpr std::string_view kShowcaseNoPharmacy =
    "showcase: NICHT aktiviert \u2014 VELTRANO_SHOWCASE_MODE ist gesetzt, aber VELTRANO_PHARMACY nennt keinen "
    "g\u00fcltigen Mandanten";
inline constexpr std::string_view kShowcaseNotStored =
    "showcase: die Demo-Einstellungen konnten nicht gespeichert werden";

// Runs once at start; the outcome is the stored settings and the log lines. Without a settings service
// there is no enabling step. A null logger means the process-wide one.
showcase::Decision applyShowcase(const Context& ctx, const std::shared_ptr<store::Store>& store,
                                 std::shared_ptr<const settings::Service> settings, const log::Logger* logger,
                                 const config::Config& cfg);

// "Protokolle" (0 or 1), "Defektur-Ansätze" and "Konten", each for the tenant asked about.
std::vector<showcase::Source> evidenceOf(const std::shared_ptr<store::Store>& store);
// The members of the settings' "users"; no settings document counts 0.
Result<std::int64_t> countAccounts(const Context& ctx, const repository::settings::Repository& repo,
                                   const tenant::ID& tenant);
// Absent or null 0, an object's members, an array's elements, any other value 1.
std::int64_t countMembers(std::string_view raw);

}  // namespace veltrano::app
