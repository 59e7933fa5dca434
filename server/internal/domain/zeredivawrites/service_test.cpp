/*
 * Runs the write queue against a scripted executor, a settable clock, an in-memory store and
 * recording journal and logs. The usual path seeds jobs straight into the store, scripts the
 * answers in the order the runs will take them, calls Pass and reads the jobs back. The clock
 * moves only when a test or a scripted step moves it, so window, pause and age limits are checked
 * to the second. Store hooks make chosen operations fail, and ServiceProbe reaches the internal
 * steps. Where a run happens in the background, the service is closed or the thread joined before
 * the results are read.
 */
#include "server/internal/domain/zeredivawrites/service.h"

#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/zeredivawrites/queue_test.h"

namespace veltrano::zeredivawrites {
namespace {

using namespace queuetest;  // NOLINT(google-build-using-namespace): the fixture of every test here

// Table of small stories about one lane. The name goes into the trace, so a failed expectation
// tells which row it came from.
TEST(Pass, Scenarios) {
  const Scenario scenarios[] = {
      {"a window of two starts two of three orders, the third when a slot frees",
       [](Queue& q) {
         // Two starts per window, with the default Interval of 60 s. Both happen at second 0
         // because the clock stands still during the pass.
         q.Set([](Settings& s) { s.BatchSize = 2; });
         Job a = q.Seed(1, "1001"), b = q.Seed(2, "1002"), c = q.Seed(3, "1003");
         q.Pass();
         EXPECT_EQ(q.executor->Subjects(), (std::vector<std::string>{"1001", "1002"}));
         EXPECT_EQ(q.Read(c).State, State::Queued);
         q.clock->Advance(seconds(59));
         q.Pass();
         EXPECT_EQ(q.executor->Calls().size(), 2U) << "both starts are still in the window";
         // At second 60 the two starts are exactly one Interval old and no longer count, so the
         // edge of the window is exclusive: full at 59 s, free at 60 s.
         q.clock->Advance(seconds(1));
         q.Pass();
         EXPECT_EQ(q.executor->Subjects(), (std::vector<std::string>{"1001", "1002", "1003"}));
         for (const Job& j : {a, b, c}) EXPECT_EQ(q.Read(j).State, State::Done);
       }},
      {"two jobs of one order run in two passes",
       [](Queue& q) {
         // The kinds differ but the subject is the same, so the order number alone decides that
         // the second job has to wait.
         Job first = q.Seed(1, "1001"), second = q.Seed(2, "1001", State::Queued, kShipment);
         q.Pass();
         ASSERT_EQ(q.executor->Calls().size(), 1U);
         EXPECT_EQ(q.executor->Calls()[0].job.ID, first.ID);
         EXPECT_EQ(q.Read(second).State, State::Queued);
         q.Pass();
         ASSERT_EQ(q.executor->Calls().size(), 2U);
         EXPECT_EQ(q.executor->Calls()[1].job.ID, second.ID);
       }},
      {"a failed job blocks its order only",
       [](Queue& q) {
         // A failed job is still open. Being older than job 2, it holds back order 1001 until
         // somebody deals with it, while order 1002 passes by.
         Job failed = q.Seed(1, "1001", State::Failed, kOrderStatus, 1);
         Job behind = q.Seed(2, "1001"), other = q.Seed(3, "1002");
         // Several passes, so that job 2 is shown to stay blocked and not merely to come one pass
         // later.
         for (int i = 0; i < 3; ++i) q.Pass();
         EXPECT_EQ(q.executor->Subjects(), (std::vector<std::string>{"1002"}));
         EXPECT_EQ(q.Read(failed).State, State::Failed);
         EXPECT_EQ(q.Read(behind).State, State::Queued);
         EXPECT_EQ(q.Read(other).State, State::Done);
       }},
      {"rate limiting at the first job pauses the lane",
       [](Queue& q) {
         Job limited = q.Seed(1, "1001"), other = q.Seed(2, "1002");
         zeredivawrites::Result r = outcome(Outcome::Retry, apperr::New("partner.rate_limited"));
         r.Throttled = true;
         q.executor->Then(r);
         // The pause is counted from this moment. With an Interval of 60 s it lasts 55 s.
         const time::Time passStart = q.clock->Now();
         // This second step must never be used. It stays in the script and would report a failure
         // if the pass went on to order 1002.
         q.executor->Then([](const Context&, const Job&) {
           ADD_FAILURE() << "nothing runs after rate limiting";
           return outcome(Outcome::Done);
         });
         q.Pass();
         EXPECT_EQ(q.executor->Calls().size(), 1U);
         EXPECT_EQ(q.service->ThrottledUntil(kPharmacy), std::make_pair(passStart + seconds(55), true));
         Job stored = q.Read(limited);
         EXPECT_EQ(stored.State, State::Retrying);
         EXPECT_TRUE(stored.NeverSent);
         EXPECT_EQ(stored.Problem->Code, "partner.rate_limited");
         // One second before the pause ends. The window still has room for nine starts, so only
         // the pause can hold the jobs back.
         q.clock->Advance(seconds(54));
         q.Pass();
         EXPECT_EQ(q.executor->Calls().size(), 1U) << "a pass during the pause starts nothing";
         // The old script still holds the step that reports a failure, so a fresh one takes its
         // place. It has to be registered again because the service keeps the executor it was
         // given before.
         q.executor = std::make_shared<Script>();
         q.service->Register(kOrderStatus, q.executor);
         // Now exactly 55 s after the pass began: the end of the pause no longer belongs to it,
         // and both jobs may run.
         q.clock->Advance(seconds(1));
         EXPECT_FALSE(q.service->ThrottledUntil(kPharmacy).second);
         q.Pass();
         EXPECT_EQ(q.executor->Subjects(), (std::vector<std::string>{"1001", "1002"}));
         EXPECT_EQ(q.Read(other).State, State::Done);
       }},
      {"a throttle after slow runs counts from the pass's start",
       [](Queue& q) {
         q.Seed(1, "1001");
         q.Seed(2, "1002");
         const time::Time passStart = q.clock->Now();
         // The first run takes 20 s and the throttled one another 10 s. Counted from the pass the
         // pause ends at 55 s; counted from the second run's start it would be 75 s, and from its
         // end 85 s.
         q.executor->Then([&q](const Context&, const Job&) {
           q.clock->Advance(seconds(20));
           return outcome(Outcome::Done);
         });
         q.executor->Then([&q](const Context&, const Job&) {
           q.clock->Advance(seconds(10));
           zeredivawrites::Result r = outcome(Outcome::Retry, apperr::New("partner.rate_limited"));
           r.Throttled = true;
           return r;
         });
         q.Pass();
         EXPECT_EQ(q.service->ThrottledUntil(kPharmacy), std::make_pair(passStart + seconds(55), true))
             << "neither the throttled run's start nor its end";
       }},
      {"retry at the fourth run waits, at the fifth it fails",
       [](Queue& q) {
         // Three attempts are already behind the job, so the next two runs are the fourth and the
         // fifth, the last one under the default MaxAttempts of 5.
         Job j = q.Seed(1, "1001", State::Retrying, kOrderStatus, 3);
         q.executor->Then(outcome(Outcome::Retry, apperr::New("partner.locked_out")));
         // A retry without an error of its own. Once the attempts are used up the job still needs
         // a problem to show, and gets internal.error.
         q.executor->Then(outcome(Outcome::Retry));
         q.Pass();
         Job fourth = q.Read(j);
         EXPECT_EQ(fourth.State, State::Retrying);
         EXPECT_EQ(fourth.Attempts, 4);
         EXPECT_TRUE(fourth.NeverSent);
         EXPECT_EQ(fourth.Problem->Code, "partner.locked_out");
         // The clock has not moved: a retrying job is due again at the next pass, without a delay
         // of its own.
         q.Pass();
         Job fifth = q.Read(j);
         EXPECT_EQ(fifth.State, State::Failed);
         EXPECT_EQ(fifth.Attempts, 5);
         EXPECT_TRUE(fifth.NeverSent);
         EXPECT_EQ(fifth.Problem->Code, "internal.error") << "failed without an error";
         // Both runs ended in a retry and neither was uncertain, so NeverSent is enough here. The
         // next scenarios show that an uncertain run takes this proof away.
         EXPECT_TRUE(fifth.ProvablyUnsent());
         ASSERT_EQ(q.journal->Jobs().size(), 1U) << "only the settled outcome is recorded";
         EXPECT_EQ(q.journal->Jobs()[0].State, State::Failed);
       }},
      {"uncertain without an error, and uncertainty that stays",
       [](Queue& q) {
         Job j = q.Seed(1, "1001");
         q.executor->Then(outcome(Outcome::Uncertain));
         // Unsent speaks for this one run only. It sets NeverSent, but it cannot take back the
         // doubt left by the uncertain run before it.
         zeredivawrites::Result unsent = outcome(Outcome::Failed, apperr::New("partner.rejected"));
         unsent.Unsent = true;
         q.executor->Then(unsent);
         q.Pass();
         Job first = q.Read(j);
         EXPECT_EQ(first.State, State::Unconfirmed);
         EXPECT_TRUE(first.Uncertain);
         EXPECT_EQ(first.Problem->Code, "order.status_unconfirmed");
         // The problem is stamped with the queue's clock, which has not moved since the job was
         // seeded.
         EXPECT_EQ(first.Problem->At, q.clock->Now());
         q.Pass();
         Job second = q.Read(j);
         EXPECT_EQ(second.State, State::Failed);
         EXPECT_TRUE(second.Uncertain) << "a job that may have reached the partner stays marked";
         EXPECT_TRUE(second.NeverSent);
         EXPECT_FALSE(second.ProvablyUnsent());
         EXPECT_EQ(second.Problem->Code, "partner.rejected");
       }},
      {"an uncertain status keeps its mark through a retry and is neither replaced nor requeued",
       [](Queue& q) {
         // With two attempts the uncertain run is the first and the retry the last, so the job
         // fails while it still carries the mark.
         q.Set([](Settings& s) { s.MaxAttempts = 2; });
         Job j = q.Seed(1, "rx-1", State::Queued, kPrescriptionStatus);
         q.executor->Then(outcome(Outcome::Uncertain));
         q.executor->Then(outcome(Outcome::Retry, apperr::New("partner.unavailable")));
         q.Pass();
         q.Pass();
         Job failed = q.Read(j);
         EXPECT_EQ(failed.State, State::Failed);
         EXPECT_TRUE(failed.Uncertain) << "the first run may have reached the partner";
         EXPECT_TRUE(failed.NeverSent);
         EXPECT_FALSE(failed.ProvablyUnsent());
         // The prescription is submitted twice more, once expecting "rejected" and once with no
         // expectation. The failed job has to come through both unchanged, because its first run
         // may have reached the partner.
         for (const char* expect : {R"("rejected")", ""}) {
           SCOPED_TRACE(expect);
           Spec other{kPrescriptionStatus, "rx-1", RawMessage(R"({"status":"shipped"})"), {}, RawMessage(expect), {}};
           // Only the submit step is called, which SubmitAndWait takes before any start. No run
           // can therefore change the job between the submission and the read.
           auto got = ServiceProbe::submit(*q.service, Context(), kPharmacy, other);
           ASSERT_TRUE(got) << got.error().Text();
           Job after = q.Read(j);
           EXPECT_EQ(after.State, State::Failed) << "neither discarded nor queued again";
           EXPECT_EQ(after.Requeues, 0);
         }
       }},
      {"executors that throw become uncertain, a missing one fails the job",
       [](Queue& q) {
         Job a = q.Seed(1, "1001"), b = q.Seed(2, "1002"), c = q.Seed(3, "1003");
         Job ship = q.Seed(4, "1004", State::Queued, kShipment);
         // Takes the executor of this kind away. Job 4 then fails without being marked uncertain,
         // since nothing ran that could have sent it.
         q.service->Register(kShipment, nullptr);
         // Three kinds of throw: a Panic, a standard exception and a plain int, which only a
         // catch-all handler can take. Any of them may come after the request went out, so the
         // jobs end unconfirmed and not failed.
         q.executor->Then([](const Context&, const Job&) -> zeredivawrites::Result { throw Panic("nil map"); });
         q.executor->Then(
             [](const Context&, const Job&) -> zeredivawrites::Result { throw std::runtime_error("bad parse"); });
         q.executor->Then([](const Context&, const Job&) -> zeredivawrites::Result { throw 42; });
         q.Pass();
         for (const Job& j : {a, b, c}) {
           Job got = q.Read(j);
           EXPECT_EQ(got.State, State::Unconfirmed) << j.Subject;
           EXPECT_EQ(got.Problem->Code, "internal.error") << j.Subject;
           EXPECT_TRUE(got.Uncertain);
         }
         auto panics = q.logs->With("zerediva writes: an executor panicked");
         // Three entries and not four: the missing executor of job 4 is not counted as a panic.
         ASSERT_EQ(panics.size(), 3U);
         EXPECT_EQ(panics[0].level, log::Level::Error);
         EXPECT_EQ(panics[0].attrs["job"], a.ID);
         EXPECT_THAT(panics[0].attrs["panic"], ::testing::HasSubstr("nil map"));
         EXPECT_THAT(panics[1].attrs["panic"], ::testing::HasSubstr("bad parse"));
         Job missing = q.Read(ship);
         EXPECT_EQ(missing.State, State::Failed);
         EXPECT_EQ(missing.Problem->Code, "internal.unavailable");
         EXPECT_FALSE(missing.Uncertain);
       }},
      {"a job left running is recovered by a new service and run as uncertain",
       [](Queue& q) {
         // A stored running job that this service did not start. Its first pass cannot know how
         // that run ended, so it turns the job unconfirmed and then runs it as attempt 2.
         Job j = q.Seed(1, "1001", State::Running, kOrderStatus, 1);
         sync::Event woken = ServiceProbe::watch(*q.service, j.ID);
         q.Pass();
         EXPECT_TRUE(woken.IsSet()) << "recovery wakes the job's waiters";
         ASSERT_EQ(q.executor->Calls().size(), 1U);
         // The job as the executor was given it. The mark and the problem are visible only here,
         // because the successful run clears both before the job is stored as done.
         const Job seen = q.executor->Calls()[0].job;
         EXPECT_TRUE(seen.Uncertain);
         EXPECT_EQ(seen.Attempts, 2);
         EXPECT_EQ(seen.Problem->Code, "order.status_unconfirmed");
         EXPECT_EQ(q.Read(j).State, State::Done);
         EXPECT_FALSE(q.Read(j).Uncertain);
         EXPECT_FALSE(q.Read(j).Problem.has_value());
       }},
      {"open jobs not written for a week are written again, running ones are left alone",
       [](Queue& q) {
         q.Pass();  // recovers the empty lane
         Job held = q.Seed(1, "1001", State::Failed, kOrderStatus, 1);
         // Seeded after the lane was recovered, so the service takes it for a run in progress and
         // must neither rerun nor rewrite it.
         Job running = q.Seed(2, "1002", State::Running, kOrderStatus, 1);
         Job recent = q.Seed(3, "1003", State::Conflict, kOrderStatus, 1);
         q.clock->Advance(hours(24 * 8));
         // Saving writes the job anew on day 8, which makes it recent again. It is read first so
         // that the save carries the stored version.
         ASSERT_TRUE(q.store->Save(Context(), kPharmacy, q.Read(recent)));
         // Taken after the save, which raised the version. Comparing with the seeded job would
         // count that save as a rewrite by the pass.
         const Job recentNow = q.Read(recent);
         q.Pass();
         const Job kept = q.Read(held);
         EXPECT_EQ(kept.Version, held.Version + 1);
         EXPECT_EQ(kept.UpdatedAt, q.clock->Now());
         EXPECT_EQ(q.Read(running).Version, running.Version);
         EXPECT_EQ(q.Read(recent).Version, recentNow.Version);
         // The first pass set UpdatedAt to now, so job 1 is fresh and the second pass finds
         // nothing to rewrite.
         q.Pass();
         EXPECT_EQ(q.Read(held).Version, held.Version + 1) << "once, until a week has passed again";
         EXPECT_TRUE(q.executor->Calls().empty());
       }},
      {"a start that cannot be stored ends the pass and charges nothing",
       [](Queue& q) {
         // A window of one makes a wrong charge visible: had the failed start used the slot, the
         // last pass could not run the job at the same clock time.
         q.Set([](Settings& s) { s.BatchSize = 1; });
         Job j = q.Seed(1, "1001");
         sync::Event woken = ServiceProbe::watch(*q.service, j.ID);
         // Every save fails, including the one that would mark the job running. The executor must
         // not be called before that mark is stored.
         q.store->SetHook([](Op op, const tenant::ID&, std::string_view) {
           return op == Op::Save ? errors::New("disk full") : Error();
         });
         q.Pass();
         EXPECT_TRUE(q.executor->Calls().empty());
         // Nothing ran, yet the waiter is woken, so it can read the job again and does not wait
         // for a run that never began.
         EXPECT_TRUE(woken.IsSet());
         auto logged = q.logs->With("zerediva writes: a job could not be started");
         ASSERT_EQ(logged.size(), 1U);
         EXPECT_EQ(logged[0].attrs["job"], j.ID);
         EXPECT_THAT(logged[0].attrs["error"], ::testing::HasSubstr("disk full"));
         EXPECT_EQ(q.service->Allowance(Context(), kPharmacy).Used, 0);
         q.store->SetHook(nullptr);
         q.Pass();
         EXPECT_EQ(q.Read(j).State, State::Done);
       }},
  };
  // Each row gets its own Queue, because the window, the pause, the recovered flag and the script
  // would otherwise carry over from the row before.
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    Queue q;
    s.run(q);
  }
}

// One pass with a done, a retried and a conflicting run shows who hears of what: waiters and the
// publisher learn of the retry too, while the journal takes only the settled outcomes.
TEST(Pass, OutcomesAreRecordedPublishedAndAnnounced) {
  Queue q;
  Job done = q.Seed(1, "rx-1", State::Queued, kPrescriptionStatus);
  Job retry = q.Seed(2, "1002");
  Job conflict = q.Seed(3, "1003", State::Queued, kOrderCancel);
  zeredivawrites::Result ok = outcome(Outcome::Done);
  // Spaces and angle brackets on purpose. The stored text below has the spaces removed and both
  // brackets written as unicode escapes.
  ok.Data = RawMessage(R"( {"partner" : "<ok>"} )");
  ok.Simulated = true;
  q.executor->Then(ok);
  q.executor->Then(outcome(Outcome::Retry));
  zeredivawrites::Result clash =
      outcome(Outcome::Conflict,
              apperr::New("order.status_transition_invalid").WithParams(apperr::MustParams({{"from", "x"}})));
  clash.Data = RawMessage(R"({"status":"cancelled"})");
  q.executor->Then(clash);
  sync::Event waitDone = ServiceProbe::watch(*q.service, done.ID);
  sync::Event waitRetry = ServiceProbe::watch(*q.service, retry.ID);
  q.Pass();

  EXPECT_TRUE(waitDone.IsSet() && waitRetry.IsSet());
  const Job d = q.Read(done);
  EXPECT_EQ(d.State, State::Done);
  EXPECT_EQ(d.FinishedAt, q.clock->Now());
  EXPECT_EQ(d.Result.text, R"({"partner":"\u003cok\u003e"})");
  EXPECT_TRUE(d.Simulated);
  const Job c = q.Read(conflict);
  EXPECT_EQ(c.State, State::Conflict);
  EXPECT_EQ(c.Result.text, R"({"status":"cancelled"})");
  EXPECT_EQ(c.Problem->Code, "order.status_transition_invalid");
  EXPECT_EQ(c.Problem->Params.text, R"({"from":"x"})");
  // A conflict goes into the journal as settled, but the job stays open for a decision and so has
  // no finishing time.
  EXPECT_TRUE(c.FinishedAt.IsZero());

  auto recorded = q.journal->Jobs();
  ASSERT_EQ(recorded.size(), 2U) << "the settled ones";
  EXPECT_EQ(recorded[0], d);
  EXPECT_EQ(recorded[1], c);
  EXPECT_EQ(q.published, (std::vector<std::pair<tenant::ID, Kind>>{
                             {kPharmacy, kPrescriptionStatus}, {kPharmacy, kOrderStatus}, {kPharmacy, kOrderCancel}}));

  // The policy: the settings' one, overwrite for a forced job.
  EXPECT_EQ(q.executor->Calls()[0].policy, kRefreshFirst);
  // Force is set on the seeded copy and saved directly, which skips the submission.
  Job forced = q.Seed(4, "1004");
  forced.Force = true;
  ASSERT_TRUE(q.store->Save(Context(), kPharmacy, forced));
  q.Pass();
  // The retried job 2 runs again in the same pass, so the forced call is found by its ID and not
  // by its place in the list.
  for (const Script::Call& call : q.executor->Calls()) {
    if (call.job.ID == forced.ID) {
      EXPECT_EQ(call.policy, kOverwrite);
    }
  }

  // A failing journal is logged and changes nothing.
  q.journal->FailWith(errors::New("journal sealed"));
  Job last = q.Seed(5, "1005");
  q.clock->Advance(seconds(61));
  q.Pass();
  EXPECT_EQ(q.Read(last).State, State::Done);
  auto failed = q.logs->With("zerediva writes: the record of a job could not be appended");
  ASSERT_EQ(failed.size(), 1U);
  EXPECT_EQ(failed[0].attrs["state"], "done");
  EXPECT_EQ(failed[0].attrs["job"], last.ID);
}

// Pins the two contexts apart: cancelling the pass stops further starts, while the run already
// under way keeps its own deadline and its outcome is still stored and recorded.
TEST(Pass, RunContextIsAdmittedBoundedAndOutlivesThePass) {
  Queue q;
  Job j = q.Seed(1, "1001");
  q.Seed(2, "1002");
  auto [ctx, cancel] = WithCancel(Context());
  // Starts as true, so the test also fails if the scripted step is never reached.
  bool runEnded = true;
  q.executor->Then([cancel = cancel, &runEnded](const Context& run, const Job&) {
    cancel();
    runEnded = run.Done();
    return outcome(Outcome::Done);
  });
  // The service is called directly, because here the error of the pass is part of the result.
  Error err = q.service->Pass(ctx, kPharmacy);
  EXPECT_TRUE(errors::Is(err, kCanceled)) << err.Text();
  auto calls = q.executor->Calls();
  ASSERT_EQ(calls.size(), 1U) << "the cancelled pass starts nothing more";
  EXPECT_TRUE(calls[0].admitted);
  EXPECT_FALSE(calls[0].ended);
  EXPECT_FALSE(runEnded) << "the run does not end with the pass";
  ASSERT_TRUE(calls[0].left.has_value());
  // The run may take up to 120 s. The lower bound of 100 s leaves room for time that passes before
  // the remaining time is measured.
  EXPECT_LE(*calls[0].left, seconds(120));
  EXPECT_GT(*calls[0].left, seconds(100));
  EXPECT_EQ(q.Read(j).State, State::Done) << "stored although the pass was cancelled";
  EXPECT_EQ(q.journal->Jobs().size(), 1U);
}

// The run has happened even if its outcome cannot be stored. Journal, publisher and waiter
// therefore hear of it at once, and the lane is marked for recovery so that the job left running
// is taken up again.
TEST(Pass, OutcomeThatCannotBeStoredIsStillToldAndRecoveredLater) {
  Queue q;
  Job j = q.Seed(1, "1001");
  // Every save after the start fails, the retry after the re-read too.
  q.store->SetHook([&](Op op, const tenant::ID&, std::string_view) {
    // The start is saved while the stored job is still queued and goes through. From then on it is
    // stored as running and every save fails. Testing op first keeps a read made inside the hook
    // from reading again.
    return op == Op::Save && q.Read(j).State == State::Running ? errors::New("connection reset") : Error();
  });
  q.executor->Then(outcome(Outcome::Failed, apperr::New("partner.rejected")));
  sync::Event woken = ServiceProbe::watch(*q.service, j.ID);
  Error err = q.service->Pass(Context(), kPharmacy);
  EXPECT_THAT(err.Text(), ::testing::HasSubstr("connection reset")) << "the pass tries to recover at once";

  auto logged = q.logs->With("zerediva writes: the outcome of a job could not be stored");
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0].level, log::Level::Error);
  EXPECT_EQ(logged[0].attrs["job"], j.ID);
  EXPECT_EQ(logged[0].attrs["state"], "failed");
  EXPECT_THAT(logged[0].attrs["error"], ::testing::HasSubstr("connection reset"));
  ASSERT_EQ(q.journal->Jobs().size(), 1U);
  // The journal says failed while the store still says running. The two agree again only after the
  // later run.
  EXPECT_EQ(q.journal->Jobs()[0].State, State::Failed);
  EXPECT_EQ(q.journal->Jobs()[0].Problem->Code, "partner.rejected");
  EXPECT_EQ(q.Published(), 1U);
  EXPECT_TRUE(woken.IsSet());
  EXPECT_FALSE(ServiceProbe::recovered(*q.service, kPharmacy));
  EXPECT_EQ(q.Read(j).State, State::Running);

  q.store->SetHook(nullptr);
  q.clock->Advance(seconds(61));
  q.Pass();
  ASSERT_EQ(q.executor->Calls().size(), 2U);
  const Job rerun = q.executor->Calls()[1].job;
  EXPECT_TRUE(rerun.Uncertain) << "turned unconfirmed before it ran again";
  // The rejection was never stored, so recovery has only the running job to go by and gives it the
  // problem of an unknown ending.
  EXPECT_EQ(rerun.Problem->Code, "order.status_unconfirmed");
  EXPECT_EQ(q.Read(j).State, State::Done);
  // Two records for one job: the failed outcome that was told but not stored, and the done one of
  // the second run.
  EXPECT_EQ(q.journal->Jobs().size(), 2U) << "the next stored outcome is recorded as well";
}

TEST(Pass, OutcomeWinsOverAChangeDuringTheRun) {
  Queue q;
  Job j = q.Seed(1, "1001");
  q.executor->Then([&](const Context&, const Job& running) {
    // A save in the middle of the run raises the stored version, so the first attempt to store the
    // outcome no longer fits. The service has to read the version again and write the job as it
    // ran, which drops the changed Source.
    Job touched = running;
    touched.Actor.Source = "plugin";
    EXPECT_TRUE(q.store->Save(Context(), kPharmacy, touched));
    return outcome(Outcome::Done);
  });
  q.Pass();
  EXPECT_EQ(q.Read(j).State, State::Done);
  EXPECT_EQ(q.Read(j).Actor.Source, "") << "the job as it ran";
  EXPECT_TRUE(q.logs->With("zerediva writes: the outcome of a job could not be stored").empty());
}

TEST(Pass, ThrottleFromTheRunsEndWhenThePauseWouldBeOver) {
  Queue q;
  q.Seed(1, "1001");
  q.Seed(2, "1002");
  zeredivawrites::Result r = outcome(Outcome::Retry);
  r.Throttled = true;
  q.executor->Then([&q, r](const Context&, const Job&) {
    // The run alone takes 70 s. Counted from the pass the pause would have ended at 55 s, before
    // the run did, so it is counted from the run's end: 70 + 55 = 125 s.
    q.clock->Advance(seconds(70));
    return r;
  });
  q.Pass();
  EXPECT_EQ(q.service->ThrottledUntil(kPharmacy).first, q.clock->Now() + seconds(55));

  // A run that is not throttled lifts the pause.
  q.clock->Advance(seconds(55));
  q.Pass();
  // One throttled run and then, in the second pass, the retried job 1 and the waiting job 2.
  EXPECT_EQ(q.executor->Calls().size(), 3U);
  EXPECT_FALSE(q.service->ThrottledUntil(kPharmacy).second);
}

TEST(Pass, StoreFailuresEndThePassWithTheirError) {
  Queue q;
  // Recovery saves only when it finds a running job, so one is needed to reach the first failure.
  q.Seed(1, "1001", State::Running, kOrderStatus, 1);
  const Error boom = errors::New("connection refused");
  q.store->SetHook([&](Op op, const tenant::ID&, std::string_view) { return op == Op::Save ? boom : Error(); });
  Error err = q.service->Pass(Context(), kPharmacy);
  EXPECT_TRUE(errors::Is(err, boom)) << "recovery could not save";
  EXPECT_FALSE(ServiceProbe::recovered(*q.service, kPharmacy));
  // Now saving works and listing the pending jobs fails, which has to end the pass just the same.
  q.store->SetHook([&](Op op, const tenant::ID&, std::string_view) { return op == Op::Pending ? boom : Error(); });
  EXPECT_TRUE(errors::Is(q.service->Pass(Context(), kPharmacy), boom));
  EXPECT_TRUE(q.executor->Calls().empty());

  auto [ended, cancel] = WithCancel(Context());
  cancel();
  // The hook still makes the listing fail, so kCanceled instead of that error shows that the
  // context is looked at first.
  EXPECT_TRUE(errors::Is(q.service->Pass(ended, kPharmacy), kCanceled));
}

TEST(ImmediateStart, ClaimsOnlyAFreshQueuedJob) {
  Queue q;
  Job fresh = q.Seed(1, "1001");
  // This job is queued but has been tried once, and the next one is in another state. Either is
  // enough to leave a job to the passes.
  Job tried = q.Seed(2, "1002", State::Queued, kOrderStatus, 1);
  Job retrying = q.Seed(3, "1003", State::Retrying);
  auto start = [&](const Job& j) {
    // The mailbox gets one answer: true once the job is claimed, false when it is refused. The
    // limit of 10 s is real time and keeps a missing answer from hanging the test.
    auto signal = std::make_shared<sync::Mailbox<bool>>();
    ServiceProbe::startImmediately(*q.service, kPharmacy, j.ID, signal, q.settings);
    auto got = signal->ReceiveFor(seconds(10));
    EXPECT_TRUE(got.has_value());
    return got.value_or(false);
  };
  EXPECT_TRUE(start(fresh));
  // Closing waits for the run in the background, so the job and the calls can be read without a
  // race.
  q.service->Close();
  EXPECT_EQ(q.Read(fresh).State, State::Done);
  EXPECT_TRUE(q.executor->Calls()[0].admitted);

  // A closed service starts nothing, so the next refusals need a new one on the same store.
  // Otherwise they would prove nothing about the jobs.
  q.service = q.make();
  EXPECT_FALSE(start(tried));
  EXPECT_FALSE(start(retrying));
  Job unknown;
  unknown.ID = "job:00000000000000000099:000000000000";
  EXPECT_FALSE(start(unknown));
  q.service->Close();
  EXPECT_FALSE(start(fresh)) << "a closed service starts nothing";
  EXPECT_EQ(q.executor->Calls().size(), 1U);
}

TEST(ImmediateStart, RefusedWhileThrottledOrWithoutRoom) {
  Queue q;
  // The pass spends the only slot on order 1001, which leaves order 1002 queued with a full
  // window.
  q.Set([](Settings& s) { s.BatchSize = 1; });
  q.Seed(1, "1001");
  Job waiting = q.Seed(2, "1002");
  q.Pass();
  auto signal = std::make_shared<sync::Mailbox<bool>>();
  ServiceProbe::startImmediately(*q.service, kPharmacy, waiting.ID, signal, q.settings);
  // A timeout gives an empty optional, which does not equal false. The comparison therefore
  // demands a real refusal.
  EXPECT_EQ(signal->ReceiveFor(seconds(10)), false) << "the window is full";

  // A second queue with the default window of ten, so that the pause is the only thing left to
  // refuse the start.
  Queue t;
  t.Seed(1, "1001");
  Job later = t.Seed(2, "1002");
  zeredivawrites::Result r = outcome(Outcome::Retry);
  r.Throttled = true;
  t.executor->Then(r);
  t.Pass();
  ServiceProbe::startImmediately(*t.service, kPharmacy, later.ID, signal, t.settings);
  EXPECT_EQ(signal->ReceiveFor(seconds(10)), false) << "the lane is paused";
  // Closed before the read, so that a run started by mistake would have ended and would show in
  // the state.
  t.service->Close();
  EXPECT_EQ(t.Read(later).State, State::Queued);
}

// An immediate start must not queue up behind a pass that is sending: the submitter would wait for
// other orders' runs. It is refused at once and the pass picks the job up itself.
TEST(ImmediateStart, SignalsFalseAtOnceWhileAPassSends) {
  Queue q;
  q.Seed(1, "1001");
  Job next = q.Seed(2, "1002");
  sync::Event running, release;
  q.executor->Then([&](const Context&, const Job&) {
    running.Set();
    release.WaitFor(seconds(10));
    return outcome(Outcome::Done);
  });
  std::thread pass([&] { q.Pass(); });
  ASSERT_TRUE(running.WaitFor(seconds(10)));
  auto signal = std::make_shared<sync::Mailbox<bool>>();
  ServiceProbe::startImmediately(*q.service, kPharmacy, next.ID, signal, q.settings);
  // This wait is shorter than the 10 s for which the executor can hold the pass, so an answer that
  // came only after the pass would arrive too late.
  EXPECT_EQ(signal->ReceiveFor(seconds(5)), false);
  EXPECT_FALSE(release.IsSet()) << "answered while the pass still ran";
  EXPECT_EQ(q.Read(next).State, State::Queued);
  release.Set();
  pass.join();
  EXPECT_EQ(q.Read(next).State, State::Done) << "the pass takes it";
}

TEST(Allowance, ReportsTheWindow) {
  Queue q;
  const time::Time first = q.clock->Now();
  // Room for all twelve starts in one pass. The size is lowered later to get more starts than the
  // window allows.
  q.Set([](Settings& s) { s.BatchSize = 12; });
  for (int i = 0; i < 12; ++i) {
    q.Seed(i + 1, Sprintf("%d", 1001 + i));
    // Starts one second apart, from first on.
    q.executor->Then([&q](const Context&, const Job&) {
      // Each run moves the clock by a second, so the starts lie at 0, 1 and so on up to 11 s after
      // first.
      q.clock->Advance(seconds(1));
      return outcome(Outcome::Done);
    });
  }
  q.Pass();
  ASSERT_EQ(q.executor->Calls().size(), 12U);

  // Twelve starts against a size of 10: the used count is capped at 10, and three starts must
  // leave before there is room. The third began at 2 s and leaves at 62 s.
  q.Set([](Settings& s) { s.BatchSize = 10; });
  EXPECT_EQ(q.service->Allowance(Context(), kPharmacy),
            (zeredivawrites::Allowance{10, 10, seconds(60), first + seconds(2) + seconds(60)}))
      << "12 starts: full, a slot frees when the third start leaves the window";

  // At 68 s the start made at 8 s is exactly 60 s old and gone. Those at 9, 10 and 11 s remain,
  // and with room left there is no time to report.
  q.clock->Set(first + seconds(8) + seconds(60));
  EXPECT_EQ(q.service->Allowance(Context(), kPharmacy), (zeredivawrites::Allowance{10, 3, seconds(60), time::Time()}))
      << "3 starts left inside the window";
}

TEST(Service, SettingsThatCannotBeReadGiveTheDefaults) {
  Queue q;
  q.Set([](Settings& s) { s.BatchSize = 3; });
  EXPECT_EQ(q.service->Allowance(Context(), kPharmacy).Size, 3);
  q.settingsErr = errors::New("settings document damaged");
  // The defaults apply, not the size of 3 read before. Both calls try the settings again, hence
  // two warnings.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(q.service->Allowance(Context(), kPharmacy).Size, 10);
  auto warned = q.logs->With("zerediva writes: settings unreadable; using the defaults");
  ASSERT_EQ(warned.size(), 2U) << "one warning per read";
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_THAT(warned[0].attrs["error"], ::testing::HasSubstr("damaged"));

  q.settingsErr = Error();
  // Zero is outside 1 to 50, so the default replaces it. It does not mean that nothing may be
  // sent.
  q.Set([](Settings& s) { s.BatchSize = 0; });
  EXPECT_EQ(q.service->Allowance(Context(), kPharmacy).Size, 10) << "normalised";
}

TEST(Service, ConstructionAndDefaults) {
  try {
    New(Options{});
    ADD_FAILURE() << "a service without a store";
  } catch (const Panic& p) {
    EXPECT_EQ(p.Text(), "zeredivawrites: nil store");
  }
  // The store is the one option set here; the service has to manage without an executor, a journal
  // or a settings source.
  Options o;
  o.Store = std::make_shared<MemoryStore>();
  auto s = New(o);
  EXPECT_EQ(s->Allowance(Context(), kPharmacy), (zeredivawrites::Allowance{10, 0, seconds(60), time::Time()}));
  EXPECT_EQ(s->ThrottledUntil(kOther), std::make_pair(time::Time(), false)) << "a pharmacy never used";
  EXPECT_FALSE(s->Pass(Context(), kOther));
  s->Close();
  // Closing a second time must do no harm.
  s->Close();
}

// An order may land while it has an open job, has no job that counts, or was done within the last
// 300 s. The cases at 299 s and 301 s enclose that limit.
TEST(Service, MayLand) {
  Queue q;
  auto mayLand = [&](const std::string& order) {
    auto got = q.service->MayLand(Context(), kPharmacy, order);
    EXPECT_TRUE(got) << got.error().Text();
    return got.value_or(false);
  };
  // A done job of an order, finished that long ago.
  auto doneAgo = [&](int n, const std::string& order, seconds ago) {
    // Seeded as done first and then saved with the wanted finishing time, because age is measured
    // from FinishedAt.
    Job j = q.Seed(n, order, State::Done);
    j.FinishedAt = q.clock->Now() - ago;
    ASSERT_TRUE(q.store->Save(Context(), kPharmacy, j));
  };
  EXPECT_TRUE(mayLand("1001")) << "no job at all";

  q.Seed(1, "1001", State::Queued, kShipment);
  EXPECT_TRUE(mayLand("1001")) << "an open shipment";

  doneAgo(2, "1002", seconds(301));
  EXPECT_FALSE(mayLand("1002")) << "done 301 s ago";

  doneAgo(3, "1003", seconds(299));
  EXPECT_TRUE(mayLand("1003")) << "done 299 s ago";

  q.Seed(4, "1004", State::Discarded);
  EXPECT_TRUE(mayLand("1004")) << "only a discarded job";
  q.Seed(5, "1004", State::Failed);
  EXPECT_TRUE(mayLand("1004")) << "a failed job is still open";

  q.Seed(6, "1005", State::Queued, kPrescriptionStatus);
  EXPECT_TRUE(mayLand("1005")) << "no order job; the prescription with that subject is not one";
  // If the open prescription job counted for order 1005, the answer would be true. The false shows
  // that the order job finished 400 s ago decides alone.
  doneAgo(7, "1005", seconds(400));
  EXPECT_FALSE(mayLand("1005")) << "the open prescription job is ignored";

  q.store->SetHook(
      [](Op op, const tenant::ID&, std::string_view) { return op == Op::Recent ? errors::New("timeout") : Error(); });
  // Tests the Result itself and not the value in it: a plain "no" for order 1002 would count as
  // success here, so only an error passes.
  EXPECT_FALSE(q.service->MayLand(Context(), kPharmacy, "1002"));
}

}  // namespace
}  // namespace veltrano::zeredivawrites
