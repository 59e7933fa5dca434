/*
 * Tests the verdict on partner errors, the journal payload, and the queue and its cycle as the
 * application wires them. The verdict, the nil store and the missing service need no database; the
 * remaining tests share a fixture that opens a migrated store. There, one test writes journal
 * entries directly through the recorder, another drives jobs from Submit through Pass to the
 * journal and the change tracker, and the last reads intervals from saved settings and inspects
 * the cycle built from them.
 */
#include "server/app/writes/zerediva_writes.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "base/panic.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/datachanges/observed.h"
#include "server/internal/datachanges/tracker.h"
#include "server/internal/integrations/shop/partner.h"
#include "server/internal/integrations/telemedicine/upstream.h"
#include "server/internal/store/postgres/migrated_fixture.h"

namespace veltrano::app {
namespace {

using namespace std::chrono_literals;
using zeredivawrites::Outcome;

// A mark that answers false: it proves nothing.
class unsureMark final : public ErrorNode, public shop::ShipmentNotSentMark {
 public:
  std::string Message() const override { return "maybe sent"; }
  std::string TypeName() const override { return "test.unsureMark"; }
  // The class does carry the mark's type, so this answer alone keeps provablyNotSent from
  // accepting it.
  bool ShipmentNotSent() const override { return false; }
};

// Runs the table through writeVerdict and checks outcome, throttling and the kept error. Two more
// calls then look at how a connector rate limit gets its code.
TEST(WriteVerdict, Table) {
  // Has neither a code nor a mark, so on its own it falls through every check to Failed.
  const Error plain = errors::New("boom");
  const Error notSent = shop::NotSent(errors::New("refused before sending"));
  struct Case {
    std::string name;
    Error err;
    Outcome outcome;
    // Only the two rate-limit rows set this; the other Retry rows expect an unthrottled result.
    bool throttled = false;
  };
  // Some rows pin the order of the checks: partner.upstream alone is Uncertain, but joined with
  // notSent it must be Retry. Others bury the error in a wrap or a join, to show that the whole
  // chain is searched.
  const std::vector<Case> cases = {
      {"none", {}, Outcome::Done},
      {"rate limited code", apperr::New("partner.rate_limited"), Outcome::Retry, true},
      {"connector rate limit", errors::Errorf("dashboard: %w", telemedicine::kErrRateLimited), Outcome::Retry, true},
      {"locked out", apperr::New("partner.locked_out"), Outcome::Retry},
      {"not configured", apperr::New("partner.not_configured"), Outcome::Retry},
      {"not sent", notSent, Outcome::Retry},
      {"not sent beside an unconfirmed code", errors::Join({apperr::New("partner.upstream"), notSent}), Outcome::Retry},
      {"not sent deep in a join", errors::Errorf("write: %w", errors::Join({plain, notSent})), Outcome::Retry},
      {"a mark that answers false", errors::Errorf("x: %w", MakeError<unsureMark>()), Outcome::Failed},
      {"deadline", errors::Errorf("call: %w", kDeadlineExceeded), Outcome::Uncertain},
      {"cancel", kCanceled, Outcome::Uncertain},
      {"status unconfirmed", apperr::New("order.status_unconfirmed"), Outcome::Uncertain},
      {"upstream", apperr::New("partner.upstream").Wrap(plain), Outcome::Uncertain},
      {"unreachable", apperr::New("partner.unreachable"), Outcome::Uncertain},
      {"unexpected response", apperr::New("partner.unexpected_response"), Outcome::Uncertain},
      {"forbidden", apperr::New("partner.forbidden"), Outcome::Failed},
      {"plain", plain, Outcome::Failed},
  };
  for (const Case& c : cases) {
    const zeredivawrites::Result r = writeVerdict(c.err);
    EXPECT_EQ(r.Outcome, c.outcome) << c.name;
    EXPECT_EQ(r.Throttled, c.throttled) << c.name;
    // Compares presence only: Done must come without an error and the other outcomes with one.
    EXPECT_EQ(static_cast<bool>(r.Err), static_cast<bool>(c.err)) << c.name;
    // The "none" row has no error to look for. For the others errors::Is suffices, since the
    // verdict may wrap the error in a coded one.
    if (c.err) {
      EXPECT_TRUE(errors::Is(r.Err, c.err)) << c.name << ": the error is kept";
    }
  }
  // The connector's plain rate limit is stored under the code that names it.
  const zeredivawrites::Result limited = writeVerdict(telemedicine::kErrRateLimited);
  EXPECT_TRUE(apperr::HasCode(limited.Err, "partner.rate_limited")) << limited.Err.Text();
  // One that already carries a code of its own keeps it.
  const zeredivawrites::Result coded =
      writeVerdict(apperr::New("partner.upstream").Wrap(telemedicine::kErrRateLimited));
  // The code alone would give Uncertain; the rate limit wrapped inside is checked earlier and
  // wins.
  EXPECT_EQ(coded.Outcome, Outcome::Retry);
  EXPECT_TRUE(apperr::HasCode(coded.Err, "partner.upstream"));
}

TEST(ZeredivaWrites, NilStoreIsAWiringFault) {
  try {
    (void)newZeredivaWrites(nullptr, nullptr, log::Default());
    // Reached only if the call returns normally, which would mean that a missing store went
    // unnoticed.
    FAIL() << "no panic";
  } catch (const Panic& p) {
    // With a std::string on one side the texts are compared; two char pointers would be compared
    // by address.
    EXPECT_EQ(p.what(), std::string("zeredivawrites: nil store"));
  }
}

// The integrations are present here, so the missing service alone must prevent the cycle. The
// opposite case is checked in the interval test.
TEST(ZeredivaWrites, NoCycleWithoutAService) {
  EXPECT_FALSE(buildZeredivaWritesCycle(nullptr, std::make_shared<zeredivaWritesIntegrations>(), log::Default()));
}

// Groups the tests that need a real store; OpenApp and FreshTenant come from the base fixture.
class ZeredivaWritesOnTheStore : public store::postgres::fixture::MigratedTest {};

// Succeeds and keeps whether its context carried the queue's admission.
class admittedExecutor final : public zeredivawrites::Executor {
 public:
  zeredivawrites::Result Run(const Context& ctx, const tenant::ID&, const zeredivawrites::Job&,
                             const zeredivawrites::ConflictPolicy&) override {
    // Kept for the test to read after Pass, as the context itself is gone by then.
    admitted = zeredivawrites::Admitted(ctx);
    return writeVerdict({});
  }
  // Atomic, so the test may reset and read it whichever thread the queue uses for Run.
  std::atomic<bool> admitted{false};
};

// Compares whole payload strings, so a renamed, reordered or newly omitted field fails here. The
// two jobs are opposites: one fills the optional fields, the other leaves them empty.
TEST_F(ZeredivaWritesOnTheStore, JournalEntries) {
  auto s = OpenApp();
  ASSERT_NE(s, nullptr);
  const tenant::ID t = FreshTenant();
  journalRecorder recorder(s);

  // The mix of state Done with a problem and a resolver is deliberate test data: Record copies
  // what the job holds and does not check that it fits together.
  zeredivawrites::Job done;
  done.ID = "job:0001";
  done.Kind = zeredivawrites::kShipment;
  done.Subject = "B-100";
  done.State = zeredivawrites::State::Done;
  done.Attempts = 2;
  done.Simulated = true;
  done.Actor.UserID = "u1";
  done.Actor.UserName = "Anna";
  done.Resolver.emplace();
  // The resolver gets no user name, and the expected payload shows that an empty name is left out:
  // {"userId":"u2"}.
  done.Resolver->UserID = "u2";
  done.Problem.emplace();
  done.Problem->Code = "partner.upstream";
  done.AcceptedAt = time::Date(2026, 3, 2, 9, 0, 0);
  done.StartedAt = time::Date(2026, 3, 2, 9, 0, 1);
  done.FinishedAt = time::Date(2026, 3, 2, 9, 0, 2);
  // An Error converts to true when it holds a failure, so a false value here means the entry was
  // appended.
  ASSERT_FALSE(recorder.Record(Context(), t, done));

  // Never started or finished: attempts and both times keep their defaults.
  zeredivawrites::Job never;
  never.ID = "job:0002";
  never.Kind = zeredivawrites::kPrescriptionStatus;
  never.Subject = "rx-7";
  never.State = zeredivawrites::State::Discarded;
  never.AcceptedAt = time::Date(2026, 3, 2, 9, 0, 0);
  ASSERT_FALSE(recorder.Record(Context(), t, never));

  auto first = s->Journal().ReadByRef(Context(), t, "zerediva-write:B-100");
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_EQ(first->size(), 1u);
  // The problem appears as its bare code, and the fields follow the order of JsonFields.
  EXPECT_EQ(first->front().Payload,
            R"({"kind":"zerediva-write","version":1,"jobId":"job:0001","writeKind":"shipment","subject":"B-100",)"
            R"("state":"done","attempts":2,"problem":"partner.upstream","simulated":true,)"
            R"("actor":{"userId":"u1","userName":"Anna"},"resolver":{"userId":"u2"},)"
            R"("acceptedAt":"2026-03-02T09:00:00Z","startedAt":"2026-03-02T09:00:01Z",)"
            R"("finishedAt":"2026-03-02T09:00:02Z"})");
  auto second = s->Journal().ReadByRef(Context(), t, "zerediva-write:rx-7");
  ASSERT_TRUE(second) << second.error().Text();
  ASSERT_EQ(second->size(), 1u);
  // problem, simulated and resolver are gone, while attempts 0, the empty actor and the two zero
  // times remain.
  EXPECT_EQ(second->front().Payload,
            R"({"kind":"zerediva-write","version":1,"jobId":"job:0002","writeKind":"prescription-status",)"
            R"("subject":"rx-7","state":"discarded","attempts":0,"actor":{},"acceptedAt":"2026-03-02T09:00:00Z",)"
            R"("startedAt":"0001-01-01T00:00:00Z","finishedAt":"0001-01-01T00:00:00Z"})");
}

// Follows a prescription job and a shipment job through the wired service: admitted context, state
// Done, the right topic moved and one journal entry.
TEST_F(ZeredivaWritesOnTheStore, AJobRunsAdmittedIsJournalledAndMovesItsTopic) {
  auto tracker = std::make_shared<datachanges::Tracker>();
  // The store must be wrapped before the service is built, because newZeredivaWrites takes the
  // tracker from the store it is given.
  auto s = datachanges::Observe(OpenApp(), tracker);
  const tenant::ID t = FreshTenant();
  auto service = newZeredivaWrites(s, nullptr, log::Logger(std::make_shared<log::DiscardHandler>()));
  auto executor = std::make_shared<admittedExecutor>();
  // One executor serves both kinds, which is why its flag has to be reset for each case.
  service->Register(zeredivawrites::kPrescriptionStatus, executor);
  service->Register(zeredivawrites::kShipment, executor);

  struct Case {
    zeredivawrites::Kind kind;
    // other is the topic that must stay still, so publishing both topics for a job would fail the
    // test.
    std::string subject, topic, other;
  };
  const std::vector<Case> cases = {
      {zeredivawrites::kPrescriptionStatus, "rx-1", "prescriptions", "orders"},
      {zeredivawrites::kShipment, "B-1", "orders", "prescriptions"},
  };
  for (const Case& c : cases) {
    // Taken before Submit; its cursor later limits the second read to what changed since this
    // point.
    auto before = tracker->Read(Context(), t, "");
    ASSERT_TRUE(before);
    zeredivawrites::Spec spec;
    spec.Kind = c.kind;
    spec.Subject = c.subject;
    spec.Request = json::RawMessage(R"({"x":1})");
    // Only the prescription job states an expected result; the shipment must be accepted without
    // one.
    if (c.kind == zeredivawrites::kPrescriptionStatus) spec.Expect = json::RawMessage(R"({"status":"confirmed"})");
    auto job = service->Submit(Context(), t, spec);
    ASSERT_TRUE(job) << job.error().Text();
    // Without the reset, the first case's true would hide a second run that was not admitted.
    executor->admitted = false;
    // Pass has run the job by the time it returns, so the checks below need no waiting.
    ASSERT_FALSE(service->Pass(Context(), t));
    EXPECT_TRUE(executor->admitted.load()) << c.subject;
    auto stored = service->Get(Context(), t, job->ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->State, zeredivawrites::State::Done);
    auto after = tracker->Read(Context(), t, before->Cursor);
    ASSERT_TRUE(after);
    const auto& moved = after->Changed;
    EXPECT_NE(std::find(moved.begin(), moved.end(), c.topic), moved.end()) << c.subject;
    EXPECT_EQ(std::find(moved.begin(), moved.end(), c.other), moved.end()) << c.subject;
    auto entries = s->Journal().ReadByRef(Context(), t, "zerediva-write:" + c.subject);
    ASSERT_TRUE(entries);
    // The subjects differ between the cases, so exactly one entry per reference shows that the job
    // was journalled once.
    EXPECT_EQ(entries->size(), 1u);
  }
  service->Close();
}

// Checks the interval over several pharmacies, its zero and error cases, and then the cycle built
// from the same integrations.
TEST_F(ZeredivaWritesOnTheStore, TheCycleRunsAtTheSmallestConfiguredInterval) {
  auto s = OpenApp();
  auto settings = std::make_shared<repository::settings::Repository>(s);
  // c saves no settings, so it takes part with the queue's defaults, which must not undercut the
  // 30 s of b.
  const tenant::ID a = FreshTenant(), b = FreshTenant(), c = FreshTenant();
  for (const auto& [t, raw] : std::vector<std::pair<tenant::ID, std::string>>{
           {a, R"({"zeredivaQueue":{"intervalSeconds":120}})"}, {b, R"({"zeredivaQueue":{"intervalSeconds":30}})"}}) {
    auto doc = repository::settings::NewDocument(raw);
    ASSERT_TRUE(doc) << doc.error().Text();
    auto saved = settings->Save(Context(), t, *doc);
    ASSERT_TRUE(saved) << saved.error().Text();
  }
  auto integrations = std::make_shared<zeredivaWritesIntegrations>();
  std::vector<tenant::ID> pharmacies = {a, b, c};
  // Captures the list by reference, so clearing it below changes the answer without a new
  // function.
  integrations->dataPharmacies = [&](const Context&) -> Result<std::vector<tenant::ID>> { return pharmacies; };
  integrations->settings = settings;

  auto interval = zeredivaWritesInterval(Context(), *integrations);
  ASSERT_TRUE(interval) << interval.error().Text();
  EXPECT_EQ(*interval, time::Duration(30s));
  pharmacies.clear();
  EXPECT_EQ(zeredivaWritesInterval(Context(), *integrations).value(), time::Duration(0)) << "no pharmacies";
  // The missing settings end the calculation before the pharmacies are even asked for.
  EXPECT_EQ(
      zeredivaWritesInterval(Context(), zeredivaWritesIntegrations{integrations->dataPharmacies, nullptr}).value(),
      time::Duration(0))
      << "no settings";
  integrations->dataPharmacies = [](const Context&) -> Result<std::vector<tenant::ID>> {
    return Fail(errors::New("pharmacies unreadable"));
  };
  // An unreadable list must surface as an error and not pass for the 0 of an empty one.
  EXPECT_FALSE(zeredivaWritesInterval(Context(), *integrations));

  auto service = newZeredivaWrites(s, settings, log::Default());
  EXPECT_FALSE(buildZeredivaWritesCycle(service, nullptr, log::Default()));
  auto cycle = buildZeredivaWritesCycle(service, integrations, log::Default());
  ASSERT_TRUE(cycle);
  EXPECT_EQ(cycle->Task, "zerediva writes");
  EXPECT_EQ(cycle->Interval, time::Duration(60s));
  EXPECT_EQ(cycle->Recheck, time::Duration(15s));
  EXPECT_EQ(cycle->Timeout, time::Duration(6000s));
  EXPECT_TRUE(cycle->StartToStart);
  EXPECT_FALSE(cycle->StartImmediately);
  // buildZeredivaWritesCycle does not set this option, so its default is what shows here.
  EXPECT_FALSE(cycle->RetryFailedSoon);
  // Checked before the calls below, since calling an empty function would throw.
  ASSERT_TRUE(cycle->IntervalFor && cycle->Pharmacies && cycle->Refresh);
  EXPECT_FALSE(cycle->IntervalFor(Context())) << "the interval function reads the integrations";
  EXPECT_FALSE(cycle->Refresh(Context(), a)) << "an empty queue pass";
  service->Close();
}

}  // namespace
}  // namespace veltrano::app
