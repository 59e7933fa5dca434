// The rows of the dashboard's prescription and product views as they arrive, read leniently, and their
// mapping to the domain's prescriptions and catalogue products. Pure functions. Package-internal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.h"
#include "server/internal/domain/prescriptions/prescriptions.h"

namespace veltrano::telemedicine {

// A text that may arrive as a string, a number, a boolean or null; objects and arrays read as empty.
struct flexString {
  std::string value;
  const std::string& String() const { return value; }
  friend bool operator==(const flexString&, const flexString&) = default;
};

Error from_json(const json::Value& j, flexString& out, json::Decoder& d);
void to_json(json::Writer& w, const flexString& f);

struct rawPrescriptionItemFields {
  flexString id, productId, zeredivaId, zerediva_id, productKey, slug, key, pzn, quantity;
  std::string name;
  static void JsonFields(json::Fields<rawPrescriptionItemFields>& f);
};

// A prescribed product with its own JSON text as it stood in the answer.
struct rawPrescriptionItem : rawPrescriptionItemFields {
  std::string raw;
  bool parsed = false;  // raw was cut from the decoded page, so it is valid JSON
};

struct rawOrderProductFields {
  flexString id, url, zerediva_url, zerediva_id, name, category, quantity;
  static void JsonFields(json::Fields<rawOrderProductFields>& f);
};

// A product of the dashboard order with its own JSON text.
struct rawOrderProduct : rawOrderProductFields {
  std::string raw;
  bool parsed = false;  // raw was cut from the decoded page, so it is valid JSON
};

Error from_json(const json::Value& j, rawPrescriptionItem& out, json::Decoder& d);
Error from_json(const json::Value& j, rawOrderProduct& out, json::Decoder& d);
void to_json(json::Writer& w, const rawPrescriptionItem& item);
void to_json(json::Writer& w, const rawOrderProduct& product);

struct rawDoctor {
  std::string name;
  static void JsonFields(json::Fields<rawDoctor>& f) { f.Field("name", &rawDoctor::name); }
};

struct rawRequestData {
  rawDoctor doctor;
  std::vector<rawPrescriptionItem> products;
  static void JsonFields(json::Fields<rawRequestData>& f) {
    f.Field("doctor", &rawRequestData::doctor);
    f.Field("products", &rawRequestData::products);
  }
};

struct rawOrderData {
  std::vector<rawOrderProduct> products;
  static void JsonFields(json::Fields<rawOrderData>& f) { f.Field("products", &rawOrderData::products); }
};

// One row of the prescription view.
struct rawPrescription {
  flexString id, partnerId, orderNr, createdAt, userName, prepaid, prescriptionDocId;
  std::string reservation, reservationStatus, status, telemediziner, telemedicineProvider, tele_med_partner;
  rawRequestData requestData;
  rawOrderData orderData;
  static void JsonFields(json::Fields<rawPrescription>& f);
};

// One row of the product ("wawi") view. The dashboard spells "availibility" so.
struct rawCatalogProduct {
  std::string producer_name, genetic;
  flexString url, id, product_id, zerediva_id, productKey, slug, key, pzn;
  std::string name;
  flexString availibility, stock_avail, stock, eek, order_status, order_exists;
  std::string category_slug;
  static void JsonFields(json::Fields<rawCatalogProduct>& f);
};

// The answer of a prescription status write.
struct prescriptionWriteAnswer {
  std::optional<bool> ok;
  flexString status;
  std::optional<bool> error;
  static void JsonFields(json::Fields<prescriptionWriteAnswer>& f);

  prescriptions::StatusUpdateResult result(const prescriptions::Status& requested) const;
};

// The first of "reservation", "reservationStatus", "status" that is not blank, trimmed.
std::string rowStatus(const rawPrescription& row);
// None for a row without an id.
std::optional<prescriptions::Prescription> mapPrescription(const rawPrescription& row);
std::optional<prescriptions::CatalogProduct> mapCatalogProduct(const rawCatalogProduct& row);
// The prescribed products paired by position with the order products, as the JSON array a status
// write sends back; none when both lists are empty or a raw member is no valid JSON.
std::optional<std::string> dashboardOrderProducts(const std::vector<rawPrescriptionItem>& items,
                                                  const std::vector<rawOrderProduct>& orders);
prescriptions::Quantity quantityOf(std::string_view text);
// "1" or "true" in any case, trimmed.
bool truthyWireValue(std::string_view text);
std::string catalogueOrderStatus(const rawCatalogProduct& row);

}  // namespace veltrano::telemedicine
