/*
 * Assembles the handler that answers a paired workstation's window and routes each request to a
 * local route, the interface's assets or the link to the server. The builder opens the hardware
 * first, then the activity log, trust, assets, updater and mismatch reporter, since the link's
 * callbacks use several of them; the link in turn feeds the follower, the log sharing and the
 * local routes. A request passes the local routes and refusals before it may reach the link, where
 * two semaphores bound the ordinary ones. Link failures are mapped to application errors in one
 * place. Closing runs once and stops the link's users before the link itself.
 */
#include "server/app/desktop/desktop_runtime.h"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/secret.h"
#include "server/app/desktop/client_trust_follower.h"
#include "server/app/desktop/client_updater.h"
#include "server/app/desktop/desktop_continuation.h"
#include "server/app/desktop/desktop_logs.h"
#include "server/app/desktop/server_ca_mismatch.h"
#include "server/app/localdevices/desktop_local_routes.h"
#include "server/app/localdevices/local_weighing.h"
#include "server/app/pairing/pairing_reach.h"
#include "server/app/pairing/pairing_scope.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/bootstrap/bootstrap.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/staticbundle.h"
#include "server/internal/version/version.h"
#include "web/bundle/bundle.h"

namespace veltrano::app {
namespace {

constexpr std::string_view kUpdateStatePath = "/api/v1/client-update/state";

// A path shorter than the prefix is no match: substr clamps the length, so "/api" against "/api/"
// compares "/api" with "/api/" and yields false.
bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The decoded path without repeated slashes, dot segments and a trailing slash.
std::string cleanedPath(std::string_view p) { return path::Clean(p.empty() ? "/" : p); }

// Server routes that only the workstation itself calls, with its device token.
bool deviceOnly(std::string_view p) {
  // A plain text prefix, so everything below a route is covered as well: "/api/v1/scan/captures/7"
  // matches "/api/v1/scan/captures".
  for (std::string_view prefix :
       {"/api/v1/network/hardware", "/api/v1/auth/device-session", "/api/v1/scan/captures", "/api/v1/print/local"})
    if (hasPrefix(p, prefix)) return true;
  return false;
}

// Told by the link when the server refuses this workstation as unpaired: discards the pairing once,
// so that the next start offers a fresh one; a failed discard is tried again at the next refusal.
std::function<void()> revocationRecorder(const Config& cfg, log::Logger logger) {
  // Held through a shared pointer because std::function may be copied: all copies of the callback
  // then share one mutex, one done flag and one key.
  struct Recorder {
    Recorder(std::string d, std::string k, log::Logger l)
        : dir(std::move(d)), key(std::move(k)), logger(std::move(l)) {}
    // Runs when the last copy of the callback is gone, so the key stays usable for a retry until
    // then.
    ~Recorder() { secret::Wipe(key); }
    std::mutex mu;
    bool done = false;
    std::string dir;
    std::string key;
    log::Logger logger;
  };
  // Without a directory or a master key there is no pairing to discard, and the link gets an empty
  // callback.
  if (cfg.BootstrapDirectory().empty() || cfg.Inner().MasterKey.empty()) return {};
  auto r = std::make_shared<Recorder>(cfg.BootstrapDirectory(), cfg.Inner().MasterKey, std::move(logger));
  return [r] {
    // Held across the discard, so of two refusals arriving together the second waits, then finds
    // done set and does nothing.
    std::lock_guard lock(r->mu);
    if (r->done) return;
    if (Error err = discardRevokedPairing(r->dir, r->key)) {
      r->logger.Warn("pairing: the server no longer knows this workstation; its pairing could not be discarded yet",
                     log::Err(err));
      return;
    }
    // Set only after a successful discard; the failure branch returns before it and thus leaves
    // the next refusal free to try again.
    r->done = true;
    r->logger.Warn(
        "pairing: the server no longer knows this workstation; its pairing is discarded, start the program again to "
        "pair it anew");
  };
}

}  // namespace

// Each entry is a factory and builds nothing yet, so a default that the caller replaces is never
// constructed.
desktopRuntimeParts defaultDesktopRuntimeParts() {
  desktopRuntimeParts p;
  p.activity = [](log::Logger logger, std::string_view logDir) {
    return openRuntimeActivity(std::move(logger), logDir);
  };
  p.trust = [](std::string_view pinned, const log::Logger&,
               const Config& cfg) -> Result<std::shared_ptr<desktopTrustFollower>> {
    return newClientTrustFollower(pinned, std::nullopt, cfg);
  };
  p.bundle = [] { return webdist::Bundle(); };
  // The updater logs through the process's default logger.
  p.updater = [](const log::Logger&) { return newClientUpdater(); };
  p.mismatch = [](std::string_view origin) {
    return std::make_shared<serverCAMismatch>(std::string(origin), time::Now, dialTCP);
  };
  // Translates the link's own result type into the runtime's. Release and Err are both carried
  // over whatever the outcome, because the caller must release a failed verification too.
  p.verifyActor = [](networkclient::Handler& link, const Context& ctx) {
    networkclient::Handler::verifiedActor v = link.VerifyLocalActor(ctx);
    const networkclient::LocalActor& a = v.Actor;
    return verifiedDesktopActor{.Actor = {.Principal = a.Principal,
                                          .UserID = a.UserID,
                                          .DeviceID = a.DeviceID,
                                          .Workstation = a.Workstation,
                                          .SessionVersion = a.SessionVersion,
                                          .ExpiresAt = a.ExpiresAt},
                                .Ctx = v.Ctx,
                                .Release = v.Release,
                                .Err = v.Err};
  };
  p.devices = [](const desktopRouteInputs& in) { return desktopDeviceRoutes(in); };
  // Dereferences the hardware pointer, so the inputs must carry one; the builder has refused a
  // null hardware before it gets here.
  p.weighing = [](const desktopRouteInputs& in) {
    return std::make_shared<desktopRoutesOver<httpapi::LocalDeviceHandler>>(httpapi::NewLocalWeighingHandler(
        in.authority, std::make_shared<networkDesktopWeighing>(linkWeighingServer(in.link), *in.hardware)));
  };
  p.printing = [](const desktopRouteInputs& in) { return desktopPrintRoutes(in); };
  p.logs = [](std::string_view logDir,
              std::shared_ptr<networkclient::Handler> link) -> std::shared_ptr<desktopLogSharing> {
    // No link means no log sharing; the runtime therefore tests its pointer before starting or
    // closing it.
    if (!link) return nullptr;
    return newDesktopLogs(logDir, [link](const Context& ctx, const std::vector<logshipping::Line>& lines) {
      return link->ShareLogs(ctx, lines);
    });
  };
  p.confirmation = [](std::shared_ptr<desktopCAMismatch> mismatch, std::shared_ptr<desktopTrustFollower> follower) {
    return serverCAConfirmHandler(std::move(mismatch), std::move(follower));
  };
  p.status = [](networkDesktopHandler& runtime) { return desktopStatusRoute(runtime); };
  return p;
}

Error networkDesktopFault(const Context& ctx, const Error& err, desktopCAMismatch* reporter, std::int64_t limit) {
  // Certificate failures come first, as they have errors of their own. Without a reporter they
  // fall through to the checks below and end as a timeout or as unavailable.
  if (reporter != nullptr && errors::Is(err, networkclient::kErrUntrustedCertificate)) return reporter->fault(ctx, err);
  if (reporter != nullptr && errors::Is(err, networkclient::kErrExpiredCertificate)) return reporter->expired(err);
  // The limit travels as a parameter of the error: with a limit of 1048576 the interface receives
  // limit = 1048576 and can name it.
  if (errors::Is(err, transport::kErrAnswerTooLarge)) {
    return apperr::New("network.response_too_large")
        .WithParams(apperr::MustParams({{"limit", static_cast<std::int64_t>(limit)}}))
        .Wrap(err);
  }
  // Tested before the general case, which would otherwise report a timeout as unavailable.
  if (networkclient::TimedOut(err)) return apperr::New("internal.timeout").Wrap(err);
  return apperr::New("internal.unavailable").Wrap(err);
}

void networkDesktopError(http::ResponseWriter& w, const Error& err, std::int64_t limit) {
  // A background context is enough here, since the context is used only by the reporter and none
  // is given.
  response::Error(w, networkDesktopFault(Context::Background(), err, nullptr, limit));
}

desktopLocalAuthority networkLocalAuthority(std::shared_ptr<networkclient::Handler> link, desktopActorVerifier verify,
                                            std::shared_ptr<desktopCAMismatch> mismatch) {
  // The returned function owns its link, verifier and reporter, so it may outlive the call that
  // made it.
  return [link = std::move(link), verify = std::move(verify),
          mismatch = std::move(mismatch)](const Context& ctx) -> localAuthorization {
    verifiedDesktopActor v = verify(*link, ctx);
    // Context and release are handed over before the error is looked at, so that a refused request
    // can still be released.
    localAuthorization out{.Ctx = v.Ctx, .Release = v.Release};
    if (const Error& err = v.Err) {
      // Known refusals are translated first: an ended session asks for a new sign-in, a version
      // conflict for an update, an unknown role is forbidden. An error that is already an
      // application error passes unchanged, and the rest counts as a failure of the link.
      if (errors::Is(err, networkclient::kErrLocalSessionEnded)) {
        out.Err = apperr::New("auth.required");
      } else if (errors::Is(err, kErrActorServerVersion)) {
        out.Err = apperr::New("client.update_required").Wrap(err);
      } else if (errors::Is(err, kErrActorUnknownRole)) {
        out.Err = apperr::Forbidden("authz.forbidden").Wrap(err);
      } else if (dynamic_cast<const apperr::Error*>(err.node()) != nullptr) {
        out.Err = err;
      } else {
        // The reporter is passed so that a certificate failure during the check shows as such; the
        // limit is 0 because no forwarded response is involved.
        out.Err = networkDesktopFault(ctx, err, mismatch.get(), 0);
      }
      return out;
    }
    const desktopLocalActor& a = v.Actor;
    // Reached only without an error; a refusal leaves the session and the station at their
    // defaults.
    out.Session.Subject = a.UserID;
    out.Session.Scope = a.Principal.Scope;
    out.Session.Tenant = a.Principal.Tenant;
    out.Session.Role = a.Principal.Role;
    out.Session.Version = a.SessionVersion;
    out.Session.ExpiresAt = a.ExpiresAt;
    out.Station = a.Workstation;
    return out;
  };
}

Result<std::size_t> trustAnnouncements::Write(std::string_view data) {
  // The quotes belong to the search: a chunk with "topic":"trust" nudges the follower, one with
  // "trusted" does not. The nudge does not block, so the stream is not held up, and the data goes
  // on unchanged.
  if (trust_ && data.find("\"trust\"") != std::string_view::npos) trust_->announced();
  return w_.Write(data);
}

Result<std::shared_ptr<http::Handler>> newNetworkDesktopHandlerWithParts(const desktopRuntimeParts& given,
                                                                         networkHardwareFactory factory,
                                                                         log::Logger logger, const Config& cfg) {
  const std::shared_ptr<const NetworkConnection> network = cfg.Network();
  if (!network) return Fail(MakeError<NetworkRuntimeError>());
  desktopRuntimeParts parts = defaultDesktopRuntimeParts();
  // An empty std::function tests false and leaves the default in place, so a caller can replace a
  // single part and keep the others.
  auto take = [](auto& into, const auto& from) {
    if (from) into = from;
  };
  take(parts.activity, given.activity);
  take(parts.trust, given.trust);
  take(parts.bundle, given.bundle);
  take(parts.updater, given.updater);
  take(parts.mismatch, given.mismatch);
  take(parts.verifyActor, given.verifyActor);
  take(parts.devices, given.devices);
  take(parts.weighing, given.weighing);
  take(parts.printing, given.printing);
  take(parts.logs, given.logs);
  take(parts.confirmation, given.confirmation);
  take(parts.status, given.status);
  const bootstrap::ServerConnection& server = network->server;
  const std::int64_t limit = network->responseLimit;

  // Opened before the handler exists, so the two failures below have nothing to close.
  auto opened = factory ? factory(cfg) : defaultNetworkLocalHardware(cfg);
  if (!opened) return Fail(opened.error());
  // A factory may succeed with a null pointer; refusing that here lets the code below use the
  // hardware without a test.
  if (!*opened) return Fail(bootstrap::kErrProfile);

  // The constructor is private and open to this friend function, which std::make_shared could not
  // call.
  std::shared_ptr<networkDesktopHandler> h(new networkDesktopHandler());
  h->hardware_ = std::move(*opened);
  h->activity_ = parts.activity(logger, cfg.LogDir());
  // For failures up to the creation of the link. It closes what is open by then and uses up the
  // once flag, so the destructor's Close does not close the hardware and the activity log a second
  // time.
  auto fail = [&h](const Error& err) -> Result<std::shared_ptr<http::Handler>> {
    (void)h->hardware_->Close();
    if (h->activity_) (void)h->activity_->Close();
    // Nothing else was started: the handler's own close has nothing left to do.
    std::call_once(h->closeOnce_, [] {});
    return Fail(err);
  };

  std::shared_ptr<const http::CertPool> pool;
  // Without a pinned CA both the pool and the follower stay null, and the later uses of the
  // follower test for that.
  if (!server.CACertificate.empty()) {
    auto trust = parts.trust(server.CACertificate.View(), logger, cfg);
    if (!trust) return fail(trust.error());
    h->trust_ = std::move(*trust);
    auto taken = h->trust_->Pool();
    // A missing pool ends the start, so the link is not built without the CA that the pairing
    // pinned.
    if (!taken || !*taken) return fail(bootstrap::kErrProfile);
    pool = std::move(*taken);
  }

  auto assets = httpapi::DesktopStaticHandler(parts.bundle());
  if (!assets) return fail(assets.error());
  h->assets_ = std::move(*assets);
  h->updater_ = parts.updater(logger);
  h->mismatch_ = parts.mismatch(server.Origin);

  // Weak, because the updater is given the link further down: a strong pointer in the link's
  // callback could keep the two alive through each other.
  std::weak_ptr<desktopUpdater> updater = h->updater_;
  auto link = networkclient::New(networkclient::Options{
      .ClientVersion = version::Current().Version,
      .Demo = server.Demo,
      .HardwareDocumentBytes = kDesktopHardwareDocumentBytes,
      .ServerURL = server.Origin,
      .MaxResponseBytes = limit,
      .ErrorHandler =
          [mismatch = h->mismatch_, limit](http::ResponseWriter& w, http::Request& r, const Error& err) {
            response::Error(w, networkDesktopFault(r.Context(), err, mismatch.get(), limit));
          },
      .RootCAs = pool,
      .Credentials = [network](const Context&) -> Result<std::string> {
        // The lambda holds the network connection itself, so the token it copies out is still
        // there after this function has returned.
        return std::string(network->server.DeviceToken.View());
      },
      .UpdateRequired =
          [updater](std::string serverVersion) {
            if (auto u = updater.lock()) u->Required(std::move(serverVersion));
          },
      .Unpaired = revocationRecorder(cfg, logger),
  });
  if (!link) return fail(link.error());
  h->api_ = std::move(*link);

  // The link needs the pool and the updater to be built, so they learn of it only now. The
  // follower gets its source before its check task starts, as the task could otherwise run without
  // one.
  h->updater_->useSource(h->api_);
  if (h->trust_) {
    h->trust_->useSource(h->api_);
    h->trust_->start();
  }
  const bool demo = server.Demo;
  // The hardware is a borrowed pointer that the handler owns, so the routes built from these
  // inputs must not use it beyond the handler's life.
  const desktopRouteInputs inputs{
      .link = h->api_,
      .hardware = h->hardware_.get(),
      .authority = networkLocalAuthority(h->api_, parts.verifyActor, h->mismatch_),
      .demonstrationMode = [demo] { return demo; },
      .activity = h->activity_,
  };
  h->devices_ = parts.devices(inputs);
  h->weighing_ = parts.weighing(inputs);
  h->printing_ = parts.printing(inputs);
  h->confirmation_ = parts.confirmation(h->mismatch_, h->trust_);
  h->logs_ = parts.logs(cfg.LogDir(), h->api_);
  if (h->logs_) h->logs_->start();
  // Built last, when the other parts of the handler are in place. It gets a plain reference, since
  // the handler owns this route and a shared pointer back would form a cycle.
  h->status_ = parts.status(*h);
  return std::shared_ptr<http::Handler>(h);
}

Result<std::shared_ptr<http::Handler>> newNetworkDesktopHandlerWithHardware(networkHardwareFactory factory,
                                                                            log::Logger logger, const Config& cfg) {
  // Empty parts select the default for every builder.
  return newNetworkDesktopHandlerWithParts(desktopRuntimeParts{}, std::move(factory), std::move(logger), cfg);
}

Result<std::shared_ptr<http::Handler>> DesktopHandler(const Options& options) {
  if (!options.Config.Network()) return Fail(MakeError<NetworkRuntimeError>());
  return newNetworkDesktopHandlerWithHardware(options.networkHardware, options.Logger.value_or(log::Default()),
                                              options.Config);
}

// Covers an owner that did not call Close; after an explicit Close this does nothing, and the
// result is dropped because a destructor cannot return it.
networkDesktopHandler::~networkDesktopHandler() { (void)Close(); }

void networkDesktopHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The refusals below compare the cleaned path, so another spelling does not slip past them:
  // "/api/v1//scan/./captures/" becomes "/api/v1/scan/captures".
  const std::string p = cleanedPath(r.URL.Path);
  if (status_->Handles(r)) return status_->ServeHTTP(w, r);
  if (deviceOnly(p)) return response::Error(w, apperr::Forbidden("authz.forbidden"));
  // Must stand before the prefix refusal below, which also matches this path and would answer it
  // as forbidden.
  if (p == kUpdateStatePath) return updater_->ServeHTTP(w, r);
  if (p == kServerCAConfirmPath) return confirmation_->ServeHTTP(w, r);
  if (hasPrefix(p, "/api/v1/client-update/") || hasPrefix(p, "/api/v1/client-trust"))
    return response::Error(w, apperr::Forbidden("authz.forbidden"));
  // The first set that claims the request answers it, so a route claimed by two sets belongs to
  // the earlier one.
  if (devices_->Handles(r)) return devices_->ServeHTTP(w, r);
  if (weighing_->Handles(r)) return weighing_->ServeHTTP(w, r);
  if (printing_->Handles(r)) return printing_->ServeHTTP(w, r);
  // The path as the window sent it: whatever it names below /api goes to the server, which refuses
  // what it does not know, never to the interface's document fallback.
  const std::string& raw = r.URL.Path;
  // The slash matters: "/apiary" is an asset, while "/api" and "/api/unknown" go on to the server.
  if (raw != "/api" && !hasPrefix(raw, "/api/")) return assets_->ServeHTTP(w, r);
  // A change stream bypasses the slots: forward holds a slot until the answer ends, so one long
  // stream would take half of the two for as long as it is open.
  if (networkclient::IsRelayedChangeStream(r.Context())) {
    if (!trust_) return api_->ServeHTTP(w, r);
    trustAnnouncements announcing(w, trust_);
    return api_->ServeHTTP(announcing, r);
  }
  forward(w, r);
}

void networkDesktopHandler::forward(http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.Context();
  // Optional, because a request without the background header takes no background slot; when set,
  // it is held until this function returns.
  std::optional<sync::SemaphoreGuard> background;
  if (!r.Header.Get(kBackgroundHeader).empty()) {
    // The wait is bound to the request's context, and a failure is answered without taking a
    // request slot.
    if (Error err = background_.Acquire(ctx)) return networkDesktopError(w, err, 0);
    background.emplace(background_, 1);
  }
  // Taken after the background slot on purpose. With two background requests and one of the
  // user's, the second background request waits above without a request slot, so the user's
  // request gets the second one. In the reverse order both background requests would hold a slot
  // and block the user's.
  if (Error err = requests_.Acquire(ctx)) return networkDesktopError(w, err, 0);
  const sync::SemaphoreGuard slot(requests_, 1);
  api_->ServeHTTP(w, r);
}

Error networkDesktopHandler::Close() {
  // Concurrent callers wait here until the first has finished, so the stored result is complete
  // when they read it.
  std::call_once(closeOnce_, [this] {
    // The follower and the log sharing work through the link, and their close waits for their
    // tasks to end; closing the link first would pull it away from a running task.
    if (trust_) trust_->close();
    if (logs_) logs_->close();
    if (api_) api_->Close();
    // Both are closed even if the first fails, and the two results are joined. The null tests
    // serve a handler that was not fully built.
    const Error hardware = hardware_ ? hardware_->Close() : Error();
    const Error activity = activity_ ? activity_->Close() : Error();
    closeErr_ = errors::Join({hardware, activity});
  });
  return closeErr_;
}

}  // namespace veltrano::app
