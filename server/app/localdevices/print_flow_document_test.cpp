/*
 * Drives a single document of a local print flow through the print service and checks three sides
 * at once: what reached the printer, which calls the coordinator saw, and what the sealed record
 * holds afterwards. Most tests journal a flow first, so that service and coordinator know the same
 * flow, and then call document(). They alter the coordinator's answers through tweak, or throw
 * crash at a chosen stage and call restart() to reopen the record from disk. ReceiptTable instead
 * hands built answers straight to acceptReceipt(), and the last test uses a real IPP queue when
 * one is available.
 */
#include "server/app/localdevices/print_flow_document.h"

#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "devices/printer/raster.h"
#include "server/app/localdevices/local_print_dispatch.h"
#include "server/app/localdevices/print_flow_fixture_test.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

using namespace testing;

// Both texts are compared with the whole of Error::Text(), so rewording the message in the service
// makes these tests fail.
constexpr std::string_view kConflict = "networkprinting: identity, intent or outcome conflict";
constexpr std::string_view kUnreceipted = "app: a local print still needs its central receipt";

// Searches the error for a printing::Error and yields an empty string if there is none, so a row
// that expects a code fails its comparison instead of dereferencing null.
std::string printingCode(const Error& err) {
  const auto* p = errors::As<printing::Error>(err);
  return p != nullptr ? p->Code : "";
}

class PrintFlowDocumentTest : public PrintFlowTest {
 public:
  // Journals a flow with one label plan. journal() also hands it to the coordinator, so both sides
  // agree on id, request digest and a total of 1.
  localPrintFlow oneLabel() {
    localPrintFlow flow = admittedFlow(beginCall("A-1"), {labelPlan("A-1")});
    journal(flow);
    return flow;
  }
  // A read error fails the test and comes back as nullopt, just like an empty state, so callers
  // assert on the value before they dereference it.
  std::optional<localPrintState> stored() {
    auto s = hardware->localPrintState(ctx());
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : std::nullopt;
  }
};

TEST_F(PrintFlowDocumentTest, PrintsOnceAndAcceptsTheReceipt) {
  const localPrintFlow flow = oneLabel();
  // These checks run only if the printer is really called; the dispatch count below proves that
  // they did.
  printers->during = [&](const Context&, const printing::DeviceJob& job) {
    EXPECT_EQ(job.Printer, "Label-1");
    EXPECT_EQ(job.Tenant.String(), "apotheke-nord");
    EXPECT_EQ(std::string(job.Document.Bytes.begin(), job.Document.Bytes.end()), kLabelPDF);
  };
  auto result = service->document(ctx(), flow, 0);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(result->Result.State, "printed");
  EXPECT_EQ(result->Plan, flow.Plans[0]);
  EXPECT_FALSE(result->Simulated);
  EXPECT_EQ(printers->dispatches, 1);
  // The server is first asked for an existing receipt, then for the prepared document, and last
  // told the outcome. There is no begin call because the flow was journalled directly.
  EXPECT_EQ(coordinator.actions(), (std::vector<std::string>{"receipt", "next", "complete"}));
  auto state = stored();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Acknowledged);
  // The identity includes the digest of the document, so the stored state is tied to these bytes
  // as well as to the flow and index.
  EXPECT_EQ(state->Identity, printFlowIdentity(flow, 0, coordinator.digest()));
}

// The program stops at each stage of a document's road; the next attempt prints nothing twice and ends
// with the server's receipt.
TEST_F(PrintFlowDocumentTest, ACrashAtEveryStageNeverPrintsTwice) {
  struct Case {
    const char* name;
    std::function<void(PrintFlowDocumentTest&)> arm;
    // It is "uncertain" only where the stop fell inside the printer call: the hand-over was saved,
    // but no printer answer was.
    std::string state;  // of the receipt the next attempt ends with
    // Holds the calls of both attempts, since the coordinator is not reset between them. A stop
    // before "complete" leaves no trace of that first call, while a stop after "next" leaves
    // "next" in the list and the second attempt asks for it again.
    std::vector<std::string> actions;
  } cases[] = {
      {"after next",
       [](PrintFlowDocumentTest& t) { t.server->crashAfter = "next"; },
       "printed",
       {"receipt", "next", "receipt", "next", "complete"}},
      {"after the hand-over was saved",
       [](PrintFlowDocumentTest& t) {
         // Throwing from the printer callback leaves a saved hand-over without a result. The next
         // attempt cannot tell whether paper came out, so it reports that instead of fetching and
         // printing the document again.
         t.printers->during = [](const Context&, const printing::DeviceJob&) { throw crash{}; };
       },
       "uncertain",
       {"receipt", "next", "receipt", "complete"}},
      {"after the printer answered",
       [](PrintFlowDocumentTest& t) { t.server->crashBefore = "complete"; },
       "printed",
       {"receipt", "next", "receipt", "complete"}},
      {"after the server recorded the outcome",
       [](PrintFlowDocumentTest& t) { t.server->crashAfter = "complete"; },
       "printed",
       {"receipt", "next", "complete", "receipt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs an empty record, a coordinator without completed documents and a dispatch
    // count of zero. restart() comes after the new printers are made because the hardware keeps
    // the printers it was built with.
    std::filesystem::remove(path());
    coordinator.reset();
    printers = std::make_shared<scriptedPrinters>();
    server->crashBefore.clear();
    server->crashAfter.clear();
    restart();
    const localPrintFlow flow = oneLabel();

    c.arm(*this);
    // crash is no Error value, so it must pass out of document() uncaught, as a real stop would
    // end the call.
    EXPECT_THROW((void)service->document(ctx(), flow, 0), crash);
    // All stops are disarmed before the second attempt, which would otherwise end at the same
    // place. The printers object stays the same, so its count covers both attempts.
    printers->during = nullptr;
    server->crashBefore.clear();
    server->crashAfter.clear();
    restart();

    auto result = service->document(ctx(), flow, 0);
    ASSERT_TRUE(result) << result.error().Text();
    EXPECT_EQ(result->Result.State, c.state);
    if (c.state == "uncertain") {
      EXPECT_EQ(result->Result.Code, "print.agent_unreachable");
      EXPECT_EQ(result->Result.Message,
                "The local printer outcome is unknown; do not submit the document again automatically.");
    }
    EXPECT_EQ(printers->dispatches, 1);
    // Counts documents with an outcome, not "complete" calls.
    EXPECT_EQ(coordinator.recorded(), 1u);
    EXPECT_EQ(coordinator.actions(), c.actions);
    auto state = stored();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->Acknowledged);

    // Asked once more, the document is answered from its receipt.
    auto again = service->document(ctx(), flow, 0);
    ASSERT_TRUE(again) << again.error().Text();
    // The repeated answer must equal the first in full, which for the uncertain row includes its
    // code and message.
    EXPECT_EQ(again->Result, result->Result);
    EXPECT_EQ(printers->dispatches, 1);
  }
}

TEST_F(PrintFlowDocumentTest, AnUnacknowledgedPrintOfAnotherDocumentBlocks) {
  const localPrintFlow flow = admittedFlow(beginCall("A-1"), {labelPlan("A-1"), labelPlan("A-2")});
  journal(flow);
  // Seeding comes after journalling: it writes the record's own flow back beside the print state,
  // so the two-document flow is still there when document 0 is asked for.
  seedLocalPrint(localPrint(flow, 1, printedResult()));
  auto result = service->document(ctx(), flow, 0);
  EXPECT_EQ(result ? "" : result.error().Text(), kUnreceipted);
  EXPECT_EQ(printers->dispatches, 0);
  // The receipt question may still be asked, but the service must stop before "next", so no second
  // document is prepared.
  EXPECT_EQ(coordinator.actions(), std::vector<std::string>{"receipt"});
}

TEST_F(PrintFlowDocumentTest, AnswersThatDoNotFitTheFlowPrintNothing) {
  struct Case {
    const char* name;
    std::function<void(const networkprinting::Call&, networkprinting::Answer&)> tweak;
    // A row fills either text or code; a non-empty code selects the comparison by printing code.
    std::string text;  // or the printing code
    std::string code;
  } cases[] = {
      {"another flow id", [](const networkprinting::Call&, networkprinting::Answer& a) { a.ID = std::string(32, 'f'); },
       std::string(kConflict), ""},
      {"another generation",
       [](const networkprinting::Call&, networkprinting::Answer& a) { a.Actor.Generation = "g-2"; },
       std::string(kConflict), ""},
      {"another total", [](const networkprinting::Call&, networkprinting::Answer& a) { a.Total = 2; },
       std::string(kConflict), ""},
      {"another request digest",
       [](const networkprinting::Call&, networkprinting::Answer& a) { a.RequestDigest = std::string(64, 'e'); },
       std::string(kConflict), ""},
      {"a plan with other copies",
       [](const networkprinting::Call& c, networkprinting::Answer& a) {
         // In this script Prepared is set only in the answer to "next", so the action check also
         // protects the dereference.
         if (c.Action == "next") a.Prepared->Plan.Copies = 2;
       },
       "", "print.agent_unreachable"},
      {"a request for another order",
       [](const networkprinting::Call& c, networkprinting::Answer& a) {
         if (c.Action == "next") a.Prepared->Request.Order = "A-9";
       },
       "", "print.agent_unreachable"},
      {"another document id",
       [](const networkprinting::Call& c, networkprinting::Answer& a) {
         if (c.Action == "next") a.DocumentID = std::string(32, 'a');
       },
       "", "print.agent_unreachable"},
      {"begun instead of prepared",
       [](const networkprinting::Call& c, networkprinting::Answer& a) {
         if (c.Action == "next") a.State = "begun";
       },
       "", "print.agent_unreachable"},
      {"bytes of another digest",
       [](const networkprinting::Call& c, networkprinting::Answer& a) {
         if (c.Action == "next") a.DocumentDigest = std::string(64, 'd');
       },
       std::string(kConflict), ""},
      {"complete answered with another result",
       [](const networkprinting::Call& c, networkprinting::Answer& a) {
         // Only the result is changed while the receipt still says "printed", so the answer
         // contradicts itself. The coordinator has already recorded the document and is not reset
         // between rows, so this row stays last: a later row would get a completed answer to its
         // first call.
         if (c.Action == "complete") a.Result->State = "pending", a.Result->Code = "print.pending";
       },
       std::string(kConflict), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path());
    printers = std::make_shared<scriptedPrinters>();
    restart();
    const localPrintFlow flow = oneLabel();
    // Set anew for each row, after the flow is journalled. Rows that do not look at the action
    // already change the first answer, the one to "receipt".
    coordinator.tweak = c.tweak;
    auto result = service->document(ctx(), flow, 0);
    ASSERT_FALSE(result);
    if (!c.code.empty()) {
      EXPECT_EQ(printingCode(result.error()), c.code) << result.error().Text();
    } else {
      EXPECT_EQ(result.error().Text(), c.text);
    }
    // This row fails only after the printer has done its work, so the zero count cannot hold for
    // it. The row is found by its name, so renaming it means changing this line too.
    if (std::string_view(c.name) != "complete answered with another result") {
      EXPECT_EQ(printers->dispatches, 0);
    }
  }
}

TEST_F(PrintFlowDocumentTest, SimulatedAndUnconfiguredDocumentsAreReportedWithoutAPrinter) {
  coordinator.simulated = true;
  localPrintFlow flow = oneLabel();
  auto simulated = service->document(ctx(), flow, 0);
  ASSERT_TRUE(simulated) << simulated.error().Text();
  EXPECT_EQ(simulated->Result.State, "simulated");
  EXPECT_TRUE(simulated->Simulated);

  // The second half reuses the same flow id and index, so both sides must forget the first half.
  // Without the coordinator's reset, document 0 would be answered with its simulated outcome.
  std::filesystem::remove(path());
  restart();
  coordinator.reset();
  // A printer name of nothing but blanks counts as no printer: the document ends as failed, with a
  // code of its own and without a dispatch.
  flow = admittedFlow(beginCall("A-1"), {labelPlan("A-1", " \t ")});
  journal(flow);
  auto unconfigured = service->document(ctx(), flow, 0);
  ASSERT_TRUE(unconfigured) << unconfigured.error().Text();
  EXPECT_EQ(unconfigured->Result.State, "failed");
  EXPECT_EQ(unconfigured->Result.Code, "print.agent_not_configured");
  // The printers were not replaced between the halves, so this zero covers the simulated document
  // as well.
  EXPECT_EQ(printers->dispatches, 0);
}

// Receipts the workstation must refuse, and those it accepts, for document 0 of a flow.
TEST_F(PrintFlowDocumentTest, ReceiptTable) {
  using networkprinting::Answer;
  const localPrintFlow flow = admittedFlow(beginCall("A-1"), {labelPlan("A-1")});
  const networkprinting::Result printed = outcome("printed");
  const networkprinting::Result failed = outcome("failed", "print.failed", "jammed");
  const networkprinting::Result simulated = outcome("simulated");
  const networkprinting::Result deduplicated = outcome("deduplicated");
  // completedAnswer() gives simulated and deduplicated results no entry. This adds one that agrees
  // with the attempt and the receipt time, so that its mere presence is what gets refused.
  const auto withEntry = [](Answer& a) {
    repository::printing::Entry e;
    static_cast<repository::printing::Attempt&>(e) = a.Receipt->Completion.Attempt;
    e.ID = "pl-1";
    e.At = a.Receipt->At;
    a.Receipt->Entry = e;
  };
  // Each row starts from a consistent completed answer, and change spoils one aspect of it or
  // nothing.
  struct Case {
    const char* name;
    networkprinting::Result result;
    std::function<void(Answer&)> change;
    // A printed result needs this state to be accepted, while a failed or simulated one is
    // accepted without it.
    bool localState;  // this document's printed local state exists
    bool accepted;
  } cases[] = {
      {"printed", printed, [](Answer&) {}, true, true},
      {"another key", printed, [](Answer& a) { a.Receipt->Key.UserID = "u-8"; }, true, false},
      {"another generation in the key", printed, [](Answer& a) { a.Receipt->Key.Generation = "g-0"; }, true, false},
      {"zero time", printed, [](Answer& a) { a.Receipt->At = time::Time(); }, true, false},
      {"another document digest", printed, [](Answer& a) { a.DocumentDigest = std::string(64, 'e'); }, true, false},
      {"another request digest", printed, [](Answer& a) { a.Receipt->Completion.RequestDigest = std::string(64, 'e'); },
       true, false},
      {"state mismatch", printed, [](Answer& a) { a.Receipt->Completion.State = "pending"; }, true, false},
      {"another printer", printed, [](Answer& a) { a.Receipt->Completion.Attempt.Printer = "Label-2"; }, true, false},
      {"other copies", printed, [](Answer& a) { a.Receipt->Completion.Attempt.Copies = 2; }, true, false},
      {"another station", printed, [](Answer& a) { a.Receipt->Completion.Attempt.StationID = "filling-2"; }, true,
       false},
      {"OK flag not set", printed,
       [](Answer& a) {
         // The entry is a copy of the attempt, so both flags are cleared; otherwise the row would
         // test a difference between the two and not the flag itself.
         a.Receipt->Completion.Attempt.OK = false;
         a.Receipt->Entry->OK = false;
       },
       true, false},
      {"printed without entry", printed, [](Answer& a) { a.Receipt->Entry.reset(); }, true, false},
      {"entry of another time", printed, [](Answer& a) { a.Receipt->Entry->At = kReceiptAt + std::chrono::seconds(1); },
       true, false},
      {"not completed", printed, [](Answer& a) { a.State = "prepared"; }, true, false},
      {"printed without local state", printed, [](Answer&) {}, false, false},
      {"failed without local state", failed, [](Answer&) {}, false, true},
      {"failed with OK flag", failed,
       [](Answer& a) {
         // Both copies are set here for the same reason: "failed" together with OK is the only
         // contradiction.
         a.Receipt->Completion.Attempt.OK = true;
         a.Receipt->Entry->OK = true;
       },
       false, false},
      {"simulated", simulated, [](Answer&) {}, false, true},
      {"simulated with entry", simulated, withEntry, false, false},
      {"deduplicated without local state", deduplicated, [](Answer&) {}, false, false},
      {"deduplicated with entry", deduplicated, withEntry, false, false},
  };
  // The flow is not journalled in this test, but completedAnswer() and localPrint() depend on the
  // coordinator, so it is given the flow directly.
  coordinator.flow = flow;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing nullopt also wipes the state an earlier row left, so rows do not influence each
    // other.
    seedLocalPrint(c.localState ? std::optional<localPrintState>(localPrint(flow, 0, printedResult())) : std::nullopt);
    Answer answer = coordinator.completedAnswer(0, c.result);
    c.change(answer);
    auto result = service->acceptReceipt(ctx(), flow, 0, answer);
    auto state = hardware->localPrintState(ctx());
    ASSERT_TRUE(state);
    if (c.accepted) {
      ASSERT_TRUE(result) << result.error().Text();
      EXPECT_EQ(result->Result, c.result);
      EXPECT_EQ(result->Simulated, c.result.State == "simulated");
      if (c.localState) {
        EXPECT_TRUE((*state)->Acknowledged);
      }
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Text(), kConflict);
      if (c.localState) {
        // A refused receipt must leave the local print unacknowledged, so that it goes on waiting
        // for a valid one.
        EXPECT_FALSE((*state)->Acknowledged);
      }
    }
  }
}

TEST_F(PrintFlowDocumentTest, ACancelledPreparationFinishesTheFlow) {
  const localPrintFlow flow = oneLabel();
  // Only the answer to "next" is changed. The service then sends "cancel" itself, and that answer
  // echoes the flow correctly, which lets the flow be closed.
  coordinator.tweak = [](const networkprinting::Call& c, networkprinting::Answer& a) {
    if (c.Action == "next") a.State = "cancelled";
  };
  auto result = service->document(ctx(), flow, 0);
  ASSERT_FALSE(result);
  EXPECT_TRUE(apperr::HasCode(result.error(), "internal.unavailable"));
  EXPECT_TRUE(errors::Is(result.error(), kErrServerGaveUpPreparation));
  EXPECT_EQ(coordinator.actions(), (std::vector<std::string>{"receipt", "next", "cancel"}));
  auto stored = hardware->printFlow(ctx());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->TerminalCode, "internal.unavailable");
  // The fake clock does not move in this test, so the times can be compared exactly.
  EXPECT_EQ((*stored)->FinishedAt, clock->Now());
  EXPECT_EQ(printers->dispatches, 0);
}

TEST_F(PrintFlowDocumentTest, ACancellationIsRefusedWhileALocalPrintLacksItsReceiptOrIsNotEchoed) {
  localPrintFlow flow = admittedFlow(beginCall("A-1"), {labelPlan("A-1"), labelPlan("A-2")});
  journal(flow);
  seedLocalPrint(localPrint(flow, 1, printedResult()));
  EXPECT_EQ(service->cancelUnpreparedFlow(ctx(), flow).Text(), kUnreceipted);

  // Removing the unacknowledged print lifts the first obstacle, so the second call gets as far as
  // asking the server.
  seedLocalPrint(std::nullopt);
  // Drops one plan from the answer while its total still says 2, so the echo no longer matches the
  // journalled flow.
  coordinator.tweak = [](const networkprinting::Call&, networkprinting::Answer& a) { a.Plans.pop_back(); };
  EXPECT_EQ(service->cancelUnpreparedFlow(ctx(), flow).Text(), kConflict);
  auto stored = hardware->printFlow(ctx());
  ASSERT_TRUE(stored && *stored);
  // A zero finish time means that the flow is still open after both refusals.
  EXPECT_TRUE((*stored)->FinishedAt.IsZero());
}

// Runs only inside devices/devicetest/ipp-fixture.sh, which starts ippeveprinter and names it.
TEST_F(PrintFlowDocumentTest, ADocumentReachesTheIPPPrinterOnceAcrossACrash) {
  const ippQueue queue = openIPPQueue("flow");
  // A queue that is not available skips the test, while one that fails to open is an error.
  if (!queue.skip.empty()) GTEST_SKIP() << queue.skip;
  ASSERT_FALSE(queue.err) << queue.err.Text();
  const std::string& spool = queue.spool;
  devices::printer::setRasterProgram(VT_PDF_RASTER_PROGRAM);
  auto local = openLocalNetworkPrinters(time::SystemClock());
  ASSERT_TRUE(local) << local.error().Text();
  // The real printers must be passed at every restart in this test, since restart() without an
  // argument goes back to the scripted ones.
  restart(*local);
  // The plan's printer name is the queue name opened above.
  const localPrintFlow flow = admittedFlow(beginCall("A-1"), {labelPlan("A-1", "flow")});
  journal(flow);
  // The spool may already hold documents, so only the increase is judged.
  const std::size_t before = documentsIn(spool);

  // The program stops after the printer answered, before the outcome reached the server.
  server->crashBefore = "complete";
  EXPECT_THROW((void)service->document(ctx(), flow, 0), crash);
  server->crashBefore.clear();
  restart(*local);
  auto result = service->document(ctx(), flow, 0);
  ASSERT_TRUE(result) << result.error().Text();
  // A real printer may not have finished the job when it is asked, so "pending" is accepted too.
  EXPECT_TRUE(result->Result.State == "printed" || result->Result.State == "pending") << result->Result.State;
  auto again = service->document(ctx(), flow, 0);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Result, result->Result);

  // ippeveprinter keeps what it received (-k): one document more.
  for (int i = 0; i < 500 && documentsIn(spool) == before; ++i) {
    // Waits at most 500 times 10 ms, about 5 seconds, and stops as soon as the count changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(documentsIn(spool), before + 1);
}

}  // namespace
}  // namespace veltrano::app
