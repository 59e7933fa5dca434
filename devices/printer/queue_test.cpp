/*
 * Checks how the queue turns refusals of an inner printer into pending jobs, retries them and
 * records the outcome. A scripted inner printer answers each call by its number, and several tests
 * replace the pause between attempts with one that returns at once or waits for an event, so that
 * no test takes real half minutes. A typical test submits a job, waits in Idle until the
 * background retries are over, and reads the job back under the queue's own ID. The inner
 * printer's call count and the counted pauses show how many attempts were made.
 */
#include "devices/printer/queue.h"

#include <atomic>
#include <deque>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/sync.h"
#include "devices/printer/errors.h"

namespace veltrano::devices::printer {
namespace {

// An inner printer that answers each Submit from a script (the last answer repeats) and remembers the
// statuses it accepted.
class Scripted : public Printer {
 public:
  using Answer = std::function<Result<JobStatus>(int call)>;
  explicit Scripted(Answer answer) : answer_(std::move(answer)) {}

  Error Close() override {
    closed = true;
    return {};
  }
  devices::Descriptor Descriptor() const override { return {}; }
  // Reports an accepted job as completed although Submit called it processing, so a test can tell
  // the inner printer's answer from the queue's own record.
  Result<JobStatus> Job(const Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    const auto it = accepted_.find(id);
    if (it == accepted_.end()) return Fail(errors::Errorf("%w: no job %q", kErrNotSupported, id));
    JobStatus s = it->second;
    s.State = JobState::kCompleted;
    s.Reasons = {"job-completed-successfully"};
    return s;
  }
  Error Probe(const Context&) override { return {}; }
  Result<printer::Status> Status(const Context&) override { return printer::Status{}; }
  Result<JobStatus> Submit(const Context&, const printer::Job&) override {
    const int call = ++calls;
    // The script runs without mu_ held, so an answer that blocks does not hold up a concurrent Job
    // call.
    auto answer = answer_(call);
    if (answer) {
      std::lock_guard lock(mu_);
      accepted_[answer->ID] = *answer;
    }
    return answer;
  }

  // Atomic because retries and extra test threads call Submit while the test thread reads the
  // count.
  std::atomic<int> calls = 0;
  std::atomic<bool> closed = false;

 private:
  Answer answer_;
  std::mutex mu_;
  std::map<std::string, JobStatus> accepted_;
};

// A job that passes the queue's check; a default Job without a document is refused as invalid.
Job ValidJob() {
  Job j;
  j.Document = std::string(200, 'x');
  return j;
}

Result<JobStatus> Accepted(const std::string& id, std::vector<std::string> reasons = {}) {
  JobStatus s;
  s.ID = id;
  s.State = JobState::kProcessing;
  s.Reasons = std::move(reasons);
  s.Message = "inner message";
  return s;
}

const Error kPaper = errors::Errorf("%w (media-empty-error)", kErrOutOfPaper);
const Error kStoppedErr = errors::Errorf("%w (paused)", kErrStopped);

// Pauses of the queue that return at once (or the context's error) and are counted.
struct Pauses {
  std::atomic<int> count = 0;
  // The adjustment keeps a pointer to this object, which therefore has to outlive the last pause
  // the queue takes.
  std::vector<queueAdjustment> Adjust(std::int64_t attempts = 60) {
    return {[this, attempts](Queue& q) {
      q.maxAttempts = attempts;
      q.sleep = [this](const Context& ctx, Clock::duration d) -> Error {
        EXPECT_EQ(d, std::chrono::seconds(30));
        ++count;
        return ctx.Err();
      };
    }};
  }
};

std::shared_ptr<Queue> QueueOf(std::shared_ptr<Printer> inner, std::vector<queueAdjustment> adjust) {
  auto q = NewQueue(std::move(inner), adjust);
  EXPECT_TRUE(q) << q.error().Text();
  return *q;
}

TEST(Queue, OutOfPaperThenAccepted) {
  // Holds the queue in its first pause, so the pending state can be examined before the second
  // attempt starts.
  sync::Event go;
  auto inner = std::make_shared<Scripted>([](int call) -> Result<JobStatus> {
    if (call == 1) return Fail(kPaper);
    return Accepted("7", {"job-printing"});
  });
  auto q = QueueOf(inner,
                   {[go](Queue& q) { q.sleep = [go](const Context& ctx, Clock::duration) { return go.Wait(ctx); }; }});
  auto s = q->Submit(Context::Background(), ValidJob());
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->ID, "q1");
  EXPECT_EQ(s->State, JobState::kPending);
  EXPECT_EQ(s->Reasons, (std::vector<std::string>{"job-queued-for-retry", "attempts-1"}));
  EXPECT_EQ(s->Attempts, 1);
  EXPECT_EQ(s->LastError, "printer: out of paper (media-empty-error)");
  // The inner printer has accepted nothing yet, so this answer has to come from the queue's own
  // record.
  EXPECT_EQ(*q->Job(Context::Background(), "q1"), *s);
  go.Set();
  // An Error converts to true when it holds a failure, so a false result here means that Idle
  // succeeded.
  ASSERT_FALSE(q->Idle(Context::Background()));
  auto later = q->Job(Context::Background(), "q1");
  ASSERT_TRUE(later) << later.error().Text();
  EXPECT_EQ(later->ID, "q1");
  EXPECT_EQ(later->State, JobState::kCompleted);  // the inner printer's view
  EXPECT_EQ(later->Attempts, 2);
  EXPECT_EQ(later->LastError, "");
  EXPECT_EQ(inner->calls.load(), 2);
}

TEST(Queue, AlwaysStoppedWarnsThenAborts) {
  std::shared_ptr<Queue> q;
  std::map<int, std::vector<std::string>> seen;
  auto inner = std::make_shared<Scripted>([&](int call) -> Result<JobStatus> {
    // Asks the queue from inside an attempt, which works only while the queue holds no lock over
    // the inner Submit. Call 5 sees the four failures before it; call 6 sees five, which reaches
    // warnAfter and changes the reason.
    if (call == 5 || call == 6) seen[call] = q->Job(Context::Background(), "q1")->Reasons;
    return Fail(kStoppedErr);
  });
  Pauses pauses;
  q = QueueOf(inner, pauses.Adjust());
  auto s = q->Submit(Context::Background(), ValidJob());
  ASSERT_TRUE(s);
  ASSERT_FALSE(q->Idle(Context::Background()));
  EXPECT_EQ(seen[5], (std::vector<std::string>{"job-queued-for-retry", "attempts-4"}));
  EXPECT_EQ(seen[6], (std::vector<std::string>{"job-queued-for-retry-warning", "attempts-5"}));
  auto end = q->Job(Context::Background(), "q1");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->State, JobState::kAborted);
  EXPECT_EQ(end->Reasons, std::vector<std::string>{"attempts-60"});
  EXPECT_EQ(end->Attempts, 60);
  EXPECT_EQ(end->LastError, "printer: stopped (paused)");
  EXPECT_EQ(inner->calls.load(), 60);
  // The first attempt needs no pause and none follows the last, so 60 attempts have 59 pauses
  // between them.
  EXPECT_EQ(pauses.count.load(), 59);
}

TEST(Queue, RefusalsNotWaitedOut) {
  // Either the document may already have reached the printer, so a retry could print it twice, or
  // the refusal is not one of the two that may be waited out.
  const std::pair<Error, std::string> cases[] = {
      {errors::Errorf("%w: 192.0.2.1:9100", kErrOffline), "offline"},
      {maybeSent(kPaper), "out of paper after bytes may have left"},
      {errors::Errorf("%w: %w", kErrAnswerLost, kStoppedErr), "stopped with the answer lost"},
      {kErrJobRejected, "rejected"},
  };
  for (const auto& [refusal, name] : cases) {
    auto inner = std::make_shared<Scripted>([&](int) -> Result<JobStatus> { return Fail(refusal); });
    Pauses pauses;
    auto q = QueueOf(inner, pauses.Adjust());
    auto s = q->Submit(Context::Background(), ValidJob());
    ASSERT_FALSE(s) << name;
    // The caller gets the inner printer's error unchanged, and no job is recorded for it.
    EXPECT_EQ(s.error(), refusal) << name;
    EXPECT_FALSE(q->Job(Context::Background(), "q1")) << name;
    EXPECT_EQ(inner->calls.load(), 1) << name;
  }
  // Marking a refusal as not sent does not hide its cause, so it can still be waited out. An empty
  // Error is no refusal at all.
  EXPECT_TRUE(canWaitOut(notSent(kPaper)));
  EXPECT_FALSE(canWaitOut(Error{}));

  // An invalid job is refused before the inner printer, and nothing is recorded.
  auto inner = std::make_shared<Scripted>([](int) { return Accepted("1"); });
  auto q = QueueOf(inner, {});
  EXPECT_TRUE(errors::Is(q->Submit(Context::Background(), Job{}).error(), kErrInvalidJob));
  EXPECT_EQ(inner->calls.load(), 0);
  EXPECT_EQ(q->Job(Context::Background(), "q1").error().Text(),
            "printer: not supported by this printer: no job \"q1\" in the queue");
  EXPECT_EQ(NewQueue(nullptr).error().Text(), "devices: invalid descriptor: a queue needs a printer to hand jobs to");
}

TEST(Queue, SingleAttemptAbortsAtOnce) {
  auto inner = std::make_shared<Scripted>([](int) -> Result<JobStatus> { return Fail(kPaper); });
  Pauses pauses;
  // With one attempt allowed the first is also the last: Submit still succeeds, but the job it
  // returns is already aborted and no retry is started.
  auto q = QueueOf(inner, pauses.Adjust(1));
  auto s = q->Submit(Context::Background(), ValidJob());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, JobState::kAborted);
  EXPECT_EQ(s->Reasons, std::vector<std::string>{"attempts-1"});
  EXPECT_EQ(s->Attempts, 1);
  EXPECT_EQ(s->LastError, "printer: out of paper (media-empty-error)");
  EXPECT_FALSE(q->Idle(Context::Background()));
  EXPECT_EQ(pauses.count.load(), 0);
}

TEST(Queue, LogKeeps64Jobs) {
  auto inner = std::make_shared<Scripted>([](int call) { return Accepted("i" + std::to_string(call)); });
  auto q = QueueOf(inner, {});
  // The 65th job pushes out the oldest, so q1 is unknown afterwards while q2 is still found. The
  // queue answers with its own ID even though the inner printer called that job i2.
  for (int i = 1; i <= 65; ++i) {
    auto s = q->Submit(Context::Background(), ValidJob());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->ID, "q" + std::to_string(i));
    EXPECT_EQ(s->Attempts, 1);
  }
  EXPECT_EQ(q->Job(Context::Background(), "q1").error().Text(),
            "printer: not supported by this printer: no job \"q1\" in the queue");
  auto q2 = q->Job(Context::Background(), "q2");
  ASSERT_TRUE(q2);
  EXPECT_EQ(q2->State, JobState::kCompleted);
  EXPECT_EQ(q2->ID, "q2");
}

TEST(Queue, CloseWhileWaiting) {
  auto inner = std::make_shared<Scripted>([](int) -> Result<JobStatus> { return Fail(kPaper); });
  // Keeps the real sleep but makes it an hour long, so the test ends quickly only if Close
  // interrupts the pause.
  auto q = QueueOf(inner, {[](Queue& q) { q.interval = std::chrono::hours(1); }});
  EXPECT_FALSE(q->Idle(Context::Background()));
  ASSERT_TRUE(q->Submit(Context::Background(), ValidJob()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The retry task is still in its pause here, so Idle can end only through its cancelled context.
  EXPECT_EQ(q->Idle(ctx), kCanceled);
  EXPECT_FALSE(q->Close());
  EXPECT_TRUE(inner->closed.load());
  EXPECT_FALSE(q->Idle(Context::Background()));
  auto s = q->Job(Context::Background(), "q1");
  // Closing does not turn a waiting job into an aborted one; it keeps its last recorded state.
  EXPECT_EQ(s->State, JobState::kPending);
  EXPECT_EQ(inner->calls.load(), 1);
  // After Close the first attempt is still made; a waited-out job stays pending.
  ASSERT_TRUE(q->Submit(Context::Background(), ValidJob()));
  EXPECT_FALSE(q->Idle(Context::Background()));
  EXPECT_EQ(q->Job(Context::Background(), "q2")->State, JobState::kPending);
}

TEST(Queue, BlockedInnerSubmitBlocksNoOtherJob) {
  sync::Event release;
  sync::Event entered;
  auto inner = std::make_shared<Scripted>([&](int call) -> Result<JobStatus> {
    if (call == 2) {
      entered.Set();
      EXPECT_FALSE(release.Wait(Context::Background()));
    }
    return Accepted("i" + std::to_string(call));
  });
  auto q = QueueOf(inner, {});
  ASSERT_TRUE(q->Submit(Context::Background(), ValidJob()));
  std::thread blocked([&] { EXPECT_TRUE(q->Submit(Context::Background(), ValidJob())); });
  // Once this returns, the second Submit is known to be inside the inner printer, so the checks
  // below really run while it is blocked.
  EXPECT_FALSE(entered.Wait(Context::Background()));
  EXPECT_EQ(q->Job(Context::Background(), "q1")->ID, "q1");
  // A Submit still in its first attempt is not a retry task, so Idle does not wait for it. The
  // release must come before the join, or the thread would never end.
  EXPECT_FALSE(q->Idle(Context::Background()));
  release.Set();
  blocked.join();
  EXPECT_EQ(q->Job(Context::Background(), "q2")->ID, "q2");
}

}  // namespace
}  // namespace veltrano::devices::printer
