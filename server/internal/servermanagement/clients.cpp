/*
 * Admits requests of paired workstations, derives each device's presence from them and cancels
 * running requests on revocation or a new enrollment. AdmitWithin checks the tenant against a
 * cached binding, looks the device up in the registry and enters the request under mu_; the
 * release it returns leads to endRequest. The presences, the request numbers and the observer are
 * shared under mu_, while revocations_ is atomic so that lockEnrolled can read it before it takes
 * the lock. List and Revoke read the binding from the repository, not from the cache.
 */
#include "server/internal/servermanagement/clients.h"

#include <algorithm>
#include <set>

#include "server/internal/apperr/apperr.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/networkpairing/clientversion.h"
#include "server/internal/platform/contextfault/contextfault.h"
#include "server/internal/servermanagement/configuration.h"
#include "server/internal/servermanagement/records.h"

namespace veltrano::servermanagement {

namespace {

// Unlocks a contextlock::Mutex taken before it was made, unless released earlier.
class heldLock {
 public:
  // The caller must already hold the mutex: this takes over the unlock and does not lock.
  explicit heldLock(contextlock::Mutex& mu) : mu_(&mu) {}
  heldLock(const heldLock&) = delete;
  heldLock& operator=(const heldLock&) = delete;
  ~heldLock() {
    if (mu_ != nullptr) mu_->Unlock();
  }

 private:
  contextlock::Mutex* mu_;
};

// The clock function as the cache takes it.
class functionClock final : public time::Clock {
 public:
  explicit functionClock(std::function<time::Time()> now) : now_(std::move(now)) {}
  time::Time Now() const override { return now_(); }

 private:
  std::function<time::Time()> now_;
};

// The exclusive-runtime error is tested first because it has its own code; every other cause
// becomes "internal.unavailable".
Error clientAccessFailure(const Error& err) {
  if (errors::Is(err, store::kErrExclusiveRuntimeUnavailable))
    return apperr::New("database.restart_required").Wrap(err);
  return contextfault::Wrap(apperr::New("internal.unavailable").Wrap(err), err);
}

Error storageUnavailable(const Error& cause) {
  // Both errors are wrapped, so errors::Is finds the storage sentinel as well as the cause, such
  // as a cancellation.
  return errors::Errorf("%w: %w", networkpairing::kErrStorageUnavailable, cause);
}

}  // namespace

void JsonFields(json::Fields<Client>& f) {
  f.Field("id", &Client::id);
  f.Field("instanceId", &Client::instanceId);
  f.Field("name", &Client::name);
  f.Field("version", &Client::version, json::kOmitEmpty);
  f.Field("pairedAt", &Client::pairedAt);
  f.Field("revokedAt", &Client::revokedAt, json::kOmitEmpty);
  f.Field("presence", &Client::presence);
  f.Field("lastSeenAt", &Client::lastSeenAt, json::kOmitZero);
}

PairedClients::PairedClients(std::shared_ptr<ReadRepository> bound, std::shared_ptr<datachanges::Tracker> feed,
                             std::shared_ptr<networkpairing::DeviceRegistry> registry, std::function<time::Time()> now)
    : bound_(std::move(bound)),
      bindings_(std::make_unique<datachanges::Cache<int, boundScope>>(std::move(feed), kBindingCacheAge,
                                                                      std::vector<std::string>{"settings", "clients"})),
      registry_(std::move(registry)),
      now_(std::move(now)) {
  // now_ is declared after bindings_ and so initialised later; the clock can therefore only be
  // handed over here in the body. Cache age and presence then follow the same time.
  bindings_->WithClock(std::make_shared<functionClock>(now_));
}

Result<std::shared_ptr<PairedClients>> NewClients(std::shared_ptr<store::Store> store, std::function<time::Time()> now,
                                                  std::shared_ptr<rand::Source> entropy) {
  if (!store || !now || !entropy) return Fail(unavailable());
  auto registry = networkpairing::Registry::New(store, now, std::move(entropy));
  if (!registry) return Fail(unavailable());
  auto feed = datachanges::FromStore(store);
  return std::make_shared<PairedClients>(std::make_shared<StoreReadRepository>(store), std::move(feed),
                                         std::move(*registry), std::move(now));
}

Result<tenant::ID> PairedClients::scope(const Context& ctx) {
  auto bound = bound_->LoadBound(ctx);
  if (!bound) return Fail(bound.error());
  if (!bound->second) return Fail(apperr::Conflict("setup.incomplete"));
  return bound->first.Tenant;
}

Result<PairedClients::boundScope> PairedClients::admissionScope(const Context& ctx, const tenant::ID& tenant) {
  // The loader ignores the tenant asked for and returns the bound one; the tenant only selects the
  // cache entry. AdmitWithin must therefore still compare the two.
  return bindings_->Get(ctx, tenant, 0, [this](const Context& c) -> Result<boundScope> {
    auto bound = scope(c);
    if (!bound) return Fail(bound.error());
    return std::make_shared<const tenant::ID>(std::move(*bound));
  });
}

Result<std::vector<Client>> PairedClients::List(const Context& ctx) {
  auto bound = bound_->LoadBound(ctx);
  if (!bound) return Fail(bound.error());
  std::vector<Client> out;
  if (!bound->second) return out;
  const tenant::ID& pharmacy = bound->first.Tenant;
  // Taken before the registry is read, so no Revoke through this object can fall between the
  // device rows and their presence.
  if (Error err = mu_.LockContext(ctx)) return Fail(clientAccessFailure(err));
  heldLock held(mu_);
  auto devices = registry_->ListLimit(ctx, pharmacy, kMaxListedDevices);
  if (!devices) return Fail(clientAccessFailure(devices.error()));
  if (devices->size() > static_cast<std::size_t>(kMaxListedDevices)) return Fail(unavailable());
  const time::Time now = now_();
  out.reserve(devices->size());
  for (const auto& d : *devices) {
    Client c;
    c.id = d.ID;
    c.instanceId = d.InstanceID;
    c.name = d.Name;
    c.pairedAt = d.PairedAt.UTC();
    c.revokedAt = d.RevokedAt;
    c.presence = "unknown";
    auto it = seen_.find(presenceKey(pharmacy, d.ID));
    // A presence left by an earlier enrollment does not count: a device enrolled again shows
    // "unknown" until its first request under the new generation.
    if (it != seen_.end() && it->second->generation == d.EnrollmentGeneration) {
      c.version = it->second->version;
      c.lastSeenAt = it->second->last;
      // Last seen 3 s ago is online, exactly 5 s ago is offline, and so is a time that lies after
      // now. A running request does not count.
      c.presence = recentAt(*it->second, now) ? "online" : "offline";
    }
    if (d.RevokedAt) c.presence = "offline";
    out.push_back(std::move(c));
  }
  return out;
}

Error PairedClients::Revoke(const Context& ctx, std::string_view id) {
  auto pharmacy = scope(ctx);
  if (!pharmacy) return pharmacy.error();
  if (Error err = mu_.LockContext(ctx)) return clientAccessFailure(err);
  heldLock held(mu_);
  Error err = registry_->Revoke(ctx, *pharmacy, id);
  // Raised after the registry call and under mu_. Raised before it, an admission could read the
  // new count, then the device still unrevoked, and find nothing changed once it has the lock. It
  // is raised on failure too, which merely costs a waiting admission another lookup.
  revocations_.fetch_add(1);
  if (err) {
    if (errors::Is(err, networkpairing::kErrPairingDenied) || errors::Is(err, networkpairing::kErrInvalidInput))
      return apperr::NotFound("resource.not_found");
    return clientAccessFailure(err);
  }
  auto it = seen_.find(presenceKey(*pharmacy, id));
  if (it != seen_.end()) {
    for (auto& [number, cancel] : it->second->active) cancel(Error());
    // The entry itself stays in seen_; with its numbers gone, later releases of these requests
    // find nothing to end.
    it->second->active.clear();
  }
  return Error();
}

// Reads the registry without mu_, then locks and checks that no revocation came in between. If the
// count was 7 before the lookup and is 8 under the lock, the result may be stale: the lock is
// dropped and the device looked up again, which then shows the revocation.
Error PairedClients::lockEnrolled(const Context& ctx, const tenant::ID& tenant, const networkpairing::Device& device) {
  for (;;) {
    const std::uint64_t before = revocations_.load();
    auto stored = registry_->Lookup(ctx, tenant, device.ID);
    if (!stored) return stored.error();
    if (stored->RevokedAt || stored->EnrollmentGeneration != device.EnrollmentGeneration ||
        stored->InstanceID != device.InstanceID)
      return networkpairing::kErrPairingDenied;
    if (!mu_.TryLock()) {
      if (Error err = mu_.LockContext(ctx)) return storageUnavailable(err);
    }
    if (revocations_.load() == before) return Error();
    mu_.Unlock();
  }
}

Result<PairedClients::Admission> PairedClients::AdmitWithin(const Context& admission, const Context& request,
                                                            const tenant::ID& tenant,
                                                            const networkpairing::Device& device) {
  // The time limit covers only the admission. The context handed out derives from request, so
  // ending this one on return does not end the admitted request.
  auto [lookup, cancelLookup] = WithTimeout(admission, kAdmissionLookup);
  struct onExit {
    CancelFunc f;
    ~onExit() { f(); }
  } endLookup{std::move(cancelLookup)};
  auto bound = admissionScope(lookup, tenant);
  if (!bound) return Fail(bound.error());
  if (**bound != tenant) return Fail(networkpairing::kErrPairingDenied);
  if (Error err = lockEnrolled(lookup, tenant, device)) return Fail(err);
  heldLock held(mu_);
  // Must be built exactly as presenceKey builds it, or List and Revoke would miss the entry.
  admittedKey_.assign(tenant.String()).append("/").append(device.ID);
  auto it = seen_.find(admittedKey_);
  if (it == seen_.end()) {
    // Counts devices admitted so far, not those online, since entries are not removed; a device
    // already entered still passes when the map is full.
    if (seen_.size() >= kMaxPresences) return Fail(networkpairing::kErrStorageUnavailable);
    it = seen_.emplace(admittedKey_, std::make_shared<clientPresence>()).first;
    it->second->owner = this;
  }
  const presencePtr presence = it->second;
  if (presence->active.size() >= kMaxActiveRequests) return Fail(networkpairing::kErrStorageUnavailable);
  // Checked again because waiting for the lock may have outlasted either context; nothing has been
  // added to active yet.
  if (Error err = lookup.Err()) return Fail(storageUnavailable(err));
  if (Error err = request.Err()) return Fail(storageUnavailable(err));
  return openRequest(request, presence, tenant, device.EnrollmentGeneration);
}

PairedClients::Admission PairedClients::openRequest(const Context& request, const presencePtr& presence,
                                                    const tenant::ID& tenant, const std::string& generation) {
  // Runs under the mu_ taken by AdmitWithin. Requests of the earlier enrollment end before the new
  // one is entered.
  if (presence->generation != generation) {
    for (auto& [number, cancel] : presence->active) cancel(Error());
    presence->active.clear();
    presence->generation = generation;
  }
  // Numbers grow under the lock and are appended in that order, which keeps active sorted for the
  // binary search in endRequest.
  const std::uint64_t number = ++sequence_;
  auto [ctx, cancel] = WithCancelCause(request);
  const time::Time now = now_().UTC();
  // Must be read before last and online are overwritten below. A device last seen 6 s ago is
  // reported as changed; one seen 3 s ago with the same version is not.
  const bool wasRecent = presence->online && recentAt(*presence, now);
  std::string version = networkpairing::ClientVersionFrom(request);
  const bool versionChanged = version != presence->version;
  presence->version = std::move(version);
  presence->last = now;
  presence->scope = tenant;
  presence->online = true;
  if ((!wasRecent || versionChanged) && changed_) changed_(tenant);
  presence->active.emplace_back(number, std::move(cancel));
  // A presence lives as long as this object, and its request's number is never used again.
  clientPresence* const p = presence.get();
  std::function<void()> release = [p, number] { p->owner->endRequest(p, number); };
  return {std::move(ctx), std::move(release)};
}

void PairedClients::endRequest(clientPresence* presence, std::uint64_t number) {
  CancelCauseFunc cancel;
  {
    mu_.Lock();
    heldLock held(mu_);
    auto& active = presence->active;
    auto it = std::ranges::lower_bound(active, number, {}, &std::pair<std::uint64_t, CancelCauseFunc>::first);
    // Gone: released before, or cancelled by a revocation or a newer enrollment.
    if (it == active.end() || it->first != number) return;
    cancel = std::move(it->second);
    active.erase(it);
    const time::Time now = now_().UTC();
    // The end of a request counts as a sighting, so a long request leaves its device online for
    // another 5 s. A clock that went back does not move the time back.
    if (now.After(presence->last)) presence->last = now;
  }
  // Outside mu_: the request context's callbacks must not run under it.
  cancel(Error());
}

void PairedClients::ObserveChanges(std::function<void(const tenant::ID&)> fn) {
  mu_.Lock();
  heldLock held(mu_);
  changed_ = std::move(fn);
}

Error PairedClients::RefreshPresenceContext(const Context& ctx) {
  if (Error err = mu_.LockContext(ctx)) return err;
  heldLock held(mu_);
  const time::Time now = now_();
  // Collects pharmacies, not devices: three devices going offline in one pharmacy cause one call.
  // Clearing online keeps the next round silent until a new admission sets it again.
  std::set<tenant::ID> noted;
  for (auto& [key, p] : seen_) {
    if (p->online && p->active.empty() && !recentAt(*p, now)) {
      p->online = false;
      noted.insert(p->scope);
    }
  }
  if (changed_) {
    for (const auto& t : noted) changed_(t);
  }
  return Error();
}

}  // namespace veltrano::servermanagement
