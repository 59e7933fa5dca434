// What the administration surface reads of the pharmacy the server is bound to: the readers that carry
// that pharmacy to the analytics and inventory handlers, the administrator's staff report, and the body
// of the staff PIN route.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "server/internal/apperr/registry.h"
#include "server/internal/httpapi/analytics.h"
#include "server/internal/httpapi/analytics_staff.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/staff_routes.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

// The analytics dependencies for one pharmacy; made only by NewServerAnalyticsReader.
class ServerAnalyticsReader {
 public:
  const AnalyticsDeps& deps() const { return deps_; }
  const tenant::ID& owner() const { return owner_; }

 private:
  friend Result<ServerAnalyticsReader> NewServerAnalyticsReader(const tenant::ID& pharmacy, const AnalyticsDeps& deps);
  ServerAnalyticsReader(AnalyticsDeps deps, tenant::ID owner) : deps_(std::move(deps)), owner_(std::move(owner)) {}
  AnalyticsDeps deps_;
  tenant::ID owner_;
};

// The product catalogue of one pharmacy and the code to answer without one; made only by
// NewServerInventoryReader.
class ServerInventoryReader {
 public:
  const std::shared_ptr<Catalogue>& catalogue() const { return catalogue_; }
  const apperr::Code& absence() const { return absence_; }
  const tenant::ID& owner() const { return owner_; }

 private:
  friend Result<ServerInventoryReader> NewServerInventoryReader(std::shared_ptr<Catalogue> catalogue,
                                                                apperr::Code absence, const tenant::ID& pharmacy);
  ServerInventoryReader(std::shared_ptr<Catalogue> catalogue, apperr::Code absence, tenant::ID owner)
      : catalogue_(std::move(catalogue)), absence_(std::move(absence)), owner_(std::move(owner)) {}
  std::shared_ptr<Catalogue> catalogue_;
  apperr::Code absence_;
  tenant::ID owner_;
};

// "authz.forbidden" for a pharmacy that is not a valid tenant or is the platform scope.
Result<ServerAnalyticsReader> NewServerAnalyticsReader(const tenant::ID& pharmacy, const AnalyticsDeps& deps);
Result<ServerInventoryReader> NewServerInventoryReader(std::shared_ptr<Catalogue> catalogue, apperr::Code absence,
                                                       const tenant::ID& pharmacy);

// The staff report for the administrator, who needs no staff-analytics password.
Result<staffReportView> AdministrativeStaffReport(const AnalyticsDeps& deps, const Context& ctx,
                                                  const tenant::ID& pharmacy);

// The body of the PIN route: a null or absent "pin" keeps the PIN, "" removes it; "positions" replace
// the entry's positions.
struct staffPINRequest {
  std::optional<std::string> pin;
  std::vector<std::string> positions;
  static void JsonFields(json::Fields<staffPINRequest>& f);
};

}  // namespace veltrano::httpapi
