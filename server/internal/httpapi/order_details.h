// The single-order answers of the orders area (details, lookup, intake approval) and the small views
// other handlers share: an order's intake approval, its pending partner write, the order coverage.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/zeredivawrites/job.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

class ZeredivaWriteQueue;
class OrderIntakeApprovals;

struct OrderShipmentView {
  std::string tracking;
  std::string carrier;
  static void JsonFields(json::Fields<OrderShipmentView>& f) {
    f.Field("tracking", &OrderShipmentView::tracking);
    f.Field("carrier", &OrderShipmentView::carrier);
  }
};

struct OrderCustomerView {
  std::string firstName, lastName, email, phoneNumber, street, streetAdd, postalCode, city, country;
  static void JsonFields(json::Fields<OrderCustomerView>& f);
};

struct OrderDeliveryAddressView {
  std::string name, street, streetAdd, postalCode, city, country, phoneNumber, email;
  static void JsonFields(json::Fields<OrderDeliveryAddressView>& f);
};

struct OrderItemView {
  std::string name, slug, pzn;
  // "flower", "extract" or "undeclared".
  std::string type;
  std::optional<double> amount;
  std::optional<double> pricePerGram;
  std::vector<double> packagesGrams;
  static void JsonFields(json::Fields<OrderItemView>& f);
};

struct PatientNameCorrectionView {
  std::string zeredivaFirstName, zeredivaLastName, correctedByName;
  std::optional<response::Instant> correctedAt;
  friend bool operator==(const PatientNameCorrectionView&, const PatientNameCorrectionView&) = default;
  static void JsonFields(json::Fields<PatientNameCorrectionView>& f);
};

// The open partner write of an order or a prescription.
struct pendingWriteView {
  std::string jobId, kind, state, target;
  bool holdsStatus = false;
  response::Instant acceptedAt;
  friend bool operator==(const pendingWriteView&, const pendingWriteView&) = default;
  static void JsonFields(json::Fields<pendingWriteView>& f);
};

struct OrderDetailsView {
  std::vector<OrderShipmentView> shipments;
  bool shipmentsKnown = false;
  std::string orderNumber;
  std::optional<response::Instant> createdAt;
  std::string reservationStatus, paymentStatus, paymentAttribute, prescriptionStatus;
  bool prescriptionAvailable = false;
  std::string deliveryType, carrier, deliveryValue, customerMessage, internalNotes;
  OrderCustomerView customer;
  // Null when the order has no delivery address.
  std::optional<OrderDeliveryAddressView> deliveryAddress;
  std::vector<OrderItemView> items;
  std::optional<pendingWriteView> pendingWrite;
  std::optional<PatientNameCorrectionView> patientNameCorrection;
  static void JsonFields(json::Fields<OrderDetailsView>& f);
};

struct OrderLookupRow {
  std::string orderNumber, name, reservationStatus;
  // "pickup", "shipping" or "unknown".
  std::string channel;
  static void JsonFields(json::Fields<OrderLookupRow>& f);
};

struct OrderLookupResult {
  std::vector<OrderLookupRow> orders;
  bool truncated = false;
  static void JsonFields(json::Fields<OrderLookupResult>& f) {
    f.Field("orders", &OrderLookupResult::orders);
    f.Field("truncated", &OrderLookupResult::truncated);
  }
};

struct orderIntakeApprovalView {
  std::string method;
  bool required = false;
  bool approved = false;
  std::string signedBy;
  std::optional<response::Instant> signedAt;
  static void JsonFields(json::Fields<orderIntakeApprovalView>& f);
};

// What one order status contributed to the last order refresh.
struct OrderStatusCoverage {
  std::string Status;
  bool Loaded = false;
  int Orders = 0;
  time::Time OldestCreatedAt;
  int WindowDays = 0;
  bool Truncated = false;
};

struct OrderCoverageReport {
  std::vector<OrderStatusCoverage> Statuses;
  bool Replaced = false;
  bool Salvaged = false;
};

struct orderCoverageView {
  int windowDays = 0;
  std::optional<response::Instant> oldestCreatedAt;
  std::vector<std::string> truncated;
  std::vector<std::string> missing;
  int orders = 0;
  static void JsonFields(json::Fields<orderCoverageView>& f);
};

// The time, or none when it is unset.
std::optional<response::Instant> instantIfSet(time::Time t);

// One approval per order: the service's, or none required and none given without a service.
Result<std::vector<orders::IntakeApproval>> intakeApprovalsOf(const Context& ctx, OrderIntakeApprovals* intake,
                                                              const tenant::ID& tenant,
                                                              const std::vector<orders::Order>& list);
orderIntakeApprovalView intakeApprovalViewOf(const orders::IntakeApproval& a);

// Subject -> the open write shown beside it: its last job that holds the status, else its last job.
// A missing or failing queue gives no marks.
std::map<std::string, pendingWriteView> pendingWritesOf(const Context& ctx, ZeredivaWriteQueue* queue,
                                                        const tenant::ID& tenant, bool prescriptions);
std::map<std::string, pendingWriteView> pendingOrderWrites(const Context& ctx, ZeredivaWriteQueue* queue,
                                                           const tenant::ID& tenant);
pendingWriteView pendingWriteViewOf(const zeredivawrites::Job& job);

orderCoverageView orderCoverageViewOf(const OrderCoverageReport& report);

}  // namespace veltrano::httpapi
