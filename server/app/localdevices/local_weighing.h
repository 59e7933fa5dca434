// The workstation's weighing route: manual weighings pass to the server as they are; a scale weighing
// is journaled as an open capture in the sealed record before it is sent, committed or discarded by
// the server's answer, and an open capture is settled with the server before any other scale
// weighing, so that one weighing is filed at most once across lost answers and restarts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/http.h"
#include "server/app/hardware/local_hardware.h"
#include "server/app/hardware/local_scale.h"
#include "server/app/networkclient/local_actor.h"
#include "server/app/networkclient/local_exchanges.h"
#include "server/internal/httpapi/local_weighing_codec.h"

namespace veltrano::app {

inline constexpr std::int64_t kLocalWeighingAnswerLimit = 2097152;
inline constexpr std::chrono::seconds kLocalWeighingDiscardLimit{2};

// The server exchanges of the weighing flow, each bound to the verified local actor.
class desktopWeighingServer {
 public:
  virtual ~desktopWeighingServer() = default;
  virtual Result<networkclient::WeighingAnswer> CancelWeighingCapture(const Context& ctx, std::string_view captureID,
                                                                      std::string_view requestDigest) = 0;
  virtual Result<networkclient::WeighingAnswer> ReadWeighingCapture(const Context& ctx, std::string_view captureID) = 0;
  virtual Result<networkclient::WeighingAnswer> SubmitWeighing(const Context& ctx, std::string body) = 0;
  virtual Result<networkclient::LocalActor> VerifiedLocalActor(const Context& ctx) = 0;
};

// The exchanges through the server link.
std::shared_ptr<desktopWeighingServer> linkWeighingServer(std::shared_ptr<networkclient::Handler> link);

class networkDesktopWeighing final : public http::Handler {
 public:
  networkDesktopWeighing(std::shared_ptr<desktopWeighingServer> api, networkLocalHardware& hardware)
      : api_(std::move(api)), hardware_(hardware) {}
  void ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  struct request;
  // Whether the request was answered.
  bool settleOpenCapture(http::ResponseWriter& w, const request& q, const localCaptureState& entry);
  void captureNew(http::ResponseWriter& w, const request& q);
  void submitNew(http::ResponseWriter& w, const request& q, const localCaptureState& entry);
  void resubmitStored(http::ResponseWriter& w, const request& q, const localCaptureState& entry);
  [[nodiscard]] Error accept(const request& q, const localCaptureState& entry, std::string_view body);

  std::shared_ptr<desktopWeighingServer> api_;
  networkLocalHardware& hardware_;
};

// "scale.capture_open" naming the entry's order, or "scale.capture_pending" when the order number
// cannot be a parameter.
Error captureOpen(const localCaptureState& entry);
// A 4xx answer whose body is an error answer with a non-empty code.
bool definitiveWeighingRefusal(int status, std::string_view body, bool unsubmitted);
// The server's status and body unchanged, or err answered.
void writeLocalWeighingAnswer(http::ResponseWriter& w, int status, std::string_view body, bool unsubmitted,
                              const Error& err);
// An ended session as "auth.required", an application error as it is, the rest as a link fault.
void localWeighingError(http::ResponseWriter& w, const Error& err);

}  // namespace veltrano::app
