/*
 * Turns the pairing POST bodies into calls on the pairing steps and writes each result, or its
 * error, as the HTTP answer. ServeHTTP picks the step by the last part of the path, decodes that
 * step's body strictly and calls the step only once the body has passed. The factories at the end
 * build the same routes over a real controller, after checking that its dependencies are there.
 */
#include "server/app/pairing/setup_network_routes.h"

#include <array>
#include <chrono>

#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/auth/throttle.h"
#include "server/internal/httpapi/response/response.h"

namespace veltrano::app {
namespace {

// The poll body: nothing, or an object without members.
struct emptyRequest {
  // With no fields declared, a member such as "user" in a poll body is refused with 400, while an
  // empty body and "{}" both pass.
  static void JsonFields(json::Fields<emptyRequest>&) {}
};

void answerStep(http::ResponseWriter& w, const Result<nativePairingResult>& result) {
  if (!result) return writeNativePairingError(w, result.error());
  response::JSON(w, 200, *result);
}

}  // namespace

void writeNativePairingError(http::ResponseWriter& w, const Error& err) {
  if (apperr::HasCode(err, "auth.rate_limited")) {
    if (auto wait = auth::RetryAfterFromError(err)) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*wait).count();
      // The cast cuts fractions off, so the comparison back rejects them: 1.5 s becomes 1 s,
      // differs from the wait and sends no header. The error itself is still answered below.
      if (seconds >= 1 && seconds <= 86400 && std::chrono::seconds(seconds) == *wait) {
        response::RetryAfter(w, *wait);
      }
    }
  }
  response::Error(w, err);
}

void nativePairingRoutes::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const std::string_view path = r.URL.Path;
  // A path outside the prefix leaves the name empty, which matches no step and ends in the refusal
  // at the bottom.
  const std::string_view name =
      path.starts_with(kInstallNetworkPrefix) ? path.substr(kInstallNetworkPrefix.size()) : std::string_view();
  const Context& ctx = r.Context();
  if (name == "begin") {
    nativeNetworkBeginRequest body;
    // Set up before decoding, so that the early returns below wipe the secret too.
    secret::WipeOnExit wipeSecret(body.InstanceSecret);
    if (!response::DecodeJSON(w, r, body)) return;
    // Counts bytes of the decoded text: 65,536 pass, 65,537 are refused before a step runs.
    if (body.ServerConnection.size() > kNetworkConnectionLimit) {
      return response::Error(w, apperr::New("request.body_too_large"));
    }
    bootstrap::PairingInput input;
    input.ServerConnection = std::move(body.ServerConnection);
    input.DeviceName = std::move(body.DeviceName);
    input.InstanceID = std::move(body.InstanceID);
    input.InstanceSecret = bootstrap::SecretText(body.InstanceSecret);
    return answerStep(w, steps_->Begin(ctx, std::move(input), body.User));
  }
  if (name == "poll") {
    emptyRequest body;
    if (!response::DecodeJSON(w, r, body)) return;
    return answerStep(w, steps_->Poll(ctx));
  }
  if (name == "prepare" || name == "redeem" || name == "renew") {
    nativeNetworkUserRequest body;
    if (!response::DecodeJSON(w, r, body)) return;
    if (name == "prepare") return answerStep(w, steps_->Prepare(ctx, body.User));
    if (name == "redeem") return answerStep(w, steps_->Redeem(ctx, body.User));
    return answerStep(w, steps_->Renew(ctx, body.User));
  }
  response::Error(w, apperr::New("request.invalid_parameter"));
}

Result<std::shared_ptr<nativeNetworkController>> nativeNetworkControllerWith(std::string_view kind,
                                                                             const InstalledSettingsLoader& load,
                                                                             const OpenVault& open,
                                                                             std::shared_ptr<rand::Source> random) {
  // Another kind is no failure: the result is a success holding a null pointer, so callers must
  // test both.
  if (kind != "desktop") return std::shared_ptr<nativeNetworkController>();
  std::array<std::uint8_t, 1> probe{};
  // The order matters: the null test guards the trial read of one byte, whose value is thrown
  // away.
  if (!load || !open || !random || random->Read(probe)) return Fail(apperr::New("internal.unavailable"));
  nativePairingController controller;
  controller.load = load;
  controller.open = open;
  controller.now = [] { return time::Now(); };
  controller.entropy = std::move(random);
  return std::shared_ptr<nativeNetworkController>(
      std::make_shared<nativePairingRoutes>(std::make_shared<nativePairingControllerSteps>(std::move(controller))));
}

Result<std::shared_ptr<nativeNetworkController>> defaultNativeNetworkController(std::string_view kind,
                                                                                const InstalledSettingsLoader& load,
                                                                                const OpenVault& open) {
  return nativeNetworkControllerWith(kind, load, open, rand::SystemSource());
}

}  // namespace veltrano::app
