/*
 * Serves a workstation's hardware commands: a poll asks for a waiting one, a claim streams it as a
 * frame and an ack records its result. Requests under the hardware prefix pass the outer steps to
 * a dispatcher, which refuses unusual URLs and sets the time budget. Acks then go straight to the
 * router, while other requests pass the session steps before reaching the same router. The
 * handlers share one bounded JSON reader and turn broker errors into answers through
 * hardwareError.
 */
#include "server/internal/httpapi/networkhardware_routes.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "base/defer.h"
#include "base/http/mux.h"
#include "base/secret.h"
#include "base/time/time.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/activity.h"
#include "server/internal/httpapi/body/body.h"
#include "server/internal/httpapi/handler.h"
#include "server/internal/httpapi/origin/origin.h"
#include "server/internal/httpapi/requestlog.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/sessionoptions.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/steps.h"

namespace veltrano::httpapi {
namespace {

using std::chrono::seconds;

// Bounds an ack's context and the reading of its body; other hardware requests get kBudget.
constexpr seconds kAckBudget{10};
constexpr seconds kBudget{40};
// Upper limit on writing a claim's frame, shortened when the command expires soon.
constexpr seconds kClaimWindow{20};
// A claim answer must be written this long before its command expires.
constexpr seconds kClaimMargin{10};

// The request body, at most max bytes of it.
class cappedBody final : public io::Reader {
 public:
  cappedBody(http::Request& r, std::int64_t max) : r_(r), left_(max) {}
  veltrano::Result<std::size_t> Read(std::span<char> buf) override {
    if (left_ <= 0) return Fail(errors::kEOF);
    // left_ is positive here, so the cast keeps its value, and the source is never asked for more
    // than the remaining allowance.
    const auto n = std::min<std::size_t>(buf.size(), static_cast<std::size_t>(left_));
    auto got = r_.Read(buf.first(n));
    if (got) left_ -= static_cast<std::int64_t>(*got);
    return got;
  }

 private:
  http::Request& r_;
  std::int64_t left_;
};

// Lets WriteFrame write straight into the response instead of building the whole frame in memory
// first.
class responseBody final : public io::Writer {
 public:
  explicit responseBody(http::ResponseWriter& w) : w_(w) {}
  veltrano::Result<std::size_t> Write(std::span<const char> data) override {
    return w_.Write(std::string_view(data.data(), data.size()));
  }

 private:
  http::ResponseWriter& w_;
};

// The one media type a hardware body may declare.
const body::RawPolicy& jsonOnly() {
  // Built once on first use and kept for the life of the program, so the returned reference stays
  // valid.
  static const body::RawPolicy policy = [] {
    body::RawPolicy p;
    p.MediaTypes = {"application/json"};
    return p;
  }();
  return policy;
}

template <class T>
bool readHardwareJSON(http::ResponseWriter& w, http::Request& r, std::int64_t limit, T& out) {
  if (Error err = body::RawMediaType(r, jsonOnly())) {
    response::Error(w, err);
    return false;
  }
  // An undeclared length is -1 and passes this test, so the capped reader has to bound such a
  // body. A missing body falls through to the malformed answer.
  if (r.Body() && r.ContentLength <= limit) {
    // The extra byte lets the decoder tell a body of exactly limit bytes from a longer one. With a
    // limit of 4096, a body of 5000 bytes yields 4097 and not a clean end at 4096.
    cappedBody capped(r, limit + 1);
    if (!networkhardware::DecodeJSON(capped, limit, out)) return true;
  }
  response::Error(w, apperr::New("request.malformed_json"));
  return false;
}

// A query, even an empty one, or an escape the path's own escaping would not write.
bool plainRequest(const http::Request& r) {
  // ForceQuery marks a bare trailing "?", which leaves RawQuery empty. RawPath is filled when the
  // path was escaped unusually, such as "%30" for "0".
  return r.URL.RawQuery.empty() && !r.URL.ForceQuery && r.URL.RawPath.empty() && r.URL.Opaque.empty();
}

void poll(networkhardware::Bound& hardware, http::ResponseWriter& w, http::Request& r) {
  if (!pharmacyTenant(w, r).second) return;
  networkhardware::Empty body;
  if (!hardwareJSON(w, r, kHardwareBodyLimit, body)) return;
  auto notice = hardware.Poll(r.Context());
  if (!notice) return hardwareError(w, notice.error());
  // An empty ID means that no command is waiting.
  if (notice->ID.empty()) return w.WriteHeader(204);
  hardwareJSONResponse(w, *notice);
}

void claim(networkhardware::Bound& hardware, http::ResponseWriter& w, http::Request& r) {
  if (!pharmacyTenant(w, r).second) return;
  networkhardware::ClaimRequest body;
  if (!hardwareJSON(w, r, kHardwareBodyLimit, body)) return;
  auto command = hardware.Claim(r.Context(), body.ID);
  if (!command) return hardwareError(w, command.error());
  // Runs on each exit after a successful claim, a cut frame included: wipes this copy of the
  // document, then ends the transfer at the broker. It is declared after command, so command still
  // exists when it runs.
  Defer release([&] {
    if (command->Job) secret::Wipe(command->Job->Document.Bytes.data(), command->Job->Document.Bytes.size());
    hardware.ReleaseClaim(command->Notice.ID);
  });
  const auto now = Clock::now();
  // The expiry is measured against time::Now() but the deadline is a Clock point, so the remaining
  // span is carried over. With 60 seconds left the window of 20 wins; with 25 left the deadline is
  // 15 seconds away; with 9 left it has already passed.
  const auto untilMargin = now + (command->Notice.ExpiresAt.Sub(time::Now()) - kClaimMargin);
  const auto deadline = std::min<Clock::time_point>(now + kClaimWindow, untilMargin);
  // The same deadline goes to the context, which WriteFrame receives, and to the connection, where
  // it ends a write blocked on a slow client.
  auto [ctx, cancel] = WithDeadline(r.Context(), deadline);
  Defer stop(cancel);
  (void)http::ResponseController(w).SetWriteDeadline(deadline);
  w.Header().Set("Content-Type", std::string(kHardwareMediaType));
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  responseBody out(w);
  // The status has gone out: a refused or cut frame leaves a body the workstation's reader refuses.
  (void)networkhardware::WriteFrame(ctx, out, hardware.limits(), *command);
}

void ack(networkhardware::Bound& hardware, http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("command");
  // Comes before the body is read, so an unknown command is refused unread. It yields the body
  // limit for this ack and the function that ends the reading.
  auto begun = hardware.BeginAck(r.Context(), id);
  if (!begun) return hardwareError(w, begun.error());
  // Must run on a malformed body too, or the command would stay marked as having an ack in
  // reading.
  Defer end(begun->second);
  networkhardware::Result result;
  if (!hardwareJSON(w, r, begun->first, result)) return;
  if (Error err = hardware.Ack(r.Context(), id, result)) return hardwareError(w, err);
  w.WriteHeader(204);
}

}  // namespace

bool hardwareJSON(http::ResponseWriter& w, http::Request& r, std::int64_t limit, networkhardware::Empty& out) {
  return readHardwareJSON(w, r, limit, out);
}
bool hardwareJSON(http::ResponseWriter& w, http::Request& r, std::int64_t limit, networkhardware::ClaimRequest& out) {
  return readHardwareJSON(w, r, limit, out);
}
bool hardwareJSON(http::ResponseWriter& w, http::Request& r, std::int64_t limit, networkhardware::Result& out) {
  return readHardwareJSON(w, r, limit, out);
}

void hardwareJSONResponse(http::ResponseWriter& w, const networkhardware::Notice& notice) {
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  // Encoded before the status is written, so a failure can still become an error answer.
  auto text = networkhardware::EncodeJSON(notice, kHardwareBodyLimit);
  if (!text) return hardwareError(w, text.error());
  w.WriteHeader(200);
  (void)w.Write(*text);
}

void hardwareError(http::ResponseWriter& w, const Error& err) {
  response::Error(
      w, apperr::New(errors::Is(err, networkhardware::kErrDenied) ? "authz.forbidden" : "internal.unavailable"));
}

std::shared_ptr<http::Handler> withNetworkHardware(std::shared_ptr<http::Handler> next,
                                                   std::shared_ptr<networkhardware::Bound> hardware,
                                                   const Options& options) {
  auto router = std::make_shared<http::ServeMux>();
  router->HandleFunc("POST " + std::string(kHardwarePollPath),
                     [hardware](http::ResponseWriter& w, http::Request& r) { poll(*hardware, w, r); });
  router->HandleFunc("POST " + std::string(kHardwareClaimPath),
                     [hardware](http::ResponseWriter& w, http::Request& r) { claim(*hardware, w, r); });
  router->HandleFunc("POST " + std::string(kHardwareAckPrefix) + "{command}",
                     [hardware](http::ResponseWriter& w, http::Request& r) { ack(*hardware, w, r); });

  // The session comes first because later steps take the activity from it. The handler outlives
  // this call, so noteWriteIdentity gets its own copy of options.
  const std::vector<http::Middleware> sessionSteps = {
      authenticateSession(options.Sessions),
      noteTenant(sessionActivityOf),
      noteActivity(options.activityDeviceID, sessionActivityOf, withDeviceID),
      enforceIdleTimeout(options.Sessions),
      trustedWorkstation(options.Workstation),
      noteWriteIdentity(std::make_shared<const Options>(options)),
  };
  auto sessions = chain(router, sessionSteps);
  const networkhardware::Binding binding = hardware->binding();
  // A tenant that does not parse becomes the default ID; the value is used just for the activity
  // note of acks.
  const tenant::ID pharmacy = tenant::Parse(binding.Tenant).value_or(tenant::ID());
  auto dispatcher = http::MakeHandler([router, sessions, binding, pharmacy](http::ResponseWriter& w, http::Request& r) {
    if (!plainRequest(r)) return response::Error(w, apperr::New("authz.forbidden"));
    http::Request copy = r;
    // Set replaces whatever value the client sent under this name.
    copy.Header.Set(std::string(kBackgroundHeader), "1");
    const bool isAck = r.URL.Path.starts_with(kHardwareAckPrefix);
    const Clock::duration budget = isAck ? kAckBudget : kBudget;
    // A claim derives its own deadline from this context, so whichever ends sooner applies.
    auto [ctx, cancel] = WithTimeout(r.Context(), budget);
    Defer stop(cancel);
    (void)http::ResponseController(w).SetReadDeadline(Clock::now() + budget);
    copy.SetContext(ctx);
    if (isAck) {
      // Acks skip the session steps that would note activity, so device and tenant come from the
      // binding and the other fields stay empty.
      if (auto* noter = http::ResponseController::Find<response::ActivityNoter>(&w))
        noter->NoteActivity("", "", binding.DeviceID, pharmacy);
      return router->ServeHTTP(w, copy);
    }
    sessions->ServeHTTP(w, copy);
  });
  auto logger = options.Logger ? options.Logger : std::optional<log::Logger>(log::Default());
  // These wrap the dispatcher, so they also cover requests refused for their URL and acks without
  // a session.
  const std::vector<http::Middleware> steps = {
      recoverPanics(logger),
      requestID,
      securityHeaders,
      logRequests(logger, recordActivity(options.Activity, options.Faults, logger)),
      noteRegisteredActivityRoute(router, router),
      origin::Guard(options.PublicOrigin),
  };
  auto hardwareChain = chain(dispatcher, steps);
  return http::MakeHandler([hardwareChain, next](http::ResponseWriter& w, http::Request& r) {
    // The prefix has no trailing slash, so "/api/v1/network/hardwarex" is taken here as well and
    // never reaches next.
    if (r.URL.Path.starts_with(kHardwarePrefix)) return hardwareChain->ServeHTTP(w, r);
    next->ServeHTTP(w, r);
  });
}

}  // namespace veltrano::httpapi
