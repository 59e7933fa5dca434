/*
 * Checks what a submitter gets back from Write: the verdict of a run it could wait for, or the
 * error that says the write is queued. Write submits, tries an immediate start and then waits or
 * gives up; gates hold the executor in the middle of a run so that each branch is reached on
 * purpose. The threads meet at events, at the number of registered waiters and at store hooks, not
 * at fixed sleeps. The Settle tests then pin how a job's state and stored problem become an error.
 */
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/apperr/json.h"
#include "server/internal/domain/zeredivawrites/queue_test.h"

namespace veltrano::zeredivawrites {
namespace {

using namespace queuetest;  // NOLINT(google-build-using-namespace): the fixture of every test here

// Real time, not the queue's clock. It only limits how long a broken test can hang.
constexpr auto kPatience = seconds(10);

// A run that holds the executor until the test lets it go.
struct Gate {
  sync::Event running;
  sync::Event release;

  // The step keeps a pointer to the gate, so the gate has to outlive the run. The tests join the
  // pass or close the service before it goes out of scope.
  Script::Step Step(const zeredivawrites::Result& r = outcome(Outcome::Done)) {
    return [this, r](const Context&, const Job&) {
      running.Set();
      EXPECT_TRUE(release.WaitFor(kPatience)) << "the test never let the run go";
      return r;
    };
  }
};

// For "shipped" the request is the object {"status":"shipped"} and the expectation is the bare
// JSON text "shipped". Repeating the call with the same arguments therefore gives the same write.
Spec change(const std::string& order, const std::string& status) {
  Spec s;
  s.Kind = kOrderStatus;
  s.Subject = order;
  s.Request = RawMessage(Sprintf(R"({"status":%q})", status));
  s.Expect = RawMessage(Sprintf("%q", status));
  return s;
}

// Lets the gate go once somebody waits for a job.
std::thread releaseWhenWaited(Service& s, Gate& gate, std::size_t waiters = 1) {
  // Looks once a millisecond, about 10 s at most, and then opens the gate in either case, so that
  // a missing waiter makes the test fail and not hang. The service and the gate are held by
  // reference, so the thread must be joined first.
  return std::thread([&s, &gate, waiters] {
    for (int i = 0; i < 10000 && ServiceProbe::waiters(s) < waiters; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    gate.release.Set();
  });
}

TEST(Write, AnIdleLaneAnswersWithThePartnersVerdict) {
  Queue q;
  auto [done, err] = q.service->Write(Context(), kPharmacy, change("1001", "shipped"));
  EXPECT_FALSE(err) << err.Text();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->State, State::Done);
  EXPECT_EQ(q.executor->Calls().size(), 1U);

  // The scripted conflict carries a parameter, to show that the job's stored problem comes back to
  // the caller as an error with the same code and values.
  q.executor->Then(
      outcome(Outcome::Conflict,
              apperr::New("order.status_transition_invalid").WithParams(apperr::MustParams({{"from", "cancelled"}}))));
  auto [held, clash] = q.service->Write(Context(), kPharmacy, change("1002", "shipped"));
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->State, State::Conflict);
  auto app = apperr::From(clash);
  ASSERT_TRUE(app.has_value()) << clash.Text();
  EXPECT_EQ(app->Code(), "order.status_transition_invalid");
  ASSERT_NE(app->Params().Find("from"), nullptr);
  EXPECT_EQ(app->Params().Find("from")->AsString(), "cancelled");
}

TEST(Write, ASecondChangeOfAQueuedOrderIsQueuedAtOnce) {
  Queue q;
  // Submit leaves the job queued without starting it, so the second change finds an older job of
  // its order in front and returns without trying a start.
  auto first = q.service->Submit(Context(), kPharmacy, change("1001", "shipped"));
  ASSERT_TRUE(first);
  auto [second, err] = q.service->Write(Context(), kPharmacy, change("1001", "delivered"));
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->ID, first->ID);
  EXPECT_EQ(QueuedJob(err), std::make_pair(second->ID, true));
  EXPECT_EQ(err.Text(), "zeredivawrites: the write waits in the queue (" + second->ID + ")");
  // Closing lets a start in the background finish first, so the empty call list is final.
  q.service->Close();
  EXPECT_TRUE(q.executor->Calls().empty());

  // Without immediate sending nothing starts either.
  Queue r;
  r.Set([](Settings& s) { s.SendImmediately = false; });
  auto [job, queued] = r.service->Write(Context(), kPharmacy, change("1001", "shipped"));
  r.service->Close();
  EXPECT_TRUE(QueuedJob(queued).second);
  EXPECT_TRUE(r.executor->Calls().empty());
}

TEST(Write, WithoutWaitingIsQueuedThoughStarted) {
  Queue q;
  Gate gate;
  q.executor->Then(gate.Step());
  // The start is made, but its answer is not waited for. The caller gets the queued error even
  // though the job is already on its way.
  auto [job, err] = q.service->Write(WithoutWaiting(Context()), kPharmacy, change("1001", "shipped"));
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(QueuedJob(err), std::make_pair(job->ID, true));
  EXPECT_TRUE(gate.running.WaitFor(kPatience)) << "started in the background";
  // The gate is opened before closing, because Close waits for the run that the gate holds.
  gate.release.Set();
  q.service->Close();
  EXPECT_EQ(q.Read(*job).State, State::Done);
}

TEST(Write, WhileAPassSendsTheJobIsReadAgain) {
  // Still queued: the write waits for a pass.
  {
    Queue q;
    Gate gate;
    q.Seed(1, "1001");
    q.executor->Then(gate.Step());
    std::thread pass([&] { q.Pass(); });
    ASSERT_TRUE(gate.running.WaitFor(kPatience));
    // The pass holds the lane with order 1001, so the immediate start is refused. The job is read
    // again, found still queued, and handed back.
    auto [job, err] = q.service->Write(Context(), kPharmacy, change("1002", "shipped"));
    EXPECT_FALSE(gate.release.IsSet());
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->State, State::Queued);
    EXPECT_EQ(QueuedJob(err), std::make_pair(job->ID, true));
    gate.release.Set();
    pass.join();
  }
  // Taken by the pass meanwhile: the write waits for its outcome.
  {
    Queue q;
    Gate first, second;
    q.Seed(1, "1001");
    q.executor->Then(first.Step());
    q.executor->Then(second.Step());
    std::thread pass([&] { q.Pass(); });
    ASSERT_TRUE(first.running.WaitFor(kPatience));
    // Lets the hook act once. Later reads, such as those made while waiting, must go through
    // untouched.
    std::atomic<bool> armed = true;
    // The read after the refused start: the pass goes on to the new job before it is answered.
    q.store->SetHook([&](Op op, const tenant::ID&, std::string_view) {
      if (op == Op::Get && armed.exchange(false)) {
        // Lets the pass finish order 1001 and waits until it has order 1002 in the executor. The
        // read that triggered the hook then finds the job running, and Write goes on to wait for
        // it.
        first.release.Set();
        EXPECT_TRUE(second.running.WaitFor(kPatience));
      }
      return Error();
    });
    // The second run ends only after the write has registered as a waiter, so the answer comes
    // through waiting and not from a job already done.
    std::thread releaser = releaseWhenWaited(*q.service, second);
    auto [job, err] = q.service->Write(Context(), kPharmacy, change("1002", "shipped"));
    releaser.join();
    pass.join();
    EXPECT_FALSE(err) << err.Text();
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->State, State::Done);
    EXPECT_EQ(q.executor->Subjects(), (std::vector<std::string>{"1001", "1002"}));
  }
}

TEST(Write, AContextEndingDuringTheRunLeavesTheWriteQueued) {
  Queue q;
  Gate gate;
  q.executor->Then(gate.Step());
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([&, cancel = cancel] {
    // Cancels only once the run has begun, so the caller is past the submission and the start.
    EXPECT_TRUE(gate.running.WaitFor(kPatience));
    cancel();
  });
  auto [job, err] = q.service->Write(ctx, kPharmacy, change("1001", "shipped"));
  canceller.join();
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(QueuedJob(err), std::make_pair(job->ID, true));
  // Write has already returned at this point, so it did not need the run to end.
  gate.release.Set();
  q.service->Close();
  EXPECT_EQ(q.Read(*job).State, State::Done) << "the run goes on without its caller";
  EXPECT_EQ(q.journal->Jobs().size(), 1U);
}

TEST(Write, ARunThatWillBeTriedAgainReleasesTheWaiter) {
  Queue q;
  q.executor->Then(outcome(Outcome::Retry, apperr::New("partner.locked_out")));
  auto [job, err] = q.service->Write(Context(), kPharmacy, change("1001", "shipped"));
  ASSERT_TRUE(job.has_value());
  // The job has one attempt and is not running, which counts as an outcome even though the queue
  // will try it again.
  EXPECT_EQ(job->State, State::Retrying);
  EXPECT_EQ(job->Attempts, 1);
  EXPECT_EQ(QueuedJob(err), std::make_pair(job->ID, true));
}

TEST(Write, AWaiterWhoseJobIsRetriedMeanwhileWaitsForTheNextRun) {
  Queue q;
  q.Pass();  // recovers the empty lane, so that the running job below stays running
  Job j = q.Seed(1, "1001", State::Running, kOrderStatus, 1);
  std::atomic<bool> answered = false;
  std::pair<std::optional<Job>, Error> got;
  std::thread caller([&] {
    // The result is stored before the flag is set, and the main thread reads it only after the
    // join.
    got = q.service->Write(Context(), kPharmacy, change("1001", "shipped"));
    answered = true;
  });
  // Returns as soon as a waiter is registered or the call has ended; which of the two it was is
  // checked afterwards.
  auto waitForWaiter = [&] {
    for (int i = 0; i < 10000 && !answered && ServiceProbe::waiters(*q.service) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  waitForWaiter();
  ASSERT_FALSE(answered) << "a running job is waited for";
  // The run ended uncertain without a word to the waiter; a person then retries the job.
  Job unconfirmed = q.Read(j);
  unconfirmed.State = State::Unconfirmed;
  // Saved straight into the store, which tells nobody, so the caller is still waiting when the job
  // is retried.
  ASSERT_TRUE(q.store->Save(Context(), kPharmacy, unconfirmed));
  Actor anna;
  anna.UserID = "u-anna";
  auto retried = q.service->Retry(Context(), kPharmacy, j.ID, anna);
  ASSERT_TRUE(retried) << retried.error().Text();
  EXPECT_EQ(retried->Attempts, 0);
  // A woken waiter drops its registration, reads the job and registers again. Waiting for that
  // makes sure it has seen the job with no attempts.
  waitForWaiter();
  EXPECT_FALSE(answered) << "a job with no attempts has not run yet";
  q.Pass();
  caller.join();
  ASSERT_TRUE(got.first.has_value());
  EXPECT_EQ(got.first->State, State::Done);
  EXPECT_FALSE(got.second) << got.second.Text();
}

TEST(Write, ARepeatOfARunningWriteWaitsForIt) {
  Queue q;
  Gate gate;
  q.executor->Then(gate.Step());
  const Spec shipped = change("1001", "shipped");
  std::pair<std::optional<Job>, Error> first;
  std::thread caller([&] { first = q.service->Write(Context(), kPharmacy, shipped); });
  ASSERT_TRUE(gate.running.WaitFor(kPatience));

  // The repeat finds the first write's job running. Without waiting it is handed back as it
  // stands, and nothing new is queued.
  auto [hurried, queued] = q.service->Write(WithoutWaiting(Context()), kPharmacy, shipped);
  ASSERT_TRUE(hurried.has_value());
  EXPECT_EQ(hurried->State, State::Running);
  EXPECT_TRUE(QueuedJob(queued).second);

  // Two waiters are needed, the first caller and the repeat. With one the gate could open before
  // the repeat is submitted, and it would not meet a running job.
  std::thread releaser = releaseWhenWaited(*q.service, gate, 2);
  auto [again, err] = q.service->Write(Context(), kPharmacy, shipped);
  releaser.join();
  caller.join();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_FALSE(first.second) << first.second.Text();
  ASSERT_TRUE(again.has_value() && first.first.has_value());
  EXPECT_EQ(again->ID, first.first->ID);
  EXPECT_EQ(again->State, State::Done);
  EXPECT_EQ(q.executor->Calls().size(), 1U) << "sent once";
}

TEST(Write, AFailedSubmissionGivesNoJob) {
  Queue q;
  auto [job, err] = q.service->Write(Context(), kPharmacy, Spec{});
  EXPECT_FALSE(job.has_value());
  EXPECT_TRUE(apperr::HasCode(err, "request.invalid_parameter"));

  // A store that fails while the caller waits: the error is the caller's.
  Gate gate;
  q.executor->Then(gate.Step());
  const Error boom = errors::New("connection reset");
  // Set by one thread and read in the hook by others, hence atomic.
  std::atomic<bool> failing = false;
  q.store->SetHook(
      [&](Op op, const tenant::ID&, std::string_view) { return op == Op::Get && failing ? boom : Error(); });
  std::thread breaker([&] {
    EXPECT_TRUE(gate.running.WaitFor(kPatience));
    // Reads fail from before the run ends, so the waiter that wakes afterwards meets the error.
    // Its context is still alive, which is why it gets the error and not the last known job.
    failing = true;
    gate.release.Set();
  });
  auto waited = q.service->SubmitAndWait(Context(), kPharmacy, change("1001", "shipped"));
  breaker.join();
  // Ends the background run before the gate and the values used by the hook go out of scope.
  q.service->Close();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(errors::Is(waited.error(), boom)) << waited.error().Text();
}

TEST(Settle, ByState) {
  Job j;
  j.ID = "job:00000000000000000001:000000000000";
  // The problem is set for every state below, to show that the state decides whether it is
  // reported: waiting states give the queued error, and a done job gives none.
  j.Problem = Problem{"partner.rejected", {}, time::Time()};
  for (State s : {State::Queued, State::Running, State::Retrying, State::Unconfirmed}) {
    j.State = s;
    EXPECT_EQ(QueuedJob(Settle(j)), std::make_pair(j.ID, true)) << ToString(s);
  }
  j.State = State::Done;
  EXPECT_FALSE(Settle(j));
  for (State s : {State::Failed, State::Conflict}) {
    j.State = s;
    EXPECT_TRUE(apperr::HasCode(Settle(j), "partner.rejected")) << ToString(s);
  }
  j.State = State::Discarded;
  // A discarded job will never be sent, so it is neither queued nor successful; its old problem is
  // not reported either.
  EXPECT_TRUE(apperr::HasCode(Settle(j), "resource.conflict"));
}

TEST(Settle, QueuedJobIsFoundThroughWrappers) {
  const Error queued = Queued("job:7").ToError();
  // Two layers of wrapping, as a caller further up might add. The job's ID has to be found through
  // both.
  const Error wrapped = errors::Errorf("orders: status: %w", errors::Errorf("adapter: %w", queued));
  EXPECT_EQ(QueuedJob(wrapped), std::make_pair(std::string("job:7"), true));
  EXPECT_EQ(QueuedJob(Error()), std::make_pair(std::string(), false));
  EXPECT_EQ(QueuedJob(errors::New("zeredivawrites: the write waits in the queue (job:7)")),
            std::make_pair(std::string(), false))
      << "found by kind, not by text";
}

TEST(Settle, ErrOfTheProblem) {
  struct Row {
    std::string name;
    std::optional<std::string> params;
    std::string wantParams;
  };
  // Parameters are taken whole or not at all. One nested, null or badly named value, or anything
  // but an object, gives an empty set, while the code of the problem is kept. Valid names come out
  // sorted: from, late, limit.
  const Row rows[] = {
      {"without parameters", std::nullopt, "{}"},
      {"an object of plain values", R"({"from":"shipped","limit":3,"late":true})",
       R"({"from":"shipped","late":true,"limit":3})"},
      {"a list", "[1,2]", "{}"},
      {"a text", R"("from")", "{}"},
      {"an empty object", "{}", "{}"},
      {"a nested object", R"({"from":{"status":"x"}})", "{}"},
      {"a null value", R"({"from":null})", "{}"},
      {"a name the rules refuse", R"({"From":"x"})", "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Job j;
    j.Problem = Problem{"partner.rate_limited", RawMessage(row.params.value_or("")), time::Time()};
    auto app = apperr::From(j.Err());
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->Code(), "partner.rate_limited");
    EXPECT_EQ(apperr::MarshalParams(app->Params()).value(), row.wantParams);
  }
  EXPECT_TRUE(apperr::HasCode(Job{}.Err(), "internal.error")) << "a job without a problem";
}

}  // namespace
}  // namespace veltrano::zeredivawrites
