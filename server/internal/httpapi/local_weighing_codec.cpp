// The workstation's weighing request codec.
#include "server/internal/httpapi/local_weighing_codec.h"

#include <openssl/sha.h>

#include "base/codec.h"
#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/weighing.h"

namespace veltrano::httpapi {
namespace {

Error tooLarge() { return apperr::New("request.body_too_large"); }
Error invalid() { return apperr::New("request.invalid_parameter"); }

bool lowerHex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out = codec::HexEncode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
  secret::Wipe(md, sizeof md);
  return out;
}

}  // namespace

Result<LocalWeighingRequest> DecodeLocalWeighingRequest(std::string_view body) {
  if (body.size() > kMaxCaptureBodyBytes) return Fail(tooLarge());
  LocalWeighingRequest out;
  if (decodeCaptureJSON(body, out.Request) || !out.Request.captureId.empty()) return Fail(invalid());
  auto measurement = weighingMeasurementOf(out.Request);
  if (!measurement) return Fail(weighingFault(measurement.error()));
  if (auto order = weighing::ParseOrderNumber(out.Request.orderNumber); !order) {
    return Fail(weighingFault(order.error()));
  }
  auto canonical = weighingCanonicalJSON(out.Request);
  if (!canonical || canonical->size() + kLocalCaptureIDRoom > kMaxCaptureBodyBytes) return Fail(tooLarge());
  weighingRecordRequest intent = out.Request;
  intent.confirmedAt = time::Time();
  intent.confirmedAgeMs.reset();
  auto intentText = weighingCanonicalJSON(intent);
  if (!intentText) return Fail(tooLarge());
  secret::WipeOnExit wipe(*intentText);
  out.Body = std::move(*canonical);
  out.Measurement = *measurement;
  out.IntentDigest = sha256Hex(*intentText);
  out.OrderNumber = out.Request.orderNumber;
  return out;
}

Result<std::pair<std::string, std::string>> LocalWeighingRequest::CaptureBody(std::string_view captureID) const {
  if (!lowerHex32(captureID) || Measurement.Source() != weighing::Source::kScale) return Fail(invalid());
  weighingRecordRequest capture = Request;
  capture.captureId = std::string(captureID);
  auto body = weighingCanonicalJSON(capture);
  if (!body || body->size() > kMaxCaptureBodyBytes) return Fail(tooLarge());
  auto digest = WeighingCaptureDigest(*body);
  if (!digest) return Fail(digest.error());
  return std::make_pair(std::move(*body), std::move(*digest));
}

}  // namespace veltrano::httpapi
