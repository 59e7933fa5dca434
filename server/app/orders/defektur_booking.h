// The Defektur stock of orders that left the pharmacy, booked out of the released batches they were
// served from: in chunks for the coverage read, order by order for the booking, with the refusals that
// mean there is nothing to book accepted silently and the orders that could not be booked yet returned.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log/log.h"
#include "server/app/writes/writes_orders.h"
#include "server/internal/domain/batchproduction/fulfilment.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::app {

inline constexpr std::size_t kDefekturChunk = 20;

// Books the Defektur stock of orders found to have left the pharmacy; answers those not booked yet.
using handoverBooking = std::function<std::vector<std::string>(const Context& ctx, const tenant::ID& pharmacy,
                                                               const std::vector<std::string>& numbers)>;

// The landed fulfilment service behind the batch-production port.
class landedFulfilment final : public httpapi::BatchProductionFulfilment {
 public:
  explicit landedFulfilment(batchproduction::Fulfilment fulfilment) : fulfilment_(std::move(fulfilment)) {}
  Result<std::vector<batchproduction::CoverageOrder>> Classify(const Context& ctx, const tenant::ID& pharmacy,
                                                               const std::vector<std::string>& numbers) override {
    return fulfilment_.Classify(ctx, pharmacy, numbers);
  }
  Result<batchproduction::FulfilmentResult> Fulfil(const Context& ctx, const tenant::ID& pharmacy,
                                                   std::string_view number) override {
    return fulfilment_.Fulfil(ctx, pharmacy, number);
  }

 private:
  batchproduction::Fulfilment fulfilment_;
};

// A batch-production refusal with a code other than "internal.error".
bool refusedByDomain(const Error& err);

// The numbers not booked yet, in the order of the chunks; never an error: problems are logged.
std::vector<std::string> bookDefekturOrders(const Context& ctx, httpapi::BatchProductionFulfilment& fulfilment,
                                            const tenant::ID& pharmacy, const std::vector<std::string>& numbers,
                                            const log::Logger& logger = log::Default());

// The hook after a delivered or complete status write; what it could not book is dropped.
fulfilledHook defekturOnFulfilment(std::shared_ptr<httpapi::BatchProductionFulfilment> fulfilment,
                                   log::Logger logger = log::Default());
// The handover queue's booking; none without a fulfilment.
handoverBooking defekturOnHandover(std::shared_ptr<httpapi::BatchProductionFulfilment> fulfilment,
                                   log::Logger logger = log::Default());

}  // namespace veltrano::app
