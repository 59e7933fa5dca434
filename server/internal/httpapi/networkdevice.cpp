/*
 * Builds the HTTP handler of one registered device and the identity route that stands in front of
 * it. The server's options are first rewritten for the device, the full API is made from the
 * result, and the print and hardware routes are wrapped around that API, so a request travels from
 * the outermost wrapper inwards. Password and PIN sign-in share one check, which compares the
 * pharmacy of the account with that of the device after the account service has answered. The
 * identity route runs through its own guard and middleware and does not enter the API.
 */
#include "server/internal/httpapi/networkdevice.h"

#include <string>
#include <vector>

#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/activity.h"
#include "server/internal/httpapi/authroutes.h"
#include "server/internal/httpapi/handler.h"
#include "server/internal/httpapi/networkhardware_routes.h"
#include "server/internal/httpapi/networkprint.h"
#include "server/internal/httpapi/networksetup_routes.h"
#include "server/internal/httpapi/requestlog.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/steps.h"
#include "server/internal/networksetup/networksetup.h"

namespace veltrano::httpapi {

namespace {

bool getOrHead(const http::Request& r) { return r.Method == "GET" || r.Method == "HEAD"; }

class coordinatorService final : public NetworkPrintService {
 public:
  explicit coordinatorService(std::shared_ptr<networkprinting::Coordinator> c) : c_(std::move(c)) {}
  Result<networkprinting::Answer> Call(const Context& ctx, const networkprinting::Call& call) override {
    return c_->Call(ctx, call);
  }

 private:
  std::shared_ptr<networkprinting::Coordinator> c_;
};

// Marks the exact device-session request, as background activity, for the session answer.
std::shared_ptr<http::Handler> withDeviceSessionMarker(std::shared_ptr<http::Handler> next) {
  return http::MakeHandler([next](http::ResponseWriter& w, http::Request& r) {
    // HEAD is passed on unmarked too, since the method is compared with GET alone.
    if (r.Method != "GET" || r.URL.Path != kDeviceSessionPath) return next->ServeHTTP(w, r);
    http::Request marked = r.WithContext(withDeviceSessionRequest(r.Context()));
    // Set replaces a value the client may have sent, so the client has no say in how this request
    // is counted.
    marked.Header.Set(std::string(kBackgroundHeader), "1");
    next->ServeHTTP(w, marked);
  });
}

Error refusedForeignPharmacy() { return apperr::Forbidden("authz.forbidden"); }

// A successful sign-in stands only for an account whose pharmacy is known and is the device's.
Result<signin::Result> confined(Result<signin::Result> result, const tenant::ID& scope) {
  // A failed sign-in keeps its own error, so wrong credentials are still answered as such.
  if (!result.has_value()) return result;
  auto pharmacy = result->Scope();
  // Two cases end here on a device of "apotheke": an account of "andere", whose scope differs, and
  // an account whose pharmacy text is no tenant ID, which has no scope at all.
  if (!pharmacy.has_value() || *pharmacy != scope) return Fail(refusedForeignPharmacy());
  return result;
}

}  // namespace

std::shared_ptr<NetworkPrintService> NetworkPrintServiceOf(std::shared_ptr<networkprinting::Coordinator> coordinator) {
  // Null stays null instead of becoming a wrapper whose Call would dereference nothing, so a test
  // of the returned pointer still tells whether there is a coordinator.
  if (!coordinator) return nullptr;
  return std::make_shared<coordinatorService>(std::move(coordinator));
}

// The options come by value, so the caller's object stays as it is. The device comes by reference
// because the default budget is written back into it and NewNetworkDeviceHandler hands the same
// device on to the print and hardware wrappers.
Result<Options> networkDeviceAPIOptions(Options options, NetworkDeviceOptions& device) {
  // Zero has to be replaced before the range check, which would refuse it: 0 becomes 52428800 and
  // passes, while -1 and 52428801 fail.
  if (device.LocalPrintMaxDocumentBytes == 0) device.LocalPrintMaxDocumentBytes = kMaxLocalPrintDocumentBytes;
  if (device.LocalPrintMaxDocumentBytes < 1 || device.LocalPrintMaxDocumentBytes > kMaxLocalPrintDocumentBytes)
    return Fail(errors::New("httpapi: invalid local print document budget"));
  // Must come before the first use of Sessions->Signer below. Approver, LocalPrinting and Hardware
  // are not demanded here.
  if (!options.Sessions || !options.Sessions->Signer || !options.Sessions->Activity || !device.Workstations ||
      !device.Accounts) {
    return Fail(errors::New("httpapi: network device dependencies are incomplete"));
  }
  auto id = stations::ParseStationID(device.ID);
  if (!id.has_value()) return Fail(errors::New("httpapi: invalid registered network device"));
  // The single draft must come back as exactly one station. The workstation below takes its ID and
  // label from that resolved station, not from the raw device fields.
  auto resolved = stations::ResolveStations({stations::Draft{id->String(), device.Name}});
  if (!resolved.has_value() || resolved->size() != 1)
    return Fail(errors::New("httpapi: invalid registered network device"));
  const stations::Station& station = resolved->front();
  // The signer is bound to the pharmacy, device and enrollment generation, so a cookie made with
  // the server's own signer does not open a session on this device.
  auto signer = options.Sessions->Signer->ForEnrollment(device.Tenant, device.ID, device.EnrollmentGeneration);
  if (!signer.has_value()) return Fail(signer.error());
  auto workstation = std::make_shared<const stations::Workstation>(
      stations::NewWorkstation(device.Workstations, stations::WorkstationIdentity{station.ID, station.Label}));

  options.Workstation = workstation;
  options.Domains.Stations.Workstation = workstation;
  options.SocketlessNative = false;
  options.TrustProxy = false;
  options.Info.NetworkClient = true;
  // Options holds its session options through a shared pointer. Setting the signer without this
  // copy would change the sessions of the server itself; the Activity object stays shared between
  // both.
  auto sessions = std::make_shared<SessionOptions>(*options.Sessions);
  sessions->Signer = *signer;
  options.Sessions = sessions;
  options.activityDeviceID = device.ID;
  options.SignIn = std::make_shared<networkDeviceSignIn>(device.Accounts, device.Tenant);
  // PIN sign-in is an optional second interface of the same account object, hence the cast at run
  // time.
  if (auto pin = std::dynamic_pointer_cast<PINSignInService>(device.Accounts))
    options.PINSignIn = std::make_shared<networkDevicePINSignIn>(std::move(pin), device.Tenant);
  options.Accounts.Directory = device.Accounts;
  options.AccountProfiles = device.Accounts;
  options.Domains.Orders.Reauth = device.Approver;
  options.Domains.BatchProduction.Reauth = device.Approver;
  options.Domains.Weighing.Reauth = device.Approver;
  options.Domains.ProductTypes.Approvals = device.Approver;
  options.Domains.Weighing.captureDeviceID = device.ID;
  // Has to follow the changes above, because it is taken from the options as they stand now, with
  // the device's signer and workstation already in place.
  auto session = std::make_shared<const authDeps>(authDepsOf(options));
  // The capture copies the earlier hook before the assignment replaces it, so the new hook calls
  // the old one and not itself. Earlier routes are registered first.
  options.extraRoutes = [previous = options.extraRoutes, session](http::ServeMux& mux) {
    if (previous) previous(mux);
    mux.HandleFunc("GET " + std::string(kDeviceSessionPath), handleSession(session));
  };

  return options;
}

Result<std::shared_ptr<http::Handler>> NewNetworkDeviceHandler(Options options, NetworkDeviceOptions device) {
  auto changed = networkDeviceAPIOptions(std::move(options), device);
  if (!changed.has_value()) return Fail(changed.error());
  auto api = New(*changed);
  if (!api.has_value()) return Fail(api.error());
  // The marker sits directly around the API, and the print and hardware wrappers see a request
  // before it. Both receive the changed options, and with them the device's signer, rather than
  // the ones passed in.
  auto handler = withNetworkPrinting(withDeviceSessionMarker(*api), *changed, device);
  if (device.Hardware) handler = withNetworkHardware(std::move(handler), device.Hardware, *changed);
  return handler;
}

Result<signin::Result> networkDeviceSignIn::SignIn(const Context& ctx, const accountservice::Credentials& credentials) {
  return confined(next_->SignIn(ctx, credentials), scope_);
}

Result<signin::Result> networkDeviceSignIn::Probe(const Context&, const setup::AccountInstance&,
                                                  const accountservice::Credentials&) {
  // The account service is not asked at all, so a probe has no effect there.
  return Fail(refusedForeignPharmacy());
}

Error networkDeviceSignIn::ChangePassword(const Context& ctx, const accountservice::PasswordChange& change) {
  // The request itself names the pharmacy, so a foreign change is refused before the service sees
  // it. A sign-in can be judged only by its result.
  if (change.PharmacyID != scope_.String()) return refusedForeignPharmacy();
  return next_->ChangePassword(ctx, change);
}

Result<accountwire::PINAccountsResponse> networkDevicePINSignIn::PINAccounts(const Context& ctx) {
  return next_->PINAccounts(ctx);
}

Result<signin::Result> networkDevicePINSignIn::SignInWithPIN(const Context& ctx, std::string_view user_id,
                                                             std::string_view pin) {
  return confined(next_->SignInWithPIN(ctx, user_id, pin), scope_);
}

Result<std::shared_ptr<http::Handler>> WithNetworkDeviceIdentity(std::shared_ptr<http::Handler> handler,
                                                                 const tenant::ID& pharmacy, const Options& options,
                                                                 const networkpairing::Device& device) {
  const Error required = errors::New("httpapi: verified network identity is required");
  const networksetup::Device described{device.ID, device.InstanceID, device.Name};
  // Validate returns an Error that counts as true when something is wrong, so each call here reads
  // as "is invalid". All causes share one message, and the caller can't tell them apart.
  if (!handler || pharmacy.Validate() || pharmacy.IsPlatform() || described.Validate() ||
      !validPairingHex(device.EnrollmentGeneration) || device.RevokedAt) {
    return Fail(required);
  }
  networksetup::Identity identity{pharmacy.String(), device.ID, device.InstanceID, device.EnrollmentGeneration};
  auto logger = options.Logger ? options.Logger : std::optional<log::Logger>(log::Default());
  auto mux = std::make_shared<http::ServeMux>();
  mux->HandleFunc("GET " + std::string(kNetworkIdentityPath),
                  [identity, pharmacy](http::ResponseWriter& w, http::Request&) {
                    // The writer may have no noter, hence the test for null. This route reads no
                    // session, so the device and pharmacy are noted and the first two values stay
                    // empty.
                    if (auto* noter = http::ResponseController::Find<response::ActivityNoter>(&w))
                      noter->NoteActivity("", "", identity.DeviceID, pharmacy);
                    w.Header().Set("Cache-Control", "no-store");
                    response::JSON(w, 200, identity);
                  });
  auto guard = http::MakeHandler([mux](http::ResponseWriter& w, http::Request& r) {
    // Accepts just the plain spelling of the path. "?x=1" fails on RawQuery, a bare "?" on
    // ForceQuery, and "%69dentity" because its escaped form differs from the decoded path. As this
    // precedes the method check, a POST with a query gets 403, not 405.
    if (!r.URL.RawQuery.empty() || r.URL.ForceQuery || !r.URL.RawPath.empty() || !r.URL.Opaque.empty() ||
        r.URL.EscapedPath() != r.URL.Path) {
      return response::Error(w, apperr::New("authz.forbidden"));
    }
    if (!getOrHead(r)) return response::MethodNotAllowed(w, {"GET"});
    mux->ServeHTTP(w, r);
  });
  // Requests for the identity path bypass the API and its middleware, so the route needs these
  // steps of its own.
  std::vector<http::Middleware> steps = {
      recoverPanics(logger),
      requestID,
      securityHeaders,
      logRequests(logger, recordActivity(options.Activity, options.Faults, logger)),
      noteRegisteredActivityRoute(mux, mux),
  };
  auto identityRoute = chain(guard, steps);
  return http::MakeHandler([identityRoute, handler](http::ResponseWriter& w, http::Request& r) {
    // Compares the decoded path, so an escaped spelling of the identity path also goes to the
    // guard and is refused there instead of reaching the API.
    if (r.URL.Path == kNetworkIdentityPath) return identityRoute->ServeHTTP(w, r);
    handler->ServeHTTP(w, r);
  });
}

void RefuseUnpairedNetworkIdentity(http::ResponseWriter& w, http::Request& r) {
  // The transport is judged first: over one that is not allowed even the identity path answers
  // 403, and neither 401 nor 405 is given.
  if (networkSetupTransportAllowed(r) && r.URL.Path == kNetworkIdentityPath) {
    if (getOrHead(r)) return response::Error(w, apperr::New("auth.required"));
    return response::MethodNotAllowed(w, {"GET"});
  }
  response::Error(w, apperr::New("authz.forbidden"));
}

}  // namespace veltrano::httpapi
