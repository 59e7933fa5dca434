// Booking a carrier label through the partner write queue: the label acquisition hands a needed booking
// to the queue, and the job runs the same acquisition inside it. A booking that may have reached the
// carrier is held for a person, never booked again by itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/json/record.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/domain/zeredivawrites/service.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/shippinglabels/shippinglabels.h"

namespace veltrano::app {

// The request of a "shipment" job; level and trigger as their numbers.
struct shipmentRequest {
  std::string Number;
  std::int64_t Level = 0;
  std::int64_t Trigger = 0;
  bool Force = false;

  static void JsonFields(json::Fields<shipmentRequest>& f);
};

// The result data of a "shipment" job.
struct shipmentResult {
  bool Created = false;
  bool Reused = false;
  std::string LabelID;

  static void JsonFields(json::Fields<shipmentResult>& f);
};

// The label's fingerprint: 64 lower-case hexadecimal digits of SHA-256 over its order and tracking
// numbers, carrier, level and flags, followed by its document (or URL) when it has no tracking number.
std::string shipmentLabelID(const shipping::Label& label);

// The acquisition's label queue.
class shipmentQueue final : public shippinglabels::ShippingLabelQueue {
 public:
  shipmentQueue(std::shared_ptr<zeredivawrites::Service> writes, httpapi::ShippingDeps deps)
      : writes_(std::move(writes)), deps_(std::move(deps)) {}
  shipping::Acquisition QueueLabel(const Context& ctx, const tenant::ID& pharmacy,
                                   const shippinglabels::LabelAcquisition& acquisition) override;

 private:
  std::shared_ptr<zeredivawrites::Service> writes_;
  httpapi::ShippingDeps deps_;
};

// Runs the label acquisition without the label queue, so that the job books directly.
class shipmentExecutor final : public zeredivawrites::Executor {
 public:
  explicit shipmentExecutor(httpapi::ShippingDeps deps) : deps_(std::move(deps)) {}
  zeredivawrites::Result Run(const Context& ctx, const tenant::ID& pharmacy, const zeredivawrites::Job& job,
                             const zeredivawrites::ConflictPolicy& policy) override;

 private:
  httpapi::ShippingDeps deps_;
};

// The dependencies with a shipmentQueue as their label queue and the executor registered; unchanged
// without a queue or a shipping coordinator.
httpapi::ShippingDeps queuedShipments(std::shared_ptr<zeredivawrites::Service> writes, httpapi::ShippingDeps deps);

}  // namespace veltrano::app
