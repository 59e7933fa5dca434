// The workstation's codec of its own weight route: the bounded, validated request with its intent
// digest, and the capture body it sends the server with the request digest the server keys it by.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "server/internal/domain/weighing/weighing.h"
#include "server/internal/httpapi/weighingcapture.h"

namespace veltrano::httpapi {

// Room left beside a request's canonical text for the capture id a capture body adds.
inline constexpr std::size_t kLocalCaptureIDRoom = 64;

// A decoded weighing request of the interface; built only by DecodeLocalWeighingRequest.
struct LocalWeighingRequest {
  std::string Body;  // the canonical JSON of the request
  weighing::Measurement Measurement;
  std::string IntentDigest;  // of the canonical JSON without the confirmation's moment and age
  std::string OrderNumber;   // as the request gives it, untrimmed
  weighingRecordRequest Request;

  // The canonical JSON of the request with captureID, and its request digest.
  Result<std::pair<std::string, std::string>> CaptureBody(std::string_view captureID) const;
};

Result<LocalWeighingRequest> DecodeLocalWeighingRequest(std::string_view body);

// True when body decodes as a capture request of captureID and orderNumber whose measurement is m.
bool MatchLocalWeighingCapture(std::string_view body, std::string_view captureID, std::string_view orderNumber,
                               const weighing::Measurement& m);

// True when the answer is exactly a cancelled receipt of this capture.
bool LocalCaptureCancelled(std::string_view body, std::string_view captureID, std::string_view requestDigest);

struct LocalCaptureAnswer {
  bool Committed = false;
  bool Simulated = false;
};
// The outcome the answer proves for this capture of orderNumber and mass; "internal.unavailable" for an
// answer that does not prove it.
Result<LocalCaptureAnswer> LocalCaptureOutcome(std::string_view body, std::string_view captureID,
                                               std::string_view requestDigest, std::string_view orderNumber,
                                               weighing::Mass mass);

}  // namespace veltrano::httpapi
