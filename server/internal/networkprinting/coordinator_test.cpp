// The coordinator on the real store and print log: idempotent "begin", the slots and their capacity,
// documents handed out once and in order, completion with one receipt, cancellation and restarts.
#include <gtest/gtest.h>

#include "base/json/record.h"
#include "server/internal/apperr/apperr.h"
#include "server/internal/documents/documents.h"
#include "server/internal/networkprinting/rig_test.h"
#include "server/internal/store/storetest/hooks.h"

namespace veltrano::networkprinting {
namespace {

// Pads to 32 lower-case hex digits, the shape a call ID needs; IDOf(10) ends in "0a".
std::string IDOf(int n) { return Sprintf("%032x", n); }

// The smallest valid single call. Tests that keep several calls open pass an order for each,
// because the holds the rig's locks record go by order.
Call Begin(const std::string& id, documents::Type doc = documents::kLabel, std::string order = "A-1") {
  Call c;
  c.Action = std::string(kActionBegin);
  c.ID = id;
  c.Kind = std::string(kKindSingle);
  c.Request.emplace();
  c.Request->Order = std::move(order);
  c.Request->Doc = doc;
  c.Request->Copies = 1;
  return c;
}

// Asks for two documents per order, so n orders plan 2n documents; indexes 2k and 2k+1 belong to
// order k, counted from 0.
Call BatchBegin(const std::string& id, std::vector<std::string> orders) {
  Call c;
  c.Action = std::string(kActionBegin);
  c.ID = id;
  c.Kind = std::string(kKindBatch);
  c.Batch.emplace();
  c.Batch->Orders = std::move(orders);
  c.Batch->Documents = {{documents::kLabel, 1}, {documents::kProtocol, 1}};
  return c;
}

// Sets no payload member, since Call refuses a step that carries one.
Call Step(std::string_view action, const std::string& id, std::int64_t index = 0) {
  Call c;
  c.Action = std::string(action);
  c.ID = id;
  c.Index = index;
  return c;
}

// Enough for printed and simulated results; a failed one needs a Code too, or it is refused as
// malformed.
Result InState(std::string_view state) {
  Result r;
  r.State = std::string(state);
  return r;
}

Call Complete(const std::string& id, std::int64_t index, std::string_view state = kResultPrinted) {
  Call c = Step(kActionComplete, id, index);
  c.Result = InState(state);
  return c;
}

// Runs calls against the fixture's coordinator. Do hands back the raw result for tests that expect
// a refusal, while Ok reports a failure and goes on.
class Coordinate : public CoordinatorTest {
 protected:
  veltrano::Result<Answer> Do(const Call& c) { return coordinator_->Call(Context(), c); }
  Answer Ok(const Call& c) {
    auto a = Do(c);
    EXPECT_TRUE(a) << c.Action << ": " << a.error().Text();
    // An empty answer after a failure lets the test continue without dereferencing an error.
    return a ? *a : Answer{};
  }
  // Counts the whole history under the call's reference, not just the latest entry, so a repeat
  // that wrongly appended would show.
  std::size_t IntentEntries(const std::string& id) {
    auto rows = store_->Journal().ReadByRef(Context(), tenant_, intentRef(id));
    EXPECT_TRUE(rows) << rows.error().Text();
    return rows ? rows->size() : 0;
  }
  // One document printed through "next" and "complete".
  Answer PrintOne(const std::string& id, std::int64_t index) {
    Answer next = Ok(Step(kActionNext, id, index));
    // EXPECT rather than ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(next.State, kAnswerPrepared);
    return Ok(Complete(id, index));
  }
};

// The same ID with the same payload from the same workstation gives the same answer and no new
// entry; a change in either the payload or the workstation is a conflict, before and after the
// call is finished.
TEST_F(Coordinate, BeginIsIdempotentByIDAndDigest) {
  const std::string id = IDOf(1);
  Answer first = Ok(Begin(id));
  EXPECT_EQ(first.State, kAnswerBegun);
  EXPECT_EQ(first.Total, 1);
  ASSERT_EQ(first.Plans.size(), 1u);
  EXPECT_EQ(first.Actor, actor_);
  EXPECT_EQ(first.RequestDigest, DigestBegin(Begin(id)).value());

  Answer again = Ok(Begin(id));
  // Comparing the JSON covers each serialised field at once, the plans included.
  EXPECT_EQ(json::Marshal(again).value(), json::Marshal(first).value());
  EXPECT_EQ(IntentEntries(id), 1u);
  // "begin" plans but renders nothing; rendering waits for "next".
  EXPECT_TRUE(rig_.renderer->Rendered.empty());

  // The digest covers the profile, so another default printer is enough to make it a different
  // request.
  Call changed = Begin(id);
  changed.Profile.Default.Printer = "Zebra";
  EXPECT_TRUE(errors::Is(refusal(Do(changed)), errOutcomeConflict));
  // Despite its name this keeps the original actor, restored below; actor_ itself is altered to
  // stand for the other device.
  Actor elsewhere = actor_;
  actor_.DeviceID = "dev-2";
  EXPECT_TRUE(errors::Is(refusal(Do(Begin(id))), errOutcomeConflict));
  actor_ = elsewhere;

  Answer cancelled = Ok(Step(kActionCancel, id));
  EXPECT_EQ(cancelled.State, kAnswerCancelled);
  // Beginning again does not reopen a cancelled call.
  EXPECT_EQ(Ok(Begin(id)).State, kAnswerCancelled);
  EXPECT_EQ(Ok(Step(kActionCancel, id)).State, kAnswerCancelled);
  // One entry for begun and one for cancelled: neither the repeated "begin" nor the second
  // "cancel" wrote anything.
  EXPECT_EQ(IntentEntries(id), 2u);
  EXPECT_TRUE(errors::Is(refusal(Do(changed)), errOutcomeConflict));
}

// Each call breaks one rule of an otherwise valid call, and all share one error. The ID is
// unknown, so a step that slipped past the checks would give errPreparationNotFound instead.
TEST_F(Coordinate, RefusesMalformedCallsBeforeReadingAnything) {
  const std::string unknown = IDOf(99);
  Call indexed = Begin(unknown);
  indexed.Index = 1;
  Call resulted = Begin(unknown);
  resulted.Result = InState(kResultPrinted);
  Call dated = Begin(unknown);
  dated.Request->LabelProducedAt = time::Date(2026, 1, 1, 0, 0, 0);
  Call upper = Begin("0123456789ABCDEF0123456789ABCDEF");
  // Drops the first digit, which leaves 31.
  Call shortID = Begin(unknown.substr(1));
  Call nextWithKind = Step(kActionNext, unknown);
  nextWithKind.Kind = std::string(kKindSingle);
  Call nextWithPrinter = Step(kActionNext, unknown);
  nextWithPrinter.ReprintPrinter = "Zebra";
  Call noKind = Begin(unknown);
  noKind.Kind.clear();
  // Well formed as a reprint; it is refused because the fixture's options offer no Reprint
  // function. The product call below fails for the same kind of reason.
  Call reprintWithoutOption = Begin(unknown);
  reprintWithoutOption.Kind = std::string(kKindReprint);
  reprintWithoutOption.Request.reset();
  reprintWithoutOption.ReprintID = "pl-1";
  Call productWithoutOption = Begin(unknown);
  productWithoutOption.Kind = std::string(kKindProduct);
  productWithoutOption.Request.reset();
  productWithoutOption.Product = json::RawMessage(R"({"key":"k","document":"d"})");
  for (const Call& c :
       {indexed, resulted, dated, upper, shortID, Step(kActionNext, unknown, kMaxDocuments), Step("print", unknown),
        nextWithKind, nextWithPrinter, noKind, reprintWithoutOption, productWithoutOption}) {
    SCOPED_TRACE(json::Marshal(c).value_or(std::string()));
    EXPECT_TRUE(errors::Is(refusal(Do(c)), errInvalidBoundedRequest));
  }
  // A well-formed step gets past the checks and fails only at the lookup, which shows that the
  // refusals above had another cause.
  EXPECT_TRUE(errors::Is(refusal(Do(Step(kActionNext, unknown))), errPreparationNotFound));
  EXPECT_EQ(IntentEntries(unknown), 0u);

  // From here the call is valid and the actor is not: first the platform tenant, then a
  // workstation that does not parse as a station ID.
  actor_.Tenant = "__platform__";
  EXPECT_TRUE(errors::Is(refusal(Do(Begin(unknown))), errInvalidBoundedRequest));
  actor_.Tenant = tenant_.String();
  actor_.Workstation = "WS 1";
  EXPECT_TRUE(errors::Is(refusal(Do(Begin(unknown))), errInvalidBoundedRequest));
}

// One planned document makes 0 the only valid index. Index 1 passes the general bound in Call and
// is stopped by callStep, on the path without a slot (receipt) as on those with one.
TEST_F(Coordinate, StepsStayWithinThePlannedDocuments) {
  const std::string id = IDOf(50);
  Ok(Begin(id));
  EXPECT_TRUE(errors::Is(refusal(Do(Step(kActionNext, id, 1))), errInvalidBoundedRequest));
  EXPECT_TRUE(errors::Is(refusal(Do(Step(kActionReceipt, id, 1))), errInvalidBoundedRequest));
  EXPECT_TRUE(errors::Is(refusal(Do(Complete(id, 1))), errInvalidBoundedRequest));
  EXPECT_EQ(Ok(Step(kActionReceipt, id)).State, kAnswerBegun);
}

// The lookup stands in for the print log: "pl-1" is a label, any other entry a protocol, and both
// name the printer "logged".
TEST_F(Coordinate, ReprintsOnlyLabelsAndCodes) {
  Options o = Opts();
  o.Reprint = [](const Context&, const tenant::ID&, const std::string& entry) -> veltrano::Result<printing::Request> {
    printing::Request r;
    r.Order = "P-1";
    r.Doc = entry == "pl-1" ? documents::kLabel : documents::kProtocol;
    r.Printer = "logged";
    return r;
  };
  auto coordinator = Coordinator::New(o);
  ASSERT_TRUE(coordinator);
  auto reprint = [](const std::string& id, std::string entry, std::string printer) {
    Call c = Begin(id);
    c.Kind = std::string(kKindReprint);
    c.Request.reset();
    c.ReprintID = std::move(entry);
    c.ReprintPrinter = std::move(printer);
    return c;
  };
  Answer label = (*coordinator)->Call(Context(), reprint(IDOf(51), "pl-1", "Zebra")).value();
  ASSERT_EQ(label.Plans.size(), 1u);
  // The printer in the call replaces "logged".
  EXPECT_EQ(label.Plans[0].Printer, "Zebra");
  // The entry is found, but its protocol may not be reprinted. The call after it names no entry
  // and is refused before the lookup.
  EXPECT_TRUE(
      errors::Is(refusal((*coordinator)->Call(Context(), reprint(IDOf(52), "pl-2", ""))), errInvalidBoundedRequest));
  EXPECT_TRUE(
      errors::Is(refusal((*coordinator)->Call(Context(), reprint(IDOf(53), "", "Zebra"))), errInvalidBoundedRequest));
}

// An error of the Actor function keeps its code, so the caller can still tell a missing login from
// a bad request. Faulty options are refused by New and not by the first call.
TEST_F(Coordinate, ActorErrorsComeBackUnchanged) {
  const Error refused = apperr::New("auth.required");
  Options o = Opts();
  o.Actor = [&](const Context&) -> veltrano::Result<Actor> { return Fail(refused); };
  auto c = Coordinator::New(o);
  ASSERT_TRUE(c);
  EXPECT_TRUE(apperr::HasCode(refusal((*c)->Call(Context(), Begin(IDOf(1)))), "auth.required"));

  Options missing = Opts();
  missing.Receipts = nullptr;
  EXPECT_TRUE(errors::Is(refusal(Coordinator::New(missing)), errCoordinatorUnavailable));
  Options large = Opts();
  // One byte above the limit, which is itself still allowed.
  large.MaxDocumentBytes = kMaxMaxDocumentBytes + 1;
  EXPECT_TRUE(errors::Is(refusal(Coordinator::New(large)), errInvalidBoundedRequest));
}

// Follows one document from "begin" to its receipt and then repeats each step, to show that
// nothing is rendered or recorded twice.
TEST_F(Coordinate, DocumentIsRenderedOnceAndCompletedWithOneReceipt) {
  const std::string id = IDOf(2);
  Ok(Begin(id));
  // Nothing has been handed out yet, so there is no preparation to complete.
  EXPECT_TRUE(errors::Is(refusal(Do(Complete(id, 0))), errPreparationNotFound));

  Answer first = Ok(Step(kActionNext, id));
  ASSERT_EQ(first.State, kAnswerPrepared);
  ASSERT_TRUE(first.Prepared);
  EXPECT_FALSE(first.Prepared->Document.Bytes.empty());
  EXPECT_EQ(first.DocumentID, DocumentID(id, 0));
  const std::string body(first.Prepared->Document.Bytes.begin(), first.Prepared->Document.Bytes.end());
  // The digest is taken over the very bytes handed out, so the receiver can check them.
  EXPECT_EQ(first.DocumentDigest, sha256Hex(body));

  Answer second = Ok(Step(kActionNext, id));
  EXPECT_EQ(second.Prepared->Document.Bytes, first.Prepared->Document.Bytes);
  EXPECT_EQ(second.DocumentDigest, first.DocumentDigest);
  // The second "next" was served from the copy in the slot: same bytes, one rendering.
  EXPECT_EQ(rig_.renderer->Rendered.size(), 1u);

  Answer receipt = Ok(Step(kActionReceipt, id));
  EXPECT_EQ(receipt.State, kAnswerPrepared);
  // A receipt query tells the state but does not hand out the document again.
  EXPECT_TRUE(receipt.Prepared->Document.Bytes.empty());

  // A document prepared for real printing cannot be completed as simulated. The refusal leaves it
  // open, so the next completion succeeds.
  EXPECT_TRUE(errors::Is(refusal(Do(Complete(id, 0, kResultSimulated))), errOutcomeConflict));
  Answer done = Ok(Complete(id, 0));
  EXPECT_EQ(done.State, kAnswerCompleted);
  ASSERT_TRUE(done.Receipt);
  // The expected key is derived from the stored intent, which ties the receipt to this call and to
  // index 0.
  EXPECT_EQ(done.Receipt->Key, receiptKey(0, readIntentIn(Context(), *store_, tenant_, id).value()));
  EXPECT_EQ(done.Receipt->Completion.State, kResultPrinted);
  EXPECT_EQ(done.Receipt->Completion.Attempt.StationID, "ws-1");
  // The order's only document is done, so its hold is released.
  EXPECT_FALSE(rig_.locks->Held("A-1"));

  // The call is finished: the answers come from the journal.
  EXPECT_EQ(readIntentIn(Context(), *store_, tenant_, id)->state, kAnswerCompleted);
  // Repeating the same result returns the stored receipt instead of recording another.
  Answer repeated = Ok(Complete(id, 0));
  EXPECT_EQ(json::Marshal(repeated.Receipt).value(), json::Marshal(done.Receipt).value());
  // Without a code a failed result is malformed. With one, as below, it is well formed but
  // contradicts the receipt, which is a conflict.
  EXPECT_TRUE(errors::Is(refusal(Do(Complete(id, 0, kResultFailed))), errInvalidBoundedRequest));
  Call failed = Complete(id, 0, kResultFailed);
  failed.Result->Code = "print.failed";
  EXPECT_TRUE(errors::Is(refusal(Do(failed)), errOutcomeConflict));
  EXPECT_EQ(Ok(Step(kActionNext, id)).State, kAnswerCompleted);
  EXPECT_EQ(Ok(Begin(id)).State, kAnswerCompleted);
  // Cancelling after completion changes nothing; the printed document stays on record.
  EXPECT_EQ(Ok(Step(kActionCancel, id)).State, kAnswerCompleted);
  Call changed = Begin(id);
  changed.Profile.Default.Scale = stations::PrintScale::kFit;
  EXPECT_TRUE(errors::Is(refusal(Do(changed)), errOutcomeConflict));
}

// A repeated completion of an order's last document drops the copy of the next order's document that
// was already handed out: it is uncertain from then on, never rendered a second time.
TEST_F(Coordinate, AHandedOutDocumentWhoseCopyIsGoneIsNotRenderedAgain) {
  const std::string id = IDOf(61);
  Ok(BatchBegin(id, {"D-1", "D-2"}));
  ASSERT_EQ(PrintOne(id, 0).State, kAnswerCompleted);
  ASSERT_EQ(PrintOne(id, 1).State, kAnswerCompleted);
  ASSERT_EQ(Ok(Step(kActionNext, id, 2)).State, kAnswerPrepared);
  // Completing index 1 again belongs to the first order, yet it drops the slot's copy of index 2.
  ASSERT_EQ(Ok(Complete(id, 1)).State, kAnswerCompleted);
  EXPECT_EQ(Ok(Step(kActionNext, id, 2)).State, kAnswerUncertain);
  // Three renderings for indexes 0, 1 and 2; the last "next" added none.
  EXPECT_EQ(rig_.renderer->Rendered.size(), 3u);
}

// The user may change within a call but the workstation may not. The answer keeps naming the user
// who began it.
TEST_F(Coordinate, AnotherUserAtTheSameWorkstationContinues) {
  const std::string id = IDOf(3);
  Ok(Begin(id));
  const Actor beginner = actor_;
  actor_.UserID = "u-2";
  Answer next = Ok(Step(kActionNext, id));
  EXPECT_EQ(next.Actor, beginner);
  // A new generation counts as another workstation, on "next" as well as on the receipt query that
  // takes no slot.
  actor_.Generation = "g-2";
  EXPECT_TRUE(errors::Is(refusal(Do(Step(kActionNext, id))), errOutcomeConflict));
  EXPECT_TRUE(errors::Is(refusal(Do(Step(kActionReceipt, id))), errOutcomeConflict));
}

// Four calls, 10 to 13, fill the slots. Cancelling 10 makes room for 14, and 15 has to wait until
// the others have gone idle.
TEST_F(Coordinate, FiveOpenCallsExceedTheSlots) {
  for (int n = 10; n < 14; ++n) Ok(Begin(IDOf(n), documents::kLabel, Sprintf("A-%d", n)));
  EXPECT_TRUE(errors::Is(refusal(Do(Begin(IDOf(14)))), errCapacityExhausted));
  Ok(Step(kActionCancel, IDOf(10)));
  Ok(Begin(IDOf(14), documents::kLabel, "A-14"));
  EXPECT_TRUE(errors::Is(refusal(Do(Begin(IDOf(15)))), errCapacityExhausted));
  // Exactly 300 seconds is not yet idle, as the sweep asks for strictly more; the extra second
  // below frees the slots.
  rig_.clock->Advance(std::chrono::seconds(300));
  EXPECT_TRUE(errors::Is(refusal(Do(Begin(IDOf(15)))), errCapacityExhausted));
  rig_.clock->Advance(std::chrono::seconds(1));
  Ok(Begin(IDOf(15)));
}

// Calls 20 and 22 are printed, 21 and 23 cancelled. Each ends before the next begins, so one slot
// at a time is in use.
TEST_F(Coordinate, FinishedCallsTakeNoSlot) {
  for (int n = 20; n < 24; ++n) {
    const std::string id = IDOf(n);
    Ok(Begin(id, documents::kLabel, Sprintf("B-%d", n)));
    if (n % 2 == 0) {
      PrintOne(id, 0);
    } else {
      Ok(Step(kActionCancel, id));
    }
  }
  // Every step of a finished call, repeated, answers as before.
  for (int n = 20; n < 24; ++n) {
    const std::string id = IDOf(n);
    const std::string_view state = n % 2 == 0 ? kAnswerCompleted : kAnswerCancelled;
    EXPECT_EQ(Ok(Step(kActionNext, id)).State, state) << n;
    EXPECT_EQ(Ok(Step(kActionCancel, id)).State, state) << n;
    if (n % 2 == 0) EXPECT_EQ(Ok(Complete(id, 0)).State, kAnswerCompleted) << n;
  }
  // Four new calls fit, so the repeated steps above left no slot behind. The fifth is refused,
  // which shows that the limit still holds.
  for (int n = 24; n < 28; ++n) Ok(Begin(IDOf(n), documents::kLabel, Sprintf("B-%d", n)));
  EXPECT_TRUE(errors::Is(refusal(Do(Begin(IDOf(28)))), errCapacityExhausted)) << "four open calls still fill the slots";
}

// The second coordinator shares the store but starts without slots, so the rendered copy is out of
// its reach.
TEST_F(Coordinate, AfterARestartAHandedOutDocumentIsUncertain) {
  const std::string id = IDOf(4);
  Ok(Begin(id));
  Ok(Step(kActionNext, id));
  auto restarted = Coordinator::New(Opts());
  ASSERT_TRUE(restarted);
  Answer next = (*restarted)->Call(Context(), Step(kActionNext, id)).value();
  // The document may or may not have been printed, so it is reported as uncertain rather than
  // rendered again.
  EXPECT_EQ(next.State, kAnswerUncertain);
  EXPECT_TRUE(next.Prepared->Document.Bytes.empty());
  Answer receipt = (*restarted)->Call(Context(), Step(kActionReceipt, id)).value();
  // The receipt query goes by what was recorded, and there the document still stands as prepared.
  EXPECT_EQ(receipt.State, kAnswerPrepared);
  EXPECT_EQ(rig_.renderer->Rendered.size(), 1u);
}

// Two orders of two documents: indexes 0 and 1 belong to B-1, 2 and 3 to B-2. The hold on an order
// lasts until its second document is complete.
TEST_F(Coordinate, BatchHandsOutInOrderAndHoldsOneOrderAtATime) {
  const std::string id = IDOf(5);
  Answer begun = Ok(BatchBegin(id, {"B-1", "B-2"}));
  ASSERT_EQ(begun.Total, 4);
  Ok(Step(kActionNext, id, 0));
  // Index 1 has to wait until index 0 is completed.
  EXPECT_TRUE(errors::Is(refusal(Do(Step(kActionNext, id, 1))), errOutcomeConflict));
  Ok(Complete(id, 0));
  // Still held between the two documents, so nobody else can take the order halfway.
  EXPECT_TRUE(rig_.locks->Held("B-1"));
  PrintOne(id, 1);
  EXPECT_FALSE(rig_.locks->Held("B-1"));
  PrintOne(id, 2);
  EXPECT_TRUE(rig_.locks->Held("B-2"));
  Answer last = PrintOne(id, 3);
  EXPECT_EQ(last.State, kAnswerCompleted);
  EXPECT_FALSE(rig_.locks->Held("B-2"));
  EXPECT_EQ(readIntentIn(Context(), *store_, tenant_, id)->state, kAnswerCompleted);
  // The slot is gone: four new calls fit.
  for (int n = 20; n < 24; ++n) Ok(Begin(IDOf(n), documents::kLabel, Sprintf("A-%d", n)));
}

// When rendering fails there is nothing to print, so "next" itself completes the document with a
// result and a receipt.
TEST_F(Coordinate, FailedPreparationsCompleteAtOnce) {
  // A plain error on a shipping label is uncertain, but on a protocol it is failed. An error with
  // a code keeps that code. Reason takes the "missing" parameter only if it is text: "street" is
  // passed on, the number 3 gives an empty reason.
  struct Case {
    std::string name;
    documents::Type doc;
    Error failure;
    std::string state;
    std::string code;
    std::string reason;
  } cases[] = {
      {"unstated shipping label", documents::kShippingLabel, errors::New("carrier down"), std::string(kResultUncertain),
       "print.agent_unreachable", ""},
      {"unstated protocol", documents::kProtocol, errors::New("renderer down"), std::string(kResultFailed),
       "print.failed", ""},
      {"recipient incomplete", documents::kShippingLabel,
       apperr::New("shipping.recipient_incomplete").WithParams(apperr::MustParams({{"missing", "street"}})),
       std::string(kResultFailed), "shipping.recipient_incomplete", "street"},
      {"recipient incomplete without a text", documents::kShippingLabel,
       apperr::New("shipping.recipient_incomplete").WithParams(apperr::MustParams({{"missing", 3}})),
       std::string(kResultFailed), "shipping.recipient_incomplete", ""},
      {"stated print error", documents::kShippingLabel, printing::Error("resource.locked"), std::string(kResultFailed),
       "resource.locked", ""},
  };
  int n = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Failures are set per document type and cleared at the end of each round, so that no case
    // inherits another's.
    rig_.renderer->FailFor[c.doc.Number()] = c.failure;
    // Raises n before the order is named, so the first case uses ID 30 and order F-31. Both differ
    // from case to case.
    const std::string id = IDOf(n++);
    Ok(Begin(id, c.doc, Sprintf("F-%d", n)));
    Answer a = Ok(Step(kActionNext, id));
    EXPECT_EQ(a.State, kAnswerCompleted);
    ASSERT_TRUE(a.Result);
    EXPECT_EQ(a.Result->State, c.state);
    EXPECT_EQ(a.Result->Code, c.code);
    EXPECT_EQ(a.Result->Reason, c.reason);
    ASSERT_TRUE(a.Receipt);
    EXPECT_TRUE(a.Prepared->Document.Bytes.empty());
    rig_.renderer->FailFor.clear();
  }
}

// In test mode the document is marked as simulated and a printed result is refused, so a rehearsal
// cannot leave a receipt that claims paper.
TEST_F(Coordinate, TestModeDocumentsCompleteOnlyAsSimulated) {
  rig_.rehearsal = true;
  const std::string id = IDOf(6);
  Ok(Begin(id));
  Answer next = Ok(Step(kActionNext, id));
  EXPECT_TRUE(next.Prepared->Simulated);
  EXPECT_TRUE(errors::Is(refusal(Do(Complete(id, 0, kResultPrinted))), errOutcomeConflict));
  EXPECT_EQ(Ok(Complete(id, 0, kResultSimulated)).Receipt->Completion.State, kResultSimulated);
}

// The document's record cannot be written although the intent could, so the coordinator has no
// proof of what it handed out.
TEST_F(Coordinate, AFailedRecordWriteStopsTheSlotHandingOut) {
  bool failing = true;
  Options o = Opts();
  o.Store = std::make_shared<store::storetest::HookStore>(store_, [&](const store::storetest::Call& c) {
    store::storetest::Action a;
    // Fails appends to document references only; the intent lies under another prefix, so "begin"
    // still works.
    if (failing && c.op == "Append" && c.id.starts_with(kDocumentRefPrefix)) a.fail = errors::New("disk full");
    return a;
  });
  auto coordinator = Coordinator::New(o);
  ASSERT_TRUE(coordinator);
  const std::string id = IDOf(7);
  ASSERT_TRUE((*coordinator)->Call(Context(), BatchBegin(id, {"C-1", "C-2"})));
  auto failed = (*coordinator)->Call(Context(), Step(kActionNext, id));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "disk full");
  failing = false;
  // The store works again, but the slot does not go back to handing out: no document comes with
  // the answer and the renderer ran once in all.
  Answer again = (*coordinator)->Call(Context(), Step(kActionNext, id)).value();
  EXPECT_EQ(again.State, kAnswerUncertain);
  EXPECT_FALSE(again.Prepared.has_value());
  EXPECT_EQ(rig_.renderer->Rendered.size(), 1u);
}

// Loses the hold on the order at two moments: between two "next" calls, and while the document is
// being rendered.
TEST_F(Coordinate, ALostHoldIsNeverHandedOutAgain) {
  const std::string repeat = IDOf(8);
  Ok(Begin(repeat, documents::kLabel, "H-1"));
  Ok(Step(kActionNext, repeat));
  rig_.locks->Lapse("H-1");
  Answer lost = Ok(Step(kActionNext, repeat));
  EXPECT_EQ(lost.State, kAnswerUncertain);
  // The slot's copy is withheld, since someone else may have taken the order in the meantime.
  EXPECT_TRUE(lost.Prepared->Document.Bytes.empty());

  const std::string rendering = IDOf(9);
  Ok(Begin(rendering, documents::kLabel, "H-2"));
  // Lapses the hold from inside the renderer, so the loss must be noticed after rendering and
  // before the bytes go out.
  rig_.renderer->OnRender = [&](const printing::Request&) { rig_.locks->Lapse("H-2"); };
  Answer after = Ok(Step(kActionNext, rendering));
  EXPECT_EQ(after.State, kAnswerUncertain);
  EXPECT_TRUE(!after.Prepared || after.Prepared->Document.Bytes.empty());
}

// Eight bytes are too few for the rendered label, so it ends as failed with a receipt instead of
// being handed out.
TEST_F(Coordinate, ADocumentOverTheBoundCompletesAsFailed) {
  Options o = Opts();
  o.MaxDocumentBytes = 8;
  auto coordinator = Coordinator::New(o);
  ASSERT_TRUE(coordinator);
  const std::string id = IDOf(40);
  ASSERT_TRUE((*coordinator)->Call(Context(), Begin(id)));
  Answer a = (*coordinator)->Call(Context(), Step(kActionNext, id)).value();
  EXPECT_EQ(a.State, kAnswerCompleted);
  ASSERT_TRUE(a.Result);
  EXPECT_EQ(a.Result->State, kResultFailed);
  EXPECT_EQ(a.Result->Code, "print.failed");
  EXPECT_TRUE(a.Prepared->Document.Bytes.empty());
  // A failed document releases its order just as a printed one does.
  EXPECT_FALSE(rig_.locks->Held("A-1"));
}

// Counts the receipt reads of the coordinator.
class countingReceipts final : public Receipts {
 public:
  explicit countingReceipts(std::shared_ptr<Receipts> inner) : inner_(std::move(inner)) {}
  veltrano::Result<repository::printing::PrintReceipt> ReadReceipt(
      const Context& ctx, const tenant::ID& t, const repository::printing::PrintAttemptKey& key) override {
    // Recording is passed on uncounted; the test limits reads alone.
    ++reads;
    return inner_->ReadReceipt(ctx, t, key);
  }
  veltrano::Result<repository::printing::PrintReceipt> RecordOnce(
      const Context& ctx, const tenant::ID& t, const repository::printing::PrintAttemptKey& key,
      const repository::printing::PrintCompletion& completion, time::Time at) override {
    return inner_->RecordOnce(ctx, t, key, completion, at);
  }
  int reads = 0;

 private:
  std::shared_ptr<Receipts> inner_;
};

// Guards against a cost that grows with the square of the batch: 20 orders give 40 documents and
// at most 80 reads, while reading all earlier receipts at each step would take 0 + 1 + ... + 39 =
// 780.
TEST_F(Coordinate, EarlierReceiptsAreReadOncePerDocument) {
  auto counting = std::make_shared<countingReceipts>(ReceiptsOf(receipts_));
  Options o = Opts();
  o.Receipts = counting;
  auto coordinator = Coordinator::New(o);
  ASSERT_TRUE(coordinator);
  std::vector<std::string> orders;
  for (int n = 0; n < 20; ++n) orders.push_back(Sprintf("R-%d", n));
  const std::string id = IDOf(41);
  const Answer begun = (*coordinator)->Call(Context(), BatchBegin(id, orders)).value();
  ASSERT_EQ(begun.Total, 40);
  for (std::int64_t i = 0; i < begun.Total; ++i) {
    // ASSERT stops at the first failure, because each later index depends on the one before it
    // being completed.
    ASSERT_EQ((*coordinator)->Call(Context(), Step(kActionNext, id, i)).value().State, kAnswerPrepared) << i;
    ASSERT_EQ((*coordinator)->Call(Context(), Complete(id, i)).value().State, kAnswerCompleted) << i;
  }
  // One read of each document's own receipt and one of its predecessor's, not all earlier ones.
  EXPECT_LE(counting->reads, 2 * begun.Total);
}

}  // namespace
}  // namespace veltrano::networkprinting
