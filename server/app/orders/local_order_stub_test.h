// One order the pharmacy holds locally, for the tests of what reads the local order details.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/analytics/vocabulary.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The pharmacy's local order details: one order in filling.
class oneLocalOrder final : public shop::LocalOrderDetails {
 public:
  Result<shop::Order> LocalOrder(const Context&, const tenant::ID&, std::string_view number) const override {
    shop::Order o;
    o.Number = std::string(number);
    o.ID = "shop-" + o.Number;
    o.Status = "confirmed";
    o.Payment = "paid";
    o.Prescription = "ok";
    o.DeliveryType = "DELIVERY";
    o.Customer.FirstName = "Jörg";
    o.Customer.LastName = "Blankform";
    shop::Line line;
    line.Name = "Blüte Nordlicht";
    line.Slug = "bluete-nordlicht";
    line.PZN = "01234567";
    line.Kind = inventory::Kind::kFlower;
    line.Amount = analytics::NewNum(10);
    o.Lines = {line};
    return o;
  }
  Result<std::vector<shop::Order>> LocalReservationOrders(const Context&, const tenant::ID&) const override {
    return std::vector<shop::Order>{};
  }
};

}  // namespace veltrano::app
