/*
 * Turns a TLS failure over the server's certificate into an error that names the server, and lets
 * an administrator accept the presented CA by its fingerprint. A mismatch goes through fault,
 * which reads the CA or reuses a recent reading and remembers the fingerprint it put in the
 * answer. confirm accepts only a fingerprint that fault has shown shortly before, so fault has to
 * run first; it then reads the CA again and hands it to the follower. The reading, the shown
 * fingerprint and the time of the last hint share one mutex, which is never held while the network
 * is read.
 */
#include "server/app/desktop/server_ca_mismatch.h"

#include <utility>
#include <vector>

#include "base/json/record.h"
#include "base/net/url.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/tls_state.h"
#include "server/internal/httpapi/body/body.h"
#include "server/internal/httpapi/budget.h"
#include "server/internal/httpapi/handler.h"
#include "server/internal/httpapi/origin/origin.h"
#include "server/internal/httpapi/requestlog.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/steps.h"

namespace veltrano::app {
namespace {

struct confirmRequest {
  std::string fingerprint;
  static void JsonFields(json::Fields<confirmRequest>& f) { f.Field("fingerprint", &confirmRequest::fingerprint); }
};

// A zero since means the event never happened, so nothing counts as within its span. The bound is
// exclusive: with a span of 30 s, 29 s later is inside and exactly 30 s later is not.
bool within(time::Time since, time::Time now, std::chrono::seconds span) {
  return !since.IsZero() && now - since < time::Duration(span);
}

// Records the status the route answered, for its log line.
class statusWriter final : public http::ResponseWriter, public http::Unwrapper {
 public:
  explicit statusWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    // The first status wins for the log line; later calls are still passed on.
    if (status == 0) status = code;
    w_.WriteHeader(code);
  }
  Result<std::size_t> Write(std::string_view data) override {
    // A body written without a status before it counts as 200, the status HTTP servers of this
    // style send implicitly.
    if (status == 0) status = 200;
    return w_.Write(data);
  }
  http::ResponseWriter* Unwrap() override { return &w_; }
  int status = 0;

 private:
  http::ResponseWriter& w_;
};

}  // namespace

serverCAMismatch::serverCAMismatch(std::string origin, ClockFunc now, DialFunc dial, std::optional<log::Logger> logger)
    : origin_(std::move(origin)),
      now_(now ? std::move(now) : ClockFunc(time::Now)),
      dial_(dial ? std::move(dial) : DialFunc(dialTCP)),
      log_(logger.value_or(log::Default())) {
  // An origin that does not parse leaves host and port empty. address_ is not changed after
  // construction, so it is read without the mutex.
  if (auto u = net::ParseURL(origin_)) address_ = hostPort{.host = u->Hostname(), .port = u->Port()};
}

serverCAMismatch::hostPort serverCAMismatch::address() const { return address_; }

std::string serverCAMismatch::presented(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // A failed read is reused too, as an empty fingerprint, so an unreachable server is not
    // dialled again at each mismatch.
    if (within(read_, now_(), kPresentedCAReuse)) return fingerprint_;
  }
  // The mutex is free during the dial. Two callers that both find the reading stale may both dial,
  // and the one that finishes last leaves its result.
  auto pem = presentedServerCA(ctx, origin_, now_, dial_);
  std::string fingerprint = pem ? bootstrap::ServerTLSFingerprint(*pem) : "";
  std::lock_guard lock(mu_);
  fingerprint_ = fingerprint;
  // The time is taken after the read, so a slow dial does not use up the reuse span.
  read_ = now_();
  return fingerprint;
}

Error serverCAMismatch::fault(const Context& ctx, const Error& err) {
  // This must run before mu_ is taken below: presented locks the same mutex, which is not
  // recursive.
  const std::string fingerprint = presented(ctx);
  // A host name may be longer than a parameter holds: the parameters carry its first 200 bytes.
  apperr::ParamMap params = {{"host", apperr::ClipParamString(address_.host)}, {"port", address_.port}};
  if (!fingerprint.empty()) params.emplace("fingerprint", fingerprint);
  {
    std::lock_guard lock(mu_);
    const time::Time now = now_();
    // When the CA could not be read, the fingerprint shown earlier keeps its own time and can be
    // confirmed until its window ends.
    if (!fingerprint.empty()) {
      shown_ = fingerprint;
      shownAt_ = now;
    }
    // Only the log line is limited; the error is returned on each call.
    if (!within(logged_, now, kMismatchLogSpan)) {
      logged_ = now;
      std::vector<log::Attr> attrs = {log::String("host", address_.host), log::String("port", address_.port)};
      if (!fingerprint.empty()) attrs.push_back(log::String("fingerprint", fingerprint));
      attrs.push_back(log::Err(err));
      log_.LogAttrs(ctx, log::Level::Warn,
                    "server CA: the Server presents a CA this workstation does not hold; compare its fingerprint with "
                    "the Server's certificate card",
                    std::move(attrs));
    }
  }
  apperr::Error e = apperr::New("network.server_foreign");
  // Parameters that fail the check are dropped as a whole, and the error goes out without them.
  if (auto checked = apperr::NewParams(params)) e = e.WithParams(*checked);
  return e.Wrap(err);
}

// Uses the parsed origin alone: it dials nothing and leaves shown_ untouched, so an expired
// certificate opens no confirmation window.
Error serverCAMismatch::expired(const Error& err) {
  apperr::Error e = apperr::New("network.server_certificate_expired");
  if (auto checked = apperr::NewParams({{"host", apperr::ClipParamString(address_.host)}, {"port", address_.port}}))
    e = e.WithParams(*checked);
  return e.Wrap(err);
}

Error serverCAMismatch::confirm(const Context& ctx, desktopTrustFollower* follower, std::string_view fingerprint) {
  if (follower == nullptr || fingerprint.empty()) return apperr::New("request.invalid_parameter");
  {
    // Only what this workstation has just shown can be confirmed: a fingerprint learned elsewhere, or
    // one shown long ago, pins nothing.
    std::lock_guard lock(mu_);
    // The comparison is exact, so the same fingerprint in upper case is a conflict.
    if (shown_ != fingerprint || !within(shownAt_, now_(), kConfirmWindow)) return apperr::New("resource.conflict");
  }
  // Dials again instead of calling presented, because the PEM itself is needed and the server may
  // have changed its CA since the answer. Only a PEM that still has the confirmed fingerprint
  // reaches the follower.
  auto pem = presentedServerCA(ctx, origin_, now_, dial_);
  if (!pem || bootstrap::ServerTLSFingerprint(*pem) != fingerprint) return apperr::New("resource.conflict");
  if (Error err = follower->acceptConfirmed(*pem)) return apperr::New("internal.unavailable").Wrap(err);
  std::lock_guard lock(mu_);
  // A zero time makes the next presented call dial again rather than reuse the reading from before
  // the confirmation.
  read_ = time::Time();
  return {};
}

void serveServerCAConfirm(http::ResponseWriter& out, http::Request& r, serverCAMismatch* mismatch,
                          desktopTrustFollower* follower) {
  statusWriter w(out);
  confirmRequest body;
  // The lambda lets each refusal return early while the log line below is still written for all
  // outcomes.
  [&] {
    if (r.Method != "POST") return response::MethodNotAllowed(w, {"POST"});
    if (!response::DecodeJSON(w, r, body)) return;
    if (mismatch == nullptr) return response::Error(w, apperr::New("request.invalid_parameter"));
    if (Error err = mismatch->confirm(r.Context(), follower, body.fingerprint)) return response::Error(w, err);
    response::NoContent(w);
  }();
  // Anything but 204 and 409 is logged as refused, for example 400 for a bad body or 405 for a
  // wrong method.
  const std::string_view outcome = w.status == 204 ? "stored" : w.status == 409 ? "conflict" : "refused";
  const log::Logger logger = mismatch != nullptr ? mismatch->logger() : log::Default();
  const serverCAMismatch::hostPort at = mismatch != nullptr ? mismatch->address() : serverCAMismatch::hostPort{};
  logger.Warn("server CA: confirmation requested", log::String("host", at.host), log::String("port", at.port),
              log::String("fingerprint", apperr::ClipParamString(body.fingerprint)),
              log::String("outcome", std::string(outcome)));
}

std::shared_ptr<http::Handler> serverCAConfirmHandler(std::shared_ptr<desktopCAMismatch> mismatch,
                                                      std::shared_ptr<desktopTrustFollower> follower,
                                                      std::optional<log::Logger> logger) {
  auto route = http::MakeHandler([mismatch, follower](http::ResponseWriter& w, http::Request& r) {
    // The cast yields null for a null pointer and for another implementation of desktopCAMismatch;
    // the route then answers with an invalid parameter.
    serveServerCAConfirm(w, r, dynamic_cast<serverCAMismatch*>(mismatch.get()), follower.get());
  });
  // The guards refuse before the route runs, so a foreign origin or a wrong media type causes
  // neither a dial nor a confirmation log line.
  return httpapi::chain(
      route,
      {
          httpapi::recoverPanics(logger),
          httpapi::requestID,
          httpapi::securityHeaders,
          httpapi::logRequests(logger, {}),
          httpapi::enforceRequestBudget([](const http::Request&) { return std::chrono::nanoseconds(kConfirmBudget); }),
          origin::Guard(std::nullopt),
          body::Guard({}, [](http::ResponseWriter& w, const Error& err) { response::Error(w, err); }),
      });
}

}  // namespace veltrano::app
