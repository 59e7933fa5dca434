// Pacing of the requests the server sends to the partner: per-host budgets that keep two starts to one
// host a minimum gap apart, whichever integration sends them; a coordinator per dashboard session that
// starts its requests one at a time and obeys the partner's throttles; and the warm set of a session's
// cached cells.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/http/header.h"
#include "base/time/time.h"

namespace veltrano::telemedicine::pacing {

// The start slots of one host.
class HostBudget {
 public:
  virtual ~HostBudget() = default;
  // Waits for the host's next start slot; the context's error when it ends first.
  [[nodiscard]] virtual Error Reserve(const Context& ctx) = 0;
};

// The budgets of every host, made on first use.
class Egress {
 public:
  virtual ~Egress() = default;
  virtual std::shared_ptr<HostBudget> Gate(std::string_view host) = 0;
};

// The time and a sleep that ends early with its context.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual time::Time Now() const = 0;
  // Waits d; the context's error when it ends first (at once for d <= 0 on an ended context).
  [[nodiscard]] virtual Error Sleep(const Context& ctx, time::Duration d) const = 0;
};

// The wall clock with a real timer.
std::shared_ptr<Clock> SystemClock();
// clock's time with a real timer.
std::shared_ptr<Clock> ClockOf(std::shared_ptr<time::Clock> clock);

// The lane a request travels: "interactive" or "background".
using Lane = std::string;
inline constexpr std::string_view kLaneInteractive = "interactive";
inline constexpr std::string_view kLaneBackground = "background";

// "background" only for a context that carries the package's own background mark.
Lane LaneOf(const Context& ctx);

// Wrapped with the reason a background request was refused.
inline const Error kErrStoodDown = errors::New("pacing: the background fetch stood down");
inline constexpr std::string_view kReasonThrottling = "the source is throttling";
inline constexpr std::string_view kReasonBudgetSpent = "the minute's background budget is spent";

// The least time between two starts of one coordinator.
inline constexpr time::Duration kCoordinatorGap = std::chrono::milliseconds(1050);
// The least time between two starts to one host.
inline constexpr time::Duration kHostGap = std::chrono::milliseconds(1200);
// Background starts allowed within kBackgroundWindow.
inline constexpr std::size_t kBackgroundStartsPerWindow = 20;
inline constexpr time::Duration kBackgroundWindow = std::chrono::seconds(60);
// The throttle a rate-limit answer sets without a usable wait, and the longest it sets.
inline constexpr time::Duration kDefaultThrottle = std::chrono::seconds(5);
inline constexpr time::Duration kLongestThrottle = std::chrono::seconds(60);

// The host budget to reserve before a start, or none.
using GateFunc = std::function<std::shared_ptr<HostBudget>()>;

// Starts one session's requests one at a time: interactive ones first, then in arrival order, each at
// least kCoordinatorGap after the previous start, not before the throttle ends and only when the gate's
// host budget grants a slot. Safe from any thread; an admitting task runs only while requests wait.
class Coordinator {
 public:
  ~Coordinator();
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Runs fn once admitted and returns its error; the stood-down error for a refused background
  // request; the context's error when it ends first.
  [[nodiscard]] Error Schedule(const Context& ctx, const std::function<Error(const Context&)>& fn);
  // Extends the throttle to now + d (d below zero as kDefaultThrottle, above kLongestThrottle as that);
  // it never moves earlier.
  void ThrottleFor(time::Duration d);
  // The end of the throttle; zero when none was ever set.
  time::Time ThrottledUntil() const;
  // Requests waiting for admission (the admitted one not counted).
  std::size_t Waiting() const;
  // The wait a rate-limit answer demands: its Retry-After header (header is null without an answer),
  // else "retry in N" in its body, else kDefaultThrottle; bounded to kLongestThrottle.
  time::Duration RetryAfter(const http::Header* header, std::string_view body) const;

  struct State;

 private:
  friend Result<std::shared_ptr<Coordinator>> NewCoordinator(std::shared_ptr<Clock>, GateFunc);
  explicit Coordinator(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A coordinator on clock; gate may be empty (no host budget).
Result<std::shared_ptr<Coordinator>> NewCoordinator(std::shared_ptr<Clock> clock, GateFunc gate);

// The budget an egress makes for one host: starts granted in arrival order, at least a gap apart; the
// turn is held only while waiting for the gap.
class GapBudget final : public HostBudget {
 public:
  GapBudget(std::shared_ptr<Clock> clock, time::Duration gap);
  [[nodiscard]] Error Reserve(const Context& ctx) override;
  // Callers waiting for the turn.
  std::size_t Waiting() const;

 private:
  struct waiter;
  bool leave(const std::shared_ptr<waiter>& w);
  void pass();

  std::shared_ptr<Clock> clock_;
  time::Duration gap_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<waiter>> queue_;
  bool busy_ = false;
  time::Time lastStartedAt_;
};

// One GapBudget of kHostGap per host key, made on first use and never removed.
std::shared_ptr<Egress> NewEgress(std::shared_ptr<Clock> clock);

// The refresh period of a cell whose data stays fresh for ttl: 0.4 × ttl, at least 30 s.
time::Duration WarmPeriod(time::Duration ttl);

// A cached data cell of a session.
struct Cell {
  std::string Key;
  time::Duration Period{};
  // The time of the cell's data, or none when it has none. Called under the set's lock: must not call
  // back into the set.
  std::function<std::optional<time::Time>()> FetchedAt;
  std::function<Error(const Context&)> Refresh;
};

// The cells of a session and which of them somebody still reads. Safe from any thread.
class WarmSet {
 public:
  explicit WarmSet(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  // A new key is appended; a known key's cell is replaced and keeps its read record and cost.
  void Register(Cell cell);
  void NoteRead(std::string_view key);
  // Negative as zero.
  void NoteCost(std::string_view key, std::int64_t cost);
  // Marks every known, never-read key as read now.
  void Seed(const std::vector<std::string>& keys);
  // The demanded cell without data, else the most overdue demanded cell.
  std::optional<Cell> Due() const;
  // The earliest due time of the demanded cells.
  std::optional<time::Time> NextDueAt() const;
  // The oldest data of the demanded cells; none when any of them has none.
  std::optional<time::Time> OldestFetchedAt() const;
  std::size_t Size() const;

 private:
  struct entry {
    Cell cell;
    time::Time lastReadAt;
    bool read = false;
    std::int64_t cost = 0;
  };
  std::vector<const entry*> demanded(time::Time now) const;

  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::vector<std::string> order_;
  std::map<std::string, entry, std::less<>> entries_;
};

std::shared_ptr<WarmSet> NewWarmSet(std::shared_ptr<Clock> clock);

}  // namespace veltrano::telemedicine::pacing
