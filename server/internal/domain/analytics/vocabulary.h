// The shared vocabulary of the business figures: optional decimals, rounding, the orders and items
// analytics reads, channels and carriers, statuses, source modes, payment buckets, purchase prices and
// the package's error value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::analytics {

// ---- Optional decimals ----

// A decimal that may be unset. Never holds NaN or an infinity; the zero value is unset.
class Num {
 public:
  Num() = default;

  // The value and the set flag (0 when unset).
  std::pair<double, bool> Get() const { return {v_, ok_}; }
  bool IsSet() const { return ok_; }
  double Value() const { return v_; }

  // The shortest number text that reads back to the same double (exponent form below 1e-6 and from
  // 1e21 on); "null" when unset.
  std::string MarshalJSON() const;
  // Never fails: anything that is not a finite number, or a JSON string holding one, reads as unset.
  void UnmarshalJSON(std::string_view raw);

  friend bool operator==(const Num&, const Num&) = default;

 private:
  friend Num NewNum(double v);
  Num(double v, bool ok) : v_(v), ok_(ok) {}

  double v_ = 0;
  bool ok_ = false;
};

// Set for a finite value; unset (value 0) for NaN and the infinities.
Num NewNum(double v);

void to_json(json::Writer& w, const Num& n);
veltrano::Error from_json(const json::Value& j, Num& out, json::Decoder& d);

// ---- Rounding ----

namespace detail {
// floor(x·10^places + 0.5) / 10^places in double precision; NaN and infinities unchanged.
double roundHalfUp(int places, double x);
inline double round2(double x) { return roundHalfUp(2, x); }
inline double round3(double x) { return roundHalfUp(3, x); }

struct Pots {
  double a = 0, b = 0, c = 0;
  friend bool operator==(const Pots&, const Pots&) = default;
};
// Three parts rounded to cents that add up to the rounded total: the largest part takes the difference.
Pots splitPots(double a, double b, double c);
}  // namespace detail

// ---- Orders as analytics reads them ----

// The raw carrier texts of an order, in priority order.
struct CarrierFields {
  std::string ShippingMethod{};
  std::string ShipmentType{};
  std::string Carrier{};
  std::string DeliveryService{};
  std::string ShippingKind{};

  // The first text that is not blank, trimmed; empty when all are blank.
  std::string Raw() const;

  friend bool operator==(const CarrierFields&, const CarrierFields&) = default;
};

struct Item {
  std::string Name{};
  std::string Key{};
  std::string PZN{};
  std::string Slug{};
  std::string THC{};
  std::string CBD{};
  Num Amount{};        // grams
  Num PricePerGram{};  // euros

  // Both amount and price are set.
  bool HasFigures() const { return Amount.IsSet() && PricePerGram.IsSet(); }
};

struct Order {
  std::string Number{};    // may be empty
  time::Time CreatedAt{};  // zero when unknown
  std::string DeliveryType{};
  analytics::CarrierFields CarrierFields{};
  std::string ReservationStatus{};
  std::string PaymentStatus{};
  std::vector<Item> Items{};
};

// The channel of an order, and for shipped orders its carrier (DHL, DHL Express or other) and raw
// carrier text; pickup and unknown orders have carrier kNone and an empty text.
struct OrderChannel {
  orders::Channel Channel = orders::Channel::kUnknown;
  shipping::Carrier Carrier = shipping::Carrier::kNone;
  std::string RawCarrier;
};

OrderChannel ChannelOf(const Order& order);

namespace detail {
// Carrier of a shipped order: kDHL, kDHLExpress, or kOther for everything else (blank included).
std::pair<shipping::Carrier, std::string> carrierOf(const CarrierFields& fields);
}  // namespace detail

// ---- Enumerations ----

// The order statuses 1 to 12 of the orders domain, and 13 for a status that could not be read.
enum class ReservationStatus : std::uint8_t {
  kNone = 0,
  kNew = 1,
  kConfirmed = 2,
  kInProcess = 3,
  kManufactured = 4,
  kPickupReady = 5,
  kDelivered = 6,
  kComplete = 7,
  kCanceled = 8,
  kOnHoldFeedback = 9,
  kOnHoldDocFeedback = 10,
  kOnHoldMissingGoods = 11,
  kOnHoldOther = 12,
  kUnknown = 13,
};

// The status whose word equals text exactly; callers count a failure under kUnknown.
Result<ReservationStatus> ParseReservationStatus(std::string_view text);
// The status word; "unbekannt" for 13; empty for 0 and above 13.
std::string String(ReservationStatus s);
// Delivered or complete.
bool IsFulfilled(ReservationStatus s);

// Where the order data comes from.
enum class Mode : std::uint8_t {
  kInterim = 1,
  kPartnerAPI = 2,
  kDemo = 3,
};
// "interim" and "partner-api"; every other word is kDemo.
Mode ParseMode(std::string_view word);
// "interim", "partner-api", and "demo" for every other value.
std::string String(Mode m);

enum class PaymentBucket : std::uint8_t {
  kPaid = 1,
  kOpen = 2,
  kOther = 3,
};
// Exactly "paid" and "open"; anything else (other case, blanks, empty) is kOther.
PaymentBucket PaymentBucketOf(std::string_view payment_status);

// ---- Purchase prices ----

struct CatalogEntry {
  std::string Key{};
  std::string PZN{};
  std::string Slug{};
  Num PurchasePrice{};  // euros per gram
};

// Purchase price per product token (key, PZN or slug). A token that two products carry with different
// prices has no price at all: a guessed margin is worse than none.
class Catalog {
 public:
  Catalog() = default;

  // The price of the first of the item's key, PZN and slug that the catalogue holds; unset otherwise.
  Num PurchasePrice(const Item& item) const;

 private:
  friend Catalog NewCatalog(const std::vector<CatalogEntry>& entries);
  std::unordered_map<std::string, Num> byToken_;
};

Catalog NewCatalog(const std::vector<CatalogEntry>& entries);

// ---- Errors ----

inline constexpr std::string_view kCodeTenantUnknown = "tenant.unknown";
inline constexpr std::string_view kCodeMalformed = "validation.malformed";
inline constexpr std::string_view kCodeDayFillFailed = "analytics.day_fill_failed";
inline constexpr std::string_view kCodeSourceUnsupported = "analytics.source_unsupported";
inline constexpr std::string_view kCodeTimeout = "internal.timeout";

// A failure of the analytics package with a dotted code; the HTTP layer maps the code to its fault.
class Error final : public ErrorNode, public FailureCoder {
 public:
  std::string Code;
  std::string Value;    // the offending text or day key
  std::string Timeout;  // the exceeded limit as a duration text ("3m0s")
  veltrano::Error Err;  // the cause, may be empty

  Error() = default;
  explicit Error(std::string code, veltrano::Error err = {}) : Code(std::move(code)), Err(std::move(err)) {}

  veltrano::Error ToError() const { return MakeError<Error>(*this); }

  std::string Message() const override;
  std::string TypeName() const override { return "*analytics.Error"; }
  std::vector<veltrano::Error> Causes() const override;
  std::string FailureCode() const override { return Code; }
};

// "validation.malformed" for an unreadable text.
veltrano::Error MalformedError(std::string value);
// "internal.timeout" with the limit in its duration text.
veltrano::Error TimeoutError(time::Duration limit);

namespace detail {
// Empty for a valid pharmacy scope; otherwise "tenant.unknown" with the validation failure as cause.
veltrano::Error requireTenant(const tenant::ID& id);
}  // namespace detail

}  // namespace veltrano::analytics
