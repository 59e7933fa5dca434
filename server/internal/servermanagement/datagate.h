// The partner data gate: a readers/writer gate with writer preference that orders the background
// retrievals of partner data against changes of what they depend on (the partner connection, the
// binding, the logo), and the staged partner data kept while the server serves no pharmacy yet.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/sync/sync.h"
#include "server/internal/servermanagement/servermanagement.h"
#include "server/internal/store/store.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::servermanagement {

// The cause with which a writer stops the retrievals that hold the gate; never an answer to a caller.
inline const Error errRetrievalInterrupted =
    errors::New("servermanagement: retrieval interrupted for a connection change");

// One gate per server runtime; it must outlive every hold it grants. Waiting ends with the caller's
// context. A holder must not ask for a second hold: behind a waiting writer it would wait for itself
// (debug builds refuse a thread that asks while it holds).
class PartnerDataGate final : public DataGate {
 public:
  PartnerDataGate();
  PartnerDataGate(const PartnerDataGate&) = delete;
  PartnerDataGate& operator=(const PartnerDataGate&) = delete;

  Result<std::function<void()>> Acquire(const Context& ctx) override;
  Result<std::function<void()>> Read(const Context& ctx) override;
  [[nodiscard]] Error Retrieve(const Context& ctx, const std::function<Error(const Context&)>& fn) override;

 private:
  friend class PartnerDataGateTestPeer;
  struct retrievalLease {
    CancelCauseFunc cancel;
  };

  // A shared hold without mu: its ticket in a free slot.
  struct alignas(64) fastSlot {
    std::atomic<std::uint64_t> ticket{0};
  };
  static constexpr std::size_t kFastSlots = 64;

  Result<std::function<void()>> acquire(const Context& ctx, bool write, std::shared_ptr<retrievalLease> lease);
  // The ticket of a shared hold taken in a slot; 0 when the gate is closed or no slot was free.
  std::uint64_t readFast();
  void release(std::uint64_t ticket);
  // Wakes every waiter; under the waitable's mutex.
  void changedLocked();
  // The shared holds granted, with those in slots; under mu.
  std::int64_t readersLocked() const;
  // Mirrors writing_ and waitingWriters_ into closed_; under mu.
  void closeLocked();
#ifndef NDEBUG
  void refuseHolder();
#endif

  // mu and the condition variable every waiter waits on with its context.
  std::shared_ptr<sync::detail::Waitable> w_;
  // Shared holds granted under mu (the slots hold the others).
  std::int64_t readers_ = 0;
  std::int64_t waitingWriters_ = 0;
  bool writing_ = false;
  int waiting_ = 0;
  std::uint64_t nextTicket_ = 1;
  // The tickets of the granted holds: a release counts only while its ticket is here.
  std::vector<std::uint64_t> readTickets_;  // ascending
  std::uint64_t writeTicket_ = 0;
  std::map<std::uint64_t, std::shared_ptr<retrievalLease>> retrievals_;
  // Set while a writer holds or waits: new readers then queue under mu, and a reader leaving a slot
  // wakes the waiters. A slot is taken before closed_ is read and closed_ set before the slots are
  // counted, so a writer never misses a reader that got in.
  std::atomic<bool> closed_{false};
  std::array<fastSlot, kFastSlots> slots_;
#ifndef NDEBUG
  std::map<std::uint64_t, std::thread::id> holders_;
#endif
};

std::shared_ptr<PartnerDataGate> NewDataGate();

// Holds of a gate that may be missing: without one everything is granted at once and the release does
// nothing, and a retrieval simply runs once.
Result<std::function<void()>> acquireGate(DataGate* gate, const Context& ctx);
Result<std::function<void()>> readGate(DataGate* gate, const Context& ctx);
[[nodiscard]] Error retrieveGate(DataGate* gate, const Context& ctx, const std::function<Error(const Context&)>& fn);

// True when ctx (the context Retrieve gave a callback) was stopped by a writer.
bool StoppedForConnectionChange(const Context& ctx);

// The collections staged under "zerediva-staging", in the order they move.
inline const store::Collection* const stagedCollections[] = {&store::kOrderCache, &store::kOfficeCache};

// Moves every staged document into tenant (each must not exist there yet), or only deletes them when
// tenant is empty, in pages of 100. The first store error comes back unchanged.
[[nodiscard]] Error transferStagedCaches(const Context& ctx, store::Store& tx, const tenant::ID& tenant);

}  // namespace veltrano::servermanagement
