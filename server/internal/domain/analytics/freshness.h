// How current the data behind the analytics pages is, and whether the connection to the partner
// platform works: a state per data input with its age, and a per-pharmacy memory of refresh outcomes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::analytics {

// ---- Freshness ----

struct FreshnessInput {
  bool SyncSwitchedOff = false;
  time::Duration CacheWindow{};         // 0 or less: the input is read live
  std::vector<time::Time> FetchedAt{};  // one per part; zero means never fetched
  time::Time NextFetchAt{};             // zero when unknown
};

struct NamedFreshnessInput {
  std::string Name;
  FreshnessInput Input;
};

enum class FreshnessState : std::uint8_t {
  kOff = 1,
  kLive = 2,
  kCold = 3,
  kFresh = 4,
  kStale = 5,
};
// "off", "live", "cold", "fresh", "stale"; empty for other values.
std::string String(FreshnessState s);

class Freshness {
 public:
  FreshnessState State() const { return state_; }
  // The fetch moment of the oldest part; zero when none counts.
  time::Time OldestFetchAt() const { return oldestFetchAt_; }
  // The data's age when it was described, when both moments are set.
  std::pair<time::Duration, bool> Age() const;

 private:
  friend Freshness DescribeFreshness(const FreshnessInput& input, time::Time now);
  FreshnessState state_ = FreshnessState::kCold;
  time::Time oldestFetchAt_;
  time::Time observedAt_;
};

Freshness DescribeFreshness(const FreshnessInput& input, time::Time now);

struct FreshnessPart {
  std::string Name;
  analytics::Freshness Freshness;

  // The planned fetch (now when it is overdue); zero when unknown or the input is read live.
  time::Time ScheduledFetchAt() const { return scheduledFetchAt_; }

 private:
  friend std::vector<FreshnessPart> BuildFreshnessPayload(const std::vector<NamedFreshnessInput>& inputs,
                                                          time::Time now);
  time::Time scheduledFetchAt_;
};

// One part per input, in input order.
std::vector<FreshnessPart> BuildFreshnessPayload(const std::vector<NamedFreshnessInput>& inputs, time::Time now);
// The earliest moment at which a fresh input turns stale; zero when none is fresh.
time::Time NextFreshnessChange(const std::vector<NamedFreshnessInput>& inputs, time::Time now);

// Orders of the shop's order list that have a reservation detail, out of a total that may be unknown.
struct ReservationProgress {
  std::int64_t Held = 0;
  std::optional<std::int64_t> Total;
};

// ---- Partner connection health ----

enum class FailureCode : std::uint8_t {
  kBadCredentials = 1,
  kLockedOut = 2,
  kMissingFields = 3,
  kNoCSRF = 4,
  kNoPharmacyID = 5,
  kBackgroundStoodDown = 6,  // the background pass stood down; never recorded
  kOther = 7,
};
// "BAD_CREDENTIALS" ... "OTHER"; empty for 0 and above 7.
std::string String(FailureCode c);

enum class ConnectionState : std::uint8_t {
  kUnknown = 1,
  kOK = 2,
  kFailing = 3,
};
// "unknown", "ok", "failing"; empty for other values.
std::string String(ConnectionState s);

namespace detail {
// Codes 1 to 5 make the connection failing at once; others only from the second failure in a row.
bool isDecisive(FailureCode c);
// The API fault code that a failing snapshot reports; empty for 6, 0 and above 7.
std::string codeForFailure(FailureCode c);
}  // namespace detail

struct HealthSnapshot {
  ConnectionState State = ConnectionState::kUnknown;
  std::string Code;  // the fault code; empty unless failing

  std::pair<time::Time, bool> LastOKAt() const { return {lastOKAt_, !lastOKAt_.IsZero()}; }
  // Only while failing.
  std::pair<time::Time, bool> FailingSince() const { return {failingSince_, !failingSince_.IsZero()}; }

 private:
  friend class ConnectionHealth;
  time::Time lastOKAt_;
  time::Time failingSince_;
};

// The last refresh outcomes against the partner platform, per pharmacy, in memory only.
class ConnectionHealth {
 public:
  ConnectionHealth() = default;
  ConnectionHealth(const ConnectionHealth&) = delete;
  ConnectionHealth& operator=(const ConnectionHealth&) = delete;

  // Fail only for an invalid pharmacy ("tenant.unknown").
  [[nodiscard]] veltrano::Error RecordSuccess(const tenant::ID& pharmacy, time::Time at);
  [[nodiscard]] veltrano::Error RecordFailure(const tenant::ID& pharmacy, time::Time at, FailureCode code);
  Result<HealthSnapshot> Snapshot(const tenant::ID& pharmacy) const;

 private:
  struct healthState {
    ConnectionState state = ConnectionState::kUnknown;
    std::int64_t consecutive = 0;
    FailureCode code{};
    time::Time lastOKAt;
    time::Time failingSince;
  };

  mutable std::mutex mu_;
  std::unordered_map<tenant::ID, healthState> byTenant_;
};

std::shared_ptr<ConnectionHealth> NewConnectionHealth();

}  // namespace veltrano::analytics
