/*
 * Carries the link's own exchanges with its server, apart from the requests it forwards: trust
 * information, log lines and update downloads. ReadTrust, AcknowledgeTrust and ShareLogs hand
 * method, path and body or reader to deviceCall and pass on or map its error. FetchUpdate builds
 * its own request because its answer is streamed to a callback rather than held, so it gets the
 * token, checks the address and sets the time limit itself.
 */
#include <string>
#include <vector>

#include "base/defer.h"
#include "server/app/networkclient/bounded.h"
#include "server/app/networkclient/networkclient.h"

namespace veltrano::app::networkclient {
namespace {

struct trustAck {
  std::string Fingerprint;
  static void JsonFields(json::Fields<trustAck>& f) { f.Field("fingerprint", &trustAck::Fingerprint); }
};

constexpr std::chrono::minutes kUpdateFetchLimit{30};
constexpr std::string_view kUpdateRoutes = "/api/v1/client-update/";

}  // namespace

Result<TrustAnswer> Handler::ReadTrust(const Context& ctx) const {
  TrustAnswer answer;
  Error err = deviceCall(WithValue(ctx, BoundedReadKey, kTrustAnswerBytes), "GET", "/api/v1/client-trust",
                         [&answer](const http::ClientResponse& resp) -> Error {
                           // Only a larger answer fails; one of exactly kTrustAnswerBytes is still
                           // decoded.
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
  // As gives null on success or for an error without a status; both then reach the plain return
  // below.
  if (const auto* status = errors::As<StatusError>(err)) {
    if (status->Status == 400 || status->Status == 413) return kErrLogBatchRefused;
    if (status->Status == 404 || status->Status == 409) return kErrLogsNotShared;
  }
  return err;
}

Error Handler::FetchUpdate(const Context& parent, std::string_view target,
                           const std::function<Error(http::StreamedResponse&)>& handle) const {
  if (!credentials_) return kErrNoUpdate;
  auto [ctx, release] = requestContext(parent);
  const Defer released(release);
  // Starts as a failure, so a credentials callback that throws counts as having no token.
  Result<std::string> token = Fail(kErrNoUpdate);
  try {
    token = credentials_(ctx);
  } catch (...) {
  }
  if (!token || token->empty() || !safeToken(*token)) return kErrNoUpdate;
  net::URL base = target_;
  base.Path.clear();
  base.RawPath.clear();
  base.RawQuery.clear();
  auto url = base.Parse(target);
  // Checked on the parsed address, since the bearer token goes with it: an absolute target on
  // another origin ends here.
  if (!url || url->User || originOf(*url) != originOf(target_) || !url->Path.starts_with(kUpdateRoutes))
    return kErrNoUpdate;

  http::ClientRequest req;
  req.Method = "GET";
  req.URL = std::move(*url);
  req.Header.Set("Authorization", "Bearer " + *token);
  http::Client direct;
  direct.Transport = outbound_;
  // A redirect is not followed, which keeps the token at this origin; a 302 ends below as a
  // StatusError.
  direct.CheckRedirect = [](const http::ClientRequest&, const std::vector<http::ClientRequest>&) {
    return http::kErrUseLastResponse;
  };
  direct.Timeout = kUpdateFetchLimit;
  auto resp = direct.DoStream(ctx, std::move(req));
  if (!resp) return classified(resp.error());
  // Declared after released, so the body closes before the context is released; handle has to
  // finish reading before it returns.
  const Defer closed([&resp] {
    if (resp->Body) resp->Body->Close();
  });
  const int status = resp->Head.StatusCode;
  if (status == 200) return handle(*resp);
  if (status == 404 || status == 409) return kErrNoUpdate;
  return MakeError<StatusError>(status);
}

}  // namespace veltrano::app::networkclient
