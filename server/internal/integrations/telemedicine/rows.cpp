#include "server/internal/integrations/telemedicine/rows.h"

#include <algorithm>
#include <initializer_list>

#include "base/text.h"

namespace veltrano::telemedicine {
namespace {

std::string trimmed(const flexString& f) { return std::string(text::TrimSpace(f.value)); }
std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The first of the texts that is not blank, trimmed.
std::string firstOf(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!text::TrimSpace(t).empty()) return trimmed(t);
  }
  return "";
}

// A member's own JSON, or what stands in for a missing one; checked only when it was not cut from a page.
template <class Member>
void writeRaw(json::Writer& w, const Member& m, std::string_view fallback) {
  if (m.raw.empty()) {
    w.ParsedRaw(fallback);
  } else if (m.parsed) {
    w.ParsedRaw(m.raw);
  } else {
    w.Raw(m.raw);
  }
}

}  // namespace

Error from_json(const json::Value& j, flexString& out, json::Decoder&) {
  switch (j.kind()) {
    case json::Value::Kind::Null: out.value.clear(); break;
    case json::Value::Kind::String:
    case json::Value::Kind::Number: out.value = j.Text(); break;
    case json::Value::Kind::Bool: out.value = j.AsBool() ? "true" : "false"; break;
    default: out.value.clear(); break;
  }
  return {};
}

void to_json(json::Writer& w, const flexString& f) { w.String(f.value); }

void rawPrescriptionItemFields::JsonFields(json::Fields<rawPrescriptionItemFields>& f) {
  using R = rawPrescriptionItemFields;
  f.Field("id", &R::id);
  f.Field("productId", &R::productId);
  f.Field("zeredivaId", &R::zeredivaId);
  f.Field("zerediva_id", &R::zerediva_id);
  f.Field("productKey", &R::productKey);
  f.Field("slug", &R::slug);
  f.Field("key", &R::key);
  f.Field("pzn", &R::pzn);
  f.Field("quantity", &R::quantity);
  f.Field("name", &R::name);
}

void rawOrderProductFields::JsonFields(json::Fields<rawOrderProductFields>& f) {
  using R = rawOrderProductFields;
  f.Field("id", &R::id);
  f.Field("url", &R::url);
  f.Field("zerediva_url", &R::zerediva_url);
  f.Field("zerediva_id", &R::zerediva_id);
  f.Field("name", &R::name);
  f.Field("category", &R::category);
  f.Field("quantity", &R::quantity);
}

Error from_json(const json::Value& j, rawPrescriptionItem& out, json::Decoder& d) {
  if (Error err = d.Decode(j, static_cast<rawPrescriptionItemFields&>(out))) return err;
  out.raw = d.RawText(j);
  out.parsed = true;
  return {};
}

Error from_json(const json::Value& j, rawOrderProduct& out, json::Decoder& d) {
  if (Error err = d.Decode(j, static_cast<rawOrderProductFields&>(out))) return err;
  out.raw = d.RawText(j);
  out.parsed = true;
  return {};
}

void to_json(json::Writer& w, const rawPrescriptionItem& item) { w.Raw(item.raw); }
void to_json(json::Writer& w, const rawOrderProduct& product) { w.Raw(product.raw); }

void rawPrescription::JsonFields(json::Fields<rawPrescription>& f) {
  using R = rawPrescription;
  f.Field("id", &R::id);
  f.Field("partnerId", &R::partnerId);
  f.Field("orderNr", &R::orderNr);
  f.Field("createdAt", &R::createdAt);
  f.Field("userName", &R::userName);
  f.Field("prepaid", &R::prepaid);
  f.Field("prescriptionDocId", &R::prescriptionDocId);
  f.Field("reservation", &R::reservation);
  f.Field("reservationStatus", &R::reservationStatus);
  f.Field("status", &R::status);
  f.Field("telemediziner", &R::telemediziner);
  f.Field("telemedicineProvider", &R::telemedicineProvider);
  f.Field("tele_med_partner", &R::tele_med_partner);
  f.Field("requestData", &R::requestData);
  f.Field("orderData", &R::orderData);
}

void rawCatalogProduct::JsonFields(json::Fields<rawCatalogProduct>& f) {
  using R = rawCatalogProduct;
  f.Field("producer_name", &R::producer_name);
  f.Field("genetic", &R::genetic);
  f.Field("url", &R::url);
  f.Field("id", &R::id);
  f.Field("product_id", &R::product_id);
  f.Field("zerediva_id", &R::zerediva_id);
  f.Field("productKey", &R::productKey);
  f.Field("slug", &R::slug);
  f.Field("key", &R::key);
  f.Field("pzn", &R::pzn);
  f.Field("name", &R::name);
  f.Field("availibility", &R::availibility);
  f.Field("stock_avail", &R::stock_avail);
  f.Field("stock", &R::stock);
  f.Field("eek", &R::eek);
  f.Field("order_status", &R::order_status);
  f.Field("order_exists", &R::order_exists);
  f.Field("category_slug", &R::category_slug);
}

void prescriptionWriteAnswer::JsonFields(json::Fields<prescriptionWriteAnswer>& f) {
  using R = prescriptionWriteAnswer;
  f.Field("ok", &R::ok);
  f.Field("status", &R::status);
  f.Field("error", &R::error);
}

prescriptions::StatusUpdateResult prescriptionWriteAnswer::result(const prescriptions::Status& requested) const {
  prescriptions::StatusUpdateResult r;
  if ((ok && !*ok) || (error && *error)) return r;
  r.Updated = true;
  const std::string answered = trimmed(status);
  r.Status = answered.empty() ? requested : prescriptions::Status(answered);
  return r;
}

std::string rowStatus(const rawPrescription& row) {
  return firstOf({row.reservation, row.reservationStatus, row.status});
}

prescriptions::Quantity quantityOf(std::string_view t) {
  prescriptions::Quantity q;
  q.Raw = trimmed(t);
  q.Present = !q.Raw.empty();
  return q;
}

bool truthyWireValue(std::string_view t) {
  const std::string v = text::ToLower(text::TrimSpace(t));
  return v == "1" || v == "true";
}

std::string catalogueOrderStatus(const rawCatalogProduct& row) {
  if (std::string s = trimmed(row.order_status); !s.empty()) return s;
  const std::string exists = text::ToLower(text::TrimSpace(row.order_exists.value));
  if (exists == "1" || exists == "true") return "order-present";
  if (exists == "0" || exists == "false") return "order-absent";
  return "";
}

std::optional<std::string> dashboardOrderProducts(const std::vector<rawPrescriptionItem>& items,
                                                  const std::vector<rawOrderProduct>& orders) {
  if (items.empty() && orders.empty()) return std::nullopt;
  // Written straight from the members' texts: no copy of each into a record first.
  json::Writer w;
  w.BeginArray();
  const std::size_t pairs = std::max(items.size(), orders.size());
  for (std::size_t i = 0; i < pairs; ++i) {
    const bool added = i >= items.size();
    w.BeginObject();
    w.Key("zeredivaProduct");
    if (i < orders.size()) {
      writeRaw(w, orders[i], "{}");
    } else {
      w.ParsedRaw("{}");
    }
    w.Key("prescriptionProduct");
    if (added) {
      w.ParsedRaw("null");
      w.Key("added");
      w.Bool(true);
    } else {
      writeRaw(w, items[i], "null");
    }
    w.EndObject();
  }
  w.EndArray();
  if (w.Failed()) return std::nullopt;
  return w.Take();
}

std::optional<prescriptions::Prescription> mapPrescription(const rawPrescription& row) {
  const std::string id = trimmed(row.id);
  if (id.empty()) return std::nullopt;
  prescriptions::Prescription p;
  p.ID = id;
  p.Name = trimmed(row.orderNr);
  p.Status = prescriptions::Status(rowStatus(row));
  p.PrescriptionNumber = trimmed(row.partnerId);
  p.OrderNumber = trimmed(row.orderNr);
  p.CreatedAt = trimmed(row.createdAt);
  p.CustomerName = trimmed(row.userName);
  p.DoctorName = trimmed(row.requestData.doctor.name);
  p.Prepaid = truthyWireValue(row.prepaid.value);
  p.Telemediziner = trimmed(row.telemediziner);
  p.TelemedicineProvider = trimmed(row.telemedicineProvider);
  p.Platform = trimmed(row.tele_med_partner);
  p.DocumentID = trimmed(row.prescriptionDocId);
  for (const rawPrescriptionItem& it : row.requestData.products) {
    prescriptions::Item item;
    item.ID = it.id.value;
    item.Name = it.name;
    item.ProductID = it.productId.value;
    item.ZeredivaID = firstOf({it.zeredivaId.value, it.zerediva_id.value});
    item.ProductKey = firstOf({it.productKey.value, it.slug.value, it.key.value});
    item.PZN = it.pzn.value;
    item.Quantity = quantityOf(it.quantity.value);
    if (!p.Products) p.Products.emplace();
    p.Products->push_back(std::move(item));
  }
  for (const rawOrderProduct& op : row.orderData.products) {
    prescriptions::ZeredivaProduct product;
    product.ID = op.id.value;
    product.URL = firstOf({op.zerediva_url.value, op.url.value});
    product.ZeredivaID = op.zerediva_id.value;
    product.Name = trimmed(op.name);
    product.Category = text::ToLower(text::TrimSpace(op.category.value));
    product.Quantity = quantityOf(op.quantity.value);
    if (!p.ZeredivaProducts) p.ZeredivaProducts.emplace();
    p.ZeredivaProducts->push_back(std::move(product));
  }
  if (auto pairs = dashboardOrderProducts(row.requestData.products, row.orderData.products)) {
    p.DashboardOrderProducts = json::RawMessage(std::move(*pairs));
  }
  return p;
}

std::optional<prescriptions::CatalogProduct> mapCatalogProduct(const rawCatalogProduct& row) {
  const std::string id = trimmed(row.id);
  if (id.empty()) return std::nullopt;
  prescriptions::CatalogProduct c;
  c.PartnerProductID = trimmed(row.url);
  c.Producer = trimmed(row.producer_name);
  c.Genetics = trimmed(row.genetic);
  c.ID = id;
  c.ProductID = row.product_id.value;
  c.ZeredivaID = row.zerediva_id.value;
  c.ProductKey = firstOf({row.productKey.value, row.key.value});
  c.Slug = row.slug.value;
  c.PZN = row.pzn.value;
  c.Name = row.name;
  c.Online = trimmed(row.availibility) == "1";
  c.StockAvailable = quantityOf(row.stock_avail.value);
  c.StockTotal = quantityOf(row.stock.value);
  c.PurchasePrice = trimmed(row.eek);
  c.OrderStatus = catalogueOrderStatus(row);
  c.Variant = !text::TrimSpace(row.category_slug).empty();
  return c;
}

}  // namespace veltrano::telemedicine
