// The partner's order records as they are read, with the four lenient value readers that let one
// record accept every variant the partner sends, and their conversion into the shop Order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/analytics/vocabulary.h"
#include "server/internal/domain/inventory/quantities.h"
#include "server/internal/integrations/shop/order.h"

namespace veltrano::shop {

// A string: a quoted value decoded (not trimmed), any other value its JSON text, trimmed.
struct text {
  std::string v;
  const std::string& String() const { return v; }
  friend bool operator==(const text&, const text&) = default;
};
// An optional decimal: quoted or not; a decimal comma, NaN, infinities and values beyond the double
// range are unset.
struct number {
  analytics::Num v;
  // (0, false) when unset or out of range.
  std::pair<inventory::Grams, bool> Grams() const;
  // Cents per gram; 0 when unset or out of range.
  std::int64_t PricePerGram() const;
  friend bool operator==(const number&, const number&) = default;
};
// A truth value: true exactly for "1" or "true" (any case), quoted or not.
struct flag {
  bool v = false;
  friend bool operator==(const flag&, const flag&) = default;
};
// A string that ignores arrays and objects.
struct lineOrObject {
  std::string v;
  const std::string& String() const { return v; }
  friend bool operator==(const lineOrObject&, const lineOrObject&) = default;
};

Error from_json(const json::Value& j, text& out, json::Decoder& d);
Error from_json(const json::Value& j, number& out, json::Decoder& d);
Error from_json(const json::Value& j, flag& out, json::Decoder& d);
Error from_json(const json::Value& j, lineOrObject& out, json::Decoder& d);
void to_json(json::Writer& w, const text& t);
void to_json(json::Writer& w, const number& n);
void to_json(json::Writer& w, const flag& f);
void to_json(json::Writer& w, const lineOrObject& l);

struct wireCustomer {
  std::string firstName, lastName;
  text source;  // "_source": which address this is
  std::string street;
  lineOrObject addAddress, addAdress;
  std::string postalCode, city, country, phone, phoneNumber, email;
  static void JsonFields(json::Fields<wireCustomer>& f);
};

struct wireDeliveryAddress {
  std::string firstName, lastName, street, streetAdd, postalCode, city, country, phoneNumber;
  static void JsonFields(json::Fields<wireDeliveryAddress>& f);
};

struct wireOrderProductIdentity {
  std::string name;
  text url, pzn, thc, cbd;
  static void JsonFields(json::Fields<wireOrderProductIdentity>& f);
};

struct wireOrderProduct {
  number price;
  text url;
  std::string name;
  std::optional<wireOrderProductIdentity> flower, extract;
  static void JsonFields(json::Fields<wireOrderProduct>& f);
};

struct wireItem {
  std::string name;
  text thc, cbd, slug, url, pzn;
  std::string type, category;
  number amount, pricePerGram, price;
  std::optional<wireOrderProduct> product;
  static void JsonFields(json::Fields<wireItem>& f);
};

struct wirePosition {
  text itemType, name, url, pzn, categorySlug, legacyType, thc, cbd;
  number quantity, unitPrice;
  static void JsonFields(json::Fields<wirePosition>& f);
};

struct wireOrder {
  std::int64_t pharmacyId = 0;
  text orderNumber, orderNr, number_;
  text id, orderId, docId, prescriptionDocId;
  text billingId, billingNr, stornoId, stornoNr;
  std::string createdAt;
  text customerMessage, internalNotes;
  number amount;
  text reservationStatus, reservation, status;
  text paymentStatus, payment, paymentAttribute;
  text prescriptionStatus, prescription;
  text deliveryType, delivery;
  text shippingMethod, shipmentType;
  json::RawMessage shipment;  // empty when absent; "null" when sent as null
  text carrier, deliveryService, versandart;
  wireCustomer customer;
  std::optional<wireDeliveryAddress> deliveryAddress;
  std::vector<wireItem> items;
  std::vector<wirePosition> positions;

  // The shop order; timestamps without a zone are read in zone. Never fails.
  shop::Order Order(const time::Zone& zone) const;
  static void JsonFields(json::Fields<wireOrder>& f);
};

// A partner timestamp in one of its five layouts; the zero time when none reads the whole text.
time::Time parseTimestamp(std::string_view raw, const time::Zone& zone);
// The first value whose trimmed form is not empty, trimmed.
std::string firstNonBlank(std::initializer_list<std::string_view> values);

}  // namespace veltrano::shop
