// The single-order sources of batch production, weighing and shipping labels over one shop source:
// live adapters read through the authoritative read, local ones from the order details the server
// keeps. Each translates the shop order into its domain's record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/batchproduction/fulfilment.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/weighing/service.h"
#include "server/internal/integrations/shop/lookup.h"
#include "server/internal/integrations/shop/order.h"
#include "server/internal/integrations/shop/ports.h"
#include "server/internal/shippinglabels/shippinglabels.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shop {

// Admits an order to weighing; its error stops the read unchanged.
using OrderCheck = std::function<Error(const Context& ctx, const tenant::ID& pharmacy, const orders::Order& order)>;

class batchProductionAdapter final : public batchproduction::OrderSource {
 public:
  explicit batchProductionAdapter(AuthoritativeReader reader) : reader(std::move(reader)) {}
  // An unknown order, and a number the orders domain refuses, is batchproduction::kErrOrderNotFound.
  Result<batchproduction::SourceOrder> Order(const Context& ctx, const tenant::ID& pharmacy,
                                             std::string_view number) override;

  AuthoritativeReader reader;
};

class localBatchProductionAdapter final : public batchproduction::PreviewOrderSource {
 public:
  explicit localBatchProductionAdapter(std::shared_ptr<LocalOrderDetails> src) : src(std::move(src)) {}
  Result<batchproduction::SourceOrder> Order(const Context& ctx, const tenant::ID& pharmacy,
                                             std::string_view number) override;

  std::shared_ptr<LocalOrderDetails> src;
};

// The weighing order from the shop. With a check, an answer for another order is refused; without
// one the answer is taken under the asked number.
class WeighingAdapter final : public weighing::OrderSource {
 public:
  explicit WeighingAdapter(std::shared_ptr<shop::OrderSource> src, OrderCheck check = nullptr)
      : src(std::move(src)), check(std::move(check)) {}
  std::shared_ptr<WeighingAdapter> WithOrderCheck(OrderCheck c) const {
    return std::make_shared<WeighingAdapter>(src, std::move(c));
  }
  Result<weighing::Order> Order(const Context& ctx, const tenant::ID& pharmacy,
                                const weighing::OrderNumber& number) override;

  std::shared_ptr<shop::OrderSource> src;  // the live source, not the weighing port
  OrderCheck check;                        // may be empty
};

// As WeighingAdapter, from the local order details; orders whose status write is still pending are
// seen too when the details can answer them.
class LocalWeighingAdapter final : public weighing::OrderSource {
 public:
  explicit LocalWeighingAdapter(std::shared_ptr<LocalOrderDetails> src, OrderCheck check = nullptr)
      : src(std::move(src)), check(std::move(check)) {}
  std::shared_ptr<LocalWeighingAdapter> WithOrderCheck(OrderCheck c) const {
    return std::make_shared<LocalWeighingAdapter>(src, std::move(c));
  }
  Result<weighing::Order> Order(const Context& ctx, const tenant::ID& pharmacy,
                                const weighing::OrderNumber& number) override;

  std::shared_ptr<LocalOrderDetails> src;
  OrderCheck check;  // may be empty
};

// Where a parcel goes, always read live; the source's errors pass unchanged.
class shipmentAdapter final : public shippinglabels::ShipmentSource {
 public:
  explicit shipmentAdapter(AuthoritativeReader reader) : reader(std::move(reader)) {}
  Result<shippinglabels::Shipment> Shipment(const Context& ctx, const tenant::ID& tenant,
                                            const orders::OrderNumber& order) override;

  AuthoritativeReader reader;
};

// The shop carries no parcel weight; labels are bought for just under one kilogram.
inline constexpr std::int64_t kShipmentWeightGrams = 995;

}  // namespace veltrano::shop
