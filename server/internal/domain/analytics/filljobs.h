// History fill jobs: the rollups of many past days filled in the background, at most one job per
// pharmacy, with a time limit for the whole job and a progress snapshot to poll. Days submitted while a
// job runs join that job.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json/record.h"
#include "base/sync/sync.h"
#include "base/time/time.h"
#include "server/internal/domain/analytics/days.h"
#include "server/internal/domain/analytics/filler.h"
#include "server/internal/tenant/tenant.h"

namespace veltrano::analytics {

inline constexpr std::size_t kMaxHistoryJobDays = 180;

inline const veltrano::Error kErrInvalidHistoryRange = errors::New("invalid history job range");
inline const veltrano::Error kErrHistoryJobsUnavailable = errors::New("history jobs unavailable");
inline const veltrano::Error kErrHistoryRangeExceedsLimit = errors::New("history job range exceeds limit");
inline const veltrano::Error kErrHistoryFillOmittedDays = errors::New("history fill omitted requested days");
inline const veltrano::Error kErrHistoryFillPanicked = errors::New("history fill stopped with a panic");

inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobCompleted = "completed";
inline constexpr std::string_view kJobFailed = "failed";

struct FillJobSnapshot {
  std::string State;           // "running", "completed" or "failed"
  std::int64_t Total = 0;      // distinct days accepted by the job
  std::int64_t Completed = 0;  // accepted days for which the fill gave back a rollup
  std::uint64_t Revision = 0;  // the change counter at the job's last change
  veltrano::Error Err;         // why the job failed
};

// Fills the given days; gives the rollups it computed and the error that ended it, if any.
using HistoryFill =
    std::function<FillResult(const Context& ctx, const tenant::ID& pharmacy, const std::vector<DayKey>& days)>;

class FillJobs {
 public:
  // Jobs run under a context derived from parent. A fill that panics is reported to onPanic (by
  // default a line on stderr) and fails its job.
  FillJobs(const Context& parent, time::Duration timeout, HistoryFill fill, sync::TaskRunner::PanicHook onPanic);
  FillJobs(const FillJobs&) = delete;
  FillJobs& operator=(const FillJobs&) = delete;
  ~FillJobs();

  // Adds the days to the pharmacy's running job, or starts a new one; gives the job's snapshot.
  Result<FillJobSnapshot> Submit(const tenant::ID& pharmacy, const std::vector<DayKey>& days);
  // The pharmacy's latest job, and false when it never had one.
  std::pair<FillJobSnapshot, bool> Snapshot(const tenant::ID& pharmacy) const;
  // Stops every job and waits for their tasks; later submissions fail, snapshots stay readable.
  void Close();

 private:
  struct fillJob {
    FillJobSnapshot status;
    std::unordered_set<DayKey> seen;
    std::vector<DayKey> pending;
  };

  void run(const std::shared_ptr<fillJob>& job, const tenant::ID& pharmacy);
  // Under mu_: a new revision stamped on the job.
  void touch(fillJob& job) { job.status.Revision = ++revision_; }

  mutable std::mutex mu_;
  std::unordered_map<tenant::ID, std::shared_ptr<fillJob>> jobs_;
  Context ctx_;
  CancelFunc cancel_;
  time::Duration timeout_;
  HistoryFill fill_;
  bool closed_ = false;
  std::uint64_t revision_ = 0;
  sync::TaskRunner tasks_;
};

std::shared_ptr<FillJobs> NewFillJobs(const Context& parent, time::Duration timeout, HistoryFill fill,
                                      sync::TaskRunner::PanicHook onPanic = nullptr);

// Close of jobs that may be absent.
void CloseFillJobs(const std::shared_ptr<FillJobs>& jobs);

// Progress of the background import of the partner's order history.
struct HistoryProgress {
  std::int64_t Total = 0;      // orders of the imported history
  std::int64_t Completed = 0;  // of those, orders whose details are complete
  std::int64_t Retry = 0;      // incomplete orders waiting for a further attempt

  static void JsonFields(json::Fields<HistoryProgress>& f) {
    f.Field("total", &HistoryProgress::Total);
    f.Field("completed", &HistoryProgress::Completed);
    f.Field("retry", &HistoryProgress::Retry);
  }
  friend bool operator==(const HistoryProgress&, const HistoryProgress&) = default;
};

}  // namespace veltrano::analytics
