// The stored JSON forms: member names and order are read back by the partner-data snapshots (unknown
// members refused) and by the partner write queue, so they never change.
#include "server/internal/domain/prescriptions/prescriptions.h"

namespace veltrano::prescriptions {

// Raw is stored exactly as received, so "1,5" keeps its comma and is parsed only when Weight() is
// called. Present is written even when false, which keeps a blank quantity apart from one never
// given.
void Quantity::JsonFields(json::Fields<Quantity>& f) {
  f.Field("Raw", &Quantity::Raw);
  f.Field("Present", &Quantity::Present);
}

// No member may be left out here: an empty line still writes all seven, with its quantity as
// {"Raw":"","Present":false}.
void Item::JsonFields(json::Fields<Item>& f) {
  f.Field("ID", &Item::ID);
  f.Field("Name", &Item::Name);
  f.Field("ProductID", &Item::ProductID);
  f.Field("ZeredivaID", &Item::ZeredivaID);
  f.Field("ProductKey", &Item::ProductKey);
  f.Field("PZN", &Item::PZN);
  f.Field("Quantity", &Item::Quantity);
}

void ZeredivaProduct::JsonFields(json::Fields<ZeredivaProduct>& f) {
  f.Field("ID", &ZeredivaProduct::ID);
  f.Field("URL", &ZeredivaProduct::URL);
  f.Field("ZeredivaID", &ZeredivaProduct::ZeredivaID);
  // Name and Category are left out when empty. Reading a record without them leaves the default
  // empty text, so the value still round-trips.
  f.Field("Name", &ZeredivaProduct::Name, json::kOmitEmpty);
  f.Field("Category", &ZeredivaProduct::Category, json::kOmitEmpty);
  // Left out only while Raw is empty and Present is false. A product with just an ID is therefore
  // stored as {"ID":"zp2","URL":"","ZeredivaID":""}, while a blank quantity that was given is
  // still written.
  f.Field("Quantity", &ZeredivaProduct::Quantity, json::kOmitZero);
}

void Prescription::JsonFields(json::Fields<Prescription>& f) {
  f.Field("ID", &Prescription::ID);
  f.Field("Name", &Prescription::Name);
  f.Field("Status", &Prescription::Status);
  f.Field("StatusPending", &Prescription::StatusPending);
  f.Field("PrescriptionNumber", &Prescription::PrescriptionNumber);
  f.Field("OrderNumber", &Prescription::OrderNumber);
  f.Field("CreatedAt", &Prescription::CreatedAt);
  f.Field("CustomerName", &Prescription::CustomerName);
  f.Field("DoctorName", &Prescription::DoctorName);
  f.Field("Prepaid", &Prescription::Prepaid);
  f.Field("Telemediziner", &Prescription::Telemediziner);
  f.Field("TelemedicineProvider", &Prescription::TelemedicineProvider);
  f.Field("Platform", &Prescription::Platform);
  f.Field("DocumentID", &Prescription::DocumentID);
  // An absent list is written as null and an empty one as [], so both states of the optional
  // survive storage. Leaving out either form would merge them.
  f.Field("Products", &Prescription::Products);
  f.Field("ZeredivaProducts", &Prescription::ZeredivaProducts);
  // The raw text is embedded as JSON, not as a quoted string. It has to be left out when empty,
  // because an empty text is no JSON value.
  f.Field("DashboardOrderProducts", &Prescription::DashboardOrderProducts, json::kOmitEmpty);
}

void CatalogProduct::JsonFields(json::Fields<CatalogProduct>& f) {
  f.Field("PartnerProductID", &CatalogProduct::PartnerProductID);
  f.Field("Producer", &CatalogProduct::Producer);
  f.Field("Genetics", &CatalogProduct::Genetics);
  f.Field("ID", &CatalogProduct::ID);
  f.Field("ProductID", &CatalogProduct::ProductID);
  f.Field("ZeredivaID", &CatalogProduct::ZeredivaID);
  f.Field("ProductKey", &CatalogProduct::ProductKey);
  f.Field("Slug", &CatalogProduct::Slug);
  f.Field("PZN", &CatalogProduct::PZN);
  f.Field("Name", &CatalogProduct::Name);
  f.Field("Category", &CatalogProduct::Category);
  f.Field("Online", &CatalogProduct::Online);
  f.Field("StockAvailable", &CatalogProduct::StockAvailable);
  f.Field("StockTotal", &CatalogProduct::StockTotal);
  f.Field("PurchasePrice", &CatalogProduct::PurchasePrice);
  f.Field("OrderStatus", &CatalogProduct::OrderStatus);
  // Written only when true, between OrderStatus and StockUnknown; a row without it reads back as
  // false. StockUnknown, by contrast, is written in both states.
  f.Field("Variant", &CatalogProduct::Variant, json::kOmitEmpty);
  f.Field("StockUnknown", &CatalogProduct::StockUnknown);
  // The reason travels as its plain text, for example "stock_unknown", and as "" when the partner
  // stock does not refuse the row.
  f.Field("PartnerRefusal", &CatalogProduct::PartnerRefusal);
}

void MailPolicy::JsonFields(json::Fields<MailPolicy>& f) {
  f.Field("ToCustomer", &MailPolicy::ToCustomer);
  f.Field("BccPharmacy", &MailPolicy::BccPharmacy);
}

void OrderProduct::JsonFields(json::Fields<OrderProduct>& f) { f.Field("Reference", &OrderProduct::Reference); }

void StatusUpdate::JsonFields(json::Fields<StatusUpdate>& f) {
  f.Field("PrescriptionID", &StatusUpdate::PrescriptionID);
  f.Field("Status", &StatusUpdate::Status);
  // Null means that no mail was chosen. MailSubject and MailText below keep null apart from "", so
  // an empty subject set on purpose is not lost in the queue.
  f.Field("Mail", &StatusUpdate::Mail);
  f.Field("MailTemplateID", &StatusUpdate::MailTemplateID);
  f.Field("MailSubject", &StatusUpdate::MailSubject);
  f.Field("MailText", &StatusUpdate::MailText);
  f.Field("OrderProducts", &StatusUpdate::OrderProducts);
  // This and TakeOverPending appear only when set, so an update without conditions has just the
  // seven members above. An update stored without them reads back as unconditional and not taking
  // over.
  f.Field("RequireCurrent", &StatusUpdate::RequireCurrent, json::kOmitEmpty);
  f.Field("TakeOverPending", &StatusUpdate::TakeOverPending, json::kOmitEmpty);
}

void StatusUpdateResult::JsonFields(json::Fields<StatusUpdateResult>& f) {
  f.Field("CachePending", &StatusUpdateResult::CachePending);
  f.Field("Updated", &StatusUpdateResult::Updated);
  f.Field("Status", &StatusUpdateResult::Status);
}

// The three assignment records use lower camel member names, unlike the capitalised names of the
// other records, so the stored name differs from the C++ member here.
void AssignmentSelection::JsonFields(json::Fields<AssignmentSelection>& f) {
  f.Field("prescriptionId", &AssignmentSelection::PrescriptionID);
  f.Field("prescriptionNumber", &AssignmentSelection::PrescriptionNumber);
  f.Field("orderNumber", &AssignmentSelection::OrderNumber);
}

void AssignmentState::JsonFields(json::Fields<AssignmentState>& f) {
  f.Field("prescriptionId", &AssignmentState::PrescriptionID);
  f.Field("prescriptionNumber", &AssignmentState::PrescriptionNumber);
  f.Field("orderNumber", &AssignmentState::OrderNumber);
  // A missing link on either side is written as "", not as null or a left-out member.
  f.Field("linkedOrderNumber", &AssignmentState::LinkedOrderNumber);
  f.Field("orderPrescriptionId", &AssignmentState::OrderPrescriptionID);
  f.Field("prescriptionCustomer", &AssignmentState::PrescriptionCustomer);
  f.Field("orderCustomer", &AssignmentState::OrderCustomer);
  f.Field("status", &AssignmentState::Status);
  f.Field("prepaid", &AssignmentState::Prepaid);
}

void AssignmentPreview::JsonFields(json::Fields<AssignmentPreview>& f) {
  f.Field("state", &AssignmentPreview::State);
  f.Field("reason", &AssignmentPreview::Reason);
  f.Field("version", &AssignmentPreview::Version);
}

}  // namespace veltrano::prescriptions
