/*
 * Serves the setup pages and setup API of an installation that is not yet active, for the desktop
 * or the server kind. A request outside the API goes to the static assets and a network route to
 * the pairing code. For the other routes the body is decoded, the mutex taken, the sealed runtime
 * state inspected, and the step run that this state allows. Routes that change the state also hold
 * the bootstrap lock, taken before the inspection. The key and private keys that an inspection
 * reads are wiped when the request ends. Once the state is active, a state request can start the
 * finished installation and be answered by its handler.
 */
#include "server/app/installation/native_install.h"

#include <array>
#include <utility>

#include "base/secret.h"
#include "base/text.h"
#include "server/app/installation/native_activation.h"
#include "server/app/native/native_lock.h"
#include "server/internal/bootstrap/activation.h"
#include "server/internal/bootstrap/discard.h"
#include "server/internal/bootstrap/pairing.h"
#include "server/internal/httpapi/origin/origin.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/httpapi/staticbundle.h"
#include "server/internal/keyvault/keyvault.h"
#include "web/bundle/bundle.h"

namespace veltrano::app {
namespace {

// Names as they follow the network prefix. "check" and "trust" are answered by the connection-file
// check, the other five by the network controller.
constexpr std::array<std::string_view, 7> kNetworkRoutes = {"begin", "check",  "trust", "prepare",
                                                            "poll",  "redeem", "renew"};

// One of the seven pairing routes.
bool isNetworkRoute(std::string_view path) {
  // The path must begin with the prefix, which serveHTTP has checked; substr throws on a shorter
  // one. The rest is compared whole, so "begin/" does not match.
  const std::string_view rest = path.substr(kInstallNetworkPrefix.size());
  for (std::string_view name : kNetworkRoutes) {
    if (rest == name) return true;
  }
  return false;
}

// A missing key and one holding only blanks both come back as an empty string, so callers need a
// single test.
std::string trimmedKey(const config::Lookup& lookup, const char* key) {
  return std::string(text::TrimSpace(config::Ask(lookup, key).value_or("")));
}

enum class route { state, databases, database, server, resume, recoveryKey, recover };

// Matches whole paths only. An API path without a match is answered with "setup.incomplete", as
// the real API is not running yet.
std::optional<route> routeOf(std::string_view path) {
  if (path == kSetupStatePath) return route::state;
  if (path == kSetupDatabasesPath) return route::databases;
  if (path == kSetupDatabasePath) return route::database;
  if (path == kInstallServerPath) return route::server;
  if (path == kInstallResumePath) return route::resume;
  if (path == kInstallRecoveryKeyPath) return route::recoveryKey;
  if (path == kInstallRecoverPath) return route::recover;
  return std::nullopt;
}

// Routes that need the bootstrap lock. A new route that writes the runtime state belongs here, or
// it would act on a state another process may be changing.
bool changesState(route r) { return r == route::server || r == route::resume || r == route::recover; }

void answer(http::ResponseWriter& w, std::string code, const Error& cause = {}) {
  apperr::Error e = apperr::New(std::move(code));
  response::Error(w, cause ? veltrano::Error(e.Wrap(cause)) : veltrano::Error(e));
}

// Carries no result beyond the flag: a finished step takes effect after a restart.
struct restartAnswer {
  bool restartRequired = true;
  static void JsonFields(json::Fields<restartAnswer>& f) {
    f.Field("restartRequired", &restartAnswer::restartRequired);
  }
};

struct fingerprintAnswer {
  std::string fingerprint;
  static void JsonFields(json::Fields<fingerprintAnswer>& f) {
    f.Field("fingerprint", &fingerprintAnswer::fingerprint);
  }
};

// A step's failure as it comes when it is an API error, else "internal.unavailable" with it as the cause.
void answerStep(http::ResponseWriter& w, const Error& err) {
  if (apperr::From(err)) return response::Error(w, err);
  answer(w, "internal.unavailable", err);
}

void answerRestart(http::ResponseWriter& w, const Error& err) {
  if (err) return answerStep(w, err);
  response::JSON(w, 200, restartAnswer{});
}

// The bodies of the routes, decoded before any lock is taken.
struct decodedBodies {
  // Only the member belonging to the matched route is filled; the others keep their defaults.
  nativeDatabaseCredentials credentials;
  nativeDatabaseProbeRequest probe;
  nativeServerRequest server;
  nativeEmptyRequest empty;
  nativeRecoveryKeyRequest recoveryKey;
  nativeServerRecoveryRequest recover;
};

// On false the response has already been written, so the caller returns without answering again.
bool decode(http::ResponseWriter& w, http::Request& r, route which, decodedBodies& b) {
  switch (which) {
    case route::state: return true;
    case route::databases: return response::DecodeJSON(w, r, b.credentials);
    case route::database: return response::DecodeJSON(w, r, b.probe);
    case route::server: return response::DecodeJSON(w, r, b.server);
    case route::resume: return response::DecodeJSON(w, r, b.empty);
    case route::recoveryKey: return response::DecodeJSON(w, r, b.recoveryKey);
    case route::recover: return response::DecodeJSON(w, r, b.recover);
  }
  return false;
}

}  // namespace

// ---- inspection ----

void clearNativeServerProfile(std::optional<bootstrap::Profile>& profile) {
  // Clears the two private keys and leaves the rest of the profile, such as its role, readable.
  if (!profile || !profile->Listener) return;
  profile->Listener->PrivateKeyPEM.Clear();
  profile->Listener->CAPrivateKeyPEM.Clear();
}

void nativeInstallationInspection::wipe() {
  clearNativeServerProfile(profile);
  secret::Wipe(key);
}

// A lock held by a running instance becomes "resource.locked"; any other failure counts as a
// storage problem. The original error stays wrapped inside.
apperr::Error nativeBootstrapFault(const Error& err) {
  apperr::Error code =
      apperr::New(errors::Is(err, kErrAlreadyRunning) ? "resource.locked" : "setup.storage_unavailable");
  return code.Wrap(err);
}

// Loads the settings afresh on each call, so a change on disk is seen by the next request.
Result<nativeInstallationInspection> nativeInstallationHandler::inspect() {
  auto settings = load(kind);
  if (!settings) return Fail(settings.error());
  if (!settings->personal || !settings->lookup || !open) return Fail(kErrPersonalInstallation);
  return inspectFrom(settings->lookup);
}

// Takes the lookup as an argument so that a caller holding the bootstrap lock inspects the same
// settings the lock was taken for, instead of loading them a second time.
Result<nativeInstallationInspection> nativeInstallationHandler::inspectFrom(const config::Lookup& lookup) {
  const std::string dir = trimmedKey(lookup, "VELTRANO_BOOTSTRAP_DIR");
  if (dir.empty()) return Fail(kErrPersonalInstallation);
  auto key = readConfiguredOSKey(lookup, open);
  if (!key) return Fail(key.error());
  nativeInstallationInspection in;
  in.key = std::move(*key);
  // Moving from a value need not erase its bytes, so the source is wiped as well.
  secret::Wipe(*key);
  auto activation = inspectActivatedRuntime(lookup, in.key, dir);
  if (!activation) return Fail(activation.error());  // in wipes its key copy
  in.lookup = lookup;
  in.open = open;
  in.state = activation->State;
  in.profile = std::move(activation->Profile);
  // A moved-from optional still holds its value, so the profile left behind is cleared of private
  // keys too.
  clearNativeServerProfile(activation->Profile);
  return in;
}

// Turns an inspection into what the setup pages may offer. A server awaiting choice gets "server";
// one already prepared with the server role gets "resume" instead; a desktop gets "network" while
// choosing or pairing, provided it has a controller.
Result<nativeInstallationState> nativeInstallationHandler::stateRecord(const nativeInstallationInspection& in) {
  nativeInstallationState s;
  s.installationRole = kind;
  const bool choice = in.state == bootstrap::kStateAwaitingChoice;
  const bool pairing = in.state == bootstrap::kStateAwaitingPairing;
  const bool prepared = in.state == bootstrap::kStateAwaitingActivation;
  if (kind == "desktop" && network && (choice || pairing)) s.installationCapabilities["network"] = true;
  if (kind == "server" && server.available()) {
    if (choice) s.installationCapabilities["server"] = true;
    if (prepared && in.profile && in.profile->Role == bootstrap::kRoleServer)
      s.installationCapabilities["resume"] = true;
  }
  s.installationPairingPending = pairing;
  s.installationPrepared = prepared;
  s.restartRequired = in.state == bootstrap::kStateActive;
  if (kind == "desktop" && choice) {
    auto revoked = bootstrap::PairingRevoked(trimmedKey(in.lookup, "VELTRANO_BOOTSTRAP_DIR"), in.key);
    // An unreadable marker only costs the reason, never the installation pages.
    s.installationRevoked = revoked && *revoked;
  }
  if (pairing) {
    auto pending = bootstrap::LoadPairingPending(trimmedKey(in.lookup, "VELTRANO_BOOTSTRAP_DIR"), in.key);
    // A missing pending record is tolerated and leaves the demo flag at its default. Other read
    // failures fail the whole state request.
    if (pending) {
      s.installationDemo = pending->Demo();
    } else if (!errors::Is(pending.error(), keyvault::kErrKeyMissing)) {
      return Fail(pending.error());
    }
  }
  // The defaults are worked out only when the server choice is on offer. Without a networkDefaults
  // step, a fixed listen address and an empty second value are used.
  if (s.installationCapabilities.contains("server")) {
    s.installationServerDefaults =
        steps.networkDefaults ? steps.networkDefaults(server) : nativeServerDefaults{"0.0.0.0:17483", ""};
  }
  return s;
}

// ---- dispatch ----

void nativeInstallationHandler::serveHTTP(http::ResponseWriter& w, http::Request& r, const NativeActivation& activate) {
  const std::string& path = r.URL.Path;
  // Both tests are needed: "/api" alone belongs to the API, while a path like "/apix" is an asset.
  if (path != "/api" && !path.starts_with("/api/")) return assets->ServeHTTP(w, r);
  // Network routes leave here, before the mutex and the inspection, so they are not serialised
  // with the routes below.
  if (path.starts_with(kInstallNetworkPrefix)) return serveNativeNetwork(w, r);
  const auto which = routeOf(path);
  if (!which) return answer(w, "setup.incomplete");
  if (!response::Allow(w, r, {*which == route::state ? "GET" : "POST"})) return;
  decodedBodies bodies;
  if (!decode(w, r, *which, bodies)) return;

  // Released in the opposite order: the inspection's secrets, the bootstrap lock, the mutex.
  std::lock_guard serialised(mu);
  std::unique_ptr<instanceLock> bootstrapLock;
  // A placeholder error, replaced in both branches below.
  Result<nativeInstallationInspection> inspected = Fail(kErrPersonalInstallation);
  if (changesState(*which)) {
    auto settings = load(kind);
    if (!settings) return answer(w, "internal.unavailable", settings.error());
    if (!settings->personal || !settings->lookup) return answer(w, "internal.unavailable", kErrPersonalInstallation);
    // The lock comes before the inspection, so the state the step relies on cannot be changed in
    // between by another holder of the lock. Inspecting first could let two processes both see the
    // choice as open.
    auto locked = takeNativeBootstrapLock(settings->lookup);
    if (!locked) return response::Error(w, nativeBootstrapFault(locked.error()));
    bootstrapLock = std::move(*locked);
    inspected = inspectFrom(settings->lookup);
  } else {
    // Reading routes do without the bootstrap lock and so are not refused while another instance
    // holds it.
    inspected = inspect();
  }
  if (!inspected) return answer(w, "internal.unavailable", inspected.error());
  nativeInstallationInspection& in = *inspected;
  // Wipes on each return from here on, including early ones. It is declared after the inspection
  // and therefore runs before that is destroyed. Steps get the inspection by reference and must
  // not keep it beyond the call.
  struct wipeAtEnd {
    nativeInstallationHandler& h;
    nativeInstallationInspection& in;
    ~wipeAtEnd() {
      in.wipe();
      if (h.wipedForTest) h.wipedForTest(in.key, nullptr);
    }
  } wiper{*this, in};
  const bool forServer = kind == "server";
  const bool choice = in.state == bootstrap::kStateAwaitingChoice;
  const bool available = forServer && server.available();

  if (*which == route::state) {
    // Without an activate callback an active state falls through to the plain record, which then
    // reports that a restart is required.
    if (in.state == bootstrap::kStateActive && activate && r.Method == "GET") {
      return continueNativeInstallationState(w, r, in, activate);
    }
    auto record = stateRecord(in);
    if (!record) return answer(w, "internal.unavailable", record.error());
    return response::JSON(w, 200, *record);
  }
  // Past this point the installation is unfinished, so the steps below cannot run over an active
  // one.
  if (in.state == bootstrap::kStateActive) return answer(w, "setup.already_completed");
  switch (*which) {
    // The two database routes receive the kind and state and are not filtered here, unlike the
    // cases below, which test them first.
    case route::databases: return serveNativeDatabases(w, r, server, kind, in.state, bodies.credentials);
    case route::database: return serveNativeDatabaseProbe(w, r, server, kind, in.state, in.key, bodies.probe);
    case route::recoveryKey: {
      // Breaking out of the switch leads to the shared "request.invalid_parameter" answer at the
      // end: the route exists but does not fit this kind or state. A missing step is reported as
      // unavailable instead.
      if (!forServer || !choice) break;
      if (!steps.fingerprint) return answer(w, "internal.unavailable");
      auto fingerprint = steps.fingerprint(bodies.recoveryKey.recoveryKey);
      // The recovery key is wiped as soon as the step returns, before its result is looked at, so
      // failure and success both leave it cleared.
      secret::Wipe(bodies.recoveryKey.recoveryKey);
      if (!fingerprint) return answerStep(w, fingerprint.error());
      // Keeps the fingerprint out of browser and proxy caches.
      w.Header().Set("Cache-Control", "no-store");
      return response::JSON(w, 200, fingerprintAnswer{*fingerprint});
    }
    case route::recover: {
      if (!available || !choice) break;
      if (!steps.recover) return answer(w, "internal.unavailable");
      Error err = steps.recover(r.Context(), server, in, bodies.recover);
      secret::Wipe(bodies.recover.recoveryKey);
      return answerRestart(w, err);
    }
    case route::server: {
      if (!available || !choice) break;
      if (!steps.activate) return answer(w, "internal.unavailable");
      // The same step also serves resume. A request pointer means a new setup with the submitted
      // choices; null means carrying on with the profile already prepared.
      Error err = steps.activate(r.Context(), server, in, &bodies.server);
      secret::Wipe(bodies.server.recoveryKey);
      return answerRestart(w, err);
    }
    case route::resume: {
      // The role is tested as well as the state, so that a profile prepared for another role is
      // not resumed as a server.
      const bool prepared =
          in.state == bootstrap::kStateAwaitingActivation && in.profile && in.profile->Role == bootstrap::kRoleServer;
      if (!available || !prepared) break;
      if (!steps.activate) return answer(w, "internal.unavailable");
      return answerRestart(w, steps.activate(r.Context(), server, in, nullptr));
    }
    // Answered before the switch; listed so that the enum is covered.
    case route::state: break;
  }
  answer(w, "request.invalid_parameter");
}

// Starts the finished installation inside the running process and lets its handler answer the very
// request that asked for the state. The client then sees the real server's reply without a
// restart.
void nativeInstallationHandler::continueNativeInstallationState(http::ResponseWriter& w, http::Request& r,
                                                                nativeInstallationInspection& in,
                                                                const NativeActivation& activate) {
  const std::string provider = trimmedKey(in.lookup, "VELTRANO_KEY_PROVIDER");
  // Nothing is started when the profile's role differs from this kind, the request has already
  // been cancelled, or the key does not come from the "os" provider.
  if (!in.profile || in.profile->Role != kind || r.Method != "GET" || r.Context().Err() || provider != "os") {
    return answer(w, "internal.unavailable", errors::New("app: the finished installation cannot start here"));
  }
  auto built = configFromRuntimeProfile(in.lookup, in.key, *in.profile);
  if (!built) return answer(w, "internal.unavailable", built.error());
  Config config = withPersonalInstallation(std::move(*built));
  auto handler = activate(config);
  if (handler && *handler) return (*handler)->ServeHTTP(w, r);
  // Reached when activation failed or gave no handler. The configuration's secrets are wiped here
  // because no server has taken it into use; on success they are left alone.
  wipeConfigSecrets(config);
  if (wipedForTest) wipedForTest(in.key, &config);
  answer(w, "internal.unavailable", handler ? errors::New("app: the started server has no handler") : handler.error());
}

void nativeInstallationHandler::serveNativeNetwork(http::ResponseWriter& w, http::Request& r) {
  // The method is checked first, so a request other than POST gets the same refusal whatever the
  // kind or route name.
  if (!response::Allow(w, r, {"POST"})) return;
  if (kind != "desktop" || !network || !isNetworkRoute(r.URL.Path)) return answer(w, "request.invalid_parameter");
  const std::string_view name = std::string_view(r.URL.Path).substr(kInstallNetworkPrefix.size());
  if (name == "check" || name == "trust") return serveServerConnectionCheck(w, r);
  network->ServeHTTP(w, r);
}

// ---- construction ----

nativeInstallationContinuation::nativeInstallationContinuation(std::shared_ptr<nativeInstallationHandler> installation)
    : installation_(std::move(installation)), guarded_(origin::Guard(std::nullopt)(installation_)) {}

void nativeInstallationContinuation::serveNativeSetupState(http::ResponseWriter& w, http::Request& r,
                                                           const NativeActivation& activate) {
  // The inner handler holds activate by reference and is built and used within this one call.
  // Storing it would leave the reference dangling.
  auto inner = http::MakeHandler(
      [this, &activate](http::ResponseWriter& iw, http::Request& ir) { installation_->serveHTTP(iw, ir, activate); });
  origin::Guard(std::nullopt)(inner)->ServeHTTP(w, r);
}

std::shared_ptr<nativeInstallationContinuation> wrapNativeInstallationContinuation(
    std::shared_ptr<nativeInstallationHandler> handler) {
  return std::make_shared<nativeInstallationContinuation>(std::move(handler));
}

Result<std::shared_ptr<nativeInstallationContinuation>> newNativeInstallationHandlerWithNetwork(
    std::string_view kind, InstalledSettingsLoader load, OpenVault open, std::shared_ptr<http::Handler> assets,
    std::shared_ptr<nativeNetworkController> controller, nativeServerSetup setup, nativeInstallationSteps steps) {
  // An empty vault opener is not tested here, but the trial inspection below refuses it.
  if (!assets || !load || (kind != "desktop" && kind != "server")) return Fail(kErrPersonalInstallation);
  auto h = std::make_shared<nativeInstallationHandler>();
  h->kind = std::string(kind);
  h->load = std::move(load);
  h->open = std::move(open);
  h->assets = std::move(assets);
  h->server = std::move(setup);
  h->network = std::move(controller);
  h->steps = std::move(steps);
  {
    // A trial inspection makes construction fail early when the settings or key cannot be read, or
    // when setup is already complete. The inner scope ends it before the handler is handed out, so
    // its key is not kept.
    auto inspected = h->inspect();
    if (!inspected) return Fail(inspected.error());
    if (inspected->state == bootstrap::kStateActive) return Fail(apperr::New("setup.already_completed"));
  }
  return wrapNativeInstallationContinuation(std::move(h));
}

nativeInstallationSteps defaultNativeInstallationSteps() {
  nativeInstallationSteps steps;
  steps.activate = activateNativeServer;
  steps.recover = recoverNativeServer;
  steps.fingerprint = nativeRecoveryKeyFingerprint;
  steps.networkDefaults = nativeNetworkDefaults;
  return steps;
}

Result<std::shared_ptr<nativeInstallationContinuation>> nativeSetupHandlerWith(std::string_view kind,
                                                                               InstalledSettingsLoader load,
                                                                               OpenVault open,
                                                                               std::shared_ptr<http::Handler> assets) {
  // The controller is given load and open before they are moved into the handler below; the order
  // matters, as they would be empty afterwards.
  auto controller = defaultNativeNetworkController(kind, load, open);
  if (!controller) return Fail(controller.error());
  nativeServerSetup setup = defaultNativeServerSetup();
  setup.interfaces = discoverNativeServerInterfaces;
  return newNativeInstallationHandlerWithNetwork(kind, std::move(load), std::move(open), std::move(assets),
                                                 std::move(*controller), std::move(setup),
                                                 defaultNativeInstallationSteps());
}

Result<std::shared_ptr<nativeInstallationContinuation>> nativeSetupHandler(std::string_view kind) {
  auto assets = httpapi::DesktopStaticHandler(webdist::Bundle());
  if (!assets) return Fail(assets.error());
  return nativeSetupHandlerWith(
      kind, [](std::string_view k) { return loadInstalledSettings(k); }, DefaultOpenVault(), std::move(*assets));
}

Result<std::shared_ptr<nativeInstallationContinuation>> NativeServerSetupHandler() {
  return nativeSetupHandler("server");
}

}  // namespace veltrano::app
