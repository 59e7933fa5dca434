/*
 * Routes workstation requests to the pairing handler, to a cached gate or to a refusal, and
 * decides how long that gate may still be used. A request passes through ready, which first tries
 * validated, a cheap look at the change feed, and falls back to revalidate, which runs load on a
 * detached thread shared by concurrent callers. On success load ends in accept, which moves the
 * cursor and clears dirty_; refuse can set dirty_, which sends later requests back to revalidate.
 * State shared by these threads is guarded by state_, which is released before the binding or the
 * feed is read.
 */
#include "server/app/workstations/network_runtime.h"

#include <algorithm>
#include <array>
#include <thread>

#include "base/defer.h"
#include "base/rand.h"
#include "base/sync/sync.h"
#include "server/app/accounts/account_registry.h"
#include "server/app/native/native_server.h"
#include "server/app/updates/update_service.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/httpapi/networkdevice.h"
#include "server/internal/httpapi/response/response.h"
#include "server/internal/integrations/release/approvers.h"
#include "server/internal/networkenrollment/networkenrollment.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/repository/stations/stations.h"
#include "server/internal/setup/record_repository.h"

namespace veltrano::app {
namespace {

// Matched as whole strings, so a trailing slash makes a path an ordinary request that needs the
// gate. The identity path is kept apart because it goes to the gate too and has a refusal of its
// own before approval.
constexpr std::array<std::string_view, 4> kPairingPaths = {
    "/api/v1/network-setup/time", "/api/v1/network-setup/prepare", "/api/v1/network-setup/poll",
    "/api/v1/network-setup/redeem"};
constexpr std::string_view kIdentityPath = "/api/v1/network-setup/identity";

bool pairingPath(std::string_view path) {
  return std::find(kPairingPaths.begin(), kPairingPaths.end(), path) != kPairingPaths.end();
}

// Tells an ended context from a real answer about the binding. refuse relies on this so that a
// slow load does not mark a good gate dirty.
bool contextEnded(const Error& err) { return errors::Is(err, kCanceled) || errors::Is(err, kDeadlineExceeded); }

// The pairing registry as the gate looks devices up.
class registryDevices final : public networkserver::Devices {
 public:
  explicit registryDevices(std::shared_ptr<networkpairing::Registry> registry) : registry_(std::move(registry)) {}
  Result<networkpairing::Device> Authenticate(const Context& ctx, const tenant::ID& tenant,
                                              std::string_view token) override {
    return registry_->Authenticate(ctx, tenant, token);
  }

 private:
  std::shared_ptr<networkpairing::Registry> registry_;
};

// The presence registry as the gate admits requests.
class clientsPresence final : public networkserver::Presence {
 public:
  explicit clientsPresence(std::shared_ptr<servermanagement::PairedClients> clients) : clients_(std::move(clients)) {}
  Result<networkserver::Admission> AdmitWithin(const Context& lookup, const Context& request, const tenant::ID& tenant,
                                               const networkpairing::Device& device) override {
    return clients_->AdmitWithin(lookup, request, tenant, device);
  }

 private:
  std::shared_ptr<servermanagement::PairedClients> clients_;
};

}  // namespace

std::shared_ptr<networkDomainRuntime> networkDomainRuntime::New(Parts parts) {
  // The object has to be owned by a shared_ptr, because the background threads take
  // shared_from_this to keep it alive.
  return std::shared_ptr<networkDomainRuntime>(new networkDomainRuntime(std::move(parts)));
}

// validated and accept call this while holding state_, so a supplied now must not call back into
// the runtime: the mutex is not recursive.
time::Time networkDomainRuntime::clock() const { return parts_.now ? parts_.now() : time::Now(); }

void networkDomainRuntime::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  const std::string& path = r.URL.Path;
  // Decided before ready, so pairing neither needs a binding nor waits for a load. When no pairing
  // handler is set, these paths go to the gate like other requests.
  if (parts_.pairing && pairingPath(path)) {
    parts_.pairing->ServeHTTP(w, r);
    return;
  }
  auto gate = ready(r.Context());
  if (gate) {
    (*gate)->ServeHTTP(w, r);
    return;
  }
  // Only the definite finding that no binding exists leads here. A load that failed or timed out
  // answers unavailable on the identity path as well, since it says nothing about the binding.
  if (errors::Is(gate.error(), kErrNoApprovedBinding) && path == kIdentityPath) {
    httpapi::RefuseUnpairedNetworkIdentity(w, r);
    return;
  }
  response::Error(w, apperr::New("internal.unavailable").Wrap(gate.error()));
}

Result<std::shared_ptr<http::Handler>> networkDomainRuntime::ready(const Context& ctx) {
  // One limit covers both the feed check and the wait in revalidate. With the default of 5 s, a
  // feed read that takes 2 s leaves 3 s for the wait.
  auto [limited, cancel] = WithTimeout(ctx, parts_.limit);
  Defer done([&] { cancel(); });
  if (Error err = limited.Err()) return Fail(err);
  if (auto gate = validated(limited)) return gate;
  return revalidate(limited);
}

// Copies what it needs under the lock and reads the feed without it, so a slow read does not hold
// up other requests. A null result means that the caller must revalidate, not that access is
// refused.
std::shared_ptr<http::Handler> networkDomainRuntime::validated(const Context& ctx) {
  std::shared_ptr<http::Handler> gate;
  tenant::ID pharmacy;
  std::string cursor;
  bool due = false;
  {
    std::lock_guard lock(state_);
    if (!handler_ || dirty_) return nullptr;
    gate = handler_;
    time::Time now = clock();
    // Counts from the later of the last accepted load and the last attempt, and the attempt is
    // noted under the lock, so one request per interval starts a recheck. With both at 09:00:00, a
    // request at 09:00:10 is due; one at 09:00:12 sees 2 s and starts nothing, even if that
    // recheck is still running.
    time::Time last = std::max(checked_, attempted_);
    due = now - last >= kNetworkRecheckInterval;
    if (due) attempted_ = now;
    pharmacy = identity_.Tenant;
    cursor = cursor_;
  }
  if (!bindingChanged(ctx, pharmacy, cursor)) {
    if (due) {
      // This request is answered with the present gate while the load runs behind it, so a
      // difference the feed did not report takes effect on a later request.
      std::thread([self = shared_from_this()] { self->recheck(); }).detach();
    }
    return gate;
  }
  std::lock_guard lock(state_);
  // An acceptance since the read above saw the binding after this change.
  if (cursor_ == cursor) dirty_ = true;
  // The caller goes on to revalidate even when dirty_ was left alone; usable can then hand back
  // the gate without another load.
  return nullptr;
}

bool networkDomainRuntime::bindingChanged(const Context& ctx, const tenant::ID& pharmacy, const std::string& cursor) {
  auto tracker = datachanges::FromStore(parts_.store);
  // With no tracker there is no feed to ask, and the recheck by interval is what notices a change.
  if (!tracker) return false;
  auto read = tracker->ReadAdministrative(ctx, pharmacy, cursor);
  // A failed read or a reset leaves open whether the binding moved, so it counts as a change and
  // costs a load.
  if (!read || read->Reset) return true;
  return std::ranges::any_of(read->Changed, [](const std::string& t) { return t == "settings" || t == "clients"; });
}

Result<std::shared_ptr<http::Handler>> networkDomainRuntime::revalidate(const Context& ctx) {
  // Callers that arrive while a load runs wait for it rather than each starting a task of its own.
  std::shared_ptr<pendingLoad> pending;
  bool start = false;
  {
    std::lock_guard lock(state_);
    if (!pending_) {
      pending_ = std::make_shared<pendingLoad>();
      start = true;
    }
    pending = pending_;
  }
  if (start) {
    // The load keeps the caller's values but not its end, so that it finishes for the next caller.
    Context detached = WithoutCancel(ctx);
    std::thread([self = shared_from_this(), pending, detached] {
      auto [limited, cancel] = WithTimeout(detached, self->parts_.limit);
      // recheck uses the same key 0, so this call joins a recheck that is already running instead
      // of reading the binding a second time.
      auto result = self->loads_.Do(limited, 0, [&](const Context& c) -> Result<std::shared_ptr<http::Handler>> {
        // A load that ended between the caller's check and this call already answered it.
        if (auto gate = self->usable()) return gate;
        return self->load(c);
      });
      cancel();
      // The order matters. The result is stored before Set because waiters read it without a lock
      // once they wake, and pending_ is cleared before Set so that a caller arriving after that
      // starts a fresh load instead of getting this finished answer.
      pending->result.emplace(std::move(result));
      {
        std::lock_guard lock(self->state_);
        if (self->pending_ == pending) self->pending_.reset();
      }
      pending->done.Set();
    }).detach();
  }
  // The wait can run out just as the load ends; if the event is set by then, the result is
  // complete and is used. Otherwise only this caller gives up, and the load runs on.
  if (Error err = pending->done.Wait(ctx)) {
    if (!pending->done.IsSet()) return Fail(err);
  }
  return *pending->result;
}

std::shared_ptr<http::Handler> networkDomainRuntime::usable() {
  std::lock_guard lock(state_);
  return dirty_ ? nullptr : handler_;
}

void networkDomainRuntime::recheck() {
  // Uses a background context because the request that triggered it may already be over. The
  // result is dropped since load leaves its verdict in the shared state through accept or refuse.
  auto [limited, cancel] = WithTimeout(Context::Background(), parts_.limit);
  (void)loads_.Do(limited, 0, [&](const Context& c) { return load(c); });
  cancel();
}

// Without a tracker or after a failed read the position is empty rather than an error, so trouble
// with the feed does not fail the load.
std::string networkDomainRuntime::changePosition(const Context& ctx, datachanges::Tracker* tracker,
                                                 const tenant::ID& tenant) {
  if (!tracker) return "";
  auto read = tracker->ReadAdministrative(ctx, tenant, "");
  if (!read) return "";
  return read->Cursor;
}

Result<std::shared_ptr<http::Handler>> networkDomainRuntime::load(const Context& ctx) {
  std::shared_ptr<http::Handler> gate;
  installationIdentity stored;
  networkAccountAuthority storedAuthority;
  {
    std::lock_guard lock(state_);
    gate = handler_;
    stored = identity_;
    storedAuthority = authority_;
  }
  auto tracker = datachanges::FromStore(parts_.store);
  // Taken before the binding is read, so that a change during the load is seen by the next check.
  std::string cursor;
  if (tracker && gate) cursor = changePosition(ctx, tracker.get(), stored.Tenant);

  installationIdentitySource* source = nullptr;
  std::unique_ptr<installationIdentitySource> record;
  if (parts_.base.SetupServer) {
    // The reader stays owned by parts_, while the record source below lives only for this call. A
    // reader of another type, or one that is not native, leaves source null, hence the test of
    // source before healthyUnbound.
    auto* native = dynamic_cast<installationIdentitySource*>(parts_.base.SetupStateReader.get());
    if (native && native->native()) source = native;
  } else {
    record = std::make_unique<installationIdentitySource>(
        false, std::make_shared<setup::RecordRepository>(parts_.store, time::SystemClock()), nullptr, nullptr);
    source = record.get();
  }
  auto found = loadIdentity(source, ctx);
  // Applies only while no gate has been built. A binding that disappears later falls through to
  // refuse, which marks the gate dirty.
  if (found && !found->has_value() && !gate && stored == installationIdentity{} && source &&
      source->healthyUnbound(ctx)) {
    return Fail(kErrNoApprovedBinding);
  }
  if (!found) return Fail(refuse(found.error()));
  if (!found->has_value()) return Fail(refuse(networkenrollment::kErrCredentialsUnavailable));
  const installationIdentity& identity = **found;
  // The flag and the tenant must agree both ways: Demo set on an ordinary pharmacy fails, and so
  // does the demonstration pharmacy without the flag. The test comes before the look at the gate,
  // so it holds for first builds and reloads alike.
  if (identity.Demo != identity.Tenant.IsDemo() || identity.Tenant.Validate() || identity.Tenant.IsPlatform()) {
    return Fail(refuse(networkenrollment::kErrCredentialsUnavailable));
  }
  networkAccountAuthority authority{identity.AccountOrigin, identity.ReservedInstanceID};
  if (gate) {
    if (identity == stored && authority.Origin == storedAuthority.Origin &&
        authority.ReservedInstanceID == storedAuthority.ReservedInstanceID) {
      // The existing gate is kept and dirty_ is cleared, which is how a refused gate serves again
      // once its old binding is back.
      return accept(gate, authority, cursor, identity);
    }
    // A running server never adopts another binding.
    return Fail(refuse(networkenrollment::kErrCredentialsUnavailable));
  }
  auto built = parts_.construct ? parts_.construct(identity, authority) : buildHandler(identity, authority);
  // Nothing is stored after a failed build, so a later request tries again.
  if (!built) return Fail(built.error());
  std::string position = tracker ? changePosition(ctx, tracker.get(), identity.Tenant) : "";
  return accept(*built, authority, position, identity);
}

Result<std::shared_ptr<http::Handler>> networkDomainRuntime::accept(std::shared_ptr<http::Handler> gate,
                                                                    const networkAccountAuthority& authority,
                                                                    const std::string& cursor,
                                                                    const installationIdentity& identity) {
  std::lock_guard lock(state_);
  // The first stored gate wins. load can also be called directly, outside the single flight, so
  // two calls may each build one; the later gate is dropped and both return handler_.
  if (!handler_) {
    handler_ = std::move(gate);
    identity_ = identity;
    authority_ = authority;
  }
  cursor_ = cursor;
  checked_ = clock();
  dirty_ = false;
  return handler_;
}

Error networkDomainRuntime::refuse(Error err) {
  if (contextEnded(err)) return err;
  std::lock_guard lock(state_);
  // Before the first gate there is nothing to mark, as validated already returns null without a
  // handler.
  if (handler_) dirty_ = true;
  return err;
}

Result<std::shared_ptr<http::Handler>> networkDomainRuntime::buildHandler(const installationIdentity& identity,
                                                                          const networkAccountAuthority& authority) {
  // The gate runs on the system clock; parts_.now only steers the timing of rechecks.
  auto now = [] { return time::Now(); };
  auto random = rand::SystemSource();
  auto registry = networkpairing::Registry::New(parts_.store, now, random);
  if (!registry) return Fail(registry.error());
  auto factory = networkRuntimeAccounts(identity.Demo, identity.Tenant, parts_.store, parts_.build, authority);
  auto enrollment = networkenrollment::Service::New(parts_.store, now, random, std::move(factory));
  if (!enrollment) return Fail(enrollment.error());
  auto workstations = std::make_shared<::veltrano::repository::stations::Repository>(parts_.store);
  auto coordinator = newNetworkPrintCoordinator(parts_.store, parts_.base);
  if (!coordinator) return Fail(coordinator.error());

  networkDeviceParts device;
  std::shared_ptr<networkenrollment::Service> service = *enrollment;
  device.accountsFor = [service](const Context& ctx, const tenant::ID& pharmacy, const networkpairing::Device& d) {
    return service->AccountsFor(ctx, pharmacy, d);
  };
  device.pharmacy = identity.Tenant;
  device.base = parts_.base;
  device.printing = httpapi::NetworkPrintServiceOf(*coordinator);
  device.workstations = workstations;
  device.accountRegistry = [](std::shared_ptr<networkenrollment::Accounts> accounts) {
    return std::make_shared<accountRegistry>(reauthenticatorOf(std::move(accounts)));
  };

  networkserver::Options options;
  options.Tenant = identity.Tenant;
  options.Devices = std::make_shared<registryDevices>(*registry);
  options.HandlerFor =
      networkserver::reuseHandlers(parts_.store, identity.Tenant, time::SystemClock(), networkDeviceHandlers(device));
  options.Log = parts_.base.Logger;
  // Presence, updates, logs and trust are optional parts; one that is unset leaves its option at
  // the default.
  if (parts_.clients) options.Presence = std::make_shared<clientsPresence>(parts_.clients);
  if (parts_.updates) {
    options.ServerVersion = parts_.updates->runningText();
    options.ClientUpdates = parts_.updates->ClientHandler();
  }
  if (parts_.logs) options.ClientLogs = parts_.logs;
  if (parts_.trust) {
    std::shared_ptr<networkpairing::Registry> devices = *registry;
    tenant::ID pharmacy = identity.Tenant;
    // The callback holds the registry itself and not the runtime, so it can list this pharmacy's
    // devices without keeping the runtime alive.
    parts_.trust->Devices([devices, pharmacy](const Context& ctx) { return devices->List(ctx, pharmacy); });
    options.ClientTrust = parts_.trust;
  }
  return networkserver::newWithClock(time::SystemClock(), std::move(options));
}

}  // namespace veltrano::app
