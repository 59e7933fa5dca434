// The upstream errors of the telemedicine connector, the mapping that turns them into API errors for
// the adapter's callers, and the HTTP client the dashboard is reached with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/client.h"
#include "server/internal/integrations/telemedicine/credentials.h"

namespace veltrano::telemedicine {

inline const Error kErrNoAnswer = errors::New("telemedicine: the upstream did not answer");
inline const Error kErrSessionRejected = errors::New("telemedicine: the upstream rejected the session");
inline const Error kErrCredentialsRefused = errors::New("telemedicine: the upstream refused the credentials");
inline const Error kErrTemporarilyBlocked =
    errors::New("telemedicine: the upstream has temporarily blocked this address");
inline const Error kErrRateLimited = errors::New("telemedicine: the upstream is rate-limiting");
inline const Error kErrViewRefused = errors::New("telemedicine: the upstream refuses this view from this address");
inline const Error kErrNoSuchRecord = errors::New("telemedicine: the upstream has no such record");
inline const Error kErrBadAddress = errors::New("telemedicine: the upstream address must be a bare HTTPS host");
inline const Error kErrPharmacyUnidentified = errors::New("telemedicine: the pharmacy could not be identified");

// An answer with a status the operation does not expect; it counts as no answer.
class upstreamStatus final : public ErrorNode {
 public:
  explicit upstreamStatus(int status) : status(status) {}
  std::string Message() const override;
  std::string TypeName() const override { return "*telemedicine.upstreamStatus"; }
  std::vector<Error> Causes() const override { return {kErrNoAnswer}; }

  int status;
};

Error upstreamStatusError(int status);

// True for a login or address that is missing or unusable, and for a pharmacy that could not be found.
bool Unconfigured(const Error& err);

// True for the no-such-record error and for an upstreamStatus of 400 to 499 other than 429.
bool refusedRequest(const Error& err);

// The API error an upstream error means for the adapter's callers; errors of other kinds unchanged.
Error upstreamFault(const Error& err);
// As upstreamFault, with the no-such-record error as "resource.not_found".
Error recordFault(const Error& err);

// The no-answer error for a JSON decoding failure, with its field, its byte offset or neither.
Error unexpectedJSONShape(const Error& decodeErr);

// The dashboard client: a 15 s limit per request, no redirect followed (the redirect answer comes
// back as it is), answer bodies cut at the limit each request asks for. options are those of the
// transport (roots, dialling); its body-limit chooser is replaced.
std::shared_ptr<http::Client> NewDashboardClient(http::TransportOptions options = {});

// The body limit of a dashboard answer: what the request's context asks for, cut rather than failed;
// the transport's own cap without such a request. Any transport that carries dashboard requests
// chooses its answers' limits with it.
http::BodyLimit DashboardBodyLimit(const Context& ctx, int status, const http::Header& header);

// ctx asking for answers of at most limit bytes.
Context withAnswerLimit(const Context& ctx, std::int64_t limit);

}  // namespace veltrano::telemedicine
