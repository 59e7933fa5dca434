// The staff's corrections of the patient name the platform sent, per order: the newest 50, oldest
// first. A correction with empty names withdraws the one before it.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::repository::patientnames {

class Repository {
 public:
  // A missing store is a wiring fault and panics with "patientnames: nil store".
  explicit Repository(std::shared_ptr<store::Store> store);

  // The newest correction; the empty correction when the order has none.
  Result<orders::PatientNameCorrection> Current(const Context& ctx, const tenant::ID& tenant,
                                                const orders::OrderNumber& order) const;
  // The kept corrections, oldest first.
  Result<std::vector<orders::PatientNameCorrection>> History(const Context& ctx, const tenant::ID& tenant,
                                                             const orders::OrderNumber& order) const;
  // Appends correction and answers it as stored (its time in UTC).
  Result<orders::PatientNameCorrection> Record(const Context& ctx, const tenant::ID& tenant,
                                               const orders::OrderNumber& order,
                                               const orders::PatientNameCorrection& correction) const;

 private:
  std::shared_ptr<store::Store> store_;
};

}  // namespace veltrano::repository::patientnames
