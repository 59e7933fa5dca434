// Linking a telemedicine prescription of the inbox to an order: refused while the shop connection only
// rehearses, written on both partner records by the prescription domain, then the assigned order is
// refreshed in the local read models so that the order lists show the prescription at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/prescriptions/service.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The interim dashboard transport: whether it only rehearses; the refreshers read the order through it.
class assignmentInterim {
 public:
  virtual ~assignmentInterim() = default;
  virtual bool DryRun() const = 0;
  // The order read afresh through the dashboard.
  virtual Result<shop::Order> Order(const Context& ctx, const tenant::ID& pharmacy, std::string_view number) = 0;
};

// The pharmacy's bound shop adapters: handled is true when the shop source took the refresh, whose
// error is then final.
class assignmentAdapters {
 public:
  virtual ~assignmentAdapters() = default;
  virtual std::pair<bool, Error> RefreshOrderFrom(const Context& ctx, const tenant::ID& pharmacy,
                                                  const orders::OrderNumber& order,
                                                  std::shared_ptr<assignmentInterim> observation) = 0;
};

class assignmentShopPool {
 public:
  virtual ~assignmentShopPool() = default;
  virtual Result<std::shared_ptr<assignmentAdapters>> boundAdapters(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// The persistent office cache: replaces the order's row from the targeted reader.
class assignmentOfficeCache {
 public:
  virtual ~assignmentOfficeCache() = default;
  [[nodiscard]] virtual Error RefreshAssignedOrder(const Context& ctx, const tenant::ID& pharmacy,
                                                   const orders::OrderNumber& order,
                                                   std::shared_ptr<assignmentInterim> reader, int historyDays) = 0;
};

using pharmacyDays = std::function<Result<int>(const Context& ctx, const tenant::ID& pharmacy)>;
using pharmacyFlag = std::function<Result<bool>(const Context& ctx, const tenant::ID& pharmacy)>;

inline constexpr std::string_view kRehearsalRefusal = "app: no assignment while rehearsing: %w";

// The assignment stands although its order could not be refreshed: the state beside the refresh error.
// It sits inside the "resource.precondition_failed" answer, so a caller that reads only the error still
// finds the state.
class standingAssignment final : public ErrorNode {
 public:
  prescriptions::AssignmentState State;
  Error Cause;

  standingAssignment(prescriptions::AssignmentState state, Error cause)
      : State(std::move(state)), Cause(std::move(cause)) {}
  std::string Message() const override {
    return "app: the assignment stands; its order was not refreshed: " + Cause.Text();
  }
  std::string TypeName() const override { return "*app.standingAssignment"; }
  std::vector<Error> Causes() const override { return {Cause}; }
};

// Holds no lock of its own: the domain's "prescription-acceptance" lease excludes concurrent assignments.
class prescriptionAssignment final : public httpapi::PrescriptionAssignment {
 public:
  prescriptions::AssignmentService AssignmentService;
  std::shared_ptr<assignmentOfficeCache> cache;
  std::shared_ptr<assignmentInterim> orders;
  std::shared_ptr<assignmentShopPool> pool;
  pharmacyDays history;
  pharmacyFlag rehearsing;

  Result<prescriptions::AssignmentPreview> Preview(const Context& ctx, const tenant::ID& pharmacy,
                                                   const prescriptions::AssignmentSelection& selection) override {
    return AssignmentService.Preview(ctx, pharmacy, selection);
  }
  // A refresh failure after the link is "resource.precondition_failed" carrying a standingAssignment.
  Result<prescriptions::AssignmentState> Assign(const Context& ctx, const tenant::ID& pharmacy,
                                                const prescriptions::AssignmentSelection& selection,
                                                std::string_view version) override;
  // The state and the error together: the state stays set when only the refresh failed.
  std::pair<prescriptions::AssignmentState, Error> assign(const Context& ctx, const tenant::ID& pharmacy,
                                                          const prescriptions::AssignmentSelection& selection,
                                                          std::string_view version) const;
  [[nodiscard]] Error refreshAssignedOrder(const Context& ctx, const tenant::ID& pharmacy,
                                           const orders::OrderNumber& order, int historyDays) const;
};

// None in a demonstration installation, or without an assigning source, the persistent office cache,
// the interim transport or the shop pool.
std::shared_ptr<prescriptionAssignment> newPrescriptionAssignment(bool demonstration,
                                                                  prescriptions::AssignmentService service,
                                                                  std::shared_ptr<assignmentOfficeCache> cache,
                                                                  std::shared_ptr<assignmentInterim> interim,
                                                                  std::shared_ptr<assignmentShopPool> pool,
                                                                  pharmacyDays history, pharmacyFlag rehearsing);

}  // namespace veltrano::app
