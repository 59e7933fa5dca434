// The order details the working interface shows for one order, as the API answers them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/internal/domain/orders/office.h"

namespace veltrano::httpapi {

struct OrderDetailsCustomerView {
  std::string FirstName;
  std::string LastName;
};

struct OrderDetailsItemView {
  std::string Name;
  std::string Slug;
  std::string PZN;
  std::optional<double> Amount;        // grams
  std::optional<double> PricePerGram;  // euros
};

struct OrderDetailsView {
  std::string DeliveryType;
  std::string CustomerMessage;
  OrderDetailsCustomerView Customer;
  std::vector<OrderDetailsItemView> Items;
  std::optional<orders::PatientNameCorrection> PatientNameCorrection;
};

}  // namespace veltrano::httpapi
