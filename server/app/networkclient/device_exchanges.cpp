#include <string>
#include <vector>

#include "server/app/networkclient/networkclient.h"

namespace veltrano::app::networkclient {
namespace {

struct trustAck {
  std::string Fingerprint;
  static void JsonFields(json::Fields<trustAck>& f) { f.Field("fingerprint", &trustAck::Fingerprint); }
};

}  // namespace

Result<TrustAnswer> Handler::ReadTrust(const Context& ctx) const {
  TrustAnswer answer;
  Error err = deviceCall(WithValue(ctx, BoundedReadKey, kTrustAnswerBytes), "GET", "/api/v1/client-trust",
                         [&answer](const http::ClientResponse& resp) -> Error {
                           if (static_cast<std::int64_t>(resp.Body.size()) > kTrustAnswerBytes)
                             return kErrAnswerTooLarge;
                           return json::Unmarshal(resp.Body, answer, json::DecodeOptions::Lenient());
                         });
  if (err) return Fail(err);
  return answer;
}

Error Handler::AcknowledgeTrust(const Context& ctx, std::string_view fingerprint) const {
  auto body = json::Marshal(trustAck{.Fingerprint = std::string(fingerprint)});
  if (!body) return body.error();
  return deviceCall(ctx, "POST", "/api/v1/client-trust/ack", nullptr, std::move(*body));
}

Error Handler::ShareLogs(const Context& ctx, const std::vector<logshipping::Line>& lines) const {
  auto body = json::Marshal(lines);
  if (!body) return body.error();
  Error err = deviceCall(ctx, "POST", "/api/v1/client-logs", nullptr, std::move(*body));
  if (const auto* status = errors::As<StatusError>(err)) {
    if (status->Status == 400 || status->Status == 413) return kErrLogBatchRefused;
    if (status->Status == 404 || status->Status == 409) return kErrLogsNotShared;
  }
  return err;
}

}  // namespace veltrano::app::networkclient
