// The print service of a workstation over a real sealed record in an owner-only temporary directory and a
// real server link to a loopback TLS peer that plays the local-print coordinator from a script; its
// printers and its link can stop the program (throw) at each stage of a document's road.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "base/json/value.h"
#include "server/app/common/native_tempdir_test.h"
#include "server/app/hardware/local_scale.h"
#include "server/app/localdevices/local_printers_fixture_test.h"
#include "server/app/localdevices/print_flow.h"
#include "server/app/localdevices/print_flow_document.h"
#include "server/app/localdevices/print_flow_journal.h"
#include "server/app/networkclient/local_fixture_test.h"

namespace veltrano::app::testing {

// The program stops here.
struct crash {};

// Shared by default, so separately built calls belong to one flow. On "begin" the coordinator
// keeps completed documents for a repeated id and drops them for a new one.
inline const std::string kFlowID = "0123456789abcdef0123456789abcdef";
// One second after the fixture's clock starts, and not zero, because a receipt without a time is
// refused.
inline const time::Time kReceiptAt = time::Date(2026, 12, 30, 5, 0, 1);

// The actor the peer's device session names, admitted with generation "g-1".
inline networkprinting::Actor flowActor() { return {"apotheke-nord", "dev-1", "filling-1", "u-7", "g-1"}; }

// The order number tells the documents of a flow apart; the other fields are the same unless a
// printer is given.
inline printing::Plan labelPlan(std::string order, std::string printer = "Label-1") {
  printing::Plan plan;
  plan.Order = std::move(order);
  plan.Doc = documents::kLabel;
  plan.Printer = std::move(printer);
  plan.Copies = 1;
  return plan;
}

// For a failure, message also becomes the Error of the attempt when completedAnswer() builds a
// receipt from this.
inline networkprinting::Result outcome(std::string state, std::string code = "", std::string message = "") {
  networkprinting::Result r;
  r.State = std::move(state);
  r.Code = std::move(code);
  r.Message = std::move(message);
  return r;
}

// A single request's begin call for order.
inline networkprinting::Call beginCall(std::string order, std::string id = kFlowID) {
  networkprinting::Call call;
  call.Action = std::string(networkprinting::kActionBegin);
  call.ID = std::move(id);
  call.Kind = std::string(networkprinting::kKindSingle);
  printing::Request request;
  request.Order = std::move(order);
  request.Doc = documents::kLabel;
  call.Request = request;
  return call;
}

// An admitted flow of call with the given plans and no results.
inline localPrintFlow admittedFlow(const networkprinting::Call& call, std::vector<printing::Plan> plans) {
  localPrintFlow flow;
  flow.ID = call.ID;
  flow.Actor = flowActor();
  // Begin keeps the encoded call and Digest its digest. Both results are dereferenced without a
  // check, so call must be one that can be encoded and digested.
  flow.Begin = *json::Marshal(call);
  flow.Digest = *networkprinting::DigestBegin(call);
  networkprinting::Call anonymous = call;
  anonymous.ID.clear();
  // Digested with the id cleared, so the same request under another flow id has the same
  // fingerprint.
  flow.Fingerprint = *networkprinting::DigestBegin(anonymous);
  flow.Plans = std::move(plans);
  return flow;
}

// A PDF with a single page of 595 by 842 points. Expected digests are computed from this text at
// run time, so no fixed hex value depends on it.
inline const std::string kLabelPDF =
    "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> "
    "endobj\n3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >> endobj\ntrailer << /Root 1 0 R >>\n"
    "%%EOF\n";

// The coordinator's side of one flow: it prepares each plan, records the first outcome reported for it
// and answers with receipts built as the server builds them.
class scriptedCoordinator {
 public:
  // Set by journal() or by a "begin" call, and the source of the identity in each answer. The
  // public fields are changed without the lock, so tests set them only while no request is
  // running.
  localPrintFlow flow;
  // What a begin call is planned to.
  std::vector<printing::Plan> planned;
  std::string document = kLabelPDF;
  // Marks the prepared document only; the recorded outcome is whatever "complete" reports.
  bool simulated = false;
  // Changes an answer before it is sent.
  std::function<void(const networkprinting::Call&, networkprinting::Answer&)> tweak;
  // Answers the next call with this instead.
  std::optional<networkclient::testing::Answer> refusal;

  // Returns a copy made under the lock, because requests may be answered on another thread.
  std::vector<std::string> actions() {
    std::lock_guard lock(mu_);
    return actions_;
  }
  // Counts document indexes with an outcome, so a repeated "complete" for one index still counts
  // once.
  std::size_t recorded() {
    std::lock_guard lock(mu_);
    return completed_.size();
  }
  std::vector<networkprinting::Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Takes no lock: answer() gets here while holding mu_, which cannot be locked twice by one
  // thread.
  std::string digest() const { return networkprinting::sha256Hex(document); }

  // A coordinator that has seen nothing.
  void reset() {
    std::lock_guard lock(mu_);
    flow = {};
    planned.clear();
    document = kLabelPDF;
    simulated = false;
    tweak = nullptr;
    refusal.reset();
    actions_.clear();
    calls_.clear();
    completed_.clear();
  }

  // The completed answer the server gives for result of document index.
  networkprinting::Answer completedAnswer(std::size_t index, const networkprinting::Result& result) const {
    // Runs without the lock for the same reason as digest(). index must lie within flow.Plans.
    networkprinting::Answer a = echo(index);
    a.State = std::string(networkprinting::kAnswerCompleted);
    // Derived from flow id and index exactly as in the answer to "next", so both name the same
    // document.
    a.DocumentID = networkprinting::DocumentID(flow.ID, static_cast<std::int64_t>(index));
    a.DocumentDigest = digest();
    a.Result = result;
    const printing::Plan& plan = flow.Plans[index];
    repository::printing::PrintReceipt r;
    // Filled by position: document id, device, workstation, user, generation. The order has to
    // follow the key's fields.
    r.Key = {a.DocumentID, flow.Actor.DeviceID, flow.Actor.Workstation, flow.Actor.UserID, flow.Actor.Generation};
    r.Completion.RequestDigest = flow.Digest;
    r.Completion.DocumentDigest = a.DocumentDigest;
    r.Completion.State = result.State;
    r.Completion.Attempt.OrderNumber = plan.Order;
    r.Completion.Attempt.DocType = plan.Doc.String();
    r.Completion.Attempt.Printer = plan.Printer;
    r.Completion.Attempt.Copies = plan.Copies;
    r.Completion.Attempt.StationID = flow.Actor.Workstation;
    // Only "printed" sets the flag; "pending", "uncertain" and "failed" leave it false.
    r.Completion.Attempt.OK = result.State == networkprinting::kResultPrinted;
    r.Completion.Attempt.Error = result.Message;
    r.At = kReceiptAt;
    // Simulated and deduplicated outcomes get a receipt without an entry, while all others get one
    // that repeats the attempt.
    if (result.State != networkprinting::kResultSimulated && result.State != networkprinting::kResultDeduplicated) {
      repository::printing::Entry entry;
      // Assigns just the Attempt part of the entry; id and time are added next, so index 0 becomes
      // "pl-1".
      static_cast<repository::printing::Attempt&>(entry) = r.Completion.Attempt;
      entry.ID = "pl-" + std::to_string(index + 1);
      entry.At = r.At;
      r.Entry = entry;
    }
    a.Receipt = r;
    return a;
  }

  networkclient::testing::Answer answer(std::string_view body) {
    std::lock_guard lock(mu_);
    // Looked at before the body is parsed and used once: a refused call does not appear in
    // actions() or calls(), and the next one is answered normally.
    if (refusal) {
      auto out = *refusal;
      refusal.reset();
      return out;
    }
    networkprinting::Call call;
    // A body that cannot be decoded gets status 400 and is not recorded either.
    if (json::Unmarshal(body, call)) return networkclient::testing::Json(400, "{}");
    actions_.push_back(call.Action);
    calls_.push_back(call);
    const auto index = static_cast<std::size_t>(call.Index);
    if (call.Action == networkprinting::kActionBegin) {
      // Admits the flow with the planned documents; the same id again is the same flow.
      if (flow.ID != call.ID) completed_.clear();
      flow.ID = call.ID;
      flow.Actor = flowActor();
      flow.Digest = *networkprinting::DigestBegin(call);
      flow.Plans = planned;
    }
    // Must come after a "begin" has updated the flow, since the echo takes id, digest and total
    // from it.
    networkprinting::Answer a = echo(index);
    if (call.Action == networkprinting::kActionBegin) {
      a.State = std::string(networkprinting::kAnswerBegun);
      a.Plans = flow.Plans;
    } else if (call.Action == networkprinting::kActionCancel) {
      // A cancellation concerns the whole flow, so it is echoed with index 0 whatever index was
      // sent.
      a = echo(0);
      a.State = std::string(networkprinting::kAnswerCancelled);
      a.Plans = flow.Plans;
    } else if (auto done = completed_.find(index); done != completed_.end()) {
      // Tested before "next" and "complete", so the first outcome stands: after a lost reply, any
      // later question about this index except "begin" or "cancel" gets the stored receipt.
      a = done->second;
    } else if (call.Action == networkprinting::kActionNext) {
      a.State = std::string(networkprinting::kAnswerPrepared);
      printing::PreparedDocument prepared;
      prepared.Plan = flow.Plans[index];
      // Repeats the plan's order and document type, so request and plan agree until a tweak
      // changes one of them.
      prepared.Request.Order = prepared.Plan.Order;
      prepared.Request.Doc = prepared.Plan.Doc;
      prepared.Document = {"label", "application/pdf", std::vector<std::uint8_t>(document.begin(), document.end())};
      prepared.Simulated = simulated;
      a.Prepared = prepared;
      a.DocumentID = networkprinting::DocumentID(flow.ID, call.Index);
      a.DocumentDigest = digest();
    } else if (call.Action == networkprinting::kActionComplete && call.Result) {
      a = completedAnswer(index, *call.Result);
      // Stored before tweak runs, so a tweak alters only the reply that is sent and not the
      // recorded outcome.
      completed_[index] = a;
    } else {
      // Reached by "receipt" when no outcome is known: the flow exists, but there is nothing to
      // acknowledge yet.
      a.State = std::string(networkprinting::kAnswerBegun);
    }
    // Runs with mu_ held, so a tweak must not call actions(), calls(), recorded() or reset().
    if (tweak) tweak(call, a);
    return networkclient::testing::Json(200, *json::Marshal(a));
  }

 private:
  // Fills the fields that answers have in common. Total is the number of plans, so a flow of two
  // labels says 2 for either index.
  networkprinting::Answer echo(std::size_t index) const {
    networkprinting::Answer a;
    a.ID = flow.ID;
    a.Actor = flow.Actor;
    a.RequestDigest = flow.Digest;
    a.Index = static_cast<std::int64_t>(index);
    a.Total = static_cast<std::int64_t>(flow.Plans.size());
    return a;
  }

  std::mutex mu_;
  std::vector<std::string> actions_;
  std::vector<networkprinting::Call> calls_;
  // Keyed by document index alone, which is why a new flow id on "begin" has to clear it.
  std::map<std::size_t, networkprinting::Answer> completed_;
};

// The real link, stopping the program before sending or after receiving a given action.
class crashingServer final : public desktopPrintServer {
 public:
  explicit crashingServer(std::shared_ptr<desktopPrintServer> link) : link_(std::move(link)) {}
  Result<networkclient::LocalPrintAnswer> ExchangeLocalPrint(const Context& ctx, std::string body) override {
    // Read before the body is moved into the link.
    const std::string action = actionOf(body);
    // The call is not sent, so the coordinator knows nothing of it.
    if (!crashBefore.empty() && action == crashBefore) throw crash{};
    auto answer = link_->ExchangeLocalPrint(ctx, std::move(body));
    // The coordinator has already handled the call, and only its answer is lost to the program.
    if (!crashAfter.empty() && action == crashAfter) throw crash{};
    return answer;
  }
  Result<networkclient::LocalActor> VerifiedLocalActor(const Context& ctx) override {
    return link_->VerifiedLocalActor(ctx);
  }

  // An empty name means no stop. The names stay set across restart() because the server object is
  // kept, so tests clear them by hand.
  std::string crashBefore, crashAfter;

 private:
  static std::string actionOf(std::string_view body) {
    // A body without a readable action gives an empty string, which matches no stop, as empty
    // names are ruled out first.
    auto v = json::Parse(body);
    const json::Value* action = v ? v->Find("action") : nullptr;
    return action != nullptr && action->IsString() ? action->Text() : "";
  }
  std::shared_ptr<desktopPrintServer> link_;
};

// restart() replaces only hardware and service. Coordinator, link, server, printers and clock live
// on, which lets a test compare what happened before and after a stop.
class PrintFlowTest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = makeTempDir("vt-print-flow");
    ASSERT_FALSE(dir_.empty());
    peer.during = [this](http::Request&) {
      std::string body;
      {
        // The body is copied under the peer's lock, which is released before the coordinator takes
        // its own, so the two are not held together here.
        std::lock_guard lock(peer.mu);
        // Other requests, such as those of the sign-in, keep the route the peer already has.
        if (peer.path != "/api/v1/print/local") return;
        body = peer.body;
      }
      // Replaced for each print call, so the reply is the coordinator's answer to this very body.
      peer.route = coordinator.answer(body);
    };
    link = networkclient::testing::LinkTo(peer);
    networkclient::testing::SignIn(*link, "s1");
    verified = std::make_unique<networkclient::testing::Verified>(*link);
    ASSERT_FALSE(verified->v.Err) << verified->v.Err.Text();
    server = std::make_shared<crashingServer>(desktopPrintServerOf(link));
    printers = std::make_shared<scriptedPrinters>();
    restart();
  }
  void TearDown() override {
    // The record is closed before its directory is deleted. hardware is null if SetUp stopped
    // early.
    if (hardware) (void)hardware->Close();
    verified.reset();
    std::filesystem::remove_all(dir_);
  }

  // The program starts again over the sealed record as it is on disk.
  void restart(std::shared_ptr<localPrintersRuntime> runtime = nullptr) {
    // The old hardware is closed and released before the same path is opened again; service goes
    // first because it was built on it.
    if (hardware) (void)hardware->Close();
    service.reset();
    hardware.reset();
    auto record = networkHardwareRecord::open(path(), ring(), std::make_shared<localHardwareEntries>());
    // A failed assertion leaves only this function, and hardware and service are then null.
    ASSERT_TRUE(record.has_value()) << record.error().Text();
    networkLocalHardwareParts parts;
    parts.record = std::move(*record);
    // A runtime given here holds until the next restart.
    parts.printers = runtime ? std::move(runtime) : printers;
    parts.captures = std::make_shared<localHardwareEntries>();
    hardware = std::make_shared<networkLocalHardware>(std::move(parts));
    service = std::make_unique<networkDesktopPrinting>(server, hardware, clock);
  }

  // Journals flow as the flow of the coordinator and the workstation.
  void journal(const localPrintFlow& flow) {
    // The coordinator gets the same flow without a "begin" call, so actions() starts with the
    // calls of the document itself.
    coordinator.flow = flow;
    auto stored = hardware->printFlow(ctx());
    ASSERT_TRUE(stored) << stored.error().Text();
    Error err = hardware->savePrintFlow(ctx(), *stored, flow);
    ASSERT_FALSE(err) << err.Text();
  }

  // Seeds the record's local print state directly, as an earlier run left it.
  void seedLocalPrint(const std::optional<localPrintState>& state) {
    // The file is opened directly below, so the running hardware has to let go of it first. The
    // inner block then ends that second use before restart() opens the record again.
    if (hardware) (void)hardware->Close();
    service.reset();
    hardware.reset();
    {
      auto record = networkHardwareRecord::open(path(), ring(), std::make_shared<localHardwareEntries>());
      ASSERT_TRUE(record.has_value());
      // The stored flow is written back unchanged and only the print state differs; nullopt
      // removes it.
      Error err = (*record)->saveWorkflowState(std::nullopt, std::nullopt, state, (*record)->flow(), {});
      ASSERT_FALSE(err) << err.Text();
    }
    restart();
  }

  // A local print of document index of flow with result, not yet acknowledged.
  localPrintState localPrint(const localPrintFlow& flow, std::size_t index, localPrintResult result) const {
    localPrintState state;
    // Uses the coordinator's digest, as completedAnswer() does, so state and receipt refer to the
    // same document.
    state.Identity = printFlowIdentity(flow, index, coordinator.digest());
    state.JobDigest = std::string(64, 'c');
    state.Result = std::move(result);
    return state;
  }

  // Belongs to verified, so it is valid only between SetUp and TearDown.
  const Context& ctx() const { return verified->v.Ctx; }
  std::string path() const { return dir_ + "/devices.sealed"; }

  std::string dir_;
  // Declared before peer, whose callback uses it, so it is destroyed later.
  scriptedCoordinator coordinator;
  networkclient::testing::Peer peer;
  std::shared_ptr<networkclient::Handler> link;
  std::unique_ptr<networkclient::testing::Verified> verified;
  std::shared_ptr<crashingServer> server;
  std::shared_ptr<scriptedPrinters> printers;
  // Starts at a fixed time and is handed to each new service, so a restart does not set the time
  // back.
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>(time::Date(2026, 12, 30, 5, 0, 0));
  std::shared_ptr<networkLocalHardware> hardware;
  std::unique_ptr<networkDesktopPrinting> service;
};

inline localPrintResult printedResult() {
  localPrintResult r;
  r.State = "printed";
  return r;
}

}  // namespace veltrano::app::testing
