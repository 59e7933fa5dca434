/*
 * Turns order data into carrier, service level and recipient, checks label requests, and builds
 * the errors that report a refusal. Request::Validate runs the cheap field checks first, then
 * resolves the level and the recipient; ValidateCreation adds the phone rule on top. ReuseConflict
 * compares a booked label with a request and hands over to BookedServiceConflict for the level.
 * The small helpers return errors without an order number, and Request::Validate adds it. The
 * functions share no mutable state, and an empty error means success.
 */
#include "server/internal/domain/shipping/shipping.h"

#include <array>

#include "base/format.h"
#include "base/text.h"

namespace veltrano::shipping {

namespace {

constexpr std::string_view kCodeCarrierUnknown = "shipping.carrier_unknown";
constexpr std::string_view kCodeRecipientIncomplete = "shipping.recipient_incomplete";
constexpr std::size_t kMaxTrackingBytes = 128;
// Applies before the "-dhl.pdf" ending is added, so a complete name can reach 136 bytes.
constexpr std::size_t kMaxFilenameBytes = 128;

// Codes after which a label may already have been paid for.
constexpr std::array<std::string_view, 5> kPaidCodes = {
    "shipping.label_unpersisted", "shipping.label_recovery_failed", "shipping.label_recovery_pending",
    "shipping.claim_unresolved",  "shipping.shipment_unconfirmed",
};

// Carrier failures that operators should read as they are.
constexpr std::array<std::string_view, 5> kPassThroughCodes = {
    "shipping.shipment_conflict",    "shipping.carrier_refused", "shipping.carrier_unknown",
    "shipping.recipient_incomplete", "validation.out_of_range",
};

template <std::size_t N>
bool Contains(const std::array<std::string_view, N>& codes, std::string_view code) {
  for (auto c : codes) {
    if (c == code) return true;
  }
  return false;
}

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Categories L, M, N, P, S and the plain space.
bool PrintableForTracking(char32_t r) { return r == U' ' || (r != text::kRuneError && IsPrintRune(r)); }

// Does not check for missing fields; both callers do that first. A blank addition is skipped so
// the street gets no trailing space, while "Hauptstr. 1" with " Hof 2 " gives "Hauptstr. 1 Hof 2".
shipping::Recipient BuildRecipient(const Address& a) {
  shipping::Recipient r;
  r.Name = Trimmed(a.Name);
  r.Street = Trimmed(a.Street);
  if (auto add = Trimmed(a.StreetAdd); !add.empty()) r.Street += " " + add;
  r.PostalCode = Trimmed(a.PostalCode);
  r.City = Trimmed(a.City);
  r.Country = Trimmed(a.Country);
  r.Phone = Trimmed(a.Phone);
  r.Email = Trimmed(a.Email);
  return r;
}

}  // namespace

std::string String(Carrier c) {
  switch (c) {
    case Carrier::kDHL: return "dhl";
    case Carrier::kDHLExpress: return "dhl_express";
    case Carrier::kOther: return "sonstige";
    default: return "unbekannt";
  }
}

bool Purchasable(Carrier c) { return c == Carrier::kDHL || c == Carrier::kDHLExpress; }

// Express is tested before "dhl" because "DHL Express" contains both words. "standard" has to be
// the whole text: "standard parcel" gives kOther. Only blank text gives kUnknown.
Carrier CarrierOf(std::string_view method) {
  const std::string m = text::ToLower(text::TrimSpace(method));
  if (m.empty()) return Carrier::kUnknown;
  if (m.find("express") != std::string::npos) return Carrier::kDHLExpress;
  if (m.find("dhl") != std::string::npos || m == "standard") return Carrier::kDHL;
  return Carrier::kOther;
}

std::string String(ServiceLevel l) {
  switch (l) {
    case ServiceLevel::kStandard: return "standard";
    case ServiceLevel::kExpress: return "express";
    default: return "from_order";
  }
}

std::string String(Trigger t) {
  switch (t) {
    case Trigger::kOperator: return "operator";
    case Trigger::kBatchPrint: return "batch_print";
    default: return "none";
  }
}

veltrano::Error Validate(Trigger t) {
  if (t == Trigger::kOperator || t == Trigger::kBatchPrint) return {};
  return Error("validation.required").ToError();
}

// Success does not mean there is a recipient: for a source other than delivery Present stays
// false, so callers have to look at it. The missing fields are collected before failing, so one
// error names all of them.
Result<RecipientResult> Address::Recipient() const {
  if (Source != AddressSource::kDelivery) return RecipientResult{};
  std::vector<std::string> missing;
  if (text::TrimSpace(Street).empty()) missing.emplace_back("street");
  if (text::TrimSpace(PostalCode).empty()) missing.emplace_back("postalCode");
  if (text::TrimSpace(City).empty()) missing.emplace_back("city");
  if (!missing.empty()) {
    Error e{std::string(kCodeRecipientIncomplete)};
    e.Missing = std::move(missing);
    return Fail(e.ToError());
  }
  return RecipientResult{BuildRecipient(*this), true};
}

// Ignores Source and gives no reason when a field is blank; the caller sees only Present as false.
RecipientResult Address::ShipTo() const {
  if (text::TrimSpace(Street).empty() || text::TrimSpace(PostalCode).empty() || text::TrimSpace(City).empty()) {
    return {};
  }
  return {BuildRecipient(*this), true};
}

// An explicit level wins without a look at the carrier, so kStandard with kOther succeeds. With
// kFromOrder only the two DHL carriers decide; kNone, kOther and kUnknown fail.
Result<ServiceLevel> ResolveServiceLevel(ServiceLevel level, Carrier carrier) {
  if (level == ServiceLevel::kStandard || level == ServiceLevel::kExpress) return level;
  if (carrier == Carrier::kDHL) return ServiceLevel::kStandard;
  if (carrier == Carrier::kDHLExpress) return ServiceLevel::kExpress;
  Error e{std::string(kCodeCarrierUnknown)};
  e.Carrier = carrier;
  return Fail(e.ToError());
}

// Expects a level that is already resolved: kFromOrder passes here without a phone number, even
// when the carrier would make it express.
veltrano::Error CheckReceiverPhone(ServiceLevel level, std::string_view phone) {
  if (level != ServiceLevel::kExpress || !text::TrimSpace(phone).empty()) return {};
  Error e{std::string(kCodeRecipientIncomplete)};
  e.Missing = {"phone"};
  return e.ToError();
}

std::string NormalizeTracking(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t pos = 0; pos < in.size();) {
    const auto [r, size] = text::DecodeRune(in, pos);
    if (PrintableForTracking(r)) {
      out.append(in.substr(pos, static_cast<std::size_t>(size)));
    } else {
      // A space instead of nothing keeps the neighbouring parts apart: "AB\n12" becomes "AB 12".
      out.push_back(' ');
    }
    pos += static_cast<std::size_t>(size);
  }
  std::string trimmed = Trimmed(out);
  if (trimmed.size() <= kMaxTrackingBytes) return trimmed;
  // The cut can leave a space at the end, so the text is trimmed again and may end up shorter than
  // the limit.
  return Trimmed(std::string_view(trimmed).substr(0, kMaxTrackingBytes));
}

std::string LabelFilename(std::string_view order) {
  std::string out;
  for (std::size_t pos = 0; pos < order.size();) {
    const auto [r, size] = text::DecodeRune(order, pos);
    const bool keep = (r >= U'a' && r <= U'z') || (r >= U'A' && r <= U'Z') || (r >= U'0' && r <= U'9') || r == U'-' ||
                      r == U'.' || r == U'_';
    // Each replaced character becomes one "_" however many bytes it had, so "A/1" gives
    // "A_1-dhl.pdf". The cast loses nothing, since the kept characters are all ASCII.
    out.push_back(keep ? static_cast<char>(r) : '_');
    pos += static_cast<std::size_t>(size);
  }
  if (out.size() > kMaxFilenameBytes) out.resize(kMaxFilenameBytes);
  // Only an empty order number gets here with nothing, and it yields "label-dhl.pdf".
  if (out.empty()) out = "label";
  return out + "-dhl.pdf";
}

// Looks at size and prefix only, not at the rest of the document. Exactly 10 MiB still passes.
veltrano::Error ValidateLabelPDF(std::string_view pdf) {
  if (pdf.empty()) return Error("validation.malformed").ToError();
  if (pdf.size() > kMaxLabelPDFBytes) return Error("validation.out_of_range").ToError();
  if (!pdf.starts_with("%PDF-")) return Error("validation.malformed").ToError();
  return {};
}

// Starts from a blank label and copies what should survive, so a field newly added to Label is
// lost on compaction unless it is copied here. Leaving out URL, Filename and ContentType as well
// as the PDF is what makes HasPayload false.
Label Label::Marker(time::Time now) const {
  Label m;
  m.Order = Order;
  m.Tracking = Tracking;
  m.Carrier = Carrier;
  m.Level = Level;
  m.Simulated = Simulated;
  m.Unconfirmed = Unconfirmed;
  // Keeping the original time lets the age run on from the label's creation instead of restarting
  // at compaction.
  m.CreatedAt = CreatedAt.IsZero() ? now : CreatedAt;
  return m;
}

veltrano::Error Request::Validate() const {
  if (Order.IsZero()) return Error("validation.malformed").ToError();
  const std::string& order = Order.String();
  // The qualification is needed because the member Validate hides the free function of that name.
  // A returned error that tests true is a failure.
  if (shipping::Validate(Trigger)) return Error("validation.required", order).ToError();
  if (!AddressAuthoritative) return Error("resource.precondition_failed", order).ToError();
  if (WeightGrams < kMinWeightGrams || WeightGrams > kMaxWeightGrams) {
    return Error("validation.out_of_range", order).ToError();
  }
  // The resolved level is not stored, only checked; later callers resolve it again. The error is
  // rebuilt here so that it carries the order.
  if (auto level = ResolveServiceLevel(Level, Carrier); !level) {
    Error e(std::string(kCodeCarrierUnknown), order);
    e.Carrier = Carrier;
    return e.ToError();
  }
  if (auto r = Address.Recipient(); !r) {
    // Copying the inner error keeps its list of missing fields while the order is added.
    const auto* inner = errors::As<Error>(r.error());
    Error e = inner != nullptr ? *inner : Error(std::string(kCodeRecipientIncomplete));
    e.Order = order;
    return e.ToError();
  }
  return {};
}

// The level is resolved before the phone check, so a kFromOrder request for kDHLExpress with a
// blank phone is refused.
veltrano::Error Request::ValidateCreation() const {
  if (auto err = Validate()) return err;
  // Validate has resolved the level already.
  return CheckReceiverPhone(*ResolveServiceLevel(Level, Carrier), Address.Phone);
}

// A booked level of kFromOrder matches any level, but the request must still resolve. A label
// booked as kStandard conflicts with a kFromOrder request for kDHLExpress, which resolves to
// kExpress.
veltrano::Error BookedServiceConflict(const Label& booked, const Request& request) {
  auto level = ResolveServiceLevel(request.Level, request.Carrier);
  if (!level) {
    Error e(std::string(kCodeCarrierUnknown), request.Order.String());
    e.Carrier = request.Carrier;
    return e.ToError();
  }
  if (booked.Level != ServiceLevel::kFromOrder && booked.Level != *level) {
    return Error("shipping.shipment_conflict", request.Order.String()).ToError();
  }
  return {};
}

namespace detail {

// A carrier of kNone on either side skips the carrier comparison. The level rule still runs, so a
// request with kNone and kFromOrder ends in "shipping.carrier_unknown".
veltrano::Error ReuseConflict(const Label& booked, const Request& request) {
  if (booked.Carrier != Carrier::kNone && request.Carrier != Carrier::kNone && booked.Carrier != request.Carrier) {
    return Error("shipping.shipment_conflict", request.Order.String()).ToError();
  }
  return BookedServiceConflict(booked, request);
}

// Searches the whole error chain, so a pass-through code is found even when wrapped in other
// errors. The match is copied before the order is set, which leaves err unchanged and keeps the
// tracking number, missing fields and carrier.
Error CarrierFault(std::string_view order, const veltrano::Error& err) {
  const Error* found = nullptr;
  errors::Walk(err, [&](const veltrano::Error& e) {
    const auto* se = dynamic_cast<const Error*>(e.node());
    if (se != nullptr && Contains(kPassThroughCodes, se->Code)) found = se;
    return found != nullptr;
  });
  if (found != nullptr) {
    Error copy = *found;
    copy.Order = std::string(order);
    return copy;
  }
  return Error("shipping.label_not_acquired", std::string(order), err);
}

veltrano::Error Internal(std::string order, veltrano::Error cause) {
  return Error("internal.error", std::move(order), std::move(cause)).ToError();
}

}  // namespace detail

// The order of the tests decides what is shown. With a tracking number the cause is appended, but
// missing fields or an unknown carrier leave it out. Order 1001 lacking street and city reads
// "shipping 1001: shipping.recipient_incomplete (missing [street city])".
std::string Error::Message() const {
  const std::string prefix = Order.empty() ? "shipping" : "shipping " + Order;
  if (!Tracking.empty()) {
    std::string out = prefix + ": " + Code + " (tracking " + Tracking + ")";
    if (Cause) out += ": " + Cause.Text();
    return out;
  }
  if (!Missing.empty()) {
    std::string list;
    for (const auto& m : Missing) list += (list.empty() ? "" : " ") + m;
    return prefix + ": " + Code + " (missing [" + list + "])";
  }
  if (Code == kCodeCarrierUnknown) return prefix + ": " + Code + " (" + String(Carrier) + ")";
  if (!Cause) return prefix + ": " + Code;
  return prefix + ": " + Code + ": " + Cause.Text();
}

// An unset cause gives an empty list rather than a list holding an empty error.
std::vector<veltrano::Error> Error::Causes() const {
  if (!Cause) return {};
  return {Cause};
}

// Tests this record's own code only; a paid code further down in Cause does not count.
bool Error::Paid() const { return Contains(kPaidCodes, Code); }

}  // namespace veltrano::shipping
