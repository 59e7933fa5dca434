// The prices and product numbers of order details items: prices only from the partner's live record of
// the same order, product numbers only from the pharmacy's product catalogue. An item is changed only
// when its key is unique on both sides.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/inventory/local_catalogue.h"
#include "server/internal/httpapi/orderdetails.h"
#include "server/internal/httpapi/shopports/shopports.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

// The key of a product: its kind and its trimmed identifying text; none unless flower or extract with
// a text.
std::optional<std::string> catalogueKey(inventory::Kind kind, std::string_view text);

// The view with the missing prices taken from the live order of the same number.
httpapi::OrderDetailsView supplementOrderPrices(httpapi::OrderDetailsView view, const shop::Order& live);

// The products the items are matched with.
class orderProducts {
 public:
  virtual ~orderProducts() = default;
  virtual Result<std::vector<inventory::Product>> All(const Context& ctx, const tenant::ID& pharmacy) = 0;
};

// The local products, then the dashboard catalogue's products no local product stands for; either
// source may be absent.
class orderProductSources final : public orderProducts {
 public:
  std::shared_ptr<const inventory::LocalCatalogue> local;
  std::shared_ptr<httpapi::Catalogue> snapshot;

  Result<std::vector<inventory::Product>> All(const Context& ctx, const tenant::ID& pharmacy) override;
};

// Fills blank product numbers of the wrapped reader's items; a missing or failing product source leaves
// them as they were.
class productOrderDetails final : public httpapi::OrderDetailsReader {
 public:
  productOrderDetails(std::shared_ptr<httpapi::OrderDetailsReader> source, std::shared_ptr<orderProducts> products)
      : source_(std::move(source)), products_(std::move(products)) {}
  Result<httpapi::OrderDetailsView> OrderDetails(const Context& ctx, const tenant::ID& pharmacy,
                                                 const orders::OrderNumber& order) override;

 private:
  std::shared_ptr<httpapi::OrderDetailsReader> source_;
  std::shared_ptr<orderProducts> products_;
};

}  // namespace veltrano::app
