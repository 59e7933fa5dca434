/*
 * Checks a shipment request, builds the JSON body for it, condenses a refused answer for the log
 * and picks the carrier client by its configured word. classifyRequest yields whether the request
 * is express, which is the flag shipmentBody takes. refusalReason and refusalDetails both end in
 * oneLogLine, so their results fit on one line and have a bounded length.
 */
#include "server/internal/integrations/carrier/carrier.h"

#include <optional>

#include "base/format.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/text.h"

namespace veltrano::carrier {

// ClientFor compares these words with a lower-cased setting and names them in its error, so they
// have to stay in lower case.
std::string String(Kind k) {
  switch (k) {
    case Kind::kSimulated: return "simulated";
    case Kind::kPartnerAPI: return "partner-api";
  }
  return "";
}

std::string String(Fault f) {
  switch (f) {
    case Fault::kNone: return "none";
    case Fault::kRefused: return "refused";
    case Fault::kAnswerLost: return "answer_lost";
    case Fault::kNoDocument: return "no_document";
    case Fault::kUnprintableDocument: return "unprintable_document";
    case Fault::kDocumentElsewhere: return "document_elsewhere";
  }
  return "";
}

// The mark is also found inside a wrapped error. False says no more than that nothing marks the
// shipment as unsent.
bool NotSent(const Error& err) {
  const auto* mark = errors::As<shop::ShipmentNotSentMark>(err);
  return mark != nullptr && mark->ShipmentNotSent();
}

// A success holding false means a standard shipment, so callers must tell the value apart from the
// failure.
Result<bool> classifyRequest(const Context& ctx, const tenant::ID& pharmacy, const shipping::CarrierRequest& req) {
  if (Error done = ctx.Err()) return Fail(done);
  if (Error err = pharmacy.Validate()) return Fail(errors::Errorf("carrier: %w", err));
  if (text::TrimSpace(req.Order).empty()) return Fail(kErrNoOrder);
  // Both levels are named, so an unset or unknown value is refused and not taken for standard.
  if (req.Level != shipping::ServiceLevel::kStandard && req.Level != shipping::ServiceLevel::kExpress)
    return Fail(kErrNoService);
  // Both limits are themselves allowed weights.
  if (req.WeightGrams < kMinWeightGrams || req.WeightGrams > kMaxWeightGrams) return Fail(kErrWeight);
  return req.Level == shipping::ServiceLevel::kExpress;
}

namespace {

// Fixed values: shipmentBody sends them unchanged with an express parcel, whatever the request is
// for.
struct dimensions {
  double length = 15.001;
  double width = 15.001;
  double height = 40.001;
  static void JsonFields(json::Fields<dimensions>& f) {
    f.Field("length", &dimensions::length);
    f.Field("width", &dimensions::width);
    f.Field("height", &dimensions::height);
  }
};

struct parcel {
  std::int64_t weightGrams = 0;
  // Unset for a standard parcel, and the key is then missing from the body altogether.
  std::optional<dimensions> dimensionsCm;
  static void JsonFields(json::Fields<parcel>& f) {
    f.Field("weightGrams", &parcel::weightGrams);
    f.Field("dimensionsCm", &parcel::dimensionsCm, json::kOmitEmpty);
  }
};

struct shipmentRequest {
  std::string carrier;
  parcel package;
  static void JsonFields(json::Fields<shipmentRequest>& f) {
    f.Field("carrier", &shipmentRequest::carrier);
    f.Field("package", &shipmentRequest::package);
  }
};

}  // namespace

// Checks nothing itself. A standard request of 1200 grams has {"weightGrams":1200} as its package;
// an express one adds dimensionsCm.
Result<std::string> shipmentBody(const shipping::CarrierRequest& req, bool express) {
  shipmentRequest body;
  body.carrier = express ? "DHL_EXPRESS" : "DHL";
  body.package.weightGrams = req.WeightGrams;
  if (express) body.package.dimensionsCm = dimensions{};
  return json::Marshal(body);
}

// Turns runs of white space and control characters into one space and drops them at both ends: "
// a\n\tb " becomes "a b". The limit counts characters, not bytes, so none is cut in half.
std::string oneLogLine(std::string_view in, std::size_t limit) {
  std::u32string runes;
  bool gap = false;
  for (std::size_t i = 0; i < in.size();) {
    const auto r = text::DecodeRune(in, i);
    i += static_cast<std::size_t>(r.size);
    if (text::IsSpace(r.rune) || text::IsControl(r.rune)) {
      // Remembers the gap only once something has been kept; the space is written when another
      // character follows, which is why none is left at the end.
      gap = !runes.empty();
      continue;
    }
    if (gap) runes.push_back(U' ');
    gap = false;
    runes.push_back(r.rune);
  }
  const bool cut = runes.size() > limit;
  if (cut) runes.resize(limit);
  std::string out;
  for (char32_t r : runes) text::AppendRune(out, r);
  // Comes on top of the limit: "abcdef" with a limit of 3 gives "abc…".
  if (cut) out += "…";
  return out;
}

// Accepts a message that is one text or a list of texts: ["a","b"] gives "a; b". Other shapes give
// an empty reason.
std::string refusalReason(std::string_view answer) {
  auto v = json::Parse(answer);
  if (!v || !v->IsObject()) return "";
  const json::Value* m = shop::FindMember(*v, "message");
  if (m == nullptr) return "";
  if (m->IsString()) return oneLogLine(m->Text(), kMaxReasonRunes);
  if (!m->IsArray()) return "";
  std::string joined;
  for (const auto& item : m->Items()) {
    // One item that is not text discards the whole list, so no partial reason is reported.
    if (!item.IsString()) return "";
    if (!joined.empty()) joined += "; ";
    joined += item.Text();
  }
  return oneLogLine(joined, kMaxReasonRunes);
}

std::string refusalDetails(std::string_view answer) {
  // Only the names: a refusal may echo the recipient's name and address, which stay out of the log.
  auto v = json::Parse(answer);
  if (!v || !v->IsObject()) return "";
  bool other = false;
  std::string names;
  for (const auto& m : v->Members()) {
    if (m.name != "error" && m.name != "message" && m.name != "statusCode") other = true;
    if (!names.empty()) names += ", ";
    names += m.name;
  }
  // One unusual name brings out the full list: "message" with "statusCode" gives nothing,
  // "message" with "fields" gives "message, fields".
  return other ? oneLogLine(names, kMaxDetailsRunes) : "";
}

Result<std::shared_ptr<shipping::CarrierClient>> ClientFor(std::string_view kind,
                                                           std::shared_ptr<ShipmentEndpoint> endpoint, bool dryRun,
                                                           std::shared_ptr<shipping::LabelFetcher> documents,
                                                           Clock clock, FaultFunc fault) {
  const std::string k = text::ToLower(text::TrimSpace(kind));
  // No connection configured is a success with a null client, so callers have to test the pointer
  // as well as the result.
  if (k.empty()) return std::shared_ptr<shipping::CarrierClient>();
  if (k == String(Kind::kSimulated)) {
    // The simulator gets the clock and the fault function; endpoint, documents and dryRun play no
    // part in it.
    auto sim = NewSimulator(std::move(clock), nullptr, std::move(fault));
    if (!sim) return Fail(sim.error());
    return std::shared_ptr<shipping::CarrierClient>(*sim);
  }
  if (k == String(Kind::kPartnerAPI)) {
    // A missing endpoint or clock is reported here, at set-up, and not at the first shipment.
    // documents is handed on as given.
    if (!endpoint) return Fail(errors::New("carrier: the partner shipment client needs the shop's shipment endpoint"));
    if (!clock) return Fail(errors::New("carrier: the partner shipment client needs a clock"));
    return std::shared_ptr<shipping::CarrierClient>(
        std::make_shared<PartnerShipments>(std::move(endpoint), std::move(documents), std::move(clock), dryRun));
  }
  // Quotes the setting as it was written, before trimming and lower-casing, so it can be found
  // again.
  return Fail(errors::Errorf("carrier: unknown carrier connection %q; use %q or %q, or leave it unset", kind,
                             String(Kind::kSimulated), String(Kind::kPartnerAPI)));
}

}  // namespace veltrano::carrier
