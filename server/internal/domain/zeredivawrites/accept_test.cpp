/*
 * Checks how a submission is matched against the open jobs of its line and what a person's retry
 * or discard does to a held job. Jobs are seeded straight into the store of an in-process queue,
 * then one call goes through the service, and the outcome is read back from the returned job, the
 * store, the journal, the published list and a wake-up event. Together these show which job was
 * written and who was told. Seeding has to come before the call and in line order, because
 * acceptance walks the pending jobs and rebasing compares their IDs. Hooks on the store make
 * single operations fail, to show what stays in place when a step cannot be saved.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/internal/apperr/apperr.h"
#include "server/internal/domain/zeredivawrites/queue_test.h"

namespace veltrano::zeredivawrites {
namespace {

using namespace queuetest;  // NOLINT(google-build-using-namespace): the fixture of every test here
using std::chrono::minutes;

Actor person(std::string id, std::string name) {
  Actor a;
  a.UserID = std::move(id);
  a.UserName = std::move(name);
  return a;
}

// Submissions built by spec carry Ben, while Anna makes the decisions in the Decide tests, so the
// actor found on a job tells which path wrote it. A superseded status has Ben as its Resolver,
// because the submission itself retired it.
const Actor kAnna = person("u-anna", "Anna");
const Actor kBen = person("u-ben", "Ben");

// An open job of a fixture, accepted in its position's order.
struct Open {
  // Not explicit, so that a braced table row converts to it. The defaults give a queued "shipped"
  // status of order 1001 without expected or base state.
  Open(Kind k = kOrderStatus, std::string subj = "1001", State st = State::Queued,  // NOLINT: a table row
       std::string req = R"({"status":"shipped"})", std::string exp = "", std::string bas = "",
       std::function<void(Job&)> change = nullptr)
      : kind(std::move(k)),
        subject(std::move(subj)),
        state(st),
        request(std::move(req)),
        expect(std::move(exp)),
        base(std::move(bas)),
        more(std::move(change)) {}
  Kind kind;
  std::string subject;
  State state;
  std::string request;
  std::string expect;
  std::string base;
  // Runs last, just before the insert, so it can override whatever the other members have set.
  std::function<void(Job&)> more;
};

// An order status job of order 1001 with its request, expected and base state.
Open status(std::string request, std::string expect, std::string base) {
  return Open(kOrderStatus, "1001", State::Queued, std::move(request), std::move(expect), std::move(base));
}

// Inserts past the acceptance rules, so jobs can start in states that a submission would not
// create. The number is padded to 20 digits, which makes string order equal number order: job 2
// sorts before job 10, as the ID comparison in rebaseAfter needs.
Job put(Queue& q, int n, const Open& o) {
  Job j;
  j.ID = Sprintf("job:%020d:000000000000", n);
  j.Kind = o.kind;
  j.Subject = o.subject;
  j.Request = RawMessage(o.request);
  j.Expect = RawMessage(o.expect);
  j.Base = RawMessage(o.base);
  j.State = o.state;
  j.AcceptedAt = q.clock->Now();
  if (o.more) o.more(j);
  // Tests get the stored copy back, so later comparisons of the version or of the whole job start
  // from what the store holds.
  auto stored = q.store->Insert(Context(), kPharmacy, j);
  EXPECT_TRUE(stored) << stored.error().Text();
  return stored.value_or(j);
}

// The base comes last here because few rows need it, whereas Spec takes it before the expected
// state. Mind the order when adding arguments: both are plain strings, so a swap compiles.
Spec spec(const Kind& kind, std::string request, std::string expect = "", std::string subject = "1001",
          std::string base = "") {
  return Spec{kind,
              std::move(subject),
              RawMessage(std::move(request)),
              RawMessage(std::move(base)),
              RawMessage(std::move(expect)),
              kBen};
}

// Failed without reaching the partner.
void unsent(Job& j) {
  // One attempt with NeverSent set makes ProvablyUnsent hold, which lets a status be superseded or
  // requeued. Setting Uncertain on top is enough to lose that, as the row for a twin that may have
  // reached the partner shows.
  j.Attempts = 1;
  j.NeverSent = true;
  j.Problem = Problem{"partner.unreachable", {}, j.AcceptedAt};
}

// Counts finished jobs too: after a supersession the discarded job is still there, so the total
// grows by one. The limit of 200 is far above what a test here stores.
std::size_t stored(Queue& q) { return q.store->Recent(Context(), kPharmacy, 200).value().size(); }

// Goes to the inner submit, since the public Submit drops the flag telling whether the job waits
// behind another.
veltrano::Result<std::pair<Job, bool>> submit(Queue& q, const Spec& s) {
  return ServiceProbe::submit(*q.service, Context(), kPharmacy, s);
}

// Negative, so it cannot be mistaken for a position in the list of open jobs, which starts at 0.
constexpr int kNew = -1;
const std::string kShippedRequest = R"({"status":"shipped"})";

// Each row gets its own queue, seeds its open jobs in order, submits once and compares the
// outcome. The rows differ in which branch of accept ends the loop over the open jobs, or in
// whether it runs through to an insert.
TEST(Accept, Rules) {
  struct Row {
    std::string name;
    std::vector<Open> open;
    Spec submission;
    // The position of the open job given back, or kNew.
    int want;
    // The job given back was written (for kNew: inserted).
    bool changed;
    // True when an earlier job of the same line was kept. Superseded jobs and jobs of other lines
    // do not count.
    bool behind;
    // Extra checks for one row, or null. The jobs passed in are the seeded ones as they were
    // before the submission.
    std::function<void(Queue&, const std::vector<Job>&, const Job&)> check;
  };
  const std::string shipped = R"({"status":"shipped"})", cancelled = R"({"status":"cancelled"})";
  const Row rows[] = {
      {"a status provably not sent gives way to a different one, which is behind nothing",
       {{kPrescriptionStatus, "rx-1", State::Failed, "{}", R"("approved")", "", unsent}},
       spec(kPrescriptionStatus, "{}", R"("rejected")", "rx-1"),
       kNew,
       true,
       false,
       [](Queue& q, const std::vector<Job>& seeded, const Job& got) {
         // The status is saved as discarded within the loop and skipped from there on, so it does
         // not become the job that the new one waits behind.
         const Job old = q.Read(seeded[0]);
         EXPECT_EQ(old.State, State::Discarded);
         EXPECT_EQ(old.FinishedAt, q.clock->Now());
         EXPECT_EQ(old.Resolver, kBen);
         ASSERT_EQ(q.journal->Jobs().size(), 1U);
         // The journal receives the copy that Save returned, so it equals the stored job in full,
         // version included.
         EXPECT_EQ(q.journal->Jobs()[0], old);
         EXPECT_EQ(got.Expect.text, R"("rejected")");
       }},
      {"a queued repeat of the same write is that job",
       {Open(kShipment), Open()},
       spec(kOrderStatus, shipped),
       1,
       false,
       true,
       nullptr},
      {"the same request of another kind is no repeat",
       {{kOrderCancel, "1001", State::Queued, shipped}},
       spec(kOrderStatus, shipped),
       kNew,
       true,
       true,
       nullptr},
      {"a held status twin that never reached the partner goes back in the queue",
       {{kPrescriptionStatus, "rx-1", State::Failed, "{}", R"("approved")", R"("open")", unsent}},
       spec(kPrescriptionStatus, R"({"again":true})", R"("approved")", "rx-1"),
       0,
       true,
       false,
       [](Queue&, const std::vector<Job>& seeded, const Job& got) {
         // The twin is found by its expected state alone: both expect "approved" although the
         // requests differ. Requeueing starts the attempts over and takes the new request and
         // actor, but counts itself in Requeues.
         EXPECT_EQ(got.State, State::Queued);
         EXPECT_EQ(got.Attempts, 0);
         EXPECT_EQ(got.Requeues, 1);
         EXPECT_EQ(got.Request.text, R"({"again":true})");
         EXPECT_EQ(got.Actor, kBen);
         // What the submission does not replace comes from the held job. NeverSent has to survive,
         // or the next repeat could no longer be requeued.
         EXPECT_EQ(got.Base, seeded[0].Base);
         EXPECT_EQ(got.Problem, seeded[0].Problem);
         EXPECT_TRUE(got.NeverSent);
       }},
      {"a held status twin that may have reached the partner stays as it is",
       {{kPrescriptionAssignment, "rx-1"},
        {kPrescriptionStatus, "rx-1", State::Failed, "{}", R"("approved")", "",
         [](Job& j) {
           unsent(j);
           j.Uncertain = true;
         }}},
       spec(kPrescriptionStatus, "{}", R"("approved")", "rx-1"),
       1,
       false,
       true,
       nullptr},
      {"a held status twin requeued as often as attempts are allowed stays as it is",
       {{kPrescriptionStatus, "rx-1", State::Failed, "{}", R"("approved")", "",
         [](Job& j) {
           // The limit is checked with a strict less-than, so five requeues are refused as long as
           // the settings allow five attempts or fewer.
           unsent(j);
           j.Requeues = 5;
         }}},
       spec(kPrescriptionStatus, "{}", R"("approved")", "rx-1"),
       0,
       false,
       false,
       nullptr},
      {"a note that has not run takes the new text",
       {{kShipment}, {kInternalNote, "1001", State::Queued, R"({"note":"a"})", R"("a")", R"("")"}},
       spec(kInternalNote, R"({"note":"b"})", R"("b")"),
       1,
       true,
       true,
       [](Queue&, const std::vector<Job>& seeded, const Job& got) {
         // The text is swapped within the stored job, which keeps its ID, base and acceptance time
         // and thus its place in the line. The note is itself the last kept job, so whether it is
         // behind something comes from the count of jobs before it: here one, the shipment.
         EXPECT_EQ(got.Request.text, R"({"note":"b"})");
         EXPECT_EQ(got.Expect.text, R"("b")");
         EXPECT_EQ(got.Actor, kBen);
         EXPECT_EQ(got.Base, seeded[1].Base);
         EXPECT_EQ(got.AcceptedAt, seeded[1].AcceptedAt);
       }},
      {"a new write of a field starts from the last open write of that field",
       {status(shipped, R"("shipped")", R"("paid")"), Open(kShipment), Open(kOrderStatus, "1002")},
       spec(kOrderCancel, cancelled, R"("cancelled")", "1001", R"("stale")"),
       kNew,
       true,
       true,
       [](Queue&, const std::vector<Job>&, const Job& got) {
         // The cancellation brings "stale" as its base, but it shares a field with the open status
         // write and so starts from that job's expected "shipped". The shipment in between does
         // not break the link, and the job of order 1002 is in another line.
         EXPECT_EQ(got.Base.text, R"("shipped")");
         EXPECT_EQ(got.State, State::Queued);
         EXPECT_EQ(got.Attempts, 0);
         EXPECT_EQ(got.Actor, kBen);
       }},
      {"a write of a kind without a field keeps its own base",
       {status(shipped, R"("shipped")", "")},
       spec(kShipment, R"({"carrier":"dhl"})", "", "1001", R"({"tracking":null})"),
       kNew,
       true,
       true,
       [](Queue&, const std::vector<Job>&, const Job& got) { EXPECT_EQ(got.Base.text, R"({"tracking":null})"); }},
      {"jobs of another line are not looked at",
       {Open(kPrescriptionStatus, "1001", State::Failed), Open(kOrderStatus, "1002")},
       spec(kOrderStatus, shipped),
       kNew,
       true,
       false,
       nullptr},
      {"an empty request is never a repeat", {status("", "", "")}, spec(kOrderStatus, ""), kNew, true, true, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Queue q;
    std::vector<Job> seeded;
    // IDs count up from 1 in row order, so position 0 of a row is job 1.
    for (const Open& o : row.open) seeded.push_back(put(q, static_cast<int>(seeded.size()) + 1, o));
    // Taken after seeding, so the difference shows just what the submission inserted.
    const std::size_t before = stored(q);
    auto got = submit(q, row.submission);
    ASSERT_TRUE(got) << got.error().Text();
    const auto& [job, behind] = *got;
    EXPECT_EQ(behind, row.behind);
    if (row.want == kNew) {
      EXPECT_EQ(stored(q), before + 1);
      EXPECT_EQ(job, q.Read(job));
      EXPECT_EQ(job.AcceptedAt, q.clock->Now());
    } else {
      const Job& was = seeded[static_cast<std::size_t>(row.want)];
      EXPECT_EQ(job.ID, was.ID);
      EXPECT_EQ(stored(q), before);
      // One save raises the version by one. A requeue or a replaced note therefore shows exactly
      // one step, and a plain repeat shows none.
      EXPECT_EQ(job.Version, was.Version + (row.changed ? 1 : 0));
      if (!row.changed) {
        EXPECT_EQ(job, was);
      }
    }
    // One announcement per accepted submission, under the submitted kind, even when the answer is
    // an existing job. A superseded job adds no announcement of its own.
    EXPECT_EQ(q.published, (std::vector<std::pair<tenant::ID, Kind>>{{kPharmacy, row.submission.Kind}}));
    if (row.check) row.check(q, seeded, job);
  }
}

// Walks through the refusals in the order submit meets them: bad input, no executor, failed
// recovery, unreadable pending jobs. None of them may store or publish anything.
TEST(Accept, RefusalsAndStoreErrors) {
  Queue q;
  const Error boom = errors::New("connection refused");
  // An unknown kind, an empty subject and malformed JSON all end with the same code, before the
  // lane is locked or the store is touched.
  for (const Spec& bad :
       {spec(Kind("order-state"), "{}"), spec(kOrderStatus, "{}", "", ""), spec(kOrderStatus, "{not json")}) {
    auto got = q.service->Submit(Context(), kPharmacy, bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(apperr::HasCode(got.error(), "request.invalid_parameter")) << got.error().Text();
  }
  // Registering null leaves the kind valid but without an executor, which is a different error
  // from an unknown kind.
  q.service->Register(kShipment, nullptr);
  auto none = q.service->Submit(Context(), kPharmacy, spec(kShipment, "{}"));
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), kErrNoExecutor));
  EXPECT_EQ(none.error().Text(), "zeredivawrites: no executor for kind: shipment");

  // A job left running is what recovery has to put right at the first acceptance of the lane. It
  // needs a save for that, so a failing Save already stops the submission.
  put(q, 1, Open(kOrderStatus, "1001", State::Running, "{}", "", "", [](Job& j) { j.Attempts = 1; }));
  q.store->SetHook([&](Op op, const tenant::ID&, std::string_view) { return op == Op::Save ? boom : Error(); });
  auto unrecovered = q.service->Submit(Context(), kPharmacy, spec(kOrderStatus, "{}"));
  EXPECT_TRUE(!unrecovered && errors::Is(unrecovered.error(), boom)) << "recovery fails";
  q.store->SetHook([&](Op op, const tenant::ID&, std::string_view) { return op == Op::Pending ? boom : Error(); });
  auto unread = q.service->Submit(Context(), kPharmacy, spec(kOrderStatus, "{}"));
  EXPECT_TRUE(!unread && errors::Is(unread.error(), boom));
  EXPECT_EQ(stored(q), 1U);
  EXPECT_TRUE(q.published.empty());

  // Raw members are held as the stored form writes them, so a repeat in other spacing is a repeat.
  q.store->SetHook(nullptr);
  auto first = q.service->Submit(Context(), kPharmacy, spec(kOrderStatus, R"({ "status" : "<x>" })", "", "1002"));
  ASSERT_TRUE(first);
  // The compact form also escapes angle brackets. Both spellings end up as the same bytes, and
  // sameWrite compares nothing but bytes.
  EXPECT_EQ(first->Request.text, R"({"status":"\u003cx\u003e"})");
  auto again = q.service->Submit(Context(), kPharmacy, spec(kOrderStatus, R"({"status":"<x>"})", "", "1002"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, first->ID);
}

TEST(Accept, SupersededJobsAreToldEvenWhenTheAcceptanceFailsLater) {
  Queue q;
  Job old = put(q, 1, {kPrescriptionStatus, "rx-1", State::Failed, "{}", R"("approved")", "", unsent});
  // Watched before the submission, because the wake-up happens inside it.
  sync::Event woken = ServiceProbe::watch(*q.service, old.ID);
  const Error boom = errors::New("disk full");
  // Fails the insert alone. The discard of the old status goes through Save and is already stored
  // when the new job is lost, so its journal entry and wake-up must still follow.
  q.store->SetHook([&](Op op, const tenant::ID&, std::string_view) { return op == Op::Insert ? boom : Error(); });
  auto got = q.service->Submit(Context(), kPharmacy, spec(kPrescriptionStatus, "{}", R"("rejected")", "rx-1"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), boom));
  EXPECT_EQ(q.Read(old).State, State::Discarded);
  EXPECT_TRUE(woken.IsSet());
  ASSERT_EQ(q.journal->Jobs().size(), 1U);
  EXPECT_EQ(q.journal->Jobs()[0].ID, old.ID);
  EXPECT_TRUE(q.published.empty()) << "published only for an accepted submission";
}

TEST(Accept, RepeatsOfOrderWrites) {
  Queue q;
  const std::string shipped = R"({"status":"shipped"})";
  auto a = submit(q, spec(kOrderStatus, shipped, R"("shipped")"));
  // The first job is still queued and has the same kind and request, so it comes back unchanged
  // instead of a second one being inserted.
  auto b = submit(q, spec(kOrderStatus, shipped, R"("shipped")"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b->first, a->first) << "the same status twice is the first job";
  EXPECT_FALSE(b->second);
  auto c = submit(q, spec(kOrderStatus, R"({"status":"delivered"})", R"("delivered")"));
  ASSERT_TRUE(c);
  EXPECT_NE(c->first.ID, a->first.ID);
  EXPECT_TRUE(c->second);
  // The submission gave no base. It was filled from the expected state of the first job, the last
  // open write of the same field.
  EXPECT_EQ(c->first.Base.text, R"("shipped")");

  // A failed write is no repeat: the new job waits behind it.
  Job failed = put(q, 1, Open(kOrderStatus, "2001", State::Failed, shipped));
  // Kind and request match, but a failed job is held, and only prescription statuses are requeued
  // from there. The loop keeps the job as a predecessor and a new one is inserted.
  auto d = submit(q, spec(kOrderStatus, shipped, "", "2001"));
  ASSERT_TRUE(d);
  EXPECT_NE(d->first.ID, failed.ID);
  EXPECT_TRUE(d->second);
  q.clock->Advance(seconds(61));
  q.Pass();
  EXPECT_EQ(q.Read(d->first).State, State::Queued) << "blocked by the failed job";
}

// Each case breaks a single condition of the note replacement. The second note must then become a
// job of its own behind the first, whose text stays as it was.
TEST(Accept, NoteReplacementOnlyBeforeAnythingHappened) {
  const std::pair<std::string, std::function<void(Job&)>> cases[] = {
      {"ran once", [](Job& j) { j.Attempts = 1; }},
      {"forced", [](Job& j) { j.Force = true; }},
      {"decided by a person", [](Job& j) { j.Resolver = kAnna; }},
      {"retrying", [](Job& j) { j.State = State::Retrying; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Queue q;
    Job first = put(q, 1, {kInternalNote, "1001", State::Queued, R"({"note":"a"})", "", "", change});
    auto got = submit(q, spec(kInternalNote, R"({"note":"b"})"));
    ASSERT_TRUE(got);
    EXPECT_NE(got->first.ID, first.ID);
    EXPECT_TRUE(got->second);
    EXPECT_EQ(q.Read(first).Request.text, R"({"note":"a"})");
  }
}

// With a limit of 2 the held job goes back at 0 and at 1 requeues; in the third round 2 < 2 is
// false and it is returned as it stands.
TEST(Accept, RequeueOfAHeldStatusIsCapped) {
  Queue q;
  q.Set([](Settings& s) {
    s.MaxAttempts = 2;
    // Keeps the requeued job waiting in the queue, so that the test can play the failing run
    // itself.
    s.SendImmediately = false;
  });
  Job held = put(q, 1, {kPrescriptionStatus, "rx-1", State::Failed, "{}", R"("approved")", "", unsent});
  const Spec same = spec(kPrescriptionStatus, "{}", R"("approved")", "rx-1");
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    // Write gives back a job together with an error: while the job waits, the error names the
    // queued job; once it stays failed, the error carries the code of its stored problem.
    auto [job, err] = q.service->Write(Context(), kPharmacy, same);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->ID, held.ID);
    if (round <= 2) {
      EXPECT_EQ(job->Requeues, round);
      EXPECT_EQ(QueuedJob(err), std::make_pair(held.ID, true));
      // Fails again without reaching the partner.
      Job again = q.Read(held);
      // State and attempts are enough to make it held again, since the requeue left NeverSent and
      // the problem in place.
      again.State = State::Failed;
      again.Attempts = 1;
      ASSERT_TRUE(q.store->Save(Context(), kPharmacy, again));
    } else {
      EXPECT_EQ(job->State, State::Failed) << "at the limit the held job stays as it is";
      EXPECT_EQ(job->Requeues, 2);
      EXPECT_TRUE(apperr::HasCode(err, "partner.unreachable")) << err.Text();
    }
  }
}

TEST(Accept, ConfirmedStatusesAreRememberedForAnHour) {
  Queue q;
  const Spec approve = spec(kPrescriptionStatus, "{}", R"("approved")", "rx-1");
  auto first = q.service->Submit(Context(), kPharmacy, approve);
  ASSERT_TRUE(first);
  q.Pass();
  const Job done = q.Read(*first);
  ASSERT_EQ(done.State, State::Done);

  // 59 minutes is less than the hour, so the entry survives the clean-up and answers the repeat.
  // The finished job is no longer pending, so nothing else could match it.
  q.clock->Advance(minutes(59));
  auto repeat = submit(q, approve);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->first, done) << "confirmed 59 minutes ago";
  EXPECT_FALSE(repeat->second);
  // The memory is keyed by subject and expected state together, so the same decision for another
  // prescription is a new write.
  auto other = submit(q, spec(kPrescriptionStatus, "{}", R"("approved")", "rx-2"));
  ASSERT_TRUE(other);
  EXPECT_NE(other->first.ID, done.ID) << "another prescription";

  // Exactly 60 minutes now. The clean-up drops entries at an age of one hour or more, so the
  // boundary itself counts as expired.
  q.clock->Advance(minutes(1));
  auto late = submit(q, approve);
  ASSERT_TRUE(late);
  EXPECT_NE(late->first.ID, done.ID) << "confirmed an hour ago";

  Queue fresh;
  auto accepted = fresh.service->Submit(Context(), kPharmacy, approve);
  fresh.Pass();
  // A second service on the same store starts with an empty memory, and the finished job is not
  // among the pending ones, so the repeat is accepted as new.
  fresh.service = fresh.make();
  auto afterRestart = submit(fresh, approve);
  ASSERT_TRUE(accepted && afterRestart);
  EXPECT_NE(afterRestart->first.ID, accepted->ID) << "the memory does not outlive the service";
}

// Tries both decisions on every state in the table. The difference between them is the queued job,
// which can be discarded but has nothing to retry.
TEST(Decide, RetryAndDiscardOverEveryState) {
  struct Row {
    State state;
    bool retries;
    bool discards;
  };
  const Row rows[] = {
      {State::Queued, false, true},     {State::Running, false, false},   {State::Retrying, true, true},
      {State::Unconfirmed, true, true}, {State::Failed, true, true},      {State::Conflict, true, true},
      {State::Done, false, false},      {State::Discarded, false, false},
  };
  for (const Row& row : rows) {
    for (const bool retry : {true, false}) {
      SCOPED_TRACE(ToString(row.state) + (retry ? " retry" : " discard"));
      Queue q;
      // Values that differ from the defaults, so that a reset shows: a retry must clear the
      // attempts but keep the requeue count, the problem and NeverSent.
      Job j = put(q, 1, Open(kOrderStatus, "1001", row.state, "{}", "", "", [](Job& x) {
                    x.Attempts = 3;
                    x.NeverSent = true;
                    x.Requeues = 1;
                    x.Problem = Problem{"partner.rejected", {}, x.AcceptedAt};
                  }));
      sync::Event woken = ServiceProbe::watch(*q.service, j.ID);
      // Moves the clock away from the acceptance time, so a finish time copied from there would be
      // noticed.
      q.clock->Advance(seconds(5));
      auto got = retry ? q.service->Retry(Context(), kPharmacy, j.ID, kAnna)
                       : q.service->Discard(Context(), kPharmacy, j.ID, kAnna);
      const bool accepted = retry ? row.retries : row.discards;
      if (!accepted) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(errors::Is(got.error(), kErrNotHeld));
        // The rule refuses before the resolver is set and before anything is saved, so the stored
        // job stays equal in every member.
        EXPECT_EQ(q.Read(j), j);
        EXPECT_FALSE(woken.IsSet());
        EXPECT_TRUE(q.journal->Jobs().empty());
        EXPECT_TRUE(q.published.empty());
        continue;
      }
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, q.Read(j));
      EXPECT_EQ(got->Resolver, kAnna);
      EXPECT_TRUE(woken.IsSet());
      EXPECT_EQ(q.published, (std::vector<std::pair<tenant::ID, Kind>>{{kPharmacy, kOrderStatus}}));
      EXPECT_EQ(got->Problem, j.Problem);
      EXPECT_EQ(got->Requeues, 1);
      if (retry) {
        EXPECT_EQ(got->State, State::Queued);
        EXPECT_EQ(got->Attempts, 0);
        // Only a retry out of a conflict sets the flag, because there the person has decided to
        // overwrite the partner's state.
        EXPECT_EQ(got->Force, row.state == State::Conflict);
        EXPECT_TRUE(got->NeverSent);
        EXPECT_TRUE(q.journal->Jobs().empty()) << "a queued job is not settled";
      } else {
        EXPECT_EQ(got->State, State::Discarded);
        EXPECT_EQ(got->FinishedAt, q.clock->Now());
        EXPECT_EQ(got->Attempts, 3);
        ASSERT_EQ(q.journal->Jobs().size(), 1U);
        EXPECT_EQ(q.journal->Jobs()[0], *got);
      }
    }
  }
}

// For a prescription status, an uncertain outcome or the code "order.status_pending" means that
// the person has looked before retrying. The retry then sets PersonChecked and clears Uncertain; a
// plain rejection sets nothing, and other kinds keep both flags as they were.
TEST(Decide, RetryOfAPrescriptionStatusNotesThePersonsCheck) {
  struct Row {
    std::string name;
    Kind kind;
    bool uncertain;
    std::string problem;
    bool checked;
    bool uncertainAfter;
  };
  const Row rows[] = {
      {"uncertain status", kPrescriptionStatus, true, "partner.unreachable", true, false},
      {"status still pending", kPrescriptionStatus, false, "order.status_pending", true, false},
      {"plain failure", kPrescriptionStatus, false, "partner.rejected", false, false},
      {"other kinds keep their flags", kOrderStatus, true, "order.status_pending", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Queue q;
    Job j = put(q, 1, {row.kind, "rx-1", State::Unconfirmed, "{}", "", "", [&](Job& x) {
                         x.Uncertain = row.uncertain;
                         x.Problem = Problem{row.problem, {}, x.AcceptedAt};
                       }});
    auto got = q.service->Retry(Context(), kPharmacy, j.ID, kAnna);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->PersonChecked, row.checked);
    EXPECT_EQ(got->Uncertain, row.uncertainAfter);
  }
}

TEST(Decide, StoreErrorsTellNobody) {
  Queue q;
  auto unknown = q.service->Retry(Context(), kPharmacy, "job:00000000000000000099:000000000000", kAnna);
  EXPECT_TRUE(!unknown && errors::Is(unknown.error(), kErrJobNotFound));

  Job j = put(q, 1, Open(kOrderStatus, "1001", State::Failed));
  sync::Event woken = ServiceProbe::watch(*q.service, j.ID);
  // Fails the save of the decision itself. resolve returns at that point, before the rebase, the
  // journal, the publication and the wake-up.
  q.store->SetHook([](Op op, const tenant::ID&, std::string_view) {
    return op == Op::Save ? zeredivawritestest::kErrRevision : Error();
  });
  auto lost = q.service->Discard(Context(), kPharmacy, j.ID, kAnna);
  EXPECT_TRUE(!lost && errors::Is(lost.error(), zeredivawritestest::kErrRevision));
  EXPECT_FALSE(woken.IsSet());
  EXPECT_TRUE(q.journal->Jobs().empty());
  EXPECT_TRUE(q.published.empty());
}

// Dropping a write that led from "paid" to "shipped" leaves the next write of that field with a
// base that will not come about, so that one has to start from "paid".
TEST(Decide, DiscardRebasesOnlyTheNextJobOfTheField) {
  Queue q;
  Job dropped = put(q, 1, status(kShippedRequest, R"("shipped")", R"("paid")"));
  put(q, 2, Open(kOrderStatus, "1002", State::Queued, "{}", "", R"("shipped")"));
  put(q, 3, {kInternalNote, "1001", State::Queued, "{}", "", R"("shipped")"});
  // Job 2 is another order and job 3 another field, so both are passed over although their base
  // matches. This is the first later job of the field, and the search ends with it.
  Job next = put(q, 4, {kOrderCancel, "1001", State::Queued, "{}", R"("cancelled")", R"("shipped")"});
  Job after = put(q, 5, status("{}", "", R"("shipped")"));
  ASSERT_TRUE(q.service->Discard(Context(), kPharmacy, dropped.ID, kAnna));
  EXPECT_EQ(q.Read(next).Base.text, R"("paid")");
  EXPECT_EQ(q.Read(after), after) << "only the first later job of the field is looked at";
  for (int n : {2, 3}) {
    EXPECT_EQ(q.store->Get(Context(), kPharmacy, Sprintf("job:%020d:000000000000", n))->Base.text, R"("shipped")");
  }

  // A first candidate that does not start from the dropped state shields the rest.
  Queue r;
  Job gone = put(r, 1, status(kShippedRequest, R"("shipped")", R"("paid")"));
  // Starts from "delivered", not from the dropped "shipped". The search still ends here, so job 3
  // keeps its base although it would match.
  Job other = put(r, 2, status("{}", "", R"("delivered")"));
  Job last = put(r, 3, status(R"({"x":1})", "", R"("shipped")"));
  ASSERT_TRUE(r.service->Discard(Context(), kPharmacy, gone.ID, kAnna));
  EXPECT_EQ(r.Read(other), other);
  EXPECT_EQ(r.Read(last), last);

  // A rebase that cannot be stored is a warning; the discard stands.
  Queue s;
  Job lost = put(s, 1, status(kShippedRequest, R"("shipped")", ""));
  Job later = put(s, 2, status("{}", "", R"("shipped")"));
  // Matches the ID of the later job, so the discard itself is saved and just the rebase fails.
  s.store->SetHook([&](Op op, const tenant::ID&, std::string_view id) {
    return op == Op::Save && id == later.ID ? errors::New("disk full") : Error();
  });
  auto discarded = s.service->Discard(Context(), kPharmacy, lost.ID, kAnna);
  ASSERT_TRUE(discarded) << discarded.error().Text();
  EXPECT_EQ(discarded->State, State::Discarded);
  auto warned = s.logs->With("zerediva writes: a later job could not be rebased");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].attrs["job"], later.ID);
  EXPECT_THAT(warned[0].attrs["error"], ::testing::HasSubstr("disk full"));
}

}  // namespace
}  // namespace veltrano::zeredivawrites
