// The print-flow journal slot and the one call to the local-print coordinator.
#include "server/app/localdevices/print_flow_journal.h"

#include <shared_mutex>
#include <utility>

#include "base/defer.h"
#include "base/json/record.h"
#include "base/secret.h"
#include "server/app/localdevices/print_flow.h"
#include "server/app/networkclient/networkclient.h"

namespace veltrano::app {
namespace {

// The server link behind the interface.
class linkPrintServer final : public desktopPrintServer {
 public:
  // The adapter shares ownership of the handler, so the link lives at least as long as the print
  // service holds this object.
  explicit linkPrintServer(std::shared_ptr<const networkclient::Handler> link) : link_(std::move(link)) {}
  Result<networkclient::LocalPrintAnswer> ExchangeLocalPrint(const Context& ctx, std::string body) override {
    return link_->ExchangeLocalPrint(ctx, std::move(body));
  }
  Result<networkclient::LocalActor> VerifiedLocalActor(const Context& ctx) override {
    return link_->VerifiedLocalActor(ctx);
  }

 private:
  std::shared_ptr<const networkclient::Handler> link_;
};

constexpr std::string_view kTextParams[] = {"printer", "media"};
constexpr std::string_view kNumberParams[] = {"expectedWidth", "expectedHeight", "actualWidth", "actualHeight"};

// These codes keep the printer and media names. For any other code localPrintErrorParams returns
// an empty set, whatever the answer carried.
bool keepsMedia(std::string_view code) {
  return code == "print.paper_unavailable" || code == "print.paper_mismatch" || code == "print.paper_unconfirmed";
}
// A subset of the codes in keepsMedia: print.paper_unavailable keeps its names but no sizes.
bool keepsSizes(std::string_view code) { return code == "print.paper_mismatch" || code == "print.paper_unconfirmed"; }

// The code and parameters of an error answer; an empty code when it cannot be read.
std::pair<std::string, apperr::Params> errorAnswer(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->IsObject()) return {};
  const json::Value* envelope = parsed->Find("error");
  if (envelope == nullptr || !envelope->IsObject()) return {};
  const json::Value* code = envelope->Find("code");
  // An empty code text counts as unreadable too, so exchange can test code.empty() alone.
  if (code == nullptr || !code->IsString() || code->Text().empty()) return {};
  const json::Value* params = envelope->Find("params");
  // Parameters of a wrong type cost the answer its parameters but not its code.
  return {code->Text(), localPrintErrorParams(code->Text(), params)};
}

}  // namespace

std::shared_ptr<desktopPrintServer> desktopPrintServerOf(std::shared_ptr<const networkclient::Handler> link) {
  return std::make_shared<linkPrintServer>(std::move(link));
}

// ---- The journal slot ----

Result<std::optional<localPrintFlow>> networkLocalHardware::printFlow(const Context& ctx) {
  auto op = begin(ctx);
  if (!op) return Fail(op.error());
  std::shared_lock<std::shared_mutex> access(access_);
  // Waiting for the lock takes time, so the context is checked again before the record is read.
  if (Error err = op->ctx().Err()) return Fail(err);
  if (Error err = record_->check()) return Fail(err);
  return record_->flow();
}

// Compare and swap on the whole flow value, not on a version number. The caller passes the flow as
// it read it, or nullopt for an empty slot; after a refusal it has to read again before it can
// write.
Error networkLocalHardware::savePrintFlow(const Context& ctx, const std::optional<localPrintFlow>& expected,
                                          const localPrintFlow& next) {
  // An invalid flow is turned away before exclusive access is requested and before the record is
  // touched.
  if (!validLocalPrintFlow(next)) return apperr::New("request.invalid_parameter");
  auto use = exclusive(ctx);
  if (!use) return use.error();
  // Another writer changed the slot since the caller read it.
  if (record_->flow() != expected) return kErrLocalPrintUnreceipted;
  // The other parts of the record are written back as they stand, so that saving a flow changes
  // the journal slot alone.
  return record_->saveWorkflowState(record_->capture(), record_->profile(), record_->print(), next, record_->devices());
}

std::optional<localPrintFlow> cloneLocalPrintFlow(const std::optional<localPrintFlow>& flow) {
  if (!flow) return std::nullopt;
  // An absent flow and a failed copy both come back as nullopt. Callers that pass a real flow may
  // therefore read nullopt as failure.
  auto text = json::Marshal(*flow);
  if (!text) return std::nullopt;
  secret::WipeOnExit wipe(*text);
  localPrintFlow copy;
  // Unmarshal returns an error, so a true value here means the copy could not be read back.
  if (json::Unmarshal(*text, copy)) return std::nullopt;
  return copy;
}

Error networkDesktopPrinting::finishPrintFlow(const Context& ctx, const localPrintFlow& flow,
                                              std::string_view terminalCode) {
  // The end is written into a copy because the unchanged flow is still needed as the expected
  // value of the swap.
  std::optional<localPrintFlow> finished = cloneLocalPrintFlow(flow);
  if (!finished) return networkprinting::errCoordinatorUnavailable;
  finished->TerminalCode = std::string(terminalCode);
  finished->FinishedAt = now();
  // A client that goes away must not leave the flow half-finished.
  auto limited = WithTimeout(WithoutCancel(ctx), kFinishPrintFlowLimit);
  // Cancelling releases the timeout on every return, once the save is done.
  const Defer release([&] { limited.second(); });
  return hardware_->savePrintFlow(limited.first, flow, *finished);
}

// ---- The coordinator ----

apperr::Params localPrintErrorParams(std::string_view code, const json::Value* params) {
  if (!keepsMedia(code) || params == nullptr || !params->IsObject()) return {};
  apperr::ParamMap kept;
  for (std::string_view name : kTextParams) {
    const json::Value* v = params->Find(name);
    // A missing parameter is skipped, but one of the wrong type empties the whole set: printer
    // "Label-1" with expectedWidth "62" as text keeps nothing, not the printer alone.
    if (v == nullptr) continue;
    if (!v->IsString()) return {};
    kept.emplace(std::string(name), v->Text());
  }
  if (keepsSizes(code)) {
    for (std::string_view name : kNumberParams) {
      const json::Value* v = params->Find(name);
      if (v == nullptr) continue;
      if (!v->IsNumber()) return {};
      auto number = v->Float64();
      if (!number) return {};
      kept.emplace(std::string(name), *number);
    }
  }
  auto checked = apperr::NewParams(kept);
  return checked ? *checked : apperr::Params{};
}

Result<networkprinting::Answer> networkDesktopPrinting::exchange(const Context& ctx,
                                                                 const networkprinting::Call& call) {
  auto body = json::Marshal(call);
  if (!body) return Fail(body.error());
  secret::WipeOnExit wipeBody(*body);
  auto reply = api_->ExchangeLocalPrint(ctx, *body);
  if (!reply) return Fail(reply.error());
  secret::WipeOnExit wipeAnswer(reply->Body);
  // Status 200 alone is read as an answer; every other status is read as an error envelope.
  if (reply->Status == 200) {
    networkprinting::Answer answer;
    if (json::Unmarshal(reply->Body, answer)) return Fail(networkprinting::errCoordinatorUnavailable);
    return answer;
  }
  auto [code, params] = errorAnswer(reply->Body);
  // A readable code reaches the caller as an application error, for example a 409 with
  // print.paper_mismatch and its sizes. Without one the caller gets the general coordinator error,
  // while a failure of the link itself was already passed on unchanged above.
  if (code.empty()) return Fail(networkprinting::errCoordinatorUnavailable);
  return Fail(apperr::New(std::move(code)).WithParams(std::move(params)));
}

}  // namespace veltrano::app
