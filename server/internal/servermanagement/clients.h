// The paired workstations of the bound pharmacy: the list with each device's presence, its revocation,
// and the admission of every request a paired workstation sends, whose context a revocation or a newer
// enrollment of the device cancels. Presence lives in memory only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/rand.h"
#include "base/time/time.h"
#include "server/internal/datachanges/cache.h"
#include "server/internal/networkpairing/registry.h"
#include "server/internal/platform/contextlock/contextlock.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/store/store.h"

namespace veltrano::servermanagement {

inline constexpr std::size_t kMaxPresences = 1000;
inline constexpr std::size_t kMaxActiveRequests = 128;
inline constexpr int kMaxListedDevices = 1000;
inline constexpr time::Duration kPresenceRecent = std::chrono::seconds(5);
inline constexpr time::Duration kAdmissionLookup = std::chrono::seconds(5);
inline constexpr time::Duration kBindingCacheAge = std::chrono::seconds(10);

class PairedClients final : public Clients {
 public:
  // The request's context and its release (effective once, however often it is called).
  using Admission = std::pair<Context, std::function<void()>>;

  PairedClients(std::shared_ptr<ReadRepository> bound, std::shared_ptr<datachanges::Tracker> feed,
                std::shared_ptr<networkpairing::DeviceRegistry> registry, std::function<time::Time()> now);
  PairedClients(const PairedClients&) = delete;
  PairedClients& operator=(const PairedClients&) = delete;

  // The devices with their presence; an empty list while unbound.
  Result<std::vector<Client>> List(const Context& ctx) override;
  // Revokes the device and cancels its requests; "resource.not_found" for an unknown or invalid id.
  [[nodiscard]] Error Revoke(const Context& ctx, std::string_view id);
  // Admits one request of an enrolled device of the bound pharmacy.
  Result<Admission> AdmitWithin(const Context& admission, const Context& request, const tenant::ID& tenant,
                                const networkpairing::Device& device);
  Result<Admission> Admit(const Context& ctx, const tenant::ID& tenant, const networkpairing::Device& device) {
    return AdmitWithin(ctx, ctx, tenant, device);
  }
  // Told, under the lock, of a pharmacy whose presence changed; it must not call back into this object.
  void ObserveChanges(std::function<void(const tenant::ID&)> fn);
  // Turns devices without a request for 5 s offline and tells each of their pharmacies once.
  [[nodiscard]] Error RefreshPresenceContext(const Context& ctx);

 private:
  struct clientPresence {
    // Set when entered; lets a release hold two words, which std::function keeps without an allocation.
    PairedClients* owner = nullptr;
    time::Time last;
    // By ascending number (numbers only grow); at most kMaxActiveRequests, so a flat list whose storage
    // stays between requests.
    std::vector<std::pair<std::uint64_t, CancelCauseFunc>> active;
    std::string generation;
    tenant::ID scope;
    bool online = false;
    std::string version;
  };
  using presencePtr = std::shared_ptr<clientPresence>;

  static std::string presenceKey(const tenant::ID& tenant, std::string_view id) {
    return tenant.String() + "/" + std::string(id);
  }
  static bool recentAt(const clientPresence& p, time::Time now) {
    return !now.Before(p.last) && now - p.last < kPresenceRecent;
  }

  // The bound pharmacy, shared with the cache's entry rather than copied out of it.
  using boundScope = std::shared_ptr<const tenant::ID>;

  Result<tenant::ID> scope(const Context& ctx);
  Result<boundScope> admissionScope(const Context& ctx, const tenant::ID& tenant);
  // On success the lock is held.
  [[nodiscard]] Error lockEnrolled(const Context& ctx, const tenant::ID& tenant, const networkpairing::Device& device);
  Admission openRequest(const Context& request, const presencePtr& presence, const tenant::ID& tenant,
                        const std::string& generation);
  // The release of an admitted request: cancels it and ends it, once, while it is still active.
  void endRequest(clientPresence* presence, std::uint64_t number);

  std::shared_ptr<ReadRepository> bound_;
  std::unique_ptr<datachanges::Cache<int, boundScope>> bindings_;
  std::shared_ptr<networkpairing::DeviceRegistry> registry_;
  std::function<time::Time()> now_;
  contextlock::Mutex mu_;
  std::atomic<std::uint64_t> revocations_{0};
  std::map<std::string, presencePtr, std::less<>> seen_;
  // The key of the admission under way, under mu_: its storage is kept between admissions.
  std::string admittedKey_;
  std::uint64_t sequence_ = 0;
  std::function<void(const tenant::ID&)> changed_;
};

// The workstations over the store's binding, change tracker and device registry; any missing part is
// "internal.unavailable".
Result<std::shared_ptr<PairedClients>> NewClients(std::shared_ptr<store::Store> store, std::function<time::Time()> now,
                                                  std::shared_ptr<rand::Source> entropy);

}  // namespace veltrano::servermanagement
