// The label coordinator: at most one carrier purchase per pharmacy and order, inside the process by a
// per-key gate and across restarts by a claim written before the carrier is called.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/log/log.h"
#include "base/sync/sync.h"
#include "base/time/time.h"
#include "server/internal/domain/shipping/shipping.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::shipping {

// What the carrier client gets; Level is always standard or express.
struct CarrierRequest {
  std::string Order;
  ServiceLevel Level = ServiceLevel::kStandard;
  std::int64_t WeightGrams = 0;
  shipping::Recipient Recipient;
  bool HasRecipient = false;
  shipping::Recipient ShipTo;
  bool HasShipTo = false;

  friend bool operator==(const CarrierRequest&, const CarrierRequest&) = default;
};

// Buys labels. An error means nothing was bought; a purchase sent without a readable confirmation comes
// back as a label with Unconfirmed set.
class CarrierClient {
 public:
  virtual ~CarrierClient() = default;
  virtual Result<shipping::Label> CreateLabel(const Context& ctx, const tenant::ID& tenant,
                                              const CarrierRequest& request) = 0;
};

// The stored labels, one per order.
class LabelRepository {
 public:
  virtual ~LabelRepository() = default;
  virtual veltrano::Error Delete(const Context& ctx, const tenant::ID& tenant, const std::string& order) = 0;
  // The stored label, or none when the order has none.
  virtual Result<std::optional<shipping::Label>> Label(const Context& ctx, const tenant::ID& tenant,
                                                       const std::string& order) = 0;
  virtual Result<std::vector<shipping::Label>> List(const Context& ctx, const tenant::ID& tenant) = 0;
  // Inserts or replaces the label under its order.
  virtual veltrano::Error Store(const Context& ctx, const tenant::ID& tenant, const shipping::Label& label) = 0;
};

// Claims (an entry without tracking number, URL and document) and receipts (a whole bought label).
class RecoveryRepository {
 public:
  virtual ~RecoveryRepository() = default;
  // Creates a claim only when the order has no entry, atomically across processes; false when one exists.
  virtual Result<bool> Claim(const Context& ctx, const tenant::ID& tenant, const std::string& order, time::Time at) = 0;
  virtual Result<std::vector<shipping::Label>> Pending(const Context& ctx, const tenant::ID& tenant) = 0;
  // Removes the order's entry; an absent entry is no failure.
  virtual veltrano::Error Release(const Context& ctx, const tenant::ID& tenant, const std::string& order) = 0;
  // Stores the label as the order's entry, replacing whatever is stored.
  virtual veltrano::Error Retain(const Context& ctx, const tenant::ID& tenant, const shipping::Label& label) = 0;
};

// A label acquisition's outcome and error; the outcome may carry a label beside an error.
using Acquisition = std::pair<Outcome, veltrano::Error>;

// How long the writes after a purchase, and the release after a carrier failure, may take.
inline constexpr std::chrono::seconds kAfterPurchaseLimit{30};

class Coordinator {
 public:
  // Use NewCoordinator.
  Coordinator(std::shared_ptr<CarrierClient> carrier, std::shared_ptr<LabelRepository> labels,
              std::shared_ptr<RecoveryRepository> recovery, std::shared_ptr<time::Clock> now, log::Logger logger);
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // A label for the request's order: simulated in test mode, reused from an overlapping purchase or the
  // store, or newly bought.
  Acquisition Acquire(const Context& ctx, const tenant::ID& tenant, const Request& request);
  // The recovery finished or discarded the order's entry: the key is no longer pinned.
  void Recovered(const tenant::ID& tenant, const std::string& order);
  // Keys with a state in memory (callers in flight or pinned labels).
  std::size_t PendingKeys() const;

 private:
  struct StateKey {
    std::string tenant;
    std::string order;
    friend bool operator==(const StateKey&, const StateKey&) = default;
  };
  struct StateKeyHash {
    std::size_t operator()(const StateKey& k) const;
  };
  struct KeyState {
    sync::Semaphore gate{1};
    std::uint64_t generation = 0;
    std::optional<shipping::Label> last;
    std::int64_t pending = 0;
    bool retained = false;
  };

  Acquisition Gated(const Context& ctx, const tenant::ID& tenant, const Request& request, KeyState& state,
                    std::uint64_t entered_generation);
  std::optional<Acquisition> ReuseOverlap(const Request& request, KeyState& state, bool waited,
                                          std::uint64_t entered_generation);
  Acquisition Buy(const Context& ctx, const tenant::ID& tenant, const Request& request, KeyState& state);
  Acquisition Pin(const tenant::ID& tenant, KeyState& state, Outcome outcome, veltrano::Error cause);
  shipping::Label Simulate(const Request& request) const;
  void Settle(shipping::Label& label, const Request& request, ServiceLevel level) const;
  void Leave(const StateKey& key);

  std::shared_ptr<CarrierClient> carrier_;
  std::shared_ptr<LabelRepository> labels_;
  std::shared_ptr<RecoveryRepository> recovery_;
  std::shared_ptr<time::Clock> now_;
  log::Logger logger_;
  mutable std::mutex mu_;
  std::unordered_map<StateKey, std::shared_ptr<KeyState>, StateKeyHash> states_;
};

// Refuses a missing carrier client or repository; a missing clock means the system clock, a missing
// logger the process logger.
Result<std::shared_ptr<Coordinator>> NewCoordinator(std::shared_ptr<CarrierClient> carrier,
                                                    std::shared_ptr<LabelRepository> labels,
                                                    std::shared_ptr<RecoveryRepository> recovery,
                                                    std::shared_ptr<time::Clock> now = nullptr,
                                                    std::optional<log::Logger> logger = std::nullopt);

}  // namespace veltrano::shipping
