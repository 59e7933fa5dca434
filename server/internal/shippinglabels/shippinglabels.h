// The one entry through which the server gets a carrier label for an order: it returns a label the
// records or the partner's dashboard already hold, hands a needed purchase to the partner write queue,
// or lets the label coordinator acquire it. No state of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/errors.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/shipping/coordinator.h"
#include "server/internal/domain/shipping/recovery.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shippinglabels {

// What the order source says about the parcel.
struct Shipment {
  shipping::Carrier Carrier = shipping::Carrier::kNone;
  shipping::Address Address;
  std::int64_t WeightGrams = 0;
  bool Pickup = false;         // collected at the pharmacy: no label
  bool Authoritative = false;  // read from the order's authoritative source

  friend bool operator==(const Shipment&, const Shipment&) = default;
};

// A purchase handed to the partner write queue.
struct LabelAcquisition {
  orders::OrderNumber Order;
  shipping::ServiceLevel Level = shipping::ServiceLevel::kFromOrder;
  shipping::Trigger Trigger = shipping::Trigger::kNone;
  bool Force = false;

  friend bool operator==(const LabelAcquisition&, const LabelAcquisition&) = default;
};

// A label and where it was found.
struct LocatedLabel : shipping::Label {
  bool Available = false;  // a document or a document URL is at hand
  bool External = false;   // found on the partner's dashboard, not in the server's records

  friend bool operator==(const LocatedLabel&, const LocatedLabel&) = default;
};

class ShipmentSource {
 public:
  virtual ~ShipmentSource() = default;
  virtual Result<shippinglabels::Shipment> Shipment(const Context& ctx, const tenant::ID& tenant,
                                                    const orders::OrderNumber& order) = 0;
};

// Submits a purchase to the partner write queue; while the queue has not finished it inline, the error
// says so and callers report the purchase as queued.
class ShippingLabelQueue {
 public:
  virtual ~ShippingLabelQueue() = default;
  virtual shipping::Acquisition QueueLabel(const Context& ctx, const tenant::ID& tenant,
                                           const LabelAcquisition& acquisition) = 0;
};

// The stored labels; the label repository implements it.
class ShippingLabelRecords {
 public:
  virtual ~ShippingLabelRecords() = default;
  // The stored label, or none when the order has none.
  virtual Result<std::optional<shipping::Label>> Label(const Context& ctx, const tenant::ID& tenant,
                                                       const std::string& order) = 0;
};

// Looks the order's label up on the partner's dashboard: the label, or none when it shows none.
using ExternalLabelFunc = std::function<Result<std::optional<shipping::Label>>(
    const Context& ctx, const tenant::ID& tenant, const orders::OrderNumber& order, bool wantDocument)>;
using TestModeFunc = std::function<Result<bool>(const Context& ctx, const tenant::ID& tenant)>;
// Refuses while the pharmacy's data cannot be written.
using AssertWritableFunc = std::function<Error(const tenant::ID& tenant)>;

// A located label with the error that came with it; the label may be set beside an error.
using Located = std::pair<LocatedLabel, Error>;

struct Deps {
  std::shared_ptr<shipping::Coordinator> Labels;   // required
  std::shared_ptr<shipping::Recoverer> Documents;  // needed to complete documents
  std::shared_ptr<ShippingLabelRecords> Records;   // required by ExistingLabel and ExistingDocument
  ExternalLabelFunc ExternalLabel;                 // only with a dashboard connection, never in a demo
  std::shared_ptr<ShippingLabelQueue> Queue;       // optional
  std::shared_ptr<ShipmentSource> Shipments;       // required
  TestModeFunc TestMode;                           // required
  AssertWritableFunc AssertWritable;               // optional

  // The stored label; the dashboard's when nothing is stored at hand and it is to be consulted.
  Located ExistingLabel(const Context& ctx, const tenant::ID& tenant, const orders::OrderNumber& order,
                        bool consultDashboard, bool wantDocument) const;
  // The order's label with its document, fetched again or taken from the dashboard when needed.
  Located ExistingDocument(const Context& ctx, const tenant::ID& tenant, const orders::OrderNumber& order) const;

 private:
  Located consultDashboard(const Context& ctx, const tenant::ID& tenant, const orders::OrderNumber& order,
                           const LocatedLabel& stored, bool wantDocument) const;
};

// A label for the order: an existing one, a purchase handed to the queue, or the coordinator's answer.
shipping::Acquisition AcquireShippingLabel(const Context& ctx, const tenant::ID& tenant,
                                           const orders::OrderNumber& order, shipping::ServiceLevel level,
                                           shipping::Trigger trigger, bool force, const Deps& deps);

}  // namespace veltrano::shippinglabels
