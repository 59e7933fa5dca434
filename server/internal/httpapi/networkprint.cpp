/*
 * Splits local print traffic from the rest: a request whose cleaned path falls under
 * kLocalPrintPath enters a chain of its own, the others go straight to next. In that chain
 * localPrintEntry refuses anything but the plain POST, and serveLocalPrint takes station and
 * session from the context, builds the actor, has NetworkPrintActor confirm it, decodes the body
 * and calls the coordinator. The actor must be stored in the context before NetworkPrintActor
 * runs, because that function reads it only from there. Coordinator errors leave through
 * networkPrintFault.
 */
#include "server/internal/httpapi/networkprint.h"

#include <string>
#include <vector>

#include "base/json/record.h"
#include "base/path.h"
#include "base/secret.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/authz/authz.h"
#include "server/internal/httpapi/activity.h"
#include "server/internal/httpapi/budget.h"
#include "server/internal/httpapi/handler.h"
#include "server/internal/httpapi/origin/origin.h"
#include "server/internal/httpapi/printing.h"
#include "server/internal/httpapi/requestlog.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/servermanagement.h"
#include "server/internal/httpapi/sessions.h"
#include "server/internal/httpapi/station/station.h"
#include "server/internal/httpapi/steps.h"

namespace veltrano::httpapi {

// The extern declaration in the header gives this const object external linkage; without it the
// key would be private to this translation unit.
const ContextKey<networkprinting::Actor> networkPrintActorKey;

namespace {

// Cleaning first means that an odd spelling such as "/api/v1/print/x/../local" also lands in the
// local chain, where localPrintEntry refuses it, instead of slipping through to next. The added
// "/" keeps a sibling such as "/api/v1/print/locals" out.
bool underLocalPrint(const http::Request& r) {
  const std::string cleaned = path::Clean(r.URL.Path);
  return cleaned == kLocalPrintPath || cleaned.starts_with(std::string(kLocalPrintPath) + "/");
}

// Only the exact route, written plainly, as a POST; the exchange is background activity.
std::shared_ptr<http::Handler> localPrintEntry(std::shared_ptr<http::Handler> next) {
  return http::MakeHandler([next](http::ResponseWriter& w, http::Request& r) {
    // Path is the decoded form, so "/api/v1/print/%6Cocal" equals the constant there; the
    // comparison with EscapedPath is what catches it.
    if (r.URL.Path != kLocalPrintPath || r.URL.EscapedPath() != kLocalPrintPath || !r.URL.Opaque.empty() ||
        !r.URL.RawQuery.empty() || r.URL.ForceQuery || !r.Header.Get("Upgrade").empty()) {
      return response::Error(w, apperr::New("request.invalid_parameter"));
    }
    if (r.Method != "POST") return response::MethodNotAllowed(w, {"POST"});
    // The mark is set on the request handed to next, so the steps after this one see it.
    http::Request background = r.WithContext(r.Context());
    background.Header.Set(std::string(kBackgroundHeader), "1");
    next->ServeHTTP(w, background);
  });
}

// The Base64 length of n bytes with padding.
std::int64_t paddedBase64(std::int64_t n) { return (n + 2) / 3 * 4; }

// Each refusal happens before WriteHeader, so a failure at any step can still be answered with its
// own status. The body is read only after the caller has been accepted.
void serveLocalPrint(http::ResponseWriter& w, http::Request& r, const NetworkDeviceOptions& device) {
  auto [pharmacy, ok] = pharmacyTenant(w, r);
  if (!ok) return;
  const std::string station = station::From(r.Context());
  if (station.empty()) return response::Error(w, apperr::MissingParameter("stationId"));
  auto stationID = stations::ParseStationID(station);
  if (!stationID.has_value()) return response::Error(w, apperr::InvalidParameter("stationId"));
  auto session = SessionFrom(r.Context());
  // A valid session of another tenant is treated like no session at all, because this device
  // serves a single tenant.
  if (!session || session->Tenant != device.Tenant) return response::Error(w, apperr::Unauthenticated("auth.required"));
  networkprinting::Actor actor{pharmacy.String(), device.ID, stationID->String(), session->Subject,
                               device.EnrollmentGeneration};
  r.SetContext(WithValue(r.Context(), networkPrintActorKey, actor));
  // Reads back the actor stored just above and also checks that the session may operate the
  // pharmacy, so this call is the route's permission check and not a mere formality.
  if (auto accepted = NetworkPrintActor(r.Context()); !accepted.has_value())
    return response::Error(w, accepted.error());
  auto call = decodeNetworkPrintCall(w, r);
  if (!call.has_value()) return response::Error(w, call.error());
  // The station comes from the context and overwrites what the body carried, so a workstation
  // can't submit work in the name of another.
  if (call->Request) call->Request->Station = *stationID;
  if (call->Batch) call->Batch->Station = *stationID;
  if (!device.LocalPrinting) return response::Error(w, apperr::New("internal.unavailable"));
  auto answer = device.LocalPrinting->Call(r.Context(), *call);
  if (!answer.has_value()) return response::Error(w, networkPrintFault(answer.error()));
  const std::int64_t budget = device.LocalPrintMaxDocumentBytes;
  // Checked before marshalling, so that an oversized document is never expanded to Base64.
  if (answer->Prepared && static_cast<std::int64_t>(answer->Prepared->Document.Bytes.size()) > budget)
    return response::Error(w, apperr::New("internal.unavailable"));
  auto body = json::Marshal(*answer);
  // Marshal has made its own encoding by now, so the raw document is zeroed here whether or not
  // marshalling succeeded.
  if (answer->Prepared) {
    auto& bytes = answer->Prepared->Document.Bytes;
    secret::Wipe(bytes.data(), bytes.size());
  }
  if (!body.has_value()) return response::Error(w, apperr::New("internal.unavailable"));
  secret::WipeOnExit wipe(*body);
  // Bounds everything around the document as well. With a budget of 1,000,000 bytes the Base64
  // part may take 1,333,336 characters, and with the overhead the whole body 3,430,488 bytes.
  if (static_cast<std::int64_t>(body->size()) > paddedBase64(budget) + kLocalPrintAnswerOverhead)
    return response::Error(w, apperr::New("internal.unavailable"));
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(*body);
}

}  // namespace

std::shared_ptr<http::Handler> withNetworkPrinting(std::shared_ptr<http::Handler> next, const Options& options,
                                                   const NetworkDeviceOptions& device) {
  auto logger = options.Logger ? options.Logger : std::optional<log::Logger>(log::Default());
  const CarriedActivityOf carried = sessionActivityOf;
  // localPrintEntry stands ahead of authenticateSession, so the background mark is already on the
  // request when the session is looked up.
  std::vector<http::Middleware> steps = {
      recoverPanics(logger),                                                          // 1
      requestID,                                                                      // 2
      securityHeaders,                                                                // 3
      logRequests(logger, recordActivity(options.Activity, options.Faults, logger)),  // 4
      enforceRequestBudget(routeBudget),                                              // 5
      origin::Guard(options.PublicOrigin),                                            // 6
      localPrintEntry,                                                                // 7
      authenticateSession(options.Sessions),                                          // 8
      noteTenant(carried),                                                            // 9
      noteActivity(options.activityDeviceID, carried, withDeviceID),                  // 10
      enforceIdleTimeout(options.Sessions),                                           // 11
      trustedWorkstation(options.Workstation),                                        // 12
      noteWriteIdentity(std::make_shared<const Options>(options)),                    // 13
  };
  auto route = chain(
      http::MakeHandler([device](http::ResponseWriter& w, http::Request& r) { serveLocalPrint(w, r, device); }), steps);
  return http::MakeHandler([route, next](http::ResponseWriter& w, http::Request& r) {
    if (underLocalPrint(r)) return route->ServeHTTP(w, r);
    next->ServeHTTP(w, r);
  });
}

veltrano::Result<networkprinting::Actor> NetworkPrintActor(const Context& ctx) {
  const Error required = apperr::Unauthenticated("auth.required");
  const networkprinting::Actor* actor = ctx.Value(networkPrintActorKey);
  auto session = SessionFrom(ctx);
  // A cancelled or finished context counts as unauthenticated, so no work is started for it.
  if (!actor || !session || ctx.Done()) return Fail(required);
  if (session->Subject != actor->UserID || session->Tenant.String() != actor->Tenant ||
      station::From(ctx) != actor->Workstation) {
    return Fail(required);
  }
  // This error is passed on unchanged, which keeps a missing capability distinguishable from
  // "auth.required".
  if (Error err = authz::Require(principalFrom(ctx, *session), authz::Capability::OperatePharmacy, session->Tenant))
    return Fail(err);
  return *actor;
}

Result<networkprinting::Call> decodeNetworkPrintCall(http::ResponseWriter& /*w*/, http::Request& r) {
  std::string raw;
  // Declared after raw and therefore destroyed before it, so the text is zeroed while the string
  // still exists, on the failing returns too.
  secret::WipeOnExit wipe(raw);
  if (Error err = detail::decodeStrictJSON(r, raw, kNetworkPrintCallLimit, true)) return Fail(err);
  networkprinting::Call call;
  // The size and content type refusals come from the first step with their own codes; whatever
  // fails here, such as an unknown member, becomes "request.malformed_json".
  if (json::Unmarshal(raw, call, json::DecodeOptions::Strict(kNetworkPrintCallLimit, true)))
    return Fail(apperr::New("request.malformed_json"));
  return call;
}

// errors::Is also finds a sentinel inside a wrapped error, so the coordinator may add context
// without changing the answer.
Error networkPrintFault(const Error& err) {
  if (errors::Is(err, networkprinting::errInvalidBoundedRequest)) return apperr::New("request.invalid_parameter");
  if (errors::Is(err, networkprinting::errOutcomeConflict)) return apperr::New("resource.conflict");
  if (errors::Is(err, networkprinting::errPreparationNotFound)) return apperr::New("resource.not_found");
  if (errors::Is(err, networkprinting::errCoordinatorUnavailable) ||
      errors::Is(err, networkprinting::errCapacityExhausted))
    return apperr::New("internal.unavailable");
  return printFault(err);
}

}  // namespace veltrano::httpapi
