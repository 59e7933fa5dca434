// Order searches on the partner platform take longer than a request may wait: a station starts a
// job, polls it until it is done and may cancel it, while the searching task reports into it. The
// registry lives in memory for all pharmacies; jobs do not survive a restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/time/time.h"
#include "server/internal/domain/orders/orders.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::orders {

enum class SearchState : std::uint8_t {
  kNone = 0,
  kRunning = 1,
  kDone = 2,
  kError = 3,
  kCancelled = 4,
};
// "running", "done", "error", "cancelled"; empty for other values.
std::string String(SearchState s);
bool IsTerminal(SearchState s);

inline constexpr std::int64_t kMaxSearchAgeDays = 36500;
inline constexpr std::int64_t kMaxSearchQueryUnits = 128;

struct SearchFilter {
  std::int64_t MinAgeDays = 0;
  std::string Query;  // looked for in order numbers and names

  // An OrderError when the age lies outside 1..36500 or the query is too long or holds a control
  // character or a line or paragraph separator.
  [[nodiscard]] Error Validate() const;

  friend bool operator==(const SearchFilter&, const SearchFilter&) = default;
};

struct SearchProgress {
  std::int64_t Page = 0;      // steps worked so far
  std::int64_t MaxPages = 0;  // steps the search expects
  std::int64_t Collected = 0;

  friend bool operator==(const SearchProgress&, const SearchProgress&) = default;
};

struct SearchSnapshot {
  SearchState State = SearchState::kNone;
  SearchProgress Progress;
  std::vector<Order> Orders;  // empty until the job is done

  friend bool operator==(const SearchSnapshot&, const SearchSnapshot&) = default;
};

using JobID = std::string;

// "cancelled" for the context's cancellation, through any wrapping; "error" for everything else, a
// passed deadline and no error at all included.
SearchState ClassifySearchFailure(const Error& err);

class SearchJobs {
 public:
  using IDSource = std::function<JobID()>;
  using FailureObserver = std::function<void(const tenant::ID&, const JobID&, const Error&)>;

  static constexpr time::Duration kDefaultTTL = std::chrono::minutes(30);
  static constexpr int kDefaultMaxJobs = 20;
  static constexpr std::int64_t kDefaultMaxPages = 150;

  SearchJobs(const SearchJobs&) = delete;
  SearchJobs& operator=(const SearchJobs&) = delete;

  // A new running job of the pharmacy. The oldest started job of any pharmacy makes room when the
  // registry is full.
  Result<JobID> Start(const tenant::ID& tenant, const SearchFilter& filter);
  // Each change is taken only by a running job of the pharmacy, and extends its life.
  bool Report(const tenant::ID& tenant, const JobID& id, SearchProgress progress);
  bool Complete(const tenant::ID& tenant, const JobID& id, std::vector<Order> orders);
  bool Fail(const tenant::ID& tenant, const JobID& id, const Error& err);
  bool Cancel(const tenant::ID& tenant, const JobID& id);
  // The number of running jobs of the pharmacy that were cancelled.
  int CancelAll(const tenant::ID& tenant);
  // A copy of the job; nothing for a missing, expired or foreign job. Polling does not extend the life.
  std::optional<SearchSnapshot> Snapshot(const tenant::ID& tenant, const JobID& id);

 private:
  struct Job {
    tenant::ID Owner;
    SearchState State = SearchState::kRunning;
    SearchFilter Filter;
    SearchProgress Progress;
    std::vector<Order> Orders;
    time::Time Expires;
  };

  SearchJobs(std::shared_ptr<time::Clock> clock, IDSource mint_id, time::Duration ttl, int max_jobs,
             std::int64_t max_pages, FailureObserver on_failure);
  friend std::shared_ptr<SearchJobs> NewSearchJobs(std::shared_ptr<time::Clock>, IDSource, time::Duration, int,
                                                   std::int64_t, FailureObserver);

  // Drops jobs whose expiry lies before now. Callers hold mu_.
  void SweepLocked(time::Time now);
  // Applies change to a running job of the tenant and extends its life; false when there is none.
  bool Change(const tenant::ID& tenant, const JobID& id, const std::function<void(Job&)>& change);

  const std::shared_ptr<time::Clock> now_;
  const IDSource mint_id_;
  const time::Duration ttl_;
  const int max_jobs_;
  const std::int64_t max_pages_;
  const FailureObserver on_failure_;

  std::mutex mu_;
  std::unordered_map<JobID, Job> jobs_;
  std::deque<JobID> inserted_;  // oldest first
};

// The registry; limits of 0 or less take their defaults, and the observer may be empty. Without a
// clock the wiring is wrong and it panics.
std::shared_ptr<SearchJobs> NewSearchJobs(std::shared_ptr<time::Clock> clock, SearchJobs::IDSource mint_id,
                                          time::Duration ttl = time::Duration::zero(), int max_jobs = 0,
                                          std::int64_t max_pages = 0, SearchJobs::FailureObserver on_failure = {});

}  // namespace veltrano::orders
