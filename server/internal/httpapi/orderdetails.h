// The order details the working interface shows for one order, as the API answers them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/office.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/httpapi/order_details.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

class OrderDetailsReader {
 public:
  virtual ~OrderDetailsReader() = default;
  virtual Result<OrderDetailsView> OrderDetails(const Context& ctx, const tenant::ID& pharmacy,
                                                const orders::OrderNumber& order) = 0;
};

// The editor of an order, from the request's session.
struct OrderEditor {
  std::string Account;
  std::string Name;
};

// The local correction of an order's patient name; the platform keeps its own.
class OrderPatientNames {
 public:
  virtual ~OrderPatientNames() = default;
  virtual Result<orders::PatientNameState> CorrectPatientName(const Context& ctx, const tenant::ID& pharmacy,
                                                              const orders::OrderNumber& order,
                                                              const orders::PatientName& name,
                                                              const OrderEditor& editor) = 0;
  virtual Result<orders::PatientNameState> ResetPatientName(const Context& ctx, const tenant::ID& pharmacy,
                                                            const orders::OrderNumber& order,
                                                            std::string_view editorAccount,
                                                            std::string_view editorName) = 0;
  virtual Result<orders::PatientNameCorrection> PatientNameCorrection(const Context& ctx, const tenant::ID& pharmacy,
                                                                      const orders::OrderNumber& order) = 0;
};

}  // namespace veltrano::httpapi
