/*
 * Turns one shipment request into a label or an error. CreateLabel checks the request, builds the
 * body and sends it once; the status then decides between a logged refusal, an unconfirmed label
 * and readAnswer. What matters throughout is whether a shipment may exist: if so, the caller gets
 * a label, even one without tracking, because an error would read as "nothing was created".
 */
#include <optional>

#include "base/json/record.h"
#include "base/log/log.h"
#include "base/text.h"
#include "server/internal/integrations/carrier/carrier.h"

namespace veltrano::carrier {
namespace {

struct answerData {
  std::string orderNumber;
  std::string carrier;
  std::string shipmentNumber;
  std::string trackingUrl;
  std::string labelUrl;
  std::string labelUrlExpiresAt;
  std::string createdAt;
  bool reused = false;
  static void JsonFields(json::Fields<answerData>& f) {
    f.Field("orderNumber", &answerData::orderNumber);
    f.Field("carrier", &answerData::carrier);
    f.Field("shipmentNumber", &answerData::shipmentNumber);
    f.Field("trackingUrl", &answerData::trackingUrl);
    f.Field("labelUrl", &answerData::labelUrl);
    f.Field("labelUrlExpiresAt", &answerData::labelUrlExpiresAt);
    f.Field("createdAt", &answerData::createdAt);
    f.Field("reused", &answerData::reused);
  }
};

struct answer {
  // Optional, so that a missing "data" can be told from an empty one.
  std::optional<answerData> data;
  static void JsonFields(json::Fields<answer>& f) { f.Field("data", &answer::data); }
};

// Compares the scheme without regard to case; the size check keeps shorter texts out.
bool isHTTPS(std::string_view url) { return url.size() >= 8 && text::ToLowerASCII(url.substr(0, 8)) == "https://"; }

// The label the coordinator recovers: the request may have created a shipment.
shipping::Label unconfirmed(const std::string& order, time::Time at) {
  shipping::Label l;
  l.Order = order;
  l.Unconfirmed = true;
  l.CreatedAt = at;
  return l;
}

Error refusal(int status, const std::string& order) {
  if (status == 409) return shipping::Error("shipping.shipment_conflict", order, kErrActiveShipment).ToError();
  if (status == 422) return shipping::Error("shipping.carrier_refused", order, kErrCarrierDeclined).ToError();
  return kErrShopRefused;
}

}  // namespace

Result<shipping::Label> PartnerShipments::CreateLabel(const Context& ctx, const tenant::ID& pharmacy,
                                                      const shipping::CarrierRequest& req) {
  auto express = classifyRequest(ctx, pharmacy, req);
  if (!express) return Fail(express.error());
  // Checked before the dry-run exit, so a dry run reports a missing phone too.
  if (*express && req.HasShipTo) {
    if (Error err = shipping::CheckReceiverPhone(req.Level, req.ShipTo.Phone)) return Fail(err);
  }
  auto body = shipmentBody(req, *express);
  if (!body) return Fail(body.error());
  if (dryRun) return Fail(kErrDryRun);

  auto sent = endpoint->CreateShipment(ctx, pharmacy, req.Order, std::move(*body));
  if (!sent) {
    // Only the not-sent mark proves that nothing was created; other errors leave that open.
    if (NotSent(sent.error())) return Fail(sent.error());
    return unconfirmed(req.Order, now());
  }
  const int status = sent->Status;
  switch (status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 409:
    case 413:
    case 422:
    case 429:
      log::Warn("carrier: the shop refused the shipment", log::String("order", req.Order), log::Int("status", status),
                log::String("reason", refusalReason(sent->Body)), log::String("details", refusalDetails(sent->Body)));
      return Fail(refusal(status, req.Order));
    default: break;
  }
  // The shop may have failed after creating the shipment.
  if (status >= 500) return unconfirmed(req.Order, now());
  return readAnswer(ctx, req.Order, sent->Body);
}

shipping::Label PartnerShipments::readAnswer(const Context& ctx, const std::string& order,
                                             std::string_view body) const {
  shipping::Label l;
  l.Order = order;
  answer a;
  // The status was no refusal, so an unreadable body still gives a label, without tracking.
  if (Error err = json::Unmarshal(body, a); err || !a.data) {
    l.CreatedAt = now();
    return l;
  }
  l.Tracking = shipping::NormalizeTracking(a.data->shipmentNumber);
  if (l.Tracking.empty()) {
    l.CreatedAt = now();
    return l;
  }
  const std::string url(text::TrimSpace(a.data->labelUrl));
  if (isHTTPS(url)) l.URL = url;
  const std::string_view created = text::TrimSpace(a.data->createdAt);
  // The clock's time stays unless createdAt parses; "10:15:30.25+01:00" becomes 09:15:30.25 UTC.
  l.CreatedAt = now();
  if (!created.empty()) {
    if (auto at = time::ParseRFC3339(created)) l.CreatedAt = at->UTC();
  }
  if (documents && !l.URL.empty()) {
    // A time limit of its own keeps a slow label host from holding up the finished shipment; a
    // failed download leaves just the address.
    auto [fetchCtx, cancel] = WithTimeout(ctx, kLabelFetchTimeout);
    auto pdf = documents->FetchLabel(fetchCtx, l.URL);
    cancel();
    // Anything else stays at its address; the document recovery fetches it later.
    if (pdf && !shipping::ValidateLabelPDF(*pdf)) l.PDF = std::move(*pdf);
  }
  return l;
}

}  // namespace veltrano::carrier
