/*
 * Runs print requests through the service and compares three records: the answers, the calls the
 * coordinator received, and the flow kept in the hardware journal. A flow is opened by a begin
 * call, admitted with the plans the coordinator returns, and gathers one result per document until
 * it is finished. The tests cut that path at different points and check whether the same request
 * replays, resumes or replaces the flow. The fixture's hook on the printers runs while a document
 * is being dispatched, and its clock moves only when a test advances it. The last test feeds
 * hand-built flows straight to the outcome functions.
 */
#include "server/app/localdevices/print_flow.h"

#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "server/app/localdevices/desktop_local_routes.h"
#include "server/app/localdevices/print_flow_fixture_test.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/httpapi/budget_clock_fixture_test.h"

namespace veltrano::app {
namespace {

using namespace testing;

const tenant::ID kTenant = tenant::MustParse("apotheke-nord");

printing::Intent printIntent() {
  printing::Intent intent;
  intent.PrintRequested = true;
  return intent;
}

printing::Request labelRequest(std::string order) {
  printing::Request r;
  r.Order = std::move(order);
  r.Doc = documents::kLabel;
  return r;
}

// Gives an empty string when the error is absent or is not a printing::Error, so comparing with a
// code fails in both cases. Codes carried by apperr errors are checked with HasCode instead.
std::string printingCode(const Error& err) {
  const auto* p = errors::As<printing::Error>(err);
  return p != nullptr ? p->Code : "";
}

class PrintFlowRunTest : public PrintFlowTest {
 public:
  // Picks the begin calls in the order they were recorded. More than one means that a flow was
  // resumed or a new one was opened, and the IDs tell which.
  std::vector<networkprinting::Call> begins() {
    std::vector<networkprinting::Call> out;
    for (auto& c : coordinator.calls()) {
      if (c.Action == "begin") out.push_back(c);
    }
    return out;
  }
  // Reads the journal through the hardware, not through the service's answer. EXPECT does not stop
  // the test, so an empty flow is returned rather than dereferencing a missing one.
  localPrintFlow stored() {
    auto flow = hardware->printFlow(ctx());
    EXPECT_TRUE(flow && *flow);
    return flow && *flow ? **flow : localPrintFlow{};
  }
};

TEST_F(PrintFlowRunTest, RequestsThatDoNotPrintContactNothing) {
  printing::Intent returned;
  printing::Intent readOnly = printIntent();
  readOnly.Safe = true;
  // The first intent has no print request set; the second has one but is also marked safe. Either
  // is enough for the refusal.
  for (const printing::Intent& intent : {returned, readOnly}) {
    auto [outcome, err] = service->Do(ctx(), kTenant, labelRequest("A-1"), intent);
    EXPECT_EQ(printingCode(err), "request.method_not_allowed");
  }
  // A specimen is refused even with the full print intent that other tests use successfully for
  // labels.
  EXPECT_EQ(printingCode(service->Specimen(ctx(), kTenant, "label", printIntent()).error()),
            "request.method_not_allowed");
  auto [outcome, err] = service->Do(ctx(), tenant::MustParse("apotheke-sued"), labelRequest("A-1"), printIntent());
  EXPECT_TRUE(apperr::HasCode(err, "authz.forbidden")) << err.Text();
  // Covers all four refused calls above, including the one for the other tenant: each was turned
  // away before the coordinator was contacted.
  EXPECT_TRUE(coordinator.actions().empty());
}

TEST_F(PrintFlowRunTest, OneDocumentIsPrintedAndARepetitionWithinEightSecondsIsAnsweredFromTheJournal) {
  coordinator.planned = {labelPlan("A-1")};
  auto [first, err] = service->Do(ctx(), kTenant, labelRequest("A-1"), printIntent());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(first.Printed);
  EXPECT_EQ(first.Delivery, printing::Delivery::kPrint);
  EXPECT_EQ(first.Plan, labelPlan("A-1"));
  EXPECT_EQ(printers->dispatches, 1);
  const localPrintFlow flow = stored();
  EXPECT_FALSE(flow.FinishedAt.IsZero());
  EXPECT_TRUE(flow.TerminalCode.empty());

  // The advances add up to 7900 ms and then 8000 ms, so the eighth second itself is already
  // outside the window. The replay at 7900 ms does not extend it: otherwise the third request,
  // only 100 ms later, would be replayed too.
  clock->Advance(std::chrono::milliseconds(7900));
  auto [again, againErr] = service->Do(ctx(), kTenant, labelRequest("A-1"), printIntent());
  ASSERT_FALSE(againErr);
  EXPECT_TRUE(again.Printed);
  EXPECT_EQ(begins().size(), 1u);
  EXPECT_EQ(printers->dispatches, 1);

  clock->Advance(std::chrono::milliseconds(100));
  auto [later, laterErr] = service->Do(ctx(), kTenant, labelRequest("A-1"), printIntent());
  ASSERT_FALSE(laterErr) << laterErr.Text();
  ASSERT_EQ(begins().size(), 2u);
  EXPECT_EQ(printers->dispatches, 2);

  // Every begin carries a fresh id of its own; equal requests share their fingerprint.
  const auto ids = begins();
  EXPECT_NE(ids[0].ID, ids[1].ID);
  for (const auto& c : ids) EXPECT_TRUE(localPrintHex(c.ID, 32)) << c.ID;
  // The journal now holds the third request's flow, while the local copy is still the first one:
  // same fingerprint, different ID.
  EXPECT_EQ(stored().Fingerprint, flow.Fingerprint);
  EXPECT_NE(stored().ID, flow.ID);
}

TEST_F(PrintFlowRunTest, AFlowInterruptedAfterTwoOfFiveResumesAtTheThird) {
  coordinator.planned = {labelPlan("A-1"), labelPlan("A-2"), labelPlan("A-3"), labelPlan("A-4"), labelPlan("A-5")};
  printing::BatchRequest batch;
  batch.Orders = {"A-1", "A-2", "A-3", "A-4", "A-5"};
  batch.Documents = {{documents::kLabel, 1}};
  batch.RunID = "run-1";
  printers->during = [this](const Context&, const printing::DeviceJob&) {
    // The count already includes the document being dispatched, so the throw comes with two
    // results recorded and the third document handed over but without a result.
    if (printers->dispatches == 3) throw crash{};
  };
  EXPECT_THROW((void)service->Batch(ctx(), kTenant, batch, printIntent()), crash);
  // Progress must disappear even when the run ends by an exception.
  EXPECT_FALSE(service->BatchProgress(kTenant, "run-1").second);
  printers->during = nullptr;
  // After the restart the service can rely only on what the journal kept, which is what the next
  // check reads.
  restart();
  EXPECT_EQ(stored().Results.size(), 2u);

  auto run = service->Batch(ctx(), kTenant, batch, printIntent());
  ASSERT_TRUE(run) << run.error().Text();
  // Two printed before, the third handed over when the program stopped (reported uncertain), two after.
  EXPECT_EQ(printers->dispatches, 5);
  ASSERT_EQ(run->Orders.size(), 5u);
  EXPECT_EQ(run->Orders[2].Documents[0].Code, "print.agent_unreachable");
  EXPECT_TRUE(run->Orders[4].Documents[0].Printed);
  const auto sent = begins();
  ASSERT_EQ(sent.size(), 2u);
  // Resuming repeats the begin under the journalled ID; a new ID would mean a second flow for the
  // same batch.
  EXPECT_EQ(sent[1].ID, sent[0].ID);
  EXPECT_TRUE(localPrintHex(sent[0].ID, 32));
  EXPECT_FALSE(stored().FinishedAt.IsZero());
}

TEST_F(PrintFlowRunTest, TheBoardCountsFinishedOrders) {
  // Each order has two plans, so documents (six) and orders (three) can be told apart in the
  // progress.
  coordinator.planned = {labelPlan("A-1"), labelPlan("A-1", "Label-2"), labelPlan("A-2"), labelPlan("A-2", "Label-2"),
                         labelPlan("A-3"), labelPlan("A-3", "Label-2")};
  printing::BatchRequest batch;
  batch.Orders = {"A-1", "A-2", "A-3"};
  batch.Documents = {{documents::kLabel, 1}};
  batch.RunID = "run-7";
  std::vector<printing::RunProgress> seen;
  printers->during = [&](const Context&, const printing::DeviceJob&) {
    // Sampled from inside the dispatch, because the progress entry is gone once the batch returns.
    seen.push_back(service->BatchProgress(kTenant, "run-7").first);
  };
  auto run = service->Batch(ctx(), kTenant, batch, printIntent());
  ASSERT_TRUE(run) << run.error().Text();
  std::vector<std::int64_t> done;
  std::vector<std::string> current;
  for (const auto& p : seen) {
    EXPECT_EQ(p.Total, 3);
    done.push_back(p.Done);
    current.push_back(p.Current);
  }
  // What the board showed before each document: after the one before it.
  EXPECT_EQ(done, (std::vector<std::int64_t>{0, 0, 1, 1, 2, 2}));
  // Before the third document both labels of A-1 are through, so one order is done and A-1 is
  // still the current one. Before the fourth, one label of A-2 is through: the current order moves
  // to A-2 while the count stays at 1.
  EXPECT_EQ(current, (std::vector<std::string>{"", "A-1", "A-1", "A-2", "A-2", "A-3"}));
  EXPECT_FALSE(service->BatchProgress(kTenant, "run-7").second);
  ASSERT_EQ(run->Orders.size(), 3u);
  // The number of documents follows the coordinator's plans, not the single label copy requested.
  EXPECT_EQ(run->Orders[0].Documents.size(), 2u);
  EXPECT_EQ(run->Summary.Completed, 3);
}

TEST_F(PrintFlowRunTest, ARefusedBeginFinishesANewFlowAndKeepsAnAdmittedOne) {
  coordinator.planned = {labelPlan("A-1")};
  coordinator.refusal = networkclient::testing::Json(409, R"({"error":{"code":"print.station_unknown"}})");
  auto [outcome, err] = service->Do(ctx(), kTenant, labelRequest("A-1"), printIntent());
  EXPECT_TRUE(apperr::HasCode(err, "print.station_unknown")) << err.Text();
  // A new flow has nothing printed that could be lost, so the refusal ends it and its code is kept
  // as the terminal code.
  EXPECT_EQ(stored().TerminalCode, "print.station_unknown");
  EXPECT_TRUE(stored().Plans.empty());

  // An admitted flow whose document was not printed: the begin refused on resumption leaves it open.
  clock->Advance(std::chrono::seconds(10));
  coordinator.tweak = [](const networkprinting::Call& c, networkprinting::Answer& a) {
    // A receipt naming a foreign flow ID stops the run after admission but before dispatch. That
    // leaves an open flow with one plan and no printed document.
    if (c.Action == "receipt") a.ID = std::string(32, 'f');
  };
  (void)service->Do(ctx(), kTenant, labelRequest("A-1"), printIntent());
  const localPrintFlow admitted = stored();
  ASSERT_EQ(admitted.Plans.size(), 1u);
  ASSERT_TRUE(admitted.FinishedAt.IsZero());
  coordinator.tweak = nullptr;
  coordinator.refusal = networkclient::testing::Json(503, R"({"error":{"code":"internal.unavailable"}})");
  auto [resumed, resumedErr] = service->Do(ctx(), kTenant, labelRequest("A-1"), printIntent());
  EXPECT_TRUE(apperr::HasCode(resumedErr, "internal.unavailable"));
  // The whole flow is compared: the 503 must not add a terminal code, a finish time or any other
  // change, or the document could no longer be resumed.
  EXPECT_EQ(stored(), admitted);
  EXPECT_EQ(printers->dispatches, 0);
}

TEST_F(PrintFlowRunTest, ABeginAnswerOfAnotherUserGenerationOrSizeIsAConflict) {
  // Each case spoils one aspect of an otherwise acceptable answer. For the missing plans the total
  // is set to 0 as well, so that the conflict comes from the empty list and not from a differing
  // total.
  const std::pair<const char*, std::function<void(networkprinting::Answer&)>> cases[] = {
      {"another user", [](networkprinting::Answer& a) { a.Actor.UserID = "u-8"; }},
      {"no generation", [](networkprinting::Answer& a) { a.Actor.Generation.clear(); }},
      {"no plans",
       [](networkprinting::Answer& a) {
         a.Plans.clear();
         a.Total = 0;
       }},
      {"a total that is not the plans'", [](networkprinting::Answer& a) { a.Total = 2; }},
      {"another flow id", [](networkprinting::Answer& a) { a.ID = std::string(32, 'e'); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Ten seconds exceed the eight-second window; otherwise this case would be answered with the
    // printed retry of the case before.
    clock->Advance(std::chrono::seconds(10));
    coordinator.planned = {labelPlan("A-1")};
    coordinator.tweak = [change](const networkprinting::Call& c, networkprinting::Answer& a) {
      if (c.Action == "begin") change(a);
    };
    auto [outcome, err] = service->Do(ctx(), kTenant, labelRequest("A-1"), printIntent());
    EXPECT_EQ(err.Text(), "networkprinting: identity, intent or outcome conflict");
    EXPECT_EQ(printers->dispatches, 0);
    // The unadmitted flow is finished by the next request's settlement or resumed by the same.
    coordinator.tweak = nullptr;
    // The clock has not moved since the conflict, so a printed document here shows that the
    // conflict is not replayed as the answer.
    auto [retry, retryErr] = service->Do(ctx(), kTenant, labelRequest("A-1"), printIntent());
    ASSERT_FALSE(retryErr) << retryErr.Text();
    EXPECT_EQ(printers->dispatches, 1);
    // The next case expects zero dispatches before its own retry.
    printers->dispatches = 0;
  }
}

TEST_F(PrintFlowRunTest, ABatchCutByItsRouteBudgetStaysOpenAndTheSameRequestResumesIt) {
  using namespace std::chrono_literals;
  coordinator.planned = {labelPlan("A-1"), labelPlan("A-2"), labelPlan("A-3"), labelPlan("A-4"), labelPlan("A-5")};
  httpapi::testing::fakeBudgetClock budget;
  const desktopRouteInputs inputs{
      .link = link,
      .hardware = hardware.get(),
      .authority = networkLocalAuthority(link, defaultDesktopRuntimeParts().verifyActor, nullptr),
      .demonstrationMode = {},
      .activity = {},
  };
  auto routes = desktopPrintRoutes(inputs, budget.start());
  // Builds an equal request each time, since the second one has to match the open flow in order to
  // resume it.
  auto batch = [] {
    http::Request r = http::NewRequest("POST", "/api/v1/print/batch",
                                       R"({"channel":"abholung","orderNumbers":["A-1","A-2","A-3","A-4","A-5"],)"
                                       R"("documents":[{"doctype":"label","copies":1}],"runId":"run-9"})");
    r.Header.Set("Content-Type", "application/json");
    return r;
  };

  // The budget runs out while the second document is at the printer, which finishes it only after the
  // route has answered.
  std::promise<void> answered;
  std::shared_future<void> gone = answered.get_future().share();
  printers->during = [&](const Context&, const printing::DeviceJob&) {
    // The first document prints normally. At the second, the fake budget expires and the dispatch
    // blocks until the route has returned, which fixes the order without real waiting times.
    if (printers->dispatches != 2) return;
    budget.advance(120s);
    gone.wait();
  };
  http::ResponseRecorder cut;
  std::thread request([&] {
    http::Request r = batch();
    ASSERT_TRUE(routes->Handles(r));
    routes->ServeHTTP(cut, r);
    // Set only after ServeHTTP has returned, so the second document cannot finish before the
    // timeout answer is complete.
    answered.set_value();
  });
  request.join();
  // The handler goes on after the 504 and uses this test's local variables. The journal may be
  // read and the hook replaced only once it has ended.
  ASSERT_TRUE(httpapi::awaitHandlerThreads(30s));
  EXPECT_EQ(cut.Code, 504) << cut.Body;
  EXPECT_NE(cut.Body.find("\"internal.timeout\""), std::string::npos) << cut.Body;
  const localPrintFlow open = stored();
  EXPECT_TRUE(open.FinishedAt.IsZero());
  EXPECT_TRUE(open.TerminalCode.empty());
  // An upper bound, because the cut does not determine whether the second document's result is
  // still recorded.
  EXPECT_LE(open.Results.size(), 2u);
  EXPECT_FALSE(service->BatchProgress(kTenant, "run-9").second);

  printers->during = nullptr;
  http::ResponseRecorder again;
  http::Request r = batch();
  routes->ServeHTTP(again, r);
  ASSERT_EQ(again.Code, 200) << again.Body;
  // No document is handed to the printer twice: two before the cut, three after.
  EXPECT_EQ(printers->dispatches, 5);
  const auto sent = begins();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].ID, open.ID);
  EXPECT_EQ(sent[0].ID, open.ID);
  EXPECT_FALSE(stored().FinishedAt.IsZero());
  // Each of the two requests was given its own budget of 120 seconds; the resumed one does not
  // inherit the spent one.
  EXPECT_EQ(budget.budgets(), (std::vector<std::chrono::nanoseconds>{120s, 120s}));
}

TEST(PrintFlowOutcome, SingleAndBatch) {
  localPrintFlow flow = admittedFlow(beginCall("A-1"), {labelPlan("A-1")});
  // An admitted flow without a result and without an error of its own must still not look like a
  // success.
  EXPECT_EQ(singleFlowOutcome(flow, Error()).second.Text(), "networkprinting: coordinator unavailable");
  flow.Results.push_back({flow.Plans[0], outcome("pending", "print.pending"), false});
  auto [pending, none] = singleFlowOutcome(flow, Error());
  // Pending is an outcome without an error, whereas the uncertain result below is returned
  // together with one.
  EXPECT_TRUE(pending.Pending);
  EXPECT_FALSE(none);
  flow.Results[0].Result = outcome("uncertain", "print.agent_unreachable");
  auto [uncertain, unreachable] = singleFlowOutcome(flow, Error());
  EXPECT_FALSE(uncertain.Printed);
  EXPECT_EQ(printingCode(unreachable), "print.agent_unreachable");

  // A-1 comes back after A-2, so grouping by neighbours gives three order outcomes; grouping by
  // order number would give two.
  localPrintFlow batch = admittedFlow(beginCall("A-1"), {labelPlan("A-1"), labelPlan("A-2"), labelPlan("A-1")});
  batch.Results = {{batch.Plans[0], outcome("printed"), false},
                   {batch.Plans[1], outcome("failed", "print.failed", "jam"), false},
                   {batch.Plans[2], outcome("simulated"), true}};
  auto run = batchFlowOutcome(batch, Error());
  ASSERT_TRUE(run);
  // Consecutive results of one order form one order outcome.
  ASSERT_EQ(run->Orders.size(), 3u);
  EXPECT_TRUE(run->Orders[0].Documents[0].Printed);
  EXPECT_FALSE(run->Orders[1].Documents[0].OK);
  // A failed document does not fail the run: the fault stays with its document and the batch
  // outcome is still returned.
  EXPECT_EQ(printingCode(*run->Orders[1].Documents[0].Fault), "print.failed");
  EXPECT_TRUE(run->Orders[2].Documents[0].OK);
  EXPECT_FALSE(run->Orders[2].Documents[0].Printed);
  // One simulated document among three is enough to mark the whole run.
  EXPECT_TRUE(run->Simulated);
}

}  // namespace
}  // namespace veltrano::app
