// The local correction of a patient's name: correcting and resetting it as a history per order, and the
// wrappers that print the corrected name wherever orders and their details are read. The platform keeps
// its own name; nothing is written back to it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/app/documents/sources.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/httpapi/orderdetails.h"
#include "server/internal/repository/patientnames/patientnames.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

using patientNameClock = std::function<time::Time()>;

// Correct, reset and read. Holds no lock: the repository's append checks the version it read, so two
// concurrent changes of one order never both write over the same version.
class patientNameEditing final : public httpapi::OrderPatientNames {
 public:
  patientNameEditing(std::shared_ptr<const repository::patientnames::Repository> repo,
                     std::shared_ptr<httpapi::OrderDetailsReader> zerediva, patientNameClock now);

  Result<orders::PatientNameState> CorrectPatientName(const Context& ctx, const tenant::ID& pharmacy,
                                                      const orders::OrderNumber& order, const orders::PatientName& name,
                                                      const httpapi::OrderEditor& editor) override;
  Result<orders::PatientNameState> ResetPatientName(const Context& ctx, const tenant::ID& pharmacy,
                                                    const orders::OrderNumber& order, std::string_view editorAccount,
                                                    std::string_view editorName) override;
  Result<orders::PatientNameCorrection> PatientNameCorrection(const Context& ctx, const tenant::ID& pharmacy,
                                                              const orders::OrderNumber& order) override;

 private:
  Result<orders::PatientNameState> change(const Context& ctx, const tenant::ID& pharmacy,
                                          const orders::OrderNumber& order, orders::PatientName requested,
                                          const httpapi::OrderEditor& editor) const;

  std::shared_ptr<const repository::patientnames::Repository> repo;
  std::shared_ptr<httpapi::OrderDetailsReader> zerediva;
  patientNameClock now;
};

// The editing service; none without the repository, the platform's details reader or a clock.
std::shared_ptr<patientNameEditing> newPatientNameEditing(
    std::shared_ptr<const repository::patientnames::Repository> repo,
    std::shared_ptr<httpapi::OrderDetailsReader> zerediva, patientNameClock now);

// The repository as the wrappers read it.
std::shared_ptr<patientNameSource> patientNameSourceOf(
    std::shared_ptr<const repository::patientnames::Repository> repo);

// The names to print for an order: the active correction's, else the given ones (also without a
// source or when the order text is no order number).
Result<std::pair<std::string, std::string>> correctedCustomer(const Context& ctx, const patientNameSource* names,
                                                              const tenant::ID& pharmacy, std::string_view order,
                                                              std::string first, std::string last);

// Orders for weighing and labels with the corrected name.
class patientNameOrders final : public weighing::OrderSource {
 public:
  patientNameOrders(std::shared_ptr<weighing::OrderSource> source, std::shared_ptr<patientNameSource> names);
  Result<weighing::Order> Order(const Context& ctx, const tenant::ID& pharmacy,
                                const weighing::OrderNumber& number) override;

 private:
  std::shared_ptr<weighing::OrderSource> source;
  std::shared_ptr<patientNameSource> names;
};

// Order details with the corrected name and, while a correction is active, the platform's name beside it.
class patientNameDetails final : public httpapi::OrderDetailsReader {
 public:
  patientNameDetails(std::shared_ptr<httpapi::OrderDetailsReader> reader, std::shared_ptr<patientNameSource> names);
  Result<httpapi::OrderDetailsView> OrderDetails(const Context& ctx, const tenant::ID& pharmacy,
                                                 const orders::OrderNumber& order) override;

 private:
  std::shared_ptr<httpapi::OrderDetailsReader> reader;
  std::shared_ptr<patientNameSource> names;
};

}  // namespace veltrano::app
