/*
 * Registers the JSON fields under which a shop order and the records nested in it are stored, and
 * builds a customer's display name. Order's registration is the root: its shipments, billing,
 * customer, lines, address and carrier texts are written through the registrations of their own
 * types. Address and CarrierFields belong to other domains, so theirs are free functions in those
 * namespaces, where argument-dependent lookup finds them. The strings are the stored names, so
 * changing one cuts the link to snapshots already saved under it.
 */
#include "server/internal/integrations/shop/order.h"

#include "base/text.h"

namespace veltrano::shipping {
void JsonFields(json::Fields<Address>& f) {
  f.Field("Source", &Address::Source);
  f.Field("Name", &Address::Name);
  f.Field("Street", &Address::Street);
  f.Field("StreetAdd", &Address::StreetAdd);
  f.Field("PostalCode", &Address::PostalCode);
  f.Field("City", &Address::City);
  f.Field("Country", &Address::Country);
  f.Field("Phone", &Address::Phone);
  f.Field("Email", &Address::Email);
}
}  // namespace veltrano::shipping

namespace veltrano::analytics {
void JsonFields(json::Fields<CarrierFields>& f) {
  f.Field("ShippingMethod", &CarrierFields::ShippingMethod);
  f.Field("ShipmentType", &CarrierFields::ShipmentType);
  f.Field("Carrier", &CarrierFields::Carrier);
  f.Field("DeliveryService", &CarrierFields::DeliveryService);
  f.Field("ShippingKind", &CarrierFields::ShippingKind);
}
}  // namespace veltrano::analytics

namespace veltrano::shop {

std::string Customer::Name() const {
  std::string joined(text::TrimSpace(FirstName));
  joined += " ";
  joined += text::TrimSpace(LastName);
  // The second trim removes the joining space when a name is missing: an empty first name and
  // "Nord" give " Nord", then "Nord". Two empty names give an empty string.
  return std::string(text::TrimSpace(joined));
}

void Line::JsonFields(json::Fields<Line>& f) {
  f.Field("Name", &Line::Name);
  f.Field("THC", &Line::THC);
  f.Field("CBD", &Line::CBD);
  f.Field("Slug", &Line::Slug);
  f.Field("PZN", &Line::PZN);
  f.Field("Kind", &Line::Kind);
  f.Field("Amount", &Line::Amount);
  f.Field("PricePerGram", &Line::PricePerGram);
}

void Customer::JsonFields(json::Fields<Customer>& f) {
  f.Field("FirstName", &Customer::FirstName);
  f.Field("LastName", &Customer::LastName);
  f.Field("Email", &Customer::Email);
  f.Field("Phone", &Customer::Phone);
  f.Field("Street", &Customer::Street);
  f.Field("StreetAdd", &Customer::StreetAdd);
  f.Field("PostalCode", &Customer::PostalCode);
  f.Field("City", &Customer::City);
  f.Field("Country", &Customer::Country);
}

void OrderShipment::JsonFields(json::Fields<OrderShipment>& f) {
  f.Field("Tracking", &OrderShipment::Tracking);
  f.Field("Carrier", &OrderShipment::Carrier);
}

void OrderBilling::JsonFields(json::Fields<OrderBilling>& f) {
  f.Field("InvoiceID", &OrderBilling::InvoiceID);
  f.Field("InvoiceNumber", &OrderBilling::InvoiceNumber);
  f.Field("CancellationID", &OrderBilling::CancellationID);
  f.Field("CancellationNumber", &OrderBilling::CancellationNumber);
}

// MethodReadAt, OtherLines and Intake aren't registered, so an order read back has them at their
// defaults. The defaulted comparison in Order still covers them: an order that had one of them set
// isn't equal to its reloaded copy. A new member needs its own line here to survive a reload.
void Order::JsonFields(json::Fields<Order>& f) {
  f.Field("PharmacyID", &Order::PharmacyID);
  f.Field("Shipments", &Order::Shipments);
  f.Field("ShipmentsKnown", &Order::ShipmentsKnown);
  f.Field("Number", &Order::Number);
  f.Field("ID", &Order::ID);
  f.Field("DocID", &Order::DocID);
  f.Field("PrescriptionDocID", &Order::PrescriptionDocID);
  f.Field("Billing", &Order::Billing);
  f.Field("CustomerMessage", &Order::CustomerMessage);
  f.Field("InternalNotes", &Order::InternalNotes);
  f.Field("CreatedAt", &Order::CreatedAt);
  f.Field("Status", &Order::Status);
  f.Field("StatusPending", &Order::StatusPending);
  f.Field("Payment", &Order::Payment);
  f.Field("PaymentAttribute", &Order::PaymentAttribute);
  f.Field("Prescription", &Order::Prescription);
  f.Field("DeliveryType", &Order::DeliveryType);
  f.Field("Carrier", &Order::Carrier);
  f.Field("Value", &Order::Value);
  f.Field("CustomerName", &Order::CustomerName);
  f.Field("Customer", &Order::Customer);
  f.Field("CustomerCity", &Order::CustomerCity);
  f.Field("Delivery", &Order::Delivery);
  f.Field("Lines", &Order::Lines);
  // Kept while OtherLines isn't: OfficeRowOf takes a set LinesReadAt as the detail having been
  // read, so a reloaded order still counts as read.
  f.Field("LinesReadAt", &Order::LinesReadAt);
  f.Field("LinesProvenAt", &Order::LinesProvenAt);
}

}  // namespace veltrano::shop
