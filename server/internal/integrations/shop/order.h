// One order of the partner shop as the server keeps it: converted from the partner's wire records and
// stored by the read model in its snapshots, each field under its own name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/analytics/vocabulary.h"
#include "server/internal/domain/inventory/vocabulary.h"
#include "server/internal/domain/shipping/shipping.h"

namespace veltrano::shipping {
// The stored form of an address inside a shop order.
void JsonFields(json::Fields<Address>& f);
}  // namespace veltrano::shipping

namespace veltrano::analytics {
// The stored form of an order's carrier texts inside a shop order.
void JsonFields(json::Fields<CarrierFields>& f);
}  // namespace veltrano::analytics

namespace veltrano::shop {

struct Line {
  std::string Name;
  std::string THC;
  std::string CBD;
  std::string Slug;
  std::string PZN;
  inventory::Kind Kind = inventory::Kind::kUndeclared;
  analytics::Num Amount;        // grams
  analytics::Num PricePerGram;  // euros per gram; for other lines the line's price

  static void JsonFields(json::Fields<Line>& f);
  friend bool operator==(const Line&, const Line&) = default;
};

struct Customer {
  std::string FirstName;
  std::string LastName;
  std::string Email;
  std::string Phone;
  std::string Street;
  std::string StreetAdd;
  std::string PostalCode;
  std::string City;
  std::string Country;

  // The trimmed first and last name joined by one space.
  std::string Name() const;
  static void JsonFields(json::Fields<Customer>& f);
  friend bool operator==(const Customer&, const Customer&) = default;
};

struct OrderShipment {
  std::string Tracking;
  std::string Carrier;  // "dhl", "dhl_express" or "go"

  static void JsonFields(json::Fields<OrderShipment>& f);
  friend bool operator==(const OrderShipment&, const OrderShipment&) = default;
};

struct OrderBilling {
  std::string InvoiceID;
  std::string InvoiceNumber;
  std::string CancellationID;
  std::string CancellationNumber;

  bool IsZero() const {
    return InvoiceID.empty() && InvoiceNumber.empty() && CancellationID.empty() && CancellationNumber.empty();
  }
  static void JsonFields(json::Fields<OrderBilling>& f);
  friend bool operator==(const OrderBilling&, const OrderBilling&) = default;
};

// The read model's reduced evidence of an order's intake; it owns the record.
struct OrderIntakeEvidence;

struct Order {
  std::int64_t PharmacyID = 0;
  std::vector<OrderShipment> Shipments;
  bool ShipmentsKnown = false;
  std::string Number;
  std::string ID;
  std::string DocID;
  std::string PrescriptionDocID;
  OrderBilling Billing;
  std::string CustomerMessage;
  std::string InternalNotes;
  time::Time CreatedAt;
  std::string Status;  // the partner's reservation status word
  bool StatusPending = false;
  std::string Payment;
  std::string PaymentAttribute;
  std::string Prescription;
  std::string DeliveryType;
  analytics::CarrierFields Carrier;
  time::Time MethodReadAt;  // never stored
  analytics::Num Value;
  std::string CustomerName;
  shop::Customer Customer;
  std::string CustomerCity;
  shipping::Address Delivery;
  std::vector<Line> Lines;
  std::vector<Line> OtherLines;  // never stored
  time::Time LinesReadAt;
  time::Time LinesProvenAt;
  std::shared_ptr<const OrderIntakeEvidence> Intake;  // never stored

  // Carrier.ShippingMethod when set, else DeliveryType.
  std::string SourceDeliveryValue() const;
  static void JsonFields(json::Fields<Order>& f);
  friend bool operator==(const Order&, const Order&) = default;
};

}  // namespace veltrano::shop
