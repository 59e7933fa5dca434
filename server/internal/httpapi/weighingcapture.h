// The weight route of the weighing area and its captures: the body and its measurement, confirmation
// and item decoding, the strict capture decoder of a workstation, the capture key and request digest,
// the replay of a filed capture, and the receipt and cancellation routes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/http/http.h"
#include "base/json/record.h"
#include "base/time/time.h"
#include "server/internal/domain/weighing/record.h"
#include "server/internal/domain/weighing/weighing.h"
#include "server/internal/httpapi/customer_mail.h"
#include "server/internal/httpapi/domaindeps.h"
#include "server/internal/httpapi/domainroutes.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::httpapi {

inline constexpr std::size_t kMaxCaptureBodyBytes = 1048576;
inline constexpr std::size_t kMaxCaptureCancelBytes = 1024;
// The longest confirmation age a client may state: one day.
inline constexpr std::int64_t kMaxConfirmedAgeMs = 86'400'000;

struct weighingPackageRequest {
  std::optional<double> targetGrams;
  std::optional<double> measuredGrams;
  std::string packagingMaterial;
  std::string boveda;
  static void JsonFields(json::Fields<weighingPackageRequest>& f);
};

struct weighingItemRequest {
  std::optional<double> measuredGrams;
  std::string batchNumber;
  std::string batchProposed;
  std::string packagingMaterial;
  std::string boveda;
  std::vector<weighingPackageRequest> packages;
  static void JsonFields(json::Fields<weighingItemRequest>& f);
};

// The completion after weighing: the target status word and the customer mail of the status change.
struct weighingCompletionRequest {
  std::string status;
  mailRequest mail;
  static void JsonFields(json::Fields<weighingCompletionRequest>& f);
};

// POST /api/v1/scan/weight; the member order is the order of the request digest.
struct weighingRecordRequest {
  std::optional<weighingCompletionRequest> completion;
  std::string orderNumber;
  std::string captureId;
  std::string op;  // "operator"
  std::string stationToken;
  time::Time confirmedAt;
  std::optional<std::int64_t> confirmedAgeMs;
  std::string source;
  std::optional<double> value;
  std::string unit;
  bool stable = false;
  std::string stability;
  bool allowReplace = false;
  std::string packagingMaterial;
  std::string boveda;
  std::int64_t packageCount = 0;
  std::string productName;
  bool defekturDeclined = false;
  std::vector<weighingItemRequest> items;
  static void JsonFields(json::Fields<weighingRecordRequest>& f);
};

// The body of a capture cancellation.
struct weighingCaptureCancelRequest {
  std::string requestDigest;
  static void JsonFields(json::Fields<weighingCaptureCancelRequest>& f);
};

namespace detail {
// The shape rules of a capture body before decoding.
[[nodiscard]] Error captureJSONShape(std::string_view bytes);
// Decodes a checked capture body into target (declared members only, names unique without regard to
// case at every depth, nothing after the object); failures are already "request.invalid_parameter".
[[nodiscard]] Error decodeCapture(std::string_view bytes, weighingRecordRequest& target);
[[nodiscard]] Error decodeCapture(std::string_view bytes, weighingCaptureCancelRequest& target);
}  // namespace detail

// The strict decoder of capture bodies; every failure is "request.invalid_parameter" without params.
template <class T>
[[nodiscard]] Error decodeCaptureJSON(std::string_view bytes, T& target) {
  if (Error err = detail::captureJSONShape(bytes)) return err;
  return detail::decodeCapture(bytes, target);
}

// The canonical encoding of a request: members in declaration order, optional ones left out when empty.
Result<std::string> weighingCanonicalJSON(const weighingRecordRequest& req);
// 64 lower-case hex digits of the SHA-256 of data, the form of every weighing digest.
std::string sha256Hex(std::string_view data);
// SHA-256 of the canonical encoding of the decoded request, as 64 lower-case hex digits.
Result<std::string> weighingRequestDigest(const weighingRecordRequest& req);
// The digest a workstation computes over the weight body it sends; "request.invalid_parameter" for a
// body that is no scale capture.
Result<std::string> WeighingCaptureDigest(std::string_view body);

// The measurement the body describes.
Result<weighing::Measurement> weighingMeasurementOf(const weighingRecordRequest& req);
Result<weighing::Stability> weighingStabilityOf(const weighingRecordRequest& req);
// The item captures, or one "validation.failed" with the out-of-range values.
Result<std::vector<weighing::ItemCapture>> weighingCapturesOf(const std::vector<weighingItemRequest>& items);
Result<weighing::Confirmation> weighingConfirmationOf(const weighing::Operator& op, time::Time now,
                                                      const weighing::Measurement& m, const weighingRecordRequest& req);

// The key of a capture by this instance's device and the session's user; the capture conflict when
// there is no session or the key is not valid.
Result<weighing::CaptureKey> captureKey(const WeighingDeps& deps, const http::Request& r, std::string_view id);
// None without "captureId"; the capture conflict for another source than "scale".
Result<std::optional<weighing::CaptureRequest>> captureRequest(const WeighingDeps& deps, const http::Request& r,
                                                               const weighingRecordRequest& req);
// The capture conflict unless the stored key (and, with digest, the digest) is byte for byte the
// request's.
[[nodiscard]] Error sameCapture(const weighing::CaptureRequest& stored, const weighing::CaptureRequest& request,
                                bool digest);

// Answers a repeated capture from its receipt; false when nothing is stored and the route files.
bool replayCapture(const WeighingDeps& deps, http::ResponseWriter& w, const http::Request& r, const tenant::ID& tenant,
                   const std::optional<weighingCompletionRequest>& completion, time::Time start,
                   const weighing::CaptureRequest& capture);

// Mounts the weight, receipt and cancellation routes; the patterns it mounted.
std::vector<std::string> registerWeighingCaptures(recordingMux& mux, std::shared_ptr<const WeighingDeps> deps);

void handleWeight(const WeighingDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleCaptureReceipt(const WeighingDeps& deps, http::ResponseWriter& w, http::Request& r);
void handleCaptureCancellation(const WeighingDeps& deps, http::ResponseWriter& w, http::Request& r);

}  // namespace veltrano::httpapi
