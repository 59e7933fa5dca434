/*
 * Decodes the partner's order JSON into wire records and converts each record into the shop's own
 * Order. The from_json readers accept a value in several JSON forms and the JsonFields functions
 * bind members to their JSON names, so a decoded record still holds alternative spellings side by
 * side. wireOrder::Order then takes the first non-blank spelling, reads shipments, address and
 * timestamp through the helpers, and builds lines from items or, without items, from positions.
 * The lenient readers turn an unusable value into an empty or unset one, whereas a plain member of
 * the wrong JSON type fails the decoding before Order runs.
 */
#include "server/internal/integrations/shop/wire.h"

#include <cctype>

#include "base/strconv.h"
#include "base/text.h"
#include "server/internal/domain/inventory/vocabulary.h"
#include "server/internal/integrations/shop/partner.h"

namespace veltrano::shop {
namespace {

std::string trimmed(std::string_view s) { return std::string(::veltrano::text::TrimSpace(s)); }

// The member's JSON text, trimmed.
std::string rawOf(const json::Value& j, json::Decoder& d) { return trimmed(d.RawText(j)); }

// A decimal number: sign, digits, fraction, exponent; nothing else (no comma, no hex, no words).
analytics::Num parseDecimal(std::string_view s) {
  // The whole text is checked against the grammar before ParseFloat sees it. "12,5" stops at the
  // comma, "0x10" at the x and "NaN" has no digit, so all three come back unset.
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Digits before and after the point share one counter, so "5." and ".5" pass this check while
  // "." and "+" do not.
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return analytics::Num();
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp;
    // An exponent mark without digits, as in "1e", makes the whole value unset instead of being
    // read as 1.
    if (exp == 0) return analytics::Num();
  }
  if (i != s.size()) return analytics::Num();
  auto v = strconv::ParseFloat(s);
  if (!v) return analytics::Num();  // beyond the double range
  return analytics::NewNum(*v);
}

}  // namespace

// The order of the list is the order of preference. The result is a fresh string, so a caller may
// assign it to a member that is also one of the inputs, as withInterimProduct does with the slug.
std::string firstNonBlank(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string t = trimmed(v);
    if (!t.empty()) return t;
  }
  return "";
}

Error from_json(const json::Value& j, text& out, json::Decoder& d) {
  // Null needs its own branch, because the raw text branch would store the word null as if it had
  // been sent as a value.
  if (j.IsNull()) {
    out.v.clear();
  } else if (j.IsString()) {
    out.v = j.Text();
  } else {
    out.v = rawOf(j, d);
  }
  return Error();
}

Error from_json(const json::Value& j, number& out, json::Decoder& d) {
  // Clearing first means a reused target cannot keep an older value. Text that is not a decimal
  // leaves the number unset and reports no error, so one bad price does not fail the whole answer.
  out.v = analytics::Num();
  if (j.IsNull()) return Error();
  std::string s = j.IsString() ? trimmed(j.Text()) : rawOf(j, d);
  if (!s.empty()) out.v = parseDecimal(s);
  return Error();
}

Error from_json(const json::Value& j, flag& out, json::Decoder& d) {
  // Null needs no branch here: its raw text is neither "1" nor "true", so it reads as false, as
  // does 1.0.
  std::string s = j.IsString() ? trimmed(j.Text()) : rawOf(j, d);
  s = ::veltrano::text::ToLower(s);
  out.v = s == "1" || s == "true";
  return Error();
}

Error from_json(const json::Value& j, lineOrObject& out, json::Decoder& d) {
  if (j.IsNull()) {
    out.v.clear();
  } else if (j.IsString()) {
    out.v = j.Text();
  } else {
    std::string raw = rawOf(j, d);
    // After trimming, the first character is enough to recognise an array or object. Both become
    // empty, so firstNonBlank moves on to the next spelling instead of taking JSON text as an
    // address line.
    out.v = (!raw.empty() && (raw.front() == '[' || raw.front() == '{')) ? "" : raw;
  }
  return Error();
}

// The JSON form a value arrived in is not kept: an order number read from a bare 12 is written
// back as the string "12".
void to_json(json::Writer& w, const text& t) { w.String(t.v); }
void to_json(json::Writer& w, const number& n) { to_json(w, n.v); }
void to_json(json::Writer& w, const flag& f) { w.Bool(f.v); }
void to_json(json::Writer& w, const lineOrObject& l) { w.String(l.v); }

// The flag separates a real amount of zero from a missing or out-of-range one, which the grams
// alone could not show.
std::pair<inventory::Grams, bool> number::Grams() const {
  if (!v.IsSet()) return {inventory::Grams(), false};
  auto g = inventory::GramsFromFloat(v.Value());
  if (!g) return {inventory::Grams(), false};
  return {*g, true};
}

// Zero also stands for a missing or unusable price here, so a caller who must tell these apart has
// to check v.IsSet() and the range itself.
std::int64_t number::PricePerGram() const {
  if (!v.IsSet()) return 0;
  auto p = inventory::PricePerGramFromFloat(v.Value());
  return p ? p->Int() : 0;
}

void wireCustomer::JsonFields(json::Fields<wireCustomer>& f) {
  f.Field("firstName", &wireCustomer::firstName);
  f.Field("lastName", &wireCustomer::lastName);
  f.Field("_source", &wireCustomer::source);
  f.Field("street", &wireCustomer::street);
  // Both spellings are bound to separate members, and the conversion prefers addAddress when both
  // hold text.
  f.Field("addAddress", &wireCustomer::addAddress);
  f.Field("addAdress", &wireCustomer::addAdress);
  f.Field("postalCode", &wireCustomer::postalCode);
  f.Field("city", &wireCustomer::city);
  f.Field("country", &wireCustomer::country);
  f.Field("phone", &wireCustomer::phone);
  f.Field("phoneNumber", &wireCustomer::phoneNumber);
  f.Field("email", &wireCustomer::email);
}

void wireDeliveryAddress::JsonFields(json::Fields<wireDeliveryAddress>& f) {
  f.Field("firstName", &wireDeliveryAddress::firstName);
  f.Field("lastName", &wireDeliveryAddress::lastName);
  f.Field("street", &wireDeliveryAddress::street);
  f.Field("streetAdd", &wireDeliveryAddress::streetAdd);
  f.Field("postalCode", &wireDeliveryAddress::postalCode);
  f.Field("city", &wireDeliveryAddress::city);
  f.Field("country", &wireDeliveryAddress::country);
  f.Field("phoneNumber", &wireDeliveryAddress::phoneNumber);
}

void wireOrderProductIdentity::JsonFields(json::Fields<wireOrderProductIdentity>& f) {
  f.Field("name", &wireOrderProductIdentity::name);
  f.Field("url", &wireOrderProductIdentity::url);
  f.Field("pzn", &wireOrderProductIdentity::pzn);
  f.Field("thc", &wireOrderProductIdentity::thc);
  f.Field("cbd", &wireOrderProductIdentity::cbd);
}

void wireOrderProduct::JsonFields(json::Fields<wireOrderProduct>& f) {
  f.Field("price", &wireOrderProduct::price);
  f.Field("url", &wireOrderProduct::url);
  f.Field("name", &wireOrderProduct::name);
  // flower and extract are optional members, so an absent identity differs from one with empty
  // fields. withInterimProduct depends on that to see which of them was sent.
  f.Field("flower", &wireOrderProduct::flower);
  f.Field("extract", &wireOrderProduct::extract);
}

void wireItem::JsonFields(json::Fields<wireItem>& f) {
  f.Field("name", &wireItem::name);
  f.Field("thc", &wireItem::thc);
  f.Field("cbd", &wireItem::cbd);
  f.Field("slug", &wireItem::slug);
  f.Field("url", &wireItem::url);
  f.Field("pzn", &wireItem::pzn);
  f.Field("type", &wireItem::type);
  f.Field("category", &wireItem::category);
  f.Field("amount", &wireItem::amount);
  f.Field("pricePerGram", &wireItem::pricePerGram);
  f.Field("price", &wireItem::price);
  f.Field("product", &wireItem::product);
}

void wirePosition::JsonFields(json::Fields<wirePosition>& f) {
  f.Field("itemType", &wirePosition::itemType);
  f.Field("name", &wirePosition::name);
  f.Field("url", &wirePosition::url);
  f.Field("pzn", &wirePosition::pzn);
  f.Field("categorySlug", &wirePosition::categorySlug);
  f.Field("legacyType", &wirePosition::legacyType);
  f.Field("thc", &wirePosition::thc);
  f.Field("cbd", &wirePosition::cbd);
  f.Field("quantity", &wirePosition::quantity);
  f.Field("unitPrice", &wirePosition::unitPrice);
}

void wireOrder::JsonFields(json::Fields<wireOrder>& f) {
  f.Field("pharmacyId", &wireOrder::pharmacyId);
  f.Field("orderNumber", &wireOrder::orderNumber);
  f.Field("orderNr", &wireOrder::orderNr);
  // The member has a trailing underscore because number already names the reader type used by
  // amount in the same struct; the JSON name stays number.
  f.Field("number", &wireOrder::number_);
  f.Field("id", &wireOrder::id);
  f.Field("orderId", &wireOrder::orderId);
  f.Field("docId", &wireOrder::docId);
  f.Field("prescriptionDocId", &wireOrder::prescriptionDocId);
  f.Field("billingId", &wireOrder::billingId);
  f.Field("billingNr", &wireOrder::billingNr);
  f.Field("stornoId", &wireOrder::stornoId);
  f.Field("stornoNr", &wireOrder::stornoNr);
  f.Field("createdAt", &wireOrder::createdAt);
  f.Field("customerMessage", &wireOrder::customerMessage);
  f.Field("internalNotes", &wireOrder::internalNotes);
  f.Field("amount", &wireOrder::amount);
  f.Field("reservationStatus", &wireOrder::reservationStatus);
  f.Field("reservation", &wireOrder::reservation);
  f.Field("status", &wireOrder::status);
  f.Field("paymentStatus", &wireOrder::paymentStatus);
  f.Field("payment", &wireOrder::payment);
  f.Field("paymentAttribute", &wireOrder::paymentAttribute);
  f.Field("prescriptionStatus", &wireOrder::prescriptionStatus);
  f.Field("prescription", &wireOrder::prescription);
  f.Field("deliveryType", &wireOrder::deliveryType);
  f.Field("delivery", &wireOrder::delivery);
  f.Field("shippingMethod", &wireOrder::shippingMethod);
  f.Field("shipmentType", &wireOrder::shipmentType);
  // The shipment stays raw JSON at this stage. orderShipments can then judge a malformed one as
  // unknown without failing the decoding of the whole order.
  f.Field("shipment", &wireOrder::shipment);
  f.Field("carrier", &wireOrder::carrier);
  f.Field("deliveryService", &wireOrder::deliveryService);
  f.Field("versandart", &wireOrder::versandart);
  f.Field("customer", &wireOrder::customer);
  f.Field("deliveryAddress", &wireOrder::deliveryAddress);
  f.Field("items", &wireOrder::items);
  f.Field("positions", &wireOrder::positions);
}

// ---- Timestamps ----

namespace {

// A forward reader over one text. A failed step does not advance i, but earlier steps of the same
// chain stay consumed, so each layout attempt starts with a new Cursor.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;
  bool Digits(int n, int& out) {
    // The full width is checked before any character is read. The width is exact, so a one-digit
    // month or a signed number fails.
    if (i + n > s.size()) return false;
    out = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  }
  bool Lit(char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  bool End() const { return i == s.size(); }
};

// Every fourth year is a leap year, except centuries not divisible by 400: 2000 is one, 1900 is
// not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must lie in 1 to 12, since it indexes the table directly. readDate checks the month before it
// calls this.
int daysIn(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

struct Civil {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ns = 0;
};

bool readDate(Cursor& c, Civil& t) {
  // The order of the conditions matters: the month range is tested before daysIn uses the month as
  // an index. 2026-02-30 fails on the last condition because that February has 28 days.
  return c.Digits(4, t.y) && c.Lit('-') && c.Digits(2, t.mo) && c.Lit('-') && c.Digits(2, t.d) && t.mo >= 1 &&
         t.mo <= 12 && t.d >= 1 && t.d <= daysIn(t.y, t.mo);
}

// hh:mm:ss with an optional fraction of up to nine digits.
bool readTime(Cursor& c, Civil& t) {
  if (!(c.Digits(2, t.h) && c.Lit(':') && c.Digits(2, t.mi) && c.Lit(':') && c.Digits(2, t.s))) return false;
  // A leap second written as 60 is refused too, which makes the whole timestamp unreadable.
  if (t.h > 23 || t.mi > 59 || t.s > 59) return false;
  if (c.Lit('.')) {
    int digits = 0;
    t.ns = 0;
    while (!c.End() && c.s[c.i] >= '0' && c.s[c.i] <= '9') {
      // A tenth fraction digit rejects the text instead of being cut off. The limit also keeps ns
      // at 999999999 or below, which fits a 32-bit int.
      if (++digits > 9) return false;
      t.ns = t.ns * 10 + (c.s[c.i] - '0');
      ++c.i;
    }
    if (digits == 0) return false;
    // Pads the fraction to nanoseconds: ".5" reads as 5 with one digit, and eight multiplications
    // by ten make it 500000000.
    for (int k = digits; k < 9; ++k) t.ns *= 10;
  }
  return true;
}

// "Z", or a signed hours and minutes offset, with or without the colon.
bool readZone(Cursor& c, bool colon, int& offset) {
  if (c.Lit('Z')) {
    offset = 0;
    return true;
  }
  int sign = 0;
  if (c.Lit('+')) sign = 1;
  if (sign == 0 && c.Lit('-')) sign = -1;
  if (sign == 0) return false;
  int hh = 0, mm = 0;
  if (!c.Digits(2, hh)) return false;
  // With colon set, "+0100" fails here, and parseTimestamp tries the text again without it.
  if (colon && !c.Lit(':')) return false;
  if (!c.Digits(2, mm) || hh > 23 || mm > 59) return false;
  // The sign covers hours and minutes together: -0130 gives -(3600 + 1800) = -5400 seconds.
  offset = sign * (hh * 3600 + mm * 60);
  return true;
}

std::optional<time::Time> withZone(std::string_view s, bool colon) {
  Cursor c{s};
  Civil t;
  int offset = 0;
  // End() makes trailing text an error, so a valid prefix alone is not accepted.
  if (!(readDate(c, t) && c.Lit('T') && readTime(c, t) && readZone(c, colon, offset) && c.End())) return std::nullopt;
  // The fields are local to the offset, so it is subtracted to get UTC: 10:11:12 at +02:00 becomes
  // 08:11:12.
  const time::Time utc = time::Date(t.y, t.mo, t.d, t.h, t.mi, t.s, t.ns) - std::chrono::seconds(offset);
  // A non-zero offset is put back on the result, so the instant is UTC-correct and the offset that
  // was sent is still kept with it.
  return offset == 0 ? utc : utc.WithOffset(offset);
}

}  // namespace

// zone applies just to the two layouts that carry no offset themselves. A text with Z or an offset
// ignores it.
time::Time parseTimestamp(std::string_view raw, const time::Zone& zone) {
  const std::string_view s = ::veltrano::text::TrimSpace(raw);
  if (s.empty()) return time::Time();
  // The layouts with and without a fraction read alike: a fraction is accepted after the seconds.
  if (auto t = withZone(s, true)) return *t;
  if (auto t = withZone(s, false)) return *t;
  {
    Cursor c{s};
    Civil t;
    if (readDate(c, t) && c.Lit(' ') && readTime(c, t) && c.End())
      return time::FromCivil(zone, t.y, t.mo, t.d, t.h, t.mi, t.s, t.ns);
  }
  {
    Cursor c{s};
    Civil t;
    // A bare date means midnight in zone, not in UTC: 2026-07-01 in Berlin is 22:00 UTC on June
    // 30.
    if (readDate(c, t) && c.End()) return time::FromCivil(zone, t.y, t.mo, t.d);
  }
  return time::Time();
}

// ---- Conversion ----

namespace {

// kind is the normalised word for DeliveryType; label is the word as sent, trimmed, which can
// later serve as the shipping method.
struct Delivery {
  std::string kind, label;
};

Delivery normalizeDelivery(std::string_view word) {
  const std::string label = trimmed(word);
  if (label.empty()) return {};
  const std::string upper = ::veltrano::text::ToUpper(label);
  if (upper == "PICKUP") return {"PICKUP", label};
  if (upper == "DELIVERY" || upper == "STANDARD" || upper == "EXPRESS") return {"DELIVERY", label};
  // An unknown word is passed on as its own kind instead of being dropped, so " Bote " yields Bote
  // and remains visible in the order.
  return {label, label};
}

// The flag tells "no shipments" from "cannot tell". Null and an object without the three carrier
// members give an empty list and true; an absent member, another JSON type or a broken entry gives
// an empty list and false.
std::pair<std::vector<OrderShipment>, bool> orderShipments(const json::RawMessage& raw) {
  if (raw.empty()) return {{}, false};
  auto v = json::Parse(raw.text);
  if (!v || !(v->IsObject() || v->IsNull())) return {{}, false};
  std::vector<OrderShipment> out;
  struct Kind {
    std::string_view member, inner, carrier;
  };
  // The table fixes the order of the result, whatever order the JSON uses: GO sent before DHL
  // still comes out after it.
  for (const Kind& k : {Kind{"DHL", "shipmentNo", "dhl"}, Kind{"DHL_EXPRESS", "shipmentTrackingNumber", "dhl_express"},
                        Kind{"GO", "hwbNumber", "go"}}) {
    const json::Value* m = FindMember(*v, k.member);
    if (m == nullptr || m->IsNull()) continue;
    // A member that is not an object does not decode as the shipment object.
    if (!m->IsObject()) return {{}, false};
    const json::Value* inner = FindMember(*m, k.inner);
    if (inner != nullptr && !inner->IsNull() && !inner->IsString()) return {{}, false};
    const std::string number = inner == nullptr ? "" : trimmed(inner->Text());
    // One present carrier without a usable number makes the whole answer unknown and discards
    // shipments already collected, so a partial list never passes as complete.
    if (number.empty()) return {{}, false};
    out.push_back(OrderShipment{number, std::string(k.carrier)});
  }
  return {std::move(out), true};
}

shipping::Address deliveryAddressOf(const wireOrder& w, const std::string& fallbackName) {
  shipping::Address a;
  // A delivery address that was sent wins even when its fields are blank; street and city are not
  // filled from the customer. Only a missing name falls back, and Email is left unset.
  if (w.deliveryAddress) {
    const auto& d = *w.deliveryAddress;
    a.Source = shipping::AddressSource::kDelivery;
    a.Name = trimmed(trimmed(d.firstName) + " " + trimmed(d.lastName));
    if (a.Name.empty()) a.Name = trimmed(fallbackName);
    a.Street = trimmed(d.street);
    a.StreetAdd = trimmed(d.streetAdd);
    a.PostalCode = trimmed(d.postalCode);
    a.City = trimmed(d.city);
    a.Country = trimmed(d.country);
    a.Phone = trimmed(d.phoneNumber);
    return a;
  }
  const auto& c = w.customer;
  const std::string source = ::veltrano::text::ToLower(trimmed(c.source.v));
  if (source == "delivery") a.Source = shipping::AddressSource::kDelivery;
  if (source == "billing") a.Source = shipping::AddressSource::kBilling;
  a.Street = trimmed(c.street);
  a.StreetAdd = firstNonBlank({c.addAddress.v, c.addAdress.v});
  a.PostalCode = trimmed(c.postalCode);
  a.City = trimmed(c.city);
  a.Country = trimmed(c.country);
  a.Phone = firstNonBlank({c.phone, c.phoneNumber});
  a.Email = trimmed(c.email);
  // The name is left out of this test on purpose: a customer with nothing but a name has no
  // address, and an empty Address is returned. A recognised source is enough to keep the address.
  if (a.Source == shipping::AddressSource::kUnknown && a.Street.empty() && a.StreetAdd.empty() &&
      a.PostalCode.empty() && a.City.empty() && a.Country.empty() && a.Phone.empty() && a.Email.empty())
    return shipping::Address();
  a.Name = trimmed(fallbackName);
  return a;
}

// Works on its own copy and fills gaps in the item from the nested product. Values the item
// already has take precedence.
wireItem withInterimProduct(wireItem item) {
  if (!item.product) return item;
  const wireOrderProduct& p = *item.product;
  // The product's price is used only when the item has neither price, and a negative one is
  // ignored. It goes into price, which itemLine reads when pricePerGram is unset.
  if (!item.pricePerGram.v.IsSet() && !item.price.v.IsSet() && p.price.v.IsSet() && p.price.v.Value() >= 0)
    item.price = p.price;
  const wireOrderProductIdentity* identity = nullptr;
  // An identity counts only when exactly one of the two was sent. With both present it is unclear
  // which describes the item, so neither fills anything.
  if (p.flower && !p.extract) identity = &*p.flower;
  if (p.extract && !p.flower) identity = &*p.extract;
  const std::string kindWord = p.flower ? "flower" : "extract";
  if (trimmed(item.name).empty()) item.name = p.name;
  if (identity != nullptr) {
    if (trimmed(item.name).empty()) item.name = identity->name;
    // The item's own slug and url come first, then the identity's url, then the product's, since
    // the identity is the more specific of the two.
    item.slug.v = firstNonBlank({item.slug.v, item.url.v, identity->url.v, p.url.v});
    item.pzn.v = firstNonBlank({item.pzn.v, identity->pzn.v});
    item.thc.v = firstNonBlank({item.thc.v, identity->thc.v});
    item.cbd.v = firstNonBlank({item.cbd.v, identity->cbd.v});
    // The kind is inferred from the identity only when the item declares neither type nor
    // category, so a declared one is not overruled.
    if (item.type.empty() && item.category.empty()) item.type = kindWord;
  } else {
    item.slug.v = firstNonBlank({item.slug.v, item.url.v, p.url.v});
  }
  return item;
}

Line itemLine(const wireItem& raw) {
  const wireItem item = withInterimProduct(raw);
  Line l;
  // A price set under pricePerGram wins, even if it is zero; price fills in only when it is unset.
  l.PricePerGram = item.pricePerGram.v.IsSet() ? item.pricePerGram.v : item.price.v;
  l.Name = trimmed(item.name);
  l.THC = item.thc.v;
  l.CBD = item.cbd.v;
  l.PZN = item.pzn.v;
  l.Slug = firstNonBlank({item.slug.v, item.url.v});
  l.Kind = inventory::KindOf(item.type, item.category, "", item.name);
  l.Amount = item.amount.v;
  return l;
}

// For goods of a foreign category. Kind, THC and CBD keep their defaults, and PricePerGram takes
// the position's unit price.
Line otherLine(const wireItem& item) {
  Line l;
  l.Name = trimmed(item.name);
  l.Slug = firstNonBlank({item.slug.v, item.url.v});
  l.PZN = item.pzn.v;
  l.Amount = item.amount.v;
  l.PricePerGram = item.price.v;
  return l;
}

}  // namespace

shop::Order wireOrder::Order(const time::Zone& zone) const {
  shop::Order o;
  std::tie(o.Shipments, o.ShipmentsKnown) = orderShipments(shipment);
  const Delivery del = normalizeDelivery(firstNonBlank({deliveryType.v, delivery.v}));
  o.DeliveryType = del.kind;

  o.Customer.FirstName = trimmed(customer.firstName);
  o.Customer.LastName = trimmed(customer.lastName);
  o.Customer.Email = trimmed(customer.email);
  o.Customer.Phone = firstNonBlank({customer.phone, customer.phoneNumber});
  o.Customer.Street = trimmed(customer.street);
  o.Customer.StreetAdd = firstNonBlank({customer.addAddress.v, customer.addAdress.v});
  o.Customer.PostalCode = trimmed(customer.postalCode);
  o.Customer.City = trimmed(customer.city);
  o.Customer.Country = trimmed(customer.country);

  o.PharmacyID = pharmacyId;
  o.Number = firstNonBlank({orderNumber.v, orderNr.v, number_.v});
  o.ID = firstNonBlank({id.v, orderId.v});
  o.Status = firstNonBlank({reservationStatus.v, reservation.v, status.v});
  o.Payment = firstNonBlank({paymentStatus.v, payment.v});
  o.Prescription = firstNonBlank({prescriptionStatus.v, prescription.v});
  // The document ids, messages and notes are copied as received, spaces included, unlike the
  // billing values below, which are trimmed.
  o.DocID = docId.v;
  o.PrescriptionDocID = prescriptionDocId.v;
  o.CustomerMessage = customerMessage.v;
  o.InternalNotes = internalNotes.v;
  o.PaymentAttribute = paymentAttribute.v;
  o.Billing = OrderBilling{trimmed(billingId.v), trimmed(billingNr.v), trimmed(stornoId.v), trimmed(stornoNr.v)};
  o.CreatedAt = parseTimestamp(createdAt, zone);

  // Without a shipping method the delivery word as sent steps in, so "express" survives here
  // although DeliveryType becomes DELIVERY. A method that was sent keeps its spaces.
  o.Carrier.ShippingMethod = trimmed(shippingMethod.v).empty() ? del.label : shippingMethod.v;
  o.Carrier.ShipmentType = shipmentType.v;
  o.Carrier.Carrier = carrier.v;
  o.Carrier.DeliveryService = deliveryService.v;
  o.Carrier.ShippingKind = versandart.v;
  o.Value = amount.v;
  o.CustomerName = trimmed(trimmed(customer.firstName) + " " + trimmed(customer.lastName));
  o.CustomerCity = trimmed(customer.city);
  // Must follow the assignment of CustomerName, which is passed as the fallback name.
  o.Delivery = deliveryAddressOf(*this, o.CustomerName);

  // Items exclude positions: one item is enough for all positions to be ignored, so an order sent
  // in both forms does not get its lines twice.
  if (!items.empty()) {
    for (const auto& item : items) o.Lines.push_back(itemLine(item));
    return o;
  }
  for (const auto& p : positions) {
    const std::string type = trimmed(p.itemType.v);
    // A missing item type counts as a product. The comparison is case-sensitive after trimming: "
    // product " is kept, "Product" and "shipping" are dropped.
    if (!type.empty() && type != "product") continue;
    wireItem item;
    item.name = p.name.v;
    item.thc = p.thc;
    item.cbd = p.cbd;
    item.url = p.url;
    item.pzn = p.pzn;
    item.category = firstNonBlank({p.categorySlug.v, p.legacyType.v});
    item.amount = p.quantity;
    item.price = p.unitPrice;
    // Foreign categories are kept apart from Lines so that code working on Lines does not meet
    // them.
    if (inventory::ForeignCategory(item.category)) {
      o.OtherLines.push_back(otherLine(item));
    } else {
      o.Lines.push_back(itemLine(item));
    }
  }
  return o;
}

}  // namespace veltrano::shop
