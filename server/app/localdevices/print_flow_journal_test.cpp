/*
 * Exercises the journal slot, the copying of flows and the reading of coordinator answers. The
 * slot tests write through savePrintFlow and read back through printFlow, so they check what the
 * journal holds as well as what the calls return. The tests of the coordinator call set the flow
 * or the refusal on the fixture's coordinator and then look at what exchange makes of the reply.
 * Two plain tests need no fixture, since cloning and parameter filtering are free functions.
 */
#include "server/app/localdevices/print_flow_journal.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "server/app/localdevices/print_flow_fixture_test.h"
#include "server/internal/apperr/apperr.h"

namespace veltrano::app {
namespace {

using namespace testing;

class PrintFlowJournalTest : public PrintFlowTest {};

TEST_F(PrintFlowJournalTest, TwoWritesFromTheSameReadRefuseTheSecond) {
  const localPrintFlow first = admittedFlow(beginCall("A-1"), {labelPlan("A-1")});
  auto read = hardware->printFlow(ctx());
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_FALSE(*read);
  // savePrintFlow returns an error, so false means that the write succeeded. The empty read is the
  // right expected value for the still empty slot.
  ASSERT_FALSE(hardware->savePrintFlow(ctx(), *read, first));

  localPrintFlow second = first;
  second.Plans.push_back(labelPlan("A-2"));
  // The second flow is valid and is refused purely for its stale expectation: read is still empty
  // while the slot now holds the first flow. Validation runs earlier and would have given
  // request.invalid_parameter instead.
  EXPECT_EQ(hardware->savePrintFlow(ctx(), *read, second).Text(), "app: a local print still needs its central receipt");
  restart();
  auto stored = hardware->printFlow(ctx());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, first);
  // The copy shares nothing with the stored flow.
  (*stored)->Plans.clear();
  // A fresh read still shows the plan that was just cleared from the earlier result.
  EXPECT_EQ(**hardware->printFlow(ctx()), first);
}

TEST_F(PrintFlowJournalTest, AFlowThatBreaksTheRulesIsNeverWritten) {
  const localPrintFlow valid = admittedFlow(beginCall("A-1"), {labelPlan("A-1")});
  const std::pair<const char*, std::function<void(localPrintFlow&)>> cases[] = {
      {"more results than plans",
       [](localPrintFlow& f) {
         // The valid flow has one plan, so two results are one too many.
         f.Results.assign(2, localPrintFlowResult{f.Plans[0], outcome("printed"), false});
       }},
      {"5101 plans", [](localPrintFlow& f) { f.Plans.assign(5101, f.Plans[0]); }},
      {"a terminal code outside the table",
       [](localPrintFlow& f) {
         f.TerminalCode = "print.nonsense";
         // The end time is set as well, so that the unknown code is the one thing wrong with this
         // flow.
         f.FinishedAt = kReceiptAt;
       }},
      {"a terminal code without end time", [](localPrintFlow& f) { f.TerminalCode = "print.pending"; }},
  };
  for (const auto& [name, change] : cases) {
    // Each case starts again from the valid flow, so its single change explains the refusal.
    localPrintFlow flow = valid;
    change(flow);
    // The slot is empty and nullopt is expected, so the swap itself would have gone through; the
    // refusal comes from the validation.
    EXPECT_TRUE(apperr::HasCode(hardware->savePrintFlow(ctx(), std::nullopt, flow), "request.invalid_parameter"))
        << name;
  }
  // None of the refused writes may have created the record's file.
  EXPECT_FALSE(std::filesystem::exists(path()));
}

TEST_F(PrintFlowJournalTest, FinishingOutlivesTheCallersCancellation) {
  const localPrintFlow flow = admittedFlow(beginCall("A-1"), {labelPlan("A-1")});
  journal(flow);
  auto [cancelled, cancel] = WithCancel(ctx());
  // The context is already cancelled when finishPrintFlow gets it. The save can succeed because
  // finishPrintFlow detaches from the cancellation and sets its own time limit.
  cancel();
  ASSERT_FALSE(service->finishPrintFlow(cancelled, flow, "print.pending"));
  restart();
  auto stored = hardware->printFlow(ctx());
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->TerminalCode, "print.pending");
  EXPECT_EQ((*stored)->FinishedAt, clock->Now());
  // Finishing sets the terminal code and the end time and leaves the plans as they were.
  EXPECT_EQ((*stored)->Plans, flow.Plans);
}

TEST(CloneLocalPrintFlow, CopiesThroughTheJSONForm) {
  EXPECT_FALSE(cloneLocalPrintFlow(std::nullopt));
  localPrintFlow flow = admittedFlow(beginCall("A-1"), {labelPlan("A-1")});
  // A failed outcome is added so that the copy also has to carry a filled result through the JSON
  // form.
  flow.Results.push_back({flow.Plans[0], outcome("failed", "print.failed", "jam"), false});
  EXPECT_EQ(cloneLocalPrintFlow(flow), flow);
}

TEST(LocalPrintErrorParams, KeepsTheCodesParametersWithTheirTypes) {
  struct Case {
    const char* name;
    std::string code;
    std::string params;
    std::vector<std::string> kept;
  } cases[] = {
      {"mismatch with an extra name",
       "print.paper_mismatch",
       R"({"printer":"Label-1","media":"62mm","expectedWidth":62,"extra":"x"})",
       {"expectedWidth", "media", "printer"}},
      {"every size",
       "print.paper_unconfirmed",
       R"({"expectedWidth":62,"expectedHeight":29.5,"actualWidth":210,"actualHeight":297})",
       {"actualHeight", "actualWidth", "expectedHeight", "expectedWidth"}},
      {"width as text", "print.paper_mismatch", R"({"printer":"Label-1","expectedWidth":"62"})", {}},
      {"printer as number", "print.paper_unavailable", R"({"printer":7})", {}},
      {"unavailable keeps no sizes", "print.paper_unavailable", R"({"media":"A4","expectedWidth":62})", {"media"}},
      {"another code", "print.failed", R"({"printer":"Label-1"})", {}},
  };
  for (const Case& c : cases) {
    auto v = json::Parse(c.params);
    ASSERT_TRUE(v);
    // The rows cover three ways to lose a parameter: an unknown name is dropped alone, a wrong
    // type empties the set, and a code that keeps no parameters drops them all.
    const apperr::Params kept = localPrintErrorParams(c.code, &*v);
    std::vector<std::string> names;
    // The names are compared in the order in which the set yields them, which is why the rows list
    // them alphabetically.
    for (const auto& [name, value] : kept) names.push_back(name);
    EXPECT_EQ(names, c.kept) << c.name;
  }
  auto v = json::Parse(R"({"printer":"Label-1","expectedWidth":62})");
  const apperr::Params kept = localPrintErrorParams("print.paper_mismatch", &*v);
  ASSERT_NE(kept.Find("expectedWidth"), nullptr);
  // The integer 62 in the text is kept as a floating-point number, and the printer stays text.
  EXPECT_EQ(kept.Find("expectedWidth")->AsFloat(), 62.0);
  EXPECT_EQ(kept.Find("printer")->AsString(), "Label-1");
  EXPECT_TRUE(localPrintErrorParams("print.paper_mismatch", nullptr).empty());
}

TEST_F(PrintFlowJournalTest, TheCoordinatorsAnswersAndErrors) {
  const localPrintFlow flow = admittedFlow(beginCall("A-1"), {labelPlan("A-1")});
  // The fixture's coordinator answers from this flow, so the ID, actor and total below must match
  // it; one plan gives a total of 1.
  coordinator.flow = flow;
  auto answer = service->exchange(ctx(), printFlowCall(networkprinting::kActionReceipt, flow));
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->ID, flow.ID);
  EXPECT_EQ(answer->Actor, flow.Actor);
  EXPECT_EQ(answer->Total, 1);

  struct Case {
    const char* name;
    networkclient::testing::Answer reply;
    std::string code;  // empty: coordinator unavailable
    std::size_t params;
  } cases[] = {
      {"paper mismatch",
       networkclient::testing::Json(
           409, R"({"error":{"code":"print.paper_mismatch","message":"m","params":{"printer":"L","actualWidth":1}}})"),
       "print.paper_mismatch", 2},
      {"pending", networkclient::testing::Json(502, R"({"error":{"code":"print.pending"}})"), "print.pending", 0},
      {"no code", networkclient::testing::Json(500, R"({"error":{"message":"broken"}})"), "", 0},
      {"empty code", networkclient::testing::Json(500, R"({"error":{"code":""}})"), "", 0},
      {"unreadable answer", networkclient::testing::Json(200, R"({"id":7})"), "", 0},
  };
  for (const Case& c : cases) {
    coordinator.refusal = c.reply;
    auto refused = service->exchange(ctx(), printFlowCall(networkprinting::kActionReceipt, flow));
    ASSERT_FALSE(refused) << c.name;
    // The last row has status 200 but a numeric id, so it fails while the answer is decoded. The
    // rows without a usable code end in the same error.
    if (c.code.empty()) {
      EXPECT_EQ(refused.error().Text(), "networkprinting: coordinator unavailable") << c.name;
      continue;
    }
    auto app = apperr::From(refused.error());
    ASSERT_TRUE(app) << c.name << ": " << refused.error().Text();
    EXPECT_EQ(app->Code(), c.code) << c.name;
    // The mismatch row keeps both printer and actualWidth, hence 2; the pending row has no params
    // member, which is no error and gives 0.
    EXPECT_EQ(app->Params().size(), c.params) << c.name;
  }
}

}  // namespace
}  // namespace veltrano::app
