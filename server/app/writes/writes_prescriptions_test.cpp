/*
 * Checks the executors, the assignment verdict and the queue wrappers at three depths. The table
 * tests run an executor directly against a scripted fake and compare the outcome, the result data
 * and the calls that reached the fake. One test puts the application's own assignment under the
 * executor, to show that its real errors take the paths the table scripts. The last two tests use
 * a migrated database and step a job through Pass, Get and Retry, because the uncertain mark and
 * the person's check live in the job between runs and not in the executor.
 */
#include "server/app/writes/writes_prescriptions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "server/app/orders/prescription_stub_test.h"
#include "server/app/prescriptions/assignment_fakes_test.h"
#include "server/app/writes/zerediva_writes.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/integrations/telemedicine/status.h"
#include "server/internal/integrations/telemedicine/upstream.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

using zeredivawrites::Outcome;

// Used where an executor is run directly; the database tests take a fresh tenant, so that the
// latest job they read is their own.
const tenant::ID kRx = tenant::MustParse("apotheke-rezepte");

// The connector's status write: answers what it is told and keeps the updates it was sent.
class fakeStatusSource final : public stubPrescriptions {
 public:
  // The default is a success with Updated false, which the executor judges as uncertain, so a test
  // that wants Done must set an answer.
  Result<prescriptions::StatusUpdateResult> answer = prescriptions::StatusUpdateResult{};
  std::vector<prescriptions::StatusUpdate> sent;

  prescriptions::Capabilities Capabilities() override { return {.Mode = prescriptions::kModeInterim}; }
  Result<prescriptions::StatusUpdateResult> UpdatePrescriptionStatus(const Context&, const tenant::ID&,
                                                                     const prescriptions::StatusUpdate& u) override {
    // Recorded before the answer is given, so a write that fails still counts as sent.
    sent.push_back(u);
    return answer;
  }
};

// Serves both as the job's request and as the expected update, which lets the table compare the
// whole record after its trip through JSON.
prescriptions::StatusUpdate confirmation() {
  prescriptions::StatusUpdate u;
  u.PrescriptionID = "rx-1";
  u.Status = prescriptions::kStatusConfirmed;
  return u;
}

// Sets the two marks by hand that the queue would otherwise keep, so each combination can be tried
// without a database.
zeredivawrites::Job statusJob(bool uncertain, bool personChecked) {
  zeredivawrites::Job job;
  job.Kind = zeredivawrites::kPrescriptionStatus;
  job.Subject = "rx-1";
  job.Request = json::RawMessage(json::Marshal(confirmation()).value());
  job.Uncertain = uncertain;
  job.PersonChecked = personChecked;
  return job;
}

// The parameters are not in the order of the record: answered(true, "confirmed") becomes {false,
// true, "confirmed"}, with cachePending first.
prescriptions::StatusUpdateResult answered(bool updated, prescriptions::Status status, bool cachePending = false) {
  return {cachePending, updated, std::move(status)};
}

// Each case is one run of a fresh executor on a fresh source. The cases cover the good answers,
// the hold on an uncertain job, answers that do not match the request, and the errors that
// prescriptionVerdict sorts.
TEST(PrescriptionStatusExecutor, Table) {
  // Shared by the "bare error" and "not sent" cases, so that the loop can look for this very error
  // inside the result.
  const Error bare = errors::New("dashboard: the page broke");
  struct Case {
    std::string name;
    bool uncertain = false, personChecked = false;
    Result<prescriptions::StatusUpdateResult> answer;
    Outcome outcome;
    // An empty code skips the code check. The "not sent" case uses this although it carries an
    // error; its cause is checked separately.
    std::string problem{};  // empty: no error
    bool unsent = false;
    // True expects exactly one call to the source, false none. Only the uncertain case sets it to
    // false, although its source would have answered with success.
    bool sent = true;
    std::string data{};
  };
  // The rows are positional and may stop early: one that ends at its problem code expects unsent
  // false, one call and no result data.
  const std::vector<Case> cases = {
      {"confirmed", false, false, answered(true, prescriptions::kStatusConfirmed), Outcome::Done, "", false, true,
       R"({"updated":true,"status":"confirmed"})"},
      {"cache pending kept", false, false, answered(true, prescriptions::kStatusConfirmed, true), Outcome::Done, "",
       false, true, R"({"cachePending":true,"updated":true,"status":"confirmed"})"},
      {"a person's retry takes over", false, true, answered(true, prescriptions::kStatusConfirmed), Outcome::Done, "",
       false, true, R"({"updated":true,"status":"confirmed"})"},
      {"uncertain is never sent again", true, false, answered(true, prescriptions::kStatusConfirmed), Outcome::Failed,
       "order.status_unconfirmed", false, false},
      {"updated with another status", false, false, answered(true, prescriptions::kStatusCanceled), Outcome::Uncertain,
       "order.status_unconfirmed"},
      {"not updated", false, false, answered(false, prescriptions::kStatusConfirmed), Outcome::Uncertain,
       "order.status_unconfirmed"},
      {"pending write", false, false, Fail(apperr::New("order.status_pending")), Outcome::Failed,
       "order.status_pending"},
      {"transition refused", false, false, Fail(apperr::New("order.status_transition_invalid")), Outcome::Failed,
       "order.status_transition_invalid", true},
      {"rate limit", false, false, Fail(errors::Errorf("status: %w", telemedicine::kErrRateLimited)), Outcome::Retry,
       "partner.rate_limited"},
      {"bare error", false, false, Fail(bare), Outcome::Uncertain, "partner.unexpected_response"},
      {"not sent", false, false, Fail(telemedicine::notSent(bare)), Outcome::Retry, ""},
      {"unreachable", false, false, Fail(apperr::New("partner.unreachable")), Outcome::Uncertain,
       "partner.unreachable"},
  };
  for (const Case& c : cases) {
    auto source = std::make_shared<fakeStatusSource>();
    source->answer = c.answer;
    prescriptionStatusExecutor executor(source);
    // The policy makes no difference here, since the status executor ignores that parameter.
    const zeredivawrites::Result r =
        executor.Run(Context(), kRx, statusJob(c.uncertain, c.personChecked), zeredivawrites::kRefreshFirst);
    EXPECT_EQ(r.Outcome, c.outcome) << c.name << ": " << r.Err.Text();
    EXPECT_EQ(r.Unsent, c.unsent) << c.name;
    if (!c.problem.empty()) {
      EXPECT_TRUE(apperr::HasCode(r.Err, c.problem)) << c.name << ": " << r.Err.Text();
    }
    // The outcomes differ, Uncertain for the bare error and Retry for the unsent one, but neither
    // may lose the original error.
    if (c.name == "bare error" || c.name == "not sent") {
      EXPECT_TRUE(errors::Is(r.Err, bare)) << c.name << ": the cause is kept";
    }
    // Failed cases are compared too: their data must be empty.
    EXPECT_EQ(r.Data.text, c.data) << c.name;
    // Must be an assertion, because the lines below read sent[0].
    ASSERT_EQ(source->sent.size(), c.sent ? 1u : 0u) << c.name;
    if (c.sent) {
      EXPECT_EQ(source->sent[0].TakeOverPending, c.personChecked) << c.name;
      prescriptions::StatusUpdate expected = confirmation();
      // The take-over mark is the one field that may differ from the stored request; the
      // comparison of the whole record shows that the rest came through decoding unchanged.
      expected.TakeOverPending = c.personChecked;
      EXPECT_EQ(source->sent[0], expected) << c.name;
    }
  }
}

TEST(PrescriptionStatusExecutor, AnUndecodableRequestFailsUnsent) {
  auto source = std::make_shared<fakeStatusSource>();
  prescriptionStatusExecutor executor(source);
  zeredivawrites::Job job = statusJob(false, false);
  // A number stands where the ID must be a string, so decoding fails before the source is called.
  // That is why the result may claim to be unsent and the source has seen nothing.
  job.Request = json::RawMessage(R"({"PrescriptionID":7})");
  const zeredivawrites::Result r = executor.Run(Context(), kRx, job, zeredivawrites::kRefreshFirst);
  EXPECT_EQ(r.Outcome, Outcome::Failed);
  EXPECT_TRUE(r.Unsent);
  EXPECT_TRUE(apperr::HasCode(r.Err, "internal.error")) << r.Err.Text();
  EXPECT_TRUE(source->sent.empty());
}

// The inner assignment service: a preview and an assignment answer as told; calls are kept.
class fakeAssignment final : public httpapi::PrescriptionAssignment {
 public:
  Result<prescriptions::AssignmentPreview> preview = prescriptions::AssignmentPreview{};
  Result<prescriptions::AssignmentState> assigned = prescriptions::AssignmentState{};
  int previews = 0;
  // One entry for each Assign call, so the list shows both how often the link was tried and with
  // which version; an empty list means it was not tried.
  std::vector<std::string> versions;

  Result<prescriptions::AssignmentPreview> Preview(const Context&, const tenant::ID&,
                                                   const prescriptions::AssignmentSelection&) override {
    ++previews;
    return preview;
  }
  Result<prescriptions::AssignmentState> Assign(const Context&, const tenant::ID&,
                                                const prescriptions::AssignmentSelection&,
                                                std::string_view version) override {
    // Stores a copy, as the view need not outlive the call.
    versions.emplace_back(version);
    return assigned;
  }
};

// In order: prescription ID, prescription number, order number.
const prescriptions::AssignmentSelection kPick{"rx-1", "RX-0001", "1001"};

// The arguments are the two sides of the link: "1001" and "rx-1" make a full link, "1001" and an
// empty string a half one, two empty strings none. OrderNumber stays the picked order in all
// three.
prescriptions::AssignmentState linked(std::string order, std::string prescription) {
  prescriptions::AssignmentState s;
  s.PrescriptionID = kPick.PrescriptionID;
  s.PrescriptionNumber = kPick.PrescriptionNumber;
  s.OrderNumber = kPick.OrderNumber;
  s.LinkedOrderNumber = std::move(order);
  s.OrderPrescriptionID = std::move(prescription);
  return s;
}

zeredivawrites::Job assignmentJob(bool uncertain) {
  zeredivawrites::Job job;
  job.Kind = zeredivawrites::kPrescriptionAssignment;
  job.Subject = kPick.PrescriptionID;
  // The recorded version differs from the preview's "v-current", so the fake's list tells which of
  // the two was sent.
  job.Request = json::RawMessage(json::Marshal(assignmentRequest{kPick, "v-recorded"}).value());
  job.Uncertain = uncertain;
  return job;
}

std::string stateJSON(const prescriptions::AssignmentState& s) { return json::Marshal(s).value(); }

// Covers when the executor previews, which version it then sends, and how each kind of failure is
// judged. The preview count and the version list matter as much as the outcome, since many cases
// end in Done by different routes.
TEST(AssignmentExecutor, Table) {
  const prescriptions::AssignmentState done = linked("1001", "rx-1");
  const prescriptions::AssignmentState open = linked("", "");
  const auto previewing = [](prescriptions::AssignmentState s, std::string reason) {
    return prescriptions::AssignmentPreview{std::move(s), std::move(reason), "v-current"};
  };
  const Error refreshFailed = errors::New("shop: the order was not re-read");
  // Built the way the executor looks for it: a precondition code outside, and inside it the state
  // that stands together with the reason the refresh failed.
  const Error standing =
      apperr::New("resource.precondition_failed").Wrap(MakeError<standingAssignment>(done, refreshFailed));
  struct Case {
    std::string name;
    bool uncertain = false;
    zeredivawrites::ConflictPolicy policy = zeredivawrites::kRefreshFirst;
    Result<prescriptions::AssignmentPreview> preview;
    Result<prescriptions::AssignmentState> assigned;
    Outcome outcome;
    int previews = 0;
    std::vector<std::string> versions{};
    std::string data{};  // empty: none
  };
  // The uncertain cases differ by one field: a full link ends with no Assign call, while a half
  // link is sent again with "v-recorded". The overwrite cases differ by the preview's reason:
  // without one "v-current" is sent, with one "v-recorded". The two precondition cases differ by
  // the wrapped state: with it the run is Done, without it Failed. The rehearsal refusal wraps the
  // same sentinel as "unavailable", yet must end in Failed and not in Retry.
  const std::vector<Case> cases = {
      {"plain",
       false,
       zeredivawrites::kRefreshFirst,
       previewing(open, ""),
       done,
       Outcome::Done,
       0,
       {"v-recorded"},
       stateJSON(done)},
      {"uncertain and landed",
       true,
       zeredivawrites::kRefreshFirst,
       previewing(done, "already linked"),
       done,
       Outcome::Done,
       1,
       {},
       stateJSON(done)},
      {"uncertain, only one record linked",
       true,
       zeredivawrites::kRefreshFirst,
       previewing(linked("1001", ""), ""),
       done,
       Outcome::Done,
       1,
       {"v-recorded"},
       stateJSON(done)},
      {"overwrite without a reason",
       false,
       zeredivawrites::kOverwrite,
       previewing(open, ""),
       done,
       Outcome::Done,
       1,
       {"v-current"},
       stateJSON(done)},
      {"overwrite with a reason",
       false,
       zeredivawrites::kOverwrite,
       previewing(open, "linked elsewhere"),
       done,
       Outcome::Done,
       1,
       {"v-recorded"},
       stateJSON(done)},
      {"preview fails",
       false,
       zeredivawrites::kOverwrite,
       Fail(prescriptions::kErrAssignmentUnavailable),
       done,
       Outcome::Retry,
       1,
       {}},
      {"precondition with a state",
       false,
       zeredivawrites::kRefreshFirst,
       previewing(open, ""),
       Fail(standing),
       Outcome::Done,
       0,
       {"v-recorded"},
       stateJSON(done)},
      {"precondition without a state",
       false,
       zeredivawrites::kRefreshFirst,
       previewing(open, ""),
       Fail(apperr::New("resource.precondition_failed")),
       Outcome::Failed,
       0,
       {"v-recorded"}},
      {"rehearsal refusal",
       false,
       zeredivawrites::kRefreshFirst,
       previewing(open, ""),
       Fail(errors::Errorf(kRehearsalRefusal, prescriptions::kErrAssignmentUnavailable)),
       Outcome::Failed,
       0,
       {"v-recorded"}},
      {"unavailable",
       false,
       zeredivawrites::kRefreshFirst,
       previewing(open, ""),
       Fail(errors::Errorf("source: %w", prescriptions::kErrAssignmentUnavailable)),
       Outcome::Retry,
       0,
       {"v-recorded"}},
      {"changed",
       false,
       zeredivawrites::kRefreshFirst,
       previewing(open, ""),
       Fail(prescriptions::kErrAssignmentChanged),
       Outcome::Conflict,
       0,
       {"v-recorded"}},
      {"not confirmed",
       false,
       zeredivawrites::kRefreshFirst,
       previewing(open, ""),
       Fail(prescriptions::kErrAssignmentNotConfirmed),
       Outcome::Uncertain,
       0,
       {"v-recorded"}},
      {"bare error",
       false,
       zeredivawrites::kRefreshFirst,
       previewing(open, ""),
       Fail(errors::New("dashboard: broke")),
       Outcome::Uncertain,
       0,
       {"v-recorded"}},
  };
  for (const Case& c : cases) {
    // A new fake for each case keeps the counts and versions from adding up across cases.
    auto inner = std::make_shared<fakeAssignment>();
    inner->preview = c.preview;
    inner->assigned = c.assigned;
    assignmentExecutor executor(inner);
    const zeredivawrites::Result r = executor.Run(Context(), kRx, assignmentJob(c.uncertain), c.policy);
    EXPECT_EQ(r.Outcome, c.outcome) << c.name << ": " << r.Err.Text();
    EXPECT_EQ(inner->previews, c.previews) << c.name;
    EXPECT_EQ(inner->versions, c.versions) << c.name;
    EXPECT_EQ(r.Data.text, c.data) << c.name;
  }
}

// The outcome must not cost the caller the explanation: the mapped fault has an application code
// and still contains the sentinel. A bare error matches no sentinel and gets its code from
// prescriptionVerdict.
TEST(AssignmentVerdict, KeepsThePrescriptionFault) {
  const zeredivawrites::Result changed = assignmentVerdict(prescriptions::kErrAssignmentChanged);
  EXPECT_EQ(changed.Outcome, Outcome::Conflict);
  EXPECT_TRUE(apperr::From(changed.Err).has_value()) << changed.Err.Text();
  EXPECT_TRUE(errors::Is(changed.Err, prescriptions::kErrAssignmentChanged));
  const zeredivawrites::Result bare = assignmentVerdict(errors::New("dashboard: broke"));
  EXPECT_TRUE(apperr::HasCode(bare.Err, "partner.unexpected_response")) << bare.Err.Text();
}

// Two runs over the application's own assignment, one where the link stands but the refresh fails,
// and one where the application refuses because it rehearses.
TEST(AssignmentExecutor, OverTheApplicationsAssignment) {
  {
    assignmentfakes::fixture f;
    // Breaks only the step after the link. The run must still be Done, with one write at the
    // source, because reporting a failure would invite a second attempt at a link that stands.
    f.cache->fail = errors::New("office: the order was not refreshed");
    assignmentExecutor executor(f.assignment);
    zeredivawrites::Job job = assignmentJob(false);
    // Replaces the helper's made-up version with the fixture's own, since a real assignment
    // receives it here.
    job.Request = json::RawMessage(json::Marshal(assignmentRequest{kPick, f.version()}).value());
    const zeredivawrites::Result r = executor.Run(Context(), kRx, job, zeredivawrites::kRefreshFirst);
    EXPECT_EQ(r.Outcome, Outcome::Done) << r.Err.Text();
    prescriptions::AssignmentState state;
    // Unmarshal returns an error, so false means that the data was decoded.
    ASSERT_FALSE(json::Unmarshal(r.Data.text, state)) << r.Data.text;
    EXPECT_EQ(state.LinkedOrderNumber, kPick.OrderNumber);
    EXPECT_EQ(state.OrderPrescriptionID, kPick.PrescriptionID);
    EXPECT_EQ(f.source->writes, 1);
  }
  {
    assignmentfakes::fixture f;
    f.testMode = true;
    assignmentExecutor executor(f.assignment);
    const zeredivawrites::Result r = executor.Run(Context(), kRx, assignmentJob(false), zeredivawrites::kRefreshFirst);
    EXPECT_EQ(r.Outcome, Outcome::Failed) << r.Err.Text();
    // Pins the text that the executor's code compares against. If the application worded its
    // refusal differently, the run would be taken for a passing outage and be retried.
    EXPECT_NE(r.Err.Text().find("app: no assignment while rehearsing: prescription assignment unavailable"),
              std::string::npos)
        << r.Err.Text();
    EXPECT_EQ(f.source->writes, 0);
  }
}

class PrescriptionWritesOnTheQueue : public store::postgres::fixture::MigratedTest {};

// The job of the write just answered, run once when the write left it waiting unstarted.
zeredivawrites::Job jobOfLastWrite(zeredivawrites::Service& writes, const tenant::ID& t) {
  // Asks for the single latest job, so it must be called right after the write in question.
  auto recent = writes.Recent(Context(), t, 1);
  EXPECT_TRUE(recent && recent->size() == 1u);
  // A function that returns a value cannot use the ASSERT macros, so it reports the failure above
  // and leaves with an empty job.
  if (!recent || recent->empty()) return {};
  // The submitter may return before or after the job's first run. Running it only when it has no
  // attempts gives one run in either case, which the callers' counts of sent updates rely on.
  if (recent->front().Attempts == 0) {
    EXPECT_FALSE(writes.Pass(Context(), t));
  }
  // Read again by ID, because the copy from Recent may be older than the run.
  auto job = writes.Get(Context(), t, recent->front().ID);
  EXPECT_TRUE(job);
  return job ? *job : zeredivawrites::Job{};
}

// Follows one job through three runs: the first leaves the result unknown, the second is held
// without sending, and the third, after a person's retry, sends with the take-over mark.
TEST_F(PrescriptionWritesOnTheQueue, AnUncertainStatusWriteWaitsForAPersonAndIsThenTakenOver) {
  auto s = OpenApp();
  ASSERT_NE(s, nullptr);
  const tenant::ID t = FreshTenant();
  auto writes = newZeredivaWrites(s, nullptr, log::Logger(std::make_shared<log::DiscardHandler>()));
  auto source = std::make_shared<fakeStatusSource>();
  // A deadline says nothing about whether the write arrived, and it has no application code, so
  // the verdict is Uncertain.
  source->answer = Fail(errors::Errorf("dashboard: %w", kDeadlineExceeded));
  auto writer = queuedPrescriptionStatuses(writes, source);
  ASSERT_NE(writer, nullptr);

  prescriptions::StatusUpdate update = confirmation();
  // Set so that the stored request below shows an optional condition surviving the trip through
  // the queue.
  update.RequireCurrent = prescriptions::kStatusNew;
  auto first = writer->UpdatePrescriptionStatus(Context(), t, update);
  ASSERT_FALSE(first);
  zeredivawrites::Job job = jobOfLastWrite(*writes, t);
  EXPECT_EQ(job.Kind, zeredivawrites::kPrescriptionStatus);
  EXPECT_EQ(job.Subject, "rx-1");
  // The exact text matters because stored jobs are decoded from it. TakeOverPending is absent: the
  // executor sets it from the job on each run.
  EXPECT_EQ(job.Request.text,
            R"({"PrescriptionID":"rx-1","Status":"confirmed","Mail":null,"MailTemplateID":"","MailSubject":null,)"
            R"("MailText":null,"OrderProducts":null,"RequireCurrent":"new"})");
  EXPECT_EQ(job.Expect.text, R"({"status":"confirmed"})");
  EXPECT_TRUE(job.Base.empty());
  EXPECT_EQ(job.State, zeredivawrites::State::Unconfirmed);
  EXPECT_TRUE(job.Uncertain);
  ASSERT_EQ(source->sent.size(), 1u);
  EXPECT_FALSE(source->sent[0].TakeOverPending);

  // The next run sends nothing: the job is held for a person.
  source->answer = answered(true, prescriptions::kStatusConfirmed);
  // The source would now answer with success, so the failed state can only come from the
  // executor's own refusal. The count of sent updates stays at one.
  ASSERT_FALSE(writes->Pass(Context(), t));
  auto held = writes->Get(Context(), t, job.ID);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->State, zeredivawrites::State::Failed);
  ASSERT_TRUE(held->Problem.has_value());
  EXPECT_EQ(held->Problem->Code, "order.status_unconfirmed");
  EXPECT_EQ(source->sent.size(), 1u);

  // A person's retry sends it with the take-over.
  zeredivawrites::Actor person;
  person.UserID = "u-1";
  // The retry names a person. The next run shows its effect: the job is no longer stopped as
  // uncertain, and the update goes out with TakeOverPending set.
  ASSERT_TRUE(writes->Retry(Context(), t, job.ID, person));
  ASSERT_FALSE(writes->Pass(Context(), t));
  auto done = writes->Get(Context(), t, job.ID);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->State, zeredivawrites::State::Done);
  EXPECT_EQ(done->Result.text, R"({"updated":true,"status":"confirmed"})");
  ASSERT_EQ(source->sent.size(), 2u);
  EXPECT_TRUE(source->sent[1].TakeOverPending);
  writes->Close();
}

TEST_F(PrescriptionWritesOnTheQueue, AnAssignmentIsAJob) {
  auto s = OpenApp();
  ASSERT_NE(s, nullptr);
  const tenant::ID t = FreshTenant();
  auto writes = newZeredivaWrites(s, nullptr, log::Logger(std::make_shared<log::DiscardHandler>()));
  auto inner = std::make_shared<fakeAssignment>();
  inner->assigned = linked("1001", "rx-1");
  auto queued = queuedAssignments(writes, inner);
  // With a queue the caller gets a wrapper; without one, as the next line shows, it gets the very
  // same service back.
  ASSERT_NE(queued, inner);
  EXPECT_EQ(queuedAssignments(nullptr, inner), inner);

  // The answer is kept unchecked for now, since it depends on whether the job finished while the
  // submitter waited.
  auto answer = queued->Assign(Context(), t, kPick, "v-1");
  zeredivawrites::Job job = jobOfLastWrite(*writes, t);
  EXPECT_EQ(job.Kind, zeredivawrites::kPrescriptionAssignment);
  EXPECT_EQ(job.Subject, "rx-1");
  EXPECT_EQ(job.Request.text,
            R"({"selection":{"prescriptionId":"rx-1","prescriptionNumber":"RX-0001","orderNumber":"1001"},)"
            R"("version":"v-1"})");
  EXPECT_EQ(job.State, zeredivawrites::State::Done);
  EXPECT_EQ(job.Result.text, stateJSON(linked("1001", "rx-1")));
  // Both endings are right: the linked state if the job finished in time, or an error that names
  // the queued job if it did not.
  if (answer) {
    EXPECT_EQ(*answer, linked("1001", "rx-1"));
  } else {
    EXPECT_TRUE(zeredivawrites::QueuedJob(answer.error()).second) << answer.error().Text();
  }
  // One entry proves that the job ran the assignment once, and with the version the caller gave.
  EXPECT_EQ(inner->versions, std::vector<std::string>{"v-1"});
  writes->Close();
}

}  // namespace
}  // namespace veltrano::app
