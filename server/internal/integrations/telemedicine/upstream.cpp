#include "server/internal/integrations/telemedicine/upstream.h"

#include <chrono>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "base/json/errors.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::telemedicine {
namespace {

const ContextKey<std::int64_t> kAnswerLimitKey;

// The mapping of upstreamFault, with the code the no-such-record error gets.
Error fault(const Error& err, std::string_view notFound) {
  if (!err || apperr::From(err)) return err;
  const auto mapped = [&](std::string_view code) -> Error { return apperr::New(std::string(code)).Wrap(err); };
  if (errors::Is(err, kErrViewRefused)) return mapped("partner.forbidden");
  if (errors::Is(err, kErrSessionRejected) || errors::Is(err, kErrCredentialsRefused)) {
    return mapped("partner.key_rejected");
  }
  if (errors::Is(err, kErrTemporarilyBlocked)) return mapped("partner.locked_out");
  if (errors::Is(err, kErrRateLimited)) return mapped("partner.rate_limited");
  if (Unconfigured(err)) return mapped("partner.not_configured");
  if (errors::Is(err, kErrPharmacyRequired)) return mapped("tenant.unknown");
  if (errors::Is(err, kErrNoSuchRecord)) return mapped(notFound);
  if (errors::Is(err, kErrNoAnswer)) return mapped("partner.unreachable");
  return err;
}

}  // namespace

std::string upstreamStatus::Message() const { return Sprintf("%v: answered %d", kErrNoAnswer, status); }

Error upstreamStatusError(int status) { return MakeError<upstreamStatus>(status); }

bool Unconfigured(const Error& err) {
  return errors::Is(err, kErrNotConfigured) || errors::Is(err, kErrBadAddress) ||
         errors::Is(err, kErrPharmacyUnidentified);
}

bool refusedRequest(const Error& err) {
  if (errors::Is(err, kErrNoSuchRecord)) return true;
  const upstreamStatus* s = errors::As<upstreamStatus>(err);
  return s != nullptr && s->status >= 400 && s->status <= 499 && s->status != 429;
}

Error upstreamFault(const Error& err) { return fault(err, "document.not_found"); }

Error recordFault(const Error& err) { return fault(err, "resource.not_found"); }

Error unexpectedJSONShape(const Error& decodeErr) {
  if (const auto* t = errors::As<json::UnmarshalTypeError>(decodeErr)) {
    const std::string field = t->Record().empty() ? t->Field() : t->Record() + "." + t->Field();
    return errors::Errorf("%w: JSON field %s does not fit %s", kErrNoAnswer, field, t->Type());
  }
  if (const auto* s = errors::As<json::SyntaxError>(decodeErr)) {
    return errors::Errorf("%w: invalid JSON at byte %d", kErrNoAnswer, static_cast<std::int64_t>(s->Offset()));
  }
  return errors::Errorf("%w: invalid JSON shape", kErrNoAnswer);
}

http::BodyLimit DashboardBodyLimit(const Context& ctx, int, const http::Header&) {
  const std::int64_t* limit = ctx.Value(kAnswerLimitKey);
  if (limit == nullptr) return {};
  return {*limit, true};
}

Context withAnswerLimit(const Context& ctx, std::int64_t limit) { return WithValue(ctx, kAnswerLimitKey, limit); }

std::shared_ptr<http::Client> NewDashboardClient(http::TransportOptions options) {
  options.ResponseBodyLimit = &DashboardBodyLimit;
  auto c = std::make_shared<http::Client>();
  c->Transport = std::make_shared<http::CurlTransport>(std::move(options));
  c->CheckRedirect = [](const http::ClientRequest&, const std::vector<http::ClientRequest>&) {
    return http::kErrUseLastResponse;
  };
  c->Timeout = std::chrono::seconds(15);
  return c;
}

}  // namespace veltrano::telemedicine
