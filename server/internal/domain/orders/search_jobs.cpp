/*
 * Keeps background order searches in memory, each owned by one tenant. Start registers a running
 * job, Report updates its progress, and Complete, Fail or Cancel ends it; Snapshot lets the owner
 * read it at any stage. One mutex guards the job map and the insertion list, which must name the
 * same jobs. Expired jobs are removed whenever one of these calls gets to the registry, so no
 * timer is needed.
 */
#include "server/internal/domain/orders/search_jobs.h"

#include <algorithm>

#include "base/context.h"
#include "base/panic.h"
#include "base/text.h"
#include "server/internal/domain/orders/runes.h"

namespace veltrano::orders {
namespace {

Error Internal(Error cause = {}) {
  OrderError e(kCodeInternal);
  e.Cause = std::move(cause);
  return e.ToError();
}

}  // namespace

std::string String(SearchState s) {
  switch (s) {
    case SearchState::kRunning: return "running";
    case SearchState::kDone: return "done";
    case SearchState::kError: return "error";
    case SearchState::kCancelled: return "cancelled";
    default: return "";
  }
}

bool IsTerminal(SearchState s) {
  return s == SearchState::kDone || s == SearchState::kError || s == SearchState::kCancelled;
}

// Checks age, then length, then characters, and returns the first fault. For an age below 1, Limit
// still carries the upper bound.
Error SearchFilter::Validate() const {
  if (MinAgeDays < 1 || MinAgeDays > kMaxSearchAgeDays) {
    OrderError e(kCodeOutOfRange);
    e.Count = MinAgeDays;
    e.Limit = kMaxSearchAgeDays;
    return e.ToError();
  }
  if (const auto units = static_cast<std::int64_t>(text::UTF16Len(Query)); units > kMaxSearchQueryUnits) {
    OrderError e(kCodeTooLong);
    e.Count = units;
    e.Limit = kMaxSearchQueryUnits;
    return e.ToError();
  }
  for (std::size_t i = 0; i < Query.size();) {
    const auto d = text::DecodeRune(Query, i);
    if (detail::BreaksLine(d.rune)) return OrderError(kCodeMalformed).ToError();
    i += static_cast<std::size_t>(d.size);
  }
  return {};
}

SearchState ClassifySearchFailure(const Error& err) {
  // Looks through wrapped causes, so a cancellation reported with added context still counts as
  // cancelled.
  return errors::Is(err, kCanceled) ? SearchState::kCancelled : SearchState::kError;
}

std::shared_ptr<SearchJobs> NewSearchJobs(std::shared_ptr<time::Clock> clock, SearchJobs::IDSource mint_id,
                                          time::Duration ttl, int max_jobs, std::int64_t max_pages,
                                          SearchJobs::FailureObserver on_failure) {
  if (!clock) throw Panic("orders: NewSearchJobs requires a clock");
  // Zero or negative settings mean the defaults. A missing identifier source is accepted here and
  // surfaces as an internal error in Start.
  if (ttl <= time::Duration::zero()) ttl = SearchJobs::kDefaultTTL;
  if (max_jobs <= 0) max_jobs = SearchJobs::kDefaultMaxJobs;
  if (max_pages <= 0) max_pages = SearchJobs::kDefaultMaxPages;
  return std::shared_ptr<SearchJobs>(
      new SearchJobs(std::move(clock), std::move(mint_id), ttl, max_jobs, max_pages, std::move(on_failure)));
}

SearchJobs::SearchJobs(std::shared_ptr<time::Clock> clock, IDSource mint_id, time::Duration ttl, int max_jobs,
                       std::int64_t max_pages, FailureObserver on_failure)
    : now_(std::move(clock)),
      mint_id_(std::move(mint_id)),
      ttl_(ttl),
      max_jobs_(max_jobs),
      max_pages_(max_pages),
      on_failure_(std::move(on_failure)) {}

// The caller must hold mu_. Map and list entries go together, and a list entry without a job is
// dropped as well. A job whose expiry equals now is still kept.
void SearchJobs::SweepLocked(time::Time now) {
  std::erase_if(inserted_, [&](const JobID& id) {
    const auto it = jobs_.find(id);
    if (it == jobs_.end()) return true;
    if (!it->second.Expires.Before(now)) return false;
    jobs_.erase(it);
    return true;
  });
}

Result<JobID> SearchJobs::Start(const tenant::ID& tenant, const SearchFilter& filter) {
  // Fail is qualified because the member function of that name would hide it here. A bad tenant is
  // reported as internal, a bad filter with its own code.
  if (Error err = tenant.Validate()) return veltrano::Fail(Internal(std::move(err)));
  if (Error err = filter.Validate()) return veltrano::Fail(std::move(err));

  const std::lock_guard lock(mu_);
  const time::Time now = now_->Now();
  SweepLocked(now);
  // Makes room for one more: with a limit of 2 and two live jobs, the oldest goes. Age means
  // insertion order, so later reports do not protect a job, and a running one can be dropped; its
  // next Report then returns false.
  while (!inserted_.empty() && jobs_.size() >= static_cast<std::size_t>(max_jobs_)) {
    jobs_.erase(inserted_.front());
    inserted_.pop_front();
  }
  JobID id = mint_id_ ? mint_id_() : JobID();
  if (id.empty())
    return veltrano::Fail(Internal(errors::New("orders: the identifier source gave no search job identifier")));
  // Without this check emplace would keep the old job, while the list would gain a second entry
  // for it.
  if (jobs_.contains(id)) return veltrano::Fail(Internal(errors::Errorf("orders: search job %q already exists", id)));

  Job job;
  job.Owner = tenant;
  job.State = SearchState::kRunning;
  job.Filter = filter;
  job.Progress = SearchProgress{0, max_pages_, 0};
  job.Expires = now + ttl_;
  jobs_.emplace(id, std::move(job));
  inserted_.push_back(id);
  return id;
}

// Shared path of the single-job updates. A missing job, another tenant's job and a finished job
// all give false, so the first ending wins: Complete after Cancel changes nothing. Each accepted
// change restarts the time to live. The callback runs with mu_ held and should stay short.
bool SearchJobs::Change(const tenant::ID& tenant, const JobID& id, const std::function<void(Job&)>& change) {
  const std::lock_guard lock(mu_);
  const time::Time now = now_->Now();
  SweepLocked(now);
  const auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.Owner != tenant || it->second.State != SearchState::kRunning) return false;
  change(it->second);
  it->second.Expires = now + ttl_;
  return true;
}

bool SearchJobs::Report(const tenant::ID& tenant, const JobID& id, SearchProgress progress) {
  return Change(tenant, id, [&](Job& job) {
    job.Progress.Page = std::max<std::int64_t>(progress.Page, 0);
    // A page limit below 1 falls back to the configured one; negative counts become 0.
    job.Progress.MaxPages = progress.MaxPages < 1 ? max_pages_ : progress.MaxPages;
    job.Progress.Collected = std::max<std::int64_t>(progress.Collected, 0);
  });
}

bool SearchJobs::Complete(const tenant::ID& tenant, const JobID& id, std::vector<Order> orders) {
  return Change(tenant, id, [&](Job& job) {
    job.Orders = std::move(orders);
    job.State = SearchState::kDone;
  });
}

bool SearchJobs::Fail(const tenant::ID& tenant, const JobID& id, const Error& err) {
  const bool taken = Change(tenant, id, [&](Job& job) { job.State = ClassifySearchFailure(err); });
  // Told outside the lock: the observer logs and may take its time.
  if (taken && on_failure_) on_failure_(tenant, id, err);
  return taken;
}

bool SearchJobs::Cancel(const tenant::ID& tenant, const JobID& id) {
  return Change(tenant, id, [](Job& job) { job.State = SearchState::kCancelled; });
}

// Takes the lock once for all jobs, so no search can start halfway through. Cancelled jobs stay
// readable for another ttl_.
int SearchJobs::CancelAll(const tenant::ID& tenant) {
  const std::lock_guard lock(mu_);
  const time::Time now = now_->Now();
  SweepLocked(now);
  int n = 0;
  for (auto& [id, job] : jobs_) {
    if (job.Owner != tenant || job.State != SearchState::kRunning) continue;
    job.State = SearchState::kCancelled;
    job.Expires = now + ttl_;
    ++n;
  }
  return n;
}

std::optional<SearchSnapshot> SearchJobs::Snapshot(const tenant::ID& tenant, const JobID& id) {
  const std::lock_guard lock(mu_);
  SweepLocked(now_->Now());
  const auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.Owner != tenant) return std::nullopt;
  // Copies the orders, so the caller's snapshot stays unchanged afterwards. Reading does not
  // extend the job's life.
  return SearchSnapshot{it->second.State, it->second.Progress, it->second.Orders};
}

}  // namespace veltrano::orders
