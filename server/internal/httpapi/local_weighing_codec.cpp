// The workstation's weighing request codec.
#include "server/internal/httpapi/local_weighing_codec.h"

#include "base/codec.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/networksetup_routes.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/httpapi/weighing.h"

namespace veltrano::httpapi {
namespace {

Error tooLarge() { return apperr::New("request.body_too_large"); }
Error invalid() { return apperr::New("request.invalid_parameter"); }

// The flags are optional so that an absent member stays distinct from an explicit false;
// LocalCaptureCancelled takes absence as no proof.
struct cancelledReceipt {
  std::string captureId;
  std::string requestDigest;
  std::optional<bool> committed;
  std::optional<bool> cancelled;
  static void JsonFields(json::Fields<cancelledReceipt>& f) {
    f.Field("captureId", &cancelledReceipt::captureId);
    f.Field("requestDigest", &cancelledReceipt::requestDigest);
    f.Field("committed", &cancelledReceipt::committed);
    f.Field("cancelled", &cancelledReceipt::cancelled);
  }
};

struct captureOutcome {
  std::string captureId;
  std::string requestDigest;
  std::optional<bool> committed;
  std::optional<bool> recorded;
  std::optional<bool> simulated;
  std::optional<weighingRecordView> record;
  static void JsonFields(json::Fields<captureOutcome>& f) {
    f.Field("captureId", &captureOutcome::captureId);
    f.Field("requestDigest", &captureOutcome::requestDigest);
    f.Field("committed", &captureOutcome::committed);
    f.Field("recorded", &captureOutcome::recorded);
    f.Field("simulated", &captureOutcome::simulated);
    f.Field("record", &captureOutcome::record);
  }
};

// Member names unique after full Unicode lower-casing at every depth, as the pairing bodies; strict adds:
// declared members only.
template <class T>
bool decodeAnswer(std::string_view body, T& out, bool strict) {
  // Parsed twice: first into a tree, so that names can be compared at every depth, even those T
  // does not declare, then into out.
  auto document = json::Parse(body, json::ParseOptions::Strict(kMaxCaptureBodyBytes));
  if (!document || !pairingJSONMembers(*document)) return false;
  json::DecodeOptions o = json::DecodeOptions::Strict(kMaxCaptureBodyBytes, true);
  o.disallow_unknown_fields = strict;
  // Unmarshal returns an error, hence the negation. Read out only after true, since a failed
  // decode may have filled part of it.
  return !json::Unmarshal(body, out, o);
}

// Accepts just two shapes: committed and recorded with a positive revision, or simulated with
// neither of them and revision 0. Any other mix of flags contradicts itself and proves nothing,
// and an absent flag or record is refused before it is dereferenced.
bool provesOutcome(const captureOutcome& a, std::string_view orderNumber, weighing::Mass mass) {
  if (!a.committed || !a.recorded || !a.simulated || !a.record) return false;
  if (*a.committed != *a.recorded || *a.simulated == *a.committed) return false;
  const weighingRecordView& r = *a.record;
  if (r.orderNumber != orderNumber || r.source != "scale" || !r.measuredGrams || r.recordedAt.Time().IsZero() ||
      r.op.empty()) {
    return false;
  }
  if (*a.committed ? r.revision <= 0 : r.revision != 0) return false;
  // Compared in whole milligrams after conversion: 12.3456 g becomes 12346 mg and matches that
  // mass, but not 12345.
  auto measured = weighing::MassIn(weighing::Unit::kGrams, *r.measuredGrams);
  return measured && measured->Milligrams() == mass.Milligrams();
}

}  // namespace

bool MatchLocalWeighingCapture(std::string_view body, std::string_view captureID, std::string_view orderNumber,
                               const weighing::Measurement& m) {
  weighingRecordRequest req;
  // decodeCaptureJSON returns an error, so a true value here means the body did not decode; req is
  // read only after that test.
  if (decodeCaptureJSON(body, req) || req.captureId != captureID || req.orderNumber != orderNumber) return false;
  auto measured = weighingMeasurementOf(req);
  return measured && *measured == m;
}

bool LocalCaptureCancelled(std::string_view body, std::string_view captureID, std::string_view requestDigest) {
  cancelledReceipt r;
  if (!decodeAnswer(body, r, true)) return false;
  if (r.captureId != captureID || r.requestDigest != requestDigest) return false;
  // An absent committed is refused just like a true one: a capture that may have been stored must
  // not pass as cancelled.
  if (!r.committed || *r.committed || !r.cancelled) return false;
  return *r.cancelled;
}

Result<LocalCaptureAnswer> LocalCaptureOutcome(std::string_view body, std::string_view captureID,
                                               std::string_view requestDigest, std::string_view orderNumber,
                                               weighing::Mass mass) {
  captureOutcome a;
  // Not strict, so the server may add members to its answer. The order matters: the contents are
  // judged only once the body has decoded and names this capture and digest.
  if (!decodeAnswer(body, a, false) || a.captureId != captureID || a.requestDigest != requestDigest ||
      !provesOutcome(a, orderNumber, mass)) {
    return Fail(apperr::New("internal.unavailable"));
  }
  // Both flags hold values here, because provesOutcome has refused an answer without them.
  return LocalCaptureAnswer{*a.committed, *a.simulated};
}

Result<LocalWeighingRequest> DecodeLocalWeighingRequest(std::string_view body) {
  // Checked before any parsing, so an oversized body costs no decoding and is reported as too
  // large even when it is not JSON.
  if (body.size() > kMaxCaptureBodyBytes) return Fail(tooLarge());
  LocalWeighingRequest out;
  // A capture id from the interface is refused; CaptureBody is where one is added.
  if (decodeCaptureJSON(body, out.Request) || !out.Request.captureId.empty()) return Fail(invalid());
  auto measurement = weighingMeasurementOf(out.Request);
  if (!measurement) return Fail(weighingFault(measurement.error()));
  if (auto order = weighing::ParseOrderNumber(out.Request.orderNumber); !order) {
    return Fail(weighingFault(order.error()));
  }
  auto canonical = weighingCanonicalJSON(out.Request);
  // The canonical text is bounded apart from the raw body, as the two can differ in length. A
  // 32-digit id adds 47 bytes with its name, quotes, colon and comma, which fits the 64 set aside.
  if (!canonical || canonical->size() + kLocalCaptureIDRoom > kMaxCaptureBodyBytes) return Fail(tooLarge());
  weighingRecordRequest intent = out.Request;
  // With moment and age cleared, confirming the same weighing again later yields the same digest,
  // while a change of mass or operator yields another.
  intent.confirmedAt = time::Time();
  intent.confirmedAgeMs.reset();
  auto intentText = weighingCanonicalJSON(intent);
  if (!intentText) return Fail(tooLarge());
  // The intent text repeats the weighing data and is needed only for the digest, so it is wiped on
  // each way out from here.
  secret::WipeOnExit wipe(*intentText);
  out.Body = std::move(*canonical);
  out.Measurement = *measurement;
  out.IntentDigest = sha256Hex(*intentText);
  out.OrderNumber = out.Request.orderNumber;
  return out;
}

Result<std::pair<std::string, std::string>> LocalWeighingRequest::CaptureBody(std::string_view captureID) const {
  if (!validPairingHex(captureID) || Measurement.Source() != weighing::Source::kScale) return Fail(invalid());
  // Works on a copy, so the decoded request stays without an id and can give further capture
  // bodies.
  weighingRecordRequest capture = Request;
  capture.captureId = std::string(captureID);
  auto body = weighingCanonicalJSON(capture);
  if (!body || body->size() > kMaxCaptureBodyBytes) return Fail(tooLarge());
  // Taken over the very bytes that are returned, and therefore before body is moved into the pair.
  auto digest = WeighingCaptureDigest(*body);
  if (!digest) return Fail(digest.error());
  return std::make_pair(std::move(*body), std::move(*digest));
}

}  // namespace veltrano::httpapi
