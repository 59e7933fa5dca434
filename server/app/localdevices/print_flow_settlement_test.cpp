/*
 * Checks what a stored print flow means for the next request: answered again, resumed, settled or
 * retired. The pure rules are tested with tables that change one thing at a time in a flow or
 * call. The settlement tests put a flow into the journal, sometimes with a local print beside it,
 * run the service and then compare three things: the stored flow, the actions the fixture's
 * coordinator recorded and the log messages. A refusal has to leave the journal as it was, so
 * those tests read the flow again afterwards.
 */
#include "server/app/localdevices/print_flow_settlement.h"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "base/log/logtest.h"
#include "server/app/localdevices/print_flow_fixture_test.h"

namespace veltrano::app {
namespace {

using namespace testing;

std::string printingCode(const Error& err) {
  // An error of another kind gives an empty code, so a comparison with print.pending fails instead
  // of dereferencing null.
  const auto* p = errors::As<printing::Error>(err);
  return p != nullptr ? p->Code : "";
}

// The begin actor of a request: the flow's actor without generation.
networkprinting::Actor beginActor() {
  networkprinting::Actor a = flowActor();
  a.Generation.clear();
  return a;
}

// A flow sealed by an earlier version: its digests are those of its begin text as stored.
localPrintFlow legacyFlow(std::vector<printing::Plan> plans) {
  localPrintFlow flow = admittedFlow(beginCall("A-1"), std::move(plans));
  // The extra space changes the text but not the call it decodes to. The digests of the stored
  // text therefore differ from those made from the call's current form, which is how
  // legacySealedPrintFlow recognises the flow.
  flow.Begin = "{ " + flow.Begin.substr(1);
  flow.Digest = networkprinting::sha256Hex(flow.Begin);
  std::string emptied = flow.Begin;
  const std::string member = "\"id\":\"" + flow.ID + "\"";
  // The fingerprint covers the text with an emptied id, so it does not depend on the id of the
  // single request. The member must occur in the text: replace throws std::out_of_range when find
  // returns npos.
  emptied.replace(emptied.find(member), member.size(), "\"id\":\"\"");
  flow.Fingerprint = networkprinting::sha256Hex(emptied);
  return flow;
}

// Log records of the test, restored to the program's logger afterwards.
struct recordedLogs {
  std::shared_ptr<log::Recorder> recorder = std::make_shared<log::Recorder>();
  // Member initialisers run before the constructor body, so this keeps the old logger before the
  // recorder takes its place. The destructor puts it back even when an ASSERT leaves the test
  // early.
  log::Logger before = log::Default();
  recordedLogs() { log::SetDefault(log::Logger(recorder)); }
  ~recordedLogs() { log::SetDefault(before); }
  std::vector<std::string> messages() {
    // The recorder's mutex is held while its records are copied out, so the returned list no
    // longer depends on it.
    std::lock_guard lock(recorder->mu);
    std::vector<std::string> out;
    for (const auto& r : recorder->records) out.push_back(r.message);
    return out;
  }
};

class PrintFlowSettlementTest : public PrintFlowTest {
 public:
  localPrintFlow stored() {
    auto flow = hardware->printFlow(ctx());
    EXPECT_TRUE(flow && *flow);
    // ASSERT macros cannot be used in a function that returns a value, and EXPECT carries on. An
    // empty flow is returned so that a missing one is reported as a failure without being
    // dereferenced.
    return flow && *flow ? **flow : localPrintFlow{};
  }
};

// What a stored flow means for the same request again, by how long ago it finished and whose it is.
TEST_F(PrintFlowSettlementTest, ARepetitionIsAnsweredOnlyWithinEightSecondsForTheSameUser) {
  localPrintFlow finished = admittedFlow(beginCall("A-1"), {labelPlan("A-1")});
  finished.Results.push_back({finished.Plans[0], outcome("printed"), false});
  finished.FinishedAt = clock->Now();
  // Taken before the rows change anything, so the row with another fingerprint alters the stored
  // side alone.
  const std::string fingerprint = finished.Fingerprint;
  struct Case {
    const char* name;
    std::function<void(std::optional<localPrintFlow>&, networkprinting::Actor&)> change;
    time::Duration after;
    bool answered;
  } cases[] = {
      {"none", [](std::optional<localPrintFlow>& f, networkprinting::Actor&) { f.reset(); }, std::chrono::seconds(1),
       false},
      {"finished 7.9 s ago", [](std::optional<localPrintFlow>&, networkprinting::Actor&) {},
       std::chrono::milliseconds(7900), true},
      {"finished 8.0 s ago", [](std::optional<localPrintFlow>&, networkprinting::Actor&) {}, std::chrono::seconds(8),
       false},
      {"unfinished", [](std::optional<localPrintFlow>& f, networkprinting::Actor&) { f->FinishedAt = time::Time(); },
       std::chrono::seconds(1), false},
      {"another fingerprint",
       [](std::optional<localPrintFlow>& f, networkprinting::Actor&) { f->Fingerprint = std::string(64, 'f'); },
       std::chrono::seconds(1), false},
      {"another user", [](std::optional<localPrintFlow>&, networkprinting::Actor& a) { a.UserID = "u-8"; },
       std::chrono::seconds(1), false},
      {"another tenant", [](std::optional<localPrintFlow>&, networkprinting::Actor& a) { a.Tenant = "apotheke-sued"; },
       std::chrono::seconds(1), false},
      {"another device", [](std::optional<localPrintFlow>&, networkprinting::Actor& a) { a.DeviceID = "dev-2"; },
       std::chrono::seconds(1), false},
      {"another workstation",
       [](std::optional<localPrintFlow>&, networkprinting::Actor& a) { a.Workstation = "filling-2"; },
       std::chrono::seconds(1), false},
  };
  for (const Case& c : cases) {
    std::optional<localPrintFlow> flow = finished;
    networkprinting::Actor actor = beginActor();
    c.change(flow, actor);
    // The clock is set from the finishing time and not moved on from the previous row, so the rows
    // do not depend on their order. 7.9 seconds is inside the window; exactly 8 is outside,
    // because the comparison is strictly less.
    clock->Set(finished.FinishedAt + c.after);
    EXPECT_EQ(service->answeredJustNow(flow, fingerprint, actor), c.answered) << c.name;
  }
}

TEST_F(PrintFlowSettlementTest, TheSameRequestResumesWithTheStoredBeginCall) {
  const localPrintFlow flow = admittedFlow(beginCall("A-1"), {labelPlan("A-1")});
  // The new call has an ID of its own, so the ID check below shows that the stored call came back.
  networkprinting::Call fresh = beginCall("A-1", std::string(32, 'b'));
  // Any user at the same workstation resumes.
  networkprinting::Actor colleague = beginActor();
  colleague.UserID = "u-8";
  auto resumed = resumedBegin(flow, flow.Fingerprint, colleague, fresh);
  ASSERT_TRUE(resumed) << resumed.error().Text();
  EXPECT_EQ(resumed->ID, flow.ID);
  // Encoding the resumed call gives the stored begin text again, byte for byte.
  EXPECT_EQ(*json::Marshal(*resumed), flow.Begin);

  const std::pair<const char*, std::function<void(networkprinting::Actor&)>> others[] = {
      {"another tenant", [](networkprinting::Actor& a) { a.Tenant = "apotheke-sued"; }},
      {"another device", [](networkprinting::Actor& a) { a.DeviceID = "dev-2"; }},
      {"another workstation", [](networkprinting::Actor& a) { a.Workstation = "filling-2"; }},
  };
  for (const auto& [name, change] : others) {
    networkprinting::Actor actor = beginActor();
    change(actor);
    // The fingerprint matches in each row, so the differing actor field alone causes the refusal.
    auto refused = resumedBegin(flow, flow.Fingerprint, actor, fresh);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(printingCode(refused.error()), "print.pending") << name;
  }
  localPrintFlow unreadable = flow;
  // Workstation and fingerprint still match, so the refusal comes from reading the begin text and
  // not from the pending check.
  unreadable.Begin = "{";
  EXPECT_EQ(resumedBegin(unreadable, flow.Fingerprint, beginActor(), fresh).error().Text(),
            "networkprinting: coordinator unavailable");
}

TEST(TouchesUnfinished, OverlapOrCannotTell) {
  localPrintFlow flow = admittedFlow(beginCall("A-1"), {labelPlan("A-1"), labelPlan("A-2"), labelPlan("A-3")});
  // The first of three plans has its result, which leaves A-2 and A-3 as the unfinished documents.
  flow.Results.push_back({flow.Plans[0], outcome("printed"), false});
  const auto batch = [](std::vector<std::string> orders, documents::Type doc) {
    networkprinting::Call call = beginCall("");
    call.Kind = std::string(networkprinting::kKindBatch);
    // The request has to go, since a call with both request and batch counts as unclear, as a
    // later row shows.
    call.Request.reset();
    printing::BatchRequest b;
    b.Orders = std::move(orders);
    // Each batch also asks for the protocol, which matches no plan here; the second type decides
    // the row.
    b.Documents = {{documents::kProtocol, 1}, {doc, 1}};
    call.Batch = b;
    return call;
  };
  struct Case {
    const char* name;
    networkprinting::Call call;
    bool noPlans;
    bool touches;
  } cases[] = {
      {"an unrelated order", beginCall("B-1"), false, false},
      {"a printed document", beginCall("A-1"), false, false},
      {"an unprinted document", beginCall("A-2"), false, true},
      {"another type of an unprinted order",
       [] {
         networkprinting::Call c = beginCall("A-2");
         // The order matches an unfinished plan but the type does not, and only the pair counts.
         c.Request->Doc = documents::kInvoice;
         return c;
       }(),
       false, false},
      {"a batch over an unprinted order and type", batch({"B-1", "A-3"}, documents::kLabel), false, true},
      {"a batch of other types", batch({"A-3"}, documents::kInvoice), false, false},
      {"single and batch",
       [&] {
         networkprinting::Call c = batch({"B-1"}, documents::kInvoice);
         c.Request = beginCall("B-1").Request;
         return c;
       }(),
       false, true},
      {"neither",
       [] {
         networkprinting::Call c = beginCall("B-1");
         c.Request.reset();
         return c;
       }(),
       false, true},
      {"a reprint",
       [] {
         networkprinting::Call c = beginCall("B-1");
         // B-1 alone does not touch the flow, as the first row shows, so the answer comes from the
         // reprint ID.
         c.ReprintID = "pl-4";
         return c;
       }(),
       false, true},
      {"a product document",
       [] {
         networkprinting::Call c = beginCall("B-1");
         c.Product = json::RawMessage(R"({"key":"p","document":"manufacture"})");
         return c;
       }(),
       false, true},
      {"a flow never admitted", beginCall("B-1"), true, true},
  };
  for (const Case& c : cases) {
    localPrintFlow f = flow;
    // The results go together with the plans, so the flow does not end up with more results than
    // plans. The comma makes both calls depend on the condition.
    if (c.noPlans) f.Plans.clear(), f.Results.clear();
    EXPECT_EQ(touchesUnfinished(f, c.call), c.touches) << c.name;
  }
}

TEST_F(PrintFlowSettlementTest, AnEarlierVersionsFlowIsRetired) {
  const localPrintFlow legacy = legacyFlow({labelPlan("A-1"), labelPlan("A-2")});
  EXPECT_TRUE(legacySealedPrintFlow(legacy));
  EXPECT_FALSE(legacySealedPrintFlow(admittedFlow(beginCall("A-1"), {labelPlan("A-1")})));
  localPrintFlow unreadable = legacy;
  unreadable.Begin = "{";
  // A begin text that cannot be read is not taken for an earlier version's.
  EXPECT_FALSE(legacySealedPrintFlow(unreadable));
  journal(legacy);

  // Not while a local print lacks its receipt.
  seedLocalPrint(localPrint(legacy, 0, printedResult()));
  auto refused = service->retireLegacyPrintFlow(ctx(), legacy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "app: a local print still needs its central receipt");
  EXPECT_TRUE(stored().FinishedAt.IsZero());

  // Without a local print nothing is waiting for a receipt, and the same call goes through.
  seedLocalPrint(std::nullopt);
  recordedLogs logs;
  auto retired = service->retireLegacyPrintFlow(ctx(), legacy);
  ASSERT_TRUE(retired) << retired.error().Text();
  EXPECT_EQ(retired->TerminalCode, "internal.unavailable");
  EXPECT_EQ(retired->FinishedAt, clock->Now());
  // The returned flow is the one that was journaled.
  EXPECT_EQ(stored(), *retired);
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{"print: retired an unfinished print flow sealed by an earlier version"});
  // Retiring is a local step: no call reaches the coordinator, unlike in a settlement.
  EXPECT_TRUE(coordinator.actions().empty());
}

TEST_F(PrintFlowSettlementTest, AnotherRequestCancelsTheRestAndFinishesTheFlowAsPending) {
  localPrintFlow flow = admittedFlow(beginCall("A-1"), {labelPlan("A-1"), labelPlan("A-2"), labelPlan("A-3")});
  flow.Results.push_back({flow.Plans[0], outcome("printed"), false});
  journal(flow);
  recordedLogs logs;
  // B-1 is not among the plans, so the request may settle the flow instead of being held back.
  auto settled = service->settleForOtherRequest(ctx(), flow, beginCall("B-1"));
  ASSERT_TRUE(settled) << settled.error().Text();
  ASSERT_TRUE(*settled);
  EXPECT_EQ((*settled)->TerminalCode, "print.pending");
  // The result from before the settlement survives; the two remaining plans are cancelled, not
  // given results.
  EXPECT_EQ((*settled)->Results.size(), 1u);
  // No local print is waiting, so there is no outcome to complete and the cancellation is the sole
  // action.
  EXPECT_EQ(coordinator.actions(), std::vector<std::string>{"cancel"});
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"print: closed an unclear print flow for another request"});
}

TEST_F(PrintFlowSettlementTest, APendingLocalOutcomeIsReportedBeforeTheCancellation) {
  const localPrintFlow flow = admittedFlow(beginCall("A-1"), {labelPlan("A-1"), labelPlan("A-2")});
  journal(flow);
  // The journal has no result for plan 0, but the workstation has already printed it and lacks the
  // receipt.
  seedLocalPrint(localPrint(flow, 0, printedResult()));
  auto settled = service->settleForOtherRequest(ctx(), flow, beginCall("B-1"));
  ASSERT_TRUE(settled) << settled.error().Text();
  ASSERT_TRUE(*settled);
  // The order matters: a cancellation sent first would cover a document that was in fact printed.
  EXPECT_EQ(coordinator.actions(), (std::vector<std::string>{"complete", "cancel"}));
  ASSERT_EQ((*settled)->Results.size(), 1u);
  EXPECT_EQ((*settled)->Results[0].Result.State, "printed");
  EXPECT_EQ((*settled)->TerminalCode, "print.pending");
  auto state = hardware->localPrintState(ctx());
  ASSERT_TRUE(state && *state);
  // Reporting the outcome also acknowledges the local print, so it no longer holds up a later
  // settlement.
  EXPECT_TRUE((*state)->Acknowledged);
  // Settling reports and cancels but prints nothing itself.
  EXPECT_EQ(printers->dispatches, 0);
}

TEST_F(PrintFlowSettlementTest, ARefusedSettlementLeavesTheFlowAsFarAsItGot) {
  const localPrintFlow flow = admittedFlow(beginCall("A-1"), {labelPlan("A-1"), labelPlan("A-2")});
  struct Case {
    const char* name;
    networkprinting::Call call;
    std::function<void(PrintFlowSettlementTest&)> arrange;
    std::vector<std::string> actions;
  } cases[] = {
      {"touching the unprinted documents", beginCall("A-2"), [](PrintFlowSettlementTest&) {}, {}},
      {"a cancellation that does not echo the plans",
       beginCall("B-1"),
       [](PrintFlowSettlementTest& t) {
         // The cancellation is sent and answered, but an answer without the plans does not count
         // as a confirmation, so the flow must not be finished.
         t.coordinator.tweak = [](const networkprinting::Call&, networkprinting::Answer& a) { a.Plans.clear(); };
       },
       {"cancel"}},
      {"a cancellation of another total",
       beginCall("B-1"),
       [](PrintFlowSettlementTest& t) {
         // The flow has two plans, so a total of 3 does not belong to it.
         t.coordinator.tweak = [](const networkprinting::Call&, networkprinting::Answer& a) { a.Total = 3; };
       },
       {"cancel"}},
      {"a local print of another document",
       beginCall("B-1"),
       [&flow](PrintFlowSettlementTest& t) { t.seedLocalPrint(t.localPrint(flow, 1, printedResult())); },
       {}},
      {"a server that refuses",
       beginCall("B-1"),
       [](PrintFlowSettlementTest& t) {
         // The expected list is empty although a cancellation is sent: the fixture does not list a
         // call it answers with a refusal.
         t.coordinator.refusal = networkclient::testing::Json(503, R"({"error":{"code":"internal.unavailable"}})");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts from a removed file, a reset coordinator and a freshly journaled flow, so
    // nothing carries over from the row before. Removing a file that does not exist is no error.
    std::filesystem::remove(path());
    coordinator.reset();
    restart();
    journal(flow);
    c.arrange(*this);
    auto refused = service->settleForOtherRequest(ctx(), flow, c.call);
    ASSERT_FALSE(refused);
    // Whatever went wrong, the caller sees the same code; the recorded actions tell how far the
    // settlement got.
    EXPECT_EQ(printingCode(refused.error()), "print.pending") << refused.error().Text();
    EXPECT_EQ(coordinator.actions(), c.actions);
    // No row gets as far as a journaled result, so the stored flow equals the original and can be
    // settled again later.
    EXPECT_EQ(stored(), flow);
  }
}

}  // namespace
}  // namespace veltrano::app
