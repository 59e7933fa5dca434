/*
 * Holds the value rules the analytics code shares: optional numbers and their JSON form, rounding,
 * order channels and carriers, status words, purchase prices and errors. Number input that cannot
 * be read becomes an unset Num instead of an error, and an unset Num is written as null. The
 * Catalog builds on this: it maps tokens to set prices and answers with an unset Num when it has
 * none.
 */
#include "server/internal/domain/analytics/vocabulary.h"

#include <cmath>

#include "base/format.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/strconv.h"
#include "base/text.h"

namespace veltrano::analytics {

// ---- Num ----

Num NewNum(double v) {
  if (!strconv::IsFinite(v)) return Num();
  return Num(v, true);
}

namespace {

// A number text read the way strconv.ParseFloat reads it; anything unreadable or not finite is unset.
Num parseNumText(std::string_view s) {
  auto v = strconv::ParseFloat(s);
  if (!v) return Num();
  return NewNum(*v);
}

}  // namespace

std::string Num::MarshalJSON() const {
  if (!ok_) return "null";
  auto text = json::FormatFloat(v_);
  return text ? *text : "null";
}

void Num::UnmarshalJSON(std::string_view raw) {
  std::string_view s = text::TrimSpace(raw);
  *this = Num();
  // The number is already unset here, so each early return leaves it so, whatever it held before.
  if (s.empty() || s == "null" || s == "{}") return;
  std::string decoded;
  if (s.front() == '"') {
    auto v = json::Parse(s);
    if (!v || !v->IsString()) return;
    // Copied into decoded, which outlives the parsed value that s would otherwise point into.
    decoded = std::string(text::TrimSpace(v->Text()));
    s = decoded;
  }
  *this = parseNumText(s);
}

void to_json(json::Writer& w, const Num& n) {
  if (!n.IsSet()) {
    w.Null();
    return;
  }
  w.Float(n.Value());
}

// Reports success even for unreadable text, so a bad number alone does not fail the decoding.
veltrano::Error from_json(const json::Value& j, Num& out, json::Decoder&) {
  // The same outcome as UnmarshalJSON on the member's text: only numbers and strings holding one count.
  if (j.IsNumber()) {
    out = parseNumText(j.Text());
  } else if (j.IsString()) {
    out = parseNumText(text::TrimSpace(j.Text()));
  } else {
    out = Num();
  }
  return veltrano::Error();
}

// ---- Rounding ----

namespace detail {

double roundHalfUp(int places, double x) {
  if (!strconv::IsFinite(x)) return x;
  const double scale = std::pow(10.0, places);
  // Halves go up, towards positive infinity: 0.125 to 2 places is floor(12.5 + 0.5) / 100 = 0.13,
  // while -0.125 becomes -0.12.
  return std::floor(x * scale + 0.5) / scale;
}

Pots splitPots(double a, double b, double c) {
  double parts[3] = {round2(a), round2(b), round2(c)};
  // Rounding each part alone can miss the rounded total: three times 1.004 give 1.00 each, but
  // their sum 3.012 gives 3.01. The missing 0.01 goes to the largest part, on a tie the first,
  // making 1.01, 1.00 and 1.00.
  const double target = round2(a + b + c);
  // Rounding the difference turns the tiny remainders of double arithmetic into 0, so only whole
  // cents are moved.
  const double diff = round2(target - (parts[0] + parts[1] + parts[2]));
  if (diff != 0) {
    int largest = 0;
    for (int i = 1; i < 3; ++i) {
      if (std::fabs(parts[i]) > std::fabs(parts[largest])) largest = i;
    }
    parts[largest] = round2(parts[largest] + diff);
  }
  return Pots{parts[0], parts[1], parts[2]};
}

}  // namespace detail

// ---- Channels ----

std::string CarrierFields::Raw() const {
  // The order of this list is the precedence: the first field that is not blank wins.
  for (const std::string* f : {&ShippingMethod, &ShipmentType, &Carrier, &DeliveryService, &ShippingKind}) {
    std::string_view t = text::TrimSpace(*f);
    if (!t.empty()) return std::string(t);
  }
  return "";
}

namespace detail {

std::pair<shipping::Carrier, std::string> carrierOf(const CarrierFields& fields) {
  std::string raw = fields.Raw();
  switch (shipping::CarrierOf(raw)) {
    case shipping::Carrier::kDHL: return {shipping::Carrier::kDHL, raw};
    case shipping::Carrier::kDHLExpress: return {shipping::Carrier::kDHLExpress, raw};
    default: return {shipping::Carrier::kOther, raw};
  }
}

}  // namespace detail

OrderChannel ChannelOf(const Order& order) {
  OrderChannel out;
  out.Channel = orders::ChannelOf(order.DeliveryType);
  // Only shipping orders get a carrier; for the others it keeps its default even when carrier
  // fields are filled.
  if (out.Channel == orders::Channel::kShipping) {
    auto [carrier, raw] = detail::carrierOf(order.CarrierFields);
    out.Carrier = carrier;
    out.RawCarrier = std::move(raw);
  }
  return out;
}

// ---- Enumerations ----

Result<ReservationStatus> ParseReservationStatus(std::string_view text) {
  auto s = orders::ParseStatus(text);
  if (!s) return Fail(s.error());
  // The cast needs both enumerations to number their shared states alike, as does String below.
  return static_cast<ReservationStatus>(*s);
}

std::string String(ReservationStatus s) {
  if (s == ReservationStatus::kUnknown) return "unbekannt";
  if (s > ReservationStatus::kUnknown) return "";
  return orders::String(static_cast<orders::Status>(s));
}

bool IsFulfilled(ReservationStatus s) {
  return s == ReservationStatus::kDelivered || s == ReservationStatus::kComplete;
}

Mode ParseMode(std::string_view word) {
  if (word == "interim") return Mode::kInterim;
  if (word == "partner-api") return Mode::kPartnerAPI;
  // Words match exactly, so "Interim" with a capital ends up here as well.
  return Mode::kDemo;
}

std::string String(Mode m) {
  switch (m) {
    case Mode::kInterim: return "interim";
    case Mode::kPartnerAPI: return "partner-api";
    default: return "demo";
  }
}

PaymentBucket PaymentBucketOf(std::string_view payment_status) {
  if (payment_status == "paid") return PaymentBucket::kPaid;
  if (payment_status == "open") return PaymentBucket::kOpen;
  return PaymentBucket::kOther;
}

// ---- Purchase prices ----

Catalog NewCatalog(const std::vector<CatalogEntry>& entries) {
  Catalog c;
  std::unordered_set<std::string> conflicting;
  for (const CatalogEntry& e : entries) {
    if (!e.PurchasePrice.IsSet()) continue;
    const double price = e.PurchasePrice.Value();
    for (const std::string* token : {&e.Key, &e.PZN, &e.Slug}) {
      // An empty token would tie unrelated entries together, so it is skipped.
      if (token->empty() || conflicting.contains(*token)) continue;
      // Keys, PZNs and slugs share one map, so a slug equal to another entry's key conflicts with
      // it when the prices differ; equal prices do not conflict.
      auto it = c.byToken_.find(*token);
      if (it == c.byToken_.end()) {
        c.byToken_.emplace(*token, NewNum(price));
      } else if (!(it->second.Value() == price)) {
        // Once conflicting, a later entry with either price must not bring the token back.
        c.byToken_.erase(it);
        conflicting.insert(*token);
      }
    }
  }
  return c;
}

Num Catalog::PurchasePrice(const Item& item) const {
  // A token dropped for its conflict is simply not found, and the search goes on to the next one.
  for (const std::string* token : {&item.Key, &item.PZN, &item.Slug}) {
    if (token->empty()) continue;
    auto it = byToken_.find(*token);
    if (it != byToken_.end()) return it->second;
  }
  return Num();
}

// ---- Errors ----

std::string Error::Message() const {
  if (Code == kCodeMalformed) return Sprintf("analytics: malformed day key %q", Value);
  if (Code == kCodeDayFillFailed) {
    if (!Err) return "analytics: day rollup fill failed";
    return Sprintf("analytics: day rollup fill failed: %v", Err);
  }
  if (Code == kCodeSourceUnsupported) return "analytics: the order source cannot answer a range query";
  if (Code == kCodeTimeout) return Sprintf("analytics: range crawl exceeded %s", Timeout);
  return "analytics: " + Code;
}

std::vector<veltrano::Error> Error::Causes() const {
  if (!Err) return {};
  return {Err};
}

veltrano::Error MalformedError(std::string value) {
  // Inside this namespace Error is the analytics type; ToError turns it into the common
  // veltrano::Error that callers get.
  Error e{std::string(kCodeMalformed)};
  e.Value = std::move(value);
  return e.ToError();
}

veltrano::Error TimeoutError(time::Duration limit) {
  Error e{std::string(kCodeTimeout)};
  e.Timeout = FormatDuration(limit);
  return e.ToError();
}

namespace detail {

veltrano::Error requireTenant(const tenant::ID& id) {
  // A failed validation makes err true; it is then wrapped under the tenant-unknown code.
  if (veltrano::Error err = id.Validate()) return Error(std::string(kCodeTenantUnknown), err).ToError();
  return veltrano::Error();
}

}  // namespace detail

}  // namespace veltrano::analytics
