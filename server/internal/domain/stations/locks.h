// Order locks, process locks and print leases: stored records with a time to live, each changed by one
// read-decide-write cycle under the revision read. The registry keeps no state and reads no clock;
// callers pass the current time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/stations/stations.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::stations {

inline constexpr std::size_t kMaxOrderNumberBytes = 128;
inline constexpr time::Duration kOrderLockTTL = std::chrono::seconds(300);
inline constexpr time::Duration kProcessLockTTL = std::chrono::seconds(120);
// Conditional writes tried before a lost race is reported as a lock.
inline constexpr int kLockAttempts = 3;

inline constexpr std::string_view kCodeLocked = "resource.locked";

// Returned, possibly wrapped, by LockRecords::Put when another writer changed the record first.
inline const Error kErrLockConflict = errors::New("stations: another writer reached this lock first");
// A writing lock operation called without the current time.
inline const Error kErrLockTimeUnset = errors::New("stations: lock: the current time is not set");

struct Holder {
  StationID Station;
  std::string Label;
  std::string Reason;  // what the holding is for
  std::string UserID;
  std::string UserName;

  // The same station and the same user.
  bool Continues(const Holder& other) const { return Station == other.Station && UserID == other.UserID; }

  friend bool operator==(const Holder&, const Holder&) = default;
};

// The stored form, one per order number and registry.
struct LockRecord {
  std::string Order;
  stations::Holder Holder;
  time::Time ClaimedAt;  // zero: released
  std::string LeaseID;   // empty for an order lock; the lease id, or a process lock's token
  time::Time Since;      // zero in older records, which start at ClaimedAt
  bool Process = false;
  std::int64_t Holds = 0;  // nested claims of one station; below 1 counts as 1

  bool Released() const { return ClaimedAt.IsZero(); }

  friend bool operator==(const LockRecord&, const LockRecord&) = default;
};

// A live holding as callers see it; the lease id is never shown.
struct Lock {
  std::string Order;
  stations::Holder Holder;
  time::Time ClaimedAt;
  time::Time Since;
  time::Time ExpiresAt;
  bool Leased = false;  // a print lease
  bool Process = false;

  friend bool operator==(const Lock&, const Lock&) = default;
};

struct Claim {
  stations::Lock Lock;
  bool Refreshed = false;  // continued a holding the station already had
};

struct Rejection {
  std::string Order;
  std::optional<Holder> HeldBy;  // absent when the blocker is a print lease or not named

  friend bool operator==(const Rejection&, const Rejection&) = default;
};

struct BulkClaim {
  std::vector<std::string> Claimed;
  std::vector<Rejection> Rejected;
};

// What a process lock is for; callers put its word into the holder's Reason.
class ProcessStep {
 public:
  const std::string& String() const { return word_; }
  friend bool operator==(const ProcessStep&, const ProcessStep&) = default;

 private:
  friend Result<ProcessStep> ParseProcessStep(std::string_view word);
  std::string word_;
};

// One of "filling", "shipping", "pickup", "status", "bulk-status", "cancel", "fulfillment",
// "assignment", exactly; else "validation.malformed" on field "step".
Result<ProcessStep> ParseProcessStep(std::string_view word);

// A process lock as its acquirer keeps it.
struct ProcessLease {
  stations::Lock Lock;
  std::string Token;  // presented to renew and release; handed out only here
};

class LockRegistry;

// A print lease as its claimer keeps it.
class Lease {
 public:
  std::string Order;
  StationID Station;

  bool IsZero() const { return id_.empty(); }

 private:
  friend class LockRegistry;
  std::string id_;
};

// A refusal: the order is held, or lost write races left it undecided.
class LockError final : public ErrorNode {
 public:
  std::string Code{kCodeLocked};
  std::string Order;
  std::optional<Holder> HeldBy;  // absent when not named
  time::Time Since;              // the blocker's start; zero without HeldBy

  std::string Message() const override;
  std::string TypeName() const override { return "*stations.LockError"; }

  operator veltrano::Error() const { return MakeError<LockError>(*this); }  // NOLINT: implicit on purpose
};

// The version of a stored record; 0 means no record exists.
using Revision = std::int64_t;

// A fresh, unguessable lease id.
using LeaseIDFunc = std::function<Result<std::string>()>;

// The stored lock records of one registry.
class LockRecords {
 public:
  virtual ~LockRecords() = default;
  // Every record of the pharmacy, released ones included, in any order.
  virtual Result<std::vector<LockRecord>> All(const Context& ctx, const tenant::ID& pharmacy) = 0;
  // The record and its revision; an order without one gives a record of only its number and revision 0.
  virtual Result<std::pair<LockRecord, Revision>> Get(const Context& ctx, const tenant::ID& pharmacy,
                                                      const std::string& order) = 0;
  // Stores the record if the stored revision still is revision (0: none may exist yet);
  // kErrLockConflict, possibly wrapped, when another writer came first.
  [[nodiscard]] virtual Error Put(const Context& ctx, const tenant::ID& pharmacy, const LockRecord& record,
                                  Revision revision) = 0;
};

class LockRegistry {
 public:
  Result<stations::Claim> Claim(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                                const Holder& holder, time::Time now) const;
  // Gives one nested claim back; true when that released the order.
  Result<bool> ReleaseClaim(const Context& ctx, const tenant::ID& pharmacy, const stations::Claim& claim) const;
  Result<bool> Release(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                       const StationID& station, time::Time now) const;
  // Claims in order; a held order is rejected and the next one tried. Any other error stops at once
  // and comes back beside what was claimed so far, which stays claimed.
  std::pair<BulkClaim, Error> ClaimMany(const Context& ctx, const tenant::ID& pharmacy,
                                        const std::vector<std::string>& orders, const Holder& holder,
                                        time::Time now) const;
  // Releases in order; the count so far comes back beside the first error.
  std::pair<int, Error> ReleaseMany(const Context& ctx, const tenant::ID& pharmacy,
                                    const std::vector<std::string>& orders, const StationID& station,
                                    time::Time now) const;
  // Releases a live record of any kind and holder.
  Result<bool> ForceRelease(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                            time::Time now) const;

  Result<Lease> ClaimLease(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                           const Holder& holder, time::Time now) const;
  [[nodiscard]] Error RenewLease(const Context& ctx, const tenant::ID& pharmacy, const Lease& lease,
                                 time::Time now) const;
  [[nodiscard]] Error ReleaseLease(const Context& ctx, const tenant::ID& pharmacy, const Lease& lease,
                                   time::Time now) const;

  // A process lock for a multi-step piece of work. The same station and user refresh their own lock
  // and keep its token; the station's own order lock turns into a process lock with the same start.
  Result<ProcessLease> Acquire(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                               const Holder& holder, time::Time now) const;
  // One lease per order, in order, or none: on failure the process locks this call created are
  // released again.
  Result<std::vector<ProcessLease>> AcquireAll(const Context& ctx, const tenant::ID& pharmacy,
                                               const std::vector<std::string>& orders, const Holder& holder,
                                               time::Time now) const;
  // Moves the expiry of the station's process lock to now plus its time to live.
  Result<Lock> RenewProcess(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                            const StationID& station, const std::string& token, time::Time now) const;
  // False, with nothing written, when the token does not match a live process lock of the station.
  Result<bool> ReleaseProcess(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                              const StationID& station, const std::string& token, time::Time now) const;
  // The live holding of the order, if any.
  Result<std::pair<Lock, bool>> Held(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                                     time::Time now) const;
  // Whether station may change the order now: refused while another holds it. An empty station is
  // refused by every live holding.
  [[nodiscard]] Error Check(const Context& ctx, const tenant::ID& pharmacy, const std::string& order,
                            const StationID& station, time::Time now) const;

  // The live holdings, by order number; an invalid pharmacy has none.
  Result<std::vector<Lock>> List(const Context& ctx, const tenant::ID& pharmacy, time::Time now) const;

 private:
  LockRegistry(std::shared_ptr<LockRecords> records, LeaseIDFunc mint)
      : records_(std::move(records)), mint_(std::move(mint)) {}
  friend LockRegistry NewLockRegistry(std::shared_ptr<LockRecords> records, LeaseIDFunc mint);

  time::Duration ttlOf(const LockRecord& r) const { return r.Process ? processTTL_ : ttl_; }
  bool held(const LockRecord& r, time::Time now) const;
  bool heldAgainst(const LockRecord& r, const StationID& station, time::Time now) const;
  bool heldBy(const LockRecord& r, const StationID& station, time::Time now) const;
  Lock view(const LockRecord& r) const;
  // The checks of a lease operation and whether the stored record is that lease, live.
  bool tokenMatches(const LockRecord& r, const StationID& station, const std::string& token, time::Time now) const;
  [[nodiscard]] Error checkLease(const tenant::ID& pharmacy, const Lease& lease, const LockRecord& rec,
                                 time::Time now) const;

  time::Duration ttl_ = kOrderLockTTL;
  time::Duration processTTL_ = kProcessLockTTL;
  std::shared_ptr<LockRecords> records_;
  LeaseIDFunc mint_;
};

struct HoldRequest {
  tenant::ID Tenant;
  std::string Order;
  stations::Holder Holder;
  const LockRegistry* Locks = nullptr;  // not owned
  time::Time Now;
};

struct HoldOutcome {
  bool Refused = false;          // another holder blocked the order
  std::optional<Holder> HeldBy;  // the blocker, when named
  time::Time Since;              // the blocker's start

  bool Held() const { return !Refused && !HeldBy; }
};

using HoldWork = std::function<Error(const Context&)>;

// Runs work under the order lock of the request's station and gives the lock back afterwards, also
// when work throws or the request is cancelled. A refusal is an outcome; the error is the work's.
Result<HoldOutcome> Hold(const Context& ctx, const HoldRequest& request, const HoldWork& work);

// A registry with the order-lock time to live of 300 s and the process-lock one of 120 s. mint may be
// empty for a registry that grants no leases.
LockRegistry NewLockRegistry(std::shared_ptr<LockRecords> records, LeaseIDFunc mint);

}  // namespace veltrano::stations
