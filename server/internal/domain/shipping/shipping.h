// The shipping vocabulary: carriers, levels, triggers, addresses, labels, label requests with their
// validation, conflict rules, the shipping error and the outcome of an acquisition. No input or output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/orders.h"

namespace veltrano::shipping {

enum class Carrier : std::uint8_t {
  kNone = 0,
  kDHL = 1,
  kDHLExpress = 2,
  kOther = 3,
  kUnknown = 4,
};

// "dhl", "dhl_express", "sonstige"; "unbekannt" for every other value.
std::string String(Carrier c);
// True for the carriers a label can be bought from (DHL and DHL Express).
bool Purchasable(Carrier c);
// The carrier named by an order's shipping-method text.
Carrier CarrierOf(std::string_view method);

enum class ServiceLevel : std::uint8_t {
  kFromOrder = 0,
  kStandard = 1,
  kExpress = 2,
};

// "from_order", "standard", "express"; "from_order" for every other value.
std::string String(ServiceLevel l);

enum class Trigger : std::uint8_t {
  kNone = 0,
  kOperator = 1,
  kBatchPrint = 2,
};

// "none", "operator", "batch_print"; "none" for every other value.
std::string String(Trigger t);
// "validation.required" (no order) unless an operator or a batch print run asked.
veltrano::Error Validate(Trigger t);

enum class AddressSource : std::uint8_t {
  kUnknown = 0,
  kDelivery = 1,
  kBilling = 2,
};

// What a carrier gets: every field trimmed, street and addition joined.
struct Recipient {
  std::string Name;
  std::string Street;
  std::string PostalCode;
  std::string City;
  std::string Country;
  std::string Phone;
  std::string Email;

  friend bool operator==(const Recipient&, const Recipient&) = default;
};

// A recipient and whether the address yielded one.
struct RecipientResult {
  shipping::Recipient Recipient;
  bool Present = false;
};

// An address as the order source delivers it.
struct Address {
  AddressSource Source = AddressSource::kUnknown;
  std::string Name;
  std::string Street;
  std::string StreetAdd;
  std::string PostalCode;
  std::string City;
  std::string Country;
  std::string Phone;
  std::string Email;

  // Only a delivery address yields a recipient; a delivery address lacking street, postal code or city
  // fails with "shipping.recipient_incomplete" naming them (no order). Other sources: none, no error.
  Result<RecipientResult> Recipient() const;
  // A recipient whenever street, postal code and city are all given, whatever the source.
  RecipientResult ShipTo() const;

  friend bool operator==(const Address&, const Address&) = default;
};

// The level a label is bought for: a standard or express level as it is, otherwise the carrier's own;
// "shipping.carrier_unknown" with the carrier (no order) when neither decides.
Result<ServiceLevel> ResolveServiceLevel(ServiceLevel level, Carrier carrier);
// An express label needs a phone number: "shipping.recipient_incomplete" with ["phone"] (no order).
veltrano::Error CheckReceiverPhone(ServiceLevel level, std::string_view phone);

// A tracking number made safe to store and show: undecodable bytes, U+FFFD and unprintable characters
// become spaces, then trimmed and cut to 128 bytes.
std::string NormalizeTracking(std::string_view text);
// The file name of an order's label document ("<order>-dhl.pdf", other characters as "_").
std::string LabelFilename(std::string_view order);
inline constexpr std::size_t kMaxLabelPDFBytes = 10 * 1024 * 1024;
// A label document: 1 to 10 MiB beginning "%PDF-".
veltrano::Error ValidateLabelPDF(std::string_view pdf);

// A bought label, or a claim or marker in the same shape.
struct Label {
  std::string Order;
  std::string Tracking;
  shipping::Carrier Carrier = shipping::Carrier::kNone;
  ServiceLevel Level = ServiceLevel::kFromOrder;
  std::string URL;
  std::string PDF;  // bytes
  std::string Filename;
  std::string ContentType;
  time::Time CreatedAt;
  bool Simulated = false;
  bool Unconfirmed = false;
  std::int64_t Revision = 0;

  bool HasLabel() const { return !PDF.empty() || !URL.empty(); }
  bool HasPayload() const { return HasLabel() || !Filename.empty() || !ContentType.empty(); }
  bool IsMarker() const { return !HasPayload() && !Tracking.empty(); }
  // Unconfirmed, or nothing at all that shows a purchase.
  bool Unfinished() const { return Unconfirmed || (Tracking.empty() && PDF.empty() && URL.empty()); }
  // The compacted form retention keeps: no document, no revision, a creation time.
  Label Marker(time::Time now) const;

  friend bool operator==(const Label&, const Label&) = default;
};

// Ask for a label for one order.
struct Request {
  orders::OrderNumber Order;
  shipping::Trigger Trigger = shipping::Trigger::kNone;
  shipping::Carrier Carrier = shipping::Carrier::kNone;
  ServiceLevel Level = ServiceLevel::kFromOrder;
  shipping::Address Address;
  std::int64_t WeightGrams = 0;
  bool AddressAuthoritative = false;
  bool Force = false;
  bool TestMode = false;

  // The checks before a label is looked up or bought, stopping at the first failure.
  veltrano::Error Validate() const;
  // As Validate, and an express label needs the recipient's phone number.
  veltrano::Error ValidateCreation() const;
};

inline constexpr std::int64_t kMinWeightGrams = 1;
inline constexpr std::int64_t kMaxWeightGrams = 70000;

// The result of a label acquisition.
struct Outcome {
  shipping::Label Label;
  bool Reused = false;
  bool External = false;
  bool Created = false;
  bool Recoverable = false;
  bool Unconfirmed = false;

  // A label was bought but is not safely recorded or confirmed: shown as a label with a problem.
  bool NeedsAttention() const { return Recoverable || Unconfirmed; }
};

// A failure of the shipping domain with a dotted code.
class Error final : public ErrorNode {
 public:
  std::string Code;
  std::string Order;
  std::string Tracking;
  shipping::Carrier Carrier = shipping::Carrier::kNone;
  std::vector<std::string> Missing;
  veltrano::Error Cause;

  Error() = default;
  explicit Error(std::string code) : Code(std::move(code)) {}
  Error(std::string code, std::string order) : Code(std::move(code)), Order(std::move(order)) {}
  Error(std::string code, std::string order, veltrano::Error cause)
      : Code(std::move(code)), Order(std::move(order)), Cause(std::move(cause)) {}

  // An error holding a copy of this record.
  veltrano::Error ToError() const { return MakeError<Error>(*this); }

  // Log text: "shipping[ <order>]: <code>" with the tracking number, the missing fields, the carrier
  // or the cause, whichever comes first.
  std::string Message() const override;
  std::string TypeName() const override { return "*shipping.Error"; }
  std::vector<veltrano::Error> Causes() const override;
  // True for the codes after which a label may already have been paid for.
  bool Paid() const;
};

// A booked label whose level differs from the one the request resolves to.
veltrano::Error BookedServiceConflict(const Label& booked, const Request& request);

namespace detail {
// Before reusing a label: differing carriers (both set) conflict, then the level rule applies.
veltrano::Error ReuseConflict(const Label& booked, const Request& request);
// A carrier failure as the operator sees it: the five pass-through codes keep their error with the
// order set; anything else becomes "shipping.label_not_acquired" with the failure as cause.
Error CarrierFault(std::string_view order, const veltrano::Error& err);
// "internal.error" of the order with its cause.
veltrano::Error Internal(std::string order, veltrano::Error cause);
}  // namespace detail

}  // namespace veltrano::shipping
