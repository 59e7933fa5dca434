/*
 * Drives the in-memory registry of order searches through its public calls, with a fake clock that
 * stands still until a test advances it. The fixture builds registries with default limits, hands
 * out countable identifiers and collects what the failure observer is told. A typical test starts
 * jobs with MustStart, changes them through the registry and reads the outcome back with StateOf
 * or Snapshot. Expiry and eviction are checked by arithmetic on the default limits of 30 minutes,
 * 20 jobs and 150 pages, so a change to those defaults changes the expected numbers here.
 */
#include "server/internal/domain/orders/search_jobs.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/panic.h"

namespace veltrano::orders {
namespace {

using std::chrono::minutes;

// One call of the failure observer, copied so that it can be compared after Fail has returned.
struct Told {
  tenant::ID tenant;
  JobID id;
  Error err;
};

// The callbacks made in Registry capture the fixture, so a registry must not outlive it. The tests
// keep theirs in local variables, which go first.
class SearchJobsTest : public ::testing::Test {
 protected:
  // The zeros for ttl, jobs and pages select the registry's defaults. An empty ids means the
  // counting source below.
  std::shared_ptr<SearchJobs> Registry(std::function<JobID()> ids = {}) {
    // minted_ also records how often an identifier was asked for, which shows whether a refused
    // start got as far as minting one.
    if (!ids) ids = [this] { return "job-" + std::to_string(++minted_); };
    return NewSearchJobs(clock_, std::move(ids), time::Duration::zero(), 0, 0,
                         [this](const tenant::ID& t, const JobID& id, const Error& err) {
                           told_.push_back({t, id, err});
                         });
  }

  // Uses EXPECT because the ASSERT macros return void and cannot stand in a function with a
  // result. After a failed start the test goes on with an empty identifier.
  JobID MustStart(SearchJobs& jobs, const tenant::ID& t, const SearchFilter& f = {.MinAgeDays = 7, .Query = ""}) {
    auto id = jobs.Start(t, f);
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().Text());
    return id.value_or("");
  }

  // A missing job reads as kNone, so a comparison with the expected state fails cleanly instead of
  // reading an empty optional.
  SearchState StateOf(SearchJobs& jobs, const tenant::ID& t, const JobID& id) {
    const auto snap = jobs.Snapshot(t, id);
    return snap ? snap->State : SearchState::kNone;
  }

  const tenant::ID ours_ = tenant::MustParse("apotheke-nord");
  const tenant::ID theirs_ = tenant::MustParse("apotheke-sued");
  // Starting at 10:00 lets the expiry tests be followed as times of day.
  std::shared_ptr<time::FakeClock> clock_ = std::make_shared<time::FakeClock>(time::Date(2026, 3, 10, 10, 0, 0));
  int minted_ = 0;
  std::vector<Told> told_;
};

// Each bound is tested on both sides: ages 0 and 1, 36500 and 36501, lengths 128 and 129.
TEST_F(SearchJobsTest, StartValidatesTheFilterAndTheTenant) {
  struct Case {
    std::string name;
    SearchFilter filter;
    std::string code;  // empty: accepted
    // Both stay 0 for malformed queries, whose error carries no numbers.
    std::int64_t count = 0, limit = 0;
  };
  // The length limit counts UTF-16 units, not bytes or characters. This plant lies outside the
  // basic plane and takes two units, so 64 of them make exactly 128 and 65 make 130.
  std::string emoji64, emoji65;
  for (int i = 0; i < 64; ++i) emoji64 += "\U0001F33F";
  emoji65 = emoji64 + "\U0001F33F";
  const std::vector<Case> cases = {
      {"age 0", {0, ""}, "validation.out_of_range", 0, 36500},
      {"age -1", {-1, ""}, "validation.out_of_range", -1, 36500},
      {"age 36501", {36501, ""}, "validation.out_of_range", 36501, 36500},
      {"age 1", {1, ""}, ""},
      {"age 36500", {36500, ""}, ""},
      {"128 characters", {3, std::string(128, 'q')}, ""},
      {"129 characters", {3, std::string(129, 'q')}, "validation.too_long", 129, 128},
      {"64 plants are 128 units", {3, emoji64}, ""},
      {"65 plants are 130 units", {3, emoji65}, "validation.too_long", 130, 128},
      {"a tab", {3, "Berg\tUlm"}, "validation.malformed"},
      {"DEL", {3, "Berg\x7f"}, "validation.malformed"},
      {"line separator", {3, "Berg\u2028"}, "validation.malformed"},
      {"names and umlauts", {3, "Özdemir 42"}, ""},
  };
  auto jobs = Registry();
  for (const Case& c : cases) {
    const auto id = jobs->Start(ours_, c.filter);
    if (c.code.empty()) {
      EXPECT_TRUE(id.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(id.has_value()) << c.name;
    const auto* e = errors::As<OrderError>(id.error());
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code, c.code) << c.name;
    EXPECT_EQ(e->Count, c.count) << c.name;
    EXPECT_EQ(e->Limit, c.limit) << c.name;
    // The error must not echo the query text.
    EXPECT_EQ(e->Value, "") << c.name;
  }
  // Five of the thirteen cases are accepted. The eight refused ones must fail before an identifier
  // is minted.
  EXPECT_EQ(minted_, 5);

  // The filter is valid here, so the refusal can only come from the empty tenant. The error must
  // be an OrderError and still wrap the tenant's own error.
  const auto bad_tenant = jobs->Start(tenant::ID(), {.MinAgeDays = 3, .Query = ""});
  ASSERT_FALSE(bad_tenant.has_value());
  ASSERT_NE(errors::As<OrderError>(bad_tenant.error()), nullptr);
  EXPECT_EQ(errors::As<OrderError>(bad_tenant.error())->Code, "internal.error");
  EXPECT_TRUE(errors::Is(bad_tenant.error(), tenant::kErrInvalid));
}

// Covers a source that returns an empty identifier and one that repeats itself. Both must make
// Start fail instead of storing a job.
TEST_F(SearchJobsTest, IdentifierSourceAndClockAreChecked) {
  for (const auto& ids : std::vector<std::function<JobID()>>{[] { return JobID(); }, [] { return JobID("same"); }}) {
    auto jobs = Registry(ids);
    // This extra call only tells the two sources apart. They keep no state, so it does not shift
    // what the registry gets.
    const bool duplicate = !ids().empty();
    if (duplicate) MustStart(*jobs, ours_);
    const auto id = jobs->Start(ours_, {.MinAgeDays = 1, .Query = ""});
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(errors::As<OrderError>(id.error())->Code, "internal.error");
    if (duplicate) {
      // The refused duplicate must not have replaced the job that already holds the identifier.
      EXPECT_EQ(StateOf(*jobs, ours_, "same"), SearchState::kRunning);
    }
  }

  try {
    (void)NewSearchJobs(nullptr, [] { return JobID("x"); });
    FAIL() << "no panic";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(), "orders: NewSearchJobs requires a clock");
  }
}

TEST_F(SearchJobsTest, FullRegistryEvictsTheOldestStartedJobOfAnyPharmacy) {
  auto jobs = Registry();
  // One foreign job and the 19 below fill the registry to its default of 20.
  const JobID first = MustStart(*jobs, theirs_);
  std::vector<JobID> ours;
  for (int i = 0; i < 19; ++i) ours.push_back(MustStart(*jobs, ours_));
  // A report extends the job's life but must not move it back in the eviction order, so this job
  // is still the first to go.
  ASSERT_TRUE(jobs->Report(theirs_, first, {1, 10, 0}));

  // The 21st start evicts the other pharmacy's job, and the 20 jobs left all belong to ours_.
  ours.push_back(MustStart(*jobs, ours_));
  EXPECT_FALSE(jobs->Report(theirs_, first, {2, 10, 0}));
  EXPECT_FALSE(jobs->Snapshot(theirs_, first).has_value());
  for (const JobID& id : ours) EXPECT_EQ(StateOf(*jobs, ours_, id), SearchState::kRunning) << id;

  // The start order decides, not the state.
  ASSERT_TRUE(jobs->Complete(ours_, ours[5], {}));
  // The registry is full again, so this start drops ours[0], which is still running, and keeps the
  // finished ours[5].
  MustStart(*jobs, theirs_);
  EXPECT_FALSE(jobs->Snapshot(ours_, ours[0]).has_value());
  EXPECT_TRUE(jobs->Snapshot(ours_, ours[5]).has_value());
}

// A wrong pharmacy gets the same answers as an unknown identifier: nothing, false or 0. The job
// and the observer must not notice the attempts.
TEST_F(SearchJobsTest, ForeignJobsAreNotFound) {
  auto jobs = Registry();
  const JobID id = MustStart(*jobs, ours_);
  EXPECT_FALSE(jobs->Snapshot(theirs_, id).has_value());
  EXPECT_FALSE(jobs->Cancel(theirs_, id));
  EXPECT_FALSE(jobs->Report(theirs_, id, {1, 1, 1}));
  EXPECT_FALSE(jobs->Complete(theirs_, id, {}));
  EXPECT_FALSE(jobs->Fail(theirs_, id, errors::New("boom")));
  EXPECT_EQ(jobs->CancelAll(theirs_), 0);
  EXPECT_FALSE(jobs->Cancel(ours_, "job-404"));
  EXPECT_TRUE(told_.empty());

  const auto snap = jobs->Snapshot(ours_, id);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->State, SearchState::kRunning);
  // A fresh job expects the default 150 pages, and the foreign report of 1, 1, 1 left no trace.
  EXPECT_EQ(snap->Progress, (SearchProgress{0, 150, 0}));
}

TEST_F(SearchJobsTest, ReportClampsAndCompleteHandsOverCopies) {
  auto jobs = Registry();
  const JobID id = MustStart(*jobs, ours_);
  struct Case {
    SearchProgress reported, stored;
  };
  // Negative counts become 0, and an expected total of 0 or less becomes 150. A page beyond the
  // total is kept, as 6 of 1 shows.
  for (const Case& c : std::vector<Case>{
           {{-3, 12, -1}, {0, 12, 0}},
           {{4, 0, 2}, {4, 150, 2}},
           {{5, -7, 3}, {5, 150, 3}},
           {{6, 1, 4}, {6, 1, 4}},
       }) {
    ASSERT_TRUE(jobs->Report(ours_, id, c.reported));
    EXPECT_EQ(jobs->Snapshot(ours_, id)->Progress, c.stored);
  }

  std::vector<Order> found(2);
  found[0].Number = ParseOrderNumber("A-1").value();
  found[1].Number = ParseOrderNumber("A-2").value();
  ASSERT_TRUE(jobs->Complete(ours_, id, found));
  // Clearing the caller's vector, and later the one in the snapshot, must leave the registry's
  // orders untouched.
  found.clear();
  auto snap = jobs->Snapshot(ours_, id);
  ASSERT_TRUE(snap.has_value());
  EXPECT_EQ(snap->State, SearchState::kDone);
  ASSERT_EQ(snap->Orders.size(), 2u);
  snap->Orders.clear();
  EXPECT_EQ(jobs->Snapshot(ours_, id)->Orders.size(), 2u);

  // A job leaves running once.
  EXPECT_FALSE(jobs->Report(ours_, id, {7, 1, 1}));
  EXPECT_FALSE(jobs->Cancel(ours_, id));
  // Had this been taken, the empty list would have replaced the two orders counted next.
  EXPECT_FALSE(jobs->Complete(ours_, id, {}));
  EXPECT_EQ(jobs->Snapshot(ours_, id)->Orders.size(), 2u);
}

TEST_F(SearchJobsTest, FailClassifiesAndTellsTheObserverOnlyWhenTaken) {
  auto jobs = Registry();
  const auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // A timeout of zero stands for a search that ran out of time, which must end as an error and not
  // as cancelled.
  const auto [late, stop] = WithTimeout(Context::Background(), std::chrono::nanoseconds(0));

  struct Case {
    std::string name;
    Error err;
    SearchState state;
  };
  const std::vector<Case> cases = {
      {"cancellation", errors::Errorf("orders: search: %w", ctx.Err()), SearchState::kCancelled},
      {"deadline", errors::Errorf("orders: search: %w", late.Err()), SearchState::kError},
      {"other error", errors::New("zerediva: upstream"), SearchState::kError},
      {"no error", Error(), SearchState::kError},
  };
  for (const Case& c : cases) {
    told_.clear();
    const JobID id = MustStart(*jobs, ours_);
    ASSERT_TRUE(jobs->Fail(ours_, id, c.err)) << c.name;
    EXPECT_EQ(StateOf(*jobs, ours_, id), c.state) << c.name;
    // The observer hears of each failure that is taken, a cancellation and an empty error
    // included, and gets the error unchanged.
    ASSERT_EQ(told_.size(), 1u) << c.name;
    EXPECT_EQ(told_[0].tenant, ours_);
    EXPECT_EQ(told_[0].id, id);
    EXPECT_EQ(told_[0].err, c.err);
  }
  stop();

  told_.clear();
  const JobID done = MustStart(*jobs, ours_);
  ASSERT_TRUE(jobs->Complete(ours_, done, {}));
  // The job is already done, so the late failure changes nothing and the observer stays silent.
  EXPECT_FALSE(jobs->Fail(ours_, done, errors::New("late")));
  EXPECT_EQ(StateOf(*jobs, ours_, done), SearchState::kDone);
  EXPECT_TRUE(told_.empty());

  EXPECT_EQ(String(SearchState::kCancelled), "cancelled");
  EXPECT_EQ(String(SearchState::kNone), "");
  EXPECT_FALSE(IsTerminal(SearchState::kRunning));
  EXPECT_TRUE(IsTerminal(SearchState::kError));
}

// The registry's mutex is not recursive, so Fail has to release it before it calls the observer.
// Otherwise the Snapshot inside could not take it.
TEST_F(SearchJobsTest, ObserverMayCallBackIntoTheRegistry) {
  // Declared before it is built because the observer captures it by reference. The observer first
  // runs in Fail, when the pointer is set.
  std::shared_ptr<SearchJobs> jobs;
  std::optional<SearchSnapshot> seen;
  jobs = NewSearchJobs(
      clock_, [] { return JobID("only"); }, time::Duration::zero(), 0, 0,
      [&](const tenant::ID& t, const JobID& id, const Error&) { seen = jobs->Snapshot(t, id); });
  const JobID id = MustStart(*jobs, ours_);
  ASSERT_TRUE(jobs->Fail(ours_, id, errors::New("boom")));
  ASSERT_TRUE(seen.has_value());
  // The new state is already stored when the observer runs.
  EXPECT_EQ(seen->State, SearchState::kError);
}

TEST_F(SearchJobsTest, JobsExpireAfterTheirLastChangeNotTheirLastPoll) {
  auto jobs = Registry();
  const JobID finished = MustStart(*jobs, ours_);
  const JobID busy = MustStart(*jobs, ours_);
  ASSERT_TRUE(jobs->Complete(ours_, finished, {}));  // 10:00
  // At 10:30 the finished job is exactly 30 minutes old and still there, since only an expiry
  // before now drops it. The 30 polls do not help it, so it is gone at 10:31.
  for (int minute = 1; minute <= 30; ++minute) {
    clock_->Advance(minutes(1));
    EXPECT_TRUE(jobs->Snapshot(ours_, finished).has_value()) << "10:" << minute;
    EXPECT_TRUE(jobs->Report(ours_, busy, {minute, 60, 0}));
  }
  clock_->Advance(minutes(1));  // 10:31
  EXPECT_FALSE(jobs->Snapshot(ours_, finished).has_value());
  // Reports run from 10:31 to 11:00 and the clock ends at 11:01, far beyond one ttl from the
  // start.
  for (int minute = 0; minute < 30; ++minute) {
    EXPECT_TRUE(jobs->Report(ours_, busy, {31 + minute, 60, 0}));
    clock_->Advance(minutes(1));
  }
  EXPECT_EQ(StateOf(*jobs, ours_, busy), SearchState::kRunning);

  // An expired running job takes no further change.
  clock_->Advance(minutes(31));
  // The last report at 11:00 set the expiry to 11:30, and it is now 11:32.
  EXPECT_FALSE(jobs->Report(ours_, busy, {61, 60, 0}));
}

TEST_F(SearchJobsTest, CancelAllCountsRunningJobsOfThePharmacy) {
  auto jobs = Registry();
  const JobID a = MustStart(*jobs, ours_);
  const JobID b = MustStart(*jobs, ours_);
  const JobID done = MustStart(*jobs, ours_);
  const JobID failed = MustStart(*jobs, ours_);
  const JobID foreign = MustStart(*jobs, theirs_);
  ASSERT_TRUE(jobs->Complete(ours_, done, {}));
  ASSERT_TRUE(jobs->Fail(ours_, failed, errors::New("boom")));

  EXPECT_EQ(jobs->CancelAll(ours_), 2);
  EXPECT_EQ(StateOf(*jobs, ours_, a), SearchState::kCancelled);
  EXPECT_EQ(StateOf(*jobs, ours_, b), SearchState::kCancelled);
  EXPECT_EQ(StateOf(*jobs, ours_, done), SearchState::kDone);
  EXPECT_EQ(StateOf(*jobs, ours_, failed), SearchState::kError);
  EXPECT_EQ(StateOf(*jobs, theirs_, foreign), SearchState::kRunning);
  EXPECT_EQ(jobs->CancelAll(ours_), 0);

  // The cancellation counts as a change: the jobs live ttl from it.
  clock_->Advance(minutes(30));
  // At 10:30 the foreign job is just within its life. This cancellation moves its expiry to 11:00,
  // while a and b, cancelled at 10:00, are gone at 10:31.
  EXPECT_TRUE(jobs->Cancel(theirs_, foreign));
  clock_->Advance(minutes(1));
  EXPECT_FALSE(jobs->Snapshot(ours_, a).has_value());
  EXPECT_TRUE(jobs->Snapshot(theirs_, foreign).has_value());
}

// Runs one reporter and one poller for each of four jobs. The clock never moves, so no job can
// expire meanwhile.
TEST_F(SearchJobsTest, ConcurrentReportersAndPollers) {
  auto jobs =
      NewSearchJobs(clock_, [n = std::make_shared<std::atomic<int>>(0)] { return "job-" + std::to_string(++*n); });
  std::vector<JobID> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(MustStart(*jobs, ours_));
  std::vector<std::jthread> workers;
  for (const JobID& id : ids) {
    // The identifier is captured by value because the loop variable ends with each round while the
    // thread runs on.
    workers.emplace_back([&, id] {
      for (int page = 1; page <= 200; ++page) ASSERT_TRUE(jobs->Report(ours_, id, {page, 200, page}));
      ASSERT_TRUE(jobs->Complete(ours_, id, std::vector<Order>(3)));
    });
    workers.emplace_back([&, id] {
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(jobs->Snapshot(ours_, id).has_value());
    });
  }
  // Destroying a jthread joins it, so all reports and completions are finished before the checks.
  workers.clear();
  for (const JobID& id : ids) {
    const auto snap = jobs->Snapshot(ours_, id);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->State, SearchState::kDone);
    EXPECT_EQ(snap->Progress, (SearchProgress{200, 200, 200}));
    EXPECT_EQ(snap->Orders.size(), 3u);
  }
}

}  // namespace
}  // namespace veltrano::orders
